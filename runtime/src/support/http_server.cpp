// The control API's HTTP/1.1 server: the router, the accept loop with its connection limit, and the
// control API's side of the HTTP session it shares with the listener of phones and watches
// (http_session_impl.hpp).
// Everything here is reached through http_server.hpp.
#include "support/http_server.hpp"
#include "support/runtime.hpp"

#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <exception>
#include <list>
#include <stdexcept>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include "support/http_session_impl.hpp"
#include "support/log.hpp"
#include "support/text.hpp"

namespace kiv::http {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;

// ---------------------------------------------------------------------------------------------------
// Plain values

namespace {

std::optional<std::string_view> find_header(const HeaderList& list, std::string_view name) {
    for (const auto& [k, v] : list)
        if (iequals(k, name)) return std::string_view(v);
    return std::nullopt;
}

bool is_token_char(char c) {
    if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
    return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// "/a/b" gives {"a", "b"}; "/" gives {""}. The text must start with '/'.
std::vector<std::string_view> split_path(std::string_view path) {
    std::vector<std::string_view> out;
    path.remove_prefix(1);
    for (;;) {
        auto slash = path.find('/');
        out.push_back(path.substr(0, slash));
        if (slash == std::string_view::npos) break;
        path.remove_prefix(slash + 1);
    }
    return out;
}

}  // namespace

std::string_view method_name(Method m) {
    switch (m) {
        case Method::Get: return "GET";
        case Method::Head: return "HEAD";
        case Method::Post: return "POST";
        case Method::Put: return "PUT";
        case Method::Delete: return "DELETE";
        case Method::Patch: return "PATCH";
        case Method::Options: return "OPTIONS";
        case Method::Other: break;
    }
    return "OTHER";
}

Method method_from_text(std::string_view text) {
    static constexpr std::pair<std::string_view, Method> kNames[] = {
        {"GET", Method::Get},       {"HEAD", Method::Head},   {"POST", Method::Post},       {"PUT", Method::Put},
        {"DELETE", Method::Delete}, {"PATCH", Method::Patch}, {"OPTIONS", Method::Options},
    };
    for (const auto& [name, m] : kNames)
        if (name == text) return m;
    return Method::Other;
}

Request make_request(std::string_view method_text, std::string_view target, HeaderList headers) {
    Request req;
    req.method = method_from_text(method_text);
    req.method_text = std::string(method_text);
    req.target = std::string(target);
    auto qpos = req.target.find('?');
    req.path = req.target.substr(0, qpos);
    if (qpos != std::string::npos) req.query = req.target.substr(qpos + 1);
    req.headers = std::move(headers);
    req.has_content_type = find_header(req.headers, "content-type").has_value();
    return req;
}

std::optional<std::string_view> Request::header(std::string_view name) const { return find_header(headers, name); }
std::optional<std::string_view> Request::param(std::string_view name) const {
    for (const auto& [k, v] : params)
        if (k == name) return std::string_view(v);
    return std::nullopt;
}

Response Response::json(unsigned status, std::string body) {
    return Response{status, "application/json", std::move(body), {}, {}, {}};
}
Response Response::text(unsigned status, std::string body) {
    return Response{status, "text/plain; charset=utf-8", std::move(body), {}, {}, {}};
}
Response Response::empty(unsigned status) { return Response{status, {}, {}, {}, {}, {}}; }
std::optional<std::string_view> Response::header(std::string_view name) const { return find_header(headers, name); }

Response json_rejection(bool syntax, std::string_view message) {
    if (syntax) return Response::text(400, fmt::format("Failed to parse the request body as JSON: {}", message));
    return Response::text(422, fmt::format("Failed to deserialize the JSON body into the target type: {}", message));
}

Response payload_too_large() { return Response::text(413, "Failed to buffer the request body: length limit exceeded"); }
Response invalid_path_segment() { return Response::text(400, "Invalid URL: path segment is not valid UTF-8"); }

bool is_json_content_type(std::string_view value) {
    auto essence = trim_ows(value.substr(0, value.find(';')));
    auto slash = essence.find('/');
    if (slash == std::string_view::npos) return false;
    auto type = essence.substr(0, slash);
    auto subtype = essence.substr(slash + 1);
    if (!iequals(type, "application") || subtype.empty()) return false;
    if (!std::all_of(subtype.begin(), subtype.end(), is_token_char)) return false;
    if (iequals(subtype, "json")) return true;
    return subtype.size() > 5 && iequals(subtype.substr(subtype.size() - 5), "+json");
}

// ---------------------------------------------------------------------------------------------------
// Router

Router& Router::add(Method method, std::string_view pattern, BodyKind body, Handler handler, RouteOptions options) {
    if (pattern.empty() || pattern.front() != '/')
        throw std::invalid_argument(fmt::format("route pattern must start with '/': {}", pattern));
    if (!handler) throw std::invalid_argument(fmt::format("route without a handler: {}", pattern));
    std::vector<Segment> segments;
    for (auto seg : split_path(pattern)) {
        bool open = seg.find('{') != std::string_view::npos;
        bool close = seg.find('}') != std::string_view::npos;
        if (!open && !close) {
            segments.push_back({std::string(seg), false});
            continue;
        }
        auto name = seg.size() >= 2 ? seg.substr(1, seg.size() - 2) : std::string_view();
        if (seg.front() != '{' || seg.back() != '}' || name.empty() ||
            name.find_first_of("{}") != std::string_view::npos)
            throw std::invalid_argument(fmt::format("malformed route pattern: {}", pattern));
        segments.push_back({std::string(name), true});
    }
    auto same_shape = [&](const Path& p) {
        if (p.segments.size() != segments.size()) return false;
        for (std::size_t i = 0; i < segments.size(); ++i) {
            if (p.segments[i].param != segments[i].param) return false;
            if (!segments[i].param && p.segments[i].text != segments[i].text) return false;
        }
        return true;
    };
    auto it = std::find_if(paths_.begin(), paths_.end(), same_shape);
    if (it == paths_.end()) {
        paths_.push_back(Path{std::string(pattern), std::move(segments), {}});
        it = std::prev(paths_.end());
    }
    for (const auto& r : it->routes)
        if (r.method == method && method != Method::Other)
            throw std::invalid_argument(fmt::format("route registered twice: {} {}", method_name(method), pattern));
    if (method == Method::Other)
        throw std::invalid_argument(fmt::format("route needs a known method: {}", pattern));
    it->routes.push_back(Route{method, body, std::move(handler), std::move(options.guard), options.on_disconnect,
                               options.body_limit, options.get_answers_head});
    return *this;
}

const Router::Path* Router::match(std::string_view path) const {
    if (path.empty() || path.front() != '/') return nullptr;
    auto segs = split_path(path);
    const Path* best = nullptr;
    for (const auto& p : paths_) {
        if (p.segments.size() != segs.size()) continue;
        bool ok = true;
        for (std::size_t i = 0; i < segs.size() && ok; ++i)
            if (!p.segments[i].param && p.segments[i].text != segs[i]) ok = false;
        if (!ok) continue;
        if (!best) {
            best = &p;
            continue;
        }
        // Literal beats parameter at the first segment where the two patterns differ.
        for (std::size_t i = 0; i < segs.size(); ++i) {
            if (p.segments[i].param == best->segments[i].param) continue;
            if (!p.segments[i].param) best = &p;
            break;
        }
    }
    return best;
}

const Router::Route* Router::find_route(const Path& entry, Method m) {
    for (const auto& r : entry.routes)
        if (r.method == m) return &r;
    if (m == Method::Head)
        for (const auto& r : entry.routes)
            if (r.method == Method::Get && r.get_answers_head) return &r;
    return nullptr;
}

bool Router::bind_params(const Path& entry, std::string_view path, HeaderList& params) {
    auto segs = split_path(path);
    bool valid = true;
    for (std::size_t i = 0; i < segs.size() && i < entry.segments.size(); ++i) {
        if (!entry.segments[i].param) continue;
        std::string value = percent_decode(segs[i]);
        if (!is_valid_utf8(value)) {
            valid = false;
            continue;
        }
        params.emplace_back(entry.segments[i].text, std::move(value));
    }
    return valid;
}

std::string Router::allow_header(const Path& entry) {
    std::string out;
    bool has_head = std::any_of(entry.routes.begin(), entry.routes.end(),
                                [](const Route& r) { return r.method == Method::Head; });
    auto append = [&](std::string_view name) {
        if (!out.empty()) out += ',';
        out += name;
    };
    for (const auto& r : entry.routes) {
        append(method_name(r.method));
        if (r.method == Method::Get && r.get_answers_head && !has_head) append("HEAD");
    }
    return out;
}

// ---------------------------------------------------------------------------------------------------
// Server

struct Server::Impl {
    Impl(asio::any_io_executor ex, ServerOptions opts)
        : executor(ex),
          options(opts),
          session{opts.idle_timeout, opts.read_timeout, opts.write_timeout, std::chrono::seconds(2),
                  opts.header_limit, opts.drain_limit, true},
          acceptor(ex) {}
    asio::any_io_executor executor;
    ServerOptions options;
    session::Options session;  // how each connection is served
    tcp::acceptor acceptor;
    std::uint16_t port = 0;
    std::atomic<bool> served{false};
};

namespace {

using ConnExecutor = asio::strand<asio::any_io_executor>;

// One accepted connection. Everything in it is touched only on the connection's strand.
struct Connection {
    // Where the connection is, for the choice of the one that makes room at the limit.
    enum Phase : int {
        Waiting,    // awaiting a request head (idle, or a head begun and not finished)
        InRequest,  // a request is being read, handled or answered
        Closing,    // on its way out (lingering after an early answer)
    };

