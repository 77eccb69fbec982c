"""End-to-end compiles: syntax-tree texts over registered catalogs give the right rows,
on both roads (``sovra_compile_ast`` and the ``"sovra_query_<text>"`` pseudo-table)."""

from urllib.parse import quote

import duckdb
import pytest

SCHEMA = [
    "CREATE TABLE person(id INTEGER PRIMARY KEY, name VARCHAR, age INTEGER, employer_id INTEGER, active BOOLEAN,"
    " born DATE, seen TIMESTAMP)",
    "CREATE TABLE employee(id INTEGER PRIMARY KEY, name VARCHAR, age INTEGER, employer_id INTEGER,"
    " active BOOLEAN, born DATE, seen TIMESTAMP, salary INTEGER)",
    "CREATE TABLE company(id INTEGER PRIMARY KEY, title VARCHAR)",
    "CREATE TABLE knows(src INTEGER, tgt INTEGER, since INTEGER)",
    "CREATE TABLE employee_knows(src INTEGER, tgt INTEGER, since INTEGER)",
    "CREATE TABLE employee_nick(person_id INTEGER, nick VARCHAR)",
    "CREATE TABLE rivalry(src INTEGER, tgt INTEGER)",
    "CREATE TABLE likes(src VARCHAR, tgt INTEGER)",
    "CREATE TABLE shift(src INTEGER, tgt INTEGER, day VARCHAR)",
    "CREATE TABLE nick(person_id INTEGER, nick VARCHAR)",
    "CREATE TABLE rating(person_id INTEGER, year INTEGER, score INTEGER)",
    "CREATE TABLE slot(day VARCHAR, room INTEGER, id VARCHAR PRIMARY KEY)",
    "CREATE TABLE booking(src INTEGER, tgt VARCHAR)",
    "INSERT INTO person VALUES (1, 'ann', 30, 100, TRUE, DATE '1990-05-01', TIMESTAMP '2024-01-31 09:00:00'),"
    " (2, 'bob', 40, 101, FALSE, DATE '1980-01-02', TIMESTAMP '2024-01-31 11:00:00'),"
    " (3, 'cy', NULL, NULL, NULL, NULL, NULL)",
    "INSERT INTO employee VALUES (10, 'eve', 35, 100, TRUE, DATE '1985-03-03', NULL, 5)",
    "INSERT INTO company VALUES (100, 'acme'), (101, 'beta'), (102, 'gamma')",
    # Each concept of the hierarchy keeps its own bridges.
    "INSERT INTO knows VALUES (1, 2, 2020), (2, 3, 2021)",
    "INSERT INTO employee_knows VALUES (10, 1, 2019)",
    "INSERT INTO employee_nick VALUES (10, 'evie')",
    "INSERT INTO rivalry VALUES (100, 101)",
    # 'Person:10' names a row whose concrete concept is Employee: it must match nothing.
    "INSERT INTO likes VALUES ('Person:1', 100), ('Employee:10', 101), ('Person:10', 102)",
    "INSERT INTO shift VALUES (1, 100, 'mon'), (1, 100, 'tue'), (2, 101, 'mon')",
    "INSERT INTO nick VALUES (1, 'annie'), (1, 'a'), (2, 'bobby')",
    "INSERT INTO rating VALUES (1, 2020, 5), (1, 2021, 3), (2, 2020, 4)",
    "INSERT INTO slot VALUES ('mon', 1, 'mon_1'), ('tue', 2, 'tue_2')",
    "INSERT INTO booking VALUES (1, 'tue_2'), (10, 'mon_1')",
]

REGISTRATIONS = [
    ("sovra_register_concept", ("Person", "person", "id", "")),
    ("sovra_register_concept", ("Employee", "employee", "id", "Person")),
    ("sovra_register_concept", ("Company", "company", "id", "")),
    ("sovra_register_property", ("Person", "name", "name")),
    ("sovra_register_property", ("Person", "age", "age")),
    ("sovra_register_property", ("Person", "active", "active")),
    ("sovra_register_property", ("Person", "born", "born")),
    ("sovra_register_property", ("Person", "seen", "seen")),
    ("sovra_register_property", ("Employee", "name", "name")),
    ("sovra_register_property", ("Employee", "age", "age")),
    ("sovra_register_property", ("Employee", "active", "active")),
    ("sovra_register_property", ("Employee", "salary", "salary")),
    ("sovra_register_property", ("Company", "title", "title")),
    ("sovra_register_concept", ("Slot", "slot", "day,room", "")),
    ("sovra_register_property", ("Slot", "day", "day")),
    ("sovra_register_relationship", ("Person", "booked", "Slot", "JT:booking:src:tgt")),
    ("sovra_register_relationship", ("Person", "employer", "Company", "FK:employer_id")),
    ("sovra_register_relationship", ("Company", "staff", "Person", "FKT:employer_id")),
    ("sovra_register_relationship", ("Person", "knows", "Person", "JT:knows:src:tgt#since")),
    ("sovra_register_relationship", ("Person", "likes", "Company", "JT:likes:src:tgt@q-")),
    ("sovra_register_relationship", ("Person", "works", "Company", "JT:shift:src:tgt!day")),
    ("sovra_register_relationship", ("Person", "nickname", "", "JV:nick:person_id:nick")),
    ("sovra_register_relationship", ("Employee", "knows", "Person", "JT:employee_knows:src:tgt#since")),
    ("sovra_register_relationship", ("Employee", "nickname", "", "JV:employee_nick:person_id:nick")),
    ("sovra_register_relationship", ("Company", "rivals", "Company", "JT:rivalry:src:tgt")),
    ("sovra_register_relationship", ("Person", "rating", "", "JV:rating:person_id:score!year")),
]


@pytest.fixture
def model_con(sovra_con):
    for statement in SCHEMA:
        sovra_con.execute(statement)
    for function, args in REGISTRATIONS:
        placeholders = ", ".join("?" for _ in args)
        sovra_con.execute(f"SELECT {function}({placeholders});", list(args)).fetchall()
    return sovra_con


def _key(row):
    return tuple((value is None, str(value)) for value in row)


def rows(con, text):
    """Rows of a tree text on both roads; they must agree."""
    sql = con.execute("SELECT sovra_compile_ast(?)", [text]).fetchone()[0]
    compiled = sorted(con.execute(sql).fetchall(), key=_key)
    pseudo = sorted(con.execute(f'SELECT * FROM "sovra_query_{text}"').fetchall(), key=_key)
    assert compiled == pseudo, sql
    return compiled


def query(projections, filters="", sources="[0,p,Person]", grouping="[12,,,]", options=""):
    return f"[9,,,[10,,,{projections}][11,,,{filters}]{grouping}[13,,,{sources}][15,,,]{options}]"


P_NAME = "[7,pn,,[1,name,p]]"
Q_NAME = "[7,qn,,[1,name,q]]"
C_TITLE = "[7,ct,,[1,title,c]]"

