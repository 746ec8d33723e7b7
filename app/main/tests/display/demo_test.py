#!/usr/bin/env python3
"""The demo program end to end under a virtual display (run by scripts/display-test.sh), checked
from outside only: the program file started as a process with "--resume-mining", a fresh state
folder and settings with setup finished, against zlv-fake-pool on 127.0.0.1, which decodes every
share and checks it with the verifier library on its own. The page's own start (after its polls)
sends daemon_start through the real bridge.

  accept    the pool answers the first three shares of a connection after checking them and every
            later one as stale, so the counts stand still: its per-wallet tally equals /metrics
            (read with Debian's Prometheus text parser), "/api/v1/state" (with the token from the
            state folder) and the fee ledger's work; the state names the emulated GPU; a
            screenshot of the window is saved beside the build and is not blank; a second start
            attaches to the first instead of mining; SIGTERM ends the program with 0, the stats
            file and the ledger written, the ledger's journal chain valid (recomputed with b3sum).
  bad-pool  the pool refuses the first login (mining stops with the error in the page's state,
            the window stays), after the page's Start mining it drops the connection mid-job,
            then sends garbage lines: the program announces the loss once, reconnects after the
            first back-off (1 s), keeps every accepted share in its counts and ends with 0 on
            SIGTERM.
Nothing of the program or the pool is left running. The control port is fixed: ctest runs this
under the resource lock "control_port".

    demo_test.py accept|bad-pool <ZolvaMiner-demo> <zlv-fake-pool> <verifier library>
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

from prometheus_client.parser import text_string_to_metric_families

from desktop import ProgramProcess, check, check_no_sanitizer_report, control, control_at, finish, geometry, http, port_open, private_env, processes_with, wait_for, xdotool

mode, program, pool_exe, verifier = sys.argv[1:5]
PORT = 9110
WALLET = "zlv1pqypqxpq9qcrsszg2pvxq6rs0zqg3yyc5z5tpwxqergd3c8g7rusqae3gcx"
# The pool form of a block header (76 bytes) and a share target that about one tile in 64 meets.
HEADER = ("00000020" + bytes(range(32)).hex() + bytes(range(0x80, 0xA0)).hex() + "00f15365" + "ffff001d")
TARGET = "%064x" % ((0x3FFFFF << 216) >> 6)
# Work units per tile of the canonical configuration (2 x 64 tile, k 2048): the scaled share target
# is the job target times this.
TILE_WORK = 2 * 64 * 2048
SHUTDOWN_LIMIT = 20  # the service's 15 s stop deadline and the window's teardown
INVOKE = re.compile(r"^\[page (\S+)\] info: invoke (\S+) (.*?) -> (ok|err) (.*)$", re.M)


def job(job_id):
    return {"notify": {"job_id": job_id, "header": HEADER, "target": TARGET, "cert_version": 1, "height": 812}}


def login_ok():
    return [{"await_login": True}, {"login": "true"}]


SCRIPTS = {
    "accept": {"connections": [{"steps": login_ok() + [job("demo-1"), {"await_submits": 3}, {"submit": "stale"}]}]},
    "bad-pool": {"connections": [
        {"steps": [{"await_login": True}, {"login": {"code": 24, "message": "unauthorized worker"}}]},
        {"steps": login_ok() + [job("demo-1"), {"await_submits": 2}, {"delay_ms": 300}, {"disconnect": "reset"}]},
        {"steps": login_ok() + [job("demo-2"), {"raw": "garbage\n{\"id\": 5, \"result\n\x01\x02 not json\n"}]},
    ]},
}






def state_of(token):
    status, body = http("/api/v1/state", token)
    try:
        return json.loads(body) if status == 200 else None
    except ValueError:
        return None




def metric_values(text):
    """{(name, labels as sorted tuple): value} from the Prometheus text, parsed by the outside parser."""
    out = {}
    for family in text_string_to_metric_families(text):
        for s in family.samples:
            out[(s.name, tuple(sorted(s.labels.items())))] = s.value
    return out


def metric_sum(values, name, **labels):
    return sum(v for (n, l), v in values.items() if n == name and all((k, w) in l for k, w in labels.items()))


def b3sum(data):
    return subprocess.run(["b3sum", "--no-names"], input=data, capture_output=True, timeout=30, check=True).stdout.decode().split()[0]


def journal_valid(ledger):
    """The journal's hash chain and work sums, recomputed from the file's own entries."""
    running = "0" * 64
    sums = {"user": 0, "dev": 0}
    for e in ledger.get("journal", []):
        if e["prev_hash"] != running:
            return False, "entry %s does not follow its predecessor" % e.get("seq")
        role = 1 if e["role"] == "dev" else 0
        pre = b"zlv-fee-journal-v1\0" + int(e["seq"]).to_bytes(8, "little") + int(e["at"]).to_bytes(8, "little") + \
            bytes([role]) + int(e["epoch"]).to_bytes(8, "little") + int(e["work"]).to_bytes(16, "little") + \
            e["prev_hash"].encode()
        if b3sum(pre) != e["hash"]:
            return False, "entry %s has another hash" % e.get("seq")
        running = e["hash"]
        sums["dev" if role else "user"] += int(e["work"])
    if running != ledger.get("journal_hash"):
        return False, "the journal's tail is not the ledger's hash"
    if (sums["user"], sums["dev"]) != (int(ledger["user_work"]), int(ledger["dev_work"])):
        return False, "the journal's work is not the ledger's: %s" % sums
    return True, ""


class Program(ProgramProcess):
    def __init__(self, env, log_path):
        self.log_path = log_path
        self.log = open(log_path, "wb")
        self.proc = subprocess.Popen([program, "--resume-mining"], env=env, stdout=self.log, stderr=subprocess.STDOUT)

    def calls(self, name):
        out = []
        for m in INVOKE.finditer(self.text()):
            if m.group(1) == "main" and m.group(2) == name:
                value = m.group(5)
                try:
                    value = json.loads(value) if m.group(4) == "ok" else value
                except ValueError:
                    pass
                out.append((m.group(4), value))
        return out

    def page_state(self):
        """The main page's last state reply (its api_state poll), or None."""
        replies = [v for ok, v in self.calls("api_state") if ok == "ok" and isinstance(v, dict)]
        return replies[-1] if replies else None

    def window(self):
        out = wait_for(lambda: xdotool("search", "--onlyvisible", "--pid", str(self.proc.pid), "--name", "^Zolva Miner$").split(), 30)
        return out[0] if out else None


