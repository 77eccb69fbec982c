"""Literal facts with look-ups in one define(), this checkout against an older revision of the package.

States N entities, then in one ``define()`` N literal facts written as the
guide shows them, ``knows(A.lookup(id=i), A.lookup(id=i * 7 % N))`` (2N
look-ups, each resolved where the facts are stated), and times that define()
and the next query, which writes the queued facts. ``--shape`` picks the
facts: ``knows`` (links by whole numbers, the default), ``tagged`` (links to
an entity found by a text), ``rates`` (weighted links), ``owner`` (a
foreign key), ``citing`` (creations whose foreign keys are look-ups,
``Cite.new(cid=i, citing=A.lookup(id=i), cited=A.lookup(id=j))``), ``cites``
(the same with relationships kept in bridge tables) or ``names`` (values of
an entity's own column, ``A.lookup(id=i).name("x")``; ``scores`` whole numbers
into a Float column, ``days`` texts into a Date column, ``missing`` names of
which every other one is None: values cast to their column). Also prints the
statements DuckDB logs for the define() and the query, per fact. Each package runs in a child process of its own; the older one
is the package of REV (default ``main``) taken out of git into a temporary
folder, and both load the sovra extension of this checkout's build. Every
run checks what it wrote against the facts themselves. Prints the seconds of
each step per package and the ratios old / new.

    python bench/bench_lookup_facts.py [N ...] [--old REV] [--shape SHAPE]
"""

from __future__ import annotations

import glob
import json
import os
import subprocess
import sys
import tarfile
import tempfile

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

CHILD = r"""
import datetime, json, sys, time
# The package comes from PYTHONPATH, not from an editable install's redirection.
sys.meta_path[:] = [f for f in sys.meta_path if not type(f).__module__.startswith("_editable")]
from kelvo_duckdb import Date, Float, Integer, Model, String
n, shape = int(sys.argv[1]), sys.argv[2]
m = Model()
A = m.Concept("A", identify_by={"id": Integer})
m.Property(f"{A} has {String:name}")
B = m.Concept("B", identify_by={"code": String})
m.define(*[A.new(id=i) for i in range(n)], *[B.new(code="b" + str(i)) for i in range(n)])
m.flush_pending_rules()
a, b = A.ref(), A.ref()
if shape == "knows":
    rel = m.Relationship(f"{A} knows {A:other}")
    facts = [rel(A.lookup(id=i), A.lookup(id=(i * 7) % n)) for i in range(n)]
    expected = sorted((i, (i * 7) % n) for i in range(n))
    query = lambda: m.where(rel(a, b)).select(a.id, b.id)
elif shape == "tagged":
    rel = m.Relationship(f"{A} tagged {B}")
    b = B.ref()
    facts = [rel(A.lookup(id=i), B.lookup(code="b" + str((i * 7) % n))) for i in range(n)]
    expected = sorted((i, "b" + str((i * 7) % n)) for i in range(n))
    query = lambda: m.where(rel(a, b)).select(a.id, b.code)
elif shape == "rates":
    rel = m.Relationship(f"{A} rates {A:other} with {Float:score}")
    w = Float.ref()
    facts = [rel(A.lookup(id=i), A.lookup(id=(i * 7) % n), i / 2) for i in range(n)]
    expected = sorted((i, (i * 7) % n, i / 2) for i in range(n))
    query = lambda: m.where(rel(a, b, w)).select(a.id, b.id, w)
elif shape in ("citing", "cites"):
    Cite = m.Concept("Cite", identify_by={"cid": Integer})
    if shape == "citing":
        m.Property(f"{Cite} citing {A:citing}")
        m.Property(f"{Cite} cited {A:cited}")
    else:
        citing = m.Relationship(f"{Cite} citing {A:citing}")
        cited = m.Relationship(f"{Cite} cited {A:cited}")
    facts = [Cite.new(cid=i, citing=A.lookup(id=i), cited=A.lookup(id=(i * 7) % n)) for i in range(n)]
    expected = sorted((i, i, (i * 7) % n) for i in range(n))
    c = Cite.ref()
    if shape == "citing":
        query = lambda: m.where(c.citing == a, c.cited == b).select(c.cid, a.id, b.id)
    else:
        query = lambda: m.where(citing(c, a), cited(c, b)).select(c.cid, a.id, b.id)
elif shape == "names":
    facts = [A.lookup(id=(i * 7) % n).name("x" + str(i)) for i in range(n)]
    expected = sorted(((i * 7) % n, "x" + str(i)) for i in range(n))
    query = lambda: m.where(a.id >= 0).select(a.id, a.name)
elif shape == "scores":
    m.Property(f"{A} has {Float:score}")
    facts = [A.lookup(id=(i * 7) % n).score(i) for i in range(n)]
    expected = sorted(((i * 7) % n, float(i)) for i in range(n))
    query = lambda: m.where(a.id >= 0).select(a.id, a.score)
elif shape == "days":
    m.Property(f"{A} has {Date:day}")
    day = lambda i: datetime.date(2000, 1, 1) + datetime.timedelta(days=i)
    facts = [A.lookup(id=(i * 7) % n).day(day(i).isoformat()) for i in range(n)]
    expected = sorted(((i * 7) % n, day(i).isoformat()) for i in range(n))
    query = lambda: m.where(a.id >= 0).select(a.id, a.day)
elif shape == "missing":
    facts = [A.lookup(id=(i * 7) % n).name(None if i % 2 else "x" + str(i)) for i in range(n)]
    expected = sorted(((i * 7) % n, None if i % 2 else "x" + str(i)) for i in range(n))
    query = lambda: m.where(a.id >= 0).select(a.id, a.name)
else:
    m.Property(f"{A} owned by {B:owner}")
    b = B.ref()
    facts = [A.lookup(id=i).owner(B.lookup(code="b" + str((i * 7) % n))) for i in range(n)]
    expected = sorted((i, "b" + str((i * 7) % n)) for i in range(n))
    query = lambda: m.where(a.owner == b).select(a.id, b.code)
raw = m.con._con
raw.execute("CALL enable_logging('QueryLog')")
start = time.perf_counter()
m.define(*facts)
define = time.perf_counter() - start
start = time.perf_counter()
got = query().to_df()
query = time.perf_counter() - start
statements = raw.execute("SELECT count(*) FROM duckdb_logs() WHERE type = 'QueryLog'").fetchone()[0]
raw.execute("CALL disable_logging()")
def plain(v):
    v = v.item() if hasattr(v, "item") else v
    if v != v:
        return None  # a missing value reads back as NaN
    return v.date().isoformat() if shape == "days" and hasattr(v, "date") else v
rows = sorted((tuple(plain(v) for v in r) for r in got.itertuples(index=False)), key=repr)
assert rows == sorted(expected, key=repr), "wrong links"
print(json.dumps({"define": define, "query": query, "statements": statements,
                  "package": __import__("kelvo_duckdb").__file__}))
"""


