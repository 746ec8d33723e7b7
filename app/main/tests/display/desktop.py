"""What the program's tests under a virtual display share: checks that print PASS or FAIL,
xdotool and window geometry, a private environment, and the program as a process with its log."""

import collections
import json
import os
import re
import shutil
import socket
import subprocess
import time
import urllib.error
import urllib.request

failures = []
CONTROL_PORT = 9110  # the program's control port on 127.0.0.1
# A command the page's bridge answered, as the console copy writes it.
INVOKE = re.compile(r"^\[page (\S+)\] info: invoke (\S+) (.*?) -> (ok|err) (.*)$", re.M)
# The visible controls as the page last drew them (the console copy's layout line).
LAYOUT = re.compile(r"^\[page (\S+)\] info: layout (.*)$", re.M)
Control = collections.namedtuple("Control", "x y id view name text")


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


def invocations(text, name, label="main"):
    """Every call of `name` in the console copy `text`: (arguments, "ok" or "err", answer)."""
    out = []
    for m in INVOKE.finditer(text):
        if (m.group(1), m.group(2)) != (label, name):
            continue
        kind, value = m.group(4), m.group(5)
        if kind == "ok":
            try:
                value = json.loads(value)
            except ValueError:
                pass
        out.append((json.loads(m.group(3)), kind, value))
    return out


def control_at(text, match, label="main"):
    """The centre (x, y) in the window of the first control of the page's last layout line that
    `match` accepts (a Control: id, data-view, accessible name or title, text), or None."""
    lines = [m.group(2) for m in LAYOUT.finditer(text) if m.group(1) == label]
    try:
        controls = [Control(*c) for c in json.loads(lines[-1])] if lines else []
    except (ValueError, TypeError):
        return None
    found = [c for c in controls if match(c)]
    return (found[0].x, found[0].y) if found else None


def control(name=None, **fields):
    """A match for control_at: the id (a name without blanks) or a part of the accessible name or
    title, and each field given equal."""
    def match(c):
        if name is not None and c.id != name and name not in c.name:
            return False
        return all(getattr(c, k) == v for k, v in fields.items())
    return match


def processes_with(marker):
    """Pids of processes whose environment holds `marker` (the test's own state folder)."""
    found = []
    for pid in os.listdir("/proc"):
        if not pid.isdigit() or int(pid) == os.getpid():
            continue
        try:
            with open("/proc/%s/environ" % pid, "rb") as f:
                if marker.encode() in f.read():
                    found.append(int(pid))
        except OSError:
            pass
    return found


def fake_gpu_env(root, scenario, nvml_driver_dir, ui):
    """`private_env` with the state folder below `root`, no outside control address, the fake NVML
    (in `nvml_driver_dir`) with the devices of `scenario`, and `ui` as the settings file, whose
    path comes back with the environment."""
    env = private_env(root)
    env["ZLV_STATE_DIR"] = os.path.join(root, "state")
    env.pop("ZLV_CONTROL_URL", None)
    path = os.path.join(root, "nvml.json")
    with open(path, "w") as f:
        json.dump(scenario, f)
    env["ZLV_FAKE_NVML"] = path
    env["LD_LIBRARY_PATH"] = nvml_driver_dir  # where the program finds the fake NVML
    config = os.path.join(env["XDG_CONFIG_HOME"], "org.zlvminer.gui")
    os.makedirs(config)
    ui_json = os.path.join(config, "ui.json")
    with open(ui_json, "w") as f:
        json.dump(ui, f)
    return env, ui_json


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


def check_no_sanitizer_report(path):
    """PASS when the log at `path` holds no AddressSanitizer or UBSan report."""
    text = open(path, "rb").read().decode("utf-8", "replace")
    return check("ERROR: AddressSanitizer" not in text and "runtime error:" not in text,
                 os.path.basename(path) + ": no sanitizer report")


def finish(logs):
    """The test's status; after a failure, the end of every log first."""
    if failures:
        for log in logs:
            if os.path.exists(log):
                print("---- " + os.path.basename(log))
                print(open(log, "rb").read().decode("utf-8", "replace")[-6000:])
    print("%d failed" % len(failures))
    return 1 if failures else 0


def end_run(programs, logs, root):
    """The test's last step: kills what of `programs` still runs, then its status (see finish),
    then removes its folder."""
    for p in programs:
        if p and p.proc.poll() is None:
            p.proc.kill()
    status = finish(logs)
    shutil.rmtree(root, ignore_errors=True)
    return status


def wait_for(predicate, limit, step=0.2):
    """The first true value of `predicate` within `limit` seconds, else its last value."""
    end = time.time() + limit
    while time.time() < end:
        value = predicate()
        if value:
            return value
        time.sleep(step)
    return predicate()


def port_open(port=CONTROL_PORT):
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=0.25):
            return True
    except OSError:
        return False


def http(path, token=None, method="GET", port=CONTROL_PORT):
    """(status or None, body text) of a request to the control port, with the bearer token if given."""
    request = urllib.request.Request("http://127.0.0.1:%d%s" % (port, path), method=method)
    if token:
        request.add_header("Authorization", "Bearer " + token)
    try:
        with urllib.request.urlopen(request, timeout=5) as reply:
            return reply.status, reply.read().decode()
    except urllib.error.HTTPError as e:
        return e.code, e.read().decode()
    except OSError as e:
        return None, str(e)
