"""Loading the companion extension `sovra` and the tabular extension into a model's connection.

Loading never raises: every outcome is one line on the ``kelvo_duckdb`` logger
(a load at INFO, a failure at WARNING; never standard output), and whether a
failed load is fatal is the model constructor's decision.

Native code is loaded only from places the package itself controls: the file
shipped inside the installed package, the build folders of the source checkout
the package sits in, or a path named explicitly by an environment variable
(`SOVRA_EXTENSION_PATH`, `SOVRA_ANOFOX_TABFM_PATH`) for development.  The
process's working directory is never searched.

A build serves the DuckDB release it was made for: the one beside the package
modules (or in the checkout's build folder) serves the main release, and each
further release has its own in a ``duckdb-v<release>/`` folder beside it. Each
place offers the build for the running ``duckdb`` first.
"""

import os
import sys

import duckdb

import kelvo_duckdb.hooks as hooks
import kelvo_duckdb.log as log
from kelvo_duckdb.duckdb_release import unsupported_duckdb_message
from kelvo_duckdb.generations import catalog_generations_for, catalog_generations_of
from kelvo_duckdb.sql_text import quote_identifier, sql_string_literal
from kelvo_duckdb.model_connection_pyodide import load_sovra_extension_pyodide

SOVRA_EXTENSION_PATH_ENV = "SOVRA_EXTENSION_PATH"
ANOFOX_TABFM_PATH_ENV = "SOVRA_ANOFOX_TABFM_PATH"

_SOVRA_FILE = "sovra.duckdb_extension"
_SOVRA_BUILD_PATHS = (
    "build/release/extension/sovra/sovra.duckdb_extension",
    "build/debug/extension/sovra/sovra.duckdb_extension",
)
_TABFM_FILE = "anofox_tabfm.duckdb_extension"
_TABFM_BUILD_PATH = "third_party/anofox_tabfm_extension/anofox_tabfm.duckdb_extension"

# Functions of the extension that tie its own per-database connection to the
# models using the database: release when a model's connection proxy is
# collected, attach (when offered) after every load.
_LIFETIME_ATTACH = "sovra_attach"
_LIFETIME_RELEASE = "sovra_release"


def _package_dir():
    return os.path.dirname(os.path.abspath(__file__))


def _repo_root():
    """Root of the source checkout the package sits in: the directory holding the package."""
    return os.path.dirname(_package_dir())


def _sql_path_literal(path):
    return sql_string_literal(path)


def _env_candidate(name):
    value = os.environ.get(name)
    if not value:
        return None
    return os.path.abspath(os.path.expanduser(value))


def for_running_duckdb(path):
    """The build for the running duckdb release that sits beside ``path``, else ``path`` itself.

    Example: ``for_running_duckdb("/pkg/sovra.duckdb_extension")`` is
    ``"/pkg/duckdb-v1.5.5/sovra.duckdb_extension"`` under duckdb 1.5.5 when that file exists.
    """
    folder, name = os.path.split(path)
    own = os.path.join(folder, "duckdb-v" + duckdb.__version__, name)
    return own if os.path.isfile(own) else path


def _sovra_candidates():
    """Ordered (path, from_environment) candidates for the native extension file."""
    candidates = []
    env = _env_candidate(SOVRA_EXTENSION_PATH_ENV)
    if env is not None:
        candidates.append((env, True))
    root = _repo_root()
    for rel in _SOVRA_BUILD_PATHS:
        candidates.append((for_running_duckdb(os.path.join(root, rel)), False))
    candidates.append((for_running_duckdb(os.path.join(_package_dir(), _SOVRA_FILE)), False))
    return candidates


def named_sovra_path():
    """The extension file named by the environment, made absolute, or None."""
    return _env_candidate(SOVRA_EXTENSION_PATH_ENV)


def _tabfm_candidates():
    candidates = []
    env = _env_candidate(ANOFOX_TABFM_PATH_ENV)
    if env is not None:
        candidates.append((env, True))
    candidates.append((for_running_duckdb(os.path.join(_repo_root(), _TABFM_BUILD_PATH)), False))
    candidates.append((for_running_duckdb(os.path.join(_package_dir(), _TABFM_FILE)), False))
    return candidates


def _running_under_pyodide():
    """True inside the Pyodide browser host."""
    try:
        import pyodide_js  # noqa: F401
    except ImportError:
        return False
    return True


