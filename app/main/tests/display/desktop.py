"""What the program's tests under a virtual display share: checks that print PASS or FAIL,
xdotool and window geometry, a private environment, and the program as a process with its log."""

import os
import re
import subprocess
import time

failures = []


def check(ok, what, detail=""):
    print(("PASS: " if ok else "FAIL: ") + what + (" -- " + str(detail) if detail != "" else ""), flush=True)
    if not ok:
        failures.append(what)
    return ok


def xdotool(*args):
    return subprocess.run(["xdotool", *args], capture_output=True, text=True, timeout=30).stdout


def geometry(win):
    out = xdotool("getwindowgeometry", win)
    pos = re.search(r"Position: (-?\d+),(-?\d+)", out)
    size = re.search(r"Geometry: (\d+)x(\d+)", out)
    return (int(pos.group(1)), int(pos.group(2)), int(size.group(1)), int(size.group(2))) if pos and size else None


def private_env(root):
    """This environment with the program's folders below `root` and the page's console on."""
    env = dict(os.environ)
    for name in ("XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_RUNTIME_DIR", "XDG_STATE_HOME"):
        env[name] = os.path.join(root, name.lower())
        os.makedirs(env[name], mode=0o700)
    env["ZLV_PAGE_CONSOLE"] = "1"  # the page's console on standard error
    return env


class ProgramProcess:
    def __init__(self, program, env, log_path):
        self.log_path = log_path
        self.log = open(log_path, "wb")
        self.started = time.time()
        self.proc = subprocess.Popen([program], env=env, stdout=self.log, stderr=subprocess.STDOUT)

    def text(self):
        with open(self.log_path, "rb") as f:
            return f.read().decode("utf-8", "replace")

    def wait_exit(self, limit):
        try:
            return self.proc.wait(timeout=limit)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            return None


def finish(logs):
    """The test's status; after a failure, the end of every log first."""
    if failures:
        for log in logs:
            if os.path.exists(log):
                print("---- " + os.path.basename(log))
                print(open(log, "rb").read().decode("utf-8", "replace")[-6000:])
    print("%d failed" % len(failures))
    return 1 if failures else 0
