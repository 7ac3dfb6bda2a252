// An in-memory accessibility tree for tests that need trees no application
// would serve: cycles, foreign pids, wrong value types, failing batches.
#pragma once

#include <unistd.h>

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "cua/platform/backend.h"

namespace semtest {

namespace p = cua::platform;
namespace ax = cua::platform::ax;

// Identity is the integer id, not the object's address, so separately created refs to one element
// match. A ref of another ElementRef type never matches, since the cast then gives null.
class FakeRef : public p::ElementRef {
 public:
  explicit FakeRef(int element_id) : id(element_id) {}
  [[nodiscard]] bool same_element(const p::ElementRef& other) const override {
    const auto* o = dynamic_cast<const FakeRef*>(&other);
    return o != nullptr && o->id == id;
  }
  // Uses the same id that same_element compares, so equal elements hash equally.
  [[nodiscard]] std::size_t element_hash() const override { return static_cast<std::size_t>(id); }
  int id;
};

// Slots answers normally and WrongCount leaves out the last slot. The others return no array:
// NotImplemented and CallError with an error code, NullArray with a success status.
enum class BatchMode { Slots, NotImplemented, NullArray, WrongCount, CallError };

// Scripted answers for one element. Tests may edit the fields directly at any time, and the next
// query sees the change.
struct FakeElement {
  std::int32_t pid = 0;
  p::AXError pid_error = ax::kSuccess;
  std::map<std::string, p::CopyValueResult> attrs;  // a missing name is unsupported
  std::vector<std::string> actions;
  // Independent of attrs: a name may be listed here without having a value, and writing an
  // attribute doesn't consult this set.
  std::set<std::string> settable;
  BatchMode batch = BatchMode::Slots;
  // Used only in CallError mode.
  p::AXError batch_error = ax::kCannotComplete;
  // Batch slots that differ from what a single read gives.
  std::map<std::string, std::optional<p::Value>> slots;
};

// Element ids are indexes into elements, and nothing here removes an element, so an id stays valid
// for the life of the fake. The building helpers leave calls and asked untouched; only queries
// through the interface are recorded.
class FakeAx : public p::Accessibility {
 public:
  explicit FakeAx(std::int32_t pid) : pid_(pid) {}

  static p::Element element(int id) { return p::Element(std::make_shared<FakeRef>(id)); }
  // Expects an element made by element(), because the result of the cast is used directly.
  static int id_of(const p::Element& e) { return dynamic_cast<const FakeRef*>(e.ref())->id; }

  // An element of the fake's process (or another pid) with a role.
  int add(const std::string& role, std::optional<std::int32_t> pid = std::nullopt) {
    // Growing the vector may move its elements, so a reference obtained from at() must not be kept
    // across add().
    elements.emplace_back();
    elements.back().pid = pid.value_or(pid_);
    const int id = static_cast<int>(elements.size()) - 1;
    set(id, "AXRole", p::Value(role));
    return id;
  }
  // Bounds-checked: an unknown id throws std::out_of_range. A negative id becomes a huge index and
  // throws as well.
  FakeElement& at(int id) { return elements.at(static_cast<std::size_t>(id)); }
  void set(int id, const std::string& name, p::Value v) { at(id).attrs[name] = {ax::kSuccess, std::move(v)}; }
  // Replaces the whole stored result, so an earlier value is lost; a later set() likewise clears
  // the failure.
  void fail(int id, const std::string& name, p::AXError code) { at(id).attrs[name] = {code, std::nullopt}; }
  void frame(int id, p::Rect r) { set(id, "AXFrame", p::Value(r)); }
  // Appends `child` to the parent's AXChildren and points its AXParent back.
  void link(int parent, int child) {
    auto& slot = at(parent).attrs["AXChildren"];
    // A missing, failed or non-array AXChildren is replaced by an empty list first, so link()
    // after fail() undoes the failure.
    if (!slot.value || !slot.value->is<p::Array>()) slot = {ax::kSuccess, p::Value(p::Array{})};
    // Duplicates and cycles are not prevented, which lets tests build malformed trees. Linking one
    // child under two parents leaves its AXParent pointing at the later one.
    std::get<p::Array>(slot.value->data).items.emplace_back(p::Value(element(child)));
    set(child, "AXParent", p::Value(element(parent)));
  }

