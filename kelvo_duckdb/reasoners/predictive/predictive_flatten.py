"""Feature flattening: one wide SQL view of features per root concept.

A root concept and its foreign-key neighbourhood (parents it points at,
children that point at it and, at depth two, the children's children) become
one SELECT with exactly one row per root row: the root's own columns, the
parents' columns, grouped child rollups (counts, numeric statistics, boolean
rates, category shares) and, with a cutoff column, cutoff-aware rollups: per
child one grouped join of the events at or before each root row's cutoff,
each lookback window a filtered aggregate of the same join.

Every name written into SQL goes through ``quote_identifier``; every data
value through a single-quoted literal with its quotes doubled.
"""

import numbers
import unicodedata
import warnings

import duckdb

from kelvo_duckdb.compiler.utils import get_pk_column
from kelvo_duckdb.sql_text import quote_identifier
from kelvo_duckdb.relationship import JoinTable
from kelvo_duckdb.types import Boolean, Date, DateTime, Float, Integer, String
from kelvo_duckdb.statement_results import first_row
from kelvo_duckdb.model_state import concepts_by_name


class FlattenError(Exception):
    """The schema around a root concept cannot be flattened into one table.

    Use the graph neural network estimator for such a schema; retrying the
    same flatten cannot succeed.
    """


_NUMERIC_TYPES = (Integer, Float)
_DATETIME_TYPES = (Date, DateTime)
_NUMERIC_LIST_ELEMENT_PREFIXES = (
    "DOUBLE", "FLOAT", "REAL", "DECIMAL", "HUGEINT", "BIGINT", "INTEGER", "SMALLINT",
    "TINYINT", "UBIGINT", "UINTEGER", "USMALLINT", "UTINYINT",
)
_MAX_MULTI_CATEGORICAL_VALUES = 20
_BOOLEAN_STRING_PAIRS = (("t", "f"), ("true", "false"), ("yes", "no"), ("y", "n"))
_NEAR_CONSTANT_SHARE_THRESHOLD = 0.995
_PREDICTION_COMPANION_PREFIXES = ("GNNPredictions_", "TabICLPredictions_")
# Explanation companions are left out like prediction companions; the
# declaring code marks them, the prefixes catch concepts declared without it.
_EXPLANATION_COMPANION_PREFIXES = (
    "ExplainNode_", "ExplainEdge_", "TabICLExplainFeature_", "TabICLExplainContext_",
)
# Columns the estimators mirror onto a predicted concept's own table.
_MIRRORED_PREDICTION_COLUMNS = (
    "predictions_probs", "predictions_predicted_labels", "predictions_predicted_value",
)
_COMPANION_MARKER = "_kelvo_prediction_companion"


def mark_prediction_companion(concept):
    """Mark ``concept`` as a companion holding predictions or explanations.

    Flattening never takes a marked concept as a neighbour of the concept it
    describes, so a later flatten cannot read an earlier run's results.
    """
    setattr(concept, _COMPANION_MARKER, True)
    return concept


def _sql_string_literal(value):
    return "'" + str(value).replace("'", "''") + "'"


def _unique_name(name, used):
    """``name``, or ``name`` with ``_2``, ``_3``... until unique in ``used``.

    DuckDB compares identifiers without regard to case, so ``used`` holds
    lower-cased names; the chosen name is added to it.
    """
    out, n = name, 1
    while out.lower() in used:
        n += 1
        out = name + "_" + str(n)
    used.add(out.lower())
    return out


def _value_labels(values):
    """Identifier-safe labels of category values, unique without regard to case."""
    used = set()
    return [_unique_name(str(v), used) for v in values]


# ---------------------------------------------------------------- edges


def _is_plain_fk(prop):
    return bool(getattr(prop, "is_concept_to_concept", False)) and not isinstance(
        getattr(prop, "mapped_to", None), JoinTable
    )


def _fk_lives_on_declaring_concept(prop):
    return bool(getattr(prop, "fk_on_source", True))


def _fk_column_name(prop):
    mapping = getattr(prop, "mapped_to", None)
    if mapping is not None:
        return mapping.column_name
    return prop.column_name


def _is_prediction_companion_concept(concept):
    """True for a concept that holds an estimator's predictions or explanations."""
    if getattr(concept, _COMPANION_MARKER, False):
        return True
    name = str(getattr(concept, "_concept_name", ""))
    return name.startswith(_PREDICTION_COMPANION_PREFIXES + _EXPLANATION_COMPANION_PREFIXES)


def _dedupe_edges(edges):
    seen = set()
    kept = []
    for concept, column, via, prop in edges:
        if id(prop) in seen:
            continue
        seen.add(id(prop))
        kept.append((concept, column, via))
    counts = {}
    used = set()
    out = []
    for concept, column, via in kept:
        via = str(via)
        n = counts.get(via, 0) + 1
        counts[via] = n
        name = via if n == 1 else via + "_" + str(n)
        while name.lower() in used:
            n += 1
            name = via + "_" + str(n)
        used.add(name.lower())
        out.append((concept, column, name))
    return out


def _parent_edges(model, root_concept):
    candidates = []
    for key, prop in root_concept.properties.items():
        if _is_plain_fk(prop) and _fk_lives_on_declaring_concept(prop):
            target = concepts_by_name(model).get(getattr(prop, "target_concept_name", None))
            if target is not None and not _is_prediction_companion_concept(target):
                candidates.append((target, _fk_column_name(prop), key, prop))
    root_name = root_concept._concept_name
    for concept in concepts_by_name(model).values():
        if concept is root_concept or _is_prediction_companion_concept(concept):
            continue
        for key, prop in concept.properties.items():
            if (
                _is_plain_fk(prop)
                and not _fk_lives_on_declaring_concept(prop)
                and getattr(prop, "target_concept_name", None) == root_name
            ):
                candidates.append((concept, _fk_column_name(prop), key, prop))
    return _dedupe_edges(candidates)


