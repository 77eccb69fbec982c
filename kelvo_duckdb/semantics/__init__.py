"""The language under a nested import path.

Every name of the top-level package, plus the schema overview
(``inspect``), the reasoners (``reasoners``) and the standard library
(``std``) laid out as subpackages. Each object offered here is the very
object of the module that defines it, so both paths mix freely. Names that
the top-level package binds on first use are read from it on first use here
too, so importing this facade loads no reasoner either.
"""

import kelvo_duckdb as _core
from kelvo_duckdb import __all__ as _core_all

for _name in _core_all:
    if _name in vars(_core):
        globals()[_name] = vars(_core)[_name]
del _name


def __getattr__(name):
    if name not in _core_all:
        raise AttributeError("module 'kelvo_duckdb.semantics' has no attribute " + repr(name))
    value = getattr(_core, name)
    globals()[name] = value
    return value


def __dir__():
    return sorted(set(globals()) | set(__all__))


from kelvo_duckdb.semantics import inspect
from kelvo_duckdb.semantics import reasoners
from kelvo_duckdb.semantics import std

__all__ = list(_core_all) + ["inspect", "reasoners", "std"]
