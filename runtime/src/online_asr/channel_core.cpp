#include "online_asr/channel_core.hpp"

#include <sys/random.h>

#include <algorithm>
#include <cmath>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "support/json_in.hpp"

namespace kiv::online_asr::channel {

using nlohmann::json;

namespace {

double os_random_fraction() {
    std::uint64_t bits = 0;
    auto* p = reinterpret_cast<unsigned char*>(&bits);
    std::size_t got = 0;
    while (got < sizeof bits) {
        const ssize_t n = ::getrandom(p + got, sizeof bits - got, 0);
        if (n > 0) got += static_cast<std::size_t>(n);
    }
    return static_cast<double>(bits >> 11) * 0x1.0p-53;
}

std::string text_type(const json& j) {
    if (!j.is_object()) return {};
    auto it = j.find("type");
    return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::optional<std::uint64_t> non_negative_integer(const json& j, const char* key) {
    if (!j.is_object()) return std::nullopt;
    auto it = j.find(key);
    if (it == j.end()) return std::nullopt;
    if (it->is_number_unsigned()) return it->get<std::uint64_t>();
    if (it->is_number_integer() && it->get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(it->get<std::int64_t>());
    return std::nullopt;
}

bool is_live(StateKind k) { return k >= StateKind::Idle && k <= StateKind::Cancelling; }

}  // namespace

void end_session(State& state, std::uint16_t code, const std::string& reason) {
    if (state.is_bound()) state.bound->downlink.try_send(ws::Message::close(code, reason));
}

std::uint64_t random_below(const Options& options, std::uint64_t bound) {
    double u = options.random ? options.random() : os_random_fraction();
    if (!(u >= 0.0)) u = 0.0;  // NaN too
    u = std::min(u, std::nextafter(1.0, 0.0));
    return static_cast<std::uint64_t>(std::floor(u * static_cast<double>(bound)));
}

bool is_rejection(std::uint16_t code) { return code == 4401 || code == 4403 || code == 4408 || code == 4412; }

std::uint64_t retry_bound_ms(const Timings& t, std::uint16_t code, std::uint32_t attempt,
                             std::uint64_t reconnect_jitter_ms) {
    if (code == 4413 || code == 4429) return reconnect_jitter_ms;
    const auto first = static_cast<std::uint64_t>(std::max<std::int64_t>(t.backoff_first.count(), 0));
    const auto cap = static_cast<std::uint64_t>(std::max<std::int64_t>(t.backoff_cap.count(), 0));
    std::uint64_t bound = first;
    for (std::uint32_t i = 0; i < attempt && bound < cap; ++i) bound = bound > cap / 2 ? cap : bound * 2;
    return std::min(bound, cap);
}

ConnectionCore::ConnectionCore(std::shared_ptr<Mutex<State>> state, std::chrono::milliseconds ping_interval,
                               Options options, Clock::time_point now)
    : state_(std::move(state)),
      ping_interval_(std::max(ping_interval, std::chrono::milliseconds(1))),
      options_(std::move(options)),
      deadline_(now + options_.timings.ready_timeout),
      next_ping_(now + ping_interval_) {}  // the timer's immediate first tick is consumed

std::vector<Action> ConnectionCore::handle(Event event, Clock::time_point now) {
    Actions out;
    if (ended_) return out;
    std::visit(
        [&](auto& e) {
            using E = std::decay_t<decltype(e)>;
            if constexpr (std::is_same_v<E, FrameReceived>) on_frame(out, e.message, now);
            if constexpr (std::is_same_v<E, StreamEnded>) on_stream_ended(out);
            if constexpr (std::is_same_v<E, UplinkCommand>) on_uplink(out, std::move(e));
            if constexpr (std::is_same_v<E, CancelCommand>) on_cancel(out, e.session_id);
            if constexpr (std::is_same_v<E, ReconnectCommand>) on_reconnect(out);
            if constexpr (std::is_same_v<E, CloseCommand>) on_close(out);
            if constexpr (std::is_same_v<E, WriteDone>) on_write_done(out, e, now);
            if constexpr (std::is_same_v<E, TimerFired>) on_timer(out, now);
        },
        event);
    return out;
}

Clock::time_point ConnectionCore::next_wake() const {
    if (failed_write_) return grace_until_;
    Clock::time_point wake = next_ping_;
    if (mode_ != Mode::NoDeadline) wake = std::min(wake, deadline_);
    return wake;
}

void ConnectionCore::end_with(Actions& out, RunOutcome outcome) {
    ended_ = true;
    out.emplace_back(EndConnection{std::move(outcome)});
}

void ConnectionCore::end(Actions& out, std::uint16_t code, std::string detail, std::string reason) {
    end_with(out, RunOutcome{retry_after_ms_, std::move(reason), code, std::move(detail), std::nullopt});
}

void ConnectionCore::answered() {
    if (mode_ == Mode::AwaitPong) mode_ = Mode::NoDeadline;
}

void ConnectionCore::on_frame(Actions& out, const ws::Message& m, Clock::time_point now) {
    switch (m.kind) {
        case ws::Message::Kind::Text:
            on_text(out, m, now);
            return;
        case ws::Message::Kind::Ping:  // the connection answered it with a pong already
        case ws::Message::Kind::Pong:
            answered();
            return;
        case ws::Message::Kind::Binary:
            return;
        case ws::Message::Kind::Close:
            // Also after a failed write: the peer's close is how the connection ended.
            end(out, m.close_code(), fmt::format("ws close code={} reason={}", m.close_code(), m.data), m.data);
            return;
        case ws::Message::Kind::Error:
            if (failed_write_) {
                end(out, 0, *failed_write_);
                return;
            }
            end(out, 0, "recv error: " + m.data);
            return;
    }
}

void ConnectionCore::on_stream_ended(Actions& out) { end(out, 0, failed_write_ ? *failed_write_ : "stream ended"); }

void ConnectionCore::on_text(Actions& out, const ws::Message& m, Clock::time_point now) {
    auto parsed = json_in::parse(m.data);
    if (!parsed) return;  // not JSON: changes nothing, not even an awaited pong
    const json& j = *parsed;
    const std::string type = text_type(j);
    bool wake = false;
    bool ready = false;
    {
        auto st = state_->lock();
        if (st->kind == StateKind::Closed) {
            end_with(out, RunOutcome{std::nullopt, {}, 1000, "closed", std::nullopt});
            return;
        }
        if (type == "pong") {
            answered();
        } else if (type == "reconnect") {
            answered();
            retry_after_ms_ = non_negative_integer(j, "after_ms");
        } else if (type == "channel_ready") {
            st->set(StateKind::Idle);
            wake = ready = true;
        } else if (type == "session_closed") {
            answered();
            if (st->is_bound()) st->bound->downlink.try_send(m);
            const auto code = non_negative_integer(j, "code");
            auto reason_it = j.is_object() ? j.find("reason") : j.end();
            const bool has_reason = j.is_object() && reason_it != j.end() && reason_it->is_string();
            end_session(*st, code ? static_cast<std::uint16_t>(*code & 0xFFFF) : 1000,
                        has_reason ? reason_it->get<std::string>() : std::string());
            st->set(StateKind::Idle);
            wake = true;
        } else {
            answered();
            if (st->is_bound()) st->bound->downlink.try_send(m);
        }
    }
    if (wake) out.emplace_back(WakeWaiters{});
    if (ready) {
        mode_ = Mode::NoDeadline;
        next_ping_ = now + ping_interval_;
        out.emplace_back(ChannelReady{});
    }
}

void ConnectionCore::on_uplink(Actions& out, UplinkCommand cmd) {
    {
        auto st = state_->lock();
        if (!st->bound_to(cmd.session_id)) return;  // nothing is written; the driver drops the reply
    }
    uplink_type_.clear();
    if (cmd.message.kind == ws::Message::Kind::Text) {
        auto parsed = json_in::parse(cmd.message.data);
        if (parsed) uplink_type_ = text_type(*parsed);
    }
    uplink_session_ = std::move(cmd.session_id);
    out.emplace_back(WriteMessage{std::move(cmd.message), WritePurpose::Uplink, std::nullopt});
}

void ConnectionCore::on_cancel(Actions& out, const std::string& sid) {
    {
        auto st = state_->lock();
        if (!st->bound_to(sid)) return;
        if (st->kind == StateKind::Claimed) {
            st->set(StateKind::Idle);  // nothing reached the server yet; no wake-up
            return;
        }
        if (st->kind != StateKind::Started && st->kind != StateKind::Stopping) return;
        st->set_bound(StateKind::Cancelling);
    }
    out.emplace_back(WriteMessage{ws::Message::text(R"({"type":"cancel"})"), WritePurpose::Cancel, std::nullopt});
}

void ConnectionCore::on_reconnect(Actions& out) {
    closing_ = RunOutcome{random_below(options_, static_cast<std::uint64_t>(options_.timings.reconnect_spread.count())),
                          {},
                          1012,
                          "reconnect requested",
                          std::nullopt};
    out.emplace_back(WriteMessage{ws::Message::close_empty(), WritePurpose::Close, options_.timings.close_write_timeout});
}

void ConnectionCore::on_close(Actions& out) {
    {
        auto st = state_->lock();
        st->set(StateKind::Closed);
    }
    out.emplace_back(WakeWaiters{});
    closing_ = RunOutcome{std::nullopt, {}, 1000, "closed", std::nullopt};
    out.emplace_back(WriteMessage{ws::Message::close_empty(), WritePurpose::Close, options_.timings.close_write_timeout});
}

void ConnectionCore::on_write_done(Actions& out, const WriteDone& done, Clock::time_point now) {
    if (done.purpose == WritePurpose::Close) {
        end_with(out, closing_ ? std::move(*closing_) : RunOutcome{std::nullopt, {}, 1000, "closed", std::nullopt});
        return;
    }
    if (done.result == WriteResult::TimedOut) {
        end(out, 0, done.purpose == WritePurpose::Ping ? "ping send timed out" : "send timed out");
        return;
    }
    if (done.result == WriteResult::Failed) {
        // The peer's close may already wait on the read side (a write after it fails): read on for a
        // little while before the write's failure is taken as the end.
        switch (done.purpose) {
            case WritePurpose::Ping:
                failed_write_ = "ping send failed";
                break;
            case WritePurpose::Uplink:
                failed_write_ = "uplink send failed";
                break;
            default:
                failed_write_ = "cancel send failed";
                break;
        }
        grace_until_ = now + options_.timings.close_grace;
        return;
    }
    if (done.purpose == WritePurpose::Ping) {
        if (mode_ == Mode::NoDeadline) {
            mode_ = Mode::AwaitPong;
            deadline_ = now + options_.timings.pong_timeout;
        }
        return;
    }
    if (done.purpose == WritePurpose::Uplink) {
        auto st = state_->lock();
        if (st->bound_to(uplink_session_)) {
            if (uplink_type_ == "start") st->set_bound(StateKind::Started);
            if (uplink_type_ == "stop") st->set_bound(StateKind::Stopping);
            if (uplink_type_ == "cancel") st->set_bound(StateKind::Cancelling);
        }
    }
}

void ConnectionCore::on_timer(Actions& out, Clock::time_point now) {
    if (failed_write_) {
        if (now >= grace_until_) end(out, 0, *failed_write_);
        return;
    }
    if (mode_ != Mode::NoDeadline && now >= deadline_) {
        end(out, 0, mode_ == Mode::AwaitReady ? "channel_ready timeout" : "pong liveness timeout");
        return;
    }
    if (now < next_ping_) return;
    next_ping_ += ping_interval_ * ((now - next_ping_) / ping_interval_ + 1);  // ticks missed meanwhile are skipped
    if (mode_ == Mode::AwaitReady) return;
    {
        auto st = state_->lock();
        if (!is_live(st->kind)) return;
    }
    out.emplace_back(
        WriteMessage{ws::Message::text(R"({"type":"ping"})"), WritePurpose::Ping, options_.timings.ping_write_timeout});
}

// ---------------------------------------------------------------------------------------------------
// Between connections

Maintenance::Maintenance(Options options, std::uint64_t reconnect_jitter_ms)
    : options_(std::move(options)), reconnect_jitter_ms_(reconnect_jitter_ms) {}

std::vector<MaintenanceAction> Maintenance::handle(MaintenanceEvent event, Clock::time_point now) {
    std::vector<MaintenanceAction> out;
    if (phase_ == Phase::Stopped) return out;
    if (std::holds_alternative<CloseRequested>(event)) {
        phase_ = Phase::Stopped;
        out.emplace_back(StopChannel{});
        return out;
    }
    if (std::holds_alternative<ServerReady>(event)) {
        attempt_ = 0;
        return out;
    }
    if (auto* ended = std::get_if<ConnectionEnded>(&event)) {
        if (phase_ != Phase::Connected) return out;
        RunOutcome& o = ended->outcome;
        if (is_rejection(o.code)) {
            phase_ = Phase::Stopped;
            out.emplace_back(RejectChannel{std::move(o)});
            out.emplace_back(StopChannel{});
            return out;
        }
        const std::uint64_t delay =
            o.retry_after_ms ? *o.retry_after_ms
                             : random_below(options_, retry_bound_ms(options_.timings, o.code, attempt_, reconnect_jitter_ms_));
        if (attempt_ != UINT32_MAX) ++attempt_;
        phase_ = Phase::Waiting;
        retry_at_ = now + std::chrono::milliseconds(delay);
        out.emplace_back(ReportUnavailable{std::move(o), attempt_, delay});
        return out;
    }
    if (std::holds_alternative<ReconnectRequested>(event)) {
        if (phase_ == Phase::Waiting)
            retry_at_ = now + std::chrono::milliseconds(random_below(
                                  options_, static_cast<std::uint64_t>(options_.timings.reconnect_spread.count())));
        return out;
    }
    // RetryDue
    if (phase_ == Phase::Waiting && now >= retry_at_) {
        phase_ = Phase::Connected;
        out.emplace_back(ConnectAgain{});
    }
    return out;
}

}  // namespace kiv::online_asr::channel
