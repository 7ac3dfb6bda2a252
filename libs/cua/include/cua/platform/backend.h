// One platform backend per process: main installs it, tests replace it.
#pragma once

#include <memory>

#include "cua/platform/accessibility.h"
#include "cua/platform/bundles.h"
#include "cua/platform/capture_stream.h"
#include "cua/platform/console.h"
#include "cua/platform/events.h"
#include "cua/platform/input.h"
#include "cua/platform/pasteboard.h"
#include "cua/platform/privacy.h"
#include "cua/platform/spotlight.h"
#include "cua/platform/system.h"
#include "cua/platform/windows.h"
#include "cua/platform/workspace.h"

namespace cua::platform {

class Backend {
 public:
  virtual ~Backend() = default;
  virtual Workspace& workspace() = 0;
  virtual Bundles& bundles() = 0;
  virtual Spotlight& spotlight() = 0;
  virtual WindowServer& windows() = 0;
  virtual ScreenCapture& screen_capture() = 0;
  virtual Accessibility& accessibility() = 0;
  virtual AccessibilityEvents& events() = 0;
  virtual Pasteboard& pasteboard() = 0;
  virtual Console& console() = 0;
  virtual Privacy& privacy() = 0;
  virtual EventPoster& input() = 0;
  virtual SystemPaths& system() = 0;
  // The connection to the window server is gone (a display server that ended):
  // every facility now fails, and only a new backend can serve again. The
  // macOS window server outlives its clients, so there it never is.
  virtual bool lost() { return false; }
};

// A machine without a desktop: no applications, windows, elements or
// pasteboard items; no graphical session (so the console counts as locked);
// permissions denied; queries and streams cannot be created. Tests derive from
// it and override the facilities they fake.
class HeadlessBackend : public Backend {
 public:
  HeadlessBackend();
  ~HeadlessBackend() override;
  Workspace& workspace() override;
  Bundles& bundles() override;
  Spotlight& spotlight() override;
  WindowServer& windows() override;
  ScreenCapture& screen_capture() override;
  Accessibility& accessibility() override;
  AccessibilityEvents& events() override;
  Pasteboard& pasteboard() override;
  Console& console() override;
  Privacy& privacy() override;
  EventPoster& input() override;
  SystemPaths& system() override;

 private:
  struct Facilities;
  std::unique_ptr<Facilities> facilities_;
};

// Replaces the process's backend (nullptr restores the headless one) and
// returns the previous one.
std::shared_ptr<Backend> install(std::shared_ptr<Backend> backend);
// The installed backend; the headless one when none was installed.
std::shared_ptr<Backend> backend();

// Installs a backend for the lifetime of the guard (tests).
class ScopedBackend {
 public:
  explicit ScopedBackend(std::shared_ptr<Backend> b) : previous_(install(std::move(b))) {}
  ~ScopedBackend() { install(std::move(previous_)); }
  ScopedBackend(const ScopedBackend&) = delete;
  ScopedBackend& operator=(const ScopedBackend&) = delete;

 private:
  std::shared_ptr<Backend> previous_;
};

}  // namespace cua::platform
