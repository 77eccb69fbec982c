"""Whether a statement or a query reads what the model's rules derive.

When the rules cannot be evaluated over the data as it stands (two values for
one key, say), only what reads their results has to fail: a statement that
reads no table a rule writes (or, of a table where the rules write some
columns, none of those: ``column_reads``), and a query that reads no derived
property or concept, run as they would without the rules. Every answer here errs towards
"reads": a text DuckDB cannot name the tables of, or one that calls the
extension, counts as reading everything.
"""

from __future__ import annotations

import operator
import re

import kelvo_duckdb.hooks as hooks
from kelvo_duckdb.column_reads import reads_columns, tables_named
from kelvo_duckdb.compiler.utils import extract_variables
from kelvo_duckdb.generations import table_set_generation
from kelvo_duckdb.model_state import ModelState, concepts_by_name, kept_of
from kelvo_duckdb.relationship_storage import auto_named_bridge_claims
from kelvo_duckdb.statement_text import defines_a_table_only

__all__ = ["RuleEvaluationError", "derived_tables", "refused_rules", "statement_reads_derived", "query_reads_derived",
           "tables_read_by_rules", "refusal_stamp", "refusal_stands", "statement_table_names", "tables_read_by_query",
           "tables_with_families"]

_EXTENSION_CALL = re.compile(r"\bsovra_\w*\s*\(", re.IGNORECASE)
# The extension's catalog registrations the package makes through the model's connection (a resync before
# a compile, say): they enter names and texts into the extension's catalog and read no table's rows.
_CATALOG_CALL = re.compile(
    r"\bsovra_(?:clear_catalog|register_(?:concept|property|relationship|relationship_property|view"
    r"|constraint|datalog_rule))\s*\(", re.IGNORECASE)


class RuleEvaluationError(ValueError):
    """The model's rules could not be evaluated over the data as it stands."""


def refused_rules(model):
    """The rules whose results a refusal of the rules holds back: those a standing refusal's scope names
    (the rules at fault and what reads their relations), else every rule."""
    rules = list(getattr(model, "datalog_rules", None) or ())
    state = getattr(model, "__dict__", {}).get("state")
    subject = getattr(state, "refusal_subject", None) if getattr(state, "refusal", None) is not None else None
    scope = subject.get("scope") if isinstance(subject, dict) else None
    if scope is None:
        return rules
    return [rule for rule in rules if any(rule is held for held in scope)]


def _concept_names_written(model, rules=None):
    names = set()
    for rule in list(getattr(model, "datalog_rules", None) or ()) if rules is None else rules:
        for head in getattr(rule, "consequences", ()) or ():
            concept = getattr(head, "_concept", None)
            if concept is not None and type(head).__name__ == "EntityCreation":
                names.add(str(concept._concept_name))
    return names


def derived_tables(model, rules=None):
    """The lower-case names of the tables the model's rules (or ``rules``) write."""
    concepts = concepts_by_name(model)
    tables = set()
    rules = list(getattr(model, "datalog_rules", None) or ()) if rules is None else rules
    for name in _concept_names_written(model, rules):
        concept = concepts.get(name)
        if concept is not None:
            tables.add(str(concept.table_name).lower())
    for rule in rules:
        for prop in getattr(rule, "head_properties", ()) or ():
            found = _storage_tables(model, concepts, prop)
            if found is None:
                return None
            tables |= found
    return tables


def tables_of(model, props):
    """The lower-case names of the tables the properties and relationships ``props`` are stored in;
    None when one cannot be named."""
    concepts = concepts_by_name(model)
    tables = set()
    for prop in props or ():
        found = _storage_tables(model, concepts, prop)
        if found is None:
            return None
        tables |= found
    return tables


def _family_members(concepts, prop):
    """``prop`` and the members of its name that the other concepts of its concept's family declare."""
    members = [prop]
    source = concepts.get(str(getattr(prop, "source_concept_name", None)))
    name = getattr(prop, "name", None)
    if source is not None and name is not None:
        for member in _families(concepts).get(str(getattr(source, "table_name", "")).lower(), ()):
            other = (getattr(member, "properties", None) or {}).get(name)
            if other is not None and all(other is not held for held in members):
                members.append(other)
    return members