def _load_first_candidate(model, candidates, env_name, label, named_only=False):
    """LOAD the first of the (path, named-by-environment) candidates that loads; its path when one did,
    else False.

    Each file that is missing (when the environment named it) or fails to load prints a line.
    With ``named_only``, a file named by the environment is the only one
    tried: when it does not load, no other build is loaded in its place.
    """
    for abs_path, from_env in candidates:
        if not os.path.exists(abs_path):
            if from_env:
                log.warning("Error loading %s: no file there (named by %s)" % (abs_path, env_name))
                if named_only:
                    return False
            continue
        try:
            model.con.execute("LOAD " + _sql_path_literal(abs_path) + ";")
            log.info("LOADED " + label + " FROM: " + abs_path)
            return abs_path
        except Exception as exc:
            log.warning("Error loading %s: %s" % (abs_path, exc))
            if from_env and named_only:
                return False
    return False


def load_sovra_extension(model, required=False):
    """Load the companion extension into ``model.con``; True when it is loaded.

    ``required``: the caller raises when it is not loaded, with the reason a release outside the
    supported range gives (so that reason is not logged here as well)."""
    if _running_under_pyodide():
        result = load_sovra_extension_pyodide(model)
        if result:
            _post_load_sovra_extension(model)
        return result

    if named_sovra_path() is None:
        unsupported = unsupported_duckdb_message()
        if unsupported is not None:
            # No build of the package serves this release: DuckDB would only refuse each one in turn.
            if not required:
                log.warning("Error loading sovra: " + unsupported)
            return False
    loaded_path = _load_first_candidate(
        model, _sovra_candidates(), SOVRA_EXTENSION_PATH_ENV, "SOVRA", named_only=True
    )
    ext_loaded = bool(loaded_path)
    if not ext_loaded and named_sovra_path() is None:
        try:
            model.con.execute("LOAD sovra;")
            ext_loaded = True
        except Exception as exc:
            log.warning("Error loading sovra: %s" % (exc,))

    if ext_loaded:
        _post_load_sovra_extension(model, loaded_path or None)
    return ext_loaded


def _clear_and_follow_catalog(model):
    """Clear the extension's catalog of the model's database, and have the database's counters follow
    that catalog's (``generations.py``): its number is asked in the same statement. A build that has no
    such number leaves the process's counters."""
    con = model.con
    try:
        rows = con.execute("SELECT sovra_clear_catalog(), sovra_catalog_id();").fetchall()
        row = rows[0] if rows else None
    except Exception as exc:
        if "sovra_catalog_id" not in str(exc):
            raise
        con.execute("SELECT sovra_clear_catalog();")
        row = None
    generations = getattr(con, "generations", None)
    if generations is not None:
        catalog_generations_for(generations(), row[1] if row else None)


def _post_load_sovra_extension(model, path=None):
    """Connection set-up that needs the extension (loaded from the file ``path``, when known); failures
    print a warning line."""
    try:
        # The clear wipes the catalog every model of this database shares, so
        # it must not land in the middle of another model's resync.
        with hooks.connection_lock(model):
            with hooks.catalog_lock(model):
                _clear_and_follow_catalog(model)
    except Exception as exc:
        log.warning("WARNING: sovra_clear_catalog() failed after loading sovra: %s" % (exc,))

    try:
        hooks.invalidate_sync_epoch(catalog_generations_of(model), cleared=True)
    except Exception as exc:
        log.warning("WARNING: invalidate_sync_epoch() failed after loading sovra: %s" % (exc,))

    try:
        val_str = "true" if hooks.sovra_join_enabled() else "false"
        _set_for_every_thread(model, "SET enable_sovra_join = " + val_str + ";")
    except Exception as exc:
        log.warning("WARNING: setting enable_sovra_join failed after loading sovra: %s" % (exc,))

    try:
        ort_path = _onnxruntime_lib_path()
        if ort_path:
            _set_for_every_thread(
                model, "SET sovra_onnxruntime_override_path = " + _sql_path_literal(ort_path) + ";")
    except Exception as exc:
        log.warning("WARNING: setting sovra_onnxruntime_override_path failed after loading sovra: %s"
              % (exc,))

    try:
        highs_path = _resolve_highs_lib_path()
        if highs_path:
            _set_for_every_thread(
                model, "SET sovra_highs_library_path = " + _sql_path_literal(highs_path) + ";")
    except Exception as exc:
        log.warning("WARNING: setting sovra_highs_library_path failed after loading sovra: %s" % (exc,))

    try:
        _attach_database_lifetime(model, path)
    except Exception as exc:
        log.warning("WARNING: setting up %s() failed after loading sovra: %s" % (_LIFETIME_RELEASE, exc))

    try:
        _follow_current_database(model)
    except Exception as exc:
        log.warning("WARNING: following the connection's current database failed after loading sovra: %s"
                    % (exc,))


