#!/usr/bin/env bash
# Builds everything and runs every test: the pytest suites against the normal
# build, the browser tests of the installed host page and of the web host's
# whole road and of a player's use of it (normal build, Debian's Chromium
# driven by playwright-core; screenshots in build/screenshots/), then
# the pytest suites again against the AddressSanitizer + UBSan build.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
TANDEM_WITH_SANITIZERS=1 scripts/setup-env
py=.venv/bin/python

echo "== tests, normal build"
TANDEM_MODULE_DIR=build/modules "$py" -m pytest -q tests "$@"

echo "== browser tests, installed host page"
if ! command -v chromium >/dev/null 2>&1 && [ -z "${CHROMIUM:-}" ]; then
  if [ "$(id -u)" = 0 ]; then
    apt-get update -qq
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq chromium >/dev/null
  else
    echo "chromium is missing: install Debian's chromium (or set CHROMIUM) and run again" >&2
    exit 1
  fi
fi
(cd tests/browser && PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 npm ci --no-audit --no-fund --silent)
TANDEM_MODULE_DIR=build/modules TANDEM_TEST_PYTHON="$root/$py" \
  node --test --test-reporter=spec tests/browser/installed_page.test.mjs \
  tests/browser/web_host.test.mjs tests/browser/player.test.mjs

echo "== tests, AddressSanitizer + UBSan build"
asan=$(${CXX:-g++} -print-file-name=libasan.so)
ubsan=$(${CXX:-g++} -print-file-name=libubsan.so)
LD_PRELOAD="$asan:$ubsan" PYTHONMALLOC=malloc \
  ASAN_OPTIONS=detect_leaks=0:abort_on_error=1 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
  TANDEM_MODULE_DIR=build-asan/modules TANDEM_SANITIZED=1 \
  "$py" -m pytest -q -p no:cacheprovider tests "$@"
