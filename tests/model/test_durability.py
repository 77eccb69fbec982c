"""A model's database file, however the writing process ends, reopens in a new process with its rows.

For each way of ending, one writer process writes a model per case, each on a file of its own, and
then ends that way; fresh processes open every file, once with plain DuckDB (no extension loaded, so
nothing persisted may depend on it) and once with the package, count every table's rows and read back
the rows worked out by hand. The models range from plain schemas to recursive rules, an incremental
view fed through ``m.con``, kept graph results and a solution written back.
The reopen must be a new process: within one process DuckDB hands back the
still-open database and would hide a log it cannot replay.
"""

import json
import os
import subprocess
import sys
import textwrap

import pytest

import forked

from kelvo_duckdb.types import String

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

_WRITER = textwrap.dedent(
    """
    import gc, os, sys
    sys.path.insert(0, {root!r})
    import pandas as pd
    from kelvo_duckdb.model import Model
    from kelvo_duckdb.types import Float, Integer, String

    ending, directory, schemas = sys.argv[1], sys.argv[2], sys.argv[3:]


    def write(schema, path):
        m = Model("durability", db_path=path)
        Customer = m.Concept("Customer", identify_by={{"region": String, "number": Integer}})
        if schema in ("recursive_rules", "incremental_view"):
            # A chain 0-1-2-3-4-5 and its closure by a recursive rule.
            m.enable_fivm_bridge = schema == "incremental_view"
            Node = m.Concept("Node", identify_by={{"id": Integer}})
            links = m.Relationship(f"{{Node}} links to {{Node}}")
            m.Relationship(f"{{Node}} reaches {{Node}}")
            nodes = m.data(pd.DataFrame({{"id": range(6)}}))
            m.define(Node.new(id=nodes.id))
            edges = m.data(pd.DataFrame({{"s": range(5), "t": range(1, 6)}}))
            m.define(links(Node.lookup(id=edges.s), Node.lookup(id=edges.t)))
            m.con.execute("SELECT 1").fetchall()  # the facts are written before the rules come
            x, y, z = Node.ref("x"), Node.ref("y"), Node.ref("z")
            m.where(x.links_to(y)).define(x.reaches(y))
            m.where(x.links_to(y), y.reaches(z)).define(x.reaches(z))
            a, b = Node.ref("a"), Node.ref("b")
            assert len(m.where(a.reaches(b)).select(a.id, b.id).to_df()) == 15
            if schema == "incremental_view":
                # Fed through m.con: a node 6 and the edge 5-6; the next query reads the view.
                m.con.execute("INSERT INTO node (id) VALUES (6)")
                m.con.execute("INSERT INTO rel_node_links_to_node VALUES (5, 6)")
                assert len(m.where(a.reaches(b)).select(a.id, b.id).to_df()) == 21
        elif schema == "graph_results":
            from kelvo_duckdb.reasoners.graph import Graph
            g = Graph(m, directed=True, weighted=False)
            made = {{i: g.Node.new(id=i) for i in range(4)}}
            m.define(*made.values())
            m.define(*[g.Edge.new(made[u], made[v]) for u, v in [(0, 1), (1, 2), (2, 3), (0, 2)]])
            # The algorithm's rows kept as entities of a concept of their own.
            degrees = g.degree().to_df()
            degrees.columns = ["node", "degree"]
            Degree = m.Concept("Degree", identify_by={{"node": Integer}})
            m.Property(f"{{Degree}} has {{Integer:degree}}")
            rows = m.data(degrees.astype("int64"))
            m.define(Degree.new(node=rows.node, degree=rows.degree))
        elif schema == "solution":
            from kelvo_duckdb.reasoners.prescriptive import Problem
            Item = m.Concept("Item", identify_by={{"code": Integer}})
            m.Property(f"{{Item}} has {{Float:qty}}")
            m.Property(f"{{Item}} has {{Float:profit}}")
            m.Property(f"{{Item}} has {{Float:cap}}")
            m.con.execute("INSERT INTO item (code, qty, profit, cap) VALUES (1, 9, 2, 5), (2, 9, -1, 4), (3, 9, 3, 2)")
            p = Problem(m)
            p.solve_for(Item.qty, lower=0, upper=10)
            p.satisfy(Item.qty <= Item.cap)
            p.maximize(Item.profit * Item.qty)
            p.solve()
        elif schema == "composite_key_only":
            m.define(*[Customer.new(region="north", number=i) for i in range(10)])
        else:
            m.Property(f"{{Customer}} has {{String:name}}")
            m.define(*[Customer.new(region="north", number=i, name="c%d" % i) for i in range(6)])
            frame = pd.DataFrame({{"region": ["east"] * 4, "number": range(4), "name": list("abcd")}})
            rows = m.data(frame)
            m.define(Customer.new(region=rows.region, number=rows.number, name=rows.name))

        if schema == "foreign_key":
            Order = m.Concept("Order", identify_by={{"id": Integer}})
            m.Property(f"{{Order}} placed by {{Customer:customer}}")
            m.Property(f"{{Order}} has {{Float:total}}")
            for i in range(5):
                m.define(Order.new(id=i, total=float(i),
                                   customer=Customer.lookup(region="north", number=i)))
        elif schema == "bridge":
            Product = m.Concept("Product", identify_by={{"sku": String}})
            likes = m.Relationship(f"{{Customer}} likes {{Product}}")
            m.define(*[Product.new(sku="p%d" % i) for i in range(3)])
            # Bodiless relationship facts wait in the model's queue until a
            # statement, a close or the interpreter's exit writes them.
            m.define(likes(Customer.lookup(region="north", number=1), Product.lookup(sku="p0")))
            m.define(likes(Customer.lookup(region="east", number=2), Product.lookup(sku="p2")))
        elif schema == "added_property":
            # Columns added to a table that already holds rows, then filled.
            m.Property(f"{{Customer}} has {{Integer:age}}")
            m.Property(f"{{Customer}} has {{String:city}}")
            m.define(Customer.new(region="west", number=1, name="w", age=30, city="x"))
        # Every object the case made stays alive with its model, as a script's globals do.
        return dict(locals())


    kept = [write(schema, os.path.join(directory, schema + ".duckdb")) for schema in schemas]

    if ending == "close":
        for names in kept:
            names["m"].close()
    elif ending == "del":
        for names in kept:
            del names["m"]
        gc.collect()
    elif ending == "exception":
        raise RuntimeError("the script fails after its last define()")
    elif ending == "kill":
        for names in kept:
            names["m"].con.execute("SELECT 1").fetchall()  # writes the queued facts: a committed load
        sys.stdout.flush()
        os.kill(os.getpid(), 9)
    """
)

