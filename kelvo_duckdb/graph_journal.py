"""The rows a write of the model's connection adds to and takes from the tables a graph or the rules read.

A graph call keeps the graph it read (see the extension's graph functions).
Without more, the next call after any write to its edge tables reads the
whole graph again. For a plain write through ``m.con`` to one table a graph
reads (a one-row INSERT ... VALUES, an UPDATE or DELETE with a plain WHERE),
the proxy runs the statement with its rows read back (the rows as they were,
for an UPDATE, read just before it) and announces them to the extension with
the table's generation before and after the write (``sovra_graph_journal``).
The write's own transaction tells the extension first that it begins
(``sovra_graph_write_begins``): a graph read between the two by any
connection of the database may hold the write's rows or not, and does not
follow it. A kept graph then follows an unbroken chain of such announcements
from the data version it was read at to its edge tables' last move; any write
the proxy did not announce (another statement form, a load, rules, a
transaction, a write from outside the proxy) leaves a gap in the chain or moves
every table, and the graph is read afresh.

The write runs in a transaction of its own that asks its number, and the
announcement asks its own, so the numbers from the write to the announcement
are claimed as the package's (``claim_numbers``) when nothing else can lie
among them: the data version's chain of probes then goes on past the write.
Where every statement takes one number and a commit none (DuckDB 2), an INSERT
or DELETE, which reads no rows before it, runs its begin and itself in
autocommit instead, a statement each, and claims the two numbers they take.
Where every statement takes one number and a commit none (DuckDB 2), the
announcement is the statement that answers the caller's row count on the
write's connection (``announce_counting``): its number is claimed unasked.
Where a kept graph holds the rows of the table an UPDATE writes (the extension's held edge rows, one a
key), the UPDATE reads no rows before it on DuckDB 2: its begin asks whether they are held, and it runs as
written in autocommit with the rows as they were, and their hashes, taken from them in its RETURNING list
(``_run_from_held_rows``).
A table the rules read and no graph reads takes the same road: the next call
evaluates the rules over the write the proxy ran, without reading the whole
database first, and names the table to the extension with the number its
begin answered (``sovra_tables_moved``): where that announcement is the
table's last move, the rules' key checks read only the announced rows.
"""

from __future__ import annotations

import re

import duckdb

from kelvo_duckdb.interrupts import is_interrupt_error
from kelvo_duckdb.statement_results import begin_own, parsed, roll_back_through_interrupts
from kelvo_duckdb.model_state import kept_of
from kelvo_duckdb.statement_scan import (_FIVM_DECLINE_RE, _FIVM_FROM_RE, _FIVM_TARGET_RE, _PARAM_RE,
                                         _has_comment_or_returning_outside_literals, _matches_any_outside_literals,
                                         _matches_outside_literals, _scan_outside_literals, _trim_statement,
                                         _unquote_name, _update_parts, _word_at)

# Writes of more rows than this are not announced: the next call reads the graph afresh.
ROW_LIMIT = 10000

# The transaction numbers the count statement the proxy answers a captured write with takes (see
# ``claim_numbers``): from DuckDB 2 on every statement takes one.
_COUNT_SPAN = 1 if int(duckdb.__version__.split(".")[0]) >= 2 else 0

# Whether a commit takes no transaction number (DuckDB 2 on; see data_version).
_COMMITS_UNNUMBERED = _COUNT_SPAN == 1

# How the read of an UPDATE's rows before it is bounded. DuckDB 2 runs a scan under a LIMIT on every thread
# and stops it once it has the rows. DuckDB 1.5 runs it on one thread, in the table's order, in a table an
# UPDATE has changed (at two threads, 3.1 against 1.6 ms over a million rows: most of the write's time), and
# streams a result as it is fetched: there the fetch bounds the read, and the scan runs as any other does.
_OLD_ROWS_LIMIT = " LIMIT " + str(ROW_LIMIT + 1) if int(duckdb.__version__.split(".")[0]) >= 2 else ""

# The write's own transaction asks its number and tells the extension the write begins (see ``run``).
_BEGINS = "SELECT txid_current(), sovra_graph_write_begins(?)"

