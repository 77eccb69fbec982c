"""Host-side finishing of fetched rows, and the ``|`` case-when chain.

The compiled SQL of a ranked or top-k query can carry one synthetic column
per sort key (``__sort_key_<i>``) and per grouping expression
(``__group_key_<n+j>``) of the ranking or top-k expression that the compile
pre-passes chose (``_synthetic_key_source`` names it). The host re-applies
the ordering, the ranking and the per-group cut from those columns, then
drops every ``__`` column: ``post_process_frame`` does it with whole-column
operations on the DataFrame DuckDB returned (the road of ``Query.to_df``),
``post_process_results`` on a list of JSON records, with the same answer.

The case-when chain lives here too: ``where(a).select(x) | where(b).select(y)
| 0`` is one flat ``_CaseChain`` whose first applicable arm gives the value.
"""

import kelvo_duckdb.hooks as hooks
from kelvo_duckdb.expression import AliasedExpression, BaseExpression, DistinctExpression  # noqa: F401
from kelvo_duckdb.std.aggregates import RankExpression, TopExpression
from kelvo_duckdb.expression import PropertyReference
from kelvo_duckdb.aggregate_expression import AggregateExpression
from kelvo_duckdb.compiler.utils import extract_variables, is_aggregate_or_window_shaped

_SYNTHETIC_PREFIX = "__"
_SORT_KEY_PREFIX = "__sort_key_"
_GROUP_KEY_PREFIX = "__group_key_"


# ---------------------------------------------------------------------------
# Detection
# ---------------------------------------------------------------------------

def _rank_class():
    return RankExpression


def _top_class():
    return TopExpression


def _detect_rank_and_top(query):
    """The rank projections ``[(expr, alias_name)]`` and the top filters of ``query``."""
    RankExpression = _rank_class()
    TopExpression = _top_class()
    rank_projs = []
    for i, projection in enumerate(getattr(query, "projections", None) or []):
        examined = projection.expr if isinstance(projection, AliasedExpression) else projection
        if isinstance(examined, RankExpression):
            if isinstance(projection, AliasedExpression):
                name = projection.alias_name
            else:
                name = "rank_" + str(i)
            rank_projs.append((examined, name))
    top_filters = [f for f in (getattr(query, "filters", None) or []) if isinstance(f, TopExpression)]
    return rank_projs, top_filters


def _needs_python_postprocess(query):
    """True when the rows must pass ``post_process_results`` (rank projection or top filter)."""
    rank_projs, top_filters = _detect_rank_and_top(query)
    return bool(rank_projs or top_filters)


# ---------------------------------------------------------------------------
# Post-processing
# ---------------------------------------------------------------------------

def _strip_synthetic(records):
    for record in records:
        doomed = [key for key in record if isinstance(key, str) and key.startswith(_SYNTHETIC_PREFIX)]
        for key in doomed:
            del record[key]


def _resolve_limit(top, params):
    """The row count of a top filter: an int, None (no limit) or a bound parameter."""
    limit = getattr(top, "limit", None)
    if limit is None or type(limit).__name__ != "Parameter":
        return limit
    name = limit.name
    if params is not None and name in params:
        value = params[name]
        if isinstance(value, bool) or not isinstance(value, int) or value < 0:
            raise ValueError(
                f"top(...)/bottom(...) limit parameter {name!r} must be bound to a non-negative "
                f"integer, got {value!r} -- pass params={{{name!r}: <int>}}."
            )
        return value
    raise ValueError(
        f"top(...)/bottom(...) limit is the query parameter {name!r}, but no value was given for it "
        f"-- run the query with to_df(params={{{name!r}: <int>}})."
    )


def _sorted_records(records, names_and_desc):
    """A stable multi-key sort; NULLs last in both directions (DuckDB's default)."""
    ordered = list(records)
    for name, descending in reversed(names_and_desc):
        present = [r for r in ordered if r.get(name) is not None]
        missing = [r for r in ordered if r.get(name) is None]
        present.sort(key=lambda r: r[name], reverse=descending)
        ordered = present + missing
    return ordered


def _partitions(records, group_names):
    """Records grouped by their group-key values, groups in order of first appearance."""
    groups = {}
    order = []
    for record in records:
        key = tuple(record.get(name) for name in group_names)
        bucket = groups.get(key)
        if bucket is None:
            bucket = []
            groups[key] = bucket
            order.append(key)
        bucket.append(record)
    return [groups[k] for k in order]


