# Sourced by the scripts that run Windows programs: a Wine prefix made once, and a persistent
# wineserver so that every test process starts fast. wine_stop ends the server this started.
export WINEDEBUG=-all
export WINEPREFIX="${WINEPREFIX:-$HOME/.wine-canhub}"
wine_server=/usr/lib/wine/wineserver
[ -x "$wine_server" ] || wine_server=wineserver
wine_start() {
  [ -f "$WINEPREFIX/system.reg" ] || echo "preparing the Wine prefix $WINEPREFIX"
  "$wine_server" -p
  # Boot the session once, synchronously, before any test starts: many programs starting at
  # once on a server whose session is still booting can leave one of them hanging.
  timeout 300 /usr/lib/wine/wine64 wineboot --init >/dev/null 2>&1 || true
}
wine_stop() {
  "$wine_server" -k 2>/dev/null || true
}