    explicit Connection(tcp::socket s) : stream(std::move(s)) { enter(Waiting); }
    beast::tcp_stream stream;
    // Steady-clock time since when the connection is in `phase`. Read with `phase` and `shown_token`
    // by the accept loop (another strand) to pick a connection to close at the limit.
    std::atomic<std::int64_t> since{0};
    std::atomic<int> phase{Waiting};
    // A request of this connection passed a route's guard (showed the token): the connection is closed
    // to make room only while it waits for a request head, and only when no connection that never
    // showed it is left to close.
    std::atomic<bool> shown_token{false};
    std::atomic<bool> evicted{false};  // picked by the accept loop; closed unless it showed the token meanwhile
    // The disconnect watch of routes that are cancelled when their client goes: a peeking receive left
    // pending across requests (the next request's bytes complete it, and arming it again tries one
    // receive: two socket operations per request). `in_handler` and `cancel_on_gone` say whether its
    // end of stream cancels a handler.
    char peeked = 0;
    bool watch_pending = false;
    bool in_handler = false;
    bool cancel_on_gone = false;  // the running handler is cancelled when the client goes
    bool client_gone_seen = false;
    // The watch saw the client's end of stream (or a reset) outside a handler that it cancels: the
    // connection closes once the request in progress, if any, is answered.
    bool peer_ended = false;
    bool reading_head = false;  // a read of the next request head is pending

