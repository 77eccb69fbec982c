from kelvo_duckdb.std import strings
from kelvo_duckdb.std import math
from kelvo_duckdb.std import datetime
from kelvo_duckdb.std import aggregates
from kelvo_duckdb.std import rovedo
from kelvo_duckdb.std import regex
from kelvo_duckdb.std import numbers
from kelvo_duckdb.std import constraints
from kelvo_duckdb.std import paths
from kelvo_duckdb.std import list as list_module
from kelvo_duckdb.std import struct as struct_module
from kelvo_duckdb.std import json as json_module
from kelvo_duckdb.std import blob as blob_module
from kelvo_duckdb.std import bitstring as bitstring_module
from kelvo_duckdb.std import map as map_module
from kelvo_duckdb.std import union as union_module
from kelvo_duckdb.std import geometry as geometry_module
from kelvo_duckdb.std import enum_module
from kelvo_duckdb.std import system as system_module

__all__ = [
    "paths", "strings", "math", "datetime", "aggregates", "rovedo", "regex", "numbers",
    "constraints", "list_module", "struct_module", "json_module", "blob_module",
    "bitstring_module", "map_module", "union_module", "geometry_module", "enum_module",
    "system_module",
]
