"""An entity stored in its concept's table and in a subtype's table is one entity to every query.

An entity comes to be in both tables when a rule classifies stored entities into a subtype, when the
subtype's row is defined for a key the concept already holds, or when a row is written through SQL.
The oracle is hand-written SQL over the stored tables: one row per key, each column from the subtype's
row where it holds a value, else from the concept's.
"""

import pytest

from kelvo_duckdb import Integer, Model, String
from kelvo_duckdb.relationship import JoinTable
from kelvo_duckdb.std import aggregates as agg


def _classify_by_rule(m, City, Capital):
    c = City.ref()
    m.where(c.code.isin(["c", "e"])).define(Capital(c))


def _define_subtype_row(m, City, Capital):
    m.define(Capital.new(id=3, gov="g3"), Capital.new(id=5, code="e", gov="g5"))


def _write_through_sql(m, City, Capital):
    m.con.execute("INSERT INTO capital (id, gov) VALUES (3, 'g3'), (5, 'g5')")


ROADS = {"a classifying rule": _classify_by_rule, "a define of the subtype": _define_subtype_row,
         "a write through SQL": _write_through_sql}


def _world(road):
    """Cities 1, 2 (city table only), 3 and 5 (city table and capital table), 4 (capital table only)."""
    m = Model()
    City = m.Concept("City", identify_by={"id": Integer})
    m.Property(f"{City} has {String:code}")
    Capital = m.Concept("Capital", extends=[City])
    m.Property(f"{Capital} has {String:gov}")
    Seat = m.Concept("Seat", extends=[City])
    Person = m.Concept("Person", identify_by={"pid": Integer})
    m.Property(f"{Person} lives in {City:home}")
    visited = m.Relationship(f"{Person} visited {City:place}", mapped_to=JoinTable("visited", "pid", "city"))
    m.define(*[City.new(id=i, code=code) for i, code in [(1, "a"), (2, "b"), (3, "c"), (5, "e")]])
    m.define(Capital.new(id=4, code="d", gov="g4"))
    m.define(*[Person.new(pid=i, home=City.lookup(id=home)) for i, home in [(10, 3), (11, 1), (12, 4), (13, 5)]])
    for pid, city in [(10, 3), (10, 5), (11, 3), (12, 2), (13, 4)]:
        m.define(visited(Person.lookup(pid=pid), City.lookup(id=city)))
    m.flush_pending_rules()
    ROADS[road](m, City, Capital)
    return m, City, Capital, Person, visited, Seat


@pytest.fixture(scope="module", params=list(ROADS))
def world(request, sovra_extension_path):
    """One world per road, shared by the shapes that only read it."""
    world = _world(request.param)
    yield world
    world[0].con.close()


@pytest.fixture(params=list(ROADS))
def fresh_world(request, sovra_extension_path):
    """A world of its own, for a shape that states a rule on it."""
    world = _world(request.param)
    yield world
    world[0].con.close()


# One row per city, the subtype's value first.
CITIES = (
    "(SELECT k.id, coalesce(cap.code, city.code) AS code, cap.gov FROM "
    "(SELECT id FROM city UNION SELECT id FROM capital) k "
    "LEFT JOIN city ON city.id = k.id LEFT JOIN capital cap ON cap.id = k.id)"
)

def _code(m, w):
    c = w["City"].ref()
    return m.select(c.code), f"SELECT code FROM {CITIES}"


def _id_and_code(m, w):
    c = w["City"].ref()
    return m.select(c.id, c.code), f"SELECT id, code FROM {CITIES}"


def _count(m, w):
    c = w["City"].ref()
    return m.select(agg.count(c).alias("n")), f"SELECT count(*) FROM {CITIES}"


def _filter(m, w):
    c = w["City"].ref()
    return m.where(c.id >= 3).select(c.id), f"SELECT id FROM {CITIES} WHERE id >= 3"


def _filter_on_a_property(m, w):
    c = w["City"].ref()
    return m.where(c.code.isin(["c", "e"])).select(c.id), f"SELECT id FROM {CITIES} WHERE code IN ('c', 'e')"


