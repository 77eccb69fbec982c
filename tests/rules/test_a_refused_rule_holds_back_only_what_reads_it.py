"""A rule whose values only the evaluation can judge fails alone.

Beside it, the other rules evaluate and their queries answer; what reads the bad rule's relation (and what
reads that, through the strata) raises the rule's own refusal; dropping or mending the rule brings it back.
The oracle is hand SQL over the stored rows, on a cursor of the database that settles nothing.
"""

import warnings

import duckdb
import pytest

from kelvo_duckdb.compiler.datalog_fivm_bridge import get_fivm_eligible_relations
from kelvo_duckdb.model import Model
from kelvo_duckdb.std import aggregates as agg
from kelvo_duckdb.std import numbers, strings
from kelvo_duckdb.types import Float, Integer, String

_KNOWS = "rel_person_friend_person"
_OLDER = "SELECT DISTINCT k.source_id, p.age + 1 FROM %s AS k JOIN person AS p ON p.id = k.source_id" % _KNOWS
_REACH = ("WITH RECURSIVE r(a, b) AS (SELECT source_id, target_id FROM %s UNION SELECT r.a, k.target_id FROM r "
          "JOIN %s AS k ON k.source_id = r.b) SELECT a, b FROM r" % (_KNOWS, _KNOWS))
_STORED = ("SELECT id, age, share, name FROM person ORDER BY id", "SELECT * FROM %s ORDER BY ALL" % _KNOWS)


@pytest.fixture
def people():
    """Three people, 1 knowing 2 and 3, 2 knowing 3; two good rules: a property (one statement) and a
    recursive relationship (pairs)."""
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        m = Model("people")
    P = m.Concept("Person", identify_by={"id": Integer})
    for declared in (f"{P} has {Integer:age}", f"{P} has {Float:share}", f"{P} has {String:name}",
                     f"{P} has {Integer:score}", f"{P} has {Integer:older}", f"{P} has {Integer:depth}",
                     f"{P} has {String:tag}", f"{P} has {Integer:paths}"):
        m.Property(declared)
    m.Relationship(f"{P} has {Integer:mark}")
    Badge = m.Concept("Badge", identify_by={"id": Integer})
    m.Property(f"{Badge} has {Integer:level}")
    knows = m.Relationship(f"{P} knows {P:friend}")
    reach = m.Relationship(f"{P} reaches {P:peer}")
    m.Relationship(f"{P} trusts {P:trustee}")
    m.define(P.new(id=1, age=10, share=2.5, name="12"), P.new(id=2, age=20, share=1.5, name="ann"),
             P.new(id=3, age=25, share=0.5, name="7"))
    m.define(knows(P.lookup(id=1), P.lookup(id=2)), knows(P.lookup(id=1), P.lookup(id=3)),
             knows(P.lookup(id=2), P.lookup(id=3)))
    yield m, P, Badge, knows, reach
    m.close()


def _good_rules(m, P, knows, reach):
    x, y, z = P.ref(), P.ref(), P.ref()
    m.where(knows(x, y)).define(x.older(x.age + 1))
    m.where(knows(x, y)).define(reach(x, y))
    m.where(reach(x, y), knows(y, z)).define(reach(x, z))


def _depth_seed(m, P, knows):
    x = P.ref()
    m.where(x.id == 1).define(x.depth(0))


# Each case: (the bad rule, the rule that mends it, the query of the relation it writes, hand SQL of the
# mended rule's answer). The rule is given (m, P, Badge, knows) and references x, y.
def _score_of_a_float(m, P, B, knows, x, y):
    m.where(knows(x, y)).define(x.score(x.share * 1))


def _score_cast(m, P, B, knows, x, y):
    m.where(knows(x, y)).define(x.score(numbers.cast(x.share * 1, "BIGINT")))


def _score_of_text_cast(m, P, B, knows, x, y):
    m.where(knows(x, y)).define(y.score(numbers.cast(y.name, "BIGINT")))


def _score_of_text_tried(m, P, B, knows, x, y):
    m.where(knows(x, y)).define(y.score(numbers.try_cast(y.name, "BIGINT")))


def _score_of_two_friends(m, P, B, knows, x, y):
    m.where(knows(x, y)).define(x.score(y.age))


def _score_of_the_oldest_friend(m, P, B, knows, x, y):
    m.where(knows(x, y)).define(x.score(agg.max(y.age).per(x)))


