"""Entities whose look-up points into the same load (an employee's boss among the frame's employees).

Such a load writes the entities, then the links; a look-up that matches no
row of the table or the frame refuses the whole load, which writes nothing.
Shapes whose links cannot be set after the entities are refused with a
message that says how to write them. Links are checked against a pandas
merge of the frame with itself (and the rows stored before).
"""

import pandas as pd
import pytest

from kelvo_duckdb.types import Integer, String


@pytest.fixture
def staff(sovra_model):
    m = sovra_model
    Employee = m.Concept("Employee", identify_by={"name": String})
    m.Property(f"{Employee} has {Integer:grade}")
    m.Property(f"{Employee} reports to {Employee:boss}")
    return m, Employee


def stored(m):
    return sorted(m.con.execute("SELECT name, grade, COLUMNS('^boss') FROM employee").fetchall(), key=repr)


def oracle(before, frame):
    """Rows after the load: the stored ones, then each frame row with its boss's key found among all rows."""
    rows = [(n, g, b) for n, g, b in before]
    known = {n for n, _, _ in before}
    new = frame[~frame["name"].isin(known)]
    everyone = set(known) | set(new["name"])
    for name, grade, boss in new[["name", "grade", "boss"]].itertuples(index=False):
        boss = None if pd.isna(boss) else boss
        assert boss is None or boss in everyone
        rows.append((name, int(grade), boss))
    return sorted(rows, key=repr)


CASES = [
    pytest.param([], {"name": ["a", "b", "c", "d"], "grade": [1, 2, 3, 3], "boss": [None, "a", "b", "b"]},
                 id="a chain inside the frame"),
    pytest.param([], {"name": ["d", "c", "b", "a"], "grade": [3, 3, 2, 1], "boss": ["b", "b", "a", None]},
                 id="bosses after their reports"),
    pytest.param([], {"name": ["a", "b"], "grade": [1, 1], "boss": ["b", "a"]}, id="a cycle of two"),
    pytest.param([], {"name": ["a"], "grade": [1], "boss": ["a"]}, id="one's own boss"),
    pytest.param([("z", 9, None)], {"name": ["a", "b"], "grade": [1, 2], "boss": ["z", "a"]},
                 id="bosses stored before and in the frame"),
]


@pytest.mark.parametrize("before, frame", CASES)
def test_a_load_that_looks_up_its_own_rows_writes_entities_and_links(staff, before, frame):
    m, Employee = staff
    for name, grade, boss in before:
        m.define(Employee.new(name=name, grade=grade))
    m.flush_pending_rules()
    frame = pd.DataFrame(frame)
    rows = m.data(frame)
    m.define(Employee.new(name=rows.name, grade=rows.grade, boss=Employee.lookup(name=rows.boss)))
    m.flush_pending_rules()
    assert stored(m) == oracle(before, frame)
    # The links are entities: the language follows them.
    e = Employee.ref()
    got = m.select(e.name, e.boss.name).to_df()
    pairs = sorted((n, b) for n, b in got.itertuples(index=False) if b is not None and not pd.isna(b))
    assert pairs == sorted((n, b) for n, _, b in oracle(before, frame) if b is not None)


def test_a_boss_found_nowhere_refuses_the_whole_load(staff):
    m, Employee = staff
    rows = m.data(pd.DataFrame({"name": ["a", "b"], "grade": [1, 2], "boss": [None, "nobody"]}))
    with pytest.raises(Exception, match="'nobody'") as err:
        m.define(Employee.new(name=rows.name, grade=rows.grade, boss=Employee.lookup(name=rows.boss)))
    assert "Please report this" not in str(err.value)
    assert stored(m) == []


def test_a_self_reference_the_load_cannot_key_is_refused_with_the_way_to_write_it(sovra_model):
    m = sovra_model
    Team = m.Concept("Team", identify_by={"name": String})
    m.Property(f"{Team} inside {Team:parent}")
    rows = m.data(pd.DataFrame({"n": ["a", "b", "b"], "p": [None, "a", "a"]}))
    with pytest.raises(Exception, match=r"two define\(\) calls") as err:
        m.define(Team.new(name=rows.n, parent=Team.lookup(name=rows.p)))
    assert "Team.new" in str(err.value)
    assert m.con.execute("SELECT count(*) FROM team").fetchone()[0] == 0
    # The way the message gives works.
    first = m.data(pd.DataFrame({"n": ["a", "b"], "p": [None, "a"]}))
    m.define(Team.new(name=first.n))
    m.define(Team.lookup(name=first.n).parent(Team.lookup(name=first.p)))
    m.flush_pending_rules()
    assert sorted(m.con.execute("SELECT name, COLUMNS('^parent') FROM team").fetchall(), key=repr) == [("a", None), ("b", "a")]
