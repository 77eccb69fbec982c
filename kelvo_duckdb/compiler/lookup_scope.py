"""Look-ups written inside an arm of ``|`` or under ``not_``: each is a reference of that condition alone.

``C.lookup(f=v)`` among a query's own conditions is a variable of the query, its fields conditions of the
whole query, so a look-up naming no entity leaves the query no row. Written inside an arm of ``|`` or under
``not_``, the comparison or call it stands in is the only condition that reads it: that condition holds
where some entity the look-up names makes it hold, and a look-up naming none makes it false there alone
(its negation true, the other arm answering). ``scope_nested_lookups`` writes an equality with the look-up
as a membership in the entities it names (``(x.shop == Shop.lookup(city="a", no=1)) | c`` is
``x.shop IN (those shops) | c``; negated, a sale without a shop is in none of them), and any other such
condition as the existence test a user would write for it: ``credits(x, Shop.lookup(city="a", no=1))`` is
``exists(h).where(credits(x, h), h.city == "a", h.no == 1)``, ``h`` the look-up's variable without its
fields. A look-up the query reads anywhere else (a condition of its own, a value it selects, a grouping key,
an aggregate's filter) stays the query's variable everywhere, as before. The given nodes are never changed:
the conditions rewritten are copies along the paths that lead to the look-ups.

An aggregate's value and the conditions of its own ``.where(...)`` are its scope in the same way:
``count(x).per(h).where(x.shop == h, credits(x, Shop.lookup(...)))`` counts 0 for each shop where the
look-up names no entity, instead of leaving the query no row. A look-up only such an aggregate reads (its
value, or a condition its rows meet) becomes the aggregate's own variable, its fields conditions of the
aggregate (``localize_aggregate_lookups``).
"""

from kelvo_duckdb.aggregate_expression import AggregateExpression
from kelvo_duckdb.concept_helpers import ConceptReference
from kelvo_duckdb.compiler.utils import extract_variables, get_alias
from kelvo_duckdb.expression import (
    ExistsExpression,
    Expression,
    NegatedExpression,
    PresenceExpression,
    PropertyReference,
)

__all__ = ["localize_aggregate_lookups", "localize_head_aggregate_lookups", "scope_nested_lookups",
           "scope_selected_lookups"]

# Fields through which a condition reaches the values it reads; a value is one of them or a list of them.
_OPERAND_FIELDS = ("left", "right", "expr", "arg", "args", "exprs", "prop_ref", "target", "concept_ref",
                   "relationship_path")
# Nodes that are scopes of their own (their look-ups stay as the query reads them today).
_OWN_SCOPES = ("Query", "UnionQuery", "_CaseChain")
# Fields through which the path to an aggregate runs (an existence test holds its count twice).
_TOTAL_FIELDS = ("_agg", "arg", "_filters", "_per", "_over")


def _is_lookup(node):
    return isinstance(node, ConceptReference) and bool(node.__dict__.get("lookup_fields"))


def _is_total(node):
    return isinstance(node, AggregateExpression) and bool(node.func)


def _is_junction(node):
    return type(node) is Expression and node.op in ("&", "|")


def _operands(node, into_totals=False):
    """(field, index or None, value) of each operand object of ``node``; ``into_totals``: also those of
    existence tests and aggregates (never of queries of their own)."""
    fields = getattr(node, "__dict__", None)
    if not isinstance(fields, dict) or type(node).__name__ in _OWN_SCOPES:
        return
    if isinstance(node, (AggregateExpression, ExistsExpression)):
        if not into_totals:
            return
        names = _TOTAL_FIELDS + ("left", "right")
    elif isinstance(node, ConceptReference):
        names = ("relationship_path",)
    else:
        names = _OPERAND_FIELDS
    for name in names:
        value = fields.get(name)
        if isinstance(value, (list, tuple)):
            for index, item in enumerate(value):
                if hasattr(item, "__dict__") or isinstance(item, (list, tuple)):
                    yield name, index, item
        elif hasattr(value, "__dict__"):
            yield name, None, value


def _path_operands(node):
    return _operands(node, into_totals=True)


def _gather(node, keep, seen, operands):
    """Call ``keep`` on ``node`` and on every node below it that ``operands`` reaches, each once."""
    if id(node) in seen:
        return
    seen.add(id(node))
    if isinstance(node, (list, tuple)):
        for item in node:
            _gather(item, keep, seen, operands)
        return
    keep(node)
    for _, _, value in operands(node):
        _gather(value, keep, seen, operands)


