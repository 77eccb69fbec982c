"""A relation whose table refuses the rows its rules derive fails alone, with incremental views on or off.

The user adds to a derived relation's table, through ``m.con``, something its rows break (a unique index, a
CHECK constraint, a column without a default that may not be NULL), then writes a row that derives such a
row. The query of that relation, and of what reads it, raises an error naming its rules; the queries of the
other relations answer; once the table or the rows are mended, everything answers again, and the table (and,
with views on, the view that keeps it) holds what a recursive CTE derives. The oracle is hand SQL on
DuckDB's own connection.
"""

import warnings

import pytest

from kelvo_duckdb.compiler.datalog_fivm_bridge import get_fivm_eligible_relations
from kelvo_duckdb.derived_reads import RuleEvaluationError
from kelvo_duckdb.model import Model
from kelvo_duckdb.std import aggregates
from kelvo_duckdb.types import Float, Integer

_TRUSTS = "rel_person_trusts_person"
_CLOSURE = ("WITH RECURSIVE r(a, b) AS (SELECT source_id, target_id FROM {edges} UNION SELECT r.a, e.target_id "
            "FROM r JOIN {edges} AS e ON e.source_id = r.b) SELECT a, b FROM r")
_TRUSTS_CTE = _CLOSURE.format(edges="rel_person_knows_person")
_REACHES_CTE = _CLOSURE.format(edges="rel_person_follows_person")
_LIKES_SQL = "SELECT target_id, source_id FROM rel_person_knows_person"
_SHAPE = "source_id BIGINT NOT NULL, target_id BIGINT NOT NULL, PRIMARY KEY (source_id, target_id)"

# What the user adds to the table through m.con, and what takes it away again (a CHECK, which DuckDB
# cannot drop, by the table made anew without it). Each lets the rows stand until 2 comes to know 3,
# which makes 1 trust 3 beside 2 (two trusts from 1) and a trust of 3.
_FAULTS = {
    "a unique index": (["CREATE UNIQUE INDEX one_trust ON %s (source_id)" % _TRUSTS], ["DROP INDEX one_trust"]),
    "a CHECK constraint": (["CREATE OR REPLACE TABLE %s (%s, CHECK (target_id <> 3))" % (_TRUSTS, _SHAPE)],
                           ["CREATE OR REPLACE TABLE %s (%s)" % (_TRUSTS, _SHAPE)]),
    "a NOT NULL column": (["ALTER TABLE %s ADD COLUMN note VARCHAR DEFAULT 'seen'" % _TRUSTS,
                           "ALTER TABLE %s ALTER COLUMN note SET NOT NULL" % _TRUSTS,
                           "ALTER TABLE %s ALTER COLUMN note DROP DEFAULT" % _TRUSTS],
                          ["ALTER TABLE %s DROP COLUMN note" % _TRUSTS]),
}
# A column without a default that may not be NULL is mended by taking it away, or by the rows: the pairs
# written before it came keep the value its default gave them.
_CASES = [("a unique index", "the table"), ("a unique index", "the rows"), ("a CHECK constraint", "the table"),
          ("a CHECK constraint", "the rows"), ("a NOT NULL column", "the table"), ("a NOT NULL column", "the rows")]
# The write the faults refuse, and the one that takes it back.
_BREAK = "INSERT INTO rel_person_knows_person VALUES (2, 3)"
_MEND_ROWS = "DELETE FROM rel_person_knows_person WHERE source_id = 2 AND target_id = 3"


def _model(views, engine_rules):
    """Four people, 1 knowing 2, 3 knowing 4, 1 following 2 and 2 following 3. Two recursive relations:
    trusts (over knows) and reaches (over follows); with ``engine_rules``, a rule of likes beside them,
    which reads only knows, and one of vouches, which reads trusts."""
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        m = Model("trust")
    m.enable_fivm_bridge = views
    P = m.Concept("Person", identify_by={"id": Integer})
    rel = {name: m.Relationship(f"{P} {name} {P}") for name in ("knows", "follows", "trusts", "reaches",
                                                                 "likes", "vouches")}
    m.define(*[P.new(id=i) for i in range(1, 5)])
    m.define(rel["knows"](P.lookup(id=1), P.lookup(id=2)), rel["knows"](P.lookup(id=3), P.lookup(id=4)),
             rel["follows"](P.lookup(id=1), P.lookup(id=2)), rel["follows"](P.lookup(id=2), P.lookup(id=3)))
    x, y, z = P.ref(), P.ref(), P.ref()
    for base, derived in (("knows", "trusts"), ("follows", "reaches")):
        m.where(rel[base](x, y)).define(rel[derived](x, y))
        m.where(rel[derived](x, y), rel[base](y, z)).define(rel[derived](x, z))
    if engine_rules:
        m.where(rel["knows"](x, y)).define(rel["likes"](y, x))
        m.where(rel["trusts"](x, y)).define(rel["vouches"](y, x))
    return m, P, rel


