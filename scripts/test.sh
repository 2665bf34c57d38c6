#!/usr/bin/env bash
# Builds Corvantis and its tests and runs every test under Wine.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD="${BUILD:-$ROOT/build}"
# The checks that read the X screen run on a display and in a Wine prefix of their own, one at a
# time: there no other test's window can cover theirs, take their focus or still be mapping over
# them, and the other tests run beside them on the first display.
SCREEN_PREFIX="$ROOT/.wine-screen"

case "${CORVANTIS_TEST_STAGE:-}" in
  "")
    "$ROOT/scripts/setup.sh"
    . "$ROOT/scripts/wine-env.sh"
    trap 'wine_prefix_stop; WINEPREFIX="$SCREEN_PREFIX" wine_prefix_stop' EXIT
    CORVANTIS_TEST_STAGE=screen xvfb-run -a bash "${BASH_SOURCE[0]}" "$@"
    ;;
  screen)
    # On the screen display: its prefix is made ready there (the desktop process Wine starts on the
    # way belongs to the display it starts on), then the tests' own display.
    export CORVANTIS_SCREEN_DISPLAY="$DISPLAY" CORVANTIS_SCREEN_XAUTHORITY="${XAUTHORITY:-}"
    (export WINEPREFIX="$SCREEN_PREFIX" && . "$ROOT/scripts/wine-env.sh" && wine_prefix_ready)
    CORVANTIS_TEST_STAGE=tests exec xvfb-run -a bash "${BASH_SOURCE[0]}" "$@"
    ;;
  tests)
    . "$ROOT/scripts/wine-env.sh"
    cd "$BUILD"
    # The prefix is made ready on the test display: the desktop process Wine starts on the way then
    # belongs to that display (started without one, the first window tests would draw on nothing),
    # and its output goes to /dev/null, not to a test's pipe.
    wine_prefix_ready
    # Half the cores run tests at once: many tests watch real windows, processes and timers, and a
    # machine loaded to the full makes their waits flaky. Two at least: those tests spend much of
    # their time waiting, so one at a time leaves half of a two-core machine idle.
    JOBS=$(( $(nproc) / 2 > 2 ? $(nproc) / 2 : 2 ))
    echo "Running the tests $JOBS at a time on $(nproc) cores; open files: $(ulimit -Sn) (hard $(ulimit -Hn))"
    exec ctest --output-on-failure --timeout 600 -j "$JOBS" "$@"
    ;;
esac
