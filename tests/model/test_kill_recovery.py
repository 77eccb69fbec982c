"""A writer killed outright (kill -9) leaves a database file that opens, holding every acknowledged load.

Every case's file is written by a real process that is then killed, and opened
again in fresh processes, once with plain DuckDB (no extension loaded) and once
with ``Model``: within one process DuckDB would hand back the still-open
database and hide a log it cannot replay. A group's files are reopened by one
reader per opener, each file on a connection of its own.

- Schema changes: a table whose ``id`` carries an expression (a fresh text per
  row for a concept without identity, a joined text for a composite identity)
  gets a column, a NOT NULL or a flag while another thread of the model holds
  a transaction open, so no checkpoint can write the change into the file
  before the kill: DuckDB must be able to replay the log as it stands.
- Column changes: plain DuckDB tables of each shape whose ALTER TABLE the
  log cannot replay (a default calling a function, a generated column, a
  CHECK) get a column added, made NOT NULL or dropped, and the writer is
  killed before any checkpoint (one writer makes every case's file, each
  on a connection it keeps open until the kill).
- Loads: the writer is killed right after ``define()`` returned; every load
  from a frame or a table, look-ups included, is in the file.
- Random kills: writers killed at random moments of each phase (loads, rule
  evaluation, transactions through ``m.con``, incremental-view updates, solves,
  graph calls, checkpoints), a phase's kills spread over its whole window; every
  file opens and holds what was acknowledged (one reader per opener reopens them
  all once every writer is dead).
- The writers' pids: a writer that gets the pid of one that has ended is still
  running until it is killed, and killing an ended writer signals no process
  that has its pid since (on a busy machine pids come round again within minutes).
"""

import importlib.util
import json
import os
import signal
import subprocess
import sys
import textwrap

import pandas as pd
import pytest

import forked

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


def _environment():
    env = dict(os.environ, PYTHONPATH=ROOT)
    env.pop("SOVRA_DB_PATH", None)
    return env


_READER = textwrap.dedent(
    """
    import json, sys
    opener, jobs = sys.argv[1], json.loads(sys.argv[2])
    if opener == "model":
        sys.path.insert(0, sys.argv[3])
        from kelvo_duckdb.model import Model
    else:
        import duckdb
    found, kept = {}, []
    # Each file in a connection of its own, all kept open: one file's log replayed, or not, has no
    # bearing on the next's.
    for path, queries in jobs.items():
        try:
            con = Model("reopened", db_path=path).con if opener == "model" else duckdb.connect(path)
            kept.append(con)
            for (name,) in con.execute("SELECT table_name FROM duckdb_tables() WHERE NOT internal").fetchall():
                con.execute('SELECT count(*) FROM "%s"' % name.replace('"', '""')).fetchall()
            found[path] = {q: con.execute(q).fetchall() for q in queries}
        except Exception as exc:
            found[path] = {"error": "%s: %s" % (type(exc).__name__, exc)}
    print(json.dumps(found, default=str))
    """
)


# The readers are forked from servers that have imported what they import (``forked``): each is a process
# of its own that has opened no database before (the plain reader's server imports DuckDB alone).
_READER_PRELOAD = {"plain": ["duckdb"], "model": ["kelvo_duckdb.model"]}


def _reopen_all(jobs, openers):
    """{opener: {path: {query: rows}}}: every file of ``jobs`` ({path: queries}) read in one fresh process
    per opener (plain DuckDB, Model), none of them the process that wrote it."""
    answers = {}
    for opener in openers:
        done = forked.run(_READER, [opener, json.dumps(jobs), ROOT], 300, _READER_PRELOAD[opener],
                          env=_environment())
        answers[opener] = (done.returncode, done.stderr[-3000:],
                           json.loads(done.stdout.strip().splitlines()[-1]) if done.returncode == 0 else None)
    return answers


def _reopened(answers, path):
    """{query: rows} of ``path`` as each opener read it; all openers must agree."""
    found = []
    for opener, (returncode, stderr, read) in answers.items():
        assert returncode == 0, (opener, stderr)
        assert "error" not in read[path], (opener, read[path])
        found.append(read[path])
    assert all(answer == found[0] for answer in found)
    return found[0]


