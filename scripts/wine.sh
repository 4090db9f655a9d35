# Sourced: wine for the Windows tests, kept inside one build folder.
#
#   wine_env DIR        a prefix in DIR/wineprefix, and HOME and the XDG
#                       folders in DIR too: nothing is written to the home folder
#   wine_prefix_create  wineboot in that prefix (about 11 s the first time)
#   wineserver_start    our own wineserver (-f -p, output to /dev/null): one
#                       that wine starts by itself takes the calling test's
#                       pseudo-terminal as its terminal and floods it on exit
#   wineserver_stop     ends it (also from the EXIT trap wineserver_start sets)
#   WINE                the loader to call: /usr/lib/wine/wine64

WINE=/usr/lib/wine/wine64
WINESERVER=/usr/lib/wine/wineserver

wine_env() {
  local dir
  dir=$(cd "$1" && pwd)
  export WINEPREFIX=$dir/wineprefix WINEDEBUG=-all WINEARCH=win64
  # No menu entries, no crash dialog, no USB/HID drivers (they poll), no
  # downloads of Mono or Gecko.
  export WINEDLLOVERRIDES="winemenubuilder.exe,winedbg.exe,winebus.sys,wineusb.sys,winehid.sys,mscoree,mshtml=d"
  export HOME=$dir/wine-home XDG_CONFIG_HOME=$dir/wine-home/config XDG_DATA_HOME=$dir/wine-home/data \
         XDG_CACHE_HOME=$dir/wine-home/cache
  mkdir -p "$HOME"
  unset DISPLAY WAYLAND_DISPLAY
}

wineserver_start() {
  wineserver_launch "$WINESERVER" -f -p </dev/null >/dev/null 2>&1
  trap wineserver_stop EXIT
}

# Starts the server given (a wineserver command line, run in the background)
# and returns once it listens. A server of the prefix that is already there
# (one a wine call started by itself, which exits 3 s after its last client)
# is ended first, and the first wine call is made only once ours listens:
# else that call starts a server of its own, ours gives up, and the next
# server after a quiet spell is started by a test's wine with the test's
# terminal and output as its own, where it dumps its objects on a hang-up.
wineserver_launch() {
  "$WINESERVER" -k </dev/null >/dev/null 2>&1 || true
  "$@" &
  WINESERVER_PID=$!
  # The server's socket: Debian's wine keeps it in /tmp/wine-*/, upstream's
  # in /tmp/.wine-UID/, under the prefix's device and inode (the server makes
  # the prefix when it is not there yet).
  local tries=0 id
  while kill -0 "$WINESERVER_PID" 2>/dev/null && [ $tries -lt 100 ]; do
    if id=$(stat -c '%d %i' "$WINEPREFIX" 2>/dev/null); then
      id=$(printf 'server-%x-%x' $id)
      compgen -G "/tmp/wine-*/$id/socket" >/dev/null || compgen -G "/tmp/.wine-$(id -u)/$id/socket" >/dev/null && break
    fi
    sleep 0.1
    tries=$((tries + 1))
  done
}

wineserver_stop() {
  "$WINESERVER" -k </dev/null >/dev/null 2>&1 || true
}

# Also starts the prefix's services (winedevice and the like) with no
# terminal and no pipe of ours: started by a test's wine instead, they would
# keep its output pipe open, and ctest would wait for them.
wine_prefix_create() {
  if [ -f "$WINEPREFIX/system.reg" ]; then
    "$WINE" wineboot </dev/null >/dev/null 2>&1
  else
    "$WINE" wineboot -i </dev/null >/dev/null 2>&1
  fi
}