STORAGE_CASES = [
    pytest.param(query(P_NAME, "[2,%3E,,[1,age,p][5,,30]]"), [("bob",), ("eve",)], id="column-and-subtype"),
    pytest.param(
        query(P_NAME + C_TITLE, "", "[0,p,Person][0,c,Company[1,employer,p]]"),
        [("ann", "acme"), ("bob", "beta"), ("eve", "acme")],
        id="fk-path",
    ),
    pytest.param(
        query(P_NAME + C_TITLE, "[14,employer,p,[5,,c]]", "[0,p,Person][0,c,Company]"),
        [("ann", "acme"), ("bob", "beta"), ("eve", "acme")],
        id="fk-call",
    ),
    pytest.param(
        query(P_NAME + C_TITLE, "", "[0,p,Person][0,c,Company[1,employer,p][5,optional,true]]"),
        [("ann", "acme"), ("bob", "beta"), ("cy", None), ("eve", "acme")],
        id="fk-optional",
    ),
    pytest.param(
        query(P_NAME + C_TITLE, "[2,%3D,,[1,title,c][5,,%27acme%27]]",
              "[0,p,Person][0,c,Company[1,employer,p][5,optional,true]]"),
        [("ann", "acme"), ("bob", None), ("cy", None), ("eve", "acme")],
        id="fk-optional-condition-in-on",
    ),
    pytest.param(
        query(C_TITLE + P_NAME, "[14,staff,c,[5,,p]]", "[0,c,Company][0,p,Person]"),
        [("acme", "ann"), ("acme", "eve"), ("beta", "bob")],
        id="fkt-call",
    ),
    pytest.param(
        query(P_NAME + Q_NAME, "[14,knows,p,[5,,q]]", "[0,p,Person][0,q,Person]"),
        [("ann", "bob"), ("bob", "cy"), ("eve", "ann")],
        id="jt-call",
    ),
    pytest.param(
        query(P_NAME + "[7,since,,[1,since,q,[16,bridge,knows,[5,,p]]]]", "[14,knows,p,[5,,q]]", "[0,p,Person][0,q,Person]"),
        [("ann", 2020), ("bob", 2021), ("eve", 2019)],
        id="jt-bridge-column",
    ),
    pytest.param(
        query(P_NAME + "[7,since,,[1,since,q,[16,bridge,knows,[5,,p]]]]", "", "[0,p,Person][0,q,Person[1,knows,p]]"),
        [("ann", 2020), ("bob", 2021), ("eve", 2019)],
        id="jt-bridge-column-over-path",
    ),
    pytest.param(
        query(P_NAME + Q_NAME, "[27,knows,p,[5,,q][5,,2020]]", "[0,p,Person][0,q,Person]"),
        [("ann", "bob")],
        id="jt-weighted-call",
    ),
    pytest.param(
        query(P_NAME + "[0,s,Primitive]", "[27,knows,p,[5,,q][0,s,Primitive]]", "[0,p,Person][0,q,Person][0,s,Primitive]"),
        [("ann", 2020), ("bob", 2021), ("eve", 2019)],
        id="jt-weighted-call-binds-primitive",
    ),
    # Primitive variables are not among the sources: the weighted call introduces and binds it, also for a
    # grouping key and for a filter on it that comes first.
    pytest.param(
        query(P_NAME + "[0,s,Primitive]", "[27,knows,p,[5,,q][0,s,Primitive]]", "[0,p,Person][0,q,Person]"),
        [("ann", 2020), ("bob", 2021), ("eve", 2019)],
        id="jt-weighted-call-introduces-primitive",
    ),
    pytest.param(
        query("[0,s,Primitive][7,n,,[6,count,,[0,p,Person]]]",
              "[2,%3E,,[0,s,Primitive][5,,2019]][27,knows,p,[5,,q][0,s,Primitive]]", "[0,p,Person][0,q,Person]",
              grouping="[12,,,[0,s,Primitive]]"),
        [(2020, 1), (2021, 1)],
        id="jt-weighted-primitive-grouped-and-filtered",
    ),
    pytest.param(
        query(P_NAME + C_TITLE, "[14,employer,p,[5,,c][5,optional,true]]", "[0,p,Person][0,c,Company[5,optional,true]]"),
        [("ann", "acme"), ("bob", "beta"), ("cy", None), ("eve", "acme")],
        id="fk-optional-call",
    ),
    pytest.param(
        query(P_NAME + Q_NAME, "[14,knows,p,[5,,q][5,optional,true]]", "[0,p,Person][0,q,Person[5,optional,true]]"),
        [("ann", "bob"), ("bob", "cy"), ("cy", None), ("eve", "ann")],
        id="jt-optional-call",
    ),
    pytest.param(
        query(P_NAME + C_TITLE, "[14,likes,p,[5,,c]]", "[0,p,Person][0,c,Company]"),
        [("ann", "acme"), ("eve", "beta")],
        id="jt-qualified-end",
    ),
    pytest.param(
        query(P_NAME + C_TITLE, "[14,works,p,[5,,c]]", "[0,p,Person][0,c,Company]"),
        [("ann", "acme"), ("ann", "acme"), ("bob", "beta")],
        id="jt-index-columns",
    ),
    pytest.param(
        query(P_NAME + C_TITLE, "", "[0,p,Person][0,c,Company[1,works,p][5,optional,true]]"),
        [("ann", "acme"), ("ann", "acme"), ("bob", "beta"), ("cy", None), ("eve", None)],
        id="jt-optional-path",
    ),
    pytest.param(
        query(P_NAME, "[2,%3D,,[1,nickname,p][5,,%27annie%27]]"), [("ann",)], id="jv-equality"
    ),
    pytest.param(
        query(P_NAME + "[7,day,,[1,day,s]]", "", "[0,p,Person][0,s,Slot[1,booked,p]]"),
        [("ann", "tue"), ("eve", "mon")],
        id="composite-key-end",
    ),
    pytest.param(
        query(P_NAME + "[7,nick,,[1,nickname,p]]"),
        [("ann", "a"), ("ann", "annie"), ("bob", "bobby"), ("eve", "evie")],
        id="jv-projection",
    ),
    pytest.param(query(P_NAME, "[2,%3D,,[1,rating,p[5,,2020]][5,,5]]"), [("ann",)], id="jv-indexed-equality"),
    pytest.param(
        query(P_NAME + "[0,s,Primitive]", "[2,%3D,,[1,rating,p[5,,2021]][0,s,Primitive]]", "[0,p,Person][0,s,Primitive]"),
        [("ann", 3)],
        id="jv-indexed-binds-primitive",
    ),
    pytest.param(query(P_NAME, "[2,%3D,,[1,nickname,p][5,,null]]"), [("cy",)], id="jv-no-value"),
    pytest.param(query(P_NAME, "[2,%3D,,[1,active,p][5,,True]]"), [("ann",), ("eve",)], id="flag"),
]


@pytest.mark.parametrize("text, expected", STORAGE_CASES)
def test_storage_mappings(model_con, text, expected):
    assert rows(model_con, text) == expected


NEGATION_CASES = [
    # not (age == 30), language form: a missing age satisfies it.
    pytest.param(
        "[4,%7C,,[2,%21%3D,,[1,age,p][5,,30]][6,NOT,,[8,IS NOT NULL,,[1,age,p]]]]",
        [("bob",), ("cy",), ("eve",)],
        id="non-strict",
    ),
    pytest.param("[6,NOT,,[2,%3D,,[1,age,p][5,,30]]]", [("bob",), ("eve",)], id="strict"),
    pytest.param("[8,IS NOT NULL,,[1,age,p]]", [("ann",), ("bob",), ("eve",)], id="presence"),
    pytest.param("[6,NOT,,[8,IS NOT NULL,,[1,age,p]]]", [("cy",)], id="absence"),
    pytest.param("[6,NOT,,[2,%3D,,[1,active,p][5,,True]]]", [("bob",)], id="strict-flag"),
    pytest.param("[2,%3D,,[1,age,p][5,,null]]", [("cy",)], id="equals-null"),
    pytest.param("[2,%21%3D,,[1,age,p][5,,null]]", [("ann",), ("bob",), ("eve",)], id="differs-from-null"),
]


@pytest.mark.parametrize("condition, expected", NEGATION_CASES)
def test_negation_and_presence(model_con, condition, expected):
    assert rows(model_con, query(P_NAME, condition)) == expected


def test_presence_of_optional_variable(model_con):
    sources = "[0,p,Person][0,c,Company[1,employer,p][5,optional,true]]"
    present = query(P_NAME, "[8,IS NOT NULL,,[0,c,Company]]", sources)
    absent = query(P_NAME, "[6,NOT,,[8,IS NOT NULL,,[0,c,Company]]]", sources)
    assert rows(model_con, present) == [("ann",), ("bob",), ("eve",)]
    assert rows(model_con, absent) == [("cy",)]


def test_negated_relationship_calls(model_con):
    sources = "[0,p,Person][0,q,Person]"
    not_known = rows(model_con, query(P_NAME + Q_NAME, "[6,NOT,,[14,knows,p,[5,,q]]][2,%3D,,[1,name,p][5,,%27ann%27]]", sources))
    assert not_known == [("ann", "ann"), ("ann", "cy"), ("ann", "eve")]
    companies = "[0,c,Company][0,d,Company]"
    pairs = query(C_TITLE + "[7,dt,,[1,title,d]]", "[6,NOT,,[14,rivals,c,[5,,d]]]", companies)
    # Both ends are bound outside the negation: the pairs without a rivalry from c to d, the pair
    # (acme, beta) alone left out (the reverse pair and each company with itself are kept).
    assert rows(model_con, pairs) == sorted(model_con.execute(
        "SELECT c.title, d.title FROM company c, company d"
        " WHERE NOT EXISTS (SELECT 1 FROM rivalry r WHERE r.src = c.id AND r.tgt = d.id)").fetchall(), key=_key)
    assert len(rows(model_con, pairs)) == 8
    # d mentioned only under NOT is bound inside it: the companies without any rival, once each.
    assert rows(model_con, query(C_TITLE, "[6,NOT,,[14,rivals,c,[5,,d]]]", companies)) == [("beta",), ("gamma",)]
    not_employed = rows(
        model_con, query(P_NAME, "[6,NOT,,[14,employer,p,[5,,c]]][2,%3D,,[1,title,c][5,,%27acme%27]]", "[0,p,Person][0,c,Company]")
    )
    assert not_employed == [("bob",), ("cy",)]
    # A disjunction of calls is an existence test on each side.
    either = rows(
        model_con,
        query(P_NAME + Q_NAME, "[4,%7C,,[14,knows,p,[5,,q]][14,knows,q,[5,,p]]][2,%3D,,[1,name,p][5,,%27ann%27]]", sources),
    )
    assert either == [("ann", "bob"), ("ann", "eve")]