# Functions whose value differs between the read of an UPDATE's rows and the UPDATE itself.
_VOLATILE_RE = re.compile(r"\b(?:random|uuid|gen_random_uuid|uuidv4|uuidv7|now|current_\w+|get_current_\w+|"
                          r"nextval|currval|setseed|txid_current|transaction_timestamp)\s*\(", re.IGNORECASE)


def graph_tables(model):
    """The lower-cased names of the tables the model's graphs read their edges from: each edge concept's
    own table and the bridges of its relationships."""
    tables = set()
    for concept in list(kept_of(model).graph_edge_concepts or ()):
        name = getattr(concept, "table_name", None)
        if name:
            tables.add(str(name).lower())
        for prop in list(getattr(concept, "properties", {}).values()):
            bridge = getattr(getattr(prop, "mapped_to", None), "table_name", None)
            if bridge:
                tables.add(str(bridge).lower())
    return tables


def _quote(name):
    return '"' + str(name).replace('"', '""') + '"'


def _literal(value):
    return "NULL" if value is None else "'" + str(value).replace("'", "''") + "'"


class Plan:
    """One write to announce: its verb, table and the parts an UPDATE's rows are read with."""

    __slots__ = ("verb", "table", "name", "alias", "where", "where_params", "set_part", "set_params", "columns",
                 "before", "moved_to", "rows", "count", "removed", "added", "number", "announced", "watched",
                 "graph", "begun", "counting", "span")

    def __init__(self, verb, table, name, alias=None, where=None, where_params=(), set_part=None, set_params=()):
        self.verb, self.table, self.name, self.alias = verb, table, name, alias
        self.where, self.where_params = where, list(where_params)
        # An UPDATE's SET list and its parameters (see ``_by_row_ids``).
        self.set_part, self.set_params = set_part, list(set_params)
        self.columns = None
        self.before = self.moved_to = None
        self.rows = None
        self.count = 0
        self.removed = self.added = ()
        # The transaction numbers the write's own transaction and the announcement asked (see ``run``).
        self.number = self.announced = None
        # The numbers the write took from ``number`` on, when not those of one transaction of its own
        # (``DataVersion.committed_span``): two where its begin and its statement ran in autocommit.
        self.span = None
        self.watched = 0
        # Whether a kept graph reads the table (else only the rules do).
        self.graph = True
        # What the extension answered when it heard the write begin (``run``), for the announcement to name.
        self.begun = None
        # The connection the write ran on, when the announcement answers the caller's count there
        # (``announce_counting``).
        self.counting = None


def capture_plan(proxy, statements, text, args, kwargs, tables):
    """The Plan for a statement whose written rows a kept graph can follow, else None."""
    model = proxy.model
    if (model is None or not tables or len(tables) != 1 or statements is None or len(statements) != 1
            or kwargs):
        return None
    table = next(iter(tables))
    graph = followed_by_graphs(model, table)
    if not graph and not followed_by_rules(model, table, proxy):
        return None
    kind, statement = statements[0]
    if kind not in ("INSERT", "UPDATE", "DELETE"):
        return None
    statement = _trim_statement(statement)
    if (_has_comment_or_returning_outside_literals(statement)
            or _matches_any_outside_literals(_FIVM_DECLINE_RE, statement)):
        return None
    target = _FIVM_TARGET_RE.match(statement)
    if target is None or target.group(2) is not None and _unquote_name(target.group(2)).lower() != "main":
        return None
    verb = target.group(1).split()[0].upper()
    if verb == "INSERT" and not re.match(r"\s*INSERT\s+INTO\b", statement, re.IGNORECASE):
        return None  # INSERT OR REPLACE / OR IGNORE: which rows went is not read back
    if args and not (len(args) == 1 and isinstance(args[0], (list, tuple))):
        return None
    params = list(args[0]) if args else []
    name = (_quote("main") + "." if target.group(2) else "") + _quote(_unquote_name(target.group(3)))
    if verb == "INSERT":
        rest = statement[target.end():]
        if not re.match(r"\s*(?:\([^()]*\)\s*)?VALUES\s*\(", rest, re.IGNORECASE):
            return None  # INSERT ... SELECT, a frame: a load, read afresh
        return _followed(Plan(verb, table, name), graph)
    if _VOLATILE_RE.search(statement) or re.search(r"\bUSING\b", statement, re.IGNORECASE):
        return None
    if verb == "DELETE":
        return _followed(Plan(verb, table, name), graph)
    update = _update_parts(statement)
    if update is None:
        return None
    alias, set_part, where = update
    if _matches_any_outside_literals(_FIVM_FROM_RE, set_part):
        return None
    set_params = sum(1 for _ in _matches_outside_literals(_PARAM_RE, set_part))
    where_params = sum(1 for _ in _matches_outside_literals(_PARAM_RE, where or ""))
    if set_params + where_params != len(params):
        return None
    alias = _unquote_name(alias) if alias else None
    return _followed(Plan(verb, table, name, alias, where, params[set_params:], set_part, params[:set_params]),
                     graph)


