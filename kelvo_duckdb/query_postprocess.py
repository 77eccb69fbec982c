"""Host-side finishing of fetched rows, and the ``|`` case-when chain.

Ranked and top-k queries can come back as JSON records: the compiled SQL
carries one synthetic column per sort key (``__sort_key_<i>``) and per
grouping expression (``__group_key_<n+j>``) of the ranking or top-k
expression that the compile pre-passes chose, and ``post_process_results``
re-applies the ordering, the ranking and the per-group cut from those
columns before dropping every ``__`` key.

The case-when chain lives here too: ``where(a).select(x) | where(b).select(y)
| 0`` is one flat ``_CaseChain`` whose first applicable arm gives the value.
"""

from kelvo_duckdb.expression import AliasedExpression, BaseExpression, DistinctExpression  # noqa: F401

_SYNTHETIC_PREFIX = "__"
_SORT_KEY_PREFIX = "__sort_key_"
_GROUP_KEY_PREFIX = "__group_key_"


# ---------------------------------------------------------------------------
# Detection
# ---------------------------------------------------------------------------

def _rank_class():
    from kelvo_duckdb.std.aggregates import RankExpression

    return RankExpression


def _top_class():
    from kelvo_duckdb.std.aggregates import TopExpression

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


def post_process_results(query, records, params=None):
    """Sort, rank and cut ``records`` on the host; removes every ``__`` key.

    Only the expression whose keys produced the synthetic columns (the first
    rank projection, else the first top filter) is recomputed, with its own
    ranking function; other rank projections keep the values SQL gave them.
    A top filter cuts over its own order: when a rank projection supplied
    the synthetic columns, the SQL row order (the top filter's) is kept.
    """
    rank_projs, top_filters = _detect_rank_and_top(query)
    if not rank_projs and not top_filters:
        if records:
            _strip_synthetic(records)
        return records
    if not records:
        return records

    top = top_filters[0] if top_filters else None
    if rank_projs:
        chosen, rank_alias = rank_projs[0]
        default_direction, bottom = "ASC", False
    else:
        chosen, rank_alias = top, None
        default_direction, bottom = "DESC", getattr(top, "kind", "top") == "bottom"

    sort_keys = list(getattr(chosen, "sort_keys", None) or [])
    n = len(sort_keys)
    g = len(getattr(chosen, "grouping", None) or [])
    sort_names = [_SORT_KEY_PREFIX + str(i) for i in range(n)]
    group_names = [_GROUP_KEY_PREFIX + str(n + j) for j in range(g)]
    first = records[0]

    passes = []
    for i, name in enumerate(sort_names):
        if name not in first:
            continue
        direction = getattr(sort_keys[i], "direction", None) or default_direction
        passes.append((name, (direction == "DESC") != bottom))
    ordered = _sorted_records(records, passes) if passes else list(records)

    if rank_alias is not None:
        groups_present = all(name in first for name in group_names)
        if n >= 1 and all(name in first for name in sort_names) and groups_present:
            func = str(getattr(chosen, "func", "rank") or "rank").lower()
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
# The | case-when chain
# ---------------------------------------------------------------------------

def _to_case_arm(x):
    """A carrier arm for a query operand of ``|``; any other operand unchanged."""
    from kelvo_duckdb.query import Query

    if not isinstance(x, Query):
        return x
    from kelvo_duckdb.aggregate_expression import AggregateExpression

    if len(x.projections) != 1:
        raise ValueError("`|` case-when arms must select() exactly one value")
    carrier = AggregateExpression.__new__(AggregateExpression)
    carrier.func = ""
    carrier.arg = x.projections[0]
    carrier._per = []
    carrier._filters = []
    carrier.where(*x.filters)
    return carrier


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
    from kelvo_duckdb.compiler.utils import extract_variables, is_aggregate_or_window_shaped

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
        return _CaseChain(list(self.arms) + _CaseChain._arms_of(other))

    def __ror__(self, other):
        return _CaseChain(_CaseChain._arms_of(other) + list(self.arms))

    def __repr__(self):
        return " | ".join(repr(a) for a in self.arms)