# A multi-valued member (bridge, value bridge, FKT) read under NOT, in an arm of a disjunction or in a
# presence test away from the top-level filters is an existence test: it never joins the outer rows (which
# would drop the entities without values and repeat the others).
MEMBER_SCOPE_CASES = [
    pytest.param(P_NAME, "[6,NOT,,[8,IS NOT NULL,,[1,knows,p]]]", [("cy",)], id="jt-absence-over-hierarchy"),
    pytest.param(P_NAME, "[6,NOT,,[8,IS NOT NULL,,[1,likes,p]]]", [("bob",), ("cy",)], id="jt-absence-qualified"),
    pytest.param(P_NAME, "[6,NOT,,[8,IS NOT NULL,,[1,works,p[5,,%27mon%27]]]]", [("cy",), ("eve",)],
                 id="jt-absence-indexed"),
    pytest.param(P_NAME, "[6,NOT,,[2,%3D,,[1,knows,p][5,,2]]]", [("bob",), ("cy",), ("eve",)], id="jt-not-equal"),
    pytest.param(P_NAME, "[6,NOT,,[2,%3C,,[1,nickname,p][5,,%27b%27]]]", [("bob",), ("cy",), ("eve",)],
                 id="jv-negated-comparison"),
    pytest.param(P_NAME, "[4,%7C,,[8,IS NOT NULL,,[1,knows,p]][2,%3D,,[1,name,p][5,,%27cy%27]]]",
                 [("ann",), ("bob",), ("cy",), ("eve",)], id="jt-presence-in-disjunction"),
    pytest.param(P_NAME, "[4,%7C,,[2,%3E,,[1,nickname,p][5,,%27b%27]][2,%3D,,[1,name,p][5,,%27cy%27]]]",
                 [("bob",), ("cy",), ("eve",)], id="jv-comparison-in-disjunction"),
    # The language's negated equality ("m differs from r or m is missing") over a multi-valued member:
    # no value of m equals r (read literally it would keep ann, who also has the nickname "annie").
    pytest.param(P_NAME, "[4,%7C,,[2,%21%3D,,[1,nickname,p][5,,%27a%27]][6,NOT,,[8,IS NOT NULL,,[1,nickname,p]]]]",
                 [("bob",), ("cy",), ("eve",)], id="jv-negated-equality"),
    pytest.param(P_NAME, "[4,%7C,,[2,%21%3D,,[1,knows,p][5,,2]][6,NOT,,[8,IS NOT NULL,,[1,knows,p]]]]",
                 [("bob",), ("cy",), ("eve",)], id="jt-negated-equality"),
    # A disjunction of an inequality and some other absence keeps its literal meaning.
    pytest.param(P_NAME, "[4,%7C,,[2,%21%3D,,[1,nickname,p][5,,%27a%27]][6,NOT,,[8,IS NOT NULL,,[1,age,p]]]]",
                 [("ann",), ("bob",), ("cy",), ("eve",)], id="jv-inequality-or-other-absence"),
    # Two reads of the member inside one negation are one value: no nickname of ann lies between "a" and
    # "ab" ("annie" is above, "a" is not above), though one of them is above "a" and another below "ab".
    pytest.param(P_NAME, "[6,NOT,,[3,%26,,[2,%3E,,[1,nickname,p][5,,%27a%27]][2,%3C,,[1,nickname,p][5,,%27ab%27]]]]",
                 [("ann",), ("bob",), ("cy",), ("eve",)], id="jv-two-reads-under-not-are-one-value"),
    pytest.param(P_NAME + "[7,knows_someone,,[8,IS NOT NULL,,[1,knows,p]]]", "",
                 [("ann", True), ("bob", True), ("cy", False), ("eve", True)], id="jt-presence-projected"),
]


@pytest.mark.parametrize("projections, condition, expected", MEMBER_SCOPE_CASES)
def test_multi_valued_members_away_from_top_level(model_con, projections, condition, expected):
    assert rows(model_con, query(projections, condition)) == expected


@pytest.mark.parametrize("condition, expected", [
    pytest.param("[6,NOT,,[8,IS NOT NULL,,[1,staff,c]]]", [("gamma",)], id="absence"),
    pytest.param("[6,NOT,,[2,%3D,,[1,staff,c][5,,1]]]", [("beta",), ("gamma",)], id="not-equal"),
    # The staff member eve (10) is stored in the subtype's table.
    pytest.param("[6,NOT,,[2,%3D,,[1,staff,c][5,,10]]]", [("beta",), ("gamma",)], id="not-equal-subtype-entity"),
    pytest.param("[4,%7C,,[2,%21%3D,,[1,staff,c][5,,1]][6,NOT,,[8,IS NOT NULL,,[1,staff,c]]]]", [("beta",), ("gamma",)],
                 id="negated-equality"),
    pytest.param("[4,%7C,,[2,%3D,,[1,staff,c][5,,2]][2,%3D,,[1,title,c][5,,%27gamma%27]]]", [("beta",), ("gamma",)],
                 id="disjunction"),
    # Two reads of the member inside one negation are one value, as for a bridge: no staff member of acme
    # (1 and 10) lies strictly between 1 and 5, though one is above 1 and another below 5; beta's (2) does.
    pytest.param("[6,NOT,,[3,%26,,[2,%3E,,[1,staff,c][5,,1]][2,%3C,,[1,staff,c][5,,5]]]]", [("acme",), ("gamma",)],
                 id="two-reads-under-not-are-one-value"),
    # The same in an arm of a disjunction: some staff member of beta lies between 1 and 5, none of acme's.
    pytest.param("[4,%7C,,[3,%26,,[2,%3E,,[1,staff,c][5,,1]][2,%3C,,[1,staff,c][5,,5]]][2,%3D,,[1,title,c][5,,%27gamma%27]]]",
                 [("beta",), ("gamma",)], id="two-reads-in-an-arm-are-one-value"),
])
def test_fkt_members_away_from_top_level(model_con, condition, expected):
    assert rows(model_con, query(C_TITLE, condition, "[0,c,Company]")) == expected


def test_fkt_member_reads_the_target_hierarchy(model_con):
    staff = query(C_TITLE + "[7,sid,,[1,staff,c]]", "", "[0,c,Company]")
    assert rows(model_con, staff) == [("acme", 1), ("acme", 10), ("beta", 2)]


@pytest.mark.parametrize("written, expected", [
    pytest.param([], [("beta",), ("gamma",)], id="as-stored"),
    # A second rival of acme: acme is still left out, and nobody else comes twice.
    pytest.param([(100, 102)], [("beta",), ("gamma",)], id="two-rivals"),
    # A rivalry row is the member's value whether or not its target is a stored company.
    pytest.param([(101, 999)], [("gamma",)], id="rival-no-table-holds"),
    pytest.param([(102, 102), (102, 102)], [("beta",)], id="own-rival-twice"),
])
def test_negated_member_presence_is_the_companies_without_a_rivalry_row(model_con, written, expected):
    for src, tgt in written:
        model_con.execute("INSERT INTO rivalry VALUES (?, ?)", [src, tgt])
    text = query(C_TITLE, "[6,NOT,,[8,IS NOT NULL,,[1,rivals,c]]]", "[0,c,Company]")
    hand = model_con.execute(
        "SELECT title FROM company c WHERE NOT EXISTS (SELECT 1 FROM rivalry r WHERE r.src = c.id)").fetchall()
    assert rows(model_con, text) == sorted(hand, key=_key) == expected


# A top-level presence filter states a condition on the entity: it must not repeat the entity once per
# value. Read only there, the member is an existence test; read elsewhere too (projected), the filter
# applies to the shared join, which keeps one row per value.
WORKS = "[8,IS NOT NULL,,[1,works,p]]"
NICK = "[8,IS NOT NULL,,[1,nickname,p]]"
STAFF = "[8,IS NOT NULL,,[1,staff,c]]"
TOP_PRESENCE_CASES = [
    pytest.param(P_NAME, WORKS, "[0,p,Person]", [("ann",), ("bob",)], id="jt-only-in-presence"),
    pytest.param(P_NAME, "[8,IS NOT NULL,,[1,knows,p]]", "[0,p,Person]", [("ann",), ("bob",), ("eve",)],
                 id="jt-hierarchy-bridges"),
    pytest.param(P_NAME, "[8,IS NOT NULL,,[1,likes,p]]", "[0,p,Person]", [("ann",), ("eve",)], id="jt-qualified"),
    pytest.param(P_NAME, WORKS + WORKS, "[0,p,Person]", [("ann",), ("bob",)], id="jt-two-presence-filters"),
    pytest.param(P_NAME, "[8,IS NOT NULL,,[1,works,p[5,,%27tue%27]]]", "[0,p,Person]", [("ann",)],
                 id="jt-indexed-only-in-presence"),
    pytest.param(P_NAME, WORKS + "[6,NOT,,[2,%3D,,[1,works,p][5,,101]]]", "[0,p,Person]", [("ann",)],
                 id="jt-presence-and-negated-read"),
    pytest.param(P_NAME + "[7,w,,[1,works,p]]", WORKS, "[0,p,Person]", [("ann", 100), ("ann", 100), ("bob", 101)],
                 id="jt-also-projected"),
    pytest.param(P_NAME + "[7,w,,[1,works,p]]", WORKS + WORKS, "[0,p,Person]",
                 [("ann", 100), ("ann", 100), ("bob", 101)], id="jt-projected-two-presence-filters"),
    pytest.param(P_NAME, NICK, "[0,p,Person]", [("ann",), ("bob",), ("eve",)], id="jv-only-in-presence"),
    pytest.param(P_NAME, NICK + NICK, "[0,p,Person]", [("ann",), ("bob",), ("eve",)], id="jv-two-presence-filters"),
    pytest.param(P_NAME + "[7,nick,,[1,nickname,p]]", NICK, "[0,p,Person]",
                 [("ann", "a"), ("ann", "annie"), ("bob", "bobby"), ("eve", "evie")], id="jv-also-projected"),
    pytest.param(C_TITLE, STAFF, "[0,c,Company]", [("acme",), ("beta",)], id="fkt-only-in-presence"),
    pytest.param(C_TITLE, STAFF + STAFF, "[0,c,Company]", [("acme",), ("beta",)], id="fkt-two-presence-filters"),
    pytest.param(C_TITLE + "[7,sid,,[1,staff,c]]", STAFF, "[0,c,Company]", [("acme", 1), ("acme", 10), ("beta", 2)],
                 id="fkt-also-projected"),
    pytest.param(C_TITLE + "[7,sid,,[1,staff,c]]", STAFF + STAFF, "[0,c,Company]",
                 [("acme", 1), ("acme", 10), ("beta", 2)], id="fkt-projected-two-presence-filters"),
]


