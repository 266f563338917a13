#!/usr/bin/env bash
# Configures and builds into build/ (BUILD_DIR overrides), and prepares the
# source tree's .venv so the wallet finds its interpreter without probing.
# BUILD_TARGET builds only that target (and what it needs); by default everything.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${BUILD_DIR:-$root/build}"

if [ ! -x "$root/.venv/bin/python3" ]; then
    /usr/bin/python3 -m venv --system-site-packages "$root/.venv"
fi

cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@"
if [ -n "${BUILD_TARGET:-}" ]; then
    cmake --build "$build" --parallel "${BUILD_JOBS:-$(nproc)}" --target "$BUILD_TARGET"
else
    cmake --build "$build" --parallel "${BUILD_JOBS:-$(nproc)}"
fi
