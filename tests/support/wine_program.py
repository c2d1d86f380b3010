"""The launcher's Windows build under Wine, as the program tests run it.

With QUILLMERE_WINE_PREFIX set, a test's program is a Windows one, run through with-wine in that prefix.
Wine gives its programs the prefix's own LOCALAPPDATA (C:\\users\\<user>\\AppData\\Local) whatever the
environment says, so tests that start the launcher share its data folder: they run one at a time (they
hold the loopback download port's lock) and empty it before and after. Their prefix is one of their own:
Wine's desktop belongs to the X display of the first program of a session, so each test ends its session
before its X server goes, and no program without a window shares it.
"""
import glob
import os
import shutil
import subprocess

PREFIX = os.environ.get("QUILLMERE_WINE_PREFIX")
WITH_WINE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "with-wine")


def command(program, *arguments):
    """The command line that starts `program`: through Wine when a prefix is set."""
    return ([WITH_WINE, PREFIX] if PREFIX else []) + [program, *arguments]


def local_app_data():
    """The Unix folder of the prefix user's LOCALAPPDATA; the prefix is made first if need be."""
    users = os.path.join(PREFIX, "drive_c", "users")
    if not os.path.isdir(users):
        subprocess.run(command("cmd", "/c", "exit"), check=True)
    [folder] = [f for f in glob.glob(os.path.join(users, "*", "AppData", "Local"))
                if not f.startswith(os.path.join(users, "Public"))]
    return folder


def finish():
    """Ends the prefix's Wine session (whatever still runs in it) and empties the data folder."""
    subprocess.run(["/usr/lib/wine/wineserver", "-k"], env=dict(os.environ, WINEPREFIX=PREFIX),
                   stderr=subprocess.DEVNULL)
    reset_data_folder()


def reset_data_folder():
    """Removes the launcher's folder below the prefix's LOCALAPPDATA, whatever it has become."""
    path = os.path.join(local_app_data(), "QuillmereLauncher")
    if os.path.isdir(path) and not os.path.islink(path):
        shutil.rmtree(path)
    elif os.path.lexists(path):
        os.remove(path)