def _depth_of_float_steps(m, P, B, knows, x, y):
    _depth_seed(m, P, knows)
    m.where(knows(x, y)).define(y.depth(agg.min(x.depth + y.share)))


def _depth_of_steps(m, P, B, knows, x, y):
    _depth_seed(m, P, knows)
    m.where(knows(x, y)).define(y.depth(agg.min(x.depth + 1)))


def _depth_over(convert):
    def rules(m, P, B, knows, x, y):
        _depth_seed(m, P, knows)
        m.where(knows(x, y), convert(y.name, "BIGINT") > 0).define(y.depth(agg.min(x.depth + 1)))
    return rules


def _paths_over(convert):
    def rules(m, P, B, knows, x, y):
        m.where(x.id == 1).define(x.paths(1))
        m.where(knows(x, y), convert(y.name, "BIGINT") > 0).define(y.paths(agg.sum(x.paths * 1)))
    return rules


def _mark_of_a_float(m, P, B, knows, x, y):
    m.where(knows(x, y)).define(x.mark(x.share * 1))


def _mark_cast(m, P, B, knows, x, y):
    m.where(knows(x, y)).define(x.mark(numbers.cast(x.share * 1, "BIGINT")))


def _badge_of_a_float(m, P, B, knows, x, y):
    m.where(knows(x, y)).define(B.new(id=x.id, level=x.share * 1))


def _badge_cast(m, P, B, knows, x, y):
    m.where(knows(x, y)).define(B.new(id=x.id, level=numbers.cast(x.share * 1, "BIGINT")))


def _trust_over(convert):
    def rules(m, P, B, knows, x, y):
        trusts, z = P.trustee, P.ref()
        m.where(knows(x, y), convert(x.name, "BIGINT") > 0).define(trusts(x, y))
        m.where(trusts(x, y), knows(y, z)).define(trusts(x, z))
    return rules


def _trust_read(m, P, B):
    x, y = P.ref(), P.ref()
    return m.where(P.trustee(x, y)).select(x.id, y.id)


_trust_read.stands = "SELECT source_id, target_id FROM rel_person_trustee_person"


def _person_read(prop):
    def read(m, P, B):
        w = P.ref()
        return m.where(w.id > 0).select(w.id, getattr(w, prop))
    # The relation's rows as they stand.
    read.stands = "SELECT id, %s FROM person WHERE %s IS NOT NULL" % (prop, prop)
    return read


def _badge_read(m, P, B):
    b = B.ref()
    return m.where(b.id > 0).select(b.id, b.level)


_badge_read.stands = "SELECT id, level FROM badge WHERE level IS NOT NULL"
_mark_read = _person_read("mark")
_mark_read.stands = "SELECT source_id, mark FROM rel_person_mark"


