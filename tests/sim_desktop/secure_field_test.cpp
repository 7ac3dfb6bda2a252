// A password field, whether it says so by its role or by its subrole, never
// shows its text in a picture.
#include "sim_fixture.h"

namespace simtest {
namespace {

constexpr const char* kSecret = "p\xC3\xA4ssw\xC3\xB6rd";  // 8 characters in 10 bytes
constexpr const char* kEightBullets = "\u2022\u2022\u2022\u2022\u2022\u2022\u2022\u2022";
constexpr const char* kNineBullets = "\u2022\u2022\u2022\u2022\u2022\u2022\u2022\u2022\u2022";

// Field rows, each 24 points high at this many points from the window's top.
enum Row : int { kSecure = 0, kPlainSecret, kPlainEightBullets, kPlainNineBullets, kPlainPlaceholder, kRows };
constexpr double kRowTop[kRows] = {40, 80, 120, 160, 200};
constexpr double kRowLeft = 10, kRowWidth = 300, kRowHeight = 24;

json field(const json& form, const std::string& value, double top) {
  json f = form;
  f["value"] = value;
  f["settable"] = {"AXValue"};
  f["frame"] = {kRowLeft, top, kRowWidth, kRowHeight};
  return f;
}

struct Form {
  const char* name;
  json node;
};

class SecureField : public SimDesktop {
 protected:
  // One secure field and plain fields that show what it must and must not look like.
  void load_form(const Form& form, const std::string& secure_value = kSecret) {
    const json plain = {{"role", "AXTextField"}};
    json scene = base_scene();
    auto& children = scene["applications"][0]["windows"][0]["children"];
    children = json::array({field(form.node, secure_value, kRowTop[kSecure]),
                            field(plain, kSecret, kRowTop[kPlainSecret]),
                            field(plain, kEightBullets, kRowTop[kPlainEightBullets]),
                            field(plain, kNineBullets, kRowTop[kPlainNineBullets]),
                            field(plain, "Password", kRowTop[kPlainPlaceholder])});
    load(scene);
    pid_ = running("org.test.editor")->pid;
  }

  // The pixels inside the row's border (which shows focus) in the window image
  // (display scale 2, window at 100, 50).
  std::vector<std::uint8_t> row_pixels(Row row) {
    const auto img = desk().windows().create_image(p::Rect{100, 50, 400, 300}, p::window_list::kOptionIncludingWindow,
                                                   11, p::window_image::kBoundsIgnoreFraming);
    EXPECT_TRUE(img && img->data);
    if (!img || !img->data) return {};
    std::vector<std::uint8_t> out;
    constexpr std::size_t kBorder = 2;
    const auto x0 = static_cast<std::size_t>(kRowLeft * 2) + kBorder;
    const auto x1 = static_cast<std::size_t>((kRowLeft + kRowWidth) * 2) - kBorder;
    const auto y0 = static_cast<std::size_t>(kRowTop[row] * 2) + kBorder;
    const auto y1 = static_cast<std::size_t>((kRowTop[row] + kRowHeight) * 2) - kBorder;
    for (std::size_t y = y0; y < y1; ++y) {
      const auto* line = img->data->data() + y * img->bytes_per_row;
      out.insert(out.end(), line + x0 * 4, line + x1 * 4);
    }
    return out;
  }

  p::Element secure_element() {
    auto& axs = desk().accessibility();
    const auto app = axs.create_application(pid_);
    const auto window = axs.copy_attribute_value(*app, "AXFocusedWindow");
    const auto children = axs.copy_attribute_value(*window.value->get<p::Element>(), "AXChildren");
    return *children.value->get<p::Array>()->items.at(kSecure)->get<p::Element>();
  }
  std::string stored_value() {
    const auto r = desk().accessibility().copy_attribute_value(secure_element(), "AXValue");
    return r.value && r.value->is<std::string>() ? *r.value->get<std::string>() : "<none>";
  }
  void click_secure_field() {
    ASSERT_TRUE(desk().input().post_mouse_click(
        pid_, p::Point{100 + kRowLeft + 20, 50 + kRowTop[kSecure] + 12}, p::MouseButton::Left, 1, {}));
    ASSERT_EQ(desk().accessibility().copy_attribute_value(secure_element(), "AXFocused").value, p::Value(true));
  }

  std::int32_t pid_ = 0;
};

const std::vector<Form> kForms = {
    {"role", {{"role", "AXSecureTextField"}}},
    {"subrole", {{"role", "AXTextField"}, {"subrole", "AXSecureTextField"}}},
};

TEST_F(SecureField, IsPaintedAsOneBulletPerCharacterAndNeverItsValue) {
  for (const auto& form : kForms) {
    load_form(form);
    const auto secure = row_pixels(kSecure);
    ASSERT_FALSE(secure.empty()) << form.name;
    // The same field showing the secret in clear looks different, so equality
    // with the bullets' picture means no glyph of the value was drawn.
    ASSERT_NE(row_pixels(kPlainSecret), row_pixels(kPlainEightBullets));
    EXPECT_EQ(secure, row_pixels(kPlainEightBullets)) << form.name;
    // Accessibility still answers the value itself.
    EXPECT_EQ(stored_value(), kSecret) << form.name;
  }
}

TEST_F(SecureField, EmptyFieldShowsItsPlaceholder) {
  for (auto form : kForms) {
    form.node["placeholder"] = "Password";
    load_form(form, "");
    EXPECT_EQ(row_pixels(kSecure), row_pixels(kPlainPlaceholder)) << form.name;
  }
}

TEST_F(SecureField, TypingChangesTheValueAndStillPaintsBullets) {
  for (const auto& form : kForms) {
    load_form(form);
    click_secure_field();
    ASSERT_TRUE(desk().input().post_key(pid_, p::KeyCombination{"x", {}}));
    EXPECT_EQ(stored_value(), std::string(kSecret) + "x") << form.name;
    EXPECT_EQ(row_pixels(kSecure), row_pixels(kPlainNineBullets)) << form.name;

    // A paste replaces the selection like in any text field.
    ASSERT_TRUE(desk().input().post_key(pid_, p::KeyCombination{"a", {p::Modifier::Command}}));
    ASSERT_TRUE(desk().input().post_key(pid_, p::KeyCombination{"v", {p::Modifier::Command}}));
    EXPECT_EQ(stored_value(), "clip") << form.name;
  }
}

TEST_F(SecureField, CopyGivesNothingToThePasteboard) {
  for (const auto& form : kForms) {
    load_form(form);
    click_secure_field();
    auto& pasteboard = desk().pasteboard();
    const auto before = pasteboard.change_count();
    ASSERT_TRUE(desk().input().post_key(pid_, p::KeyCombination{"c", {p::Modifier::Command}}));
    EXPECT_EQ(pasteboard.change_count(), before) << form.name;
    const auto items = pasteboard.items();
    ASSERT_TRUE(items && !items->empty());
    EXPECT_EQ(*items->front().data_for_type("public.utf8-plain-text"), std::vector<std::uint8_t>({'c', 'l', 'i', 'p'}))
        << form.name;
  }
  // A plain field still copies: the check above is about the password field.
  load_form({"plain", {{"role", "AXTextField"}}});
  click_secure_field();
  const auto before = desk().pasteboard().change_count();
  ASSERT_TRUE(desk().input().post_key(pid_, p::KeyCombination{"c", {p::Modifier::Command}}));
  EXPECT_EQ(desk().pasteboard().change_count(), before + 1);
}

}  // namespace
}  // namespace simtest
