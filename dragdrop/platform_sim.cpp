/*
 * Simulates the desktop services that the platform layer offers, keeping nearly all state in one
 * `World` guarded by its mutex. Calls that act on the desktop change or log into that `World`, and
 * scripted settings there decide which calls fail and how a drag ends. A drag runs in order:
 * `create_panel` opens a fresh record, `begin_dragging_session` arms the drag, and repeated
 * `run_loop_run_once` calls count it down and report the end to the source. Work for the main
 * thread goes through a separate queue with its own mutex, served by a Node-API thread-safe
 * function. The world mutex is not recursive, so callbacks into a dragging source run with it
 * released.
 */
#include "platform_sim.hpp"

#include <node_api.h>
#include <unistd.h>

#include <array>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <thread>

namespace kiv::dragdrop::platform {
namespace sim {

// ---- world -----------------------------------------------------------------------------

World& world() {
  // Built on first use; the language makes that initialisation safe when several threads arrive
  // together.
  static World instance;
  return instance;
}

// Measured on the steady clock, so differences between two logged times hold even if the system
// clock is set. It reads only `epoch`, which `reset` leaves alone, and takes no lock, so it can be
// called with the mutex held.
double World::now_ms() const {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - epoch).count();
}

// Takes no lock itself, so the caller must hold `mutex`. The epoch and `next_window_number` are
// left as they are: times keep rising and window numbers are not reused across a reset. Clearing
// `objects` makes handles given out earlier unknown.
void World::reset() {
  display = {0, 0, 1440, 900};
  mouse = {400, 500};
  drag_script = {};
  panel_without_content_view = false;
  event_source_fails = false;
  fail_keyboard_event.clear();
  fail_mouse_event.clear();
  icons_available = true;
  unreadable_types.clear();
  pasteboard.clear();
  change_count = 0;
  pasteboard_log.clear();
  events.clear();
  last_drag.reset();
  objects.clear();
}

std::string to_utf8(const std::u16string& text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char32_t c = text[i];
    // Joins a surrogate pair into one code point: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 =
    // 0x1F600, which the last branch writes as F0 9F 98 80. The extra increment skips the low
    // half, which would otherwise be read again as a lone surrogate.
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
      c = 0x10000 + ((c - 0xD800) << 10) + (text[i + 1] - 0xDC00);
      ++i;
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      // A surrogate without its partner has no UTF-8 form, so the replacement character stands in
      // for it and the output stays well-formed.
      c = 0xFFFD;
    }
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      // Three bytes carry 4, 6 and 6 bits: U+20AC becomes E2 82 AC.
      out += static_cast<char>(0xE0 | (c >> 12));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (c >> 18));
      out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

// ---- images ----------------------------------------------------------------------------

Canvas* SimImage::lock_focus() {
  focused_ = true;
  // `SimImage` inherits `Canvas` privately, so this pointer is how outside code reaches the
  // drawing calls. Operations add to the same list each time the image is focused; nothing here
  // clears earlier ones.
  return this;
}

void SimImage::restore_graphics_state() {
  // A restore without a matching save changes nothing. The stack holds optional shadows, so
  // restoring a state saved before any shadow was set removes the shadow again.
  if (saved_.empty()) return;
  shadow_ = saved_.back();
  saved_.pop_back();
}

// Copies the current shadow into the operation, so a later `set_shadow` or restore does not alter
// what was already recorded.
DrawOp SimImage::base(std::string op, Rect rect) const {
  DrawOp d;
  d.op = std::move(op);
  d.rect = rect;
  d.shadow = shadow_;
  return d;
}

void SimImage::fill_rounded_rect(Rect rect, double rx, double ry, const Color& color) {
  DrawOp d = base("fill-rounded-rect", rect);
  d.radius_x = rx;
  d.radius_y = ry;
  d.color = color;
  ops_.push_back(std::move(d));
}