def _child_edges(model, root_concept):
    candidates = []
    root_name = root_concept._concept_name
    for concept in concepts_by_name(model).values():
        if concept is root_concept or _is_prediction_companion_concept(concept):
            continue
        for key, prop in concept.properties.items():
            if (
                _is_plain_fk(prop)
                and _fk_lives_on_declaring_concept(prop)
                and getattr(prop, "target_concept_name", None) == root_name
            ):
                candidates.append((concept, _fk_column_name(prop), key, prop))
    for key, prop in root_concept.properties.items():
        if _is_plain_fk(prop) and not _fk_lives_on_declaring_concept(prop):
            target = concepts_by_name(model).get(getattr(prop, "target_concept_name", None))
            if target is not None and not _is_prediction_companion_concept(target):
                candidates.append((target, _fk_column_name(prop), key, prop))
    return _dedupe_edges(candidates)


def _has_many_to_many(concept):
    return any(isinstance(getattr(p, "mapped_to", None), JoinTable) for p in concept.properties.values())


def _targeted_by_many_to_many(model, concept):
    for other in concepts_by_name(model).values():
        if other is concept:
            continue
        for prop in other.properties.values():
            if isinstance(getattr(prop, "mapped_to", None), JoinTable) and (
                getattr(prop, "target_concept_name", None) == concept._concept_name
            ):
                return True
    return False


# ---------------------------------------------------------------- columns


def _column_sql_types(model, table_name):
    rows = model.con.execute("DESCRIBE " + quote_identifier(table_name) + ";").fetchall()
    return {row[0]: row[1] for row in rows}


def _list_element_is_numeric(sql_type):
    element = sql_type[:-2].upper()
    return element.startswith(_NUMERIC_LIST_ELEMENT_PREFIXES)


def _is_multi_categorical_sql_type(sql_type):
    return sql_type.endswith("[]") and not _list_element_is_numeric(sql_type)


def _is_embedding_sql_type(sql_type):
    return sql_type.endswith("[]") and _list_element_is_numeric(sql_type)


def _multi_categorical_top_values(model, table_name, column_name):
    """The up to 20 most frequent non-NULL elements, ties broken by value."""
    q_table = quote_identifier(table_name)
    q_col = quote_identifier(column_name)
    sql = (
        "SELECT v FROM " + q_table + ", unnest(" + q_col + ") AS u(v)"
        + " WHERE v IS NOT NULL"
        + " GROUP BY v"
        + " ORDER BY COUNT(*) DESC, v ASC"
        + " LIMIT " + str(_MAX_MULTI_CATEGORICAL_VALUES) + ";"
    )
    return [row[0] for row in model.con.execute(sql).fetchall()]


def _boolean_true_value_for_string_column(model, table_name, column_name, sql_type):
    if str(sql_type).upper() != "VARCHAR":
        return None
    q_table = quote_identifier(table_name)
    q_col = quote_identifier(column_name)
    rows = model.con.execute(
        "SELECT DISTINCT lower(trim(" + q_col + "))" + " FROM " + q_table
        + " WHERE " + q_col + " IS NOT NULL;"
    ).fetchall()
    values = {row[0] for row in rows if row[0] is not None}
    if not values or len(values) > 2:
        return None
    for true_spelling, false_spelling in _BOOLEAN_STRING_PAIRS:
        if values <= {true_spelling, false_spelling}:
            return true_spelling
    return None


def _emit_column_sql(model, table_name, sql_alias, col, out_prefix, sql_type):
    q_alias = quote_identifier(sql_alias)
    q_col = quote_identifier(col)
    out_col = out_prefix + col if out_prefix else col
    if _is_multi_categorical_sql_type(sql_type):
        values = _multi_categorical_top_values(model, table_name, col)
        return [
            "list_contains(" + q_alias + "." + q_col + ", " + _sql_string_literal(value) + ")::INTEGER AS "
            + quote_identifier(out_col + "_is_" + label)
            for value, label in zip(values, _value_labels(values))
        ]
    if _is_embedding_sql_type(sql_type):
        warnings.warn(
            "predictive_flatten: column '" + str(col) + "' on '" + str(table_name) + "' is an embedding ("
            + str(sql_type) + ") -- pruned from TabICL's feature set (no dimensionality-reduction "
            "support yet).",
            UserWarning,
            stacklevel=3,
        )
        return []
    return [q_alias + "." + q_col + " AS " + quote_identifier(out_col)]


def _own_scalar_properties(concept):
    """(name, property) pairs of the concept's own non-FK properties.

    A property object registered under several keys counts once (first key),
    and the prediction columns the estimators mirror onto a concept's table
    are never features: reading them would leak an earlier run's answers.
    """
    seen = set()
    out = []
    for name, prop in concept.properties.items():
        if getattr(prop, "is_concept_to_concept", False):
            continue
        if id(prop) in seen:
            continue
        seen.add(id(prop))
        if str(getattr(prop, "column_name", "")).lower() in _MIRRORED_PREDICTION_COLUMNS:
            continue
        out.append((name, prop))
    return out


# ---------------------------------------------------------------- candidates


