// DNS service discovery and the machine's network interfaces, in the shape of the system's DNS-SD
// library (DNSServiceRegister, DNSServiceRefSockFD, DNSServiceProcessResult, DNSServiceRefDeallocate)
// and getifaddrs. Used by the phone-microphone service advertisement.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace kiv::platform::discovery {

using DNSServiceErrorType = std::int32_t;
using DNSServiceFlags = std::uint32_t;

inline constexpr DNSServiceErrorType kDNSServiceErr_NoError = 0;
inline constexpr DNSServiceErrorType kDNSServiceErr_Unknown = -65537;
inline constexpr DNSServiceErrorType kDNSServiceErr_NameConflict = -65548;
inline constexpr DNSServiceErrorType kDNSServiceErr_ServiceNotRunning = -65563;

// An opaque service reference.
struct ServiceRef;

using RegisterReply = void (*)(ServiceRef* ref, DNSServiceFlags flags, DNSServiceErrorType error,
                               const char* name, const char* regtype, const char* domain, void* context);

// `DNSServiceRegister`: `port` in network byte order; `domain` and `host` may be null.
DNSServiceErrorType service_register(ServiceRef** ref, DNSServiceFlags flags, std::uint32_t interface_index,
                                     const char* name, const char* regtype, const char* domain, const char* host,
                                     std::uint16_t port, std::span<const std::uint8_t> txt, RegisterReply callback,
                                     void* context);
// `DNSServiceRefSockFD`: a descriptor that turns readable when a reply is waiting; negative on failure.
int ref_sock_fd(ServiceRef* ref);
// `DNSServiceProcessResult`: reads one reply and calls the reply callback.
DNSServiceErrorType process_result(ServiceRef* ref);
// `DNSServiceRefDeallocate`: withdraws the registration and frees the reference.
void ref_deallocate(ServiceRef* ref);

// One address of a network interface (getifaddrs): IPv4 addresses carry their four octets.
struct InterfaceAddress {
    std::string interface_name;
    std::optional<std::array<std::uint8_t, 4>> ipv4;  // nothing for other families
};

// Every address of every interface; nothing when the list cannot be read.
std::optional<std::vector<InterfaceAddress>> interface_addresses();

}  // namespace kiv::platform::discovery