_SOURCES = "FROM %s AS k JOIN person AS p ON p.id = k.source_id" % _KNOWS
_CASES = {
    "a Float computed for an Integer property": (
        _score_of_a_float, _score_cast, _person_read("score"),
        "SELECT DISTINCT k.source_id, CAST(p.share AS BIGINT) " + _SOURCES, 1),
    "a cast that fails on some rows": (
        _score_of_text_cast, _score_of_text_tried, _person_read("score"),
        "SELECT DISTINCT p.id, TRY_CAST(p.name AS BIGINT) FROM %s AS k JOIN person AS p ON p.id = k.target_id "
        "WHERE TRY_CAST(p.name AS BIGINT) IS NOT NULL" % _KNOWS, 1),
    "two values for one key": (
        _score_of_two_friends, _score_of_the_oldest_friend, _person_read("score"),
        "SELECT k.source_id, max(f.age) FROM %s AS k JOIN person AS f ON f.id = k.target_id GROUP BY 1" % _KNOWS, 1),
    "a recursive minimum of Float steps for an Integer": (
        _depth_of_float_steps, _depth_of_steps, _person_read("depth"),
        "WITH RECURSIVE d(id, v) AS (SELECT 1, 0 UNION SELECT k.target_id, d.v + 1 FROM d JOIN %s AS k "
        "ON k.source_id = d.id WHERE d.v < 10) SELECT id, min(v) FROM d GROUP BY id" % _KNOWS, 2),
    "a recursive relationship over a cast that fails on some rows": (
        _trust_over(numbers.cast), _trust_over(numbers.try_cast), _trust_read,
        "WITH RECURSIVE t(a, b) AS (SELECT k.source_id, k.target_id " + _SOURCES + " WHERE TRY_CAST(p.name AS "
        "BIGINT) > 0 UNION SELECT t.a, k.target_id FROM t JOIN %s AS k ON k.source_id = t.b) SELECT a, b FROM t"
        % _KNOWS, 2),
    "a recursive minimum over a cast that fails on some rows": (
        _depth_over(numbers.cast), _depth_over(numbers.try_cast), _person_read("depth"),
        "WITH RECURSIVE d(id, v) AS (SELECT 1, 0 UNION SELECT k.target_id, d.v + 1 FROM d JOIN %s AS k "
        "ON k.source_id = d.id JOIN person AS p ON p.id = k.target_id WHERE TRY_CAST(p.name AS BIGINT) > 0 "
        "AND d.v < 10) SELECT id, min(v) FROM d GROUP BY id" % _KNOWS, 2),
    "a recursive sum over a cast that fails on some rows": (
        _paths_over(numbers.cast), _paths_over(numbers.try_cast), _person_read("paths"),
        "WITH RECURSIVE w(id, n) AS (SELECT 1, 1 UNION ALL SELECT k.target_id, w.n FROM w JOIN %s AS k "
        "ON k.source_id = w.id JOIN person AS p ON p.id = k.target_id WHERE TRY_CAST(p.name AS BIGINT) > 0) "
        "SELECT id, sum(n) FROM w GROUP BY id" % _KNOWS, 2),
    "a Float for a relationship to Integer values": (
        _mark_of_a_float, _mark_cast, _mark_read,
        "SELECT DISTINCT k.source_id, CAST(p.share AS BIGINT) " + _SOURCES, 1),
    "a Float for a field of a created entity": (
        _badge_of_a_float, _badge_cast, _badge_read,
        "SELECT DISTINCT k.source_id, CAST(p.share AS BIGINT) " + _SOURCES, 1),
}


def _rows(frame):
    return sorted(tuple(int(v) for v in row) for row in frame.dropna().itertuples(index=False))


def _sql(m, text):
    return sorted(tuple(int(v) for v in row) for row in m.con.raw_connection.cursor().execute(text).fetchall())


def _good_answers(m, P, reach):
    """The good rules' answers through queries, and hand SQL's over the stored rows."""
    x, y = P.ref(), P.ref()
    older = _rows(m.where(x.id > 0).select(x.id, x.older).to_df())
    reached = _rows(m.where(reach(x, y)).select(x.id, y.id).to_df())
    return (older, reached), (_sql(m, _OLDER), _sql(m, _REACH))


def _refused(read, places):
    """The refusal a read of the bad rule's relation raises: the rule's own, named at its place with the way
    out, never DuckDB's bare error."""
    with pytest.raises(Exception) as caught:
        read()
    text = str(caught.value)
    assert not isinstance(caught.value, duckdb.Error), text
    assert any("model.datalog_rules[%d]" % place in text for place in places), text
    assert "drop_rule" in text, text
    return text


# With incremental views on, ``reaches`` is kept by a view and the rest by the engine; so is the recursive
# relationship over a cast, whose body (a computed value) no view can keep.
_ROADS = [(case, views) for views in (False, True) for case in _CASES]
_ROAD_IDS = [case + (", views on" if views else "") for case, views in _ROADS]


