#!/usr/bin/env bash
# Bundles the web front-end into ui/dist (index.html, one script, one style sheet), which the
# program embeds, and into ui/dist-demo for the demo program. Runs before the C++ build. Dev
# dependencies come from the lockfile (npm ci), installed again only when the lockfile changed.
set -euo pipefail
cd "$(dirname "$0")/../ui"
stamp=node_modules/.zlv-lock.sha256
want=$(sha256sum package-lock.json | cut -d' ' -f1)
if [ ! -f "$stamp" ] || [ "$(cat "$stamp")" != "$want" ]; then
  npm ci --no-audit --no-fund --loglevel=error
  echo "$want" > "$stamp"
fi
node build.mjs
# The demo program's page: the same sources, with the local test pool as the default pool.
ZLV_DEFAULT_POOL_HOST=127.0.0.1 ZLV_POOL_A_LABEL="Local test pool" node build.mjs dist-demo
