#!/usr/bin/env bash
# Runs the most end-to-end program that exists so far.
set -euo pipefail
build=${1:-build}
proofgen="$build/tools/proofgen/zlv-proofgen"
if [ -x "$proofgen" ]; then
  # Until the desktop program exists: mine a fixture job on the CPU and write its proof files.
  echo "ZolvaMiner: the desktop program does not exist yet; mining a proof fixture instead."
  "$proofgen" --shape canonical --cert-version 3 \
    --target 0fffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff --out "$build/proofgen-out"
  exit 0
fi
echo "ZolvaMiner: the desktop program does not exist yet; nothing end-to-end to run so far."
