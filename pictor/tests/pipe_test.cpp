// Runs the built program with piped standard streams against the fixture icon
// theme and checks its replies, the PNG files it writes and its exit status.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <png.h>
#include <tiffio.h>

#include <cstdio>
// After <cstdio>: the JPEG library's header needs FILE and size_t.
#include <jpeglib.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace fs = std::filesystem;

namespace {

struct Rgba {
    int r, g, b, a;
    bool operator==(const Rgba&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Rgba& c) {
    return os << "rgba(" << c.r << "," << c.g << "," << c.b << "," << c.a << ")";
}

constexpr Rgba blue{0, 0, 255, 255};       // folder, from the inheriting theme
constexpr Rgba green{0, 255, 0, 255};      // text-plain at 16
constexpr Rgba dark_green{0, 128, 0, 255}; // text-plain at 48
constexpr Rgba red{255, 0, 0, 255};        // generic image icon
constexpr Rgba orange{255, 128, 0, 255};   // executable, from the inheriting theme
constexpr Rgba magenta{255, 0, 255, 255};  // launcher's themed icon
constexpr Rgba cyan{0, 255, 255, 255};     // launcher's vector icon
constexpr Rgba purple{128, 0, 255, 255};   // loose icon outside the themes
constexpr Rgba paper{250, 250, 250, 255};  // the drawn document

struct Decoded {
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> pixels;

