#!/usr/bin/env bash
# Runs the most end-to-end program that exists so far.
set -euo pipefail
build=${1:-build}
echo "ZolvaMiner: the desktop program does not exist yet; nothing end-to-end to run so far."
