#!/bin/sh
# Runs the front end's unit tests (Vitest).
set -eu
cd "$(dirname "$0")/.."
tools/ensure-deps.sh
exec npx --no-install vitest run --project unit --project logic
