#!/usr/bin/env bash
# Runs the program. Where the NVIDIA driver's NVML library loads, that is the product,
# ZolvaMiner, as it is. Elsewhere it is the demo, ZolvaMiner-demo: the same program on an
# emulated compute-capability 12.0 GPU, mining against the local test pool (zlv-fake-pool on
# 127.0.0.1, an ephemeral port), with a fresh state and settings folder under the build folder
# (setup finished, a test wallet, the test pool's address) and started with "--resume-mining",
# so that its own page starts mining as after an update. Without a display the window runs under
# Xvfb, and a status line from the program's /metrics comes every 10 seconds until Ctrl-C, which
# stops the program gracefully (status 0) and then the test pool.
#   run.sh [build folder] [the demo's folder, by default demo-run in the build folder]
set -euo pipefail
build=${1:-build}
bin="$build/bin"

nvml_loads() {
  python3 -c 'import ctypes; ctypes.CDLL("libnvidia-ml.so.1")' >/dev/null 2>&1
}
has_display() {
  [ -n "${DISPLAY:-}" ] || [ -n "${WAYLAND_DISPLAY:-}" ]
}

if nvml_loads; then
  if [ -x "$bin/ZolvaMiner" ]; then
    if ! has_display; then
      echo "ZolvaMiner needs a desktop session (DISPLAY or WAYLAND_DISPLAY); without one, try:" >&2
      echo "  xvfb-run -a dbus-run-session -- $bin/ZolvaMiner" >&2
      exit 1
    fi
    exec "$bin/ZolvaMiner"
  fi
  echo "ZolvaMiner: NVML is here but this build has no product (it needs nvcc); running the demo" >&2
fi

demo="$bin/ZolvaMiner-demo"
pool_exe="$build/tools/fake-pool/zlv-fake-pool"
verifier="$build/app/daemon/zlv_app_daemon_built_in_demo_runtime/zlv_proof_verify.so"
scenario="$build/app/main/demo/nvml.json"
for f in "$demo" "$pool_exe" "$verifier" "$scenario"; do
  if [ ! -e "$f" ]; then
    echo "ZolvaMiner-demo: $f is not built" >&2
    exit 1
  fi
done

root=${2:-"$(cd "$build" && pwd)/demo-run"}
rm -rf "$root"
mkdir -p "$root/state" "$root/config/org.zlvminer.gui" "$root/data" "$root/cache"
chmod 700 "$root" "$root/state"
root=$(cd "$root" && pwd)
cp "$scenario" "$root/nvml.json"

# One job whose share target about one tile in 4096 of the emulated GPU meets.
cat > "$root/pool-script.json" <<'EOF'
{"connections": [{"steps": [
  {"await_login": true}, {"login": "true"},
  {"notify": {"job_id": "demo-1", "cert_version": 1, "height": 812,
              "header": "00000020000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f808182838485868788898a8b8c8d8e8f909192939495969798999a9b9c9d9e9f00f15365ffff001d",
              "target": "0000001fffff8000000000000000000000000000000000000000000000000000"}}]}]}
EOF
# From here on every way out (the end, Ctrl-C at any moment, a failed step) goes through
# stop_all: the program stops gracefully (killed only past its own deadlines), then the pool.
# Ctrl-C also ends a short sleep of the waits below, hence their "|| true".
stopping=0 rc=0
pool_pid="" session_pid="" program_pid=""
trap 'stopping=1' INT TERM HUP
stop_all() {
  # A second Ctrl-C does not cut the stop short; it is bounded by the deadlines below.
  trap '' INT TERM HUP
  if [ -z "$program_pid" ] && [ -n "$session_pid" ]; then
    # Started under Xvfb, its pid not yet read.
    for _ in $(seq 100); do
      [ -s "$root/program.pid" ] && break
      kill -0 "$session_pid" 2>/dev/null || break
      sleep 0.1 || true
    done
    program_pid=$(cat "$root/program.pid" 2>/dev/null || true)
  fi
  if [ -n "$program_pid" ] && kill -0 "$program_pid" 2>/dev/null; then
    echo "ZolvaMiner-demo: stopping"
    kill -TERM "$program_pid" 2>/dev/null || true
    # The service's 15 s stop deadline and the 5 s exit watchdog, with room to spare.
    for _ in $(seq 250); do
      kill -0 "$program_pid" 2>/dev/null || break
      sleep 0.1 || true
    done
    if kill -0 "$program_pid" 2>/dev/null; then
      echo "ZolvaMiner-demo: the program did not stop within 25 s; ending it" >&2
      kill -KILL "$program_pid" 2>/dev/null || true
    fi
  fi
  if [ -n "$session_pid" ]; then
    # xvfb-run, its display and session bus end with the program; whatever is left of its own
    # process group is ended after a grace period.
    for _ in $(seq 50); do
      kill -0 "$session_pid" 2>/dev/null || break
      sleep 0.1 || true
    done
    kill -KILL -- "-$session_pid" 2>/dev/null || true
    wait "$session_pid" 2>/dev/null || rc=$?
  elif [ -n "$program_pid" ]; then
    wait "$program_pid" 2>/dev/null || rc=$?
  fi
  program_pid="" session_pid=""
  if [ -n "$pool_pid" ]; then
    kill -TERM "$pool_pid" 2>/dev/null || true
    wait "$pool_pid" 2>/dev/null || true
    pool_pid=""
  fi
}
trap stop_all EXIT

