/*
 * Keeps a simulated window list and display list behind one mutex and answers the platform's
 * window queries from them. JSON descriptions pass through window_from_json, which builds the
 * dictionary a query later returns, together with two flags used only for filtering. Setters parse
 * everything before they touch the shared state, so rejected input leaves the earlier desktop in
 * place. The free functions at the end forward to the process-wide model or do plain rectangle
 * arithmetic, and the queries return copies that stay valid after the lock is released.
 */
#include "platform/sim/windows.hpp"

#include "platform/sim/world.hpp"

namespace kiv::platform::sim {

using json = nlohmann::json;
using ojson = nlohmann::ordered_json;
using windows::Rect;

namespace {

json bounds_json(const Rect& r) { return {{"X", r.x}, {"Y", r.y}, {"Width", r.width}, {"Height", r.height}}; }

Result<Rect> rect_from_array(const json& j, std::string_view what) {
    if (!j.is_array() || j.size() != 4) return failf("\"{}\" must be [x, y, width, height]", what);
    for (const auto& v : j)
        if (!v.is_number()) return failf("\"{}\" must be [x, y, width, height]", what);
    return Rect{j[0].get<double>(), j[1].get<double>(), j[2].get<double>(), j[3].get<double>()};
}

// kCGDesktopWindowLevel.
constexpr std::int64_t kDesktopLayer = -2147483623;

// Builds the dictionary in three layers: defaults, then the short keys of the description, then
// the raw overrides under "info". A short key that is absent and has no default leaves its
// dictionary entry out altogether.
Result<SimWindow> window_from_json(const json& j, std::size_t index) {
    if (!j.is_object()) return fail("each window must be a JSON object");
    SimWindow w;
    json info = json::object();
    // Position supplies the number when none is given, so the first window gets 1 and the third
    // gets 3. Numbers given explicitly are not checked for duplicates.
    info["kCGWindowNumber"] = j.value("number", static_cast<std::int64_t>(index + 1));
    w.desktop_element = j.value("desktop", false);
    // An explicit layer wins even for a desktop element; without one, desktop elements get the
    // desktop level and other windows get 0.
    info["kCGWindowLayer"] = j.value("layer", w.desktop_element ? kDesktopLayer : std::int64_t{0});
    if (j.contains("pid")) info["kCGWindowOwnerPID"] = j["pid"];
    if (j.contains("owner")) info["kCGWindowOwnerName"] = j["owner"];
    if (j.contains("name")) info["kCGWindowName"] = j["name"];
    if (j.contains("bounds")) {
        if (j["bounds"].is_array()) {
            KIV_TRY(Rect r, rect_from_array(j["bounds"], "bounds"));
            info["kCGWindowBounds"] = bounds_json(r);
        } else {
            info["kCGWindowBounds"] = j["bounds"];  // as given, e.g. a dictionary that is no rectangle
        }
    }
    w.on_screen = j.value("onScreen", true);
    info["kCGWindowIsOnscreen"] = w.on_screen;
    info["kCGWindowAlpha"] = j.value("alpha", 1.0);
    // Overrides come last so that they can replace or remove anything set above:
    // {"kCGWindowLayer": null} drops the layer. They alter only the dictionary; filtering still
    // follows on_screen and desktop_element.
    if (j.contains("info")) {
        if (!j["info"].is_object()) return fail("\"info\" must be an object");
        for (const auto& [k, v] : j["info"].items()) {
            if (v.is_null())
                info.erase(k);
            else
                info[k] = v;
        }
    }
    w.info = std::move(info);
    return w;
}

}  // namespace

WindowsModel::WindowsModel() : state_(default_state()) {}

WindowsModel::State WindowsModel::default_state() {
    State s;
    const json defaults = json::parse(R"([
        {"pid":4242,"owner":"TextEdit","name":"Untitled","bounds":[100,80,800,600]},
        {"pid":301,"owner":"Finder","name":"Recents","bounds":[950,120,600,400]},
        {"pid":301,"owner":"Finder","name":"Desktop","bounds":[0,0,1728,1117],"desktop":true}])");
    // The result is dereferenced unchecked because the literal above is fixed and well formed. The
    // windows are numbered 1 to 3.
    for (std::size_t i = 0; i < defaults.size(); ++i) s.windows.push_back(*window_from_json(defaults[i], i));
    s.displays.push_back(Rect{0, 0, 1728, 1117});
    return s;
}

