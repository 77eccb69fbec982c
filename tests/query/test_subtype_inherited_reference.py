"""A subtype variable reads an inherited entity-valued relationship kept in its concept's row.

A depot classified into the subtype after it was stored (its hub row written through SQL) keeps its site
in the depot table; its hub row holds NULL there, or a site of its own, which wins. Every shape over the
subtype or over its concept reads that one site: a join on the relationship, its call form, a traversal,
an optional subtype at the relationship's source, aggregates per the site and two subtype variables
aggregated per one site. The site's identity is one field or two (read through a generated key column).
The same holds for the depot's relationships kept in a bridge table: a tag (a value relationship) and the
sites a depot serves (declared on the depot and on the hub, so each keeps a bridge of its own). A depot's
facts stay in the depot's bridge when it is classified into the hub later; a hub's own facts are in the
hub's. A variable over either concept reads both: a value compared plain and negated, selected, missing,
in an arm of ``|``; the bridge joined, negated, traversed, counted per depot and joined as optional.
The oracle is hand-written SQL over the stored tables.
"""

import pandas as pd
import pytest

from kelvo_duckdb import Integer, Model, String
from kelvo_duckdb.semantic_helpers import not_
from kelvo_duckdb.std import aggregates as agg

# (region, num, level) of each site; depots 1-3 are stored in the depot table, 4 in the hub table only.
SITES = [("u", 1, 10), ("v", 2, 20), ("v", 3, 30)]
DEPOTS = [(1, 5, ("u", 1)), (2, 6, ("v", 2)), (3, 7, None)]
HUB = (4, 8, 1, ("v", 3))  # did, cap, rank, site


def _world(two_fields):
    m = Model()
    identity = {"region": String, "num": Integer} if two_fields else {"num": Integer}
    Site = m.Concept("Site", identify_by=identity)
    m.Property(f"{Site} has {Integer:level}")
    Depot = m.Concept("Depot", identify_by={"did": Integer})
    m.Property(f"{Depot} has {Integer:cap}")
    m.Property(f"{Depot} refers {Site:site}")
    Hub = m.Concept("Hub", extends=[Depot])
    m.Property(f"{Hub} has {Integer:rank}")

    def site(key):
        return Site.lookup(region=key[0], num=key[1]) if two_fields else Site.lookup(num=key[1])

    m.define(*[Site.new(level=level, **({"region": r, "num": n} if two_fields else {"num": n}))
               for r, n, level in SITES])
    m.define(*[Depot.new(did=d, cap=cap, **({"site": site(s)} if s else {})) for d, cap, s in DEPOTS])
    did, cap, rank, key = HUB
    m.define(Hub.new(did=did, cap=cap, rank=rank, site=site(key)))
    # Tags and served sites: depots 1 and 2 keep theirs in the depot's bridges (1 becomes a hub below), hub
    # 4 in the hub's; depot 3 (a hub below too) has none.
    tagged = m.Relationship(f"{Depot} tagged {String:tag}")
    serves = m.Relationship(f"{Depot} serves {Site}")
    hub_serves = m.Relationship(f"{Hub} serves {Site}")
    m.define(tagged(Depot.lookup(did=1), "blue"), tagged(Depot.lookup(did=2), "blue"),
             tagged(Depot.lookup(did=2), "green"), tagged(Hub.lookup(did=4), "red"))
    m.define(serves(Depot.lookup(did=1), site(("u", 1))), serves(Depot.lookup(did=2), site(("v", 2))),
             hub_serves(Hub.lookup(did=4), site(("v", 3))))
    # Depots 1 and 3 are classified into the hub: 1 keeps its site in the depot row only, 3 gets one in its
    # hub row (site v/2). Depot 2 stays a depot.
    stored = "id" if two_fields else "num"
    m.con.execute("INSERT INTO hub (did, rank) VALUES (1, 2)")
    m.con.execute(f"INSERT INTO hub (did, rank, site_id) SELECT 3, 3, {stored} FROM site WHERE num = 2")
    site_sql = ("(SELECT id AS k, region, num, level FROM site)" if two_fields else
                "(SELECT num AS k, NULL AS region, num, level FROM site)")
    return m, Site, Depot, Hub, site_sql


@pytest.fixture(scope="module", params=[True, False], ids=["two-field identity", "one-field identity"])
def world(request, sovra_extension_path):
    world = _world(request.param)
    yield world
    world[0].con.close()


