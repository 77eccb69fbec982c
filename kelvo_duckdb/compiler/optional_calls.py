"""What a relationship call marked ``optional()`` among a query's own conditions joins.

``m.where(knows(x, y), likes(y, v).optional())`` keeps every pair of ``knows``: the call joins as a LEFT
JOIN, and the variable it alone binds (``v``) is missing on a row where no pair of ``likes`` names ``y``.
That variable is written optional in the query's sources, so it joins as an optional variable does (the
bridge and its rows in one LEFT JOIN, the other top-level conditions on it in that join's condition) and
everything that reads it reads it as it reads an optional variable (``count(v).per(y)`` is 0 there).

A variable is bound by another condition when another top-level condition relates it to the rows as a
join does: a relationship call not marked optional (its call form on a reference too, not a value's call),
or an equality of it with another variable or a member (``v == p.employer``); or when an earlier optional
call made it optional, so that a chain of optional calls joins each target after the one before. A call whose two
ends nothing so binds binds the end a filter reads beside only bound variables (``m.where(y.sid > 2, credits(y,
a).optional())``: every sale over 2 stays), its source when both are; a filter on the other end then narrows the
call's join. A call whose ends are both bound so joins
nothing and filters nothing: it is left out. A call whose two ends only it binds, and one with an end the
user made optional, are written as they stand (the latter has its own road).

A call of a relationship with a value (``rates(y, v, w).optional()``) joins the same way and is written marked
optional: its bridge joins inside the free end's LEFT JOIN, so its value is missing where no pair matches and a
condition on the value narrows that join. With both ends bound it still binds its value: its bridge is LEFT
JOINed on both ends. It is refused when its two ends only it binds (no rows to keep; a required join would bind
its value), and, both ends bound, when another condition reads its value (a join on both ends holds no such
condition).

The same holds inside a negation and among an aggregate's own filters, each a query of its own over the rows
around it: there the variables the rest of the query reads count as bound. Inside ``not_(...)`` an optional call
must bind an end that the negation asks to be missing, itself or down a chain (``not_(knows(y, z), likes(z,
v).optional(), not_(v))``: no one ``y`` knows likes no one, read as ``not_(knows(y, z), not_(likes(z, v)))``
when ``likes`` is a relationship to values whose value only that negation names); any other keeps every row of
the negation's other conditions, so it tests nothing, and is refused. A negation with no rows of its own besides
that end (``not_(credits(y, a).optional(), not_(a))``, ``y`` bound around it: ``y`` credits some account) is
written as the test it stands for, ``not_(not_(credits(y, a)))``, a condition on the end narrowing the inner
call (a chain of such calls, a test of the end inside another condition, or a condition reading none of the
end, is refused there, as is such a negation among an aggregate's filters). Among an aggregate's filters
(``count(z).per(x).where(knows(x, z),
likes(z, v).optional())``) it keeps the aggregate's rows where no pair matches; where the aggregate's value reads
the end (``count(v)``), the rows where it is missing add nothing, so the calls leading to it test their pairs as
written. One whose ends are both bound changes nothing in either scope and is refused. In an arm of ``|`` an
optional call holds for every row, so the arm would too: it is refused. An optional call of a relationship with a
value is built among a query's own conditions only.

A call of a relationship to values (``likes(y, v).optional()`` on ``{Sale} likes {Integer:v}``, and ``tagged(y, k,
n).optional()`` on ``{Sale} on {Integer:k} tagged {Integer:n}``, whose keys it binds as it binds its value) is
written with its mark (``[2,=,optional call,...]``): its own join of the values is a LEFT JOIN, so every row of
``y`` is kept, whether or not another condition binds ``y`` (the owner's table is the query's rows, and a value is
no entity of its own), with ``v`` missing where ``y`` has none; a condition reading ``v`` (and else only the
query's required variables and the values they give, ``v > y.sid``, or ``v > w`` beside ``likes(y, w)``, ``w ==
y.sid + 3`` or ``w == u - 3, likes(y, u)``) that holds only where it has one narrows that join. A constant value
(and constant keys) filters nothing, so the call is left out; a constant key or value beside a key variable narrows
the join. Refused: an expression as a key or the value, another call naming ``v``, a condition reading ``v`` beside
any other value (a keyed call's, or one equated with an optional end's), an optional variable, a member of many values
or another optional call's value, and such a call in an arm of ``|`` or inside a negation other than the one read as
the call's negation above (the refusals of the calls between concepts where they apply).

Among an aggregate's own filters (``count(z).per(y).where(knows(y, z), likes(z, v).optional())``) the aggregate's
rows left-join the values as the query's rows do: each value of ``z`` is a row of the aggregate's, as each target
of an optional call between concepts is, and a ``z`` with none is one row with ``v`` missing, which ``not_(v)``
beside the call keeps alone. Refused there: a constant or an expression as the value or a key (it holds for every
row), and ``v`` read by another of the aggregate's conditions than ``not_(v)``, by its keys or outside it (a
condition there would test the left-joined rows, not narrow the values joined).
"""

import copy
import re

from kelvo_duckdb.compiler.ast_serializer import _opt
from kelvo_duckdb.compiler.utils import extract_variables, get_alias, primitive_names
from kelvo_duckdb.concept_helpers import ConceptReference
from kelvo_duckdb.expression import (
    Expression,
    NegatedExpression,
    PropertyReference,
    PropertyReferenceCall,
    RelationshipCall,
    reading_words,
)
from kelvo_duckdb.expression import conjuncts as _conjuncts
from kelvo_duckdb.written_forms import as_written


def _is_optional_call(node):
    return (isinstance(node, RelationshipCall) and bool(_opt(node, "is_optional", False))
            and type(node.rel).__name__ != "GraphAlgorithmRelationship"
            and bool(_opt(node.rel, "is_concept_to_concept", True)) and len(node.args) >= 2)


