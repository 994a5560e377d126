/*
 * Turns the raw text a watch sends into typed values or a refusal, and keeps one capture's audio
 * chunks in sequence. JSON bodies are read through json_in, guided by the Describe
 * specializations; headers, ids and query values are checked byte by byte. For audio, parse_chunk
 * builds a Chunk and Upload::queue admits it; as long as a chunk comes back, the caller delivers
 * it and calls Upload::advance for the next. Upload holds the only lasting state, and its count is
 * right only if advance is called once for each delivered chunk.
 */
#include "phone_mic/watch_wire.hpp"

#include <charconv>
#include <limits>

#include "support/json_in.hpp"
#include "support/text.hpp"

namespace kiv::phone_mic::watch::wire_detail {
struct CancelBody {
    std::optional<std::string> reason;
};
}  // namespace kiv::phone_mic::watch::wire_detail

namespace kiv::json_in {

// The specializations must stay above the readers below, since a template has to be specialized
// before its first use.
template <>
struct Describe<phone_mic::watch::ConnectRequest> {
    using T = phone_mic::watch::ConnectRequest;
    static constexpr std::string_view name = "ConnectRequest";
    // Seven entries, the number read_connect demands of the array form; a field added here needs
    // that test changed as well.
    static constexpr auto fields =
        std::make_tuple(field("v", &T::v), field("deviceId", &T::deviceId), field("deviceKind", &T::deviceKind),
                        field("deviceName", &T::deviceName), field("deviceModel", &T::deviceModel),
                        field("mac", &T::mac), field("grant", &T::grant));
};

template <>
struct Describe<phone_mic::watch::AvailabilityReport> {
    using T = phone_mic::watch::AvailabilityReport;
    static constexpr std::string_view name = "Availability";
    static constexpr auto fields = std::make_tuple(field("available", &T::available), field("reason", &T::reason));
};

template <>
struct Describe<phone_mic::watch::wire_detail::CancelBody> {
    using T = phone_mic::watch::wire_detail::CancelBody;
    static constexpr std::string_view name = "Cancel";
    static constexpr auto fields = std::make_tuple(field("reason", &T::reason));
};

}  // namespace kiv::json_in

namespace kiv::phone_mic::watch {

// The result is a view into the header's own text and must not outlive it.
std::optional<std::string_view> bearer_token(std::optional<std::string_view> header) {
    constexpr std::string_view kScheme = "Bearer ";
    if (!header || !header->starts_with(kScheme) || header->size() == kScheme.size()) return std::nullopt;
    // Bytes from 0x80 up fail whether char is signed or not: they are negative and below 0x20, or
    // else above 0x7e.
    for (char c : *header)
        if (c != '\t' && (c < 0x20 || c > 0x7e)) return std::nullopt;
    return header->substr(kScheme.size());
}

namespace {

using wire_detail::CancelBody;

// Counted in bytes, not characters, for device ids and capture ids alike.
constexpr std::size_t kMaxIdBytes = 128;
constexpr std::size_t kMaxFrames = 3;
// Equal to kFirstWindow in watch_upload.cpp, which tests a new capture's first chunk before an
// Upload exists; change the two together.
constexpr std::uint32_t kWindow = 64;

// Visible ASCII or tab: the only bytes a chunk header value may hold.
bool visible_ascii(std::string_view v) {
    for (char c : v)
        if (c != '\t' && (c < 0x20 || c > 0x7e)) return false;
    return true;
}

// A decimal integer with an optional leading "+", as the unsigned readers of the watch accept it.
template <typename T>
std::optional<T> read_unsigned(std::string_view v) {
    if (!v.empty() && v.front() == '+') v.remove_prefix(1);
    // Demanding a digit here refuses an empty text, a lone "+", "++5" and "-5".
    if (v.empty() || v.front() < '0' || v.front() > '9') return std::nullopt;
    T out{};
    auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), out);
    // Refuses overflow as well as trailing text: "12a" stops before the end and fails.
    if (ec != std::errc{} || end != v.data() + v.size()) return std::nullopt;
    return out;
}