# The ONNX Runtime library's path, by the resolving function and the imported onnxruntime module it
# was found for: each model's start would otherwise walk the process's mappings again.
_ONNXRUNTIME_PATHS = {}


def _onnxruntime_lib_path():
    """``_resolve_onnxruntime_lib_path()``, asked again only when the onnxruntime module (or, not imported,
    the package's folder) or the resolving function differs from the last time."""
    key = (_resolve_onnxruntime_lib_path, sys.modules.get("onnxruntime") or _onnxruntime_package_dir())
    try:
        return _ONNXRUNTIME_PATHS[key]
    except (KeyError, TypeError):
        pass
    path = _resolve_onnxruntime_lib_path()
    if key[1] is not None:
        _ONNXRUNTIME_PATHS.clear()
        _ONNXRUNTIME_PATHS[key] = path
    return path


def _follow_current_database(model):
    """When the model's tables live in a database that is not the connection's default one (a file
    attached and made current with USE before the model started), the extension's own connection
    (rules, graphs, the query road's look-ups) and each other thread's cursor work in it too: both
    start in the default one. A connection that is not the package's wrapper has no data version and
    is left as it is."""
    if getattr(model, "opened_its_connection", False):
        # The model opened its connection itself: its current database is the default one.
        return
    data_version = getattr(model.con, "data_version", None)
    if data_version is None:
        return
    place = data_version().place
    if place is None:
        return
    cursor = model.con.raw_connection.cursor()
    try:
        default = cursor.execute("SELECT current_database()").fetchone()[0]
    finally:
        cursor.close()
    if place[0] == default:
        return
    model.con.execute("SELECT sovra_use_database(?)", [place[0]]).fetchall()
    model.con.record_connection_setup("USE " + quote_identifier(place[0]) + "." + quote_identifier(place[1]))


def _set_for_every_thread(model, statement):
    """Run a connection setting now and on the cursor each other thread gets."""
    model.con.execute(statement)
    record = getattr(type(model.con), "record_connection_setup", None)
    if record is not None:
        record(model.con, statement)


def _extension_has_function(con, *names):
    """Whether the loaded extension offers every function of ``names``, each taking no arguments.

    Asked by describing one query that calls each, which binds the calls without running them:
    listing ``duckdb_functions()`` would build the whole function catalogue, a large part of a
    model's start.
    """
    def ask():
        try:
            con.execute("DESCRIBE SELECT " + ", ".join(name + "()" for name in names)).fetchall()
        except duckdb.Error as exc:
            if type(exc).__name__ in ("CatalogException", "BinderException"):
                return False
            raise
        return True

    lock = getattr(type(con), "statement_lock", None)
    if lock is not None:
        with con.statement_lock():
            return ask()
    return ask()


# Which lifetime functions each extension file offers ((release, attach), each True or False), by the file:
# its real path, device, inode, size and modification time. A file is asked once per process, not once
# per model: a rebuilt or replaced file is another key.
_LIFETIME_OFFERS = {}


def _file_key(path):
    """The identity of the file at ``path`` for ``_LIFETIME_OFFERS``, or None when it cannot be read."""
    if not path:
        return None
    try:
        real = os.path.realpath(path)
        st = os.stat(real)
    except (OSError, ValueError):
        return None
    return real, st.st_dev, st.st_ino, st.st_size, st.st_mtime_ns


def _lifetime_offers(con, path):
    """(whether the loaded extension offers ``sovra_release()``, whether it offers ``sovra_attach()``),
    asked of ``con`` the first time an extension file is seen and kept for that file."""
    key = _file_key(path)
    offers = _LIFETIME_OFFERS.get(key) if key is not None else None
    if offers is not None:
        return offers
    # One question when the extension offers both.
    if _extension_has_function(con, _LIFETIME_RELEASE, _LIFETIME_ATTACH):
        offers = (True, True)
    else:
        offers = (_extension_has_function(con, _LIFETIME_RELEASE), False)
    if key is not None:
        _LIFETIME_OFFERS[key] = offers
    return offers


