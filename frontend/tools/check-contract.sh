#!/bin/sh
# Checks the front end's IPC contract against the back end:
# check-contract.sh <corvabel-ipc binary>.
set -eu
[ $# -eq 1 ] || { echo "usage: check-contract.sh <corvabel-ipc>" >&2; exit 2; }
program="$(cd "$(dirname "$1")" && pwd)/$(basename "$1")"
cd "$(dirname "$0")/.."
. tools/node-path.sh
tools/ensure-deps.sh
CORVABEL_IPC="$program" exec npx --no-install vitest run --project contract