void SimImage::stroke_rounded_rect(Rect rect, double rx, double ry, double line_width, const Color& color) {
  DrawOp d = base("stroke-rounded-rect", rect);
  d.radius_x = rx;
  d.radius_y = ry;
  d.line_width = line_width;
  d.color = color;
  ops_.push_back(std::move(d));
}

void SimImage::fill_oval(Rect rect, const Color& color) {
  DrawOp d = base("fill-oval", rect);
  d.color = color;
  ops_.push_back(std::move(d));
}

void SimImage::draw_image(const ImageRef& image, Rect rect) {
  DrawOp d = base("draw-image", rect);
  // Holds a reference to the drawn image, not a snapshot: operations made on that image afterwards
  // also show up when this one is reported.
  d.image = image;
  ops_.push_back(std::move(d));
}

void SimImage::draw_text(const std::u16string& text, Rect rect, const TextAttributes& attributes) {
  DrawOp d = base("draw-text", rect);
  d.text = text;
  d.attributes = attributes;
  // The text colour is repeated in the operation's own colour field, where fills and strokes keep
  // theirs, so a reader can treat them alike.
  d.color = attributes.color;
  ops_.push_back(std::move(d));
}

bool SimWindow::responds_to_selector(const std::string& selector) const {
  // Just this one selector is ever known, and only to windows created as responding to it.
  return responds_ && selector == "_setPreventsActivation:";
}

void SimWindow::send_bool(const std::string& selector, bool value) {
  // Mimics the Objective-C runtime, which raises an exception for an unknown selector; callers
  // should ask `responds_to_selector` first. The check comes before the lock, so a refused call
  // leaves no trace in the window.
  if (!responds_to_selector(selector)) throw ObjcException{"unrecognized selector sent to instance"};
  std::lock_guard lock(world().mutex);
  prevents_activation = value;
  // Keeps every value sent, repeats included, while `prevents_activation` shows just the latest.
  setter_values.push_back(value);
}

}  // namespace sim

