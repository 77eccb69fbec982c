"""Training-data access of the predictive estimators and the edge query of a
graph, on a real model: the rows each kind of model object reads, checked
against hand-written SQL over the tables or against the loaded facts."""

import math
import warnings
from types import SimpleNamespace

import pandas as pd
import pytest

from kelvo_duckdb.expression import PropertyReference, PropertyReferenceCall
from kelvo_duckdb.reasoners.predictive.predictive_data import (
    call_rel_or_prop,
    get_df,
    get_edges_query,
    get_gnn_pk_column,
    resolve_concept_name,
)
from kelvo_duckdb.relationship import JoinTable
from kelvo_duckdb.types import Float, Integer, String


def _new_model(monkeypatch):
    from kelvo_duckdb.model import Model

    monkeypatch.delenv("SOVRA_DB_PATH", raising=False)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        return Model()


@pytest.fixture
def model(sovra_extension_path, monkeypatch):
    m = _new_model(monkeypatch)
    yield m
    m.con.close()


@pytest.fixture(scope="module")
def people(sovra_extension_path):
    """The people model, shared by the tests that only read it."""
    with pytest.MonkeyPatch.context() as monkeypatch:
        m = _new_model(monkeypatch)
    yield _people(m)
    m.con.close()


@pytest.fixture
def own_people(model):
    """The people model, for a test that changes it."""
    return _people(model)


def _people(m):
    """Persons with an age, a city (foreign key), friends (bridge) and tags (value bridges)."""
    person = m.Concept("Person", identify_by={"pid": String})
    city = m.Concept("City", identify_by={"id": Integer})
    m.Concept("Ghost", identify_by={"gid": Integer})
    m.Property(f"{person} has {Integer:age}")
    m.Property(f"{person} lives in {city:city}")
    knows = m.Relationship(f"{person} knows {person}")
    tag = m.Relationship(f"{person} is tagged {String:tag}")
    m.con.execute("CREATE TABLE hobbies (who VARCHAR, hobby VARCHAR)")
    hobby = m.Relationship(f"{person} enjoys {String:hobby}", mapped_to=JoinTable("hobbies", "who", "hobby"))
    m.Relationship(f"{person} is nicknamed {String:nick}")
    m.define(city.new(id=1), city.new(id=2))
    m.define(
        person.new(pid="a", age=30, city=city.lookup(id=1)),
        person.new(pid="b", age=40, city=city.lookup(id=2)),
        person.new(pid="c"),
    )
    for src, dst in [("a", "b"), ("b", "a"), ("c", "c")]:
        m.define(knows(person.lookup(pid=src), person.lookup(pid=dst)))
    for who, value in [("a", "x"), ("a", "y"), ("c", "x")]:
        m.define(tag(person.lookup(pid=who), value))
    m.con.execute("INSERT INTO hobbies VALUES ('b', 'chess')")
    return SimpleNamespace(model=m, person=person, city=city, knows=knows, tag=tag, hobby=hobby)


def _rows(df):
    return sorted((tuple(_plain(v) for v in row) for row in df.itertuples(index=False)), key=repr)


def _plain(value):
    if _missing(value):
        return None
    return value.item() if hasattr(value, "item") else value


def _missing(value):
    return value is None or value is pd.NA or (isinstance(value, float) and math.isnan(value))


def _sql(model, text):
    return sorted(model.con.execute(text).fetchall(), key=repr)


# -- get_df -----------------------------------------------------------------------


@pytest.mark.parametrize(
    "make,oracle,columns",
    [
        (lambda w: w.person, "SELECT pid FROM person", 1),
        (lambda w: w.model._concepts["Ghost"], "SELECT gid FROM ghost", 1),
        (lambda w: w.person.ref("someone"), "SELECT * FROM person", ["pid", "age", "city_id"]),
        (lambda w: w.person.age, "SELECT pid, age FROM person", 2),
        (lambda w: w.person.ref().age, "SELECT pid, age FROM person", 2),
        (lambda w: w.model._concepts["Person"].properties["age"], "SELECT pid, age FROM person", 2),
        (lambda w: w.person.city, "SELECT pid, city_id FROM person WHERE city_id IS NOT NULL", 2),
        (lambda w: w.knows, "VALUES ('a', 'b'), ('b', 'a'), ('c', 'c')", 2),
        (lambda w: w.tag, "SELECT source_id, tag FROM rel_person_tag", ["source_id", "tag"]),
        (lambda w: w.person.tag, "SELECT source_id, tag FROM rel_person_tag", ["source_id", "tag"]),
        (lambda w: w.hobby, "SELECT who, hobby FROM hobbies", ["who", "hobby"]),
        (lambda w: w.model.select(w.person.ref("q").age), "SELECT age FROM person", 1),
    ],
    ids=["concept", "concept without entities", "concept reference", "property", "property on a reference",
         "property object", "foreign key", "concept-to-concept bridge", "value bridge", "value bridge reference",
         "mapped value bridge", "query"],
)
def test_get_df_reads_each_kind_of_relation(people, make, oracle, columns):
    df = get_df(SimpleNamespace(model=people.model), make(people))
    assert _rows(df) == _sql(people.model, oracle)
    if isinstance(columns, list):
        assert list(df.columns) == columns
    else:
        assert len(df.columns) == columns


