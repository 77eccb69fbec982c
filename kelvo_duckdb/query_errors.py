"""The errors a query's failed statement raises, told in the terms the query was written in: the
window form that fixes a grouping error, a total over a set operation that reads a variable of the
query's own, the statement's text without the package's internal table name."""

from __future__ import annotations

import kelvo_duckdb.hooks as hooks
from kelvo_duckdb.compiler.utils import extract_variables
from kelvo_duckdb.expression import AliasedExpression, Expression
from kelvo_duckdb.aggregate_expression import AggregateExpression, aggregates_in


_GROUP_BY_PHRASE = "must appear in the GROUP BY clause"


_WINDOWABLE = ("sum", "min", "avg", "count", "max")


_MAX_AGGREGATE_DEPTH = 12


def _window_form_hint(query, part="projections"):
    """The window form (e.g. "count_over") of the first windowable .per() aggregate of the query's
    ``part`` (its projections, or its filters), or None."""
    projections = getattr(query, part, None)
    if not projections:
        return None
    for projection in projections:
        found = _OrderedVarSetLike()
        _collect_aggregates(projection, found)
        for node in found:
            if not isinstance(node, AggregateExpression) or not getattr(node, "_per", None):
                continue
            func = str(getattr(node, "func", "") or "").lower()
            if func in _WINDOWABLE:
                return func + "_over"
    return None


class _OrderedVarSetLike(list):
    """A list that ignores repeats -- aggregate trees are walked more than once."""

    def add(self, item):
        for held in self:
            if held is item:
                return
        self.append(item)


def _collect_aggregates(node, found, depth=0):
    """The aggregates of ``node`` and of the aggregates in it, into ``found``, down to the depth the window
    hint reads."""
    aggregates_in(node, found, ("left", "right", "arg", "expr", "value", "_expr"), into_aggregates=True,
                  max_depth=_MAX_AGGREGATE_DEPTH - depth)


_SEVERAL_ROWS_PHRASE = "More than one row returned by a subquery"


def _without_internal_statement(exc):
    """``exc`` without the lines that quote the internal text a query is run under.

    The database quotes the statement it failed on; for a query that is the compiled tree's
    internal table name, which names nothing the user wrote. The statement the query runs is
    the one ``to_sql()`` shows.
    """
    message = str(exc)
    if "sovra_query_" not in message:
        return exc
    kept, skip_caret = [], False
    for line in message.splitlines():
        if "sovra_query_" in line:
            skip_caret = True
            continue
        if skip_caret and line.strip() == "^":
            skip_caret = False
            continue
        skip_caret = False
        kept.append(line)
    text = "\n".join(kept).rstrip() + "\n(The query's statement is the one query.to_sql() shows.)"
    try:
        return type(exc)(text)
    except Exception:
        return exc


def retold_statement_error(query, exc):
    """The error a failed statement of ``query`` raises, as the query road tells it (``exc`` when unchanged)."""
    return _retold(query, exc)


def _retold(query, exc):
    """The error a failed statement of ``query`` raises: the grouping hint when it applies, else in the user's terms."""
    told = correlated_set_total_told(query, exc, "select(...)")
    if told is not None:
        return told
    told = _augment_group_by_error(query, exc)
    if told is exc:
        told = _told_in_user_terms(query, exc)
    return told


# A set operation's column (u[0]) and the set operation itself (agg.count(u)), by their classes' names: the
# set operation's module builds on this one.
_SET_OPERATION_PARTS = ("UnionColumnReference", "UnionQuery")


def _set_totals_in(node, out, depth=0):
    """Collect into ``out`` the totals over a set operation's column (or rows) written in ``node``."""
    if depth > 64 or node is None:
        return
    if isinstance(node, AggregateExpression):
        if type(node.arg).__name__ in _SET_OPERATION_PARTS:
            out.append(node)
        return
    if isinstance(node, AliasedExpression):
        _set_totals_in(node.expr, out, depth + 1)
    elif isinstance(node, Expression):
        _set_totals_in(node.left, out, depth + 1)
        _set_totals_in(node.right, out, depth + 1)


def _member_variables(union, found):
    """The variables the queries of a set operation read (those of nested set operations too)."""
    for member in union.queries:
        if type(member).__name__ == "UnionQuery":
            _member_variables(member, found)
            continue
        for part in list(getattr(member, "projections", None) or ()) + list(getattr(member, "filters", None) or ()):
            extract_variables(part, found)
    return found