namespace {

using sim::world;

// The reflected CRC-32 that PNG chunks use, one table lookup per byte. The table is built once, on
// the first call. The usual check input, the ASCII digits 1 to 9, gives 0xCBF43926.
std::uint32_t crc32(const std::uint8_t* data, std::size_t size) {
  static const auto table = [] {
    std::array<std::uint32_t, 256> t{};
    for (std::uint32_t n = 0; n < 256; ++n) {
      std::uint32_t c = n;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      t[n] = c;
    }
    return t;
  }();
  std::uint32_t c = 0xFFFFFFFFu;
  for (std::size_t i = 0; i < size; ++i) c = table[(c ^ data[i]) & 0xFF] ^ (c >> 8);
  return c ^ 0xFFFFFFFFu;
}

// Needs four readable bytes; 00 00 00 0D gives 13. The widening comes before the shifts because a
// byte of 0x80 or more, promoted to a signed int, would be shifted into the sign bit.
std::uint32_t big_endian32(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

// ---- main thread and its queue ---------------------------------------------------------

struct MainJob {
  const std::function<void()>* work = nullptr;
  std::mutex mutex;
  std::condition_variable done_signal;
  bool done = false;
  bool ran = false;

  void finish(bool has_run) {
    // The notification is sent while the mutex is held. Otherwise the waiter could see `done`,
    // return and destroy this object before `notify_all` had finished with the condition variable.
    std::lock_guard lock(mutex);
    ran = has_run;
    done = true;
    done_signal.notify_all();
  }
};

struct MainQueue {
  std::mutex mutex;
  // Null until the main thread starts serving, and null again once the function is finalised; hops
  // are refused while it is null.
  napi_threadsafe_function server = nullptr;
  // Set once the host process is exiting: the main thread will not serve the queue again.
  bool host_exiting = false;
  std::deque<MainJob*> jobs;
};

MainQueue& main_queue() {
  static MainQueue queue;
  return queue;
}

// Takes the whole list under the queue lock and finishes the jobs after releasing it, so the queue
// mutex and a job's mutex are never held together. Each waiter wakes with `ran` false.
void fail_pending_jobs(MainQueue& queue) {
  std::deque<MainJob*> pending;
  {
    std::lock_guard lock(queue.mutex);
    pending.swap(queue.jobs);
  }
  for (MainJob* job : pending) job->finish(false);
}

// Runs on the main thread's event loop; a null env means the loop is going away.
void drain_main_queue(napi_env env, napi_value, void*, void*) {
  MainQueue& queue = main_queue();
  if (env == nullptr) {
    fail_pending_jobs(queue);
    return;
  }
  // Empties the queue on one call, though each hop asks for its own; the calls left over find it
  // empty and return. The lock is dropped around the work, so other threads can add jobs
  // meanwhile. A job leaves the queue before it runs, so `fail_pending_jobs` cannot finish it a
  // second time.
  for (;;) {
    MainJob* job = nullptr;
    {
      std::lock_guard lock(queue.mutex);
      if (queue.jobs.empty()) return;
      job = queue.jobs.front();
      queue.jobs.pop_front();
    }
    (*job->work)();
    job->finish(true);
  }
}

// The host's "exit" event comes before it stops its workers and waits for them to end. A worker
// waiting on a hop would never end, and the host never exit: from here on hops fail at once.
napi_value host_process_exiting(napi_env, napi_callback_info) {
  MainQueue& queue = main_queue();
  {
    std::lock_guard lock(queue.mutex);
    // The flag is set before the pending jobs are failed. A job queued earlier is therefore in the
    // list about to be failed, and one arriving later is refused, so none slips between the two
    // steps.
    queue.host_exiting = true;
  }
  fail_pending_jobs(queue);
  return nullptr;
}

// process.on("exit", host_process_exiting) in the main thread's environment.
bool watch_host_exit(napi_env env) {
  napi_value global, process, on, event, listener, ignored;
  if (napi_get_global(env, &global) != napi_ok || napi_get_named_property(env, global, "process", &process) != napi_ok ||
      napi_get_named_property(env, process, "on", &on) != napi_ok ||
      napi_create_string_utf8(env, "exit", NAPI_AUTO_LENGTH, &event) != napi_ok ||
      napi_create_function(env, "kivDragdropHostExiting", NAPI_AUTO_LENGTH, host_process_exiting, nullptr,
                           &listener) != napi_ok) {
    return false;
  }
  napi_value args[] = {event, listener};
  if (napi_call_function(env, process, on, 2, args, &ignored) == napi_ok) return true;
  // If `process.on` threw, the exception stays pending in the environment. It is cleared so that
  // the failure shows only as the false result and does not surface in the host's script.
  bool pending = false;
  if (napi_is_exception_pending(env, &pending) == napi_ok && pending) {
    napi_value exception;
    napi_get_and_clear_last_exception(env, &exception);
  }
  return false;
}

void main_queue_server_gone(napi_env, void*, void*) {
  MainQueue& queue = main_queue();
  {
    std::lock_guard lock(queue.mutex);
    // Nulled under the lock before the waiters are failed, so no new hop can use the function once
    // it is finalised.
    queue.server = nullptr;
  }
  fail_pending_jobs(queue);
}

// ---- simulated objects -----------------------------------------------------------------

class SimSession final : public DraggingSession {
 public:
  void set_dragging_formation(int formation) override {
    std::lock_guard lock(world().mutex);
    if (world().last_drag) world().last_drag->formation = formation;
  }
  void set_animates_to_starting_positions_on_cancel_or_fail(bool animates) override {
    std::lock_guard lock(world().mutex);
    if (world().last_drag) world().last_drag->animates_to_starting_positions = animates;
  }
};

// The drag now in progress, with its outcome settled at the start. `remaining` counts the
// event-tracking slices left before `run_loop_run_once` ends it.
struct ActiveDrag {
  std::shared_ptr<DraggingSource> source;
  int remaining = 0;
  Point end_point;
  std::uint64_t operation = 0;
};
// Touched only on the main thread.
std::optional<ActiveDrag> active_drag;

class SimView final : public View {
 public:
  DraggingSessionRef begin_dragging_session(const std::vector<DraggingItem>& items, const MouseEvent& event,
                                            std::shared_ptr<DraggingSource> source) override {
    sim::DragScript script;
    Point pointer;
    {
      // The script and pointer are copied so that the lock can be released before the source is
      // asked for its operation mask. The event and items are recorded at this point too, so they
      // appear even when the script then throws or gives no session.
      std::lock_guard lock(world().mutex);
      script = world().drag_script;
      pointer = world().mouse;
      if (world().last_drag) {
        world().last_drag->event = event;
        world().last_drag->items = items;
      }
    }
    if (script.outcome == "exception") throw ObjcException{script.reason};
    if (script.outcome == "no-session") return nullptr;
    // A drop target that takes copies gets the copy the source offers; a cancel is no operation.
    const std::uint64_t operation =
        script.outcome == "drop" ? (source->source_operation_mask(0) & kDragOperationCopy) : kDragOperationNone;
    // The mask was read above because the source is moved away here. A negative slice count
    // becomes 0, and both 0 and 1 end the drag on the first event-tracking slice, while 3 ends it
    // on the third. Without a scripted point the drag ends where the pointer was at the start.
    active_drag = ActiveDrag{std::move(source), std::max(script.slices, 0), script.point.value_or(pointer), operation};
    return std::make_shared<SimSession>();
  }
};

class SimPanel final : public Panel {
 public:
  // The record is shared with the drag's `DragRecord`, so the panel's last state can still be read
  // after the panel object is gone.
  SimPanel(std::shared_ptr<sim::PanelRecord> record, bool with_view)
      : record_(std::move(record)), view_(with_view ? std::make_unique<SimView>() : nullptr) {}
  View* content_view() override { return view_.get(); }
  // Read without the lock because `create_panel` sets the number before the panel exists and
  // nothing changes it later.
  long window_number() const override { return record_->window_number; }
  void set_released_when_closed(bool v) override { update([&] { record_->released_when_closed = v; }); }
  void set_level(int v) override { update([&] { record_->level = v; }); }
  void set_opaque(bool v) override { update([&] { record_->opaque = v; }); }
  void set_background_color(const Color& v) override { update([&] { record_->background = v; }); }
  void set_hides_on_deactivate(bool v) override { update([&] { record_->hides_on_deactivate = v; }); }
  void set_becomes_key_only_if_needed(bool v) override { update([&] { record_->becomes_key_only_if_needed = v; }); }
  void set_has_shadow(bool v) override { update([&] { record_->has_shadow = v; }); }
  void order_front_regardless() override { update([&] { record_->ordered_front = true; }); }
  void close() override { update([&] { record_->closed = true; }); }

 private:
  template <class F>
  void update(F&& change) {
    std::lock_guard lock(world().mutex);
    change();
  }
  std::shared_ptr<sim::PanelRecord> record_;
  std::unique_ptr<SimView> view_;
};

// Yields one entry list per object, in order. A null item becomes an empty list instead of being
// dropped, so positions still match the input. A file URL becomes a single `public.file-url` entry
// holding the URL text.
std::vector<sim::PasteboardEntries> pasteboard_entries(const std::vector<PasteboardWriter>& objects) {
  std::vector<sim::PasteboardEntries> items;
  for (const auto& object : objects) {
    if (const auto* item = std::get_if<PasteboardItemRef>(&object)) {
      items.push_back(*item ? (*item)->entries() : sim::PasteboardEntries{});
    } else {
      const auto& url = std::get<FileUrl>(object).url;
      items.push_back({{"public.file-url", Bytes(url.begin(), url.end())}});
    }
  }
  return items;
}

// Holds no data itself; contents, change count and log are all in `World`. An item index past the
// end gives no types and no data.
class SimPasteboard final : public Pasteboard {
 public:
  std::size_t item_count() const override {
    std::lock_guard lock(world().mutex);
    return world().pasteboard.size();
  }
  std::vector<std::string> types(std::size_t item) const override {
    std::lock_guard lock(world().mutex);
    std::vector<std::string> out;
    if (item < world().pasteboard.size()) {
      for (const auto& entry : world().pasteboard[item]) out.push_back(entry.first);
    }
    return out;
  }
  std::optional<Bytes> data_for_type(std::size_t item, const std::string& type) const override {
    std::lock_guard lock(world().mutex);
    // An unreadable type is still listed by `types` but yields no data, which lets a caller meet a
    // type that is announced and then cannot be read.
    if (item >= world().pasteboard.size() || world().unreadable_types.contains(type)) return std::nullopt;
    for (const auto& entry : world().pasteboard[item]) {
      if (entry.first == type) return entry.second;
    }
    return std::nullopt;
  }
  void clear_contents() override {
    std::lock_guard lock(world().mutex);
    world().pasteboard.clear();
    ++world().change_count;
    world().pasteboard_log.push_back({"clear", world().now_ms(), is_main_thread(), {}});
  }
  bool write_objects(const std::vector<PasteboardWriter>& objects) override {
    auto items = pasteboard_entries(objects);
    std::lock_guard lock(world().mutex);
    // Appends to what is there, so replacing the contents takes `clear_contents` first; the pair
    // raises the change count by 2. The items are copied here because the log entry below moves
    // the originals away.
    for (const auto& item : items) world().pasteboard.push_back(item);
    ++world().change_count;
    world().pasteboard_log.push_back({"write", world().now_ms(), is_main_thread(), std::move(items)});
    return true;
  }
};

}  // namespace

struct EventSource {
  int state = 0;
};

struct Event {
  sim::PostedEvent record;
};

// ---- threads ---------------------------------------------------------------------------

bool is_main_thread() { return gettid() == getpid(); }

// Runs `job` on the main thread and blocks until it has finished; true means that it ran, false
// that it did not. Call it from other threads only: on the main thread the wait would block the
// very loop that has to run the job.
bool dispatch_sync_main(const std::function<void()>& job) {
  MainJob entry;
  entry.work = &job;
  MainQueue& queue = main_queue();
  {
    std::lock_guard lock(queue.mutex);
    if (queue.server == nullptr || queue.host_exiting) return false;
    queue.jobs.push_back(&entry);
    if (napi_call_threadsafe_function(queue.server, nullptr, napi_tsfn_nonblocking) != napi_ok) {
      // The lock has been held since the push, so the last element is still this entry. It must
      // come out, as its address is invalid once this function returns.
      queue.jobs.pop_back();
      return false;
    }
  }
  std::unique_lock lock(entry.mutex);
  // The predicate covers spurious wake-ups and the case where the job finished before the wait
  // began.
  entry.done_signal.wait(lock, [&] { return entry.done; });
  return entry.ran;
}

void serve_main_queue_from(napi_env__* env) {
  // A thread-safe function calls back on the thread of the environment that created it, so one
  // made in a worker's environment would run the jobs on the wrong thread.
  if (!is_main_thread()) return;
  MainQueue& queue = main_queue();
  std::lock_guard lock(queue.mutex);
  // The first main-thread environment to get this far serves the queue; later calls change
  // nothing.
  if (queue.server != nullptr) return;
  // Without a way to learn of the host's exit the queue is not served at all: a hop that can
  // never be failed could hold the exit up for ever.
  if (!watch_host_exit(env)) return;
  napi_value name;
  if (napi_create_string_utf8(env, "kiv-dragdrop-main-queue", NAPI_AUTO_LENGTH, &name) != napi_ok) return;
  napi_threadsafe_function server = nullptr;
  // No script function is passed, so `drain_main_queue` does all the work. The queue size 0 means
  // no limit, so a non-blocking call is not turned away as full.
  if (napi_create_threadsafe_function(env, nullptr, nullptr, name, 0, 1, nullptr, main_queue_server_gone, nullptr,
                                      drain_main_queue, &server) != napi_ok) {
    return;
  }
  // The queue must not keep the host's event loop alive by itself.
  napi_unref_threadsafe_function(env, server);
  // Stored last, so hops are refused until every step before has succeeded.
  queue.server = server;
}

void sleep_for_seconds(double seconds) {
  // Zero, negative and NaN values all fail the comparison and return at once.
  if (seconds > 0) std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
}

double time_interval_since_reference_date() {
  constexpr double kReferenceDateUnixSeconds = 978307200.0;
  // Shifts Unix time to Apple's reference epoch: a Unix time of 978307260 gives 60. Uses the
  // system clock, so unlike `now_ms` it follows clock changes.
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count() -
         kReferenceDateUnixSeconds;
}

// ---- display, pointer, text ------------------------------------------------------------

Point mouse_location() {
  std::lock_guard lock(world().mutex);
  return world().mouse;
}

Rect main_display_bounds() {
  std::lock_guard lock(world().mutex);
  return world().display;
}

Font system_font(double size, double weight) { return {size, weight}; }

// The simulated font advances half an em per UTF-16 unit; a line is the point size plus 3.
Size measure_text(const std::u16string& text, const TextAttributes& attributes) {
  // Four units at size 12 measure 24 by 15. A character outside the basic plane takes two units
  // and so counts double, and line breaks are not looked at.
  return {static_cast<double>(text.size()) * attributes.font.size / 2, attributes.font.size + 3};
}

// Strict decoding: the first malformed sequence rejects the whole text, with no replacement
// characters. Empty input is valid and gives an empty string, not `nullopt`.
std::optional<std::u16string> string_from_utf8(const std::string& utf8) {
  std::u16string out;
  std::size_t i = 0;
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(utf8[k]); };
  while (i < utf8.size()) {
    const unsigned char lead = byte(i);
    char32_t c;
    std::size_t extra;
    if (lead < 0x80) {
      c = lead;
      extra = 0;
    } else if (lead >= 0xC2 && lead <= 0xDF) {
      c = lead & 0x1F;
      extra = 1;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      c = lead & 0x0F;
      extra = 2;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      c = lead & 0x07;
      extra = 3;
    } else {
      return std::nullopt;
    }
    // Must precede the loop, which reads `extra` bytes past the lead; a sequence cut off by the
    // end of the text is rejected here.
    if (i + extra >= utf8.size()) return std::nullopt;
    for (std::size_t k = 1; k <= extra; ++k) {
      if ((byte(i + k) & 0xC0) != 0x80) return std::nullopt;
      c = (c << 6) | (byte(i + k) & 0x3F);
    }
    // Catches what the lead byte alone cannot show: overlong forms such as E0 80 80, encoded
    // surrogates such as ED A0 80, and F4 sequences above 0x10FFFF.
    if ((extra == 2 && c < 0x800) || (extra == 3 && (c < 0x10000 || c > 0x10FFFF)) || (c >= 0xD800 && c <= 0xDFFF)) {
      return std::nullopt;
    }
    if (c >= 0x10000) {
      // For 0x1F600 the remainder is 0xF600: its top bits 0x3D give D83D and its low ten bits
      // 0x200 give DE00.
      c -= 0x10000;
      out += static_cast<char16_t>(0xD800 + (c >> 10));
      out += static_cast<char16_t>(0xDC00 + (c & 0x3FF));
    } else {
      out += static_cast<char16_t>(c);
    }
    i += extra + 1;
  }
  return out;
}

