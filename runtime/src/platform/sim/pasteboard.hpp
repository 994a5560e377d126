// Simulated general pasteboard: ordered items with typed data, types whose data cannot be read, types
// promised by a data provider (asked on the main thread when read), a change count that grows with every
// clearing, and failure switches for listing the items, building items and writing. Implements
// platform/pasteboard.hpp.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/pasteboard.hpp"
#include "support/error.hpp"
#include "support/mutex.hpp"

namespace kiv::platform::sim {

struct PasteboardFailures {
    bool items_nil = false;         // `pasteboardItems` gives nil
    bool set_data_fails = false;    // `setData:forType:` answers false
    bool write_fails = false;       // `writeObjects:` answers false
    bool set_string_fails = false;  // `setString:forType:` answers false
};

class PasteboardModel {
public:
    PasteboardModel() = default;
    PasteboardModel(const PasteboardModel&) = delete;
    PasteboardModel& operator=(const PasteboardModel&) = delete;

    // Empty, change count 0, no failures.
    void reset();

    // Another application copies plain text: clear, then the text as the only item. Answers the new
    // change count.
    pasteboard::ChangeCount set_text(std::string_view text);
    // Another application copies items: clear, then these items. Answers the new change count.
    pasteboard::ChangeCount set_items(std::vector<pasteboard::PasteboardItem> items);
    void set_failures(const PasteboardFailures& failures);
    PasteboardFailures failures() const;
    // How often a promised type was asked of its provider.
    int provider_requests() const;
    // {"changeCount":...,"items":[{"types":[...]}],"text":...|null}.
    nlohmann::ordered_json to_json() const;

    // The platform interface (see platform/pasteboard.hpp).
    pasteboard::ChangeCount change_count() const;
    pasteboard::ChangeCount clear_contents();
    bool write_objects(std::vector<pasteboard::PasteboardItem> items);
    std::optional<std::vector<pasteboard::PasteboardItem>> items() const;
    bool set_string(std::string_view text, std::string_view type);
    std::optional<std::string> string_for_type(std::string_view type) const;
    bool set_data(pasteboard::PasteboardItem& item, std::string_view type, std::string_view data);
    void note_provider_request();

private:
    struct State {
        std::vector<pasteboard::PasteboardItem> items;
        pasteboard::ChangeCount change_count = 0;
        PasteboardFailures failures;
        int provider_requests = 0;
    };
    static std::optional<std::string> string_in(const State& s, std::string_view type);
    // Tells the providers of items that left the pasteboard that they are done.
    static void finish_providers(const std::vector<pasteboard::PasteboardItem>& gone);

    mutable Mutex<State> state_;
};

// Runs `job` on the main thread: at once when called there, else queued on the main run loop; false
// (the job dropped) when the main run loop is not running.
bool run_on_main(std::function<void()> job);

}  // namespace kiv::platform::sim
