#!/usr/bin/env python3
"""One smoke run of the real program in its WebKit window under a virtual display (run by
scripts/display-test.sh), as a user meets it: fresh state and settings folders (setup finished,
the window maximized, the history chart on its 24 h range) over the fake NVML with one GPU.
The page's console, every command it sends with its answer, its security-policy refusals and
WebKit's own console come in the program's output (ZLV_PAGE_CONSOLE=1), where the test waits for
the page's milestones.

- Before the first start, zlv-history-seed saves a full day of history (one sample every 3 s in
  each of the five series) through the page's own saveHistory into the program's web storage.
- First start: the page starts up in English with that history loaded and polls the real
  service (its state answers are the control API's); each view's tab is clicked and photographed;
  lines with a wallet, the control token, the rig name and a GPU UUID reach the service's log,
  and "Copy for support" puts the report on the X clipboard (read with xclip): its sections in
  order, those lines in it redacted, none of the secrets in the clear; the title bar's language
  menu switches the page to Chinese, which reloads it on the same view with the history kept.
- Second start: still Chinese with the history kept, each view photographed again.
- Throughout: no console error, no security-policy refusal, no sanitizer report; SIGTERM ends
  each start with 0 and nothing of the program is left running.

The screenshots and the report are kept in the build's bin/smoke-run/ folder for a person to
look at. The control port is fixed: ctest runs this under the resource lock "control_port".

    smoke_test.py <ZolvaMiner> <zlv-history-seed> <folder holding the fake libnvidia-ml.so.1>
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
import traceback

from desktop import (ProgramProcess, check, check_no_sanitizer_report, control, control_at, end_run, fake_gpu_env,
                     geometry, http, invocations, port_open, processes_with, wait_for, xdotool)

program, seeder, nvml_driver_dir = sys.argv[1:4]
WALLET = "zlv1qsmoketestwallet0a9s8d7f6g5h4j3k2l1"
WORKER = "smoke-rig-7"
UUID = "GPU-5f1c2a9e-7d41-4b8a-9c3e-0123456789ab"
STABLE_ID = "nvidia:00000000:01:00.0:" + UUID
SCENARIO = {"devices": [
    {"uuid": UUID, "name": "NVIDIA GeForce RTX 5090", "pci_bus_id": "00000000:01:00.0", "cc": [12, 0],
     "memory_total": 34359738368, "temperature": 64, "fan": 55, "utilization": 99, "power_draw": 412300}]}
UI_JSON = {"version": 1, "settings": {"first_run_done": True, "wallet": WALLET, "worker": WORKER},
           "chart_range": "24h", "window": {"width": 1080, "height": 720, "x": 100, "y": 60, "maximized": True}}
DAY_SAMPLES = 28800  # 24 h at one sample per 3 s
SERIES = ("hashrate", "temp", "vram", "power", "efficiency")
SHUTDOWN_LIMIT = 30

# The page's controls, found where the page drew them (its layout line): the tabs by their view,
# the title bar's buttons, the language menu's Chinese item and the Logs view's "Copy for support".
MAXIMIZE = control("winMaximize")
LANGUAGE_BUTTON = control("langButton")
CHINESE_ITEM = control(text="简体中文")
COPY_FOR_SUPPORT = control("copyLogsBtn")


class Program(ProgramProcess):
    def __init__(self, env, log_path):
        super().__init__(program, env, log_path)
        self.window = None

    def calls(self, name):
        return invocations(self.text(), name)

    def milestones(self, text):
        return self.text().count("[page main] info: " + text + "\n")

    def history_loads(self):
        """The sample counts of each history load the page reported, oldest first."""
        found = re.findall(r"^\[page main\] info: start-up: history loaded \((.*)\)$", self.text(), re.M)
        return [{k: int(v) for k, v in (pair.split(" ") for pair in load.split(", "))} for load in found]

    def polling(self, count=1, limit=90):
        """Whether the page's start-up reached its polls `count` times (false once the copy ended)."""
        return bool(wait_for(lambda: self.milestones("start-up: polling") >= count or self.proc.poll() is not None,
                             limit)) and self.milestones("start-up: polling") >= count

    def click(self, where):
        """Presses the control that `where` matches; false when the page does not show it."""
        at = wait_for(lambda: control_at(self.text(), where), 10)
        if at is None:
            return False
        xdotool("windowactivate", "--sync", self.window)  # above any window in the way
        xdotool("mousemove", "--sync", "--window", self.window, str(at[0]), str(at[1]))
        xdotool("click", "1")
        return True

    def show(self, view, language):
        """Clicks the view's tab until the page reports the view (a tab's click is idempotent)."""
        before = self.milestones("view: " + view)
        for _ in range(3):
            self.click(control(view=view))
            if wait_for(lambda: self.milestones("view: " + view) > before, 8):
                return True
        return False

    def stop(self, which):
        self.proc.send_signal(signal.SIGTERM)
        check(self.wait_exit(SHUTDOWN_LIMIT) == 0, "SIGTERM ends the %s start with 0" % which)