def _run_writer(script, *args):
    """The writer's process run to its end (its kill): returncode, stdout and stderr. A process of its own,
    forked from one that has already imported what the writers import (the bench's server)."""
    returncode, stdout, stderr = _bench().run_writer(script, args, timeout=300)
    return subprocess.CompletedProcess([script] + list(args), returncode, stdout, stderr)


def _acknowledged(done, path=None):
    """The writer was killed after it acknowledged its case (the one of ``path``, when it wrote several)."""
    assert done.returncode == -9, done.stderr[-3000:]
    lines = done.stdout.strip().splitlines()
    if path is None:
        assert lines[-1] == "acknowledged", (done.stdout[-3000:], done.stderr[-3000:])
    else:
        assert "acknowledged " + path in lines, (done.stdout[-3000:], done.stderr[-3000:])


@pytest.fixture(scope="module")
def killed(tmp_path_factory):
    """group -> what its writers and readers did, each group's processes run once (on one worker)."""
    runs = {}

    def run(group):
        if group not in runs:
            try:
                runs[group] = _GROUPS[group](tmp_path_factory.mktemp(group.replace(" ", "_")))
            except subprocess.TimeoutExpired as exc:
                # A process that hangs fails every case of its group once, not once per case.
                runs[group] = exc
        if isinstance(runs[group], subprocess.TimeoutExpired):
            pytest.fail("a process of the %s cases hung: %s" % (group, runs[group]))
        return runs[group]

    return run


_SCHEMA_WRITER = textwrap.dedent(
    """
    import os, sys, threading
    sys.path.insert(0, {root!r})
    import pandas as pd
    from kelvo_duckdb.model import Model
    from kelvo_duckdb.types import Float, Integer, String

    case, path = sys.argv[1], sys.argv[2]
    m = Model("kills", db_path=path)
    Note = m.Concept("Note")
    Cust = m.Concept("Cust", identify_by={{"region": String, "number": Integer}})
    m.Property(f"{{Cust}} has {{String:name}}")
    rows = m.data(pd.DataFrame({{"region": ["n", "e"], "number": [1, 2], "name": ["a", "b"]}}))
    m.define(Cust.new(region=rows.region, number=rows.number, name=rows.name))
    m.define(Note.new())

    # Another thread holds a transaction open: DuckDB refuses every checkpoint meanwhile.
    held, done = threading.Event(), threading.Event()
    def hold():
        m.con.begin()
        m.con.execute("SELECT count(*) FROM cust").fetchall()
        held.set()
        done.wait()
    threading.Thread(target=hold, daemon=True).start()
    held.wait()

    if case == "property of a concept without identity":
        m.Property(f"{{Note}} has {{String:text}}")
    elif case == "property of a composite identity":
        m.Property(f"{{Cust}} has {{Float:score}}")
    elif case == "required property":
        Tag = m.Concept("Tag")
        m.Property(f"{{Tag}} has {{Integer:rank}}", required=True)
        m.define(Tag.new(rank=3))
    elif case == "flag":
        m.Relationship(f"{{Cust}} is active")
    elif case == "reference":
        m.Property(f"{{Note}} about {{Cust:subject}}")
    elif case in ("unkeyed constraint", "constraint of two keys"):
        from kelvo_duckdb.reasoners.prescriptive import Problem
        Item = m.Concept("Item", identify_by={{"code": Integer}})
        m.Property(f"{{Item}} has {{Float:qty}}")
        p = Problem(m)
        p.solve_for(Item.qty, lower=0, upper=10)
        keys = {{"code": Integer, "slot": Integer}} if case == "constraint of two keys" else None
        p.satisfy(Item.qty <= 3, name="cap", keyed_by=keys)
    m.define(Cust.new(region="w", number=3, name="c"))
    print("acknowledged", flush=True)
    os.kill(os.getpid(), 9)
    """
)