def _direct_lookups(node, out, seen):
    """The look-ups ``node`` reads itself (not inside an aggregate, an existence test or a query of its own)."""
    def keep(item):
        if _is_lookup(item):
            out.setdefault(get_alias(item), item)
    _gather(node, keep, seen, _operands)


def _atoms(node, nested, top, inner):
    """Sort the conditions of a filter: ``top`` those the query's rows meet, ``inner`` those inside an arm
    of ``|`` or a negation."""
    if _is_junction(node):
        deeper = nested or node.op == "|"
        _atoms(node.left, deeper, top, inner)
        _atoms(node.right, deeper, top, inner)
    elif isinstance(node, NegatedExpression):
        _atoms(node.expr, True, top, inner)
    else:
        (inner if nested else top).append(node)


def _aliases_read(nodes):
    found = _ListSet()
    for node in nodes:
        extract_variables(node, found)
    return {get_alias(v) for v in found.items if isinstance(v, ConceptReference)}


class _ListSet:
    """The least of a variable set that ``extract_variables`` needs: ``add`` in walk order."""

    def __init__(self):
        self.items = []

    def add(self, item):
        self.items.append(item)


def _shallow_copy(node):
    copy = object.__new__(type(node))
    copy.__dict__.update(node.__dict__)
    return copy


def _substituted(node, plain, memo, operands=_operands):
    """A copy of ``node`` reading ``plain[alias]`` where it reads a look-up of that alias (``node`` itself
    when it reads none); ``memo`` may name other nodes' copies by their ids."""
    def change(item):
        return plain[get_alias(item)] if _is_lookup(item) and get_alias(item) in plain else None
    return _mapped(node, change, memo, operands)


def _mapped(node, change, memo, operands=_operands):
    """A copy of ``node`` where each node below it for which ``change`` gives a node (not None) is that node
    (``node`` itself when nothing changes); copies along the changed paths only."""
    if isinstance(node, (list, tuple)):
        items = [_mapped(item, change, memo, operands) for item in node]
        if all(a is b for a, b in zip(items, node)):
            return node
        return type(node)(items)
    if id(node) in memo:
        return memo[id(node)]
    changed = change(node)
    if changed is not None:
        memo[id(node)] = changed
        return changed
    memo[id(node)] = node
    copy = None
    for name, index, value in list(operands(node)):
        new = _mapped(value, change, memo, operands)
        if new is value:
            continue
        if copy is None:
            copy = _shallow_copy(node)
            memo[id(node)] = copy
        if index is None:
            copy.__dict__[name] = new
        else:
            items = list(copy.__dict__[name])
            items[index] = new
            copy.__dict__[name] = type(node.__dict__[name])(items)
    return node if copy is None else copy


def _plain_reference(lookup):
    """The look-up's variable without its fields: the same alias, concept and options."""
    ref = ConceptReference(lookup.concept, str(lookup.alias))
    for key, value in lookup.__dict__.items():
        if key not in ("concept", "alias", "lookup_fields"):
            ref.__dict__[key] = value
    return ref


def _field_conditions(lookups, plain):
    """The look-ups' fields as conditions on their plain variables."""
    conditions = []
    for alias, lookup in lookups.items():
        ref = plain[alias]
        for field, value in lookup.lookup_fields.items():
            conditions.append(Expression(PropertyReference(ref, field, ref.concept.properties.get(field)), "=",
                                         value))
    return conditions


def _existence_test(atom, lookups):
    """``atom`` as the test that some entities the ``lookups`` name make it hold."""
    plain = {alias: _plain_reference(lookup) for alias, lookup in lookups.items()}
    conditions = [_substituted(atom, plain, {})] + _field_conditions(lookups, plain)
    counted = AggregateExpression("COUNT", plain[next(reversed(plain))])
    return ExistsExpression(counted, negate=False).where(*conditions)


