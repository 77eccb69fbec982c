"""Concept declarations end to end: tables in DuckDB and the extension's catalog in step."""

import warnings

import pytest

from kelvo_duckdb.compiler.catalog_sync import sync_catalog_to_cpp
from kelvo_duckdb.concept_union import concept_union
from kelvo_duckdb.model import Model
from kelvo_duckdb.types import Integer, Number, String


@pytest.fixture
def model(sovra_extension_path):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        m = Model("lang_core_end_to_end")
    assert m.extension_loaded
    return m


def columns(model, table):
    return dict(
        model.con.execute(
            "SELECT column_name, data_type FROM duckdb_columns() WHERE table_name = ? ORDER BY column_index",
            [table],
        ).fetchall()
    )


def test_identity_shapes_subtypes_and_union_register_cleanly(model):
    with warnings.catch_warnings():
        warnings.simplefilter("error")  # any failed registration warns
        customer = model.Concept("Customer", identify_by={"code": String})
        flight = model.Concept("Flight", identify_by={"carrier": String, "number": Integer})
        order = model.Concept("Order", identify_by={"customer": customer})
        person = model.Concept("Person")
        employee = model.Concept("Employee", extends=[person])
        person.nick = model.Property(f"{person} has {String:nick}")
        price = model.Concept("Price", identify_by={"amount": Number.size(12, 2)})
        union = concept_union(person, customer)
        sync_catalog_to_cpp(model, force=True)

    assert columns(model, "customer") == {"code": "VARCHAR"}
    assert {"carrier": "VARCHAR", "number": "BIGINT"}.items() <= columns(model, "flight").items()
    assert columns(model, "order") == {"customer": "VARCHAR"}
    assert columns(model, "price") == {"amount": "DECIMAL(12,2)"}
    assert columns(model, "employee") == {"id": "VARCHAR", "nick": "VARCHAR"}
    assert employee.nick.prop_obj is person.properties["nick"]
    assert order.customer.prop_obj.is_concept_to_concept is True
    assert flight.get_identity_scheme() == {"carrier": String, "number": Integer}
    assert model._schema_dirty is False
    assert union._union_members["Customer"] == ("customer", "code")
    model.con.execute("INSERT INTO person (id) VALUES ('p1')")
    model.con.execute("INSERT INTO customer (code) VALUES ('c1')")
    assert sorted(model.con.execute(f'SELECT * FROM "{union.table_name}"').fetchall()) == [
        ("c1", "Customer"),
        ("p1", "Person"),
    ]
