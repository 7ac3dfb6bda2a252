/*
 * Pins down the JSON text of the session records, the errors for input that does not fit them, and
 * the texts shown for session and screen errors. Small builders supply a minimal and a filled
 * record; tests write them, compare the text character by character and read it back to an equal
 * record. Handwritten or edited JSON then goes to the decoders, whose messages are compared in
 * full. Field order, null handling and wording are thus part of what is checked, so changing one
 * of them means changing the expected text here. The tests share no state and can run in any
 * order.
 */
#include <gtest/gtest.h>

#include "cua/session.h"

namespace {

using cua::AppInfo;
using cua::AppObservation;
using cua::AppRisk;

// Sets only the two names. The rest keeps the defaults of AppInfo, so tests that use it check
// those defaults as well.
AppInfo bare_app() {
  AppInfo app;
  app.id = "com.example.Editor";
  app.display_name = "Editor";
  return app;
}

// Fills every field with a value that is easy to get wrong: negative numbers, the largest count,
// and a text with a line break and quotes that must be escaped.
AppInfo full_app() {
  AppInfo app = bare_app();
  app.path = "/Applications/Editor.app";
  app.is_running = true;
  app.last_used_date = -42;
  // The largest 64-bit unsigned value. Passed through a double it would become
  // 18446744073709551616, so a round trip shows that integers stay integers.
  app.use_count = 18446744073709551615ULL;
  app.pid = -7;
  app.risk = AppRisk::Elevated;
  app.warning = "line\none \"quoted\"";
  app.allow_persistent_approval = true;
  return app;
}

// Fills the fields with values that differ from their defaults, so one lost on the way back makes
// the records unequal.
AppObservation sample_observation() {
  AppObservation obs;
  obs.app = full_app();
  obs.is_frontmost = true;
  obs.text = "Window: \"Doc\", App: pid 7.\n\t0 text";
  // The null inside the control must survive: controls are kept as free JSON, not read into a
  // fixed record.
  obs.controls = {nlohmann::json::parse(R"({"role":"AXButton","index":0,"enabled":null})")};
  obs.controls_complete = true;
  obs.controls_scope = "observed_window";
  obs.observation_diagnostic = "notice";
  obs.observation_token = "0b5f8f3c-4d4e-4e0b-9a3a-6f1e2d3c4b5a";
  obs.indexed_target_projection = nlohmann::json::parse(R"({"schema":1,"candidates":[]})");
  obs.screenshot_data_url = "data:image/png;base64,AAAA";
  obs.width = 1280;
  obs.height = 800;
  obs.revision = 18446744073709551615ULL;
  // Only the start of a PNG signature, then 0 and 255 as the ends of the byte range. It is no
  // image, so reading it back shows that the decoder does not look inside.
  obs.png = {137, 80, 78, 71, 0, 255};
  return obs;
}

// An absent value keeps its key and is written as null; the key is not left out.
TEST(AppInfoJson, AbsentOptionalsAreWrittenAsNull) {
  EXPECT_EQ(cua::to_json(bare_app()),
            R"({"id":"com.example.Editor","display_name":"Editor","path":null,"is_running":false,)"
            R"("last_used_date":null,"use_count":null,"pid":null,"risk":"normal","warning":null,)"
            R"("allow_persistent_approval":false})");
}

TEST(AppInfoJson, WritesEveryFieldInDeclarationOrder) {
  // In a raw string the backslashes stand for themselves, so this expects the JSON escapes of the
  // line break and the quotes in the warning.
  EXPECT_EQ(cua::to_json(full_app()),
            R"({"id":"com.example.Editor","display_name":"Editor","path":"/Applications/Editor.app",)"
            R"("is_running":true,"last_used_date":-42,"use_count":18446744073709551615,"pid":-7,)"
            R"("risk":"elevated","warning":"line\none \"quoted\"","allow_persistent_approval":true})");
}

// The generic value sorts its keys, while to_json keeps the order of declaration. The two texts
// differ in order, so one cannot stand in for the other where text is compared.
TEST(AppInfoJson, GenericValueHasAllTenMembersInAscendingOrder) {
  EXPECT_EQ(cua::json::dump(cua::to_value(bare_app())),
            R"({"allow_persistent_approval":false,"display_name":"Editor","id":"com.example.Editor",)"
            R"("is_running":false,"last_used_date":null,"path":null,"pid":null,"risk":"normal",)"
            R"("use_count":null,"warning":null})");
}

TEST(AppInfoJson, RoundTrips) {
  // Covers both ends: optionals that are absent and optionals that are all set.
  for (const auto& app : {bare_app(), full_app()}) {
    auto back = cua::decode_app_info(cua::to_json(app));
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(*back, app);
  }
  auto list = cua::decode_app_list(cua::to_json(std::vector<AppInfo>{bare_app(), full_app()}));
  ASSERT_TRUE(list) << list.error();
  EXPECT_EQ(list->size(), 2u);
  // An empty list is an empty array, not null.
  EXPECT_EQ(cua::to_json(std::vector<AppInfo>{}), "[]");
}

