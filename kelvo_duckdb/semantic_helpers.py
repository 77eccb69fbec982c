from __future__ import annotations
from kelvo_duckdb.model_binding import (  # noqa: F401  (offered under this module's name)
    _MIXED_MODELS_MESSAGE,
    _add_created_concepts,
    _infer_model,
    get_active_model,
    refuse_other_model,
)
from kelvo_duckdb.relationship import AliasedExpression, DistinctExpression, NegatedExpression
from kelvo_duckdb.compiler.utils import extract_variables
from kelvo_duckdb.concept import Concept
from kelvo_duckdb.concept_helpers import ConceptReference
from kelvo_duckdb.model_data import arrow_table
from kelvo_duckdb.std.aggregates import asc, desc, rank
from kelvo_duckdb.aggregate_expression import AggregateExpression
from kelvo_duckdb.expression import BaseExpression, Expression, PropertyReference, refuse_reserved_name
from kelvo_duckdb.expression import (
    FunctionCallExpression,
    PresenceExpression,
    PropertyReferenceCall,
    RelationshipCall,
)
from kelvo_duckdb.query import Query
from kelvo_duckdb.union_query import UnionQuery

from typing import TYPE_CHECKING

if TYPE_CHECKING:  # names of the annotations only
    from kelvo_duckdb.concept_helpers import EntityCreation
    from kelvo_duckdb.std.aggregates import RankExpression
    from kelvo_duckdb.wrapper import DataFrameWrapper

# The public call behind each set-operation word, for messages about the call itself.
_SET_OP_CALLS = {"UNION": "union", "UNION ALL": "concat", "INTERSECT": "intersect", "EXCEPT": "except_"}

_NO_MODEL_ATTRIBUTE = object()


# ---------------------------------------------------------------------------
# Model binding and the entry points that forward to the model
# ---------------------------------------------------------------------------


def _bound_model(*args):
    model = _infer_model(*args)
    if model is None:
        model = get_active_model()
    return model


def where(*filters) -> Query:
    """Starts a query context with initial filters.

    Example: ``p = Person.ref(); where(p.age > 30).select(p.name).to_df()``
    """
    return _bound_model(*filters).where(*filters)


def select(*projections) -> Query:
    """Starts a query context with projections.

    Example: ``p = Person.ref(); select(p.name, p.age).where(p.age > 30).to_df()``
    """
    return _bound_model(*projections).select(*projections)


def define(*rules):
    """Declarative rule definition; returns the model of the rules.

    Example: ``a, b = Person.ref(), Person.ref(); where(knows(a, b)).define(reaches(a, b))``
    """
    return _bound_model(*rules).define(*rules)


def require(*conditions, name=None):
    """States one or more integrity requirements on the model of their concepts.

    A string as the last positional argument is the requirement's name, as in
    ``require(condition, "name")``; ``name=`` says the same as a keyword, but
    not both. Each condition is bound to its own model and registered
    separately. With several conditions and a name, the conditions are
    registered as ``name_1``, ``name_2``, ... so that none replaces another in
    the model's constraint registry; without a name the model generates one
    per condition. Returns the model's result for a single condition, else
    the list of results in condition order.

    Example: ``require(Person.age >= 0)  # on the model the concept belongs to``
    """
    conditions = list(conditions)
    if conditions and isinstance(conditions[-1], str):
        if name is not None:
            raise TypeError("require() got a name both positionally and as a keyword")
        name = conditions.pop()
    if not conditions:
        raise TypeError("require() needs at least one condition")

    several = len(conditions) > 1
    results = []
    for index, condition in enumerate(conditions):
        model = _bound_model(condition)
        if name is not None and several:
            this_name = f"{name}_{index + 1}"
        else:
            this_name = name
        results.append(model.require(condition, name=this_name))
    return results[0] if len(results) == 1 else results


def data(frame, columns=None) -> DataFrameWrapper:
    """Loads rows into a new table of the active model and wraps its columns.

    ``frame`` is a pandas DataFrame, a ``pyarrow.Table`` (stored as it
    stands, without a conversion to pandas), or anything the DataFrame
    constructor accepts (a list of tuples, a list of dictionaries, a
    dictionary of columns), built with ``columns`` as its column names;
    ``columns`` is ignored when ``frame`` already is a DataFrame or a table. The data always goes to
    the calling thread's active model: a frame mentions no concept to bind
    by. Returns the model's ``DataFrameWrapper``, whose columns are usable
    as expressions.

    Example: ``rows = data(df); m.define(Person.new(id=rows.id, age=rows.age))``
    """
    import pandas


    if not isinstance(frame, pandas.DataFrame):
        arrow = arrow_table(frame)
        frame = pandas.DataFrame(frame, columns=columns) if arrow is None else arrow
    return get_active_model().data(frame)


