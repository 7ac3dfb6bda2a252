/*
 * Puts the GNOME Shell extension in place for a user and takes it away again, which means keeping
 * two things in step: the files in its folder and its name in the shell's settings. Installing
 * writes the files first, so a failed write leaves the settings untouched; removing takes the name
 * out before deleting. The functions at the end work out the folder from the home and data folders
 * and pass it to these two steps.
 */
#include "extension_install.h"

#include <gio/gio.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "linux_desktop/linux_desktop.h"
#include "shell_extension.h"

namespace linux_desktop {
namespace {

constexpr const char* kShellSchema = "org.gnome.shell";

// The shell's settings as the session's settings service holds them.
std::expected<GSettings*, std::string> shell_settings(const std::string& session_bus) {
  // GSettings reaches the session's settings service on the bus the environment names.
  ::setenv("DBUS_SESSION_BUS_ADDRESS", session_bus.c_str(), 1);
  // g_settings_new ends the process when a schema is missing, so it is looked up first and its
  // absence becomes an ordinary error.
  GSettingsSchemaSource* source = g_settings_schema_source_get_default();
  GSettingsSchema* schema = source ? g_settings_schema_source_lookup(source, kShellSchema, TRUE) : nullptr;
  if (schema == nullptr) return std::unexpected("GNOME Shell's settings (org.gnome.shell) are not installed here");
  g_settings_schema_unref(schema);
  // The caller owns the object and has to unref it.
  return g_settings_new(kShellSchema);
}

// The enabled-extensions list with our extension in it or left out.
void set_enabled(GSettings* settings, bool enabled) {
  gchar** listed = g_settings_get_strv(settings, "enabled-extensions");
  // Borrows the strings of listed, which is why that array is freed only after the new list is
  // set.
  std::vector<const gchar*> kept;
  for (gchar** u = listed; *u != nullptr; ++u) {
    // Dropping our name before adding it back keeps it in the list once, however often the install
    // runs.
    if (std::string_view(*u) != kShellExtensionUuid) kept.push_back(*u);
  }
  if (enabled) kept.push_back(kShellExtensionUuid);
  // g_settings_set_strv finds the end of the array by this null.
  kept.push_back(nullptr);
  g_settings_set_strv(settings, "enabled-extensions", kept.data());
  // While this switch is on, the shell keeps user extensions off whatever the list says. Removing
  // the extension leaves the switch as it is.
  if (enabled) g_settings_set_boolean(settings, "disable-user-extensions", FALSE);
  g_strfreev(listed);
}

}  // namespace

std::string extension_folder(const std::string& home, const std::string& data_home) {
  const std::string base = data_home.empty() ? home + "/.local/share" : data_home;
  // The shell expects the folder to be named after the extension's UUID.
  return base + "/gnome-shell/extensions/" + kShellExtensionUuid;
}

std::expected<void, std::string> install_extension(const std::string& folder, const std::string& session_bus) {
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) return std::unexpected("cannot create " + folder + ": " + ec.message());
  for (const auto& file : extension_files()) {
    const std::string path = folder + "/" + file.name;
    std::ofstream out(path, std::ios::trunc);
    out << file.text;
    // Closing flushes the buffer, so a full disk shows up in the check below, as does a failed
    // open.
    out.close();
    if (!out) return std::unexpected("cannot write " + path);
  }
  auto settings = shell_settings(session_bus);
  if (!settings) return std::unexpected(settings.error());
  set_enabled(*settings, true);
  // Setting writes are queued; this waits until they are done, so they are not lost if the process
  // ends soon after.
  g_settings_sync();
  g_object_unref(*settings);
  return {};
}

std::expected<void, std::string> remove_extension(const std::string& folder,
                                                  const std::optional<std::string>& session_bus) {
  std::error_code ec;
  if (!std::filesystem::exists(folder, ec)) return {};
  // Settings are changed only if they can be reached; without a bus or a schema the files are
  // still removed.
  if (session_bus) {
    if (auto settings = shell_settings(*session_bus)) {
      set_enabled(*settings, false);
      g_settings_sync();
      g_object_unref(*settings);
    }
  }
  std::filesystem::remove_all(folder, ec);
  if (ec) return std::unexpected("cannot remove " + folder + ": " + ec.message());
  return {};
}

namespace {

std::string data_home() {
  const char* value = std::getenv("XDG_DATA_HOME");
  // A relative path is treated like an unset variable, so extension_folder falls back to the home
  // folder.
  return value != nullptr && *value == '/' ? value : "";
}

}  // namespace

std::expected<std::string, std::string> install_gnome_extension(const std::string& home,
                                                                const std::string& session_bus) {
  const std::string folder = extension_folder(home, data_home());
  if (auto installed = install_extension(folder, session_bus); !installed) return std::unexpected(installed.error());
  return folder;
}

std::expected<void, std::string> remove_gnome_extension(const std::string& home,
                                                        const std::optional<std::string>& session_bus) {
  return remove_extension(extension_folder(home, data_home()), session_bus);
}

std::expected<void, std::string> gnome_extension_answers(const std::string& session_bus) {
  // The connection itself is the test and is dropped on return.
  auto shell = GnomeShell::connect(session_bus);
  if (!shell) return std::unexpected(shell.error());
  return {};
}

}  // namespace linux_desktop
