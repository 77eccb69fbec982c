"""Plan-cache keys that survive rebuilding a query.

Every reference made without an explicit alias is named from the model's
running reference counter, and every set operation carries a generated alias,
so two builds of one query serialise to different texts.  The key is the
serialisation taken while every automatically named reference carries a
position-derived name ("__sovrack<n>") and every set operation a name derived
from the digest of its own serialisation.  The caller's objects are renamed in
place for the time of the serialisation and always get their aliases back.

The serializer is passed in by the caller, which keeps this module out of the
compiler's own import cycle.  The module holds constants only.
"""

from __future__ import annotations

import hashlib
from kelvo_duckdb.compiler.part_snapshot import built_from
from kelvo_duckdb.concept_helpers import CallableString

__all__ = [
    "canonical_plan_cache_key", "canonical_signature", "identity_fingerprint", "identity_snapshot", "key_source",
    "key_tree", "snapshot_unchanged",
]

_CANON_PREFIX = "__sovrack"
_UNION_PREFIX = _CANON_PREFIX + "u"
_CANON_TAG = "c\x00"
_RAW_TAG = "r\x00"

# Declarations, model-level objects, type descriptors, data wrappers and the
# traversal variables: the walk never enters them.
_STOP_TYPES = frozenset(
    {
        "Model",
        "Concept",
        "Property",
        "Relationship",
        "ForeignKey",
        "Type",
        "DataFrameWrapper",
        "CallableDict",
        "RpqQuery",
        "PathTraversal",
        "RpqPathResult",
    }
)

# Back-references to the model, its connection and declarations, from an alias
# string to its reference, and from path parts to their traversal.
_SKIP_ATTRS = frozenset(
    {
        "model",
        "_model",
        "con",
        "concept",
        "properties",
        "prop_obj",
        "rel",
        "type_obj",
        "ref_obj",
        "pattern",
        "traversal",
    }
)

_TRAVERSAL_CLASSES = ("PathTraversal", "RpqPathResult")
_SCALARS = (str, bytes, bytearray, int, float, complex, bool)
_PACKAGE = "kelvo_duckdb"


def _own_fields(obj):
    """The object's own attribute dictionary, read without any dynamic lookup; None if absent."""
    try:
        fields = object.__getattribute__(obj, "__dict__")
    except (AttributeError, TypeError):
        return None
    return fields if isinstance(fields, dict) else None


def _walk(obj, seen, out, unions, traversals=None):
    """Collect the concept references and set operations reachable from ``obj``.

    Depth first and pre-order; each object is visited once (``seen`` holds
    identities).  With ``traversals`` given, path and regular-path traversal
    variables are collected too, each once.
    """
    if obj is None or isinstance(obj, _SCALARS):
        return
    if id(obj) in seen:
        return
    seen.add(id(obj))

    if isinstance(obj, (list, tuple, set, frozenset)):
        for item in obj:
            _walk(item, seen, out, unions, traversals)
        return
    if isinstance(obj, dict):
        for value in obj.values():
            _walk(value, seen, out, unions, traversals)
        return

    cls = type(obj)
    module = getattr(cls, "__module__", None) or ""
    if not module.startswith(_PACKAGE):
        return
    name = cls.__name__
    if name in _STOP_TYPES:
        if traversals is not None and name in _TRAVERSAL_CLASSES:
            traversals.append(obj)
        return
    if name == "ConceptReference":
        out.append(obj)
    elif name == "UnionQuery":
        unions.append(obj)

    fields = _own_fields(obj)
    if fields is None:
        return
    for field, value in list(fields.items()):
        if field in _SKIP_ATTRS:
            if (
                traversals is not None
                and type(value).__name__ in _TRAVERSAL_CLASSES
                and id(value) not in seen
            ):
                seen.add(id(value))
                traversals.append(value)
            continue
        _walk(value, seen, out, unions, traversals)


def _union_digest_alias(text):
    digest = hashlib.blake2b(text.encode("utf-8"), digest_size=16).hexdigest()
    return _UNION_PREFIX + digest


