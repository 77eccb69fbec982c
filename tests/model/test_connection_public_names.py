"""What the model's connection answers to the package's other modules, and what a plain DuckDB connection
answers in its place (nothing: the callers ask with getattr(con, name, None))."""

import threading
import warnings

import duckdb
import pandas as pd
import pytest

from kelvo_duckdb import Integer, Model

PUBLIC_NAMES = ["thread_connection", "view_feed", "noted_compile_missing", "flush_pending_registrations",
                "data_version_road", "transaction_watch", "package_reads", "key_checks", "model",
                "raw_connection", "internal_catalog_clear", "release", "release_and_close", "register_release",
                "note_compile_missing", "thread_state", "edge_scope"]


@pytest.fixture
def shop(sovra_extension_path, monkeypatch):
    monkeypatch.delenv("SOVRA_DB_PATH", raising=False)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        m = Model("public_names")
    Item = m.Concept("Item", identify_by={"id": Integer})
    m.define(Item.new(id=m.data(pd.DataFrame({"id": [1, 2, 3]})).id))
    yield m, Item
    m.con.close()


def _on_a_thread(call):
    out = []
    thread = threading.Thread(target=lambda: out.append(call()))
    thread.start()
    thread.join(30)
    assert not thread.is_alive()
    return out[0]


def _count(con):
    return con.execute("SELECT count(*) FROM item").fetchone()[0]


@pytest.mark.parametrize("name", PUBLIC_NAMES)
def test_a_plain_duckdb_connection_has_none_of_the_names(name):
    """Where the package is handed a plain connection, every such question answers None."""
    con = duckdb.connect()
    try:
        assert getattr(con, name, None) is None
    finally:
        con.close()


@pytest.mark.parametrize("writer", ["the model's thread", "another thread"])
def test_a_threads_connection_holds_that_threads_open_transaction(shop, writer):
    """``thread_connection()`` is the DuckDB connection the calling thread's statements through ``m.con``
    run on: the same one on every call of one thread, a thread's own elsewhere. A row written through
    ``m.con`` inside a thread's open transaction is read there and nowhere else until its commit."""
    m, Item = shop
    own = m.con.thread_connection()
    assert own is m.con.thread_connection()
    other = _on_a_thread(m.con.thread_connection)
    assert isinstance(own, duckdb.DuckDBPyConnection) and isinstance(other, duckdb.DuckDBPyConnection)
    assert other is not own

    def open_and_write():
        m.con.execute("BEGIN")
        m.con.execute("INSERT INTO item (id) VALUES (4)")
        return _count(m.con.thread_connection())

    if writer == "the model's thread":
        assert open_and_write() == 4
        assert _on_a_thread(lambda: _count(m.con.thread_connection())) == 3
        m.con.execute("COMMIT")
        assert _on_a_thread(lambda: _count(m.con.thread_connection())) == 4
    else:
        done, go_on = threading.Event(), threading.Event()
        seen = []

        def writes():
            seen.append(open_and_write())
            done.set()
            go_on.wait(30)
            m.con.execute("COMMIT")

        thread = threading.Thread(target=writes)
        thread.start()
        assert done.wait(30)
        seen.append(_count(m.con.thread_connection()))
        go_on.set()
        thread.join(30)
        assert seen == [4, 3]
    assert _count(own) == 4
    i = Item.ref()
    assert sorted(m.where(i.id > 0).select(i.id).to_df().iloc[:, 0]) == [1, 2, 3, 4]


def test_the_connections_own_answers_on_a_current_build(shop):
    """A current build compiles in one statement, and a flush with nothing queued changes nothing."""
    m, Item = shop
    assert m.con.noted_compile_missing is False
    m.con.flush_pending_registrations()
    i = Item.ref()
    assert sorted(m.where(i.id > 1).select(i.id).to_df().iloc[:, 0]) == [2, 3]
    assert m.con.view_feed.all_views_for("item") == []


def test_the_wrapped_connection_and_the_model_are_the_connections_own(shop):
    """``raw_connection`` is the DuckDB connection the model's thread runs on; ``model`` the model served,
    and a cursor's too."""
    m, Item = shop
    assert m.con.raw_connection is m.con.thread_connection()
    assert m.con.model is m
    with m.con.cursor() as cur:
        assert cur.model is m and cur.raw_connection is not m.con.raw_connection
        assert cur.execute("SELECT count(*) FROM item").fetchone()[0] == 3


_COUNT_ITEMS = "import duckdb, sys; print(duckdb.connect(sys.argv[1]).execute('SELECT count(*) FROM item').fetchone()[0])"


@pytest.mark.parametrize("step", ["release", "release_and_close"])
def test_letting_go_frees_the_file_for_another_process(sovra_extension_path, tmp_path, step):
    """``release()`` lets go of what holds the database besides the connection, which still answers (twice
    does nothing), and the model closes as ever after it; ``release_and_close()`` closes the connection too.
    Either way another process then opens the file and reads its rows."""
    import subprocess
    import sys

    path = str(tmp_path / "let_go.duckdb")
    m = Model("let_go", db_path=path)
    Item = m.Concept("Item", identify_by={"id": Integer})
    m.define(Item.new(id=m.data(pd.DataFrame({"id": [1, 2, 3]})).id))
    i = Item.ref()
    assert len(m.select(i.id).to_df()) == 3
    getattr(m.con, step)()
    if step == "release":
        m.con.release()
        assert m.con.raw_connection.execute("SELECT count(*) FROM item").fetchone()[0] == 3
        m.close()
    done = subprocess.run([sys.executable, "-c", _COUNT_ITEMS, path], capture_output=True, text=True, timeout=120)
    assert (done.returncode, done.stdout.strip()) == (0, "3"), done.stderr
