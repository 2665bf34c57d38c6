#!/usr/bin/env bash
# Builds Corvantis and its tests and runs every test under Wine.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD="${BUILD:-$ROOT/build}"
"$ROOT/scripts/setup.sh"
. "$ROOT/scripts/wine-env.sh"
wine_prefix_ready
trap wine_prefix_stop EXIT
cd "$BUILD"
xvfb-run -a ctest --output-on-failure --timeout 600 -j "$(nproc)" "$@"
