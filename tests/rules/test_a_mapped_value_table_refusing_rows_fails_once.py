"""A value relationship mapped onto a table of the user's own that refuses the rules' rows fails once, clearly.

``{Node} tagged {Integer:k} with {Integer:n}`` is mapped onto ``my_tags(node, k, n)``, a table the user made
through the connection with its key ``(node, k)`` and a constraint of its own: a unique constraint or a unique
index over ``(node, n)`` (a node holds each value once), a CHECK (``n < 100``), or a column ``note`` that may
not be NULL and has no default. Each node is tagged with the group and start of every seed it reaches along
``links``. Node 6, linked from node 1, arrives as a seed whose rows the table refuses: its start 40 gives node 1
the value 40 a second time (under another group), its start 100 breaks the CHECK, and its rows lack ``note``
once its default is dropped.

Reading the relation is refused with the rules as written, the table and what refuses the rows, never
DuckDB's raw error; the evaluation's rule bodies reach the database in two transactions (the write, then the run
that checks the rows before it), and an evaluation that succeeds in one (DuckDB's query log); nothing is written to ``my_tags``, the rules not involved (a property, a closure) answer against hand SQL
and a recursive CTE, and once the data or the table are mended through ``m.con`` the relation answers against
hand SQL of the walks. Every road a shape of rules takes (once, one recursive statement, semi-naive rounds),
both ways the data reach the rules (stated before them, loaded after them) and incremental views on or off.
"""

import warnings

import pytest

from kelvo_duckdb import Integer, Model
from kelvo_duckdb.derived_reads import RuleEvaluationError
from kelvo_duckdb.relationship import JoinTable

pytestmark = pytest.mark.usefixtures("sovra_extension_path")

LINKS = "rel_node_links_to_node"
# 1 -> 2 -> 3, 1 -> 4; node 6 (the seed the table refuses) is linked from 1.
EDGES = [(1, 2), (2, 3), (1, 4)]
SEEDS = {3: (1, 30), 4: (2, 40)}
# The start of node 1's rows marks the rule bodies in the query log.
MARK = 4141

_ALL_WALKS = f"""WITH RECURSIVE w(x, s) AS (SELECT id, id FROM node
    UNION SELECT l.source_id, w.s FROM {LINKS} AS l JOIN w ON l.target_id = w.x) SELECT x, s FROM w"""
_SHORT_WALKS = f"SELECT id AS x, id AS s FROM node UNION SELECT source_id, target_id FROM {LINKS}"
CLOSURE_CTE = f"""WITH RECURSIVE r(s, t) AS (SELECT source_id, target_id FROM {LINKS}
    UNION SELECT l.source_id, r.t FROM {LINKS} AS l JOIN r ON l.target_id = r.s) SELECT s, t FROM r"""


def _tags(walks):
    return (f"SELECT DISTINCT w.x, s.grp, s.start FROM ({walks}) AS w JOIN node AS s ON s.id = w.s "
            f"WHERE s.start IS NOT NULL AND s.start <> {MARK}")


def _once(m, Node, links, tagged):
    x, y = Node.ref(), Node.ref()
    m.where(links(x, y), y.start > 0, y.start != MARK).define(tagged(x, y.grp, y.start))


def _one_statement(m, Node, links, tagged):
    x, y, k, n = Node.ref(), Node.ref(), Integer.ref(), Integer.ref()
    m.where(links(x, y), tagged(y, k, n)).define(tagged(x, k, n))


def _semi_naive(m, Node, links, tagged):
    x, y, w, k, n = Node.ref(), Node.ref(), Node.ref(), Integer.ref(), Integer.ref()
    m.where(links(x, y), tagged(y, k, n), tagged(w, k, n)).define(tagged(x, k, n))


SHAPES = {"once": (_once, _SHORT_WALKS), "one statement": (_one_statement, _ALL_WALKS),
          "semi-naive rounds": (_semi_naive, _ALL_WALKS)}

_TABLE = "CREATE OR REPLACE TABLE my_tags (node BIGINT NOT NULL, k BIGINT NOT NULL, n BIGINT NOT NULL{extra}, " \
         "PRIMARY KEY (node, k){own})"