std::optional<std::int64_t> read_signed(std::string_view v) {
    bool negative = !v.empty() && v.front() == '-';
    if (negative || (!v.empty() && v.front() == '+')) v.remove_prefix(1);
    // Needed although read_unsigned checks too: that function skips a "+" itself, so "-+5" would
    // otherwise be read as -5.
    if (v.empty() || v.front() < '0' || v.front() > '9') return std::nullopt;
    // Read the magnitude as unsigned so the most negative value fits.
    auto magnitude = read_unsigned<std::uint64_t>(v);
    if (!magnitude) return std::nullopt;
    constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    if (!negative) {
        if (*magnitude > kMax) return std::nullopt;
        return static_cast<std::int64_t>(*magnitude);
    }
    if (*magnitude > kMax + 1) return std::nullopt;
    // The magnitude 9223372036854775808 is one more than the largest int64, so it cannot be cast
    // and negated; the minimum is returned directly.
    return *magnitude == kMax + 1 ? std::numeric_limits<std::int64_t>::min() : -static_cast<std::int64_t>(*magnitude);
}

// Form decoding of one query key or value: "+" is a space, then percent-decoding.
std::string form_decode(std::string_view s) {
    // The order matters: "+" is replaced first so that a plus sign sent as %2B survives. Thus
    // "after=%2B5" reads as 5, while "after=+5" becomes " 5" and is refused.
    std::string plus(s);
    for (char& c : plus)
        if (c == '+') c = ' ';
    return percent_decode(plus);
}

}  // namespace

std::optional<ConnectRequest> read_connect(std::string_view body, bool json_content_type) {
    if (!json_content_type) return std::nullopt;
    auto parsed = json_in::parse(body);
    if (!parsed) return std::nullopt;
    // Only the array form is counted here; an object passes on to read_value, which decides about
    // its members.
    if (parsed->is_array() && parsed->size() != 7) return std::nullopt;
    auto request = json_in::read_value<ConnectRequest>(*parsed);
    if (!request) return std::nullopt;
    return std::move(*request);
}

bool valid_watch_device_id(std::string_view id) {
    if (id.empty() || id.size() > kMaxIdBytes) return false;
    for (std::size_t i = 0; i < id.size(); ++i) {
        // Compared as unsigned, because with a signed char every UTF-8 byte from 0x80 up would be
        // below 0x20 and be refused as a control character.
        auto c = static_cast<unsigned char>(id[i]);
        if (c == '|' || c < 0x20 || c == 0x7f) return false;
        // U+0080 to U+009F, the C1 controls, are C2 80 to C2 9F in UTF-8.
        if (c == 0xc2 && i + 1 < id.size()) {
            auto next = static_cast<unsigned char>(id[i + 1]);
            if (next >= 0x80 && next <= 0x9f) return false;
        }
    }
    return true;
}

std::optional<AvailabilityReport> read_availability(std::string_view body, bool json_content_type) {
    if (!json_content_type) return std::nullopt;
    auto report = json_in::read<AvailabilityReport>(body);
    if (!report) return std::nullopt;
    return std::move(*report);
}

std::optional<std::optional<std::string>> read_cancel(std::string_view body) {
    // An engaged outer value around an empty inner one: the body is acceptable and gives no
    // reason.
    if (body.empty()) return std::optional<std::string>{};
    auto parsed = json_in::parse(body);
    // Text, numbers, true, false and null at the top level are refused before the typed read.
    if (!parsed || !(parsed->is_object() || parsed->is_array())) return std::nullopt;
    auto cancel = json_in::read_value<CancelBody>(*parsed);
    if (!cancel) return std::nullopt;
    return std::move(cancel->reason);
}

// Splits on "&" and skips empty pairs. Keys are decoded before they are compared, so an encoded
// spelling of `after` also counts towards the duplicate check.
std::expected<Cursor, std::string> read_cursor(std::string_view query) {
    Cursor cursor;
    bool seen_after = false;
    bool seen_wait = false;
    while (!query.empty()) {
        auto amp = query.find('&');
        std::string_view pair = query.substr(0, amp);
        query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
        if (pair.empty()) continue;
        auto eq = pair.find('=');
        std::string key = form_decode(pair.substr(0, eq));
        // A key without "=" gets an empty value, so a bare "after" or "wait" fails as an invalid
        // number.
        std::string value = eq == std::string_view::npos ? std::string{} : form_decode(pair.substr(eq + 1));
        if (key == "after") {
            if (seen_after) return std::unexpected("duplicate field `after`");
            seen_after = true;
            cursor.after = read_signed(value);
            if (!cursor.after) return std::unexpected("after: invalid digit found in string");
        } else if (key == "wait") {
            if (seen_wait) return std::unexpected("duplicate field `wait`");
            seen_wait = true;
            // Unlike `after`, this one takes no minus sign, so "wait=-1" is an error.
            cursor.wait = read_unsigned<std::uint64_t>(value);
            if (!cursor.wait) return std::unexpected("wait: invalid digit found in string");
        }
    }
    return cursor;
}

