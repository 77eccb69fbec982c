"""A chain of filtered values (``(m.where(<cond>).select("old") | m.where(<cond>).select("mid") | "other")``)
is a value of each row: compared in a condition it is a condition on the rows, in the query's filters, inside a
negation and inside a count compared with zero, beside a condition on the groups. Answers against pandas.
"""

import warnings

import pandas as pd
import pytest

from kelvo_duckdb.model import Model
from kelvo_duckdb.semantic_helpers import not_
from kelvo_duckdb.std import aggregates as agg
from kelvo_duckdb.types import Integer

PEOPLE = pd.DataFrame({"pid": [1, 2, 3, 4], "age": [50, 40, 20, 38], "boss": [None, 1, 1, 2]})


def band_of(age):
    return "old" if age > 45 else "mid" if age > 35 else "other"


@pytest.fixture(scope="module")
def staff(sovra_extension_path):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        m = Model("value_chains_in_conditions")
    Person = m.Concept("Person", identify_by={"pid": Integer})
    m.Property(f"{Person} has {Integer:age}")
    m.Property(f"{Person} reports to {Person:boss}")
    for row in PEOPLE.itertuples(index=False):  # each boss before the people reporting to them
        if pd.isna(row.boss):
            m.define(Person.new(pid=row.pid, age=row.age))
        else:
            m.define(Person.new(pid=row.pid, age=row.age, boss=Person.lookup(pid=int(row.boss))))
    yield m, Person
    m.con.close()


def band(m, p):
    return m.where(p.age > 45).select("old") | m.where(p.age > 35).select("mid") | "other"


def _bands():
    return PEOPLE.assign(band=PEOPLE.age.map(band_of))


def _reports(bands, wanted):
    # The bosses with a report of the wanted band.
    return set(bands.merge(bands, left_on="boss", right_on="pid", suffixes=("", "_boss"))
               .query("band == @wanted").pid_boss)


CASES = [
    pytest.param(lambda m, P: (lambda p: m.where(band(m, p) == "mid").select(p.pid))(P.ref()),
                 lambda b: set(b[b.band == "mid"].pid), id="in-the-filters"),
    pytest.param(lambda m, P: (lambda p, r: m.where(p, not_(r.boss == p, band(m, r) == "mid")).select(p.pid))(
        P.ref(), P.ref()),
                 lambda b: set(b.pid) - _reports(b, "mid"), id="inside-a-negation"),
    pytest.param(lambda m, P: (lambda p, r: m.where(agg.count(r).where(r.boss == p, band(m, r) == "other") == 0)
                               .select(p.pid))(P.ref(), P.ref()),
                 lambda b: set(b.pid) - _reports(b, "other"), id="inside-a-count-compared-with-zero"),
    pytest.param(lambda m, P: (lambda p, r: m.where(r.boss == p, band(m, p) != "other", agg.count(r).per(p) >= 1)
                               .select(p.pid))(P.ref(), P.ref()),
                 lambda b: set(b[b.band != "other"].pid) & set(b.boss.dropna().astype(int)),
                 id="beside-a-condition-on-the-groups"),
]


@pytest.mark.parametrize("question, want", CASES)
def test_a_chain_of_filtered_values_compared_in_a_condition_is_a_condition_on_each_row(staff, question, want):
    m, Person = staff
    got = question(m, Person).to_df()
    assert set(got.pid.tolist()) == want(_bands())
