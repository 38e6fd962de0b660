#!/bin/sh
# Runs the front end's tests against real SQL engines (Vitest project
# "engines"): CORVABEL_DUCKDB_ROWS names the corvabel_duckdb_rows program,
# CORVABEL_PG_TEST_DIR the folder of scripts/pg-test-server's running server.
set -eu
cd "$(dirname "$0")/.."
. tools/node-path.sh
tools/ensure-deps.sh
exec npx --no-install vitest run --project engines
