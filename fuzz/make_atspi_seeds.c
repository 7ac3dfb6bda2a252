/* Writes the atspi_replies seeds: lists of reply bodies (a serialised "av")
   as applications send them, from GVariant's text form. Run by make_seeds.py. */
#include <glib.h>
#include <stdio.h>

/* Each pair is a seed's name and its text. The two cache seeds differ in the fields after the
   three references: two integers in the first, a list of child references in the second. An empty
   array needs @as, since its type can't be inferred inside a variant. */
static const char* const kSeeds[][2] = {
    {"cache-indexed",
     "[<([((':1.9', objectpath '/w'), (':1.9', objectpath '/org/a11y/atspi/accessible/root'),"
     " (':1.9', objectpath '/org/a11y/atspi/accessible/root'), 0, 1, ['org.a11y.atspi.Component'], 'Editor',"
     " uint32 23, '', [uint32 33554432, 0]), ((':1.9', objectpath '/b'), (':1.9', objectpath"
     " '/org/a11y/atspi/accessible/root'), (':1.9', objectpath '/w'), 0, 0, ['org.a11y.atspi.Action'], 'Save',"
     " uint32 43, '', [uint32 33554432, 0])],)>]"},
    {"cache-listed",
     "[<([((':1.9', objectpath '/w'), (':1.9', objectpath '/org/a11y/atspi/accessible/root'),"
     " (':1.9', objectpath '/org/a11y/atspi/accessible/root'), [(':1.9', objectpath '/b')], @as [], 'Editor',"
     " uint32 23, '', [uint32 0, 1])],)>]"},
    {"description",
     "[<(uint32 43,)>, <([uint32 33554432, 0],)>, <(['org.a11y.atspi.Component'],)>, <(<'Save'>,)>,"
     " <(<''>,)>, <(<2>,)>]"},
    {"toolkit", "[<(<'3.24.38'>,)>, <(<'GTK'>,)>]"},
    {"details",
     "[<((1, 2, 30, 40),)>, <([('click', '', '')],)>, <('text',)>, <(<0.5>,)>,"
     " <({'placeholder-text': 'Name'},)>, <([(':1.9', objectpath '/c')],)>, <(uint32 77,)>, <(3, 5)>, <(true,)>]"},
};

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  for (size_t i = 0; i < G_N_ELEMENTS(kSeeds); ++i) {
    GError* error = NULL;
    /* With no end pointer, text left over after the value counts as an error. */
    GVariant* v = g_variant_parse(G_VARIANT_TYPE("av"), kSeeds[i][1], NULL, NULL, &error);
    if (v == NULL) {
      /* The first bad seed ends the run; files written before it stay. */
      fprintf(stderr, "%s: %s\n", kSeeds[i][0], error->message);
      return 1;
    }
    gchar* path = g_strdup_printf("%s/seed-%s", argv[1], kSeeds[i][0]);
    /* The size is passed because the serialised form can contain zero bytes, and -1 would stop at
       the first. The directory must already exist. */
    if (!g_file_set_contents(path, g_variant_get_data(v), (gssize)g_variant_get_size(v), NULL)) return 1;
    g_free(path);
    g_variant_unref(v);
  }
  return 0;
}