# Each depot once: every inherited column from its hub row where that holds a value, else from its depot row.
ALL_DEPOTS = ("(SELECT k.did, coalesce(h.cap, d.cap) AS cap, h.rank, coalesce(h.site_id, d.site_id) AS site_id "
              "FROM (SELECT did FROM depot UNION SELECT did FROM hub) k "
              "LEFT JOIN depot d ON d.did = k.did LEFT JOIN hub h ON h.did = k.did)")
HUBS = f"(SELECT * FROM {ALL_DEPOTS} WHERE did IN (SELECT did FROM hub))"


def _join(m, Site, depot, rows, sites):
    d, s = depot.ref(), Site.ref()
    return (m.where(d.site == s).select(d.did, s.num, s.level),
            f"SELECT d.did, s.num, s.level FROM {rows} d JOIN {sites} s ON s.k = d.site_id")


def _call(m, Site, depot, rows, sites):
    d, s = depot.ref(), Site.ref()
    return (m.where(d.site(s)).select(d.did, s.num),
            f"SELECT d.did, s.num FROM {rows} d JOIN {sites} s ON s.k = d.site_id")


def _key_only(m, Site, depot, rows, sites):
    d, s = depot.ref(), Site.ref()
    return (m.where(d.site == s).select(d.did),
            f"SELECT d.did FROM {rows} d JOIN {sites} s ON s.k = d.site_id")


def _traversal_filter(m, Site, depot, rows, sites):
    d = depot.ref()
    return (m.where(d.site.level != 20).select(d.did, d.site.level),
            f"SELECT d.did, s.level FROM {rows} d JOIN {sites} s ON s.k = d.site_id WHERE s.level <> 20")


def _traversal_compared(m, Site, depot, rows, sites):
    d = depot.ref()
    return (m.where(d.site.level > d.cap).select(d.did),
            f"SELECT d.did FROM {rows} d JOIN {sites} s ON s.k = d.site_id WHERE s.level > d.cap")


def _optional_source(m, Site, depot, rows, sites):
    s, d = Site.ref(), depot.ref().optional()
    return (m.where(d.site(s)).select(s.num, s.level, d.did),
            f"SELECT s.num, s.level, d.did FROM {sites} s LEFT JOIN {rows} d ON d.site_id = s.k")


def _aggregate_per_site(m, Site, depot, rows, sites):
    d, s = depot.ref(), Site.ref()
    return (m.where(d.site == s).select(s.level, agg.avg(d.cap).per(s), agg.count(d).per(s)),
            f"SELECT s.level, avg(d.cap), count(*) FROM {rows} d JOIN {sites} s ON s.k = d.site_id "
            "GROUP BY s.k, s.level")


def _two_variables_per_site(m, Site, depot, rows, sites):
    # Each aggregate counts its own variable's rows, over the sites either reaches.
    d1, d2, s = depot.ref(), depot.ref(), Site.ref()
    query = m.where(d1.site == s, d2.site == s, d1.cap > 5).select(
        s.num, agg.count(d1).per(s), agg.min(d2.cap).per(s))
    sql = (f"SELECT s.num, (SELECT count(*) FROM {rows} a WHERE a.site_id = s.k AND a.cap > 5), "
           f"(SELECT min(b.cap) FROM {rows} b WHERE b.site_id = s.k) FROM {sites} s "
           f"WHERE EXISTS (SELECT 1 FROM {rows} a WHERE a.site_id = s.k AND a.cap > 5) "
           f"OR EXISTS (SELECT 1 FROM {rows} b WHERE b.site_id = s.k)")
    return query, sql


# Every depot's tags and served sites, whichever bridge keeps them.
TAGS = "(SELECT source_id AS s, tag AS v FROM rel_depot_tag UNION ALL SELECT source_id, tag FROM rel_hub_tag)"
SERVED = ("(SELECT source_id AS s, target_id AS t FROM rel_depot_serves_site "
          "UNION ALL SELECT source_id, target_id FROM rel_hub_serves_site)")


def _value_equal(m, Site, depot, rows, sites):
    d = depot.ref()
    return (m.where(d.tag == "blue").select(d.did, d.cap),
            f"SELECT did, cap FROM {rows} d WHERE EXISTS (SELECT 1 FROM {TAGS} t WHERE t.s = d.did AND t.v = 'blue')")


def _value_negated(m, Site, depot, rows, sites):
    d = depot.ref()
    return (m.where(not_(d.tag == "blue")).select(d.did),
            f"SELECT did FROM {rows} d WHERE NOT EXISTS (SELECT 1 FROM {TAGS} t WHERE t.s = d.did AND t.v = 'blue')")


