"""DataFrames and database tables as sources of the language.

``DataFrameWrapper`` wraps a pandas DataFrame whose rows the model holds as
a relation of its database (made by ``Model.data``, ``Model.Table`` or
``Model.range``); ``TableWrapper`` wraps an existing table by name. Each
column of either is reached as an attribute or an item and yields a
``DataColumnReference``, an expression node usable in definitions and
queries. ``next_free_name`` picks the numbered names (``df_<n>``) those
relations take.
"""

from __future__ import annotations

from .expression import BaseExpression
from .sql_text import quote_identifier
from kelvo_duckdb.statement_results import first_row
from kelvo_duckdb.model_state import kept_of

__all__ = ["DataFrameWrapper", "DataColumnReference", "TableWrapper", "next_free_name"]

_REF_NEEDS_MODEL = (
    "DataFrameWrapper.ref() requires the wrapper to know its model (create it via Model.data())"
)

_MAX_NAME_ATTEMPTS = 1000


def _introspect(model, sql, params):
    """Run a catalog read that cannot observe the semantic catalog."""
    con = model.con
    neutral = getattr(con, "execute_catalog_neutral", None)
    if neutral is not None:
        return neutral(sql, params)
    return con.execute(sql, params)


def _name_taken(model, name):
    # The system catalog holds DuckDB's own views only (nothing can be made in it): left out by name, its
    # built-in views are not listed for nothing.
    row = first_row(_introspect(
        model,
        "SELECT (SELECT count(*) FROM duckdb_tables() WHERE lower(table_name) = lower(?))"
        " + (SELECT count(*) FROM duckdb_views() WHERE database_name <> 'system' AND lower(view_name) = lower(?))",
        [name, name],
    ))
    return bool(row and row[0])


def next_free_name(model, prefix, counter):
    """Advance the model's counter ``counter`` to the next ``<prefix><n>`` that no table or view holds.

    The counter (one of ``model.state``'s, 0 before its first number) only
    moves forward, and every number it passes is consumed.
    """
    for _ in range(_MAX_NAME_ATTEMPTS):
        number = model.state.next_number(counter)
        name = prefix + str(number)
        if not _name_taken(model, name):
            return name
    raise RuntimeError(
        "no free name " + prefix + "<n> after " + str(_MAX_NAME_ATTEMPTS)
        + " attempts; drop unused " + prefix + "* tables from the database."
    )


class DataColumnReference(BaseExpression):
    """A reference to a specific column on a DataFrameWrapper."""

    def __init__(self, wrapper, name):
        self.wrapper = wrapper
        self.name = name

    def __repr__(self):
        wrapper = self.wrapper
        try:
            relation = wrapper._wrapper_name
        except Exception:
            try:
                relation = wrapper.name
            except Exception:
                relation = ""
        return str(relation) + "." + str(self.name)


class FrameTableName(str):
    """The name of a frame wrapper's table, as ``wrapper.name`` gives it when the frame has no column ``name``.

    It is text like any other, but a load refuses it as a value: ``Person.new(name=rows.name)`` over a frame
    without that column would otherwise write the table's name into every row.
    """

    frame_columns = ()

    def refusal(self, call, field):
        return (
            f"{call}: the value of {field} is {self}.name, and the frame of {self} has no column 'name' "
            f"(its columns: {', '.join(map(str, self.frame_columns)) or 'none'}), so it is the name of the "
            f"frame's table. Nothing was written. Pass the frame column that holds the value (wrapper['<column>'] "
            "or wrapper.<column>), or add a column 'name' to the frame."
        )


class DataFrameWrapper:
    """Wraps a pandas DataFrame to map columns to concept properties."""

    def __init__(self, df, name="df", model=None):
        self.df = df
        self._wrapper_name = name
        self._model = model
        if model is not None and isinstance(name, str):
            # A table of the database the model's queries may now read (see ``ConnectionProxy.reaches_readers``).
            kept_of(model).made("outside_tables", set).add(name.lower())

    @property
    def name(self):
        columns = self._columns()
        if "name" in columns:
            return DataColumnReference(self, "name")
        name = FrameTableName(self._wrapper_name)
        name.frame_columns = tuple(columns)
        return name

    def _columns(self):
        df = self.__dict__.get("df")
        if df is None:
            return ()
        return df.columns

    def __getattr__(self, name: str) -> DataColumnReference:
        # Reached only for names ordinary lookup did not find. An instance
        # made without its constructor (copying, unpickling) has no frame
        # yet and answers every such name as missing.
        if "df" not in self.__dict__ or name not in self._columns():
            raise AttributeError("DataFrame has no column '" + str(name) + "'")
        return DataColumnReference(self, name)

    def __getitem__(self, label) -> DataColumnReference:
        if label not in self._columns():
            raise KeyError("DataFrame has no column '" + str(label) + "'")
        return DataColumnReference(self, label)

    def to_schema(self, exclude=None):
        """Maps all dataframe columns to property assignments."""
        if not exclude:
            exclude = []
        schema = {}
        for label in self._columns():
            if label in exclude:
                continue
            schema[label] = DataColumnReference(self, label)
        return schema

    def ref(self, alias=None) -> DataFrameWrapper:
        """A second name for the same rows: a view over this wrapper's relation.

        With no alias, the next free ``df_<n>`` name of the model is taken.
        A given alias may name a view an earlier ``ref`` made (it is
        replaced) but never another existing table or view.
        """
        model = self._model
        if model is None:
            raise ValueError(_REF_NEEDS_MODEL)
        made = kept_of(model).made("wrapper_ref_views", set)
        if alias is None:
            alias = next_free_name(model, "df_", "_df_counter")
        elif alias not in made and _relation_exists(model, alias):
            raise ValueError(
                "DataFrameWrapper.ref(" + repr(alias) + "): a table or view named " + repr(alias)
                + " already exists and was not made by ref(), so it is left alone. Pick another alias, "
                "or call ref() without one to get a fresh df_<n> name."
            )
        quoted = quote_identifier(alias)
        verb = "CREATE OR REPLACE VIEW " if alias in made else "CREATE VIEW "
        model.con.execute(verb + quoted + " AS SELECT * FROM " + quote_identifier(self._wrapper_name))
        made.add(alias)
        return DataFrameWrapper(self.df, name=alias, model=model)


def _relation_exists(model, name):
    row = first_row(model.con.execute(
        "SELECT (SELECT count(*) FROM duckdb_tables() WHERE lower(table_name) = lower(?) AND database_name = current_database()"
        " AND schema_name = current_schema())"
        " + (SELECT count(*) FROM duckdb_views() WHERE lower(view_name) = lower(?) AND database_name = current_database()"
        " AND schema_name = current_schema())",
        [name, name],
    ))
    return bool(row and row[0])


_TABLE_WRAPPER_REFUSED = frozenset(
    {
        "concept",
        "partitions",
        "partition_by",
        "table_name",
        "is_concept_to_concept",
        "properties",
        "identify_by",
        "get_identity_scheme",
        "df",
    }
)


class TableWrapper:
    """Wraps a database table to allow dynamic column references."""

    def __init__(self, name):
        self.name = name
        self.alias = str(name).split(".")[-1]

    def __getattr__(self, name: str) -> DataColumnReference:
        if name.startswith("_") or name in _TABLE_WRAPPER_REFUSED:
            raise AttributeError("TableWrapper has no attribute '" + str(name) + "'")
        return DataColumnReference(self, name)

    def __getitem__(self, key) -> DataColumnReference:
        return DataColumnReference(self, key)
