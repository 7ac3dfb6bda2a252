/*
 * Checks the steps that build the application list. Running applications are filtered from the
 * workspace, and installed ones come either from catalog entries or, as a fallback, from
 * application folders, with usage data read out of one mdls run. merge_listing then joins running
 * and installed records by app_key and sorts the outcome, with the frontmost application first.
 * Paths arrive in several spellings, such as symlinks, volume prefixes and trailing slashes, so
 * many cases check that they end up as one key.
 */
#include <cerrno>
#include <algorithm>
#include <cstdlib>
#include <set>

#include "apps_fixture.h"

namespace appstest {
namespace {

using cua::AppInfo;
namespace apps = cua::apps;

AppInfo record(std::string id, std::string name, std::optional<std::int32_t> pid = std::nullopt,
               std::optional<std::int64_t> used = std::nullopt, std::optional<std::uint64_t> count = std::nullopt) {
  AppInfo a = apps::make_app_info(std::move(id), std::move(name), std::nullopt, pid.has_value(), pid);
  a.last_used_date = used;
  a.use_count = count;
  return a;
}

std::vector<std::string> names(const std::vector<AppInfo>& list) {
  std::vector<std::string> out;
  for (const auto& a : list) out.push_back(a.display_name);
  return out;
}

TEST_F(AppsTest, RunningApplicationsAreFilteredAndFilledIn) {
  auto accessory = running_app(30, "org.example.menu", "Menu", std::nullopt);
  accessory.activation_policy = p::activation::kAccessory;
  auto terminated = running_app(31, "org.example.gone", "Gone", std::nullopt);
  terminated.terminated = true;
  desk().ws.running = {
      running_app(0, "org.example.zero", "Zero", std::nullopt),
      running_app(-4, "org.example.negative", "Negative", std::nullopt),
      terminated,
      accessory,
      running_app(32, "org.example.vanished", "Vanished", std::nullopt),
      running_app(33, "org.example.other-user", "Other User", std::nullopt),
      running_app(812, std::nullopt, std::nullopt, std::nullopt),
      running_app(813, std::nullopt, "Loose", "/Apps/Loose.app"),
  };
  // ESRCH means that no such process exists, so 32 is dropped. EPERM means that it exists but may
  // not be signalled, so 33 stays.
  desk().ws.probe_errors = {{32, ESRCH}, {33, EPERM}};

  const auto running = apps::running_apps();
  ASSERT_TRUE(running);
  // Also gone are pids 0 and -4, the terminated record and the accessory one. The survivors keep
  // the workspace order.
  ASSERT_EQ(running->size(), 3u);
  EXPECT_EQ((*running)[0].id, "org.example.other-user");
  EXPECT_EQ((*running)[0].pid, 33);
  EXPECT_TRUE((*running)[0].is_running);
  // Without an identifier the path serves as id, as for 813 below, and without either the pid
  // does.
  EXPECT_EQ((*running)[1].id, "pid:812");
  EXPECT_EQ((*running)[1].display_name, "pid 812");
  EXPECT_EQ((*running)[1].path, std::nullopt);
  EXPECT_EQ((*running)[2].id, "/Apps/Loose.app");
  EXPECT_EQ((*running)[2].path, "/Apps/Loose.app");
}

TEST_F(AppsTest, AppKeyUsesTheLowercasedIdAndTheCanonicalPath) {
  const auto real = bundle("Real/Editor.app", "org.example.Editor");
  fs::create_directory_symlink(real, root() + "/Link.app");
  // Two spellings of one bundle, by a symlink with other letter case in the id and by a trailing
  // /./, must give one key, or merging would list it twice.
  auto via_link = apps::make_app_info("Org.Example.EDITOR", "E", root() + "/Link.app", false, std::nullopt);
  auto direct = apps::make_app_info("org.example.editor", "E", real + "/./", false, std::nullopt);
  EXPECT_EQ(apps::app_key(via_link), "org.example.editor|" + real);
  EXPECT_EQ(apps::app_key(via_link), apps::app_key(direct));

  // A path that does not exist cannot be resolved and goes in as given. A missing path leaves the
  // part after the bar empty.
  EXPECT_EQ(apps::app_key(apps::make_app_info("A.B", "x", "/no/such/X.app", false, std::nullopt)),
            "a.b|/no/such/X.app");
  EXPECT_EQ(apps::app_key(apps::make_app_info("A.B", "x", std::nullopt, false, std::nullopt)), "a.b|");
}

TEST(Listing, SpotlightPrefixesAreRemovedByteWise) {
  // The prefix is cut without regard to folder boundaries, so /System/Volumes/DataX/Y.app becomes
  // X/Y.app. When nothing is left, the result is / and not an empty path. A prefix one letter
  // short, ending in Ap, does not match and the input comes back unchanged.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/System/Volumes/Data/Applications/X.app", "/Applications/X.app"},
      {"/System/Volumes/Data", "/"},
      {"/System/Volumes/DataX/Y.app", "X/Y.app"},
      {"/System/Volumes/Preboot/Cryptexes/App/System/Applications/Safari.app", "/System/Applications/Safari.app"},
      {"/System/Volumes/Preboot/Cryptexes/App", "/"},
      {"/System/Volumes/Preboot/Cryptexes/Ap", "/System/Volumes/Preboot/Cryptexes/Ap"},
      {"/Applications/X.app", "/Applications/X.app"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(apps::normalize_spotlight_path(in), out) << in;
}

TEST(Listing, SortPutsFrontmostThenRunningThenRecentUse) {
  const std::vector<AppInfo> listed = {
      record("a.idle", "Idle"),
      record("b.recent", "Recent", std::nullopt, 500, 1),
      record("c.front", "Front", 7),
      record("d.running", "Running", 8, 100, 1),
      record("e.counted", "Counted", std::nullopt, 500, 9),
      record("f.alpha", "alpha"),
      record("g.beta", "Beta"),
      record("h.twin", "Twin", std::nullopt, 10, 1),
      record("i.twin", "Twin", std::nullopt, 10, 1),
      record("j.dated", "Dated", std::nullopt, 500),
      record("k.running-old", "Running Old", 9),
  };
  auto sorted = listed;
  apps::sort_listing(sorted, 7);
  // Among the running and among the idle, later dates come first, then higher counts, with absent
  // values last: Counted, Recent and Dated share the date 500 and have counts 9, 1 and none. After
  // that names are compared without regard to case, which puts alpha before Beta.
  EXPECT_EQ(names(sorted), (std::vector<std::string>{"Front", "Running", "Running Old", "Counted", "Recent", "Dated",
                                                     "Twin", "Twin", "alpha", "Beta", "Idle"}));
  // Equal under every criterion: the earlier (key order) stays first.
  EXPECT_EQ(sorted[6].id, "h.twin");
  EXPECT_EQ(sorted[7].id, "i.twin");

  // Without a frontmost application the running ones lead.
  sorted = listed;
  apps::sort_listing(sorted, std::nullopt);
  // Front has no date, so without the frontmost rule it falls behind Running with its date of 100.
  EXPECT_EQ(names(sorted)[0], "Running");
  // A name that is a prefix of another comes first.
  std::vector<AppInfo> prefixes = {record("x.1", "Notes Plus"), record("x.2", "notes")};
  apps::sort_listing(prefixes, std::nullopt);
  EXPECT_EQ(names(prefixes), (std::vector<std::string>{"notes", "Notes Plus"}));
}

TEST_F(AppsTest, MergeKeepsRunningDataAndTakesCatalogUsage) {
  const auto editor = bundle("Applications/Editor.app", "org.example.editor");
  const auto viewer = bundle("Applications/Viewer.app", "org.example.viewer");
  auto running_editor = apps::make_app_info("org.example.editor", "Editor", editor, true, 40);
  auto running_pathless = apps::make_app_info("org.example.viewer", "Viewer", std::nullopt, true, 41);
  running_pathless.last_used_date = 5;  // overwritten even by an absent value

  std::vector<cua::app_catalog::CatalogEntry> entries = {
      {700, 12, "/System/Volumes/Data" + editor, "Editor Catalog"},
      {800, 3, editor + "/", "Editor Twice"},
      {900, 4, viewer, "Viewer"},
      {100, 1, root() + "/Applications/NoId.app", "No Id"},
  };
  // The folder exists but has no Info dictionary, so it is the missing identifier that drops the
  // entry.
  fs::create_directories(root() + "/Applications/NoId.app");
  // Without an identifier the entry is dropped; the running pathless record
  // has another key than the catalogued viewer.
  const auto catalogued = apps::catalog_records(entries);
  // Duplicates survive this step, both editor entries included; joining them is left to
  // merge_listing.
  ASSERT_EQ(catalogued.size(), 3u);
  EXPECT_EQ(catalogued[0].path, editor);
  EXPECT_EQ(catalogued[0].display_name, "Editor Catalog");
  EXPECT_EQ(catalogued[0].last_used_date, 700);

  // The keys are the editor with its path, shared by one running and two catalogued records, the
  // viewer with an empty path and the viewer with its path. That makes three results from five
  // records.
  const auto merged = apps::merge_listing({running_editor, running_pathless}, catalogued, 41);
  ASSERT_EQ(merged.size(), 3u);
  EXPECT_EQ(merged[0].id, "org.example.viewer");  // frontmost
  EXPECT_EQ(merged[0].path, std::nullopt);
  EXPECT_EQ(merged[1].id, "org.example.editor");
  EXPECT_TRUE(merged[1].is_running);
  EXPECT_EQ(merged[1].pid, 40);
  EXPECT_EQ(merged[1].display_name, "Editor");
  // The later of the two catalog entries for the same bundle wins.
  EXPECT_EQ(merged[1].last_used_date, 800);
  EXPECT_EQ(merged[1].use_count, 3u);
  EXPECT_FALSE(merged[2].is_running);

  // A running record without a path gains it, and usage is replaced even by nothing.
  auto pathless_key_twin = apps::make_app_info("org.example.viewer", "Viewer", std::nullopt, false, std::nullopt);
  // Both records lack a path and so share the key org.example.viewer|, which joins them. The date
  // 5 gives way to the twin's absent one.
  const auto filled = apps::merge_listing({running_pathless}, {pathless_key_twin}, std::nullopt);
  ASSERT_EQ(filled.size(), 1u);
  EXPECT_EQ(filled[0].last_used_date, std::nullopt);
  EXPECT_EQ(filled[0].pid, 41);
}

TEST_F(AppsTest, FolderScanFindsBundlesThreeLevelsDownOnce) {
  const std::string apps_root = desk().paths.folders[p::SystemFolder::Applications];
  const std::string system_root = desk().paths.folders[p::SystemFolder::SystemApplications];
  const std::string utilities = desk().paths.folders[p::SystemFolder::SystemUtilities];
  // A bundle is not searched further, so Nested.app must not turn up.
  fs::create_directories(apps_root + "/Top.app/Contents/Nested.app");
  // The scan does not recognise the .App spelling.
  fs::create_directories(apps_root + "/Upper.App");
  fs::create_directories(apps_root + "/Tools/Sub/Level3.app");
  // This bundle lies at the fourth level, one deeper than the scan goes.
  fs::create_directories(apps_root + "/Tools/Sub/Deep/Level4.app");
  // A folder named just .app does not count as a bundle but as an ordinary folder, so the scan
  // goes into it.
  fs::create_directories(apps_root + "/.app/Hidden.app");
  std::ofstream(apps_root + "/File.app") << "not a folder";
  // The alias leads to the same bundle, so just one of the two names may be reported.
  fs::create_directory_symlink(apps_root + "/Top.app", apps_root + "/Alias.app");
  fs::create_directories(utilities + "/Console.app");
  fs::create_directories(system_root + "/Mail.app");

  const auto found = apps::scan_application_folders(apps::fallback_roots());
  std::set<std::string> found_set(found.begin(), found.end());
  EXPECT_EQ(found.size(), found_set.size());
  const std::set<std::string> expected = {
      apps_root + "/.app/Hidden.app",
      apps_root + "/Tools/Sub/Level3.app",
      // Top.app or its alias, whichever the listing shows first.
      found_set.contains(apps_root + "/Top.app") ? apps_root + "/Top.app" : apps_root + "/Alias.app",
      system_root + "/Mail.app",
      // Reached below System/Applications first; the Utilities root adds nothing.
      system_root + "/Utilities/Console.app",
  };
  EXPECT_EQ(found_set, expected);
}

TEST_F(AppsTest, FallbackRootsIncludeHomeOnlyWhenSet) {
  const char* saved = std::getenv("HOME");
  // The text is copied because changing HOME may invalidate the pointer from getenv.
  const std::string home = saved ? saved : "";
  ::setenv("HOME", "/home/someone", 1);
  auto roots = apps::fallback_roots();
  ASSERT_EQ(roots.size(), 4u);
  EXPECT_EQ(roots[3], "/home/someone/Applications");
  ::unsetenv("HOME");
  roots = apps::fallback_roots();
  EXPECT_EQ(roots, (std::vector<std::string>{desk().paths.folders[p::SystemFolder::Applications],
                                             desk().paths.folders[p::SystemFolder::SystemApplications],
                                             desk().paths.folders[p::SystemFolder::SystemUtilities]}));
  if (saved) ::setenv("HOME", home.c_str(), 1);
}

// The path goes in unescaped, so callers supply XML entities themselves.
std::string mdls_record(const std::string& path, const std::string& date, const std::string& count) {
  return "<dict><key>kMDItemLastUsedDate_Ranking</key><date>" + date +
         "</date><key>kMDItemPath</key><string>" + path + "</string><key>kMDItemUseCount</key><integer>" + count +
         "</integer></dict>";
}

TEST(MdlsOutput, IsReadByPlainTextSearch) {
  // Keys are canonical paths and values the spellings used in the listing, under which the usage
  // data has to be filed. Paths not in the map, such as /x/P.app, are kept under their own name.
  const std::map<std::string, std::string> path_map = {
      {"/Applications/A.app", "/Applications/A.app"},
      {"/Applications/R&D <Lab>.app", "/Applications/R&D <Lab>.app"},
      {"/real/B.app", "/Applications/B.app"},  // the canonical path of a scanned one
  };
  const std::string head = "<?xml version=\"1.0\"?><plist version=\"1.0\"><array>";
  const std::string tail = "</array></plist>";
  struct Case {
    std::string name;
    std::string output;
    std::map<std::string, apps::UsageData> expected;
  };
  // Dates count seconds from the start of 2001 in UTC, so 00:01:40 on the first day is 100 and the
  // second before it is -1. A bad date or count becomes absent without dropping the record;
  // 18446744073709551616 is one more than 64 unsigned bits hold. /System/Volumes/Data/real//B.app/
  // loses its prefix and extra slashes, maps from /real/B.app to /Applications/B.app, and is then
  // replaced by the later record, giving 7 and 4. An escaped ampersand in front of lt; must not be
  // decoded a second time into an angle bracket.
  const std::vector<Case> cases = {
      {"no array", mdls_record("/Applications/A.app", "2001-01-01T00:01:40Z", "3"), {}},
      {"a plain record",
       head + mdls_record("/Applications/A.app", "2001-01-01T00:01:40Z", "3") + tail,
       {{"/Applications/A.app", {100, 3}}}},
      {"signs and bad values",
       head + mdls_record("/Applications/A.app", "yesterday", "-5") + mdls_record("/x/P.app", "2001-01-01T00:00:01Z", "+12") +
           mdls_record("/x/Q.app", "2000-12-31T23:59:59Z", "+") + mdls_record("/x/R.app", "1970-01-01T00:00:00Z", "1x") +
           mdls_record("/x/S.app", "2001-01-01T00:00:00Z", "18446744073709551616") + tail,
       {{"/Applications/A.app", {std::nullopt, std::nullopt}},
        {"/x/P.app", {1, 12}},
        {"/x/Q.app", {-1, std::nullopt}},
        {"/x/R.app", {-978307200, std::nullopt}},
        {"/x/S.app", {0, std::nullopt}}}},
      {"entities, data volume, canonical path and a later record",
       head + mdls_record("/Applications/R&amp;D &lt;Lab&gt;.app", "2001-01-01T00:00:05Z", "1") +
           mdls_record("/System/Volumes/Data/real//B.app/", "2001-01-01T00:00:06Z", "2") +
           mdls_record("/Applications/B.app", "2001-01-01T00:00:07Z", "4") + tail,
       {{"/Applications/R&D <Lab>.app", {5, 1}}, {"/Applications/B.app", {7, 4}}}},
      {"entities replaced in order", head + mdls_record("/x/&amp;lt;.app", "x", "1") + tail, {{"/x/&lt;.app", {std::nullopt, 1}}}},
      {"a record without path and one cut short",
       head + "<dict><key>kMDItemUseCount</key><integer>3</integer></dict><dict><key>kMDItemPath</key><string>/x/T.app" +
           tail,
       {}},
  };
  for (const auto& c : cases) EXPECT_EQ(apps::parse_mdls_usage(c.output, path_map), c.expected) << c.name;
}

TEST_F(AppsTest, FallbackRecordsTakeUsageFromOneMdlsRun) {
  const std::string apps_root = desk().paths.folders[p::SystemFolder::Applications];
  const auto editor = bundle("Applications/Editor.app", "org.example.editor");
  bundle("Applications/Plain.app", std::nullopt);
  tool_answers("mdls", "<array>" + mdls_record(editor, "2001-01-01T00:00:09Z", "6") + "</array>");

  const auto records = apps::build_fallback_apps({apps_root});
  ASSERT_EQ(records.size(), 2u);
  // The order of a folder listing is not fixed, so the two records are told apart by id.
  const auto& by_id = records[0].id == "org.example.editor" ? records[0] : records[1];
  const auto& by_path = records[0].id == "org.example.editor" ? records[1] : records[0];
  EXPECT_EQ(by_id.display_name, "Editor");
  EXPECT_EQ(by_id.path, editor);
  EXPECT_FALSE(by_id.is_running);
  EXPECT_EQ(by_id.last_used_date, 9);
  EXPECT_EQ(by_id.use_count, 6u);
  EXPECT_EQ(by_path.id, apps_root + "/Plain.app");
  EXPECT_EQ(by_path.display_name, "Plain");
  EXPECT_EQ(by_path.last_used_date, std::nullopt);

  // One run for every path, with the fixed options first.
  const std::string log = tool_log("mdls");
  const std::string options =
      "-plist\n-\n-name\nkMDItemLastUsedDate_Ranking\n-name\nkMDItemUseCount\n-name\nkMDItemPath\n";
  ASSERT_TRUE(log.starts_with(options)) << log;
  // Eight option lines, two bundle paths and the blank line that ends a run make 11. A second run
  // would add more.
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 8 + 2 + 1) << log;

  // A failing tool leaves the records without usage data.
  tool_answers("mdls", "<array>" + mdls_record(editor, "2001-01-01T00:00:09Z", "6") + "</array>", 1);
  // The answer is the same valid array as before, so it is the exit status of 1 that makes the
  // output count for nothing.
  for (const auto& r : apps::build_fallback_apps({apps_root})) EXPECT_EQ(r.use_count, std::nullopt);
}

}  // namespace
}  // namespace appstest