_ROWS = "SELECT region, number, id, name FROM cust ORDER BY number"
_KEPT = [["n", 1, "n_1", "a"], ["e", 2, "e_2", "b"], ["w", 3, "w_3", "c"]]


_SCHEMA_CASES = [
    ("property of a concept without identity", "note", ["id", "text"]),
    ("property of a composite identity", "cust", ["region", "number", "id", "name", "score"]),
    ("required property", "tag", ["id", "rank"]),
    ("flag", "cust", ["region", "number", "id", "name", "is_active"]),
    ("reference", "note", ["id", "subject_id"]),
    ("unkeyed constraint", "cap", ["id", "in_conflict", "shadow_price"]),
    ("constraint of two keys", "cap", ["code", "slot", "id", "in_conflict", "shadow_price"]),
]


def _shape_query(table):
    return ("SELECT column_name, is_nullable FROM duckdb_columns() WHERE table_name = '%s' "
            "ORDER BY column_index" % table)


def _schema_group(directory):
    """Each case's writer, killed once acknowledged, then the two readers over every case's file."""
    writers, jobs = {}, {}
    for case, table, _columns in _SCHEMA_CASES:
        path = str(directory / ("%d.duckdb" % len(writers)))
        writers[case] = (path, _run_writer(_SCHEMA_WRITER.format(root=ROOT), case, path))
        jobs[path] = [_shape_query(table), _ROWS, "SELECT count(*) FROM note"]
    return writers, _reopen_all(jobs, ("plain", "model"))


# The cases of one group share its readers, so they run on one worker.
@pytest.mark.xdist_group("kill recovery schema")
@pytest.mark.parametrize("case, table, columns", _SCHEMA_CASES)
def test_a_schema_change_is_replayed_from_the_log_after_a_kill(killed, case, table, columns):
    writers, answers = killed("schema")
    path, done = writers[case]
    _acknowledged(done)
    shape = _shape_query(table)
    found = _reopened(answers, path)
    assert [name for name, _ in found[shape]] == columns
    # The rows written before and after the change, identities included, are all there.
    assert found[_ROWS] == _KEPT
    assert found["SELECT count(*) FROM note"] == [[1]]
    if case == "required property":
        assert dict(found[shape])["rank"] is False


_SHAPE_WRITER = textwrap.dedent(
    """
    import json, os, sys
    sys.path.insert(0, {root!r})
    import duckdb
    from kelvo_duckdb.table_rebuild import add_column, drop_column, set_not_null

    # Every case's file, each changed on a connection of its own; all of them stay open until the kill,
    # so no close checkpoints any of them.
    kept = []
    for created, change, path in json.loads(sys.argv[1]):
        try:
            con = duckdb.connect(path)
            kept.append(con)
            con.execute(created)
            con.execute("CREATE INDEX t_b ON t (b)")
            con.execute("COMMENT ON TABLE t IS 'kept'")
            con.execute("INSERT INTO t (a, b) VALUES ('x_1', 1), ('y', 2)")
            con.execute("CHECKPOINT")
            if change == "add":
                add_column(con, "t", "c", "DOUBLE")
            elif change == "add with a default":
                add_column(con, "t", "c", "BOOLEAN", default_sql="false")
            elif change == "not null":
                set_not_null(con, "t", "b")
            elif change == "drop":
                add_column(con, "t", "c", "DOUBLE")
                drop_column(con, "t", "c")
            con.execute("INSERT INTO t (a, b) VALUES ('z', 3)")
            print("acknowledged", path, flush=True)
        except Exception as exc:
            print(path, "failed:", type(exc).__name__, exc, file=sys.stderr, flush=True)
    os.kill(os.getpid(), 9)
    """
)

_TABLES = {
    "a fresh text per row": "CREATE TABLE t (id VARCHAR DEFAULT (uuid()::VARCHAR), a VARCHAR, b INTEGER, PRIMARY KEY (id))",
    "a joined identity": ("CREATE TABLE t (a VARCHAR, b INTEGER, id VARCHAR GENERATED ALWAYS AS "
                          "(concat_ws('_', replace(a, '_', '\\_'), CAST(b AS VARCHAR))), PRIMARY KEY (a, b))"),
    "a check": "CREATE TABLE t (a VARCHAR CHECK (length(a) > 0), b INTEGER)",
}