# 45 minutes at most: the test pool ends by itself. Its own session, so that Ctrl-C in the
# terminal reaches this script only and the pool answers until the program has stopped.
setsid "$pool_exe" --port 0 --script "$root/pool-script.json" --verifier "$verifier" --max-seconds 2700 \
  --tally "$root/pool-tally.json" > "$root/pool.log" 2>&1 &
pool_pid=$!
pool_url=""
for _ in $(seq 50); do
  pool_url=$(sed -n 's/^zlv-fake-pool listening on //p' "$root/pool.log" | head -n 1)
  [ -n "$pool_url" ] && break
  [ "$stopping" = 0 ] && kill -0 "$pool_pid" 2>/dev/null || break
  sleep 0.1 || true
done
[ "$stopping" = 0 ] || exit 130
if [ -z "$pool_url" ]; then
  echo "ZolvaMiner-demo: the test pool did not start:" >&2
  cat "$root/pool.log" >&2
  exit 1
fi

cat > "$root/config/org.zlvminer.gui/ui.json" <<EOF
{"version": 1, "settings": {"first_run_done": true,
  "wallet": "zlv1pqypqxpq9qcrsszg2pvxq6rs0zqg3yyc5z5tpwxqergd3c8g7rusqae3gcx",
  "worker": "demo", "pool_preset": "custom", "pool_url": "$pool_url"}}
EOF

export ZLV_STATE_DIR="$root/state"
export XDG_CONFIG_HOME="$root/config" XDG_DATA_HOME="$root/data" XDG_CACHE_HOME="$root/cache"
export ZLV_FAKE_NVML="$root/nvml.json"
unset ZLV_CONTROL_URL

echo "ZolvaMiner-demo: the demo on an emulated GPU (no NVIDIA driver here), mining against the local test pool at $pool_url; folder $root"

[ "$stopping" = 0 ] || exit 130
if has_display; then
  setsid "$demo" --resume-mining > "$root/program.log" 2>&1 &
  program_pid=$!
else
  echo "ZolvaMiner-demo: no display; the window runs under Xvfb. Ctrl-C stops it."
  export WEBKIT_DISABLE_COMPOSITING_MODE=1 WEBKIT_DISABLE_DMABUF_RENDERER=1 LIBGL_ALWAYS_SOFTWARE=1
  export GDK_BACKEND=x11 NO_AT_BRIDGE=1
  # As root (a container), the web process's sandbox cannot be set up.
  if [ "$(id -u)" = 0 ]; then export WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS=1; fi
  # Its own session, so that Ctrl-C reaches this script only and the display outlives the
  # program's graceful stop.
  setsid xvfb-run -a -s "-screen 0 1920x1080x24 -nolisten tcp" dbus-run-session -- \
    bash -c 'echo $$ > "$0/program.pid"; exec "$@"' "$root" "$demo" --resume-mining \
    > "$root/program.log" 2>&1 &
  session_pid=$!
  for _ in $(seq 100); do
    [ -s "$root/program.pid" ] && break
    [ "$stopping" = 0 ] && kill -0 "$session_pid" 2>/dev/null || break
    sleep 0.1 || true
  done
  program_pid=$(cat "$root/program.pid" 2>/dev/null || true)
fi

status_line() {
  python3 - "$@" <<'EOF' 2>/dev/null || [ "$stopping" != 0 ] || echo "ZolvaMiner-demo: /metrics does not answer yet"
import re, sys, time, urllib.request
text = urllib.request.urlopen("http://127.0.0.1:9110/metrics", timeout=3).read().decode()
def total(name, labels=""):
    s = 0.0
    for m in re.finditer(r"^%s(\{[^}]*\})? (\S+)$" % name, text, re.M):
        if labels in (m.group(1) or ""):
            s += float(m.group(2))
    return s
rate = total("zlvminer_device_hashrate")
units = [(1e12, "TH/s"), (1e9, "GH/s"), (1e6, "MH/s"), (1e3, "kH/s"), (1, "H/s")]
scale, unit = next(((f, u) for f, u in units if rate >= f), (1, "H/s"))
print("%s  hash rate %.2f %s, shares accepted %d, rejected %d, fee share %.2f %%" % (
    time.strftime("%H:%M:%S"), rate / scale, unit, total("zlvminer_shares_total", 'result="accepted"'),
    total("zlvminer_shares_total", 'result="rejected"'), 100 * total("zlvminer_fee_ratio")))
EOF
}
while [ "$stopping" = 0 ] && [ -n "$program_pid" ] && kill -0 "$program_pid" 2>/dev/null; do
  # In the background, so that Ctrl-C ends the wait at once; the sleep goes with it.
  sleep 10 &
  nap=$!
  wait "$nap" || true
  kill "$nap" 2>/dev/null || true
  [ "$stopping" = 0 ] && kill -0 "$program_pid" 2>/dev/null && status_line
done

stop_all
echo "ZolvaMiner-demo: ended with status $rc; the program's log is $root/program.log, the test pool's tally $root/pool-tally.json"
exit "$rc"
