/*
 * Picks the LAN addresses worth offering and announces the service over DNS-SD. rank_lan_addresses
 * filters and orders the interface list by private range and interface name. Advertiser::start
 * turns the desktop's name, id and fingerprint into an instance name and TXT entries, then passes
 * them to Registration::create. That call registers, waits briefly for the reply and returns an
 * object that keeps the registration alive.
 */
#include "phone_mic/discovery.hpp"

#include <poll.h>

#include <algorithm>
#include <arpa/inet.h>
#include <tuple>

#include <fmt/format.h>

#include "support/log.hpp"
#include "support/text.hpp"

namespace kiv::phone_mic::discovery {

namespace pd = kiv::platform::discovery;

std::string ipv4_text(const Ipv4& a) { return fmt::format("{}.{}.{}.{}", a[0], a[1], a[2], a[3]); }

namespace {

// A lower rank is preferred and -1 means not private. The mask accepts 172.16 to 172.31: 20 & 0xf0
// is 16, while 32 & 0xf0 is 32.
int private_rank(const Ipv4& a) {
    if (a[0] == 192 && a[1] == 168) return 0;
    if (a[0] == 10) return 1;
    if (a[0] == 172 && (a[1] & 0xf0) == 16) return 2;
    return -1;
}

// Compares in lower case. Prefixes must start the name, as in "utun3"; the other words may stand
// anywhere in it, as in "vEthernet (WSL)".
bool is_virtual(std::string name) {
    for (auto& c : name)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    static constexpr std::string_view prefixes[] = {"bridge", "utun", "veth", "vmnet", "docker", "vboxnet", "virbr",
                                                    "tun",    "tap",  "awdl", "llw",   "anpi",   "ipsec",   "ppp"};
    static constexpr std::string_view parts[] = {"vethernet", "vmware", "virtualbox", "hyper-v", "wsl",
                                                 "tailscale", "zerotier", "loopback", "vpn"};
    for (auto p : prefixes)
        if (name.starts_with(p)) return true;
    for (auto p : parts)
        if (name.find(p) != std::string::npos) return true;
    return false;
}

}  // namespace

std::vector<Ipv4> rank_lan_addresses(const std::vector<pd::InterfaceAddress>& interfaces) {
    std::vector<std::tuple<bool, int, Ipv4>> found;
    for (const auto& i : interfaces) {
        if (!i.ipv4) continue;
        int rank = private_rank(*i.ipv4);
        if (rank < 0) continue;
        found.emplace_back(is_virtual(i.interface_name), rank, *i.ipv4);
    }
    // Tuples sort by virtual flag, then rank, then address, so physical interfaces come first
    // whatever their range.
    std::sort(found.begin(), found.end());
    std::vector<Ipv4> out;
    if (found.empty()) return out;
    bool all_virtual = std::get<0>(found.front());
    for (const auto& [virt, rank, addr] : found) {
        if (virt && !all_virtual) continue;
        if (std::find(out.begin(), out.end(), addr) != out.end()) continue;
        out.push_back(addr);
        if (out.size() == 4) break;
    }
    return out;
}

std::vector<Ipv4> lan_ipv4_addresses() {
    auto list = pd::interface_addresses();
    if (!list) return {};
    return rank_lan_addresses(*list);
}

std::string instance_name(std::string_view desktop_name) {
    std::string_view trimmed = trim_unicode_whitespace(desktop_name);
    std::u16string wide = utf8_to_utf16(trimmed);
    std::string out;
    std::size_t i = 0;
    while (i < wide.size()) {
        char32_t cp = wide[i];
        std::size_t n = 1;
        // Joins a surrogate pair so that it is kept or left out as a whole: D83D DE00 becomes
        // 0x1F600.
        if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < wide.size() && wide[i + 1] >= 0xDC00 && wide[i + 1] <= 0xDFFF) {
            cp = 0x10000 + ((cp - 0xD800) << 10) + (wide[i + 1] - 0xDC00);
            n = 2;
        }
        std::string piece;
        if (cp == '.' || cp < 0x20 || (cp >= 0x7F && cp <= 0x9F))
            piece = "-";
        else
            piece = utf16_to_utf8(std::u16string_view(wide).substr(i, n));
        // A DNS label holds at most 63 bytes. The cut falls between code points: after 62 bytes, a
        // two-byte "é" would make 64, so the name ends there.
        if (out.size() + piece.size() > 63) break;
        out += piece;
        i += n;
    }
    if (out.empty()) return "Kiven";
    return out;
}

