/* Internal RAII helpers shared by the whole library (not installed).
 *
 * GRef<T> holds one reference of a GObject, GstObject or GstMiniObject and
 * drops it when it goes out of scope. Taking ownership is explicit:
 *   auto p = GRef<GstPad>::adopt (gst_element_get_static_pad (e, "src"));  // transfer full
 *   auto q = GRef<GstPad>::ref (pad);                                        // transfer none
 * Locker / RecLocker / ObjectLocker hold a lock for a scope.
 */
#pragma once

#include <gst/gst.h>
#include <type_traits>
#include <utility>

namespace ranvik {

template<typename T> struct RefTraits {
  static T *ref (T *p)
  {
    if constexpr (std::is_convertible_v<T *, GstMiniObject *>)
      return reinterpret_cast<T *> (gst_mini_object_ref (GST_MINI_OBJECT_CAST (p)));
    else
      return static_cast<T *> (g_object_ref (p));
  }
  static void unref (T *p)
  {
    if constexpr (std::is_convertible_v<T *, GstMiniObject *>)
      gst_mini_object_unref (GST_MINI_OBJECT_CAST (p));
    else
      g_object_unref (p);
  }
};

/* Mini objects are C structs whose first member is the GstMiniObject; C++
 * does not know they "derive" from it, so list the ones we use. */
#define RANVIK_MINI_OBJECT_TRAITS(Type)                                      \
  template<> struct RefTraits<Type> {                                        \
    static Type *ref (Type *p)                                               \
    { return (Type *) gst_mini_object_ref (GST_MINI_OBJECT_CAST (p)); }      \
    static void unref (Type *p) { gst_mini_object_unref (GST_MINI_OBJECT_CAST (p)); } \
  };

RANVIK_MINI_OBJECT_TRAITS (GstBuffer)
RANVIK_MINI_OBJECT_TRAITS (GstEvent)
RANVIK_MINI_OBJECT_TRAITS (GstQuery)
RANVIK_MINI_OBJECT_TRAITS (GstCaps)
RANVIK_MINI_OBJECT_TRAITS (GstMessage)
RANVIK_MINI_OBJECT_TRAITS (GstSample)
RANVIK_MINI_OBJECT_TRAITS (GstTagList)

template<typename T> class GRef {
public:
  GRef () = default;
  GRef (std::nullptr_t) {}
  ~GRef () { reset (); }

  static GRef adopt (T *p) { GRef r; r.ptr_ = p; return r; }
  static GRef ref (T *p) { GRef r; r.ptr_ = p ? RefTraits<T>::ref (p) : nullptr; return r; }

  GRef (const GRef &o) : ptr_ (o.ptr_ ? RefTraits<T>::ref (o.ptr_) : nullptr) {}
  GRef (GRef &&o) noexcept : ptr_ (std::exchange (o.ptr_, nullptr)) {}
  GRef &operator= (const GRef &o) { GRef tmp (o); std::swap (ptr_, tmp.ptr_); return *this; }
  GRef &operator= (GRef &&o) noexcept { GRef tmp (std::move (o)); std::swap (ptr_, tmp.ptr_); return *this; }

  void reset () { if (T *p = std::exchange (ptr_, nullptr)) RefTraits<T>::unref (p); }
  /* Gives the reference away (transfer full). */
  T *release () { return std::exchange (ptr_, nullptr); }

  T *get () const { return ptr_; }
  T *operator-> () const { return ptr_; }
  explicit operator bool () const { return ptr_ != nullptr; }

private:
  T *ptr_ = nullptr;
};

class Locker {
public:
  explicit Locker (GMutex *m) : m_ (m) { g_mutex_lock (m_); }
  ~Locker () { g_mutex_unlock (m_); }
  Locker (const Locker &) = delete;
  Locker &operator= (const Locker &) = delete;
private:
  GMutex *m_;
};

class RecLocker {
public:
  explicit RecLocker (GRecMutex *m) : m_ (m) { g_rec_mutex_lock (m_); }
  ~RecLocker () { g_rec_mutex_unlock (m_); }
  RecLocker (const RecLocker &) = delete;
  RecLocker &operator= (const RecLocker &) = delete;
private:
  GRecMutex *m_;
};

/* GST_OBJECT_LOCK for a scope. */
class ObjectLocker {
public:
  explicit ObjectLocker (gpointer obj) : o_ (GST_OBJECT_CAST (obj)) { GST_OBJECT_LOCK (o_); }
  ~ObjectLocker () { GST_OBJECT_UNLOCK (o_); }
  ObjectLocker (const ObjectLocker &) = delete;
  ObjectLocker &operator= (const ObjectLocker &) = delete;
private:
  GstObject *o_;
};

/* Formats a GstClockTime the way every printed message does. */
struct TimeText {
  char buf[32];
  explicit TimeText (GstClockTime t)
  {
    if (GST_CLOCK_TIME_IS_VALID (t))
      g_snprintf (buf, sizeof buf, "%" GST_TIME_FORMAT, GST_TIME_ARGS (t));
    else
      g_strlcpy (buf, "99:99:99.999999999", sizeof buf);
  }
  const char *c_str () const { return buf; }
};

/* Walks @it and frees it. @fn (gpointer object) is called for each item and
 * may return false to stop the walk (a void @fn walks everything). A
 * concurrent change restarts the walk from the beginning after @restart ()
 * (which drops what the caller gathered so far). Returns false when the
 * iterator reported an error; a null @it is an empty walk. */
template<typename Fn, typename Restart>
inline bool
foreach_item (GstIterator *it, Fn &&fn, Restart &&restart)
{
  if (!it)
    return true;

  GValue item = G_VALUE_INIT;
  bool ok = true;
  for (bool done = false; !done;) {
    switch (gst_iterator_next (it, &item)) {
      case GST_ITERATOR_OK: {
        gpointer object = g_value_get_object (&item);
        if constexpr (std::is_void_v<std::invoke_result_t<Fn, gpointer>>)
          fn (object);
        else
          done = !fn (object);
        g_value_reset (&item);
        break;
      }
      case GST_ITERATOR_RESYNC:
        restart ();
        gst_iterator_resync (it);
        break;
      case GST_ITERATOR_ERROR:
        ok = false;
        done = true;
        break;
      case GST_ITERATOR_DONE:
        done = true;
        break;
    }
  }
  g_value_unset (&item);
  gst_iterator_free (it);
  return ok;
}

template<typename Fn>
inline bool
foreach_item (GstIterator *it, Fn &&fn)
{
  return foreach_item (it, std::forward<Fn> (fn), [] {});
}

} // namespace ranvik
