// Ogg Opus encoder of the recording archive: interleaved 16-bit little-endian PCM at the capture's own
// rate and channel count in, one Opus stream (VOIP, 32 kbit/s, 20 ms packets) in an Ogg file out.
//
// The archive writer runs `encode_stream` live over the byte source its capture feeds, and
// `encode_file` at finalisation over the raw temporary copy when live encoding failed; both give the
// same bytes for the same audio. Capture rates that Opus does not take are resampled to 48 kHz by
// linear interpolation; more than two channels are cut to the first two.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <span>
#include <vector>

#include "support/error.hpp"

namespace kiv::archive_encoder {

// A source of bytes. `read` gives up to `buf.size()` bytes; 0 means the end of the input.
class ByteReader {
public:
    virtual ~ByteReader() = default;
    virtual Result<std::size_t> read(std::span<std::uint8_t> buf) = 0;
};

// A destination of bytes; `write_all` writes every byte or fails.
class ByteSink {
public:
    virtual ~ByteSink() = default;
    virtual Status write_all(std::span<const std::uint8_t> bytes) = 0;
};

// Reads its inner reader in chunks of `capacity` bytes (16 KiB by default).
class BufferedReader final : public ByteReader {
public:
    explicit BufferedReader(ByteReader& inner, std::size_t capacity = 16 * 1024);
    Result<std::size_t> read(std::span<std::uint8_t> buf) override;

private:
    ByteReader& inner_;
    std::vector<std::uint8_t> buf_;
    std::size_t pos_ = 0;
    std::size_t len_ = 0;
};

// A file descriptor read from the current position; owns the descriptor.
class FileReader final : public ByteReader {
public:
    explicit FileReader(int fd) : fd_(fd) {}
    FileReader(FileReader&& o) noexcept;
    FileReader& operator=(FileReader&&) = delete;
    ~FileReader() override;
    static Result<FileReader> open(const std::filesystem::path& path);
    Result<std::size_t> read(std::span<std::uint8_t> buf) override;
    int fd() const { return fd_; }

private:
    int fd_;
};

// A file descriptor written at the current position; owns the descriptor.
class FileSink final : public ByteSink {
public:
    explicit FileSink(int fd) : fd_(fd) {}
    FileSink(FileSink&& o) noexcept;
    FileSink& operator=(FileSink&&) = delete;
    ~FileSink() override;
    // Creates (or truncates) a file with permission bits 0666 before the umask.
    static Result<FileSink> create(const std::filesystem::path& path);
    Status write_all(std::span<const std::uint8_t> bytes) override;

private:
    int fd_;
};

enum class FrameRead { Frame, End };

// Reads one frame of exactly `frame.size()` 16-bit little-endian samples. End when no byte of a new
// frame is left; a frame cut short is an error ("Read PCM sample" when the cut falls inside its first
// sample, "Read PCM frame" later); an error of the reader is passed on unchanged.
Result<FrameRead> read_frame(ByteReader& reader, std::span<std::int16_t> frame);

// Encodes the whole input into `out`; returns channels × frames of input consumed.
Result<std::uint64_t> encode_stream(ByteReader& reader, ByteSink& out, std::uint32_t sample_rate,
                                    std::uint16_t channels);

// Re-encodes a raw PCM file into a new Ogg file; returns the number of samples encoded.
Result<std::uint64_t> encode_file(const std::filesystem::path& pcm_path, const std::filesystem::path& ogg_path,
                                  std::uint32_t sample_rate, std::uint16_t channels);

namespace internal {

// Opus rate used for a capture rate: the rate itself when Opus takes it, else 48000.
std::uint32_t encoder_rate(std::uint32_t sample_rate);

// Converts input frames at `in_rate` to `out_channels` (1 or 2) channels at `out_rate` by linear
// interpolation at exact positions k × in_rate / out_rate; after the input's duration it gives
// silence for `tail` more frames (the encoder's look-ahead), then ends.
class Resampler {
public:
    Resampler(std::uint32_t in_rate, std::uint16_t in_channels, std::uint32_t out_rate, int out_channels,
              std::uint32_t tail);

    // Fills `out` (interleaved, zeroed by the caller) with whole frames; returns the number of frames
    // written, fewer than requested only when the stream has ended.
    Result<std::size_t> pull(ByteReader& reader, std::span<std::int16_t> out);

    // Input frames read so far (N once the end is known).
    std::uint64_t input_frames() const { return loaded_; }
    // Output frames produced so far (k).
    std::uint64_t output_frames() const { return k_; }
    bool ended() const { return done_; }

private:
    Status load_through(ByteReader& reader, std::uint64_t index);

    std::uint64_t in_rate_;
    std::uint64_t out_rate_;
    std::uint64_t step_num_;  // in_rate / gcd
    std::uint64_t step_den_;  // out_rate / gcd
    int out_channels_;
    std::uint32_t tail_;
    std::vector<std::int16_t> frame_;    // one input frame, all capture channels
    std::vector<std::int16_t> history_;  // ring of recent input frames, out_channels each
    std::size_t history_frames_;
    std::uint64_t loaded_ = 0;
    bool eof_ = false;
    std::uint64_t limit_ = 0;  // floor(out_rate × N / in_rate), known at the end of input
    bool done_ = false;
    std::uint64_t k_ = 0;
    std::uint64_t idx_ = 0;       // floor(k × in / out)
    std::uint64_t rem_ = 0;       // (k × in − idx × out) / gcd
    std::uint64_t next_idx_ = 0;  // the same for k + 1
    std::uint64_t next_rem_ = 0;
};

}  // namespace internal

}  // namespace kiv::archive_encoder
