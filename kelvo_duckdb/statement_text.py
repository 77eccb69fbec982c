"""What the connection proxy reads off a statement's text, before and after it runs.

Splitting a text into statements (DuckDB's own split, kept for the texts run lately, and a literal-aware
split of our own), the leading words and the kinds that say whether a text may write, change the set of
tables or only read, the tables a write names, the rows a plain INSERT ... VALUES or a DELETE pinning every
column states in its text, the scratch tables of a connection, the stamps of compiled graph calls, and the
facts kept per text (``_TextFacts``). Nothing here runs a statement but the two look-ups that ask DuckDB's
parser or reset the graph calls' stamp on the connection they are given; the quote-aware scanners these rest
on are in ``kelvo_duckdb.statement_scan``.
"""

from __future__ import annotations

import re
import threading

from kelvo_duckdb.committed_reads import calls_graph_algorithm, reads_committed_data
from kelvo_duckdb.compiled_graph_calls import stamp_places, stamped, tree_holds_graph_call
from kelvo_duckdb.interrupts import is_interrupt_error
from kelvo_duckdb.statement_scan import (
    _FIVM_DECLINE_RE, _FIVM_NAME, _FIVM_TARGET_RE, _SCAN_MEMO_SIZE, _SCAN_MEMO_TEXT,
    _has_comment_or_returning_outside_literals, _matches_any_outside_literals, _matches_outside_literals,
    _scan_outside_literals, _skip_literal, _unquote_name, _word_at)

# ---------------------------------------------------------------------------
# Statement patterns
# ---------------------------------------------------------------------------

# INSERT [OR IGNORE | OR REPLACE] INTO
_FIXPOINT_CAP_SET_RE = re.compile(
    r"\bset\s+(?:(?:session|global|local)\s+)?sovra_max_fixpoint_iterations\s*(?:=|\bto\b)\s*'?\s*([-+]?\d+)",
    re.IGNORECASE)


def _refuse_unusable_settings(text):
    """Refuse a cap on rule fixpoint rounds below 1 where it is set, not at the next evaluation."""
    if "sovra_max_fixpoint_iterations" not in text.lower():
        return
    for match in _FIXPOINT_CAP_SET_RE.finditer(text):
        if int(match.group(1)) < 1:
            raise ValueError(
                "SET sovra_max_fixpoint_iterations = " + match.group(1) + ": the cap on the rounds of a rule "
                "fixpoint must be 1 or more (the default is 1000). Nothing was changed; write e.g. "
                "SET sovra_max_fixpoint_iterations = 1000.")


_OPENS_TRANSACTION = re.compile(r"\s*(?:BEGIN|START\s+TRANSACTION)\b", re.IGNORECASE)
_TRANSACTION_CONTROL = re.compile(r"\s*(?:BEGIN|START\s+TRANSACTION|COMMIT|END|ROLLBACK|ABORT)\b[\s;]*(?:TRANSACTION\b[\s;]*)?$", re.IGNORECASE)
_INSERT_INTO_RE = r"insert\s+(?:or\s+(?:ignore|replace)\s+)?into"

# The two-column writes the edge cache hears about (INSERT ... VALUES, INSERT ... SELECT, UPDATE and
# UPDATE ... FROM of a pair of columns) are told apart with the anchored forms below:
# the text must be exactly one statement that begins with the write (after an
# optional leading WITH clause), and the written pair is read back with
# RETURNING rather than taken from the text.
_EDGE_INSERT_HEAD_RE = re.compile(
    r"^\s*" + _INSERT_INTO_RE
    + r'\s+"?([a-zA-Z0-9_-]+)"?\s*\(\s*"?([a-zA-Z0-9_-]+)"?\s*,\s*"?([a-zA-Z0-9_-]+)"?\s*\)'
    r"\s*(?:values|select)\b",
    re.IGNORECASE,
)
_EDGE_UPDATE_HEAD_RE = re.compile(
    r'^\s*update\s+"?([a-zA-Z0-9_-]+)"?\s+set\s+',
    re.IGNORECASE,
)
_EDGE_ASSIGNMENT_RE = re.compile(r'^\s*"?([a-zA-Z0-9_-]+)"?\s*=', re.IGNORECASE)
_EDGE_QUALIFIED_EQ_RE = re.compile(
    r'^\s*"?[a-zA-Z0-9_-]+"?\s*\.\s*"?([a-zA-Z0-9_-]+)"?\s*=', re.IGNORECASE
)

_BARE_FROM_RE = re.compile(r"\bfrom\b", re.IGNORECASE)
_REGISTERS_RE = re.compile(r"\bsovra_(?:register_\w+|clear_catalog|mark_concept_\w+|unregister\w*)\b",
                           re.IGNORECASE)
_SOVRA_CLEAR_CATALOG_RE = re.compile(r"\bsovra_clear_catalog\b", re.IGNORECASE)
# Only these calls change which views read a table; reads of a view, its change
# log and propagation leave the per-table listings as they are.
_FIVM_VIEW_REGISTRATION_RE = re.compile(
    r"sovra_create_incremental_view|sovra_add_incremental_view_rule", re.IGNORECASE
)
_WRITE_STATEMENT_RE = re.compile(r"^\s*(insert|update|delete)\b", re.IGNORECASE)
# The statement kinds (DuckDB's split) of the writes whose rows a RETURNING can read back.
_WRITE_KINDS = frozenset({"INSERT", "UPDATE", "DELETE"})

