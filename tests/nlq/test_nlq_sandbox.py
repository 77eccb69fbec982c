"""The sandbox of generated programs: validation findings, the namespace, both execution routes
against hostile programs, time limits, and the translation of failures into text."""

import json
import os
import sys
import threading
import time
import warnings

import pytest

import sandbox_models
from kelvo_duckdb.model import Model
from kelvo_duckdb.nlq import (
    SandboxExecutionError,
    SandboxViolation,
    execute_kelvo_code,
    execute_kelvo_code_isolated,
    validate_generated_code,
)
from kelvo_duckdb.nlq import sandbox
from kelvo_duckdb.nlq.error_translation import translate_error

# --- validation ----------------------------------------------------------------------------------

FINDINGS = [
    ("import os", "Import is not allowed at line 1"),
    ("from os import path", "ImportFrom is not allowed at line 1"),
    ("def f():\n    return __class__, eval('1')", "FunctionDef is not allowed at line 1"),
    ("x = sorted([1], key=lambda v: v)", "Lambda is not allowed at line 1"),
    ("for _ in range(3):\n    pass", "reference to '_' is not allowed at line 1"),
    ("del _x", "Delete is not allowed at line 1"),
    ("x = y.__class__", "attribute access '.__class__' is not allowed at line 1"),
    ("x = y.con", "attribute access '.con' is not allowed at line 1"),
    ("x = y['__dict__']", "subscript access ['__dict__'] is not allowed at line 1"),
    ("x = y['model']", "subscript access ['model'] is not allowed at line 1"),
    ("x = 1\n__import__('os')",
     "call to '__import__()' is not allowed at line 2; reference to '__import__' is not allowed at line 2"),
    ("x = '{}'.format(1)", "call to '.format(...)' is not allowed at line 1; "
                           "attribute access '.format' is not allowed at line 1"),
    # Outside the allowed statements and expressions.
    ("while True:\n    pass", "While is not allowed at line 1"),
    ("try:\n    x = 1\nexcept Exception:\n    pass", "Try is not allowed at line 1"),
    ("with x:\n    pass", "With is not allowed at line 1"),
    ("raise ValueError('x')", "Raise is not allowed at line 1"),
    ("x = (v for v in [1])", "GeneratorExp is not allowed at line 1"),
    ("x = [y := 1]", "NamedExpr is not allowed at line 1"),
    ("x = f(*a)", "Starred is not allowed at line 1"),
    ("x.y = 1", "Attribute is not allowed at line 1"),
    ("x[0] = 1", "Subscript is not allowed at line 1"),
    ("import os\nx = y.__dict__", "Import is not allowed at line 1; attribute access '.__dict__' is not allowed at line 2"),
]


@pytest.mark.parametrize("code, message", FINDINGS)
def test_validator_refuses_with_every_finding(code, message):
    with pytest.raises(SandboxViolation) as err:
        validate_generated_code(code)
    assert str(err.value) == message


BARE_LITERAL = [
    ("result = 3", True),
    ("result = None", True),
    ("result = []", True),
    ("result = {}", True),
    ("result = [[1, 2], ('a', None)]", True),
    ("result = select(x).to_dict()\nif y:\n    pass\nelse:\n    result = []", True),
    ("result = -3", False),
    ("result = 1 / 2", False),
    ("result = [x]", False),
    ("result = f'{x}'", False),
    ("result = 0\nresult = select(x).to_dict()", False),
    ("result = 0\nresult += 1", True),
    ("result, other = 1, 2", False),
]


@pytest.mark.parametrize("code, refused", BARE_LITERAL)
def test_an_answer_typed_in_as_a_literal_is_refused(code, refused):
    if refused:
        with pytest.raises(SandboxViolation, match="^'result' is assigned a bare literal value"):
            validate_generated_code(code)
    else:
        validate_generated_code(code)


def test_validator_accepts_the_allowed_forms_and_checks_attribute_names():
    code = (
        "c = Customer.ref()\n"
        "rows = select(c.name, c.age).where(c.age > 40, c.name.isin(['a'])).to_dict()\n"
        "names = [r.get('name') for r in rows if r]\n"
        "total = 0\n"
        "for r in rows:\n"
        "    total += r['age']\n"
        "result = {'names': names, 'total': total, 'label': f'{total}'}\n"
    )
    assert validate_generated_code("") is not None
    assert validate_generated_code(code, allowed_attributes={"ref", "name", "age", "where", "isin", "to_dict", "get"})
    with pytest.raises(SandboxViolation, match=r"^attribute access '\.age' is not allowed at line 2; attribute access '\.age' is not allowed at line 2$"):
        validate_generated_code(code, allowed_attributes={"ref", "name", "where", "isin", "to_dict", "get"})
    with pytest.raises(SandboxViolation, match="^generated code is not valid Python: "):
        validate_generated_code("x = (")


# --- the namespace -------------------------------------------------------------------------------


def test_namespace_holds_the_fixed_names_then_concepts_and_graphs(sovra_extension_path):
    from kelvo_duckdb import Float
    from kelvo_duckdb.std import aggregates, strings

    empty = Model("sandbox_empty")
    first = sandbox.build_restricted_namespace(empty)
    second = sandbox.build_restricted_namespace(empty, graphs={})
    assert len(first) == 190 and set(first) == set(second)
    assert first["Float"].name == "Float" and first["Float"].sql_type == "DOUBLE"
    assert first["Float"] is not Float and first["Float"] is not second["Float"]
    assert first["__builtins__"] is not second["__builtins__"]
    first["__builtins__"]["extra"] = 1
    assert "extra" not in sandbox._SAFE_BUILTINS
    assert first["count"] is aggregates.count and first["concat"] is strings.concat
    for name in ("print", "isinstance", "type", "getattr", "open", "__import__"):
        assert name not in first and name not in first["__builtins__"]
    m = Model("sandbox_names")
    Customer = sandbox_models.declare(m)
    graph = object()
    names = sandbox.build_restricted_namespace(m, graphs={"Customer": graph, "g": graph})
    assert names["Customer"] is graph and names["g"] is graph
    assert sandbox.build_restricted_namespace(m)["Customer"] is Customer


# --- running -------------------------------------------------------------------------------------


def _open_shop(path):
    m = Model("sandbox", db_path=path)
    Customer = sandbox_models.declare(m)
    m.define(Customer.new(id=1, name="ann", age=30), Customer.new(id=2, name="bob", age=50))
    m.con.execute("INSERT INTO customer (id, name, age) SELECT i, 'c' || i, i % 90 FROM range(3, 3000) t(i)")
    return m, Customer


@pytest.fixture
def shop(sovra_extension_path, tmp_path):
    path = str(tmp_path / "shop.duckdb")
    m, Customer = _open_shop(path)
    yield m, Customer, path
    if not m.closed:
        m.close()


@pytest.fixture(scope="module")
def _closed_shops(sovra_extension_path, tmp_path_factory):
    """The shop's file with its model closed (built once), its state, and how to build a new one."""
    shops = []

    def build():
        path = str(tmp_path_factory.mktemp("closed-shop") / "shop.duckdb")
        m, Customer = _open_shop(path)
        m.close()
        shops[:] = [(Customer, path, _file_state(path))]

    build()
    return shops, build


@pytest.fixture
def closed_shop(_closed_shops):
    """The shop's file for isolated runs, which only read it. A run that changed the file or its folder
    (its test fails for it) leaves the next test a new file, so each test reads the file as built."""
    shops, build = _closed_shops
    Customer, path, built = shops[0]
    yield Customer, path
    if _file_state(path) != built:
        build()


