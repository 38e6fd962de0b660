#!/usr/bin/env bash
# The front end's commands run by hand with a Node.js 18 first on the PATH
# (Debian 12's): `npm test` and tools/e2e.sh run on the pinned Node.js of the
# deps cache without the PATH being changed, and do not install the packages
# again; without a pinned one they stop and name scripts/install-deps. The
# benchmark targets run the build's node. Stand-ins: a `node` 18 and a
# pinned `node` in a deps cache of the test's own, both the build's node
# underneath, each logging what it runs and refusing an `npm ci`.
#   tools_node_test.sh <source folder> <the build's node> <build folder> <ninja>
set -u
source_dir=$1 build_node=$2 build_dir=$3 ninja=$4
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
check() {
  if [ "$1" = "$2" ]; then echo "ok   $3"; else echo "FAIL $3 (got \"$1\", want \"$2\")"; failures=$((failures + 1)); fi
}

pinned=$(sed -n 's/^NODE_VERSION="\(.*\)"$/\1/p' "$source_dir/scripts/install-node")
if [ "$("$build_node" --version)" != "v$pinned" ]; then
  echo "skipped: the build's node is not Node.js $pinned, which the pinned stand-in runs as"
  exit 77
fi

# stand_in <path> <version> <log>: a node that answers --version with its
# own, and otherwise runs the build's node.
stand_in() {
  mkdir -p "$(dirname "$1")"
  cat >"$1" <<EOF
#!/bin/sh
[ "\$1" = --version ] && { echo v$2; exit 0; }
echo "\$*" >>"$3"
[ "\$2" = ci ] && { echo "stand-in node: npm ci refused" >&2; exit 1; }
exec "$build_node" "\$@"
EOF
  chmod +x "$1"
}
stand_in "$work/old/node" 18.20.4 "$work/old.log"
stand_in "$work/deps/node-$pinned/bin/node" "$pinned" "$work/pinned.log"
mkdir -p "$work/home"
# lines <text> <log>: how many lines of the log (none when it is missing) hold the text.
lines() { cat "$2" 2>/dev/null | grep -c -- "$1"; }

# run <deps cache> <command...> in the front end's folder, node 18 first.
run() {
  local cache=$1
  shift
  (cd "$source_dir/frontend" && env -u XDG_CACHE_HOME PATH="$work/old:$PATH" HOME="$work/home" \
    CORVABEL_DEPS_CACHE="$cache" npm_config_cache="$work/npm-cache" npm_config_update_notifier=false \
    "$@") >"$work/out" 2>&1
}

installed_before=$(cat "$source_dir/frontend/node_modules/.installed-with-node" 2>/dev/null)
run "$work/deps" npm test -- src/onboarding/steps.test.ts
status=$?
check "$status" 0 "npm test of one file passes"
[ "$status" -eq 0 ] || tail -n 30 "$work/out"
check "$(lines vitest "$work/old.log"):$( [ "$(lines vitest "$work/pinned.log")" -gt 0 ] && echo yes)" "0:yes" \
  "npm test runs Vitest on the pinned Node.js, not on the node 18 first on the PATH"

run "$work/deps" tools/e2e.sh no-such-test app artifacts
check "$(lines e2e/no-such-test.e2e.mjs "$work/pinned.log"):$(lines e2e/no-such-test "$work/old.log")" "1:0" \
  "tools/e2e.sh runs its test on the pinned Node.js"

check "$(lines ' ci ' "$work/old.log")$(lines ' ci ' "$work/pinned.log")" "00" "no command installs the packages again"
check "$(cat "$source_dir/frontend/node_modules/.installed-with-node" 2>/dev/null)" "$installed_before" \
  "the packages stay those installed by the build's Node.js"

rm -f "$work/old.log" "$work/pinned.log"
run "$work/empty-cache" npm test -- src/onboarding/steps.test.ts
status=$?
check "$status:$(grep -c 'run scripts/install-deps' "$work/out")" "1:1" \
  "without a pinned Node.js, npm test stops and names scripts/install-deps"
check "$(lines vitest "$work/old.log")$(lines ' ci ' "$work/old.log")" "00" "and runs nothing on the node 18"

# The benchmark targets that run a script run it with the build's node.
benches=$("$ninja" -C "$build_dir" -t targets all | sed -n 's/^\(bench_[a-z_]*\): phony$/\1/p')
if [ -z "$benches" ]; then
  echo "ok   (this build has no benchmark targets)"
else
  # shellcheck disable=SC2086
  scripts=$("$ninja" -C "$build_dir" -t commands $benches | grep -E '\.mjs( |$)')
  check "$( [ -n "$scripts" ] && grep -cvF " $build_node " <<<"$scripts")" 0 \
    "every benchmark target runs its script with $build_node"
fi

[ "$failures" -eq 0 ]
