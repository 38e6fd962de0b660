#!/bin/sh
# Runs the DSQL table tab's end-to-end test: e2e-dsql-window.sh <corvabel binary>
# <artifact folder>. Needs an X display (run it under xvfb-run), PostgreSQL 15
# (scripts/pg-test-server starts one of its own) and psql.
set -eu
cd "$(dirname "$0")/.."
tools/ensure-deps.sh
exec node e2e/dsql-window.e2e.mjs "$@"