def _storage_tables(model, concepts, prop):
    """The lower-case names of the tables a property or relationship is stored in, or None: its own, the
    bridge tables it keeps for the subtypes of its concept (``rel_<subtype>_<name>``), which hold the
    values of the subtypes' entities, and those of the members of that name that the other concepts of its
    concept's family declare (``Hub.links`` beside ``Node.links``): a read of the member reads them all."""
    members = _family_members(concepts, prop)
    claims = list(auto_named_bridge_claims(model).items())
    tables = set()
    for member in members:
        table = _storage_table(model, concepts, member)
        if table is None:
            return None
        tables.add(table)
        tables.update(str(claimed).lower() for claimed, owner in claims if owner is member)
    return tables


def _storage_table(model, concepts, prop):
    """The lower-case name of the table a property or relationship is stored in, or None."""
    source = getattr(prop, "source_concept_name", None)
    key = hooks.relation_storage_key(model, str(source) + "." + str(getattr(prop, "name", "")))
    kind, _, rest = key.partition(":")
    if kind == "T":
        return rest.lower()
    if kind == "C":
        return rest.rpartition(".")[0].lower()
    concept = concepts.get(str(source))
    return None if concept is None else str(concept.table_name).lower()


def _families(concepts):
    """{table (lower case): the concepts of its concept's family}: those its ``extends`` chain reaches and
    those whose chain reaches it, through names or objects."""
    def parents(concept):
        for parent in getattr(concept, "extends", None) or ():
            parent = concepts.get(parent) if isinstance(parent, str) else parent
            if parent is not None:
                yield parent

    linked = {}
    for concept in list(concepts.values()):
        seen, pending = set(), list(parents(concept))
        while pending:
            parent = pending.pop()
            if id(parent) in seen:
                continue
            seen.add(id(parent))
            linked.setdefault(id(concept), [concept]).append(parent)
            linked.setdefault(id(parent), [parent]).append(concept)
            pending.extend(parents(parent))
    families = {}
    for members in linked.values():
        name = getattr(members[0], "table_name", None)
        if name is not None:
            families.setdefault(str(name).lower(), []).extend(members)
    return families


def _variables_read(nodes, variables):
    """Add to ``variables`` the variables ``nodes`` mention, those of the queries embedded in them included
    (a condition or a head's value that is a query reads that query's rows)."""
    embedded = []

    def embedded_query(node):
        name = type(node).__name__
        if name in ("Query", "UnionQuery"):
            embedded.append(node)
            return True
        # A set operation's column (``u[0]``; an aggregate over an embedded query reads one) reads the set
        # operation's rows, not the common table expression a compile registers for it.
        if name == "UnionColumnReference":
            embedded.append(node.union_query)
            return True
        return False

    for node in nodes:
        extract_variables(node, variables, skip=embedded_query)
    for query in embedded:
        members = getattr(query, "queries", None) or [query]
        for member in members:
            parts = list(getattr(member, "filters", None) or ()) + list(getattr(member, "projections", None) or ())
            _variables_read(parts, variables)


def tables_read_by_rules(model):
    """The lower-case names of the tables the model's rules read (and write: a rule reads what the
    others derive), as a frozenset, or None when one of them cannot be named.

    Every statement through ``m.con`` beside rules asks it, and working it out walks every rule: it is
    kept under what it is worked out from. Its inputs are
    - the rules (``model.datalog_rules``, compared by identity) and what each holds (its heads, the
      properties its body reads, its conditions' variables and the traversals they go through), fixed
      when it is made but for the conditions magic sets add while an evaluation runs;
    - the concepts by name (``model._concepts``), their tables, ``extends`` chains and members;
    - each property's and relationship's storage (``mapped_to``, its column) and the bridge tables
      claimed for the subtypes of its concept (``auto_named_bridge_claims``).
    The model's ``state.declarations`` moves at each change of the last two (a schema change: a concept,
    property, relationship, view or rule declared or dropped, a registration refused; a claim made or
    released; the start and end of a declaration's storage steps; the end of an evaluation). While storage
    steps or an evaluation run, the inputs are part-way: it is worked out afresh and not kept.
    """
    return _kept_working_out(model)[0]


def tables_under_views_read_by_rules(model):
    """The lower-case names of the tables the model's rules read through a view (a concept whose rows are
    a view's, see ``with_view_sources``), as a frozenset; None when they cannot be named. A write to one
    changes the rows of a relation the rules read without naming it. Kept as ``tables_read_by_rules``."""
    return _kept_working_out(model)[1]


