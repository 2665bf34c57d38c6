#!/usr/bin/env bash
# Builds Corvantis and starts it standalone under Wine.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD="${BUILD:-$ROOT/build}"
"$ROOT/scripts/setup.sh"
. "$ROOT/scripts/wine-env.sh"
wine_prefix_ready
trap wine_prefix_stop EXIT
if [ -z "${DISPLAY:-}" ] && command -v xvfb-run >/dev/null; then
  xvfb-run -a wine "$BUILD/Corvantis.exe" --standalone "$@"
else
  wine "$BUILD/Corvantis.exe" --standalone "$@"
fi
# Show what this start wrote to its log (the default data folder of the prefix's user).
if [ -z "${CORVANTIS_DATA_DIR:-}" ]; then
  log=$(ls -t "$WINEPREFIX"/drive_c/users/*/AppData/Roaming/Corvantis/logs/*.log 2>/dev/null | head -n 1 || true)
  [ -n "$log" ] && { echo "Log: $log"; cat "$log"; }
fi
exit 0