def _numeric_agg_properties(concept):
    pk = get_pk_column(concept)
    return [
        (name, prop)
        for name, prop in _own_scalar_properties(concept)
        if prop.target_type in _NUMERIC_TYPES and prop.column_name != pk
    ]


def _rate_agg_properties(model, concept, sql_types=None):
    pk = get_pk_column(concept)
    if sql_types is None:
        sql_types = _column_sql_types(model, concept.table_name)
    out = []
    for name, prop in _own_scalar_properties(concept):
        col = prop.column_name
        if col == pk:
            continue
        if prop.target_type is Boolean:
            out.append((name, prop, None))
            continue
        if prop.target_type is not None and prop.target_type is not String:
            continue
        true_value = _boolean_true_value_for_string_column(model, concept.table_name, col, sql_types.get(col, ""))
        if true_value is not None:
            out.append((name, prop, true_value))
    return out


def _rate_bool_expr_sql(q_col, true_value):
    if true_value is None:
        return "(" + q_col + ")::INTEGER"
    return "(lower(trim(" + q_col + ")) = " + _sql_string_literal(true_value) + ")::INTEGER"


def _top_category_shares(model, table_name, column_name, k, min_category_share):
    q_table = quote_identifier(table_name)
    q_col = quote_identifier(column_name)
    row = first_row(model.con.execute("SELECT COUNT(" + q_col + ") FROM " + q_table + ";"))
    total = row[0] if row else 0
    if not total:
        return []
    # Ties are broken by value, so every computation picks the same values.
    rows = model.con.execute(
        "SELECT " + q_col + ", COUNT(*) FROM " + q_table
        + " WHERE " + q_col + " IS NOT NULL"
        + " GROUP BY " + q_col
        + " ORDER BY COUNT(*) DESC, " + q_col + " ASC LIMIT " + str(int(k))
        + ";"
    ).fetchall()
    qualifying = [(value, count / total) for value, count in rows if count / total >= min_category_share]
    if len(qualifying) < k:
        return []
    return qualifying


def _categorical_agg_properties(model, concept, categorical_topk, min_category_share, sql_types=None,
                                rate_props=None):
    if categorical_topk is None:
        return []
    pk = get_pk_column(concept)
    if sql_types is None:
        sql_types = _column_sql_types(model, concept.table_name)
    if rate_props is None:
        rate_props = _rate_agg_properties(model, concept, sql_types)
    rate_cols = {entry[0] for entry in rate_props}
    out = []
    for name, prop in _own_scalar_properties(concept):
        col = prop.column_name
        if col == pk or name in rate_cols:
            continue
        if prop.target_type is not None and prop.target_type is not String:
            continue
        if str(sql_types.get(col, "")).upper() != "VARCHAR":
            continue
        shares = _top_category_shares(model, concept.table_name, col, categorical_topk, min_category_share)
        if shares:
            out.append((name, prop, shares))
    return out


def _category_share_expr_sql(q_col, value):
    return "(" + q_col + " = " + _sql_string_literal(value) + ")::INTEGER"


def _share_items(categorical_props):
    """(property, value, label) per kept category value, labels unique per column."""
    items = []
    for _name, prop, shares in categorical_props:
        values = [value for value, _share in shares]
        for value, label in zip(values, _value_labels(values)):
            items.append((prop, value, label))
    return items


# ---------------------------------------------------------------- budget


def _column_variability_and_coverage(model, table_name, col):
    q_table = quote_identifier(table_name)
    q_col = quote_identifier(col)
    total, not_null, top_count, ndistinct = first_row(model.con.execute(
        "\nSELECT COUNT(*),\n       COUNT(" + q_col + "),\n       COALESCE((SELECT COUNT(*) FROM " + q_table
        + " WHERE " + q_col + " IS NOT NULL GROUP BY " + q_col + " ORDER BY COUNT(*) DESC LIMIT 1), 0),\n"
        "       COUNT(DISTINCT " + q_col + ")\nFROM " + q_table + ";\n"
    ))
    if not total or not not_null:
        return True, 0.0
    coverage = not_null / total
    if ndistinct <= 1:
        return True, coverage
    return top_count / not_null > _NEAR_CONSTANT_SHARE_THRESHOLD, coverage


def _budgeted_child_agg_properties(model, child_concept, max_columns, sql_types=None):
    numeric = _numeric_agg_properties(child_concept)
    rate = _rate_agg_properties(model, child_concept, sql_types)
    if max_columns is None or len(numeric) + len(rate) <= max_columns:
        return numeric, rate
    pool = [("numeric", item) for item in numeric] + [("rate", item) for item in rate]
    scored = []
    for kind, item in pool:
        near_constant, coverage = _column_variability_and_coverage(
            model, child_concept.table_name, item[1].column_name
        )
        scored.append((kind, item, near_constant, coverage))
    varying = [entry for entry in scored if not entry[2]]
    survivors = varying if varying else scored
    order = {(kind, id(item)): pos for pos, (kind, item, _n, _c) in enumerate(scored)}
    ranked = sorted(survivors, key=lambda e: (-e[3], order[(e[0], id(e[1]))]))
    kept = {(kind, id(item)) for kind, item, _n, _c in ranked[:max_columns]}
    return (
        [item for item in numeric if ("numeric", id(item)) in kept],
        [item for item in rate if ("rate", id(item)) in kept],
    )


# ---------------------------------------------------------------- grandchildren


