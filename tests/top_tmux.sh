#!/usr/bin/env bash
# The full-screen view of `canhub top` in a real terminal: tmux runs it in a pane of a server of
# its own, traffic comes from another process on the virtual bus, and capture-pane reads the
# screen back with its attributes. Checks the rows, the highlighting of the bytes that changed,
# each key (s c p h q), and that the terminal is as before after q and after Ctrl-C: the normal
# screen again, echo and line editing on. Natively and under Wine's console (EMULATOR is then
# build/win64/wine-run.sh); skipped (77) without tmux.
#   top_tmux.sh EMULATOR CANHUB
# Under Wine the view is a console screen buffer of its own, which Wine's console draws with
# sequences of its own: the changed byte comes black on grey rather than as SGR 7, and tmux's
# alternate screen is not used (the console puts back its own buffer after the view), so those
# two checks differ; every other one is the same.
set -u
emulator="$1"
tool="$2"
run_tool() {
  if [ -n "$emulator" ]; then "$emulator" "$tool" "$@"; else "$tool" "$@"; fi
}
command -v tmux >/dev/null || { echo "SKIP: tmux is not installed"; exit 77; }

export CANHUB_VIRTUAL_BUS="top-tmux-$$-$RANDOM"
socket_base="canhub-top-$$-$RANDOM"
socket="$socket_base-0"
sessions=0
work="$(mktemp -d)"
tm() { tmux -L "$socket" "$@"; }
cleanup() {
  for n in $(seq 0 "$sessions"); do tmux -L "$socket_base-$n" kill-server 2>/dev/null; done
  rm -rf "$work"
}
trap cleanup EXIT

failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}

screen() { tm capture-pane -p -t view; }
styled() { tm capture-pane -p -e -t view; }
# Waits (at most 20 s) until the pane shows the text.
wait_screen() {
  for _ in $(seq 200); do
    screen | grep -qF -- "$1" && return 0
    sleep 0.1
  done
  return 1
}
alternate() { tm display -p -t view '#{alternate_on}'; }
# The alternate screen is the terminal's; Wine's console keeps the view in a buffer of its own.
expect_alternate() {
  [ -n "$emulator" ] && return 0
  [ "$(alternate)" = "$1" ] || fail "$2"
}

# One pane: a shell that runs top, then says how it ended and how the terminal is set.
start_view() {
  # A server of its own for each view: a server being killed may still be on its way out while
  # the next one starts on the same socket.
  tm kill-server 2>/dev/null
  sessions=$((sessions + 1))
  socket="$socket_base-$sessions"
  tm -f /dev/null new-session -d -s view -x 140 -y 40 \
    "env CANHUB_VIRTUAL_BUS=$CANHUB_VIRTUAL_BUS $emulator $tool top -r 10 0; echo \"top-exit=\$?\"; stty -a | tr ' ;' '\n\n' | grep -xE -- '-?(icanon|echo)' | tr '\n' ' '; echo; sleep 60"
  wait_screen "canhub top at 500K" || fail "the view did not start: $(screen)"
}

after_exit_checks() {
  local how="$1"
  wait_screen "top-exit=" || { fail "$how: top did not end: $(screen)"; return; }
  screen | grep -q "top-exit=0" || fail "$how: top's exit status: $(screen | grep top-exit)"
  expect_alternate 0 "$how: the pane is still on the alternate screen"
  screen | grep -q "icanon echo" || fail "$how: the terminal modes were not restored: $(screen | tail -n 5)"
  screen | grep -q "canhub top: .* frames received" || fail "$how: no last line on the normal screen: $(screen)"
}

start_view
expect_alternate 1 "the view is not on the alternate screen"
# A frame twice with its third byte changed, another identifier, and a remote request.
run_tool send 1 123#112233 123#112244 7FF#R 00001234#AA >/dev/null 2>&1 || fail "send failed"
wait_screen "00001234" || fail "the rows did not appear: $(screen)"
row=$(screen | grep -E '^ +0  123 ')
[[ "$row" =~ ^\ +0\ \ 123\ +2\ .*\[3\]\ 11\ 22\ 44$ ]] || fail "the row of 123: '$row'"
screen | grep -qE '^ +0  7FF R .*remote request' || fail "no row of the remote request: $(screen)"
# The changed byte is drawn reversed (SGR 7), the unchanged ones not.
styled_row=$(styled | grep -E '123 ')
# Under Wine the console's reversed cell: black (SGR 30) on grey (SGR 47).
if [ -n "$emulator" ]; then highlight=$'\e[30m\e[47m'; else highlight=$'\e[7m'; fi
[[ "$styled_row" == *"${highlight}44"* ]] || fail "the changed byte 44 is not highlighted: $(cat -v <<<"$styled_row")"
[[ "$styled_row" != *"${highlight}22"* ]] || fail "the unchanged byte 22 is highlighted: $(cat -v <<<"$styled_row")"
screen | grep -q "^port0 .* 4 frames" || fail "the header does not count 4 frames: $(screen | head -n 3)"

tm send-keys -t view s
wait_screen "sort: rate" || fail "s did not sort by rate"
tm send-keys -t view s
wait_screen "sort: last seen" || fail "s did not sort by last seen"
# Rows by last seen: the latest first.
first=$(screen | grep -E '^ +0  ' | head -n 1)
[[ "$first" == *00001234* ]] || fail "last seen does not put 00001234 first: $first"
tm send-keys -t view s
wait_screen "sort: identifier" || fail "s did not come back to identifier order"

tm send-keys -t view h
wait_screen "p  pause the display; counting goes on" || fail "h did not show the keys"
tm send-keys -t view h
wait_screen "jitter ms" || fail "h again did not go back to the rows"

tm send-keys -t view p
wait_screen "PAUSED" || fail "p did not pause"
run_tool send 1 555#01 >/dev/null 2>&1
sleep 0.6
screen | grep -q " 555 " && fail "the paused view drew a new row"
tm send-keys -t view p
wait_screen " 555 " || fail "after p again the row counted while paused is not shown"

tm send-keys -t view c
for _ in $(seq 100); do screen | grep -q " 123 " || break; sleep 0.1; done
screen | grep -q " 123 " && fail "c did not clear the rows"
screen | grep -q "^port0 .*  0 frames" || fail "c did not clear the counts: $(screen | head -n 3)"

tm send-keys -t view q
after_exit_checks "q"

start_view
run_tool send 1 123#01 >/dev/null 2>&1
wait_screen " 123 " || fail "no row before Ctrl-C"
tm send-keys -t view C-c
after_exit_checks "Ctrl-C"

if [ "$failures" -gt 0 ]; then
  echo "$failures check(s) failed"
  exit 1
fi
echo "all full-screen view checks passed"
