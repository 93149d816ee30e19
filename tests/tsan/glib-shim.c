/* Preloaded (LD_PRELOAD) into the programs of a ThreadSanitizer run.
 *
 * GLib's mutexes, recursive mutexes, reader-writer locks, conditions and bit
 * locks are built on raw futexes, and the one-time initialisation and the
 * reference counts of GObject and GstMiniObject on plain atomics, all inside
 * libraries that are not instrumented.  ThreadSanitizer sees none of these
 * hand-offs, so without help every access that one of them protects looks
 * like a race.  Each wrapper below calls the real function (looked up with
 * dlsym (RTLD_NEXT, ...)) and tells ThreadSanitizer about the ordering it
 * gives: acquire after taking a lock, release before letting it go.  The
 * same is done for the quark table, for items pushed to a GThreadPool, and
 * frees made by GStreamer are taken out of the race detection (each is
 * explained where it is done).
 *
 * GLib and GStreamer call themselves directly (Debian links them with
 * -Bsymbolic-functions), so only the calls that cross from one library or
 * program to another reach these wrappers; tests/tsan/suppressions.txt
 * covers what remains.
 *
 * This file is deliberately not instrumented and does not link the
 * ThreadSanitizer runtime: LD_PRELOAD is inherited by every child of a test
 * (timeout, sh, diff, python3, gst-launch-1.0...), and those uninstrumented
 * programs must run as usual.  The runtime's entry points are weak: where
 * the runtime is not loaded they are null and the wrappers only forward.
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <glib.h>

#undef g_once_init_enter
#undef g_once_init_leave
#undef g_pointer_bit_lock
#undef g_pointer_bit_trylock
#undef g_pointer_bit_unlock

extern void __tsan_acquire (void *addr) __attribute__ ((weak));
extern void __tsan_release (void *addr) __attribute__ ((weak));
extern void __tsan_ignore_thread_begin (void) __attribute__ ((weak));
extern void __tsan_ignore_thread_end (void) __attribute__ ((weak));

#define EXPORT __attribute__ ((visibility ("default")))

/* A null address (a precondition failure GLib reports itself) is skipped. */
static inline void
acquire (const volatile void *addr)
{
  if (__tsan_acquire && addr)
    __tsan_acquire ((void *) addr);
}

static inline void
release (const volatile void *addr)
{
  if (__tsan_release && addr)
    __tsan_release ((void *) addr);
}

/* Readers of a GRWLock release into a second synchronisation object so that
 * one reader does not appear ordered after another: only writers acquire
 * both. */
static inline const volatile void *
readers_of (GRWLock *lock)
{
  return (const volatile char *) lock + 1;
}

static void *
real_function (const char *name)
{
  void *f = dlsym (RTLD_NEXT, name);
  if (!f) {
    fprintf (stderr, "tsan-glib-shim: %s not found\n", name);
    abort ();
  }
  return f;
}

/* Resolved on first use, which may come before any constructor has run.
 * Two threads racing here store the same value. */