def _attach_database_lifetime(model, path=None):
    """Tie the extension's per-database connection to the lifetime of this model's proxy.

    The extension keeps a connection of its own per database, which holds the
    database alive.  When the model's connection proxy is collected,
    ``SELECT sovra_release()`` lets the extension close that connection at
    once if it is the last one left besides the caller's, so a dropped model
    frees its database (memory, worker threads, file lock).  An extension
    that also counts its users offers ``sovra_attach()``, called here first.
    An extension without these functions is left alone. ``path`` is the
    file the extension was loaded from, when known: which functions a file
    offers is asked once (see ``_lifetime_offers``).
    """
    con = model.con
    release, attach = _lifetime_offers(con, path)
    if attach:
        con.execute("SELECT " + _LIFETIME_ATTACH + "();").fetchall()
    elif not release:
        return False
    register = getattr(type(con), "register_release", None)
    if register is None:
        return False
    register(con, "SELECT " + _LIFETIME_RELEASE + "();")
    return True


def _resolve_highs_lib_path():
    """Absolute path of the HiGHS library the installed highsbox package ships, or None.

    highsbox is HiGHS's binary distribution, a dependency of this package; it is
    found without importing it, and the optimisation solver opens its library when
    a problem is solved. A highspy installed beside it is never used.
    """
    import importlib.util

    try:
        spec = importlib.util.find_spec("highsbox")
    except (ImportError, ValueError):
        return None
    if spec is None or not spec.origin:
        return None
    lib_dir = os.path.join(os.path.dirname(os.path.realpath(spec.origin)), "highs_dist", "lib")
    for name in ("libhighs.so", "libhighs.dylib", "highs.dll"):
        path = os.path.join(lib_dir, name)
        if os.path.isfile(path):
            return path
    return None


def _onnxruntime_package_dir():
    """The folder of the installed onnxruntime package, or None; the package is not imported for it
    (importing it costs a fresh program a quarter of a second of a model's start)."""
    if "onnxruntime" in sys.modules:
        module = sys.modules["onnxruntime"]
        return os.path.dirname(module.__file__) if module is not None else None
    import importlib.util

    try:
        spec = importlib.util.find_spec("onnxruntime")
    except (ImportError, ValueError):
        return None
    if spec is None or not spec.origin or not spec.submodule_search_locations:
        return None
    return os.path.dirname(spec.origin)


def _resolve_onnxruntime_lib_path():
    """Absolute path of the installed onnxruntime package's shared library, or None."""
    found = _onnxruntime_package_dir()
    if found is None:
        return None
    import glob

    package_dir = os.path.realpath(found)
    try:
        with open("/proc/self/maps", "r") as maps:
            for line in maps:
                if "libonnxruntime.so" not in line:
                    continue
                fields = line.rstrip("\n").split()
                if not fields:
                    continue
                path = fields[-1]
                real_path = os.path.realpath(path)
                if os.path.isfile(real_path) and real_path.startswith(package_dir + "/"):
                    return path
    except OSError:
        pass

    capi_dir = os.path.join(found, "capi")
    candidates = sorted(
        glob.glob(os.path.join(capi_dir, "libonnxruntime.so.*"))
        + glob.glob(os.path.join(capi_dir, "libonnxruntime*.dylib"))
    )
    for candidate in candidates:
        if os.path.isfile(candidate) and not os.path.islink(candidate):
            return candidate
    return candidates[0] if candidates else None


def load_anofox_tabfm_extension(model):
    """Load the tabular foundation-model extension into ``model.con``; True when loaded."""
    if _env_candidate(ANOFOX_TABFM_PATH_ENV) is None:
        unsupported = unsupported_duckdb_message()
        if unsupported is not None:
            log.warning("Error loading anofox_tabfm: " + unsupported)
            return False
    if _load_first_candidate(model, _tabfm_candidates(), ANOFOX_TABFM_PATH_ENV, "ANOFOX_TABFM"):
        return True
    try:
        model.con.execute("INSTALL anofox_tabfm FROM community;")
        model.con.execute("LOAD anofox_tabfm;")
        log.info("LOADED ANOFOX_TABFM FROM: community extension repository")
        return True
    except Exception as exc:
        log.warning(
            "Error loading anofox_tabfm (needed for TabICL predictive reasoning): %s. "
            "Run scripts/vendor_anofox_tabfm.sh to build it, or check network access to "
            "DuckDB's community extension repository." % (exc,)
        )
        return False
