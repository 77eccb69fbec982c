#!/usr/bin/env bash
# Sets everything up on a fresh machine and runs the quick-start example.
set -euo pipefail
cd "$(dirname "$0")/.."
echo "Installing kelvo_duckdb: this builds its two C++ DuckDB extensions (sovra and anofox_tabfm) from source,"
echo "once for each supported DuckDB release (1.5.6 and 1.5.5; the second build reuses the first one's core library)."
echo "That takes about 2 to 7 minutes depending on the machine, and prints nothing until it is done."
start=$(date +%s)
python3 -m pip install -q -e .
echo "Installed in $(( $(date +%s) - start )) s. Running examples/quickstart.py:"
python3 examples/quickstart.py
