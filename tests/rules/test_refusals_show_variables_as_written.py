"""A refused rule is shown as its user wrote it, a value variable by the name it was given.

A rule the engine refuses (as it evaluates the rules, or as it registers them) is named in the message by
its text, from the user's own conditions and heads. A variable of a value type (``Integer.ref("v")``)
must appear there by its name, as in ``where(x.size == v)``, never in the form readings spell types
with; the rest of the message is the refusal it was. The next statement that does not read what the rules
write still works.
"""

import re
import warnings

import pytest

from kelvo_duckdb import Float, Integer, Model, String
from kelvo_duckdb.std import aggregates as agg

TYPE_SPELLING = re.compile(r"\{Primitive:")


@pytest.fixture
def nodes(sovra_extension_path, monkeypatch):
    monkeypatch.delenv("SOVRA_DB_PATH", raising=False)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        m = Model("as_written")
    Node = m.Concept("Node", identify_by={"id": Integer})
    m.Relationship(f"{Node} links to {Node}")
    m.Property(f"{Node} has {Integer:level}")
    m.Property(f"{Node} has {String:label}")
    m.Property(f"{Node} has {Integer:size}")
    m.Property(f"{Node} has {Float:share}")
    Group = m.Concept("Group", identify_by={"id": Integer})
    m.Property(f"{Group} has {Integer:seats}")
    m.Concept("Club", extends=[Group])
    m.define(*[Node.new(id=i, label="n" + str(i), size=i, share=i / 2) for i in range(1, 5)])
    m.define(Group.new(id=1, seats=3))
    m.con.execute("INSERT INTO rel_node_links_to_node VALUES (1, 2), (1, 3), (2, 3)")
    yield m, Node, Group
    m.close()


v, s, w = Integer.ref("v"), String.ref("s"), Float.ref("w")

# (the rule, the text the message must show it by, what the message says of it). Each writes Node.level,
# but the last, which writes Group.seats. Two references of Node opened without a name are told apart by the
# order the message shows them.
REFUSALS = {
    "two values for one key": (
        lambda m, Node, Group, x, y: m.where(x.links_to(y), y.size == v).define(x.level(v)),
        r"where\(<first Node\.ref\(\)>\.links_to\(<second Node\.ref\(\)>\), \(<second Node\.ref\(\)>\.size == v\)\)"
        r"\.define\(<first Node\.ref\(\)>\.level\(v\)\)",
        "more than one value for the key"),
    "a value its column cannot hold": (
        lambda m, Node, Group, x, y: m.where(x.label == s).define(x.level(s)),
        r"where\(\(Node\.ref\(\)\.label == s\)\)\.define\(Node\.ref\(\)\.level\(s\)\)", "cannot hold"),
    "an aggregate of a variable its column cannot hold": (
        lambda m, Node, Group, x, y: m.where(x.links_to(y), y.share == w).define(x.level(agg.sum(w))),
        r"define\(<first Node\.ref\(\)>\.level\(sum\(w\)\)\)", "cannot hold"),
    "a variable in arithmetic and a negation": (
        lambda m, Node, Group, x, y: m.where(x.links_to(y), y.size == v, ~(v > 3)).define(x.level(v + 1)),
        r"\(<second Node\.ref\(\)>\.size == v\), NOT \(\(v > 3\)\)\)"
        r"\.define\(<first Node\.ref\(\)>\.level\(\(v \+ 1\)\)\)",
        "more than one value for the key"),
    "two rules over the concept's entities": (
        lambda m, Node, Group, x, y: (m.where(Node(x)).define(x.level(1)), m.where(Node).define(Node.level(2))),
        r"where\(Node\(Node\.ref\(\)\)\)\.define\(Node\.ref\(\)\.level\(1\)\).*; where\(Node\)\.define\(",
        "more than one value for the key"),
    "a head the engine does not register": (
        lambda m, Node, Group, x, y: (lambda g: m.where(g.seats == v).define(g.seats(v + 1)))(Group.ref()),
        r"where\(\(Group\.ref\(\)\.seats == v\)\)\.define\(Group\.ref\(\)\.seats\(\(v \+ 1\)\)\)", "could not be registered"),
}


@pytest.mark.parametrize("refusal", list(REFUSALS), ids=list(REFUSALS))
def test_a_refusal_shows_a_value_variable_by_its_name(nodes, refusal):
    m, Node, Group = nodes
    rule, shown, said = REFUSALS[refusal]
    x, y = Node.ref(), Node.ref()
    rule(m, Node, Group, x, y)
    g = Group.ref()
    reads = m.select(g.id, g.seats) if refusal == "a head the engine does not register" else m.select(x.id, x.level)
    for read in (reads.to_df, lambda: m.con.execute("SELECT level, seats FROM node, \"group\"").fetchall()):
        with pytest.raises(Exception) as caught:
            read()
        text = str(caught.value)
        assert said in text, text
        assert re.search(shown, text), text
        assert not TYPE_SPELLING.search(text), text
    # A statement that reads nothing the rules write runs.
    assert sorted(m.con.execute("SELECT * FROM rel_node_links_to_node").fetchall()) == [(1, 2), (1, 3), (2, 3)]
