#!/bin/sh
# Checks that Wine is started with address-space randomisation off, by wine-run.sh (made from
# cmake/wine-run.sh.in, here with cat in Wine's place) and by wine-env.sh's wineboot; the
# template says why. Skipped, with exit status 77, on a machine that does not let a process
# turn it off (a container's seccomp filter may refuse personality(2)): there both run Wine as
# it is.
# Usage: wine_layout.sh RUNNER WINE_ENV
if ! setarch -R true 2>/dev/null; then
  echo "skipped: this machine does not let a process turn address-space randomisation off"
  exit 77
fi
status=0
check() {  # what, personality in hex
  case "$2" in
    *[!0-9a-fA-F]* | "") echo "FAIL: $1: no personality read ('$2')"; status=1; return ;;
  esac
  if [ $(( 0x$2 & 0x0040000 )) -eq 0 ]; then
    echo "FAIL: $1 starts Wine with address-space randomisation on (personality $2)"
    status=1
  else
    echo "ok: $1 starts Wine with address-space randomisation off (personality $2)"
  fi
}
check wine-run.sh "$("$1" /proc/self/personality)"
check wine-env.sh "$(bash -c '. "$1" && $wine_fixed_layout cat /proc/self/personality' sh "$2")"
exit $status
