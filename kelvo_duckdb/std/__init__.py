# Each module of the library is imported when its name is first read, so
# importing one of them (the aggregates, which the language itself uses) does
# not load the rest, nor the query road some of them are built on.
import importlib as _importlib

_MODULES = {
    "strings": "strings",
    "math": "math",
    "datetime": "datetime",
    "aggregates": "aggregates",
    "rovedo": "rovedo",
    "regex": "regex",
    "numbers": "numbers",
    "constraints": "constraints",
    "paths": "paths",
    "list_module": "list",
    "struct_module": "struct",
    "json_module": "json",
    "blob_module": "blob",
    "bitstring_module": "bitstring",
    "map_module": "map",
    "union_module": "union",
    "geometry_module": "geometry",
    "enum_module": "enum_module",
    "system_module": "system",
}


def __getattr__(name):
    if name not in _MODULES:
        raise AttributeError("module 'kelvo_duckdb.std' has no attribute " + repr(name))
    module = _importlib.import_module("kelvo_duckdb.std." + _MODULES[name])
    globals()[name] = module
    return module


def __dir__():
    return sorted(set(globals()) | set(_MODULES))


__all__ = [
    "paths", "strings", "math", "datetime", "aggregates", "rovedo", "regex", "numbers",
    "constraints", "list_module", "struct_module", "json_module", "blob_module",
    "bitstring_module", "map_module", "union_module", "geometry_module", "enum_module",
    "system_module",
]
