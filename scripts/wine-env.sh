# Sourced by the scripts: a project-local Wine prefix with a persistent wineserver.
# shellcheck shell=bash
ROOT="${ROOT:-$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)}"
export WINEPREFIX="${WINEPREFIX:-$ROOT/.wine}"
export WINEDEBUG="${WINEDEBUG:--all}"
export WINEARCH=win64
export WINEDLLOVERRIDES="${WINEDLLOVERRIDES:-mscoree,mshtml=}"
# Wine takes its fonts, the face it gives a name it lacks and the glyphs a face lacks from
# fontconfig: every Wine process of the scripts sees the project's font set, so that the fonts a
# machine happens to have change nothing the window draws (scripts/fonts.conf).
export FONTCONFIG_FILE="$ROOT/scripts/fonts.conf"
# The wineserver holds descriptors for every thread of every Wine process, and started from a shell
# it keeps that shell's soft limit (often 1024), which the tests running side by side come near;
# Wine's own programs raise theirs to the hard limit, and so does the shell that starts it here.
ulimit -Sn "$(ulimit -Hn)" 2>/dev/null || true

# The names of the fonts the prefix's registry lists as found through fontconfig ("External
# Fonts") whose files lie outside the folders of the project's font set, as the registry file
# writes them.
wine_prefix_other_fonts() {
  local folders
  folders=$(sed -n 's|.*<dir>\(.*\)</dir>.*|Z:\1/|p' "$FONTCONFIG_FILE" | tr '/' '\\')
  FOLDERS="$folders" awk '
    BEGIN { count = split(tolower(ENVIRON["FOLDERS"]), allowed, "\n") }
    /^\[/ { listed = index($0, "[Software\\\\Wine\\\\Fonts\\\\External Fonts]") == 1; next }
    listed && /^"/ {
      split_at = index($0, "\"=\"")
      if (split_at == 0) next
      name = substr($0, 2, split_at - 2)
      path = tolower(substr($0, split_at + 3, length($0) - split_at - 3))
      gsub(/\\\\/, "\\", path)
      inside = 0
      for (i = 1; i <= count; ++i) if (allowed[i] != "" && index(path, allowed[i]) == 1) inside = 1
      if (!inside) print name
    }' "$WINEPREFIX/user.reg" 2>/dev/null
}

# Wine notes the fonts fontconfig gave it in the prefix's registry (under "External Fonts", and in
# the system's list of fonts, which DirectWrite reads) and loads every file listed there that
# still exists each time a wineserver starts, whatever fontconfig gives it now. A prefix used
# before with other fonts (made before the project chose its font set, or used by a wine run
# outside these scripts) would keep them: their entries are removed, and the wineserver, which
# holds the list it loaded in a cache of its own, is started afresh.
wine_prefix_forget_other_fonts() {
  local names name file="$WINEPREFIX/drive_c/corvantis-forget-fonts.reg" key
  names=$(wine_prefix_other_fonts)
  [ -n "$names" ] || return 0
  echo "The Wine prefix in $WINEPREFIX lists fonts outside the project's font set; they are removed."
  {
    printf 'REGEDIT4\n'
    for key in 'HKEY_CURRENT_USER\Software\Wine\Fonts\External Fonts' \
               'HKEY_LOCAL_MACHINE\Software\Microsoft\Windows NT\CurrentVersion\Fonts' \
               'HKEY_LOCAL_MACHINE\Software\Microsoft\Windows\CurrentVersion\Fonts'; do
      printf '\n[%s]\n' "$key"
      while IFS= read -r name; do printf '"%s"=-\n' "$name"; done <<<"$names"
    done
  } >"$file"
  wineserver -k >/dev/null 2>&1 </dev/null || true
  wineserver -w >/dev/null 2>&1 </dev/null || true
  wine regedit /S 'C:\corvantis-forget-fonts.reg' >/dev/null 2>&1 </dev/null || true
  wineserver -k >/dev/null 2>&1 </dev/null || true
  wineserver -w >/dev/null 2>&1 </dev/null || true
  rm -f "$file"
}

wine_prefix_ready() {
  if [ ! -f "$WINEPREFIX/system.reg" ]; then
    echo "Creating the Wine prefix in $WINEPREFIX (once)..."
    mkdir -p "$WINEPREFIX"
    wineboot -i >/dev/null 2>&1 </dev/null || true
    wineserver -w >/dev/null 2>&1 </dev/null || true
  fi
  wine_prefix_forget_other_fonts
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
