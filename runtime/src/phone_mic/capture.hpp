// What a dictation session holds of a phone or watch capture: the reservation made at session start and
// the bound capture that feeds the session's frame sink until the session stops or is released.
#pragma once

#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "phone_mic/capture_state.hpp"
#include "phone_mic/frame.hpp"

namespace kiv::phone_mic {

struct Shared;
class PhoneCapture;
using capture_state::StartReply;

namespace capture {

// A reserved capture between `PhoneMic::reserve_capture` and `bind`. Dropping one that is not bound
// cancels the capture on the device.
class Reservation {
public:
    enum class State { Adopted, Requested, Consumed };

    Reservation(std::shared_ptr<Shared> shared, std::string device_id, std::uint64_t conn_id, std::string capture_id,
                State state, std::optional<capture_state::ReplyRx> reply = std::nullopt);
    Reservation(Reservation&& o) noexcept;
    Reservation& operator=(Reservation&&) = delete;
    Reservation(const Reservation&) = delete;
    ~Reservation();

    const std::string& device_id() const { return device_id_; }
    const std::string& capture_id() const { return capture_id_; }
    State state() const { return state_; }

    // Binds the capture to the session: the sink receives the frames queued so far (at most 150) and every
    // later frame, under the registry lock. Fails with the reason the capture can no longer be bound.
    std::expected<PhoneCapture, StartReply> bind(const std::string& session_id, FrameSink sink) &&;

private:
    friend struct kiv::phone_mic::Shared;
    void drop();

    std::shared_ptr<Shared> shared_;
    std::string device_id_;
    std::uint64_t conn_id_ = 0;
    std::string capture_id_;
    State state_;
    std::optional<capture_state::ReplyRx> reply_;
};

}  // namespace capture

using capture::Reservation;

// The running capture of a session. Dropping one that is not finished cancels it on the device.
class PhoneCapture {
public:
    PhoneCapture(std::shared_ptr<Shared> shared, std::string device_id, std::string capture_id, std::uint64_t conn_id,
                 bool watch);
    PhoneCapture(PhoneCapture&& o) noexcept;
    PhoneCapture& operator=(PhoneCapture&&) = delete;
    PhoneCapture(const PhoneCapture&) = delete;
    ~PhoneCapture();

    const std::string& device_id() const { return device_id_; }
    const std::string& capture_id() const { return capture_id_; }
    bool is_watch() const { return watch_; }
    bool is_done() const { return done_; }

    // The stop handshake: asks the device to stop, waits for its acknowledgement at most `timeout`
    // (at least 2.5 s on a watch), then detaches the session's sink and tells the device "transcribing".
    // Never fails. The object must stay alive until it completes.
    boost::asio::awaitable<void> finish(std::chrono::steady_clock::duration timeout);

    // Cancels the capture on the device and forgets it (nothing once finished).
    void cancel_inner();

private:
    std::shared_ptr<Shared> shared_;
    std::string device_id_;
    std::string capture_id_;
    std::uint64_t conn_id_ = 0;
    bool done_ = false;
    bool watch_ = false;
};

}  // namespace kiv::phone_mic
