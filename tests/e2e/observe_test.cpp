// Observing applications through the real client and helper service on the
// default simulated desktop, each test with a private HOME.
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <sstream>

#include <nlohmann/json.hpp>

#include "process.h"

namespace {

using namespace std::chrono_literals;

// Runs the client binary on a simulated desktop kept under a temporary HOME and checks what the
// observing commands print. Tests call client() and mostly hand its result to summaries(), which
// parses standard output, while sim() drives the same desktop from outside to set it up, lock it
// or shut it down. The two meet through home_: client() passes it as HOME and sim() names the
// .brisq-cua-sim directory under it. TearDown shuts the desktop down while that directory still
// exists.
class ObserveEndToEnd : public ::testing::Test {
 protected:
  testlib::RunResult client(const std::vector<std::string>& args) {
    testlib::RunOptions options;
    options.extra_env["HOME"] = home_.path();
    // Values inherited from the calling shell are removed, so the run depends on the private HOME
    // and not on the developer's own settings.
    options.unset_env = {"BRISQ_CUA_SIM_DIR", "BRISQ_CUA_SERVICE_BIN", "BRISQ_CUA_DIAGNOSTICS"};
    options.timeout = 90s;
    auto r = testlib::run(testlib::bin("brisq-cua-client"), args, options);
    EXPECT_FALSE(r.timed_out);
    return r;
  }
  testlib::RunResult sim(const std::vector<std::string>& args) {
    testlib::RunOptions options;
    options.extra_env["BRISQ_CUA_SIM_DIR"] = home_.path() + "/.brisq-cua-sim";
    return testlib::run(testlib::bin("brisq-cua-sim"), args, options);
  }
  void TearDown() override { sim({"shutdown"}); }

  // Parsing runs with exceptions off, so bad output gives a discarded value instead of throwing.
  // The checks here do not stop the test; callers assert the size before they index.
  static nlohmann::json summaries(const testlib::RunResult& r) {
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_TRUE(r.out.ends_with("\n"));
    return nlohmann::json::parse(r.out, nullptr, false);
  }