Result<std::vector<std::uint8_t>> txt_record(const std::vector<std::pair<std::string, std::string>>& entries) {
    std::vector<std::uint8_t> out;
    for (const auto& [k, v] : entries) {
        std::string e = k + "=" + v;
        // The length must fit the single byte before each entry, so 255 is the largest. "v=1"
        // becomes 3, 'v', '=', '1'.
        if (e.size() >= 256) return fail("TXT entry too long");
        out.push_back(static_cast<std::uint8_t>(e.size()));
        out.insert(out.end(), e.begin(), e.end());
    }
    return out;
}

namespace platform {

namespace {
void on_register(pd::ServiceRef*, pd::DNSServiceFlags, pd::DNSServiceErrorType error, const char* name, const char*,
                 const char*, void* context) {
    auto* ctx = static_cast<Registration::Context*>(context);
    ctx->replied = true;
    ctx->error = error;
    if (name) {
        // Invalid UTF-8 is replaced through a round trip.
        ctx->registered_name = utf16_to_utf8(utf8_to_utf16(name));
    }
}
}  // namespace

void Registration::RefDeleter::operator()(pd::ServiceRef* r) const { pd::ref_deallocate(r); }

Registration::~Registration() = default;

Result<Registration> Registration::create(const std::string& name, std::uint16_t port,
                                          const std::vector<std::pair<std::string, std::string>>& entries) {
    // The name is passed on as a C string, which would end silently at an embedded NUL.
    if (name.find('\0') != std::string::npos) return fail("service name holds a NUL byte");
    KIV_TRY(auto txt, txt_record(entries));
    Registration reg;
    // The context lives on the heap, so the pointer given to the callback stays valid when the
    // Registration is moved.
    reg.context_ = std::make_unique<Context>();
    pd::ServiceRef* raw = nullptr;
    std::string regtype(kServiceType);
    // The port is passed in network byte order, hence htons.
    auto err = pd::service_register(&raw, 0, 0, name.c_str(), regtype.c_str(), nullptr, nullptr, htons(port), txt,
                                    on_register, reg.context_.get());
    if (err != 0 || !raw) {
        if (raw) pd::ref_deallocate(raw);
        return failf("DNSServiceRegister failed ({})", err);
    }
    // From here on `reg` owns the reference, so the error returns below also withdraw the
    // registration.
    reg.ref_.reset(raw);
    int fd = pd::ref_sock_fd(raw);
    if (fd < 0) {
        log_area("phone-mic", "Bonjour registration not confirmed within 2s");
        return reg;
    }
    pollfd p{fd, POLLIN, 0};
    int n = ::poll(&p, 1, 2000);
    // A timeout or a poll error is not a failure: the registration is returned unconfirmed and
    // stays active.
    if (n <= 0) {
        log_area("phone-mic", "Bonjour registration not confirmed within 2s");
        return reg;
    }
    // Reading the reply is what runs on_register, so the context is examined only afterwards.
    // Polling first keeps this call from waiting without a limit.
    err = pd::process_result(raw);
    if (err != 0) return failf("DNSServiceProcessResult failed ({})", err);
    if (reg.context_->replied) {
        if (reg.context_->error != 0) return failf("DNSServiceRegister reply error {}", reg.context_->error);
        log_area("phone-mic", "Bonjour registered as \"{}\"", reg.context_->registered_name);
    }
    return reg;
}

}  // namespace platform

Result<platform::Registration> Advertiser::start(const std::string& desktop_id, const std::string& desktop_name,
                                                 const std::string& fingerprint, const std::vector<Ipv4>&,
                                                 std::uint16_t port) {
    // Only the first 16 characters of the fingerprint go into "fp", which is 8 of the hash's 32
    // bytes: enough to tell desktops apart, not the whole fingerprint.
    std::vector<std::pair<std::string, std::string>> entries{
        {"v", "1"}, {"id", desktop_id}, {"fp", fingerprint.substr(0, std::min<std::size_t>(16, fingerprint.size()))}};
    return platform::Registration::create(instance_name(desktop_name), port, entries);
}

}  // namespace kiv::phone_mic::discovery
