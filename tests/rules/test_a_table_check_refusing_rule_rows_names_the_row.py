"""A CHECK of a relation's table that refuses rows its rules give fails alone and shows a refused row.

People know people (``knows``); ``trusts`` follows ``knows``, once or recursively (by one linear rule or by
two trusts joined), in the table the model makes for it or in a table of the user's own it is mapped onto;
``scored`` gives each person ten times the id of each person they know, in a table of the user's own. The
table's CHECK lets the rows stand until 3 comes to know 5. The read of the refused relation names its rules
as written, the table, the CHECK and a row it refuses (never DuckDB's raw error), and the same
again when asked again; the other rules (a closure over ``follows``, a relation over ``knows`` alone) and a
plain query answer against hand SQL on DuckDB's own connection and a recursive CTE. Once the row is taken
back through ``m.con``, the relation answers as the CTE does. Both ways the data reach the rules: stated
before them, or written through ``m.con`` after they answered.
"""

import warnings

import pytest

from kelvo_duckdb import Integer, Model
from kelvo_duckdb.derived_reads import RuleEvaluationError
from kelvo_duckdb.relationship import JoinTable

pytestmark = pytest.mark.usefixtures("sovra_extension_path")

KNOWS = "rel_person_knows_person"
FOLLOWS = "rel_person_follows_person"
_CLOSURE = ("WITH RECURSIVE r(a, b) AS (SELECT source_id, target_id FROM {edges} UNION SELECT r.a, e.target_id "
            "FROM r JOIN {edges} AS e ON e.source_id = r.b) SELECT a, b FROM r")
_PAIRS = "SELECT source_id, target_id FROM " + KNOWS
_SCORES = "SELECT source_id, target_id * 10 FROM " + KNOWS
_BREAK, _MEND = f"INSERT INTO {KNOWS} VALUES (3, 5)", f"DELETE FROM {KNOWS} WHERE target_id = 5"

_OWN = "CREATE OR REPLACE TABLE {table} (source_id BIGINT NOT NULL, target_id BIGINT NOT NULL, " \
       "PRIMARY KEY (source_id, target_id), CHECK (target_id < 5))"
_MY_TRUST = "CREATE TABLE my_trust (a BIGINT NOT NULL, b BIGINT NOT NULL, PRIMARY KEY (a, b), CHECK (b < 5))"
_MY_SCORES = "CREATE TABLE my_scores (who BIGINT NOT NULL, score BIGINT NOT NULL, PRIMARY KEY (who, score), " \
             "CHECK (score < 50))"


def _once(m, rel, x, y, z):
    m.where(rel["knows"](x, y)).define(rel["trusts"](x, y))


def _linear(m, rel, x, y, z):
    _once(m, rel, x, y, z)
    m.where(rel["trusts"](x, y), rel["knows"](y, z)).define(rel["trusts"](x, z))


def _joined(m, rel, x, y, z):
    _once(m, rel, x, y, z)
    m.where(rel["trusts"](x, y), rel["trusts"](y, z)).define(rel["trusts"](x, z))


def _scores(m, rel, x, y, z):
    m.where(rel["knows"](x, y)).define(rel["scored"](x, y.id * 10))


# case: (the relation read, its rules, its table as the model makes it or None (the user's own: the statement
# making it), the CHECK as DuckDB prints it, hand SQL of the relation's rows, whether a row is refused)
CASES = {
    "once, the model's table": ("trusts", _once, None, "CHECK((target_id < 5))", _PAIRS, lambda r: r[1] >= 5),
    "one linear rule, the model's table": ("trusts", _linear, None, "CHECK((target_id < 5))",
                                          _CLOSURE.format(edges=KNOWS), lambda r: r[1] >= 5),
    "two trusts joined, the model's table": ("trusts", _joined, None, "CHECK((target_id < 5))",
                                            _CLOSURE.format(edges=KNOWS), lambda r: r[1] >= 5),
    "one linear rule, a table of the user's own": ("trusts", _linear, _MY_TRUST, "CHECK((b < 5))",
                                                  _CLOSURE.format(edges=KNOWS), lambda r: r[1] >= 5),
    "a value per person, a table of the user's own": ("scored", _scores, _MY_SCORES, "CHECK((score < 50))",
                                                     _SCORES, lambda r: r[1] >= 50),
}


