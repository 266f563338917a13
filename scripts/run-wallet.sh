#!/usr/bin/env bash
# Installs what is missing, builds, and starts the wallet.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
bash "$root/scripts/setup.sh"
bash "$root/scripts/build.sh"
build="${BUILD_DIR:-$root/build}"
if [ -x "$build/app/quorvel-wallet" ]; then
    exec "$build/app/quorvel-wallet" "$@"
fi
echo "Built. The wallet has no window yet: only its core services and tests exist."
