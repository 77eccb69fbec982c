"""Entities identified by several fields, one of which may be named ``id``, on every road a user writes them.

``Tally`` is identified by the fields of each case: two with ``id`` first or second, two named otherwise,
``id`` alone, and three with ``id`` in the middle. Its entities share the value of the ``id`` field (where
there is one) and differ in another field, so they are told apart only by the whole identity. They are
loaded from literals and from a frame, linked by relationships to and from ``P`` and by a property of ``P``
(by look-up, and by entity in a rule's head), created and written by rules, and written through ``m.con``;
each answer is checked against hand SQL over the model's tables or against the facts as stated.
"""

import warnings

import duckdb
import pandas as pd
import pytest

from kelvo_duckdb import Integer, Model
from kelvo_duckdb.std import aggregates as agg

IDENTITIES = {
    "id then another field": ("id", "c"),
    "another field then id": ("c", "id"),
    "neither named id": ("pid", "cid"),
    "one field named id": ("id",),
    "three fields, id in the middle": ("a", "id", "b"),
}
# Keys by number of fields: where a field is named id, every key but one shares its value.
KEYS = {
    1: [(1,), (2,), (3,)],
    2: [(1, 1), (1, 2), (2, 1)],
    3: [(1, 1, 1), (1, 1, 2), (2, 1, 1)],
}
# A key the writes through the connection add: it shares the id value (or the first field's) with the others.
ADDED = {1: (4,), 2: (1, 3), 3: (1, 1, 3)}


def _total(key):
    return int("".join(str(k) for k in key))


def _quiet_model(name):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        return Model(name)


def _declare(m, fields):
    Tally = m.Concept("Tally", identify_by={name: Integer for name in fields})
    m.Property(f"{Tally} has {Integer:total}")
    P = m.Concept("P", identify_by={"pno": Integer})
    holds = m.Relationship(f"{P} holds {Tally}")
    owned = m.Relationship(f"{Tally} owned by {P:owner}")
    m.Property(f"{P} favours {Tally:fav}")
    return Tally, P, holds, owned


def _lookup(Tally, fields, key):
    return Tally.lookup(**dict(zip(fields, key)))


def _load_literals(m, fields, Tally, P, holds, owned, keys):
    m.define(*[Tally.new(total=_total(k), **dict(zip(fields, k))) for k in keys])
    m.define(P.new(pno=7, fav=_lookup(Tally, fields, keys[2])), P.new(pno=8))
    m.define(holds(P.lookup(pno=7), _lookup(Tally, fields, keys[1])))
    m.define(owned(_lookup(Tally, fields, keys[0]), P.lookup(pno=8)))


def _load_frames(m, fields, Tally, P, holds, owned, keys):
    frame = pd.DataFrame([dict(zip(fields, k), total=_total(k)) for k in keys])
    rows = m.data(frame)
    m.define(Tally.new(total=rows.total, **{name: getattr(rows, name) for name in fields}))
    people = m.data(pd.DataFrame({"pno": [7, 8]}))
    m.define(P.new(pno=people.pno))
    favs = m.data(pd.DataFrame([dict(zip(fields, keys[2]), pno=7)]))
    m.define(P.lookup(pno=favs.pno).fav(Tally.lookup(**{name: getattr(favs, name) for name in fields})))
    pairs = m.data(pd.DataFrame([dict(zip(fields, keys[1]), pno=7)]))
    m.define(holds(P.lookup(pno=pairs.pno), Tally.lookup(**{name: getattr(pairs, name) for name in fields})))
    back = m.data(pd.DataFrame([dict(zip(fields, keys[0]), pno=8)]))
    m.define(owned(Tally.lookup(**{name: getattr(back, name) for name in fields}), P.lookup(pno=back.pno)))


LOADS = {"literal facts": _load_literals, "frames": _load_frames}


def _rows(frame):
    return sorted(tuple(int(v) for v in row) for row in frame.itertuples(index=False))


def _answers(m, fields, Tally, P, holds, owned):
    """What the model answers: entities, their pairs both ways, the property, and the entity column."""
    t, p = Tally.ref(), P.ref()
    cols = [getattr(t, name) for name in fields]
    return {
        "entities": _rows(m.select(*cols, t.total).to_df()),
        "held": _rows(m.where(holds(p, t)).select(p.pno, *cols, t.total).to_df()),
        "owned": _rows(m.where(owned(t, p)).select(*cols, p.pno).to_df()),
        "owner": _rows(m.where(t.owner == p).select(*cols, p.pno).to_df()),
        "fav": _rows(m.where(p.fav == t).select(p.pno, *cols).to_df()),
        "fav call": _rows(m.where(P.fav(p, t)).select(p.pno, *cols).to_df()),
        "distinct entities": len(set(m.select(t).to_df().iloc[:, 0])),
        "count": int(m.select(agg.count(t)).to_df().iloc[0, 0]),
    }


