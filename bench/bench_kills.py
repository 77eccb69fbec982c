"""Kill -9 file-backed writers at random moments of each phase; reopen every file.

Each kill starts a writer process on a fresh database file (forked from a server process that has
imported the package, so that the writer skips the interpreter's start and the imports). The writer builds
a small model, says "ready", then repeats one phase until it is killed: loads
from frames (entity loads with look-ups), loads followed by rule evaluation,
transactions through ``m.con``, writes feeding an incremental view, solves of
new problems (over a one-field and a two-field identity), graph calls, or loads
followed by a CHECKPOINT. After every ``define()`` or ``commit()`` that returned
it prints an acknowledgement naming the rows it wrote. A random moment after "ready" the process is killed
outright: a phase's kills cut its window into as many equal parts and each is killed at a random moment of
its own part, so that they spread over all of it. Once every writer is dead, a fresh process opens each file
in turn with plain ``duckdb.connect`` (no extension loaded), reads every table and looks for every
acknowledged row; a second fresh process does the same through ``Model(db_path=...)``.

    python bench/bench_kills.py [kills per phase (default 20)] [workers (default 4)] [phases, comma-separated]

Prints per phase: kills tried, files that opened (plain DuckDB / Model), and
acknowledged loads found out of those acknowledged.
"""

from __future__ import annotations

import concurrent.futures
import json
import os
import random
import signal
import subprocess
import sys
import tempfile
import textwrap
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

PHASES = ("load", "rules", "transaction", "view", "solve", "graph", "checkpoint")

# The longest wait after "ready" before the kill, per phase (seconds).
_WINDOW = {"load": 2.0, "rules": 3.0, "transaction": 1.5, "view": 3.0, "solve": 3.0, "graph": 3.0,
           "checkpoint": 2.0}

