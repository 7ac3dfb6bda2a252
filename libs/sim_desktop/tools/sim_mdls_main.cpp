// Stands at /usr/bin/mdls: prints, as a property list, the requested metadata
// of each path from the scene's usage data. Only "-plist -" output is offered.
#include <plist/plist.h>

#include <cstdio>
#include <filesystem>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "scene.h"
#include "state.h"
#include "tool_faults.h"

namespace {

struct Args {
  std::vector<std::string> names;
  std::vector<std::string> paths;
};

// Options and paths may come in any order. A trailing "-name" without a value falls through to the
// dash test and is refused, as is "-plist" followed by anything but "-".
std::optional<Args> parse(int argc, char** argv) {
  Args a;
  bool plist = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "-plist" && i + 1 < argc && std::string(argv[i + 1]) == "-") {
      plist = true;
      ++i;
    } else if (arg == "-name" && i + 1 < argc) {
      a.names.emplace_back(argv[++i]);
    } else if (arg.starts_with("-")) {
      return std::nullopt;
    } else {
      a.paths.push_back(arg);
    }
  }
  if (!plist || a.paths.empty()) return std::nullopt;
  return a;
}

// Resolves symbolic links and relative parts. A path that can't be resolved is returned as given,
// so it can still be compared as plain text.
std::string canonical(const std::string& p) {
  std::error_code ec;
  auto c = std::filesystem::canonical(p, ec);
  return ec ? p : c.string();
}

const sim::Application* app_at(const sim::Scene& s, const sim::StateStore& store, const std::string& path) {
  for (const auto& a : s.applications) {
    // Both sides are made canonical, so a link to a bundle finds the same application as its real
    // path. The result points into the scene.
    if (!a.bundle.empty() && canonical(store.resolve(a.bundle)) == canonical(path)) return &a;
  }
  return nullptr;
}

// Returns a new node for the caller to own, or nullptr when the attribute is unknown or has no
// value. Path and file name work for any path; the others need an application of the scene.
plist_t attribute(const std::string& name, const std::string& path, const sim::Application* app) {
  if (name == "kMDItemPath") return plist_new_string(path.c_str());
  if (name == "kMDItemFSName") return plist_new_string(std::filesystem::path(path).filename().c_str());
  if (app == nullptr) return nullptr;
  if (name == "kMDItemDisplayName") return plist_new_string(app->name.c_str());
  if (name == "kMDItemLastUsedDate_Ranking" && app->last_used) {
    return plist_new_date(static_cast<int32_t>(*app->last_used), 0);  // seconds since 2001
  }
  if (name == "kMDItemUseCount" && app->use_count) return plist_new_uint(*app->use_count);
  return nullptr;
}

}  // namespace

int main(int argc, char** argv) {
  const auto args = parse(argc, argv);
  if (!args) {
    std::fprintf(stderr, "usage: mdls -plist - [-name ATTRIBUTE]... PATH...\n");
    return 1;
  }
  auto opened = sim::open_tool_state("mdls");
  if (!opened) return opened.error();
  sim::StateStore& store = **opened;
  // This fault imitates a tool that reports success with unusable output, hence exit status 0.
  if (sim::tool_output_fault(store, "mdls") == "garbage") {
    std::printf("this is not a property list\n");
    return 0;
  }
  const auto scene = store.load();
  if (!scene) {
    std::fprintf(stderr, "%s\n", scene.error().c_str());
    return 1;
  }
  int status = 0;
  plist_t array = plist_new_array();
  for (const auto& path : args->paths) {
    std::error_code ec;
    if (!std::filesystem::exists(path, ec)) {
      std::fprintf(stderr, "%s: could not find %s.\n", path.c_str(), path.c_str());
      // One missing path makes the final status 1, but the remaining paths are still looked up and
      // printed.
      status = 1;
      continue;
    }
    const sim::Application* app = app_at(**scene, store, path);
    plist_t dict = plist_new_dict();
    for (const auto& name : args->names) {
      // Absent attributes are left out of the dictionary. The dictionary takes over each value, so
      // it must not be freed here.
      if (plist_t v = attribute(name, path, app)) plist_dict_set_item(dict, name.c_str(), v);
    }
    // Added even when empty, for example without any "-name", so each existing path has its entry
    // in argument order.
    plist_array_append_item(array, dict);
  }
  char* xml = nullptr;
  uint32_t length = 0;
  plist_to_xml(array, &xml, &length);
  // Frees the dictionaries and values too, as the array owns them; the XML text is a separate
  // buffer and is released below.
  plist_free(array);
  if (xml != nullptr) {
    std::fwrite(xml, 1, length, stdout);
    std::free(xml);
  }
  return status;
}
