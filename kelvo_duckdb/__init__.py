"""Kelvo semantic modelling language on DuckDB.

Importing the package defines classes and functions only: it opens no
database, loads no extension, starts no thread and reads no environment
variable. The graph reasoner, the semirings of the rule compiler and the
incremental-view bulk loader are bound on first use, so importing the package
loads none of them.
"""

__version__ = "0.1.0"

from kelvo_duckdb.model import Model
from kelvo_duckdb.concept import Concept
from kelvo_duckdb.concept_union import concept_union
from kelvo_duckdb.relationship import ForeignKey, JoinTable, Relationship, Property
from kelvo_duckdb.types import Float, Integer, String, Boolean, Date, DateTime, Number, Any, Type as _Type

Int = Integer
Int64 = Integer
Bool = Boolean


def Decimal(precision: int, scale: int) -> _Type:
    """The sized number type DECIMAL(precision, scale): ``Number.size(precision, scale)``.

    Example: ``m.Property(f"{Order} has {Decimal(18, 2):discount}")``
    """
    return Number.size(precision, scale)


from kelvo_duckdb.semantic_helpers import (
    select,
    where,
    define,
    require,
    not_,
    not_sql,
    union,
    concat,
    intersect,
    except_,
    alias,
    distinct,
    data,
    New,
    rank_asc,
    rank_desc,
)
from kelvo_duckdb.std import (
    strings,
    math,
    datetime,
    aggregates,
    rovedo,
    regex,
    numbers,
    constraints,
    list_module,
    struct_module,
    json_module,
    blob_module,
    bitstring_module,
    map_module,
    union_module,
    geometry_module,
    enum_module,
    system_module,
)
from kelvo_duckdb import _lazy

# The path-pattern module shares its name with the function `path` bound at
# the end; loading it here, where it exists, keeps a later import of it from
# rebinding the package attribute to the module.
if _lazy.module_present("kelvo_duckdb.path"):
    from kelvo_duckdb import path as _path_module

from kelvo_duckdb.catalog import Catalog
from kelvo_duckdb.std import aggregates as _aggregates_module
from kelvo_duckdb.std.aggregates import per

for _name in _aggregates_module.PUBLIC_NAMES:
    globals()[_name] = getattr(_aggregates_module, _name)
del _name

from kelvo_duckdb.std import numbers as _numbers_module

for _name in _numbers_module.PUBLIC_NAMES:
    globals()[_name] = getattr(_numbers_module, _name)
del _name

from typing import TYPE_CHECKING as _TYPE_CHECKING

if _TYPE_CHECKING:  # the names the two loops above bind, as type checkers read them
    from kelvo_duckdb.std.aggregates import (  # noqa: F401
        count as count,
        exists as exists,
        not_exists as not_exists,
        sum as sum,
        min as min,
        max as max,
        avg as avg,
        product as product,
        stddev_samp as stddev_samp,
        string_join as string_join,
        desc as desc,
        asc as asc,
        rank as rank,
        dense_rank as dense_rank,
        percent_rank as percent_rank,
        cume_dist as cume_dist,
        row_number as row_number,
        first_value as first_value,
        last_value as last_value,
        nth_value as nth_value,
        top as top,
        bottom as bottom,
        top_distinct as top_distinct,
        bottom_distinct as bottom_distinct,
        limit as limit,
        order_by as order_by,
        cumsum_asc as cumsum_asc,
        cummax_asc as cummax_asc,
        cummin_asc as cummin_asc,
        sum_over as sum_over,
        avg_over as avg_over,
        min_over as min_over,
        max_over as max_over,
        count_over as count_over,
        lag as lag,
        lead as lead,
        grouping as grouping,
        grouping_id as grouping_id,
        median as median,
        mode as mode,
        entropy as entropy,
        stddev_pop as stddev_pop,
        var_pop as var_pop,
        var_samp as var_samp,
        approx_count_distinct as approx_count_distinct,
    )
    from kelvo_duckdb.std.numbers import (  # noqa: F401
        hash as hash,
        cast as cast,
        try_cast as try_cast,
        parse_uuid as parse_uuid,
        uuid_to_string as uuid_to_string,
        parse_float as parse_float,
        parse_int64 as parse_int64,
        parse_int128 as parse_int128,
        decimal as decimal,
        parse_decimal as parse_decimal,
        precision as precision,
        scale as scale,
        digits_to_bits as digits_to_bits,
        size as size,
        is_number as is_number,
        parse as parse,
    )

