#!/usr/bin/env bash
# Sets everything up on a fresh machine and runs every test (C++ and Python).
#
# One CMake build gives both extensions and their C++ unit tests; the Python
# tests then run in parallel, one pytest worker per available core (taskset and
# container CPU limits are respected), followed by the few tests marked
# `serial`, which run alone.
set -euo pipefail
cd "$(dirname "$0")/.."

cores=$(nproc)
export CMAKE_BUILD_PARALLEL_LEVEL="${CMAKE_BUILD_PARALLEL_LEVEL:-$cores}"

if ! [ -e /usr/lib/x86_64-linux-gnu/libgtest.a ] && ! [ -e /usr/lib/libgtest.a ] && ! ls /usr/lib/*/libgtest.a >/dev/null 2>&1; then
    if command -v apt-get >/dev/null 2>&1; then
        SUDO=""; [ "$(id -u)" = 0 ] || SUDO="sudo"
        $SUDO apt-get update -qq
        DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq libgtest-dev
    fi
fi

command -v cmake >/dev/null 2>&1 && command -v ctest >/dev/null 2>&1 || python3 -m pip install -q cmake

echo "Building the package with both extensions and their C++ unit tests ($cores parallel jobs; a few minutes on a fresh machine)..."
SOVRA_BUILD_TESTS=ON TABFM_BUILD_TESTS=ON python3 -m pip install -q -e '.[test]'

# The build directory pip just used (build/<wheel tag>/), found by the test lists CMake wrote there.
sovra_tests=$(ls -td build/*/extension/CTestTestfile.cmake | head -n 1)
tabfm_tests=$(ls -td build/*/tabfm/CTestTestfile.cmake | head -n 1)
ctest --test-dir "$(dirname "$sovra_tests")" --output-on-failure -j "$cores"
ctest --test-dir "$(dirname "$tabfm_tests")" --output-on-failure -j "$cores"

# Python tests: the parallel pass, then the tests marked serial, alone.
python3 -m pytest -q -n "$cores" --dist loadgroup -m "not serial" -p no:cacheprovider tests
serial_files=$(grep -rlE "pytest\.mark\.serial|pytestmark = .*serial" tests --include='*.py' || true)
if [ -n "$serial_files" ]; then
    # shellcheck disable=SC2086
    python3 -m pytest -q -m serial -p no:cacheprovider $serial_files
fi

# The other supported DuckDB release, in a virtualenv that sees this machine's packages but has its own
# duckdb and DuckDB's spatial extension (which the package index ships for that release only): the
# extension builds made for it, the loading, a query road and the whole standard library, geometry
# included, against the real spatial extension. The whole suite passes there too; run it by hand with
# "$venv/bin/python -m pytest -n 3 tests".
other_duckdb=1.5.5
venv="build/venv-duckdb-$other_duckdb"
echo "Testing on DuckDB $other_duckdb (with its spatial extension) in $venv..."
[ -x "$venv/bin/python" ] || python3 -m venv --system-site-packages "$venv"
"$venv/bin/python" -m pip install -q "duckdb==$other_duckdb" "duckdb-extension-spatial==$other_duckdb"
"$venv/bin/python" -m pytest -q -n "$cores" --dist loadgroup -m "not serial" -p no:cacheprovider \
    tests/loading/test_loading.py tests/query/test_main_road.py tests/std/test_std_functions_e2e.py \
    tests/predictive/test_tabfm_extension.py
