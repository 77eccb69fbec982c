"""The numbers of a caller's statement claimed as the road's own in the data version's chain.

In a model with rules or bridged views, the statement after a caller's statement reads the whole database
when the chain of probes broke at it: its transaction number is no one's claim. Where every statement takes
one number when it begins (DuckDB 2), a statement sent through ``m.con`` in autocommit takes the one after
the chain's last when no one else's came first, and the road claims it once the statement succeeded: a plain
read (``_statement_claim``), a write of tables no rule, view or kept graph reads (``_write_claim``), a
CREATE TABLE or DROP TABLE of a table of the caller's own (``_scratch_table_claim``), and DuckDB's naming of
a statement's tables (``table_names_claimed``). When someone else took that number, the statement's own is
left unclaimed and the chain stops there.

Each function takes the proxy and reaches it through its public names.
"""

from __future__ import annotations

import kelvo_duckdb.graph_journal as graph_journal

from kelvo_duckdb.data_version import _COMMITS_UNNUMBERED
from kelvo_duckdb.data_version_road import _model_tables
from kelvo_duckdb.interrupts import is_interrupt_error
from kelvo_duckdb.model_state import bridged_view_names
from kelvo_duckdb.statement_results import first_row
from kelvo_duckdb.statement_text import _parses_as_one, _scratch_table


def _statement_claim(proxy, any_model=False):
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
    there. ``any_model``: see ``_claimable_version``."""
    version = _claimable_version(proxy, any_model)
    if version is None or version.read is None:
        return None
    return version, version.known


def _claimable_version(proxy, any_model=False):
    """The data version when a statement the calling thread sends now through ``m.con`` takes one
    number of its own that the road may claim (DuckDB 2, a model with rules or bridged views, the chain
    standing, the road's outermost statement, no transaction open), else None.

    ``any_model``: a model without rules or views too. A caller's write there is claimed as beside rules
    (``_write_claim``), and so is a plain read (``ConnectionProxy._run_plain_read``): unclaimed, its number
    ended the chain, and the next call read the whole database, hashing every table, for a statement whose
    tables the proxy moved itself (a read moves none)."""
    if not _COMMITS_UNNUMBERED or not (any_model or proxy.has_derived_state()):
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
    claim = _statement_claim(proxy, any_model=True)
    if claim is None:
        return None
    if getattr(model, "datalog_rules", None):
        read = proxy.rules_read(model)
        if read is None or set(tables) & read:
            return None
    if any(graph_journal.followed_by_graphs(model, table) for table in tables):
        return None
    return claim[0], claim[1], tables, False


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