def _followed(plan, graph):
    plan.graph = graph
    return plan


def followed_by_graphs(model, table):
    """Whether a kept graph of ``model`` reads ``table`` (a lower-cased name)."""
    return bool(kept_of(model).graph_edge_concepts) and table in graph_tables(model)


def followed_by_rules(model, table, proxy=None):
    """Whether the rules of ``model`` read ``table`` (a lower-cased name); ``proxy``: the connection proxy
    whose statement asks, which works the tables out once per statement (see ``rules_read``)."""
    if not getattr(model, "__dict__", {}).get("datalog_rules"):
        return False
    if proxy is not None:
        read = proxy.rules_read(model)
    else:
        from kelvo_duckdb.derived_reads import tables_read_by_rules

        read = tables_read_by_rules(model)
    return read is not None and table in read


def table_columns(proxy, plan):
    """The table's columns as first looked up, or None when a temporary table of the caller's connection
    shadows it. The rows a write returns are read with the columns the statement itself finds (see
    ``_row_texts``); these tell only whether a column is called rowid or as the row."""
    memo = proxy.graph_journal_columns
    if plan.table not in memo:
        cursor = proxy.thread_connection().cursor()

        def look_up():
            temporary = cursor.execute(
                "SELECT count(*) FROM duckdb_tables() WHERE temporary AND lower(table_name) = ?",
                [plan.table]).fetchone()[0]
            return None if temporary else cursor.execute(
                "SELECT column_name, data_type FROM duckdb_columns() WHERE database_name = current_database() "
                "AND schema_name = 'main' AND lower(table_name) = ? ORDER BY column_index", [plan.table]).fetchall()

        try:
            # A link of the data version's chain, so the first write to a table does not end it.
            found = proxy.data_version().read_alone_on_new_cursor(cursor, look_up)
        finally:
            cursor.close()
        memo[plan.table] = None if found is None else [row[0] for row in found]
        memo[(plan.table, "types")] = None if found is None else [row[1] for row in found]
    return memo[plan.table]


def prepare(proxy, plan):
    """Before the write: what running and announcing it needs that is looked up once (the table's
    columns, the announcement's cursor and its connection's id), each in a transaction the data version
    takes as the chain's next link, so the numbers from the write to its announcement are the write's
    own alone (see ``claim_numbers``) the first time too."""
    table_columns(proxy, plan)
    if proxy.graph_journal_cursor is None:
        version = proxy.data_version()
        cursor = proxy.raw_connection.cursor()
        version.read_alone_on_new_cursor(cursor, lambda: version.claim(cursor))
        proxy.graph_journal_cursor = cursor


