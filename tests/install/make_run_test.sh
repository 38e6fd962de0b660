#!/usr/bin/env bash
# What `make run` builds, without building anything: the targets its build
# command names (read from `make -n run`) are expanded by Ninja into the
# commands that would make them from nothing, and none of those compiles or
# links a test or a benchmark; the program and the front end it embeds are
# among them.
#   make_run_test.sh <source folder> <build folder> <ninja>
set -u
source_dir=$1 build_dir=$2 ninja=$3
failures=0
fail() { echo "FAIL $1"; failures=$((failures + 1)); }

# The outer make of `make test` must not hand its flags to this one.
plan=$(env -u MAKEFLAGS -u MFLAGS -u MAKELEVEL make -n -C "$source_dir" --no-print-directory run \
  BUILD_DIR="$build_dir" JOBS=1 2>&1) || { fail "make -n run failed"; echo "$plan"; exit 1; }
build_line=$(grep -E '(^|[[:space:]])cmake --build ' <<<"$plan")
if [ "$(grep -c . <<<"$build_line")" -ne 1 ]; then
  fail "make run has one cmake --build command"; echo "$plan"; exit 1
fi
read -r -a words <<<"$build_line"
targets=()
for ((i = 0; i < ${#words[@]}; i++)); do
  [ "${words[i]}" = --target ] && targets+=("${words[i + 1]}")
done
if [ "${#targets[@]}" -eq 0 ]; then
  fail "make run's build names its targets (it builds all: $build_line)"
  exit 1
fi
echo "ok   make run builds ${targets[*]}"

commands=$("$ninja" -C "$build_dir" -t commands "${targets[@]}") || { fail "ninja -t commands ${targets[*]}"; exit 1; }
# Each compile writes into CMakeFiles/<target>.dir/; tests are the *_tests
# targets and the shared test header's, benchmarks live in bench/.
strays=$(grep -oE '[^ ]*CMakeFiles/[^/ ]+\.dir/' <<<"$commands" | sed "s|^$build_dir/||" | sort -u |
  grep -E '(_tests|_test_pch)\.dir/$|^bench/' || true)
if [ -z "$strays" ] && ! grep -qE -- '-lgtest|libgtest|libgmock|-lbenchmark|libbenchmark' <<<"$commands"; then
  echo "ok   no test or benchmark is compiled or linked"
else
  fail "make run builds tests or benchmarks:"; sed 's/^/  /' <<<"$strays"
fi
if grep -qE -- '-o app/corvabel( |$)' <<<"$commands" && grep -qF tools/build.sh <<<"$commands"; then
  echo "ok   the program and its front end are built"
else
  fail "make run does not build app/corvabel and its front end"
fi

[ "$failures" -eq 0 ]
