"""A property or relationship whose last rule is dropped answers no derived value any more.

An evaluation writes a rule's relation whole, so once the rules have been evaluated it holds what they
derive and nothing else: dropping the last rule that heads it takes those values out (a column set to
NULL, a bridge's rows deleted), and a rule that reads it follows. A rule dropped before any evaluation
wrote its relation leaves the rows stored there before it. The oracle is hand SQL over the stored facts
on a cursor that settles nothing, and the file reopened with plain DuckDB.
"""

import warnings

import duckdb
import pytest

from kelvo_duckdb.model import Model
from kelvo_duckdb.types import Integer, String

_KNOWS = "rel_person_friend_person"
_REACH = "rel_person_peer_person"
_MARKS = "rel_person_mark"
_OLDER_BY_TWO = "SELECT id, age + 2 FROM person WHERE age > 25"


def _world(path):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        m = Model("dropped_values", db_path=path)
    P = m.Concept("Person", identify_by={"id": Integer})
    for declared in (f"{P} has {Integer:age}", f"{P} has {Integer:older}", f"{P} has {String:tag}",
                     f"{P} has {Integer:score}"):
        m.Property(declared)
    m.Relationship(f"{P} has {Integer:mark}")
    m.Relationship(f"{P} knows {P:friend}")
    m.Relationship(f"{P} reaches {P:peer}")
    m.define(*[P.new(id=i, age=10 * i) for i in (1, 2, 3)])
    m.define(P.friend(P.lookup(id=1), P.lookup(id=2)), P.friend(P.lookup(id=2), P.lookup(id=3)))
    return m, P


def _older_by_one(m, P, x, y):
    m.where(x.friend(y)).define(x.older(x.age + 1))


def _older_by_two(m, P, x, y):
    m.where(x.age > 25).define(x.older(x.age + 2))


def _reach_base(m, P, x, y):
    m.where(x.friend(y)).define(x.peer(y))


def _reach_step(m, P, x, y):
    z = P.ref()
    m.where(x.peer(y), y.friend(z)).define(x.peer(z))


def _marks(m, P, x, y):
    m.where(x.friend(y)).define(x.mark(y.age))


def _older_read(m, P):
    x = P.ref()
    return m.where(x.id > 0).select(x.id, x.older)


def _reach_read(m, P):
    x, y = P.ref(), P.ref()
    return m.where(x.peer(y)).select(x.id, y.id)


def _marks_read(m, P):
    x = P.ref()
    return m.where(x.mark).select(x.id, x.mark)


_NO_PAIRS = "SELECT 1, 1 WHERE false"
# (the rules in order, the places dropped (in that order), the query, what the table holds of it, hand SQL
# of what the rules left derive).
_CASES = {
    "a property's only rule": ([_older_by_one], [0], _older_read,
                               "SELECT id, older FROM person WHERE older IS NOT NULL", _NO_PAIRS),
    "one of a property's two rules": ([_older_by_one, _older_by_two], [0], _older_read,
                                      "SELECT id, older FROM person WHERE older IS NOT NULL", _OLDER_BY_TWO),
    "a property's two rules": ([_older_by_one, _older_by_two], [1, 0], _older_read,
                               "SELECT id, older FROM person WHERE older IS NOT NULL", _NO_PAIRS),
    "the recursive rule of a relationship": ([_reach_base, _reach_step], [1], _reach_read,
                                             "SELECT source_id, target_id FROM " + _REACH,
                                             "SELECT source_id, target_id FROM " + _KNOWS),
    "both rules of a relationship": ([_reach_base, _reach_step], [1, 0], _reach_read,
                                     "SELECT source_id, target_id FROM " + _REACH, _NO_PAIRS),
    "a many-valued property's rule": ([_marks], [0], _marks_read, "SELECT source_id, mark FROM " + _MARKS,
                                      _NO_PAIRS),
}


def _sorted(rows):
    return sorted(tuple(int(v) for v in row) for row in rows)


def _answer(query):
    return _sorted(query.to_df().dropna().itertuples(index=False))


def _tags(m, P):
    w = P.ref()
    return sorted(tuple(row) for row in m.where(w.id > 0).select(w.id, w.tag).to_df().dropna().itertuples(
        index=False))


@pytest.mark.parametrize("beside", [False, True], ids=["good rules", "beside a refused rule"])
@pytest.mark.parametrize("case", list(_CASES), ids=list(_CASES))
def test_the_values_the_dropped_rules_derived_leave_and_the_rest_stay(sovra_extension_path, tmp_path,
                                                                       monkeypatch, case, beside):
    monkeypatch.delenv("SOVRA_DB_PATH", raising=False)
    rules, dropped, read, stands, oracle = _CASES[case]
    path = str(tmp_path / "values.db")
    m, P = _world(path)
    x, y, w = P.ref(), P.ref(), P.ref()
    for rule in rules:
        rule(m, P, x, y)
    # A rule over older: its tags follow what older holds.
    m.where(w.older > 0).define(w.tag("old"))
    if beside:
        # A quotient (a Float) for an Integer: refused alone, the other rules evaluate.
        m.where(w.age > 0).define(w.score(w.age / 3))
        with pytest.raises(Exception, match="score"):
            m.where(w.id > 0).select(w.id, w.score).to_df()
    assert _answer(read(m, P)), case
    for place in dropped:
        m.drop_rule(m.datalog_rules[place])
    cursor = m.con.raw_connection.cursor()
    expected = _sorted(cursor.execute(oracle).fetchall())
    assert _answer(read(m, P)) == expected
    assert _sorted(cursor.execute(stands).fetchall()) == expected
    assert _tags(m, P) == sorted(cursor.execute("SELECT id, 'old' FROM person WHERE older > 0").fetchall())
    # A load after the drop: the rules kept follow it, the dropped ones derive nothing.
    m.define(P.new(id=4, age=40), P.friend(P.lookup(id=3), P.lookup(id=4)))
    answer = _answer(read(m, P))
    expected = _sorted(cursor.execute(oracle).fetchall())
    assert answer == expected and cursor.execute("SELECT count(*) FROM person").fetchone()[0] == 4
    cursor.close()
    m.close()
    plain = duckdb.connect(path)
    try:
        assert _sorted(plain.execute(stands).fetchall()) == expected
    finally:
        plain.close()


@pytest.mark.parametrize("rule, read, stands", [
    (_older_by_one, _older_read, "SELECT id, older FROM person WHERE older IS NOT NULL"),
    (_reach_base, _reach_read, "SELECT source_id, target_id FROM " + _REACH),
], ids=["a property", "a relationship"])
def test_a_rule_dropped_before_any_evaluation_leaves_the_rows_stored_before_it(sovra_extension_path, tmp_path,
                                                                                monkeypatch, rule, read, stands):
    monkeypatch.delenv("SOVRA_DB_PATH", raising=False)
    m, P = _world(str(tmp_path / "kept.db"))
    m.define(P.lookup(id=3).older(7), P.peer(P.lookup(id=3), P.lookup(id=1)))
    cursor = m.con.raw_connection.cursor()
    before = _sorted(m.con.execute(stands).fetchall())
    assert before
    x, y = P.ref(), P.ref()
    rule(m, P, x, y)
    m.drop_rule(m.datalog_rules[0])
    assert _answer(read(m, P)) == _sorted(cursor.execute(stands).fetchall()) == before
    cursor.close()
    m.close()
