"""Literal facts with look-ups in one define(), this checkout against an older revision of the package.

States N entities, then in one ``define()`` N relationship facts written as the
guide shows them, ``knows(A.lookup(id=i), A.lookup(id=i * 7 % N))`` (2N
look-ups, each resolved where the facts are stated), and times that define()
and the next query, which writes the queued facts. Each package runs in a
child process of its own; the older one is the package of REV (default
``main``) taken out of git into a temporary folder, and both load the sovra
extension of this checkout's build. Every run checks the links it wrote
against the pairs themselves. Prints the seconds of each step per package and
the ratio old / new.

    python bench/bench_lookup_facts.py [N ...] [--old REV]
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
import json, sys, time
# The package comes from PYTHONPATH, not from an editable install's redirection.
sys.meta_path[:] = [f for f in sys.meta_path if not type(f).__module__.startswith("_editable")]
from kelvo_duckdb import Integer, Model
n = int(sys.argv[1])
m = Model()
A = m.Concept("A", identify_by={"id": Integer})
m.define(*[A.new(id=i) for i in range(n)])
m.flush_pending_rules()
knows = m.Relationship(f"{A} knows {A:other}")
facts = [knows(A.lookup(id=i), A.lookup(id=(i * 7) % n)) for i in range(n)]
start = time.perf_counter()
m.define(*facts)
define = time.perf_counter() - start
a, b = A.ref(), A.ref()
start = time.perf_counter()
got = m.where(knows(a, b)).select(a.id, b.id).to_df()
query = time.perf_counter() - start
pairs = sorted(map(tuple, got.astype(int).values.tolist()))
assert pairs == sorted((i, (i * 7) % n) for i in range(n)), "wrong links"
print(json.dumps({"define": define, "query": query, "package": __import__("kelvo_duckdb").__file__}))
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


def run(path, n):
    env = dict(os.environ, PYTHONPATH=path)
    ext = extension()
    if ext:
        env["SOVRA_EXTENSION_PATH"] = ext
    out = subprocess.run([sys.executable, "-c", CHILD, str(n)], env=env, cwd=tempfile.gettempdir(),
                         capture_output=True, text=True)
    if out.returncode:
        raise SystemExit("child failed (%s):\n%s" % (path, out.stderr[-3000:]))
    return json.loads(out.stdout.strip().splitlines()[-1])


def main():
    args = sys.argv[1:]
    rev = "main"
    if "--old" in args:
        at = args.index("--old")
        rev = args[at + 1]
        del args[at:at + 2]
    sizes = [int(a) for a in args] or [100, 300, 1000]
    with tempfile.TemporaryDirectory() as tmp:
        old = old_package(rev, tmp)
        print("facts  look-ups  old define  new define  ratio   old query  new query")
        for n in sizes:
            before, after = run(old, n), run(ROOT, n)
            assert before["package"].startswith(old) and after["package"].startswith(ROOT)
            print("%5d  %8d  %9.3fs  %9.3fs  %5.1fx  %8.3fs  %8.3fs" % (
                n, 2 * n, before["define"], after["define"], before["define"] / after["define"],
                before["query"], after["query"]))


if __name__ == "__main__":
    main()
