#!/bin/sh
# Installs the front end's packages exactly as package-lock.json pins them,
# only when node_modules is missing or older than the lock file. Concurrent
# builds wait for each other instead of installing twice.
set -eu
cd "$(dirname "$0")/.."
exec 9>.deps.lock
flock 9
if [ ! -f node_modules/.package-lock.json ] || [ package-lock.json -nt node_modules/.package-lock.json ]; then
  npm ci --no-audit --no-fund --loglevel=error
fi
