/*
 * Writes an application's bundle folder with its property list, and reads a bundle folder back as
 * a map of its string entries. Both directions go through libplist, whose trees are released by
 * PlistPtr and whose buffers, keys and iterators are released with free. Reading is lenient: a
 * missing or unparsable list gives an info without strings, while only a path that is not a folder
 * gives no result at all.
 */
#include "bundles.h"

#include <plist/plist.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace sim {
namespace {

namespace fs = std::filesystem;

struct PlistFree {
  void operator()(plist_t p) const { plist_free(p); }
};
using PlistPtr = std::unique_ptr<void, PlistFree>;

// Whether a dictionary key holds a NUL character (a UTF-16 key in a binary
// property list can). libplist 2.2 has no getter for a key's length, and
// plist_get_key_val aborts the process on such a key; the key's XML form
// shows it whole.
bool key_holds_nul(plist_t key_node) {
  char* xml = nullptr;
  std::uint32_t length = 0;
  plist_to_xml(key_node, &xml, &length);
  // A key that cannot be encoded is reported as holding a NUL, so the caller skips it rather than
  // passing it to the getter that aborts.
  if (xml == nullptr) return true;
  const bool nul = std::memchr(xml, '\0', length) != nullptr;
  std::free(xml);
  return nul;
}

std::map<std::string, std::string> info_strings(const Application& app) {
  std::map<std::string, std::string> info;
  if (!app.bundle_id.empty()) info["CFBundleIdentifier"] = app.bundle_id;
  info["CFBundleName"] = app.name;
  info["CFBundleExecutable"] = app.name;
  info["CFBundlePackageType"] = "APPL";
  // Scene entries win; an empty value removes the key.
  for (const auto& [k, v] : app.info) {
    // For example, an empty CFBundleName in the scene yields a bundle without that key, even
    // though the application has a name.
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
  // The dictionary takes ownership of each new string node, so freeing the dictionary frees them
  // too.
  for (const auto& [k, v] : info) plist_dict_set_item(dict.get(), k.c_str(), plist_new_string(v.c_str()));
  char* out = nullptr;
  uint32_t length = 0;
  if (binary) {
    plist_to_bin(dict.get(), &out, &length);
  } else {
    plist_to_xml(dict.get(), &out, &length);
  }
  if (out == nullptr) return std::unexpected("cannot encode " + file.string());
  // Copied into a string so that the C buffer can be freed before the file is opened, leaving the
  // write's error return nothing to release.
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
  // Folders that already exist are no error, so a bundle can be written again over an earlier one;
  // the list itself is truncated and replaced.
  fs::create_directories(contents / "MacOS", ec);
  if (ec) return std::unexpected("cannot create " + contents.string() + ": " + ec.message());
  return write_plist(contents / "Info.plist", info_strings(app), app.binary_plist);
}

std::optional<cua::platform::BundleInfo> read_bundle(const std::string& path) {
  struct stat st{};
  // A path with a NUL is refused up front, since c_str would end there and stat would test a
  // different, shorter path. As stat follows symbolic links, a link to a folder counts as a
  // folder.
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
  // Takes ownership before the type is checked, so a list whose root is not a dictionary is freed
  // on the early return as well.
  PlistPtr dict(raw);
  if (!dict || plist_get_node_type(dict.get()) != PLIST_DICT) return info;
  plist_dict_iter it = nullptr;
  plist_dict_new_iter(dict.get(), &it);
  for (;;) {
    plist_t value = nullptr;
    // Asks only for the value, because having the key copied here would skip the NUL check; the
    // key node is fetched from the value below. A null value marks the end of the dictionary.
    plist_dict_next_item(dict.get(), it, nullptr, &value);
    if (value == nullptr) break;
    if (plist_get_node_type(value) != PLIST_STRING) continue;
    const plist_t key_node = plist_dict_item_get_key(value);
    if (key_node == nullptr || key_holds_nul(key_node)) continue;  // no CFBundle key is one
    char* key = nullptr;
    plist_get_key_val(key_node, &key);
    if (key == nullptr) continue;
    // By pointer and length: a string may hold NUL characters, on which
    // plist_get_string_val aborts the process.
    std::uint64_t length = 0;
    if (const char* text = plist_get_string_ptr(value, &length)) info.strings[key] = std::string(text, length);
    std::free(key);
  }
  // The iterator is a plain malloc block that the dictionary does not own, so it needs its own
  // free.
  free(it);
  if (auto id = info.strings.find("CFBundleIdentifier"); id != info.strings.end()) {
    info.identifier = id->second;
  }
  return info;
}

}  // namespace sim
