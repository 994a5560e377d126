// The simulated desktop behind kiv-dragdrop's platform layer: one display and pointer, helper
// panels, dragging sessions that follow a script (drop, cancel, no session, exception), images
// that keep the drawing operations made on them, a general pasteboard with typed items and a
// change log, a recorder of posted CoreGraphics events and a registry of this process's windows
// and views. Only the simulation control (sim_control.cpp, test builds) looks inside.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform.hpp"

namespace kiv::dragdrop::platform::sim {

struct DrawOp {
  std::string op;  // fill-rounded-rect, stroke-rounded-rect, fill-oval, draw-image, draw-text
  Rect rect;
  double radius_x = 0;
  double radius_y = 0;
  double line_width = 0;
  Color color;
  std::optional<Shadow> shadow;  // shadow in effect when the operation was made
  std::u16string text;
  TextAttributes attributes;
  ImageRef image;
};

class SimImage final : public Image, private Canvas {
 public:
  SimImage(std::string kind, Size size) : kind_(std::move(kind)), size_(size) {}
  Size size() const override { return size_; }
  Canvas* lock_focus() override;
  void unlock_focus() override { focused_ = false; }

  const std::string& kind() const { return kind_; }
  const std::vector<DrawOp>& ops() const { return ops_; }
  std::string source;  // the file of an icon; the byte count of a decoded image

 private:
  void save_graphics_state() override { saved_.push_back(shadow_); }
  void restore_graphics_state() override;
  void set_shadow(const Shadow& shadow) override { shadow_ = shadow; }
  void fill_rounded_rect(Rect rect, double rx, double ry, const Color& color) override;
  void stroke_rounded_rect(Rect rect, double rx, double ry, double line_width, const Color& color) override;
  void fill_oval(Rect rect, const Color& color) override;
  void draw_image(const ImageRef& image, Rect rect) override;
  void draw_text(const std::u16string& text, Rect rect, const TextAttributes& attributes) override;
  DrawOp base(std::string op, Rect rect) const;

  std::string kind_;
  Size size_;
  bool focused_ = false;
  std::optional<Shadow> shadow_;
  std::vector<std::optional<Shadow>> saved_;
  std::vector<DrawOp> ops_;
};

struct DragScript {
  std::string outcome = "drop";  // drop, cancel, no-session, exception
  int slices = 3;                // run-loop slices before the drag ends
  std::optional<Point> point;    // where it ends (AppKit screen coordinates); default: the pointer
  std::optional<std::string> reason;  // of the exception
};

struct PanelRecord {
  Rect content_rect;
  std::uint64_t style_mask = 0;
  int backing = 0;
  bool defer = true;
  long window_number = 0;
  bool released_when_closed = true;
  int level = 0;
  bool opaque = true;
  std::optional<Color> background;
  bool hides_on_deactivate = true;
  bool becomes_key_only_if_needed = false;
  bool has_shadow = true;
  bool ordered_front = false;
  bool closed = false;
};

struct DragRecord {
  std::shared_ptr<PanelRecord> panel;
  std::optional<MouseEvent> event;
  std::vector<DraggingItem> items;
  int formation = 0;
  std::optional<bool> animates_to_starting_positions;
  int slices = 0;
  std::set<std::string> run_loop_modes;
  bool ended = false;
  std::uint64_t operation = 0;
  Point end_point;
};

using PasteboardEntries = std::vector<std::pair<std::string, Bytes>>;

struct PasteboardLogEntry {
  std::string op;  // clear, write
  double at_ms = 0;
  bool main_thread = false;
  std::vector<PasteboardEntries> items;  // what was written
};

struct PostedEvent {
  std::string kind;  // key, mouse
  int tap = 0;
  std::uint16_t key_code = 0;
  bool key_down = false;
  int mouse_type = 0;
  int button = 0;
  Point location;
  std::uint64_t flags = 0;
  int source_state = 0;
  double at_ms = 0;
  bool main_thread = false;
  std::vector<PasteboardEntries> pasteboard;  // the general pasteboard when a key event was posted
};

class SimWindow final : public Window {
 public:
  explicit SimWindow(bool responds) : responds_(responds) {}
  bool responds_to_selector(const std::string& selector) const override;
  void send_bool(const std::string& selector, bool value) override;
  bool prevents_activation = false;
  std::vector<bool> setter_values;

 private:
  bool responds_;
};

struct SimObject {
  HandleTarget::Kind kind = HandleTarget::Kind::other;
  std::shared_ptr<SimWindow> window;  // the window itself, or a view's window
};

struct World {
  std::mutex mutex;
  std::chrono::steady_clock::time_point epoch = std::chrono::steady_clock::now();

  Rect display{0, 0, 1440, 900};
  Point mouse{400, 500};
  DragScript drag_script;
  bool panel_without_content_view = false;
  bool event_source_fails = false;
  std::string fail_keyboard_event;  // "", "down", "up"
  std::string fail_mouse_event;     // "", "down", "up"
  bool icons_available = true;
  std::set<std::string> unreadable_types;

  std::vector<PasteboardEntries> pasteboard;
  long change_count = 0;
  std::vector<PasteboardLogEntry> pasteboard_log;
  std::vector<PostedEvent> events;
  std::optional<DragRecord> last_drag;
  long next_window_number = 100;

  std::map<std::uint64_t, std::shared_ptr<SimObject>> objects;

  double now_ms() const;
  void reset();
};

World& world();

std::string to_utf8(const std::u16string& text);

}  // namespace kiv::dragdrop::platform::sim
