"""The incremental views' share of a connection's writes: the rows a write through the proxy took reach
every view that reads its table.

A plain INSERT, DELETE or UPDATE of a table that incremental views read runs with RETURNING *; the rows it
wrote reach every such view: Boolean views with payload 'true', the weighted views the bridge recorded with
the row's weight column, and an inserted node row whose key a constant base rule pins seeds that rule's
view. An UPDATE retracts the rows as they were and inserts them as they are. Statements whose written rows
cannot be recovered exactly (upserts, UPDATE ... FROM, CTEs) decline; a plain INSERT ... VALUES or a DELETE
pinning every column is then read off its text before it runs, and a COPY's rows are read after it past
the table's highest row id. Inside a transaction the propagations are noted, so a rollback sends them
again reversed and a commit brings the data version's base up to the rows the views followed. Writes whose
rows no one can name mark the bridged views for a rebuild before their next read.

``ViewFeed`` is the proxy's collaborator for all of this: one per proxy (a cursor's proxy has its own).
"""

from __future__ import annotations

import re
import warnings
import weakref

import kelvo_duckdb.hooks as hooks
from kelvo_duckdb.caller_scope import _run_in_callers_scope
from kelvo_duckdb.data_version import _COMMITS_UNNUMBERED
from kelvo_duckdb.interrupts import is_interrupt_error
from kelvo_duckdb.model_state import bridged_view_names, reseeded_rules, weighted_bridges
from kelvo_duckdb.sql_text import quote_identifier
from kelvo_duckdb.statement_results import first_row
from kelvo_duckdb.statement_scan import (
    _FIVM_FROM_RE, _FIVM_TARGET_RE, _FIVM_UPDATE_RE, _PARAM_RE, _matches_any_outside_literals,
    _matches_outside_literals, _unquote_name, _update_parts)
from kelvo_duckdb.statement_text import (
    _COPY_INTO_RE, _CREATE_OR_REPLACE_TABLE_RE, _FIVM_CREATE_VIEW_NAME_RE, _FIVM_CREATE_VIEW_RE,
    _FIVM_VIEW_WRITE_RE, _NUMERIC_TYPE_RE, _RETURNING_TARGETS, _TEXT_DELETE_HEAD_RE, _TEXT_INSERT_HEAD_RE,
    _UNREAD, _WRITE_TARGETS, _copy_reads_into_table, _fivm_text, _leading_word,
    _remember_text, _returning_target, _split_statements, _strip_leading_comments, _strip_leading_ctes,
    _text_facts, _text_may_write, _text_parse_delete, _text_parse_insert, _transaction_step, _write_targets)


_FIVM_NOT_CAPTURED_MESSAGE = (
    "sovra could not determine which rows this statement wrote, so the view was left unchanged. Shapes this "
    "affects include INSERT ... ON CONFLICT DO UPDATE, INSERT OR REPLACE, UPDATE ... FROM, and several statements "
    "passed to one execute() together with parameters. Write them as separate plain INSERT/UPDATE/DELETE "
    "statements, or re-seed the view with kelvo_duckdb.fivm.fivm_bulk_load")


_FIVM_NO_PAYLOAD_MESSAGE = (
    "this view uses a non-Boolean semiring, and a plain INSERT/UPDATE/DELETE carries no payload for one -- no "
    "count, weight or lineage -- so sovra cannot maintain it automatically and left it unchanged. Call "
    "sovra_fivm_propagate with the payload value, or re-seed the view with "
    "kelvo_duckdb.fivm.fivm_bulk_load(con, view, table, payload_column=...)")


def _is_bridged_view(name):
    """Whether ``name`` is a view the rules' bridge keeps (it rebuilds them itself)."""
    return str(name).lower().startswith("__fivm__")


def _same_key(value, literal):
    if value is None:
        return False
    if isinstance(literal, (int, float)) and not isinstance(literal, bool):
        try:
            return float(value) == float(literal)
        except (TypeError, ValueError):
            return False
    return str(value) == str(literal)