def _foreign_key_join(m, w):
    p, c = w["Person"].ref(), w["City"].ref()
    return (m.where(p.home == c).select(p.pid, c.code),
            f"SELECT p.pid, c.code FROM person p JOIN {CITIES} c ON p.home_id = c.id")


def _bridge_join(m, w):
    p, c = w["Person"].ref(), w["City"].ref()
    return (m.where(w["visited"](p, c)).select(p.pid, c.id, c.code),
            f"SELECT v.pid, c.id, c.code FROM visited v JOIN {CITIES} c ON v.city = c.id")


def _count_per_city(m, w):
    p, c = w["Person"].ref(), w["City"].ref()
    return (m.where(w["visited"](p, c)).select(c.id, agg.count(p).per(c).alias("n")),
            f"SELECT v.city, count(*) FROM visited v JOIN {CITIES} c ON v.city = c.id GROUP BY 1")


def _subtype_property_through_the_concept(m, w):
    c, k = w["City"].ref(), w["Capital"].ref()
    return (m.where(c == k).select(c.id, k.gov),
            f"SELECT id, gov FROM {CITIES} WHERE id IN (SELECT id FROM capital)")


# The capitals, each column as the city hierarchy holds it.
CAPITALS = f"(SELECT * FROM {CITIES} WHERE id IN (SELECT id FROM capital))"


def _inherited_property_over_the_subtype(m, w):
    k = w["Capital"].ref()
    return m.select(k.id, k.code, k.gov), f"SELECT id, code, gov FROM {CAPITALS}"


def _filter_over_the_subtype_on_an_inherited_property(m, w):
    k = w["Capital"].ref()
    return m.where(k.code >= "d").select(k.id), f"SELECT id FROM {CAPITALS} WHERE code >= 'd'"


def _subtype_joined_through_a_foreign_key(m, w):
    p, k = w["Person"].ref(), w["Capital"].ref()
    return (m.where(p.home == k).select(p.pid, k.code),
            f"SELECT p.pid, k.code FROM person p JOIN {CAPITALS} k ON p.home_id = k.id")


def _rule_body_over_the_subtype(m, w):
    k, c = w["Capital"].ref(), w["City"].ref()
    m.where(k.code.isin(["c", "d"])).define(w["Seat"](k))
    s = w["Seat"].ref()
    return m.where(s == c).select(c.id, c.code), f"SELECT id, code FROM {CAPITALS} WHERE code IN ('c', 'd')"


# The shapes that only read the world; the rule's shape changes it and gets a world of its own.
SHAPES = [_code, _id_and_code, _count, _filter, _filter_on_a_property, _foreign_key_join, _bridge_join,
          _count_per_city, _subtype_property_through_the_concept, _inherited_property_over_the_subtype,
          _filter_over_the_subtype_on_an_inherited_property, _subtype_joined_through_a_foreign_key]


def _rows(rows):
    return sorted((tuple(None if v != v else v for v in row) for row in rows), key=repr)


def _check(world, shape):
    m, City, Capital, Person, visited, Seat = world
    w = {"City": City, "Capital": Capital, "Person": Person, "visited": visited, "Seat": Seat}
    query, sql = shape(m, w)
    got = _rows(query.to_df().itertuples(index=False))
    assert got == _rows(m.con.execute(sql).fetchall())
    # The fixture did put cities 3 and 5 in both tables.
    assert m.con.execute("SELECT count(*) FROM city JOIN capital USING (id)").fetchone()[0] == 2


@pytest.mark.parametrize("shape", SHAPES, ids=[s.__name__.strip("_") for s in SHAPES])
def test_an_entity_in_two_tables_of_a_hierarchy_is_read_once(world, shape):
    _check(world, shape)


def test_an_entity_in_two_tables_of_a_hierarchy_is_read_once_by_a_rule_over_the_subtype(fresh_world):
    _check(fresh_world, _rule_body_over_the_subtype)