void WindowsModel::reset() { *state_.lock() = default_state(); }

Status WindowsModel::set_windows(const json& list) {
    if (!list.is_array()) return fail("\"windows\" must be an array");
    std::vector<SimWindow> out;
    for (std::size_t i = 0; i < list.size(); ++i) {
        KIV_TRY(auto w, window_from_json(list[i], i));
        out.push_back(std::move(w));
    }
    // Reached only when every entry parsed, so one bad window rejects the whole list.
    state_.lock()->windows = std::move(out);
    return {};
}

void WindowsModel::set_list_fails(bool fails) { state_.lock()->list_fails = fails; }

Status WindowsModel::set_displays(const json& displays) {
    if (!displays.is_array() || displays.empty()) return fail("\"displays\" must be a non-empty array");
    std::vector<Rect> out;
    for (const auto& d : displays) {
        KIV_TRY(Rect r, rect_from_array(d, "displays"));
        out.push_back(r);
    }
    state_.lock()->displays = std::move(out);
    return {};
}

ojson WindowsModel::to_json() const {
    auto s = state_.lock();
    auto list = ojson::array();
    for (const auto& w : s->windows) list.push_back(ojson(w.info));
    auto displays = ojson::array();
    for (const auto& d : s->displays) displays.push_back({d.x, d.y, d.width, d.height});
    return {{"windows", std::move(list)}, {"displays", std::move(displays)}, {"listFails", s->list_fails}};
}

std::optional<std::vector<windows::WindowInfo>> WindowsModel::copy_window_info(std::uint32_t options) const {
    auto s = state_.lock();
    // A failing list is reported as nothing, which callers can tell apart from an empty list with
    // no matching windows.
    if (s->list_fails) return std::nullopt;
    std::vector<windows::WindowInfo> out;
    for (const auto& w : s->windows) {
        // Each option bit only removes windows, and the stored front-to-back order is kept.
        // Options 17 (1 | 16) drop both off-screen windows and desktop elements.
        if ((options & windows::kOptionOnScreenOnly) && !w.on_screen) continue;
        if ((options & windows::kOptionExcludeDesktopElements) && w.desktop_element) continue;
        out.push_back(w.info);
    }
    return out;
}

std::vector<Rect> WindowsModel::active_display_bounds() const { return state_.lock()->displays; }

WindowsModel& windows_model() {
    static WindowsModel* instance = new WindowsModel();  // never destroyed, like the world
    return *instance;
}

}  // namespace kiv::platform::sim

namespace kiv::platform::windows {

std::optional<std::vector<WindowInfo>> copy_window_info(std::uint32_t options, std::uint32_t) {
    return sim::windows_model().copy_window_info(options);
}

std::optional<Rect> rect_from_dictionary(const nlohmann::json& d) {
    if (!d.is_object()) return std::nullopt;
    Rect r;
    // Integers and fractions are both accepted and other keys are ignored. One missing or
    // non-numeric entry discards the values already read.
    for (auto [key, into] : {std::pair{"X", &r.x}, {"Y", &r.y}, {"Width", &r.width}, {"Height", &r.height}}) {
        auto it = d.find(key);
        if (it == d.end() || !it->is_number()) return std::nullopt;
        *into = it->get<double>();
    }
    return r;
}

bool rect_contains_point(const Rect& r, double x, double y) {
    // A rectangle with a negative size is standardised first, as CoreGraphics does.
    const double x0 = r.width < 0 ? r.x + r.width : r.x;
    const double y0 = r.height < 0 ? r.y + r.height : r.y;
    const double w = r.width < 0 ? -r.width : r.width;
    const double h = r.height < 0 ? -r.height : r.height;
    // Half-open on both axes, so a point on the edge shared by two adjacent rectangles belongs to
    // just one. With x = 100 and width = -50 the range becomes 50 up to but not including 100; a
    // zero width or height contains no point.
    return x >= x0 && x < x0 + w && y >= y0 && y < y0 + h;
}

std::vector<Rect> active_display_bounds() { return sim::windows_model().active_display_bounds(); }

}  // namespace kiv::platform::windows
