"""Canonical traversal-variable names.

Each path traversal and regular path result of a query gets a name unique
within the query and stable across rebuilds: the first holder of a name keeps
it, later holders take the lowest free index of their prefix. The model's
provisional counter is then emptied, so the next build starts from index 0.
"""

from __future__ import annotations
from kelvo_duckdb.compiler.alias_canon import _walk
from kelvo_duckdb.model_state import kept_of

__all__ = ["canonicalize_traversal_vars"]


def canonicalize_traversal_vars(query):
    traversals = []
    _walk(query, set(), [], [], traversals)
    if not traversals:
        return
    taken = set()
    pending = []
    for traversal in traversals:
        name = traversal.__dict__.get("_var_name")
        if isinstance(name, str) and name not in taken:
            taken.add(name)
        else:
            pending.append(traversal)
    for traversal in pending:
        index = 0
        while True:
            candidate = traversal._var_prefix + "_q" + str(index)
            index += 1
            if candidate in taken:
                continue
            traversal._rebind_traversal_var(candidate)
            if traversal.__dict__.get("_var_name") == candidate:
                taken.add(candidate)
                break
    model = traversals[0].__dict__.get("model")
    if model is not None:
        kept_of(model).traversal_var_gen = {}