def photograph(shots, name):
    time.sleep(1.5)  # the view's first polls drawn
    path = os.path.join(shots, name + ".png")
    subprocess.run(["import", "-window", "root", path], timeout=30)
    print("screenshot: " + path, flush=True)


def clipboard():
    r = subprocess.run(["xclip", "-selection", "clipboard", "-o"], capture_output=True, timeout=10)
    return r.stdout.decode("utf-8", "replace") if r.returncode == 0 else ""


def seed_history(env):
    """What zlv-history-seed reports the storage holds after the page's saveHistory, and when."""
    r = subprocess.run([seeder], env=env, capture_output=True, text=True, timeout=120)
    print(r.stdout, end="", flush=True)
    m = re.search(r"^seed: (.*)$", r.stdout, re.M)
    seed = json.loads(m.group(1)) if m else {}
    check(r.returncode == 0 and seed.get("counts") == {k: DAY_SAMPLES for k in SERIES},
          "a full day of history fits the web storage through the page's saveHistory", seed or r.stderr[-2000:])
    return seed, time.time()


def history_kept(loads, seeded_at, what):
    """Each load kept the seeded day, less the samples that have since grown older than 24 h."""
    lost = int((time.time() - seeded_at) / 3) + 2
    check(bool(loads) and all(DAY_SAMPLES - lost <= load[k] <= DAY_SAMPLES + lost for load in loads for k in SERIES),
          what, (loads, "at most %d aged out" % lost))


def start(env, log_path, which, language):
    p = Program(env, log_path)
    check(p.polling(), "the %s start's page starts up and polls" % which)
    check(p.milestones("start-up: language " + language) >= 1, "the %s start's page is in %s" % (which, language))
    out = wait_for(lambda: xdotool("search", "--onlyvisible", "--pid", str(p.proc.pid), "--name", "^Zolva Miner$").split(), 30)
    p.window = out[0] if out else None
    maximized = lambda: p.window and (geometry(p.window) or (0, 0, 0, 0))[2:] == (1920, 1080)
    if p.window and not wait_for(maximized, 15):
        # Seen now and then under Xvfb: the window comes back at its place but not maximized.
        print("NOTE: the %s start's window was not maximized from its settings: %s; the title bar's "
              "maximize button does it" % (which, geometry(p.window)), flush=True)
        p.click(MAXIMIZE)
    check(bool(wait_for(maximized, 15)), "the %s start's window is maximized" % which, p.window and geometry(p.window))
    return p


def polls_the_service(p, token):
    """The page's answers are the real service's: states follow one another and match the API."""
    states = wait_for(lambda: [v for _, kind, v in p.calls("api_state") if kind == "ok"][2:] and
                      [v for _, kind, v in p.calls("api_state") if kind == "ok"], 15) or []
    status, body = http("/api/v1/state", token)
    direct = json.loads(body) if status == 200 else {}
    last = states[-1] if states else {}
    devices = [(d.get("stable_id"), d.get("status")) for d in last.get("devices", {}).get("devices", [])]
    check(len(states) >= 3 and devices == [(STABLE_ID, "supported")] and
          (last.get("phase"), last.get("revision")) == (direct.get("phase"), direct.get("revision")),
          "the page polls the real service's state", (len(states), devices, last.get("revision"), direct.get("revision")))
    for name in ("api_devices", "api_metrics", "api_logs", "api_events", "gpu_telemetry"):
        check(any(kind == "ok" for _, kind, _ in p.calls(name)), "the page's %s is answered" % name, p.calls(name)[-1:])


