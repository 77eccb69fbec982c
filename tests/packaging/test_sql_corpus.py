"""scripts/sql_corpus.py writes the extension's LOAD as its name, whichever file it came from, so a record made
with SOVRA_EXTENSION_PATH naming a saved build (under /tmp or anywhere) compares with one made without."""

import importlib.util
import os

import pytest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


def _sql_corpus():
    spec = importlib.util.spec_from_file_location("sql_corpus", os.path.join(ROOT, "scripts", "sql_corpus.py"))
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


@pytest.mark.parametrize("statement", [
    "LOAD sovra;",
    "LOAD '/work/main/build/release/extension/sovra/sovra.duckdb_extension';",
    "LOAD '/work/main/build/release/extension/sovra/duckdb-v1.5.5/sovra.duckdb_extension';",
    "LOAD '/tmp/saved/sovra.duckdb_extension';",
    "LOAD '/tmp/it''s here/sovra.duckdb_extension';",
])
def test_the_extension_load_reads_the_same_from_any_file(statement):
    assert _sql_corpus().normalise(statement) == "LOAD sovra;"


@pytest.mark.parametrize("statement, written", [
    ("COPY t TO '/tmp/x1/out.csv'", "COPY t TO '<tmp>'"),
    ("SELECT * FROM read_csv('/tmp/abc/data.csv')", "SELECT * FROM read_csv('<tmp>')"),
])
def test_other_temporary_paths_stay_placeholders(statement, written):
    assert _sql_corpus().normalise(statement) == written


@pytest.mark.parametrize("statement, written", [
    ("SELECT val_ref_0a1b2c3d FROM t", "SELECT val_ref_<h> FROM t"),
    ("SELECT val_ref_01234567 FROM t", "SELECT val_ref_<h> FROM t"),  # a hash of all digits
    ("SELECT v_12 FROM t_3", "SELECT v_# FROM t_#"),
    # A restricted evaluation's stand-ins carry the process id and a counter of the process.
    ("DROP TABLE __sovra_restricted_48213_7_reach", "DROP TABLE __sovra_restricted_#_#_reach"),
    ("SELECT * FROM sovra_entities__sovra_restricted_48213_12_town", "SELECT * FROM sovra_entities__sovra_restricted_#_#_town"),
])
def test_generated_names_read_as_one_placeholder_each(statement, written):
    assert _sql_corpus().normalise(statement) == written


@pytest.mark.parametrize("statement, written", [
    # The extensions' paths of another checkout, or of a clone under /tmp.
    ("SET sovra_extension_path = '/work/wt-x/build/release/extension/sovra/sovra.duckdb_extension'",
     "SET sovra_extension_path = '<root>/build/release/extension/sovra/sovra.duckdb_extension'"),
    ("SET tabfm_path = '/tmp/ci-1/build/release/extension/anofox_tabfm/anofox_tabfm.duckdb_extension'",
     "SET tabfm_path = '<root>/build/release/extension/anofox_tabfm/anofox_tabfm.duckdb_extension'"),
    ("SET sovra_highs_library_path = '/work/wt-x/.venv/lib/python3.11/site-packages/highsbox/lib/libhighs.so'",
     "SET sovra_highs_library_path = '<root>/.venv/lib/python3.11/site-packages/highsbox/lib/libhighs.so'"),
    # The thread count the workers set from their cores.
    ("SET threads = 3", "SET threads = <n>"),
    ("SET threads TO 12", "SET threads TO <n>"),
])
def test_the_checkout_and_the_thread_count_are_placeholders(statement, written):
    assert _sql_corpus().normalise(statement) == written


@pytest.mark.parametrize("statement, written", [
    # An aggregate's own variable: a counter, then a suffix of the variable's own.
    ('SELECT count("Person_625_per1"."pid") FROM "person" AS "Person_625_per1"',
     'SELECT count("Person_#_per1"."pid") FROM "person" AS "Person_#_per1"'),
    ('SELECT "Company_7_per12"."cid" FROM t', 'SELECT "Company_#_per12"."cid" FROM t'),
    # A name ending in digits without an underscore before them is a name, not a counter.
    ("SELECT likes2 FROM person_per1", "SELECT likes2 FROM person_per1"),
])
def test_a_counter_before_a_suffix_is_a_placeholder(statement, written):
    assert _sql_corpus().normalise(statement) == written