def _rank_values(func, keys):
    """Per-row values of ranking function ``func`` over key tuples already in rank order."""
    count = len(keys)
    values = []
    competition = 0
    dense = 0
    for p, key in enumerate(keys):
        if p == 0 or key != keys[p - 1]:
            competition = p + 1
            dense += 1
        if func == "dense_rank":
            values.append(dense)
        elif func == "row_number":
            values.append(p + 1)
        elif func == "percent_rank":
            values.append(0.0 if count <= 1 else (competition - 1) / (count - 1))
        elif func == "cume_dist":
            last_peer = p
            while last_peer + 1 < count and keys[last_peer + 1] == key:
                last_peer += 1
            values.append((last_peer + 1) / count)
        else:
            values.append(competition)
    return values


# The key source a caller passes when it does not know which expression the
# compile took the synthetic columns from: the first rank projection, else the
# first top filter.
FIRST_KEY_SOURCE = object()

_WALK_FIELDS = ("expr", "exprs", "arg", "args", "left", "right")
_WALK_STOPS = ("Query", "UnionQuery", "UnionColumnReference", "QueryColumnReference")


def _synthetic_key_source(query):
    """The expression whose keys the compile appends as ``__sort_key_``/``__group_key_`` columns.

    The compile walks the filters, then the projections, through nested
    operands, and keeps the last ranking expression of a projection, else
    the last top filter; this follows the same walk. None when neither exists.
    """
    found = {"RankExpression": None, "TopExpression": None}

    def visit(node, in_projection, depth):
        if node is None or depth > 500:
            return
        if isinstance(node, list):
            for item in node:
                visit(item, in_projection, depth + 1)
            return
        name = type(node).__name__
        if name in _WALK_STOPS or isinstance(node, PropertyReference):
            return
        if name == "RankExpression" and in_projection:
            found[name] = node
        elif name == "TopExpression" and not in_projection:
            found[name] = node
        elif name == "_CaseChain":
            visit(list(node.arms), in_projection, depth + 1)
        for field in _WALK_FIELDS:
            try:
                value = getattr(node, field)
            except AttributeError:
                continue
            visit(value, in_projection, depth + 1)

    for f in getattr(query, "filters", None) or []:
        visit(f, False, 0)
    for p in getattr(query, "projections", None) or []:
        visit(p, True, 0)
    if found["RankExpression"] is not None:
        return found["RankExpression"]
    return found["TopExpression"]


def _choose(rank_projs, top_filters, key_source):
    """(expression giving the sort/group columns, rank alias to rewrite, rank mode, top filter)."""
    top = top_filters[0] if top_filters else None
    if key_source is FIRST_KEY_SOURCE:
        if rank_projs:
            return rank_projs[0][0], rank_projs[0][1], True, top
        return top, None, False, top
    if isinstance(key_source, _rank_class()):
        alias = next((name for expr, name in rank_projs if expr is key_source), None)
        return key_source, alias, True, top
    if isinstance(key_source, _top_class()):
        return key_source, None, False, key_source
    # No synthetic columns were appended: nothing to sort or rank by.
    return None, None, bool(rank_projs), top


def _key_layout(chosen, rank_mode):
    """(sort keys, sort-column names, group-column names, default direction, bottom flag)."""
    sort_keys = list(getattr(chosen, "sort_keys", None) or [])
    n = len(sort_keys)
    g = len(getattr(chosen, "grouping", None) or [])
    sort_names = [_SORT_KEY_PREFIX + str(i) for i in range(n)]
    group_names = [_GROUP_KEY_PREFIX + str(n + j) for j in range(g)]
    if rank_mode:
        return sort_keys, sort_names, group_names, "ASC", False
    return sort_keys, sort_names, group_names, "DESC", getattr(chosen, "kind", "top") == "bottom"


def _rank_func(chosen):
    return str(getattr(chosen, "func", "rank") or "rank").lower()


