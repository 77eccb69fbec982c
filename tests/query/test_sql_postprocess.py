"""Text repairs of compiled SQL: the pipeline."""

import pytest

from kelvo_duckdb.compiler.sql_postprocess import postprocess_sql

# The text repairs' golden tests: hand-written SQL in, the repaired text out, which is what a repair
# promises.
pytestmark = pytest.mark.golden_printer

# --- the pipeline ---------------------------------------------------------------------


@pytest.mark.parametrize(
    "sql, expected, kwargs",
    [
        pytest.param(
            'SELECT "a"."x" AS "x" FROM "A" AS "a" WHERE "a"."x" = 1',
            'SELECT "a"."x" AS "x" FROM "A" AS "a" WHERE "a"."x" = 1',
            {},
            id="nothing-to-do",
        ),
        pytest.param(
        ),
        pytest.param(
            'SELECT 1 FROM "A" AS "a0" WHERE "a0"."s" = \'a UNION ALL b NOT(\'',
            'SELECT 1 FROM "A" AS "a0" WHERE "a0"."s" = \'a UNION ALL b NOT(\'',
            {},
            id="keywords-in-data-change-nothing",
        ),
    ],
)
def test_postprocess_sql(sql, expected, kwargs):
    assert postprocess_sql(sql, **kwargs) == expected