def _grandchild_rollup_metadata(model, child_concept, max_columns=None):
    meta = []
    for grandchild, gc_fk_col, gc_via in _child_edges(model, child_concept):
        numeric, _rate = _budgeted_child_agg_properties(model, grandchild, max_columns)
        meta.append((gc_via, gc_fk_col, grandchild, numeric))
    return meta


def _grandchild_numeric_aggregate_sql(model, grandchild_concept, fk_column_name, prefix, numeric_props):
    q_table = quote_identifier(grandchild_concept.table_name)
    q_fk = quote_identifier(fk_column_name)
    items = [q_fk + ' AS "join_key"', "COUNT(*) AS " + quote_identifier(prefix + "_count")]
    for _name, prop in numeric_props:
        col = prop.column_name
        q_col = quote_identifier(col)
        for agg in ("MIN", "MAX", "SUM"):
            items.append(agg + "(" + q_col + ") AS " + quote_identifier(prefix + "_" + col + "_" + agg.lower()))
        items.append("COUNT(" + q_col + ") AS " + quote_identifier(prefix + "_" + col + "_navg"))
    return "SELECT " + ", ".join(items) + " FROM " + q_table + " GROUP BY " + q_fk


# ---------------------------------------------------------------- child rollups


def _child_lists(model, child_concept, max_columns, categorical_topk, min_category_share):
    """The numeric, rate and category lists of one child, from one DESCRIBE."""
    sql_types = _column_sql_types(model, child_concept.table_name)
    numeric, rate = _budgeted_child_agg_properties(model, child_concept, max_columns, sql_types)
    categorical = _categorical_agg_properties(
        model, child_concept, categorical_topk, min_category_share, sql_types=sql_types
    )
    return numeric, rate, categorical


def _own_rollup_items(prefix, qualify, numeric_props, rate_props, categorical_props):
    items = []
    for _name, prop in numeric_props:
        col = prop.column_name
        ref = qualify + quote_identifier(col)
        for agg in ("MIN", "MAX", "AVG", "SUM"):
            items.append(agg + "(" + ref + ") AS " + quote_identifier(prefix + "_" + col + "_" + agg.lower()))
    for _name, prop, true_value in rate_props:
        col = prop.column_name
        items.append(
            "AVG(" + _rate_bool_expr_sql(qualify + quote_identifier(col), true_value) + ") AS "
            + quote_identifier(prefix + "_" + col + "_rate")
        )
    for prop, value, label in _share_items(categorical_props):
        col = prop.column_name
        items.append(
            "AVG(" + _category_share_expr_sql(qualify + quote_identifier(col), value) + ") AS "
            + quote_identifier(prefix + "_" + col + "_share_" + label)
        )
    return items


def _child_aggregate_sql(model, child_concept, fk_column_name, prefix, max_columns=None, categorical_topk=None,
                         min_category_share=0.01, numeric_props=None, rate_props=None, categorical_props=None):
    """Grouped rollup of one child per foreign-key value.

    The view assembly hands its own column lists (``numeric_props``,
    ``rate_props``, ``categorical_props``) so both sides name the same
    columns; without them the lists are computed here.
    """
    if numeric_props is None or rate_props is None:
        numeric_props, rate_props = _budgeted_child_agg_properties(model, child_concept, max_columns)
    if categorical_props is None:
        categorical_props = _categorical_agg_properties(model, child_concept, categorical_topk, min_category_share)
    q_table = quote_identifier(child_concept.table_name)
    q_fk = quote_identifier(fk_column_name)
    items = [q_fk + ' AS "join_key"', "COUNT(*) AS " + quote_identifier(prefix + "_count")]
    items += _own_rollup_items(prefix, "", numeric_props, rate_props, categorical_props)
    return "SELECT " + ", ".join(items) + " FROM " + q_table + " GROUP BY " + q_fk


def _child_aggregate_sql_with_grandchildren(model, child_concept, fk_column_name, prefix, grandchild_meta,
                                            max_columns=None, categorical_topk=None, min_category_share=0.01,
                                            numeric_props=None, rate_props=None, categorical_props=None):
    q_table = quote_identifier(child_concept.table_name)
    q_fk = quote_identifier(fk_column_name)
    q_pk = quote_identifier(get_pk_column(child_concept))
    from_text = q_table + " AS __depth2_child"
    nested = []
    for i, (gc_via, gc_fk_col, grandchild, gc_numeric) in enumerate(grandchild_meta):
        gc_prefix = prefix + "_" + str(gc_via)
        gc_sql = _grandchild_numeric_aggregate_sql(model, grandchild, gc_fk_col, gc_prefix, gc_numeric)
        q_alias = quote_identifier("__depth2_gc_" + str(i))
        from_text += (
            " LEFT JOIN (" + gc_sql + ") AS " + q_alias + " ON __depth2_child." + q_pk + " = " + q_alias
            + '."join_key"'
        )
        nested.append((gc_prefix + "_count", "SUM", q_alias))
        for _name, prop in gc_numeric:
            for suffix, combiner in (("min", "MIN"), ("max", "MAX"), ("sum", "SUM"), ("navg", "SUM")):
                nested.append((gc_prefix + "_" + prop.column_name + "_" + suffix, combiner, q_alias))
    if numeric_props is None or rate_props is None:
        numeric_props, rate_props = _budgeted_child_agg_properties(model, child_concept, max_columns)
    if categorical_props is None:
        categorical_props = _categorical_agg_properties(model, child_concept, categorical_topk, min_category_share)
    items = ["__depth2_child." + q_fk + ' AS "join_key"', "COUNT(*) AS " + quote_identifier(prefix + "_count")]
    items += _own_rollup_items(prefix, "__depth2_child.", numeric_props, rate_props, categorical_props)
    for name, combiner, q_alias in nested:
        q_name = quote_identifier(name)
        source = q_alias + "." + q_name
        if combiner == "SUM":
            items.append("SUM(COALESCE(" + source + ", 0)) AS " + q_name)
        else:
            items.append(combiner + "(" + source + ") AS " + q_name)
    return "SELECT " + ", ".join(items) + " FROM " + from_text + " GROUP BY __depth2_child." + q_fk


