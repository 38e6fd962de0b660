#!/usr/bin/env bash
# scripts/start-window, which `make run` starts the built program with, given
# a stand-in program: without DISPLAY and WAYLAND_DISPLAY it says the build
# succeeded and what the window needs, and does not start the program; with
# either set it runs the program.
#   start_window_test.sh <source folder>
set -u
source_dir=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
check() {
  if [ "$1" = "$2" ]; then echo "ok   $3"; else echo "FAIL $3 (got \"$1\", want \"$2\")"; failures=$((failures + 1)); fi
}
printf '#!/bin/sh\necho started >>"%s/started"\n' "$work" >"$work/program"
chmod +x "$work/program"
started() { [ -f "$work/started" ] && wc -l <"$work/started" | tr -d ' ' || echo 0; }

env -u DISPLAY -u WAYLAND_DISPLAY "$source_dir/scripts/start-window" "$work/program" >"$work/out" 2>&1
check "$?:$(started)" "1:0" "no graphical session: fails without starting the program"
check "$(grep -c "^make run: the build succeeded ($work/program), but the window needs a graphical session" "$work/out")" 1 \
  "no graphical session: the build is said to have succeeded, and what the window needs"
check "$(grep -ci 'failed' "$work/out")" 0 "no graphical session: nothing reads as a failed build"

for session in "DISPLAY=:99" "WAYLAND_DISPLAY=wayland-0"; do
  rm -f "$work/started"
  env -u DISPLAY -u WAYLAND_DISPLAY "$session" "$source_dir/scripts/start-window" "$work/program" >/dev/null 2>&1
  check "$?:$(started)" "0:1" "$session: the program is started"
done

[ "$failures" -eq 0 ]
