"""A relationship call marked ``optional()`` joins as a LEFT JOIN: ``m.where(knows(x, y), likes(y, v).optional())``
keeps every pair of ``knows``, with ``v`` missing where no pair of ``likes`` names ``y``; of a relationship with a
value (``rates(y, v, w).optional()``), its value ``w`` is missing there too.

The variable only the call binds is missing on such a row (its selected values too), a condition on it in the
same ``where`` narrows what the call joins (the row stays), ``count(v).per(y)`` is 0 there, and a call whose
two ends other conditions bind keeps every row. Each shape is asked through the call and through the call
written on the concept (``Person.likes(y, v)``), as a query and as a rule's body, and checked against SQL
written here with LEFT JOINs, run on the model's own connection; again after a pair written through
``m.con``.

Inside ``not_(...)`` and among an aggregate's own filters the call joins the same way over the rows around it:
``not_(knows(y, z), likes(z, v).optional(), not_(v))`` holds where no one ``y`` knows likes no one, and
``count(z).per(x).where(knows(x, z), likes(z, v).optional())`` counts the acquaintances who like no one too.
A negation with no rows of its own besides that end, ``not_(likes(y, v).optional(), not_(v))``, holds where ``y``
likes someone, inside another negation too. Where the mark tests nothing (both ends bound there, an end inside a
negation that nothing asks to be missing, an arm of ``|``), or where such a negation cannot be joined to the row
around it (a chain of such calls, a second test of the end, a condition reading none of the end, among an
aggregate's filters), the query is refused
with the form to write instead, and a rule so written fails alone.
"""

import math
import warnings

import pandas as pd
import pytest

from kelvo_duckdb import Integer, Model
from kelvo_duckdb.semantic_helpers import not_
from kelvo_duckdb.std import aggregates as agg

AGES = {1: 10, 2: 20, 3: 30, 4: 40, 5: 50}
KNOWS = [(1, 2), (2, 3), (3, 4), (4, 5), (5, 9)]  # 9 has no row: the pair joins nobody
LIKES = [(2, 4), (2, 1), (3, 1), (1, 3), (4, 9)]  # 4 likes only someone with no row
WRITTEN = (5, 3)  # a pair of likes written through the connection


@pytest.fixture
def people(sovra_extension_path):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        m = Model("optional_relationship_calls")
    Person = m.Concept("Person", identify_by={"id": Integer})
    m.Property(f"{Person} aged {Integer:age}")
    knows = m.Relationship(f"{Person} knows {Person}")
    likes = m.Relationship(f"{Person} likes {Person}")
    m.define(*[Person.new(id=k, age=a) for k, a in AGES.items()])
    m.define(*[knows(Person.lookup(id=a), Person.lookup(id=b)) for a, b in KNOWS if b in AGES])
    m.define(*[likes(Person.lookup(id=a), Person.lookup(id=b)) for a, b in LIKES if b in AGES])
    tables = {"knows": knows.bridge_for("Person").table_name, "likes": likes.bridge_for("Person").table_name}
    # The pairs naming someone with no row can only be written from outside the language.
    for name, pairs in (("knows", KNOWS), ("likes", LIKES)):
        for a, b in pairs:
            if b not in AGES:
                m.con.execute(f'INSERT INTO "{tables[name]}" (source_id, target_id) VALUES ({a}, {b})')
    yield m, Person, knows, likes, tables
    m.con.close()


def _call(form, Person, rel):
    """The call as the user writes it: on the relationship, or on the concept."""
    if form == "concept":
        return lambda *ends: getattr(Person, rel.name)(*ends)
    return rel


def _chain(x, y, v, knows, likes):
    """Each y's likes, and theirs, the later link written first: its target only it binds, its source the
    other call's."""
    z = v.concept.ref()
    return [knows(x, y), likes(v, z).optional(), likes(y, v).optional(), z.age > 25], [x.id, y.id, v.id, z.id]


