"""The recommendation report of Query.recommend_views()."""

import duckdb
import pytest

from kelvo_duckdb.model import Model
from kelvo_duckdb.recommendation_engine import find_cycles
from kelvo_duckdb.types import Integer

BANNER = "=" * 42


@pytest.fixture(scope="module")
def social():
    m = Model("recommendations")
    Person = m.Concept("Person", identify_by={"pid": Integer})
    City = m.Concept("City", identify_by={"cid": Integer})
    Tag = m.Concept("Tag", identify_by={"tid": Integer})
    Message = m.Concept("Message", identify_by={"mid": Integer})
    Person.knows = m.Relationship(f"{Person} knows {Person:knows}")
    Person.lives = m.Relationship(f"{Person} lives in {City:lives}")
    Message.reply_to = m.Property(f"{Message} replies to {Message:reply_to}")
    Message.tags = m.Relationship(f"{Message} has tag {Tag:tags}")
    return m, Person, City, Tag, Message


def test_query_without_variables_gives_the_ten_line_report(social):
    from kelvo_duckdb.query import Query

    m = social[0]

    report = Query(m, []).recommend_views()
    assert report.split("\n") == [
        BANNER, " Sovra Query Recommendation Engine", BANNER, "", "Analyzed query variables:", "  (None found)",
        "", "  No heavy optimization recommendations found. The query join pattern is optimized.", "", BANNER,
    ]


def test_triangle_gives_one_cycle_whose_sql_runs(social):
    m, Person, City, _Tag, _Message = social
    p, q, c = Person.ref("p"), Person.ref("q"), City.ref("c")
    report = m.where(Person.knows(p, q), Person.lives(q, c), Person.lives(p, c)).select(p.pid).recommend_views()
    lines = report.split("\n")
    assert lines.count("[Recommendation 1] Join Graph Cycles Detected!") == 1
    assert "  Found a join cycle: p (Person) -> q (Person) -> c (City) -> p" in lines
    assert "  PersonPersonCityCycle = Relationship(" in lines
    assert lines[-1] == BANNER
    # Option A's statement runs against the model's own tables.
    start = lines.index("  CREATE TABLE person_person_city_cycle AS")
    end = lines.index("  ;", start)
    m.con.execute("\n".join(lines[start:end]).replace("CREATE TABLE", "CREATE TEMP TABLE"))
    assert "rel_person_lives_city more than once" in report


def test_inequality_pattern_rule_comes_from_the_pattern(social):
    m, _Person, _City, Tag, Message = social
    C, M, t1, t2 = Message.ref("C"), Message.ref("M"), Tag.ref("t1"), Tag.ref("t2")
    report = m.where(C.reply_to == M, Message.tags(C, t1), Message.tags(M, t2), t1 != t2).select(
        C.mid).recommend_views()
    lines = report.split("\n")
    assert "[Recommendation 1] Heavy Filter Inequality Pattern Detected!" in lines
    assert "  and filters with tag inequality t1 != t2." in lines
    assert lines[lines.index("  m.define(MessageSharesTagWithMessage(C, M)).where(") + 1:][:3] == [
        "      C.reply_to == M,", "      tags(C, T),", "      tags(M, T)"]
    assert "  JOIN message p2 ON p1.reply_to_id = p2.mid" in lines
    assert "No heavy optimization" not in report


@pytest.mark.parametrize(
    "edges,expected",
    [
        ([("a", "b"), ("b", "c"), ("c", "a")], [["a", "b", "c"]]),
        ([("a", "b"), ("b", "c"), ("c", "d"), ("d", "a"), ("a", "c")], 3),
        ([(x, y) for x in "abcd" for y in "abcd" if x < y], 5),
        ([("a", "b"), ("a", "a")], []),
    ],
)
def test_cycle_search_finds_each_alias_set_once_in_a_fixed_order(edges, expected):
    adj = {}
    for a, b in edges:
        adj.setdefault(a, {})[b] = None
        adj.setdefault(b, {})[a] = None
    cycles = find_cycles(adj)
    assert cycles == find_cycles(adj)
    if isinstance(expected, int):
        assert len(cycles) == expected
        assert len({tuple(sorted(c)) for c in cycles}) == expected
    else:
        assert cycles == expected


def test_cycle_search_is_bounded_on_a_dense_graph():
    nodes = [str(i) for i in range(14)]
    adj = {a: {b: None for b in nodes if b != a} for a in nodes}
    assert len(find_cycles(adj)) == 64


def test_incremental_view_literal_quotes_names(social):
    from kelvo_duckdb.recommendation_engine import _incremental_view_option

    option = _incremental_view_option("o'view", "SELECT 'x' AS v", ["a", "b"])
    sql = option[1].strip().replace("sovra_create_incremental_view", "list_value")
    assert duckdb.sql(sql).fetchall()[0][0] == ["o'view", "SELECT 'x' AS v", "natural"]
