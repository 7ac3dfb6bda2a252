// brisq-cua-test-desktop APP_ARGV... : each argument is one application's
// command line (words split at spaces). Prints one JSON line with the display,
// the session bus, the home folder and the applications' pids, then waits for
// standard input to end and stops the whole desktop.
#include <unistd.h>

#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "desktop_session.h"

int main(int argc, char** argv) {
  testlib::DesktopSession::Options options;
  for (int i = 1; i < argc; ++i) {
    std::istringstream words(argv[i]);
    std::vector<std::string> app;
    for (std::string w; words >> w;) app.push_back(w);
    if (!app.empty()) options.apps.push_back(std::move(app));
  }
  try {
    testlib::DesktopSession session(options);
    nlohmann::json pids = nlohmann::json::array();
    for (std::size_t i = 0; i < options.apps.size(); ++i) pids.push_back(session.app_pid(i));
    const nlohmann::json described{{"display", session.display()},
                                   {"session_bus", session.session_bus()},
                                   {"home", session.home()},
                                   {"pids", pids}};
    std::printf("%s\n", described.dump().c_str());
    std::fflush(stdout);
    char byte = 0;
    while (::read(STDIN_FILENO, &byte, 1) > 0) {
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "brisq-cua-test-desktop: %s\n", e.what());
    return 1;
  }
  return 0;
}
