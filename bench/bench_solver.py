"""End-to-end time of sovra_solve_prescriptive on a generated assignment problem
against building and solving the same model with highspy directly, in the same run
(run by hand, not a test).

    python bench/bench_solver.py [workers] [tasks] [repeats] [keys]
    (default 400 x 250 = 100 000 variables, 3 repeats, keys "one,two")

The problem: every worker takes exactly one task's share ... precisely: binary
x[w, t] for every (worker, task) pair; each worker does exactly one task; each task
takes at most ceil(workers / tasks) workers; minimise the total cost. Prints both
totals, their ratio and where the extension's time goes (grounding vs. solver).

Then the user's road: the same problem stated with ``Problem`` over a model (grouped sums
``sum(Pair.x).per(Pair.worker_id) == 1``), ``Problem.solve()`` timed end to end, the
solution written back into the model's table included, against highspy building the
model from the same table (in a model of its own, made the same way), solving it and
writing the values back with one DuckDB statement. Both key shapes of Pair are run: "one" (an integer id) and "two" (identified by worker_id and
task_id, so its identity is the composite text the model stores). The objectives of both must agree, and the
decisions written into the table are read back with plain SQL (binary, every constraint kept, their cost the
objective); the time outside HiGHS is compared, as the median of ``repeats`` runs, after one untimed turn of each side on a small instance. HiGHS's time is what ``solve_info().solve_time_sec`` reports: every HiGHS run of the
solve, the LP with the integers fixed (for reduced costs and shadow prices) included.

Last, one more ``Problem.solve()`` split into phases: the extension prints its own when the
environment variable SOVRA_SOLVER_PROFILE is set (read here from stderr), the Python steps are
timed around their functions; beside them, DuckDB's own time for making the solution and variable
tables (temporary tables, one row per variable row) with the same rows. Then how many times the data
version read the whole database in a first and a second solve on one model and in the query after them."""

import math
import os
import sys
import time

import duckdb
import highspy
import numpy as np

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, ROOT)
from kelvo_duckdb.model_connection import _resolve_highs_lib_path  # noqa: E402

EXTENSION = os.path.join(ROOT, "build", "release", "extension", "sovra", "sovra.duckdb_extension")
SOLVE = ("SELECT element_type, name, key, value, in_conflict, status, reduced_cost, basis_status, sol_index "
         "FROM sovra_solve_prescriptive(?, ?, ?)")


def setup(con, workers, tasks):
    con.execute("CREATE TABLE worker AS SELECT range AS id FROM range(?)", [workers])
    con.execute("CREATE TABLE task AS SELECT range AS id FROM range(?)", [tasks])
    con.execute("CREATE TABLE pair AS SELECT w.id * ? + t.id AS id, w.id AS worker_id, t.id AS task_id, "
                "CAST((w.id * 7919 + t.id * 104729) % 1000 AS DOUBLE) AS cost, NULL::BIGINT AS x "
                "FROM worker w, task t", [tasks])
    for concept, table, columns in (("Worker", "worker", ["id"]), ("Task", "task", ["id"]),
                                    ("Pair", "pair", ["id", "worker_id", "task_id", "cost", "x"])):
        con.execute("SELECT sovra_register_concept(?, ?, 'id', '')", [concept, table])
        for column in columns:
            con.execute("SELECT sovra_register_property(?, ?, ?)", [concept, column, column])


def problem_text(capacity):
    variables = "[6,Variable_1,bin,[5,,NULL][5,,NULL][0,Pair,Concept][1,x,Pair]]"
    one_task = ("[6,OneTask,,[2,%3D,,[6,sum,,[1,x,a][11,,,[2,%3D,,[1,worker_id,a][1,id,w]]][12,,,[0,w,Worker]]]"
                "[5,,1]][12,,,[5,,w]]]")
    capacity = ("[6,Capacity,,[2,%3C%3D,,[6,sum,,[1,x,b][11,,,[2,%3D,,[1,task_id,b][1,id,t]]][12,,,[0,t,Task]]]"
                "[5,," + str(capacity) + "]][12,,,[5,,t]]]")
    objective = "[6,minimize,,[2,%2A,,[1,cost,p][1,x,p]]]"
    refs = "[0,pair,Pair][0,a,Pair][0,b,Pair][0,p,Pair][0,w,Worker][0,t,Task]"
    return "[18,,,[19,,," + variables + "][20,,," + one_task + capacity + "][21,,," + objective + "][12,,," + refs + "]]"


