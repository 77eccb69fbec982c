"""Every kept answer follows a random interleaving of writers inside and outside ``m.con``.

Statements through ``m.con`` (writes, reads fetched or left open, a failing INSERT, a temporary
table, transactions committed and rolled back) are shuffled with writes the wrapper never sees (a
second connection or a raw cursor, DuckDB's appender, a relation's insert) and with queries: a join,
a plain read, a total per group and a rule's closure. Each answer is checked when it is asked,
against plain SQL on the other connection and NetworkX, so a kept answer that misses one write in
the series shows at the step that reads it.
"""

import random

import duckdb
import pandas as pd
import pytest
from town_roads import ROAD_TABLE, closure_of, town_roads

from kelvo_duckdb import Integer, Model
from kelvo_duckdb.std import aggregates as agg

DEPTS = [1, 2, 3]
ROADS = [(1, 2), (2, 3), (3, 4)]


def _model(path):
    m = Model(db_path=path) if path else Model()
    Dept = m.Concept("Dept", identify_by={"id": Integer})
    Emp = m.Concept("Emp", identify_by={"id": Integer})
    m.Property(f"{Emp} works in {Dept:dept}")
    m.define(Dept.new(id=m.data(pd.DataFrame({"id": DEPTS})).id))
    staff = m.data(pd.DataFrame({"id": [10, 11, 12], "dept": [1, 2, 3]}))
    m.define(Emp.new(id=staff.id, dept=Dept.lookup(id=staff.dept)))
    closure = town_roads(m, ROADS, 6)
    e, d = Emp.ref(), Dept.ref()
    queries = {
        "join": m.where(e.dept == d).select(e.id, d.id),
        "plain": m.select(e.id),
        "per group": m.where(e.dept == d).select(d.id, agg.count(e).per(d)),
        "closure": closure,
    }
    return m, queries


def _truth(name, other):
    if name == "join":
        sql = "SELECT e.id, d.id FROM emp e JOIN dept d ON d.id = e.dept_id"
    elif name == "plain":
        sql = "SELECT id FROM emp"
    elif name == "per group":
        sql = "SELECT d.id, count(*) FROM emp e JOIN dept d ON d.id = e.dept_id GROUP BY d.id"
    else:
        return closure_of(other.execute(f"SELECT source_id, target_id FROM {ROAD_TABLE}").fetchall())
    return sorted(tuple(int(v) for v in row) for row in other.execute(sql).fetchall())


def _rows(frame):
    return sorted(tuple(int(v) for v in row) for row in frame.itertuples(index=False))


class _Writers:
    """The steps a run draws from; ``other`` reaches the database past the wrapper."""

    def __init__(self, m, other, rnd):
        self.m, self.other, self.rnd = m, other, rnd
        self.columns = [r[0] for r in other.execute("DESCRIBE emp").fetchall()]
        self.next_id = 100

    def _emp_frame(self):
        self.next_id += 1
        row = {c: None for c in self.columns}
        row["id"] = self.next_id
        row["dept_id"] = self.rnd.choice(DEPTS + [99])  # 99: an employee of no stored department
        return pd.DataFrame([row], columns=self.columns).astype({"id": "int64", "dept_id": "int64"})

    def _insert(self, con):
        frame = self._emp_frame()  # noqa: F841 (read by name below)
        con.execute("INSERT INTO emp SELECT * FROM frame")

    def _road(self, con):
        s, t = self.rnd.sample(range(1, 7), 2)
        con.execute(f"INSERT INTO {ROAD_TABLE} (source_id, target_id) SELECT ?, ? "
                    f"WHERE NOT EXISTS (SELECT 1 FROM {ROAD_TABLE} WHERE source_id = ? AND target_id = ?)",
                    [s, t, s, t])

    def steps(self):
        m, other, rnd = self.m, self.other, self.rnd

        def failing():
            with pytest.raises(duckdb.Error):
                m.con.execute("INSERT INTO emp (id) VALUES ('not a number')")

        def transaction(end):
            m.con.execute("BEGIN")
            self._insert(m.con)
            m.con.execute(end)

        return {
            "m.con insert": lambda: self._insert(m.con),
            "m.con update": lambda: m.con.execute(
                "UPDATE emp SET dept_id = ? WHERE id = (SELECT max(id) FROM emp)", [rnd.choice(DEPTS + [99])]),
            "m.con delete": lambda: m.con.execute("DELETE FROM emp WHERE id = (SELECT max(id) FROM emp) AND id > 12"),
            "m.con road": lambda: self._road(m.con),
            "m.con road gone": lambda: m.con.execute(
                f"DELETE FROM {ROAD_TABLE} WHERE source_id = ?", [rnd.randint(1, 6)]),
            "m.con read": lambda: m.con.execute("SELECT count(*) FROM emp").fetchall(),
            "m.con read as frame": lambda: m.con.execute("SELECT * FROM dept").df(),
            "m.con read left open": lambda: m.con.execute("SELECT * FROM emp"),
            "m.con failing": failing,
            "m.con temporary table": lambda: (m.con.execute("CREATE TEMP TABLE IF NOT EXISTS scratch (a INT)"),
                                              m.con.execute("INSERT INTO scratch VALUES (1)")),
            "m.con committed": lambda: transaction("COMMIT"),
            "m.con rolled back": lambda: transaction("ROLLBACK"),
            "outside insert": lambda: self._insert(other),
            "outside update": lambda: other.execute(
                "UPDATE emp SET dept_id = 99 WHERE id = (SELECT min(id) FROM emp)"),
            "outside road": lambda: self._road(other),
            "outside read": lambda: other.execute("SELECT count(*) FROM emp").fetchall(),
            "appender": lambda: m.con.append("emp", self._emp_frame()),
            "relation insert": lambda: m.con.raw_connection.from_df(self._emp_frame()).insert_into("emp"),
        }


@pytest.mark.parametrize("seed", range(6))
@pytest.mark.parametrize("storage", ["memory", "file"])
def test_every_answer_follows_an_interleaving_of_writers_inside_and_outside_m_con(storage, seed, tmp_path):
    path = str(tmp_path / "interleaved.duckdb") if storage == "file" else None
    m, queries = _model(path)
    if path is None:
        other = m.con.raw_connection.cursor()
    else:
        other = duckdb.connect(path, config={"allow_unsigned_extensions": "true"})
    rnd = random.Random(seed)
    steps = _Writers(m, other, rnd).steps()
    draws = list(steps) + [f"query {name}" for name in queries] * 3
    done = []
    try:
        for _ in range(70):
            step = rnd.choice(draws)
            done.append(step)
            if step.startswith("query "):
                name = step[len("query "):]
                assert _rows(queries[name].to_df()) == _truth(name, other), done[-10:]
            else:
                steps[step]()
        for name, query in queries.items():
            assert _rows(query.to_df()) == _truth(name, other), done[-10:]
    finally:
        other.close()
        m.close()
