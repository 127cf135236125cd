#!/usr/bin/env python3
"""The program's window beside a minimal WebKitGTK 4.1 window, both under Xvfb: memory and idle CPU.

Each run starts one window on an X server of its own, with a user of its own (temporary HOME and XDG
directories, no public endpoint reachable), waits until its web process is up and the page has had
time to settle, then measures, over the process and every process it started:
  - idle CPU: user + system time over a window of quiet seconds, as a share of one CPU;
  - PSS: the proportional set size of all of them, and of the web process alone.
The program and the yardstick run in turn (program, yardstick, program, ...), so that their ratios
are taken pair by pair on a machine whose speed may drift; medians are reported.

Usage: bench/window_bench.py [--build DIR] [--runs N] [--after S] [--window S]
Needs: Xvfb, the program ("kavro") and "kavro_bench_minimal_window" built in DIR.
"""
import argparse
import os
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(HERE)
CLOCK_TICKS = os.sysconf("SC_CLK_TCK")


def children_of(pid):
    """Every descendant of pid, found through /proc (the web view's helpers are started by GLib)."""
    parents = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
            parents.setdefault(int(fields[1]), []).append(int(entry))
        except OSError:
            continue
    found, todo = [], [pid]
    while todo:
        p = todo.pop()
        found.append(p)
        todo.extend(parents.get(p, []))
    return found


def comm(pid):
    try:
        with open(f"/proc/{pid}/comm") as f:
            return f.read().strip()
    except OSError:
        return ""


def cpu_ticks(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return int(fields[11]) + int(fields[12])  # utime + stime of every thread
    except OSError:
        return None


def pss_kib(pid):
    try:
        with open(f"/proc/{pid}/smaps_rollup") as f:
            for line in f:
                if line.startswith("Pss:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


def is_web_process(pid):
    return comm(pid).startswith("WebKitWebProces")


def start_xvfb():
    read_end, write_end = os.pipe()
    xvfb = subprocess.Popen(
        ["Xvfb", "-displayfd", str(write_end), "-screen", "0", "1280x800x24", "-nolisten", "tcp"],
        pass_fds=[write_end], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    os.close(write_end)
    number = b""
    while not number.endswith(b"\n"):
        chunk = os.read(read_end, 16)
        if not chunk:
            raise RuntimeError("Xvfb did not start")
        number += chunk
    os.close(read_end)
    return xvfb, ":" + number.decode().strip()


def user_of_its_own(home):
    """Temporary directories, and an account service and endpoints that only refuse on loopback."""
    resources = os.path.join(home, "resources")
    os.makedirs(resources)
    for name in os.listdir(os.path.join(REPO, "resources")):
        os.symlink(os.path.join(REPO, "resources", name), os.path.join(resources, name))
    with open(os.path.join(resources, "app-config.json"), "w") as f:
        f.write('{"apiBaseUrl": "http://127.0.0.1:9"}\n')
    return {
        "HOME": home,
        "XDG_DATA_HOME": os.path.join(home, "data"),
        "XDG_CONFIG_HOME": os.path.join(home, "config"),
        "XDG_CACHE_HOME": os.path.join(home, "cache"),
        "XDG_RUNTIME_DIR": home,
        "KAVRO_RESOURCE_DIR": resources,
        # A file that cannot be read empties the endpoints table: nothing public is called.
        "KAVRO_ENDPOINTS": os.path.join(home, "no-endpoints.json"),
        "GSETTINGS_BACKEND": "memory",
        "NO_AT_BRIDGE": "1",
    }


def measure(program, after, window):
    home = tempfile.mkdtemp(prefix="kavro-window-bench-")
    xvfb, display = start_xvfb()
    env = dict(os.environ, DISPLAY=display, **user_of_its_own(home))
    env.pop("WAYLAND_DISPLAY", None)
    env.pop("DBUS_SESSION_BUS_ADDRESS", None)
    child = subprocess.Popen([program], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                             start_new_session=True)
    try:
        deadline = time.monotonic() + 30
        while not any(is_web_process(p) for p in children_of(child.pid)):
            if child.poll() is not None or time.monotonic() > deadline:
                raise RuntimeError(f"{program}: no web process")
            time.sleep(0.1)
        time.sleep(after)
        tree = children_of(child.pid)
        before = {p: cpu_ticks(p) for p in tree}
        start = time.monotonic()
        time.sleep(window)
        elapsed = time.monotonic() - start
        tree = children_of(child.pid)
        used = 0
        for p in tree:
            now = cpu_ticks(p)
            if now is not None:
                used += now - (before.get(p) or 0)
        cpu = 100.0 * used / CLOCK_TICKS / elapsed
        pss = sum(pss_kib(p) for p in tree) / 1024
        web = sum(pss_kib(p) for p in tree if is_web_process(p)) / 1024
        return {"cpu": cpu, "pss": pss, "web": web}
    finally:
        try:
            os.killpg(child.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        child.wait()
        xvfb.terminate()
        xvfb.wait()
        shutil.rmtree(home, ignore_errors=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build", default=os.path.join(REPO, "build"))
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--after", type=float, default=10.0,
                        help="seconds between the web process starting and the measurement (default 10)")
    parser.add_argument("--window", type=float, default=10.0, help="seconds of CPU measured (default 10)")
    args = parser.parse_args()
    ours = os.path.join(args.build, "kavro")
    yardstick = os.path.join(args.build, "kavro_bench_minimal_window")
    for p in (ours, yardstick):
        if not os.access(p, os.X_OK):
            sys.exit(f"missing: {p}")

    rows = {"program": [], "minimal": []}
    for run in range(1, args.runs + 1):
        for name, program in (("program", ours), ("minimal", yardstick)):
            r = measure(program, args.after, args.window)
            rows[name].append(r)
            print(f"run {run} {name:8s} idle CPU {r['cpu']:7.1f} %  PSS {r['pss']:6.1f} MB  "
                  f"web process {r['web']:6.1f} MB", flush=True)

    def median(name, key):
        return statistics.median(r[key] for r in rows[name])

    def ratio(key):
        # A yardstick that used no measurable CPU counts as one tick, so that the ratio stays finite.
        floor = 100.0 / CLOCK_TICKS / args.window
        return statistics.median(a[key] / max(b[key], floor) for a, b in zip(rows["program"], rows["minimal"]))

    print()
    print(f"{'':10s}{'program':>10s}{'minimal':>10s}{'ratio':>8s}   (medians of {args.runs} pairs)")
    for key, label, unit in (("cpu", "idle CPU", "%"), ("pss", "PSS", "MB"), ("web", "web proc.", "MB")):
        print(f"{label:10s}{median('program', key):9.1f}{unit[0]}{median('minimal', key):9.1f}{unit[0]}"
              f"{ratio(key):8.2f}")


if __name__ == "__main__":
    main()