_FIVM_ANY_WRITE_TARGET_RE = re.compile(
    r'\binsert\s+(?:or\s+(?:ignore|replace)\s+)?into\s+(?:"?[A-Za-z0-9_\-]+"?\.)?"?([A-Za-z0-9_\-]+)"?'
    r'|\bupdate\s+(?!set\b)(?:"?[A-Za-z0-9_\-]+"?\.)?"?([A-Za-z0-9_\-]+)"?\s'
    r'|\bdelete\s+from\s+(?:"?[A-Za-z0-9_\-]+"?\.)?"?([A-Za-z0-9_\-]+)"?',
    re.IGNORECASE)
_CREATE_OR_REPLACE_TABLE_RE = re.compile(r"create\s+or\s+replace\s+(?:temp(?:orary)?\s+)?table\b", re.IGNORECASE)
_FIVM_CREATE_VIEW_RE = re.compile(r"sovra_create_incremental_view", re.IGNORECASE)
_FIVM_CREATE_VIEW_NAME_RE = re.compile(r"sovra_create_incremental_view(?:_recursive)?\s*\(\s*'([^']+)'", re.IGNORECASE)

_IDENT = r'(?:"([^"]+)"|([A-Za-z_][A-Za-z0-9_$]*))'
_ALTER_ADD_COLUMN_RE = re.compile(
    r"^\s*alter\s+table\s+(?:if\s+exists\s+)?"
    + _IDENT
    + r"\s+add\s+(?:column\s+)?(?:if\s+not\s+exists\s+)?"
    + _IDENT
    + r"\s",
    re.IGNORECASE,
)
_DDL_TABLE_RE = re.compile(
    r"^\s*(?:create|drop|alter)\s+(?:or\s+replace\s+)?"
    r"(?:temp\s+|temporary\s+|global\s+|local\s+)?(?:table|view)\s+"
    r"(?:if\s+(?:not\s+)?exists\s+)?" + _IDENT + r"(?=[\s(;]|$)",
    re.IGNORECASE,
)
_SCHEMA_CONTEXT_RE = re.compile(r"^\s*set\s+(schema|search_path)\b", re.IGNORECASE)
_COLUMN_SAFE_LEADING_RE = re.compile(
    r"^\s*(select|with|insert|update|delete|merge|pragma|set|reset|explain|describe|show|begin|"
    r"start|commit|checkpoint|install|load|analyze|vacuum)\b",
    re.IGNORECASE,
)
_CREATE_TABLE_PLAIN_RE = re.compile(
    r"^\s*create\s+(?:or\s+replace\s+)?(?:temp\s+|temporary\s+)?table\s+"
    r"(?:if\s+not\s+exists\s+)?" + _IDENT + r"\s*\(",
    re.IGNORECASE,
)

# Statement kinds (DuckDB's parser classification) that can change table rows.
# COPY counts only in its FROM direction, decided from the text.
_WRITING_STATEMENT_TYPES = frozenset(
    {"INSERT", "UPDATE", "DELETE", "MERGE_INTO", "COPY_DATABASE", "EXECUTE"}
)
_TEXT_WRITE_KEYWORDS = ("insert", "update", "delete", "merge", "execute")

# Statement kinds whose result has no rows to fetch: a due checkpoint may run
# after them without replacing a result the caller still reads.
_ROWLESS_STATEMENT_TYPES = frozenset({"ALTER", "CREATE", "DROP", "TRANSACTION"})
_GENERATED_RE = re.compile(r"\bgenerated\b", re.IGNORECASE)
_ALTER_TABLE_RE = re.compile(r"^\s*alter\s+table\b", re.IGNORECASE | re.MULTILINE)


# Statement kinds that leave the set of tables and views every connection
# sees as it was; any other statement (and any text DuckDB cannot split)
# moves the table-set generation on.
_TABLE_SET_NEUTRAL_KINDS = frozenset({"SELECT", "INSERT", "UPDATE", "DELETE", "MERGE_INTO", "EXPLAIN"})
# Forwarded connection methods that only read results.
_TABLE_SET_NEUTRAL_FORWARDS = frozenset({
    "description", "df", "fetch_arrow_table", "fetch_df", "fetch_df_chunk", "fetch_record_batch", "fetchall",
    "fetchdf", "fetchmany", "fetchnumpy", "fetchone", "pl", "rowcount", "to_arrow_table", "arrow",
    "to_arrow_reader", "fetch_arrow_reader", "complete", "abort",
})
# The calls that make or drop a registration (a temporary view of the caller's connection alone).
_REGISTRATIONS = frozenset({"register", "unregister"})


def _moves_table_set(statements):
    if statements is None:
        return True
    for kind, _ in statements:
        if kind not in _TABLE_SET_NEUTRAL_KINDS:
            return True
    return False


# A statement that makes or drops a temporary table of the connection it runs on, reading no function of an
# extension's but the kept solve rows (others may write tables through the extension's own connection).
_TEMPORARY_TABLE_DDL_RE = re.compile(
    r"\s*(?:CREATE\s+(?:OR\s+REPLACE\s+)?TEMP(?:ORARY)?\s+TABLE\b|DROP\s+TABLE\s+(?:IF\s+EXISTS\s+)?temp\s*\.)",
    re.IGNORECASE)
