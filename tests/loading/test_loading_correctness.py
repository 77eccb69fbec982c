"""Loading facts as a user writes them, then reading the tables and querying what was loaded.

Every case loads through ``model.define(...)``, reads the tables back with
plain SQL and, where the load adds something a query can use, asks the
model a query and compares its rows with an answer computed without the
query compiler (pandas or the loaded values themselves). A refused load
must leave every table exactly as it was.
"""

import datetime
import warnings

import pandas as pd
import pytest

from kelvo_duckdb.concept_union import concept_union
from kelvo_duckdb.loader import load_facts
from kelvo_duckdb.model import Model
from kelvo_duckdb.property import ForeignKey
from kelvo_duckdb.relationship import JoinTable
from kelvo_duckdb.types import Date, Integer, String
from kelvo_duckdb.wrapper import TableWrapper

# Concept.new(...) announces each field it declares; these cases declare them on purpose.
pytestmark = pytest.mark.filterwarnings("ignore:sovra.*declared a new")


@pytest.fixture
def model(sovra_extension_path, monkeypatch):
    monkeypatch.delenv("SOVRA_DB_PATH", raising=False)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        m = Model()
    assert m.extension_loaded
    yield m
    m.con.close()


def rows(m, sql):
    return m.con.execute(sql).fetchall()


def snapshot(m):
    """Every table of the model's database with its rows, sorted."""
    tables = [
        r[0]
        for r in rows(
            m,
            "SELECT table_name FROM duckdb_tables() WHERE database_name = current_database() "
            "AND schema_name = current_schema() AND NOT temporary ORDER BY 1",
        )
    ]
    return {t: sorted(rows(m, 'SELECT * FROM "' + t + '"'), key=repr) for t in tables}


def column_types(m, table):
    return {name: sql_type for name, sql_type, *_ in rows(m, 'DESCRIBE "' + table + '"')}


def define_quietly(m, *facts):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        m.define(*facts)


# ----------------------------------------------------------------------
# New fields from DataFrame columns take the column's type
# ----------------------------------------------------------------------

PRODUCTS = pd.DataFrame(
    {
        "sku": ["a", "b", "c"],
        "price": [1.5, 7.25, 12.0],
        "qty": [3, 9, 6],
        "on_sale": [True, False, True],
        "since": pd.to_datetime(["2024-01-01 08:00:00", "2024-02-03 10:30:00", "2023-12-31 23:59:00"]),
        "label": ["x", "y", "z"],
        "boxed": pd.array([1, None, 4], dtype="Int64"),
        "sold_on": [datetime.date(2024, 1, 2), None, datetime.date(2024, 3, 4)],
    }
)

# field: (DuckDB type of the new column, a filter on it, the pandas rows it keeps)
FRAME_FIELDS = {
    "float": ("price", "DOUBLE", lambda p: p.price > 5, PRODUCTS.price > 5),
    "integer": ("qty", "BIGINT", lambda p: p.qty >= 6, PRODUCTS.qty >= 6),
    "bool": ("on_sale", "BOOLEAN", lambda p: p.on_sale == True, PRODUCTS.on_sale),  # noqa: E712
    "datetime": (
        "since",
        "TIMESTAMP",
        lambda p: p.since > datetime.datetime(2024, 1, 15),
        PRODUCTS.since > pd.Timestamp("2024-01-15"),
    ),
    "text": ("label", "VARCHAR", lambda p: p.label == "y", PRODUCTS.label == "y"),
    "nullable integer": ("boxed", "BIGINT", lambda p: p.boxed > 2, PRODUCTS.boxed.fillna(0) > 2),
    "dates in an object column": (
        "sold_on",
        "DATE",
        lambda p: p.sold_on < datetime.date(2024, 2, 1),
        pd.Series([True, False, False]),
    ),
}


@pytest.mark.parametrize("case", list(FRAME_FIELDS), ids=list(FRAME_FIELDS))
def test_new_field_from_a_frame_column_takes_the_columns_type(model, case):
    field, sql_type, condition, kept = FRAME_FIELDS[case]
    product = model.Concept("Product", identify_by={"sku": String})
    data = model.data(PRODUCTS)
    define_quietly(model, product.new(sku=data.sku, **{field: data[field]}))

    assert column_types(model, "product")[field] == sql_type
    stored = rows(model, 'SELECT sku, "' + field + '" FROM product ORDER BY sku')
    expected = [
        (sku, None if pd.isna(value) else value)
        for sku, value in zip(PRODUCTS.sku, PRODUCTS[field].astype(object))
    ]
    assert [(s, v) for s, v in stored] == [
        (s, v.to_pydatetime() if isinstance(v, pd.Timestamp) else v) for s, v in expected
    ]

    p = product.ref()
    answer = model.where(condition(p)).select(p.sku).to_df()
    assert sorted(answer.iloc[:, 0]) == sorted(PRODUCTS.sku[kept.astype(bool)])


