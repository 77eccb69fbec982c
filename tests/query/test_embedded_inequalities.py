"""An embedded query relating its rows to the enclosing one by an inequality with a value the enclosing row
may miss: where the value is missing the inequality is unknown, so no related row satisfies it.

The oracle is brute force over the rows as the test wrote them.
"""

import warnings

import duckdb
import pytest

from kelvo_duckdb import not_
from kelvo_duckdb.model import Model
from kelvo_duckdb.types import Integer, String

from answer_rows import rows

# Baskets (id, size, limit) and the items in them (id, basket): basket v3 misses its limit.
BASKETS = [("u2", 2, 0), ("u5", 5, 2), ("v3", 3, None), ("v4", 4, 3)]
ITEMS = [(19, "u5"), (1, "v3"), (14, "v3"), (7, "v4"), (11, "v4")]


def _differing(baskets, items):
    """The sizes of the baskets holding an item whose id differs from the basket's limit."""
    return {size for basket, size, limit in baskets
            if any(at == basket and limit is not None and item != limit for item, at in items)}


FORMS = {
    "some related row differs": (lambda m, b, i: m.where(m.where(i.basket == b, i.id != b.limit)), True),
    "not that none differs": (lambda m, b, i: m.where(not_(not_(m.where(i.basket == b, i.id != b.limit)))), True),
    "none differs": (lambda m, b, i: m.where(not_(m.where(i.basket == b, i.id != b.limit))), False),
}


# The model's database: one it opens, or a connection of the caller's handed to it.
OPENINGS = {
    "opened by the model": lambda: Model("embedded_inequalities"),
    "a connection of the caller's": lambda: Model(
        "embedded_inequalities", connection=duckdb.connect(config={"allow_unsigned_extensions": "true"})),
}


@pytest.mark.parametrize("opening", sorted(OPENINGS))
@pytest.mark.parametrize("form", sorted(FORMS))
def test_an_inequality_with_a_missing_value_of_the_enclosing_row_holds_for_no_related_row(
        sovra_extension_path, monkeypatch, form, opening):
    monkeypatch.delenv("SOVRA_DB_PATH", raising=False)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        m = OPENINGS[opening]()
    try:
        Basket = m.Concept("Basket", identify_by={"id": String})
        m.Property(f"{Basket} has {Integer:size}")
        m.Property(f"{Basket} has {Integer:limit}")
        Item = m.Concept("Item", identify_by={"id": Integer})
        m.Property(f"{Item} sits in {Basket:basket}")
        m.con.executemany('INSERT INTO basket (id, size, "limit") VALUES (?, ?, ?)', BASKETS)
        m.con.executemany("INSERT INTO item (id, basket_id) VALUES (?, ?)", ITEMS)
        build, holds = FORMS[form]
        b, i = Basket.ref(), Item.ref()
        query = build(m, b, i).select(b.size)
        baskets = list(BASKETS)
        # Asked again after a write through m.con takes basket u5's limit away.
        for blanked in (None, "u5"):
            if blanked:
                m.con.execute('UPDATE basket SET "limit" = NULL WHERE id = ?', [blanked])
                baskets = [(basket, size, None if basket == blanked else limit) for basket, size, limit in baskets]
            differing = _differing(baskets, ITEMS)
            expected = differing if holds else {size for _b, size, _l in baskets} - differing
            assert rows(query.to_df()) == sorted((size,) for size in expected)
    finally:
        m.close()
