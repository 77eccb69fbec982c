"""How many cached steps each ``to_df()`` of a test run takes, counted over any pytest arguments.

    python scripts/query_cached_steps.py [-n 2] tests/query tests/model     # any pytest arguments

Run it with the interpreter of the checkout to measure. A pytest plugin (this file, loaded in every
worker) wraps the query road's steps for the run (the package is not changed) and files each outermost
``to_df()`` by the steps it went through:

- ``stamp``: the stamped record of an unchanged query answered (``_run_stamped``);
- ``stamp refused``: the stamped record's read ran (its kept frame asked, or its text read with the
  data version's probe) and was refused;
- ``stamp declined``: the stamped record was asked and its stamp did not hold, before any read: the
  decision of which cached step applies, no step taken;
- ``text``: a plan-cache entry's compiled text run after the checks (``_run_kept_text``);
- ``compile``: the tree compiled by the extension (``_compile_first``), no cached step.

A call takes two cached steps when two of ``stamp``, ``stamp refused`` and ``text`` are on its road (a
stamped read refused, then the entry's text read again after the checks). The totals print at the end,
the calls that asked two caches (a declined stamp counted too) beside them (``--json`` for the counts by
road as JSON).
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
        if name == "_run_stamped":
            _state.read = False
        result = inner(*args, **kwargs)
        if taken is not None:
            if name == "_run_stamped":
                # Either checkout's answer: the frame or None, or (the frame or None, refused).
                df = result[0] if isinstance(result, tuple) else result
                taken.append("stamp" if df is not None else "stamp refused" if _state.read else "stamp declined")
            else:
                taken.append(label)
        return result

    setattr(module, name, step)


def _note_read(owner, name):
    """Wrap ``owner.name`` so that a call of it notes that a stamped read ran."""
    inner = getattr(owner, name)

    def read(*args, **kwargs):
        _state.read = True
        return inner(*args, **kwargs)

    setattr(owner, name, read)


def pytest_configure(config):
    if not os.environ.get(_OUT):
        return
    import kelvo_duckdb.data_version_road as data_version_road
    import kelvo_duckdb.kept_answers as kept_answers
    import kelvo_duckdb.query as query_module

    # The road's steps, wherever the checkout keeps them (the query module, or the modules it was split into).
    for module_name in ("kelvo_duckdb.query", "kelvo_duckdb.query_road", "kelvo_duckdb.query_records"):
        try:
            module = __import__(module_name, fromlist=["_"])
        except ImportError:
            continue
        for name, label in (("_run_stamped", "stamp"), ("_run_kept_text", "text"), ("_compile_first", "compile")):
            if name in vars(module):
                _wrap(module, name, label)
    _note_read(kept_answers, "kept_answer")
    _note_read(data_version_road.DataVersionRoad, "rerun_read")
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


def _cached(road, asked=False):
    steps = ("stamp", "stamp refused", "text") + (("stamp declined",) if asked else ())
    return sum(1 for step in road.split(",") if step in steps)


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
    asked = sum(n for road, n in roads.items() if _cached(road, asked=True) >= 2)
    if as_json:
        print(json.dumps({"calls": calls, "two_cached_steps": two, "two_asked": asked, "roads": dict(roads)},
                         indent=1))
        return 0
    print(f"to_df() calls: {calls}")
    print(f"taking two cached steps or more: {two} ({100.0 * two / max(calls, 1):.1f}%)")
    print(f"asking two caches or more (a declined stamp counted): {asked} ({100.0 * asked / max(calls, 1):.1f}%)")
    for road, n in roads.most_common(12):
        print(f"  {n:8d}  {road}")
    return 0


if __name__ == "__main__":
    raise SystemExit(main(sys.argv[1:]))