# Each shape: the query's conditions and selected terms, its rule head's keys, and the oracle's selected columns,
# its key columns and its FROM over person x, y, v and the bridges k (knows) and l (likes), with ``{P}``,
# ``{K}`` and ``{L}`` for the tables.
_PAIRS = 'FROM "{K}" k JOIN "{P}" x ON x.id = k.source_id JOIN "{P}" y ON y.id = k.target_id '
_LIKED_BY_Y = 'LEFT JOIN ("{L}" l JOIN "{P}" v ON v.id = l.target_id) ON l.source_id = y.id'
SHAPES = {
    "one end free": (
        lambda x, y, v, knows, likes: ([knows(x, y), likes(y, v).optional()], [x.id, y.id, v.id]),
        lambda x, y, v: (x.id, y.id),
        "x.id, y.id, v.id", "x.id, y.id", _PAIRS + _LIKED_BY_Y),
    "its value selected": (
        lambda x, y, v, knows, likes: ([knows(x, y), likes(y, v).optional()], [y.id, v.age]),
        lambda x, y, v: (y.id, y.age),
        "y.id, v.age", "y.id, y.age", _PAIRS + _LIKED_BY_Y),
    "free source": (
        lambda x, y, v, knows, likes: ([knows(x, y), likes(v, x).optional()], [x.id, y.id, v.id]),
        lambda x, y, v: (x.id, y.id),
        "x.id, y.id, v.id", "x.id, y.id",
        _PAIRS + 'LEFT JOIN ("{L}" l JOIN "{P}" v ON v.id = l.source_id) ON l.target_id = x.id'),
    "both ends bound": (
        lambda x, y, v, knows, likes: ([knows(x, y), likes(x, y).optional()], [x.id, y.id]),
        lambda x, y, v: (x.id, y.id),
        "x.id, y.id", "x.id, y.id", _PAIRS),
    "condition on the free end": (
        lambda x, y, v, knows, likes: ([knows(x, y), likes(y, v).optional(), v.age > 15], [x.id, y.id, v.id]),
        lambda x, y, v: (x.id, y.id),
        "x.id, y.id, v.id", "x.id, y.id", _PAIRS + _LIKED_BY_Y + " AND v.age > 15"),
    "a value's call on the free end": (
        lambda x, y, v, knows, likes: ([knows(x, y), likes(y, v).optional(), v.age(40)], [x.id, y.id, v.id]),
        lambda x, y, v: (x.id, y.id),
        "x.id, y.id, v.id", "x.id, y.id", _PAIRS + _LIKED_BY_Y + " AND v.age = 40"),
    "a chain of optional calls": (
        lambda x, y, v, knows, likes: _chain(x, y, v, knows, likes),
        lambda x, y, v: (x.id, y.id),
        "x.id, y.id, v.id, z.id", "x.id, y.id",
        _PAIRS + _LIKED_BY_Y + ' LEFT JOIN ("{L}" l2 JOIN "{P}" z ON z.id = l2.target_id) ON l2.source_id = v.id '
        "AND z.age > 25"),
    "free end absent": (
        lambda x, y, v, knows, likes: ([knows(x, y), likes(y, v).optional(), not_(v)], [x.id, y.id]),
        lambda x, y, v: (x.id, y.id),
        "x.id, y.id", "x.id, y.id", _PAIRS + _LIKED_BY_Y + " WHERE v.id IS NULL"),
}


def _norm(value):
    if value is None or value is pd.NA or (isinstance(value, float) and math.isnan(value)):
        return None
    try:
        return int(value)
    except (TypeError, ValueError):
        return value


def _rows(df):
    return sorted((tuple(_norm(v) for v in row) for row in df.itertuples(index=False, name=None)),
                  key=repr)


def _oracle(m, sql, tables, Person):
    text = sql.format(P=Person.table_name, K=tables["knows"], L=tables["likes"])
    return sorted((tuple(_norm(v) for v in row) for row in m.con.execute(text).fetchall()), key=repr)


def _write_a_pair(m, tables):
    m.con.execute(f'INSERT INTO "{tables["likes"]}" (source_id, target_id) VALUES {WRITTEN}')


@pytest.mark.parametrize("form", ["call", "concept"])
@pytest.mark.parametrize("shape", list(SHAPES))
def test_an_optional_call_keeps_the_rows_it_matches_nothing_for(people, shape, form):
    m, Person, knows, likes, tables = people
    build, _keys, columns, _key_columns, rows_from = SHAPES[shape]
    sql = f"SELECT {columns} {rows_from}"

    def ask():
        x, y, v = Person.ref(), Person.ref(), Person.ref()
        conditions, selected = build(x, y, v, knows, _call(form, Person, likes))
        return _rows(m.where(*conditions).select(*selected).to_df())

    assert ask() == _oracle(m, sql, tables, Person)
    _write_a_pair(m, tables)
    assert ask() == _oracle(m, sql, tables, Person)


@pytest.mark.parametrize("form", ["call", "concept"])
@pytest.mark.parametrize("shape", [s for s in SHAPES if s != "its value selected"])
def test_a_rule_whose_body_holds_an_optional_call_derives_the_querys_rows(people, shape, form):
    m, Person, knows, likes, tables = people
    build, keys, _columns, key_columns, rows_from = SHAPES[shape]
    Row = m.Concept("Row", identify_by={"a": Integer, "b": Integer})
    x, y, v = Person.ref(), Person.ref(), Person.ref()
    conditions, _selected = build(x, y, v, knows, _call(form, Person, likes))
    a, b = keys(x, y, v)
    m.where(*conditions).define(Row.new(a=a, b=b))
    # The rule's rows are the body's rows of the keys it names, as a set.
    keyed = f"SELECT DISTINCT {key_columns} {rows_from}"

    def derived():
        return sorted(set(_rows(m.where(Row).select(Row.a, Row.b).to_df())), key=repr)

    assert derived() == _oracle(m, keyed, tables, Person)
    _write_a_pair(m, tables)
    assert derived() == _oracle(m, keyed, tables, Person)