@pytest.mark.parametrize("projections, condition, sources, expected", TOP_PRESENCE_CASES)
def test_top_level_presence_of_multi_valued_members(model_con, projections, condition, sources, expected):
    text = query(projections, condition, sources)
    assert rows(model_con, text) == expected
    # The compile road's text runs as the extension wrote it and keeps the rows.
    sql = model_con.execute("SELECT sovra_compile_ast(?)", [text]).fetchone()[0]
    assert sorted(model_con.execute(sql).fetchall(), key=_key) == expected


# Hand-written references: every person with the columns these cases read, over the hierarchy's tables.
PEOPLE = "(SELECT id, name, employer_id FROM person UNION ALL SELECT id, name, employer_id FROM employee)"
OPTIONAL_C = "[0,p,Person][0,c,Company[1,employer,p][5,optional,true]]"
OPTIONAL_P = "[0,c,Company][0,p,Person[1,staff,c][5,optional,true]]"
P_WORKS = "[7,w,,[1,works,p]]"

# An optional variable's multi-valued member read in the projections and in a filter that lands in the
# variable's ON: the member's join is nested with the variable, so the ON never reads an alias joined
# later, and rows of the outer query without a match keep their NULLs.
OPTIONAL_MEMBER_CASES = [
    pytest.param(
        P_NAME + C_TITLE + "[7,sid,,[1,staff,c]]", STAFF, OPTIONAL_C,
        f"SELECT p.name, c.title, s.id FROM {PEOPLE} p LEFT JOIN (company c JOIN {PEOPLE} s"
        " ON s.employer_id = c.id) ON p.employer_id = c.id",
        [("ann", "acme", 1), ("ann", "acme", 10), ("bob", "beta", 2), ("cy", None, None), ("eve", "acme", 1),
         ("eve", "acme", 10)],
        id="fkt-presence",
    ),
    # Projected only: the member joins after its variable, as optionally (cy has no employer).
    pytest.param(
        P_NAME + C_TITLE + "[7,sid,,[1,staff,c]]", "", OPTIONAL_C,
        f"SELECT p.name, c.title, s.id FROM {PEOPLE} p LEFT JOIN company c ON p.employer_id = c.id"
        f" LEFT JOIN {PEOPLE} s ON s.employer_id = c.id",
        [("ann", "acme", 1), ("ann", "acme", 10), ("bob", "beta", 2), ("cy", None, None), ("eve", "acme", 1),
         ("eve", "acme", 10)],
        id="fkt-projected",
    ),
    pytest.param(
        P_NAME + C_TITLE + "[7,sid,,[1,staff,c]]", "[2,%3D,,[1,staff,c][5,,1]]", OPTIONAL_C,
        f"SELECT p.name, c.title, s.id FROM {PEOPLE} p LEFT JOIN (company c JOIN {PEOPLE} s"
        " ON s.employer_id = c.id AND s.id = 1) ON p.employer_id = c.id",
        [("ann", "acme", 1), ("bob", None, None), ("cy", None, None), ("eve", "acme", 1)],
        id="fkt-compared",
    ),
    pytest.param(
        C_TITLE + P_NAME + P_WORKS, "[2,%3D,,[1,works,p][5,,100]]", OPTIONAL_P,
        f"SELECT c.title, p.name, w.tgt FROM company c LEFT JOIN ({PEOPLE} p JOIN shift w"
        " ON w.src = p.id AND w.tgt = 100) ON p.employer_id = c.id",
        [("acme", "ann", 100), ("acme", "ann", 100), ("beta", None, None), ("gamma", None, None)],
        id="jt-compared",
    ),
    pytest.param(
        C_TITLE + P_NAME + P_WORKS, WORKS, OPTIONAL_P,
        f"SELECT c.title, p.name, w.tgt FROM company c LEFT JOIN ({PEOPLE} p JOIN shift w"
        " ON w.src = p.id) ON p.employer_id = c.id",
        [("acme", "ann", 100), ("acme", "ann", 100), ("beta", "bob", 101), ("gamma", None, None)],
        id="jt-presence",
    ),
]


@pytest.mark.parametrize("projections, condition, sources, reference, expected", OPTIONAL_MEMBER_CASES)
def test_optional_variable_member_read_in_its_join_condition(model_con, projections, condition, sources,
                                                             reference, expected):
    assert sorted(model_con.execute(reference).fetchall(), key=_key) == expected
    assert rows(model_con, query(projections, condition, sources)) == expected


def _count_query(member, owner, name="k"):
    return f"[9,,,[10,,,[7,{name},,[6,count,,[1,{member},{owner}]]]][11,,,][12,,,][13,,,][15,,,]]"


# A sub-query reading a multi-valued member of an enclosing query's variable joins that member inside
# itself, correlated on the variable's key: the outer rows are neither repeated nor dropped.
SUBQUERY_MEMBER_CASES = [
    pytest.param(
        P_NAME + "[7,k,,{}]".format(_count_query("works", "p")), "", "[0,p,Person]",
        f"SELECT p.name, (SELECT count(*) FROM shift w WHERE w.src = p.id) FROM {PEOPLE} p",
        [("ann", 2), ("bob", 1), ("cy", 0), ("eve", 0)],
        id="jt-count-projected",
    ),
    pytest.param(
        P_NAME, "[2,%3E,,{}[5,,1]]".format(_count_query("works", "p")), "[0,p,Person]",
        f"SELECT p.name FROM {PEOPLE} p WHERE (SELECT count(*) FROM shift w WHERE w.src = p.id) > 1",
        [("ann",)],
        id="jt-count-filtered",
    ),
    pytest.param(
        C_TITLE + "[7,k,,{}]".format(_count_query("staff", "c")), "", "[0,c,Company]",
        f"SELECT c.title, (SELECT count(*) FROM {PEOPLE} s WHERE s.employer_id = c.id) FROM company c",
        [("acme", 2), ("beta", 1), ("gamma", 0)],
        id="fkt-count-projected",
    ),
    pytest.param(
        P_NAME, "[2,not%20in,,[5,,%27a%27][9,,,[10,,,[1,nickname,p]][11,,,][12,,,][13,,,][15,,,]]]", "[0,p,Person]",
        f"SELECT p.name FROM {PEOPLE} p WHERE 'a' NOT IN"
        " (SELECT nick FROM nick WHERE person_id = p.id"
        " UNION ALL SELECT nick FROM employee_nick WHERE person_id = p.id)",
        [("bob",), ("cy",), ("eve",)],
        id="jv-values-in-subquery",
    ),
    # An optional variable is bound inside the sub-query; without it the count is zero.
    pytest.param(
        P_NAME + "[7,k,,{}]".format(_count_query("staff", "c")), "", OPTIONAL_C,
        f"SELECT p.name, (SELECT count(*) FROM {PEOPLE} s WHERE s.employer_id = c.id) FROM {PEOPLE} p"
        " LEFT JOIN company c ON p.employer_id = c.id",
        [("ann", 2), ("bob", 1), ("cy", 0), ("eve", 2)],
        id="fkt-count-of-optional-variable",
    ),
    # Also read at the top level: the outer join and the sub-query's own join stay apart.
    pytest.param(
        P_NAME + P_WORKS + "[7,k,,{}]".format(_count_query("works", "p")), "", "[0,p,Person]",
        f"SELECT p.name, w.tgt, (SELECT count(*) FROM shift x WHERE x.src = p.id) FROM {PEOPLE} p"
        " JOIN shift w ON w.src = p.id",
        [("ann", 100, 2), ("ann", 100, 2), ("bob", 101, 1)],
        id="jt-outer-join-and-subquery",
    ),
    # A top-level presence filter next to the sub-query's read stays an existence test.
    pytest.param(
        P_NAME + "[7,k,,{}]".format(_count_query("works", "p")), WORKS, "[0,p,Person]",
        f"SELECT p.name, (SELECT count(*) FROM shift w WHERE w.src = p.id) FROM {PEOPLE} p"
        " WHERE EXISTS (SELECT 1 FROM shift w WHERE w.src = p.id)",
        [("ann", 2), ("bob", 1)],
        id="jt-presence-and-subquery",
    ),
]


@pytest.mark.parametrize("projections, condition, sources, reference, expected", SUBQUERY_MEMBER_CASES)
def test_subquery_joins_outer_members_inside_itself(model_con, projections, condition, sources, reference,
                                                    expected):
    assert sorted(model_con.execute(reference).fetchall(), key=_key) == expected
    assert rows(model_con, query(projections, condition, sources)) == expected


def test_concept_without_own_table_reads_its_subtypes(sovra_con):
    """A concept whose own table is absent (only its subtypes hold entities) compiles with no branch
    for it, on both roads; its table appearing later joins the union."""
    con = sovra_con
    con.execute("CREATE TABLE dog(id INTEGER, name VARCHAR)")
    con.execute("CREATE TABLE cat(id INTEGER, name VARCHAR)")
    con.execute("INSERT INTO dog VALUES (1, 'rex')")
    con.execute("INSERT INTO cat VALUES (2, 'tom')")
    for function, args in [
        ("sovra_register_concept", ("Animal", "animal", "id", "")),
        ("sovra_register_concept", ("Dog", "dog", "id", "Animal")),
        ("sovra_register_concept", ("Cat", "cat", "id", "Animal")),
        ("sovra_register_property", ("Animal", "name", "name")),
        ("sovra_register_property", ("Dog", "name", "name")),
        ("sovra_register_property", ("Cat", "name", "name")),
    ]:
        con.execute(f"SELECT {function}({', '.join('?' for _ in args)});", list(args)).fetchall()
    text = query("[7,n,,[1,name,a]]", "", "[0,a,Animal]")
    sql = con.execute("SELECT sovra_compile_ast(?)", [text]).fetchone()[0]
    # The compiled statement itself runs while "animal" does not exist: it reads no such table.
    assert sorted(con.execute(sql).fetchall()) == [("rex",), ("tom",)]
    assert rows(con, text) == [("rex",), ("tom",)]
    con.execute("CREATE TEMP TABLE animal(id INTEGER, name VARCHAR)")
    con.execute("INSERT INTO animal VALUES (3, 'generic')")
    assert rows(con, text) == [("generic",), ("rex",), ("tom",)]


