// The simulated desktop's control socket, driven as an outside test program would drive it.
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/apps.hpp"
#include "platform/audio.hpp"
#include "platform/sim/control_socket.hpp"
#include "platform/sim/world.hpp"

namespace kiv::platform::sim {
namespace {

using nlohmann::json;

// Drives the control socket from the client side of a real Unix connection: one JSON request per
// line, one JSON reply per line. The fixture resets the world and starts the server on a socket in
// a fresh temporary directory, and Client connects to it, buffers what arrives and hands out whole
// lines. Because server and tests share one process, a test can send a request and then look at
// the simulated world directly. The later tests cover bad input, start and stop, and which users
// are served.
int connect_unix(const std::string& path) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// A line-oriented client with a 5 s bound on every read.
class Client {
public:
    // A failed connection leaves the descriptor at -1. A later request then reports a failed send,
    // while a bare read waits out its five seconds, since poll ignores negative descriptors.
    explicit Client(const std::string& path) : fd_(connect_unix(path)) {}
    ~Client() {
        if (fd_ >= 0) ::close(fd_);
    }
    bool connected() const { return fd_ >= 0; }
    void end_writing() { ::shutdown(fd_, SHUT_WR); }

    bool send_all(const std::string& bytes) {
        std::size_t off = 0;
        while (off < bytes.size()) {
            // send may take only part of the bytes, so the loop goes on from the offset.
            // MSG_NOSIGNAL turns a write to a closed connection into an error return; without it
            // SIGPIPE would end the whole test process.
            const ssize_t n = ::send(fd_, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
            if (n <= 0) return false;
            off += static_cast<std::size_t>(n);
        }
        return true;
    }

    // The next line, or nothing at end of stream or time-out.
    std::optional<std::string> read_line() {
        // One receive can bring several replies or half of one. Bytes after the line feed stay in
        // the buffer for the next call, and a tail without a line feed is not returned.
        for (;;) {
            const auto nl = buf_.find('\n');
            if (nl != std::string::npos) {
                std::string line = buf_.substr(0, nl);
                buf_.erase(0, nl + 1);
                return line;
            }
            if (!fill()) return std::nullopt;
        }
    }

    // True when the server has closed the connection (after any buffered lines).
    bool at_end() {
        // Reads until fill fails, then lets eof_ tell the two causes apart: it stays false when
        // the wait merely timed out.
        while (fill()) {
        }
        return eof_;
    }

    // A transport failure comes back as an object with a "client" member, so a comparison with the
    // expected reply fails and prints which step went wrong.
    json request(const std::string& line) {
        if (!send_all(line + "\n")) return json{{"client", "send failed"}};
        auto reply = read_line();
        if (!reply) return json{{"client", "no reply"}};
        return json::parse(*reply);
    }

private:
    bool fill() {
        pollfd p{fd_, POLLIN, 0};
        // Zero is a time-out and a negative value a poll error; neither marks the end of the
        // stream.
        if (::poll(&p, 1, 5000) <= 0) return false;
        char chunk[4096];
        const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
        // Zero is an orderly close. A receive error such as a reset is counted as the end too.
        if (n <= 0) {
            eof_ = true;
            return false;
        }
        buf_.append(chunk, static_cast<std::size_t>(n));
        return true;
    }

    int fd_;
    std::string buf_;
    bool eof_ = false;
};

class SimControlSocketTest : public ::testing::Test {
protected:
    void SetUp() override {
        world().reset();
        // mkdtemp writes the chosen name over the X characters, so this must be a writable array
        // and not a pointer to a literal.
        char tmpl[] = "/tmp/kiv-sim-ctl-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        path_ = dir_ + "/control.sock";
        const auto started = start_control_socket(path_);
        // A fatal failure here makes the test framework skip the test body, but TearDown still
        // runs.
        ASSERT_TRUE(started) << started.error().full();
    }
    void TearDown() override {
        // The server stops before the world is reset, so no request can arrive halfway. Tests that
        // have already stopped it come through here as well. The files are unlinked first because
        // rmdir only removes an empty directory.
        stop_control_socket();
        ::unsetenv("KIV_SIM_CONTROL");
        ::unlink(path_.c_str());
        ::unlink((dir_ + "/plain-file").c_str());
        ::rmdir(dir_.c_str());
        world().reset();
    }