def _kept_working_out(model):
    state = getattr(model, "__dict__", {}).get("state")
    if not isinstance(state, ModelState) or state.evaluating or state.storing_threads:
        return _worked_out(model)
    rules = tuple(getattr(model, "datalog_rules", None) or ())
    # The views of the database, which the tables read include the sources of, stand while the table-set
    # generation does; where the database has none, nothing made since can be read without it moving.
    count = (state.declarations, _views_stamp(model))
    kept = kept_of(model)
    memo = kept.rules_read
    if memo is not None:
        (held_count, held_rules), both = memo
        if held_count == count and len(held_rules) == len(rules) and all(map(operator.is_, held_rules, rules)):
            return both
    both = _worked_out(model)
    kept.rules_read = ((count, rules), both)
    return both


def _views_stamp(model):
    """What the views of ``model``'s database rest on: None while it has none (as the data version knows),
    else the table-set generation, which moves when one may have been made, replaced or dropped."""
    con = getattr(model, "con", None)
    own, version = getattr(con, "generations", None), getattr(con, "data_version", None)
    try:
        table_set = None if own is None else own().table_set
        return None if version is not None and version().views_absent(table_set) else table_set
    except Exception:
        return None


def _worked_out(model):
    """(the tables the rules read, those among them read through a view), each a frozenset or None."""
    direct = _work_out_tables_read(model)
    sources = None if direct is None else _view_sources(model, direct)
    if sources is None:
        return None, None
    concepts = concepts_by_name(model)
    tables = _with_families(concepts, set(direct) | sources) if sources else direct
    under = _with_families(concepts, set(sources))
    return (None if tables is None else frozenset(tables)), (None if under is None else frozenset(under))


def with_view_sources(model, tables):
    """``tables`` (lower-case names) with every table a view among them reads, through views over views:
    a concept defined as a query's rows (its compiled text, ``model.views``) and a view of the database
    (its text, as ``duckdb_views()`` holds it). A write to a table under a view changes the view's rows, so
    whatever reads the view reads that table. None when a view's text cannot be read or named."""
    sources = _view_sources(model, tables)
    if sources is None:
        return None
    return tables if not sources else _with_families(concepts_by_name(model), set(tables) | sources)


def _view_sources(model, tables):
    """The tables the views among ``tables`` read, through views over views (see ``with_view_sources``):
    a set, empty when none is a view; None when a view's text cannot be read or named."""
    import duckdb

    concepts = concepts_by_name(model)
    texts = {}
    for name, sql in dict(getattr(model, "views", None) or {}).items():
        concept = concepts.get(str(name))
        table = getattr(concept, "table_name", None) if concept is not None else None
        texts[str(table if table is not None else name).lower()] = sql
    held = _database_view_texts(model)
    if held is None:
        return None
    for name, sql in held.items():
        texts.setdefault(name, sql)
    sources, pending = set(), [table for table in tables if table in texts]
    seen = set()
    while pending:
        view = pending.pop()
        if view in seen:
            continue
        seen.add(view)
        query = _view_query(texts[view])
        try:
            names = duckdb.get_table_names(query)
        except Exception:
            # DuckDB's naming binds a join's USING columns and a NATURAL join, which the tables of a view's
            # text need not let it do: the names are read off the parse.
            names = tables_named(query)
            if names is None:
                return None
        for named in names:
            table = str(named).rpartition(".")[2].lower()
            sources.add(table)
            if table in texts:
                pending.append(table)
    return sources


# A view's definition as ``duckdb_views()`` prints it: ``CREATE [TEMP ]VIEW [schema.]name[ (aliases)] AS
# <query>;``, each name bare or in double quotes (a quote doubled inside).
_NAME = r'(?:"(?:[^"]|"")*"|[^\s."(]+)'
_VIEW_HEAD = re.compile(r"\s*CREATE\s+(?:OR\s+REPLACE\s+)?(?:TEMP(?:ORARY)?\s+)?VIEW\s+(?:IF\s+NOT\s+EXISTS\s+)?"
                        + _NAME + r"(?:\s*\.\s*" + _NAME + r")*"
                        r'\s*(?:\((?:\s*(?:"(?:[^"]|"")*"|[^\s,()"]+)\s*,?)*\))?\s*AS\s', re.IGNORECASE)


def _view_query(text):
    """The query of a view's text: the CREATE VIEW statement's (DuckDB names the tables of a query without
    binding it, but binds a CREATE VIEW, which the names it reads need not exist for), or a query as it
    stands."""
    head = _VIEW_HEAD.match(text)
    if head is None:
        return text
    return text[head.end():].rstrip().rstrip(";")


