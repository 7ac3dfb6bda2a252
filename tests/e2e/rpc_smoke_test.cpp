// The two smoke commands as a person runs them, against stand-ins for the
// helper's RPC mode on a private simulated desktop (whose clipboard the paste
// command fingerprints). After every run no helper may be left.
#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>

#include "process.h"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// Runs the client's rpc-read-only and rpc-paste-synthetic commands and checks the JSON report, the
// evidence lines on standard error and the exit status. SmokeRun::client() selects the helper
// binary through BRISQ_CUA_SERVICE_BIN and, once the client has ended, looks for surviving
// helpers, which relies on SetUp having made the test process adopt orphans. RealServiceSmokeRun
// reuses this with brisq-cua-service and adds sim() to arrange and inspect the desktop. Both sides
// find that desktop through the HOME in home_, so a test arranges it first, then runs the client,
// then compares.
const std::string kMarker = "BRISQ_SmokeMarkerABCDEF";

// nlohmann::json keeps object keys sorted, so the expected lists are in ascending order. Comparing
// the whole list catches an extra key as well as a missing one.
std::vector<std::string> keys_of(const json& object) {
  std::vector<std::string> keys;
  for (const auto& [key, value] : object.items()) keys.push_back(key);
  return keys;
}

class SmokeRun : public ::testing::Test {
 protected:
  void SetUp() override {
    // Makes this process the adoptive parent of orphaned descendants. Without it, a helper that
    // outlived the client would be handed to another process and children_of() would not list it.
    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    // The temporary stream is destroyed at the end of the statement, so the file is complete
    // before a client starts.
    std::ofstream(home_.path() + "/fixture-marker") << kMarker << "\n";
  }

  testlib::RunResult client(const std::string& service, const std::vector<std::string>& args) {
    testlib::RunOptions options;
    options.timeout = 90s;
    options.extra_env = {{"HOME", home_.path()}, {"BRISQ_CUA_SERVICE_BIN", testlib::bin(service)}};
    const auto result = testlib::run(testlib::bin("brisq-cua-client"), args, options);
    EXPECT_FALSE(result.timed_out);
    expect_no_helper_left();
    return result;
  }

  // The simulated desktop's own application processes may stay; a helper may not.
  static void expect_no_helper_left() {
    for (const int pid : testlib::children_of(::getpid())) {
      std::error_code ec;
      // The link in /proc names the binary that is running. If the process has gone or is a
      // zombie, the link cannot be read, exe is empty and the child passes as no longer running.
      const std::string exe =
          std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec).filename().string();
      EXPECT_FALSE(exe.starts_with("cua-rpc-") || exe == "brisq-cua-service")
          << exe << " outlived the client";
    }
    // Collects children that have exited, without waiting for live ones: WNOHANG returns 0 while
    // some still run and -1 when there are none, and both end the loop.
    while (::waitpid(-1, nullptr, WNOHANG) > 0) {
    }
  }

  testlib::TempDir home_;
};

