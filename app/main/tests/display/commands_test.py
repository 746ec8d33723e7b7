#!/usr/bin/env python3
"""The page's commands in the real program under a virtual display (run by
scripts/display-test.sh), pressed on the page's own buttons so that every call crosses the real
bridge: "control_start" starts the control server on 127.0.0.1:9110 and "/health" answers there;
a second copy attaches to the first and its "api_state" gives the first one's state (a GPU paused
in the first copy shows in it, and the state matches what the control API itself answers);
"open_panel" makes the window panel-gpus at index.html?panel=gpus with the clamped size, and a
second press brings the minimised panel back instead of making another; "minimize_to_tray"
without a tray host leaves the main window minimised and reachable. A screenshot of the panel is
saved beside the build for a person to look at.

The control port is fixed: ctest runs this under the resource lock "control_port".

    commands_test.py <ZolvaMiner>
"""

import json
import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import traceback
import urllib.error
import urllib.request

from desktop import ProgramProcess, check, finish, geometry, private_env, xdotool

program = sys.argv[1]
PORT = 9110
GPU_ID = "PCI:0000:01:00.0"
UNPUBLISHED = "the device catalog has not been published by the runtime"


def xprop(*args):
    return subprocess.run(["xprop", *args], capture_output=True, text=True, timeout=30).stdout


def port_open():
    try:
        with socket.create_connection(("127.0.0.1", PORT), timeout=0.25):
            return True
    except OSError:
        return False


def http(path, token=None):
    request = urllib.request.Request("http://127.0.0.1:%d%s" % (PORT, path))
    if token:
        request.add_header("Authorization", "Bearer " + token)
    try:
        with urllib.request.urlopen(request, timeout=5) as reply:
            return reply.status, reply.read().decode()
    except urllib.error.HTTPError as e:
        return e.code, e.read().decode()
    except OSError as e:
        return None, str(e)


def wait_for(predicate, limit):
    end = time.time() + limit
    while time.time() < end:
        value = predicate()
        if value:
            return value
        time.sleep(0.2)
    return predicate()


class Program(ProgramProcess):
    def __init__(self, env, log_path):
        super().__init__(program, env, log_path)

    def ready(self, label, limit=90):
        pattern = "[page %s] info: page ready " % label
        return wait_for(lambda: pattern in self.text() or self.proc.poll() is not None, limit) and pattern in self.text()

    def answers(self, name):
        return re.findall(r"\[page main\] info: invoke %s: (ok|err) (.*)" % re.escape(name), self.text())

    # Presses a button of the main window's page and waits for its command's answer.
    def press(self, index, name, limit=30):
        before = len(self.answers(name))
        xdotool("windowactivate", "--sync", self.window)  # above any panel in the way
        time.sleep(0.2)
        g = geometry(self.window)
        x, y = 24 + 60 + 128 * index, g[3] - 40
        xdotool("mousemove", "--window", self.window, str(x), str(y))
        xdotool("click", "1")
        if not wait_for(lambda: len(self.answers(name)) > before, limit):
            return ("none", "")
        kind, value = self.answers(name)[before]
        return (kind, json.loads(value) if kind == "ok" else value)

    def find_window(self, name):
        out = wait_for(lambda: xdotool("search", "--all", "--onlyvisible", "--pid", str(self.proc.pid), "--name", name).split(), 30)
        return out[0] if out else None

    # Starts a copy, waits for its page and finds its window; false when either does not come.
    @staticmethod
    def start(env, log_path, which):
        p = Program(env, log_path)
        check(p.ready("main"), "the %s copy's page is ready" % which)
        p.window = p.find_window("^Zolva Miner$")
        if not check(p.window is not None, "the %s copy's window is shown" % which):
            return p, False
        time.sleep(0.5)
        return p, True


CONNECT, STATE, PAUSE, PANEL, TRAY = range(5)


def iconic(win):
    return "Iconic" in xprop("-id", win, "WM_STATE")


def managed(win):
    ids = re.findall(r"0x[0-9a-f]+", xprop("-root", "_NET_CLIENT_LIST"))
    return int(win) in [int(i, 16) for i in ids]


