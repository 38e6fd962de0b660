#!/bin/sh
# Runs the Athena editor's end-to-end test: e2e-athena.sh <corvabel binary>
# <artifact folder>. Needs an X display (run it under xvfb-run) and moto_server.
set -eu
cd "$(dirname "$0")/.."
tools/ensure-deps.sh
exec node e2e/athena.e2e.mjs "$@"
