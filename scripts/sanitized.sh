#!/usr/bin/env bash
# Builds the sovra extension with a sanitizer and runs Python tests against that build.
#
#   scripts/sanitized.sh build  <address|thread>
#   scripts/sanitized.sh pytest <address|thread> <python> [pytest arguments...]
#   scripts/sanitized.sh env    <address|thread> <python>      (prints the environment the tests get)
#
# `build` configures extension/ alone in build/sanitize-<kind> (a Debug build at -O1 -g, its files kept in
# that folder only: never where the package looks for a build by itself) with the same pinned DuckDB and
# HiGHS headers as the package's build, for every supported DuckDB release, and builds the extension
# modules only (not the C++ unit tests). On two idle cores that is about 20 minutes from nothing.
# `address` is AddressSanitizer with UndefinedBehaviorSanitizer; `thread` is ThreadSanitizer.
#
# `pytest` runs `<python> -m pytest` with the build named by SOVRA_EXTENSION_PATH (the module for that
# python's duckdb release) and the sanitizer's runtime preloaded (the interpreter and DuckDB are not
# instrumented: the runtime must be loaded before them). Every report goes to
# build/sanitize-<kind>/reports/<address|undefined|thread>.<pid> (the processes the tests start write there
# too); the script prints the reports the run left and fails when there is one. Give pytest `-n 2` and
# `-p no:cacheprovider` as usual; core dumps are on (core_pattern decides where they go). An address-sanitized
# pytest worker grows to 2.5-3 GB over tests/model (the sanitizer's shadow and quarantine).
#
# ThreadSanitizer sees the extension's own reads and writes only: it also reports races inside DuckDB (whose
# synchronisation it cannot see), which are noise; read the reports whose stacks name extension/ sources.
#
# Example (build/venv-duckdb-<release> is the venv scripts/test.sh makes for the oldest release):
#   scripts/sanitized.sh build address
#   taskset -c 2,3 scripts/sanitized.sh pytest address build/venv-duckdb-1.5.5/bin/python -q -n 2 \
#       -p no:cacheprovider tests/differential/test_differential.py -k two_tables
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

action=${1:?"build, pytest or env"}
kind=${2:?"address or thread"}
case "$kind" in
address)
    flags="-fsanitize=address,undefined -fno-sanitize=vptr -fno-omit-frame-pointer"
    runtime=libasan.so
    ;;
thread)
    flags="-fsanitize=thread -fno-omit-frame-pointer"
    runtime=libtsan.so
    ;;
*)
    echo "unknown sanitizer '$kind': address or thread" >&2
    exit 2
    ;;
esac
dir="$root/build/sanitize-$kind"
reports="$dir/reports"

if [ "$action" = build ]; then
    link="${flags%% -fno-sanitize=vptr*}"
    link="${link%% -fno-omit*}"
    py=${PYTHON:-$root/.venv/bin/python}
    launcher=()
    command -v ccache >/dev/null 2>&1 && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
    cmake -S extension -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Debug "${launcher[@]}" \
        "-DCMAKE_CXX_FLAGS=$flags" "-DCMAKE_CXX_FLAGS_DEBUG=-O1 -g" \
        "-DCMAKE_SHARED_LINKER_FLAGS=$link" "-DCMAKE_MODULE_LINKER_FLAGS=$link" "-DCMAKE_EXE_LINKER_FLAGS=$link" \
        -DSOVRA_BUILD_TESTS=OFF "-DSOVRA_EXTENSION_COPY_DIR=$dir/copy" "-DPython3_EXECUTABLE=$py"
    targets=$(ninja -C "$dir" -t targets all | sed -n 's/^\(sovra_extension[a-z0-9_]*\): phony$/\1/p')
    ninja -C "$dir" -j "${JOBS:-2}" $targets
    exit 0
fi

py=${3:?"the python whose duckdb the tests run on"}
shift 3
release=$("$py" -c 'import duckdb; print(duckdb.__version__)')
module="$dir/duckdb-v$release/sovra.duckdb_extension"
[ -f "$module" ] || module="$dir/sovra.duckdb_extension"
if ! [ -f "$module" ]; then
    echo "no sanitized build in $dir: run '$0 build $kind' first" >&2
    exit 2
fi
# The C++ runtime with it: the interpreter does not link it, and the sanitizer's interceptor of C++ throws
# (which every DuckDB error goes through) looks for the real one as the sanitizer starts.
preload="$(gcc -print-file-name="$runtime") $(gcc -print-file-name=libstdc++.so)"
mkdir -p "$reports"
export SOVRA_EXTENSION_PATH="$module" LD_PRELOAD="$preload"
# Leaks are not looked for (the interpreter keeps much until exit); a fault is reported by the sanitizer
# with the faulting thread's stack, and its process ends as it would without it.
export ASAN_OPTIONS="detect_leaks=0:halt_on_error=1:allow_user_segv_handler=0:log_path=$reports/address"
export UBSAN_OPTIONS="print_stacktrace=1:log_path=$reports/undefined"
export TSAN_OPTIONS="halt_on_error=0:second_deadlock_stack=1:history_size=4:log_path=$reports/thread"
if [ "$action" = env ]; then
    env | grep -E '^(SOVRA_EXTENSION_PATH|LD_PRELOAD|[A-Z]+SAN_OPTIONS)='
    exit 0
fi
before=$(mktemp)
ls "$reports" >"$before"
ulimit -c unlimited 2>/dev/null || true
status=0
"$py" -m pytest "$@" || status=$?
new=$(ls "$reports" | grep -vxF -f "$before" || true)
rm -f "$before"
if [ -n "$new" ]; then
    echo "sanitizer reports of this run (in $reports):"
    for name in $new; do
        echo "== $name"
        head -60 "$reports/$name"
    done
    exit 1
fi
echo "no sanitizer report"
exit "$status"