def test_a_count_over_the_free_end_is_zero_where_the_call_matches_nothing(people):
    m, Person, knows, likes, tables = people
    x, y, v = Person.ref(), Person.ref(), Person.ref()
    sql = "SELECT y.id, count(v.id) " + _PAIRS + _LIKED_BY_Y + " GROUP BY y.id"
    query = m.where(knows(x, y), likes(y, v).optional()).select(y.id, agg.count(v).per(y))
    assert _rows(query.to_df()) == _oracle(m, sql, tables, Person)
    assert (4, 0) in _rows(query.to_df())  # 4 likes only someone with no row
    _write_a_pair(m, tables)
    assert _rows(query.to_df()) == _oracle(m, sql, tables, Person)


# A relationship with a value: each person's ratings, the value missing where no pair matches.
RATES = [(2, 4, 5), (2, 1, 8), (3, 1, 2), (1, 3, 9), (1, 2, 4), (4, 9, 6)]  # 4 rates only someone with no row
WRITTEN_RATING = (3, 4, 6)  # a rating of a pair of knows, written through the connection


@pytest.fixture
def rated(people):
    m, Person, knows, _likes, tables = people
    rates = m.Relationship(f"{Person} rates {Person} with {Integer:w}")
    m.define(*[rates(Person.lookup(id=a), Person.lookup(id=b), w) for a, b, w in RATES if b in AGES])
    tables["rates"] = rates.bridge_for("Person").table_name
    for a, b, w in RATES:
        if b not in AGES:
            m.con.execute(f'INSERT INTO "{tables["rates"]}" (source_id, target_id, w) VALUES ({a}, {b}, {w})')
    return m, Person, knows, rates, tables


def _rated_oracle(m, sql, tables, Person):
    text = sql.format(P=Person.table_name, K=tables["knows"], R=tables["rates"])
    return sorted((tuple(_norm(v) for v in row) for row in m.con.execute(text).fetchall()), key=repr)


def _write_a_rating(m, tables):
    m.con.execute(f'INSERT INTO "{tables["rates"]}" (source_id, target_id, w) VALUES {WRITTEN_RATING}')


_RATED_BY_Y = 'LEFT JOIN ("{R}" r JOIN "{P}" v ON v.id = r.target_id) ON r.source_id = y.id'
_RATED_PAIR = 'LEFT JOIN "{R}" r ON r.source_id = x.id AND r.target_id = y.id'
# Each shape: the query's conditions and selected terms, its rule head's values (a, b, s), and the oracle's
# selected columns, its head's columns and its FROM, with {R} for the ratings.
RATED_SHAPES = {
    "one end free": (
        lambda x, y, v, w, knows, rates: ([knows(x, y), rates(y, v, w).optional()], [x.id, y.id, v.id, w]),
        lambda x, y, v, w: (x.id, y.id, w),
        "x.id, y.id, v.id, r.w", "x.id, y.id, r.w", _PAIRS + _RATED_BY_Y),
    "free source": (
        lambda x, y, v, w, knows, rates: ([knows(x, y), rates(v, x, w).optional()], [x.id, y.id, v.id, w]),
        lambda x, y, v, w: (x.id, y.id, w),
        "x.id, y.id, v.id, r.w", "x.id, y.id, r.w",
        _PAIRS + 'LEFT JOIN ("{R}" r JOIN "{P}" v ON v.id = r.source_id) ON r.target_id = x.id'),
    "condition on the value": (
        lambda x, y, v, w, knows, rates: ([knows(x, y), rates(y, v, w).optional(), w > 4], [x.id, y.id, v.id, w]),
        lambda x, y, v, w: (x.id, y.id, w),
        "x.id, y.id, v.id, r.w", "x.id, y.id, r.w", _PAIRS + _RATED_BY_Y + " AND r.w > 4"),
    "condition on the free end": (
        lambda x, y, v, w, knows, rates: ([knows(x, y), rates(y, v, w).optional(), v.age > 15],
                                          [x.id, y.id, v.id, w]),
        lambda x, y, v, w: (x.id, y.id, w),
        "x.id, y.id, v.id, r.w", "x.id, y.id, r.w", _PAIRS + _RATED_BY_Y + " AND v.age > 15"),
    "a value given": (
        lambda x, y, v, w, knows, rates: ([knows(x, y), rates(y, v, 8).optional()], [x.id, y.id, v.id]),
        lambda x, y, v, w: (x.id, y.id, v.id),
        "x.id, y.id, v.id", "x.id, y.id, v.id", _PAIRS + _RATED_BY_Y + " AND r.w = 8"),
    "both ends bound": (
        lambda x, y, v, w, knows, rates: ([knows(x, y), rates(x, y, w).optional()], [x.id, y.id, w]),
        lambda x, y, v, w: (x.id, y.id, w),
        "x.id, y.id, r.w", "x.id, y.id, r.w", _PAIRS + _RATED_PAIR),
}


