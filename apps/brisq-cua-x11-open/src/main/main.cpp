// brisq-cua-x11-open: the launch tool of the X11 desktop. It takes the forms the
// applications module gives its launch tool and starts the desktop entry in the
// session the user chose (brisq-cua-desktop), since its parent, the helper
// service, sees only HOME, TMPDIR, PATH and LANG.
//   brisq-cua-x11-open [-g] ENTRY_FILE.desktop
//   brisq-cua-x11-open [-g] -b ENTRY_ID
// -g (leave in the background) is accepted; the window manager decides.
#include <gio/gdesktopappinfo.h>
#include <gio/gio.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "desktop_choice/desktop_choice.h"

namespace {

int fail(const std::string& message, int code) {
  std::fprintf(stderr, "brisq-cua-x11-open: %s\n", message.c_str());
  return code;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (!args.empty() && args.front() == "-g") args.erase(args.begin());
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
  if (!choice || choice->kind != desktop_choice::Kind::X11) {
    g_object_unref(info);
    return fail(choice ? "the chosen desktop is not an X11 session" : choice.error(), 1);
  }
  // The application joins the chosen session, not this process's environment.
  GAppLaunchContext* context = g_app_launch_context_new();
  g_app_launch_context_setenv(context, "DISPLAY", choice->x11.display.c_str());
  if (choice->x11.session_bus) {
    g_app_launch_context_setenv(context, "DBUS_SESSION_BUS_ADDRESS", choice->x11.session_bus->c_str());
  }
  if (choice->x11.xauthority) g_app_launch_context_setenv(context, "XAUTHORITY", choice->x11.xauthority->c_str());
  // The application must not hold this tool's output open: whoever runs the
  // tool reads it to the end.
  const int null_fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  if (null_fd < 0) {
    g_object_unref(context);
    g_object_unref(info);
    return fail("cannot open /dev/null", 1);
  }
  GError* error = nullptr;
  const bool launched = g_desktop_app_info_launch_uris_as_manager_with_fds(
      info, nullptr, context, G_SPAWN_SEARCH_PATH, nullptr, nullptr, nullptr, nullptr, null_fd, null_fd, null_fd,
      &error);
  ::close(null_fd);
  g_object_unref(context);
  g_object_unref(info);
  if (!launched) {
    const std::string message = error != nullptr ? error->message : "launch failed";
    if (error != nullptr) g_error_free(error);
    return fail(message, 1);
  }
  return 0;
}
