"""The numbers of a caller's statement claimed as the road's own in the data version's chain.

In a model with rules or bridged views, the statement after a caller's statement reads the whole database
when the chain of probes broke at it: its transaction number is no one's claim. Where every statement takes
one number when it begins (DuckDB 2), a statement sent through ``m.con`` in autocommit takes the one after
the chain's last when no one else's came first, and the road claims it once the statement succeeded: a plain
read (``_statement_claim``), a write of tables no rule, view or kept graph reads (``_write_claim``), a
CREATE TABLE or DROP TABLE of a table of the caller's own (``_scratch_table_claim``), and DuckDB's naming of
a statement's tables (``table_names_claimed``). When someone else took that number, the statement's own is
left unclaimed and the chain stops there.

On DuckDB 1.x a statement takes two numbers of the model's database, one when its transaction begins there
and one when it commits, and none at all when it reaches only another catalog (a temporary table, a table
of another attached database the connection's current one or its search path points at). So there a write
is claimed only after one statement of the road's own on the same connection says its table can only be the
model's (``_write_resolves_in_place``): that statement's two numbers and the write's two are claimed.

Each function takes the proxy and reaches it through its public names.
"""

from __future__ import annotations

import kelvo_duckdb.graph_journal as graph_journal

from kelvo_duckdb.data_version import _COMMITS_UNNUMBERED
from kelvo_duckdb.data_version_links import _COMMITTED_SPAN
from kelvo_duckdb.data_version_road import _model_tables
from kelvo_duckdb.interrupts import is_interrupt_error
from kelvo_duckdb.model_state import bridged_view_names
from kelvo_duckdb.statement_results import first_row
from kelvo_duckdb.statement_scan import _FIVM_TARGET_RE, _unquote_name
from kelvo_duckdb.statement_text import _parses_as_one, _scratch_table


def _statement_claim(proxy, any_model=False, committing=False):
    """(data version, the chain's last number) just before a statement the caller sends through
    ``m.con`` that the road can claim as its own, else None.

    In a model with rules or bridged views, the statement after a caller's statement reads the whole
    database when the chain of probes broke at it (its transaction number is no one's claim). Where
    every statement takes one number when it begins (DuckDB 2), a statement in autocommit on the
    thread's connection takes the one after the chain's last (and the package's own claimed since)
    when no one else's came first: once it succeeded, that one is claimed
    (``DataVersion.own_statement``). The road's opening probe is the chain's last, so no probe is
    made here. When someone else took that number, the statement's own is left unclaimed and the
    chain stops there, as it did; a statement inside a transaction takes none, so none is claimed
    there. ``any_model``, ``committing``: see ``_claimable_version``."""
    version = _claimable_version(proxy, any_model, committing)
    if version is None or version.read is None:
        return None
    return version, version.known


def _claimable_version(proxy, any_model=False, committing=False):
    """The data version when a statement the calling thread sends now through ``m.con`` takes one
    number of its own that the road may claim (DuckDB 2, a model with rules or bridged views, the chain
    standing, the road's outermost statement, no transaction open), else None.

    ``any_model``: a model without rules or views too. A caller's write there is claimed as beside rules
    (``_write_claim``), and so is a plain read (``ConnectionProxy._run_plain_read``): unclaimed, its number
    ended the chain, and the next call read the whole database, hashing every table, for a statement whose
    tables the proxy moved itself (a read moves none).

    ``committing``: the statement commits before the call returns (a write's result is finished when
    ``execute`` returns), so on DuckDB 1.x too its numbers are all taken by then: its start and its commit
    (see ``_write_resolves_in_place``). A read's commit waits for the caller's fetch there."""
    if not (_COMMITS_UNNUMBERED or committing) or not (any_model or proxy.has_derived_state()):
        return None
    version = proxy.data_version()
    depth = version.depth
    if version.known is None or version.fixed or getattr(depth, "n", 0) != 1 or \
            getattr(depth, "own_transaction", None) is not None:
        return None
    try:
        if proxy.in_open_transaction():
            return None
    except Exception as exc:
        if is_interrupt_error(exc):
            raise
        return None
    return version


def _write_claim(proxy, statements, kind, unviewed=None):
    """(data version, the chain's last number, the tables written) just before a write the caller
    sends through ``m.con`` whose every written table is known and read by no rule, view or kept
    graph, else None: the write is claimed as a read is (``_statement_claim``), and the tables it
    wrote are taken as passed, so the next read counts them as changed. A table a rule or a graph
    reads is left to the next read, which takes its rows as the base before they are evaluated or
    followed again (taken as passed, they would count as changed once more at a later read)."""
    if kind in ("CREATE", "DROP"):
        return _scratch_table_claim(proxy, statements)
    if kind not in ("INSERT", "UPDATE", "DELETE"):
        return None
    tables = unviewed if unviewed else proxy.written_tables(statements)
    model = proxy.model
    if not tables or model is None:
        return None
    claim = _statement_claim(proxy, any_model=True, committing=True)
    if claim is None:
        return None
    if getattr(model, "datalog_rules", None):
        read = proxy.rules_read(model)
        if read is None or set(tables) & read:
            return None
    if any(graph_journal.followed_by_graphs(model, table) for table in tables):
        return None
    if not _COMMITS_UNNUMBERED and not _write_resolves_in_place(proxy, claim[0], statements, tables):
        return None
    return claim[0], claim[1], tables, False


