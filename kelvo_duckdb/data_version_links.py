"""The package's own reads and transactions as links of the data version's chain.

A road of the package's own runs its statements so that the transaction numbers they take are accounted
for: a read in a transaction of its own that asks its number (``read_alone``), the same read as the call's
opening observation (``read_observing``), a read in autocommit with a probe right after it
(``_read_then_link``, ``_read_then_probe``; on DuckDB 1.x where its rows come by ``df()``), a transaction that asks its number and commits (``link``), an
autocommit statement that asks its number in its own select list (``run_claiming``), a write whose every
number is known (``follow_own_write``). ``ChainLinks`` holds them for ``DataVersion`` (data_version.py,
which states what the chain can and cannot see): they read and move its chain (``known``, ``claimed``,
``suspects``) under its lock, and keep nothing of their own.
"""

import re

import duckdb

from kelvo_duckdb.data_version_probes import _COMMITS_UNNUMBERED, _accounted, _probe, _probe_after_read
from kelvo_duckdb.interrupts import is_interrupt_error
from kelvo_duckdb.statement_results import begin_own, roll_back_through_interrupts

# How many numbers a transaction of the package's own takes when it asks its number first and then commits:
# on DuckDB 1.x its start (the number it asks) and its commit; from 2.0 on a transaction takes one number
# when it begins and none when it commits. A transaction that asks its number and ends with ROLLBACK takes
# exactly one on both.
_COMMITTED_SPAN = 2 if int(duckdb.__version__.split(".")[0]) < 2 else 1


# What a read guarded by its own number (``guarded_read_text``) answers in its refusal: the number its
# transaction began at, where that was not the one expected.
_GUARD_MARK = "kelvo read began at "
_GUARD_REFUSAL = re.compile("'" + _GUARD_MARK + r"(\d+)'")


def guarded_read_text(text, expected):
    """``text`` (a compiled SELECT) as a statement that gives the same rows, columns and order only when
    its own transaction began at number ``expected``, and fails otherwise, naming the number it began at.

    The test is the statement's OFFSET: DuckDB evaluates a constant OFFSET while it binds the statement,
    inside the statement's transaction, whatever rows it then reads (none included), so the read asks its
    own number in the statement itself, and no statement after it has to (see ``_read_then_probe``). A
    text with no row count of its own takes the OFFSET at its end; any other is read as a sub-query
    that takes it (``_guard_parts``)."""
    parts = _GUARD_PARTS.get(text)
    if parts is None:
        parts = _guard_parts(text)
    return parts[0] + str(int(expected)) + parts[1]


# The statement texts of the last guarded reads, each as the two parts around the number it expects.
_GUARD_PARTS = {}
_GUARD_PARTS_KEPT = 256
# A word that may open a clause giving a row count (LIMIT, OFFSET, FETCH), or a text that is more than one
# SELECT statement: a text holding none, anywhere, ends in no such clause.
_COUNTED_ROWS = re.compile(r"\b(?:limit|offset|fetch)\b|;", re.I)
_SELECT_FIRST = re.compile(r"\s*(?:select|with)\b", re.I)


def _guard_parts(text):
    """(before the number, after it) of ``guarded_read_text(text, number)``, kept for the next read.

    The OFFSET follows the text itself when it is a SELECT (or a WITH) holding none of the words that
    open a clause of rows counted or skipped, anywhere, string literals and names included: no clause
    of its own then ends it, and the OFFSET is its outermost statement's, after any ORDER BY (set
    operations included), so the rows, columns and order are the text's. Any other text is read as a
    sub-query, which an OFFSET of its own follows. The OFFSET opens a line of its own, past a comment
    that would end the text."""
    test = " THEN 0 ELSE CAST('" + _GUARD_MARK + "' || txid_current() AS BIGINT) END"
    if _SELECT_FIRST.match(text) and _COUNTED_ROWS.search(text) is None:
        parts = (text + "\nOFFSET CASE WHEN txid_current() = ", test)
    else:
        parts = ("SELECT * FROM (\n" + text + "\n) OFFSET CASE WHEN txid_current() = ", test)
    if len(_GUARD_PARTS) >= _GUARD_PARTS_KEPT:
        _GUARD_PARTS.clear()
    _GUARD_PARTS[text] = parts
    return parts


def guard_refusal(exc):
    """The number a read of ``guarded_read_text`` began at, when ``exc`` is its refusal; else None."""
    if not isinstance(exc, duckdb.ConversionException):
        return None
    found = _GUARD_REFUSAL.search(str(exc))
    return int(found.group(1)) if found else None


