"""Finding and loading the companion and tabular extensions, and the set-up after a load."""

import io
import os
import shutil
import sys
import types

import duckdb
import pytest

from kelvo_duckdb import model_connection as mc
from kelvo_duckdb.generations import GENERATIONS
from kelvo_duckdb.compiler import sovra_join_optimizer as sjo
from kelvo_duckdb.model_state import ModelState
from kelvo_duckdb.proxy import ConnectionProxy


class LoadModel:
    extension_loaded = True

    def __init__(self):
        self.state = ModelState()


def proxied_model():
    raw = duckdb.connect(config={"allow_unsigned_extensions": "true"})
    model = LoadModel()
    model.con = ConnectionProxy(raw, model)
    return model, raw


class ScriptedCon:
    """A connection that records statements and refuses the ones listed."""

    def __init__(self, refuse=()):
        self.statements = []
        self.refuse = refuse

    def execute(self, sql, *args):
        if sql == "PRAGMA database_list":  # database key of the catalog lock
            return self
        self.statements.append(sql)
        for text, error in self.refuse:
            if sql.startswith(text):
                raise error
        return self

    def of_kind(self, *words):
        """The statements sent that begin with one of ``words``, in order: the loads (LOAD, INSTALL) or
        the set-up after one (SELECT, SET)."""
        return [sql for sql in self.statements if sql.split(None, 1)[0].upper() in words]

    def fetchall(self):
        return []

    def fetchone(self):
        return (0,)


def scripted_model(refuse=()):
    model = LoadModel()
    model.con = ScriptedCon(refuse)
    return model


@pytest.fixture
def layout(tmp_path, monkeypatch):
    """An isolated checkout root and package directory; no environment override."""
    root = tmp_path / "checkout"
    pkg = root / "kelvo_duckdb"
    pkg.mkdir(parents=True)
    monkeypatch.setattr(mc, "_repo_root", lambda: str(root))
    monkeypatch.setattr(mc, "_package_dir", lambda: str(pkg))
    monkeypatch.delenv(mc.SOVRA_EXTENSION_PATH_ENV, raising=False)
    monkeypatch.delenv(mc.ANOFOX_TABFM_PATH_ENV, raising=False)
    # A working directory holding extension files that must never be loaded.
    cwd = tmp_path / "cwd"
    for rel in ("build/release/extension/sovra/sovra.duckdb_extension",
                "third_party/anofox_tabfm_extension/anofox_tabfm.duckdb_extension"):
        (cwd / rel).parent.mkdir(parents=True, exist_ok=True)
        (cwd / rel).write_bytes(b"not an extension")
    monkeypatch.chdir(cwd)
    return types.SimpleNamespace(root=root, pkg=pkg, tmp=tmp_path)


def place(path, content=b"not an extension"):
    path.parent.mkdir(parents=True, exist_ok=True)
    if isinstance(content, bytes):
        path.write_bytes(content)
    else:
        shutil.copyfile(content, path)
    return str(path)


RELEASE = "build/release/extension/sovra/sovra.duckdb_extension"
DEBUG = "build/debug/extension/sovra/sovra.duckdb_extension"


# ---------------------------------------------------------------------------
# Candidate order
# ---------------------------------------------------------------------------

def test_candidates_never_name_the_working_directory(layout, monkeypatch):
    env = place(layout.tmp / "dev" / "sovra.duckdb_extension")
    monkeypatch.setenv(mc.SOVRA_EXTENSION_PATH_ENV, env)
    assert [p for p, _ in mc._sovra_candidates()] == [
        env,
        os.path.join(str(layout.root), RELEASE),
        os.path.join(str(layout.root), DEBUG),
        os.path.join(str(layout.pkg), "sovra.duckdb_extension"),
    ]
    cwd = os.getcwd()
    assert not any(p.startswith(cwd) for p, _ in mc._sovra_candidates() + mc._tabfm_candidates())


def test_repo_root_is_the_checkout_holding_the_package():
    here = os.path.dirname(os.path.abspath(mc.__file__))
    assert mc._repo_root() == os.path.dirname(here)


