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
    from kelvo_duckdb import path as _path_module

    value = getattr(_path_module, name)
    globals()[name] = value
    return value


def __dir__():
    return sorted(set(globals()) | set(__all__))
