"""The standard library under the nested import path.

Every submodule of ``kelvo_duckdb.std`` is registered here under its short
name as well (``kelvo_duckdb.semantics.std.math`` is ``kelvo_duckdb.std.math``),
so both import paths reach the same module objects.

Example: ``from kelvo_duckdb.semantics.std import strings; select(p.name, strings.lower(p.city).alias("city")).to_df()``
"""

import importlib as _importlib
import pkgutil as _pkgutil
import sys as _sys

import kelvo_duckdb.std as _std
from kelvo_duckdb.std import *  # noqa: F401,F403

_std_all = getattr(_std, "__all__", [])

for _info in _pkgutil.iter_modules(_std.__path__):
    _mod = _importlib.import_module(_std.__name__ + "." + _info.name)
    _sys.modules[__name__ + "." + _info.name] = _mod
    globals().setdefault(_info.name, _mod)

__all__ = [*_std_all]