def _stated(fields, keys, entities):
    """The same, from the facts as stated and the entity rows the table holds (hand SQL)."""
    by_key = {tuple(row[:-1]): row[-1] for row in entities}
    return {
        "entities": entities,
        "held": [(7, *keys[1], by_key[keys[1]])] if keys[1] in by_key else [],
        "owned": [(*keys[0], 8)] if keys[0] in by_key else [],
        "owner": [(*keys[0], 8)] if keys[0] in by_key else [],
        "fav": [(7, *keys[2])] if keys[2] in by_key else [],
        "fav call": [(7, *keys[2])] if keys[2] in by_key else [],
        "distinct entities": len(entities),
        "count": len(entities),
    }


def _table_rows(m, fields):
    cols = ", ".join('"' + name + '"' for name in fields)
    return sorted(m.con.execute(f"SELECT {cols}, total FROM tally").fetchall())


# Writes through the connection, each followed by the next read.
WRITES = {
    "an entity sharing the id added": lambda fields: [
        f"INSERT INTO tally ({', '.join(fields)}, total) VALUES ({', '.join(map(str, ADDED[len(fields)]))}, 5)"],
    "a total changed": lambda fields: [
        "UPDATE tally SET total = 99 WHERE " + " AND ".join(
            f"{name} = {v}" for name, v in zip(fields, KEYS[len(fields)][1]))],
    "the held entity deleted": lambda fields: [
        "DELETE FROM tally WHERE " + " AND ".join(
            f"{name} = {v}" for name, v in zip(fields, KEYS[len(fields)][1]))],
}


@pytest.mark.parametrize("load", LOADS)
@pytest.mark.parametrize("fields", IDENTITIES.values(), ids=IDENTITIES.keys())
def test_facts_pairs_and_writes_through_the_connection(sovra_extension_path, fields, load):
    keys = KEYS[len(fields)]
    m = _quiet_model("identities_facts")
    declared = _declare(m, fields)
    LOADS[load](m, fields, *declared, keys)
    entities = _table_rows(m, fields)
    assert entities == sorted((*k, _total(k)) for k in keys)
    assert _answers(m, fields, *declared) == _stated(fields, keys, entities)
    for write, statements in WRITES.items():
        for sql in statements(fields):
            m.con.execute(sql)
        entities = _table_rows(m, fields)
        assert _answers(m, fields, *declared) == _stated(fields, keys, entities), write
    m.close()


def _rule_world(fields):
    m = _quiet_model("identities_rules")
    Tally, P, holds, owned = _declare(m, fields)
    m.Property(f"{Tally} has {Integer:doubled}")
    Src = m.Concept("Src", identify_by={"sno": Integer})
    for i in range(len(fields)):
        m.Property(f"{Src} has {Integer:x{i}}")
    m.Property(f"{Src} has {Integer:v}")
    keys = KEYS[len(fields)]
    m.define(*[Src.new(sno=n, v=_total(k), **{f"x{i}": part for i, part in enumerate(k)})
               for n, k in enumerate(keys)])
    m.define(P.new(pno=7))
    s, t, p = Src.ref(), Tally.ref(), P.ref()
    m.where(s.v > 0).define(Tally.new(total=s.v, **{name: getattr(s, f"x{i}") for i, name in enumerate(fields)}))
    m.where(t.total > 0).define(t.doubled(t.total * 2))
    m.where(t.total > 20, p.pno == 7).define(holds(p, t))
    cols = [getattr(t, name) for name in fields]
    queries = {
        "doubled": m.select(*cols, t.total, t.doubled),
        "held": m.where(holds(p, t)).select(p.pno, *cols),
        "distinct entities": m.select(t),
    }
    return m, queries


def _rule_expected(m, fields):
    """By hand SQL over the sources: one entity per source row, its total doubled, held by 7 above 20."""
    xs = ", ".join(f"x{i}" for i in range(len(fields)))
    made = sorted(m.con.execute(f"SELECT DISTINCT {xs}, v FROM src WHERE v > 0").fetchall())
    return {
        "doubled": [(*row, row[-1] * 2) for row in made],
        "held": [(7, *row[:-1]) for row in made if row[-1] > 20],
        "distinct entities": len(made),
    }


def _rule_answers(queries):
    out = {}
    for name, query in queries.items():
        frame = query.to_df()
        out[name] = len(set(frame.iloc[:, 0])) if name == "distinct entities" else _rows(frame)
    return out


# Writes to the sources through the connection: a source whose key shares the id with others added, one moved
# to another key, one deleted (its entity goes, those sharing its id stay).
SOURCE_WRITES = {
    "a source sharing the id added": lambda n: [
        f"INSERT INTO src (sno, {', '.join(f'x{i}' for i in range(n))}, v) "
        f"VALUES (10, {', '.join(map(str, ADDED[n]))}, 33)"],
    "a source's total changed": lambda n: ["UPDATE src SET v = 44 WHERE sno = 0"],
    "a source deleted": lambda n: ["DELETE FROM src WHERE sno = 1"],
}