def test_nothing_anywhere(layout, logged):
    model = scripted_model(refuse=[("LOAD sovra;", duckdb.IOException("not installed"))])
    assert mc.load_sovra_extension(model) is False
    assert logged().splitlines() == ["Error loading sovra: not installed"]
    assert model.con.of_kind("LOAD", "INSTALL") == ["LOAD sovra;"]
    assert model.con.of_kind("SELECT", "SET") == []  # no set-up after the failed load


def test_broken_files_are_reported_and_the_search_goes_on(layout, logged, sovra_extension_path):
    bad = place(layout.root / RELEASE)
    directory = layout.root / DEBUG
    directory.mkdir(parents=True)
    good = place(layout.pkg / "sovra.duckdb_extension", sovra_extension_path)
    model, _ = proxied_model()
    assert mc.load_sovra_extension(model) is True
    # DuckDB's own error texts may span several lines; keep the message heads.
    out = [line for line in logged().splitlines()
           if line.startswith(("Error loading ", "LOADED "))]
    assert out[0].startswith("Error loading %s: " % bad)
    assert out[1].startswith("Error loading %s: " % directory)
    assert out[2] == "LOADED SOVRA FROM: " + good


def test_checkout_build_loads_and_later_candidates_are_not_looked_at(layout, logged,
                                                                     sovra_extension_path):
    path = place(layout.root / RELEASE, sovra_extension_path)
    place(layout.pkg / "sovra.duckdb_extension")  # broken, must not be tried
    model, raw = proxied_model()
    assert mc.load_sovra_extension(model) is True
    assert logged().splitlines()[0] == "LOADED SOVRA FROM: " + path
    assert raw.execute("SELECT current_setting('enable_sovra_join')").fetchone() == (True,)


# Each build place may hold one build per DuckDB release: the main release's in the
# place itself, another release's in duckdb-v<release>/ beside it.
OWN = "duckdb-v" + duckdb.__version__


@pytest.mark.parametrize("files, loaded", [
    # the running release's build is taken before the place's main build, which is never tried
    pytest.param({RELEASE: "broken", os.path.join(os.path.dirname(RELEASE), OWN, "sovra.duckdb_extension"): "real"},
                 os.path.join(os.path.dirname(RELEASE), OWN, "sovra.duckdb_extension"), id="checkout"),
    # the same inside the installed package
    pytest.param({"kelvo_duckdb/sovra.duckdb_extension": "broken",
                  "kelvo_duckdb/%s/sovra.duckdb_extension" % OWN: "real"},
                 "kelvo_duckdb/%s/sovra.duckdb_extension" % OWN, id="package"),
    # a build for another release is never looked at
    pytest.param({RELEASE: "real",
                  os.path.join(os.path.dirname(RELEASE), "duckdb-v0.0.1", "sovra.duckdb_extension"): "broken"},
                 RELEASE, id="other-release"),
    # a folder for the running release without the file leaves the main build in place
    pytest.param({RELEASE: "real", os.path.join(os.path.dirname(RELEASE), OWN, "README"): "broken"},
                 RELEASE, id="folder-without-build"),
])
def test_the_build_for_the_running_duckdb_is_chosen(layout, logged, sovra_extension_path, files, loaded):
    for rel, kind in files.items():
        place(layout.root / rel, sovra_extension_path if kind == "real" else b"not an extension")
    model, raw = proxied_model()
    assert mc.load_sovra_extension(model) is True
    assert logged().splitlines()[0] == "LOADED SOVRA FROM: " + str(layout.root / loaded)
    assert raw.execute("SELECT count(*) FROM duckdb_functions() WHERE function_name = 'sovra_clear_catalog'"
                       ).fetchone() == (1,)


