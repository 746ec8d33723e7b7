#!/usr/bin/env python3
"""The real program under a virtual display (run by scripts/display-test.sh): the page loaded its
settings through the bridge ("ui_load") and its start-up reaches the polls, the window opens at
1080 x 720 and never gets smaller than 860 x 560, the first-run wizard over it closes with
"Later", it keeps running with no tray host, a tray host that appears later gets the tray icon
and its menu ("Show window" brings the minimized window back), the page's close button ends the program with 0 and "window" saved, a restart restores it,
and SIGTERM ends it with 0 and the offset-session mark cleared. A screenshot of the first start
is saved beside the build for a person to look at.

    program_test.py <ZolvaMiner> <zlv-fake-tray-host> <the program's icon.png>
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

from desktop import ProgramProcess, check, check_no_sanitizer_report, finish, geometry, private_env, xdotool

program = sys.argv[1]
fake_tray_host = sys.argv[2]
icon_png = sys.argv[3]
# Without a tray host the tray library falls back to a status icon some seconds after the start.
IDLE_SECONDS = 25


class Program(ProgramProcess):
    def __init__(self, env, log_path):
        super().__init__(program, env, log_path)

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




def gdbus(dest, path, method, *args):
    r = subprocess.run(["gdbus", "call", "--session", "--dest", dest, "--object-path", path,
                        "--method", method, *args], capture_output=True, text=True, timeout=30)
    return r.stdout if r.returncode == 0 else "error: " + r.stderr


def item_property(item, name):
    out = gdbus(*item, "org.freedesktop.DBus.Properties.Get", "org.kde.StatusNotifierItem", name)
    m = re.search(r"<(?:objectpath )?'([^']*)'>", out)
    return m.group(1) if m else out


class TrayHost:
    """The stand-in tray host, started while the program runs: the items that registered."""

    def __init__(self, log_path):
        self.log_path = log_path
        self.proc = subprocess.Popen([fake_tray_host], stdout=open(log_path, "wb"),
                                     stderr=subprocess.STDOUT)

    def wait_item(self, count=1, limit=20):
        """The count-th item that registered (bus name, object path), or None."""
        end = time.time() + limit
        while time.time() < end:
            items = re.findall(r"^registered (\S+) (\S+)$", open(self.log_path).read(), re.M)
            if len(items) >= count:
                return items[count - 1]
            time.sleep(0.2)
        return None

    def stop(self):
        self.proc.terminate()
        self.proc.wait(timeout=10)


def check_tray(item, win):
    check(item_property(item, "Status") == "Active", "the tray icon is active", item_property(item, "Status"))
    # What a host shows: the program's icon by its absolute path. No theme path: with one, the
    # library's no-host fallback walks past the end of GTK's icon search path.
    icon = item_property(item, "IconName")
    ok = os.path.isabs(icon) and os.path.isfile(icon) and open(icon, "rb").read() == open(icon_png, "rb").read()
    check(ok and item_property(item, "IconThemePath") == "", "the tray icon is the program's icon", icon)
    menu = item_property(item, "Menu")
    layout = gdbus(item[0], menu, "com.canonical.dbusmenu.GetLayout", "0", "int32 -1", "@as []")
    entries = re.findall(r"<\((\d+), \{'label': <'([^']*)'>", layout)
    check([label for _, label in entries] == ["Show window", "Quit"], "the tray menu", layout)
    ids = {label: int(i) for i, label in entries}
    if "Show window" not in ids:
        return
    xdotool("windowminimize", win)
    time.sleep(0.8)
    check(visible_window() is None, "the window is minimized")
    gdbus(item[0], menu, "com.canonical.dbusmenu.Event", "int32 %d" % ids["Show window"], "clicked",
          "<int32 0>", "uint32 0")
    time.sleep(0.8)
    check(visible_window() == win, "the tray's Show window brings it back")


def visible_window():
    out = xdotool("search", "--onlyvisible", "--name", "^Zolva Miner$").split()
    return out[0] if out else None


def main():
    root = tempfile.mkdtemp(prefix="zlv-program-test-")
    env = private_env(root)
    ui_json = os.path.join(env["XDG_CONFIG_HOME"], "org.zlvminer.gui", "ui.json")
    build_dir = os.path.dirname(os.path.abspath(program))
    host = None
    try:
        # First start: no ui.json.
        p = Program(env, os.path.join(root, "run1.log"))
        check(p.wait_ready(), "the page loaded its settings through the bridge")
        win = p.window()
        check(win is not None, "the main window is shown")
        time.sleep(0.5)
        g = geometry(win)
        check(g is not None and g[2:] == (1080, 720), "the window opens at 1080 x 720", g)
        # The screenshot shows the page as its polls drew it, with the notices they raised.
        end = time.time() + 30
        while "start-up: polling" not in p.text() and p.proc.poll() is None and time.time() < end:
            time.sleep(0.2)
        time.sleep(1.5)
        shot = os.path.join(build_dir, "program-screenshot.png")
        subprocess.run(["import", "-window", "root", shot], timeout=30)
        print("screenshot: " + shot, flush=True)
        # Without ui.json the first-run wizard covers the whole window, title bar included, and
        # holds the focus in its wallet field: Tab to its "Later" button and press it, as a user
        # would, to reach the title bar.
        xdotool("windowactivate", "--sync", win)
        xdotool("key", "--clearmodifiers", "Tab", "Tab", "Return")
        time.sleep(0.5)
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
        # Left alone with no tray host, the program keeps running: the web runtime tears its
        # first script engine down some seconds after the page's first bridge call, and the tray
        # library falls back to a status icon.
        check("no tray host runs in this session" in p.text(), "no tray host is reported")
        time.sleep(max(0.0, p.started + IDLE_SECONDS - time.time()))
        check(p.proc.poll() is None, "the program still runs %d s after its start" % IDLE_SECONDS,
              p.proc.poll())
        # The page's start-up went on past its settings and the control server's start to the polls.
        text = p.text()
        check("[page main] info: start-up: polling" in text and "start-up stopped" not in text,
              "the page's start-up reaches its polls",
              [line for line in text.splitlines() if "start-up" in line])
        # A tray host that starts now gets the tray icon.
        host = TrayHost(os.path.join(root, "tray-host.log"))
        item = host.wait_item()
        check(item is not None, "the tray icon registers with a tray host that appears later",
              open(host.log_path).read())
        if item:
            check_tray(item, win)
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
        # The tray host still runs: this start finds it.
        p = Program(env, os.path.join(root, "run2.log"))
        check(p.wait_ready(), "the restarted page is ready")
        check(host.wait_item(2) is not None and "no tray host" not in p.text(),
              "a start with a tray host registers the tray icon at once")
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
            check_no_sanitizer_report(os.path.join(root, run))
    except Exception:
        check(False, "the test ran to its end", traceback.format_exc())
    finally:
        if host:
            host.stop()
        status = finish([os.path.join(root, run) for run in ("run1.log", "run2.log")])
        shutil.rmtree(root, ignore_errors=True)
    return status


if __name__ == "__main__":
    sys.exit(main())
