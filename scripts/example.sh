#!/usr/bin/env bash
# Sets everything up on a fresh machine and runs the quick-start example.
set -euo pipefail
cd "$(dirname "$0")/.."
python3 -m pip install -q -e .
python3 examples/quickstart.py
