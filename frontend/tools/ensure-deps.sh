#!/bin/sh
# Installs the front end's packages exactly as package-lock.json pins them,
# only when node_modules is missing, older than the lock file, or was
# installed under another Node.js: packages with native parts pick them by
# the Node.js that installs them (those installed under Debian 12's Node.js
# 18 miss what the build needs under 20). It runs on the build's Node.js
# (tools/node-path.sh), as every tool does, so that the build and the tools
# run by hand install under the same one. Concurrent builds wait for each
# other instead of installing twice.
set -eu
cd "$(dirname "$0")/.."
. tools/node-path.sh
exec 9>.deps.lock
flock 9
node_version=$(node --version)
if [ ! -f node_modules/.package-lock.json ] || [ package-lock.json -nt node_modules/.package-lock.json ] ||
  [ "$(cat node_modules/.installed-with-node 2>/dev/null || true)" != "$node_version" ]; then
  # An unreachable registry costs npm a minute or more of retries before its
  # error: say first what is being fetched from where.
  echo "frontend: installing the front end's packages (npm ci) from the npm registry $(npm config get registry)" >&2
  npm ci --no-audit --no-fund --loglevel=error
  echo "$node_version" >node_modules/.installed-with-node
fi