  std::optional<p::Element> create_application(std::int32_t pid) override {
    // The first element added stands for the application, so a test that starts from here must add
    // its root first.
    if (pid != pid_ || elements.empty()) return std::nullopt;
    return element(0);
  }
  p::CopyValueResult copy_attribute_value(const p::Element& e, std::string_view name) override {
    ++calls;
    // Recorded before the lookup, so unsupported names are included.
    asked.emplace(id_of(e), name);
    const auto& attrs = at(id_of(e)).attrs;
    const auto it = attrs.find(std::string(name));
    if (it == attrs.end()) return {ax::kAttributeUnsupported, std::nullopt};
    return it->second;
  }
  p::CopyMultipleResult copy_multiple_attribute_values(const p::Element& e,
                                                       std::span<const std::string> names) override {
    // One call however many names are asked for, which lets tests tell a batch from single reads
    // by the count.
    ++calls;
    for (const auto& name : names) asked.emplace(id_of(e), name);
    FakeElement& fe = at(id_of(e));
    switch (fe.batch) {
      case BatchMode::NotImplemented:
        return {ax::kNotImplemented, std::nullopt};
      case BatchMode::NullArray:
        return {ax::kSuccess, std::nullopt};
      case BatchMode::CallError:
        return {fe.batch_error, std::nullopt};
      case BatchMode::Slots:
      case BatchMode::WrongCount:
        break;
    }
    std::vector<std::optional<p::Value>> slots;
    for (const auto& name : names) {
      // An override wins over the stored attribute, and an empty one yields a null slot. Single
      // reads ignore these overrides.
      if (const auto s = fe.slots.find(name); s != fe.slots.end()) {
        slots.push_back(s->second);
        continue;
      }
      const auto it = fe.attrs.find(name);
      if (it == fe.attrs.end()) {
        // Errors for single names travel as values inside the array while the call itself reports
        // success.
        slots.emplace_back(p::AXErrorValue{ax::kAttributeUnsupported});
      } else if (it->second.error != ax::kSuccess) {
        slots.emplace_back(p::AXErrorValue{it->second.error});
      } else {
        // A stored success without a value becomes CFNull here, whereas a single read returns it
        // as success with no value.
        slots.push_back(it->second.value ? it->second.value : std::optional<p::Value>(p::CFNull{}));
      }
    }
    // Three names give two slots. With no names there is nothing to remove, and pop_back on an
    // empty vector would be undefined.
    if (fe.batch == BatchMode::WrongCount && !slots.empty()) slots.pop_back();
    return {ax::kSuccess, std::move(slots)};
  }
  p::CopyNamesResult copy_attribute_names(const p::Element& e) override {
    ++calls;
    std::vector<std::string> names;
    // Names come out in the map's sorted order and include attributes scripted to fail.
    for (const auto& [name, _] : at(id_of(e)).attrs) names.push_back(name);
    return {ax::kSuccess, std::move(names)};
  }
  p::SettableResult is_attribute_settable(const p::Element& e, std::string_view name) override {
    ++calls;
    return {ax::kSuccess, at(id_of(e)).settable.contains(std::string(name))};
  }
  p::CopyNamesResult copy_action_names(const p::Element& e) override {
    ++calls;
    return {ax::kSuccess, at(id_of(e)).actions};
  }
  p::AXError perform_action(const p::Element&, std::string_view) override { return ax::kActionUnsupported; }
  // The pid is filled in even when pid_error reports a failure.
  p::PidResult get_pid(const p::Element& e) override { return {at(id_of(e)).pid_error, at(id_of(e)).pid}; }
  p::AXError set_messaging_timeout(const p::Element&, float seconds) override {
    timeouts.push_back(seconds);
    return ax::kSuccess;
  }
  // Writes succeed whether or not the name is in settable, and replace a scripted failure.
  p::AXError set_attribute_value(const p::Element& e, std::string_view name, const p::Value& v) override {
    set(id_of(e), std::string(name), v);
    return ax::kSuccess;
  }

  std::vector<FakeElement> elements;
  std::vector<float> timeouts;
  std::set<std::pair<int, std::string>> asked;  // every attribute asked for, by element
  // Counts the copy queries and the settability query. Pid lookups, timeouts, actions and writes
  // are not counted.
  int calls = 0;

 private:
  std::int32_t pid_;
};

// Answers process identities in turn (the last one repeats), so a test can
// have the pid change hands during a walk.
class FakeWorkspace : public p::Workspace {
 public:
  std::vector<p::RunningApplication> running_applications() override { return {}; }
  std::vector<p::RunningApplication> running_applications_with_bundle_identifier(std::string_view) override {
    return {};
  }
  std::optional<std::int32_t> frontmost_application_pid() override { return std::nullopt; }
  std::vector<std::string> application_paths_for_bundle_identifier(std::string_view) override { return {}; }
  std::optional<std::string> full_path_for_application(std::string_view) override { return std::nullopt; }
  int probe_process(std::int32_t) override { return 0; }
  std::optional<p::ProcessIdentity> process_identity(std::int32_t) override {
    if (identities.empty()) return std::nullopt;
    // With two identities, successive reads pick index 0, 1, 1 and so on. The empty check above
    // must come first, since size() - 1 would wrap around on an empty list. The pid argument is
    // ignored.
    const std::size_t i = std::min(reads++, identities.size() - 1);
    return identities[i];
  }
  std::vector<p::ProcessIdentity> identities;
  std::size_t reads = 0;
};

// Joins one fake tree and one fake workspace under the same pid. Tests fill the public ax member
// and hand the backend to code that expects the platform interface.
class FakeBackend : public p::HeadlessBackend {
 public:
  static constexpr std::int32_t kPid = 4242;
  FakeBackend() : ax(kPid) {
    // Starts with one identity owned by the user running the tests, so the process looks unchanged
    // until a test appends another.
    workspace_.identities.push_back({kPid, static_cast<std::uint32_t>(::geteuid()), "/Applications/Fake.app", 7});
  }
  p::Accessibility& accessibility() override { return ax; }
  p::Workspace& workspace() override { return workspace_; }
  // Gives the concrete type, so tests can edit the identity list and see how often it was read,
  // which workspace() doesn't expose.
  FakeWorkspace& identities() { return workspace_; }

  FakeAx ax;

 private:
  FakeWorkspace workspace_;
};

}  // namespace semtest
