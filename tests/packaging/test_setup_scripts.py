"""The README's example command leaves the machine's own Python alone.

``scripts/example.sh`` runs in a copy of the checkout's scripts and examples with a ``python3`` first on PATH
that only writes down how it was called: asked to make a virtualenv, it makes a ``.venv`` whose ``python``
writes down its own calls (a pip install is recorded, not run: building the extensions again is what the
wheel's and CI's own fresh installs check) and runs everything else with the Python of this test run, where
the package is installed. So the script's whole road is followed, and what it asks of which interpreter is
checked: the machine's ``python3`` is asked for nothing but the virtualenv, every install goes into
``.venv``, the quick start runs with ``.venv``'s Python and prints what it prints when run directly, and a
second run finds the virtualenv and makes none.
"""

import os
import shutil
import subprocess
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

# The stand-in for the machine's python3: records its arguments, and makes the virtualenv it is asked for.
SYSTEM_PYTHON = r'''#!/usr/bin/env bash
printf '%s\n' "$*" >> "$CALLS_DIR/system"
if [ "$1" = "-m" ] && [ "$2" = "venv" ]; then
    mkdir -p "$3/bin"
    cp "$VENV_PYTHON_TEMPLATE" "$3/bin/python"
    chmod +x "$3/bin/python"
    exit 0
fi
echo "the machine's python3 was asked to run: $*" >&2
exit 97
'''

# The virtualenv's python: records its arguments; a pip call ends there, anything else runs for real.
VENV_PYTHON = r'''#!/usr/bin/env bash
printf '%s\n' "$*" >> "$CALLS_DIR/venv"
if [ "$1" = "-m" ] && [ "$2" = "pip" ]; then
    exit 0
fi
exec "$REAL_PYTHON" "$@"
'''


def _run_example(tree, env):
    return subprocess.run(["bash", os.path.join(tree, "scripts", "example.sh")], cwd=tree, env=env,
                          capture_output=True, text=True, timeout=300)


def test_the_example_script_installs_into_the_project_virtualenv_only(tmp_path):
    tree = tmp_path / "checkout"
    shutil.copytree(os.path.join(ROOT, "scripts"), tree / "scripts", ignore=shutil.ignore_patterns("__pycache__"))
    shutil.copytree(os.path.join(ROOT, "examples"), tree / "examples", ignore=shutil.ignore_patterns("__pycache__"))
    tools, calls = tmp_path / "bin", tmp_path / "calls"
    tools.mkdir()
    calls.mkdir()
    (tools / "python3").write_text(SYSTEM_PYTHON)
    (tools / "python3").chmod(0o755)
    template = tmp_path / "venv_python"
    template.write_text(VENV_PYTHON)
    # The stand-in comes first on PATH, so it is the python3 the script finds.
    path = os.pathsep.join([str(tools), os.environ.get("PATH", "")])
    env = {**os.environ, "PATH": path, "CALLS_DIR": str(calls), "VENV_PYTHON_TEMPLATE": str(template),
           "REAL_PYTHON": sys.executable, "PYTHONPATH": ROOT}
    env.pop("VIRTUAL_ENV", None)

    first = _run_example(tree, env)
    assert first.returncode == 0, first.stdout + first.stderr
    assert (calls / "system").read_text().splitlines() == ["-m venv .venv"]
    venv_calls = (calls / "venv").read_text().splitlines()
    installs = [c for c in venv_calls if c.startswith("-m pip install")]
    assert "-m pip install -q -e ." in installs, venv_calls
    assert venv_calls[-1] == "examples/quickstart.py", venv_calls
    assert "Creating the project virtualenv .venv" in first.stdout and "into .venv" in first.stdout
    direct = subprocess.run([sys.executable, os.path.join(ROOT, "examples", "quickstart.py")], cwd=tmp_path,
                            capture_output=True, text=True, timeout=300,
                            env={**os.environ, "PYTHONPATH": ROOT})
    assert direct.returncode == 0, direct.stderr
    assert direct.stdout.strip() and direct.stdout in first.stdout

    # Run again: the virtualenv is there, so the machine's python3 is not asked for anything.
    (calls / "system").unlink()
    again = _run_example(tree, env)
    assert again.returncode == 0, again.stdout + again.stderr
    assert not (calls / "system").exists()
    assert "Creating the project virtualenv" not in again.stdout
