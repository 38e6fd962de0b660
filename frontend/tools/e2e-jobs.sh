#!/bin/sh
# Runs the table jobs' end-to-end test: e2e-jobs.sh <corvabel binary>
# <artifact folder>. Needs an X display (run it under xvfb-run) and moto_server.
set -eu
cd "$(dirname "$0")/.."
tools/ensure-deps.sh
exec node e2e/jobs.e2e.mjs "$@"
