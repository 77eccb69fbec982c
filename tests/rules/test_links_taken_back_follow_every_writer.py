"""Same generation after links are taken back, then put back, with other writers between.

Same generation over ten trees of 40 nodes (8,190 pairs, a frame the model keeps between reads) is read by
``to_df()``; then each case runs its writes through ``m.con`` (and, in one case, a raw cursor the package
does not see), reading after each. Every frame must hold the rows a hand-written recursive CTE finds on a
separate in-memory DuckDB holding the same links (so that the oracle's statements leave the model's
database alone), the derived table at the end the same rows as read by plain DuckDB, and every frame
handed over must still be as it was handed.

The cases are where taking out what a link supported goes wrong: a link whose subtree brings hundreds of
pairs taken back (the pairs it added are the answer's last rows), a link of the first load taken back (its
pairs lie among the first rows, and some of what it derived follows from another parent too), the same
link taken back, put back and taken back again, many links in one statement, and a writer the package
does not see between two of its own.
"""

from collections import Counter

import pandas as pd
import pytest

from linked_nodes import TEN_TREES, read_checked, same_generation_of_ten_trees, same_generation_pairs, write_links

LINKS = "rel_node_child_of_node"
PAIRS = "rel_node_same_generation_node"
NODES = 450

# Per case, its writes in turn, each read after: ("insert" | "delete" through m.con, or "cursor insert" |
# "cursor delete" on a raw cursor, with the (child, parent) rows written).
CASES = {
    # Node 1 (and its subtree of 12) under node 45 of the second tree as well: 1's generation there and
    # its descendants' below it.
    "a link bringing hundreds of pairs, taken back": [("insert", [(1, 45)]), ("delete", [(1, 45)])],
    # 13 under 4 since the load; 5 (under 1) also under 2 first, then its first parent taken away: what 5
    # derived through 1 still follows through 2.
    "a link of the load taken back": [("delete", [(13, 4)]), ("insert", [(13, 4)])],
    "a second parent kept, the first taken back": [("insert", [(5, 2)]), ("delete", [(5, 1)])],
    "taken back, put back, taken back again": [("insert", [(81, 125)]), ("delete", [(81, 125)]),
                                               ("insert", [(81, 125)]), ("delete", [(81, 125)]),
                                               ("delete", [(13, 4)]), ("insert", [(13, 4)]),
                                               ("delete", [(13, 4)])],
    # The two links just put in, the children of 1 and of 81, and the 27 links of the fourth tree's last
    # level.
    "many links in one statement": [("insert", [(1, 45), (41, 85)]),
                                    ("delete", [(1, 45), (41, 85)] + [(c, 1) for c in (4, 5, 6)]
                                     + [(c, 81) for c in (84, 85, 86)]
                                     + [(c, 120 + (c - 121) // 3) for c in range(133, 160)])],
    "a writer the package does not see between": [("insert", [(1, 45)]), ("cursor delete", [(13, 4)]),
                                                  ("delete", [(1, 45)]), ("cursor insert", [(13, 4)]),
                                                  ("insert", [(2, 85)]), ("delete", [(2, 85)])],
}


def _write(m, kind, rows):
    connection = m.con.raw_connection.cursor() if kind.startswith("cursor") else m.con
    try:
        write_links(connection, kind, rows, LINKS)
    finally:
        if connection is not m.con:
            connection.close()


@pytest.mark.parametrize("case", list(CASES))
def test_every_read_after_links_taken_back_holds_the_ctes_rows(sovra_extension_path, monkeypatch, case):
    monkeypatch.delenv("SOVRA_DB_PATH", raising=False)
    m, query = same_generation_of_ten_trees(None, NODES)
    links = set(TEN_TREES)
    handed = []

    def read(after):
        frame = read_checked(query, links, after)
        handed.append((frame, frame.copy(deep=True)))

    try:
        read("the first read")
        # A first write of the model's own: the evaluation after it keeps the rounds the cases start from.
        _write(m, "insert", [(400, 4)])
        links.add((400, 4))
        read("the first insert")
        for kind, rows in CASES[case]:
            _write(m, kind, rows)
            if kind.endswith("insert"):
                links.update(rows)
            else:
                links.difference_update(rows)
            read(f"{kind} {rows}")
        stored = m.con.raw_connection.execute(f"SELECT source_id, target_id FROM {PAIRS}").fetchall()
        assert Counter(stored) == same_generation_pairs(links)
        for frame, copy in handed:
            pd.testing.assert_frame_equal(frame, copy)
    finally:
        m.con.close()