@pytest.mark.parametrize("form", ["call", "concept"])
@pytest.mark.parametrize("shape", list(RATED_SHAPES))
def test_an_optional_call_of_a_relationship_with_a_value_leaves_the_value_missing(rated, shape, form):
    m, Person, knows, rates, tables = rated
    build, _head, columns, _head_columns, rows_from = RATED_SHAPES[shape]
    sql = f"SELECT {columns} {rows_from}"

    def ask():
        x, y, v, w = Person.ref(), Person.ref(), Person.ref(), Integer.ref("w")
        conditions, selected = build(x, y, v, w, knows, _call(form, Person, rates))
        return _rows(m.where(*conditions).select(*selected).to_df())

    assert ask() == _rated_oracle(m, sql, tables, Person)
    _write_a_rating(m, tables)
    assert ask() == _rated_oracle(m, sql, tables, Person)


@pytest.mark.parametrize("form", ["call", "concept"])
@pytest.mark.parametrize("shape", list(RATED_SHAPES))
def test_a_rule_reading_an_optional_calls_value_derives_the_querys_rows(rated, shape, form):
    m, Person, knows, rates, tables = rated
    build, head, _columns, head_columns, rows_from = RATED_SHAPES[shape]
    # Every row the body keeps derives a Pair; a row whose value is there derives a Valued too (one whose value
    # is missing has no key to derive one by).
    Pair = m.Concept("Pair", identify_by={"a": Integer, "b": Integer})
    Valued = m.Concept("Valued", identify_by={"a": Integer, "b": Integer, "s": Integer})
    for concept in (Pair, Valued):
        x, y, v, w = Person.ref(), Person.ref(), Person.ref(), Integer.ref("w")
        conditions, _selected = build(x, y, v, w, knows, _call(form, Person, rates))
        a, b, value = head(x, y, v, w)
        m.where(*conditions).define(concept.new(a=a, b=b) if concept is Pair else concept.new(a=a, b=b, s=value))
    pair_columns, value_column = head_columns.rsplit(", ", 1)
    pairs = f"SELECT DISTINCT {pair_columns} {rows_from}"
    valued = f"SELECT DISTINCT {head_columns} {rows_from}{' AND' if 'WHERE' in rows_from else ' WHERE'} " \
             f"{value_column} IS NOT NULL"

    def derived():
        return (sorted(set(_rows(m.where(Pair).select(Pair.a, Pair.b).to_df())), key=repr),
                sorted(set(_rows(m.where(Valued).select(Valued.a, Valued.b, Valued.s).to_df())), key=repr))

    assert derived() == (_rated_oracle(m, pairs, tables, Person), _rated_oracle(m, valued, tables, Person))
    _write_a_rating(m, tables)
    assert derived() == (_rated_oracle(m, pairs, tables, Person), _rated_oracle(m, valued, tables, Person))


@pytest.mark.parametrize("shape, per", [("one end free", "y"), ("both ends bound", "x")])
def test_totals_of_an_optional_calls_value_are_missing_and_zero_where_none_matches(rated, shape, per):
    m, Person, knows, rates, tables = rated
    build, _head, _columns, _head_columns, rows_from = RATED_SHAPES[shape]
    x, y, v, w = Person.ref(), Person.ref(), Person.ref(), Integer.ref("w")
    conditions, _selected = build(x, y, v, w, knows, rates)
    key = {"x": x, "y": y}[per]
    query = m.where(*conditions).select(key.id, agg.sum(w).per(key), agg.count(w).per(key))
    sql = f"SELECT {per}.id, sum(r.w), count(r.w) {rows_from} GROUP BY {per}.id"
    got = _rows(query.to_df())
    assert got == _rated_oracle(m, sql, tables, Person)
    assert any(total is None and count == 0 for _key, total, count in got)  # someone with no rating joined
    _write_a_rating(m, tables)
    assert _rows(query.to_df()) == _rated_oracle(m, sql, tables, Person)


REFUSED = {
    "its two ends only it binds": (
        lambda x, y, w, knows, rates: [rates(x, y, w).optional()],
        r'"rates_with" is marked optional\(\), but neither of its ends is bound.*select\(w\)'),
    "both ends bound, its value read by another condition": (
        lambda x, y, w, knows, rates: [knows(x, y), rates(x, y, w).optional(), w > 4],
        r'"rates_with" is marked optional\(\) between two ends other conditions bind.*reads its value w.*select\(w\)'),
}


@pytest.mark.parametrize("shape", list(REFUSED))
def test_an_optional_call_of_a_relationship_with_a_value_it_cannot_join_is_refused_alone(rated, shape):
    m, Person, knows, rates, tables = rated
    build, message = REFUSED[shape]
    x, y, w = Person.ref(), Person.ref(), Integer.ref("w")
    with pytest.raises(ValueError, match=message):
        m.where(*build(x, y, w, knows, rates)).select(x.id, w).to_df()
    # The form the refusal names answers, and the next query is unharmed.
    valued = m.where(knows(x, y)).select(x.id, y.id, m.where(rates(x, y, w)).select(w))
    ratings = {(a, b): r for a, b, r in RATES}
    assert _rows(valued.to_df()) == sorted([(a, b, ratings.get((a, b))) for a, b in KNOWS if b in AGES], key=repr)