// ---- images ----------------------------------------------------------------------------

ImageRef image_with_size(Size size) { return std::make_shared<sim::SimImage>("drawn", size); }

ImageRef empty_image() { return std::make_shared<sim::SimImage>("empty", Size{0, 0}); }

// Accepts data that starts like a PNG file: the signature and an intact IHDR chunk with a
// non-zero size. The image is as many points as it has pixels.
ImageRef image_from_data(const Bytes& data) {
  static constexpr std::uint8_t kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  // 33 bytes: the signature, the chunk's length and type, 13 bytes of header data and the
  // checksum. All the fixed offsets below rely on this check.
  if (data.size() < 8 + 8 + 13 + 4) return nullptr;
  if (!std::equal(std::begin(kSignature), std::end(kSignature), data.begin())) return nullptr;
  const std::uint8_t* chunk = data.data() + 8;
  if (big_endian32(chunk) != 13 || std::string(chunk + 4, chunk + 8) != "IHDR") return nullptr;
  // A PNG checksum covers the chunk type and data but not the length, hence 17 bytes from `chunk +
  // 4`; the stored value follows at `chunk + 21`.
  if (crc32(chunk + 4, 4 + 13) != big_endian32(chunk + 8 + 13)) return nullptr;
  const std::uint32_t width = big_endian32(chunk + 8);
  const std::uint32_t height = big_endian32(chunk + 12);
  if (width == 0 || height == 0) return nullptr;
  auto image = std::make_shared<sim::SimImage>("png", Size{double(width), double(height)});
  image->source = std::to_string(data.size());
  return image;
}

