#!/usr/bin/python3
"""Throughput of pictor against the naive GdkPixbuf renderer, side by side.

    pictor/bench/compare.py build/bin/pictor [--rounds N] [--also LABEL=PATH ...]

Builds one batch of 200 mixed requests (folders, launchers of the installed
applications, executables, ten kinds of files, a missing path; 16 to 256
pixels) against the installed icon themes, then runs both renderers on it in
alternating order. Each renderer first answers one warm-up request (start-up
and its one-time theme index are not timed), then the batch is written and
the time to the last reply is measured. Prints requests per second of each
(minimum, median and maximum over the rounds) and pictor's ratio to the
naive renderer. --also adds another build of pictor (an earlier one, say) to
the same rounds.
"""
import argparse
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SIZES = (16, 24, 32, 48, 64, 96, 128, 256)


def make_sources(root):
    src = os.path.join(root, "src")
    os.makedirs(src)
    sources = []
    for i in range(3):
        folder = os.path.join(src, "Folder%d" % i)
        os.makedirs(folder)
        sources.append(folder)
    sources += ["/usr/share", "/tmp"]
    launchers = [os.path.join("/usr/share/applications", f) for f in sorted(os.listdir("/usr/share/applications"))
                 if f.endswith(".desktop")][:6]
    for icon in ("gvim", "openjdk-17", "debian-logo", "python3.11", "/usr/share/pixmaps/debian-logo.png",
                 "no-such-application"):
        path = os.path.join(src, "app-%s.desktop" % os.path.basename(icon))
        with open(path, "w") as f:
            f.write("[Desktop Entry]\nType=Application\nName=App\nIcon=%s\n" % icon)
        launchers.append(path)
    sources += launchers
    sources += [p for p in ("/usr/bin/env", "/usr/bin/python3", "/bin/sh") if os.path.exists(p)]
    png = "/usr/share/icons/hicolor/48x48/apps/gvim.png"
    files = {
        "notes.txt": b"plain text\n" * 20,
        "picture.png": open(png, "rb").read() if os.path.exists(png) else b"\x89PNG\r\n\x1a\n",
        "paper.pdf": b"%PDF-1.4\n%\xe2\xe3\xcf\xd3\n1 0 obj\n<<>>\nendobj\n",
        "page.html": b"<!DOCTYPE html><html><body>hi</body></html>\n",
        "archive.zip": b"PK\x03\x04" + b"\0" * 60,
        "song.mp3": b"ID3\x03\x00\x00\x00\x00\x00\x00" + b"\0" * 60,
        "photo.jpg": b"\xff\xd8\xff\xe0\x00\x10JFIF\x00" + b"\0" * 60,
        "main.c": b"#include <stdio.h>\nint main(void) { return 0; }\n",
        "script.py": b"#!/usr/bin/python3\nprint('hi')\n",
        "data.json": b'{"a": [1, 2, 3]}\n',
    }
    for name, data in files.items():
        path = os.path.join(src, name)
        with open(path, "wb") as f:
            f.write(data)
        sources.append(path)
    sources.append(os.path.join(src, "gone", "missing.odt"))
    return sources


def make_batch(sources, count=200):
    return [(sources[i % len(sources)], SIZES[(i * 7 + i // len(sources)) % len(SIZES)]) for i in range(count)]


def run(command, batch, out_dir, warm_up_source):
    os.makedirs(out_dir)
    proc = subprocess.Popen(command, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    proc.stdin.write(("%s\t%s\t48\n" % (warm_up_source, os.path.join(out_dir, "warm-up.png"))).encode())
    proc.stdin.flush()
    proc.stdout.readline()
    lines = "".join("%s\t%s\t%d\n" % (source, os.path.join(out_dir, "%03d.png" % i), size)
                    for i, (source, size) in enumerate(batch)).encode()
    started = time.perf_counter()
    proc.stdin.write(lines)
    proc.stdin.close()
    replies = [proc.stdout.readline() for _ in batch]
    elapsed = time.perf_counter() - started
    proc.wait()
    ok = sum(r.startswith(b"OK\t") for r in replies)
    return len(batch) / elapsed, ok


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("pictor")
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--also", action="append", default=[], metavar="LABEL=PATH")
    args = parser.parse_args()
    root = tempfile.mkdtemp(prefix="pictor-bench-")
    try:
        sources = make_sources(root)
        batch = make_batch(sources)
        warm_up = os.path.join(root, "src", "app-debian-logo.desktop")
        renderers = {
            "pictor": [os.path.abspath(args.pictor)],
            "naive": [sys.executable, os.path.join(HERE, "naive_render.py")],
        }
        for extra in args.also:
            label, _, path = extra.partition("=")
            renderers[label] = [os.path.abspath(path)]
        results = {name: [] for name in renderers}
        for r in range(args.rounds):
            order = list(renderers) if r % 2 == 0 else list(reversed(renderers))
            for name in order:
                rate, ok = run(renderers[name], batch, os.path.join(root, "out-%s-%d" % (name, r)), warm_up)
                results[name].append(rate)
                print("round %d  %-8s %7.1f requests/s  (%d of %d OK)" % (r + 1, name, rate, ok, len(batch)))
        for name, rates in results.items():
            print("%-8s min %7.1f  median %7.1f  max %7.1f requests/s" %
                  (name, min(rates), statistics.median(rates), max(rates)))
        ratios = [p / n for p, n in zip(results["pictor"], results["naive"])]
        print("pictor / naive per round: min %.2fx  median %.2fx  max %.2fx" %
              (min(ratios), statistics.median(ratios), max(ratios)))
    finally:
        shutil.rmtree(root)


main()
