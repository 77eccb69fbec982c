"""The package's own reads through a connection proxy.

A SELECT the package compiled, a call of the extension's that reads its own state, the compile of a syntax
tree to text and a read of the catalog's functions read rows only, so none of the write bookkeeping of the
proxy's ``execute`` applies. Each runs under the statement lock on the calling thread's connection, on the
data version's road: a compiled read or a compile outside a transaction of the caller's runs in a
transaction of its own that the data version takes as its next link, and, as a query road's first
statement, its own probe reads the version the road put off reading (``ConnectionProxy.fold_opening``).

``PackageReads`` is the proxy's collaborator for this: it keeps nothing of its own. Whether the extension
lacks the one-statement compile (``noted_compile_missing``) stays on the proxy, where the query road
reads it.
"""

from __future__ import annotations

import weakref

import kelvo_duckdb.hooks as hooks
from kelvo_duckdb.committed_reads import caller_of, reads_committed_data, refuse_uncommitted_reads
from kelvo_duckdb.compiled_graph_calls import note_compiled
from kelvo_duckdb.data_version import _COMMITS_UNNUMBERED, DataMoved
from kelvo_duckdb.interrupts import interruptible
from kelvo_duckdb.statement_results import first_row
from kelvo_duckdb.statement_text import _stamp_graph_reads

# A compile refused because the extension's catalog moved past the count the package expected.
_CATALOG_MOVED = object()


