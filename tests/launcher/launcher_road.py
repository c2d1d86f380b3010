#!/usr/bin/env python3
"""The player's whole road through the real program and its real peers, under the current X display:
the launcher installs a published build from nginx, signs in through the test identity provider with
the scripted browser, creates a character on the fake game service, enters the world with it, and when
the game (the fake game, installed as the build's Quillmere.exe) exits it is ready again.

Usage: launcher_road.py LAUNCHER PUBLISHER FAKE_GAME
With QUILLMERE_WINE_PREFIX set, the three programs are Windows ones run by Wine (see wine_program);
the browser the shell opens under Wine is winebrowser, which hands the address to xdg-open, and so to
the same scripted browser. With QUILLMERE_ROAD_SHOTS naming a folder, the window is saved there as PNG
at every step.
"""
import json
import os
import re
import shutil
import struct
import subprocess
import sys
import tempfile
import threading
import time
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.abspath(os.path.join(HERE, "..", ".."))
sys.path.insert(0, os.path.join(SOURCE, "tests", "support"))
import checks  # noqa: E402
import wine_program  # noqa: E402
import x11_window  # noqa: E402
from checks import Check  # noqa: E402

TITLE = "Quillmere Launcher"
PEERS = os.path.join(SOURCE, "tests", "peers")
ISSUER = "http://127.0.0.1:48781/auth/realms/quillmere-game"
PLAYER_SUBJECT = "1a1a1a1a-0000-4000-8000-000000000001"  # player1 at the test identity provider
FIRST_CHARACTER_ID = 100  # the fake game service numbers characters from 100
WAIT = 120.0  # generous: a loaded machine renders with llvmpipe, and Wine starts slowly

# Colours of the dark theme over the panel's background, as the window shows them.
ENABLED_BUTTON = (35, 69, 110)
DISABLED_BUTTON = (27, 47, 72)
SELECTED_SLOT = (0, 92, 128)
TEXT_FIELD = (29, 47, 73)
HOVERED_BUTTON = (66, 150, 250)  # only an enabled button is drawn hovered


def until(condition, timeout=WAIT):
    return checks.until(condition, timeout, step=0.25)


def windows_path(path):
    """A Unix path as the Windows program sees it (Wine's drive Z: is the Unix root)."""
    return "Z:" + path.replace("/", "\\") if wine_program.PREFIX else path


def boxes(image, colour, min_width, tolerance=1):
    """Boxes of one solid colour at least `min_width` wide, as (x, y, width, height), top to bottom: runs
    of the colour that start at the same column on consecutive rows make one box (text inside a button
    shortens its rows, never moves their left edge)."""
    width, height, rows = image
    open_boxes, found = {}, []
    for y in range(height):
        row, x, starts = rows[y], 0, {}
        while x < width:
            if all(abs(a - b) <= tolerance for a, b in zip(row[x], colour)):
                start = x
                while x < width and all(abs(a - b) <= tolerance for a, b in zip(row[x], colour)):
                    x += 1
                starts[start] = x
            x += 1
        for start in list(open_boxes):
            if start not in starts:
                found.append(open_boxes.pop(start))
        for start, end in starts.items():
            box = open_boxes.get(start)
            if box:
                box[2], box[3] = max(box[2], end - start), y - box[1] + 1
            elif end - start >= min_width:
                open_boxes[start] = [start, y, end - start, 1]
    found.extend(open_boxes.values())
    return sorted((tuple(b) for b in found if b[3] >= 8), key=lambda b: (b[1], b[0]))


def save_png(image, path):
    width, height, rows = image
    raw = b"".join(b"\0" + bytes(channel for pixel in row for channel in pixel) for row in rows)
    chunk = lambda kind, body: (struct.pack(">I", len(body)) + kind + body +
                                struct.pack(">I", zlib.crc32(kind + body) & 0xFFFFFFFF))
    with open(path, "wb") as f:
        f.write(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)) +
                chunk(b"IDAT", zlib.compress(raw)) + chunk(b"IEND", b""))


