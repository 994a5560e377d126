/*
 * Runs caret reads on one dedicated thread and matches each result to the session that asked for
 * it. `begin` queues a one-shot sender for the thread and files the receiving end under the
 * session id; `take` removes that entry and waits for whatever is left of the time budget. The
 * `busy` flag and the one-place queue keep sessions from piling up behind a slow read: a session
 * that cannot be queued is recorded as skipped. `begin` has to come before `take` for the same id,
 * otherwise there is nothing to collect.
 */
#include "caret_context/reader.hpp"

#include <algorithm>
#include <atomic>
#include <map>

#include "caret_context/macos.hpp"
#include "support/log.hpp"
#include "support/mutex.hpp"
#include "support/runtime.hpp"
#include "support/sync.hpp"
#include "support/text.hpp"
#include "support/thread.hpp"

namespace kiv::caret_context {

namespace {

using Clock = std::chrono::steady_clock;
using Reply = std::optional<CaretContext>;

constexpr std::size_t kLimit = 1000;

// Counts the bytes that are not UTF-8 continuation bytes (10xxxxxx), so a 2-byte and a 3-byte
// character together count as 2, not 5.
std::size_t scalar_count(std::string_view utf8) {
    return static_cast<std::size_t>(
        std::count_if(utf8.begin(), utf8.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

long long whole_ms(Clock::duration d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); }

}  // namespace

// Shared by the copies of a reader. The thread holds only `busy` and the queue's receiving end,
// not this State, so it does not itself keep the sender alive.
struct CaretReader::State {
    struct Pending {
        rt::oneshot::Receiver<Reply> reply;
        Clock::time_point started_at;
        bool skipped = false;  // the request never reached the reader thread
    };

    rt::mpsc::Sender<rt::oneshot::Sender<Reply>> requests;
    std::shared_ptr<std::atomic<bool>> busy = std::make_shared<std::atomic<bool>>(false);
    Mutex<std::map<std::string, Pending, std::less<>>> pending;
    std::chrono::milliseconds wait{250};
};

nlohmann::json CaretContext::to_json() const {
    nlohmann::json j = nlohmann::json::object();
    j["after"] = after;
    j["before"] = before;
    return j;
}

// The queue holds one request. Between a request being queued and the thread picking it up `busy`
// is still false, and a second request is then turned away by the full queue.
CaretReader CaretReader::spawn(ReadFn read, std::chrono::milliseconds wait) {
    auto st = std::make_shared<State>();
    st->wait = wait;
    auto [tx, rx] = rt::mpsc::channel<rt::oneshot::Sender<Reply>>(1);
    st->requests = std::move(tx);
    auto busy = st->busy;
    auto thread = spawn_named_thread(
        "kiv-caret-context",
        [rx = std::make_shared<decltype(rx)>(std::move(rx)), busy, read = std::move(read)]() mutable {
            while (auto request = rx->blocking_recv()) {
                busy->store(true);
                Reply result = read(kLimit);
                // Cleared before the reply goes out, so a session that already has its result does
                // not find the reader still marked busy by that same read.
                busy->store(false);
                request->send(std::move(result));  // a receiver that went away is ignored
            }
        });
    if (!thread) {
        // The receiving end went with the failed thread: every later request finds the queue closed.
        log_line("caret context: reader thread failed to start: {}", thread.error().full());
    } else {
        thread->detach();
    }
    return CaretReader(std::move(st));
}

CaretReader& CaretReader::instance() {
    static CaretReader* reader = new CaretReader(spawn(read_focused, std::chrono::milliseconds(250)));
    return *reader;
}

void CaretReader::begin(std::string_view session_id) {
    auto [tx, rx] = rt::oneshot::channel<Reply>();
    bool queued = false;
    if (!st_->busy->load()) queued = st_->requests.try_send(std::move(tx)) == rt::mpsc::TrySend::Ok;
    // Not queued: the sender is gone, so this session's read ends at once as skipped.
    const auto now = Clock::now();
    auto pending = st_->pending.lock();  // a poisoned map is used as it is
    // Whole seconds are compared: an entry aged 59.9 s counts as 59 and stays, one aged 60 s goes.
    // Without this, sessions that never call `take` would leave their entries in the map.
    std::erase_if(*pending, [&](const auto& entry) {
        return std::chrono::duration_cast<std::chrono::seconds>(now - entry.second.started_at).count() > 59;
    });
    // A second `begin` for the same id replaces the earlier entry, and the earlier result is lost.
    pending->insert_or_assign(std::string(session_id), State::Pending{std::move(rx), now, !queued});
}

boost::asio::awaitable<std::optional<CaretContext>> CaretReader::take(std::string session_id) {
    // The entry is moved out inside its own block so that the lock is released before the
    // coroutine suspends.
    std::optional<State::Pending> entry;
    {
        auto pending = st_->pending.lock();
        auto it = pending->find(session_id);
        if (it != pending->end()) {
            entry.emplace(std::move(it->second));
            pending->erase(it);
        }
    }
    if (!entry) co_return std::nullopt;

    const auto wait_start = Clock::now();
    const auto elapsed = wait_start - entry->started_at;
    // The budget runs from `begin`, not from here: with a 250 ms wait, a call 100 ms after `begin`
    // may wait 150 ms, and one after 300 ms does not wait.
    const auto remaining = std::max<Clock::duration>(Clock::duration::zero(), st_->wait - elapsed);

    const char* outcome = "timeout";
    Reply context;
    if (auto ready = entry->reply.try_recv()) {
        // A result that has already arrived is taken even when the budget is used up.
        context = std::move(*ready);
        outcome = context ? "read" : "none";
    } else if (entry->skipped) {
        outcome = "skipped";
    } else if (remaining > Clock::duration::zero()) {
        // Three outcomes are nested here: no value at all is the time-out, an empty inner value
        // means the sender went away without replying, and otherwise the reply itself may hold a
        // context or nothing.
        auto got = co_await rt::with_timeout(remaining, entry->reply.recv());
        if (!got) {
            outcome = "timeout";
        } else if (!*got) {
            outcome = "skipped";
        } else {
            context = std::move(**got);
            outcome = context ? "read" : "none";
        }
    }
    const auto done = Clock::now();
    log_line("caret context: {} before={} after={} since_start={}ms waited={}ms", outcome,
             context ? scalar_count(context->before) : 0, context ? scalar_count(context->after) : 0,
             whole_ms(done - entry->started_at), whole_ms(done - wait_start));
    co_return context;
}

// Works on UTF-16 because the positions count those units. For "hello world" with start 5, end 8
// and limit 3, `before` is "llo" and `after` is "rld".
CaretContext slice_around(std::string_view text, std::int64_t start, std::int64_t end, std::size_t limit) {
    const std::u16string units = utf8_to_utf16(text);
    const auto len = static_cast<std::int64_t>(units.size());
    const auto lim = static_cast<std::int64_t>(std::min<std::size_t>(limit, static_cast<std::size_t>(INT64_MAX)));
    const std::int64_t s = std::clamp<std::int64_t>(start, 0, len);
    const std::int64_t from = std::max<std::int64_t>(0, s - lim);
    // An end that lies before the start is treated as an empty selection at the start.
    std::int64_t e = end < s ? start : end;
    e = std::clamp<std::int64_t>(e, 0, len);
    // The limit is first cut to the text length, so a huge limit cannot overflow the sum.
    const std::int64_t to = std::min<std::int64_t>(len, e + std::min(lim, len));
    CaretContext c;
    c.before = utf16_to_utf8(std::u16string_view(units).substr(static_cast<std::size_t>(from),
                                                               static_cast<std::size_t>(s - from)));
    c.after = utf16_to_utf8(std::u16string_view(units).substr(static_cast<std::size_t>(e),
                                                              static_cast<std::size_t>(to - e)));
    return c;
}

std::optional<CaretContext> read_focused(std::size_t limit) { return macos::read(limit); }

}  // namespace kiv::caret_context