_ANY_EXTENSION_CALL_RE = re.compile(r"\b(?:sovra|tabfm)_\w+\s*\(", re.IGNORECASE)
# The extension's functions a write may read from that change nothing: the rows a solve kept, and their
# values looked up by key.
_READS_KEPT_ROWS = ("sovra_solution_rows", "sovra_solution_value")


def _temporary_tables_only(statements):
    """Whether every one of ``statements`` makes or drops a temporary table and does nothing else: such
    tables are the connection's own, which no other connection (the data version's reads included)
    sees."""
    if not statements:
        return False
    for kind, text in statements:
        if kind not in ("CREATE", "DROP") or not _TEMPORARY_TABLE_DDL_RE.match(text):
            return False
        if any(not call.lower().startswith(_READS_KEPT_ROWS) for call in _ANY_EXTENSION_CALL_RE.findall(text)):
            return False
    return True


# Statement kinds that read rows only, unless they call one of the extension's
# functions (some of which write tables through its own connection). EXPLAIN
# is not one: EXPLAIN ANALYZE runs the statement it explains.
_DATA_NEUTRAL_KINDS = frozenset({"SELECT"})
# The extension's calls that only read: a compiled tree's rows, a compile, the compile flags.
_READ_ONLY_EXTENSION_CALLS = (
    'SELECT * FROM "sovra_query_',
    "SELECT sovra_compile_ast(",
    "SELECT sovra_last_compile_was_contradiction()",
    "SELECT sovra_asserted_key_compile_count()",
)


def _parses_as_one(con, text):
    """1 when DuckDB's parser on ``con`` splits ``text`` into exactly one statement (splitting takes no
    transaction number), else 0."""
    try:
        return 1 if len(con.extract_statements(text)) == 1 else 0
    except Exception as exc:
        if is_interrupt_error(exc):
            raise
        return 0


# A CREATE TABLE or DROP TABLE of one table named alone (in the connection's current schema), which
# changes the definition of no other table or view: no CASCADE, no foreign key, no extension call.
_SCRATCH_TABLE_RE = re.compile(
    r"\s*(?:create\s+(?:or\s+replace\s+)?table\s+(?:if\s+not\s+exists\s+)?|drop\s+table\s+(?:if\s+exists\s+)?)"
    r'(?:"([^".]+)"|([A-Za-z_][A-Za-z0-9_]*))(?=[\s(;]|$)\s*',
    re.IGNORECASE)
_SCRATCH_DROP_TAIL_RE = re.compile(r"(?:restrict\s*)?;?\s*$", re.IGNORECASE)
_SCRATCH_REFUSED_RE = re.compile(r"\breferences\b|\b(?:sovra|tabfm)_\w+", re.IGNORECASE)
_SCRATCH_TABLES = {}


def _scratch_table(statements, reading=False):
    """The table (lower-cased) a text of one statement makes, replaces or drops when it is a CREATE TABLE
    or DROP TABLE of one table of the connection's current schema that changes no other definition (see
    ``_SCRATCH_TABLE_RE``), else None. ``reading`` False: only when it reads no table either (a DROP, or
    a CREATE with a list of columns rather than a query)."""
    if not statements or len(statements) != 1 or statements[0][0] not in ("CREATE", "DROP"):
        return None
    key = tuple(statements[0])
    found = _SCRATCH_TABLES.get(key, _UNREAD)
    if found is _UNREAD:
        found = _remember_text(_SCRATCH_TABLES, key, _read_scratch_table(*key))
    if found is None or (not reading and not found[1]):
        return None
    return found[0]


def _read_scratch_table(kind, text):
    """(table, whether the statement reads no table) for ``_scratch_table``, or None."""
    body = _strip_leading_comments(text)
    matched = _SCRATCH_TABLE_RE.match(body)
    if matched is None or _SCRATCH_REFUSED_RE.search(body) is not None:
        return None
    if (kind == "DROP") != (_leading_word(body) == "drop"):
        return None
    rest = body[matched.end():]
    if kind == "DROP" and not _SCRATCH_DROP_TAIL_RE.match(rest):
        return None
    if kind == "CREATE" and not (rest.startswith("(") or _leading_word(rest) == "as"):
        return None
    name = (matched.group(1) or matched.group(2)).lower()
    if not _PLAIN_TABLE_NAME.fullmatch(name):
        return None
    return name, kind == "DROP" or rest.startswith("(")


_EXTENSION_CALL_RE = re.compile(r"\bsovra_\w*\s*\(", re.IGNORECASE)
_PLAIN_TABLE_NAME = re.compile(r"[a-z_][a-z0-9_]*")


# The stamp every graph call of the package states. The extension reads again a graph kept at
# another stamp than the call's (how a caller by hand says it wrote); the package's stamp never
# changes, so its calls rest on the extension's data version alone, which the proxy tells of every
# move before each statement of graph calls (``KeyChecks.before_graph_calls``).
_PACKAGE_GRAPH_STAMP = "'data-version'"


_COMPILING_RE = re.compile(r"sovra_query_|sovra_compile_ast|sovra_evaluate_datalog_rules", re.IGNORECASE)


