"""Same generation's pairs taken back from the rows the last write put them in, with the rows moved between.

The rules look for the pairs a link brought, when the link is taken back, among the rows they wrote last, by
the numbers DuckDB gave those rows; anything that numbers the rows again (a checkpoint that compacts the
table), writes beside the rules (a second connection) or undoes a write (a rollback) comes between here.

Same generation over ten trees of 40 nodes (8,190 pairs) on a database file, read by ``to_df()`` after the
writes of each case; every frame must hold the rows a hand-written recursive CTE finds on a separate
in-memory DuckDB holding the same links, and the file, reopened by plain DuckDB at the end, the same pairs in
the derived table. A small forest, whose first rows a checkpoint compacts, puts rows that must stay under the
ids the rules kept for pairs taken back.
"""

from collections import Counter

import duckdb
import pytest

from linked_nodes import TEN_TREES, read_checked, same_generation_of_ten_trees, same_generation_pairs, write_links

LINKS = "rel_node_child_of_node"
PAIRS = "rel_node_same_generation_node"
NODES = 450
# Every link of the last eight trees: some 6,500 pairs gone, four in five of the table's rows, which a
# checkpoint then compacts (the rows after them numbered again).
EIGHT_TREES = [link for link in TEN_TREES if link[0] >= 80]

# Per case, its steps in turn: (what, rows, read after). What: "insert" | "delete" through m.con; "cursor
# insert" | "cursor delete" on a second connection to the same database; "checkpoint" on a second
# connection, "own checkpoint" through m.con; "rolled back insert" (BEGIN, INSERT, ROLLBACK through m.con).
CASES = {
    "the link just written taken back, twice": (
        ("insert", [(1, 45)], True), ("delete", [(1, 45)], True),
        ("insert", [(1, 45)], True), ("delete", [(1, 45)], True)),
    # 1's pairs and 41's lie among the same rows: only the first's leave, the others stay between them.
    "one of the links written together taken back": (
        ("insert", [(1, 45), (41, 85)], True), ("delete", [(1, 45)], True), ("delete", [(41, 85)], True)),
    # 401's three pairs lie together among the 59 the three links brought, kept rows on both sides; then
    # 403's, next to where 401's were; 402's last, around the rows gone.
    "a link written with others taken back, its pairs together among theirs": (
        ("insert", [(401, 402), (403, 402), (402, 45)], True), ("delete", [(401, 402)], True),
        ("delete", [(403, 402)], True), ("own checkpoint", None, False), ("delete", [(402, 45)], True)),
    # The first checkpoint writes the rows with those gone; the next compacts them (DuckDB 2).
    "a checkpoint numbering the rows again between": (
        ("delete", [(13, 4)], True), ("delete", EIGHT_TREES, True), ("checkpoint", None, False),
        ("insert", [(1, 45)], True), ("checkpoint", None, False), ("checkpoint", None, False),
        ("delete", [(1, 45)], True),
        ("insert", [(1, 45)], True), ("delete", [(1, 45)], True)),
    "the model's own checkpoint between": (
        ("delete", EIGHT_TREES, True), ("insert", [(1, 45)], True),
        ("own checkpoint", None, False), ("delete", [(1, 45)], True)),
    "a second connection's write between": (
        ("insert", [(1, 45)], True), ("cursor insert", [(2, 85)], False), ("delete", [(1, 45)], True),
        ("cursor delete", [(2, 85)], False), ("insert", [(1, 45)], True), ("delete", [(1, 45)], True)),
    "a second connection's write read between": (
        ("insert", [(1, 45)], True), ("cursor insert", [(2, 85)], True), ("delete", [(1, 45)], True),
        ("delete", [(2, 85)], True)),
    "a transaction rolled back between": (
        ("insert", [(1, 45)], True), ("rolled back insert", [(2, 85)], False), ("delete", [(1, 45)], True),
        ("insert", [(1, 45)], True), ("rolled back insert", [(2, 85)], True), ("delete", [(1, 45)], True)),
    "a link of the load taken back between": (
        ("insert", [(1, 45)], True), ("delete", [(13, 4)], True), ("delete", [(1, 45)], True)),
}


