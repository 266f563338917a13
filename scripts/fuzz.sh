#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and checks them.
#
#   scripts/fuzz.sh                    the gate (.ci/run): every kept input of each
#                                      target's corpus, then a fixed-seed exploration of
#                                      a fixed number of runs, so one commit always gets
#                                      one verdict
#   scripts/fuzz.sh --explore SECONDS  random exploration, by hand
#
# A broken property or a crash fails the run; the input that found it is written into
# the target's corpus folder, to be committed with its fix as a regression case.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${FUZZ_BUILD_DIR:-$root/build-fuzz}"
explore=""
if [ "${1:-}" = "--explore" ]; then
    explore="${2:?--explore needs a number of seconds}"
fi
seed="${FUZZ_SEED:-20261216}"
backend_inputs="${FUZZ_BACKEND_INPUTS:-150}"
# Runs of the gate's exploration, per target: about 15 s each on one core.
runs_of() {
    case "$1" in
        fuzz_contacts) echo 8000 ;;
        fuzz_wallet_import) echo 15000 ;;
        fuzz_keystore) echo 50000 ;;
        fuzz_contract_input) echo 120000 ;;
        fuzz_receive_uri) echo 500000 ;;
        fuzz_node_numbers) echo 400000 ;;
        *) echo 800000 ;;
    esac
}

CC=clang CXX=clang++ cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DQUORVEL_FUZZ=ON -DQUORVEL_BUILD_TESTS=OFF -DQUORVEL_BUILD_BENCH=OFF >/dev/null
cmake --build "$build" --parallel "${BUILD_JOBS:-$(nproc)}" --target fuzz_all

export QT_QPA_PLATFORM=offscreen
# Qt seeds its hashes at random; a fixed seed keeps the coverage a run sees the same.
export QT_HASH_SEED=0
export ASAN_OPTIONS="detect_leaks=0:abort_on_error=1"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1"
limits=(-timeout=10 -rss_limit_mb=2048 -print_final_stats=1)
status=0
for target in "$build"/fuzz/fuzz_*; do
    [ -f "$target" ] && [ -x "$target" ] || continue
    name="$(basename "$target")"
    corpus="$root/fuzz/corpus/${name#fuzz_}"
    mkdir -p "$corpus"
    work="$(mktemp -d)"
    log="$work/log"
    kept=("$corpus"/*)
    ok=1
    # Regression: each kept input once, by name.
    if [ -e "${kept[0]}" ] && ! "$target" "${limits[@]}" "${kept[@]}" >"$log" 2>&1; then
        echo "fuzz: $name FAILED on a kept input"
        ok=0
    fi
    # New inputs go to a scratch folder; the repository's corpus is read, and only a
    # failing input is kept there.
    if [ "$ok" = 1 ]; then
        if [ -n "$explore" ]; then
            bound=(-max_total_time="$explore")
        else
            bound=(-seed="$seed" -runs="${FUZZ_RUNS:-$(runs_of "$name")}")
        fi
        if "$target" "${bound[@]}" "${limits[@]}" -artifact_prefix="$corpus/" "$work" "$corpus" >"$log" 2>&1; then
            done_runs="$(grep -m1 'stat::number_of_executed_units' "$log" | awk '{print $2}')"
            echo "fuzz: $name ok, ${#kept[@]} kept inputs, ${done_runs:-?} runs (${bound[*]})"
        else
            echo "fuzz: $name FAILED"
            ok=0
        fi
    fi
    if [ "$ok" = 0 ]; then
        tail -40 "$log"
        status=1
    fi
    rm -rf "$work"
done
# The stand-in backend's request handling, through real backend processes.
if [ -n "$explore" ]; then
    backend_args=(--seconds "$explore")
else
    backend_args=(--seed "$seed" --inputs "$backend_inputs")
fi
if /usr/bin/python3 "$root/fuzz/backend_requests_fuzz.py" "${backend_args[@]}"; then
    echo "fuzz: backend requests ok"
else
    echo "fuzz: backend requests FAILED"
    status=1
fi
exit "$status"
