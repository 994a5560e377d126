// Simulated DNS service discovery and network interfaces. Registrations are recorded (and withdrawn
// when their reference is deallocated); each step of a registration can be scripted to fail; the
// interface list can be replaced. Implements platform/discovery.hpp.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/discovery.hpp"
#include "support/error.hpp"

namespace kiv::platform::sim {

struct DiscoveryRegistration {
    std::uint64_t id = 0;
    std::string name;     // the instance name asked for
    std::string regtype;
    std::string domain;   // empty for the default domain
    std::uint16_t port = 0;  // host byte order
    std::uint32_t interface_index = 0;
    std::vector<std::pair<std::string, std::string>> txt;  // decoded key=value entries, in order
    bool live = true;     // false once withdrawn
};

// What the next registrations do; each scripted failure applies to the next registration only.
struct DiscoveryScript {
    std::optional<std::int32_t> register_error;  // DNSServiceRegister returns it
    std::optional<std::int32_t> process_error;   // DNSServiceProcessResult returns it
    std::optional<std::int32_t> reply_error;     // the reply callback carries it
    bool no_reply = false;                       // no reply ever arrives (the caller's wait runs out)
    bool no_socket = false;                      // DNSServiceRefSockFD answers -1
    std::optional<std::string> rename;           // the reply names the service so
};

// Forgets every registration and script, back to the default interfaces
// (lo0 127.0.0.1, en0 192.168.1.20).
void discovery_reset();
// Registrations in order of creation, withdrawn ones included.
std::vector<DiscoveryRegistration> discovery_registrations();
// Registrations still live.
std::vector<DiscoveryRegistration> discovery_live_registrations();
void discovery_script(DiscoveryScript script);
// Replaces the interface list; nothing makes the listing fail.
void discovery_set_interfaces(std::optional<std::vector<discovery::InterfaceAddress>> interfaces);

// Control operations: {"op":"discovery_registrations"}, {"op":"discovery_fail",...},
// {"op":"discovery_set_interfaces",...}, {"op":"discovery_reset"}.
Result<nlohmann::ordered_json> op_discovery_registrations(const nlohmann::json& request);
Result<nlohmann::ordered_json> op_discovery_fail(const nlohmann::json& request);
Result<nlohmann::ordered_json> op_discovery_set_interfaces(const nlohmann::json& request);
Result<nlohmann::ordered_json> op_discovery_reset(const nlohmann::json& request);

using DiscoveryOperation = Result<nlohmann::ordered_json> (*)(const nlohmann::json&);
std::span<const std::pair<std::string_view, DiscoveryOperation>> discovery_operations();

}  // namespace kiv::platform::sim
