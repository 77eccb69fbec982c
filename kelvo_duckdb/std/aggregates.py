"""Aggregates, rankings, windows and row limits.

An aggregate is grouped with ``.per(...)`` and narrowed with ``.where(...)``.

Example: ``select(p.city, aggregates.count(p).per(p.city).alias("people")).to_df()``
"""

from __future__ import annotations

from kelvo_duckdb.relationship import BaseExpression
from kelvo_duckdb.aggregate_expression import AggregateExpression, first_window, refuse_window_inside
from kelvo_duckdb.expression import ExistsExpression, shown
from kelvo_duckdb.dsl_validation import register_std_classes, reject_non_numeric_property
from kelvo_duckdb.parameter import Parameter
from kelvo_duckdb.expression import (
    Expression,
    FunctionCallExpression,
    NegatedExpression,
    PropertyReferenceCall,
    RelationshipCall,
    _BOOLEAN_OPS,
)
from kelvo_duckdb.concept import Concept
from kelvo_duckdb.concept_helpers import ConceptReference

PUBLIC_NAMES = (
    "count", "exists", "not_exists", "sum", "min", "max", "avg", "product",
    "stddev_samp", "string_join", "desc", "asc", "rank", "dense_rank",
    "percent_rank", "cume_dist", "row_number", "first_value", "last_value",
    "nth_value", "top", "bottom", "top_distinct", "bottom_distinct", "limit",
    "order_by", "cumsum_asc", "cummax_asc", "cummin_asc", "sum_over",
    "avg_over", "min_over", "max_over", "count_over", "lag", "lead",
    "grouping", "grouping_id", "median", "mode", "entropy", "stddev_pop",
    "var_pop", "var_samp", "approx_count_distinct",
)


class PerBuilder:
    """Grouping columns held for the prefix form ``per(X).count(Y)``."""

    def __init__(self, grouping):
        self.grouping = grouping

    def _grouped(self, name, arg):
        return AggregateExpression(name, arg).per(*self.grouping)

    def count(self, arg=None) -> AggregateExpression:
        """COUNT of ``arg`` (rows when omitted) per the builder's columns.

        Example: ``select(p.city, per(p.city).count(p).alias("people")).to_df()``
        """
        return self._grouped("COUNT", arg)

    def sum(self, arg) -> AggregateExpression:
        """SUM of ``arg`` per the builder's columns.

        Example: ``select(c.name, per(c).sum(o.total).alias("spent")).where(o.customer == c).to_df()``
        """
        return self._grouped("SUM", arg)

    def min(self, arg) -> AggregateExpression:
        """MIN of ``arg`` per the builder's columns.

        Example: ``select(p.city, per(p.city).min(p.age).alias("youngest")).to_df()``
        """
        return self._grouped("MIN", arg)

    def max(self, arg) -> AggregateExpression:
        """MAX of ``arg`` per the builder's columns.

        Example: ``select(p.city, per(p.city).max(p.age).alias("oldest")).to_df()``
        """
        return self._grouped("MAX", arg)

    def avg(self, arg) -> AggregateExpression:
        """AVG of ``arg`` per the builder's columns.

        Example: ``select(p.city, per(p.city).avg(p.age).alias("mean_age")).to_df()``
        """
        return self._grouped("AVG", arg)


def per(*grouping) -> PerBuilder:
    """Prefix grouping: ``per(A).count(x)`` is ``count(x).per(A)``.

    Example: ``select(p.city, per(p.city).count(p).alias("people")).to_df()``
    """
    return PerBuilder(grouping)


def _aggregate(name, args) -> AggregateExpression:
    node = AggregateExpression(name, args[-1] if args else None)
    if len(args) > 1:
        node._over = list(args[:-1])
    return node


def count(*args) -> AggregateExpression:
    """Number of values of the last argument (rows when called without one).

    Example: ``select(p.city, count(p).per(p.city).alias("people")).to_df()``
    """
    return _aggregate("COUNT", args)


def _is_condition(arg):
    """A filter rather than a value: a comparison, a logical or negated filter, a relationship call."""
    if isinstance(arg, Expression):
        return arg.op in _BOOLEAN_OPS
    return isinstance(arg, (NegatedExpression, RelationshipCall, PropertyReferenceCall))


