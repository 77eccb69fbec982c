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