def run(proxy, con, plan, statement, query, args, kwargs):
    """Run the write with its rows read back into ``plan``; returns None then, or the statement's own
    result when it ran as written (nothing to announce)."""
    columns = table_columns(proxy, plan)
    if not columns:
        return proxy.run_in_callers_scope(con.execute, (query,) + args, kwargs)
    texts = _row_texts(proxy, plan, columns)
    alone = _COMMITS_UNNUMBERED and proxy.transaction_watch.in_autocommit_alone(con)
    if plan.verb != "UPDATE" and alone:
        return _run_in_autocommit(proxy, con, plan, statement, query, args, kwargs, texts)
    begun = None
    if alone and _held_types(proxy, plan, columns) is not None:
        number, plan.begun, key = con.execute(parsed(con, _BEGINS_HELD), [plan.table, plan.table]).fetchone()
        if key is not None and _pins_key(plan, key):
            ran = _run_from_held_rows(proxy, con, plan, statement, query, args, kwargs, texts, columns, key, number)
            if ran is not _NOT_HELD:
                return ran
        else:
            # The write's begin is told: the transaction below reads the rows as they were, as ever.
            begun = number
    # One transaction that asks its number first: an UPDATE's rows are read in the snapshot it writes
    # in, and the numbers it takes are the write's own (see ``announce``).
    begin_own(con, refusal_raises=True)
    try:
        # The extension hears of the write before it runs: a graph read from here to the announcement,
        # by any connection, may hold its rows or not, and does not follow it (see ``announce``); the
        # rules' key checks read the rows the announcement hands over only when the table moved by
        # nothing else since its begin.
        if begun is None:
            number, plan.begun = con.execute(parsed(con, _BEGINS), [plan.table]).fetchone()
        else:
            # Its begin and this transaction, each in autocommit, take a number each.
            number, plan.span = begun, 2
        old = []
        written = (statement + " RETURNING " + texts,) + args
        if plan.verb == "UPDATE":
            by_ids = _by_row_ids(plan, columns)
            target = plan.name + (" AS " + _quote(plan.alias) if plan.alias else "")
            sql = "SELECT " + texts + (", rowid" if by_ids else "") + " FROM " + target
            if plan.where:
                sql += " WHERE " + plan.where
            try:
                if _OLD_ROWS_LIMIT:
                    old = con.execute(sql + _OLD_ROWS_LIMIT, plan.where_params).fetchall()
                else:
                    old = con.execute(sql, plan.where_params).fetchmany(ROW_LIMIT + 1)
                # A column called rowid, added since the columns were looked up, is what "rowid" read.
                by_ids_kept = by_ids and all(d[0].lower() != "rowid" for d in con.description[:-2])
            except duckdb.Error as exc:
                if is_interrupt_error(exc):
                    raise
                old = None
            if old is None or len(old) > ROW_LIMIT:
                _roll_back(con)
                return proxy.run_in_callers_scope(con.execute, (query,) + args, kwargs)
            if by_ids_kept and len(old) <= _ROW_ID_LIMIT:
                # The rows just read, by their row ids: in the same transaction the WHERE picks these and
                # no others, and DuckDB finds them without scanning the table again.
                ids = ", ".join(str(int(row[-1])) for row in old) or "NULL"
                written = ("UPDATE " + target + " SET " + plan.set_part + " WHERE rowid IN (" + ids
                           + ") RETURNING " + texts, plan.set_params)
            if by_ids:
                old = [row[:-1] for row in old]
        try:
            # Plain: a name it cannot find fails it here, and the statement runs as written below, where
            # DuckDB finds the caller's own variables.
            con.execute(*written, **kwargs)
        except (duckdb.BinderException, duckdb.ParserException, duckdb.CatalogException):
            # Refused before anything ran (a name the caller's own variables may hold: a DataFrame): run it as
            # written (its own error, if any, reaches the caller).
            _roll_back(con)
            return proxy.run_in_callers_scope(con.execute, (query,) + args, kwargs)
        # The table's columns as the statement found them (its texts name every one, see ``_row_texts``).
        columns = [d[0] for d in con.description[:-1]]
        new = con.fetchmany(ROW_LIMIT + 1)
        many = len(new) > ROW_LIMIT
        count = len(new) + (len(con.fetchall()) if many else 0)
        con.execute(parsed(con, "COMMIT"))
    except BaseException:
        _roll_back(con)
        raise
    plan.number = number
    _note_rows(plan, old, new, many, count, columns)
    return None


# The begin of an UPDATE the kept graph's held rows may answer the rows as they were for (see
# ``_run_from_held_rows``): with its number, the key column they are held by (NULL: none holds them so).
_BEGINS_HELD = "SELECT txid_current(), sovra_graph_write_begins(?), sovra_graph_rows_held(?)"

