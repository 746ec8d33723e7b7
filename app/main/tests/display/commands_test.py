#!/usr/bin/env python3
"""The page's commands in the real program under a virtual display (run by
scripts/display-test.sh), driven through the real page's own controls, so that every call crosses
the real bridge; the bridge copies each command and its answer to the console
(ZLV_PAGE_CONSOLE=1), where this test reads them. Over the fake NVML with two GPUs:
the first copy's start-up sends "control_start", which starts the control server on
127.0.0.1:9110 ("/health" answers there), writes the runtime files and publishes the device
catalog; a GPU row's Stop button sends "set_gpu_paused" while the miner runs; a second copy
attaches at its start-up, its "api_state" gives the first one's state (the GPU paused in the
first copy shows in it), and its row's Start un-pauses that GPU in the first copy and starts mining
there, after which the second copy's "start minimized" setting sends "minimize_to_tray", which
without a tray host leaves its window minimised and reachable; the GPUs section's pop-out button
sends "open_panel", which makes the window panel-gpus at index.html?panel=gpus at the size the
page asked for, and a second press brings the minimised panel back instead of making another. A
screenshot of the panel is saved beside the build for a person to look at.

The miner's start and stop come from the control API itself, as another control client would send
them: this build's window does not mine on its own.

The control port is fixed: ctest runs this under the resource lock "control_port".

    commands_test.py <ZolvaMiner> <folder holding the fake libnvidia-ml.so.1>
"""

import json
import os
import re
import subprocess
import sys
import tempfile
import time
import traceback

from desktop import ProgramProcess, check, check_no_sanitizer_report, control, control_at, end_run, fake_gpu_env, geometry, http, invocations, port_open, wait_for, xdotool

program = sys.argv[1]
nvml_driver_dir = sys.argv[2]
PORT = 9110
GPU_A = "nvidia:00000000:01:00.0:GPU-5f1c2a9e-0001"
GPU_B = "nvidia:00000000:02:00.0:GPU-5f1c2a9e-0002"
UNPUBLISHED = "the device catalog has not been published by the runtime"
# Two GPUs the mining pack serves.
SCENARIO = {"devices": [
    {"uuid": "GPU-5f1c2a9e-0001", "name": "NVIDIA GeForce RTX 5090", "pci_bus_id": "00000000:01:00.0",
     "cc": [12, 0], "memory_total": 34359738368, "temperature": 64, "fan": 55, "utilization": 99,
     "power_draw": 412300},
    {"uuid": "GPU-5f1c2a9e-0002", "name": "NVIDIA GeForce RTX 5080", "pci_bus_id": "00000000:02:00.0",
     "cc": [12, 0], "memory_total": 17179869184, "temperature": 58, "power_draw": 251000},
]}
UI_JSON = {"version": 1, "settings": {"first_run_done": True, "wallet": "zlv1qtestwallet", "start_minimized": True}}

# The page's controls, found where the page drew them (its layout line).
ROW_BUTTON = {GPU_A: control(" on NVIDIA GeForce RTX 5090."), GPU_B: control(" on NVIDIA GeForce RTX 5080.")}
START_MINING = control("startBtn")
GPUS_POPOUT = control("Open Your GPUs in its own window")


def xprop(*args):
    return subprocess.run(["xprop", *args], capture_output=True, text=True, timeout=30).stdout






def http_json(path, token, method="GET"):
    status, body = http(path, token, method)
    try:
        return status, json.loads(body)
    except ValueError:
        return status, body