_CHANGES = ["add", "add with a default", "not null", "drop"]
_COLUMNS = "SELECT column_name, is_nullable FROM duckdb_columns() WHERE table_name = 't' ORDER BY column_index"
_ROWS_OF_T = "SELECT a, b FROM t ORDER BY b"
_COMMENT_AND_INDEXES = ("SELECT (SELECT comment FROM duckdb_tables() WHERE table_name = 't'), "
                        "(SELECT list(index_name) FROM duckdb_indexes() WHERE table_name = 't')")


def _ids_query(table):
    return "SELECT id FROM t ORDER BY b" if table != "a check" else "SELECT 1"


def _shape_group(directory):
    """One writer makes every case's file and is killed once all are acknowledged; one plain reader
    reopens them all."""
    paths, jobs = {}, {}
    for table in sorted(_TABLES):
        for change in _CHANGES:
            paths[table, change] = path = str(directory / ("%d.duckdb" % len(paths)))
            jobs[path] = [_COLUMNS, _ROWS_OF_T, _COMMENT_AND_INDEXES, _ids_query(table)]
    cases = [[_TABLES[table], change, path] for (table, change), path in paths.items()]
    done = _run_writer(_SHAPE_WRITER.format(root=ROOT), json.dumps(cases))
    return paths, done, _reopen_all(jobs, ("plain",))


@pytest.mark.xdist_group("kill recovery column changes")
@pytest.mark.parametrize("change", _CHANGES)
@pytest.mark.parametrize("table", sorted(_TABLES))
def test_a_column_change_of_a_table_with_an_expression_replays_from_the_log(killed, table, change):
    """DuckDB cannot replay an ALTER TABLE of these tables; no checkpoint runs between the change and the kill."""
    paths, done, answers = killed("column changes")
    path = paths[table, change]
    _acknowledged(done, path)
    columns, rows, kept, ids = _COLUMNS, _ROWS_OF_T, _COMMENT_AND_INDEXES, _ids_query(table)
    found = _reopened(answers, path)
    assert found[rows] == [["x_1", 1], ["y", 2], ["z", 3]]
    assert found[kept] == [["kept", ["t_b"]]]
    before = {"a fresh text per row": ["id", "a", "b"], "a joined identity": ["a", "b", "id"],
              "a check": ["a", "b"]}[table]
    added = ["c"] if change in ("add", "add with a default") else []
    assert [name for name, _ in found[columns]] == before + added
    assert dict(found[columns])["b"] is (change != "not null" and table != "a joined identity")
    if table == "a joined identity":
        assert found[ids] == [["x\\_1_1"], ["y_2"], ["z_3"]]
    elif table == "a fresh text per row":
        assert len({i for (i,) in found[ids]}) == 3