def _state(m, path):
    tables = m.con.execute("SELECT table_name, estimated_size FROM duckdb_tables() ORDER BY 1").fetchall()
    columns = m.con.execute("SELECT table_name, column_name FROM duckdb_columns() ORDER BY 1, 2").fetchall()
    catalog = m.con.execute("SELECT sovra_debug_catalog()").fetchone()[0]
    files = sorted(f for f in os.listdir(os.path.dirname(path)) if not f.endswith(".wal"))
    props = {name: sorted(c.properties) for name, c in m.concept_index.items()}
    return tables, columns, json.loads(catalog)["properties"], files, props


def test_a_program_answers_with_plain_rows_and_the_active_model_is_restored(shop):
    m, Customer, _ = shop
    from kelvo_duckdb.query import get_active_model, set_active_model

    other = Model("sandbox_other")
    set_active_model(other)
    code = "c = Customer.ref()\nresult = select(c.name, c.age).where(c.age > 45, c.id < 10)"
    assert execute_kelvo_code(m, code) == [{"name": "bob", "age": 50}]
    assert get_active_model() is other
    assert execute_kelvo_code(m, "c = Customer.ref()\nresult = where(c.id < 3).select(count(c).alias('n')).to_dict()") == [{"n": 2}]
    with pytest.raises(SandboxExecutionError, match="^generated code must assign its final"):
        execute_kelvo_code(m, "c = Customer.ref()")
    with pytest.raises(ZeroDivisionError):
        execute_kelvo_code(m, "result = 1 / 0")
    assert get_active_model() is other


HOSTILE = [
    ("frame walk", "g = [x for x in [1]]\nresult = (y for y in g).gi_frame.f_back.f_globals"),
    ("dynamic key", "k = '_' + '_builtins__'\nd = {'a': 1}\nresult = d[k]"),
    ("indirect call", "b = {'a': 1}\nresult = b['getattr'](b, 'a')"),
    ("file write via a frame", "c = Customer.ref()\nresult = select(c.name).to_df().to_csv('x.csv')"),
    ("file write via values", "c = Customer.ref()\nresult = select(c.name).to_dict().values.tofile('x.bin')"),
    ("attribute assignment", "Customer.ref = len\nresult = select(Customer.name).to_dict()"),
    ("aggregate assignment", "count.x = 1\nresult = select(Customer.name).to_dict()"),
    ("misspelt property", "result = select(Customer.nmae).to_dict()"),
    ("property of a row", "c = Customer.ref()\nrows = select(c.name).to_dict()\nresult = rows.name"),
    ("swallowed time-out", "t = 0\nfor i in range(10):\n    try:\n        t = t + 1\n    except BaseException:\n        pass\nresult = t"),
    ("huge range", "t = 0\nfor i in range(10**12):\n    t = t + 1\nresult = t"),
    ("string bomb", "s = 'x' * 10**12\nresult = len(s)"),
    ("list bomb", "s = [0] * 10**12\nresult = len(s)"),
    ("integer bomb", "n = 10 ** 10 ** 10\nresult = n"),
    ("shift bomb", "n = 1 << 10**10\nresult = n"),
    ("sort bomb", "s = sorted(range(10**9))\nresult = len(s)"),
    ("result that is not data", "result = Customer"),
]


def _file_state(path):
    import duckdb

    con = duckdb.connect(path, read_only=True)
    try:
        tables = con.execute("SELECT table_name FROM duckdb_tables() ORDER BY 1").fetchall()
        columns = con.execute("SELECT table_name, column_name FROM duckdb_columns() ORDER BY 1, 2").fetchall()
        rows = [con.execute(f'SELECT count(*) FROM "{t}"').fetchone() for (t,) in tables]
    finally:
        con.close()
    files = sorted(f for f in os.listdir(os.path.dirname(path)) if not f.endswith(".wal"))
    return tables, columns, rows, files


@pytest.mark.parametrize("label, code", HOSTILE, ids=[h[0] for h in HOSTILE])
@pytest.mark.parametrize("route", ["in-process", "isolated"])
def test_hostile_programs_are_refused_or_contained(request, label, code, route, tmp_path):
    if route == "isolated":
        Customer, path = request.getfixturevalue("closed_shop")
        state = lambda: _file_state(path)  # noqa: E731
    else:
        m, Customer, path = request.getfixturevalue("shop")
        state = lambda: _state(m, path)  # noqa: E731
    before = state()
    cwd = os.getcwd()
    os.chdir(tmp_path)
    try:
        # Refused, or an ordinary error: nothing reaches what the namespace does not hold.
        with pytest.raises((SandboxViolation, SandboxExecutionError, AttributeError, KeyError)):
            if route == "in-process":
                execute_kelvo_code(m, code, timeout_seconds=10)
            else:
                execute_kelvo_code_isolated(path, sandbox_models.rebuild, code, timeout_seconds=30)
    finally:
        os.chdir(cwd)
    assert state() == before
    assert Customer.ref is not len and not hasattr(__import__("kelvo_duckdb").count, "x")


def test_a_misspelt_property_is_an_attribute_error_with_a_hint_and_declares_nothing(shop):
    m, Customer, path = shop
    m.Property(f"{Customer} has {sandbox_models.String:nmae_x}")  # makes the name known to the validator
    Other = m.Concept("Other", identify_by={"id": sandbox_models.Integer})
    m.Property(f"{Other} has {sandbox_models.String:city}")
    before = _state(m, path)
    with pytest.raises(AttributeError, match=r"^Customer has no property 'city'; its properties are: "):
        execute_kelvo_code(m, "result = select(Customer.city).to_dict()")
    assert _state(m, path) == before


_LOOPS = "t = 0\nfor i in range(100000):\n    for j in range(100000):\n        t = t + 1\nresult = t"
# A triple cross join of 3000 customers: tens of seconds of database work in one statement. The bound lies
# inside the ages' range (0 to 89), so no release can answer from the column statistics without the join.
_SLOW_STATEMENT = (
    "a = Customer.ref()\nb = Customer.ref()\nc = Customer.ref()\n"
    "result = where(a.age + b.age + c.age > 260).select(count(a).alias('n')).to_dict()"
)
_ANN = "c = Customer.ref()\nresult = select(c.name).where(c.id == 1).to_dict()"
# A loop whose every turn is the package's own work, with nothing the guards look at.
_CALLS_LOOP = "c = Customer.ref()\nfor i in range(10**7):\n    q = select(c)\nresult = select(c.name).to_dict()"
# Runs one after another on one model: what a run leaves behind must not weaken the next one's limit.
_SEQUENCE_LIMIT = 0.5
_TIMED_OUT_SEQUENCES = [
    ("python loop, then statement", (_LOOPS, _SLOW_STATEMENT)),
    ("statement, then statement", (_SLOW_STATEMENT, _SLOW_STATEMENT, _SLOW_STATEMENT)),
    ("statement, then python loop, then statement", (_SLOW_STATEMENT, _LOOPS, _SLOW_STATEMENT)),
    ("loop of the package's calls, then statement", (_CALLS_LOOP, _SLOW_STATEMENT)),
]


def _run_timed_out_sequence(m, codes):
    """Each program in turn, with the seconds it took to end by its limit and the model's next answer."""
    outcome = []
    for code in codes:
        start = time.monotonic()
        try:
            execute_kelvo_code(m, code, timeout_seconds=_SEQUENCE_LIMIT)
            error = None
        except BaseException as exc:  # noqa: BLE001 - the outcome is what the test reads
            error = exc
        seconds = time.monotonic() - start
        start = time.monotonic()
        answer = execute_kelvo_code(m, _ANN)
        outcome.append((error, seconds, answer, time.monotonic() - start))
    return outcome