CONSTANT_CASES = [
    pytest.param("[2,%3D,,[1,born,p][5,,1990-05-01]]", [("ann",)], id="date"),
    pytest.param("[2,%3E,,[1,seen,p][5,,2024-01-31%2010%3A00%3A00]]", [("bob",)], id="timestamp"),
    pytest.param("[2,%3E,,[1,seen,p][5,,2024-01-31%2010%3A00%3A00%2B00%3A00]]", [("bob",)], id="timestamptz"),
    pytest.param("[2,%3E,,[1,age,p][5,,3.5e%2B1]]", [("bob",)], id="exponent-float"),
    pytest.param("[2,%3C,,[1,age,p][5,,30.5]]", [("ann",)], id="decimal"),
    pytest.param("[2,%3E,,[1,age,p][5,,-1]]", [("ann",), ("bob",), ("eve",)], id="negative"),
    pytest.param("[2,%3D,,[1,name,p][5,,%27it%27%27s%27]]", [], id="quoted-string"),
    pytest.param("[2,%3D,,[6,concat,,[1,name,p][5,,%27%20UNION%20ALL%27]][5,,%27ann%20UNION%20ALL%27]]", [("ann",)],
                 id="literal-with-union-all"),
    pytest.param("[2,in,,[1,age,p][26,,,[5,,30][5,,40]]]", [("ann",), ("bob",)], id="in-list"),
    pytest.param("[2,not%20in,,[1,age,p][26,,,[5,,30][5,,40]]]", [("eve",)], id="not-in-list"),
    pytest.param("[2,%3D,,[1,active,p][5,,False]]", [("bob",)], id="boolean"),
    pytest.param("[2,%3D,,[6,upper,,[1,name,p]][5,,%27ANN%27]]", [("ann",)], id="function"),
    pytest.param("[2,%3D,,[6,log,,[5,,1]][5,,0]][2,%3D,,[1,age,p][5,,30]]", [("ann",)], id="renamed-function"),
    pytest.param("[2,%3E,,[2,%2B,,[1,age,p][5,,1]][5,,40]]", [("bob",)], id="arithmetic"),
    pytest.param("[2,%3D,,[1,name,p][6,cast,,[5,,%27ann%27][5,,%27VARCHAR%27]]]", [("ann",)], id="cast"),
]


@pytest.mark.parametrize("condition, expected", CONSTANT_CASES)
def test_constants_operators_and_functions(model_con, condition, expected):
    assert rows(model_con, query(P_NAME, condition)) == expected


def test_contradiction_flag_follows_each_compile(model_con):
    always_false = query(P_NAME, "[2,%3D%3D,,[5,,1][5,,2]]")
    assert rows(model_con, always_false) == []
    assert model_con.execute("SELECT sovra_last_compile_was_contradiction()").fetchone()[0] is True
    assert rows(model_con, query(P_NAME, "[2,in,,[1,age,p][26,,,]]")) == []
    assert model_con.execute("SELECT sovra_last_compile_was_contradiction()").fetchone()[0] is True
    rows(model_con, query(P_NAME, "[2,%3D,,[5,,1][5,,1]]"))
    assert model_con.execute("SELECT sovra_last_compile_was_contradiction()").fetchone()[0] is False


def test_entity_creation_equality(model_con):
    creation = "[2,%3D,,[0,p,Person][25,Person,,[7,name,,[5,,%27bob%27]][7,age,,[5,,40]]]]"
    assert rows(model_con, query("[7,id,,[0,p,Person]]", creation)) == [(2,)]


# The same rows written by hand, for the trees below.
_PEOPLE = "(SELECT id, name, age FROM person UNION ALL SELECT id, name, age FROM employee)"
_PEOPLE_EMPLOYED = "(SELECT id, name, employer_id FROM person UNION ALL SELECT id, name, employer_id FROM employee)"
_NICKS = "(SELECT person_id, nick FROM nick UNION ALL SELECT person_id, nick FROM employee_nick)"
_KNOWS = "(SELECT src, tgt, since FROM knows UNION ALL SELECT src, tgt, since FROM employee_knows)"
_NICKS_PER_NAME = (f"SELECT p.name, count(n.nick) FROM {_PEOPLE} p LEFT JOIN {_NICKS} n ON n.person_id = p.id "
                   "GROUP BY p.name")
_KNOWN_PER_NAME = (f"SELECT p.name, count(k.tgt) FROM {_KNOWS} k RIGHT JOIN {_PEOPLE} p ON k.src = p.id "
                   "GROUP BY p.name")
_SAME_PERSON = "[2,%3D%3D,,[0,q,Person][0,p,Person]]"
_SAME_NAME = "[2,%3D,,[0,q,Person][25,Person,,[7,name,,[1,name,p]]]]"
_PER_NAME = "[12,,,[1,name,p]]"

NAMED_BY_FILTERS_CASES = [
    # q is no source: the filters name it ("q == p"). A count of its members per group counts them over rows
    # of their own, as it does when q is a source, so a person without any counts 0.
    pytest.param(query(P_NAME + "[6,count,,[1,nickname,q]]", _SAME_PERSON, "[0,p,Person]", _PER_NAME),
                 _NICKS_PER_NAME, id="value-member-of-a-named-variable"),
    pytest.param(query(P_NAME + "[6,count,,[1,nickname,q]]", _SAME_PERSON, "[0,p,Person][0,q,Person]", _PER_NAME),
                 _NICKS_PER_NAME, id="value-member-of-a-source"),
    pytest.param(query(P_NAME + "[6,count,,[1,knows,q]]", _SAME_PERSON, "[0,p,Person]", _PER_NAME),
                 _KNOWN_PER_NAME, id="bridge-member-of-a-named-variable"),
    pytest.param(query(P_NAME + "[6,count,,[1,nickname,q]]", _SAME_NAME, "[0,p,Person]", _PER_NAME),
                 _NICKS_PER_NAME, id="named-by-an-entity-equality"),
    pytest.param(query(P_NAME + "[6,count,,[1,nickname,q]]", _SAME_NAME, "[0,p,Person][0,q,Person]", _PER_NAME),
                 _NICKS_PER_NAME, id="entity-equality-with-a-source"),
    pytest.param(query("[7,n,,[6,count,,[1,nickname,q]]]", "[2,%3D%3D,,[0,q,Person][5,,1]]", ""),
                 f"SELECT count(*) FROM {_NICKS} WHERE person_id = 1", id="named-variable-alone"),
    # Existence tests whose filters bind variables of their own: a value equated, a bridge's value, a concept
    # variable that no source gives.
    pytest.param(
        query(P_NAME, "[2,%3D%3D,,[6,count,,[0,k,Person][11,,,[14,knows,p,[5,,k]][2,%3D%3D,,[0,y,Primitive][1,age,k]]"
              "[2,%3E,,[0,y,Primitive][5,,35]]]][5,,0]]", "[0,p,Person][0,k,Person]"),
        f"SELECT p.name FROM {_PEOPLE} p WHERE NOT EXISTS (SELECT 1 FROM {_KNOWS} j JOIN {_PEOPLE} k ON k.id = j.tgt "
        "WHERE j.src = p.id AND k.age > 35)",
        id="existence-test-binding-a-value"),
    pytest.param(
        query(P_NAME, "[2,%21%3D,,[6,count,,[0,k,Person][11,,,[27,knows,p,[5,,k][0,s,Primitive]]"
              "[2,%3E,,[0,s,Primitive][5,,2020]]]][5,,0]]", "[0,p,Person][0,k,Person]"),
        f"SELECT p.name FROM {_PEOPLE} p WHERE EXISTS (SELECT 1 FROM {_KNOWS} j WHERE j.src = p.id AND j.since > 2020)",
        id="existence-test-binding-a-bridge-value"),
    pytest.param(
        query(P_NAME, "[2,%21%3D,,[6,count,,[0,k,Person][11,,,[14,knows,p,[5,,k]][2,%3D%3D,,[0,z,Person][0,k,Person]]"
              "[2,%3E,,[1,age,z][5,,35]]]][5,,0]]", "[0,p,Person][0,k,Person]"),
        f"SELECT p.name FROM {_PEOPLE} p WHERE EXISTS (SELECT 1 FROM {_KNOWS} j JOIN {_PEOPLE} k ON k.id = j.tgt "
        "WHERE j.src = p.id AND k.age > 35)",
        id="existence-test-naming-a-variable"),
]


@pytest.mark.parametrize("text, reference", NAMED_BY_FILTERS_CASES)
def test_variables_bound_by_the_filters_alone(model_con, text, reference):
    assert rows(model_con, text) == sorted(model_con.execute(reference).fetchall(), key=_key)


def test_cross_join_and_constant_only_roots(model_con):
    assert rows(model_con, query("[7,one,,[5,,1]]", "", "")) == [(1,)]
    pairs = rows(model_con, query(P_NAME + C_TITLE, "[2,%3D,,[1,name,p][5,,%27ann%27]]", "[0,p,Person][0,c,Company]"))
    assert pairs == [("ann", "acme"), ("ann", "beta"), ("ann", "gamma")]


