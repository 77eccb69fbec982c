"""End-to-end compiles of aggregates, windows, ranking, CTE-backed and view concepts."""

import duckdb
import pytest


from test_extension_compile import _key, model_con, query, rows  # noqa: F401  (fixture and helpers)

P_NAME = "[7,pn,,[1,name,p]]"
G_EMPTY = "[12,,,]"
G_EMPLOYER = "[12,,,[1,employer,p]]"


def sort_keys(*keys):
    return "[6,sort_keys,," + "".join(f"[6,sort_key_{d},,{e}]" for d, e in keys) + "]"


AGE_DESC = sort_keys(("DESC", "[1,age,p]"))
AGE_ASC = sort_keys(("ASC", "[1,age,p]"))
HAS_AGE = "[8,IS NOT NULL,,[1,age,p]]"

WINDOW_CASES = [
    pytest.param(f"[6,rank,,{G_EMPTY}{AGE_DESC}]", [("ann", 3), ("bob", 1), ("eve", 2), ("cy", 4)], id="rank"),
    pytest.param(f"[6,row_number,,{G_EMPLOYER}{AGE_ASC}]", [("ann", 1), ("bob", 1), ("eve", 2), ("cy", 1)],
                 id="row-number-partitioned"),
    pytest.param(f"[6,cumsum_asc,,[1,age,p]{G_EMPTY}{AGE_ASC}]", [("ann", 30), ("bob", 105), ("eve", 65), ("cy", 105)],
                 id="cumsum"),
    pytest.param(f"[6,lag,,[1,name,p]{G_EMPTY}{AGE_ASC}[6,lag_offset,,[5,,1]][6,lag_default,,[5,,%27-%27]]]",
                 [("ann", "-"), ("bob", "eve"), ("eve", "ann"), ("cy", "bob")], id="lag-default"),
    pytest.param(f"[6,last_value,,[1,name,p]{G_EMPTY}{AGE_ASC}]", [("ann", "cy"), ("bob", "cy"), ("eve", "cy"), ("cy", "cy")],
                 id="last-value-whole-frame"),
    pytest.param(f"[6,count_over,,{G_EMPLOYER}]", [("ann", 2), ("bob", 1), ("eve", 2), ("cy", 1)], id="count-over"),
]


@pytest.mark.parametrize("window, expected", WINDOW_CASES)
def test_windows(model_con, window, expected):
    got = rows(model_con, query(P_NAME + f"[7,w,,{window}]"))
    assert sorted(got, key=str) == sorted(expected, key=str)


def test_grouped_top_k_and_distinct_ranks(model_con):
    model_con.execute("INSERT INTO person VALUES (4, 'dan', 40, 101, TRUE, NULL, NULL)")
    top = query(P_NAME, f"[6,top,1,{G_EMPLOYER}{AGE_DESC}]{HAS_AGE}")
    winners = rows(model_con, top)
    assert len(winners) == 2 and ("eve",) in winners and winners[0] in [("bob",), ("dan",)]
    ties = query(P_NAME, f"[6,top_distinct,1,{G_EMPLOYER}{AGE_DESC}]{HAS_AGE}")
    assert rows(model_con, ties) == [("bob",), ("dan",), ("eve",)]
    bottom = query(P_NAME, f"[6,bottom,1,{G_EMPTY}{AGE_DESC}]{HAS_AGE}")
    assert rows(model_con, bottom) == [("ann",)]
    sql = model_con.execute("SELECT sovra_compile_ast(?)", [query(P_NAME, f"[6,top,Parameter(k),{G_EMPTY}{AGE_DESC}]")]).fetchone()[0]
    # The count is a parameter the caller binds: the statement gives the k oldest (cy, of unknown
    # age, last).
    bound = sql
    hand = ("SELECT name FROM (SELECT name, age FROM person UNION ALL SELECT name, age FROM employee)"
            " ORDER BY age DESC NULLS LAST LIMIT $k")
    for k in (1, 3, 5):
        got = sorted(model_con.execute(bound, {"k": k}).fetchall())
        if k == 1:
            assert got in ([("bob",)], [("dan",)])
        else:
            assert got == sorted(model_con.execute(hand, {"k": k}).fetchall()), k


