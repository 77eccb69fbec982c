"""Which DDL shapes DuckDB can replay from its write-ahead log after the writer is killed.

For each shape a child process runs the statements on a fresh database file,
says so, and is killed (SIGKILL) before any checkpoint; a second process then
opens the file. Run it with the interpreter of each DuckDB release to check:

    python scripts/wal_replay_shapes.py [shape ...]

On 1.5.5 and 1.5.6 every ALTER TABLE that touches the columns or constraints
of a table with a column expression calling a function (a default such as
uuid(), now(), nextval() or 1+1, a generated column, a CHECK) fails to replay,
whether or not the table itself was checkpointed first; creating, filling,
renaming and dropping such tables replay, as does any ALTER of a table whose
defaults are constants.
"""

import os
import signal
import subprocess
import sys
import tempfile

GEN = "CONCAT_WS('_', replace(replace(CAST(a AS VARCHAR), '\\', '\\\\'), '_', '\\_'), CAST(b AS VARCHAR))"
SHAPES = {
 "default_uuid_pk": ["CREATE TABLE t (id VARCHAR DEFAULT (uuid()::VARCHAR), PRIMARY KEY(id))", "INSERT INTO t DEFAULT VALUES"],
 "default_uuid_pk+alter_add": ["CREATE TABLE t (id VARCHAR DEFAULT (uuid()::VARCHAR), PRIMARY KEY(id))", "ALTER TABLE t ADD COLUMN x INTEGER", "INSERT INTO t (x) VALUES (1)"],
 "default_uuid_pk+alter_add_default": ["CREATE TABLE t (id VARCHAR DEFAULT (uuid()::VARCHAR), PRIMARY KEY(id))", "ALTER TABLE t ADD COLUMN x BOOLEAN DEFAULT false"],
 "default_uuid_nopk+alter_add": ["CREATE TABLE t (id VARCHAR DEFAULT CAST(uuid() AS VARCHAR))", "ALTER TABLE t ADD COLUMN x INTEGER"],
 "default_uuid_nopk": ["CREATE TABLE t (id VARCHAR DEFAULT CAST(uuid() AS VARCHAR))", "INSERT INTO t DEFAULT VALUES"],
 "default_const+alter_add": ["CREATE TABLE t (id VARCHAR DEFAULT 'x', PRIMARY KEY(id))", "ALTER TABLE t ADD COLUMN x INTEGER"],
 "default_now+alter_add": ["CREATE TABLE t (id INTEGER, ts TIMESTAMP DEFAULT now())", "ALTER TABLE t ADD COLUMN x INTEGER"],
 "default_nextval+alter_add": ["CREATE SEQUENCE s", "CREATE TABLE t (id BIGINT DEFAULT nextval('s'), PRIMARY KEY(id))", "ALTER TABLE t ADD COLUMN x INTEGER"],
 "default_random+alter_add": ["CREATE TABLE t (id INTEGER, r DOUBLE DEFAULT random())", "ALTER TABLE t ADD COLUMN x INTEGER"],
 "default_concat+alter_add": ["CREATE TABLE t (id INTEGER, r VARCHAR DEFAULT concat('a','b'))", "ALTER TABLE t ADD COLUMN x INTEGER"],
 "alter_add_default_uuid": ["CREATE TABLE t (id INTEGER)", "ALTER TABLE t ADD COLUMN u VARCHAR DEFAULT (uuid()::VARCHAR)"],
 "default_uuid+drop_col": ["CREATE TABLE t (id VARCHAR DEFAULT (uuid()::VARCHAR), x INTEGER)", "ALTER TABLE t DROP COLUMN x"],
 "default_uuid+rename_col": ["CREATE TABLE t (id VARCHAR DEFAULT (uuid()::VARCHAR), x INTEGER)", "ALTER TABLE t RENAME COLUMN x TO y"],
 "default_uuid+rename_table": ["CREATE TABLE t (id VARCHAR DEFAULT (uuid()::VARCHAR), x INTEGER)", "ALTER TABLE t RENAME TO t2"],
 "default_uuid+alter_type": ["CREATE TABLE t (id VARCHAR DEFAULT (uuid()::VARCHAR), x INTEGER)", "ALTER TABLE t ALTER x TYPE BIGINT"],
 "default_uuid+set_default": ["CREATE TABLE t (id VARCHAR, x INTEGER)", "ALTER TABLE t ALTER id SET DEFAULT (uuid()::VARCHAR)"],
 "default_uuid+create_index": ["CREATE TABLE t (id VARCHAR DEFAULT (uuid()::VARCHAR), x INTEGER)", "CREATE INDEX ix ON t(x)"],
 "plain+alter_add": ["CREATE TABLE t (id INTEGER, PRIMARY KEY(id))", "ALTER TABLE t ADD COLUMN x INTEGER"],
 "plain+alter_add_default_false": ["CREATE TABLE t (id INTEGER, PRIMARY KEY(id))", "INSERT INTO t VALUES (1)", "ALTER TABLE t ADD COLUMN x BOOLEAN DEFAULT false"],
 "plain+add_pk": ["CREATE TABLE t (a INTEGER, b INTEGER)", "INSERT INTO t VALUES (1,2)", "ALTER TABLE t ADD PRIMARY KEY (a, b)"],
 "plain+add_pk_single": ["CREATE TABLE t (a INTEGER, b INTEGER)", "ALTER TABLE t ADD PRIMARY KEY (a)"],
 "generated_pk": ["CREATE TABLE t (a VARCHAR, b INTEGER, id VARCHAR GENERATED ALWAYS AS (" + GEN + "), PRIMARY KEY(a,b))", "INSERT INTO t VALUES ('x',1)"],
 "generated_pk+alter_add": ["CREATE TABLE t (a VARCHAR, b INTEGER, id VARCHAR GENERATED ALWAYS AS (" + GEN + "), PRIMARY KEY(a,b))", "ALTER TABLE t ADD COLUMN x INTEGER"],
 "generated_nopk+alter_add": ["CREATE TABLE t (a VARCHAR, b INTEGER, id VARCHAR GENERATED ALWAYS AS (" + GEN + "))", "ALTER TABLE t ADD COLUMN x INTEGER"],
 "generated_nopk": ["CREATE TABLE t (a VARCHAR, b INTEGER, id VARCHAR GENERATED ALWAYS AS (" + GEN + "))", "INSERT INTO t VALUES ('x',1)"],
 "generated_simple+alter_add": ["CREATE TABLE t (a INTEGER, b INTEGER, c INTEGER GENERATED ALWAYS AS (a + b))", "ALTER TABLE t ADD COLUMN x INTEGER"],
 "generated+add_pk": ["CREATE TABLE t (a VARCHAR, b INTEGER, id VARCHAR GENERATED ALWAYS AS (" + GEN + "))", "ALTER TABLE t ADD PRIMARY KEY (a, b)"],
 "ctas": ["CREATE TABLE t AS SELECT uuid()::VARCHAR AS id, range AS x FROM range(3)"],
 "ctas+alter_add": ["CREATE TABLE t AS SELECT uuid()::VARCHAR AS id, range AS x FROM range(3)", "ALTER TABLE t ADD COLUMN y INTEGER"],
 "view_fn": ["CREATE TABLE t (a INTEGER)", "CREATE VIEW v AS SELECT a, uuid() AS u FROM t"],
 "macro": ["CREATE MACRO m1(x) AS x + 1", "CREATE TABLE t (a INTEGER DEFAULT 3)"],
 "check_fn+alter_add": ["CREATE TABLE t (a VARCHAR CHECK (length(a) > 0))", "ALTER TABLE t ADD COLUMN x INTEGER"],
 "alter_add_check_fn": ["CREATE TABLE t (a VARCHAR)", "ALTER TABLE t ADD COLUMN x VARCHAR"],
 "txn_default_uuid+alter_add": ["BEGIN", "CREATE TABLE t (id VARCHAR DEFAULT (uuid()::VARCHAR), PRIMARY KEY(id))", "ALTER TABLE t ADD COLUMN x INTEGER", "COMMIT"],
 "default_uuid+alter_add+checkpoint": ["CREATE TABLE t (id VARCHAR DEFAULT (uuid()::VARCHAR), PRIMARY KEY(id))", "ALTER TABLE t ADD COLUMN x INTEGER", "CHECKPOINT", "INSERT INTO t (x) VALUES (2)"],
 "default_uuid_create_full": ["CREATE TABLE t (id VARCHAR DEFAULT (uuid()::VARCHAR), x INTEGER, y DOUBLE, PRIMARY KEY(id))", "INSERT INTO t (x) VALUES (1)"],
 "temp_default_uuid+alter": ["CREATE TEMP TABLE t (id VARCHAR DEFAULT (uuid()::VARCHAR))", "ALTER TABLE t ADD COLUMN x INTEGER", "CREATE TABLE keep (a INTEGER)"],
 "default_uuid+alter_add_pk_table2": ["CREATE TABLE t (id VARCHAR DEFAULT (uuid()::VARCHAR), PRIMARY KEY(id))", "CREATE TABLE u (a INTEGER)", "ALTER TABLE u ADD COLUMN x INTEGER"],
 "default_gen_random_uuid+alter": ["CREATE TABLE t (id UUID DEFAULT gen_random_uuid())", "ALTER TABLE t ADD COLUMN x INTEGER"],
 "default_uuid+insert_many": ["CREATE TABLE t (id VARCHAR DEFAULT (uuid()::VARCHAR), x INTEGER)", "INSERT INTO t (x) SELECT range FROM range(1000)"],
 "default_uuid+alter+drop": ["CREATE TABLE t (id VARCHAR DEFAULT (uuid()::VARCHAR), x INTEGER)", "ALTER TABLE t ADD COLUMN y INTEGER", "DROP TABLE t"],
 "default_uuid+alter+update": ["CREATE TABLE t (id VARCHAR DEFAULT (uuid()::VARCHAR))", "INSERT INTO t DEFAULT VALUES", "ALTER TABLE t ADD COLUMN y INTEGER", "UPDATE t SET y = 1"],

 "ckpt_default_uuid+alter_add": ["CREATE TABLE t (id VARCHAR DEFAULT (uuid()::VARCHAR), PRIMARY KEY(id))", "CHECKPOINT", "ALTER TABLE t ADD COLUMN x INTEGER"],
 "ckpt_generated_pk+alter_add": ["CREATE TABLE t (a VARCHAR, b INTEGER, id VARCHAR GENERATED ALWAYS AS (" + GEN + "), PRIMARY KEY(a,b))", "CHECKPOINT", "ALTER TABLE t ADD COLUMN x INTEGER"],
 "ckpt_default_uuid+insert": ["CREATE TABLE t (id VARCHAR DEFAULT (uuid()::VARCHAR), PRIMARY KEY(id))", "CHECKPOINT", "INSERT INTO t DEFAULT VALUES"],
 "default_cast_const+alter_add": ["CREATE TABLE t (id VARCHAR DEFAULT CAST('x' AS VARCHAR))", "ALTER TABLE t ADD COLUMN x INTEGER"],
 "default_neg+alter_add": ["CREATE TABLE t (id INTEGER DEFAULT -1)", "ALTER TABLE t ADD COLUMN x INTEGER"],
 "default_null+alter_add": ["CREATE TABLE t (id INTEGER DEFAULT NULL)", "ALTER TABLE t ADD COLUMN x INTEGER"],
 "default_false+alter_add": ["CREATE TABLE t (id INTEGER, b BOOLEAN DEFAULT false)", "ALTER TABLE t ADD COLUMN x INTEGER DEFAULT NULL"],
 "default_sum+alter_add": ["CREATE TABLE t (id INTEGER DEFAULT (1+1))", "ALTER TABLE t ADD COLUMN x INTEGER"],
 "default_uuid+set_not_null": ["CREATE TABLE t (id VARCHAR DEFAULT (uuid()::VARCHAR), x INTEGER)", "ALTER TABLE t ALTER x SET NOT NULL"],
 "default_uuid+comment": ["CREATE TABLE t (id VARCHAR DEFAULT (uuid()::VARCHAR), x INTEGER)", "COMMENT ON TABLE t IS 'c'"],
 "default_uuid+comment_col": ["CREATE TABLE t (id VARCHAR DEFAULT (uuid()::VARCHAR), x INTEGER)", "COMMENT ON COLUMN t.x IS 'c'"],
 "plain+add_pk_after_ckpt_gen": ["CREATE TABLE t (a VARCHAR, b INTEGER, id VARCHAR GENERATED ALWAYS AS (" + GEN + "))", "CHECKPOINT", "ALTER TABLE t ADD PRIMARY KEY (a, b)"],
 "default_uuid+drop_default": ["CREATE TABLE t (id VARCHAR DEFAULT (uuid()::VARCHAR), x INTEGER)", "ALTER TABLE t ALTER id DROP DEFAULT"],
 "default_uuid+alter_add+drop_default_first": ["CREATE TABLE t (id VARCHAR DEFAULT (uuid()::VARCHAR))", "ALTER TABLE t ALTER id DROP DEFAULT", "ALTER TABLE t ADD COLUMN x INTEGER"],
 "schema_default_uuid+alter": ["CREATE SCHEMA s", "CREATE TABLE s.t (id VARCHAR DEFAULT (uuid()::VARCHAR))", "ALTER TABLE s.t ADD COLUMN x INTEGER"],

 "q_default_uuid+alter_add": ["CREATE TABLE t (id VARCHAR DEFAULT (system.main.uuid()::VARCHAR), PRIMARY KEY(id))", "ALTER TABLE t ADD COLUMN x INTEGER", "INSERT INTO t (x) VALUES (1)"],
 "q2_default_uuid+alter_add": ["CREATE TABLE t (id VARCHAR DEFAULT (main.uuid()::VARCHAR), PRIMARY KEY(id))", "ALTER TABLE t ADD COLUMN x INTEGER", "INSERT INTO t (x) VALUES (1)"],
 "q_generated+alter_add": ["CREATE TABLE t (a VARCHAR, b INTEGER, id VARCHAR GENERATED ALWAYS AS (system.main.concat_ws('_', system.main.replace(CAST(a AS VARCHAR), '_', '-'), CAST(b AS VARCHAR))), PRIMARY KEY(a,b))", "ALTER TABLE t ADD COLUMN x INTEGER", "INSERT INTO t (a,b) VALUES ('p_q', 2)"],
 "q_sum+alter_add": ["CREATE TABLE t (id INTEGER DEFAULT (system.main.add(1,1)))", "ALTER TABLE t ADD COLUMN x INTEGER"],

 "rebuild_uuid": ["CREATE TABLE t (id VARCHAR DEFAULT (uuid()::VARCHAR), y INTEGER, PRIMARY KEY(id))", "INSERT INTO t (y) VALUES (5)", "CREATE INDEX iy ON t(y)", "CHECKPOINT", "BEGIN", "CREATE TEMP TABLE k AS SELECT * FROM t", "DROP TABLE t", "CREATE TABLE t(id VARCHAR DEFAULT(CAST(uuid() AS VARCHAR)), y INTEGER, PRIMARY KEY(id), x INTEGER)", "INSERT INTO t (id, y) SELECT id, y FROM k", "DROP TABLE k", "COMMIT", "INSERT INTO t (y, x) VALUES (6, 7)"],
 "rebuild_generated": ["CREATE TABLE t (a VARCHAR, b INTEGER, id VARCHAR GENERATED ALWAYS AS (" + GEN + "), PRIMARY KEY(a,b))", "INSERT INTO t VALUES ('x',1)", "BEGIN", "CREATE TEMP TABLE k AS SELECT * FROM t", "DROP TABLE t", "CREATE TABLE t (a VARCHAR, b INTEGER, id VARCHAR GENERATED ALWAYS AS (" + GEN + "), PRIMARY KEY(a,b), x INTEGER)", "INSERT INTO t (a, b) SELECT a, b FROM k", "DROP TABLE k", "COMMIT"],

 "ctas_replace": ["CREATE TABLE t AS SELECT 1 AS a", "CREATE OR REPLACE TABLE t AS SELECT CAST(range AS VARCHAR) AS id, [1.0, 2.0] AS probs FROM range(3)"],
 "view_replace": ["CREATE TABLE t (a INTEGER)", "CREATE VIEW v AS SELECT a FROM t", "CREATE OR REPLACE VIEW v AS SELECT a, a + 1 AS b FROM t UNION ALL SELECT 1, 2"],
 "enum_type+alter": ["CREATE TYPE mood AS ENUM ('a', 'b')", "CREATE TABLE t (a INTEGER, m mood)", "ALTER TABLE t ADD COLUMN x mood"],
 "drop_table": ["CREATE TABLE t (id VARCHAR DEFAULT (uuid()::VARCHAR))", "CHECKPOINT", "DROP TABLE t", "CREATE TABLE t (a INTEGER)"],
 "list_col+alter": ["CREATE TABLE t (a INTEGER, PRIMARY KEY (a))", "ALTER TABLE t ADD COLUMN e DOUBLE[]", "ALTER TABLE t ADD COLUMN IF NOT EXISTS p DOUBLE[]"],
 "pk_all_cols": ["CREATE TABLE t (a INTEGER, b VARCHAR, PRIMARY KEY (a, b))", "ALTER TABLE t ADD COLUMN c INTEGER"],
}

