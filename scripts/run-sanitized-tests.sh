#!/usr/bin/env bash
# Builds everything with clang's AddressSanitizer and UndefinedBehaviorSanitizer
# into build-asan/ and runs the whole test suite there. Any report fails the run:
# UBSan halts on its first finding (clang's set also checks enum loads, which
# gcc's misses), LeakSanitizer reports at exit.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${ASAN_BUILD_DIR:-$root/build-asan}"
CC=clang CXX=clang++ BUILD_DIR="$build" bash "$root/scripts/build.sh" -DQUORVEL_SANITIZE=ON -DQUORVEL_BUILD_BENCH=OFF
cd "$build"
export QT_QPA_PLATFORM=offscreen
export QT_HASH_SEED=0
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1:strict_string_checks=1"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1"
export LSAN_OPTIONS="suppressions=$root/scripts/lsan.supp:print_suppressions=0"
log="$build/sanitized-tests.log"
set +e
ctest --output-on-failure --parallel "${BUILD_JOBS:-$(nproc)}" 2>&1 | tee "$log"
status=${PIPESTATUS[0]}
set -e
if grep -qE 'ERROR: (AddressSanitizer|LeakSanitizer)|runtime error:|SUMMARY: (Address|Leak|UndefinedBehavior)Sanitizer' "$log"; then
    echo "sanitizer pass: a sanitizer reported a fault (see above)"
    exit 1
fi
exit "$status"
