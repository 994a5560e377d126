/*
 * Keeps recent samples in a ring of fixed blocks and answers peak queries over them. Incoming
 * samples fill a partial block, which moves into the ring with its peak once full, replacing the
 * oldest block when there is no free slot. Queries use logical positions: 0 is the oldest sample
 * held, and numbering runs through the ring and on into the partial block.
 */
#include "level_meter.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace kiv::level_meter {

namespace {

// max() that leaves the running value unchanged for a NaN sample.
inline float max_abs(float running, float x) noexcept {
    const float a = std::fabs(x);
    return a > running ? a : running;
}

inline float gain(float v) noexcept { return std::min(v * 4.0f, 1.0f); }

}  // namespace

// The block count uses the clamped window_, which is initialised first, so the ring has at least
// one block and the modulo operations never divide by zero. A window of 48000 gives 375 blocks.
LevelBuffer::LevelBuffer(std::size_t window)
    : window_(std::max<std::size_t>(window, 1)),
      blocks_((window_ + kBlockLen - 1) / kBlockLen) {}

void LevelBuffer::append(std::span<const float> samples) noexcept {
    if (samples.size() > window_) samples = samples.subspan(samples.size() - window_);
    while (!samples.empty()) {
        const std::size_t n = std::min(kBlockLen - current_len_, samples.size());
        std::copy_n(samples.begin(), n, current_.begin() + static_cast<std::ptrdiff_t>(current_len_));
        current_len_ += n;
        samples = samples.subspan(n);
        if (current_len_ == kBlockLen) push_block();
    }
}

void LevelBuffer::push_block() noexcept {
    // Moving the head frees the oldest slot, which is the one the new block then takes.
    if (count_ == blocks_.size()) {
        head_ = (head_ + 1) % blocks_.size();
        --count_;
    }
    Block& b = blocks_[(head_ + count_) % blocks_.size()];
    b.samples = current_;
    float peak = 0.0f;
    for (float x : current_) peak = max_abs(peak, x);
    b.peak = peak;
    ++count_;
    current_len_ = 0;
}

float LevelBuffer::sample_at(std::size_t pos) const noexcept {
    const std::size_t bi = pos / kBlockLen;
    if (bi < count_) return block(bi).samples[pos % kBlockLen];
    // Past the full blocks the position indexes the partial block; it must be below size().
    return current_[pos - count_ * kBlockLen];
}

float LevelBuffer::range_peak(std::size_t from, std::size_t to) const noexcept {
    float v = 0.0f;
    std::size_t pos = from;
    while (pos < to) {
        const std::size_t bi = pos / kBlockLen;
        if (bi < count_ && pos % kBlockLen == 0 && to - pos >= kBlockLen) {
            // Whole block: its stored peak is the maximum of its samples.
            v = std::max(v, block(bi).peak);
            pos += kBlockLen;
        } else {
            v = max_abs(v, sample_at(pos));
            ++pos;
        }
    }
    return v;
}

std::array<float, kBarCount> LevelBuffer::bars() const noexcept {
    std::array<float, kBarCount> out{};
    const std::size_t total = size();
    // The ring rounds up to whole blocks and the partial block comes on top, so more than a window
    // can be held.
    const std::size_t start = total > window_ ? total - window_ : 0;
    const std::size_t len = total - start;
    if (len == 0) return out;
    // 48000 samples give 3000 per bar; 10 samples give one per bar and leave the last six bars at
    // 0.
    const std::size_t span = std::max<std::size_t>(1, len / kBarCount);
    const std::size_t with_data = (len + span - 1) / span;
    for (std::size_t i = 0; i < kBarCount && i < with_data; ++i) {
        const std::size_t from = start + i * span;
        const std::size_t to = std::min(from + span, total);
        out[i] = gain(range_peak(from, to));
    }
    return out;
}

float LevelBuffer::recent_peak() const noexcept {
    const std::size_t total = size();
    if (total == 0) return 0.0f;
    std::size_t product = 0;
    // An overflowing product saturates, and the span is then capped at the window. For 48000 the
    // span is 3840 samples.
    if (__builtin_mul_overflow(window_, std::size_t{80}, &product)) product = std::numeric_limits<std::size_t>::max();
    std::size_t span = std::max<std::size_t>(1, product / 1000);
    span = std::min(span, window_);
    const std::size_t from = total > span ? total - span : 0;
    return gain(range_peak(from, total));
}

}  // namespace kiv::level_meter