def _existence(args, negate) -> ExistsExpression:
    # exists(likes(p, q)) asks whether a binding meets the filter; counting the
    # filter's value instead would count its false rows too.  Filters among the
    # arguments therefore become the test's own filters: exists(q).where(...).
    conditions = [a for a in args if _is_condition(a)]
    values = tuple(a for a in args if not _is_condition(a))
    window = first_window(values)
    if window is not None:
        refuse_window_inside(("not_exists(" if negate else "exists(") + ", ".join(map(repr, values)) + ")",
                             window, "operand", "an aggregate")
    node = ExistsExpression(_aggregate("COUNT", values), negate=negate)
    return node.where(*conditions) if conditions else node


def exists(*args) -> ExistsExpression:
    """True where at least one value of the last argument exists.

    Narrow the values with ``.where(...)``; a filter passed as an argument is
    the same as one given to ``.where``: ``exists(likes(p, q))`` is
    ``exists(q).where(likes(p, q))``.

    Example: ``where(exists(q).where(likes(p, q))).select(p.name).to_df()  # people who like a product``
    """
    return _existence(args, negate=False)


def not_exists(*args) -> ExistsExpression:
    """True where no value of the last argument exists.

    Filters work as in ``exists``: ``not_exists(knows(p, a), a.age > 20)`` holds
    for a person who knows nobody older than 20.

    Example: ``where(not_exists(q).where(likes(p, q))).select(p.name).to_df()  # people who like nothing``
    """
    return _existence(args, negate=True)


def sum(*args) -> AggregateExpression:
    """Sum of the last argument's values.

    Example: ``select(c.name, sum(o.total).per(c).alias("spent")).where(o.customer == c).to_df()``
    """
    return _aggregate("SUM", args)


def min(*args) -> AggregateExpression:
    """Smallest of the last argument's values.

    Example: ``select(p.city, min(p.age).per(p.city).alias("youngest")).to_df()``
    """
    return _aggregate("MIN", args)


def max(*args) -> AggregateExpression:
    """Largest of the last argument's values.

    Example: ``select(p.city, max(p.age).per(p.city).alias("oldest")).to_df()``
    """
    return _aggregate("MAX", args)


def avg(*args) -> AggregateExpression:
    """Mean of the last argument's values.

    Example: ``select(p.city, avg(p.age).per(p.city).alias("mean_age")).to_df()``
    """
    return _aggregate("AVG", args)


def product(*args) -> AggregateExpression:
    """Product of the last argument's values.

    Example: ``select(p.city, product(p.score).per(p.city).alias("prod")).to_df()``
    """
    return _aggregate("PRODUCT", args)


def stddev_samp(*args) -> AggregateExpression:
    """Sample standard deviation of the last argument's values.

    Example: ``select(p.city, stddev_samp(p.age).per(p.city).alias("sd")).to_df()``
    """
    return _aggregate("STDDEV_SAMP", args)


def string_join(*args, sep=",") -> AggregateExpression:
    """The last argument's values joined into one text with ``sep``.

    Example: ``select(p.city, string_join(p.name, sep=", ").per(p.city).alias("names")).to_df()``
    """
    node = AggregateExpression("STRING_JOIN", args[-1] if args else None)
    node._sep = sep
    if len(args) > 1:
        node._over = list(args[:-1])
    return node


class SortKey:
    """An expression with a sort direction, "ASC" or "DESC"."""

    def __init__(self, expr, direction):
        self.expr = expr
        self.direction = direction

    def __repr__(self):
        return f"{self.expr!s} {self.direction!s}"


def desc(expr) -> SortKey:
    """Sort by ``expr`` descending.

    Example: ``select(p.name, rank(desc(p.score)).alias("place")).to_df()``
    """
    return SortKey(expr, "DESC")


def asc(expr) -> SortKey:
    """Sort by ``expr`` ascending.

    Example: ``select(p.name, rank(asc(p.age)).alias("youngest_first")).to_df()``
    """
    return SortKey(expr, "ASC")


def _key_text(key):
    """A sort key as its call is written: desc(p.score), asc(p.age), or a bare value."""
    if isinstance(key, SortKey):
        return f"{key.direction.lower()}({shown(key.expr)})"
    return shown(key)


def _call_text(func, operands, grouping, **options):
    """A window or limit as its user writes it: rank(desc(p.score)).per(p.city), lag(p.v, p.t, offset=2).

    ``operands`` are the call's positional values (sort keys among them written as desc()/asc()); each of
    ``options`` that is not None is written as a keyword after them; ``grouping`` as the call's .per(...).
    """
    parts = [_key_text(operand) for operand in operands]
    parts += [f"{name}={value!r}" for name, value in options.items() if value is not None]
    text = f"{func}(" + ", ".join(parts) + ")"
    if grouping:
        text += ".per(" + ", ".join(str(key) for key in grouping) + ")"
    return text


