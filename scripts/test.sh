#!/usr/bin/env bash
# Builds Corvantis and its tests and runs every test under Wine.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD="${BUILD:-$ROOT/build}"
"$ROOT/scripts/setup.sh"
. "$ROOT/scripts/wine-env.sh"
trap wine_prefix_stop EXIT
cd "$BUILD"
# The prefix is made ready on the test display: the desktop process Wine starts on the way then
# belongs to that display (started without one, the first window tests would draw on nothing),
# and its output goes to /dev/null, not to a test's pipe.
# Half the cores run tests at once: many tests watch real windows, processes and timers, and a
# machine loaded to the full makes their waits flaky. Two at least: those tests spend much of their
# time waiting, so one at a time leaves half of a two-core machine idle.
JOBS=$(( $(nproc) / 2 > 2 ? $(nproc) / 2 : 2 ))
xvfb-run -a bash -c '. "$0/scripts/wine-env.sh" && wine_prefix_ready && exec ctest --output-on-failure --timeout 600 -j "$1" "${@:2}"' "$ROOT" "$JOBS" "$@"
