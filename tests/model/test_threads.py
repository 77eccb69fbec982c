"""Threads sharing a model: a loader and readers finish, and every reader gets its own answers.

The run's length is ``SOVRA_THREAD_TEST_SECONDS`` (default 3 s; set it to 30
for a long run by hand). Every thread has a deadline and the test fails,
rather than hangs, when one does not finish.
"""

import os
import threading
import time

import pandas as pd
import pytest

from kelvo_duckdb.model import Model
from kelvo_duckdb.types import Integer, String

_SECONDS = float(os.environ.get("SOVRA_THREAD_TEST_SECONDS", "3"))
_BATCH = 40


@pytest.fixture(params=["memory", "file"])
def items(request, tmp_path):
    path = ":memory:" if request.param == "memory" else str(tmp_path / "threads.duckdb")
    m = Model("threads", db_path=path)
    Item = m.Concept("Item", identify_by={"id": Integer})
    m.Property(f"{Item} has {Integer:value}")
    yield m, Item
    m.close()


def test_loader_and_readers_finish_and_see_only_their_own_committed_rows(items):
    m, Item = items
    stop = time.monotonic() + _SECONDS
    errors = []
    loaded = []  # batches whose define() returned
    checks = {"query": 0, "sql": 0}

    def guarded(body):
        def run():
            try:
                body()
            except BaseException as exc:  # reported by the main thread
                errors.append(exc)
        return run

    def loader():
        batch = 0
        while time.monotonic() < stop:
            ids = range(batch * _BATCH, (batch + 1) * _BATCH)
            frame = pd.DataFrame({"id": list(ids), "value": [2 * i for i in ids]})
            rows = m.data(frame)
            m.define(Item.new(id=rows.id, value=rows.value))
            batch += 1
            loaded.append(batch)

    def query_reader():
        seen = 0
        while time.monotonic() < stop:
            i = Item.ref()
            df = m.where(i.value >= 0).select(i.id, i.value).to_df()
            assert df is not None
            ids = sorted(int(x) for x in df.iloc[:, 0])
            # Loads commit whole batches: a reader sees whole batches, never fewer than before.
            assert len(ids) % _BATCH == 0 and len(ids) >= seen, len(ids)
            assert ids == list(range(len(ids)))
            assert all(int(v) == 2 * int(k) for k, v in zip(df.iloc[:, 0], df.iloc[:, 1]))
            seen = len(ids)
            checks["query"] += 1

    def sql_reader(tag):
        def run():
            while time.monotonic() < stop:
                # A constant that is this thread's own: another thread's result would differ.
                rows = m.con.execute("SELECT ?::INTEGER AS tag, count(*), coalesce(sum(value - 2 * id), 0) "
                                     "FROM item", [tag]).fetchall()
                assert rows[0][0] == tag and rows[0][1] % _BATCH == 0 and rows[0][2] == 0, rows
                checks["sql"] += 1
        return run

    threads = [threading.Thread(target=guarded(loader), daemon=True),
               threading.Thread(target=guarded(query_reader), daemon=True)]
    threads += [threading.Thread(target=guarded(sql_reader(tag)), daemon=True) for tag in range(3)]
    for thread in threads:
        thread.start()
    deadline = stop + 30
    for thread in threads:
        thread.join(max(0.0, deadline - time.monotonic()))
    assert not [t for t in threads if t.is_alive()], "a thread is stuck (deadlock)"
    if errors:
        raise errors[0]
    assert loaded and checks["query"] > 0 and checks["sql"] > 0

    # Everything the loader committed is there, once.
    total = m.con.execute("SELECT count(*), count(DISTINCT id), sum(value - 2 * id) FROM item").fetchone()
    assert total == (len(loaded) * _BATCH, len(loaded) * _BATCH, 0)


