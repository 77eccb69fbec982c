"""Values a bodiless define() computes before it loads: arithmetic and function calls.

A fact of a load may give a field, a look-up key or a relationship's value
as an expression: arithmetic or a function call over the columns of one
frame or table (``Item.new(sku=f.sku, qty=f.qty + 1)``,
``Person.lookup(id=f.cust + 1)``), or over plain values only
(``upper("abc")``). Such values are evaluated by DuckDB at the define() call,
before anything is written: the expressions of one fact over one source are
compiled into one query over that source, whose rows (in the frame's order)
form a new frame with one column per computed value; the fact is then
loaded from that frame as a fact written with plain columns. An expression
over plain values is evaluated once and written as its value.

An expression that reads the model's own entities (a property of a concept,
an aggregate), or the columns of two sources at once, is no load: define()
refuses it, naming the expression, and points at the rule form
``m.where(...).define(...)``. Nothing is queued then.
"""

from __future__ import annotations

import copy
import uuid

import kelvo_duckdb.hooks as hooks
from kelvo_duckdb.aggregate_expression import AggregateExpression
from kelvo_duckdb.concept import Concept
from kelvo_duckdb.concept_helpers import ConceptReference, EntityCreation
from kelvo_duckdb.expression import (
    AliasedExpression, BaseExpression, PropertyReference, PropertyReferenceCall, RelationshipCall,
)
from kelvo_duckdb.model_data import stored_frame
from kelvo_duckdb.sql_text import quote_identifier
from kelvo_duckdb.statement_results import arrow_table
from kelvo_duckdb.wrapper import DataColumnReference, DataFrameWrapper
from kelvo_duckdb.written_forms import as_written

__all__ = ["evaluate_computed_values", "refuse_unloadable_values"]

_CONTAINERS = (list, tuple, dict)
_POSITION = "__sovra_position"


def _is_computed(value):
    """Whether ``value`` is an expression a load has to evaluate (not a column, entity or reference)."""
    return isinstance(value, BaseExpression) and not isinstance(
        value, (Concept, DataColumnReference, ConceptReference, PropertyReference, PropertyReferenceCall,
                RelationshipCall))


def _children(node):
    fields = getattr(node, "__dict__", None)
    if not isinstance(fields, dict):
        return []
    found = []
    for value in fields.values():
        if isinstance(value, dict):
            found.extend(value.values())
        elif isinstance(value, (list, tuple)):
            found.extend(value)
        else:
            found.append(value)
    return found


def _reads(expr):
    """(the wrappers whose columns ``expr`` reads, the first node of the model it reads or None)."""
    wrappers = []
    stack = [expr]
    seen = set()
    depth = 0
    while stack and depth < 10000:
        depth += 1
        node = stack.pop()
        if id(node) in seen:
            continue
        seen.add(id(node))
        if isinstance(node, DataColumnReference):
            if not any(w is node.wrapper for w in wrappers):
                wrappers.append(node.wrapper)
            continue
        if isinstance(node, (Concept, ConceptReference, PropertyReference, AggregateExpression, EntityCreation,
                             PropertyReferenceCall, RelationshipCall)):
            return wrappers, node
        if isinstance(node, BaseExpression):
            stack.extend(v for v in _children(node) if isinstance(v, (BaseExpression, Concept, EntityCreation)
                                                                  + _CONTAINERS))
        elif isinstance(node, _CONTAINERS):
            stack.extend(node.values() if isinstance(node, dict) else node)
    return wrappers, None


def _shown(value):
    try:
        text = as_written(str(value), value)
    except Exception:
        text = type(value).__name__
    return text if len(text) <= 80 else text[:77] + "..."


def _fact_text(fact):
    if isinstance(fact, EntityCreation):
        return str(fact._concept._concept_name) + ".new(...)"
    rel = getattr(fact, "rel", None)
    if rel is not None:
        return str(getattr(rel, "name", "?")) + "(...)"
    prop = getattr(getattr(fact, "prop_ref", None), "__dict__", {}).get("name")
    return str(prop or type(fact).__name__) + "(...)"


def _refuse_model_read(fact, where, expr, node):
    owner = node.__dict__.get("concept_ref") if isinstance(node, PropertyReference) else node
    reads = getattr(owner, "_concept_name", None) or getattr(getattr(owner, "concept", None), "_concept_name", None)
    what = ("reads the entities of " + str(reads)) if reads else ("reads " + type(node).__name__)
    raise ValueError(
        "define(" + _fact_text(fact) + "): " + where + " is " + _shown(expr) + ", which " + what + ": a define() "
        "without a body loads values of a frame, a table or plain values, and this one has to be derived from "
        "the model. Nothing was written or queued. Write it as a rule, m.where(<conditions binding the entities "
        "it reads>).define(" + _fact_text(fact) + "), or compute the value into a column of the frame first."
    )


