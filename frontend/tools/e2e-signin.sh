#!/bin/sh
# Runs the session chip's sign-in end to end: e2e-signin.sh <corvabel binary> <artifact folder>.
# Needs an X display (run it under xvfb-run) and the test servers' programs.
set -eu
cd "$(dirname "$0")/.."
tools/ensure-deps.sh
exec node e2e/signin.e2e.mjs "$@"
