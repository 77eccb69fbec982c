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
aggregate (``localize_aggregate_lookups``); inside an arm of those conditions a condition other than an
equality is the existence test of an embedded query correlated with the aggregate's rows (an existence test
counted in the aggregate's filter would be an aggregate there). So is one in the conditions of an arm of a
case chain, whose look-ups only that arm reads (``scope_case_lookups``): naming no entity, the arm does not
hold and the chain gives the next arm's value. A look-up a chain's arms read otherwise (an arm's value
``m.where(c).select(Shop.lookup(...).sign) | "none"``), and nothing outside the chains, is an optional source
of the query's rows made for the arms: naming no entity, its values are missing and the next arm answers; a
condition reading the chain filters the rows, where one reading a source written ``.optional()`` would only
narrow that source's join (the serializer marks the source ``[5,optional,arms]`` for the compiler).

Under an odd number of negations a comparison with a missing value is unknown, and SQL's NOT leaves it so:
the existence test written for such a comparison holds for an entity whose compared value is missing, and
where the row's own value is missing it holds when the look-up names an entity, so the negation drops the
row as it would with the look-up a variable of the query. A single-valued traversal of the row such a
comparison reads (``not_(x.shop.no > Shop.lookup(...).no)``) is bound inside the negation's test, where a
sale without a shop reaches no row, so its value is required beside the negation, as the serializer requires
it beside ``not_(x.shop.no > 1)`` (where the look-ups name some entity); a negated junction holding such a
comparison is first pushed down to its conditions.
"""

from kelvo_duckdb.aggregate_expression import AggregateExpression
from kelvo_duckdb.concept_helpers import ConceptReference, EntityCreation
from kelvo_duckdb.compiler.ast_serializer import _single_valued_traversal
from kelvo_duckdb.compiler.utils import extract_variables, get_alias
from kelvo_duckdb.expression import (
    ExistsExpression,
    Expression,
    NegatedExpression,
    PresenceExpression,
    PropertyReference,
    conjuncts,
)

__all__ = ["localize_aggregate_lookups", "localize_head_aggregate_lookups", "optional_head_chain_lookups",
           "scope_case_lookups", "scope_head_lookups", "scope_nested_lookups",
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


_COMPARISONS = ("=", "==", "!=", "<>", "<", "<=", ">", ">=")
_ARITHMETIC = ("+", "-", "*", "/", "//", "%")


def _compared_values(side, out):
    """The values a comparison's side reads whose absence leaves it unknown: the side itself, or those of
    its arithmetic."""
    if isinstance(side, PropertyReference):
        out.append(side)
    elif type(side) is Expression and side.op in _ARITHMETIC:
        _compared_values(side.left, out)
        _compared_values(side.right, out)


def _either(*conditions):
    found = None
    for condition in conditions:
        if condition is not None:
            found = condition if found is None else Expression(found, "|", condition)
    return found


def _both(*conditions):
    found = None
    for condition in conditions:
        if condition is not None:
            found = condition if found is None else Expression(found, "&", condition)
    return found


def _missing(values):
    """The condition that one of ``values`` is missing (None when there are none)."""
    return _either(*[NegatedExpression(PresenceExpression(value)) for value in values])


def _present(values):
    return _both(*[PresenceExpression(value) for value in values])


def _tested(atom, lookups, negated, single, test):
    """``atom`` as ``test`` (an existence test over the entities the ``lookups`` name, of the condition it
    is given) makes it. A comparison with a missing value is unknown, which SQL's NOT leaves unknown: under
    an odd number of negations the comparison holds for the test where one of its values is missing, so the
    negation drops the row as it would without the look-up, while a look-up naming no entity still leaves
    it false. Directly under ``not_`` an equality holds where its left side is missing and never where only
    its right one is. The row's own values are tested on the row, beside a test that the look-up names
    some entity."""
    if not negated or type(atom) is not Expression or atom.op not in _COMPARISONS:
        return test(atom)
    aliases = set(lookups)

    def split(side):
        values = []
        _compared_values(side, values)
        own = [v for v in values if _aliases_read([v]) & aliases]
        return [v for v in values if not _aliases_read([v]) & aliases], own

    left_row, left_own = split(atom.left)
    right_row, right_own = split(atom.right)
    if single and atom.op in ("=", "=="):
        held = _both(_present(left_own), _either(atom, _missing(right_own)))
        found = test(held)
        if right_row:
            present = _present(left_own)
            found = _either(found, _both(_missing(right_row), test(True if present is None else present)))
        return _both(_present(left_row), found)
    row_missing = _missing(left_row + right_row)
    found = test(_either(atom, _missing(left_own + right_own)))
    return found if row_missing is None else _either(found, _both(row_missing, test(True)))


def _existence_test(atom, lookups, negated=False, single=False):
    """``atom`` as the test that some entities the ``lookups`` name make it hold."""
    plain = {alias: _plain_reference(lookup) for alias, lookup in lookups.items()}

    def test(condition):
        conditions = [] if condition is True else [_substituted(condition, plain, {})]
        conditions += _field_conditions(lookups, plain)
        counted = AggregateExpression("COUNT", plain[next(reversed(plain))])
        return ExistsExpression(counted, negate=False).where(*conditions)
    return _tested(atom, lookups, negated, single, test)


def _rebuilt(node, nested, negated, rewrite, single=False):
    """``node`` with each condition inside an arm of ``|`` or a negation replaced by ``rewrite(condition,
    negated, single)`` (``negated``: under an odd number of negations; ``single``: the whole of a
    ``not_``, the language's negation); copies along the changed paths only."""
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
        beside = None if negated else getattr(rewrite, "beside", None)
        if beside is not None and _is_junction(node.expr) and _pushable(node.expr, beside):
            # As SQL's NOT of the junction, pushed down to its comparisons, so each requires its traversals.
            return _rebuilt(_pushed(node.expr), nested, negated, rewrite)
        inner = _rebuilt(node.expr, True, not negated, rewrite, not node.strict_sql)
        if inner is node.expr:
            return node
        copy = _shallow_copy(node)
        copy.expr = inner
        required = None if beside is None else beside(node.expr, node.strict_sql)
        return copy if required is None else Expression(copy, "&", required)
    return rewrite(node, negated, single) if nested else node


def _pushable(node, beside):
    """Whether a junction under a negation holds, through ``&`` and ``|`` alone, a comparison whose negation
    needs its traversals beside it (``beside`` gives them)."""
    if _is_junction(node):
        return (_pushable(node.left, beside) or _pushable(node.right, beside)) and (
            _negation_free(node.left) and _negation_free(node.right))
    return beside(node, True) is not None


def _negation_free(node):
    if _is_junction(node):
        return _negation_free(node.left) and _negation_free(node.right)
    return not isinstance(node, NegatedExpression)


def _pushed(node):
    """SQL's NOT of a junction of conditions (none a negation), as a junction of their negations."""
    if _is_junction(node):
        copy = _shallow_copy(node)
        copy.op = "|" if node.op == "&" else "&"
        copy.left, copy.right = _pushed(node.left), _pushed(node.right)
        return copy
    return NegatedExpression(node, strict_sql=True)


def _row_traversals(atom, lookups):
    """The single-valued traversals of the row (not of the ``lookups``) a comparison compares."""
    values = []
    _compared_values(atom.left, values)
    _compared_values(atom.right, values)
    aliases = set(lookups)
    return [v for v in values if _single_valued_traversal(v) and not _aliases_read([v]) & aliases]


def _traversals_required(scoped, test):
    """What stands beside the negation of a comparison whose look-ups the rewrite scoped: the row's
    traversals it compares have their values, as beside ``not_(p.employer.size > 100)``, where the
    look-ups name some entity (naming none, the comparison is false and its negation holds)."""
    def beside(atom, strict):
        if type(atom) is not Expression or atom.op not in _COMPARISONS:
            return None
        if not strict and atom.op in ("=", "=="):
            return None
        direct = {}
        _direct_lookups(atom, direct, set())
        own = {alias: lookup for alias, lookup in direct.items() if alias in scoped}
        traversals = _row_traversals(atom, own) if own else []
        if not traversals:
            return None
        return _either(_present(traversals), NegatedExpression(test(True, own)))
    return beside


def _scoping(scoped, test):
    """The rewrite of a condition reading look-ups of ``scoped``: an equality with one a membership in the
    entities it names, any other condition the existence test ``test`` makes of it."""
    def rewrite(atom, negated, single):
        direct = {}
        _direct_lookups(atom, direct, set())
        own = {alias: lookup for alias, lookup in direct.items() if alias in scoped}
        if not own:
            return atom
        member = _arm_membership(atom, single, own)
        return member if member is not atom else test(atom, own, negated, single)
    rewrite.beside = _traversals_required(scoped, test)
    return rewrite


def _scoped_atom(scoped):
    return _scoping(scoped, _existence_test)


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


def _memberships_selected(projections, lookups, memo=None):
    def change(item):
        if type(item) is not Expression:
            return None
        member = _arm_membership(item, False, lookups)
        return None if member is item else member
    memo = {} if memo is None else memo
    return [_mapped(p, change, memo) for p in projections]


def _is_carrier(arm):
    """An arm of a case chain made of a query: its value and the conditions it holds on."""
    return isinstance(arm, AggregateExpression) and not arm.func


def _case_chains(nodes):
    found = []
    _gather(list(nodes), lambda item: found.append(item) if type(item).__name__ == "_CaseChain" else None,
            set(), _operands)
    return found


def _scoped_arm(arm, readers):
    """A copy of the case arm ``arm`` whose look-ups nothing of ``readers`` reads outside it are read by its
    conditions alone (a condition with one false where it names no entity, so the next arm answers), or
    None when it has none. Its value may read such a look-up in an equality (false there, as selected)."""
    direct = _selected_equalities([arm.arg])
    for f in arm._filters:
        _direct_lookups(f, direct, set())
    if not direct:
        return None
    found = _ListSet()
    for node in readers:
        extract_variables(node, found, skip=lambda e: e is arm)
    kept = {get_alias(v) for v in found.items if isinstance(v, ConceptReference)}
    candidates = {alias: lookup for alias, lookup in direct.items() if alias not in kept}
    # Read by the arm's value other than in an equality with it, a look-up stays one variable of the query.
    value = _memberships_selected([arm.arg], candidates)[0]
    scoped = {alias: lookup for alias, lookup in candidates.items() if alias not in _aliases_read([value])}
    if not scoped:
        return None
    if len(scoped) != len(candidates):
        value = _memberships_selected([arm.arg], scoped)[0]

    rewrite = _scoping(scoped, _query_existence_test)
    copy = _shallow_copy(arm)
    copy.arg = value
    copy._filters = [_rebuilt(f, True, False, rewrite) for f in arm._filters]
    return copy


def _arm_parts(arm):
    """The parts of a case arm that read the row's values: a carrier's value and conditions, any other arm
    but an aggregate (whose look-ups are its own) itself."""
    if _is_carrier(arm):
        return [arm.arg] + list(arm._filters)
    return [] if _is_total(arm) else [arm]


def _with_lookups(chain, lookups):
    """A copy of ``chain`` whose arms read ``lookups[alias]`` where they read a look-up of that alias."""
    memo = {}
    arms = []
    for arm in chain.arms:
        if _is_carrier(arm):
            copy = _shallow_copy(arm)
            copy.arg = _substituted(arm.arg, lookups, memo)
            copy._filters = [_substituted(f, lookups, memo) for f in arm._filters]
            arms.append(copy)
        else:
            arms.append(_substituted(arm, lookups, memo) if _arm_parts(arm) else arm)
    copy = _shallow_copy(chain)
    copy.arms = arms
    return copy


def _optional_arm_lookups(chain, kept):
    """A copy of ``chain`` whose look-ups that its arms still read themselves (a value reading one other
    than in an equality, the conditions beside it) and nothing outside the case chains reads (``kept``: the
    aliases read there) are optional sources of the query (a LEFT JOIN on their fields), or None when it has
    none: where a look-up names no entity its arms' values are missing and their comparisons unknown, so
    the chain gives the next arm's value instead of leaving the query no row. A look-up the arms also read
    inside an aggregate, an existence test or a query of their own stays the query's variable."""
    direct = {}
    for arm in chain.arms:
        for part in _arm_parts(arm):
            _direct_lookups(part, direct, set())
    candidates = {alias: lookup for alias, lookup in direct.items()
                  if alias not in kept and not lookup.__dict__.get("is_optional")}
    if not candidates:
        return None
    optional = {}
    for alias, lookup in candidates.items():
        optional[alias] = _shallow_copy(lookup)
        optional[alias].__dict__["is_optional"] = True
        optional[alias].__dict__["optional_for_arms"] = True
    found = _ListSet()
    for arm in _with_lookups(chain, optional).arms:
        extract_variables(arm, found)
    deeper = {get_alias(v) for v in found.items
              if _is_lookup(v) and get_alias(v) in optional and v is not optional[get_alias(v)]}
    optional = {alias: lookup for alias, lookup in optional.items() if alias not in deeper}
    return _with_lookups(chain, optional) if optional else None


def _lookups_gathered(nodes, operands):
    """Alias to the ids of the look-up objects ``nodes`` read, as ``operands`` walks them."""
    found = {}

    def keep(item):
        if _is_lookup(item):
            found.setdefault(get_alias(item), {})[id(item)] = item
    _gather(list(nodes), keep, set(), operands)
    return found


def optional_head_chain_lookups(heads, body_filters):
    """For a rule: make each look-up that the ``heads`` read only inside the arms of case chains (nothing else
    of the heads, nor the body) an optional source of the body, in place (the heads are the rule's private
    copies): its fields become conditions of the body, which an optional source's join holds, so where it
    names no entity the arms reading it give no value and the chain the next arm's, one value per row."""
    chains = _case_chains(heads)
    if not chains:
        return
    chain_ids = {id(chain) for chain in chains}
    outside = _ListSet()
    for node in list(heads) + list(body_filters):
        extract_variables(node, outside, skip=lambda e: id(e) in chain_ids)
    kept = {get_alias(v) for v in outside.items if isinstance(v, ConceptReference)}
    parts = [part for chain in chains for arm in chain.arms for part in _arm_parts(arm)]
    direct = _lookups_gathered(parts, _operands)
    deep = _lookups_gathered([arm for chain in chains for arm in chain.arms], _path_operands)
    for alias, objects in direct.items():
        if alias in kept or set(deep.get(alias, {})) != set(objects):
            continue
        first = next(iter(objects.values()))
        for field, value in first.lookup_fields.items():
            body_filters.append(Expression(PropertyReference(first, field, first.concept.properties.get(field)),
                                           "=", value))
        for lookup in objects.values():
            lookup.__dict__["is_optional"] = True
            lookup.__dict__["lookup_fields"] = {}


def scope_case_lookups(filters, projections, query):
    """``(filters, projections)`` with each look-up that only one arm of a case chain (``m.where(c).select(v)
    | ... | default``) reads read by that arm alone (the lists themselves when none is): where it names no
    entity the arm's conditions do not hold, and the chain gives its next arm's value."""
    chains = _case_chains(list(filters) + list(projections))
    # Where the conditions group the rows, the chain stays as it was (as a selected equality does).
    if not chains or _grouped_by_conditions(filters):
        return filters, projections
    readers = list(filters) + list(projections) + list(getattr(query, "grouping", None) or ())
    readers += list(getattr(query, "_optional_sources", ()) or ())
    replaced = {}
    for chain in chains:
        scoped = [_scoped_arm(arm, readers) if _is_carrier(arm) else None for arm in chain.arms]
        if any(a is not None for a in scoped):
            arms = [arm if a is None else a for a, arm in zip(scoped, chain.arms)]
            copy = _shallow_copy(chain)
            copy.arms = arms
            replaced[id(chain)] = copy
    # The look-ups the arms alone read are optional sources made for the arms, selected chain or condition: a
    # condition reading the chain filters the rows (its source's join would keep every row whatever the value).
    chain_ids = {id(chain) for chain in chains}
    outside = _ListSet()
    for node in readers:
        extract_variables(node, outside, skip=lambda e: id(e) in chain_ids)
    kept = {get_alias(v) for v in outside.items if isinstance(v, ConceptReference)}
    for chain in chains:
        optional = _optional_arm_lookups(replaced.get(id(chain), chain), kept)
        if optional is not None:
            replaced[id(chain)] = optional
    if not replaced:
        return filters, projections
    memo = dict(replaced)
    return ([_substituted(f, {}, memo) for f in filters], [_substituted(p, {}, memo) for p in projections])


def scope_selected_lookups(filters, projections, query):
    """``(projections, grouping)`` with each selected equality ``v == L`` whose look-up nothing else of the
    query reads written as ``v``'s membership in the entities ``L`` names (the lists themselves when none
    is): the value is false where the look-up names none, and the query keeps its rows. A grouping key that
    is such an equality (a selected item beside totals groups them) is the same membership."""
    grouping = list(getattr(query, "grouping", None) or ())
    candidates = _selected_equalities(projections)
    if not candidates:
        return projections, grouping
    # Beside an aggregate among the conditions (an existence test in an arm of `|`, a total compared) the
    # query's rows are grouped, and a membership of a column of theirs that is no grouping key does not
    # compile there: such an equality keeps the look-up a variable of the query. An existence test that is a
    # condition of the rows themselves is no aggregate of the query.
    if _grouped_by_conditions(filters):
        return projections, grouping
    others = list(filters) + list(getattr(query, "_optional_sources", ()) or ())

    def tried(lookups):
        memo = {}
        return _memberships_selected(projections, lookups, memo), _memberships_selected(grouping, lookups, memo)

    selected, keys = tried(candidates)
    read_elsewhere = _aliases_read(others + selected + keys)
    scoped = {alias: lookup for alias, lookup in candidates.items() if alias not in read_elsewhere}
    if not scoped:
        return projections, grouping
    return (selected, keys) if len(scoped) == len(candidates) else tried(scoped)


def scope_head_lookups(heads, body_filters):
    """For a rule: ``heads`` with each equality ``v == L`` a head's value holds (a relationship's argument, a
    property's value, a new entity's field) whose look-up nothing else of the rule reads written as ``v``'s
    membership in the entities ``L`` names (the list itself when none is), as a query's selected value is:
    the value is false where the look-up names none, and the body keeps its rows. Beside a head's total the
    body is grouped by the head's values, the membership among them."""
    # An entity's fields are its values, each read as a selected value is.
    values = [v for head in heads for v in _head_values(head)]
    candidates = _selected_equalities(values)
    # Beside an aggregate among the body's conditions the rows are grouped, as a query's are.
    if not candidates or _grouped_by_conditions(body_filters):
        return heads
    changed = _memberships_selected(values, candidates)
    read_elsewhere = _aliases_read(list(body_filters) + changed)
    scoped = {alias: lookup for alias, lookup in candidates.items() if alias not in read_elsewhere}
    if not scoped:
        return heads
    if len(scoped) != len(candidates):
        changed = _memberships_selected(values, scoped)
    rebuilt, at = [], 0
    for head in heads:
        count = len(_head_values(head))
        rebuilt.append(_with_head_values(head, changed[at:at + count]))
        at += count
    return rebuilt


def _head_values(head):
    if isinstance(head, EntityCreation):
        return list(head._properties.values())
    return [head]


def _with_head_values(head, values):
    if not isinstance(head, EntityCreation):
        return values[0]
    if all(a is b for a, b in zip(values, head._properties.values())):
        return head
    copy = _shallow_copy(head)
    copy.__dict__["_properties"] = dict(zip(head._properties, values))
    return copy


def _row_existence_test(node):
    """An existence test the query's rows meet one by one (a correlated EXISTS): a count of no per() keys,
    with conditions of its own, compared with 0, as a condition of the query itself."""
    if type(node) is not ExistsExpression or node.right != 0 or node.op not in ("==", "!="):
        return False
    count = node.left
    return (isinstance(count, AggregateExpression) and str(count.func).upper() == "COUNT"
            and not count.__dict__.get("_per") and bool(count.__dict__.get("_filters")))


def _grouped_by_conditions(filters):
    """Whether an aggregate among ``filters`` groups the query's rows (any but existence tests of rows)."""
    totals = []
    seen = set()
    for node in filters:
        for conjunct in conjuncts(node):
            if not _row_existence_test(conjunct):
                _totals_in(conjunct, totals, seen)
    return bool(totals)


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


def _embedded_query(lookup, filters, projections):
    """A query over ``lookup``'s model, made without taking a number of the model's counter: compiling a
    query leaves the names of the variables made after it as they were."""
    # recursion inside the language core
    from kelvo_duckdb.query import Query

    query = object.__new__(Query)
    query.model = lookup.concept.model
    query.filters = list(filters)
    query.projections = list(projections)
    query.alias = type(lookup.alias)("query_of_" + str(lookup.alias), query)
    return query


def _entities_named(lookup):
    """The query of the entities ``lookup`` names (``m.select(lookup)``)."""
    return _embedded_query(lookup, [], [lookup])


def _query_existence_test(atom, lookups, negated=False, single=False):
    """``atom`` as the test that some entities the ``lookups`` name make it hold, over a query of its own:
    ``exists(m.where(atom(h), h.f == v).select(h))``, correlated with the rows the atom reads otherwise.
    An aggregate's own conditions and a case's arms take it where they take no existence test (a count of
    the test's rows would be an aggregate of the query's rows there)."""
    plain = {alias: _plain_reference(lookup) for alias, lookup in lookups.items()}
    last = next(reversed(lookups))

    def test(condition):
        conditions = [] if condition is True else [_substituted(condition, plain, {})]
        conditions += _field_conditions(lookups, plain)
        query = _embedded_query(lookups[last], conditions, [plain[last]])
        # Made after the passes that mark the queries read as one value, this one is marked here.
        query._correlated_operand = True
        return ExistsExpression(AggregateExpression("COUNT", query), negate=False)
    return _tested(atom, lookups, negated, single, test)


def _arm_membership(atom, single, lookups):
    """An equality of a value with a look-up inside an arm of ``|`` or a negation, as the value's membership
    in the entities the look-up names (``atom`` itself for any other condition); the whole of a ``not_``
    (``single``), a left side that is missing is none of them, as for the equality there (elsewhere a
    missing value's membership is unknown, as its equality is). (A membership reads no row of the value's
    own again.)"""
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
        if single and value is atom.left and isinstance(value, PropertyReference):
            member = Expression(member, "&", PresenceExpression(value))
        return member
    return atom


def _localized(total, lookups, in_arms):
    plain = {alias: _plain_reference(lookup) for alias, lookup in lookups.items()}
    copy = _shallow_copy(total)
    copy.arg = _substituted(total.arg, plain, {})

    rewrite = _scoping(in_arms, _query_existence_test)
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
        if not _is_total(total):
            # A case chain's arm: its look-ups are read by the body's rows (optional_head_chain_lookups).
            continue
        localized = _localizing(total, list(body_filters) + list(heads))
        if localized is not None:
            total.arg, total._filters = localized.arg, localized._filters