_READER = textwrap.dedent(
    """
    import json, sys
    opener, checks = sys.argv[1], json.loads(sys.argv[2])
    if opener == "package":
        sys.path.insert(0, sys.argv[3])
        from kelvo_duckdb.model import Model
    else:
        import duckdb
    found = {}
    # {path: the queries to read back}: each file opened in turn.
    for path, queries in checks.items():
        if opener == "package":
            con = Model("reopened", db_path=path).con
        else:
            con = duckdb.connect(path)
        counts = {}
        for (name,) in con.execute(
                "SELECT table_name FROM duckdb_tables() WHERE NOT internal ORDER BY 1").fetchall():
            counts[name] = con.execute('SELECT count(*) FROM "%s"' % name.replace('"', '""')).fetchone()[0]
        values = {sql: con.execute(sql).fetchall() for sql in queries}
        found[path] = {"counts": counts, "values": values}
    print(json.dumps(found, default=str))
    """
)

_EXPECTED = {
    "composite": {"customer": 10},
    "composite_key_only": {"customer": 10},
    "foreign_key": {"customer": 10, "order": 5},
    "bridge": {"customer": 10, "product": 3, "rel_customer_likes_product": 2},
    "added_property": {"customer": 11},
    "recursive_rules": {"node": 6, "rel_node_links_to_node": 5, "rel_node_reaches_node": 15},
    "incremental_view": {"node": 7, "rel_node_links_to_node": 6, "rel_node_reaches_node": 21},
    "graph_results": {"degree": 4},
    "solution": {"item": 3},
}

# Rows read back after the reopen, worked out by hand.
_CLOSURE = "SELECT count(*) FROM rel_node_reaches_node r WHERE r.source_id < r.target_id"
_VALUES = {
    "recursive_rules": {_CLOSURE: [[15]]},
    "incremental_view": {_CLOSURE: [[21]]},
    # Degrees (in + out) of the graph 0-1, 1-2, 2-3, 0-2.
    "graph_results": {"SELECT node, degree FROM degree ORDER BY node": [[0, 2], [1, 2], [2, 3], [3, 1]]},
    # The written-back optimum: each item up to its cap when it pays, none when it loses.
    "solution": {"SELECT code, qty FROM item ORDER BY code": [[1, 5.0], [2, 0.0], [3, 2.0]]},
}

