"""Keys and values are never changed on their way into a column: a lossy conversion is refused.

The oracle is the tables themselves, read with plain SQL: a refused load writes nothing.
"""

import datetime
import warnings

import duckdb
import pandas as pd
import pytest

from kelvo_duckdb.model import Model
from kelvo_duckdb.types import Date, Float, Integer


@pytest.fixture
def towns():
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        m = Model("towns")
    City = m.Concept("City", identify_by={"id": Integer})
    m.Property(f"{City} has {Integer:pop}")
    m.Property(f"{City} has {Float:area}")
    m.Property(f"{City} founded {Date:founded}")
    road = m.Relationship(f"{City} road to {City} at {Float:km}")
    m.define(City.new(id=1), City.new(id=2))
    yield m, City, road
    m.close()


def _rows(m):
    return m.con.execute("SELECT * FROM city ORDER BY id").fetchall()


@pytest.mark.parametrize("frame, fields, column", [
    (pd.DataFrame({"k": [3.0, 3.5, 4.5]}), lambda d: {"id": d.k}, "'id'"),
    (pd.DataFrame({"k": pd.Series([5, 2 ** 64 - 1], dtype="uint64")}), lambda d: {"id": d.k}, "'id'"),
    (pd.DataFrame({"k": [5, 6], "p": [1.0, 2.5]}), lambda d: {"id": d.k, "pop": d.p}, "'pop'"),
    (pd.DataFrame({"k": [5, 6], "p": ["7", "1.5"]}), lambda d: {"id": d.k, "pop": d.p}, "'pop'"),
    (pd.DataFrame({"k": [5, 6], "f": ["2020-01-01", "not a date"]}), lambda d: {"id": d.k, "founded": d.f},
     "'founded'"),
], ids=["fractional keys", "key past the integer range", "fractional value", "fractional text",
        "text that is no date"])
def test_a_frame_value_its_column_would_change_is_refused_and_nothing_is_written(towns, frame, fields, column):
    m, City, _ = towns
    before = _rows(m)
    d = m.data(frame)
    with pytest.raises(ValueError, match=column) as caught:
        m.define(City.new(**fields(d)))
    assert "City.new" in str(caught.value) and "Nothing was written" in str(caught.value)
    assert _rows(m) == before
    # Two source keys never become one entity: whole numbers go through as they are.
    d = m.data(pd.DataFrame({"k": [3.0, 4.0]}))
    m.define(City.new(id=d.k))
    assert [r[0] for r in _rows(m)] == [1, 2, 3, 4]


@pytest.mark.parametrize("fields, fragment", [
    ({"id": 5, "pop": "x"}, "not a number"),
    ({"id": 5, "pop": "1.5"}, "would be rounded"),
    ({"id": 5, "pop": [1]}, "holds one value"),
    ({"id": "7.5"}, "would be rounded"),
    ({"id": 5, "area": "abc"}, "not a number"),
])
def test_a_literal_of_the_wrong_type_is_refused_naming_the_call_and_the_column(towns, fields, fragment):
    m, City, _ = towns
    before = _rows(m)
    with pytest.raises(ValueError, match=fragment) as caught:
        m.define(City.new(**fields))
    assert "City.new" in str(caught.value)
    assert _rows(m) == before
    assert m.con.execute("SELECT count(*) FROM city").fetchone()[0] == 2


def test_a_queued_fact_with_a_wrong_typed_value_is_refused_at_define(towns):
    m, City, road = towns
    with pytest.raises(ValueError, match="'km' is declared Float"):
        m.define(road(City.lookup(id=1), City.lookup(id=2), "abc"))
    assert not getattr(m, "_pending_rules", None)
    m.define(road(City.lookup(id=1), City.lookup(id=2), 2.5))
    assert m.con.execute("SELECT source_id, target_id, km FROM rel_city_road_to_at_city").fetchall() == [(1, 2, 2.5)]


_BAD = ["x", 1.5, 2 ** 64, [1], {"a": 1}, (1, 2), float("nan"), True, "1.5", "", "2020-13-45", b"\x00",
        datetime.date(2020, 1, 1), None]
_FIELDS = ["id", "pop", "area", "founded"]


def _stored(m):
    # Both tables whole, in one statement (the fuzz below reads them around each of its ~200 loads).
    return m.con.execute("SELECT (SELECT list(c ORDER BY c.id) FROM city c), "
                         "(SELECT list(r ORDER BY r) FROM rel_city_road_to_at_city r)").fetchone()


def _attempt(m, load, case):
    """Run one load: it either writes, or is refused by the package's own error and writes nothing.
    Either way the next statement works."""
    before = _stored(m)
    try:
        load()
    except duckdb.Error as exc:
        assert isinstance(exc, ValueError), (case, exc)
        assert _stored(m) == before, case
    except (ValueError, TypeError):
        assert _stored(m) == before, case
    assert m.con.execute("SELECT count(*) FROM city WHERE id IN (1, 2)").fetchone()[0] == 2, case
    m.con.execute("DELETE FROM city WHERE id NOT IN (1, 2); DELETE FROM rel_city_road_to_at_city")


def test_load_calls_with_bad_values_end_in_our_error_and_write_nothing(towns):
    """A small fuzz of loads with bad keys and values, literal and from frames, entities and
    queued relationship and property facts."""
    m, City, road = towns
    for value in _BAD:
        for field in _FIELDS:
            extra = {} if field == "id" else {"id": 9}
            _attempt(m, lambda: m.define(City.new(**extra, **{field: value})), ("literal", field, value))
            d = m.data(pd.DataFrame({"k": [7, 8], "v": [value, value]}))
            fields = {field: d.v} if field == "id" else {"id": d.k, field: d.v}
            _attempt(m, lambda: m.define(City.new(**fields)), ("frame", field, value))
        _attempt(m, lambda: m.define(road(City.lookup(id=1), City.lookup(id=2), value)), ("km", value))
        _attempt(m, lambda: m.define(road(City.lookup(id=value), City.lookup(id=2), 1.0)), ("end", value))
        _attempt(m, lambda: m.define(City.lookup(id=1).area(value)), ("area", value))
        d = m.data(pd.DataFrame({"a": [1, 1], "b": [value, value], "km": [1.0, 2.0]}))
        _attempt(m, lambda: m.define(road(City.lookup(id=d.a), City.lookup(id=d.b), d.km)), ("frame end", value))
        _attempt(m, lambda: m.define(road(City.lookup(id=d.a), City.lookup(id=d.a), d.b)), ("frame km", value))
        _attempt(m, lambda: m.define(City.lookup(id=d.a).pop(d.b)), ("frame pop", value))
