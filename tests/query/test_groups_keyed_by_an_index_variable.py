"""Groups keyed by a value variable that an indexed member's index binds in where().

``{Person} in {Integer:year} has {Integer:rating}`` holds a rating per person and year; ``y`` in its index place
is the year of each rating the condition keeps. Grouped by ``y`` (alone or beside the name), the answer has one
row per year (and name) of the ratings above 3, with a count of the people, of whom they know, or the sum of the
ratings. The index is bound by the dotted call ``p.rating(y, r)``, the call on the concept
``Person.rating(p, y, r)`` (beside ``r > 3``), and by the comparison of the indexed member itself,
``rating[y] > 3``, as a syntax tree over the model's catalog; at times ``y`` is compared again in a second
condition. Each answer is compared with hand SQL over the same facts on a plain DuckDB connection.
"""

import warnings
from urllib.parse import quote

import duckdb
import pytest

from kelvo_duckdb import Integer, Model, String
from kelvo_duckdb.std import aggregates as agg
from answer_rows import plain_rows

PEOPLE = [(1, "ann"), (2, "bob"), (3, "cy"), (4, "dee")]
# person, year, rating: ann above 3 in two years, bob once and once not, cy once, dee never.
RATINGS = [(1, 2020, 5), (1, 2021, 4), (1, 2022, 2), (2, 2020, 4), (2, 2021, 1), (3, 2021, 9), (4, 2020, 3)]
KNOWS = [(1, 2), (1, 3), (2, 3), (3, 4), (4, 1)]


@pytest.fixture(scope="module")
def people(sovra_extension_path):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        m = Model("groups_keyed_by_an_index_variable")
    Person = m.Concept("Person", identify_by={"pid": Integer})
    m.Property(f"{Person} has {String:name}")
    m.Property(f"{Person} in {Integer:year} has {Integer:rating}")
    knows = m.Relationship(f"{Person} knows {Person}")
    m.define(*[Person.new(pid=i, name=n) for i, n in PEOPLE])
    m.define(*[Person.lookup(pid=i).rating(y, r) for i, y, r in RATINGS])
    m.define(*[knows(Person.lookup(pid=a), Person.lookup(pid=b)) for a, b in KNOWS])
    yield m, Person
    m.con.close()


@pytest.fixture(scope="module")
def oracle():
    con = duckdb.connect()
    con.execute("CREATE TABLE person(pid INTEGER, name VARCHAR)")
    con.execute("CREATE TABLE rating(pid INTEGER, year INTEGER, rating INTEGER)")
    con.execute("CREATE TABLE knows(src INTEGER, tgt INTEGER)")
    con.executemany("INSERT INTO person VALUES (?, ?)", PEOPLE)
    con.executemany("INSERT INTO rating VALUES (?, ?, ?)", RATINGS)
    con.executemany("INSERT INTO knows VALUES (?, ?)", KNOWS)
    yield con
    con.close()


RATED = "FROM person p JOIN rating r ON r.pid = p.pid"
# rating[y] > 3 as a syntax tree: the comparison of the indexed member itself.
COMPARED = f"[2,{quote('>')},,[1,rating,p[0,y,Primitive]][5,,3]]"
# name: (the select() items, the grouping keys and the second condition as syntax trees, the hand SQL)
QUERIES = {
    "name and year, a count of whom they know": (
        lambda p, y, r: [p.name, y, agg.count(p.knows)], None,
        "[1,name,p][0,y,Primitive][6,count,,[1,knows,p]]", "[1,name,p][0,y,Primitive]", "",
        f"SELECT p.name, r.year, (SELECT count(*) FROM knows k WHERE k.src = p.pid) {RATED} WHERE r.rating > 3"),
    "the year, a count of the people": (
        lambda p, y, r: [y, agg.count(p)], None,
        "[0,y,Primitive][6,count,,[0,p,Person]]", "[0,y,Primitive]", "",
        f"SELECT r.year, count(DISTINCT p.pid) {RATED} WHERE r.rating > 3 GROUP BY r.year"),
    "the year, a count of whom they know": (
        lambda p, y, r: [y, agg.count(p.knows)], None,
        "[0,y,Primitive][6,count,,[1,knows,p]]", "[0,y,Primitive]", "",
        f"SELECT r.year, count(k.tgt) {RATED} LEFT JOIN knows k ON k.src = p.pid WHERE r.rating > 3 GROUP BY r.year"),
    "the year, the sum of the ratings": (
        lambda p, y, r: [y, agg.sum(r)], None,
        "[0,y,Primitive][6,sum,,[1,rating,p[0,y,Primitive]]]", "[0,y,Primitive]", "",
        f"SELECT r.year, sum(r.rating) {RATED} WHERE r.rating > 3 GROUP BY r.year"),
    "the year compared again": (
        lambda p, y, r: [p.name, y, agg.count(p.knows)], lambda y: y > 2020,
        "[1,name,p][0,y,Primitive][6,count,,[1,knows,p]]", "[1,name,p][0,y,Primitive]",
        f"[2,{quote('>')},,[0,y,Primitive][5,,2020]]",
        f"SELECT p.name, r.year, (SELECT count(*) FROM knows k WHERE k.src = p.pid) {RATED} "
        "WHERE r.rating > 3 AND r.year > 2020"),
}