# Inside a negation, among an aggregate's own filters, in an arm of |. Each shape: the conditions over person x
# and y (x knows y) and the scope's own z, v and w, and the oracle's part over the pairs k, x, y: a NOT EXISTS
# or a correlated sub-query, with the likes of the scope LEFT JOINed.
_KNOWN_BY_Y = 'FROM "{K}" k2 JOIN "{P}" z ON z.id = k2.target_id '
_LIKED_BY_Z = 'LEFT JOIN ("{L}" l JOIN "{P}" v ON v.id = l.target_id) ON l.source_id = z.id'
# A negation with no rows of its own: the pairs, but those whose row LEFT JOINed as the negation says has the
# end missing (written over the pairs, without correlation: DuckDB 1.x runs no outer join on correlated columns).
_EXCEPT = "EXCEPT SELECT x.id, y.id " + _PAIRS
NEGATED = {
    "the end missing": (
        lambda x, y, z, v, w, knows, likes: not_(knows(y, z), likes(z, v).optional(), not_(v)),
        _KNOWN_BY_Y + _LIKED_BY_Z + " WHERE k2.source_id = y.id AND v.id IS NULL"),
    "a condition on the end": (
        lambda x, y, z, v, w, knows, likes: not_(knows(y, z), likes(z, v).optional(), v.age > 15, not_(v)),
        _KNOWN_BY_Y + _LIKED_BY_Z + " AND v.age > 15 WHERE k2.source_id = y.id AND v.id IS NULL"),
    "the free source missing": (
        lambda x, y, z, v, w, knows, likes: not_(knows(y, z), likes(v, z).optional(), not_(v)),
        _KNOWN_BY_Y + 'LEFT JOIN ("{L}" l JOIN "{P}" v ON v.id = l.source_id) ON l.target_id = z.id '
        "WHERE k2.source_id = y.id AND v.id IS NULL"),
    "a chain, the later link first": (
        lambda x, y, z, v, w, knows, likes: not_(knows(y, z), likes(v, w).optional(), likes(z, v).optional(), not_(w)),
        _KNOWN_BY_Y + _LIKED_BY_Z + ' LEFT JOIN ("{L}" l2 JOIN "{P}" w ON w.id = l2.target_id) '
        "ON l2.source_id = v.id WHERE k2.source_id = y.id AND w.id IS NULL"),
    "not_exists": (
        lambda x, y, z, v, w, knows, likes: agg.not_exists(z).where(knows(y, z), likes(z, v).optional(), not_(v)),
        _KNOWN_BY_Y + _LIKED_BY_Z + " WHERE k2.source_id = y.id AND v.id IS NULL"),
    # No rows of its own: the end hangs on the row around the negation, which holds where y likes someone.
    "no rows of its own": (
        lambda x, y, z, v, w, knows, likes: not_(likes(y, v).optional(), not_(v)),
        _EXCEPT + _LIKED_BY_Y + " WHERE v.id IS NULL"),
    "no rows of its own, a condition on the end": (
        lambda x, y, z, v, w, knows, likes: not_(likes(y, v).optional(), v.age > 25, not_(v)),
        _EXCEPT + _LIKED_BY_Y + " AND v.age > 25 WHERE v.id IS NULL"),
    "no rows of its own, the source missing, narrowed by the row": (
        lambda x, y, z, v, w, knows, likes: not_(likes(v, x).optional(), v.age < y.age, not_(v)),
        _EXCEPT + 'LEFT JOIN ("{L}" l JOIN "{P}" v ON v.id = l.source_id) ON l.target_id = x.id AND v.age < y.age '
        "WHERE v.id IS NULL"),
    "no rows of its own, inside another not_()": (
        lambda x, y, z, v, w, knows, likes: not_(x.age > 20, not_(likes(y, v).optional(), not_(v))),
        _EXCEPT + 'WHERE x.age > 20 AND y.id NOT IN (SELECT p.id FROM "{P}" p LEFT JOIN ("{L}" l JOIN "{P}" v '
        "ON v.id = l.target_id) ON l.source_id = p.id WHERE v.id IS NULL)"),
}

@pytest.mark.parametrize("road", ["query", "rule"])
@pytest.mark.parametrize("form", ["call", "concept"])
@pytest.mark.parametrize("shape", list(NEGATED))
def test_an_optional_call_in_a_negation_joins_the_end_it_asks_to_be_missing(people, shape, form, road):
    m, Person, knows, likes, tables = people
    build, missing = NEGATED[shape]
    sql = (f"SELECT DISTINCT x.id, y.id {_PAIRS} " + missing if missing.startswith("EXCEPT")
           else f"SELECT DISTINCT x.id, y.id {_PAIRS} WHERE NOT EXISTS (SELECT 1 {missing})")
    x, y, z, v, w = (Person.ref() for _ in range(5))
    condition = build(x, y, z, v, w, knows, _call(form, Person, likes))
    if road == "rule":
        Row = m.Concept("Row", identify_by={"a": Integer, "b": Integer})
        m.where(knows(x, y), condition).define(Row.new(a=x.id, b=y.id))

        def ask():
            return sorted(set(_rows(m.where(Row).select(Row.a, Row.b).to_df())), key=repr)
    else:
        def ask():
            return sorted(set(_rows(m.where(knows(x, y), condition).select(x.id, y.id).to_df())), key=repr)

    assert ask() == _oracle(m, sql, tables, Person)
    _write_a_pair(m, tables)  # 5 likes 3: y = 4 knows no one who likes no one any more
    assert ask() == _oracle(m, sql, tables, Person)


