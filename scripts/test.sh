#!/usr/bin/env bash
# Builds everything and runs every check, side by side: the format and lint
# checks; the portability and version checks; the pytest suites against the
# normal build, against a clang build (which also checks the native
# round(x, 2) on ten million doubles) and against the AddressSanitizer +
# UBSan build; the browser tests of the installed host page, of the web
# host's whole road, of a player's use of it and of the exact odds on the
# page (normal build, Debian's Chromium driven by playwright-core;
# screenshots in build/screenshots/); the frozen host's bundles, started
# outside the tree (scripts/smoke-frozen). The build includes a cross-compile
# of the modules into Windows .pyd files. Each check prints one line with its
# result when it ends, and its whole output when it fails (every output is
# kept in build/test-logs/). Extra arguments go to pytest.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

TANDEM_WITH_SANITIZERS=1 TANDEM_WITH_CLANG=1 TANDEM_WITH_WINDOWS=1 TANDEM_WITH_BROWSER=1 \
  TANDEM_WITH_LINT=1 TANDEM_WITH_FREEZE=1 scripts/setup-env
echo "== Windows .pyd files cross-compiled with mingw-w64: build-windows/modules/"
py=.venv/bin/python
logs=build/test-logs
rm -rf "$logs" && mkdir -p "$logs"
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

declare -A check_names=() check_started=()
check() {  # check NAME COMMAND...: starts one check in the background
  local name=$1; shift
  local slug=${name%% (*}
  local log="$logs/${slug//[^a-zA-Z0-9+]/-}.log"
  "$@" >"$log" 2>&1 &
  check_names[$!]="$name|$log"
  check_started[$!]=$SECONDS
}
# Each pass spreads its files over this many workers (a file's tests stay
# together in one); the three passes and the other checks share the machine.
workers=${TANDEM_TEST_WORKERS:-4}
pytest_pass() {  # pytest_pass NAME [VARIABLE=VALUE...]: the pytest suites with that environment
  local name=$1; shift
  env "$@" "$py" -m pytest -q -p no:cacheprovider -n "$workers" --dist loadfile \
    --basetemp "$scratch/$name" tests "${pytest_args[@]}"
}
pytest_args=("$@")
sanitizer_runtime() {  # the shared runtime of the compiler that built build-asan/
  local cxx
  cxx=$(sed -n 's/^CMAKE_CXX_COMPILER:[A-Z]*=//p' build-asan/CMakeCache.txt)
  echo "$("$cxx" -print-file-name=libasan.so):$("$cxx" -print-file-name=libubsan.so)"
}
clang_flags=$(sed -n 's/^CMAKE_CXX_FLAGS:[A-Z]*=//p' build-clang/CMakeCache.txt)

# The checks. One more is one more `check` line here.
check "format and lint" scripts/lint
check "portability: compiler- and platform-specific code only in portable/" scripts/check-portability
check "version: raised since the modules last changed" scripts/check-version
check "tests, normal build" pytest_pass normal TANDEM_MODULE_DIR=build/modules
check "tests, clang build ($clang_flags)" pytest_pass clang TANDEM_REPEATED_PASS=1 \
  TANDEM_MODULE_DIR=build-clang/modules TANDEM_ROUNDING_SAMPLE=10000000
check "browser tests, installed host page" env TANDEM_MODULE_DIR=build/modules \
  TANDEM_TEST_PYTHON="$root/$py" node --test --test-reporter=spec tests/browser/*.test.mjs
check "the frozen host's bundles" scripts/smoke-frozen
check "tests, AddressSanitizer + UBSan build" pytest_pass asan TANDEM_REPEATED_PASS=1 \
  LD_PRELOAD="$(sanitizer_runtime)" PYTHONMALLOC=malloc \
  ASAN_OPTIONS=detect_leaks=0:abort_on_error=1 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
  TANDEM_MODULE_DIR=build-asan/modules TANDEM_SANITIZED=1

failed=0
checks_started=$SECONDS
while [ "${#check_names[@]}" -gt 0 ]; do
  status=0
  wait -n -p pid || status=$?
  IFS='|' read -r name log <<<"${check_names[$pid]}"
  seconds=$((SECONDS - check_started[$pid]))
  unset "check_names[$pid]"
  # node's counts, or the last line that is not blank (pytest's summary).
  summary=$(grep -E '^ℹ (tests|pass|fail) ' "$log" | cut -c5- | paste -sd, - | sed 's/,/, /g' || true)
  [ -n "$summary" ] ||
    summary=$(grep -v '^[[:space:]]*$' "$log" | tail -n 1 | sed 's/^[[:space:]=]*//; s/[[:space:]=]*$//' || true)
  if [ "$status" = 0 ]; then
    echo "== $name: passed in ${seconds} s ($summary)"
  else
    cat "$log"
    echo "== $name: FAILED ($status) after ${seconds} s, output in $log"
    failed=1
  fi
done
echo "== every check ended $((SECONDS - checks_started)) s after the builds"
exit "$failed"