WRITER = textwrap.dedent(
    """
    import sys
    sys.path.insert(0, {root!r})
    import pandas as pd
    from kelvo_duckdb.model import Model
    from kelvo_duckdb.types import Float, Integer, String

    phase, path = sys.argv[1], sys.argv[2]
    m = Model("kills", db_path=path)

    def ack(table, column, lo, hi):
        print("ack", table, column, lo, hi, flush=True)

    Person = m.Concept("Person", identify_by={{"id": Integer}})
    Order = m.Concept("Order", identify_by={{"id": Integer}})
    Note = m.Concept("Note")
    m.Property(f"{{Person}} has {{String:name}}")
    m.Property(f"{{Order}} has {{Float:total}}")
    m.Property(f"{{Order}} placed by {{Person:customer}}")
    people = m.data(pd.DataFrame({{"id": range(20), "name": ["p%d" % i for i in range(20)]}}))
    m.define(Person.new(id=people.id, name=people.name))
    ack("person", "id", 0, 19)

    def load_orders(i, size=50):
        lo = i * size
        f = m.data(pd.DataFrame({{"oid": range(lo, lo + size), "total": [float(k) for k in range(size)],
                                  "cust": [k % 20 for k in range(size)]}}))
        m.define(Order.new(id=f.oid, total=f.total, customer=Person.lookup(id=f.cust)))
        ack("order", "id", lo, lo + size - 1)

    if phase in ("rules", "view"):
        m.enable_fivm_bridge = phase == "view"
        Node = m.Concept("Node", identify_by={{"id": Integer}})
        links = m.Relationship(f"{{Node}} links to {{Node}}")
        m.Relationship(f"{{Node}} reaches {{Node}}")
        nodes = m.data(pd.DataFrame({{"id": range(6)}}))
        m.define(Node.new(id=nodes.id))
        edges = m.data(pd.DataFrame({{"s": range(5), "t": range(1, 6)}}))
        m.define(links(Node.lookup(id=edges.s), Node.lookup(id=edges.t)))
        x, y, z = Node.ref("x"), Node.ref("y"), Node.ref("z")
        m.where(x.links_to(y)).define(x.reaches(y))
        m.where(x.links_to(y), y.reaches(z)).define(x.reaches(z))
        a, b = Node.ref("a"), Node.ref("b")
        m.where(a.reaches(b)).select(a.id, b.id).to_df()
    elif phase == "solve":
        from kelvo_duckdb.reasoners.prescriptive import Problem
        Item = m.Concept("Item", identify_by={{"code": Integer}})
        m.Property(f"{{Item}} has {{Float:qty}}")
        m.Property(f"{{Item}} has {{Float:profit}}")
        # A two-field identity: its values are written back field by field.
        Slot = m.Concept("Slot", identify_by={{"code": Integer, "part": Integer}})
        m.Property(f"{{Slot}} has {{Float:qty}}")
        m.Property(f"{{Slot}} has {{Float:profit}}")
    elif phase == "graph":
        from kelvo_duckdb.reasoners.graph import Graph
        g = Graph(m, directed=True, weighted=False)
        node_table = g.Node.table_name
    print("ready", flush=True)

    i = 0
    while True:
        i += 1
        if phase == "load":
            load_orders(i)
            m.define(Note.new())
        elif phase == "checkpoint":
            load_orders(i)
            m.con.execute("CHECKPOINT")
        elif phase == "transaction":
            lo = 1000 * i
            m.con.begin()
            m.con.execute("INSERT INTO person (id, name) SELECT range, 'q' FROM range(?, ?)", [lo, lo + 100])
            m.con.execute("UPDATE \\"order\\" SET total = total + 1")
            m.con.commit()
            ack("person", "id", lo, lo + 99)
        elif phase == "rules":
            new = m.data(pd.DataFrame({{"id": [100 + i]}}))
            m.define(Node.new(id=new.id))
            ack("node", "id", 100 + i, 100 + i)
            edge = m.data(pd.DataFrame({{"s": [99 + i if i > 1 else 5], "t": [100 + i]}}))
            m.define(links(Node.lookup(id=edge.s), Node.lookup(id=edge.t)))
            m.where(a.reaches(b)).select(a.id, b.id).to_df()
        elif phase == "view":
            m.con.execute("INSERT INTO node (id) VALUES (?)", [100 + i])
            m.con.execute("INSERT INTO rel_node_links_to_node VALUES (?, ?)", [99 + i if i > 1 else 5, 100 + i])
            ack("node", "id", 100 + i, 100 + i)
            m.where(a.reaches(b)).select(a.id, b.id).to_df()
        elif phase == "solve":
            lo = 10 * i
            items = m.data(pd.DataFrame({{"code": range(lo, lo + 10), "profit": [float(k % 3) - 0.5 for k in range(10)]}}))
            m.define(Item.new(code=items.code, profit=items.profit))
            ack("item", "code", lo, lo + 9)
            p = Problem(m)
            p.solve_for(Item.qty, lower=0, upper=10)
            p.satisfy(Item.qty <= 4)
            p.maximize(Item.profit * Item.qty)
            p.solve()
            slots = m.data(pd.DataFrame({{"code": [k for k in range(lo, lo + 10) for _ in (0, 1)],
                                          "part": [0, 1] * 10, "profit": [float(k % 5) - 1.5 for k in range(20)]}}))
            m.define(Slot.new(code=slots.code, part=slots.part, profit=slots.profit))
            ack("slot", "code", lo, lo + 9)
            p = Problem(m)
            p.solve_for(Slot.qty, lower=0, upper=10)
            p.satisfy(Slot.qty <= 4)
            p.maximize(Slot.profit * Slot.qty)
            p.solve()
        elif phase == "graph":
            lo = 10 * i
            made = [g.Node.new(id=k) for k in range(lo, lo + 10)]
            m.define(*made)
            ack(node_table, "id", lo, lo + 9)
            m.define(*[g.Edge.new(made[k], made[(k * 3 + 1) % 10]) for k in range(10)])
            g.degree().to_df()
            g.pagerank().to_df()
    """
)

READER = textwrap.dedent(
    """
    import json, sys
    opener, root = sys.argv[1], sys.argv[2]
    if opener == "model":
        sys.path.insert(0, root)
        from kelvo_duckdb.model import Model
    else:
        import duckdb
    found = {}
    # Every file of the batch in turn, each on a connection of its own, closed before the next opens.
    for path, acks in json.load(sys.stdin):
        try:
            model = Model("reopened", db_path=path) if opener == "model" else None
            con = model.con if model is not None else duckdb.connect(path)
        except Exception as exc:
            found[path] = {"opened": False, "error": repr(exc)[-2000:]}
            continue
        for (name,) in con.execute("SELECT table_name FROM duckdb_tables() WHERE NOT internal").fetchall():
            con.execute('SELECT count(*) FROM "%s"' % name.replace('"', '""')).fetchall()
        missing = []
        for table, column, lo, hi in acks:
            count = con.execute('SELECT count(DISTINCT "%s") FROM "%s" WHERE TRY_CAST("%s" AS BIGINT) BETWEEN ? AND ?'
                                % (column, table, column), [lo, hi]).fetchone()[0]
            if count != hi - lo + 1:
                missing.append([table, column, lo, hi, count])
        (model or con).close()
        found[path] = {"opened": True, "missing": missing}
    print(json.dumps(found))
    """
)