class Pool:
    def __init__(self, root):
        script = os.path.join(root, "pool-script.json")
        with open(script, "w") as f:
            json.dump(SCRIPTS[mode], f)
        self.out_path = os.path.join(root, "pool.out")
        self.proc = subprocess.Popen([pool_exe, "--script", script, "--verifier", verifier, "--max-seconds", "420"],
                                     stdout=open(self.out_path, "wb"), stderr=subprocess.STDOUT)
        self.url = wait_for(lambda: (re.findall(r"^zlv-fake-pool listening on (\S+)$", self.text(), re.M) or [None])[0], 10, 0.1)

    def text(self):
        return open(self.out_path, "rb").read().decode("utf-8", "replace")

    def stop(self):
        """Its tally once it has ended, or None."""
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
        try:
            self.proc.wait(timeout=20)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            return None
        text = self.text()
        try:
            return json.loads(text[text.index("{"):])
        except ValueError:
            return None


def accepted_of(s):
    return s["shares"]["accepted"] if s else -1


def answered(s):
    """The counts the pool's answers move (candidates of a retired job still count as not sent)."""
    return {k: s["shares"][k] for k in ("accepted", "rejected", "stale", "duplicate", "pending")} if s else None


def stop_program(p, what):
    p.proc.send_signal(signal.SIGTERM)
    started = time.time()
    status = p.wait_exit(SHUTDOWN_LIMIT + 10)
    check(status == 0 and time.time() - started <= SHUTDOWN_LIMIT,
          "SIGTERM ends %s with 0 within the shutdown's deadline" % what, (status, round(time.time() - started, 1)))


