#!/usr/bin/env bash
# Installs what is missing, builds, and starts the wallet.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
bash "$root/scripts/setup.sh"
bash "$root/scripts/build.sh"
build="${BUILD_DIR:-$root/build}"
exec "$build/app/quorvel-wallet" "$@"
