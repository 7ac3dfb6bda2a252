// brisq-cua-x11-open: the launch tool of the real desktops (X11, GNOME on Wayland). It takes the forms the
// applications module gives its launch tool and starts the desktop entry in the
// session the user chose (brisq-cua-desktop), since its parent, the helper
// service, sees only HOME, TMPDIR, PATH and LANG.
//   brisq-cua-x11-open [-g] ENTRY_FILE.desktop
//   brisq-cua-x11-open [-g] -b ENTRY_ID
// An application of that entry that already runs is reopened, as the platform's
// launch tool reopens a running application: its minimized windows are shown
// again and, without -g (leave in the background), its front window is
// activated. It is never started a second time; one without any window is
// activated through D-Bus when its entry is D-Bus activatable, else refused.
#include <gio/gdesktopappinfo.h>
#include <gio/gio.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "desktop_choice/desktop_choice.h"
#include "linux_desktop/linux_desktop.h"

namespace {

int fail(const std::string& message, int code) {
  std::fprintf(stderr, "brisq-cua-x11-open: %s\n", message.c_str());
  return code;
}

// The entry's id: its file name without ".desktop".
std::string entry_id(GDesktopAppInfo* info) {
  std::string id = g_app_info_get_id(G_APP_INFO(info)) != nullptr ? g_app_info_get_id(G_APP_INFO(info)) : "";
  if (id.empty()) {
    const char* file = g_desktop_app_info_get_filename(info);
    id = file != nullptr ? std::filesystem::path(file).filename().string() : "";
  }
  if (id.ends_with(".desktop")) id.resize(id.size() - 8);
  return id;
}

std::vector<std::string> exec_argv(GDesktopAppInfo* info) {
  const char* exec = g_app_info_get_commandline(G_APP_INFO(info));
  gchar** parsed = nullptr;
  std::vector<std::string> argv;
  if (exec != nullptr && g_shell_parse_argv(exec, nullptr, &parsed, nullptr)) {
    for (gchar** a = parsed; *a != nullptr; ++a) argv.emplace_back(*a);
    g_strfreev(parsed);
  }
  return argv;
}

// Where the program stands on an Exec line: past an "env VAR=value" prefix;
// argv's size when there is none.
std::size_t program_at(const std::vector<std::string>& argv) {
  std::size_t i = 0;
  if (!argv.empty() && std::filesystem::path(argv[0]).filename() == "env") {
    for (i = 1; i < argv.size() && argv[i].find('=') != std::string::npos; ++i) {
    }
  }
  return i;
}

// That program, found on PATH.
std::string exec_program(const std::vector<std::string>& argv) {
  const std::size_t at = program_at(argv);
  if (at >= argv.size()) return {};
  gchar* found = g_find_program_in_path(argv[at].c_str());
  std::string program = found != nullptr ? found : argv[at];
  g_free(found);
  return program;
}

// The entry with `arguments` put right after its program on the Exec line;
// the field codes (%U) stay as they are, every other word is quoted again.
GDesktopAppInfo* with_arguments(GDesktopAppInfo* info, std::vector<std::string> argv,
                                const std::vector<std::string>& arguments) {
  const char* file = g_desktop_app_info_get_filename(info);
  const std::size_t program = program_at(argv);
  if (program >= argv.size() || file == nullptr) return nullptr;
  argv.insert(argv.begin() + static_cast<std::ptrdiff_t>(program) + 1, arguments.begin(), arguments.end());
  std::string exec;
  for (const auto& word : argv) {
    const bool field_code = word.size() == 2 && word[0] == '%';
    gchar* quoted = field_code ? g_strdup(word.c_str()) : g_shell_quote(word.c_str());
    exec += (exec.empty() ? "" : " ") + std::string(quoted);
    g_free(quoted);
  }
  GKeyFile* keys = g_key_file_new();
  GDesktopAppInfo* changed = nullptr;
  if (g_key_file_load_from_file(keys, file, G_KEY_FILE_NONE, nullptr)) {
    g_key_file_set_string(keys, G_KEY_FILE_DESKTOP_GROUP, G_KEY_FILE_DESKTOP_KEY_EXEC, exec.c_str());
    changed = g_desktop_app_info_new_from_keyfile(keys);
  }
  g_key_file_free(keys);
  return changed;
}

// The process a launch started, recorded with its entry: the application is
// known by it and its children, whatever their windows say.
struct LaunchedFrom {
  std::string entry;
  std::string failure;
};
void record_process(GDesktopAppInfo* /*info*/, GPid pid, gpointer data) {
  auto* from = static_cast<LaunchedFrom*>(data);
  if (auto recorded = linux_desktop::record_launch(pid, from->entry); !recorded) from->failure = recorded.error();
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  const bool background = !args.empty() && args.front() == "-g";
  if (background) args.erase(args.begin());
  GDesktopAppInfo* info = nullptr;
  if (args.size() == 2 && args[0] == "-b") {
    info = g_desktop_app_info_new((args[1] + ".desktop").c_str());
  } else if (args.size() == 1 && args[0].starts_with('/') && args[0].ends_with(".desktop")) {
    info = g_desktop_app_info_new_from_filename(args[0].c_str());
  } else {
    return fail("usage: brisq-cua-x11-open [-g] (ENTRY_FILE.desktop | -b ENTRY_ID)", 2);
  }
  if (info == nullptr) return fail("no application entry " + args.back(), 1);

  const char* home = std::getenv("HOME");
  const auto choice = desktop_choice::read_choice(home != nullptr ? home : "");
  if (!choice || choice->kind == desktop_choice::Kind::Simulated) {
    g_object_unref(info);
    return fail(choice ? "the chosen desktop is not a real session" : choice.error(), 1);
  }
  const auto reopened = linux_desktop::reopen_running(choice->settings, entry_id(info), background);
  if (!reopened) {
    g_object_unref(info);
    return fail(reopened.error(), 1);
  }
  if (reopened->outcome == linux_desktop::Reopened::Shown) {
    g_object_unref(info);
    return 0;
  }
  // Launching a D-Bus activatable entry activates the running instance.
  if (reopened->outcome == linux_desktop::Reopened::NoWindow &&
      !g_desktop_app_info_get_boolean(info, "DBusActivatable")) {
    const std::string id = entry_id(info);
    g_object_unref(info);
    return fail(id + " is running (pid " + std::to_string(reopened->pid) + ") but shows no window to reopen", 1);
  }
  // The application joins the chosen session, not this process's environment.
  GAppLaunchContext* context = g_app_launch_context_new();
  if (choice->kind == desktop_choice::Kind::Gnome) {
    // A native Wayland client of that session: GTK and Qt are told to be one.
    // libwayland finds no display, not even one named by its path, without a runtime folder.
    const std::filesystem::path display = choice->settings.display;
    g_app_launch_context_setenv(context, "XDG_RUNTIME_DIR", display.parent_path().c_str());
    g_app_launch_context_setenv(context, "WAYLAND_DISPLAY", display.filename().c_str());
    g_app_launch_context_setenv(context, "GDK_BACKEND", "wayland");
    g_app_launch_context_setenv(context, "QT_QPA_PLATFORM", "wayland");
    g_app_launch_context_unsetenv(context, "DISPLAY");
  } else {
    g_app_launch_context_setenv(context, "DISPLAY", choice->settings.display.c_str());
  }
  if (choice->settings.session_bus) {
    g_app_launch_context_setenv(context, "DBUS_SESSION_BUS_ADDRESS", choice->settings.session_bus->c_str());
  }
  if (choice->settings.xauthority) g_app_launch_context_setenv(context, "XAUTHORITY", choice->settings.xauthority->c_str());
  // Programs that build their accessibility tree only for a screen reader
  // build it for us: switched on for this application alone.
  const std::vector<std::string> exec = exec_argv(info);
  const auto family = linux_desktop::program_family(entry_id(info), exec_program(exec));
  const auto switches = linux_desktop::accessibility_switches(family);
  for (const auto& [name, value] : switches.environment) {
    g_app_launch_context_setenv(context, name.c_str(), value.c_str());
  }
  if (!switches.arguments.empty()) {
    if (GDesktopAppInfo* changed = with_arguments(info, exec, switches.arguments)) {
      g_object_unref(info);
      info = changed;
    }
  }
  // The application must not hold this tool's output open: whoever runs the
  // tool reads it to the end.
  const int null_fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  if (null_fd < 0) {
    g_object_unref(context);
    g_object_unref(info);
    return fail("cannot open /dev/null", 1);
  }
  // As a desktop launcher does: in the user's home unless the entry names a folder (GIO applies its Path).
  if (home != nullptr && !g_desktop_app_info_has_key(info, "Path") && ::chdir(home) != 0) {
    ::close(null_fd);
    g_object_unref(context);
    g_object_unref(info);
    return fail(std::string("cannot enter the home folder ") + home, 1);
  }
  LaunchedFrom launched_from{entry_id(info), {}};
  GError* error = nullptr;
  const bool launched = g_desktop_app_info_launch_uris_as_manager_with_fds(
      info, nullptr, context, G_SPAWN_SEARCH_PATH, nullptr, nullptr, record_process, &launched_from, null_fd,
      null_fd, null_fd, &error);
  ::close(null_fd);
  g_object_unref(context);
  g_object_unref(info);
  if (!launched) {
    const std::string message = error != nullptr ? error->message : "launch failed";
    if (error != nullptr) g_error_free(error);
    return fail(message, 1);
  }
  // Without its record the application is still found by its windows, when they name the entry.
  if (!launched_from.failure.empty()) std::fprintf(stderr, "brisq-cua-x11-open: %s\n", launched_from.failure.c_str());
  return 0;
}