# One row whatever the views, with the statement's transaction number: outside a transaction of the caller's
# the read is a link of the data version's chain (``read_catalog``); elsewhere an autocommit statement takes
# exactly the number it answers (DuckDB 2), which is claimed as the package's own.
_VIEW_TEXTS_SQL = ("SELECT txid_current(), list(lower(view_name)), list(sql) FROM duckdb_views() "
                   "WHERE database_name = current_database() AND schema_name = current_schema() AND NOT internal")


def _database_view_texts(model):
    """{view (lower case): its text} of the views of ``model``'s database, {} where it has none (as the
    data version knows without asking), None when they cannot be read."""
    con = getattr(model, "con", None)
    version = getattr(con, "data_version", None)
    own = getattr(con, "generations", None)
    try:
        stamp = None if own is None else own().table_set
        if version is not None and own is not None and version().views_absent(stamp):
            return {}
        connection = getattr(con, "thread_connection", None)
        reads = getattr(con, "package_reads", None)
        if reads is not None and not con.in_open_transaction():
            # The texts stand while the table-set generation does (a view made, replaced or dropped, by
            # anyone, moves it before anything is read again): read once per move, not per working-out.
            kept = kept_of(model)
            held = kept.database_view_texts
            if held is not None and held[0] == stamp:
                return dict(held[1])
            # A read in a transaction of its own that the data version takes as the chain's next link,
            # inside a call of the package's own or outside any (on the thread's own connection: a
            # statement through the proxy would settle the rules first), on every release.
            _, names, texts = reads.read_catalog(_VIEW_TEXTS_SQL, linked=True)[0]
            found = {str(name): str(sql) for name, sql in zip(names or (), texts or ())}
            kept.database_view_texts = (stamp, found)
            return dict(found)
        else:
            # Inside a transaction of the caller's, which the read takes part in (it takes no number of its
            # own there), or on a connection the package does not wrap.
            number, names, texts = (con if connection is None else connection()).execute(_VIEW_TEXTS_SQL).fetchall()[0]
            claim = getattr(con, "link_own_statement", None)
            if claim is not None and connection is not None:
                from kelvo_duckdb.data_version import _COMMITS_UNNUMBERED
                if _COMMITS_UNNUMBERED:
                    claim(number)
    except Exception:
        return None
    return {str(name): str(sql) for name, sql in zip(names or (), texts or ())}


def _work_out_tables_read(model):
    try:
        tables = derived_tables(model)
        if tables is None:
            return None
        concepts = concepts_by_name(model)
        for rule in list(getattr(model, "datalog_rules", None) or ()):
            for prop, _kind in getattr(rule, "body_properties", ()) or ():
                found = _storage_tables(model, concepts, prop)
                if found is None:
                    return None
                tables |= found
            query = getattr(rule, "query", None)
            if not _add_variable_tables(model, concepts, list(getattr(query, "filters", None) or ())
                                        + list(getattr(rule, "consequences", ()) or ()), tables):
                return None
        return _with_families(concepts, tables)
    except Exception:
        return None


def _add_variable_tables(model, concepts, nodes, tables):
    """Add to ``tables`` the tables of the variables ``nodes`` read (those of embedded queries included);
    False when one cannot be named."""
    variables = set()
    _variables_read(nodes, variables)
    for var in variables:
        concept = getattr(var, "concept", var)
        name = getattr(concept, "table_name", None)
        if name is None:
            return False
        tables.add(str(name).lower())
        # A variable a traversal reaches (o.customer in o.customer.score > 3) reads the table of
        # the relationship it goes through.
        path = getattr(var, "__dict__", {}).get("relationship_path")
        if path is not None:
            prop = getattr(path, "__dict__", {}).get("prop_obj")
            found = None if prop is None else _storage_tables(model, concepts, prop)
            if found is None:
                return False
            tables |= found
    return True


def _with_families(concepts, tables):
    """``tables`` with every table of the concept families they name, or None when one has no table.

    A concept's rows include its subtypes' tables, and an entity stored in a subtype's table may be
    stored in its parent's too: every table of a family one of them names is read."""
    families = _families(concepts)
    for table in list(tables):
        for member in families.get(table, ()):
            name = getattr(member, "table_name", None)
            if name is None:
                return None
            tables.add(str(name).lower())
    return tables


