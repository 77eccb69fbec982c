"""Each aggregate, ranking, window and row-limiting constructor, run in a query,
gives the rows DuckDB's own function gives on the same data."""

import math

import pytest

from kelvo_duckdb.model import Model
from kelvo_duckdb.std import aggregates as agg
from kelvo_duckdb.types import Float, Integer, String

ROWS = [
    # id, team, score, label
    (1, "a", 3.0, "x"),
    (2, "a", 5.0, "y"),
    (3, "a", 5.0, "z"),
    (4, "b", 1.0, "x"),
    (5, "b", None, "w"),
    (6, "c", 8.0, "v"),
]


@pytest.fixture(scope="module")
def shop(sovra_extension_path):
    m = Model("std_e2e")
    player = m.Concept("Player", identify_by={"id": Integer})
    m.Property(f"{player} plays for {String:team}")
    m.Property(f"{player} has {Float:score}")
    m.Property(f"{player} has {String:label}")
    values = ", ".join(
        "(%d, '%s', %s, '%s')" % (i, t, "NULL" if s is None else s, lab) for i, t, s, lab in ROWS
    )
    m.con.execute("INSERT INTO player (id, team, score, label) VALUES " + values)
    yield m, player
    m.con.close()


def _rows(df):
    def norm(v):
        if v is None or (isinstance(v, float) and math.isnan(v)):
            return None
        return round(v, 9) if isinstance(v, float) else v

    return sorted((tuple(norm(v) for v in row) for row in df.itertuples(index=False)), key=repr)


def _sql(model, text):
    return _rows(model.con.execute(text).df())


AGGREGATES = [
    ("count", "count(score)"),
    ("sum", "sum(score)"),
    ("min", "min(score)"),
    ("max", "max(score)"),
    ("avg", "avg(score)"),
    ("product", "product(score)"),
    ("stddev_samp", "stddev_samp(score)"),
    ("median", "median(score)"),
    ("stddev_pop", "stddev_pop(score)"),
    ("var_pop", "var_pop(score)"),
    ("var_samp", "var_samp(score)"),
    ("approx_count_distinct", "approx_count_distinct(score)"),
]


@pytest.mark.parametrize("name,sql", AGGREGATES)
def test_grouped_aggregates_match_duckdb(shop, name, sql):
    m, player = shop
    p = player.ref()
    got = m.select(p.team, getattr(agg, name)(p.score).per(p.team).alias("v")).to_df()
    want = f"SELECT team, {sql} AS v FROM player GROUP BY team"
    assert _rows(got) == _sql(m, want)


def test_string_join_and_exists(shop):
    m, player = shop
    p = player.ref()
    got = m.select(p.team, agg.string_join(p.label, sep="|").per(p.team).alias("v")).to_df()
    want = _sql(m, "SELECT team, string_agg(label, '|') AS v FROM player GROUP BY team")
    # Join order inside a group is not defined: compare the sets of parts.
    norm = lambda rows: sorted((t, tuple(sorted(v.split("|")))) for t, v in rows)
    assert norm(_rows(got)) == norm(want)


WINDOWS = [
    (lambda p: agg.rank(agg.desc(p.score)).per(p.team), "rank() OVER (PARTITION BY team ORDER BY score DESC NULLS LAST)"),
    (lambda p: agg.dense_rank(agg.desc(p.score)), "dense_rank() OVER (ORDER BY score DESC NULLS LAST)"),
    (lambda p: agg.row_number(p.id).per(p.team), "row_number() OVER (PARTITION BY team ORDER BY id)"),
    (lambda p: agg.percent_rank(p.id), "percent_rank() OVER (ORDER BY id)"),
    (lambda p: agg.cume_dist(p.id), "cume_dist() OVER (ORDER BY id)"),
    (lambda p: agg.cumsum_asc(p.score, p.id).per(p.team),
     "sum(score) OVER (PARTITION BY team ORDER BY id ROWS UNBOUNDED PRECEDING)"),
    (lambda p: agg.cummax_asc(p.score, p.id), "max(score) OVER (ORDER BY id ROWS UNBOUNDED PRECEDING)"),
    (lambda p: agg.sum_over(p.score).per(p.team), "sum(score) OVER (PARTITION BY team)"),
    (lambda p: agg.count_over().per(p.team), "count(*) OVER (PARTITION BY team)"),
    (lambda p: agg.lag(p.score, p.id, default=0.0), "lag(score, 1, 0.0) OVER (ORDER BY id)"),
    (lambda p: agg.lead(p.score, p.id, offset=2), "lead(score, 2) OVER (ORDER BY id)"),
    (lambda p: agg.first_value(p.score, p.id).per(p.team), "first_value(score) OVER (PARTITION BY team ORDER BY id)"),
    (lambda p: agg.last_value(p.score, p.id).per(p.team),
     "last_value(score) OVER (PARTITION BY team ORDER BY id ROWS BETWEEN UNBOUNDED PRECEDING AND UNBOUNDED FOLLOWING)"),
]


@pytest.mark.parametrize("build,sql", WINDOWS)
def test_windows_match_duckdb(shop, build, sql):
    m, player = shop
    p = player.ref()
    got = m.select(p.id, build(p).alias("v")).to_df()
    assert _rows(got) == _sql(m, f"SELECT id, {sql} AS v FROM player")