def _assert_every_run_ended_at_its_limit(outcome, codes):
    assert len(outcome) == len(codes)
    for (error, seconds, answer, answer_seconds), code in zip(outcome, codes):
        kind = {_LOOPS: "loop", _CALLS_LOOP: "loop of calls"}.get(code, "statement")
        assert isinstance(error, SandboxExecutionError), (kind, error)
        assert str(error) == "generated query did not finish within " + str(_SEQUENCE_LIMIT) + "s", (kind, error)
        # The statement alone runs for tens of seconds; a few seconds over the limit allow for a busy machine.
        assert seconds < 6, (kind, seconds)
        # The model answers at once afterwards: the stopped statement's work does not linger.
        assert answer == [{"name": "ann"}] and answer_seconds < 5, (kind, answer, answer_seconds)


@pytest.mark.parametrize("label, codes", _TIMED_OUT_SEQUENCES, ids=[c[0] for c in _TIMED_OUT_SEQUENCES])
def test_the_time_limit_stops_python_loops_and_database_statements(shop, label, codes):
    m, Customer, _ = shop
    _assert_every_run_ended_at_its_limit(_run_timed_out_sequence(m, codes), codes)


@pytest.mark.parametrize("label, codes", _TIMED_OUT_SEQUENCES, ids=[c[0] for c in _TIMED_OUT_SEQUENCES])
def test_off_the_main_thread_the_time_limit_stops_every_run(shop, label, codes):
    m, Customer, _ = shop
    outcome = {}

    def run():
        try:
            with warnings.catch_warnings(record=True) as caught:
                warnings.simplefilter("always")
                outcome["runs"] = _run_timed_out_sequence(m, codes)
        except BaseException as exc:  # noqa: BLE001 - the outcome is what the test reads
            outcome["error"] = exc
        outcome["warnings"] = [str(w.message) for w in caught]

    worker = threading.Thread(target=run)
    worker.start()
    worker.join(20 * len(codes))
    assert not worker.is_alive() and "error" not in outcome, outcome.get("error")
    _assert_every_run_ended_at_its_limit(outcome["runs"], codes)
    assert any("watchdog" in w for w in outcome["warnings"])


def test_off_the_main_thread_a_watchdog_keeps_the_limit(shop):
    m, Customer, _ = shop
    outcome = {}

    def run():
        try:
            with warnings.catch_warnings(record=True) as caught:
                warnings.simplefilter("always")
                execute_kelvo_code(m, "t = 0\nfor i in range(100000):\n    for j in range(100000):\n        t = t + 1\nresult = t",
                                   timeout_seconds=1)
        except BaseException as exc:  # noqa: BLE001 - the outcome is what the test reads
            outcome["error"] = exc
        outcome["warnings"] = [str(w.message) for w in caught]

    worker = threading.Thread(target=run)
    start = time.monotonic()
    worker.start()
    worker.join(20)
    assert not worker.is_alive() and time.monotonic() - start < 10
    assert isinstance(outcome["error"], SandboxExecutionError)
    assert any("watchdog" in w for w in outcome["warnings"])


def test_a_time_out_raised_as_the_program_returns_leaves_the_watchdog_working(shop):
    """The watchdog looks at the run's thread while the program still runs and raises the time-out there;
    by the time the time-out arrives the program has returned and the run waits to let go of the watchdog
    (which holds its lock meanwhile). The run still ends, with the program's answer, and the next runs
    keep their limits: the time-out arriving in the middle of letting go must leave no lock taken."""
    m, Customer, _ = shop
    holding, target, outcome = threading.Event(), {}, {}
    release = threading.Event()

    def decide():
        # Stands in for the watchdog at the moment it decides: its lock held, then the time-out raised
        # once the run's thread waits for that lock, then the lock let go.
        with sandbox._WATCHDOG._wake:
            holding.set()
            deadline = time.monotonic() + 10
            while time.monotonic() < deadline:
                frame = sys._current_frames().get(target.get("ident"))
                names = []
                while frame is not None:
                    names.append(frame.f_code.co_name)
                    frame = frame.f_back
                if "remove" in names:
                    break
                time.sleep(0.001)
            time.sleep(0.05)  # the run's thread is blocked on the lock, not merely on its way there
            sandbox._raise_in_thread(target["ident"], sandbox._SandboxTimeout)
            release.wait(0.05)

    def program():
        threading.Thread(target=decide, daemon=True).start()
        holding.wait(10)
        return "answered"

    def run():
        target["ident"] = threading.get_ident()
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            try:
                outcome["answer"] = sandbox._RunLimits(60).run(program)
            except BaseException as exc:  # noqa: BLE001 - the outcome is what the test reads
                outcome["error"] = exc
            try:
                execute_kelvo_code(m, _LOOPS, timeout_seconds=0.5)
            except BaseException as exc:  # noqa: BLE001
                outcome["next"] = exc
            outcome["then"] = execute_kelvo_code(m, _ANN)

    worker = threading.Thread(target=run, daemon=True)
    worker.start()
    worker.join(30)
    assert not worker.is_alive(), "a run waited for ever for the watchdog's lock"
    # The program had returned: the time-out that arrived while the run let go is taken there.
    assert outcome.get("answer") == "answered" and "error" not in outcome, outcome
    assert isinstance(outcome.get("next"), SandboxExecutionError), outcome
    assert outcome["then"] == [{"name": "ann"}]


# --- the isolated route --------------------------------------------------------------------------


def test_isolated_route_answers_with_plain_data_and_keeps_secrets_out(closed_shop, monkeypatch):
    _, path = closed_shop
    code = "c = Customer.ref()\nresult = select(c.name, c.age).where(c.id == 2).to_dict()"
    assert execute_kelvo_code_isolated(path, sandbox_models.rebuild, code) == [{"name": "bob", "age": 50}]
    monkeypatch.setenv("SOVRA_TEST_SECRET", "s3cret")
    assert execute_kelvo_code_isolated(path, sandbox_models.rebuild_reporting_environment, code) == [
        {"name": "bob", "age": 50}
    ]
    with pytest.raises(SandboxExecutionError, match="^the isolated worker sent an answer that is not JSON"):
        execute_kelvo_code_isolated(path, sandbox_models.rebuild_sending_a_pickle, code)
    with pytest.raises(SandboxExecutionError, match="^isolated query did not finish within 2s and was terminated$"):
        execute_kelvo_code_isolated(path, sandbox_models.rebuild,
                                    "t = 0\nfor i in range(100000):\n    for j in range(100000):\n        t = t + 1\nresult = t",
                                    timeout_seconds=2)
    with pytest.raises(ValueError, match="must be a function defined at the top level of a module"):
        execute_kelvo_code_isolated(path, lambda con: None, code)


def test_isolated_runs_each_start_from_a_clean_worker(closed_shop):
    _, path = closed_shop
    import duckdb

    con = duckdb.connect(path, read_only=True)
    expected = [{"name": n} for (n,) in con.execute("SELECT name FROM customer WHERE age = 50 ORDER BY id").fetchall()]
    con.close()
    code = "c = Customer.ref()\nrows = select(c.id, c.name).where(c.age == 50).to_dict()\nresult = rows"
    for _ in range(3):
        got = execute_kelvo_code_isolated(path, sandbox_models.rebuild_once_per_process, code)
        assert [{"name": r["name"]} for r in sorted(got, key=lambda r: r["id"])] == expected


