#!/usr/bin/env bash
# Builds everything and runs every test: the pytest suites against the normal
# build, then again against the AddressSanitizer + UBSan build.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
TANDEM_WITH_SANITIZERS=1 scripts/setup-env
py=.venv/bin/python

echo "== tests, normal build"
TANDEM_MODULE_DIR=build/modules "$py" -m pytest -q tests "$@"

echo "== tests, AddressSanitizer + UBSan build"
asan=$(${CXX:-g++} -print-file-name=libasan.so)
ubsan=$(${CXX:-g++} -print-file-name=libubsan.so)
LD_PRELOAD="$asan:$ubsan" PYTHONMALLOC=malloc \
  ASAN_OPTIONS=detect_leaks=0:abort_on_error=1 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
  TANDEM_MODULE_DIR=build-asan/modules TANDEM_SANITIZED=1 \
  "$py" -m pytest -q -p no:cacheprovider tests "$@"
