/*
 * Builds one backend object that hands out the simulated facilities by reference. All of them
 * except the bundle one are constructed from the same Desktop, so they work on one shared state
 * directory. The directory comes either from the caller or from state_dir_from_env, whose error
 * text is passed on unchanged instead of a backend.
 */
#include "sim_desktop/sim_desktop.h"

#include "facilities.h"

namespace sim {
namespace {

class SimBackend : public p::Backend {
 public:
  explicit SimBackend(std::string dir)
      : desktop_(std::make_shared<Desktop>(std::move(dir))),
        workspace_(*desktop_), spotlight_(*desktop_), windows_(*desktop_), capture_(*desktop_),
        accessibility_(*desktop_), events_(*desktop_), pasteboard_(*desktop_), console_(*desktop_), privacy_(*desktop_),
        input_(*desktop_), paths_(*desktop_) {}

  p::Workspace& workspace() override { return workspace_; }
  p::Bundles& bundles() override { return bundles_; }
  p::Spotlight& spotlight() override { return spotlight_; }
  p::WindowServer& windows() override { return windows_; }
  p::ScreenCapture& screen_capture() override { return capture_; }
  p::Accessibility& accessibility() override { return accessibility_; }
  p::AccessibilityEvents& events() override { return events_; }
  p::Pasteboard& pasteboard() override { return pasteboard_; }
  p::Console& console() override { return console_; }
  p::Privacy& privacy() override { return privacy_; }
  p::EventPoster& input() override { return input_; }
  p::SystemPaths& system() override { return paths_; }

 private:
  // Declared before the facilities because members are constructed in declaration order and
  // destroyed in reverse: each facility that takes *desktop_ needs it to exist already. It is a
  // shared_ptr because screen capture calls shared_from_this on it, which lets a stream keep the
  // desktop after this backend is gone.
  std::shared_ptr<Desktop> desktop_;
  SimWorkspace workspace_;
  SimBundles bundles_;
  SimSpotlight spotlight_;
  SimWindowServer windows_;
  SimScreenCapture capture_;
  SimAccessibility accessibility_;
  SimEvents events_;
  SimPasteboard pasteboard_;
  SimConsole console_;
  SimPrivacy privacy_;
  SimInput input_;
  SimPaths paths_;
};

}  // namespace

std::shared_ptr<cua::platform::Backend> make_backend(std::string state_dir) {
  return std::make_shared<SimBackend>(std::move(state_dir));
}

std::expected<std::shared_ptr<cua::platform::Backend>, std::string> make_backend_from_env() {
  auto dir = state_dir_from_env();
  if (!dir) return std::unexpected(dir.error());
  return make_backend(*dir);
}

}  // namespace sim