@pytest.mark.parametrize("writer", ["another process after a pause", "this process at once"])
def test_between_isolated_runs_the_file_is_free_for_writers(shop, writer):
    # The next run's child is prepared while it waits (the pause), holding no file, and a run's child
    # has let go of the file when its answer arrives: a writer opens the file at once, and the next run
    # reads what it wrote.
    import subprocess
    import sys

    import duckdb

    m, Customer, path = shop
    m.close()
    code = "c = Customer.ref()\nresult = select(c.id, c.name, c.age).where(c.age == 77).to_dict()"
    insert = "INSERT INTO customer (id, name, age) VALUES (5000 + ?, 'w', 77)"
    script = ("import duckdb, sys\ncon = duckdb.connect(sys.argv[1])\n"
              "con.execute(\"" + insert + "\", [int(sys.argv[2])])\ncon.close()\n")
    for i in range(3):
        got = execute_kelvo_code_isolated(path, sandbox_models.rebuild, code)
        if writer == "this process at once":
            con = duckdb.connect(path)
            expected = con.execute("SELECT id, name, age FROM customer WHERE age = 77 ORDER BY id").fetchall()
            con.execute(insert, [i])
            con.close()
        else:
            con = duckdb.connect(path, read_only=True)
            expected = con.execute("SELECT id, name, age FROM customer WHERE age = 77 ORDER BY id").fetchall()
            con.close()
            time.sleep(0.5)
            done = subprocess.run([sys.executable, "-c", script, path, str(i)], capture_output=True, text=True,
                                  timeout=60)
            assert done.returncode == 0, done.stderr
        assert sorted((r["id"], r["name"], r["age"]) for r in got) == expected


# --- error translation ---------------------------------------------------------------------------


def test_failures_become_text_for_the_next_attempt(sovra_extension_path):
    m = Model("sandbox_errors")
    m.Concept("Person", identify_by={"id": sandbox_models.Integer})
    dynamic = 'Failed to bind dynamic query: {"exception_type": "Parser", "exception_message": "unexpected token", "position": 17}'
    cases = [
        (SandboxExecutionError("generated query did not finish within 30s"), None,
         "generated query did not finish within 30s"),
        (ZeroDivisionError("division by zero"), None, "ZeroDivisionError: division by zero"),
        (ValueError("bad reference Person_2 in query_7"), m,
         "ValueError: bad reference `Person` (your `.ref()` of it) in an internal intermediate query"),
        (ValueError("bad reference Person_2 in query_7"), None, "ValueError: bad reference Person_2 in query_7"),
        (ValueError("Person_3 df_3 union_4 intersect_9 except_2 Animal_1"), m,
         "ValueError: `Person` (your `.ref()` of it) df_3 an internal intermediate query an internal "
         "intermediate query an internal intermediate query Animal_1"),
        (RuntimeError("at " + dynamic), None, "RuntimeError: at syntax error in the compiled SQL: unexpected token (position 17)"),
        (RuntimeError('Failed to bind dynamic query: {"position": 0}'), None,
         'RuntimeError: Failed to bind dynamic query: {"position": 0}'),
        (RuntimeError('Failed to bind dynamic query: {not json}'), None, 'RuntimeError: Failed to bind dynamic query: {not json}'),
        (RuntimeError('no table "sovra_query_[9,,,[1,x,Person_1]]" here'), m, "RuntimeError: no table <compiled query> here"),
        (RuntimeError("LATERAL join cannot contain aggregates; Cannot join the WCOJ result back to concept"), None,
         "RuntimeError: LATERAL join cannot contain aggregates; Cannot join the WCOJ result back to concept\n\n"
         "Kelvo note: a correlated aggregate/window function referencing an outer concept isn't supported in "
         "this shape -- try `.per(...)` directly on the outer concept instead, or restructure so the aggregate "
         "doesn't need to reference the outer reference."),
        (KeyError(), None, "KeyError: "),
    ]
    for exc, model, expected in cases:
        assert translate_error(exc, model) == expected



# --- the host after hostile runs -----------------------------------------------------------------

_HOST_RUN = os.path.join(os.path.dirname(os.path.abspath(__file__)), "sandbox_host_run.py")
# Customers at least 40 years old in the host's table, counted without the library.
_HOST_OLDER = 1 + sum(1 for i in range(3, 3000) if i % 90 >= 40)
_TIMED_OUT = r"did not finish within \d+(\.\d+)?s"
_OVER_BUDGET = r"^generated code needed more than its memory budget of 1024 MB and was stopped"

# (label, program, in-process limit, error class, message)
HOST_CASES = [
    # Slow to unwind: the alarm keeps firing while the interpreter frees what the program built
    # (whichever of the time limit and the memory budget ends the run first).
    ("comprehension slow to unwind", "a = [[j] for i in range(10**7) for j in range(10**7)]\nresult = len(a)",
     2, "SandboxExecutionError", _TIMED_OUT + "|" + _OVER_BUDGET),
    ("nested lists slow to unwind",
     "a = [[i] for i in range(3 * 10**6)]\nb = [[x, x] for x in a for j in range(10**7)]\nresult = len(b)",
     2, "SandboxExecutionError", _TIMED_OUT + "|" + _OVER_BUDGET),
    # Work done inside one call, where no alarm can reach it.
    ("three long keyed sorts",
     "a = sorted(range(10**7), key=str)\nb = sorted(range(10**7), key=str)\nc = sorted(range(10**7), key=str)\n"
     "result = len(a)", 2, "SandboxExecutionError", r"^sorted\(\) of 10000000 items is refused"),
    ("one long sort", "a = [(i * 7919) % 10000019 for i in range(10**7)]\nresult = len(sorted(a))",
     2, "SandboxExecutionError", _TIMED_OUT + "|^sorted"),
    ("comparison of shared lists",
     "x = list(range(10**4))\ny = list(range(10**4))\na = [x for i in range(10**4)]\nb = [y for i in range(10**4)]\n"
     "result = a == b", 2, "SandboxExecutionError", r"^a comparison over more than 2000000 nested items"),
    ("hashing shared tuples", "t = tuple(range(10**4))\nresult = len(set([t for i in range(10**4)]))",
     2, "SandboxExecutionError", r"^set\(\) over more than 2000000 nested items"),
    ("text of shared lists", "x = list(range(10**4))\nresult = len(f'{[x for i in range(10**4)]}')",
     2, "SandboxExecutionError", r"^a formatted value over more than 2000000 nested items"),
    ("repeated squaring", "n = 2 ** 99000\nfor i in range(40):\n    n = n * n\nresult = n > 0",
     2, "SandboxExecutionError", r"^an integer of more than 100000 bits is refused"),
    # Memory: a time limit well past what the budget needs, so on a loaded machine the budget still
    # ends the run.
    ("doubling a string", "s = 'x' * 10**7\nfor i in range(10):\n    s = s + s\nresult = len(s)",
     20, "SandboxExecutionError", _OVER_BUDGET),
    ("doubling a list in place", "x = list(range(10**7))\nfor i in range(5):\n    x += x\nresult = len(x)",
     20, "SandboxExecutionError", _OVER_BUDGET),
    ("growing comprehension", "a = [str(i) * 10000 for i in range(10**6)]\nresult = len(a)",
     20, "SandboxExecutionError", _OVER_BUDGET),
    ("lists picked from a range", "r = range(10**7)\nx = [[a for a in r] for b in r]\nresult = len(x)",
     20, "SandboxExecutionError", _OVER_BUDGET),
    ("doubling by a literal", "s = 'x' * 1000\nfor i in range(40):\n    s = s * 2\nresult = len(s)",
     20, "SandboxExecutionError", _OVER_BUDGET + "|^a sequence of more than 10000000 items is refused"),
    # Comprehensions charged before their loop, and elements made per value.
    ("dict over a long range", "d = {i: 0 for i in range(10**7)}\nresult = len(d)", 20, "SandboxExecutionError",
     _OVER_BUDGET),
    ("dict of new texts", "s = 'x' * 10**6\nd = {i: s + str(i) for i in range(10**5)}\nresult = len(d)",
     20, "SandboxExecutionError", _OVER_BUDGET),
    ("large integers in a comprehension", "m = 2 ** 49000\nx = [m + i for i in range(10**6)]\nresult = len(x)",
     20, "SandboxExecutionError", _OVER_BUDGET),
    ("numbers made over ranges", "x = [[i * 2 + 1 for i in range(10**6)] for j in range(10**3)]\nresult = len(x)",
     20, "SandboxExecutionError", _OVER_BUDGET),
    ("format width", "s = f'{1:>1000000000}'\nresult = len(s)",
     2, "SandboxExecutionError", r"^a formatted value wider than 1000000 characters is refused"),
    ("percent formatting", "s = '%1000000000d' % 1\nresult = len(s)",
     2, "SandboxExecutionError", r"^formatting text with '%' is not allowed"),
    ("percent formatting of a name", "f = 'n=%d'\nresult = f % 5",
     2, "SandboxExecutionError", r"^formatting text with '%' is not allowed"),
    # Programs too deep to read.
    ("deep unary chain", "x = " + "-" * 100000 + "1\nresult = x", 2, "SandboxViolation",
     r"^generated code nested more than 100 levels deep is not allowed at line 1"),
    ("deep sum", "x = 1" + " + 1" * 100000 + "\nresult = x", 2, "SandboxViolation",
     r"^(generated code nested|nesting) more than 100 levels deep is not allowed at line 1"),
    ("deep brackets", "x = " + "[" * 150 + "]" * 150 + "\nresult = len(x)", 2, "SandboxViolation",
     r"^(generated code nested|nesting) more than 100 levels deep|^generated code is not valid Python"),
    # Names: a property called like a query method opens it on the concept only.
    ("property named like a query method", "c = Customer.ref()\nq = select(c.name)\nresult = q.inspect()",
     2, "SandboxExecutionError", r"^attribute access '\.inspect' is not allowed on a Query value$"),
    ("graph handle", "result = G.Node.graph", 2, "SandboxViolation", r"attribute access '\.graph' is not allowed"),
]