# Each shape: the aggregate over the rows of x's acquaintances z, and the oracle's aggregate over them.
AGGREGATED = {
    "rows kept where none matches": (
        lambda x, z, v, knows, likes: agg.count(z).per(x).where(knows(x, z), likes(z, v).optional()), "count(z.id)", ""),
    "a sum over those rows": (
        lambda x, z, v, knows, likes: agg.sum(z.age).per(x).where(knows(x, z), likes(z, v).optional()), "sum(z.age)", ""),
    "a condition on the end": (
        lambda x, z, v, knows, likes: agg.count(z).per(x).where(knows(x, z), likes(z, v).optional(), v.age > 15),
        "count(z.id)", " AND v.age > 15"),
    "the end missing": (
        lambda x, z, v, knows, likes: agg.count(z).per(x).where(knows(x, z), likes(z, v).optional(), not_(v)),
        "count(z.id)", " WHERE v.id IS NULL"),
    "the end counted": (
        lambda x, z, v, knows, likes: agg.count(v).per(x).where(knows(x, z), likes(z, v).optional()), "count(v.id)", ""),
}


def _per_acquaintance(total, narrowed):
    """The oracle's aggregate over the acquaintances z of x, each joined to whom they like."""
    where = " WHERE " if "WHERE" not in narrowed else " AND "
    return (f"(SELECT {total} " + _KNOWN_BY_Y + _LIKED_BY_Z
            + narrowed + where + "k2.source_id = x.id)")


@pytest.mark.parametrize("form", ["call", "concept"])
@pytest.mark.parametrize("shape", list(AGGREGATED))
def test_an_optional_call_among_an_aggregates_filters_keeps_its_rows(people, shape, form):
    m, Person, knows, likes, tables = people
    build, total, narrowed = AGGREGATED[shape]
    sql = f"SELECT DISTINCT x.id, {_per_acquaintance(total, narrowed)} {_PAIRS}"
    x, y, z, v = (Person.ref() for _ in range(4))
    query = m.where(knows(x, y)).select(x.id, build(x, z, v, knows, _call(form, Person, likes)))
    assert _rows(query.to_df()) == _oracle(m, sql, tables, Person)
    _write_a_pair(m, tables)
    assert _rows(query.to_df()) == _oracle(m, sql, tables, Person)


@pytest.mark.parametrize("shape", list(AGGREGATED))
def test_a_rule_whose_head_holds_such_an_aggregate_derives_the_querys_values(people, shape):
    m, Person, knows, likes, tables = people
    build, total, narrowed = AGGREGATED[shape]
    sql = f"SELECT DISTINCT x.id, {_per_acquaintance(total, narrowed)} {_PAIRS}"
    Tally = m.Concept("Tally")
    m.Property(f"{Tally} of {Integer:a}")
    m.Property(f"{Tally} totals {Integer:n}")
    x, y, z, v = (Person.ref() for _ in range(4))
    m.where(knows(x, y)).define(Tally.new(a=x.id, n=build(x, z, v, knows, likes)))

    def derived():
        return sorted(set(_rows(m.where(Tally).select(Tally.a, Tally.n).to_df())), key=repr)

    assert derived() == _oracle(m, sql, tables, Person)
    _write_a_pair(m, tables)
    assert derived() == _oracle(m, sql, tables, Person)


@pytest.mark.parametrize("shape", ["rows kept where none matches", "the end missing"])
def test_a_rule_comparing_such_an_aggregate_derives_the_querys_rows(people, shape):
    m, Person, knows, likes, tables = people
    build, total, narrowed = AGGREGATED[shape]
    sql = f"SELECT DISTINCT x.id {_PAIRS} WHERE {_per_acquaintance(total, narrowed)} > 0"
    Known = m.Concept("Known", identify_by={"a": Integer})
    x, y, z, v = (Person.ref() for _ in range(4))
    m.where(knows(x, y), build(x, z, v, knows, likes) > 0).define(Known.new(a=x.id))

    def derived():
        return sorted(set(_rows(m.where(Known).select(Known.a).to_df())), key=repr)

    assert derived() == _oracle(m, sql, tables, Person)
    _write_a_pair(m, tables)
    assert derived() == _oracle(m, sql, tables, Person)


# The user's own call as a message shows it: likes(<first Person.ref()>, <second Person.ref()>) of likes(y, v).
_P = r"<\w+ Person\.ref\(\)>"
_LIKES = r"likes\(" + _P + ", " + _P + r"\)"

