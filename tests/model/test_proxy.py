"""The connection proxy: statement lock, forwarding, the statement road and its bookkeeping."""

import gc
import threading
import warnings
import weakref
from types import SimpleNamespace

import duckdb
import pytest

from kelvo_duckdb import column_cache
from kelvo_duckdb.catalog_batch import CatalogBatch
from kelvo_duckdb.generations import GENERATIONS
from kelvo_duckdb.model_state import ModelState
from kelvo_duckdb.proxy import ConnectionProxy
from kelvo_duckdb.view_feed import ViewFeed


def _declared(table, **properties):
    return SimpleNamespace(table_name=table, properties=properties)


def _links(bridge=None, column=None):
    return SimpleNamespace(is_concept_to_concept=True, mapped_to=SimpleNamespace(table_name=bridge, column_name=column))


class RoadModel:
    """The model attributes the statement road reads and writes."""

    def __init__(self):
        # What links entities: the bridge table knows, the foreign-key column ord.customer_id; a plain
        # value column (s.y) links nothing.
        self._concepts = {
            "Person": _declared("person", knows=_links(bridge="knows")),
            "Ord": _declared("ord", customer=_links(column="customer_id")),
            "S": _declared("s", y=SimpleNamespace(is_concept_to_concept=False, mapped_to=None)),
        }
        self.datalog_dirty = False
        self.state = ModelState()
        self.state.data_dirty = False
        self.state.schema_dirty = False
        self.extension_loaded = True
        self.events = []

    def flush_and_evaluate(self):
        self.events.append("settle")


class RecordingBatch:
    """A pending registration batch that records when it is issued."""

    def __init__(self, model, fail=None):
        self.model = model
        self.fail = fail
        self.rows = 1

    def __len__(self):
        return self.rows

    def calls(self):
        # The registrations it would send: none reaches the extension.
        return []

    def flush(self, con):
        self.model.events.append("flush")
        if self.fail is not None:
            raise self.fail
        self.rows = 0
        return []

    def absorb_unissued(self, other):
        self.rows += other.rows


@pytest.fixture
def road():
    raw = duckdb.connect()
    model = RoadModel()
    proxy = ConnectionProxy(raw, model)
    model.con = proxy
    edges = []

    def add_edge(table, c1, c2, v1, v2):
        edges.append((table, c1, c2, v1, v2))
        return True

    def mark(label):
        model.events.append(label)
        return True

    raw.create_function("record_edge", add_edge, ["VARCHAR"] * 5, "BOOLEAN", side_effects=True)
    # The extension's two forms: one direction with the values as text, and the values in their own
    # types with both directions at once (each recorded here as its text, first one way, then the other).
    raw.execute("CREATE MACRO sovra_add_edge(t, c1, c2, v1, v2) AS record_edge(t, c1, c2, v1, v2), "
                "(t, c1, c2, v1, v2, both_ways) AS record_edge(t, c1, c2, CAST(v1 AS VARCHAR), CAST(v2 AS VARCHAR)) "
                "AND (NOT both_ways OR record_edge(t, c2, c1, CAST(v2 AS VARCHAR), CAST(v1 AS VARCHAR)))")
    raw.create_function("mark", mark, ["VARCHAR"], "BOOLEAN", side_effects=True)
    proxy.edges = edges
    yield model, proxy, raw
    raw.close()


def epoch():
    return GENERATIONS.sync_epoch


# ---------------------------------------------------------------------------
# Construction and the statement lock
# ---------------------------------------------------------------------------

def test_construction_runs_nothing_and_lock_is_a_method():
    raw = duckdb.connect()
    proxy = ConnectionProxy(raw, None)
    fields = vars(proxy)
    assert (fields["_con"], fields["_model"]) == (raw, None)
    assert set(fields) == {"_con", "_model", "_lock", "_edge_scope", "_owner_thread",
                           "_thread_state", "_thread_cursors", "_views", "_edges", "_transactions", "_key_checks",
                           "_reads", "_registrations", "_road", "_checkpoints"}
    assert fields["_views"]._memos == {} and fields["_views"]._proxy._con is raw
    assert fields["_edges"]._proxy._con is raw and fields["_transactions"]._proxy._con is raw
    assert fields["_key_checks"]._proxy._con is raw and fields["_reads"]._proxy._con is raw
    assert fields["_registrations"]._proxy._con is raw and fields["_road"]._proxy._con is raw
    assert fields["_checkpoints"]._proxy._con is raw
    lock = proxy.statement_lock()
    assert lock is proxy._lock and lock is proxy.statement_lock()
    with lock:
        with lock:  # re-entrant
            assert proxy.execute("SELECT 41 + 1").fetchall() == [(42,)]
    assert ConnectionProxy(raw, None).statement_lock() is not lock


def test_execute_holds_the_lock_against_other_threads(road):
    model, proxy, _ = road
    seen = []

    def settle():
        # Runs inside execute: another thread must not get the lock now.
        probe = threading.Thread(
            target=lambda: seen.append(proxy.statement_lock().acquire(blocking=False)))
        probe.start()
        probe.join()

    model.flush_and_evaluate = settle
    proxy.execute("SELECT 1")
    assert seen == [False]
    assert proxy.statement_lock().acquire(blocking=False)
    proxy.statement_lock().release()