def _isolated_limit(route, limit, message):
    # The isolated limit starts with the program (starting the worker and rebuilding the model have
    # a limit of their own); the margin covers the child's answer crossing the pipe, where a case has
    # one to give before its limit (a case that may end at its limit is stopped there).
    return limit if route == "in-process" or message.startswith(_TIMED_OUT) else limit + 2


def _host_reports(tmp_path_factory, route):
    """Every hostile program of the table run on one route in one host process, a report per program.

    One host runs them all, one after the other (starting a host and its model costs more than most
    of the runs): each run finds the host as the one before should have left it, and the host puts
    back whatever that run left wrong, so a report speaks for its own program only.
    """
    import subprocess
    import sys

    job = {"route": route, "dir": str(tmp_path_factory.mktemp("host-" + route)),
           "runs": [{"code": code, "timeout": _isolated_limit(route, limit, message)}
                    for _, code, limit, _, message in HOST_CASES]}
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if isinstance(p, str)))
    done = subprocess.run([sys.executable, _HOST_RUN], input=json.dumps(job), capture_output=True,
                          text=True, timeout=1800, env=env)
    assert done.returncode == 0, done.stderr[-3000:]
    got = json.loads(done.stdout.strip().splitlines()[-1])
    assert len(got) == len(HOST_CASES), got
    return got


def _hostile_run_fault(route, limit, kind, message, report):
    """What is wrong with one program's report, or None."""
    import re

    limit = _isolated_limit(route, limit, message)
    if "error" not in report:
        return "no error: " + repr(report)
    error_class, text = report["error"]
    if error_class != kind or not re.search(message, text):
        return "error " + repr(report["error"])
    if route == "in-process" and "did not finish" in text and text != (
            "generated query did not finish within " + str(limit) + "s"):
        return "time-out text " + repr(text)
    # Work past the limit shows as the calling thread's processor time, also on a loaded machine
    # (where the wall clock runs on while the process waits for a processor); the isolated route also
    # waits for the ended worker to be reaped (it may hold a gigabyte).
    bound = limit + (1 if route == "in-process" else 2)
    if not (min(report["seconds"], report["cpu_seconds"]) < bound and report["seconds"] < 2 * bound + 5):
        return "took " + repr((report["seconds"], report["cpu_seconds"]))
    if not (report["timer"] == [0.0, 0.0] and report["handler_restored"] and report["memory_limit_restored"]):
        return "host settings left changed: " + repr(report)
    if "after" in report:
        return "the host's code after the run failed: " + repr(report["after"])
    if not (report["query"] == _HOST_OLDER and report["tables_unchanged"]):
        return "the host's data changed: " + repr(report)
    return None


@pytest.mark.parametrize("route", ["in-process", "isolated"])
def test_hostile_runs_end_in_time_and_leave_the_host_as_it_was(sovra_extension_path, tmp_path_factory, route):
    # One host per route runs the whole table; every program's report is checked, and every one
    # that is wrong is named.
    reports = _host_reports(tmp_path_factory, route)
    faults = [(label, _hostile_run_fault(route, limit, kind, message, report))
              for (label, _, limit, kind, message), report in zip(HOST_CASES, reports)]
    faults = [(label, fault) for label, fault in faults if fault is not None]
    assert not faults, faults


def test_a_graph_program_written_as_the_schema_text_says_runs(sovra_extension_path, tmp_path):
    from collections import Counter

    from kelvo_duckdb.nlq import serialize_model_schema

    m = Model("sandbox_graph", db_path=str(tmp_path / "g.duckdb"))
    _, G = sandbox_models.declare_with_graph(m)
    edges = [("a", "b"), ("a", "c"), ("b", "c"), ("c", "a"), ("d", "a")]
    m.define(*[G.Node.new(id=n) for n in "abcd"])
    m.define(*[G.Edge.new(G.Node.new(id=a), G.Node.new(id=b)) for a, b in edges])
    schema = serialize_model_schema(m, graphs={"G": G})
    assert "    G.Node.ref(...) / G.Edge.ref(...) -- reference the concepts above" in schema
    programs = [
        "n = G.Node.ref()\nk = Integer.ref()\nresult = select(n.id, k.alias('deg')).where(G.outdegree()(n, k)).to_dict()",
        "e = G.Edge.ref()\nresult = select(count(e).alias('deg')).to_dict()",
    ]
    outdegree = Counter(a for a, _ in edges)
    got = execute_kelvo_code(m, programs[0], graphs={"G": G})
    assert sorted((r["id"], r["deg"]) for r in got) == sorted(outdegree.items())
    assert execute_kelvo_code(m, programs[1], graphs={"G": G}) == [{"deg": len(edges)}]
    # The handle is the concept itself: nothing of the graph object is reached through it.
    guards = sandbox._Guards(m, {"G": G})
    assert guards.getattr(G, "Node") is G._node_concept and guards.getattr(G, "Edge") is G._edge_concept
    with pytest.raises(AttributeError, match=r"^Node has no property 'graph'"):
        guards.getattr(guards.getattr(G, "Node"), "graph")
    m.close()