# The writer and the readers are forked from servers that have imported what they import (``forked``):
# each is still a process of its own, which ends as an interpreter does (atexit handlers and finalizers
# run at its exit), and none has opened a database before it starts. The plain reader's server imports
# DuckDB alone.
_WRITER_PRELOAD = ["pandas", "kelvo_duckdb.model", "kelvo_duckdb.types", "kelvo_duckdb.reasoners.graph",
                   "kelvo_duckdb.reasoners.prescriptive"]
_READER_PRELOAD = {"plain": ["duckdb"], "package": ["kelvo_duckdb.model"]}

_ENDINGS = {
    # ending: the writer's expected exit status
    "close": 0,
    "exit": 0,
    "del": 0,
    "exception": 1,
    "kill": -9,
}


def _write_and_reopen(ending, directory):
    """The writer of every case for ``ending`` and the two reopening processes: (writer, {opener: reader})."""
    env = dict(os.environ, PYTHONPATH=ROOT)
    env.pop("SOVRA_DB_PATH", None)
    schemas = sorted(_EXPECTED)
    writer = forked.run(_WRITER.format(root=ROOT), [ending, str(directory)] + schemas, 300, _WRITER_PRELOAD,
                        env=env)
    checks = {str(directory / (schema + ".duckdb")): sorted(_VALUES.get(schema, {})) for schema in schemas}
    readers = {}
    for opener in ("plain", "package"):
        readers[opener] = forked.run(_READER, [opener, json.dumps(checks), ROOT], 300, _READER_PRELOAD[opener],
                                     env=env)
    return writer, readers


@pytest.fixture(scope="module")
def ended(tmp_path_factory):
    """ending -> (the files' directory, writer, readers), each ending's processes run once."""
    runs = {}

    def run(ending):
        if ending not in runs:
            directory = tmp_path_factory.mktemp(ending)
            try:
                runs[ending] = (directory,) + _write_and_reopen(ending, directory)
            except subprocess.TimeoutExpired as exc:
                # A process that hangs fails every case of its ending once, not once per case.
                runs[ending] = exc
        if isinstance(runs[ending], subprocess.TimeoutExpired):
            pytest.fail("a process of the ending %r hung: %s" % (ending, runs[ending]))
        return runs[ending]

    return run


# The cases of one ending share its processes, so they run on one worker.
@pytest.mark.parametrize("ending", [pytest.param(ending, marks=pytest.mark.xdist_group("durability " + ending))
                                    for ending in sorted(_ENDINGS)])
@pytest.mark.parametrize("schema", sorted(_EXPECTED))
def test_database_file_reopens_in_a_new_process_with_every_row(ended, schema, ending):
    directory, writer, readers = ended(ending)
    path = str(directory / (schema + ".duckdb"))
    assert writer.returncode == _ENDINGS[ending], writer.stderr[-3000:]
    assert "could not be written" not in writer.stderr

    checks = _VALUES.get(schema, {})
    for opener in ("plain", "package"):
        reader = readers[opener]
        assert reader.returncode == 0, (opener, reader.stderr[-3000:])
        found = json.loads(reader.stdout.strip().splitlines()[-1])[path]
        counts = found["counts"]
        expected = _EXPECTED[schema]
        assert {name: counts.get(name) for name in expected} == expected, opener
        assert found["values"] == checks, opener
    if ending != "kill":
        # The database was closed, so its log is in the file.
        assert not os.path.exists(path + ".wal")