    void enter(Phase p) {
        since.store(std::chrono::steady_clock::now().time_since_epoch().count(), std::memory_order_relaxed);
        phase.store(p, std::memory_order_relaxed);
    }
    // Bound to the connection coroutine: emitted when the client leaves while a handler runs.
    asio::cancellation_signal client_gone;
    // Set while the next request's head is awaited with nothing of it buffered: a stop closes the
    // connection then unless the parser has seen a byte.
    const bhttp::request_parser<bhttp::string_body>* idle_parser = nullptr;
    bool shutting_down = false;  // the server stops: finish the request in progress, then close
};

// State of one serve() call. Touched only on `strand`.
struct ServeState {
    ServeState(std::shared_ptr<Server::Impl> i, asio::strand<asio::any_io_executor> s)
        : impl(std::move(i)), strand(s), drained(s), pause(s) {}
    std::shared_ptr<Server::Impl> impl;
    asio::strand<asio::any_io_executor> strand;
    std::list<std::shared_ptr<Connection>> connections;
    asio::steady_timer drained;  // woken when the last connection has gone after the stop
    asio::steady_timer pause;    // back-off after an accept error
    asio::cancellation_signal shutdown_cancel;
    bool shutdown_pending = true;
    bool stopping = false;
    bool accept_error_logged = false;  // one line per run of accept failures
    std::chrono::steady_clock::time_point limit_logged{};
};

void begin_stop(const std::shared_ptr<ServeState>& st) {
    if (st->stopping) return;
    st->stopping = true;
    error_code ignored;
    st->impl->acceptor.close(ignored);
    st->pause.cancel();
    for (const auto& conn : st->connections) {
        asio::post(conn->stream.get_executor(), [conn] {
            conn->shutting_down = true;
            error_code ig;
            if (conn->idle_parser && !conn->idle_parser->got_some()) conn->stream.socket().cancel(ig);
        });
    }
    if (st->connections.empty()) st->drained.cancel();
}

// Errors of one connection that leave the listener healthy: accept again at once.
bool is_connection_error(const error_code& ec) {
    return ec == asio::error::connection_refused || ec == asio::error::connection_aborted ||
           ec == asio::error::connection_reset || ec == asio::error::interrupted ||
           ec == asio::error::try_again;
}


// While a handler runs, the socket is watched with a peeking receive: pipelined bytes stay in place (and
// end the watch: the client is there), end of stream or a reset emits a terminal cancellation into the
// connection coroutine, in which the handler runs. The receive stays pending after the handler, until the
// next request's bytes complete it, so a keep-alive connection arms it at most once per request and never
// cancels it.
void arm_watch(const std::shared_ptr<Connection>& conn) {
    if (conn->watch_pending) return;
    conn->watch_pending = true;
    conn->stream.socket().async_receive(asio::buffer(&conn->peeked, 1), tcp::socket::message_peek,
                                        [conn](error_code ec, std::size_t) {
                                            conn->watch_pending = false;
                                            if (!ec || ec == asio::error::operation_aborted) return;
                                            if (conn->in_handler && conn->cancel_on_gone) {
                                                if (conn->client_gone_seen) return;
                                                conn->client_gone_seen = true;
                                                conn->client_gone.emit(asio::cancellation_type::terminal);
                                                return;
                                            }
                                            // Outside such a handler (a watch armed by an earlier request
                                            // sees the end while the connection waits for the next head,
                                            // or while another handler runs or its answer is written):
                                            // the reactor took the end of stream as this receive's, and
                                            // would not wake a head read queued behind it. Stop that read;
                                            // the connection closes after the answer in progress.
                                            conn->peer_ended = true;
                                            error_code ig;
                                            if (conn->reading_head) conn->stream.socket().cancel(ig);
                                        });
}

// Whether the client has ended its side of the connection (or reset it), as far as can be told without
// waiting: one non-blocking peek. Asked only before writing an answer whose loss matters to its handler.
bool peer_has_left(Connection& conn) {
    if (conn.peer_ended || conn.client_gone_seen) return true;
    char byte = 0;
    for (;;) {
        const ssize_t n = ::recv(conn.stream.socket().native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
        if (n > 0) return false;
        if (n == 0) return true;
        if (errno == EINTR) continue;
        return errno != EAGAIN && errno != EWOULDBLOCK;
    }
}

// The control API's side of the shared session: the connection's phase for the choice at the limit,
// the guard's mark, the disconnect watch around handlers, and the stop.
struct ControlHooks {
    Connection& conn;
    // The connection coroutine holds the connection; the watch's completion holds it too.
    const std::shared_ptr<Connection>& owner;

    bool stopping() const { return conn.shutting_down; }
    bool peer_ended() const { return conn.peer_ended; }
    std::optional<session::Duration> head_timeout(session::Duration usual) const { return usual; }
    void begin_head(const session::Parser* idle) {
        if (idle) conn.idle_parser = idle;
        conn.enter(Connection::Waiting);
        conn.reading_head = true;
    }
    void end_head() {
        conn.reading_head = false;
        conn.idle_parser = nullptr;
        conn.enter(Connection::InRequest);
    }
    void prepare(Request&) const {}
    Intercept before_route(const Request&) const { return {}; }
    void passed_guard() { conn.shown_token.store(true, std::memory_order_relaxed); }
    void before_handler(const Router::Route& route, const Request&) {
        conn.in_handler = true;
        conn.cancel_on_gone = route.on_disconnect == OnDisconnect::Cancel;
        if (conn.cancel_on_gone) arm_watch(owner);
    }
    bool after_handler(const Response*) {
        conn.in_handler = false;
        return conn.client_gone_seen;
    }
    bool client_has_left() { return peer_has_left(conn); }
    void half_close() {
        error_code ec;
        conn.stream.socket().shutdown(tcp::socket::shutdown_send, ec);
    }
    void closing() { conn.enter(Connection::Closing); }
};

asio::awaitable<void> serve_connection(std::shared_ptr<Connection> conn, std::shared_ptr<const Router> router,
                                       session::Options options) {
    beast::flat_buffer buffer;
    ControlHooks hooks{*conn, conn};
    co_await session::serve(conn->stream, buffer, *router, options, hooks);
    error_code ec;
    conn->stream.socket().shutdown(tcp::socket::shutdown_both, ec);
    conn->stream.close();
}

// Room for one more connection at the limit. Places are counted by phase: the connection closed is the
// oldest (longest in its phase) of those that never showed the token, whatever their phase; when there
// is none, the one that has waited longest for a request head. A connection inside a request that
// showed the token is never closed for room. One already picked is not picked again. False when no
// connection can be closed.
bool make_room(const std::shared_ptr<ServeState>& st) {
    std::shared_ptr<Connection> oldest;
    std::int64_t oldest_since = 0;
    bool oldest_trusted = true;
    std::size_t picked = 0;
    for (const auto& c : st->connections) {
        if (c->evicted.load(std::memory_order_relaxed)) {
            ++picked;
            continue;
        }
        const bool trusted = c->shown_token.load(std::memory_order_relaxed);
        const int phase = c->phase.load(std::memory_order_relaxed);
        if (trusted && phase == Connection::InRequest) continue;
        const std::int64_t since = c->since.load(std::memory_order_relaxed);
        const bool better = !oldest || (oldest_trusted && !trusted) || (oldest_trusted == trusted && since < oldest_since);
        if (better) {
            oldest = c;
            oldest_since = since;
            oldest_trusted = trusted;
        }
    }
    // Closing is asynchronous: a flood may outrun it, but never by more than a small margin.
    if (!oldest || picked >= 64) return false;
    oldest->evicted.store(true, std::memory_order_relaxed);
    asio::post(oldest->stream.get_executor(), [c = oldest] {
        if (c->shown_token.load(std::memory_order_relaxed) &&
            c->phase.load(std::memory_order_relaxed) == Connection::InRequest) {
            c->evicted.store(false, std::memory_order_relaxed);  // a request with the token began meanwhile: keep it
            return;
        }
        // Whatever the connection awaits (a head, a body, a write, the end of a linger) fails at once.
        error_code ig;
        c->stream.socket().shutdown(tcp::socket::shutdown_both, ig);
        c->stream.socket().cancel(ig);
    });
    return true;
}

void start_connection(const std::shared_ptr<ServeState>& st, const std::shared_ptr<const Router>& router,
                      tcp::socket socket) {
    auto conn = std::make_shared<Connection>(std::move(socket));
    st->connections.push_back(conn);
    auto it = std::prev(st->connections.end());
    auto& slot_signal = conn->client_gone;
    asio::co_spawn(conn->stream.get_executor(), serve_connection(conn, router, st->impl->session),
                   asio::bind_cancellation_slot(slot_signal.slot(), asio::bind_executor(st->strand, [st, it, conn](std::exception_ptr e) mutable {
                       if (e) {
                           try {
                               try {
                                   std::rethrow_exception(e);
                               } catch (const std::exception& ex) {
                                   log_area("http", "connection ended by a fault: {}", ex.what());
                               }
                           } catch (...) {  // an unknown fault, or no memory left to log it
                           }
                       }
                       st->connections.erase(it);
                       if (st->stopping && st->connections.empty()) st->drained.cancel();
                       // The coroutine's cancellation state lives in `client_gone`: release the connection
                       // on its own strand, after the finished coroutine has been torn down there.
                       // The socket is closed there too: a fault may have left an operation (the
                       // disconnect watch) holding the connection.
                       auto ex = conn->stream.get_executor();
                       asio::post(ex, [c = std::move(conn)] { c->stream.close(); });
                   })));
}

asio::awaitable<Status> run_server(std::shared_ptr<ServeState> st, std::shared_ptr<const Router> router,
                                   asio::awaitable<void> shutdown_signal) {
    auto& acceptor = st->impl->acceptor;
    asio::co_spawn(st->strand, std::move(shutdown_signal),
                   asio::bind_cancellation_slot(st->shutdown_cancel.slot(),
                                                asio::bind_executor(st->strand, [st](std::exception_ptr e) {
                                                    st->shutdown_pending = false;
                                                    if (e) log_area("http", "shutdown signal failed; stopping");
                                                    begin_stop(st);
                                                })));

    while (!st->stopping) {
        auto [ec, socket] = co_await acceptor.async_accept(asio::make_strand(st->impl->executor),
                                                           asio::as_tuple(asio::use_awaitable));
        if (st->stopping) break;
        if (ec == asio::error::operation_aborted) {
            begin_stop(st);  // the caller cancelled serve()
            break;
        }
        if (ec) {
            if (is_connection_error(ec)) continue;
            // Out of descriptors or buffers: back off briefly; one line per run of failures.
            if (!st->accept_error_logged) log_area("http", "accept error: {}", ec.message());
            st->accept_error_logged = true;
            st->pause.expires_after(std::chrono::milliseconds(100));
            co_await st->pause.async_wait(asio::as_tuple(asio::use_awaitable));
            continue;
        }
        st->accept_error_logged = false;
        if (st->connections.size() >= st->impl->options.max_connections && !make_room(st)) {
            auto now = std::chrono::steady_clock::now();
            if (now - st->limit_logged >= std::chrono::minutes(1)) {
                st->limit_logged = now;
                log_area("http", "connection limit of {} reached; refusing connections",
                         st->impl->options.max_connections);
            }
            error_code ignored;
            socket.close(ignored);
            continue;
        }
        error_code ignored;
        socket.set_option(tcp::no_delay(true), ignored);
        start_connection(st, router, std::move(socket));
    }

    co_await asio::this_coro::reset_cancellation_state(asio::disable_cancellation());
    while (!st->connections.empty()) {
        st->drained.expires_at(asio::steady_timer::time_point::max());
        co_await st->drained.async_wait(asio::as_tuple(asio::use_awaitable));
    }
    if (st->shutdown_pending) st->shutdown_cancel.emit(asio::cancellation_type::terminal);
    co_return Status{};
}

}  // namespace

Server::Server(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
Server::Server(Server&&) noexcept = default;
Server& Server::operator=(Server&&) noexcept = default;
Server::~Server() = default;

std::uint16_t Server::port() const { return impl_->port; }

namespace {

// The executor underneath any strands `ex` is wrapped in.
asio::any_io_executor without_strands(asio::any_io_executor ex) {
    for (;;) {
        if (auto* s = ex.target<asio::strand<asio::any_io_executor>>()) {
            ex = s->get_inner_executor();
        } else if (auto* s2 = ex.target<asio::strand<asio::io_context::executor_type>>()) {
            ex = s2->get_inner_executor();
        } else {
            return ex;
        }
    }
}

}  // namespace

Result<Server> Server::bind(asio::any_io_executor executor, std::string host, std::uint16_t port,
                            ServerOptions options) {
    executor = without_strands(std::move(executor));
    auto impl = std::make_shared<Impl>(executor, options);
    error_code ec;
    // A literal address is used as it is; only a name goes through the resolver (whose service and
    // its thread cost the start-up of a program that binds a literal).
    std::vector<tcp::endpoint> endpoints;
    if (auto literal = asio::ip::make_address(host, ec); !ec) {
        endpoints.emplace_back(literal, port);
    } else {
        tcp::resolver resolver(executor);
        auto results = resolver.resolve(host, std::to_string(port), tcp::resolver::numeric_service, ec);
        if (ec) return failf("{}", ec.message());
        for (const auto& entry : results) endpoints.push_back(entry.endpoint());
    }
    error_code last;
    bool bound = false;
    for (const auto& endpoint : endpoints) {
        tcp::acceptor acceptor(executor);
        error_code e;
        acceptor.open(endpoint.protocol(), e);
        if (!e) acceptor.set_option(tcp::acceptor::reuse_address(true), e);
        if (!e) acceptor.bind(endpoint, e);
        if (!e) acceptor.listen(asio::socket_base::max_listen_connections, e);
        if (e) {
            last = e;
            continue;
        }
        impl->acceptor = std::move(acceptor);
        bound = true;
        break;
    }
    if (!bound) {
        if (last) return failf("{}", last.message());
        return fail("could not resolve to any address");
    }
    auto local = impl->acceptor.local_endpoint(ec);
    if (ec) return failf("{}", ec.message());
    impl->port = local.port();
    return Server(std::move(impl));
}

namespace {

asio::awaitable<Status> serve_impl(std::shared_ptr<Server::Impl> impl, std::shared_ptr<const Router> router,
                                   asio::awaitable<void> shutdown_signal) {
    if (!impl || impl->served.exchange(true)) co_return fail("server is already serving");
    auto st = std::make_shared<ServeState>(impl, asio::make_strand(impl->executor));
    auto serving = rt::run_on(st->strand, run_server(st, std::move(router), std::move(shutdown_signal)));
    co_return co_await std::move(serving);
}

}  // namespace

// Not a coroutine itself: the returned coroutine holds the server's state, not `this`.
asio::awaitable<Status> Server::serve(std::shared_ptr<const Router> router, asio::awaitable<void> shutdown_signal) {
    return serve_impl(impl_, std::move(router), std::move(shutdown_signal));
}

}  // namespace kiv::http
