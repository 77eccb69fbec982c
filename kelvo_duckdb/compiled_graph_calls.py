"""Which statement texts hold graph calls, as the package knows from building them, and where the graph
calls of the texts it compiled read their stamp.

The compiler writes every graph call's stamp as ``getvariable('sovra_data_generation')``. Each text the
package takes from a compile is noted here (``note_compiled``) with the places where that expression stands
in it: the compiler quotes every name and value it writes, so outside quotes the expression is the
compiler's own. The connection proxy writes the package's stamp at those places and nowhere else
(``stamped``); a text nobody compiled here, such as one a user writes through the model's connection, runs
as written, whatever its literals, quoted names or calls hold.

A syntax-tree text that the extension compiles in place (``SELECT * FROM "sovra_query_<tree>"``) holds a
graph call when its tree holds the call's options node, which only the tree's serializer writes (every name
and value in a tree is percent-encoded): ``tree_holds_graph_call``, read off the text. A quoted name is a
tree only where it stands as a table, though, and the text cannot tell that from a column or alias named
alike: ``tables_hold_graph_call`` asks DuckDB's parser.
"""

import json
import re
import threading

from kelvo_duckdb.statement_scan import _matches_outside_literals, _skip_literal

STAMP_EXPRESSION = "getvariable('sovra_data_generation')"
_STAMP_RE = re.compile(re.escape(STAMP_EXPRESSION))

# The options node the serializer writes for each graph call, and the quoted name a tree travels in.
GRAPH_CALL_NODE = "[5,node_concept,"
TREE_NAME = '"sovra_query_'

# text -> the offsets of its stamp expressions, for the compiled texts that hold any (the earliest noted
# goes first when full).
_PLACES = {}
_PLACES_KEPT = 1024
_LOCK = threading.Lock()


def note_compiled(text):
    """Note ``text``, a statement as a compile gave it, and return it: its graph calls read the package's
    stamp where ``stamped`` writes it."""
    if not isinstance(text, str) or STAMP_EXPRESSION not in text or text in _PLACES:
        return text
    places = tuple(found.start() for found in _matches_outside_literals(_STAMP_RE, text))
    if places:
        with _LOCK:
            if len(_PLACES) >= _PLACES_KEPT:
                _PLACES.pop(next(iter(_PLACES)))
            _PLACES[text] = places
    return text


def note_derived(text, *sources):
    """Note ``text``, a statement the package built around the texts ``sources``, when any of them is a
    compiled text noted here (its names and values quoted as the compiler's are), and return it."""
    if any(stamp_places(source) for source in sources):
        note_compiled(text)
    return text


def stamp_places(text):
    """The offsets of the stamp expressions of a compiled text, or None for any other text."""
    return _PLACES.get(text) if isinstance(text, str) else None


def stamped(text, stamp):
    """``text`` with the SQL expression ``stamp`` in place of each of its graph calls' stamp expressions,
    when it is a compiled text (``note_compiled``); any other text as it is."""
    places = stamp_places(text)
    if not places:
        return text
    pieces = []
    at = 0
    for place in places:
        pieces.append(text[at:place])
        pieces.append(stamp)
        at = place + len(STAMP_EXPRESSION)
    pieces.append(text[at:])
    return "".join(pieces)


def tree_holds_graph_call(text):
    """Whether ``text`` names a syntax tree to compile in place (a quoted ``sovra_query_`` name) whose tree
    holds a graph call."""
    if not isinstance(text, str) or GRAPH_CALL_NODE not in text or TREE_NAME not in text:
        return False
    at = 0
    while True:
        found = _QUOTE_RE.search(text, at)
        if found is None:
            return False
        start = found.start()
        span = _skip_literal(text, start)
        if span is None:
            at = start + 1
            continue
        if text.startswith(TREE_NAME, start) and GRAPH_CALL_NODE in text[start:span[0]]:
            return True
        at = span[0]


_QUOTE_RE = re.compile(r"['\"$]")


_TREE_TABLE_SQL = "SELECT json_serialize_sql(?)"


def tables_hold_graph_call(con, text):
    """Whether ``text``, a text ``tree_holds_graph_call`` holds true of, names as a table a tree holding a
    graph call, as DuckDB's parser reads it on ``con``: the extension compiles a tree in place only where
    its name stands as a table (a column alias, a column or a table alias named alike is no tree).

    The parser states its trees for SELECT texts only; for any other text, or when it cannot answer, the
    answer is the text's own (true).
    """
    try:
        parsed = json.loads(con.execute(_TREE_TABLE_SQL, [text]).fetchone()[0])
    except Exception:
        return True
    if not isinstance(parsed, dict) or parsed.get("error") is not False:
        return True
    prefix = TREE_NAME[1:]
    waiting = [parsed.get("statements")]
    while waiting:
        node = waiting.pop()
        if isinstance(node, list):
            waiting.extend(node)
        elif isinstance(node, dict):
            name = node.get("table_name")
            if (node.get("type") == "BASE_TABLE" and isinstance(name, str) and name.startswith(prefix)
                    and GRAPH_CALL_NODE in name):
                return True
            waiting.extend(node.values())
    return False
