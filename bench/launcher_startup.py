#!/usr/bin/env python3
"""Start-up and idle figures of the launcher under Xvfb, run by hand (not by CTest).

  bench/launcher_startup.py [--runs N] [--idle SECONDS] [--wine-prefix PREFIX] LAUNCHER…

Several launchers are measured side by side, their runs taken in turn so that the machine's load falls
on each alike; a LAUNCHER ending in .exe is the Windows program, run by Wine in PREFIX (made on first use;
its session is kept between runs, as a Windows desktop would be, and its data folder emptied before each).

First frame: from just before the process is started until its window, read back from the X server,
is no longer black, i.e. the program's first frame (clear colour and interface, drawn together) has
been presented. The window is read every few milliseconds; the figure includes up to one read's delay.
Idle CPU: user plus system time of the process over SECONDS of an untouched window (after a few seconds
to settle), from /proc/<pid>/stat, as a percentage of one core; the share of Mesa's llvmpipe threads
(software rendering under Xvfb, absent on a real GPU) is shown apart, and under Wine the Wine server's
time over the same seconds (it serves the program's window messages and waits).
Each run gets a fresh LOCALAPPDATA and HOME; without a download server on the loopback port the update
check fails at once and the window then sits idle, as a player's would.
Without DISPLAY the script runs itself under tests/support/with-xvfb.
"""
import argparse
import glob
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


def wine_server_seconds():
    """CPU seconds of the Wine server of the benchmark's prefix (none before it starts)."""
    import wine_program
    for stat in glob.glob("/proc/[0-9]*/stat"):
        pid = stat.split("/")[2]
        try:
            if not os.readlink(f"/proc/{pid}/exe").startswith("/usr/lib/wine/wineserver"):
                continue
            with open(f"/proc/{pid}/environ", "rb") as f:
                if f"WINEPREFIX={wine_program.PREFIX}".encode() in f.read().split(b"\0"):
                    return cpu_seconds(stat)
        except OSError:
            continue
    return 0.0


def one_run(launcher, idle_seconds, settle_seconds):
    import wine_program
    import x11_window
    display = x11_window.Display()
    windows = launcher.endswith(".exe")
    with tempfile.TemporaryDirectory(prefix="quillmere-bench-") as home:
        env = dict(os.environ, HOME=home, LOCALAPPDATA=os.path.join(home, "local"), SDL_AUDIODRIVER="dummy")
        if windows:
            wine_program.reset_data_folder()
        started = time.monotonic()
        process = subprocess.Popen(wine_program.command(launcher) if windows else [launcher], env=env, cwd=home,
                                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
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
                server = wine_server_seconds() if windows else 0.0
                before, t_before = cpu_by_thread_kind(process.pid) + (server,), time.monotonic()
                time.sleep(idle_seconds)
                server = wine_server_seconds() if windows else 0.0
                after, t_after = cpu_by_thread_kind(process.pid) + (server,), time.monotonic()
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


def spread(values, unit, scale=1.0, digits=0):
    return (f"median {statistics.median(values) * scale:.{digits}f} {unit}, min {min(values) * scale:.{digits}f} {unit}, "
            f"max {max(values) * scale:.{digits}f} {unit}")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("launchers", nargs="+")
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--idle", type=float, default=5.0, help="seconds of idle measured in every run")
    parser.add_argument("--settle", type=float, default=3.0)
    parser.add_argument("--wine-prefix", default=os.path.join(HERE, "..", "build", "windows", "wine-bench-prefix"))
    arguments = parser.parse_args()
    if not os.environ.get("DISPLAY"):
        os.execv(os.path.join(SUPPORT, "with-xvfb"),
                 [os.path.join(SUPPORT, "with-xvfb"), sys.executable, os.path.abspath(__file__)] + sys.argv[1:])
    os.environ["QUILLMERE_WINE_PREFIX"] = os.path.abspath(arguments.wine_prefix)
    import wine_program
    launchers = [os.path.abspath(launcher) for launcher in arguments.launchers]
    print(f"load average at start: {' '.join(f'{x:.2f}' for x in os.getloadavg())} ({os.cpu_count()} cores)")
    results = {launcher: [] for launcher in launchers}
    try:
        for run in range(arguments.runs):
            for launcher in launchers:
                window, frame, cpu = one_run(launcher, arguments.idle, arguments.settle)
                results[launcher].append((window, frame, cpu))
                print(f"{os.path.basename(launcher)} run {run + 1}: window mapped {window * 1000:.0f} ms, "
                      f"first frame {frame * 1000:.0f} ms, idle {cpu[0]:.1f} % of one core", flush=True)
    finally:
        if any(launcher.endswith(".exe") for launcher in launchers):
            wine_program.finish()
    print(f"load average at end: {' '.join(f'{x:.2f}' for x in os.getloadavg())}")
    for launcher, runs in results.items():
        mapped, drawn, idle = zip(*runs)
        print(f"{os.path.basename(launcher)}, {len(runs)} runs:")
        print(f"  first frame: {spread(drawn, 'ms', 1000)} (window mapped: median {statistics.median(mapped) * 1000:.0f} ms)")
        print(f"  idle CPU over {arguments.idle:.0f} s: {spread([c[0] for c in idle], '%', digits=1)} of one core; "
              f"of it the software GL rasteriser's threads median {statistics.median([c[1] for c in idle]):.1f} %"
              + (f"; the Wine server beside it median {statistics.median([c[2] for c in idle]):.1f} %"
                 if launcher.endswith(".exe") else ""))


if __name__ == "__main__":
    main()
