#include <gtest/gtest.h>

#include <vector>

#include "phone_mic/conn_gate.hpp"

namespace kiv::phone_mic {
namespace {

using Refusal = ConnGate::Refusal;

TEST(ConnGate, LimitsConnectionsPerAddressAndInAll) {
    auto gate = std::make_shared<ConnGate>(ConnGate::Limits{3, 5, 0});
    std::vector<std::unique_ptr<ConnGate::Ticket>> held;
    // Every connection here authenticates at once, so none gives way at the total limit.
    auto admit = [&](const std::string& peer) {
        std::unique_ptr<ConnGate::Ticket> t;
        Refusal r = gate->admit(10, peer, t);
        EXPECT_EQ(t != nullptr, r == Refusal::None);
        if (t) {
            t->authenticated();
            held.push_back(std::move(t));
        }
        return r;
    };
    struct Step {
        const char* peer;
        Refusal expected;
    };
    const Step steps[] = {
        {"10.0.0.1", Refusal::None},    {"10.0.0.1", Refusal::None}, {"10.0.0.1", Refusal::None},
        {"10.0.0.1", Refusal::Address}, {"10.0.0.2", Refusal::None}, {"10.0.0.3", Refusal::None},
        {"10.0.0.4", Refusal::Total},   {"10.0.0.1", Refusal::Address},
    };
    for (const Step& s : steps) EXPECT_EQ(admit(s.peer), s.expected) << s.peer;
    EXPECT_EQ(gate->open(), 5u);
    EXPECT_EQ(gate->open_from("10.0.0.1"), 3u);
    EXPECT_EQ(gate->open_from("10.0.0.4"), 0u);
    // A closed connection gives its place back, to its address and to the total.
    held.erase(held.begin());
    EXPECT_EQ(gate->open(), 4u);
    EXPECT_EQ(gate->open_from("10.0.0.1"), 2u);
    EXPECT_EQ(admit("10.0.0.4"), Refusal::None);
    held.clear();
    EXPECT_EQ(gate->open(), 0u);
    EXPECT_EQ(gate->open_from("10.0.0.1"), 0u);
}

TEST(ConnGate, AtTheTotalTheOldestUnauthenticatedConnectionGivesWay) {
    auto gate = std::make_shared<ConnGate>(ConnGate::Limits{16, 4, 0});
    std::vector<std::unique_ptr<ConnGate::Ticket>> held;
    std::vector<int> closed;  // indices into `held` of the connections told to give way
    auto admit = [&](const std::string& peer) {
        std::unique_ptr<ConnGate::Ticket> t;
        Refusal r = gate->admit(10, peer, t);
        if (t) {
            const int index = static_cast<int>(held.size());
            t->on_give_way([&closed, index] { closed.push_back(index); });
            held.push_back(std::move(t));
        }
        return r;
    };
    for (int i = 0; i < 4; ++i) ASSERT_EQ(admit("10.0.0." + std::to_string(1 + i)), Refusal::None);
    held[0]->authenticated();  // the oldest proved itself: the next oldest gives way
    EXPECT_EQ(admit("10.0.0.9"), Refusal::None);
    EXPECT_EQ(closed, (std::vector<int>{1}));
    // A connection still on its way out counts for no one: the next newcomer closes the next oldest.
    EXPECT_EQ(admit("10.0.0.9"), Refusal::None);
    EXPECT_EQ(closed, (std::vector<int>{1, 2}));
    EXPECT_EQ(gate->open(), 6u);
    held[1].reset();
    held[2].reset();
    EXPECT_EQ(gate->open(), 4u);
    // Once every connection has authenticated, a newcomer is refused.
    for (auto& t : held)
        if (t) t->authenticated();
    EXPECT_EQ(admit("10.0.0.10"), Refusal::Total);
    EXPECT_EQ(closed.size(), 2u);
    // A connection picked before it told how to close is closed as soon as it does.
    auto small = std::make_shared<ConnGate>(ConnGate::Limits{16, 1, 0});
    std::unique_ptr<ConnGate::Ticket> first, second;
    ASSERT_EQ(small->admit(10, "10.0.0.1", first), Refusal::None);
    ASSERT_EQ(small->admit(10, "10.0.0.2", second), Refusal::None);
    bool late = false;
    first->on_give_way([&late] { late = true; });
    EXPECT_TRUE(late);
}

TEST(ConnGate, KeepsTheDescriptorsBelowTheLimitInReserve) {
    const std::size_t limit = ConnGate::descriptor_limit();
    ASSERT_GT(limit, 100u);
    auto gate = std::make_shared<ConnGate>(ConnGate::Limits{16, 256, 64});
    struct Row {
        int fd;
        Refusal expected;
    };
    const Row rows[] = {
        {3, Refusal::None},
        {static_cast<int>(limit) - 65, Refusal::None},
        {static_cast<int>(limit) - 64, Refusal::Descriptor},
        {static_cast<int>(limit) - 1, Refusal::Descriptor},
        {-1, Refusal::Descriptor},
    };
    for (const Row& r : rows) {
        std::unique_ptr<ConnGate::Ticket> t;
        EXPECT_EQ(gate->admit(r.fd, "10.0.0.9", t), r.expected) << r.fd;
    }
    EXPECT_EQ(gate->open(), 0u);  // every ticket above was dropped again
}

}  // namespace
}  // namespace kiv::phone_mic
