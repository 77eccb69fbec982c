"""Split of per()-grouped aggregates over concept variables that nothing joins.

``select(distinct(c.name, count(o).per(c), count(t).per(c)))`` compiled as one
statement joins the orders and the tickets of each customer with each other,
so every count comes back multiplied by the other's group size. The split
runs one sub-query per group of joined private variables and merges the
frames on the per() keys themselves (read into columns of their own), so two
groups that project the same values stay apart. It declines (returns None) for every
other shape, and the caller compiles the query as it stands.
"""

import re

from kelvo_duckdb.expression import AliasedExpression, DistinctExpression, PropertyReference
from kelvo_duckdb.concept import Concept
from kelvo_duckdb.concept_helpers import ConceptReference
from kelvo_duckdb.compiler.utils import extract_variables
from kelvo_duckdb.query import Query

__all__ = ["split_multi_ref_aggregate_query"]


# ---------------------------------------------------------------------------
# Grouping-key signatures and projection aliases
# ---------------------------------------------------------------------------


def _identity_columns(concept):
    identify_by = getattr(concept, "identify_by", None) if concept is not None else None
    return sorted(identify_by) if identify_by else []


def _per_key_signature(per_args):
    """A comparable signature of one aggregate's per() arguments.

    A concept, any reference to it, and its single identity column give one
    key; any other property gives a key of its owner and name; anything else
    is equal only to the same node.
    """
    keys = []
    for p in per_args:
        concept = None
        if isinstance(p, ConceptReference):
            concept = p.concept
        elif isinstance(p, Concept):
            concept = p
        if concept is not None:
            keys.append((id(concept), "concept", tuple(_identity_columns(concept))))
            continue
        if isinstance(p, PropertyReference):
            owner = p.concept_ref
            if isinstance(owner, ConceptReference):
                owner = owner.concept
            columns = _identity_columns(owner)
            if len(columns) == 1 and columns[0] == p.name:
                keys.append((id(owner), "concept", tuple(columns)))
            else:
                keys.append((id(owner) if owner is not None else None, "prop", p.name))
            continue
        keys.append(("raw", id(p)))
    return tuple(keys)


def _is_aggregate_projection(proj, agg_ids):
    """True when ``proj`` is one of the accepted aggregates, under any number of aliases."""
    while True:
        if type(proj).__name__ == "AggregateExpression":
            return id(proj) in agg_ids
        if isinstance(proj, AliasedExpression):
            proj = proj.expr
            continue
        return False


def _collect_aliases(exprs):
    """Alias names of the projection items ``exprs``, by the identity of the alias node."""
    aliases = {}
    for item in exprs:
        if isinstance(item, AliasedExpression):
            aliases[id(item)] = item.alias_name
        elif isinstance(item, DistinctExpression):
            for x in item.exprs:
                if isinstance(x, AliasedExpression):
                    aliases[id(x)] = x.alias_name
    return aliases


# ---------------------------------------------------------------------------
# Parameter pruning
# ---------------------------------------------------------------------------

_STRING_LITERAL_RE = re.compile(r"'(?:[^']|'')*'")


def _params_referenced_in_sql(sql, params):
    """The entries of ``params`` whose ``$name`` placeholder occurs in ``sql`` outside string literals."""
    if not params:
        return params
    text = _STRING_LITERAL_RE.sub("", sql)
    used = {}
    for name, value in params.items():
        if re.search(r"\$" + re.escape(str(name)) + r"\b", text):
            used[name] = value
    return used


# ---------------------------------------------------------------------------
# The split
# ---------------------------------------------------------------------------


def _is_concept(node):
    return isinstance(node, (Concept, ConceptReference))


def _is_count_like(aggregate):
    return str(getattr(aggregate, "func", "")).upper().startswith("COUNT")


def _variable_ids(nodes):
    found = set()
    for node in nodes:
        extract_variables(node, found)
    return {id(v) for v in found}


class _Components:
    """Union-find over variable identities."""

    def __init__(self):
        self.parent = {}

    def find(self, x):
        self.parent.setdefault(x, x)
        root = x
        while self.parent[root] != root:
            root = self.parent[root]
        while self.parent[x] != root:
            self.parent[x], x = root, self.parent[x]
        return root

    def union_all(self, ids):
        ids = list(ids)
        for a, b in zip(ids, ids[1:]):
            ra, rb = self.find(a), self.find(b)
            if ra != rb:
                self.parent[ra] = rb