@pytest.mark.parametrize("bad_first", [False, True], ids=["after the good rules", "before the good rules"])
@pytest.mark.parametrize("case,views", _ROADS, ids=_ROAD_IDS)
def test_the_other_rules_answer_on_every_road_and_the_bad_one_raises_until_dropped(people, case, views, bad_first):
    m, P, Badge, knows, reach = people
    m.enable_fivm_bridge = views
    bad, _mended, read, _oracle, count = _CASES[case]
    stored = [m.con.execute(text).fetchall() for text in _STORED]
    x, y = P.ref(), P.ref()
    if bad_first:
        bad(m, P, Badge, knows, x, y)
    _good_rules(m, P, knows, reach)
    if not bad_first:
        bad(m, P, Badge, knows, x, y)
    places = list(range(count)) if bad_first else [3 + i for i in range(count)]
    assert get_fivm_eligible_relations(m) == ({reach} if views else set())
    # Rules defined, then a query that reads only good rules.
    answers, oracle = _good_answers(m, P, reach)
    assert answers == oracle and all(oracle)
    _refused(lambda: read(m, P, Badge).to_df(), places)
    assert [m.con.raw_connection.cursor().execute(text).fetchall() for text in _STORED] == stored
    # A write through m.con, then the next query: the good rules follow it, the bad one still raises.
    m.con.execute("INSERT INTO person (id, age, share, name) VALUES (4, 40, 3.5, 'dan')")
    m.con.execute("INSERT INTO %s VALUES (3, 4)" % _KNOWS)
    answers, oracle = _good_answers(m, P, reach)
    assert answers == oracle and (4, 41) not in oracle[0] and (1, 4) in oracle[1]
    _refused(lambda: read(m, P, Badge).to_df(), places)
    # A load after the rules exist.
    m.define(P.new(id=5, age=50, share=4.5, name="eve"))
    m.define(knows(P.lookup(id=4), P.lookup(id=5)))
    answers, oracle = _good_answers(m, P, reach)
    assert answers == oracle and (4, 41) in oracle[0] and (1, 5) in oracle[1]
    _refused(lambda: read(m, P, Badge).to_df(), places)
    # Dropped, the relation answers as its rows stand; the good rules are unchanged.
    for place in reversed(places):
        m.drop_rule(m.datalog_rules[place])
    assert _rows(read(m, P, Badge).to_df()) == _sql(m, read.stands)
    assert _good_answers(m, P, reach)[0] == oracle


@pytest.mark.parametrize("case,views", _ROADS, ids=_ROAD_IDS)
def test_the_mended_rule_answers_as_hand_sql_says(people, case, views):
    m, P, Badge, knows, reach = people
    m.enable_fivm_bridge = views
    bad, mended, read, oracle, count = _CASES[case]
    x, y = P.ref(), P.ref()
    _good_rules(m, P, knows, reach)
    bad(m, P, Badge, knows, x, y)
    _refused(lambda: read(m, P, Badge).to_df(), [3 + i for i in range(count)])
    for _ in range(count):
        m.drop_rule(m.datalog_rules[3])
    mended(m, P, Badge, knows, P.ref(), P.ref())
    assert get_fivm_eligible_relations(m) == ({reach} if views else set())
    assert _rows(read(m, P, Badge).to_df()) == _sql(m, oracle)
    answers, good = _good_answers(m, P, reach)
    assert answers == good


# The cases whose refusal rests on the rows (Person 2's name, "ann", is no number): a write mends or breaks them.
_ROW_CASES = ["a cast that fails on some rows", "a recursive relationship over a cast that fails on some rows",
              "a recursive minimum over a cast that fails on some rows",
              "a recursive sum over a cast that fails on some rows"]


@pytest.mark.parametrize("views", [False, True], ids=["", "views on"])
@pytest.mark.parametrize("case", _ROW_CASES, ids=_ROW_CASES)
def test_a_write_that_mends_the_rows_brings_the_bad_rule_back_and_one_that_breaks_them_holds_it_again(
        people, case, views):
    """While the refusal stands, each write through m.con evaluates the rules again: the rules it held back
    answer as hand SQL says once their rows are mended, and are held back again once a write breaks them."""
    m, P, Badge, knows, reach = people
    m.enable_fivm_bridge = views
    bad, _mended, read, oracle, count = _CASES[case]
    _good_rules(m, P, knows, reach)
    bad(m, P, Badge, knows, P.ref(), P.ref())
    places = [3 + i for i in range(count)]
    for step, (write, mended) in enumerate([
            ("UPDATE person SET name = '5' WHERE id = 2", True),
            ("UPDATE person SET name = 'bob' WHERE id = 2", False),
            ("INSERT INTO person (id, age, share, name) VALUES (4, 40, 3.5, '9')", False),
            ("UPDATE person SET name = '6' WHERE id = 2", True)]):
        answers, good = _good_answers(m, P, reach)
        assert answers == good and all(good)
        if step == 0:
            _refused(lambda: read(m, P, Badge).to_df(), places)
        m.con.execute(write)
        if step == 2:
            m.con.execute("INSERT INTO %s VALUES (3, 4)" % _KNOWS)
        answers, good = _good_answers(m, P, reach)
        assert answers == good and ((1, 4) in good[1]) is (step >= 2)
        if mended:
            assert _rows(read(m, P, Badge).to_df()) == _sql(m, oracle)
        else:
            _refused(lambda: read(m, P, Badge).to_df(), places)