def _is_optional_value_call(node):
    """A call of a relationship to values marked ``optional()`` (``likes(y, v).optional()``)."""
    return (isinstance(node, RelationshipCall) and bool(_opt(node, "is_optional", False))
            and type(node.rel).__name__ != "GraphAlgorithmRelationship"
            and not _opt(node.rel, "is_concept_to_concept", True))


def _reading(rel):
    """A relationship to values as its reading declares it: ``{Sale} likes {Integer:v}``."""
    text = str(_opt(rel, "fstring") or rel.name)
    return re.sub(r"\{(?:Concept|Primitive):([^{}]*)\}", r"{\1}", text)


def _told(text, call):
    """``text``, a refusal of ``call`` that shows the call and its arguments by their own text, with the
    variables the call reads as their user wrote them (``Sale.ref()`` for one opened without a name, not the
    alias it was given)."""
    return as_written(text, call)


def _written(call):
    """The user's call as written, without its optional() mark (its variables as ``_told`` shows them)."""
    return call.written_text()


def _value_call_shown(call):
    """The user's call of a relationship to values in its whole form: its owner, each key and the value as the
    user wrote them where each is a variable or a constant, a stand-in name (k, v) where the call gives an
    expression or nothing there."""
    roles = _opt(call.rel, "extra_primitive_roles") or ()
    stand_ins = ["k" if len(roles) == 1 else "k" + str(i + 1) for i in range(len(roles))] + ["v"]
    args = list(call.args)
    owner = repr(args[0]) if args and isinstance(args[0], ConceptReference) else "y"
    given = args[1:] if len(args) == len(roles) + 2 else []
    shown = [repr(a) if type(a).__name__ == "PrimitiveReference" or _constant(a) else stand_in
             for a, stand_in in zip(given + [_MISSING] * len(stand_ins), stand_ins)]
    return reading_words(call.rel) + "(" + ", ".join([owner] + shown) + ")"


_MISSING = object()


def _constant(value):
    return isinstance(value, (int, float, str, bool)) or value is None or type(value).__module__ in (
        "datetime", "decimal")


def _value_shown(call):
    """The value of ``_value_call_shown(call)``: the user's variable, else its stand-in ``v``."""
    value = call.args[-1] if len(call.args) >= 2 else None
    return repr(value) if type(value).__name__ == "PrimitiveReference" else "v"


def _compared_alone(call):
    """Conditions on the value of ``call`` (a relationship to values) that narrow its own join, written with
    the user's owner and value: ``v > 4, v > y.<property>, or likes(y, w), v > w``."""
    args = list(call.args)
    owner = repr(args[0]) if args and isinstance(args[0], ConceptReference) else "y"
    value = _value_shown(call)
    other = "w" if value != "w" else "u"
    return (value + " > 4, " + value + " > " + owner + ".<property>, or " + reading_words(call.rel) + "("
            + ", ".join([owner] + [repr(a) for a in args[1:-1]] + [other]) + "), " + value + " > " + other)


def _value_call_refusal(call, why, instead):
    return _told("sovra: where(): the call " + _value_call_shown(call) + ".optional() of \"" + _reading(call.rel)
                 + "\" " + why + ". " + instead, call)


def _optional_value_calls(conjuncts):
    """The ids of the optional calls of a relationship to values among ``conjuncts`` that filter nothing (a
    constant value and constant keys), to be left out. Refuses the shapes such a call is not joined for: a call
    not naming every key, a key or value that is an expression, another call naming its value, and a condition
    that reads its value (or keys) beside another value, an optional variable, a member of many values, a query
    or an aggregate (one reading only its values and the query's required variables narrows the call's own
    join)."""
    calls = [c for c in conjuncts if _is_optional_value_call(c)]
    left_out, values = set(), {}
    for call in calls:
        roles = _opt(call.rel, "extra_primitive_roles")
        name = reading_words(call.rel)
        if len(call.args) != len(roles or ()) + 2 or not _opt(call.rel, "is_primitive_valued", False):
            raise NotImplementedError(_value_call_refusal(
                call, "is not supported: only a call naming the owner, " + ("each key " if roles else "")
                + "and the value, " + _value_call_shown(call) + ", keeps the rows it matches none of",
                "Write it without optional()."))
        named = []
        for value in call.args[1:]:
            if type(value).__name__ == "PrimitiveReference":
                if values.get(value.var_name, call) is not call:
                    raise NotImplementedError(_value_call_refusal(
                        call, "is not supported beside another optional call of the same value variable, which "
                        "would compare the two values", "Give each call a variable of its own."))
                values[value.var_name] = call
                named.append(value)
            elif not _constant(value):
                raise ValueError(_value_call_refusal(
                    call, "has an expression as its " + ("key or value" if roles else "value") + ", which it can "
                    "only compare, so it would keep every row and test nothing",
                    "Name the value with a variable and compare it, as in " + _value_call_shown(call)
                    + ".optional(), " + _value_shown(call) + " > 4 (which narrows the values it joins), or write "
                    "the call without optional() to keep only the rows whose value matches."))
        if not named:
            left_out.add(id(call))  # holds for every row: a value it names or none
    if not values:
        return left_out
    optional_ends = _optional_ends(conjuncts)
    required = _required_values(conjuncts, optional_ends, set(values))
    for condition in conjuncts:
        if _is_optional_value_call(condition):
            continue
        names = set()
        primitive_names(condition, names)
        read = sorted(n for n in names if n in values)
        if not read:
            continue
        found, held = set(), []

        def embedded(node):
            if type(node).__name__ in ("Query", "UnionQuery", "AggregateExpression"):
                held.append(node)
                return True
            return False

        extract_variables(condition, found, skip=embedded)
        # Beside the value, a condition may read the query's required variables and the values they give
        # (their rows and joins are written before the call's own join, whose ON it narrows); not another
        # value, nor an optional variable.
        others = sorted(names - set(read) - required) + sorted(
            str(_alias(v) or v) for v in found
            if not isinstance(v, ConceptReference) or _alias(v) in optional_ends)
        call = values[read[0]]
        if isinstance(condition, (RelationshipCall, PropertyReferenceCall)):
            raise NotImplementedError(_value_call_refusal(
                call, "is not supported beside another call that names its value, which would compare that "
                "call's values with a value that may be missing",
                "Give each call a variable of its own and compare them, or write the call without optional()."))
        many = _reads_member_of_many(condition)
        two = len({id(values[n]) for n in read}) > 1  # the keys and value of one call are read together
        if two or others or held or many:
            besides = ("another optional call's value" if two
                       else "an optional variable or another value" if others
                       else "an aggregate or a query" if held else "a member of many values")
            raise NotImplementedError(_value_call_refusal(
                call, "is not supported beside a condition that reads its value and " + besides + ": only a "
                "condition on the value and the query's required variables narrows the values the call joins",
                "Write the call without optional() to keep only the rows the condition holds for, or compare "
                "the value with constants, required variables and the values of their required calls alone "
                "(" + _compared_alone(call) + ")."))
    return left_out