    std::string dir_;
    std::string path_;
};

TEST_F(SimControlSocketTest, RoundTrip) {
    std::atomic<int> device_list_changes{0};
    // The listener is registered through the audio interface, not the socket, to show that a
    // socket request reaches what ordinary callers of the platform see.
    const auto listener = audio::add_property_listener(
        audio::kAudioObjectSystemObject, {audio::Selector::Devices},
        [&](audio::AudioObjectId, const audio::PropertyAddress&) { ++device_list_changes; });
    ASSERT_TRUE(listener);

    Client c(path_);
    ASSERT_TRUE(c.connected());
    EXPECT_EQ(c.request(R"({"op":"ping"})"), json({{"ok", true}}));

    const json state = c.request(R"({"op":"state"})");
    ASSERT_EQ(state["ok"], true) << state.dump();
    EXPECT_EQ(state["state"]["frontmost"], json({{"pid", 4242}, {"bundleId", "com.apple.TextEdit"}, {"name", "TextEdit"}}));
    ASSERT_EQ(state["state"]["inputDevices"].size(), 1u);
    EXPECT_EQ(state["state"]["inputDevices"][0]["uid"], "BuiltInMicrophoneDevice");
    EXPECT_EQ(state["state"]["inputDevices"][0]["isDefault"], true);
    EXPECT_EQ(state["state"]["outputDevices"][0]["volume"], 0.5);
    EXPECT_EQ(state["state"]["accessibility"]["trusted"], true);
    EXPECT_EQ(state["state"]["pasteboard"]["changeCount"], 0);

    const json focused = c.request(R"({"op":"focus_app","bundleId":"com.apple.finder"})");
    EXPECT_EQ(focused, json({{"ok", true}, {"frontmost", {{"pid", 301}, {"bundleId", "com.apple.finder"}, {"name", "Finder"}}}}));
    EXPECT_EQ(apps::frontmost_application()->pid, 301);

    const json added = c.request(R"({"op":"add_input_device","uid":"USB-1","name":"USB Mic"})");
    ASSERT_EQ(added["ok"], true) << added.dump();
    // Read straight after the reply, without waiting: the listener must have run before the server
    // answers.
    EXPECT_EQ(device_list_changes.load(), 1);
    EXPECT_EQ(audio::device_for_uid("USB-1").value(), added["id"].get<audio::AudioObjectId>());
    EXPECT_EQ(c.request(R"({"op":"remove_input_device","uid":"USB-1"})"), json({{"ok", true}}));
    EXPECT_EQ(device_list_changes.load(), 2);

    EXPECT_EQ(c.request(R"({"op":"set_trust","trusted":false})"), json({{"ok", true}}));
    EXPECT_FALSE(world().accessibility().is_process_trusted());

    // A fresh pasteboard reports a null text and count 0. One write makes the count 1, and reading
    // it back leaves it at 1.
    EXPECT_EQ(c.request(R"({"op":"get_pasteboard_text"})"), json({{"ok", true}, {"text", nullptr}, {"changeCount", 0}}));
    EXPECT_EQ(c.request(R"({"op":"set_pasteboard_text","text":"héllo\nworld"})"), json({{"ok", true}, {"changeCount", 1}}));
    EXPECT_EQ(c.request(R"({"op":"get_pasteboard_text"})"),
              json({{"ok", true}, {"text", "héllo\nworld"}, {"changeCount", 1}}));
}

TEST_F(SimControlSocketTest, SocketFileIsPrivateToTheUser) {
    struct stat st {};
    ASSERT_EQ(::lstat(path_.c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    // The mask keeps the set-id and sticky bits in the comparison, so the mode must be exactly
    // read and write for the owner.
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(st.st_uid, ::geteuid());
}

TEST_F(SimControlSocketTest, MalformedRequestsGetErrorRepliesAndTheConnectionLives) {
    struct Case {
        std::string line;
        std::string error_prefix;
    };
    // Only the start of each message is compared, since the JSON parser adds its own details. The
    // 100000 nested brackets are valid JSON and must get the ordinary "not an object" answer, so
    // parsing has to survive that depth.
    const Case cases[] = {
        {"not json", "request is not valid JSON: [json.exception.parse_error.101]"},
        {"", "request is not valid JSON: [json.exception.parse_error.101]"},
        {R"({"op":"ping")", "request is not valid JSON: [json.exception.parse_error.101]"},
        {"[1,2]", "request must be a JSON object"},
        {std::string(100000, '[') + std::string(100000, ']'), "request must be a JSON object"},
        {"{}", "missing member \"op\""},
        {R"({"op":7})", "member \"op\" must be a string"},
        {R"({"op":"fly"})", "unknown op \"fly\""},
        {R"({"op":"set_trust","trusted":"yes"})", "set_trust: member \"trusted\" must be a boolean"},
        {R"({"op":"focus_app"})", "focus_app: missing member \"bundleId\""},
        {R"({"op":"add_input_device","uid":"u","channels":-1})",
         "add_input_device: member \"channels\" must be a whole number from 0 to 4294967295"},
        {R"({"op":"remove_input_device","uid":"nope"})", "no input device with uid \"nope\""},
    };
    Client c(path_);
    ASSERT_TRUE(c.connected());
    for (const auto& k : cases) {
        // request adds the line feed, so the empty case sends a bare line feed and still gets a
        // reply.
        const json reply = c.request(k.line);
        ASSERT_EQ(reply["ok"], false) << reply.dump();
        // rfind with position 0 can only match at the very start, which makes this a prefix test.
        EXPECT_EQ(reply["error"].get<std::string>().rfind(k.error_prefix, 0), 0u) << reply["error"];
    }
    EXPECT_EQ(c.request(R"({"op":"ping"})"), json({{"ok", true}}));
}

TEST_F(SimControlSocketTest, SeveralRequestsInOneWriteAreAnsweredInOrder) {
    Client c(path_);
    // The three requests end in three ways: carriage return and line feed, line feed alone, and
    // nothing.
    ASSERT_TRUE(c.send_all("{\"op\":\"ping\"}\r\n{\"op\":\"fly\"}\n{\"op\":\"ping\"}"));
    c.end_writing();  // the last line has no line feed: the end of the stream ends it
    // These compare the raw reply text, so member order and spacing count, unlike in request,
    // which parses.
    EXPECT_EQ(c.read_line(), R"({"ok":true})");
    EXPECT_EQ(c.read_line(), R"({"ok":false,"error":"unknown op \"fly\""})");
    EXPECT_EQ(c.read_line(), R"({"ok":true})");
    EXPECT_TRUE(c.at_end());
}

TEST_F(SimControlSocketTest, OverlongLineIsRefusedAndTheConnectionClosed) {
    Client c(path_);
    ASSERT_TRUE(c.connected());
    // No line feed is ever sent, so the server must refuse on length alone instead of waiting for
    // the line to end.
    ASSERT_TRUE(c.send_all(std::string(kMaxControlLine + 10, 'a')));
    EXPECT_EQ(c.read_line(), R"({"ok":false,"error":"request line longer than 1048576 bytes"})");
    EXPECT_TRUE(c.at_end());

    // A new connection is still served, so the refusal closed one connection and not the server.
    Client next(path_);
    EXPECT_EQ(next.request(R"({"op":"ping"})"), json({{"ok", true}}));
}

TEST_F(SimControlSocketTest, StartReplacesAStaleSocketButNothingElse) {
    stop_control_socket();
    EXPECT_NE(::access(path_.c_str(), F_OK), 0) << "stop removes the socket file";

    // A socket file left behind by a process that died.
    int stale = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path_.c_str(), sizeof addr.sun_path - 1);
    // bind creates the file, and closing the descriptor does not remove it. The path stays taken
    // with nobody listening, which would make a plain bind there fail.
    ASSERT_EQ(::bind(stale, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ::close(stale);
    ASSERT_TRUE(start_control_socket(path_));
    Client c(path_);
    EXPECT_EQ(c.request(R"({"op":"ping"})"), json({{"ok", true}}));

    // One server at a time: a second start is refused even for another path, and the message names
    // both paths.
    const auto again = start_control_socket(dir_ + "/other.sock");
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().full(),
              "simulated desktop control socket " + dir_ + "/other.sock: already serving at " + path_);

    // Without this stop the next start would fail with "already serving" and never get as far as
    // looking at the file.
    stop_control_socket();
    const std::string plain = dir_ + "/plain-file";
    { std::FILE* f = std::fopen(plain.c_str(), "w"); ASSERT_NE(f, nullptr); std::fclose(f); }
    const auto refused = start_control_socket(plain);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().full(), "simulated desktop control socket " + plain + ": a file that is not a socket is in the way");
    // The refused start must leave the file where it was.
    EXPECT_EQ(::access(plain.c_str(), F_OK), 0);
}

TEST_F(SimControlSocketTest, StartsFromTheEnvironment) {
    stop_control_socket();
    ::unsetenv("KIV_SIM_CONTROL");
    // With the variable unset, starting counts as a success and creates no socket.
    ASSERT_TRUE(start_control_socket_from_env());
    EXPECT_NE(::access(path_.c_str(), F_OK), 0);

    ::setenv("KIV_SIM_CONTROL", path_.c_str(), 1);
    ASSERT_TRUE(start_control_socket_from_env());
    Client c(path_);
    EXPECT_EQ(c.request(R"({"op":"ping"})"), json({{"ok", true}}));
}

TEST(SimControlPeerCheck, OnlyTheSameUserIsServed) {
    struct Case {
        std::optional<uid_t> peer;
        uid_t own;
        bool allowed;
    };
    // The user ids must be equal. Root gets no exception in either direction, and a peer whose id
    // could not be found out is refused.
    const Case cases[] = {
        {1000, 1000, true}, {0, 0, true}, {0, 1000, false}, {1000, 0, false}, {std::nullopt, 1000, false},
    };
    for (const auto& c : cases) EXPECT_EQ(peer_uid_allowed(c.peer, c.own), c.allowed);

    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    // Both ends of a socket pair belong to this process, so the peer is the current user.
    EXPECT_EQ(socket_peer_uid(pair[0]), ::geteuid());
    ::close(pair[0]);
    ::close(pair[1]);
    int pipe_fds[2];
    ASSERT_EQ(::pipe(pipe_fds), 0);
    // A pipe is not a socket and has no peer credentials, which must give nothing and not some
    // default id.
    EXPECT_EQ(socket_peer_uid(pipe_fds[0]), std::nullopt);
    ::close(pipe_fds[0]);
    ::close(pipe_fds[1]);
}

TEST_F(SimControlSocketTest, APeerOfAnotherUserIsClosedWithoutAReply) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to connect as another user";
    // Open the file itself so that only the peer check stands in the way.
    ASSERT_EQ(::chmod(path_.c_str(), 0666), 0);
    // mkdtemp makes the directory accessible to its owner only, so without this the child could
    // not even reach the socket path.
    ASSERT_EQ(::chmod(dir_.c_str(), 0755), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The group has to change first, because after setuid the process no longer has the right
        // to change it. The child reports through exit codes: 10 for this step, 11 no connection,
        // 12 no answer in five seconds, 13 an unwanted reply. _exit keeps it from running the
        // parent's test cleanup.
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(10);
        const int fd = connect_unix(path_);
        if (fd < 0) ::_exit(11);
        // One byte less than the array, to leave out the terminating null.
        const char req[] = "{\"op\":\"ping\"}\n";
        (void)::send(fd, req, sizeof req - 1, MSG_NOSIGNAL);
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 5000) <= 0) ::_exit(12);
        char buf[64];
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        ::_exit(n <= 0 ? 0 : 13);  // end of stream (or reset) without any reply
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // The exit status below only has a meaning if the child ended by exiting and not by a signal.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);

    // The server must go on serving its own user after turning the other one away.
    Client c(path_);
    EXPECT_EQ(c.request(R"({"op":"ping"})"), json({{"ok", true}}));
}

}  // namespace
}  // namespace kiv::platform::sim
