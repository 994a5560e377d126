// Which icon stands for a file or application, and where that icon lives in
// the installed freedesktop icon themes. Used by the renderer.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace pictor {

// What to show for a source path: an image file named directly (the Icon= of a
// launcher given as a path), else themed icon names, most specific first; the
// generic names come last.
struct IconChoice {
    std::optional<std::string> image_file;
    std::vector<std::string> names;
};

// Directory: the folder icon. Launcher (.desktop): its Icon= entry.
// Executable file: the executable icon. Anything else, existing or not: the
// icon of its MIME type as the shared MIME database guesses it from the name
// and, for a readable regular file, its first bytes; then the generic icon of
// that type.
IconChoice choose_icon(const std::string& source);

// The directories searched for icon themes and loose icons, read from HOME,
// XDG_DATA_HOME and XDG_DATA_DIRS.
struct IconSearchPath {
    std::vector<std::string> theme_dirs;   // each may hold <theme>/index.theme
    std::vector<std::string> pixmap_dirs;  // loose icons outside any theme

    static IconSearchPath from_environment();
};

// The freedesktop icon lookup over one theme and the themes it inherits, with
// hicolor last, then the loose icons. Theme descriptions are read once; the
// icon files of a theme are listed once, on its first lookup, and kept.
class IconThemes {
public:
    IconThemes(IconSearchPath search, std::string theme, std::vector<std::string> extensions);
    ~IconThemes();
    IconThemes(const IconThemes&) = delete;
    IconThemes& operator=(const IconThemes&) = delete;

    // Offers `take` the icon files of `names` in the lookup's order until it
    // takes one, and tells whether it did. Each name is looked for in every
    // theme of the chain, nearest size first, and among the loose icons
    // before the next name is tried; a file that `take` refuses (not a
    // loadable icon) only moves the lookup on to the next file.
    bool find(const std::vector<std::string>& names, int size,
              const std::function<bool(const std::string& file)>& take) const;

private:
    struct Theme;
    struct FileIndex;
    const Theme* load_theme(const std::string& name);
    bool lookup_in(const Theme& theme, const std::string& name, int size,
                   const std::function<bool(const std::string&)>& take) const;
    bool lookup_loose(const std::string& name, const std::function<bool(const std::string&)>& take) const;

    IconSearchPath search_;
    std::vector<std::string> extensions_;
    std::vector<const Theme*> chain_;
    std::map<std::string, std::unique_ptr<Theme>> themes_;
    mutable std::unique_ptr<FileIndex> loose_;  // listed on first use
};

}  // namespace pictor