def _may_change_data(statements):
    if statements is None:
        return True
    if len(statements) != 1 or len(statements[0][1]) > _SCAN_MEMO_TEXT:
        return _statements_change_data(statements)
    # One statement, as nearly every text is: the answer is read off its text alone, and kept.
    statement = tuple(statements[0])
    found = _CHANGES_DATA.get(statement)
    if found is None:
        found = _statements_change_data(statements)
        if len(_CHANGES_DATA) >= _SCAN_MEMO_SIZE:
            _CHANGES_DATA.clear()
        _CHANGES_DATA[statement] = found
    return found


def _statements_change_data(statements):
    for kind, text in statements:
        if kind not in _DATA_NEUTRAL_KINDS:
            return True
        if text.lstrip().startswith(_READ_ONLY_EXTENSION_CALLS):
            continue
        if any(call.group(0).split("(")[0].strip().lower() not in _READ_ONLY_FUNCTIONS
               for call in _EXTENSION_CALL_RE.finditer(text)):
            return True
    return False


# What ``_may_change_data`` answered for the statements asked lately, by (kind, text).
_CHANGES_DATA = {}

# Extension functions that only read tables, wherever they stand in a SELECT.
_READ_ONLY_FUNCTIONS = frozenset({"sovra_graph_algorithm", "sovra_graph_reads", "sovra_edge_neighbours",
                                 "sovra_graph_rows_held", "sovra_graph_held_cell"})

# Compiled graph calls read their stamp from ``getvariable('sovra_data_generation')``: with one, the
# extension keeps the graph it read and reuses it while its data version says nothing it read moved. The
# proxy writes the stamp in place in the texts the package compiled (``compiled_graph_calls``), having
# told the data version of every move first; left alone it reads a variable that is never set, and every
# call reads its graph afresh.


def _unstamp_graph_tree(con, query):
    """Set the variable that the graph calls of a tree compiled in place read to NULL before a text that
    may itself change data, so that they read their graphs afresh.

    A tree that only reads leaves the variable as it is (unset, unless the caller set it by hand), so
    its graph calls read their graphs afresh too. The proxy never sets the package's stamp there: a
    session variable outlives the statement, and the compiled text of any graph query run afterwards
    on the same connection outside the proxy (the raw connection the model was given) would read the
    stamp and reuse a graph kept before writes the proxy never told the extension of.
    """
    if tree_holds_graph_call(query):
        con.execute("SET VARIABLE sovra_data_generation = NULL")


def _stamp_graph_reads(query, fresh):
    """``query`` with the package's stamp stated to its graph calls, when the package compiled it
    (``compiled_graph_calls.note_compiled``); any other text as it is.

    ``fresh`` is false for a text that may itself change data: its graph calls
    then read their graphs afresh.
    """
    return stamped(query, _PACKAGE_GRAPH_STAMP if fresh else "NULL")


# ---------------------------------------------------------------------------
# Literal-aware scanners
# ---------------------------------------------------------------------------


def _closing_quote(text, i):
    """Index of the quote that closes the one at `i` (a doubled quote is content), or None."""
    quote = text[i]
    n = len(text)
    i += 1
    while i < n:
        if text[i] == quote:
            if i + 1 < n and text[i + 1] == quote:
                i += 2
                continue
            return i
        i += 1
    return None


def _split_top_level_commas(text):
    """Split `text` at commas at parenthesis depth 0 outside single/double quotes."""
    items = []
    start = 0
    depth = 0
    i = 0
    n = len(text)
    while i < n:
        ch = text[i]
        if ch == "'" or ch == '"':
            close = _closing_quote(text, i)
            i = n if close is None else close
        elif ch == "(":
            depth += 1
        elif ch == ")":
            depth -= 1
        elif ch == "," and depth == 0:
            items.append(text[start:i])
            start = i + 1
        i += 1
    items.append(text[start:])
    return items


def _split_sql_tuple(text):
    """Items of the parenthesised tuple `text` opens with, or None."""
    if not text or text[0] != "(":
        return None
    depth = 0
    i = 0
    n = len(text)
    while i < n:
        ch = text[i]
        if ch == "'" or ch == '"':
            i = _closing_quote(text, i)
            if i is None:
                return None
        elif ch == "(":
            depth += 1
        elif ch == ")":
            depth -= 1
            if depth == 0:
                inner = text[1:i]
                if not inner.strip():
                    return []
                return _split_top_level_commas(inner)
        i += 1
    return None


def _unquote_sql_literal(token):
    """The value of one VALUES item: a paired quote removed, its doubling undone."""
    text = token.strip()
    if len(text) >= 2 and text[0] == text[-1] and text[0] in ("'", '"'):
        quote = text[0]
        return text[1:-1].replace(quote + quote, quote)
    return text


def _split_statements(sql):
    """Pieces of `sql` between semicolons at depth 0 outside literals."""
    if ";" not in sql:
        return [sql]
    pieces = []
    start = 0
    depth = 0
    i = 0
    search = _SPLIT_STOP_RE.search
    while True:
        # Jump to the next character that can matter: only these start a literal or move the depth.
        found = search(sql, i)
        if found is None:
            break
        i = found.start()
        ch = sql[i]
        if ch == "(":
            depth += 1
        elif ch == ")":
            depth -= 1
        elif ch == ";":
            if depth == 0:
                pieces.append(sql[start:i])
                start = i + 1
        else:
            span = _skip_literal(sql, i)
            if span is not None:
                i = span[0]
                continue
        i += 1
    pieces.append(sql[start:])
    return pieces