def canonical_plan_cache_key(query, serialize_query):
    """The plan-cache key of ``query``: equal for two builds of one query.

    ``serialize_query`` turns a query or set operation into its syntax-tree
    text.  On return, and when an error passes through, every alias of the
    caller's objects holds the very object it held before.
    """
    # the compiler's passes load on first use (see the module's note)
    from kelvo_duckdb.compiler.traversal_scope import scoped_serializer

    serialize_query = scoped_serializer(serialize_query)
    refs = []
    unions = []
    _walk(query, set(), refs, unions)

    order = []
    eligible = {}
    by_alias = {}
    for ref in refs:
        fields = _own_fields(ref) or {}
        alias = fields.get("alias")
        if not isinstance(alias, str):
            continue
        text = str.__str__(alias)
        if text not in eligible:
            eligible[text] = True
            order.append(text)
            by_alias[text] = []
        by_alias[text].append(ref)
        if not fields.get("_auto_alias"):
            eligible[text] = False

    union_texts = []
    for union in unions:
        alias = getattr(union, "alias", None)
        if isinstance(alias, str):
            union_texts.append(str.__str__(alias))

    if any(text.startswith(_CANON_PREFIX) for text in order) or any(
        text.startswith(_CANON_PREFIX) for text in union_texts
    ):
        return _RAW_TAG + serialize_query(query)

    renames = []
    counter = 0
    for text in order:
        if not eligible[text]:
            continue
        canonical = _CANON_PREFIX + str(counter)
        counter += 1
        for ref in by_alias[text]:
            renames.append((ref, (_own_fields(ref) or {}).get("alias"), canonical))

    if not renames and not unions:
        return _RAW_TAG + serialize_query(query)

    restore = []
    signatures = []
    try:
        for ref, prior, canonical in renames:
            restore.append((ref, prior))
            ref.alias = CallableString(canonical, ref)
        for union in reversed(unions):
            alias = getattr(union, "alias", None)
            if not isinstance(alias, str):
                continue
            try:
                text = serialize_query(union)
            except Exception:
                continue
            new_alias = _union_digest_alias(text)
            restore.append((union, alias))
            union.alias = new_alias
            signatures.append(text)
        outer = serialize_query(query)
        return _CANON_TAG + outer + "".join("\x00" + s for s in signatures)
    finally:
        for obj, prior in restore:
            obj.alias = prior


def key_source(query, leading=()):
    """(value, held, root alias): what the plan-cache key of ``query`` is built from, as a value equal for
    two builds of one query (see ``part_snapshot.built_from``; ``leading``: what beside the query the key
    depends on), or None when the query holds something the walk cannot read.

    The names ``canonical_plan_cache_key`` replaces by their place (the aliases of the references made
    without one) stand in the value by that place, so two builds that differ only in them give one value.
    The query's own alias, a name of the running counter too, stands for itself in the value; the
    caller keeps a key under the value only when the key does not spell that alias (the third item,
    None when the query has no plain text alias)."""
    refs = []
    _walk(query, set(), refs, [])
    by_text = {}
    for ref in refs:
        fields = _own_fields(ref) or {}
        alias = fields.get("alias")
        if isinstance(alias, str):
            by_text.setdefault(str.__str__(alias), []).append((alias, bool(fields.get("_auto_alias"))))
    if any(text.startswith(_CANON_PREFIX) for text in by_text):
        # Its key is the text as it stands, names and all (see ``canonical_plan_cache_key``).
        return None
    replaced = {}
    for place, (text, held) in enumerate(by_text.items()):
        if not all(auto for _alias, auto in held):
            continue
        for alias, _auto in held:
            replaced[id(alias)] = ("renamed alias", place)
    own = (_own_fields(query) or {}).get("alias")
    # Its text alone is kept: the alias calls back to the query (a callable name), which the key must not hold.
    root_alias = str.__str__(own) if isinstance(own, str) else None
    if root_alias is not None:
        replaced.setdefault(id(own), ("query alias",))
    built = built_from(query, leading, replaced)
    if built is None:
        return None
    # The query itself is not kept: the value names no part by identity, and a query made for one call
    # need not outlive it.
    return built[0], [part for part in built[1] if part is not query], root_alias


def key_tree(key):
    """The syntax-tree text of the query whose plan-cache key is ``key`` when the key is that text itself
    (no reference was renamed to take it); None otherwise."""
    if isinstance(key, str) and key.startswith(_RAW_TAG):
        return key[len(_RAW_TAG):]
    return None


def canonical_signature(query, serialize_query):
    """A rebuild-stable structural identity of ``query``: the text of its plan-cache key."""
    return canonical_plan_cache_key(query, serialize_query)



def identity_fingerprint(obj):
    """What ``obj`` holds, by identity: equal only while nothing reachable changed.

    The walk follows the one of ``_walk`` and records, for every object it
    enters, each attribute's name and the identity of its value, and for
    every container the identities of its items; a declaration, a
    back-reference or an object of another library is recorded by identity
    alone.  Any assignment, append or removal anywhere below ``obj`` gives a
    different fingerprint, so a key computed from the same fingerprint is
    still the key of the same query.

    Returns ``(fingerprint, held)``: ``held`` keeps every recorded object
    alive, so no identity in the fingerprint can pass to a new object while
    the caller keeps both.
    """
    out = []
    held = []
    _fingerprint(obj, set(), out, held)
    # The caller tells ``obj`` itself by a weak reference.
    return tuple(out), [item for item in held if item is not obj]


