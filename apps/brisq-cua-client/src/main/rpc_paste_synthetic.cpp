// rpc-paste-synthetic: drive the synthetic fixture through the helper's
// action methods, paste text, HTML and Markdown into its field (or cancel one
// paste in flight) and prove the user's clipboard unchanged. Nothing is
// dispatched unless the fixture shows the caller's marker in a text entry area.
#include <charconv>
#include <thread>

#include "client.h"
#include "cua/pasteboard.h"
#include "cua/time.h"
#include "output.h"
#include "rpc_calls.h"

namespace client {
namespace {

using cua::json::Result;
using Json = nlohmann::json;

constexpr std::string_view kFixtureId = "org.brisq.cua.fixture";
constexpr std::string_view kMarkerPrefix = "BRISQ_";
// The prefix counts too: BRISQ_ takes 6 bytes, so at least 10 more must follow.
constexpr std::size_t kMinMarkerBytes = 16;
// Counted from the start of the worker, just before the paste call. A paste that completes sooner
// counts as not stopped and fails the check.
constexpr std::chrono::milliseconds kCancelAfter{100};

// One paste format and what proves it arrived. With marker BRISQ_ABCDEFGHIJ the html entry sends
// <p><b>BRISQ_ABCDEFGHIJ_HTML</b></p> and then looks for BRISQ_ABCDEFGHIJ_HTML in the observed
// text. When rich is set, the fixture must also report bold styling.
struct Format {
  std::string_view name;
  std::string_view before;  // payload = before + marker + suffix + after
  std::string_view suffix;
  std::string_view after;
  bool rich;
};
// The suffixes must stay distinct, or text left by an earlier paste could pass for the result of a
// later one.
constexpr std::array<Format, 3> kFormats{{{"text", "", "_TEXT", "", false},
                                          {"html", "<p><b>", "_HTML", "</b></p>", true},
                                          {"markdown", "**", "_MARKDOWN", "**", true}}};

// Accepts ASCII letters, digits and underscores after the prefix, so the marker can stand inside
// the HTML payloads without escaping. The ranges are spelled out to keep the test independent of
// the locale.
bool marker_is_valid(std::string_view marker) {
  if (marker.size() < kMinMarkerBytes || !marker.starts_with(kMarkerPrefix)) return false;
  return std::all_of(marker.begin(), marker.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
  });
}

// Lines at "\n" without a trailing "\r"; a final line feed starts no new line.
std::vector<std::string_view> text_lines(std::string_view text) {
  // The views point into the caller's text, which must outlive them. "a\r\nb\n" gives "a" and "b",
  // "a\n\nb" keeps its empty middle line, and empty text gives no lines at all.
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const std::size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return lines;
}

// What the smoke test reads from one observation's text.
struct TextView {
  // Found anywhere in the text, so it can be true while marker_element is empty. drive_fixture
  // reports these two cases with different messages.
  bool marker_present = false;
  // This and focused_text_entry only feed the evidence lines; no check depends on them.
  bool fixture_window = false;
  bool focused_text_entry = false;
  std::optional<std::uint32_t> marker_element;
};

// Reads a whole word as an unsigned 32-bit number, with one leading plus allowed. "12" and "+12"
// give 12; "12a", "-1", an empty word and 4294967296 give nothing.
std::optional<std::uint32_t> parse_index(std::string_view word) {
  if (word.starts_with('+')) word.remove_prefix(1);
  std::uint32_t value = 0;
  const auto [end, ec] = std::from_chars(word.data(), word.data() + word.size(), value);
  if (word.empty() || ec != std::errc() || end != word.data() + word.size()) return std::nullopt;
  return value;
}

// The first line that names a text entry area and holds the marker decides. Its first word is
// taken as the element index: "  12 text entry area BRISQ_ABCDEFGHIJ" gives 12. If that word is
// not a number the search ends with nothing, without trying later lines.
std::optional<std::uint32_t> marker_element_index(const std::vector<std::string_view>& lines,
                                                  std::string_view marker) {
  for (const auto line : lines) {
    if (line.find(" text entry area") == std::string_view::npos ||
        line.find(marker) == std::string_view::npos)
      continue;
    const std::size_t start = line.find_first_not_of(" \t");
    if (start == std::string_view::npos) return std::nullopt;
    const std::size_t end = line.find_first_of(" \t", start);
    return parse_index(line.substr(start, end == std::string_view::npos ? end : end - start));
  }
  return std::nullopt;
}

TextView read_text(const std::string& text, std::string_view marker) {
  const auto lines = text_lines(text);
  TextView view;
  view.marker_present = text.find(marker) != std::string::npos;
  if (!lines.empty()) {
    std::string first(lines.front());
    // With the spaces gone, a title written "CUA Synthetic Fixture" and one written without spaces
    // both match.
    std::erase(first, ' ');
    view.fixture_window = first.find("CUASyntheticFixture") != std::string::npos;
    // Focus is read from the last line alone, which must both start with the focus sentence and
    // name a text entry area.
    const std::string_view last = lines.back();
    view.focused_text_entry = last.size() > 21 && last.starts_with("The focused UI element") &&
                              last.find("text entry area") != std::string_view::npos;
  }
  view.marker_element = marker_element_index(lines, marker);
  return view;
}

void write_evidence(Json evidence) { print_evidence(cua::json::dump(evidence)); }

std::string word(bool b) { return b ? "true" : "false"; }

// One fixture session: the path of the fixture, the marker and the clipboard before.
struct Run {
  // Held by reference, so the session must outlive the Run.
  cua::rpc::CuaRpcSession& session;
  std::string path;
  std::string marker;

