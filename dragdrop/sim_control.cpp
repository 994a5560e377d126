// Test builds only: the `simulation` export, which takes one JSON request text and answers one
// JSON text, to set up the simulated desktop and read back what the module did to it.
#include <napi.h>

#include <cstring>
#include <nlohmann/json.hpp>

#include "platform_sim.hpp"

namespace kiv::dragdrop {
namespace {

namespace pf = platform;
namespace sim = platform::sim;
using nlohmann::json;

// Order is x, y, width, height.
json rect_json(pf::Rect r) { return json::array({r.x, r.y, r.width, r.height}); }
json point_json(pf::Point p) { return {{"x", p.x}, {"y", p.y}}; }

// The names are indexed by the enum's value, so their order must follow the declaration of
// `Color::Space`. Only the calibrated white and sRGB spaces report components; the others give
// name and alpha.
json color_json(const pf::Color& c) {
  static const char* const kSpaces[] = {"calibrated-white", "srgb", "white", "clear"};
  json out = {{"space", kSpaces[static_cast<int>(c.space)]}, {"alpha", c.a}};
  // The grey level of a calibrated white is kept in the red component.
  if (c.space == pf::Color::Space::calibrated_white) out["white"] = c.r;
  if (c.space == pf::Color::Space::srgb) out["rgb"] = json::array({c.r, c.g, c.b});
  return out;
}

// Copies the bytes unchecked; any that are not valid UTF-8 are replaced when the reply is dumped.
json bytes_text(const pf::Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

json entries_json(const sim::PasteboardEntries& entries) {
  json out = json::array();
  // Pairs in an array, not an object, keep the order of the types, which JSON object keys would
  // lose.
  for (const auto& [type, data] : entries) out.push_back(json::array({type, bytes_text(data)}));
  return out;
}

json items_json(const std::vector<sim::PasteboardEntries>& items) {
  json out = json::array();
  for (const auto& item : items) out.push_back(entries_json(item));
  return out;
}

// Describes an image and, through `draw-image` operations, the images drawn into it. No image
// gives null; an image of another class gives only its size.
json image_json(const pf::ImageRef& image) {
  if (!image) return nullptr;
  const auto* simulated = dynamic_cast<const sim::SimImage*>(image.get());
  json out = {{"width", image->size().width}, {"height", image->size().height}};
  if (simulated == nullptr) return out;
  out["kind"] = simulated->kind();
  if (!simulated->source.empty()) out["source"] = simulated->source;
  json ops = json::array();
  for (const auto& op : simulated->ops()) {
    json o = {{"op", op.op}, {"rect", rect_json(op.rect)}};
    // Matches both the filled and the stroked rounded rectangle, the two operations that set
    // radii.
    if (op.op.find("rounded") != std::string::npos) o["radius"] = json::array({op.radius_x, op.radius_y});
    if (op.op == "stroke-rounded-rect") o["lineWidth"] = op.line_width;
    // A drawn image has no colour of its own, so the default value is not reported as if it had
    // been chosen.
    if (op.op != "draw-image") o["color"] = color_json(op.color);
    if (op.shadow) {
      o["shadow"] = {{"offset", json::array({op.shadow->offset.width, op.shadow->offset.height})},
                     {"blur", op.shadow->blur_radius},
                     {"color", color_json(op.shadow->color)}};
    }
    if (op.op == "draw-text") {
      o["text"] = sim::to_utf8(op.text);
      o["font"] = {{"size", op.attributes.font.size}, {"weight", op.attributes.font.weight}};
    }
    if (op.image) o["image"] = image_json(op.image);
    ops.push_back(std::move(o));
  }
  out["ops"] = std::move(ops);
  return out;
}

// `panel` and `event` are left out when absent, so a panel that never got a drag shows no `event`,
// while its `items` list is present and empty.
json drag_json(const sim::DragRecord& drag) {
  json out;
  if (drag.panel) {
    // The panel still writes to this shared record, so the reply shows its state at the time of
    // the request, such as `closed` after the drag. The world mutex held by `handle_request` keeps
    // the fields steady.
    const auto& p = *drag.panel;
    out["panel"] = {{"contentRect", rect_json(p.content_rect)},
                    {"styleMask", p.style_mask},
                    {"backing", p.backing},
                    {"defer", p.defer},
                    {"windowNumber", p.window_number},
                    {"releasedWhenClosed", p.released_when_closed},
                    {"level", p.level},
                    {"opaque", p.opaque},
                    {"background", p.background ? color_json(*p.background) : json(nullptr)},
                    {"hidesOnDeactivate", p.hides_on_deactivate},
                    {"becomesKeyOnlyIfNeeded", p.becomes_key_only_if_needed},
                    {"hasShadow", p.has_shadow},
                    {"orderedFront", p.ordered_front},
                    {"closed", p.closed}};
  }
  if (drag.event) {
    const auto& e = *drag.event;
    out["event"] = {{"type", e.type},
                    {"location", point_json(e.location)},
                    {"modifierFlags", e.modifier_flags},
                    {"timestamp", e.timestamp},
                    {"windowNumber", e.window_number},
                    {"eventNumber", e.event_number},
                    {"clickCount", e.click_count},
                    {"pressure", e.pressure}};
  }
  json items = json::array();
  for (const auto& item : drag.items) {
    json i = {{"frame", rect_json(item.frame)}, {"image", image_json(item.image)}};
    if (const auto* writer = std::get_if<pf::PasteboardItemRef>(&item.writer)) {
      // Despite its name, `types` holds type and data pairs. A null item gives an empty list.
      i["writer"] = {{"kind", "item"}, {"types", *writer ? entries_json((*writer)->entries()) : json::array()}};
    } else {
      i["writer"] = {{"kind", "url"}, {"url", std::get<pf::FileUrl>(item.writer).url}};
    }
    items.push_back(std::move(i));
  }
  out["items"] = std::move(items);
  out["formation"] = drag.formation;
  // Null means the setter was never called on the session, which differs from a call with false.
  out["animatesToStartingPositions"] =
      drag.animates_to_starting_positions ? json(*drag.animates_to_starting_positions) : json(nullptr);
  out["slices"] = drag.slices;
  // Comes from a set, so the modes are sorted and without repeats, not in the order they were
  // used.
  out["runLoopModes"] = drag.run_loop_modes;
  out["ended"] = drag.ended;
  out["operation"] = drag.operation;
  out["endPoint"] = point_json(drag.end_point);
  return out;
}

json event_json(const sim::PostedEvent& e) {
  json out = {{"kind", e.kind},  {"tap", e.tap},         {"flags", e.flags}, {"sourceState", e.source_state},
              {"atMs", e.at_ms}, {"mainThread", e.main_thread}};
  if (e.kind == "key") {
    out["keyCode"] = e.key_code;
    out["keyDown"] = e.key_down;
    out["pasteboard"] = items_json(e.pasteboard);
  } else {
    // Anything that is not a key event is reported with the mouse fields.
    out["type"] = e.mouse_type;
    out["button"] = e.button;
    out["location"] = point_json(e.location);
  }
  return out;
}

std::uint64_t handle_value(const json& handle) {
  // The handle arrives as an array of byte values in native byte order. A short one fills just the
  // first bytes and leaves the rest zero, so on a little-endian machine [16, 32] gives 0x2010;
  // bytes past the eighth are ignored.
  const auto bytes = handle.get<std::vector<std::uint8_t>>();
  std::uint64_t value = 0;
  std::memcpy(&value, bytes.data(), std::min(bytes.size(), sizeof value));
  return value;
}

// The inverse of `handle_value`: always eight bytes, as they lie in memory.
json handle_json(std::uint64_t value) {
  std::uint8_t bytes[8];
  std::memcpy(bytes, &value, sizeof bytes);
  return std::vector<std::uint8_t>(bytes, bytes + 8);
}

// Changes only the settings named in the request and leaves the others as they were. The caller
// must hold the world mutex. Values are applied one after another, so if one has the wrong type
// and throws, those before it stay in force.
void configure(sim::World& w, const json& r) {
  if (r.contains("display")) w.display = {0, 0, r["display"].value("width", 1440.0), r["display"].value("height", 900.0)};
  if (r.contains("mouse")) w.mouse = {r["mouse"].at("x").get<double>(), r["mouse"].at("y").get<double>()};
  if (r.contains("drag")) {
    const json& d = r["drag"];
    // Starts from a fresh script, so fields missing from `drag` return to their defaults instead
    // of keeping those of an earlier request.
    sim::DragScript script;
    script.outcome = d.value("outcome", std::string("drop"));
    script.slices = d.value("slices", 3);
    if (d.contains("point")) script.point = pf::Point{d["point"].at("x").get<double>(), d["point"].at("y").get<double>()};
    // A null or other non-string reason counts as none.
    if (d.contains("reason") && d["reason"].is_string()) script.reason = d["reason"].get<std::string>();
    w.drag_script = script;
  }
  if (r.contains("panelWithoutContentView")) w.panel_without_content_view = r["panelWithoutContentView"].get<bool>();
  if (r.contains("eventSourceFails")) w.event_source_fails = r["eventSourceFails"].get<bool>();
  if (r.contains("failKeyboardEvent")) w.fail_keyboard_event = r["failKeyboardEvent"].get<std::string>();
  if (r.contains("failMouseEvent")) w.fail_mouse_event = r["failMouseEvent"].get<std::string>();
  if (r.contains("iconsAvailable")) w.icons_available = r["iconsAvailable"].get<bool>();
  if (r.contains("unreadableTypes")) w.unreadable_types = r["unreadableTypes"].get<std::set<std::string>>();
}

json handle_request(const json& request) {
  sim::World& w = sim::world();
  const std::string op = request.at("op").get<std::string>();
  // Held for the whole request, so a reply is one consistent picture. The mutex is not recursive:
  // code called from here must not use platform functions that lock it again. An exception
  // releases it on the way out.
  std::lock_guard lock(w.mutex);
  if (op == "reset") {
    w.reset();
    return {{"ok", true}};
  }
  if (op == "configure") {
    configure(w, request);
    return {{"ok", true}};
  }
  // Each item is a list of [type, text] pairs, stored in the given order. The change count rises
  // by one, but nothing goes into the pasteboard log, which keeps that log to what the module
  // itself did.
  if (op == "setPasteboard") {
    w.pasteboard.clear();
    for (const auto& item : request.at("items")) {
      sim::PasteboardEntries entries;
      for (const auto& entry : item) {
        const auto text = entry.at(1).get<std::string>();
        entries.emplace_back(entry.at(0).get<std::string>(), pf::Bytes(text.begin(), text.end()));
      }
      w.pasteboard.push_back(std::move(entries));
    }
    ++w.change_count;
    return {{"ok", true}};
  }
  // Drops what was recorded but keeps the pasteboard contents, change count, settings and objects,
  // so a test can look at its next step alone.
  if (op == "clearRecords") {
    w.events.clear();
    w.pasteboard_log.clear();
    w.last_drag.reset();
    return {{"ok", true}};
  }
  if (op == "state") {
    json log = json::array();
    for (const auto& entry : w.pasteboard_log) {
      log.push_back({{"op", entry.op}, {"atMs", entry.at_ms}, {"mainThread", entry.main_thread}, {"items", items_json(entry.items)}});
    }
    json events = json::array();
    for (const auto& e : w.events) events.push_back(event_json(e));
    // `nowMs` comes from the same clock as each `atMs`, so the two can be compared directly.
    return {{"nowMs", w.now_ms()},
            {"pasteboard", {{"changeCount", w.change_count}, {"items", items_json(w.pasteboard)}}},
            {"pasteboardLog", std::move(log)},
            {"events", std::move(events)},
            {"drag", w.last_drag ? drag_json(*w.last_drag) : json(nullptr)}};
  }
  if (op == "createObject") {
    auto object = std::make_shared<sim::SimObject>();
    const std::string kind = request.value("kind", std::string("window"));
    const bool responds = request.value("respondsToSetter", true);
    if (kind == "window") {
      object->kind = pf::HandleTarget::Kind::window;
      object->window = std::make_shared<sim::SimWindow>(responds);
    } else if (kind == "view") {
      object->kind = pf::HandleTarget::Kind::view;
      // The setter belongs to the window, so `respondsToSetter` has no effect on a view created
      // with `inWindow` false.
      if (request.value("inWindow", true)) object->window = std::make_shared<sim::SimWindow>(responds);
    } else {
      object->kind = pf::HandleTarget::Kind::other;
    }
    // The address has to be read before the move on the next line empties `object`. It is unique
    // among the live objects because the map owns each of them for as long as it is listed.
    const auto address = reinterpret_cast<std::uintptr_t>(object.get());
    w.objects[address] = std::move(object);
    return {{"handle", handle_json(address)}};
  }
  if (op == "object") {
    auto found = w.objects.find(handle_value(request.at("handle")));
    // A destroyed or never created handle is a normal answer, not an error.
    if (found == w.objects.end()) return {{"exists", false}};
    json out = {{"exists", true}};
    if (found->second->window) {
      out["preventsActivation"] = found->second->window->prevents_activation;
      out["setterValues"] = found->second->window->setter_values;
    }
    return out;
  }
  if (op == "destroyObject") {
    // Erasing an unknown handle does nothing and still answers ok. From here on
    // `resolve_window_handle` no longer finds the address.
    w.objects.erase(handle_value(request.at("handle")));
    return {{"ok", true}};
  }
  // `Simulation` turns this into a script error with the same message.
  throw std::invalid_argument("unknown simulation op: " + op);
}

Napi::Value Simulation(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  // Thrown outside the `try`, so the caller gets a `TypeError`; failures below become a plain
  // `Error`.
  if (info.Length() < 1 || !info[0].IsString()) throw Napi::TypeError::New(env, "simulation expects a JSON text");
  try {
    const json reply = handle_request(json::parse(info[0].As<Napi::String>().Utf8Value()));
    // Compact output with non-ASCII text left as it is. Invalid UTF-8 becomes U+FFFD; the
    // library's default handling would throw, and a single binary pasteboard entry would then cost
    // the whole reply.
    return Napi::String::New(env, reply.dump(-1, ' ', false, json::error_handler_t::replace));
  } catch (const std::exception& error) {
    // Covers malformed JSON, missing keys and wrong types alike, so no C++ exception leaves the
    // addon unconverted from these.
    throw Napi::Error::New(env, error.what());
  }
}

}  // namespace

void add_simulation_export(Napi::Env env, Napi::Object exports) {
  exports.Set("simulation", Napi::Function::New(env, Simulation, "simulation"));
}

}  // namespace kiv::dragdrop