def through_extension(con, capacity):
    start = time.perf_counter()
    rows = con.execute(SOLVE, [problem_text(capacity), False, 1]).fetchall()
    total = time.perf_counter() - start
    solve_time = next(r[3] for r in rows if r[0] == "solve_time")
    objective = next(r[3] for r in rows if r[0] == "status")
    return total, solve_time, objective, rows[0][5]


def through_highspy(con, workers, tasks, capacity):
    start = time.perf_counter()
    data = con.execute("SELECT id, worker_id, task_id, cost FROM pair ORDER BY id").fetchnumpy()
    n = len(data["id"])
    h = highspy.Highs()
    h.setOptionValue("output_flag", False)
    h.addVars(n, np.zeros(n), np.ones(n))
    h.changeColsCost(n, np.arange(n, dtype=np.int32), data["cost"].astype(float))
    h.changeColsIntegrality(n, np.arange(n, dtype=np.int32),
                            np.full(n, highspy.HighsVarType.kInteger))
    order = np.argsort(data["worker_id"], kind="stable")
    starts = np.searchsorted(data["worker_id"][order], np.arange(workers)).astype(np.int32)
    h.addRows(workers, np.ones(workers), np.ones(workers), n, starts, order.astype(np.int32), np.ones(n))
    order = np.argsort(data["task_id"], kind="stable")
    starts = np.searchsorted(data["task_id"][order], np.arange(tasks)).astype(np.int32)
    h.addRows(tasks, np.full(tasks, -highspy.kHighsInf), np.full(tasks, float(capacity)), n, starts,
              order.astype(np.int32), np.ones(n))
    built = time.perf_counter()
    h.run()
    done = time.perf_counter()
    return done - start, done - built, h.getInfo().objective_function_value, str(h.getModelStatus())


def pair_model(workers, tasks, key="one"):
    """A model holding the assignment's pairs, x still unset; returns (model, Pair).
    ``key`` is the shape of Pair's identity: "one" (an integer id) or "two" (worker_id and task_id)."""
    import warnings

    from kelvo_duckdb.model import Model
    from kelvo_duckdb.types import Float, Integer

    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        m = Model(":memory:")
    if key == "two":
        Pair = m.Concept("Pair", identify_by={"worker_id": Integer, "task_id": Integer})
    else:
        Pair = m.Concept("Pair", identify_by={"id": Integer})
        Pair.worker_id = m.Property(f"{Pair} has {Integer:worker_id}")
        Pair.task_id = m.Property(f"{Pair} has {Integer:task_id}")
    Pair.cost = m.Property(f"{Pair} has {Float:cost}")
    Pair.x = m.Property(f"{Pair} has {Float:x}")
    if key == "two":
        m.con.execute("INSERT INTO pair (worker_id, task_id, cost) SELECT w, t, "
                      "CAST((w * 7919 + t * 104729) % 1000 AS DOUBLE) FROM range(?) a(w), range(?) b(t)",
                      [workers, tasks])
    else:
        m.con.execute("INSERT INTO pair (id, worker_id, task_id, cost) SELECT w * ? + t, w, t, "
                      "CAST((w * 7919 + t * 104729) % 1000 AS DOUBLE) FROM range(?) a(w), range(?) b(t)",
                      [tasks, workers, tasks])
    return m, Pair


