/*
 * Checks step by step whether a streaming endpoint can be reached, and reports how far it got. The
 * handler validates the request and the URL, then runs a probe that resolves the name, connects,
 * does the TLS handshake for wss and, if asked, performs a WebSocket upgrade. Each step writes its
 * time and findings into structures owned by the handler, so a failed or timed-out probe still
 * yields a report. Rejected input gets an error status; a probe that ran is answered with 200, its
 * failure being described in the body.
 */
#include "diagnostics/debug_probe.hpp"

#include <cerrno>
#include <cstring>
#include <vector>

#include <netdb.h>
#include <sys/socket.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/url/parse.hpp>
#include <nlohmann/json.hpp>

#include "online_asr/common.hpp"
#include "online_asr/engine.hpp"
#include "support/display.hpp"
#include "support/http_json.hpp"
#include "support/json_out.hpp"
#include "support/log.hpp"
#include "support/process.hpp"
#include "support/runtime.hpp"
#include "support/text.hpp"
#include "support/uuid.hpp"
#include "support/ws_probe.hpp"

namespace kiv::diagnostics {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using nlohmann::ordered_json;

// `TlsOnly` stops after the connection, and after the handshake if the scheme is wss; `WsUpgrade`
// goes on to the WebSocket upgrade.
enum class ProbeMode { TlsOnly, WsUpgrade };

// The optional fields keep "not given" apart from a value: an absent time-out takes the default,
// while a given 0 stays 0.
struct ProbeRequest {
    ProbeMode mode = ProbeMode::TlsOnly;
    std::string ws_url;
    std::optional<std::string> session_token;
    std::optional<std::string> label;
    std::optional<std::uint64_t> timeout_ms;
};

}  // namespace kiv::diagnostics

// A specialization has to stand in a namespace that encloses its template, which is why
// `kiv::diagnostics` is closed above and opened again below. It must also come before the first
// use that parses a request.
template <>
struct kiv::json_in::Reader<kiv::diagnostics::ProbeMode> {
    static std::string expected() { return "`tls-only` or `ws-upgrade`"; }
    static bool read(const nlohmann::json& v, kiv::diagnostics::ProbeMode& out, detail::Context& ctx) {
        // `get_ptr` gives null for any JSON value that is not a string, so a wrong type is
        // reported instead of throwing.
        const auto* s = v.get_ptr<const std::string*>();
        if (!s) return ctx.fail_type(v, "a string");
        if (*s == "tls-only")
            out = kiv::diagnostics::ProbeMode::TlsOnly;
        else if (*s == "ws-upgrade")
            out = kiv::diagnostics::ProbeMode::WsUpgrade;
        else
            return ctx.fail("unknown variant `" + *s + "`, expected `tls-only` or `ws-upgrade`");
        return true;
    }
};

// Maps the JSON names to the members. It has to follow the full definition of `ProbeRequest`,
// because member pointers need the complete type.
template <>
struct kiv::json_in::Describe<kiv::diagnostics::ProbeRequest> {
    using T = kiv::diagnostics::ProbeRequest;
    static constexpr std::string_view name = "ProbeRequest";
    static constexpr auto fields =
        std::make_tuple(field("mode", &T::mode), field("wsUrl", &T::ws_url), field("sessionToken", &T::session_token),
                        field("label", &T::label), field("timeoutMs", &T::timeout_ms));
};