class Program(ProgramProcess):
    def __init__(self, env, log_path):
        super().__init__(program, env, log_path)
        self.window = None

    def milestone(self, text, label="main"):
        return ("[page %s] info: %s" % (label, text)) in self.text()

    def polling(self, label="main", limit=90):
        """Whether the page's start-up reached its polls (false when it stopped or the copy ended)."""
        return wait_for(lambda: self.milestone("start-up: polling", label) or self.proc.poll() is not None, limit) \
            and self.milestone("start-up: polling", label)

    def calls(self, name, label="main"):
        """Every call of `name` that the page's bridge answered: (arguments, "ok" or "err", answer)."""
        return invocations(self.text(), name, label)

    def next_call(self, name, before, label="main", limit=30):
        """The first call of `name` after the `before` answered ones, or None."""
        return wait_for(lambda: (self.calls(name, label)[before:] or [None])[0], limit)

    def click(self, x, y, win=None):
        win = win or self.window
        xdotool("windowactivate", "--sync", win)  # above any window in the way
        time.sleep(0.2)
        xdotool("mousemove", "--window", win, str(x), str(y))
        xdotool("click", "1")

    # Presses a control of the main window's page and waits for the command it sends.
    def press(self, where, name, limit=30):
        before = len(self.calls(name))
        time.sleep(0.5)  # the layout line follows a change within 250 ms
        at = wait_for(lambda: control_at(self.text(), where), 10)
        if at is None:
            return None
        self.click(*at)
        return self.next_call(name, before, limit=limit)

    def title_button(self, name):
        at = wait_for(lambda: control_at(self.text(), control(name)), 10)
        if at is not None:
            self.click(*at)

    def find_window(self, name):
        out = wait_for(lambda: xdotool("search", "--all", "--onlyvisible", "--pid", str(self.proc.pid), "--name", name).split(), 30)
        return out[0] if out else None

    # Starts a copy, waits for its page's polls and finds its window, maximized with the page's
    # own button so that the whole GPU table shows; false when any of that does not come.
    @staticmethod
    def start(env, log_path, which):
        p = Program(env, log_path)
        check(p.polling(), "the %s copy's page starts up and polls" % which)
        check(not p.milestone("start-up stopped"), "the %s copy's start-up did not stop" % which)
        p.window = p.find_window("^Zolva Miner$")
        if not check(p.window is not None, "the %s copy's window is shown" % which):
            return p, False
        # A press that a loaded machine loses leaves the window as it was: press again then.
        g = None
        for _ in range(3):
            p.title_button("winMaximize")
            g = wait_for(lambda: (geometry(p.window) or (0, 0, 0, 0))[2:] == (1920, 1080) and geometry(p.window), 10)
            if g:
                break
        if not check(bool(g), "the %s copy's maximize button fills the screen" % which, geometry(p.window)):
            return p, False
        time.sleep(1.0)
        return p, True


def iconic(win):
    return "Iconic" in xprop("-id", win, "WM_STATE")


def managed(win):
    ids = re.findall(r"0x[0-9a-f]+", xprop("-root", "_NET_CLIENT_LIST"))
    return int(win) in [int(i, 16) for i in ids]


def latest_state(p, predicate, limit=15):
    """The copy's latest "api_state" answer once one satisfies `predicate`, else the latest one."""
    def found():
        answers = [v for _, kind, v in p.calls("api_state") if kind == "ok" and isinstance(v, dict)]
        return answers[-1] if answers and predicate(answers[-1]) else None
    return wait_for(found, limit) or ([v for _, kind, v in p.calls("api_state") if kind == "ok"] or [None])[-1]


