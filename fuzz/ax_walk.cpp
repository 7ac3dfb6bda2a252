// Accessibility values of other applications: a backend whose every answer
// (error codes, value types, element references that form cycles, huge arrays,
// deep chains) comes from the input, walked by capture_pid twice and rendered
// as the full tree, then as the diff, with the observation's metadata.
#include <unistd.h>

#include <array>
#include <cstring>
#include <memory>

#include "cua/platform/backend.h"
#include "cua/semantic.h"
#include "fuzz_support.h"

namespace p = cua::platform;
namespace ax = cua::platform::ax;
namespace semantic = cua::semantic;

namespace {

constexpr std::int32_t kPid = 4242;
constexpr int kElementPool = 64;  // ids 0..63; 0 is the application
constexpr std::size_t kMaxArray = 4096;
// An array drawn at this depth comes back empty, so value(0) nests at most three filled arrays of
// up to 8 items, with at most 512 values at the deepest level.
constexpr int kMaxValueDepth = 3;

// kSuccess has to stay first: a read past the end of the input yields index 0, and next_error()
// must then report success.
constexpr std::array<p::AXError, 10> kErrors = {
    ax::kSuccess,        ax::kNoValue,          ax::kAttributeUnsupported, ax::kCannotComplete,
    ax::kFailure,        ax::kIllegalArgument,  ax::kInvalidUIElement,     ax::kNotImplemented,
    ax::kAPIDisabled,    ax::kActionUnsupported};

// Words the walk looks for, so that short inputs reach its branches.
constexpr std::array<std::string_view, 40> kWords = {
    "AXWindow",       "AXApplication",  "AXButton",          "AXStaticText",     "AXTextField",
    "AXTextArea",     "AXGroup",        "AXMenuBar",         "AXMenuBarItem",    "AXMenuItem",
    "AXSheet",        "AXDrawer",       "AXDialog",          "AXSystemDialog",   "AXStandardWindow",
    "AXSecureTextField", "AXScrollArea", "AXWebArea",        "AXProgressIndicator", "AXBusyIndicator",
    "AXCheckBox",     "AXRadioButton",  "AXPopUpButton",     "AXComboBox",       "AXSlider",
    "AXLink",         "AXRow",          "AXTab",             "AXTabGroup",       "AXUnknown",
    "AXPress",        "AXShowMenu",     "AXPick",            "AXIncrement",      "AXScrollToVisible",
    "AXValue",        "AXTitle",        "AXChildren",        "AXFocused",        "AXSearchField"};

// The answers, read from the front of the input one decision at a time, so
// that a mutation changes the answers of the calls at its place; once the
// input runs out every read is zero.
class Answers {
 public:
  Answers(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}

  std::uint8_t byte() { return at_ < size_ ? data_[at_++] : 0; }
  bool flag() { return (byte() & 1) != 0; }
  // 0..max; a byte per decision for small ranges, two for large ones.
  std::size_t below_or_at(std::size_t max) {
    // The remainder keeps max itself reachable: with max 7, byte 13 gives 13 % 8 = 5 and byte 15
    // gives 7.
    const std::size_t raw = max < 255 ? byte() : (std::size_t{byte()} << 8) | byte();
    return raw % (max + 1);
  }
  template <class T>
  T raw() {
    T value{};
    std::uint8_t bytes[sizeof(T)] = {};
    for (auto& b : bytes) b = byte();
    std::memcpy(&value, bytes, sizeof value);
    return value;
  }
  // Mostly whole numbers of screen size; now and then any double (NaN, infinities, huge).
  double number() {
    if (flag()) return raw<double>();
    return static_cast<double>(raw<std::int16_t>());
  }
  std::string text(std::size_t max) {
    // The length is drawn first, so input that ends midway leaves a string of full length padded
    // with NUL characters. With max 64, byte 70 gives 70 % 65 = 5 characters.
    std::string out(below_or_at(max), '\0');
    for (char& c : out) c = static_cast<char>(byte());
    return out;
  }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t at_ = 0;
};

class FuzzRef : public p::ElementRef {
 public:
  explicit FuzzRef(int element_id) : id(element_id) {}
  [[nodiscard]] bool same_element(const p::ElementRef& other) const override {
    // Identity is the id and not the address, because element() makes a new object for each
    // reference. A reference of another class fails the cast and compares unequal.
    const auto* o = dynamic_cast<const FuzzRef*>(&other);
    return o != nullptr && o->id == id;
  }
  [[nodiscard]] std::size_t element_hash() const override { return static_cast<std::size_t>(id); }
  int id;
};

p::Element element(int id) { return p::Element(std::make_shared<FuzzRef>(id)); }

// Every answer is read from the input; once it runs out, calls succeed with no
// value, so every walk ends.
class FuzzAx : public p::Accessibility {
 public:
  explicit FuzzAx(Answers& input) : in_(input) {}

