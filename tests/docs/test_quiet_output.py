"""What the package writes to standard output and standard error on its own.

Each case runs in a fresh interpreter, as a user's program would, and reads
both streams as that program's caller sees them.
"""

import json
import os
import subprocess
import sys
import textwrap

import pytest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
TESTS = os.path.join(ROOT, "tests", "support")


def run_python(code, cwd=ROOT, args=(), timeout=300):
    env = dict(os.environ, PYTHONPATH=ROOT + os.pathsep + TESTS)
    env.pop("SOVRA_DB_PATH", None)
    return subprocess.run([sys.executable, *args] if args else [sys.executable, "-c", textwrap.dedent(code)],
                          cwd=cwd, env=env, capture_output=True, text=True, timeout=timeout)


TWO_MODELS = """
    {setup}
    from kelvo_duckdb.model import Model
    a, b = Model(), Model()
    assert a.extension_loaded and b.extension_loaded
"""

MODEL_CASES = [
    # logging set-up in the user's program, expected stderr lines that start with "LOADED SOVRA FROM: "
    ("", 0),
    ("import logging; logging.basicConfig(level=logging.WARNING)", 0),
    ("import logging; logging.basicConfig(level=logging.INFO, format='%(name)s %(message)s')", 2),
]


@pytest.mark.parametrize("setup, loaded_lines", MODEL_CASES)
def test_constructing_models_writes_nothing_to_standard_output(sovra_extension_path, setup, loaded_lines):
    done = run_python(TWO_MODELS.format(setup=setup))
    assert done.returncode == 0, done.stderr
    assert done.stdout == ""
    loaded = [line for line in done.stderr.splitlines() if "LOADED SOVRA FROM: " in line]
    assert len(loaded) == loaded_lines
    # When asked for, the line keeps its text and names the package's logger.
    assert all(line.startswith("kelvo_duckdb LOADED SOVRA FROM: /") for line in loaded)


def _example_shop_orders():
    """The orders of the example's shop, counted by SQL over its own model (built here: no program of its own)."""
    import importlib.util

    spec = importlib.util.spec_from_file_location("quiet_output_shop", os.path.join(ROOT, "examples", "nlq", "shop.py"))
    shop = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(shop)
    try:
        return shop.model.con.execute('SELECT count(*) FROM "order"').fetchone()[0]
    finally:
        shop.model.close()


@pytest.mark.parametrize("fmt", ["json", "table"])
def test_the_question_command_prints_only_its_answer(sovra_extension_path, fmt):
    done = run_python(None, cwd=os.path.join(ROOT, "examples", "nlq"), args=(
        "-m", "kelvo_duckdb.nlq", "ask", "How many orders?", "--model", "shop:model",
        "--generate-fn", "shop:scripted", "--format", fmt))
    assert done.returncode == 0, done.stderr
    orders = _example_shop_orders()
    if fmt == "json":
        assert json.loads(done.stdout) == [{"orders": orders}]
    else:
        assert done.stdout.splitlines() == ["orders", "------", str(orders).ljust(6)]


GNN_PREDICTIONS = """
    import gnn_papers
    from kelvo_duckdb.model import Model
    from kelvo_duckdb.reasoners.predictive.predictive import GNN

    w = gnn_papers.build(Model())
    gnn = GNN(graph=w.graph, property_transformer=gnn_papers.transformer(w),
              train=gnn_papers.split_query(w, "train", "label"),
              validation=gnn_papers.split_query(w, "val", "label"), n_epochs=5)
    gnn.fit()
    gnn.predictions(w.paper)
    rows = w.model.con.execute('SELECT count(*) FROM "sovra_pred_' + gnn.gnn_name + '"').fetchone()[0]
    assert rows == 12, rows
"""


def test_network_predictions_are_silent(sovra_extension_path):
    done = run_python(GNN_PREDICTIONS)
    assert done.returncode == 0, done.stderr
    assert (done.stdout, done.stderr) == ("", "")


PROGRESS_PROGRAM = """
    from kelvo_duckdb.model import Model
    from kelvo_duckdb.progress import Progress
    m = Model()
    print(m.con.execute("SELECT current_setting('enable_progress_bar')").fetchone()[0])
    work = Progress("work", 3)
    for done in (1, 2, 3):
        work.update(done)
    work.close()
"""


@pytest.mark.parametrize("terminal", [True, False], ids=["terminal", "pipe"])
def test_progress_is_shown_in_a_terminal_only(sovra_extension_path, terminal):
    import pty
    import select

    env = dict(os.environ, PYTHONPATH=ROOT)
    env.pop("SOVRA_DB_PATH", None)
    master, slave = pty.openpty() if terminal else (None, subprocess.PIPE)
    try:
        done = subprocess.run([sys.executable, "-c", textwrap.dedent(PROGRESS_PROGRAM)], cwd=ROOT, env=env,
                              stdout=subprocess.PIPE, stderr=slave, text=True, timeout=300)
        shown = ""
        if terminal:
            while select.select([master], [], [], 0.5)[0]:
                chunk = os.read(master, 4096)
                if not chunk:
                    break
                shown += chunk.decode()
        else:
            shown = done.stderr
    finally:
        if terminal:
            os.close(master)
            os.close(slave)
    assert done.returncode == 0
    assert done.stdout.split() == [str(terminal)]
    assert ("work: 3/3" in shown) is terminal
    if not terminal:
        assert shown == ""
