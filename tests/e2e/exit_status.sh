#!/bin/sh
# Start-up failures end with status 101 and their message on standard error,
# --help answers without a window and an unknown argument is refused:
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
no_display="building the application failed: cannot open the display; Corvabel opens a window, so it needs a graphical session (X11 or Wayland)"
expect "no display: the window cannot be built" "$no_display" \
  env -u DISPLAY -u WAYLAND_DISPLAY HOME="$work/home" QOVA_APP_DATA_DIR="$work/data" "$app"
# The README quotes that line as it stands.
if grep -qF "\"$no_display\"" "$(dirname "$0")/../../README.md"; then
  echo "ok   the README quotes the no-display line"
else
  echo "FAIL the README does not quote the no-display line"; failures=$((failures + 1))
fi
# --help says what the program does and takes, without a display and
# without opening anything.
env -u DISPLAY -u WAYLAND_DISPLAY HOME="$work/home" QOVA_APP_DATA_DIR="$work/data" "$app" --help >"$work/out" 2>&1
status=$?
if [ "$status" -eq 0 ] && head -n1 "$work/out" | grep -qx "usage: corvabel \[--help\] \[--automation\]" && grep -q -- "--automation" "$work/out" &&
  [ ! -e "$work/data" ]; then
  echo "ok   --help prints what it does and takes and exits 0"
else
  echo "FAIL --help: status $status"; sed 's/^/  /' "$work/out"; failures=$((failures + 1))
fi
# An argument it does not take is refused with the usage line and status 2,
# before anything is opened (here too without a display).
for argument in --bogus -x stray --automation=1; do
  env -u DISPLAY -u WAYLAND_DISPLAY HOME="$work/home" QOVA_APP_DATA_DIR="$work/data" "$app" --automation "$argument" \
    >"$work/out" 2>"$work/err"
  status=$?
  if [ "$status" -eq 2 ] && [ ! -s "$work/out" ] && grep -qF "unknown argument \"$argument\"" "$work/err" &&
    grep -qx "usage: corvabel \[--help\] \[--automation\]" "$work/err" && [ ! -e "$work/data" ]; then
    echo "ok   $argument is refused with the usage line and status 2"
  else
    echo "FAIL $argument: status $status"; sed 's/^/  /' "$work/out" "$work/err"; failures=$((failures + 1))
  fi
done
if [ -n "$xvfb" ]; then
  expect "the setup step fails" \
    "Failed to setup app: error encountered during setup hook: " \
    env HOME="$work/home" QOVA_APP_DATA_DIR="$work/file/data" "$xvfb" -a "$app"
fi
[ "$failures" -eq 0 ]
