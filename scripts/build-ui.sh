#!/usr/bin/env bash
# Bundles the web front-end into ui/dist (index.html, one script, one style sheet), which the
# program embeds. Runs before the C++ build. Dev dependencies come from the lockfile (npm ci),
# installed again only when the lockfile changed.
set -euo pipefail
cd "$(dirname "$0")/../ui"
stamp=node_modules/.zlv-lock.sha256
want=$(sha256sum package-lock.json | cut -d' ' -f1)
if [ ! -f "$stamp" ] || [ "$(cat "$stamp")" != "$want" ]; then
  npm ci --no-audit --no-fund --loglevel=error
  echo "$want" > "$stamp"
fi
node build.mjs
