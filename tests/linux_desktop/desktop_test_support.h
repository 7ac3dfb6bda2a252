// A private desktop with mousepad and gnome-calculator, and a backend over it;
// the checks the X11 and GNOME desktop suites share.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "cua/platform/backend.h"
#include "desktop_session.h"
#include "linux_desktop/linux_desktop.h"
#include "process.h"

namespace desktop_test {

namespace p = cua::platform;

inline constexpr std::chrono::seconds kStartLimit{60};

inline std::optional<p::RunningApplication> app_with_id(p::Backend& backend, const std::string& id) {
  for (auto& a : backend.workspace().running_applications()) {
    if (a.bundle_identifier == id) return a;
  }
  return std::nullopt;
}

// An application is ready once it has a window and an accessible tree.
inline bool ready(p::Backend& backend, const std::string& id) {
  const auto app = app_with_id(backend, id);
  if (!app) return false;
  auto& access = backend.accessibility();
  const auto element = access.create_application(app->pid);
  if (!element) return false;
  const auto window = access.copy_attribute_value(*element, "AXFocusedWindow");
  return window.error == p::ax::kSuccess;
}

inline std::string string_value(const p::CopyValueResult& r) {
  return r.value && r.value->get<std::string>() ? *r.value->get<std::string>() : std::string();
}

inline std::vector<p::Element> children(p::Accessibility& access, const p::Element& e) {
  std::vector<p::Element> out;
  const auto r = access.copy_attribute_value(e, "AXChildren");
  if (!r.value || !r.value->get<p::Array>()) return out;
  for (const auto& item : r.value->get<p::Array>()->items) {
    if (item && item->get<p::Element>()) out.push_back(*item->get<p::Element>());
  }
  return out;
}

// Depth-first: the first element with this role.
inline std::optional<p::Element> find_role(p::Accessibility& access, const p::Element& from, const std::string& role,
                                    int depth = 0) {
  if (string_value(access.copy_attribute_value(from, "AXRole")) == role) return from;
  if (depth > 40) return std::nullopt;
  for (const auto& c : children(access, from)) {
    if (auto found = find_role(access, c, role, depth + 1)) return found;
  }
  return std::nullopt;
}

// Depth-first: every element with this role.
inline void find_all(p::Accessibility& access, const p::Element& from, const std::string& role,
              std::vector<p::Element>& out, int depth = 0) {
  if (string_value(access.copy_attribute_value(from, "AXRole")) == role) out.push_back(from);
  if (depth > 40) return;
  for (const auto& c : children(access, from)) find_all(access, c, role, out, depth + 1);
}

// A capture stream of the application's window, run until it delivered three
// frames and stopped: its frames are the window's size, and none comes after
// the stop. `last` is the last frame.
inline void stream_until_stopped(p::Backend& backend, std::int32_t pid, std::shared_ptr<const p::PixelBuffer>& last) {
  const auto content = backend.screen_capture().shareable_content(std::chrono::seconds(5));
  ASSERT_TRUE(content);
  ASSERT_EQ(content->displays.size(), 1u);
  const auto windows = backend.windows().copy_window_info(p::window_list::kOptionOnScreenOnly, 0);
  ASSERT_TRUE(windows);
  const auto w = std::ranges::find(*windows, std::optional<double>(pid), &p::WindowRecord::owner_pid);
  ASSERT_NE(w, windows->end());
  p::StreamConfiguration config;
  config.source_rect = {*w->bounds->x, *w->bounds->y, *w->bounds->width, *w->bounds->height};
  config.width = static_cast<std::uint32_t>(*w->bounds->width);
  config.height = static_cast<std::uint32_t>(*w->bounds->height);
  auto stream = backend.screen_capture().create_stream({content->displays[0].display_id, {pid}}, config);
  ASSERT_TRUE(stream);
  std::mutex mutex;
  int frames = 0;
  bool after_stop = false;
  std::atomic<bool> stopped{false};
  ASSERT_TRUE(stream->add_screen_output({[&](std::shared_ptr<const p::PixelBuffer> f) {
                                           std::lock_guard lock(mutex);
                                           ++frames;
                                           last = std::move(f);
                                           after_stop = after_stop || stopped.load();
                                         },
                                         nullptr}));
  ASSERT_TRUE(stream->start(std::chrono::seconds(5)));
  EXPECT_TRUE(testlib::eventually([&] { std::lock_guard lock(mutex); return frames >= 3; }, std::chrono::seconds(20)));
  stream->stop();
  stopped = true;
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  std::lock_guard lock(mutex);
  EXPECT_FALSE(after_stop);
  ASSERT_TRUE(last);
  EXPECT_EQ(last->width, config.width);
  EXPECT_EQ(last->bytes.size(), std::size_t{last->bytes_per_row} * last->height);
}

// The client as a suite runs it, with its arguments.
using Client = std::function<testlib::RunResult(const std::vector<std::string>&)>;

// The client's list-apps: both applications of the desktop are there.
inline void expect_both_applications_listed(const Client& client) {
  const auto r = client({"list-apps"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.out.find("\"org.xfce.mousepad\""), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\"org.gnome.Calculator\""), std::string::npos) << r.out;
}

// The client's observe of `app`: one summary, with an image of the real window.
inline void expect_image_of_the_real_window(const Client& client, const std::string& app) {
  const auto r = client({"observe", app});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const auto s = nlohmann::json::parse(r.out, nullptr, false);
  ASSERT_TRUE(s.is_array() && s.size() == 1) << r.out << r.err;
  EXPECT_EQ(s[0]["app_id"], app);
  EXPECT_GT(s[0]["width"].get<int>(), 100);
  EXPECT_GT(s[0]["height"].get<int>(), 100);
  // A uniform image of that size compresses to well under a kilobyte.
  EXPECT_GT(s[0]["png_bytes"].get<std::uint64_t>(), 4000u) << r.out;
  EXPECT_GT(s[0]["semantic_text_bytes"].get<std::uint64_t>(), 0u);
}

// The client's observe-text of mousepad once it shows `line`, with its menu bar; the text.
inline std::string expect_mousepad_text_showing(const Client& client, const std::string& line) {
  std::string text;
  EXPECT_TRUE(testlib::eventually(
      [&] {
        const auto r = client({"observe-text", "org.xfce.mousepad"});
        text = r.out + r.err;
        return r.exit_code == 0 && r.out.find(line) != std::string::npos;
      },
      std::chrono::seconds(60)))
      << text;
  EXPECT_NE(text.find("File"), std::string::npos) << text;
  EXPECT_NE(text.find("Edit"), std::string::npos) << text;
  return text;
}

// The client's observe-twice of an application once it is still: the two
// observations agree, the second keeps the stream and says only what changed
// (the IDs were kept).
inline void expect_second_observation_keeps_ids(const Client& client, const std::string& app) {
  testlib::RunResult r;
  nlohmann::json s;
  ASSERT_TRUE(testlib::eventually(
      [&] {
        r = client({"observe-twice", app});
        s = nlohmann::json::parse(r.out, nullptr, false);
        return r.exit_code == 0 && s.is_array() && s.size() == 2 && s[0]["revision"] == s[1]["revision"];
      },
      std::chrono::seconds(60)))
      << r.out << r.err;
  EXPECT_EQ(s[0]["width"], s[1]["width"]);
  EXPECT_LT(s[1]["semantic_text_bytes"].get<std::uint64_t>(), s[0]["semantic_text_bytes"].get<std::uint64_t>());
  EXPECT_EQ(r.err.find("capture_start_failed"), std::string::npos) << r.err;
}

class DesktopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    session_ = std::make_unique<testlib::DesktopSession>(testlib::DesktopSession::Options{
        {{"mousepad"}, {"gnome-calculator"}}, 1280, 800});
    // The backend needs the display first; the accessibility bus comes up with the first application.
    ASSERT_TRUE(testlib::eventually(
        [&] {
          auto made = linux_desktop::make_backend({session_->display(), session_->session_bus(), std::nullopt});
          if (made) backend_ = *made;
          return made.has_value();
        },
        kStartLimit));
    ASSERT_TRUE(testlib::eventually([&] { return ready(*backend_, "org.xfce.mousepad") && ready(*backend_, "org.gnome.Calculator"); },
                                    kStartLimit))
        << "applications did not come up: " << describe();
  }

  // Raises the application's window through the window manager (as a person's click would).
  bool activate(std::int32_t pid) {
    const auto windows = backend_->windows().copy_window_info(p::window_list::kOptionOnScreenOnly, 0);
    if (!windows) return false;
    const auto w = std::ranges::find(*windows, std::optional<double>(pid), &p::WindowRecord::owner_pid);
    if (w == windows->end() || !w->number) return false;
    const auto id = std::to_string(static_cast<std::uint32_t>(*w->number));
    return run_in_session("/usr/bin/xdotool", {"windowactivate", "--sync", id}).exit_code == 0 &&
           testlib::eventually([&] { return backend_->workspace().frontmost_application_pid() == pid; },
                               std::chrono::seconds(20));
  }

  // What the backend sees, for failure messages.
  std::string describe() {
    std::string text;
    for (const auto& a : backend_->workspace().running_applications()) {
      text += std::to_string(a.pid) + " " + a.bundle_identifier.value_or("-");
      const auto element = backend_->accessibility().create_application(a.pid);
      text += element ? " AXFocusedWindow error " +
                            std::to_string(backend_->accessibility().copy_attribute_value(*element, "AXFocusedWindow").error)
                      : " no element";
      text += "; ";
    }
    return text;
  }

  void TearDown() override {
    backend_.reset();
    session_.reset();
  }

  // Runs a helper program (xdotool) inside the session.
  testlib::RunResult run_in_session(const std::string& program, const std::vector<std::string>& args) {
    testlib::RunOptions options;
    options.env = session_->environment();
    return testlib::run(program, args, options);
  }

  std::unique_ptr<testlib::DesktopSession> session_;
  std::shared_ptr<p::Backend> backend_;
};

}  // namespace desktop_test
