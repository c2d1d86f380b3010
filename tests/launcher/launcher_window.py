#!/usr/bin/env python3
"""Starts the real launcher under the current X display and checks what a player sees of its start-up and
shut-down: one window, a second launcher turned away, a crashed launcher's lock file harmless, a data
folder that cannot be made or whose lock file cannot be opened, and the ways of ending it.

Usage: launcher_window.py LAUNCHER CASE
Each case gets its own LOCALAPPDATA and HOME in a fresh temporary folder. A stand-in download server on
the loopback download port accepts requests and never answers, so an update check stays in progress.

With QUILLMERE_WINE_PREFIX set, LAUNCHER is a Windows program run by Wine in that prefix, with the
prefix's own LOCALAPPDATA (see wine_program).
"""
import http.server
import os
import signal
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import checks  # noqa: E402
import wine_program  # noqa: E402
import x11_window  # noqa: E402
from checks import Check  # noqa: E402

TITLE = "Quillmere Launcher"
DOWNLOAD_PORT = 48780
WAIT = 60.0  # generous: a loaded machine renders with llvmpipe
WINE_PREFIX = wine_program.PREFIX


def socket_owner(client_port):
    """The process that holds the loopback client socket of `client_port`, or None when it is gone. Wine's
    server holds its programs' sockets too; the program is the owner."""
    inode = None
    with open("/proc/net/tcp") as table:
        for line in table.readlines()[1:]:
            fields = line.split()
            local_port = int(fields[1].split(":")[1], 16)
            remote_port = int(fields[2].split(":")[1], 16)
            if local_port == client_port and remote_port == DOWNLOAD_PORT:
                inode = fields[9]
    if inode is None:
        return None
    wanted = f"socket:[{inode}]"
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            if os.path.basename(os.readlink(f"/proc/{pid}/exe")).startswith("wineserver"):
                continue
            if any(os.readlink(f"/proc/{pid}/fd/{fd}") == wanted for fd in os.listdir(f"/proc/{pid}/fd")):
                return int(pid)
        except OSError:
            continue
    return None


class StallingServer:
    """Holds each request open until stopped and notes which process sent it. Other programs on this
    machine may use the same fixed port, so requests are told apart by their sender."""

    def __init__(self):
        self.senders = []
        self.release = threading.Event()
        owner = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                owner.senders.append(socket_owner(self.client_address[1]))
                owner.release.wait()

            def log_message(self, *args):
                pass

        def bind():
            try:
                return http.server.ThreadingHTTPServer(("127.0.0.1", DOWNLOAD_PORT), Handler)
            except OSError:
                return None
        self.server = until(bind, timeout=120.0, step=0.5)
        if self.server is None:
            raise RuntimeError(f"port {DOWNLOAD_PORT} stayed busy")
        self.server.daemon_threads = True
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def requests_from(self, pid):
        return sum(1 for sender in self.senders if sender == pid)

    def requests_from_unknown_senders(self):
        return sum(1 for sender in self.senders if sender is None)

    def stop(self):
        self.release.set()
        self.server.shutdown()
        self.server.server_close()


def until(condition, timeout=WAIT, step=0.05):
    return checks.until(condition, timeout, step)


class Run:
    def __init__(self, launcher, home):
        self.home = home
        self.display = x11_window.Display()
        env = dict(os.environ, HOME=home, SDL_AUDIODRIVER="dummy")
        if WINE_PREFIX:
            self.local_app_data = wine_program.local_app_data()
            wine_program.reset_data_folder()
        else:
            self.local_app_data = os.path.join(home, "local")
            env["LOCALAPPDATA"] = self.local_app_data
        self.command = wine_program.command(launcher)
        self.env = env

    def start(self):
        return subprocess.Popen(self.command, env=self.env, cwd=self.home, stdout=subprocess.DEVNULL,
                                stderr=subprocess.PIPE, text=True)

    def window_of(self, process, timeout=WAIT):
        def mapped():
            for window in self.display.windows(TITLE, process.pid):
                attributes = self.display.attributes(window)
                if attributes and attributes[2]:
                    return window
            return None if process.poll() is None else -1
        window = until(mapped, timeout)
        return window if window and window != -1 else None

    def all_windows(self):
        return self.display.windows(TITLE)

    def exit_code(self, process, timeout=30.0):
        try:
            process.wait(timeout)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()
            return None
        return process.returncode

    def watch_for_window(self, process, timeout=30.0):
        """Waits for the process to end, noting whether it showed a window of its own meanwhile."""
        seen = False
        deadline = time.monotonic() + timeout
        while process.poll() is None and time.monotonic() < deadline:
            seen = seen or bool(self.display.windows(TITLE, process.pid))
            time.sleep(0.02)
        return seen, self.exit_code(process, 1.0)


def case_one_window(run):
    first = run.start()
    window = run.window_of(first)
    if not Check.that(window is not None, "the launcher opens its window"):
        first.kill()
        return
    width, height, mapped = run.display.attributes(window)
    Check.that((width, height) == (960, 700), f"the window is 960 x 700 (found {width} x {height})")
    # Under Wine the limits are Windows' own (answered to the window's size queries), not X size hints.
    if not WINE_PREFIX:
        minimum, maximum = run.display.size_limits(window)
        Check.that(minimum == (680, 520), f"the window may not shrink below 680 x 520 (found {minimum})")
        Check.that(maximum is None, f"the window has no maximum size (found {maximum})")
    Check.that(len(run.all_windows()) == 1, "exactly one window carries the title")
    Check.that(until(lambda: run.display.shows_content(window)), "the window shows its first frame")
    lock = os.path.join(run.local_app_data, "QuillmereLauncher", "live", "launcher.lock")
    Check.that(os.path.isfile(lock), "the lock file lies in the data folder")
    run.display.request_close(window)
    Check.that(run.exit_code(first) == 0, "closing the window ends the launcher with exit code 0")
    Check.that(os.path.isfile(lock), "the lock file stays after exit")