#define REAL(ret, name, params)                                              \
  static ret (*real_##name) params;                                          \
  static ret (*get_##name (void)) params                                     \
  {                                                                          \
    ret (*f) params = __atomic_load_n (&real_##name, __ATOMIC_ACQUIRE);      \
    if (!f) {                                                                \
      f = (ret (*) params) real_function (#name);                            \
      __atomic_store_n (&real_##name, f, __ATOMIC_RELEASE);                  \
    }                                                                        \
    return f;                                                                \
  }

/* GMutex and GRecMutex: the lock and a successful trylock acquire, the
 * unlock releases. */
#define WRAP_MUTEX(name, type)                                               \
  REAL (void, name##_lock, (type *))                                         \
  REAL (void, name##_unlock, (type *))                                       \
  REAL (gboolean, name##_trylock, (type *))                                  \
                                                                             \
  EXPORT void                                                                \
  name##_lock (type *mutex)                                                  \
  {                                                                          \
    get_##name##_lock () (mutex);                                            \
    acquire (mutex);                                                         \
  }                                                                          \
                                                                             \
  EXPORT void                                                                \
  name##_unlock (type *mutex)                                                \
  {                                                                          \
    release (mutex);                                                         \
    get_##name##_unlock () (mutex);                                          \
  }                                                                          \
                                                                             \
  EXPORT gboolean                                                            \
  name##_trylock (type *mutex)                                               \
  {                                                                          \
    gboolean locked = get_##name##_trylock () (mutex);                       \
    if (locked)                                                              \
      acquire (mutex);                                                       \
    return locked;                                                           \
  }

WRAP_MUTEX (g_mutex, GMutex)
WRAP_MUTEX (g_rec_mutex, GRecMutex)

/* GRWLock */
REAL (void, g_rw_lock_writer_lock, (GRWLock *))
REAL (void, g_rw_lock_writer_unlock, (GRWLock *))
REAL (gboolean, g_rw_lock_writer_trylock, (GRWLock *))
REAL (void, g_rw_lock_reader_lock, (GRWLock *))
REAL (void, g_rw_lock_reader_unlock, (GRWLock *))
REAL (gboolean, g_rw_lock_reader_trylock, (GRWLock *))

EXPORT void
g_rw_lock_writer_lock (GRWLock *lock)
{
  get_g_rw_lock_writer_lock () (lock);
  acquire (lock);
  acquire (readers_of (lock));
}

EXPORT void
g_rw_lock_writer_unlock (GRWLock *lock)
{
  release (lock);
  get_g_rw_lock_writer_unlock () (lock);
}

EXPORT gboolean
g_rw_lock_writer_trylock (GRWLock *lock)
{
  gboolean locked = get_g_rw_lock_writer_trylock () (lock);
  if (locked) {
    acquire (lock);
    acquire (readers_of (lock));
  }
  return locked;
}

EXPORT void
g_rw_lock_reader_lock (GRWLock *lock)
{
  get_g_rw_lock_reader_lock () (lock);
  acquire (lock);
}

EXPORT void
g_rw_lock_reader_unlock (GRWLock *lock)
{
  release (readers_of (lock));
  get_g_rw_lock_reader_unlock () (lock);
}

EXPORT gboolean
g_rw_lock_reader_trylock (GRWLock *lock)
{
  gboolean locked = get_g_rw_lock_reader_trylock () (lock);
  if (locked)
    acquire (lock);
  return locked;
}

/* GCond: the mutex is let go while waiting and taken again before return. */
REAL (void, g_cond_wait, (GCond *, GMutex *))
REAL (gboolean, g_cond_wait_until, (GCond *, GMutex *, gint64))

EXPORT void
g_cond_wait (GCond *cond, GMutex *mutex)
{
  release (mutex);
  get_g_cond_wait () (cond, mutex);
  acquire (mutex);
}

EXPORT gboolean
g_cond_wait_until (GCond *cond, GMutex *mutex, gint64 end_time)
{
  release (mutex);
  gboolean signalled = get_g_cond_wait_until () (cond, mutex, end_time);
  acquire (mutex);
  return signalled;
}

/* Bit locks (GData, GObject's qdata and toggle references, GstMiniObject's
 * qdata). */
#define WRAP_BIT_LOCK(name, addr_type)                                       \
  REAL (void, name##_lock, (addr_type *, gint))                              \
  REAL (gboolean, name##_trylock, (addr_type *, gint))                       \
  REAL (void, name##_unlock, (addr_type *, gint))                            \
                                                                             \
  EXPORT void                                                                \
  name##_lock (addr_type *address, gint lock_bit)                            \
  {                                                                          \
    get_##name##_lock () (address, lock_bit);                                \
    acquire (address);                                                       \
  }                                                                          \
                                                                             \
  EXPORT gboolean                                                            \
  name##_trylock (addr_type *address, gint lock_bit)                         \
  {                                                                          \
    gboolean locked = get_##name##_trylock () (address, lock_bit);           \
    if (locked)                                                              \
      acquire (address);                                                     \
    return locked;                                                           \
  }                                                                          \
                                                                             \
  EXPORT void                                                                \
  name##_unlock (addr_type *address, gint lock_bit)                          \
  {                                                                          \
    release (address);                                                       \
    get_##name##_unlock () (address, lock_bit);                              \
  }

WRAP_BIT_LOCK (g_bit, volatile gint)
WRAP_BIT_LOCK (g_pointer_bit, volatile void)

/* One-time initialisation.  The fast path is an inline acquire load of the
 * location (instrumented in our code), so the initialising thread releases
 * on that same address before publishing the value; a thread that waited in
 * the slow path for another one acquires from it. */
REAL (gboolean, g_once_init_enter, (volatile void *))
REAL (void, g_once_init_leave, (volatile void *, gsize))
REAL (gpointer, g_once_impl, (GOnce *, GThreadFunc, gpointer))

EXPORT gboolean
g_once_init_enter (volatile void *location)
{
  gboolean initialise = get_g_once_init_enter () (location);
  if (!initialise)
    acquire (location);
  return initialise;
}

EXPORT void
g_once_init_leave (volatile void *location, gsize result)
{
  release (location);
  get_g_once_init_leave () (location, result);
}

typedef struct
{
  GOnce *once;
  GThreadFunc func;
  gpointer arg;
} OnceCall;

static gpointer
once_trampoline (gpointer data)
{
  OnceCall *call = data;
  gpointer result = call->func (call->arg);
  /* g_once_impl publishes the status after this returns. */
  release (call->once);
  return result;
}

EXPORT gpointer
g_once_impl (GOnce *once, GThreadFunc func, gpointer arg)
{
  OnceCall call = { once, func, arg };
  gpointer result = get_g_once_impl () (once, once_trampoline, &call);
  acquire (once);
  return result;
}

/* Reference counts: dropping a reference is an atomic decrement with full
 * ordering, so the thread that drops the last one (and finalizes) is ordered
 * after everything done by the threads that dropped theirs before. */
REAL (void, g_object_unref, (gpointer))
REAL (void, gst_mini_object_unref, (void *))

EXPORT void
g_object_unref (gpointer object)
{
  release (object);
  acquire (object);
  get_g_object_unref () (object);
}

EXPORT void
gst_mini_object_unref (void *mini_object)
{
  release (mini_object);
  acquire (mini_object);
  get_gst_mini_object_unref () (mini_object);
}

/* GQuark: GLib copies new quark strings into shared blocks and looks them up
 * under its private quark lock, taken inside GLib where the shim cannot see
 * it.  Every call from another library goes through one lock of our own,
 * which ThreadSanitizer does see (the shim calls pthread_mutex_lock through
 * its interceptor).  Nothing here calls back into user code. */
#include <pthread.h>

static pthread_mutex_t quark_lock = PTHREAD_MUTEX_INITIALIZER;

#define QUARK_CALL(ret, name, param_type)                                    \
  REAL (ret, name, (param_type))                                             \
  EXPORT ret                                                                 \
  name (param_type arg)                                                      \
  {                                                                          \
    pthread_mutex_lock (&quark_lock);                                        \
    ret result = get_##name () (arg);                                        \
    pthread_mutex_unlock (&quark_lock);                                      \
    return result;                                                           \
  }

QUARK_CALL (GQuark, g_quark_from_string, const gchar *)
QUARK_CALL (GQuark, g_quark_from_static_string, const gchar *)
QUARK_CALL (GQuark, g_quark_try_string, const gchar *)
QUARK_CALL (const gchar *, g_intern_string, const gchar *)
QUARK_CALL (const gchar *, g_intern_static_string, const gchar *)

/* Frees made by GStreamer.  GStreamer drops the last reference of its
 * messages, events, buffers, caps and objects in its own code, with atomic
 * operations and calls to itself that neither ThreadSanitizer nor this shim
 * can see, so the free of a message that the program's bus handler read on
 * the main thread, or of an event that a pad monitor looked at, seems
 * unordered with that read.  A free called from a GStreamer library (not
 * ours) is made with the thread's memory accesses ignored: the block is
 * still released and its synchronisation objects with it, but its freeing
 * is no "write" to race with.  (The runtime's called_from_lib suppression
 * would skip the interceptor altogether, leaving stale mutex state behind
 * for the next allocation at that address.)  Use after free is what the
 * ASan+UBSan suite looks for. */
REAL (void, free, (void *))

#define CALLERS 4096

/* Call sites seen so far: the return address and whether it is in a
 * GStreamer library.  Entries race benignly: a lost one is looked up again. */
static uintptr_t caller_pc[CALLERS];
static unsigned char caller_is_gst[CALLERS];

static int
is_gstreamer_caller (uintptr_t pc)
{
  size_t slot = (pc >> 2) % CALLERS;
  if (__atomic_load_n (&caller_pc[slot], __ATOMIC_ACQUIRE) == pc)
    return __atomic_load_n (&caller_is_gst[slot], __ATOMIC_RELAXED);

  Dl_info info;
  int is_gst = 0;
  if (dladdr ((void *) pc, &info) && info.dli_fname) {
    const char *base = strrchr (info.dli_fname, '/');
    base = base ? base + 1 : info.dli_fname;
    is_gst = strncmp (base, "libgst", 6) == 0 && strncmp (base, "libgstranvik", 12) != 0;
  }
  __atomic_store_n (&caller_is_gst[slot], is_gst, __ATOMIC_RELAXED);
  __atomic_store_n (&caller_pc[slot], pc, __ATOMIC_RELEASE);
  return is_gst;
}

EXPORT void
free (void *ptr)
{
  /* The first free comes early, from dlsym while the runtime starts and
   * only one thread runs (no thread-local variable: the runtime intercepts
   * their lookup and is not ready yet).  dlsym may free while it resolves:
   * that little block is leaked. */
  static int resolving;
  void (*real) (void *) = __atomic_load_n (&real_free, __ATOMIC_ACQUIRE);
  if (!real) {
    if (__atomic_exchange_n (&resolving, 1, __ATOMIC_ACQ_REL))
      return;
    real = get_free ();
    __atomic_store_n (&resolving, 0, __ATOMIC_RELEASE);
  }
  if (ptr && __tsan_ignore_thread_begin
      && is_gstreamer_caller ((uintptr_t) __builtin_return_address (0))) {
    __tsan_ignore_thread_begin ();
    real (ptr);
    __tsan_ignore_thread_end ();
    return;
  }
  real (ptr);
}

/* GThreadPool hands each pushed item to a pooled thread through its own
 * GAsyncQueue, locked inside GLib: GstTask starts its streaming threads and
 * the pipeline its state changes this way.  The pushing thread releases on
 * the item and the pooled thread acquires it before the pool's function
 * runs.  The pool's function and data are replaced by a trampoline and a
 * small record that lives as long as the process (pools are few). */
typedef struct
{
  GFunc func;
  gpointer user_data;
} PoolHook;

static void
pool_trampoline (gpointer item, gpointer data)
{
  PoolHook *hook = data;
  acquire (item);
  hook->func (item, hook->user_data);
}

static PoolHook *
pool_hook (GFunc func, gpointer user_data)
{
  PoolHook *hook = malloc (sizeof *hook);
  if (!hook)
    abort ();
  hook->func = func;
  hook->user_data = user_data;
  return hook;
}

REAL (GThreadPool *, g_thread_pool_new, (GFunc, gpointer, gint, gboolean, GError **))
REAL (GThreadPool *, g_thread_pool_new_full,
    (GFunc, gpointer, GDestroyNotify, gint, gboolean, GError **))
REAL (gboolean, g_thread_pool_push, (GThreadPool *, gpointer, GError **))

EXPORT GThreadPool *
g_thread_pool_new (GFunc func, gpointer user_data, gint max_threads, gboolean exclusive,
    GError **error)
{
  return get_g_thread_pool_new () (pool_trampoline, pool_hook (func, user_data), max_threads,
      exclusive, error);
}

EXPORT GThreadPool *
g_thread_pool_new_full (GFunc func, gpointer user_data, GDestroyNotify item_free_func,
    gint max_threads, gboolean exclusive, GError **error)
{
  return get_g_thread_pool_new_full () (pool_trampoline, pool_hook (func, user_data),
      item_free_func, max_threads, exclusive, error);
}

EXPORT gboolean
g_thread_pool_push (GThreadPool *pool, gpointer data, GError **error)
{
  release (data);
  return get_g_thread_pool_push () (pool, data, error);
}
