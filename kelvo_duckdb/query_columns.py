"""The column names a query's frame comes back with: the same for every run of the query, whatever
aliases its compiled text holds (``_stable_column_names``), and without the statement's auxiliary
columns (``_drop_auxiliary_columns``)."""

from __future__ import annotations

import re

from kelvo_duckdb.expression import BaseExpression
from kelvo_duckdb.model_state import concepts_by_name
from kelvo_duckdb.expression import (
    AliasedExpression,
    DistinctExpression,
    PropertyReference,
    PropertyReferenceCall,
    RelationshipCall,
    direct_property_call,
)
from kelvo_duckdb.types import PrimitiveReference
from kelvo_duckdb.result_frame import _frame_names


def _stable_column_names(query, df):
    """``df`` with column names that depend on the query alone.

    A variable opened without a name carries a generated alias (``Person_38``);
    unaliased aggregates, ranks, expressions and concept projections are named
    after the compiled text, which holds that alias, and a cached plan holds the
    alias of the query that was compiled first. Such an alias reads as its
    concept's name; names the query gives (``.alias(...)``, a property's own
    name) stay as written. Names that then read alike are told apart as two
    equal items are: the later ones get ``_1``, ``_2``, ... A primitive variable opened without a name
    (``Float.ref()``) reads as the property, relationship or graph algorithm
    that binds it (``pagerank``, ``age``), else as ``value``.
    """
    if df is None or not hasattr(df, "columns"):
        return df
    original = list(df.columns)
    columns = original
    if any(isinstance(c, str) and _GENERATED_PRIMITIVE_ALIAS.search(c) for c in columns):
        columns = _name_unnamed_primitives(query, columns)
    pattern = _generated_alias_pattern(concepts_by_name(query.model))
    if pattern is not None and any(isinstance(c, str) and pattern.search(c) for c in columns):
        explicit = set()
        for projection in query.projections:
            items = projection.exprs if isinstance(projection, DistinctExpression) else [projection]
            for item in items:
                if isinstance(item, AliasedExpression):
                    explicit.add(item.alias_name)
                elif isinstance(item, PropertyReference):
                    explicit.add(object.__getattribute__(item, "__dict__").get("_name"))
        columns = [
            pattern.sub(r"\1", c) if isinstance(c, str) and c not in explicit else c for c in columns
        ]
        if all(isinstance(c, str) for c in columns):
            # Two items over different variables of one concept now read alike (count(Person."name") of
            # p.name and of c.head.name): the later ones are told apart as equal items are (``_1``, ...).
            columns = _frame_names(columns)
    if columns != original:
        df = df.copy(deep=False)
        df.columns = columns
    return df


# The alias ``Type.ref()`` makes up for a primitive variable opened without a name.
_GENERATED_PRIMITIVE_ALIAS = re.compile(r"(?<![\w$])val_ref_[0-9a-f]{8}(?![\w$])")


def _binding_names(query):
    """{generated alias: the name of what binds it} for the query's unnamed primitive variables."""
    found = {}
    seen = set()
    stack = list(getattr(query, "filters", ()) or ()) + list(getattr(query, "projections", ()) or ())
    while stack:
        node = stack.pop()
        if id(node) in seen:
            continue
        seen.add(id(node))
        if isinstance(node, (list, tuple)):
            stack.extend(node)
            continue
        if not isinstance(node, BaseExpression):
            continue
        node = direct_property_call(node)
        fields = object.__getattribute__(node, "__dict__")
        if isinstance(node, PropertyReferenceCall):
            target = fields.get("target")
            prop_ref = fields.get("prop_ref")
            name = object.__getattribute__(prop_ref, "__dict__").get("_name") if prop_ref is not None else None
            if isinstance(target, PrimitiveReference) and isinstance(name, str):
                found.setdefault(target.var_name, name)
        elif isinstance(node, RelationshipCall):
            rel = fields.get("rel")
            name = getattr(rel, "algo_name", None) or getattr(rel, "name", None)
            args = tuple(fields.get("args") or ())
            # An index value is named by its role ("day" of price(a, day, x)), every other value by the relation.
            roles = [str(role) for _type, role in (getattr(rel, "extra_primitive_roles", None) or ())]
            first = 2 if getattr(rel, "is_concept_to_concept", False) else 1
            role_at = dict(zip(range(first, first + len(roles)), roles)) if len(args) == first + len(roles) + 1 else {}
            for at, arg in enumerate(args):
                if isinstance(arg, PrimitiveReference) and isinstance(name, str):
                    found.setdefault(arg.var_name, role_at.get(at) or str(name))
        for value in fields.values():
            if isinstance(value, (BaseExpression, list, tuple)):
                stack.append(value)
    return found


def _name_unnamed_primitives(query, columns):
    """``columns`` with each generated primitive alias replaced by the name of what binds it."""
    try:
        names = _binding_names(query)
    except Exception:
        names = {}
    taken = {c for c in columns if isinstance(c, str) and not _GENERATED_PRIMITIVE_ALIAS.search(c)}
    chosen = {}

    def readable(match):
        alias = match.group(0)
        if alias not in chosen:
            base = names.get(alias, "value")
            name, n = base, 1
            while name in taken:
                n += 1
                name = base + "_" + str(n)
            taken.add(name)
            chosen[alias] = name
        return chosen[alias]

    return [_GENERATED_PRIMITIVE_ALIAS.sub(readable, c) if isinstance(c, str) else c for c in columns]


_ALIAS_PATTERNS = {}


def _generated_alias_pattern(concepts):
    """The pattern of a generated alias (``<Concept>_<n>``) for the concept names of a model; None without any."""
    import re

    names = tuple(name for name in concepts if isinstance(name, str) and name)
    if not names:
        return None
    pattern = _ALIAS_PATTERNS.get(names)
    if pattern is None:
        if len(_ALIAS_PATTERNS) > 256:
            _ALIAS_PATTERNS.clear()
        pattern = _ALIAS_PATTERNS[names] = re.compile(
            r"(?<![\w$])(" + "|".join(re.escape(n) for n in sorted(names, key=len, reverse=True)) + r")_\d+(?![\w$])"
        )
    return pattern


def _drop_auxiliary_columns(df):
    drop_cols = [c for c in df.columns if isinstance(c, str) and c.startswith("__")]
    if drop_cols:
        df = df.drop(columns=drop_cols)
    return df

