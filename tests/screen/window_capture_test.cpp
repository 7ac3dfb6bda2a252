// Window number resolution and the one-shot window and region captures, over
// a fake window server and a scripted stand-in for the screenshot tool.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cua/capture.h"
#include "cua/platform/backend.h"
#include "process.h"
#include "screen_testing.h"

namespace {

namespace p = cua::platform;
namespace fs = std::filesystem;
using screen_testing::Image;

// The arguments of one create_image call, kept so a test can check what was asked of the window
// server and how often.
struct ImageRequest {
  p::Rect bounds;
  std::uint32_t list_option = 0;
  std::uint32_t window_id = 0;
  std::uint32_t image_option = 0;
};

// Gives scripted answers: both calls return whatever the test last stored, and an unset optional
// plays a server that delivers nothing. Requests pile up until a test clears them.
class FakeWindows : public p::WindowServer {
 public:
  std::optional<std::vector<p::WindowRecord>> list;
  std::optional<p::Image> image;
  std::vector<ImageRequest> requests;

  // The arguments are ignored and the whole list is returned, so choosing by process, layer and
  // distance is left entirely to the code under test.
  std::optional<std::vector<p::WindowRecord>> copy_window_info(std::uint32_t, std::uint32_t) override { return list; }
  std::optional<p::Image> create_image(const p::Rect& bounds, std::uint32_t list_option, std::uint32_t window_id,
                                       std::uint32_t image_option) override {
    requests.push_back({bounds, list_option, window_id, image_option});
    return image;
  }
};

class FakePaths : public p::SystemPaths {
 public:
  // The default path does not exist, so a test that never calls tool() cannot start a real
  // screenshot program by accident.
  std::string screencapture = "/nonexistent/screencapture";
  std::string folder(p::SystemFolder which) override { return p::macos_path(which); }
  std::string tool(p::SystemTool) override { return screencapture; }
};

// Holds the fakes by value and hands out references, so changes a test makes through backend_ show
// up in the next capture without installing the backend again.
class FakeBackend : public p::HeadlessBackend {
 public:
  FakeWindows window_server;
  FakePaths paths;
  p::WindowServer& windows() override { return window_server; }
  p::SystemPaths& system() override { return paths; }
};

p::WindowRecord window(double pid, double layer, double number, p::WindowBounds bounds) {
  p::WindowRecord w;
  w.owner_pid = pid;
  w.layer = layer;
  w.number = number;
  w.bounds = bounds;
  return w;
}

// A window-server image of B, G, R, A pixels with `padding` spare bytes per row.
p::Image bgra_image(const Image& rgba, std::uint32_t padding) {
  p::Image img;
  img.width = rgba.width;
  img.height = rgba.height;
  img.bytes_per_row = rgba.width * 4 + padding;
  // Padding bytes keep the value 0xEE. If a capture took them for pixels, the decoded image would
  // differ from the source instead of passing unnoticed.
  img.data.emplace(std::size_t{img.bytes_per_row} * img.height, 0xEE);
  for (std::uint32_t y = 0; y < rgba.height; ++y) {
    for (std::uint32_t x = 0; x < rgba.width; ++x) {
      const std::uint8_t* s = rgba.at(x, y);
      std::uint8_t* d = img.data->data() + y * img.bytes_per_row + x * 4;
      // Swaps red and blue and leaves green and alpha in place: a blue source pixel 0, 0, 255, 255
      // is stored as 255, 0, 0, 255.
      d[0] = s[2];
      d[1] = s[1];
      d[2] = s[0];
      d[3] = s[3];
    }
  }
  return img;
}

class Capture : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* old = std::getenv("TMPDIR");
    // Copied at once, because the pointer from getenv may no longer be valid after the setenv
    // below.
    if (old != nullptr) old_tmpdir_ = old;
    tmpdir_ = tmp_.path() + "/tmp";
    fs::create_directory(tmpdir_);
    ::setenv("TMPDIR", tmpdir_.c_str(), 1);
  }
  void TearDown() override {
    // A variable that was unset before must be unset again; setting it to an empty string would
    // not be the same state for later tests.
    if (old_tmpdir_) {
      ::setenv("TMPDIR", old_tmpdir_->c_str(), 1);
    } else {
      ::unsetenv("TMPDIR");
    }
  }

  // A stand-in screenshot tool: records its arguments, then runs `body` with
  // the output path in $out.
  void tool(const std::string& body) {
    // Each argument goes on its own line of the log, and the empty loop over the arguments leaves
    // the last one, the output path, in $out. The log exists only if the script ran, which other
    // tests use to prove that it did not. Calling this again replaces the script.
    const std::string path = tmp_.path() + "/screencapture";
    std::ofstream(path) << "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" << args_file() << "'\n"
                        << "for out; do :; done\n" << body << "\n";
    // The script needs its execute bit to be started directly. The stream above is a temporary, so
    // the file is already closed by now; a file still open for writing may be refused for
    // execution.
    fs::permissions(path, fs::perms::owner_all);
    backend_->paths.screencapture = path;
  }
  std::string args_file() const { return tmp_.path() + "/args"; }
  std::vector<std::string> recorded_args() const {
    std::ifstream in(args_file());
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
  bool tmpdir_is_empty() const { return fs::is_empty(tmpdir_); }
  // Includes the process id, which works because the capture runs inside the test process itself.
  std::string expected_file_name(std::uint32_t window) const {
    return "brisq-cua-window-" + std::to_string(::getpid()) + "-" + std::to_string(window) + ".png";
  }

  // Members are destroyed in reverse order: the backend is uninstalled first and the temporary
  // folder goes last. installed_ must also stay below backend_, which it is built from.
  testlib::TempDir tmp_;
  std::string tmpdir_;
  std::optional<std::string> old_tmpdir_;
  std::shared_ptr<FakeBackend> backend_ = std::make_shared<FakeBackend>();
  p::ScopedBackend installed_{backend_};
};

