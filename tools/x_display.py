"""The X display the measuring tools run on, seen from outside: windows by title, pixels as the
screen shows them, the server's screen saver, and the server's own process. Shared by
tools/measure-idle and tools/measure-live; needs xdotool, ImageMagick's import and xset."""

import os
import re
import subprocess


def find_window(title):
    """The X id of a mapped window whose name is exactly `title`, or None."""
    out = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", f"^{re.escape(title)}$"],
                         capture_output=True, text=True)
    ids = out.stdout.split()
    return ids[0] if ids else None


def window_geometry(window):
    """(x, y, width, height) of a window on the screen, or None."""
    out = subprocess.run(["xdotool", "getwindowgeometry", "--shell", window], capture_output=True, text=True)
    values = dict(line.split("=", 1) for line in out.stdout.splitlines() if "=" in line)
    try:
        return tuple(int(values[k]) for k in ("X", "Y", "WIDTH", "HEIGHT"))
    except (KeyError, ValueError):
        return None


def screenshot(window="root", area=None):
    """The pixels of a window, or of an area (x, y, width, height) of the screen as it shows
    now (whatever window is on top there), as (width, height, RGB bytes); or None."""
    importer = "/usr/bin/import" if os.path.exists("/usr/bin/import") else "import"
    argv = [importer, "-silent", "-window", window]
    if area:
        x, y, w, h = area
        argv += ["-crop", f"{w}x{h}+{x}+{y}", "+repage"]
    out = subprocess.run(argv + ["-depth", "8", "ppm:-"], capture_output=True)
    data = out.stdout
    if out.returncode != 0 or not data.startswith(b"P6"):
        return None
    # P6 header: magic, width, height, maximum, each followed by one blank.
    parts, pos = [], 2
    while len(parts) < 3:
        while data[pos:pos + 1].isspace():
            pos += 1
        start = pos
        while not data[pos:pos + 1].isspace():
            pos += 1
        parts.append(int(data[start:pos]))
    width, height = parts[0], parts[1]
    return width, height, data[pos + 1:pos + 1 + width * height * 3]


def pixel(shot, x, y):
    width, _, rgb = shot
    i = (y * width + x) * 3
    return tuple(rgb[i:i + 3])


def near(colour, other, slack=6):
    return len(colour) == 3 and all(abs(a - b) <= slack for a, b in zip(colour, other))


# --- the screen saver ------------------------------------------------------------------------

def saver_timeout():
    """(timeout, cycle) of the server's screen saver in seconds, as xset reports them."""
    out = subprocess.run(["xset", "q"], capture_output=True, text=True).stdout
    found = re.search(r"timeout:\s*(\d+)\s+cycle:\s*(\d+)", out)
    if not found:
        raise RuntimeError("xset q names no screen saver timeout")
    return int(found.group(1)), int(found.group(2))


def dpms_enabled():
    """Whether the server's display power saving is on; False where it has none."""
    query = subprocess.run(["xset", "q"], capture_output=True, text=True)
    return "DPMS is Enabled" in query.stdout


def turn_saver_off():
    """Turns the server's screen saver and display power saving off (and ends a blanking under
    way); returns what they were, for restore_saver. Raises RuntimeError when the server keeps a
    timeout."""
    before = (*saver_timeout(), dpms_enabled())
    subprocess.run(["xset", "s", "off"], check=True)
    subprocess.run(["xset", "s", "reset"], check=True)
    # Display power saving blanks the screen too; a server without the extension has none.
    subprocess.run(["xset", "-dpms"], capture_output=True)
    if saver_timeout()[0] != 0:
        raise RuntimeError(f"the screen saver's timeout stayed at {saver_timeout()[0]} s")
    return before


def restore_saver(before):
    timeout, cycle, dpms = before
    subprocess.run(["xset", "s", str(timeout), str(cycle)], capture_output=True)
    if dpms:
        subprocess.run(["xset", "+dpms"], capture_output=True)


# --- the server ------------------------------------------------------------------------------

def server_pid(display=None):
    """The pid of the X server process serving `display` (":N"), when it runs where /proc shows
    it; None otherwise."""
    display = display or os.environ.get("DISPLAY", "")
    number = re.match(r"^[^:]*:(\d+)", display)
    if not number:
        return None
    wanted = f":{number.group(1)}"
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/cmdline", "rb") as f:
                argv = [a.decode(errors="replace") for a in f.read().split(b"\0") if a]
        except OSError:
            continue
        if argv and os.path.basename(argv[0]) in ("Xvfb", "Xorg", "X", "Xwayland", "Xephyr") and wanted in argv[1:]:
            return int(entry)
    return None
