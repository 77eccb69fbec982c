"""A bridge is read as its distinct pairs on every road, and only a user's own table costs a question.

A relationship mapped onto a user's table without a key that holds a pair twice, or onto the bridge the
model made itself, is read through a plain select, beside a bridge the model made, under ``not``, in a
count and in a rule; then again after rows are written through ``m.con`` or a second connection to the
database file, and after the table is made again (holding pairs twice, or with a key). The oracle is pandas
over the distinct rows the raw table holds.

The model's own bridges are made with their key: no compile asks the catalog whether they may hold a row
twice (DuckDB's query log), neither the first, nor one after a write, nor the rules' evaluation. A user's
table is asked once, and the answer serves the later queries and the rules.
"""

import time

import duckdb
import pandas as pd
import pytest

from kelvo_duckdb import Integer, Model
from kelvo_duckdb.relationship import JoinTable
from kelvo_duckdb.semantic_helpers import not_
from kelvo_duckdb.std import aggregates as agg

SAME_CONFIG = {"allow_unsigned_extensions": "true"}
NODES = (1, 2, 3, 4)
PAIRS = [(1, 2), (2, 3), (1, 3), (3, 4), (4, 1)]
TWICE = [(1, 2), (3, 4)]
LIKES = [(2, 1), (3, 2), (4, 4)]
CHECK = "list_intersect(constraint_column_names"

# Where the relationship is stored: (table, source column, target column), None for the model's own bridge.
BRIDGES = {
    "a user's keyless table": ("user_links", "s", "t"),
    "the model's own bridge": None,
}


def _pairs(frame):
    return sorted(tuple(int(v) for v in row) for row in frame.itertuples(index=False, name=None))


def _select(m, ctx):
    a, b = ctx["Node"].ref(), ctx["Node"].ref()
    return _pairs(m.where(ctx["links"](a, b)).select(a.id, b.id).to_df())


def _beside(m, ctx):
    a, b, c = ctx["Node"].ref(), ctx["Node"].ref(), ctx["Node"].ref()
    return _pairs(m.where(ctx["links"](a, b), ctx["likes"](b, c)).select(a.id, b.id, c.id).to_df())


def _negated(m, ctx):
    a, b = ctx["Node"].ref(), ctx["Node"].ref()
    return _pairs(m.where(not_(ctx["links"](a, b))).select(a.id, b.id).to_df())


def _count(m, ctx):
    a, b = ctx["Node"].ref(), ctx["Node"].ref()
    return _pairs(m.where(ctx["links"](a, b)).select(a.id, agg.count(b).per(a)).to_df())


def _count_rule(m, ctx):
    a, b = ctx["Node"].ref(), ctx["Node"].ref()
    m.where(ctx["links"](a, b)).define(ctx["Fanout"].new(nid=a.id, n=agg.count(b).per(a)))


def _read_rule(m, ctx):
    f = ctx["Fanout"].ref()
    return _pairs(m.select(f.nid, f.n).to_df())


def _per_source(links):
    return sorted((int(s), int(n)) for s, n in links.groupby("s")["t"].count().items())


def _beside_oracle(links):
    likes = pd.DataFrame(LIKES, columns=["t", "u"])
    return _pairs(links.merge(likes, on="t")[["s", "t", "u"]])


def _negated_oracle(links):
    held = set(_pairs(links))
    return sorted((a, b) for a in NODES for b in NODES if (a, b) not in held)


# name: (rules defined first, reader, oracle over the distinct raw pairs as a frame of s, t)
READERS = {
    "alone": (None, _select, _pairs),
    "beside a bridge the model made": (None, _beside, _beside_oracle),
    "under not": (None, _negated, _negated_oracle),
    "in a count": (None, _count, _per_source),
    "in a rule": (_count_rule, _read_rule, _per_source),
}


def _written(table, s, t, keyed):
    # A pair already held and a new one; where no key refuses them, each written twice.
    rows = [(4, 2)] if keyed else [(2, 3), (4, 2), (4, 2)]
    return ["INSERT INTO %s (%s, %s) VALUES %s" % (table, s, t, ", ".join("(%d, %d)" % r for r in rows))]


def _made_again_keyless(table, s, t, keyed):
    return ["CREATE OR REPLACE TABLE %s AS SELECT * FROM %s UNION ALL (SELECT * FROM %s ORDER BY ALL LIMIT 2)"
            % (table, table, table)]


def _made_again_keyed(table, s, t, keyed):
    return ["CREATE OR REPLACE TABLE %s AS SELECT DISTINCT * FROM %s" % (table, table),
            "ALTER TABLE %s ADD PRIMARY KEY (%s, %s)" % (table, s, t)]


def _dropped_and_made_again(table, s, t, keyed):
    # One text of several statements: the table dropped, then made again by a plain CREATE TABLE.
    return ["CREATE TABLE kept_rows AS SELECT * FROM %s; DROP TABLE %s; CREATE TABLE %s AS SELECT * FROM kept_rows "
            "UNION ALL (SELECT * FROM kept_rows ORDER BY ALL LIMIT 2); DROP TABLE kept_rows" % (table, table, table)]


CHANGES = {
    "rows written": _written,
    "made again holding pairs twice": _made_again_keyless,
    "dropped and made again holding pairs twice": _dropped_and_made_again,
    "made again with a key": _made_again_keyed,
}