namespace kiv::diagnostics {

namespace {

// The path must match this text exactly, so a trailing slash or a percent-encoded letter is
// refused.
constexpr std::string_view kStreamPath = "/v1/asr/stream";
constexpr std::uint64_t kDefaultTimeoutMs = 10000;
// Larger requests are lowered to this value, not rejected: 60000 becomes 30000.
constexpr std::uint64_t kMaxTimeoutMs = 30000;

// Wall-clock times in epoch milliseconds. A stage that was not reached stays empty and appears as
// null in the reply, which shows where the probe stopped.
struct ProbeStages {
    std::uint64_t probe_started_at = 0;
    std::optional<std::uint64_t> dns_resolved_at;
    std::optional<std::uint64_t> tcp_connected_at;
    std::optional<std::uint64_t> tls_handshake_done_at;
    std::optional<std::uint64_t> ws_upgrade_done_at;
    std::optional<std::uint64_t> probe_done_at;
};

// `target` is filled before the probe runs; the other fields are added as the steps succeed.
struct ProbeNetwork {
    std::vector<std::string> resolved_addrs;
    std::optional<std::string> remote_addr;
    ProbeTarget target;
    std::optional<std::string> tls_negotiated_protocol;
    std::optional<std::string> tls_detection_method;
};

// `stage` is one of "dns", "tcp", "tls", "upgrade" or "timeout".
struct ProbeError {
    std::string stage;
    std::string message;
};

using ProbeResult = std::expected<void, ProbeError>;

std::string ascii_lower(std::string_view s) {
    std::string out(s);
    for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// An IPv6 address gets brackets because its own colons would otherwise run into the port:
// [::1]:443.
std::string address_text(const tcp::endpoint& ep) {
    if (ep.address().is_v6()) return fmt::format("[{}]:{}", ep.address().to_string(), ep.port());
    return fmt::format("{}:{}", ep.address().to_string(), ep.port());
}

// The system resolver; blocking, so it runs on the blocking-task pool.
Result<std::vector<tcp::endpoint>> resolve(const std::string& host, std::uint16_t port) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    // Without a socket type the resolver may list every address once per type, and the reply would
    // show duplicates.
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    const std::string service = std::to_string(port);
    const int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found);
    // EAI_SYSTEM means that the real cause is in errno; the other codes have their own message
    // table. On failure there is no list to free.
    if (rc != 0)
        return failf("failed to look up address information: {}",
                     rc == EAI_SYSTEM ? std::strerror(errno) : ::gai_strerror(rc));
    std::vector<tcp::endpoint> out;
    for (const addrinfo* a = found; a; a = a->ai_next) {
        // `address_v4` takes the number in host byte order, hence `ntohl`. The IPv6 bytes are
        // copied in network order as they are, and the scope id is kept because link-local
        // addresses need it. Entries of other families are left out.
        if (a->ai_family == AF_INET) {
            const auto* sin = reinterpret_cast<const sockaddr_in*>(a->ai_addr);
            out.emplace_back(asio::ip::address_v4(ntohl(sin->sin_addr.s_addr)), port);
        } else if (a->ai_family == AF_INET6) {
            const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(a->ai_addr);
            asio::ip::address_v6::bytes_type bytes;
            std::memcpy(bytes.data(), &sin6->sin6_addr, bytes.size());
            out.emplace_back(asio::ip::address_v6(bytes, sin6->sin6_scope_id), port);
        }
    }
    ::freeaddrinfo(found);
    return out;
}

// The prefixes "parse:" and "build:" tell the two failures apart in the "upgrade" error. The token
// is checked again here, although the handler has already refused an upgrade request without one,
// so that the dereference below does not rely on the caller.
Result<ws::ClientRequest> build_upgrade_request(const ProbeRequest& req) {
    if (!req.session_token) return fail("missing sessionToken");
    if (auto u = boost::urls::parse_uri(req.ws_url); !u) return failf("parse: {}", u.error().message());
    auto built = online_asr::build_upgrade_request(req.ws_url, *req.session_token);
    if (!built) return failf("build: {}", built.error().full());
    return built;
}

// What the probe found, stage by stage; `stages` and `network` are filled in place so that the caller
// still has them after a time-out. The deadline bounds every network step; when it passes the step ends
// and the probe reports the time-out.
struct Probe {
    // References into the handler's coroutine frame: the request, stages, network and command must
    // outlive the probe.
    const ProbeRequest& req;
    ProbeStages& stages;
    ProbeNetwork& network;
    // A point on the steady clock, so changes to the system time do not move it. `timeout_ms` is
    // kept beside it just for the message.
    Clock::time_point deadline;
    std::uint64_t timeout_ms;
    const OpensslCommand& openssl;

    ProbeError timeout() const { return {"timeout", fmt::format("probe timed out after {}ms", timeout_ms)}; }
    // A failed step after the deadline was cut short by it.
    ProbeError failure(std::string stage, const ws_probe::StepError& e) const {
        if (e.timed_out || Clock::now() >= deadline) return timeout();
        return {std::move(stage), e.message};
    }

