"""What the extension is told of the data's moves through one connection proxy.

The extension keeps what its compiles found of the keys (a key check lets a compile drop a join without
reading every row again) and the graphs its graph calls built; each holds for the rows it read. Before a
statement that compiles a tree or calls a graph that keeps its graph, the extension is told of every move
of the data generation since it was last told: table by table, where every move since named the tables it
wrote (a write announced with its rows is named with what the extension answered at its begin, so it need
not move that table again), else whole. The telling asks its transaction number in the same statement, so
the data version's chain counts it as the package's own. Before a compile it is told too whether an
explicit transaction is open on the connection (its own connection reads committed rows only).

``KeyChecks`` is the proxy's collaborator for this. It keeps the data mark the extension was last told
of, and, per thread, what it was last told of an open transaction.
"""

from __future__ import annotations

import threading
import weakref

from kelvo_duckdb.interrupts import is_interrupt_error
from kelvo_duckdb.statement_results import first_row
from kelvo_duckdb.compiled_graph_calls import stamp_places
from kelvo_duckdb.statement_text import _COMPILING_RE, _PLAIN_TABLE_NAME


# The rules' evaluation behind the catalog's count of changes, and the same told first of the data's moves
# since the extension was last told: one statement where the telling took one of its own.
_EVALUATIONS_TELLING = {
    "SELECT txid_current(), sovra_evaluate_datalog_rules(?::BIGINT);":
        "SELECT txid_current(), sovra_evaluate_datalog_rules(?::BIGINT, ?::VARCHAR);",
    "SELECT txid_current(), sovra_evaluate_datalog_rules(?::VARCHAR[], ?::BIGINT);":
        "SELECT txid_current(), sovra_evaluate_datalog_rules(?::VARCHAR[], ?::BIGINT, ?::VARCHAR);",
}


def _note_announced_write(generations, announced, table, generation, begun):
    """The write that moved ``table`` to ``generation`` (of the database's ``generations``) was announced
    with its rows; ``begun``: what the extension answered when it heard the write begin. ``announced``:
    the record of one database's connection (its proxy's, see ``_named_as_moved``)."""
    with generations.lock:
        if generations.table_generation(table) == generation:
            announced[table] = (generation, begun)


def _named_as_moved(generations, announced, tables):
    """``tables`` as ``sovra_tables_moved`` takes them: a table whose last move was a write announced
    with its rows on this connection (``announced``, see ``_note_announced_write``) is named with what the
    extension answered at its begin, so that the extension, which followed that move itself, need not move
    the table again."""
    with generations.lock:
        names = []
        for table in tables:
            write = announced.get(table)
            if write is not None and write[0] == generations.table_generation(table):
                names.append(table + "@" + str(int(write[1])))
            else:
                names.append(table)
        return names


