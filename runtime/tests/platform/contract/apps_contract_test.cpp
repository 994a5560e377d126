// What every implementation of platform/apps.hpp must do.
#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <vector>

#include "platform/apps.hpp"
#include "platform/contract/desktop.hpp"

namespace kiv::platform::apps {
namespace {

using AppsContract = test::desktop::ContractTest;

// The whole record is compared, so the list, the frontmost query and the lookup by pid must agree
// on every compared field. A pid that belongs to no application gives an empty result.
TEST_F(AppsContract, TheFrontmostApplicationIsARunningOneAndEachIsFoundByItsPid) {
    const auto front = frontmost_application();
    ASSERT_TRUE(front);
    const auto all = running_applications();
    EXPECT_NE(std::find(all.begin(), all.end(), *front), all.end());
    for (const auto& app : all) EXPECT_EQ(running_application(app.pid), app);
    EXPECT_EQ(running_application(-1), std::nullopt);
}

// Launching and activating are separate steps: after the launch the new application is last in the
// list, but the frontmost one is still the one noted before it.
TEST_F(AppsContract, ALaunchedApplicationIsListedLastAndComesToTheFront) {
    const auto front = frontmost_application();
    const Pid pid = test::desktop::launch("com.example.contract", "Contract");
    const auto all = running_applications();
    ASSERT_FALSE(all.empty());
    EXPECT_EQ(all.back(), (RunningApplication{pid, "com.example.contract", "Contract"}));
    EXPECT_EQ(frontmost_application(), front);
    test::desktop::bring_to_front(pid);
    EXPECT_EQ(frontmost_application(), all.back());
}

TEST_F(AppsContract, ObserversHearOfActivationsUntilRemoved) {
    const Pid first = test::desktop::launch("com.example.first", "First");
    const Pid second = test::desktop::launch("com.example.second", "Second");
    // Guards the list in case the observer is called on another thread than the test's.
    std::mutex mu;
    std::vector<std::optional<Pid>> heard;
    const auto id = add_activation_observer([&](const ActivationNotification& n) {
        std::lock_guard lock(mu);
        // A notification may come without an application. It is recorded as an empty entry, which
        // makes the comparison below fail instead of reading through nothing.
        heard.push_back(n.application ? std::optional<Pid>(n.application->pid) : std::nullopt);
    });
    ASSERT_TRUE(id);
    test::desktop::bring_to_front(first);
    test::desktop::bring_to_front(second);
    // Removal comes before the third activation, so the expected list ends with the second.
    // Nothing waits here, so the first two notifications must have arrived by the time removal
    // returns.
    remove_activation_observer(*id);
    test::desktop::bring_to_front(first);
    std::lock_guard lock(mu);
    EXPECT_EQ(heard, (std::vector<std::optional<Pid>>{first, second}));
}

}  // namespace
}  // namespace kiv::platform::apps