def test_aggregates_grouping_and_options(model_con):
    counts = query(C_TITLE + "[7,n,,[6,count,,[0,p,Person]]]", "[14,employer,p,[5,,c]]", "[0,c,Company][0,p,Person]")
    assert rows(model_con, counts) == [("acme", 2), ("beta", 1)]
    having = query(
        C_TITLE + "[7,n,,[6,count,,[0,p,Person]]]",
        "[14,employer,p,[5,,c]][2,%3E,,[6,count,,[0,p,Person]][5,,1]]",
        "[0,c,Company][0,p,Person]",
    )
    assert rows(model_con, having) == [("acme", 2)]
    filtered = query(
        "[7,n,,[6,count,,[0,p,Person][11,,,[2,%3E,,[1,age,p][5,,31]]]]]", "", "[0,p,Person]"
    )
    assert rows(model_con, filtered) == [(2,)]
    scalar = query(P_NAME + "[7,total,,[6,sum,,[1,age,p][5,sovra_scalar_agg,true]]]", "[8,IS NOT NULL,,[1,age,p]]")
    assert rows(model_con, scalar) == [("ann", 105), ("bob", 105), ("eve", 105)]
    top2 = query(P_NAME, "[2,=,,[5,,1][5,,1]]", options="[16,,,[5,limit,2][5,limit_kind,top][6,sort_key_DESC,,[1,age,p]]]")
    sql = model_con.execute("SELECT sovra_compile_ast(?)", [top2]).fetchone()[0]
    assert model_con.execute(sql).fetchall() == [("bob",), ("eve",)]
    bottom1 = query(P_NAME, "", options="[16,,,[5,limit,1][5,limit_kind,bottom][6,sort_key_DESC,,[1,age,p]]]")
    assert model_con.execute(f'SELECT * FROM "sovra_query_{bottom1}"').fetchall() == [("ann",)]
    ranked = query(
        P_NAME,
        "[6,top,1,[12,,,[1,employer,p]][6,sort_keys,,[6,sort_key_DESC,,[1,age,p]]]][8,IS NOT NULL,,[1,employer,p]]",
    )
    assert rows(model_con, ranked) == [("bob",), ("eve",)]


def test_set_operation_and_embedded_query(model_con):
    first = query("[7,n,,[1,name,p]]", "[2,%3D,,[1,age,p][5,,30]]")
    second = query("[7,n,,[1,name,p]]", "[2,%3D,,[1,age,p][5,,40]]")
    assert rows(model_con, f"[17,,UNION%20ALL,{first}{second}]") == [("ann",), ("bob",)]
    inner = query("[7,a,,[1,age,q]]", "[2,%3D,,[1,name,q][5,,%27bob%27]]", "[0,q,Person]")
    assert rows(model_con, query(P_NAME, f"[2,%3C,,[1,age,p]{inner}]")) == [("ann",), ("eve",)]
    assert rows(model_con, query(P_NAME, f"[2,in,,[1,age,p]{inner}]")) == [("bob",)]


def _with_recent(projections, filters, sources):
    """A query declaring the common table expression ``recent`` (rows x = 7 and x = 8)."""
    recent = quote("SELECT range AS x FROM range(7, 9)", safe="")
    return f"[9,,,[10,,,{projections}][11,,,{filters}][12,,,][13,,,{sources}][15,,,[5,recent,{recent}]]]"


def _largest_recent(alias):
    return f"[9,,,[10,,,[6,max,,[1,x,{alias}]]][11,,,][12,,,][13,,,[0,{alias},recent]][15,,,]]"


@pytest.mark.parametrize("text, expected", [
    pytest.param(_with_recent("[7,x,,[1,x,r]]", "", "[0,r,recent]"), [(7,), (8,)], id="the-query-itself"),
    pytest.param(_with_recent("[7,x,,[1,x,r]]", f"[2,%3D,,[1,x,r]{_largest_recent('s')}]", "[0,r,recent]"), [(8,)],
                 id="a-query-inside-it"),
])
def test_a_common_table_expression_is_read_by_name_where_its_statement_declares_it(model_con, text, expected):
    assert rows(model_con, text) == expected


# The common table expression ``listed``: the ages 30 and 35 and a missing one.
_LISTED = "SELECT * FROM (VALUES (30), (35), (NULL)) AS t(age)"


def _with_listed(filters, sources="[0,p,Person]"):
    return (f"[9,,,[10,,,{P_NAME}][11,,,{filters}][12,,,][13,,,{sources}]"
            f"[15,,,[5,listed,{quote(_LISTED, safe='')}]]]")


def _listed_reference(condition):
    return f"WITH listed AS ({_LISTED}) SELECT p.name FROM {_PEOPLE} p WHERE {condition}"


_AGE_LISTED = "[11,,,[2,%3D%3D,,[1,age,listed][1,age,p]]]"
_IS_LISTED = "EXISTS (SELECT 1 FROM listed l WHERE l.age = p.age)"


@pytest.mark.parametrize("text, condition", [
    # A count compared with zero whose rows are the expression's, read by name without a source of their own:
    # an existence test over them.
    pytest.param(_with_listed(f"[2,%21%3D,,[6,count,,[1,age,listed]{_AGE_LISTED}][5,,0]]"), _IS_LISTED,
                 id="some-row-counted-by-its-column"),
    pytest.param(_with_listed(f"[2,%3D%3D,,[6,count,,[1,age,listed]{_AGE_LISTED}][5,,0]]"), "NOT " + _IS_LISTED,
                 id="no-row-counted-by-its-column"),
    pytest.param(_with_listed(f"[2,%3D%3D,,[6,count,,[5,,1]{_AGE_LISTED}][5,,0]]"), "NOT " + _IS_LISTED,
                 id="no-row-counted-by-a-constant"),
    # The same rows as a source of the query.
    pytest.param(_with_listed("[2,%21%3D,,[6,count,,[1,age,l][11,,,[2,%3D%3D,,[1,age,l][1,age,p]]]][5,,0]]",
                              "[0,p,Person][0,l,listed]"), _IS_LISTED, id="some-row-of-a-source"),
    # A query inside the query reads them by name too.
    pytest.param(_with_listed("[2,%3D%3D,,[1,age,p]"
                              "[9,,,[10,,,[6,max,,[1,age,listed]]][11,,,][12,,,][13,,,][15,,,]]]"),
                 "p.age = (SELECT max(age) FROM listed)", id="an-embedded-query"),
])
def test_a_common_table_expression_read_by_name_inside_the_query(model_con, text, condition):
    assert rows(model_con, text) == sorted(model_con.execute(_listed_reference(condition)).fetchall(), key=_key)


def _over_listed(projections, filters="", grouping="", sources=""):
    return (f"[9,,,[10,,,{projections}][11,,,{filters}][12,,,{grouping}][13,,,{sources}]"
            f"[15,,,[5,listed,{quote(_LISTED, safe='')}]]]")


_LISTED_AGE = "[1,age,listed]"


def _age_is(age):
    return f"[2,%3D%3D,,{_LISTED_AGE}[5,,{age}]]"


# The expression's rows read by name, its table first mentioned by each part of the query in turn: a grouping key,
# the value a binding gives a variable, a filter, an item. Pinned to two ages, the rows are none, and the compile
# says so whichever part registers the table.
@pytest.mark.parametrize("text, reference, contradiction", [
    pytest.param(_over_listed(f"[7,a,,{_LISTED_AGE}][7,n,,[6,count,,[5,,1]]]", grouping=_LISTED_AGE),
                 "SELECT age, count(1) FROM listed GROUP BY age", False, id="a-grouping-key"),
    pytest.param(_over_listed(f"[7,a,,{_LISTED_AGE}][7,n,,[6,count,,[5,,1]]]", _age_is(30) + _age_is(35),
                              _LISTED_AGE),
                 "SELECT age, count(1) FROM listed WHERE age = 30 AND age = 35 GROUP BY age", True,
                 id="a-grouping-key-pinned-twice"),
    pytest.param(_over_listed("[7,x,,[0,x,Primitive]]", f"[2,%3D%3D,,[0,x,Primitive]{_LISTED_AGE}]"),
                 "SELECT age FROM listed WHERE age IS NOT NULL", False, id="a-binding"),
    pytest.param(_over_listed("[7,x,,[0,x,Primitive]]",
                              f"[2,%3D%3D,,[0,x,Primitive]{_LISTED_AGE}]" + _age_is(30) + _age_is(35)),
                 "SELECT age FROM listed WHERE age = 30 AND age = 35", True, id="a-binding-pinned-twice"),
    pytest.param(_over_listed(f"[7,a,,{_LISTED_AGE}]", f"[2,%3E,,{_LISTED_AGE}[5,,31]]"),
                 "SELECT age FROM listed WHERE age > 31", False, id="a-filter"),
    pytest.param(_over_listed(f"[7,a,,{_LISTED_AGE}]", _age_is(30) + _age_is(35)),
                 "SELECT age FROM listed WHERE age = 30 AND age = 35", True, id="a-filter-pinned-twice"),
    pytest.param(_over_listed(f"{P_NAME}[7,a,,{_LISTED_AGE}]", f"[2,%3E,,[1,age,p][5,,31]]", sources="[0,p,Person]"),
                 f"SELECT p.name, l.age FROM {_PEOPLE} p, listed l WHERE p.age > 31", False, id="an-item"),
])
def test_a_table_read_by_name_is_registered_where_a_part_first_mentions_it(model_con, text, reference,
                                                                           contradiction):
    want = sorted(model_con.execute(f"WITH listed AS ({_LISTED}) {reference}").fetchall(), key=_key)
    assert rows(model_con, text) == want
    assert model_con.execute("SELECT sovra_last_compile_was_contradiction()").fetchone()[0] is contradiction


