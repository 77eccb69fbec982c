"""Kelvo semantic modelling language on DuckDB.

Importing the package defines classes and functions only: it opens no
database, loads no extension and reads no environment variable.
"""

__version__ = "0.1.0"

from kelvo_duckdb.model import Model
from kelvo_duckdb.concept import Concept
from kelvo_duckdb.concept_union import concept_union
from kelvo_duckdb.relationship import ForeignKey, JoinTable, Relationship, Property
from kelvo_duckdb.types import Float, Integer, String, Boolean, Date, DateTime, Number, Any

Int = Integer
Int64 = Integer
Bool = Boolean


def Decimal(precision, scale):
    """The sized number type DECIMAL(precision, scale): ``Number.size(precision, scale)``."""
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
from kelvo_duckdb.catalog import Catalog
from kelvo_duckdb.std import aggregates as _aggregates_module
from kelvo_duckdb.std import numbers as _numbers_module
from kelvo_duckdb.std.aggregates import per
from kelvo_duckdb.std.math import least, greatest, log10, log2
from kelvo_duckdb.std.strings import md5, sha256

for _name in _aggregates_module.PUBLIC_NAMES + _numbers_module.PUBLIC_NAMES:
    globals()[_name] = getattr(_aggregates_module if _name in _aggregates_module.PUBLIC_NAMES else _numbers_module, _name)
del _name

from kelvo_duckdb.parameter import Parameter
from kelvo_duckdb.fivm import fivm_bulk_load


_SEMIRING_NAMES = ("Semiring", "TROPICAL", "VITERBI", "SPANNING")


def __getattr__(name):
    # The semirings live with the rule compiler, loaded on first use.
    if name in _SEMIRING_NAMES:
        from kelvo_duckdb.compiler import datalog_semiring

        return getattr(datalog_semiring, name)
    raise AttributeError("module 'kelvo_duckdb' has no attribute " + repr(name))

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


def path(*args):
    """Global path pattern helper using the active model context."""
    from kelvo_duckdb.query import get_active_model

    return get_active_model().path(*args)