class ViewFeed:
    """Feeds the incremental views the rows the writes of one proxy took (see the module's text).

    ``_memos`` holds what it keeps of the database, each dropped when it may no longer hold:
    ``boolean_views`` and ``all_views``, per table (lower-cased), the listings of the Boolean views and of
    every view that read it (dropped when a statement registers a view, and by a rollback or a refused
    statement); ``columns``, per table, its column names (dropped before a statement that moves the table
    set); and ``warned``, the (view, table, error kind) a failed propagation was warned of. The
    per-thread state (the undo log of the open transaction, the number a captured write took, a
    propagation left to the statement that answers the write) lives in the proxy's thread state, which
    the proxy's statement road reads too.
    """

    def __init__(self, proxy):
        # Weak: a proxy the caller lets go of (a cursor's) is freed at once, closing its connection, as it
        # was before it had collaborators; a reference back to it would hold it until a garbage collection.
        self._proxy = weakref.proxy(proxy)
        self._memos = {}

    def copy_capture_plan(self, statements, con):
        """(table, views, the highest row id before) for a COPY into a table incremental views read, else None.

        COPY appends: the rows it wrote are the ones past the highest row id the table had.
        """
        kind, text = statements[0]
        if kind != "COPY" or not _copy_reads_into_table(text):
            return None
        target = _COPY_INTO_RE.match(_strip_leading_comments(text))
        if target is None:
            return None
        table = _unquote_name(target.group(2))
        try:
            views = self.views_of(table)
            if not views:
                return None
            name = (quote_identifier(_unquote_name(target.group(1))) + "." if target.group(1) else "") + \
                quote_identifier(table)
            before = con.execute("SELECT coalesce(max(rowid), -1) FROM " + name).fetchone()[0]
        except Exception:
            return None
        return table, name, views, before

    def propagate_copied_rows(self, con, result, plan):
        """Feed the views the rows a COPY appended; the caller gets the COPY's own count."""
        table, name, views, before = plan
        try:
            count = result.fetchall()
        except Exception:
            count = None
        try:
            rows = con.execute("SELECT * FROM " + name + " WHERE rowid > ?", [before]).fetchall()
            self.propagate_rows(table, 1, rows, views)
        except Exception as exc:
            self._proxy.warn_bookkeeping("incremental-view propagation of copied rows", exc)
        n_rows = count[0][0] if count and count[0] else 0
        return self._proxy.count_answer(con, n_rows)

    def returning_target(self, query_str):
        query_str = query_str or ""
        read = _RETURNING_TARGETS.get(query_str, _UNREAD)
        if read is _UNREAD:
            read = _remember_text(_RETURNING_TARGETS, query_str, _returning_target(query_str))
        if read is None:
            return None
        verb, table, schema = read
        weight = {"INSERT": 1, "DELETE": -1, "UPDATE": 0}[verb]
        views = self.views_of(table, seeds=(weight != 0))
        if not views:
            return (table, weight, [], None, None)
        alias = None
        if verb == "UPDATE":
            u = _FIVM_UPDATE_RE.match(query_str)
            if u is None:
                return None
            alias = _unquote_name(u.group(1)) if u.group(1) else None
        return (table, weight, views, schema, alias)

    def views_of(self, table, seeds=False):
        """(kind, view, detail) for every view a write of `table` must reach."""
        key = table.lower()
        try:
            boolean = self.boolean_views_for(table)
        except Exception:
            boolean = []
        views = [("boolean", v, None) for v in boolean]
        model = self._proxy.model
        copy_back = bool(getattr(self._proxy.edge_scope, "copy_back", 0))
        for entry in weighted_bridges(model).get(key, ()):
            if entry["weight_col"] is None and copy_back:
                # A copy-back changes no key: a view reading the table for its keys alone keeps its rows.
                continue
            views.append(("weighted", entry["fivm_name"], entry["weight_col"]))
        if seeds:
            for entry in reseeded_rules(model).get(key, ()):
                views.append(("seed", entry["fivm_name"], entry))
        return views

    # The two listings of the views that read a table, kept per table under these names.
    _LISTINGS = (("boolean_views", "sovra_fivm_boolean_views_for_table"),
                      ("all_views", "sovra_fivm_views_for_table"))

    def _listed(self, memo_name, function, table):
        # The listings' dicts are taken once: another thread's invalidation replaces them meanwhile, and
        # what this read finds then lands in the dict it replaced, never in the new one.
        key = table.lower()
        kept = self._memos.get(memo_name)
        if kept is not None and key in kept:
            return kept[key]
        memos = {name: self._memos.setdefault(name, {}) for name, _listing in self._LISTINGS}
        memo = memos[memo_name]
        if key not in memo:
            # A cursor of its own: the connection may hold the caller's pending result.
            cursor = self._proxy.thread_connection().cursor()
            try:
                # Every write asks both listings: they are read together, in one statement.
                missing = [(name, listing) for name, listing in self._LISTINGS if key not in memos[name]]
                try:
                    # Its number asked too, and its one row fetched whole (on DuckDB 1.x its commit then takes
                    # the number after it): the data version claims them as the package's own.
                    rows = cursor.execute(
                        "SELECT txid_current(), " + ", ".join(listing + "(?)" for _name, listing in missing),
                        [table] * len(missing)).fetchall()
                    row = rows[0] if rows else None
                except Exception as exc:
                    if is_interrupt_error(exc):
                        # Ctrl-C stopped the listing: the call stops (taken for a missing listing, the
                        # write went on, and no view of the table would have been fed).
                        raise
                    row = None  # an extension without one of them: each is asked alone
                if row is not None:
                    self._proxy.data_version().link_new_cursor(row[0])
                    for (name, _listing), views in zip(missing, row[1:]):
                        memos[name][key] = list(views or [])
                else:
                    try:
                        row = first_row(cursor.execute("SELECT " + function + "(?)", [table]))
                        memo[key] = list(row[0] or []) if row else []
                    except Exception as exc:
                        if is_interrupt_error(exc):
                            raise
                        memo[key] = []  # no extension, or no listing: no view to feed
            finally:
                cursor.close()
        return memo[key]

    def boolean_views_for(self, table):
        kept = self._memos.get("boolean_views")
        found = None if kept is None else kept.get(table.lower())
        if found is not None:
            return found
        return self._listed("boolean_views", "sovra_fivm_boolean_views_for_table", table)

    def all_views_for(self, table):
        kept = self._memos.get("all_views")
        found = None if kept is None else kept.get(table.lower())
        if found is not None:
            return found
        return self._listed("all_views", "sovra_fivm_views_for_table", table)

    def any_statement_is_intercepted(self, parts):
        for part in parts:
            target = self.returning_target(part)
            if target is not None and target[2]:
                return True
        return False

    def rows_matching_update(self, stmt, tbl, args, schema, alias):
        """The rows an UPDATE is about to change, read before it runs; None to decline."""
        parts = _update_parts(stmt)
        if parts is None or (args and not (len(args) == 1 and isinstance(args[0], (list, tuple)))):
            return None
        params = list(args[0]) if args else []
        _, set_part, where = parts
        if _matches_any_outside_literals(_FIVM_FROM_RE, set_part):
            return None
        set_params = sum(1 for _ in _matches_outside_literals(_PARAM_RE, set_part))
        where_params = sum(1 for _ in _matches_outside_literals(_PARAM_RE, where or ""))
        if set_params + where_params != len(params):
            return None
        name = (quote_identifier(schema) + "." if schema else "") + quote_identifier(tbl)
        hashed = self.row_hash_sql(tbl, schema)
        sql = "SELECT *" + (", " + hashed if hashed else "") + " FROM " + name
        if alias:
            sql += " AS " + quote_identifier(alias)
        if where:
            sql += " WHERE " + where
        rows = self._proxy.thread_connection().execute(sql, params[set_params:]).fetchall()
        if not hashed:
            return rows, None
        return [row[:-1] for row in rows], [row[-1] for row in rows]

    def row_hash_sql(self, tbl, schema):
        """The hash of a row of ``tbl`` as the data version sums it, for a write of the model's own in
        autocommit, or inside a transaction the proxy saw begin (its base then follows at the COMMIT);
        None otherwise."""
        if schema and schema.lower() != "main":
            return None
        if not self._proxy.in_open_transaction():
            # In autocommit no transaction's writes wait to be followed (one whose end went unseen).
            self._proxy.thread_state.fivm_undo = None
        elif not isinstance(getattr(self._proxy.thread_state, "fivm_undo", None), list):
            return None
        try:
            columns = self.columns_of(tbl)
        except Exception:
            return None
        stored = self._proxy.data_version().stored_of(tbl.lower())
        return "hash(struct_pack(" + ", ".join(
            quote_identifier(c) + " := " + quote_identifier(c) for c in (stored or columns)) + "))"

    def run_capture(self, con, trimmed, target, args, kwargs):
        """Run a write the views read with its rows read back: (rows, their hashes or None).

        In autocommit each row also comes with its hash (see ``_note_own_view_write``); a statement
        that cannot bind the hash beside its rows runs again with its rows alone (it failed before
        anything ran)."""
        import duckdb

        hashed = self.row_hash_sql(target[0], target[3])
        self._proxy.thread_state.__dict__.pop("capture_number", None)
        refused_ends = bool(hashed) and self._proxy.refusal_ends_transaction(ask=True)
        if hashed and not refused_ends:
            # (Tried only where a refusal keeps the caller's transaction: DuckDB 2 ends one at any error.)
            # In autocommit, where every statement takes one number, each row also says the statement's
            # own: the write can then be claimed as the package's (see ``_claim_counted_view_write``).
            asked = _COMMITS_UNNUMBERED and not isinstance(getattr(self._proxy.thread_state, "fivm_undo", None), list)
            try:
                _run_in_callers_scope(con.execute, (trimmed + " RETURNING *, " + hashed
                                                    + (", txid_current()" if asked else ""),) + args, kwargs)
            except duckdb.BinderException:
                hashed = None
            else:
                rows = con.fetchall()
                if asked:
                    if rows:
                        self._proxy.thread_state.capture_number = rows[0][-1]
                    rows = [row[:-1] for row in rows]
                return [row[:-1] for row in rows], [row[-1] for row in rows]
        _run_in_callers_scope(con.execute, (trimmed + " RETURNING *",) + args, kwargs,
                              seen_first=refused_ends or self._proxy.refusal_ends_transaction())
        return con.fetchall(), None

    def note_own_write(self, target, old_hashes, hashes):
        """After a write through ``m.con`` that the views followed row by row (in autocommit): the data
        version's base for its table follows the rows it took away and put in, so that the next call's
        read does not take the write for another writer's change and rebuild every bridged view.
        Whether the base follows it now (inside a transaction it follows at the COMMIT).

        Another connection's commit to the table meanwhile still differs from that base."""
        if hashes is None or (target[1] == 0 and old_hashes is None):
            return False
        if target[1] == 1:
            removed, added = [], hashes
        elif target[1] == -1:
            removed, added = hashes, []
        else:
            removed, added = old_hashes, hashes
        try:
            log = getattr(self._proxy.thread_state, "fivm_undo", None)
            if isinstance(log, list):
                # Inside a transaction the data version reads committed rows only: its base follows the
                # write when the transaction commits.
                log.append(("base", str(target[0]).lower(), removed, added))
                return False
            return self._proxy.data_version().own_write(str(target[0]).lower(), removed, added)
        except Exception as exc:
            self._proxy.warn_bookkeeping("data version after a write the views followed", exc)
            return False

    def claim_counted_write(self, number):
        """After a single statement through ``m.con`` in autocommit whose rows one Boolean view followed,
        the base of its table brought up to date (``_note_own_view_write``): claim its numbers as the
        package's own, so that the next call's probe continues the chain instead of reading every table.

        ``number`` is the one the write's statement answered with its rows (None when it wrote none, or
        did not ask); the statement that propagated them and answers the caller (``_propagate_counting``)
        ran right after it, in autocommit too, and took exactly one number. Two are claimed: the probes
        count claimed numbers, so when anyone else took one between them the gap is larger than the claims
        and the next call reads the database, as it does when any other statement of the write (a
        look-up the package made on the way, say) took a number no one claims."""
        version = self._proxy.data_version()
        if number is None or not _COMMITS_UNNUMBERED or getattr(version.depth, "n", 0) != 1:
            return
        try:
            if version.link(int(number), 2):
                self._proxy.thread_state.road_unfollowed = False
        except Exception as exc:
            self._proxy.warn_bookkeeping("data version after a write the views followed", exc)

    def forget_columns(self, statements):
        """Drop the kept column lists of the tables the views read, before ``statements`` (None: not
        known), which move the table set. The BEGIN and the COMMIT of a views' copy-back keep them: its
        statements write rows only, and a failure among them ends in a ROLLBACK, which drops them."""
        if statements and getattr(self._proxy.edge_scope, "copy_back", 0) and all(
                _transaction_step(kind, text) in ("begin", "commit") for kind, text in statements):
            return
        self._memos.pop("columns", None)

    def columns_of(self, tbl):
        memo = self._memos.setdefault("columns", {})
        key = tbl.lower()
        if key not in memo:
            cursor = self._proxy.thread_connection().cursor()
            try:
                # Its number asked too: the data version claims it as the package's own.
                rows = cursor.execute("SELECT column_name, txid_current() FROM (DESCRIBE SELECT * FROM "
                                      + quote_identifier(tbl) + ")").fetchall()
            finally:
                cursor.close()
            if rows:
                self._proxy.data_version().link_new_cursor(rows[0][1])
            memo[key] = [r[0] for r in rows]
        return memo[key]

    def propagation_with_count(self, tbl, op_type, rows, views):
        """Leave the rows of a captured write to be propagated by the statement that answers it.

        When they reach one Boolean view only, one row each, the statement
        that gives the caller the write's row count is the propagation itself:
        it counts the rows it propagated. Returns whether the rows were left.
        """
        if op_type not in (1, -1) or len(views) != 1 or views[0][0] != "boolean" or not rows:
            return False
        width = len(self.columns_of(tbl))
        if any(len(row) != width for row in rows):
            return False
        texts = [[None if v is None else _fivm_text(v) for v in row] for row in rows]
        self._proxy.thread_state.count_propagation = (tbl, op_type, texts, views[0][1])
        return True

    def propagate_counting(self, con, propagation):
        """Run the propagation ``_propagation_with_count`` left; its result is the write's row count.

        None when it failed: the failure is recorded as any propagation's is.
        """
        tbl, op_type, texts, view = propagation
        try:
            if len(texts) == 1:
                # One row (a single-row write): the call itself, without unnesting lists.
                result = con.execute("SELECT count(sovra_fivm_propagate(?, ?, ?, ?, 'true', false)) AS \"Count\"",
                                     [view, tbl, op_type, texts[0]])
            else:
                result = con.execute(
                    "SELECT count(sovra_fivm_propagate(?, ?, ?, r.v, r.p, false)) AS \"Count\" "
                    "FROM (SELECT unnest(?::VARCHAR[][]) AS v, unnest(?::VARCHAR[]) AS p) AS r",
                    [view, tbl, op_type, texts, ["true"] * len(texts)])
            self.undo_note(("rows", view, tbl, op_type, texts, ["true"] * len(texts)))
            return result
        except Exception as exc:
            self.record_failure(view, tbl, exc)
            return None

    def propagate_rows(self, tbl, op_type, rows, views):
        if not rows or not views:
            return
        # A cursor of its own: the caller's result (a declined write's own
        # RETURNING rows, for one) stays readable.
        con = self._proxy.thread_connection().cursor()
        try:
            self._propagate_rows_on(con, tbl, op_type, rows, views)
        finally:
            con.close()

    def _propagate_rows_on(self, con, tbl, op_type, rows, views):
        columns = [c.lower() for c in self.columns_of(tbl)]
        # A row of another width is not a row of this table: it and the rows
        # after it are not propagated.
        width = next((i for i, row in enumerate(rows) if len(row) != len(columns)), len(rows))
        rows = list(rows)[:width]
        if not rows:
            return
        texts = [[None if v is None else _fivm_text(v) for v in row] for row in rows]
        for kind, view, detail in views:
            try:
                if kind == "seed":
                    # A seeded key enters the view with its row and leaves with it.
                    if op_type not in (1, -1) or detail["pk_col"].lower() not in columns:
                        continue
                    at = columns.index(detail["pk_col"].lower())
                    keys = [row[at] for row in rows if _same_key(row[at], detail["filter_literal"])]
                    for k in keys:
                        con.execute("SELECT sovra_fivm_propagate(?, ?, ?, ?, ?)",
                                    [view, view, op_type, [_fivm_text(k)], _fivm_text(detail["payload"])]).fetchall()
                        self.undo_note(("seed", view, op_type, _fivm_text(k), _fivm_text(detail["payload"])))
                    continue
                if kind == "weighted" and detail is not None:
                    at = columns.index(detail.lower())
                    payloads = [t[at] for t in texts]
                else:
                    # A concept table a weighted view reads for its keys: the view weighs its rows itself.
                    payloads = ["true"] * len(texts)
                kept = [(t, p) for t, p in zip(texts, payloads) if p is not None]
                if not kept:
                    continue
                con.execute(
                    "SELECT sovra_fivm_propagate(?, ?, ?, r.v, r.p, false) "
                    "FROM (SELECT unnest(?::VARCHAR[][]) AS v, unnest(?::VARCHAR[]) AS p) AS r",
                    [view, tbl, op_type, [t for t, _ in kept], [p for _, p in kept]]).fetchall()
                self.undo_note(("rows", view, tbl, op_type, [t for t, _ in kept], [p for _, p in kept]))
            except Exception as exc:
                self.record_failure(view, tbl, exc)

    def record_failure(self, view, tbl, exc):
        """Record a write that did not reach a view; warn once per view, table and error kind."""
        detail = type(exc).__name__ + ": " + str(exc)
        model = self._proxy.model
        self.rebuild_bridged_views([view])
        try:
            if model is not None:
                failures = getattr(model, "fivm_propagation_failures", None)
                if failures is None:
                    failures = []
                    model.fivm_propagation_failures = failures
                if len(failures) < 100:
                    failures.append({"view": view, "table": tbl, "error": detail})
        except Exception:
            pass
        warned = self._memos.setdefault("warned", set())
        key = (view, tbl, type(exc).__name__)
        if key in warned:
            return
        warned.add(key)
        warnings.warn(
            "sovra: F-IVM view " + repr(view) + " was not maintained for a write to " + repr(tbl)
            + " and is now out of step with it (" + detail + "). Further failures for this view/table are "
            "recorded in model.fivm_propagation_failures rather than warned again.",
            RuntimeWarning, stacklevel=2)

    def text_plan(self, query_str, params, statements=None):
        """Rows a declined write will add or remove, read before it runs; None to decline.

        Only a plain INSERT ... VALUES of literals and "?" placeholders (every
        tuple; no upsert, no OR IGNORE, no SELECT) and a DELETE whose WHERE pins
        every column of the table by equality are read. The inserted values are
        cast to the column types by DuckDB, so they reach the views exactly as
        captured rows would; a DELETE's rows are the ones its equalities select
        now, duplicates included. Returns (table, weight, rows, views).
        """
        if not isinstance(params, (list, tuple)):
            return None
        if statements is not None and len(statements) != 1:
            return None
        text = _strip_leading_comments(query_str or "")
        insert = _TEXT_INSERT_HEAD_RE.match(text) is not None
        if not insert and _TEXT_DELETE_HEAD_RE.match(text) is None:
            return None
        if sum(1 for piece in _split_statements(text) if _strip_leading_comments(piece)) != 1:
            return None
        if insert:
            parsed = _text_parse_insert(text, params)
            if parsed is None:
                return None
            table, names, tuples = parsed
            weight = 1
        else:
            parsed = _text_parse_delete(text, params)
            if parsed is None:
                return None
            table, pinned, pinned_kinds = parsed
            weight = -1
        views = self.views_of(table, seeds=True)
        if not views:
            return None
        cursor = self._proxy.thread_connection().cursor()  # the caller's pending result stays readable
        try:
            described = cursor.execute("DESCRIBE SELECT * FROM " + quote_identifier(table)).fetchall()
            columns = [r[0] for r in described]
            types = [r[1] for r in described]
            lowered = [c.lower() for c in columns]
            if len(set(lowered)) != len(lowered):
                return None
            if weight == -1:
                if set(pinned) != set(lowered):
                    return None
                for c, t in zip(lowered, types):
                    kind = pinned_kinds.get(c)
                    if kind == "NUMBER" and not _NUMERIC_TYPE_RE.match(t):
                        return None
                    if kind == "BOOLEAN" and t.upper() not in ("BOOLEAN", "BOOL"):
                        return None
                sql = "SELECT * FROM " + quote_identifier(table) + " WHERE " + " AND ".join(
                    quote_identifier(c) + " = CAST(? AS " + t + ")" for c, t in zip(columns, types))
                rows = cursor.execute(sql, [pinned[c] for c in lowered]).fetchall()
                return table, weight, rows, views
            if names is not None:
                order = [n.lower() for n in names]
                if len(order) != len(set(order)) or set(order) != set(lowered):
                    return None
                at = [order.index(c) for c in lowered]
            else:
                at = list(range(len(columns)))
            sql = "SELECT " + ", ".join("CAST(? AS " + t + ")" for t in types)
            rows = []
            for values in tuples:
                if len(values) != len(columns):
                    return None
                rows.append(first_row(cursor.execute(sql, [values[i] for i in at])))
            return table, weight, rows, views
        finally:
            cursor.close()

    def intercept(self, query_str, params, plan=None):
        """Propagate the rows a text plan read for a write the capture declined."""
        if plan is None:
            return None
        table, weight, rows, views = plan
        self.propagate_rows(table, weight, rows, views)

    def follow_transaction_steps(self, text, statements):
        """After a statement through the proxy: follow the transactions it began and ended. False when
        one it rolled back left the views to be rebuilt."""
        if statements is None:
            # Split by nothing: it may have begun or ended a transaction.
            self.undo_forget()
            return True
        undone = True
        view_writes = _text_facts(text).may_write_views
        for kind, statement in statements:
            step = _transaction_step(kind, statement)
            if step == "begin":
                self.undo_begins()
            elif step is not None:
                undone = self.transaction_ends(step == "rollback") and undone
            elif view_writes and _FIVM_VIEW_WRITE_RE.search(statement):
                self.undo_forget()
        return undone

    def undo_note(self, entry):
        log = getattr(self._proxy.thread_state, "fivm_undo", None)
        if isinstance(log, list):
            log.append(entry)

    def undo_forget(self):
        """The views' state can no longer be brought back by reversing the noted propagations."""
        if getattr(self._proxy.thread_state, "fivm_undo", None) is not None:
            self._proxy.thread_state.fivm_undo = False

    def undo_begins(self):
        self._proxy.thread_state.fivm_undo = []
        self._proxy.thread_state.fivm_undo_aborted = False

    def undo_check_abort(self, con):
        """Before a COMMIT: a transaction a failed statement aborted refuses every statement, and its
        COMMIT ends it as a ROLLBACK would. Noted, so the commit undoes its propagations."""
        log = getattr(self._proxy.thread_state, "fivm_undo", None)
        if not log:
            return
        try:
            con.execute("SELECT 1").fetchall()
        except Exception as exc:
            if is_interrupt_error(exc):
                raise
            self._proxy.thread_state.fivm_undo_aborted = True

    def transaction_ends(self, rolled_back):
        """The transaction ended (``rolled_back``: its writes withdrawn). Whether the views hold what they
        would hold recomputed from the tables; False: they must be rebuilt.

        Committed, the data version's base follows the transaction's writes the views followed;
        rolled back, its propagations are sent again reversed."""
        state = self._proxy.thread_state
        log = getattr(state, "fivm_undo", None)
        rolled_back = rolled_back or bool(getattr(state, "fivm_undo_aborted", False))
        state.fivm_undo = None
        state.fivm_undo_aborted = False
        if not isinstance(log, list):
            return not rolled_back
        if not rolled_back:
            try:
                for entry in log:
                    if entry[0] == "base":
                        self._proxy.data_version().own_write(*entry[1:])
            except Exception as exc:
                self._proxy.warn_bookkeeping("data version after a committed write the views followed", exc)
            return True
        log = [entry for entry in log if entry[0] != "base"]
        if not log:
            return True
        con = self._proxy.thread_connection().cursor()
        entry = None
        try:
            for entry in reversed(log):
                kind = entry[0]
                if kind == "seed":
                    _, view, op_type, key, payload = entry
                    con.execute("SELECT sovra_fivm_propagate(?, ?, ?, ?, ?)",
                                [view, view, -op_type, [key], payload]).fetchall()
                else:
                    _, view, table, op_type, texts, payloads = entry
                    con.execute(
                        "SELECT count(sovra_fivm_propagate(?, ?, ?, r.v, r.p, false)) "
                        "FROM (SELECT unnest(?::VARCHAR[][]) AS v, unnest(?::VARCHAR[]) AS p) AS r",
                        [view, table, -op_type, texts[::-1], payloads[::-1]]).fetchall()
        except Exception as exc:
            if is_interrupt_error(exc):
                raise
            self.record_failure(entry[1], entry[2] if kind == "rows" else entry[1], exc)
            return False
        finally:
            con.close()
        return True

    def rebuild_bridged_views(self, names=None):
        """Mark the model's bridged views (those named, else every one) for a rebuild before the next read."""
        model = self._proxy.model
        if model is None or not bridged_view_names(model):
            return
        self.undo_forget()
        try:
            hooks.mark_views_for_rebuild(model, names)
        except Exception as exc:
            self._proxy.warn_bookkeeping("incremental-view rebuild mark", exc)

    def _under_a_view(self, body):
        """Whether the write ``body`` goes into a table the rules read through a view: no view's capture
        names it (they read the view's relation), so the views reading that relation are built again."""
        from kelvo_duckdb.derived_reads import tables_under_views_read_by_rules

        written = _FIVM_TARGET_RE.match(body)
        if written is None:
            return False
        model = self._proxy.model
        if not getattr(model, "views", None) and not self._proxy.data_version().read_found_views():
            # No view of the database when the write's road read the data version (a view made since the
            # last read of the database breaks the chain, and the road's opening read finds it), and none
            # of the model's: nothing to be under. Asked after the write, a read of the views' texts would
            # come before the write's numbers are claimed, and end the chain.
            return False
        under = tables_under_views_read_by_rules(model)
        return bool(under) and _unquote_name(written.group(3)).lower() in under

    def rebuild_after_unread_writes(self, statements, text, read=True):
        """Writes whose rows the interception cannot name mark the bridged views for a rebuild.

        A TRUNCATE, a COPY into a table, a MERGE, a prepared EXECUTE, a table
        replaced whole or altered: every bridged view is built again. An UPDATE
        that may change the key of a row a constant base rule seeds, or a DELETE
        the capture declined, rebuilds the views seeded from that table.
        ``read`` False: the statement ran where nothing captures its rows (a
        relation method such as ``sql``), so a plain write into a table a view
        reads rebuilds the views as well. So does a write into a table the rules
        read through a view, whose rows no capture follows.
        """
        model = self._proxy.model
        if model is None or not bridged_view_names(model):
            return
        if getattr(self._proxy.edge_scope, "copy_back", 0):
            return
        if statements is None:
            if _text_may_write(text):
                self.rebuild_bridged_views()
            return
        for kind, stmt in statements:
            body = _strip_leading_ctes(_strip_leading_comments(stmt)).lstrip()
            word = _leading_word(body)
            if word in ("insert", "update", "delete") and not model.state.evaluating:
                # A write into a bridged relation's own table: its next copy-back rewrites it whole.
                written = _FIVM_TARGET_RE.match(body)
                if written is not None:
                    hooks.forget_copied_table(model, _unquote_name(written.group(3)))
            if kind in ("MERGE_INTO", "COPY_DATABASE", "EXECUTE", "ALTER") or (
                    kind == "COPY" and _copy_reads_into_table(stmt)) or (
                    kind in ("INSERT", "UPDATE", "DELETE") and word not in ("insert", "update", "delete")) or (
                    kind == "CREATE" and _CREATE_OR_REPLACE_TABLE_RE.match(body)):
                self.rebuild_bridged_views()
                return
            if not read and word in ("insert", "update", "delete"):
                written = _FIVM_TARGET_RE.match(body)
                if written is None or self.views_of(_unquote_name(written.group(3)), seeds=True) or \
                        self.all_views_for(_unquote_name(written.group(3))):
                    self.rebuild_bridged_views()
                    return
            if word in ("insert", "update", "delete") and not model.state.evaluating and self._under_a_view(body):
                self.rebuild_bridged_views()
                return
            if word not in ("update", "delete"):
                continue
            target = _FIVM_TARGET_RE.match(body)
            if target is None:
                self.rebuild_bridged_views()
                return
            seeded = hooks.seeded_views_of(model, _unquote_name(target.group(3)))
            if not seeded:
                continue
            if word == "update":
                parts = _update_parts(body)
                names = {name.lower() for name in seeded.values()}
                touched = parts is None or any(
                    re.search(r'(?:^|[\s,."])' + re.escape(name) + r'"?\s*=', parts[1], re.IGNORECASE)
                    for name in names)
                if touched:
                    self.rebuild_bridged_views(list(seeded))
            elif self.returning_target(stmt) is None:
                # The capture declined it; a seeded key may have left without its view hearing.
                self.rebuild_bridged_views(list(seeded))

    def forget_listings(self):
        self._memos.pop("boolean_views", None)
        self._memos.pop("all_views", None)

    def warn_if_write_not_intercepted(self, query_str, intercepted):
        """Report the views a write reached no row of: not captured (Boolean), or no payload to give."""
        read = _WRITE_TARGETS.get(query_str)
        if read is None:
            read = _remember_text(_WRITE_TARGETS, query_str, _write_targets(query_str))
        if not read:
            return
        tables, inserts = read
        model = self._proxy.model
        seeds = weighted = None
        copy_back = False
        for table in tables:
            if not table:
                continue
            try:
                boolean = self.boolean_views_for(table)
                every = self.all_views_for(table)
            except Exception:
                continue
            if not boolean and not every and (intercepted or not inserts):
                # No view reads the table, and an insert's rows were captured or it is no insert: nothing
                # to report.
                continue
            if seeds is None:
                weighted = weighted_bridges(model)
                seeds = reseeded_rules(model)
                # A copy-back writes what its view holds, into columns no bridged view reads: the bridged
                # views reading the table missed nothing.
                copy_back = bool(getattr(self._proxy.edge_scope, "copy_back", 0))
            if not boolean and not every and not seeds:
                # Nor is any seeded from it.
                continue
            if not intercepted:
                # An inserted row a constant base rule pins would have seeded its view.
                seeded = [e["fivm_name"] for e in seeds.get(table.lower(), ())] if inserts else []
                for view in list(boolean) + [v for v in dict.fromkeys(seeded) if v not in boolean]:
                    if not (copy_back and _is_bridged_view(view)):
                        self._missed(view, table, _FIVM_NOT_CAPTURED_MESSAGE)
            names = {str(v).lower() for v in boolean}
            # A weighted view the bridge recorded for this table got the captured rows' weights.
            maintained = {e["fivm_name"].lower() for e in weighted.get(table.lower(), ())} if intercepted else set()
            for view in every:
                if (str(view).lower() not in names and str(view).lower() not in maintained
                        and not (copy_back and _is_bridged_view(view))):
                    self._missed(view, table, _FIVM_NO_PAYLOAD_MESSAGE)

    def _missed(self, view, table, message):
        """A write to ``table`` reached no row of ``view``: a bridged view is built again before its next read
        (which follows the write), and that is all; any other view is recorded and warned of."""
        if _is_bridged_view(view):
            self.rebuild_bridged_views([view])
        else:
            self.record_failure(view, table, RuntimeError(message))

    def warn_if_created_over_populated_tables(self, query_str):
        """Warn when a statement created a Boolean view over tables that already hold rows."""
        if not _FIVM_CREATE_VIEW_RE.search(query_str):
            return
        created_names = _FIVM_CREATE_VIEW_NAME_RE.findall(query_str)
        if not created_names:
            return
        created = {n.lower() for n in created_names}
        con = self._proxy.thread_connection().cursor()  # the caller's result stays readable
        try:
            populated = self._populated_tables(con, created)
        finally:
            con.close()
        self._warn_populated(created, populated)

    def _populated_tables(self, con, created):
        populated = []
        for (name,) in con.execute(
                "SELECT table_name FROM information_schema.tables WHERE table_schema = current_schema()").fetchall():
            if name.lower() in created:
                continue
            try:
                views = first_row(con.execute("SELECT sovra_fivm_boolean_views_for_table(?)", [name]))[0]
            except Exception:
                continue
            if not views or not ({str(v).lower() for v in views} & created):
                continue
            try:
                count = first_row(con.execute("SELECT count(*) FROM " + quote_identifier(name)))[0]
            except Exception:
                continue
            if count:
                populated.append((name, count))
        return populated

    @staticmethod
    def _warn_populated(created, populated):
        if not populated:
            return
        ordered = sorted(created)
        populated.sort()
        warnings.warn(
            "sovra: F-IVM view(s) " + repr(ordered) + " were created over base tables that already hold rows -- "
            + ", ".join(name + " (" + str(count) + " rows)" for name, count in populated)
            + ". F-IVM is incremental, so those rows were never propagated and the view starts EMPTY rather than "
            "matching its own query. Seed it with kelvo_duckdb.fivm.fivm_bulk_load, once per base table: "
            + "; ".join("fivm_bulk_load(con, " + repr(ordered[0]) + ", " + repr(name) + ")" for name, _ in populated)
            + " (pass payload_column= for a non-Boolean semiring). This warning is what distinguishes a view that "
            "was never seeded from one that has diverged.",
            RuntimeWarning, stacklevel=2)
