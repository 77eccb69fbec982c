"""An identity field and an entity-valued property stored in one column (identity src_id beside a
property src, whose column is src_id).

A creation that gives both is refused by its own define(), and nothing else breaks; the roads that
give the column one value (the identity alone, a look-up by the identity's own value, or the property
declared with a column of its own) load, derive and answer as the tables hold them (plain SQL).
"""

import pandas as pd
import pytest

from kelvo_duckdb.model import Model
from kelvo_duckdb.types import Integer, String


def _hops(column_name=None):
    m = Model()
    Node = m.Concept("Node", identify_by={"id": Integer})
    m.Property(f"{Node} has {String:name}")
    Hop = m.Concept("Hop", identify_by={"src_id": Integer})
    if column_name is None:
        m.Property(f"{Hop} from {Node:src}")
    else:
        m.Property(f"{Hop} from {Node:src}", column_name=column_name)
    m.Property(f"{Hop} to {Node:dst}")
    link = m.Relationship(f"{Node} links to {Node}")
    nodes = m.data(pd.DataFrame({"id": [1, 2, 3, 10, 20], "name": list("abcde")}))
    m.define(Node.new(id=nodes.id, name=nodes.name))
    legs = m.data(pd.DataFrame({"a": [1, 2], "b": [2, 3]}))
    m.define(link(Node.lookup(id=legs.a), Node.lookup(id=legs.b)))
    return m, Node, Hop, link


def _rule_with_another_key(m, Node, Hop, link):
    a, b = Node.ref(), Node.ref()
    m.where(link(a, b)).define(Hop.new(src_id=a.id * 10, src=a, dst=b))


def _rule_with_the_same_key(m, Node, Hop, link):
    a, b = Node.ref(), Node.ref()
    m.where(link(a, b)).define(Hop.new(src_id=a.id, src=a, dst=b))


def _head_then_body(m, Node, Hop, link):
    a, b = Node.ref(), Node.ref()
    m.define(Hop.new(src_id=a.id * 10, src=a, dst=b)).where(link(a, b))


def _literal_with_another_key(m, Node, Hop, link):
    m.define(Hop.new(src_id=1, src=Node.lookup(id=2), dst=Node.lookup(id=3)))


def _frame_with_another_column(m, Node, Hop, link):
    rows = m.data(pd.DataFrame({"k": [1], "s": [2], "t": [3]}))
    m.define(Hop.new(src_id=rows.k, src=Node.lookup(id=rows.s), dst=Node.lookup(id=rows.t)))


@pytest.mark.parametrize("state", [_rule_with_another_key, _rule_with_the_same_key, _head_then_body,
                                   _literal_with_another_key, _frame_with_another_column],
                         ids=lambda f: f.__name__.strip("_"))
def test_a_creation_giving_both_is_refused_by_its_define_and_nothing_else_breaks(state):
    m, Node, Hop, link = _hops()
    with pytest.raises(ValueError) as raised:
        state(m, Node, Hop, link)
    text = str(raised.value)
    # The call (this file's line), both names, the shared column and what to write instead.
    assert "test_identity_column_shared_by_a_property.py:" in text
    for fragment in ("'src_id'", "'src'", "one column, src_id", "column_name=", "Nothing was defined"):
        assert fragment in text
    # Nothing was kept: a load, an unrelated query, plain SQL and a query of the concept all work.
    m.define(Node.new(id=30, name="f"))
    n, h = Node.ref(), Hop.ref()
    assert sorted(m.where(n.id > 2).select(n.id).to_df()["id"].tolist()) == [3, 10, 20, 30]
    assert m.con.execute("SELECT count(*) FROM " + Node.table_name).fetchone()[0] == 6
    assert m.select(h.src_id).to_df().empty
    assert m.con.execute("SELECT count(*) FROM " + Hop.table_name).fetchone()[0] == 0


def _hand(m, sql):
    return sorted(tuple(r) for r in m.con.raw_connection.cursor().execute(sql).fetchall())


def test_the_roads_that_give_the_column_one_value_answer_as_the_tables_hold_them():
    # The identity is the foreign key: the identity alone, the property reading the same column.
    m, Node, Hop, link = _hops()
    a, b = Node.ref(), Node.ref()
    m.where(link(a, b)).define(Hop.new(src_id=a.id, dst=b))
    h = Hop.ref()
    got = sorted(tuple(r) for r in m.select(h.src_id, h.src.name, h.dst.id).to_df().values.tolist())
    assert got == _hand(m, "SELECT h.src_id, n.name, h.dst_id FROM hop h JOIN node n ON n.id = h.src_id") \
        == [(1, "a", 2), (2, "b", 3)]
    # A look-up by the identity's own value gives one value: loaded as before.
    m.define(Hop.new(src_id=10, src=Node.lookup(id=10), dst=Node.lookup(id=1)))
    assert m.con.execute("SELECT src_id, dst_id FROM hop WHERE src_id = 10").fetchall() == [(10, 1)]
    m.con.execute("SELECT 1").fetchall()

    # The property with a column of its own: the identity and the entity are two values.
    m, Node, Hop, link = _hops(column_name="src_node_id")
    a, b = Node.ref(), Node.ref()
    m.where(link(a, b)).define(Hop.new(src_id=a.id * 10, src=a, dst=b))
    h = Hop.ref()
    got = sorted(tuple(r) for r in m.select(h.src_id, h.src.id, h.dst.id).to_df().values.tolist())
    assert got == _hand(m, "SELECT src_id, src_node_id, dst_id FROM hop") == [(10, 1, 2), (20, 2, 3)]
    m.define(link(Node.lookup(id=3), Node.lookup(id=1)))
    got = sorted(tuple(r) for r in m.select(h.src_id, h.src.id, h.dst.id).to_df().values.tolist())
    assert got == _hand(m, "SELECT src_id, src_node_id, dst_id FROM hop") == [(10, 1, 2), (20, 2, 3), (30, 3, 1)]
