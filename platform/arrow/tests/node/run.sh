#!/usr/bin/env bash
# run.sh TOOLS_DIR DATA_DIR: installs the pinned apache-arrow package into
# TOOLS_DIR once (npm ci from the lock file), then runs check.mjs (or the
# script named by a third argument, beside this one) on DATA_DIR.
# Several tests may call this at once: the install is serialised by a lock and
# each run uses its own copy of the script (it must sit beside node_modules).
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
tools="$1"
data="$2"
name="${3:-check.mjs}"
mkdir -p "$tools"
(
  flock 9
  if [ ! -f "$tools/node_modules/apache-arrow/package.json" ] ||
     ! cmp -s "$here/package-lock.json" "$tools/package-lock.json"; then
    cp "$here/package.json" "$here/package-lock.json" "$tools/"
    (cd "$tools" && npm ci --no-audit --no-fund --silent >/dev/null)
  fi
) 9>"$tools/.install.lock"
script="$tools/${name%.mjs}-$$.mjs"
cp "$here/$name" "$script"
trap 'rm -f "$script"' EXIT
node "$script" "$data"
