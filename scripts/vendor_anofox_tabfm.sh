#!/usr/bin/env bash
# Builds the anofox_tabfm extension alone and writes it to
# third_party/anofox_tabfm_extension/anofox_tabfm.duckdb_extension, where the
# package finds it. Needs cmake, a C++17 compiler and pip (DuckDB's and
# LightGBM's headers are fetched from their pinned source distributions and
# checked by SHA-256). At run time the extension opens lib_lightgbm from the
# installed `lightgbm` wheel: pip install lightgbm==4.7.0.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR="${BUILD_DIR:-build/anofox_tabfm}"
if ! command -v cmake >/dev/null 2>&1; then
    # cmake from the package index, into the project virtualenv .venv (never into the system's Python).
    [ -x .venv/bin/python ] || python3 -m venv .venv
    .venv/bin/python -m pip install -q cmake
    export PATH="$PWD/.venv/bin:$PATH"
fi
cmake -S tabfm -B "$BUILD_DIR" -DCMAKE_BUILD_TYPE=Release >/dev/null
# Every extension target: the build for the main DuckDB release and one per further release.
cmake --build "$BUILD_DIR" -j "$(nproc 2>/dev/null || echo 4)"
echo "Built third_party/anofox_tabfm_extension/anofox_tabfm.duckdb_extension (and duckdb-v<release>/ beside it)"