def _required_values(conjuncts, optional_ends, optional_values):
    """The names of the value variables among ``conjuncts`` that the required rows give: the value of a required
    call of a relationship to values without keys on a required variable (``likes(y, w)``, ``y.v(w)``), and a
    variable equated with a plain value of the required variables and of such values (``w == y.sid + 3``,
    ``w == u + 1`` beside ``likes(y, u)``). Each is joined before an optional call's own join, whose ON may then read it."""
    out, equalities = set(), []
    for condition in conjuncts:
        owner = value = None
        if (isinstance(condition, RelationshipCall) and not _opt(condition, "is_optional", False)
                and not _opt(condition.rel, "is_concept_to_concept", True)
                and _opt(condition.rel, "is_primitive_valued", False)
                and not _opt(condition.rel, "extra_primitive_roles") and len(condition.args) == 2):
            owner, value = condition.args
        elif (isinstance(condition, PropertyReferenceCall)
              and not _opt(condition.prop_ref.prop_obj, "is_concept_to_concept", False)
              and _opt(condition.prop_ref.prop_obj, "is_primitive_valued", False)
              and not _opt(condition.prop_ref.prop_obj, "extra_primitive_roles")):
            owner, value = _opt(condition.prop_ref, "concept_ref"), condition.target
        elif type(condition) is Expression and condition.op in ("=", "=="):
            equalities.append(condition)
        if (isinstance(owner, ConceptReference) and _alias(owner) not in optional_ends
                and type(value).__name__ == "PrimitiveReference" and value.var_name not in optional_values):
            out.add(value.var_name)

    def plain(node):
        found, held = set(), []
        extract_variables(node, found, skip=lambda n: type(n).__name__ in (
            "Query", "UnionQuery", "AggregateExpression") and (held.append(n) or True))
        names = set()
        primitive_names(node, names)
        return (not held and not _reads_member_of_many(node) and names <= out
                and all(isinstance(v, ConceptReference) and _alias(v) not in optional_ends
                        for v in found if type(v).__name__ != "PrimitiveReference"))

    # Those equated with the values found so far as well (``w == u + 1`` beside ``likes(y, u)``), to the end of
    # a chain.
    grown = True
    while grown:
        grown = False
        for equality in equalities:
            for side, other in ((equality.left, equality.right), (equality.right, equality.left)):
                if (type(side).__name__ == "PrimitiveReference" and side.var_name not in optional_values
                        and side.var_name not in out and plain(other)):
                    out.add(side.var_name)
                    grown = True
    return out


def _and(conditions):
    out = conditions[0]
    for condition in conditions[1:]:
        out = Expression(out, "&", condition)
    return out


def _replaced(node, old, new):
    """``node`` (a condition, possibly a conjunction) with its conjunct ``old`` replaced by ``new``."""
    if node is old:
        return new
    if type(node) is Expression and node.op == "&":
        left, right = _replaced(node.left, old, new), _replaced(node.right, old, new)
        return node if left is node.left and right is node.right else Expression(left, "&", right)
    return node


def _missing_value_negation(negation, read_outside, bound_outside):
    """``not_(A, likes(z, v).optional(), C, not_(v))`` written as ``not_(A, not_(likes(z, v), C))``, or None:
    the optional call keeps each row of ``A``, ``v`` missing where no value of ``z`` passes ``C`` (the
    conditions reading ``v``), and ``not_(v)`` keeps those rows; so the negation holds where every row of ``A``
    has such a value. Only for one call of a relationship to values whose value and keys the negation alone names
    (``read_outside``: the value names read elsewhere in the query), tested missing there, its owner a variable
    the negation's other conditions or the query (``bound_outside``) bind, beside conditions holding no query, aggregate or other call of
    its values."""
    if not isinstance(negation, NegatedExpression) or negation.strict_sql:
        return None
    own = _conjuncts(negation.expr)
    calls = [c for c in own if _is_optional_value_call(c)]
    if len(calls) != 1:
        return None
    call = calls[0]
    roles = _opt(call.rel, "extra_primitive_roles") or ()
    value = call.args[-1] if len(call.args) == len(roles) + 2 else None
    if type(value).__name__ != "PrimitiveReference" or not isinstance(call.args[0], ConceptReference):
        return None
    names = {a.var_name for a in call.args[1:] if type(a).__name__ == "PrimitiveReference"}
    if names & read_outside:
        return None
    tests = [c for c in own if isinstance(c, NegatedExpression) and type(c.expr).__name__ == "PrimitiveReference"
             and c.expr.var_name == value.var_name]
    if not tests:
        return None
    narrowing, rest = [], []
    for condition in own:
        if condition is call or any(condition is t for t in tests):
            continue
        read = set()
        primitive_names(condition, read)
        if not read & names:
            rest.append(condition)
            continue
        found, held = set(), []
        extract_variables(condition, found, skip=lambda n: type(n).__name__ in (
            "Query", "UnionQuery", "AggregateExpression") and (held.append(n) or True))
        if held or isinstance(condition, (RelationshipCall, PropertyReferenceCall)) or isinstance(
                condition, NegatedExpression):
            return None
        narrowing.append(condition)
    owner = _alias(call.args[0])
    if owner not in _aliases_of(rest) and owner not in bound_outside:
        return None
    inner = NegatedExpression(_and([RelationshipCall(call.rel, list(call.args))] + narrowing))
    rebuilt = NegatedExpression(_and(rest + [inner]))
    if getattr(negation, "_binds_own_variables", False):
        rebuilt._binds_own_variables = True
    return rebuilt