# kind: (the table's own columns and constraints, statements after it is made, node 6's start, what the refusal
# names (one of a tuple: the key as DuckDB names it within one statement or against a stored row; the row a
# road meets first, node 1's tag of group 3 or node 6's own), the statements that mend it). The column that may not be NULL has a default until the seed arrives.
KINDS = {
    "a unique constraint": ("", ", UNIQUE (node, n)", [], 40, ["UNIQUE(node, n)", ('"1, 40"', '"node: 1, n: 40"')],
                            ["UPDATE node SET start = 60 WHERE id = 6"]),
    "a unique index": ("", "", ["CREATE UNIQUE INDEX one_value ON my_tags (node, n)"], 40,
                       ["unique index one_value", ('"1, 40"', '"node: 1, n: 40"')], ["UPDATE node SET start = 60 WHERE id = 6"]),
    "a CHECK": ("", ", CHECK (n < 100)", [], 100,
                [("the row (1, 3, 100) breaks its CHECK((n < 100))", "the row (6, 3, 100) breaks its CHECK((n < 100))")],
                ["UPDATE node SET start = 60 WHERE id = 6"]),
    "a column that may not be NULL": (", note VARCHAR DEFAULT 'seen' NOT NULL", "", [], 60,
                                      ["its column note may not be NULL (a NOT NULL constraint) and has no default"],
                                      ["ALTER TABLE my_tags ALTER COLUMN note SET DEFAULT 'seen'"]),
}
_NO_DEFAULT = "ALTER TABLE my_tags ALTER COLUMN note DROP DEFAULT"


def _world(kind, shape, views, table=None):
    extra, own, after = KINDS[kind][:3] if kind else ("", "", [])
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        m = Model("mapped_value_table_refusing_rows")
    m.enable_fivm_bridge = views
    Node = m.Concept("Node", identify_by={"id": Integer})
    m.Property(f"{Node} has {Integer:grp}")
    m.Property(f"{Node} has {Integer:start}")
    m.Property(f"{Node} has {Integer:doubled}")
    links = m.Relationship(f"{Node} links to {Node}")
    reaches = m.Relationship(f"{Node} reaches {Node}")
    m.con.execute(table or _TABLE.format(extra=extra, own=own))
    for statement in after:
        m.con.execute(statement)
    tagged = m.Relationship(f"{Node} tagged {Integer:k} with {Integer:n}",
                            mapped_to=JoinTable("my_tags", "node", "n", index_keys=["k"]))
    return m, Node, links, reaches, tagged


def _rules(m, Node, links, reaches, tagged, shape):
    x, y, z = Node.ref(), Node.ref(), Node.ref()
    m.where(x.start > 0, x.start != MARK).define(tagged(x, x.grp, x.start))
    SHAPES[shape][0](m, Node, links, tagged)
    m.where(x.start > 0).define(x.doubled(x.start * 2))
    m.where(links(x, y)).define(reaches(x, y))
    m.where(reaches(x, y), links(y, z)).define(reaches(x, z))


def _load(m, Node, links, nodes, edges):
    m.define(*[Node.new(id=i, grp=g, **({} if s is None else {"start": s})) for i, (g, s) in nodes.items()])
    m.define(*[links(Node.lookup(id=a), Node.lookup(id=b)) for a, b in edges])


def _rows(m, sql):
    return sorted(m.con.raw_connection.execute(sql).fetchall())


def _tagged(m, Node, tagged):
    y, k, n = Node.ref(), Integer.ref(), Integer.ref()
    return sorted(map(tuple, m.where(tagged(y, k, n)).select(y.id, k, n).to_df().values.tolist()))


def _others_answer(m, Node, reaches):
    x, y = Node.ref(), Node.ref()
    doubled = sorted(map(tuple, m.where(x.doubled > 0).select(x.id, x.doubled).to_df().values.tolist()))
    assert doubled == _rows(m, "SELECT id, start * 2 FROM node WHERE start > 0")
    reached = sorted(map(tuple, m.where(reaches(x, y)).select(x.id, y.id).to_df().values.tolist()))
    assert reached == _rows(m, CLOSURE_CTE)


def _body_transactions(m):
    """The transactions in which a statement carrying the rule bodies' mark reached the database so far (from
    the first call on, or since the database was opened where its query log was on already)."""
    con = m.con.raw_connection
    if not con.execute("SELECT current_setting('enable_logging')").fetchone()[0]:
        con.execute("CALL enable_logging('QueryLog')")
    return con.execute(
        "SELECT count(DISTINCT c.transaction_id) FROM duckdb_logs AS l JOIN duckdb_log_contexts() AS c "
        f"USING (context_id) WHERE l.type = 'QueryLog' AND l.message LIKE '%{MARK}%' "
        "AND l.message NOT LIKE '%duckdb_logs%'").fetchone()[0]


