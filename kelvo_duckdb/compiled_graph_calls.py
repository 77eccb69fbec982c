"""Which statement texts hold graph calls, as the package knows from building them, and where the graph
calls of the texts it compiled read their stamp.

The compiler writes every graph call's stamp as ``getvariable('sovra_data_generation')`` and says where: a
compile reports the places (in characters) of its graph calls' stamps with its text, and the package notes
the text with them (``note_compiled``). A statement the package builds around compiled texts keeps their
places, moved to where the pieces stand in it (``part``, ``joined``). The connection proxy writes the
package's stamp at those places and nowhere else (``stamped``); a text nobody compiled here, such as one a
user writes through the model's connection, runs as written, whatever its literals, quoted names or calls
hold.

A syntax-tree text that the extension compiles in place (``SELECT * FROM "sovra_query_<tree>"``) holds a
graph call when the package's serializer wrote one into the tree: the serializer notes such trees
(``note_tree``, ``tree_noted``), and the statement the package builds around one is noted with it
(``tree_statement``). A text written by hand that names a tree is the user's copy of one the serializer
wrote: the trees it names are looked up among those noted, and a tree not noted lately (one another
process wrote) is read by the options node the serializer writes for each graph call (``names_noted_tree``);
whether a quoted name stands as a table there, not as a column or alias named alike, DuckDB's parser
says (``tables_hold_graph_call``).
"""

import json
import re
import threading
from collections import OrderedDict

STAMP_EXPRESSION = "getvariable('sovra_data_generation')"

# The quoted name a tree travels in.
TREE_PREFIX = "sovra_query_"
TREE_NAME = '"' + TREE_PREFIX

# text -> the offsets of its stamp expressions, for the compiled texts (and those built around them) that hold
# any; the least lately noted goes first when full.
_PLACES = OrderedDict()
_PLACES_KEPT = 1024
# The trees the serializer wrote a graph call into (the least lately asked goes first when full), and the
# statements the package built to run one in place.
_TREES = OrderedDict()
_TREES_KEPT = 4096
_TREE_STATEMENTS = OrderedDict()
_TREE_STATEMENTS_KEPT = 1024
_LOCK = threading.Lock()
# How many graph calls this thread's serializer wrote so far (``graph_call_written``).
_WRITTEN = threading.local()


def _keep(store, kept, key, value):
    with _LOCK:
        if key in store:
            store.move_to_end(key)
        elif len(store) >= kept:
            store.popitem(last=False)
        store[key] = value


def note_compiled(text, places):
    """Note ``text``, a statement as a compile gave it, with ``places``, the offsets (in characters) where the
    compile said its graph calls read their stamp, and return it: ``stamped`` writes the stamp there."""
    if isinstance(text, str) and places:
        _keep(_PLACES, _PLACES_KEPT, text, tuple(places))
    return text


def stamp_places(text):
    """The offsets of the stamp expressions of a compiled text, or None for any other text."""
    return _PLACES.get(text) if isinstance(text, str) else None


def part(text, start=0, end=None):
    """``text[start:end]``, noted with the stamp places of ``text`` that lie whole within it."""
    piece = text[start:end]
    places = stamp_places(text)
    if places:
        stop = len(text) if end is None else (end if end >= 0 else len(text) + end)
        note_compiled(piece, [place - start for place in places
                              if place >= start and place + len(STAMP_EXPRESSION) <= stop])
    return piece


def without_trailing_semicolons(text):
    """``text`` without the whitespace and semicolons that close it, noted as ``part`` notes."""
    body = text.rstrip()
    while body.endswith(";"):
        body = body[:-1].rstrip()
    return part(text, 0, len(body))


def joined(*pieces):
    """The text of ``pieces`` one after another, noted with the stamp places of the compiled pieces among
    them, moved to where each stands."""
    text = "".join(pieces)
    places = []
    at = 0
    for piece in pieces:
        found = stamp_places(piece)
        if found:
            places.extend(at + place for place in found)
        at += len(piece)
    return note_compiled(text, places)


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


