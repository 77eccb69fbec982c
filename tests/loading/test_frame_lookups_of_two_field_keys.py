"""Frame look-ups of an entity identified by two fields, on every road that writes them.

A frame row whose look-up values are all present links to the one entity
they name (a key text holding the separator or an escape included); a row
with any look-up value missing links to nothing and is stored missing, as
a row whose one-field key is missing is; a row whose values are present
and name no entity is refused, nothing is written, and the statements
after the refusal still answer. Stored rows are read by hand SQL and the
answers checked against pandas.
"""

import pandas as pd
import pytest

from kelvo_duckdb.types import Integer, String

# Entities stored before each load: (r, n) of K, keys whose text holds the separator or an escape.
STORED_K = [("a", 1), ("a_b", 1), ("a\\", 2), ("a_", 3), ("b", 7)]


@pytest.fixture
def world(sovra_model):
    m = sovra_model
    K = m.Concept("K", identify_by={"r": String, "n": Integer})
    C = m.Concept("C", identify_by={"cid": Integer})
    P = m.Concept("P", identify_by={"sku": String})
    D = m.Concept("D", identify_by={"did": Integer})
    Linked = m.Concept("Linked", identify_by={"lid": Integer})
    m.Property(f"{D} refers {K:k}")
    m.Property(f"{D} refers {C:c}")
    m.Property(f"{P} made by {K:maker}")
    m.Relationship(f"{K} likes {P}")
    m.define(*[K.new(r=r, n=n) for r, n in STORED_K], C.new(cid=1), P.new(sku="x"), P.new(sku="y"), P.new(sku="z"))
    m.flush_pending_rules()
    yield m, {"K": K, "C": C, "P": P, "D": D, "Linked": Linked}


def rows(m, sql):
    return sorted((tuple(r) for r in m.con.execute(sql).fetchall()), key=repr)


def cell(v):
    return None if pd.isna(v) else v


def k_keys(m):
    """(r, n, stored key text) of every K row, read by hand SQL."""
    return pd.DataFrame(m.con.execute("SELECT r, n, id FROM k").fetchall(), columns=["r", "n", "key"])


def frame(did, r, n, c=None, sku=None):
    data = {"did": did, "r": r, "n": pd.array(n, dtype="Int64")}
    data["c"] = pd.array(c if c is not None else [None] * len(did), dtype="Int64")
    if sku is not None:
        data["sku"] = sku
    return pd.DataFrame(data)


def linked(f, keys):
    """The frame rows with their K key: a row with a look-up value missing finds none."""
    present = f.dropna(subset=["r", "n"]).astype({"n": "int64"})
    return f.merge(present.merge(keys, on=["r", "n"])[["did", "key"]], on="did", how="left")


FRAMES = [
    pytest.param(frame([1, 2, 3], ["a", None, "a"], [1, None, None]), id="every or part of the key missing"),
    pytest.param(frame([1, 2], [None, "a"], [1, None]), id="either field missing alone"),
    pytest.param(frame([1, 2, 3], ["a_b", "a\\", "a_"], [1, 2, 3]), id="separator and escape in the key"),
    pytest.param(frame([1, 2, 3], ["a", "b", None], [1, 7, None], c=[1, None, None]),
                 id="one-field key missing beside"),
    pytest.param(frame([4, 5, 6, 7], ["a", None, "a\\", "a"], [1, 3, 2, None], c=[None, 1, 1, 1]),
                 id="mixed"),
]


@pytest.mark.parametrize("road", ["define", "after a rule", "caller's transaction"])
@pytest.mark.parametrize("f", FRAMES)
def test_a_frame_row_links_to_the_entity_its_key_names_or_to_nothing(world, f, road):
    m, s = world
    K, C, D, Linked = s["K"], s["C"], s["D"], s["Linked"]
    if road == "after a rule":
        d = D.ref()
        m.where(d.k).define(Linked.new(lid=d.did))
    if road == "caller's transaction":
        m.con.begin()
    src = m.data(f)
    m.define(D.new(did=src.did, k=K.lookup(r=src.r, n=src.n), c=C.lookup(cid=src.c)))
    if road == "caller's transaction":
        m.con.commit()
    want = linked(f, k_keys(m))
    stored = [(int(i), cell(k), cell(c)) for i, k, c in want[["did", "key", "c"]].itertuples(index=False)]
    assert rows(m, "SELECT did, k_id, c_id FROM d") == sorted(stored, key=repr)
    assert rows(m, "SELECT count(*) FROM d WHERE k_id = ''") == [(0,)]
    found = want.dropna(subset=["key"])
    d = D.ref()
    got = m.where(d.k).select(d.did, d.k.r, d.k.n).to_df()
    assert sorted(map(tuple, got.itertuples(index=False))) == sorted(
        (int(i), r, int(n)) for i, r, n in found[["did", "r", "n"]].itertuples(index=False)
    )
    if road == "after a rule":
        lids = m.select(Linked.ref().lid).to_df()
        assert sorted(lids.iloc[:, 0].tolist()) == sorted(int(i) for i in found["did"])


LINK_FRAMES = [
    pytest.param(frame([1, 2, 3], ["a", None, "a"], [1, None, None], sku=["x", "y", "z"]),
                 id="every or part of the key missing"),
    pytest.param(frame([1, 2, 3], ["a_b", "a\\", "a_"], [1, 2, 3], sku=["x", "y", "z"]),
                 id="separator and escape in the key"),
    pytest.param(frame([1, 2, 3], ["b", "a", "b"], [7, None, 7], sku=["x", "y", "z"]), id="repeated key"),
]