    // The order is fixed: every step uses the result of the one before, and its time is written
    // only after it succeeded. An early return therefore leaves the later stages empty.
    asio::awaitable<ProbeResult> run() {
        const std::string host = network.target.host;
        const std::uint16_t port = network.target.port;

        // A time-out of 0 ends the probe where it would first wait: at the name lookup.
        if (Clock::now() >= deadline) co_return std::unexpected(timeout());
        // Host and port are captured by value, so the blocking lookup does not depend on the probe
        // while it runs on another thread. The lookup takes no deadline itself; the handler's
        // outer time-out covers the wait for it.
        auto resolving = rt::spawn_blocking([host, port] { return resolve(host, port); });
        auto resolved = co_await std::move(resolving);
        if (!resolved) co_return std::unexpected(ProbeError{"dns", resolved.error().full()});
        stages.dns_resolved_at = online_asr::now_epoch_ms();
        // Recorded before the connection attempt, so the reply lists the addresses even when none
        // of them accepts.
        for (const auto& ep : *resolved) network.resolved_addrs.push_back(address_text(ep));
        if (resolved->empty()) co_return std::unexpected(ProbeError{"dns", "empty address list"});

        // Gets the whole address list, which is moved away here and must not be used afterwards.
        auto connecting = ws_probe::ProbeConnection::connect(std::move(*resolved), deadline);
        auto conn = co_await std::move(connecting);
        if (!conn) co_return std::unexpected(failure("tcp", conn.error()));
        // The peer address shows which of the resolved addresses was actually used.
        if (auto peer = conn->remote_endpoint()) network.remote_addr = address_text(*peer);
        stages.tcp_connected_at = online_asr::now_epoch_ms();

        if (network.target.scheme == "wss") {
            auto handshaking = conn->tls_handshake(host, deadline);
            auto tls = co_await std::move(handshaking);
            if (!tls) co_return std::unexpected(failure("tls", tls.error()));
            stages.tls_handshake_done_at = online_asr::now_epoch_ms();
            // Starts a separate openssl process that makes its own connection, so the protocol
            // reported is that of a second handshake with the same host. A failed detection is
            // only noted in `tls_detection_method` and does not fail the probe.
            auto detecting = detect_tls_protocol_via_openssl(host, port, openssl);
            TlsDetection detected = co_await std::move(detecting);
            network.tls_negotiated_protocol = std::move(detected.protocol);
            network.tls_detection_method = std::move(detected.method);
        } else {
            network.tls_detection_method = "skipped: ws://";
        }
        if (req.mode == ProbeMode::TlsOnly) co_return ProbeResult{};

        auto request = build_upgrade_request(req);
        if (!request) co_return std::unexpected(ProbeError{"upgrade", request.error().full()});
        // Passed in as a callback so that the time is taken at the upgrade itself: the call also
        // closes the connection, and the time after it would include the closing.
        std::function<void()> upgraded = [this] { stages.ws_upgrade_done_at = online_asr::now_epoch_ms(); };
        auto upgrading = conn->upgrade_and_close(std::move(*request), std::move(upgraded), deadline);
        auto done = co_await std::move(upgrading);
        if (!done) co_return std::unexpected(failure("upgrade", done.error()));
        co_return ProbeResult{};
    }
};

ordered_json opt_json(const std::optional<std::uint64_t>& v) { return v ? ordered_json(*v) : ordered_json(nullptr); }
ordered_json opt_json(const std::optional<std::string>& v) { return v ? ordered_json(*v) : ordered_json(nullptr); }

// `ordered_json` keeps the keys in the order written here. All keys are present in every reply,
// with null where there is no value. The session token is left out.
ordered_json response_json(const std::string& probe_id, const ProbeRequest& req, const std::optional<ProbeError>& error,
                           const ProbeStages& s, const ProbeNetwork& n) {
    ordered_json err = nullptr;
    if (error) err = ordered_json{{"stage", error->stage}, {"message", error->message}};
    return ordered_json{
        {"probeId", probe_id},
        {"mode", req.mode == ProbeMode::TlsOnly ? "tls-only" : "ws-upgrade"},
        {"label", opt_json(req.label)},
        {"wsUrl", req.ws_url},
        {"ok", !error.has_value()},
        {"error", err},
        {"stages",
         {{"probeStartedAt", s.probe_started_at},
          {"dnsResolvedAt", opt_json(s.dns_resolved_at)},
          {"tcpConnectedAt", opt_json(s.tcp_connected_at)},
          {"tlsHandshakeDoneAt", opt_json(s.tls_handshake_done_at)},
          {"wsUpgradeDoneAt", opt_json(s.ws_upgrade_done_at)},
          {"probeDoneAt", opt_json(s.probe_done_at)}}},
        {"network",
         {{"resolvedAddrs", n.resolved_addrs},
          {"remoteAddr", opt_json(n.remote_addr)},
          {"host", n.target.host},
          {"port", n.target.port},
          {"scheme", n.target.scheme},
          {"tlsNegotiatedProtocol", opt_json(n.tls_negotiated_protocol)},
          {"tlsDetectionMethod", opt_json(n.tls_detection_method)}}},
    };
}

}  // namespace

