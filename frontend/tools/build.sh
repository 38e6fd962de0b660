#!/bin/sh
# Type-checks and builds the front end into the folder given (default dist).
set -eu
cd "$(dirname "$0")/.."
tools/ensure-deps.sh
CORVABEL_FRONTEND_OUT="${1:-dist}" npm run --silent build -- --logLevel warn