def _step(m, links, kind, rows):
    if kind in ("checkpoint", "own checkpoint"):
        connection = m.con.raw_connection.cursor() if kind == "checkpoint" else m.con
        connection.execute("CHECKPOINT")
        if connection is not m.con:
            connection.close()
        return
    if kind == "rolled back insert":
        m.con.execute("BEGIN")
        write_links(m.con, kind, rows, LINKS)
        m.con.execute("ROLLBACK")
        return
    if kind.startswith("cursor"):
        cursor = m.con.raw_connection.cursor()
        try:
            write_links(cursor, kind, rows, LINKS)
        finally:
            cursor.close()
    else:
        write_links(m.con, kind, rows, LINKS)
    if kind.endswith("insert"):
        links.update(rows)
    else:
        links.difference_update(rows)


@pytest.mark.parametrize("case", list(CASES))
def test_every_read_after_pairs_taken_back_from_moved_rows_holds_the_ctes_rows(sovra_extension_path, tmp_path,
                                                                             monkeypatch, case):
    monkeypatch.delenv("SOVRA_DB_PATH", raising=False)
    path = str(tmp_path / "generations.duckdb")
    m, query = same_generation_of_ten_trees(path, NODES)
    links = set(TEN_TREES)
    try:
        read_checked(query, links, "the first read")
        # A first write of the model's own: the evaluation after it keeps the rounds the cases start from.
        _step(m, links, "insert", [(400, 4)])
        read_checked(query, links, "the first insert")
        for at, (kind, rows, read) in enumerate(CASES[case]):
            _step(m, links, kind, rows)
            if read:
                read_checked(query, links, f"step {at}: {kind} {rows if rows and len(rows) < 5 else ''}")
        read_checked(query, links, "the last read")
    finally:
        m.con.close()
    _file_holds_the_pairs(path, links)


# A small forest whose first rows a checkpoint compacts: the star under 40 (four of the first row group's
# five rows) goes, and the rows of the link written after it are numbered four lower, so that the ids the
# rules kept for 11's three pairs then hold 14's and 12's pairs with 20, which must stay.
SMALL_FOREST = [(41, 40), (42, 40), (1, 0), (2, 0), (20, 2)]
SMALL_STEPS = (
    ("insert", [(50, 0)], True), ("own checkpoint", None, False),
    ("insert", [(11, 12), (13, 12), (12, 1), (14, 13)], True), ("delete", [(41, 40), (42, 40)], True),
    ("checkpoint", None, False), ("checkpoint", None, False),
    ("delete", [(11, 12)], True), ("delete", [(14, 13)], True), ("delete", [(12, 1)], True))


@pytest.mark.parametrize("checkpoint", ["checkpoint", "own checkpoint"])
def test_rows_numbered_again_under_the_ids_kept_stay_where_pairs_are_taken_back(sovra_extension_path, tmp_path,
                                                                              monkeypatch, checkpoint):
    monkeypatch.delenv("SOVRA_DB_PATH", raising=False)
    path = str(tmp_path / "small.duckdb")
    m, query = same_generation_of_ten_trees(path, 60, SMALL_FOREST)
    links = set(SMALL_FOREST)
    try:
        read_checked(query, links, "the first read")
        for at, (kind, rows, read) in enumerate(SMALL_STEPS):
            _step(m, links, checkpoint if kind == "checkpoint" else kind, rows)
            if read:
                read_checked(query, links, f"step {at}: {kind} {rows}")
    finally:
        m.con.close()
    _file_holds_the_pairs(path, links)


def _file_holds_the_pairs(path, links):
    plain = duckdb.connect(path)
    try:
        assert Counter(plain.execute(f"SELECT source_id, target_id FROM {PAIRS}").fetchall()) == \
            same_generation_pairs(links)
    finally:
        plain.close()