def _not_equal(member, right):
    """``not (member == right)`` as the language writes it: the member differs from it, or has no value."""
    return f"[4,%7C,,[2,%21%3D,,{member}{right}][6,NOT,,[8,IS NOT NULL,,{member}]]]"


_NULL = "[5,,null]"
_NAMES_OF_PEOPLE = "SELECT p.name FROM (SELECT id, name, age, employer_id FROM person UNION ALL SELECT id, name, age, employer_id FROM employee) p"
_KNOWN = f"EXISTS (SELECT 1 FROM {_KNOWS} k WHERE k.src = p.id)"
_NICKNAMED = f"EXISTS (SELECT 1 FROM {_NICKS} n WHERE n.person_id = p.id AND n.nick IS NOT NULL)"
_EMPLOYER_TITLED = "EXISTS (SELECT 1 FROM company c WHERE c.id = p.employer_id AND c.title IS NOT NULL)"


# "not (m == null)": m has a value; "m == null": it has none. Whatever keeps m: values in a table of their own, a
# column, a bridge to other entities, a column of a variable only the negation names.
@pytest.mark.parametrize("condition, sources, reference", [
    pytest.param(_not_equal("[1,nickname,p]", _NULL), "[0,p,Person]", _NICKNAMED, id="values-has-value"),
    pytest.param(f"[2,%3D%3D,,[1,nickname,p]{_NULL}]", "[0,p,Person]", f"NOT {_NICKNAMED}", id="values-no-value"),
    pytest.param(_not_equal("[1,age,p]", _NULL), "[0,p,Person]", "p.age IS NOT NULL", id="column-has-value"),
    pytest.param(f"[2,%3D%3D,,[1,age,p]{_NULL}]", "[0,p,Person]", "p.age IS NULL", id="column-no-value"),
    pytest.param(_not_equal("[1,knows,p]", _NULL), "[0,p,Person]", _KNOWN, id="bridge-has-value"),
    pytest.param(f"[2,%3D%3D,,[1,knows,p]{_NULL}]", "[0,p,Person]", f"NOT {_KNOWN}", id="bridge-no-value"),
    pytest.param(f"[4,%7C,,[2,%3D%3D,,[1,knows,p]{_NULL}][2,%3E,,[1,age,p][5,,35]]]", "[0,p,Person]",
                 f"NOT {_KNOWN} OR p.age > 35", id="bridge-no-value-in-an-arm"),
    pytest.param(_not_equal("[1,title,c]", _NULL), "[0,p,Person][0,c,Company[1,employer,p]]", _EMPLOYER_TITLED,
                 id="negation-variable-has-value"),
])
def test_a_member_compared_with_null(model_con, condition, sources, reference):
    want = sorted(model_con.execute(f"{_NAMES_OF_PEOPLE} WHERE {reference}").fetchall(), key=_key)
    assert rows(model_con, query(P_NAME, condition, sources)) == want


def _against_null(op, member):
    return f"[2,{'%21%3D' if op == '!=' else '%3D%3D'},,{member}{_NULL}]"


_WORKS = "EXISTS (SELECT 1 FROM shift w WHERE w.src = p.id)"
_STAFFED = ("EXISTS (SELECT 1 FROM (SELECT employer_id FROM person UNION ALL SELECT employer_id FROM employee) s"
            " WHERE s.employer_id = c.id)")


# "m != null" means m has a value, whichever condition holds it: one row per owner, never one per value (ann works
# two shifts, acme has two staff).
@pytest.mark.parametrize("projection, condition, sources, reference", [
    pytest.param(P_NAME, _against_null("!=", "[1,works,p]"), "[0,p,Person]", f"{_NAMES_OF_PEOPLE} WHERE {_WORKS}",
                 id="bridge"),
    pytest.param(P_NAME, f"[4,%7C,,{_against_null('!=', '[1,works,p]')}[2,%3E,,[1,age,p][5,,35]]]", "[0,p,Person]",
                 f"{_NAMES_OF_PEOPLE} WHERE {_WORKS} OR p.age > 35", id="bridge-in-an-arm"),
    pytest.param(P_NAME, f"[6,NOT,,{_against_null('!=', '[1,works,p]')}]", "[0,p,Person]",
                 f"{_NAMES_OF_PEOPLE} WHERE NOT {_WORKS}", id="bridge-negated"),
    pytest.param(C_TITLE, _against_null("!=", "[1,staff,c]"), "[0,c,Company]",
                 f"SELECT c.title FROM company c WHERE {_STAFFED}", id="reverse-key"),
    pytest.param(C_TITLE, _against_null("==", "[1,staff,c]"), "[0,c,Company]",
                 f"SELECT c.title FROM company c WHERE NOT {_STAFFED}", id="reverse-key-no-value"),
    pytest.param(C_TITLE, f"[4,%7C,,{_against_null('!=', '[1,staff,c]')}[2,%3D%3D,,[1,title,c][5,,%27gamma%27]]]",
                 "[0,c,Company]", f"SELECT c.title FROM company c WHERE {_STAFFED} OR c.title = 'gamma'",
                 id="reverse-key-in-an-arm"),
    pytest.param(C_TITLE, f"[6,NOT,,{_against_null('!=', '[1,staff,c]')}]", "[0,c,Company]",
                 f"SELECT c.title FROM company c WHERE NOT {_STAFFED}", id="reverse-key-negated"),
])
def test_a_member_unequal_to_null_has_a_value(model_con, projection, condition, sources, reference):
    want = sorted(model_con.execute(reference).fetchall(), key=_key)
    assert rows(model_con, query(projection, condition, sources)) == want


@pytest.fixture
def orders_con(sovra_con):
    """Orders of clients (client_id a registered key of client, so the plan reads c's key from the order and
    removes c's join), a client's partners in a bridge and its orders by the reverse key."""
    con = sovra_con
    con.execute("CREATE TABLE client(id INTEGER PRIMARY KEY, name VARCHAR)")
    con.execute("CREATE TABLE orders(order_no INTEGER PRIMARY KEY, amount INTEGER, client_id INTEGER NOT NULL)")
    con.execute("CREATE TABLE partner(src INTEGER, tgt INTEGER)")
    con.execute("INSERT INTO client VALUES (1, 'x'), (2, 'y'), (3, 'z')")
    con.execute("INSERT INTO orders VALUES (10, 5, 1), (11, 7, 1), (12, 9, 2)")
    # Client 1 has two partners, client 2 none.
    con.execute("INSERT INTO partner VALUES (1, 2), (1, 3)")
    for function, args in [
        ("sovra_register_concept", ("Client", "client", "id", "")),
        ("sovra_register_concept", ("Order", "orders", "order_no", "")),
        ("sovra_register_property", ("Order", "amount", "amount")),
        ("sovra_register_fk", ("orders", "client_id", "client", "id")),
        ("sovra_register_relationship", ("Order", "client", "Client", "FK:client_id")),
        ("sovra_register_relationship", ("Client", "partner", "Client", "JT:partner:src:tgt")),
        ("sovra_register_relationship", ("Client", "orders", "Order", "FKT:client_id")),
    ]:
        con.execute(f"SELECT {function}({', '.join('?' for _ in args)});", list(args)).fetchall()
    return con


_PARTNERED = "EXISTS (SELECT 1 FROM partner x WHERE x.src = c.id)"


def _rests_on_asserted_key(con, text):
    """Whether the compile of ``text`` removed a join because an asserted key lets it (the second of the flags
    sovra_compile_ast_noted writes before the statement)."""
    return con.execute("SELECT sovra_compile_ast_noted(?, false)", [text]).fetchone()[0][1] == "1"


# A member compared with null over a variable whose join the plan removed (its key read from the order): the
# same answers as with the join kept.
@pytest.mark.parametrize("condition, reference", [
    pytest.param(_against_null("==", "[1,partner,c]"), f"NOT {_PARTNERED}", id="bridge-no-value"),
    pytest.param(_against_null("!=", "[1,partner,c]"), _PARTNERED, id="bridge-has-value"),
    pytest.param(_not_equal("[1,partner,c]", _NULL), _PARTNERED, id="bridge-not-no-value"),
    pytest.param(f"[6,NOT,,{_against_null('==', '[1,partner,c]')}]", _PARTNERED, id="bridge-negated-no-value"),
    pytest.param(f"[4,%7C,,{_against_null('==', '[1,partner,c]')}[2,%3C,,[1,amount,o][5,,6]]]",
                 f"NOT {_PARTNERED} OR o.amount < 6", id="bridge-no-value-in-an-arm"),
    pytest.param(_against_null("!=", "[1,orders,c]"), "TRUE", id="reverse-key-has-value"),
    pytest.param(_against_null("==", "[1,orders,c]"), "FALSE", id="reverse-key-no-value"),
])
def test_a_member_compared_with_null_over_a_removed_join(orders_con, condition, reference):
    con = orders_con
    text = query("[7,amount,,[1,amount,o]][7,who,,[0,c,Client]]", condition, "[0,o,Order][0,c,Client[1,client,o]]")
    want = sorted(con.execute(f"SELECT o.amount, c.id FROM orders o JOIN client c ON c.id = o.client_id"
                              f" WHERE {reference}").fetchall())
    # The compile rests on the asserted key: it removed the join (its second flag).
    assert _rests_on_asserted_key(con, text)
    assert rows(con, text) == want
    con.execute("SET sovra_no_asserted_key_elimination=true")
    try:
        assert not _rests_on_asserted_key(con, text)
        assert rows(con, text) == want
    finally:
        con.execute("SET sovra_no_asserted_key_elimination=false")


