"""Rules over a relationship whose facts live in a subtype's bridge as well as the concept's own.

A ``Hub extends Node`` keeps its own table and its own bridge of ``links``: a fact whose source is a hub
is stored in ``rel_hub_links_to_node`` beside the nodes' ``rel_node_links_to_node``. A query over
``links(a, b)`` reads both; so must every rule reading ``links``, on each road the rule engine takes
(once, pair rounds, one recursive statement, semi-naive rounds, a keyed minimum, an incremental view),
whether ``Hub`` is declared before or after the rules, and after writes through ``m.con`` into either
bridge and a load once the rules exist. The oracle is a recursive CTE over the raw tables.
"""

import warnings

import pandas as pd
import pytest

from kelvo_duckdb import Float, Integer, Model
from kelvo_duckdb.std import aggregates as agg

NODE_LINKS = "rel_node_links_to_node"
HUB_LINKS = "rel_hub_links_to_node"
EDGES = f"(SELECT source_id, target_id FROM {NODE_LINKS} UNION ALL SELECT source_id, target_id FROM {HUB_LINKS})"
CLOSURE = f"""WITH RECURSIVE r(s, t) AS (SELECT source_id, target_id FROM {EDGES}
        UNION SELECT r.s, e.target_id FROM r JOIN {EDGES} e ON e.source_id = r.t)
    SELECT s, t FROM r"""
ONE_STEP = f"SELECT DISTINCT source_id, target_id FROM {EDGES}"


def _program(m, Node, links, reach, road):
    a, b, c = Node.ref(), Node.ref(), Node.ref()
    m.where(links(a, b)).define(reach(a, b))
    if road == "pair rounds":
        m.where(reach(a, b), links(b, c)).define(reach(a, c))
    elif road == "one statement":
        m.where(reach(a, b), links(b, c), a.id > 0).define(reach(a, c))
    elif road == "semi-naive rounds":
        m.where(reach(a, b), reach(b, c)).define(reach(a, c))
    elif road == "incremental view":
        m.enable_fivm_bridge = True
        m.where(reach(a, b), links(b, c)).define(reach(a, c))
    return ONE_STEP if road == "once" else CLOSURE


def _pairs(m, Node, reach):
    a, b = Node.ref(), Node.ref()
    return sorted(tuple(map(int, row)) for row in m.where(reach(a, b)).select(a.id, b.id).to_df().values.tolist())


def _want(m, oracle):
    return sorted(tuple(map(int, row)) for row in m.con.raw_connection.execute(oracle).fetchall())


def _write(m, Node, links, write, frame):
    """A statement through ``m.con``, or (``"load"``) the frame's pairs loaded as links."""
    if write == "load":
        f = m.data(frame)
        m.define(links(Node.lookup(id=f.s), Node.lookup(id=f.t)))
    else:
        m.con.execute(write)


# Writes after the first answer, one after another: into either bridge through m.con, then a load.
WRITES = [
    f"INSERT INTO {HUB_LINKS} VALUES (13, 1)",
    f"INSERT INTO {NODE_LINKS} VALUES (11, 13)",
    f"DELETE FROM {HUB_LINKS} WHERE source_id = 12",
    f"INSERT INTO {NODE_LINKS} VALUES (12, 2)",  # a hub's fact kept in the nodes' bridge
    "load",
]


@pytest.mark.parametrize("hub_first", [True, False], ids=["hub-before-rules", "hub-after-rules"])
@pytest.mark.parametrize("road", ["once", "pair rounds", "one statement", "semi-naive rounds", "incremental view"])
def test_rules_read_the_subtypes_bridge_on_every_road(sovra_extension_path, monkeypatch, road, hub_first):
    monkeypatch.delenv("SOVRA_DB_PATH", raising=False)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        m = Model("subtype_bridges")
    Node = m.Concept("Node", identify_by={"id": Integer})
    links = m.Relationship(f"{Node} links to {Node}")
    reach = m.Relationship(f"{Node} reaches {Node}")
    if hub_first:
        Hub = m.Concept("Hub", extends=[Node])
    m.define(*[Node.new(id=i) for i in (1, 2, 3, 11)])
    m.define(links(Node.lookup(id=1), Node.lookup(id=2)), links(Node.lookup(id=2), Node.lookup(id=3)))
    oracle = _program(m, Node, links, reach, road)
    if not hub_first:
        assert _pairs(m, Node, reach) == _want(m, oracle.replace(EDGES, NODE_LINKS))
        Hub = m.Concept("Hub", extends=[Node])
    m.define(Hub.new(id=12), Hub.new(id=13))
    m.define(links(Node.lookup(id=3), Node.lookup(id=12)), links(Node.lookup(id=12), Node.lookup(id=11)))
    got = _pairs(m, Node, reach)
    assert m.con.raw_connection.execute(f"SELECT count(*) FROM {HUB_LINKS}").fetchone()[0] == 1
    assert got == _want(m, oracle) and (12, 11) in got
    for write in WRITES:
        _write(m, Node, links, write, pd.DataFrame({"s": [13, 3], "t": [2, 13]}))
        assert _pairs(m, Node, reach) == _want(m, oracle), write
    m.close()


