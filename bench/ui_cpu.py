#!/usr/bin/env python3
"""CPU use of the launcher's interface under Xvfb, run by hand (not by CTest).

  bench/ui_cpu.py [--size-mib N] [--rate-kib N] [--idle SECONDS] LAUNCHER PUBLISH

Two figures, each user plus system time of the launcher process from /proc/<pid>/stat as a percentage
of one core:
  moving: while the progress bar moves, i.e. while the update check downloads a published build of
          N MiB of 1-MiB chunks from a throttled loopback server (the built-in loopback download port);
  idle:   with the whole panel shown and nothing changing, after that check has ended ("Up to date").
LAUNCHER is the loopback launcher, PUBLISH the build publisher (quillmere-publish).
Without DISPLAY the script runs itself under tests/support/with-xvfb.
"""
import argparse
import http.server
import os
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SUPPORT = os.path.join(HERE, "..", "tests", "support")
sys.path.insert(0, SUPPORT)
TICKS = os.sysconf("SC_CLK_TCK")
PORT = 48780


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICKS


class Throttled(http.server.SimpleHTTPRequestHandler):
    rate = 1024 * 1024  # bytes a second
    served_chunks = 0
    last_chunk_at = None

    def log_message(self, *args):
        pass

    def copyfile(self, source, output):
        piece = 16 * 1024
        while True:
            data = source.read(piece)
            if not data:
                break
            output.write(data)
            time.sleep(len(data) / self.rate)
        if "/chunks/" in self.path:
            type(self).served_chunks += 1
            type(self).last_chunk_at = time.monotonic()


def publish(publisher, work, size_mib):
    source = os.path.join(work, "build")
    os.makedirs(os.path.join(source, "data"))
    with open(os.path.join(source, "Quillmere.exe"), "wb") as f:
        f.write(b"#!/bin/sh\nexit 0\n")
    with open(os.path.join(source, "data", "world.bin"), "wb") as f:
        f.write(os.urandom(size_mib * 1024 * 1024))
    served = os.path.join(work, "served")
    # The loopback launcher looks below /downloads/.
    subprocess.run([publisher, source, os.path.join(served, "downloads"), "bench-1"], check=True,
                   stdout=subprocess.DEVNULL)
    return served


def measure(pid, seconds):
    before, t0 = cpu_seconds(pid), time.monotonic()
    time.sleep(seconds)
    return 100.0 * (cpu_seconds(pid) - before) / (time.monotonic() - t0)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("launcher")
    parser.add_argument("publish")
    parser.add_argument("--size-mib", type=int, default=16)
    parser.add_argument("--rate-kib", type=int, default=1024)
    parser.add_argument("--idle", type=float, default=10.0)
    arguments = parser.parse_args()
    if not os.environ.get("DISPLAY"):
        os.execv(os.path.join(SUPPORT, "with-xvfb"),
                 [os.path.join(SUPPORT, "with-xvfb"), sys.executable, os.path.abspath(__file__)] + sys.argv[1:])
    import x11_window

    with tempfile.TemporaryDirectory(prefix="quillmere-ui-bench-") as work:
        served = publish(os.path.abspath(arguments.publish), work, arguments.size_mib)
        Throttled.rate = arguments.rate_kib * 1024
        handler = lambda *a, **k: Throttled(*a, directory=served, **k)
        server = http.server.ThreadingHTTPServer(("127.0.0.1", PORT), handler)
        threading.Thread(target=server.serve_forever, daemon=True).start()

        env = dict(os.environ, HOME=work, LOCALAPPDATA=os.path.join(work, "local"), SDL_AUDIODRIVER="dummy")
        process = subprocess.Popen([os.path.abspath(arguments.launcher)], env=env, cwd=work,
                                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        display = x11_window.Display()
        try:
            deadline = time.monotonic() + 60
            while time.monotonic() < deadline and not display.windows("Quillmere Launcher", process.pid):
                time.sleep(0.01)
            # The download's middle: from the second chunk to the one before the last.
            while Throttled.served_chunks < 1 and time.monotonic() < deadline + 60:
                time.sleep(0.01)
            moving_seconds = max(1.0, (arguments.size_mib - 3) * 1024 / arguments.rate_kib)
            moving = measure(process.pid, moving_seconds)
            chunks_then = Throttled.served_chunks
            while Throttled.served_chunks < arguments.size_mib and time.monotonic() < deadline + 600:
                time.sleep(0.05)
            time.sleep(3)  # verification, "Up to date", the GUI settling
            idle = measure(process.pid, arguments.idle)
            if os.environ.get("QUILLMERE_BENCH_SHOT"):
                subprocess.run(["import", "-window", "root", os.environ["QUILLMERE_BENCH_SHOT"]])
            print(f"progress bar moving ({arguments.size_mib} MiB at {arguments.rate_kib} KiB/s, "
                  f"{chunks_then} chunks fetched by the end of {moving_seconds:.0f} s): {moving:.1f} % of one core")
            print(f"idle with the whole panel shown, {arguments.idle:.0f} s: {idle:.1f} % of one core")
        finally:
            process.terminate()
            process.wait(10)
            server.shutdown()
            display.close()


if __name__ == "__main__":
    main()
