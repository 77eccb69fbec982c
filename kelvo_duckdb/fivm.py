"""Feeding the rows a table already holds into an incremental view."""

from kelvo_duckdb.loader_helpers import quote_identifier, sql_string_literal


def fivm_bulk_load(con, view_name, table_name, payload_column=None):
    """Propagate every row of ``table_name`` into the incremental view ``view_name`` as an insertion.

    One statement carries all rows: the database calls the extension's
    propagate function once per row. Without ``payload_column`` each row's
    payload is 'true' (a payload-free view); otherwise it is that column's
    value (a weighted view). Returns the number of rows fed.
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
