"""Foreign-key discovery: the walk over declarations, the probes, the report."""

import pytest

import kelvo_duckdb.model_fks as model_fks
from kelvo_duckdb.model import Model
from kelvo_duckdb.property import ForeignKey
from kelvo_duckdb.relationship import JoinTable


@pytest.fixture
def model(monkeypatch):
    monkeypatch.delenv("SOVRA_DB_PATH", raising=False)
    return Model(require_extension=False)


def test_walk_derives_one_candidate_per_storage_kind(model):
    customer = model.Concept("Customer")
    order = model.Concept("Order")
    order.customer = model.Property(f"{order} placed by {customer}")
    customer.knows = model.Relationship(
        f"{customer} knows {customer:other}", mapped_to=JoinTable("knows_bridge", "src_id", "dst_id")
    )
    order.shipped = model.Relationship(f"{order} ships to {customer}", mapped_to=ForeignKey("ship_to"))
    found = set(model_fks.discover_fk_candidates(model))
    assert found == {
        ("order", order.properties["customer"].column_name, "customer", "id"),
        ("knows_bridge", "src_id", "customer", "id"),
        ("knows_bridge", "dst_id", "customer", "id"),
        ("customer", "ship_to", "order", "id"),  # key column on the target's table
    }


def test_concepts_without_a_table_contribute_nothing(model):
    customer = model.Concept("Customer")
    order = model.Concept("Order")
    order.customer = model.Property(f"{order} placed by {customer}")
    order.table_name = None
    assert model_fks.discover_fk_candidates(model) == []


@pytest.fixture
def tables(model):
    con = model.con
    con.execute("CREATE TABLE parent (id INTEGER PRIMARY KEY, code INTEGER, a INTEGER, b INTEGER, UNIQUE (a, b))")
    con.execute("CREATE TABLE child (pid INTEGER NOT NULL, maybe INTEGER)")
    con.execute("INSERT INTO parent VALUES (1, 1, 1, 1)")
    con.execute("INSERT INTO child VALUES (1, NULL)")
    return model


@pytest.mark.filterwarnings("ignore:sovra. discovered")
@pytest.mark.parametrize(
    "candidate, key, entry",
    [
        (("child", "pid", "parent", "code"), "rejected_parent_not_unique", "child.pid -> parent.code"),
        (("child", "pid", "parent", "a"), "rejected_parent_not_unique", "child.pid -> parent.a"),
        (("child", "pid", "missing", "id"), "rejected_parent_not_unique", "child.pid -> missing.id"),
        (("child", "maybe", "parent", "id"), "rejected_nullable_child", "child.maybe"),
        (("child", "absent", "parent", "id"), "rejected_nullable_child", "child.absent"),
    ],
)
def test_probes_sort_candidates_into_the_report(tables, monkeypatch, candidate, key, entry):
    monkeypatch.setattr(model_fks, "discover_fk_candidates", lambda m: [candidate, candidate])
    tables.register_fks()
    report = tables._fk_registration_report
    assert report["discovered"] == 1 and report["registered"] == 0
    assert report[key] == [entry]


def test_registration_outcome_depends_on_the_extension(tables, monkeypatch):
    monkeypatch.setattr(model_fks, "discover_fk_candidates", lambda m: [("child", "pid", "parent", "id")])
    tables.register_fks()
    report = tables._fk_registration_report
    if tables.extension_loaded:
        assert report["registered"] == 1 and report["rejected_error"] == []
    else:
        assert report["registered"] == 0
        assert report["rejected_error"][0].startswith("child.pid -> parent.id: ")


def test_warning_when_every_parent_lacks_a_unique_key(tables, monkeypatch):
    candidates = [("child", "pid", "parent", "code"), ("child", "pid", "parent", "a"), ("child", "pid", "x", "y"),
                  ("child", "pid", "z", "w")]
    monkeypatch.setattr(model_fks, "discover_fk_candidates", lambda m: candidates)
    with pytest.warns(RuntimeWarning, match=r"^sovra: discovered 4 foreign key\(s\) and registered none") as rec:
        tables.register_fks()
    assert rec[0].filename == __file__
    assert str(rec[0].message).count("->") == 3


def test_no_warning_without_parent_rejections_and_cache_is_cleared(tables, monkeypatch, recwarn):
    monkeypatch.setattr(model_fks, "discover_fk_candidates", lambda m: [("child", "maybe", "parent", "id")])
    cleared = []

    class Cache:
        def clear(self):
            cleared.append(True)

    tables._plan_cache = Cache()
    tables.register_fks()
    assert [w for w in recwarn if "foreign key" in str(w.message)] == []
    assert cleared == [True]


def test_empty_model_reports_nothing_and_works_without_a_plan_cache(model):
    model._plan_cache["key"] = "SELECT 1"
    model.register_fks()
    assert len(model._plan_cache) == 0
    del model._plan_cache
    model.register_fks()
    assert model._fk_registration_report == {
        "discovered": 0,
        "registered": 0,
        "rejected_nullable_child": [],
        "rejected_parent_not_unique": [],
        "rejected_error": [],
    }


def test_statements_go_through_the_given_connection(tables, monkeypatch):
    monkeypatch.setattr(model_fks, "discover_fk_candidates", lambda m: [("child", "maybe", "parent", "id")])
    issued, own = [], []
    real = tables.con.execute

    class Recorder:
        def execute(self, sql, *args):
            issued.append(sql)
            return real(sql, *args)

    monkeypatch.setattr(tables.con, "execute", lambda sql, *args, **kw: own.append(sql) or real(sql, *args, **kw))
    tables.register_fks(connection=Recorder())
    # The probes went through the given connection, none through the model's own, and they read the
    # tables: the nullable child column is refused, as on the model's own connection.
    assert issued and own == []
    assert tables._fk_registration_report["rejected_nullable_child"] == ["child.maybe"]
