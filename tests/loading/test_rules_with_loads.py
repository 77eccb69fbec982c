"""Facts and loads stated after a model has rules.

Every storage a load writes (bridge, foreign key, value bridge, flag column,
entity table) gets its rows, whether the load comes as literal facts or from a
data() frame, and the rules then derive over them. The oracle is the stored
table read back with plain SQL, and the derived rows computed by hand.
"""

import warnings

import pandas as pd
import pytest

from kelvo_duckdb import Integer, Model, String
from kelvo_duckdb.property import ForeignKey


@pytest.fixture
def w(sovra_extension_path, monkeypatch):
    monkeypatch.delenv("SOVRA_DB_PATH", raising=False)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        m = Model("rules_with_loads")
    Node = m.Concept("Node", identify_by={"id": Integer})
    rels = {
        "links": m.Relationship(f"{Node} links to {Node}"),
        "other": m.Relationship(f"{Node} other {Node}"),
        "parent": m.Relationship(f"{Node} parent {Node}", mapped_to=ForeignKey("parent_id")),
        "tagged": m.Relationship(f"{Node} tagged {String:tag}"),
        "marked": m.Relationship(f"{Node} is marked"),
        "reaches": m.Relationship(f"{Node} reaches {Node}"),
    }
    yield m, Node, rels
    m.con.close()


def rows(m, sql):
    return sorted(tuple(r) for r in m.con.execute(sql).fetchall())


def reaches(m, Node):
    a, b = Node.ref("a"), Node.ref("b")
    frame = m.where(a.reaches(b)).select(a.id, b.id).to_df()
    return sorted(tuple(int(v) for v in r) for r in frame.itertuples(index=False, name=None))


def _pairs(m, rel, Node, pairs, from_frame):
    if from_frame:
        f = m.data(pd.DataFrame({"s": [s for s, _ in pairs], "t": [t for _, t in pairs]}))
        m.define(rel(Node.lookup(id=f.s), Node.lookup(id=f.t)))
    else:
        for s, t in pairs:
            m.define(rel(Node.lookup(id=s), Node.lookup(id=t)))


def _values(m, rel, Node, pairs, from_frame):
    if from_frame:
        f = m.data(pd.DataFrame({"s": [s for s, _ in pairs], "v": [v for _, v in pairs]}))
        m.define(rel(Node.lookup(id=f.s), f.v))
    else:
        for s, v in pairs:
            m.define(rel(Node.lookup(id=s), v))


def _flags(m, rel, Node, ids, from_frame):
    if from_frame:
        f = m.data(pd.DataFrame({"s": list(ids)}))
        m.define(rel(Node.lookup(id=f.s)))
    else:
        for s in ids:
            m.define(rel(Node.lookup(id=s)))


def _entities(m, Node, ids, from_frame):
    if from_frame:
        m.define(Node.new(id=m.data(pd.DataFrame({"id": list(ids)})).id))
    else:
        m.define(*[Node.new(id=i) for i in ids])


# (storage, rule over it, load after the rule, stored rows SQL, stored rows, derived reaches)
CASES = [
    ("bridge",
     lambda m, N, r: _closure(m, N, "links_to"),
     lambda m, N, r, ff: _pairs(m, r["links"], N, [(1, 2), (2, 3)], ff),
     "SELECT source_id, target_id FROM rel_node_links_to_node", [(1, 2), (2, 3)],
     [(1, 2), (1, 3), (2, 3)]),
    ("bridge no rule reads",
     lambda m, N, r: _closure(m, N, "links_to"),
     lambda m, N, r, ff: _pairs(m, r["other"], N, [(3, 1)], ff),
     "SELECT source_id, target_id FROM rel_node_other_node", [(3, 1)],
     [(1, 2)]),
    ("foreign key",
     lambda m, N, r: _closure(m, N, "parent"),
     lambda m, N, r, ff: _pairs(m, r["parent"], N, [(2, 1), (3, 2)], ff),
     "SELECT id, parent_id FROM node WHERE parent_id IS NOT NULL", [(2, 1), (3, 2)],
     [(2, 1), (3, 1), (3, 2)]),
    ("value bridge",
     lambda m, N, r: _tag_rule(m, N, r["tagged"]),
     lambda m, N, r, ff: _values(m, r["tagged"], N, [(2, "hub"), (3, "leaf")], ff),
     "SELECT * FROM rel_node_tag", [(2, "hub"), (3, "leaf")],
     [(1, 2), (2, 2)]),
    ("flag",
     lambda m, N, r: _flag_rule(m, N),
     lambda m, N, r, ff: _flags(m, r["marked"], N, [1, 3], ff),
     "SELECT id FROM node WHERE is_marked", [(1,), (3,)],
     [(1, 1), (1, 2), (3, 3)]),
    ("entity",
     lambda m, N, r: _closure(m, N, "links_to"),
     lambda m, N, r, ff: (_entities(m, N, [4, 5], ff), _pairs(m, r["links"], N, [(2, 4), (4, 5)], ff)),
     "SELECT id FROM node", [(1,), (2,), (3,), (4,), (5,)],
     [(1, 2), (1, 4), (1, 5), (2, 4), (2, 5), (4, 5)]),
]