def _negated_missing_values(filters, items):
    """``filters`` with each negation among their top-level conditions that asks an optional call of a
    relationship to values to match nothing written as the negation of the call (``_missing_value_negation``);
    ``items`` are the query's other parts (its projections, a rule's heads)."""
    conjuncts = [c for f in filters for c in _conjuncts(f)]
    if not any(isinstance(c, NegatedExpression) and any(_is_optional_value_call(x) for x in _conjuncts(c.expr))
               for c in conjuncts):
        return filters
    out = list(filters)
    for negation in conjuncts:
        others = [c for c in conjuncts if c is not negation] + list(items)
        read = set()
        primitive_names(others, read)
        rebuilt = _missing_value_negation(negation, read, _aliases_of(others))
        if rebuilt is not None:
            out = [_replaced(f, negation, rebuilt) for f in out]
    return out


def _reads_member_of_many(node, seen=None):
    """Whether ``node`` reads a member that may hold many values (``y.likes`` of a relationship to values),
    whose join is written after the call's own."""
    seen = set() if seen is None else seen
    if node is None or id(node) in seen:
        return False
    seen.add(id(node))
    if isinstance(node, (tuple, list)):
        return any(_reads_member_of_many(item, seen) for item in node)
    if isinstance(node, PropertyReference):
        if type(_opt(node, "prop_obj")).__name__ == "Relationship":
            return True
        return _reads_member_of_many(_opt(node, "concept_ref"), seen)
    fields = getattr(node, "__dict__", None) or {}
    return any(_reads_member_of_many(fields[key], seen)
               for key in ("left", "right", "expr", "arg", "target", "prop_ref", "exprs", "args") if key in fields)


def _optional_ends(conjuncts):
    """The aliases of the variables among ``conjuncts`` that may be missing on a row: made optional by the
    user, or bound by no condition but an optional call between concepts."""
    bound, ends, user = set(), set(), set()
    for condition in conjuncts:
        _variables_joined_by(condition, bound)
        if _is_optional_call(condition):
            ends.update(_alias(a) for a in condition.args if isinstance(a, ConceptReference))
        found = set()
        extract_variables(condition, found)
        user.update(_alias(v) for v in found if isinstance(v, ConceptReference) and _opt(v, "is_optional", False))
    _resolved([c for c in conjuncts if _is_optional_call(c)], bound, user, conjuncts)  # the ends filters bind
    return (ends - bound) | user


def _is_weighted(call):
    return len(call.args) >= 3 and _opt(call.rel, "value_type") is not None


def _weighted_refusal(call):
    name = str(call.rel.name)
    value = call.args[-1]
    shown = repr(value) if type(value).__name__ == "PrimitiveReference" else "v"
    return _told("sovra: where(): a call of \"" + name + "\" is marked optional(), but neither of its ends is bound "
                 "by another condition of the query, so there are no rows for it to keep. Bind one end by another "
                 "condition (a relationship call, or an equality with another variable), or write the call without "
                 "optional() to keep only the pairs it names, as in m.where(" + _written(call) + ").select("
                 + shown + ").", call)


def _compared_value_refusal(call, shown):
    name = str(call.rel.name)
    return _told("sovra: where(): a call of \"" + name + "\" is marked optional() between two ends other conditions "
                 "bind, and another condition of the query reads its value " + shown + ": that condition cannot "
                 "narrow the pairs the call joins there. Select the value as a query of its own instead, m.where("
                 + _written(call) + ", <condition>).select(" + shown + "), which is missing where no pair matches.",
                 call)


def _values_read_elsewhere(call, conjuncts):
    """The names of ``call``'s value variables that another of ``conjuncts`` reads."""
    own, others = set(), set()
    primitive_names(list(call.args[2:]), own)
    for condition in conjuncts:
        if condition is not call:
            primitive_names(condition, others)
    return own & others


def _alias(node):
    return get_alias(node) if isinstance(node, ConceptReference) else None


def _variables_joined_by(node, out):
    """The aliases of the variables ``node``, a top-level condition, relates to the rows as a join does; the
    variable itself as a condition (``m.where(y, ...)``) gives every entity of its concept as a row, as
    ``Sale(y)`` does."""
    if isinstance(node, ConceptReference):
        out.add(_alias(node))
    elif isinstance(node, RelationshipCall):
        if not _opt(node, "is_optional", False):
            out.update(_alias(a) for a in node.args if isinstance(a, ConceptReference))
    elif isinstance(node, PropertyReferenceCall) and _opt(node.prop_ref.prop_obj, "is_concept_to_concept", False):
        owner = _opt(node.prop_ref, "concept_ref")
        targets = node.target if isinstance(node.target, tuple) else (node.target,)
        out.update(_alias(a) for a in (owner,) + tuple(targets) if isinstance(a, ConceptReference))
    elif type(node) is Expression and node.op in ("=", "=="):
        sides = (node.left, node.right)
        if any(isinstance(s, ConceptReference) for s in sides) and all(
                isinstance(s, (ConceptReference, PropertyReference)) for s in sides):
            for side in sides:
                if isinstance(side, PropertyReference):
                    side = _opt(side, "concept_ref")
                if isinstance(side, ConceptReference):
                    out.add(_alias(side))


def _without(node, left_out):
    """``node`` (a condition, possibly a conjunction) without the conjuncts of ``left_out``, or None."""
    if id(node) in left_out:
        return None
    if type(node) is Expression and node.op == "&":
        left, right = _without(node.left, left_out), _without(node.right, left_out)
        if left is None or right is None:
            return right if left is None else left
        if left is node.left and right is node.right:
            return node
        return Expression(left, "&", right)
    return node