def correlated_set_total_told(query, exc, call):
    """The error of a GROUP BY binder failure of ``query`` when the query totals a set operation whose queries
    read a variable of its own: then the total is a value of each of its rows (its queries read that row), not
    one total, and it stands where the query groups its rows by other totals. None when that is not the case."""
    from kelvo_duckdb.concept_helpers import ConceptReference

    if _GROUP_BY_PHRASE not in str(exc):
        return None
    totals, compared = [], []
    for item in getattr(query, "projections", None) or ():
        _set_totals_in(item, totals)
    for condition in getattr(query, "filters", None) or ():
        _set_totals_in(condition, compared)
    # One the items select is a key of their groups; one a condition alone reads compares with the totals of
    # all the rows, where it is a value of each row.
    compared = [total for total in compared if not any(total is other for other in totals)]
    if compared:
        totals, call = compared, "where(...)"
    if not totals:
        return None
    outer = set()
    for part in list(query.projections) + list(getattr(query, "filters", None) or ()):
        extract_variables(part, outer)
    for total in totals:
        union = total.arg.union_query if type(total.arg).__name__ == "UnionColumnReference" else total.arg
        shared = [v for v in _member_variables(union, set()) if v in outer and isinstance(v, ConceptReference)]
        if not shared:
            continue
        return ValueError(_correlated_set_total_text(query, total, union, shared, call))
    return None


def _correlated_set_total_text(query, total, union, shared, call):
    """The message of ``correlated_set_total_told``: the total over ``union`` (whose queries read ``shared``,
    variables of ``query``) as written, and what to write instead."""
    from kelvo_duckdb.written_forms import as_written

    one = bool(union.__dict__.get("_one_query_written"))
    names = ", ".join(sorted(repr(v) for v in shared))
    shown = "agg." + str(total.func).lower() + "(" + set_total_argument_written(total.arg, raw=True) + ")"
    concept = str(shared[0].concept._concept_name)
    compared = call == "where(...)"
    text = (
        call + ": the total " + shown + " reads " + ("an embedded query that reads " if one else
                                                     "a set operation whose queries read ") + names
        + ", which this query reads too, so it is a value of each of this query's rows (" + ("it reads" if one else
                                                                                             "its queries read")
        + " that row), not one total, and this query " + ("compares it with totals of its rows" if compared else
                                                         "totals its rows beside it")
        + ". For one total over all the " + ("embedded query's" if one else "set operation's") + " rows, give "
        + ("it references of its own" if one else "its queries references of their own") + " (" + concept
        + ".ref() opened for them); for a value of each row, " + (
            "select it beside the totals it is compared with, which it then groups" if compared else
            "select it in a query of its own") + "."
    )
    parts = list(query.projections) + list(getattr(query, "filters", None) or ()) + set_operation_parts(union)
    return as_written(text, *parts)


def set_operation_parts(query):
    """The filters and projections of ``query`` (those of each member of a set operation)."""
    if type(query).__name__ == "UnionQuery":
        return [part for q in query.queries for part in set_operation_parts(q)]
    fields = query.__dict__
    return list(fields.get("filters") or ()) + list(fields.get("projections") or ())


def set_total_argument_written(arg, raw=False):
    """A set operation's column, or the set operation, as written: its call and queries, then the place
    (``raw``: its references by their aliases, for a message that shows them as written as a whole)."""
    if type(arg).__name__ == "UnionColumnReference":
        union = arg.union_query
        # An aggregate over one query reads its column through a set operation of that query alone.
        place = "" if union.__dict__.get("_one_query_written") else "[" + str(arg.idx) + "]"
        return union.written(raw) + place
    return arg.written(raw)


def _told_in_user_terms(query, exc):
    """A DuckDB error of the compiled statement without the syntax-tree text, naming the query; else ``exc``."""
    import duckdb

    if not isinstance(exc, duckdb.Error):
        return exc
    return hooks.in_user_terms(exc, query)


def _augment_group_by_error(query, exc):
    """``exc`` reworded with the window form that fixes a GROUP BY binder error, else ``exc`` itself."""
    original, exc = exc, _without_internal_statement(exc)
    message = str(exc)
    if _SEVERAL_ROWS_PHRASE in message:
        try:
            return type(exc)(
                "a query compared as one value (as in p.x > m.where(...).select(...)) gave several rows; "
                "select one aggregate of its rows (agg.max(...), agg.avg(...), agg.count(...)) or narrow its "
                "filters to one row. (" + message.splitlines()[0] + ")"
            )
        except Exception:
            return exc
    if _GROUP_BY_PHRASE not in message:
        return original
    over = _window_form_hint(query)
    advice = ("A plain aggregate with .per(...) groups the result, so ungrouped columns selected beside it "
              "have nowhere to go. To keep every row AND show its group's value, use the window form instead:")
    if over is None:
        over = _window_form_hint(query, "filters")
        advice = ("A plain aggregate with .per(...) compared in where() groups the result, so the columns "
                  "selected beside it have nowhere to go. To keep every row whose group meets the condition, "
                  "compare the window form instead:")
    if over is None:
        return original
    text = (
        message
        + "\n\n"
        + "Both of those suggestions come from SQL, and neither is what this query means. "
        + advice
        + "\n    "
        + over
        + "(...).per(...)   instead of   "
        + over[:-5]
        + "(...).per(...)"
    )
    try:
        return type(exc)(text)
    except Exception:
        return exc

