import duckdb
import pytest

from kelvo_duckdb.catalog_batch import (
    CatalogBatch,
    _connection_accepts_statements,
    _requeue_unissued,
    drain,
    queue,
    report_failures,
)
from kelvo_duckdb.compiler.catalog_sync import register_cte_concept
from test_catalog_standin import FlushingConnection, Holder, RecordingConnection, StandInCatalog


@pytest.fixture
def cat():
    # Its functions call back into it: the connection is closed here, as nothing else would free its database.
    cat = StandInCatalog()
    yield cat
    cat.con.close()


@pytest.fixture
def rec(cat):
    return RecordingConnection(cat.con)


def prop_row(i):
    return ("C", "p%d" % i, "col%d" % i)


# --- adding -----------------------------------------------------------------


def test_last_call_per_key_wins_and_keeps_position():
    b = CatalogBatch()
    b.add("sovra_register_property", ("C", "a", "x"))
    b.add("sovra_register_property", ("C", "b", "y"))
    b.add("sovra_register_property", ["C", "a", "z"])
    b.add("sovra_register_relationship_property", ("r", "symmetric"))
    b.add("sovra_register_relationship_property", ("r", "symmetric"))
    assert len(b) == 3
    assert list(b._rows["sovra_register_property"].values()) == [("C", "a", "z"), ("C", "b", "y")]


@pytest.mark.parametrize(
    "fn, params, exc, message",
    [
        ("sovra_register_fk", ("a", "b", "c"), ValueError, "sovra_register_fk takes 4 arguments, got 3"),
        ("sovra_register_view", ("v", "sql"), KeyError, "sovra_register_view"),
        ("sovra_register_concept; DROP TABLE x", ("a",), KeyError, "DROP"),
    ],
)
def test_add_refuses_bad_calls(fn, params, exc, message):
    b = CatalogBatch()
    b.add("sovra_register_concept", ("A", "a", "id", ""))
    with pytest.raises(exc, match=message):
        b.add(fn, params)
    assert len(b) == 1


def test_batch_has_no_other_attributes_and_empty_is_false():
    b = CatalogBatch()
    assert not b
    with pytest.raises(AttributeError):
        b.other = 1


# --- flushing: phases, chunking, statement shapes ----------------------------


def test_flush_issues_phases_in_dependency_order(cat, rec):
    b = CatalogBatch()
    b.add("sovra_register_fk", ("t", "c", "p", "id"))
    b.add("sovra_register_relationship_property", ("r", "symmetric"))
    b.add("sovra_register_relationship", ("A", "r", "B", "FK:c"))
    b.add("sovra_register_property", ("A", "p", "p"))
    b.add("sovra_mark_concept_synthetic", ("A",))
    b.add("sovra_register_concept", ("A", "a", "id", ""))
    b.add("sovra_register_concept", ("B", "b", "id", ""))
    assert b.flush(rec) == []
    assert [c[0] for c in cat.calls] == [
        "sovra_register_concept",
        "sovra_register_concept",
        "sovra_mark_concept_synthetic",
        "sovra_register_property",
        "sovra_register_relationship",
        "sovra_register_relationship_property",
        "sovra_register_fk",
    ]
    assert rec.statements[0] == (
        "SELECT sovra_register_concept(a0, a1, a2, a3) FROM (VALUES (?, ?, ?, ?), (?, ?, ?, ?)) AS t(a0, a1, a2, a3)",
        ["A", "a", "id", "", "B", "b", "id", ""],
    )
    assert rec.statements[-1] == ("SELECT sovra_register_fk(?, ?, ?, ?);", ["t", "c", "p", "id"])
    assert len(b) == 0