def test_a_queued_fact_that_fails_at_exit_is_reported(tmp_path):
    """A fact that cannot be written when the interpreter exits is named on stderr, not dropped silently."""
    script = textwrap.dedent(
        """
        import sys
        sys.path.insert(0, {root!r})
        from kelvo_duckdb.model import Model
        from kelvo_duckdb.types import String
        m = Model("failing", db_path={path!r})
        Person = m.Concept("Person", identify_by={{"name": String}})
        Pet = m.Concept("Pet", identify_by={{"name": String}})
        owns = m.Relationship(f"{{Person}} owns {{Pet}}")
        m.define(Person.new(name="ann"), Pet.new(name="rex"))
        m.define(owns(Person.lookup(name="ann"), Pet.lookup(name="rex")))
        m.con.raw_connection.execute("DROP TABLE rel_person_owns_pet")
        """
    ).format(root=ROOT, path=str(tmp_path / "failing.duckdb"))
    result = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True,
                            timeout=120, env=dict(os.environ, PYTHONPATH=ROOT))
    assert result.returncode == 0, result.stderr[-3000:]
    assert "could not be written at interpreter exit" in result.stderr
    # It names the define() call the fact came from.
    assert "define() at <string>:11 " in result.stderr


def test_a_queued_fact_that_fails_at_the_next_statement_names_its_define_call(sovra_model):
    import inspect

    m = sovra_model
    Person = m.Concept("Person", identify_by={"name": String})
    Pet = m.Concept("Pet", identify_by={"name": String})
    owns = m.Relationship(f"{Person} owns {Pet}")
    m.define(Person.new(name="ann"))
    line = inspect.currentframe().f_lineno + 1
    m.define(Pet.new(name="max"), owns(Person.lookup(name="ann"), Pet.lookup(name="rex")))
    # A Pet is queued beside the fact, so define() cannot tell yet; the next statement that reads what
    # the define() writes does (one that reads none of it answers).
    assert m.con.execute("SELECT 1").fetchone() == (1,)
    with pytest.raises(Exception, match="no Pet row matches") as err:
        m.con.execute("SELECT count(*) FROM rel_person_owns_pet")
    assert "define(...) at %s:%d" % (__file__, line) in str(err.value)
    assert m.con.execute("SELECT count(*) FROM rel_person_owns_pet").fetchone()[0] == 0


@pytest.mark.parametrize(
    "when, raised, expect_raise, expect_rows",
    [
        # DuckDB's interrupt after the commit went through: the facts are written, define() returns.
        ("after", "duckdb", None, 3),
        # Ctrl-C after the commit went through: the program still stops, saying the load is written.
        ("after", "keyboard", "after its load was committed", 3),
        # An interrupt before the commit went through: nothing of the load is written.
        ("before", "duckdb", "nothing of it was written", 0),
        ("before", "keyboard", "nothing of it was written", 0),
    ],
)
def test_an_interrupt_during_a_loads_commit_is_reported_as_it_happened(when, raised, expect_raise,
                                                                      expect_rows):
    import duckdb

    from kelvo_duckdb.model import Model
    from kelvo_duckdb.types import Integer

    m = Model("interrupted")
    Item = m.Concept("Item", identify_by={"id": Integer})
    m.define(Item.new(id=100))
    real_commit = m.con.commit

    def interrupted_commit():
        # Stands in for DuckDB's commit hit by Ctrl-C on either side of the commit.
        if when == "after":
            real_commit()
        raise (duckdb.InterruptException("Query interrupted") if raised == "duckdb"
               else KeyboardInterrupt())

    m.con.commit = interrupted_commit
    try:
        if expect_raise is None:
            m.define(Item.new(id=1), Item.new(id=2), Item.new(id=3))
        else:
            with pytest.raises(KeyboardInterrupt, match=expect_raise):
                m.define(Item.new(id=1), Item.new(id=2), Item.new(id=3))
    finally:
        del m.con.commit
    assert m.con.execute("SELECT count(*) FROM item WHERE id < 100").fetchone()[0] == expect_rows
    m.close()


@pytest.mark.parametrize("change", [
    "ALTER TABLE p ADD COLUMN note VARCHAR",
    "CREATE TABLE tagged (a INTEGER, b INTEGER, key VARCHAR GENERATED ALWAYS AS (a || '-' || b))",
])
def test_a_schema_change_inside_the_callers_transaction_commits_with_it(tmp_path, change):
    """A change after which the package writes the log into a database file (so that no release has to
    replay it) made inside the caller's own transaction: the transaction goes on and commits (the
    checkpoint, refused inside it, used to abort it), and the file holds its rows."""
    import duckdb

    from kelvo_duckdb.model import Model
    from kelvo_duckdb.types import Integer

    path = str(tmp_path / "inside.duckdb")
    m = Model("inside", db_path=path)
    P = m.Concept("P", identify_by={"id": Integer})
    m.define(P.new(id=1))
    m.con.execute("BEGIN TRANSACTION")
    m.con.execute(change)
    m.con.execute("INSERT INTO p (id) VALUES (2)")
    m.con.execute("COMMIT")
    m.close()
    plain = duckdb.connect(path)
    try:
        assert plain.execute("SELECT id FROM p ORDER BY id").fetchall() == [(1,), (2,)]
        assert plain.execute("SELECT count(*) FROM duckdb_tables() WHERE table_name IN ('p', 'tagged')"
                             ).fetchone()[0] == (2 if change.startswith("CREATE") else 1)
    finally:
        plain.close()


