#!/usr/bin/env bash
# Installs what a fresh Debian machine lacks to build and test canhub: CMake, Ninja, the native
# and MinGW-w64 compilers, GoogleTest and Google Benchmark, clang for the fuzzers, Wine, the
# peers the host tool is tested against (python-can and can-utils), and venv, pytest and
# setuptools for the python-can interface's tests, and clang-format for the format check.
set -euo pipefail

packages=(cmake ninja-build g++ clang libclang-rt-dev libgtest-dev googletest libbenchmark-dev
          g++-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64 wine64 wine zip
          python3 python3-can can-utils python3-venv python3-pytest python3-setuptools clang-format)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  echo "installing: ${missing[*]}"
  sudo_cmd=()
  [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
  "${sudo_cmd[@]}" apt-get update -q
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"
fi
