"""Model construction: connection choice, settings, extension loading, the con property."""

import os

import duckdb
import pytest

import kelvo_duckdb.model as model_module
from kelvo_duckdb.model import _EXTENSION_REQUIRED_MESSAGE, Model
from kelvo_duckdb.proxy import ConnectionProxy
from kelvo_duckdb.query import get_active_model, set_active_model


@pytest.fixture(autouse=True)
def _no_env_db(monkeypatch):
    monkeypatch.delenv("SOVRA_DB_PATH", raising=False)


@pytest.fixture
def no_extension(monkeypatch):
    """The extension loader reports that nothing could be loaded."""
    monkeypatch.setattr("kelvo_duckdb.model_connection.load_sovra_extension", lambda model, required=False: False)


@pytest.fixture
def opened(monkeypatch):
    """Every connection the constructor opens itself, in order."""
    seen = []
    real_connect = duckdb.connect

    def connect(*args, **kwargs):
        con = real_connect(*args, **kwargs)
        seen.append(con)
        return con

    monkeypatch.setattr(model_module.duckdb, "connect", connect)
    return seen


def _database_file(model):
    rows = model.con.execute("PRAGMA database_list").fetchall()
    return [row[2] for row in rows if row[1] not in ("system", "temp")][0]


def _setting(model, name):
    return model.con.execute("SELECT current_setting(?)", [name]).fetchone()[0]


def test_fresh_model_state():
    model = Model("m", require_extension=False)
    assert isinstance(model.con, ConnectionProxy)
    assert model.con._model is model
    assert (model.name, model.ref_counter, model.use_cpp_compiler) == ("m", 0, True)
    assert model.concepts == [] and len(model.concept_index) == 0 and model.requirements == []
    assert model.datalog_dirty is False and model._schema_dirty is True
    assert model._datalog_data_dirty is True
    assert type(model._plan_cache).__name__ == "BoundedPlanCache" and len(model._plan_cache) == 0
    assert get_active_model() is model
    assert not _database_file(model)  # in memory


@pytest.mark.parametrize(
    "env, db_path, expected",
    [
        (None, ":memory:", None),
        ("env.db", ":memory:", "env.db"),
        ("env.db", "own.db", "own.db"),
        (None, "own.db", "own.db"),
    ],
)
def test_database_path_choice(tmp_path, monkeypatch, env, db_path, expected):
    if env is not None:
        monkeypatch.setenv("SOVRA_DB_PATH", str(tmp_path / env))
    if db_path != ":memory:":
        db_path = str(tmp_path / db_path)
    model = Model(db_path=db_path, require_extension=False)
    found = _database_file(model)
    if expected is None:
        assert not found
    else:
        assert os.path.basename(found) == expected


@pytest.mark.parametrize(
    "config, threads, unsigned",
    [
        (None, None, True),
        ({}, None, True),
        ({"threads": 1}, 1, True),
        ({"allow_unsigned_extensions": "false"}, None, False),
        ([("threads", 1)], None, True),  # neither a mapping nor a host object: ignored
    ],
)
def test_settings_are_merged_under_the_callers_config(config, threads, unsigned):
    model = Model(config=config, require_extension=False)
    assert _setting(model, "allow_unsigned_extensions") is unsigned
    if threads is not None:
        assert _setting(model, "threads") == threads


def test_unsigned_extensions_refused_means_no_extension():
    with pytest.raises(RuntimeError) as info:
        Model(config={"allow_unsigned_extensions": "false"})
    assert str(info.value) == _EXTENSION_REQUIRED_MESSAGE
    degraded = Model(config={"allow_unsigned_extensions": "false"}, require_extension=False)
    assert degraded.extension_loaded is False


def test_adopted_connection_ignores_path_config_and_environment(tmp_path, monkeypatch):
    monkeypatch.setenv("SOVRA_DB_PATH", str(tmp_path / "env.db"))
    raw = duckdb.connect(config={"allow_unsigned_extensions": "true"})
    model = Model(connection=raw, db_path=str(tmp_path / "own.db"), config={"threads": 1}, require_extension=False)
    assert model.con.raw_connection is raw
    assert not _database_file(model)
    assert list(tmp_path.iterdir()) == []


class _Session:
    def __init__(self, con):
        self.con = con

    def get_session(self):
        return self


class _Host:
    def __init__(self, con=None):
        self._con = con

    def get_connection(self, key):
        assert key is None
        if self._con is None:
            raise LookupError("no session configured")
        return _Session(self._con)


def test_host_configuration_object_hands_out_the_connection():
    raw = duckdb.connect(config={"allow_unsigned_extensions": "true"})
    model = Model(config=_Host(raw), require_extension=False)
    assert model.con.raw_connection is raw


def test_failing_host_configuration_warns_and_opens_db_path(tmp_path):
    path = str(tmp_path / "fallback.db")
    with pytest.warns(RuntimeWarning, match=r"^sovra: .*no session configured.*fallback\.db"):
        model = Model(db_path=path, config=_Host(None), require_extension=False)
    assert _database_file(model) == path
    assert _setting(model, "allow_unsigned_extensions") is True