@pytest.mark.parametrize("form", ["call", "comparison"])
@pytest.mark.parametrize("f", LINK_FRAMES)
def test_a_relationship_from_a_frame_links_the_entities_the_keys_name(world, f, form):
    m, s = world
    K, P = s["K"], s["P"]
    src = m.data(f)
    m.define(K.likes(K.lookup(r=src.r, n=src.n), P.lookup(sku=src.sku)))
    if form == "call":
        m.define(P.maker(P.lookup(sku=src.sku), K.lookup(r=src.r, n=src.n)))
    else:
        m.define(P.lookup(sku=src.sku).maker == K.lookup(r=src.r, n=src.n))
    want = linked(f, k_keys(m))
    pairs = sorted({(k, sku) for k, sku in want[["key", "sku"]].itertuples(index=False) if not pd.isna(k)})
    assert rows(m, "SELECT source_id, target_id FROM rel_k_likes_p") == pairs
    makers = dict(zip(want["sku"], want["key"]))
    assert rows(m, "SELECT sku, maker_id FROM p") == sorted(
        ((sku, cell(makers.get(sku))) for sku in ["x", "y", "z"]), key=repr
    )
    k, p = K.ref(), P.ref()
    got = m.where(k.likes(p)).select(k.r, k.n, p.sku).to_df()
    keys = k_keys(m).set_index("key")
    assert sorted(map(tuple, got.itertuples(index=False))) == sorted(
        (keys.loc[key, "r"], int(keys.loc[key, "n"]), sku) for key, sku in pairs
    )


def _creation(s, src):
    return s["D"].new(did=src.did, k=s["K"].lookup(r=src.r, n=src.n))


def _likes(s, src):
    return s["K"].likes(s["K"].lookup(r=src.r, n=src.n), s["P"].lookup(sku=src.sku))


def _maker(s, src):
    return s["P"].maker(s["P"].lookup(sku=src.sku), s["K"].lookup(r=src.r, n=src.n))


def _maker_compared(s, src):
    return s["P"].lookup(sku=src.sku).maker == s["K"].lookup(r=src.r, n=src.n)


@pytest.mark.parametrize("fact, message", [
    pytest.param(_creation, r"sets 'k_id' from K\.lookup\(.*\('zz', 5\) \(no match\)", id="creation"),
    pytest.param(_likes, r"likes\(K\.lookup\(.*no K row matches \(column 'r'='zz', column 'n'=5\)", id="relationship"),
    pytest.param(_maker, r"maker\(P\.lookup\(.*no K row matches \(column 'r'='zz', column 'n'=5\)", id="property"),
    pytest.param(_maker_compared, r"maker\(P\.lookup\(.*no K row matches \(column 'r'='zz', column 'n'=5\)",
                 id="property by comparison"),
])
@pytest.mark.parametrize("with_missing", [False, True], ids=["all present", "beside missing values"])
def test_a_key_that_names_no_entity_is_refused_and_nothing_is_written(world, fact, message, with_missing):
    m, s = world
    tables = ["d", "p", "rel_k_likes_p"]
    before = {t: rows(m, "SELECT * FROM " + t) for t in tables}
    f = frame([1, 2, 3], ["a", "zz", None] if with_missing else ["a", "zz", "b"], [1, 5, 7],
              sku=["x", "y", "z"])
    src = m.data(f)
    with pytest.raises(ValueError, match=message):
        m.define(fact(s, src))
    assert {t: rows(m, "SELECT * FROM " + t) for t in tables} == before
    # The next statements still write and answer.
    good = m.data(frame([8], ["a_b"], [1], sku=["x"]))
    m.define(fact(s, good))
    k, d, p = s["K"].ref(), s["D"].ref(), s["P"].ref()
    answers = {
        _creation: lambda: m.where(d.k).select(d.did, d.k.r).to_df(),
        _likes: lambda: m.where(k.likes(p)).select(k.r, p.sku).to_df(),
        _maker: lambda: m.where(p.maker).select(p.sku, p.maker.r).to_df(),
    }
    answers[_maker_compared] = answers[_maker]
    want = {_creation: [(8, "a_b")], _likes: [("a_b", "x")], _maker: [("x", "a_b")], _maker_compared: [("x", "a_b")]}
    assert sorted(map(tuple, answers[fact]().itertuples(index=False))) == want[fact]


def test_a_rule_links_each_row_to_the_entity_its_fields_name(world):
    m, s = world
    K, D = s["K"], s["D"]
    S = m.Concept("S", identify_by={"sid": Integer})
    m.Property(f"{S} has {String:r}")
    m.Property(f"{S} has {Integer:n}")
    source = [(1, "a_b", 1), (2, None, None), (3, "a", None), (4, "a\\", 2), (5, "a_", 3), (6, "zz", 1)]
    m.define(*[S.new(sid=i, r=r, n=n) for i, r, n in source])
    s_, e = S.ref(), K.ref()
    m.where(e.r == s_.r, e.n == s_.n).define(D.new(did=s_.sid, k=e))
    d = D.ref()
    got = m.where(d.k).select(d.did, d.k.r, d.k.n).to_df()
    f = pd.DataFrame(source, columns=["did", "r", "n"]).astype({"n": "Int64"})
    want = linked(f, k_keys(m)).dropna(subset=["key"])
    assert sorted(map(tuple, got.itertuples(index=False))) == sorted(
        (int(i), r, int(n)) for i, r, n in want[["did", "r", "n"]].itertuples(index=False)
    )
    assert rows(m, "SELECT did, k_id FROM d") == sorted(
        ((int(i), k) for i, k in want[["did", "key"]].itertuples(index=False)), key=repr
    )
