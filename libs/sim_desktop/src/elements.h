// Accessibility element references of the simulated desktop and how they map
// onto the scene: an application, its menu bar (and items), a window, or a node
// reached by child indexes below a window.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "cua/platform/value.h"
#include "desktop.h"

namespace sim {

enum class ElementKind : std::uint8_t { Application, MenuBar, MenuItem, Window, Node };

class SimElement : public cua::platform::ElementRef {
 public:
  SimElement(std::int32_t pid, ElementKind kind, std::uint32_t window, std::vector<std::uint32_t> path)
      : pid_(pid), kind_(kind), window_(window), path_(std::move(path)) {}

  [[nodiscard]] bool same_element(const cua::platform::ElementRef& other) const override;
  [[nodiscard]] std::size_t element_hash() const override;

  [[nodiscard]] std::int32_t pid() const { return pid_; }
  [[nodiscard]] ElementKind kind() const { return kind_; }
  [[nodiscard]] std::uint32_t window() const { return window_; }
  [[nodiscard]] const std::vector<std::uint32_t>& path() const { return path_; }

 private:
  std::int32_t pid_;
  ElementKind kind_;
  std::uint32_t window_;
  std::vector<std::uint32_t> path_;
};

cua::platform::Element make_element(std::int32_t pid, ElementKind kind, std::uint32_t window = 0,
                                    std::vector<std::uint32_t> path = {});
const SimElement* as_sim(const cua::platform::Element& e);

// Where an element sits in a scene, or why it cannot be reached.
struct Located {
  const Application* app = nullptr;
  const Window* window = nullptr;  // for windows and nodes
  const Node* node = nullptr;      // for nodes and menu items
  std::int32_t error = 0;          // AXError when the element cannot be reached
};
Located locate(const Scene& scene, const SimElement& e, std::int64_t now_ms);

// The same, in a scene that is about to be changed.
struct LocatedMut {
  Application* app = nullptr;
  Window* window = nullptr;
  Node* node = nullptr;
};
LocatedMut locate_mut(Scene& scene, const SimElement& e);

}  // namespace sim

namespace sim {
// Moves keyboard focus to a node (and its window) in a scene being changed.
void focus_node(Application& app, Window& window, Node& node);
}  // namespace sim