def _model(case, facts):
    read, rules, own, _check, _sql, _refused = CASES[case]
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        m = Model("checked_rows")
    P = m.Concept("Person", identify_by={"id": Integer})
    rel = {name: m.Relationship(f"{P} {name} {P}") for name in ("knows", "follows", "reaches", "likes")}
    if own:
        m.con.execute(own)
    if read == "trusts":
        rel["trusts"] = m.Relationship(f"{P} trusts {P}", **(
            {"mapped_to": JoinTable("my_trust", "a", "b")} if own else {}))
    else:
        rel["scored"] = m.Relationship(f"{P} scored {Integer:score}",
                                       mapped_to=JoinTable("my_scores", "who", "score"))
    m.define(*[P.new(id=i) for i in range(1, 6)])
    m.define(*[rel["knows"](P.lookup(id=a), P.lookup(id=b)) for a, b in facts],
             *[rel["follows"](P.lookup(id=a), P.lookup(id=b)) for a, b in [(1, 2), (2, 4)]])
    x, y, z = P.ref(), P.ref(), P.ref()
    rules(m, rel, x, y, z)
    m.where(rel["follows"](x, y)).define(rel["reaches"](x, y))
    m.where(rel["reaches"](x, y), rel["follows"](y, z)).define(rel["reaches"](x, z))
    m.where(rel["knows"](x, y)).define(rel["likes"](y, x))
    return m, P, rel


def _hand(m, sql):
    return sorted(m.con.raw_connection.execute(sql).fetchall())


def _answer(m, P, rel, name):
    a = P.ref()
    if name == "scored":
        s = Integer.ref()
        return sorted(map(tuple, m.where(rel[name](a, s)).select(a.id, s).to_df().values.tolist()))
    b = P.ref()
    return sorted(map(tuple, m.where(rel[name](a, b)).select(a.id, b.id).to_df().values.tolist()))


def _others_answer(m, P, rel):
    assert _answer(m, P, rel, "reaches") == _hand(m, _CLOSURE.format(edges=FOLLOWS))
    assert _answer(m, P, rel, "likes") == _hand(m, "SELECT target_id, source_id FROM " + KNOWS)
    p = P.ref()
    assert sorted(m.where(p.id > 0).select(p.id).to_df()["id"].tolist()) == [i for (i,) in _hand(
        m, "SELECT id FROM person")]


@pytest.mark.parametrize("road", ["facts, then the rules", "a write through m.con after the rules"])
@pytest.mark.parametrize("case", list(CASES))
def test_a_check_refusing_the_rules_rows_names_the_rule_the_table_and_a_row_until_mended(case, road):
    read, _rules, own, check, sql, refused_row = CASES[case]
    facts = [(1, 2), (2, 3)]
    m, P, rel = _model(case, facts + ([(3, 5)] if road == "facts, then the rules" else []))
    table = ("my_trust" if read == "trusts" else "my_scores") if own else "rel_person_trusts_person"
    try:
        if not own:
            m.con.execute(_OWN.format(table=table))
        if road == "a write through m.con after the rules":
            assert _answer(m, P, rel, read) == _hand(m, sql)
            _others_answer(m, P, rel)
            m.con.execute(_BREAK)
        path = "Person." + ("score" if read == "scored" else read)
        for _ in range(2):
            with pytest.raises(RuleEvaluationError) as told:
                _answer(m, P, rel, read)
            text = str(told.value)
            assert "Constraint Error" not in text, text
            assert f"the table {table} refuses the rows the rules " in text, text
            # A row the rules give that the CHECK refuses (the facts are written by the first read).
            shown = [f"give {path}: the row ({a}, {b}) breaks its {check}." for a, b in _hand(m, sql)
                     if refused_row((a, b))]
            assert shown and any(one in text for one in shown), text
            # The rule's head is the call as written, a relationship to values by its reading's words.
            assert ".define(" + read + "(" in text and "model.drop_rule(model.datalog_rules[" in text
            assert "reaches" not in text and "likes" not in text, text
            _others_answer(m, P, rel)
            # Nothing the CHECK refuses is stored.
            assert not [row for row in _hand(m, f"SELECT * FROM {table}") if refused_row(row)]
        m.con.execute(_MEND)
        assert _answer(m, P, rel, read) == _hand(m, sql)
        assert _hand(m, f"SELECT * FROM {table}") == _hand(m, sql)
        _others_answer(m, P, rel)
    finally:
        m.close()