TABLE_SOURCES = {
    "Model.Table": (lambda m: m.Table("staged"), ("price", "qty", "on_sale", "note")),
    "table wrapper": (lambda m: TableWrapper("staged"), ("price", "qty", "on_sale", "seen", "note")),
}


@pytest.mark.parametrize("case", list(TABLE_SOURCES), ids=list(TABLE_SOURCES))
def test_new_fields_from_a_table_take_the_table_columns_types(model, case):
    make, fields = TABLE_SOURCES[case]
    model.con.execute(
        "CREATE TABLE staged (sku VARCHAR, price DOUBLE, qty INTEGER, on_sale BOOLEAN, seen DATE, note VARCHAR)"
    )
    model.con.execute(
        "INSERT INTO staged VALUES ('a', 1.5, 3, TRUE, DATE '2024-01-02', 'n'), "
        "('b', 7.25, 9, FALSE, DATE '2024-05-06', NULL)"
    )
    product = model.Concept("Product", identify_by={"sku": String})
    staged = make(model)
    define_quietly(model, product.new(sku=staged.sku, **{f: staged[f] for f in fields}))
    expected_types = {"price": "DOUBLE", "qty": "BIGINT", "on_sale": "BOOLEAN", "seen": "DATE", "note": "VARCHAR"}
    types = column_types(model, "product")
    assert {f: types[f] for f in fields} == {f: expected_types[f] for f in fields}
    listed = ", ".join(("sku",) + fields)
    assert rows(model, "SELECT " + listed + " FROM product ORDER BY sku") == rows(
        model, "SELECT " + listed + " FROM staged ORDER BY sku"
    )
    p = product.ref()
    assert list(model.where(p.price > 5).select(p.sku).to_df().iloc[:, 0]) == ["b"]


# ----------------------------------------------------------------------
# A subtype with its own identity under a supertype with an integer identity
# ----------------------------------------------------------------------


@pytest.fixture
def kennel(model):
    animal = model.Concept("Animal", identify_by={"id": Integer})
    model.Property(f"{animal} has {String:name}")
    dog = model.Concept("Dog", identify_by={"dog_id": Integer}, extends=[animal])
    model.con.execute("INSERT INTO animal (id, name) VALUES (5, 'cat')")
    return model, animal, dog


# case: (facts, dog rows (dog_id, id, name) after the load)
SUBTYPE_CREATIONS = {
    "one literal dog": (lambda m, dog: [dog.new(dog_id=1, name="rex")], [(1, 6, "rex")]),
    "two dogs in one load": (
        lambda m, dog: [dog.new(dog_id=1, name="rex"), dog.new(dog_id=2, name="fido")],
        [(1, 6, "rex"), (2, 7, "fido")],
    ),
    "the caller's key is kept": (lambda m, dog: [dog.new(dog_id=1, id=40, name="rex")], [(1, 40, "rex")]),
    "dogs from a frame": (
        lambda m, dog: [
            (lambda d: dog.new(dog_id=d.dog_id, name=d.name))(
                m.data(pd.DataFrame({"dog_id": [3, 4], "name": ["bo", "jo"]}))
            )
        ],
        [(3, 6, "bo"), (4, 7, "jo")],
    ),
}


@pytest.mark.parametrize("case", list(SUBTYPE_CREATIONS), ids=list(SUBTYPE_CREATIONS))
def test_subtype_with_own_identity_gets_a_supertype_key_of_its_type(kennel, case):
    model, animal, dog = kennel
    facts, expected = SUBTYPE_CREATIONS[case]
    define_quietly(model, *facts(model, dog))
    assert rows(model, "SELECT dog_id, id, name FROM dog ORDER BY dog_id") == expected
    # Every animal key stays unique across the supertype's and the subtype's tables.
    keys = rows(model, "SELECT id FROM animal UNION ALL SELECT id FROM dog")
    assert len(keys) == len(set(keys))
    d = dog.ref()
    answer = model.where(d.dog_id >= 1).select(d.dog_id, d.name).to_df()
    assert sorted(map(tuple, answer.itertuples(index=False))) == [(k, n) for k, _, n in expected]


