"""The processes of a program's tree as /proc shows them, sampled for the CPU and memory they
use, each with its threads; and the normal build the measuring tools start. Shared by
tools/measure-idle and tools/measure-live."""

import os
import signal
import subprocess
import tempfile
import time

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BUILD = os.path.join(REPO, "build", "default")
EXE = os.path.join(BUILD, "korvane-desktop")
TICKS = os.sysconf("SC_CLK_TCK")
PAGE_SIZE = os.sysconf("SC_PAGE_SIZE")


def build(targets=("korvane-desktop",), folder=BUILD):
    """Builds `targets` in the default preset's folder, or in another folder already configured."""
    jobs = ["-j", str(os.cpu_count() or 2)]
    if os.path.abspath(folder) == BUILD:
        subprocess.run(["cmake", "--preset", "default"], cwd=REPO, check=True, stdout=subprocess.DEVNULL)
        subprocess.run(["cmake", "--build", "--preset", "default", *jobs, "--target", *targets], cwd=REPO, check=True)
    else:
        subprocess.run(["cmake", "--build", folder, *jobs, "--target", *targets], check=True)


def private_environment(prefix):
    """A temporary folder and an environment for the program in which its data folder, the
    engine's caches and settings and the runtime folder are all private to the run. The runtime
    folder holds the single-instance guard: one of its own keeps the program from handing over
    to another copy running for this user."""
    folder = tempfile.mkdtemp(prefix=prefix)
    env = dict(os.environ)
    env.pop("LOCALAPPDATA", None)
    for name, sub in (("XDG_DATA_HOME", "data"), ("XDG_CACHE_HOME", "cache"), ("XDG_CONFIG_HOME", "config"),
                      ("XDG_RUNTIME_DIR", "runtime")):
        env[name] = os.path.join(folder, sub)
        os.makedirs(env[name], mode=0o700)
    return folder, env


def under_virtual_display(argv):
    """As scripts/run.sh: runs argv again under a virtual X server and a session bus of its own
    when there is no display; returns only when there is one."""
    if os.environ.get("DISPLAY") or os.environ.get("WAYLAND_DISPLAY"):
        return
    # -noreset: a server that resets whenever its last client leaves forgets what xset set.
    os.execvp("xvfb-run", ["xvfb-run", "-a", "-s", "-screen 0 1920x1080x24 -noreset", "dbus-run-session", "--"] + argv)


# --- /proc -----------------------------------------------------------------------------------

def _parse_stat(text):
    """(parent pid, utime + stime in ticks, rss in pages) of a stat line."""
    # The command name is in parentheses and may hold blanks: split after the last ')'.
    fields = text[text.rindex(")") + 2:].split()
    return int(fields[1]), int(fields[11]) + int(fields[12]), int(fields[21])


def read_stat(pid):
    """(parent pid, utime + stime in ticks, rss in bytes), or None once the process is gone."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            parent, ticks, pages = _parse_stat(f.read())
    except (OSError, ValueError, IndexError):
        return None
    return parent, ticks, pages * PAGE_SIZE


def read_threads(pid):
    """Per thread id: (name, utime + stime in ticks); the threads /proc lists for the process."""
    threads = {}
    try:
        tids = os.listdir(f"/proc/{pid}/task")
    except OSError:
        return threads
    for tid in tids:
        try:
            with open(f"/proc/{pid}/task/{tid}/stat") as f:
                _, ticks, _ = _parse_stat(f.read())
            with open(f"/proc/{pid}/task/{tid}/comm") as f:
                name = f.read().strip()
        except (OSError, ValueError, IndexError):
            continue
        threads[int(tid)] = (name, ticks)
    return threads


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


def measure(root, duration, also=()):
    """Per pid of root's tree (and of `also`, pids outside it): name, ticks at first and last
    sight, first and last time seen, last and peak RSS, and per thread its name and ticks at first
    and last sight; and the seconds between the first and the last sample."""
    seen = {}
    begin = time.monotonic()
    end = begin + duration
    while True:
        now = time.monotonic()
        for pid in tree(root) + [p for p in also if p]:
            stat = read_stat(pid)
            if not stat:
                continue
            _, ticks, rss = stat
            record = seen.get(pid)
            if record is None:
                record = seen[pid] = {"name": process_name(pid), "first": ticks, "last": ticks,
                                      "since": now, "until": now, "rss": rss, "peak": rss, "threads": {}}
            else:
                record.update(last=ticks, until=now, rss=rss, peak=max(record["peak"], rss))
            for tid, (name, thread_ticks) in read_threads(pid).items():
                thread = record["threads"].setdefault(tid, {"name": name, "first": thread_ticks})
                thread.update(name=name, last=thread_ticks)
        if now >= end:
            return seen, now - begin
        time.sleep(min(1.0, max(0.0, end - now)))


def cpu_percent(record, window):
    """A measured process's (or thread's) CPU as a percentage of one core over `window` seconds."""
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