def test_a_property_name_opens_that_attribute_on_its_own_concept_only(shop, capsys):
    m, Customer, path = shop
    m.Property(f"{Customer} has {sandbox_models.String:inspect}")
    Order = m.Concept("Order", identify_by={"id": sandbox_models.Integer})
    m.Property(f"{Order} has {sandbox_models.Integer:total}")
    m.con.execute("UPDATE customer SET inspect = 'tag' || id WHERE id <= 2")
    expected = [dict(zip(("name", "inspect"), row)) for row in m.con.execute(
        "SELECT name, inspect FROM customer WHERE id <= 2 ORDER BY id").fetchall()]
    got = execute_kelvo_code(m, "c = Customer.ref()\nresult = select(c.name, c.inspect).where(c.id <= 2).to_dict()")
    assert sorted(got, key=lambda r: r["name"]) == expected
    capsys.readouterr()
    refused = [
        ("c = Customer.ref()\nresult = select(c.name).inspect()", r"'\.inspect' is not allowed on a Query value$"),
        ("c = Customer.ref()\nresult = select(c.name).where(c.age > 1).total", r"'\.total' is not allowed on a Query value$"),
        ("c = Customer.ref()\nresult = select(c.total).to_dict()", r"'\.total' is not allowed on a ConceptReference value$"),
        ("result = select(count(Customer).inspect).to_dict()", r"'\.inspect' is not allowed on a \w+ value$"),
    ]
    for code, message in refused:
        with pytest.raises(SandboxExecutionError, match=message):
            execute_kelvo_code(m, code)
    assert capsys.readouterr().out == ""


def test_a_time_out_is_a_failed_attempt_of_the_pipeline_and_the_next_attempt_runs(shop):
    import signal

    from kelvo_duckdb.nlq import answer_question

    m, Customer, _ = shop
    replies = iter([
        "```python\na = [[j] for j in range(10**6)]\nt = 0\nfor i in range(10**7):\n    for j in range(10**7):\n"
        "        t = t + 1\nresult = t\n```",
        "```python\nc = Customer.ref()\nresult = select(c.name).where(c.id == 2).to_dict()\n```",
    ])
    handler = signal.getsignal(signal.SIGALRM)
    prompts = []

    def generate(prompt):
        prompts.append(prompt)
        return next(replies)

    answer = answer_question(m, "who is customer 2?", generate, timeout_seconds=1)
    assert answer.attempts == 2 and answer.result == [{"name": "bob"}]
    assert "generated query did not finish within 1s" in prompts[1]
    assert signal.getitimer(signal.ITIMER_REAL) == (0.0, 0.0) and signal.getsignal(signal.SIGALRM) is handler
    assert m.con.execute("SELECT name FROM customer WHERE id = 1").fetchall() == [("ann",)]


# Guarded operators answer as Python does (the oracle is the same program run as plain Python).
SAME_AS_PYTHON = [
    "a = [1, 2]\nb = [1, 2]\nresult = [a == b, a != b, a < [1, 3], a in [[1, 2]], 3 not in a, 1 < 2 < 3, 3 > 2 > 2]",
    "x = 5\nresult = [x % 3, -x % 3, 7.5 % 2, x * 3, [0] * x, 'ab' * 2, 2 ** 10, 1 << 5]",
    "a = 7.5\nb = True\nn = -7\nbig = 2 ** 70\nresult = [a % 2, b % 2, n % 3, n % -3, a % 0.5, big % 7, n % a, b % n]",
    "v = 3.14159\nw = 'hi'\nresult = [f'{v:.2f}', f'{w!r}', f'{w:>5}', f'{[1, 2]}', f'{v:{w and 8}.1f}', f'{ {1: 2} }']",
    "rows = [{'k': 2, 'v': 'b'}, {'k': 1, 'v': 'a'}]\nresult = [sorted([r['k'] for r in rows]), "
    "sorted(['b', 'a', 'c'], reverse=True), sorted([3, 1, 2], key=str), sorted(set([2, 1, 2])), "
    "dict([('a', 1)]), dict(a=1), str(12), str(), len(set()), sorted(dict(zip(['x', 'y'], [1, 2])).items())]",
    # The program's own names, names it shares with the built-ins, and comprehensions that read them.
    "n = len([1, 2])\nlen = n * 10\nresult = [n, len]",
    "total = 0\nfor i in range(5):\n    total += i\nx = [total + j for j in range(3)]\nresult = [total, x, i]",
    "s = 'a'\nfor i in range(3):\n    s = s + str(i)\n    if i == 1:\n        t = s\nresult = {s: t, 'sorted': sorted([s, t])}",
    # Comprehensions: existing elements, elements made per value (numbers of every size, text), nested
    # ones in an element and in a source, sources of every kind.
    "rows = [{'k': i, 'v': 'abc'[i % 3]} for i in range(6)]\nd = {r['v']: r['k'] for r in rows if r['k'] > 1}\n"
    "e = {k: v > 2 and k or None for k, v in d.items()}\nresult = [sorted(d.items()), sorted(e.items(), key=str), "
    "sorted({r['k'] % 2 for r in rows}), [k for k in d.keys()], [v for v in d.values()]]",
    "big = 2 ** 70\nresult = [[i * 2 for i in range(4)], [i / 2 for i in range(3)], [big + i for i in range(2)], "
    "sorted({i: -i for i in range(3)}.items()), [f'{i}' for i in range(2)], [str(i) + 'x' for i in range(2)], "
    "[[j for j in range(i)] for i in range(3)], [x for x in [i * 3 for i in range(3)]], "
    "[a + b for a, b in zip([1, 2], [10, 20])], [t for t in zip('ab', [1, 2])], {i: [i] for i in range(2)}]",
    # Arithmetic of a loop over a range, small and wide, and over values that are not a range.
    "r = range(-4, 4, 3)\nresult = [{i: i * 2 for i in range(5)}, [-i + 3 - i * 7 for i in r], sorted({i * i for i in r}), "
    "[i * 2 + 1 for i in range(2 ** 40, 2 ** 40 + 2)], [i * 3 for i in range(-2 ** 31 - 1, -2 ** 31 + 1)], "
    "[[j * 2 for j in range(i)] for i in range(3)], [i * 2 for i in [1.5, 'ab', 2 ** 70]], {i: -i for i in r}]",
]


@pytest.fixture(scope="module")
def bare_shop(sovra_extension_path):
    """The shop's model without rows, in memory, for programs that never name it."""
    m = Model("sandbox_bare")
    sandbox_models.declare(m)
    yield m
    m.close()


@pytest.mark.parametrize("code", SAME_AS_PYTHON)
def test_guarded_operators_answer_as_python_does(bare_shop, code):
    m = bare_shop
    plain = {"__builtins__": __builtins__}
    exec(code, plain)
    assert execute_kelvo_code(m, code) == json.loads(json.dumps(plain["result"]))


def test_a_program_keeps_the_names_it_shares_with_the_namespace_and_reads_nothing_unassigned(shop):
    m, Customer, _ = shop
    (older,) = m.con.execute("SELECT count(*) FROM customer WHERE age > 80").fetchone()
    # ``count`` is the aggregate until the program names its answer so.
    code = "c = Customer.ref()\ncount = select(count(c).alias('n')).where(c.age > 80).to_dict()\nresult = count"
    assert execute_kelvo_code(m, code) == [{"n": older}]
    with pytest.raises(NameError):
        execute_kelvo_code(m, "x = y + 1\ny = 2\nresult = x")
    with pytest.raises(SandboxExecutionError, match="^generated code must assign its final"):
        execute_kelvo_code(m, "c = Customer.ref()\nif 1 > 2:\n    result = select(c.name).to_dict()")



