// The machine's private LAN IPv4 addresses and the DNS-SD advertisement of the phone-microphone
// service ("_kiv-mic._tcp"). Everything here blocks; callers run it on the blocking-task pool.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/discovery.hpp"
#include "support/error.hpp"

namespace kiv::phone_mic::discovery {

using Ipv4 = std::array<std::uint8_t, 4>;

inline constexpr std::string_view kServiceType = "_kiv-mic._tcp";

// Dotted-quad text.
std::string ipv4_text(const Ipv4& a);

// Ranks private addresses of the given interfaces (at most 4, physical interfaces first).
std::vector<Ipv4> rank_lan_addresses(const std::vector<kiv::platform::discovery::InterfaceAddress>& interfaces);
// The same over the machine's interfaces; empty when they cannot be listed.
std::vector<Ipv4> lan_ipv4_addresses();

// The advertised instance name of a desktop name.
std::string instance_name(std::string_view desktop_name);

// Length-prefixed "key=value" entries; fails with "TXT entry too long" for an entry of 256 bytes or more.
Result<std::vector<std::uint8_t>> txt_record(const std::vector<std::pair<std::string, std::string>>& entries);

namespace platform {

// One live registration; dropping it withdraws the advertisement.
class Registration {
public:
    // Registers and waits up to 2 s for the confirmation.
    static Result<Registration> create(const std::string& name, std::uint16_t port,
                                       const std::vector<std::pair<std::string, std::string>>& entries);
    Registration(Registration&&) noexcept = default;
    Registration& operator=(Registration&&) noexcept = default;
    ~Registration();

    struct Context {
        std::string registered_name;
        bool replied = false;
        std::int32_t error = 0;
    };

private:
    Registration() = default;
    struct RefDeleter {
        void operator()(kiv::platform::discovery::ServiceRef* r) const;
    };
    std::unique_ptr<kiv::platform::discovery::ServiceRef, RefDeleter> ref_;
    std::unique_ptr<Context> context_;
};

}  // namespace platform

class Advertiser {
public:
    static Result<platform::Registration> start(const std::string& desktop_id, const std::string& desktop_name,
                                                const std::string& fingerprint, const std::vector<Ipv4>& addresses,
                                                std::uint16_t port);
};

}  // namespace kiv::phone_mic::discovery
