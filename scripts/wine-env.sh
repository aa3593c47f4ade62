# Sourced by the scripts that run Windows programs: a Wine prefix made once, and a persistent
# wineserver so that every test process starts fast. wine_stop ends the server this started.
export WINEDEBUG=-all
export WINEPREFIX="${WINEPREFIX:-$HOME/.wine-canhub}"
wine_start() {
  if [ ! -f "$WINEPREFIX/system.reg" ]; then
    echo "preparing the Wine prefix $WINEPREFIX"
    /usr/lib/wine/wine64 wineboot --init >/dev/null 2>&1 || true
  fi
  wineserver -p
}
wine_stop() {
  wineserver -k 2>/dev/null || true
}