    Rgba at(int x, int y) const {
        const auto* p = pixels.data() + (static_cast<std::size_t>(y) * width + x) * 4;
        return {p[0], p[1], p[2], p[3]};
    }
    bool has_visible_pixel() const {
        for (std::size_t i = 3; i < pixels.size(); i += 4) {
            if (pixels[i] != 0) return true;
        }
        return false;
    }
};

std::optional<Decoded> decode_png(const fs::path& file) {
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_file(&image, file.c_str())) return std::nullopt;
    image.format = PNG_FORMAT_RGBA;
    Decoded out;
    out.width = static_cast<int>(image.width);
    out.height = static_cast<int>(image.height);
    out.pixels.resize(PNG_IMAGE_SIZE(image));
    if (!png_image_finish_read(&image, nullptr, out.pixels.data(), 0, nullptr)) return std::nullopt;
    return out;
}

std::string read_file(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

void write_file(const fs::path& file, const std::string& text) {
    std::ofstream(file, std::ios::binary) << text;
}

// A one-colour image of any size that stays small on disk: one bit per pixel,
// every index naming the single palette entry.
void write_flat_png(const fs::path& file, std::uint32_t width, std::uint32_t height, Rgba colour) {
    FILE* f = std::fopen(file.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    png_init_io(png, f);
    png_set_compression_level(png, 1);
    png_set_IHDR(png, info, width, height, 1, PNG_COLOR_TYPE_PALETTE, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_color entry{static_cast<png_byte>(colour.r), static_cast<png_byte>(colour.g), static_cast<png_byte>(colour.b)};
    png_set_PLTE(png, info, &entry, 1);
    png_write_info(png, info);
    std::vector<png_byte> row((width + 7) / 8, 0);
    for (std::uint32_t y = 0; y < height; ++y) png_write_row(png, row.data());
    png_write_end(png, info);
    png_destroy_write_struct(&png, &info);
    std::fclose(f);
}

// The program as a child with its standard input and output on pipes.
class Pictor {
public:
    explicit Pictor(const fs::path& home) {
        int in[2], out[2];
        if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) std::abort();
        const std::string data_dirs = std::string("XDG_DATA_DIRS=") + PICTOR_FIXTURES + "/share";
        const std::string data_home = "XDG_DATA_HOME=" + (home / "data").string();
        const std::string home_var = "HOME=" + home.string();
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(in[0], 0);
            ::dup2(out[1], 1);
            char* const argv[] = {const_cast<char*>(PICTOR_BINARY), nullptr};
            std::vector<char*> envp = {const_cast<char*>(data_dirs.c_str()), const_cast<char*>(data_home.c_str()),
                                       const_cast<char*>(home_var.c_str())};
            // Sanitizer settings of a sanitized build reach the program too.
            for (char* const* e = environ; *e != nullptr; ++e) {
                if (std::string_view(*e).find("SAN_OPTIONS=") != std::string_view::npos) envp.push_back(*e);
            }
            envp.push_back(nullptr);
            ::execve(PICTOR_BINARY, argv, envp.data());
            ::_exit(127);
        }
        ::close(in[0]);
        ::close(out[1]);
        stdin_ = in[1];
        stdout_ = out[0];
    }

    ~Pictor() {
        close_input();
        if (pid_ > 0 && !reaped_) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        ::close(stdout_);
    }

    void send(const std::string& bytes) {
        std::size_t done = 0;
        while (done < bytes.size()) {
            const ssize_t n = ::write(stdin_, bytes.data() + done, bytes.size() - done);
            ASSERT_GT(n, 0);
            done += static_cast<std::size_t>(n);
        }
    }

    void close_input() {
        if (stdin_ >= 0) ::close(stdin_);
        stdin_ = -1;
    }

    // The next reply line, or nothing if none arrives within the wait.
    std::optional<std::string> read_line(std::chrono::milliseconds wait = std::chrono::seconds(20)) {
        const auto deadline = std::chrono::steady_clock::now() + wait;
        while (true) {
            if (const auto lf = pending_.find('\n'); lf != std::string::npos) {
                std::string line = pending_.substr(0, lf);
                pending_.erase(0, lf + 1);
                return line;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return std::nullopt;
            pollfd p{stdout_, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
            char buf[4096];
            const ssize_t n = ::read(stdout_, buf, sizeof buf);
            if (n <= 0) return std::nullopt;
            pending_.append(buf, static_cast<std::size_t>(n));
        }
    }

    // Closes standard input, collects everything still written and the exit
    // status (-1 when the program did not exit normally).
    int finish(std::vector<std::string>& rest) {
        close_input();
        while (auto line = read_line()) rest.push_back(*line);
        EXPECT_EQ(pending_, "") << "output not ended by a line feed";
        int status = 0;
        ::waitpid(pid_, &status, 0);
        reaped_ = true;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    // The most memory the program has held so far, in KiB (VmHWM).
    long peak_rss_kib() const {
        std::ifstream status("/proc/" + std::to_string(pid_) + "/status");
        std::string key;
        while (status >> key) {
            if (key == "VmHWM:") {
                long kib = -1;
                status >> kib;
                return kib;
            }
            status.ignore(std::numeric_limits<std::streamsize>::max(), '\n');
        }
        return -1;
    }

    std::vector<std::string> run(const std::string& input, int& exit_status) {
        send(input);
        std::vector<std::string> lines;
        exit_status = finish(lines);
        return lines;
    }

private:
    pid_t pid_ = -1;
    int stdin_ = -1;
    int stdout_ = -1;
    bool reaped_ = false;
    std::string pending_;
};

class PictorPipe : public testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "pictor-test-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
        src_ = dir_ / "src";
        out_ = dir_ / "out";
        fs::create_directories(src_ / "Folder");
        fs::create_directories(out_);
        write_file(src_ / "notes.txt", "some plain text\n");
        write_file(src_ / "picture.png", read_file(fs::path(PICTOR_FIXTURES) /
                                                   "share/icons/Adwaita/48x48/places/folder.png"));
        write_file(src_ / "editor.desktop", "[Desktop Entry]\nType=Application\nName=Editor\nIcon=fixture-app\n");
        write_file(src_ / "vector.desktop",
                   "[Desktop Entry]\nIcon = " + std::string(PICTOR_FIXTURES) +
                       "/share/icons/hicolor/scalable/apps/fixture-vector.svg\n");
        write_file(src_ / "tool", "#!/bin/sh\n");
        fs::permissions(src_ / "tool", fs::perms::owner_all);
    }

    void TearDown() override { fs::remove_all(dir_); }

    std::string line(const fs::path& source, const fs::path& output, const std::string& size) const {
        return source.string() + "\t" + output.string() + "\t" + size + "\n";
    }

    // The PNG at `file` is size x size and filled with `colour` where an
    // icon from the fixture theme is fully opaque.
    void expect_icon(const fs::path& file, int size, Rgba colour) const {
        SCOPED_TRACE(file.string());
        const auto png = decode_png(file);
        ASSERT_TRUE(png.has_value()) << "not a readable PNG";
        EXPECT_EQ(png->width, size);
        EXPECT_EQ(png->height, size);
        EXPECT_TRUE(png->has_visible_pixel());
        EXPECT_EQ(png->at(size / 2, size / 2), colour);
        EXPECT_EQ(png->at(0, 0), colour);
        EXPECT_EQ(png->at(size - 1, size - 1), colour);
    }

    fs::path dir_, src_, out_;
};

TEST_F(PictorPipe, AnswersABatchInOrder) {
    Pictor pictor(dir_);
    write_file(out_ / "file-in-the-way", "");
    fs::create_directories(out_ / "occupied");
    const fs::path missing = src_ / "gone" / "nothing.zzz";
    const std::string input =
        line(src_ / "Folder", out_ / "folder.png", "64") +
        line(src_ / "notes.txt", out_ / "notes.png", "16") +
        line(src_ / "picture.png", out_ / "picture.png", "+48") +
        line(src_ / "editor.desktop", out_ / "app.png", "48") +
        line(src_ / "editor.desktop", out_ / "app.png", "") +
        line(missing, out_ / "missing.png", "32") +
        "just one field\n" +
        line(src_ / "notes.txt", out_ / "huge.png", "100000") +
        line(src_ / "notes.txt", out_ / "file-in-the-way" / "x.png", "16") +
        line(src_ / "notes.txt", out_ / "occupied", "16") +
        line(src_ / "tool", out_ / "tool.png", "20");
    int status = -1;
    const auto replies = pictor.run(input, status);

    const std::vector<std::string> expected = {
        "OK\t" + (out_ / "folder.png").string(),
        "OK\t" + (out_ / "notes.png").string(),
        "OK\t" + (out_ / "picture.png").string(),
        "OK\t" + (out_ / "app.png").string(),
        // An empty size field at the end of the line is trimmed away with its tab.
        "ERR\t" + (src_ / "editor.desktop").string() + "\t" + (out_ / "app.png").string() + "\tbad-request-format",
        "OK\t" + (out_ / "missing.png").string(),
        "ERR\tjust one field\tbad-request-format",
        "ERR\t" + (src_ / "notes.txt").string() + "\tbitmap-rep-alloc-failed",
        "ERR\t" + (src_ / "notes.txt").string() + "\tmkdir-failed:Not a directory",
        "ERR\t" + (src_ / "notes.txt").string() + "\twrite-failed:Is a directory",
        "OK\t" + (out_ / "tool.png").string(),
    };
    EXPECT_EQ(replies, expected);
    EXPECT_EQ(status, 0);

    expect_icon(out_ / "folder.png", 64, blue);
    expect_icon(out_ / "notes.png", 16, green);
    expect_icon(out_ / "picture.png", 48, red);
    expect_icon(out_ / "tool.png", 20, orange);
    expect_icon(out_ / "app.png", 48, magenta);
    const auto drawn = decode_png(out_ / "missing.png");
    ASSERT_TRUE(drawn.has_value());
    EXPECT_EQ(drawn->width, 32);
    EXPECT_EQ(drawn->height, 32);
    EXPECT_EQ(drawn->at(16, 8), paper);
    EXPECT_EQ(drawn->at(0, 0).a, 0);
    EXPECT_FALSE(fs::exists(out_ / "huge.png"));
    EXPECT_TRUE(fs::is_directory(out_ / "occupied"));
}

TEST_F(PictorPipe, RendersLaunchersAndPicksTheNearestSize) {
    Pictor pictor(dir_);
    struct Case {
        fs::path source;
        std::string size;
        int edge;
        Rgba colour;
    };
    const std::vector<Case> cases = {
        {src_ / "editor.desktop", "48", 48, magenta},
        {src_ / "editor.desktop", "100", 100, magenta},
        {src_ / "vector.desktop", "40", 40, cyan},
        {src_ / "notes.txt", "20", 20, green},       // 16 is nearer than 48
        {src_ / "notes.txt", "64", 64, dark_green},  // 48 is nearer than 16
        {src_ / "notes.txt", "not-a-number", 128, dark_green},
        {src_ / "notes.txt", " 24", 128, dark_green},
        {src_ / "notes.txt", "99999999999999999999", 128, dark_green},
        {src_ / "Folder", "16", 16, blue},  // the inheriting theme's 48 beats hicolor's 16
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const fs::path output = out_ / ("case" + std::to_string(i) + ".png");
        pictor.send(line(cases[i].source, output, cases[i].size));
        EXPECT_EQ(pictor.read_line(), "OK\t" + output.string()) << "case " << i;
        expect_icon(output, cases[i].edge, cases[i].colour);
    }
    std::vector<std::string> rest;
    EXPECT_EQ(pictor.finish(rest), 0);
    EXPECT_TRUE(rest.empty());
}

TEST_F(PictorPipe, RefusesSizesOutsideTheBitmapRange) {
    Pictor pictor(dir_);
    const std::string source = (src_ / "notes.txt").string();
    std::string input;
    for (const char* size : {"0", "-16", "2049", "9223372036854775807", "-9223372036854775808"}) {
        input += line(source, out_ / "refused.png", size);
    }
    input += line(source, out_ / "largest.png", "2048");
    int status = -1;
    const auto replies = pictor.run(input, status);
    const std::string refused = "ERR\t" + source + "\tbitmap-rep-alloc-failed";
    EXPECT_EQ(replies, (std::vector<std::string>{refused, refused, refused, refused, refused,
                                                 "OK\t" + (out_ / "largest.png").string()}));
    EXPECT_EQ(status, 0);
    EXPECT_FALSE(fs::exists(out_ / "refused.png"));
    expect_icon(out_ / "largest.png", 2048, dark_green);
}

TEST_F(PictorPipe, IgnoresInvalidAndBlankLinesAndAnUnfinishedLast) {
    Pictor pictor(dir_);
    const std::string input = std::string("\xff\xfe\tx\t16\n") + "\n" + "  \t \r\n" + "\u3000\u2029\n" +
                              line(src_ / "Folder", out_ / "f.png", "16") +
                              (src_ / "Folder").string() + "\t" + (out_ / "never.png").string() + "\t16";
    int status = -1;
    const auto replies = pictor.run(input, status);
    EXPECT_EQ(replies, std::vector<std::string>{"OK\t" + (out_ / "f.png").string()});
    EXPECT_EQ(status, 0);
    EXPECT_FALSE(fs::exists(out_ / "never.png"));
}

TEST_F(PictorPipe, RefusesLinesWithoutExactlyThreeFields) {
    Pictor pictor(dir_);
    const std::string long_field(10000, 'y');
    const std::string input = "a\tb\n"
                              "a\tb\tc\td\n"
                              "  padded  \n" +
                              long_field + "\n";
    int status = -1;
    const auto replies = pictor.run(input, status);
    EXPECT_EQ(replies, (std::vector<std::string>{"ERR\ta\tb\tbad-request-format",
                                                 "ERR\ta\tb\tc\td\tbad-request-format",
                                                 "ERR\tpadded\tbad-request-format",
                                                 "ERR\t" + long_field + "\tbad-request-format"}));
    EXPECT_EQ(status, 0);
}

TEST_F(PictorPipe, AnswersEachRequestAsSoonAsItIsComplete) {
    Pictor pictor(dir_);
    const std::string request = line(src_ / "notes.txt", out_ / "split.png", "16");
    const std::size_t half = request.size() / 2;
    pictor.send(request.substr(0, half));
    EXPECT_EQ(pictor.read_line(std::chrono::milliseconds(300)), std::nullopt);
    pictor.send(request.substr(half));
    EXPECT_EQ(pictor.read_line(), "OK\t" + (out_ / "split.png").string());

    // Two requests in one write: two replies, in order, while input stays open.
    pictor.send(line(src_ / "Folder", out_ / "one.png", "16") + line(src_ / "tool", out_ / "two.png", "16"));
    EXPECT_EQ(pictor.read_line(), "OK\t" + (out_ / "one.png").string());
    EXPECT_EQ(pictor.read_line(), "OK\t" + (out_ / "two.png").string());
    std::vector<std::string> rest;
    EXPECT_EQ(pictor.finish(rest), 0);
    EXPECT_TRUE(rest.empty());
}

TEST_F(PictorPipe, CreatesParentsAndReplacesAnExistingOutput) {
    Pictor pictor(dir_);
    const fs::path nested = out_ / "a" / "b" / "c" / "icon.png";
    const fs::path existing = out_ / "existing.png";
    write_file(existing, "old contents");
    int status = -1;
    const auto replies = pictor.run(line(src_ / "Folder", nested, "24") + line(src_ / "Folder", existing, "24"), status);
    EXPECT_EQ(replies, (std::vector<std::string>{"OK\t" + nested.string(), "OK\t" + existing.string()}));
    EXPECT_EQ(status, 0);
    expect_icon(nested, 24, blue);
    expect_icon(existing, 24, blue);
    std::vector<std::string> leftovers;
    for (const auto& entry : fs::recursive_directory_iterator(out_)) {
        if (entry.is_regular_file()) leftovers.push_back(entry.path().filename().string());
    }
    std::sort(leftovers.begin(), leftovers.end());
    EXPECT_EQ(leftovers, (std::vector<std::string>{"existing.png", "icon.png"}));
}

// A write that cannot complete leaves the previous output untouched and no
// staging file behind; whatever sits at the output's ".tmp" name is neither
// in the way nor touched.
TEST_F(PictorPipe, AFailedWriteKeepsThePreviousOutput) {
    Pictor pictor(dir_);
    const fs::path output = out_ / "kept.png";
    write_file(output, "previous icon");
    fs::create_directories(out_ / "kept.png.tmp");
    write_file(out_ / "kept.png.tmp" / "inside", "precious");
    fs::create_directories(out_ / "dir-output");
    write_file(out_ / "dir-output" / "inside", "also precious");

    int status = -1;
    const auto replies = pictor.run(line(src_ / "notes.txt", output, "16") +
                                        line(src_ / "notes.txt", out_ / "dir-output", "16"),
                                    status);
    const std::string source = (src_ / "notes.txt").string();
    EXPECT_EQ(replies, (std::vector<std::string>{"OK\t" + output.string(),
                                                 "ERR\t" + source + "\twrite-failed:Is a directory"}));
    EXPECT_EQ(status, 0);
    expect_icon(output, 16, green);
    EXPECT_EQ(read_file(out_ / "kept.png.tmp" / "inside"), "precious");
    EXPECT_EQ(read_file(out_ / "dir-output" / "inside"), "also precious");
    EXPECT_FALSE(fs::exists(out_ / "dir-output.tmp"));
    std::size_t entries = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator(out_)) ++entries;
    EXPECT_EQ(entries, 3u) << "a staging file was left behind";
}

}  // namespace

namespace {

// The name a launcher gives is looked for in every theme of the chain and
// among the loose icons before any generic icon; the main theme having the
// generic executable icon must not hide an application's own icon.
TEST_F(PictorPipe, FindsTheLaunchersOwnIconBeforeAnyGenericOne) {
    Pictor pictor(dir_);
    struct Case {
        std::string icon_entry;
        Rgba colour;
    };
    const std::vector<Case> cases = {
        {"Icon=fixture-app\n", magenta},        // only in hicolor
        {"Icon=fixture-logo\n", purple},        // only among the loose icons
        {"Icon=fixture-logo.png\n", purple},    // written with its extension
        {"Icon=no-such-icon\n", orange},        // nothing named: the generic icon
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].icon_entry);
        const fs::path launcher = src_ / ("launcher" + std::to_string(i) + ".desktop");
        write_file(launcher, "[Desktop Entry]\nType=Application\n" + cases[i].icon_entry);
        const fs::path output = out_ / ("launcher" + std::to_string(i) + ".png");
        pictor.send(line(launcher, output, "48"));
        EXPECT_EQ(pictor.read_line(), "OK\t" + output.string());
        expect_icon(output, 48, cases[i].colour);
    }
    // The same for a file: its own type's icon in hicolor beats the main
    // theme's generic text icon.
    pictor.send(line(src_ / "notes.txt", out_ / "notes.png", "48"));
    EXPECT_EQ(pictor.read_line(), "OK\t" + (out_ / "notes.png").string());
    expect_icon(out_ / "notes.png", 48, dark_green);
}