def test_tabfm_build_for_the_running_duckdb_is_chosen(layout):
    main = place(layout.root / "third_party/anofox_tabfm_extension/anofox_tabfm.duckdb_extension")
    own = place(layout.root / "third_party/anofox_tabfm_extension" / OWN / "anofox_tabfm.duckdb_extension")
    other = place(layout.root / "third_party/anofox_tabfm_extension/duckdb-v0.0.1/anofox_tabfm.duckdb_extension")
    paths = [p for p, _ in mc._tabfm_candidates()]
    assert own in paths and main not in paths and other not in paths


def test_environment_path_with_a_quote_loads(layout, monkeypatch, logged, sovra_extension_path):
    path = place(layout.tmp / "it's here" / "sovra.duckdb_extension", sovra_extension_path)
    monkeypatch.setenv(mc.SOVRA_EXTENSION_PATH_ENV, path)
    model, _ = proxied_model()
    assert mc.load_sovra_extension(model) is True
    assert logged().splitlines()[0] == "LOADED SOVRA FROM: " + path


def test_environment_path_without_a_file_is_reported_and_nothing_else_loads(layout, monkeypatch, logged):
    place(layout.root / RELEASE)  # a checkout build that must not stand in for the named file
    missing = str(layout.tmp / "nothing" / "sovra.duckdb_extension")
    monkeypatch.setenv(mc.SOVRA_EXTENSION_PATH_ENV, missing)
    model = scripted_model()
    assert mc.load_sovra_extension(model) is False
    out = logged().splitlines()
    assert out == ["Error loading %s: no file there (named by SOVRA_EXTENSION_PATH)" % missing]
    assert model.con.statements == []


def test_load_statement_doubles_quotes(layout):
    path = place(layout.root / RELEASE)
    model = scripted_model()
    assert mc.load_sovra_extension(model) is True
    assert model.con.statements[0] == "LOAD " + "'" + path.replace("'", "''") + "';"


# ---------------------------------------------------------------------------
# Post-load set-up
# ---------------------------------------------------------------------------

@pytest.fixture
def join_switch():
    yield
    sjo.enable_sovra_join()


@pytest.mark.parametrize("value, stored, word", [(False, False, "false"), (0, 0, "false"),
                                                 ("yes", "yes", "true"), (None, None, "false")])
def test_post_load_statements(join_switch, value, stored, word):
    sjo.enable_sovra_join(value)
    assert sjo.is_sovra_join_enabled() == stored
    model = scripted_model()
    before = GENERATIONS.sync_epoch
    mc._post_load_sovra_extension(model)
    assert model.con.of_kind("SELECT")[:1] == ["SELECT sovra_clear_catalog(), sovra_catalog_id();"]
    assert model.con.of_kind("SET")[:1] == ["SET enable_sovra_join = %s;" % word]
    assert GENERATIONS.sync_epoch == before + 1
    sjo.enable_sovra_join()
    assert sjo.is_sovra_join_enabled() is True


def test_join_switch_reaches_only_later_connections(join_switch, sovra_extension_path):
    def loaded():
        model, raw = proxied_model()
        model.con.execute("LOAD '" + sovra_extension_path.replace("'", "''") + "'")
        mc._post_load_sovra_extension(model)
        return raw

    earlier = loaded()
    sjo.enable_sovra_join(False)
    later = loaded()
    setting = "SELECT current_setting('enable_sovra_join')"
    assert later.execute(setting).fetchone() == (False,)
    assert earlier.execute(setting).fetchone() == (True,)


def test_failing_set_up_steps_do_not_stop_the_rest(monkeypatch, logged):
    monkeypatch.setattr(mc, "_resolve_onnxruntime_lib_path", lambda: "/opt/o'rt/libonnxruntime.so")
    model = scripted_model(refuse=[
        ("SELECT sovra_clear_catalog", RuntimeError("no catalog")),
        ("SET enable_sovra_join", RuntimeError("no setting")),
    ])
    mc._post_load_sovra_extension(model)
    out = logged().splitlines()
    assert out == [
        "WARNING: sovra_clear_catalog() failed after loading sovra: no catalog",
        "WARNING: setting enable_sovra_join failed after loading sovra: no setting",
    ]
    assert "SET sovra_onnxruntime_override_path = '/opt/o''rt/libonnxruntime.so';" \
        in model.con.statements


