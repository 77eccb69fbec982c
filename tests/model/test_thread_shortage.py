"""Models start and answer on a machine that has run out of threads.

A process that keeps many databases open can find the machine out of threads (PIDs): DuckDB then runs
a database with fewer worker threads than it asked for and tries to start the rest after every
statement. Under DuckDB 2 that attempt stops and joins every worker, so a statement the extension
finished on a worker thread (while it loaded, or inside one of its calls) joined the thread it ran on:
the load failed with "Resource deadlock avoided", and the pool it left behind aborted the process at a
later statement. Plain DuckDB keeps answering in that state, and so must a model.

The shortage is real to the process: a preloaded shim (tests/support/thread_limit.c) makes
pthread_create fail with EAGAIN past a thread count, as the kernel does when the machine has no PID
left; the child process opens models one after the other, keeping every third one, and each answers a
query whose rows pandas computes from the same facts (the oracle).
"""

import json
import os
import shutil
import subprocess
import sys
import textwrap

import pytest

SHIM_SOURCE = os.path.join(os.path.dirname(os.path.dirname(__file__)), "support", "thread_limit.c")

CHILD = textwrap.dedent("""
    import json, os, sys
    import pandas as pd
    from kelvo_duckdb.model import Model
    from kelvo_duckdb.types import Float, Integer

    starts, threads_above = int(sys.argv[1]), int(sys.argv[2])
    # From here on the process may have this many threads more than its imports started.
    os.environ["SOVRA_TEST_THREAD_LIMIT"] = str(len(os.listdir("/proc/self/task")) + threads_above)
    kept, report = [], []
    for i in range(starts):
        entry = {"start": i}
        try:
            m = Model("shortage%d" % i)
            Item = m.Concept("Item", identify_by={"id": Integer})
            m.Property(f"{Item} has {Float:price}")
            facts = pd.DataFrame({"id": range(6), "price": [float(k * (i + 1)) for k in range(6)]})
            rows = m.data(facts)
            m.define(Item.new(id=rows.id, price=rows.price))
            it = Item.ref()
            got = m.where(it.price > 4.0).select(it.id, it.price).to_df()
            entry["got"] = sorted(map(list, got.itertuples(index=False, name=None)))
            want = facts[facts.price > 4.0]
            entry["want"] = sorted(map(list, want.itertuples(index=False, name=None)))
            if i % 3:
                m.close()
            else:
                kept.append(m)
        except Exception as exc:
            entry["error"] = "%s: %s" % (type(exc).__name__, exc)
        report.append(entry)
    for m in kept:
        m.close()
    print(json.dumps(report))
""")


@pytest.fixture(scope="module")
def thread_limit_shim(tmp_path_factory):
    compiler = shutil.which("cc") or shutil.which("gcc")
    if compiler is None:
        pytest.skip("a C compiler builds the thread-limit shim")
    shim = str(tmp_path_factory.mktemp("shim") / "thread_limit.so")
    subprocess.run([compiler, "-shared", "-fPIC", "-O1", "-o", shim, SHIM_SOURCE, "-ldl"], check=True)
    return shim


def test_models_start_and_answer_while_the_machine_refuses_new_threads(thread_limit_shim, tmp_path):
    refusals = tmp_path / "refusals"
    env = dict(os.environ, LD_PRELOAD=thread_limit_shim, SOVRA_TEST_THREAD_REFUSALS=str(refusals))
    child = subprocess.run([sys.executable, "-c", CHILD, "36", "100"], env=env, capture_output=True,
                           text=True, timeout=600)
    assert child.returncode == 0, "the child process died (%d): %s" % (child.returncode, child.stderr[-3000:])
    report = json.loads(child.stdout.strip().splitlines()[-1])
    assert refusals.exists() and refusals.stat().st_size > 0, "no thread was refused: the test saw no shortage"
    failed = [entry for entry in report if "error" in entry]
    assert not failed, failed
    assert len(report) == 36
    for entry in report:
        assert entry["got"] == entry["want"], entry
