#!/usr/bin/env python3
"""Start-up and idle figures of the launcher under Xvfb, run by hand (not by CTest).

  bench/launcher_startup.py [--runs N] [--idle SECONDS] LAUNCHER

First frame: from just before the process is started until its window, read back from the X server,
is no longer black, i.e. the program's first frame (clear colour and interface, drawn together) has
been presented. The window is read every few milliseconds; the figure includes up to one read's delay.
Idle CPU: user plus system time of the process over SECONDS of an untouched window (after a few seconds
to settle), from /proc/<pid>/stat, as a percentage of one core; the share of Mesa's llvmpipe threads
(software rendering under Xvfb, absent on a real GPU) is shown apart.
Each run gets a fresh LOCALAPPDATA and HOME; without a download server on the loopback port the update
check fails at once and the window then sits idle, as a player's would.
Without DISPLAY the script runs itself under tests/support/with-xvfb.
"""
import argparse
import os
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SUPPORT = os.path.join(HERE, "..", "tests", "support")
sys.path.insert(0, SUPPORT)

TITLE = "Quillmere Launcher"
TICKS = os.sysconf("SC_CLK_TCK")


def cpu_seconds(stat_path):
    with open(stat_path) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICKS  # utime, stime


def cpu_by_thread_kind(pid):
    """CPU seconds of the whole process, and of the software GL rasteriser's threads within it."""
    total, rasteriser = cpu_seconds(f"/proc/{pid}/stat"), 0.0
    for task in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{task}/comm") as f:
                if f.read().startswith("llvmpipe"):
                    rasteriser += cpu_seconds(f"/proc/{pid}/task/{task}/stat")
        except OSError:
            continue
    return total, rasteriser


def one_run(launcher, idle_seconds, settle_seconds):
    import x11_window
    display = x11_window.Display()
    with tempfile.TemporaryDirectory(prefix="quillmere-bench-") as home:
        env = dict(os.environ, HOME=home, LOCALAPPDATA=os.path.join(home, "local"), SDL_AUDIODRIVER="dummy")
        started = time.monotonic()
        process = subprocess.Popen([launcher], env=env, cwd=home, stdout=subprocess.DEVNULL,
                                   stderr=subprocess.DEVNULL)
        try:
            window = mapped_at = drawn_at = None
            deadline = started + 60
            while drawn_at is None and time.monotonic() < deadline and process.poll() is None:
                if window is None:
                    windows = display.windows(TITLE, process.pid)
                    attributes = windows and display.attributes(windows[0])
                    if attributes and attributes[2]:
                        window, mapped_at = windows[0], time.monotonic()
                if window is not None and display.shows_content(window):
                    drawn_at = time.monotonic()
                else:
                    time.sleep(0.002)
            if drawn_at is None:
                raise RuntimeError("the launcher showed no drawn window within 60 s")
            idle = None
            if idle_seconds > 0:
                time.sleep(settle_seconds)
                before, t_before = cpu_by_thread_kind(process.pid), time.monotonic()
                time.sleep(idle_seconds)
                after, t_after = cpu_by_thread_kind(process.pid), time.monotonic()
                idle = [100.0 * (a - b) / (t_after - t_before) for a, b in zip(after, before)]
            return mapped_at - started, drawn_at - started, idle
        finally:
            process.terminate()
            try:
                process.wait(10)
            except subprocess.TimeoutExpired:
                process.kill()
                process.wait()
            display.close()


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("launcher")
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--idle", type=float, default=10.0, help="seconds of idle measured (last run only)")
    parser.add_argument("--settle", type=float, default=3.0)
    arguments = parser.parse_args()
    if not os.environ.get("DISPLAY"):
        os.execv(os.path.join(SUPPORT, "with-xvfb"),
                 [os.path.join(SUPPORT, "with-xvfb"), sys.executable, os.path.abspath(__file__)] + sys.argv[1:])
    launcher = os.path.abspath(arguments.launcher)
    mapped, drawn, idle = [], [], None
    for run in range(arguments.runs):
        last = run == arguments.runs - 1
        window, frame, cpu = one_run(launcher, arguments.idle if last else 0, arguments.settle)
        mapped.append(window)
        drawn.append(frame)
        idle = cpu if last else idle
        print(f"run {run + 1}: window mapped {window * 1000:.0f} ms, first frame {frame * 1000:.0f} ms", flush=True)
    print(f"first frame: median {statistics.median(drawn) * 1000:.0f} ms, "
          f"min {min(drawn) * 1000:.0f} ms, max {max(drawn) * 1000:.0f} ms over {len(drawn)} runs "
          f"(window mapped: median {statistics.median(mapped) * 1000:.0f} ms)")
    if idle is not None:
        print(f"idle CPU over {arguments.idle:.0f} s: {idle[0]:.1f} % of one core "
              f"(of which the software GL rasteriser's threads: {idle[1]:.1f} %)")


if __name__ == "__main__":
    main()
