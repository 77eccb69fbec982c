"""The reasoners under the nested import path."""

import importlib as _importlib
import importlib.util as _importlib_util

# Each facade re-exports one reasoner package; it is offered once that
# package is part of the installation.
for _name in ("graph", "prescriptive", "predictive"):
    if _importlib_util.find_spec("kelvo_duckdb.reasoners." + _name) is not None:
        globals()[_name] = _importlib.import_module("kelvo_duckdb.semantics.reasoners." + _name)
del _name