// Icon= paths that are no regular file are never read: a FIFO would block the
// program, /dev/stdin would swallow the following requests. They answer as a
// missing icon, and the requests behind them are answered too.
TEST_F(PictorPipe, IconPathsThatAreNoRegularFileAnswerAsMissing) {
    Pictor pictor(dir_);
    const fs::path fifo = src_ / "icon.fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const fs::path source_fifo = src_ / "named.txt";
    ASSERT_EQ(::mkfifo(source_fifo.c_str(), 0600), 0);
    // A FIFO posing as a themed icon in the user's own icon folder.
    fs::create_directories(dir_ / ".icons/hicolor/48x48/apps");
    ASSERT_EQ(::mkfifo((dir_ / ".icons/hicolor/48x48/apps/fifo-icon.png").c_str(), 0600), 0);
    const std::vector<std::string> targets = {fifo.string(), "/dev/stdin", "/dev/zero", src_.string(),
                                              (src_ / "absent.png").string(), "fifo-icon"};
    std::string input;
    for (std::size_t i = 0; i < targets.size(); ++i) {
        const fs::path launcher = src_ / ("odd" + std::to_string(i) + ".desktop");
        write_file(launcher, "[Desktop Entry]\nIcon=" + targets[i] + "\n");
        input += line(launcher, out_ / ("odd" + std::to_string(i) + ".png"), "32");
    }
    input += line(source_fifo, out_ / "named.png", "16");
    input += line(src_ / "Folder", out_ / "after.png", "16");
    const auto started = std::chrono::steady_clock::now();
    pictor.send(input);
    for (std::size_t i = 0; i < targets.size(); ++i) {
        SCOPED_TRACE(targets[i]);
        const fs::path output = out_ / ("odd" + std::to_string(i) + ".png");
        EXPECT_EQ(pictor.read_line(std::chrono::seconds(5)), "OK\t" + output.string());
        expect_icon(output, 32, orange);
    }
    EXPECT_EQ(pictor.read_line(std::chrono::seconds(5)), "OK\t" + (out_ / "named.png").string());
    expect_icon(out_ / "named.png", 16, green);
    EXPECT_EQ(pictor.read_line(std::chrono::seconds(5)), "OK\t" + (out_ / "after.png").string());
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
    std::vector<std::string> rest;
    EXPECT_EQ(pictor.finish(rest), 0);
    EXPECT_TRUE(rest.empty());
}