// Decides which addresses may be probed before anything is resolved or connected. The error text
// is for the caller to show; the checks run from syntax to host, path and finally the scheme and
// host pair.
std::expected<ProbeTarget, std::string> check_probe_url(std::string_view ws_url) {
    auto parsed = boost::urls::parse_uri(ws_url);
    if (!parsed) return std::unexpected("parse error: " + parsed.error().message());
    const auto& u = *parsed;
    std::optional<std::uint16_t> port;
    // A colon with no digits after it counts as no port, so the scheme's default applies.
    if (u.has_port() && !u.port().empty()) {
        const std::string_view digits = u.port();
        std::uint32_t value = 0;
        for (char c : digits) {
            value = value * 10 + static_cast<std::uint32_t>(c - '0');
            // Tested after each digit, so a long run of digits ends here before it can overflow 32
            // bits: "65536" fails on its last digit.
            if (value > 65535) return std::unexpected("parse error: invalid port number");
        }
        port = static_cast<std::uint16_t>(value);
    }
    ProbeTarget t;
    // Scheme and host are not case-sensitive, so both are lowered before the comparison; "WSS"
    // matches "wss".
    t.scheme = ascii_lower(u.scheme());
    // The brackets are put back so that the address reads as it does in a URL, for example in the
    // message below.
    if (u.host_type() == boost::urls::host_type::ipv6)
        t.host = "[" + u.host_ipv6_address().to_string() + "]";
    else
        t.host = ascii_lower(u.host());
    if (!u.has_authority() || t.host.empty()) return std::unexpected("missing host");
    if (u.encoded_path() != kStreamPath)
        return std::unexpected(fmt::format("path must be {}, got {}", kStreamPath, std::string_view(u.encoded_path())));
    // Scheme and host are judged as a pair: wss is accepted for the default host and ws for
    // 127.0.0.1. The name "localhost" is refused, because the text is compared and nothing is
    // resolved.
    const bool allowed = (t.scheme == "wss" && t.host == online_asr::default_host()) ||
                         (t.scheme == "ws" && t.host == "127.0.0.1");
    if (!allowed) return std::unexpected(fmt::format("disallowed scheme+host combo: {}://{}", t.scheme, t.host));
    // Without a port in the URL, wss gives 443 and ws gives 80.
    t.port = port.value_or(t.scheme == "wss" ? 443 : 80);
    return t;
}

