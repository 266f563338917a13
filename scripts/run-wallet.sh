#!/usr/bin/env bash
# Installs what is missing, builds the program (no tests or benchmarks), and
# starts the wallet.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
bash "$root/scripts/setup.sh"
BUILD_TARGET=quorvel-wallet bash "$root/scripts/build.sh"
build="${BUILD_DIR:-$root/build}"
exec "$build/app/quorvel-wallet" "$@"