// A small file can declare an enormous image. Past the bound it is refused
// from its header; below it, it is scaled while it is read, so memory follows
// the requested size, not the image's.
TEST_F(PictorPipe, HugeIconImagesCostNoMoreThanTheRequestedSize) {
    constexpr Rgba teal{0, 200, 200, 255};
    write_flat_png(src_ / "huge.png", 20000, 20000, teal);
    write_flat_png(src_ / "big.png", 6000, 6000, teal);
    write_file(src_ / "huge.desktop", "[Desktop Entry]\nIcon=" + (src_ / "huge.png").string() + "\n");
    write_file(src_ / "big.desktop", "[Desktop Entry]\nIcon=" + (src_ / "big.png").string() + "\n");
    Pictor pictor(dir_);

    const auto started = std::chrono::steady_clock::now();
    pictor.send(line(src_ / "huge.desktop", out_ / "huge.png", "64"));
    EXPECT_EQ(pictor.read_line(), "OK\t" + (out_ / "huge.png").string());
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(3));
    expect_icon(out_ / "huge.png", 64, orange);

    pictor.send(line(src_ / "big.desktop", out_ / "big.png", "64"));
    EXPECT_EQ(pictor.read_line(), "OK\t" + (out_ / "big.png").string());
    expect_icon(out_ / "big.png", 64, teal);
    // Decoding the 6000 x 6000 image whole would take 137 MiB.
    const long peak = pictor.peak_rss_kib();
    EXPECT_GT(peak, 0);
    EXPECT_LT(peak, 100 * 1024) << "peak resident memory in KiB";
}

