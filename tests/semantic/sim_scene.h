// A private simulated desktop loaded from a scene of this folder, installed
// as the process's backend for one test. Its processes stop with the test.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>

#include <nlohmann/json.hpp>

#include "cua/platform/backend.h"
#include "process.h"
#include "sim_desktop/sim_desktop.h"

namespace semtest {

class SimScene : public ::testing::Test {
 protected:
  static std::string fixture(const std::string& file) {
    return std::string(CUA_SOURCE_DIR) + "/tests/semantic/golden/" + file;
  }
  static std::string read_fixture(const std::string& file) {
    std::ifstream in(fixture(file), std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
  std::string dir() const { return tmp_.path() + "/desk"; }

  testlib::RunResult sim(const std::vector<std::string>& args) { return testlib::run_sim(dir(), args); }

  // Loads a scene file and returns the pid of its application.
  std::int32_t load_file(const std::string& path) {
    const auto r = sim({"init", path});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    backend_ = sim::make_backend(dir());
    scoped_.emplace(backend_);
    const auto apps = backend_->workspace().running_applications_with_bundle_identifier("org.test.golden");
    EXPECT_EQ(apps.size(), 1u);
    return apps.empty() ? 0 : apps.front().pid;
  }
  std::int32_t load(const std::string& scene) { return load_file(fixture(scene)); }
  std::int32_t load_scene(const nlohmann::json& scene) {
    const std::string path = tmp_.path() + "/scene.json";
    std::ofstream(path) << scene.dump();
    return load_file(path);
  }

  // Changes the live state the way another process writing it would.
  void edit_state(const std::function<void(nlohmann::json&)>& change) {
    const std::string path = dir() + "/state.json";
    std::ifstream in(path);
    nlohmann::json state = nlohmann::json::parse(in);
    change(state);
    std::ofstream(path + ".edit") << state.dump();
    std::filesystem::rename(path + ".edit", path);
  }

  void TearDown() override {
    scoped_.reset();
    if (backend_) sim({"shutdown"});
  }

  testlib::TempDir tmp_;
  std::shared_ptr<cua::platform::Backend> backend_;
  std::optional<cua::platform::ScopedBackend> scoped_;
};

}  // namespace semtest