# ``_run_from_held_rows`` found the rows as they were not held, and changed nothing.
_NOT_HELD = object()

# The types whose text DuckDB casts back to the same value, of the columns an old row's hash is made of.
_EXACT_TYPES = frozenset({"VARCHAR", "TINYINT", "SMALLINT", "INTEGER", "BIGINT", "HUGEINT", "UTINYINT", "USMALLINT",
                          "UINTEGER", "UBIGINT", "UHUGEINT"})

_NAME = r'(?:"(?:[^"]|"")+"|[A-Za-z_][A-Za-z0-9_$]*)'
_SET_TARGET_RE = re.compile(r"\s*(" + _NAME + r")\s*=(?!=)")
_KEY_VALUE = r"(?:\?|'(?:[^']|'')*'|-?[0-9]+)"
_PIN_RE = re.compile(r"\s*(?:(" + _NAME + r")\s*\.\s*)?(" + _NAME + r")\s*=\s*" + _KEY_VALUE + r"\s*$")
_PIN_REVERSED_RE = re.compile(r"\s*" + _KEY_VALUE + r"\s*=\s*(?:(" + _NAME + r")\s*\.\s*)?(" + _NAME + r")\s*$")


def _held_types(proxy, plan, columns):
    """The types of the table's columns, when the rows as they were of an UPDATE of it could come from a kept
    graph's held rows: every column of a type whose text casts back to its value, the row's hash that of
    all its columns (no generated column, none named as the row), and the SET list a list of plain
    assignments. Else None."""
    if plan.set_part is None or plan.where is None:
        return None
    types = proxy.graph_journal_columns.get((plan.table, "types"))
    if not types or len(types) != len(columns) or any(str(t).upper() not in _EXACT_TYPES for t in types):
        return None
    row = (plan.alias or plan.table).lower()
    if proxy.data_version().stored_of(plan.table) is not None or any(c.lower() == row for c in columns):
        return None
    return types if _set_targets(plan.set_part) is not None else None


def _outside_parts(text, word):
    """``text`` cut where ``word`` ("," or a keyword) stands outside literals and brackets; None when it
    cannot be scanned."""
    positions, complete = _scan_outside_literals(text)
    if not complete:
        return None
    parts, start = [], 0
    for i, depth in positions:
        if depth or i < start:
            continue
        if word == "," and text[i] == ",":
            parts.append(text[start:i])
            start = i + 1
        elif word != "," and text[i] in (word[0], word[0].upper()) and _word_at(text, i, word):
            parts.append(text[start:i])
            start = i + len(word)
    parts.append(text[start:])
    return parts


def _set_targets(set_part):
    """The lower-cased columns a SET list assigns, or None for one that is not plain ``column = value``
    items."""
    parts = _outside_parts(set_part, ",")
    if parts is None:
        return None
    targets = []
    for part in parts:
        match = _SET_TARGET_RE.match(part)
        if match is None:
            return None
        targets.append(_unquote_name(match.group(1)).lower())
    return targets


def _pins_key(plan, key):
    """Whether the UPDATE leaves the key column ``key`` as it is and its WHERE holds ``key = <value>`` among
    its conjuncts: every row it changes is the row of that one key (the held rows hold one a key), and the
    row's key after it names the row as it was."""
    targets = _set_targets(plan.set_part)
    if targets is None or key in targets:
        return False
    names = {(plan.alias or "").lower(), plan.table}
    for part in _outside_parts(plan.where, "and") or ():
        match = _PIN_RE.match(part) or _PIN_REVERSED_RE.match(part)
        if (match is not None and _unquote_name(match.group(2)).lower() == key
                and (match.group(1) is None or _unquote_name(match.group(1)).lower() in names)):
            return True
    return False


