#!/usr/bin/env python3
"""The launcher started with --smoke-launcher under Xvfb: it saves a screenshot of its window after 3 s
and exits with code 0 a little over 6 s after start, on its own.

  smoke_run.py LAUNCHER

Runs in a fresh working folder (with artifacts/test-runs made beforehand, since the launcher makes none),
with its own LOCALAPPDATA and HOME; nothing listens on the loopback peers' ports, so the update check
and the sign-in fail at once, as for a player who is offline. With QUILLMERE_WINE_PREFIX set, LAUNCHER is
the Windows program, run by Wine with the prefix's own data folder (see wine_program).
"""
import os
import struct
import subprocess
import sys
import tempfile
import time
import zlib

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import wine_program  # noqa: E402

SHOT = os.path.join("artifacts", "test-runs", "launcher-window.png")
TITLE_COLOUR = (220, 204, 157)


def read_png(path):
    """Width, height and rows of RGB(A) pixels of an 8-bit truecolour PNG."""
    with open(path, "rb") as f:
        data = f.read()
    assert data[:8] == b"\x89PNG\r\n\x1a\n", "not a PNG file"
    at, idat, header = 8, b"", None
    while at < len(data):
        length, kind = struct.unpack(">I4s", data[at:at + 8])
        body = data[at + 8:at + 8 + length]
        if kind == b"IHDR":
            header = struct.unpack(">IIBBBBB", body)
        elif kind == b"IDAT":
            idat += body
        at += 12 + length
    width, height, depth, colour_type = header[:4]
    assert depth == 8 and colour_type in (2, 6), f"unexpected PNG format {depth}/{colour_type}"
    channels = 4 if colour_type == 6 else 3
    raw = zlib.decompress(idat)
    stride = width * channels
    rows, previous = [], bytearray(stride)
    for y in range(height):
        kind = raw[y * (stride + 1)]
        line = bytearray(raw[y * (stride + 1) + 1:(y + 1) * (stride + 1)])
        for i in range(stride):
            a = line[i - channels] if i >= channels else 0
            b = previous[i]
            c = previous[i - channels] if i >= channels else 0
            if kind == 1:
                line[i] = (line[i] + a) & 0xFF
            elif kind == 2:
                line[i] = (line[i] + b) & 0xFF
            elif kind == 3:
                line[i] = (line[i] + (a + b) // 2) & 0xFF
            elif kind == 4:
                p = a + b - c
                pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
                line[i] = (line[i] + (a if pa <= pb and pa <= pc else b if pb <= pc else c)) & 0xFF
        rows.append([tuple(line[x * channels:x * channels + 3]) for x in range(width)])
        previous = line
    return width, height, rows


def near(p, q, tolerance=8):
    return all(abs(a - b) <= tolerance for a, b in zip(p, q))


def main():
    launcher = os.path.abspath(sys.argv[1])
    failures = []
    with tempfile.TemporaryDirectory(prefix="quillmere-smoke-") as work:
        os.makedirs(os.path.join(work, "artifacts", "test-runs"))
        env = dict(os.environ, HOME=work, LOCALAPPDATA=os.path.join(work, "local"), SDL_AUDIODRIVER="dummy")
        if wine_program.PREFIX:
            wine_program.reset_data_folder()
        started = time.monotonic()
        try:
            process = subprocess.run(wine_program.command(launcher, "--smoke-launcher"), cwd=work, env=env,
                                     timeout=120, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        finally:
            if wine_program.PREFIX:
                wine_program.finish()
        took = time.monotonic() - started
        if process.returncode != 0:
            failures.append(f"exit code {process.returncode}: {process.stderr.decode(errors='replace')}")
        # The clock starts with the first frame, a little after the process; a loaded machine adds more.
        if not 6.0 <= took <= 30.0:
            failures.append(f"ran {took:.1f} s, expected a little over 6 s")
        shot = os.path.join(work, SHOT)
        if not os.path.exists(shot):
            failures.append("no screenshot written")
        else:
            width, height, rows = read_png(shot)
            if (width, height) != (960, 700):
                failures.append(f"screenshot is {width} x {height}")
            colours = {p for row in rows[::7] for p in row[::7]}
            if len(colours) < 20:
                failures.append(f"screenshot looks blank ({len(colours)} colours)")
            title = sum(near(p, TITLE_COLOUR) for row in rows[:80] for p in row[:400])
            if title < 300:
                failures.append(f"the title is not drawn ({title} pixels in its colour)")
            keep = os.environ.get("QUILLMERE_KEEP_SHOT")
            if keep:
                with open(shot, "rb") as src, open(keep, "wb") as dst:
                    dst.write(src.read())
        print(f"smoke run: {took:.2f} s, exit code {process.returncode}")
    for failure in failures:
        print("FAIL:", failure)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
