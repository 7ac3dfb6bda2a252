// A small desktop for the applications tests: a workspace, bundles, a console
// and system folders faked in memory, real bundle folders in a temporary
// folder (so realpath and symbolic links are real), and the system tools as
// little shell scripts that log their arguments.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "cua/apps.h"
#include "cua/platform/backend.h"
#include "process.h"

namespace appstest {

namespace fs = std::filesystem;
namespace p = cua::platform;

// Answers workspace questions from public containers that a test fills in directly. Nothing is
// derived between them, so an application listed as running has no registered path unless the test
// adds one.
class FakeWorkspace : public p::Workspace {
 public:
  std::vector<p::RunningApplication> running;
  std::optional<std::int32_t> frontmost;
  std::map<std::string, std::vector<std::string>> registered;  // bundle id -> paths
  std::map<std::string, std::string> full_paths;               // name -> path
  // A process that is not listed probes as 0, so tests enter only the ones whose probe should
  // fail.
  std::map<std::int32_t, int> probe_errors;                    // pid -> errno

  std::vector<p::RunningApplication> running_applications() override { return running; }
  std::vector<p::RunningApplication> running_applications_with_bundle_identifier(std::string_view id) override {
    std::vector<p::RunningApplication> out;
    for (const auto& r : running) {
      // The id is wrapped in an optional so that an application without a bundle id compares
      // unequal instead of being dereferenced. Several processes with the same id are all
      // returned, in list order.
      if (r.bundle_identifier == std::optional<std::string>(std::string(id))) out.push_back(r);
    }
    return out;
  }
  std::optional<std::int32_t> frontmost_application_pid() override { return frontmost; }
  std::vector<std::string> application_paths_for_bundle_identifier(std::string_view id) override {
    const auto it = registered.find(std::string(id));
    // An unknown id gives an empty list and does not add an entry, as operator[] would.
    return it == registered.end() ? std::vector<std::string>{} : it->second;
  }
  std::optional<std::string> full_path_for_application(std::string_view name) override {
    const auto it = full_paths.find(std::string(name));
    if (it == full_paths.end()) return std::nullopt;
    return it->second;
  }
  int probe_process(std::int32_t pid) override {
    const auto it = probe_errors.find(pid);
    return it == probe_errors.end() ? 0 : it->second;
  }
};

// Like CFBundle: any existing folder makes a bundle (symbolic links followed);
// what it holds is registered by canonical path.
class FakeBundles : public p::Bundles {
 public:
  std::map<std::string, p::BundleInfo> by_canonical_path;

  std::optional<p::BundleInfo> open_bundle(std::string_view path) override {
    std::error_code ec;
    // Resolves links first, so a link to a registered bundle finds the same entry as the real
    // folder. The error_code form turns a missing path into "no bundle" instead of an exception.
    const auto canonical = fs::canonical(fs::path(path), ec);
    if (ec || !fs::is_directory(canonical, ec)) return std::nullopt;
    const auto it = by_canonical_path.find(canonical.string());
    // A folder that exists but was never registered still opens, with an empty BundleInfo; only a
    // missing path or a plain file gives nullopt.
    return it == by_canonical_path.end() ? p::BundleInfo{} : it->second;
  }
};

class FakeConsole : public p::Console {
 public:
  std::optional<p::Value> registry;
  std::optional<std::map<std::string, p::Value>> session;

