"""The data version's probes: a statement's transaction number, and who took the numbers before it.

A probe asks ``txid_current()``; it continues the chain from the chain's last number when every number
between the two is accounted for: the probe's own, those the package's own transactions claimed (see
data_version_links.py) and those the extensions' idle watchers recorded (``sovra_numbers_taken`` /
``tabfm_numbers_taken``; which of them a database has, ``_watchers``). What the chain can and cannot see
is stated in data_version.py.
"""

import duckdb

from kelvo_duckdb.interrupts import is_interrupt_error

_PROBE = "SELECT txid_current()"
# The extensions' functions that count the transaction numbers their own connections took (the idle
# watchers' statements from DuckDB 2 on, and on every release their reads in a transaction of their own:
# see data_version.py's text).
_NUMBERS_TAKEN = ("sovra_numbers_taken", "tabfm_numbers_taken")
# From DuckDB 2 on a commit takes no number, so the chain cannot see a transaction that another connection
# had open before it commit later: the reads list the database's connections, and the chain is trusted only
# once every connection a read found open, but the package's own, has closed (see data_version.py's text).
_COMMITS_UNNUMBERED = int(duckdb.__version__.split(".")[0]) >= 2
# The extensions' functions that name their own connection's id.
_OWN_CONNECTIONS = ("sovra_connection_id", "tabfm_connection_id")
# The ids of the database's open connections, and how many there are (the two must agree, or a connection
# the list leaves out may be anyone's).
_COUNT_SQL = "(SELECT count FROM duckdb_connection_count())"
_LIVE_SQL = "(SELECT list(DISTINCT connection_id) FROM duckdb_live_query_metrics()), " + _COUNT_SQL


def _probe_sql(known=None, watchers=(), suspects=(), more=()):
    """The probe's statement: its transaction number, then ``more`` (further columns of the caller's), then
    per watcher the numbers it took since ``known``, then (when there are suspects) the open connections."""
    sql = _PROBE + "".join(", " + part for part in more)
    if known is not None:
        sql += "".join(", " + name + "(" + str(int(known)) + ", CAST(txid_current() AS BIGINT))" for name in watchers)
        if suspects:
            sql += ", " + _LIVE_SQL
    return sql


def _accounted(row, known, suspects, claimed, own):
    """Whether a probe's ``row`` (its number, the watchers' counts, and when there are ``suspects`` the open
    connections) continues the chain from ``known``: the last read found no suspects, and every number
    between the two is accounted for, once: ``own`` numbers the probe's own statement took (its number), the
    watchers' recorded ones, and the package's own transactions' ``claimed`` ones. Each is a
    different taker's number, so when they add up to the gap, no one else took one."""
    number = row[0]
    if number is None or known is None or number <= known:
        return False
    if suspects:
        # Open, a suspect may still commit a transaction it had open at the read; closed, it may have
        # committed one before it closed, and a commit takes no number: either way the chain cannot vouch
        # for the data, and the database is read again (that read finds who is still open).
        return False
    ours = sum(1 for taken in claimed if known < taken < number) if claimed else 0
    return number == known + own + ours + sum(row[1:])


class _GapHint:
    """Whether the probes ask their number and the idle watchers' counts in one statement.

    A probe asks its number alone first where most gaps after the chain's last number hold no watcher's
    (asking the extensions costs a good part of a probe). Where a gap did (a followed graph call reads on the
    extension's own connection, and the write after it probes), the next probes ask both in one statement,
    which is exact as the two are (the count waits for the watcher statements in flight) and one
    statement cheaper where the gap holds some, until ``QUIET`` of them in a row found none."""

    __slots__ = ("together",)

    QUIET = 4

    def __init__(self):
        self.together = 0

    def found(self, watched):
        """A probe counted the watchers' numbers in its gap: ``watched``, whether there were any."""
        self.together = self.QUIET if watched else max(0, self.together - 1)