def _environment():
    env = dict(os.environ, PYTHONPATH=ROOT)
    env.pop("SOVRA_DB_PATH", None)
    return env


# What the writers import, imported once by a server process they are forked from (tests/support/forked.py):
# each writer is still a process of its own, killed outright and its file reopened by fresh processes, but it
# no longer pays an interpreter's start and these imports (about a second of CPU, most of the life of a
# writer killed early). The server opens no database and starts no thread before it forks.
PRELOAD = ["pandas", "duckdb", "kelvo_duckdb.model", "kelvo_duckdb.types", "kelvo_duckdb.reasoners.graph",
           "kelvo_duckdb.reasoners.prescriptive", "kelvo_duckdb.table_rebuild"]

sys.path.insert(0, os.path.join(ROOT, "tests", "support"))
import forked  # noqa: E402


def start_writer(script, argv):
    """A writer running ``script`` with ``argv`` as ``python -c script *argv`` does: forked from the
    preloaded server where this system forks, a fresh interpreter elsewhere."""
    return forked.start(script, argv, PRELOAD, env=_environment())


def run_writer(script, argv, timeout):
    """``start_writer``'s writer run to its end: (exit status, stdout, stderr); TimeoutExpired when it
    outlives ``timeout`` seconds (it is killed then)."""
    done = forked.run(script, argv, timeout, PRELOAD, env=_environment())
    return done.returncode, done.stdout, done.stderr


def kill_once(phase, path, seed, slot=0, slots=1):
    """One writer of ``phase`` on a fresh file ``path``, killed at a random moment of the ``slot``-th of
    ``slots`` equal parts of the phase's window.

    Returns a dict: phase, path, delay, acks (acknowledged row ranges), killed (whether the writer was
    still running when killed) and the writer's error output when it was not.
    """
    rng = random.Random(seed)
    writer = start_writer(WRITER.format(root=ROOT), [phase, path])
    acks, ready = [], threading.Event()
    stderr = []

    def read():
        for line in writer.stdout:
            parts = line.split()
            if parts[:1] == ["ready"]:
                ready.set()
            elif parts[:1] == ["ack"] and len(parts) == 5:
                acks.append([parts[1], parts[2], int(parts[3]), int(parts[4])])
        ready.set()

    reader = threading.Thread(target=read, daemon=True)
    reader.start()
    drain = threading.Thread(target=lambda: stderr.append(writer.stderr.read()), daemon=True)
    drain.start()
    ready.wait(180)
    delay = _WINDOW[phase] * (slot + rng.random()) / slots
    time.sleep(delay)
    alive = writer.poll() is None
    if alive:
        writer.kill()
    # Killed by this kill, not dead of its own before it.
    killed = writer.wait() == -signal.SIGKILL and alive
    reader.join(10)
    drain.join(10)
    if not reader.is_alive() and not drain.is_alive():
        writer.stdout.close()
        writer.stderr.close()
    return {"phase": phase, "path": path, "delay": round(delay, 3), "acks": list(acks), "killed": killed,
            "writer_error": None if killed else (stderr[0] if stderr else "")[-2000:]}


def _read_files(opener, files):
    """{path: what the reader found} for ``files`` ([path, acks] pairs), read by one fresh process."""
    limit = 300 + 30 * (len(files) - 1)
    try:
        done = subprocess.run([sys.executable, "-c", READER, opener, ROOT], input=json.dumps(files),
                              capture_output=True, text=True, timeout=limit, env=_environment())
    except subprocess.TimeoutExpired:
        if len(files) > 1:
            return None
        return {files[0][0]: {"opened": False, "error": "the reader was still opening the file after %d s" % limit}}
    if done.returncode != 0 or not done.stdout.strip():
        if len(files) > 1:
            return None
        raise RuntimeError("the reader of %s failed: %s" % (files[0][0], done.stderr[-2000:]))
    return json.loads(done.stdout.strip().splitlines()[-1])


