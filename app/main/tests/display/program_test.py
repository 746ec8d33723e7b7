#!/usr/bin/env python3
"""The real program under a virtual display (run by scripts/display-test.sh): the page loaded its
settings through the bridge ("ui_load"), the window opens at 1080 x 720 and never gets smaller than
860 x 560, the page's close button ends the program with 0 and "window" saved, a restart
restores it, and SIGTERM ends it with 0 and the offset-session mark cleared. A screenshot of the
first start is saved beside the build for a person to look at.

    program_test.py <ZolvaMiner>
"""

import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time

program = sys.argv[1]
IDLE_SECONDS = 20
failures = []


def check(ok, what, detail=""):
    print(("PASS: " if ok else "FAIL: ") + what + (" -- " + str(detail) if detail != "" else ""), flush=True)
    if not ok:
        failures.append(what)


def xdotool(*args):
    return subprocess.run(["xdotool", *args], capture_output=True, text=True, timeout=30).stdout


class Program:
    def __init__(self, env, log_path):
        self.log_path = log_path
        self.log = open(log_path, "wb")
        self.started = time.time()
        self.proc = subprocess.Popen([program], env=env, stdout=self.log, stderr=subprocess.STDOUT)

    def text(self):
        with open(self.log_path, "rb") as f:
            return f.read().decode("utf-8", "replace")

    def wait_ready(self, limit=90):
        end = time.time() + limit
        while time.time() < end:
            if "start-up: settings loaded" in self.text():
                return True
            if self.proc.poll() is not None:
                return False
            time.sleep(0.2)
        return False

    def window(self):
        out = xdotool("search", "--sync", "--onlyvisible", "--name", "^Zolva Miner$").split()
        return out[0] if out else None

    def wait_exit(self, limit):
        try:
            return self.proc.wait(timeout=limit)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            return None


def geometry(win):
    out = xdotool("getwindowgeometry", win)
    pos = re.search(r"Position: (-?\d+),(-?\d+)", out)
    size = re.search(r"Geometry: (\d+)x(\d+)", out)
    return (int(pos.group(1)), int(pos.group(2)), int(size.group(1)), int(size.group(2))) if pos and size else None