def New(concept, *args, **kwargs) -> EntityCreation:
    """The intent to create an entity of ``concept``: ``concept.new(*args, **kwargs)``.

    The concept carries its own model, so none is looked up here.

    Example: ``m.define(New(Person, id=5, age=40))  # the same as Person.new(id=5, age=40)``
    """
    return concept.new(*args, **kwargs)


# ---------------------------------------------------------------------------
# Rank shorthands
# ---------------------------------------------------------------------------


def rank_asc(*sort_keys) -> RankExpression:
    """``rank(asc(k1), asc(k2), ...)``: rank over the keys, each ascending.

    Example: ``select(p.name, rank_asc(p.age).alias("youngest_first")).to_df()``
    """
    return rank(*[asc(key) for key in sort_keys])


def rank_desc(*sort_keys) -> RankExpression:
    """``rank(desc(k1), desc(k2), ...)``: rank over the keys, each descending.

    Example: ``select(p.name, rank_desc(p.score).alias("place")).to_df()``
    """
    return rank(*[desc(key) for key in sort_keys])


# ---------------------------------------------------------------------------
# Negation
# ---------------------------------------------------------------------------


def _conjunction(exprs, call):
    if not exprs:
        raise ValueError(f"{call} requires at least one expression")
    condition = exprs[0]
    for expr in exprs[1:]:
        condition = condition & expr
    return condition


def not_(*exprs) -> NegatedExpression:
    """Negates the expression logic.

    Example: ``where(p.name == "Ann", not_(likes(p, q))).select(q.sku).to_df()``
    """
    return NegatedExpression(_conjunction(exprs, "not_"))


def not_sql(*exprs) -> NegatedExpression:
    """Negates the conjunction of ``exprs`` with SQL's three-valued logic.

    ``not_(x.a == v)`` holds where x.a differs from v and also where x.a has
    no value. ``not_sql(x.a == v)`` is SQL's NOT (x.a = v), which is unknown,
    and so drops the row, where x.a has no value. The two agree on every
    other condition. Use it when matching the result of literal SQL exactly
    matters; ``not_`` is the everyday form.

    Example: ``where(not_sql(p.age > 30)).select(p.name).to_df()  # a NULL age stays out``
    """
    return NegatedExpression(_conjunction(exprs, "not_sql"), strict_sql=True)


def find_primitive_references(expr):
    found = set()

    def visit(node):
        kind = type(node).__name__
        if kind == "PrimitiveReference":
            found.add(node)
        elif isinstance(node, Expression):
            visit(node.left)
            visit(node.right)
        elif isinstance(node, (NegatedExpression, PresenceExpression, AliasedExpression)):
            visit(node.expr)
        elif isinstance(node, FunctionCallExpression):
            for arg in node.args:
                visit(arg)
        elif kind == "AggregateExpression":
            visit(node.arg)
            for condition in node._filters:
                visit(condition)
            for group in node._per:
                visit(group)
        elif isinstance(node, PropertyReference):
            visit(node.concept_ref)
        elif isinstance(node, PropertyReferenceCall):
            visit(node.prop_ref)
            visit(node.target)
        elif isinstance(node, RelationshipCall):
            visit(node.rel)
            for arg in node.args:
                visit(arg)

    visit(expr)
    return list(found)


# ---------------------------------------------------------------------------
# Set operations
# ---------------------------------------------------------------------------


def _bare_aggregate_message(word, argument):
    return (
        word
        + "(...) received "
        + repr(argument)
        + ", a bare aggregate expression, not a query -- "
        + word
        + "(...) combines the ROW SETS of same-shaped queries (a SQL UNION), it does not add scalar "
        "values together. Use plain addition instead, e.g. sum(a) + sum(b) + sum(c), not "
        + word
        + "(sum(a), sum(b), sum(c))."
    )


def _bare_reference_message(word, argument):
    return (
        word
        + "(...) received "
        + repr(argument)
        + ", which isn't something this can turn into a query column -- a bare property reference "
        "like A.id has no query to union; build a proper single-column query first, e.g. "
        + word
        + "(where(...).select(A.id.alias('id')), ...)."
    )


