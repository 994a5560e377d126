/*
 * Imitates DNS service discovery with a registry in memory, so a caller can register, wait on a
 * descriptor and get its reply without a network. service_register stores a record and hands out a
 * reference whose eventfd is readable while a reply waits; process_result delivers that reply
 * through the callback, and ref_deallocate marks the record as no longer live. Records, scripted
 * failures and the interface list share one state behind a mutex, which the control operations
 * read and change. A script must be set before the registration it is meant for, because
 * registering uses it up.
 */
#include "platform/sim/discovery.hpp"

#include <sys/eventfd.h>
#include <unistd.h>

#include <arpa/inet.h>

#include <cstring>
#include <mutex>

#include "platform/sim/op_args.hpp"
#include "support/mutex.hpp"

namespace kiv::platform {

namespace discovery {
// One registration as its caller holds it. process_result uses these fields without the state's
// lock, so a reference must not be used from two threads at once.
struct ServiceRef {
    std::uint64_t registration_id = 0;
    int fd = -1;
    bool no_socket = false;
    bool reply_pending = false;
    std::optional<std::int32_t> process_error;
    std::int32_t reply_error = 0;
    std::string reply_name;
    std::string regtype;
    RegisterReply callback = nullptr;
    void* context = nullptr;
};
}  // namespace discovery

namespace sim {

namespace {

using discovery::InterfaceAddress;

std::vector<InterfaceAddress> default_interfaces() {
    return {{"lo0", std::array<std::uint8_t, 4>{127, 0, 0, 1}}, {"en0", std::array<std::uint8_t, 4>{192, 168, 1, 20}}};
}

struct DiscoveryState {
    std::vector<DiscoveryRegistration> registrations;
    std::uint64_t next_id = 0;
    DiscoveryScript script;
    // Holding nothing is distinct from holding an empty list, and interface_addresses passes the
    // difference on.
    std::optional<std::vector<InterfaceAddress>> interfaces = default_interfaces();
};

Mutex<DiscoveryState>& discovery_state() {
    static Mutex<DiscoveryState> s;
    return s;
}

// Splits TXT data, where each entry follows a byte with its length: 3 "a=1" 1 "b" gives ("a", "1")
// and ("b", "").
std::vector<std::pair<std::string, std::string>> decode_txt(std::span<const std::uint8_t> txt) {
    std::vector<std::pair<std::string, std::string>> out;
    std::size_t i = 0;
    while (i < txt.size()) {
        std::size_t len = txt[i++];
        // A length that runs past the end is cut to what is left: 5 with two bytes remaining gives
        // an entry of two bytes.
        if (len > txt.size() - i) len = txt.size() - i;
        std::string entry(reinterpret_cast<const char*>(txt.data() + i), len);
        i += len;
        // Only the first '=' separates, so "k=a=b" has the value "a=b".
        auto eq = entry.find('=');
        if (eq == std::string::npos)
            out.emplace_back(entry, "");
        else
            out.emplace_back(entry.substr(0, eq), entry.substr(eq + 1));
    }
    return out;
}

nlohmann::ordered_json registration_json(const DiscoveryRegistration& r) {
    nlohmann::ordered_json txt = nlohmann::ordered_json::object();
    // A key that occurs twice shows its last value here, while the record itself keeps both
    // entries.
    for (const auto& [k, v] : r.txt) txt[k] = v;
    return {{"id", r.id},     {"name", r.name}, {"type", r.regtype}, {"domain", r.domain},
            {"port", r.port}, {"interfaceIndex", r.interface_index}, {"txt", txt}, {"live", r.live}};
}

Result<std::optional<std::array<std::uint8_t, 4>>> parse_ipv4(const std::string& text) {
    in_addr a{};
    if (inet_pton(AF_INET, text.c_str(), &a) != 1) return failf("discovery_set_interfaces: \"{}\" is not an IPv4 address", text);
    std::array<std::uint8_t, 4> o{};
    std::memcpy(o.data(), &a.s_addr, 4);
    return std::optional<std::array<std::uint8_t, 4>>(o);
}

}  // namespace

// Restores the default interfaces and drops records and script. References already handed out are
// not freed; their holders must still deallocate them.
void discovery_reset() {
    auto s = discovery_state().lock();
    *s = DiscoveryState{};
}

// Answers a copy made under the lock, so the caller's list does not change with later
// registrations.
std::vector<DiscoveryRegistration> discovery_registrations() { return discovery_state().lock()->registrations; }

std::vector<DiscoveryRegistration> discovery_live_registrations() {
    std::vector<DiscoveryRegistration> out;
    for (auto& r : discovery_state().lock()->registrations)
        if (r.live) out.push_back(r);
    return out;
}

void discovery_script(DiscoveryScript script) { discovery_state().lock()->script = std::move(script); }

void discovery_set_interfaces(std::optional<std::vector<InterfaceAddress>> interfaces) {
    discovery_state().lock()->interfaces = std::move(interfaces);
}

Result<nlohmann::ordered_json> op_discovery_registrations(const nlohmann::json& req) {
    KIV_TRY(auto all, opt_bool(req, "discovery_registrations", "all"));
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const auto& r : all.value_or(false) ? discovery_registrations() : discovery_live_registrations())
        list.push_back(registration_json(r));
    return nlohmann::ordered_json{{"registrations", std::move(list)}};
}

Result<nlohmann::ordered_json> op_discovery_fail(const nlohmann::json& req) {
    constexpr std::string_view op = "discovery_fail";
    KIV_TRY(std::string step, req_string(req, op, "step"));
    std::int32_t code = discovery::kDNSServiceErr_Unknown;
    KIV_TRY(auto wanted_code, opt_integer(req, op, "code"));
    if (wanted_code) {
        // Checked before narrowing, since the cast would turn 2147483648 into -2147483648.
        if (*wanted_code < INT32_MIN || *wanted_code > INT32_MAX)
            return fail("discovery_fail: member \"code\" is out of range");
        code = static_cast<std::int32_t>(*wanted_code);
    }
    // Starts from an empty script, so a second discovery_fail replaces the first instead of adding
    // to it. "code" has no effect for no_reply and no_socket.
    DiscoveryScript s;
    if (step == "register")
        s.register_error = code;
    else if (step == "process")
        s.process_error = code;
    else if (step == "reply")
        s.reply_error = code;
    else if (step == "no_reply")
        s.no_reply = true;
    else if (step == "no_socket")
        s.no_socket = true;
    else
        return failf("discovery_fail: unknown step \"{}\" (register, process, reply, no_reply, no_socket)", step);
    discovery_script(std::move(s));
    return nlohmann::ordered_json::object();
}

Result<nlohmann::ordered_json> op_discovery_set_interfaces(const nlohmann::json& req) {
    auto it = req.find("interfaces");
    if (it == req.end()) return fail("discovery_set_interfaces: missing member \"interfaces\"");
    if (it->is_null()) {
        discovery_set_interfaces(std::nullopt);
        return nlohmann::ordered_json::object();
    }
    if (!it->is_array()) return fail("discovery_set_interfaces: member \"interfaces\" must be an array or null");
    // Filled completely before it is applied, so one bad entry leaves the previous interfaces in
    // force.
    std::vector<InterfaceAddress> list;
    for (const auto& e : *it) {
        if (!e.is_object() || !e.contains("name") || !e["name"].is_string())
            return fail("discovery_set_interfaces: every interface needs a string \"name\"");
        InterfaceAddress a{e["name"].get<std::string>(), std::nullopt};
        if (auto ip = e.find("ipv4"); ip != e.end() && !ip->is_null()) {
            if (!ip->is_string()) return fail("discovery_set_interfaces: member \"ipv4\" must be a string");
            KIV_TRY(a.ipv4, parse_ipv4(ip->get<std::string>()));
        }
        list.push_back(std::move(a));
    }
    discovery_set_interfaces(std::move(list));
    return nlohmann::ordered_json::object();
}

Result<nlohmann::ordered_json> op_discovery_reset(const nlohmann::json&) {
    discovery_reset();
    return nlohmann::ordered_json::object();
}

std::span<const std::pair<std::string_view, DiscoveryOperation>> discovery_operations() {
    // Static, because the span returned refers to this array after the call.
    static const std::pair<std::string_view, DiscoveryOperation> ops[] = {
        {"discovery_registrations", op_discovery_registrations},
        {"discovery_fail", op_discovery_fail},
        {"discovery_set_interfaces", op_discovery_set_interfaces},
        {"discovery_reset", op_discovery_reset},
    };
    return ops;
}

}  // namespace sim