# Each refusal: the conditions (over x, y with x knows y, and v) and the selected terms, the message, and the form
# the message names with the oracle's WHERE for it over the pairs and person v.
TESTS_NOTHING = {
    "both ends bound, in a negation": (
        lambda x, y, v, knows, likes: ([not_(likes(x, y).optional())], [x.id, y.id]),
        r'not_\(\): a call of "likes" is marked optional\(\) inside not_\(\) between two ends .*not_\(' + _LIKES
        + r"\) without optional\(\)",
        lambda x, y, v, knows, likes: ([not_(likes(x, y))], [x.id, y.id]),
        'SELECT DISTINCT x.id, y.id {pairs} WHERE NOT EXISTS (SELECT 1 FROM "{L}" l WHERE l.source_id = x.id '
        "AND l.target_id = y.id)"),
    "its end not asked to be missing, in a negation": (
        lambda x, y, v, knows, likes: ([not_(likes(y, v).optional())], [x.id, y.id]),
        r'not_\(\): a call of "likes" is marked optional\(\) inside not_\(\), but nothing in that not_\(\) asks that '
        r"the end only it binds is missing.*not_\(\.\.\., " + _LIKES + r"\.optional\(\), not_\(" + _P + r"\)\)",
        lambda x, y, v, knows, likes: ([not_(likes(y, v))], [x.id, y.id]),
        'SELECT DISTINCT x.id, y.id {pairs} WHERE NOT EXISTS (SELECT 1 FROM "{L}" l JOIN "{P}" v '
        "ON v.id = l.target_id WHERE l.source_id = y.id)"),
    "only a condition on its end, in a negation": (
        lambda x, y, v, knows, likes: ([not_(likes(y, v).optional(), not_(v.age > 15))], [x.id, y.id]),
        r"nothing in that not_\(\) asks that the end only it binds is missing",
        lambda x, y, v, knows, likes: ([not_(likes(y, v), not_(v.age > 15))], [x.id, y.id]),
        'SELECT DISTINCT x.id, y.id {pairs} WHERE NOT EXISTS (SELECT 1 FROM "{L}" l JOIN "{P}" v '
        "ON v.id = l.target_id WHERE l.source_id = y.id AND NOT (v.age > 15))"),
    "a chain with no rows of its own, in a negation": (
        lambda x, y, v, knows, likes: ([not_(likes(y, v).optional(), likes(v, w := v.concept.ref()).optional(),
                                             not_(w))], [x.id, y.id]),
        r'not_\(\): a call of "likes" is marked optional\(\) inside a not_\(\) that has no rows of its own besides '
        r"the end that call binds, and another optional call joins to that end.*not_\(not_\(" + _LIKES,
        lambda x, y, v, knows, likes: ([not_(not_(likes(y, v)))], [x.id, y.id]),
        'SELECT DISTINCT x.id, y.id {pairs} WHERE EXISTS (SELECT 1 FROM "{L}" l JOIN "{P}" v ON v.id = l.target_id '
        "WHERE l.source_id = y.id)"),
    "a condition on the row with no rows of its own, in a negation": (
        lambda x, y, v, knows, likes: ([not_(y.age > 25, likes(y, v).optional(), not_(v))], [x.id, y.id]),
        r"has no rows of its own besides the end that call binds, and a condition there reads none of that end"
        r".*not_\(not_\(" + _LIKES + ", <conditions on " + _P + r">\)\)",
        lambda x, y, v, knows, likes: ([not_(not_(likes(y, v)))], [x.id, y.id]),
        'SELECT DISTINCT x.id, y.id {pairs} WHERE EXISTS (SELECT 1 FROM "{L}" l JOIN "{P}" v ON v.id = l.target_id '
        "WHERE l.source_id = y.id)"),
    "its end tested twice with no rows of its own, in a negation": (
        lambda x, y, v, knows, likes: ([not_(likes(y, v).optional(), not_(v), not_(v) | (y.age > 30))], [x.id, y.id]),
        r"has no rows of its own besides the end that call binds, and a condition there tests that end missing "
        r"beside another one.*not_\(" + _LIKES + ", <conditions on " + _P + r">\)",
        lambda x, y, v, knows, likes: ([not_(not_(likes(y, v)))], [x.id, y.id]),
        'SELECT DISTINCT x.id, y.id {pairs} WHERE EXISTS (SELECT 1 FROM "{L}" l JOIN "{P}" v ON v.id = l.target_id '
        "WHERE l.source_id = y.id)"),
    "both ends bound, among an aggregate's filters": (
        lambda x, y, v, knows, likes: ([], [x.id, agg.count(v).per(x).where(knows(x, v), likes(x, v).optional())]),
        r'count\(\.\.\.\)\.where\(\): a call of "likes" is marked optional\(\) among the aggregate.s filters between '
        r"two ends other conditions bind.*Leave the call out",
        lambda x, y, v, knows, likes: ([], [x.id, agg.count(v).per(x).where(knows(x, v))]),
        'SELECT DISTINCT x.id, (SELECT count(*) FROM "{K}" k2 JOIN "{P}" v ON v.id = k2.target_id '
        "WHERE k2.source_id = x.id) {pairs}"),
    "in an arm of |": (
        lambda x, y, v, knows, likes: ([likes(y, v).optional() | (v == x)], [x.id, y.id, v.id]),
        r'where\(\): a call of "likes" is marked optional\(\) in an arm of \|.*' + _LIKES + r" without optional\(\)",
        lambda x, y, v, knows, likes: ([likes(y, v) | (v == x)], [x.id, y.id, v.id]),
        'SELECT DISTINCT x.id, y.id, v.id {pairs} CROSS JOIN "{P}" v WHERE v.id = x.id OR EXISTS (SELECT 1 '
        'FROM "{L}" l WHERE l.source_id = y.id AND l.target_id = v.id)'),
    "in an arm of | inside a negation": (
        lambda x, y, v, knows, likes: ([not_(likes(y, v).optional() | knows(y, v))], [x.id, y.id]),
        r"marked optional\(\) in an arm of \|",
        lambda x, y, v, knows, likes: ([not_(likes(y, v) | knows(y, v))], [x.id, y.id]),
        'SELECT DISTINCT x.id, y.id {pairs} WHERE NOT EXISTS (SELECT 1 FROM "{P}" v WHERE EXISTS (SELECT 1 '
        'FROM "{L}" l WHERE l.source_id = y.id AND l.target_id = v.id) OR EXISTS (SELECT 1 FROM "{K}" k3 '
        "WHERE k3.source_id = y.id AND k3.target_id = v.id))"),
}


