#!/usr/bin/env bash
# Sets everything up on a fresh machine and runs every test (C++ and Python).
set -euo pipefail
cd "$(dirname "$0")/.."

if ! [ -e /usr/lib/x86_64-linux-gnu/libgtest.a ] && ! [ -e /usr/lib/libgtest.a ] && ! ls /usr/lib/*/libgtest.a >/dev/null 2>&1; then
    if command -v apt-get >/dev/null 2>&1; then
        SUDO=""; [ "$(id -u)" = 0 ] || SUDO="sudo"
        $SUDO apt-get update -qq
        DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq libgtest-dev
    fi
fi

python3 -m pip install -q -e '.[test]'
command -v cmake >/dev/null 2>&1 && command -v ctest >/dev/null 2>&1 || python3 -m pip install -q cmake

# C++ unit tests of the extension's core library.
cmake -S extension -B build/ctest -DSOVRA_BUILD_TESTS=ON -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build/ctest -j "$(nproc)" >/dev/null
ctest --test-dir build/ctest --output-on-failure
# ... and of the anofox_tabfm extension's core library.
cmake -S tabfm -B build/ctest_tabfm -DTABFM_BUILD_TESTS=ON -DTABFM_BUILD_EXTENSION=OFF -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build/ctest_tabfm -j "$(nproc)" >/dev/null
ctest --test-dir build/ctest_tabfm --output-on-failure

# Python tests.
python3 -m pytest -q tests
