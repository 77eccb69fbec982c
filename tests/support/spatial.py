"""DuckDB's spatial extension for the geometry tests, loaded the ways a user gets it."""

import importlib.util
import os

import duckdb


def packaged_spatial_file():
    """The spatial extension shipped by the `duckdb-extension-spatial` package for the running duckdb, or None."""
    spec = importlib.util.find_spec("duckdb_extension_spatial")
    if spec is None or not spec.submodule_search_locations:
        return None
    for folder in spec.submodule_search_locations:
        path = os.path.join(folder, "extensions", "v" + duckdb.__version__, "spatial.duckdb_extension")
        if os.path.isfile(path):
            return path
    return None


def load_spatial(con):
    """LOAD spatial into ``con``: one installed in DuckDB's extension folder, else the packaged file.

    True when the connection has the spatial functions afterwards.
    """
    try:
        con.execute("LOAD spatial")
        return True
    except duckdb.Error:
        pass
    path = packaged_spatial_file()
    if path is None:
        return False
    con.execute("LOAD '" + path.replace("'", "''") + "'")
    return True