def _fingerprint(obj, seen, out, held):
    if obj is None or isinstance(obj, _SCALARS):
        return
    if id(obj) in seen:
        return
    seen.add(id(obj))
    held.append(obj)
    if isinstance(obj, (list, tuple, set, frozenset)):
        items = list(obj)
        held.extend(items)
        out.append((id(obj), len(items), tuple(map(id, items))))
        for item in items:
            _fingerprint(item, seen, out, held)
        return
    if isinstance(obj, dict):
        items = list(obj.items())
        held.extend(items)
        out.append((id(obj), len(items), tuple((id(k), id(v)) for k, v in items)))
        for value in obj.values():
            _fingerprint(value, seen, out, held)
        return
    cls = type(obj)
    module = getattr(cls, "__module__", None) or ""
    if not module.startswith(_PACKAGE):
        return
    fields = _own_fields(obj)
    name = cls.__name__
    if name in _STOP_TYPES:
        if name in _TRAVERSAL_CLASSES and fields is not None:
            items = list(fields.items())
            held.append(items)
            out.append((id(obj), tuple((k, id(v)) for k, v in items)))
        return
    if fields is None:
        out.append((id(obj),))
        return
    items = list(fields.items())
    held.append(items)
    out.append((id(obj), cls, tuple((k, id(v)) for k, v in items)))
    for field, value in items:
        if field in _SKIP_ATTRS:
            continue
        _fingerprint(value, seen, out, held)


def identity_snapshot(obj):
    """What ``obj`` holds, by identity, in a form ``snapshot_unchanged`` re-reads quickly.

    The walk is the one of ``identity_fingerprint``; for every object it
    enters the snapshot keeps the object itself with the identities it held
    (a container's items; an object's class, field names and field values),
    so every recorded object stays alive while the snapshot does.  Equal to a
    fresh fingerprint's verdict: an object whose fields and items are all the
    same objects reaches the same objects in turn.  ``obj`` itself is not
    kept: the caller hands it to ``snapshot_unchanged`` again.
    """
    entries = []
    _snapshot(obj, set(), entries)
    return [(None if item is obj else item, kind, state) for item, kind, state in entries]


_FIELDS_OF = object.__getattribute__


def snapshot_unchanged(root, entries):
    """True while ``root`` and every object of its snapshot hold exactly what they held when it was taken."""
    for obj, kind, state in entries:
        if obj is None:
            obj = root
        if kind == 2:
            # An object: its class, then its field names followed by the identities of their values.
            if type(obj) is not state[0]:
                return False
            try:
                fields = _FIELDS_OF(obj, "__dict__")
            except (AttributeError, TypeError):
                return False
            if (*fields, *map(id, fields.values())) != state[1]:
                return False
        elif kind == 0:
            if tuple(map(id, obj)) != state:
                return False
        elif (tuple(map(id, obj)), tuple(map(id, obj.values()))) != state:
            return False
    return True


def _snapshot(obj, seen, entries):
    if obj is None or isinstance(obj, _SCALARS):
        return
    if id(obj) in seen:
        return
    seen.add(id(obj))
    if isinstance(obj, (list, tuple, set, frozenset)):
        items = list(obj)
        entries.append((obj, 0, tuple(map(id, items))))
        for item in items:
            _snapshot(item, seen, entries)
        return
    if isinstance(obj, dict):
        entries.append((obj, 1, (tuple(map(id, obj)), tuple(map(id, obj.values())))))
        for value in list(obj.values()):
            _snapshot(value, seen, entries)
        return
    cls = type(obj)
    module = getattr(cls, "__module__", None) or ""
    if not module.startswith(_PACKAGE):
        return
    fields = _own_fields(obj)
    name = cls.__name__
    if name in _STOP_TYPES:
        if name in _TRAVERSAL_CLASSES and fields is not None:
            entries.append((obj, 2, (cls, (*fields, *map(id, fields.values())))))
        return
    if fields is None:
        return
    items = list(fields.items())
    entries.append((obj, 2, (cls, (*(k for k, _ in items), *(id(v) for _, v in items)))))
    for field, value in items:
        if field in _SKIP_ATTRS:
            continue
        _snapshot(value, seen, entries)
