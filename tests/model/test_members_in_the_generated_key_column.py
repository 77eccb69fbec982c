"""A member stored in the column where a concept identified by several fields keeps its generated key text.

``A`` is identified by ``ar`` and ``an``; its table keeps the key text DuckDB generates from them in the
column ``id``, which takes no value of its own. Every road by which a user can put a member of ``A`` (or
of a subtype with such an identity) into that column is refused when the member is declared, naming the
call; the model is left as it was, and ``A`` still loads and answers (checked against hand SQL on the
model's own connection). The roads that do keep ``id`` apart from the generated key keep working.
"""

import warnings

import duckdb
import pandas as pd
import pytest

from kelvo_duckdb import ForeignKey, Integer, Model, String


class World:
    def __init__(self, path):
        self.path = path
        self.open()

    def open(self):
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            self.m = Model("keycol", db_path=self.path)
        m = self.m
        self.A = m.Concept("A", identify_by={"ar": String, "an": Integer})
        m.Property(f"{self.A} has {Integer:size}")
        self.B = m.Concept("B", identify_by={"bn": Integer})

    def reopen(self):
        self.m.close()
        self.open()


@pytest.fixture
def world(sovra_extension_path, tmp_path):
    w = World(str(tmp_path / "keycol.duckdb"))
    yield w
    w.m.close()


def _subtype_declared_first(w):
    S = w.m.Concept("S", extends=[w.A])
    return lambda: w.m.Property(f"{S} has {Integer:id}")


def _subtype_after_a_parents_id(w):
    P = w.m.Concept("P", identify_by={"k": Integer})
    w.m.Property(f"{P} has {Integer:id}")
    return lambda: w.m.Concept("S", extends=[P], identify_by={"sr": String, "sn": Integer})


def _parent_id_beside_an_existing_subtype(w):
    P = w.m.Concept("P", identify_by={"k": Integer})
    w.m.Concept("S", extends=[P], identify_by={"sr": String, "sn": Integer})
    return lambda: w.m.Property(f"{P} has {Integer:id}")


def _subtype_after_the_parent_gained_its_identity(w):
    P = w.m.Concept("P")
    w.m.Property(f"{P} has {String:pr}")
    w.m.Property(f"{P} has {Integer:pn}")
    w.m.Property(f"{P} has {Integer:id}")
    P.identify_by(P.pr, P.pn)
    return lambda: w.m.Concept("S", extends=[P])


def _reopened(w):
    w.reopen()
    return lambda: w.m.Property(f"{w.A} has {Integer:id}")


def _after_reading_the_key(w):
    w.A.id  # the key text, read once
    return lambda: w.m.define(w.A.new(ar="u", an=1, id="x"))


def _in_a_rule(w):
    Src = w.m.Concept("Src", identify_by={"sno": Integer})
    w.m.Property(f"{Src} has {Integer:v}")
    s = Src.ref()
    return lambda: w.m.where(s.v > 0).define(w.A.new(ar="r", an=s.v, id=s.v))