_LOAD_WRITER = textwrap.dedent(
    """
    import json, os, sys
    sys.path.insert(0, {root!r})
    import pandas as pd
    from kelvo_duckdb.model import Model
    from kelvo_duckdb.types import Float, Integer, String

    case, path, people, orders = sys.argv[1], sys.argv[2], json.loads(sys.argv[3]), json.loads(sys.argv[4])
    m = Model("kills", db_path=path)
    Person = m.Concept("Person", identify_by={{"id": Integer}})
    Order = m.Concept("Order", identify_by={{"id": Integer}})
    m.Property(f"{{Person}} has {{String:name}}")
    m.Property(f"{{Order}} has {{Float:total}}")
    m.Property(f"{{Order}} placed by {{Person:customer}}")
    knows = m.Relationship(f"{{Person}} knows {{Person:friend}}")
    p = m.data(pd.DataFrame(people))
    m.define(Person.new(id=p.id, name=p.name))
    f = m.data(pd.DataFrame(orders))
    if case == "entity with a look-up":
        m.define(Order.new(id=f.oid, total=f.total, customer=Person.lookup(id=f.cust)))
    elif case == "entity with a look-up from a table":
        t = m.Table(f._wrapper_name)
        m.define(Order.new(id=t.oid, total=t.total, customer=Person.lookup(id=t.cust)))
    elif case == "entity with arithmetic and a look-up":
        m.define(Order.new(id=f.oid, total=f.total * 2, customer=Person.lookup(id=f.cust)))
    elif case == "entity with arithmetic from a table":
        t = m.Table(f._wrapper_name)
        m.define(Order.new(id=t.oid, total=t.total * 2, customer=Person.lookup(id=t.cust)))
    elif case == "entity with a literal look-up":
        m.define(*[Order.new(id=o, total=t, customer=Person.lookup(id=c))
                   for o, t, c in zip(orders["oid"], orders["total"], orders["cust"])])
    elif case == "relationship from a frame":
        m.define(knows(Person.lookup(id=f.src), Person.lookup(id=f.cust)))
    elif case == "look-up set on existing entities":
        m.define(*[Order.new(id=o) for o in orders["oid"]])
        m.define(Order.lookup(id=f.oid).customer(Person.lookup(id=f.cust)))
    print("acknowledged", flush=True)
    os.kill(os.getpid(), 9)
    """
)

_PEOPLE = {"id": [0, 1, 2], "name": ["ann", "bob", "cy"]}
_ORDERS = {"oid": [10, 11, 12, 13], "total": [1.5, 2.5, 3.5, 4.5], "cust": [2, 0, 2, 1], "src": [0, 1, 1, 0]}


def _expected(case):
    """The rows each load must leave, worked out with pandas from the frames."""
    people, orders = pd.DataFrame(_PEOPLE), pd.DataFrame(_ORDERS)
    if case == "relationship from a frame":
        pairs = pd.DataFrame({"source": orders.src, "target": orders.cust}).drop_duplicates()
        return sorted(map(list, pairs.itertuples(index=False)))
    joined = orders.merge(people, left_on="cust", right_on="id")
    if case == "look-up set on existing entities":
        return sorted([int(o), None, int(c)] for o, c in zip(joined.oid, joined.id))
    times = 2 if "arithmetic" in case else 1
    return sorted([int(o), float(t) * times, int(c)] for o, t, c in zip(joined.oid, joined.total, joined.id))


_LOAD_CASES = [
    "entity with a look-up",
    "entity with a look-up from a table",
    "entity with arithmetic and a look-up",
    "entity with arithmetic from a table",
    "entity with a literal look-up",
    "relationship from a frame",
    "look-up set on existing entities",
]


def _loaded_query(case):
    if case == "relationship from a frame":
        return "SELECT source_id, target_id FROM rel_person_friend_person ORDER BY ALL"
    return 'SELECT id, total, customer_id FROM "order" ORDER BY ALL'


def _load_group(directory):
    """Each case's writer, killed right after its define() returned, then the two readers over every file."""
    writers, jobs = {}, {}
    for case in _LOAD_CASES:
        path = str(directory / ("%d.duckdb" % len(writers)))
        writers[case] = (path, _run_writer(_LOAD_WRITER.format(root=ROOT), case, path, json.dumps(_PEOPLE),
                                           json.dumps(_ORDERS)))
        jobs[path] = [_loaded_query(case), "SELECT id, name FROM person ORDER BY id"]
    return writers, _reopen_all(jobs, ("plain", "model"))


_GROUPS = {"schema": _schema_group, "column changes": _shape_group, "loads": _load_group}


@pytest.mark.xdist_group("kill recovery loads")
@pytest.mark.parametrize("case", _LOAD_CASES)
def test_a_load_is_in_the_file_when_define_returns(killed, case):
    writers, answers = killed("loads")
    path, done = writers[case]
    _acknowledged(done)
    query = _loaded_query(case)
    found = _reopened(answers, path)
    assert found[query] == _expected(case)
    assert found["SELECT id, name FROM person ORDER BY id"] == [[0, "ann"], [1, "bob"], [2, "cy"]]


