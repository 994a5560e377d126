/*
 * Turns a source path into an icon choice, and finds the files for icon names in the installed
 * themes. Paths are classified by file type, launcher entry or MIME guess; theme descriptions and
 * launchers go through the same small key-file parser. Constructing IconThemes loads every theme
 * of the inheritance chain, and chain_ then points at objects owned by themes_. Lookups walk that
 * chain and then the loose icons, using directory listings that are made on first need and cached
 * behind mutable members. Candidate paths go to the caller's callback, whose answer ends or
 * continues the search.
 */
#include "icon_lookup.hpp"

#include "regular_file.hpp"

#include <dirent.h>
#include <sys/stat.h>

#include <gio/gio.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <set>
#include <tuple>
#include <unordered_map>

namespace pictor {

namespace {

// Enough for the MIME magic rules and for any real launcher file.
constexpr std::size_t sniff_bytes = 4096;
constexpr std::size_t launcher_max_bytes = 64 * 1024;

// The size test must come first: without it the subtraction would wrap for a short string and
// substr would throw.
bool ends_with(std::string_view s, std::string_view suffix) {
    return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// Strips blanks and the carriage return of CRLF files. A string of nothing else gives an empty
// view; the early return is needed because substr at npos would throw.
std::string_view trim_ascii(std::string_view s) {
    const auto first = s.find_first_not_of(" \t\r");
    if (first == std::string_view::npos) return {};
    const auto last = s.find_last_not_of(" \t\r");
    return s.substr(first, last - first + 1);
}

constexpr std::size_t theme_index_max_bytes = 1024 * 1024;

std::optional<std::string> read_head(const std::string& path, std::size_t limit) {
    return read_regular_file(path, limit, ReadLimit::head);
}

// Key-value groups of a desktop-entry style file (launchers, index.theme).
using KeyFile = std::map<std::string, std::map<std::string, std::string>>;

// Parses line by line into groups. `current` can point into the map because std::map never moves
// its nodes when others are inserted. Lines that fit no rule are dropped, so malformed input gives
// fewer entries, not an error.
KeyFile parse_key_file(std::string_view text) {
    KeyFile groups;
    std::map<std::string, std::string>* current = nullptr;
    std::size_t pos = 0;
    while (pos < text.size()) {
        auto eol = text.find('\n', pos);
        // A last line without a newline still counts; pos then ends one past the size, which stops
        // the loop.
        if (eol == std::string_view::npos) eol = text.size();
        const std::string_view line = trim_ascii(text.substr(pos, eol - pos));
        pos = eol + 1;
        if (line.empty() || line.front() == '#') continue;
        if (line.front() == '[' && line.back() == ']') {
            // A group header that appears twice continues the first group, since operator[]
            // returns the existing map.
            current = &groups[std::string(line.substr(1, line.size() - 2))];
            continue;
        }
        const auto eq = line.find('=');
        // Entries before the first group header have nowhere to go and are ignored, as are lines
        // without an equals sign.
        if (current == nullptr || eq == std::string_view::npos) continue;
        const std::string key(trim_ascii(line.substr(0, eq)));
        // The first value of a repeated key wins, as try_emplace leaves an existing entry alone.
        // Only the first equals sign splits, so "Exec=a b=c" gives the key "Exec" and the value "a
        // b=c". Localized keys such as "Icon[de]" stay separate keys.
        current->try_emplace(key, std::string(trim_ascii(line.substr(eq + 1))));
    }
    return groups;
}

// A missing group, a missing key and an empty value all come back as an empty string; callers
// treat the three alike.
std::string lookup_key(const KeyFile& file, const std::string& group, const std::string& key) {
    const auto g = file.find(group);
    if (g == file.end()) return {};
    const auto k = g->second.find(key);
    return k == g->second.end() ? std::string() : k->second;
}

// Items are trimmed and empty ones dropped: "a, b,,c," split at commas gives a, b and c.
std::vector<std::string> split_list(std::string_view s, char sep) {
    std::vector<std::string> out;
    std::size_t start = 0;
    // The bound is inclusive, so start may equal the size after a trailing separator; find then
    // fails, the empty item is dropped and the next start ends the loop.
    while (start <= s.size()) {
        auto end = s.find(sep, start);
        if (end == std::string_view::npos) end = s.size();
        const auto item = trim_ascii(s.substr(start, end - start));
        if (!item.empty()) out.emplace_back(item);
        start = end + 1;
    }
    return out;
}

// Reads a whole decimal number or returns the fallback: "48" gives 48, while "48px", "2.5", an
// empty string and values outside int give the fallback.
int to_int(const std::string& s, int fallback) {
    if (s.empty()) return fallback;
    char* end = nullptr;
    // strtol reports overflow only through errno and never clears it, so an older error would
    // otherwise be mistaken for one of this call.
    errno = 0;
    const long v = std::strtol(s.c_str(), &end, 10);
    if (errno != 0 || *end != '\0' || v < INT_MIN || v > INT_MAX) return fallback;
    return static_cast<int>(v);
}

// Appends the names in the order GIO lists them, which find later uses as the order of preference.
// The strings belong to the icon, so they are copied before it is released.
void add_mime_icon_names(const char* content_type, std::vector<std::string>& names) {
    GIcon* icon = g_content_type_get_icon(content_type);
    if (icon != nullptr && G_IS_THEMED_ICON(icon)) {
        for (const char* const* n = g_themed_icon_get_names(G_THEMED_ICON(icon)); *n != nullptr; ++n) {
            // Monochrome variants only fit symbolic UI use, not document icons.
            if (!ends_with(*n, "-symbolic")) names.emplace_back(*n);
        }
    }
    if (icon != nullptr) g_object_unref(icon);
}

// Guesses the type from the last path component and, if given, the first bytes. Without bytes GIO
// gets a null pointer and size 0 and goes by the name alone. The guess is used even when GIO marks
// it uncertain.
std::vector<std::string> mime_icon_names(const std::string& source, const std::optional<std::string>& head) {
    const auto slash = source.rfind('/');
    const std::string base = slash == std::string::npos ? source : source.substr(slash + 1);
    gboolean uncertain = FALSE;
    const auto* data = head ? reinterpret_cast<const guchar*>(head->data()) : nullptr;
    const gsize size = head ? head->size() : 0;
    // A source ending in a slash has an empty last component, which is passed as null, meaning
    // that no file name is known.
    gchar* type = g_content_type_guess(base.empty() ? nullptr : base.c_str(), data, size, &uncertain);
    std::vector<std::string> names;
    if (type != nullptr) {
        add_mime_icon_names(type, names);
        g_free(type);
    }
    return names;
}

// The Icon= entry of a launcher: an image path or a themed name; names are
// sometimes written with an image extension, which is not part of the name.
std::optional<IconChoice> launcher_icon(const std::string& source) {
    // No result, whether from an unreadable file or a missing Icon entry, makes choose_icon fall
    // back to the MIME icon.
    const auto text = read_head(source, launcher_max_bytes);
    if (!text) return std::nullopt;
    const std::string icon = lookup_key(parse_key_file(*text), "Desktop Entry", "Icon");
    if (icon.empty()) return std::nullopt;
    IconChoice choice;
    // Only an absolute path is taken as an image file; anything else is handled as a themed name.
    if (icon.front() == '/') {
        choice.image_file = icon;
    } else {
        std::string name = icon;
        for (const char* ext : {".png", ".svg", ".xpm"}) {
            // Each suffix in the list is four characters long, which is what the fixed 4 relies
            // on; a longer extension added here would need its own length. "editor.png" becomes
            // "editor".
            if (ends_with(name, ext)) name.resize(name.size() - 4);
        }
        choice.names.push_back(name);
    }
    // Added in both cases, so there is still a name to look up when the image file or the themed
    // name leads nowhere.
    choice.names.emplace_back("application-x-executable");
    return choice;
}

}  // namespace

IconChoice choose_icon(const std::string& source) {
    struct stat st{};
    // c_str() ends at the first NUL, so stat would examine a different, shorter path than the one
    // given. Such a source is treated as not existing.
    const bool exists = source.find('\0') == std::string::npos && ::stat(source.c_str(), &st) == 0;
    if (exists && S_ISDIR(st.st_mode)) return IconChoice{std::nullopt, {"folder", "inode-directory"}};
    if (exists && S_ISREG(st.st_mode)) {
        // The launcher test precedes the execute-bit test because launchers are often marked
        // executable; they should still show their own icon. A launcher without a usable entry
        // skips the execute-bit branch and goes on to the MIME guess.
        if (ends_with(source, ".desktop")) {
            if (auto choice = launcher_icon(source)) return *choice;
        } else if ((st.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) != 0) {
            return IconChoice{std::nullopt, {"application-x-executable"}};
        }
        return IconChoice{std::nullopt, mime_icon_names(source, read_head(source, sniff_bytes))};
    }
    // Reached for missing paths and for FIFOs, sockets and devices, which are judged by name
    // alone, without reading from them.
    return IconChoice{std::nullopt, mime_icon_names(source, std::nullopt)};
}

IconSearchPath IconSearchPath::from_environment() {
    const auto env = [](const char* name) {
        const char* v = std::getenv(name);
        return v == nullptr ? std::string() : std::string(v);
    };
    IconSearchPath path;
    const std::string home = env("HOME");
    if (!home.empty()) path.theme_dirs.push_back(home + "/.icons");
    std::string data_home = env("XDG_DATA_HOME");
    // An unset and an empty variable count the same here, as env returns an empty string for both.
    // Without HOME there is no default and the user's entries are left out.
    if (data_home.empty() && !home.empty()) data_home = home + "/.local/share";
    if (!data_home.empty()) path.theme_dirs.push_back(data_home + "/icons");
    std::string data_dirs = env("XDG_DATA_DIRS");
    if (data_dirs.empty()) data_dirs = "/usr/local/share/:/usr/share/";
    // Trailing slashes go before the suffix is added, so "/usr/share/" gives "/usr/share/icons"
    // and "/usr/share/pixmaps". A lone "/" is kept.
    for (std::string dir : split_list(data_dirs, ':')) {
        while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
        path.theme_dirs.push_back(dir + "/icons");
        path.pixmap_dirs.push_back(dir + "/pixmaps");
    }
    return path;
}

// The icon files of a set of directories, by icon name: which directory holds
// the name with which extension. Built from one listing of each directory.
struct IconThemes::FileIndex {
    struct Hit {
        std::uint32_t directory;  // index into the lister's directory list
        std::uint32_t extension;  // index into the preferred extensions
    };
    std::unordered_map<std::string, std::vector<Hit>> names;

