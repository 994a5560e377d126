#include "platform/sim/pasteboard.hpp"
#include "platform/sim/operations.hpp"

#include "platform/sim/world.hpp"

namespace kiv::platform::pasteboard {

std::vector<std::string> PasteboardItem::types() const {
    std::vector<std::string> out;
    for (const auto& e : entries) out.push_back(e.type);
    return out;
}

std::optional<std::string> PasteboardItem::data_for_type(std::string_view type) const {
    for (const auto& e : entries)
        if (e.type == type) return e.data;
    return std::nullopt;
}

}  // namespace kiv::platform::pasteboard

namespace kiv::platform::sim {

using pasteboard::ChangeCount;
using pasteboard::PasteboardItem;

void PasteboardModel::reset() { *state_.lock() = State{}; }

ChangeCount PasteboardModel::set_text(std::string_view text) {
    auto s = state_.lock();
    s->items.clear();
    ++s->change_count;
    s->items.push_back(PasteboardItem{{{std::string(pasteboard::kTypeString), std::string(text)}}});
    return s->change_count;
}

std::optional<std::string> PasteboardModel::string_in(const State& s, std::string_view type) {
    for (const auto& item : s.items)
        if (auto data = item.data_for_type(type)) return data;
    return std::nullopt;
}

nlohmann::ordered_json PasteboardModel::to_json() const {
    auto s = state_.lock();
    auto items = nlohmann::ordered_json::array();
    for (const auto& item : s->items) items.push_back({{"types", item.types()}});
    auto text = string_in(*s, pasteboard::kTypeString);
    return {{"changeCount", s->change_count},
            {"items", std::move(items)},
            {"text", text ? nlohmann::ordered_json(*text) : nlohmann::ordered_json(nullptr)}};
}

ChangeCount PasteboardModel::change_count() const { return state_.lock()->change_count; }

ChangeCount PasteboardModel::clear_contents() {
    auto s = state_.lock();
    s->items.clear();
    return ++s->change_count;
}

bool PasteboardModel::write_objects(std::vector<PasteboardItem> items) {
    if (items.empty()) return false;
    auto s = state_.lock();
    for (auto& item : items) s->items.push_back(std::move(item));
    return true;
}

std::optional<std::vector<PasteboardItem>> PasteboardModel::items() const { return state_.lock()->items; }

bool PasteboardModel::set_string(std::string_view text, std::string_view type) {
    auto s = state_.lock();
    if (s->items.empty()) s->items.emplace_back();
    auto& entries = s->items.front().entries;
    for (auto& e : entries)
        if (e.type == type) {
            e.data = std::string(text);
            return true;
        }
    entries.push_back({std::string(type), std::string(text)});
    return true;
}

std::optional<std::string> PasteboardModel::string_for_type(std::string_view type) const {
    return string_in(*state_.lock(), type);
}

}  // namespace kiv::platform::sim

namespace kiv::platform::pasteboard {

using sim::world;

ChangeCount change_count() { return world().pasteboard().change_count(); }
ChangeCount clear_contents() { return world().pasteboard().clear_contents(); }
bool write_objects(std::vector<PasteboardItem> items) { return world().pasteboard().write_objects(std::move(items)); }
std::optional<std::vector<PasteboardItem>> items() { return world().pasteboard().items(); }
bool set_string(std::string_view text, std::string_view type) { return world().pasteboard().set_string(text, type); }
std::optional<std::string> string_for_type(std::string_view type) { return world().pasteboard().string_for_type(type); }

}  // namespace kiv::platform::pasteboard

namespace kiv::platform::sim {

std::span<const Operation> pasteboard_operations() { return {}; }

}  // namespace kiv::platform::sim
