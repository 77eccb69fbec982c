"""The solution and variable tables of a decision variable, the written-back column and the
variable's solved values after whole solves, in and out of the caller's transactions and with the
data changed between solves: all four name the same keys and values, and the values are an
optimum found by brute force over the data the table holds."""

import itertools
import warnings

import pytest

import kelvo_duckdb.std.aggregates as agg
from kelvo_duckdb.reasoners.prescriptive import Problem
from kelvo_duckdb.types import Float, Integer

WORKERS, TASKS, CAPACITY = 4, 3, 2


def brute_force_optimum(costs):
    """Least total cost giving every worker one task and every task at most CAPACITY workers."""
    best = None
    for choice in itertools.product(range(TASKS), repeat=WORKERS):
        if max(choice.count(t) for t in range(TASKS)) > CAPACITY:
            continue
        total = sum(costs[w * TASKS + t] for w, t in enumerate(choice))
        best = total if best is None else min(best, total)
    return best


@pytest.fixture
def assignment(sovra_model):
    m = sovra_model
    present = m.con.execute(
        "SELECT count(*) FROM duckdb_functions() WHERE function_name = 'sovra_solve_prescriptive'").fetchone()[0]
    if not present:
        pytest.skip("the loaded sovra extension has no sovra_solve_prescriptive table function yet")
    Pair = m.Concept("Pair", identify_by={"id": Integer})
    Pair.worker = m.Property(f"{Pair} has {Integer:worker}")
    Pair.task = m.Property(f"{Pair} has {Integer:task}")
    Pair.cost = m.Property(f"{Pair} has {Float:cost}")
    Pair.x = m.Property(f"{Pair} has {Float:x}")
    m.con.execute("INSERT INTO pair (id, worker, task, cost) SELECT w * ? + t, w, t, CAST((w * 7 + t * 5) % 9 AS DOUBLE) "
                  "FROM range(?) a(w), range(?) b(t)", [TASKS, WORKERS, TASKS])
    p = Problem(m)
    x = p.solve_for(Pair.x, type="bin")
    p.satisfy(agg.sum(Pair.x).per(Pair.worker) == 1)
    p.satisfy(agg.sum(Pair.x).per(Pair.task) <= CAPACITY)
    p.minimize(agg.sum(Pair.cost * Pair.x))
    return m, Pair, p, x


def _solve(m, p):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        p.solve()
    assert p.solve_info().termination_status == "OPTIMAL"


STEPS = {
    "solve": lambda m, p: _solve(m, p),
    # The cheapest pair of worker 0 becomes the dearest: the optimum moves.
    "reprice": lambda m, p: m.con.execute(
        "UPDATE pair SET cost = cost + 20 WHERE id = (SELECT arg_min(id, cost) FROM pair WHERE worker = 0)"),
    "begin": lambda m, p: m.con.execute("BEGIN TRANSACTION"),
    "commit": lambda m, p: m.con.execute("COMMIT"),
    "rollback": lambda m, p: m.con.execute("ROLLBACK"),
}

SEQUENCES = [
    ["solve"],
    ["solve", "reprice", "solve"],
    ["solve", "solve", "solve"],
    ["solve", "begin", "solve", "commit"],
    ["begin", "solve", "commit", "reprice", "solve"],
    ["solve", "begin", "solve", "rollback"],
    ["solve", "begin", "solve", "rollback", "reprice", "solve"],
    ["begin", "solve", "rollback", "solve"],
]


@pytest.mark.parametrize("steps", SEQUENCES, ids="-".join)
def test_every_read_of_the_solution_agrees_and_is_optimal(assignment, steps):
    m, Pair, p, x = assignment
    for step in steps:
        STEPS[step](m, p)
    costs = [c for (c,) in m.con.execute("SELECT cost FROM pair ORDER BY id").fetchall()]
    written = dict(m.con.execute("SELECT CAST(id AS VARCHAR), x FROM pair").fetchall())
    assert None not in written.values()
    assert sum(costs[int(k)] * v for k, v in written.items()) == pytest.approx(brute_force_optimum(costs))
    assert p.solve_info().objective_value == pytest.approx(brute_force_optimum(costs))
    for w in range(WORKERS):
        assert sum(written[str(w * TASKS + t)] for t in range(TASKS)) == pytest.approx(1.0)
    solution = m.con.execute("SELECT sol_index, key_id, val FROM " + x.temp_table_name + " ORDER BY key_id").fetchall()
    assert solution == sorted((0, k, v) for k, v in written.items())
    assert x.solved_values == written
    per_key = m.con.execute("SELECT id, termination_status FROM " + x.table_name + " ORDER BY id").fetchall()
    assert per_key == [(k, "OPTIMAL") for k in sorted(written)]
    types = m.con.execute("SELECT column_name, column_type FROM (DESCRIBE SELECT * FROM " + x.temp_table_name
                          + ") UNION ALL SELECT column_name, column_type FROM (DESCRIBE SELECT * FROM "
                          + x.table_name + ")").fetchall()
    assert types == [("sol_index", "INTEGER"), ("key_id", "VARCHAR"), ("val", "DOUBLE"), ("id", "VARCHAR"),
                     ("reduced_cost", "DOUBLE"), ("basis_status", "VARCHAR"), ("termination_status", "VARCHAR")]
    # The variable concept read through the language: one row per pair, linked to its pair.
    linked = m.where(x.pair == Pair).select(Pair.id, x.basis_status).to_df()
    assert sorted(linked["id"].tolist()) == sorted(int(k) for k in written)
    assert linked["basis_status"].notna().all()


def test_a_solve_from_another_thread_writes_its_solution(assignment):
    """The model's connection gives a worker thread a cursor of its own: the solve's frames and tables
    are made on it, and the written column is seen from the model's own thread afterwards."""
    import threading

    m, Pair, p, x = assignment
    seen = {}

    def solve_and_read():
        try:
            _solve(m, p)
            seen["solution"] = m.con.execute("SELECT key_id, val FROM " + x.temp_table_name).fetchall()
        except Exception as exc:  # reported below, in the test's own thread
            seen["error"] = exc

    worker = threading.Thread(target=solve_and_read)
    worker.start()
    worker.join()
    assert "error" not in seen, seen.get("error")
    costs = [c for (c,) in m.con.execute("SELECT cost FROM pair ORDER BY id").fetchall()]
    written = dict(m.con.execute("SELECT CAST(id AS VARCHAR), x FROM pair").fetchall())
    assert sum(costs[int(k)] * v for k, v in written.items()) == pytest.approx(brute_force_optimum(costs))
    assert dict(seen["solution"]) == written == x.solved_values