def test_resolver_failure_is_reported_as_the_override_warning(monkeypatch, logged):
    def broken():
        raise OSError("unreadable")

    monkeypatch.setattr(mc, "_resolve_onnxruntime_lib_path", broken)
    mc._post_load_sovra_extension(scripted_model())
    assert ("WARNING: setting sovra_onnxruntime_override_path failed after loading sovra: "
            "unreadable") in logged().splitlines()


def test_no_onnxruntime_no_override(monkeypatch):
    monkeypatch.setitem(sys.modules, "onnxruntime", None)  # import raises ImportError
    assert mc._resolve_onnxruntime_lib_path() is None
    model = scripted_model()
    mc._post_load_sovra_extension(model)
    assert not any("onnxruntime" in s for s in model.con.statements)


def test_loaded_model_releases_the_database_with_its_proxy(monkeypatch, sovra_extension_path):
    released = []
    monkeypatch.setattr(ConnectionProxy, "register_release",
                        lambda self, statement: released.append((self, statement)))
    model, _ = proxied_model()
    model.con.execute("LOAD '" + sovra_extension_path.replace("'", "''") + "'")
    mc._post_load_sovra_extension(model)
    assert released == [(model.con, "SELECT sovra_release();")]



@pytest.mark.parametrize("replaced", [False, True], ids=["one file", "the file replaced before each model"])
def test_each_model_loading_the_same_build_hands_back_the_extensions_connection(
        tmp_path, sovra_extension_path, monkeypatch, replaced):
    """Three models, one after another, each on a database of its own and loading the same build (the
    first one in the process to load it, as a fresh process's first model is): each model's load opens
    the extension's own connection and each dropped model hands it back, whatever an earlier model's load
    learnt of the file. DuckDB's own connection count is the oracle."""
    import gc

    monkeypatch.setattr(mc, "_LIFETIME_OFFERS", {})
    path = place(tmp_path / "build" / "sovra.duckdb_extension", sovra_extension_path)
    monkeypatch.setenv(mc.SOVRA_EXTENSION_PATH_ENV, path)
    counts = []
    for _ in range(3):
        if replaced:
            # Another file at the same path (a rebuild): a new inode and modification time.
            os.remove(path)
            place(tmp_path / "build" / "sovra.duckdb_extension", sovra_extension_path)
        raw = duckdb.connect(config={"allow_unsigned_extensions": "true"})
        model = LoadModel()
        model.con = ConnectionProxy(raw, model)
        alone = raw.execute("SELECT count FROM duckdb_connection_count()").fetchone()[0]
        assert mc.load_sovra_extension(model) is True
        model.con.execute("CREATE TABLE t AS SELECT 1 AS a")
        loaded = raw.execute("SELECT count FROM duckdb_connection_count()").fetchone()[0]
        del model
        gc.collect()
        counts.append((alone, loaded, raw.execute("SELECT count FROM duckdb_connection_count()").fetchone()[0]))
        raw.close()
    assert counts == [(1, 2, 1)] * 3

# ---------------------------------------------------------------------------
# ONNX Runtime library resolution
# ---------------------------------------------------------------------------

@pytest.fixture
def fake_ort(tmp_path, monkeypatch):
    pkg = tmp_path / "site" / "onnxruntime"
    capi = pkg / "capi"
    capi.mkdir(parents=True)
    module = types.ModuleType("onnxruntime")
    module.__file__ = str(pkg / "__init__.py")
    monkeypatch.setitem(sys.modules, "onnxruntime", module)
    maps = {"text": None}

    def fake_open(path, *args, **kwargs):
        if path == "/proc/self/maps":
            if maps["text"] is None:
                raise FileNotFoundError(path)
            return io.StringIO(maps["text"])
        return open(path, *args, **kwargs)

    monkeypatch.setattr(mc, "open", fake_open, raising=False)
    return types.SimpleNamespace(pkg=pkg, capi=capi, maps=maps, tmp=tmp_path)


