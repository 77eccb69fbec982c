"""Loading the companion extension's WebAssembly build under the Pyodide browser host.

DuckDB loads an extension by path only when the path ends in
".duckdb_extension", while the host's dynamic loader needs the real ".wasm"
suffix.  The build is therefore copied into DuckDB's own extension directory
under the name DuckDB expects there and loaded by its bare name.  Before that,
DuckDB's own library (loaded by the host with local symbol visibility) is
promoted to global visibility so the extension can resolve DuckDB's symbols.

The host modules are imported only when the loader runs.
"""

import os
import re
import sys
import kelvo_duckdb.log as log

_PLATFORM_TAG = "wasm_eh_pyodide"
_WASM_FILE = "sovra.duckdb_extension.wasm"


def _extension_dir():
    """DuckDB's directory for extensions of the running release ("v1.5.6"), where LOAD looks by name."""
    import duckdb

    release = re.match(r"\d+\.\d+\.\d+", duckdb.__version__)
    return os.path.join(os.path.expanduser("~"), ".duckdb", "extensions",
                        "v" + (release.group(0) if release else duckdb.__version__), _PLATFORM_TAG)


def _promote_duckdb_module_to_global():
    """Make the symbols of DuckDB's already loaded library globally visible."""
    import js
    import pyodide_js
    from pyodide.ffi import to_js

    libs = pyodide_js._module.LDSO.loadedLibsByName
    key = None
    for candidate in libs.object_keys():
        if "_duckdb." in candidate:
            key = candidate
            break
    if key is None:
        raise RuntimeError(
            "could not find _duckdb's own module in Pyodide's LDSO.loadedLibsByName -- "
            "was `import duckdb` done before constructing this Model?"
        )
    record = libs[key]
    if record.global_:
        return
    options = to_js({"global": True, "nodelete": True}, dict_converter=js.Object.fromEntries)
    pyodide_js._module.loadDynamicLibrary(key, options)


def _find_bundled_extension_wasm():
    """Absolute path of the shipped WebAssembly build, found beside the package, or None.

    Only entries of the module search path are searched (the build beside the
    package, or inside its package folder); the working directory is not.
    """
    candidates = []
    for entry in sys.path:
        # Empty and relative entries stand for the working directory.
        if not entry or not os.path.isabs(entry):
            continue
        candidates.append(os.path.join(entry, _WASM_FILE))
        candidates.append(os.path.join(entry, "kelvo_duckdb", _WASM_FILE))
    for candidate in candidates:
        abs_path = os.path.abspath(candidate)
        if os.path.exists(abs_path):
            return abs_path
    return None


def load_sovra_extension_pyodide(model):
    """Load the WebAssembly build into ``model.con``; True when loaded."""
    _promote_duckdb_module_to_global()
    found = _find_bundled_extension_wasm()
    if found is None:
        log.warning("Error loading sovra: could not find sovra.duckdb_extension.wasm on sys.path")
        return False
    ext_dir = _extension_dir()
    os.makedirs(ext_dir, exist_ok=True)
    dest = os.path.join(ext_dir, "sovra.duckdb_extension")
    if not os.path.exists(dest):
        with open(found, "rb") as src:
            data = src.read()
        with open(dest, "wb") as out:
            out.write(data)
    try:
        model.con.execute("LOAD sovra;")
        log.info("LOADED SOVRA FROM: " + dest)
        return True
    except Exception as exc:
        log.warning("Error loading sovra: " + str(exc))
        return False