TEST_F(SmokeRun, ReadOnlyWithoutAnApplicationHasFourMembers) {
  const auto r = client("cua-rpc-fixture", {"rpc-read-only"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const json report = json::parse(r.out);
  EXPECT_EQ(keys_of(report), (std::vector<std::string>{"apiVersion", "appCount", "connectMs", "listMs"}));
  EXPECT_EQ(report["apiVersion"], "BrisqComputerUseRPC-1");
  EXPECT_EQ(report["appCount"], 2);
  EXPECT_EQ(r.err, "");
}

TEST_F(SmokeRun, ReadOnlyWithTheFixtureObservesTwice) {
  const auto r = client("cua-rpc-fixture", {"rpc-read-only", "org.brisq.cua.fixture"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const json report = json::parse(r.out);
  EXPECT_EQ(keys_of(report), (std::vector<std::string>{"apiVersion", "appCount", "connectMs", "listMs",
                                                       "observations", "resolveMs", "resolvedAppId"}));
  EXPECT_EQ(report["resolvedAppId"], "org.brisq.cua.fixture");
  ASSERT_EQ(report["observations"].size(), 2u);
  for (std::size_t i = 0; i < 2; ++i) {
    const json& obs = report["observations"][i];
    EXPECT_EQ(keys_of(obs), (std::vector<std::string>{"elapsedMs", "hasScreenshot", "height", "imageUrlBytes",
                                                      "revision", "textBytes", "width"}));
    // The stand-in's URL is exactly the 22-byte prefix: still a screenshot.
    EXPECT_EQ(obs["hasScreenshot"], true);
    EXPECT_EQ(obs["imageUrlBytes"], 22);
    // The revision is 1 in the first entry and 2 in the second, so one observation reported twice
    // would fail here.
    EXPECT_EQ(obs["revision"], i + 1);
  }
}

TEST_F(SmokeRun, PasteChecksAllThreeFormats) {
  const auto r = client("cua-rpc-fixture", {"rpc-paste-synthetic", kMarker});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const json result = json::parse(r.out);
  EXPECT_EQ(result["paidApiCalls"], 0);
  ASSERT_EQ(result["checks"].size(), 3u);
  const char* formats[] = {"text", "html", "markdown"};
  for (std::size_t i = 0; i < 3; ++i) {
    json check = result["checks"][i];
    EXPECT_TRUE(check["elapsedMs"].is_number_unsigned());
    // The time varies, so it is checked for type and then removed. The rest is compared as a whole
    // object, which makes an unexpected member fail too.
    check.erase("elapsedMs");
    EXPECT_EQ(check, (json{{"format", formats[i]},
                           {"verifiedText", true},
                           {"richStyleRequired", i != 0},
                           {"verifiedStyle", true},
                           {"clipboardPreserved", true}}));
  }
  // Evidence: initial, focused, and one "selected" line per format, each one JSON object.
  std::vector<std::string> phases;
  std::istringstream lines(r.err);
  for (std::string line; std::getline(lines, line);) {
    const json evidence = json::parse(line);
    ASSERT_TRUE(evidence.is_object()) << line;
    // Joins phase and format, so "selected" with "html" becomes "selected:html"; lines without a
    // format keep the bare phase.
    phases.push_back(evidence["phase"].get<std::string>() +
                     (evidence.contains("format") ? ":" + evidence["format"].get<std::string>() : ""));
  }
  EXPECT_EQ(phases, (std::vector<std::string>{"initial", "focused", "selected:text", "selected:html",
                                              "selected:markdown"}));
}

TEST_F(SmokeRun, CancelledPasteIsReported) {
  const auto r = client("cua-rpc-fixture", {"rpc-paste-synthetic", "--cancel-during-paste", kMarker});
  // "--cancel-during-paste" as argument 2 is taken as the marker, and refused.
  EXPECT_EQ(r.err, "an explicit synthetic fixture marker is required\n");

  const auto run = client("cua-rpc-fixture", {"rpc-paste-synthetic", kMarker, "--cancel-during-paste"});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  json result = json::parse(run.out);
  EXPECT_TRUE(result["elapsedMs"].is_number_unsigned());
  result.erase("elapsedMs");
  // A cancelled paste reports that delivery may have occurred; it does not promise that nothing
  // reached the application.
  EXPECT_EQ(result,
            (json{{"cancelled", true}, {"clipboardPreserved", true}, {"deliveryMayHaveOccurred", true}}));
}

// One row per way the smoke commands refuse or fail: nothing on standard
// output, the message as the last line of standard error, exit status 1.
TEST_F(SmokeRun, FailureRows) {
  const struct {
    const char* service;
    std::vector<std::string> args;
    // Expected last line, without its newline. The loop also picks its extra checks by this text,
    // so rewording a row can switch one of them off.
    std::string message;
  } rows[] = {
      {"cua-rpc-report",
       {"rpc-paste-synthetic", "BRISQ_short"},
       "an explicit synthetic fixture marker is required"},
      {"cua-rpc-report",
       {"rpc-paste-synthetic", "BRISQ_has-a-hyphen-inside"},
       "an explicit synthetic fixture marker is required"},
      {"cua-rpc-report", {"rpc-paste-synthetic"}, "synthetic marker is required"},
      {"cua-rpc-fixture",
       {"rpc-paste-synthetic", "BRISQ_SomeOtherMarker1"},
       "synthetic fixture marker not found; no action dispatched"},
      {"cua-rpc-fixture-outside",
       {"rpc-paste-synthetic", kMarker},
       "synthetic editable marker is not in a text entry area; no action dispatched"},
      {"cua-rpc-fixture-plain",
       {"rpc-paste-synthetic", kMarker},
       "synthetic html paste check failed: expectedText=true, expectedStyle=false, clipboardPreserved=true, "
       "originalMarkerPresent=true, isFrontmost=true"},
      {"cua-rpc-fixture-fast",
       {"rpc-paste-synthetic", kMarker, "--cancel-during-paste"},
       "cancelled paste check failed: stopped=false, clipboardPreserved=true"},
      {"cua-rpc-fixture-nopath",
       {"rpc-read-only", "org.brisq.cua.fixture"},
       "resolved app has no canonical path"},
      {"cua-rpc-fixture-nopath", {"rpc-paste-synthetic", kMarker}, "synthetic app has no canonical path"},
      {"cua-rpc-empty-frame", {"rpc-read-only"}, "native CUA frame exceeds size limit or is empty"},
      {"cua-rpc-fraction-code", {"rpc-read-only"}, "invalid RPC error code"},
      {"cua-rpc-string-id", {"rpc-read-only"}, "native CUA response version or ID mismatch"},
      {"cua-rpc-other-pid", {"rpc-read-only"}, "native CUA handshake version or helper PID mismatch"},
      {"cua-rpc-report", {"rpc-read-only"}, "listApps did not return an array"},
  };
  for (const auto& row : rows) {
    // The inner parentheses build a std::string first; adding the literal directly to the const
    // char* would not compile.
    SCOPED_TRACE(row.service + (" " + row.args.back()));
    const auto r = client(row.service, row.args);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, "");
    // Only the end is compared because evidence lines may come before the message.
    ASSERT_TRUE(r.err.ends_with(row.message + "\n")) << r.err;
    // These prefixes select the three rows refused for their marker argument. Exact equality means
    // that output from a started helper, or an evidence line, fails the row.
    if (row.message.starts_with("an explicit") || row.message.starts_with("synthetic marker")) {
      EXPECT_EQ(r.err, row.message + "\n") << "a helper was started";
    }
    // The "focused" evidence line belongs to the step after the click, so its absence shows that
    // the run stopped earlier. The search text has no spaces because the evidence is compact JSON.
    if (row.message.find("no action dispatched") != std::string::npos) {
      EXPECT_EQ(r.err.find("\"phase\":\"focused\""), std::string::npos) << "a click was sent";
    }
  }
}

// The same commands against the real helper service on a private simulated
// desktop, where the click, the selection and the pastes act on the fixture.
class RealServiceSmokeRun : public SmokeRun {
 protected:
  // The desktop outlives the client, so it is stopped here, before home_ is destroyed. sim()
  // expects exit status 0, so a failed shutdown fails the test.
  void TearDown() override { sim({"shutdown"}); }

  testlib::RunResult sim(const std::vector<std::string>& args) {
    testlib::RunOptions options;
    options.extra_env = {{"HOME", home_.path()}};
    // With the variable gone, the tool has to find the desktop through HOME.
    options.unset_env = {"BRISQ_CUA_SIM_DIR"};
    const auto r = testlib::run(testlib::bin("brisq-cua-sim"), args, options);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    return r;
  }

  testlib::RunResult run(const std::vector<std::string>& args) { return client("brisq-cua-service", args); }

  // The clipboard's items; its change count moves with every write, restores included.
  std::string clipboard_items() {
    const std::string shown = sim({"clipboard", "show"}).out;
    // Drops the first line, which carries the change count. If there is no newline, npos + 1 wraps
    // to 0 and the whole text is kept.
    return shown.substr(shown.find('\n') + 1);
  }

  // The evidence lines on standard error, by phase ("selected:html" for a format).
  static std::map<std::string, json> evidence(const std::string& err) {
    std::map<std::string, json> by_phase;
    std::istringstream lines(err);
    for (std::string line; std::getline(lines, line);) {
      const json e = json::parse(line);
      // A later line with the same key replaces the earlier one, and the map does not keep the
      // order in which lines were written.
      by_phase[e["phase"].get<std::string>() + (e.contains("format") ? ":" + e["format"].get<std::string>() : "")] = e;
    }
    return by_phase;
  }
};

TEST_F(RealServiceSmokeRun, ReadOnlyListsAndObservesTheFixtureTwice) {
  const auto bare = run({"rpc-read-only"});
  ASSERT_EQ(bare.exit_code, 0) << bare.err;
  const json listed = json::parse(bare.out);
  EXPECT_EQ(keys_of(listed), (std::vector<std::string>{"apiVersion", "appCount", "connectMs", "listMs"}));
  EXPECT_GT(listed["appCount"], 0);

  const auto r = run({"rpc-read-only", "org.brisq.cua.fixture"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const json report = json::parse(r.out);
  EXPECT_EQ(report["resolvedAppId"], "org.brisq.cua.fixture");
  ASSERT_EQ(report["observations"].size(), 2u);
  for (const json& obs : report["observations"]) {
    EXPECT_EQ(obs["hasScreenshot"], true);
    // The URL prefix alone is 22 bytes, so a larger count means image data follows it.
    EXPECT_GT(obs["imageUrlBytes"], 22);
    EXPECT_GT(obs["textBytes"], 0);
    EXPECT_EQ(obs["width"], 640);
    EXPECT_EQ(obs["height"], 420);
  }
  // Nothing changed between the two looks.
  EXPECT_EQ(report["observations"][0]["revision"], report["observations"][1]["revision"]);
}

TEST_F(RealServiceSmokeRun, PasteArrivesStyledInAllThreeFormatsAndLeavesTheClipboard) {
  // Puts the marker on the real desktop. The file written by SetUp does not do that: the last test
  // skips this command and gets "synthetic fixture marker not found".
  sim({"fixture-marker", kMarker});
  // Taken after the desktop is arranged and before the client runs. Comparing it at the end checks
  // the clipboard independently of the client's own clipboardPreserved.
  const std::string clipboard = clipboard_items();
  const auto r = run({"rpc-paste-synthetic", kMarker});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const json result = json::parse(r.out);
  EXPECT_EQ(result["paidApiCalls"], 0);
  ASSERT_EQ(result["checks"].size(), 3u);
  for (const json& check : result["checks"]) {
    EXPECT_EQ(check["verifiedText"], true) << check;
    EXPECT_EQ(check["verifiedStyle"], true) << check;
    EXPECT_EQ(check["clipboardPreserved"], true) << check;
  }
  // The click on the marker's element is what focused the text area.
  const auto phases = evidence(r.err);
  ASSERT_TRUE(phases.contains("initial") && phases.contains("focused")) << r.err;
  // Without this check, a text area that had focus from the start would also satisfy the next
  // line.
  EXPECT_EQ(phases.at("initial")["focusedTextEntry"], false);
  EXPECT_EQ(phases.at("focused")["focusedTextEntry"], true);
  EXPECT_EQ(clipboard_items(), clipboard);
}

TEST_F(RealServiceSmokeRun, CancelledPasteRestoresTheClipboardAndStopsTheHelper) {
  sim({"fixture-marker", kMarker});
  const std::string clipboard = clipboard_items();
  const auto r = run({"rpc-paste-synthetic", kMarker, "--cancel-during-paste"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  json result = json::parse(r.out);
  result.erase("elapsedMs");
  EXPECT_EQ(result,
            (json{{"cancelled", true}, {"clipboardPreserved", true}, {"deliveryMayHaveOccurred", true}}));
  EXPECT_EQ(clipboard_items(), clipboard);
}

// The fixture's refusals on the real desktop: no action, so no click.
TEST_F(RealServiceSmokeRun, AFixtureWithoutAnEditableMarkerGetsNoClick) {
  // The marker sits in static text while the text area is empty, so the marker can be found but is
  // not editable. In these initialisers a list of pairs that start with a string becomes an object
  // and other lists become arrays, hence the extra braces around single windows and children.
  const json fixture = {
      {"bundle_id", "org.brisq.cua.fixture"},
      {"name", "CUA Synthetic Fixture"},
      {"bundle", "Applications/CUA Synthetic Fixture.app"},
      {"running", true},
      {"windows",
       {{{"number", 901},
         {"title", "CUA Synthetic Fixture"},
         {"frame", {400, 300, 640, 420}},
         {"children",
          {{{"role", "AXStaticText"}, {"value", kMarker}, {"frame", {20, 36, 300, 24}}},
           {{"role", "AXTextArea"},
            {"identifier", "fixture-text"},
            {"value", ""},
            {"settable", {"AXValue"}},
            {"frame", {20, 70, 600, 260}}}}}}}}};
  // The window starts at 400,300 and measures 640 by 420, so it ends at 1040,720 and lies wholly
  // on the 1440 by 900 display.
  const json outside = {{"displays", {{{"id", 1}, {"frame", {0, 0, 1440, 900}}, {"scale", 1}}}},
                        {"applications", {fixture}},
                        {"frontmost", "org.brisq.cua.fixture"}};
  const std::string scene = home_.path() + "/outside.json";
  std::ofstream(scene) << outside.dump();

  const struct {
    std::vector<std::string> arrange;  // brisq-cua-sim command, if any
    std::string message;
  } rows[] = {
      {{}, "synthetic fixture marker not found; no action dispatched"},
      {{"init", scene}, "synthetic editable marker is not in a text entry area; no action dispatched"},
  };
  // Both rows share one desktop, so their order matters: the first needs it without a marker, and
  // the second then loads the scene that has one.
  for (const auto& row : rows) {
    SCOPED_TRACE(row.message);
    if (!row.arrange.empty()) sim(row.arrange);
    const auto r = run({"rpc-paste-synthetic", kMarker});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, "");
    ASSERT_TRUE(r.err.ends_with(row.message + "\n")) << r.err;
    EXPECT_EQ(r.err.find("\"phase\":\"focused\""), std::string::npos) << "a click was sent";
  }
}

}  // namespace
