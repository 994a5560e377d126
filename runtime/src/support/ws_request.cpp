// Checks of a client's upgrade request before anything connects.
#include <algorithm>

#include <boost/asio/ip/address.hpp>
#include <boost/url/parse.hpp>

#include "support/text.hpp"
#include "support/ws_connection.hpp"

namespace kiv::ws {

namespace {

// Explicit ASCII ranges keep the answer independent of the locale. The characters are those HTTP
// allows in a token, so a space or colon in a header name is refused.
bool is_ws_token_char(char c) {
    if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
    return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool has_control_byte(std::string_view v) {
    // Read as unsigned, so UTF-8 bytes from 0x80 up pass; as negative chars they would count as
    // below 0x08. Tab (0x09) passes, while CR and LF are caught and cannot start another header
    // line.
    for (unsigned char c : v)
        if ((c <= 0x08) || (c >= 0x0A && c <= 0x1F) || c == 0x7F) return true;
    return false;
}

}  // namespace

bool is_loopback_host(std::string_view host) {
    std::string h = ascii_lower(host);
    // Turns "[::1]" into "::1", the form the address parser takes.
    if (!h.empty() && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
    if (!h.empty() && h.back() == '.') h.pop_back();
    if (h == "localhost") return true;
    boost::system::error_code ec;
    auto addr = boost::asio::ip::make_address(h, ec);
    if (ec) return false;
    if (addr.is_v6()) return addr.to_v6() == boost::asio::ip::address_v6::loopback();
    return (addr.to_v4().to_uint() >> 24) == 127;
}

Result<ClientRequest> build_client_request(std::string url, std::vector<std::pair<std::string, std::string>> headers) {
    for (const auto& [name, value] : headers) {
        if (name.empty() || !std::all_of(name.begin(), name.end(), is_ws_token_char))
            return fail("invalid header name");
        if (has_control_byte(value)) return failf("header `{}` holds a control character", name);
    }
    auto parsed = boost::urls::parse_uri(url);
    if (parsed && ascii_lower(parsed->scheme()) == "ws") {
        // The IPv6 address is taken without its brackets.
        std::string host = parsed->host_type() == boost::urls::host_type::ipv6
                               ? parsed->host_ipv6_address().to_string()
                               : std::string(parsed->host());
        if (!is_loopback_host(host)) return fail("plain ws:// is allowed only to a loopback host");
    }
    return ClientRequest{std::move(url), std::move(headers)};
}

}  // namespace kiv::ws
