// The session's clipboard as GNOME Shell holds it, through our extension: its
// types (MIME types, read as pasteboard types), their data, a change count.
// The shell's JavaScript can offer one type per write, so a write offers the
// item's plain text where it has one, else its first type.
#pragma once

#include <memory>

#include "cua/platform/pasteboard.h"
#include "shell_extension.h"

namespace linux_desktop {

// The one type a write offers of an item; empty when it holds no data.
std::string offered_type(const cua::platform::PasteboardItem& item);

class GnomeShellClipboard : public cua::platform::Pasteboard {
 public:
  GnomeShellClipboard(std::shared_ptr<GnomeShell> shell, std::string name)
      : shell_(std::move(shell)), name_(std::move(name)) {}

  std::string name() override { return name_; }
  std::int64_t change_count() override;
  std::optional<std::vector<cua::platform::PasteboardItem>> items() override;
  std::optional<std::int64_t> write(const std::vector<cua::platform::PasteboardItem>& items) override;

 private:
  std::shared_ptr<GnomeShell> shell_;
  std::string name_;
};

}  // namespace linux_desktop