def test_grouping_rollup_distinct_and_chains(model_con):
    title_count = "[7,t,,[1,title,c]][7,n,,[6,count,,[0,p,Person]]]"
    rollup = query(title_count, "[14,employer,p,[5,,c]]", "[0,c,Company][0,p,Person]", grouping="[12,rollup,,[1,title,c]]")
    assert rows(model_con, rollup) == [("acme", 2), ("beta", 1), (None, 3)]
    # A constant grouping key is never written as a bare GROUP BY item.
    constant_key = query("[7,n,,[6,count,,[0,p,Person]]]", "", grouping="[12,,,[5,,1]]")
    assert rows(model_con, constant_key) == [(4,)]
    distinct = query("[6,distinct,,[7,e,,[1,employer,p]]]", HAS_AGE)
    assert rows(model_con, distinct) == [(100,), (101,)]
    chain = query(P_NAME + "[7,label,,[6,coalesce,,[1,employer,p][1,age,p][5,,0]]]")
    assert rows(model_con, chain) == [("ann", 100), ("bob", 101), ("cy", 0), ("eve", 100)]
    joined = query(
        "[7,names,,[6,string_join,,[1,name,p][6,string_join_sep,,[5,,%27%7C%27]]]]", "[2,%3C,,[1,age,p][5,,36]]"
    )
    assert sorted(rows(model_con, joined)[0][0].split("|")) == ["ann", "eve"]
    every = query("[7,n,,[6,count,,]][7,a,,[6,avg,,[1,age,p]]]")
    assert rows(model_con, every) == [(4, 35.0)]


def test_cte_backed_and_view_concepts(model_con):
    con = model_con
    for args in [("Adult", "adult_rows", "id", ""), ("Senior", "senior_view", "id", "")]:
        con.execute("SELECT sovra_register_concept(?, ?, ?, ?);", list(args)).fetchall()
    con.execute("SELECT sovra_mark_concept_synthetic(?);", ["Adult"]).fetchall()
    con.execute("SELECT sovra_register_property(?, ?, ?);", ["Adult", "label", "col_0"]).fetchall()
    con.execute("SELECT sovra_register_view(?, ?)", ["Senior", "SELECT id, name FROM person WHERE age >= 40"]).fetchall()
    cte_sql = "SELECT name AS col_0, id FROM person WHERE age >= 35 UNION ALL SELECT name, id FROM employee"
    cte = "[5,Adult," + "".join(c if c.isalnum() or c in "_.-~/" else "%%%02X" % ord(c) for c in cte_sql) + "]"
    text = f"[9,,,[10,,,[7,l,,[1,label,a]]][11,,,][12,,,][13,,,[0,a,Adult]][15,,,{cte}]]"
    assert rows(con, text) == [("bob",), ("eve",)]
    assert rows(con, query("[7,n,,[1,name,s]]", "", "[0,s,Senior]")) == [("bob",)]
    # Without a CTE of its name, a synthetic concept reads the database object of its table name.
    con.execute("CREATE VIEW adult_rows AS SELECT name AS col_0, id FROM person WHERE age = 30")
    assert rows(con, query("[7,l,,[1,label,a]]", "", "[0,a,Adult]")) == [("ann",)]
    assert rows(con, query("[7,n,,[6,count,,[0,a,Adult]]]", "", "[0,a,Adult]")) == [(1,)]


