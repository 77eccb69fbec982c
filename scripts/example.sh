#!/usr/bin/env bash
# Sets everything up on a fresh machine and runs the quick-start example.
#
# The package and its dependencies go into the project's virtualenv .venv (made here when missing, from the
# python3 on PATH); nothing is installed into that Python itself. Run the example again, or your own
# scripts, with .venv/bin/python (or after `source .venv/bin/activate`).
set -euo pipefail
cd "$(dirname "$0")/.."
venv=.venv
if ! [ -x "$venv/bin/python" ]; then
    echo "Creating the project virtualenv $venv (from $(command -v python3))..."
    python3 -m venv "$venv"
fi
py="$venv/bin/python"
export PATH="$PWD/$venv/bin:$PATH"
command -v cmake >/dev/null 2>&1 || "$py" -m pip install -q cmake
echo "Installing kelvo_duckdb into $venv: this builds its two C++ DuckDB extensions (sovra and anofox_tabfm) from source,"
echo "for every supported DuckDB release (the second build reuses the first one's core library)."
echo "That takes about 2 to 7 minutes depending on the machine, and prints nothing until it is done."
start=$(date +%s)
"$py" -m pip install -q -e .
echo "Installed in $(( $(date +%s) - start )) s. Running examples/quickstart.py with $py:"
"$py" examples/quickstart.py