def _user_optional(sources, bound):
    """The aliases of the sources the user made optional; adds the path variables among them to ``bound``."""
    user_optional = set()
    for source in sources:
        if isinstance(source, ConceptReference):
            if _opt(source, "relationship_path") is not None:
                bound.add(_alias(source))
            if _opt(source, "is_optional", False):
                user_optional.add(_alias(source))
    return user_optional


def _binds_a_value(node):
    """Whether ``node`` equates a value variable with something (``w == a.aid - 8``, ``a.aid(w)``): a binding
    of the value, not a filter of the variables it reads."""
    if type(node) is Expression and node.op in ("=", "=="):
        sides = (node.left, node.right)
    elif isinstance(node, PropertyReferenceCall):
        sides = node.target if isinstance(node.target, tuple) else (node.target,)
    else:
        return False
    return any(type(side).__name__ == "PrimitiveReference" for side in sides)


def _filters_of(conditions):
    """(condition, aliases) for each of ``conditions`` that may bind the variables it reads as a filter does
    (``y.sid > 2``, ``y.score(3)``, ``not_(knows(y, w))``): not an optional call, a variable of its own, a
    test that a variable is missing or a binding of a value; the aliases those of the variables it reads that
    another condition names too (a negation's own variables, and a variable named nowhere else, range over their
    own rows)."""
    read = [(c, _aliases_of([c]) - {None}) for c in conditions]
    out = []
    for condition, aliases in read:
        if (isinstance(condition, ConceptReference) or _opt(condition, "is_optional", False)
                or (isinstance(condition, NegatedExpression) and isinstance(condition.expr, ConceptReference))
                or _binds_a_value(condition)):
            continue
        elsewhere = set()
        for other, names in read:
            if other is not condition:
                elsewhere |= names
        if aliases & elsewhere:
            out.append((condition, aliases & elsewhere))
    return out


def _filtered_end(pending, bound, filters):
    """The first end of the ``pending`` calls (a call's source before its target) that a filter reads with
    nothing else but ``bound`` variables, or None."""
    for _call, aliases in pending:
        for end in aliases:
            if any(end in read and read - {end} <= bound for _f, read in filters):
                return end
    return None


def _resolved(calls, bound, user_optional, conditions=()):
    """Which end each of the optional ``calls`` binds, given the aliases ``bound`` elsewhere: ([(call, alias)],
    [calls whose two ends are bound], [calls whose two ends only they bind]). A call with an end the user made
    optional is in none (it has its own road).

    A call whose two ends nothing else joins binds the one that a filter among ``conditions`` reads (``y.sid >
    2`` beside ``credits(y, a).optional()``: every sale over 2 is a row, the account missing where it has none),
    the source when both are; that end is added to ``bound``. A filter on an end a call binds narrows that
    call's join instead."""
    filters = _filters_of(conditions)
    pending = []
    for call in calls:
        aliases = [_alias(e) for e in call.args[:2]]
        if any(a is None for a in aliases) or any(a in user_optional for a in aliases):
            continue  # written as it stands: an end the user made optional
        pending.append((call, aliases))
    # A call binds its free end once its other end is bound, in whatever order the calls were written.
    marked, marked_aliases, both_bound = [], set(), []
    decided = True
    while decided:
        decided, waiting = False, []
        for call, aliases in pending:
            free = [a for a in aliases if a not in bound and a not in marked_aliases]
            if len(free) == 1:
                marked.append((call, free[0]))
                marked_aliases.add(free[0])
                decided = True
            elif not free:
                both_bound.append(call)
                decided = True
            else:
                waiting.append((call, aliases))
        pending = waiting
        if not decided and pending:
            end = _filtered_end(pending, bound, filters)
            if end is not None:
                bound.add(end)
                decided = True
    return marked, both_bound, [call for call, _aliases in pending]


def optional_call_ends(filters, sources, enclosing, projections=()):
    """(aliases, filters, weighted, unmarked): the aliases of the variables that only an optional call among
    ``filters`` (or among the conditions of a negation or an aggregate in them or in ``projections``) binds, to
    be written optional among ``sources``; ``filters`` without the optional calls that join nothing; the ids of
    the calls of a relationship with a value that join as optional calls, to be written marked; and the ids of
    the optional calls among an aggregate's filters that bind such a variable, written without their mark (the
    variable's join holds the bridge, as for a call to a variable made optional).

    A call whose two ends only it binds has no rows of other variables to keep: it is written as it stands,
    and refused when its relationship has a value (its value would be bound by a required join)."""
    filters = _anti_joins(_negated_missing_values(filters, projections), projections, sources, enclosing)
    scoped, unmarked = _scoped_ends(filters, projections, sources, enclosing)
    conjuncts = [c for f in filters for c in _conjuncts(f)]
    constant_values = _optional_value_calls(conjuncts)
    if constant_values:
        filters = [kept for kept in (_without(f, constant_values) for f in filters) if kept is not None]
        conjuncts = [c for c in conjuncts if id(c) not in constant_values]
    value_calls = [c for c in conjuncts if _is_optional_value_call(c)]
    if value_calls:
        # Written first, each binds its value: an equality written before it (v == 4) is then a condition
        # on the value, narrowing the call's join, not a binding that makes the call a comparison.
        moved = {id(c) for c in value_calls}
        filters = value_calls + [kept for kept in (_without(f, moved) for f in filters) if kept is not None]
    calls = [c for c in conjuncts if _is_optional_call(c)]
    if not calls:
        return scoped, filters, frozenset(), unmarked
    bound = set(enclosing)
    for condition in conjuncts:
        _variables_joined_by(condition, bound)
    marked, both_bound, waiting = _resolved(calls, bound, _user_optional(sources, bound), conjuncts)
    left_out, weighted = set(), set()
    for call, _end in marked:
        if _is_weighted(call):
            weighted.add(id(call))
    for call in both_bound:
        # A call of a relationship with a value still binds its value: it joins the pairs of its two ends, and
        # the value is missing where none matches.
        if _is_weighted(call):
            read = _values_read_elsewhere(call, conjuncts)
            if read:
                raise ValueError(_compared_value_refusal(call, sorted(read)[0]))
            weighted.add(id(call))
        else:
            left_out.add(id(call))
    for call in waiting:
        if _is_weighted(call):
            raise ValueError(_weighted_refusal(call))
    if left_out:
        filters = [kept for kept in (_without(f, left_out) for f in filters) if kept is not None]
    return frozenset(end for _call, end in marked) | scoped, filters, frozenset(weighted), unmarked


