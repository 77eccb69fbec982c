"""The data version's road through one connection proxy.

Every call of the package's own and every statement the proxy runs goes on a road: the first to open on
the calling thread reads the data version (when something may have changed past the proxy: see
``DataVersionRoad.opens``), the ones inside it run on that reading, and the last to end closes the
reading (the call's closing probe, or the chain broken when a number it took is not accounted for). A
call of the package's own may put its reading off to its first statement, whose own probe then reads
it (``fold_opening``, ``folded_read``, ``rerun_read``); a change the reading finds moves every
generation the kept answers rest on, marks the rules stale and the bridged views for a rebuild
(``observe``).

``DataVersionRoad`` is the proxy's collaborator for this. The road's per-thread depth lives on the data
version (shared by the cursors made from one connection); whether a statement's numbers were all followed
(``road_unfollowed``) stays in the proxy's thread state, which its statement road sets.
"""

from __future__ import annotations

import contextlib
import weakref

import kelvo_duckdb.hooks as hooks

from kelvo_duckdb.bridge_keys import check_bridges_made_keyed
from kelvo_duckdb.data_version import DataMoved
from kelvo_duckdb.model_state import concepts_by_name, kept_of
from kelvo_duckdb.relationship_storage import auto_named_bridge_claims


def _model_tables(model):
    """The lower-cased names of the tables the model stores in or may make: its concepts' tables, their
    properties' and relationships' own tables, the bridges named for its relationships, and every name of
    the package's own spelling (``rel_``, ``sovra_``, a frame's ``df_`` table)."""
    tables = set()
    for concept in list(concepts_by_name(model).values()):
        name = getattr(concept, "table_name", None)
        if name:
            tables.add(str(name).lower())
        for prop in list((getattr(concept, "properties", None) or {}).values()):
            bridge = getattr(getattr(prop, "mapped_to", None), "table_name", None)
            if bridge:
                tables.add(str(bridge).lower())
    tables.update(str(name).lower() for name in list(auto_named_bridge_claims(model)))
    return _ModelTables(tables)


class _ModelTables(frozenset):
    """A set of table names that also holds every name of the package's own spelling."""

    def __contains__(self, name):
        return (name.startswith(("rel_", "sovra_", "tabfm_", "df_", "temp_df_"))
                or frozenset.__contains__(self, name))