@pytest.fixture
def hubs(sovra_extension_path, monkeypatch):
    monkeypatch.delenv("SOVRA_DB_PATH", raising=False)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        m = Model("subtype_heads")
    Node = m.Concept("Node", identify_by={"id": Integer})
    m.Property(f"{Node} has {Integer:w}")
    rels = {name: m.Relationship(f"{Node} {name} {Node}") for name in ("links to", "hop to", "reaches")}
    Hub = m.Concept("Hub", extends=[Node])
    m.Property(f"{Hub} has {Float:dist}")
    m.define(Node.new(id=1, w=5), Node.new(id=2, w=1), Node.new(id=11, w=2), Hub.new(id=12, w=7), Hub.new(id=13, w=3))
    links = rels["links to"]
    m.define(links(Node.lookup(id=1), Node.lookup(id=12)), links(Node.lookup(id=12), Node.lookup(id=11)),
             links(Node.lookup(id=12), Node.lookup(id=13)), links(Node.lookup(id=13), Node.lookup(id=2)))
    yield m, Node, Hub, rels
    m.close()


HOPS = f"""SELECT l.source_id, l.target_id FROM {HUB_LINKS} l JOIN hub h ON h.id = l.source_id
    UNION SELECT source_id, target_id FROM {EDGES} WHERE source_id < 5"""


def test_a_hub_headed_rule_is_read_by_the_rules_over_every_node(hubs):
    """Hops out of hubs are derived through a Hub variable (written to the hubs' bridge of ``hop to``),
    the nodes' own hops through a Node variable; the closure over every node reads both bridges, so it
    runs after both rules."""
    m, Node, Hub, rels = hubs
    links, hop, reach = rels["links to"], rels["hop to"], rels["reaches"]
    a, b, c, h = Node.ref(), Node.ref(), Node.ref(), Hub.ref()
    m.where(links(h, b)).define(hop(h, b))
    m.where(links(a, b), a.id < 5).define(hop(a, b))
    m.where(hop(a, b)).define(reach(a, b))
    m.where(reach(a, b), hop(b, c)).define(reach(a, c))
    closure = f"""WITH RECURSIVE r(s, t) AS (SELECT * FROM ({HOPS})
        UNION SELECT r.s, e.target_id FROM r JOIN ({HOPS}) e ON e.source_id = r.t) SELECT s, t FROM r"""
    for write in [None, f"INSERT INTO {NODE_LINKS} VALUES (2, 1)", f"DELETE FROM {HUB_LINKS} WHERE target_id = 13"]:
        if write:
            m.con.execute(write)
        assert _pairs(m, Node, hop) == _want(m, HOPS), write
        assert _pairs(m, Node, reach) == _want(m, closure), write