def case_second_instance(run):
    server = StallingServer()
    try:
        first = run.start()
        window = run.window_of(first)
        if not Check.that(window is not None, "the first launcher opens its window"):
            first.kill()
            return
        # The first launcher's check starts before its window exists; give a wired-up one time to ask.
        until(lambda: server.requests_from(first.pid) >= 1, timeout=10.0)
        unknown_before = server.requests_from_unknown_senders()
        second = run.start()
        showed_window, code = run.watch_for_window(second)
        Check.that(code == 0, f"the second launcher exits with code 0 (got {code})")
        Check.that(not showed_window, "the second launcher shows no window")
        Check.that(second.stderr.read() == "", "the second launcher writes nothing")
        time.sleep(1.0)
        Check.that(server.requests_from(second.pid) == 0 and server.requests_from_unknown_senders() == unknown_before,
                   "the second launcher starts no update check")
        Check.that(server.requests_from(first.pid) <= 1, "the first launcher asked at most once")
        Check.that(first.poll() is None, "the first launcher keeps running")
        attributes = run.display.attributes(window)
        Check.that(attributes is not None and attributes[2], "the first launcher's window stays open")
        Check.that(len(run.all_windows()) == 1, "still exactly one window carries the title")
        run.display.request_close(window)
        Check.that(run.exit_code(first) == 0, "the first launcher then ends with exit code 0")
    finally:
        server.stop()


def case_lock_left_by_a_crash(run):
    live = os.path.join(run.local_app_data, "QuillmereLauncher", "live")
    os.makedirs(live)
    lock = os.path.join(live, "launcher.lock")
    with open(lock, "w") as f:
        f.write("left from before")
    first = run.start()
    if not Check.that(run.window_of(first) is not None, "a launcher starts beside an old lock file"):
        first.kill()
        return
    first.send_signal(signal.SIGKILL)
    first.wait()
    next_one = run.start()
    window = run.window_of(next_one)
    Check.that(window is not None, "after a crash the next launcher starts and opens its window")
    if window:
        run.display.request_close(window)
    Check.that(run.exit_code(next_one) == 0, "and ends with exit code 0")
    with open(lock) as f:
        Check.that(f.read() == "left from before", "the lock file is never written")


def case_data_folder_blocked(run):
    os.makedirs(run.home, exist_ok=True)
    # Wine's LOCALAPPDATA is a folder of the prefix: the launcher's own folder below it is blocked instead.
    blocked = os.path.join(run.local_app_data, "QuillmereLauncher") if WINE_PREFIX else run.local_app_data
    with open(blocked, "w") as f:
        f.write("a file where a folder should be")
    process = run.start()
    showed_window, code = run.watch_for_window(process)
    Check.that(code == 101, f"the launcher ends with exit code 101 (got {code})")
    Check.that(not showed_window, "no window opens")
    lines = process.stderr.read().splitlines()
    prefix = "Launcher data folder: "
    Check.that(any(line.startswith(prefix) and len(line) > len(prefix) for line in lines),
               f"the error stream names the data folder and the system's error (got {lines})")


def case_lock_unusable(run):
    """A lock file that cannot be opened is no other launcher: the data folder cannot be used."""
    live = os.path.join(run.local_app_data, "QuillmereLauncher", "live")
    os.makedirs(os.path.join(live, "launcher.lock"))
    process = run.start()
    showed_window, code = run.watch_for_window(process)
    Check.that(code == 101, f"the launcher ends with exit code 101 (got {code})")
    Check.that(not showed_window, "no window opens")
    lines = process.stderr.read().splitlines()
    if WINE_PREFIX:  # Windows refuses a folder opened as a file in its own words
        named = any(line.startswith("Launcher data folder: ") and len(line) > 22 for line in lines)
    else:
        named = "Launcher data folder: Is a directory" in lines
    Check.that(named, f"the error stream names the data folder and the system's error (got {lines})")


def ending(how):
    def case(run):
        server = StallingServer()
        try:
            process = run.start()
            window = run.window_of(process)
            if not Check.that(window is not None, "the launcher opens its window"):
                process.kill()
                return
            until(lambda: server.requests_from(process.pid) >= 1, timeout=10.0)
            if how == "close":
                run.display.request_close(window)
            else:
                process.send_signal(signal.SIGINT)
            code = run.exit_code(process)
            Check.that(code == 0, f"{how} during an update check ends the launcher with exit code 0 (got {code})")
            Check.that(not run.all_windows(), "the window is gone")
        finally:
            server.stop()
    return case


CASES = {
    "one_window": case_one_window,
    "second_instance": case_second_instance,
    "lock_left_by_a_crash": case_lock_left_by_a_crash,
    "data_folder_blocked": case_data_folder_blocked,
    "lock_unusable": case_lock_unusable,
    "close_window": ending("close"),
    "interrupt": ending("interrupt"),
}


def main():
    launcher, case = sys.argv[1], sys.argv[2]
    with tempfile.TemporaryDirectory(prefix="quillmere-launcher-test-") as home:
        try:
            CASES[case](Run(launcher, home))
        finally:
            if WINE_PREFIX:
                wine_program.finish()
    sys.exit(1 if Check.failures else 0)


if __name__ == "__main__":
    main()