def main():
    if port_open():
        check(False, "the control port 127.0.0.1:%d is free before the test" % PORT, "something else listens there")
        return 1
    root = tempfile.mkdtemp(prefix="zlv-commands-test-")
    env = private_env(root)
    env["ZLV_STATE_DIR"] = os.path.join(root, "state")
    env.pop("ZLV_CONTROL_URL", None)
    build_dir = os.path.dirname(os.path.abspath(program))
    logs = []
    first = second = None
    try:
        logs.append(os.path.join(root, "first.log"))
        first, shown = Program.start(env, logs[-1], "first")
        if not shown:
            return 1

        # The first copy takes the control port.
        answer = first.press(CONNECT, "control_start", limit=60)
        check(answer == ("ok", {"external": False}), "control_start in the first copy serves here", answer)
        status, body = http("/health")
        check(status == 200, "/health answers on the control port", (status, body))
        status, _ = http("/api/v1/state")
        check(status == 401, "the state wants the token", status)
        token = open(os.path.join(env["ZLV_STATE_DIR"], "control-token")).read().strip()
        answer = first.press(PAUSE, "set_gpu_paused")
        check(answer == ("ok", None), "set_gpu_paused in the owning copy", answer)
        # With the runtime files the build carries, the catalog is the one built from them.
        runtime = os.path.join(env["ZLV_STATE_DIR"], "runtime")
        written = sorted(os.listdir(os.path.join(runtime, os.listdir(runtime)[0]))) if os.path.isdir(runtime) else []
        status, body = http("/api/v1/devices", token)
        catalog = json.loads(body) if status == 200 else {}
        if written:
            check(written == ["goldens.bin", "manifest.json", "zlv_pack_sm120tc_mining.so", "zlv_proof_verify.so"],
                  "control_start wrote the runtime files", written)
            check(status == 200 and catalog.get("detail") != UNPUBLISHED,
                  "control_start published the device catalog", catalog)
        else:
            print("this build carries no runtime files: the catalog stays unpublished", flush=True)

        # A second copy attaches to the first and reads the first one's state.
        logs.append(os.path.join(root, "second.log"))
        second, shown = Program.start(env, logs[-1], "second")
        if not shown:
            return 1
        answer = second.press(CONNECT, "control_start", limit=60)
        check(answer == ("ok", {"external": True}), "control_start in the second copy attaches", answer)
        kind, state = second.press(STATE, "api_state")
        status, body = http("/api/v1/state", token)
        direct = json.loads(body) if status == 200 else None
        check(kind == "ok" and isinstance(state, dict) and state.get("paused_devices") == [GPU_ID],
              "the second copy's api_state carries the GPU paused in the first", state)
        check(kind == "ok" and direct is not None and
              (state.get("phase"), state.get("revision")) == (direct.get("phase"), direct.get("revision")),
              "the second copy's api_state is the first one's state", (kind, state, direct))
        xdotool("mousemove", "--window", second.window, str(geometry(second.window)[2] - 23), "18")
        xdotool("click", "1")
        status = second.wait_exit(30)
        check(status == 0, "closing the second copy exits with 0", status)
        check(port_open(), "the first copy still serves after the second one closed")

        # A panel window of our own page, clamped to 1600 x 240 from 5000 x 100.
        answer = first.press(PANEL, "open_panel")
        check(answer == ("ok", None), "open_panel answers null", answer)
        check(first.ready("panel-gpus"), "the panel's page is ready")
        check("[page panel-gpus] info: page ready zlv://localhost/index.html?panel=gpus" in first.text(),
              "the panel shows index.html?panel=gpus")
        panel = first.find_window("^Your GPUs - Zolva Miner$")
        if check(panel is not None, "the panel window is titled Your GPUs - Zolva Miner"):
            time.sleep(1.0)
            g = geometry(panel)
            check(g is not None and g[2:] == (1600, 240), "the panel is 1600 x 240", g)
            shot = os.path.join(build_dir, "panel-screenshot.png")
            subprocess.run(["import", "-window", "root", shot], timeout=30)
            print("screenshot: " + shot, flush=True)
            xdotool("windowminimize", panel)
            check(wait_for(lambda: iconic(panel), 10), "the panel is minimised")
            answer = first.press(PANEL, "open_panel")
            check(answer == ("ok", None), "a second open_panel answers null", answer)
            check(wait_for(lambda: not iconic(panel), 10), "the minimised panel is brought back")
            same = xdotool("search", "--all", "--pid", str(first.proc.pid), "--name", "^Your GPUs - Zolva Miner$").split()
            check(same == [panel], "no second panel window is made", same)

        # No tray host in this session: the main window is minimised, not hidden.
        answer = first.press(TRAY, "minimize_to_tray")
        check(answer == ("ok", None), "minimize_to_tray answers null", answer)
        check(wait_for(lambda: iconic(first.window), 10), "without a tray host the main window is minimised")
        check(managed(first.window), "the minimised window stays in the window manager's list")
        xdotool("windowactivate", first.window)
        check(wait_for(lambda: not iconic(first.window), 10), "the main window can be brought back")

        time.sleep(0.5)
        xdotool("mousemove", "--window", first.window, str(geometry(first.window)[2] - 23), "18")
        xdotool("click", "1")
        status = first.wait_exit(30)
        check(status == 0, "closing the first copy exits with 0", status)
        check(wait_for(lambda: not port_open(), 10), "the control port is free again")
        for log in logs:
            text = open(log, "rb").read().decode("utf-8", "replace")
            check("ERROR: AddressSanitizer" not in text and "runtime error:" not in text,
                  os.path.basename(log) + ": no sanitizer report")
    except Exception:
        check(False, "the test ran to its end", traceback.format_exc())
    finally:
        for p in (first, second):
            if p and p.proc.poll() is None:
                p.proc.kill()
        status = finish(logs)
        shutil.rmtree(root, ignore_errors=True)
    return status


if __name__ == "__main__":
    sys.exit(main())
