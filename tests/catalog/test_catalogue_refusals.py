"""Calls the compiler refuses get a message that names what was written and what to write instead:
a lambda body with a character of several bytes, a renamed catalogue function called with the wrong
number of values, a type text that is only part of a type name. And a count of entities of a
composite identity answers as a count of rows does."""

import duckdb
import pytest

from kelvo_duckdb.expression import FunctionCallExpression
from kelvo_duckdb.model import Model
from kelvo_duckdb.std import aggregates as agg
from kelvo_duckdb.std import list as lists
from kelvo_duckdb.std import numbers
from kelvo_duckdb.types import Integer, String


@pytest.fixture(scope="module")
def shop(sovra_extension_path):
    m = Model("catalogue_refusals")
    Slot = m.Concept("Slot", identify_by={"day": String, "room": Integer})
    Booking = m.Concept("Booking", identify_by={"id": Integer})
    m.Property(f"{Slot} has {String:label}")
    m.Property(f"{Booking} has {Integer:n}")
    m.Property(f"{Booking} takes {Slot:slot}")
    m.define(Slot.new(day="mon", room=1, label=" a "), Slot.new(day="mon", room=2, label="b"),
             Slot.new(day="tue", room=1))
    m.define(Booking.new(id=1, n=1, slot=Slot.lookup(day="mon", room=1)), Booking.new(id=2, n=2),
             Booking.new(id=3, n=1, slot=Slot.lookup(day="mon", room=1)))
    yield m, Slot, Booking
    m.con.close()


@pytest.mark.parametrize(
    "call, names",
    [
        (lambda s: lists.list_filter([1, 2], "v -> v \u2265 1"), "'\u2265'.*write >= instead"),
        (lambda s: lists.list_transform([1, 2], "v -> v \u00d7 2"), "'\u00d7'.*write \\* instead"),
        (lambda s: lists.list_filter([1, 2], "v -> v \u00e9 1"), "'\u00e9', which a lambda body cannot use"),
        (lambda s: FunctionCallExpression("strip", []), "strip takes 1 or 2 value"),
        (lambda s: FunctionCallExpression("startswith", [s.label]), "startswith takes 2 value"),
        (lambda s: FunctionCallExpression("urand", [s.label]), "urand takes 0 value"),
        (lambda s: numbers.cast(s.label, "WITH"), '"WITH" is part of a longer type name'),
        (lambda s: numbers.cast(s.label, "zone"), '"zone" is part of a longer type name'),
        (lambda s: numbers.cast(s.label, "WITH TIME"), '"WITH TIME" is no known type'),
    ],
    ids=["ge-sign", "times-sign", "letter-with-accent", "strip-without-value", "startswith-one-value",
         "urand-with-value", "with-alone", "zone-alone", "with-time"],
)
def test_a_refused_call_names_what_was_written(shop, call, names):
    m, Slot, _Booking = shop
    s = Slot.ref()
    with pytest.raises(duckdb.Error, match=names):
        m.select(s.day, call(s)).to_df()


@pytest.mark.parametrize(
    "type_text, sql_type",
    [("timestamp with time zone", "TIMESTAMPTZ"), ("double precision", "DOUBLE"), ("varchar", "VARCHAR")],
)
def test_whole_type_names_still_cast(shop, type_text, sql_type):
    m, Slot, _Booking = shop
    s = Slot.ref()
    got = m.where(s.room == 2).select(numbers.try_cast(s.label, type_text).alias("v")).to_df()
    want = m.con.execute(f"SELECT TRY_CAST(label AS {sql_type}) FROM slot WHERE room = 2").fetchall()
    assert [(None if v != v else v) for v in got["v"].tolist()] == [w[0] for w in want]


def test_counts_of_composite_entities(shop):
    m, Slot, Booking = shop
    s, b, opt = Slot.ref(), Booking.ref(), Slot.ref().optional()
    cases = [
        (m.select(agg.count(s)), "SELECT count(*) FROM slot"),
        (m.where(b.slot == s).select(s.day, agg.count(b).per(s.day)),
         "SELECT s.day, count(*) FROM booking b JOIN slot s ON s.id = b.slot_id GROUP BY s.day"),
        (m.where(b.slot == opt).select(b.id, agg.count(opt).per(b.id)),
         "SELECT b.id, count(s.day) FROM booking b LEFT JOIN slot s ON s.id = b.slot_id GROUP BY b.id"),
        (m.where(b.slot == s).select(agg.count(s)),
         "SELECT count(*) FROM booking b JOIN slot s ON s.id = b.slot_id"),
    ]
    for query, sql in cases:
        got = sorted(tuple(v.item() if hasattr(v, "item") else v for v in r) for r in query.to_df().itertuples(index=False))
        assert got == sorted(m.con.execute(sql).fetchall()), query.to_sql()
