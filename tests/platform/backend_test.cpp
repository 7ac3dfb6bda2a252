/*
 * Covers the value types, the replaceable backend and the process probe of the platform layer.
 * Elements are compared through a small fake whose equality and hash both rest on an integer id.
 * The backend tests install a replacement for one scope and look at the defaults of the headless
 * backend, while the process test reads the identity of the running test itself.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <unordered_set>

#include "cua/platform/backend.h"

namespace cua::platform {
namespace {

class FakeElement : public ElementRef {
 public:
  explicit FakeElement(int id) : id_(id) {}
  // The pointer form of dynamic_cast yields null for another ElementRef class, so a foreign
  // element compares unequal instead of throwing.
  bool same_element(const ElementRef& other) const override {
    const auto* o = dynamic_cast<const FakeElement*>(&other);
    return o != nullptr && o->id_ == id_;
  }
  // Built from the same id as same_element, so equal elements hash alike. A hash set relies on
  // that to find duplicates.
  std::size_t element_hash() const override { return static_cast<std::size_t>(id_); }

 private:
  int id_;
};

Element element(int id) { return Element(std::make_shared<FakeElement>(id)); }

TEST(PlatformValue, ElementsCompareByIdentityNotByHandle) {
  EXPECT_EQ(element(1), element(1));
  EXPECT_NE(element(1), element(2));
  // The two element(3) handles own separate objects, yet the set keeps one of them: three
  // inserted, two left.
  std::unordered_set<Element, ElementHash> set{element(3), element(3), element(4)};
  EXPECT_EQ(set.size(), 2u);
  EXPECT_NE(element(1), Element());
}

TEST(PlatformValue, KeepsTheDistinctionsTheWalkerNeeds) {
  // An empty optional stands for no value at all, whereas CFNull is a value that is present. The
  // checks below keep these apart, and also keep null from false and the integer 3 from the
  // floating 3.0.
  const std::optional<Value> null_pointer;
  const Value cf_null = CFNull{};
  const Value error_value = AXErrorValue{-25205};
  const Value integer = integer_value(3);
  const Value floating = float_value(3.0);
  EXPECT_FALSE(null_pointer.has_value());
  EXPECT_TRUE(cf_null.is<CFNull>());
  EXPECT_NE(cf_null, Value(false));
  EXPECT_EQ(*error_value.get<AXErrorValue>()->code, -25205);
  EXPECT_NE(integer, floating);
  EXPECT_NE(Value(std::string("https://a")), Value(Url{"https://a"}));
  const Value array = Array{{Value(element(1)), std::nullopt, Value(CFNull{})}};
  ASSERT_EQ(array.get<Array>()->items.size(), 3u);
  // The empty slot keeps its place, so later items do not shift: the null value stays at index 2.
  EXPECT_FALSE(array.get<Array>()->items[1].has_value());
  EXPECT_EQ(array, Value(Array{{Value(element(1)), std::nullopt, Value(CFNull{})}}));
}

class CountingWorkspaceBackend : public HeadlessBackend {
 public:
  class W : public Workspace {
   public:
    std::vector<RunningApplication> running_applications() override {
      RunningApplication app;
      app.pid = 7;
      return {app};
    }
    std::vector<RunningApplication> running_applications_with_bundle_identifier(
        std::string_view) override {
      return {};
    }
    std::optional<std::int32_t> frontmost_application_pid() override { return 7; }
    std::vector<std::string> application_paths_for_bundle_identifier(std::string_view) override {
      return {};
    }
    std::optional<std::string> full_path_for_application(std::string_view) override {
      return std::nullopt;
    }
    int probe_process(std::int32_t) override { return 0; }
  };
  Workspace& workspace() override { return w; }
  W w;
};

TEST(PlatformBackend, TestsReplaceTheBackendAndRestoreIt) {
  // Kept to compare after the inner block, whose closing brace destroys the guard and so brings
  // this backend back.
  const auto before = backend();
  {
    ScopedBackend scoped(std::make_shared<CountingWorkspaceBackend>());
    EXPECT_EQ(backend()->workspace().frontmost_application_pid(), 7);
    // The facilities a fake does not override answer like a machine without a desktop.
    EXPECT_FALSE(backend()->privacy().accessibility_trusted());
  }
  EXPECT_EQ(backend(), before);
}

TEST(PlatformBackend, HeadlessMachineHasNoSessionAndRealProbes) {
  HeadlessBackend headless;
  EXPECT_FALSE(headless.console().session_dictionary().has_value());
  EXPECT_TRUE(headless.workspace().running_applications().empty());
  EXPECT_EQ(headless.workspace().probe_process(getpid()), 0);
  EXPECT_EQ(headless.system().tool(SystemTool::Mdls), "/usr/bin/mdls");
  EXPECT_EQ(headless.system().folder(SystemFolder::SystemUtilities),
            "/System/Applications/Utilities");
  const auto r = headless.accessibility().copy_attribute_value(Element(), "AXRole");
  EXPECT_EQ(r.error, ax::kAPIDisabled);
}

}  // namespace
}  // namespace cua::platform

namespace cua::platform {
namespace {

TEST(PlatformProcess, IdentityOfALiveProcessAndOfNone) {
  const auto self = read_process_identity(getpid());
  ASSERT_TRUE(self);
  EXPECT_EQ(self->uid, getuid());
  // Ties the test to its binary's name: the executable path must contain this text.
  EXPECT_NE(self->executable_path.find("platform_tests"), std::string::npos);
  EXPECT_GT(self->start_time, 0u);
  EXPECT_EQ(read_process_identity(getpid()), self);
  EXPECT_FALSE(read_process_identity(0).has_value());
  // This is 2147483632, which still fits a signed 32-bit pid but lies far above the pids Linux
  // hands out, so no live process can match it.
  EXPECT_FALSE(read_process_identity(0x7ffffff0).has_value());
}

}  // namespace
}  // namespace cua::platform