def _rebuilt(node, nested, negated, rewrite):
    """``node`` with each condition inside an arm of ``|`` or a negation replaced by ``rewrite(condition,
    negated)`` (``negated``: under an odd number of negations); copies along the changed paths only."""
    if _is_junction(node):
        deeper = nested or node.op == "|"
        left = _rebuilt(node.left, deeper, negated, rewrite)
        right = _rebuilt(node.right, deeper, negated, rewrite)
        if left is node.left and right is node.right:
            return node
        copy = _shallow_copy(node)
        copy.left, copy.right = left, right
        return copy
    if isinstance(node, NegatedExpression):
        inner = _rebuilt(node.expr, True, not negated, rewrite)
        if inner is node.expr:
            return node
        copy = _shallow_copy(node)
        copy.expr = inner
        return copy
    return rewrite(node, negated) if nested else node


def _scoped_atom(scoped):
    def rewrite(atom, negated):
        direct = {}
        _direct_lookups(atom, direct, set())
        own = {alias: lookup for alias, lookup in direct.items() if alias in scoped}
        if not own:
            return atom
        member = _arm_membership(atom, negated, own)
        return member if member is not atom else _existence_test(atom, own)
    return rewrite


def scope_nested_lookups(filters, projections, query):
    """``filters`` with each condition inside an arm of ``|`` or a negation that reads a look-up nothing else
    of the query reads written as its own existence test over that look-up (the list itself when none is)."""
    top, inner = [], []
    for f in filters:
        _atoms(f, False, top, inner)
    candidates = set()
    for atom in inner:
        direct = {}
        _direct_lookups(atom, direct, set())
        candidates.update(direct)
    if not candidates:
        return filters
    others = list(top) + list(projections) + list(getattr(query, "grouping", None) or ())
    others += list(getattr(query, "_optional_sources", ()) or ())
    read_elsewhere = _aliases_read(others)
    for atom in inner:
        direct = {}
        _direct_lookups(atom, direct, set())
        read_elsewhere |= _aliases_read([atom]) - set(direct)
    scoped = candidates - read_elsewhere
    if not scoped:
        return filters
    return [_rebuilt(f, False, False, _scoped_atom(scoped)) for f in filters]


def _selected_equalities(projections):
    """The look-ups (alias to look-up) that a selected value compares with another by ``==``, outside
    aggregates and queries of their own."""
    found = {}

    def keep(item):
        if type(item) is Expression and item.op in ("=", "=="):
            for side in (item.left, item.right):
                if _is_lookup(side):
                    found.setdefault(get_alias(side), side)
    _gather(list(projections), keep, set(), _operands)
    return found


def _memberships_selected(projections, lookups):
    def change(item):
        if type(item) is not Expression:
            return None
        member = _arm_membership(item, False, lookups)
        return None if member is item else member
    memo = {}
    return [_mapped(p, change, memo) for p in projections]


def scope_selected_lookups(filters, projections, query):
    """``projections`` with each selected equality ``v == L`` whose look-up nothing else of the query reads
    written as ``v``'s membership in the entities ``L`` names (the list itself when none is): the value is
    false where the look-up names none, and the query keeps its rows."""
    candidates = _selected_equalities(projections)
    if not candidates:
        return projections
    # Beside an existence test the query's rows are grouped, and a membership of a column of theirs that is
    # no grouping key does not compile there: such an equality keeps the look-up a variable of the query.
    totals = []
    seen = set()
    for node in filters:
        _totals_in(node, totals, seen)
    if totals:
        return projections
    others = list(filters) + list(getattr(query, "grouping", None) or ())
    others += list(getattr(query, "_optional_sources", ()) or ())
    tried = _memberships_selected(projections, candidates)
    read_elsewhere = _aliases_read(others + tried)
    scoped = {alias: lookup for alias, lookup in candidates.items() if alias not in read_elsewhere}
    if not scoped:
        return projections
    return tried if len(scoped) == len(candidates) else _memberships_selected(projections, scoped)


def _totals_in(node, out, seen):
    """The aggregates ``node`` computes, at any depth outside queries of their own (an aggregate's own
    conditions included)."""
    _gather(node, lambda item: out.append(item) if _is_total(item) else None, seen, _path_operands)


