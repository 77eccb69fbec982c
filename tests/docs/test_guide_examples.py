"""The user guide's examples: each runs as a script and checks its answers against its own oracle.

The guide shows every script whole, so what a reader copies is what runs here.
"""

import os
import re
import subprocess
import sys

import pytest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
GUIDE = os.path.join(ROOT, "docs", "guide.md")
EXAMPLES = os.path.join(ROOT, "examples", "guide")
SCRIPTS = sorted(f for f in os.listdir(EXAMPLES) if f.endswith(".py"))

# What each script prints that shows its answer (the scripts assert the answers themselves).
PRINTED = {
    "declare_load_query.py": ["Oslo     80.5", "SELECT ", "name  spent\n Ann   65.0\n  Bo   30.0"],
    "set_operations.py": [" no  total\n  1   25.0\n  2   40.0\n  4   60.0\n  4   60.0", " total  rows\n 185.0     4",
                          " most_doubled  orders\n        120.0       5"],
    "rules_and_recursion.py": [" id  dist", "  4   7.0", " roads_out  towns\n         1      4\n         2      1"],
    "requirements.py": ["met: ['a', 'b', 'c', 'd']", "Requirement 'price_not_negative' violated",
                        "category  sum\n    toys  9.5"],
    "incremental_views.py": ["10 pairs before, 21 after"],
    "paths.py": ["[(1, 2, 3, 4), (1, 3, 4)]", "src  dst  length", "  6 [links_to, ferries_to]"],
    "graph_algorithms.py": ["handle  pagerank"],
    "optimisation.py": ["OPTIMAL 32.5", "stocked: [2, 4]"],
    "graph_network.py": ["validation accuracy: "],
    "tabular_prediction.py": [" id predicted_label\n  0           basic\n", "__single_series__"],
    "questions.py": ["[{'name': 'Ann', 'spent': 22.5}, {'name': 'Bo', 'spent': 7.0}]"],
}


def test_every_capability_has_a_script_and_the_guide_shows_each_whole():
    assert SCRIPTS == sorted(PRINTED)
    with open(GUIDE) as f:
        guide = f.read()
    blocks = re.findall(r"`examples/guide/([\w.]+)`:\n\n```python\n(.*?)\n```", guide, re.S)
    assert sorted(name for name, _ in blocks) == SCRIPTS
    for name, code in blocks:
        with open(os.path.join(EXAMPLES, name)) as f:
            assert code == f.read().rstrip("\n"), name
    with open(os.path.join(ROOT, "README.md")) as f:
        assert "docs/guide.md" in f.read()


@pytest.mark.parametrize("script", SCRIPTS)
def test_the_example_runs_and_its_answers_hold(sovra_extension_path, tmp_path, script):
    env = dict(os.environ, PYTHONPATH=ROOT, OMP_NUM_THREADS="2")
    env.pop("SOVRA_DB_PATH", None)
    done = subprocess.run([sys.executable, os.path.join(EXAMPLES, script)], cwd=str(tmp_path), env=env,
                          capture_output=True, text=True, timeout=600)
    assert done.returncode == 0, done.stderr[-3000:]
    for text in PRINTED[script]:
        assert text in done.stdout, (text, done.stdout)
    assert "LOADED " not in done.stdout