  Result<cua::AppObservation> observe() { return observe_app(session, path); }

  // Takes params by value because it adds the fixture's path to them. The method's return value is
  // dropped; paste goes straight to the session instead, since its result is checked.
  Result<void> call(std::string_view method, Json params) {
    params["app"] = path;
    const auto result = session.call(method, params);
    if (!result) return std::unexpected(result.error());
    return {};
  }

  // cmd+a, then an observation, with the "selected" evidence.
  Result<void> select_all(std::string_view format) {
    // Selecting everything makes the next paste replace the field's content. Each payload contains
    // the marker, so the marker is still there for the following round. The observation afterwards
    // is reported as evidence, and a missing marker in it is not an error here.
    if (auto ok = call("pressKey", {{"key", "cmd+a"}}); !ok) return ok;
    const auto obs = observe();
    if (!obs) return std::unexpected(obs.error());
    const TextView view = read_text(obs->text, marker);
    write_evidence({{"phase", "selected"},
                    {"format", format},
                    {"isFrontmost", obs->is_frontmost},
                    {"hasMarker", view.marker_present},
                    {"focusedTextEntry", view.focused_text_entry}});
    return {};
  }
};

Result<cua::Blake3Digest> fingerprint() { return cua::clipboard_fingerprint(); }

// Selects the field, pastes one payload and checks three things: the text, the style and the
// clipboard. The digest in before was taken ahead of the first paste and is shared by the formats,
// so a clipboard change ends the run at the format where it is first seen.
Result<Json> check_format(Run& run, const Format& format, const cua::Blake3Digest& before) {
  if (auto ok = run.select_all(format.name); !ok) return std::unexpected(ok.error());
  const std::string payload =
      std::string(format.before) + run.marker + std::string(format.suffix) + std::string(format.after);
  const std::string expected = run.marker + std::string(format.suffix);
  // Started after the selection, so elapsedMs covers the paste, the observation and the clipboard
  // fingerprint.
  const cua::Instant start = cua::MonotonicClock::now();
  Json params{{"app", run.path}, {"format", format.name}, {"text", payload}};
  const auto pasted = run.session.call("paste", params);
  if (!pasted) return std::unexpected(pasted.error());
  // A null result is the only accepted success; any other value is treated as a failed paste.
  if (!pasted->is_null()) return std::unexpected(std::string("paste must return void"));
  const auto obs = run.observe();
  if (!obs) return std::unexpected(obs.error());
  const bool verified_text = obs->text.find(expected) != std::string::npos;
  // The fixture's status label reads "Rich: bold" after a styled paste. For plain text this is
  // true without looking, which richStyleRequired makes visible in the report.
  const bool verified_style = !format.rich || obs->text.find("Rich: bold") != std::string::npos;
  const auto after = fingerprint();
  if (!after) return std::unexpected(after.error());
  const bool preserved = *after == before;
  if (!verified_text || !verified_style || !preserved) {
    // The three outcomes are reported together, so one run shows which of them failed. A present
    // marker with expectedText=false means the field still shows the marker but not this format's
    // suffix.
    return std::unexpected(
        "synthetic " + std::string(format.name) + " paste check failed: expectedText=" + word(verified_text) +
        ", expectedStyle=" + word(verified_style) + ", clipboardPreserved=" + word(preserved) +
        ", originalMarkerPresent=" + word(obs->text.find(run.marker) != std::string::npos) +
        ", isFrontmost=" + word(obs->is_frontmost));
  }
  return Json{{"format", format.name}, {"verifiedText", true},       {"richStyleRequired", format.rich},
              {"verifiedStyle", true}, {"clipboardPreserved", true}, {"elapsedMs", cua::elapsed_ms(start)}};
}

// Stops at the first failing format; the checks already collected are then dropped and only the
// error is returned.
Result<Json> paste_every_format(Run& run, const cua::Blake3Digest& before) {
  Json checks = Json::array();
  for (const auto& format : kFormats) {
    auto check = check_format(run, format, before);
    if (!check) return std::unexpected(check.error());
    checks.push_back(std::move(*check));
  }
  return Json{{"checks", std::move(checks)}, {"paidApiCalls", 0}};
}

// Sets the flag while a paste is in flight and checks that the paste stopped
// and the clipboard survived.
Result<Json> cancel_one_paste(Run& run, const cua::ipc::CancelFlag& cancel, const cua::Blake3Digest& before) {
  if (auto ok = run.select_all("cancel"); !ok) return std::unexpected(ok.error());
  // A plain bool is enough: the worker writes it before ending, and it is read only after join,
  // which orders the two.
  bool worker_done = false;
  std::thread worker;
  try {
    worker = std::thread([&cancel, &worker_done] {
      std::this_thread::sleep_for(kCancelAfter);
      cancel.cancel();
      worker_done = true;
    });
  } catch (const std::system_error&) {
    // The thread is started before the paste, so a failure here leaves the field selected but
    // nothing pasted.
    return std::unexpected(std::string("cancellation worker could not be started"));
  }
  const cua::Instant start = cua::MonotonicClock::now();
  const Json params{{"app", run.path}, {"format", "html"}, {"text", "<b>" + run.marker + "_CANCEL</b>"}};
  const auto outcome = run.session.call("paste", params);
  // Must come before any return once the worker runs: it holds references to locals here, and
  // destroying a joinable thread terminates the program.
  worker.join();
  if (!worker_done) return std::unexpected(std::string("cancellation worker failed"));
  const auto after = fingerprint();
  if (!after) return std::unexpected(after.error());
  // Only an error that mentions "cancelled" counts. A paste that succeeded, or failed for another
  // reason, leaves stopped false.
  const bool stopped = !outcome && outcome.error().find("cancelled") != std::string::npos;
  const bool preserved = *after == before;
  if (!stopped || !preserved) {
    return std::unexpected("cancelled paste check failed: stopped=" + word(stopped) +
                           ", clipboardPreserved=" + word(preserved));
  }
  // The field is not observed after the cancel, so the report says that the text may have arrived
  // all the same.
  return Json{{"cancelled", true},
              {"clipboardPreserved", true},
              {"elapsedMs", cua::elapsed_ms(start)},
              {"deliveryMayHaveOccurred", true}};
}

// Finds the marker, focuses its field and runs the pastes.
Result<Json> drive_fixture(cua::rpc::CuaRpcSession& session, const cua::ipc::CancelFlag& cancel,
                           const std::string& marker, bool cancel_during_paste) {
  const auto app = resolve_app(session, std::string(kFixtureId));
  if (!app) return std::unexpected(app.error());
  if (!app->path) return std::unexpected(std::string("synthetic app has no canonical path"));
  Run run{session, *app->path, marker};

  const auto initial = run.observe();
  if (!initial) return std::unexpected(initial.error());
  const TextView view = read_text(initial->text, marker);
  // Up to here the application has only been resolved and observed. Both marker tests must stay
  // ahead of the click, because their messages promise that no action was dispatched.
  if (!view.marker_present) {
    return std::unexpected(std::string("synthetic fixture marker not found; no action dispatched"));
  }
  if (!view.marker_element) {
    return std::unexpected(
        std::string("synthetic editable marker is not in a text entry area; no action dispatched"));
  }
  write_evidence({{"phase", "initial"},
                  {"isFrontmost", initial->is_frontmost},
                  {"fixtureWindow", view.fixture_window},
                  {"hasEditableMarker", true},
                  {"focusedTextEntry", view.focused_text_entry}});

  // The index belongs to the initial observation, so the click uses it before any other action can
  // change the window.
  if (auto ok = run.call("click", {{"elementIndex", *view.marker_element}}); !ok) {
    return std::unexpected(ok.error());
  }
  const auto focused = run.observe();
  if (!focused) return std::unexpected(focused.error());
  const TextView focused_view = read_text(focused->text, marker);
  write_evidence({{"phase", "focused"},
                  {"isFrontmost", focused->is_frontmost},
                  {"hasMarker", focused_view.marker_present},
                  {"focusedTextEntry", focused_view.focused_text_entry}});
  // The click may have changed the window. Without this stop, the select-all and paste that follow
  // could replace content that is not the fixture's.
  if (!focused_view.marker_present) {
    return std::unexpected(std::string("synthetic fixture changed after focus click; stopping"));
  }

  // The baseline for the clipboard checks, taken once, after the last observation and before the
  // first paste.
  const auto before = fingerprint();
  if (!before) return std::unexpected(before.error());
  return cancel_during_paste ? cancel_one_paste(run, cancel, *before) : paste_every_format(run, *before);
}

}  // namespace

// The marker is checked before connecting, so a bad one never starts the helper.
SmokeResult run_rich_paste_smoke(const std::string& marker, bool cancel_during_paste) {
  if (!marker_is_valid(marker)) {
    return std::unexpected(std::string("an explicit synthetic fixture marker is required"));
  }
  // Declared before the session, so it is destroyed after it. The same flag goes to the session
  // and to cancel_one_paste, which is how the worker reaches a paste in flight.
  const cua::ipc::CancelFlag cancel;
  auto session = cua::rpc::CuaRpcSession::connect(cancel, kMaxImageLong);
  if (!session) return std::unexpected(session.error());
  session->turn_metadata = {{"purpose", "synthetic-rich-paste-smoke"}};
  return drive_fixture(*session, cancel, marker, cancel_during_paste);
  // The session is dropped here, stopping the helper, before anything is printed.
}

}  // namespace client