ImageRef icon_for_file(const std::string& path) {
  {
    std::lock_guard lock(world().mutex);
    if (!world().icons_available) return nullptr;
  }
  // The file is not looked at: a missing path gets the same 32 by 32 icon, with the path kept as
  // its source.
  auto icon = std::make_shared<sim::SimImage>("icon", Size{32, 32});
  icon->source = path;
  return icon;
}

// ---- pasteboard ------------------------------------------------------------------------

void PasteboardItem::set_string(const std::u16string& value, const std::string& type) {
  // Stored as UTF-8 bytes, so a lone surrogate in the value is already U+FFFD in the item.
  const std::string utf8 = sim::to_utf8(value);
  set_data(Bytes(utf8.begin(), utf8.end()), type);
}

void PasteboardItem::set_data(const Bytes& data, const std::string& type) {
  // A type already present is overwritten in place, so it keeps its position in the type order and
  // appears at most once.
  for (auto& entry : entries_) {
    if (entry.first == type) {
      entry.second = data;
      return;
    }
  }
  entries_.emplace_back(type, data);
}

FileUrl file_url_with_path(const std::string& path) {
  std::string absolute = path;
  if (absolute.empty() || absolute.front() != '/') {
    std::error_code ignored;
    // Joined to the working directory without normalising, so `..` parts stay in the URL.
    absolute = (std::filesystem::current_path(ignored) / path).string();
  }
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string url = "file://";
  for (unsigned char c : absolute) {
    if (std::isalnum(c) || std::string_view("/-._~!$&'()*+,;=:@").find(static_cast<char>(c)) != std::string_view::npos) {
      url += static_cast<char>(c);
    } else {
      url += '%';
      url += kHex[c >> 4];
      url += kHex[c & 0xF];
    }
  }
  return {url};
}