KNOWS_SOMEBODY = "[6,count,,[0,q,Person][11,,,[14,knows,p,[5,,q]]][12,,,[0,p,Person]]]"
EXISTS_CASES = [
    pytest.param(f"[2,%21%3D,,{KNOWS_SOMEBODY}[5,,0]]", "[0,p,Person][0,q,Person]", [("ann",), ("bob",), ("eve",)],
                 id="exists"),
    pytest.param(f"[2,%3D%3D,,{KNOWS_SOMEBODY}[5,,0]]", "[0,p,Person][0,q,Person]", [("cy",)], id="not-exists"),
    pytest.param("[2,%3D%3D,,[6,count,,[0,c,Company[1,employer,p]][11,,,[2,%3D,,[1,title,c][5,,%27acme%27]]]"
                 "[12,,,[0,p,Person]]][5,,0]]", "[0,p,Person]", [("bob",), ("cy",)], id="not-exists-through-path"),
    pytest.param("[2,%21%3D,,[6,count,,[1,nickname,p][12,,,[0,p,Person]]][5,,0]]", "[0,p,Person]",
                 [(1,), (10,), (2,)], id="count-of-values-stays-aggregate"),
]


@pytest.mark.parametrize("condition, sources, expected", EXISTS_CASES)
def test_count_compared_with_zero(model_con, condition, sources, expected):
    grouped = "nickname" in condition
    text = query("[7,id,,[0,p,Person]]" if grouped else P_NAME, condition, sources,
                 grouping="[12,,,[0,p,Person]]" if grouped else "[12,,,]")
    assert rows(model_con, text) == expected
    # Each entity once however many rows meet it: ann knows bob a second time, and cy's only acquaintance
    # (99) is a person no table holds, so cy still knows nobody.
    model_con.execute("INSERT INTO knows VALUES (1, 2, 2022), (1, 2, 2023), (3, 99, 2022)")
    model_con.execute("INSERT INTO nick VALUES (1, 'annie')")
    assert rows(model_con, text) == expected


def test_aggregate_per_other_keys_and_embedded_projection(model_con):
    model_con.execute("INSERT INTO person VALUES (4, 'dan', 50, 101, TRUE, NULL, NULL)")
    text = query(
        "[7,t,,[1,title,c]][7,a,,[1,active,p]][7,n,,[6,count,,[0,p,Person]]]"
        "[7,per_active,,[6,count,,[0,p,Person][12,,,[1,active,p]]]]",
        "[14,employer,p,[5,,c]]",
        "[0,c,Company][0,p,Person]",
        grouping="[12,,,[1,title,c][1,active,p]]",
    )
    assert rows(model_con, text) == [("acme", True, 2, 3), ("beta", False, 1, 1), ("beta", True, 1, 3)]
    ages = query("[7,a,,[1,age,q]]", "[8,IS NOT NULL,,[1,age,q]]", "[0,q,Person]")
    counted = query(P_NAME + f"[7,n,,[6,count,,{ages}]][7,top,,[6,max,,{ages}]]", "[2,%3D,,[1,age,p][5,,30]]")
    assert rows(model_con, counted) == [("ann", 4, 50)]
    oldest = query("[7,m,,[6,max,,[1,age,q]]]", "", "[0,q,Person]")
    text = query(P_NAME + f"[7,oldest,,{oldest}]", "[2,%3D,,[1,age,p][5,,30]]")
    assert rows(model_con, text) == [("ann", 50)]


def test_scalar_aggregate_in_a_filter(model_con):
    above_average = query(P_NAME, "[2,%3E,,[1,age,p][6,avg,,[1,age,p][5,sovra_scalar_agg,true]]]")
    assert rows(model_con, above_average) == [("bob",)]


AVG_AGE = "[6,avg,,[1,age,p][5,sovra_scalar_agg,true]]"
MAX_TITLE = "[6,max,,[1,title,c][5,sovra_scalar_agg,true]]"
OPTIONAL_EMPLOYER = "[0,p,Person][0,c,Company[1,employer,p][5,optional,true]]"
AGES = "(SELECT id, name, age, employer_id FROM person UNION ALL SELECT id, name, age, employer_id FROM employee)"
EMPLOYED = f"{AGES} p LEFT JOIN company c ON p.employer_id = c.id"

