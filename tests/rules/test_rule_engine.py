"""The extension's rule engine end to end: a model declares a graph, loads its
facts, registers rule texts with the extension and evaluates them; the head
tables must then hold what hand-written recursive SQL (WITH RECURSIVE) derives
from the same facts."""

import random
import warnings

import numpy as np
import pytest

from kelvo_duckdb.compiler.ast_serializer import escape
from kelvo_duckdb.model import Model
from kelvo_duckdb.types import Boolean, Float, Integer, String
from node_facts import load

LINKS = "rel_node_links_to_node"
REACHES = "rel_node_reaches_node"
CHILD_OF = "rel_node_child_of_node"
SAME_GEN = "rel_node_same_generation_node"
ROAD = "rel_node_road_to_at_node"
BEST = "rel_node_best_to_at_node"
TAGS = "rel_node_tag"

TROPICAL = "[24,tropical,MIN,[6,%2B,weight][5,zero_literal,%27Infinity%27%3A%3ADOUBLE][5,p_stable,1][5,absorptive,0]]"
VITERBI = "[24,viterbi,MAX,[6,%2A,weight][5,zero_literal,0.0][5,p_stable,1][5,absorptive,0]]"
COUNTING = "[24,counting,SUM,[6,%2A,weight][5,zero_literal,0][5,p_stable,][5,absorptive,0]]"


# --- rule texts -----------------------------------------------------------------

def conj(*items):
    out = items[0]
    for item in items[1:]:
        out = f"[3,%26,,{out}{item}]"
    return out


def body(sources, *filters):
    variables = "".join(f"[0,{alias},{concept}]" for alias, concept in sources)
    where = conj(*filters) if filters else ""
    return f"[9,,,[10,,,][11,,,{where}][12,,,][13,,,{variables}][15,,,]]"


def rule(name, heads, rule_body, semiring=""):
    return f"[22,{escape(name)},,{''.join(heads)}{rule_body}{semiring}]"


def call(rel, src, tgt):
    return f"[14,{rel},{src},[5,,{tgt}]]"


def assign(prop, alias, value):
    return f"[2,%3D,,[1,{prop},{alias}]{value}]"


def is_node(alias, node_id):
    return f"[2,%3D,,[1,id,{alias}][5,,{node_id}]]"


N = [("x", "Node"), ("y", "Node"), ("z", "Node")]

CLOSURE = [
    ("tc_base", rule("tc base", [call("reaches", "x", "y")], body(N[:2], call("links_to", "x", "y")))),
    ("tc_step", rule("tc step", [call("reaches", "x", "z")],
                     body(N, call("links_to", "x", "y"), call("reaches", "y", "z")))),
]

SAME_GENERATION = [
    ("sg_base", rule("sg base", [call("same_generation", "x", "y")],
                     body([("x", "Node"), ("y", "Node"), ("p", "Node")],
                          call("child_of", "x", "p"), call("child_of", "y", "p")))),
    ("sg_step", rule("sg step", [call("same_generation", "x", "y")],
                     body([("x", "Node"), ("y", "Node"), ("a", "Node"), ("b", "Node")],
                          call("child_of", "x", "a"), call("child_of", "y", "b"),
                          call("same_generation", "a", "b")))),
]


def best_path_rules(semiring, aggregate, combine, source=0, start="0.0"):
    step_value = f"[6,{aggregate},,[2,{combine},,[1,dist,m][0,w,Primitive]]]"
    return [
        ("best_base", rule("best base", [assign("dist", "n", f"[5,,{start}]")],
                           body([("n", "Node")], is_node("n", source)), semiring)),
        ("best_step", rule("best step", [assign("dist", "n", step_value)],
                           body([("n", "Node"), ("m", "Node"), ("w", "Primitive")],
                                "[27,road_to_at,m,[5,,n][0,w,Primitive]]"), semiring)),
    ]


def counting_rules(source=0):
    return [
        ("count_base", rule("count base", [assign("paths", "n", "[5,,1]")],
                            body([("n", "Node")], is_node("n", source)), COUNTING)),
        ("count_step", rule("count step", [assign("paths", "n", "[6,sum,,[1,paths,m]]")],
                            body([("n", "Node"), ("m", "Node")], call("links_to", "m", "n")), COUNTING)),
    ]


REACHABLE = [
    ("reach_base", rule("reach base", [assign("reachable", "n", "[5,,True]")],
                        body([("n", "Node")], is_node("n", 0)))),
    ("reach_step", rule("reach step", [assign("reachable", "n", "[5,,True]")],
                        body([("n", "Node"), ("m", "Node")],
                             "[2,%3D,,[1,reachable,m][5,,True]]", call("links_to", "m", "n")))),
]


# --- graphs and the model -------------------------------------------------------

def cyclic_graph(nodes=40, edges=90, seed=7):
    rng = random.Random(seed)
    pairs = {(rng.randrange(nodes), rng.randrange(nodes)) for _ in range(edges)}
    return sorted(pairs)


def dag(nodes=30, edges=80, seed=11):
    rng = random.Random(seed)
    pairs = set()
    while len(pairs) < edges:
        a, b = sorted(rng.sample(range(nodes), 2))
        pairs.add((a, b))
    return sorted(pairs)