Pasteboard& general_pasteboard() {
  static SimPasteboard pasteboard;
  return pasteboard;
}

// ---- panels and the run loop -----------------------------------------------------------

std::shared_ptr<Panel> create_panel(Rect content_rect, std::uint64_t style_mask, int backing, bool defer) {
  auto record = std::make_shared<sim::PanelRecord>();
  record->content_rect = content_rect;
  record->style_mask = style_mask;
  record->backing = backing;
  record->defer = defer;
  bool with_view = true;
  {
    std::lock_guard lock(world().mutex);
    record->window_number = world().next_window_number++;
    with_view = !world().panel_without_content_view;
    // Each new panel discards the previous drag's record and starts another, so a panel must be
    // created before the session whose event and items are to be recorded with it.
    world().last_drag = sim::DragRecord{};
    world().last_drag->panel = record;
  }
  return std::make_shared<SimPanel>(record, with_view);
}

// Sleeps for the whole limit and then counts one slice in whichever mode was asked for; it does
// not return early when something happens.
void run_loop_run_once(const std::string& mode, double limit_seconds) {
  sleep_for_seconds(limit_seconds);
  {
    std::lock_guard lock(world().mutex);
    if (world().last_drag) {
      ++world().last_drag->slices;
      world().last_drag->run_loop_modes.insert(mode);
    }
  }
  // The dragging session is driven by the event-tracking mode only.
  if (!active_drag || mode != kEventTrackingRunLoopMode) return;
  if (active_drag->remaining > 0) --active_drag->remaining;
  if (active_drag->remaining > 0) return;
  // Moved out and cleared before the callback, so a source that runs the loop again or starts
  // another drag from there does not end this one twice.
  ActiveDrag ending = std::move(*active_drag);
  active_drag.reset();
  {
    std::lock_guard lock(world().mutex);
    if (world().last_drag) {
      world().last_drag->ended = true;
      world().last_drag->operation = ending.operation;
      world().last_drag->end_point = ending.end_point;
    }
  }
  // The record already says the drag has ended, and the lock is free, so the source may call back
  // into functions that take it.
  ending.source->ended_at_point(ending.end_point, ending.operation);
}

