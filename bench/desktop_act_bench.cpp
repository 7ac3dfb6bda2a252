// Acting on the real desktop (private Xvfb session, openbox, the GTK fixture):
// a click at an element's centre until the accessibility tree shows it focused,
// and a paste of bold HTML until the fixture shows the text, with the user's
// clipboard put back (the paste's two settle waits included).
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>

#include "cua/platform/backend.h"
#include "cua/actions.h"
#include "cua/semantic.h"
#include "desktop_session.h"
#include "linux_desktop/linux_desktop.h"
#include "process.h"

namespace {

namespace p = cua::platform;
using namespace std::chrono_literals;

// Both benchmarks share one desktop, built on first use and before the timed loops, so session
// start-up is not measured. Each iteration posts input through the backend, then takes fresh
// accessibility snapshots through Desktop::node until the effect shows, so the reported time
// includes those snapshots and the polling. Element frames are read once before the loop and
// reused for the clicks, which relies on the fixture's layout staying put.
constexpr const char* kMarker = "BRISQ_BENCHMARKFIXTUREZ";

struct Desktop {
  // Declared first and so destroyed last: the backend reference below is released while the
  // session still exists.
  testlib::DesktopSession session{{{{testlib::bin("brisq-cua-gtk-fixture"), kMarker}}, 1024, 768}};
  std::shared_ptr<p::Backend> backend;
  std::int32_t pid = 0;
  std::string path;

  Desktop() {
    const auto folder = std::filesystem::path(session.home()) / ".local/share/applications";
    std::filesystem::create_directories(folder);
    path = (folder / "org.brisq.cua.fixture.desktop").string();
    // The temporary stream closes at the end of this statement, so the entry is complete on disk
    // before the backend is made.
    std::ofstream(path) << "[Desktop Entry]\nType=Application\nName=CUA Synthetic Fixture\nExec="
                        << testlib::bin("brisq-cua-gtk-fixture") << " " << kMarker << "\n";
    ::setenv("HOME", session.home().c_str(), 1);  // where the backend finds the entry
    testlib::eventually(
        [&] {
          auto made = linux_desktop::make_backend({session.display(), session.session_bus(), std::nullopt});
          if (made) backend = *made;
          return made.has_value();
        },
        60s);
    pid = session.app_pid(0);
    p::install(backend);
    // A process id can exist before its accessibility tree does; the predicate accepts the first
    // node, so this waits for a non-empty snapshot.
    testlib::eventually([&] { return node([](const auto&) { return true; }).has_value(); }, 60s);
  }
  ~Desktop() { p::install(nullptr); }

  // Returns the first match in snapshot order, moved out of the local snapshot. A failed capture
  // and a missing element both give nullopt, so polling callers simply try again.
  template <class Predicate>
  std::optional<cua::semantic::SemanticNode> node(Predicate wanted) {
    auto state = cua::semantic::SemanticState::capture_pid(pid);
    if (!state) return std::nullopt;
    for (auto& n : state->nodes) {
      if (wanted(n)) return std::move(n);
    }
    return std::nullopt;
  }
};

Desktop& desktop() {
  static Desktop d;
  return d;
}

p::Point centre(const p::Rect& r) { return {r.x + r.width / 2, r.y + r.height / 2}; }

void BM_ClickToObservedFocus(benchmark::State& state) {
  auto& d = desktop();
  const auto note = d.node([](const auto& n) { return n.placeholder == "Note"; });
  const auto area = d.node([](const auto& n) { return n.value.find(kMarker) != std::string::npos; });
  if (!note || !area || !note->frame || !area->frame) {
    state.SkipWithError("fixture elements not found");
    return;
  }
  // Alternating the targets makes focus move from the second click on; clicking an already focused
  // element would be seen at once.
  bool to_note = true;
  for (auto _ : state) {
    const auto& target = to_note ? *note : *area;
    d.backend->input().post_mouse_click(d.pid, centre(*target.frame), p::MouseButton::Left, 1, {});
    const bool seen = testlib::eventually(
        [&] { return d.node([&](const auto& n) { return n.focused && n.identifier == target.identifier; }).has_value(); },
        10s);
    if (!seen) state.SkipWithError("click not observed");
    to_note = !to_note;
  }
}
BENCHMARK(BM_ClickToObservedFocus)->Unit(benchmark::kMillisecond)->Iterations(15)->Repetitions(3)->ReportAggregatesOnly(true)->UseRealTime();

void BM_PasteRoundTrip(benchmark::State& state) {
  auto& d = desktop();
  // The paste goes to the text area, wherever an earlier benchmark left the focus.
  const auto area = d.node([](const auto& n) { return n.role == "AXTextArea" && n.placeholder != "Note"; });
  if (!area || !area->frame) {
    state.SkipWithError("text area not found");
    return;
  }
  d.backend->input().post_mouse_click(d.pid, centre(*area->frame), p::MouseButton::Left, 1, {});
  int round = 0;
  for (auto _ : state) {
    // Numbering keeps the previous paste from satisfying the check: while the area shows _PASTE1,
    // a search for _PASTE2 fails.
    const std::string text = std::string(kMarker) + "_PASTE" + std::to_string(++round);
    // Command+A selects the existing text, so the paste replaces it.
    d.backend->input().post_key(d.pid, {"a", {p::Modifier::Command}});
    const auto pasted = cua::actions::paste(d.pid, cua::actions::PasteFormat::Html, "<b>" + text + "</b>", [] { return false; });
    // A failed paste short-circuits here and skips the ten-second wait.
    const bool seen = pasted && testlib::eventually(
                                    [&] { return d.node([&](const auto& n) { return n.value.find(text) != std::string::npos; }).has_value(); },
                                    10s);
    if (!seen) state.SkipWithError("paste not observed");
  }
}
BENCHMARK(BM_PasteRoundTrip)->Unit(benchmark::kMillisecond)->Iterations(10)->Repetitions(3)->ReportAggregatesOnly(true)->UseRealTime();

}  // namespace
