// Platform layer of kiv-dragdrop: the desktop facilities the drag, paste, click and
// window-activation code needs (AppKit panels, dragging sessions, images and drawing, the
// general pasteboard, CoreGraphics events, the main thread and its dispatch queue), written
// as our own small C++ interface. dragdrop_mac.cpp is the only user. The implementation in
// this tree is the simulated desktop in platform_sim.cpp.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

struct napi_env__;

namespace kiv::dragdrop::platform {

using Bytes = std::vector<std::uint8_t>;

struct Point {
  double x = 0;
  double y = 0;
};
struct Size {
  double width = 0;
  double height = 0;
};
struct Rect {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
};

// An Objective-C exception raised by the platform; `reason` is absent when the exception
// carries none.
struct ObjcException {
  std::optional<std::string> reason;
};

// ---- threads ---------------------------------------------------------------------------
bool is_main_thread();
// Runs `job` on the main thread and waits for it (dispatch_sync on the main queue). Returns
// false when the main queue cannot take work (no host loop serves it any more); the job has
// then not run.
bool dispatch_sync_main(const std::function<void()>& job);
// Called as the module is loaded into a JavaScript environment. When that environment runs on
// the main thread, its event loop becomes the one that serves the main queue (a desktop host's
// main run loop does this by itself).
void serve_main_queue_from(napi_env__* env);
void sleep_for_seconds(double seconds);
double time_interval_since_reference_date();

// ---- display and pointer ---------------------------------------------------------------
Point mouse_location();      // screen coordinates, origin at the bottom left
Rect main_display_bounds();  // CGDisplayBounds(CGMainDisplayID())

// ---- colours, fonts, images ------------------------------------------------------------
struct Color {
  enum class Space { calibrated_white, srgb, named_white, named_clear };
  Space space = Space::srgb;
  double r = 0, g = 0, b = 0, a = 1;  // calibrated white uses r as the white level
  static Color white(double level, double alpha) { return {Space::calibrated_white, level, level, level, alpha}; }
  static Color srgb(double r, double g, double b, double a) { return {Space::srgb, r, g, b, a}; }
  static Color white_color() { return {Space::named_white, 1, 1, 1, 1}; }
  static Color clear_color() { return {Space::named_clear, 0, 0, 0, 0}; }
};

struct Font {
  double size = 0;
  double weight = 0;  // NSFontWeight value
};
inline constexpr double kFontWeightRegular = 0.0;
inline constexpr double kFontWeightSemibold = 0.3;
Font system_font(double size, double weight);

struct TextAttributes {
  Font font;
  Color color;
};
Size measure_text(const std::u16string& text, const TextAttributes& attributes);

struct Shadow {
  Size offset;
  double blur_radius = 0;
  Color color;
};

class Image;
using ImageRef = std::shared_ptr<Image>;

// The drawing operations available while focus is locked on an image.
class Canvas {
 public:
  virtual ~Canvas() = default;
  virtual void save_graphics_state() = 0;
  virtual void restore_graphics_state() = 0;
  virtual void set_shadow(const Shadow& shadow) = 0;
  virtual void fill_rounded_rect(Rect rect, double radius_x, double radius_y, const Color& color) = 0;
  virtual void stroke_rounded_rect(Rect rect, double radius_x, double radius_y, double line_width,
                                   const Color& color) = 0;
  virtual void fill_oval(Rect rect, const Color& color) = 0;
  virtual void draw_image(const ImageRef& image, Rect rect) = 0;
  virtual void draw_text(const std::u16string& text, Rect rect, const TextAttributes& attributes) = 0;
};

class Image {
 public:
  virtual ~Image() = default;
  virtual Size size() const = 0;
  // lockFocus / unlockFocus; only images made with image_with_size can be drawn into.
  virtual Canvas* lock_focus() = 0;
  virtual void unlock_focus() = 0;
};

ImageRef image_with_size(Size size);
ImageRef empty_image();
// nullptr when the bytes do not decode as an image.
ImageRef image_from_data(const Bytes& data);
// NSWorkspace iconForFile:; nullptr when the workspace has no icon.
ImageRef icon_for_file(const std::string& path);

// ---- text conversion -------------------------------------------------------------------
// NSString from UTF-8 bytes; invalid UTF-8 gives nothing.
std::optional<std::u16string> string_from_utf8(const std::string& utf8);

// ---- pasteboard ------------------------------------------------------------------------
// Pasteboard type identifiers.
inline constexpr const char* kTypeString = "public.utf8-plain-text";
inline constexpr const char* kTypeHtml = "public.html";

class PasteboardItem {
 public:
  void set_string(const std::u16string& value, const std::string& type);
  void set_data(const Bytes& data, const std::string& type);
  // Entries in the order they were set; setting a type again replaces its data in place.
  const std::vector<std::pair<std::string, Bytes>>& entries() const { return entries_; }

