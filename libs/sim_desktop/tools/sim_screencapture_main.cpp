// Stands at /usr/sbin/screencapture: writes a PNG of one window (-l<number>)
// at its display's scale. Other flags of the real tool (-x -o -r -t png) are
// accepted; only window capture is offered.
#include <cstdio>
#include <fstream>
#include <string>

#include "cua/screen.h"
#include "desktop.h"
#include "render.h"
#include "scene.h"
#include "state.h"
#include "tool_faults.h"

namespace {

// Window 0 stands for "not given", which is why parse refuses it as a number.
struct Args {
  std::uint32_t window = 0;
  std::string file;
};

// Accepted flags that change nothing are skipped. Both a window and a file are required, and a
// second file name is refused.
std::optional<Args> parse(int argc, char** argv) {
  Args a;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "-x" || arg == "-o" || arg == "-r") continue;
    if (arg == "-t" && i + 1 < argc && std::string(argv[i + 1]) == "png") {
      ++i;
    } else if (arg.starts_with("-l") && arg.size() > 2) {
      try {
        std::size_t used = 0;
        const unsigned long n = std::stoul(arg.substr(2), &used);
        // All characters after "-l" must be digits that std::stoul consumed: "-l12x" uses 2 of 3
        // and is refused. The upper bound keeps the cast below from silently cutting a larger
        // number down to another window's.
        if (used != arg.size() - 2 || n == 0 || n > 0xffffffffUL) return std::nullopt;
        a.window = static_cast<std::uint32_t>(n);
      } catch (const std::exception&) {
        // Text without a leading number, or a number too large for unsigned long, throws and is
        // treated as a usage error.
        return std::nullopt;
      }
    } else if (!arg.starts_with("-") && a.file.empty()) {
      a.file = arg;
    } else {
      return std::nullopt;
    }
  }
  if (a.window == 0 || a.file.empty()) return std::nullopt;
  return a;
}

// Replaces an existing file. The string carries its own length, so zero bytes in the image are
// written like any others.
bool write_file(const std::string& path, const std::string& bytes) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << bytes;
  return static_cast<bool>(f);
}

// The faults that leave a bad file behind and still exit 0.
bool write_faulty_output(const std::string& fault, const std::string& path) {
  // Returns true only when a bad file was written. An empty or unlisted fault name gives false,
  // and the normal capture goes on.
  if (fault == "empty") return write_file(path, "");
  // The 8-byte PNG signature plus 15 zero bytes makes 23 bytes, one short of the 24 a reader needs
  // to get through the width and height in the header.
  if (fault == "short") return write_file(path, std::string("\x89PNG\r\n\x1a\n", 8) + std::string(15, '\0'));
  if (fault == "not_png") return write_file(path, std::string(64, 'x'));
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  const auto args = parse(argc, argv);
  if (!args) {
    std::fprintf(stderr, "usage: screencapture [-x] [-o] [-r] [-t png] -l<windowid> FILE\n");
    return 1;
  }
  auto opened = sim::open_tool_state("screencapture");
  if (!opened) return opened.error();
  sim::StateStore& store = **opened;
  // Comes before the scene, window and permission checks, so the bad file appears even for a
  // window number that doesn't exist.
  if (write_faulty_output(sim::tool_output_fault(store, "screencapture"), args->file)) return 0;
  const auto scene = store.load();
  if (!scene) {
    std::fprintf(stderr, "%s\n", scene.error().c_str());
    return 1;
  }
  const auto now = sim::unix_now_ms();
  for (const auto& placed : sim::windows_front_to_back(**scene, now)) {
    // Without screen recording permission every window is passed over, so the refusal ends in the
    // same message as an unknown number.
    if (placed.window->number != args->window || !(*scene)->permissions.screen_recording) continue;
    const double scale = sim::display_for(**scene, placed.window->frame).scale;
    // Leaves the loop for the shared failure message, since the requested window has been found
    // and no later one could serve instead.
    if (!sim::fits_canvas(placed.window->frame, scale)) break;
    const sim::Canvas canvas = sim::render_window(*placed.app, *placed.window, scale, now);
    auto png = cua::encode_rgba_png(canvas.rgba(), canvas.width, canvas.height);
    if (!png) {
      std::fprintf(stderr, "%s\n", png.error().display().c_str());
      return 1;
    }
    // The file is opened only once the encoding has succeeded, so a failed encoding leaves an
    // existing file untouched.
    if (!write_file(args->file, std::string(png->begin(), png->end()))) {
      std::fprintf(stderr, "could not write %s\n", args->file.c_str());
      return 1;
    }
    return 0;
  }
  std::fprintf(stderr, "could not create image from window\n");
  return 1;
}