def forest(nodes=60, seed=3):
    """child -> parent pairs of a few random trees."""
    rng = random.Random(seed)
    return [(child, rng.randrange(max(1, child // 2), child)) for child in range(3, nodes)]


@pytest.fixture
def graph_model(sovra_extension_path, monkeypatch):
    monkeypatch.delenv("SOVRA_DB_PATH", raising=False)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        m = Model("graph")
    Node = m.Concept("Node", identify_by={"id": Integer})
    m.Property(f"{Node} has {Float:dist}")
    m.Property(f"{Node} has {Integer:paths}")
    m.Property(f"{Node} has {Boolean:reachable}")
    m.Property(f"{Node} led by {Node:leader}")
    Label = m.Concept("Label", identify_by={"id": Integer})
    m.Property(f"{Label} has {Float:score}")
    rels = {
        "best": m.Relationship(f"{Node} best to {Node} at {Float:cost}"),
        "tag": m.Relationship(f"{Node} is tagged {String:tag}"),
        "links": m.Relationship(f"{Node} links to {Node}"),
        "reaches": m.Relationship(f"{Node} reaches {Node}"),
        "child_of": m.Relationship(f"{Node} child of {Node}"),
        "same_generation": m.Relationship(f"{Node} same generation {Node}"),
        "road": m.Relationship(f"{Node} road to {Node} at {Float:length}"),
    }
    yield m, Node, rels
    m.con.close()


def register(m, rules):
    for name, text in rules:
        m.con.execute("SELECT sovra_register_datalog_rule(?, ?);", [name, text]).fetchall()


def evaluate(m):
    return m.con.execute("SELECT sovra_evaluate_datalog_rules();").fetchone()[0]


def rows(m, sql):
    return sorted(m.con.execute(sql).fetchall())


# --- answers against recursive SQL ----------------------------------------------

# path(x, z) :- path(x, y), path(y, z): two recursive atoms, each read as the delta in turn.
NONLINEAR_CLOSURE = CLOSURE[:1] + [
    ("tc_join", rule("tc join", [call("reaches", "x", "z")],
                     body(N, call("reaches", "x", "y"), call("reaches", "y", "z")))),
]


@pytest.mark.parametrize("rules", [CLOSURE, NONLINEAR_CLOSURE], ids=["linear", "nonlinear"])
@pytest.mark.parametrize("links", [cyclic_graph(), dag(), [(i, i + 1) for i in range(25)]],
                         ids=["cyclic", "dag", "chain"])
def test_transitive_closure_matches_recursive_sql(graph_model, links, rules):
    m, Node, rels = graph_model
    load(m, Node, rels, 40, links=links)
    register(m, rules)
    written = evaluate(m)
    expected = rows(m, f"""
        WITH RECURSIVE tc(s, t) AS (
            SELECT source_id, target_id FROM {LINKS}
            UNION SELECT tc.s, e.target_id FROM tc JOIN {LINKS} e ON e.source_id = tc.t)
        SELECT s, t FROM tc""")
    assert rows(m, f"SELECT source_id, target_id FROM {REACHES}") == expected
    assert written == len(expected)
    # The base relation is not a head: untouched.
    assert rows(m, f"SELECT source_id, target_id FROM {LINKS}") == sorted(links)
    # A second evaluation rebuilds the head from scratch: the same rows, no duplicates.
    evaluate(m)
    assert rows(m, f"SELECT source_id, target_id FROM {REACHES}") == expected


def test_same_generation_matches_recursive_sql(graph_model):
    m, Node, rels = graph_model
    load(m, Node, rels, 60, child_of=forest())
    register(m, SAME_GENERATION)
    evaluate(m)
    expected = rows(m, f"""
        WITH RECURSIVE sg(x, y) AS (
            SELECT a.source_id, b.source_id FROM {CHILD_OF} a JOIN {CHILD_OF} b ON a.target_id = b.target_id
            UNION SELECT a.source_id, b.source_id FROM sg
                  JOIN {CHILD_OF} a ON a.target_id = sg.x JOIN {CHILD_OF} b ON b.target_id = sg.y)
        SELECT x, y FROM sg""")
    assert len(expected) > 100
    assert rows(m, f"SELECT source_id, target_id FROM {SAME_GEN}") == expected


def _roads(pairs, seed=5):
    rng = random.Random(seed)
    return [(a, b, float(rng.randint(1, 5))) for a, b in pairs if a != b]


@pytest.mark.parametrize("semiring, aggregate, combine, start, oracle", [
    (TROPICAL, "min", "%2B", "0.0", "min(cost)"),
    (VITERBI, "max", "%2A", "1.0", "max(cost)"),
], ids=["tropical", "viterbi"])
@pytest.mark.parametrize("graph", ["dag", "cyclic"])
def test_best_paths_match_recursive_sql(graph_model, semiring, aggregate, combine, start, oracle, graph):
    m, Node, rels = graph_model
    if semiring == VITERBI:
        roads = [(a, b, w / 10.0) for a, b, w in _roads(dag() if graph == "dag" else cyclic_graph())]
        step, better = "p.cost * r.length", ">"
    else:
        roads = _roads(dag() if graph == "dag" else cyclic_graph())
        step, better = "p.cost + r.length", "<"
    load(m, Node, rels, 40, roads=roads)
    register(m, best_path_rules(semiring, aggregate, combine, start=start))
    evaluate(m)
    # Each node reachable from node 0 with its best cost, relaxed until no road improves one (every
    # cycle makes a cost worse, so the relaxation ends).
    expected = rows(m, f"""
        WITH RECURSIVE p(node, cost) USING KEY (node) AS (
            SELECT 0::BIGINT, CAST({start} AS DOUBLE)
            UNION SELECT r.target_id, {oracle.replace("cost", step)} FROM p JOIN {ROAD} r ON r.source_id = p.node
                  LEFT JOIN recurring.p AS known ON known.node = r.target_id
                  WHERE known.cost IS NULL OR {step} {better} known.cost GROUP BY r.target_id)
        SELECT node, round(cost, 9) FROM p""")
    got = rows(m, "SELECT id, round(dist, 9) FROM node WHERE dist IS NOT NULL")
    assert got == expected and len(got) > 5
    # Nodes without a derivation hold NULL.
    assert rows(m, "SELECT count(*) FROM node WHERE dist IS NULL") == [(40 - len(expected),)]


def test_counting_paths_on_a_dag_matches_recursive_sql(graph_model):
    m, Node, rels = graph_model
    links = dag()
    load(m, Node, rels, 30, links=links)
    register(m, counting_rules())
    evaluate(m)
    expected = rows(m, f"""
        WITH RECURSIVE p(node) AS (
            SELECT 0 UNION ALL SELECT e.target_id FROM p JOIN {LINKS} e ON e.source_id = p.node)
        SELECT node, count(*) FROM p GROUP BY node""")
    assert rows(m, "SELECT id, paths FROM node WHERE paths IS NOT NULL") == expected


def test_recursive_flag_is_true_for_derived_keys_and_false_elsewhere(graph_model):
    m, Node, rels = graph_model
    links = cyclic_graph(nodes=30, edges=35)
    load(m, Node, rels, 30, links=links)
    register(m, REACHABLE)
    evaluate(m)
    reached = rows(m, f"""
        WITH RECURSIVE r(n) AS (SELECT 0 UNION SELECT e.target_id FROM r JOIN {LINKS} e ON e.source_id = r.n)
        SELECT n FROM r""")
    assert rows(m, "SELECT id FROM node WHERE reachable") == reached
    assert rows(m, "SELECT count(*) FROM node WHERE reachable IS NULL") == [(0,)]


def test_strata_run_in_dependency_order(graph_model):
    """Closure first, then a property over it; registered in the reverse order."""
    m, Node, rels = graph_model
    links = dag()
    load(m, Node, rels, 30, links=links)
    reach_count = rule("reach count", [assign("paths", "x", "[6,count,,[0,y,Node]]")],
                       body(N[:2], call("reaches", "x", "y")))
    register(m, [("reach_count", reach_count)] + CLOSURE)
    evaluate(m)
    expected = rows(m, f"SELECT source_id, count(*) FROM {REACHES} GROUP BY source_id")
    assert len(expected) > 5
    assert rows(m, "SELECT id, paths FROM node WHERE paths IS NOT NULL") == expected


# --- refusals and failures ------------------------------------------------------

NEGATIVE_CYCLE = [
    ("win", rule("win", [call("reaches", "x", "y")],
                 body(N[:2], call("links_to", "x", "y"), f"[6,NOT,,{call('same_generation', 'x', 'y')}]"))),
    ("lose", rule("lose", [call("same_generation", "x", "y")],
                  body(N[:2], call("links_to", "x", "y"), f"[6,NOT,,{call('reaches', 'x', 'y')}]"))),
]


def test_negation_through_recursion_is_refused_naming_the_relations(graph_model):
    m, Node, rels = graph_model
    load(m, Node, rels, 5, links=[(0, 1)])
    register(m, NEGATIVE_CYCLE[:1])
    with pytest.raises(Exception) as caught:
        register(m, NEGATIVE_CYCLE[1:])
    message = str(caught.value)
    assert "cannot be stratified" in message
    assert "Node.reaches" in message and "Node.same_generation" in message
    # The refused rule is not in the catalog: the first rule alone evaluates.
    evaluate(m)
    assert rows(m, f"SELECT source_id, target_id FROM {REACHES}") == [(0, 1)]


# A value of many rows of the head's own relation, inside its recursion and without a semiring: each of the
# language's totals and windows, as the tree text names it.
@pytest.mark.parametrize("total", ["any_value", "max", "first_value", "lag", "cumsum_desc"])
def test_a_total_or_window_inside_recursion_is_refused_without_a_semiring(graph_model, total):
    m, Node, rels = graph_model
    load(m, Node, rels, 4, links=[(0, 1), (1, 2), (2, 3)])
    base = rule("paths base", [assign("paths", "n", "[5,,1]")], body([("n", "Node")], is_node("n", 0)))
    step = rule("paths step", [assign("paths", "n", f"[2,%2B,,[6,{total},,[1,paths,m]][5,,1]]")],
                body([("n", "Node"), ("m", "Node")], call("links_to", "m", "n")))
    register(m, [("paths_base", base)])
    with pytest.raises(Exception) as caught:
        register(m, [("paths_step", step)])
    message = str(caught.value)
    assert "cannot be stratified" in message and "Node.paths" in message, message
    evaluate(m)
    assert rows(m, "SELECT id, paths FROM node WHERE paths IS NOT NULL") == [(0, 1)]


@pytest.mark.parametrize("text, fragment", [
    ("[9,,,[10,,,][11,,,][12,,,][13,,,][15,,,]]", "starts with"),
    (rule("r", [], body(N[:1])), "has no head"),
    (rule("r", [call("nowhere", "x", "y")], body(N[:2])), "neither a registered property nor a relationship"),
    (rule("r", [call("reaches", "x", "q")], body(N[:2])), "does not bind"),
    (rule("r", [call("reaches", "x", "y")], body(N[:2]), "[24,odd,AVG,[6,%2A,weight]]"), "unknown addition"),
    ("[22,r,,[14,reaches,x", "cannot read the syntax-tree text"),
])
def test_malformed_rules_are_refused_at_registration(graph_model, text, fragment):
    m, Node, rels = graph_model
    load(m, Node, rels, 3)
    with pytest.raises(Exception) as caught:
        register(m, [("bad", text)])
    assert "sovra_register_datalog_rule" in str(caught.value)
    assert fragment in str(caught.value)


def test_a_failed_evaluation_leaves_every_head_as_it_was(graph_model):
    """Counting paths over a cycle never converges: the cap stops it with an
    error, and neither that head nor the closure evaluated before it changes."""
    m, Node, rels = graph_model
    load(m, Node, rels, 4, links=[(0, 1), (1, 2), (2, 0), (2, 3)])
    m.con.execute(f"INSERT INTO {REACHES} VALUES (3, 3)")
    m.con.execute("UPDATE node SET paths = 7")
    m.con.execute("SET sovra_max_fixpoint_iterations = 25")
    register(m, CLOSURE + counting_rules())
    with pytest.raises(Exception, match="did not converge"):
        evaluate(m)
    assert rows(m, f"SELECT source_id, target_id FROM {REACHES}") == [(3, 3)]
    assert rows(m, "SELECT DISTINCT paths FROM node") == [(7,)]


@pytest.mark.parametrize("semiring, aggregate, combine, op, start", [
    (TROPICAL, "min", "%2B", "+", "0.0"),
    (VITERBI, "max", "%2A", "*", "1.0"),
], ids=["tropical", "viterbi"])
@pytest.mark.parametrize("specials", [(), ("nan", "inf"), ("nan", "nan", "-inf", "0")],
                         ids=["plain", "nan-inf", "nan-neg-inf-zero"])
@pytest.mark.parametrize("seed", [21, 22])
def test_best_values_equal_the_keyed_recursive_query_as_the_database_orders_reals(
        graph_model, semiring, aggregate, combine, op, start, specials, seed):
    m, Node, rels = graph_model
    rng = random.Random(seed)
    roads = [(a, b, round(rng.uniform(0.1, 0.9), 3)) for a, b in cyclic_graph(30, 70, seed) if a != b]
    load(m, Node, rels, 30, roads=roads)
    # Some weights the database orders specially (NaN above every other real).
    for idx, special in enumerate(specials):
        m.con.execute(f"UPDATE {ROAD} SET length = '{special}'::DOUBLE WHERE rowid = {idx * 7}")
    register(m, best_path_rules(semiring, aggregate, combine, start=start))
    evaluate(m)
    better = "<" if aggregate == "min" else ">"
    # A NaN's sign bit is not part of its value: the database orders every NaN alike, so which of two NaNs
    # of different signs a best value keeps depends on the order rows arrive in.
    def text(column):
        return f"CASE WHEN isnan({column}) THEN 'nan' ELSE CAST({column} AS VARCHAR) END"
    oracle = f"""
        WITH RECURSIVE best(node, cost) USING KEY (node) AS (SELECT 0::BIGINT, {start}::DOUBLE
            UNION SELECT r.target_id, {aggregate}(best.cost {op} r.length) FROM best
                JOIN {ROAD} r ON r.source_id = best.node LEFT JOIN recurring.best AS known ON known.node = r.target_id
                WHERE known.cost IS NULL OR best.cost {op} r.length {better} known.cost GROUP BY r.target_id)
        SELECT node, {text("cost")} FROM best"""
    expected = rows(m, oracle)
    got = rows(m, f"SELECT id, {text('dist')} FROM node WHERE dist IS NOT NULL")
    assert got == expected and len(got) > 5
    # Roads removed and stray values written: keys no longer derived lose their values.
    m.con.execute(f"DELETE FROM {ROAD} WHERE source_id % 3 = 1")
    m.con.execute("UPDATE node SET dist = 5 WHERE id % 4 = 3")
    evaluate(m)
    again = rows(m, f"SELECT id, {text('dist')} FROM node WHERE dist IS NOT NULL")
    assert again == rows(m, oracle) and again != got


def test_a_longest_path_over_a_growing_cycle_stops_at_the_round_cap(graph_model):
    """The longest path (max, +) never settles over a cycle of positive weight: the round cap
    refuses it and leaves the head as it was; without the cycle it settles."""
    m, Node, rels = graph_model
    load(m, Node, rels, 4, roads=[(0, 1, 1.0), (1, 2, 2.0), (2, 1, 0.5), (2, 3, 1.0)])
    m.con.execute("UPDATE node SET dist = 7")
    m.con.execute("SET sovra_max_fixpoint_iterations = 5")
    longest = "[24,longest,MAX,[6,%2B,weight][5,zero_literal,%27-Infinity%27%3A%3ADOUBLE][5,p_stable,][5,absorptive,0]]"
    register(m, best_path_rules(longest, "max", "%2B"))
    with pytest.raises(Exception, match="did not converge within 500 rounds"):
        evaluate(m)
    assert rows(m, "SELECT DISTINCT dist FROM node") == [(7.0,)]
    m.con.execute(f"DELETE FROM {ROAD} WHERE source_id = 2 AND target_id = 1")
    evaluate(m)
    # 0 -> 1 -> 2 -> 3, by hand.
    assert rows(m, "SELECT id, dist FROM node") == [(0, 0.0), (1, 1.0), (2, 3.0), (3, 4.0)]


@pytest.mark.parametrize("text, fragment", [
    (rule("conflict", [assign("dist", "x", "[1,id,y]")], body(N[:2], call("links_to", "x", "y"))),
     "the rules give Node.dist more than one value for the key 0"),
    (rule("unbound", [call("reaches", "x", "y")], body([("x", "Node"), ("y", "Node"), ("q", "Nowhere")])),
     'cannot compile the body of the rule "bad"'),
])
def test_evaluation_refusals_name_the_rule_or_relation(graph_model, text, fragment):
    m, Node, rels = graph_model
    load(m, Node, rels, 3, links=[(0, 1), (0, 2)])
    register(m, [("bad", text)])
    with pytest.raises(Exception) as caught:
        evaluate(m)
    assert "sovra_evaluate_datalog_rules" in str(caught.value)
    assert fragment in str(caught.value)


# (the rules registered first, the refused rule (name, text), whether its evaluation is refused rather than its
# registration, the rules the refusal's message names).
REFUSALS_NAMING_RULES = {
    "a rule without a head": ([], ("lone", f"[22,lone,,{body(N[:1])}]"), False, ["lone"]),
    "a head over a variable the body lacks": (
        [], ("stray", rule("stray", [call("reaches", "q", "y")], body(N[:2], call("links_to", "x", "y")))), False,
        ["stray"]),
    "a head writing no relation": (
        [], ("nowhere", rule("nowhere", [call("nowhere", "x", "y")], body(N[:2], call("links_to", "x", "y")))),
        False, ["nowhere"]),
    # The refusal of the second rule's registration is about the first one.
    "a negation the second rule puts inside a recursion": (NEGATIVE_CYCLE[:1], NEGATIVE_CYCLE[1], False, ["win"]),
    "a body the compiler refuses": (
        CLOSURE, ("bad", rule("unbound", [call("reaches", "x", "y")], body([("x", "Node"), ("y", "Node"), ("q", "Nowhere")]))),
        True, ["bad"]),
}


@pytest.mark.parametrize("case", list(REFUSALS_NAMING_RULES), ids=list(REFUSALS_NAMING_RULES))
def test_a_refusal_gives_the_rules_it_names_as_fields_that_make_its_message(graph_model, case):
    m, Node, rels = graph_model
    load(m, Node, rels, 3, links=[(0, 1), (1, 2)])
    before, refused, at_evaluation, named = REFUSALS_NAMING_RULES[case]
    register(m, before)
    fields = "SELECT kind, rule_name, rules, texts FROM sovra_datalog_refusal()"
    with pytest.raises(Exception) as caught:
        register(m, [refused])
        evaluate(m)
    call = "sovra_evaluate_datalog_rules" if at_evaluation else "sovra_register_datalog_rule"
    message = str(caught.value)
    assert call + ": " in message
    [(kind, rule_name, rules, texts)] = m.con.execute(fields).fetchall()
    assert rules == named and kind is None and rule_name is None
    # The texts around the names are the message, word for word, after the database's own prefix.
    said = texts[0] + "".join('"' + name + '"' + after for name, after in zip(rules, texts[1:]))
    assert texts[0].startswith(call + ": ") and message.endswith(said), (message, texts)
    # The fields are the calling connection's: another sees none, and its next call that runs clears them.
    other = m.con.raw_connection.cursor()
    assert other.execute(fields).fetchall() == []
    other.close()
    register(m, CLOSURE)
    assert m.con.execute(fields).fetchall() == []


def test_dependencies_cover_reads_and_writes_and_clear_empties_the_catalog(graph_model):
    m, Node, rels = graph_model
    load(m, Node, rels, 3)
    register(m, CLOSURE + counting_rules())
    deps = set(m.con.execute("SELECT rule_name, writes, reads FROM sovra_datalog_dependencies()").fetchall())
    assert deps == {
        ("tc_base", "Node.reaches", "Node"), ("tc_base", "Node.reaches", "Node.links_to"),
        ("tc_step", "Node.reaches", "Node"), ("tc_step", "Node.reaches", "Node.links_to"),
        ("tc_step", "Node.reaches", "Node.reaches"),
        ("count_base", "Node.paths", "Node"), ("count_base", "Node.paths", "Node.id"),
        ("count_step", "Node.paths", "Node"), ("count_step", "Node.paths", "Node.links_to"),
        ("count_step", "Node.paths", "Node.paths"),
    }
    m.con.execute("SELECT sovra_clear_catalog();").fetchall()
    assert m.con.execute("SELECT * FROM sovra_datalog_dependencies()").fetchall() == []
    assert evaluate(m) == 0


# --- every kind of head storage ----------------------------------------------------

def test_weighted_bridge_head_holds_all_pairs_shortest_paths(graph_model):
    m, Node, rels = graph_model
    roads = _roads(dag(nodes=20, edges=45))
    load(m, Node, rels, 20, roads=roads)
    base = rule("apsp base", ["[27,best_to_at,x,[5,,y][0,w,Primitive]]"],
                body([("x", "Node"), ("y", "Node"), ("w", "Primitive")], "[27,road_to_at,x,[5,,y][0,w,Primitive]]"),
                TROPICAL)
    step = rule("apsp step", ["[27,best_to_at,x,[5,,z][6,min,,[2,%2B,,[0,c,Primitive][0,w,Primitive]]]]"],
                body([("x", "Node"), ("y", "Node"), ("z", "Node"), ("c", "Primitive"), ("w", "Primitive")],
                     "[27,best_to_at,x,[5,,y][0,c,Primitive]]", "[27,road_to_at,y,[5,,z][0,w,Primitive]]"),
                TROPICAL)
    register(m, [("apsp_base", base), ("apsp_step", step)])
    evaluate(m)
    expected = rows(m, f"""
        WITH RECURSIVE p(s, t, cost) AS (
            SELECT source_id, target_id, length FROM {ROAD}
            UNION SELECT p.s, r.target_id, p.cost + r.length FROM p JOIN {ROAD} r ON r.source_id = p.t)
        SELECT s, t, min(cost) FROM p GROUP BY s, t""")
    assert rows(m, f"SELECT source_id, target_id, cost FROM {BEST}") == expected


REAL = "[24,real,SUM,[6,%2A,weight][5,zero_literal,0.0][5,p_stable,][5,absorptive,0]]"


@pytest.mark.parametrize("roads", [
    _roads(dag(nodes=12, edges=30)),
    # Cycles with chords, the largest eigenvalue of the weights 0.91: some 170 rounds until the sums settle.
    [(0, 1, 1.0), (1, 2, 0.6), (2, 3, 1.0), (3, 0, 1.0), (1, 3, 0.05), (3, 4, 0.5), (4, 2, 0.1), (4, 5, 1.0)],
], ids=["dag", "slow-cycle"])
def test_weighted_bridge_head_sums_the_weights_of_all_walks(graph_model, roads):
    """best(x, z) = road(x, z) + sum over y of best(x, y) * road(y, z): the sum over all walks of
    the product of their weights, X = W (I - W)^-1, rewritten in the bridge every round."""
    m, Node, rels = graph_model
    nodes = 1 + max(max(a, b) for a, b, _ in roads)
    load(m, Node, rels, nodes, roads=roads)
    m.con.execute("SET sovra_max_fixpoint_iterations = 2000")
    base = rule("walk base", ["[27,best_to_at,x,[5,,y][0,w,Primitive]]"],
                body([("x", "Node"), ("y", "Node"), ("w", "Primitive")], "[27,road_to_at,x,[5,,y][0,w,Primitive]]"),
                REAL)
    step = rule("walk step", ["[27,best_to_at,x,[5,,z][6,sum,,[2,%2A,,[0,c,Primitive][0,w,Primitive]]]]"],
                body([("x", "Node"), ("y", "Node"), ("z", "Node"), ("c", "Primitive"), ("w", "Primitive")],
                     "[27,best_to_at,x,[5,,y][0,c,Primitive]]", "[27,road_to_at,y,[5,,z][0,w,Primitive]]"),
                REAL)
    register(m, [("walk_base", base), ("walk_step", step)])
    evaluate(m)
    weights = np.zeros((nodes, nodes))
    for a, b, w in roads:
        weights[a, b] += w
    walks = weights @ np.linalg.inv(np.eye(nodes) - weights)
    got = {(s, t): c for s, t, c in rows(m, f"SELECT source_id, target_id, cost FROM {BEST}")}
    assert sorted(got) == sorted(zip(*np.nonzero(walks > 0)))
    assert all(c == pytest.approx(walks[k], rel=1e-4, abs=1e-4) for k, c in got.items())
    # Evaluated again over the same facts: the same sums, each pair stored once.
    evaluate(m)
    assert rows(m, f"SELECT source_id, target_id, count(*) FROM {BEST} GROUP BY ALL HAVING count(*) > 1") == []
    again = {(s, t): c for s, t, c in rows(m, f"SELECT source_id, target_id, cost FROM {BEST}")}
    assert again.keys() == got.keys() and all(again[k] == pytest.approx(got[k], abs=1e-9) for k in got)


@pytest.mark.parametrize("head", ["[2,%3D,,[1,leader,x][0,p,Node]]", "[14,leader,x,[5,,p]]"],
                         ids=["assignment", "relationship call"])
def test_foreign_key_column_head_sets_targets_and_nulls_the_rest(graph_model, head):
    m, Node, rels = graph_model
    tree = forest(nodes=20)
    load(m, Node, rels, 20, child_of=tree)
    m.con.execute("UPDATE node SET leader_id = 0")  # stale values: every row is rewritten
    register(m, [("lead", rule("lead", [head], body([("x", "Node"), ("p", "Node")], call("child_of", "x", "p"))))])
    evaluate(m)
    expected = sorted(tree) + [(n, None) for n in range(3)]
    assert rows(m, "SELECT id, leader_id FROM node") == sorted(expected, key=lambda r: r[0])


def test_value_relationship_head_replaces_all_rows(graph_model):
    m, Node, rels = graph_model
    links = [(0, 1), (0, 2), (3, 1)]
    load(m, Node, rels, 5, links=links)
    m.con.execute(f"INSERT INTO {TAGS} VALUES (4, 'stale')")
    text = rule("tag", [assign("tag", "x", "[5,,%27linked%27]")], body(N[:2], call("links_to", "x", "y")))
    register(m, [("tag", text)])
    evaluate(m)
    assert rows(m, f"SELECT source_id, tag FROM {TAGS}") == [(0, "linked"), (3, "linked")]


def test_entity_creation_adds_entities_and_keeps_the_others(graph_model):
    m, Node, rels = graph_model
    load(m, Node, rels, 5, links=[(0, 1), (0, 2), (3, 1)])
    m.con.execute("INSERT INTO label VALUES (3, 9.0), (99, 9.0)")
    text = rule("label", ["[25,Label,,[7,id,,[1,id,x]][7,score,,[5,,1.5]]]"],
                body(N[:2], call("links_to", "x", "y")))
    register(m, [("label", text)])
    evaluate(m)
    evaluate(m)  # additive and idempotent
    assert rows(m, "SELECT id, score FROM label") == [(0, 1.5), (3, 1.5), (99, 9.0)]


# --- strata that read only other relations ------------------------------------------

# Per head kind: rules reading no relation they write, stale rows to clear first, the head's rows as stored,
# and the same rows by hand from the facts.
ONCE_HEADS = {
    "property": (
        [rule("double", [assign("dist", "x", "[2,%2A,,[1,id,x][5,,2]]")], body(N[:2], call("links_to", "x", "y")))],
        "UPDATE node SET dist = -1",
        "SELECT id, dist FROM node WHERE dist IS NOT NULL",
        f"SELECT DISTINCT source_id, source_id * 2.0 FROM {LINKS}"),
    "flag": (
        [rule("linked", [assign("reachable", "x", "[5,,True]")], body(N[:2], call("links_to", "x", "y")))],
        "UPDATE node SET reachable = true",
        "SELECT id FROM node WHERE reachable",
        f"SELECT DISTINCT source_id FROM {LINKS}"),
    "semiring property": (
        [rule("cheapest", [assign("dist", "n", "[6,min,,[0,w,Primitive]]")],
              body([("n", "Node"), ("m", "Node"), ("w", "Primitive")], "[27,road_to_at,n,[5,,m][0,w,Primitive]]"),
              TROPICAL),
         rule("home", [assign("dist", "n", "[5,,0.5]")], body([("n", "Node")], is_node("n", 0)), TROPICAL)],
        "UPDATE node SET dist = 9",
        "SELECT id, dist FROM node WHERE dist IS NOT NULL",
        f"SELECT s, min(w) FROM (SELECT source_id AS s, length AS w FROM {ROAD} UNION ALL SELECT 0, 0.5) GROUP BY s"),
    "set of pairs": (
        [rule("back", [call("reaches", "y", "x")], body(N[:2], call("links_to", "x", "y"))),
         rule("self", [call("reaches", "x", "x")], body(N[:2], call("links_to", "x", "y")))],
        f"INSERT INTO {REACHES} VALUES (7, 7)",
        f"SELECT source_id, target_id FROM {REACHES}",
        f"SELECT target_id, source_id FROM {LINKS} UNION SELECT source_id, source_id FROM {LINKS}"),
    "values": (
        [rule("tag", [assign("tag", "x", "[5,,%27linked%27]")], body(N[:2], call("links_to", "x", "y")))],
        f"INSERT INTO {TAGS} VALUES (7, 'stale')",
        f"SELECT source_id, tag FROM {TAGS}",
        f"SELECT DISTINCT source_id, 'linked' FROM {LINKS}"),
    "weighted pairs": (
        [rule("twice", ["[27,best_to_at,x,[5,,y][2,%2A,,[0,w,Primitive][5,,2]]]"],
              body([("x", "Node"), ("y", "Node"), ("w", "Primitive")], "[27,road_to_at,x,[5,,y][0,w,Primitive]]"))],
        f"INSERT INTO {BEST} VALUES (7, 7, 1.0)",
        f"SELECT source_id, target_id, cost FROM {BEST}",
        f"SELECT source_id, target_id, length * 2 FROM {ROAD}"),
}


@pytest.mark.parametrize("kind", list(ONCE_HEADS))
def test_a_head_its_rules_do_not_read_holds_what_they_derive_and_the_evaluation_counts_it(graph_model, kind):
    """Written once from its rules: the stale rows go, every derived row is there once, and the
    evaluation answers how many rows the head holds; evaluated again over changed facts, the same."""
    m, Node, rels = graph_model
    texts, stale, stored, oracle = ONCE_HEADS[kind]
    load(m, Node, rels, 8, links=[(0, 1), (0, 2), (3, 1), (5, 5)],
         roads=[(0, 1, 3.0), (0, 2, 1.0), (1, 2, 5.0), (4, 0, 2.5)])
    m.con.execute(stale)
    register(m, [(f"r{idx}", text) for idx, text in enumerate(texts)])
    for write in (None, f"DELETE FROM {LINKS} WHERE source_id = 0", f"DELETE FROM {ROAD} WHERE source_id = 0"):
        if write:
            m.con.execute(write)
        written = evaluate(m)
        expected = rows(m, oracle)
        assert rows(m, stored) == expected and len(expected) > 0
        assert written == len(expected)


@pytest.mark.parametrize("kind, texts, facts, fragment", [
    ("property",
     [rule("pick", [assign("dist", "x", "[1,id,y]")], body(N[:2], call("links_to", "x", "y")))],
     dict(links=[(0, 1), (2, 3), (0, 2)]), "Node.dist more than one value for the key 0;"),
    ("weighted pairs",
     [rule("via", ["[27,best_to_at,x,[5,,z][0,w,Primitive]]"],
           body([("x", "Node"), ("y", "Node"), ("z", "Node"), ("w", "Primitive")],
                "[27,road_to_at,x,[5,,y][0,w,Primitive]]", call("links_to", "y", "z")))],
     dict(roads=[(4, 1, 1.0), (4, 2, 2.0)], links=[(1, 3), (2, 3)]), "more than one value for the key (4, 3);"),
    ("two rules",
     [rule("one", [assign("dist", "x", "[5,,1.0]")], body(N[:1], is_node("x", 3))),
      rule("two", [assign("dist", "x", "[5,,2.0]")], body(N[:1], is_node("x", 3)))],
     {}, "Node.dist more than one value for the key 3;"),
])
def test_rules_giving_a_key_two_values_are_refused_naming_it_and_write_nothing(graph_model, kind, texts, facts,
                                                                                fragment):
    m, Node, rels = graph_model
    load(m, Node, rels, 5, **facts)
    m.con.execute("UPDATE node SET dist = 7")
    m.con.execute(f"INSERT INTO {BEST} VALUES (0, 0, 7.0)")
    register(m, [(f"r{idx}", text) for idx, text in enumerate(texts)])
    with pytest.raises(Exception) as caught:
        evaluate(m)
    assert "sovra_evaluate_datalog_rules" in str(caught.value) and fragment in str(caught.value)
    assert rows(m, "SELECT DISTINCT dist FROM node") == [(7.0,)]
    assert rows(m, f"SELECT source_id, target_id, cost FROM {BEST}") == [(0, 0, 7.0)]
    # The connection goes on: without the rules the evaluation writes nothing and answers.
    m.con.execute("SELECT sovra_clear_catalog();").fetchall()
    assert evaluate(m) == 0 and rows(m, "SELECT count(*) FROM node") == [(5,)]


def test_a_conflict_names_a_text_key_as_stored(sovra_extension_path, monkeypatch):
    """The key a conflict names is the key's text, whatever characters it holds."""
    monkeypatch.delenv("SOVRA_DB_PATH", raising=False)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        m = Model("words")
    Word = m.Concept("Word", identify_by={"name": String})
    m.Property(f"{Word} has {Integer:a}")
    m.Property(f"{Word} has {Integer:b}")
    m.Property(f"{Word} has {Integer:n}")
    odd = "it's [odd]] key ]é"
    m.define(Word.new(name="plain", a=1, b=1), Word.new(name=odd, a=1, b=2))
    w = Word.ref()
    m.where(w.a > 0).define(w.n(w.a))
    m.where(w.b > 0).define(w.n(w.b))
    with pytest.raises(Exception) as caught:
        m.where(w.a > 0).select(w.name, w.n).to_df()
    assert f"Word.n more than one value for the key {odd};" in str(caught.value)
    m.con.execute("UPDATE word SET b = a")
    assert sorted(m.where(w.a > 0).select(w.name, w.n).to_df().itertuples(index=False)) == [(odd, 1), ("plain", 1)]
    m.con.close()