def test_get_df_of_an_empty_value_bridge_keeps_its_columns(people):
    df = get_df(SimpleNamespace(model=people.model), people.model._concepts["Person"].properties["nick"])
    assert list(df.columns) == ["source_id", "nick"] and len(df) == 0


@pytest.mark.parametrize(
    "make",
    [
        lambda w: None,
        lambda w: w.knows(w.person.ref(), w.person.ref()),
        lambda w: w.person.ref().tag("x"),
        lambda w: w.person.ref().age > 3,
        lambda w: PropertyReference(w.person, "age", None),
    ],
    ids=["None", "relationship call", "property-reference call", "comparison", "reference without property"],
)
def test_get_df_of_anything_else_is_an_empty_frame(people, make):
    df = get_df(SimpleNamespace(model=people.model), make(people))
    assert df.shape == (0, 0)


def test_get_df_lets_an_unknown_source_concept_raise(own_people):
    stray = own_people.model._concepts["Person"].properties["age"]
    own_people.model._concepts.pop("Person")
    with pytest.raises(KeyError, match="Person"):
        get_df(SimpleNamespace(model=own_people.model), stray)


# -- resolve_concept_name, get_gnn_pk_column ----------------------------------------


@pytest.mark.parametrize(
    "make,expected",
    [
        (lambda w: w.person, "Person"),
        (lambda w: w.person.ref("p"), "Person"),
        (lambda w: w.person.ref("p").age, "Person"),
        (lambda w: w.person.age, "Person"),
        (lambda w: w.knows, "Person"),
        (lambda w: w.city, "City"),
        (lambda w: w.model.select(w.city.ref().id, w.person.ref().pid), "City"),
        (lambda w: None, None),
        (lambda w: "Person", None),
        (lambda w: w.model.select(), None),
        (lambda w: PropertyReference(None, "age", None), None),
    ],
)
def test_resolve_concept_name(people, make, expected):
    assert resolve_concept_name(make(people)) == expected


def test_get_gnn_pk_column(model):
    assert get_gnn_pk_column(model.Concept("Plain")) == "id"
    assert get_gnn_pk_column(model.Concept("Shop", identify_by={"code": String})) == "code"
    assert get_gnn_pk_column(SimpleNamespace(name="Bare")) == "id"
    store = model.Concept("Store", identify_by={"region": String, "store_no": Integer})
    with pytest.raises(ValueError) as refused:
        get_gnn_pk_column(store)
    assert str(refused.value).startswith(
        "Store has a composite primary key (['region', 'store_no']) -- the GNN/predictive reasoner only supports "
        "a single-column primary key for a node concept today."
    )


# -- call_rel_or_prop ---------------------------------------------------------------


@pytest.mark.parametrize(
    "make_rel,target,oracle",
    [
        (lambda w: w.knows, "concept", "VALUES ('a', 'b'), ('b', 'a'), ('c', 'c')"),
        (lambda w: w.person.knows, "concept", "VALUES ('a', 'b'), ('b', 'a'), ('c', 'c')"),
        (lambda w: w.person.city, "city", "SELECT pid, city_id FROM person WHERE city_id IS NOT NULL"),
        (lambda w: w.tag, "x", "SELECT source_id, 'x' FROM rel_person_tag WHERE tag = 'x'"),
    ],
    ids=["relationship", "property reference", "foreign key reference", "value relationship"],
)
def test_call_rel_or_prop_filters_as_the_relation_does(people, make_rel, target, oracle):
    m = people.model
    src = people.person.ref("s")
    if target == "concept":
        dst = people.person.ref("d")
        projections = (src.pid, dst.pid)
    elif target == "city":
        dst = people.city.ref("d")
        projections = (src.pid, dst.id)
    else:
        dst = target
        projections = (src.pid,)
    df = m.where(call_rel_or_prop(make_rel(people), src, dst)).select(*projections).to_df()
    expected = _sql(m, oracle)
    if target not in ("concept", "city"):
        expected = [(pid,) for pid, _ in expected]
    assert _rows(df) == expected


def test_call_rel_or_prop_calls_a_value_relationship_as_a_property_of_the_source(people):
    assert isinstance(call_rel_or_prop(people.tag, people.person.ref(), "x"), PropertyReferenceCall)
    with pytest.raises(TypeError):
        call_rel_or_prop(None, people.person.ref(), people.person.ref())


# -- the edge query ---------------------------------------------------------------


def _graph(model, node, edge, src=None, dst=None, weight=None, weighted=False, directed=True):
    """The graph view's fields that the edge query reads."""
    return SimpleNamespace(
        model=model, directed=directed, weighted=weighted, _node_concept=node, _edge_concept=edge,
        _edge_src_relationship=src, _edge_dst_relationship=dst, _edge_weight_relationship=weight,
    )