// ---- resolve_window_id -------------------------------------------------------

struct ResolveCase {
  const char* name;
  std::vector<p::WindowRecord> windows;
  std::optional<std::uint32_t> expected;
};

// The requested window is 100, 50, 400, 300. The cases fix the distance as the sum of the absolute
// differences in x, y, width and height, with 160 as an exclusive limit: 40 off in all four is 160
// and yields nothing, while a width of 559.9 gives 159.9 and matches. Ties go to the earlier
// record.
TEST_F(Capture, ResolvesTheNearestLayerZeroWindowOfTheProcess) {
  const p::WindowBounds exact{100, 50, 400, 300};
  const std::vector<ResolveCase> cases = {
      {"exact match", {window(42, 0, 7, exact)}, 7},
      {"other process", {window(43, 0, 7, exact)}, std::nullopt},
      {"owner pid truncated toward zero", {window(42.9, 0, 7, exact)}, 7},
      {"layer 3 never chosen", {window(42, 3, 9, exact), window(42, 0, 7, {100, 50, 400, 400})}, 7},
      {"layer 3 alone", {window(42, 3, 9, exact)}, std::nullopt},
      {"layer within epsilon", {window(42, 1e-17, 7, exact)}, 7},
      {"nearer window wins", {window(42, 0, 7, {110, 50, 400, 300}), window(42, 0, 8, {101, 50, 400, 300})}, 8},
      {"first of equals", {window(42, 0, 7, {90, 50, 400, 300}), window(42, 0, 8, {110, 50, 400, 300})}, 7},
      {"distance exactly 160 yields nothing", {window(42, 0, 7, {100, 50, 560, 300})}, std::nullopt},
      {"distance 159.9 yields the number", {window(42, 0, 7, {100, 50, 559.9, 300})}, 7},
      {"distance summed over all four", {window(42, 0, 7, {140, 90, 440, 340})}, std::nullopt},
      {"bounds without height skipped", {window(42, 0, 7, {100, 50, 400, std::nullopt})}, std::nullopt},
      {"number beyond u32 saturates", {window(42, 0, 1e12, exact)}, 4294967295U},
  };
  for (const auto& c : cases) {
    backend_->window_server.list = c.windows;
    EXPECT_EQ(cua::resolve_window_id(42, 100, 50, 400, 300), c.expected) << c.name;
  }
}