def _answer(m, P, relationship):
    a, b = P.ref(), P.ref()
    return sorted(map(tuple, m.where(relationship(a, b)).select(a.id, b.id).to_df().values.tolist()))


def _hand(m, sql):
    return sorted(m.con.raw_connection.execute(sql).fetchall())


def _check_all_answer(m, P, rel, views, engine_rules):
    # Asked first: the facts stated are written by the first query.
    answered = _answer(m, P, rel["trusts"])
    trusts = _hand(m, _TRUSTS_CTE)
    assert answered == trusts
    assert _answer(m, P, rel["reaches"]) == _hand(m, _REACHES_CTE)
    if engine_rules:
        assert _answer(m, P, rel["likes"]) == _hand(m, _LIKES_SQL)
        assert _answer(m, P, rel["vouches"]) == sorted((b, a) for a, b in trusts)
    assert _hand(m, "SELECT source_id, target_id FROM " + _TRUSTS) == trusts
    if views:
        view = "SELECT * EXCLUDE (payload) FROM sovra_fivm_view('__fivm__%s')" % _TRUSTS
        assert _hand(m, view) == trusts


def _check_held_back(m, P, rel, engine_rules):
    """trusts (and vouches, which reads it) raise an error naming trusts' rules; the others answer."""
    assert _answer(m, P, rel["reaches"]) == _hand(m, _REACHES_CTE)
    if engine_rules:
        assert _answer(m, P, rel["likes"]) == _hand(m, _LIKES_SQL)
    held = [rel["trusts"]] + ([rel["vouches"]] if engine_rules else [])
    for relationship in held:
        with pytest.raises(RuleEvaluationError) as told:
            _answer(m, P, relationship)
        text = str(told.value)
        assert "Person.trusts" in text and "constraint" in text.lower()
        assert "(model.datalog_rules[0])" in text and "(model.datalog_rules[1])" in text
        # The table refusing the rows is named, and the rules to take back, on every road (the rounds write
        # their pairs by DuckDB's appender, whose error reads otherwise than a statement's; a view its own).
        assert "the table " + _TRUSTS + " refuses " in text, text
        assert "model.drop_rule(model.datalog_rules[0]) and model.drop_rule(model.datalog_rules[1])" in text, text
        # reaches' rules are not named.
        assert "(model.datalog_rules[2])" not in text and "(model.datalog_rules[3])" not in text


@pytest.mark.parametrize("fault,mend", _CASES, ids=[fault + ", " + mend + " mended" for fault, mend in _CASES])
@pytest.mark.parametrize("views,engine_rules", [(False, True), (True, True), (True, False)],
                         ids=["views off", "views on", "views on, every relation in a view"])
def test_the_refused_relation_alone_is_held_back_until_its_table_or_rows_are_mended(fault, mend, views,
                                                                                     engine_rules):
    m, P, rel = _model(views, engine_rules)
    try:
        _check_all_answer(m, P, rel, views, engine_rules)
        assert get_fivm_eligible_relations(m) == ({rel["trusts"], rel["reaches"]} if views else set())
        added, mended = _FAULTS[fault]
        for statement in added:
            m.con.execute(statement)
        m.con.execute(_BREAK)
        _check_held_back(m, P, rel, engine_rules)
        # Asked again, with nothing changed, it is refused the same way.
        _check_held_back(m, P, rel, engine_rules)
        # A write the refused rules do not read reaches what answers.
        m.con.execute("INSERT INTO rel_person_follows_person VALUES (3, 4)")
        _check_held_back(m, P, rel, engine_rules)
        for statement in (mended if mend == "the table" else [_MEND_ROWS]):
            m.con.execute(statement)
        _check_all_answer(m, P, rel, views, engine_rules)
        # The relation follows later writes again (with the rows mended, one the fault still lets stand).
        m.con.execute("INSERT INTO rel_person_knows_person VALUES (4, 1)" if mend == "the table" else
                      "DELETE FROM rel_person_knows_person WHERE source_id = 3")
        _check_all_answer(m, P, rel, views, engine_rules)
    finally:
        m.close()