    // Adds one folder's files under the number chosen by the caller. A folder that cannot be
    // opened adds nothing, which is normal: a theme's directories need not exist under each of its
    // roots.
    void add_directory(const std::string& path, std::uint32_t directory, const std::vector<std::string>& extensions) {
        DIR* dir = ::opendir(path.c_str());
        if (dir == nullptr) return;
        while (const dirent* entry = ::readdir(dir)) {
            // Only what can be a regular file (directly or through a link) can
            // be an icon; FIFOs, sockets and devices are not listed at all.
            if (entry->d_type != DT_REG && entry->d_type != DT_LNK && entry->d_type != DT_UNKNOWN) continue;
            const std::string_view file = entry->d_name;
            const auto dot = file.rfind('.');
            // Skips files without an extension and those whose only dot leads the name, so no key
            // in the index is empty.
            if (dot == std::string_view::npos || dot == 0) continue;
            const std::string_view ext = file.substr(dot + 1);
            for (std::uint32_t e = 0; e < extensions.size(); ++e) {
                // The comparison is exact and case-sensitive. The name is cut at the last dot, so
                // "org.example.App.png" is listed as "org.example.App".
                if (ext == extensions[e]) {
                    names[std::string(file.substr(0, dot))].push_back({directory, e});
                    break;
                }
            }
        }
        ::closedir(dir);
    }
};

// One theme merged from all base directories that hold it: the folders come from `roots`, while
// sizes and parents come from a single index.theme.
struct IconThemes::Theme {
    enum class Kind { fixed, scalable, threshold };
    struct Directory {
        std::string subdir;
        int size = 0;
        int min_size = 0;
        int max_size = 0;
        int threshold = 2;
        Kind kind = Kind::threshold;
    };
    std::vector<std::string> roots;  // every <base>/<theme> that exists
    std::vector<Directory> directories;
    std::vector<std::string> parents;
    // Listed on the first lookup. A hit's directory number counts the listed
    // folders: directory by directory, each with its roots in order.
    mutable std::unique_ptr<FileIndex> index;