def post_process_results(query, records, params=None, key_source=FIRST_KEY_SOURCE):
    """Sort, rank and cut ``records`` on the host; removes every ``__`` key.

    ``key_source`` is the expression whose keys produced the synthetic
    columns (see ``_synthetic_key_source``); by default the first rank
    projection, else the first top filter. Only a rank projection that is
    that expression is recomputed, with its own ranking function; other rank
    projections keep the values SQL gave them. A top filter cuts over its own
    order: when a ranking expression supplied the synthetic columns, the SQL
    row order (the top filter's) is kept.
    """
    rank_projs, top_filters = _detect_rank_and_top(query)
    if not rank_projs and not top_filters:
        if records:
            _strip_synthetic(records)
        return records
    if not records:
        return records

    chosen, rank_alias, rank_mode, top = _choose(rank_projs, top_filters, key_source)
    sort_keys, sort_names, group_names, default_direction, bottom = _key_layout(chosen, rank_mode)
    n = len(sort_names)
    first = records[0]

    passes = []
    for i, name in enumerate(sort_names):
        if name not in first:
            continue
        direction = getattr(sort_keys[i], "direction", None) or default_direction
        passes.append((name, (direction == "DESC") != bottom))
    ordered = _sorted_records(records, passes) if passes else list(records)

    if rank_mode:
        groups_present = all(name in first for name in group_names)
        if rank_alias is not None and n >= 1 and all(name in first for name in sort_names) and groups_present:
            func = _rank_func(chosen)
            for part in _partitions(ordered, group_names):
                keys = [tuple(r.get(name) for name in sort_names) for r in part]
                for record, value in zip(part, _rank_values(func, keys)):
                    record[rank_alias] = value
        if top is None:
            records[:] = ordered
        else:
            # The synthetic columns describe the rank, not the top filter: keep
            # the SQL order, which is the top filter's, and cut only what needs
            # no group keys.
            limit = _resolve_limit(top, params)
            if limit is not None and not (getattr(top, "grouping", None) or []):
                del records[limit:]
    else:
        records[:] = ordered
        limit = _resolve_limit(top, params)
        if not (group_names and any(name not in first for name in group_names)):
            kept = []
            for part in _partitions(records, group_names):
                kept.extend(part if limit is None else part[:limit])
            records = kept

    _strip_synthetic(records)
    return records


# ---------------------------------------------------------------------------
# Post-processing of a fetched DataFrame
# ---------------------------------------------------------------------------
#
# The same finishing as ``post_process_results``, done with whole-column
# operations on the frame DuckDB returned, so that ranked and top-k answers
# need not pass through JSON text and one Python step per row.


def _drop_synthetic_columns(df):
    doomed = [c for c in df.columns if isinstance(c, str) and c.startswith(_SYNTHETIC_PREFIX)]
    return df.drop(columns=doomed) if doomed else df


def _sorted_frame(df, names_and_desc):
    """A stable multi-key sort, NULLs last in both directions."""
    names = [name for name, _ in names_and_desc]
    ascending = [not descending for _, descending in names_and_desc]
    return df.sort_values(by=names, ascending=ascending, kind="stable", na_position="last")


def _partition_ids(df, group_names):
    """Per-row partition numbers, numbered in order of first appearance (NULL is a value)."""
    import numpy as np

    if not group_names:
        return np.zeros(len(df), dtype=np.int64)
    return df.groupby(group_names, sort=False, dropna=False).ngroup().to_numpy(dtype=np.int64)


def _positions_in_partition(gid_sorted):
    """0-based position of each row in its partition; rows already grouped by partition."""
    import numpy as np

    idx = np.arange(len(gid_sorted))
    new_part = np.ones(len(gid_sorted), dtype=bool)
    new_part[1:] = gid_sorted[1:] != gid_sorted[:-1]
    part_first = np.maximum.accumulate(np.where(new_part, idx, 0))
    return idx - part_first, new_part, part_first


def _column_changes(column):
    """True where a value differs from the one before it; two NULLs are equal."""
    import pandas as pd

    codes, _ = pd.factorize(column, use_na_sentinel=True)
    return codes[1:] != codes[:-1]


