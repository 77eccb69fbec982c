"""An aggregate written into the query's rows whose filter reads a table by name that its argument reads after
another: ``sum(tier.level + band.cap).where(p.age > band.cap)``. The aggregate is written filters first, and
each table joins the query's rows where it is first written: ``band`` before ``tier``. Answers against hand SQL
over the stored tables; then the same forms in the language, whose values only the aggregate's filters equate
are the values of its rows, and refused by name where something outside the aggregate reads them."""

import duckdb
import pytest

from kelvo_duckdb import Integer
from kelvo_duckdb.std import aggregates as agg
from answer_rows import plain_rows
from test_extension_compile import model_con, query, rows  # noqa: F401  (fixture and helpers)
# The model of people, companies and their staff.
from test_totals_over_members_of_optional_variables import firms  # noqa: F401

TABLES = ["CREATE TABLE tier(level INTEGER)", "INSERT INTO tier VALUES (1), (40)",
          "CREATE TABLE band(cap INTEGER)", "INSERT INTO band VALUES (32), (38), (NULL)"]
PEOPLE = "(SELECT id, name, age FROM person UNION ALL SELECT id, name, age FROM employee)"
KNOWS = "(SELECT src, tgt FROM knows UNION ALL SELECT src, tgt FROM employee_knows)"
NAME = "[1,name,p]"


def total(compared, name="sum"):
    """The aggregate of a tier's level plus a band's cap, over the rows whose `compared` (of p) exceeds the cap."""
    return (f"[6,{name},,[2,%2B,,[1,level,main.tier][1,cap,main.band]]"
            f"[11,,,[2,%3E,,[1,{compared},p][1,cap,main.band]]]]")


# name: (projections, grouping, the answer in SQL over the stored tables)
CASES = {
    "a total": (
        f"[7,s,,{total('age')}]", "[12,,,]",
        f"SELECT sum(t.level + b.cap) FILTER (WHERE p.age > b.cap) FROM {PEOPLE} p, tier t, band b"),
    "a total over members only it reads": (
        f"[7,s,,{total('knows')}]", "[12,,,]",
        f"SELECT sum(t.level + b.cap) FILTER (WHERE k.tgt > b.cap) FROM {PEOPLE} p JOIN {KNOWS} k ON k.src = p.id, "
        "tier t, band b"),
    "per name": (
        f"[7,n,,{NAME}][7,s,,{total('age')}]", f"[12,,,{NAME}]",
        f"SELECT p.name, sum(t.level + b.cap) FILTER (WHERE p.age > b.cap) FROM {PEOPLE} p, tier t, band b "
        "GROUP BY p.name"),
    "the largest, per name": (
        f"[7,n,,{NAME}][7,s,,{total('age', 'max')}]", f"[12,,,{NAME}]",
        f"SELECT p.name, max(t.level + b.cap) FILTER (WHERE p.age > b.cap) FROM {PEOPLE} p, tier t, band b "
        "GROUP BY p.name"),
}


def _hand(con, sql):
    return sorted(con.execute(sql).fetchall(), key=lambda row: tuple((v is None, str(v)) for v in row))


@pytest.mark.parametrize("case", CASES)
def test_the_aggregate_reads_the_tables_its_filter_names_first(model_con, case):
    projections, grouping, oracle = CASES[case]
    for statement in TABLES:
        model_con.execute(statement)
    text = query(projections, grouping=grouping)
    assert rows(model_con, text) == _hand(model_con, oracle)
    # A row written to a table afterwards is read by the next query.
    model_con.execute("INSERT INTO band VALUES (20)")
    assert rows(model_con, text) == _hand(model_con, oracle)


# The same shape in the language: value variables that only the aggregate's filters equate with a value are
# that value on each of the aggregate's rows, whichever of them its filters name first (each staff member's age,
# a pair of a company and its staff a row). name: (the items over c, v and w; hand SQL of the answer)
STAFF_AGES = "rel_company_staff_person AS r JOIN person AS p ON p.pid = r.target_id"
FORMS = {
    "a constant, then the member's value": (
        lambda c, v, w: [agg.sum(v + w).where(w == 1, v == c.staff.age)],
        f"SELECT sum(p.age + 1) FROM {STAFF_AGES}"),
    "the member's value, then a constant": (
        lambda c, v, w: [agg.sum(v + w).where(w == c.staff.age, v == 1)],
        f"SELECT sum(p.age + 1) FROM {STAFF_AGES}"),
    "beside the company's name": (
        lambda c, v, w: [c.cname, agg.max(v * w).where(w == 2, v == c.staff.age)],
        "SELECT c.cname, max(p.age * 2) FROM company AS c LEFT JOIN rel_company_staff_person AS r "
        "ON r.source_id = c.cid LEFT JOIN person AS p ON p.pid = r.target_id GROUP BY c.cname"),
}


@pytest.mark.parametrize("form", FORMS)
def test_values_only_an_aggregates_filters_equate_are_the_values_of_its_rows(firms, form):
    m, Person, Company, employs = firms
    c, v, w = Company.ref(), Integer.ref(), Integer.ref()
    items, sql = FORMS[form]
    got = m.select(*items(c, v, w)).to_df().itertuples(index=False)
    assert plain_rows(got) == plain_rows(m.con.execute(sql).fetchall())


@pytest.mark.parametrize("form", FORMS)
def test_such_a_value_read_outside_the_aggregate_is_refused_by_name(firms, form):
    m, Person, Company, employs = firms
    c, v, w = Company.ref(), Integer.ref(), Integer.ref()
    # Named as written: a value variable opened without a name is Integer.ref(), never the name made up for it.
    with pytest.raises(duckdb.Error, match=r"the primitive variable \"(<\w+ )?Integer\.ref\(\)>?\" is not bound; "
                                           r"equate it") as refused:
        m.where(v > 30).select(*FORMS[form][0](c, v, w)).to_df()
    assert "val_ref_" not in str(refused.value)
    # The model answers the next query.
    assert len(m.select(c.cname).to_df()) == 4
