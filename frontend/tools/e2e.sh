#!/bin/sh
# Runs the window's end-to-end test: e2e.sh <corvabel binary> <artifact folder>.
# Needs an X display (run it under xvfb-run).
set -eu
cd "$(dirname "$0")/.."
tools/ensure-deps.sh
exec node e2e/window.e2e.mjs "$@"
