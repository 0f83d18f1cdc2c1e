"""The processes of a program's tree as /proc shows them, sampled for the CPU and memory they
use; and the normal build the measuring tools start. Shared by tools/measure-idle and
tools/measure-live."""

import os
import signal
import subprocess
import time

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BUILD = os.path.join(REPO, "build", "default")
EXE = os.path.join(BUILD, "korvane-desktop")
TICKS = os.sysconf("SC_CLK_TCK")
PAGE_SIZE = os.sysconf("SC_PAGE_SIZE")


def build(targets=("korvane-desktop",)):
    subprocess.run(["cmake", "--preset", "default"], cwd=REPO, check=True, stdout=subprocess.DEVNULL)
    subprocess.run(["cmake", "--build", "--preset", "default", "-j", str(os.cpu_count() or 2),
                    "--target", *targets], cwd=REPO, check=True)


def under_virtual_display(argv):
    """As scripts/run.sh: runs argv again under a virtual X server and a session bus of its own
    when there is no display; returns only when there is one."""
    if os.environ.get("DISPLAY") or os.environ.get("WAYLAND_DISPLAY"):
        return
    os.execvp("xvfb-run", ["xvfb-run", "-a", "-s", "-screen 0 1920x1080x24", "dbus-run-session", "--"] + argv)


# --- /proc -----------------------------------------------------------------------------------

def read_stat(pid):
    """(parent pid, utime + stime in ticks, rss in bytes), or None once the process is gone."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            text = f.read()
    except OSError:
        return None
    # The command name is in parentheses and may hold blanks: split after the last ')'.
    fields = text[text.rindex(")") + 2:].split()
    return int(fields[1]), int(fields[11]) + int(fields[12]), int(fields[21]) * PAGE_SIZE


def process_name(pid):
    try:
        with open(f"/proc/{pid}/cmdline", "rb") as f:
            argv = f.read().split(b"\0")
    except OSError:
        return "?"
    name = os.path.basename(argv[0].decode(errors="replace"))
    # bwrap and node are known by what they run.
    if name == "bwrap" and b"--" in argv[:-1]:
        name = "bwrap " + os.path.basename(argv[argv.index(b"--") + 1].decode(errors="replace"))
    elif name == "node" and len(argv) > 1:
        name = "node " + os.path.basename(argv[1].decode(errors="replace"))
    return name


def tree(root):
    """The root and every process below it."""
    children = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        stat = read_stat(int(entry))
        if stat:
            children.setdefault(stat[0], []).append(int(entry))
    found, todo = [], [root]
    while todo:
        pid = todo.pop()
        found.append(pid)
        todo.extend(children.get(pid, []))
    return found


def measure(root, duration):
    """Per pid: name, ticks at first and last sight, first and last time seen, last and peak RSS;
    and the seconds between the first and the last sample."""
    seen = {}
    begin = time.monotonic()
    end = begin + duration
    while True:
        now = time.monotonic()
        for pid in tree(root):
            stat = read_stat(pid)
            if not stat:
                continue
            _, ticks, rss = stat
            record = seen.get(pid)
            if record is None:
                seen[pid] = {"name": process_name(pid), "first": ticks, "last": ticks,
                             "since": now, "until": now, "rss": rss, "peak": rss}
            else:
                record.update(last=ticks, until=now, rss=rss, peak=max(record["peak"], rss))
        if now >= end:
            return seen, now - begin
        time.sleep(min(1.0, max(0.0, end - now)))


def cpu_percent(record, window):
    """A measured process's CPU as a percentage of one core over `window` seconds."""
    return (record["last"] - record["first"]) / TICKS / window * 100


def stop(program, root):
    pids = tree(root) if program.poll() is None else []
    if program.poll() is None:
        program.send_signal(signal.SIGTERM)
        try:
            program.wait(10)
        except subprocess.TimeoutExpired:
            program.kill()
            program.wait()
    # Whatever of its tree outlived it (each by the pid we saw it under).
    for pid in pids[1:]:
        try:
            os.kill(pid, signal.SIGKILL)
        except OSError:
            pass
