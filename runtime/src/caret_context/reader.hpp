// The process-wide caret reader: a session files a caret-context read at its start and its
// recognition collects the result a moment later. The reads run one at a time on the reader's own
// thread "kiv-caret-context"; a session waits for its result at most 250 ms after its `begin`.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

namespace kiv::caret_context {

// Text around the caret of the focused element: at most 1000 UTF-16 units on each side.
struct CaretContext {
    std::string before;
    std::string after;

    // {"after": ..., "before": ...}, texts unchanged.
    nlohmann::json to_json() const;

    bool operator==(const CaretContext&) const = default;
};

class CaretReader {
public:
    // Reads the context of the focused element with at most `limit` UTF-16 units on each side.
    using ReadFn = std::function<std::optional<CaretContext>(std::size_t limit)>;

    // The process-wide reader, created on first use with the platform read and a 250 ms wait.
    static CaretReader& instance();

    // A reader with its own thread running `read` (the process-wide one is made with this).
    static CaretReader spawn(ReadFn read, std::chrono::milliseconds wait);

    // Files a pending caret-context read for the session and starts it when the reader is idle (else the
    // session's read is skipped). Entries at least 60 s old are dropped on the way. Never fails, never
    // blocks.
    void begin(std::string_view session_id);

    // Removes the session's pending read and gives its context: waits at most the reader's wait less the
    // time since the read began; gives nothing at once (and writes nothing) when none is pending.
    // Writes the "caret context: ..." log line otherwise. Cancelling it drops the session's result.
    boost::asio::awaitable<std::optional<CaretContext>> take(std::string session_id);

    struct State;

private:
    explicit CaretReader(std::shared_ptr<State> st) : st_(std::move(st)) {}
    std::shared_ptr<State> st_;
};

// `before` = at most `limit` UTF-16 units of `text` up to the selection start, `after` = at most `limit`
// units from the selection end; positions in UTF-16 units, clamped to the text. A surrogate pair cut at
// a border leaves U+FFFD.
CaretContext slice_around(std::string_view text, std::int64_t start, std::int64_t end, std::size_t limit);

// The platform read on the reader thread.
std::optional<CaretContext> read_focused(std::size_t limit);

}  // namespace kiv::caret_context