# A scalar aggregate ranges over the query's rows as they stand once its items are written: beside an
# optional variable it totals the rows that keep a missing company.
SCALAR_BESIDE_OPTIONAL = [
    pytest.param("[7,pn,,[1,name,p]][7,ct,,[1,title,c]]", f"[2,%3E,,[1,age,p]{AVG_AGE}]",
                 f"SELECT p.name, c.title FROM {EMPLOYED} WHERE p.age > (SELECT avg(age) FROM {AGES})",
                 id="filter-on-the-required-variable"),
    pytest.param(f"[7,pn,,[1,name,p]][7,ct,,[1,title,c]][7,top,,{MAX_TITLE}]", "",
                 f"SELECT p.name, c.title, (SELECT max(c.title) FROM {EMPLOYED}) FROM {EMPLOYED}",
                 id="total-of-the-optional-variable"),
]


@pytest.mark.parametrize("projections, filters, reference", SCALAR_BESIDE_OPTIONAL)
def test_scalar_aggregate_beside_an_optional_variable(model_con, projections, filters, reference):
    expected = sorted(model_con.execute(reference).fetchall(), key=_key)
    assert rows(model_con, query(projections, filters, OPTIONAL_EMPLOYER)) == expected


EMPLOYER_NAME = "[7,e,,[1,employer,p]][7,n,,[1,name,p]]"
BY_EMPLOYER_NAME = "[12,,,[1,employer,p][1,name,p]]"
PER_EMPLOYER_OVER_TIERS = f"FROM {AGES} p2 CROSS JOIN tier t2 WHERE p2.employer_id IS NOT DISTINCT FROM p.employer_id"

# An aggregate per other keys than the query's ranges over the query's rows of those keys, a table read by
# name among its sources: its own rows join the table, however many rows of it the query's row stands beside.
PER_KEY_OVER_A_TABLE = [
    pytest.param("[6,sum,,[1,level,main.tier][12,,,[1,employer,p]]]",
                 f"(SELECT sum(t2.level) {PER_EMPLOYER_OVER_TIERS})", id="argument"),
    pytest.param("[6,count,,[0,p,Person][11,,,[2,%3E,,[1,level,main.tier][5,,5]]][12,,,[1,employer,p]]]",
                 f"(SELECT count(p2.id) FILTER (WHERE t2.level > 5) {PER_EMPLOYER_OVER_TIERS})", id="filter"),
]


@pytest.mark.parametrize("aggregate, reference", PER_KEY_OVER_A_TABLE)
def test_aggregate_per_other_keys_over_a_table_read_by_name(model_con, aggregate, reference):
    model_con.execute("CREATE TABLE tier(level INTEGER)")
    model_con.execute("INSERT INTO tier VALUES (1), (40)")
    text = query(f"{EMPLOYER_NAME}[7,s,,{aggregate}]", grouping=BY_EMPLOYER_NAME)
    oracle = (f"SELECT p.employer_id, p.name, {reference} FROM {AGES} p CROSS JOIN tier t "
              "GROUP BY p.employer_id, p.name")
    assert rows(model_con, text) == sorted(model_con.execute(oracle).fetchall(), key=_key)
    model_con.execute("INSERT INTO tier VALUES (7)")
    assert rows(model_con, text) == sorted(model_con.execute(oracle).fetchall(), key=_key)


SUM_AGE = "[6,sum,,[1,age,p][5,sovra_scalar_agg,true]]"
LEVEL = "[1,level,main.tier]"
WITH_TIERS = f"{AGES} p CROSS JOIN tier t"