 private:
  std::vector<std::pair<std::string, Bytes>> entries_;
};
using PasteboardItemRef = std::shared_ptr<PasteboardItem>;

struct FileUrl {
  std::string url;  // file:// URL text
};
FileUrl file_url_with_path(const std::string& path);

using PasteboardWriter = std::variant<PasteboardItemRef, FileUrl>;

class Pasteboard {
 public:
  virtual ~Pasteboard() = default;
  // Identities of the items currently on the pasteboard, in order.
  virtual std::size_t item_count() const = 0;
  virtual std::vector<std::string> types(std::size_t item) const = 0;
  // nullopt when the data of that type cannot be read.
  virtual std::optional<Bytes> data_for_type(std::size_t item, const std::string& type) const = 0;
  virtual void clear_contents() = 0;
  virtual bool write_objects(const std::vector<PasteboardWriter>& objects) = 0;
};
Pasteboard& general_pasteboard();

// ---- panels, events, dragging ----------------------------------------------------------
inline constexpr std::uint64_t kWindowStyleMaskNonactivatingPanel = 1 << 7;
inline constexpr int kBackingStoreBuffered = 2;
inline constexpr int kEventTypeLeftMouseDragged = 6;
inline constexpr std::uint64_t kDragOperationNone = 0;
inline constexpr std::uint64_t kDragOperationCopy = 1;
inline constexpr int kDraggingFormationNone = 1;
inline constexpr const char* kEventTrackingRunLoopMode = "NSEventTrackingRunLoopMode";

struct MouseEvent {
  int type = 0;
  Point location;
  std::uint64_t modifier_flags = 0;
  double timestamp = 0;
  long window_number = 0;
  long event_number = 0;
  long click_count = 0;
  double pressure = 0;
};

struct DraggingItem {
  PasteboardWriter writer;
  Rect frame;
  ImageRef image;  // may be empty
};

class DraggingSource {
 public:
  virtual ~DraggingSource() = default;
  virtual std::uint64_t source_operation_mask(int context) = 0;
  virtual bool ignore_modifier_keys() = 0;
  virtual void ended_at_point(Point screen_point, std::uint64_t operation) = 0;
};

class DraggingSession {
 public:
  virtual ~DraggingSession() = default;
  virtual void set_dragging_formation(int formation) = 0;
  virtual void set_animates_to_starting_positions_on_cancel_or_fail(bool animates) = 0;
};
using DraggingSessionRef = std::shared_ptr<DraggingSession>;

class View {
 public:
  virtual ~View() = default;
  // Keeps `source` until the session ends. May throw ObjcException.
  virtual DraggingSessionRef begin_dragging_session(const std::vector<DraggingItem>& items, const MouseEvent& event,
                                                    std::shared_ptr<DraggingSource> source) = 0;
};

class Panel {
 public:
  virtual ~Panel() = default;
  virtual View* content_view() = 0;  // may be null
  virtual long window_number() const = 0;
  virtual void set_released_when_closed(bool value) = 0;
  virtual void set_level(int level) = 0;
  virtual void set_opaque(bool value) = 0;
  virtual void set_background_color(const Color& color) = 0;
  virtual void set_hides_on_deactivate(bool value) = 0;
  virtual void set_becomes_key_only_if_needed(bool value) = 0;
  virtual void set_has_shadow(bool value) = 0;
  virtual void order_front_regardless() = 0;
  virtual void close() = 0;
};
std::shared_ptr<Panel> create_panel(Rect content_rect, std::uint64_t style_mask, int backing, bool defer);

// Runs the current thread's run loop once in `mode`, returning at the latest `limit_seconds`
// from now.
void run_loop_run_once(const std::string& mode, double limit_seconds);

// ---- CoreGraphics events ---------------------------------------------------------------
inline constexpr int kEventSourceStateHidSystemState = 1;
inline constexpr int kHidEventTap = 0;
inline constexpr int kEventLeftMouseDown = 1;
inline constexpr int kEventLeftMouseUp = 2;
inline constexpr int kMouseButtonLeft = 0;
inline constexpr std::uint64_t kEventFlagMaskCommand = 0x100000;

struct EventSource;
struct Event;
using EventSourceRef = std::shared_ptr<EventSource>;
using EventRef = std::shared_ptr<Event>;

EventSourceRef event_source_create(int state_id);  // nullptr on failure
EventRef create_keyboard_event(const EventSourceRef& source, std::uint16_t virtual_key, bool key_down);
EventRef create_mouse_event(const EventSourceRef& source, int type, Point location, int button);
void event_set_flags(const EventRef& event, std::uint64_t flags);
void event_post(int tap, const EventRef& event);

// ---- windows of this process -----------------------------------------------------------
class Window {
 public:
  virtual ~Window() = default;
  virtual bool responds_to_selector(const std::string& selector) const = 0;
  virtual void send_bool(const std::string& selector, bool value) = 0;
};
using WindowRef = std::shared_ptr<Window>;

// What a native window handle names. Handles are resolved against the objects this process
// knows (its windows and their views); an address is never dereferenced on trust.
struct HandleTarget {
  enum class Kind { unknown, window, view, other };
  Kind kind = Kind::unknown;
  WindowRef window;  // the window itself, or the view's window (may be empty for a view)
};
HandleTarget resolve_window_handle(std::uint64_t address);

// NSSelectorFromString: the selector's name.
std::string selector_from_string(const std::string& name);

}  // namespace kiv::dragdrop::platform
