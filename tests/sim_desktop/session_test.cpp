// Console lock, privacy permissions and the pasteboard.
#include "sim_fixture.h"

namespace simtest {
namespace {

// The lock state is read along two separate routes, the registry property and the session
// dictionary, and the test checks that neither is filled in from the other. A value the scene
// leaves out must come back as absent, not as false.
TEST_F(SimDesktop, LockStatesKeepPresentAbsentAndType) {
  struct Case {
    json lock;
    std::optional<p::Value> registry;
    bool session;
    std::optional<p::Value> locked;
  };
  // In the last row the registry holds the string "yes", which must stay a string and not turn
  // into true. The session exists there because only an explicit false removes it, but it has no
  // lock key.
  const Case cases[] = {
      {{{"registry", true}, {"session_locked", false}}, p::Value(true), true, p::Value(false)},
      {{{"session_locked", true}}, std::nullopt, true, p::Value(true)},
      {{{"session", false}}, std::nullopt, false, std::nullopt},
      {{{"registry", "yes"}}, p::Value(std::string("yes")), true, std::nullopt},
  };
  for (const auto& c : cases) {
    json scene = base_scene();
    scene["lock"] = c.lock;
    load(scene);
    auto& console = desk().console();
    EXPECT_EQ(console.registry_property(p::kRegistryRootPath, p::kConsoleLockedProperty), c.registry) << c.lock;
    // The property belongs to the root path alone, so another path answers nothing even when the
    // scene sets it.
    EXPECT_FALSE(console.registry_property("IOService:/Other", p::kConsoleLockedProperty).has_value());
    const auto session = console.session_dictionary();
    ASSERT_EQ(session.has_value(), c.session) << c.lock;
    if (session) {
      const auto it = session->find(std::string(p::kSessionScreenIsLockedKey));
      // A missing key is mapped to nullopt so that it differs from a stored false: the first row
      // expects false, the last row nullopt.
      EXPECT_EQ(it == session->end() ? std::nullopt : std::optional(it->second), c.locked) << c.lock;
    }
  }
}

TEST_F(SimDesktop, PermissionRequestsPromptOnlyWhenDenied) {
  json scene = base_scene();
  scene["permissions"] = {{"accessibility", true}, {"screen_recording", false}};
  load(scene);
  auto& privacy = desk().privacy();
  EXPECT_TRUE(privacy.accessibility_trusted_with_prompt(true));
  // Without grant_on_request a request changes nothing, so the preflight that follows is still
  // false.
  EXPECT_FALSE(privacy.screen_capture_request());
  EXPECT_FALSE(privacy.screen_capture_preflight());
  EXPECT_NE(sim({"show"}).out.find("screen recording denied"), std::string::npos);

  // Loading again replaces the backend, so the privacy reference taken above belongs to the old
  // one and desk() has to be asked afresh.
  scene["permissions"] = {{"accessibility", false}, {"screen_recording", false}, {"grant_on_request", true}};
  load(scene);
  EXPECT_FALSE(desk().privacy().accessibility_trusted());
  EXPECT_FALSE(desk().privacy().accessibility_trusted_with_prompt(true));  // the answer before the user acts
  EXPECT_TRUE(desk().privacy().accessibility_trusted());
}

TEST_F(SimDesktop, PasteboardItemsAndFaults) {
  json scene = base_scene();
  scene["pasteboard"] = {{"change_count", 9},
                         {"items", {{{{"type", "public.utf8-plain-text"}, {"text", "a"}},
                                     {{"type", "public.rtf"}, {"missing", true}}},
                                    {{{"type", "public.png"}, {"base64", "AAEC"}}}}}};
  load(scene);
  auto& pb = desk().pasteboard();
  EXPECT_EQ(pb.change_count(), 9);
  const auto items = pb.items();
  ASSERT_TRUE(items);
  ASSERT_EQ(items->size(), 2u);
  EXPECT_EQ((*items)[0].types, (std::vector<std::string>{"public.utf8-plain-text", "public.rtf"}));
  EXPECT_EQ(*(*items)[0].data_for_type("public.utf8-plain-text"), std::vector<std::uint8_t>{'a'});
  // An item can list a type whose data cannot be had: the type stays in the list and its data is a
  // null pointer.
  EXPECT_EQ((*items)[0].data_for_type("public.rtf"), nullptr);
  EXPECT_EQ(*(*items)[1].data_for_type("public.png"), (std::vector<std::uint8_t>{0, 1, 2}));
  // Reading the items and their data must leave the count at 9, which is why the write below
  // returns 10. Writing no items still counts as a change and empties the pasteboard.
  EXPECT_EQ(pb.change_count(), 9);
  EXPECT_EQ(pb.write({}), 10);
  EXPECT_TRUE(pb.items()->empty());

  // With this switch the read itself moves the count, which lets a caller's before-and-after
  // comparison be tested.
  scene["pasteboard"]["changes_while_read"] = true;
  load(scene);
  const auto before = desk().pasteboard().change_count();
  desk().pasteboard().items();
  EXPECT_NE(desk().pasteboard().change_count(), before);
}

}  // namespace
}  // namespace simtest
