// The CLIPBOARD selection as the pasteboard. Reading asks the selection's
// owner for its targets and their data; writing makes this backend the owner,
// served by a thread of its own for as long as the items must stay available
// (until another client takes the selection, the items are cleared, or the
// backend ends, which releases it). The change count moves whenever any client
// takes the selection (XFixes selection notification).
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "cua/platform/pasteboard.h"

namespace linux_desktop {

// The program that keeps the selection when a backend ends while it owns it:
// the selection then outlives the process that wrote it, as the user expects of
// a clipboard, until another client takes it or the display ends.
inline constexpr const char* kClipboardKeeper = "brisq-cua-clipboard-keeper";

class X11Clipboard : public cua::platform::Pasteboard {
 public:
  static std::expected<std::unique_ptr<X11Clipboard>, std::string> open(const std::string& display);
  ~X11Clipboard() override;
  X11Clipboard(const X11Clipboard&) = delete;
  X11Clipboard& operator=(const X11Clipboard&) = delete;

  std::string name() override { return "x11:" + display_ + ":CLIPBOARD"; }
  std::int64_t change_count() override;
  std::optional<std::vector<cua::platform::PasteboardItem>> items() override;
  std::optional<std::int64_t> write(const std::vector<cua::platform::PasteboardItem>& items) override;

  // Whether this backend holds the selection now.
  bool owns_selection();
  // Blocks until another client owns the selection or the display ends.
  void wait_until_taken();

 private:
  struct Owner;
  struct Reader;
  X11Clipboard(std::unique_ptr<Owner> owner, std::unique_ptr<Reader> reader, std::string display);
  void hand_to_keeper();

  std::unique_ptr<Owner> owner_;
  std::unique_ptr<Reader> reader_;
  std::string display_;
};

}  // namespace linux_desktop