# The characters the scans stop at: quotes and ``$`` may start a literal, parentheses move the depth.
_SPLIT_STOP_RE = re.compile(r"[()'\";$]")


def _strip_leading_ctes(stmt):
    """`stmt` from its first top-level write keyword when it opens with WITH."""
    text = stmt.lstrip()
    if text[:4].lower() != "with":
        return stmt
    positions, complete = _scan_outside_literals(text)
    if not complete:
        return stmt
    for i, depth in positions:
        if depth != 0:
            continue
        for word in ("insert", "delete", "update", "merge"):
            if _word_at(text, i, word):
                return text[i:]
    return stmt


def _split_top_level_where(stmt):
    """(before_where, predicate, placeholders) for the first top-level WHERE."""
    positions, complete = _scan_outside_literals(stmt)
    placeholders = 0
    for i, depth in positions:
        ch = stmt[i]
        if ch == "?":
            placeholders += 1
        elif depth == 0 and ch in ("w", "W") and _word_at(stmt, i, "where"):
            return (stmt[:i], stmt[i + 5:], placeholders)
    if not complete:
        return (None, None, 0)
    return (stmt, None, placeholders)


# What the statement road reads off a text alone, kept for the last few texts (the statements of a loop come
# back with the same text): see ``_remember_text``.
_UNREAD = object()
_TWO_COLUMN_WRITES = {}
_WRITE_TARGETS = {}
_RETURNING_TARGETS = {}
_PLAIN_READS = {}


def _remember_text(memo, key, value):
    text = key if isinstance(key, str) else key[1]
    if len(text) <= _SCAN_MEMO_TEXT:
        if len(memo) >= _SCAN_MEMO_SIZE:
            memo.clear()
        memo[key] = value
    return value


class _TextFacts:
    """What the statement road reads off a statement's text alone, for the checks it makes on every
    statement: whether the text sets the fixpoint cap (``settings``), whether the rules are settled
    before it (every text but a transaction's end, ``settles``), whether it may write (read off the
    text, ``may_write``), calls a catalog registration (``registers``), reads committed data only
    (``reads_committed``), is a model build's DDL that needs no registration flush
    (``schema_only_ddl``), compiles (``compiles``), changes which incremental views read a table
    (``view_registration``), makes one (``creates_view``) or names one at all (``names_view``), may feed
    or change one itself (``may_write_views``), clears the catalog (``clears``), what it does to the
    column cache (``column_steps``, see ``_track_column_schema``), whether it holds a graph call that
    reads the data generation (``graph_calls``, see ``_stamp_graph_reads`` and
    ``_unstamp_graph_tree``), and whether it may call a graph algorithm at all, with a stamp of its
    caller's own (``calls_graph``)."""

    __slots__ = ("settings", "settles", "may_write", "registers", "reads_committed", "schema_only_ddl",
                 "compiles", "view_registration", "creates_view", "names_view", "clears", "column_steps",
                 "tree_graph_calls", "may_write_views", "text", "calls_graph")

    def __init__(self, text):
        lowered = text.lower()
        self.settings = "sovra_max_fixpoint_iterations" in lowered
        self.names_view = "incremental_view" in lowered
        # Whether any of its statements can feed, load, make or change an incremental view itself (see
        # ``_FIVM_VIEW_WRITE_RE``): none can when the text names none of those calls.
        self.may_write_views = self.names_view or "sovra_fivm_" in lowered
        self.settles = not _TRANSACTION_CONTROL.match(text) or _OPENS_TRANSACTION.match(text) is not None
        self.may_write = _text_may_write(text)
        self.registers = _REGISTERS_RE.search(text) is not None
        self.reads_committed = reads_committed_data(text)
        self.schema_only_ddl = _is_schema_only_ddl(text)
        self.compiles = _COMPILING_RE.search(text) is not None
        self.view_registration = _FIVM_VIEW_REGISTRATION_RE.search(text) is not None
        self.creates_view = _FIVM_CREATE_VIEW_RE.search(text) is not None
        self.clears = next(_matches_outside_literals(_SOVRA_CLEAR_CATALOG_RE, text), None) is not None
        self.column_steps = _column_steps(text)
        self.text = text
        self.tree_graph_calls = tree_holds_graph_call(text)
        self.calls_graph = self.tree_graph_calls or calls_graph_algorithm(text)

    @property
    def registers_in_code(self):
        """Whether a catalog registration is called outside the text's string literals (``registers`` counts
        one a literal names as well)."""
        return self.registers and next(_matches_outside_literals(_REGISTERS_RE, self.text), None) is not None

    @property
    def graph_calls(self):
        # Asked each time: a text may be noted as compiled after its facts were read.
        return self.tree_graph_calls or stamp_places(self.text) is not None


_TEXT_FACTS = {}
# The last text's facts, whatever its length: a statement's road asks for them more than once.
_LAST_FACTS = [("", None)]


