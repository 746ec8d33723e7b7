#!/usr/bin/env python3
"""The emulated pack as the demo program carries it, read with readelf: like the real pack it
names no search path (RPATH or RUNPATH) and needs nothing beyond the C and C++ runtime (glibc's
libc, libm and loader, libstdc++, libgcc_s; a sanitizer build adds its runtimes).

    standalone_deps_test.py <readelf> <pack library> <ON when sanitized>
"""

import re
import subprocess
import sys

readelf, library, sanitized = sys.argv[1:4]
RUNTIME = {"libc.so.6", "libm.so.6", "ld-linux-x86-64.so.2", "libstdc++.so.6", "libgcc_s.so.1"}
SANITIZERS = re.compile(r"^lib(asan|ubsan)\.so\.\d+$")

dynamic = subprocess.run([readelf, "-d", "-W", library], capture_output=True, text=True, check=True).stdout
needed = re.findall(r"\(NEEDED\)\s+Shared library: \[([^\]]+)\]", dynamic)
paths = re.findall(r"\((?:RPATH|RUNPATH)\)\s+Library (?:rpath|runpath): \[([^\]]*)\]", dynamic)
extra = [n for n in needed if n not in RUNTIME and not (sanitized.upper() in ("ON", "1", "TRUE") and SANITIZERS.match(n))]

failed = 0
for ok, what, detail in [
        (bool(needed), "the library has a dynamic section with its needs", dynamic[-1000:]),
        (not paths, "it names no search path", paths),
        (not extra, "it needs nothing beyond the C and C++ runtime", extra),
]:
    print(("PASS: " if ok else "FAIL: ") + what + ("" if ok else " -- " + str(detail)))
    failed += not ok
print("needs: " + ", ".join(needed))
sys.exit(1 if failed else 0)