def run_claiming(con, sql, params=None):
    """The rows of ``sql`` (``SELECT`` and its columns: a statement of the package's own that writes no
    table, such as a registration with the extension's catalog) run on ``con``, with its transaction
    number asked in the same statement where commits take no number: an autocommit statement then takes
    exactly the number it answers, so where ``con`` is the connection proxy that number is claimed as the
    package's own and the data version's chain goes on past it (a statement whose number no one claims
    ends the chain, and the next call reads the database). On DuckDB 1.x such a statement's commit may
    take a second number, which nothing can ask: it runs as it stands there. The rows come back without
    the number."""
    claim = getattr(type(con), "link_own_statement", None)
    if claim is None or not _COMMITS_UNNUMBERED or not sql.lstrip()[:7].upper() == "SELECT ":
        return (con.execute(sql) if params is None else con.execute(sql, params)).fetchall()
    asked = "SELECT txid_current(), " + sql.lstrip()[len("SELECT "):]
    rows = (con.execute(asked) if params is None else con.execute(asked, params)).fetchall()
    if rows:
        claim(con, rows[0][0])
    return [row[1:] for row in rows]


class ChainLinks:
    """The links of the chain the package's own reads and transactions make, as methods of ``DataVersion``
    (see the module's text)."""

    __slots__ = ()

    def link_new_cursor(self, number):
        """``number`` is the one an autocommit statement of the package's own on a new cursor of the
        connection the probes' cursor is made from answered for itself, its result fetched whole: claimed as
        the package's own where such a cursor starts in the model's database (its numbers are the chain's
        there), with, on DuckDB 1.x, the number its commit took once its last row was fetched."""
        if self.place is not None and self.new_cursor_place != self.place:
            return
        with self.lock:
            if self.known is not None and number is not None and number > self.known:
                self.claimed.update(range(number, number + _COMMITTED_SPAN))

    def link(self, number, span):
        """A transaction of the package's own asked its number (``number``, the start it took) and took
        ``span`` numbers in all (its start and, on DuckDB 1.x, its commit: see ``committed_span``). The
        numbers from ``number`` on are claimed as the package's own; the next probe continues the chain
        only when the claims, with the extensions' watchers' numbers, fill every number between the chain's
        last and its own, and no connection of someone else's the last read found open is open (``_probe``).
        The count claimed is exact, so when the claims fill the gap no one else took a number in it,
        wherever a commit of ours actually landed. Whether the claim could be made (False: the chain
        is broken and the next observation reads the database)."""
        with self.lock:
            known = self.known
            if known is None or number is None or number <= known or span < 1:
                self._advance(None)
                return False
            # Claimed, not yet taken as the chain's: a probe that follows finds every number between
            # the chain's last and its own claimed (see ``_probe``).
            self.claimed.update(range(number, number + span))
            return True

    def closing_columns(self):
        """(the chain's last number, columns): what the last statement of a write of the package's own asks
        beside its own number (``txid_current()``, its first column) so that it is the write's closing
        probe as well (``follow_own_write``'s ``probed``): per watcher, the numbers it took since the
        chain's last. None where it cannot be one: no chain, no base, a suspect the last read found open,
        or a commit that takes a number of its own."""
        with self.lock:
            if (self.fixed or not _COMMITS_UNNUMBERED or self.known is None or self.read is None
                    or self.cursor is None or self.suspects):
                return None
            known = self.known
            return known, tuple(name + "(" + str(int(known)) + ", CAST(txid_current() AS BIGINT))"
                                for name in self.watchers)

    def follow_own_write(self, numbers, owned, probed=None):
        """After a write of the package's own on a connection whose every statement of it took one of
        ``numbers`` (distinct transaction numbers, each of them taken by nothing else, such as the rules'
        evaluation: the statement that ran it, its transaction, the statement that asked what it
        wrote): claim them and probe. When the probe follows the chain (they, the watchers' numbers
        and the earlier claims fill the gap, and no suspect is open), no one else ran a transaction
        since the chain's last number, so the tables ``owned`` holds ({lower-case name: "count:sum"},
        as the writer's own transaction saw them before it committed) hold just that: those contents
        become their base and the chain goes on, with no read. Whether it did; False leaves the chain
        broken (a number no one claims, or a table the base does not list once), and the caller reads.

        ``probed``: (the chain's last number, row) when the write's last statement was its closing probe
        too (see ``closing_columns``): ``row`` is its number, the last of ``numbers``, then the watchers'
        counts it asked. No probe is made then; the chain goes on from that number."""
        with self.lock:
            if self.fixed:
                return True
            known, earlier = self.known, self.read
            if known is None or earlier is None or self.cursor is None or not numbers or any(
                    number is None or number <= known for number in numbers) or len(set(numbers)) != len(numbers):
                self._advance(None)
                return False
            if probed is not None and (probed[0] != known or not probed[1] or probed[1][0] != numbers[-1]
                                       or len(probed[1]) != 1 + len(self.watchers) or self.suspects):
                self._advance(None)
                return False
            keys = {}
            for key in earlier[1]:
                if key[1].lower() in owned:
                    if key[1].lower() in keys:
                        self._advance(None)
                        return False
                    keys[key[1].lower()] = key
            if set(keys) != set(owned):
                self._advance(None)
                return False
            if probed is not None:
                # The last statement's own number is the probe's: the ones before it are claimed.
                self.claimed.update(numbers[:-1])
                row = tuple(probed[1])
                number = row[0]
                self.gap.found(sum(row[1:]) > 0)
                follows = _accounted(row, known, self.suspects, self.claimed, 1)
                self.probes += 1
            else:
                self.claimed.update(numbers)
                number, follows = _probe(self.cursor, known, self.watchers, self.suspects, self.claimed)
                self.probes += 1
            if not follows or self.known != known:
                self._advance(None)
                return False
            base = dict(earlier[1])
            for name, key in keys.items():
                base[key] = owned[name]
            self.read = (earlier[0], base)
            self._advance(number)
            self.suspects = frozenset()
            return True

    def committed_span(self):
        """The numbers a transaction that asked its number and committed took (see ``link``)."""
        return _COMMITTED_SPAN

    def read_alone(self, connection, run, autocommit=False):
        """``run()``, a read-only statement on ``connection`` whose result it fetches whole, inside a
        transaction of its own that asks its number first and ends with ROLLBACK.

        A transaction takes one number when it begins, and one more only when it commits; so this
        read takes exactly one, the one it asks. When that is the number after the chain's last,
        nothing ran between the two and the read is the chain's next link: the next probe finds the
        number after it, unless another connection began or committed a transaction since (the read's snapshot is the one the chain vouches for, so what it answers rests
        on nothing another writer changed). Where the chain is already broken, or ``connection`` is
        inside a transaction of the caller's, ``run()`` runs as it stands.

        ``autocommit``: as for ``read_observing``, no transaction is open on ``connection`` and none can
        be opened on it but through the connection proxy, and ``run()`` takes no number beside its
        statement's own (on DuckDB 1.x: its start's and its commit's, its rows fetched by ``df()``); the
        read then runs as a statement of its own with the probe after it (``_read_then_link``)."""
        if self.known is None:
            return run()
        if autocommit and not self.suspects:
            return self._read_then_link(connection, run)
        asked = self.known
        ours = None
        follows = False
        done = False
        # Noted first: a Ctrl-C from the BEGIN on finds the read's transaction to end.
        self.open_reads[id(connection)] = connection
        if not begin_own(connection):
            self.open_reads.pop(id(connection), None)
            # A transaction of the caller's is open on this connection: what it reads is its own.
            with self.lock:
                self._advance(None)
            return run()
        try:
            ours, follows = _probe(connection, asked, self.watchers, self.suspects, self.claimed, True, self.gap)
            result = run()
            done = True
        finally:
            # Also when Ctrl-C stopped the read: the transaction never outlives it.
            ended = self.end_read(connection)
            with self.lock:
                known = self.known
                # ``follows``: the read's number follows ``asked``, which must still be the chain's last.
                clean = done and ended and follows and known is not None and known == asked
                self._advance(ours if clean else None)
        return result

    def _read_then_link(self, connection, run):
        """``read_alone`` in autocommit where a commit takes no number: ``run()`` as a statement of its
        own, which takes exactly one number and reads that number's snapshot, then one probe on the same
        connection (``_probe_after_read``). When the numbers between the chain's last and the probe's are
        the read's one and those the probe accounts for, no one else took a number before the read's
        snapshot, and the probe's number is the chain's next link; otherwise the chain ends, and the
        next call reads the database. The rows are the read's either way, as ``read_alone``'s are
        (what changes is only what the next call can vouch for). Two statements, where a transaction
        of the read's own takes four (its BEGIN, its number, the read, its ROLLBACK)."""
        asked = self.known
        number = follows = extra = None
        done = False
        try:
            result = run()
            done = True
            number, follows, extra = _probe_after_read(connection, asked, self.watchers, self.claimed, self.gap,
                                                       _COMMITTED_SPAN)
            self.probes += 1
        finally:
            with self.lock:
                clean = done and bool(follows) and self.known == asked
                if clean:
                    self._advance(number)
                    self._claim_after_probe(number, extra)
                else:
                    self._advance(None)
        return result

    def _claim_after_probe(self, number, extra):
        """Claim what a probe in autocommit after a read (``number``, its own) and the watchers' count after
        it (``extra``, its number, or None) took beyond the probe's number: on DuckDB 1.x each statement's
        commit takes one more (both were fetched whole). The caller holds the lock."""
        if extra is not None and extra > number:
            # The watchers' count was a statement of its own after the probe: its numbers are ours.
            self.claimed.update(range(extra, extra + _COMMITTED_SPAN))
        if _COMMITTED_SPAN > 1:
            self.claimed.update(range(number + 1, number + _COMMITTED_SPAN))

    def read_observing(self, connection, holds, run, autocommit=False, guarded=None):
        """``read_alone`` whose probe, inside the read's transaction, is also the opening observation of
        the call (a rerun of a compiled text, where the call runs nothing before its read): one probe
        instead of two.

        When the probe follows the chain's last number (every number since is claimed or a watcher's,
        and no suspect is open), nothing anyone else ran can have changed the data since the last
        observation, as ``observe`` would have answered; ``holds()`` (what the read rests on, the
        generations among it, still stands) is then asked again, since another thread of the process
        may have moved them meanwhile, and ``run()`` reads in the probe's own snapshot. Returns
        (observed, read, result): observed False when nothing but the rolled-back probe ran and the
        call must observe the ordinary way first (the chain is broken, a transaction of the caller's
        is open on ``connection``, or the probe found a number it cannot account for); read False
        when it observed but ``holds()`` no longer held, so nothing was read.

        ``autocommit``: no transaction is open on ``connection`` and none can be opened on it but through
        the connection proxy, which knows it (see ``_read_then_probe``). ``guarded``: where it is given,
        ``guarded(number)`` runs the same read as ``run()`` refused unless its transaction began at
        ``number`` (``guarded_read_text``): on DuckDB 1.x such a read in autocommit needs no probe after
        it (``_read_guarded``)."""
        if self.fixed:
            if not holds():
                return True, False, None
            return True, True, run()
        if self.known is None:
            return False, False, None
        if autocommit and not self.suspects:
            if guarded is not None and _COMMITTED_SPAN > 1:
                return self._read_guarded(connection, holds, run, guarded)
            return self._read_then_probe(connection, holds, run)
        asked = self.known
        ours = None
        follows = observed = done = False
        result = None
        self.open_reads[id(connection)] = connection
        if not begin_own(connection):
            self.open_reads.pop(id(connection), None)
            # A transaction of the caller's is open on this connection.
            return False, False, None
        try:
            ours, follows = _probe(connection, asked, self.watchers, self.suspects, self.claimed, True, self.gap)
            self.probes += 1
            if follows and self.known == asked and holds():
                observed = True
                result = run()
                done = True
            elif follows and self.known == asked:
                observed = True
        finally:
            ended = self.end_read(connection)
            with self.lock:
                clean = observed and ended and follows and self.known == asked
                if clean:
                    self._advance(ours)
                    self.suspects = frozenset()
                elif self.known == asked:
                    # The probe's own number is not accounted for: the ordinary observation (or the
                    # next call's) reads the database.
                    self._advance(None)
        return observed and ended, done, result

    def _read_then_probe(self, connection, holds, run):
        """``read_observing`` on a connection in autocommit, where every statement takes one number when it
        begins and a commit takes none: ``run()`` runs as a statement of its own, which takes exactly one
        number and reads the snapshot of that number, and then one probe on the same connection asks
        its own. When exactly one number between the chain's last and the probe's is not accounted for
        (claimed, or a watcher's), that one is the read's: no one else took a number before the read's
        snapshot, and the probe's number is the chain's next. ``holds()`` is asked after the probe (a
        generation another thread moved before the read is seen then). Two statements, where a
        transaction of the read's own takes four (its BEGIN, its number, the read, its ROLLBACK).
        Returns as ``read_observing`` does; when the probe cannot vouch for the read its rows are
        dropped, the chain ends, and the caller observes the ordinary way and reads again.

        On DuckDB 1.x a statement takes a number when it begins and another when it commits, which a read
        does once its last row is fetched: ``run()`` fetches them all with ``df()`` (``small`` reads, see
        ``result_frame.reads_in_one_statement``), so the read took two numbers, and the probe, fetched
        whole, takes its own and one more, which is claimed (``_claim_after_probe``). A read whose
        snapshot began after someone else's commit leaves that commit's number in the gap, as there."""
        asked = self.known
        result = number = follows = extra = failure = None
        try:
            try:
                result = run()
            except Exception as exc:
                if is_interrupt_error(exc):
                    raise
                # The read refused or failed: the probe says whether the data moved under it (another
                # connection's DDL may have dropped a column the kept text names). Where it did not, the
                # failure is the read's own; where it did, the caller reads again the ordinary way.
                failure = exc
            if failure is None or _COMMITTED_SPAN == 1:
                number, follows, extra = _probe_after_read(connection, asked, self.watchers, self.claimed,
                                                              self.gap, _COMMITTED_SPAN)
                self.probes += 1
            # On DuckDB 1.x a statement that failed took its start's number or none (refused before it
            # began): not a count the probe can vouch for, so the chain ends and the caller reads again
            # the ordinary way, where the failure, if it is the read's own, comes again.
        finally:
            with self.lock:
                clean = bool(follows) and self.known == asked
                if clean:
                    self._advance(number)
                    self._claim_after_probe(number, extra)
                elif self.known == asked:
                    self._advance(None)
        if not clean:
            return False, False, None
        if failure is not None:
            raise failure
        if not holds():
            return True, False, None
        return True, True, result

    def _read_guarded(self, connection, holds, run, guarded):
        """``_read_then_probe`` on DuckDB 1.x, where the read asks its own number in its statement
        (``guarded(number)``, see ``guarded_read_text``): the number it must have begun at for nothing but
        the package's own to lie between the chain's last and it is the first after the last that no claim
        holds, and the statement gives its rows only when it began there. Its snapshot is then the one the
        chain vouches for, its number the chain's next link, and its commit, once ``df()`` fetched its last
        row, the one number after it, which is claimed. One statement, where a read and a probe after it
        are two.

        When it began elsewhere (a number no claim holds lies before it: another connection's, or the
        extensions' watchers', which only a probe counts), it read nothing and took that one number, which
        the refusal names: it is claimed, and the read runs as ``_read_then_probe`` runs it, whose probe
        tells the two apart. A read that fails otherwise ends the chain, as there."""
        with self.lock:
            asked = self.known
            if asked is None:
                return False, False, None
            expected = asked + 1
            while expected in self.claimed:
                expected += 1
            if any(number > expected for number in self.claimed) or (self.gap.together and self.watchers):
                # A claim past the number the read would take cannot be a number taken already; and while
                # the last gaps held the watchers' numbers, which only a probe counts, the read would be
                # refused as often as not.
                expected = None
        if expected is None:
            return self._read_then_probe(connection, holds, run)
        try:
            result = guarded(expected)
        except Exception as exc:
            if is_interrupt_error(exc):
                self._break_at(asked)
                raise
            began = guard_refusal(exc)
            with self.lock:
                self.probes += 1
                if began is None or began <= asked or self.known != asked:
                    # Refused or failed for a reason of its own: how many numbers it took is not known.
                    if self.known == asked:
                        self._advance(None)
                    return False, False, None
                self.claimed.add(began)
            return self._read_then_probe(connection, holds, run)
        except BaseException:
            self._break_at(asked)
            raise
        with self.lock:
            self.probes += 1
            if self.known != asked:
                return False, False, None
            self._advance(expected)
            self.claimed.update(range(expected + 1, expected + _COMMITTED_SPAN))
        if not holds():
            return True, False, None
        return True, True, result

    def _break_at(self, asked):
        """End the chain, unless something moved it past ``asked`` meanwhile."""
        with self.lock:
            if self.known == asked:
                self._advance(None)

    def read_alone_on_new_cursor(self, cursor, run):
        """``read_alone`` on ``cursor``, a new cursor of the connection the probes' cursor is made from,
        where such a cursor starts in the model's database (its transaction numbers are the chain's);
        elsewhere ``run()`` as it stands."""
        if self.place is not None and self.new_cursor_place != self.place:
            return run()
        return self.read_alone(cursor, run)

    def end_read(self, connection):
        """End ``read_alone``'s transaction on ``connection`` (when one is left open), through a
        Ctrl-C that lands meanwhile (raised once it ended). Whether it ended."""
        if self.open_reads.get(id(connection)) is not connection:
            return True
        ended, interrupted = roll_back_through_interrupts(connection)
        if ended:
            self.open_reads.pop(id(connection), None)
        # A Ctrl-C is raised; DuckDB's own interrupt error is left to the interrupt guard around the call.
        if isinstance(interrupted, KeyboardInterrupt):
            raise interrupted
        return ended