def _text_facts(text):
    """The ``_TextFacts`` of ``text`` (a str), kept for the last few texts."""
    last = _LAST_FACTS[0]
    if last[0] is text:
        return last[1]
    found = _TEXT_FACTS.get(text)
    if found is None:
        found = _remember_text(_TEXT_FACTS, text, _TextFacts(text))
    _LAST_FACTS[0] = (text, found)
    return found


def _column_steps(query_str):
    """What a text does to the column cache, statement by statement: ("added", table, column) for an
    ALTER TABLE ... ADD COLUMN, ("altered", name) for another ALTER of a table or view, ("table", name)
    for another DDL of one, ("all",) for a
    statement that may change any table's columns (it ends the steps)."""
    steps = []
    for piece in _split_statements(query_str):
        if not piece.strip():
            continue
        m = _ALTER_ADD_COLUMN_RE.match(piece)
        if m:
            steps.append(("added", m.group(1) or m.group(2), m.group(3) or m.group(4)))
            continue
        m = _DDL_TABLE_RE.match(piece)
        if m:
            # (an ALTER may give a column another type than the model declared)
            altered = piece.lstrip()[:5].lower() == "alter"
            steps.append(("altered" if altered else "table", m.group(1) or m.group(2)))
            continue
        if _SCHEMA_CONTEXT_RE.match(piece) or not _COLUMN_SAFE_LEADING_RE.match(piece):
            steps.append(("all",))
            break
    return tuple(steps)


# What ``_written_table`` answers for a statement that changes no data.
_READS_ONLY = object()
_WRITTEN_TABLES = {}


def _written_table(kind, text):
    """The table (lower-cased) one statement of DuckDB's split writes when it is a plain INSERT, UPDATE
    or DELETE of a named table calling nothing of the extension's, ``_READS_ONLY`` when it changes no
    data, else None."""
    if not _may_change_data([(kind, text)]):
        return _READS_ONLY
    if kind not in ("INSERT", "UPDATE", "DELETE") or any(
            not call.lower().startswith(_READS_KEPT_ROWS) for call in _EXTENSION_CALL_RE.findall(text)):
        return None
    target = _FIVM_TARGET_RE.match(text)
    if target is None:
        return None
    table = _unquote_name(target.group(3)).lower()
    return table if _PLAIN_TABLE_NAME.fullmatch(table) else None


def _write_targets(query_str):
    """(the tables a write names, whether it is an INSERT) for a text that opens with INSERT, UPDATE or
    DELETE (after its CTEs), else False."""
    body = _strip_leading_ctes(query_str).lstrip()
    if not _WRITE_STATEMENT_RE.match(body):
        return False
    tables = set()
    for m in _matches_outside_literals(_FIVM_ANY_WRITE_TARGET_RE, query_str):
        tables.add(m.group(1) or m.group(2) or m.group(3) or "")
    return frozenset(tables), _leading_word(body) == "insert"


def _returning_target(query_str):
    """(verb, table, schema) of a plain INSERT, UPDATE or DELETE whose rows a RETURNING appended to it can
    read back, else None."""
    m = _FIVM_TARGET_RE.match(query_str)
    if m is None:
        return None
    verb = m.group(1).split()[0].upper()
    table = _unquote_name(m.group(3))
    # A comment would swallow the appended RETURNING (a line comment) or
    # hide where the statement ends; such writes take the text path.
    if (_matches_any_outside_literals(_FIVM_DECLINE_RE, query_str)
            or _has_comment_or_returning_outside_literals(query_str)):
        return None
    if verb == "INSERT" and re.match(r"\s*INSERT\s+OR\s+REPLACE\b", query_str, re.IGNORECASE):
        return None
    return verb, table, m.group(2)
# The opening of a read whose column lists nothing needs to forget (see ``_track_column_schema``).
_PLAIN_READ_HEAD_RE = re.compile(r"\s*(?:select|with)\b", re.IGNORECASE)


def _names_only(read, tables):
    """Whether ``read`` (what ``_write_targets`` found in a text) names no table but ``tables`` (lower-cased)."""
    if not read:
        return read is False
    return all(not name or name.lower() in tables for name in read[0])


def _is_plain_read(text, statements):
    """Whether ``text`` is one SELECT (DuckDB's split says so) that names nothing of the extension's (no
    function, nor the catalog clear a mention of which is taken for one) and no incremental view: it
    changes no table, catalog entry, view or transaction, so a statement road has nothing to do after it
    but follow the views made through ``m.con``."""
    if statements is None or len(statements) != 1 or statements[0][0] != "SELECT":
        return False
    found = _PLAIN_READS.get(text)
    if found is None:
        lowered = text.lower()
        found = _remember_text(_PLAIN_READS, text, bool(
            _PLAIN_READ_HEAD_RE.match(text) and "sovra_" not in lowered and "incremental_view" not in lowered))
    return found


