#!/bin/sh
# Start-up failures end with status 101 and their message on standard error:
#   exit_status.sh <corvabel> <xvfb-run or "">
set -u
app="$1"
xvfb="${2:-}"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0

# expect <name> <message> <command...>: runs the command, wants 101 and the message.
expect() {
  name="$1"; message="$2"; shift 2
  "$@" >"$work/out" 2>&1
  status=$?
  if [ "$status" -ne 101 ] || ! grep -qF "$message" "$work/out"; then
    echo "FAIL $name: status $status"; sed 's/^/  /' "$work/out"; failures=$((failures + 1))
  else
    echo "ok   $name"
  fi
}

mkdir -p "$work/home"
touch "$work/file"
expect "no home folder: the context cannot be built" \
  "the generated application context panicked during its creation: Home directory not found" \
  env -u HOME -u XDG_DATA_HOME -u XDG_STATE_HOME -u DISPLAY -u WAYLAND_DISPLAY "$app"
expect "no display: the window cannot be built" \
  "building the application failed: cannot open the display" \
  env -u DISPLAY -u WAYLAND_DISPLAY HOME="$work/home" QOVA_APP_DATA_DIR="$work/data" "$app"
if [ -n "$xvfb" ]; then
  expect "the setup step fails" \
    "Failed to setup app: error encountered during setup hook: " \
    env HOME="$work/home" QOVA_APP_DATA_DIR="$work/file/data" "$xvfb" -a "$app"
fi
[ "$failures" -eq 0 ]