_DISTANCES = ("WITH RECURSIVE d(id, v) AS (SELECT 0, 0.0::DOUBLE UNION ALL SELECT r.target_id, d.v + r.length "
              "FROM d JOIN rel_node_road_to_at_node AS r ON r.source_id = d.id) SELECT id, min(v) FROM d GROUP BY id")


@pytest.mark.parametrize("views", [False, True], ids=["views off", "views on"])
def test_a_shortest_distance_its_column_refuses_is_held_back_alone_until_the_index_is_dropped(views):
    """The distance lives in its concept's table: a unique index on that column refuses two nodes at
    the same distance; the rule of near, which reads only the roads, answers meanwhile."""
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        m = Model("roads")
    m.enable_fivm_bridge = views
    Node = m.Concept("Node", identify_by={"id": Integer})
    dist = m.Property(f"{Node} has {Float:dist}")
    road = m.Relationship(f"{Node} road to {Node} at {Float:length}")
    near = m.Relationship(f"{Node} near {Node}")
    m.define(*[Node.new(id=i) for i in range(4)])
    m.define(*[road(Node.lookup(id=a), Node.lookup(id=b), w) for a, b, w in [(0, 1, 0.5), (1, 2, 0.25)]])
    p, n, w = Node.ref("p"), Node.ref("n"), Float.ref("w")
    m.where(n.id == 0).define(n.dist(0.0))
    m.where(road(p, n, w)).define(n.dist(aggregates.min(p.dist + w)))
    m.where(road(p, n, w)).define(near(n, p))
    q = Node.ref()

    def distances():
        found = m.where(q.id >= 0).select(q.id, q.dist).to_df()
        return {i: d for i, d in found.itertuples(index=False) if d == d}

    def near_pairs():
        return _answer(m, Node, near)

    try:
        assert distances() == pytest.approx(dict(_hand(m, _DISTANCES)))
        assert get_fivm_eligible_relations(m) == ({dist} if views else set())
        m.con.execute("CREATE UNIQUE INDEX one_distance ON node (dist)")
        # Node 3 comes at 0.75, as node 2 is.
        m.con.execute("INSERT INTO rel_node_road_to_at_node VALUES (2, 3, 0.0)")
        assert near_pairs() == _hand(m, "SELECT target_id, source_id FROM rel_node_road_to_at_node")
        with pytest.raises(RuleEvaluationError) as told:
            distances()
        text = str(told.value)
        assert "Node.dist" in text and "constraint" in text.lower()
        assert "(model.datalog_rules[0])" in text and "(model.datalog_rules[1])" in text
        assert "(model.datalog_rules[2])" not in text
        m.con.execute("DROP INDEX one_distance")
        expected = dict(_hand(m, _DISTANCES))
        assert distances() == pytest.approx(expected)
        assert dict(_hand(m, "SELECT id, dist FROM node WHERE dist IS NOT NULL")) == pytest.approx(expected)
        assert near_pairs() == _hand(m, "SELECT target_id, source_id FROM rel_node_road_to_at_node")
    finally:
        m.close()


# Paths from node 0, counted along links: the number of walks that reach each node (links without a cycle).
_PATH_COUNTS = ("WITH RECURSIVE w(id) AS (SELECT 0 UNION ALL SELECT l.target_id FROM w JOIN rel_node_links_to_node "
                "AS l ON l.source_id = w.id) SELECT id, count(*) FROM w GROUP BY id")


