// Killing a pasting process between saving the clipboard and putting it back.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <thread>

#include "cua/clipboard_journal.h"
#include "desktop_session.h"

namespace testlib {

// A few rounds in the suite; CUA_LONG_CRASH_TEST=1 asks for the long run.
inline int crash_rounds(int suite, int long_run) {
  const char* flag = std::getenv("CUA_LONG_CRASH_TEST");
  return flag != nullptr && std::string(flag) == "1" ? long_run : suite;
}

// Waits for the paste's journal, lets a random part of the paste go by (its
// payload stays on the pasteboard for at least twice 200 ms) and kills `pid`.
// True when the journal was still there after the kill: the kill fell
// between saving and restoring.
inline bool kill_mid_paste(pid_t pid, const std::filesystem::path& dir, const std::string& pasteboard,
                           std::mt19937& random) {
  const bool saved = eventually([&] { return !cua::clipboard_journals(dir, pasteboard).empty(); },
                                std::chrono::seconds(60));
  if (saved) {
    std::this_thread::sleep_for(std::chrono::milliseconds(std::uniform_int_distribution<int>(0, 300)(random)));
  }
  ::kill(pid, SIGKILL);
  return saved && !cua::clipboard_journals(dir, pasteboard).empty();
}

}  // namespace testlib
