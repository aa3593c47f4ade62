# Sourced by the scripts that run Windows programs (and by hand, see docs/benchmarks.md).
# wine_start makes the Wine prefix when it is missing, keeps a persistent wineserver for it so
# that every test process starts fast, and boots the prefix once; a server that already runs
# for the prefix is used as it is. wine_stop ends the server only when wine_start started it.
# Both work under `set -e` and `set -u`; wine_start returns non-zero after a message on stderr.
export WINEDEBUG=-all
# The prefix belongs to the checkout unless WINEPREFIX names another: two checkouts never share
# a server, removing build/ removes it, and a fresh clone starts cold, as CI does.
# (A shell other than bash has no BASH_SOURCE: there the commands of docs/ run from the checkout.)
if [ -n "${BASH_SOURCE[0]:-}" ]; then
  canhub_root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
else
  canhub_root="$PWD"
fi
WINEPREFIX="${WINEPREFIX:-$canhub_root/build/wineprefix}"
# Wine takes only an absolute path.
case "$WINEPREFIX" in
  /*) ;;
  *) WINEPREFIX="$PWD/$WINEPREFIX" ;;
esac
export WINEPREFIX
wine_server=/usr/lib/wine/wineserver
[ -x "$wine_server" ] || wine_server=wineserver
wine_loader=/usr/lib/wine/wine64
# Wine started with address-space randomisation off, as wine-run.sh starts it (the reason is
# written there): a randomised start fails about once in a thousand.
# (A word list, not an array, for shells other than bash.)
wine_fixed_layout=
if setarch -R true 2>/dev/null; then wine_fixed_layout="setarch -R"; fi
wine_started_server=0

wine_start() {
  # A prefix is made once wineboot has written its update stamp and the server has saved the
  # registry. A stamp without a registry is a first boot that was cut short: boot it again.
  local fresh=0
  if [ ! -f "$WINEPREFIX/.update-timestamp" ] || [ ! -f "$WINEPREFIX/system.reg" ]; then
    fresh=1
    echo "wine: preparing the Wine prefix $WINEPREFIX (first run; this takes a few seconds to a minute)"
  fi
  # The server changes into the prefix as it starts, so the folder must exist first.
  if ! mkdir -p "$WINEPREFIX"; then
    echo "wine: cannot create the Wine prefix $WINEPREFIX" >&2
    return 1
  fi

  # wineserver -p exits 0 once its persistent server runs, and 2 when one already runs for the
  # prefix (it could not take the prefix's lock): that one is used and left running.
  local rc=0
  "$wine_server" -p || rc=$?
  case "$rc" in
    0)
      wine_started_server=1
      echo "wine: started a persistent wineserver for $WINEPREFIX" ;;
    2)
      echo "wine: using the wineserver already running for $WINEPREFIX" ;;
    *)
      echo "wine: cannot start a wineserver for $WINEPREFIX (wineserver -p exit status $rc)" >&2
      return 1 ;;
  esac

  # Boot the session once, synchronously, before any test starts: many programs starting at
  # once on a server whose session is still booting can leave one of them hanging. The empty
  # overrides stop a first boot from offering to fetch Mono and Gecko, which nothing here needs.
  [ "$fresh" -eq 0 ] || rm -f "$WINEPREFIX/.update-timestamp"
  local boot_log="$WINEPREFIX/wineboot.log"
  rc=0
  WINEDLLOVERRIDES="mscoree,mshtml=" timeout 300 $wine_fixed_layout "$wine_loader" wineboot --init >"$boot_log" 2>&1 || rc=$?
  if [ "$rc" -ne 0 ] || [ ! -f "$WINEPREFIX/.update-timestamp" ]; then
    echo "wine: wineboot --init failed for $WINEPREFIX (exit status $rc); its output:" >&2
    cat "$boot_log" >&2
    wine_stop
    return 1
  fi
  [ "$fresh" -eq 0 ] || echo "wine: the prefix is ready"
}

wine_stop() {
  [ "$wine_started_server" -eq 1 ] || return 0
  wine_started_server=0
  # The server saves the registry as it goes; wait (bounded) until it has, so that the prefix
  # is whole for the next run.
  "$wine_server" -k 2>/dev/null || true
  timeout 60 "$wine_server" -w 2>/dev/null || true
}