def _bench():
    """The kill bench, loaded once: its writers' server serves every writer of the module."""
    if "bench_kills" not in _LOADED:
        spec = importlib.util.spec_from_file_location("bench_kills", os.path.join(ROOT, "bench", "bench_kills.py"))
        module = importlib.util.module_from_spec(spec)
        spec.loader.exec_module(module)
        _LOADED["bench_kills"] = module
    return _LOADED["bench_kills"]


_LOADED = {}


# Long: a worker of its own, beside the rest of the suite (a kill may land at any moment, so a loaded
# machine only moves the moments). A file plain DuckDB refuses with a checksum mismatch after a kill in the
# checkpoint phase is DuckDB's own: its CHECKPOINT writes a metadata block again in place while the current
# header reads from it, and a kill in the middle of that write tears it (bench/bench_checkpoint_kills.py
# shows it without the package). Up to four writers at once, no more than the cores the process may
# use, so that it takes no more than its share of them from the tests beside it.
@pytest.mark.xdist_group("kill recovery random moments")
def test_writers_killed_at_random_moments_of_every_phase_leave_files_that_open(tmp_path):
    bench = _bench()
    writers = max(1, min(4, len(os.sched_getaffinity(0))))
    results = bench.run_kills(8, workers=writers, seed=79, directory=str(tmp_path))
    assert len(results) == 8 * len(bench.PHASES) >= 50
    for r in results:
        assert r["killed"], (r["phase"], r["writer_error"])
        for opener in ("plain", "model"):
            assert r[opener]["opened"], (r["phase"], r["delay"], opener, r[opener]["error"])
            assert r[opener]["missing"] == [], (r["phase"], r["delay"], opener)
    rows = bench.summary(results)
    # Every phase was killed after it had acknowledged loads, at least once.
    assert all(rows[phase]["acked"] > 0 for phase in bench.PHASES)


def _started_with_pid(pid, start):
    """``start()``'s process, made to get ``pid`` (the kernel's next pid set just before it starts); None
    when other processes of the machine kept taking it first. Skips where the next pid cannot be set."""
    for _attempt in range(200):
        try:
            with open("/proc/sys/kernel/ns_last_pid", "w") as f:
                f.write(str(pid - 1))
        except OSError as exc:
            pytest.skip("setting the next pid needs CAP_SYS_ADMIN or CAP_CHECKPOINT_RESTORE: %s" % exc)
        process = start()
        if process.pid == pid:
            return process
        process.kill()
        process.wait()
    return None


_SLEEPER = "import sys, time; time.sleep(float(sys.argv[1]))"


@pytest.mark.xdist_group("kill recovery random moments")
@pytest.mark.parametrize("earlier", ["ended on its own", "killed"])
@pytest.mark.parametrize("next_holder", ["a later writer", "a process of its own"])
def test_a_writers_pid_taken_again_is_told_apart(earlier, next_holder):
    first = forked.start(_SLEEPER, ["0" if earlier == "ended on its own" else "600"], ["json"])
    if earlier == "killed":
        first.kill()
    ended = first.wait(60)
    assert ended == (0 if earlier == "ended on its own" else -signal.SIGKILL)
    if next_holder == "a later writer":
        start = lambda: forked.start(_SLEEPER, ["600"], ["json"])  # noqa: E731
    else:
        start = lambda: subprocess.Popen([sys.executable, "-c", _SLEEPER, "600"])  # noqa: E731
    second = _started_with_pid(first.pid, start)
    if second is None:
        pytest.skip("the machine's other processes took pid %d first, 200 times" % first.pid)
    try:
        if next_holder == "a later writer":
            # Running, not the ended writer's status; killed by its own kill.
            assert second.poll() is None
            second.kill()
            assert second.wait(60) == -signal.SIGKILL
        else:
            # The ended writer's kill reaches no one; it keeps its own status.
            first.kill()
            with pytest.raises(subprocess.TimeoutExpired):
                second.wait(1)
            assert first.wait(0) == ended
    finally:
        second.kill()
        second.wait(60)
