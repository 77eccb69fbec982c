"""Feeding the rows a table already holds into an incremental view."""

from kelvo_duckdb.sql_text import quote_identifier, sql_string_literal


def fivm_bulk_load(con, view_name, table_name, payload_column=None):
    """Propagate every row of ``table_name`` into the incremental view ``view_name`` as an insertion.

    One statement carries all rows: the database calls the extension's
    propagate function once per row. Without ``payload_column`` each row's
    payload is 'true' (a payload-free view); otherwise it is that column's
    value (a weighted view). Returns the number of rows fed.

    Use it once per base table for a view created over a table that already
    holds rows (creating one warns so); later writes through ``m.con`` reach
    the view on their own, and feeding the same rows again counts them twice.

    Example::

        m.con.execute("CREATE TABLE edge (s INTEGER, t INTEGER)")
        m.con.execute("INSERT INTO edge VALUES (1, 2), (2, 3)")
        m.con.execute("SELECT sovra_create_incremental_view('hop', 'SELECT s, t FROM edge', 'boolean')")
        fivm_bulk_load(m.con, "hop", "edge")  # 2
        m.con.execute("SELECT s, t FROM sovra_fivm_view('hop')").fetchall()  # [(1, 2), (2, 3)]
    """
    table_identifier = quote_identifier(table_name)
    cols = [row[0] for row in con.execute("DESCRIBE SELECT * FROM " + table_identifier + ";").fetchall()]
    if not cols:
        raise ValueError("fivm_bulk_load: table '" + table_name + "' not found or has no columns")
    if payload_column is None:
        payload_expr = "'true'"
    else:
        if payload_column.lower() not in [c.lower() for c in cols]:
            raise ValueError(
                "fivm_bulk_load: payload_column '" + payload_column + "' is not a column of '" + table_name + "'"
            )
        payload_expr = "CAST(" + quote_identifier(payload_column) + " AS VARCHAR)"
    values_expr = ", ".join("CAST(" + quote_identifier(c) + " AS VARCHAR)" for c in cols)
    sql = (
        "SELECT sovra_fivm_propagate(" + sql_string_literal(view_name) + ", " + sql_string_literal(table_name)
        + ", 1, [" + values_expr + "], " + payload_expr + ") FROM " + table_identifier + ";"
    )
    return len(con.execute(sql).fetchall())