    // Lists every directory under every root once. The extensions matter only on that first call,
    // and hits store positions in that list, so each call must pass the same one; lookup_in always
    // passes extensions_.
    const FileIndex& files(const std::vector<std::string>& extensions) const {
        if (!index) {
            index = std::make_unique<FileIndex>();
            for (std::uint32_t d = 0; d < directories.size(); ++d) {
                for (std::uint32_t r = 0; r < roots.size(); ++r) {
                    index->add_directory(roots[r] + "/" + directories[d].subdir,
                                         d * static_cast<std::uint32_t>(roots.size()) + r, extensions);
                }
            }
        }
        return *index;
    }

    // Tells whether a directory serves the size without scaling beyond its stated range. A
    // threshold directory of size 48 with threshold 2 matches 46 to 50.
    bool matches(const Directory& d, int size) const {
        switch (d.kind) {
            case Kind::fixed: return d.size == size;
            case Kind::scalable: return d.min_size <= size && size <= d.max_size;
            case Kind::threshold: return d.size - d.threshold <= size && size <= d.size + d.threshold;
        }
        return false;
    }

    // Pixels between the requested size and the nearest one the directory serves, 0 for a match.
    // Asked for 32, a fixed 48 directory is 16 away and a threshold 48 directory with threshold 2
    // is 14 away; asked for 300, a scalable 16 to 256 one is 44 away.
    long distance(const Directory& d, int size) const {
        if (matches(d, size)) return 0;
        switch (d.kind) {
            case Kind::fixed: return std::labs(long(d.size) - size);
            case Kind::scalable:
                if (size < d.min_size) return long(d.min_size) - size;
                if (size > d.max_size) return long(size) - d.max_size;
                return 0;
            case Kind::threshold:
                if (size < d.size - d.threshold) return long(d.size) - d.threshold - size;
                if (size > d.size + d.threshold) return long(size) - d.size - d.threshold;
                return 0;
        }
        return LONG_MAX;
    }
};

IconThemes::IconThemes(IconSearchPath search, std::string theme, std::vector<std::string> extensions)
    : search_(std::move(search)), extensions_(std::move(extensions)) {
    // Depth-first over Inherits, each theme once; hicolor always closes the chain.
    std::set<std::string> seen;
    // Used as a stack, hence the reversed push of the parents below: with "Inherits=a,b", a is
    // popped first, and its own parents come before b.
    std::vector<std::string> pending{std::move(theme)};
    while (!pending.empty()) {
        const std::string name = pending.back();
        pending.pop_back();
        // Skipping hicolor here keeps it last even if it is the requested theme or an early
        // parent. The `seen` set also ends inheritance cycles.
        if (name == "hicolor" || !seen.insert(name).second) continue;
        const Theme* t = load_theme(name);
        if (t == nullptr) continue;
        chain_.push_back(t);
        for (auto it = t->parents.rbegin(); it != t->parents.rend(); ++it) pending.push_back(*it);
    }
    if (const Theme* hicolor = load_theme("hicolor")) chain_.push_back(hicolor);
}

// Defined here because destroying the unique_ptr members needs the complete Theme and FileIndex,
// which the header only declares.
IconThemes::~IconThemes() = default;

// Returns the theme, or null if no base directory has a readable index.theme for it. The result
// stays owned by themes_, and failures are cached as null entries too.
const IconThemes::Theme* IconThemes::load_theme(const std::string& name) {
    if (auto it = themes_.find(name); it != themes_.end()) return it->second.get();
    // The name becomes a path component, so names that would lead out of the base directory or
    // denote the directory itself are refused.
    if (name.empty() || name.find('/') != std::string::npos || name == "." || name == "..") return nullptr;
    auto theme = std::make_unique<Theme>();
    bool described = false;
    for (const auto& base : search_.theme_dirs) {
        const std::string root = base + "/" + name;
        struct stat st{};
        if (::stat(root.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
        theme->roots.push_back(root);
        // Later roots are still recorded, so icons a user adds to an installed theme are found,
        // but only the first readable description counts.
        if (described) continue;
        const auto text = read_regular_file(root + "/index.theme", theme_index_max_bytes, ReadLimit::whole_file);
        if (!text) continue;
        const KeyFile index = parse_key_file(*text);
        described = true;
        theme->parents = split_list(lookup_key(index, "Icon Theme", "Inherits"), ',');
        for (const auto& subdir : split_list(lookup_key(index, "Icon Theme", "Directories"), ',')) {
            // Only directories for scale 1 are used, and a missing Scale counts as 1. The distance
            // compares plain sizes and would not tell a scaled directory from an ordinary one.
            if (to_int(lookup_key(index, subdir, "Scale"), 1) != 1) continue;
            Theme::Directory d;
            d.subdir = subdir;
            d.size = to_int(lookup_key(index, subdir, "Size"), 0);
            // Also drops directories that are listed but have no group of their own, since their
            // Size reads as 0.
            if (d.size <= 0) continue;
            d.min_size = to_int(lookup_key(index, subdir, "MinSize"), d.size);
            d.max_size = to_int(lookup_key(index, subdir, "MaxSize"), d.size);
            d.threshold = to_int(lookup_key(index, subdir, "Threshold"), 2);
            const std::string type = lookup_key(index, subdir, "Type");
            d.kind = type == "Fixed" ? Theme::Kind::fixed
                     : type == "Scalable" ? Theme::Kind::scalable
                                          : Theme::Kind::threshold;
            theme->directories.push_back(std::move(d));
        }
    }
    // The pointer is taken before the move below; moving a unique_ptr leaves the object at its
    // address, so it stays valid.
    const Theme* result = described ? theme.get() : nullptr;
    themes_.emplace(name, described ? std::move(theme) : nullptr);
    return result;
}

// Ranks all files of this name by distance and offers them until one is taken. False means either
// that the theme lacks the name or that every file was refused.
bool IconThemes::lookup_in(const Theme& theme, const std::string& name, int size,
                          const std::function<bool(const std::string&)>& take) const {
    const FileIndex& files = theme.files(extensions_);
    const auto found = files.names.find(name);
    if (found == files.names.end()) return false;
    // The nearest size first; among equals the first directory of the
    // description, then the first base directory, then the preferred format.
    const std::uint32_t roots = static_cast<std::uint32_t>(theme.roots.size());
    std::vector<std::pair<long, FileIndex::Hit>> order;
    order.reserve(found->second.size());
    for (const auto& hit : found->second) {
        // Dividing a hit's number by the root count gives its directory, the remainder its root:
        // with 2 roots, number 7 is directory 3 under root 1. A hit implies at least one root, so
        // the divisor is not zero here.
        order.emplace_back(theme.distance(theme.directories[hit.directory / roots], size), hit);
    }
    std::sort(order.begin(), order.end(), [](const auto& a, const auto& b) {
        return std::tie(a.first, a.second.directory, a.second.extension) <
               std::tie(b.first, b.second.directory, b.second.extension);
    });
    for (const auto& [distance, hit] : order) {
        if (take(theme.roots[hit.directory % roots] + "/" + theme.directories[hit.directory / roots].subdir + "/" +
                 name + "." + extensions_[hit.extension])) {
            return true;
        }
    }
    return false;
}

// Loose icons have no stated size, so only directory order and then format preference decide.
bool IconThemes::lookup_loose(const std::string& name, const std::function<bool(const std::string&)>& take) const {
    if (!loose_) {
        auto index = std::make_unique<FileIndex>();
        for (std::uint32_t d = 0; d < search_.pixmap_dirs.size(); ++d) {
            index->add_directory(search_.pixmap_dirs[d], d, extensions_);
        }
        // Stored only when complete: if listing throws, loose_ stays null and the next call starts
        // again.
        loose_ = std::move(index);
    }
    const auto found = loose_->names.find(name);
    if (found == loose_->names.end()) return false;
    // Sorts a copy, because the index is shared by later lookups.
    std::vector<FileIndex::Hit> order = found->second;
    std::sort(order.begin(), order.end(), [](const FileIndex::Hit& a, const FileIndex::Hit& b) {
        return std::tie(a.directory, a.extension) < std::tie(b.directory, b.extension);
    });
    for (const auto& hit : order) {
        if (take(search_.pixmap_dirs[hit.directory] + "/" + name + "." + extensions_[hit.extension])) return true;
    }
    return false;
}

bool IconThemes::find(const std::vector<std::string>& names, int size,
                      const std::function<bool(const std::string&)>& take) const {
    for (const auto& name : names) {
        // Neither kind of name can be a key in the index, so both are passed over before any
        // directory is listed for them.
        if (name.empty() || name.find('/') != std::string::npos) continue;
        for (const Theme* theme : chain_) {
            if (lookup_in(*theme, name, size, take)) return true;
        }
        if (lookup_loose(name, take)) return true;
    }
    return false;
}

}  // namespace pictor