def _probe(con, known=None, watchers=(), suspects=(), claimed=(), in_transaction=False, gap=None):
    """(the probe's transaction number, whether it follows ``known``: every number between the two is one
    the extensions' idle watchers took or one of ``claimed``, the package's own transactions' (see
    ``DataVersion.link``); and none of ``suspects``, the connections of someone else's the last read found
    open, is open any more). The number is None when it cannot be asked.

    ``in_transaction``: ``con`` is inside a transaction of the package's own that asks its number first,
    where a second statement takes no number of the counter's: the number is asked alone, and the watchers
    only when it is not the one right after ``known`` (no number lies between the two then, so there is
    nothing to count; asking the extensions costs most of the probe)."""
    if in_transaction and known is not None and watchers and not suspects and not (gap is not None and gap.together):
        return _probe_in_transaction(con, known, watchers, claimed, gap)
    sql = _probe_sql(known, watchers, suspects)
    try:
        result = con.execute(sql)
        # Fetched whole on DuckDB 2: a result left unread keeps its statement's transaction open, and
        # with it a CHECKPOINT of the database is refused until the next statement on the cursor. (On
        # DuckDB 1.x, where a commit takes a number, the chain's count of the probe's own numbers rests
        # on the result being left as it is.)
        row = result.fetchall()[0] if _COMMITS_UNNUMBERED else result.fetchone()
    except Exception as exc:
        if is_interrupt_error(exc):
            # Ctrl-C landed on it: the call stops here (swallowed, it would go on unstopped).
            raise
        # An aborted transaction refuses everything but ROLLBACK: nothing is taken as known.
        return None, False
    number = row[0]
    if number is None or known is None:
        return number, False
    # A watcher records its number once its statement has returned; the count waits inside this
    # statement, which took its number before, for the watcher statements in flight then (a statement
    # begun later takes a larger number than this one): so one count is exact, and a gap it leaves is
    # someone else's (or a watcher held past the count's bound: the safe side).
    if gap is not None and not suspects:
        gap.found(sum(row[1:]) > 0)
    return number, _accounted(row, known, suspects, claimed, 1)


def _probe_alone_first(con, known, watchers, claimed, own=0, gap=None):
    """(number, follows, the watchers' count's own number or None): ``_probe`` on ``con`` in autocommit
    where a commit takes no number and the last read found no suspects, asking its number alone first.
    When every number between ``known`` and it is claimed, it follows with no watcher asked (asking the
    extensions cost about a third of the probe, and most probes find no watcher's number in their gap);
    otherwise the watchers' recorded numbers between the two are counted in a statement of its own that
    also asks its number (it takes one, which the caller claims once the chain goes on). That count waits,
    as in one probe, for the watcher statements in flight when it is made, which include every one begun
    before the probe: so it is exact for the gap, and a gap it leaves is someone else's. ``own``: the
    numbers the caller's own statements took after ``known`` and before the probe (they follow it too).
    ``gap``: the probes' ``_GapHint``; while it says so, the number and the watchers' counts are asked in
    one statement, as ``_probe`` does."""
    if gap is not None and gap.together and watchers:
        try:
            row = con.execute(_probe_sql(known, watchers)).fetchall()[0]
        except Exception as exc:
            if is_interrupt_error(exc):
                raise
            return None, False, None
        number = row[0]
        if number is None or number <= known + own:
            return number, False, None
        gap.found(sum(row[1:]) > 0)
        return number, _accounted(row, known, (), claimed, 1 + own), None
    try:
        number = con.execute(_PROBE).fetchall()[0][0]
    except Exception as exc:
        if is_interrupt_error(exc):
            raise
        return None, False, None
    if number is None or number <= known + own:
        return number, False, None
    if _accounted((number,), known, (), claimed, 1 + own):
        return number, True, None
    if not watchers:
        return number, False, None
    try:
        row = con.execute(
            "SELECT txid_current(), "
            + ", ".join(name + "(" + str(int(known)) + ", " + str(int(number)) + ")" for name in watchers)
        ).fetchall()[0]
    except Exception as exc:
        if is_interrupt_error(exc):
            raise
        return number, False, None
    if gap is not None:
        gap.found(sum(row[1:]) > 0)
    return number, _accounted((number,) + tuple(row[1:]), known, (), claimed, 1 + own), row[0]


