// pictor: reads icon requests on standard input, one per line
// ("source<TAB>output<TAB>size"), writes the icon of each source as a square
// PNG at its output path and answers one "OK" or "ERR" line per request on
// standard output. Runs until standard input ends; always exits with 0.

#include "icon_lookup.hpp"
#include "output_file.hpp"
#include "render.hpp"
#include "request.hpp"

#include <glib.h>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string>
#include <variant>

namespace {

constexpr std::size_t read_chunk = 4096;
// The theme whose look the icons follow; it falls back on the themes it
// inherits and finally on hicolor.
constexpr const char* icon_theme = "Adwaita";

// A closed standard descriptor would otherwise be handed out by the first
// open() and PNG bytes or replies would land in the wrong file.
void occupy_closed_standard_descriptors() {
    for (int fd = 0; fd <= 2; ++fd) {
        if (::fcntl(fd, F_GETFD) == -1 && errno == EBADF) {
            const int null_fd = ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
            if (null_fd >= 0 && null_fd != fd) {
                ::dup2(null_fd, fd);
                ::close(null_fd);
            }
        }
    }
}

// The image and MIME libraries log through GLib, whose default writer puts
// some levels on standard output; that stream carries replies only.
GLogWriterOutput discard_log(GLogLevelFlags, const GLogField*, gsize, gpointer) {
    return G_LOG_WRITER_HANDLED;
}

// Replies go out unbuffered, each in one write call where the pipe allows.
void write_reply(std::string reply) {
    reply.push_back('\n');
    std::size_t done = 0;
    while (done < reply.size()) {
        const ssize_t n = ::write(STDOUT_FILENO, reply.data() + done, reply.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;  // the reader is gone; keep serving until input ends
        done += static_cast<std::size_t>(n);
    }
}

std::string render_and_write(const pictor::IconRequest& request, const pictor::IconThemes& themes) {
    const auto error_reply = [&](const std::string& reason) { return "ERR\t" + request.source + "\t" + reason; };
    auto image = pictor::render_icon(request.source, request.size, themes);
    if (!image) return error_reply(pictor::reason_text(image.error()));
    auto png = pictor::encode_png(*image);
    if (!png) return error_reply(pictor::reason_text(png.error()));
    if (auto written = pictor::write_output_file(request.output, *png); !written) {
        return error_reply(written.error());
    }
    return "OK\t" + request.output;
}

std::optional<std::string> reply_for_line(const pictor::InputLine& line, const pictor::IconThemes& themes) {
    const pictor::ParsedLine parsed = pictor::parse_input_line(line);
    if (const auto* bad = std::get_if<pictor::BadRequest>(&parsed)) {
        return "ERR\t" + bad->trimmed_line + "\tbad-request-format";
    }
    if (const auto* request = std::get_if<pictor::IconRequest>(&parsed)) {
        return render_and_write(*request, themes);
    }
    return std::nullopt;
}

}  // namespace

int main() {
    occupy_closed_standard_descriptors();
    ::signal(SIGPIPE, SIG_IGN);
    g_log_set_writer_func(discard_log, nullptr, nullptr);

    const pictor::IconThemes themes(pictor::IconSearchPath::from_environment(), icon_theme,
                                    pictor::loadable_icon_extensions());
    pictor::prepare_icon_decoders();
    pictor::LineBuffer buffer;
    char chunk[read_chunk];
    while (true) {
        const ssize_t n = ::read(STDIN_FILENO, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return 0;
        buffer.append(std::string_view(chunk, static_cast<std::size_t>(n)));
        while (auto line = buffer.next_line()) {
            if (auto reply = reply_for_line(*line, themes)) write_reply(std::move(*reply));
        }
    }
}