def _combine_queries(queries, set_op) -> UnionQuery:

    def _is_bare_aggregate_expression(node):
        if isinstance(node, AggregateExpression):
            return True
        if not isinstance(node, Expression):
            return False
        return _is_bare_aggregate_expression(node.left) or _is_bare_aggregate_expression(node.right)

    model = None
    for argument in queries:
        value = getattr(argument, "model", _NO_MODEL_ATTRIBUTE)
        if value is not _NO_MODEL_ATTRIBUTE:
            model = value
            break
    if model is None:
        model = get_active_model()

    word = _SET_OP_CALLS.get(set_op, set_op.lower())  # the call as the user wrote it
    if not queries:
        call = word
        raise TypeError(
            f"{call}() needs at least one query to combine -- write e.g. "
            f"{call}(where(...).select(A.x), where(...).select(B.x))."
        )

    processed = []
    for argument in queries:
        if isinstance(argument, BaseExpression):
            query = Query(model)
            query.filters = [argument]
            query.projections = find_primitive_references(argument)
            if not query.projections and _is_bare_aggregate_expression(argument):
                raise TypeError(_bare_aggregate_message(word, argument))
            if not query.projections and isinstance(argument, PropertyReference):
                raise TypeError(_bare_reference_message(word, argument))
            processed.append(query)
        else:
            processed.append(argument)
    _refuse_unequal_widths(word, processed)
    return UnionQuery(processed, set_op=set_op)


def _member_width(member):
    """The number of columns a member of a set operation selects, or None when it is not known here (an
    entity selected may stand for several identity columns)."""
    if isinstance(member, UnionQuery):
        return _member_width(member.queries[0]) if member.queries else None
    projections = getattr(member, "projections", None)
    if not isinstance(member, Query) or not projections:
        return None
    width = 0
    for item in projections:
        inner = item.expr if isinstance(item, AliasedExpression) else item
        parts = list(inner.exprs) if isinstance(inner, DistinctExpression) else [inner]
        if any(isinstance(part, (Concept, ConceptReference)) or type(part).__name__.startswith("Path")
               for part in parts):
            return None
        width += len(parts)
    return width


def _refuse_unequal_widths(word, members):
    """Refuse, where the set operation is written, members selecting different numbers of columns: their
    columns are matched by place, so no row of one could stand beside a row of another."""
    widths = [_member_width(member) for member in members]
    if None in widths or len(set(widths)) < 2:
        return
    shown = ", ".join(
        "the " + _ORDINALS.get(i, str(i + 1) + "th") + " selects " + str(w) for i, w in enumerate(widths))
    raise ValueError(
        word + "(...): its queries select different numbers of columns (" + shown + "); a set operation "
        "matches its queries' columns by place, so each must select as many. Select the same columns in "
        "each query (write a constant, e.g. select(o.no, 0), for a column one of them lacks), or ask for "
        "the others in a query of their own."
    )


_ORDINALS = {0: "first", 1: "second", 2: "third", 3: "fourth", 4: "fifth"}


def union(*queries) -> UnionQuery:
    """Performs union query combination.

    Example: ``union(where(p.age < 18).select(p.name), where(p.age > 65).select(p.name)).to_df()``
    """
    return _combine_queries(queries, "UNION")


def concat(*queries) -> UnionQuery:
    """Concatenates query results without deduplication (UNION ALL).

    Example: ``concat(q1, q2).to_df()  # the rows of both, duplicates kept``
    """
    return _combine_queries(queries, "UNION ALL")


def intersect(*queries) -> UnionQuery:
    """Performs intersect query combination.

    Example: ``intersect(where(likes(p, x)).select(p.id), where(p.age > 30).select(p.id)).to_df()``
    """
    return _combine_queries(queries, "INTERSECT")


def except_(*queries) -> UnionQuery:
    """Performs except query combination.

    Example: ``except_(select(p.id), where(likes(p, x)).select(p.id)).to_df()  # people who like nothing``
    """
    return _combine_queries(queries, "EXCEPT")


# ---------------------------------------------------------------------------
# Projection shorthands
# ---------------------------------------------------------------------------


def alias(expr, alias_name) -> AliasedExpression:
    """Aliases an expression projection.

    Example: ``select(p.name, alias(p.age * 12, "months")).to_df()``
    """
    if expr is None:
        raise ValueError(
            "alias(expr, "
            + repr(alias_name)
            + ") received expr=None -- did you forget to build the expression before aliasing it?"
        )
    refuse_reserved_name(alias_name)
    return AliasedExpression(expr, alias_name)


def distinct(*exprs) -> DistinctExpression:
    """Forces distinct projection.

    Example: ``select(distinct(p.city)).to_df()``
    """
    return DistinctExpression(exprs)