# A rule's body has no selected terms: the aggregate's refusal is asked as a query only.
_REFUSAL_ROADS = [(shape, road) for shape in TESTS_NOTHING for road in ("query", "rule")
                  if road == "query" or "aggregate" not in shape]


@pytest.mark.parametrize("shape, road", _REFUSAL_ROADS)
def test_an_optional_call_that_tests_nothing_there_is_refused_alone(people, shape, road):
    m, Person, knows, likes, tables = people
    build, message, named, sql = TESTS_NOTHING[shape]
    x, y, v = (Person.ref() for _ in range(3))
    conditions, selected = build(x, y, v, knows, likes)
    if road == "rule":
        Row = m.Concept("Row", identify_by={"a": Integer, "b": Integer})
        Kept = m.Concept("Kept", identify_by={"a": Integer, "b": Integer})
        m.where(knows(x, y), *conditions).define(Row.new(a=x.id, b=y.id))
        m.where(knows(x, y)).define(Kept.new(a=x.id, b=y.id))
        with pytest.raises(Exception, match=message):
            m.where(Row).select(Row.a).to_df()
        # The other rule answers.
        assert sorted(set(_rows(m.where(Kept).select(Kept.a, Kept.b).to_df()))) == [p for p in KNOWS if p[1] in AGES]
    else:
        with pytest.raises(ValueError, match=message):
            m.where(knows(x, y), *conditions).select(*selected).to_df()
    # The form the message names answers, and the next query is unharmed.
    conditions, selected = named(x, y, v, knows, likes)
    oracle = sql.format(pairs=_PAIRS, P="{P}", K="{K}", L="{L}")
    assert _rows(m.where(knows(x, y), *conditions).select(*selected).to_df()) == _oracle(m, oracle, tables, Person)


def test_a_negation_with_no_rows_of_its_own_among_an_aggregates_filters_is_refused(people):
    m, Person, knows, likes, tables = people
    x, z, v = Person.ref(), Person.ref(), Person.ref()
    with pytest.raises(ValueError, match=r'a call of "likes" is marked optional\(\) inside a not_\(\) that has no '
                                         r"rows of its own besides the end that call binds, and it stands inside "
                                         r"another condition than a not_\(\)"):
        m.select(x.id, agg.count(z).per(x).where(knows(x, z), not_(likes(z, v).optional(), not_(v)))).to_df()
    # The next query answers.
    sql = ('SELECT x.id, (SELECT count(*) FROM "{K}" k WHERE k.source_id = x.id AND k.target_id IN '
           '(SELECT id FROM "{P}")) FROM "{P}" x')
    assert _rows(m.select(x.id, agg.count(z).per(x).where(knows(x, z))).to_df()) == _oracle(m, sql, tables, Person)


def test_an_optional_call_of_a_relationship_with_a_value_in_a_negation_is_refused(rated):
    m, Person, knows, rates, tables = rated
    x, y, v, w = Person.ref(), Person.ref(), Person.ref(), Integer.ref("w")
    with pytest.raises(NotImplementedError, match=r'"rates_with" marked optional\(\) inside not_\(\) is not supported'):
        m.where(knows(x, y), not_(rates(y, v, w).optional(), not_(v))).select(x.id).to_df()
    # Written among the query's own conditions, it answers.
    sql = f"SELECT x.id, y.id, r.w {_PAIRS} {_RATED_BY_Y}"
    got = m.where(knows(x, y), rates(y, v, w).optional()).select(x.id, y.id, w).to_df()
    assert _rows(got) == _rated_oracle(m, sql, tables, Person)
