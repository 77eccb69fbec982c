"""The test process's thread count after every test: which tests leave threads behind that never end.

Every DuckDB database has its worker pools (under DuckDB 2, a plain ``duckdb.connect()`` starts one
worker per core of the machine and four I/O threads per core, whatever cores the process is pinned to), so
a database a test leaves open -- a connection held by a reference cycle that passes through DuckDB (a
Python function registered on the connection that refers back to its holder), a cache, a model kept alive
-- shows as threads that stay. A test worker that runs many such tests ends with "can't start new thread".

A pytest plugin, outside the tests' conftest; run the suite in one process, without pytest-xdist:

    PYTHONPATH=scripts SOVRA_THREAD_WATCH=/tmp/threads.tsv \\
        python -m pytest -q -p no:xdist -p thread_watch tests

Each line of the output: the test, the thread count after its teardown, the count once a garbage
collection has run (only when the count grew), the change from the previous test's settled count, and the
threads' names that changed (``/proc/self/task/*/comm``). Sum the changes by file to find the tests that
leave threads: a library's per-process pool shows once, a leak once per test. The run stops when the
settled count passes ``SOVRA_THREAD_WATCH_CAP`` (default 4000): the machine's threads are shared.
"""

import collections
import gc
import os

import pytest

_state = {"settled": 0, "names": collections.Counter(), "out": None}


def _tasks():
    try:
        return os.listdir("/proc/self/task")
    except OSError:
        return []


def _names():
    counts = collections.Counter()
    for tid in _tasks():
        try:
            with open("/proc/self/task/%s/comm" % tid) as handle:
                counts[handle.read().strip()] += 1
        except OSError:
            pass  # the thread ended meanwhile
    return counts


def pytest_configure(config):
    path = os.environ.get("SOVRA_THREAD_WATCH")
    if not path:
        raise pytest.UsageError("thread_watch: set SOVRA_THREAD_WATCH to the file the counts are written to")
    _state["out"] = open(path, "w", buffering=1)
    _state["settled"] = len(_tasks())
    _state["names"] = _names()
    _state["out"].write("#start\t%d\n" % _state["settled"])


@pytest.hookimpl(hookwrapper=True, trylast=True)
def pytest_runtest_protocol(item, nextitem):
    yield
    raw = settled = len(_tasks())
    if raw > _state["settled"]:
        gc.collect()
        settled = len(_tasks())
    names = _names()
    before = _state["names"]
    changed = {name: names[name] - before[name] for name in set(names) | set(before) if names[name] != before[name]}
    _state["out"].write("%s\t%d\t%d\t%+d\t%s\n" % (
        item.nodeid, raw, settled, settled - _state["settled"],
        ",".join("%s:%+d" % pair for pair in sorted(changed.items()))))
    _state["settled"], _state["names"] = settled, names
    cap = int(os.environ.get("SOVRA_THREAD_WATCH_CAP", "4000"))
    if settled > cap:
        _state["out"].write("#cap\t%d\n" % settled)
        pytest.exit("thread_watch: %d threads after %s" % (settled, item.nodeid), returncode=3)


def pytest_unconfigure(config):
    if _state["out"] is not None:
        _state["out"].write("#end\t%d\n" % len(_tasks()))
        _state["out"].close()