def extension():
    found = sorted(glob.glob(os.path.join(ROOT, "build", "*", "extension", "sovra", "sovra.duckdb_extension")))
    return os.environ.get("SOVRA_EXTENSION_PATH") or (found[0] if found else None)


def old_package(rev, into):
    archive = os.path.join(into, "old.tar")
    subprocess.run(["git", "-C", ROOT, "archive", "-o", archive, rev, "kelvo_duckdb"], check=True)
    with tarfile.open(archive) as tar:
        tar.extractall(into, filter="data")
    return into


def run(path, n, shape):
    env = dict(os.environ, PYTHONPATH=path)
    ext = extension()
    if ext:
        env["SOVRA_EXTENSION_PATH"] = ext
    out = subprocess.run([sys.executable, "-c", CHILD, str(n), shape], env=env, cwd=tempfile.gettempdir(),
                         capture_output=True, text=True)
    if out.returncode:
        # A package that refuses the load (too many look-ups for one statement, say) is shown as failed.
        last = (out.stderr.strip().splitlines() or ["?"])[-1]
        print("  child failed (%s): %s" % (path, last[:300]))
        return None
    return json.loads(out.stdout.strip().splitlines()[-1])


def main():
    args = sys.argv[1:]
    rev = "main"
    if "--old" in args:
        at = args.index("--old")
        rev = args[at + 1]
        del args[at:at + 2]
    shape = "knows"
    if "--shape" in args:
        at = args.index("--shape")
        shape = args[at + 1]
        del args[at:at + 2]
    sizes = [int(a) for a in args] or [100, 300, 1000]
    with tempfile.TemporaryDirectory() as tmp:
        old = old_package(rev, tmp)
        print("facts (%s)  old define  new define  ratio   old query  new query  ratio   statements/fact old  new"
              % shape)
        for n in sizes:
            before, after = run(old, n, shape), run(ROOT, n, shape)
            if before is None and after is not None:
                print("%5d  %18s  %9.3fs  %6s  %8s  %8.3fs  %6s  %12s  %6.2f" % (
                    n, "failed", after["define"], "", "failed", after["query"], "", "", after["statements"] / n))
                continue
            if before is None or after is None:
                continue
            assert before["package"].startswith(old) and after["package"].startswith(ROOT)
            print("%5d  %18.3fs  %9.3fs  %5.1fx  %8.3fs  %8.3fs  %5.1fx  %12.2f  %6.2f" % (
                n, before["define"], after["define"], before["define"] / after["define"],
                before["query"], after["query"], before["query"] / after["query"],
                before["statements"] / n, after["statements"] / n))


if __name__ == "__main__":
    main()
