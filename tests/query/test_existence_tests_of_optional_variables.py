"""An existence test counts an optional variable only where it is there.

With ``v = Person.ref().optional()``, ``exists(v).where(knows(y, z), likes(z, v))`` holds for the ``y`` who
know someone who likes someone: ``v`` joins as a LEFT JOIN, and a row without it counts nothing, exactly as
``count(v)`` beside it counts nothing there. The same holds for ``not_exists``, for ``exists`` inside
``not_()``, for a count compared with zero, for ``v`` reached through a property, a relationship with a value
or a concept whose rows are spread over its subtypes' tables, for the test beside a total, and in a rule's
body. Each is checked against SQL written here with plain joins on the model's own connection, again after a
pair written through ``m.con``.

An aggregate's call to an end the user made optional, also marked ``optional()``, counts as the same call
without the mark, the end's join holding the pairs: ``count(z).per(y).where(knows(y, z), likes(z, v).optional())``
counts the acquaintances who like no one too, on both DuckDB releases.
"""

import warnings

import pandas as pd
import pytest

from kelvo_duckdb import Integer, Model
from kelvo_duckdb.semantic_helpers import not_
from kelvo_duckdb.std import aggregates as agg

AGES = {1: 10, 2: 20, 3: 30, 4: 40, 5: 50}
KNOWS = [(1, 2), (2, 3), (3, 4), (4, 5)]
LIKES = [(2, 4), (2, 1), (3, 1), (1, 3), (4, 9)]  # 4 likes only someone with no row
HEROES = {2: 1, 3: 9}  # 3's hero has no row
WRITTEN = (5, 2)  # a pair of likes (and rates) written through the connection


@pytest.fixture
def people(sovra_extension_path):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        m = Model("existence_tests_of_optional_variables")
    Person = m.Concept("Person", identify_by={"id": Integer})
    m.Property(f"{Person} aged {Integer:age}")
    m.Property(f"{Person} admires {Person:hero}")
    knows = m.Relationship(f"{Person} knows {Person}")
    likes = m.Relationship(f"{Person} likes {Person}")
    rates = m.Relationship(f"{Person} rates {Person} with {Integer:w}")
    m.define(*[Person.new(id=k, age=a) for k, a in AGES.items()])
    m.define(*[knows(Person.lookup(id=a), Person.lookup(id=b)) for a, b in KNOWS])
    tables = {"K": knows.bridge_for("Person").table_name, "L": likes.bridge_for("Person").table_name,
              "R": rates.bridge_for("Person").table_name, "P": Person.table_name}
    # Pairs and a hero naming someone with no row can only be written from outside the language.
    for a, b in LIKES:
        m.con.execute(f'INSERT INTO "{tables["L"]}" (source_id, target_id) VALUES ({a}, {b})')
        m.con.execute(f'INSERT INTO "{tables["R"]}" (source_id, target_id, w) VALUES ({a}, {b}, {a + b})')
    for a, b in HEROES.items():
        m.con.execute(f'UPDATE "{tables["P"]}" SET hero_id = {b} WHERE id = {a}')
    yield m, Person, {"knows": knows, "likes": likes, "rates": rates}, tables
    m.con.close()


def _relations(form, Person, rels):
    """The calls as the user writes them: on the relationship, or on the concept."""
    if form == "concept":
        return {key: (lambda name: lambda *ends: getattr(Person, name)(*ends))(rel.name) for key, rel in rels.items()}
    return rels


def _write(m, tables):
    a, b = WRITTEN
    m.con.execute(f'INSERT INTO "{tables["L"]}" (source_id, target_id) VALUES ({a}, {b})')
    m.con.execute(f'INSERT INTO "{tables["R"]}" (source_id, target_id, w) VALUES ({a}, {b}, 1)')


def _value(v):
    return None if v is None or pd.isna(v) else int(v)


def _rows(df):
    return sorted((tuple(_value(v) for v in row) for row in df.itertuples(index=False, name=None)), key=repr)


def _oracle(m, sql, tables):
    return sorted((tuple(_value(v) for v in row) for row in m.con.execute(sql.format(**tables)).fetchall()), key=repr)


# The rows the test ranges over, correlated on y, with v joined as a required row: what the test must find.
_LIKED = ('SELECT 1 FROM "{K}" k JOIN "{P}" z ON z.id = k.target_id JOIN "{L}" l ON l.source_id = z.id '
          'JOIN "{P}" v ON v.id = l.target_id WHERE k.source_id = y.id')
_RATED = _LIKED.replace('"{L}"', '"{R}"')
_ADMIRED = ('SELECT 1 FROM "{K}" k JOIN "{P}" z ON z.id = k.target_id JOIN "{P}" v ON v.id = z.hero_id '
            'WHERE k.source_id = y.id')
_ALL = 'FROM "{P}" y'