def pair_problem(workers, tasks, capacity, key="one"):
    """(model, Pair, the assignment Problem over it): each worker takes one task, each task at most
    ``capacity`` workers, at the least cost."""
    import kelvo_duckdb.std.aggregates as agg
    from kelvo_duckdb.reasoners.prescriptive import Problem

    m, Pair = pair_model(workers, tasks, key)
    p = Problem(m)
    p.solve_for(Pair.x, type="bin")
    p.satisfy(agg.sum(Pair.x).per(Pair.worker_id) == 1)
    p.satisfy(agg.sum(Pair.x).per(Pair.task_id) <= capacity)
    p.minimize(agg.sum(Pair.cost * Pair.x))
    return m, Pair, p


def through_problem(workers, tasks, capacity, key="one"):
    """Problem.solve() on a model holding the same data; returns (total, HiGHS time, objective, status, model).
    ``key`` is the shape of Pair's identity: "one" (an integer id) or "two" (worker_id and task_id)."""
    m, Pair, p = pair_problem(workers, tasks, capacity, key)
    start = time.perf_counter()
    p.solve()
    total = time.perf_counter() - start
    info = p.solve_info()
    return total, info.solve_time_sec, info.objective_value, info.termination_status, m


def reads_per_solve(workers, tasks, capacity, key="one"):
    """The data version's whole-database reads and probes (see kelvo_duckdb/data_version.py) in the first
    Problem.solve() on a model, in a second solve on the same model, and in the query after that one."""
    m, Pair, p = pair_problem(workers, tasks, capacity, key)
    version = m.con.data_version()
    counts = []
    for step in (p.solve, p.solve, lambda: m.select(Pair.worker_id, Pair.x).to_df()):
        reads, probes = version.reads, version.probes
        step()
        counts.append((version.reads - reads, version.probes - probes))
    print("%s key: whole-database reads (probes) of the data version: first solve %d (%d), second solve %d (%d), "
          "query after it %d (%d)" % ((key,) + counts[0] + counts[1] + counts[2]))


