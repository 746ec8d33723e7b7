#!/usr/bin/env python3
"""The program itself in its "--apply-gpu-power" mode, over the fake NVML (found, as the elevated
helper finds it, through LD_LIBRARY_PATH): unusable arguments and result paths end with 2 and
write nothing, an undecodable request writes its error and ends with 1, applied requests write
their outcomes and end with 0 even when none is ok. The hex text and the files are made and read
here with python's own codec and JSON reader.

    power_helper_test.py <ZolvaMiner> <folder holding the fake libnvidia-ml.so.1>
"""

import json
import os
import shutil
import stat
import subprocess
import sys
import tempfile

program, driver_dir = sys.argv[1], sys.argv[2]
failures = []


def check(ok, what, detail=""):
    print(("PASS: " if ok else "FAIL: ") + what + (" -- " + str(detail) if detail != "" else ""), flush=True)
    if not ok:
        failures.append(what)


root = tempfile.mkdtemp(prefix="zlv-power-helper-test-")
os.chmod(root, 0o700)
scenario = os.path.join(root, "nvml.json")
with open(scenario, "w") as f:
    json.dump({"devices": [{"uuid": "GPU-a", "name": "Card A", "limit_min": 100000, "limit_max": 300000, "power_limit": 200000}]}, f)
env = dict(os.environ, LD_LIBRARY_PATH=driver_dir, ZLV_FAKE_NVML=scenario, ZLV_FAKE_NVML_ELEVATED="1")
env.pop("PKEXEC_UID", None)
out = os.path.join(root, "out")
os.mkdir(out, 0o700)


def helper(*args):
    r = subprocess.run([program, "--apply-gpu-power", *args], env=env, capture_output=True, timeout=120)
    return r.returncode


def request(requests):
    return json.dumps(requests).encode().hex()


def listing(folder):
    return sorted(os.listdir(folder))


good_hex = request([{"uuid": "GPU-a", "power_limit_w": 250}])
good = os.path.join(out, "zlv-gpu-power-1-2.json")

for what, args in [
    ("no arguments", []),
    ("no result path", [good_hex]),
    ("a relative path", [good_hex, "zlv-gpu-power-1-2.json"]),
    ("another prefix", [good_hex, os.path.join(out, "zlv-gpu-tune-1-2.json")]),
    ("another extension", [good_hex, os.path.join(out, "zlv-gpu-power-1-2.txt")]),
    ("no file name", [good_hex, out + "/"]),
]:
    check(helper(*args) == 2, f"{what}: status 2")
check(listing(out) == [], "nothing written for unusable arguments", listing(out))

# Folders the root helper must not write into.
group = os.path.join(root, "group")
os.mkdir(group)
os.chmod(group, 0o770)
check(helper(good_hex, os.path.join(group, "zlv-gpu-power-1-2.json")) == 2, "a group-writable folder: status 2")
os.symlink(out, os.path.join(root, "link"))
check(helper(good_hex, os.path.join(root, "link", "zlv-gpu-power-1-2.json")) == 2, "a folder reached through a link: status 2")
if os.geteuid() == 0:
    other = os.path.join(root, "other")
    os.mkdir(other, 0o700)
    os.chown(other, 65534, 65534)
    check(helper(good_hex, os.path.join(other, "zlv-gpu-power-1-2.json")) == 2, "another user's folder: status 2")
    check(listing(other) == [], "nothing written into another user's folder")
victim = os.path.join(root, "victim")
with open(victim, "w") as f:
    f.write("keep")
os.symlink(victim, good)
check(helper(good_hex, good) == 2, "a link planted under the result's name: status 2")
with open(victim) as f:
    check(f.read() == "keep", "the link's target is untouched")
os.remove(good)
check(listing(group) == [] and listing(out) == [], "nothing written in the refused folders")
check(not os.path.exists(scenario + ".state"), "nothing applied for refused arguments")

check(helper("abc", good) == 1, "odd hex: status 1")
with open(good) as f:
    check(json.load(f) == {"error": "malformed request"}, "odd hex: the error written")
st = os.lstat(good)
check(stat.S_IMODE(st.st_mode) == 0o600 and st.st_uid == os.getuid(), "the result is 0600 and the user's", oct(st.st_mode))
os.remove(good)

check(helper(good_hex, good) == 0, "a request applied: status 0")
with open(good) as f:
    check(json.load(f) == {"outcomes": [{"uuid": "GPU-a", "ok": True, "messages": ["power limit 250 W"]}]}, "its outcomes written")
with open(scenario + ".state") as f:
    check(json.load(f)["0"]["power_limit"] == 250000, "the fake NVML holds the new limit")
os.remove(good)

check(helper(request([{"uuid": "GPU-nowhere"}]), good) == 0, "no outcome ok: still status 0")
with open(good) as f:
    check(json.load(f)["outcomes"][0] == {"uuid": "GPU-nowhere", "ok": False, "messages": ["GPU not found"]}, "the failed outcome written")

shutil.rmtree(root)
print(f"{len(failures)} failed", flush=True)
sys.exit(1 if failures else 0)
