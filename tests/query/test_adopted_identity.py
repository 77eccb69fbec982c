"""A concept identified by two fields over a table that was there before it (no generated "id" column):
its entities are selected, filtered and joined as those of a concept with its own table, their key being
the text that column would hold. Answers are checked against hand SQL over the tables."""

import types
import warnings

import pytest

from kelvo_duckdb.model import Model
from kelvo_duckdb.std import aggregates as agg
from kelvo_duckdb.types import Float, Integer, String
from answer_rows import rows

# Key parts holding the separator and the escape character.
LANES = [("a_b", 1, 2.5), ("c\\d", 2, 1.0), ("e", 3, None), ("a", 11, 4.0), ("a_1", 1, 0.5)]


def key_text(*parts):
    """The identity text of a generated key column, built by hand: '\\' doubled, '_' escaped, joined by '_'."""
    return "_".join(str(part).replace("\\", "\\\\").replace("_", "\\_") for part in parts)


@pytest.fixture(scope="module")
def yard(sovra_extension_path):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        m = Model("adopted_identity")
    m.con.execute("CREATE TABLE lane (site VARCHAR, bay INTEGER, load DOUBLE, PRIMARY KEY (site, bay))")
    m.con.executemany("INSERT INTO lane VALUES (?, ?, ?)", LANES)
    Lane = m.Concept("Lane", table_name="lane", identify_by={"site": String, "bay": Integer})
    Lane.load = m.Property(f"{Lane} has {Float:load}")
    # The same identity in a table of the package's own: its generated column is the oracle of the key text.
    Bay = m.Concept("Bay", identify_by={"site": String, "bay": Integer})
    m.con.executemany("INSERT INTO bay (site, bay) VALUES (?, ?)", [lane[:2] for lane in LANES])
    Crate = m.Concept("Crate", identify_by={"no": Integer})
    Crate.lane = m.Property(f"{Crate} sits in {Lane:lane}")
    crates = [(1, key_text("a_b", 1)), (2, key_text("c\\d", 2)), (3, key_text("a_b", 1)), (4, "nowhere"), (5, None)]
    m.con.executemany("INSERT INTO crate (no, lane_id) VALUES (?, ?)", crates)
    meant = m.Relationship(f"{Crate} is meant for {Lane}")
    meant_rows = [(1, key_text("a_1", 1)), (2, key_text("a_b", 1)), (4, "nowhere")]
    m.con.executemany("INSERT INTO rel_crate_is_meant_for_lane (source_id, target_id) VALUES (?, ?)", meant_rows)
    yield types.SimpleNamespace(m=m, Lane=Lane, Crate=Crate, meant=meant)
    m.con.close()


def test_the_hand_key_text_is_the_generated_one(yard):
    m = yard.m
    assert sorted(r[0] for r in m.con.execute("SELECT id FROM bay").fetchall()) == sorted(
        key_text(site, bay) for site, bay, _ in LANES
    )


# Each case: the query, and the same question by hand over the tables (KEY is the lane's key text).
KEY = "CONCAT_WS('_', replace(replace(site, '\\', '\\\\'), '_', '\\_'), CAST(bay AS VARCHAR))"
CASES = {
    "entity and its properties": (
        lambda y: y.m.select(y.Lane, y.Lane.site, y.Lane.bay, y.Lane.load),
        f"SELECT {KEY}, site, bay, load FROM lane",
    ),
    "entity filtered by a property": (
        lambda y: y.m.where(y.Lane.load > 0.75).select(y.Lane),
        f"SELECT {KEY} FROM lane WHERE load > 0.75",
    ),
    "entity compared with a value": (
        lambda y: y.m.where(y.Lane == key_text("a_b", 1)).select(y.Lane, y.Lane.load),
        f"SELECT {KEY}, load FROM lane WHERE site = 'a_b' AND bay = 1",
    ),
    "joined to the concept that refers to it": (
        lambda y: y.m.where(y.Crate.lane == y.Lane).select(y.Crate.no, y.Lane, y.Lane.bay),
        f"SELECT c.no, {KEY}, l.bay FROM crate c JOIN lane l ON c.lane_id = {KEY}",
    ),
    "reached through the reference": (
        lambda y: y.m.select(y.Crate.no, y.Crate.lane, y.Crate.lane.load),
        f"SELECT c.no, {KEY}, l.load FROM crate c JOIN lane l ON c.lane_id = {KEY}",
    ),
    "optional, missing where no lane matches": (
        lambda y: (lambda c, l: y.m.where(y.meant(c, l).optional()).select(c.no, l, l.load))(
            y.Crate.ref(), y.Lane.ref().optional()
        ),
        f"SELECT c.no, CASE WHEN l.site IS NOT NULL THEN {KEY} END, l.load FROM crate c "
        f"LEFT JOIN (rel_crate_is_meant_for_lane r JOIN lane l "
        f"ON r.target_id = {KEY}) ON r.source_id = c.no",
    ),
    "counted per entity": (
        lambda y: y.m.select(y.Lane, agg.count(y.Crate).per(y.Lane).where(y.Crate.lane == y.Lane)),
        # Every lane, with no crates counted as none.
        f"SELECT {KEY}, count(c.no) FROM lane l LEFT JOIN crate c ON c.lane_id = {KEY} GROUP BY ALL",
    ),
}


@pytest.mark.parametrize("case", sorted(CASES))
def test_an_adopted_two_field_identity_answers_as_hand_sql(yard, case):
    query, hand = CASES[case]
    assert rows(query(yard).to_df()) == rows(yard.m.con.execute(hand).df())


DROPPING_WRITERS = {
    "the model's connection": lambda m: m.con.execute("ALTER TABLE dock DROP COLUMN id"),
    "a second connection": lambda m: m.con.raw_connection.cursor().execute("ALTER TABLE dock DROP COLUMN id"),
}


@pytest.mark.parametrize("writer", sorted(DROPPING_WRITERS))
def test_the_key_follows_the_table_losing_its_id_column(sovra_model, writer):
    # Compiled with the column there, then again once a writer dropped it: the later compiles must not
    # rest on what the first found.
    m = sovra_model
    m.con.execute("CREATE TABLE dock (site VARCHAR, bay INTEGER, id VARCHAR)")
    m.con.executemany("INSERT INTO dock VALUES (?, ?, ?)", [(s, b, key_text(s, b)) for s, b, _ in LANES])
    Dock = m.Concept("Dock", table_name="dock", identify_by={"site": String, "bay": Integer})
    expected = sorted((key_text(s, b), b) for s, b, _ in LANES)
    kept = m.select(Dock, Dock.bay)
    for _ in range(2):
        assert rows(kept.to_df()) == expected
    DROPPING_WRITERS[writer](m)
    for query in (kept, m.select(Dock, Dock.bay), kept):
        assert rows(query.to_df()) == expected