def phase_breakdown(workers, tasks, capacity, key="one"):
    """One more Problem.solve(), timed per phase: the extension's own phases (SOVRA_SOLVER_PROFILE, read
    from stderr) and the Python steps around the table function call (timers around its functions)."""
    import functools
    import tempfile

    import kelvo_duckdb.reasoners.prescriptive.prescriptive_compiler as compiler
    import kelvo_duckdb.reasoners.prescriptive.prescriptive_write_back as write_back

    spent = {}
    originals = {}
    # Each step is timed in the module that calls it.
    steps = [(compiler, name) for name in ("_validate_variables", "_validate_constraints",
                                           "serialize_prescriptive_problem", "_run_solver", "_Decoded",
                                           "_store_solution")]
    steps += [(write_back, name) for name in ("_replace_variable_tables", "_replace_constraint_rows")]
    for module, name in steps:
        original = originals[module, name] = getattr(module, name)

        def timed(*args, _original=original, _name=name, **kwargs):
            start = time.perf_counter()
            try:
                return _original(*args, **kwargs)
            finally:
                spent[_name] = spent.get(_name, 0.0) + time.perf_counter() - start

        setattr(module, name, functools.wraps(original)(timed))
    # The call's own bookkeeping around the solve: the data version read as the call begins and closed as
    # it ends (the model's first call reads the whole database: every repeat solves a model of its own),
    # and the model's requirement check.
    import contextlib

    import kelvo_duckdb.model as model_module
    import kelvo_duckdb.reasoners.prescriptive.prescriptive as front

    road = front.data_road

    @contextlib.contextmanager
    def timed_road(*args, **kwargs):
        manager = road(*args, **kwargs)
        start = time.perf_counter()
        manager.__enter__()
        spent["data_road"] = spent.get("data_road", 0.0) + time.perf_counter() - start
        try:
            yield
        except BaseException:
            start = time.perf_counter()
            if not manager.__exit__(*sys.exc_info()):
                raise
        else:
            start = time.perf_counter()
            manager.__exit__(None, None, None)
        finally:
            spent["data_road"] = spent.get("data_road", 0.0) + time.perf_counter() - start

    check = model_module.Model.check_requirements

    def timed_check(self):
        start = time.perf_counter()
        try:
            return check(self)
        finally:
            spent["check_requirements"] = spent.get("check_requirements", 0.0) + time.perf_counter() - start

    front.data_road = timed_road
    model_module.Model.check_requirements = timed_check
    os.environ["SOVRA_SOLVER_PROFILE"] = "1"
    saved = os.dup(2)
    with tempfile.TemporaryFile(mode="w+") as err:
        os.dup2(err.fileno(), 2)
        try:
            total, highs, _objective, _status, m = through_problem(workers, tasks, capacity, key)
        finally:
            os.dup2(saved, 2)
            os.close(saved)
            del os.environ["SOVRA_SOLVER_PROFILE"]
            for (module, name), original in originals.items():
                setattr(module, name, original)
            front.data_road = road
            model_module.Model.check_requirements = check
        err.seek(0)
        native = {}
        queries_run = []
        for line in err:
            parts = line.split()
            if len(parts) == 3 and parts[0] == "sovra_solver_phase":
                native[parts[1]] = float(parts[2])
            elif len(parts) > 3 and parts[0] == "sovra_solver_query":
                queries_run.append((float(parts[1]), int(parts[2]), line.split(None, 3)[3].strip()))
    if not native:
        print("phase breakdown: the loaded extension prints no phases (built before SOVRA_SOLVER_PROFILE)")
        return
    ground, queries = native.get("ground", 0.0), native.get("ground_queries", 0.0)
    solve_call, run = native.get("solve_call", 0.0), native.get("solve_highs_run", 0.0)
    sensitivity, sensitivity_run = native.get("sensitivity", 0.0), native.get("sensitivity_highs_run", 0.0)
    in_extension = sum(v for k, v in native.items() if k in ("read_text", "ground", "solve_call", "more_solutions",
                                                              "sensitivity", "result_rows"))
    store = spent.get("_store_solution", 0.0)
    tables = spent.get("_replace_variable_tables", 0.0)
    constraint_tables = spent.get("_replace_constraint_rows", 0.0)
    rows = [
        ("checks before the solve (_validate_variables: the domain query)",
         spent.get("_validate_variables", 0.0) + spent.get("_validate_constraints", 0.0)),
        ("problem text", spent.get("serialize_prescriptive_problem", 0.0)),
        ("extension: grounding queries (%d, rows read and keys numbered)" % native.get("ground_query_count", 0),
         queries),
        ("extension: linear forms and rows from the query results", ground - queries),
        ("extension: passing the model to HiGHS and reading its solution", solve_call - run),
        ("HiGHS: the solve", run),
        ("HiGHS: the LP with the integers fixed (reduced costs, shadow prices)", sensitivity_run),
        ("extension: around that LP", sensitivity - sensitivity_run),
        ("extension: result rows", native.get("result_rows", 0.0) + native.get("read_text", 0.0)
         + native.get("more_solutions", 0.0)),
        ("the call's data version: read as it begins (a model's first call reads the whole database), closed",
         spent.get("data_road", 0.0)),
        ("the model's requirement check", spent.get("check_requirements", 0.0)),
        ("the rest: table function output, fetch and decode, reads for the write-back, release of the kept rows",
         total - sum(spent.get(k, 0.0) for k in ("_validate_variables", "_validate_constraints",
                                                  "serialize_prescriptive_problem", "_store_solution",
                                                  "data_road", "check_requirements"))
         - in_extension),
        ("write-back: solution and variable tables", tables),
        ("write-back: decision column UPDATE, solved_values, transaction and key type checks",
         store - tables - constraint_tables),
        ("write-back: constraint tables", constraint_tables),
    ]
    print("phase breakdown of one Problem.solve(), %s key (%.3f s, HiGHS %.3f s as solve_info reports it):"
          % (key, total, highs))
    for label, seconds in rows:
        print("  %-84s %7.3f s" % (label, seconds))
    print("  %-84s %7.3f s" % ("DuckDB alone: the same two temporary tables copied from themselves (median of 3)",
                               table_floor(m)))
    for seconds, count, sql in queries_run:
        print("    grounding query %.3f s, %d rows: %s" % (seconds, count, sql if len(sql) < 160 else sql[:157] + "..."))


