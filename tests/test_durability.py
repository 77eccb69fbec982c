"""A model's database file, however the writing process ends, reopens in a new process with its rows.

Each case writes a model in a subprocess that then ends one way or another,
and a second, fresh process opens the file with plain DuckDB (no extension
loaded, so nothing persisted may depend on it) and counts every table's rows.
The reopen must be a new process: within one process DuckDB hands back the
still-open database and would hide a log it cannot replay.
"""

import json
import os
import subprocess
import sys
import textwrap

import pytest

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

_WRITER = textwrap.dedent(
    """
    import gc, os, sys
    sys.path.insert(0, {root!r})
    import pandas as pd
    from kelvo_duckdb.model import Model
    from kelvo_duckdb.types import Float, Integer, String

    schema, ending, path = sys.argv[1], sys.argv[2], sys.argv[3]
    m = Model("durability", db_path=path)
    Customer = m.Concept("Customer", identify_by={{"region": String, "number": Integer}})
    if schema == "composite_key_only":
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

    if ending == "close":
        m.close()
    elif ending == "del":
        del m
        gc.collect()
    elif ending == "exception":
        raise RuntimeError("the script fails after its last define()")
    elif ending == "kill":
        m.con.execute("SELECT 1").fetchall()  # writes the queued facts: a committed load
        sys.stdout.flush()
        os.kill(os.getpid(), 9)
    """
)

_READER = textwrap.dedent(
    """
    import json, sys
    import duckdb
    con = duckdb.connect(sys.argv[1])
    counts = {}
    for (name,) in con.execute(
            "SELECT table_name FROM duckdb_tables() WHERE NOT internal ORDER BY 1").fetchall():
        counts[name] = con.execute('SELECT count(*) FROM "%s"' % name.replace('"', '""')).fetchone()[0]
    print(json.dumps(counts))
    """
)

_EXPECTED = {
    "composite": {"customer": 10},
    "composite_key_only": {"customer": 10},
    "foreign_key": {"customer": 10, "order": 5},
    "bridge": {"customer": 10, "product": 3, "rel_customer_likes_product": 2},
    "added_property": {"customer": 11},
}

_ENDINGS = {
    # ending: the writer's expected exit status
    "close": 0,
    "exit": 0,
    "del": 0,
    "exception": 1,
    "kill": -9,
}


@pytest.mark.parametrize("ending", sorted(_ENDINGS))
@pytest.mark.parametrize("schema", sorted(_EXPECTED))
def test_database_file_reopens_in_a_new_process_with_every_row(tmp_path, schema, ending):
    path = str(tmp_path / "model.duckdb")
    env = dict(os.environ, PYTHONPATH=ROOT)
    env.pop("SOVRA_DB_PATH", None)
    writer = subprocess.run(
        [sys.executable, "-c", _WRITER.format(root=ROOT), schema, ending, path],
        capture_output=True, text=True, timeout=120, env=env,
    )
    assert writer.returncode == _ENDINGS[ending], writer.stderr[-3000:]
    assert "could not be written" not in writer.stderr

    reader = subprocess.run(
        [sys.executable, "-c", _READER, path], capture_output=True, text=True, timeout=120, env=env,
    )
    assert reader.returncode == 0, reader.stderr[-3000:]
    counts = json.loads(reader.stdout)
    expected = _EXPECTED[schema]
    assert {name: counts.get(name) for name in expected} == expected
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
        m.con._con.execute("DROP TABLE rel_person_owns_pet")
        """
    ).format(root=ROOT, path=str(tmp_path / "failing.duckdb"))
    result = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True,
                            timeout=120, env=dict(os.environ, PYTHONPATH=ROOT))
    assert result.returncode == 0, result.stderr[-3000:]
    assert "could not be written at interpreter exit" in result.stderr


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
