#!/usr/bin/python3
"""A naive icon renderer on GdkPixbuf, the yardstick for pictor's speed.

Same protocol and the same steps as pictor: one request per line on standard
input ("source<TAB>output<TAB>size"), the theme directories indexed once, the
icon chosen by kind (folder, launcher, executable, MIME type from name and
first bytes), loaded at the requested size, saved as PNG to a temporary file
in the output's directory and renamed; one "OK"/"ERR" line per request.
"""
import os
import stat
import sys

import gi

gi.require_version("GdkPixbuf", "2.0")
gi.require_version("Gio", "2.0")
from gi.repository import GdkPixbuf, Gio  # noqa: E402

THEMES = ("Adwaita", "hicolor")
EXTENSIONS = ("png", "svg", "xpm")


def index_themes():
    """name -> [(nominal size, path)] over the themes in order, then pixmaps."""
    data_dirs = os.environ.get("XDG_DATA_DIRS", "/usr/local/share:/usr/share").split(":")
    chain = []
    for theme in THEMES:
        found = {}
        for base in data_dirs:
            root = os.path.join(base, "icons", theme)
            for dirpath, _, files in os.walk(root):
                rel = os.path.relpath(dirpath, root).split(os.sep)[0]
                digits = rel.split("x")[0]
                nominal = int(digits) if digits.isdigit() else (512 if rel == "scalable" else 0)
                if "@" in rel or nominal == 0:
                    continue
                for f in files:
                    name, _, ext = f.rpartition(".")
                    if ext in EXTENSIONS:
                        found.setdefault(name, []).append((nominal, os.path.join(dirpath, f)))
        chain.append(found)
    loose = {}
    for base in data_dirs:
        d = os.path.join(base, "pixmaps")
        for f in os.listdir(d) if os.path.isdir(d) else ():
            name, _, ext = f.rpartition(".")
            if ext in EXTENSIONS:
                loose.setdefault(name, [(0, os.path.join(d, f))])
    chain.append(loose)
    return chain


def icon_names(source):
    try:
        st = os.stat(source)
    except OSError:
        st = None
    if st and stat.S_ISDIR(st.st_mode):
        return None, ["folder"]
    if st and stat.S_ISREG(st.st_mode):
        if source.endswith(".desktop"):
            for line in open(source, encoding="utf-8", errors="replace"):
                if line.startswith("Icon="):
                    icon = line[5:].strip()
                    if icon.startswith("/"):
                        return icon, ["application-x-executable"]
                    return None, [icon, "application-x-executable"]
        elif st.st_mode & 0o111:
            return None, ["application-x-executable"]
        with open(source, "rb") as f:
            head = f.read(4096)
    else:
        head = None
    ctype, _ = Gio.content_type_guess(os.path.basename(source), head)
    return None, [n for n in Gio.content_type_get_icon(ctype).get_names() if not n.endswith("-symbolic")]


def find(chain, names, size):
    for name in names:
        for theme in chain:
            hits = theme.get(name)
            if hits:
                return min(hits, key=lambda hit: abs(hit[0] - size))[1]
    return None


def main():
    chain = index_themes()
    for raw in sys.stdin.buffer:
        source, output, size = raw.decode().rstrip("\n").split("\t")
        size = int(size)
        path, names = icon_names(source)
        path = path or find(chain, names, size)
        try:
            pixbuf = GdkPixbuf.Pixbuf.new_from_file_at_scale(path, size, size, False)
            temporary = output + ".tmp"
            pixbuf.savev(temporary, "png", [], [])
            os.rename(temporary, output)
            reply = "OK\t" + output
        except Exception as error:  # noqa: BLE001
            reply = "ERR\t%s\t%s" % (source, error)
        sys.stdout.write(reply + "\n")
        sys.stdout.flush()


main()
