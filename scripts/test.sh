#!/usr/bin/env bash
# Sets everything up on a fresh machine and runs every test (C++ and Python), on the newest and on the
# oldest DuckDB release the package supports.
#
# Everything Python goes into the project's virtualenv .venv (made here when missing, from the python3 on
# PATH); nothing is installed into that Python itself. Only libgtest-dev comes from the system's package
# manager (apt-get), and cmake from the package index into .venv when the machine has none.
#
# One CMake build gives both extensions (for every supported DuckDB release) and their C++ unit tests; the
# Python tests then run in parallel, one pytest worker per available core (taskset and container CPU limits
# are respected) as far as the memory holds them, followed by any test marked `serial` (none today), alone.
# The supported releases are the package's duckdb requirement in pyproject.toml: the whole suite runs on the
# newest release in it, and again on the oldest (geometry against DuckDB's real spatial extension where the
# package index has it for that release), in a second virtualenv that sees .venv's packages but has its own
# duckdb.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

# Python keeps the compiled bytecode of the package and of the test modules (pytest's rewritten ones too)
# in __pycache__/ folders, written once and read by every later process: with PYTHONDONTWRITEBYTECODE set
# (some machines set it for every shell) each pytest worker, and each Python a test starts, compiles all
# of them again (collecting the suite took 53 s of CPU instead of 28).
unset PYTHONDONTWRITEBYTECODE

cores=$(nproc)
export CMAKE_BUILD_PARALLEL_LEVEL="${CMAKE_BUILD_PARALLEL_LEVEL:-$cores}"
# Pytest workers: one per core, as many as the memory holds. Near the end of the suite a worker holds 1.0-1.4 GB
# (the learners' and networks' modules it has imported take 650 MB, its tests' databases and frames the rest),
# and a test may briefly need more; the machine has no swap, so too many workers leave it reclaiming pages
# instead of running tests. 1.75 GB per worker, of the memory available at the start (or the container's
# limit, when that is lower).
memory_kb=$(awk '/^MemAvailable:/ {print $2}' /proc/meminfo 2>/dev/null || echo 0)
if [ -r /sys/fs/cgroup/memory.max ] && [ "$(cat /sys/fs/cgroup/memory.max)" != max ]; then
    limit_kb=$(( $(cat /sys/fs/cgroup/memory.max) / 1024 ))
    [ "$limit_kb" -lt "$memory_kb" ] && memory_kb=$limit_kb
fi
workers=$(( memory_kb / 1835008 ))
[ "$workers" -gt "$cores" ] || [ "$memory_kb" -eq 0 ] && workers=$cores
[ "$workers" -ge 1 ] || workers=1
start=$(date +%s)
stamp() { echo "[test.sh $(( $(date +%s) - start )) s] $*"; }

