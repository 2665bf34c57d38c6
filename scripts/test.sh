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
# One display for the whole run; its Wine desktop process is started first, outside any test.
xvfb-run -a bash -c '. "$0/scripts/wine-env.sh" && wine_desktop_ready "$PWD" && exec ctest --output-on-failure --timeout 600 -j "$(nproc)" "${@:1}"' "$ROOT" "$@"
