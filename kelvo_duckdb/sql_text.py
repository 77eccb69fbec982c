"""SQL text from names and values: the quoting helpers every layer uses.

The bottom of the package: it imports nothing of it. Identifiers are always
quoted with embedded quotes doubled; type names are validated before they are
spliced into DDL.
"""

__all__ = ["quote_identifier", "sql_string_literal", "qualified_name", "validate_sql_type_name", "INTEGER_TYPE_NAMES"]


def quote_identifier(name) -> str:
    """Return ``name`` (its text form) as a double-quoted SQL identifier.

    The name is always quoted and an embedded double quote is doubled, so any
    text (spaces, quotes, keywords) stays one identifier. A dotted name is
    one identifier; callers needing a qualified name quote each part.
    """
    return '"' + str(name).replace('"', '""') + '"'


def sql_string_literal(value) -> str:
    """Return the text form of ``value`` as a single-quoted SQL string literal."""
    return "'" + str(value).replace("'", "''") + "'"


def qualified_name(name):
    """A possibly dotted table name with each part quoted."""
    return ".".join(quote_identifier(part) for part in str(name).split("."))


_TYPE_PUNCTUATION = frozenset(" (),_")

# DuckDB's integer column types, as its catalog names them.
INTEGER_TYPE_NAMES = frozenset(("TINYINT", "SMALLINT", "INTEGER", "BIGINT", "HUGEINT", "UTINYINT", "USMALLINT",
                                "UINTEGER", "UBIGINT", "UHUGEINT"))


def validate_sql_type_name(sql_type, context: str = "type"):
    """Check that ``sql_type`` is a plain DuckDB type name and return it.

    Accepts names such as VARCHAR, TIMESTAMP WITH TIME ZONE or
    DECIMAL(38, 4): letters, digits, spaces and underscores, optionally
    closed by one parameter list of numbers. Raises ``ValueError`` for
    anything else, so the text can be spliced into DDL unquoted.
    """
    if not isinstance(sql_type, str) or not sql_type:
        raise ValueError(
            "invalid " + str(context) + ": sql_type must be a non-empty string, got " + repr(sql_type)
        )
    for ch in sql_type:
        if not (ch.isalnum() or ch in _TYPE_PUNCTUATION):
            raise ValueError(
                "invalid " + str(context) + ' "' + sql_type + '": disallowed character ' + repr(ch)
            )
    short = "invalid " + str(context) + ' "' + sql_type + '"'
    paren = sql_type.find("(")
    name_part = sql_type if paren < 0 else sql_type[:paren]
    if ")" in name_part or "," in name_part:
        raise ValueError(short)
    if paren >= 0:
        if not sql_type.endswith(")") or len(sql_type) - 1 <= paren:
            raise ValueError(short)
        inner = sql_type[paren + 1 : -1]
        for ch in inner:
            if not (ch.isdigit() or ch in ", "):
                raise ValueError(short)
    return sql_type