def split_multi_ref_aggregate_query(query, params=None):
    """The DataFrame of ``query`` computed one joined group of aggregates at a time, or None.

    Applies to two or more aggregates grouped by the same per() keys whose
    private variables (those of the argument outside the grouping keys) fall
    into two or more groups that no filter connects. Every filter that
    touches the private variables of one group goes to that group's
    sub-query; a filter connecting two groups makes them one group, so no
    filter is ever dropped.
    """
    projections = list(query.projections)
    was_distinct = len(projections) == 1 and isinstance(projections[0], DistinctExpression)
    top_level = list(projections[0].exprs) if was_distinct else projections

    scalar_agg_items, agg_items = [], []
    for item in top_level:
        inner = item.expr if isinstance(item, AliasedExpression) else item
        if type(inner).__name__ != "AggregateExpression":
            continue
        if getattr(inner, "_per", None):
            agg_items.append((item, inner))
        else:
            scalar_agg_items.append((item, inner))
    if len(agg_items) < 2:
        return None

    aggs = [a for _, a in agg_items]
    signature = _per_key_signature(aggs[0]._per)
    if any(_per_key_signature(a._per) != signature for a in aggs[1:]):
        return None

    # Equal signatures may still name the key through different variables;
    # then the key columns could not be read in every sub-query.
    key_ids = _variable_ids(aggs[0]._per)
    if any(_variable_ids(a._per) != key_ids for a in aggs[1:]):
        return None

    # Everything an aggregate reads besides the keys lies in one row scope.
    subject_sets = []
    components = _Components()
    for a in aggs:
        private = _variable_ids([a.arg] + list(getattr(a, "_filters", None) or [])) - key_ids
        subject_sets.append(frozenset(private))
        components.union_all(private)
    filter_ids = []
    for f in query.filters:
        ids = _variable_ids([f]) - key_ids
        filter_ids.append(ids)
        components.union_all(ids)
    determined = _key_determined(list(query.filters) + [a.arg for a in aggs], key_ids)

    roots = []
    for s in subject_sets:
        if s:
            root = components.find(next(iter(s)))
            if root not in roots:
                roots.append(root)
    if len(roots) < 2:
        return None

    agg_ids = {id(a) for a in aggs} | {id(a) for _, a in scalar_agg_items}
    non_agg_projections = [p for p in top_level if not _is_aggregate_projection(p, agg_ids)]
    if not non_agg_projections:
        return None
    # A projected column must be read through the grouping keys alone (a column of a
    # private variable would be repeated per row of its own group).
    for p in non_agg_projections:
        if _variable_ids([p]) - key_ids:
            return None

    clusters = {root: [] for root in roots}
    for (item, _), s in zip(agg_items, subject_sets):
        root = components.find(next(iter(s))) if s else roots[0]
        clusters[root].append(item)

    return _run_split(
        query, params, was_distinct, top_level, scalar_agg_items, clusters, roots,
        non_agg_projections, filter_ids, components, key_ids, list(aggs[0]._per), determined,
    )


def _key_determined(nodes, key_ids):
    """Identities of the variables that single-valued steps from the grouping keys reach.

    ``c.city.pop`` reads the city of ``c``: one city per key, so a filter on it restricts
    the key itself and holds in every sub-query.
    """
    found = set()
    for node in nodes:
        extract_variables(node, found)
    determined = set(key_ids)
    grew = True
    while grew:
        grew = False
        for v in found:
            if id(v) in determined:
                continue
            path = getattr(v, "__dict__", {}).get("relationship_path")
            if type(path).__name__ != "PropertyReference":
                continue
            owner = path.__dict__.get("concept_ref")
            if type(path.__dict__.get("prop_obj")).__name__ == "Property" and id(owner) in determined:
                determined.add(id(v))
                grew = True
    return determined


