"""Feeding the rows a table already holds into an incremental view."""

from kelvo_duckdb.standalone_views import bulk_load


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
    return bulk_load(con, view_name, table_name, payload_column)
