# Sourced by the scripts: a project-local Wine prefix with a persistent wineserver.
# shellcheck shell=bash
ROOT="${ROOT:-$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)}"
export WINEPREFIX="${WINEPREFIX:-$ROOT/.wine}"
export WINEDEBUG="${WINEDEBUG:--all}"
export WINEARCH=win64
export WINEDLLOVERRIDES="${WINEDLLOVERRIDES:-mscoree,mshtml=}"
# The wineserver holds descriptors for every thread of every Wine process, and started from a shell
# it keeps that shell's soft limit (often 1024), which the tests running side by side come near;
# Wine's own programs raise theirs to the hard limit, and so does the shell that starts it here.
ulimit -Sn "$(ulimit -Hn)" 2>/dev/null || true

wine_prefix_ready() {
  if [ ! -f "$WINEPREFIX/system.reg" ]; then
    echo "Creating the Wine prefix in $WINEPREFIX (once)..."
    mkdir -p "$WINEPREFIX"
    wineboot -i >/dev/null 2>&1 </dev/null || true
    wineserver -w >/dev/null 2>&1 </dev/null || true
  fi
  # A persistent wineserver makes each process start in a fraction of a second.
  # Its output must never go to a pipe somebody waits on.
  wineserver -p >/dev/null 2>&1 </dev/null || true  # fails when one already runs
  # Start the prefix's background processes (services.exe, winedevice.exe) now, with their
  # output in /dev/null: started by a test instead, they would hold the test runner's pipe open.
  wine wineboot >/dev/null 2>&1 </dev/null || true
  # Without a window manager (Xvfb), Wine waits two seconds for every managed window that hides
  # or is destroyed; the prefix's windows are left unmanaged instead.
  if ! grep -q '^"Managed"="N"' "$WINEPREFIX/user.reg" 2>/dev/null; then
    wine reg add 'HKCU\Software\Wine\X11 Driver' /v Managed /d N /f >/dev/null 2>&1 </dev/null || true
  fi
  # The RPC service starts on a program's first COM call; started by a test, it would inherit
  # and hold that test's output pipe, so start it here too.
  wine net start RpcSs >/dev/null 2>&1 </dev/null || true
  # Likewise the Task Scheduler service, which its first COM client would otherwise start while
  # tests that start services of their own are running.
  wine net start Schedule >/dev/null 2>&1 </dev/null || true
}

wine_prefix_stop() {
  wineserver -k >/dev/null 2>&1 </dev/null || true
}