def run_accept(env, root, token_path, pool, logs, build_dir):
    first = Program(env, logs[0])
    token = wait_for(lambda: os.path.exists(token_path) and open(token_path).read().strip(), 90)
    # Three shares accepted, the pool answering every later one as stale: the counts stand still.
    state = wait_for(lambda: (lambda s: s if accepted_of(s) >= 3 and s["shares"]["pending"] == 0 else None)(state_of(token)), 180)
    check(state is not None, "within 180 s the pool accepted three shares", state and state["shares"])
    starts = first.calls("daemon_start")
    check(len(starts) == 1 and starts[0][0] == "ok" and starts[0][1] == {"running": True},
          "the page started the miner through the bridge (daemon_start)", starts)
    time.sleep(3)  # any share submitted meanwhile is answered
    state = state_of(token)
    status, text = http("/metrics")
    values = metric_values(text) if status == 200 else {}
    again = state_of(token)
    check(state is not None and again is not None and answered(state) == answered(again),
          "the counts stand still around the metrics' reading", (answered(state), answered(again)))
    check(status == 200 and bool(values), "/metrics parses with the Prometheus text parser", status)
    check(state["phase"] == "mining", "the state says mining", state["phase"])
    devices = state["devices"]["devices"]
    check(len(devices) == 1 and "Emulated" in devices[0]["model"] and devices[0]["compute_capability"] == "12.0"
          and devices[0]["status"] == "supported", "the state names the emulated cc 12.0 GPU", devices)

    shot = os.path.join(build_dir, "demo-screenshot.png")
    win = first.window()
    if check(win is not None, "the program's window is shown"):
        xdotool("windowactivate", "--sync", win)
        time.sleep(2)
        subprocess.run(["import", "-window", "root", shot], timeout=30)
        print("screenshot: " + shot, flush=True)
        deviation = subprocess.run(["convert", shot, "-colorspace", "gray", "-format", "%[fx:standard_deviation]", "info:"],
                                   capture_output=True, text=True, timeout=30).stdout
        check(float(deviation or 0) > 0.05, "the screenshot is not blank (grey-level deviation above 0.05)", deviation)

    # A second start attaches to the first one's service and mines nothing itself.
    second = Program(env, logs[1])
    attached = wait_for(lambda: second.calls("daemon_start"), 90)
    check(second.calls("control_start") == [("ok", {"external": True})], "the second copy attaches at its start-up",
          second.calls("control_start"))
    check(bool(attached) and attached[0][0] == "ok" and attached[0][1].get("external") is True,
          "the second copy's resume goes to the first one's service", attached)
    after = state_of(token)
    check(after is not None and len(after["miners"]) == 1 and answered(after) == answered(state),
          "one miner still, and the counts unchanged", after and (len(after["miners"]), answered(after)))
    stop_program(second, "the second copy")
    check(state_of(token) is not None, "the first copy still serves")

    stop_program(first, "the program")
    state_dir = env["ZLV_STATE_DIR"]
    stats_ok = check(os.path.exists(os.path.join(state_dir, "stats.json")), "stats.json is written")
    ledger = None
    try:
        ledger = json.load(open(os.path.join(state_dir, "fee-ledger.json")))
    except (OSError, ValueError) as e:
        check(False, "fee-ledger.json is written and reads as JSON", e)
    tally = pool.stop()
    check(tally is not None, "the test pool ends with its tally", pool.text()[-2000:])
    if not (tally and ledger and stats_ok):
        return
    mine = tally.get(WALLET, {"accepted": 0, "rejected": 0, "targets": []})
    dev = {w: t for w, t in tally.items() if w != WALLET}
    total_accepted = sum(t["accepted"] for t in tally.values())
    check(mine["accepted"] >= 3, "the pool accepted at least three of the user's shares", mine)
    check(state["shares"]["accepted"] == total_accepted, "the state's accepted shares are the pool's tally",
          (state["shares"], tally))
    refused = state["shares"]["rejected"] + state["shares"]["stale"] + state["shares"]["duplicate"]
    check(refused == sum(t["rejected"] for t in tally.values()), "the state's refused shares are the pool's",
          (state["shares"], tally))
    check(metric_sum(values, "zlvminer_shares_total", result="accepted") == total_accepted and
          metric_sum(values, "zlvminer_device_shares_total", result="accepted") == total_accepted,
          "the metrics' accepted shares are the pool's tally",
          {k: v for k, v in values.items() if "shares" in k[0]})
    work = lambda targets: sum((1 << 256) // (int(t, 16) * TILE_WORK) for t in targets)
    user_work = work(mine["targets"])
    dev_work = sum(work(t["targets"]) for t in dev.values())
    check((int(ledger["user_work"]), int(ledger["dev_work"])) == (user_work, dev_work),
          "the ledger's user and developer work are the pool's accepted shares' work",
          (ledger["user_work"], ledger["dev_work"], user_work, dev_work))
    check(int(state["fee"]["user_work"]) == user_work and metric_sum(values, "zlvminer_fee_user_work") == float(user_work),
          "the state's and the metrics' user work are the ledger's", (state["fee"], metric_sum(values, "zlvminer_fee_user_work")))
    ok, why = journal_valid(ledger)
    check(ok, "the ledger's journal is valid on reload", why)


def run_bad_pool(env, root, token_path, pool, logs):
    p = Program(env, logs[0])
    token = wait_for(lambda: os.path.exists(token_path) and open(token_path).read().strip(), 90)
    # The refused login ends the mining session with its error; the window stays.
    refused = wait_for(lambda: (lambda s: s if s and s["warnings"] else None)(state_of(token)), 90)
    check(refused is not None and any("unauthorized worker" in w for w in refused["warnings"]),
          "the refused login shows as the service's warning", refused and refused["warnings"])
    check(p.proc.poll() is None, "the program keeps running")
    win = p.window()
    if not check(win is not None, "the window stays"):
        return
    # The page has the warning; then its Start mining starts again. Start and Stop share one place
    # on the page, and which one it shows depends on a race: when the refusal comes before the
    # page's own mining_start, that start leaves the phase at mining, so the page offers Stop
    # first. Each click waits until the page's last state (its console copy) is the service's
    # current one, presses the button that state shows and waits for that button's command.
    page_has_it = wait_for(lambda: any("unauthorized worker" in w for w in (p.page_state() or {}).get("warnings", [])), 60)
    check(bool(page_has_it), "the page's state holds the refused login's warning", (p.page_state() or {}).get("warnings"))
    xdotool("windowactivate", "--sync", win)
    seen_max = len([v for ok, v in p.calls("plugin:window|is_maximized") if v is True])
    at = wait_for(lambda: control_at(p.text(), control("winMaximize")), 10) or (0, 0)
    xdotool("mousemove", "--window", win, str(at[0]), str(at[1]))
    xdotool("click", "1")
    maximized = wait_for(lambda: (geometry(win) or (0, 0, 0, 0))[2:] == (1920, 1080) and
                         len([v for ok, v in p.calls("plugin:window|is_maximized") if v is True]) > seen_max, 30)
    if not check(bool(maximized), "the page's maximize button maximizes the window, and the page sees it", geometry(win)):
        return
    time.sleep(1)  # the page's layout at the new size
    started, pressed = None, []
    for _ in range(4):
        current = wait_for(lambda: (lambda page, svc: page if page and svc and page.get("revision") == svc.get("revision") else None)(
            p.page_state(), state_of(token)), 60)
        if not check(current is not None, "the page's state catches up with the service's",
                     {k: (p.page_state() or {}).get(k) for k in ("phase", "revision")}):
            return
        command = "daemon_stop" if current.get("phase") in ("starting", "mining") else "daemon_start"
        before = len(p.calls(command))
        button = "stopBtn" if command == "daemon_stop" else "startBtn"
        at = wait_for(lambda: control_at(p.text(), control(button)), 10)
        if not check(at is not None, "the page shows its button " + button):
            return
        xdotool("mousemove", "--window", win, str(at[0]), str(at[1]))
        xdotool("click", "1")
        answer = wait_for(lambda: p.calls(command)[before:], 45)
        pressed.append((current.get("phase"), command, answer))
        if answer and command == "daemon_start":
            started = answer
            break
    check(bool(started) and started[0][0] == "ok", "the page's Start mining starts again", pressed)
    # The connection dropped after two shares, then garbage: reconnected, the counts only grow.
    seen, grew_back = [], False
    end = time.time() + 180
    while time.time() < end:
        s = state_of(token)
        if s:
            seen.append(s["shares"]["accepted"])
            lost = [e for e in json.loads(http("/api/v1/events?since=0", token)[1]).get("events", []) if e.get("kind") == "connection"]
            if lost and s["pool"]["connected"] and s["shares"]["accepted"] > max(seen[:-1] or [0]) and seen[-1] >= 3:
                grew_back = True
                break
        time.sleep(1)
    check(grew_back, "after the dropped connection the program reconnects and mines on", seen[-5:])
    # The first loss after an accepted login waits 1 to 1.5 s before the next connect.
    events = [e for e in json.loads(http("/api/v1/events?since=0", token)[1]).get("events", []) if e.get("kind") == "connection"]
    lost = [e for e in events if e.get("state") == "lost"]
    back = [e for e in events if e.get("state") == "reconnected"]
    lines = [l for l in json.loads(http("/api/v1/logs?tail=1000", token)[1]).get("lines", []) if "pool connection lost" in l]
    check(len(lost) == 1 and lost[0].get("retry_s") == 1 and len(lines) == 1 and lines[0].endswith("; reconnecting in 1s")
          and bool(back) and back[0]["t"] - lost[0]["t"] >= 900,
          "the dropped connection is announced once and retried after the first back-off", (events, lines))
    check(all(a <= b for a, b in zip(seen, seen[1:])), "no accepted share is lost from the counts", seen)
    check(p.proc.poll() is None and p.window() is not None, "the window stays through the garbage lines")
    final = None
    time.sleep(2)
    final = state_of(token)
    stop_program(p, "the program")
    tally = pool.stop()
    if check(tally is not None and final is not None, "the pool's tally and the last state are read"):
        total = sum(t["accepted"] for t in tally.values())
        check(final["shares"]["accepted"] <= total and final["shares"]["accepted"] >= seen[-1],
              "the counts keep every accepted share", (final["shares"], total))


def main():
    if port_open():
        check(False, "the control port 127.0.0.1:%d is free before the test" % PORT, "something else listens there")
        return 1
    root = tempfile.mkdtemp(prefix="zlv-demo-test-")
    env = private_env(root)
    state_dir = os.path.join(root, "state")
    env["ZLV_STATE_DIR"] = state_dir
    env.pop("ZLV_CONTROL_URL", None)
    env.pop("ZLV_FAKE_NVML", None)  # the demo's own emulated GPU
    token_path = os.path.join(state_dir, "control-token")
    build_dir = os.path.dirname(os.path.dirname(os.path.abspath(program)))
    logs = [os.path.join(root, "first.log"), os.path.join(root, "second.log")]
    pool = None
    try:
        pool = Pool(root)
        if not check(pool.url is not None, "the test pool listens", pool.text()):
            return 1
        config = os.path.join(env["XDG_CONFIG_HOME"], "org.zlvminer.gui")
        os.makedirs(config)
        with open(os.path.join(config, "ui.json"), "w") as f:
            json.dump({"version": 1, "settings": {"first_run_done": True, "wallet": WALLET, "worker": "demo",
                                                  "pool_preset": "custom", "pool_url": pool.url}}, f)
        if mode == "accept":
            run_accept(env, root, token_path, pool, logs, build_dir)
        else:
            run_bad_pool(env, root, token_path, pool, logs[:1])
        for log in logs:
            if os.path.exists(log):
                check_no_sanitizer_report(log)
    except Exception:
        check(False, "the test ran to its end", traceback.format_exc())
    finally:
        if pool:
            pool.stop()
        left = wait_for(lambda: not processes_with("ZLV_STATE_DIR=" + state_dir) and [True], 10) and []
        left = processes_with("ZLV_STATE_DIR=" + state_dir)
        check(not left and (pool is None or pool.proc.poll() is not None),
              "nothing of the program or the test pool is left running", left)
        for pid in left:
            os.kill(pid, signal.SIGKILL)
        status = finish(logs + ([pool.out_path] if pool else []))
        shutil.rmtree(root, ignore_errors=True)
    return status


if __name__ == "__main__":
    sys.exit(main())
