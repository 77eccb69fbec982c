"""Records every statement DuckDB runs during a test run, by test, for scripts/sql_corpus.py.

Loaded only by that script (``-p sql_corpus_plugin``) with ``SQL_CORPUS_DIR`` set. Each database a
test opens with ``duckdb.connect`` gets DuckDB's own query log written to a folder of its own, so the
statements of every connection to it are kept: the package's, the extension's internal connection's
(the rule engine, the views, the solver and graph readers) and the test's own. A file ``test`` in the
folder names the test that opened the database.

A database can outlive the test that opened it (a fixture of a module or a session serves the tests after
it), so each worker also writes ``tests.csv`` beside its databases' folders: the time each test's setup
began, and the test. A statement belongs to the test whose setup came last before it ran, whichever test
opened the database. Before each test's setup the collector runs: what the tests before left to be collected
(a model and its connection, whose release and pending writes run when it goes) runs in their time, not in
whichever test is running when the collector would have come.
"""

import csv
import datetime
import gc
import hashlib
import itertools
import os

import duckdb
import pytest

_OUT = os.environ.get("SQL_CORPUS_DIR")
_current = ["<collection>"]
_counter = itertools.count()
_real_connect = duckdb.connect

# The file of each worker's tests, by the time their setup began (beside its databases' folders).
TIMELINE = "tests.csv"


def _worker_folder():
    return os.path.join(_OUT, os.environ.get("PYTEST_XDIST_WORKER", "main"))


def _folder():
    digest = hashlib.sha1(_current[0].encode()).hexdigest()[:12]
    path = os.path.join(_worker_folder(), f"{next(_counter):06d}_{digest}")
    os.makedirs(path, exist_ok=True)
    with open(os.path.join(path, "test"), "w", encoding="utf-8") as handle:
        handle.write(_current[0])
    return path


def _logged_connect(*args, **kwargs):
    con = _real_connect(*args, **kwargs)
    try:
        path = _folder().replace("'", "''")
        con.execute(
            f"CALL enable_logging('QueryLog', storage='file', storage_path='{path}', storage_buffer_size=0)"
        )
    except duckdb.Error:
        pass  # a read-only database, or one whose logger another test already set: left as it is
    return con


if _OUT:
    duckdb.connect = _logged_connect


@pytest.hookimpl(tryfirst=True)
def pytest_runtest_setup(item):
    _current[0] = item.nodeid
    if not _OUT:
        return
    # What the tests before left for the collector (a model's connection, whose release and pending writes
    # run when it is collected) goes now, inside the test before's time, not whenever the collector runs.
    gc.collect()
    # DuckDB stamps its log entries with the system clock, in UTC: the same clock, read before any
    # fixture of the test runs.
    began = datetime.datetime.now(datetime.timezone.utc).isoformat(sep=" ")
    os.makedirs(_worker_folder(), exist_ok=True)
    with open(os.path.join(_worker_folder(), TIMELINE), "a", newline="", encoding="utf-8") as handle:
        csv.writer(handle).writerow([began, item.nodeid])
