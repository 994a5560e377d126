/*
 * Carries out drags, pastes, clicks and a window activation switch on the main thread, one
 * blocking call each. The entry points at the end wrap their worker in on_main_thread, which
 * brings back its result or its exception. A drag goes from a small helper panel through the list
 * of dragging items to a session, whose end is reported to a KivDraggingSource that run_drag
 * polls. Both pastes share one order: save the pasteboard, replace its contents, press the
 * shortcut, wait, then restore. The workers keep no state between calls; what they share is the
 * system pasteboard and the event stream.
 */
#include "dragdrop_mac.hpp"

#include <algorithm>
#include <cstring>
#include <exception>
#include <memory>
#include <utility>

#include "platform.hpp"

namespace kiv::dragdrop {
namespace {

namespace pf = platform;

constexpr const char* kCapsuleDragType = "com.kiv.capsule-drag";
constexpr const char16_t* kZeroWidthSpace = u"\u200B";
constexpr const char16_t* kFallbackLabel = u"Kiven";
constexpr std::uint16_t kVirtualKeyV = 9;

// Runs `worker` on the main thread: directly when already there, otherwise through a
// synchronous hop to the main queue. A failure raised on the main thread is raised again here;
// a hop that cannot be made throws MainThreadUnreachable rather than inventing a result.
template <class R, class F>
R on_main_thread(F&& worker) {
  // A synchronous dispatch to the main queue from the main thread would wait on itself forever, so
  // the worker is called directly here.
  if (pf::is_main_thread()) return worker();
  // R must be default constructible, since the result exists before the worker has filled it in.
  R result{};
  std::exception_ptr failure;
  // Capturing locals by reference is sound because the call does not return until the job has
  // finished.
  const bool ran = pf::dispatch_sync_main([&] {
    try {
      result = worker();
    } catch (...) {
      failure = std::current_exception();
    }
  });
  // Checked first: when the job did not run, `failure` is empty and `result` holds only its
  // default, which would read as a real answer.
  if (!ran) throw MainThreadUnreachable();
  if (failure) std::rethrow_exception(failure);
  return result;
}

// Invalid UTF-8 becomes an empty string, so callers that test for emptiness treat it like absent
// text.
std::u16string to_ns_string(const std::string& utf8) { return pf::string_from_utf8(utf8).value_or(u""); }

// Records how the session ended. The run loop calls ended_at_point on the main thread while
// run_drag waits there, so the fields need no lock.
class KivDraggingSource final : public pf::DraggingSource {
 public:
  // Copy is the one operation offered, whether the target is inside or outside this application.
  std::uint64_t source_operation_mask(int /*context*/) override { return pf::kDragOperationCopy; }
  bool ignore_modifier_keys() override { return true; }
  void ended_at_point(pf::Point screen_point, std::uint64_t operation) override {
    finished_ = true;
    operation_ = operation;
    drop_point_ = screen_point;
  }

  bool finished() const { return finished_; }
  std::uint64_t operation() const { return operation_; }
  pf::Point drop_point() const { return drop_point_; }

