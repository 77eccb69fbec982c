"""Statements through a model's connection against the same statements on DuckDB's own connection.

Each statement runs on three databases of the same shape, a model's (through ``m.con``), a plain DuckDB
connection's, and another plain connection's whose every call is made inside a statement lock and the
Ctrl-C guard (``guarded``: what every statement through ``m.con`` runs in, the floor of a wrapped
statement), alternated, and the medians are printed with their ratios to DuckDB's; the tables' contents
are compared after every round. The statements are the kinds users run through ``m.con``: a user's own
values written into a concept table from a registered DataFrame (``UPDATE ... FROM``), an UPDATE of
every row, an UPDATE of one row's property by its key (a two-column write, which the road asks whether it
links entities), a 1,000-row INSERT from a frame and the DELETE of those rows, an ``INSERT ... SELECT`` of the
table's own rows, ``executemany`` of 100 parameter sets, a relationship's bridge written from a frame
(whose pairs are announced to the extension), a SELECT of a few rows, a DDL (CREATE TABLE then DROP
TABLE, two calls), the same INSERT with the frame's registration and unregistration timed (three calls), and
the fetch of the whole table as a frame (``.df()``). The column ``sent`` is how
many statements the database ran for one call through ``m.con`` (the statement and a registration's own
included, so DuckDB's connection runs 1 for most kinds, 3 with a frame; counted from DuckDB's query log
once, apart from the timings). The second block repeats them while a rule reads the table, which is what
a statement costs when rules must follow it (the rule's evaluation, run by the read after each round,
is not in the time); the third while a rule reads only another concept's table (of as many rows).

What the rule blocks cost, and why. In a model with rules, a statement through ``m.con`` first brings
the rules up to date with whatever changed, which it learns from the data version: it probes it (one
statement). From DuckDB 2 on, a plain SELECT and a write whose tables are known and read by no rule,
view or kept graph then claim the one number they take (the one after the probe's), so the chain goes
on and the next statement probes again; such a write's tables count as changed at the next whole read.
A frame's registration and unregistration (a temporary view of ``m.con`` alone, which no other connection
and no read of the database sees) run inside a transaction of their own that asks its number and commits,
three statements where DuckDB's own autocommit takes two or three transactions whose numbers nothing can
ask; that number is claimed, and no probe opens them (they read nothing the rules derive): so a frame
registered, written from and unregistered beside a rule reads the database no more (alternated over 3
rounds at load 15, 100,000 rows: the three timed calls went from 3.14x to 1.65x beside a rule on another
table and from 5.35x to 1.55x beside one on the table itself, the INSERT from a frame registered untimed
from 3.67x to 1.50x). What is left there is the write's own opening probe and the registration's three
statements; a write to the table a rule reads still breaks the chain, and the statement after it reads
the database and evaluates the rules again (the UPDATE and DELETE rows of the second block).
Every other statement takes a number no one claims: the chain of probes breaks there, and the
statement after it reads the whole database once (six statements: the tables' definitions, the open
connections, every table's row count and hash sum; some milliseconds at 100,000 rows, tens at
millions). So beside a rule that reads another table a write costs its probe and the road's bookkeeping;
a write to a table a rule reads breaks the chain and makes the rules evaluate again before the next
statement (here the read after each round, untimed).

A schema change counts as a change of the tables it names. A CREATE TABLE or DROP TABLE of one table of
the caller's own (in the current schema, no CASCADE, no foreign key, no extension call) that no rule,
view or kept graph reads and the model stores nothing in is claimed as such a write is, its table's
definition and rows taken as passed: the chain goes on past it, and a later read (which only someone
else's number makes) counts that table alone as changed. One that reads no table (a list of columns, or
a DROP) makes no opening probe either: nothing need be brought up to date before it, and the next
statement's probe finds whatever changed before it as well (its claimed count is then short). A read
that finds other definitions changed compares them table by table: when only tables the model stores
nothing in differ, the rules go stale only if they read one (a view's definition, or a table of the
model's, still counts as a change of everything). The DDL row beside a rule went from 58-69x to 2.0x
(alternated over 3 rounds at load 14; ``sent`` from 26-28 to 2: the reads of the database, the catalog
registered again and the rules' whole evaluation before the DROP and at the read after are gone). Each
statement's road beside rules then asked which tables the rules read, walking every rule (about 90 us
warm); that answer is now kept on the model under a count every declaration moves (a rule, concept,
property or relationship declared or dropped, a bridge claimed, storage steps, an evaluation's end),
1-3 us when it stands: the DDL row went from 2.15x to 1.55x beside a rule on the table and from 2.12x to
1.51x beside one on another table in one run (alternated over 3 rounds at load 19), from 1.75x to 1.68x
and 1.82x to 1.70x in another (load 9); the other rows moved within their noise. What is left is the
road's own bookkeeping.

Without rules or views none of this is sent: ``sent`` is what DuckDB's own connection runs, but for a
relationship's bridge written from a frame. Its pairs are announced to the extension's edge cache
both ways by the write's own statement (the write runs inside a WITH clause whose returned pairs feed the
announcement, so no row comes back to Python), and the caller's row count is one statement more: the
write is a SELECT's there, and DuckDB runs the rest of a SELECT only as its result is read, so that result
handed on unread would leave the write unfinished (and undone with a cursor dropped unread). The extension
keeps nothing of them (nothing answers from announced pairs): each call answers from its row's validity.
It once kept each announced chunk as it came and folded the pairs into an adjacency when read. Folding them inside the write had cost two hash look-ups per pair (about 0.2-0.5 us each on a
busy machine: 5-8 ms of 18-23 ms for 10,000 pairs, alternated in one process); the copy costs under 0.1 us
a pair. The row went from 1.89x to 1.41x (1.86x to 1.41x beside a rule on the table, 1.86x to 1.27x beside
one elsewhere; alternated over 3 rounds at load 20, ``sent`` 4 and 8 on both sides). The pairs then came
back cast to text and were announced by two calls a row, counted as a list of both answers; they now come
back in the columns' own types and one call a row announces them both ways (the extension's form that
takes the values uncast), its answers counted as they are: the row went from 1.26x to 1.13x (1.26x to
1.18x beside a rule on the table, 1.30x to 1.19x beside one elsewhere; old package and extension against
new alternated over 7 rounds at load 11-20; 1.23x to 1.15x, 1.29x to 1.22x and 1.38x to 1.20x over 5
rounds at load 23-26; ``sent`` 4 and 8 on both sides). What is left is the wrapped
statement's own work (the returned rows and the call over each chunk, some 0.3-0.6 ms at 10,000 pairs on
DuckDB's connection alone), the count's statement (which also takes DuckDB's clean-up of the write, a
cost DuckDB's own connection pays at its next statement, here the frame's unregistration, untimed) and
the road's bookkeeping.

What is left for the other kinds is the statement road's own Python work (the statement lock, the
Ctrl-C guard, the data version's bookkeeping, the checks of what the text alone tells, kept per text),
some tens of microseconds warm but a few hundred when each statement runs between other work on a busy
machine, as here: it shows against statements of about a millisecond or less (a few rows, a DDL). In a
model without rules, queued facts, views or queued registrations none of their follow-ups is asked. The
statement lock and the Ctrl-C guard alone (the guard swaps SIGINT's handler and the wake-up descriptor
in and out and asks the socket for bytes: some seven system calls) are the ``guarded`` column, 1.0-1.1x
of these statements on a busy machine, the DDL's most: that is the floor of a wrapped statement.

Each side of a round goes first in turn. The first call after the round's checks runs with the
processor's caches full of other work: a CREATE TABLE then DROP TABLE pair on DuckDB's own connection
took 0.90 ms run first and 0.68 ms run after another side (load 10), and the model's side, which used to
go first every time, was charged that for every statement. The same holds of the Python between two
statements: each piece of the road costs several times its warm cost there, and what it evicts slows the
statement after it (the DDL's own execution took about 100 us more through ``m.con`` than on the raw
connection it runs on). So a CREATE TABLE or DROP TABLE of one table on a quiet road (no rules, views or
queued work) takes a road of its own that makes only what the statement road does for it: the table set
and data generations moved, the chain ended, the table's kept columns forgotten, a due checkpoint. With
both, the DDL pair went from 1.56x (each side in its old place) to 1.24x against a floor of 1.20x (the
road alone: 1.42x to 1.24x, alternated over 3 rounds at load 14); a SELECT of a few rows is at 1.15x
against a floor of 1.03x.

Beside rules, a SELECT costs the road's opening probe, one statement: on this machine a bare
``SELECT txid_current()`` takes 0.54-0.62 ms between other work, as much as half the SELECT of a few
rows (1.35 ms), and is nearly all of what the SELECT pays beside a rule (2.0-2.2 ms through ``m.con``).
It is not skipped. Nothing but a probe tells whether another connection or the appender took a number
since the chain's last (what a write of theirs may have left the rules behind on); a SELECT that reads
no table the rules write would not need it, but which tables a text reads DuckDB names only in a
statement of its own, and names kept per text would not see another connection turn a table into a view
over derived rows meanwhile.

    python bench/bench_writes.py [rows] [repeats]
    python bench/bench_writes.py --baseline /path/to/other/checkout [--rounds 5] [--baseline-extension FILE] [rows] [repeats]

``--concepts N`` (anywhere) declares N more concepts beside the bench's own, each with four properties and a
relationship to the one before, so the statements run in a larger model.

With ``--baseline`` each round runs one child process per side, alternately (the baseline's first); the
baseline child imports the other checkout's package (``PYTHONPATH``, ahead of an editable install) with
this build's extension, or with the extension file ``--baseline-extension`` names (an older build kept
aside, to measure a change of the extension). The table gives, per statement, the median over the rounds
of each side's ratio.
"""