class Peers:
    """nginx serving the published build, the identity provider and the game service, on their ports."""

    def __init__(self, work, publisher, fake_game):
        build = os.path.join(work, "build")
        shutil.copytree(os.path.join(SOURCE, "tools", "publish", "sample-build", "data"), os.path.join(build, "data"))
        shutil.copy(fake_game, os.path.join(build, "Quillmere.exe"))
        downloads = os.path.join(work, "www", "downloads")
        subprocess.run(wine_program.command(publisher, windows_path(build), windows_path(downloads), "road-1"),
                       check=True, cwd=work, stdout=subprocess.DEVNULL)
        self.processes = []
        self.nginx = subprocess.run([os.path.join(SOURCE, "tests", "support", "serve-nginx"), "start",
                                     os.path.join(work, "www"), "48780", os.path.join(work, "nginx")],
                                    check=True, capture_output=True, text=True).stdout.strip()
        log = open(os.path.join(work, "identity-provider.log"), "w")
        self.processes.append(subprocess.Popen(
            ["node", os.path.join(PEERS, "identity_provider", "provider.mjs"), "--port", "48781"],
            stdout=log, stderr=subprocess.STDOUT))
        self.game_service = subprocess.Popen(
            ["node", os.path.join(PEERS, "game_service", "server.mjs"), "--port", "48782"],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.processes.append(self.game_service)
        self.events = []
        threading.Thread(target=self._read_events, daemon=True).start()
        for port in (48781, 48782):
            until(lambda: subprocess.run(["bash", "-c", f"exec 3<>/dev/tcp/127.0.0.1/{port}"],
                                         stderr=subprocess.DEVNULL).returncode == 0, timeout=30.0)

    def _read_events(self):
        for line in self.game_service.stdout:
            try:
                self.events.append(json.loads(line))
            except ValueError:
                pass

    def stop(self):
        for process in self.processes:
            process.kill()
            process.wait()
        subprocess.run([os.path.join(SOURCE, "tests", "support", "serve-nginx"), "stop", self.nginx])


class Launcher:
    def __init__(self, program, work):
        self.work = work
        self.display = x11_window.Display()
        self.report = os.path.join(work, "report.json")
        self.exit_game = os.path.join(work, "exit-game")
        # The scripted browser is the desktop's only one: with a display, xdg-open would first ask the
        # desktop's own handlers (none below these empty folders and the fresh HOME).
        empty = os.path.join(work, "no-desktop-files")
        os.makedirs(empty)
        env = dict(os.environ, HOME=work, SDL_AUDIODRIVER="dummy", XDG_DATA_DIRS=empty, XDG_CONFIG_DIRS=empty,
                   BROWSER=os.path.join(PEERS, "identity_provider", "open-headless.sh"),
                   OIDC_BROWSER_LOG=os.path.join(work, "browser.log"),
                   QUILLMERE_FAKE_GAME_REPORT=windows_path(self.report),
                   QUILLMERE_FAKE_GAME_EXIT_WHEN=windows_path(self.exit_game))
        if wine_program.PREFIX:
            self.data_folder = os.path.join(wine_program.local_app_data(), "QuillmereLauncher", "live")
            wine_program.reset_data_folder()
        else:
            env["LOCALAPPDATA"] = os.path.join(work, "local")
            self.data_folder = os.path.join(work, "local", "QuillmereLauncher", "live")
        self.process = subprocess.Popen(wine_program.command(program), env=env, cwd=work,
                                        stdout=subprocess.DEVNULL, stderr=open(os.path.join(work, "launcher.log"), "w"))
        self.window = until(lambda: next(iter(self.display.windows(TITLE, self.process.pid)), None))
        self.shots = os.environ.get("QUILLMERE_ROAD_SHOTS")
        self.step = 0

    def look(self, name=None):
        image = self.display.capture(self.window)
        if image and name and self.shots:
            self.step += 1
            os.makedirs(self.shots, exist_ok=True)
            save_png(image, os.path.join(self.shots, f"{self.step:02d}-{name}.png"))
        return image

    def xdotool(self, *arguments):
        subprocess.run(["xdotool", *arguments], check=True)

    def click(self, box):
        x, y, width, height = box
        self.xdotool("mousemove", "--window", str(self.window), str(x + width // 2), str(y + height // 2),
                     "click", "1")
        time.sleep(0.3)
        self.point_away()

    def point_away(self):
        """Moves the pointer off every control (by two moves, so the window sees one), so none is drawn
        hovered."""
        for x in ("900", "950"):
            self.xdotool("mousemove", "--window", str(self.window), x, "5")
            time.sleep(0.1)

    def wait_for(self, what, find, name):
        """Waits until `find(image)` gives a box; reports it and saves the window under `name`."""
        box = until(lambda: find(self.look()) if self.process.poll() is None else None)
        self.look(name)
        Check.that(box is not None, what)
        return box


def account_row_buttons(image):
    """The enabled buttons of the row below the update status: Sign in and Create account."""
    found = [b for b in boxes(image, ENABLED_BUTTON, 60) if 120 < b[1] < 300 and b[2] < 300]
    return found if len(found) == 2 and found[0][1] == found[1][1] else None


def bottom_button(colours, min_width, max_width):
    def find(image):
        found = [b for colour in colours for b in boxes(image, colour, min_width) if b[1] > 560 and b[2] <= max_width]
        return max(found, key=lambda b: b[1]) if found else None
    return find


create_character_button = bottom_button([ENABLED_BUTTON], 100, 200)
enter_world_button = bottom_button([ENABLED_BUTTON, HOVERED_BUTTON], 240, 320)
disabled_enter_world = bottom_button([DISABLED_BUTTON], 240, 320)


def name_field(image):
    found = [b for b in boxes(image, TEXT_FIELD, 150, tolerance=0) if b[1] > 540 and b[2] < 260]
    return found[0] if found else None


def character_slot(colour):
    def find(image):
        found = [b for b in boxes(image, colour, 300) if b[2] > 400 and b[1] < 560]
        return found[0] if found else None
    return find


def road(launcher, peers):
    installed = until(lambda: os.path.isfile(os.path.join(launcher.data_folder, "current.json")))
    Check.that(installed, "the launcher installs the published build (current.json is written)")
    version = json.load(open(os.path.join(launcher.data_folder, "current.json"))) if installed else ""
    Check.that(version.startswith("road-1-"), f"the installed version is the published build (got {version!r})")
    sign_in = launcher.wait_for("the launcher offers Sign in and Create account", account_row_buttons, "installed")
    if not sign_in:
        return
    launcher.click(sign_in[0])
    create = launcher.wait_for("after signing in in the browser the launcher is ready to create a character",
                               create_character_button, "ready")
    field = name_field(launcher.look())
    if not Check.that(create and field, "the new character form is enabled"):
        return
    launcher.click(field)
    launcher.xdotool("type", "--delay", "60", "Aria")
    launcher.click(create)
    selected, slot = character_slot(SELECTED_SLOT), character_slot(ENABLED_BUTTON)
    filled = launcher.wait_for("the created character fills a slot", lambda image: selected(image) or slot(image),
                               "created")
    created = [e for e in peers.events if e.get("kind") == "CallReducer" and e.get("reducer") == "create_character"]
    Check.that(created, "the game service was asked to create the character")
    if not filled:
        return
    if not selected(launcher.look()):
        launcher.click(filled)
    launcher.wait_for("the new character is selected", selected, "selected")
    enter = launcher.wait_for("Enter world is enabled for the selected character", enter_world_button, "selected")
    if not enter:
        return
    launcher.click(enter)

    report = until(lambda: os.path.isfile(launcher.report) and json.load(open(launcher.report)))
    if not Check.that(report, "Enter world starts the installed game"):
        return
    record = bytes.fromhex(report["input_hex"]).decode()
    pattern = ('{"login":{"issuer":"' + re.escape(ISSUER) + '","client_id":"quillmere-launcher","subject":"' +
               PLAYER_SUBJECT + '","nonce":"[^"\\\\]+","refresh_token":"[^"\\\\]+"},"character_id":' +
               str(FIRST_CHARACTER_ID) + "}")
    Check.that(re.fullmatch(pattern, record), f"the game reads the exact hand-off record on its input (got {record})")
    Check.that(report["arguments"] == ["--launcher-session"], f"the game's one argument (got {report['arguments']})")
    folder = report["working_folder"].replace("\\", "/")
    Check.that(folder.endswith("/versions/" + version), f"the game runs in its version folder (got {folder})")
    Check.that(report["lock"] == "held", "the game holds its session lock")
    if wine_program.PREFIX:
        Check.that((report["stdout"], report["stderr"]) == ("NUL", "NUL"),
                   f"the game's output goes to the null device (got {report['stdout']}, {report['stderr']})")
    launcher.wait_for("while the game runs, Enter world is disabled", disabled_enter_world, "playing")
    open(launcher.exit_game, "w").close()
    launcher.point_away()
    launcher.wait_for("after the game exits the launcher is ready again", enter_world_button, "ready-again")


def main():
    program, publisher, fake_game = (os.path.abspath(p) for p in sys.argv[1:4])
    with tempfile.TemporaryDirectory(prefix="quillmere-road-") as work:
        peers = Peers(work, publisher, fake_game)
        launcher = None
        try:
            launcher = Launcher(program, work)
            if Check.that(launcher.window is not None, "the launcher opens its window"):
                road(launcher, peers)
                launcher.display.request_close(launcher.window)
                code = launcher.process.wait(60)
                Check.that(code == 0, f"closing the window ends the launcher with exit code 0 (got {code})")
        finally:
            if launcher and launcher.process.poll() is None:
                launcher.process.kill()
            peers.stop()
            if wine_program.PREFIX:
                wine_program.finish()
            if Check.failures:
                for log in ("launcher.log", "browser.log", "identity-provider.log"):
                    path = os.path.join(work, log)
                    if os.path.exists(path):
                        print(f"--- {log}\n" + open(path, errors="replace").read()[-3000:])
    sys.exit(1 if Check.failures else 0)


if __name__ == "__main__":
    main()
