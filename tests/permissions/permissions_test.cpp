/*
 * Checks the permission calls against a simulated system whose answers and prompt counts the tests
 * set and read. The fixture installs a backend holding one fake, so the values a test writes
 * through privacy() are the ones that permissions::check() and the request calls then see. The
 * fake keeps what the system answers apart from what the user does: a request returns the old
 * state and only then applies the grant. A test must therefore set the fake's fields before it
 * calls into permissions.
 */
#include "cua/permissions.h"

#include <gtest/gtest.h>

#include <memory>

#include "cua/platform/backend.h"

namespace cua {
namespace {

using enum PermissionState;

// The system's answers, and a simulated user who grants a permission when its
// prompt appears (or not).
class FakePrivacy : public platform::Privacy {
 public:
  bool accessibility_trusted() override { return accessibility; }
  // Without the prompt flag this is a plain query and leaves the counter alone. With it, the old
  // state is returned although the new one is already stored: starting from false with user_grants
  // true, it returns false while the next query answers true.
  bool accessibility_trusted_with_prompt(bool prompt) override {
    if (!prompt) return accessibility;
    ++accessibility_prompts;
    const bool before = accessibility;
    accessibility = accessibility || user_grants;
    return before;
  }
  bool screen_capture_preflight() override { return screen_recording; }
  bool screen_capture_request() override {
    ++screen_recording_requests;
    const bool before = screen_recording;
    screen_recording = screen_recording || user_grants;
    return before;
  }

  bool accessibility = false;
  bool screen_recording = false;
  bool user_grants = false;
  int accessibility_prompts = 0;
  int screen_recording_requests = 0;
};

class PrivacyBackend : public platform::HeadlessBackend {
 public:
  platform::Privacy& privacy() override { return fake; }
  FakePrivacy fake;
};

class PermissionsTest : public ::testing::Test {
 protected:
  FakePrivacy& privacy() { return backend_->fake; }

 private:
  // Must stay above scoped_, because members are initialised in declaration order and scoped_ is
  // built from this pointer. The test keeps its own typed pointer so that privacy() can reach the
  // fake behind the installed backend.
  std::shared_ptr<PrivacyBackend> backend_ = std::make_shared<PrivacyBackend>();
  platform::ScopedBackend scoped_{backend_};
};

TEST_F(PermissionsTest, CheckReportsBothStatesAndReadyOnlyWhenBothAreGranted) {
  struct Case {
    bool accessibility, screen_recording;
    PermissionState expected_accessibility, expected_screen_recording;
    bool ready;
  };
  for (const auto& c : {Case{true, true, Granted, Granted, true}, Case{true, false, Granted, Denied, false},
                        Case{false, true, Denied, Granted, false}, Case{false, false, Denied, Denied, false}}) {
    privacy().accessibility = c.accessibility;
    privacy().screen_recording = c.screen_recording;
    const Permissions expected{c.expected_accessibility, c.expected_screen_recording, "mac", "current_process",
                               c.ready};
    EXPECT_EQ(permissions::check(), expected) << c.accessibility << c.screen_recording;
  }
  // The counters add up over all four cases, so one prompt in any of them would show here.
  EXPECT_EQ(privacy().accessibility_prompts + privacy().screen_recording_requests, 0) << "a check never prompts";
}

TEST_F(PermissionsTest, GrantedPermissionsAreNotRequestedAgain) {
  privacy().accessibility = true;
  privacy().screen_recording = false;
  EXPECT_EQ(permissions::request_accessibility(), Granted);
  EXPECT_EQ(privacy().accessibility_prompts, 0);
  EXPECT_FALSE(permissions::check().ready);

  privacy().screen_recording = true;
  EXPECT_EQ(permissions::request_screen_recording(), Granted);
  EXPECT_EQ(privacy().screen_recording_requests, 0);
  EXPECT_TRUE(permissions::check().ready);
}

TEST_F(PermissionsTest, RequestPromptsOnceAndReportsTheStateAfterIt) {
  struct Case {
    bool user_grants;
    PermissionState expected;
  };
  for (const auto& c : {Case{false, Denied}, Case{true, Granted}}) {
    // Assigns through the reference, so the installed backend keeps the same object while its
    // states and counters start again. Without this the second round would count two prompts
    // instead of one.
    privacy() = FakePrivacy{};
    privacy().user_grants = c.user_grants;
    // The request calls answer with the state before the user acts; the
    // result must come from a fresh check, not from them.
    EXPECT_EQ(permissions::request_screen_recording(), c.expected);
    EXPECT_EQ(permissions::request_accessibility(), c.expected);
    EXPECT_EQ(privacy().screen_recording_requests, 1);
    EXPECT_EQ(privacy().accessibility_prompts, 1);
    EXPECT_EQ(permissions::check().ready, c.user_grants);
  }
}

}  // namespace
}  // namespace cua
