// fuzz-sources: online_asr/service_url.cpp support/ws_request.cpp support/error.cpp support/text.cpp
// Feeds arbitrary bytes as the recognition service's URL (and, after the first line feed, a session
// token) through the checks a connection request passes: the host taken for the "Host" header and the
// warm socket, then the request builder's header and scheme checks. A refusal is fine; a crash, an
// empty host, a header value holding a control byte, or plain ws:// to a host that is not this
// machine's loopback is not. The loopback test here is written from the addresses themselves.
#include <arpa/inet.h>

#include <algorithm>
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include <boost/url/parse.hpp>

#include "online_asr/service_url.hpp"
#include "support/ws_connection.hpp"

namespace {

bool has_control_byte(std::string_view v) {
    return std::any_of(v.begin(), v.end(), [](unsigned char c) { return (c <= 0x08) || (c >= 0x0A && c <= 0x1F) || c == 0x7F; });
}

// 127.0.0.0/8, ::1 or "localhost" (one trailing dot allowed), read as the C string a resolver sees.
bool loopback(std::string host) {
    host = host.c_str();
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    if (!host.empty() && host.back() == '.') host.pop_back();
    std::string lower = host;
    for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (lower == "localhost") return true;
    unsigned char v4[4];
    if (::inet_pton(AF_INET, host.c_str(), v4) == 1) return v4[0] == 127;
    unsigned char v6[16];
    static const unsigned char one[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    if (::inet_pton(AF_INET6, host.c_str(), v6) == 1) return std::memcmp(v6, one, 16) == 0;
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const std::size_t newline = input.find('\n');
    const std::string_view url = input.substr(0, newline);
    const std::string_view token = newline == std::string_view::npos ? std::string_view() : input.substr(newline + 1);

    auto host = kiv::online_asr::service_url::host_of(url);
    if (host) {
        if (host->empty()) __builtin_trap();
    } else if (host.error() != "missing host in wsUrl" && !host.error().starts_with("parse wsUrl: ")) {
        __builtin_trap();
    }

    const std::string host_value = host ? *host : std::string("default.host");
    const std::string authorization = "Bearer " + std::string(token);
    auto request = kiv::ws::build_client_request(std::string(url), {{"Authorization", authorization},
                                                                    {"Host", host_value},
                                                                    {"Connection", "Upgrade"},
                                                                    {"Upgrade", "websocket"},
                                                                    {"Sec-WebSocket-Version", "13"},
                                                                    {"Sec-WebSocket-Key", ""}});
    if (!request) return 0;
    if (has_control_byte(authorization) || has_control_byte(host_value)) __builtin_trap();
    auto parsed = boost::urls::parse_uri(url);
    if (parsed) {
        std::string scheme(parsed->scheme());
        for (auto& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (scheme == "ws") {
            const std::string target = parsed->host_type() == boost::urls::host_type::ipv6
                                           ? parsed->host_ipv6_address().to_string()
                                           : std::string(parsed->host());
            if (!loopback(target)) __builtin_trap();
        }
    }
    return 0;
}
