// A bundle's Contents/Info.plist (XML or binary) as the desktop backend reads it.
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "bundles.h"
#include "fuzz_support.h"

namespace fs = std::filesystem;

namespace {

// One private bundle folder for the whole run, removed at exit.
struct BundleFolder {
  BundleFolder() {
    std::string pattern = (fs::temp_directory_path() / "cua-fuzz-bundle-XXXXXX").string();
    // mkdtemp replaces the X's in place, so it needs a writable buffer, and root can be set only
    // afterwards.
    fuzz::require(::mkdtemp(pattern.data()) != nullptr, "mkdtemp");
    root = pattern;
    fs::create_directories(root / "Fuzz.app" / "Contents");
  }
  ~BundleFolder() {
    // The error_code form keeps the destructor from throwing on a failed removal.
    std::error_code ec;
    fs::remove_all(root, ec);
  }
  fs::path root;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const BundleFolder folder;
  const fs::path bundle = folder.root / "Fuzz.app";
  {
    // The stream closes at the end of this scope, which flushes the bytes before read_bundle()
    // opens the file; trunc drops the tail of a longer earlier input.
    std::ofstream out(bundle / "Contents" / "Info.plist", std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    fuzz::require(out.good(), "writing Info.plist");
  }
  const auto info = sim::read_bundle(bundle.string());
  fuzz::require(info.has_value(), "a folder always opens");
  if (info->identifier) {
    // A missing entry fails here too, because at() throws.
    fuzz::require(info->strings.at("CFBundleIdentifier") == *info->identifier, "identifier is the stored string");
  }
  return 0;
}
