// The process-wide caret reader: a session files a caret-context read at its start and its
// recognition collects the result a moment later.
#pragma once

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
    // The process-wide reader, created on first use.
    static CaretReader& instance();

    // Files a pending caret-context read for the session. Never fails.
    void begin(std::string_view session_id);

    // Removes the session's pending read and gives its context: waits at most the reader's wait less the
    // time since the read began; gives nothing at once (and writes nothing) when none is pending.
    boost::asio::awaitable<std::optional<CaretContext>> take(std::string session_id);

    struct State;

private:
    CaretReader();
    std::shared_ptr<State> st_;
};

}  // namespace kiv::caret_context