def test_subtype_under_a_supertype_key_that_cannot_be_made_up_is_refused(model):
    day = model.Concept("Day", identify_by={"id": Date})
    holiday = model.Concept("Holiday", identify_by={"code": String}, extends=[day])
    before = snapshot(model)
    with pytest.raises(ValueError, match=r"Holiday\.new.*'id' \(DATE, the identity Holiday takes from Day\).*id=\.\.\."):
        define_quietly(model, holiday.new(code="xmas"))
    assert snapshot(model) == before
    define_quietly(model, holiday.new(code="xmas", id=datetime.date(2024, 12, 25)))
    assert rows(model, "SELECT code, id FROM holiday") == [("xmas", datetime.date(2024, 12, 25))]


# ----------------------------------------------------------------------
# A nested B.new(...) as the target of a link creates that entity
# ----------------------------------------------------------------------


@pytest.fixture
def library(model):
    author = model.Concept("Author", identify_by={"aid": Integer})
    book = model.Concept("Book", identify_by={"bid": Integer})
    model.Property(f"{book} has {String:title}")
    note = model.Concept("Note")
    model.Property(f"{note} has {String:text}")
    wrote = model.Relationship(f"{author} wrote {book}", mapped_to=JoinTable("wrote", "aid", "bid"))
    model.Property(f"{author} has {book:favourite}")
    model.Relationship(f"{author} keeps {note}", mapped_to=JoinTable("keeps", "aid", "nid"))
    model.con.execute("INSERT INTO author (aid) VALUES (1)")
    return model, dict(author=author, book=book, note=note, wrote=wrote)


def _frame(m, **columns):
    return m.data(pd.DataFrame(columns))


# case: (facts, SQL of the links and the linked books' fields, its rows)
WROTE = "SELECT w.aid, b.bid, b.title FROM wrote AS w JOIN book AS b USING (bid) ORDER BY ALL"
NESTED = {
    "bridge field": (
        lambda m, x: [x["author"].new(aid=2, wrote=x["book"].new(bid=20, title="Dune"))],
        WROTE,
        [(2, 20, "Dune")],
    ),
    "foreign-key field": (
        lambda m, x: [x["author"].new(aid=2, favourite=x["book"].new(bid=20, title="Dune"))],
        "SELECT a.aid, b.bid, b.title FROM author AS a JOIN book AS b ON a.favourite_id = b.bid",
        [(2, 20, "Dune")],
    ),
    "relationship fact on a listed creation": (
        lambda m, x: (lambda a: [a, a.wrote(x["book"].new(bid=20, title="Dune"))])(x["author"].new(aid=2)),
        WROTE,
        [(2, 20, "Dune")],
    ),
    "relationship called on a lookup": (
        lambda m, x: [x["wrote"](x["author"].lookup(aid=1), x["book"].new(bid=20, title="Dune"))],
        WROTE,
        [(1, 20, "Dune")],
    ),
    "bridge field, frame rows": (
        lambda m, x: (lambda d: [x["author"].new(aid=d.a, wrote=x["book"].new(bid=d.b, title=d.t))])(
            _frame(m, a=[2, 3], b=[20, 30], t=["Dune", "Emma"])
        ),
        WROTE,
        [(2, 20, "Dune"), (3, 30, "Emma")],
    ),
    "foreign-key field, frame rows": (
        lambda m, x: (lambda d: [x["author"].new(aid=d.a, favourite=x["book"].new(bid=d.b, title=d.t))])(
            _frame(m, a=[2, 3], b=[20, 30], t=["Dune", "Emma"])
        ),
        "SELECT a.aid, b.bid, b.title FROM author AS a JOIN book AS b ON a.favourite_id = b.bid ORDER BY ALL",
        [(2, 20, "Dune"), (3, 30, "Emma")],
    ),
    "target without identity gets a key": (
        lambda m, x: [x["author"].new(aid=2, keeps=x["note"].new(text="hello"))],
        "SELECT k.aid, n.text FROM keeps AS k JOIN note AS n ON n.id = k.nid",
        [(2, "hello")],
    ),
}


@pytest.mark.parametrize("case", list(NESTED), ids=list(NESTED))
def test_nested_creation_as_link_target_creates_the_entity(library, case):
    model, x = library
    facts, sql, expected = NESTED[case]
    define_quietly(model, *facts(model, x))
    assert rows(model, sql) == expected
    # Every link lands on an entity that exists.
    assert rows(model, "SELECT count(*) FROM wrote WHERE bid NOT IN (SELECT bid FROM book)") == [(0,)]
    a, b = x["author"].ref(), x["book"].ref()
    linked = model.where(a.wrote(b)).select(a.aid, b.bid, b.title).to_df()
    expected_links = rows(model, WROTE)
    assert sorted(map(tuple, linked.itertuples(index=False))) == expected_links