def _refuse_two_sources(fact, where, expr):
    raise ValueError(
        "define(" + _fact_text(fact) + "): " + where + " is " + _shown(expr) + ", which reads the columns of "
        "two frames or tables, so its rows cannot be paired. Nothing was written or queued. Join the frames "
        "first (pandas merge) and define from the joined frame."
    )


class _Places:
    """The computed values of one fact: where each sits, in the order met."""

    def __init__(self, fact):
        self.fact = fact
        self.values = []  # (where, expr)

    def visit(self, value, where):
        if _is_computed(value):
            self.values.append((where, value))
        elif isinstance(value, EntityCreation):
            for field, inner in (value.__dict__.get("_properties") or {}).items():
                self.visit(inner, str(value._concept._concept_name) + ".new(" + str(field) + "=...)")
        elif isinstance(value, ConceptReference):
            fields = value.__dict__.get("lookup_fields") or {}
            for field, inner in fields.items():
                self.visit(inner, str(value.concept._concept_name) + ".lookup(" + str(field) + "=...)")
        elif isinstance(value, PropertyReference):
            self.visit(value.__dict__.get("concept_ref"), where)

    def collect(self):
        fact = self.fact
        if isinstance(fact, EntityCreation):
            self.visit(fact, None)
        elif isinstance(fact, RelationshipCall):
            name = str(getattr(fact.rel, "name", "?"))
            for position, arg in enumerate(fact.args or ()):
                self.visit(arg, "the argument " + str(position + 1) + " of " + name + "(...)")
        elif isinstance(fact, PropertyReferenceCall):
            name = str(fact.prop_ref.__dict__.get("name") or "?")
            self.visit(fact.prop_ref, name + "(...)'s subject")
            targets = fact.target if isinstance(fact.target, tuple) else (fact.target,)
            for inner in targets:
                self.visit(inner, "the value of " + name + "(...)")
        return self.values


def _columns_of(fact, wrapper):
    """Whether ``fact`` reads plain columns of sources other than ``wrapper``."""
    stack = [fact]
    seen = set()
    while stack:
        node = stack.pop()
        if id(node) in seen:
            continue
        seen.add(id(node))
        if isinstance(node, DataColumnReference):
            if node.wrapper is not wrapper:
                return True
            continue
        if isinstance(node, (Concept,)):
            continue
        if isinstance(node, (BaseExpression, EntityCreation)):
            stack.extend(v for v in _children(node) if isinstance(v, (BaseExpression, EntityCreation) + _CONTAINERS))
        elif isinstance(node, _CONTAINERS):
            stack.extend(node.values() if isinstance(node, dict) else node)
    return False


def _constant(model, expr, fact, where):
    """The value DuckDB gives an expression over plain values."""
    sql = hooks.compile_query(model.select(expr.alias("v")))
    try:
        row = model.con.execute(sql).fetchone()
    except Exception as exc:
        raise ValueError(
            "define(" + _fact_text(fact) + "): " + where + " is " + _shown(expr) + ", which DuckDB could not "
            "evaluate: " + str(exc).strip().splitlines()[0] + ". Nothing was written or queued; give the "
            "value itself."
        ) from exc
    value = row[0] if row else None
    return value.item() if hasattr(value, "item") else value


def _evaluated_frame(model, fact, wrapper, computed):
    """(new wrapper, {id(expr): column}) of the frame holding ``wrapper``'s columns and the computed values."""
    frame = wrapper.__dict__.get("df")
    columns = [str(c) for c in getattr(frame, "columns", ())]
    if not columns:
        raise ValueError(
            "define(" + _fact_text(fact) + "): the values " + ", ".join(_shown(e) for _w, e in computed)
            + " read a source whose columns are unknown. Nothing was written or queued; wrap the rows with "
            "m.data(frame) or m.Table('name') and define from what it returns."
        )
    if wrapper.__dict__.get("_stored_frame") is not None and stored_frame(wrapper) is None:
        raise ValueError(
            "define(" + _fact_text(fact) + "): the values " + ", ".join(_shown(e) for _w, e in computed)
            + " are computed over the rows m.data() stored, but the DataFrame's columns changed since. "
            "Nothing was written or queued. Call m.data() again with the changed frame and define from what "
            "it returns."
        )
    taken = {c.lower() for c in columns}
    names = {}
    projections = [AliasedExpression(DataColumnReference(wrapper, c), c) for c in columns]
    for number, (_where, expr) in enumerate(computed):
        name = "__sovra_value_" + str(number)
        while name.lower() in taken:
            name += "_"
        taken.add(name.lower())
        names[id(expr)] = name
        projections.append(AliasedExpression(expr, name))
    stored = stored_frame(wrapper)
    ordered = stored is not None and stored.ordered
    if ordered:
        # The rows of the table data() stored, in the frame's order.
        projections.append(AliasedExpression(DataColumnReference(wrapper, "rowid"), _POSITION))
    sql = hooks.compile_query(model.select(*projections))
    if ordered:
        sql = "SELECT * EXCLUDE (" + quote_identifier(_POSITION) + ") FROM (" + sql + ") ORDER BY " + quote_identifier(
            _POSITION)
    try:
        evaluated = _as_frame(arrow_table(model.con.execute(sql)))
    except Exception as exc:
        if type(exc).__name__ in ("InterruptException",) or isinstance(exc, KeyboardInterrupt):
            raise
        raise ValueError(
            "define(" + _fact_text(fact) + "): DuckDB could not evaluate "
            + ", ".join(w + " = " + _shown(e) if w else _shown(e) for w, e in computed) + " over the rows of "
            + str(wrapper._wrapper_name) + ": " + str(exc).strip().splitlines()[0] + ". Nothing was written or "
            "queued; correct the expression, or compute the column in the frame first."
        ) from exc
    made = DataFrameWrapper(evaluated, name="__sovra_computed_" + uuid.uuid4().hex, model=model)
    return made, names


