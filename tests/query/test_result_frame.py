"""Frames fetched through Arrow against DuckDB's own df() of the same statement."""

import duckdb
import pandas as pd
import pytest

from kelvo_duckdb.result_frame import LARGE_RESULT_ROWS, frame_of

_CASES = [
    ("integers", "SELECT i::TINYINT a, i::INTEGER b, i::BIGINT c, i::UBIGINT d FROM range(3) t(i)"),
    (
        "integers_with_null",
        "SELECT CASE WHEN i = 1 THEN NULL ELSE i END::BIGINT a, CASE WHEN i = 1 THEN NULL ELSE i END::UTINYINT b, "
        "9223372036854775807::BIGINT c FROM range(3) t(i)",
    ),
    ("floats", "SELECT CASE WHEN i = 1 THEN NULL ELSE i END::DOUBLE a, i::FLOAT b, 'NaN'::DOUBLE c FROM range(3) t(i)"),
    (
        "text",
        "SELECT 'a' || i a, CASE WHEN i = 1 THEN NULL ELSE 'naïve 😀' END b, NULL::VARCHAR c, '' d FROM range(3) t(i)",
    ),
    ("booleans", "SELECT i > 0 a, CASE WHEN i = 1 THEN NULL ELSE i > 0 END b FROM range(3) t(i)"),
    (
        "numbers_all_null",
        "SELECT NULL::BIGINT i, NULL::UINTEGER u, NULL::BOOLEAN b, NULL::DOUBLE d, NULL::FLOAT f FROM range(2)",
    ),
    ("numbers_empty", "SELECT 1::BIGINT i, true b, 1.0::FLOAT f WHERE false"),
    (
        "large_numbers",
        "SELECT CASE WHEN i % 7 = 0 THEN NULL ELSE i END::INTEGER a, i::BIGINT b, CASE WHEN i % 3 = 0 THEN NULL "
        "ELSE i % 2 = 0 END c, CASE WHEN i % 5 = 0 THEN NULL ELSE i / 3 END::FLOAT d, (i % 4 = 0) e "
        f"FROM range({LARGE_RESULT_ROWS * 2}) t(i)",
    ),
    (
        "dates_and_times",
        "SELECT DATE '2020-01-01' + i::INT a, CASE WHEN i = 1 THEN NULL ELSE DATE '0001-01-01' END b, "
        "TIMESTAMP '2020-01-01' + i * INTERVAL 1 DAY c FROM range(3) t(i)",
    ),
    (
        "empty",
        "SELECT 'x' s, 1::BIGINT i, true b, DATE '2020-01-01' d, 1.0::DOUBLE f, TIMESTAMP '2020-01-01' ts WHERE false",
    ),
    ("all_null", "SELECT NULL::VARCHAR s, NULL::BIGINT i, NULL::BOOLEAN b, NULL::DATE d FROM range(2)"),
    ("names_equal_but_for_case", "SELECT 1 a, 2 A"),
    ("names_repeated", "SELECT 'x' id, 'y' id, 'z' ID, 1 id_1, 2 Id_1, 3 id FROM range(2)"),
    ("names_repeated_with_suffixes_taken", "SELECT 1 a, 2 a_1, 3 a, 4 a_2, 5 A, 6 a_1"),
    ("other_types", "SELECT 1.5::DECIMAL(4, 2) a, [1, 2] b, {'k': 1} c, INTERVAL 1 DAY d"),
    (
        "large",
        "SELECT CASE WHEN i % 7 = 0 THEN NULL ELSE i END::BIGINT a, CASE WHEN i % 5 = 0 THEN NULL ELSE 'n' || i END b "
        f"FROM range({LARGE_RESULT_ROWS * 2}) t(i)",
    ),
    (
        "large_with_repeated_names",
        f"SELECT 'u' || i id, 'v' || (i % 13) id, i::DOUBLE d FROM range({LARGE_RESULT_ROWS * 2}) t(i)",
    ),
]


@pytest.mark.parametrize("expected_rows", [None, 0, LARGE_RESULT_ROWS])
@pytest.mark.parametrize("sql", [c[1] for c in _CASES], ids=[c[0] for c in _CASES])
def test_the_frame_is_the_one_df_gives(sql, expected_rows):
    con = duckdb.connect()
    want = con.execute(sql).df()
    got = frame_of(con.execute(sql), expected_rows)
    assert list(got.columns) == list(want.columns)
    assert got.dtypes.tolist() == want.dtypes.tolist()
    pd.testing.assert_frame_equal(got, want)
    for column in range(want.shape[1]):
        if want.dtypes.iloc[column] == object:
            # None stays None: no NaN stands in for a missing text.
            assert [type(v) for v in got.iloc[:, column]] == [type(v) for v in want.iloc[:, column]]