def table_floor(m):
    """DuckDB's own time for making the solution and variable tables with the rows they hold: each
    made again, as a temporary table, by one CREATE TEMP TABLE ... AS SELECT from itself."""
    import statistics

    raw = getattr(m.con, "_con", m.con)
    (solution,) = raw.execute("SELECT table_name FROM duckdb_tables() WHERE temporary "
                              "AND table_name LIKE 'sovra_sol_%'").fetchone()
    per_key = solution[len("sovra_sol_"):]
    times = []
    for _ in range(3):
        start = time.perf_counter()
        raw.execute('CREATE TEMP TABLE "bench_floor_s" AS SELECT * FROM "' + solution + '"')
        raw.execute('CREATE TEMP TABLE "bench_floor_v" AS SELECT * FROM "' + per_key + '"')
        times.append(time.perf_counter() - start)
        raw.execute('DROP TABLE "bench_floor_s"; DROP TABLE "bench_floor_v"')
    return statistics.median(times)


def check_written(m, capacity, objective):
    """The decisions Problem.solve() wrote into the model's table, read back with plain SQL on DuckDB's own
    connection: binaries, each worker on exactly one task, no task over its capacity, and their cost the
    objective reported."""
    raw = getattr(m.con, "_con", m.con)
    (bad_values, workers_off, tasks_over, cost) = raw.execute(
        "SELECT (SELECT count(*) FROM pair WHERE x IS NULL OR x NOT IN (0, 1)), "
        "(SELECT count(*) FROM (SELECT worker_id FROM pair GROUP BY worker_id HAVING sum(x) <> 1)), "
        "(SELECT count(*) FROM (SELECT task_id FROM pair GROUP BY task_id HAVING sum(x) > ?)), "
        "(SELECT sum(cost * x) FROM pair)", [capacity]).fetchone()
    assert (bad_values, workers_off, tasks_over) == (0, 0, 0), (bad_values, workers_off, tasks_over)
    assert abs(cost - objective) <= 1e-6 * max(1.0, abs(objective)), (cost, objective)


def highspy_with_write_back(m, workers, tasks, capacity, key="one"):
    """highspy built from the model's table, solved, values written back with one statement."""
    raw = getattr(m.con, "_con", m.con)  # DuckDB's own connection: no work of the package's is timed here
    start = time.perf_counter()
    order_by = "worker_id, task_id" if key == "two" else "id"
    data = raw.execute("SELECT worker_id, task_id, cost" + (", id" if key != "two" else "") +
                       " FROM pair ORDER BY " + order_by).fetchnumpy()
    n = len(data["worker_id"])
    h = highspy.Highs()
    h.setOptionValue("output_flag", False)
    h.addVars(n, np.zeros(n), np.ones(n))
    h.changeColsCost(n, np.arange(n, dtype=np.int32), data["cost"].astype(float))
    h.changeColsIntegrality(n, np.arange(n, dtype=np.int32), np.full(n, highspy.HighsVarType.kInteger))
    for column, count, lower, upper in (("worker_id", workers, 1.0, 1.0),
                                        ("task_id", tasks, -highspy.kHighsInf, float(capacity))):
        order = np.argsort(data[column], kind="stable")
        starts = np.searchsorted(data[column][order], np.arange(count)).astype(np.int32)
        h.addRows(count, np.full(count, lower), np.full(count, upper), n, starts, order.astype(np.int32), np.ones(n))
    built = time.perf_counter()
    h.run()
    solved = time.perf_counter()
    import pandas as pd

    values = np.asarray(h.getSolution().col_value)
    if key == "two":
        frame = pd.DataFrame({"w": data["worker_id"], "t": data["task_id"], "v": values})
        raw.register("bench_solution", frame)
        raw.execute("UPDATE pair SET x = s.v FROM bench_solution s WHERE pair.worker_id = s.w AND pair.task_id = s.t")
    else:
        frame = pd.DataFrame({"id": data["id"], "v": values})
        raw.register("bench_solution", frame)
        raw.execute("UPDATE pair SET x = s.v FROM bench_solution s WHERE pair.id = s.id")
    raw.unregister("bench_solution")
    done = time.perf_counter()
    return done - start, solved - built, h.getInfo().objective_function_value