@pytest.mark.parametrize("fields", IDENTITIES.values(), ids=IDENTITIES.keys())
def test_rules_create_write_and_link_such_entities(sovra_extension_path, fields):
    m, queries = _rule_world(fields)
    assert _rule_answers(queries) == _rule_expected(m, fields)
    for write, statements in SOURCE_WRITES.items():
        for sql in statements(len(fields)):
            m.con.execute(sql)
        assert _rule_answers(queries) == _rule_expected(m, fields), write
    m.close()


def test_a_key_field_cannot_take_the_generated_key_column_name(sovra_extension_path):
    m = _quiet_model("identities_reserved")
    with pytest.raises(ValueError, match=r"Concept\('Tally', identify_by=\.\.\.\): the key name '__sovra_key'"):
        m.Concept("Tally", identify_by={"id": Integer, "__sovra_key": Integer})
    m.close()


def test_a_table_written_before_the_key_column_is_refused_untouched(sovra_extension_path, tmp_path):
    """A file holding a table of such an identity without the generated key column (as written before it
    had one): declaring the concept on it is refused with what to do, and the table is left as it was."""
    path = str(tmp_path / "old.duckdb")
    with duckdb.connect(path) as plain:
        plain.execute("CREATE TABLE tally (id BIGINT, c BIGINT, total BIGINT, PRIMARY KEY (id, c))")
        plain.execute("INSERT INTO tally VALUES (1, 1, 11), (1, 2, 12)")
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        m = Model("identities_old", db_path=path)
    with pytest.raises(ValueError, match=r"(?s)Concept\('Tally'.*no column '__sovra_key'.*RENAME TO"):
        m.Concept("Tally", identify_by={"id": Integer, "c": Integer})
    m.close()
    with duckdb.connect(path) as plain:
        assert plain.execute("SELECT * FROM tally ORDER BY ALL").fetchall() == [(1, 1, 11), (1, 2, 12)]
        assert [r[0] for r in plain.execute("DESCRIBE tally").fetchall()] == ["id", "c", "total"]


# How the rule engine remembered created entities before the key column: the fields together, or the id alone.
REMEMBERED = {
    "fields together": "SELECT struct_pack(\"id\" := \"id\", \"c\" := \"c\") AS k FROM tally WHERE total > 0",
    "id alone": "SELECT \"id\" AS k FROM tally WHERE total > 0",
}


@pytest.mark.parametrize("remembered", REMEMBERED)
def test_entities_remembered_in_an_older_form_retire_without_failing(sovra_extension_path, tmp_path, remembered):
    """Rule-made entities remembered as written before the key column; then a hand-made entity sharing their
    id, the model opened again, a source deleted through m.con: the next read retires what the rule no
    longer makes (as far as the old record tells) and keeps the hand-made entity."""
    path = str(tmp_path / "remembered.duckdb")

    def open_model():
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            m = Model("identities_remembered", db_path=path)
        Tally = m.Concept("Tally", identify_by={"id": Integer, "c": Integer})
        m.Property(f"{Tally} has {Integer:total}")
        Src = m.Concept("Src", identify_by={"sno": Integer})
        m.Property(f"{Src} has {Integer:x}")
        m.Property(f"{Src} has {Integer:y}")
        s, t = Src.ref(), Tally.ref()
        m.where(s.x > 0).define(Tally.new(id=s.x, c=s.y, total=s.x * 10 + s.y))
        return m, Src, m.select(t.id, t.c, t.total)

    m, Src, query = open_model()
    m.define(Src.new(sno=1, x=1, y=1), Src.new(sno=2, x=1, y=2))
    assert _rows(query.to_df()) == [(1, 1, 11), (1, 2, 12)]
    m.close()
    with duckdb.connect(path) as plain:
        plain.execute("CREATE OR REPLACE TABLE sovra_rule_entities_tally AS " + REMEMBERED[remembered])
        plain.execute("INSERT INTO tally (id, c, total) VALUES (1, 9, 0)")  # made by hand
    m, Src, query = open_model()
    m.con.execute("DELETE FROM src WHERE sno = 2")
    got = _rows(query.to_df())
    stored = sorted(m.con.execute("SELECT id, c, total FROM tally").fetchall())
    m.close()
    assert got == stored
    kept = [(1, 1, 11), (1, 9, 0)]
    # Remembered by the fields, the entity (1, 2) is known as the rule's and goes; by the id alone it names no
    # entity, so it is kept as if made by hand.
    assert got == (kept if remembered == "fields together" else sorted(kept + [(1, 2, 12)]))