def defines_a_table_only(text):
    """Whether ``text`` is one CREATE TABLE with a column list and no query (``CREATE OR REPLACE TABLE t (a
    INT, CHECK (a > 0))``): it reads no table's rows, though DuckDB names the table it makes among those the
    text names."""
    pieces = [piece for piece in _split_statements(text) if _strip_leading_comments(piece)]
    if len(pieces) != 1:
        return False
    body = _strip_leading_comments(pieces[0])
    if _CREATE_TABLE_PLAIN_RE.match(body) is None:
        return False
    # The column list closes the statement: nothing (a query) follows it. (A parenthesis is listed at
    # the depth it opens, or that its closing leaves.)
    positions, complete = _scan_outside_literals(body)
    if not complete:
        return False
    opened = False
    for i, depth in positions:
        if body[i] == "(" and depth == 1:
            opened = True
        elif body[i] == ")" and depth == 0 and opened:
            return not body[i + 1:].strip().rstrip(";").strip()
    return False


def _is_schema_only_ddl(query_str):
    """True for the two DDL shapes of a model build that need no registration flush."""
    if _ALTER_ADD_COLUMN_RE.match(query_str):
        return True
    return _CREATE_TABLE_PLAIN_RE.match(query_str) is not None


def _strip_leading_comments(text):
    """`text` without leading whitespace and leading SQL comments."""
    while True:
        text = text.lstrip()
        if text.startswith("--"):
            nl = text.find("\n")
            if nl < 0:
                return ""
            text = text[nl + 1:]
        elif text.startswith("/*"):
            close = text.find("*/", 2)
            if close < 0:
                return ""
            text = text[close + 2:]
        else:
            return text


def _copy_reads_into_table(stmt):
    """For a COPY statement: False only when it clearly copies out (COPY ... TO)."""
    text = _strip_leading_comments(stmt)
    positions, complete = _scan_outside_literals(text)
    if not complete:
        return True
    for i, depth in positions:
        if depth != 0:
            continue
        if _word_at(text, i, "from"):
            return True
        if _word_at(text, i, "to"):
            return False
    return True


def _leading_word(text):
    m = re.match(r"[A-Za-z_]+", text)
    return m.group(0).lower() if m else ""


# A parenthesis opening on a write: only a common table expression holds one (DuckDB runs it to
# completion whatever the statement around it is, a SELECT's too).
_CTE_WRITE_RE = re.compile(r"\(\s*(?:insert|update|delete|merge)\b", re.IGNORECASE)
_CTE_WRITES = {}


def _holds_cte_write(text):
    """Whether ``text`` may hold a write inside a WITH clause (read off the text, outside literals)."""
    found = _CTE_WRITES.get(text)
    if found is None:
        found = _remember_text(_CTE_WRITES, text, next(_matches_outside_literals(_CTE_WRITE_RE, text), None)
                               is not None)
    return found


def _text_may_write(sql):
    """Text-only classification used when DuckDB's parser cannot split the text."""
    if _holds_cte_write(sql):
        return True
    for piece in _split_statements(sql):
        body = _strip_leading_comments(piece)
        if not body:
            continue
        body = _strip_leading_comments(_strip_leading_ctes(body))
        word = _leading_word(body)
        if word in _TEXT_WRITE_KEYWORDS:
            return True
        if word == "copy" and _copy_reads_into_table(body):
            return True
    return False


def _statements_may_write(statements, sql):
    """True when any statement of the text can change table rows.

    `statements` is DuckDB's own split of the text as (kind, text) pairs, or
    None when the text could not be split; then the text is classified by
    its leading keywords, comments and WITH clauses skipped.
    """
    if statements is None:
        return _text_may_write(sql)
    for kind, text in statements:
        if kind in _WRITING_STATEMENT_TYPES:
            return True
        if kind == "COPY" and _copy_reads_into_table(text):
            return True
    return False


def _is_rollback_statement(kind, text):
    if kind != "TRANSACTION":
        return False
    return _leading_word(_strip_leading_comments(text)) in ("rollback", "abort")


def _transaction_step(kind, text):
    """"begin", "commit" or "rollback" for a transaction statement, else None."""
    if kind != "TRANSACTION":
        return None
    word = _leading_word(_strip_leading_comments(text))
    return {"begin": "begin", "start": "begin", "commit": "commit", "end": "commit",
            "rollback": "rollback", "abort": "rollback"}.get(word)


# Statements that feed, load, make or change an incremental view themselves.
_FIVM_VIEW_WRITE_RE = re.compile(r"sovra_fivm_propagate|sovra_fivm_load|incremental_view", re.IGNORECASE)
_COPY_INTO_RE = re.compile(r"\s*COPY\s+(?:(" + _FIVM_NAME + r")\s*\.\s*)?(" + _FIVM_NAME + r")(?=[\s(;]|$)",
                           re.IGNORECASE)


# Text path: plain INSERT ... VALUES and DELETE pinning every column, read off
# the statement text when the RETURNING capture declines it.
_TEXT_INSERT_HEAD_RE = re.compile(
    r"INSERT\s+INTO\s+(" + _FIVM_NAME + r")\s*(?:\(([^()]*)\)\s*)?VALUES\s*(?=\()", re.IGNORECASE)
_TEXT_DELETE_HEAD_RE = re.compile(
    r"DELETE\s+FROM\s+(" + _FIVM_NAME + r")\s+WHERE\s", re.IGNORECASE)
_TEXT_LITERAL_RE = re.compile(
    r"\s*(?:'((?:[^']|'')*)'(?!')|([+-]?(?:\d+\.?\d*|\.\d+)(?:[eE][+-]?\d+)?)(?![\w.])"
    r"|(NULL|TRUE|FALSE)(?!\w)|(\?))\s*", re.IGNORECASE)
