"""The reasoners under the nested import path.

Each facade is offered once the reasoner package it re-exports is part of the installation.
"""

import importlib as _importlib
import importlib.util as _importlib_util

for _name in ("graph", "prescriptive", "predictive"):
    if _importlib_util.find_spec("kelvo_duckdb.reasoners." + _name) is not None:
        globals()[_name] = _importlib.import_module("kelvo_duckdb.semantics.reasoners." + _name)
