"""Set operations over queries: union, concat, intersect and except.

A ``UnionQuery`` combines the rows of same-shaped member queries of one
model with one SQL set operator. It runs, shows its SQL and pivots like a
finished query, and ``u[i]`` names its i-th column inside other queries.
"""

from __future__ import annotations

import re

from typing import TYPE_CHECKING, Any

import kelvo_duckdb.hooks as hooks
import kelvo_duckdb.proxy as proxy
from kelvo_duckdb.expression import BaseExpression
from kelvo_duckdb.interrupts import call_guard
from kelvo_duckdb.fact_refusals import has_untold_refusals, keeping_fact_refusals, tell_refusal_read_by_query
from kelvo_duckdb.query import Query, next_ref_number
from kelvo_duckdb.query_errors import set_operation_parts
from kelvo_duckdb.query_road import _connection_lock, _road
from kelvo_duckdb.expression import AliasedExpression, PropertyReference
from kelvo_duckdb.concept import Concept
from kelvo_duckdb.property import Property
from kelvo_duckdb.model_state import concepts_by_name

if TYPE_CHECKING:  # names of the annotations only
    import pandas


_SELECT_REFUSED_MESSAGE = (
    "UnionQuery.select(...) (calling .select() directly on a union()/concat()/intersect()/except_() "
    "result) is not supported -- it's silently ignored by the compiler, not applied. Index into the "
    "union instead and select that: where(...).select(u[0].alias('col'), ...) or "
    "model.select(u[0].alias('col'), ...), which already works for subsetting, reordering, and "
    "computing over the combined result."
)


_CALLS = {"UNION": "union", "UNION ALL": "concat", "INTERSECT": "intersect", "EXCEPT": "except_"}


def _query_written(query, raw=False):
    if isinstance(query, UnionQuery):
        return query.written(raw)
    fields = query.__dict__
    text = "m."
    if fields.get("filters"):
        text += "where(" + ", ".join(_unwrapped(repr(f)) for f in fields["filters"]) + ")."
    return text + "select(" + ", ".join(repr(_as_selected(p)) for p in fields.get("projections") or ()) + ")"


def _as_selected(projection):
    """A member's item as its user selected it: without the ``col_<i>`` name the set operation gives it."""
    if isinstance(projection, AliasedExpression) and re.fullmatch(r"col_\d+", str(projection.alias_name)):
        return projection.expr
    return projection


def _unwrapped(text):
    """A condition's text without the outer parentheses its repr gives it."""
    return text[1:-1] if text.startswith("(") and text.endswith(")") else text


class _SetOperationAlias(str):
    """The name of a set operation (``union_3``); called with a name it refuses, saying what names a column."""

    def __new__(cls, value, call="union"):
        instance = super().__new__(cls, value)
        instance.call = call
        return instance

    def __call__(self, alias_name=None):
        if alias_name is None:
            return self
        named = repr(alias_name)
        raise ValueError(
            self.call + "(...).alias(" + named + "): a set operation stands for its rows, not for one value, so "
            "it takes no name. Name a column where you read it (u[0].alias(" + named + ") with u = "
            + self.call + "(...)), or where its queries select it (m.select(p.age.alias(" + named + ")))."
        )