def test_refused_model_closes_its_own_connection_and_stays_inactive(no_extension, opened):
    before = Model("before", require_extension=False)
    with pytest.raises(RuntimeError) as info:
        Model("refused")
    assert str(info.value) == _EXTENSION_REQUIRED_MESSAGE
    assert get_active_model() is before
    with pytest.raises(duckdb.ConnectionException):
        opened[-1].execute("SELECT 1")


def test_refused_model_leaves_an_adopted_connection_open(no_extension):
    raw = duckdb.connect()
    with pytest.raises(RuntimeError):
        Model(connection=raw)
    assert raw.execute("SELECT 42").fetchone() == (42,)


def test_degraded_model_when_extension_not_required(no_extension):
    model = Model(require_extension=False)
    assert model.extension_loaded is False
    assert get_active_model() is model


def test_extension_is_loaded_into_the_connection(tmp_path, sovra_extension_path):
    model = Model(db_path=str(tmp_path / "m.db"))
    assert model.extension_loaded is True
    loaded = model.con.execute(
        "SELECT count(*) FROM duckdb_functions() WHERE function_name = 'sovra_clear_catalog'"
    ).fetchone()[0]
    assert loaded > 0


def test_active_model_is_per_thread():
    import threading

    main_model = Model("main", require_extension=False)
    seen = {}

    def build():
        set_active_model(None)
        seen["model"] = Model("worker", require_extension=False)
        seen["active"] = get_active_model()

    worker = threading.Thread(target=build)
    worker.start()
    worker.join()
    assert seen["active"] is seen["model"]
    assert get_active_model() is main_model


def test_each_model_has_its_own_enum_base():
    first = Model(require_extension=False)
    second = Model(require_extension=False)
    assert first.Enum is not second.Enum
    assert first.Enum._model is first and second.Enum._model is second
    assert first.Enum.__qualname__ == "Model.__init__.<locals>.BoundEnum"
    assert first.Enum.__module__ == "kelvo_duckdb.model"


# ----------------------------------------------------------------------
# The con property
# ----------------------------------------------------------------------


@pytest.fixture
def drains(monkeypatch):
    calls = []
    monkeypatch.setattr("kelvo_duckdb.catalog_batch.drain", lambda model, con: calls.append((model, con)))
    return calls


def test_assigning_con_drains_a_pending_batch_through_the_outgoing_connection(drains):
    model = Model(require_extension=False)
    old = model.con
    model._pending_catalog_batch = object()
    replacement = ConnectionProxy(duckdb.connect(), model)
    model.con = replacement
    assert drains == [(model, old)]
    assert model.con is replacement


def test_assigning_con_without_a_batch_only_stores(drains):
    model = Model(require_extension=False)
    model.con = None
    assert drains == [] and model.con is None


def test_assigning_none_drains_through_the_current_connection(drains):
    model = Model(require_extension=False)
    old = model.con
    model._pending_catalog_batch = object()
    model.con = None
    assert drains == [(model, old)] and model.con is None


def test_assigning_a_raw_connection_wraps_it_in_a_proxy():
    model = Model(require_extension=False)
    raw = duckdb.connect()
    model.con = raw
    assert isinstance(model.con, ConnectionProxy)
    assert model.con.raw_connection is raw and model.con._model is model


def test_reopening_a_file_finds_the_tables_by_their_names(tmp_path):
    import pandas as pd

    from kelvo_duckdb.model_data import _plain_range_table, _store_frame

    path = str(tmp_path / "kept.db")
    first = Model(db_path=path, require_extension=False)
    first.Concept("Person")
    first.con.execute("INSERT INTO person (id) VALUES (7)")
    _store_frame(first, pd.DataFrame({"x": [1]}))
    _plain_range_table(first, (3,))

    class Color(first.Enum):
        red = 1

    first.con.raw_connection.close()

    second = Model(db_path=path, require_extension=False)
    assert second.con.execute("SELECT count(*) FROM person WHERE id = 7").fetchone() == (1,)
    assert second.con.execute('SELECT x FROM "df_1"').fetchall() == [(1,)]
    assert second.con.execute('SELECT count(*) FROM "sovra_range_1"').fetchone() == (3,)
    assert second.con.execute("SELECT id, name FROM color").fetchall() == [(1, "red")]
    # Numbering continues past what the file already holds.
    assert _store_frame(second, pd.DataFrame({"x": [2]})) == "df_2"
    assert second.Concept("Person").table_name == "person"


def test_post_load_catalog_clear_holds_the_database_resync_lock(monkeypatch, sovra_extension_path):
    import contextlib

    import kelvo_duckdb.compiler.catalog_sync as catalog_sync

    held = []
    clears = []
    real_lock = catalog_sync._catalog_lock

    @contextlib.contextmanager
    def recording_lock(model):
        with real_lock(model):
            held.append(True)
            try:
                yield
            finally:
                held.pop()

    real_execute = ConnectionProxy.execute

    def execute(self, sql, *args, **kwargs):
        if "sovra_clear_catalog" in str(sql):
            clears.append(bool(held))
        return real_execute(self, sql, *args, **kwargs)

    monkeypatch.setattr(catalog_sync, "_catalog_lock", recording_lock)
    monkeypatch.setattr(ConnectionProxy, "execute", execute)
    model = Model()
    assert model.extension_loaded and clears == [True]
