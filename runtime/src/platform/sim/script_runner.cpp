/*
 * Puts a shell script named osascript into a directory and answers its runs from the simulated
 * world. Each run logs its script text, then either acts out a fixed outcome or sends a request
 * line through a FIFO and waits for a reply file. A server thread reads the FIFO, checks whether
 * the requested app is running, focuses it and writes the reply. Files in the state directory link
 * the two sides, so set_outcome affects later runs without a new install.
 */
#include "platform/sim/script_runner.hpp"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/sim/world.hpp"
#include "support/log.hpp"
#include "support/text.hpp"

namespace kiv::platform::sim {

namespace fs = std::filesystem;

namespace {

// Created inside the install directory; it holds the FIFO, the call log, the outcome and the reply
// files, and stop removes it as a whole.
constexpr const char* kStateDir = ".kiv-sim-osascript";

// Atomic because the server thread reads it in answer while install, set_outcome and reset write
// it from other threads.
std::atomic<long> g_delay_ms{0};

// The names must match the case branches in stand_in_text. There "ok" has no branch and goes on to
// ask the server, as any unknown word would.
bool valid_outcome(const std::string& o) {
    return o == "ok" || o == "not-found" || o == "hang" || o == "fail" || o == "garbage";
}

// A single quote cannot be escaped inside single quotes, so the string is closed, an escaped quote
// added and the string reopened: it's becomes 'it'\''s'.
std::string sh_quote(const std::string& s) {
    std::string out = "'";
    for (char c : s) {
        if (c == '\'')
            out += "'\\''";
        else
            out += c;
    }
    return out + "'";
}

// The script text is logged as one base64 line, so line breaks in it cannot split a record. The
// bundle id is taken from a line ending in bundle identifier is "com.example.App". The process id
// in the reply name keeps runs at the same time apart. The wait gives up after 1000 sleeps of 5
// ms, a little over five seconds.
std::string stand_in_text(const fs::path& state) {
    return "#!/bin/sh\n"
           "# Stand-in for osascript, written by the simulated desktop.\n"
           "state=" + sh_quote(state.string()) + "\n"
           "script=''\n"
           "if [ \"$1\" = \"-e\" ]; then script=\"$2\"; fi\n"
           "{ printf '%s' \"$script\" | base64 -w0; echo; } >> \"$state/calls\"\n"
           "outcome=$(cat \"$state/outcome\" 2>/dev/null)\n"
           "case \"$outcome\" in\n"
           "  hang) exec sleep 3600 ;;\n"
           "  fail) echo 'execution error: System Events got an error: not allowed (-1743)' >&2; exit 1 ;;\n"
           "  garbage) echo 'missing value'; exit 0 ;;\n"
           "  not-found) echo 'not-found'; exit 0 ;;\n"
           "esac\n"
           "id=$(printf '%s\\n' \"$script\" | sed -n 's/.*bundle identifier is \"\\(.*\\)\"$/\\1/p' | head -n 1)\n"
           "reply=\"$state/reply.$$\"\n"
           "printf '%s\\t%s\\n' \"$reply\" \"$id\" > \"$state/requests\"\n"
           "i=0\n"
           "while [ ! -f \"$reply\" ] && [ $i -lt 1000 ]; do sleep 0.005; i=$((i+1)); done\n"
           "cat \"$reply\"\n"
           "rm -f \"$reply\"\n";
}

// Flushes explicitly because the destructor would close the stream without reporting a failed
// write, such as on a full disk.
Status write_file(const fs::path& p, const std::string& text) {
    std::ofstream f(p, std::ios::binary | std::ios::trunc);
    if (!f) return failf("cannot write {}", p.string());
    f << text;
    if (!f.flush()) return failf("cannot write {}", p.string());
    return {};
}

// Without a delay the app is focused before the reply appears, so it is already in front when the
// script exits. With a delay the reply goes out first and a detached thread focuses the app later,
// which leaves the server free for other requests.
void answer(const std::string& reply_path, const std::string& bundle_id) {
    bool running = false;
    if (!bundle_id.empty())
        for (const auto& app : world().apps().snapshot())
            if (app.bundle_id && *app.bundle_id == bundle_id) running = true;
    const long delay = g_delay_ms.load();
    if (running && delay <= 0) (void)world().apps().focus_app(bundle_id);
    // The waiting script reads the reply as soon as the file exists. Writing under another name
    // and renaming makes it appear with its full contents.
    const std::string tmp = reply_path + ".tmp";
    {
        std::ofstream f(tmp, std::ios::trunc);
        f << (running ? "ok\n" : "not-found\n");
    }
    std::rename(tmp.c_str(), reply_path.c_str());
    if (running && delay > 0) {
        std::thread([bundle_id, delay] {
            std::this_thread::sleep_for(std::chrono::milliseconds(delay));
            (void)world().apps().focus_app(bundle_id);
        }).detach();
    }
}

}  // namespace

ScriptRunnerModel::~ScriptRunnerModel() { reset(); }

// A read may end in the middle of a line or bring several at once, so bytes collect in buf and
// only complete lines are handled. Lines without a tab are skipped, which covers the empty one
// sent by stop.
void ScriptRunnerModel::serve(fs::path, int fifo) {
    std::string buf;
    char chunk[512];
    for (;;) {
        const ssize_t n = ::read(fifo, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        buf.append(chunk, static_cast<std::size_t>(n));
        for (auto nl = buf.find('\n'); nl != std::string::npos; nl = buf.find('\n')) {
            std::string line = buf.substr(0, nl);
            buf.erase(0, nl + 1);
            if (line == "quit") return;
            const auto tab = line.find('\t');
            if (tab == std::string::npos) continue;
            answer(line.substr(0, tab), line.substr(tab + 1));
        }
    }
}

// The server thread has to be joined before the descriptor is closed, since it is still reading
// from it, and the files go last.
void ScriptRunnerModel::stop(Installed& inst) {
    if (inst.fifo >= 0) {
        // The leading newline ends a partial line that a killed script may have left, so that
        // "quit" stands on a line of its own.
        const char quit[] = "\nquit\n";
        (void)!::write(inst.fifo, quit, sizeof quit - 1);
    }
    if (inst.server.joinable()) inst.server.join();
    if (inst.fifo >= 0) ::close(inst.fifo);
    inst.fifo = -1;
    std::error_code ec;
    fs::remove(inst.dir / "osascript", ec);
    fs::remove_all(inst.state, ec);
}

Status ScriptRunnerModel::install(const fs::path& dir, std::string outcome, std::chrono::milliseconds delay) {
    if (!valid_outcome(outcome)) return failf("unknown outcome \"{}\"", outcome);
    reset();
    std::error_code ec;
    if (!fs::is_directory(dir, ec)) return failf("{} is not a directory", dir.string());
    auto inst = std::make_unique<Installed>();
    inst->dir = dir;
    inst->state = dir / kStateDir;
    inst->outcome = outcome;
    inst->delay = delay;
    fs::create_directories(inst->state, ec);
    if (ec) return failf("cannot create {}: {}", inst->state.string(), ec.message());
    const auto fifo_path = inst->state / "requests";
    ::unlink(fifo_path.c_str());
    // mkfifo fails on an existing path, hence the unlink of a leftover just before.
    if (::mkfifo(fifo_path.c_str(), 0600) != 0) return failf("mkfifo {}: {}", fifo_path.string(), std::strerror(errno));
    // Read and write: the FIFO never reports end of input while the model serves it.
    inst->fifo = ::open(fifo_path.c_str(), O_RDWR | O_CLOEXEC);
    if (inst->fifo < 0) return failf("open {}: {}", fifo_path.string(), std::strerror(errno));
    // The program file is written after the FIFO, outcome and call log, so whoever can run it
    // finds them in place.
    KIV_TRY_VOID(write_file(inst->state / "outcome", outcome + "\n"));
    KIV_TRY_VOID(write_file(inst->state / "calls", ""));
    const auto program = dir / "osascript";
    KIV_TRY_VOID(write_file(program, stand_in_text(inst->state)));
    ::chmod(program.c_str(), 0755);
    g_delay_ms.store(delay.count());
    inst->server = std::thread([this, state = inst->state, fd = inst->fifo] { serve(state, fd); });
    *installed_.lock() = std::move(inst);
    return {};
}

// A run reads the outcome file once near its start, so runs already past that point finish with
// the old one.
Status ScriptRunnerModel::set_outcome(const std::string& outcome, std::chrono::milliseconds delay) {
    if (!valid_outcome(outcome)) return failf("unknown outcome \"{}\"", outcome);
    auto inst = installed_.lock();
    if (!*inst) return fail("no script runner stand-in is installed");
    (*inst)->outcome = outcome;
    (*inst)->delay = delay;
    g_delay_ms.store(delay.count());
    return write_file((*inst)->state / "outcome", outcome + "\n");
}

// A run without -e logs an empty line, which is skipped, so the result can hold fewer entries than
// there were runs.
std::vector<std::string> ScriptRunnerModel::calls() const {
    std::vector<std::string> out;
    auto inst = installed_.lock();
    if (!*inst) return out;
    std::ifstream f((*inst)->state / "calls");
    std::string line;
    while (std::getline(f, line)) {
        if (line.empty()) continue;
        if (auto decoded = base64_decode(line)) out.push_back(std::move(*decoded));
    }
    return out;
}

// Takes the installation out under the lock but stops it afterwards, so joining the server thread
// does not block other callers. Calling it with nothing installed is harmless.
void ScriptRunnerModel::reset() {
    std::unique_ptr<Installed> inst;
    {
        auto g = installed_.lock();
        inst = std::move(*g);
    }
    if (inst) stop(*inst);
    g_delay_ms.store(0);
}

// The lock is given up before the reply is built, because calls() takes it again.
nlohmann::ordered_json ScriptRunnerModel::to_json() const {
    std::string dir, outcome;
    long delay = 0;
    {
        auto inst = installed_.lock();
        if (!*inst) return {{"installed", false}};
        dir = (*inst)->dir.string();
        outcome = (*inst)->outcome;
        delay = static_cast<long>((*inst)->delay.count());
    }
    return {{"installed", true}, {"dir", dir}, {"outcome", outcome}, {"activateDelayMs", delay},
            {"calls", calls()}};
}

ScriptRunnerModel& script_runner_model() {
    static ScriptRunnerModel* instance = new ScriptRunnerModel();  // never destroyed, like the world
    return *instance;
}

}  // namespace kiv::platform::sim
