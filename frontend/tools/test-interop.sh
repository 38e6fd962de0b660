#!/bin/sh
# Runs the front end's tests over files the back end writes (Vitest project
# "interop"): CORVABEL_SNAPSHOT_ARROW names the corvabel_snapshot_arrow
# program, CORVABEL_INTEROP_DIR the folder (in the build folder) it writes into.
set -eu
cd "$(dirname "$0")/.."
. tools/node-path.sh
tools/ensure-deps.sh
exec npx --no-install vitest run --project interop