def _as_frame(arrow):
    """The evaluated rows as pandas sees them without changing a value: DECIMAL stays DECIMAL, large
    integers with missing values stay integers (as ``m.data()`` reads an Arrow table)."""
    import pandas as pd

    return arrow.to_pandas(types_mapper=pd.ArrowDtype)


def _with_fields_rewritten(value, attribute, wrapper, made, names, constants):
    """``value`` with the field values held in ``attribute`` rewritten; ``value`` itself when none changes."""
    fields = value.__dict__.get(attribute)
    if not fields:
        return value
    new = {k: _rewritten(v, wrapper, made, names, constants) for k, v in fields.items()}
    if all(new[k] is fields[k] for k in fields):
        return value
    copied = copy.copy(value)
    copied.__dict__[attribute] = new
    return copied


def _rewritten(value, wrapper, made, names, constants):
    """``value`` with the computed values and ``wrapper``'s columns read from ``made``; the caller's
    objects are left as they were."""
    if id(value) in constants:
        return constants[id(value)]
    if id(value) in names:
        return DataColumnReference(made, names[id(value)])
    if isinstance(value, DataColumnReference):
        return DataColumnReference(made, value.name) if value.wrapper is wrapper and made is not None else value
    if isinstance(value, EntityCreation):
        return _with_fields_rewritten(value, "_properties", wrapper, made, names, constants)
    if isinstance(value, ConceptReference):
        return _with_fields_rewritten(value, "lookup_fields", wrapper, made, names, constants)
    if isinstance(value, PropertyReference):
        owner = value.__dict__.get("concept_ref")
        new = _rewritten(owner, wrapper, made, names, constants)
        if new is owner:
            return value
        copied = copy.copy(value)
        copied.__dict__["concept_ref"] = new
        return copied
    return value


def _rewrite_fact(fact, wrapper, made, names, constants):
    if isinstance(fact, EntityCreation):
        return _rewritten(fact, wrapper, made, names, constants)
    if isinstance(fact, RelationshipCall):
        args = [_rewritten(a, wrapper, made, names, constants) for a in fact.args or ()]
        copied = copy.copy(fact)
        copied.__dict__["args"] = args
        return copied
    if isinstance(fact, PropertyReferenceCall):
        copied = copy.copy(fact)
        copied.__dict__["prop_ref"] = _rewritten(fact.prop_ref, wrapper, made, names, constants)
        if isinstance(fact.target, tuple):
            copied.__dict__["target"] = tuple(_rewritten(t, wrapper, made, names, constants) for t in fact.target)
        else:
            copied.__dict__["target"] = _rewritten(fact.target, wrapper, made, names, constants)
        return copied
    return fact


def _evaluate_fact(model, fact):
    computed = _Places(fact).collect()
    if not computed:
        return fact
    wrapper = None
    over_source = []
    constants = {}
    for where, expr in computed:
        wrappers, node = _reads(expr)
        where = where or "a value"
        if node is not None:
            _refuse_model_read(fact, where, expr, node)
        if len(wrappers) > 1 or (wrappers and wrapper is not None and wrappers[0] is not wrapper):
            _refuse_two_sources(fact, where, expr)
        if wrappers:
            wrapper = wrappers[0]
            over_source.append((where, expr))
        else:
            constants[id(expr)] = _constant(model, expr, fact, where)
    made, names = None, {}
    if over_source:
        if _columns_of(fact, wrapper):
            _refuse_two_sources(fact, over_source[0][0], over_source[0][1])
        made, names = _evaluated_frame(model, fact, wrapper, over_source)
    return _rewrite_fact(fact, wrapper, made, names, constants)


def evaluate_computed_values(model, rules):
    """``rules`` with every computed value of a fact evaluated (see the module's text); refuses, naming the
    expression, a value a load cannot evaluate. Rules without such values are returned as they are."""
    return tuple(_evaluate_fact(model, rule) for rule in rules)


def refuse_unloadable_values(rules):
    """Refuse, at define(), a fact the queue would hold that still carries an expression a load cannot write."""
    for rule in rules:
        for where, expr in _Places(rule).collect():
            _wrappers, node = _reads(expr)
            _refuse_model_read(rule, where or "a value", expr, node if node is not None else expr)