# --- negations, aggregates' own filters and the arms of | ----------------------------


def _disjuncts(node):
    if type(node) is Expression and node.op == "|":
        return _disjuncts(node.left) + _disjuncts(node.right)
    return [node]


def _scopes(items):
    """The negations, the aggregates with filters of their own and the disjunctions in ``items`` (none of the
    queries embedded in them, which are written on their own), when an optional call stands among them."""
    scopes, seen, calls = [], set(), []

    def visit(node):
        if id(node) not in seen:
            seen.add(id(node))
            if _is_optional_call(node) or _is_optional_value_call(node):
                calls.append(node)
            elif isinstance(node, NegatedExpression):
                scopes.append(("not", node))
            elif type(node).__name__ == "AggregateExpression" and _opt(node, "_filters"):
                scopes.append(("aggregate", node))
            elif type(node) is Expression and node.op == "|":
                scopes.append(("or", node))
        return False

    found = set()
    for item in items:
        extract_variables(item, found, skip=visit)
    return scopes if calls else []


def _shown(call):
    return str(call.rel.name) if _opt(call.rel, "is_concept_to_concept", True) else reading_words(call.rel)


def _or_refusal(call):
    name, written = _shown(call), _written(call)
    return _told("sovra: where(): a call of \"" + name + "\" is marked optional() in an arm of |, where it holds for "
                 "every row, so the whole | would too. Write " + written + " without optional() to test the pair "
                 "in that arm, or move " + written + ".optional() out of the | among the query's own conditions.",
                 call)


def _both_bound_refusal(kind, node, call):
    name, written = _shown(call), _written(call)
    if kind == "not":
        return _told("sovra: not_(): a call of \"" + name + "\" is marked optional() inside not_() between two ends "
                     "the rest of the query binds, so it keeps every row there and the not_() would hold for none. "
                     "Write not_(" + written + ") without optional() to ask that the two are not related, or leave "
                     "the call out.", call)
    func = str(node.func or "").lower()
    return _told("sovra: " + func + "(...).where(): a call of \"" + name + "\" is marked optional() among the "
                 "aggregate's filters between two ends other conditions bind, so it keeps every row and changes "
                 "nothing. Leave the call out, or write " + written + " without optional() to take only the related "
                 "pairs.", call)


def _end_shown(call, end=None):
    """The end of ``call`` only it binds (the alias ``end``; a call of a relationship to values, its value) as the
    call names it."""
    if end is None:
        return _value_shown(call)
    return next((repr(a) for a in call.args[:2] if _alias(a) == end), "b")


def _unread_refusal(call, end=None):
    name, written = _shown(call), _written(call)
    return _told("sovra: not_(): a call of \"" + name + "\" is marked optional() inside not_(), but nothing in that "
                 "not_() asks that the end only it binds is missing, so it keeps every row there and tests nothing. "
                 "Write not_(" + written + ") without optional() to ask that no pair matches, or test that end "
                 "beside it, as in not_(..., " + written + ".optional(), not_(" + _end_shown(call, end) + ")).",
                 call)


def _scoped_weighted_refusal(kind, call):
    name = _shown(call)
    where = "inside not_()" if kind == "not" else "among an aggregate's filters"
    return _told("sovra: a call of \"" + name + "\" marked optional() " + where + " is not supported: a call of a "
                 "relationship with a value joins as an optional call only among a query's own conditions. Write it "
                 "without optional() there, or among the query's own conditions, as in m.where(..., "
                 + _written(call) + ".optional()).", call)


def _scoped_value_refusal(kind, node, own, call):
    """The error for an optional call of a relationship to values inside a negation or among an aggregate's
    filters: what the concept road refuses there, else not supported."""
    value = call.args[-1] if len(call.args) >= 2 else None
    if kind == "not":
        if type(value).__name__ != "PrimitiveReference":
            return ValueError(_both_bound_refusal(kind, node, call))
        tested = {c.expr.var_name for c in own
                  if isinstance(c, NegatedExpression) and type(c.expr).__name__ == "PrimitiveReference"}
        if value.var_name not in tested:
            return ValueError(_unread_refusal(call))
        name, shown = _shown(call), _value_call_shown(call)
        return NotImplementedError(_told(
            "sovra: not_(): a call of \"" + name + "\" marked optional() inside not_() is not supported here: "
            "inside not_() it is read only where that not_() alone names its value and keys, asks not_("
            + _value_shown(call) + ") of its value, and its owner is a variable of the query or of the negation's "
            "other conditions. To ask that the owner has no value, write not_(" + shown + "); to ask that it has "
            "one, write " + shown + " among the query's conditions.", call))
    return NotImplementedError(_scoped_weighted_refusal(kind, call).replace(
        "a relationship with a value", "a relationship to values"))