 private:
  bool finished_ = false;
  std::uint64_t operation_ = pf::kDragOperationNone;
  pf::Point drop_point_{};
};

// The pill-shaped drag image of a text: a white rounded body with a blue dot and the label.
pf::ImageRef BuildTextPreviewImage(const std::u16string& text) {
  const pf::TextAttributes attributes{pf::system_font(14, pf::kFontWeightRegular),
                                      pf::Color::srgb(0.114, 0.114, 0.122, 1.0)};
  // An empty label, which also results from undecodable preview text, would leave a pill with only
  // its dot.
  const std::u16string label = text.empty() ? std::u16string(kFallbackLabel) : text;
  const pf::Size text_size = pf::measure_text(label, attributes);
  const double tw = text_size.width;
  const double th = text_size.height;
  // The label counts for at most 240 points; 37 lies to its left (dot included) and 17 to its
  // right. A text 100 wide gives a body of 154, one 400 wide gives 294.
  const double body_width = std::min(tw, 240.0) + 37 + 17;
  const double body_height = std::max(th, 8.0) + 12 + 12;

  // The 10 point margin on each side leaves room for the shadow, which would otherwise be cut off
  // at the image edge.
  auto image = pf::image_with_size({body_width + 20, body_height + 20});
  pf::Canvas* canvas = image->lock_focus();
  const pf::Rect body{10, 10, body_width, body_height};

  canvas->save_graphics_state();
  canvas->set_shadow({{0, -2}, 8, pf::Color::white(0, 0.1)});
  canvas->fill_rounded_rect(body, 16, 16, pf::Color::white_color());
  // Drops the shadow again so that the outline below is drawn without one.
  canvas->restore_graphics_state();

  canvas->stroke_rounded_rect(body, 16, 16, 1, pf::Color::white(0, 0.06));

  canvas->save_graphics_state();
  canvas->set_shadow({{0, 0}, 6, pf::Color::srgb(0, 0.478, 1.0, 0.55)});
  // Centres the 8 point dot vertically: with a body height of 41 its y is 16.5 + 10 = 26.5, so its
  // middle is at 30.5, the middle of the body.
  canvas->fill_oval({27, (body_height - 8) / 2 + 10, 8, 8}, pf::Color::srgb(0, 0.478, 1.0, 1.0));
  canvas->restore_graphics_state();

  // 47 is the body's x of 10 plus the left inset of 37, and subtracting 54 gives back the label
  // width after the 240 limit.
  canvas->draw_text(label, {47, (body_height - th) / 2 + 10, body_width - 54, th}, attributes);
  image->unlock_focus();
  return image;
}

// The drag image of one file: its workspace icon above a small label.
pf::ImageRef BuildFileCompositeImage(const std::string& path, const std::u16string& preview_text) {
  auto image = pf::image_with_size({72, 72});
  pf::Canvas* canvas = image->lock_focus();
  pf::ImageRef icon = pf::icon_for_file(path);
  // Without a workspace icon the text pill is drawn instead, scaled into the same 56 point square.
  if (!icon) icon = BuildTextPreviewImage(preview_text);
  canvas->draw_image(icon, {4, 8, 56, 56});
  const std::u16string label = preview_text.empty() ? std::u16string(kFallbackLabel) : preview_text;
  canvas->draw_text(label, {4, 0, 64, 14},
                    {pf::system_font(11, pf::kFontWeightSemibold), pf::Color::white(0.12, 1.0)});
  image->unlock_focus();
  return image;
}

// Centres the image on the pointer, which sits at (2, 2) in the helper panel's content view.
pf::Rect centred_frame(const pf::ImageRef& image) {
  // A 174 by 61 image gets the origin (-85, -28.5), which puts its middle at (2, 2). The frame may
  // reach far outside the 4 point panel.
  const pf::Size size = image->size();
  return {2 - size.width / 2, 2 - size.height / 2, size.width, size.height};
}

// Puts the real text under the private type only. Targets that read ordinary plain text receive a
// zero-width space, so they get a valid string but nothing visible.
pf::DraggingItem marker_item(const std::u16string& private_text, const pf::ImageRef& image) {
  auto writer = std::make_shared<pf::PasteboardItem>();
  writer->set_string(private_text, kCapsuleDragType);
  writer->set_string(kZeroWidthSpace, pf::kTypeString);
  return {writer, centred_frame(image), image};
}

// Chooses one of three shapes: a bare marker for gestureOnly, a marker carrying the text when
// there are no files, or file URLs with an optional text item. The result is empty only when every
// path is empty and there is no plain text.
std::vector<pf::DraggingItem> build_dragging_items(const DragRequest& request, const std::u16string& preview_text,
                                                   const pf::ImageRef& preview_image) {
  std::vector<pf::DraggingItem> items;
  // A lambda, so the pill is drawn only in the branches that use it.
  auto text_image = [&] { return preview_image ? preview_image : BuildTextPreviewImage(preview_text); };

  // Tested first, so files and text in the same request are ignored.
  if (request.gestureOnly) {
    items.push_back(marker_item(u" ", text_image()));
    return items;
  }
  if (request.files.empty()) {
    const std::u16string text = to_ns_string(request.plainText);
    // A single space stands in for empty text, so this branch always yields an item.
    items.push_back(marker_item(text.empty() ? std::u16string(u" ") : text, text_image()));
    return items;
  }
  for (const auto& path : request.files) {
    if (path.empty()) continue;
    pf::ImageRef image = preview_image ? preview_image : BuildFileCompositeImage(path, preview_text);
    items.push_back({pf::file_url_with_path(path), centred_frame(image), image});
  }
  if (!request.plainText.empty()) {
    auto writer = std::make_shared<pf::PasteboardItem>();
    writer->set_string(to_ns_string(request.plainText), pf::kTypeString);
    if (!request.html.empty()) writer->set_string(to_ns_string(request.html), pf::kTypeHtml);
    // The text travels beside the files with a one point frame and an empty image, adding nothing
    // visible to the drag.
    items.push_back({writer, {2, 2, 1, 1}, pf::empty_image()});
  }
  return items;
}

// Runs one drag to its end and fills `result`. Early exits set `error` and leave `dropped` false.
// The panel must already be in front and stay open until this returns.
void run_drag(const DragRequest& request, const std::shared_ptr<pf::Panel>& panel, DragResult& result) {
  pf::View* view = panel->content_view();
  if (view == nullptr) {
    result.error = "Failed to create helper drag view";
    return;
  }
  // A session has to start from a mouse event, so one is made up at (2, 2) in the panel, the spot
  // under the real pointer.
  const pf::MouseEvent event{pf::kEventTypeLeftMouseDragged,
                             {2, 2},
                             0,
                             pf::time_interval_since_reference_date(),
                             panel->window_number(),
                             0,
                             1,
                             1.0};

  const std::u16string preview_text = to_ns_string(request.previewText);
  pf::ImageRef preview_image;
  // Bytes that do not decode give a null image, and the items then fall back to drawn previews.
  if (!request.previewImagePng.empty()) preview_image = pf::image_from_data(request.previewImagePng);

  const auto items = build_dragging_items(request, preview_text, preview_image);
  if (items.empty()) {
    result.error = "Nothing to drag";
    return;
  }

  // Kept in a local as well as handed to the session, because the loop and the result below read
  // it after the session has ended.
  auto source = std::make_shared<KivDraggingSource>();
  auto session = view->begin_dragging_session(items, event, source);
  if (!session) {
    result.error = "Failed to start macOS drag session";
    return;
  }
  session->set_dragging_formation(pf::kDraggingFormationNone);
  session->set_animates_to_starting_positions_on_cancel_or_fail(false);

  while (!source->finished()) pf::run_loop_run_once(pf::kEventTrackingRunLoopMode, 0.01);

  // The loop turns the run loop in slices of at most 10 ms until the source is told of the end. A
  // cancelled or refused drag reports no operation and counts as not dropped.
  result.dropped = source->operation() != pf::kDragOperationNone;
  if (result.dropped) {
    result.hasDropPoint = true;
    result.x = source->drop_point().x;
    // Flips from a bottom-left to a top-left origin: on a display 900 high, a y of 700 becomes
    // 200.
    result.y = pf::main_display_bounds().height - source->drop_point().y;
  }
}

// Owns the helper panel for the length of the drag and closes it on each way out. Platform
// exceptions become an error text; others are passed on to the caller.
DragResult StartDragOnMainThread(const DragRequest& request) {
  DragResult result;
  std::shared_ptr<pf::Panel> panel;
  try {
    const pf::Point pointer = pf::mouse_location();
    // The 4 by 4 panel is placed around the pointer: with the pointer at (500, 300) its origin is
    // (498, 298), so the pointer is at (2, 2) inside it.
    panel = pf::create_panel({pointer.x - 2, pointer.y - 2, 4, 4}, pf::kWindowStyleMaskNonactivatingPanel,
                             pf::kBackingStoreBuffered, false);
    // The shared pointer owns the panel, so closing must not release it a second time.
    panel->set_released_when_closed(false);
    panel->set_level(4);
    panel->set_opaque(false);
    panel->set_background_color(pf::Color::clear_color());
    // Panels hide by default when their application is inactive, which would take the drag's
    // source view off screen.
    panel->set_hides_on_deactivate(false);
    panel->set_becomes_key_only_if_needed(true);
    panel->set_has_shadow(false);
    panel->order_front_regardless();
    run_drag(request, panel, result);
  } catch (const pf::ObjcException& exception) {
    result.error = "macOS drag exception: " + exception.reason.value_or("unknown exception");
  } catch (...) {
    if (panel) panel->close();
    throw;
  }
  if (panel) panel->close();
  return result;
}

// Copies the data of each item and type now, since the originals are gone once the pasteboard is
// cleared. Types whose data cannot be read are left out.
std::vector<pf::PasteboardItemRef> SnapshotPasteboard(const pf::Pasteboard& pasteboard) {
  std::vector<pf::PasteboardItemRef> snapshot;
  for (std::size_t i = 0; i < pasteboard.item_count(); ++i) {
    auto copy = std::make_shared<pf::PasteboardItem>();
    for (const auto& type : pasteboard.types(i)) {
      if (auto data = pasteboard.data_for_type(i, type)) copy->set_data(*data, type);
    }
    snapshot.push_back(std::move(copy));
  }
  return snapshot;
}

// An empty snapshot leaves the pasteboard cleared, matching what was there before.
void restore_snapshot(pf::Pasteboard& pasteboard, const std::vector<pf::PasteboardItemRef>& snapshot) {
  pasteboard.clear_contents();
  if (!snapshot.empty()) pasteboard.write_objects({snapshot.begin(), snapshot.end()});
}

// Posts Command-V to whichever application has the keyboard focus. True means the events were
// posted, not that anything was pasted.
bool PressPasteShortcut() {
  auto source = pf::event_source_create(pf::kEventSourceStateHidSystemState);
  if (!source) return false;
  auto down = pf::create_keyboard_event(source, kVirtualKeyV, true);
  auto up = pf::create_keyboard_event(source, kVirtualKeyV, false);
  // Both events must exist before either is posted, so a failure cannot leave the key held down.
  if (!down || !up) return false;
  pf::event_set_flags(down, pf::kEventFlagMaskCommand);
  pf::event_set_flags(up, pf::kEventFlagMaskCommand);
  pf::event_post(pf::kHidEventTap, down);
  pf::event_post(pf::kHidEventTap, up);
  return true;
}

bool PasteTextOnMainThread(const std::string& plain_utf8, const std::string& html_utf8, bool restore, int delay_ms) {
  const std::u16string plain = to_ns_string(plain_utf8);
  const std::u16string html = to_ns_string(html_utf8);
  // Returns before the pasteboard is touched, so a call with nothing to paste leaves the user's
  // contents in place.
  if (plain.empty() && html.empty()) return false;

  pf::Pasteboard& pasteboard = pf::general_pasteboard();
  // Must come before clear_contents, or there would be nothing left to save.
  const auto snapshot = restore ? SnapshotPasteboard(pasteboard) : std::vector<pf::PasteboardItemRef>{};

  auto item = std::make_shared<pf::PasteboardItem>();
  if (!plain.empty()) item->set_string(plain, pf::kTypeString);
  if (!html.empty()) item->set_string(html, pf::kTypeHtml);
  pasteboard.clear_contents();
  pasteboard.write_objects({item});

  pf::sleep_for_seconds(0.03);
  const bool posted = PressPasteShortcut();
  // The target reads the pasteboard after the shortcut arrives, so restoring too early would make
  // it paste the old contents. A delay of 150 waits 0.15 seconds, with or without a restore.
  pf::sleep_for_seconds(std::max(delay_ms, 0) / 1000.0);

  // Runs even when the shortcut could not be posted, so a failed paste still gives the clipboard
  // back.
  if (restore) restore_snapshot(pasteboard, snapshot);
  return posted;
}

// Pastes one file URL per non-empty path. Unlike the text paste, it always restores the
// pasteboard, after a fixed 0.3 seconds.
bool PasteFilesOnMainThread(const std::vector<std::string>& paths) {
  std::vector<pf::PasteboardWriter> urls;
  for (const auto& path : paths) {
    if (!path.empty()) urls.emplace_back(pf::file_url_with_path(path));
  }
  if (urls.empty()) return false;

  pf::Pasteboard& pasteboard = pf::general_pasteboard();
  const auto snapshot = SnapshotPasteboard(pasteboard);
  pasteboard.clear_contents();
  pasteboard.write_objects(urls);

  pf::sleep_for_seconds(0.03);
  const bool posted = PressPasteShortcut();
  pf::sleep_for_seconds(0.3);

  restore_snapshot(pasteboard, snapshot);
  return posted;
}

// Focuses whatever lies at the point by a real left click there. CoreGraphics takes global
// coordinates with a top-left origin, the same form in which a drag reports its drop point.
bool ClickPointOnMainThread(double x, double y) {
  auto source = pf::event_source_create(pf::kEventSourceStateHidSystemState);
  if (!source) return false;
  auto down = pf::create_mouse_event(source, pf::kEventLeftMouseDown, {x, y}, pf::kMouseButtonLeft);
  auto up = pf::create_mouse_event(source, pf::kEventLeftMouseUp, {x, y}, pf::kMouseButtonLeft);
  if (!down || !up) return false;
  pf::event_post(pf::kHidEventTap, down);
  pf::event_post(pf::kHidEventTap, up);
  // Gives the clicked application time to take the focus before the caller goes on, for example
  // with a paste.
  pf::sleep_for_seconds(0.12);
  return true;
}

bool SetWindowPreventsActivationOnMainThread(const std::vector<std::uint8_t>& handle, bool flag) {
  if (handle.size() < 8) return false;
  std::uint64_t address = 0;
  // Copied rather than cast, since the byte buffer promises no alignment. The first 8 bytes are
  // read in the machine's byte order and any further ones ignored.
  std::memcpy(&address, handle.data(), sizeof address);
  if (address == 0) return false;

  // The handle is looked up among this process's windows and views, never dereferenced, so a
  // stale or made-up handle is refused instead of crashing the host.
  const pf::HandleTarget target = pf::resolve_window_handle(address);
  if (target.kind != pf::HandleTarget::Kind::window && target.kind != pf::HandleTarget::Kind::view) return false;
  // A view that is not in a window has nothing to apply the flag to.
  if (!target.window) return false;

  const std::string selector = pf::selector_from_string("_setPreventsActivation:");
  // Sending a selector the window does not implement would raise an exception, so such a window
  // gives false instead.
  if (!target.window->responds_to_selector(selector)) return false;
  target.window->send_bool(selector, flag);
  return true;
}

}  // namespace

MainThreadUnreachable::MainThreadUnreachable()
    : std::runtime_error("kiv-dragdrop cannot reach the main thread: load the module on the main thread first") {}

// The request is captured by reference, which holds because the caller stays blocked until the
// drag ends, however long the user takes.
DragResult StartPlatformDrag(const DragRequest& request) {
  return on_main_thread<DragResult>([&] { return StartDragOnMainThread(request); });
}

// Blocks for the post-paste delay on top of the paste itself, and occupies the main thread for
// that time.
bool PastePlatformText(const std::string& plain_text, const std::string& html, bool restore_clipboard,
                       int post_paste_delay_ms) {
  return on_main_thread<bool>(
      [&] { return PasteTextOnMainThread(plain_text, html, restore_clipboard, post_paste_delay_ms); });
}

bool PastePlatformFiles(const std::vector<std::string>& paths) {
  return on_main_thread<bool>([&] { return PasteFilesOnMainThread(paths); });
}

bool FocusPlatformPoint(double x, double y) {
  return on_main_thread<bool>([&] { return ClickPointOnMainThread(x, y); });
}

// False covers a short, zero or unknown handle as well as a window without the selector; the
// caller cannot tell these apart.
bool SetPlatformWindowPreventsActivation(const std::vector<std::uint8_t>& handle, bool prevents_activation) {
  return on_main_thread<bool>([&] { return SetWindowPreventsActivationOnMainThread(handle, prevents_activation); });
}

}  // namespace kiv::dragdrop
