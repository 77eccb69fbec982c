"""Text repairs of compiled SQL: the pipeline and the ANTI JOIN rewrite."""

import duckdb
import pytest

from kelvo_duckdb.compiler.sql_postprocess import (
    postprocess_sql,
    rewrite_anti_semijoin_exists,
)

# The text repairs' golden tests: hand-written SQL in, the repaired text out, which is what a repair
# promises (the tests below that run a repair's output check its rows).
pytestmark = pytest.mark.golden_printer

NEG = 'NOT(EXISTS (SELECT 1 FROM "T" WHERE "T"."src" = "a0"."id"))'
ANTI = 'ANTI JOIN "T" AS "T_anti1" ON ("T_anti1"."src" = "a0"."id") '


# --- correlated NOT EXISTS to ANTI JOIN -----------------------------------------------


@pytest.mark.parametrize(
    "sql, expected",
    [
        pytest.param(
            'SELECT "a0"."id" FROM "A" AS "a0" WHERE "a0"."x" = 1 AND ' + NEG + " ORDER BY 1",
            'SELECT "a0"."id" FROM "A" AS "a0" ' + ANTI + 'WHERE "a0"."x" = 1 ORDER BY 1',
            id="conjunct-last-with-tail",
        ),
        pytest.param(
            'SELECT "a0"."id" FROM "A" AS "a0" WHERE ' + NEG,
            'SELECT "a0"."id" FROM "A" AS "a0" ' + ANTI,
            id="conjunct-alone",
        ),
        pytest.param(
            'SELECT "a0"."id" FROM "A" AS "a0" WHERE ' + NEG + ' AND "a0"."x" = 1 GROUP BY 1',
            'SELECT "a0"."id" FROM "A" AS "a0" ' + ANTI + 'WHERE "a0"."x" = 1 GROUP BY 1',
            id="conjunct-first",
        ),
        pytest.param(
            'SELECT "a0"."id" FROM "A" AS "a0" WHERE "a0"."y" = 2 AND ' + NEG + ' AND "a0"."x" = 1',
            'SELECT "a0"."id" FROM "A" AS "a0" ' + ANTI + 'WHERE "a0"."y" = 2  AND "a0"."x" = 1',
            id="conjunct-between-two",
        ),
        pytest.param(
            'SELECT "a0"."id" FROM "A" AS "a0" WHERE "a0"."y" = 2 and ' + NEG,
            'SELECT "a0"."id" FROM "A" AS "a0" ' + ANTI + 'WHERE "a0"."y" = 2',
            id="lower-case-and-dropped",
        ),
        pytest.param(
            'SELECT "a0"."id" FROM "A" AS "a0", "T" AS "T_anti1" WHERE ' + NEG,
            'SELECT "a0"."id" FROM "A" AS "a0", "T" AS "T_anti1" '
            + ANTI.replace("T_anti1", "T_anti2"),
            id="fresh-alias-skips-taken-name",
        ),
    ],
)
def test_rewrite_anti_semijoin_exists(sql, expected):
    assert rewrite_anti_semijoin_exists(sql) == expected


@pytest.mark.parametrize(
    "sql",
    [
        pytest.param('SELECT 1 FROM "A" AS "a0" WHERE "a0"."x" = 1', id="no-marker"),
        pytest.param(
            'SELECT 1 FROM "A" AS "a0" WHERE NOT(EXISTS (SELECT 1 FROM "T" AS "t" WHERE "t"."a" = 1))',
            id="aliased-inner-table",
        ),
        pytest.param(
            'SELECT 1 FROM "A" AS "a0" WHERE not(exists (select 1 from "T" WHERE "T"."a" = 1))',
            id="lower-case-marker",
        ),
        pytest.param(
            'SELECT 1 FROM "A" AS "a0" WHERE NOT(EXISTS (SELECT 1 FROM "T" WHERE "T"."a" = 1)',
            id="unclosed",
        ),
        pytest.param(
            'SELECT 1 FROM "A" AS "a0" WHERE "a0"."x" = 1 OR ' + NEG, id="under-or"
        ),
        pytest.param(
            'SELECT 1 FROM "A" AS "a0" WHERE NOT(NOT(EXISTS (SELECT 1 FROM "T" WHERE "T"."a" = 1)))',
            id="under-another-not",
        ),
        pytest.param(
            'SELECT 1 FROM "A" AS "a0" WHERE NOT(EXISTS (SELECT 1 FROM "T" WHERE "T"."a" = 1) AND '
            '("a0"."x" = 1))',
            id="negation-goes-on-after-exists",
        ),
        pytest.param(
            'SELECT 1 FROM (SELECT "b"."id" FROM "B" AS "b" WHERE ' + NEG + ') AS "s" WHERE 1 = 1',
            id="marker-in-derived-table",
        ),
        pytest.param(
            "SELECT 1 FROM \"A\" AS \"a0\" WHERE \"a0\".\"s\" = '" + NEG.replace("'", "''") + "'",
            id="marker-in-literal",
        ),
    ],
)
def test_rewrite_anti_semijoin_exists_declines(sql):
    assert rewrite_anti_semijoin_exists(sql) == sql