// A line without a line feed is not kept beyond the line limit: the program
// refuses it once it ends and answers the next request.
TEST_F(PictorPipe, RefusesAnOverlongLineWithinBoundedMemory) {
    Pictor pictor(dir_);
    const std::string block(1 << 20, 'q');
    for (int i = 0; i < 64; ++i) pictor.send(block);
    pictor.send("\n" + line(src_ / "Folder", out_ / "after.png", "16"));
    EXPECT_EQ(pictor.read_line(), "ERR\t" + std::string(64 * 1024, 'q') + "\tbad-request-format");
    EXPECT_EQ(pictor.read_line(), "OK\t" + (out_ / "after.png").string());
    const long peak = pictor.peak_rss_kib();
    EXPECT_GT(peak, 0);
    EXPECT_LT(peak, 48 * 1024) << "peak resident memory in KiB";
    std::vector<std::string> rest;
    EXPECT_EQ(pictor.finish(rest), 0);
    EXPECT_TRUE(rest.empty());
}

// Output names up to the file system's limit are written; the staging file
// never needs a longer name than the output.
TEST_F(PictorPipe, WritesOutputsWithTheLongestFileNames) {
    Pictor pictor(dir_);
    std::string input;
    std::vector<std::string> expected;
    for (const std::size_t length : {245u, 251u, 255u}) {
        const fs::path output = out_ / (std::string(length - 4, 'n') + ".png");
        input += line(src_ / "Folder", output, "16");
        expected.push_back("OK\t" + output.string());
    }
    int status = -1;
    EXPECT_EQ(pictor.run(input, status), expected);
    EXPECT_EQ(status, 0);
    std::size_t files = 0;
    for (const auto& entry : fs::directory_iterator(out_)) {
        EXPECT_EQ(entry.path().extension(), ".png") << entry.path();
        ++files;
    }
    EXPECT_EQ(files, 3u);
}

}  // namespace