def tables_read_by_query(model, query):
    """The lower-case names of the tables ``query`` (or each member of a set operation) reads: those of
    the properties and relationships it reads and of its variables' concepts, with their families'; None
    when one cannot be named."""
    try:
        nodes = []
        for member in getattr(query, "queries", None) or [query]:
            for part in ("filters", "projections", "grouping"):
                nodes.extend(getattr(member, part, None) or ())
        tables = tables_of(model, [prop for prop, _kind in hooks.properties_read(nodes)])
        concepts = concepts_by_name(model)
        if tables is None or not _add_variable_tables(model, concepts, nodes, tables):
            return None
        tables = _with_families(concepts, tables)
        return None if tables is None else with_view_sources(model, tables)
    except Exception:
        return None


def tables_with_families(model, tables):
    """``tables`` (lower-case names) with every table of the concept families they name; None when one
    cannot be named."""
    return _with_families(concepts_by_name(model), set(tables))


# How DuckDB's binder and the incremental views' engine say that a column the rules read is not there.
_MISSING_COLUMN = re.compile(r'does not have a column named "(?P<quoted>(?:[^"]|"")+)"'
                             r"|names the column '(?:[^'.]+\.)?(?P<named>[^'.]+)', which none of its tables has")


def missing_column_hint(model, text):
    """For an evaluation refused because a table has no column of the name its rules read (``text``, the
    refusal), the members the rules read from tables without that column, their columns and what to do;
    None when the text names no such column or no such member is found."""
    found = _MISSING_COLUMN.search(text or "")
    if found is None:
        return None
    column = (found.group("quoted") or "").replace('""', '"') or found.group("named")
    concepts = concepts_by_name(model)
    members = {}
    for rule in list(getattr(model, "datalog_rules", None) or ()):
        for prop, _kind in getattr(rule, "body_properties", ()) or ():
            table = _storage_table(model, concepts, prop)
            if table is not None:
                label = str(getattr(prop, "source_concept_name", "")) + "." + str(getattr(prop, "name", ""))
                members.setdefault(table, set()).add(label)
    if not members:
        return None
    # The database's own connection: a statement through the proxy would settle the rules first.
    connection = getattr(model.con, "thread_connection", None)
    try:
        rows = (model.con if connection is None else connection()).execute(
            "SELECT lower(table_name), list(column_name ORDER BY column_index) FROM duckdb_columns() "
            "WHERE database_name = current_database() AND schema_name = current_schema() "
            "AND list_contains(?, lower(table_name)) GROUP BY table_name", [sorted(members)]).fetchall()
    except Exception:
        return None
    lacking = [(table, columns) for table, columns in sorted(rows)
               if column.lower() not in (c.lower() for c in columns)]
    if not lacking:
        return None
    return "; ".join(
        ", ".join(sorted(members[table])) + " is read from table " + table + ", which has no column " + column
        + " (its columns: " + ", ".join(columns) + ")" for table, columns in lacking
    ) + ". Rename the column back (ALTER TABLE ... RENAME ... TO " + column + "), or drop the rules that read it " \
        "with model.drop_rule(rule)."


def _rules_stamp(model):
    """The rules as a refusal rests on them: each rule, and the semiring each of its heads has (one set by
    hand, as a refusal may advise, makes other rules)."""
    return tuple((id(rule), tuple(id(getattr(head, "semiring", None)) for head in
                                  (getattr(rule, "head_properties", None) or ())))
                 for rule in (getattr(model, "datalog_rules", None) or ()))


def _refusal_basis(model):
    """What a refusal of the rules rests on: the rules, and the rows, the definitions and the indexes of
    every table they read or write (every table of the database when those cannot be named), as the
    committed data holds them now."""
    rules = _rules_stamp(model)
    version = getattr(getattr(model, "con", None), "data_version", None)
    if version is None:
        return rules, None
    return rules, version().contents(tables_read_by_rules(model), indexes=True)


def refusal_stamp(model, generation):
    """The stamp a refusal of the rules is kept under (see ``refusal_stands``)."""
    rules, contents = _refusal_basis(model)
    return rules, generation, contents, table_set_generation(model)


def refused_over_these_rules(model):
    """Whether a refusal of the rules stands that was made over the rules as they are now (the rows they
    read may have changed since)."""
    refusal = model.state.refusal
    return refusal is not None and refusal[0][0] == _rules_stamp(model)