def main():
    root = tempfile.mkdtemp(prefix="zlv-program-test-")
    env = dict(os.environ)
    for name in ("XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_RUNTIME_DIR", "XDG_STATE_HOME"):
        env[name] = os.path.join(root, name.lower())
        os.makedirs(env[name], mode=0o700)
    env["ZLV_PAGE_CONSOLE"] = "1"  # the page's console on standard error
    ui_json = os.path.join(env["XDG_CONFIG_HOME"], "org.zlvminer.gui", "ui.json")
    build_dir = os.path.dirname(os.path.abspath(program))
    try:
        # First start: no ui.json.
        p = Program(env, os.path.join(root, "run1.log"))
        check(p.wait_ready(), "the page loaded its settings through the bridge")
        win = p.window()
        check(win is not None, "the main window is shown")
        time.sleep(0.5)
        g = geometry(win)
        check(g is not None and g[2:] == (1080, 720), "the window opens at 1080 x 720", g)
        shot = os.path.join(build_dir, "program-screenshot.png")
        subprocess.run(["import", "-window", "root", shot], timeout=30)
        print("screenshot: " + shot, flush=True)
        xdotool("windowsize", win, "400", "300")
        time.sleep(0.8)
        g = geometry(win)
        check(g is not None and g[2] >= 860 and g[3] >= 560, "never smaller than 860 x 560", g)
        xdotool("windowsize", win, "1200", "800")
        xdotool("windowmove", win, "100", "60")
        time.sleep(0.8)
        g = geometry(win)
        check(g is not None and g[2:] == (1200, 800), "resized to 1200 x 800", g)
        # A double click on the page's title bar maximizes the window, another restores it.
        xdotool("mousemove", "--window", win, "300", "18")
        xdotool("click", "--repeat", "2", "--delay", "80", "1")
        time.sleep(1.0)
        m = geometry(win)
        check(m is not None and m[2:] == (1920, 1080), "a double click on the title bar maximizes", m)
        xdotool("mousemove", "--window", win, "300", "18")
        xdotool("click", "--repeat", "2", "--delay", "80", "1")
        time.sleep(1.0)
        g = geometry(win)
        check(g is not None and g[2:] == (1200, 800), "another restores it", g)
        # Pressing the title bar and moving drags the window.
        xdotool("mousemove", "--window", win, "300", "18")
        xdotool("mousedown", "1")
        for step in range(1, 6):
            xdotool("mousemove", "--window", win, str(300 + 20 * step), str(18 + 10 * step))
            time.sleep(0.05)
        xdotool("mouseup", "1")
        time.sleep(0.8)
        d = geometry(win)
        check(d is not None and d[0] > g[0] + 50 and d[1] > g[1] + 20 and d[2:] == (1200, 800),
              "dragging the title bar moves the window", (g, d))
        xdotool("windowmove", win, "100", "60")
        time.sleep(0.5)
        # Left alone, the program keeps running: the web runtime tears its first script engine
        # down some seconds after the page's first bridge call.
        time.sleep(max(0.0, p.started + IDLE_SECONDS - time.time()))
        check(p.proc.poll() is None, "the program still runs %d s after its start" % IDLE_SECONDS,
              p.proc.poll())
        print("page start-up: " + ("polling" if "start-up: polling" in p.text() else "stopped early"), flush=True)
        g = geometry(win)
        # The page's own close button, at the right end of its title bar (32 px in from the
        # edge, 34 px wide, in the middle of the 72 px bar).
        xdotool("mousemove", "--window", win, str(g[2] - 49), "36")
        xdotool("click", "1")
        status = p.wait_exit(30)
        check(status == 0, "closing the window exits with 0", status)
        saved = json.load(open(ui_json)) if os.path.exists(ui_json) else {}
        w = saved.get("window") or {}
        check((w.get("width"), w.get("height"), w.get("maximized")) == (1200, 800, False), "the window was saved", w)
        if not p.text().count("start-up: settings loaded"):
            print(p.text())

        # Second start: restored; the offset-session mark is set as after a crashed session.
        saved["gpu_power"] = {"offset_session_open": True, "auto_apply": True}
        with open(ui_json, "w") as f:
            json.dump(saved, f)
        p = Program(env, os.path.join(root, "run2.log"))
        check(p.wait_ready(), "the restarted page is ready")
        win = p.window()
        time.sleep(0.5)
        g = geometry(win) if win else None
        check(g is not None and g[2:] == (1200, 800), "a restart restores the size", g)
        check(g is not None and abs(g[0] - w.get("x", -999)) <= 2 and abs(g[1] - w.get("y", -999)) <= 2,
              "a restart restores the position", (g, w.get("x"), w.get("y")))
        p.proc.send_signal(signal.SIGTERM)
        status = p.wait_exit(30)
        check(status == 0, "SIGTERM exits with 0", status)
        after = json.load(open(ui_json))
        check(after.get("gpu_power") == {"auto_apply": True, "offset_session_open": False},
              "SIGTERM clears offset_session_open", after.get("gpu_power"))
        for run in ("run1.log", "run2.log"):
            text = open(os.path.join(root, run), "rb").read().decode("utf-8", "replace")
            check("ERROR: AddressSanitizer" not in text and "runtime error:" not in text, run + ": no sanitizer report")
    finally:
        if failures:
            for run in ("run1.log", "run2.log"):
                path = os.path.join(root, run)
                if os.path.exists(path):
                    print("---- " + run)
                    print(open(path, "rb").read().decode("utf-8", "replace")[-4000:])
        shutil.rmtree(root, ignore_errors=True)
    print("%d failed" % len(failures))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
