// A private simulated desktop per test: a scene written to a temporary folder,
// loaded with `brisq-cua-sim init`, and a backend over it. Every application
// process is stopped when the test ends.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "cua/platform/backend.h"
#include "process.h"
#include "sim_desktop/sim_desktop.h"

namespace simtest {

using nlohmann::json;
namespace p = cua::platform;

// Two displays, one running app with a window, one app that is not running.
inline json base_scene() {
  return json::parse(R"({
    "format": 1,
    "displays": [{"id": 1, "frame": [0, 0, 1000, 800], "scale": 2.0},
                 {"id": 2, "frame": [1000, 0, 800, 600], "scale": 1.0}],
    "frontmost": "org.test.editor",
    "applications": [
      {"bundle_id": "org.test.editor", "name": "Editor", "bundle": "Applications/Editor.app",
       "running": true, "last_used": {"days_ago": 1}, "use_count": 7,
       "windows": [{"number": 11, "title": "Doc", "frame": [100, 50, 400, 300], "children": [
         {"role": "AXButton", "title": "OK", "actions": ["AXPress"], "frame": [10, 40, 80, 30]},
         {"role": "AXTextArea", "identifier": "body", "value": "hello", "settable": ["AXValue"],
          "frame": [10, 80, 380, 200]},
         {"role": "AXStaticText", "identifier": "rich-style-indicator", "value": "Rich: plain",
          "frame": [10, 282, 200, 16]}
       ]}]},
      {"bundle_id": "org.test.idle", "name": "Idle", "bundle": "Applications/Utilities/Idle.app",
       "running": false, "last_used": {"days_ago": 30}, "use_count": 2,
       "windows": [{"number": 21, "title": "Idle", "frame": [1100, 100, 200, 100]}]}
    ],
    "pasteboard": {"change_count": 5, "items": [[{"type": "public.utf8-plain-text", "text": "clip"}]]}
  })");
}

class SimDesktop : public ::testing::Test {
 protected:
  std::string dir() const { return tmp_.path() + "/desk"; }

  testlib::RunResult tool(const std::string& name, const std::vector<std::string>& args,
                          std::map<std::string, std::string> env = {}) {
    testlib::RunOptions options;
    options.extra_env = std::move(env);
    options.extra_env["BRISQ_CUA_SIM_DIR"] = dir();
    options.timeout = std::chrono::milliseconds(20000);
    return testlib::run(testlib::bin(name), args, options);
  }
  testlib::RunResult sim(const std::vector<std::string>& args) { return tool("brisq-cua-sim", args); }

  // Loads a scene into the private desktop and makes a backend over it.
  void load(const json& scene) {
    const std::string file = tmp_.path() + "/scene.json";
    std::ofstream(file) << scene.dump();
    const auto r = sim({"init", file});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    backend_ = sim::make_backend(dir());
  }

  void TearDown() override {
    if (backend_) sim({"shutdown"});
  }

  p::Backend& desk() { return *backend_; }

  // The first running record of a bundle identifier.
  std::optional<p::RunningApplication> running(const std::string& id) {
    auto apps = desk().workspace().running_applications_with_bundle_identifier(id);
    if (apps.empty()) return std::nullopt;
    return apps.front();
  }

  testlib::TempDir tmp_;
  std::shared_ptr<p::Backend> backend_;
};

// Waits (bounded) until `pred` holds.
template <class F>
bool eventually(F&& pred, std::chrono::milliseconds limit = std::chrono::milliseconds(3000)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return pred();
}

}  // namespace simtest