def _child_cutoff_rollup_sql(root_concept, cutoff_column_name, child_concept, fk_column_name, time_column_name,
                             prefix, windows, numeric_props, rate_props=None, categorical_props=None):
    """Rollup of one child as of each root row's cutoff, one row per root key.

    The child's events are joined to the root rows they point at, keeping
    those whose event time is at or before the row's cutoff (a NULL cutoff
    or event time keeps none), and grouped by the root key. Each lookback
    window adds the same aggregates filtered to the events after the cutoff
    minus the window. One hash join and one grouping per child, whatever
    the number of windows.
    """
    q_root_pk = quote_identifier(get_pk_column(root_concept))
    r, e = '"__cutoff_root".', '"__cutoff_event".'
    q_time = e + quote_identifier(time_column_name)
    q_cut = r + quote_identifier(cutoff_column_name)

    def q(suffix):
        return quote_identifier(prefix + "_" + suffix)

    def aggregates(where, suffix):
        flt = "" if where is None else " FILTER (WHERE " + where + ")"
        out = ["COUNT(*)" + flt + " AS " + q("count" + suffix)]
        for _name, prop in numeric_props:
            c = prop.column_name
            ref = e + quote_identifier(c)
            if where is None:
                out += [fn + "(" + ref + ") AS " + q(c + "_" + fn.lower()) for fn in ("SUM", "MIN", "MAX", "AVG")]
            else:
                out += ["SUM(" + ref + ")" + flt + " AS " + q(c + "_sum" + suffix),
                        "AVG(" + ref + ")" + flt + " AS " + q(c + "_avg" + suffix)]
        for _name, prop, true_value in rate_props or []:
            c = prop.column_name
            out.append("AVG(" + _rate_bool_expr_sql(e + quote_identifier(c), true_value) + ")" + flt + " AS "
                       + q(c + "_rate" + suffix))
        for prop, value, label in _share_items(categorical_props or []):
            c = prop.column_name
            out.append("AVG(" + _category_share_expr_sql(e + quote_identifier(c), value) + ")" + flt + " AS "
                       + q(c + "_share_" + label + suffix))
        return out

    items = [r + q_root_pk + ' AS "join_key"'] + aggregates(None, "")
    for window in windows or []:
        inside = q_time + " > " + q_cut + " - INTERVAL " + _sql_string_literal(window)
        items += aggregates(inside, "_last_" + _window_label(window))
    return (
        "SELECT " + ", ".join(items) + " FROM " + quote_identifier(root_concept.table_name) + ' AS "__cutoff_root"'
        + " JOIN " + quote_identifier(child_concept.table_name) + ' AS "__cutoff_event" ON ' + e
        + quote_identifier(fk_column_name) + " = " + r + q_root_pk + " AND " + q_time + " <= " + q_cut
        + " GROUP BY " + r + q_root_pk
    )


def _asof_rollup_join_sql(q_root_alias, q_root_join_col, root_time_expr_sql, cum_sql, q_agg_alias):
    return (
        "ASOF LEFT JOIN (" + str(cum_sql) + ") AS " + str(q_agg_alias) + " ON " + str(q_root_alias) + "."
        + str(q_root_join_col) + " = " + str(q_agg_alias) + '."join_key" AND ' + str(root_time_expr_sql)
        + " >= " + str(q_agg_alias) + '."__cutoff_time"'
    )


def _window_label(window):
    def keep(ch):
        return unicodedata.category(ch) in ("Lu", "Ll", "Lt", "Lm", "Lo") or unicodedata.numeric(ch, None) is not None

    return "".join(ch for ch in str(window) if keep(ch))


# ---------------------------------------------------------------- support check


def _window_duration_reason(model, window):
    try:
        value = first_row(model.con.execute(
            "SELECT INTERVAL " + _sql_string_literal(window) + " > INTERVAL '0 seconds';"
        ))[0]
    except duckdb.ConversionException:
        return "windows entry " + repr(window) + " could not be parsed as a duration (e.g. '30 days')."
    if value:
        return None
    return (
        "windows entry " + repr(window) + " must be a positive duration (e.g. '30 days') -- zero or negative "
        "durations are not supported."
    )


def _time_override(child_concept, child_time_cols):
    if not child_time_cols:
        return None
    return child_time_cols.get(child_concept._concept_name)


def _child_time_column_reason(child_concept, via_name, child_time_cols):
    override = _time_override(child_concept, child_time_cols)
    name = child_concept._concept_name
    if override is not None:
        prop = child_concept.properties.get(override)
        if prop is None or getattr(prop, "target_type", None) not in _DATETIME_TYPES:
            return (
                "child_time_cols override " + repr(override) + " for " + name
                + " is not a Date/DateTime property on that concept."
            )
        return None
    names = [n for n, p in _own_scalar_properties(child_concept) if p.target_type in _DATETIME_TYPES]
    if len(names) == 1:
        return None
    if not names:
        return (
            name + " (a child via " + str(via_name) + ") has no Date/DateTime column for cutoff-aware rollup -- "
            "pass child_time_cols={...} to name one, or omit cutoff_col."
        )
    return (
        name + " (a child via " + str(via_name) + ") has " + str(len(names)) + " Date/DateTime columns "
        + repr(names) + " -- ambiguous for cutoff-aware rollup; pass child_time_cols={" + repr(name)
        + ": '<name>'} to disambiguate."
    )


