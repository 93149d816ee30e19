/* Checks that a ThreadSanitizer run sees what tests/tsan/glib-shim.c tells
 * it, before scripts/tsan trusts a clean result.
 *   shim-check locked     two threads count under a GMutex and under a
 *                         GRecMutex, and hand a value over through a GCond
 *                         and a GObject's last reference: no report expected
 *   shim-check unlocked   the same count without the lock: a report expected
 */
#include <glib-object.h>
#include <string.h>

#define ROUNDS 10000

static GMutex mutex;
static GRecMutex rec_mutex;
static GCond cond;
static long counter;
static long rec_counter;
static gboolean use_locks;
static gboolean handed_over;
static long payload;

static gpointer
count (gpointer data)
{
  for (int i = 0; i < ROUNDS; i++) {
    if (use_locks)
      g_mutex_lock (&mutex);
    counter++;
    if (use_locks)
      g_mutex_unlock (&mutex);
    if (use_locks) {
      g_rec_mutex_lock (&rec_mutex);
      g_rec_mutex_lock (&rec_mutex);
      rec_counter++;
      g_rec_mutex_unlock (&rec_mutex);
      g_rec_mutex_unlock (&rec_mutex);
    }
  }
  return data;
}

static gpointer
hand_over (gpointer data)
{
  payload = 42;
  g_mutex_lock (&mutex);
  handed_over = TRUE;
  g_cond_signal (&cond);
  g_mutex_unlock (&mutex);
  return data;
}

typedef struct
{
  GObject parent;
  long *written;
} CheckObject;

typedef GObjectClass CheckObjectClass;

G_DEFINE_TYPE (CheckObject, check_object, G_TYPE_OBJECT)

static void
check_object_finalize (GObject *object)
{
  CheckObject *self = (CheckObject *) object;
  (*self->written)++;
  g_free (self->written);
  G_OBJECT_CLASS (check_object_parent_class)->finalize (object);
}

static void
check_object_init (CheckObject *self)
{
  self->written = g_new0 (long, 1);
}

static void
check_object_class_init (CheckObjectClass *klass)
{
  klass->finalize = check_object_finalize;
}

static gpointer
write_and_unref (gpointer object)
{
  (*((CheckObject *) object)->written)++;
  g_object_unref (object);
  return NULL;
}

int
main (int argc, char **argv)
{
  use_locks = argc > 1 && strcmp (argv[1], "locked") == 0;

  GThread *a = g_thread_new ("count-a", count, NULL);
  GThread *b = g_thread_new ("count-b", count, NULL);
  g_thread_join (a);
  g_thread_join (b);

  if (use_locks) {
    GThread *c = g_thread_new ("hand-over", hand_over, NULL);
    g_mutex_lock (&mutex);
    while (!handed_over)
      g_cond_wait (&cond, &mutex);
    g_mutex_unlock (&mutex);
    payload++;
    g_thread_join (c);

    /* Another thread writes and drops its reference; once it has (seen
     * through the count, which orders nothing for ThreadSanitizer), this
     * thread drops the last one and finalizes, writing again. */
    CheckObject *object = g_object_new (check_object_get_type (), NULL);
    g_object_ref (object);
    GThread *d = g_thread_new ("unref", write_and_unref, object);
    while (g_atomic_int_get ((gint *) &G_OBJECT (object)->ref_count) > 1)
      g_usleep (1000);
    g_object_unref (object);
    g_thread_join (d);
  }
  return 0;
}
