"""Every extension function's refusal reaches Python as a readable error, whatever text it was given.

The functions are listed from DuckDB's own catalogue (so one added later is
called too) and each text argument in turn gets non-ASCII and long texts;
the rest get plain values. A message that cut a character in two would
surface as a UnicodeDecodeError instead of the function's error.
"""

import duckdb
import pytest

# Characters of two, three and four bytes, alone, after ASCII, repeated past every cut a message
# makes, and where a parser stops on them (after a keyword, a label, an open quote or a bracket).
TEXTS = [
    "\u00e9",
    "\u20ac",
    "\U0001f600",
    "a" * 37 + "\u65e5\u672c" * 300,
    "x\u20ac" * 500,
    "\u00e9" * 41,
    "SELECT \u00e9 FROM t",
    "SELECT a FROM t WHERE a = '\u00e9",
    'SELECT "\u00e9',
    "follows \u00e9",
    "x -> x \u2265 1",
    "(\u00e9",
    "\u00e9:\u00e9,\u00e9",
    "{\"\u00e9\": [" + "\u20ac" * 200,
]


def _placeholder(parameter_type):
    if parameter_type == "VARCHAR":
        return "?"
    if parameter_type == "VARCHAR[]":
        return "[?]"
    if parameter_type.endswith("[]"):
        return "[]"
    if parameter_type in ("BIGINT", "INTEGER", "UBIGINT", "DOUBLE", "FLOAT", "SMALLINT"):
        return "1"
    if parameter_type == "BOOLEAN":
        return "true"
    return "NULL"


def _calls(con):
    """(statement, number of text slots) for every overload of every sovra_ function."""
    rows = con.execute(
        "SELECT function_name, function_type, parameter_types FROM duckdb_functions() "
        "WHERE function_name LIKE 'sovra\\_%' ESCAPE '\\' ORDER BY ALL"
    ).fetchall()
    out = []
    for name, kind, parameters in rows:
        if name == "sovra_interrupt":
            continue
        arguments = ", ".join(_placeholder(p) for p in parameters)
        prefix = "SELECT * FROM " if kind == "table" else "SELECT "
        out.append((prefix + name + "(" + arguments + ")", sum(p.startswith("VARCHAR") for p in parameters)))
    return out


def test_every_function_refuses_non_ascii_and_long_texts_with_a_readable_error(sovra_extension_path, monkeypatch):
    from kelvo_duckdb import Model

    monkeypatch.delenv("SOVRA_DB_PATH", raising=False)
    m = Model("error_texts")
    calls = _calls(m.con)
    # The catalogue lists the extension's functions, the ones the known faults were in among them.
    names = {statement.split("(")[0].split()[-1] for statement, _ in calls}
    assert {"sovra_fivm_body_as_joins", "sovra_create_incremental_view"} <= names and len(names) > 30
    unreadable, refused = [], 0
    for statement, slots in calls:
        for slot in range(slots):
            for text in TEXTS:
                values = ["v"] * slots
                values[slot] = text
                try:
                    m.con.execute(statement, values).fetchall()
                except UnicodeDecodeError as exc:
                    unreadable.append((statement, slot, text[:12], str(exc)))
                except duckdb.Error as exc:
                    refused += 1
                    str(exc).encode("utf-8")
        # The model still answers after every refusal.
        assert m.con.execute("SELECT 41 + 1").fetchone()[0] == 42
    assert unreadable == []
    assert refused > 100


@pytest.mark.parametrize(
    "statement, shown",
    [
        # The character a parser stops on is quoted whole (a view's body is parsed by DuckDB, whose
        # message quotes the token in double quotes).
        ("SELECT sovra_fivm_body_as_joins('SELECT a FROM t WHERE a = 1 \u20ac', 'x')", '"\u20ac"'),
        ("SELECT sovra_create_incremental_view('v', 'SELECT a FROM t WHERE a = 1 \U0001f600')", '"\U0001f600"'),
    ],
)
def test_the_character_a_parser_stops_on_is_quoted_whole(sovra_extension_path, monkeypatch, statement, shown):
    from kelvo_duckdb import Model

    monkeypatch.delenv("SOVRA_DB_PATH", raising=False)
    m = Model("error_texts")
    with pytest.raises(duckdb.Error) as caught:
        m.con.execute(statement).fetchall()
    name = statement.split("(")[0].split()[-1]
    assert name in str(caught.value) and shown in str(caught.value)
