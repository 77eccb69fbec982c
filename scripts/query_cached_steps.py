"""How many cached steps each ``to_df()`` of a test run asks, counted over any pytest arguments.

    python scripts/query_cached_steps.py [-n 2] tests/query tests/model     # any pytest arguments

Run it with the interpreter of the checkout to measure. A pytest plugin (this file, loaded in every
worker) wraps kelvo_duckdb/query.py's steps for the run (the package is not changed) and files each
outermost ``to_df()`` by the cached steps it asked:

- ``stamp``: the stamped record of an unchanged query asked (``_run_stamped``), and whether it answered;
- ``text``: a plan-cache entry's compiled text run after the checks (``_run_kept_text``);
- ``compile``: the tree compiled by the extension (``_compile_first``), no cached step.

A call takes two cached steps when its stamped record was asked, refused, and the entry's text then ran.
The totals print at the end (``--json`` for the counts by road as JSON).
"""

from __future__ import annotations

import collections
import json
import os
import sys
import tempfile
import threading

_OUT = "QUERY_CACHED_STEPS_DIR"
_state = threading.local()
_counts = collections.Counter()


def _wrap(module, name, label):
    inner = getattr(module, name)

    def step(*args, **kwargs):
        taken = getattr(_state, "taken", None)
        result = inner(*args, **kwargs)
        if taken is not None:
            if name == "_run_stamped":
                taken.append("stamp" if result is not None else "stamp refused")
            else:
                taken.append(label)
        return result

    setattr(module, name, step)


def pytest_configure(config):
    if not os.environ.get(_OUT):
        return
    import kelvo_duckdb.query as query_module

    _wrap(query_module, "_run_stamped", "stamp")
    _wrap(query_module, "_run_kept_text", "text")
    _wrap(query_module, "_compile_first", "compile")
    to_df = query_module.Query.to_df

    def counted(self, params=None):
        outer = getattr(_state, "taken", None) is None
        if outer:
            _state.taken = []
        try:
            return to_df(self, params)
        finally:
            if outer:
                taken, _state.taken = _state.taken, None
                _counts[",".join(taken) or "-"] += 1

    query_module.Query.to_df = counted


def pytest_unconfigure(config):
    out = os.environ.get(_OUT)
    if out and _counts:
        with open(os.path.join(out, f"{os.getpid()}.json"), "w") as f:
            json.dump(dict(_counts), f)


def _cached(road):
    return sum(1 for step in road.split(",") if step in ("stamp", "stamp refused", "text"))


def main(argv):
    as_json = "--json" in argv
    argv = [a for a in argv if a != "--json"]
    import subprocess

    with tempfile.TemporaryDirectory() as out:
        env = dict(os.environ, **{_OUT: out})
        here = os.path.dirname(os.path.abspath(__file__))
        env["PYTHONPATH"] = here + os.pathsep + env.get("PYTHONPATH", "")
        subprocess.run([sys.executable, "-m", "pytest", "-p", "query_cached_steps", "-q", "-p", "no:cacheprovider",
                        *argv], env=env, stdout=subprocess.DEVNULL)
        roads = collections.Counter()
        for name in os.listdir(out):
            with open(os.path.join(out, name)) as f:
                roads.update(json.load(f))
    calls = sum(roads.values())
    two = sum(n for road, n in roads.items() if _cached(road) >= 2)
    if as_json:
        print(json.dumps({"calls": calls, "two_cached_steps": two, "roads": dict(roads)}, indent=1))
        return 0
    print(f"to_df() calls: {calls}")
    print(f"taking two cached steps or more: {two} ({100.0 * two / max(calls, 1):.1f}%)")
    for road, n in roads.most_common(12):
        print(f"  {n:8d}  {road}")
    return 0


if __name__ == "__main__":
    raise SystemExit(main(sys.argv[1:]))
