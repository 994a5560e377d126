/*
 * Pins how LAN addresses are ranked, how the service name and TXT record are encoded, and how
 * registration reports failure. The ranking, naming and TXT functions are called with literal
 * values. Registration and interface lookup run against the simulated platform, whose scripts,
 * interfaces and registrations outlive a single test. The tests that touch it therefore reset it
 * at the start and again at the end, and an advertisement stays listed for as long as its returned
 * object lives.
 */
#include <gtest/gtest.h>

#include "phone_mic/discovery.hpp"
#include "platform/sim/discovery.hpp"

namespace kiv::phone_mic::discovery {
namespace {

using kiv::platform::discovery::InterfaceAddress;

InterfaceAddress iface(std::string name, Ipv4 a) { return {std::move(name), a}; }

std::vector<std::string> texts(const std::vector<Ipv4>& list) {
    std::vector<std::string> out;
    for (const auto& a : list) out.push_back(ipv4_text(a));
    return out;
}

TEST(PhoneDiscovery, RanksPhysicalPrivateAddressesFirst) {
    auto en0 = iface("en0", {192, 168, 1, 5});
    auto en1 = iface("en1", {10, 0, 0, 8});
    auto utun3 = iface("utun3", {10, 8, 0, 2});
    auto bridge0 = iface("bridge0", {192, 168, 64, 1});
    EXPECT_EQ(texts(rank_lan_addresses({utun3, bridge0, en1, en0})), (std::vector<std::string>{"192.168.1.5", "10.0.0.8"}));
    // Tunnel and bridge addresses are a fallback. They vanish from the result above, where en0 and
    // en1 have usable addresses, and are returned here, where nothing better exists.
    EXPECT_EQ(texts(rank_lan_addresses({utun3, bridge0})), (std::vector<std::string>{"192.168.64.1", "10.8.0.2"}));
    // Two interfaces with the same address yield one entry.
    EXPECT_EQ(texts(rank_lan_addresses({en0, iface("en2", {192, 168, 1, 5})})), (std::vector<std::string>{"192.168.1.5"}));
    EXPECT_EQ(texts(rank_lan_addresses({iface("en5", {172, 20, 1, 2}), en1})),
              (std::vector<std::string>{"10.0.0.8", "172.20.1.2"}));
    // Link-local, loopback and public addresses are dropped even on en0, as is an interface
    // without an IPv4 address, so callers must cope with an empty list.
    EXPECT_TRUE(rank_lan_addresses({iface("en0", {169, 254, 1, 1}), iface("lo0", {127, 0, 0, 1}),
                                    iface("en0", {8, 8, 8, 8}), InterfaceAddress{"en0", std::nullopt}})
                    .empty());
    // Eight usable addresses go in and the list is cut to four.
    std::vector<InterfaceAddress> many;
    for (std::uint8_t i = 1; i < 9; ++i) many.push_back(iface("en" + std::to_string(i), {10, 0, 0, i}));
    EXPECT_EQ(rank_lan_addresses(many).size(), 4u);
}

TEST(PhoneDiscovery, InstanceNames) {
    // Empty and blank names fall back to a default. Outer spaces are trimmed, while a dot or a
    // control character inside becomes a hyphen. The result is limited to 63 bytes, the longest a
    // DNS label may be.
    struct Case {
        std::string in, out;
    } cases[] = {{"", "Kiven"}, {"   ", "Kiven"}, {"My.Mac", "My-Mac"}, {" Desk\x01top ", "Desk-top"},
                 {std::string(100, 'a'), std::string(63, 'a')}};
    for (const auto& c : cases) EXPECT_EQ(instance_name(c.in), c.out) << c.in;
    // 31 two-byte characters fit in 62 bytes; the 32nd would not.
    std::string wide;
    for (int i = 0; i < 40; ++i) wide += "\xC3\xA9";
    EXPECT_EQ(instance_name(wide).size(), 62u);
}

TEST(PhoneDiscovery, TxtRecordAndRegistrationThroughThePlatform) {
    // Each entry is preceded by its length in one byte: "v=1" and "id=" are both 3 bytes long. An
    // empty value keeps its equals sign.
    auto txt = txt_record({{"v", "1"}, {"id", ""}});
    ASSERT_TRUE(txt);
    EXPECT_EQ(*txt, (std::vector<std::uint8_t>{3, 'v', '=', '1', 3, 'i', 'd', '='}));
    // "id=" plus 253 characters makes 256 bytes, one more than the length byte can express.
    auto too_long = txt_record({{"id", std::string(253, 'x')}});
    ASSERT_FALSE(too_long);
    EXPECT_EQ(too_long.error().message(), "TXT entry too long");

    kiv::platform::sim::discovery_reset();
    std::string fp(64, 'a');
    // The first 16 characters differ from the rest so that the TXT check below shows which part of
    // the 64-character fingerprint is published.
    fp.replace(0, 16, "0123456789abcdef");
    {
        auto reg = Advertiser::start("desk-1", "My.Mac", fp, {}, 4242);
        ASSERT_TRUE(reg) << reg.error().full();
        auto live = kiv::platform::sim::discovery_live_registrations();
        ASSERT_EQ(live.size(), 1u);
        EXPECT_EQ(live[0].name, "My-Mac");
        EXPECT_EQ(live[0].regtype, "_kiv-mic._tcp");
        EXPECT_EQ(live[0].port, 4242);
        EXPECT_EQ(live[0].txt, (std::vector<std::pair<std::string, std::string>>{
                                   {"v", "1"}, {"id", "desk-1"}, {"fp", "0123456789abcdef"}}));
    }
    EXPECT_TRUE(kiv::platform::sim::discovery_live_registrations().empty());  // dropping withdraws

    using Script = kiv::platform::sim::DiscoveryScript;
    // The first three scripts break registration at different steps; the fourth leaves it without
    // a socket to confirm through.
    Script reg_fail, process_fail, reply_fail, no_socket;
    reg_fail.register_error = -65540;
    process_fail.process_error = -65537;
    reply_fail.reply_error = -65548;
    no_socket.no_socket = true;
    struct Failure {
        Script script;
        std::string text;
    } failures[] = {
        {reg_fail, "DNSServiceRegister failed (-65540)"},
        {process_fail, "DNSServiceProcessResult failed (-65537)"},
        {reply_fail, "DNSServiceRegister reply error -65548"},
    };
    // Whichever step fails, the error names it with its code and no registration may stay behind.
    for (auto& f : failures) {
        kiv::platform::sim::discovery_script(f.script);
        auto reg = Advertiser::start("d", "n", fp, {}, 1);
        ASSERT_FALSE(reg);
        EXPECT_EQ(reg.error().full(), f.text);
        EXPECT_TRUE(kiv::platform::sim::discovery_live_registrations().empty());
    }
    kiv::platform::sim::discovery_script(no_socket);
    EXPECT_TRUE(Advertiser::start("d", "n", fp, {}, 1));  // unconfirmed counts as success
    kiv::platform::sim::discovery_reset();
}

TEST(PhoneDiscovery, ControlOperations) {
    kiv::platform::sim::discovery_reset();
    auto set = kiv::platform::sim::op_discovery_set_interfaces(
        nlohmann::json{{"interfaces", {{{"name", "utun3"}, {"ipv4", "10.8.0.2"}}, {{"name", "en0"}, {"ipv4", "10.1.2.3"}}}}});
    ASSERT_TRUE(set) << set.error().full();
    // The configured interfaces pass through the same ranking, so en0 wins although utun3 was
    // listed first.
    EXPECT_EQ(texts(lan_ipv4_addresses()), std::vector<std::string>{"10.1.2.3"});
    ASSERT_TRUE(kiv::platform::sim::op_discovery_set_interfaces(nlohmann::json{{"interfaces", nullptr}}));
    EXPECT_TRUE(lan_ipv4_addresses().empty());
    // An address that does not parse makes the operation fail.
    EXPECT_FALSE(kiv::platform::sim::op_discovery_set_interfaces(nlohmann::json{{"interfaces", {{{"name", "en0"}, {"ipv4", "x"}}}}}));
    ASSERT_TRUE(kiv::platform::sim::op_discovery_fail(nlohmann::json{{"step", "register"}, {"code", -65540}}));
    EXPECT_FALSE(Advertiser::start("d", "n", "ff", {}, 1));
    EXPECT_FALSE(kiv::platform::sim::op_discovery_fail(nlohmann::json{{"step", "bogus"}}));
    // The register failure scripted above no longer applies here, although nothing was reset. The
    // object has to stay in scope, since dropping it would empty the listing below.
    auto reg = Advertiser::start("d", "n", "ff", {}, 7);
    auto listed = kiv::platform::sim::op_discovery_registrations(nlohmann::json::object());
    ASSERT_TRUE(listed);
    ASSERT_EQ((*listed)["registrations"].size(), 1u);
    EXPECT_EQ((*listed)["registrations"][0]["txt"]["fp"], "ff");
    EXPECT_EQ((*listed)["registrations"][0]["port"], 7);
    kiv::platform::sim::discovery_reset();
}

}  // namespace
}  // namespace kiv::phone_mic::discovery
