// Level meter of a recording session: keeps the most recent second of captured samples in blocks of
// 128 (with a peak per block) and turns them into sixteen bar heights and a short-term peak.
//
// Capture callbacks append to it on the audio thread (under a lock they only try); the levels route
// reads it. The buffer is not synchronised itself: the session keeps it behind one mutex.
// `append` never allocates: every block the buffer will ever hold is allocated at construction.
#pragma once

#include <array>
#include <cstddef>
#include <span>
#include <vector>

namespace kiv::level_meter {

inline constexpr std::size_t kBlockLen = 128;
inline constexpr std::size_t kBarCount = 16;

struct Block {
    std::array<float, kBlockLen> samples{};
    // Largest absolute sample value (NaN samples ignored); at least 0.
    float peak = 0.0f;
};

class LevelBuffer {
public:
    // `window` is the number of samples in one second of audio (sample rate × channels); 0 counts as 1.
    explicit LevelBuffer(std::size_t window);

    // Adds one callback buffer of interleaved samples. Only the last `window` samples of a longer
    // buffer are kept.
    void append(std::span<const float> samples) noexcept;

    // Sixteen bar heights in [0, 1], oldest first, over the last `window` samples (gain 4, clamped).
    std::array<float, kBarCount> bars() const noexcept;

    // Peak of roughly the last 80 ms, in [0, 1] (gain 4, clamped).
    float recent_peak() const noexcept;

    std::size_t window() const noexcept { return window_; }
    std::size_t block_count() const noexcept { return count_; }
    // Number of samples held (full blocks plus the block being filled).
    std::size_t size() const noexcept { return count_ * kBlockLen + current_len_; }

private:
    const Block& block(std::size_t i) const noexcept { return blocks_[(head_ + i) % blocks_.size()]; }
    float sample_at(std::size_t pos) const noexcept;
    // Largest absolute value among positions [from, to), NaN ignored.
    float range_peak(std::size_t from, std::size_t to) const noexcept;
    void push_block() noexcept;

    std::size_t window_;
    // Ring of full blocks, oldest at `head_`; its size is the capacity ceil(window / 128).
    std::vector<Block> blocks_;
    std::size_t head_ = 0;
    std::size_t count_ = 0;
    std::array<float, kBlockLen> current_{};
    std::size_t current_len_ = 0;
};

}  // namespace kiv::level_meter
