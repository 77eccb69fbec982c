"""Declarations through the Model: concepts, relationships, scalar variables, enumerations."""

import pytest

from kelvo_duckdb.expression import PropertyReference
from kelvo_duckdb.model import Model
from kelvo_duckdb.relationship import Relationship
from kelvo_duckdb.types import Float, Integer, String


@pytest.fixture
def model(monkeypatch):
    monkeypatch.delenv("SOVRA_DB_PATH", raising=False)
    return Model(require_extension=False)


def _columns(model, table):
    return [(row[0], row[1]) for row in model.con.execute("DESCRIBE " + table).fetchall()]


def _statements(model, monkeypatch):
    seen = []
    real = model.con.execute

    def execute(sql, *args, **kwargs):
        seen.append(sql)
        return real(sql, *args, **kwargs)

    monkeypatch.setattr(model.con, "execute", execute)
    return seen


# ----------------------------------------------------------------------
# Concept and Relationship
# ----------------------------------------------------------------------


def test_concept_is_declared_once_per_model(model):
    first = model.Concept("Person")
    again = model.Concept("Person", table_name="elsewhere")
    assert again is first
    assert model.concept_index["Person"] is first
    tables = [r[0] for r in model.con.execute("SELECT table_name FROM duckdb_tables()").fetchall()]
    assert "elsewhere" not in tables


def test_same_concept_name_on_two_models_over_one_file(tmp_path):
    path = str(tmp_path / "m.db")
    first = Model(db_path=path, require_extension=False)
    second = Model(db_path=path, require_extension=False)
    assert first.Concept("Person") is not second.Concept("Person")


def test_relationship_with_a_concept_is_returned_as_is(model):
    person = model.Concept("Person")
    rel = model.Relationship(f"{person} likes {String:thing}")
    assert isinstance(rel, Relationship)


# ----------------------------------------------------------------------
# Scalar variables
# ----------------------------------------------------------------------


def test_first_scalar_variable_creates_the_single_row_table(model):
    var = model.Relationship(f"{Integer:is_bucket_1}")
    assert isinstance(var, PropertyReference)
    scalar = model.concept_index["SovraScalar"]
    assert var.prop_obj.name == "is_bucket_1" and getattr(scalar, "is_bucket_1") is var
    assert model.con.execute("SELECT * FROM sovra_scalar").fetchall() == [(1, None)]
    assert _columns(model, "sovra_scalar") == [("sovra_scalar_id", "BIGINT"), ("is_bucket_1", "BIGINT")]


def test_several_scalar_variables_share_one_row(model, monkeypatch):
    seen = _statements(model, monkeypatch)
    model.Relationship(f"{Integer:a}")
    model.Relationship(f"{Float:b}")
    model.Relationship(f"{String:c}")
    assert sum(sql.startswith("INSERT INTO") for sql in seen) == 1
    assert _columns(model, "sovra_scalar")[1:] == [("a", "BIGINT"), ("b", "DOUBLE"), ("c", "VARCHAR")]
    assert model.con.execute("SELECT count(*) FROM sovra_scalar").fetchone() == (1,)


@pytest.mark.parametrize("second_name", ["budget", "Budget", "BUDGET"])
def test_redeclared_scalar_variable_adds_no_column(model, monkeypatch, second_name):
    first = model.Relationship(f"{Integer:budget}")
    seen = _statements(model, monkeypatch)
    second = model.Relationship(f"{Integer:{second_name}}")
    assert not any(sql.startswith("ALTER TABLE") for sql in seen)
    assert second.prop_obj is not first.prop_obj
    assert [name for name, _ in _columns(model, "sovra_scalar")] == ["sovra_scalar_id", "budget"]


def test_scalar_table_is_found_again_on_reopening_the_file(tmp_path, monkeypatch):
    path = str(tmp_path / "scalars.db")
    first = Model(db_path=path, require_extension=False)
    first.Relationship(f"{Integer:x}")
    first.con.execute("UPDATE sovra_scalar SET x = 5")
    first.con.raw_connection.close()
    second = Model(db_path=path, require_extension=False)
    seen = _statements(second, monkeypatch)
    second.Relationship(f"{Integer:x}")
    assert not any(sql.startswith("ALTER TABLE") for sql in seen)
    assert second.con.execute("SELECT sovra_scalar_id, x FROM sovra_scalar").fetchall() == [(1, 5)]


# ----------------------------------------------------------------------
# Enumerations
# ----------------------------------------------------------------------


def test_enum_declares_concept_table_rows_and_member_references(model):
    class Color(model.Enum):
        red = 1
        green = 2
        _hidden = 3
        ratio = 0.5

    rows = model.con.execute("SELECT id, name FROM color ORDER BY id").fetchall()
    assert rows == [(1, "red"), (2, "green")]
    assert Color._members == {"red": 1, "green": 2}
    assert Color.red is Color.red and Color.red.lookup_fields == {"id": 1}
    assert list(Color) == [Color.red, Color.green]
    assert Color._hidden == 3 and Color.ratio == 0.5
    assert str(Color) == repr(Color) == "Color"
    assert f"{Color:role}" == format(Color._concept, "role")
    assert model.concept_index["Color"] is Color._concept
    assert Color.lookup("green").lookup_fields == {"id": 2}
    assert Color.lookup(2).lookup_fields == {"name": 2}


def test_empty_enum_and_subclass_members(model):
    class Empty(model.Enum):
        pass

    class Base(model.Enum):
        a = 1

    class Derived(Base):
        b = 2
        a = 9  # the base's value wins

    assert list(Empty) == []
    assert model.con.execute("SELECT count(*) FROM empty").fetchone() == (0,)
    assert Derived._members == {"b": 2, "a": 1}
    assert model.con.execute("SELECT id, name FROM derived ORDER BY id").fetchall() == [(1, "a"), (2, "b")]


@pytest.mark.parametrize(
    "body, error, message",
    [
        ({"a": 1, "b": 1}, ValueError, r"members a and b share the value 1"),
        ({"a": 1, "label": "x"}, TypeError, r"member label = 'x' is not an integer"),
    ],
)
def test_enum_refuses_bad_members_before_declaring_anything(model, body, error, message):
    with pytest.raises(error, match=message):
        type(model.Enum)("Bad", (model.Enum,), dict(body))
    assert "Bad" not in model.concept_index
    tables = [r[0] for r in model.con.execute("SELECT table_name FROM duckdb_tables()").fetchall()]
    assert "bad" not in tables


def test_enum_warns_when_a_stored_row_has_another_name(model):
    model.con.execute("CREATE TABLE status (id INTEGER PRIMARY KEY, name VARCHAR)")
    model.con.execute("INSERT INTO status VALUES (1, 'open')")
    with pytest.warns(UserWarning, match=r"^sovra: Enum Status: the stored row with id 1 is named 'open'") as rec:

        class Status(model.Enum):
            active = 1
            closed = 2

    assert rec[0].filename == __file__
    assert model.con.execute("SELECT id, name FROM status ORDER BY id").fetchall() == [(1, "open"), (2, "closed")]


def test_enum_outside_a_model_is_refused():
    from kelvo_duckdb.model_helpers import Enum

    with pytest.raises(AttributeError, match=r"derive it from a model's Enum"):

        class Loose(Enum):
            a = 1


def test_bound_enum_named_subclass_is_not_declared(model):
    class BoundEnum(model.Enum):
        x = 1

    assert BoundEnum.x == 1 and "BoundEnum" not in model.concept_index
