#!/usr/bin/env bash
# Builds Corvantis and starts it under Wine as a user would have it: the program copied into
# "C:\Program Files\Corvantis" of the prefix, its service installed and started from there through
# the service manager, and its window (with the tray icon) connected to the service.
#
#   bash scripts/start.sh               the service and a connected window
#   bash scripts/start.sh --standalone  the window alone, running the engine itself
#
# Other arguments go to the window. Quit it from its tray menu, or press Ctrl-C: the service is then
# stopped and removed, which releases every program it held. START_SECONDS=n stops everything after
# n seconds. Without a display, the window is shown on an Xvfb display the script starts for it.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD="${BUILD:-$ROOT/build}"

standalone=0
window_args=()
for argument in "$@"; do
  if [ "$argument" = "--standalone" ]; then standalone=1; else window_args+=("$argument"); fi
done

"$ROOT/scripts/setup.sh"
. "$ROOT/scripts/wine-env.sh"

run_folder=$(mktemp -d "${TMPDIR:-/tmp}/corvantis-start.XXXXXX")
xvfb=""  # the Xvfb this script started, if any
# The script's own display ends last, after the prefix's processes.
stop_own_display() {
  if [ -n "$xvfb" ]; then
    kill "$xvfb" 2>/dev/null || true
    wait "$xvfb" 2>/dev/null || true
  fi
  rm -rf "$run_folder"
}
trap stop_own_display EXIT

# Without a display, an Xvfb of the script's own, used by everything after it: Wine starts the
# prefix's desktop process with the first program that needs one, and every later program draws
# through that process's display driver. A prefix made ready without a display has none, and the
# window then ends as soon as it opens.
start_own_display() {
  local cookie number
  cookie=$(mcookie)
  export XAUTHORITY="$run_folder/Xauthority"
  (umask 077 && : >"$XAUTHORITY")
  # The server takes every cookie of its file, whichever display the entry names; clients look the
  # cookie up under the display Xvfb chose, known once it is ready.
  xauth -q -f "$XAUTHORITY" add :0 . "$cookie"
  Xvfb -displayfd 3 -auth "$XAUTHORITY" -nolisten tcp -screen 0 1280x1024x24 \
    3>"$run_folder/display" >"$run_folder/xvfb.txt" 2>&1 </dev/null &
  xvfb=$!
  for (( tries = 0; tries < 100; ++tries )); do
    [ -s "$run_folder/display" ] || ! kill -0 "$xvfb" 2>/dev/null && break
    sleep 0.1
  done
  number=$(tr -d '[:space:]' <"$run_folder/display")
  if [ -z "$number" ]; then
    echo "Xvfb did not start, so the window has no display: $(tail -n 5 "$run_folder/xvfb.txt")"
    exit 1
  fi
  xauth -q -f "$XAUTHORITY" add ":$number" . "$cookie"
  export DISPLAY=":$number"
  echo "No display: the window is shown on Xvfb display $DISPLAY (X authority $XAUTHORITY), which ends with the script."
}

if [ -z "${DISPLAY:-}" ]; then start_own_display; fi
# A Wine server that already runs for the prefix has its desktop on another display, or on none.
if wineserver -k >/dev/null 2>&1 </dev/null; then
  wineserver -w >/dev/null 2>&1 </dev/null || true
  echo "The Wine server already running for $WINEPREFIX was stopped: the prefix starts again on $DISPLAY."
fi
wine_prefix_ready

# The newest log file of a data folder (with a pattern: the newest one that holds it).
show_log() {
  local log=""
  if [ -n "${2:-}" ]; then
    log=$(ls -t "$1"/logs/*.log 2>/dev/null | xargs -r grep -l -- "$2" 2>/dev/null | head -n 1 || true)
  else
    log=$(ls -t "$1"/logs/*.log 2>/dev/null | head -n 1 || true)
  fi
  if [ -n "$log" ]; then
    echo "Log: $log"
    cat "$log"
  fi
}

if [ "$standalone" = 1 ]; then
  trap 'wine_prefix_stop; stop_own_display' EXIT
  if [ -n "${START_SECONDS:-}" ]; then
    timeout "$START_SECONDS" wine "$BUILD/Corvantis.exe" --standalone "${window_args[@]}" || true
  else
    wine "$BUILD/Corvantis.exe" --standalone "${window_args[@]}" || true
  fi
  # The data folder the window chose: its own, or the prefix user's roaming one.
  if [ -n "${CORVANTIS_DATA_DIR:-}" ]; then
    show_log "$(winepath -u "$CORVANTIS_DATA_DIR")"
  else
    show_log "$(ls -d "$WINEPREFIX"/drive_c/users/*/AppData/Roaming/Corvantis 2>/dev/null | head -n 1)"
  fi
  exit 0
fi

# The installed program: the service runs only from a copy under Program Files.
install_folder="$WINEPREFIX/drive_c/Program Files/Corvantis"
installed='C:\Program Files\Corvantis\Corvantis.exe'
mkdir -p "$install_folder"
cp "$BUILD/Corvantis.exe" "$install_folder/Corvantis.exe"
service_folder="$WINEPREFIX/drive_c/ProgramData/Corvantis"

stopped=0
stop_corvantis() {
  [ "$stopped" = 1 ] && return
  stopped=1
  echo "Stopping Corvantis: the service is removed and the window closed."
  # The watchdog goes off first, so the service accepts the stop; its stop releases what it held.
  env -u CORVANTIS_DATA_DIR wine "$installed" --uninstall-service --quiet </dev/null >/dev/null 2>&1 || true
  show_log "$service_folder" " service started"
  wine_prefix_stop
  stop_own_display
}
trap stop_corvantis EXIT
trap 'exit 130' INT TERM

echo "Installing and starting the Corvantis service from $installed"
if ! env -u CORVANTIS_DATA_DIR wine "$installed" --install-service --quiet </dev/null >/dev/null 2>&1; then
  echo "The service could not be installed; see the log below."
  exit 1
fi
echo "Starting the window (quit it from the tray menu, or press Ctrl-C)."
(
  unset CORVANTIS_DATA_DIR
  wine "$installed" "${window_args[@]}"
) &
window=$!
if [ -n "${START_SECONDS:-}" ]; then
  (sleep "$START_SECONDS" && kill -TERM $$ 2>/dev/null) &
fi
wait "$window" || true
exit 0
