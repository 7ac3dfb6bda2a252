/*
 * Checks where the service program is looked for. Layout builds an application bundle in a
 * temporary folder, place() puts files at candidate positions, and locate_service_beside() is
 * given the client's path and asked what it finds. The last test covers
 * locate_service_executable(), where the environment variable BRISQ_CUA_SERVICE_BIN replaces that
 * search.
 */
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "cua/ipc.h"
#include "process.h"

namespace {

namespace fs = std::filesystem;
using cua::ipc::locate_service_beside;

const fs::path kInBundle = fs::path("Brisq Computer Use Service.app") / "Contents" / "MacOS" / "brisq-cua-service";

// A client at <root>/apps/X.app/Contents/MacOS/brisq-cua-client.
struct Layout {
  // Must stay the first member: the paths below are initialised from it, and from one another, in
  // the order of declaration.
  testlib::TempDir tmp;
  fs::path root{tmp.path()};
  fs::path holder = root / "apps";
  fs::path contents = holder / "X.app" / "Contents";
  fs::path macos = contents / "MacOS";
  fs::path client = macos / "brisq-cua-client";

  // Only the folders are made. The client file itself never exists, so the search has to work from
  // its path alone.
  Layout() { fs::create_directories(macos); }

  // The files get no execute permission, and the search is expected to return them all the same.
  fs::path place(const fs::path& path) const {
    fs::create_directories(path.parent_path());
    std::ofstream(path) << "#!/bin/sh\n";
    return path;
  }
  fs::path helpers() const { return contents / "Helpers" / kInBundle; }
  fs::path resources() const { return contents / "Resources" / "Helpers" / kInBundle; }
  fs::path beside_bundle() const { return holder / kInBundle; }
  fs::path same_folder() const { return macos / "brisq-cua-service"; }
};

TEST(LocateService, EachPlaceIsFoundOnItsOwn) {
  // A new Layout for each place keeps a file from an earlier round from being found instead.
  for (auto pick : {&Layout::helpers, &Layout::resources, &Layout::beside_bundle, &Layout::same_folder}) {
    Layout l;
    const fs::path expected = l.place((l.*pick)());
    EXPECT_EQ(locate_service_beside(l.client), std::optional(expected));
  }
}

TEST(LocateService, EarlierPlacesWin) {
  Layout l;
  // Files are added from the least to the more preferred places, so each later find must displace
  // what is already there. Which of the first two wins is not checked.
  l.place(l.same_folder());
  l.place(l.beside_bundle());
  const fs::path resources = l.place(l.resources());
  EXPECT_EQ(locate_service_beside(l.client), std::optional(resources));
  const fs::path helpers = l.place(l.helpers());
  EXPECT_EQ(locate_service_beside(l.client), std::optional(helpers));
}

TEST(LocateService, OnlyRegularFilesCount) {
  Layout l;
  fs::create_directories(l.helpers());  // a folder with the right name
  EXPECT_EQ(locate_service_beside(l.client), std::nullopt);
  const fs::path real = l.place(l.root / "real-service");
  // The expected answer is the path of the link, not that of the file it points to.
  fs::create_symlink(real, l.same_folder());  // links are followed
  EXPECT_EQ(locate_service_beside(l.client), std::optional(l.same_folder()));
}

TEST(LocateService, MissingParentsFindNothing) {
  Layout l;
  EXPECT_EQ(locate_service_beside(l.root / "gone" / "MacOS" / "brisq-cua-client"), std::nullopt);
}

class ServiceBinOverride : public ::testing::Test {
 protected:
  // Runs after a failed assertion too, so the variable cannot leak into later tests.
  void TearDown() override { ::unsetenv("BRISQ_CUA_SERVICE_BIN"); }
};

TEST_F(ServiceBinOverride, IsFinalEvenWhenAServiceStandsBesideTheProgram) {
  // This test program is built into the same folder as the real service.
  ASSERT_EQ(cua::ipc::locate_service_executable(), std::optional(fs::path(CUA_BIN_DIR) / "brisq-cua-service"));
  Layout l;
  const fs::path chosen = l.place(l.root / "chosen");
  ::setenv("BRISQ_CUA_SERVICE_BIN", chosen.c_str(), 1);
  EXPECT_EQ(cua::ipc::locate_service_executable(), std::optional(chosen));
  ::setenv("BRISQ_CUA_SERVICE_BIN", (l.root / "missing").c_str(), 1);
  // A missing file and, below, an empty value both find nothing. The search does not fall back to
  // the service that the first assertion found.
  EXPECT_EQ(cua::ipc::locate_service_executable(), std::nullopt);
  ::setenv("BRISQ_CUA_SERVICE_BIN", "", 1);
  EXPECT_EQ(cua::ipc::locate_service_executable(), std::nullopt);
}

}  // namespace