# A table read by name that only a part beside a scalar aggregate reads is one of the query's sources like
# any other: the query's rows, and the rows the aggregate totals, range over it.
SCALAR_BESIDE_A_TABLE = [
    pytest.param(f"{P_NAME}[7,x,,[2,%2B,,{LEVEL}{SUM_AGE}]]", "", "",
                 f"SELECT p.name, t.level + (SELECT sum(p.age) FROM {WITH_TIERS}) FROM {WITH_TIERS}",
                 id="item"),
    pytest.param(f"{P_NAME}[7,top,,[6,max,,{LEVEL}[5,sovra_scalar_agg,true]]]", "", "",
                 f"SELECT p.name, (SELECT max(t.level) FROM {WITH_TIERS}) FROM {WITH_TIERS}",
                 id="aggregate-argument"),
    pytest.param(P_NAME, f"[2,%3E,,{LEVEL}[6,avg,,[1,age,p][5,sovra_scalar_agg,true]]]", "",
                 f"SELECT p.name FROM {WITH_TIERS} WHERE t.level > (SELECT avg(p.age) FROM {WITH_TIERS})",
                 id="filter"),
    pytest.param(P_NAME, "", f"[16,,,[6,sort_key_DESC,,[2,-,,{LEVEL}{SUM_AGE}]]]",
                 f"SELECT p.name FROM {WITH_TIERS}", id="sort-key"),
]


@pytest.mark.parametrize("projections, filters, options, reference", SCALAR_BESIDE_A_TABLE)
def test_scalar_aggregate_beside_a_table_read_by_name(model_con, projections, filters, options, reference):
    model_con.execute("CREATE TABLE tier(level INTEGER)")
    model_con.execute("INSERT INTO tier VALUES (1), (40)")
    text = query(projections, filters, options=options)
    expected = sorted(model_con.execute(reference).fetchall(), key=_key)
    assert rows(model_con, text) == expected
    # A row written to the table afterwards is read by the next query.
    model_con.execute("INSERT INTO tier VALUES (7)")
    assert rows(model_con, text) == sorted(model_con.execute(reference).fetchall(), key=_key)


# An item beside a scalar aggregate that would join rows of its own (a multi-valued member, a condition
# in an optional variable's join) would change the rows the aggregate totals: refused, naming the remedy.
SCALAR_JOINING_ROWS = [
    pytest.param("[7,pn,,[1,name,p]][7,ct,,[1,title,c]]", f"[2,%3D,,[1,title,c]{MAX_TITLE}]", OPTIONAL_EMPLOYER,
                 id="condition-in-an-optional-join"),
    pytest.param(f"[7,pn,,[1,name,p]][7,t,,[2,%2B,,[1,rating,p[5,,2020]]{AVG_AGE}]]", "", "[0,p,Person]",
                 id="value-member"),
    pytest.param(f"[7,pn,,[1,name,p]][7,t,,[2,%2B,,[1,staff,c]{AVG_AGE}]]", "", OPTIONAL_EMPLOYER,
                 id="member-of-an-optional-variable"),
]


@pytest.mark.parametrize("projections, filters, sources", SCALAR_JOINING_ROWS)
def test_scalar_aggregate_beside_rows_of_its_own(model_con, projections, filters, sources):
    with pytest.raises(duckdb.Error, match="select the aggregate and that value as two items"):
        model_con.execute("SELECT sovra_compile_ast(?)", [query(projections, filters, sources)])
    # The statement after the refusal runs.
    assert rows(model_con, query("[7,pn,,[1,name,p]]", f"[2,%3E,,[1,age,p]{AVG_AGE}]")) == [("bob",)]


def names_where(*conditions):
    return query("[7,n,,[1,name,p]]", "".join(conditions))


UNDER_35 = names_where("[2,%3C,,[1,age,p][5,,35]]")
FROM_35 = names_where("[2,%3E%3D,,[1,age,p][5,,35]]")
UP_TO_40 = names_where("[2,%3C%3D,,[1,age,p][5,,40]]")
SET_CASES = [
    pytest.param("", UNDER_35 + FROM_35, [("ann",), ("bob",), ("eve",)], id="union"),
    pytest.param("UNION%20ALL", names_where("[2,%3D,,[1,age,p][5,,40]]") + FROM_35 + UNDER_35,
                 [("ann",), ("bob",), ("bob",), ("eve",)], id="union-all"),
    pytest.param("INTERSECT", UP_TO_40 + names_where("[2,%3E,,[1,age,p][5,,39]]"), [("bob",)], id="intersect"),
    pytest.param("EXCEPT", UP_TO_40 + names_where("[2,%3E,,[1,age,p][5,,31]]"), [("ann",)], id="except"),
    pytest.param("UNION", "[10,,,[7,who,,[1,n,union_1]]]" + UNDER_35 + FROM_35, [("ann",), ("bob",), ("eve",)],
                 id="outer-projection"),
]