@pytest.mark.parametrize("case", ["a Float computed for an Integer property", "a cast that fails on some rows",
                                  "two values for one key", "a recursive relationship over a cast that fails on some rows"])
def test_a_query_pinning_an_entity_answers_beside_the_bad_rule(people, case):
    """A query that pins identifiers may have the rules evaluated for those alone: refused there, the rules
    are evaluated whole and hold back only what reads the bad rule's relation."""
    m, P, Badge, knows, reach = people
    bad, _mended, read, _oracle, count = _CASES[case]
    _good_rules(m, P, knows, reach)
    bad(m, P, Badge, knows, P.ref(), P.ref())
    for _ in range(2):
        x, y = P.ref(), P.ref()
        reached = _rows(m.where(reach(x, y), x.id == 1).select(x.id, y.id).to_df())
        assert reached == [row for row in _sql(m, _REACH) if row[0] == 1] and reached
        older = _rows(m.where(x.id == 2).select(x.id, x.older).to_df())
        assert older == [row for row in _sql(m, _OLDER) if row[0] == 2] and older
        _refused(lambda: read(m, P, Badge).to_df(), [3 + i for i in range(count)])
        # A load, then the same queries.
        m.define(knows(P.lookup(id=1), P.lookup(id=1)))


def test_what_reads_a_refused_relation_is_held_back_with_it_and_names_the_rule_at_fault(people):
    """Through the strata: a rule over the bad rule's relation waits with it; its relation's query raises the
    bad rule's refusal. A rule that only the bad rule reads evaluates."""
    m, P, Badge, knows, reach = people
    x, y, w = P.ref(), P.ref(), P.ref()
    _good_rules(m, P, knows, reach)
    m.where(knows(x, y)).define(x.score(x.share * 1))
    m.where(w.score > 1).define(w.tag(strings.upper(w.name)))
    m.where(reach(x, y), x.score > 0).define(Badge.new(id=x.id))
    text = _refused(lambda: m.where(w.id > 0).select(w.id, w.tag).to_df(), [3])
    assert "Person.score values of type DOUBLE" in text, text
    _refused(lambda: _badge_read(m, P, Badge).to_df(), [3])
    answers, oracle = _good_answers(m, P, reach)
    assert answers == oracle
    # SQL on a table the refused rules do not write answers; one they write raises.
    assert _sql(m, "SELECT * FROM " + _KNOWS) == sorted(m.con.execute("SELECT * FROM " + _KNOWS).fetchall())
    with pytest.raises(RuntimeError, match=r"model\.datalog_rules\[3\]"):
        m.con.execute("SELECT id, score FROM person").fetchall()
    m.drop_rule(m.datalog_rules[3])
    m.where(knows(x, y)).define(x.score(numbers.cast(x.share * 2, "BIGINT")))
    tagged = m.where(w.id > 0).select(w.id, w.tag).to_df().dropna()
    assert sorted(tagged.itertuples(index=False)) == sorted(m.con.raw_connection.cursor().execute(
        "SELECT DISTINCT k.source_id, upper(p.name) FROM %s AS k JOIN person AS p ON p.id = k.source_id "
        "WHERE CAST(p.share * 2 AS BIGINT) > 1" % _KNOWS).fetchall())
    assert _rows(_badge_read(m, P, Badge).to_df().fillna(0)) == _sql(
        m, "SELECT DISTINCT r.a, 0 FROM (%s) AS r(a, b) JOIN person AS p ON p.id = r.a "
        "WHERE CAST(p.share * 2 AS BIGINT) > 0" % _REACH)