def _refuse_unjoined_aggregate_value_call(node, own, call, items):
    """Refuses an optional call of a relationship to values among an aggregate's filters (``count(y).where(
    likes(y, v).optional())``) that the aggregate's rows cannot left-join: one whose value (or a key) is not a
    variable of its own, named by no other call, no other of the aggregate's conditions than a test that it is
    missing (``not_(v)``), and nothing outside the aggregate but its argument."""
    func = str(node.func or "").lower()
    shown = _value_call_shown(call)
    where = func + "(...).where(" + shown + ".optional())"
    roles = _opt(call.rel, "extra_primitive_roles")
    if len(call.args) != len(roles or ()) + 2 or not _opt(call.rel, "is_primitive_valued", False):
        raise NotImplementedError(_told(
            "sovra: " + where + ": only a call naming the owner, " + ("each key " if roles else "") + "and the "
            "value keeps the aggregate's rows it matches none of. Write it without optional().", call))
    named = []
    for value in call.args[1:]:
        if type(value).__name__ != "PrimitiveReference":
            raise ValueError(_told(
                "sovra: " + where + " of \"" + _reading(call.rel) + "\" names a constant or an expression as its "
                + ("key or value" if roles else "value") + ", so it holds for every row of the aggregate and "
                "changes nothing. Leave the call out, or write it without optional() to take only the rows whose "
                "value matches.", call))
        named.append(value.var_name)
    outside = set()
    for item in items:
        primitive_names(item, outside, aggregates=True, skip=node)
    primitive_names(_opt(node, "_per") or [], outside, aggregates=True)
    for other in own:
        if other is call:
            continue
        if isinstance(other, NegatedExpression) and type(other.expr).__name__ == "PrimitiveReference":
            continue  # a test that the value is missing reads what the left join gives
        primitive_names(other, outside, aggregates=True)
    read = sorted(set(named) & outside)
    if read:
        raise NotImplementedError(_told(
            "sovra: " + where + ": the value the call binds is read beside it (" + ", ".join(read) + ": by "
            "another of the aggregate's conditions, its keys or the query), and a condition there would test "
            "the rows the aggregate left-joins, not narrow the values it joins. Read the value only in the "
            "aggregate's argument or in not_(" + _value_shown(call) + ") beside the call, or write the call "
            "without optional() to take only the rows whose value matches the condition.", call))


def _aliases_of(items, skip=None):
    found = set()
    for item in items:
        extract_variables(item, found, skip=skip)
    return {_alias(v) for v in found if isinstance(v, ConceptReference)}


def _scoped_ends(filters, projections, sources, enclosing):
    """(aliases, unmarked): the aliases that an optional call binds inside a negation or among an aggregate's
    own filters, each a query of its own over the rows around it, the variables the rest of the query reads
    bound; and the ids of the aggregates' calls that bind one. Refuses an optional call there that tests
    nothing, and one in an arm of ``|``."""
    scopes = _scopes(list(filters) + list(projections))
    if not scopes:
        return frozenset(), frozenset()
    items = list(filters) + list(projections)
    user_optional = _user_optional(sources, set())
    marked_here, unmarked = set(), set()
    for kind, node in scopes:
        if kind == "or":
            for arm in _disjuncts(node):
                for condition in _conjuncts(arm):
                    if _is_optional_call(condition) or _is_optional_value_call(condition):
                        raise ValueError(_or_refusal(condition))
            continue
        if kind == "not":
            own = _conjuncts(node.expr)
        else:
            own = [c for f in node._filters for c in _conjuncts(f)]
        for call in own:
            if _is_optional_value_call(call):
                if kind != "aggregate":
                    raise _scoped_value_refusal(kind, node, own, call)
                _refuse_unjoined_aggregate_value_call(node, own, call, items)
        calls = [c for c in own if _is_optional_call(c)]
        if not calls:
            continue
        for call in calls:
            if _is_weighted(call):
                raise NotImplementedError(_scoped_weighted_refusal(kind, call))
        # The rest of the query's variables (an aggregate's per() keys too) are bound around the scope.
        bound = set(enclosing) | _aliases_of(items, skip=lambda e, node=node: e is node)
        if kind == "aggregate":
            bound |= _aliases_of(_opt(node, "_per") or [])
        for condition in own:
            _variables_joined_by(condition, bound)
        _user_optional(sources, bound)
        marked, both_bound, _waiting = _resolved(calls, bound, user_optional, own)
        if both_bound:
            raise ValueError(_both_bound_refusal(kind, node, both_bound[0]))
        if kind == "not":
            # Only a test that an end is missing (not_(v)) reads what the call joins: a condition on the end,
            # not_(v.age > 15) too, narrows the join, so the negation's rows are those of its other conditions
            # either way.
            tested = {_alias(c.expr) for c in own
                      if isinstance(c, NegatedExpression) and isinstance(c.expr, ConceptReference)}
            used = _feeding(marked, tested)
            for call, end in marked:
                if end not in used:
                    raise ValueError(_unread_refusal(call, end))
            # One among the query's own conditions is written as the test it stands for (_anti_joins): this one
            # stands deeper, where the end would range over its own table.
            if marked and _no_rows_of_its_own(node, own, items, sources, enclosing) is not None:
                raise ValueError(_no_rows_refusal(marked[0][0], "and it stands inside another condition than a "
                                                                "not_()", marked[0][1]))
            marked_here.update(end for _call, end in marked)
        else:
            # Where the aggregate's value reads an end, the rows where it is missing add nothing to it (an
            # aggregate passes over missing values): the calls that lead to it test their pairs, as written.
            argument = _aliases_of([node.arg]) if node.arg is not None else set()
            feeding = _feeding(marked, argument)
            for call, end in marked:
                if end not in feeding:
                    marked_here.add(end)
                    unmarked.add(id(call))
            # A call to an end the user made optional, and that only the aggregate reads, joins as that end's
            # own join does without the mark (which adds nothing there).
            for call in calls:
                if any(a in user_optional and a not in bound for a in (_alias(e) for e in call.args[:2])):
                    unmarked.add(id(call))
    return frozenset(marked_here), frozenset(unmarked)


def _no_rows_refusal(call, why, end=None):
    name, written = _shown(call), _written(call)
    shown = _end_shown(call, end) if end is not None else "its end"
    return _told("sovra: not_(): a call of \"" + name + "\" is marked optional() inside a not_() that has no rows of "
                 "its own besides the end that call binds, " + why + ". To ask that the other end is related to "
                 "some match, write not_(not_(" + written + ", <conditions on " + shown + ">)); to ask that it is "
                 "related to none, write not_(" + written + ", <conditions on " + shown + ">).", call)