@pytest.mark.parametrize(
    "n, sizes",
    [(0, []), (1, [1]), (2, [2]), (1000, [1000]), (1001, [1000, 1]), (2500, [1000, 1000, 500])],
)
def test_flush_chunks_at_1000_rows(cat, rec, n, sizes):
    b = CatalogBatch()
    for i in range(n):
        b.add("sovra_register_property", prop_row(i))
    assert b.flush(rec) == []
    got = [len(p) // 3 for _, p in rec.statements]
    assert got == sizes
    assert cat.of("sovra_register_property") == [prop_row(i) for i in range(n)]
    # Each statement, run alone on a catalog of its own, registers its chunk's rows and no other.
    start = 0
    for (sql, params), size in zip(rec.statements, sizes):
        alone = StandInCatalog()
        try:
            alone.con.execute(sql, params)
            assert alone.of("sovra_register_property") == [prop_row(i) for i in range(start, start + size)]
        finally:
            alone.con.close()
        start += size


def test_failures_do_not_stop_later_phases_and_are_reported_in_order(cat, rec):
    cat.refuse[("sovra_register_concept", "BAD")] = "concept refused"
    cat.refuse[("sovra_register_property", "BAD")] = "property refused"
    b = CatalogBatch()
    b.add("sovra_register_concept", ("A", "a", "id", ""))
    b.add("sovra_register_concept", ("BAD", "b", "id", ""))
    b.add("sovra_register_property", ("A", "p", "p"))
    b.add("sovra_register_property", ("BAD", "q", "q"))
    b.add("sovra_register_property", ("A", "r", "r"))
    failures = b.flush(rec)
    assert [(f[0], f[1]) for f in failures] == [
        ("sovra_register_concept", ("BAD", "b", "id", "")),
        ("sovra_register_property", ("BAD", "q", "q")),
    ]
    assert "concept refused" in str(failures[0][2]) and "property refused" in str(failures[1][2])
    # healthy connection: the failed multi-row statement falls back to single calls
    singles = [s for s in rec.sql_texts() if s.startswith("SELECT sovra_register_property(?")]
    assert len(singles) == 3
    assert ("A", "r", "r") in cat.of("sovra_register_property")
    assert len(b) == 0


def test_aborted_transaction_reports_every_row_without_single_calls(cat, rec):
    cat.refuse[("sovra_register_property", "BAD")] = "refused"
    cat.con.execute("BEGIN")
    b = CatalogBatch()
    for row in [("A", "p", "p"), ("BAD", "q", "q"), ("A", "r", "r")]:
        b.add("sovra_register_property", row)
    failures = b.flush(rec)
    assert [f[1] for f in failures] == [("A", "p", "p"), ("BAD", "q", "q"), ("A", "r", "r")]
    assert len({id(f[2]) for f in failures}) == 1
    assert rec.sql_texts()[1:] == ["SELECT 1"]
    assert not _connection_accepts_statements(cat.con)
    cat.con.execute("ROLLBACK")
    assert _connection_accepts_statements(cat.con)


def test_connection_that_cannot_execute_fails_every_row():
    class Dead:
        def execute(self, *a):
            raise RuntimeError("closed")

    b = CatalogBatch()
    b.add("sovra_register_concept", ("A", "a", "id", ""))
    b.add("sovra_register_property", ("A", "p", "p"))
    b.add("sovra_register_property", ("A", "q", "q"))
    failures = b.flush(Dead())
    assert [f[0] for f in failures] == [
        "sovra_register_concept",
        "sovra_register_property",
        "sovra_register_property",
    ]
    assert len(b) == 0


# How a stopped registration statement reaches the flush: Ctrl-C raised in Python, or DuckDB's report of a
# statement it was told to stop, which is an ordinary exception and must not be taken for a refusal.
INTERRUPTIONS = [KeyboardInterrupt(), duckdb.InterruptException("INTERRUPT Error: Interrupted!")]
INTERRUPTION_IDS = ["ctrl-c", "duckdb-interrupt"]


@pytest.mark.parametrize("interruption", INTERRUPTIONS, ids=INTERRUPTION_IDS)
@pytest.mark.parametrize("rows, interrupt_at, left, first_left", [(1500, 2, 501, ("C", "p1000")),
                                                                  (1, 1, 2, ("C", "p0"))],
                         ids=["second-chunk", "one-row"])
def test_interrupt_leaves_the_stopped_chunk_and_later_rows_queued(cat, interruption, rows, interrupt_at, left,
                                                                   first_left):
    b = CatalogBatch()
    for i in range(rows):
        b.add("sovra_register_property", prop_row(i))
    b.add("sovra_register_fk", ("t", "c", "p", "id"))
    con = RecordingConnection(cat.con, interrupt_at=interrupt_at, interruption=interruption)
    with pytest.raises(type(interruption)):
        b.flush(con)
    assert len(b) == left
    assert list(b._rows["sovra_register_property"])[0] == first_left
    # Nothing after the stopped statement (the raise above says it was reached) ran: no row retried one
    # by one, no probe of the connection.
    assert con.statements[interrupt_at:] == []


def test_absorb_unissued_keeps_own_rows_and_appends_others():
    mine, other = CatalogBatch(), CatalogBatch()
    mine.add("sovra_register_property", ("C", "a", "new"))
    other.add("sovra_register_property", ("C", "a", "old"))
    other.add("sovra_register_property", ("C", "b", "old"))
    other.add("sovra_register_fk", ("t", "c", "p", "id"))
    mine.absorb_unissued(other)
    assert list(mine._rows["sovra_register_property"].values()) == [("C", "a", "new"), ("C", "b", "old")]
    assert len(mine) == 3 and len(other) == 3


# --- the declaration-time queue ----------------------------------------------


def test_queue_defers_on_a_flushing_connection(cat):
    con = FlushingConnection(cat.con)
    model = Holder(con=con)
    queue(model, "sovra_register_property", ("C", "p", "a"))
    queue(model, "sovra_register_property", ("C", "p", "b"))
    assert con.statements == []
    assert list(model._pending_catalog_batch._rows["sovra_register_property"].values()) == [("C", "p", "b")]


def test_queue_issues_at_once_on_a_raw_connection(cat, rec):
    model = Holder(con=rec)
    queue(model, "sovra_register_concept", ("A", "a", "id", ""))
    assert rec.catalog_calls() == [("sovra_register_concept", ["A", "a", "id", ""])]
    assert cat.of("sovra_register_concept") == [("A", "a", "id", "")]
    assert "_pending_catalog_batch" not in vars(model)


@pytest.mark.parametrize("con_kind", ["raw", "flushing", "none"])
def test_queue_refuses_unknown_functions_on_every_path(cat, con_kind):
    con = {"raw": RecordingConnection(cat.con), "flushing": FlushingConnection(cat.con), "none": None}[con_kind]
    model = Holder(con=con)
    with pytest.raises(KeyError):
        queue(model, "sovra_register_view", ("v", "sql"))
    assert con is None or con.statements == []


def test_refused_fk_on_the_immediate_path_is_recorded_and_raised(cat, rec):
    cat.refuse[("sovra_register_fk", "orders")] = 'sovra_register_fk: "orders"."c" does not reference "p"."id"'
    model = Holder(con=rec)
    with pytest.raises(Exception, match="does not reference"):
        queue(model, "sovra_register_fk", ["orders", "c", "p", "id"])
    assert model._fk_registration_failures == [
        {"params": ("orders", "c", "p", "id"), "error": model._fk_registration_failures[0]["error"]}
    ]
    assert "does not reference" in model._fk_registration_failures[0]["error"]


def test_model_without_connection_accumulates_until_drained(cat, rec):
    model = Holder(con=None)
    queue(model, "sovra_register_concept", ("A", "a", "id", ""))
    queue(model, "sovra_register_fk", ("t", "c", "p", "id"))
    drain(model, rec)
    assert "_pending_catalog_batch" not in vars(model)
    assert [c[0] for c in cat.calls] == ["sovra_register_concept", "sovra_register_fk"]


def test_drain_with_nothing_or_empty_batch_issues_nothing(rec):
    model = Holder()
    drain(model, rec)
    model._pending_catalog_batch = CatalogBatch()
    drain(model, rec)
    assert rec.statements == [] and "_pending_catalog_batch" not in vars(model)


def test_drain_records_refused_fks_and_drops_other_failures(cat, rec):
    cat.refuse[("sovra_register_fk", "t1")] = "t1 does not reference p"
    cat.refuse[("sovra_register_concept", "BAD")] = "nope"
    model = Holder(con=None)
    for params in [("t1", "c", "p", "id"), ("t2", "c", "p", "id")]:
        queue(model, "sovra_register_fk", params)
    queue(model, "sovra_register_concept", ("BAD", "b", "id", ""))
    drain(model, rec)
    assert [e["params"] for e in model._fk_registration_failures] == [("t1", "c", "p", "id")]
    assert cat.of("sovra_register_fk") == [("t2", "c", "p", "id")]


@pytest.mark.parametrize("interruption", INTERRUPTIONS, ids=INTERRUPTION_IDS)
def test_interrupted_drain_requeues_unissued_rows_and_reraises(cat, interruption):
    model = Holder(con=None)
    for i in range(1500):
        queue(model, "sovra_register_property", prop_row(i))
    queue(model, "sovra_register_fk", ("t", "c", "p", "id"))
    con = RecordingConnection(cat.con, interrupt_at=2, interruption=interruption)
    with pytest.raises(type(interruption)):
        drain(model, con)
    pending = model._pending_catalog_batch
    assert len(pending) == 501
    # the rows come back and are issued by the next drain, the FK included
    drain(model, RecordingConnection(cat.con))
    assert ("t", "c", "p", "id") in cat.of("sovra_register_fk")
    assert "_pending_catalog_batch" not in vars(model)


def test_requeue_merges_into_a_newer_pending_batch():
    model = Holder()
    old = CatalogBatch()
    old.add("sovra_register_property", ("C", "a", "old"))
    old.add("sovra_register_fk", ("t", "c", "p", "id"))
    model._pending_catalog_batch = CatalogBatch()
    model._pending_catalog_batch.add("sovra_register_property", ("C", "a", "new"))
    _requeue_unissued(model, old)
    rows = model._pending_catalog_batch._rows
    assert list(rows["sovra_register_property"].values()) == [("C", "a", "new")]
    assert list(rows["sovra_register_fk"].values()) == [("t", "c", "p", "id")]


def test_drain_swallows_ordinary_errors_and_keeps_unissued_rows(cat):
    class Broken(CatalogBatch):
        __slots__ = ()

        def flush(self, con):
            raise RuntimeError("broken")

    model = Holder()
    b = Broken()
    b.add("sovra_register_fk", ("t", "c", "p", "id"))
    model._pending_catalog_batch = b
    drain(model, RecordingConnection(cat.con))
    assert model._pending_catalog_batch is b and len(b) == 1


@pytest.mark.parametrize("as_list", [False, True])
def test_report_failures_deduplicates_fk_refusals(as_list):
    model = Holder()
    params = ["t", "c", "p", "id"] if as_list else ("t", "c", "p", "id")
    first = [("sovra_register_fk", params, ValueError("first")), ("sovra_register_concept", ("A",), ValueError("x"))]
    assert report_failures(first, model) is first
    report_failures([("sovra_register_fk", ("t", "c", "p", "id"), ValueError("second"))], model)
    assert model._fk_registration_failures == [{"params": ("t", "c", "p", "id"), "error": "first"}]


def test_report_failures_without_model_or_fk_records_nothing():
    model = Holder()
    report_failures([("sovra_register_concept", ("A",), ValueError("x"))], model)
    report_failures([("sovra_register_fk", ("t", "c", "p", "id"), ValueError("x"))])
    assert "_fk_registration_failures" not in vars(model)


# A table-less concept registered on its own: a refusal ends it quietly (what went before stays), a stopped
# statement stops the caller.
@pytest.mark.parametrize("stop, raised", [("refusal", None),
                                          ("duckdb-interrupt", duckdb.InterruptException),
                                          ("ctrl-c", KeyboardInterrupt)])
def test_table_less_concept_registration_ends_quietly_on_a_refusal_but_not_on_an_interrupt(cat, stop, raised):
    concept = Holder(_concept_name="Q", table_name="q_cte")
    properties = {"a": Holder(column_name="col_a"), "b": Holder(column_name="col_b")}
    if stop == "refusal":
        cat.refuse[("sovra_register_property", "Q")] = "refused"
        con = RecordingConnection(cat.con)
    else:
        con = RecordingConnection(cat.con, interrupt_at=3, interruption=raised("Query interrupted"))
    model = Holder(con=con)
    if raised is None:
        register_cte_concept(model, concept, properties)
    else:
        with pytest.raises(raised):
            register_cte_concept(model, concept, properties)
    assert cat.of("sovra_register_concept") == [("Q", "q_cte", "id", "")]
    assert cat.of("sovra_mark_concept_synthetic") == [("Q",)]
    assert cat.of("sovra_register_property") == []
    # the first property's statement was the last one issued either way
    assert [called for called, _ in con.catalog_calls()] == [
        "sovra_register_concept", "sovra_mark_concept_synthetic", "sovra_register_property"]
    assert con.statements[3:] == []