CHILD = r"""
import duckdb, sys, time
con = duckdb.connect(sys.argv[1])
for q in sys.argv[2:]:
    con.execute(q)
print("ok", flush=True)
time.sleep(60)
"""
OPEN = r"""
import duckdb, sys
con = duckdb.connect(sys.argv[1])
print(con.execute("SELECT count(*) FROM duckdb_tables() WHERE NOT internal").fetchone()[0])
"""


def run(stmts):
    with tempfile.TemporaryDirectory() as where:
        path = os.path.join(where, "x.duckdb")
        child = subprocess.Popen([sys.executable, "-c", CHILD, path] + stmts, stdout=subprocess.PIPE, text=True)
        if child.stdout.readline().strip() != "ok":
            child.wait()
            return "the statements failed"
        os.kill(child.pid, signal.SIGKILL)
        child.wait()
        opened = subprocess.run([sys.executable, "-c", OPEN, path], capture_output=True, text=True)
    if opened.returncode == 0:
        return "replays"
    return "FAILS: " + next((line for line in opened.stderr.splitlines() if "Error" in line), "?")[:160]


def main():
    import duckdb

    print("duckdb", duckdb.__version__)
    only = sys.argv[1:]
    for name, stmts in SHAPES.items():
        if not only or name in only:
            print("%-42s %s" % (name, run(stmts)), flush=True)


if __name__ == "__main__":
    main()