def _refuse_windows_within(node, grouping=()):
    """Refuse ``node`` (a window or a limit) when its value or sort keys, or the partition keys ``grouping``
    it is given, read a window (see refuse_window_inside); returns ``node``.

    A limit's sort keys may read a window while the limit is taken over all the query's rows: the rows are
    ranked first and the limit keeps the first of them (top(3, desc(rank(p.v)))). Taken per group, the limit
    is itself a window over each group, and a window cannot order one.
    """
    limit = isinstance(node, TopExpression)
    keyed = not limit or bool(grouping or node.grouping)
    for place, values in (("operand", [getattr(node, "arg", None)]),
                          ("sort keys", getattr(node, "sort_keys", ()) if keyed else ()),
                          ("partition keys (.per(...))", grouping)):
        window = first_window(list(values))
        if window is not None:
            text = _call_text_with(node, grouping) if grouping else repr(node)
            what = ("another window" if not limit
                    else "a limit taken per group (.per(...))" if place == "sort keys" else "a limit")
            refuse_window_inside(text, window, place, what)
    return node


def _call_text_with(node, grouping):
    """``node``'s text as it is written once given the partition keys ``grouping``."""
    held = node.grouping
    node.grouping = list(held) + list(grouping)
    try:
        return repr(node)
    finally:
        node.grouping = held


class RankExpression(BaseExpression):
    """A ranking window function over sort keys, within optional partitions."""

    def __init__(self, sort_keys, func="rank"):
        self.sort_keys = sort_keys
        self.func = func
        self.grouping = []

    def __repr__(self):
        return _call_text(self.func, self.sort_keys, self.grouping)

    def per(self, *grouping) -> RankExpression:
        """Add partition keys; returns this node."""
        _refuse_windows_within(self, grouping)
        self.grouping.extend(grouping)
        return self


class TopExpression(BaseExpression):
    """A row-limiting filter: order the rows and keep at most ``limit``."""

    def __init__(self, limit, sort_keys, kind="top"):
        if limit is not None and not isinstance(limit, Parameter):
            # bool is an int to Python, but top(True, x) is never meant.
            if not isinstance(limit, int) or isinstance(limit, bool):
                raise TypeError(
                    "top()/bottom()/limit() require an integer (or Parameter) k, got "
                    + repr(limit)
                )
            if limit < 0:
                raise ValueError(
                    f"top()/bottom()/limit() require a non-negative k -- got {limit}. "
                    '"at most k rows" has no meaning for a negative k.'
                )
        self.limit = limit
        self.sort_keys = sort_keys
        self.grouping = []
        self.kind = kind

    def __repr__(self):
        if self.limit is None:
            return _call_text("order_by", self.sort_keys, self.grouping)
        return _call_text(self.kind, (self.limit, *self.sort_keys), self.grouping)

    def per(self, *grouping) -> TopExpression:
        """Apply the limit within each group of the given keys; returns this node."""
        if self.limit is None:
            raise ValueError(
                "order_by(...) cannot be combined with .per(...) -- grouped, unlimited "
                "ordering isn't supported yet; use top(k, ...)/bottom(k, ...).per(...) "
                "with an explicit limit instead."
            )
        _refuse_windows_within(self, grouping)
        self.grouping.extend(grouping)
        return self


def _raise_window_where_unsupported():
    raise NotImplementedError(
        "this window-broadcast aggregate's .where(...) isn't supported -- a filtered "
        "window aggregate (SQL's AGG(x) FILTER (WHERE p) OVER (...)) has no Kelvo "
        "spelling yet. In the un-partitioned case, a plain (non-windowed) aggregate's "
        "own .where() is a usable substitute (e.g. min(x).where(cond) instead of "
        "min_over(x).where(cond)) -- but that substitute doesn't generalize once a "
        "real .per(...) partition is involved."
    )


class _WindowNode(BaseExpression):
    def per(self, *grouping):
        """Add partition keys; returns this node."""
        _refuse_windows_within(self, grouping)
        self.grouping.extend(grouping)
        return self

    def where(self, *filters):
        """Not supported on window nodes."""
        _raise_window_where_unsupported()