def _body_statements(m):
    """What a count of ``_body_transactions`` rests on, for a failure's message: each logged statement carrying
    the mark, with its transaction, connection and query, in their order."""
    return m.con.raw_connection.execute(
        "SELECT c.transaction_id, c.connection_id, c.query_id, left(l.message, 120) FROM duckdb_logs AS l "
        f"JOIN duckdb_log_contexts() AS c USING (context_id) WHERE l.type = 'QueryLog' AND l.message LIKE '%{MARK}%' "
        "AND l.message NOT LIKE '%duckdb_logs%' ORDER BY l.timestamp").fetchall()


@pytest.mark.parametrize("views", [False, True], ids=["views off", "views on"])
@pytest.mark.parametrize("road", ["rules, then to_df()", "a load after the rules"])
@pytest.mark.parametrize("shape", list(SHAPES))
@pytest.mark.parametrize("kind", list(KINDS))
def test_the_table_refusing_the_rules_rows_fails_once_naming_it_until_mended(kind, shape, road, views):
    m, Node, links, reaches, tagged = _world(kind, shape, views)
    breaking, words, mend = KINDS[kind][3:]
    walks = SHAPES[shape][1]
    nodes = {1: (9, MARK), 2: (9, None), 3: SEEDS[3], 4: SEEDS[4], 5: (9, None), 6: (3, None)}
    a, b = Node.ref(), Node.ref()
    try:
        if road == "rules, then to_df()":
            if kind == "a column that may not be NULL":
                m.con.execute(_NO_DEFAULT)
            _load(m, Node, links, {**nodes, 6: (3, breaking)}, EDGES + [(1, 6)])
            # The facts go in at the first query (no rule yet).
            assert len(m.where(links(a, b)).select(a.id, b.id).to_df()) == len(EDGES) + 1
            _rules(m, Node, links, reaches, tagged, shape)
            before = _body_transactions(m)
        else:
            _load(m, Node, links, nodes, EDGES + [(1, 6)])
            _rules(m, Node, links, reaches, tagged, shape)
            assert _tagged(m, Node, tagged) == _rows(m, _tags(walks))
            _others_answer(m, Node, reaches)
            if kind == "a column that may not be NULL":
                # The table refuses every row it is given from now on (a road that writes the rows anew
                # stops here already); the other rules answer.
                m.con.execute(_NO_DEFAULT)
                _others_answer(m, Node, reaches)
            before = _body_transactions(m)
            # Node 6 becomes a seed.
            m.define(Node.new(id=6, grp=3, start=breaking))
        held = None
        for _ in range(2):
            with pytest.raises(RuleEvaluationError) as refused:
                _tagged(m, Node, tagged)
            text = str(refused.value)
            assert "Constraint Error" not in text, text
            assert "the table my_tags refuses the rows the rules " in text, text
            assert "where((Node.ref().start > 0), (Node.ref().start != %d)).define(" % MARK in text, text
            for said in words:
                assert any(one in text for one in (said if isinstance(said, tuple) else (said,))), text
            assert "Nothing of Node.n is written" in text and "model.drop_rule(model.datalog_rules[0])" in text
            # The other rules are not named, and answer.
            assert "doubled" not in text and "reaches" not in text, text
            _others_answer(m, Node, reaches)
            # Nothing of the refused evaluation is written (node 1's tag of node 6's group, among others), and
            # asking again changes nothing.
            stored = _rows(m, "SELECT node, k, n FROM my_tags")
            assert not [row for row in stored if row[:2] == (1, 3)] and held in (None, stored), stored
            held = stored
        # The refused rows are looked at once more after the write met the constraint (the run that checks them
        # first), and the second read, on the same data, evaluates nothing.
        assert _body_transactions(m) - before == 2, _body_statements(m)
        for statement in mend:
            m.con.execute(statement)
        mended = _body_transactions(m)
        answer = _tagged(m, Node, tagged)
        # An evaluation that succeeds runs once.
        assert _body_transactions(m) - mended == 1, _body_statements(m)
        assert answer == _rows(m, _tags(walks))
        assert _rows(m, "SELECT node, k, n FROM my_tags") == _rows(m, _tags(walks))
        _others_answer(m, Node, reaches)
    finally:
        m.close()