TEST_F(Capture, ResolveSkipsIncompleteRecordsAndMissingLists) {
  p::WindowRecord no_layer = window(42, 0, 5, {100, 50, 400, 300});
  no_layer.layer.reset();  // counts as layer 0
  p::WindowRecord no_owner = window(42, 0, 6, {100, 50, 400, 300});
  no_owner.owner_pid.reset();
  p::WindowRecord no_number = window(42, 0, 7, {100, 50, 400, 300});
  no_number.number.reset();
  p::WindowRecord no_bounds = window(42, 0, 8, {100, 50, 400, 300});
  no_bounds.bounds.reset();

  // All four have matching numbers where present, and the usable record comes last. An incomplete
  // record must therefore be passed over without ending the search, and accepting no_owner by
  // mistake would return 6.
  backend_->window_server.list = std::vector{no_owner, no_number, no_bounds, no_layer};
  EXPECT_EQ(cua::resolve_window_id(42, 100, 50, 400, 300), 5U);
  backend_->window_server.list = std::vector{no_owner, no_number, no_bounds};
  EXPECT_EQ(cua::resolve_window_id(42, 100, 50, 400, 300), std::nullopt);
  backend_->window_server.list.reset();
  EXPECT_EQ(cua::resolve_window_id(42, 100, 50, 400, 300), std::nullopt);
}

// ---- capture_region ----------------------------------------------------------

TEST_F(Capture, RegionNeedsBothSidesAboveHalfAPoint) {
  // A usable image is on offer throughout, so a rejection can only come from the geometry.
  backend_->window_server.image = bgra_image(Image(2, 2, 1, 2, 3), 0);
  struct Case {
    double width, height;
    bool attempted;
  };
  for (const Case& c : {Case{0.5, 100, false}, Case{100, 0.5, false}, Case{0.51, 100, true}, Case{-3, 100, false}}) {
    backend_->window_server.requests.clear();
    const auto frame = cua::capture_region(0, 0, c.width, c.height);
    EXPECT_EQ(frame.has_value(), c.attempted) << c.width << "x" << c.height;
    // Bad geometry is rejected before the window server is asked, so no request may be recorded.
    EXPECT_EQ(backend_->window_server.requests.size(), c.attempted ? 1U : 0U);
    if (!c.attempted) {
      EXPECT_EQ(frame.error(), cua::ScreenError::capture("invalid composited region geometry"));
    }
  }
}

TEST_F(Capture, RegionDropsRowPaddingAndKeepsChannelOrder) {
  Image source(3, 2, 0, 0, 255);  // blue
  source.set(1, 0, 255, 0, 0, 128);  // red, half transparent
  // Rows are 3 x 4 + 12 = 24 bytes long, of which only the first 12 are pixels.
  backend_->window_server.image = bgra_image(source, 12);

  const auto frame = cua::capture_region(10, 20, 200, 100);
  ASSERT_TRUE(frame.has_value()) << frame.error().display();
  ASSERT_EQ(backend_->window_server.requests.size(), 1U);
  const ImageRequest& r = backend_->window_server.requests[0];
  EXPECT_EQ(r.bounds, (p::Rect{10, 20, 200, 100}));
  EXPECT_EQ(r.list_option, p::window_list::kOptionOnScreenOnly);
  EXPECT_EQ(r.window_id, 0U);
  EXPECT_EQ(r.image_option, p::window_image::kNominalResolution);

  const auto decoded = cua::decode_png(frame->png);
  ASSERT_TRUE(decoded.has_value());
  EXPECT_EQ(decoded->width, 3U);
  EXPECT_EQ(decoded->height, 2U);
  // Comparing every byte covers three things at once: no padding in the output, red and blue in
  // the right places, and the alpha of 128 kept with red still at 255.
  EXPECT_EQ(decoded->pixels, source.rgba);
  EXPECT_EQ(frame->width, 3U);
  EXPECT_EQ(frame->height, 2U);
  EXPECT_FLOAT_EQ(frame->logical_width, 200.0f);
  EXPECT_FLOAT_EQ(frame->logical_height, 100.0f);
  // A region's scale may be below 1: 3 pixels over 200 points give 0.015.
  EXPECT_FLOAT_EQ(frame->scale, 3.0f / 200.0f);
}