// ---- CoreGraphics events ---------------------------------------------------------------

EventSourceRef event_source_create(int state_id) {
  std::lock_guard lock(world().mutex);
  if (world().event_source_fails) return nullptr;
  return std::make_shared<EventSource>(EventSource{state_id});
}

EventRef create_keyboard_event(const EventSourceRef& source, std::uint16_t virtual_key, bool key_down) {
  std::lock_guard lock(world().mutex);
  // "down" fails key presses and "up" fails releases, so a test can break one half of a key stroke
  // and leave the other working.
  if (world().fail_keyboard_event == (key_down ? "down" : "up")) return nullptr;
  auto event = std::make_shared<Event>();
  event->record.kind = "key";
  event->record.key_code = virtual_key;
  event->record.key_down = key_down;
  // -1 marks an event created without a source.
  event->record.source_state = source ? source->state : -1;
  return event;
}

EventRef create_mouse_event(const EventSourceRef& source, int type, Point location, int button) {
  std::lock_guard lock(world().mutex);
  // Any type other than the left button's press counts as "up" here.
  if (world().fail_mouse_event == (type == kEventLeftMouseDown ? "down" : "up")) return nullptr;
  auto event = std::make_shared<Event>();
  event->record.kind = "mouse";
  event->record.mouse_type = type;
  event->record.location = location;
  event->record.button = button;
  event->record.source_state = source ? source->state : -1;
  return event;
}