# SQL through m.con over a table where a refused rule writes one column: (the statement, its parameters,
# whether it may read that column). One that reads only other columns answers; one that reads it, or that the
# parse cannot show column by column (a star, a column by its place, the whole row, a view or a common table
# expression over it, a macro), is held back.
_SCORE_READS = {
    "other columns": ("SELECT id, older FROM person", None, False),
    "a count and a condition on another column": ("SELECT count(*) FROM person WHERE age > 10", None, False),
    "a join with a bridge": ("SELECT k.source_id, p.older FROM %s AS k JOIN person AS p ON p.id = k.source_id"
                             % _KNOWS, None, False),
    "a parameter": ("SELECT id, upper(name) FROM person WHERE id = ?", [2], False),
    "the column": ("SELECT id, score FROM person", None, True),
    "the column in a condition": ("SELECT p.id FROM person AS p WHERE p.score > 0", None, True),
    "a star": ("SELECT * FROM person", None, True),
    "a star left out": ("SELECT * EXCLUDE (score) FROM person", None, True),
    "a column by its place": ("SELECT #5 FROM person", None, True),
    "the whole row": ("SELECT person FROM person", None, True),
    "a view over it": ("SELECT id FROM person_scores", None, True),
    "a common table expression over it": ("WITH s AS (SELECT id, score FROM person) SELECT id FROM s", None, True),
    "a macro over it": ("SELECT top_score() FROM person", None, True),
}


def test_sql_over_a_table_is_held_back_only_where_it_reads_the_refused_column(people):
    m, P, Badge, knows, reach = people
    m.con.execute("CREATE VIEW person_scores AS SELECT id, score FROM person")
    m.con.execute("CREATE MACRO top_score() AS (SELECT max(score) FROM person)")
    _good_rules(m, P, knows, reach)
    x, y = P.ref(), P.ref()
    m.where(knows(x, y)).define(x.score(x.share * 1))
    for step in range(2):
        for case, (text, params, reads) in _SCORE_READS.items():
            if reads:
                with pytest.raises(RuntimeError, match=r"model\.datalog_rules\[3\]"):
                    m.con.execute(text, params).fetchall()
                continue
            answered = m.con.execute(text, params).fetchall()
            assert sorted(answered) == sorted(m.con.raw_connection.cursor().execute(text, params).fetchall()), case
        # The good rules' values as hand SQL derives them.
        assert sorted(m.con.execute("SELECT id, older FROM person WHERE older IS NOT NULL").fetchall()) == \
            _sql(m, _OLDER)
        # A write through m.con, then the same statements.
        if step == 0:
            m.con.execute("INSERT INTO person (id, age, share, name) VALUES (4, 40, 3.5, 'dan')")
            m.con.execute("INSERT INTO %s VALUES (4, 1)" % _KNOWS)
    assert (4, 41) in _sql(m, _OLDER)


# A value where a relationship head takes an entity names no entity; each is refused by its own define(),
# whichever way the head is written, and the rules stated before it answer.
def _relationship_of(m, P):
    return P.trustee.prop_obj


_VALUE_ENDS = {
    "a computed end, the relationship called": lambda m, P, knows, x, y: m.where(knows(x, y)).define(
        _relationship_of(m, P)(x, y.id + 0)),
    "a computed source, the relationship called": lambda m, P, knows, x, y: m.where(knows(x, y)).define(
        _relationship_of(m, P)(x.age * 1, y)),
    "a computed end, the member called on the concept": lambda m, P, knows, x, y: m.where(knows(x, y)).define(
        P.trustee(x, y.id + 0)),
    "a computed end, the member called on the reference": lambda m, P, knows, x, y: m.where(knows(x, y)).define(
        x.trustee(x.age * 1)),
    "a property of plain values": lambda m, P, knows, x, y: m.where(knows(x, y)).define(x.trustee(y.id)),
    "a cast": lambda m, P, knows, x, y: m.where(knows(x, y)).define(x.trustee(numbers.cast(y.id, "BIGINT"))),
    "the body given after": lambda m, P, knows, x, y: m.define(x.trustee(y.id + 0)).where(knows(x, y)),
}


@pytest.mark.parametrize("case", list(_VALUE_ENDS), ids=list(_VALUE_ENDS))
def test_a_value_for_an_entity_end_is_refused_by_its_define_and_the_rules_before_it_answer(people, case):
    m, P, Badge, knows, reach = people
    _good_rules(m, P, knows, reach)
    x, y = P.ref(), P.ref()
    with pytest.raises(TypeError) as caught:
        _VALUE_ENDS[case](m, P, knows, x, y)
    text = str(caught.value)
    assert "where(...).define(...)" in text and "which names no entity" in text and "Nothing was defined" in text
    assert "t = Person.ref(), where(..., t.id == " in text and "Person_" not in text, text
    assert len(m.datalog_rules) == 3
    answers, oracle = _good_answers(m, P, reach)
    assert answers == oracle and all(oracle)
    assert _rows(_trust_read(m, P, Badge).to_df()) == _sql(m, _trust_read.stands) == []
    # Written as the message says: the entity the value finds, bound by its key.
    t = P.ref()
    m.where(knows(x, y), t.id == y.id + 0).define(P.trustee(x, t))
    assert _rows(_trust_read(m, P, Badge).to_df()) == _sql(m, "SELECT source_id, target_id FROM " + _KNOWS)
    assert _good_answers(m, P, reach)[0] == oracle


