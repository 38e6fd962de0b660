#!/usr/bin/env bash
# run.sh TOOLS_DIR TOOL WORK_DIR: installs the apache-arrow package pinned by
# platform/arrow's lock file into TOOLS_DIR once (shared with its interop
# test, serialised by the same lock), then runs sort_export_check.mjs.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
arrow_node="$here/../../../../platform/arrow/tests/node"
tools="$1"
mkdir -p "$tools"
(
  flock 9
  if [ ! -f "$tools/node_modules/apache-arrow/package.json" ] ||
     ! cmp -s "$arrow_node/package-lock.json" "$tools/package-lock.json"; then
    cp "$arrow_node/package.json" "$arrow_node/package-lock.json" "$tools/"
    (cd "$tools" && npm ci --no-audit --no-fund --silent >/dev/null)
  fi
) 9>"$tools/.install.lock"
work="$3"
rm -rf "$work"
mkdir -p "$work"
script="$tools/sort-export-check-$$.mjs"
cp "$here/sort_export_check.mjs" "$script"
trap 'rm -f "$script"' EXIT
node "$script" "$2" "$work"