TEST_F(Capture, RegionScaleIsPixelsPerPoint) {
  backend_->window_server.image = bgra_image(Image(400, 2, 9, 9, 9), 0);
  const auto frame = cua::capture_region(0, 0, 200, 1);
  ASSERT_TRUE(frame.has_value());
  EXPECT_FLOAT_EQ(frame->scale, 2.0f);
}

// Every broken image differs from a valid 4 x 4 one in a single field, so each message is tied to
// one cause. The valid image has rows of 16 bytes and 64 bytes in all.
TEST_F(Capture, RegionRejectsUnusableImages) {
  auto valid = bgra_image(Image(4, 4, 1, 2, 3), 0);
  auto zero_width = valid;
  zero_width.width = 0;
  auto short_rows = valid;
  // One byte less than the 16 that four pixels need.
  short_rows.bytes_per_row = 15;
  auto short_data = valid;
  // 63 bytes, one short of four full rows.
  short_data.data = std::vector<std::uint8_t>(valid.data->begin(), valid.data->end() - 1);
  auto no_data = valid;
  no_data.data.reset();
  struct Case {
    const char* name;
    std::optional<p::Image> image;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"no image", std::nullopt, "Quartz returned no composited region image"},
      {"zero width", zero_width, "Quartz returned invalid image pixels"},
      {"short rows", short_rows, "Quartz returned invalid image pixels"},
      {"short data", short_data, "Quartz returned invalid image pixels"},
      {"no data", no_data, "Quartz returned an image without pixel data"},
  };
  for (const auto& c : cases) {
    backend_->window_server.image = c.image;
    const auto frame = cua::capture_region(0, 0, 4, 4);
    ASSERT_FALSE(frame.has_value()) << c.name;
    EXPECT_EQ(frame.error(), cua::ScreenError::capture(c.message)) << c.name;
  }
}

// ---- capture_window ----------------------------------------------------------

TEST_F(Capture, WindowImageFromTheWindowServerWinsWithoutTheTool) {
  backend_->window_server.image = bgra_image(Image(8, 6, 0, 0, 255), 4);
  // Would fail if it were used, and would leave its argument log behind, which the last check
  // looks for.
  tool("exit 1");
  // Window number 0 is passed on to the server like any other; only the tool needs a real number.
  for (std::uint32_t number : {0U, 42U}) {
    backend_->window_server.requests.clear();
    const auto frame = cua::capture_window(number, 5, 6, 4, 3);
    ASSERT_TRUE(frame.has_value()) << frame.error().display();
    // 8 pixels across 4 points.
    EXPECT_FLOAT_EQ(frame->scale, 2.0f);
    ASSERT_EQ(backend_->window_server.requests.size(), 1U);
    const ImageRequest& r = backend_->window_server.requests[0];
    EXPECT_EQ(r.bounds, (p::Rect{5, 6, 4, 3}));
    EXPECT_EQ(r.list_option, p::window_list::kOptionIncludingWindow);
    EXPECT_EQ(r.window_id, number);
    EXPECT_EQ(r.image_option, 0x11U);
  }
  EXPECT_FALSE(fs::exists(args_file())) << "the tool ran although the window server delivered";
}

