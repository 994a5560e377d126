// Simulated general pasteboard: ordered items with typed data, types whose data cannot be read, types
// promised by a data provider (asked on the main thread when read), a change count that grows with every
// clearing, and failure switches for listing the items, building items and writing. Implements
// platform/pasteboard.hpp.
//
// Beside it may run a clipboard-history tool that records the plain text of what is written, newest
// first (a text it already holds moves to the front instead of being added again), in one of three ways:
//   markers  told of every write, it reads right after it on the background thread, skipping items
//            that carry one of the marker types (transient, concealed, auto-generated);
//   inside   it reads every write before the write has returned, markers or not (the fastest reader
//            there can be: it asks a promised item for its data at once);
//   poll     it looks at the change count every interval and reads what is new (markers honoured only
//            when asked to).
#pragma once

#include <chrono>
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
    bool no_prepare = false;        // the pasteboard does not respond to `prepareForNewContentsWithOptions:`
};

struct ClipboardHistoryConfig {
    enum class Mode { Off, Markers, Inside, Poll };
    Mode mode = Mode::Off;
    std::chrono::milliseconds interval{500};  // poll
    bool honours_markers = false;              // poll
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
    // {"changeCount":...,"items":[{"types":[...]}],"text":...|null,"currentHostOnly":bool}.
    nlohmann::ordered_json to_json() const;

    // Starts (or stops, with Mode::Off) the clipboard-history tool; its record starts empty.
    void set_history(const ClipboardHistoryConfig& config);
    // {"mode":...,"entries":[newest first],"reads":N}: `reads` counts the plain-text reads it made.
    nlohmann::ordered_json history_json() const;

    // The platform interface (see platform/pasteboard.hpp).
    pasteboard::ChangeCount change_count() const;
    pasteboard::ChangeCount clear_contents();
    bool prepare_for_new_contents_current_host_only();
    bool write_objects(std::vector<pasteboard::PasteboardItem> items);
    std::optional<std::vector<pasteboard::PasteboardItem>> items() const;
    bool set_string(std::string_view text, std::string_view type);
    std::optional<std::string> string_for_type(std::string_view type) const;
    bool set_data(pasteboard::PasteboardItem& item, std::string_view type, std::string_view data);
    void note_provider_request();
    // The pasteboard keeps what a provider handed out: later reads get it without asking again (the
    // provider still hears when the item leaves the pasteboard).
    void keep_provided(const std::shared_ptr<pasteboard::DataProvider>& provider, std::string_view type,
                       const std::string& data);

private:
    struct State {
        std::vector<pasteboard::PasteboardItem> items;
        pasteboard::ChangeCount change_count = 0;
        bool current_host_only = false;  // the contents were prepared for this host only
        PasteboardFailures failures;
        int provider_requests = 0;
        ClipboardHistoryConfig history;
        std::uint64_t history_generation = 0;
        std::vector<std::string> history_entries;
        int history_reads = 0;
        pasteboard::ChangeCount history_seen = 0;
    };
    // The history tool's part of a write: read now (inside), soon (markers), or leave it to the poll.
    void history_after_write();
    // One look of the history tool at the pasteboard.
    void history_read(bool honour_markers, std::uint64_t generation);
    void history_poll(std::uint64_t generation);
    static std::optional<std::string> string_in(const State& s, std::string_view type);
    // Tells the providers of items that left the pasteboard that they are done.
    static void finish_providers(const std::vector<pasteboard::PasteboardItem>& gone);

    mutable Mutex<State> state_;
};

}  // namespace kiv::platform::sim
