#!/usr/bin/env bash
# The native install as a user gets it: `cmake --install` of this build into an empty prefix,
# its layout, search paths relative to the binaries, and the canhub tool run from the prefix
# alone, a dump in one process seeing what a send in another writes on a virtual bus.
#   install_check.sh CMAKE BUILD_DIR PREFIX CC LDFLAGS
# PREFIX is emptied first and left installed, for the python-can interface's tests. CC and
# LDFLAGS are the build's C compiler and link flags: a host of a sanitized driver links the
# sanitizer's runtime too.
set -u
cmake="$1"
build="$(realpath "$2")"
prefix="$(realpath -m "$3")"
cc="$4"
read -r -a ldflags <<<"${5:-}"
limit_s=30  # every wait on a process is bounded by this

fail() { echo "FAIL: $*"; exit 1; }

rm -rf "$prefix"
mkdir -p "$(dirname "$prefix")"
"$cmake" --install "$build" --prefix "$prefix" > "$prefix.log" 2>&1 || { cat "$prefix.log"; fail "cmake --install failed"; }

# The layout: the tool in bin/, the libraries in lib/, the virtual adapter apart from them.
for file in bin/canhub lib/libcanhub.so lib/libcanhub_platform.so lib/canhub/virtual/libPCAN_USB.so lib/canhub/virtual/canhub-bus-server \
            lib/canhub/virtual/README.txt include/canhub.h share/doc/canhub/README.md \
            share/doc/canhub/docs/tool.md share/doc/canhub/python/README.md \
            include/canhub/virtual/sim_control.h include/canhub/virtual/adapter/adapter_message.h \
            share/doc/canhub/examples/fault_host.c; do
  [ -f "$prefix/$file" ] || fail "the install has no $file"
done
for stray in bin/libcanhub.so bin/libPCAN_USB.so lib/libPCAN_USB.so; do
  [ ! -e "$prefix/$stray" ] || fail "the install has $stray"
done

# Search paths: relative to each binary, none into the build tree.
for file in bin/canhub lib/libcanhub.so lib/canhub/virtual/libPCAN_USB.so; do
  paths="$(readelf -d "$prefix/$file" | grep -E '\((RPATH|RUNPATH)\)')" || fail "$file has no RPATH or RUNPATH"
  case "$paths" in
    *"$build"*) fail "$file searches the build tree: $paths" ;;
    *'$ORIGIN'*) ;;
    *) fail "$file has no search path relative to itself: $paths" ;;
  esac
done

# Run from elsewhere with nothing on the library path, as after an install: from a directory of
# this run's own, emptied like the prefix. The wait for the dump reads dump.err, and the shell
# makes that file only once the dump's process is under way; a dump.err of an earlier run in the
# same place would say "listening" at once, and the send would then write on a bus no dump is on.
run_dir="$prefix.run"
rm -rf "$run_dir"
mkdir -p "$run_dir" && cd "$run_dir" || fail "cannot make $run_dir"
unset LD_LIBRARY_PATH
export CANHUB_VIRTUAL_BUS="install-check-$$"
tool="$prefix/bin/canhub"
"$tool" --help > help.out 2>&1 || { cat help.out; fail "canhub --help failed"; }

"$tool" dump --count 2 --timeout "$limit_s" 0 > dump.out 2> dump.err &
dump=$!
waited=0
until grep -q "listening on port0" dump.err 2>/dev/null; do
  kill -0 "$dump" 2>/dev/null || { cat dump.err; fail "dump ended before listening"; }
  [ "$waited" -lt $((limit_s * 10)) ] || { kill "$dump"; fail "dump did not start listening in ${limit_s} s"; }
  sleep 0.1
  waited=$((waited + 1))
done
"$tool" send 2 123#11223344 7FF#R > send.out 2>&1 || { kill "$dump"; cat send.out; fail "send failed"; }
wait "$dump" || { cat dump.err; fail "dump failed"; }
expected="$(printf '  port0  123   [4]  11 22 33 44\n  port0  7FF   [0]  remote request')"
# A dump that saw nothing says so in its last line; the send's words and the bus's object go with
# it, to tell a frame that reached another segment from one that reached none.
[ "$(cat dump.out)" = "$expected" ] ||
  fail "dump printed: $(cat dump.out) $(cat dump.err); send said: $(cat send.out);" \
    "bus objects: $(ls -li "${XDG_RUNTIME_DIR:-/dev/shm}" 2>&1 | grep -F "$CANHUB_VIRTUAL_BUS")"

# The control API's header as installed, with the example that uses it: it compiles as C99 from
# the prefix alone, and runs on the installed driver and virtual adapter.
"$cc" -std=c99 -pedantic -Wall -Wextra -Werror -I "$prefix/include" -I "$prefix/include/canhub/virtual" \
  "$prefix/share/doc/canhub/examples/fault_host.c" "${ldflags[@]}" -ldl -o fault_host > cc.out 2>&1 ||
  { cat cc.out; fail "the installed examples/fault_host.c does not compile against the installed headers"; }
LD_LIBRARY_PATH="$prefix/lib" timeout "$limit_s" ./fault_host > fault_host.out 2>&1 ||
  { cat fault_host.out; fail "fault_host failed on the installed driver"; }
echo "installed into $prefix; send and dump ran from it, and the control API's example host"