# case: (facts, message)
NESTED_REFUSED = {
    "nested creation without its key": (
        lambda m, x: [x["author"].new(aid=2, wrote=x["book"].new(title="Dune"))],
        r"model\.define\(Author\.new\(aid=2, wrote=Book\.new\(title='Dune'\)\)\): Book is identified by bid "
        r"\(Integer\).*Nothing was written; write Book\.new\(title='Dune', bid=<Integer>\)",
    ),
    "nested creation for a text property": (
        lambda m, x: [x["book"].new(bid=20, title=x["note"].new(text="hello"))],
        r"Book\.new.*'title' to a Note\.new\(\.\.\.\), but 'title' is not a relationship",
    ),
    "nested key from a frame under a literal creation": (
        lambda m, x: [x["author"].new(aid=2, favourite=x["book"].new(bid=_frame(m, b=[20]).b))],
        r"Author\.new.*'favourite'.*not drawn from that same DataFrame",
    ),
}


@pytest.mark.parametrize("case", list(NESTED_REFUSED), ids=list(NESTED_REFUSED))
def test_nested_creation_that_cannot_be_linked_is_refused_and_writes_nothing(library, case):
    model, x = library
    facts, message = NESTED_REFUSED[case]
    built = facts(model, x)
    before = snapshot(model)
    with pytest.raises(ValueError, match=message):
        define_quietly(model, *built)
    assert snapshot(model) == before


# ----------------------------------------------------------------------
# Links into a union accept members only, whatever the storage
# ----------------------------------------------------------------------

UNION_STORAGES = {
    "bridge": lambda m, person, pet: m.Relationship(
        f"{person} owns {pet}", mapped_to=JoinTable("owns", "person_id", "pet_id")
    ),
    "foreign key": lambda m, person, pet: m.Relationship(f"{person} owns {pet}", mapped_to=ForeignKey("pet_id")),
    "property column": lambda m, person, pet: m.Property(f"{person} owns {pet}"),
}

# How each storage keeps the links: SQL of (person id, pet key as text).
UNION_LINKS = {
    "bridge": "SELECT person_id, pet_id FROM owns ORDER BY ALL",
    "foreign key": "SELECT id, pet_id FROM person WHERE pet_id IS NOT NULL ORDER BY ALL",
    "property column": "SELECT id, owns_id FROM person WHERE owns_id IS NOT NULL ORDER BY ALL",
}


@pytest.fixture(params=list(UNION_STORAGES))
def pets(request, model):
    cat = model.Concept("Cat", identify_by={"id": Integer})
    bird = model.Concept("Bird", identify_by={"id": Integer})
    fish = model.Concept("Fish", identify_by={"id": Integer})
    person = model.Concept("Person", identify_by={"id": Integer})
    pet = concept_union(cat, bird, name="Pet")
    owns = UNION_STORAGES[request.param](model, person, pet)
    model.con.execute("INSERT INTO person (id) VALUES (1)")
    model.con.execute("INSERT INTO cat (id) VALUES (5)")
    model.con.execute("INSERT INTO bird (id) VALUES (7)")
    model.con.execute("INSERT INTO fish (id) VALUES (6)")
    return model, UNION_LINKS[request.param], dict(cat=cat, bird=bird, fish=fish, person=person, owns=owns)


# case: (facts, the links stored after the load)
UNION_ACCEPTED = {
    "fact to a member's lookup": (lambda m, x: [x["owns"](x["person"].lookup(id=1), x["cat"].lookup(id=5))], [(1, "5")]),
    "fact to a member's key": (lambda m, x: [x["owns"](x["person"].lookup(id=1), 7)], [(1, "7")]),
    "field, member's lookup": (lambda m, x: [x["person"].new(id=2, owns=x["bird"].lookup(id=7))], [(2, "7")]),
    "field, member's key": (lambda m, x: [x["person"].new(id=2, owns=5)], [(2, "5")]),
    "field, member created in the same load": (
        lambda m, x: [x["person"].new(id=2, owns=x["bird"].new(id=8))],
        [(2, "8")],
    ),
    "fields from a frame of member keys": (
        lambda m, x: (lambda d: [x["person"].new(id=d.p, owns=d.k)])(_frame(m, p=[2, 3], k=[5, 7])),
        [(2, "5"), (3, "7")],
    ),
}