def _value_selected(m, Site, depot, rows, sites):
    d = depot.ref()
    return (m.select(d.did, d.tag), f"SELECT d.did, t.v FROM {rows} d JOIN {TAGS} t ON t.s = d.did")


def _value_missing(m, Site, depot, rows, sites):
    d = depot.ref()
    return (m.where(not_(d.tag)).select(d.did),
            f"SELECT did FROM {rows} d WHERE NOT EXISTS (SELECT 1 FROM {TAGS} t WHERE t.s = d.did)")


def _value_in_an_arm(m, Site, depot, rows, sites):
    d = depot.ref()
    return (m.where((d.tag == "blue") | (d.cap > 7)).select(d.did),
            f"SELECT did FROM {rows} d WHERE d.cap > 7 "
            f"OR EXISTS (SELECT 1 FROM {TAGS} t WHERE t.s = d.did AND t.v = 'blue')")


def _bridge_join(m, Site, depot, rows, sites):
    d, s = depot.ref(), Site.ref()
    return (m.where(d.serves(s)).select(d.did, s.num, s.level),
            f"SELECT d.did, s.num, s.level FROM {rows} d JOIN {SERVED} b ON b.s = d.did JOIN {sites} s ON s.k = b.t")


def _bridge_negated(m, Site, depot, rows, sites):
    d = depot.ref()
    return (m.where(not_(d.serves(Site.ref()))).select(d.did),
            f"SELECT did FROM {rows} d WHERE NOT EXISTS (SELECT 1 FROM {SERVED} b WHERE b.s = d.did)")


def _bridge_traversal(m, Site, depot, rows, sites):
    d = depot.ref()
    return (m.where(d.serves.level != 20).select(d.did, d.serves.level),
            f"SELECT d.did, s.level FROM {rows} d JOIN {SERVED} b ON b.s = d.did JOIN {sites} s ON s.k = b.t "
            "WHERE s.level <> 20")


def _bridge_count_per_depot(m, Site, depot, rows, sites):
    d, s = depot.ref(), Site.ref()
    return (m.where(d.serves(s)).select(d.did, agg.count(s).per(d)),
            f"SELECT d.did, count(*) FROM {rows} d JOIN {SERVED} b ON b.s = d.did JOIN {sites} s ON s.k = b.t "
            "GROUP BY d.did")


def _bridge_optional(m, Site, depot, rows, sites):
    d, s = depot.ref(), Site.ref().optional()
    return (m.where(depot.serves(d, s).optional()).select(d.did, s.level),
            f"SELECT d.did, s.level FROM {rows} d LEFT JOIN ({SERVED} b JOIN {sites} s ON s.k = b.t) ON b.s = d.did")


SHAPES = [_join, _call, _key_only, _traversal_filter, _traversal_compared, _optional_source,
          _aggregate_per_site, _two_variables_per_site, _value_equal, _value_negated, _value_selected,
          _value_missing, _value_in_an_arm, _bridge_join, _bridge_negated, _bridge_traversal,
          _bridge_count_per_depot, _bridge_optional]


def _rows(rows):
    return sorted((tuple(None if v is pd.NA or v != v else float(v) if isinstance(v, (int, float)) else v
                         for v in row)
                   for row in rows), key=repr)


@pytest.mark.parametrize("over", ["Hub", "Depot"])
@pytest.mark.parametrize("shape", SHAPES, ids=[s.__name__.strip("_") for s in SHAPES])
def test_an_inherited_reference_is_read_from_the_row_that_holds_it(world, shape, over):
    m, Site, Depot, Hub, sites = world
    depot, rows = (Hub, HUBS) if over == "Hub" else (Depot, ALL_DEPOTS)
    query, sql = shape(m, Site, depot, rows, sites)
    want = _rows(m.con.execute(sql).fetchall())
    assert _rows(query.to_df().itertuples(index=False)) == want
    # The fixture holds depot 1 (site in its depot row only) and depot 3 (site in its hub row only).
    assert m.con.execute("SELECT did FROM hub WHERE site_id IS NULL").fetchall() == [(1,)]
    assert m.con.execute("SELECT did FROM depot WHERE site_id IS NULL").fetchall() == [(3,)]
    # Depot 1's tag and site are in the depot's bridges only, hub 4's in the hub's.
    assert m.con.execute("SELECT source_id FROM rel_hub_tag").fetchall() == [(4,)]
    assert m.con.execute("SELECT source_id FROM rel_hub_serves_site").fetchall() == [(4,)]
    assert (1,) in m.con.execute("SELECT source_id FROM rel_depot_serves_site").fetchall()