# (what the user writes, the call the refusal names)
FORMS = {
    "a role named id": (lambda w: lambda: w.m.Property(f"{w.A} has {Integer:id}"), r"m\.Property\('\{A\} has \{Integer:id\}'\)"),
    "a text role named id": (lambda w: lambda: w.m.Property(f"{w.A} has {String:id}"), r"m\.Property\('\{A\} has \{String:id\}'\)"),
    "other capitals": (lambda w: lambda: w.m.Property(f"{w.A} has {Integer:ID}"), r"m\.Property\('\{A\} has \{Integer:ID\}'\)"),
    "short_name": (lambda w: lambda: w.m.Property(f"{w.A} has {Integer}", short_name="id"), r"m\.Property\('\{A\} has \{Integer\}'\)"),
    "column_name": (lambda w: lambda: w.m.Property(f"{w.A} has {Integer:num}", column_name="id"),
                    r"m\.Property\('\{A\} has \{Integer:num\}', column_name='id'\)"),
    "a concept-valued role": (lambda w: lambda: w.m.Property(f"{w.A} has {w.B:id}"), r"m\.Property\('\{A\} has \{B:id\}'\)"),
    "a foreign key mapping": (lambda w: lambda: w.m.Property(f"{w.A} has {w.B:bee}", mapped_to=ForeignKey("id")),
                              r"m\.Property\('\{A\} has \{B:bee\}', mapped_to=ForeignKey\('id'\)\)"),
    "a flag relationship": (lambda w: lambda: w.m.Relationship(f"{w.A} is flagged", short_name="id"),
                            r"m\.Relationship\('\{A\} is flagged'\)"),
    "a relationship's key column on the composite end": (
        lambda w: lambda: w.m.Relationship(f"{w.B} has {w.A:ay}", mapped_to=ForeignKey("id")),
        r"m\.Relationship\('\{B\} has \{A:ay\}', mapped_to=ForeignKey\('id'\)\)"),
    "a subtype's own, the subtype declared first": (_subtype_declared_first, r"m\.Property\('\{S\} has \{Integer:id\}'\)"),
    "a subtype of several fields declared after its parent's id": (
        _subtype_after_a_parents_id, r"m\.Concept\('S', identify_by=\{'sr': String, 'sn': Integer\}, extends=\[P\]\)"),
    "a parent's id beside its subtype of several fields": (
        _parent_id_beside_an_existing_subtype, r"m\.Property\('\{P\} has \{Integer:id\}'\)"),
    "a subtype declared after its parent gained an identity of several fields": (
        _subtype_after_the_parent_gained_its_identity, r"m\.Concept\('S', extends=\[P\]\)"),
    "on the file opened again": (_reopened, r"m\.Property\('\{A\} has \{Integer:id\}'\)"),
    "A.new(..., id=...) undeclared": (lambda w: lambda: w.m.define(w.A.new(ar="u", an=1, id=7)),
                                      r"A\.new\(ar=\.\.\., an=\.\.\., id=\.\.\.\)"),
    "A.new(..., id=...) after reading A.id": (_after_reading_the_key, r"A\.new\(ar=\.\.\., an=\.\.\., id=\.\.\.\)"),
    "A.new(..., id=...) in a rule's head": (_in_a_rule, r"A\.new\(ar=\.\.\., an=\.\.\., id=\.\.\.\)"),
}


def _state(w):
    """The model's concepts and members, and every table's columns, as the database has them."""
    members = {c._concept_name: dict(c.properties) for c in w.m.concepts}
    tables = {
        name: w.m.con.execute(
            "SELECT column_name, data_type FROM duckdb_columns() WHERE table_name = ? ORDER BY column_index",
            [name]).fetchall()
        for (name,) in w.m.con.execute("SELECT table_name FROM duckdb_tables() WHERE NOT internal").fetchall()
    }
    return members, tables


def _rows(frame):
    return sorted(tuple(row) for row in frame.itertuples(index=False))


@pytest.mark.parametrize("form", FORMS)
def test_refused_where_declared_and_nothing_else_breaks(world, form):
    make, call = FORMS[form]
    refused = make(world)
    before = _state(world)
    with pytest.raises(ValueError, match=call + r".*key text DuckDB generates from \w+'s identity \((ar, an|sr, sn|pr, pn)\)"):
        refused()
    assert _state(world) == before
    m, A, B = world.m, world.A, world.B
    # A declared field of another name, entities of A (one whose field holds the separator) and of B.
    m.Property(f"{A} has {Integer:a_id}")
    m.define(A.new(ar="u", an=1, size=3, a_id=7), A.new(ar="u_x", an=2, size=4), B.new(bn=5))
    a = A.ref()
    got = _rows(m.select(a.ar, a.an, a.id, a.size, a.a_id).to_df())
    hand = sorted(m.con.execute("SELECT ar, an, id, size, a_id FROM a").fetchall())
    assert [tuple(None if pd.isna(v) else v for v in row) for row in got] == hand
    assert [row[2] for row in hand] == ["u_1", "u\\_x_2"]
    assert len(m.select(a).to_df()) == 2
    assert m.select(B.bn).to_df()["bn"].tolist() == [5]


