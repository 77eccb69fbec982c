"""Compile passes, serializers, the catalog helper and the rule compiler.

The package names a few entry points (``compile_query`` and the alias
helpers) bound on first read, so importing one pass -- the catalog helper or
the tree utilities, which the layers below the query road use -- does not
load the whole compile pipeline with it.
"""

import kelvo_duckdb._lazy as _lazy

_DRIVER = ("kelvo_duckdb.compiler.main", "the compile driver")
_UTILS = ("kelvo_duckdb.compiler.utils", "the compiler's tree utilities")

__getattr__, __dir__ = _lazy.lazy_names(
    globals(),
    {
        "compile_query": _DRIVER,
        "get_pk_column": _UTILS,
        "get_alias": _UTILS,
        "get_table_name_with_alias": _UTILS,
        "AliasWrapper": _UTILS,
        "get_projection_columns": _UTILS,
    },
)