  std::optional<p::Value> registry_property(std::string_view entry, std::string_view key) override {
    // Answers for one exact pair of entry and key. Code that asks for another property gets
    // nothing, even when the test has set a registry value.
    if (entry != p::kRegistryRootPath || key != p::kConsoleLockedProperty) return std::nullopt;
    return registry;
  }
  std::optional<std::map<std::string, p::Value>> session_dictionary() override { return session; }
};

class FakePaths : public p::SystemPaths {
 public:
  std::map<p::SystemFolder, std::string> folders;
  std::map<p::SystemTool, std::string> tools;
  // operator[] turns a folder the test never set into an empty string, and the same holds for
  // tools below.
  std::string folder(p::SystemFolder which) override { return folders[which]; }
  std::string tool(p::SystemTool which) override { return tools[which]; }
};

// Replaces four services of the headless backend and inherits the rest. The accessors return
// references to public members, so a test can go on changing the desktop after it has been
// installed.
class FakeDesktop : public p::HeadlessBackend {
 public:
  FakeWorkspace ws;
  FakeBundles bundle_store;
  FakeConsole console_state;
  FakePaths paths;
  p::Workspace& workspace() override { return ws; }
  p::Bundles& bundles() override { return bundle_store; }
  p::Console& console() override { return console_state; }
  p::SystemPaths& system() override { return paths; }
};

inline p::RunningApplication running_app(std::int32_t pid, std::optional<std::string> id,
                                         std::optional<std::string> name, std::optional<std::string> path) {
  p::RunningApplication r;
  r.pid = pid;
  r.bundle_identifier = std::move(id);
  r.localized_name = std::move(name);
  r.bundle_url_path = std::move(path);
  return r;
}

class AppsTest : public ::testing::Test {
 protected:
  // Relies on the order of the members below: the temporary folder exists before root() is used,
  // and desk_ is built before installed_ takes it. The three system folders are really created, so
  // scans of them see real directories.
  AppsTest() : desk_(std::make_shared<FakeDesktop>()), installed_(desk_) {
    for (auto [which, name] : {std::pair{p::SystemFolder::Applications, "Applications"},
                               std::pair{p::SystemFolder::SystemApplications, "System/Applications"},
                               std::pair{p::SystemFolder::SystemUtilities, "System/Applications/Utilities"}}) {
      desk_->paths.folders[which] = root() + "/" + name;
      fs::create_directories(desk_->paths.folders[which]);
    }
    // The tools are scripts that run as real processes, so the tests cover how arguments, output
    // and exit status travel and not just which function was called.
    desk_->paths.tools[p::SystemTool::Open] = tool_script("open");
    desk_->paths.tools[p::SystemTool::Mdls] = tool_script("mdls");
  }

  [[nodiscard]] std::string root() const { return tmp_.path(); }

  // A bundle folder (relative to the temporary folder) and what it holds.
  std::string bundle(const std::string& relative, std::optional<std::string> id,
                     std::map<std::string, std::string> strings = {}) {
    const std::string path = root() + "/" + relative;
    // The folder has to exist before the next step, because fs::canonical throws for a missing
    // path.
    fs::create_directories(path);
    // Stored under the canonical path because open_bundle looks it up that way; a temporary folder
    // reached through a link would otherwise never match. The caller gets the path as it was
    // built, not the canonical one.
    desk_->bundle_store.by_canonical_path[fs::canonical(path).string()] =
        p::BundleInfo{std::move(id), std::move(strings)};
    return path;
  }

  // What the tool prints and how it exits.
  void tool_answers(const std::string& name, const std::string& out, int status = 0,
                    const std::string& err = "") {
    // Each stream is a temporary that closes at the end of its statement, so the files are
    // complete before a tool can run. Calling this again replaces the earlier answer.
    std::ofstream(root() + "/" + name + ".out") << out;
    std::ofstream(root() + "/" + name + ".err") << err;
    std::ofstream(root() + "/" + name + ".status") << status;
  }

  // Every run of the tool: its arguments, one per line, then an empty line.
  std::string tool_log(const std::string& name) {
    // A tool that never ran has no log file, and the result is then an empty string. A run with
    // the arguments "-a" and "X" adds "-a", "X" and an empty line.
    std::ifstream in(root() + "/" + name + ".log");
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  FakeDesktop& desk() { return *desk_; }

 private:
  // Writes a script that appends its arguments to a log and then replays the answer files. Those
  // are read at run time, so tool_answers can be called after the script is made; without them the
  // tool prints nothing and exits 0. In the line for the error text, >&2 must come before
  // 2>/dev/null: the text then reaches stderr and only cat's own complaints are dropped.
  std::string tool_script(const std::string& name) {
    const std::string base = root() + "/" + name;
    const std::string script = base + ".sh";
    std::ofstream(script) << "#!/bin/sh\n"
                          << "for a in \"$@\"; do printf '%s\\n' \"$a\" >> '" << base << ".log'; done\n"
                          << "echo >> '" << base << ".log'\n"
                          << "cat '" << base << ".out' 2>/dev/null\n"
                          << "cat '" << base << ".err' >&2 2>/dev/null\n"
                          << "exit $(cat '" << base << ".status' 2>/dev/null || echo 0)\n";
    ::chmod(script.c_str(), 0755);
    return script;
  }

  // Declared first so that it is built before the constructor body needs root() and is removed
  // only after the other members are gone.
  testlib::TempDir tmp_;
  std::shared_ptr<FakeDesktop> desk_;
  p::ScopedBackend installed_;
};

}  // namespace appstest