_MADE_AGAIN = "CREATE TABLE t (a VARCHAR, b VARCHAR, k VARCHAR GENERATED ALWAYS AS (a || '|' || b), c INTEGER)"
# Schema changes of a table with a generated column in a database file attached to an in-memory model, after
# the model's own tables (a composite key's generated ``id``) were made in memory: (statements, table read).
_ATTACHED_CHANGES = {
    "made current with USE": (["USE f", "CREATE TABLE t (a VARCHAR, b VARCHAR, k VARCHAR GENERATED ALWAYS AS "
                               "(a || '|' || b))", "INSERT INTO t VALUES ('x', 'y')",
                               "ALTER TABLE t ADD COLUMN c INTEGER"], "t"),
    "named with its database": (["CREATE TABLE f.t (a VARCHAR, b VARCHAR, k VARCHAR GENERATED ALWAYS AS "
                                 "(a || '|' || b))", "INSERT INTO f.t VALUES ('x', 'y')",
                                 "ALTER TABLE f.t ADD COLUMN c INTEGER"], "t"),
    "back in memory after USE": (["USE f", "CREATE TABLE t (a VARCHAR, b VARCHAR, k VARCHAR GENERATED ALWAYS AS "
                                  "(a || '|' || b))", "INSERT INTO t VALUES ('x', 'y')", "USE memory",
                                  "ALTER TABLE f.t ADD COLUMN c INTEGER"], "t"),
    # The same CREATE TABLE a second time, once the connection knows its text.
    "made again after it was dropped": (["USE f"] + [_MADE_AGAIN, "INSERT INTO t (a, b) VALUES ('x', 'y')",
                                                     "DROP TABLE t"] * 2 + [_MADE_AGAIN], "t", "[]"),
}


@pytest.mark.parametrize("case", sorted(_ATTACHED_CHANGES))
def test_a_schema_change_in_an_attached_file_is_written_into_it(tmp_path, case):
    """An ALTER of a table with a generated column in an attached database file, through the connection of
    a model that lives in memory: the log is written into the file at once, so the writer killed right
    after leaves a file that a new process opens with plain DuckDB (DuckDB 1.5 cannot replay such an ALTER
    from the log) and an empty log behind."""
    statements, table, *rows = _ATTACHED_CHANGES[case]
    path = str(tmp_path / "attached.duckdb")
    writer = textwrap.dedent(
        """
        import os, sys
        sys.path.insert(0, {root!r})
        from kelvo_duckdb.model import Model
        from kelvo_duckdb.types import String
        m = Model("attached")
        m.Concept("Part", identify_by={{"a": String, "b": String}})
        m.con.execute("ATTACH " + repr(sys.argv[1]) + " AS f")
        for statement in sys.argv[2:]:
            m.con.execute(statement)
        sys.stdout.flush()
        os._exit(0)
        """
    ).format(root=ROOT)
    env = dict(os.environ, PYTHONPATH=ROOT)
    env.pop("SOVRA_DB_PATH", None)
    done = subprocess.run([sys.executable, "-c", writer, path] + statements, capture_output=True, text=True,
                          timeout=120, env=env)
    assert done.returncode == 0, done.stderr[-3000:]
    wal = path + ".wal"
    assert not os.path.exists(wal) or os.path.getsize(wal) == 0
    reader = subprocess.run(
        [sys.executable, "-c", "import duckdb, sys; print(duckdb.connect(sys.argv[1]).execute("
         "'SELECT a, b, k, c FROM " + table + "').fetchall())", path],
        capture_output=True, text=True, timeout=120, env=env)
    assert reader.returncode == 0, reader.stderr[-3000:]
    assert reader.stdout.strip() == (rows[0] if rows else "[('x', 'y', 'x|y', None)]")