@pytest.fixture
def default_graph(model):
    """The default node and edge concepts of a graph view, with three edges and a self-loop."""
    m = model
    node = m.Concept("Node", identify_by={"id": String})
    edge = m.Concept("Edge")
    edge.src = m.Relationship(f"{edge} has src {node}")
    edge.dst = m.Relationship(f"{edge} has dst {node}")
    edge.weight = m.Property(f"{edge} has weight {Float:weight}")
    m.define(*[node.new(id=n) for n in ("n1", "n2", "n3")])
    edges = [("n1", "n2", 2.5), ("n2", "n3", 0.5), ("n3", "n3", 4.0)]
    for s, d, w in edges:
        m.define(edge.new(src=node.lookup(id=s), dst=node.lookup(id=d), weight=w))
    return m, node, edge, edges


def _edge_rows(model, sql):
    return sorted(model.con.execute(sql).fetchall(), key=repr)


@pytest.mark.parametrize("weighted", [False, True])
def test_edge_query_of_a_directed_graph(default_graph, weighted):
    m, node, edge, edges = default_graph
    graph = _graph(m, node, edge, edge.src, edge.dst, edge.weight, weighted=weighted)
    sql = get_edges_query(graph)
    got = m.con.execute(sql)
    assert [c[0] for c in got.description] == ["src", "src_type", "dst", "dst_type", "weight"]
    expected = sorted((s, "Node", d, "Node", w if weighted else 1.0) for s, d, w in edges)
    assert sorted(got.fetchall()) == expected


def test_edge_query_of_an_undirected_graph_lists_every_edge_both_ways(default_graph):
    m, node, edge, edges = default_graph
    graph = _graph(m, node, edge, edge.src, edge.dst, edge.weight, weighted=True, directed=False)
    base = get_edges_query(graph)
    sql = get_edges_query(graph, undirected=True)
    assert [c[0] for c in m.con.execute(sql).description] == [c[0] for c in m.con.execute(base).description]
    both_ways = [(s, "Node", d, "Node", w) for s, d, w in edges] + [(d, "Node", s, "Node", w) for s, d, w in edges]
    assert _edge_rows(m, sql) == sorted(both_ways)
    assert _edge_rows(m, sql).count(("n3", "Node", "n3", "Node", 4.0)) == 2  # the self-loop, twice


def test_a_users_edge_concept_named_edge_uses_its_own_src_and_dst(default_graph):
    m, node, edge, edges = default_graph
    graph = _graph(m, node, edge, src=edge.dst, dst=edge.src, weight=None, weighted=True)
    assert _edge_rows(m, get_edges_query(graph)) == sorted((s, "Node", d, "Node", w) for s, d, w in edges)


@pytest.fixture
def authorship(model):
    """A two-concept graph: authorships lead from a person (foreign key) to a paper (bridge), with a share."""
    m = model
    person = m.Concept("Person", identify_by={"pid": String})
    paper = m.Concept("Paper", identify_by={"doi": Integer})
    wrote = m.Concept("Authorship", identify_by={"aid": Integer})
    m.Property(f"{wrote} by {person:author}")
    on = m.Relationship(f"{wrote} on {paper}")
    m.Property(f"{wrote} has {Float:share}")
    m.define(*[person.new(pid=p) for p in ("ann", "bo")], *[paper.new(doi=d) for d in (7, 8)])
    facts = [(1, "ann", 7, 0.5), (2, "bo", 7, 0.5), (3, "ann", 8, 1.0)]
    for aid, who, doi, share in facts:
        m.define(wrote.new(aid=aid, author=person.lookup(pid=who), share=share))
        m.define(on(wrote.lookup(aid=aid), paper.lookup(doi=doi)))
    return m, person, paper, wrote, on, facts


@pytest.mark.parametrize("weighted", [False, True])
def test_edge_query_of_a_two_concept_graph(authorship, weighted):
    m, person, paper, wrote, on, facts = authorship
    # The source end is a property reference (its end concept comes from the property behind it); the
    # destination end a relationship object.
    graph = _graph(m, person, wrote, src=wrote.author, dst=on, weight=wrote.share, weighted=weighted)
    expected = [(who, "Person", doi, "Paper", share if weighted else 1.0) for _, who, doi, share in facts]
    assert _edge_rows(m, get_edges_query(graph)) == sorted(expected, key=repr)
    # Both directions in one column: DuckDB's union gives the keys their common type, text.
    both = [(s, st, str(d), dt, w) for s, st, d, dt, w in expected] + [(str(d), dt, s, st, w) for s, st, d, dt, w in expected]
    assert _edge_rows(m, get_edges_query(graph, undirected=True)) == sorted(both, key=repr)


def test_an_edge_concept_without_its_relationships_is_refused(authorship):
    m, person, _, wrote, on, _ = authorship
    with pytest.raises(TypeError):
        get_edges_query(_graph(m, person, wrote, src=None, dst=on))
