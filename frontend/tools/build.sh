#!/bin/sh
# Type-checks and builds the front end into the folder given (default dist).
# `npm run build` runs it.
set -eu
cd "$(dirname "$0")/.."
. tools/node-path.sh
tools/ensure-deps.sh
npx --no-install tsc --noEmit -p tsconfig.json
CORVABEL_FRONTEND_OUT="${1:-dist}" npx --no-install vite build --logLevel warn