namespace {

// White space before a line's first character does not count against the
// line limit: trimmed away in any case, it cannot make a line go unanswered.
TEST_F(PictorPipe, LeadingBlanksOfALongLineDoNotHideItsContent) {
    Pictor pictor(dir_);
    const std::string blanks = std::string(40 * 1024, ' ') + std::string(20 * 1024, '\t') + std::string(8 * 1024, '\r');
    std::string wide_blanks;
    for (int i = 0; i < 30 * 1024; ++i) wide_blanks += "\u3000";  // 90 KiB of ideographic spaces
    const std::string request = line(src_ / "Folder", out_ / "padded.png", "16");
    // Each reply is read before the next line is sent: the first one is
    // larger than a pipe holds.
    pictor.send(blanks + std::string(70 * 1024, 'q') + "\n");  // cut after 64 KiB of content
    EXPECT_EQ(pictor.read_line(std::chrono::seconds(5)), "ERR\t" + std::string(64 * 1024, 'q') + "\tbad-request-format");
    pictor.send(wide_blanks + "x\n");  // one short field
    EXPECT_EQ(pictor.read_line(std::chrono::seconds(5)), "ERR\tx\tbad-request-format");
    pictor.send(blanks + wide_blanks + "\n" + blanks + request);  // blank however long; then a request
    EXPECT_EQ(pictor.read_line(std::chrono::seconds(5)), "OK\t" + (out_ / "padded.png").string());
    std::vector<std::string> rest;
    EXPECT_EQ(pictor.finish(rest), 0);
    EXPECT_TRUE(rest.empty());
}

}  // namespace