void event_set_flags(const EventRef& event, std::uint64_t flags) {
  // Takes no lock: an event is not part of `World` until posted, and posting copies it.
  if (event) event->record.flags = flags;
}

void event_post(int tap, const EventRef& event) {
  if (!event) return;
  std::lock_guard lock(world().mutex);
  // The log gets a copy, so posting the same event twice gives two entries with their own times,
  // and flags set later do not reach entries already logged.
  sim::PostedEvent record = event->record;
  record.tap = tap;
  record.at_ms = world().now_ms();
  record.main_thread = is_main_thread();
  // Key events keep the pasteboard as it stood at that moment, which shows what a paste triggered
  // by the key would have found even if the contents are replaced soon after.
  if (record.kind == "key") record.pasteboard = world().pasteboard;
  world().events.push_back(std::move(record));
}

// ---- windows ---------------------------------------------------------------------------

HandleTarget resolve_window_handle(std::uint64_t address) {
  std::lock_guard lock(world().mutex);
  // The address serves only as a lookup key and is never dereferenced, so a stale or made-up
  // handle gives the default target. A view outside a window is found, but with a null window.
  auto found = world().objects.find(address);
  if (found == world().objects.end()) return {};
  return {found->second->kind, found->second->window};
}

std::string selector_from_string(const std::string& name) { return name; }

}  // namespace kiv::dragdrop::platform
