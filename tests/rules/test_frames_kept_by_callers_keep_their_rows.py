"""What a caller keeps of the frames it got stays as it got it, whatever the rules' answer does next.

Same generation over ten trees of 40 nodes (8,190 pairs, an answer the model keeps between reads) is read
by ``to_df()`` after each write of a run: links that bring hundreds of pairs written and taken back through
``m.con`` (their pairs are the answer's last rows, so what is left is a prefix of what was handed over
before), another link written where the pairs taken back were, the same link put back, a link taken back
from the middle of the answer, and, on a database file, a second connection writing between the model's
own writes. Each case keeps something else of every frame: nothing, the frame, a column's NumPy array or
the frame's (the frame itself let go), an Arrow table of it, or the frame after the caller changed it in
place. Every frame must hold the rows a hand-written recursive CTE finds over the same links on a
database of its own, and at the end everything kept must be as it was when kept.
"""

import duckdb
import numpy as np
import pandas as pd
import pyarrow as pa
import pytest

from linked_nodes import TEN_TREES, read_checked, same_generation_of_ten_trees

LINKS = "rel_node_child_of_node"
SAME_CONFIG = {"allow_unsigned_extensions": "true"}
NODES = 450
# Node 1 (and its subtree) under node 45 of the second tree, node 41 (and its subtree) under 85 of the
# third: each brings hundreds of pairs.
ONE, OTHER = (1, 45), (41, 85)

# Each run: its writes in turn, a read after each; ("insert" | "delete", the link, "model" | "outside").
RUNS = {
    "memory": [("insert", ONE, "model"), ("delete", ONE, "model"), ("insert", OTHER, "model"),
               ("delete", OTHER, "model"), ("insert", ONE, "model"), ("delete", ONE, "model"),
               ("insert", ONE, "model"), ("insert", OTHER, "model"), ("delete", ONE, "model"),
               ("insert", ONE, "model")],
    "file": [("insert", ONE, "model"), ("delete", ONE, "model"), ("insert", OTHER, "outside"),
             ("insert", ONE, "model"), ("delete", ONE, "model"), ("delete", OTHER, "outside"),
             ("insert", OTHER, "model"), ("delete", OTHER, "model"), ("insert", ONE, "model")],
}


def _frame(df):
    return df, df.copy(deep=True)


def _column(df):
    values = df.iloc[:, 1].to_numpy()
    return values, values.copy()


def _array(df):
    values = df.to_numpy()
    return values, values.copy()


def _arrow(df):
    table = pa.Table.from_pandas(df, preserve_index=False)
    return table, table.to_pydict()


def _changed(df):
    df.iloc[0, 0] = -1
    df.iloc[-1, 1] = -2
    df[df.columns[0]] = df.iloc[:, 0] + 1000
    return df, df.copy(deep=True)


# What the caller keeps of each frame it gets: (the thing kept, a copy of it as it was).
KEEPS = {"nothing": None, "the frame": _frame, "a column's array": _column, "the frame's array": _array,
         "an Arrow table": _arrow, "the frame changed in place": _changed}


def _same(kept, copy):
    if isinstance(kept, pd.DataFrame):
        pd.testing.assert_frame_equal(kept, copy)
    elif isinstance(kept, np.ndarray):
        np.testing.assert_array_equal(kept, copy)
    else:
        assert kept.to_pydict() == copy


def _write(m, path, kind, link, writer):
    con = m.con if writer == "model" else duckdb.connect(path, config=SAME_CONFIG)
    try:
        if kind == "insert":
            con.execute(f"INSERT INTO {LINKS} VALUES (?, ?)", list(link))
        else:
            con.execute(f"DELETE FROM {LINKS} WHERE source_id = ? AND target_id = ?", list(link))
    finally:
        if con is not m.con:
            con.close()


CASES = [(run, keep) for run in RUNS for keep in KEEPS]


@pytest.mark.parametrize("run, keep", CASES, ids=[f"{run}, {keep}" for run, keep in CASES])
def test_every_read_holds_the_ctes_rows_and_nothing_kept_of_a_frame_changes(sovra_extension_path, tmp_path,
                                                                             monkeypatch, run, keep):
    monkeypatch.delenv("SOVRA_DB_PATH", raising=False)
    path = None if run == "memory" else str(tmp_path / "kept.db")
    m, query = same_generation_of_ten_trees(path, NODES)
    links = set(TEN_TREES)
    kept = []

    def read(after):
        df = read_checked(query, links, after)
        if KEEPS[keep] is not None:
            kept.append(KEEPS[keep](df))

    try:
        read("the first read")
        for kind, link, writer in RUNS[run]:
            _write(m, path, kind, link, writer)
            (links.add if kind == "insert" else links.discard)(link)
            read(f"{kind} {link} ({writer})")
        for thing, copy in kept:
            _same(thing, copy)
    finally:
        m.con.close()