def _closure(m, Node, name):
    x, y, z = Node.ref("x"), Node.ref("y"), Node.ref("z")
    m.where(getattr(x, name)(y)).define(x.reaches(y))
    m.where(getattr(x, name)(y), y.reaches(z)).define(x.reaches(z))


def _tag_rule(m, Node, tagged):
    x, y = Node.ref("x"), Node.ref("y")
    m.where(tagged(y, "hub"), x.links_to(y)).define(x.reaches(y))
    m.where(tagged(y, "hub")).define(y.reaches(y))


def _flag_rule(m, Node):
    x, y = Node.ref("x"), Node.ref("y")
    m.where(x.is_marked()).define(x.reaches(x))
    m.where(x.is_marked(), x.links_to(y)).define(x.reaches(y))


@pytest.mark.parametrize("before", ["nothing", "query", "write"])
@pytest.mark.parametrize("from_frame", [False, True], ids=["facts", "frame"])
@pytest.mark.parametrize("storage, rule, load, stored_sql, stored, derived", CASES, ids=[c[0] for c in CASES])
def test_a_load_after_the_rules_is_written_and_derived_over(w, storage, rule, load, stored_sql, stored,
                                                              derived, from_frame, before):
    m, Node, rels = w
    _entities(m, Node, [1, 2, 3], True)
    m.define(rels["links"](Node.lookup(id=1), Node.lookup(id=2)))
    rule(m, Node, rels)
    # Between the rules and the load: nothing, a query that settles them, or a
    # write through the connection that leaves them stale.
    if before == "query":
        reaches(m, Node)
    elif before == "write":
        m.con.execute("UPDATE node SET id = id WHERE id = 1")
    load(m, Node, rels, from_frame)
    assert reaches(m, Node) == derived
    assert rows(m, stored_sql) == stored


# --- rules of the wrong shape: refused at define(), and rules can be dropped ----


WRONG_RULES = [
    ("plain value for an entity", lambda m, x, y, r: m.where(x.links_to(y)).define(x.reaches(5)),
     TypeError, r"where\(\.\.\.\)\.define\(\.\.\.\): the head reaches\(\.\.\.\) takes a Node entity.*5 \(int\)"),
    ("text for an entity", lambda m, x, y, r: m.where(x.links_to(y)).define(x.reaches("a")),
     TypeError, r"where\(\.\.\.\)\.define\(\.\.\.\): the head reaches"),
    ("missing entity", lambda m, x, y, r: m.where(x.links_to(y)).define(x.reaches(None)),
     TypeError, r"where\(\.\.\.\)\.define\(\.\.\.\): the head reaches"),
    ("relationship call with a plain value", lambda m, x, y, r: m.where(x.links_to(y)).define(
        r["reaches"](x, 7)),
     TypeError, r"where\(\.\.\.\)\.define\(\.\.\.\): the head reaches"),
    ("plain body", lambda m, x, y, r: m.where(3).define(x.reaches(y)),
     TypeError, r"where\(\.\.\.\)\.define\(\.\.\.\): the body condition 3 \(int\)"),
    ("text body", lambda m, x, y, r: m.where("x").define(x.reaches(y)),
     TypeError, r"where\(\.\.\.\)\.define\(\.\.\.\): the body condition 'x' \(str\)"),
    ("no head", lambda m, x, y, r: m.where(x.links_to(y)).define(None),
     TypeError, r"where\(\.\.\.\)\.define\(\.\.\.\) takes facts and rules; got NoneType"),
    ("number head", lambda m, x, y, r: m.where(x.links_to(y)).define(5),
     TypeError, r"where\(\.\.\.\)\.define\(\.\.\.\) takes facts and rules; got int"),
    ("text for a number", lambda m, x, y, r: m.where(x.links_to(y)).define(x.rank("abc")),
     TypeError, r"where\(\.\.\.\)\.define\(\.\.\.\): rank is declared Integer, but the head gives it 'abc'"),
    ("fraction for an integer", lambda m, x, y, r: m.where(x.links_to(y)).define(x.rank(1.5)),
     ValueError, r"where\(\.\.\.\)\.define\(\.\.\.\)"),
]


