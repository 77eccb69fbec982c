from kelvo_duckdb.compiler.main import compile_query
from kelvo_duckdb.compiler.utils import (
    get_pk_column,
    get_alias,
    get_table_name_with_alias,
    AliasWrapper,
    get_projection_columns,
)