// A null pid and a missing path both come back as absent, and the unknown member "extra" is
// skipped without an error.
TEST(AppInfoJson, OptionalFieldsMayBeMissingOrNull) {
  auto app = cua::decode_app_info(
      R"({"id":"x","display_name":"X","is_running":true,"risk":"forbidden","pid":null,"allow_persistent_approval":false,"extra":[1]})");
  ASSERT_TRUE(app) << app.error();
  EXPECT_FALSE(app->pid);
  EXPECT_FALSE(app->path);
  EXPECT_EQ(app->risk, AppRisk::Forbidden);
}

// Values are taken by position in the order of declaration: 12 is the seventh, the pid, and the
// last true is allow_persistent_approval.
TEST(AppInfoJson, ArrayFormIsAccepted) {
  auto app = cua::decode_app_info(R"(["x","X",null,false,null,null,12,"normal",null,true])");
  ASSERT_TRUE(app) << app.error();
  EXPECT_EQ(app->pid, 12);
  EXPECT_TRUE(app->allow_persistent_approval);
}

TEST(AppInfoJson, DecodingErrorsNameTheProblem) {
  struct Case {
    std::string text, error;
  };
  // Holds the required fields except risk. Alone it gives the missing-field error; the other cases
  // add a risk and one thing that is wrong.
  const std::string head = R"("id":"x","display_name":"X","is_running":true,"allow_persistent_approval":false)";
  // 2147483648 is one more than the largest i32, and -1 is below the range of a u64; both must be
  // refused rather than wrapped. A repeated key is an error even when both values agree.
  const Case cases[] = {
      {"{" + head + "}", "missing field `risk`"},
      {"{" + head + R"(,"risk":"risky"})", "unknown variant `risky`, expected one of `normal`, `elevated`, `forbidden`"},
      {"{" + head + R"(,"risk":"normal","pid":2147483648})", "invalid value: integer `2147483648`, expected i32"},
      {"{" + head + R"(,"risk":"normal","use_count":-1})", "invalid value: integer `-1`, expected u64"},
      {"{" + head + R"(,"risk":"normal","path":5})", "invalid type: integer `5`, expected a string"},
      {"{" + head + R"(,"risk":"normal","risk":"normal"})", "duplicate field `risk`"},
  };
  for (const auto& c : cases) {
    auto app = cua::decode_app_info(c.text);
    ASSERT_FALSE(app) << c.text;
    // Compared in full, so the decoder must not add a position or a path to the message.
    EXPECT_EQ(app.error(), c.error);
  }
}

TEST(AppObservationJson, RoundTrips) {
  const auto obs = sample_observation();
  const std::string text = cua::to_json(obs);
  // Only the end is compared: the revision keeps its 20 digits and the image bytes are written as
  // an array of numbers, not as encoded text. The round trip below covers the rest.
  EXPECT_TRUE(text.ends_with(R"("revision":18446744073709551615,"png":[137,80,78,71,0,255]})")) << text;
  auto back = cua::decode_app_observation(text);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, obs);
}

// Gives just the required fields. An empty PNG and a data URL without data are accepted, so
// decoding checks the form and not whether there is an image.
TEST(AppObservationJson, OptionalFieldsTakeTheirDefaults) {
  auto obs = cua::decode_app_observation(
      R"({"app":{"id":"x","display_name":"X","is_running":true,"risk":"normal","allow_persistent_approval":true},)"
      R"("text":"t","screenshot_data_url":"data:image/png;base64,","width":1,"height":2,"revision":3,"png":[]})");
  ASSERT_TRUE(obs) << obs.error();
  EXPECT_FALSE(obs->is_frontmost);
  EXPECT_TRUE(obs->controls.empty());
  EXPECT_FALSE(obs->controls_complete);
  EXPECT_EQ(obs->controls_scope, "");
  EXPECT_FALSE(obs->observation_diagnostic);
  EXPECT_EQ(obs->observation_token, "");
  // A missing projection becomes a JSON null, not an empty object.
  EXPECT_TRUE(obs->indexed_target_projection.is_null());
}

TEST(AppObservationJson, RequiredFieldsAndRangesAreChecked) {
  const std::string full = cua::to_json(sample_observation());
  // Takes one member out of a complete record, so the error can only be about that one. The edited
  // text has its keys sorted, which the decoder must accept in place of the written order.
  const auto without = [&](std::string_view key) {
    nlohmann::json v = nlohmann::json::parse(full);
    v.erase(std::string(key));
    return v.dump();
  };
  // Replaces one member; raw is JSON text, so a string needs its own quotes, as in the controls
  // case.
  const auto with = [&](std::string_view key, std::string_view raw) {
    nlohmann::json v = nlohmann::json::parse(full);
    v[std::string(key)] = nlohmann::json::parse(raw);
    return v.dump();
  };
  struct Case {
    std::string text, error;
  };
  // 256 is one more than a u8 holds and 4294967296 one more than a u32. The last case fails inside
  // the nested app, and its message comes through unchanged, with no mention of the outer field.
  const Case cases[] = {
      {without("png"), "missing field `png`"},
      {without("app"), "missing field `app`"},
      {without("text"), "missing field `text`"},
      {with("png", "[1,256]"), "invalid value: integer `256`, expected u8"},
      {with("width", "-1"), "invalid value: integer `-1`, expected u32"},
      {with("height", "4294967296"), "invalid value: integer `4294967296`, expected u32"},
      {with("controls", "{}"), "invalid type: map, expected a sequence"},
      {with("controls", R"("x")"), R"(invalid type: string "x", expected a sequence)"},
      {with("app", R"({"id":"x"})"), "missing field `display_name`"},
  };
  for (const auto& c : cases) {
    auto obs = cua::decode_app_observation(c.text);
    // Shows the expected error instead of the input, which is nearly the whole record.
    ASSERT_FALSE(obs) << c.error;
    EXPECT_EQ(obs.error(), c.error);
  }
}