class KeyChecks:
    """What the extension was told of the data's moves (see the module's text).

    ``_forgotten_at`` is the data generation the extension was last told of (None: never), and
    ``_forgotten_mark`` its data mark then, which the next telling names the tables moved since.
    """

    def __init__(self, proxy):
        # Weak, as the proxy's other collaborators hold it: a proxy let go of is freed at once.
        self._proxy = weakref.proxy(proxy)
        self._forgotten_at = None
        self._forgotten_mark = None
        # Per thread: ``uncommitted_rows``, what the extension was last told of an open transaction.
        self._told = threading.local()
        # Set once the extension turns out to lack the evaluation that is told of the moves (a build before it).
        self._telling_missing = False

    def stale_at(self, mark):
        """Whether a compile at the data mark ``mark`` must have the extension forget its key checks."""
        return self._forgotten_at != mark[0]

    def forgotten(self, mark):
        """The extension forgot its key checks whole at the data mark ``mark``: the next telling names the
        tables moved since."""
        self._forgotten_at, self._forgotten_mark = mark[0], mark

    def moved_on(self, before, after):
        """A write announced with its rows moved the data generation from ``before`` to ``after`` in the
        extension's own data version as well: where the extension was told of everything up to ``before``,
        it stands told up to ``after``."""
        if self._forgotten_at == before:
            self._forgotten_at = after

    def before_compile(self, con, text):
        """Have the extension forget the key checks it kept, before a statement that compiles a
        tree, when any statement may have changed rows since it last forgot them.

        A kept check lets a compile remove a join without reading every row again; it holds only
        for the rows it read.
        """
        if not _COMPILING_RE.search(text):
            return
        self.note_uncommitted_rows(con)
        self.tell_data_moves(con)

    def before_evaluation(self, con, text, args):
        """(text, args, told) that evaluate the rules as ``text`` with ``args`` does, the extension told in
        the same statement of every move of the data generation since it was last told (as
        ``tell_data_moves`` would tell it in a statement of its own); ``told()`` once the statement ran.
        None when ``text`` is no such evaluation or there is nothing to tell: ``before_compile`` then.

        A statement that fails leaves the moves to be told again: told twice, a table only moves twice."""
        telling = _EVALUATIONS_TELLING.get(text)
        if (telling is None or self._telling_missing or len(args) != 1
                or not isinstance(args[0], (list, tuple))):
            return None
        self.note_uncommitted_rows(con)
        mark = self._proxy.generations().data_mark()
        if self._forgotten_at == mark[0]:
            return None
        moved = self._proxy.generations().tables_moved_since(self._forgotten_mark)
        if moved is not None and not all(_PLAIN_TABLE_NAME.fullmatch(table) for table in moved):
            moved = None
        # No names: every table moves, as ``sovra_forget_key_checks`` moves them.
        names = ",".join(_named_as_moved(self._proxy.generations(), self._proxy.announced_writes(), moved)) if moved else ""

        def told():
            self._forgotten_at = mark[0]
            self._forgotten_mark = mark

        return telling, (list(args[0]) + [names],), told

    def evaluation_without_telling(self, exc):
        """Whether ``exc``, raised by a statement of ``before_evaluation``, says the extension lacks that
        evaluation (a build before it): the moves are then told in a statement of their own from now on."""
        found = type(exc).__name__ == "BinderException" and "sovra_evaluate_datalog_rules" in str(exc)
        if found:
            self._telling_missing = True
        return found

    def before_graph_calls(self, con, query):
        """Tell the extension's data version of every move of the data generation since it was last
        told, before a statement whose graph calls keep their graphs (``_stamp_graph_reads``)."""
        if stamp_places(query):
            self.tell_data_moves(con)

    def tell_data_moves(self, con):
        mark = self._proxy.generations().data_mark()
        generation = mark[0]
        if self._forgotten_at == generation:
            return
        # When only the package's own statements moved the generation since, and each named the tables
        # it writes, the extension forgets what rests on those tables alone (the rules' kept rounds of
        # other tables' rows stay current); otherwise everything.
        moved = self._proxy.generations().tables_moved_since(self._forgotten_mark)
        if moved is not None and not all(_PLAIN_TABLE_NAME.fullmatch(table) for table in moved):
            moved = None
        try:
            # Its number asked in the same statement: an autocommit statement takes exactly the one it
            # answers, so the data version's chain can count it as the package's own.
            if moved:
                try:
                    number = first_row(con.execute("SELECT txid_current(), sovra_tables_moved(?)",
                                                   [",".join(_named_as_moved(self._proxy.generations(), self._proxy.announced_writes(), moved))]))[0]
                except Exception as exc:
                    if is_interrupt_error(exc):
                        raise
                    # An extension built before the function: every table moves.
                    moved = None
            if not moved:
                number = first_row(con.execute("SELECT txid_current(), sovra_forget_key_checks()"))[0]
        except Exception:
            # Without the function nothing is kept (an extension built before it); a failed call is
            # tried again before the next compile.
            return
        self._forgotten_at = generation
        self._forgotten_mark = mark
        self._proxy.link_own_statement(number)

    def note_uncommitted_rows(self, con):
        """Tell the extension, before a compile on ``con`` (the calling thread's connection), whether
        an explicit transaction is open on it.

        The extension checks keys on its own connection, which reads committed rows only: rows the
        open transaction wrote are not among them, so its compiles rest on no such check (a join
        kept, a hierarchy's tables merged by key). The setting is sent only when that changes.
        """
        state = self._told
        try:
            open_now = self._proxy.in_open_transaction()
        except Exception:
            open_now = True
        if getattr(state, "uncommitted_rows", False) == open_now:
            return
        try:
            con.execute("SET sovra_uncommitted_rows = " + ("true" if open_now else "false")).fetchall()
        except Exception:
            # An extension built before the setting: nothing to tell; asked again next time.
            return
        state.uncommitted_rows = open_now

    def current_after(self, generation):
        """Take the extension's kept key checks as current after a statement that keeps them so
        itself (the rules' evaluation forgets the checks of the tables it writes, and keeps what
        it found of the columns it wrote), when ``generation`` was the data generation before it,
        the checks were current then, and nothing but that statement moved the generation since.
        """
        versions = self._proxy.generations()
        with versions.lock:
            if (self._forgotten_at == generation
                    and versions.data == generation + 2):
                self._forgotten_at = versions.data
                self._forgotten_mark = (versions.data, versions.unnamed_moves)

    def forget_moved_tables(self, con):
        """(data mark, whether the next compile must forget every key check) once the extension was told
        of the moves since it last was, table by table where every one of them named its tables
        (``tell_data_moves``); the data version must have been read first."""
        moved = self._proxy.generations().tables_moved_since(self._forgotten_mark)
        if moved:
            self.tell_data_moves(con)
        mark = self._proxy.generations().data_mark()
        return mark, self._forgotten_at != mark[0]