# A value where a fact with no body takes an entity: refused by the define() that states it, on each of the
# roads a user writes one, with nothing queued; the rules answer, and the next statements are untouched.
_FACT_ENDS = {
    "a standing fact, a computed end": lambda m, P: m.define_facts(
        P.trustee(P.lookup(id=1), P.lookup(id=2).age * 1)),
    "a standing fact, a property of plain values": lambda m, P: m.define_facts(
        P.trustee(P.lookup(id=1), P.lookup(id=2).age)),
    "a standing fact, a cast of a key": lambda m, P: m.define_facts(
        P.trustee(P.lookup(id=1), numbers.cast(2, "BIGINT"))),
    "a standing fact, a plain key": lambda m, P: m.define_facts(P.trustee(P.lookup(id=1), 2)),
    "a fact, a look-up's property of plain values": lambda m, P: m.define(
        P.trustee(P.lookup(id=1), P.lookup(id=2).age)),
    "a fact, a look-up's property as the source": lambda m, P: m.define(
        P.trustee(P.lookup(id=2).id, P.lookup(id=1))),
    "a fact, the member called on a look-up": lambda m, P: m.define(
        P.lookup(id=1).trustee(P.lookup(id=3).age)),
    "a fact, a computed key no entity has": lambda m, P: m.define(
        P.trustee(P.lookup(id=1), numbers.cast(99, "BIGINT"))),
    "a definition over the concept": lambda m, P: m.define(P.trustee(P.age * 1)),
    "a definition by comparison": lambda m, P: m.define(P.trustee == P.age * 1),
    "a definition over a reference": lambda m, P: m.define(P.ref().trustee(P.ref().age * 1)),
}


@pytest.mark.parametrize("case", list(_FACT_ENDS), ids=list(_FACT_ENDS))
def test_a_value_for_an_entity_end_of_a_fact_is_refused_by_its_define(people, case):
    m, P, Badge, knows, reach = people
    _good_rules(m, P, knows, reach)
    with pytest.raises((TypeError, ValueError)) as caught:
        _FACT_ENDS[case](m, P)
    text = str(caught.value)
    assert "define" in text and "Nothing was" in text and "Person_" not in text, text
    # What to write instead: the entity by its key, or a rule that binds it by its key.
    assert any(told in text for told in ("Person.lookup(id=", "m.where(t.id == ", "no Person row matches (id=99)")), text
    assert len(m.datalog_rules) == 3
    answers, oracle = _good_answers(m, P, reach)
    assert answers == oracle and all(oracle)
    # The next statements, the table the fact would write included, answer; nothing was written.
    assert m.con.execute(_trust_read.stands).fetchall() == _sql(m, _trust_read.stands) == []
    assert _rows(_trust_read(m, P, Badge).to_df()) == []


@pytest.mark.parametrize("key", [2, numbers.cast(2, "BIGINT"), numbers.cast("2", "BIGINT")],
                         ids=["a plain key", "a cast of it", "a cast of its text"])
def test_a_computed_key_of_a_bodiless_fact_names_the_entity_a_plain_key_does(people, key):
    m, P, Badge, knows, reach = people
    m.define(P.trustee(P.lookup(id=1), key))
    assert _rows(_trust_read(m, P, Badge).to_df()) == _sql(m, _trust_read.stands) == [(1, 2)]


# Rules that cannot be stratified as they stand: refused when the rules are evaluated, since a rule stated
# later, or a semiring set before the next query, may yet make them sound. Each: (the bad rules, how the
# message says to mend them, hand SQL of the mended answer, the places of the refused rules after the good
# rules, a text of the refusal).
_WALKS = ("WITH RECURSIVE w(id, n) AS (SELECT 1, 1 UNION ALL SELECT k.target_id, w.n FROM w JOIN %s AS k "
          "ON k.source_id = w.id) SELECT id, sum(n) FROM w GROUP BY id" % _KNOWS)
