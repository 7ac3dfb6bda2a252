/*
 * Checks when the IPC directory is created, accepted or refused, and what socket names and random
 * tokens look like. In the table test a prepare function puts something, or nothing, at a path in
 * a fresh temporary folder; ensure_private_directory() is then called on that path and its result
 * compared with the expected error. One test works on the real per-user path under /tmp instead of
 * a temporary folder.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <regex>

#include <gtest/gtest.h>

#include "cua/ipc.h"
#include "process.h"

namespace {

namespace fs = std::filesystem;
using cua::ipc::ensure_private_directory;

struct DirectoryCase {
  const char* name;
  void (*prepare)(const fs::path& dir);
  const char* error;  // nullptr: accepted
  // An offset of 1 makes the expected owner differ from the real one, which tests the owner check
  // without the privilege that chown would need.
  uid_t owner_offset = 0;  // the directory is checked for geteuid() + offset
};

void nothing(const fs::path&) {}
void private_dir(const fs::path& d) { ::mkdir(d.c_str(), 0700); }
// The mode given to mkdir is cut by the umask, so chmod sets the exact bits afterwards.
void open_dir(const fs::path& d) {
  ::mkdir(d.c_str(), 0700);
  ::chmod(d.c_str(), 0755);
}
// The lower nine bits are still 0700, so a check that masks with 0777 would wrongly accept this
// directory.
void sticky_dir(const fs::path& d) {
  ::mkdir(d.c_str(), 0700);
  ::chmod(d.c_str(), 01700);
}
// The target would be accepted by itself, so the refusal can only come from the link. A check that
// follows links would miss it.
void link_to_private_dir(const fs::path& d) {
  const fs::path target = d.string() + "-target";
  ::mkdir(target.c_str(), 0700);
  fs::create_directory_symlink(target, d);
}
// Mode 0700 is right here, which leaves the file type as the only reason for refusal.
void plain_file(const fs::path& d) { ::close(::open(d.c_str(), O_CREAT | O_WRONLY, 0700)); }

const DirectoryCase kCases[] = {
    {"created when missing", nothing, nullptr},
    {"existing private directory", private_dir, nullptr},
    {"mode 0755", open_dir, "Computer Use IPC directory is unsafe"},
    {"sticky bit", sticky_dir, "Computer Use IPC directory is unsafe"},
    {"symbolic link to a private directory", link_to_private_dir, "Computer Use IPC directory is unsafe"},
    {"regular file", plain_file, "Computer Use IPC directory is unsafe"},
    {"owned by another user", private_dir, "Computer Use IPC directory is unsafe", 1},
};

TEST(IpcDirectory, AcceptsOnlyAPrivateDirectoryOfItsOwner) {
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    testlib::TempDir tmp;
    const fs::path dir = fs::path(tmp.path()) / "bq-cua-test";
    c.prepare(dir);
    const auto result = ensure_private_directory(dir, ::geteuid() + c.owner_offset);
    if (c.error == nullptr) {
      ASSERT_TRUE(result.has_value()) << result.error().display();
      struct stat st {};
      ASSERT_EQ(::lstat(dir.c_str(), &st), 0);
      // The whole mode is compared, file type included, so an additional special bit would fail
      // too.
      EXPECT_EQ(st.st_mode, S_IFDIR | 0700);
    } else {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error().display(), std::string("Computer Use service error: ") + c.error);
    }
  }
}

TEST(IpcDirectory, UnsafeDirectoryIsLeftAsItWas) {
  testlib::TempDir tmp;
  const fs::path dir = fs::path(tmp.path()) / "bq-cua-test";
  open_dir(dir);
  ASSERT_FALSE(ensure_private_directory(dir, ::geteuid()));
  struct stat st {};
  ASSERT_EQ(::lstat(dir.c_str(), &st), 0);
  // The mask keeps the permission bits and the three special bits. The refused directory must not
  // have been tightened to 0700.
  EXPECT_EQ(st.st_mode & 07777, 0755u);
}

TEST(IpcDirectory, MissingParentIsACreationFailure) {
  testlib::TempDir tmp;
  // Two levels are missing. Only the last one may be created, so the missing parent shows up as
  // the system's error.
  const auto result = ensure_private_directory(fs::path(tmp.path()) / "absent" / "bq-cua-test", ::geteuid());
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "create Computer Use IPC directory: No such file or directory");
}

TEST(IpcDirectory, PerUserDirectoryUnderTheBaseFolder) {
  const auto dir = cua::ipc::ensure_ipc_directory();
  ASSERT_TRUE(dir) << dir.error().display();
  EXPECT_EQ(*dir, fs::path("/tmp") / ("bq-cua-" + std::to_string(::geteuid())));
}

TEST(IpcNames, SocketNamesCarryPidAndToken) {
  EXPECT_EQ(cua::ipc::service_socket_name(501, "0123456789abcdef01234567"),
            "service-501-0123456789abcdef01234567.sock");
  EXPECT_EQ(cua::ipc::rpc_socket_name(77, "aa"), "rpc-77-aa.sock");
}

TEST(IpcRandom, HexTokensAreFreshLowercaseHex) {
  const auto a = cua::ipc::random_hex(12);
  const auto b = cua::ipc::random_hex(12);
  ASSERT_TRUE(a && b);
  // Each random byte gives two digits: 12 bytes make 24 characters, and 16 make the 32 checked
  // below.
  EXPECT_TRUE(std::regex_match(*a, std::regex("[0-9a-f]{24}"))) << *a;
  EXPECT_NE(*a, *b);
  const auto nonce = cua::ipc::random_hex(16);
  ASSERT_TRUE(nonce);
  EXPECT_EQ(nonce->size(), 32u);
  // A request for 33 bytes has to come back as an error, not as a shorter token.
  EXPECT_FALSE(cua::ipc::random_hex(33));
}

}  // namespace