def main():
    if port_open():
        check(False, "the control port 127.0.0.1:%d is free before the test" % PORT, "something else listens there")
        return 1
    root = tempfile.mkdtemp(prefix="zlv-commands-test-")
    env, _ = fake_gpu_env(root, SCENARIO, nvml_driver_dir, UI_JSON)
    build_dir = os.path.dirname(os.path.abspath(program))
    logs = []
    first = second = None
    try:
        logs.append(os.path.join(root, "first.log"))
        first, shown = Program.start(env, logs[-1], "first")
        if not shown:
            return 1

        # The first copy's start-up took the control port.
        answers = first.calls("control_start")
        check([a[1:] for a in answers] == [("ok", {"external": False})],
              "control_start at the first copy's start-up serves here", answers)
        status, body = http("/health")
        check(status == 200, "/health answers on the control port", (status, body))
        status, _ = http("/api/v1/state")
        check(status == 401, "the state wants the token", status)
        token = open(os.path.join(env["ZLV_STATE_DIR"], "control-token")).read().strip()
        # With the runtime files the build carries, the catalog is the one built from them.
        runtime = os.path.join(env["ZLV_STATE_DIR"], "runtime")
        written = sorted(os.listdir(os.path.join(runtime, os.listdir(runtime)[0]))) if os.path.isdir(runtime) else []
        status, catalog = http_json("/api/v1/devices", token)
        rows = False
        if written:
            check(written == ["goldens.bin", "manifest.json", "zlv_pack_sm120tc_mining.so", "zlv_proof_verify.so"],
                  "control_start wrote the runtime files", written)
            devices = catalog.get("devices", []) if isinstance(catalog, dict) else []
            rows = check(status == 200 and [(d.get("stable_id"), d.get("status")) for d in devices] ==
                         [(GPU_A, "supported"), (GPU_B, "supported")],
                         "control_start published the device catalog with both GPUs", catalog)
        else:
            print("this build carries no runtime files: the catalog stays unpublished and the GPU table "
                  "has no buttons", flush=True)
            check(status == 200 and catalog.get("detail") == UNPUBLISHED, "the catalog is unpublished", catalog)

        # The miner runs (started through the control API); a GPU row's Stop pauses that GPU
        # and leaves the other one mining.
        status, after = http_json("/api/v1/mining/start", token, "POST")
        check(status == 200 and after.get("phase") == "mining", "the control API's start", (status, after))
        seen = latest_state(first, lambda s: s.get("phase") == "mining")
        check(seen is not None and seen.get("phase") == "mining", "the first copy's page sees the miner run", seen)
        if rows:
            time.sleep(1.0)  # the next poll draws the rows' Stop buttons
            stops, saves = len(first.calls("daemon_stop")), len(first.calls("ui_save"))
            answer = first.press(ROW_BUTTON[GPU_A], "set_gpu_paused")
            check(answer == ({"stableId": GPU_A, "paused": True}, "ok", None),
                  "a GPU row's Stop sends set_gpu_paused for that GPU in the owning copy", answer)
            saved = first.next_call("ui_save", saves)
            check(saved is not None and saved[0] == {"patch": {"paused_gpus": [GPU_A]}} and saved[1] == "ok",
                  "the page saves the paused GPU", saved)
            status, state = http_json("/api/v1/state", token)
            check(status == 200 and state.get("paused_devices") == [GPU_A] and state.get("phase") == "mining",
                  "the service has that GPU paused and keeps mining", state)
            check(len(first.calls("daemon_stop")) == stops, "the other GPU keeps mining: no stop is sent")
        # Stopped from outside, as another control client would.
        status, after = http_json("/api/v1/mining/stop", token, "POST")
        check(status == 200 and after.get("phase") == "stopped", "the control API's stop", (status, after))

        # A second copy attaches to the first at its start-up and reads the first one's state.
        logs.append(os.path.join(root, "second.log"))
        second, shown = Program.start(env, logs[-1], "second")
        if not shown:
            return 1
        answers = second.calls("control_start")
        check([a[1:] for a in answers] == [("ok", {"external": True})],
              "control_start at the second copy's start-up attaches", answers)
        paused = [GPU_A] if rows else []
        state = latest_state(second, lambda s: s.get("phase") == "stopped" and s.get("paused_devices") == paused)
        status, direct = http_json("/api/v1/state", token)
        check(isinstance(state, dict) and state.get("paused_devices") == paused and state.get("phase") == "stopped",
              "the second copy's api_state carries the first one's stop and paused GPU", state)
        check(status == 200 and isinstance(state, dict) and
              (state.get("phase"), state.get("revision")) == (direct.get("phase"), direct.get("revision")),
              "the second copy's api_state is the first one's state", (state, direct))

        # The second copy's row Start un-pauses that GPU in the first copy and starts mining
        # there; the "start minimized" setting then sends it to the tray. Without rows, the
        # second copy's Start mining does the start.
        time.sleep(1.0)
        if rows:
            answer = second.press(ROW_BUTTON[GPU_A], "set_gpu_paused")
            check(answer == ({"stableId": GPU_A, "paused": False}, "ok", None),
                  "the second copy's row Start sends set_gpu_paused to the first copy", answer)
            start = second.next_call("daemon_start", 0)
        else:
            start = second.press(START_MINING, "daemon_start")
        check(start is not None and start[0].get("wallet") == "zlv1qtestwallet" and start[1] == "ok" and
              start[2].get("external") is True and start[2].get("state", {}).get("phase") == "mining",
              "daemon_start in the second copy starts mining in the first", start)
        status, direct = http_json("/api/v1/state", token)
        check(status == 200 and direct.get("phase") == "mining" and direct.get("paused_devices") == [],
              "the first copy mines on both GPUs", direct)
        # No tray host in this session: the window is minimised, not hidden.
        answer = second.next_call("minimize_to_tray", 0)
        check(answer == ({}, "ok", None), "a start with start_minimized sends minimize_to_tray", answer)
        check(wait_for(lambda: iconic(second.window), 10), "without a tray host the second copy's window is minimised")
        check(managed(second.window), "the minimised window stays in the window manager's list")
        xdotool("windowactivate", second.window)
        check(wait_for(lambda: not iconic(second.window), 10), "the minimised window can be brought back")
        time.sleep(0.5)
        second.title_button("winClose")
        status = second.wait_exit(30)
        check(status == 0, "closing the second copy exits with 0", status)
        check(port_open(), "the first copy still serves after the second one closed")

        # The GPUs section in a panel window of our own page.
        answer = first.press(GPUS_POPOUT, "open_panel")
        check(answer is not None and answer[1:] == ("ok", None) and answer[0].get("panel") == "gpus" and
              answer[0].get("title") == "Your GPUs", "the GPUs section's pop-out sends open_panel", answer)
        wanted = (answer[0].get("width"), answer[0].get("height")) if answer else None
        check(first.polling("panel-gpus"), "the panel's page starts up and polls")
        check(first.milestone("page at zlv://localhost/index.html?panel=gpus", "panel-gpus"),
              "the panel shows index.html?panel=gpus")
        panel = first.find_window("^Your GPUs - Zolva Miner$")
        if check(panel is not None, "the panel window is titled Your GPUs - Zolva Miner"):
            time.sleep(1.0)
            g = geometry(panel)
            check(g is not None and g[2:] == wanted, "the panel has the size the page asked for", (g, wanted))
            shot = os.path.join(build_dir, "panel-screenshot.png")
            subprocess.run(["import", "-window", "root", shot], timeout=30)
            print("screenshot: " + shot, flush=True)
            xdotool("windowminimize", panel)
            check(wait_for(lambda: iconic(panel), 10), "the panel is minimised")
            answer = first.press(GPUS_POPOUT, "open_panel")
            check(answer is not None and answer[1:] == ("ok", None), "a second open_panel answers null", answer)
            check(wait_for(lambda: not iconic(panel), 10), "the minimised panel is brought back")
            same = xdotool("search", "--all", "--pid", str(first.proc.pid), "--name", "^Your GPUs - Zolva Miner$").split()
            check(same == [panel], "no second panel window is made", same)

        time.sleep(0.5)
        first.title_button("winClose")
        status = first.wait_exit(30)
        check(status == 0, "closing the first copy exits with 0", status)
        check(wait_for(lambda: not port_open(), 10), "the control port is free again")
        for log in logs:
            check_no_sanitizer_report(log)
    except Exception:
        check(False, "the test ran to its end", traceback.format_exc())
    finally:
        status = end_run((first, second), logs, root)
    return status


if __name__ == "__main__":
    sys.exit(main())