def _probe_in_transaction(con, known, watchers, claimed, gap=None):
    """``_probe`` inside a transaction of the package's own, with no suspects: its number, then when that
    leaves a gap after ``known`` that the ``claimed`` numbers do not fill, the watchers' counts of the gap
    (they wait, as in one probe, for the watcher statements in flight: one begun later takes a number
    after the transaction's)."""
    try:
        number = con.execute(_PROBE).fetchone()[0]
    except Exception as exc:
        if is_interrupt_error(exc):
            raise
        return None, False
    if number is None or number <= known:
        return number, False
    if _accounted((number,), known, (), claimed, 1):
        # The package's own claimed numbers (an autocommit statement that asked its own, say) fill the gap,
        # or there is none: no watcher's number can lie in it.
        return number, True
    try:
        row = (number,) + tuple(con.execute(
            "SELECT " + ", ".join(name + "(" + str(int(known)) + ", " + str(int(number)) + ")" for name in watchers)
        ).fetchone())
    except Exception:
        return number, False
    if gap is not None:
        gap.found(sum(row[1:]) > 0)
    return number, _accounted(row, known, (), claimed, 1)


def _probe_after_read(con, known, watchers, claimed, gap=None, own=1):
    """(number, follows, the watchers' count's own number or None): the probe of ``_read_then_probe`` on
    ``con`` in autocommit, after one read of its own there. It follows ``known`` when the numbers between
    the two are the read's one, ``claimed`` ones and (asked only when those leave a gap, in a statement of
    its own that also asks its number: asking the extensions costs most of a probe) the watchers'
    recorded ones. The watchers' count of the gap, asked after the probe, waits as in one probe for the
    watcher statements in flight then, which include every one begun before the probe. ``own``: the numbers
    the read took (on DuckDB 1.x two, its start and its commit, once its rows were all fetched)."""
    return _probe_alone_first(con, known, watchers, claimed, own=own, gap=gap)


# How each function of ``_NUMBERS_TAKEN`` and ``_OWN_CONNECTIONS`` is called when it is asked whether the
# database has it: described, not run.
_WATCHER_CALLS = {name: name + "(CAST(0 AS BIGINT), CAST(0 AS BIGINT))" for name in _NUMBERS_TAKEN}
_WATCHER_CALLS.update({name: name + "()" for name in _OWN_CONNECTIONS})
# The extension each of those functions comes with, as ``duckdb_extensions()`` names it.
_WATCHER_EXTENSIONS = {"sovra_numbers_taken": "sovra", "sovra_connection_id": "sovra",
                       "tabfm_numbers_taken": "anofox_tabfm", "tabfm_connection_id": "anofox_tabfm"}


def _loaded_extensions(con):
    """The names of the extensions loaded in ``con``'s database; None when they cannot be listed."""
    try:
        return {row[0] for row in con.execute(
            "SELECT extension_name FROM duckdb_extensions() WHERE loaded").fetchall()}
    except Exception as exc:
        if is_interrupt_error(exc):
            raise
        return None


def _watchers(con, watchers=(), owners=()):
    """The functions of ``_NUMBERS_TAKEN`` and those of ``_OWN_CONNECTIONS`` the database has (the latter
    are looked for only from DuckDB 2 on), beside ``watchers`` and ``owners``, the ones an earlier look-up found: an extension's
    functions stay once it is loaded, so only the others are asked again. Each is asked by describing a
    query that calls it, which binds the call without running it (listing ``duckdb_functions()`` would
    build the whole function catalogue, most of a read of a small database on DuckDB 2), and only when
    its extension is loaded: the first call of a missing function a database binds costs more than a
    whole read of a small database (the binder's search for a name like it)."""
    found = set(watchers) | set(owners)
    # The extensions' own connections are asked after only where they can be suspects (see ``_read``).
    names = [name for name in _NUMBERS_TAKEN + (_OWN_CONNECTIONS if _COMMITS_UNNUMBERED else ()) if name not in found]
    loaded = _loaded_extensions(con) if names else None
    asked = [name for name in names if loaded is None or _WATCHER_EXTENSIONS[name] in loaded]
    # All of them in one query; one by one only when that fails (a build of an extension without one of them).
    if len(asked) > 1 and _binds(con, asked):
        found.update(asked)
    else:
        found.update(name for name in asked if _binds(con, [name]))
    return (tuple(name for name in _NUMBERS_TAKEN if name in found),
            tuple(name for name in _OWN_CONNECTIONS if name in found))


def _binds(con, names):
    """Whether a query calling every function of ``names`` (see ``_WATCHER_CALLS``) binds: described, not run."""
    try:
        con.execute("DESCRIBE SELECT " + ", ".join(_WATCHER_CALLS[name] for name in names)).fetchall()
    except Exception as exc:
        if is_interrupt_error(exc):
            raise
        return False
    return True