class DataVersionRoad:
    """The data version's road through one proxy (see the module's text); it keeps nothing of its own."""

    def __init__(self, proxy):
        # Weak, as the proxy's other collaborators hold it: a proxy let go of is freed at once.
        self._proxy = weakref.proxy(proxy)

    def opens(self, statement=False, noted=False, deferred=False, call=False, kept_reads=False,
                    reads_nothing=False, writes=()):
        """The data version when the calling thread is in no call of the proxy's yet (then the caller
        must end the call with ``ends``), else None.

        ``deferred`` (a call of the package's own): the version is not read here but by the call
        itself before it runs anything (see ``rerun_read`` and ``settle_call``); a statement run
        inside such a call reads it first, but a call of the package's own opened inside it
        (``call``) leaves it to that call's first statement.

        A call of the package's own reads the version first. A statement sent through ``m.con``
        reads it only when the model has rules or bridged views to bring up to date before it
        runs, or when it holds graph calls that are told the data generation (``kept_reads``: a
        kept graph answers them only while nothing it read changed, whoever wrote), and leaves the
        version to be read again: its caller fetches the result afterwards, in transactions no probe
        encloses. Only a write whose every number the road claimed (one the graphs or a view
        followed, see ``_claim_counted_view_write``) leaves the chain to the next probe.

        ``reads_nothing``: the statement reads no table's rows and nothing is brought up to date for it
        (a registration, see ``connection_forwards._run_registration``): the version is left to the next
        statement's probe, which finds whatever changed before this one as well.

        ``writes``: see ``kelvo_duckdb.proxy.data_road``.
        """
        version = self._proxy.data_version()
        depth = version.depth
        if getattr(depth, "n", 0):
            if not call and getattr(depth, "unobserved", False):
                # The first statement of a call that put the reading of the data version off: read
                # first, so nothing it runs rests on what changed meanwhile (see ``fold_opening``).
                self.observe_deferred(depth)
            depth.n += 1
            if statement and not noted:
                # A write through a road other than ``execute`` (an append, a registration): its
                # tables are not known.
                self._proxy.transaction_watch.note_writes(None)
            return None
        depth.n = 1
        depth.own_transaction = None
        depth.written = None
        # What the rules read, once worked out for this statement (see ``rules_read``).
        depth.rules_read = {} if statement else None
        depth.unobserved = deferred and not statement
        depth.moved = False
        depth.rows_later = frozenset(str(name).lower() for name in writes) if writes and not statement else None
        depth.__dict__.pop("rows_passed", None)
        depth.observed = None
        if statement:
            self._proxy.thread_state.road_unfollowed = True
        try:
            if (not statement and not depth.unobserved) or (statement and kept_reads) or (
                    statement and not reads_nothing and self._proxy.has_derived_state() and not self._storing_here()):
                if not self.observe():
                    # Nothing found, so nothing ran after the probe: see ``_observed_just_now``.
                    depth.observed = self.observed_standing(version)
        except BaseException:
            depth.n = 0
            depth.rows_later = None
            depth.__dict__.pop("rows_passed", None)
            self._proxy.thread_state.__dict__.pop("road_unfollowed", None)
            raise
        return version

    @staticmethod
    def observed_standing(version):
        """What the data version and the data generation stand at right after an observation: while both
        still stand there, asking again would find what that one found (see ``_graph_journal_plan``)."""
        generations = version.generations
        return version.standing(), generations.data_mark(), generations.table_set

    def _storing_here(self):
        """Whether the statement is one of a declaration's storage steps (see ``ModelState.storing``): it
        leaves the version to be read whole by the next call, so it need not read it first."""
        state = getattr(self._proxy.model, "__dict__", None)
        held = state.get("state") if state else None
        return held is not None and held.storing_here()

    def closing_columns(self):
        """What the last statement of the rules' evaluation asks beside its number to be its closing probe
        (see ``DataVersion.closing_columns``); None when it cannot be one."""
        return self._proxy.data_version().closing_columns()

    def absorb_own_writes(self, owned=None, numbers=None, probed=None):
        """After the rules' evaluation wrote their relations (in the tables ``owned``, None: any): read the
        database again as the base of the next comparison (see ``DataVersion.absorb``), when an earlier
        read is there to compare with.

        ``numbers``: the transaction numbers the evaluation's statements took, each its own (the statement
        that ran it, the evaluation's transaction, the statement that asked what it wrote), when all are
        known and ``owned`` maps every table it wrote to what it left there: then a probe whose gap those
        numbers fill proves no one else wrote since, and ``owned`` becomes those tables' base without a
        read (``DataVersion.follow_own_write``). ``probed``: the closing probe the last of those statements
        made (see ``closing_columns``), when it made one.

        Returns the tables of ``owned`` another writer changed since the evaluation began (see
        ``DataVersion.absorb``; empty when none is known)."""
        version = self._proxy.data_version()
        if version.read is None:
            return frozenset()
        if numbers is not None and isinstance(owned, dict) and version.follow_own_write(numbers, owned, probed):
            return frozenset()
        return version.absorb(owned)

    def note_rows_moved(self, tables):
        """Another writer changed the rows of ``tables`` (lower-case names) that the rules' evaluation
        just wrote: the kept answers resting on them move on, and the rules are stale again."""
        self._proxy.generations().data_moved(sorted(tables))
        model = self._proxy.model
        if model is None:
            return
        self._proxy.mark_written(model)
        if kept_of(model).bridge_registered:
            for table in tables:
                try:
                    hooks.forget_copied_table(model, table)
                except Exception as exc:
                    self._proxy.warn_bookkeeping("incremental-view copy after an outside change", exc)

    def ends(self, version):
        if version is None:
            self._proxy.data_version().depth.n -= 1
            return
        version.depth.n = 0
        version.depth.unobserved = False
        version.depth.rows_later = None
        version.depth.observed = None
        if version.open_reads:
            # A read transaction a Ctrl-C left open before it could end: ended with the call.
            try:
                version.end_read(self._proxy.thread_connection())
            except Exception as exc:
                self._proxy.warn_bookkeeping("read transaction left by an interrupt", exc)
        written = version.depth.__dict__.pop("written", None)
        if version.depth.__dict__.pop("own_transaction", None) is not None:
            # A transaction of the call's own left open: its numbers are not accounted for.
            version.broken()
        if self._proxy.thread_state.__dict__.pop("road_unfollowed", False):
            version.broken()
        else:
            version.close(written)
        # Rows a first read left unhashed stay passed when the close did not read them: the next read counts
        # those tables as changed.
        version.depth.__dict__.pop("rows_passed", None)

    @contextlib.contextmanager
    def data_road(self, deferred=False, call=False, writes=()):
        """One call of the package's own (``call``), or the road of a statement the proxy runs; see
        ``kelvo_duckdb.proxy.data_road``."""
        version = self.opens(deferred=deferred, call=call, writes=writes)
        try:
            yield
        finally:
            self.ends(version)

    def settle_call(self):
        """Read the data version when the calling thread's call put its reading off and has not read
        it yet (see ``opens``)."""
        depth = self._proxy.data_version().depth
        if getattr(depth, "unobserved", False):
            self.observe_deferred(depth)

    def observe_deferred(self, depth):
        """The put-off reading of the data version of the calling thread's call; a change it finds is
        noted on the call (``road_moved``)."""
        depth.unobserved = False
        if self.observe():
            depth.moved = True

    def fold_opening(self):
        """Whether the query road's call may leave the data version unread until its first statement
        (``opens`` reads it there; a compiled read takes it in its own probe, see
        ``folded_read``), so that a call whose first statement is its read makes no probe apart.
        What the road decides before that (the checks' stamps, the plan, the kept text) rests on the
        last reading: the caller runs the road again when ``road_moved`` says the reading found a
        change. A model with rules or bridged views reads it now: what brings them up to date
        writes, and must see every change first. So does a call whose reading cannot be a probe
        that follows the last one (the chain is broken, or the database was never read): it reads
        the database anyway, and read first, the road runs once."""
        version = self._proxy.data_version()
        depth = version.depth
        if not getattr(depth, "unobserved", False):
            return False
        if version.known is None or version.read is None or self._proxy.has_derived_state():
            self.observe_deferred(depth)
            return False
        return True

    def road_moved(self):
        """Whether the calling thread's call found a change when it read the data version (it is read
        now when the call ran no statement that read it)."""
        depth = self._proxy.data_version().depth
        if getattr(depth, "unobserved", False):
            self.observe_deferred(depth)
        return getattr(depth, "moved", False)

    def folded_read(self, connection, run, small=False):
        """``run()`` (a compiled read on ``connection``, outside any transaction of the caller's) as the
        first statement of a call that put the reading of the data version off: its transaction's
        probe is the call's reading (``DataVersion.read_observing``; with ``small``, on a connection only
        the proxy runs statements on, DuckDB 2 reads in autocommit and probes after, as a rerun does).
        When the probe cannot vouch for the data, the read's rows are dropped and the version is read
        the ordinary way; when that finds a change, ``DataMoved`` stops the call's road for it to run
        again."""
        version = self._proxy.data_version()
        observed, _read, result = version.read_observing(connection, lambda: True, run,
                                                         small and self._proxy.transaction_watch.in_autocommit_alone(connection))
        if observed:
            return result
        self.observe_deferred(version.depth)
        if version.depth.moved:
            raise DataMoved()
        return version.read_alone(connection, run)

    def rerun_read(self, connection, holds, run, small=True, guarded=None):
        """(whether it read, ``run()``'s result): the read of a kept compiled text on ``connection`` in a
        transaction of its own (``DataVersion.read_alone``). The caller asked ``holds()`` (what the text
        rests on still stands) already; it is asked again where the data version is read here.
        ``small``: ``run()`` fetches its rows with ``df()``, which takes no transaction number beside the
        statement's own (see ``execute_compiled_read``).

        In a call that put the reading of the data version off, the read's own probe reads it
        (``DataVersion.read_observing``); when that probe cannot vouch for the data, the version is
        read the ordinary way (which moves the generations for what changed) and ``holds()`` asked
        again before the read. ``guarded``: the same read refused unless it began at a given number (see
        ``DataVersion.read_observing``)."""
        version = self._proxy.data_version()
        depth = version.depth
        if getattr(depth, "unobserved", False):
            observed, read, result = version.read_observing(connection, holds, run,
                                                            small and self._proxy.transaction_watch.in_autocommit_alone(connection),
                                                            guarded)
            depth.unobserved = False
            if observed:
                return read, result
            # Noted on the call: a query road that runs this rerun inside it chose before it.
            self.observe_deferred(depth)
            if not holds():
                return False, None
        # Read already: on DuckDB 2 the read runs in autocommit with the probe after it, as a compiled read
        # later in a call does.
        return True, version.read_alone(connection, run,
                                        small and self._proxy.transaction_watch.in_autocommit_alone(connection))

    def kept_read_stands(self, generations):
        """Whether a compiled read on the calling thread's connection would give the rows a read of the
        same text gave at ``generations`` (the data and table-set generations it ran at; see
        ``kept_answers``): the data version, read now where the call put its reading off, found no change
        since, its chain stands, and the read would run in autocommit on a connection only the proxy runs
        statements on. A change the reading finds is noted on the call (``road_moved``)."""
        with self._proxy.statement_lock():
            version = self._proxy.data_version()
            depth = version.depth
            if getattr(depth, "unobserved", False):
                self.observe_deferred(depth)
            if not self._read_vouched(version):
                return False
            counters = self._proxy.generations()
            with counters.lock:
                return (counters.data, counters.table_set) == tuple(generations)

    def read_vouched(self):
        """Whether the data version vouches for what a read on the calling thread's connection saw just
        now: its chain stands (the read was the chain's link, or nothing it cannot account for ran
        since the last reading) and the connection is in autocommit, only the proxy running statements
        on it."""
        with self._proxy.statement_lock():
            return self._read_vouched(self._proxy.data_version())

    def _read_vouched(self, version):
        if not version.fixed and version.known is None:
            return False
        return self._proxy.transaction_watch.in_autocommit_alone(self._proxy.thread_connection())

    def observe(self):
        """Read the data version; when something the proxy did not run may have changed the data,
        move every generation the kept answers rest on, mark the rules stale and the bridged views
        for a rebuild. Whether it found a change."""
        version = self._proxy.data_version()
        reads = version.reads
        seen = version.observe()
        generations = self._proxy.generations()
        if seen is None:
            if version.reads != reads:
                version.no_views_at = None if version.read_found_views() else generations.table_set
            return False
        schema, tables, first = seen
        model = self._proxy.model
        # A schema change confined to tables (made, dropped or changed, by the caller through ``m.con``,
        # see ``statement_claims._scratch_table_claim``, or by anyone else) names them: unless the model
        # stores in one of them, the rules go stale only when they read one.
        confined = isinstance(schema, frozenset)
        if schema and not first and model is not None:
            # A table made again by someone else is no longer the bridge the model made with its key.
            check_bridges_made_keyed(model, version.read)
        if confined and model is not None:
            stored = _model_tables(model)
            if any(table in stored for table in schema):
                confined, schema = False, True
        if schema:
            generations.table_set_moved()
            self._proxy.view_feed.forget_columns(None)
            self._proxy.view_feed.forget_listings()
            if not first:
                # Every table's: a view's columns may follow a table it reads with ``*``.
                self._proxy.invalidate_column_cache()
                try:
                    hooks.invalidate_sync_epoch(self._proxy.generations().catalog)
                except Exception as exc:
                    self._proxy.warn_bookkeeping("catalog sync epoch after an outside change", exc, before=True)
        if version.reads != reads:
            version.no_views_at = None if version.read_found_views() else generations.table_set
        # The read compared every table's rows: the move names the tables whose rows (or, confined to
        # tables, definitions) it found changed, so only what rests on one of them misses. A change of a
        # view's definition, or a first read, names none.
        named = None if tables is None or (schema and not confined) else sorted(tables)
        generations.data_moved(named, self._proxy.reaches_readers(named))
        if model is None:
            return True
        self._proxy.mark_written(model, None if schema and not confined else tables)
        kept = kept_of(model)
        del kept.views_only_pass
        if kept.bridge_registered:
            for table in tables or ():
                try:
                    hooks.forget_copied_table(model, table)
                except Exception as exc:
                    self._proxy.warn_bookkeeping("incremental-view copy after an outside change", exc, before=True)
            self._proxy.view_feed.rebuild_bridged_views()
        return True
