#!/bin/sh
# Runs the front end's unit tests (Vitest), all of them or those of the
# paths given: test.sh [path...]. `npm test` runs it.
set -eu
cd "$(dirname "$0")/.."
. tools/node-path.sh
tools/ensure-deps.sh
exec npx --no-install vitest run --project unit --project logic "$@"
