"""The mark of a subtype with an identity of its own (Hub extends Node, identified by id) is listed by the
catalog and compared by ``catalog_differences``: a catalog that lost it is told, and the next query, after
the rules' resync that puts it right, counts per entity with the node 12 and the hub 12 apart, as hand SQL over
the tables does."""

import json

import pytest

from kelvo_duckdb.compiler.catalog_sync import catalog_differences
from kelvo_duckdb.std import aggregates as agg
from kelvo_duckdb.types import Integer

MARK = "sovra_mark_concept_own_identity ('Hub',)"

PER_ENTITY = (
    "SELECT a.id, (SELECT count(*) FROM rel_node_links_node p WHERE p.source_id = a.c || ':' || a.id) "
    "FROM (SELECT 'Node' AS c, id FROM node UNION ALL SELECT 'Hub', id FROM hub) a")


def _build(path):
    from kelvo_duckdb.model import Model

    m = Model("own_identity_marks", db_path=path)
    Node = m.Concept("Node", identify_by={"id": Integer})
    Hub = m.Concept("Hub", extends=[Node], identify_by={"id": Integer})
    links = Node.links = m.Relationship(f"{Node} links {Node}")
    # A rule: its next evaluation after a write finds the catalog moved and registers it anew.
    Seen = m.Concept("Seen", identify_by={"n": Integer})
    u, v = Node.ref(), Node.ref()
    m.where(links(u, v)).define(Seen.new(n=v.id))
    m.define(Node.new(id=1), Node.new(id=12), Hub.new(id=12), Hub.new(id=7))
    m.con.execute("INSERT INTO rel_node_links_node VALUES ('Node:12', 'Node:1'), ('Hub:12', 'Node:1'), "
                  "('Hub:12', 'Hub:7'), ('Node:1', 'Hub:12')")
    return m, Node


def _counts(m, Node):
    u = Node.ref()
    return sorted(tuple(int(v) for v in row) for row in
                  m.select(u.id, agg.count(u.links).per(u)).to_df().itertuples(index=False))


def _lost_by_registering_the_concept_again(m):
    m.con.execute("SELECT sovra_unregister_concept('Hub')").fetchall()
    m.con.execute("SELECT sovra_register_concept('Hub', 'hub', 'id', 'Node')").fetchall()


def _lost_by_a_clear_through_a_second_connection(m):
    other = m.con.cursor()
    try:
        other.execute("SELECT sovra_clear_catalog()").fetchall()
    finally:
        other.close()


ROADS = [_lost_by_registering_the_concept_again, _lost_by_a_clear_through_a_second_connection]


def test_the_catalog_lists_the_mark(sovra_extension_path, tmp_path):
    m, Node = _build(str(tmp_path / "marks.duckdb"))
    try:
        assert _counts(m, Node) == sorted(m.con.execute(PER_ENTITY).fetchall())
        listing = json.loads(m.con.execute("SELECT sovra_debug_catalog()").fetchall()[0][0])
        assert listing["own_identity_marks"] == ["Hub"]
        assert catalog_differences(m) == []
    finally:
        m.close()


@pytest.mark.parametrize("road", ROADS, ids=[r.__name__.strip("_") for r in ROADS])
def test_a_lost_mark_is_told_and_put_right_by_the_next_resync(sovra_extension_path, tmp_path, road):
    m, Node = _build(str(tmp_path / "marks.duckdb"))
    try:
        assert _counts(m, Node) == sorted(m.con.execute(PER_ENTITY).fetchall())
        road(m)
        told = catalog_differences(m)
        assert any(line.startswith(MARK + ": the model registers ('Hub',), the catalog holds None") for line in told), told
        # A write through the connection, then the next query: the rules' evaluation registers the catalog
        # anew.
        m.con.execute("INSERT INTO rel_node_links_node VALUES ('Node:12', 'Hub:7')")
        assert _counts(m, Node) == sorted(m.con.execute(PER_ENTITY).fetchall())
        assert catalog_differences(m) == []
    finally:
        m.close()