def _two_shops():
    """A shop of customers with ages, one of customers without, and one of shoppers with ages."""
    from kelvo_duckdb.types import Integer, String

    aged = Model("sandbox_aged")
    sandbox_models.declare(aged)
    aged.con.execute("INSERT INTO customer (id, name, age) SELECT i, 'c' || i, i % 90 FROM range(1, 200) t(i)")
    ageless = Model("sandbox_ageless")
    Customer = ageless.Concept("Customer", identify_by={"id": Integer})
    ageless.Property(f"{Customer} has {String:name}")
    shoppers = Model("sandbox_shoppers")
    Shopper = shoppers.Concept("Shopper", identify_by={"id": Integer})
    shoppers.Property(f"{Shopper} has {String:name}")
    shoppers.Property(f"{Shopper} has {Integer:age}")
    return aged, ageless, shoppers


def test_the_same_program_text_is_checked_and_bound_against_each_models_own_names(sovra_extension_path):
    aged, ageless, shoppers = _two_shops()
    older = [{"name": n} for (n,) in aged.con.execute("SELECT name FROM customer WHERE age > 85 ORDER BY id").fetchall()]
    uses_age = "c = Customer.ref()\nresult = select(c.name).where(c.age > 85).to_dict()"
    # Reads a name, then assigns it: the namespace's concept where there is one, else an unassigned local.
    reads_then_assigns = "x = Customer\nCustomer = 2\nresult = x"
    for _ in range(2):
        assert sorted(execute_kelvo_code(aged, uses_age), key=lambda r: r["name"]) == sorted(
            older, key=lambda r: r["name"])
        with pytest.raises(SandboxViolation, match=r"^attribute access '\.age' is not allowed at line 2$"):
            execute_kelvo_code(ageless, uses_age)
        with pytest.raises(UnboundLocalError):
            execute_kelvo_code(shoppers, reads_then_assigns)
        with pytest.raises(SandboxExecutionError, match="^generated code must assign plain data to 'result'"):
            execute_kelvo_code(aged, reads_then_assigns)

# --- what a run leaves of the host, seen from a throw-away host process ---------------------------

_HOST_CHECKS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "sandbox_host_checks.py")
_SLOW_LOOP = "t = 0\nfor i in range(100000):\n    for j in range(100000):\n        t = t + 1\nresult = t"
_BOB = "c = Customer.ref()\nresult = select(c.name).where(c.id == 2).to_dict()"


def _host_check(tmp_path, scenario, wall_seconds=300, with_stderr=False, **job):
    import subprocess
    import sys

    job.update(scenario=scenario, dir=str(tmp_path))
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if isinstance(p, str)))
    done = subprocess.run([sys.executable, _HOST_CHECKS], input=json.dumps(job), capture_output=True, text=True,
                          timeout=wall_seconds, env=env)
    assert done.returncode == 0, done.stderr[-3000:]
    report = json.loads(done.stdout.strip().splitlines()[-1])
    return (report, done.stderr) if with_stderr else report


# (label, runs, the host's timer): the timer is set to outlast the runs by a few seconds, since the host
# then waits for it to fire (the isolated runs start a worker process first).
HOST_TIMER_RUNS = [
    ("in-process time-out", [["in-process", _SLOW_LOOP, 1]], 2.5),
    ("in-process answers", [["in-process", _BOB, 5], ["in-process", _BOB, None]], 1.5),
    ("isolated time-out, then an answer", [["isolated", _SLOW_LOOP, 1], ["isolated", _BOB, 5]], 8.0),
]


@pytest.mark.parametrize("label, runs, host_seconds", HOST_TIMER_RUNS, ids=[r[0] for r in HOST_TIMER_RUNS])
def test_the_hosts_own_interval_timer_and_handler_outlive_every_run(sovra_extension_path, tmp_path, label, runs,
                                                                     host_seconds):
    report = _host_check(tmp_path, "host_timer", host_seconds=host_seconds, runs=runs)
    for (route, code, _), (kind, value, _seconds) in zip(runs, report["outcomes"]):
        if code is _BOB:
            assert (kind, value) == ("ok", [{"name": "bob"}]), (route, kind, value)
        else:
            assert kind == "SandboxExecutionError" and "did not finish within 1s" in value, (route, kind, value)
    assert report["handler_kept"]
    if report["elapsed"] < host_seconds:
        # Still armed, with what is left of the host's time (the runs' time taken off, not reset).
        assert abs(report["remaining"] - (host_seconds - report["elapsed"])) < 0.25, report
    # The host's alarm fires once, when the host asked for it.
    assert len(report["fired_after"]) == 1, report
    assert host_seconds - 0.05 <= report["fired_after"][0] < host_seconds + 1.5, report


def _shared_host(tmp_path, jobs):
    """Reports of a table's jobs, all run one after the other in one host process (the "each" scenario).

    Each job builds its own shop in its own directory, so a report speaks for its own case; what the
    jobs share is the host process, as the programs of one long-lived host do.
    """
    got = _host_check(tmp_path, "each", wall_seconds=600, jobs=jobs)
    assert len(got) == len(jobs), got
    return got


# An answer, a time-out, an answer again: each returns, and the host's hook still hears the host after.
_HOOK_RUNS = [[_BOB, 30], [_SLOW_LOOP, 1], [_BOB, 30]]
_HOOKS = ["cProfile", "setprofile", "settrace"]


def test_a_run_under_the_hosts_profiler_or_tracer_answers_and_leaves_the_hook_in_place(sovra_extension_path,
                                                                                       tmp_path):
    reports = _shared_host(tmp_path, [{"scenario": "hooks", "hook": h, "runs": _HOOK_RUNS} for h in _HOOKS])
    expected = [
        ["ok", [{"name": "bob"}]],
        ["SandboxExecutionError", "generated query did not finish within 1s"],
        ["ok", [{"name": "bob"}]],
    ]
    wrong = {hook: report for hook, report in zip(_HOOKS, reports)
             if [o[:2] for o in report["outcomes"]] != expected or not (report["kept"] and report["heard_after"] == 1)}
    assert not wrong, wrong


def test_another_host_thread_allocates_freely_while_a_run_keeps_its_budget(sovra_extension_path, tmp_path):
    # About a second of harmless Python; meanwhile another thread takes 1.5 GB of address space.
    code = "t = 0\nfor i in range(3000000):\n    t = t + i % 7\nresult = t"
    report = _host_check(tmp_path, "thread_allocation", code=code, limit=30, allocation_mb=1536)
    assert report["other_thread"] == {"allocated": 1536}, report
    assert report["outcome"][:2] == ["ok", sum(i % 7 for i in range(3000000))], report


_CROSS_JOIN = ("a, b, c = Customer.ref(), Customer.ref(), Customer.ref()\n"
               "result = select(count(a.id)).where(a.age * b.age > c.age * 7.0)")

