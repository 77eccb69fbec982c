"""Look-ups written inside an arm of ``|`` or under ``not_``: each is a reference of that condition alone.

``C.lookup(f=v)`` among a query's own conditions is a variable of the query, its fields conditions of the
whole query, so a look-up naming no entity leaves the query no row. Written inside an arm of ``|`` or under
``not_``, the comparison or call it stands in is the only condition that reads it: that condition holds
where some entity the look-up names makes it hold, and a look-up naming none makes it false there alone
(its negation true, the other arm answering). ``scope_nested_lookups`` writes each such condition as the
existence test a user would write for it: ``(x.shop == Shop.lookup(city="a", no=1)) | c`` is
``exists(h).where(x.shop == h, h.city == "a", h.no == 1) | c``, ``h`` the look-up's variable without its
fields. A look-up the query reads anywhere else (a condition of its own, a value it selects, a grouping key,
an aggregate's filter) stays the query's variable everywhere, as before. The given nodes are never changed:
the conditions rewritten are copies along the paths that lead to the look-ups.
"""

from kelvo_duckdb.aggregate_expression import AggregateExpression
from kelvo_duckdb.concept_helpers import ConceptReference
from kelvo_duckdb.compiler.utils import extract_variables, get_alias
from kelvo_duckdb.expression import ExistsExpression, Expression, NegatedExpression, PropertyReference

__all__ = ["scope_nested_lookups"]

# Fields through which a condition reaches the values it reads; a value is one of them or a list of them.
_OPERAND_FIELDS = ("left", "right", "expr", "arg", "args", "exprs", "prop_ref", "target", "concept_ref",
                   "relationship_path")
# Nodes that are scopes of their own (their look-ups stay as the query reads them today).
_OWN_SCOPES = ("Query", "UnionQuery", "_CaseChain")


def _is_lookup(node):
    return isinstance(node, ConceptReference) and bool(node.__dict__.get("lookup_fields"))


def _is_junction(node):
    return type(node) is Expression and node.op in ("&", "|")


def _operands(node):
    """(field, index or None, value) of each operand object of ``node``."""
    fields = getattr(node, "__dict__", None)
    if not isinstance(fields, dict) or isinstance(node, (AggregateExpression, ExistsExpression)):
        return
    if type(node).__name__ in _OWN_SCOPES:
        return
    names = ("relationship_path",) if isinstance(node, ConceptReference) else _OPERAND_FIELDS
    for name in names:
        value = fields.get(name)
        if isinstance(value, (list, tuple)):
            for index, item in enumerate(value):
                if hasattr(item, "__dict__") or isinstance(item, (list, tuple)):
                    yield name, index, item
        elif hasattr(value, "__dict__"):
            yield name, None, value


def _direct_lookups(node, out, seen):
    """The look-ups ``node`` reads itself (not inside an aggregate, an existence test or a query of its own)."""
    if id(node) in seen:
        return
    seen.add(id(node))
    if isinstance(node, (list, tuple)):
        for item in node:
            _direct_lookups(item, out, seen)
        return
    if _is_lookup(node):
        out.setdefault(get_alias(node), node)
    for _, _, value in _operands(node):
        _direct_lookups(value, out, seen)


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


def _substituted(node, plain, memo):
    """A copy of ``node`` reading ``plain[alias]`` where it reads a look-up of that alias (``node`` itself
    when it reads none)."""
    if isinstance(node, (list, tuple)):
        items = [_substituted(item, plain, memo) for item in node]
        if all(a is b for a, b in zip(items, node)):
            return node
        return type(node)(items)
    if id(node) in memo:
        return memo[id(node)]
    if _is_lookup(node) and get_alias(node) in plain:
        memo[id(node)] = plain[get_alias(node)]
        return memo[id(node)]
    memo[id(node)] = node
    copy = None
    for name, index, value in list(_operands(node)):
        new = _substituted(value, plain, memo)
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


def _existence_test(atom, lookups):
    """``atom`` as the test that some entities the ``lookups`` name make it hold."""
    plain = {alias: _plain_reference(lookup) for alias, lookup in lookups.items()}
    conditions = [_substituted(atom, plain, {})]
    for alias, lookup in lookups.items():
        ref = plain[alias]
        for field, value in lookup.lookup_fields.items():
            conditions.append(Expression(PropertyReference(ref, field, ref.concept.properties.get(field)), "=",
                                         value))
    counted = AggregateExpression("COUNT", plain[next(reversed(plain))])
    return ExistsExpression(counted, negate=False).where(*conditions)


def _rewritten(node, nested, scoped):
    if _is_junction(node):
        deeper = nested or node.op == "|"
        left, right = _rewritten(node.left, deeper, scoped), _rewritten(node.right, deeper, scoped)
        if left is node.left and right is node.right:
            return node
        copy = _shallow_copy(node)
        copy.left, copy.right = left, right
        return copy
    if isinstance(node, NegatedExpression):
        inner = _rewritten(node.expr, True, scoped)
        if inner is node.expr:
            return node
        copy = _shallow_copy(node)
        copy.expr = inner
        return copy
    if not nested:
        return node
    direct = {}
    _direct_lookups(node, direct, set())
    own = {alias: lookup for alias, lookup in direct.items() if alias in scoped}
    return _existence_test(node, own) if own else node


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
    return [_rewritten(f, False, scoped) for f in filters]
