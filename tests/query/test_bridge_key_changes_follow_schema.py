"""Whether a mapped bridge may hold a pair twice follows the table's schema as it changes.

The answer is kept between queries; a table given a primary key, made again without one (holding a
pair twice) or with one, through ``m.con`` or by a second connection to the database file, is read as it
now is by the next query. The oracle is pandas over the distinct raw rows. A query over a bridge the
model makes itself (its key declared when it is made) asks the catalog nothing about it on a fresh
``to_df()``.
"""

import time

import duckdb
import pandas as pd
import pytest

from kelvo_duckdb import Integer, Model
from kelvo_duckdb.relationship import JoinTable
from kelvo_duckdb.std import aggregates as agg

SAME_CONFIG = {"allow_unsigned_extensions": "true"}
PAIRS = [(1, 2), (2, 3), (1, 3), (3, 1)]
TWICE = [(1, 2), (3, 1)]

KEYLESS = "CREATE OR REPLACE TABLE user_links (s BIGINT, t BIGINT)"
KEYED = "CREATE OR REPLACE TABLE user_links (s BIGINT, t BIGINT, PRIMARY KEY (s, t))"


def _fill(rows):
    return "INSERT INTO user_links VALUES " + ", ".join(f"({s}, {t})" for s, t in rows)


# Each step: the statements one road runs, in order. The table holds PAIRS (and TWICE again where keyless).
STEPS = {
    "keyless": [KEYLESS, _fill(PAIRS + TWICE)],
    "keyed": [KEYED, _fill(PAIRS)],
    "given a key": ["CREATE OR REPLACE TABLE user_links AS SELECT DISTINCT s, t FROM user_links",
                    "ALTER TABLE user_links ADD PRIMARY KEY (s, t)"],
}
SEQUENCES = {
    "keyless, then given a key, then made again keyless": ["keyless", "given a key", "keyless"],
    "keyed, then made again keyless, then keyed": ["keyed", "keyless", "keyed"],
}


def _answers(m, Node, links):
    a, b = Node.ref(), Node.ref()
    pairs = sorted(tuple(int(v) for v in row)
                   for row in m.where(links(a, b)).select(a.id, b.id).to_df().itertuples(index=False))
    a, b = Node.ref(), Node.ref()
    counts = sorted(tuple(int(v) for v in row)
                    for row in m.where(links(a, b)).select(a.id, agg.count(b).per(a)).to_df().itertuples(index=False))
    return pairs, counts


def _oracle(con):
    raw = pd.DataFrame(con.execute("SELECT s, t FROM user_links").fetchall(), columns=["s", "t"]).drop_duplicates()
    pairs = sorted((int(s), int(t)) for s, t in raw.itertuples(index=False))
    counts = sorted((int(s), int(n)) for s, n in raw.groupby("s")["t"].count().items())
    return pairs, counts


@pytest.mark.parametrize("road", ["m.con", "second connection"])
@pytest.mark.parametrize("sequence", list(SEQUENCES))
def test_the_next_query_reads_the_bridge_as_its_schema_now_is(model_on_file, road, sequence):
    m, path = model_on_file
    first, *later = SEQUENCES[sequence]
    for sql in STEPS[first]:
        m.con.execute(sql)
    Node = m.Concept("Node", identify_by={"id": Integer})
    links = m.Relationship(f"{Node} links {Node}", mapped_to=JoinTable("user_links", "s", "t"))
    m.define(*[Node.new(id=i) for i in (1, 2, 3)])
    assert _answers(m, Node, links) == _oracle(m.con)
    for step in later:
        if road == "m.con":
            for sql in STEPS[step]:
                m.con.execute(sql)
        else:
            con = duckdb.connect(path, config=SAME_CONFIG)
            try:
                for sql in STEPS[step]:
                    con.execute(sql)
            finally:
                con.close()
        total = m.con.execute("SELECT count(*) FROM user_links").fetchone()[0]
        assert total == len(PAIRS) + (len(TWICE) if step == "keyless" else 0)
        assert _answers(m, Node, links) == _oracle(m.con), step


def test_a_fresh_query_over_the_models_own_bridge_asks_the_catalog_nothing(sovra_extension_path):
    m = Model()
    Node = m.Concept("Node", identify_by={"id": Integer})
    links = m.Relationship(f"{Node} links {Node}")
    m.define(*[Node.new(id=i) for i in (1, 2, 3)], *[links(Node.lookup(id=s), Node.lookup(id=t)) for s, t in PAIRS])

    def query():
        a, b = Node.ref(), Node.ref()
        return m.where(links(a, b)).select(a.id, b.id)

    def rows():
        return sorted(tuple(int(v) for v in r) for r in query().to_df().itertuples(index=False))

    try:
        m.con.execute("CALL enable_logging('QueryLog')")
        assert rows() == sorted(PAIRS)
        start = time.time_ns() // 1000
        assert rows() == sorted(PAIRS)
        texts = [t for (t,) in m.con.execute(
            "SELECT message FROM duckdb_logs WHERE type = 'QueryLog' AND epoch_us(timestamp) >= ?", [start]).fetchall()]
        assert texts and not [t for t in texts if "list_intersect(constraint_column_names" in t]
    finally:
        m.con.close()