def test_a_rule_over_hubs_reads_their_facts_in_either_bridge(hubs):
    """A keyed minimum over a Hub variable reads the hubs' bridge and the hubs' facts kept in the nodes'
    bridge; a rule reading ``n.w`` of every node reads the hubs' own table."""
    m, Node, Hub, rels = hubs
    links = rels["links to"]
    h, g = Hub.ref(), Hub.ref()
    Heavy = m.Concept("Heavy", identify_by={"hid": Integer})
    n = Node.ref()
    m.where(h.id == 12).define(h.dist(0.0))
    m.where(links(g, h)).define(h.dist(agg.min(g.dist + 1.0)))
    m.where(n.w > 4).define(Heavy.new(hid=n.id))
    raw = m.con.raw_connection

    def dists():
        edges = raw.execute(f"SELECT * FROM {EDGES} WHERE source_id IN (SELECT id FROM hub) "
                            "AND target_id IN (SELECT id FROM hub)").fetchall()
        best = {12: 0.0}
        for _ in range(len(edges) + 1):
            for s, t in edges:
                if s in best and best[s] + 1.0 < best.get(t, float("inf")):
                    best[t] = best[s] + 1.0
        return sorted(best.items())

    def heavy():
        x = Heavy.ref()
        got = sorted(int(v) for v in m.select(x.hid).to_df()["hid"].tolist())
        assert got == sorted(r[0] for r in raw.execute("SELECT id FROM node WHERE w > 4 UNION SELECT id FROM hub WHERE w > 4").fetchall())
        return got

    def got():
        frame = m.where(h.dist >= 0).select(h.id, h.dist).to_df()
        return sorted((int(i), float(d)) for i, d in frame.itertuples(index=False, name=None))

    assert got() == dists() == [(12, 0.0), (13, 1.0)]
    assert heavy() == [1, 12]
    m.con.execute("INSERT INTO hub (id, w) VALUES (14, 9)")
    m.con.execute(f"INSERT INTO {NODE_LINKS} VALUES (13, 14)")  # a hub's fact in the nodes' bridge
    assert got() == dists() and (14, 2.0) in got()
    m.con.execute("UPDATE hub SET w = 1 WHERE id = 12")
    assert heavy() == [1, 14]


# ---------------------------------------------------------------------------
# A recursive relationship whose rows live in both bridges: a rule over hubs writes the hubs' bridge of
# ``reaches`` while the rules over every node write the nodes' own, each reading the other's; or facts
# stated of hubs sit in the hubs' bridge beside the rules' rows in the nodes'. Every round of the
# recursion reads the new rows of either bridge, whichever road evaluates it.

NODE_HOPS, HUB_HOPS = "rel_node_hop_to_node", "rel_hub_hop_to_node"
NODE_REACH, HUB_REACH = "rel_node_reaches_node", "rel_hub_reaches_node"


def _closure(hubs, step):
    """The oracle: ``reaches`` over the raw tables by a recursive CTE. ``step`` names the recursive rules:
    "hub links" (a hub's pair moves along any link), "links", "hops" and "join" (two pairs joined)."""
    links = f"SELECT source_id s, target_id t FROM {NODE_LINKS}"
    hops = f"SELECT source_id s, target_id t FROM {NODE_HOPS}"
    seed = links
    if hubs:
        links += f" UNION ALL SELECT source_id, target_id FROM {HUB_LINKS}"
        hops += f" UNION ALL SELECT source_id, target_id FROM {HUB_HOPS}"
        seed = links if step == "hub links" else f"{links} UNION ALL SELECT source_id, target_id FROM {HUB_REACH}"
    if step == "join":
        # Pairs joined with pairs: the closure over the seed's pairs.
        step_sql = f"SELECT r.s, e.t FROM r JOIN ({seed}) e ON e.s = r.t"
    elif step == "links":
        step_sql = f"SELECT r.s, e.t FROM r JOIN ({links}) e ON e.s = r.t"
    else:
        moves = f"SELECT s, t, 'hop' k FROM ({hops})"
        if hubs:
            moves += f" UNION ALL SELECT s, t, 'link' FROM ({links})"
        hub = "r.s IN (SELECT id FROM hub)" if hubs else "false"
        step_sql = f"SELECT r.s, e.t FROM r JOIN ({moves}) e ON e.s = r.t AND (e.k = 'hop' OR {hub})"
    return f"WITH RECURSIVE r(s, t) AS (SELECT s, t FROM ({seed}) UNION {step_sql}) SELECT s, t FROM r"


# program: the rules' recursive steps and the oracle's step; each with the writes made after the first answer.
MIXED = {
    "hub rule beside node hops": ("hub links", [
        f"INSERT INTO {HUB_LINKS} VALUES (13, 1)",
        f"INSERT INTO {NODE_HOPS} VALUES (7, 13)",
        f"DELETE FROM {HUB_LINKS} WHERE source_id = 12",
        f"INSERT INTO {HUB_HOPS} VALUES (12, 3)",
        f"INSERT INTO {NODE_LINKS} VALUES (12, 5)",  # a hub's link kept in the nodes' bridge
        "load",
    ]),
    "hub rule beside node hops, views on": ("hub links", [
        f"INSERT INTO {NODE_HOPS} VALUES (7, 13)",
        f"DELETE FROM {NODE_LINKS} WHERE source_id = 1",
        "load",
    ]),
    "hub facts, linear step": ("links", [
        f"INSERT INTO {HUB_REACH} VALUES (13, 2)",
        f"INSERT INTO {NODE_LINKS} VALUES (3, 12)",
        f"DELETE FROM {HUB_REACH} WHERE source_id = 12",
        "load",
    ]),
    "hub facts, filtered step": ("links", [
        f"INSERT INTO {HUB_REACH} VALUES (13, 2)",
        f"DELETE FROM {NODE_LINKS} WHERE source_id = 1",
        "load",
    ]),
    "hub facts, joined step": ("join", [
        f"INSERT INTO {HUB_REACH} VALUES (13, 12)",
        f"DELETE FROM {HUB_REACH} WHERE target_id = 1",
        "load",
    ]),
}