def _run_from_held_rows(proxy, con, plan, statement, query, args, kwargs, texts, columns, key, number):
    """``run`` of an UPDATE whose rows as they were a kept graph holds (DuckDB 2, a connection in autocommit
    that only the proxy runs statements on): after its begin, which asked whether they are held
    (``_BEGINS_HELD``, ``number`` its number), the UPDATE runs as written in autocommit and returns each
    row as it is and, from the rows held, as it was, with that row's hash as the data version sums it:
    two statements where the transaction takes five (BEGIN, the begin, the rows as they were, the UPDATE,
    COMMIT).

    The rows held are the table as the extension last followed it: the rows of the package's own writes
    announced since it read them, at a data version no other move of the table came after
    (``sovra_graph_held_cell`` refuses otherwise, and the UPDATE then fails whole and changes nothing). A
    write from elsewhere that the extension was not told of takes a number the write's claim does not
    count, so the next probe reads the database, whose sums then differ from those the rows held gave
    wherever the table differs from the graph that followed them: the table counts as changed, and the
    graph is read afresh. ``_NOT_HELD`` when the rows were not held so (nothing was written)."""
    types = proxy.graph_journal_columns[(plan.table, "types")]
    key_column = next((c for c in columns if c.lower() == key), None)
    if key_column is None:
        return _NOT_HELD
    cells = ["sovra_graph_held_cell(" + _literal(plan.table) + ", CAST(" + _quote(key_column) + " AS VARCHAR), "
             + _literal(c.lower()) + ")" for c in columns]
    old_hash = ("hash(struct_pack(" + ", ".join(_quote(c) + " := CAST(" + cell + " AS " + str(t).upper() + ")"
                                                for c, cell, t in zip(columns, cells, types)) + "))")
    try:
        con.execute(statement + " RETURNING " + texts + ", " + ", ".join(cells) + ", " + old_hash, *args, **kwargs)
    except (duckdb.BinderException, duckdb.ParserException, duckdb.CatalogException):
        # Refused before anything ran (see ``run``).
        return proxy.run_in_callers_scope(con.execute, (query,) + args, kwargs)
    except duckdb.Error as exc:
        if is_interrupt_error(exc):
            raise
        # The rows were not held as the write found them, or the write failed on its own: nothing was
        # written, and the transaction road runs it (and gives its own error).
        return _NOT_HELD
    width = len(columns)
    described = [d[0] for d in con.description]
    rows = con.fetchmany(ROW_LIMIT + 1)
    many = len(rows) > ROW_LIMIT
    count = len(rows) + (len(con.fetchall()) if many else 0)
    plan.number, plan.span = number, 2
    keys = [row[[c.lower() for c in columns].index(key)] for row in rows]
    if (len(described) != 2 * width + 2 or [d.lower() for d in described[:width]] != [c.lower() for c in columns]
            or len(set(keys)) != len(keys)):
        # Columns added since they were looked up, or two rows of one key (the rows held had one): the rows
        # as they were are not known, and the write is not announced (its table counts as changed).
        plan.count, plan.rows = count, None
        return None
    new = [row[:width + 1] for row in rows]
    old = [row[width + 1:] for row in rows]
    _note_rows(plan, old, new, many, count, described[:width])
    return None


def _run_in_autocommit(proxy, con, plan, statement, query, args, kwargs, texts):
    """``run`` of an INSERT or DELETE where every statement takes one number and a commit none (DuckDB 2), on
    a connection in autocommit that only the proxy runs statements on: the begin and the write each as a
    statement of its own, two where a transaction of the write's own takes four (BEGIN, the begin, the
    write, COMMIT).

    Neither reads rows before the write: what it added or took out is what it returns. Both run in the
    order the transaction ran them, so the extension hears of the write before anyone can read its rows.
    The write's ``execute`` runs it to its end and commits it (a commit that fails raises there), so the
    rows it returns are the committed ones. The two take consecutive numbers unless someone else took one
    between them; the claim is a count (``claim_numbers``), so the next probe then finds a number nobody
    claims and reads the database."""
    # The extension hears of the write before it runs (see ``run``).
    number, plan.begun = con.execute(parsed(con, _BEGINS), [plan.table]).fetchone()
    try:
        # Plain: a name it cannot find fails it here, and the statement runs as written below.
        con.execute(statement + " RETURNING " + texts, *args, **kwargs)
    except (duckdb.BinderException, duckdb.ParserException, duckdb.CatalogException):
        # Refused before anything ran, and nothing was written (see ``run``).
        return proxy.run_in_callers_scope(con.execute, (query,) + args, kwargs)
    columns = [d[0] for d in con.description[:-1]]
    new = con.fetchmany(ROW_LIMIT + 1)
    many = len(new) > ROW_LIMIT
    count = len(new) + (len(con.fetchall()) if many else 0)
    plan.number, plan.span = number, 2
    _note_rows(plan, [], new, many, count, columns)
    return None