def test_anti_join_rewrite_gives_the_same_rows_as_not_exists():
    con = duckdb.connect()
    con.execute('CREATE TABLE "A" (id INTEGER, x INTEGER)')
    con.execute('CREATE TABLE "T" (src INTEGER)')
    con.execute('INSERT INTO "A" VALUES (1, 1), (2, 1), (3, 0)')
    con.execute('INSERT INTO "T" VALUES (1)')
    sql = 'SELECT "a0"."id" FROM "A" AS "a0" WHERE "a0"."x" = 1 AND ' + NEG + " ORDER BY 1"
    out = rewrite_anti_semijoin_exists(sql)
    assert "ANTI JOIN" in out
    assert con.execute(out).fetchall() == con.execute(sql).fetchall() == [(2,)]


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
            'SELECT 1 FROM "A" AS "a0" WHERE "a0"."x" = 1 union  all SELECT 2 FROM "A" AS "a0" WHERE '
            'NOT(1 = 1)',
            'SELECT 1 FROM "A" AS "a0" WHERE "a0"."x" = 1 UNION ALL SELECT 2 FROM "A" AS "a0" WHERE '
            'NOT(1 = 1)',
            {},
            id="separators-normalised-when-rejoined",
        ),
        pytest.param(
            'SELECT 1 FROM "A" AS "a0" WHERE "a0"."s" = \'a UNION ALL b NOT(\'',
            'SELECT 1 FROM "A" AS "a0" WHERE "a0"."s" = \'a UNION ALL b NOT(\'',
            {},
            id="keywords-in-data-change-nothing",
        ),
        pytest.param(
            'SELECT "a0"."id" FROM "A" AS "a0" WHERE ' + NEG + " AND "
            + NEG.replace('"src"', '"dst"'),
            'SELECT "a0"."id" FROM "A" AS "a0" ' + ANTI + ANTI.replace("T_anti1", "T_anti2").replace(
                '"src"', '"dst"'
            ),
            {},
            id="two-anti-joins-in-one-block",
        ),
    ],
)
def test_postprocess_sql(sql, expected, kwargs):
    assert postprocess_sql(sql, **kwargs) == expected


def test_a_declined_anti_join_leaves_later_occurrences_but_other_blocks_are_rewritten():
    declined = 'NOT(EXISTS (SELECT 1 FROM "T" AS "t" WHERE "t"."a" = "a0"."id"))'
    sql = (
        'SELECT "a0"."id" FROM "A" AS "a0" WHERE ' + declined + " AND " + NEG
        + ' UNION ALL SELECT "a0"."id" FROM "A" AS "a0" WHERE ' + NEG
    )
    first, second = postprocess_sql(sql).split("UNION ALL")
    assert first.strip() == 'SELECT "a0"."id" FROM "A" AS "a0" WHERE ' + declined + " AND " + NEG
    assert second.strip() == 'SELECT "a0"."id" FROM "A" AS "a0" ' + ANTI.strip()


def test_union_members_inside_a_cte_are_rewritten_in_place_and_keep_their_rows():
    con = duckdb.connect()
    con.execute('CREATE TABLE "A" (id INTEGER, x INTEGER)')
    con.execute('CREATE TABLE "T" (src INTEGER)')
    con.execute('INSERT INTO "A" VALUES (1, 1), (2, 0), (3, 0)')
    con.execute('INSERT INTO "T" VALUES (2)')
    sql = (
        'WITH "w" AS (SELECT "a0"."id" AS "id" FROM "A" AS "a0" WHERE "a0"."x" = 1 UNION ALL '
        'SELECT "a0"."id" AS "id" FROM "A" AS "a0" WHERE "a0"."x" = 0 AND ' + NEG + ') '
        'SELECT "w"."id" FROM "w" ORDER BY 1'
    )
    out = postprocess_sql(sql)
    assert "ANTI JOIN" in out and "NOT(EXISTS" not in out
    assert con.execute(out).fetchall() == con.execute(sql).fetchall() == [(1,), (3,)]
