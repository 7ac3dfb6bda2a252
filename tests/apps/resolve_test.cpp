/*
 * Checks how a text is resolved to one application record. resolve_app trims it and accepts a
 * bundle path, a registered identifier, a workspace name or the name of a listed application.
 * Matches with equal app_key count once; then none is an invalid app, one is returned unless it is
 * forbidden, and several are an ambiguity error. The helpers for choosing, name matching and path
 * comparison are also called directly, with made-up records that need no bundles.
 */
#include "apps_fixture.h"

namespace appstest {
namespace {

using cua::AppError;
namespace apps = cua::apps;

TEST_F(AppsTest, IdentifierIsTrimmedBeforeResolution) {
  const auto editor = bundle("Applications/Editor.app", "org.example.editor", {{"CFBundleName", "Editor"}});
  desk().ws.registered["org.example.editor"] = {editor};
  // Trimming covers Unicode spaces too, such as the ideographic one in the third entry.
  for (const std::string id : {"org.example.editor", "  org.example.editor\n", "\xE3\x80\x80org.example.editor\t"}) {
    const auto app = apps::resolve_app(id);
    ASSERT_TRUE(app) << id << ": " << app.error().display();
    EXPECT_EQ(app->id, "org.example.editor");
    EXPECT_EQ(app->path, editor);
    EXPECT_FALSE(app->is_running);
  }
  for (const std::string blank : {"", "   ", "\n\xC2\xA0"}) {
    EXPECT_EQ(apps::resolve_app(blank), std::unexpected(AppError::invalid_app("empty identifier")));
  }
  EXPECT_EQ(apps::resolve_app("  Nothing Like It "), std::unexpected(AppError::invalid_app("Nothing Like It")));
}

TEST_F(AppsTest, PathFormNeedsAnApplicationBundle) {
  // The ending .APP is accepted here, while the folder scan passes over a bundle named Upper.App.
  const auto upper = bundle("Applications/Shout.APP", "org.example.shout", {{"CFBundleDisplayName", " "},
                                                                            {"CFBundleName", "Shouter"}});
  // It has an identifier but no .app ending, which is enough to refuse it.
  bundle("Applications/Folder", "org.example.folder");
  bundle("Applications/NoId.app", std::nullopt);

  const auto shout = apps::resolve_app(" " + upper + " ");
  ASSERT_TRUE(shout) << shout.error().display();
  EXPECT_EQ(shout->display_name, "Shouter");  // a blank display name is passed over
  for (const std::string& bad : {root() + "/Applications/Folder", root() + "/Applications/NoId.app",
                                root() + "/Applications/Missing.app"}) {
    EXPECT_EQ(apps::resolve_app(bad), std::unexpected(AppError::invalid_app(bad)));
  }
  const auto host = bundle("Applications/Brisq.app", "org.example.host", {{"CFBundleDisplayName", "Brisq"}});
  // The identifier org.example.host is harmless, so the name from the Info dictionary causes the
  // refusal.
  EXPECT_EQ(apps::resolve_app(host), std::unexpected(AppError::not_allowed("Brisq")));
}

TEST_F(AppsTest, RunningInstanceCountsOnlyFromTheSameCopy) {
  const auto a = bundle("A/Editor.app", "org.example.editor");
  const auto b = bundle("B/Editor.app", "org.example.editor");
  // The running copy lies in B but shares its identifier with A, so a lookup by identifier alone
  // would wrongly report A as running.
  desk().ws.running = {running_app(70, "org.example.editor", "Editor", b)};

  const auto from_a = apps::app_from_bundle_path(a);
  ASSERT_TRUE(from_a);
  EXPECT_FALSE(from_a->is_running);
  EXPECT_EQ(from_a->display_name, "Editor");  // the folder name when the Info dictionary has none

  fs::create_directory_symlink(root() + "/B", root() + "/BLink");
  const auto from_b = apps::app_from_bundle_path(root() + "/BLink/Editor.app");
  ASSERT_TRUE(from_b);
  EXPECT_TRUE(from_b->is_running);
  EXPECT_EQ(from_b->pid, 70);
  EXPECT_EQ(from_b->path, b);  // the resolved path
}

TEST_F(AppsTest, TenCopiesAreAmbiguousAndNameEightInKeyOrder) {
  // Registered from 9 down to 0, so the ascending order in the message must come from sorting by
  // key.
  for (int i = 9; i >= 0; --i) {
    const auto path = bundle("Copies/" + std::to_string(i) + "/Tool.app", "org.example.tool");
    desk().ws.registered["org.example.tool"].push_back(path);
  }
  std::string expected = "org.example.tool; candidates: ";
  // Copies 8 and 9 are left out of the message, without a note that there are more.
  for (int i = 0; i < 8; ++i) {
    if (i > 0) expected += ", ";
    expected += "Tool (org.example.tool, " + root() + "/Copies/" + std::to_string(i) + "/Tool.app)";
  }
  EXPECT_EQ(apps::resolve_app("org.example.tool"), std::unexpected(AppError::ambiguous(expected)));
}

TEST_F(AppsTest, InstalledAndRunningCopyIsOneCandidate) {
  const auto path = bundle("Applications/Calc.app", "org.example.calc");
  desk().ws.registered["org.example.calc"] = {path};
  desk().ws.running = {running_app(71, "org.example.calc", "Calc", path)};
  const auto app = apps::resolve_app("org.example.calc");
  ASSERT_TRUE(app) << app.error().display();
  // The copy is found both as installed and as running; the one candidate left must be the record
  // with the pid.
  EXPECT_EQ(app->pid, 71);

  // A forbidden single match is refused by its name.
  const auto host = bundle("Applications/Desk.app", "com.brisq.desktop", {{"CFBundleName", "Brisq Desk"}});
  desk().ws.registered["com.brisq.desktop"] = {host};
  EXPECT_EQ(apps::resolve_app("com.brisq.desktop"), std::unexpected(AppError::not_allowed("Brisq Desk")));
}

TEST_F(AppsTest, WorkspaceNameFormUsesTheNamedBundle) {
  const auto path = bundle("Applications/Pages.app", "org.example.pages");
  // No identifier is registered, so the name lookup has to supply the path, and the id is then
  // read from the bundle.
  desk().ws.full_paths["Pages"] = path;
  const auto app = apps::resolve_app("Pages");
  ASSERT_TRUE(app) << app.error().display();
  EXPECT_EQ(app->id, "org.example.pages");
}

TEST_F(AppsTest, ListingFormMatchesRunningApplicationsByName) {
  desk().ws.running = {running_app(72, "org.example.unique-viewer", "Unique Viewer", std::nullopt)};
  const auto app = apps::resolve_app("unique viewer");
  ASSERT_TRUE(app) << app.error().display();
  EXPECT_EQ(app->pid, 72);
}

cua::AppInfo candidate(std::string id, std::string name, std::optional<std::string> path) {
  return apps::make_app_info(std::move(id), std::move(name), std::move(path), false, std::nullopt);
}

TEST(Choose, DeduplicatesByKeyAndRefusesOrListsTheRest) {
  // The first of equal keys stays.
  const auto one = apps::choose_candidate(
      "x", {candidate("Org.X", "First", "/no/X.app"), candidate("org.x", "Second", "/no/X.app")});
  ASSERT_TRUE(one);
  // Both keys come to org.x|/no/X.app, since ids are lowercased and the missing path is used as
  // given.
  EXPECT_EQ(one->display_name, "First");

  EXPECT_EQ(apps::choose_candidate("x", {}), std::unexpected(AppError::invalid_app("x")));
  // A forbidden candidate among several still makes it ambiguous.
  EXPECT_EQ(apps::choose_candidate("b", {candidate("b.2", "Brisq", std::nullopt), candidate("b.1", "Other", "/p/O.app")}),
            std::unexpected(AppError::ambiguous(
                "b; candidates: Other (b.1, /p/O.app), Brisq (b.2, path unavailable)")));
}

TEST(Choose, NameMatchingPrefersIdentifiers) {
  const std::vector<cua::AppInfo> list = {
      candidate("org.example.mail", "Post", "/p/Mail.app"),
      candidate("mail", "Something", "/p/Other.app"),
      candidate("org.example.letters", "Letters", "/p/Letters.app"),
      candidate("org.example.missive", "Missive", "/p/LETTERS.app"),
  };
  // The first entry has the folder name Mail and would match as well, but a full identifier match
  // takes precedence over names.
  const auto by_id = apps::match_by_name("MAIL", list);
  ASSERT_TRUE(by_id);
  EXPECT_EQ(by_id->id, "mail");
  // Display name and folder name both count: two candidates.
  const auto by_name = apps::match_by_name("letters", list);
  // Letters matches by its display name and Missive by its folder LETTERS.app.
  ASSERT_FALSE(by_name);
  EXPECT_EQ(by_name.error().kind, AppError::Kind::Ambiguous);
  const auto by_stem = apps::match_by_name("post", {list[0]});
  ASSERT_TRUE(by_stem);
  EXPECT_EQ(apps::match_by_name("nothing", list), std::unexpected(AppError::invalid_app("nothing")));
}

TEST(Paths, SameBundleAndStems) {
  EXPECT_TRUE(apps::same_bundle_path("/a//b/./C.app", "/a/b/C.app", std::nullopt));
  // Equal text is not enough when the paths are relative or, as below, empty.
  EXPECT_FALSE(apps::same_bundle_path("a/b/C.app", "a/b/C.app", std::nullopt));
  EXPECT_FALSE(apps::same_bundle_path("", "", std::nullopt));
  // The third argument equals the first path, which does not make up for a different second one.
  EXPECT_FALSE(apps::same_bundle_path("/no/such/C.app", "/other/C.app", std::string("/no/such/C.app")));
  EXPECT_EQ(apps::bundle_file_stem("/a/Tool.app"), "Tool");
  // A leading dot does not start an extension, and below just the last ending is cut, so b.c.app
  // gives b.c.
  EXPECT_EQ(apps::bundle_file_stem("/a/.hidden"), ".hidden");
  EXPECT_EQ(apps::bundle_file_stem("/a/b.c.app/"), "b.c");
  EXPECT_EQ(apps::bundle_file_stem("/a/.."), "..");
}

}  // namespace
}  // namespace appstest