def _note_rows(plan, old, new, many, count, columns):
    """Keep on ``plan`` what the write that ran changed: its row count, and unless it changed more rows than
    an announcement takes (``many``), its rows as they were (``old``) and as they are (``new``), each the
    texts of the table's ``columns`` and the row's hash."""
    plan.count = count
    if many:
        plan.rows = None
        return
    sign = "-1" if plan.verb == "DELETE" else "1"
    parts = ["(-1, " + ", ".join(_literal(v) for v in row[:-1]) + ")" for row in old]
    parts.extend("(" + sign + ", " + ", ".join(_literal(v) for v in row[:-1]) + ")" for row in new)
    plan.removed = [row[-1] for row in old] + ([row[-1] for row in new] if plan.verb == "DELETE" else [])
    plan.added = [] if plan.verb == "DELETE" else [row[-1] for row in new]
    plan.columns = ", ".join(_quote(c) for c in columns)
    plan.rows = ", ".join(parts)


def _row_texts(proxy, plan, columns):
    """What a write returns of each row it changed (and an UPDATE reads of its rows before): every column
    of the table as the statement finds it, as text, then the row's hash as the data version sums it.
    Both are bound where the statement runs, so an ALTER of the table by any connection since its columns
    were looked up changes nothing here. Only the hash of a table with a generated column (the data
    version hashes its stored columns alone), or with a column named as the row itself, names columns."""
    texts = "CAST(COLUMNS(*) AS VARCHAR), "
    stored = proxy.data_version().stored_of(plan.table)
    row = plan.alias or plan.table
    if stored is None and all(c.lower() != row.lower() for c in columns):
        return texts + "hash(" + _quote(row) + ")"
    return texts + "hash(struct_pack(" + ", ".join(_quote(c) + " := " + _quote(c) for c in stored or columns) + "))"


# An UPDATE of at most this many rows runs by the row ids its rows were read with (see ``_by_row_ids``).
_ROW_ID_LIMIT = 64


def _by_row_ids(plan, columns):
    """Whether an UPDATE can run by the row ids of the rows read before it: DuckDB 1.5 and 2.0 run an
    UPDATE ... RETURNING that picks its rows by a scan several times slower than one that picks them by
    row id. Only where the statement splits surely into its SET list and its WHERE: every parenthesis of
    each closed within it, its parameters all ``?``, and no column of the table called rowid."""
    if plan.set_part is None or any(c.lower() == "rowid" for c in columns):
        return False
    for part in (plan.set_part, plan.where or ""):
        depth = 0
        for match in _matches_outside_literals(_SPLIT_RE, part):
            token = match.group(0)
            if token.startswith("$"):
                return False
            depth += 1 if token == "(" else -1 if token == ")" else 0
            if depth < 0:
                return False
        if depth:
            return False
    return True


_SPLIT_RE = re.compile(r"[()]|\$\w*")


def _roll_back(con):
    # Also through an interrupt that lands on the ROLLBACK; a transaction an error already ended is none.
    roll_back_through_interrupts(con)