// Takes its arguments by value, because a coroutine may still need them after the caller's
// temporaries are gone. It does not report failure as an error: `protocol` stays empty and
// `method` says why.
asio::awaitable<TlsDetection> detect_tls_protocol_via_openssl(std::string host, std::uint16_t port,
                                                              OpensslCommand command) {
    process::SpawnOptions options;
    // Arguments go to the program as a list, without a shell. `-servername` sends the host in the
    // handshake, which a server holding several certificates needs to pick the right one.
    options.argv = {command.program, "s_client", "-connect", fmt::format("{}:{}", host, port), "-servername", host};
    options.pipe_stdout = true;
    options.pipe_stderr = true;
    auto child = process::spawn(options);
    if (!child) co_return TlsDetection{std::nullopt, fmt::format("openssl-s-client (spawn failed: {})", child.error())};
    // The process has its own limit, `command.limit`, separate from the probe's deadline.
    auto waiting = process::wait_with_output_async(*child, Clock::now() + command.limit);
    auto out = co_await std::move(waiting);
    if (!out) {
        if (out.error().kind == process::RunFailure::TimedOut)
            co_return TlsDetection{std::nullopt,
                                   fmt::format("openssl-s-client (timeout after {})", fmt_duration(command.limit))};
        co_return TlsDetection{std::nullopt, fmt::format("openssl-s-client (wait failed: {})", out.error().message)};
    }
    // Invalid UTF-8 in either stream reads as U+FFFD.
    const std::string text = utf16_to_utf8(utf8_to_utf16(out->stdout_text)) + "\n" +
                             utf16_to_utf8(utf8_to_utf16(out->stderr_text));
    if (auto protocol = parse_openssl_protocol(text)) co_return TlsDetection{std::move(protocol), "openssl-s-client"};
    co_return TlsDetection{std::nullopt, "openssl-s-client (no match)"};
}

asio::awaitable<http::Response> probe_ws_connect(http::Request http_req, OpensslCommand openssl) {
    auto body = http::json_body<ProbeRequest>(http_req);
    if (!body) co_return std::move(body.error());
    // Moved into the handler's frame, where it stays alive for the references the probe keeps.
    const ProbeRequest req = std::move(*body);

    const std::string probe_id = "probe-" + uuid_v4();
    ProbeStages stages;
    stages.probe_started_at = online_asr::now_epoch_ms();
    // Two clocks are read: the wall clock for the times in the reply and the steady clock for the
    // deadline.
    const auto start = Clock::now();

    auto target = check_probe_url(req.ws_url);
    if (!target) co_return http::Response::text(400, "invalid wsUrl: " + target.error());
    // The token must be present exactly when the mode uses it; either mismatch is refused before
    // any connection is made.
    if (req.mode == ProbeMode::WsUpgrade && !req.session_token)
        co_return http::Response::text(400, "ws-upgrade mode requires sessionToken");
    if (req.mode == ProbeMode::TlsOnly && req.session_token)
        co_return http::Response::text(400, "tls-only mode must not include sessionToken");
    // The default is applied first and then the cap: no value gives 10000, 45000 gives 30000 and 0
    // stays 0.
    const std::uint64_t timeout_ms = std::min(req.timeout_ms.value_or(kDefaultTimeoutMs), kMaxTimeoutMs);

    ProbeNetwork network;
    network.target = *target;
    // The deadline counts from `start`, taken before the URL check, so it falls slightly before
    // the outer time-out set below.
    Probe probe{req, stages, network, start + std::chrono::milliseconds(timeout_ms), timeout_ms, openssl};
    auto running = probe.run();
    // The second bound. The deadline ends the network steps from inside; this one also covers the
    // waits that take no deadline, namely the name lookup and the openssl process.
    auto bounded = rt::with_timeout(std::chrono::milliseconds(timeout_ms), std::move(running));
    auto finished = co_await std::move(bounded);
    std::optional<ProbeError> error;
    // An empty `finished` means the outer time-out struck; otherwise it holds the probe's own
    // result, which may be an error. Both time-outs produce the same message.
    if (!finished)
        error = probe.timeout();
    else if (!*finished)
        error = std::move(finished->error());
    // Set on success, failure and time-out alike, so the total duration can always be worked out
    // from the reply.
    stages.probe_done_at = online_asr::now_epoch_ms();

    log_area("probe", "done id={} mode={} ok={} label={} url={}", probe_id,
             req.mode == ProbeMode::TlsOnly ? "TlsOnly" : "WsUpgrade", !error, debug_opt(req.label), req.ws_url);
    // The status is 200 even when the probe failed; callers have to look at "ok" and "error".
    co_return http::Response::json(200, reply_text(response_json(probe_id, req, error, stages, network)));
}

}  // namespace kiv::diagnostics