def refusal_stands(model, generation):
    """Whether the rules' last refusal still stands: the rules are the same, and so are the rows, the
    definitions and the indexes of every table they read or write. ``generation`` is the data generation
    now: while it and the table-set generation stand nothing can have changed; once either moved (any
    write, anyone's transaction, a table or an index made or dropped), the tables decide, so a write to a
    table the rules do not read, or a table made beside them, leaves the refusal in place."""
    refusal = model.state.refusal
    if refusal is None:
        return False
    (rules, stamped, contents, tables), text = refusal
    if rules != _rules_stamp(model):
        return False
    if stamped == generation and tables == table_set_generation(model):
        return True
    # Once a table or an index was made, altered or dropped (one that refused the rules' rows taken
    # away, say), the definitions decide with the rows.
    if contents is None or _refusal_basis(model)[1] != contents:
        return False
    model.state.rules_refused((rules, generation, contents, table_set_generation(model)), text,
                              model.state.refusal_subject)
    return True


def statement_reads_derived(model, connection, text):
    """Whether the SQL ``text`` may read a table the rules write (while a refusal holds back some of them,
    one those rules write: ``refused_rules``)."""
    if _EXTENSION_CALL.search(_CATALOG_CALL.sub("(", text)):
        return True
    if defines_a_table_only(text):
        # A table made (or made anew) from its definition alone: a derived one so replaced (to take away
        # a constraint its rows break, say) is what the next evaluation writes again.
        return False
    try:
        rules = refused_rules(model)
        tables = derived_tables(model, rules)
        if tables is None:
            return True
        named = {str(name).rpartition(".")[2].lower() for name in _table_names(connection, text)}
        touched = named & tables
        if not touched:
            return False
        # Of a table whose columns the rules write beside others', only a statement reading those columns.
        held = _columns_written(model, rules)
        if held is None or any(held.get(table) is None for table in touched):
            return True
        return reads_columns(text, named, set().union(*(held[table] for table in touched)))
    except Exception:
        return True


def _columns_written(model, rules):
    """{lower-case table name: the lower-case columns ``rules`` write in it, or None when they write its
    rows (a bridge, a created entity's table)}; None when a member's storage cannot be named."""
    concepts = concepts_by_name(model)
    held = {}
    for name in _concept_names_written(model, rules):
        concept = concepts.get(name)
        if concept is not None:
            held[str(concept.table_name).lower()] = None
    claims = list(auto_named_bridge_claims(model).items())
    for rule in rules:
        for prop in getattr(rule, "head_properties", ()) or ():
            for member in _family_members(concepts, prop):
                for claimed, owner in claims:
                    if owner is member:
                        held[str(claimed).lower()] = None
                source = getattr(member, "source_concept_name", None)
                key = hooks.relation_storage_key(model, str(source) + "." + str(getattr(member, "name", "")))
                kind, _, rest = str(key).partition(":")
                if kind == "C" and "." in rest:
                    table, _, column = rest.rpartition(".")
                    table = table.lower()
                    if table not in held or held[table] is not None:
                        held.setdefault(table, set()).add(column.lower())
                    continue
                table = _storage_table(model, concepts, member)
                if table is None:
                    return None
                held[table] = None
    return held


def statement_table_names(connection, text):
    """The names of the tables the SQL ``text`` names, as DuckDB names them; None when they cannot be named."""
    try:
        return _table_names(connection, text)
    except Exception:
        return None


def _table_names(connection, text):
    # The connection proxy names them with the transaction DuckDB names them in claimed as its own.
    claiming = getattr(type(connection), "table_names_claimed", None)
    names = connection.get_table_names if claiming is None else (lambda named: claiming(connection, named))
    try:
        return names(text)
    except Exception:
        # A statement with parameters cannot be named as it stands: its
        # placeholders name no table, so NULL stands in for each.
        return names(_PLACEHOLDER.sub("NULL", text))


_PLACEHOLDER = re.compile(r"\?|\$\d+")


def query_reads_derived(model, query):
    """Whether a query reads a property, relationship or concept the rules derive (while a refusal holds
    back some of them, one those rules derive: ``refused_rules``)."""
    try:
        heads = set()
        rules = refused_rules(model)
        for rule in rules:
            heads.update(id(prop) for prop in getattr(rule, "head_properties", ()) or ())
        created = _concept_names_written(model, rules)
        nodes = list(getattr(query, "filters", None) or ()) + list(getattr(query, "projections", None) or ())
        nodes += list(getattr(query, "grouping", None) or ())
        reads = hooks.properties_read(nodes)
        variables = set()
        for node in nodes:
            extract_variables(node, variables)
        if any(id(prop) in heads for prop, _kind in reads):
            return True
        for var in variables:
            concept = getattr(var, "concept", var)
            if str(getattr(concept, "_concept_name", None)) in created:
                return True
        return False
    except Exception:
        return True