def graph_call_written():
    """Count a graph call the calling thread's serializer wrote into the tree it is writing."""
    _WRITTEN.count = getattr(_WRITTEN, "count", 0) + 1


def graph_calls_written():
    """How many graph calls the calling thread's serializer wrote so far."""
    return getattr(_WRITTEN, "count", 0)


def note_tree(tree):
    """Note ``tree``, a syntax tree the serializer wrote a graph call into."""
    if isinstance(tree, str):
        _keep(_TREES, _TREES_KEPT, tree, True)


def tree_noted(tree):
    """Whether the serializer wrote a graph call into ``tree`` (as far as the trees it noted lately tell)."""
    if not isinstance(tree, str) or tree not in _TREES:
        return False
    with _LOCK:
        if tree in _TREES:
            _TREES.move_to_end(tree)
    return True


def tree_statement(sql, holds_graph_call):
    """``sql``, a statement the package built to run one tree in place, noted as one whose tree holds a graph
    call when ``holds_graph_call``."""
    if holds_graph_call:
        _keep(_TREE_STATEMENTS, _TREE_STATEMENTS_KEPT, sql, True)
    return sql


# A tree named in a text: what follows the prefix up to the quote that ends the name (a tree's names and
# values are percent-encoded, so it holds no quote of its own).
_NAMED_TREE_RE = re.compile(re.escape(TREE_PREFIX) + r"([^\"']*)")


# The options node the serializer writes into a tree for each graph call (a tree's names and values are
# percent-encoded, so no name or value spells it).
GRAPH_CALL_NODE = "[5,node_concept,"


def _holds_graph_call(tree):
    # A tree the serializer noted lately; one it did not (a tree written by another process, or one the notes
    # let go) holds a graph call when its nodes hold the call's options node.
    return tree_noted(tree) or GRAPH_CALL_NODE in tree


def names_noted_tree(text):
    """Whether ``text`` names, anywhere, a tree the serializer wrote a graph call into (noted lately, or
    holding the call's options node)."""
    return (isinstance(text, str) and TREE_PREFIX in text
            and any(_holds_graph_call(found.group(1)) for found in _NAMED_TREE_RE.finditer(text)))


def tree_holds_graph_call(text):
    """Whether ``text`` is a statement the package built to run a tree holding a graph call in place, or a
    text that names such a tree (the user's copy of one)."""
    return isinstance(text, str) and (text in _TREE_STATEMENTS or names_noted_tree(text))


_TREE_TABLE_SQL = "SELECT json_serialize_sql(?)"


def tables_hold_graph_call(con, text):
    """Whether ``text``, a text ``tree_holds_graph_call`` holds true of, names as a table a tree holding a
    graph call: the package's own statement of one does; elsewhere DuckDB's parser on ``con`` says where a
    named tree stands (the extension compiles a tree in place only where its name stands as a table; a column
    alias, a column or a table alias named alike is no tree).

    The parser states its trees for SELECT texts only; for any other text, or when it cannot answer, the
    answer is the text's own (true).
    """
    if text in _TREE_STATEMENTS:
        return True
    try:
        parsed = json.loads(con.execute(_TREE_TABLE_SQL, [text]).fetchone()[0])
    except Exception:
        return True
    if not isinstance(parsed, dict) or parsed.get("error") is not False:
        return True
    waiting = [parsed.get("statements")]
    while waiting:
        node = waiting.pop()
        if isinstance(node, list):
            waiting.extend(node)
        elif isinstance(node, dict):
            name = node.get("table_name")
            if (node.get("type") == "BASE_TABLE" and isinstance(name, str) and name.startswith(TREE_PREFIX)
                    and _holds_graph_call(name[len(TREE_PREFIX):])):
                return True
            waiting.extend(node.values())
    return False