class UnionQuery:
    """Represents a SQL UNION/INTERSECT/EXCEPT query operation."""

    def __init__(self, queries, set_op="UNION"):
        self.queries = list(queries)
        self.set_op = set_op
        self.projections = []
        model = self.queries[0].model
        number = next_ref_number(model)
        # A plain identifier: it names the concept standing for the rows, and its properties' readings.
        self.alias = _SetOperationAlias(set_op.lower().replace(" ", "_") + "_" + str(number),
                                        _CALLS.get(set_op, "union"))

    @property
    def model(self):
        return self.queries[0].model

    def __repr__(self):
        # As its columns are shown (union_all_3[0]): the set operation named by its alias.
        return str(self.__dict__.get("alias", "union"))

    def written(self, raw=False):
        """The set operation as its user wrote it: its call over its queries (``union(m.where(...).select(...),
        ...)``), for messages; ``raw``: its references by their aliases (a message showing more than the set
        operation shows them as written as a whole)."""
        from kelvo_duckdb.written_forms import as_written

        if self.__dict__.get("_one_query_written"):
            text = _query_written(self.queries[0], raw)
        else:
            members = ", ".join(_query_written(q, raw) for q in self.queries)
            text = _CALLS.get(self.set_op, "union") + "(" + members + ")"
        return text if raw else as_written(text, *set_operation_parts(self))

    def __getitem__(self, idx) -> UnionColumnReference:
        return UnionColumnReference(self, idx)

    def select(self, *projections):
        raise ValueError(_SELECT_REFUSED_MESSAGE)

    # -- running --------------------------------------------------------------

    def to_df(self, params=None) -> pandas.DataFrame:
        """Runs the set operation and returns its rows as a pandas DataFrame."""
        # The query road, with one guard around all the statements of the call: Ctrl-C, or
        # m.con.interrupt() from another thread, stops each statement it runs until it returns.
        model = self.model
        # A queued define() its settling refuses fails alone (``fact_refusals``): this query is told only
        # when it reads what those facts write.
        with call_guard(model), proxy.data_road(model, deferred=True), keeping_fact_refusals(model):
            df = _road(self, params)
        if has_untold_refusals(model):
            tell_refusal_read_by_query(model, self)
        return df

    def to_dict(self, params=None) -> list[dict[str, Any]]:
        """The rows as a list of dictionaries, with nullable column types."""
        return self.to_df(params).convert_dtypes().to_dict(orient="records")

    def to_sql(self) -> str:
        """Returns the compiled SQL query string."""
        with _connection_lock(self.model):
            return _road(self, None, text=True)

    def pivot(self, index_idx, columns_idx, values_idx, column_values, agg_func="sum") -> Query:
        """A new query pivoting this union's rows: see ``Query.pivot``."""
        return Query(self.model).pivot(
            index=self[index_idx],
            columns=self[columns_idx],
            values=self[values_idx],
            column_values=column_values,
            agg_func=agg_func,
        )

    # -- as a concept --------------------------------------------------------

    def _column_names(self):
        names = []
        for i, projection in enumerate(self.queries[0].projections):
            if isinstance(projection, AliasedExpression):
                names.append(projection.alias_name)
            else:
                names.append("col_" + str(i))
        return names

    def _sql_column_names(self, columns):
        """The column each property reads from the union's own SQL text.

        An unaliased property projection comes out of ``to_sql()`` under the
        property's name, not under its ``col_<i>`` property name.
        """
        projections = self.queries[0].projections
        plain = [p._name for p in projections if isinstance(p, PropertyReference)]
        sql_names = []
        for column, projection in zip(columns, projections):
            if isinstance(projection, AliasedExpression):
                sql_names.append(column)
            elif isinstance(projection, PropertyReference) and plain.count(projection._name) == 1:
                sql_names.append(str(projection._name))
            else:
                sql_names.append(column)
        return sql_names

    def to_concept(self) -> Concept:
        """A table-less concept over this union's rows, one property per column.

        A query that reads it must carry the union's SQL as a graph CTE under
        the concept's name.
        """
        model = self.queries[0].model
        existing = concepts_by_name(model).get(self.alias)
        if existing is not None:
            return existing
        columns = self._column_names()
        duplicates = sorted({c for c in columns if columns.count(c) > 1})
        if duplicates:
            raise ValueError(
                f"to_concept() needs one distinct column name per projection, but {duplicates!r} "
                "appears more than once -- give each selected value its own name with "
                ".alias(...) in the member queries."
            )

        stable = hooks.stable_cte_alias(model, self, namespace="to_concept")
        if stable is not None and stable != self.alias:
            holder = concepts_by_name(model).get(stable)
            if holder is None:
                self.alias = _SetOperationAlias(stable, _CALLS.get(self.set_op, "union"))
            elif getattr(holder, "_is_cte_backed", False) and sorted(holder.properties) == sorted(columns):
                self.alias = _SetOperationAlias(stable, _CALLS.get(self.set_op, "union"))
                return holder

        dirty_before = model.state.schema_dirty
        concept = Concept(model, self.alias, table_name=self.alias, sync=False)
        concept._is_cte_backed = True
        registered = {}
        for column, sql_column in zip(columns, self._sql_column_names(columns)):
            reading = "{Concept:" + self.alias + "} has " + column
            prop = Property(model, reading, column_name=sql_column, short_name=column, sync=False)
            concept.properties[column] = prop
            registered[column] = prop
        hooks.register_cte_concept(model, concept, registered)
        model.state.schema_mark_back(dirty_before)
        return concept


class UnionColumnReference(BaseExpression):
    def __init__(self, union_query, idx):
        self.union_query = union_query
        self.idx = idx

    def __hash__(self):
        return hash((id(self.union_query), self.idx))

    def _dedup_key(self):
        return (UnionColumnReference, id(self.union_query), self.idx)

    def __str__(self):
        # As written, u[0], the set operation named by its alias.
        return str(self.union_query.alias) + "[" + str(self.idx) + "]"

    __repr__ = __str__
