// Caret reader without a reader thread yet: no read is ever pending, so `take` gives no context at once.
#include "caret_context/reader.hpp"

namespace kiv::caret_context {

struct CaretReader::State {};

nlohmann::json CaretContext::to_json() const {
    nlohmann::json j = nlohmann::json::object();
    j["after"] = after;
    j["before"] = before;
    return j;
}

CaretReader::CaretReader() : st_(std::make_shared<State>()) {}

CaretReader& CaretReader::instance() {
    static CaretReader reader;
    return reader;
}

void CaretReader::begin(std::string_view) {}

boost::asio::awaitable<std::optional<CaretContext>> CaretReader::take(std::string) { co_return std::nullopt; }

}  // namespace kiv::caret_context
