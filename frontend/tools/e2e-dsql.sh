#!/bin/sh
# Runs the DSQL console's end-to-end test: e2e-dsql.sh <corvabel binary>
# <artifact folder>. Needs an X display (run it under xvfb-run) and
# PostgreSQL 15 (scripts/pg-test-server starts its own).
set -eu
cd "$(dirname "$0")/.."
tools/ensure-deps.sh
exec node e2e/dsql.e2e.mjs "$@"
