#!/bin/sh
# Runs the snapshot tab's end-to-end test: e2e-snapshots.sh <corvabel binary>
# <artifact folder>. Needs an X display (run it under xvfb-run) and moto_server.
set -eu
cd "$(dirname "$0")/.."
tools/ensure-deps.sh
exec node e2e/snapshots.e2e.mjs "$@"
