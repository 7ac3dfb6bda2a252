// The built-in desktop answers every facility for every application it shows.
#include <functional>
#include <set>

#include "sim_fixture.h"

namespace simtest {
namespace {

namespace ax = p::ax;

// Walks the element trees of the running applications, then takes a picture of the ordinary
// windows. A mistake in the built-in scene shows up here as a failed read, a child outside its
// parent or a missing image.
TEST_F(SimDesktop, DefaultSceneCanBeWalkedAndPicturedThroughout) {
  ASSERT_EQ(sim({"init"}).exit_code, 0);
  backend_ = sim::make_backend(dir());
  auto& axs = desk().accessibility();
  std::size_t elements = 0;
  std::set<std::string> roles;
  // Scene frames are relative to the window, so a child authored relative to
  // its parent lands outside it (and is painted over its neighbours).
  const auto inside = [](const p::Rect& c, const p::Rect& r) {
    // Edges may touch: a child at x 290 with width 10 fits a parent at x 0 with width 300.
    return c.x >= r.x && c.y >= r.y && c.x + c.width <= r.x + r.width && c.y + c.height <= r.y + r.height;
  };
  // A std::function because the lambda calls itself. A failed ASSERT in it leaves only the current
  // call, and the walk goes on with the next sibling.
  std::function<void(const p::Element&, int, const p::Rect*)> walk = [&](const p::Element& e, int depth,
                                                                          const p::Rect* parent) {
    // Ends the recursion if an element turns up among its own descendants.
    ASSERT_LT(depth, 40);
    ++elements;
    const auto names = axs.copy_attribute_names(e);
    ASSERT_EQ(names.error, ax::kSuccess);
    // Asks for exactly the names the element lists, so the batch must return as many slots as
    // there are names.
    const auto values = axs.copy_multiple_attribute_values(e, *names.names);
    ASSERT_EQ(values.values->size(), names.names->size());
    const auto role = axs.copy_attribute_value(e, "AXRole");
    const auto& role_name = *role.value->get<std::string>();
    roles.insert(role_name);
    const auto frame = axs.copy_attribute_value(e, "AXFrame");
    // Points into the local frame, which lives until the recursion below has returned, so children
    // may use it as their parent rectangle.
    const p::Rect* own = frame.error == ax::kSuccess ? frame.value->get<p::Rect>() : nullptr;
    if (parent != nullptr && own != nullptr) {
      const auto title = axs.copy_attribute_value(e, "AXTitle");
      EXPECT_TRUE(inside(*own, *parent)) << role_name << " "
                                         << (title.value && title.value->get<std::string>()
                                                 ? *title.value->get<std::string>() : "");
    }
    const auto kids = axs.copy_attribute_value(e, "AXChildren");
    if (kids.error != ax::kSuccess) return;
    // Children of an application or a menu bar are not tied to its frame: windows and open menus
    // lie elsewhere. They get no parent rectangle, which skips the check.
    const bool contains_children = own != nullptr && role_name != "AXApplication" && role_name != "AXMenuBar";
    for (const auto& k : kids.value->get<p::Array>()->items) {
      ASSERT_TRUE(k.has_value());
      walk(*k->get<p::Element>(), depth + 1, contains_children ? own : nullptr);
    }
  };
  const auto apps = desk().workspace().running_applications();
  for (const auto& a : apps) walk(*axs.create_application(a.pid), 0, nullptr);
  // Lower bounds, here and for the pictures, keep the test from passing on a nearly empty desktop.
  EXPECT_GT(elements, 40u);
  for (const char* r : {"AXApplication", "AXWindow", "AXSheet", "AXMenuBar", "AXMenuBarItem", "AXTextArea",
                        "AXButton", "AXStaticText"}) {
    EXPECT_TRUE(roles.contains(r)) << r;
  }

  const auto windows = desk().windows().copy_window_info(p::window_list::kOptionOnScreenOnly, 0);
  ASSERT_TRUE(windows);
  std::size_t pictured = 0;
  for (const auto& w : *windows) {
    // Other layers are left out; only windows on layer 0 are pictured.
    if (w.layer != 0.0) continue;
    // The picture is requested for the window's own bounds and number.
    const p::Rect r{*w.bounds->x, *w.bounds->y, *w.bounds->width, *w.bounds->height};
    const auto img = desk().windows().create_image(r, p::window_list::kOptionIncludingWindow,
                                                   static_cast<std::uint32_t>(*w.number), 0);
    ASSERT_TRUE(img && img->data) << *w.name;
    ++pictured;
  }
  EXPECT_GE(pictured, 6u);
  // The synthetic fixture is there with its window and an editable text area.
  const auto fixture = desk().workspace().running_applications_with_bundle_identifier("org.brisq.cua.fixture");
  // Exactly one, since the next line uses the first entry without looking further.
  ASSERT_EQ(fixture.size(), 1u);
  const auto win = axs.copy_attribute_value(*axs.create_application(fixture[0].pid), "AXFocusedWindow");
  EXPECT_EQ(axs.copy_attribute_value(*win.value->get<p::Element>(), "AXTitle").value,
            p::Value(std::string("CUA Synthetic Fixture")));
}

}  // namespace
}  // namespace simtest