TEST(PermissionsJson, WritesAndReadsAllFiveFields) {
  // ready is a field of its own: it is written and read as given, and leaving it out below is an
  // error, not a reason to work it out from the two permission states.
  cua::Permissions p{cua::PermissionState::Granted, cua::PermissionState::Unknown, "mac", "current_process", false};
  const std::string text = cua::to_json(p);
  EXPECT_EQ(text, R"({"accessibility":"granted","screen_recording":"unknown","platform":"mac","executor":"current_process","ready":false})");
  EXPECT_EQ(*cua::decode_permissions(text), p);
  auto missing = cua::decode_permissions(R"({"accessibility":"granted","screen_recording":"denied","platform":"mac","executor":"x"})");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "missing field `ready`");
  auto bad = cua::decode_permissions(R"({"accessibility":"maybe","screen_recording":"denied","platform":"mac","executor":"x","ready":true})");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "unknown variant `maybe`, expected one of `granted`, `denied`, `unknown`");
  // A null in place of the whole record is an error; it does not give a record of defaults.
  EXPECT_FALSE(cua::decode_permissions("null"));
}

// The texts are built by the factories and display, so each case checks both the choice of kind
// and its wording.
TEST(ErrorDisplay, EveryCaseHasItsFixedText) {
  using cua::AppError;
  using cua::SessionError;
  struct Case {
    std::string shown, expected;
  };
  // An application error gets no second prefix when a session error wraps it. For input errors the
  // kind decides the text: Backend adds the hint about the macOS permission, Failed does not.
  const Case cases[] = {
      {SessionError::app(AppError::invalid_app("x")).display(), "Invalid app: x"},
      {SessionError::app(AppError::ambiguous("x")).display(), "application identifier is ambiguous: x"},
      {SessionError::app(AppError::not_allowed("Brisq")).display(), "application is not allowed for Computer Use: Brisq"},
      {SessionError::app(AppError::launch("x")).display(), "could not launch or activate application: x"},
      {SessionError::app(AppError::discovery("x")).display(), "application discovery failed: x"},
      {SessionError::semantic("x").display(), "semantic UI state is unavailable: x"},
      {SessionError::input({cua::InputError::Kind::Backend, "x"}).display(),
       "could not initialize input backend: x (on macOS, grant Accessibility permission in System Settings \u2192 Privacy & Security)"},
      {SessionError::input({cua::InputError::Kind::Failed, "x"}).display(), "input failed: x"},
      {SessionError::capture("x").display(), "screen capture failed: x"},
      {SessionError::no_app_state("Notes").display(), "Notes has no current app state; call get_app_state first"},
      {SessionError::invalid_action("x").display(), "invalid computer-use action: x"},
      {SessionError::session_locked().display(), "Computer Use paused because the interactive login session is locked"},
      {SessionError::service("x").display(), "Computer Use service error: x"},
      {cua::ScreenError::no_monitors().display(), "no monitors found"},
      {cua::ScreenError::capture("x").display(), "capture failed: x"},
      {cua::ScreenError::encode("x").display(), "png encode failed: x"},
  };
  // EXPECT lets the loop go on, so one run reports every text that differs.
  for (const auto& c : cases) EXPECT_EQ(c.shown, c.expected);
}

}  // namespace

namespace {

// The byte 0xff cannot occur in UTF-8. The json library's own dump throws on such text by default,
// so this checks that neither building the value nor cua::json::dump does.
TEST(AppInfoJson, GenericValueKeepsInvalidUtf8WithoutThrowing) {
  AppInfo app = bare_app();
  app.display_name = "Bad\xff";
  const auto v = cua::to_value(app);
  // The value still holds the raw byte; the replacement happens only when it is written out.
  EXPECT_EQ(v["display_name"].get<std::string>(), "Bad\xff");
  // The bad byte comes out as EF BF BD, the UTF-8 form of the replacement character U+FFFD, so the
  // output is valid but the original byte cannot be recovered from it.
  EXPECT_NE(cua::json::dump(v).find("\"display_name\":\"Bad\xef\xbf\xbd\""), std::string::npos);
}

}  // namespace
