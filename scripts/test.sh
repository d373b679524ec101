#!/usr/bin/env bash
# Builds everything and runs every test: the pytest suites against the normal
# build and against a clang build (which also checks the native round(x, 2)
# on ten million doubles), the browser tests of the installed host page, of
# the web host's whole road, of a player's use of it and of the exact odds
# on the page (normal build, Debian's Chromium driven by playwright-core;
# screenshots in build/screenshots/), then the pytest suites again against the
# AddressSanitizer + UBSan build. The build includes a cross-compile of the
# modules into Windows .pyd files.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

# The tools beyond the compiler and CPython 3.12: installed with apt-get when
# missing and this runs as root (as CI does), otherwise named.
apt_updated=0
need() {  # need COMMAND PACKAGE [HINT]
  command -v "$1" >/dev/null 2>&1 && return 0
  if [ "$(id -u)" != 0 ]; then
    echo "$1 is missing: install Debian's $2${3:+ ($3)} and run again" >&2
    exit 1
  fi
  if [ "$apt_updated" = 0 ]; then
    apt-get update -qq
    apt_updated=1
  fi
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "$2" >/dev/null
}
need cmake cmake
need clang++ clang
need x86_64-w64-mingw32-g++ g++-mingw-w64-x86-64
[ -n "${CHROMIUM:-}" ] || need chromium chromium "or set CHROMIUM"
need node nodejs "20 or later, for playwright-core"
need npm npm

TANDEM_WITH_SANITIZERS=1 TANDEM_WITH_CLANG=1 TANDEM_WITH_WINDOWS=1 scripts/setup-env
py=.venv/bin/python
echo "== Windows .pyd files cross-compiled with mingw-w64: build-windows/modules/"

echo "== tests, normal build"
TANDEM_MODULE_DIR=build/modules "$py" -m pytest -q tests "$@"

echo "== tests, clang build ($(grep -m1 '^CMAKE_CXX_FLAGS:' build-clang/CMakeCache.txt | cut -d= -f2-))"
TANDEM_MODULE_DIR=build-clang/modules TANDEM_ROUNDING_SAMPLE=10000000 "$py" -m pytest -q tests "$@"

echo "== browser tests, installed host page"
(cd tests/browser && PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 npm ci --no-audit --no-fund --silent)
TANDEM_MODULE_DIR=build/modules TANDEM_TEST_PYTHON="$root/$py" \
  node --test --test-reporter=spec tests/browser/installed_page.test.mjs \
  tests/browser/web_host.test.mjs tests/browser/player.test.mjs \
  tests/browser/odds.test.mjs tests/browser/input_rules.test.mjs

echo "== tests, AddressSanitizer + UBSan build"
asan=$(${CXX:-g++} -print-file-name=libasan.so)
ubsan=$(${CXX:-g++} -print-file-name=libubsan.so)
LD_PRELOAD="$asan:$ubsan" PYTHONMALLOC=malloc \
  ASAN_OPTIONS=detect_leaks=0:abort_on_error=1 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
  TANDEM_MODULE_DIR=build-asan/modules TANDEM_SANITIZED=1 \
  "$py" -m pytest -q -p no:cacheprovider tests "$@"
