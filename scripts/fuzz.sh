#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs each for a bounded time on
# its seed corpus. A broken property or a crash fails the run; the input that
# found it is written into the target's corpus folder as a regression case.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${FUZZ_BUILD_DIR:-$root/build-fuzz}"
seconds="${FUZZ_SECONDS:-30}"

CC=clang CXX=clang++ cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DQUORVEL_FUZZ=ON -DQUORVEL_BUILD_TESTS=OFF -DQUORVEL_BUILD_BENCH=OFF >/dev/null
cmake --build "$build" --parallel "$(nproc)" --target fuzz_all

export QT_QPA_PLATFORM=offscreen
export ASAN_OPTIONS="detect_leaks=0:abort_on_error=1"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1"
status=0
for target in "$build"/fuzz/fuzz_*; do
    [ -f "$target" ] && [ -x "$target" ] || continue
    name="$(basename "$target")"
    corpus="$root/fuzz/corpus/${name#fuzz_}"
    mkdir -p "$corpus"
    work="$(mktemp -d)"
    log="$work/log"
    # New inputs go to a scratch folder; the repository's corpus is read, and
    # only a failing input is kept there.
    if "$target" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
        -artifact_prefix="$corpus/" "$work" "$corpus" >"$log" 2>&1; then
        runs="$(grep -m1 'stat::number_of_executed_units' "$log" | awk '{print $2}')"
        echo "fuzz: $name ok, ${runs:-?} runs in ${seconds}s"
    else
        echo "fuzz: $name FAILED"
        tail -40 "$log"
        status=1
    fi
    rm -rf "$work"
done
# The stand-in backend's request handling, through real backend processes.
if /usr/bin/python3 "$root/fuzz/backend_requests_fuzz.py" --seconds "$seconds"; then
    echo "fuzz: backend requests ok"
else
    echo "fuzz: backend requests FAILED"
    status=1
fi
exit "$status"
