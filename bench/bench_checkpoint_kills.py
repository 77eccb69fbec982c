"""Plain DuckDB alone (no package, no extension): a CHECKPOINT killed with SIGKILL can leave a file DuckDB
refuses ("Corrupt database file: computed checksum ... does not match stored checksum ... in block at
location 12288").

    python bench/bench_checkpoint_kills.py inplace [--tables N]
    python bench/bench_checkpoint_kills.py tear [--tables N]
    python bench/bench_checkpoint_kills.py kills [kills (default 500)] [workers (default 2)]
                                                 [--tables N] [--busy N] [--keep DIR] [--seed S]
                                                 [--in-checkpoint MS]

``--tables N`` gives the database N tables of 18 columns beside ``orders``; 34 make its metadata as large as
a model's file of the kill bench holds (35 tables, 637 columns).

- ``inplace``: DuckDB keeps a database's metadata in metadata blocks of 64 pages, and a CHECKPOINT writes its
  new metadata into the free pages of those blocks, then writes each such block again at its own place in
  the file, while the header that is current until the checkpoint ends still reads its metadata from the
  other pages of the same block. The step prints, around each checkpoint, the metadata blocks in use and
  which of them the checkpoint wrote again in place (block 0 is at byte 12288).
- ``tear``: Linux ends a buffered write() between pages when the writer gets SIGKILL (the step kills a
  process in the middle of one 1 GiB pwrite and prints how much of it reached the file). A kill during the
  rewrite of a metadata block leaves it part new, part old: its checksum (its first 8 bytes, new) no longer
  matches its contents, and the current header still points into it. The step builds exactly those files
  (the file after a checkpoint, with the first k of the 64 pages of the next checkpoint's version of the
  block over its own) and opens each with plain DuckDB in a fresh process.
- ``kills``: by real kills. A writer inserts 50 rows and runs CHECKPOINT, over and over; each writer is
  killed with SIGKILL at a random moment of its first 1.5 s, then a fresh process opens every file with
  plain ``duckdb.connect`` and looks for every acknowledged insert. ``--in-checkpoint MS`` kills each
  writer instead at a random moment of the MS milliseconds after it acknowledged its k-th insert (k from 1
  to 10), that is as its CHECKPOINT starts (the rewrite of block 0 comes 8-30 ms after the acknowledgement
  on two busy cores, traced). ``--busy N`` runs N CPU-bound processes beside the writers; ``--keep DIR``
  copies every refused file there as the writer left it. Prints kills, refused files and files missing
  acknowledged rows.

Measured (one machine, the writers on two busy cores): ``tear`` refuses 4 of 63 tears of block 0 on DuckDB
2.0.1 (53 of 63 with ``--tables 34``), 8 of 63 on 1.5.5 (15 of 63 of block 1 with ``--tables 34``), each
with the message above; ``kills`` found no refused file in 443 real kills: a kill has to land inside the
one write of about 80 microseconds per checkpoint, and the kernel's page-by-page copy has to stop inside
its changed pages.
"""

from __future__ import annotations

import concurrent.futures
import json
import os
import random
import shutil
import signal
import subprocess
import sys
import tempfile
import textwrap
import threading
import time

import duckdb

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests", "support"))
import forked  # noqa: E402

# The file's layout: three 4 KiB headers, then blocks of 256 KiB, each starting with its checksum.
BLOCK_START = 3 * 4096
PAGE = 4096

# Other tables beside ``orders``, each of 18 columns with a row: their metadata makes the checkpoint's
# metadata block as full as a model's file holds it (35 tables of 637 columns: half of block 0).
MAKE_TABLES = textwrap.dedent(
    """
    def make_tables(con, tables):
        columns = ", ".join("c%d %s" % (k, ("BIGINT", "DOUBLE", "VARCHAR")[k % 3]) for k in range(18))
        for t in range(tables):
            con.execute("CREATE TABLE other_%d (%s)" % (t, columns))
            con.execute("INSERT INTO other_%d VALUES (%s)" % (t, ", ".join(("1", "1.5", "'x'")[k % 3] for k in range(18))))
    """
)

