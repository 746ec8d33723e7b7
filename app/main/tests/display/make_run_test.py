#!/usr/bin/env python3
"""`make run` on a machine without an NVIDIA driver and without a display: scripts/run.sh runs the
demo under Xvfb against the test pool, in its own process group as a terminal's foreground job,
and Ctrl-C (SIGINT to the whole group) ends it.

  at once    Ctrl-C while the program is being started: the script still stops it and the pool.
  running    Ctrl-C once a status line counts accepted shares: exit status 0, the program's files
             written, the pool's tally kept.
Either way nothing of the demo is left running and the control port is free again. The control
port is fixed: ctest runs this under the resource lock "control_port".

    make_run_test.py <scripts/run.sh> <build folder>
"""

import ctypes
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time

from desktop import check, failures, port_open, wait_for

script, build = sys.argv[1:3]
STOP_LIMIT = 40  # the script's own 25 s for the program, the display's and the pool's ends
STATUS = re.compile(r"^\d\d:\d\d:\d\d  hash rate [\d.]+ [kMGT]?H/s, shares accepted (\d+), rejected \d+, "
                    r"fee share [\d.]+ %$", re.M)


def processes_of(folder):
    """Pids whose command line or environment names the demo's folder."""
    found = []
    for pid in os.listdir("/proc"):
        if not pid.isdigit() or int(pid) == os.getpid():
            continue
        for part in ("cmdline", "environ"):
            try:
                with open("/proc/%s/%s" % (pid, part), "rb") as f:
                    if folder.encode() in f.read():
                        found.append(int(pid))
                        break
            except OSError:
                pass
    return found


def start(folder, out_path):
    env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY")}
    # SIGINT at its default even when this test was started with it ignored, as a terminal has it.
    return subprocess.Popen(["bash", script, build, folder], env=env, stdout=open(out_path, "wb"),
                            stderr=subprocess.STDOUT, start_new_session=True,
                            preexec_fn=lambda: signal.signal(signal.SIGINT, signal.SIG_DFL))


def ctrl_c(proc):
    os.killpg(proc.pid, signal.SIGINT)
    started = time.time()
    try:
        status = proc.wait(timeout=STOP_LIMIT)
    except subprocess.TimeoutExpired:
        status = None
    return status, round(time.time() - started, 1)


def nothing_left(folder, what):
    wait_for(lambda: not processes_of(folder), 5)
    left = processes_of(folder)
    check(not left and not port_open(), what + ": nothing of the demo is left running, the control port is free",
          left)
    for pid in left:
        try:
            os.kill(pid, signal.SIGKILL)
        except OSError:
            pass


def text(path):
    with open(path, "rb") as f:
        return f.read().decode("utf-8", "replace")


def at_once(root):
    folder = os.path.join(root, "at-once")
    out = os.path.join(root, "at-once.out")
    proc = start(folder, out)
    launched = wait_for(lambda: os.path.exists(os.path.join(folder, "program.log")), 60, 0.01)
    check(launched, "the script starts the program", text(out))
    status, took = ctrl_c(proc)
    check(status is not None, "Ctrl-C while the program starts ends the script", (status, took, text(out)))
    nothing_left(folder, "Ctrl-C while the program starts")


def running(root):
    folder = os.path.join(root, "running")
    out = os.path.join(root, "running.out")
    proc = start(folder, out)
    counted = wait_for(lambda: [int(n) for n in STATUS.findall(text(out)) if int(n) > 0], 120, 0.5)
    lines = text(out).splitlines()
    check(len(lines) >= 2 and lines[0].startswith("ZolvaMiner-demo: the demo on an emulated GPU") and
          "no display" in lines[1], "it says in one line that this is the demo, then that it runs under Xvfb",
          lines[:2])
    check(bool(counted), "a status line from /metrics counts accepted shares", text(out)[-2000:])
    status, took = ctrl_c(proc)
    check(status == 0, "Ctrl-C stops the demo with status 0", (status, took, text(out)[-2000:]))
    check(text(out).rstrip().splitlines()[-1].startswith("ZolvaMiner-demo: ended with status 0"),
          "the script says how the program ended", text(out)[-500:])
    state = os.path.join(folder, "state")
    check(all(os.path.exists(os.path.join(state, f)) for f in ("stats.json", "fee-ledger.json")),
          "the program's stop wrote stats.json and fee-ledger.json", os.listdir(state))
    try:
        tally = json.loads(text(os.path.join(folder, "pool-tally.json")))
    except (OSError, ValueError) as e:
        tally = None
        check(False, "the test pool wrote its tally", e)
    if tally is not None:
        accepted = sum(t["accepted"] for t in tally.values())
        check(accepted >= max(counted or [1]), "the pool's tally holds the accepted shares", (accepted, counted))
    log = text(os.path.join(folder, "program.log"))
    check("ERROR: AddressSanitizer" not in log and "runtime error:" not in log, "the program's log has no sanitizer report")
    nothing_left(folder, "Ctrl-C while mining")


def main():
    try:
        ctypes.CDLL("libnvidia-ml.so.1")
        print("SKIP: the NVIDIA driver's NVML loads here, so make run runs the product")
        return 77
    except OSError:
        pass
    if port_open():
        check(False, "the control port 127.0.0.1:9110 is free before the test", "something else listens there")
        return 1
    root = tempfile.mkdtemp(prefix="zlv-run-test-")
    try:
        at_once(root)
        running(root)
    finally:
        if failures:
            for name in sorted(os.listdir(root)):
                path = os.path.join(root, name)
                if name.endswith(".out"):
                    print("---- " + name)
                    print(text(path)[-4000:])
                log = os.path.join(path, "program.log")
                if os.path.exists(log):
                    print("---- " + name + "/program.log")
                    t = text(log)
                    at = t.find("ERROR: AddressSanitizer")
                    print(t[at:at + 12000] if at >= 0 else t[-4000:])
        shutil.rmtree(root, ignore_errors=True)
    print("%d failed" % len(failures))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