# Each shape: the query over (rels, y, z, v, w) with v optional, and the oracle's SQL.
SHAPES = {
    "exists": (
        lambda r, y, z, v, w, m: m.where(agg.exists(v).where(r["knows"](y, z), r["likes"](z, v))).select(y.id),
        f"SELECT y.id {_ALL} WHERE EXISTS ({_LIKED})"),
    "not_exists": (
        lambda r, y, z, v, w, m: m.where(agg.not_exists(v).where(r["knows"](y, z), r["likes"](z, v))).select(y.id),
        f"SELECT y.id {_ALL} WHERE NOT EXISTS ({_LIKED})"),
    "exists inside not_": (
        lambda r, y, z, v, w, m: m.where(not_(agg.exists(v).where(r["knows"](y, z), r["likes"](z, v)))).select(y.id),
        f"SELECT y.id {_ALL} WHERE NOT EXISTS ({_LIKED})"),
    "count compared with zero": (
        lambda r, y, z, v, w, m: m.where(agg.count(v).where(r["knows"](y, z), r["likes"](z, v)) == 0).select(y.id),
        f"SELECT y.id {_ALL} WHERE NOT EXISTS ({_LIKED})"),
    "count above zero": (
        lambda r, y, z, v, w, m: m.where(agg.count(v).where(r["knows"](y, z), r["likes"](z, v)) > 0).select(y.id),
        f"SELECT y.id {_ALL} WHERE EXISTS ({_LIKED})"),
    "a relationship with a value": (
        lambda r, y, z, v, w, m: m.where(agg.exists(v).where(r["knows"](y, z), r["rates"](z, v, w))).select(y.id),
        f"SELECT y.id {_ALL} WHERE EXISTS ({_RATED})"),
    "a relationship with a value, not_exists": (
        lambda r, y, z, v, w, m: m.where(agg.not_exists(v).where(r["knows"](y, z), r["rates"](z, v, w))).select(y.id),
        f"SELECT y.id {_ALL} WHERE NOT EXISTS ({_RATED})"),
    "through a property": (
        lambda r, y, z, v, w, m: m.where(agg.exists(v).where(r["knows"](y, z), z.hero(v))).select(y.id),
        f"SELECT y.id {_ALL} WHERE EXISTS ({_ADMIRED})"),
    "through a property, compared": (
        lambda r, y, z, v, w, m: m.where(agg.not_exists(v).where(r["knows"](y, z), z.hero == v)).select(y.id),
        f"SELECT y.id {_ALL} WHERE NOT EXISTS ({_ADMIRED})"),
    "beside a total": (
        lambda r, y, z, v, w, m: m.where(agg.exists(v).where(r["knows"](y, z), r["likes"](z, v))).select(
            y.id, agg.count(v).per(y).where(r["knows"](y, z), r["likes"](z, v))),
        f"SELECT y.id, (SELECT count(*) FROM ({_LIKED}) s) {_ALL} WHERE EXISTS ({_LIKED})"),
    "its count beside it": (
        lambda r, y, z, v, w, m: m.select(y.id, agg.count(v).per(y).where(r["knows"](y, z), r["likes"](z, v))),
        f"SELECT y.id, (SELECT count(*) FROM ({_LIKED}) s) {_ALL}"),
}


@pytest.mark.parametrize("form", ["call", "concept"])
@pytest.mark.parametrize("shape", list(SHAPES))
def test_an_existence_test_of_an_optional_variable_holds_where_it_is_there(people, shape, form):
    m, Person, rels, tables = people
    build, sql = SHAPES[shape]
    r = _relations(form, Person, rels)
    y, z, v, w = Person.ref(), Person.ref(), Person.ref().optional(), Integer.ref()
    query = build(r, y, z, v, w, m)
    assert _rows(query.to_df()) == _oracle(m, sql, tables)
    _write(m, tables)
    assert _rows(query.to_df()) == _oracle(m, sql, tables)


@pytest.mark.parametrize("negated", [False, True], ids=["exists", "not_exists"])
def test_a_rule_whose_body_tests_an_optional_variable_derives_the_querys_rows(people, negated):
    m, Person, rels, tables = people
    Found = m.Concept("Found", identify_by={"a": Integer})
    y, z, v = Person.ref(), Person.ref(), Person.ref().optional()
    test = (agg.not_exists if negated else agg.exists)(v).where(rels["knows"](y, z), rels["likes"](z, v))
    m.where(test).define(Found.new(a=y.id))
    sql = f"SELECT y.id {_ALL} WHERE {'NOT ' if negated else ''}EXISTS ({_LIKED})"
    assert _rows(m.where(Found).select(Found.a).to_df()) == _oracle(m, sql, tables)
    _write(m, tables)
    assert _rows(m.where(Found).select(Found.a).to_df()) == _oracle(m, sql, tables)