_TEXT_EQUALITY_HEAD_RE = re.compile(r"\s*(" + _FIVM_NAME + r")\s*=", re.IGNORECASE)
_TEXT_AND_RE = re.compile(r"AND(?!\w)", re.IGNORECASE)
_TEXT_NAME_RE = re.compile(_FIVM_NAME)
_NUMERIC_TYPE_RE = re.compile(
    r"(?:U?(?:TINY|SMALL|BIG|HUGE)?INT(?:EGER)?|INT[1248]|DOUBLE|FLOAT[48]?|REAL|DECIMAL|NUMERIC)\b", re.IGNORECASE)


def _text_literal(text, pos, params, used):
    """(value, end, used) of the literal or "?" at `pos`, or None when it is anything else."""
    m = _TEXT_LITERAL_RE.match(text, pos)
    if m is None:
        return None
    quoted, number, word, placeholder = m.groups()
    if quoted is not None:
        value = quoted.replace("''", "'")
    elif number is not None:
        if "e" in number.lower():
            value = float(number)
        elif "." in number:
            from decimal import Decimal

            value = Decimal(number)
        else:
            value = int(number)
    elif word is not None:
        value = {"null": None, "true": True, "false": False}[word.lower()]
    else:
        if used >= len(params):
            return None
        value = params[used]
        used += 1
    return value, m.end(), used


def _text_tail_is_plain(tail):
    """True when what follows the written rows is only a RETURNING clause, comments or semicolons."""
    rest = _strip_leading_comments(tail)
    while rest.startswith(";"):
        rest = _strip_leading_comments(rest[1:])
    return not rest or _word_at(rest, 0, "returning")


def _text_parse_insert(text, params):
    """(table, column names or None, rows of values) of a plain INSERT ... VALUES, or None."""
    m = _TEXT_INSERT_HEAD_RE.match(text)
    if m is None:
        return None
    columns = None
    if m.group(2) is not None:
        columns = []
        for item in _split_top_level_commas(m.group(2)):
            name = item.strip()
            if not _TEXT_NAME_RE.fullmatch(name):
                return None
            columns.append(_unquote_name(name))
    rows, pos, used = [], m.end(), 0
    while True:
        if pos >= len(text) or text[pos] != "(":
            return None
        pos += 1
        row = []
        while True:
            item = _text_literal(text, pos, params, used)
            if item is None:
                return None
            value, pos, used = item
            row.append(value)
            if pos < len(text) and text[pos] == ",":
                pos += 1
                continue
            if pos < len(text) and text[pos] == ")":
                pos += 1
                break
            return None
        rows.append(row)
        rest = len(text) - len(text[pos:].lstrip())
        if rest < len(text) and text[rest] == ",":
            pos = rest + 1
            while pos < len(text) and text[pos].isspace():
                pos += 1
            continue
        break
    if used != len(params) or not _text_tail_is_plain(text[pos:]):
        return None
    return _unquote_name(m.group(1)), columns, rows


def _text_parse_delete(text, params):
    """(table, {lower-cased column: value}) of a DELETE whose WHERE is a conjunction of equalities."""
    m = _TEXT_DELETE_HEAD_RE.match(text)
    if m is None:
        return None
    pinned, pinned_kinds, pos, used = {}, {}, m.end(), 0
    while True:
        head = _TEXT_EQUALITY_HEAD_RE.match(text, pos)
        if head is None:
            return None
        column = _unquote_name(head.group(1)).lower()
        item = _text_literal(text, head.end(), params, used)
        if item is None or column in pinned:
            return None
        typed = item[2] == used and not isinstance(item[0], str) and item[0] is not None
        if typed:
            # A number or truth value written in the text compares by its own
            # type: the column must hold that kind, or DuckDB casts the column.
            pinned_kinds[column] = "BOOLEAN" if isinstance(item[0], bool) else "NUMBER"
        pinned[column], pos, used = item
        conj = _TEXT_AND_RE.match(text, pos)
        if conj is None or pos == 0 or not text[pos - 1].isspace():
            break
        pos = conj.end()
        if pos >= len(text) or not text[pos].isspace():
            return None
    if used != len(params) or not _text_tail_is_plain(text[pos:]):
        return None
    return _unquote_name(m.group(1)), pinned, pinned_kinds


def _fivm_text(value):
    """A written value as the text the extension reads (its column type decides the comparison)."""
    if isinstance(value, bool):
        return "true" if value else "false"
    return str(value)


# DuckDB's split of the texts run lately: (kind, statement) pairs of a text its own parser accepted. The split
# is the parser's alone (no table, setting or extension is read: an extension's parser is asked only for a
# text DuckDB's refuses, and a refused text is never kept), so a text keeps its split. Long texts (literal
# rows, which rarely come twice) are not kept.
_SPLITS = {}
_SPLITS_KEPT = 512
_SPLIT_TEXT_LIMIT = 4096
_SPLITS_LOCK = threading.Lock()


def _remember_split(text, split):
    if not isinstance(text, str) or len(text) > _SPLIT_TEXT_LIMIT:
        return
    with _SPLITS_LOCK:
        if len(_SPLITS) >= _SPLITS_KEPT:
            _SPLITS.clear()
        _SPLITS[text] = split
