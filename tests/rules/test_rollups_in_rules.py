"""A rule stated on a rolled-up query: ``m.where(...).rollup(c.sector).define(...)``.

A rule holds its heads for each binding of its ``where(...)`` conditions; the subtotal and grand-total rows of
a rollup are no such binding, so a rollup there would be dropped without a word. The call is refused, names
itself and says what to write, and defines nothing: what the model answers afterwards is what its facts give,
and the same rule without ``rollup(...)`` is then defined and derives the rows enumerated from the facts.
"""

import pandas as pd
import pytest

from kelvo_duckdb.std import aggregates as agg
from kelvo_duckdb.types import Integer, String

COMPANIES = pd.DataFrame({"cid": [1, 2, 3, 4], "sector": ["x", "x", "y", "z"], "size": [10, 20, 30, 40]})


@pytest.fixture
def firms(sovra_extension_path):
    from kelvo_duckdb.model import Model

    m = Model("rollups_in_rules")
    Company = m.Concept("Company", identify_by={"cid": Integer})
    m.Property(f"{Company} in sector {String:sector}")
    m.Property(f"{Company} of size {Integer:size}")
    m.Property(f"{Company} marked {String:mark}")
    Sector = m.Concept("Sector", identify_by={"name": String})
    m.Property(f"{Sector} holding {Integer:firms}")
    m.define(*[Company.new(cid=int(r.cid), sector=r.sector, size=int(r.size)) for r in COMPANIES.itertuples()])
    return m, Company, Sector


def _marked(m, Company):
    c = Company.ref()
    frame = m.where(c.mark == "big").select(c.cid).to_df()
    return sorted(int(v) for v in frame.iloc[:, 0])


def _sectors(m, Sector):
    s = Sector.ref()
    frame = m.select(s.name, s.firms).to_df()
    return sorted((str(a), int(b)) for a, b in frame.itertuples(index=False))


BIG = sorted(int(cid) for cid in COMPANIES[COMPANIES["size"] > 15]["cid"])
SECTORS = sorted((str(name), int(n)) for name, n in COMPANIES.groupby("sector").size().items())

CASES = {
    # name: (the rule's query over c; the keys it is rolled up by; the rule's head over c and Sector; which
    # answer it changes; that answer with the rule, enumerated from the facts (none without it))
    "a value of each binding, rolled up by a value": (
        lambda m, c: m.where(c.size > 15), lambda c: [c.sector], lambda c, Sector: c.mark("big"), "marked", BIG),
    "a value of each binding, rolled up by nothing": (
        lambda m, c: m.where(c.size > 15), lambda c: [], lambda c, Sector: c.mark("big"), "marked", BIG),
    "an entity holding a total of its key": (
        lambda m, c: m.where(c.size > 0), lambda c: [c.sector],
        lambda c, Sector: Sector.new(name=c.sector, firms=agg.count(c).per(c.sector)), "sectors", SECTORS),
    "a write of no condition": (
        lambda m, c: m.where(), lambda c: [c.sector], lambda c, Sector: Sector.new(name="all", firms=4),
        "sectors", [("all", 4)]),
}


@pytest.mark.parametrize("case", list(CASES))
def test_a_rolled_up_rule_is_refused_and_defines_nothing(firms, case):
    m, Company, Sector = firms
    query, keys, head, read, after = CASES[case]
    answer = (lambda: _marked(m, Company)) if read == "marked" else (lambda: _sectors(m, Sector))
    c = Company.ref()
    with pytest.raises(ValueError, match=r"where\(\.\.\.\)\.rollup\(\.\.\.\)\.define\(\.\.\.\)") as refusal:
        query(m, c).rollup(*keys(c)).define(head(c, Sector))
    assert "Nothing was defined" in str(refusal.value) and "Drop .rollup(...)" in str(refusal.value)
    assert answer() == []
    # The same rule without the rollup is defined, and derives what the facts give.
    c = Company.ref()
    query(m, c).define(head(c, Sector))
    assert answer() == after
