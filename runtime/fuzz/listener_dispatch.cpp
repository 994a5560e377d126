// fuzz-sources: phone_mic/dispatch.cpp phone_mic/messages.cpp phone_mic/watch_wire.cpp phone_mic/frame.cpp phone_mic/protocol.cpp support/json_in.cpp support/display.cpp support/log.cpp support/text.cpp support/error.cpp
// The listener's own reading of a request head: where a request goes (method, path, the upgrade headers)
// and the token of the watch API's Authorization header. The input is a request head as on the wire:
// "METHOD path" on the first line, then "Name: value" lines.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "phone_mic/dispatch.hpp"
#include "phone_mic/watch_wire.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace kiv::phone_mic;
    std::string_view text(reinterpret_cast<const char*>(data), size);
    auto line = [&text]() {
        auto nl = text.find('\n');
        std::string_view l = text.substr(0, nl);
        text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
        return l;
    };
    std::string_view request_line = line();
    auto sp = request_line.find(' ');
    std::string_view method = request_line.substr(0, sp);
    std::string_view target = sp == std::string_view::npos ? std::string_view() : request_line.substr(sp + 1);
    std::string_view path = target.substr(0, target.find('?'));
    std::vector<std::pair<std::string, std::string>> headers;
    while (!text.empty()) {
        std::string_view h = line();
        auto colon = h.find(':');
        if (colon == std::string_view::npos) continue;
        headers.emplace_back(std::string(h.substr(0, colon)), std::string(h.substr(colon + 1)));
    }
    Destination d = dispatch(method, path, headers);
    // Only GET /v1/mic can be upgraded (or refused as an upgrade); every other head goes to the router.
    const bool mic = method == "GET" && path == "/v1/mic";
    if ((d == Destination::Upgrade || d == Destination::BadUpgrade) != mic) __builtin_trap();
    for (const auto& [name, value] : headers) {
        auto token = watch::bearer_token(value);
        if (token && (token->empty() || token->size() + 7 != value.size())) __builtin_trap();
    }
    return 0;
}