from __future__ import annotations

import json
import os
import statistics
import subprocess
import sys
import time

sys.path.insert(0, os.environ.get("PYTHONPATH") or os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
if os.environ.get("PYTHONPATH"):
    # The checkout PYTHONPATH names is imported, not the one an editable install redirects to.
    sys.meta_path[:] = [finder for finder in sys.meta_path if "Redirecting" not in type(finder).__name__]

import duckdb  # noqa: E402
import numpy as np  # noqa: E402
import pandas as pd  # noqa: E402
import threading  # noqa: E402

from kelvo_duckdb.interrupts import interruptible  # noqa: E402
from kelvo_duckdb.model import Model  # noqa: E402
from kelvo_duckdb.types import Float, Integer  # noqa: E402


# Where the model's rule stands: none, on the table the statements write, or on another concept's table.
RULES = ("none", "rule", "elsewhere")


# Concepts declared beside the bench's own (``--concepts N``), four properties and a relationship each: a
# larger model, for what the statement road does per declaration.
EXTRA_CONCEPTS = 0


def model_side(n, rule):
    m = Model("bench_writes")
    Pair = m.Concept("Pair", identify_by={"id": Integer})
    m.Property(f"{Pair} has {Float:x}")
    m.Property(f"{Pair} has {Float:doubled}")
    m.Relationship(f"{Pair} links {Pair}")
    previous = Pair
    for i in range(EXTRA_CONCEPTS):
        extra = m.Concept("Extra%d" % i, identify_by={"id": Integer})
        for j in range(4):
            m.Property(f"{extra} has {Float:f%d}" % j)
        m.Relationship(f"{extra} follows {previous}")
        previous = extra
    m.con.execute(f"INSERT INTO pair (id, x) SELECT i, 0 FROM range({n}) t(i)")
    if rule == "rule":
        p = Pair.ref()
        m.where(p.x > 0.5).define(p.doubled(p.x * 2))
    elif rule == "elsewhere":
        Tag = m.Concept("Tag", identify_by={"id": Integer})
        m.Property(f"{Tag} has {Float:v}")
        m.Property(f"{Tag} has {Float:w}")
        m.con.execute(f"INSERT INTO tag (id, v) SELECT i, i % 3 FROM range({n}) t(i)")
        t = Tag.ref()
        m.where(t.v > 0.5).define(t.w(t.v * 2))
        m.con.execute("SELECT count(*) FROM tag WHERE w IS NOT NULL").fetchall()
    return m, m.con


def plain_side(m):
    con = duckdb.connect()
    for (ddl,) in m.con.execute("SELECT sql FROM duckdb_tables() WHERE table_name IN ('pair', 'rel_pair_links_pair')"
                                ).fetchall():
        con.execute(ddl)
    n = m.con.execute("SELECT count(*) FROM pair").fetchall()[0][0]
    con.execute(f"INSERT INTO pair (id, x) SELECT i, 0 FROM range({n}) t(i)")
    return con


class Guarded:
    """DuckDB's own connection with each call inside a statement lock and the Ctrl-C guard, as every
    statement through ``m.con`` runs: the floor of a wrapped statement."""

    def __init__(self, con):
        self._con = con
        self._lock = threading.RLock()

    def _guarded(self, name):
        call = getattr(self._con, name)

        def run(*args, **kwargs):
            with self._lock, interruptible(self._con):
                return call(*args, **kwargs)
        return run

    def __getattr__(self, name):
        if name in ("execute", "executemany", "register", "unregister"):
            return self._guarded(name)
        return getattr(self._con, name)


def _with_frames(frames, run):
    def call(con):
        for name, frame in frames.items():
            con.register(name, frame)
        start = time.perf_counter()
        run(con)
        took = time.perf_counter() - start
        for name in frames:
            con.unregister(name)
        return took
    return call


def _timed(run):
    def call(con):
        start = time.perf_counter()
        run(con)
        return time.perf_counter() - start
    return call


def statements(n, rng):
    """(label, untimed set-up or None, timed call, untimed clean-up or None); each call takes the connection, returns seconds."""
    sol = pd.DataFrame({"id": np.arange(n), "xv": rng.random(n)})
    fresh = pd.DataFrame({"id": np.arange(n, n + 1000), "xv": rng.random(1000)})
    links = pd.DataFrame({"s": rng.integers(0, n, n // 10), "t": rng.integers(0, n, n // 10)})
    many = [(n + i, float(i)) for i in range(100)]

    def ddl(con):
        con.execute("CREATE TABLE scratch (a INTEGER, b VARCHAR)")
        con.execute("DROP TABLE scratch")

    def drop_fresh(con):
        con.execute("DELETE FROM pair WHERE id >= %d" % n)

    def add_fresh(con):
        con.execute("INSERT INTO pair (id, x) SELECT i, 1 FROM range(%d, %d) t(i)" % (n, n + 1000))

    def registered_insert(con):
        con.register("fresh", fresh)
        con.execute("INSERT INTO pair (id, x) SELECT id, xv FROM fresh")
        con.unregister("fresh")

    def clear_links(con):
        con.execute("DELETE FROM rel_pair_links_pair")

    return [
        ("UPDATE ... FROM a frame", None, _with_frames({"sol": sol}, lambda con: con.execute(
            "UPDATE pair SET x = sol.xv FROM sol WHERE pair.id = sol.id")), None),
        ("UPDATE every row", None, _timed(lambda con: con.execute("UPDATE pair SET x = x + 1")), None),
        ("UPDATE one row by its key", None, _timed(lambda con: con.execute(
            "UPDATE pair SET x = ? WHERE id = ?", [0.25, 7])), None),
        ("INSERT 1,000 rows (frame)", None, _with_frames({"fresh": fresh}, lambda con: con.execute(
            "INSERT INTO pair (id, x) SELECT id, xv FROM fresh")), drop_fresh),
        ("register, INSERT, unregister", None, _timed(registered_insert), drop_fresh),
        ("DELETE 1,000 rows", add_fresh, _timed(drop_fresh), None),
        ("INSERT ... SELECT 1,000", None, _timed(lambda con: con.execute(
            "INSERT INTO pair (id, x) SELECT id + %d, x FROM pair WHERE id < 1000" % n)), drop_fresh),
        ("executemany 100 rows", None, _timed(lambda con: con.executemany(
            "INSERT INTO pair (id, x) VALUES (?, ?)", many)), drop_fresh),
        ("bridge rows from a frame", None, _with_frames({"links": links}, lambda con: con.execute(
            "INSERT INTO rel_pair_links_pair (source_id, target_id) SELECT s, t FROM links")), clear_links),
        ("SELECT a few rows", None, _timed(lambda con: con.execute(
            "SELECT id, x FROM pair WHERE id < 5 ORDER BY id").fetchall()), None),
        ("DDL (CREATE, DROP)", None, _timed(ddl), None),
        ("fetch a frame (.df())", None, _timed(lambda con: con.execute("SELECT id, x FROM pair").df()), None),
    ]


def contents(con):
    return con.execute("SELECT count(*), sum(x), (SELECT count(*) FROM rel_pair_links_pair) FROM pair").fetchall()[0]


def _sent(m, call):
    """How many statements the database ran during ``call(m.con)``, from DuckDB's own query log (every
    connection of the database: the model's, the data version's cursor, the extension's)."""
    raw = m.con._con
    raw.execute("CALL truncate_duckdb_logs()")
    raw.execute("CALL enable_logging('QueryLog')")
    try:
        # The logging's own statements are someone else's to the data version: a read through m.con
        # first takes what they cost (a read of the database beside rules), so the count is the call's.
        m.con.execute("SELECT 'sent-' || 'marker'").fetchall()
        call(m.con)
    finally:
        raw.execute("CALL disable_logging()")
    logged = [message for (message,) in raw.execute(
        "SELECT message FROM duckdb_logs WHERE type = 'QueryLog'").fetchall()]
    after = max(at for at, message in enumerate(logged) if "'sent-' || 'marker'" in message) + 1
    return sum(1 for message in logged[after:] if "_logging(" not in message)


def run(n, repeats, rule, out):
    rng = np.random.default_rng(7)
    m, wrapped = model_side(n, rule)
    plain = plain_side(m)
    guarded = Guarded(plain_side(m))
    sides = (wrapped, plain, guarded)
    for label, setup, call, cleanup in statements(n, rng):
        ours, theirs, floor = [], [], []
        for i in range(repeats + 1):
            if setup is not None:
                for side in sides:
                    setup(side)
            if i == repeats:
                sent = _sent(m, call)
                call(plain)
                call(guarded)
            else:
                # Each side goes first in turn: the first call after the round's checks runs with the
                # processor's caches full of other work, which costs a statement of a millisecond some
                # hundreds of microseconds whichever side it is.
                timings = (ours, theirs, floor)
                for at in [(i + k) % 3 for k in range(3)]:
                    timings[at].append(call(sides[at]))
            if cleanup is not None:
                for side in sides:
                    cleanup(side)
            if rule == "rule":
                # A statement that reads what the rule derives: the rule follows the write.
                derived = m.con.execute("SELECT count(*), sum(doubled) FROM pair WHERE doubled IS NOT NULL"
                                        ).fetchall()[0]
                expected = plain.execute("SELECT count(*), sum(x * 2) FROM pair WHERE x > 0.5").fetchall()[0]
                assert derived[0] == expected[0] and abs((derived[1] or 0) - (expected[1] or 0)) < 1e-6 * n, \
                    (label, "the rule's answer", derived, expected)
            want = contents(plain)
            for got in (contents(wrapped), contents(guarded)):
                assert got[0] == want[0] and got[2] == want[2] and abs((got[1] or 0) - (want[1] or 0)) < 1e-6 * n, \
                    (label, got, want)
        a, b, c = statistics.median(ours), statistics.median(theirs), statistics.median(floor)
        out.append((label, a, b, sent, c))
    m.con.close()
    plain.close()
    guarded._con.close()


def measure(n, repeats):
    table = {}
    for rule in RULES:
        rows = []
        run(n, repeats, rule, rows)
        table[rule] = rows
    return table


TITLES = (("none", "-- no rule or view reads the table"),
          ("rule", "-- a rule reads the table (its evaluation is not in the write's time)"),
          ("elsewhere", "-- a rule reads another concept's table only"))


def print_table(table):
    print("(answers checked after every round: each table's rows against DuckDB's, and the rule's derived "
          "values against plain SQL on DuckDB's table)")
    for key, title in TITLES:
        print(title)
        for label, a, b, sent, c in table[key]:
            print("%-28s m.con %8.2f ms   DuckDB %8.2f ms   ratio %5.2f   guarded %5.2f   sent %3d"
                  % (label, a * 1e3, b * 1e3, a / b, c / b, sent))


def compare(baseline, rounds, args, extension=None):
    here = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    sides = {"baseline": [], "this": []}
    for _ in range(rounds):
        for side in ("baseline", "this"):
            env = dict(os.environ)
            env.pop("PYTHONPATH", None)
            if side == "baseline":
                env["PYTHONPATH"] = baseline
                if extension is not None:
                    env["SOVRA_EXTENSION_PATH"] = extension
                env.setdefault("SOVRA_EXTENSION_PATH",
                               os.path.join(here, "build/release/extension/sovra/sovra.duckdb_extension"))
            extra = ["--concepts", str(EXTRA_CONCEPTS)] if EXTRA_CONCEPTS else []
            out = subprocess.run([sys.executable, os.path.abspath(__file__), "--child"] + args + extra, env=env,
                                 check=True, capture_output=True, text=True).stdout
            sides[side].append(json.loads(out.strip().splitlines()[-1]))
    for key, title in TITLES:
        print(title)
        print("%-28s %9s %9s %8s %6s %6s" % ("statement", "before", "after", "guarded", "sent", "sent"))
        for i, row in enumerate(sides["this"][0][key]):
            before = statistics.median(r[key][i][1] / r[key][i][2] for r in sides["baseline"])
            after = statistics.median(r[key][i][1] / r[key][i][2] for r in sides["this"])
            floor = statistics.median(r[key][i][4] / r[key][i][2] for r in sides["baseline"] + sides["this"])
            print("%-28s %9.2f %9.2f %8.2f %6d %6d"
                  % (row[0], before, after, floor, sides["baseline"][0][key][i][3], row[3]))


def main():
    global EXTRA_CONCEPTS
    argv = sys.argv[1:]
    if "--concepts" in argv:
        at = argv.index("--concepts")
        EXTRA_CONCEPTS = int(argv[at + 1])
        argv = argv[:at] + argv[at + 2:]
    if argv and argv[0] == "--child":
        n = int(argv[1]) if len(argv) > 1 else 100_000
        repeats = int(argv[2]) if len(argv) > 2 else 7
        print(json.dumps(measure(n, repeats)))
        return
    if argv and argv[0] == "--baseline":
        baseline = argv[1]
        rounds = 5
        rest = argv[2:]
        extension = None
        while rest and rest[0] in ("--rounds", "--baseline-extension"):
            if rest[0] == "--rounds":
                rounds = int(rest[1])
            else:
                extension = os.path.abspath(rest[1])
            rest = rest[2:]
        print("baseline %s%s, %d rounds, duckdb %s, %d concepts beside the bench's, load average %.1f"
              % (baseline, " with " + extension if extension else "", rounds, duckdb.__version__,
                 EXTRA_CONCEPTS, os.getloadavg()[0]))
        compare(baseline, rounds, rest, extension)
        return
    n = int(argv[0]) if argv else 100_000
    repeats = int(argv[1]) if len(argv) > 1 else 7
    print("rows %d, %d repeats, duckdb %s, %d concepts beside the bench's, load average %.1f"
          % (n, repeats, duckdb.__version__, EXTRA_CONCEPTS, os.getloadavg()[0]))
    print_table(measure(n, repeats))


if __name__ == "__main__":
    main()