def _rank_column(func, df, sort_names, group_names):
    """Values of ranking function ``func`` for the rows of ``df``, which are in rank order."""
    import numpy as np

    count = len(df)
    gid = _partition_ids(df, group_names)
    perm = np.argsort(gid, kind="stable")
    gid_sorted = gid[perm]
    pos, new_part, part_first = _positions_in_partition(gid_sorted)
    starts = new_part.copy()
    if count > 1:
        for name in sort_names:
            starts[1:] |= _column_changes(df[name].take(perm))
    idx = np.arange(count)
    competition = np.maximum.accumulate(np.where(starts, idx, 0)) - part_first + 1
    if func == "dense_rank":
        runs = np.cumsum(starts)
        values = runs - runs[part_first] + 1
    elif func == "row_number":
        values = pos + 1
    elif func in ("percent_rank", "cume_dist"):
        sizes = np.bincount(gid_sorted)[gid_sorted]
        if func == "percent_rank":
            with np.errstate(divide="ignore", invalid="ignore"):
                values = np.where(sizes <= 1, 0.0, (competition - 1) / np.maximum(sizes - 1, 1))
        else:
            runs = np.cumsum(starts)
            run_sizes = np.bincount(runs)[runs]
            values = (competition - 1 + run_sizes) / sizes
    else:
        values = competition
    out = np.empty(count, dtype=values.dtype)
    out[perm] = values
    return out


def _cut_frame(df, group_names, limit):
    """The first ``limit`` rows of each partition, partitions contiguous in order of first row."""
    import numpy as np

    if not group_names:
        return df if limit is None else df.iloc[:limit]
    gid = _partition_ids(df, group_names)
    perm = np.argsort(gid, kind="stable")
    if limit is not None:
        pos, _, _ = _positions_in_partition(gid[perm])
        perm = perm[pos < limit]
    return df.iloc[perm]


def post_process_frame(query, df, params=None, key_source=FIRST_KEY_SOURCE):
    """``post_process_results`` over a DataFrame: the finished frame, without ``__`` columns.

    Rows, their order and the values written are those ``post_process_results``
    gives for the same rows as records; the index of the result is 0..n-1.
    When the frame carries no synthetic sort or group column (the compiled
    statement ordered, ranked and cut by itself) nothing but the column drop
    and, for an ungrouped top filter, a slice of the first k rows happens.
    """
    rank_projs, top_filters = _detect_rank_and_top(query)
    if (not rank_projs and not top_filters) or len(df) == 0:
        return _drop_synthetic_columns(df)

    chosen, rank_alias, rank_mode, top = _choose(rank_projs, top_filters, key_source)
    sort_keys, sort_names, group_names, default_direction, bottom = _key_layout(chosen, rank_mode)
    present = set(c for c in df.columns if isinstance(c, str))
    import pandas as pd

    if not isinstance(df.index, pd.RangeIndex) or df.index.start != 0 or df.index.step != 1:
        df = df.reset_index(drop=True)

    passes = []
    for i, name in enumerate(sort_names):
        if name not in present:
            continue
        direction = getattr(sort_keys[i], "direction", None) or default_direction
        passes.append((name, (direction == "DESC") != bottom))
    ordered = _sorted_frame(df, passes) if passes else df

    if rank_mode:
        groups_present = all(name in present for name in group_names)
        if rank_alias is not None and sort_names and all(n in present for n in sort_names) and groups_present:
            values = _rank_column(_rank_func(chosen), ordered, sort_names, group_names)
            ordered = ordered.copy(deep=False)
            ordered[rank_alias] = values
            if top is not None:
                df = ordered.sort_index(kind="stable")
        if top is None:
            out = ordered
        else:
            out = df
            limit = _resolve_limit(top, params)
            if limit is not None and not (getattr(top, "grouping", None) or []):
                out = out.iloc[:limit]
    else:
        limit = _resolve_limit(top, params)
        out = ordered
        if not (group_names and any(name not in present for name in group_names)):
            out = _cut_frame(ordered, group_names, limit)

    out = _drop_synthetic_columns(out)
    if not (isinstance(out.index, pd.RangeIndex) and out.index.start == 0 and out.index.step == 1):
        out = out.reset_index(drop=True)
    return out


def finishing_cut(query, columns, key_source=FIRST_KEY_SOURCE):
    """What ``post_process_frame`` does to a non-empty frame with ``columns`` beyond keeping rows.

    ``(True, n)`` when it keeps the first ``n`` rows (every row for None) as
    they stand: no synthetic column came back, so nothing is sorted, ranked
    or cut per group. ``(False, None)`` when the frame needs the whole work.
    """
    rank_projs, top_filters = _detect_rank_and_top(query)
    if any(isinstance(c, str) and c.startswith(_SYNTHETIC_PREFIX) for c in columns):
        return False, None
    if not rank_projs and not top_filters:
        return True, None
    chosen, _rank_alias, rank_mode, top = _choose(rank_projs, top_filters, key_source)
    _sort_keys, _sort_names, group_names, _direction, _bottom = _key_layout(chosen, rank_mode)
    if rank_mode:
        # Ranks are recomputed from the sort-key columns only, which are absent.
        if top is None or (getattr(top, "grouping", None) or []):
            return True, None
        return True, _resolve_limit(top, None)
    if group_names:
        # The group-key columns are absent: no per-group cut.
        return True, None
    return True, _resolve_limit(top, None)


