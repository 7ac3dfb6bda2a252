// Replies of other applications on the accessibility bus: the input is a list
// of reply bodies of any type (a serialised "av"), each passed, as the bus
// passes it, through the type check of the call it answers and then to that
// call's reader; the cache items are laid out as a tree as well.
#include <gio/gio.h>

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "atspi_bus.h"
#include "replies.h"
#include "tree.h"
#include "vocabulary.h"

namespace ld = linux_desktop;

namespace {

constexpr const char* kBus = ":1.1";
constexpr const char* kPath = "/org/a11y/atspi/accessible/1";

// The reply as the bus hands it out: the body only when it has the call's type.
ld::Reply reply_to(const ld::Call& call, GVariant* body) {
  ld::Reply reply;
  if (ld::reply_fits(body, call.reply_type)) {
    reply.body.reset(g_variant_ref(body));
  } else {
    reply.error = cua::platform::ax::kFailure;
  }
  return reply;
}

void release(std::vector<ld::Call>& calls) {
  for (auto& call : calls) {
    if (call.parameters != nullptr) g_variant_unref(g_variant_ref_sink(call.parameters));
    call.parameters = nullptr;
  }
}

// Each single-reply reader on `body`, behind its call's check.
void read_alone(GVariant* body) {
  auto fits = [&](const char* interface, const char* method) {
    return ld::reply_fits(body, ld::reply_type(interface, method));
  };
  if (fits("org.a11y.atspi.Cache", "GetItems")) {
    auto nodes = ld::parse_cache_items(body);
    for (auto& n : nodes) n.extents = cua::platform::Rect{0, 0, double(n.index_in_parent), double(n.child_count)};
    for (const int gtk : {3, 4}) {
      auto s = ld::arrange_snapshot(kBus, 1, gtk, nodes);
      ld::leave_out_arealess(s);
    }
  }
  if (fits("org.a11y.atspi.Accessible", "GetChildren")) {
    (void)ld::child_paths(body);
    (void)ld::child_names(body);
  }
  if (fits("org.a11y.atspi.Component", "GetExtents")) (void)ld::extents_of(body);
  (void)ld::name_of(body);
  if (fits("org.a11y.atspi.Action", "GetName")) (void)ld::action_name_of(body);
  if (fits("org.a11y.atspi.Accessible", "GetRole")) (void)ld::role_of(body);
  if (fits("org.a11y.atspi.Accessible", "GetState")) (void)ld::states_of(body);
  if (fits("org.freedesktop.DBus", "GetConnectionUnixProcessID")) (void)ld::pid_of_reply(body);
  if (fits("org.a11y.atspi.Text", "GetSelection")) (void)ld::selection_of(body);
  if (fits("org.freedesktop.ScreenSaver", "GetActive")) (void)ld::boolean_of(body);
  for (const GVariantType* type : {G_VARIANT_TYPE_STRING, G_VARIANT_TYPE_INT32, G_VARIANT_TYPE_DOUBLE,
                                   G_VARIANT_TYPE_BOOLEAN}) {
    (void)ld::property_value(body, type);
  }
  ld::Node node;
  for (const auto detail : {ld::Detail::Extents, ld::Detail::Actions, ld::Detail::Text, ld::Detail::TextToEnd,
                            ld::Detail::Number, ld::Detail::Attributes, ld::Detail::Identifier,
                            ld::Detail::SelectedChild}) {
    std::vector<ld::Call> call;
    call.push_back(ld::detail_call(kBus, kPath, detail));
    const ld::Reply r = reply_to(call[0], body);
    if (r.body) ld::apply_detail(node, detail, r.body.get());
    release(call);
  }
}

// The readers that take several replies, each reply from the next body.
void read_together(std::span<GVariant* const> bodies) {
  std::vector<ld::Call> calls;
  ld::add_description_calls(calls, kBus, kPath);
  std::vector<ld::Reply> replies;
  for (std::size_t i = 0; i < calls.size() && i < bodies.size(); ++i) replies.push_back(reply_to(calls[i], bodies[i]));
  ld::Node node;
  (void)ld::apply_description(node, replies);
  release(calls);

  calls = ld::toolkit_calls(kBus);
  replies.clear();
  for (std::size_t i = 0; i < calls.size() && i < bodies.size(); ++i) replies.push_back(reply_to(calls[i], bodies[i]));
  (void)ld::gtk_major_of(replies);
  release(calls);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  GBytes* bytes = g_bytes_new(data, size);
  GVariant* list = g_variant_ref_sink(g_variant_new_from_bytes(G_VARIANT_TYPE("av"), bytes, FALSE));
  g_bytes_unref(bytes);
  // As the bus delivers them: in normal form.
  GVariant* normal = g_variant_get_normal_form(list);
  std::vector<GVariant*> bodies;
  for (gsize i = 0; i < g_variant_n_children(normal) && i < 64; ++i) {
    GVariant* boxed = g_variant_get_child_value(normal, i);
    bodies.push_back(g_variant_get_variant(boxed));
    g_variant_unref(boxed);
  }
  for (GVariant* body : bodies) read_alone(body);
  read_together(bodies);
  for (GVariant* body : bodies) g_variant_unref(body);
  g_variant_unref(normal);
  g_variant_unref(list);
  return 0;
}