_ACME_EMPLOYER = "[2,%3D%3D,,[1,title,c][5,,%27acme%27]]"
_EMPLOYED = "[0,p,Person][0,c,Company[1,employer,p]]"


# A condition beside a negation's own test reads none of its variables: the compiler writing the negation writes
# it, and registers the table it mentions first where it stands: the query's rows, or those of the negation
# around it.
@pytest.mark.parametrize("text, reference", [
    pytest.param(_over_listed(P_NAME, f"[6,NOT,,[3,%26,,{_ACME_EMPLOYER}[2,%3E,,{_LISTED_AGE}[5,,31]]]]",
                              sources=_EMPLOYED),
                 f"SELECT p.name FROM {_PEOPLE_EMPLOYED} p, listed l WHERE NOT (EXISTS (SELECT 1 FROM company c"
                 " WHERE c.id = p.employer_id AND c.title = 'acme') AND l.age > 31)", id="beside-a-negation"),
    pytest.param(_over_listed(P_NAME, f"[6,NOT,,[3,%26,,{_ACME_EMPLOYER}[6,NOT,,[3,%26,,"
                                      f"[2,%3D%3D,,[1,title,d][1,title,c]][2,%3E,,{_LISTED_AGE}[5,,31]]]]]]",
                              sources=_EMPLOYED + "[0,d,Company]"),
                 f"SELECT p.name FROM {_PEOPLE_EMPLOYED} p WHERE NOT EXISTS (SELECT 1 FROM company c, listed l"
                 " WHERE c.id = p.employer_id AND c.title = 'acme' AND NOT (EXISTS (SELECT 1 FROM company d"
                 " WHERE d.title = c.title) AND l.age > 31))", id="beside-a-negation-inside-another"),
])
def test_a_table_first_mentioned_beside_a_negation(model_con, text, reference):
    want = sorted(model_con.execute(f"WITH listed AS ({_LISTED}) {reference}").fetchall(), key=_key)
    assert rows(model_con, text) == want


MALFORMED = [
    pytest.param("[9,,,[10,,,]", "offset", id="unclosed"),
    pytest.param("[9,,,[10,,,[5,,%G1]]]", "malformed percent escape", id="bad-escape"),
    pytest.param("[9,,,[30,,,]]", "unknown node code 30", id="unknown-code"),
    pytest.param(query("[1,name,p]", "", "[0,p,Ghost]"), "\"Ghost\" of variable \"p\" is not registered", id="unknown-concept"),
    pytest.param(query("[1,wage,p]"), "no property or relationship \"wage\"", id="unknown-member"),
    pytest.param(query("[6,pg_sleep%3B,,[5,,1]]"), "not a plain name", id="function-name"),
    pytest.param(query(P_NAME, "[2,%3D,,[1,name,p][5,,robert]]"), "the constant \"robert\"", id="bare-text"),
    # A common table expression is no table of another member of its set operation.
    pytest.param(f"[17,,UNION,{_with_recent('[7,x,,[1,x,r]]', '', '[0,r,recent]')}"
                 "[9,,,[10,,,[7,x,,[1,x,s]]][11,,,][12,,,][13,,,[0,s,recent]][15,,,]]]",
                 "\"recent\" of variable \"s\" is not registered", id="another-members-expression"),
]


@pytest.mark.parametrize("text, fragment", MALFORMED)
def test_malformed_texts_give_clear_errors(model_con, text, fragment):
    import duckdb

    with pytest.raises(duckdb.Error) as compile_error:
        model_con.execute("SELECT sovra_compile_ast(?)", [text]).fetchall()
    assert fragment in str(compile_error.value)
    assert "sovra_compile_ast" in str(compile_error.value)
    with pytest.raises(duckdb.Error) as scan_error:
        model_con.execute(f'SELECT * FROM "sovra_query_{text}"').fetchall()
    assert fragment in str(scan_error.value)


def test_asserted_key_elimination_is_counted_and_switchable(sovra_con):
    con = sovra_con
    con.execute("CREATE TABLE client(id INTEGER PRIMARY KEY, name VARCHAR)")
    con.execute("CREATE TABLE orders(order_no INTEGER PRIMARY KEY, amount INTEGER, client_id INTEGER NOT NULL)")
    con.execute("INSERT INTO client VALUES (1, 'x'), (2, 'y')")
    con.execute("INSERT INTO orders VALUES (10, 5, 1), (11, 7, 1), (12, 9, 2)")
    for function, args in [
        ("sovra_register_concept", ("Client", "client", "id", "")),
        ("sovra_register_concept", ("Order", "orders", "order_no", "")),
        ("sovra_register_property", ("Order", "amount", "amount")),
        ("sovra_register_property", ("Client", "name", "name")),
        ("sovra_register_fk", ("orders", "client_id", "client", "id")),
        ("sovra_register_relationship", ("Order", "client", "Client", "FK:client_id")),
    ]:
        con.execute(f"SELECT {function}({', '.join('?' for _ in args)});", list(args)).fetchall()
    text = query("[7,amount,,[1,amount,o]][7,who,,[0,c,Client]]", "", "[0,o,Order][0,c,Client[1,client,o]]")

    def count():
        return con.execute("SELECT sovra_asserted_key_compile_count()").fetchone()[0]

    before = count()
    sql = con.execute("SELECT sovra_compile_ast(?)", [text]).fetchone()[0]
    assert duckdb.get_table_names(sql) == {"orders"}
    assert sorted(con.execute(sql).fetchall()) == [(5, 1), (7, 1), (9, 2)]
    assert count() == before + 1
    con.execute("SET sovra_no_asserted_key_elimination=true")
    sql = con.execute("SELECT sovra_compile_ast(?)", [text]).fetchone()[0]
    con.execute("SET sovra_no_asserted_key_elimination=false")
    assert duckdb.get_table_names(sql) == {"orders", "client"}
    assert sorted(con.execute(sql).fetchall()) == [(5, 1), (7, 1), (9, 2)]
    assert count() == before + 1
    # Reading a column of the parent keeps the join and counts nothing.
    named = query("[7,name,,[1,name,c]]", "", "[0,o,Order][0,c,Client[1,client,o]]")
    assert rows(con, named) == [("x",), ("x",), ("y",)]
    assert count() == before + 1


def test_a_parent_reached_from_a_variable_only_negated_reads_its_key_from_the_child(sovra_con):
    """The child is mentioned only under not(), yet the parent's path reads it: both are the query's own
    rows, so the registered key stands in for the parent's join as anywhere else; the rows are the hand
    join's, with the removal on and off."""
    con = sovra_con
    con.execute("CREATE TABLE client(id INTEGER PRIMARY KEY, name VARCHAR)")
    con.execute("CREATE TABLE orders(order_no INTEGER PRIMARY KEY, amount INTEGER, client_id INTEGER NOT NULL)")
    con.execute("INSERT INTO client VALUES (1, 'x'), (2, 'y'), (3, 'z')")
    con.execute("INSERT INTO orders VALUES (10, 5, 1), (11, 7, 1), (12, 9, 2), (13, NULL, 2), (14, 3, 2)")
    for function, args in [
        ("sovra_register_concept", ("Client", "client", "id", "")),
        ("sovra_register_concept", ("Order", "orders", "order_no", "")),
        ("sovra_register_property", ("Order", "amount", "amount")),
        ("sovra_register_fk", ("orders", "client_id", "client", "id")),
        ("sovra_register_relationship", ("Order", "client", "Client", "FK:client_id")),
    ]:
        con.execute(f"SELECT {function}({', '.join('?' for _ in args)});", list(args)).fetchall()
    text = query("[7,who,,[0,c,Client]]", "[6,NOT,,[2,%3E,,[1,amount,o][5,,5]]]", "[0,o,Order][0,c,Client[1,client,o]]")
    oracle = sorted(con.execute("SELECT c.id FROM orders o JOIN client c ON c.id = o.client_id"
                                " WHERE NOT (o.amount > 5)").fetchall())
    assert oracle == [(1,), (2,)]
    sql = con.execute("SELECT sovra_compile_ast(?)", [text]).fetchone()[0]
    assert duckdb.get_table_names(sql) == {"orders"}
    assert sorted(con.execute(sql).fetchall()) == oracle
    con.execute("SET sovra_no_asserted_key_elimination=true")
    try:
        assert rows(con, text) == oracle
    finally:
        con.execute("SET sovra_no_asserted_key_elimination=false")


@pytest.mark.golden_printer  # the anti join's place in the printed FROM is the promise
def test_negated_bridge_call_is_an_anti_join_after_the_last_from_item(model_con):
    """The compiler writes NOT(EXISTS (SELECT 1 FROM "T" WHERE c)) among the top-level conditions as an
    ANTI JOIN of T after the FROM's last item; the FROM must accept a join appended there."""
    text = query(C_TITLE + "[7,dt,,[1,title,d]]", "[2,%3D,,[1,title,c][5,,%27acme%27]][6,NOT,,[14,rivals,c,[5,,d]]]",
                 "[0,c,Company][0,d,Company]")
    sql = model_con.execute("SELECT sovra_compile_ast(?)", [text]).fetchone()[0]
    assert "ANTI JOIN" in sql and "NOT(EXISTS" not in sql
    expected = [("acme", "acme"), ("acme", "gamma")]
    assert sorted(model_con.execute(sql).fetchall()) == expected
    assert rows(model_con, text) == expected
