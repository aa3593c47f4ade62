#!/usr/bin/env bash
# The python-can interface's tests, in two steps that CTest runs as two tests.
#   python_suite.sh install PYTHON SOURCE WORK
#     makes WORK/venv from PYTHON with --system-site-packages and installs a copy of SOURCE (the
#     python/ folder) into it with pip, offline, as a user would; the copy keeps pip's build
#     files out of the source tree.
#   python_suite.sh test PYTHON SOURCE WORK
#     runs SOURCE/tests with pytest in that environment. Collecting no test is a failure.
#     CANHUB_TEST_PRELOAD, when set, names the sanitizer runtimes that an instrumented driver
#     needs loaded first; only the interpreter gets them.
set -u
step="$1"
python="$2"
source="$3"
work="$(realpath -m "$4")"
venv="$work/venv"

# Nothing downloads at build or test time, and nothing is written beside the sources.
export PIP_NO_INDEX=1 PIP_DISABLE_PIP_VERSION_CHECK=1 PYTHONDONTWRITEBYTECODE=1

case "$step" in
  install)
    for module in can pytest setuptools venv; do
      if ! "$python" -c "import $module" 2>/dev/null; then
        echo "FAIL: $python cannot import $module; run scripts/install-deps.sh"
        exit 1
      fi
    done
    rm -rf "$work"
    mkdir -p "$work"
    "$python" -m venv --system-site-packages "$venv" || { echo "FAIL: cannot make the virtual environment"; exit 1; }
    cp -r "$source" "$work/package"
    rm -rf "$work/package/build" "$work/package/"*.egg-info
    "$venv/bin/python" -m pip install --no-build-isolation --no-deps "$work/package" ||
      { echo "FAIL: pip could not install the package"; exit 1; }
    # Installed means registered: python-can finds the interface by its entry point.
    "$venv/bin/python" -c '
import can.interfaces, sys
sys.exit(0 if can.interfaces.BACKENDS.get("canhub") == ("can_canhub", "CanhubBus") else
         "FAIL: python-can does not list the interface canhub")'
    ;;
  test)
    [ -x "$venv/bin/python" ] || { echo "FAIL: no virtual environment in $venv (python_install did not run)"; exit 1; }
    cd "$work" || exit 1
    preload=()
    [ -n "${CANHUB_TEST_PRELOAD:-}" ] && preload=(env "LD_PRELOAD=$CANHUB_TEST_PRELOAD")
    "${preload[@]}" "$venv/bin/python" -m pytest -p no:cacheprovider -v -rs "$source/tests"
    status=$?
    if [ "$status" -eq 5 ]; then
      echo "FAIL: pytest collected no tests in $source/tests"
      exit 1
    fi
    exit "$status"
    ;;
  *)
    echo "usage: python_suite.sh install|test PYTHON SOURCE WORK" >&2
    exit 2
    ;;
esac
