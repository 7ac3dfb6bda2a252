#include "bundles.h"

#include <plist/plist.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <cstdint>
#include <cstdlib>
#include <memory>

namespace sim {
namespace {

namespace fs = std::filesystem;

struct PlistFree {
  void operator()(plist_t p) const { plist_free(p); }
};
using PlistPtr = std::unique_ptr<void, PlistFree>;

std::map<std::string, std::string> info_strings(const Application& app) {
  std::map<std::string, std::string> info;
  if (!app.bundle_id.empty()) info["CFBundleIdentifier"] = app.bundle_id;
  info["CFBundleName"] = app.name;
  info["CFBundleExecutable"] = app.name;
  info["CFBundlePackageType"] = "APPL";
  // Scene entries win; an empty value removes the key.
  for (const auto& [k, v] : app.info) {
    if (v.empty()) {
      info.erase(k);
    } else {
      info[k] = v;
    }
  }
  return info;
}

std::expected<void, std::string> write_plist(const fs::path& file,
                                             const std::map<std::string, std::string>& info,
                                             bool binary) {
  PlistPtr dict(plist_new_dict());
  for (const auto& [k, v] : info) plist_dict_set_item(dict.get(), k.c_str(), plist_new_string(v.c_str()));
  char* out = nullptr;
  uint32_t length = 0;
  if (binary) {
    plist_to_bin(dict.get(), &out, &length);
  } else {
    plist_to_xml(dict.get(), &out, &length);
  }
  if (out == nullptr) return std::unexpected("cannot encode " + file.string());
  const std::string bytes(out, length);
  std::free(out);
  std::ofstream f(file, std::ios::binary | std::ios::trunc);
  f << bytes;
  if (!f) return std::unexpected("cannot write " + file.string());
  return {};
}

}  // namespace

std::expected<void, std::string> write_bundle(const std::string& path, const Application& app) {
  std::error_code ec;
  const fs::path contents = fs::path(path) / "Contents";
  fs::create_directories(contents / "MacOS", ec);
  if (ec) return std::unexpected("cannot create " + contents.string() + ": " + ec.message());
  return write_plist(contents / "Info.plist", info_strings(app), app.binary_plist);
}

std::optional<cua::platform::BundleInfo> read_bundle(const std::string& path) {
  struct stat st{};
  if (path.find('\0') != std::string::npos || ::stat(path.c_str(), &st) != 0 ||
      !S_ISDIR(st.st_mode)) {
    return std::nullopt;
  }
  cua::platform::BundleInfo info;
  std::ifstream f(fs::path(path) / "Contents" / "Info.plist", std::ios::binary);
  if (!f) return info;
  const std::string bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  plist_t raw = nullptr;
  plist_from_memory(bytes.data(), static_cast<uint32_t>(bytes.size()), &raw);
  PlistPtr dict(raw);
  if (!dict || plist_get_node_type(dict.get()) != PLIST_DICT) return info;
  plist_dict_iter it = nullptr;
  plist_dict_new_iter(dict.get(), &it);
  for (;;) {
    char* key = nullptr;
    plist_t value = nullptr;
    plist_dict_next_item(dict.get(), it, &key, &value);
    if (key == nullptr) break;
    if (value != nullptr && plist_get_node_type(value) == PLIST_STRING) {
      // By pointer and length: a string may hold NUL characters, on which
      // plist_get_string_val aborts the process.
      std::uint64_t length = 0;
      if (const char* s = plist_get_string_ptr(value, &length)) info.strings[key] = std::string(s, length);
    }
    std::free(key);
  }
  free(it);
  if (auto id = info.strings.find("CFBundleIdentifier"); id != info.strings.end()) {
    info.identifier = id->second;
  }
  return info;
}

}  // namespace sim