# ---------------------------------------------------------------------------
# The | case-when chain
# ---------------------------------------------------------------------------

def _to_case_arm(x):
    """A carrier arm for a query operand of ``|``; any other operand unchanged."""
    if not isinstance(x, hooks.query_class.resolve()):
        return x
    if len(x.projections) != 1:
        raise ValueError("`|` case-when arms must select() exactly one value")
    value = x.projections[0]
    if type(value) is AggregateExpression and value.func and not value._per:
        # An aggregate arm is computed over the query's rows: its filters join the aggregate's own.
        own = AggregateExpression.__new__(AggregateExpression)
        own.__dict__.update(value.__dict__)
        own._per = []
        own._filters = list(value._filters) + list(x.filters)
        return own
    carrier = AggregateExpression.__new__(AggregateExpression)
    carrier.func = ""
    carrier.arg = x.projections[0]
    carrier._per = []
    carrier._filters = []
    carrier.where(*x.filters)
    return carrier


def _case_arms(left, right, build):
    """The arms ``build`` makes of ``left | right``. A query arm selecting none or several values is refused
    with a note naming this ``|`` and saying what to write instead."""
    try:
        return build()
    except ValueError as exc:
        query_class = hooks.query_class.resolve()
        refused = next((x for x in (left, right) if isinstance(x, query_class) and len(x.projections) != 1), None)
        if refused is None:
            raise
        count = len(refused.projections)
        exc.add_note(
            f"In {left!r} | {right!r}, the query {refused!r} selects "
            + ("nothing" if not count else f"{count} values") + ": beside a query, `|` gives each row the "
            "value of the first arm whose query's conditions hold on it (m.where(c1).select(x) | "
            "m.where(c2).select(y) | 0); it is no `or` of conditions. For such a value, select one in the query: "
            ".select(v). To keep or count the rows where one condition or another holds, join the conditions "
            "themselves with `|`, in a query's or an aggregate's where(...): m.where((o.id > 10) | (o.id == 1)), "
            "count(o).where((o.id > 10) | (o.id == 1))."
        )
        raise


def _case_chain_arm_value(arm):
    """The value of an arm: a carrier's ``arg``, any other arm itself."""
    if type(arm).__name__ == "AggregateExpression" and not getattr(arm, "func", None):
        return arm.arg
    return arm


_MIXED_CHAIN_MESSAGE = (
    "a `|` chain can't mix an aggregate arm (e.g. count(...)/sum(...)) with another arm that reads a "
    "plain per-row column -- the aggregate arm collapses to one row per group, the other arm is one "
    "row per input row, and there's no way to reconcile them in the same chain. Wrap the other arm "
    "in an aggregate too (e.g. count(...)), or move the aggregate comparison outside the `|` chain "
    "entirely."
)


def _validate_case_chain_arms(arms):
    """Refuse a chain that mixes an aggregate arm with an arm reading a per-row variable."""
    values = [_case_chain_arm_value(arm) for arm in arms]
    shaped = [is_aggregate_or_window_shaped(v) for v in values]
    if not any(shaped):
        return
    for value, is_shaped in zip(values, shaped):
        if is_shaped:
            continue
        referenced = set()
        extract_variables(value, referenced)
        if referenced:
            raise ValueError(_MIXED_CHAIN_MESSAGE)


class _CaseChain(BaseExpression):
    """A flattened chain of ``|``-combined case-when arms (first arm that holds wins)."""

    def __init__(self, arms):
        _validate_case_chain_arms(arms)
        self.arms = arms

    @staticmethod
    def _arms_of(other):
        if isinstance(other, _CaseChain):
            return other.arms
        return [_to_case_arm(other)]

    def __or__(self, other):
        return _CaseChain(_case_arms(self, other, lambda: list(self.arms) + _CaseChain._arms_of(other)))

    def __ror__(self, other):
        return _CaseChain(_case_arms(other, self, lambda: _CaseChain._arms_of(other) + list(self.arms)))

    def __repr__(self):
        return " | ".join(repr(a) for a in self.arms)