def _run_split(query, params, was_distinct, top_level, scalar_agg_items, clusters, roots,
               non_agg_projections, filter_ids, components, key_ids, per_args, determined):
    import pandas as pd


    alias_of = _collect_aliases(top_level)
    # The rows of the sub-queries are matched on the grouping keys themselves (two groups may
    # project the same values: two customers of one name), read into columns of their own.
    taken = set(alias_of.values())
    per_aliases = []
    for i in range(len(per_args)):
        alias = _unique("_split_per_" + str(i), taken)
        taken.add(alias)
        per_aliases.append(alias)
    per_projections = [AliasedExpression(p, a) for p, a in zip(per_args, per_aliases)]
    key_aliases, key_projections = [], []
    for i, p in enumerate(non_agg_projections):
        if id(p) in alias_of:
            key_aliases.append(alias_of[id(p)])
            key_projections.append(p)
        else:
            alias = "_split_key_" + str(i)
            alias_of[id(p)] = alias
            key_aliases.append(alias)
            key_projections.append(AliasedExpression(p, alias))

    def filters_for(root):
        chosen = []
        for f, ids in zip(query.filters, filter_ids):
            if not ids or ids <= determined:
                chosen.append(f)
                continue
            owner = components.find(next(iter(ids)))
            if owner == root or owner not in clusters:
                chosen.append(f)
        return chosen

    def run(sub):
        if params:
            used = _params_referenced_in_sql(sub.to_sql(), params)
            return sub.to_df(used if used else None)
        return sub.to_df()

    names = list(key_aliases)
    count_like = set()
    dtypes = {}
    merged = None
    for root in roots:
        items = clusters[root]
        sub = Query(query.model, filters_for(root))
        sub_projections = per_projections + list(key_projections) + list(items)
        if was_distinct:
            sub.select(DistinctExpression(sub_projections))
        else:
            sub.select(*sub_projections)
        frame = run(sub)
        renamed = {}
        for item, column in zip(items, list(frame.columns)[len(per_aliases) + len(key_aliases):]):
            name = _unique(alias_of.get(id(item), column), names)
            names.append(name)
            alias_of[id(item)] = name
            renamed[column] = name
            inner = item.expr if isinstance(item, AliasedExpression) else item
            if _is_count_like(inner):
                count_like.add(name)
        frame = frame.rename(columns=renamed)
        for name in renamed.values():
            dtypes[name] = frame[name].dtype
        merged = frame if merged is None else _merge_on_keys(merged, frame, per_aliases, key_aliases)
    for name, dtype in dtypes.items():
        _restore_column(merged, name, dtype, name in count_like)

    for i, (item, aggregate) in enumerate(scalar_agg_items):
        alias = alias_of.get(id(item))
        if alias is None:
            alias = "_split_scalar_" + str(i)
        alias = _unique(alias, names)
        names.append(alias)
        alias_of[id(item)] = alias
        projection = AliasedExpression(item.expr if isinstance(item, AliasedExpression) else item, alias)
        sub = Query(query.model, _scalar_filters(query, aggregate, filter_ids, components, key_ids))
        sub.select(projection)
        scalar_df = run(sub)
        if len(scalar_df) and alias in scalar_df.columns:
            value = scalar_df[alias].iloc[0]
        else:
            value = 0 if _is_count_like(aggregate) else None
        merged[alias] = pd.Series([value] * len(merged), index=merged.index, dtype=(
            scalar_df[alias].dtype if alias in scalar_df.columns and len(scalar_df) else None))

    ordered = [alias_of[id(item)] for item in top_level if id(item) in alias_of]
    ordered = [c for c in ordered if c in merged.columns]
    out = merged[ordered]
    if was_distinct:
        out = out.drop_duplicates()
    return out.reset_index(drop=True)


def _scalar_filters(query, aggregate, filter_ids, components, key_ids):
    """The aggregate's own filters and the query's filters over the aggregate's own variables.

    A query filter belongs to the aggregate when it reads no grouping key and
    lies in the group of joined variables that the aggregate's argument reads.
    """
    own = list(getattr(aggregate, "_filters", None) or [])
    variables = _variable_ids([aggregate.arg] + own) - key_ids
    if not variables:
        return own
    roots = {components.find(v) for v in variables}
    chosen = []
    for f, ids in zip(query.filters, filter_ids):
        if not ids or _variable_ids([f]) & key_ids:
            continue
        if components.find(next(iter(ids))) in roots:
            chosen.append(f)
    return own + chosen


def _unique(name, taken):
    if name not in taken:
        return name
    n = 1
    while f"{name}_{n}" in taken:
        n += 1
    return f"{name}_{n}"


def _merge_on_keys(left, right, per_aliases, key_aliases):
    """``left`` and ``right`` matched on their grouping-key columns; a projected key column
    takes its value from whichever side holds the group."""
    others = {k: k + "\x00right" for k in key_aliases}
    merged = _outer_merge(left, right.rename(columns=others), per_aliases)
    for k, r in others.items():
        filled = merged[k].where(merged[k].notna(), merged[r])
        dtype = left[k].dtype if len(left) else right[k].dtype
        if filled.dtype != dtype and not filled.isna().any():
            try:
                filled = filled.astype(dtype)
            except (TypeError, ValueError):
                pass
        merged[k] = filled
    return merged.drop(columns=list(others.values()))


def _outer_merge(left, right, keys):
    # An empty frame carries untyped key columns; give them the other side's
    # types so that the merge compares like with like.
    if len(right) == 0 and len(left):
        right = right.astype({k: left[k].dtype for k in keys})
    elif len(left) == 0 and len(right):
        left = left.astype({k: right[k].dtype for k in keys})
    return left.merge(right, on=keys, how="outer")


def _restore_column(frame, name, dtype, count_like):
    """Fill a merged column's holes with 0 when it counts, and give it back its own type."""
    import pandas as pd
    from pandas.api import types as ptypes

    column = frame[name]
    if count_like:
        column = column.fillna(0)
    if column.isna().any():
        frame[name] = column
        return
    if ptypes.is_integer_dtype(dtype) or ptypes.is_bool_dtype(dtype):
        column = column.astype(dtype)
    elif count_like and ptypes.is_float_dtype(column.dtype) and bool((column % 1 == 0).all()):
        column = column.astype("int64")
    elif dtype != column.dtype and not ptypes.is_object_dtype(dtype):
        try:
            column = column.astype(dtype)
        except (TypeError, ValueError):
            pass
    frame[name] = column if isinstance(column, pd.Series) else pd.Series(column, index=frame.index)