if ! [ -e /usr/lib/x86_64-linux-gnu/libgtest.a ] && ! [ -e /usr/lib/libgtest.a ] && ! ls /usr/lib/*/libgtest.a >/dev/null 2>&1; then
    if command -v apt-get >/dev/null 2>&1; then
        SUDO=""; [ "$(id -u)" = 0 ] || SUDO="sudo"
        $SUDO apt-get update -qq
        DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq libgtest-dev
    fi
fi

venv=.venv
if ! [ -x "$venv/bin/python" ]; then
    stamp "Creating the project virtualenv $venv (from $(command -v python3))..."
    python3 -m venv "$venv"
fi
py="$root/$venv/bin/python"
export PATH="$root/$venv/bin:$PATH"
stamp "Using the project virtualenv $venv: $("$py" -c 'import sys; print(sys.prefix)')"
command -v cmake >/dev/null 2>&1 && command -v ctest >/dev/null 2>&1 || "$py" -m pip install -q cmake

stamp "Installing the package and its test dependencies into $venv; this builds both extensions and their C++ unit tests ($cores parallel jobs; a few minutes on a fresh machine)..."
# At the versions scripts/ci-constraints.txt fixes: the resolver takes them as they stand (left to search the
# index for the test extra's many packages, it spent most of a 2-core run's time).
constraints=scripts/ci-constraints.txt
# What the build itself needs comes first: the build backend, and lightgbm, whose library the C++ learner
# tests look for when CMake configures them (without it they skip).
"$py" -m pip install -q -c "$constraints" scikit-build-core lightgbm
# The package's dependencies and the test extra then install while the extensions compile: fetching and
# unpacking them keeps one core busy for minutes that the build would otherwise wait through. Their bytecode
# is written when a test first imports a module (most of the test extra's modules are never imported).
mapfile -t requirements < <("$py" - <<'EOF'
import tomllib
with open("pyproject.toml", "rb") as handle:
    project = tomllib.load(handle)["project"]
print("\n".join(project["dependencies"] + project["optional-dependencies"]["test"]))
EOF
)
deps_log=$(mktemp)
"$py" -m pip install -q --no-compile -c "$constraints" "${requirements[@]}" >"$deps_log" 2>&1 &
deps=$!
if ! SOVRA_BUILD_TESTS=ON TABFM_BUILD_TESTS=ON "$py" -m pip install -q --no-deps --no-build-isolation \
        -c "$constraints" -e .; then
    wait "$deps" || true
    exit 1
fi
if ! wait "$deps"; then
    cat "$deps_log" >&2
    exit 1
fi
cat "$deps_log"
rm -f "$deps_log"
# Both installs together give what `pip install -e '.[test]'` gives: nothing is missing or at odds.
"$py" -m pip check

# The build directory pip just used (build/<wheel tag>/), found by the test lists CMake wrote there.
sovra_tests=$(ls -td build/*/extension/CTestTestfile.cmake | head -n 1)
tabfm_tests=$(ls -td build/*/tabfm/CTestTestfile.cmake | head -n 1)
stamp "C++ unit tests"
ctest --test-dir "$(dirname "$sovra_tests")" --output-on-failure -j "$cores"
ctest --test-dir "$(dirname "$tabfm_tests")" --output-on-failure -j "$cores"

# The releases at the two ends of the package's duckdb requirement (pip installed the newest one above),
# and the release just below it.
releases=$("$py" scripts/duckdb_releases.py)
read -r newest oldest unsupported <<<"$releases"

stamp "Python tests on DuckDB $newest (the whole suite, $workers workers)"
# The 40 slowest tests are listed at the end: where the suite's time goes, run by run.
"$py" -m pytest -q -n "$workers" --dist loadgroup -m "not serial" -p no:cacheprovider --durations=40 tests
serial_files=$(grep -rlE "pytest\.mark\.serial|pytestmark = .*serial" tests --include='*.py' || true)
if [ -n "$serial_files" ]; then
    # shellcheck disable=SC2086
    "$py" -m pytest -q -m serial -p no:cacheprovider --durations=10 $serial_files
fi

# A virtualenv for another duckdb release that sees .venv's packages (the package itself included, as
# installed above) and has its own duckdb in front of them.
release_venv() {
    local release=$1 dir="build/venv-duckdb-$1"
    if ! [ -x "$dir/bin/python" ]; then
        python3 -m venv "$dir"
        local site
        site=$("$dir/bin/python" -c 'import sysconfig; print(sysconfig.get_path("purelib"))')
        "$py" -c 'import sysconfig; print("import site; site.addsitedir(%r)" % sysconfig.get_path("purelib"))' \
            > "$site/project_venv.pth"
    fi
    "$dir/bin/python" -m pip install -q "duckdb==$release"
    echo "$dir"
}

if [ "$oldest" != "$newest" ]; then
    stamp "Python tests on DuckDB $oldest (the oldest supported release)"
    old_venv=$(release_venv "$oldest")
    if "$old_venv/bin/python" -m pip install -q "duckdb-extension-spatial==$oldest" 2>/dev/null; then
        echo "Geometry runs against DuckDB's spatial extension $oldest from the package index."
    else
        echo "The package index has no spatial extension for DuckDB $oldest: the geometry tests that need it skip."
    fi
    # The whole suite again: every subsystem's promises hold on the oldest release too (where DuckDB 1.x
    # cannot do a thing, the test states that release's own answer or refusal).
    "$old_venv/bin/python" -m pytest -q -n "$workers" --dist loadgroup -m "not serial" -p no:cacheprovider tests
fi

# A release below the supported range: the model says which release it found and which it needs.
stamp "The message on an unsupported DuckDB ($unsupported)"
bad_venv=$(release_venv "$unsupported")
"$bad_venv/bin/python" -m pytest -q -p no:cacheprovider tests/loading/test_duckdb_releases.py
stamp "All tests passed"
