"""The bridge tables a model made itself, with a primary key over the columns the extension reads.

Such a table holds no row twice, and its mapping text says so (``jt_mapping_string(..., keyed=True)``):
the extension then reads it as it stands, with no catalog statement to ask whether it may repeat a row.
The word holds only while the table is the one the model made: a statement through ``m.con`` that drops,
replaces or alters it, or a change of its definition another connection made (the data version's read
finds it: ``check_bridges_made_keyed``), takes the word back (``forget_bridges_made_keyed``). The registrations still queued lose the
flag, and the model's schema is marked changed, so the next compile registers the mapping again without it.
"""

from __future__ import annotations

import re

from kelvo_duckdb.model_state import kept_of

__all__ = [
    "bridge_made_keyed", "check_bridges_made_keyed", "forget_bridges_made_keyed", "note_bridge_made_keyed",
    "tables_made_again",
]

_REGISTER = "sovra_register_relationship"
_KEYED_TEXT_RE = re.compile(r"JT:([^:]+):.*@([q-][q-])k\Z", re.DOTALL)
# The head of a statement that may make an existing table again or change its definition, and its table.
_NAME = r'(?:"((?:[^"]|"")+)"|([A-Za-z_][A-Za-z0-9_$]*))'
_MADE_AGAIN_RE = re.compile(
    r"\s*(?:CREATE\s+OR\s+REPLACE\s+(?:TEMP(?:ORARY)?\s+)?TABLE|DROP\s+TABLE(?:\s+IF\s+EXISTS)?"
    r"|ALTER\s+TABLE(?:\s+IF\s+EXISTS)?)\s+" + _NAME + r"(?:\s*\.\s*" + _NAME + r")?(\s*,)?",
    re.IGNORECASE)
# Statements of those kinds that change no existing table's definition: a new table (a plain CREATE TABLE
# of an existing one fails, IF NOT EXISTS leaves it), a view (it cannot take a table's name), an index.
_KEEPS_DEFINITIONS_RE = re.compile(
    r"\s*(?:CREATE\s+(?:TEMP(?:ORARY)?\s+)?TABLE\b|CREATE\s+(?:OR\s+REPLACE\s+)?(?:TEMP(?:ORARY)?\s+)?VIEW\b"
    r"|(?:DROP|ALTER)\s+VIEW\b|CREATE\s+(?:UNIQUE\s+)?INDEX\b|DROP\s+INDEX\b|CREATE\s+(?:OR\s+REPLACE\s+)?"
    r"(?:TEMP(?:ORARY)?\s+)?(?:SEQUENCE|MACRO|FUNCTION|TYPE|SCHEMA)\b)", re.IGNORECASE)
# The kinds of statement that may change a table's definition: read as above; these others cannot be told.
_DEFINING_KINDS = frozenset({"CREATE", "DROP", "ALTER"})
_UNTOLD_KINDS = frozenset({"MULTI", "COPY_DATABASE", "IMPORT", "ATTACH", "DETACH", "LOGICAL_PLAN", "INVALID"})


def _strip_comments(text):
    while True:
        text = text.lstrip()
        if text.startswith("--"):
            end = text.find("\n")
            text = "" if end < 0 else text[end + 1:]
        elif text.startswith("/*"):
            end = text.find("*/")
            text = "" if end < 0 else text[end + 2:]
        else:
            return text


def tables_made_again(statements, text=None):
    """The lower-cased names of the tables ``statements`` ((kind, text) each, as the connection proxy
    splits ``text``) may make again or change the definition of; None when that cannot be told (a
    statement of another form, or none split)."""
    if statements is None:
        return None
    if text is not None and any(kind in _DEFINING_KINDS and not str(piece).strip() for kind, piece in statements):
        # DuckDB 1.5 splits one ALTER TABLE ... ADD COLUMN ... DEFAULT into a transaction of statements
        # that carry no text of their own: read the statement as it was written.
        body = _strip_comments(str(text)).rstrip().rstrip(";")
        if ";" in body or not re.match(r"\s*ALTER\s+TABLE\b", body, re.IGNORECASE):
            return None
        statements = [("ALTER", body)]
    tables = set()
    for kind, text in statements:
        if kind in _UNTOLD_KINDS:
            return None
        if kind not in _DEFINING_KINDS:
            continue
        body = _strip_comments(str(text))
        if _KEEPS_DEFINITIONS_RE.match(body):
            continue
        matched = _MADE_AGAIN_RE.match(body)
        if matched is None or matched.group(5):
            return None
        quoted, plain = (matched.group(3), matched.group(4)) if matched.group(3) or matched.group(4) else (
            matched.group(1), matched.group(2))
        name = quoted.replace('""', '"') if quoted is not None else plain
        tables.add(name.lower())
    return tables


def bridge_made_keyed(model, mapping):
    """Whether ``model`` made the bridge table of ``mapping`` itself, with its primary key, and it still is
    that table as far as the model knows."""
    made = kept_of(model).bridges_made_keyed
    table = getattr(mapping, "table_name", None)
    return bool(made) and table is not None and str(table).lower() in made


def note_bridge_made_keyed(model, table):
    """``model`` made ``table`` with a primary key over its source, target and index columns."""
    kept_of(model).made("bridges_made_keyed", dict)[str(table).lower()] = None


def check_bridges_made_keyed(model, read):
    """Compare the bridges ``model`` made with its key with the definitions a read of the database found
    (the data version's ``read``: ((definitions, views), sums), each definition (schema, table, sql)),
    after it found some definition changed: a bridge whose definition is not the one the first read
    after its making found (or, at that first read, declares no primary key) was made again by someone
    else, and is forgotten (``forget_bridges_made_keyed``)."""
    made = kept_of(model).bridges_made_keyed
    if not made:
        return
    try:
        schema = read[0]
        definitions = getattr(schema, "schema", schema)[0]
        found = {}
        for _schema, table, sql in definitions:
            found.setdefault(str(table).lower(), []).append(str(sql))
    except (TypeError, IndexError, ValueError):
        forget_bridges_made_keyed(model, None)
        return
    gone = set()
    for table, seen in list(made.items()):
        texts = found.get(table) or []
        if len(texts) != 1 or (seen is None and "PRIMARY KEY" not in texts[0].upper()):
            gone.add(table)
        elif seen is None:
            made[table] = texts[0]
        elif seen != texts[0]:
            gone.add(table)
    forget_bridges_made_keyed(model, gone)


def forget_bridges_made_keyed(model, tables=None):
    """The tables of ``tables`` (lower-cased names; None: any) may have been made again by someone else:
    the model no longer says of them that it made them with its key."""
    kept = kept_of(model)
    made = kept.bridges_made_keyed
    if not made:
        return
    gone = set(made) if tables is None else set(made) & set(tables)
    if not gone:
        return
    for table in gone:
        del made[table]

    def unflagged(row):
        found = _KEYED_TEXT_RE.match(str(row[3]))
        if found is None or found.group(1).lower() not in gone:
            return row
        flags = found.group(2)
        text = str(row[3])[: -len("@" + flags + "k")] + ("" if flags == "--" else "@" + flags)
        return tuple(row[:3]) + (text,) + tuple(row[4:])

    batch = kept.pending_catalog_batch
    if batch is not None:
        batch.rewrite(_REGISTER, unflagged)
    state = getattr(model, "__dict__", {}).get("state")
    if state is not None:
        state.schema_changed()
