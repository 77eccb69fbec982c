"""The path classes under the standard library.

The names resolve on first use from ``kelvo_duckdb.path``, so the standard
library loads without it; using one while that module is missing raises the
ImportError that names it.
"""

__all__ = [
    "PathPattern",
    "PathTraversal",
    "PathTraversalNodeAt",
    "PathTraversalNodeIndex",
    "PathTraversalNodes",
    "RepeatPattern",
]


def __getattr__(name):
    if name not in __all__:
        raise AttributeError("module 'kelvo_duckdb.std.paths' has no attribute " + repr(name))
    import importlib

    value = getattr(importlib.import_module("kelvo_duckdb.path"), name)
    globals()[name] = value
    return value


def __dir__():
    return sorted(set(globals()) | set(__all__))