def test_loads_from_several_threads_into_empty_tables_each_arrive_once(items):
    """Six threads load frames at once, the first loads into tables still empty: none is refused
    (no catalog write-write conflict) and every row is there once, as the frames hold it."""
    m, Item = items
    Tag = m.Concept("Tag", identify_by={"name": String})
    errors, frames = [], {}
    start = threading.Barrier(6)

    def loader(k):
        try:
            start.wait(30)
            for batch in range(8):
                ids = [k * 1000 + batch * 10 + i for i in range(10)]
                frame = pd.DataFrame({"id": ids, "value": [3 * i + k for i in ids], "tag": ["t%d_%d" % (k, batch)] * 10})
                rows = m.data(frame)
                m.define(Item.new(id=rows.id, value=rows.value))
                m.define(Tag.new(name=rows.tag))
                frames[k, batch] = frame
        except BaseException as exc:  # reported by the main thread
            errors.append(exc)

    threads = [threading.Thread(target=loader, args=(k,)) for k in range(6)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(120)
    assert not any(thread.is_alive() for thread in threads)
    assert errors == []
    expected = pd.concat(frames.values())
    stored = m.con.execute("SELECT id, value FROM item ORDER BY id").fetchall()
    assert stored == sorted(zip(expected["id"].tolist(), expected["value"].tolist()))
    assert sorted(r[0] for r in m.con.execute("SELECT name FROM tag").fetchall()) == sorted(set(expected["tag"]))


def test_a_threads_transaction_is_its_own(items):
    """Another thread neither sees nor ends a transaction this thread holds open."""
    m, Item = items
    m.define(Item.new(id=1, value=2))
    m.con.begin()
    m.con.execute("INSERT INTO item (id, value) VALUES (2, 4)")
    seen = []
    worker = threading.Thread(
        target=lambda: seen.append(m.con.execute("SELECT count(*) FROM item").fetchone()[0]))
    worker.start()
    worker.join(30)
    assert seen == [1]
    m.con.rollback()
    assert m.con.execute("SELECT count(*) FROM item").fetchone()[0] == 1


@pytest.mark.parametrize("bridge", [False, True], ids=["engine", "views"])
def test_loads_and_writes_from_threads_serialize_with_rules(tmp_path, bridge):
    """Frame loads from several threads while another writes a table the rules read: nothing refused or lost."""
    m = Model("threads_rules", db_path=":memory:")
    m.enable_fivm_bridge = bridge
    Node = m.Concept("Node", identify_by={"id": Integer})
    links = m.Relationship(f"{Node} links to {Node}")
    m.Relationship(f"{Node} reaches {Node}")
    nodes = 60
    m.define(Node.new(id=m.data(pd.DataFrame({"id": list(range(nodes))})).id))
    x, y, z = Node.ref("x"), Node.ref("y"), Node.ref("z")
    m.where(x.links_to(y)).define(x.reaches(y))
    m.where(x.links_to(y), y.reaches(z)).define(x.reaches(z))
    errors, loaded, written = [], [], []
    stop = time.monotonic() + _SECONDS

    def loader(worker):
        try:
            batch = 0
            while time.monotonic() < stop and batch < 6:
                # Each thread its own sources, so no two transactions write the same pair.
                sources = [worker * 10 + (batch * 4 + i) % 10 for i in range(4)]
                pairs = [(s, (s * 7 + 3) % nodes) for s in sources]
                frame = m.data(pd.DataFrame({"s": [a for a, _ in pairs], "t": [b for _, b in pairs]}))
                m.define(links(Node.lookup(id=frame.s), Node.lookup(id=frame.t)))
                a, b = Node.ref(), Node.ref()
                m.where(a.reaches(b), a.id == pairs[0][0]).select(b.id).to_df()
                loaded.extend(pairs)
                batch += 1
        except BaseException as exc:  # reported by the main thread
            errors.append(exc)

    def writer():
        try:
            i = 0
            while time.monotonic() < stop and i < 20:
                pair = (40 + i % 20, (i * 13 + 5) % nodes)
                m.con.execute("INSERT INTO rel_node_links_to_node VALUES (?, ?)", list(pair))
                written.append(pair)
                i += 1
        except BaseException as exc:
            errors.append(exc)

    threads = [threading.Thread(target=loader, args=(w,)) for w in range(4)] + [threading.Thread(target=writer)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(_SECONDS + 120)
    assert not any(t.is_alive() for t in threads)
    assert not errors, errors
    stored = set(m.con.execute("SELECT source_id, target_id FROM rel_node_links_to_node").fetchall())
    assert set(loaded) | set(written) == stored
    closure = set(m.con.execute(
        "WITH RECURSIVE r(s, t) AS (SELECT source_id, target_id FROM rel_node_links_to_node UNION "
        "SELECT l.source_id, r.t FROM rel_node_links_to_node l JOIN r ON l.target_id = r.s) SELECT s, t FROM r"
    ).fetchall())
    a, b = Node.ref(), Node.ref()
    got = {(int(s), int(t)) for s, t in m.where(a.reaches(b)).select(a.id, b.id).to_df().itertuples(index=False)}
    assert got == closure
    m.close()


_POOLS = """
import json, os, sys, warnings
import duckdb
from kelvo_duckdb.model import Model
warnings.simplefilter("ignore")
os.sched_setaffinity(0, set(sorted(%(cores)r)))
def threads(con):
    return con.execute("SELECT current_setting('threads')").fetchone()[0]
folder = sys.argv[1]
seen = {"plain duckdb": threads(duckdb.connect())}
seen["memory"] = threads(Model("memory").con)
seen["file"] = threads(Model("file", db_path=os.path.join(folder, "a.duckdb")).con)
seen["threads given"] = threads(Model("given", config={"threads": 3}).con)
# A file this process opened first keeps the pools its first connection gave it.
first = duckdb.connect(os.path.join(folder, "b.duckdb"), config={"allow_unsigned_extensions": "true"})
seen["file open already"] = threads(Model("shared", db_path=os.path.join(folder, "b.duckdb")).con)
seen["its first connection"] = threads(first)
print(json.dumps(seen))
"""


def test_a_models_database_runs_as_many_threads_as_the_process_has_cores(tmp_path):
    import json
    import subprocess
    import sys

    usable = sorted(os.sched_getaffinity(0))
    if len(usable) < 3 or len(usable) < (os.cpu_count() or 0):
        pytest.skip("needs a process free to run on all of at least three cores")
    cores = usable[:2]
    child = subprocess.run([sys.executable, "-c", _POOLS % {"cores": cores}, str(tmp_path)],
                           capture_output=True, text=True, timeout=300)
    assert child.returncode == 0, child.stderr[-3000:]
    seen = json.loads(child.stdout.strip().splitlines()[-1])
    machine = seen["plain duckdb"]
    # DuckDB's own default counts the machine's cores whatever the process is pinned to.
    assert machine > 2
    assert seen == {"plain duckdb": machine, "memory": 2, "file": 2, "threads given": 3,
                    "file open already": machine, "its first connection": machine}


def test_threads_that_end_leave_no_connection_open(items):
    """A server that runs each request on a thread of its own: every thread's cursor goes with it (or with
    the last result it handed on), so the database's connections do not pile up with the threads."""
    m, Item = items
    m.define(*[Item.new(id=i, value=i * 10) for i in range(5)])
    i = Item.ref()
    m.where(i.value > 0).select(i.id).to_df()
    open_now = "SELECT count FROM duckdb_connection_count()"
    before = m.con.execute(open_now).fetchall()[0][0]
    answers, handed, errors = [], [], []

    def request(k):
        try:
            answers.append(sorted(m.where(i.value > 10 * (k % 4)).select(i.id).to_df()["id"]))
            if k % 10 == 0:
                handed.append(m.con.execute("SELECT sum(value) FROM item"))  # fetched after the thread ends
        except BaseException as exc:  # reported by the main thread
            errors.append(exc)

    for start in range(0, 40, 8):
        threads = [threading.Thread(target=request, args=(k,)) for k in range(start, start + 8)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join(30)
    assert not errors and len(answers) == 40
    assert sorted(map(tuple, answers)) == sorted(tuple(range(k % 4 + 1, 5)) for k in range(40))
    # A result handed on keeps its cursor until it is fetched and let go.
    assert [result.fetchall() for result in handed] == [[(100,)]] * len(handed)
    handed.clear()
    import gc
    gc.collect()
    assert m.con.execute(open_now).fetchall()[0][0] == before