def reopen(results):
    """Every killed writer's file opened again by each opener ("plain": ``duckdb.connect`` with no
    extension, "model": ``Model(db_path=...)``) in a fresh process, none of them a writer: the result
    of each gets, per opener, whether its file opened and the acknowledged ranges it lacks.

    One process per opener reads every file; when that process dies or hangs, each file is read by a
    process of its own, so that the failure is told against the file that caused it.
    """
    files = [[r["path"], r["acks"]] for r in results]

    # One opener after the other: DuckDB lets one process at a time open a file for writing.
    for opener in ("plain", "model"):
        found = _read_files(opener, files)
        if found is None:
            found = {}
            for one in files:
                found.update(_read_files(opener, [one]))
        for r in results:
            r[opener] = found[r["path"]]
    return results


def run_kills(kills_per_phase, workers=4, phases=PHASES, seed=None, directory=None):
    """Every phase killed ``kills_per_phase`` times, ``workers`` at once, each kill at a moment of its own
    part of the phase's window; then every file reopened. Returns the results."""
    base = random.Random(seed).randrange(1 << 30)
    jobs = [(phase, n, base + n * len(PHASES) + PHASES.index(phase))
            for n in range(kills_per_phase) for phase in phases]
    with tempfile.TemporaryDirectory(dir=directory) as where:
        def kill(job):
            phase, n, job_seed = job
            path = os.path.join(where, "kill_%s_%d.duckdb" % (phase, job_seed))
            return kill_once(phase, path, job_seed, n, kills_per_phase)

        with concurrent.futures.ThreadPoolExecutor(max_workers=workers) as pool:
            results = list(pool.map(kill, jobs))
        return reopen(results)


def summary(results):
    """Per phase: kills tried, files opened by each opener, acknowledged ranges found."""
    rows = {}
    for r in results:
        row = rows.setdefault(r["phase"], {"kills": 0, "plain_opened": 0, "model_opened": 0,
                                           "acked": 0, "acked_found": 0, "writer_failed": 0})
        row["kills"] += 1
        row["writer_failed"] += 0 if r["killed"] else 1
        row["acked"] += len(r["acks"])
        found = len(r["acks"])
        for opener in ("plain", "model"):
            if r[opener]["opened"]:
                row[opener + "_opened"] += 1
                found = min(found, len(r["acks"]) - len(r[opener]["missing"]))
            else:
                found = 0
        row["acked_found"] += found
    return rows


def main():
    kills = int(sys.argv[1]) if len(sys.argv) > 1 else 20
    workers = int(sys.argv[2]) if len(sys.argv) > 2 else 4
    phases = tuple(sys.argv[3].split(",")) if len(sys.argv) > 3 else PHASES
    started = time.perf_counter()
    results = run_kills(kills, workers, phases)
    rows = summary(results)
    print("%-12s %6s %13s %13s %16s" % ("phase", "kills", "plain opened", "Model opened", "acked loads found"))
    total = {"kills": 0, "plain_opened": 0, "model_opened": 0, "acked": 0, "acked_found": 0}
    for phase in phases:
        row = rows.get(phase)
        if row is None:
            continue
        for key in total:
            total[key] += row[key]
        print("%-12s %6d %13d %13d %10d / %d" % (phase, row["kills"], row["plain_opened"], row["model_opened"],
                                                row["acked_found"], row["acked"]))
    print("%-12s %6d %13d %13d %10d / %d" % ("all", total["kills"], total["plain_opened"], total["model_opened"],
                                            total["acked_found"], total["acked"]))
    print("%.0f s" % (time.perf_counter() - started))
    for r in results:
        if not r["killed"]:
            print("writer of %s ended before its kill:" % r["phase"], (r["writer_error"] or "")[-600:])
        for opener in ("plain", "model"):
            if not r[opener]["opened"]:
                print("%s after %.2fs: %s did not open the file: %s"
                      % (r["phase"], r["delay"], opener, r[opener]["error"][-400:]))
            elif r[opener]["missing"]:
                print("%s after %.2fs: %s lacks acknowledged rows %s" % (r["phase"], r["delay"], opener,
                                                                       r[opener]["missing"]))


if __name__ == "__main__":
    main()
