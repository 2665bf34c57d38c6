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
#
# Exit status: 0 when the window ran until it was quit, Ctrl-C or the time; 1 when it ended on its
# own before that (it crashed, had no display, or the service refused it) or could not be started.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD="${BUILD:-$ROOT/build}"

standalone=0
window_args=()
for argument in "$@"; do
  if [ "$argument" = "--standalone" ]; then standalone=1; else window_args+=("$argument"); fi
done

"$ROOT/scripts/setup.sh"
# Wine's diagnostics for users (a window that found no display driver says so) reach the window's
# messages, which are shown when it ends on its own.
export WINEDEBUG="${WINEDEBUG:--all,err+winediag}"
. "$ROOT/scripts/wine-env.sh"

run_folder=$(mktemp -d "${TMPDIR:-/tmp}/corvantis-start.XXXXXX")
touch "$run_folder/began"
service_folder="$WINEPREFIX/drive_c/ProgramData/Corvantis"
xvfb=""         # the Xvfb this script started, if any
window=""       # the window's process
timer=""        # the START_SECONDS sleep
stop=""         # why the script stops the window: "time", "Ctrl-C" or "a stop signal"
failure=""      # the sentence said last when Corvantis did not run as asked
service_installed=0

# The end of a log file, with its name.
show_log_file() {
  local lines
  lines=$(wc -l <"$1")
  if [ "$lines" -gt 40 ]; then
    echo "Log: $1 (its last 40 of $lines lines)"
  else
    echo "Log: $1"
  fi
  tail -n 40 "$1"
}

# The newest log file of a data folder that holds the pattern.
show_log() {
  local log
  log=$(ls -t "$1"/logs/*.log 2>/dev/null | xargs -r grep -l -- "$2" 2>/dev/null | head -n 1 || true)
  [ -z "$log" ] || show_log_file "$log"
}

# The log the standalone window wrote in this run: in its own data folder, or in the one it chose,
# the prefix user's roaming folder or, once a service ran in the prefix, the service's.
show_standalone_log() {
  local folders=() log
  if [ -n "${CORVANTIS_DATA_DIR:-}" ]; then
    folders=("$(winepath -u "$CORVANTIS_DATA_DIR" 2>/dev/null)")
  else
    folders=("$service_folder" "$WINEPREFIX"/drive_c/users/*/AppData/Roaming/Corvantis)
  fi
  log=$(find "${folders[@]/%//logs}" -maxdepth 1 -name '*.log' -newer "$run_folder/began" -printf '%T@ %p\n' 2>/dev/null |
        sort -n | tail -n 1 | cut -d' ' -f2-)
  if [ -n "$log" ]; then show_log_file "$log"; else echo "The window wrote no log."; fi
}

# The installed program: the service runs only from a copy under Program Files.
install_folder="$WINEPREFIX/drive_c/Program Files/Corvantis"
installed='C:\Program Files\Corvantis\Corvantis.exe'

# Every way out: the service stopped and removed (the watchdog goes off first, so the service
# accepts the stop; its stop releases what it held and closes the window), the prefix's processes
# and the script's own display ended, the log shown, and last what went wrong, if anything did.
finish() {
  local status=$?
  trap - EXIT INT TERM
  set +e
  [ -n "$timer" ] && kill "$timer" 2>/dev/null
  if [ "$standalone" = 1 ] && [ -n "$window" ]; then
    echo "Stopping Corvantis: the window is closed."
    wine_prefix_stop
    show_standalone_log
  elif [ "$service_installed" = 1 ]; then
    echo "Stopping Corvantis: the service is removed and the window closed."
    env -u CORVANTIS_DATA_DIR wine "$installed" --uninstall-service --quiet </dev/null >/dev/null 2>&1
    show_log "$service_folder" " service started"
  fi
  wine_prefix_stop
  # A window that already ended was waited for; this one ended with the prefix.
  [ -n "$window" ] && wait "$window" 2>/dev/null
  if [ -n "$xvfb" ]; then
    kill "$xvfb" 2>/dev/null
    wait "$xvfb" 2>/dev/null
  fi
  rm -rf "$run_folder"
  if [ -n "$failure" ]; then
    echo "$failure"
    [ "$status" = 0 ] && status=1
  fi
  exit "$status"
}
trap finish EXIT
trap 'exit 130' INT TERM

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
    failure="Xvfb did not start, so the window has no display: $(tail -n 5 "$run_folder/xvfb.txt")"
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

# Starts the window in a subshell whose exit status is the window's; its messages go to a file.
# (The shell's own notice of a window the prefix's end killed is dropped.)
start_window() {
  ( "$@" </dev/null >"$run_folder/window.txt" 2>&1; exit $? ) 2>/dev/null &
  window=$!
}

# Waits for the window to end or to be stopped (the time, Ctrl-C), and tells which happened.
watch_window() {
  local started=$EPOCHREALTIME ended status
  trap 'stop="Ctrl-C"' INT
  trap 'stop="a stop signal"' TERM
  if [ -n "${START_SECONDS:-}" ]; then
    sleep "$START_SECONDS" &
    timer=$!
  fi
  while [ -z "$stop" ]; do
    status=0
    # Leaves `ended` unset when a signal cuts the wait short.
    wait -n -p ended "$window" ${timer:+"$timer"} || status=$?
    if [ -n "$timer" ] && [ "${ended:-}" = "$timer" ]; then
      stop="time"
    elif [ "${ended:-}" = "$window" ]; then
      break
    fi
  done
  trap 'exit 130' INT TERM
  local lasted
  lasted=$(awk -v from="$started" -v to="$EPOCHREALTIME" 'BEGIN { printf "%.1f", to - from }')
  case "$stop" in
    time) echo "$START_SECONDS seconds are up.";;
    "") ;;
    *) echo "Stopped by $stop after $lasted s.";;
  esac
  [ -n "$stop" ] && return 0
  if [ "$status" = 0 ]; then
    echo "The window was quit after $lasted s."
    return 0
  fi
  if [ -s "$run_folder/window.txt" ]; then
    echo "What the window printed (Wine's messages among it):"
    tail -n 20 "$run_folder/window.txt"
  fi
  local how="with exit status $status"
  [ "$status" -gt 128 ] && how="killed by signal $((status - 128))"
  failure="The window ended on its own after $lasted s ($how), although nobody quit it: see the messages and the log above."
  exit 1
}

if [ "$standalone" = 1 ]; then
  echo "Starting the window alone, running the engine itself (quit it from the tray menu, or press Ctrl-C)."
  start_window wine "$BUILD/Corvantis.exe" --standalone "${window_args[@]}"
  watch_window
  exit 0
fi

mkdir -p "$install_folder"
cp "$BUILD/Corvantis.exe" "$install_folder/Corvantis.exe"

echo "Installing and starting the Corvantis service from $installed"
service_installed=1
if ! env -u CORVANTIS_DATA_DIR wine "$installed" --install-service --quiet </dev/null >/dev/null 2>&1; then
  failure="The service could not be installed; see the log above."
  exit 1
fi
echo "Starting the window (quit it from the tray menu, or press Ctrl-C)."
start_window env -u CORVANTIS_DATA_DIR wine "$installed" "${window_args[@]}"
watch_window
exit 0
