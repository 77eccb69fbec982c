"""Messages' showing of what the user wrote: each reference opened without a name as ``Concept.ref()`` (or the
look-up that made it) instead of its generated alias, two of one concept told apart, and a call of a
relationship to values by the words of its reading."""

from __future__ import annotations

import re

from kelvo_duckdb.concept import Concept
from kelvo_duckdb.concept_helpers import ConceptReference, reference_written
from kelvo_duckdb.expression import BaseExpression, RelationshipCall
from kelvo_duckdb.types import PrimitiveReference

# The name ``Type.ref()`` makes up for a value variable opened without one.
_GENERATED_VALUE_NAME = re.compile(r"val_ref_[0-9a-f]{8}")


def _references_in(node, found, seen, calls=None):
    """The references an expression reads, anywhere in it (aggregates and their conditions included); with
    ``calls``, the relationship calls in it are collected there too."""
    if id(node) in seen:
        return found
    seen.add(id(node))
    if isinstance(node, (ConceptReference, PrimitiveReference)):
        found.append(node)
        return found
    if calls is not None and isinstance(node, RelationshipCall):
        calls.append(node)
    if isinstance(node, Concept):
        return found  # a concept is named by its name; its members are no part of the expression
    if isinstance(node, (list, tuple, set, frozenset)):
        items = node
    elif isinstance(node, dict):
        items = node.values()
    elif isinstance(node, BaseExpression):
        items = node.__dict__.values()
    else:
        return found
    for item in items:
        _references_in(item, found, seen, calls)
    return found


def _calls_written(text, calls):
    """``text`` with each of ``calls`` that messages name otherwise than its printed form (a relationship to
    values by its reading's words) shown so."""
    for call in calls:
        shown, written = call.call_text(), call.written_text()
        if shown != written:
            text = re.sub(r"(?<![\w.])" + re.escape(shown), lambda _m, w=written: w, text)
    return text


def as_written(text, *nodes):
    """``text``, a message's showing of ``nodes``, with each reference the nodes read that was opened without
    a name shown as its user wrote it (``Concept.ref()``, a look-up by its values) instead of its alias, and
    each call of a relationship to values by its reading's words (``likes(...)``, not its member ``v(...)``)."""
    unnamed, calls = {}, []
    refs = _references_in(list(nodes), [], set(), calls)
    text = _calls_written(text, calls)
    for ref in refs:
        if isinstance(ref, PrimitiveReference):
            # A value variable opened without a name (Float.ref()) carries a made-up name the user never wrote.
            if not _GENERATED_VALUE_NAME.fullmatch(str(ref.var_name)):
                continue
            written = str(getattr(ref.type_obj, "name", "?")) + ".ref()"
        elif ref.__dict__.get("_auto_alias"):
            written = reference_written(ref)
        else:
            continue
        pattern = re.compile(r"(?<![\w.])" + re.escape(repr(ref)) + r"(?!\w)")
        found = pattern.search(text)
        if found is not None and all(p.pattern != pattern.pattern for _, p in unnamed.get(written, ())):
            unnamed.setdefault(written, []).append((found.start(), pattern))
    # Two references of one concept opened without a name read alike: each is told by the order in which
    # the text shows them (<first Node.ref()>, <second Node.ref()>).
    for written, shown in unnamed.items():
        several = len(shown) > 1
        for place, (_, pattern) in enumerate(sorted(shown, key=lambda s: s[0])):
            told = "<" + _ORDINALS.get(place, str(place + 1) + "th") + " " + written + ">" if several else written
            text = pattern.sub(lambda _m, t=told: t, text)
    return text


def references_written(refs):
    """Each of ``refs`` (references, in the order a message lists them) as its user wrote it, references of
    one concept opened without a name told apart by that order (<first Node.ref()>, <second Node.ref()>)."""
    written = [reference_written(ref) for ref in refs]
    unnamed = [w if ref.__dict__.get("_auto_alias") else None for ref, w in zip(refs, written)]
    out = []
    for at, (text, mark) in enumerate(zip(written, unnamed)):
        same = [i for i, other in enumerate(unnamed) if mark is not None and other == mark]
        if len(same) > 1:
            place = same.index(at)
            text = "<" + _ORDINALS.get(place, str(place + 1) + "th") + " " + text + ">"
        out.append(text)
    return out


def set_operations_in(node, found, seen):
    """Collect into ``found`` (by alias) the set operations whose columns or rows ``node`` reads."""
    if id(node) in seen or node is None or isinstance(node, (str, int, float, bool)):
        return
    seen.add(id(node))
    name = type(node).__name__
    if name == "UnionQuery":
        found.setdefault(str(node.alias), node)
        return
    if name == "UnionColumnReference":
        set_operations_in(node.union_query, found, seen)
        return
    if isinstance(node, (list, tuple)):
        for item in node:
            set_operations_in(item, found, seen)
        return
    if name in ("Query", "Concept", "ConceptReference") or not hasattr(node, "__dict__"):
        return
    for value in vars(node).values():
        if isinstance(value, (list, tuple)) or hasattr(value, "__dict__"):
            set_operations_in(value, found, seen)


_ORDINALS = {0: "first", 1: "second", 2: "third", 3: "fourth", 4: "fifth"}
