#!/bin/sh
# Runs the activity list's end-to-end test: e2e-activity.sh <corvabel binary>
# <artifact folder>. Needs an X display (run it under xvfb-run) and moto_server.
set -eu
cd "$(dirname "$0")/.."
tools/ensure-deps.sh
exec node e2e/activity.e2e.mjs "$@"
