"""Databases freed by the extension's idle watcher on its own thread while another database answers queries.

The one road where code of the extension runs on a thread of its own beside a caller's plain SQL: every 200 ms
the watcher counts each database's connections on the extension's connection and closes it when it is the
last, which frees the database there (its DuckDB workers joined, the extension's state destroyed). Each round
opens a database, loads the extension, runs one of its functions, writes a table and closes the Python
connection, while the main thread runs a GROUP BY over 300,000 rows of another database for 250 ms. Prints the
process's thread count at the end (flat when the watcher frees the databases) and the time taken.

Meant to run under a sanitizer (scripts/sanitized.sh env ... gives the environment) or with core dumps on:

    SOVRA_EXTENSION_PATH=build/release/extension/sovra/duckdb-v1.5.5/sovra.duckdb_extension \\
        build/venv-duckdb-1.5.5/bin/python scripts/idle_watcher_stress.py 300
"""

import os
import sys
import time

import duckdb


def main():
    path = os.environ.get("SOVRA_EXTENSION_PATH")
    if not path:
        sys.exit("idle_watcher_stress.py: set SOVRA_EXTENSION_PATH to the extension file to load")
    rounds = int(sys.argv[1]) if len(sys.argv) > 1 else 200
    config = {"allow_unsigned_extensions": "true"}
    load = "LOAD '" + path.replace("'", "''") + "'"
    main_con = duckdb.connect(config=config)
    main_con.execute(load)
    main_con.execute("CREATE TABLE t AS SELECT range AS i, range % 7 AS g, 'x' || range AS s FROM range(300000)")
    start = time.time()
    for _ in range(rounds):
        other = duckdb.connect(config=config)
        other.execute(load)
        other.execute("SELECT sovra_catalog_id()").fetchall()
        other.execute("CREATE TABLE u AS SELECT range AS i FROM range(1000)")
        other.close()  # the extension's connection is the last now: the watcher frees the database
        deadline = time.time() + 0.25
        while time.time() < deadline:
            main_con.execute("SELECT g, count(*), sum(i), max(s) FROM t GROUP BY g ORDER BY g").fetchall()
    print("threads", len(os.listdir("/proc/self/task")))
    print("rounds", rounds, "seconds", round(time.time() - start, 1), "duckdb", duckdb.__version__)


if __name__ == "__main__":
    main()
