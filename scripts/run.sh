#!/usr/bin/env bash
# Runs the program: its window, tray icon and page. Closing the window, the tray's "Quit" or
# SIGTERM end it gracefully with status 0.
set -euo pipefail
build=${1:-build}
program="$build/app/main/ZolvaMiner"
if [ ! -x "$program" ]; then
  echo "ZolvaMiner: $program is not built" >&2
  exit 1
fi
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  echo "ZolvaMiner needs a desktop session (DISPLAY or WAYLAND_DISPLAY); without one, try:" >&2
  echo "  xvfb-run -a dbus-run-session -- $program" >&2
  exit 1
fi
exec "$program"