@pytest.mark.parametrize("make, error, message", [c[1:] for c in WRONG_RULES], ids=[c[0] for c in WRONG_RULES])
def test_a_rule_of_the_wrong_shape_is_refused_at_define_and_the_model_keeps_working(w, make, error, message):
    m, Node, rels = w
    m.Property(f"{Node} has {Integer:rank}")
    _entities(m, Node, [1, 2, 3], True)
    _pairs(m, rels["links"], Node, [(1, 2), (2, 3)], True)
    _closure(m, Node, "links_to")
    held = list(m.datalog_rules)
    x, y = Node.ref("x"), Node.ref("y")
    with pytest.raises(error, match=message):
        make(m, x, y, rels)
    assert list(m.datalog_rules) == held
    assert m.con.execute("SELECT 1").fetchall() == [(1,)]
    assert reaches(m, Node) == [(1, 2), (1, 3), (2, 3)]


def _conflicting_rules(m, Node):
    """Two rules that the data refuses: every linked node gets two ranks."""
    m.Property(f"{Node} has {Integer:rank}")
    x, y = Node.ref("x"), Node.ref("y")
    m.where(x.links_to(y)).define(x.rank(1))
    m.where(x.links_to(y)).define(x.rank(2))


def test_drop_rule_removes_a_rule_and_its_derivations(w):
    m, Node, rels = w
    _entities(m, Node, [1, 2, 3, 4], True)
    _pairs(m, rels["links"], Node, [(1, 2), (2, 3), (3, 4)], True)
    _conflicting_rules(m, Node)
    with pytest.raises(RuntimeError, match="more than one value"):
        m.con.execute("SELECT rank FROM node")
    m.drop_rule(m.datalog_rules[-1])
    assert rows(m, "SELECT id, rank FROM node ORDER BY id") == [(1, 1), (2, 1), (3, 1), (4, None)]
    m.drop_rule(m.datalog_rules[-1])
    assert m.con.execute("SELECT 1").fetchall() == [(1,)]
    _closure(m, Node, "links_to")
    assert reaches(m, Node) == [(1, 2), (1, 3), (1, 4), (2, 3), (2, 4), (3, 4)]
    # Without the recursive rule only the one-step pairs stay derived.
    m.drop_rule(m.datalog_rules[-1])
    assert reaches(m, Node) == rows(m, "SELECT source_id, target_id FROM rel_node_links_to_node")
    with pytest.raises(ValueError, match=r"drop_rule\(rule\): the rule is not one of this model's rules"):
        m.drop_rule(object())


@pytest.mark.parametrize("from_frame", [False, True], ids=["facts", "frame"])
def test_a_rule_that_fails_to_evaluate_never_holds_back_a_load(w, from_frame):
    m, Node, rels = w
    _entities(m, Node, [1, 2, 3], True)
    _pairs(m, rels["links"], Node, [(1, 2), (2, 3)], from_frame)
    _conflicting_rules(m, Node)
    with pytest.raises(RuntimeError, match="more than one value"):
        m.con.execute("SELECT rank FROM node")
    # Statements that read nothing the rules derive see the facts.
    assert rows(m, "SELECT source_id, target_id FROM rel_node_links_to_node") == [(1, 2), (2, 3)]
    # Statements over the underived data (the documented way past a failing rule) see them too.
    m.rule_evaluation_on_error = "warn"
    assert rows(m, "SELECT id FROM node ORDER BY id") == [(1,), (2,), (3,)]
    m.rule_evaluation_on_error = "raise"
    m.drop_rule(m.datalog_rules[-1])
    m.drop_rule(m.datalog_rules[-1])
    _closure(m, Node, "links_to")
    assert reaches(m, Node) == [(1, 2), (1, 3), (2, 3)]