  std::optional<p::Element> create_application(std::int32_t) override {
    // Draws 0 to 5 give the application, 6 gives no result and 7 an Element built without a
    // reference. Exhausted input draws 0 and so still gets element 0.
    switch (in_.below_or_at(7)) {
      case 6: return std::nullopt;
      case 7: return p::Element();
      default: return element(0);
    }
  }
  p::CopyValueResult copy_attribute_value(const p::Element&, std::string_view) override {
    // Error and value are drawn independently, so a failure can arrive with a value and a success
    // without one.
    const p::AXError error = next_error();
    return {error, value(0)};
  }
  p::CopyMultipleResult copy_multiple_attribute_values(const p::Element&,
                                                       std::span<const std::string> names) override {
    const p::AXError error = next_error();
    // Draw 1 returns no list, and 2 a list of 0 to 8 empty slots whose length ignores the names
    // asked for. Draws 0 and 3 fill one slot per name, so only draw 2 can return a list of the
    // wrong length.
    switch (in_.below_or_at(3)) {
      case 1: return {error, std::nullopt};
      case 2: return {error, std::vector<std::optional<p::Value>>(in_.below_or_at(8))};
      default: break;
    }
    std::vector<std::optional<p::Value>> slots;
    slots.reserve(names.size());
    for (std::size_t i = 0; i < names.size(); ++i) slots.push_back(value(0));
    return {error, std::move(slots)};
  }
  p::CopyNamesResult copy_attribute_names(const p::Element&) override { return names(); }
  p::SettableResult is_attribute_settable(const p::Element&, std::string_view) override {
    const p::AXError error = next_error();
    return {error, in_.flag()};
  }
  p::CopyNamesResult copy_action_names(const p::Element&) override { return names(); }
  p::AXError perform_action(const p::Element&, std::string_view) override { return next_error(); }
  p::PidResult get_pid(const p::Element&) override {
    const p::AXError error = next_error();
    return {error, in_.flag() ? in_.raw<std::int32_t>() : kPid};
  }
  p::AXError set_messaging_timeout(const p::Element&, float) override { return next_error(); }
  p::AXError set_attribute_value(const p::Element&, std::string_view, const p::Value&) override {
    return next_error();
  }

 private:
  p::AXError next_error() {
    // There is one more outcome than the table has entries: 0 to 9 pick a listed code, and 10
    // takes four more bytes as an arbitrary code.
    const auto i = in_.below_or_at(kErrors.size());
    return i < kErrors.size() ? kErrors[i] : in_.raw<std::int32_t>();
  }

  std::string text() {
    // Draws 0 to 39 pick a word and 40 switches to free text of up to 64 bytes; byte 41 wraps to
    // 0, which is AXWindow.
    const auto i = in_.below_or_at(kWords.size());
    return i < kWords.size() ? std::string(kWords[i]) : in_.text(64);
  }

  p::CopyNamesResult names() {
    const p::AXError error = next_error();
    if (in_.flag()) return {error, std::nullopt};
    std::vector<std::string> list(in_.below_or_at(6));
    for (auto& name : list) name = text();
    return {error, std::move(list)};
  }

  // Many items: element references over the pool, the input picking the stride.
  p::Array huge_array() {
    // The count starts at 9, just above the 8 items a plain array in value() can hold, and ends at
    // 9 + 4087 = 4096.
    const auto count = 9 + in_.below_or_at(kMaxArray - 9);
    const int first = static_cast<int>(in_.below_or_at(kElementPool - 1));
    const int stride = static_cast<int>(in_.below_or_at(7));
    p::Array array;
    array.items.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
      // Ids wrap within the pool: first 60 and stride 7 give 60, 3, 10. A stride of 0 repeats one
      // element throughout. The largest sum, 63 + 7 * 4095 = 28728, stays well inside int.
      array.items.emplace_back(element((first + stride * static_cast<int>(i)) % kElementPool));
    }
    return array;
  }