@pytest.mark.parametrize("road", ["rules, then to_df()", "a load after the rules"])
@pytest.mark.parametrize("shape", list(SHAPES))
def test_a_table_without_the_key_refuses_a_key_given_two_values_as_the_key_would(shape, road):
    """``my_tags`` made without a primary key: node 6, a seed of node 4's group with another start, gives
    node 1 two values for the key (1, 2). The rules are refused naming the key and the values, never storing
    both; once mended, the relation answers."""
    m, Node, links, reaches, tagged = _world(None, shape, False, table="CREATE TABLE my_tags (node BIGINT NOT NULL, "
                                            "k BIGINT NOT NULL, n BIGINT NOT NULL)")
    walks = SHAPES[shape][1]
    nodes = {1: (9, MARK), 2: (9, None), 3: SEEDS[3], 4: SEEDS[4], 5: (9, None), 6: (2, None)}
    try:
        if road == "rules, then to_df()":
            _load(m, Node, links, {**nodes, 6: (2, 60)}, EDGES + [(1, 6)])
            _rules(m, Node, links, reaches, tagged, shape)
        else:
            _load(m, Node, links, nodes, EDGES + [(1, 6)])
            _rules(m, Node, links, reaches, tagged, shape)
            assert _tagged(m, Node, tagged) == _rows(m, _tags(walks))
            m.define(Node.new(id=6, grp=2, start=60))
        for _ in range(2):
            with pytest.raises(RuleEvaluationError) as refused:
                _tagged(m, Node, tagged)
            text = str(refused.value)
            assert "more than one value of its last place for (1, 2)" in text and "(they give 40 and 60)" in text, text
            _others_answer(m, Node, reaches)
            assert _rows(m, "SELECT node, k FROM my_tags GROUP BY ALL HAVING count(*) > 1") == []
        m.con.execute("UPDATE node SET start = 40 WHERE id = 6")
        assert _tagged(m, Node, tagged) == _rows(m, _tags(walks))
        assert _rows(m, "SELECT node, k, n FROM my_tags") == _rows(m, _tags(walks))
    finally:
        m.close()


@pytest.mark.parametrize("by", ["m.con", "a raw cursor past the wrapper"])
@pytest.mark.parametrize("shape", ["one statement", "semi-naive rounds"])
def test_a_key_made_again_without_its_key_between_two_reads_is_found_at_the_next(shape, by):
    """``my_tags`` answers with its key ``(node, k)``; then it is made again without the key, through ``m.con``
    or a cursor of the raw connection, and node 6 (a seed of node 4's group with another start) gives node 1
    two values for (1, 2). The next read refuses them as the key would have, storing one value per key."""
    m, Node, links, reaches, tagged = _world(None, shape, False, table="CREATE TABLE my_tags (node BIGINT NOT NULL, "
                                            "k BIGINT NOT NULL, n BIGINT NOT NULL, PRIMARY KEY (node, k))")
    walks = SHAPES[shape][1]
    nodes = {1: (9, MARK), 2: (9, None), 3: SEEDS[3], 4: SEEDS[4], 5: (9, None), 6: (2, None)}
    try:
        _load(m, Node, links, nodes, EDGES + [(1, 6)])
        _rules(m, Node, links, reaches, tagged, shape)
        assert _tagged(m, Node, tagged) == _rows(m, _tags(walks))
        again = "CREATE OR REPLACE TABLE my_tags AS SELECT node, k, n FROM my_tags"
        if by == "m.con":
            m.con.execute(again)
        else:
            m.con.raw_connection.cursor().execute(again)
        assert _rows(m, "SELECT count(*) FROM duckdb_constraints() WHERE table_name = 'my_tags' "
                        "AND constraint_type = 'PRIMARY KEY'") == [(0,)]
        m.define(Node.new(id=6, grp=2, start=60))
        with pytest.raises(RuleEvaluationError) as refused:
            _tagged(m, Node, tagged)
        text = str(refused.value)
        assert "more than one value of its last place for (1, 2)" in text and "(they give 40 and 60)" in text, text
        assert _rows(m, "SELECT node, k FROM my_tags GROUP BY ALL HAVING count(*) > 1") == []
        _others_answer(m, Node, reaches)
        m.con.execute("UPDATE node SET start = 40 WHERE id = 6")
        assert _tagged(m, Node, tagged) == _rows(m, _tags(walks))
    finally:
        m.close()