# name: how the index binds y, through the public API (m, Person, p, y, r -> the conditions)
CALL_FORMS = {
    "the dotted call": lambda Person, p, y, r: [p.rating(y, r), r > 3],
    "the call on the concept": lambda Person, p, y, r: [Person.rating(p, y, r), r > 3],
}


def _cases():
    for query in QUERIES:
        for form in CALL_FORMS:
            yield pytest.param(query, form, id=f"{query}, {form}")
        yield pytest.param(query, None, id=f"{query}, the comparison of the indexed member")


@pytest.mark.parametrize("query, form", list(_cases()))
def test_groups_keyed_by_the_year_a_rating_binds_answer_as_the_hand_sql(people, oracle, query, form):
    m, Person = people
    items, second, tree_items, tree_keys, tree_second, hand = QUERIES[query]
    expected = plain_rows(oracle.execute(hand).fetchall())
    assert expected, "the case keeps rows"
    if form is not None:
        p, y, r = Person.ref(), Integer.ref(), Integer.ref()
        conditions = CALL_FORMS[form](Person, p, y, r) + ([second(y)] if second else [])
        answer = m.where(*conditions).select(*items(p, y, r)).to_df()
        assert plain_rows(answer.itertuples(index=False)) == expected
        return
    # rating[y] > 3 compared as it stands: the year of each rating above 3, the second condition written first.
    tree = (f"[9,,,[10,,,{tree_items}][11,,,{tree_second}{COMPARED}][12,,,{tree_keys}]"
            "[13,,,[0,p,Person]][15,,,]]")
    sql = m.con.execute("SELECT sovra_compile_ast(?)", [tree]).fetchone()[0]
    assert plain_rows(m.con.execute(sql).fetchall()) == expected
    assert plain_rows(m.con.execute(f'SELECT * FROM "sovra_query_{tree}"').fetchall()) == expected


BESIDE_A_KEY = "[2,%2B,,[0,y,Primitive][1,pid,p]]"


# name: (the projections, the filters, the grouping keys; what the refusal says)
REFUSED = {
    "a grouping key reading the year beside a key": (
        f"[7,k,,{BESIDE_A_KEY}][6,count,,[0,p,Person]]", COMPARED, BESIDE_A_KEY,
        "select(): a grouping key reads a value variable that an indexed member's index binds in where(), "
        "together with other values of the rows"),
    "a condition reading the year beside a key, before the member's": (
        "[1,name,p][0,y,Primitive]", f"[2,{quote('>')},,{BESIDE_A_KEY}[5,,2020]]{COMPARED}", "",
        "where(): a condition reads a value variable that an indexed member's index binds in a later condition"),
}


@pytest.mark.parametrize("name", list(REFUSED))
def test_a_part_reading_the_year_beside_other_values_before_its_member_is_refused_by_name(people, name):
    m, _ = people
    items, filters, keys, refused = REFUSED[name]
    tree = f"[9,,,[10,,,{items}][11,,,{filters}][12,,,{keys}][13,,,[0,p,Person]][15,,,]]"
    with pytest.raises(duckdb.Error) as raised:
        m.con.execute("SELECT sovra_compile_ast(?)", [tree])
    assert refused in str(raised.value)
    assert "internal error" not in str(raised.value)
    # The connection answers the next query.
    assert m.con.execute("SELECT count(*) FROM person").fetchone()[0] == len(PEOPLE)