from kelvo_duckdb.std.math import least, greatest, log10, log2
from kelvo_duckdb.std.strings import md5, sha256
from kelvo_duckdb.parameter import Parameter

# Bound on first read (see kelvo_duckdb._lazy): name -> (defining module, what it is part of).
_LAZY_SOURCES = {
    "Graph": ("kelvo_duckdb.reasoners.graph", "the graph reasoner"),
    "Semiring": ("kelvo_duckdb.compiler.datalog_semiring", "the rule compiler"),
    "TROPICAL": ("kelvo_duckdb.compiler.datalog_semiring", "the rule compiler"),
    "VITERBI": ("kelvo_duckdb.compiler.datalog_semiring", "the rule compiler"),
    "SPANNING": ("kelvo_duckdb.compiler.datalog_semiring", "the rule compiler"),
    "fivm_bulk_load": ("kelvo_duckdb.fivm", "the incremental-view engine"),
}

__getattr__, __dir__ = _lazy.lazy_names(globals(), _LAZY_SOURCES)

# The lower layers call up through hooks (kelvo_duckdb.hooks); wire them to the subsystems.
from kelvo_duckdb import _subsystems  # noqa: E402,F401
from kelvo_duckdb import hooks as _hooks  # noqa: E402
import kelvo_duckdb.model_binding as _model_binding  # noqa: E402


@_hooks.public_name.register
def _public_name(name):
    """The package's attribute ``name``, None when it has none (pivot's aggregate lookup)."""
    if name in globals():
        return globals()[name]
    try:
        return __getattr__(name)
    except AttributeError:
        return None

__all__ = [
    "Parameter",
    "Model",
    "Concept",
    "concept_union",
    "Property",
    "ForeignKey",
    "JoinTable",
    "Relationship",
    "Float",
    "Integer",
    "Int",
    "Int64",
    "Bool",
    "data",
    "New",
    "rank_asc",
    "rank_desc",
    "Decimal",
    "String",
    "Boolean",
    "Date",
    "DateTime",
    "Number",
    "Any",
    "select",
    "where",
    "define",
    "require",
    "not_",
    "not_sql",
    "union",
    "concat",
    "intersect",
    "except_",
    "alias",
    "distinct",
    "strings",
    "math",
    "datetime",
    "aggregates",
    "rovedo",
    "regex",
    "numbers",
    "constraints",
    "list_module",
    "struct_module",
    "json_module",
    "blob_module",
    "bitstring_module",
    "map_module",
    "union_module",
    "geometry_module",
    "enum_module",
    "system_module",
    "Catalog",
    "per",
    "Graph",
    "path",
    "Semiring",
    "TROPICAL",
    "VITERBI",
    "SPANNING",
    "least",
    "greatest",
    "log10",
    "log2",
    "md5",
    "sha256",
    "fivm_bulk_load",
] + list(_aggregates_module.PUBLIC_NAMES) + list(_numbers_module.PUBLIC_NAMES)


# The path module loads first, so the package attribute ``path`` below is the
# function and not the submodule that a later import would bind over it.
__import__("kelvo_duckdb.path")


def path(*args):
    """Global path pattern helper using the active model context.

    Example: ``path(a, knows.repeat(1, 3), b)``
    """
    return _model_binding.get_active_model().path(*args)