def main():
    workers = int(sys.argv[1]) if len(sys.argv) > 1 else 400
    tasks = int(sys.argv[2]) if len(sys.argv) > 2 else 250
    capacity = math.ceil(workers / tasks)
    con = duckdb.connect(config={"allow_unsigned_extensions": "true"})
    con.execute("LOAD '" + EXTENSION.replace("'", "''") + "'")
    con.execute("SET sovra_highs_library_path = '" + _resolve_highs_lib_path().replace("'", "''") + "'")
    setup(con, workers, tasks)
    print("assignment: %d workers x %d tasks = %d binary variables" % (workers, tasks, workers * tasks))
    direct_total, direct_solve, direct_objective, direct_status = through_highspy(con, workers, tasks, capacity)
    ext_total, ext_solve, ext_objective, ext_status = through_extension(con, capacity)
    print("highspy directly: %.3f s (solve %.3f s), objective %s, %s" % (direct_total, direct_solve, direct_objective,
                                                                         direct_status))
    print("extension:        %.3f s (HiGHS %.3f s, grounding and rows %.3f s), objective %s, %s"
          % (ext_total, ext_solve, ext_total - ext_solve, ext_objective, ext_status))
    print("ratio extension / highspy: %.2f" % (ext_total / direct_total))

    repeats = int(sys.argv[3]) if len(sys.argv) > 3 else 3
    shapes = sys.argv[4].split(",") if len(sys.argv) > 4 else ["one", "two"]
    import statistics

    medians = {}
    for key in shapes:
        # One untimed turn of each side on a small instance first: what a process does only once (its first
        # imports of pandas and pyarrow's compute functions, each side's first solve) is no solve's cost.
        through_problem(20, 10, 2, key)
        warm_m, _pair = pair_model(20, 10, key)
        highspy_with_write_back(warm_m, 20, 10, 2, key)
        ours, theirs = [], []
        for repeat in range(repeats):
            # Each side writes into a model of its own, made the same way (the first UPDATE of a column
            # costs more than a later one), and they take turns at going first.
            sides = ["ours", "theirs"] if repeat % 2 == 0 else ["theirs", "ours"]
            for side in sides:
                if side == "ours":
                    total, highs, objective, status, m = through_problem(workers, tasks, capacity, key)
                    check_written(m, capacity, objective)
                else:
                    base_m, _pair = pair_model(workers, tasks, key)
                    base_total, base_highs, base_objective = highspy_with_write_back(base_m, workers, tasks, capacity,
                                                                                     key)
                    check_written(base_m, capacity, base_objective)
            assert status == "OPTIMAL" and abs(objective - base_objective) <= 1e-6 * max(1.0, abs(base_objective)), (
                objective, base_objective)
            print("%s key: Problem.solve():  %.3f s (HiGHS %.3f s, outside HiGHS %.3f s), objective %s"
                  % (key, total, highs, total - highs, objective))
            print("%s key: highspy + write:  %.3f s (HiGHS %.3f s, outside HiGHS %.3f s), objective %s"
                  % (key, base_total, base_highs, base_total - base_highs, base_objective))
            ours.append(total - highs)
            theirs.append(base_total - base_highs)
        medians[key] = (statistics.median(ours), statistics.median(theirs))
        phase_breakdown(workers, tasks, capacity, key)
        reads_per_solve(workers, tasks, capacity, key)

    print("load average %.1f %.1f %.1f" % os.getloadavg())
    for key, (our, their) in medians.items():
        print("median of %d, %s key: outside HiGHS, Problem.solve() %.3f s, highspy build + write back %.3f s, "
              "ratio %.2f" % (repeats, key, our, their, our / their))

if __name__ == "__main__":
    main()
