// What every implementation of platform/pasteboard.hpp must do.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <optional>
#include <string>

#include "harness/main_loop.hpp"
#include "platform/contract/desktop.hpp"
#include "platform/pasteboard.hpp"

namespace kiv::platform::pasteboard {
namespace {

// Holds a pasteboard implementation to what a caller can observe: change counts that grow with
// clearing, items and types returned in the order written, the plain-text shortcut, and data
// promised through a provider. The tests write through the free functions and read back through
// items and string_for_type, clearing first because the pasteboard outlives a single test. The
// promise test adds a provider that records what it was asked and when it was let go.
class PasteboardContract : public test::desktop::ContractTest {
protected:
    static PasteboardItem item(std::initializer_list<std::pair<const char*, const char*>> typed) {
        PasteboardItem it;
        for (const auto& [type, data] : typed) EXPECT_TRUE(set_data(it, type, data)) << type;
        return it;
    }
};

TEST_F(PasteboardContract, EveryClearingGrowsTheChangeCount) {
    const ChangeCount before = change_count();
    const ChangeCount cleared = clear_contents();
    EXPECT_GT(cleared, before);
    EXPECT_EQ(change_count(), cleared);
    // Clearing a pasteboard that is already empty still has to raise the count. Counts are
    // compared only with one another, so an implementation may start from any number.
    EXPECT_GT(clear_contents(), cleared);
    const auto now = items();
    ASSERT_TRUE(now);
    EXPECT_TRUE(now->empty());
    // Preparing for new contents, where the pasteboard supports it, clears as well.
    ASSERT_TRUE(set_string("x"));
    const ChangeCount with_text = change_count();
    // A false result means the operation is not supported here, and the checks inside are skipped.
    if (prepare_for_new_contents_current_host_only()) {
        EXPECT_GT(change_count(), with_text);
        EXPECT_EQ(string_for_type(), std::nullopt);
    }
}

TEST_F(PasteboardContract, ItemsComeBackInOrderWithTheirTypesInOrder) {
    clear_contents();
    // The temporary string behind c_str() lives until the end of the whole statement, so the
    // pointer is still valid when item reads it.
    ASSERT_TRUE(write_objects({item({{"public.html", "<b>a</b>"}, {std::string(kTypeString).c_str(), "a"}}),
                               item({{"public.png", "PNG"}})}));
    const auto back = items();
    ASSERT_TRUE(back);
    ASSERT_EQ(back->size(), 2u);
    EXPECT_EQ((*back)[0].types(), (std::vector<std::string>{"public.html", std::string(kTypeString)}));
    EXPECT_EQ((*back)[0].data_for_type("public.html"), "<b>a</b>");
    EXPECT_EQ((*back)[1].data_for_type("public.png"), "PNG");
    EXPECT_EQ((*back)[1].data_for_type(kTypeString), std::nullopt);
    // The plain-text shortcut reads the first item that has the type.
    EXPECT_EQ(string_for_type(), "a");
    // The first item has no public.png, so the lookup must go on to the second item instead of
    // stopping with nothing.
    EXPECT_EQ(string_for_type("public.png"), "PNG");
    EXPECT_EQ(string_for_type("public.rtf"), std::nullopt);
}

TEST_F(PasteboardContract, SetStringOnAnEmptyPasteboardMakesTheFirstItem) {
    clear_contents();
    ASSERT_TRUE(set_string("héllo"));
    EXPECT_EQ(string_for_type(), "héllo");
    const auto back = items();
    ASSERT_TRUE(back);
    ASSERT_EQ(back->size(), 1u);
    EXPECT_EQ((*back)[0].data_for_type(kTypeString), "héllo");
}

class Promise : public DataProvider {
public:
    std::optional<std::string> provide(std::string_view type) override {
        asked = std::string(type);
        return std::string("promised");
    }
    void finished() override { done = true; }
    std::optional<std::string> asked;  // main thread, read after the answer came back
    // Atomic because finished may run on the main thread while the test polls the flag from
    // another.
    std::atomic<bool> done = false;
};

TEST_F(PasteboardContract, APromisedTypeIsAskedOfItsProviderAndTheProviderIsToldWhenTheItemGoes) {
    // The test keeps its own reference so that the recorded values can still be read after the
    // pasteboard has dropped the item.
    auto promise = std::make_shared<Promise>();
    test::with_main_loop([&] {
        clear_contents();
        PasteboardItem it;
        ASSERT_TRUE(set_data_provider(it, promise, {std::string(kTypeString)}));
        ASSERT_TRUE(write_objects({it}));
        EXPECT_EQ(string_for_type(), "promised");
        EXPECT_EQ(promise->asked, std::string(kTypeString));
        clear_contents();
        // Told on the main thread, possibly after clear_contents has returned.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
        // Ends as soon as the flag is set; after two seconds it gives up and the check below
        // reports the failure.
        while (!promise->done && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        EXPECT_TRUE(promise->done);
    });
}

}  // namespace
}  // namespace kiv::platform::pasteboard
