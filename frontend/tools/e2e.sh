#!/bin/sh
# Runs one of the window's end-to-end tests, e2e/<name>.e2e.mjs:
# e2e.sh <name> <corvabel binary> <artifact folder>. Needs an X display (run
# it under xvfb-run) and what that test talks to: moto_server, PostgreSQL 15
# (scripts/pg-test-server starts its own) and psql, or the other test servers.
set -eu
if [ $# -ne 3 ]; then
  echo "usage: e2e.sh <test name> <corvabel binary> <artifact folder>" >&2
  exit 2
fi
name=$1
shift
cd "$(dirname "$0")/.."
. tools/node-path.sh
tools/ensure-deps.sh
exec node "e2e/$name.e2e.mjs" "$@"