@pytest.mark.parametrize("args, expected", [
    (["-n", "2", "tests/query"], ["-n", "2", "tests/query", "--dist", "loadgroup"]),
    (["-n8", "tests"], ["-n8", "tests", "--dist", "loadgroup"]),
    (["--numprocesses=4", "tests"], ["--numprocesses=4", "tests", "--dist", "loadgroup"]),
    (["-n", "2", "--dist", "load", "tests"], ["-n", "2", "--dist", "load", "tests"]),
    (["-n", "2", "--dist=loadfile", "tests"], ["-n", "2", "--dist=loadfile", "tests"]),
    (["tests/query"], ["tests/query"]),
])
def test_workers_keep_a_shared_fixtures_tests_together_unless_told_otherwise(args, expected):
    assert _sql_corpus()._with_groups_kept(args) == expected


# Two tests sharing a database that a module's fixture opens, each running statements of its own, and a
# test of a database of its own; the first two grouped on one worker, as the suite's conftest groups them.
_SHARED_FIXTURE_TESTS = '''
import duckdb
import pytest

@pytest.fixture(scope="module")
def shared():
    con = duckdb.connect(":memory:")
    con.execute("CREATE TABLE opened_by_the_fixture (x INTEGER)")
    yield con
    con.close()

@pytest.mark.xdist_group("shared")
def test_first(shared):
    shared.execute("SELECT 'first', count(*) FROM opened_by_the_fixture").fetchall()

@pytest.mark.xdist_group("shared")
def test_second(shared):
    shared.execute("SELECT 'second', count(*) FROM opened_by_the_fixture").fetchall()
    shared.execute("SELECT 'second again'").fetchall()

def test_own():
    con = duckdb.connect(":memory:")
    con.execute("SELECT 'own'").fetchall()
    con.close()
'''


@pytest.mark.parametrize("workers", [[], ["-n", "2"]])
def test_each_statement_is_filed_under_the_test_that_ran_it(tmp_path, workers):
    """A record of a module whose fixture's database serves two tests files each test's own statements
    under it, the fixture's under the test it was set up for, whether or not workers run the tests."""
    module = tmp_path / "test_shared_fixture.py"
    module.write_text(_SHARED_FIXTURE_TESTS)
    out = tmp_path / "record"
    sql_corpus = _sql_corpus()
    assert sql_corpus.record(str(out), [*workers, "-q", "--rootdir", str(tmp_path), str(module)]) == 0
    corpus = sql_corpus.read_corpus(str(out))

    def ran(name):
        return [s for s in corpus[f"{module.name}::{name}"] if not s.startswith(("-- ", "CALL enable_logging"))]

    assert ran("test_first") == ["CREATE TABLE opened_by_the_fixture (x INTEGER)",
                                 "SELECT 'first', count(*) FROM opened_by_the_fixture"]
    assert ran("test_second") == ["SELECT 'second', count(*) FROM opened_by_the_fixture", "SELECT 'second again'"]
    assert ran("test_own") == ["SELECT 'own'"]


@pytest.mark.parametrize("late, expected", [
    ("SELECT 'asked by the next test'", {"t.py::test_opener": ["SELECT 'asked by the opener'"],
                                         "t.py::test_next": ["SELECT 'asked by the next test'"]}),
    # a connection's release runs when its model is collected, in whichever test is running then
    ("SELECT sovra_release();", {"t.py::test_opener": ["SELECT 'asked by the opener'", "SELECT sovra_release();"]}),
])
def test_a_statement_of_a_database_opened_before_is_filed_by_when_it_ran(tmp_path, late, expected):
    worker = tmp_path / "gw0"
    database = worker / "000000_opener"
    database.mkdir(parents=True)
    (database / "test").write_text("t.py::test_opener")
    (worker / "tests.csv").write_text("2027-01-02 10:00:00+00:00,t.py::test_opener\n"
                                      "2027-01-02 10:00:05.5+00:00,t.py::test_next\n")
    (database / "duckdb_log_contexts.csv").write_text("context_id,scope,connection_id\n1,CONNECTION,7\n")
    (database / "duckdb_log_entries.csv").write_text(
        "context_id,timestamp,type,log_level,message\n"
        "1,2027-01-02 10:00:01.25+00,QueryLog,INFO,SELECT 'asked by the opener'\n"
        f'1,2027-01-02 10:00:06+00,QueryLog,INFO,"{late}"\n')
    corpus = _sql_corpus().read_corpus(str(tmp_path))
    assert {test: [s for s in ran if s != "-- a connection"] for test, ran in corpus.items()} == expected
