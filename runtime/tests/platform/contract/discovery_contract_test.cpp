// What every implementation of platform/discovery.hpp must do.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <poll.h>

#include <string>

#include "platform/contract/desktop.hpp"
#include "platform/discovery.hpp"

namespace kiv::platform::discovery {
namespace {

// The error starts at 1, which is not the success code, so a reply that never came cannot look
// like a good one.
struct Reply {
    int calls = 0;
    DNSServiceErrorType error = 1;
    std::string name, regtype;
};

// The context is the Reply given at registration. The strings are copied because they need not
// outlive the call, and null becomes empty because a std::string cannot be built from a null
// pointer.
void on_reply(ServiceRef*, DNSServiceFlags, DNSServiceErrorType error, const char* name, const char* regtype,
              const char*, void* context) {
    auto* r = static_cast<Reply*>(context);
    ++r->calls;
    r->error = error;
    r->name = name ? name : "";
    r->regtype = regtype ? regtype : "";
}

TEST(DiscoveryContract, ARegistrationIsAnsweredThroughItsSocket) {
    test::desktop::reset();
    // A TXT record entry is a length byte and then its text: 5 for the five characters of "v=1.0".
    const std::uint8_t txt[] = {5, 'v', '=', '1', '.', '0'};
    ServiceRef* ref = nullptr;
    Reply reply;
    // The port is passed in network byte order, hence htons.
    ASSERT_EQ(service_register(&ref, 0, 0, "Contract Mac", "_kiv-mic._tcp", nullptr, nullptr, htons(40123), txt,
                               on_reply, &reply),
              kDNSServiceErr_NoError);
    ASSERT_NE(ref, nullptr);
    const int fd = ref_sock_fd(ref);
    ASSERT_GE(fd, 0);
    pollfd p{fd, POLLIN, 0};
    // Processing can block while no reply is there, so the socket is polled first, for up to five
    // seconds.
    ASSERT_EQ(::poll(&p, 1, 5000), 1) << "the reply is signalled on the socket";
    // The callback runs inside this call, so the plain fields of the reply can be read straight
    // after it.
    EXPECT_EQ(process_result(ref), kDNSServiceErr_NoError);
    EXPECT_EQ(reply.calls, 1);
    EXPECT_EQ(reply.error, kDNSServiceErr_NoError);
    EXPECT_FALSE(reply.name.empty());
    // Tests for a prefix only, since the type may come back with a trailing dot.
    EXPECT_EQ(reply.regtype.rfind("_kiv-mic._tcp", 0), 0u) << reply.regtype;
    ref_deallocate(ref);
}

TEST(DiscoveryContract, TheInterfacesIncludeTheLoopbackAddress) {
    test::desktop::reset();
    const auto list = interface_addresses();
    ASSERT_TRUE(list);
    bool loopback = false;
    for (const auto& a : *list) {
        EXPECT_FALSE(a.interface_name.empty());
        // Other interfaces may be listed in any order; one match is enough and is not undone by
        // later entries.
        loopback = loopback || a.ipv4 == std::array<std::uint8_t, 4>{127, 0, 0, 1};
    }
    EXPECT_TRUE(loopback);
}

}  // namespace
}  // namespace kiv::platform::discovery