def _resolve_child_time_column(child_concept, child_time_cols):
    override = _time_override(child_concept, child_time_cols)
    if override is not None:
        return child_concept.properties[override].column_name
    for _name, prop in _own_scalar_properties(child_concept):
        if prop.target_type in _DATETIME_TYPES:
            return prop.column_name
    return None


def check_flatten_supported(model, root_concept, max_depth=1, cutoff_col=None, child_time_cols=None, windows=None):
    """Every reason why ``root_concept`` cannot be flattened; empty when it can."""
    if max_depth not in (1, 2):
        raise NotImplementedError(
            "predictive_flatten only supports max_depth=1 (direct parents + direct children) or max_depth=2 "
            "(also grandchildren, numeric rollup only) today; deeper multi-hop rollups are future work, not yet "
            "implemented."
        )
    if max_depth == 2 and cutoff_col is not None:
        raise NotImplementedError(
            "predictive_flatten does not yet support max_depth=2 together with cutoff_col -- cutoff-aware "
            "grandchild rollup is future work, not yet implemented."
        )
    reasons = []
    root_name = root_concept._concept_name
    keys = list(root_concept.identify_by or {})
    if len(keys) > 1:
        reasons.append(
            root_name + " has a composite primary key (" + repr(keys) + ") -- flattening only supports a "
            "single-column PK."
        )
    if _has_many_to_many(root_concept):
        reasons.append(
            root_name + " itself has a many-to-many (JoinTable) relationship -- flattening only supports "
            "1:N/N:1 schemas."
        )
    if _targeted_by_many_to_many(model, root_concept):
        reasons.append(
            root_name + " is the target of a many-to-many (JoinTable) relationship declared on another concept "
            "-- flattening only supports 1:N/N:1 schemas."
        )
    for parent, _fk, via in _parent_edges(model, root_concept):
        if parent is root_concept:
            reasons.append(root_name + "." + via + " is a self-referential FK (parent side).")
    children = _child_edges(model, root_concept)
    for child, _fk, via in children:
        if child is root_concept:
            reasons.append(root_name + "." + via + " is a self-referential FK (child side).")
        elif _has_many_to_many(child):
            reasons.append(
                child._concept_name + " (a child of " + root_name + " via " + via + ") has a many-to-many "
                "(JoinTable) relationship -- flattening only supports 1:N/N:1 schemas."
            )
    if max_depth == 2:
        for child, _fk, via in children:
            grandchildren = _child_edges(model, child)
            if not grandchildren:
                continue
            child_name = child._concept_name
            if len(child.identify_by or {}) > 1:
                reasons.append(
                    child_name + " (a child of " + root_name + " via " + via + ") has a composite primary key "
                    "-- depth-2 rollup requires a single-column PK on the child."
                )
                continue
            for grandchild, _gfk, gc_via in grandchildren:
                if grandchild is child:
                    reasons.append(
                        child_name + "." + gc_via + " is a self-referential FK (grandchild side, via "
                        + root_name + "." + via + ")."
                    )
                elif grandchild is root_concept:
                    reasons.append(
                        child_name + "." + gc_via + " (a grandchild edge of " + root_name + " via " + via
                        + ") points back to " + root_name + " itself -- a depth-2 rollup cycle back to root is "
                        "not supported."
                    )
                elif _has_many_to_many(grandchild):
                    reasons.append(
                        grandchild._concept_name + " (a grandchild of " + root_name + " via " + via + "."
                        + gc_via + ") has a many-to-many (JoinTable) relationship -- flattening only supports "
                        "1:N/N:1 schemas."
                    )
    if cutoff_col is not None:
        prop = root_concept.properties.get(cutoff_col)
        if prop is None or getattr(prop, "target_type", None) not in _DATETIME_TYPES:
            reasons.append("cutoff_col=" + repr(cutoff_col) + " is not a Date/DateTime property on " + root_name + ".")
        for child, _fk, via in children:
            reason = _child_time_column_reason(child, via, child_time_cols)
            if reason is not None:
                reasons.append(reason)
    if windows:
        if cutoff_col is None:
            reasons.append(
                "windows requires cutoff_col to also be set -- a lookback window is measured from the cutoff, and "
                "has no effect without one."
            )
        labels = {}
        for window in windows:
            reason = _window_duration_reason(model, window)
            if reason is not None:
                reasons.append(reason)
                continue
            label = _window_label(window)
            if label.lower() in labels:
                reasons.append(
                    "windows entries " + repr(labels[label.lower()]) + " and " + repr(window) + " give the same "
                    "label " + repr(label) + " in feature names -- pass each lookback duration once."
                )
            else:
                labels[label.lower()] = window
    return reasons


# ---------------------------------------------------------------- the view