def test_statement_lock_keeps_execute_and_fetch_together_across_threads(road):
    _, proxy, _ = road
    errors = []

    def worker(n):
        for _ in range(40):
            with proxy.statement_lock():
                proxy.execute("SELECT ?", [n])
                got = proxy.fetchone()
            if got != (n,):
                errors.append((n, got))

    threads = [threading.Thread(target=worker, args=(n,)) for n in range(6)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert errors == []


def test_other_threads_wait_for_a_held_sequence(road):
    model, proxy, _ = road
    other = threading.Thread(target=lambda: proxy.execute("SELECT mark('other')").fetchall())
    with proxy.statement_lock():
        other.start()
        proxy.execute("SELECT mark('first')").fetchall()
        with proxy.statement_lock():  # re-entered on the holding thread
            proxy.execute("SELECT mark('second')").fetchall()
    other.join()
    assert [e for e in model.events if e != "settle"] == ["first", "second", "other"]


def test_rollback_waits_for_a_held_sequence(road):
    _, proxy, raw = road
    raw.execute("CREATE TABLE t (a INT)")
    order = []

    def other():
        proxy.begin()
        proxy.execute("INSERT INTO t VALUES (2)")
        proxy.rollback()
        order.append("rolled back")

    worker = threading.Thread(target=other)
    with proxy.statement_lock():
        worker.start()
        worker.join(0.3)
        proxy.execute("INSERT INTO t VALUES (1)")
        order.append("sequence done")
    worker.join()
    assert order == ["sequence done", "rolled back"]
    assert raw.execute("SELECT a FROM t").fetchall() == [(1,)]


# ---------------------------------------------------------------------------
# Forwarding and the passthrough tables
# ---------------------------------------------------------------------------

def test_passthrough_tables():
    assert ConnectionProxy._SQL_PASSTHROUGHS == frozenset(
        {"begin", "commit", "cursor", "execute_many", "executemany", "from_query", "query",
         "rollback", "sql"})
    assert ConnectionProxy._WRITE_CAPABLE_PASSTHROUGHS == frozenset(
        {"execute_many", "executemany", "from_query", "query", "sql"})


@pytest.mark.parametrize(
    "name, flushes",
    [("begin", True), ("commit", True), ("sql", True), ("cursor", True), ("rollback", True),
     ("register", False), ("close", False), ("description", False)],
)
def test_lookup_flushes_only_sql_entry_points(road, name, flushes):
    model, proxy, _ = road
    model._pending_catalog_batch = RecordingBatch(model)
    getattr(proxy, name)  # looked up, not called
    assert ("flush" in model.events) is flushes
    assert ("_pending_catalog_batch" in vars(model)) is not flushes


@pytest.mark.parametrize("made", ["the model's connection", "a cursor of it"])
def test_a_proxy_let_go_of_is_freed_at_once_and_closes_its_connection(made):
    """Nothing the proxy holds refers back to it strongly: a cursor the caller drops (or a proxy of a
    connection) is freed by the drop itself, without waiting for a garbage collection, and a cursor's
    connection closes then (an open one is another connection to the data version, whose every read then
    reads the whole database)."""
    raw = duckdb.connect()
    parent = ConnectionProxy(raw, None)
    connections = lambda: raw.execute("SELECT count FROM duckdb_connection_count()").fetchone()[0]
    proxy = parent if made == "the model's connection" else parent.cursor()
    proxy.execute("SELECT 42").fetchall()
    held, open_now = weakref.ref(proxy), connections()
    gc.disable()
    try:
        del proxy
        if made == "the model's connection":
            del parent
        assert held() is None
        if made == "a cursor of it":
            assert connections() == open_now - 1
    finally:
        gc.enable()


def test_missing_attribute_is_the_connections_error(road):
    _, proxy, _ = road
    with pytest.raises(AttributeError):
        proxy.no_such_method
    assert getattr(proxy, "no_such_method", "default") == "default"
    assert getattr(proxy, "_fivm_views_memo", None) is None
    assert "boolean_views" not in proxy._views._memos


@pytest.mark.parametrize(
    "method, sql, dirty",
    [
        ("sql", "  insert into t values (1)", True),
        ("query", "UPDATE t SET a = 2", True),
        ("sql", "WITH d AS (SELECT 1) DELETE FROM t", True),
        ("sql", "-- load\nINSERT INTO t VALUES (3)", True),
        ("sql", "MERGE INTO t USING (SELECT 1 AS a) s ON t.a = s.a WHEN MATCHED THEN DELETE", True),
        ("sql", "CREATE TABLE u (a INT)", False),
        ("sql", "SELECT 'insert into t values (9)'", False),
    ],
)
def test_write_capable_passthrough_marks_writes(road, method, sql, dirty):
    model, proxy, raw = road
    raw.execute("CREATE TABLE t (a INT)")
    getattr(proxy, method)(sql)
    assert model.state.data_dirty is dirty
    assert model.datalog_dirty is dirty


def test_passthrough_write_during_rule_evaluation_marks_data_only(road):
    model, proxy, raw = road
    raw.execute("CREATE TABLE t (a INT)")
    model.state.evaluating = True
    proxy.sql("INSERT INTO t VALUES (1)")
    assert model.state.data_dirty and not model.datalog_dirty


def test_executemany_is_one_call_and_marks_once(road):
    model, proxy, raw = road
    raw.execute("CREATE TABLE t (a INT, b INT)")
    proxy.executemany("INSERT INTO t VALUES (?, ?)", [[1, 2], [3, 4]])
    assert raw.execute("SELECT count(*) FROM t").fetchall() == [(2,)]
    assert model.datalog_dirty


def test_failing_passthrough_write_marks_nothing(road):
    model, proxy, _ = road
    with pytest.raises(duckdb.CatalogException):
        proxy.sql("INSERT INTO missing VALUES (1)")
    assert not model.datalog_dirty


def test_cursor_writes_keep_the_bookkeeping(road):
    model, proxy, raw = road
    raw.execute("CREATE TABLE person (id INT)")
    assert column_cache.get_columns(model, "person") == ["id"]
    cur = proxy.cursor()
    assert isinstance(cur, ConnectionProxy) and cur._model is model
    cur.execute("INSERT INTO person VALUES (1)")
    assert model.datalog_dirty
    cur.execute("ALTER TABLE person ADD COLUMN age INTEGER")
    assert column_cache.get_columns(model, "person") == ["id", "age"]


def test_rollback_forgets_caches_and_invalidates_sync_epoch(road):
    model, proxy, raw = road
    raw.execute("CREATE TABLE person (id INT)")
    assert column_cache.get_columns(model, "person") == ["id"]
    proxy._views._memos["boolean_views"] = {"person": ["v"]}
    proxy.begin()
    before = epoch()
    proxy.rollback()
    assert epoch() == before + 1
    assert "boolean_views" not in proxy._views._memos
    assert column_cache._cache(proxy) == {}


def test_failed_rollback_leaves_caches(road):
    model, proxy, raw = road
    raw.execute("CREATE TABLE person (id INT)")
    column_cache.get_columns(model, "person")
    proxy._views._memos["boolean_views"] = {"person": ["v"]}
    before = epoch()
    with pytest.raises(duckdb.Error):
        proxy.rollback()  # no transaction is open
    assert epoch() == before
    assert "boolean_views" in proxy._views._memos
    assert column_cache._cache(proxy) == {"person": ["id"]}


def test_rollback_statement_invalidates_sync_epoch(road):
    _, proxy, _ = road
    proxy.execute("BEGIN")
    before = epoch()
    proxy.execute("ROLLBACK")
    assert epoch() == before + 1


# ---------------------------------------------------------------------------
# execute: settle, flush, order and failures
# ---------------------------------------------------------------------------

def test_execute_settles_then_flushes_then_runs(road):
    model, proxy, _ = road
    model._pending_catalog_batch = RecordingBatch(model)
    proxy.execute("SELECT mark('statement')").fetchall()
    assert model.events == ["settle", "flush", "statement"]


def test_catalog_neutral_skips_the_flush_once(road):
    model, proxy, _ = road
    model._pending_catalog_batch = RecordingBatch(model)
    proxy.execute_catalog_neutral("SELECT 1")
    assert "flush" not in model.events and "_suppress_registration_flush" not in vars(proxy)
    proxy.execute("SELECT 1")
    assert "flush" in model.events


@pytest.mark.parametrize(
    "sql, flushes",
    [("CREATE TABLE p (id BIGINT)", False),
     ("ALTER TABLE q ADD COLUMN age INTEGER", False),
     ("CREATE TABLE r AS SELECT 1 AS a", True),
     ("BEGIN", True)],
)
def test_schema_only_ddl_skips_the_flush(road, sql, flushes):
    model, proxy, raw = road
    raw.execute("CREATE TABLE q (id INT)")
    model._pending_catalog_batch = RecordingBatch(model)
    proxy.execute(sql)
    assert ("flush" in model.events) is flushes


def test_no_settle_while_rules_evaluate(road):
    model, proxy, _ = road
    model.state.evaluating = True
    proxy.execute("SELECT 1")
    assert model.events == []


def test_failing_settle_raises_by_default_and_the_statement_does_not_run(road):
    model, proxy, raw = road

    def broken():
        raise ValueError("rule r1 does not stratify")

    model.flush_and_evaluate = broken
    with pytest.raises(RuntimeError, match="rule r1 does not stratify") as info:
        proxy.execute("CREATE TABLE never (a INT)")
    assert 'rule_evaluation_on_error = "warn"' in str(info.value)
    assert raw.execute(
        "SELECT count(*) FROM duckdb_tables() WHERE table_name = 'never'").fetchall() == [(0,)]


def test_failing_settle_under_warn_prints_and_runs(road, capsys, logged):
    model, proxy, _ = road

    def broken():
        raise ValueError("boom")

    model.flush_and_evaluate = broken
    model.rule_evaluation_on_error = "warn"
    assert proxy.execute("SELECT 7").fetchall() == [(7,)]
    assert logged().splitlines()[0] == "PROXY EXCEPTION: boom"
    assert "ValueError: boom" in capsys.readouterr().err


def test_refused_statement_forgets_caches_and_raises_duckdb_error(road):
    model, proxy, raw = road
    raw.execute("CREATE TABLE person (id INT)")
    column_cache.get_columns(model, "person")
    proxy._views._memos["boolean_views"] = {"person": []}
    with pytest.raises(duckdb.CatalogException):
        proxy.execute("INSERT INTO nowhere VALUES (1)")
    assert column_cache._cache(proxy) == {}
    assert "boolean_views" not in proxy._views._memos
    assert not model.datalog_dirty


@pytest.mark.parametrize(
    "sql, internal, bumps",
    [
        ("SELECT 1 AS sovra_clear_catalog", False, True),
        ("SELECT 1 AS sovra_clear_catalog", True, False),
        ("SELECT 'sovra_clear_catalog'", False, False),
        ("SELECT 1", False, False),
    ],
)
def test_catalog_clear_invalidates_sync_epoch(road, sql, internal, bumps):
    _, proxy, _ = road
    if internal:
        proxy._sovra_internal_catalog_clear = True
    before = epoch()
    proxy.execute(sql)
    assert (epoch() == before + 1) is bumps
    assert "_sovra_internal_catalog_clear" not in vars(proxy)


WRITE_MARK_CASES = [
    ("INSERT INTO t VALUES (1)", True),
    ("WITH d AS (SELECT 1) DELETE FROM t", True),
    ("/* bulk */ UPDATE t SET a = 5", True),
    ("SELECT 1; INSERT INTO t VALUES (2)", True),
    ("COPY t FROM '{csv}'", True),
    ("COPY t TO '{csv}'", False),
    ("SELECT * FROM t", False),
    ("CREATE TABLE u (a INT)", False),
]


@pytest.mark.parametrize("sql, dirty", WRITE_MARK_CASES)
def test_execute_marks_rules_stale_after_writes(road, tmp_path, sql, dirty):
    model, proxy, raw = road
    csv = tmp_path / "rows.csv"
    csv.write_text("a\n1\n")
    raw.execute("CREATE TABLE t (a INT)")
    proxy.execute(sql.format(csv=str(csv).replace("'", "''")))
    assert model.state.data_dirty is dirty
    assert model.datalog_dirty is dirty


@pytest.mark.parametrize("flag", ["evaluating", "writing_solution"])
def test_writes_by_rules_or_solutions_mark_data_only(road, flag):
    model, proxy, raw = road
    raw.execute("CREATE TABLE t (a INT)")
    setattr(model.state, flag, True)
    proxy.execute("INSERT INTO t VALUES (1)")
    assert model.state.data_dirty and not model.datalog_dirty


def test_proxy_without_model_runs_and_tracks(road):
    _, _, raw = road
    proxy = ConnectionProxy(raw, None)
    proxy.execute("CREATE TABLE t (a INT)")
    assert proxy.execute("INSERT INTO t VALUES (1)").fetchall() == [(1,)]
    proxy.sql("INSERT INTO t VALUES (2)")


# ---------------------------------------------------------------------------
# Nothing raises after a write took effect
# ---------------------------------------------------------------------------

class StubbornModel(RoadModel):
    @property
    def datalog_dirty(self):
        return False

    @datalog_dirty.setter
    def datalog_dirty(self, value):
        if value:
            raise RuntimeError("cannot mark")


@pytest.mark.parametrize("via", ["execute", "sql"])
def test_bookkeeping_failure_after_write_warns_once(via):
    raw = duckdb.connect()
    model = StubbornModel()
    proxy = ConnectionProxy(raw, model)
    model.con = proxy
    raw.execute("CREATE TABLE t (a INT)")
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        getattr(proxy, via)("INSERT INTO t VALUES (1)")
        getattr(proxy, via)("INSERT INTO t VALUES (2)")
    assert raw.execute("SELECT count(*) FROM t").fetchall() == [(2,)]
    messages = [str(w.message) for w in caught if w.category is RuntimeWarning]
    assert len(messages) == 1 and messages[0].startswith("sovra: ")


# ---------------------------------------------------------------------------
# Pending-registration flush
# ---------------------------------------------------------------------------

def test_flush_issues_the_batch_through_the_proxy_once(road):
    model, proxy, _ = road
    issued = []
    inner_found = []

    class Batch(RecordingBatch):
        def flush(self, con):
            inner_found.append("_pending_catalog_batch" in vars(model))
            con.execute("SELECT 1")  # re-enters execute, which finds nothing to issue
            issued.append(con)
            self.rows = 0
            return []

    model._pending_catalog_batch = Batch(model)
    proxy.execute("SELECT 2")
    assert issued == [proxy] and inner_found == [False]
    assert "_pending_catalog_batch" not in vars(model)


def test_empty_batch_is_dropped(road):
    model, proxy, _ = road
    batch = RecordingBatch(model)
    batch.rows = 0
    model._pending_catalog_batch = batch
    proxy.execute("SELECT 1")
    assert "flush" not in model.events and "_pending_catalog_batch" not in vars(model)


def test_failed_flush_requeues_marks_schema_dirty_and_warns_once(road):
    model, proxy, _ = road
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        model._pending_catalog_batch = RecordingBatch(model, fail=ValueError("no extension"))
        assert proxy.execute("SELECT 3").fetchall() == [(3,)]
        assert model.state.schema_dirty is True
        assert isinstance(vars(model)["_pending_catalog_batch"], RecordingBatch)
        proxy.execute("SELECT 4")  # fails again: no second warning
    messages = [str(w.message) for w in caught if w.category is RuntimeWarning]
    assert len(messages) == 1 and messages[0].startswith("sovra: ")


def test_refused_registration_rows_mark_schema_dirty(road):
    # Real batch, no extension loaded: every registration is refused.
    model, proxy, _ = road
    batch = CatalogBatch()
    batch.add("sovra_register_concept", ("Person", "person", "id", ""))
    model._pending_catalog_batch = batch
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        proxy.execute("SELECT 1")
    assert model.state.schema_dirty is True
    assert any(str(w.message).startswith("sovra: the catalog registration sovra_register_concept")
               for w in caught)


def test_interrupt_during_flush_requeues_and_propagates(road):
    model, proxy, _ = road
    model._pending_catalog_batch = RecordingBatch(model, fail=KeyboardInterrupt())
    with pytest.raises(KeyboardInterrupt):
        proxy.execute("SELECT 1")
    assert isinstance(vars(model)["_pending_catalog_batch"], RecordingBatch)


def test_flush_with_the_real_extension(road, sovra_extension_path):
    model, proxy, _ = road
    raw = duckdb.connect(config={"allow_unsigned_extensions": "true"})
    raw.execute("LOAD '" + sovra_extension_path.replace("'", "''") + "'")
    proxy = ConnectionProxy(raw, model)
    model.con = proxy
    batch = CatalogBatch()
    batch.add("sovra_register_concept", ("Person", "person", "id", ""))
    model._pending_catalog_batch = batch
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        proxy.execute("SELECT 1")
    assert "_pending_catalog_batch" not in vars(model)
    assert model.state.schema_dirty is False


# ---------------------------------------------------------------------------
# Column-schema tracking
# ---------------------------------------------------------------------------

DDL_CASES = [
    "ALTER TABLE person ADD COLUMN age INTEGER",
    "alter table person add if not exists age integer",
    'ALTER TABLE "person" ADD "Nick Name" VARCHAR',
    "ALTER TABLE person ADD COLUMN ID INTEGER DEFAULT 1".replace("ID", "id2"),
    "ALTER TABLE person DROP COLUMN name",
    "ALTER TABLE person RENAME COLUMN name TO full_name",
    "DROP TABLE person; CREATE TABLE person (k INT)",
    "CREATE OR REPLACE TABLE person AS SELECT 1 AS z",
    "ALTER TABLE main.person ADD COLUMN q INT",
    "CREATE TABLE other (a INT); ALTER TABLE person ADD COLUMN w INT",
    "SET search_path = 'main'; ALTER TABLE person ADD COLUMN v INT",
]


@pytest.mark.parametrize("via", ["execute", "sql"])
@pytest.mark.parametrize("ddl", DDL_CASES)
def test_ddl_keeps_column_cache_in_step(road, ddl, via):
    model, proxy, raw = road
    raw.execute("CREATE TABLE person (id INT, name VARCHAR)")
    assert column_cache.get_columns(model, "person") == ["id", "name"]
    getattr(proxy, via)(ddl)
    truth = [r[0] for r in raw.execute(
        "SELECT column_name FROM duckdb_columns() WHERE table_name = 'person' "
        "ORDER BY column_index").fetchall()]
    assert column_cache.get_columns(model, "person") == truth


def test_add_column_updates_the_cached_list_in_place(road):
    model, proxy, raw = road
    raw.execute("CREATE TABLE person (id INT)")
    cached = column_cache.get_columns(model, "person")
    proxy.execute('ALTER TABLE person ADD COLUMN "Age" INTEGER')
    proxy.execute("ALTER TABLE person ADD COLUMN IF NOT EXISTS age INTEGER")
    assert column_cache.get_columns(model, "person") is cached
    assert cached == ["id", "Age"]


def test_unrecognised_statement_forgets_everything_and_stops(road):
    model, proxy, raw = road
    raw.execute("CREATE TABLE a (x INT); CREATE TABLE b (y INT)")
    column_cache.get_columns(model, "a")
    column_cache.get_columns(model, "b")
    proxy.track_column_schema("SELECT 1; CREATE INDEX i ON a (x); ALTER TABLE b ADD COLUMN z INT")
    assert column_cache._cache(proxy) == {}


@pytest.mark.parametrize(
    "stmt, remaining",
    [
        ("SET threads = 2", {"a", "b"}),
        ("SELECT 1", {"a", "b"}),
        ("DROP VIEW IF EXISTS a", {"b"}),
        ("CREATE OR REPLACE TEMP VIEW b AS SELECT 1", {"a"}),
        ("SET SCHEMA 'main'", set()),
        ("USE memory", set()),
        ("ROLLBACK", set()),
        ("  ", {"a", "b"}),
    ],
)
def test_tracking_by_statement_kind(road, stmt, remaining):
    model, proxy, raw = road
    raw.execute("CREATE TABLE a (x INT); CREATE TABLE b (y INT)")
    column_cache.get_columns(model, "a")
    column_cache.get_columns(model, "b")
    proxy.track_column_schema(stmt)
    assert set(column_cache._cache(proxy)) == remaining


# ---------------------------------------------------------------------------
# Edge-cache notification
# ---------------------------------------------------------------------------

EDGE_CASES = [
    ("INSERT INTO knows (src, dst) VALUES ('a', 'b')", (), 1,
     [("knows", "src", "dst", "a", "b"), ("knows", "dst", "src", "b", "a")]),
    ("INSERT INTO knows (src, dst) VALUES (?, ?)", [1, 2], 1,
     [("knows", "src", "dst", "1", "2"), ("knows", "dst", "src", "2", "1")]),
    ("INSERT INTO knows (src, dst) VALUES (?, 'b')", [7], 1,
     [("knows", "src", "dst", "7", "b"), ("knows", "dst", "src", "b", "7")]),
    ("INSERT OR IGNORE INTO knows (src, dst) VALUES ('a', 'b')", (), 1,
     [("knows", "src", "dst", "a", "b"), ("knows", "dst", "src", "b", "a")]),
    ('insert into "knows" ("src", "dst") values (\'x\', \'y\'), (\'p\', \'q\');', (), 2,
     [("knows", "src", "dst", "x", "y"), ("knows", "src", "dst", "p", "q"),
      ("knows", "dst", "src", "y", "x"), ("knows", "dst", "src", "q", "p")]),
    ("INSERT INTO knows (src, dst) SELECT x, y FROM s", (), 1,
     [("knows", "src", "dst", "s1", "s2"), ("knows", "dst", "src", "s2", "s1")]),
    ("UPDATE knows SET dst = 'c' WHERE src = 'k';", (), 1,
     [("knows", "dst", "src", "c", "k"), ("knows", "src", "dst", "k", "c")]),
    ("UPDATE knows SET dst = s.y FROM s WHERE knows.src = s.x", (), 1,
     [("knows", "src", "dst", "s1", "s2"), ("knows", "dst", "src", "s2", "s1")]),
    ("UPDATE knows SET dst = s.y FROM s WHERE s.x = knows.src", (), 1, []),   # pair unreadable
    ("INSERT INTO knows (src, dst, w) VALUES ('a', 'b', 1)", (), 1, []),
    ("INSERT INTO knows VALUES ('a', 'b', 1)", (), 1, []),
    ("INSERT INTO knows (src, dst) VALUES ('a', 'b') RETURNING src", (), None, []),
    ("INSERT INTO knows (src, dst) VALUES ('a', 'b') -- note", (), 1, []),
    ("UPDATE knows SET dst = 'c', w = 2 WHERE src = 'k'", (), 1, []),
    ("INSERT INTO knows (src, dst) VALUES ('a', 'b'); SELECT 5", (), 5, []),
    ("UPDATE ord SET customer_id = 'c' WHERE id = 'o'", (), 1,
     [("ord", "customer_id", "id", "c", "o"), ("ord", "id", "customer_id", "o", "c")]),
    # A pair with a NULL is counted as written, and announced as the announcing function takes it.
    ("UPDATE ord SET customer_id = NULL WHERE id = 'o'", (), 1, []),
    # Writes that link no entities are not read back (a frame's values set into a property, say).
    ("INSERT INTO s (x, y) VALUES ('a', 'b')", (), 1, []),
    ("UPDATE s SET y = 'q' WHERE x = 's1'", (), 1, []),
    ("UPDATE ord SET note = 'n' WHERE id = 'o'", (), 1, []),
]


@pytest.mark.parametrize("sql, params, result, announced", EDGE_CASES)
def test_edge_cache_notification(road, sql, params, result, announced):
    _, proxy, raw = road
    raw.execute("CREATE TABLE knows (src VARCHAR, dst VARCHAR, w INT, PRIMARY KEY (src, dst))")
    raw.execute("CREATE TABLE s (x VARCHAR, y VARCHAR)")
    raw.execute("INSERT INTO s VALUES ('s1', 's2')")
    raw.execute("INSERT INTO knows VALUES ('k', 'z', 0), ('s1', 'old', 0)")
    raw.execute("CREATE TABLE ord (id VARCHAR, customer_id VARCHAR, note VARCHAR)")
    raw.execute("INSERT INTO ord VALUES ('o', 'b', '')")
    handle = proxy.execute(sql, params) if params else proxy.execute(sql)
    rows = handle.fetchall()
    if result is not None:
        # The caller gets what DuckDB gives for the statement: the changed-row count.
        assert rows == [(result,)]
    assert proxy.edges == announced


@pytest.mark.parametrize("sql", [
    "INSERT INTO knows (src, dst) VALUES ('n', 'm'), ('k', 'z')",
    "UPDATE knows SET dst = 'z' WHERE src = 'k2'",
    "INSERT INTO knows (src, dst) SELECT x, y FROM s",
])
def test_refused_edge_write_announces_nothing(road, sql):
    """A write the table refuses raises DuckDB's error, leaves the rows as they were and teaches the
    cache none of its pairs (the announcement shares the write's statement). Oracle: the table read by
    hand before and after."""
    _, proxy, raw = road
    raw.execute("CREATE TABLE knows (src VARCHAR, dst VARCHAR, PRIMARY KEY (src, dst))")
    raw.execute("CREATE TABLE s (x VARCHAR, y VARCHAR)")
    raw.execute("INSERT INTO s VALUES ('p', 'q'), ('k', 'z')")
    raw.execute("INSERT INTO knows VALUES ('k', 'z'), ('k2', 'y'), ('k2', 'z')")
    before = raw.execute("SELECT * FROM knows ORDER BY ALL").fetchall()
    with pytest.raises(duckdb.ConstraintException):
        proxy.execute(sql)
    assert raw.execute("SELECT * FROM knows ORDER BY ALL").fetchall() == before
    assert proxy.edges == []


@pytest.mark.parametrize("becomes", ["a bridge", "a concept's table with a foreign key"])
def test_a_table_that_comes_to_link_entities_announces_the_next_write(road, becomes):
    """Which written columns link entities is kept between writes only while the model's schema stands:
    once a declaration makes the table a bridge (or one of its columns a foreign key), the next write of
    the same text announces its pair, and once none does the next announces nothing."""
    model, proxy, raw = road
    raw.execute("CREATE TABLE legs (src VARCHAR, dst VARCHAR)")
    write = "INSERT INTO legs (src, dst) VALUES (?, ?)"
    assert proxy.execute(write, ["a", "b"]).fetchall() == [(1,)]
    assert proxy.edges == []
    links = _links(bridge="legs") if becomes == "a bridge" else _links(column="dst")
    model._concepts["Leg"] = _declared("legs", to=links)
    model.state.schema_changed()
    assert proxy.execute(write, ["c", "d"]).fetchall() == [(1,)]
    assert proxy.edges == [("legs", "src", "dst", "c", "d"), ("legs", "dst", "src", "d", "c")]
    del model._concepts["Leg"]
    model.state.schema_changed()
    assert proxy.execute(write, ["e", "f"]).fetchall() == [(1,)]
    assert len(proxy.edges) == 2
    assert raw.execute("SELECT * FROM legs ORDER BY ALL").fetchall() == [("a", "b"), ("c", "d"), ("e", "f")]


def test_literal_holding_a_script_runs_nothing_else(road):
    model, proxy, raw = road
    raw.execute("CREATE TABLE t (a VARCHAR, b VARCHAR); CREATE TABLE s (x VARCHAR, y VARCHAR)")
    raw.execute("CREATE TABLE users (name VARCHAR); INSERT INTO users VALUES ('ann')")
    text = "insert into t (a,b) select x, y from s; drop table users"
    rows = proxy.execute("SELECT '" + text + "'").fetchall()
    assert rows == [(text,)]
    assert raw.execute("SELECT count(*) FROM users").fetchall() == [(1,)]
    assert proxy.edges == [] and not model.datalog_dirty


def test_no_capture_without_the_extension(road):
    model, proxy, raw = road
    model.extension_loaded = False
    raw.execute("CREATE TABLE knows (src VARCHAR, dst VARCHAR)")
    assert proxy.execute("INSERT INTO knows (src, dst) VALUES ('a', 'b')").fetchall() == [(1,)]
    assert proxy.edges == []


# Writes of a relationship's bridge rows through m.con, as a user writes them: (statements, params).
REAL_EDGE_WRITES = [
    (["INSERT INTO {t} (source_id, target_id) VALUES ('a', 'b')"], ()),
    (["INSERT INTO {t} (source_id, target_id) VALUES (?, ?)"], ["c", "a"]),
    (["INSERT INTO {t} (source_id, target_id) VALUES ('a', 'c'), ('b', 'd')"], ()),
    (["INSERT INTO {t} (source_id, target_id) SELECT x, y FROM staged"], ()),
    (["INSERT INTO {t} (source_id, target_id) VALUES ('a', 'b')",
      "UPDATE {t} SET target_id = 'd' WHERE source_id = 'a'"], ()),
]


@pytest.mark.parametrize("statements, params", REAL_EDGE_WRITES)
def test_edges_with_the_real_extension(sovra_model, statements, params):
    """sovra_edge_neighbours answers every pair the writes through m.con left, in both directions, and
    no pair an UPDATE moved away.

    Oracle: the bridge table read by hand after the statements.
    """
    from kelvo_duckdb import String

    m = sovra_model
    person = m.Concept("Person", identify_by={"pid": String})
    m.Relationship(f"{person} knows {person:friend}")
    m.define(*(person.new(pid=p) for p in "abcd"))
    table = "rel_person_friend_person"
    raw = m.con.raw_connection
    raw.execute("CREATE TABLE staged (x VARCHAR, y VARCHAR)")
    raw.execute("INSERT INTO staged VALUES ('b', 'c'), ('d', 'a')")
    for statement in statements:
        text = statement.format(t=table)
        m.con.execute(text, params) if params else m.con.execute(text)
    held = set(raw.execute(f"SELECT source_id, target_id FROM {table}").fetchall())
    assert held

    def learnt(first, second):
        pairs = set()
        for value in "abcd":
            text = raw.execute("SELECT sovra_edge_neighbours(?, ?, ?, ?)", [table, first, second, value]).fetchone()[0]
            pairs |= {(value, other) for other in text.split("\n") if other}
        return pairs

    assert learnt("source_id", "target_id") == held
    assert learnt("target_id", "source_id") == {(b, a) for a, b in held}


# ---------------------------------------------------------------------------
# Incremental-view capture path (hooks answer for a view here)
# ---------------------------------------------------------------------------

class ViewedFeed(ViewFeed):
    """A views' feed whose table `t` is read by one Boolean incremental view."""

    def returning_target(self, query_str):
        if "into t " in query_str.lower() or "from t" in query_str.lower():
            weight = 1 if query_str.lower().lstrip().startswith("insert") else -1
            return ("t", weight, ["v"], None, None)
        return None

    def propagate_rows(self, tbl, op_type, rows, views):
        self.__dict__.setdefault("propagated", []).append((tbl, op_type, rows, views))


def ViewedProxy(raw, model):
    proxy = ConnectionProxy(raw, model)
    proxy._views = ViewedFeed(proxy)
    return proxy


def test_capture_path_propagates_rows_and_returns_the_count():
    raw = duckdb.connect()
    raw.execute("CREATE TABLE t (a INT)")
    proxy = ViewedProxy(raw, None)
    handle = proxy.execute("INSERT INTO t VALUES (1), (2);")
    assert handle.fetchall() == [(2,)]
    assert proxy._views.propagated == [("t", 1, [(1,), (2,)], ["v"])]
    assert proxy.execute("DELETE FROM t WHERE a = 1").fetchall() == [(1,)]
    assert proxy._views.propagated[-1] == ("t", -1, [(1,)], ["v"])


def test_split_runs_each_part_when_one_is_captured():
    raw = duckdb.connect()
    raw.execute("CREATE TABLE t (a INT)")
    proxy = ViewedProxy(raw, None)
    handle = proxy.execute("INSERT INTO t VALUES (1); SELECT 10")
    assert handle.fetchall() == [(10,)]
    assert proxy._views.propagated == [("t", 1, [(1,)], ["v"])]


# ---------------------------------------------------------------------------
# Releasing the extension's hold on the database
# ---------------------------------------------------------------------------

def test_release_statement_runs_when_the_proxy_is_collected():
    raw = duckdb.connect()
    released = []
    raw.create_function("sovra_release", lambda: released.append(1) or True, [], "BOOLEAN",
                        side_effects=True)
    proxy = ConnectionProxy(raw, None)
    proxy.register_release("SELECT sovra_release();")
    assert released == []
    del proxy
    gc.collect()
    assert released == [1]


def test_batched_write_over_a_viewed_table_runs_one_statement_per_set():
    raw = duckdb.connect()
    raw.execute("CREATE TABLE t (a INT)")
    proxy = ViewedProxy(raw, None)
    handle = proxy.executemany("INSERT INTO t VALUES (?)", [[1], [2]])
    assert handle.fetchall() == [(1,)]
    assert proxy._views.propagated == [("t", 1, [(1,)], ["v"]), ("t", 1, [(2,)], ["v"])]
    assert proxy.executemany("INSERT INTO t VALUES (?)", []) is None
    assert raw.execute("SELECT count(*) FROM t").fetchall() == [(2,)]


# ---------------------------------------------------------------------------
# The data generation: what may have changed rows
# ---------------------------------------------------------------------------

def _attempt(call):
    try:
        call()
    except duckdb.Error:
        pass


DATA_GENERATION_CASES = [
    (lambda con: con.execute("SELECT * FROM t"), False),
    (lambda con: con.execute("SELECT '__sovra_concept' AS x FROM t"), False),
    (lambda con: con.execute("SELECT sovra_last_compile_was_contradiction()"), False),
    (lambda con: con.execute("SELECT sovra_asserted_key_compile_count()"), False),
    (lambda con: con.execute("SELECT * FROM t").fetchall(), False),
    (lambda con: con.sql("SELECT a FROM t"), False),
    (lambda con: con.execute("INSERT INTO t VALUES (2)"), True),
    (lambda con: con.execute("WITH d AS (SELECT 1) DELETE FROM t"), True),
    (lambda con: con.execute("EXPLAIN ANALYZE UPDATE t SET a = 3"), True),
    (lambda con: con.execute("SELECT 1; UPDATE t SET a = 3"), True),
    (lambda con: con.execute("CREATE TABLE u AS SELECT * FROM t"), True),
    (lambda con: con.execute("SELECT sovra_evaluate_datalog_rules()"), True),
    (lambda con: con.sql("UPDATE t SET a = 4"), True),
    (lambda con: con.executemany("INSERT INTO t VALUES (?)", [(5,), (6,)]), True),
    (lambda con: con.cursor().execute("DELETE FROM t"), True),
    (lambda con: con.begin(), True),
    (lambda con: con.commit(), True),
    (lambda con: _attempt(con.rollback), True),  # refused (no transaction), and still counted
    (lambda con: con.append("t", __import__("pandas").DataFrame({"a": [7]})), True),
]


@pytest.mark.parametrize("call, moves", DATA_GENERATION_CASES, ids=range(len(DATA_GENERATION_CASES)))
def test_data_generation_moves_with_every_statement_that_may_change_rows(sovra_extension_path, call, moves):
    from kelvo_duckdb.model import Model
    from kelvo_duckdb.generations import generations_of

    m = Model("generation")
    m.con.execute("CREATE TABLE t (a INTEGER)")
    m.con.execute("INSERT INTO t VALUES (1)")
    # Every move of the database's data generation, whether or not a model reads the table.
    before = generations_of(m).data
    call(m.con)
    assert (generations_of(m).data != before) is moves