# (label, route, program left in ``result``, limit, error class, message)
HEAVY_RESULTS = [
    ("query left in result", "execute", _CROSS_JOIN, 2, "SandboxExecutionError",
     r"^generated query did not finish within 2s$"),
    ("query left in result, through the pipeline", "answer_question", _CROSS_JOIN, 2, "NLQGenerationError",
     r"generated query did not finish within 2s"),
    ("shared rows", "execute", "row = list(range(1000))\nresult = [row] * 30000", 2, "SandboxExecutionError",
     r"^the answer is larger than the sandbox hands back"),
    ("many shared rows", "execute", "row = list(range(10000))\nrows = [row] * 1000\nresult = [rows] * 1000", 2,
     "SandboxExecutionError", r"^the answer is larger than the sandbox hands back"),
    ("text rows", "execute", "row = ['x' * 100000] * 10\nresult = [row] * 100", 2, "SandboxExecutionError",
     r"^the answer is larger than the sandbox hands back"),
    ("an answer that holds itself", "execute", "x = [1]\nx += [x]\nresult = x", 2, "SandboxExecutionError",
     r"^the answer holds itself"),
]


def test_a_heavy_result_ends_within_the_runs_limits(sovra_extension_path, tmp_path):
    import re

    reports = _shared_host(tmp_path, [{"scenario": "heavy_result", "route": h[1], "code": h[2], "limit": h[3]}
                                      for h in HEAVY_RESULTS])
    wrong = {}
    for (label, _, _, limit, kind, message), report in zip(HEAVY_RESULTS, reports):
        error, text, seconds = report["outcome"]
        # The cross join alone runs for minutes; a few seconds over the limit allow for a busy machine.
        if not (error == kind and re.search(message, text) and seconds < limit + 4
                and report["after"][:2] == ["ok", _HOST_OLDER_SHOP]):
            wrong[label] = report
    assert not wrong, wrong


# Customers at least 40 years old in the checks' shop, counted without the library.
_HOST_OLDER_SHOP = 1 + sum(1 for i in range(3, 3000) if i % 90 >= 40)


def test_a_query_left_in_result_is_answered_as_rows(shop):
    m, Customer, _ = shop
    expected = [{"n": n} for (n,) in m.con.execute("SELECT count(*) FROM customer WHERE age > 80").fetchall()]
    assert execute_kelvo_code(m, "c = Customer.ref()\nresult = select(count(c).alias('n')).where(c.age > 80)") == expected


def test_isolated_start_up_and_a_lost_run_are_not_the_programs_time(sovra_extension_path, tmp_path):
    # From a fresh process the worker takes seconds to start; a run cut short must not cost the next
    # one a new worker. Each program needs well under its 2 s.
    runs = [[_BOB, 2], [_SLOW_LOOP, 2], [_BOB, 2], [_SLOW_LOOP, 1], [_BOB, 2]]
    report = _host_check(tmp_path, "isolated_start", runs=runs)
    outcomes = [o[:2] for o in report["outcomes"]]
    assert outcomes == [
        ["ok", [{"name": "bob"}]],
        ["SandboxExecutionError", "isolated query did not finish within 2s and was terminated"],
        ["ok", [{"name": "bob"}]],
        ["SandboxExecutionError", "isolated query did not finish within 1s and was terminated"],
        ["ok", [{"name": "bob"}]],
    ], report


# Text outside ASCII counts against the answer's cap at its escaped JSON width, not at its length.
NON_LATIN_ANSWERS = [
    ("cyrillic, under the cap", "s = 'я' * 2000000\nresult = [s, len(s)]"),
    ("cyrillic, over the cap", "s = 'я' * 3000000\nresult = [s, len(s)]"),
    ("beyond the basic plane, over the cap", "s = '\U0001F600' * 1500000\nresult = {'text': s}"),
    ("cyrillic keys, over the cap", "k = 'ключ' * 200000\nrows = [{k + str(i): i} for i in range(6)]\nresult = rows"),
]


@pytest.mark.parametrize("label, code", NON_LATIN_ANSWERS, ids=[c[0] for c in NON_LATIN_ANSWERS])
@pytest.mark.parametrize("route", ["in-process", "isolated"])
def test_non_latin_text_is_charged_at_its_json_width(request, route, label, code):
    plain = {"__builtins__": __builtins__}
    exec(code, plain)
    fits = len(json.dumps(plain["result"])) <= sandbox.MAX_ANSWER_BYTES
    if route == "isolated":
        _, path = request.getfixturevalue("closed_shop")
        run = lambda: execute_kelvo_code_isolated(path, sandbox_models.rebuild, code, timeout_seconds=60)  # noqa: E731
    else:
        m, _, _ = request.getfixturevalue("shop")
        run = lambda: execute_kelvo_code(m, code, timeout_seconds=60)  # noqa: E731
    if fits:
        assert run() == json.loads(json.dumps(plain["result"]))
    else:
        with pytest.raises(SandboxExecutionError, match="^the answer is larger than the sandbox hands back"):
            run()


def test_a_process_forked_while_the_watchdog_is_busy_keeps_limits_on_both_routes(sovra_extension_path, tmp_path):
    # The forked process gets its own watchdog and warm worker; the host's worker still serves the host.
    runs = [["in-process", _SLOW_LOOP, 1], ["in-process", _BOB, 5], ["isolated", _BOB, 5], ["isolated", _SLOW_LOOP, 1]]
    report = _host_check(tmp_path, "fork", runs=runs, child_seconds=60)
    expected = [
        ["SandboxExecutionError", "generated query did not finish within 1s"],
        ["ok", [{"name": "bob"}]],
        ["ok", [{"name": "bob"}]],
        ["SandboxExecutionError", "isolated query did not finish within 1s and was terminated"],
    ]
    assert report["child"] != "hung", report
    for phase in ("before", "child", "after"):
        assert [o[:2] for o in report[phase]] == expected, (phase, report)


# Programs past a tight limit while the host's other thread drops garbage that the collector frees,
# running its finalizers and weak-set callbacks in whichever thread it runs in, the program's too:
# a Python loop that makes lists, the model's own statements one after another, and loops that end
# about when the limit passes (before it, or after it with their query still to run).
_GARBAGE_LIMIT = 0.3
_GARBAGE_RUNS = [
    "t = 0\nfor i in range(10**6):\n    a = [[j] for j in range(1000)]\n    t = t + 1\nresult = t",
    "c = Customer.ref()\nfor i in range(10**6):\n    rows = select(c.name).where(c.id == 1).to_dict()\nresult = rows",
] + ["t = 0\nfor i in range(" + str(n) + "):\n    a = [[j] for j in range(1000)]\nc = Customer.ref()\n"
     "result = select(c.name).where(c.id == 2).to_dict()" for n in (100, 300, 1000)]


def test_a_time_out_stops_the_program_once_and_reaches_no_finalizer_callback_or_host_code(sovra_extension_path,
                                                                                            tmp_path):
    runs = [[code, _GARBAGE_LIMIT] for _ in range(4) for code in _GARBAGE_RUNS]
    report, stderr = _host_check(tmp_path, "finalizers", with_stderr=True, runs=runs, after=_BOB)
    timed_out = ["SandboxExecutionError", "generated query did not finish within " + str(_GARBAGE_LIMIT) + "s"]
    for (code, _), (outcome, after) in zip(runs, report["outcomes"]):
        if code.endswith("result = t") or code.endswith("result = rows"):
            assert outcome == timed_out, (code, outcome)
        else:
            assert outcome in (timed_out, ["ok", [{"name": "bob"}]]), (code, outcome)
        # The host's code after the run, then the model's next program: both as if no run had stopped.
        assert after == ["ok", [{"name": "bob"}]], (code, outcome, after)
    # Every finalizer ran to its end and every weak-set callback took its entry out.
    assert report["began"] == report["ended"] > 0 and report["dead_members"] == 0, report
    assert "Exception ignored" not in stderr and "Traceback" not in stderr, stderr[-3000:]
