// What a recognition session talks through: a message sink and a message stream, either the two halves
// of a WebSocket of its own or a session claimed on the persistent channel; and what the warm sockets
// and the persistent channel hand to the engine.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "caret_context/reader.hpp"
#include "support/error.hpp"
#include "support/ws_connection.hpp"

namespace kiv::online_asr {

// Writing half. One message in flight at a time.
class MessageSink {
public:
    virtual ~MessageSink() = default;
    // Writes one message (text, binary, ping, pong or close).
    virtual boost::asio::awaitable<Status> send(ws::Message msg) = 0;
};

// Reading half: messages, then possibly one Close or Error item; nullopt at the end of the stream.
class MessageStream {
public:
    virtual ~MessageStream() = default;
    virtual boost::asio::awaitable<std::optional<ws::Message>> next() = 0;
};

// The halves of a socket of the session's own.
std::unique_ptr<MessageSink> socket_sink(std::shared_ptr<ws::WsConnection> conn);
std::unique_ptr<MessageStream> socket_stream(ws::Incoming incoming);

// A backend session claimed on the persistent channel.
struct ChannelSession {
    std::unique_ptr<MessageSink> sink;
    std::unique_ptr<MessageStream> stream;
    // Cancels the backend session on the channel (silently dropped when the channel is gone).
    std::function<void()> cancel;
};

// A pre-opened warm connection handed to the engine.
struct ClaimedWarmSession {
    std::shared_ptr<ws::WsConnection> connection;
    ws::Incoming incoming;
    std::optional<std::uint64_t> start_frame_sent_at;
    std::optional<std::uint64_t> server_ready_at;
    bool start_frame_sent = false;
    bool opus = false;
    // What the connection was opened with; it is adopted only when these match the session's own.
    std::string session_token;
    std::string ws_url;
    std::string language;
};

struct WarmClaim {
    std::optional<std::string> scene_id;
    std::optional<caret_context::CaretContext> cursor_context;
    std::optional<std::string> voice_ui;
};

}  // namespace kiv::online_asr
