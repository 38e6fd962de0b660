#!/bin/sh
# Runs the request collections' end-to-end test: e2e-collections.sh
# <corvabel binary> <artifact folder>. Needs an X display (run it under
# xvfb-run).
set -eu
cd "$(dirname "$0")/.."
tools/ensure-deps.sh
exec node e2e/collections.e2e.mjs "$@"
