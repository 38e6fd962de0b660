#!/bin/sh
# npx on the build's Node.js, with the front end's packages installed:
# npx.sh <tool> [argument...], e.g. npx.sh vitest run --project logic src/lib/grid.
set -eu
cd "$(dirname "$0")/.."
. tools/node-path.sh
tools/ensure-deps.sh
exec npx --no-install "$@"