_LEAST_DEPTH = ("WITH RECURSIVE d(id, v) AS (SELECT 1, 0 UNION SELECT k.target_id, d.v + 1 FROM d JOIN %s AS k "
                "ON k.source_id = d.id WHERE d.v < 10) SELECT id, min(v) FROM d GROUP BY id" % _KNOWS)


def _seeded_paths(aggregate):
    def rules(m, P, knows, x, y):
        m.where(x.id == 1).define(x.paths(1))
        m.where(knows(x, y)).define(y.paths(aggregate(x.paths)))
    return rules


def _counting_semiring(m, P, knows):
    from kelvo_duckdb.compiler.datalog_semiring import COUNTING

    P.paths.semiring = COUNTING


def _sum_of_steps(m, P, knows):
    m.drop_rule(m.datalog_rules[4])
    x, y = P.ref(), P.ref()
    m.where(knows(x, y)).define(y.paths(agg.sum(x.paths * 1)))


def _least_and_greatest_depth(m, P, knows, x, y):
    _depth_seed(m, P, knows)
    m.where(knows(x, y)).define(y.depth(agg.min(x.depth + 1)))
    m.where(knows(x, y)).define(y.depth(agg.max(x.depth + 1)))


def _least_depth_only(m, P, knows):
    m.drop_rule(m.datalog_rules[5])


_UNSTRATIFIED = {
    "a recursive sum of plain values": (_seeded_paths(agg.sum), _counting_semiring, _person_read("paths"), _WALKS,
                                        [3, 4], "Non-stratifiable"),
    "a count inside a recursion": (_seeded_paths(agg.count), _sum_of_steps, _person_read("paths"), _WALKS,
                                   [3, 4], "Non-stratifiable"),
    "a least and a greatest value of one recursion": (_least_and_greatest_depth, _least_depth_only,
                                                      _person_read("depth"), _LEAST_DEPTH, [3, 4, 5],
                                                      "Multiple conflicting aggregate"),
}


@pytest.mark.parametrize("views", [False, True], ids=["", "views on"])
@pytest.mark.parametrize("case", list(_UNSTRATIFIED), ids=list(_UNSTRATIFIED))
def test_rules_that_cannot_be_stratified_hold_back_only_what_reads_them(people, case, views):
    m, P, Badge, knows, reach = people
    m.enable_fivm_bridge = views
    bad, mend, read, oracle, places, told = _UNSTRATIFIED[case]
    _good_rules(m, P, knows, reach)
    bad(m, P, knows, P.ref(), P.ref())
    assert get_fivm_eligible_relations(m) == ({reach} if views else set())
    for step in range(3):
        answers, good = _good_answers(m, P, reach)
        assert answers == good and all(good)
        # The rows as the loads and writes so far left them, the next query's settling done.
        stored = [m.con.raw_connection.cursor().execute(text).fetchall() for text in _STORED]
        with pytest.raises(ValueError) as caught:
            read(m, P, Badge).to_df()
        text = str(caught.value)
        assert told in text and not isinstance(caught.value, duckdb.Error), text
        assert all("model.datalog_rules[%d]" % place in text for place in places[1:]), text
        # SQL over a table the refused rules do not write answers; one they write raises.
        assert _sql(m, "SELECT * FROM " + _KNOWS) == sorted(m.con.execute("SELECT * FROM " + _KNOWS).fetchall())
        with pytest.raises(RuntimeError, match=told):
            m.con.execute("SELECT * FROM person").fetchall()
        assert [m.con.raw_connection.cursor().execute(text).fetchall() for text in _STORED] == stored
        if step == 0:
            # A write through m.con, then the next query.
            m.con.execute("INSERT INTO %s VALUES (3, 1)" % _KNOWS)
        elif step == 1:
            # A load after the rules exist.
            m.define(knows(P.lookup(id=3), P.lookup(id=2)))
    # The cycles the writes made are taken out again, so that the walks are finite; mended as the message
    # says, the relation answers as hand SQL does.
    m.con.execute("DELETE FROM %s WHERE source_id = 3" % _KNOWS)
    mend(m, P, knows)
    assert _rows(read(m, P, Badge).to_df()) == _sql(m, oracle)
    assert _good_answers(m, P, reach)[0] == _good_answers(m, P, reach)[1]