def _check_settings(call, max_columns, categorical_topk, min_category_share, windows):
    def count_ok(value):
        return value is None or (isinstance(value, numbers.Integral) and not isinstance(value, bool) and value >= 0)

    if not count_ok(max_columns):
        raise ValueError(
            call + ": max_columns must be None (no budget) or a non-negative integer, got " + repr(max_columns)
            + "; write for example max_columns=20."
        )
    if not count_ok(categorical_topk):
        raise ValueError(
            call + ": categorical_topk must be None (no category shares) or a non-negative integer, got "
            + repr(categorical_topk) + "; write for example categorical_topk=5."
        )
    if (
        isinstance(min_category_share, bool)
        or not isinstance(min_category_share, numbers.Real)
        or not 0 <= min_category_share <= 1
    ):
        raise ValueError(
            call + ": min_category_share must be a number from 0 to 1, got " + repr(min_category_share)
            + "; write for example min_category_share=0.01."
        )
    if isinstance(windows, (str, bytes)):
        raise ValueError(
            call + ": windows must be a list of duration texts, got the single text " + repr(windows)
            + "; write windows=[" + repr(windows) + "]."
        )


def _calendar_items(q_source, q_col, out_name):
    return [
        "EXTRACT(" + part + " FROM " + q_source + "." + q_col + ") AS " + quote_identifier(out_name + "_" + part)
        for part in ("year", "month", "dow")
    ]


def _root_column_items(model, root_concept, prop, root_sql_types):
    """The select items one own property of the root contributes to the view."""
    col = prop.column_name
    if prop.target_type in _DATETIME_TYPES:
        return _calendar_items(quote_identifier("root"), quote_identifier(col), col)
    return _emit_column_sql(model, root_concept.table_name, "root", col, "", root_sql_types.get(col, ""))


def root_column_feature_names(model, root_concept, column_name):
    """Names of the view columns made from the root's stored column ``column_name``.

    The column itself when it passes through, its calendar parts for a date,
    one 0/1 column per frequent element for a list. The learners leave every
    one of them out when the column holds the target: a feature derived from
    the label would let a labelled row be predicted from itself.
    """
    names = [column_name]
    root_sql_types = None
    for _name, prop in _own_scalar_properties(root_concept):
        if prop.column_name != column_name or column_name == get_pk_column(root_concept):
            continue
        if root_sql_types is None:
            root_sql_types = _column_sql_types(model, root_concept.table_name)
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            items = _root_column_items(model, root_concept, prop, root_sql_types)
        names += [_output_name(item) for item in items if _output_name(item) not in names]
    return names


def _quoted_alias(item):
    """The quoted alias that ends one select item ('<expr> AS "<name>"')."""
    i = len(item) - 2
    while i >= 0:
        if item[i] == '"':
            if i > 0 and item[i - 1] == '"':
                i -= 2
                continue
            return item[i:]
        i -= 1
    raise AssertionError("select item without a quoted alias: " + item)


def _output_name(item):
    return _quoted_alias(item)[1:-1].replace('""', '"')


def _cutoff_child_items(q_agg, prefix, count_col, numeric_props, rate_props, categorical_props):
    """Outer items of a child's cutoff rollup: all events up to the cutoff."""
    a = q_agg + "."
    items = ["COALESCE(" + a + count_col + ", 0) AS " + count_col]

    def q(suffix):
        return quote_identifier(prefix + "_" + suffix)

    for _name, prop in numeric_props:
        c = prop.column_name
        items += [a + q(c + sfx) + " AS " + q(c + sfx) for sfx in ("_sum", "_min", "_max", "_avg")]
    for _name, prop, _true in rate_props:
        items.append(a + q(prop.column_name + "_rate") + " AS " + q(prop.column_name + "_rate"))
    for prop, _value, label in _share_items(categorical_props):
        name = q(prop.column_name + "_share_" + label)
        items.append(a + name + " AS " + name)
    return items


def _window_items(q_agg, prefix, label, numeric_props, rate_props, categorical_props):
    """Outer items of one lookback window; a window without events counts 0 and sums 0."""
    a = q_agg + "."

    def q(suffix):
        return quote_identifier(prefix + "_" + suffix + "_last_" + label)

    def zero(name):
        return "COALESCE(" + a + name + ", 0) AS " + name

    items = [zero(q("count"))]
    for _name, prop in numeric_props:
        c = prop.column_name
        items += [zero(q(c + "_sum")), a + q(c + "_avg") + " AS " + q(c + "_avg")]
    for _name, prop, _true in rate_props:
        items.append(a + q(prop.column_name + "_rate") + " AS " + q(prop.column_name + "_rate"))
    for prop, _value, vlabel in _share_items(categorical_props):
        name = q(prop.column_name + "_share_" + vlabel)
        items.append(a + name + " AS " + name)
    return items


