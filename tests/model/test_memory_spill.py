"""In-memory models of two processes in one working directory that outgrow their memory at the same time.

A database that outgrows its memory limit spills blocks to files of a temporary directory and reads them
back. Each process here is a program of its own (started with ``python -c``) that opens a model in memory,
lowers its memory limit through ``m.con`` and runs an aggregate whose groups cannot fit, both at once in the
same working directory: each must answer the sums arithmetic gives, and leave no spilled file behind.
"""

import json
import os
import subprocess
import sys
import textwrap

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

ROWS = 8_000_000
GROUPS = 2_000_000

_CHILD = textwrap.dedent(
    """
    import json, os, sys, time, warnings
    sys.path.insert(0, sys.argv[1])
    from kelvo_duckdb.model import Model

    name, other = sys.argv[2], sys.argv[3]
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        m = Model("spill_" + name)
    m.con.execute("SET memory_limit = '32MB'")
    m.con.execute("SET threads = 1")
    m.con.execute("SET preserve_insertion_order = false")
    # Both processes start their aggregate together.
    open("ready-" + name, "w").close()
    deadline = time.monotonic() + 120
    while not os.path.exists("ready-" + other) and time.monotonic() < deadline:
        time.sleep(0.01)
    try:
        rows = m.con.execute(
            "SELECT sum(s)::VARCHAR, count(*) FROM (SELECT range %% %d AS g, sum(range) AS s FROM range(%d) "
            "GROUP BY g)").fetchall()
        print(json.dumps({"rows": [list(r) for r in rows]}))
    except Exception as exc:
        print(json.dumps({"error": "%%s: %%s" %% (type(exc).__name__, exc)}))
    m.close()
    """
) % (GROUPS, ROWS)


def test_two_processes_whose_models_spill_at_once_each_answer_their_own_rows(tmp_path):
    env = {k: v for k, v in os.environ.items() if k != "SOVRA_DB_PATH"}
    children = [subprocess.Popen([sys.executable, "-c", _CHILD, ROOT, name, other], cwd=tmp_path, env=env,
                                 stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
                for name, other in (("a", "b"), ("b", "a"))]
    answers = []
    for child in children:
        out, err = child.communicate(timeout=300)
        assert child.returncode == 0, err[-3000:]
        answers.append(json.loads(out.strip().splitlines()[-1]))
    # sum(0 .. ROWS - 1) over GROUPS groups.
    expected = {"rows": [[str(ROWS * (ROWS - 1) // 2), GROUPS]]}
    assert answers == [expected, expected]
    left = [os.path.join(top, name) for top, _dirs, names in os.walk(tmp_path) for name in names]
    assert sorted(os.path.relpath(path, tmp_path) for path in left) == ["ready-a", "ready-b"]
