// The pasteboard snapshot over the simulated pasteboard: capture (strict and lenient), restore that keeps
// every type byte-identical, the plain-text helpers, and the transaction lock.
#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "pasteboard.hpp"
#include "platform/pasteboard.hpp"
#include "platform/sim/world.hpp"

namespace kiv::pasteboard {
namespace {

using namespace std::chrono_literals;
using platform::sim::world;
namespace pb = platform::pasteboard;

pb::PasteboardItem item(std::vector<pb::TypedData> entries) { return pb::PasteboardItem{std::move(entries)}; }

// The simulated world is shared by the whole process, so it is reset on both sides of a test; the
// tests that inject failures never switch them off themselves.
class PasteboardTest : public ::testing::Test {
protected:
    void SetUp() override { world().reset(); }
    void TearDown() override { world().reset(); }
    // Two items: rich text with binary data (every byte value), and an image.
    void rich_contents() {
        std::string bytes;
        for (int i = 0; i < 256; ++i) bytes.push_back(static_cast<char>(i));
        // The explicit lengths carry the text past C-string rules: in UTF-8 é takes two bytes, so
        // 7 bytes are h, é, l, l, o and the NUL.
        world().pasteboard().set_items({item({{"public.utf8-plain-text", std::string("héllo\0x", 7), nullptr},
                                              {"public.rtf", bytes, nullptr}}),
                                        item({{"public.png", std::string("\x89PNG\r\n\x1a\n", 8), nullptr}})});
    }
};

TEST_F(PasteboardTest, CaptureAndRestoreKeepEveryTypeByteIdentical) {
    rich_contents();
    // Read through the platform layer rather than capture, so that data lost by capture and
    // restore alike would still show as a difference.
    auto before = pb::items();
    auto snapshot = capture(true);
    ASSERT_TRUE(snapshot);
    ASSERT_EQ(snapshot->items.size(), 2u);
    // The second type of the first item is the binary one. All 256 bytes arrive, so the zero byte
    // at its start does not cut it short, and the types keep their order.
    EXPECT_EQ(snapshot->items[0].payloads[1].data.size(), 256u);

    ASSERT_TRUE(write_text("marker"));
    EXPECT_EQ(read_text(), "marker");

    const auto count = change_count();
    EXPECT_TRUE(restore_snapshot(*snapshot));
    // A restore is a new write: the count moves on and does not return to its value at capture
    // time, so code that watches the count sees the restore as a change.
    EXPECT_GT(change_count(), count);
    EXPECT_EQ(pb::items(), before);
    EXPECT_EQ(capture(true), snapshot);
}

// One unreadable type makes the strict capture give nothing at all. The lenient one drops that
// type, and an item left with no readable type disappears instead of staying as an empty item.
TEST_F(PasteboardTest, UnreadableTypeFailsStrictCaptureAndIsSkippedOtherwise) {
    world().pasteboard().set_items({item({{"public.utf8-plain-text", "kept", nullptr},
                                          {"com.example.private", std::nullopt, nullptr}}),
                                    item({{"com.example.only-unreadable", std::nullopt, nullptr}})});
    EXPECT_EQ(capture(true), std::nullopt);
    auto lenient = capture(false);
    ASSERT_TRUE(lenient);
    EXPECT_EQ(*lenient, (PasteboardSnapshot{{PasteboardItemSnapshot{{{"public.utf8-plain-text", "kept"}}}}}));
}

TEST_F(PasteboardTest, EmptyPasteboardGivesAnEmptySnapshotWhichRestoresAsClear) {
    auto snapshot = capture(true);
    ASSERT_TRUE(snapshot);
    // Empty contents are a valid snapshot, distinct from a failed capture, and restoring it must
    // remove what was written since.
    EXPECT_TRUE(snapshot->items.empty());
    world().pasteboard().set_text("someone else's");
    EXPECT_TRUE(restore_snapshot(*snapshot));
    EXPECT_EQ(pb::items()->size(), 0u);
}

TEST_F(PasteboardTest, NoItemListGivesNoSnapshot) {
    world().pasteboard().set_failures({.items_nil = true});
    // A missing item list is not the same as an empty one: even the lenient capture gives no
    // snapshot, so nobody can restore it and clear the contents by mistake.
    EXPECT_EQ(capture(false), std::nullopt);
}

TEST_F(PasteboardTest, FailedRestoreLeavesTheCurrentContents) {
    rich_contents();
    auto snapshot = capture(true);
    ASSERT_TRUE(snapshot);
    world().pasteboard().set_text("current");
    const auto count = change_count();
    world().pasteboard().set_failures({.set_data_fails = true});
    EXPECT_FALSE(restore_snapshot(*snapshot));
    EXPECT_EQ(read_text(), "current");
    // The unchanged count shows that the failure came before the contents were cleared or
    // replaced, not that the old text was put back afterwards.
    EXPECT_EQ(change_count(), count);
}

TEST_F(PasteboardTest, ReadTextOfAnImageOnlyPasteboardIsEmpty) {
    world().pasteboard().set_items({item({{"public.png", "img", nullptr}})});
    EXPECT_EQ(read_text(), "");
}

TEST_F(PasteboardTest, PromisedDataIsAskedOfItsProviderWhenCaptured) {
    struct Provider : pb::DataProvider {
        std::optional<std::string> provide(std::string_view type) override { return "lazy " + std::string(type); }
    };
    pb::PasteboardItem promised;
    ASSERT_TRUE(pb::set_data_provider(promised, std::make_shared<Provider>(), {"public.utf8-plain-text"}));
    world().pasteboard().set_items({promised});
    auto snapshot = capture(true);  // on the main thread here: the provider answers at once
    ASSERT_TRUE(snapshot);
    // The snapshot holds the bytes themselves, not the promise. The provider builds its answer
    // from the type it was asked for, and the counter below shows one request for the one type.
    EXPECT_EQ(snapshot->items[0].payloads[0].data, "lazy public.utf8-plain-text");
    EXPECT_EQ(world().pasteboard().provider_requests(), 1);
}

TEST(PasteboardTransaction, SerialisesAndCanEndOnAnotherThread) {
    auto first = begin_transaction();
    EXPECT_FALSE(try_begin_transaction(std::chrono::steady_clock::now() + 20ms));
    std::atomic<bool> second_started{false};
    std::thread other([&] {
        // Blocks until the first transaction ends. This one has no explicit release; it ends when
        // t goes out of scope with the thread's function.
        auto t = begin_transaction();
        second_started = true;
    });
    // Gives the other thread time to reach the lock. If it is scheduled late the check below still
    // passes, so a slow machine cannot make it fail.
    std::this_thread::sleep_for(30ms);
    EXPECT_FALSE(second_started);
    // Handed to another thread, which ends it.
    std::thread([t = std::move(first)]() mutable { t.release(); }).join();
    // Returns only if the release on the third thread let this one in. The lock must therefore not
    // be tied to the thread that took it, as a std::mutex is.
    other.join();
    EXPECT_TRUE(second_started);
    EXPECT_TRUE(try_begin_transaction(std::chrono::steady_clock::now() + 20ms));
}

}  // namespace
}  // namespace kiv::pasteboard
