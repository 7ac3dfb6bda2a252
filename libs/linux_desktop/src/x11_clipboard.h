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

// The selection targets offered for a pasteboard type, preferred first, and the
// pasteboard type a target is read as (its own name when no type claims it).
std::vector<std::string> targets_for_type(std::string_view type);
std::string type_for_target(std::string_view target);

class X11Clipboard : public cua::platform::Pasteboard {
 public:
  static std::expected<std::unique_ptr<X11Clipboard>, std::string> open(const std::string& display);
  ~X11Clipboard() override;
  X11Clipboard(const X11Clipboard&) = delete;
  X11Clipboard& operator=(const X11Clipboard&) = delete;

  std::int64_t change_count() override;
  std::optional<std::vector<cua::platform::PasteboardItem>> items() override;
  std::int64_t write(const std::vector<cua::platform::PasteboardItem>& items) override;

  // Whether this backend holds the selection now.
  bool owns_selection();

 private:
  struct Owner;
  struct Reader;
  X11Clipboard(std::unique_ptr<Owner> owner, std::unique_ptr<Reader> reader);

  std::unique_ptr<Owner> owner_;
  std::unique_ptr<Reader> reader_;
};

}  // namespace linux_desktop
