#!/usr/bin/env bash
# run.sh TOOLS_DIR CASE_FILE: installs the pinned ajv packages into
# TOOLS_DIR once (npm ci from the lock file), then runs check.mjs on CASE_FILE.
# Several tests may call this at once: the install is serialised by a lock and
# each run uses its own copy of the script (it must sit beside node_modules).
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
tools="$1"
data="$2"
mkdir -p "$tools"
(
  flock 9
  if [ ! -f "$tools/node_modules/ajv/package.json" ] ||
     ! cmp -s "$here/package-lock.json" "$tools/package-lock.json"; then
    cp "$here/package.json" "$here/package-lock.json" "$tools/"
    (cd "$tools" && npm ci --no-audit --no-fund --silent >/dev/null)
  fi
) 9>"$tools/.install.lock"
script="$tools/check-$$.mjs"
cp "$here/check.mjs" "$script"
trap 'rm -f "$script"' EXIT
node "$script" "$data"
