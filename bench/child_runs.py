"""A measurement in a fresh process: the benches that run each build (and each size) in a child of their own
call ``run_child``, which starts the bench's script again with ``--child`` and its arguments."""

from __future__ import annotations

import json
import os
import subprocess
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def run_child(script: str, args: list[str], extension: str | None) -> dict:
    """Runs ``script --child ARGS`` with this checkout on the path, the build ``extension`` loaded in place of
    this checkout's when given, and no database file of the environment's; returns the JSON object its last
    line prints, or ``{"error": ...}`` with the last line of its stderr when it fails."""
    env = dict(os.environ, PYTHONPATH=ROOT)
    env.pop("SOVRA_DB_PATH", None)
    if extension:
        env["SOVRA_EXTENSION_PATH"] = os.path.abspath(extension)
    out = subprocess.run([sys.executable, os.path.abspath(script), "--child", *args],
                         env=env, capture_output=True, text=True, check=False)
    if out.returncode != 0:
        return {"error": (out.stderr.strip().splitlines() or ["?"])[-1]}
    return json.loads(out.stdout.strip().splitlines()[-1])