def _own_lookups(total):
    """The look-ups ``total`` reads in its value and in the conditions its rows meet, those it reads inside
    arms of ``|`` or negations of its conditions (alias to look-up), and the aliases of those it reads
    otherwise (its grouping keys, inside an aggregate of its conditions)."""
    own, in_arms, kept = {}, {}, set()
    _direct_lookups(total.arg, own, set())
    for f in total.__dict__.get("_filters") or ():
        top, inner = [], []
        _atoms(f, False, top, inner)
        for atom in top:
            _direct_lookups(atom, own, set())
        for atom in inner:
            direct = {}
            _direct_lookups(atom, direct, set())
            in_arms.update(direct)
            kept |= _aliases_read([atom]) - set(direct)
    kept |= _aliases_read(list(total.__dict__.get("_per") or ()) + list(total.__dict__.get("_over") or ()))
    # A look-up read both by the rows' conditions and inside an arm is one variable of the aggregate.
    kept |= set(own) & set(in_arms)
    return own, in_arms, kept


def _entities_named(lookup):
    """The query of the entities ``lookup`` names (``m.select(lookup)``), made without taking a number of the
    model's counter: compiling a query leaves the names of the variables made after it as they were."""
    # recursion inside the language core
    from kelvo_duckdb.query import Query

    query = object.__new__(Query)
    query.model = lookup.concept.model
    query.filters = []
    query.projections = [lookup]
    query.alias = type(lookup.alias)("query_of_" + str(lookup.alias), query)
    return query


def _arm_membership(atom, negated, lookups):
    """An equality of a value with a look-up inside an arm of ``|`` or a negation, as the value's membership
    in the entities the look-up names (``atom`` itself for any other condition); where it is negated, a
    value that is missing is none of them, as for the equality. (An aggregate's conditions take no existence
    test, and a membership reads no row of the value's own again.)"""
    if type(atom) is not Expression or atom.op not in ("=", "=="):
        return atom
    for value, other in ((atom.left, atom.right), (atom.right, atom.left)):
        if not (_is_lookup(other) and get_alias(other) in lookups):
            continue
        inside = {}
        _direct_lookups(value, inside, set())
        if inside:
            return atom
        member = Expression(value, "in", _entities_named(other))
        if negated and isinstance(value, PropertyReference):
            member = Expression(member, "&", PresenceExpression(value))
        return member
    return atom


def _localized(total, lookups, in_arms):
    plain = {alias: _plain_reference(lookup) for alias, lookup in lookups.items()}
    copy = _shallow_copy(total)
    copy.arg = _substituted(total.arg, plain, {})

    def rewrite(atom, negated):
        return _arm_membership(atom, negated, in_arms)

    filters = [_rebuilt(f, False, False, rewrite) for f in total._filters] if in_arms else total._filters
    copy._filters = [_substituted(f, plain, {}) for f in filters] + _field_conditions(lookups, plain)
    return copy


def _localizing(total, readers):
    """A copy of ``total`` whose look-ups nothing of ``readers`` reads outside it are its own variables, or
    None when it has none."""
    own, in_arms, kept = _own_lookups(total)
    if not own and not in_arms:
        return None
    found = _ListSet()
    for node in readers:
        extract_variables(node, found, skip=lambda e: e is total)
    kept |= {get_alias(v) for v in found.items if isinstance(v, ConceptReference)}
    local = {alias: lookup for alias, lookup in own.items() if alias not in kept}
    arms = {alias: lookup for alias, lookup in in_arms.items() if alias not in kept}
    return _localized(total, local, arms) if local or arms else None


def localize_aggregate_lookups(filters, projections, query):
    """``(filters, projections)`` with each look-up that only one aggregate reads, in its value or the
    conditions its rows meet, made that aggregate's own variable (the lists themselves when none is)."""
    totals = []
    seen = set()
    for node in list(filters) + list(projections):
        _totals_in(node, totals, seen)
    replaced = {}
    grouping = list(getattr(query, "grouping", None) or ()) + list(getattr(query, "_optional_sources", ()) or ())
    for total in totals:
        localized = _localizing(total, list(filters) + list(projections) + grouping)
        if localized is not None:
            replaced[id(total)] = localized
    if not replaced:
        return filters, projections
    memo = dict(replaced)
    return ([_substituted(f, {}, memo, _path_operands) for f in filters],
            [_substituted(p, {}, memo, _path_operands) for p in projections])


def localize_head_aggregate_lookups(totals, heads, body_filters):
    """For a rule: make each look-up that only one of ``totals`` (the aggregates of the rule's ``heads``)
    reads that aggregate's own variable, in place (the heads are the rule's private copies), before the
    heads' look-ups become conditions of the body."""
    for total in totals:
        localized = _localizing(total, list(body_filters) + list(heads))
        if localized is not None:
            total.arg, total._filters = localized.arg, localized._filters