@pytest.mark.parametrize(
    "build,sql",
    [
        (lambda p: agg.top(2, p.score), "ORDER BY score DESC NULLS LAST LIMIT 2"),
        (lambda p: agg.bottom(2, p.score), "ORDER BY score ASC NULLS LAST LIMIT 2"),
        (lambda p: agg.limit(3, agg.asc(p.id)), "ORDER BY id ASC LIMIT 3"),
        (lambda p: agg.order_by(p.id), "ORDER BY id"),
    ],
)
def test_row_limits_match_duckdb(shop, build, sql):
    m, player = shop
    p = player.ref()
    got = m.where(build(p)).select(p.id).to_df()
    want = m.con.execute(f"SELECT id FROM player {sql}").df()
    assert list(got["id"]) == list(want["id"])


def test_grouped_top_keeps_k_per_group(shop):
    m, player = shop
    p = player.ref()
    got = m.where(agg.top(1, p.score, agg.asc(p.id)).per(p.team)).select(p.team, p.id).to_df()
    want = _sql(
        m,
        "SELECT team, id FROM player QUALIFY row_number() OVER "
        "(PARTITION BY team ORDER BY score DESC NULLS LAST, id ASC) <= 1",
    )
    assert _rows(got) == want


@pytest.mark.parametrize(
    "aggregate",
    [
        pytest.param(lambda p: (p.team, agg.sum(p.score).per(p.team)), id="per-group-sum"),
        pytest.param(lambda p: (agg.count(p),), id="grand-count"),
    ],
)
def test_a_ranking_filter_beside_aggregates_is_refused_and_a_rule_gives_the_answer(sovra_extension_path, aggregate):
    """QUALIFY runs after GROUP BY, so the ranking cannot share a statement with the aggregates."""
    m = Model("std_e2e_ranked")
    player = m.Concept("Player", identify_by={"id": Integer})
    m.Property(f"{player} plays for {String:team}")
    m.Property(f"{player} has {Float:score}")
    m.Relationship(f"{player} is ranked")
    m.con.execute("INSERT INTO player (id, team, score) VALUES (1, 'a', 3.0), (2, 'a', 5.0), (3, 'a', 4.0), (4, 'b', 1.0), (5, 'b', 2.0)")
    p = player.ref()
    top = agg.top(2, p.score).per(p.team)
    with pytest.raises(Exception, match=r"ranking filter in where\(\).*rule of their own"):
        m.where(top).select(*aggregate(p)).to_df()
    m.where(top).define(p.is_ranked())
    got = _rows(m.where(p.is_ranked()).select(*aggregate(p)).to_df())
    ranked = "(SELECT * FROM player QUALIFY row_number() OVER (PARTITION BY team ORDER BY score DESC) <= 2)"
    want_sql = {1: f"SELECT count(*) FROM {ranked}", 2: f"SELECT team, sum(score) FROM {ranked} GROUP BY team"}
    assert got == _sql(m, want_sql[len(aggregate(p))])
    m.con.close()


@pytest.fixture(scope="module")
def people(sovra_extension_path):
    m = Model("std_e2e_exists")
    person = m.Concept("Person", identify_by={"id": Integer})
    m.Property(f"{person} has {Integer:age}")
    knows = m.Relationship(f"{person} knows {person:friend}")
    m.con.execute("INSERT INTO person VALUES (1, 34), (2, 17), (3, 70), (4, 41), (5, 25)")
    m.con.execute("INSERT INTO rel_person_friend_person (source_id, target_id) VALUES (1, 2), (2, 3), (3, 4), (3, 2), (5, 5)")
    yield m, person, knows
    m.con.close()


KNOWS = "SELECT 1 FROM {t} k JOIN person f ON f.id = k.target_id WHERE k.source_id = p.id"

# A filter handed to exists()/not_exists() is the test's own filter, as if given to .where().
EXISTENCE = [
    ("exists-call", lambda p, a, knows: agg.exists(knows(p, a)), "EXISTS (" + KNOWS + ")"),
    ("not-exists-call", lambda p, a, knows: agg.not_exists(knows(p, a)), "NOT EXISTS (" + KNOWS + ")"),
    ("exists-call-and-comparison", lambda p, a, knows: agg.exists(knows(p, a), a.age > 20),
     "EXISTS (" + KNOWS + " AND f.age > 20)"),
    ("not-exists-call-and-comparison", lambda p, a, knows: agg.not_exists(knows(p, a), a.age > 20),
     "NOT EXISTS (" + KNOWS + " AND f.age > 20)"),
    ("value-and-filter", lambda p, a, knows: agg.exists(a, knows(p, a)), "EXISTS (" + KNOWS + ")"),
    ("where-form", lambda p, a, knows: agg.not_exists(a).where(knows(p, a), a.age < 30),
     "NOT EXISTS (" + KNOWS + " AND f.age < 30)"),
]


@pytest.mark.parametrize("build,condition", [c[1:] for c in EXISTENCE], ids=[c[0] for c in EXISTENCE])
def test_exists_over_a_filter_keeps_the_bindings_that_meet_it(people, build, condition):
    m, person, knows = people
    p, a = person.ref(), person.ref()
    got = m.where(build(p, a, knows)).select(p.id).to_df()
    want = _sql(m, "SELECT p.id FROM person p WHERE " + condition.format(t="rel_person_friend_person"))
    assert _rows(got) == want
    assert 0 < len(want) < 5  # the filter keeps some people and drops others