TEST_F(Capture, WindowWithoutUsableImageNeedsGeometryForTheTool) {
  auto unusable = bgra_image(Image(4, 4, 1, 2, 3), 0);
  // Shorter than the 16 bytes a row needs. An image like this must lead to the same fallback as no
  // image at all.
  unusable.bytes_per_row = 3;
  tool("exit 1");
  struct Case {
    std::optional<p::Image> image;
    std::uint32_t number;
    double width, height;
  };
  // Each case lacks one thing the tool depends on: a nonzero window number in the first two, and a
  // width or height above half a point in the others. The error must come before the tool is
  // started.
  for (const Case& c : {Case{std::nullopt, 0, 100, 100}, Case{unusable, 0, 100, 100}, Case{std::nullopt, 7, 0.5, 100},
                        Case{std::nullopt, 7, 100, 0.5}}) {
    backend_->window_server.image = c.image;
    const auto frame = cua::capture_window(c.number, 0, 0, c.width, c.height);
    ASSERT_FALSE(frame.has_value());
    EXPECT_EQ(frame.error(), cua::ScreenError::capture("invalid application window geometry"));
  }
  EXPECT_FALSE(fs::exists(args_file()));
}

TEST_F(Capture, ToolRunsDirectlyWithExactArgumentsInAPrivateFolder) {
  Image pixels(3, 5, 0, 0, 255);
  const std::string fixture = tmp_.path() + "/fixture.png";
  screen_testing::write_file(fixture, screen_testing::encode(pixels));
  tool("cp '" + fixture + "' \"$out\"");

  // No server image is set, so the capture falls through to the tool. A width of 0.75 passes the
  // half-point limit but is below 1, which tells the two rules apart: the scale is 3 / 1 = 3, not
  // 3 / 0.75 = 4.
  const auto frame = cua::capture_window(42, 0, 0, 0.75, 10);
  ASSERT_TRUE(frame.has_value()) << frame.error().display();
  EXPECT_EQ(frame->png, screen_testing::encode(pixels));  // the file's bytes, unchanged
  EXPECT_EQ(frame->width, 3U);
  EXPECT_EQ(frame->height, 5U);
  EXPECT_FLOAT_EQ(frame->logical_width, 0.75f);
  EXPECT_FLOAT_EQ(frame->logical_height, 10.0f);
  EXPECT_FLOAT_EQ(frame->scale, 3.0f);  // the divisor is at least 1

  const auto args = recorded_args();
  ASSERT_EQ(args.size(), 7U);
  EXPECT_EQ(std::vector<std::string>(args.begin(), args.begin() + 6),
            (std::vector<std::string>{"-x", "-o", "-r", "-t", "png", "-l42"}));
  // The path is the last argument. Its folder must sit directly inside TMPDIR, and the capture
  // must remove that folder together with the file once the bytes are read.
  const fs::path file = args[6];
  EXPECT_EQ(file.filename(), expected_file_name(42));
  EXPECT_EQ(file.parent_path().parent_path(), fs::path(tmpdir_));
  EXPECT_NE(file.parent_path(), fs::path(tmpdir_)) << "the file must not lie directly in the shared folder";
  EXPECT_TRUE(tmpdir_is_empty()) << "the private folder and the file must be gone";
}

