"""An aggregate over all the rows of a query, taken beside each row (a condition comparing each row with it, or
a window with no per() keys), over a subtype whose inherited values are read from its parent's table too.

DuckDB 1.x runs such an aggregate window over no partition with a race between its threads: now and then the
statement fails with an internal error, and from then on every statement of the database fails until it is
opened again. So each query is asked many times, after a write through ``m.con`` each time (the next answer is
read anew), and every answer is checked against SQL written by hand from the stored tables.
"""

import warnings

import pandas as pd
import pytest

from kelvo_duckdb.model import Model
from kelvo_duckdb.std.aggregates import max, sum_over
from kelvo_duckdb.types import Float, Integer, String

# On 16 threads the race shows about once in thirty runs of the statement: enough rounds that it cannot hide.
ROUNDS = 200


@pytest.fixture
def boxes():
    """Items and boxes (a subtype of items with a size), more items than boxes and no box stored among the
    items: the join that reads a box's inherited weight from the items' table finds no row for any box."""
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        m = Model("boxes")
        Item = m.Concept("Item", identify_by={"name": String})
        m.Property(f"{Item} has {Float:weight}")
        Box = m.Concept("Box", extends=[Item])
        m.Property(f"{Box} has {Integer:size}")
        m.define(*[Item.new(name=name, weight=weight) for name, weight in
                   [("a", 3.5), ("b", 2.0), ("f", 0.5), ("g", 2.0), ("h", 1.0)]])
        m.define(Box.new(name="c", weight=2.0, size=0), Box.new(name="d", weight=3.5, size=9))
    # As many threads as a large machine gives a database (the race is likelier the more there are).
    m.con.execute("SET threads = 16")
    yield m, Box
    m.close()


# (the query, made of the model and the box concept; the hand SQL of its rows)
QUERIES = {
    "boxes larger than the heaviest box's weight": (
        lambda m, Box: m.where((b := Box.ref()).size > max(b.weight)).select(b.name),
        "SELECT name FROM box WHERE size > (SELECT max(weight) FROM box)"),
    "each box beside the weight of all boxes": (
        lambda m, Box: m.select((b := Box.ref()).name, sum_over(b.weight)),
        "SELECT name, (SELECT sum(weight) FROM box) FROM box"),
}


def _rows(frame):
    return sorted((tuple(None if value is pd.NA else value for value in row)
                   for row in frame.itertuples(index=False, name=None)), key=str)


@pytest.mark.parametrize("query", list(QUERIES))
def test_an_aggregate_over_all_rows_beside_each_row_answers_after_every_write(boxes, query):
    m, Box = boxes
    make, oracle = QUERIES[query]
    q = make(m, Box)
    for round_ in range(ROUNDS):
        # A write the next answer must follow: box c's size moves through 0..11.
        m.con.execute("UPDATE box SET size = ? WHERE name = 'c'", [round_ % 12])
        assert _rows(q.to_df()) == sorted(m.con.execute(oracle).fetchall(), key=str), f"round {round_}"
