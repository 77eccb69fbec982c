"""Eight rows of a concept Q (pid, an optional number v, a group g) that the tests of value variables bound to
totals query, and their writing through the model's connection."""

import pandas as pd

from kelvo_duckdb import Integer, String

ROWS = pd.DataFrame({
    "pid": [1, 2, 3, 4, 5, 6, 7, 8],
    "v": [3, -1, 5, 2, None, 7, -4, 1],
    "g": ["a", "a", "b", "a", "b", "c", "c", "a"],
})


def grouped_concept(m):
    """Q with its properties v and g, on the model `m`."""
    Q = m.Concept("Q", identify_by={"pid": Integer})
    Q.v = m.Property(f"{Q} has v {Integer}")
    Q.g = m.Property(f"{Q} is in g {String}")
    return Q


def insert_rows(m, frame):
    """Writes the frame's rows into Q's table through `m.con`, as a user's INSERT would."""
    for row in frame.itertuples():
        m.con.execute("INSERT INTO q (pid, v, g) VALUES (?, ?, ?)",
                      [row.pid, None if pd.isna(row.v) else int(row.v), row.g])