def _world(m, bridge):
    Node = m.Concept("Node", identify_by={"id": Integer})
    Fanout = m.Concept("Fanout", identify_by={"nid": Integer})
    m.Property(f"{Fanout} has {Integer:n}")
    if bridge is None:
        links = m.Relationship(f"{Node} links {Node}")
    else:
        table, s, t = bridge
        m.con.execute("CREATE TABLE %s (%s BIGINT, %s BIGINT)" % (table, s, t))
        m.con.execute("INSERT INTO %s VALUES %s" % (table, ", ".join("(%d, %d)" % r for r in PAIRS + TWICE)))
        links = m.Relationship(f"{Node} links {Node}", mapped_to=JoinTable(table, s, t))
    likes = m.Relationship(f"{Node} likes {Node}")
    m.define(*[Node.new(id=i) for i in NODES],
             *[likes(Node.lookup(id=a), Node.lookup(id=b)) for a, b in LIKES])
    if bridge is None:
        m.define(*[links(Node.lookup(id=a), Node.lookup(id=b)) for a, b in PAIRS])
    ctx = {"Node": Node, "Fanout": Fanout, "links": links, "likes": likes}
    return ctx, _stored(m, links)


def _stored(m, links):
    mapping = links.mapped_to
    return str(mapping.table_name), str(mapping.source_key), str(mapping.target_key)


def _distinct(m, stored):
    table, s, t = stored
    rows = m.con.execute("SELECT %s, %s FROM %s" % (s, t, table)).fetchall()
    return pd.DataFrame(rows, columns=["s", "t"]).drop_duplicates()


@pytest.mark.parametrize("road", ["m.con", "a second connection"])
@pytest.mark.parametrize("change", list(CHANGES))
@pytest.mark.parametrize("reader", list(READERS))
@pytest.mark.parametrize("bridge", list(BRIDGES))
def test_the_bridge_is_read_as_its_distinct_pairs(model_on_file, bridge, reader, change, road):
    m, path = model_on_file
    ctx, stored = _world(m, BRIDGES[bridge])
    rules, read, oracle = READERS[reader]
    if rules:
        rules(m, ctx)
    assert read(m, ctx) == oracle(_distinct(m, stored))
    statements = CHANGES[change](*stored, keyed=BRIDGES[bridge] is None)
    if road == "m.con":
        for sql in statements:
            m.con.execute(sql)
    else:
        con = duckdb.connect(path, config=SAME_CONFIG)
        try:
            for sql in statements:
                con.execute(sql)
        finally:
            con.close()
    raw = m.con.execute("SELECT count(*) FROM %s" % stored[0]).fetchone()[0]
    assert (raw > len(_distinct(m, stored))) == ("twice" in change or
                                                  (change == "rows written" and BRIDGES[bridge] is not None))
    assert read(m, ctx) == oracle(_distinct(m, stored)), change
    # The same again: an answer kept from the read before is the table's as it now is.
    assert read(m, ctx) == oracle(_distinct(m, stored)), change


def _checks(m, since):
    texts = [t for (t,) in m.con.execute(
        "SELECT message FROM duckdb_logs WHERE type = 'QueryLog' AND message IS NOT NULL AND epoch_us(timestamp) >= ?", [since]).fetchall()]
    assert texts
    return sum(CHECK in t for t in texts)


# Each step, in order: what it does, and the checks it may run over the model's own bridge / a user's table.
STEPS = {
    "first compile": lambda m, ctx, stored: _select(m, ctx),
    "after a write to the bridge": lambda m, ctx, stored: (
        m.con.execute("INSERT INTO %s (%s, %s) VALUES (4, 2)" % stored), _select(m, ctx)),
    "a query beside another bridge": lambda m, ctx, stored: _beside(m, ctx),
    "the rules' evaluation": lambda m, ctx, stored: (_count_rule(m, ctx), _read_rule(m, ctx)),
    "a write, then the rules' evaluation": lambda m, ctx, stored: (
        m.con.execute("INSERT INTO %s (%s, %s) VALUES (2, 1)" % stored), _read_rule(m, ctx)),
}


@pytest.mark.parametrize("bridge", list(BRIDGES))
def test_only_a_users_own_table_is_asked_whether_it_repeats_a_row_and_once(sovra_extension_path, bridge):
    m = Model()
    try:
        ctx, stored = _world(m, BRIDGES[bridge])
        m.con.execute("CALL enable_logging('QueryLog')")
        asked = []
        for step in STEPS.values():
            since = time.time_ns() // 1000
            step(m, ctx, stored)
            asked.append(_checks(m, since))
        if BRIDGES[bridge] is None:
            # The model's own bridge is never asked.
            assert asked == [0] * len(STEPS)
        else:
            # The user's table is asked at the first compile that reads it, and its answer serves the later
            # compiles and evaluations: a write of its rows does not undo it. (Defining a rule moves every
            # table's version: the evaluation after it may ask once more.)
            steps = dict(zip(STEPS, asked))
            assert steps["first compile"] == 1 and max(asked) == 1
            assert steps["after a write to the bridge"] == steps["a query beside another bridge"] == 0
            assert steps["a write, then the rules' evaluation"] == 0
        assert _read_rule(m, ctx) == _per_source(_distinct(m, stored))
    finally:
        m.con.close()