@pytest.mark.parametrize("negated", [False, True], ids=["exists", "not_exists"])
def test_an_optional_variable_over_a_hierarchy_counts_the_rows_of_every_table(sovra_extension_path, negated):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        m = Model("existence_tests_over_a_hierarchy")
    Being = m.Concept("Being", identify_by={"id": Integer})
    Star = m.Concept("Star", extends=[Being])
    knows = m.Relationship(f"{Being} knows {Being}")
    likes = m.Relationship(f"{Being} likes {Being}")
    m.define(*[Being.new(id=i) for i in (1, 2, 3, 4)])
    k, l = knows.bridge_for("Being").table_name, likes.bridge_for("Being").table_name
    # 7 and 8 are held by the subtype's table only; 2 likes 7, 3 likes 9, who has no row.
    m.con.execute(f"INSERT INTO {Star.table_name} (id) VALUES (7), (8)")
    m.con.execute(f'INSERT INTO "{k}" VALUES (1, 2), (2, 3), (3, 4)')
    m.con.execute(f'INSERT INTO "{l}" VALUES (2, 7), (3, 9)')
    every = f"(SELECT id FROM {Being.table_name} UNION SELECT id FROM {Star.table_name})"
    inner = (f'SELECT 1 FROM "{k}" k JOIN {every} z ON z.id = k.target_id JOIN "{l}" l ON l.source_id = z.id '
             f"JOIN {every} v ON v.id = l.target_id WHERE k.source_id = y.id")
    sql = f"SELECT y.id FROM {every} y WHERE {'NOT ' if negated else ''}EXISTS ({inner})"
    y, z, v = Being.ref(), Being.ref(), Being.ref().optional()
    query = m.where((agg.not_exists if negated else agg.exists)(v).where(knows(y, z), likes(z, v))).select(y.id)
    try:
        assert _rows(query.to_df()) == sorted(m.con.execute(sql).fetchall())
        m.con.execute(f'INSERT INTO "{l}" VALUES (4, 8)')
        assert _rows(query.to_df()) == sorted(m.con.execute(sql).fetchall())
    finally:
        m.con.close()


# An aggregate's own filters holding a marked call to the end the user made optional: each counts what the call
# without the mark counts, the end's join holding the pairs.
_ACQUAINTANCES = ('SELECT {counted} FROM "{K}" k JOIN "{P}" z ON z.id = k.target_id LEFT JOIN ("{L}" l JOIN "{P}" v '
                  "ON v.id = l.target_id{on}) ON l.source_id = z.id WHERE k.source_id = y.id{where}")
MARKED_TO_AN_OPTIONAL_END = {
    "count of the bound end": (
        lambda r, y, z, v: agg.count(z).per(y).where(r["knows"](y, z), r["likes"](z, v).optional()),
        dict(counted="count(z.id)", on="", where="")),
    "a condition on the end": (
        lambda r, y, z, v: agg.count(z).per(y).where(r["knows"](y, z), r["likes"](z, v).optional(), v.age > 15),
        dict(counted="count(z.id)", on=" AND v.age > 15", where="")),
    "the end missing": (
        lambda r, y, z, v: agg.count(z).per(y).where(r["knows"](y, z), r["likes"](z, v).optional(), not_(v)),
        dict(counted="count(z.id)", on="", where=" AND v.id IS NULL")),
    "the end counted": (
        lambda r, y, z, v: agg.count(v).per(y).where(r["knows"](y, z), r["likes"](z, v).optional()),
        dict(counted="count(v.id)", on="", where="")),
    "sum over the bound end": (
        lambda r, y, z, v: agg.sum(z.age).per(y).where(r["knows"](y, z), r["likes"](z, v).optional()),
        dict(counted="sum(z.age)", on="", where="")),
}


@pytest.mark.parametrize("form", ["call", "concept"])
@pytest.mark.parametrize("shape", list(MARKED_TO_AN_OPTIONAL_END))
def test_an_aggregates_marked_call_to_an_optional_end_counts_as_without_the_mark(people, shape, form):
    m, Person, rels, tables = people
    build, parts = MARKED_TO_AN_OPTIONAL_END[shape]
    r = _relations(form, Person, rels)
    y, z, v = Person.ref(), Person.ref(), Person.ref().optional()
    query = m.select(y.id, build(r, y, z, v))
    total = _ACQUAINTANCES.replace("{counted}", parts["counted"]).replace("{on}", parts["on"]).replace(
        "{where}", parts["where"])
    # A total over no row is 0 for a count, missing for a sum.
    default = "0" if parts["counted"].startswith("count") else "NULL"
    sql = f"SELECT y.id, coalesce(({total}), {default}) {_ALL}"
    assert _rows(query.to_df()) == _oracle(m, sql, tables)
    _write(m, tables)
    assert _rows(query.to_df()) == _oracle(m, sql, tables)
