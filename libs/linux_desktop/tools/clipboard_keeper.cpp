// Keeps the CLIPBOARD selection after the process that wrote it has ended:
// reads the items on its input, owns the selection, and exits as soon as
// another client takes it (or the display ends, which ends the connection).
#include <unistd.h>

#include <cstdio>
#include <string>

#include "cua/clipboard_journal.h"
#include "cua/pasteboard.h"
#include "x11_clipboard.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fputs("usage: brisq-cua-clipboard-keeper DISPLAY < items\n", stderr);
    return 2;
  }
  constexpr std::size_t kMaxInput = (64u << 20) + (1u << 20);  // the pasteboard's limit and the framing
  std::string input;
  char buffer[1 << 16];
  for (ssize_t n; (n = ::read(0, buffer, sizeof buffer)) > 0;) {
    input.append(buffer, static_cast<std::size_t>(n));
    if (input.size() > kMaxInput) return 1;
  }
  const auto items = cua::decode_pasteboard_items(input);
  if (!items || items->empty()) return 1;
  auto clipboard = linux_desktop::X11Clipboard::open(argv[1]);
  if (!clipboard) return 1;
  // Journals of killed pastes on this display: the selection taken over here
  // is newer than any of them, so they are put back only where it is theirs.
  if (const auto dir = cua::ensure_clipboard_journal_directory()) {
    (void)cua::recover_clipboard_journals(**clipboard, *dir);
  }
  if (!(*clipboard)->write(*items)) return 1;
  (*clipboard)->wait_until_taken();
  return 0;
}