def _brownfield(path):
    with duckdb.connect(path) as plain:
        plain.execute("CREATE TABLE a (ar VARCHAR, an BIGINT, id BIGINT, PRIMARY KEY (ar, an))")
        plain.execute("INSERT INTO a VALUES ('x', 1, 10)")


def _one_field(m):
    A = m.Concept("A", identify_by={"id": Integer})
    m.Property(f"{A} has {Integer:v}")
    return A, "id", {"id": 1}, [A.new(id=1, v=2), A.new(id=3, v=4)]


def _own_column(m):
    A = m.Concept("A", identify_by={"ar": String, "an": Integer})
    m.Property(f"{A} has {Integer:id}", column_name="a_id")
    m.Property(f"{A} has {Integer:v}")
    return A, "a_id", {"ar": "u", "an": 1}, [A.new(ar="u", an=1, id=7, v=2), A.new(ar="v", an=1, id=8)]


def _plain_id_column(m):
    A = m.Concept("A", identify_by={"ar": String, "an": Integer})
    m.Property(f"{A} has {Integer:id}")
    m.Property(f"{A} has {Integer:v}")
    return A, "id", {"ar": "u", "an": 1}, [A.new(ar="u", an=1, id=7, v=2)]


# Roads that keep an ``id`` of its own: (set up the file, declare: (A, the id's column, A's key, creations))
KEPT = {
    "an identity of one field named id": (None, _one_field),
    "A's id kept in a column of its own": (None, _own_column),
    "a table already there whose id is a plain column": (_brownfield, _plain_id_column),
}


@pytest.mark.parametrize("road", KEPT)
def test_an_id_of_its_own_still_loads_and_answers(sovra_extension_path, tmp_path, road):
    """Literal facts and a frame load; a write through m.con; the next reads, and a link to A, by hand SQL."""
    prepare, declare = KEPT[road]
    path = str(tmp_path / "kept.duckdb")
    if prepare:
        prepare(path)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        m = Model("kept", db_path=path)
    A, column, key, creations = declare(m)
    B = m.Concept("B", identify_by={"bn": Integer})
    m.Property(f"{B} likes {A:fav}")
    m.define(*creations)
    rows = m.data(pd.DataFrame({"bn": [1, 2]}))
    m.define(B.new(bn=rows.bn))
    m.define(B.lookup(bn=1).fav(A.lookup(**key)))
    m.con.execute("UPDATE a SET v = v + 100 WHERE v IS NOT NULL")
    a, b = A.ref(), B.ref()
    hand = sorted(m.con.execute(f"SELECT {column}, v FROM a").fetchall())
    assert _rows(m.select(a.id, a.v).to_df().astype(object).where(lambda f: f.notna(), None)) == hand
    assert sorted(m.where(a.v > 100).select(a.id).to_df()["id"].tolist()) == [r[0] for r in hand if r[1]]
    assert len(m.select(a).to_df()) == len(hand)
    linked = m.con.execute(f"SELECT b.bn, a.{column}, a.v FROM b JOIN a ON b.fav_id = a.id").fetchall()
    assert m.where(b.fav == a).select(b.bn, a.id, a.v).to_df().values.tolist() == [list(r) for r in linked]
    assert len(linked) == 1
    m.close()


def test_a_relationship_named_id_on_the_composite_concept_answers(world):
    """A relationship stored in a bridge of its own may be named id: A.id is then the relationship."""
    m, A, B = world.m, world.A, world.B
    rel = m.Relationship(f"{A} links {B:id}")
    m.define(A.new(ar="u", an=1), A.new(ar="v", an=2), B.new(bn=5), B.new(bn=6))
    m.define(rel(A.lookup(ar="u", an=1), B.lookup(bn=5)), rel(A.lookup(ar="u", an=1), B.lookup(bn=6)))
    a, b = A.ref(), B.ref()
    got = _rows(m.where(A.id(a, b)).select(a.ar, a.an, b.bn).to_df())
    hand = sorted(m.con.execute(
        f"SELECT a.ar, a.an, b.bn FROM {rel.table_name} AS r JOIN a ON a.id = r.source_id "
        "JOIN b ON b.bn = r.target_id").fetchall())
    assert got == hand == [("u", 1, 5), ("u", 1, 6)]