# What the write's own connection resolves names with, asked in one statement before a write on DuckDB 1.x
# (see ``_write_resolves_in_place``): its number, the current database and schema, the search path, and how
# many temporary tables of the connection bear one of the written tables' names.
_PLACE_SQL = ("SELECT txid_current(), current_database(), current_schema(), current_setting('search_path'),"
              " (SELECT count(*) FROM duckdb_tables() WHERE temporary AND lower(table_name) IN ({names}))")


def _write_resolves_in_place(proxy, version, statements, tables):
    """Whether the caller's write of ``tables`` (one INSERT, UPDATE or DELETE) about to run on the calling
    thread's connection on DuckDB 1.x writes the model's database, where it then takes exactly two numbers:
    its transaction's start and its commit. A write that reaches only another catalog takes none of that
    database's (a temporary table of the same name, which the connection's name finds first; a table of
    another database that a USE or a search path made the names' first place), so claiming two for it would
    take two of someone else's for its own. One statement on the same connection asks where its names
    resolve: the current database and schema must be the model's, the search path the default, no temporary
    table of the connection may bear a written table's name, and the written name may name no other schema.
    That statement's own two numbers (it asks the first, and its result is fetched whole, so it has
    committed) are claimed as a transaction's of the package's own (``DataVersion.link``); when it cannot
    vouch, the write is left unclaimed and the chain ends at it as before."""
    target = _FIVM_TARGET_RE.match(statements[0][1]) if statements and len(statements) == 1 else None
    place = version.place
    if target is None or place is None:
        return False
    if target.group(2) is not None and _unquote_name(target.group(2)).lower() != str(place[1]).lower():
        return False
    con = proxy.thread_connection()
    names = sorted(tables)
    try:
        # Fetched whole: its commit has taken its number before the write begins.
        rows = con.execute(_PLACE_SQL.format(names=", ".join("?" for _ in names)), names).fetchall()
    except Exception as exc:
        if is_interrupt_error(exc):
            raise
        return False
    row = rows[0] if rows else None
    if row is None or not version.link(row[0], _COMMITTED_SPAN):
        return False
    return (row[1], row[2]) == tuple(place) and not row[3] and not row[4]


def _scratch_table_claim(proxy, statements):
    """(data version, the chain's last number, the table, True) just before a CREATE TABLE or DROP TABLE
    the caller sends through ``m.con`` of a table of its own (see ``_scratch_table``) that no rule,
    view or kept graph reads and the model does not store anything in, else None: claimed as a write
    is (``_write_claim``), its table's definition and rows taken as passed, so the chain goes on past it
    and a later read counts that table alone as changed, by a schema change, instead of every table."""
    table = _scratch_table(statements, reading=True)
    model = proxy.model
    if table is None or model is None:
        return None
    if bridged_view_names(model) or proxy.data_version().views.made or table in _model_tables(model):
        return None
    claim = _statement_claim(proxy)
    if claim is None:
        return None
    if getattr(model, "datalog_rules", None):
        read = proxy.rules_read(model)
        if read is None or table in read:
            return None
    if graph_journal.followed_by_graphs(model, table):
        return None
    return claim[0], claim[1], frozenset((table,)), True


def _number_before_read(proxy, con):
    """(data version, the number a probe on ``con`` took) just before DuckDB names a statement's tables
    (``table_names_claimed``), which may come at any point of a road, else (None, None).

    In a model with rules or bridged views, the statement after a caller's statement reads the whole
    database when the chain of probes broke at it (its transaction number is no one's claim). Where
    every transaction takes one number when it begins (DuckDB 2), the naming's in autocommit on the
    thread's connection takes one, after the probe's: once it succeeded, the probe's number and the
    next are claimed. When someone else took the next one, the read's own is left unclaimed and the chain
    stops there, as it did; a statement inside a transaction takes none, so none is probed there."""
    version = _claimable_version(proxy)
    if version is None:
        return None, None
    try:
        number = first_row(con.execute("SELECT txid_current()"))[0]
    except Exception as exc:
        if is_interrupt_error(exc):
            raise
        return None, None
    return version, number


def table_names_claimed(proxy, text):
    """The names of the tables ``text`` (one statement) reads, as DuckDB's ``get_table_names`` gives
    them on the calling thread's connection, without a road of their own: naming writes nothing.

    DuckDB names them in a transaction of their own, begun once the text parses as one statement,
    which cannot ask its number. Unclaimed, that number would end the data version's chain at every
    statement that asks whether it reads what refused rules derive, and the next call would read the
    whole database. So where a read's numbers can be claimed (``_number_before_read``: DuckDB 2, the
    chain standing, the connection in autocommit), the number a probe takes just before is claimed
    with the one the naming took (none when the text does not parse as one statement: DuckDB then
    refuses it before any transaction). The count claimed is exact, so another connection's number
    between the two still ends the chain."""
    with proxy.statement_lock():
        con = proxy.thread_connection()
        version, number = _number_before_read(proxy, con)
        if number is None:
            return con.get_table_names(text)
        try:
            names = con.get_table_names(text)
        except Exception as exc:
            # Refused once it parsed (a placeholder DuckDB cannot bind, say): its transaction took a number.
            version.link(number, 1 if is_interrupt_error(exc) else 1 + _parses_as_one(con, text))
            raise
        except BaseException:
            # Stopped where it is not known whether its transaction began: only the probe's is claimed.
            version.link(number, 1)
            raise
        version.link(number, 2)
        return names
