/* Measurement peer of linux_desktop_bench: one walk of an application's tree
 * with libatspi, the per-node reads a careful client makes (13 fetches per
 * node). Prints "walk_ms=<ms> nodes=<n>". Usage: atspi-walk PID */
#include <atspi/atspi.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

/* Finds the application with the given process id on the accessibility desktop, walks its tree
   depth first and prints the elapsed time and node count. walk() counts into this file-wide total,
   which main reads once the walk has returned. Fetched values are released straight away, since
   only the cost of fetching them matters. The exit code is 2 for wrong usage, 1 when
   initialisation fails or no application matches, and 0 after a printed result. */
static int nodes;

static void walk(AtspiAccessible *a, int depth) {
  GError *e = NULL;
  nodes++;
  /* GLib calls expect the error pointer to be NULL on entry, so each error is cleared before the
     next read; a failed read is dropped and the walk goes on. */
  g_free(atspi_accessible_get_name(a, &e)); g_clear_error(&e);
  atspi_accessible_get_role(a, &e); g_clear_error(&e);
  g_free(atspi_accessible_get_description(a, &e)); g_clear_error(&e);
  AtspiStateSet *states = atspi_accessible_get_state_set(a);
  if (states) g_object_unref(states);
  GHashTable *attributes = atspi_accessible_get_attributes(a, &e); g_clear_error(&e);
  if (attributes) g_hash_table_unref(attributes);
  GArray *interfaces = atspi_accessible_get_interfaces(a);
  if (interfaces) g_array_free(interfaces, TRUE);
  atspi_accessible_get_index_in_parent(a, &e); g_clear_error(&e);
  g_free(atspi_accessible_get_accessible_id(a, &e)); g_clear_error(&e);
  AtspiComponent *component = atspi_accessible_get_component_iface(a);
  if (component) {
    AtspiRect *r = atspi_component_get_extents(component, ATSPI_COORD_TYPE_SCREEN, &e); g_clear_error(&e);
    g_free(r);
    g_object_unref(component);
  }
  AtspiAction *action = atspi_accessible_get_action_iface(a);
  if (action) {
    atspi_action_get_n_actions(action, &e); g_clear_error(&e);
    g_object_unref(action);
  }
  AtspiText *text = atspi_accessible_get_text_iface(a);
  if (text) {
    g_free(atspi_text_get_text(text, 0, -1, &e)); g_clear_error(&e);
    g_object_unref(text);
  }
  AtspiValue *value = atspi_accessible_get_value_iface(a);
  if (value) {
    atspi_value_get_current_value(value, &e); g_clear_error(&e);
    g_object_unref(value);
  }
  int count = atspi_accessible_get_child_count(a, &e); g_clear_error(&e);
  /* The root is at depth 0, and nodes at depth 64 are counted but not descended into, which bounds
     the recursion. */
  for (int i = 0; i < count && depth < 64; i++) {
    AtspiAccessible *c = atspi_accessible_get_child_at_index(a, i, &e); g_clear_error(&e);
    if (c) { walk(c, depth + 1); g_object_unref(c); }
  }
}

int main(int argc, char **argv) {
  if (argc != 2) return 2;
  const int pid = atoi(argv[1]);
  if (atspi_init() < 0) return 1;
  AtspiAccessible *desktop = atspi_get_desktop(0);
  GError *e = NULL;
  const int apps = atspi_accessible_get_child_count(desktop, &e);
  for (int i = 0; i < apps; i++) {
    AtspiAccessible *app = atspi_accessible_get_child_at_index(desktop, i, &e); g_clear_error(&e);
    if (!app) continue;
    if ((int)atspi_accessible_get_process_id(app, &e) == pid) {
      struct timespec t0, t1;
      clock_gettime(CLOCK_MONOTONIC, &t0);
      walk(app, 0);
      clock_gettime(CLOCK_MONOTONIC, &t1);
      /* Seconds and nanoseconds are subtracted separately, so the second part may be negative: 5.9
         s to 6.15 s gives 1000 - 750 = 250 ms. */
      printf("walk_ms=%.3f nodes=%d\n", (t1.tv_sec - t0.tv_sec) * 1e3 + (t1.tv_nsec - t0.tv_nsec) / 1e6, nodes);
      g_object_unref(app);
      return 0;
    }
    g_clear_error(&e);
    g_object_unref(app);
  }
  return 1;
}