@pytest.mark.parametrize("case", list(UNION_ACCEPTED), ids=list(UNION_ACCEPTED))
def test_link_into_a_union_to_a_member_is_stored(pets, case):
    model, links_sql, x = pets
    facts, expected = UNION_ACCEPTED[case]
    define_quietly(model, *facts(model, x))
    assert [(p, str(k)) for p, k in rows(model, links_sql)] == expected


# case: (facts, what the message names as the non-member)
UNION_REFUSED = {
    "fact to a non-member's lookup": (
        lambda m, x: [x["owns"](x["person"].lookup(id=1), x["fish"].lookup(id=6))],
        "a Fish",
    ),
    "fact to a non-member's key": (lambda m, x: [x["owns"](x["person"].lookup(id=1), 6)], "the key"),
    "field, non-member's lookup": (lambda m, x: [x["person"].new(id=2, owns=x["fish"].lookup(id=6))], "a Fish"),
    "field, non-member's key": (lambda m, x: [x["person"].new(id=2, owns=6)], "the key"),
    "field, non-member created in the same load": (
        lambda m, x: [x["person"].new(id=2, owns=x["fish"].new(id=9))],
        "a Fish",
    ),
    "fields from a frame with a non-member's key": (
        lambda m, x: (lambda d: [x["person"].new(id=d.p, owns=d.k)])(_frame(m, p=[2, 3], k=[5, 6])),
        "the key",
    ),
}


@pytest.mark.parametrize("case", list(UNION_REFUSED), ids=list(UNION_REFUSED))
def test_link_into_a_union_to_a_non_member_is_refused_and_writes_nothing(pets, case):
    model, _, x = pets
    facts, named = UNION_REFUSED[case]
    built = facts(model, x)
    before = snapshot(model)
    # The fact loader itself: a define() holding a lookup is a rule applied at the next statement.
    with pytest.raises(ValueError, match=r"'owns' links to Pet, the union of Cat, Bird -- " + named + r".* not one of its members"):
        load_facts(model, built)
    assert snapshot(model) == before


# Creations of one concept from several sources in one define(): (frames, the creations as
# (frame index or a literal row, fields)). Each creation's rows come from its own source.
SEVERAL_SOURCES = {
    "two frames": ([{"sku": ["a", "b"], "qty": [1, 2]}, {"sku": ["c"], "qty": [3]}],
                   [(0, ("sku", "qty")), (1, ("sku", "qty"))]),
    "two frames, keys only": ([{"sku": ["a", "b"]}, {"sku": ["c", "d"]}], [(0, ("sku",)), (1, ("sku",))]),
    "a frame, a literal, another frame, the first again": (
        [{"sku": ["a"], "qty": [1]}, {"sku": ["c", "d"], "qty": [3, 4]}],
        [(0, ("sku", "qty")), ({"sku": "z", "qty": 9}, ()), (1, ("sku", "qty")), (0, ("sku",))]),
    "frames sharing a key: the first creation's row stays": (
        [{"sku": ["a", "b"], "qty": [1, 2]}, {"sku": ["b", "c"], "qty": [20, 3]}],
        [(0, ("sku", "qty")), (1, ("sku", "qty"))]),
}


@pytest.mark.parametrize("case", list(SEVERAL_SOURCES), ids=list(SEVERAL_SOURCES))
def test_creations_of_one_concept_from_several_sources_each_load_their_own_rows(model, case):
    frames, creations = SEVERAL_SOURCES[case]
    Item = model.Concept("Item", identify_by={"sku": String})
    model.Property(f"{Item} has {Integer:qty}")
    sources = [model.data(pd.DataFrame(frame)) for frame in frames]
    facts, expected = [], {}
    for source, fields in creations:
        if isinstance(source, dict):
            facts.append(Item.new(**source))
            given = [source]
        else:
            facts.append(Item.new(**{field: getattr(sources[source], field) for field in fields}))
            given = pd.DataFrame(frames[source])[list(fields)].to_dict("records")
        for row in given:
            # An entity created twice keeps what its first creation gave it.
            expected.setdefault(row["sku"], row.get("qty"))
    model.define(*facts)
    want = sorted(expected.items())
    assert rows(model, "SELECT sku, qty FROM item ORDER BY sku") == want
    i = Item.ref()
    got = model.select(i.sku, i.qty).to_df()
    assert sorted((s, None if pd.isna(q) else int(q)) for s, q in got.itertuples(index=False)) == want