// The allowed set excludes "/", "%" and "." as well as every byte outside ASCII.
bool valid_capture_id(std::string_view id) {
    if (id.empty() || id.size() > kMaxIdBytes) return false;
    for (char c : id) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
        if (!ok) return false;
    }
    return true;
}

std::expected<Chunk, std::string_view> parse_chunk(const ChunkHeaders& h, std::shared_ptr<const std::string> body) {
    Chunk chunk;
    if (!h.seq || !visible_ascii(*h.seq)) return std::unexpected("invalid_seq");
    auto seq = read_unsigned<std::uint32_t>(*h.seq);
    // The largest value is refused because advance would wrap next_expected from it to 0, and
    // complete() would never become true for such a final chunk.
    if (!seq || *seq == std::numeric_limits<std::uint32_t>::max()) return std::unexpected("invalid_seq");
    chunk.seq = *seq;

    if (!h.final || (*h.final != "0" && *h.final != "1")) return std::unexpected("invalid_final");
    chunk.final = *h.final == "1";

    if (h.codec && *h.codec == "opus")
        chunk.codec = Codec::Opus;
    else if (h.codec && *h.codec == "pcm_s16le")
        chunk.codec = Codec::Pcm16;
    else
        return std::unexpected("invalid_codec");

    if (h.origin && *h.origin == "watch")
        chunk.desktop_origin = false;
    else if (h.origin && *h.origin == "desktop")
        chunk.desktop_origin = true;
    else
        return std::unexpected("invalid_origin");

    if (!body) body = std::make_shared<const std::string>();
    auto frames = protocol::split_opus_packets(protocol::as_bytes(*body));
    // An empty body ends here at the latest, since a chunk without frames is refused; a missing
    // body was turned into an empty one above.
    if (!frames || frames->empty() || frames->size() > kMaxFrames) return std::unexpected("invalid_frames");
    if (chunk.codec == Codec::Pcm16)
        for (const auto& f : *frames)
            if (f.size() != kFrameBytes) return std::unexpected("invalid_pcm_frame");
    chunk.frames = std::move(*frames);
    // Moves only the pointer. The string stays where it is, so the frame views taken from it
    // remain valid.
    chunk.body = std::move(body);
    return chunk;
}

std::expected<std::optional<Chunk>, std::string_view> Upload::queue(Chunk chunk) {
    const std::uint32_t s = chunk.seq;
    // A repeat is dropped silently, even if its content or final flag differs from the first copy.
    // It also ensures that the subtraction below cannot wrap.
    if (s < next_expected || pending.contains(s)) return std::optional<Chunk>{};
    // With next_expected at 10, chunks 10 to 73 are admitted and 74 is refused.
    if (s - next_expected >= kWindow) return std::unexpected("seq_out_of_window");
    if (final_seq) {
        // Once the end is known, nothing may lie beyond it and no earlier chunk may claim to be
        // final.
        if (s > *final_seq || (s < *final_seq && chunk.final)) return std::unexpected("invalid_final_seq");
    } else if (chunk.final) {
        // The end is not known yet, so a final chunk is refused if a later one already waits: with
        // 7 pending, a final 5 cannot be right.
        if (!pending.empty() && pending.rbegin()->first > s) return std::unexpected("invalid_final_seq");
    }
    // Set only after all the checks, so that a refused chunk cannot fix the end of the capture.
    if (chunk.final && !final_seq) final_seq = s;
    // next_expected is not moved here; the caller delivers the chunk first and then calls advance.
    if (s == next_expected) return std::optional<Chunk>(std::move(chunk));
    pending.emplace(s, std::move(chunk));
    return std::optional<Chunk>{};
}

// Counts up even when nothing is waiting, which is how complete() becomes true after the last
// chunk: final 5 delivered makes next_expected 6.
std::optional<Chunk> Upload::advance() {
    ++next_expected;
    auto it = pending.find(next_expected);
    if (it == pending.end()) return std::nullopt;
    Chunk next = std::move(it->second);
    pending.erase(it);
    return next;
}

}  // namespace kiv::phone_mic::watch