class CumsumExpression(_WindowNode):
    """A running sum of ``arg``, ascending by the sort keys."""

    def __init__(self, arg, sort_keys):
        self.arg = arg
        self.sort_keys = sort_keys
        self.grouping = []

    def __repr__(self):
        return _call_text("cumsum_asc", (self.arg, *self.sort_keys), self.grouping)


class CumulativeExpression(_WindowNode):
    """A running MAX or MIN of ``arg``, ascending by the sort keys."""

    def __init__(self, func, arg, sort_keys):
        self.func = func
        self.arg = arg
        self.sort_keys = sort_keys
        self.grouping = []

    def __repr__(self):
        return _call_text(f"cum{self.func}_asc", (self.arg, *self.sort_keys), self.grouping)


class WindowAggExpression(_WindowNode):
    """An aggregate of ``arg`` over the whole partition, repeated on every row."""

    def __init__(self, func, arg):
        self.func = func
        self.arg = arg
        self.grouping = []

    def __repr__(self):
        return _call_text(f"{self.func}_over", () if self.arg is None else (self.arg,), self.grouping)

    def where(self, *filters):
        """Not supported; the refusal's note says what to write (the plain aggregate beside the rows)."""
        try:
            _raise_window_where_unsupported()
        except NotImplementedError as exc:
            if hasattr(exc, "add_note"):
                exc.add_note(
                    f"With a .per(...) partition, write {self.func}(...).where(...).per(...) instead of "
                    f"{self.func}_over(...).where(...).per(...): selected beside the values of each row (or "
                    "compared in where(...)), the plain aggregate keeps every row and gives it the total of "
                    "its partition's rows that pass the where(...) conditions."
                )
            raise


class LagLeadExpression(_WindowNode):
    """The value of ``arg`` ``offset`` rows before (lag) or after (lead)."""

    def __init__(self, func, arg, sort_keys, offset=1, default=None):
        self.func = func
        self.arg = arg
        self.sort_keys = sort_keys
        self.offset = offset
        self.default = default
        self.grouping = []

    def __repr__(self):
        return _call_text(self.func, (self.arg, *self.sort_keys), self.grouping,
                          offset=None if self.offset == 1 else self.offset, default=self.default)


class ValueWindowExpression(_WindowNode):
    """The first, last or ``index``-th value of ``arg`` in the sorted partition."""

    def __init__(self, func, arg, sort_keys, index=None):
        self.func = func
        self.arg = arg
        self.sort_keys = sort_keys
        self.index = index
        self.grouping = []

    def __repr__(self):
        operands = (self.arg,) if self.index is None else (self.arg, self.index)
        return _call_text(self.func, (*operands, *self.sort_keys), self.grouping)


def rank(*sort_keys) -> RankExpression:
    """RANK over the sort keys (bare keys ascending).

    Example: ``select(p.name, rank(desc(p.score)).per(p.city).alias("place_in_city")).to_df()``
    """
    return _refuse_windows_within(RankExpression(sort_keys, "rank"))


def dense_rank(*sort_keys) -> RankExpression:
    """DENSE_RANK over the sort keys (bare keys ascending).

    Example: ``select(p.name, dense_rank(desc(p.score)).alias("place")).to_df()``
    """
    return _refuse_windows_within(RankExpression(sort_keys, "dense_rank"))


def percent_rank(*sort_keys) -> RankExpression:
    """PERCENT_RANK over the sort keys (bare keys ascending).

    Example: ``select(p.name, percent_rank(p.score).alias("pct")).to_df()``
    """
    return _refuse_windows_within(RankExpression(sort_keys, "percent_rank"))


def cume_dist(*sort_keys) -> RankExpression:
    """CUME_DIST over the sort keys (bare keys ascending).

    Example: ``select(p.name, cume_dist(p.score).alias("cdf")).to_df()``
    """
    return _refuse_windows_within(RankExpression(sort_keys, "cume_dist"))


def row_number(*sort_keys) -> RankExpression:
    """ROW_NUMBER over the sort keys (bare keys ascending).

    Example: ``select(p.name, row_number(p.name).alias("n")).to_df()``
    """
    return _refuse_windows_within(RankExpression(sort_keys, "row_number"))


def first_value(arg, *sort_keys) -> ValueWindowExpression:
    """The first value of ``arg`` in sort-key order within the partition.

    Example: ``select(p.name, first_value(p.name, p.age).per(p.city).alias("youngest_in_city")).to_df()``
    """
    return _refuse_windows_within(ValueWindowExpression("first_value", arg, sort_keys))


