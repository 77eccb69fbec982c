"""Schema changes a database file could not replay from its log, checkpointed once committed.

DuckDB cannot replay from its write-ahead log an ALTER TABLE of a table with a generated column (the
composite identity ``id``): a database file whose log holds one no longer opens. Writing the log into the
file right after such a change keeps it out of the log. A table created with a generated column is
checkpointed too: some DuckDB releases cannot bind its expression while replaying the log.

``SchemaCheckpoints`` is the connection proxy's collaborator for this: the proxy's statement road notes
each statement it ran (``note_change``) and, once a statement or a transaction's end leaves no transaction
open, asks for the checkpoint (``make_if_due``).
"""

from __future__ import annotations

import weakref

from kelvo_duckdb.interrupts import is_interrupt_error
from kelvo_duckdb.sql_text import quote_identifier
from kelvo_duckdb.statement_text import _ALTER_TABLE_RE, _GENERATED_RE

# The databases a schema change is checkpointed in: every attached database file this connection may write.
# The change may have been made in any of them (``USE`` another, or a name qualified with its database), and
# checkpointing one whose log is empty writes nothing.
_FILE_DATABASES_SQL = ("SELECT database_name FROM duckdb_databases() WHERE NOT internal AND NOT readonly"
                       " AND type = 'duckdb' AND path IS NOT NULL AND path <> '' AND path <> ':memory:'")


class SchemaCheckpoints:
    """The checkpoint one proxy's schema changes make due (see the module's text)."""

    def __init__(self, proxy):
        # Weak, as the proxy's other collaborators hold it: a proxy let go of is freed at once.
        self._proxy = weakref.proxy(proxy)
        # A schema change was noted and no checkpoint has written it into the file yet.
        self._due = False

    def note_change(self, statements, text):
        """Mark a checkpoint due after an ALTER TABLE, or a CREATE of a table with a generated column,
        among ``statements`` (DuckDB's split of ``text``; None when it could not split it)."""
        if statements is None:
            altered = _ALTER_TABLE_RE.search(text) is not None
        else:
            # The word's own search only where the text holds it: a CREATE without it is the common case.
            altered = any(kind == "ALTER" or (kind == "CREATE" and "generated" in q.lower()
                                              and _GENERATED_RE.search(q))
                          for kind, q in statements)
        if altered:
            self._due = True

    def make_if_due(self):
        """Checkpoint once a marked schema change is committed: every attached database file, since
        the change may lie in any of them (another one made current with ``USE``, a name qualified with
        its database) and which one is not read off the statement.

        Inside a transaction DuckDB refuses to checkpoint once the
        transaction has changes of its own, and the refusal aborts the
        transaction: inside one none is tried, and the mark stays until the
        next commit or rollback.
        """
        if not self._due:
            return
        try:
            if self._proxy.in_open_transaction():
                return
        except Exception as exc:
            if is_interrupt_error(exc):
                raise
            return
        con = self._proxy.thread_connection()
        try:
            files = con.execute(_FILE_DATABASES_SQL).fetchall()
        except Exception as exc:
            if is_interrupt_error(exc):
                raise
            return
        done = True
        for (name,) in files:
            try:
                con.execute("CHECKPOINT " + quote_identifier(name)).fetchall()
            except Exception as exc:
                if is_interrupt_error(exc):
                    raise
                done = False
        self._due = not done