def _tests_presence(node, end):
    """Whether ``node`` holds a test that the variable ``end`` is missing (``not_(end)``) anywhere within it."""
    found = []

    def visit(inner):
        if isinstance(inner, NegatedExpression) and _alias(inner.expr) == end:
            found.append(inner)
        return False

    extract_variables(node, set(), skip=visit)
    return bool(found)


def _no_rows_of_its_own(node, own, items, sources, enclosing, written=None):
    """(call, end) when ``node`` (a not_(), standing in ``items`` as ``written``, itself unless told) has, besides
    the rows around it, only the end ``end`` that the optional ``call`` among its conditions ``own`` binds, and
    tests it missing with not_(end); else None."""
    calls = [c for c in own if _is_optional_call(c)]
    if not calls or any(_is_weighted(c) for c in calls) or any(_is_optional_value_call(c) for c in own):
        return None
    written = node if written is None else written
    outer = set(enclosing) | _aliases_of(items, skip=lambda e: e is written)
    user_optional = _user_optional(sources, outer)
    bound = set(outer)
    for condition in own:
        _variables_joined_by(condition, bound)
    marked, both_bound, waiting = _resolved(calls, bound, user_optional, own)
    if both_bound or waiting or len(marked) != len(calls):
        return None  # refused or written as it stands (_scoped_ends)
    ends = {end for _call, end in marked}
    if _aliases_of([c for c in own if not isinstance(c, NegatedExpression)]) - outer - ends:
        return None  # rows of its own (a not_() among its conditions ranges over its own): the end joins to them
    tested = {_alias(c.expr) for c in own if isinstance(c, NegatedExpression) and isinstance(c.expr, ConceptReference)}
    if not tested & ends:
        return None  # tests nothing (_scoped_ends refuses it)
    if len(marked) > 1:
        raise ValueError(_no_rows_refusal(marked[0][0], "and another optional call joins to that end", marked[0][1]))
    return marked[0]


def _anti_join(node, items, sources, enclosing):
    """The not_() ``node`` written as the test it stands for when it has no rows of its own besides the end its
    optional call binds: not_(call.optional(), C, not_(end)) is not_(not_(call, C)), the conditions C that read
    the end narrowing the call (one reading none of it is refused); the not_()s among its conditions so written
    first; else ``node``."""
    parts = _conjuncts(node.expr)
    own = [_anti_join(c, items, sources, enclosing) if isinstance(c, NegatedExpression) else c for c in parts]
    found = _no_rows_of_its_own(node, own, items, sources, enclosing)
    if found is None:
        if all(o is c for o, c in zip(own, parts)):
            return node
        return NegatedExpression(_conjunction(own), strict_sql=_opt(node, "strict_sql", False))
    call, end = found
    tests = [c for c in own if isinstance(c, NegatedExpression) and _alias(c.expr) == end]
    narrowing, rest = [], []
    for condition in own:
        if condition is call or any(condition is t for t in tests):
            continue
        if end in _aliases_of([condition]):
            if _tests_presence(condition, end):
                raise ValueError(_no_rows_refusal(call, "and a condition there tests that end missing beside "
                                                       "another one", end))
            narrowing.append(condition)
        else:
            rest.append(condition)
    if rest:
        # Inside the negation such a condition filters its rows (unknown counts as false); beside the test it
        # stands for it would be negated with it, unknown where it is.
        raise ValueError(_no_rows_refusal(call, "and a condition there reads none of that end", end))
    required = copy.copy(call)
    required.is_optional = False
    return NegatedExpression(NegatedExpression(_conjunction([required] + narrowing)),
                             strict_sql=_opt(node, "strict_sql", False))


def _conjunction(conditions):
    condition = conditions[0]
    for other in conditions[1:]:
        condition = condition & other
    return condition


def _anti_joins(filters, projections, sources, enclosing):
    """``filters`` with each not_() among their conjuncts, and within those, that has no rows of its own besides
    what its optional call binds written as the test it stands for (``_anti_join``); the same list when none
    is."""
    items = list(filters) + list(projections)
    if not _scopes(items):
        return filters
    out, changed = [], False
    for f in filters:
        parts = _conjuncts(f)
        written = [_anti_join(c, items, sources, enclosing) if isinstance(c, NegatedExpression) else c
                   for c in parts]
        if all(w is c for w, c in zip(written, parts)):
            out.append(f)
        else:
            out.extend(written)
            changed = True
    return out if changed else filters


def _feeding(marked, seeds):
    """The ends among ``marked`` ((call, end) pairs) in ``seeds``, and those the calls binding them start from,
    down the chain."""
    by_end = {end: call for call, end in marked}
    found, stack = set(), [end for end in by_end if end in seeds]
    while stack:
        end = stack.pop()
        if end in found:
            continue
        found.add(end)
        for arg in by_end[end].args[:2]:
            other = _alias(arg)
            if other in by_end and other not in found:
                stack.append(other)
    return found


def unmarked_calls(filters, items, variables):
    """The ids of the optional calls among the aggregates of ``items`` (a rule's heads, written before its body)
    that are written without their mark, as the body's ``optional_call_ends`` decides over ``filters`` and
    ``items`` with the ``variables`` they read as its sources."""
    sources = list(variables)
    filters = _anti_joins(_negated_missing_values(filters, items), items, sources, frozenset())
    return _scoped_ends(filters, items, sources, frozenset())[1]


def optional_value_names(filters):
    """The names of the value variables that the optional calls of a relationship to values among ``filters``
    (a rule's body, top level) bind, their keys' too: each is missing where its call matches nothing, so an
    equality with it (``v == 5``) is a condition on its value, never what the variable stands for."""
    names = set()
    for condition in filters:
        for call in _conjuncts(condition):
            if _is_optional_value_call(call):
                names.update(a.var_name for a in call.args[1:] if type(a).__name__ == "PrimitiveReference")
    return names