def build_flatten_sql(model, root_concept, max_depth=1, max_columns=None, categorical_topk=None,
                      min_category_share=0.01, cutoff_col=None, child_time_cols=None, windows=None):
    """The SELECT text that flattens ``root_concept`` into one row per root row."""
    _check_settings("build_flatten_sql", max_columns, categorical_topk, min_category_share, windows)
    reasons = check_flatten_supported(
        model, root_concept, max_depth=max_depth, cutoff_col=cutoff_col, child_time_cols=child_time_cols,
        windows=windows,
    )
    if reasons:
        raise FlattenError("; ".join(reasons))

    root_alias = "root"
    root_pk = get_pk_column(root_concept)
    q_root_table = quote_identifier(root_concept.table_name)
    q_root_alias = quote_identifier(root_alias)
    q_root_pk = quote_identifier(root_pk)
    select_cols = [q_root_alias + "." + q_root_pk + " AS " + q_root_pk]
    join_clauses = []

    root_sql_types = _column_sql_types(model, root_concept.table_name)
    for _name, prop in _own_scalar_properties(root_concept):
        if prop.column_name == root_pk:
            continue
        select_cols += _root_column_items(model, root_concept, prop, root_sql_types)

    for parent, fk_col, via in _parent_edges(model, root_concept):
        parent_alias = "parent_" + via
        q_parent_alias = quote_identifier(parent_alias)
        parent_pk = get_pk_column(parent)
        join_clauses.append(
            "LEFT JOIN " + quote_identifier(parent.table_name) + " AS " + q_parent_alias + " ON " + q_root_alias
            + "." + quote_identifier(fk_col) + " = " + q_parent_alias + "." + quote_identifier(parent_pk)
        )
        parent_sql_types = _column_sql_types(model, parent.table_name)
        for _name, prop in _own_scalar_properties(parent):
            pcol = prop.column_name
            if pcol == parent_pk:
                continue
            if prop.target_type in _DATETIME_TYPES:
                select_cols += _calendar_items(q_parent_alias, quote_identifier(pcol), via + "_" + pcol)
            else:
                select_cols += _emit_column_sql(
                    model, parent.table_name, parent_alias, pcol, via + "_", parent_sql_types.get(pcol, "")
                )

    for child, fk_col, via in _child_edges(model, root_concept):
        prefix = str(via)
        numeric_props, rate_props, categorical_props = _child_lists(
            model, child, max_columns, categorical_topk, min_category_share
        )
        count_col = quote_identifier(prefix + "_count")
        q_agg = quote_identifier("agg_" + via)
        if cutoff_col is not None:
            time_col = _resolve_child_time_column(child, child_time_cols)
            rollup_sql = _child_cutoff_rollup_sql(
                root_concept, root_concept.properties[cutoff_col].column_name, child, fk_col, time_col, prefix,
                windows, numeric_props, rate_props=rate_props, categorical_props=categorical_props,
            )
            join_clauses.append(
                "LEFT JOIN (" + rollup_sql + ") AS " + q_agg + " ON " + q_root_alias + "." + q_root_pk + " = "
                + q_agg + '."join_key"'
            )
            select_cols += _cutoff_child_items(q_agg, prefix, count_col, numeric_props, rate_props, categorical_props)
            for window in windows or []:
                select_cols += _window_items(
                    q_agg, prefix, _window_label(window), numeric_props, rate_props, categorical_props
                )
            continue

        grandchild_meta = _grandchild_rollup_metadata(model, child, max_columns) if max_depth == 2 else []
        settings = dict(
            max_columns=max_columns, categorical_topk=categorical_topk, min_category_share=min_category_share,
            numeric_props=numeric_props, rate_props=rate_props, categorical_props=categorical_props,
        )
        if grandchild_meta:
            agg_sql = _child_aggregate_sql_with_grandchildren(model, child, fk_col, prefix, grandchild_meta, **settings)
        else:
            agg_sql = _child_aggregate_sql(model, child, fk_col, prefix, **settings)
        join_clauses.append(
            "LEFT JOIN (" + agg_sql + ") AS " + q_agg + " ON " + q_root_alias + "." + q_root_pk + " = " + q_agg
            + '."join_key"'
        )
        a = q_agg + "."
        select_cols.append("COALESCE(" + a + count_col + ", 0) AS " + count_col)
        for item in _own_rollup_items(prefix, "", numeric_props, rate_props, categorical_props):
            q_name = _quoted_alias(item)
            select_cols.append(a + q_name + " AS " + q_name)
        for gc_via, _gc_fk, _gc, gc_numeric in grandchild_meta:
            gc_prefix = prefix + "_" + str(gc_via)
            gc_count = quote_identifier(gc_prefix + "_count")
            select_cols.append("COALESCE(" + a + gc_count + ", 0) AS " + gc_count)
            for _name, prop in gc_numeric:
                stem = gc_prefix + "_" + prop.column_name
                mn, mx, s, avg, navg = (quote_identifier(stem + sfx) for sfx in ("_min", "_max", "_sum", "_avg", "_navg"))
                select_cols += [a + mn + " AS " + mn, a + mx + " AS " + mx, a + s + " AS " + s]
                select_cols.append(
                    "CASE WHEN " + a + navg + " > 0 THEN " + a + s + " / " + a + navg + " ELSE NULL END AS " + avg
                )

    seen = {}
    for item in select_cols:
        name = _output_name(item)
        if name.lower() in seen:
            raise FlattenError(
                "build_flatten_sql: two features of " + root_concept._concept_name + " are both named "
                + repr(seen[name.lower()]) + " / " + repr(name) + " (names are compared without regard to case) "
                "-- rename one of the columns or properties behind them."
            )
        seen[name.lower()] = name

    text = "SELECT " + ",\n       ".join(select_cols) + "\nFROM " + q_root_table + " AS " + q_root_alias + "\n"
    return text + "\n".join(join_clauses)


def create_flatten_view(model, root_concept, view_name, max_depth=1, max_columns=None, categorical_topk=None,
                        min_category_share=0.01, cutoff_col=None, child_time_cols=None, windows=None):
    """Create or replace the view ``view_name`` over ``build_flatten_sql``; returns ``view_name``."""
    _check_settings("create_flatten_view", max_columns, categorical_topk, min_category_share, windows)
    sql = build_flatten_sql(
        model, root_concept, max_depth=max_depth, max_columns=max_columns, categorical_topk=categorical_topk,
        min_category_share=min_category_share, cutoff_col=cutoff_col, child_time_cols=child_time_cols,
        windows=windows,
    )
    model.con.execute("CREATE OR REPLACE VIEW " + quote_identifier(view_name) + " AS " + sql + ";")
    return view_name