def last_value(arg, *sort_keys) -> ValueWindowExpression:
    """The last value of ``arg`` in sort-key order within the partition.

    Example: ``select(p.name, last_value(p.name, p.age).per(p.city).alias("oldest_in_city")).to_df()``
    """
    return _refuse_windows_within(ValueWindowExpression("last_value", arg, sort_keys))


def nth_value(arg, index, *sort_keys) -> ValueWindowExpression:
    """The ``index``-th value (from 1) of ``arg`` in sort-key order.

    Example: ``select(p.name, nth_value(p.name, 2, p.age).per(p.city).alias("second_youngest")).to_df()``
    """
    return _refuse_windows_within(ValueWindowExpression("nth_value", arg, sort_keys, index))


def top(k, *sort_keys) -> TopExpression:
    """Keep the first k rows; bare keys sort descending.

    Example: ``where(top(3, p.score)).select(p.name, p.score).to_df()  # the three best scores``
    """
    return _refuse_windows_within(TopExpression(k, sort_keys, "top"))


def bottom(k, *sort_keys) -> TopExpression:
    """Keep the last k rows: every key's direction inverted.

    Example: ``where(bottom(3, p.score)).select(p.name, p.score).to_df()``
    """
    return _refuse_windows_within(TopExpression(k, sort_keys, "bottom"))


def top_distinct(k, *sort_keys) -> TopExpression:
    """Keep the k largest distinct values of a distinct projection (``top`` over distinct rows).

    Example: ``where(top_distinct(2, p.name)).select(distinct(p.name)).to_df()``
    """
    return _refuse_windows_within(TopExpression(k, sort_keys, "top_distinct"))


def bottom_distinct(k, *sort_keys) -> TopExpression:
    """Keep the k smallest distinct values of a distinct projection (``bottom`` over distinct rows).

    Example: ``where(bottom_distinct(1, p.city)).select(distinct(p.city)).to_df()  # the first city``
    """
    return _refuse_windows_within(TopExpression(k, sort_keys, "bottom_distinct"))


def limit(k, *sort_keys) -> TopExpression:
    """Keep k rows; the same node as ``top(k, ...)``.

    Example: ``where(limit(10, p.name)).select(p.name).to_df()``
    """
    return _refuse_windows_within(TopExpression(k, sort_keys, "top"))


def order_by(*sort_keys) -> TopExpression:
    """Order the result without a cap; bare keys sort ascending.

    Example: ``where(order_by(p.name)).select(p.name).to_df()``
    """
    return _refuse_windows_within(TopExpression(
        None, tuple(k if isinstance(k, SortKey) else asc(k) for k in sort_keys)
    ))


def cumsum_asc(arg, *sort_keys) -> CumsumExpression:
    """Running sum of ``arg`` in sort-key order within the partition.

    Example: ``select(p.name, cumsum_asc(p.score, p.age).alias("running_total")).to_df()``
    """
    reject_non_numeric_property(arg, "cumsum_asc")
    return _refuse_windows_within(CumsumExpression(arg, sort_keys))


def cummax_asc(arg, *sort_keys) -> CumulativeExpression:
    """Running maximum of ``arg`` in sort-key order within the partition.

    Example: ``select(p.name, cummax_asc(p.score, p.age).alias("best_so_far")).to_df()``
    """
    return _refuse_windows_within(CumulativeExpression("max", arg, sort_keys))


def cummin_asc(arg, *sort_keys) -> CumulativeExpression:
    """Running minimum of ``arg`` in sort-key order within the partition.

    Example: ``select(p.name, cummin_asc(p.score, p.age).alias("lowest_so_far")).to_df()``
    """
    return _refuse_windows_within(CumulativeExpression("min", arg, sort_keys))


def sum_over(arg) -> WindowAggExpression:
    """Sum of ``arg`` over the whole partition, on every row.

    Example: ``select(p.name, sum_over(p.score).per(p.city).alias("city_total")).to_df()``
    """
    reject_non_numeric_property(arg, "sum_over")
    return _refuse_windows_within(WindowAggExpression("sum", arg))


def avg_over(arg) -> WindowAggExpression:
    """Mean of ``arg`` over the whole partition, on every row.

    Example: ``select(p.name, avg_over(p.score).per(p.city).alias("city_mean")).to_df()``
    """
    reject_non_numeric_property(arg, "avg_over")
    return _refuse_windows_within(WindowAggExpression("avg", arg))


def min_over(arg) -> WindowAggExpression:
    """Smallest ``arg`` of the whole partition, on every row.

    Example: ``select(p.name, min_over(p.age).per(p.city).alias("city_youngest")).to_df()``
    """
    return _refuse_windows_within(WindowAggExpression("min", arg))