@pytest.mark.parametrize("operator, members, expected", SET_CASES)
def test_set_operations(model_con, operator, members, expected):
    assert rows(model_con, f"[17,,{operator},{members}]") == expected


def lit(text):
    return "[5,," + "".join(c if c.isalnum() or c in "_.-~/" else "%%%02X" % ord(c) for c in text) + "]"


def s(text):
    return lit("'" + text.replace("'", "''") + "'")


FUNCTION_CASES = [
    ("clip", lit("15") + lit("0") + lit("10"), 10),
    ("maximum", lit("3") + lit("7"), 7),
    ("minimum", lit("3") + lit("7"), 3),
    ("isclose", lit("1.0") + lit("1.0000000001"), True),
    ("bitwise_and", lit("6") + lit("3"), 2),
    ("bitwise_or", lit("6") + lit("3"), 7),
    ("bitwise_xor", lit("6") + lit("3"), 5),
    ("bitwise_not", lit("0"), -1),
    ("bitwise_shift_left", lit("1") + lit("3"), 8),
    ("bitwise_shift_right", lit("8") + lit("3"), 1),
    ("strip", s("  x  "), "x"),
    ("regex_match", s("abc") + s("ab"), True),
    # regex_match finds a match anywhere; the anchored form is regex_match_anchored.
    ("regex_match", s("xabc") + s("ab"), True),
    ("regex_match_anchored", s("xabc") + s("ab"), False),
    ("regex_search", s("xabc") + s("ab"), True),
    ("regex_fullmatch", s("abc") + s("ab"), False),
    ("regex_match_anchored", s("abc") + s("a.c"), True),
    ("regex_findall", s("a1b22") + s("[0-9]+"), ["1", "22"]),
    ("regex_sub", s("a1b2") + s("[0-9]") + s("#"), "a#b#"),
    ("try_cast", s("12") + s("INTEGER"), 12),
    ("decimal", s("1.257") + lit("5") + lit("2"), __import__("decimal").Decimal("1.26")),
    ("float", s("2.5"), 2.5),
    ("parse_int64", s("42"), 42),
    ("uuid_to_string", "[6,parse_uuid,," + s("00000000-0000-0000-0000-000000000001") + "]",
     "00000000-0000-0000-0000-000000000001"),
    ("days", lit("2"), __import__("datetime").timedelta(days=2)),
    ("struct_pack", s("a") + lit("1"), {"a": 1}),
    ("like", s("abc") + s("a%"), True),
    ("ilike", s("ABC") + s("a%"), True),
    ("glob", s("abc") + s("a*"), True),
    ("log", lit("1"), 0.0),
    ("startswith", s("abc") + s("ab"), True),
    ("endswith", s("abc") + s("bc"), True),
    ("join", s("-") + s("a") + s("b"), "a-b"),
]


@pytest.mark.parametrize("name, args, expected", FUNCTION_CASES, ids=[f"{c[0]}-{i}" for i, c in enumerate(FUNCTION_CASES)])
def test_functions_with_own_rules(model_con, name, args, expected):
    text = f"[9,,,[10,,,[7,v,,[6,{name},,{args}]]][11,,,][12,,,][13,,,][15,,,]]"
    assert rows(model_con, text) == [(expected,)]


def test_keyword_functions(model_con):
    text = "[9,,,[10,,,[7,d,,[6,current_date,,]][7,u,,[6,urand,,]]][11,,,][12,,,][13,,,][15,,,]]"
    (today, random_value), = model_con.execute(f'SELECT * FROM "sovra_query_{text}"').fetchall()
    assert today is not None and 0 <= random_value < 1