def copy_for_support(p, token, shots):
    """The report through the page's button onto the X clipboard, checked against the log lines."""
    secrets = {STABLE_ID: STABLE_ID.replace(UUID, "GPU-<id>"), WALLET: "zlv1<redacted>",
               "token=" + token: "token=<redacted>", WORKER: "<worker>"}
    for secret in secrets:
        status, _ = http("/api/v1/devices/pause?id=" + secret, token, "POST")
        check(status == 200, "the control API takes a line into the service's log", status)
    wanted = ["paused " + s for s in secrets]
    shown = wait_for(lambda: any(kind == "ok" and all(w in v.get("lines", []) for w in wanted)
                                 for _, kind, v in p.calls("api_logs")), 15)
    check(bool(shown), "the page's log poll has the lines")
    report = ""
    for _ in range(3):  # a press is idempotent: the same report again
        p.click(COPY_FOR_SUPPORT)
        report = wait_for(lambda: (lambda t: t if t.startswith("Zolva Miner support report") else "")(clipboard()), 10)
        if report:
            break
    check(bool(report), "Copy for support puts the report on the X clipboard", clipboard()[:200])
    with open(os.path.join(shots, "support-report.txt"), "w") as f:
        f.write(report)
    lines = report.split("\n")
    info = ([v for _, kind, v in p.calls("support_info") if kind == "ok"] or [{}])[-1]
    heads = [r"Zolva Miner support report$", r"Created: \d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z$",
             re.escape("App: %s" % info.get("app_version")) + "$", re.escape("System: %s" % info.get("os")) + "$",
             r"Miner: idle$", r"Pool: ", r"Shares: accepted 0, ", re.escape("GPUs (ready):") + "$",
             re.escape("  - NVIDIA GeForce RTX 5090 · cc 12.0 · 32 GB · driver ") + r".* · supported$",
             r"Warnings: ", r"Log \(\d+ lines\):$"]
    at = 0
    for head in heads:
        while at < len(lines) and not re.match(head, lines[at]):
            at += 1
        check(at < len(lines), "the report has its section " + head, report[:1500])
    log = lines[at + 1:] if at < len(lines) else []
    check(bool(re.match(r"Log \(%d lines\):$" % len(log), lines[at] if at < len(lines) else "")),
          "the report's log heading counts its lines", len(log))
    check(all("paused " + hidden in log for hidden in secrets.values()),
          "the report's log has each line with its secret hidden", log[-8:])
    check(not [s for s in (WALLET, token, WORKER, UUID) if s in report], "no wallet, token, rig name or GPU UUID in the clear")
    for secret in secrets:
        http("/api/v1/devices/resume?id=" + secret, token, "POST")


def switch_to_chinese(p):
    """The title bar's globe menu, item 简体中文; the page reloads in Chinese on the same view."""
    for _ in range(4):
        # A missed press leaves the menu shut, its item not shown: the button is pressed again.
        p.click(LANGUAGE_BUTTON)
        time.sleep(0.8)
        p.click(CHINESE_ITEM)
        if wait_for(lambda: p.milestones("start-up: language zh"), 15):
            break
    check(p.milestones("start-up: language zh") == 1, "the language menu switches the page to Chinese")
    check(p.polling(2), "the reloaded page polls again")
    check(p.milestones("view: logs") >= 2, "the reloaded page reopens on the Logs view")


def clean_log(path):
    text = open(path, "rb").read().decode("utf-8", "replace")
    errors = [l for l in text.splitlines() if re.match(r"\[page \S+\] error:", l) or re.search(r"CONSOLE \w* ?ERROR", l)]
    check(not errors, os.path.basename(path) + ": no console error and no security-policy refusal", errors[:10])
    check_no_sanitizer_report(path)


def main():
    if port_open():
        check(False, "the control port is free before the test", "something else listens there")
        return 1
    started_at = time.time()
    root = tempfile.mkdtemp(prefix="zlv-smoke-test-")
    env, _ = fake_gpu_env(root, SCENARIO, nvml_driver_dir, UI_JSON)
    shots = os.path.join(os.path.dirname(os.path.abspath(program)), "smoke-run")
    shutil.rmtree(shots, ignore_errors=True)
    os.makedirs(shots)
    logs = [os.path.join(root, "first.log"), os.path.join(root, "second.log")]
    runs = []
    try:
        _, seeded_at = seed_history(env)

        first = start(env, logs[0], "first", "en")
        runs.append(first)
        history_kept(first.history_loads(), seeded_at, "the first start's page loaded the day of history")
        token = open(os.path.join(env["ZLV_STATE_DIR"], "control-token")).read().strip()
        polls_the_service(first, token)
        photograph(shots, "en-dashboard")
        for view in ("live", "settings", "logs"):
            if check(first.show(view, "en"), "the %s tab shows its view" % view):
                photograph(shots, "en-" + view)
        copy_for_support(first, token, shots)
        switch_to_chinese(first)
        history_kept(first.history_loads(), seeded_at, "the reloaded page kept the day of history")
        photograph(shots, "zh-logs-after-switch")
        first.stop("first")

        second = start(env, logs[1], "second", "zh")
        runs.append(second)
        check(second.milestones("start-up: language en") == 0, "a restart keeps Chinese")
        history_kept(second.history_loads(), seeded_at, "the restarted page loaded the day of history")
        photograph(shots, "zh-dashboard")
        for view in ("live", "settings", "logs"):
            if check(second.show(view, "zh"), "the %s tab shows its view in Chinese" % view):
                photograph(shots, "zh-" + view)
        check(second.show("dashboard", "zh"), "the dashboard tab shows its view again")
        second.stop("second")

        for log in logs:
            clean_log(log)
        marker = "ZLV_STATE_DIR=" + env["ZLV_STATE_DIR"]
        left = wait_for(lambda: not processes_with(marker) and [True], 10) and [] or processes_with(marker)
        check(not left, "nothing of the program is left running", left)
        print("smoke run: %.0f s" % (time.time() - started_at), flush=True)
    except Exception:
        check(False, "the test ran to its end", traceback.format_exc())
    finally:
        status = end_run(runs, logs, root)
    return status


if __name__ == "__main__":
    sys.exit(main())