WRITER = MAKE_TABLES + textwrap.dedent(
    """
    import duckdb, sys
    con = duckdb.connect(sys.argv[1])
    con.execute("CREATE TABLE orders (id BIGINT, total DOUBLE, customer BIGINT)")
    make_tables(con, int(sys.argv[2]))
    con.execute("CHECKPOINT")
    print("ready", flush=True)
    i = 0
    while True:
        con.execute("INSERT INTO orders SELECT range, range * 0.5, range % 20 FROM range(?, ?)", [i * 50, i * 50 + 50])
        print("ack", i * 50 + 49, flush=True)
        con.execute("CHECKPOINT")
        i += 1
    """
)

READER = textwrap.dedent(
    """
    import duckdb, json, sys
    found = {}
    for path, acked in json.load(sys.stdin):
        try:
            con = duckdb.connect(path)
            # Rows acknowledged (committed) before the kill: ids 0 .. acked.
            count = con.execute("SELECT count(DISTINCT id) FROM orders WHERE id <= ?", [acked]).fetchone()[0]
            con.close()
            found[path] = {"opened": True, "missing": acked + 1 - count}
        except Exception as exc:
            found[path] = {"opened": False, "error": "%s: %s" % (type(exc).__name__, exc)}
    print(json.dumps(found))
    """
)


BLOCK = 262144


