# Sourced by the front end's tools (POSIX sh): puts the Node.js the build uses
# first on the PATH, so that node, npm, npx and every `#!/usr/bin/env node`
# they start run on it: the node found on the PATH when it is NODE_MIN or
# later, else the pinned NODE_VERSION that scripts/install-node unpacked into
# the deps cache (both read from that script, as cmake/CorvabelNode.cmake
# does). Stops with what to run when neither is there. Sourced from the
# front end's folder (each tool changes into it first).

_corvabel_install_node=../scripts/install-node
_corvabel_node_min=$(sed -n 's/^NODE_MIN="\(.*\)"$/\1/p' "$_corvabel_install_node")
_corvabel_node_pinned=$(sed -n 's/^NODE_VERSION="\(.*\)"$/\1/p' "$_corvabel_install_node")

# "20.20.2" of `$1 --version`; empty when it does not run.
_corvabel_node_version() { "$1" --version 2>/dev/null | sed -n 's/^v\([0-9][0-9.]*\)$/\1/p' | head -n1; }

_corvabel_node_have=""
if _corvabel_node_found=$(command -v node 2>/dev/null); then
  _corvabel_node_have=$(_corvabel_node_version "$_corvabel_node_found")
fi
if [ -z "$_corvabel_node_have" ] || [ "$(printf '%s\n%s\n' "$_corvabel_node_min" "$_corvabel_node_have" |
  sort -V | head -n1)" != "$_corvabel_node_min" ]; then
  _corvabel_node_dir=""
  # The deps cache folders in the order install-deps picks its cache.
  for _corvabel_cache in ${CORVABEL_DEPS_CACHE:+"$CORVABEL_DEPS_CACHE"} \
    ${XDG_CACHE_HOME:+"$XDG_CACHE_HOME/corvabel-deps"} "${HOME:-}/.cache/corvabel-deps"; do
    _corvabel_candidate="$_corvabel_cache/node-$_corvabel_node_pinned/bin"
    if [ -x "$_corvabel_candidate/node" ] &&
      [ "$(_corvabel_node_version "$_corvabel_candidate/node")" = "$_corvabel_node_pinned" ]; then
      _corvabel_node_dir=$_corvabel_candidate
      break
    fi
  done
  if [ -z "$_corvabel_node_dir" ]; then
    echo "frontend: the front end needs Node.js $_corvabel_node_min or later, and the node on the PATH is" \
      "${_corvabel_node_have:-missing}; run scripts/install-deps, which fetches Node.js $_corvabel_node_pinned" >&2
    exit 1
  fi
  PATH="$_corvabel_node_dir:$PATH"
  export PATH
fi
