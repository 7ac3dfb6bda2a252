/*
 * Reads and writes the session's clipboard through calls to GNOME Shell, translating between
 * pasteboard types and clipboard targets. Reading asks which targets are offered and fetches them
 * one at a time into a single item; writing passes on one type of the first item. Failed calls
 * come back as -1 or an empty optional, which keeps them apart from an empty clipboard.
 */
#include "shell_clipboard.h"

#include <gio/gio.h>

#include <algorithm>

#include "clipboard_targets.h"

namespace linux_desktop {
namespace {

namespace p = cua::platform;
namespace ax = cua::platform::ax;

constexpr std::chrono::milliseconds kTransferTimeout{2000};
constexpr std::string_view kPlainText = "public.utf8-plain-text";
// The most the extension reads off the clipboard.
constexpr std::size_t kMaxClipboardBytes = std::size_t{64} << 20;

// The MIME type a pasteboard type is offered as on Wayland.
std::string mime_type_for(const std::string& type) {
  // MIME types are told by their slash: plain text skips "UTF8_STRING" and becomes
  // "text/plain;charset=utf-8".
  for (const auto& target : targets_for_type(type)) {
    if (target.find('/') != std::string::npos) return target;
  }
  return type;
}

}  // namespace

std::string offered_type(const p::PasteboardItem& item) {
  // Only one type can be written, so plain text goes first, then the first listed type that has
  // data.
  if (item.data_for_type(std::string(kPlainText)) != nullptr) return std::string(kPlainText);
  const auto first = std::ranges::find_if(item.types, [&](const std::string& t) { return item.data_for_type(t); });
  return first == item.types.end() ? std::string() : *first;
}

std::int64_t GnomeShellClipboard::change_count() {
  Reply r = shell_->call("ClipboardTypes");
  if (r.error != ax::kSuccess) return -1;
  guint64 changes = 0;
  g_variant_get(r.body.get(), "(t@as)", &changes, nullptr);
  return static_cast<std::int64_t>(changes);
}

std::optional<std::vector<p::PasteboardItem>> GnomeShellClipboard::items() {
  Reply r = shell_->call("ClipboardTypes");
  if (r.error != ax::kSuccess) return std::nullopt;
  GVariant* types = nullptr;
  g_variant_get(r.body.get(), "(t@as)", nullptr, &types);
  p::PasteboardItem item;
  const gsize n = g_variant_n_children(types);
  for (gsize i = 0; i < n; ++i) {
    const gchar* target = nullptr;
    // "&s" borrows the string from types, so types is released only after the loop.
    g_variant_get_child(types, i, "&s", &target);
    const std::string type = type_for_target(target);
    // Several targets can mean one type: after "UTF8_STRING", "text/plain" is passed over as the
    // same text.
    if (is_control_target(target) || std::ranges::find(item.types, type) != item.types.end()) continue;
    Reply data = shell_->call("ClipboardRead", g_variant_new("(s)", target), kTransferTimeout);
    item.types.push_back(type);
    if (data.error != ax::kSuccess) continue;  // listed, yet it yields nothing
    gint32 handle = -1;
    // The handle is an index into the descriptors that came with the reply, not a descriptor, so
    // the reply is passed along with it.
    g_variant_get(data.body.get(), "(h)", &handle);
    auto bytes = read_handed_over(data, handle, kMaxClipboardBytes);
    if (!bytes) continue;
    item.data[type] = as_utf8_if_latin1(target, std::move(*bytes));
  }
  g_variant_unref(types);
  // An empty list means nothing is on the clipboard; nullopt above means the call failed.
  if (item.types.empty()) return std::vector<p::PasteboardItem>{};
  return std::vector<p::PasteboardItem>{std::move(item)};
}

std::optional<std::int64_t> GnomeShellClipboard::write(const std::vector<p::PasteboardItem>& items) {
  const std::string type = items.empty() ? std::string() : offered_type(items.front());
  // Items without usable data are refused before the clipboard is touched, whereas an empty list
  // goes on with no type and no bytes.
  if (!items.empty() && type.empty()) return std::nullopt;
  const std::vector<std::uint8_t>* data = type.empty() ? nullptr : items.front().data_for_type(type);
  // The array copies the bytes, and the tuple built below takes over its floating reference.
  GVariant* bytes = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, data ? data->data() : nullptr,
                                              data ? data->size() : 0, 1);
  Reply r = shell_->call("ClipboardWrite",
                         g_variant_new("(s@ay)", type.empty() ? "" : mime_type_for(type).c_str(), bytes),
                         kTransferTimeout);
  if (r.error != ax::kSuccess) return std::nullopt;
  guint64 changes = 0;
  g_variant_get(r.body.get(), "(t)", &changes);
  return static_cast<std::int64_t>(changes);
}

}  // namespace linux_desktop