def test_mapped_library_inside_the_package_wins(fake_ort):
    lib = fake_ort.capi / "libonnxruntime.so.1.20.0"
    lib.write_bytes(b"")
    other = fake_ort.tmp / "elsewhere" / "libonnxruntime.so.1.14.0"
    other.parent.mkdir()
    other.write_bytes(b"")
    fake_ort.maps["text"] = (
        "7f00-7f01 r-xp 00000000 08:01 1 %s\n" % other
        + "7f02-7f03 r-xp 00000000 08:01 2 %s\n" % lib
    )
    assert mc._resolve_onnxruntime_lib_path() == str(lib)


def test_mapped_library_outside_the_package_is_ignored(fake_ort):
    other = fake_ort.tmp / "elsewhere" / "libonnxruntime.so.1.14.0"
    other.parent.mkdir()
    other.write_bytes(b"")
    fake_ort.maps["text"] = "7f00-7f01 r-xp 00000000 08:01 1 %s\n" % other
    assert mc._resolve_onnxruntime_lib_path() is None


def test_shipped_library_prefers_a_regular_file(fake_ort):
    real = fake_ort.capi / "libonnxruntime.so.1.20.0"
    real.write_bytes(b"")
    os.symlink(real, fake_ort.capi / "libonnxruntime.so.1.2")  # sorts first
    assert mc._resolve_onnxruntime_lib_path() == str(real)


def test_shipped_library_all_links_gives_the_first(fake_ort):
    target = fake_ort.tmp / "real.so"
    target.write_bytes(b"")
    os.symlink(target, fake_ort.capi / "libonnxruntime.so.1.2")
    os.symlink(target, fake_ort.capi / "libonnxruntime.so.1.3")
    assert mc._resolve_onnxruntime_lib_path() == str(fake_ort.capi / "libonnxruntime.so.1.2")


FRESH_PROGRAM_START = """
import json, sys
from kelvo_duckdb import Model
m = Model()
path = m.con.execute("SELECT current_setting('sovra_onnxruntime_override_path')").fetchone()[0]
print(json.dumps({"imported": "onnxruntime" in sys.modules, "path": path}))
"""