// Success takes a clean exit, a file with content and a readable PNG header. An empty file fails
// even with exit 0, and a file with content fails if the tool was killed. Standard error is
// trimmed and added after a colon, or left out with the colon when nothing remains.
TEST_F(Capture, ToolFailuresAreReportedAndLeaveNothingBehind) {
  struct Case {
    const char* name;
    std::string body;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"empty file, silent", ": > \"$out\"", "WindowServer could not capture window 42"},
      {"no file, exit 0", "exit 0", "WindowServer could not capture window 42"},
      {"failure with trimmed standard error", "printf ' \\n could not create image \\n\\t' >&2; : > \"$out\"; exit 1",
       "WindowServer could not capture window 42: could not create image"},
      {"failure with only whitespace on standard error", "echo '   ' >&2; exit 3",
       "WindowServer could not capture window 42"},
      {"invalid UTF-8 replaced", "printf 'bad \\377 byte' >&2; exit 1",
       "WindowServer could not capture window 42: bad \xEF\xBF\xBD byte"},
      {"killed by a signal", "echo x > \"$out\"; kill -9 $$", "WindowServer could not capture window 42"},
      {"23-byte file", "printf '\\211PNG\\r\\n\\032\\n' > \"$out\"; head -c 15 /dev/zero >> \"$out\"",
       "window capture had invalid PNG dimensions"},
      {"not a PNG", "head -c 64 /dev/zero | tr '\\0' x > \"$out\"", "window capture had invalid PNG dimensions"},
  };
  for (const auto& c : cases) {
    // Replaces the script from the previous case.
    tool(c.body);
    const auto frame = cua::capture_window(42, 0, 0, 100, 100);
    ASSERT_FALSE(frame.has_value()) << c.name;
    EXPECT_EQ(frame.error(), cua::ScreenError::capture(c.message)) << c.name;
    EXPECT_TRUE(tmpdir_is_empty()) << c.name;
  }
}

TEST_F(Capture, Accepts24ByteHeaderWithoutFurtherChecks) {
  // The smallest accepted file: 8 signature bytes, a chunk length of 13 (\r), the name IHDR, then
  // width and height as big-endian 32-bit numbers. The escapes are octal, so 0 0 1 0 is 256 and 0
  // 0 0 2 is 2. Nothing after the height is present, so the size must come from the header alone.
  tool("printf '\\211PNG\\r\\n\\032\\n\\0\\0\\0\\rIHDR\\0\\0\\1\\0\\0\\0\\0\\2' > \"$out\"");
  const auto frame = cua::capture_window(42, 0, 0, 128, 1);
  ASSERT_TRUE(frame.has_value()) << frame.error().display();
  EXPECT_EQ(frame->png.size(), 24U);
  EXPECT_EQ(frame->width, 256U);
  EXPECT_EQ(frame->height, 2U);
  EXPECT_FLOAT_EQ(frame->scale, 2.0f);
}

// A tool that never starts is reported with the system's own error text, unlike one that starts
// and fails. The private folder has to be removed on this path as well.
TEST_F(Capture, ToolThatCannotStartIsASpawnFailure) {
  backend_->paths.screencapture = tmp_.path() + "/missing-tool";
  const auto frame = cua::capture_window(42, 0, 0, 100, 100);
  ASSERT_FALSE(frame.has_value());
  EXPECT_EQ(frame.error(), cua::ScreenError::capture("window capture spawn failed: No such file or directory"));
  EXPECT_TRUE(tmpdir_is_empty());
}

TEST_F(Capture, PlantedLinkAtThePredictableNameIsNeverFollowed) {
  const std::string victim = tmp_.path() + "/victim";
  std::ofstream(victim) << "keep";
  // A link under the expected file name, directly in the shared folder. If the output path pointed
  // there, the shell's redirection in the script would follow the link and overwrite the victim.
  fs::create_symlink(victim, fs::path(tmpdir_) / expected_file_name(42));
  tool("echo overwritten > \"$out\"; exit 1");

  // The script exits with 1, so this result is expected either way; what matters is the state of
  // the victim and the link afterwards.
  EXPECT_FALSE(cua::capture_window(42, 0, 0, 100, 100).has_value());
  std::ifstream in(victim);
  std::string content;
  std::getline(in, content);
  EXPECT_EQ(content, "keep");
  // The link must survive too: cleanup may remove only what the capture itself created.
  EXPECT_TRUE(fs::is_symlink(fs::path(tmpdir_) / expected_file_name(42)));
}

}  // namespace
