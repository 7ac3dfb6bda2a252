// Which programs wait for a screen reader before they build their
// accessibility tree, and what turns it on for them.
#include <algorithm>
#include <array>
#include <cctype>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string_view>

#include "linux_desktop/linux_desktop.h"

namespace linux_desktop {
namespace {

namespace fs = std::filesystem;

struct NameRow {
  std::string_view name;  // an executable's or a desktop entry id's last part
  ProgramFamily family;
};

constexpr auto kKnownPrograms = std::to_array<NameRow>({
    {"chromium", ProgramFamily::Chromium},
    {"chromium-browser", ProgramFamily::Chromium},
    {"google-chrome", ProgramFamily::Chromium},
    {"google-chrome-stable", ProgramFamily::Chromium},
    {"google-chrome-beta", ProgramFamily::Chromium},
    {"microsoft-edge", ProgramFamily::Chromium},
    {"microsoft-edge-stable", ProgramFamily::Chromium},
    {"brave-browser", ProgramFamily::Chromium},
    {"vivaldi", ProgramFamily::Chromium},
    {"vivaldi-stable", ProgramFamily::Chromium},
    {"opera", ProgramFamily::Chromium},
    {"electron", ProgramFamily::Chromium},
    {"code", ProgramFamily::Chromium},
    {"firefox", ProgramFamily::Gecko},
    {"firefox-esr", ProgramFamily::Gecko},
    {"thunderbird", ProgramFamily::Gecko},
    {"librewolf", ProgramFamily::Gecko},
    {"icecat", ProgramFamily::Gecko},
});

struct LayoutRow {
  std::string_view file;  // a file beside the executable that only this family ships
  ProgramFamily family;
};

constexpr auto kLayouts = std::to_array<LayoutRow>({
    {"chrome_100_percent.pak", ProgramFamily::Chromium},
    {"v8_context_snapshot.bin", ProgramFamily::Chromium},
    {"omni.ja", ProgramFamily::Gecko},
});

// The libraries whose name in an executable marks it as a Qt program.
constexpr auto kQtLibraries = std::to_array<std::string_view>({"libQt5Core.so", "libQt6Core.so"});

// A program bigger than this is not scanned for the libraries it links.
constexpr std::uintmax_t kLargestScanned = 64u << 20;

std::string last_part(std::string_view id) {
  const auto dot = id.rfind('.');
  return std::string(dot == std::string_view::npos ? id : id.substr(dot + 1));
}

std::optional<ProgramFamily> by_name(const std::string& name) {
  std::string lower = name;
  std::ranges::transform(lower, lower.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  const auto* row = std::ranges::find(kKnownPrograms, lower, &NameRow::name);
  if (row == kKnownPrograms.end()) return std::nullopt;
  return row->family;
}

bool links_qt(const fs::path& program) {
  std::error_code ec;
  const auto size = fs::file_size(program, ec);
  if (ec || size > kLargestScanned) return false;
  std::ifstream in(program, std::ios::binary);
  std::string bytes(size, '\0');
  if (!in.read(bytes.data(), static_cast<std::streamsize>(size))) return false;
  return std::ranges::any_of(kQtLibraries, [&](std::string_view lib) { return bytes.find(lib) != std::string::npos; });
}

// Chromium's or Gecko's family by name or by the files beside the executable;
// Other when neither.
ProgramFamily browser_family(const std::string& entry_id, const fs::path& program, fs::path& real) {
  for (const std::string& name : {last_part(entry_id), program.filename().string()}) {
    if (auto family = by_name(name)) return *family;
  }
  std::error_code ec;
  real = fs::canonical(program, ec);
  if (ec) return ProgramFamily::Other;
  if (auto family = by_name(real.filename().string())) return *family;
  for (const auto& row : kLayouts) {
    if (fs::exists(real.parent_path() / row.file, ec)) return row.family;
  }
  return ProgramFamily::Other;
}

}  // namespace

ProgramFamily program_family(const std::string& entry_id, const std::string& executable) {
  fs::path real;
  const ProgramFamily family = browser_family(entry_id, executable, real);
  if (family != ProgramFamily::Other || real.empty()) return family;
  return links_qt(real) ? ProgramFamily::Qt : ProgramFamily::Other;
}

AccessibilitySwitches accessibility_switches(ProgramFamily family) {
  switch (family) {
    case ProgramFamily::Chromium:
      // The variable alone gives a skeleton; the flag gives the pages.
      return {{{"ACCESSIBILITY_ENABLED", "1"}}, {"--force-renderer-accessibility"}};
    case ProgramFamily::Gecko: return {{{"GNOME_ACCESSIBILITY", "1"}}, {}};
    case ProgramFamily::Qt: return {{{"QT_LINUX_ACCESSIBILITY_ALWAYS_ON", "1"}}, {}};
    case ProgramFamily::Other: return {};
  }
  return {};
}

ProgramFamily process_family(std::int32_t pid) {
  // Asked at every observation: the executable is never read here.
  std::error_code ec;
  const fs::path exe = fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec);
  fs::path real;
  return ec ? ProgramFamily::Other : browser_family("", exe, real);
}

std::string hidden_tree_cure(ProgramFamily family) {
  if (family != ProgramFamily::Chromium && family != ProgramFamily::Gecko) return {};
  const AccessibilitySwitches switches = accessibility_switches(family);
  std::string with;
  for (const auto& [name, value] : switches.environment) with += (with.empty() ? "" : " ") + name + "=" + value;
  with += " in its environment";
  for (const auto& argument : switches.arguments) with += " and the flag " + argument;
  return "keeps its web content hidden from accessibility; quit it and open it through brisq-cua, or start it with " +
         with;
}

}  // namespace linux_desktop
