#!/bin/sh
# Runs the request editor's end-to-end test: e2e-requests.sh <corvabel
# binary> <artifact folder>. Needs an X display (run it under xvfb-run) and
# moto_server.
set -eu
cd "$(dirname "$0")/.."
tools/ensure-deps.sh
exec node e2e/requests.e2e.mjs "$@"