def max_over(arg) -> WindowAggExpression:
    """Largest ``arg`` of the whole partition, on every row.

    Example: ``select(p.name, max_over(p.age).per(p.city).alias("city_oldest")).to_df()``
    """
    return _refuse_windows_within(WindowAggExpression("max", arg))


def count_over(arg=None) -> WindowAggExpression:
    """Number of values of ``arg`` (rows when omitted) in the partition, on every row.

    Example: ``select(p.name, count_over(p).per(p.city).alias("city_size")).to_df()``
    """
    return _refuse_windows_within(WindowAggExpression("count", arg))


def lag(arg, *sort_keys, offset=1, default=None) -> LagLeadExpression:
    """The value of ``arg`` ``offset`` rows earlier in sort-key order.

    Example: ``select(p.name, lag(p.score, p.age).alias("previous_score")).to_df()``
    """
    return _refuse_windows_within(LagLeadExpression("lag", arg, sort_keys, offset, default))


def lead(arg, *sort_keys, offset=1, default=None) -> LagLeadExpression:
    """The value of ``arg`` ``offset`` rows later in sort-key order.

    Example: ``select(p.name, lead(p.score, p.age).alias("next_score")).to_df()``
    """
    return _refuse_windows_within(LagLeadExpression("lead", arg, sort_keys, offset, default))


def _reject_bare_concept_grouping_arg(func_name, cols):
    for c in cols:
        if isinstance(c, (Concept, ConceptReference)):
            raise TypeError(
                f"{func_name}() requires a specific property, not a bare concept "
                f"reference like {c!r} -- pass the column directly instead, e.g. "
                f"{func_name}(SomeConcept.some_property)."
            )


def grouping(*cols) -> FunctionCallExpression:
    """GROUPING bitmask of the given rollup columns: 1 on a row that totals over the column.

    Example: ``select(p.city, grouping(p.city).alias("is_total"), count(p).alias("n")).rollup(p.city).to_df()``
    """
    _reject_bare_concept_grouping_arg("grouping", cols)
    return FunctionCallExpression("grouping", list(cols))


def grouping_id(*cols) -> FunctionCallExpression:
    """GROUPING_ID bitmask of the given rollup columns: a bit per column, set where the row totals over it.

    Example: ``select(p.city, p.name, grouping_id(p.city, p.name).alias("level"),
    count(p).alias("n")).rollup(p.city, p.name).to_df()``
    """
    _reject_bare_concept_grouping_arg("grouping_id", cols)
    return FunctionCallExpression("grouping_id", list(cols))


def median(*args) -> AggregateExpression:
    """Median of the last argument's values.

    Example: ``select(median(p.age).alias("median_age")).to_df()``
    """
    return _aggregate("MEDIAN", args)


def mode(*args) -> AggregateExpression:
    """Most frequent of the last argument's values.

    Example: ``select(p.city, mode(p.age).per(p.city).alias("most_common_age")).to_df()``
    """
    return _aggregate("MODE", args)


def entropy(*args) -> AggregateExpression:
    """Entropy of the last argument's values.

    Example: ``select(p.city, entropy(p.age).per(p.city).alias("entropy")).to_df()``
    """
    return _aggregate("ENTROPY", args)


def stddev_pop(*args) -> AggregateExpression:
    """Population standard deviation of the last argument's values.

    Example: ``select(p.city, stddev_pop(p.age).per(p.city).alias("sd")).to_df()``
    """
    return _aggregate("STDDEV_POP", args)


def var_pop(*args) -> AggregateExpression:
    """Population variance of the last argument's values.

    Example: ``select(p.city, var_pop(p.age).per(p.city).alias("var")).to_df()``
    """
    return _aggregate("VAR_POP", args)


def var_samp(*args) -> AggregateExpression:
    """Sample variance of the last argument's values.

    Example: ``select(p.city, var_samp(p.age).per(p.city).alias("var")).to_df()``
    """
    return _aggregate("VAR_SAMP", args)


def approx_count_distinct(*args) -> AggregateExpression:
    """Approximate number of distinct values of the last argument.

    Example: ``select(approx_count_distinct(p.city).alias("cities")).to_df()``
    """
    return _aggregate("APPROX_COUNT_DISTINCT", args)


register_std_classes(PerBuilder=PerBuilder, SortKey=SortKey, TopExpression=TopExpression)