@pytest.mark.parametrize("views", [False, True], ids=["views off", "views on"])
def test_a_count_that_does_not_converge_is_held_back_alone_until_the_cycle_is_gone(views):
    """A counting sum over a cycle of links grows without end: its rules, and the rule that reads the count,
    are refused, naming them; the closure over the roads and the rule over the links alone answer; once a
    write through m.con breaks the cycle, the counts are the walks a recursive CTE counts."""
    from kelvo_duckdb.compiler.datalog_semiring import COUNTING

    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        m = Model("walks")
    m.enable_fivm_bridge = views
    Node = m.Concept("Node", identify_by={"id": Integer})
    paths = m.Property(f"{Node} has {Integer:paths}")
    links = m.Relationship(f"{Node} links to {Node}")
    roads = m.Relationship(f"{Node} roads to {Node}")
    reaches = m.Relationship(f"{Node} reaches {Node}")
    backs = m.Relationship(f"{Node} backs {Node}")
    busy = m.Relationship(f"{Node} busy {Node}")
    m.define(*[Node.new(id=i) for i in range(4)])
    m.define(*[links(Node.lookup(id=a), Node.lookup(id=b)) for a, b in [(0, 1), (1, 2), (2, 1), (2, 3)]])
    m.define(*[roads(Node.lookup(id=a), Node.lookup(id=b)) for a, b in [(0, 1), (1, 2), (3, 0)]])
    paths.semiring = COUNTING
    n, p, x, y, z = Node.ref("n"), Node.ref("p"), Node.ref(), Node.ref(), Node.ref()
    m.where(n.id == 0).define(n.paths(1))
    m.where(links(p, n)).define(n.paths(aggregates.sum(p.paths)))
    m.where(roads(x, y)).define(reaches(x, y))
    m.where(reaches(x, y), roads(y, z)).define(reaches(x, z))
    m.where(links(x, y)).define(backs(y, x))
    m.where(links(x, y), x.paths >= 1).define(busy(x, y))
    q = Node.ref()

    def counts():
        found = m.where(q.id >= 0).select(q.id, q.paths).to_df()
        return {int(i): int(c) for i, c in found.itertuples(index=False) if c == c and c is not None}

    def answers_but_counts():
        assert _answer(m, Node, reaches) == _hand(m, _CLOSURE.format(edges="rel_node_roads_to_node"))
        assert _answer(m, Node, backs) == _hand(m, "SELECT target_id, source_id FROM rel_node_links_to_node")

    try:
        for ask in (counts, lambda: _answer(m, Node, busy)):
            with pytest.raises(RuleEvaluationError) as told:
                ask()
            text = str(told.value)
            assert "did not converge" in text or "do not converge" in text
            assert "(model.datalog_rules[0])" in text and "(model.datalog_rules[1])" in text
            assert all("(model.datalog_rules[%d])" % i not in text for i in (2, 3, 4))
        answers_but_counts()
        # Asked again, with nothing changed: the same.
        with pytest.raises(RuleEvaluationError):
            counts()
        answers_but_counts()
        m.con.execute("DELETE FROM rel_node_links_to_node WHERE source_id = 2 AND target_id = 1")
        expected = dict(_hand(m, _PATH_COUNTS))
        assert counts() == expected
        assert _answer(m, Node, busy) == _hand(
            m, "SELECT l.source_id, l.target_id FROM rel_node_links_to_node AS l JOIN (%s) AS c (id, n) "
               "ON c.id = l.source_id WHERE c.n >= 1" % _PATH_COUNTS)
        answers_but_counts()
    finally:
        m.close()


def _copies_into(m, table):
    """How many statements writing rows into ``table`` reached the database so far (DuckDB's query log,
    turned on at the first call)."""
    con = m.con.raw_connection
    if not con.execute("SELECT current_setting('enable_logging')").fetchone()[0]:
        con.execute("CALL enable_logging('QueryLog')")
    return con.execute(
        "SELECT count(*) FROM duckdb_logs WHERE type = 'QueryLog' AND message ILIKE ? "
        "AND message NOT LIKE '%duckdb_logs%'", ['%INSERT INTO "' + table + '"%']).fetchone()[0]


@pytest.mark.parametrize("fault", ["a CHECK constraint", "a NOT NULL column"])
def test_a_view_whose_table_refuses_its_rows_is_copied_once_a_read(fault):
    """Every relation is kept in a view; the table of trusts refuses a pair its view gives. A read copies the
    view's rows into the table once, is refused naming the table, and asking again copies nothing; once the
    table is mended, the next read answers as a recursive CTE does."""
    m, P, rel = _model(True, False)
    try:
        _check_all_answer(m, P, rel, True, False)
        added, mended = _FAULTS[fault]
        for statement in added:
            m.con.execute(statement)
        _check_all_answer(m, P, rel, True, False)
        m.con.execute(_BREAK)
        before = _copies_into(m, _TRUSTS)
        for _ in range(2):
            with pytest.raises(RuleEvaluationError) as told:
                _answer(m, P, rel["trusts"])
            assert "the table " + _TRUSTS + " refuses " in str(told.value), str(told.value)
            assert _copies_into(m, _TRUSTS) - before == 1
            assert _answer(m, P, rel["reaches"]) == _hand(m, _REACHES_CTE)
        for statement in mended:
            m.con.execute(statement)
        _check_all_answer(m, P, rel, True, False)
    finally:
        m.close()