namespace {

// An entry of the user's own theme that is no loadable icon file does not end
// the lookup: the next directory, the next theme and the generic names are
// still tried before the drawn page.
TEST_F(PictorPipe, BrokenEntriesOfTheUsersThemeAreSkipped) {
    const fs::path user_icons = dir_ / "data" / "icons";
    const std::string fixture_app =
        read_file(fs::path(PICTOR_FIXTURES) / "share/icons/hicolor/48x48/apps/fixture-app.png");
    ASSERT_GT(fixture_app.size(), 60u);
    struct Case {
        std::string kind;
        std::function<void(const fs::path&)> make;
    };
    const std::vector<Case> cases = {
        {"dangling link", [&](const fs::path& p) { fs::create_symlink(dir_ / "nowhere.png", p); }},
        {"link loop", [&](const fs::path& p) { fs::create_symlink(p, p); }},
        {"link to a FIFO",
         [&](const fs::path& p) {
             if (!fs::exists(dir_ / "pipe")) {
                 ASSERT_EQ(::mkfifo((dir_ / "pipe").c_str(), 0600), 0);
             }
             fs::create_symlink(dir_ / "pipe", p);
         }},
        {"empty file", [&](const fs::path& p) { write_file(p, ""); }},
        {"truncated PNG", [&](const fs::path& p) { write_file(p, fixture_app.substr(0, fixture_app.size() / 2)); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.kind);
        fs::remove_all(user_icons);
        fs::remove(dir_ / "pipe");
        // The launcher's own name: the installed icon in the next directory.
        fs::create_directories(user_icons / "hicolor/48x48/apps");
        c.make(user_icons / "hicolor/48x48/apps/fixture-app.png");
        // A name only the user's theme has: the generic application icon.
        c.make(user_icons / "hicolor/48x48/apps/user-only.png");
        // A type icon of the main theme: the inherited theme's icon.
        fs::create_directories(user_icons / "Adwaita/48x48/mimetypes");
        c.make(user_icons / "Adwaita/48x48/mimetypes/text-plain.png");
        write_file(src_ / "user-only.desktop", "[Desktop Entry]\nIcon=user-only\n");

        Pictor pictor(dir_);
        const auto started = std::chrono::steady_clock::now();
        pictor.send(line(src_ / "editor.desktop", out_ / "app.png", "48") +
                    line(src_ / "user-only.desktop", out_ / "user-only.png", "48") +
                    line(src_ / "notes.txt", out_ / "notes.png", "48"));
        EXPECT_EQ(pictor.read_line(std::chrono::seconds(5)), "OK\t" + (out_ / "app.png").string());
        EXPECT_EQ(pictor.read_line(std::chrono::seconds(5)), "OK\t" + (out_ / "user-only.png").string());
        EXPECT_EQ(pictor.read_line(std::chrono::seconds(5)), "OK\t" + (out_ / "notes.png").string());
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
        expect_icon(out_ / "app.png", 48, magenta);
        expect_icon(out_ / "user-only.png", 48, orange);
        expect_icon(out_ / "notes.png", 48, dark_green);
    }
}

}  // namespace

namespace {

// Sanitized builds run the program several times slower.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr int slowdown = 4;
#else
constexpr int slowdown = 1;
#endif

// A flat grey JPEG, written row by row.
void write_flat_jpeg(const fs::path& file, int width, int height, int grey) {
    FILE* f = std::fopen(file.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    jpeg_compress_struct cinfo{};
    jpeg_error_mgr jerr{};
    cinfo.err = jpeg_std_error(&jerr);
    jpeg_create_compress(&cinfo);
    jpeg_stdio_dest(&cinfo, f);
    cinfo.image_width = static_cast<JDIMENSION>(width);
    cinfo.image_height = static_cast<JDIMENSION>(height);
    cinfo.input_components = 1;
    cinfo.in_color_space = JCS_GRAYSCALE;
    jpeg_set_defaults(&cinfo);
    jpeg_set_quality(&cinfo, 50, TRUE);
    jpeg_start_compress(&cinfo, TRUE);
    std::vector<JSAMPLE> row(static_cast<std::size_t>(width), static_cast<JSAMPLE>(grey));
    JSAMPROW rows[] = {row.data()};
    while (cinfo.next_scanline < cinfo.image_height) jpeg_write_scanlines(&cinfo, rows, 1);
    jpeg_finish_compress(&cinfo);
    jpeg_destroy_compress(&cinfo);
    std::fclose(f);
}

// A flat grey TIFF, deflated, written row by row.
void write_flat_tiff(const fs::path& file, int width, int height, int grey) {
    TIFF* tiff = TIFFOpen(file.c_str(), "w");
    ASSERT_NE(tiff, nullptr);
    TIFFSetField(tiff, TIFFTAG_IMAGEWIDTH, width);
    TIFFSetField(tiff, TIFFTAG_IMAGELENGTH, height);
    TIFFSetField(tiff, TIFFTAG_BITSPERSAMPLE, 8);
    TIFFSetField(tiff, TIFFTAG_SAMPLESPERPIXEL, 3);
    TIFFSetField(tiff, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB);
    TIFFSetField(tiff, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    TIFFSetField(tiff, TIFFTAG_COMPRESSION, COMPRESSION_ADOBE_DEFLATE);
    TIFFSetField(tiff, TIFFTAG_ROWSPERSTRIP, 64);
    std::vector<std::uint8_t> row(static_cast<std::size_t>(width) * 3, static_cast<std::uint8_t>(grey));
    for (int y = 0; y < height; ++y) {
        ASSERT_EQ(TIFFWriteScanline(tiff, row.data(), static_cast<std::uint32_t>(y), 0), 1);
    }
    TIFFClose(tiff);
}

// Circles behind a blur, `count` of them.
std::string blurred_circles_svg(int count) {
    std::string svg = "<svg xmlns='http://www.w3.org/2000/svg' width='512' height='512'>"
                      "<filter id='b'><feGaussianBlur stdDeviation='30'/></filter>";
    for (int i = 0; i < count; ++i) {
        svg += "<circle cx='" + std::to_string(i * 37 % 512) + "' cy='" + std::to_string(i * 91 % 512) +
               "' r='60' fill='#" + std::to_string(100000 + i % 899999) + "' filter='url(#b)'/>";
    }
    return svg + "</svg>";
}

// A small file whose every level draws the one below it twice: 2^levels circles.
std::string doubling_uses_svg(int levels) {
    std::string svg = "<svg xmlns='http://www.w3.org/2000/svg' xmlns:xlink='http://www.w3.org/1999/xlink' "
                      "width='512' height='512'><defs><circle id='u0' r='200' cx='256' cy='256' fill='#0c0'/>";
    for (int i = 1; i <= levels; ++i) {
        const std::string below = "#u" + std::to_string(i - 1);
        svg += "<g id='u" + std::to_string(i) + "'><use xlink:href='" + below + "'/><use xlink:href='" + below +
               "' x='1'/></g>";
    }
    return svg + "</defs><use xlink:href='#u" + std::to_string(levels) + "'/></svg>";
}

// A drawing of `count` rectangles that each cover all of it, the last one
// in `fill`, their outlines dashed into tiny pieces.
std::string dashed_rectangles_svg(int count, const std::string& fill) {
    std::string svg = "<svg xmlns='http://www.w3.org/2000/svg' width='512' height='512'>";
    for (int i = 0; i < count; ++i) {
        svg += "<rect width='512' height='512' fill='" + (i + 1 == count ? fill : "#" + std::to_string(100000 + i)) +
               "' stroke='#000' stroke-width='9' stroke-dasharray='0.001'/>";
    }
    return svg + "</svg>";
}

struct TimedReply {
    std::string reply;
    long elapsed_ms = 0;
};

// Icons that cost far more than their size: each request, and an ordinary
// one sent right behind it, is answered within a second, and no process of
// the program grows by more than 64 MiB on the way.
TEST_F(PictorPipe, TheCostOfAnIconIsBoundedByItsSize) {
    write_file(src_ / "blur.svg", blurred_circles_svg(16000));
    write_file(src_ / "huge.svg", blurred_circles_svg(240000));
    write_file(src_ / "uses.svg", doubling_uses_svg(24));
    write_flat_jpeg(src_ / "big.jpg", 8192, 8192, 200);
    write_flat_tiff(src_ / "big.tif", 8192, 8192, 200);
    write_flat_jpeg(src_ / "small.jpg", 300, 200, 200);
    write_file(src_ / "dashes.svg", dashed_rectangles_svg(40, "#c8c8c8"));
    ASSERT_GT(fs::file_size(src_ / "blur.svg"), 1u << 20);
    ASSERT_GT(fs::file_size(src_ / "huge.svg"), 15u << 20);
    ASSERT_LT(fs::file_size(src_ / "uses.svg"), 2048u);
    constexpr Rgba grey{200, 200, 200, 255};
    struct Case {
        std::string file;
        std::optional<Rgba> colour;  // nothing: either the image or the generic icon
    };
    const std::vector<Case> cases = {
        {"blur.svg", std::nullopt}, {"huge.svg", orange}, {"uses.svg", std::nullopt},
        {"big.jpg", grey},          {"big.tif", orange},  {"small.jpg", grey},
        {"dashes.svg", std::nullopt},
    };
    for (const auto& c : cases) {
        write_file(src_ / (c.file + ".desktop"), "[Desktop Entry]\nIcon=" + (src_ / c.file).string() + "\n");
    }

    // Run in a child of this test, whose record of its descendants' largest
    // resident size then covers only this program and its helpers.
    int report[2];
    ASSERT_EQ(::pipe(report), 0);
    const pid_t runner = ::fork();
    ASSERT_GE(runner, 0);
    if (runner == 0) {
        ::close(report[0]);
        std::ostringstream out;
        {
            Pictor pictor(dir_);
            const auto timed = [&](const std::string& request_line, int replies) {
                const auto started = std::chrono::steady_clock::now();
                pictor.send(request_line);
                std::vector<TimedReply> got;
                for (int i = 0; i < replies; ++i) {
                    auto reply = pictor.read_line(std::chrono::seconds(120));
                    got.push_back({reply.value_or("(none)"),
                                   static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                         std::chrono::steady_clock::now() - started)
                                                         .count())});
                }
                return got;
            };
            timed(line(src_ / "Folder", out_ / "warm.png", "64"), 1);
            out << pictor.peak_rss_kib() << "\n";
            for (const auto& c : cases) {
                for (const auto& r : timed(line(src_ / (c.file + ".desktop"), out_ / (c.file + ".png"), "64") +
                                               line(src_ / "Folder", out_ / (c.file + "-after.png"), "16"),
                                           2)) {
                    out << r.elapsed_ms << "\t" << r.reply << "\n";
                }
            }
            std::vector<std::string> rest;
            pictor.finish(rest);
        }
        rusage usage{};
        ::getrusage(RUSAGE_CHILDREN, &usage);
        out << usage.ru_maxrss << "\n";
        const std::string text = out.str();
        ::write(report[1], text.data(), text.size());
        ::_exit(0);
    }
    ::close(report[1]);
    std::string text;
    char buf[4096];
    for (ssize_t n; (n = ::read(report[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
    ::close(report[0]);
    ::waitpid(runner, nullptr, 0);

    std::istringstream in(text);
    long baseline_kib = -1;
    in >> baseline_kib;
    in.ignore();
    ASSERT_GT(baseline_kib, 0) << text;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        for (const auto& output : {c.file + ".png", c.file + "-after.png"}) {
            std::string entry;
            ASSERT_TRUE(std::getline(in, entry)) << text;
            const auto tab = entry.find('\t');
            const long elapsed_ms = std::stol(entry.substr(0, tab));
            EXPECT_EQ(entry.substr(tab + 1), "OK\t" + (out_ / output).string());
            EXPECT_LE(elapsed_ms, (output == c.file + ".png" ? 1000 : 1250) * slowdown) << output;
        }
        if (c.colour) {
            expect_icon(out_ / (c.file + ".png"), 64, *c.colour);
        } else {
            const auto png = decode_png(out_ / (c.file + ".png"));
            ASSERT_TRUE(png.has_value());
            EXPECT_EQ(png->width, 64);
        }
        expect_icon(out_ / (c.file + "-after.png"), 16, blue);
    }
    long largest_kib = -1;
    in >> largest_kib;
    EXPECT_GT(largest_kib, 0);
    // A sanitizer's own memory has no bound, and the program sets none there.
    if (slowdown == 1) {
        EXPECT_LE(largest_kib - baseline_kib, 64 * 1024) << "KiB above the first request's peak of " << baseline_kib;
    }
}

}  // namespace