class PackageReads:
    """The package's own reads through one proxy (see the module's text)."""

    def __init__(self, proxy):
        # Weak, as the proxy's other collaborators hold it: a proxy let go of is freed at once.
        self._proxy = weakref.proxy(proxy)

    def execute_compiled_read(self, sql, fetch=None, params=None, small=False, registrations=False):
        """Run one SELECT this package compiled (with ``params`` bound, when given) and return the
        connection holding its result, or, given ``fetch``, what ``fetch`` makes of it (the rows fetched
        whole, in a transaction of the statement's own that the data version takes as its next link:
        ``DataVersion.read_alone``).

        ``small``: ``fetch`` takes no transaction number beside the statement's own (it takes the rows
        with ``df()``, a result known to be small, see ``result_frame.frame_of``, or runs the text itself
        and streams a result known to be large into Arrow, see ``result_frame.reads_in_one_statement``);
        so on DuckDB 2, on a connection only the proxy runs statements on, the read may run in autocommit
        with the probe after it, as a call's first statement (``DataVersion.read_observing``) or later in
        the call (``DataVersion.read_alone``). DuckDB 2's Arrow hand-over of a finished result takes
        numbers of its own, which such a probe could not tell from another connection's.

        The text reads rows only, so none of the write bookkeeping of
        ``execute`` applies; the model's rules are settled first, as for any
        statement.  The caller has made sure no catalog registration is queued,
        or passes ``registrations``: the queued ones are issued after the
        settling, before the read's transaction begins.
        Ctrl-C while it runs stops the statement and raises KeyboardInterrupt.
        """
        with self._proxy.statement_lock(), interruptible(self._proxy.thread_connection()):
            depth = self._proxy.data_version().depth
            # The first statement of a query road that put the reading of the data version off
            # (``fold_opening``): the read's own probe reads it.
            folded = fetch is not None and getattr(depth, "n", 0) and getattr(depth, "unobserved", False)
            if folded:
                depth.unobserved = False
            with self._proxy.data_road():
                self._proxy.finish_package_result()
                self._proxy.settle(text=sql)
                if registrations:
                    self._proxy.flush_pending_registrations()
                con = self._proxy.thread_connection()
                if reads_committed_data(sql) and self._proxy.in_open_transaction():
                    if folded:
                        folded = False
                        self._proxy.data_version_road.observe_deferred(depth)
                    refuse_uncommitted_reads(con, caller_of(sql))
                self._proxy.key_checks.before_graph_calls(con, sql)
                text = _stamp_graph_reads(sql, True)

                def run():
                    return con.execute(text) if params is None else con.execute(text, params)

                # A fetch that can run the text itself (``result_frame.frame_of_text``) hands a large
                # frame over as the statement runs (a small one as ``fetch`` would).
                of_text = None if params is not None or fetch is None else getattr(fetch, "of_text", None)
                if of_text is not None:
                    def fetched():
                        return of_text(con, text)
                else:
                    def fetched():
                        return fetch(run())

                if fetch is not None:
                    if self._proxy.in_open_transaction():
                        # Its rows are the caller's transaction's own: a BEGIN of the read's own there
                        # would fail, and a failed statement aborts the caller's transaction.
                        if folded:
                            self._proxy.data_version_road.observe_deferred(depth)
                            if depth.moved:
                                raise DataMoved()
                        return fetch(run())
                    if folded:
                        return self._proxy.data_version_road.folded_read(con, fetched, small)
                    autocommit = (small and _COMMITS_UNNUMBERED
                                  and self._proxy.transaction_watch.in_autocommit_alone(con))
                    return self._proxy.data_version().read_alone(con, fetched, autocommit)
                result = run()
                self._proxy.keep_package_result(result)
                return result

    def arrow_compiled_read(self, sql):
        """Run one SELECT this package compiled and return its rows as an Arrow table.

        As ``execute_compiled_read``, but the statement collects its rows into
        Arrow while it runs instead of handing over a finished result to be
        converted afterwards: for long LIST columns that conversion costs
        several times the collection.  The statement is bound twice (once to
        describe it), so it suits functions that do their work when the scan
        starts, not while binding.
        """
        with self._proxy.statement_lock(), self._proxy.data_road():
            self._proxy.finish_package_result()
            self._proxy.settle(text=sql)
            self._proxy.flush_pending_registrations()
            con = self._proxy.thread_connection()
            if reads_committed_data(sql) and self._proxy.in_open_transaction():
                refuse_uncommitted_reads(con, caller_of(sql))
            self._proxy.key_checks.before_graph_calls(con, sql)
            return con.sql(_stamp_graph_reads(sql, True)).to_arrow_table()

    def execute_extension_read(self, sql, params=None):
        """Run one call of the extension's that reads its own state (a compile's flags, a counter,
        a compile to text) on the calling thread's connection, and return that connection.

        The call changes no table, so none of the bookkeeping of ``execute`` applies; key checks
        are forgotten first as before any compile. The rules are not settled: the caller is a
        query road that settled them and still holds the statement lock.
        """
        with self._proxy.statement_lock(), self._proxy.data_road():
            self._proxy.finish_package_result()
            con = self._proxy.thread_connection()
            self._proxy.key_checks.before_compile(con, sql)
            result = con.execute(sql) if params is None else con.execute(sql, params)
            self._proxy.keep_package_result(result)
            return result

    def compile_tree_noted(self, tree):
        """(compiled SQL, contradiction, rested on an asserted key, graph answer form) of the syntax tree
        ``tree``, from one statement on the calling thread's connection; None when the extension cannot say
        the first three at once. The form is None, or (where the SQL's `` FROM sovra_graph_algorithm(``
        starts, the length of the text after the call's arguments) when the SQL reads one graph call's
        whole answer row for row.

        The key checks the extension kept are forgotten in the same statement when a statement may have
        changed rows since they were last forgotten, as before any compile. Like ``execute_extension_read``
        it changes no table and settles no rules.

        The compile passes the count of the catalog's changes the package expects
        (``CatalogGenerations.extension_changes``): when someone registered into the catalog past the
        proxies since (a raw cursor, another connection, a lazy relation fetched late), nothing is compiled;
        every model of the database is put out of step, this one registers its catalog again, and the
        compile runs against what it registered.
        """
        if self._proxy.noted_compile_missing:
            return None
        with self._proxy.statement_lock():
            depth = self._proxy.data_version().depth
            # The first statement of a query road that put the reading of the data version off
            # (``fold_opening``): the compile's own transaction reads it, as a compiled read's does.
            folded = getattr(depth, "n", 0) and getattr(depth, "unobserved", False)
            if folded:
                depth.unobserved = False
            with self._proxy.data_road():
                noted = self._compile_tree_noted(tree, depth, folded)
            if noted is not _CATALOG_MOVED:
                return noted
            catalog = self._proxy.generations().catalog
            hooks.invalidate_sync_epoch(catalog, cleared=True)
            model = self._proxy.model
            if model is not None:
                hooks.sync_catalog(model)
            with self._proxy.data_road():
                noted = self._compile_tree_noted(tree, depth, False, counted=False)
            return None if noted is _CATALOG_MOVED else noted

    def _compile_tree_noted(self, tree, depth, folded, counted=True):
        """``compile_tree_noted`` under the statement lock and the road; ``folded``: the call's put-off
        reading of the data version is this compile's to make. ``_CATALOG_MOVED`` when the catalog's count
        of changes is not the one expected; ``counted`` false: none is expected (the catalog was just
        registered again), and the count found is kept."""
        con = self._proxy.thread_connection()
        self._proxy.key_checks.note_uncommitted_rows(con)
        version = self._proxy.data_version()
        if (folded and _COMMITS_UNNUMBERED and version.known is not None
                and not self._proxy.in_open_transaction()):
            # Where a commit takes no number the compile asks its own in its statement (below): the call's
            # put-off reading is one probe before it, two statements where a transaction of the compile's
            # own that probes takes four, and the extension is then told the tables moved since it last
            # was, table by table, so it keeps the key checks of every other table.
            folded = False
            self._proxy.data_version_road.observe_deferred(depth)
        mark = self._proxy.generations().data_mark()
        forget = self._proxy.key_checks.stale_at(mark)
        catalog = self._proxy.generations().catalog
        expected = catalog.changes_expected() if counted else None

        def compile_tree():
            return first_row(con.execute("SELECT sovra_compile_ast_noted(?, ?, ?)", [tree, forget, expected]))

        def compile_tree_claimed():
            # Its number asked in the same statement: an autocommit statement takes exactly the one it
            # answers, which the chain counts as the package's own (the extension's reads on its own
            # connection meanwhile it notes as its own, as inside a transaction).
            found = first_row(con.execute("SELECT txid_current(), sovra_compile_ast_noted(?, ?, ?)",
                                          [tree, forget, expected]))
            if found is None:
                return None
            self._proxy.link_own_statement(found[0])
            return found[1:]

        try:
            if self._proxy.in_open_transaction():
                if folded:
                    folded = False
                    self._proxy.data_version_road.observe_deferred(depth)
                # A BEGIN of the compile's own there would fail, and a failed statement aborts the
                # caller's transaction.
                row = compile_tree()
            else:
                # In a transaction of its own that asks its number: the compile's number is the chain's
                # next, and the reads the extension makes on its own connection meanwhile it notes as its
                # own. As the call's first statement, its probe is the call's reading of the data version
                # when it follows the chain; otherwise the version is read the ordinary way (a change it
                # finds is noted on the call, whose road then runs again) and the compile reads after it.
                observed = False
                if folded:
                    observed, _read, row = version.read_observing(con, lambda: True, compile_tree)
                    folded = False
                    if not observed:
                        self._proxy.data_version_road.observe_deferred(depth)
                if not observed and forget:
                    # Read already: when every move since the extension was last told named its
                    # tables, it forgets only what rests on those, and the compile keeps the rest.
                    mark, forget = self._proxy.key_checks.forget_moved_tables(con)
                if not observed and _COMMITS_UNNUMBERED and version.known is not None:
                    # Where a commit takes no number: one statement, where a transaction of its own that
                    # asks its number (``read_alone``) takes three.
                    row = compile_tree_claimed()
                elif not observed:
                    row = version.read_alone(con, compile_tree)
        except BaseException as exc:
            if folded:
                # Stopped before the call's reading was made: the call's next statement makes it.
                depth.unobserved = True
            if (not isinstance(exc, Exception) or type(exc).__name__ != "CatalogException"
                    or "sovra_compile_ast_noted" not in str(exc)):
                raise
            # An extension built before the function: the caller asks in several statements.
            self._proxy.note_compile_missing()
            return None
        noted = row[0] if row is not None else None
        if isinstance(noted, str):
            count, _, noted = noted.partition("\x1e")
            if not noted:
                # Refused before the compile: nothing was read, and no key check forgotten.
                return _CATALOG_MOVED
            catalog.changes_found(expected, int(count))
        if forget:
            # Forgotten whole at ``mark``: the next telling names the tables moved since.
            self._proxy.key_checks.forgotten(mark)
        if not isinstance(noted, str) or len(noted) < 2:
            return None
        text, form, places = noted[2:], None, ()
        if text.startswith("\x1f"):
            # The compiler's mark of one graph call's whole answer: "\x1f<call>,<tail>\x1f".
            end = text.find("\x1f", 1)
            call_at, tail = text[1:end].split(",")
            text, form = text[end + 1:], (int(call_at), int(tail))
        if text.startswith("\x1d"):
            # Where the text's graph calls read their stamp: "\x1d<place>,...\x1d".
            end = text.find("\x1d", 1)
            places = [int(place) for place in text[1:end].split(",")]
            text = text[end + 1:]
        return note_compiled(text, places), noted[0] == "1", noted[1] == "1", form

    def catalog_stamp(self):
        """What a catalog read made now rests on, for ``catalog_stands``: the data version's count of the reads
        of the database that told no change of the definitions they found (``DataVersion.blind``)."""
        return self._proxy.data_version().blind

    def catalog_stands(self, stamp):
        """Whether what a catalog read found when ``catalog_stamp()`` was ``stamp`` stands: outside any call
        and transaction, a probe finds the data version's chain unbroken, and no read of the database since
        that catalog read failed to tell a change of the definitions. Anyone else's statement since breaks
        the chain, and only a read makes it whole again; such a read finds every change of a definition
        since the read before it, and the proxy then forgets what it keeps of the catalog (the proxy's own
        statements keep it up to date). The probe is the chain's next link."""
        version = self._proxy.data_version()
        if getattr(version.depth, "n", 0) or version.blind != stamp or self._proxy.in_open_transaction():
            return False
        with self._proxy.statement_lock():
            return version.blind == stamp and version.quiet()

    def read_catalog(self, sql, params=None, linked=False):
        """The rows of ``sql``, a SELECT of the catalog's functions (no table's rows), fetched whole, without
        issuing the queued catalog registrations. Inside a call of the package's own (outside a transaction
        of the caller's) it reads in a transaction of its own that the data version takes as the call's
        next link (``DataVersion.read_alone``), so a look-up made inside a call does not end the chain;
        so does one ``linked`` outside any call; elsewhere it runs as ``execute_catalog_neutral``."""
        version = self._proxy.data_version()
        if not (linked or getattr(version.depth, "n", 0)) or self._proxy.in_open_transaction():
            result = self._proxy.execute_catalog_neutral(sql) if params is None else self._proxy.execute_catalog_neutral(sql, params)
            return result.fetchall()
        with self._proxy.statement_lock(), interruptible(self._proxy.thread_connection()):
            self._proxy.finish_package_result()
            con = self._proxy.thread_connection()

            def run():
                return (con.execute(sql) if params is None else con.execute(sql, params)).fetchall()

            return version.read_alone(con, run)