def _facts(m, Node, reach):
    # Each pair once: a hub's pair derived both through a Node variable (into the nodes' bridge) and
    # through a Hub variable (into the hubs') is one fact, which the query reads once from either bridge.
    return _pairs(m, Node, reach)


def _mixed_rules(m, Node, Hub, rels, program, hub_rules):
    links, hop, reach = rels["links to"], rels["hop to"], rels["reaches"]
    a, b, c = Node.ref(), Node.ref(), Node.ref()
    if hub_rules:
        if program.startswith("hub rule beside node hops"):
            h = Hub.ref()
            m.where(reach(h, b), links(b, c)).define(reach(h, c))
        return
    if program.endswith("views on"):
        m.enable_fivm_bridge = True
    m.where(links(a, b)).define(reach(a, b))
    if program.startswith("hub rule beside node hops"):
        m.where(reach(a, b), hop(b, c)).define(reach(a, c))
    elif program == "hub facts, linear step":
        m.where(reach(a, b), links(b, c)).define(reach(a, c))
    elif program == "hub facts, filtered step":
        m.where(reach(a, b), links(b, c), a.id > 0).define(reach(a, c))
    else:
        m.where(reach(a, b), reach(b, c)).define(reach(a, c))


@pytest.mark.parametrize("hub_first", [True, False], ids=["hub-before-rules", "hub-after-rules"])
@pytest.mark.parametrize("program", list(MIXED))
def test_a_recursion_over_both_bridges_reads_the_new_rows_of_each(sovra_extension_path, monkeypatch, program,
                                                                   hub_first):
    monkeypatch.delenv("SOVRA_DB_PATH", raising=False)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        m = Model("subtype_recursion")
    Node = m.Concept("Node", identify_by={"id": Integer})
    rels = {name: m.Relationship(f"{Node} {name} {Node}") for name in ("links to", "hop to", "reaches")}
    links, hop, reach = rels["links to"], rels["hop to"], rels["reaches"]
    step, writes = MIXED[program]
    m.define(*[Node.new(id=i) for i in (1, 2, 3, 5, 7, 11)])

    def pair(rel, s, t):
        return rel(Node.lookup(id=s), Node.lookup(id=t))

    m.define(pair(links, 1, 2), pair(hop, 2, 5), pair(hop, 5, 7), pair(hop, 3, 1))
    Hub = m.Concept("Hub", extends=[Node]) if hub_first else None
    if hub_first:
        _mixed_rules(m, Node, Hub, rels, program, True)
    _mixed_rules(m, Node, Hub, rels, program, False)
    if not hub_first:
        assert _facts(m, Node, reach) == _want(m, _closure(False, step))
        Hub = m.Concept("Hub", extends=[Node])
        _mixed_rules(m, Node, Hub, rels, program, True)
    m.define(Hub.new(id=12), Hub.new(id=13))
    m.define(pair(links, 12, 1), pair(links, 13, 12), pair(links, 11, 3))
    if step != "hub links":
        # Facts of hubs written into the hubs' bridge, which no rule writes: the rules read them.
        m.con.execute(f"INSERT INTO {HUB_REACH} VALUES (12, 1), (13, 11)")
    oracle = _closure(True, step)
    got = _facts(m, Node, reach)
    assert m.con.raw_connection.execute(f"SELECT count(*) FROM {HUB_LINKS}").fetchone()[0] == 2
    assert got == _want(m, oracle)
    # The other bridge's rows went through a recursive step: a hub's pair moved along a hop, or a fact
    # stated of a hub (and of no link) moved along a link.
    assert ((12, 5) if step == "hub links" else (13, 3)) in got
    for write in writes:
        _write(m, Node, links, write, pd.DataFrame({"s": [13, 7], "t": [5, 12]}))
        assert _facts(m, Node, reach) == _want(m, oracle), write
    m.close()