def announce(proxy, plan):
    """Tell the extension the rows of a write that ran; False when it could not be told.

    The announcement takes one number, kept in ``plan.announced``: where a commit takes none (DuckDB 2)
    it is one statement in autocommit, else a transaction of its own that asks its number and ends with
    ROLLBACK."""
    cursor = proxy.graph_journal_cursor
    try:
        if cursor is None:
            cursor = proxy.graph_journal_cursor = proxy.raw_connection.cursor()
            # Kept open for the package's own statements only.
            proxy.data_version().claim(cursor)
        # With it, how many numbers since the write's the extensions' idle watchers took (see data_version).
        watched = "".join(", " + name + "(" + str(int(plan.number)) + ", CAST(txid_current() AS BIGINT))"
                          for name in proxy.data_version().watchers) if plan.number is not None else ""
        # The rows go to the kept graphs and to the rules' key checks alike.
        sql = "SELECT txid_current(), sovra_graph_journal(?, ?, ?, ?, ?, ?)" + watched
        params = [plan.table, plan.before, plan.moved_to, plan.columns, plan.rows, str(plan.begun)]
        # Parsed once only while its text is fixed: a watcher's call names the write's number.
        sql = sql if watched else parsed(cursor, sql)
        if _COMMITS_UNNUMBERED:
            # One statement in autocommit: it takes one number, as a transaction that asks its number does,
            # and its commit takes none.
            row = cursor.execute(sql, params).fetchall()[0]
        else:
            begin_own(cursor, refusal_raises=True)
            try:
                row = cursor.execute(sql, params).fetchone()
            finally:
                if not roll_back_through_interrupts(cursor)[0]:
                    # A cursor whose transaction could not be ended is not used again.
                    proxy.graph_journal_cursor = None
        plan.announced, plan.watched = row[0], sum(row[2:])
        return True
    except Exception as exc:
        proxy.graph_journal_cursor = None
        plan.announced = None
        if is_interrupt_error(exc):
            raise
        return False


# ``Plan.announced`` of an announcement that answered the caller's count (its number is not read).
_COUNTED = "counted"


_ANNOUNCE_COUNTING = ('SELECT CAST(? AS BIGINT) AS "Count" FROM (SELECT sovra_graph_journal(?, ?, ?, ?, ?, ?) AS '
                      '"__sovra_announced") AS "__sovra_announcement" WHERE "__sovra_announced"')


def announce_counting(proxy, plan, con):
    """Tell the extension the rows of a write that ran, in the statement that answers the caller's count
    on ``con``, the connection the write ran on (DuckDB 2, where every statement takes one number and a
    commit none): the write's statement or transaction and this one take the numbers from the write's
    on, with nothing of the package's between. The result the caller gets (one row, "Count"), or None
    when it could not be told (the caller's count is then answered alone)."""
    params = [plan.count, plan.table, plan.before, plan.moved_to, plan.columns, plan.rows, str(plan.begun)]
    try:
        # A one-row result: DuckDB has run the whole statement when ``execute`` returns.
        result = con.execute(parsed(con, _ANNOUNCE_COUNTING), params)
    except Exception as exc:
        plan.announced = None
        if is_interrupt_error(exc):
            raise
        return None
    plan.announced, plan.watched = _COUNTED, 0
    return result


def claim_numbers(version, plan):
    """Claim the numbers from the write's transaction to its announcement as the package's own (see
    ``DataVersion.link``), when no one else can have taken one between them: the write's transaction
    takes ``committed_span()`` numbers (a write whose begin and statement ran in autocommit, ``plan.span``:
    one each), the count the proxy answers the caller with takes one where every
    statement takes a number (none before DuckDB 2), the announcement one, and the idle watchers the
    ones they recorded (``plan.watched``; the probes count those themselves, so they are not claimed).
    Any other gap is left unclaimed, and the next observation reads the database. An announcement that
    answered the caller's count (``announce_counting``) is the one statement after the write's. Whether
    the numbers were claimed."""
    first, last = plan.number, plan.announced
    if first is None or last is None:
        return False
    span = version.committed_span() if plan.span is None else plan.span
    if last == _COUNTED:
        # The announcement was the caller's count, whose number cannot be asked: the write's and the one
        # after it are claimed unchecked. The claim is a count (see ``DataVersion.link``): where someone
        # else took a number between them, the next probe finds one unclaimed and reads the database.
        return version.link(first, span + 1)
    ours = span + _COUNT_SPAN + 1
    if last - first + 1 != ours + plan.watched:
        return False
    # The probes count claimed numbers, not which they are: as many as are ours, from the write's on.
    return version.link(first, ours)
