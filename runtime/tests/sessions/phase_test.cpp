// The session phase table: every phase against every move.
#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "sessions/phase.hpp"

namespace kiv::sessions {
namespace {

TEST(SessionPhase, EachMoveIsOpenOnlyWhereTheSessionLifeAllowsIt) {
    using enum Phase;
    constexpr Phase phases[] = {Starting, Recording, CaptureReleased, Stopping, Cancelled, Ended};
    constexpr Move moves[] = {Move::File, Move::FailStart, Move::Attach, Move::ReleaseCapture,
                              Move::Stop, Move::Cancel,    Move::Finish};
    const std::optional<Phase> x = std::nullopt;  // not open
    // Rows: the phases above; columns: the moves above.
    const std::optional<Phase> want[6][7] = {
        //            file       fail start  attach           release          stop      cancel     finish
        /* starting */ {Recording, Ended,     x,               x,               x,        Cancelled, x},
        /* recording */ {x,        x,         Recording,       CaptureReleased, Stopping, Cancelled, x},
        /* released */ {x,         x,         CaptureReleased, x,               Stopping, Cancelled, x},
        /* stopping */ {x,         x,         x,               x,               x,        Cancelled, Ended},
        /* cancelled */ {x,        x,         x,               x,               x,        x,         Ended},
        /* ended */ {x,            x,         x,               x,               x,        x,         x},
    };
    for (std::size_t p = 0; p < 6; ++p)
        for (std::size_t m = 0; m < 7; ++m)
            EXPECT_EQ(next_phase(phases[p], moves[m]), want[p][m])
                << phase_name(phases[p]) << " + " << move_name(moves[m]);
}

TEST(SessionPhase, EveryLifeEndsAndNothingLeavesTheEnd) {
    // The roads a session takes, each ending in Ended.
    const std::vector<std::vector<Move>> lives = {
        {Move::FailStart},
        {Move::Cancel, Move::Finish},
        {Move::File, Move::Stop, Move::Finish},
        {Move::File, Move::Attach, Move::ReleaseCapture, Move::Attach, Move::Stop, Move::Finish},
        {Move::File, Move::ReleaseCapture, Move::Cancel, Move::Finish},
        {Move::File, Move::Stop, Move::Cancel, Move::Finish},
    };
    for (const auto& life : lives) {
        Phase p = Phase::Starting;
        for (Move m : life) {
            auto next = next_phase(p, m);
            ASSERT_TRUE(next) << phase_name(p) << " + " << move_name(m);
            p = *next;
        }
        EXPECT_EQ(p, Phase::Ended);
    }
}

}  // namespace
}  // namespace kiv::sessions
