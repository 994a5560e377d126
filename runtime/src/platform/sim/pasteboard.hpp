// Simulated general pasteboard: ordered items with typed data and a change count that grows with every
// clearing. Implements platform/pasteboard.hpp.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/pasteboard.hpp"
#include "support/mutex.hpp"

namespace kiv::platform::sim {

class PasteboardModel {
public:
    PasteboardModel() = default;
    PasteboardModel(const PasteboardModel&) = delete;
    PasteboardModel& operator=(const PasteboardModel&) = delete;

    // Empty, change count 0.
    void reset();

    // Another application copies plain text: clear, then the text as the only item. Answers the new
    // change count.
    pasteboard::ChangeCount set_text(std::string_view text);
    // {"changeCount":...,"items":[{"types":[...]}],"text":...|null}.
    nlohmann::ordered_json to_json() const;

    // The platform interface (see platform/pasteboard.hpp).
    pasteboard::ChangeCount change_count() const;
    pasteboard::ChangeCount clear_contents();
    bool write_objects(std::vector<pasteboard::PasteboardItem> items);
    std::optional<std::vector<pasteboard::PasteboardItem>> items() const;
    bool set_string(std::string_view text, std::string_view type);
    std::optional<std::string> string_for_type(std::string_view type) const;

private:
    struct State {
        std::vector<pasteboard::PasteboardItem> items;
        pasteboard::ChangeCount change_count = 0;
    };
    static std::optional<std::string> string_in(const State& s, std::string_view type);

    mutable Mutex<State> state_;
};

}  // namespace kiv::platform::sim