def test_a_fresh_programs_model_finds_the_onnx_runtime_library_without_importing_its_package(
        sovra_extension_path, tmp_path):
    """A program's first model tells the extension where ONNX Runtime's library is without running the
    onnxruntime package (its import would cost each program's start a quarter of a second)."""
    import glob
    import json
    import subprocess

    onnxruntime = pytest.importorskip("onnxruntime")
    capi = os.path.join(os.path.dirname(onnxruntime.__file__), "capi")
    shipped = [p for p in sorted(glob.glob(os.path.join(capi, "libonnxruntime.so.*"))) if not os.path.islink(p)]
    root = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
    env = dict(os.environ, PYTHONPATH=root)
    env.pop("SOVRA_DB_PATH", None)
    done = subprocess.run([sys.executable, "-c", FRESH_PROGRAM_START], cwd=str(tmp_path), env=env,
                          capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stderr[-3000:]
    report = json.loads(done.stdout.strip().splitlines()[-1])
    assert report == {"imported": False, "path": shipped[0]}


# ---------------------------------------------------------------------------
# Tabular extension
# ---------------------------------------------------------------------------

TABFM_HINT = ("Run scripts/vendor_anofox_tabfm.sh to build it, or check network access to "
              "DuckDB's community extension repository.")


def test_tabfm_without_copy_or_network_fails_cleanly(layout, logged):
    model, _ = proxied_model()
    assert mc.load_anofox_tabfm_extension(model) is False
    out = logged()
    assert out.startswith(
        "Error loading anofox_tabfm (needed for TabICL predictive reasoning): ")
    assert out.endswith(TABFM_HINT + "\n")
    assert out.count("Error loading") == 1


def test_tabfm_search_order(layout, monkeypatch, logged):
    env = place(layout.tmp / "dev" / "anofox_tabfm.duckdb_extension")
    monkeypatch.setenv(mc.ANOFOX_TABFM_PATH_ENV, env)
    checkout = place(layout.root / "third_party/anofox_tabfm_extension/anofox_tabfm.duckdb_extension")
    packaged = place(layout.pkg / "anofox_tabfm.duckdb_extension")
    model = scripted_model(refuse=[("LOAD '" + env, duckdb.IOException("bad file")),
                                   ("LOAD '" + checkout, duckdb.IOException("bad file"))])
    assert mc.load_anofox_tabfm_extension(model) is True
    assert logged().splitlines() == [
        "Error loading %s: bad file" % env,
        "Error loading %s: bad file" % checkout,
        "LOADED ANOFOX_TABFM FROM: " + packaged,
    ]
    assert not any("INSTALL" in s for s in model.con.statements)


def test_tabfm_community_install(layout, logged):
    model = scripted_model()
    assert mc.load_anofox_tabfm_extension(model) is True
    assert model.con.of_kind("INSTALL", "LOAD") == ["INSTALL anofox_tabfm FROM community;", "LOAD anofox_tabfm;"]
    assert logged().splitlines() == [
        "LOADED ANOFOX_TABFM FROM: community extension repository"]


# ---------------------------------------------------------------------------
# Browser host
# ---------------------------------------------------------------------------

class HostObject:
    """A host-side object: keys through object_keys(), values by item."""

    def __init__(self, entries):
        self.entries = dict(entries)

    def object_keys(self):
        return list(self.entries)

    def __getitem__(self, key):
        return self.entries[key]


@pytest.fixture
def browser(tmp_path, monkeypatch):
    records = {"libs": HostObject({"libpython.so": types.SimpleNamespace(global_=True),
                                   "/lib/python3.11/_duckdb.cpython-311-wasm32.so":
                                       types.SimpleNamespace(global_=False)}),
               "loads": [], "to_js": []}

    def load_dynamic_library(key, options):
        records["loads"].append((key, options))
        records["libs"][key].global_ = True

    pyodide_js = types.ModuleType("pyodide_js")
    pyodide_js._module = types.SimpleNamespace(
        LDSO=types.SimpleNamespace(loadedLibsByName=records["libs"]),
        loadDynamicLibrary=load_dynamic_library)
    js = types.ModuleType("js")
    js.Object = types.SimpleNamespace(fromEntries="fromEntries")
    pyodide = types.ModuleType("pyodide")
    ffi = types.ModuleType("pyodide.ffi")

    def to_js(value, dict_converter=None):
        records["to_js"].append((value, dict_converter))
        return ("js", tuple(sorted(value.items())))

    ffi.to_js = to_js
    pyodide.ffi = ffi
    for name, module in (("pyodide_js", pyodide_js), ("js", js), ("pyodide", pyodide),
                         ("pyodide.ffi", ffi)):
        monkeypatch.setitem(sys.modules, name, module)
    home = tmp_path / "home"
    monkeypatch.setenv("HOME", str(home))
    site = tmp_path / "site"
    (site / "kelvo_duckdb").mkdir(parents=True)
    monkeypatch.setattr(sys, "path", ["", str(site)])
    records["site"] = site
    # DuckDB looks for an extension loaded by name under its own release's directory: the release as
    # the running DuckDB itself names it.
    release = duckdb.connect().execute("SELECT library_version FROM pragma_version()").fetchone()[0]
    records["dest"] = os.path.join(str(home), ".duckdb", "extensions", release,
                                   "wasm_eh_pyodide", "sovra.duckdb_extension")
    return records


def test_browser_road_promotes_copies_and_loads(browser, logged):
    from kelvo_duckdb import model_connection_pyodide as mcp

    build = browser["site"] / "kelvo_duckdb" / "sovra.duckdb_extension.wasm"
    build.write_bytes(b"wasm-1")
    assert mc._running_under_pyodide() is True
    model = scripted_model()
    assert mc.load_sovra_extension(model) is True
    key = "/lib/python3.11/_duckdb.cpython-311-wasm32.so"
    assert browser["loads"] == [(key, ("js", (("global", True), ("nodelete", True))))]
    assert browser["to_js"][0][1] == "fromEntries"
    assert open(browser["dest"], "rb").read() == b"wasm-1"
    assert model.con.of_kind("LOAD", "INSTALL") == ["LOAD sovra;"]
    assert model.con.of_kind("SELECT")[:1] == ["SELECT sovra_clear_catalog(), sovra_catalog_id();"]  # the set-up followed
    assert logged().splitlines()[0] == "LOADED SOVRA FROM: " + browser["dest"]

    # A second model: already global, destination reused even though the build changed.
    build.write_bytes(b"wasm-2")
    second = scripted_model()
    assert mcp.load_sovra_extension_pyodide(second) is True
    assert len(browser["loads"]) == 1
    assert open(browser["dest"], "rb").read() == b"wasm-1"
    assert second.con.of_kind("LOAD", "INSTALL") == ["LOAD sovra;"]
    assert second.con.of_kind("SELECT", "SET") == []


def test_browser_build_directly_on_the_path_comes_first(browser):
    from kelvo_duckdb import model_connection_pyodide as mcp

    (browser["site"] / "kelvo_duckdb" / "sovra.duckdb_extension.wasm").write_bytes(b"inner")
    direct = browser["site"] / "sovra.duckdb_extension.wasm"
    direct.write_bytes(b"direct")
    assert mcp._find_bundled_extension_wasm() == str(direct)


def test_browser_without_build(browser, logged, tmp_path, monkeypatch):
    # A build in the working directory is not looked at.
    cwd = tmp_path / "cwd"
    (cwd / "build/wasm_eh_pyodide/extension/sovra").mkdir(parents=True)
    (cwd / "build/wasm_eh_pyodide/extension/sovra/sovra.duckdb_extension.wasm").write_bytes(b"x")
    (cwd / "sovra.duckdb_extension.wasm").write_bytes(b"x")
    monkeypatch.chdir(cwd)
    model = scripted_model()
    assert mc.load_sovra_extension(model) is False
    assert logged().splitlines() == [
        "Error loading sovra: could not find sovra.duckdb_extension.wasm on sys.path"]
    assert model.con.statements == []


def test_browser_failed_load_runs_no_set_up(browser, logged):
    (browser["site"] / "sovra.duckdb_extension.wasm").write_bytes(b"x")
    model = scripted_model(refuse=[("LOAD sovra;", RuntimeError("bad wasm"))])
    assert mc.load_sovra_extension(model) is False
    assert model.con.of_kind("LOAD", "INSTALL") == ["LOAD sovra;"]
    assert model.con.of_kind("SELECT", "SET") == []  # no set-up after the failed load
    assert logged().splitlines() == ["Error loading sovra: bad wasm"]


def test_browser_without_duckdb_library(browser):
    from kelvo_duckdb import model_connection_pyodide as mcp

    browser["libs"].entries.pop("/lib/python3.11/_duckdb.cpython-311-wasm32.so")
    with pytest.raises(RuntimeError, match="was `import duckdb` done before constructing"):
        mcp.load_sovra_extension_pyodide(scripted_model())


def test_not_a_browser_host():
    assert mc._running_under_pyodide() is False


def test_dropped_model_frees_its_database_file(tmp_path, sovra_extension_path, monkeypatch,
                                               capsys):
    import gc

    monkeypatch.setenv(mc.SOVRA_EXTENSION_PATH_ENV, sovra_extension_path)
    path = str(tmp_path / "model.db")
    for _ in range(3):
        raw = duckdb.connect(path, config={"allow_unsigned_extensions": "true"})
        model = LoadModel()
        model.con = ConnectionProxy(raw, model)
        assert mc.load_sovra_extension(model) is True
        model.con.execute("CREATE TABLE IF NOT EXISTS t (a INT)")
        del model, raw
        gc.collect()
        # Opening the file with another configuration fails while the old
        # database instance is still alive.
        other = duckdb.connect(path, config={"threads": "1"})
        other.close()