namespace discovery {

DNSServiceErrorType service_register(ServiceRef** ref, DNSServiceFlags, std::uint32_t interface_index,
                                     const char* name, const char* regtype, const char* domain, const char*,
                                     std::uint16_t port, std::span<const std::uint8_t> txt, RegisterReply callback,
                                     void* context) {
    if (!ref) return kDNSServiceErr_Unknown;
    *ref = nullptr;
    auto s = sim::discovery_state().lock();
    // Takes the script and leaves an empty one under the same lock, so it affects exactly one
    // registration, even one that fails.
    sim::DiscoveryScript script = std::exchange(s->script, {});
    if (script.register_error) return *script.register_error;
    auto r = std::make_unique<ServiceRef>();
    r->registration_id = ++s->next_id;
    r->no_socket = script.no_socket;
    r->process_error = script.process_error;
    r->reply_error = script.reply_error.value_or(0);
    r->reply_name = script.rename.value_or(name ? name : "");
    r->regtype = regtype ? regtype : "";
    r->callback = callback;
    r->context = context;
    // Non-blocking, so process_result can read it when no reply waits.
    r->fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (r->fd < 0) return kDNSServiceErr_ServiceNotRunning;
    if (!script.no_reply) {
        // Makes the descriptor readable before this call returns; the callback itself runs only
        // when the caller invokes process_result.
        std::uint64_t one = 1;
        (void)!::write(r->fd, &one, sizeof one);
        r->reply_pending = true;
    }
    sim::DiscoveryRegistration reg;
    reg.id = r->registration_id;
    // The record keeps the name asked for; a scripted rename reaches only the callback.
    reg.name = name ? name : "";
    reg.regtype = r->regtype;
    reg.domain = domain ? domain : "";
    // The port arrives in network byte order: 8080 is 0x1F90, which a little-endian machine sees
    // as 0x901F before the conversion.
    reg.port = ntohs(port);
    reg.interface_index = interface_index;
    reg.txt = sim::decode_txt(txt);
    s->registrations.push_back(std::move(reg));
    *ref = r.release();
    return kDNSServiceErr_NoError;
}

int ref_sock_fd(ServiceRef* ref) {
    // With no_socket the eventfd still exists and is closed by ref_deallocate; it is merely
    // withheld.
    if (!ref || ref->no_socket) return -1;
    return ref->fd;
}

DNSServiceErrorType process_result(ServiceRef* ref) {
    if (!ref) return kDNSServiceErr_Unknown;
    // Reading sets the counter back to zero, so the descriptor stops being readable even when an
    // error is returned below.
    std::uint64_t v = 0;
    (void)!::read(ref->fd, &v, sizeof v);
    // Not cleared, so every later call fails the same way and the callback never runs.
    if (ref->process_error) return *ref->process_error;
    if (!ref->reply_pending) return kDNSServiceErr_NoError;
    // Cleared before the callback, so a nested process_result does not deliver the reply twice.
    // Nothing touches `ref` after the callback returns.
    ref->reply_pending = false;
    if (ref->callback)
        ref->callback(ref, 0x2 /* add */, ref->reply_error, ref->reply_error ? nullptr : ref->reply_name.c_str(),
                      ref->regtype.c_str(), "local.", ref->context);
    return kDNSServiceErr_NoError;
}

void ref_deallocate(ServiceRef* ref) {
    if (!ref) return;
    {
        auto s = sim::discovery_state().lock();
        // The record stays in the list with `live` false, so discovery_registrations can still
        // show it when asked for all.
        for (auto& r : s->registrations)
            if (r.id == ref->registration_id) r.live = false;
    }
    if (ref->fd >= 0) ::close(ref->fd);
    delete ref;
}

std::optional<std::vector<InterfaceAddress>> interface_addresses() { return sim::discovery_state().lock()->interfaces; }

}  // namespace discovery

}  // namespace kiv::platform