  testlib::TempDir home_;
};

TEST_F(ObserveEndToEnd, ObserveSummarisesOneObservation) {
  const auto r = client({"observe", "TextEdit"});
  // Matching the whole line also fixes the key order, which parsing would lose. Only the time,
  // byte counts and revision may vary.
  EXPECT_TRUE(std::regex_match(r.out, std::regex(R"(\[\{"app_id":"com\.apple\.TextEdit","elapsed_ms":\d+,)"
                                                 R"("has_data_url":true,"height":560,"png_bytes":\d+,"revision":\d+,)"
                                                 R"("semantic_text_bytes":\d+,"width":800\}\]\n)")))
      << r.out << r.err;
  const auto s = summaries(r);
  ASSERT_EQ(s.size(), 1u);
  EXPECT_GT(s[0]["png_bytes"].get<std::uint64_t>(), 0u);
  EXPECT_GT(s[0]["semantic_text_bytes"].get<std::uint64_t>(), 0u);
}

TEST_F(ObserveEndToEnd, TwoObservationsOfAnUnchangedWindowAgree) {
  const auto s = summaries(client({"observe-twice", "com.apple.TextEdit"}));
  ASSERT_EQ(s.size(), 2u);
  // elapsed_ms is left out because it differs from run to run. An equal revision means that
  // looking again does not count as a change.
  for (const char* key : {"app_id", "width", "height", "png_bytes", "revision"}) {
    EXPECT_EQ(s[0][key], s[1][key]) << key;
  }
  // The second text is a difference from the first.
  EXPECT_LT(s[1]["semantic_text_bytes"].get<std::uint64_t>(), s[0]["semantic_text_bytes"].get<std::uint64_t>());
}

TEST_F(ObserveEndToEnd, ObserveTextPrintsTheEditorsFullTree) {
  const auto r = client({"observe-text", "TextEdit"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // If the golden file cannot be opened, golden stays empty and the comparison fails for any
  // non-empty output.
  std::ifstream in(std::string(CUA_SOURCE_DIR) + "/tests/e2e/golden/textedit_observe_text.txt");
  std::stringstream golden;
  golden << in.rdbuf();
  // The process ID changes with each run, so "App: pid 4242." becomes "App: pid {pid}." before
  // comparing. Only the first match is replaced; a second one would show up as a difference.
  const std::string out = std::regex_replace(r.out, std::regex("App: pid [0-9]+\\."), "App: pid {pid}.",
                                             std::regex_constants::format_first_only);
  EXPECT_EQ(out, golden.str());
}

TEST_F(ObserveEndToEnd, AnApplicationWhoseWindowIsHiddenIsReopened) {
  const auto s = summaries(client({"observe", "Weather"}));
  ASSERT_EQ(s.size(), 1u);
  EXPECT_EQ(s[0]["app_id"], "org.brisq.sim.weather");
  EXPECT_EQ(s[0]["width"], 500);
}

TEST_F(ObserveEndToEnd, ALockedSessionPausesObserving) {
  ASSERT_EQ(sim({"init"}).exit_code, 0);
  ASSERT_EQ(sim({"lock"}).exit_code, 0);
  const auto r = client({"observe", "TextEdit"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err,
            "Computer Use service error: Computer Use paused because the interactive login session is locked\n");
}

TEST_F(ObserveEndToEnd, PermissionsAreTheServicesOwn) {
  for (const char* command : {"permissions", "request-permissions"}) {
    const auto r = client({command});
    EXPECT_EQ(r.exit_code, 0) << command << r.err;
    // Compared as text because the keys are not in alphabetical order, and parsing into
    // nlohmann::json would sort them.
    EXPECT_EQ(r.out,
              R"({"accessibility":"granted","screen_recording":"granted","platform":"mac","executor":"service",)"
              R"("ready":true})"
              "\n")
        << command;
  }
}

TEST_F(ObserveEndToEnd, TheRpcModeObservesWithTheSameSession) {
  const auto r = client({"rpc-read-only", "TextEdit"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const auto report = nlohmann::json::parse(r.out, nullptr, false);
  ASSERT_TRUE(report.is_object()) << r.out;
  EXPECT_EQ(report["resolvedAppId"], "com.apple.TextEdit");
  const auto& obs = report["observations"];
  ASSERT_EQ(obs.size(), 2u);
  for (const auto& o : obs) {
    EXPECT_EQ(o["width"], 800);
    EXPECT_EQ(o["hasScreenshot"], true);
  }
  EXPECT_EQ(obs[0]["revision"], obs[1]["revision"]);
  // Both observations ask for the full tree.
  EXPECT_EQ(obs[0]["textBytes"], obs[1]["textBytes"]);
}

TEST_F(ObserveEndToEnd, InspectionWritesWhatTheModelSees) {
  testlib::RunOptions options;
  options.extra_env["HOME"] = home_.path();
  options.unset_env = {"BRISQ_CUA_SIM_DIR"};
  options.timeout = 90s;
  const std::string out = home_.path() + "/seen";
  const auto r = testlib::run(testlib::bin("brisq-cua-inspect"), {"com.apple.TextEdit", out}, options);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.out.find("com.apple.TextEdit"), std::string::npos);
  EXPECT_NE(r.out.find("text entry area (settable, string)"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Model image: " + out + "/observation.png\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Observation: " + out + "/observation.json\n"), std::string::npos) << r.out;

  std::ifstream image(out + "/observation.png", std::ios::binary);
  std::string png((std::istreambuf_iterator<char>(image)), std::istreambuf_iterator<char>());
  ASSERT_GT(png.size(), 8u);
  // A PNG file opens with an eight-byte signature whose bytes 1 to 3 spell "PNG"; the size check
  // above asks for more than that signature.
  EXPECT_EQ(png.substr(1, 3), "PNG");
  std::ifstream record(out + "/observation.json");
  const auto json = nlohmann::json::parse(record, nullptr, false);
  ASSERT_TRUE(json.is_object());
  EXPECT_EQ(json["png_bytes"], png.size());
  // The record keeps the image's size but not its bytes, which are in observation.png.
  EXPECT_EQ(json["observation"]["png"], nlohmann::json::array());
  EXPECT_EQ(json["observation"]["width"], 800);
  EXPECT_EQ(json["observation"]["app"]["id"], "com.apple.TextEdit");
}

}  // namespace
