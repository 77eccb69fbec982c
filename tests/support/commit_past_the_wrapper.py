"""Writers past the model's connection wrapper: a cursor of its raw connection, a second connection to its file,
DuckDB's appender; and a commit of theirs made to land at the worst moment for the rules, after the model's call
looked for outside writes and before its evaluation began."""

import duckdb
import pandas as pd

from kelvo_duckdb.key_checks import KeyChecks

# A second connection to the model's file opens with the configuration the model's has.
SAME_CONFIG = {"allow_unsigned_extensions": "true"}


def writer_connection(m, path):
    """A cursor of the model's raw connection in memory (``path`` None), a second connection to the file."""
    return m.con.raw_connection.cursor() if path is None else duckdb.connect(path, config=SAME_CONFIG)


def begun_outside(path, statement):
    """A second connection to the file whose transaction, begun now, ran ``statement``: its commit, later,
    takes no transaction number of its own from DuckDB 2 on."""
    con = duckdb.connect(path, config=SAME_CONFIG)
    con.execute("BEGIN")
    con.execute(statement)
    return con


def append_rows(con, table, rows, columns=None):
    """``rows`` added to ``table`` through DuckDB's appender on ``con``; the columns are the table's unless told."""
    if columns is None:
        columns = [r[0] for r in con.execute(f"DESCRIBE {table}").fetchall()]
    con.append(table, pd.DataFrame(rows, columns=columns))


def commit_before_the_evaluation(monkeypatch, commit):
    """Runs ``commit`` once, right before the statement that runs the model's next evaluation (plain, or told
    of the moves). Returns the list that holds it until then (empty once it ran)."""
    armed = [commit]
    before_compile = KeyChecks.before_compile
    before_evaluation = KeyChecks.before_evaluation

    def then_commit(self, con, text):
        # The statement that runs the evaluation comes next.
        before_compile(self, con, text)
        if armed and "sovra_evaluate_datalog_rules" in text:
            armed.pop()()

    def told_then_commit(self, con, text, args):
        # The statement that runs the evaluation, told of the moves, comes next.
        telling = before_evaluation(self, con, text, args)
        if telling is not None and armed:
            armed.pop()()
        return telling

    monkeypatch.setattr(KeyChecks, "before_compile", then_commit)
    monkeypatch.setattr(KeyChecks, "before_evaluation", told_then_commit)
    return armed