  std::optional<p::Value> value(int depth) {
    // Case 0 has to be the empty answer, since exhausted input draws 0; a case that recursed or
    // returned an element there would keep feeding the walk.
    switch (in_.below_or_at(15)) {
      case 0: return std::nullopt;
      case 1: return p::Value(p::CFNull{});
      case 2: return p::Value(in_.flag());
      case 3: return p::integer_value(in_.raw<std::int64_t>());
      case 4: return p::float_value(in_.number());
      case 5: return p::Value(text());
      case 6: return p::Value(p::Url{in_.text(64)});
      case 7: return p::Value(p::Date{in_.number()});
      case 8: {
        if (depth >= kMaxValueDepth) return p::Value(p::Array{});
        p::Array array;
        array.items.resize(in_.below_or_at(8));
        for (auto& item : array.items) item = value(depth + 1);
        return p::Value(std::move(array));
      }
      case 9: return p::Value(huge_array());
      // The braces matter: their initialisers run left to right, so the four reads take the input
      // in a fixed order. Parenthesised arguments would leave that order to the compiler.
      case 10: return p::Value(element(static_cast<int>(in_.below_or_at(kElementPool - 1))));
      case 11: return p::Value(p::Rect{in_.number(), in_.number(),
                                       in_.number(), in_.number()});
      case 12: return p::Value(p::Point{in_.number(), in_.number()});
      case 13: return p::Value(p::Size{in_.number(), in_.number()});
      case 14: {
        std::optional<std::int32_t> code;
        if (in_.flag()) code = next_error();
        return p::Value(p::AXErrorValue{code});
      }
      default: return p::Value(p::OtherValue{in_.text(16)});
    }
  }

  // Shared with the entry point, not owned: the Answers object must outlive the backend.
  Answers& in_;
};

// The answers here are fixed and take nothing from the input, which leaves its bytes to FuzzAx.
class FuzzWorkspace : public p::Workspace {
 public:
  std::vector<p::RunningApplication> running_applications() override { return {}; }
  std::vector<p::RunningApplication> running_applications_with_bundle_identifier(std::string_view) override {
    return {};
  }
  std::optional<std::int32_t> frontmost_application_pid() override { return kPid; }
  std::vector<std::string> application_paths_for_bundle_identifier(std::string_view) override { return {}; }
  std::optional<std::string> full_path_for_application(std::string_view) override { return std::nullopt; }
  int probe_process(std::int32_t) override { return 0; }
  std::optional<p::ProcessIdentity> process_identity(std::int32_t pid) override {
    // Echoes the pid with constant fields, so both captures see one unchanged process.
    return p::ProcessIdentity{pid, static_cast<std::uint32_t>(::geteuid()), "/Applications/Fuzz.app", 7};
  }
};

class FuzzBackend : public p::HeadlessBackend {
 public:
  explicit FuzzBackend(Answers& input) : ax_(input) {}
  p::Accessibility& accessibility() override { return ax_; }
  p::Workspace& workspace() override { return workspace_; }

 private:
  FuzzAx ax_;
  FuzzWorkspace workspace_;
};

// One observation's worth of reading: the text, its metadata and the coherence check.
void observe(semantic::SemanticTracker& tracker, semantic::SemanticState& state, bool disable_diff) {
  (void)tracker.observe_region(state, disable_diff);
  (void)state.revision();
  (void)state.is_loading(&state);
  (void)semantic::control_list(state.nodes);
  (void)semantic::indexed_target_projection(state).dump();
  (void)semantic::metadata_reasons(state);
  (void)semantic::window_coherence(state);
  for (const auto& node : state.nodes) (void)semantic::has_valid_live_chain(node);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Answers input(data, size);
  // Declared after input so that it is destroyed first, since the backend holds a reference to
  // input. The name keeps it alive until the function returns; a temporary would end at this
  // statement.
  const p::ScopedBackend installed(std::make_shared<FuzzBackend>(input));
  // Kept across both passes, so the second observation has the first to be compared with.
  semantic::SemanticTracker tracker;
  for (const bool disable_diff : {true, false}) {
    // The input isn't rewound: the second capture goes on reading where the first pass stopped, so
    // it can build a different tree and give the diff something to report.
    auto state = semantic::SemanticState::capture_pid(kPid);
    if (!state) continue;
    fuzz::require(state->nodes.size() <= semantic::kMaxVisitedElements, "the walk keeps its budget");
    observe(tracker, *state, disable_diff);
  }
  return 0;
}
