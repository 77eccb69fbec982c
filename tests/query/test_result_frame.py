"""Frames fetched through Arrow against DuckDB's own df() of the same statement."""

import duckdb
import pandas as pd
import pytest

from kelvo_duckdb.result_frame import LARGE_RESULT_ROWS, frame_of, frame_of_text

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


# The two roads a frame takes: from a finished result, and with the text run while it is handed over
# (inside a transaction, as the package reads, and in autocommit; after a result read only in part).
_ROADS = {
    "finished result": lambda con, sql, rows: frame_of(con.execute(sql), rows),
    "text, in a transaction": lambda con, sql, rows: _in_transaction(con, lambda: frame_of_text(con, sql, rows)),
    "text, after a probe read in part": lambda con, sql, rows: _after_probe(con, lambda: frame_of_text(con, sql, rows)),
}


def _in_transaction(con, read):
    con.execute("BEGIN TRANSACTION")
    try:
        return read()
    finally:
        con.execute("ROLLBACK")


def _after_probe(con, read):
    con.execute("SELECT txid_current()").fetchone()
    return read()


@pytest.mark.parametrize("road", list(_ROADS))
@pytest.mark.parametrize("expected_rows", [None, 0, LARGE_RESULT_ROWS])
@pytest.mark.parametrize("sql", [c[1] for c in _CASES], ids=[c[0] for c in _CASES])
def test_the_frame_is_the_one_df_gives(sql, expected_rows, road):
    con = duckdb.connect()
    want = con.execute(sql).df()
    got = _ROADS[road](con, sql, expected_rows)
    assert list(got.columns) == list(want.columns)
    assert got.dtypes.tolist() == want.dtypes.tolist()
    pd.testing.assert_frame_equal(got, want)
    for column in range(want.shape[1]):
        if want.dtypes.iloc[column] == object:
            # None stays None: no NaN stands in for a missing text.
            assert [type(v) for v in got.iloc[:, column]] == [type(v) for v in want.iloc[:, column]]


_INFINITE = [
    ("date infinity", "DATE", "'infinity'::DATE"),
    ("date -infinity", "DATE", "'-infinity'::DATE"),
    ("timestamp infinity", "TIMESTAMP", "'infinity'::TIMESTAMP"),
    ("timestamp -infinity", "TIMESTAMP", "'-infinity'::TIMESTAMP"),
]


@pytest.mark.parametrize("road", list(_ROADS))
@pytest.mark.parametrize("rows", [3, LARGE_RESULT_ROWS * 2])
@pytest.mark.parametrize("expected_rows", [None, 0, LARGE_RESULT_ROWS])
@pytest.mark.parametrize("kind, value", [c[1:] for c in _INFINITE], ids=[c[0] for c in _INFINITE])
def test_an_infinite_date_or_timestamp_is_refused_naming_its_column(kind, value, expected_rows, rows, road):
    # DuckDB's own df() refuses an infinite DATE and hands an infinite TIMESTAMP over as a date some
    # 290,000 years away; a frame gets neither, on every road, and finite values beside them still come.
    con = duckdb.connect()
    sql = (f"SELECT i, CASE WHEN i = 1 THEN {value} WHEN i = 2 THEN NULL ELSE '2020-01-01'::{kind} END AS joined "
           f"FROM range({rows}) t(i)")
    with pytest.raises(ValueError, match=rf"^the column 'joined' holds an infinite {kind} \('infinity' or "
                                         r"'-infinity'\), which a DataFrame cannot hold: store NULL or a finite"):
        _ROADS[road](con, sql, expected_rows)
    finite = _ROADS[road](con, sql.replace(f"WHEN i = 1 THEN {value} ", ""), expected_rows)
    assert finite.joined.isna().sum() == 1 and (finite.joined.dropna() == pd.Timestamp("2020-01-01")).all()


@pytest.mark.parametrize("kind", ["Date", "DateTime"])
def test_a_query_over_an_infinite_date_says_which_property_and_the_model_goes_on(sovra_model, kind):
    import kelvo_duckdb as kd

    m = sovra_model
    Member = m.Concept("Member", identify_by={"id": kd.Integer})
    m.Property(f"{Member} has {getattr(kd, kind):joined}")
    m.define(Member.new(id=m.data(pd.DataFrame({"id": [1, 2, 3]})).id))
    sql_type = m.con.execute("SELECT data_type FROM duckdb_columns() WHERE table_name = 'member' "
                             "AND column_name = 'joined'").fetchone()[0]
    m.con.execute(f"UPDATE member SET joined = CASE WHEN id = 2 THEN 'infinity'::{sql_type} END")
    with pytest.raises(ValueError, match=rf"the column 'joined' holds an infinite {sql_type}"):
        m.select(Member.id, Member.joined).to_df()
    # The next statement and a query without the column work; the value is there as text.
    assert sorted(m.select(Member.id).to_df().id) == [1, 2, 3]
    assert m.con.execute("SELECT CAST(joined AS VARCHAR) FROM member WHERE id = 2").fetchone() == ("infinity",)


def _numbers_taken(con, read):
    """How many transaction numbers ``read()`` took on ``con`` in autocommit (the statements after the first
    probe, the second probe's own left out)."""
    first = con.execute("SELECT txid_current()").fetchall()[0][0]
    read()
    return con.execute("SELECT txid_current()").fetchall()[0][0] - first - 1


@pytest.mark.parametrize("sql", [c[1] for c in _CASES], ids=[c[0] for c in _CASES])
def test_a_read_said_to_take_one_statement_takes_the_one_number_df_takes(sql):
    # The package reads such a text in autocommit and accounts for exactly one number with the probe after it:
    # one more, unaccounted, would be taken for another connection's, one fewer would hide one.
    if int(duckdb.__version__.split(".")[0]) < 2:
        pytest.skip("DuckDB 1.x numbers its commits too; such reads run in a transaction of their own there")
    from kelvo_duckdb.result_frame import reads_in_one_statement

    con = duckdb.connect()
    assert _numbers_taken(con, lambda: con.execute(sql).df()) == 1
    noted = {}
    for rows in (0, LARGE_RESULT_ROWS * 2):
        if reads_in_one_statement(rows):
            # Twice: a text whose columns the Arrow road does not take is noted so the first time, and its
            # second read is the one that must take one number.
            _numbers_taken(con, lambda: frame_of_text(con, sql, rows, noted))
            assert _numbers_taken(con, lambda: frame_of_text(con, sql, rows, noted)) == 1
