"""The language under a nested import path.

Every name of the top-level package, plus the schema overview
(``inspect``), the reasoners (``reasoners``) and the standard library
(``std``) laid out as subpackages. Each object offered here is the very
object of the module that defines it, so both paths mix freely.
"""

import importlib.util as _importlib_util

from kelvo_duckdb import *  # noqa: F401,F403
from kelvo_duckdb import __all__ as _core_all

from kelvo_duckdb.semantics import inspect

# The reasoner facades re-export the reasoner packages; they are offered
# once the package they re-export is part of the installation.
if _importlib_util.find_spec("kelvo_duckdb.reasoners") is not None:
    from kelvo_duckdb.semantics import reasoners

from kelvo_duckdb.semantics import std

__all__ = list(_core_all) + [name for name in ("inspect", "reasoners", "std") if name in globals()]