def _blocks(data):
    """The file's 256 KiB blocks, by block id."""
    return [data[BLOCK_START + b * BLOCK:BLOCK_START + (b + 1) * BLOCK] for b in range((len(data) - BLOCK_START) // BLOCK)]


def _metadata_blocks(con):
    """{block id: metadata pages in use} of the database's metadata blocks."""
    return {b: 64 - free for b, free in con.execute(
        "SELECT block_id, list_count(free_list) FROM pragma_metadata_info() ORDER BY block_id").fetchall()}


def _one_checkpoint(path, tables, before_checkpoints=3):
    """(file before, metadata blocks before, file after) around one CHECKPOINT of ``path``'s writer."""
    con = duckdb.connect(path)
    con.execute("CREATE TABLE orders (id BIGINT, total DOUBLE, customer BIGINT)")
    _make_tables(con, tables)
    for i in range(before_checkpoints + 1):
        con.execute("INSERT INTO orders SELECT range, range * 0.5, range % 20 FROM range(?, ?)", [i * 50, i * 50 + 50])
        if i < before_checkpoints:
            con.execute("CHECKPOINT")
    with open(path, "rb") as f:
        before = f.read()
    metadata = _metadata_blocks(con)
    con.execute("CHECKPOINT")
    con.close()
    with open(path, "rb") as f:
        after = f.read()
    return before, metadata, after


def _make_tables(con, tables):
    scope = {}
    exec(MAKE_TABLES, scope)
    scope["make_tables"](con, tables)


def inplace(tables):
    where = tempfile.mkdtemp()
    print("duckdb %s, %d tables beside orders" % (duckdb.__version__, tables))
    print("%-11s %-34s %s" % ("checkpoint", "metadata blocks (id: pages used)", "blocks in use rewritten in place"))
    for n in range(1, 6):
        before, metadata, after = _one_checkpoint(os.path.join(where, "inplace_%d.duckdb" % n), tables, n)
        old, new = _blocks(before), _blocks(after)
        rewritten = [b for b in sorted(metadata) if b < min(len(old), len(new)) and old[b] != new[b]]
        print("%-11d %-34s %s" % (n, metadata, ["block %d at byte %d" % (b, BLOCK_START + b * BLOCK)
                                                 for b in rewritten]))
    shutil.rmtree(where)


_BIG_WRITER = textwrap.dedent(
    """
    import os, sys
    buf = b"\\1" * (1 << 30)
    fd = os.open(sys.argv[1], os.O_RDWR | os.O_CREAT | os.O_TRUNC, 0o644)
    print("go", flush=True)
    os.pwrite(fd, buf, 0)
    print("done", flush=True)
    """
)


def _open_in_fresh_process(paths):
    done = subprocess.run([sys.executable, "-c", READER], input=json.dumps([[p, -1] for p in paths]),
                          capture_output=True, text=True, timeout=600)
    return json.loads(done.stdout.strip().splitlines()[-1])


def tear(tables):
    where = tempfile.mkdtemp()
    # 1. A SIGKILL in the middle of one pwrite leaves it partly done.
    big = os.path.join(where, "big.bin")
    p = subprocess.Popen([sys.executable, "-c", _BIG_WRITER, big], stdout=subprocess.PIPE, text=True)
    p.stdout.readline()
    time.sleep(0.1)
    os.kill(p.pid, signal.SIGKILL)
    p.wait()
    print("one pwrite of %d bytes, killed: %d bytes of it reached the file" % (1 << 30, os.path.getsize(big)))
    os.unlink(big)
    # 2. The file after a checkpoint, with the first k pages of the next checkpoint's version of a metadata
    # block it rewrites in place written over its own: the file a kill in the middle of that write leaves.
    before, metadata, after = _one_checkpoint(os.path.join(where, "live.duckdb"), tables)
    old, new = _blocks(before), _blocks(after)
    print("duckdb %s, %d tables beside orders: the file after a checkpoint, with the next checkpoint's "
          "version of a block it rewrites in place torn after k of its 64 pages" % (duckdb.__version__, tables))
    for block in sorted(metadata):
        if block >= min(len(old), len(new)) or old[block] == new[block]:
            continue
        torn = {}
        for pages in range(1, 64):
            name = os.path.join(where, "torn_%d_%02d.duckdb" % (block, pages))
            data = bytearray(before)
            start = BLOCK_START + block * BLOCK
            data[start:start + pages * PAGE] = new[block][:pages * PAGE]
            with open(name, "wb") as f:
                f.write(data)
            torn[name] = pages
        found = _open_in_fresh_process(sorted(torn))
        refused = [torn[p] for p in sorted(torn) if not found[p]["opened"]]
        print("block %d (byte %d): refused for %d of 63 tears (k = %s)"
              % (block, BLOCK_START + block * BLOCK, len(refused), _ranges(refused)))
        for p in sorted(torn):
            if not found[p]["opened"]:
                print("  k=%d: %s" % (torn[p], found[p]["error"][:200]))
                break
    shutil.rmtree(where)


def _ranges(numbers):
    out, start = [], None
    for k, n in enumerate(numbers):
        if start is None:
            start = n
        if k + 1 == len(numbers) or numbers[k + 1] != n + 1:
            out.append("%d" % start if start == n else "%d-%d" % (start, n))
            start = None
    return ", ".join(out) or "none"


def kill_once(path, seed, tables, in_checkpoint=None, window=1.5):
    """One writer killed at a random moment of its first ``window`` seconds, or, with ``in_checkpoint``
    (seconds), that long at most after it acknowledged its k-th insert (k from 1 to 10 at random): the
    moment it starts that insert's CHECKPOINT."""
    rng = random.Random(seed)
    writer = forked.start(WRITER, [path, str(tables)], ["duckdb"], env=dict(os.environ))
    acked, ready, turn = [-1], threading.Event(), threading.Event()
    target = 50 * rng.randint(1, 10) - 1

    def read():
        for line in writer.stdout:
            parts = line.split()
            if parts[:1] == ["ready"]:
                ready.set()
            elif parts[:1] == ["ack"] and len(parts) == 2 and parts[1].isdigit():
                acked[0] = int(parts[1])
                if acked[0] >= target:
                    turn.set()
        ready.set()
        turn.set()

    reader = threading.Thread(target=read, daemon=True)
    reader.start()
    ready.wait(120)
    if in_checkpoint is None:
        time.sleep(window * rng.random())
    else:
        turn.wait(120)
        time.sleep(in_checkpoint * rng.random())
    alive = writer.poll() is None
    if alive:
        writer.kill()
    status = writer.wait()
    reader.join(10)
    err = writer.stderr.read()
    writer.stdout.close()
    writer.stderr.close()
    return {"path": path, "seed": seed, "acked": acked[0], "killed": alive and status == -signal.SIGKILL,
            "error": None if alive else err[-1000:]}


def kills(n, workers, busy, keep, seed, tables, in_checkpoint=None):
    spinners = [subprocess.Popen([sys.executable, "-c", "while True: pass"]) for _ in range(busy)]
    where = tempfile.mkdtemp()
    base = random.Random(seed).randrange(1 << 30)
    started = time.perf_counter()
    try:
        with concurrent.futures.ThreadPoolExecutor(max_workers=workers) as pool:
            results = list(pool.map(lambda k: kill_once(os.path.join(where, "kill_%d.duckdb" % (base + k)), base + k,
                                                         tables, in_checkpoint), range(n)))
    finally:
        for s in spinners:
            s.kill()
            s.wait()
    # Copies as the writers left them, before any reader replays a log or checkpoints.
    raw = os.path.join(where, "raw")
    os.makedirs(raw)
    for r in results:
        for suffix in ("", ".wal"):
            if os.path.exists(r["path"] + suffix):
                shutil.copy2(r["path"] + suffix, raw)
    done = subprocess.run([sys.executable, "-c", READER], input=json.dumps([[r["path"], r["acked"]] for r in results]),
                          capture_output=True, text=True, timeout=600 + 5 * n)
    found = json.loads(done.stdout.strip().splitlines()[-1])
    refused, missing = [], []
    for r in results:
        got = found[r["path"]]
        if not got["opened"]:
            refused.append((r, got["error"]))
        elif got["missing"]:
            missing.append((r, got["missing"]))
    print("duckdb %s, seed %d, %d tables beside orders, %d busy processes, kills %s: %d kills (%d killed while "
          "running), %d refused, %d missing acknowledged rows, %.0f s"
          % (duckdb.__version__, seed, tables, busy,
             "in the first 1.5 s" if in_checkpoint is None else "up to %g ms into a CHECKPOINT" % (in_checkpoint * 1e3),
             n, sum(r["killed"] for r in results), len(refused), len(missing), time.perf_counter() - started))
    for r, error in refused:
        print("refused (seed %d, %d rows acknowledged): %s" % (r["seed"], r["acked"] + 1, error[:300]))
        if keep:
            os.makedirs(keep, exist_ok=True)
            for suffix in ("", ".wal"):
                src = os.path.join(raw, os.path.basename(r["path"]) + suffix)
                if os.path.exists(src):
                    shutil.copy2(src, os.path.join(keep, "plain_seed%d.duckdb%s" % (r["seed"], suffix)))
    for r, count in missing:
        print("missing %d acknowledged rows (seed %d)" % (count, r["seed"]))
    shutil.rmtree(where)


def main():
    args = sys.argv[1:]
    step = args.pop(0) if args else "kills"

    def option(name, default):
        if name in args:
            at = args.index(name)
            value = args[at + 1]
            del args[at:at + 2]
            return value
        return default

    busy = int(option("--busy", 0))
    keep = option("--keep", None)
    seed = int(option("--seed", random.randrange(1 << 30)))
    tables = int(option("--tables", 0))
    in_checkpoint = option("--in-checkpoint", None)
    in_checkpoint = None if in_checkpoint is None else float(in_checkpoint) / 1e3
    if step == "inplace":
        inplace(tables)
    elif step == "tear":
        tear(tables)
    elif step == "kills":
        kills(int(args[0]) if args else 500, int(args[1]) if len(args) > 1 else 2, busy, keep, seed, tables,
              in_checkpoint)
    else:
        raise SystemExit("steps: inplace, tear, kills")


if __name__ == "__main__":
    main()
