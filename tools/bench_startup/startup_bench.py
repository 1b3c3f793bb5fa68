#!/usr/bin/env python3
"""Start-up and idle figures of the launcher against a bare program on the same webview library.

Runs the two programs alternately on the display in $DISPLAY and prints:
  - process start to the first call from the page (launcher: the page's ui_ready; bare: its one
    bound call), median and every run, and the ratio of the medians;
  - idle CPU of each program with all its descendants (the browser engine's processes), in
    percent of one core, over the window from --settle to --idle seconds after start;
  - bytes the launcher writes on standard output and error from start to --idle seconds.
Used by scripts/bench-startup.sh, which builds the bare program and prepares the display.
"""
import argparse
import os
import re
import signal
import statistics
import subprocess
import sys
import tempfile
import threading
import time

TICKS = os.sysconf('SC_CLK_TCK')


def descendants(root):
    children = {}
    for entry in os.listdir('/proc'):
        if not entry.isdigit():
            continue
        try:
            with open(f'/proc/{entry}/stat') as f:
                stat = f.read()
        except OSError:
            continue
        ppid = int(stat[stat.rindex(')') + 2:].split()[1])
        children.setdefault(ppid, []).append(int(entry))
    found, todo = [], [root]
    while todo:
        pid = todo.pop()
        found.append(pid)
        todo.extend(children.get(pid, []))
    return found


def cpu_seconds(pids):
    total = 0
    for pid in pids:
        try:
            with open(f'/proc/{pid}/stat') as f:
                fields = f.read().rsplit(')', 1)[1].split()
            total += int(fields[11]) + int(fields[12])  # utime, stime
        except OSError:
            pass
    return total / TICKS


class Run:
    """One program started in its own session; its output is counted and scanned for a marker."""

    def __init__(self, argv, marker, env):
        self.marker = marker.encode()
        self.ready_at = None
        self.arrivals = {}  # "milestone: NAME" lines of the bare program, by when they came
        self.bytes = 0
        self.lock = threading.Lock()
        self.ready = threading.Event()
        self.started = time.monotonic()
        self.process = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                        stderr=subprocess.PIPE, env=env, start_new_session=True)
        for stream in (self.process.stdout, self.process.stderr):
            threading.Thread(target=self._pump, args=(stream,), daemon=True).start()

    def _pump(self, stream):
        for line in stream:
            with self.lock:
                self.bytes += len(line)
                if line.startswith(b'milestone: '):
                    name = line[len(b'milestone: '):].strip().decode()
                    self.arrivals.setdefault(name, (time.monotonic() - self.started) * 1000.0)
            if self.ready_at is None and self.marker in line:
                self.ready_at = time.monotonic() - self.started
                self.ready.set()

    def wait_ready(self, timeout):
        if not self.ready.wait(timeout):
            raise RuntimeError(f'no "{self.marker.decode()}" within {timeout} s')
        return self.ready_at * 1000.0

    def stop(self):
        try:
            os.killpg(self.process.pid, signal.SIGTERM)
        except ProcessLookupError:
            pass
        try:
            self.process.wait(10)
        except subprocess.TimeoutExpired:
            os.killpg(self.process.pid, signal.SIGKILL)
            self.process.wait()


STARTUP_LINE = re.compile(r'\[startup\] \+([0-9.]+) ms (.+)$')


def launcher_milestones(data):
    """The launcher's start-up milestones (ms since its process began) from its log."""
    found = {}
    log = os.path.join(data, 'TavrinApp', 'launcher.log')
    try:
        with open(log, encoding='utf-8', errors='replace') as lines:
            for line in lines:
                match = STARTUP_LINE.search(line.rstrip('\n'))
                if match:
                    found.setdefault(match.group(2), float(match.group(1)))
    except OSError:
        pass
    return found


def milestone_table(milestones):
    """Both programs' milestones, medians in ms, in the order they happen."""
    rows = []
    for name, runs in milestones.items():
        for milestone in {m for run in runs for m in run}:
            values = [run[milestone] for run in runs if milestone in run]
            rows.append((statistics.median(values), name, milestone, len(values)))
    print('milestones, process start to (ms, medians):')
    for median, name, milestone, count in sorted(rows):
        print(f'  {median:8.1f}  {name:<8}  {milestone}  ({count} runs)')


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument('--launcher', required=True)
    parser.add_argument('--bare', required=True)
    parser.add_argument('--runs', type=int, default=5)
    parser.add_argument('--idle', type=float, default=60.0)
    parser.add_argument('--settle', type=float, default=10.0)
    args = parser.parse_args()

    programs = {
        'bare': ([args.bare], 'ready'),
        'launcher': ([args.launcher], 'Calling method: ui_ready'),
    }
    times = {name: [] for name in programs}
    milestones = {name: [] for name in programs}

    def start(name, data):
        env = dict(os.environ, XDG_DATA_HOME=data, WAYLAND_DISPLAY='', TAVRIN_LOG_LEVEL='debug')
        argv, marker = programs[name]
        return Run(argv, marker, env)

    order = ['bare', 'launcher']
    for index in range(args.runs):
        for name in (order if index % 2 == 0 else order[::-1]):
            with tempfile.TemporaryDirectory() as data:
                run = start(name, data)
                try:
                    times[name].append(run.wait_ready(60))
                    time.sleep(0.5)  # let the page's first calls finish before the next start
                finally:
                    run.stop()
                found = launcher_milestones(data) if name == 'launcher' else dict(run.arrivals)
                found['first page call'] = times[name][-1]
                milestones[name].append(found)
            time.sleep(0.5)

    print(f'runs: {args.runs} each, alternating')
    for name in programs:
        print(f'process start to first page call, {name} (ms): median {statistics.median(times[name]):.0f}'
              f'   all: {" ".join(f"{t:.0f}" for t in times[name])}')
    ratio = statistics.median(times['launcher']) / statistics.median(times['bare'])
    print(f'launcher / bare (medians): {ratio:.2f}')
    milestone_table(milestones)

    for name in ('launcher', 'bare'):
        with tempfile.TemporaryDirectory() as data:
            run = start(name, data)
            try:
                run.wait_ready(60)
                time.sleep(max(0.0, run.started + args.settle - time.monotonic()))
                before, t0 = cpu_seconds(descendants(run.process.pid)), time.monotonic()
                time.sleep(max(0.0, run.started + args.idle - time.monotonic()))
                pids = descendants(run.process.pid)
                used, span = cpu_seconds(pids) - before, time.monotonic() - t0
                with run.lock:
                    written = run.bytes
            finally:
                run.stop()
        print(f'idle CPU, {name} and its {len(pids) - 1} child processes, {args.settle:.0f}-{args.idle:.0f} s '
              f'after start: {100.0 * used / span:.2f} % of one core')
        if name == 'launcher':
            print(f'launcher output, start to {args.idle:.0f} s (stdout + stderr, browser processes '
                  f'included): {written} bytes ({written / 1024:.1f} KiB)')
    return 0


if __name__ == '__main__':
    sys.exit(main())
