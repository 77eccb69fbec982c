"""Expression nodes of the modelling language.

Every filter, projection, rule body and requirement is a tree of the node
classes defined here, built by ordinary Python operators on concepts,
references and values.  The nodes are passive records: their class names,
field names and the operator texts stored in ``Expression.op`` are read field
by field by every later stage (serializers, compiler passes, loaders), so they
are part of each node's definition.

This module imports nothing of the package when it loads; the concept,
property, relationship and pattern classes are reached inside the operations
that need them, because those modules import this one.
"""

from __future__ import annotations

import re
import sys
import threading
from typing import Any

__all__ = [
    "caller_is_internal_ast_code",
    "selected_column_counts",
    "declares_direct_supertype",
    "ValueOperators",
    "BaseExpression",
    "AliasedExpression",
    "PresenceExpression",
    "DistinctExpression",
    "NegatedExpression",
    "FunctionCallExpression",
    "PropertyReferenceCall",
    "RelationshipCall",
    "PropertyReference",
    "Expression",
    "conjuncts",
    "ExistsExpression",
]

_COLLECTION_TYPES = (list, tuple, set, frozenset)

# Operator texts that make an Expression a condition (may be negated with ~).
_BOOLEAN_OPS = frozenset({"=", "==", "!=", "<", ">", "<=", ">=", "in", "not in", "&", "|"})

# Method names of a property reference that a property declared on the
# target concept may hide in user code.
_SHADOWABLE_NAMES = frozenset(
    {"ref", "alias", "isin", "not_in", "as_bool", "label", "repeat", "star", "plus", "opt"}
)

_TRUTH_TEST_MESSAGE = (
    "Kelvo expressions don't support Python's `and`/`or`/`not` (Python calls __bool__ on the "
    "operand(s), which can't be overloaded) -- use `&` for and, `|` for or, and not_(...)/`~` for "
    "not: (a & b) not (a and b), (a | b) not (a or b), not_(a)/~a not (not a)."
)

_INVERT_MESSAGE = (
    "~ binds tighter than comparison in Python: `~x > 25` parses as `(~x) > 25`, not `~(x > 25)` "
    "-- always parenthesize: `~(x > 25)`. ~ may only negate an already-boolean expression (a "
    "comparison, &/|-combination, or Boolean property/relationship) -- not_(...) has no precedence "
    "trap and is the safer default."
)

# Expression trees are walked recursively on their way to SQL; deeper trees
# would exhaust the interpreter's stack half-way through a compilation.
MAX_EXPRESSION_DEPTH = 300


def _hooks():
    # This module imports nothing of the package when it loads: it is the bottom layer.
    import kelvo_duckdb.hooks as hooks

    return hooks


_ref_counter_lock = threading.Lock()


def next_ref_number(model):
    """Advance ``model.ref_counter`` by one and return the new value (the numbers of generated variable names)."""
    with _ref_counter_lock:
        value = getattr(model, "ref_counter", 0) + 1
        model.ref_counter = value
    return value


def _depth_of(node):
    """The nesting depth a node records (1 for leaves and nodes that record none)."""
    if isinstance(node, BaseExpression):
        return node.__dict__.get("_depth", 1)
    return 1


def _record_depth(node, *children):
    """Record ``node``'s depth from its children's; refuse trees past the limit."""
    depth = 1 + max((_depth_of(child) for child in children), default=0)
    if depth > MAX_EXPRESSION_DEPTH:
        raise ValueError(
            f"This expression nests operators more than {MAX_EXPRESSION_DEPTH} deep (a chain "
            "such as a + b + c + ... of that many terms), which is beyond what a query can "
            "compile. Add the terms pairwise, as a balanced tree (sum pairs, then pairs of "
            "pairs), or load the values as data and use an aggregate such as sum(...) over them."
        )
    node.__dict__["_depth"] = depth


_NOT_IN_NONE_MESSAGE = (
    "not_in() received a list containing None -- SQL's NOT IN with a NULL in the list matches no "
    "rows at all (NULL comparisons are UNKNOWN, not False), which is almost never what 'exclude "
    "these values' means. Drop None from the list first, e.g. not_in([v for v in values if v is "
    "not None])."
)

_NEGATED_ISIN_NONE_MESSAGE = (
    "this negates an isin([...]) call whose list contains None -- SQL's NOT IN with a NULL in the "
    "list matches no rows at all (NULL comparisons are UNKNOWN, not False), which is almost never "
    "what 'exclude these values' means. Drop None from the list first, e.g. isin([v for v in values "
    "if v is not None])."
)

_SELECT_PREFIX_RE = re.compile(r"^\s*SELECT\b", re.IGNORECASE)
_SELECT_DISTINCT_RE = re.compile(r"^\s*SELECT\s+DISTINCT\b", re.IGNORECASE)

_declared_member_classes_cache: tuple = ()


# ---------------------------------------------------------------------------
# Module helpers: model lookup, implicit references, caller test, supertypes
# ---------------------------------------------------------------------------


def _get_model(ref):
    """Return the model behind a concept or concept reference, or None."""
    model = getattr(ref, "_model", None)
    if model is None:
        model = getattr(ref, "model", None)
    if model is None and hasattr(ref, "concept"):
        concept = ref.concept
        model = getattr(concept, "_model", None)
        if model is None:
            model = getattr(concept, "model", None)
    return model


def _build_concept_ref(concept):
    """Open a fresh automatically aliased reference of ``concept``.

    Same result as ``concept.ref()`` without an alias, built directly so that a
    concept that declares a property named ``ref`` cannot get in the way.
    """
    # the language's bottom module loads nothing of the package; concepts and properties build on it
    from kelvo_duckdb.concept_helpers import ConceptReference

    model = concept.model
    reference = ConceptReference(concept, f"{concept._concept_name}_{next_ref_number(model)}")
    reference._auto_alias = True
    return reference


def caller_is_internal_ast_code() -> bool:
    """True when the code that invoked the calling comparison is the package's own.

    Must be called directly by the comparison operator whose caller is judged:
    level 0 is this function, level 1 the operator, level 2 its caller.
    """
    try:
        frame = sys._getframe(2)
        name = frame.f_globals.get("__name__", "")
        return isinstance(name, str) and name.startswith("kelvo_duckdb")
    except Exception:
        return False


def declares_direct_supertype(child, parent) -> bool:
    """True when ``parent`` is one of ``child.extends``, compared by identity."""
    for candidate in getattr(child, "extends", None) or ():
        if candidate is parent:
            return True
    return False


def _declared_member_classes() -> tuple:
    """The Property and Relationship classes, once their modules can be imported."""
    global _declared_member_classes_cache
    if len(_declared_member_classes_cache) == 2:
        return _declared_member_classes_cache
    classes = []
    try:
        # the language's bottom module loads nothing of the package; concepts and properties build on it
        from kelvo_duckdb.property import Property

        classes.append(Property)
    except ImportError:
        pass
    try:
        # the language's bottom module loads nothing of the package; concepts and properties build on it
        from kelvo_duckdb.relationship import Relationship

        classes.append(Relationship)
    except ImportError:
        pass
    _declared_member_classes_cache = tuple(classes)
    return _declared_member_classes_cache


def _concept_classes():
    # the language's bottom module loads nothing of the package; concepts and properties build on it
    from kelvo_duckdb.concept import Concept, ConceptReference

    return Concept, ConceptReference


def _is_query(value) -> bool:
    return type(value).__name__ in ("Query", "UnionQuery")


def selected_column_counts(query):
    """How many columns ``query`` selects: one count per member of a set operation, else one."""
    members = query.queries if type(query).__name__ == "UnionQuery" else [query]
    return [sum(len(p.exprs) if type(p).__name__ == "DistinctExpression" else 1
                for p in getattr(member, "projections", None) or ()) for member in members]


def _one_column_query(query, method_name):
    """``query`` when it selects exactly one column (each member of a set operation), else a ValueError."""
    for count in selected_column_counts(query):
        if count != 1:
            raise ValueError(
                f"{method_name}(<query>) requires the query to select exactly one column -- got {count}. "
                f"Select the one value to test membership in, e.g. "
                f"x.{method_name}(where(...).select(SomeConcept.some_property))."
            )
    return query


def shown(value) -> str:
    """An operand as its user writes it: a string literal quoted as Python shows it ('x'), any other value by
    its own text (p.price, 3)."""
    return repr(value) if isinstance(value, str) else str(value)


def _holds_none(collection) -> bool:
    # Identity, not ==: the elements may be expression nodes whose == builds a node.
    return any(element is None for element in collection)


def _is_lookup(value) -> bool:
    return type(value).__name__ == "ConceptReference" and bool(value.__dict__.get("lookup_fields"))


def _entities_looked_up(collection, method_name):
    """The entities a collection of lookups (``Shop.lookup(city=..., no=...)``, ...) names, as the query of
    them (a union of one query per lookup), or the collection itself when it holds no lookup. Each lookup is
    a query of its own: in a list of values, its fields would hold of the whole query, which then has no row
    as soon as one of them names no entity."""
    items = list(collection)
    lookups = [item for item in items if _is_lookup(item)]
    if not lookups:
        return collection
    if len(lookups) != len(items):
        raise TypeError(
            f"{method_name}() was given entities looked up (Concept.lookup(...)) beside other values: write "
            f"the lookups in one {method_name}([...]) and the other values in another, joined by | "
            f"(x.{method_name}([C.lookup(...), ...]) | x.{method_name}([...]))."
        )
    queries = [item.concept.model.select(item) for item in lookups]
    return queries[0] if len(queries) == 1 else _hooks().union_of_queries(*queries)


# ---------------------------------------------------------------------------
# The root of every node
# ---------------------------------------------------------------------------


class ValueOperators:
    """The ordering comparisons and the arithmetic of what stands for one value: every expression node, and
    a query read as the one value it selects (``where(...).select(...) * 2``, ``<query> > <query>``)."""

    def __gt__(self, other) -> Expression:
        return Expression(self, ">", other)

    def __lt__(self, other) -> Expression:
        return Expression(self, "<", other)

    def __ge__(self, other) -> Expression:
        return Expression(self, ">=", other)

    def __le__(self, other) -> Expression:
        return Expression(self, "<=", other)

    def __add__(self, other) -> Expression:
        return Expression(self, "+", other)

    def __sub__(self, other) -> Expression:
        return Expression(self, "-", other)

    def __mul__(self, other) -> Expression:
        return Expression(self, "*", other)

    def __truediv__(self, other) -> Expression:
        return Expression(self, "/", other)

    def __radd__(self, other) -> Expression:
        return Expression(other, "+", self)

    def __rsub__(self, other) -> Expression:
        return Expression(other, "-", self)

    def __rmul__(self, other) -> Expression:
        return Expression(other, "*", self)

    def __rtruediv__(self, other) -> Expression:
        return Expression(other, "/", self)


class BaseExpression(ValueOperators):
    """Root of every expression node: comparison, arithmetic and logic operators."""

    # An Expression for the query, except that an object compared with itself answers True (False for !=).
    def __eq__(self, other) -> Any:  # type: ignore[override]
        if other is self:
            return True
        classes = _declared_member_classes()
        if classes and isinstance(other, classes) and caller_is_internal_ast_code():
            return False
        return Expression(self, "=", other)

    def __ne__(self, other) -> Any:  # type: ignore[override]
        if other is self:
            return False
        classes = _declared_member_classes()
        if classes and isinstance(other, classes) and caller_is_internal_ast_code():
            return True
        return Expression(self, "!=", other)

    def __hash__(self):
        return id(self)

    def __bool__(self):
        raise TypeError(_TRUTH_TEST_MESSAGE)

    def isin(self, collection) -> Expression:
        if _is_query(collection):
            return Expression(self, "in", _one_column_query(collection, "isin"))
        if not isinstance(collection, _COLLECTION_TYPES):
            raise TypeError(
                f"isin() requires a list/tuple/set/frozenset, got {type(collection).__name__}"
            )
        looked_up = _entities_looked_up(collection, "isin")
        if looked_up is not collection:
            return Expression(self, "in", looked_up)
        return Expression(self, "in", collection)

    def not_in(self, collection) -> Expression:
        if _is_query(collection):
            return Expression(self, "not in", _one_column_query(collection, "not_in"))
        if not isinstance(collection, _COLLECTION_TYPES):
            raise TypeError(
                f"not_in() requires a list/tuple/set/frozenset, got {type(collection).__name__}"
            )
        if _holds_none(collection):
            raise ValueError(_NOT_IN_NONE_MESSAGE)
        looked_up = _entities_looked_up(collection, "not_in")
        if looked_up is not collection:
            return Expression(self, "not in", looked_up)
        return Expression(self, "not in", collection)

    def __and__(self, other) -> Expression:
        return Expression(self, "&", other)

    def __or__(self, other) -> Expression:
        return Expression(self, "|", other)

    def _is_boolean_valued(self) -> bool:
        Concept, ConceptReference = _concept_classes()
        if isinstance(self, Expression):
            return self.op in _BOOLEAN_OPS
        if isinstance(
            self, (NegatedExpression, PresenceExpression, RelationshipCall, PropertyReferenceCall)
        ):
            return True
        if isinstance(self, (Concept, ConceptReference)):
            return True
        if isinstance(self, PropertyReference):
            prop = object.__getattribute__(self, "__dict__").get("prop_obj")
            if prop is None:
                return False
            target_type = getattr(prop, "target_type", None)
            if target_type is None:
                return False
            if getattr(target_type, "name", None) == "Boolean":
                return True
            return isinstance(target_type, str) and target_type.lower() == "boolean"
        return False

    def __invert__(self) -> NegatedExpression:
        if not self._is_boolean_valued():
            raise TypeError(_INVERT_MESSAGE)
        return NegatedExpression(self)

    def alias(self, alias_name: str) -> AliasedExpression:
        refuse_reserved_name(alias_name)
        return AliasedExpression(self, alias_name)

    def as_bool(self) -> PresenceExpression:
        return PresenceExpression(self)


# ---------------------------------------------------------------------------
# Plain node records
# ---------------------------------------------------------------------------


# The compiler names the columns of its own rows with this prefix (the keys of per() totals, rollup's levels,
# a requirement's flag), and DuckDB compares names without case: an item of the caller's under such a name
# would be taken for one of those columns.
RESERVED_PREFIX = "__sovra_"


def refuse_reserved_name(alias_name, call="alias"):
    """Refuse a name a caller gives an item when it begins with the compiler's own prefix (in any case)."""
    if isinstance(alias_name, str) and alias_name.lower().startswith(RESERVED_PREFIX):
        raise ValueError(
            f"{call}({alias_name!r}): names beginning with {RESERVED_PREFIX!r} are the compiler's own for the "
            f"columns of its rows; name the item otherwise, e.g. {call}({alias_name[len(RESERVED_PREFIX):] or 'value'!r})."
        )


class AliasedExpression(BaseExpression):
    """``expr`` projected under the column name ``alias_name``."""

    def __init__(self, expr, alias_name):
        self.expr = expr
        self.alias_name = alias_name

    def __repr__(self):
        return f"{self.expr!s} AS {self.alias_name!s}"

    def _refuse_answer(self, call):
        # A name is given to an item of a select(...); the name alone is no query to answer.
        named = repr(self.alias_name)
        raise TypeError(
            f"{call}(): .alias({named}) names a value to select inside another query "
            f"(m.select(c.name, q.alias({named}))); it is no query to answer. Call {call}() on the query "
            f"itself (q.{call}()), or name the column in its own select(...) "
            f"(m.select(agg.count(o).alias({named})).{call}())."
        )

    def to_df(self, params=None):
        """Refused: a named value is answered inside the query that selects it."""
        self._refuse_answer("to_df")

    def to_dict(self, params=None):
        """Refused: a named value is answered inside the query that selects it."""
        self._refuse_answer("to_dict")

    def to_sql(self):
        """Refused: a named value is shown inside the query that selects it."""
        self._refuse_answer("to_sql")


class PresenceExpression(BaseExpression):
    """Presence test: the value of ``expr`` is not NULL."""

    def __init__(self, expr):
        self.expr = expr

    def __repr__(self):
        return f"({self.expr!s} IS NOT NULL)"


class DistinctExpression(BaseExpression):
    """A distinct projection over the sequence ``exprs``."""

    def __init__(self, exprs):
        self.exprs = exprs

    def __repr__(self):
        """As its user writes it: distinct(p.city), count(distinct(p.city)) around it."""
        return "distinct(" + ", ".join(str(e) for e in self.exprs) + ")"

    def to_sql(self):
        """SQL of the single query this distinct wraps, with SELECT DISTINCT."""
        exprs = self.exprs
        if len(exprs) != 1 or not hasattr(exprs[0], "to_sql"):
            raise NotImplementedError(
                "to_sql is only supported on DistinctExpression wrapping a Query object"
            )
        sql = exprs[0].to_sql()
        if _SELECT_DISTINCT_RE.match(sql):
            return sql
        if _SELECT_PREFIX_RE.match(sql):
            return _SELECT_PREFIX_RE.sub("SELECT DISTINCT", sql, count=1)
        # A statement that opens with its common table expressions: its rows, each once.
        return "SELECT DISTINCT * FROM (" + sql + ")"


def _contains_isin_with_none(expr) -> bool:
    """True when ``expr`` holds an in-test over a collection containing None.

    Follows conjunctions and disjunctions only.
    """
    if expr is None:
        return False
    op = getattr(expr, "op", None)
    if not isinstance(op, str):
        return False
    if op == "in":
        right = getattr(expr, "right", None)
        return isinstance(right, _COLLECTION_TYPES) and _holds_none(right)
    if op in ("&", "|"):
        if _contains_isin_with_none(getattr(expr, "left", None)):
            return True
        return _contains_isin_with_none(getattr(expr, "right", None))
    return False


class NegatedExpression(BaseExpression):
    """Negation of the condition ``expr``.

    ``strict_sql`` false: the language's negation (a negated equality also
    holds where the compared value is NULL); true: SQL's three-valued NOT.
    """

    def __init__(self, expr, strict_sql=False):
        self.strict_sql = strict_sql
        if _contains_isin_with_none(expr):
            raise ValueError(_NEGATED_ISIN_NONE_MESSAGE)
        _record_depth(self, expr)
        self.expr = expr

    def __repr__(self):
        return f"NOT ({self.expr!s})"


class FunctionCallExpression(BaseExpression):
    """Call of the function ``func_name`` over ``args`` (a list, in call order)."""

    def __init__(self, func_name, args):
        if isinstance(args, (list, tuple)):
            _record_depth(self, *args)
        self.func_name = func_name
        self.args = args

    def __repr__(self):
        return f"{self.func_name}(" + ", ".join(shown(a) for a in self.args) + ")"


class PropertyReferenceCall(BaseExpression):
    """Traversal assertion: ``prop_ref`` reaches ``target``."""

    def __init__(self, prop_ref, target):
        self.prop_ref = prop_ref
        self.target = target

    def __repr__(self):
        # A call written on the concept names the entity first, as its user wrote it: P.stored(p, 3)
        # and P.stored(P, 3), where the call on a reference reads p.stored(3).
        target = self.target
        written_on = self.__dict__.get("_written_on")
        if written_on is not None:
            values = target if isinstance(target, tuple) else (target,)
            owner = object.__getattribute__(self.prop_ref, "__dict__").get("concept_ref")
            return written_on + "(" + ", ".join([_shown_owner(owner)] + [shown(v) for v in values]) + ")"
        if isinstance(target, tuple):
            return f"{self.prop_ref!s}(" + ", ".join(shown(v) for v in target) + ")"
        return f"{self.prop_ref!s}({shown(target)})"


def _shown_owner(owner):
    """A property's owner as written: a concept by its name (P), a reference as it reads."""
    if type(owner).__name__ == "Concept":
        return str(owner.__dict__.get("_concept_name", owner))
    return str(owner)


# ---------------------------------------------------------------------------
# Relationship calls
# ---------------------------------------------------------------------------


def _resolve_navigated_endpoints(rel, args):
    """Replace endpoints written as navigations (``s.base``) by concept references.

    Only the two endpoint positions are examined, and only references through
    concept-valued properties whose owner carries an alias text.
    """
    if not getattr(rel, "is_concept_to_concept", True):
        return args
    resolved = list(args)
    for i in range(min(2, len(resolved))):
        arg = resolved[i]
        if not isinstance(arg, PropertyReference):
            continue
        fields = object.__getattribute__(arg, "__dict__")
        prop = fields.get("prop_obj")
        if not getattr(prop, "is_concept_to_concept", False):
            continue
        if not getattr(prop, "target_concept_name", None):
            continue
        owner = fields.get("concept_ref")
        source_alias = getattr(owner, "alias", None) if owner is not None else None
        # A concept owner has no alias field (``alias`` is the projection
        # method); such an endpoint is left as written.
        if not isinstance(source_alias, str):
            continue
        try:
            alias_text = "__nav_" + str(source_alias) + "_" + str(fields.get("_name"))
            resolved[i] = PropertyReference.ref(arg, alias_text)
        except Exception:
            return args
    return resolved


def _names_this_propertys_own_concept(prop_ref, arg) -> bool:
    """True when ``arg`` denotes the concept ``prop_ref`` was reached through, or a subtype."""
    _Concept, ConceptReference = _concept_classes()
    owner = object.__getattribute__(prop_ref, "concept_ref")
    if owner is None:
        return False
    owner_concept = owner.concept if isinstance(owner, ConceptReference) else owner
    return _names_concept(_concept_name_of(owner_concept, default=object()), arg)


def _names_concept(owner_name, arg) -> bool:
    """True when ``arg`` (a concept or a reference to one) denotes the concept named ``owner_name``, or a
    subtype."""
    Concept, ConceptReference = _concept_classes()
    if not isinstance(arg, (Concept, ConceptReference)):
        return False
    arg_concept = arg.concept if isinstance(arg, ConceptReference) else arg
    if _concept_name_of(arg_concept) == owner_name:
        return True
    queue = list(getattr(arg_concept, "extends", None) or ())
    expanded = set()
    while queue:
        current = queue.pop(0)
        if _concept_name_of(current) == owner_name:
            return True
        if id(current) in expanded:
            continue
        expanded.add(id(current))
        queue.extend(getattr(current, "extends", None) or ())
    return False


def _concept_name_of(concept, default=None):
    return getattr(concept, "_concept_name", default)


class RelationshipCall(BaseExpression):
    """Represents a relationship check: e.g., high_value(Customer)."""

    def __init__(self, rel, args):
        self.rel = rel
        self.args = _resolve_navigated_endpoints(rel, args)
        self.is_optional = False

    def optional(self) -> RelationshipCall:
        """Make the relationship's own join a LEFT JOIN; returns the node."""
        self.is_optional = True
        return self

    def __repr__(self):
        # A call marked optional() is shown so, as its user wrote it.
        return self.call_text() + (".optional()" if self.__dict__.get("is_optional") else "")

    def call_text(self):
        """The call without its optional() mark: a flag written on the concept is shown so (Product.stored(p)),
        where its own call reads stored(p)."""
        name = self.__dict__.get("_written_on") or self.rel.name
        return f"{name}(" + ", ".join(shown(a) for a in self.args) + ")"

    def written_text(self):
        """The call without its optional() mark as messages show it: a relationship to values, named by its
        member (v of {Sale} likes {Integer:v}), by the words of its reading instead (likes(y, v))."""
        text = self.call_text()
        rel = self.__dict__.get("rel")
        fields = getattr(rel, "__dict__", None) or {}
        if self.__dict__.get("_written_on") or fields.get("is_concept_to_concept", True):
            return text
        return reading_words(rel) + text[len(str(self.rel.name)):]


def reading_words(rel):
    """The words of a relationship's reading joined by "_" (likes of {Sale} likes {Integer:v}, on_sold of {Sale}
    on {Integer:day} sold {Integer:qty}); its name where the reading has none."""
    words = re.sub(r"\{[^{}]*\}", " ", str((getattr(rel, "__dict__", None) or {}).get("fstring") or "")).split()
    return "_".join(words) or str(rel.name)


# ---------------------------------------------------------------------------
# Property references
# ---------------------------------------------------------------------------


def _is_protocol_probe(name: str) -> bool:
    """Names probed by copying, pickling and notebook display machinery."""
    if name.startswith("__") and name.endswith("__"):
        return True
    return name.startswith("_repr_") or name.startswith("_ipython_")


# The query road's modules, whose reads of a reference's attributes are the compiler's.
_QUERY_MODULES = ("kelvo_duckdb.query", "kelvo_duckdb.query_road", "kelvo_duckdb.query_records",
                  "kelvo_duckdb.query_errors", "kelvo_duckdb.query_columns")


def _read_comes_from_compiler() -> bool:
    frame = sys._getframe(1)
    while frame is not None:
        name = frame.f_globals.get("__name__", "")
        if isinstance(name, str) and name.startswith("kelvo_duckdb.") and (
            name.startswith("kelvo_duckdb.compiler")
            or "ast_serializer" in name
            or name in _QUERY_MODULES
            or "path_rewrite" in name
            or "graph_rewrite" in name
        ):
            return True
        frame = frame.f_back
    return False


def _index_role_names(roles) -> str:
    return ", ".join(str(role[1]) for role in roles)


class PropertyReference(BaseExpression):
    """Use of one property or relationship through a concept or concept reference."""

    _POTENTIALLY_SHADOWED_METHODS = _SHADOWABLE_NAMES

    def __init__(self, concept_ref, name, prop_obj):
        self.concept_ref = concept_ref
        self.name = name
        self._name = name
        self.prop_obj = prop_obj

    # -- attribute hooks ----------------------------------------------------

    def __getattribute__(self, name):
        if name != "name" and name not in _SHADOWABLE_NAMES:
            return object.__getattribute__(self, name)
        return _shadowing_lookup(self, name)

    def __setattr__(self, name, value):
        if name == "semiring":
            prop = object.__getattribute__(self, "__dict__").get("prop_obj")
            if prop is not None and prop is not False:
                prop.semiring = value
        object.__setattr__(self, name, value)

    # A traversal to the target's property, or a detail of the property (its table name, ...).
    def __getattr__(self, name: str) -> Any:
        fields = object.__getattribute__(self, "__dict__")
        own_name = fields.get("_name")
        if _is_protocol_probe(name) or "prop_obj" not in fields or "concept_ref" not in fields:
            # Copying, pickling and display probes never open a traversal.
            raise AttributeError(f"PropertyReference '{own_name}' has no attribute '{name}'")
        prop = fields["prop_obj"]
        concept_ref = fields["concept_ref"]

        # 1. Table of the property's storage.
        if name == "table_name":
            if hasattr(prop, "table_name"):
                return prop.table_name
            owner = getattr(prop, "concept", None)
            if owner is not None and hasattr(owner, "table_name"):
                return owner.table_name

        # 2. Companion properties of predictions.
        if own_name == "predictions":
            source = concept_ref.concept if hasattr(concept_ref, "concept") else concept_ref
            source_props = getattr(source, "properties", None) or {}
            key = "predictions_" + name
            if key in source_props:
                return PropertyReference(concept_ref, name, source_props[key])

        # 3. Properties kept by the relationship itself.
        rel_props = getattr(prop, "properties", None) or {}
        if name in rel_props:
            model = _get_model(concept_ref)
            target_concept = None
            if model is not None:
                target_concept = model.concept_index.get(getattr(prop, "target_concept_name", None))
            if target_concept is not None:
                implicit, token = self._traversed_reference(target_concept)
                result = PropertyReference(implicit, name, rel_props[name])
                result.relationship_path = self
                return _continued(token, result)

        # 4. Never start a traversal to answer this probe.
        if name == "relationship_path":
            raise AttributeError("PropertyReference has no attribute 'relationship_path'")

        # 5. Step into the target concept.
        target_name = getattr(prop, "target_concept_name", None)
        if target_name:
            model = _get_model(concept_ref)
            target_concept = model.concept_index.get(target_name) if model is not None else None
            if target_concept is not None:
                implicit, token = self._traversed_reference(target_concept)
                target_props = target_concept.properties
                if name in target_props:
                    result = PropertyReference(implicit, name, target_props[name])
                    result.relationship_path = self
                    return _continued(token, result)
                for parent in getattr(target_concept, "extends", None) or ():
                    parent_props = parent.properties
                    if name in parent_props:
                        result = PropertyReference(implicit, name, parent_props[name])
                        result.relationship_path = self
                        return _continued(token, result)
                # Found further up (a supertype's supertype declares it): the variable's own lookup
                # answers, and the step it returns is reached through this property like those above.
                result = getattr(implicit, name)
                if (isinstance(result, PropertyReference)
                        and object.__getattribute__(result, "__dict__").get("concept_ref") is implicit):
                    result.relationship_path = self
                    return _continued(token, result)
                return result

        # 6. Nothing to step into.
        raise AttributeError(f"PropertyReference '{own_name}' has no attribute '{name}'")

    def _traversed_reference(self, target_concept):
        """(variable, token): the variable this traversal steps into, and the token of the call form that
        bound it (None when the traversal opened or reused a variable of its own).

        A variable of its own is reached through this property, and so is given the path. The target of
        a call form is the caller's reference: it is left as it is, and the step taken from it carries
        the call's token instead (see ``_continued``).
        """
        implicit = self._implicit_reference(target_concept)
        token = _recorded_call_token(object.__getattribute__(self, "__dict__"), implicit)
        if token is None:
            implicit.relationship_path = self
        return implicit, token

    def _implicit_reference(self, target_concept):
        """The variable a traversal continues from: the recorded target, or a fresh one."""
        # the language's bottom module loads nothing of the package; concepts and properties build on it
        from kelvo_duckdb.concept_helpers import ConceptReference

        fields = object.__getattribute__(self, "__dict__")
        own_name = fields.get("_name")
        targets = getattr(fields.get("concept_ref"), "_traversed_targets", None)
        if targets is not None:
            recorded = targets.get(own_name, fields.get("active_target"))
        else:
            recorded = fields.get("active_target")
        if isinstance(recorded, tuple) and len(recorded) >= 1:
            recorded = recorded[0]
        if recorded is None:
            return _shared_step_reference(fields, target_concept)
        if not isinstance(recorded, ConceptReference) and hasattr(recorded, "ref"):
            return _build_concept_ref(recorded)
        return recorded

    def _traversal_target_declares_property(self, name) -> bool:
        fields = object.__getattribute__(self, "__dict__")
        target_name = getattr(fields.get("prop_obj"), "target_concept_name", None)
        if not target_name:
            return False
        model = _get_model(fields.get("concept_ref"))
        if model is None:
            return False
        target_concept = model.concept_index.get(target_name)
        if target_concept is None:
            return False
        if name in target_concept.properties:
            return True
        for parent in getattr(target_concept, "extends", None) or ():
            if name in parent.properties:
                return True
        return False

    # -- navigation -----------------------------------------------------------

    def ref(self, alias):
        """Open a variable of the target concept reached through this reference."""
        fields = object.__getattribute__(self, "__dict__")
        target_name = fields["prop_obj"].target_concept_name
        model = _get_model(fields.get("concept_ref"))
        target_concept = model.concept_index.get(target_name) if model is not None else None
        if target_concept is None:
            raise ValueError(f"Target concept '{target_name}' not found for property reference path")
        # the language's bottom module loads nothing of the package; concepts and properties build on it
        from kelvo_duckdb.concept import Concept

        reference = Concept.ref(target_concept, alias)
        reference.relationship_path = self
        return reference

    def _reject_union_typed_rpq(self, method_name):
        prop = object.__getattribute__(self, "__dict__").get("prop_obj")
        if getattr(prop, "_is_union_typed", False):
            raise NotImplementedError(
                f"'{prop.name}'.{method_name}() -- RPQ traversal through a "
                "concept_union(...)-typed relationship is not supported yet"
            )

    def label(self, name=None):
        self._reject_union_typed_rpq("label")
        return _hooks().rpq_label(self, name)

    def star(self):
        self._reject_union_typed_rpq("star")
        return _hooks().rpq_star(self)

    def plus(self):
        self._reject_union_typed_rpq("plus")
        return _hooks().rpq_plus(self)

    def opt(self):
        self._reject_union_typed_rpq("opt")
        return _hooks().rpq_opt(self)

    def repeat(self, min_hops, max_hops=None):
        self._reject_union_typed_rpq("repeat")
        if max_hops is None:
            max_hops = min_hops
        if min_hops == 0 and max_hops == 0:
            raise ValueError(
                ".repeat(0) means 'exactly 0 hops', which is never useful -- use .star() for "
                "'0 or more' or .repeat(0, N) for a bounded range"
            )
        return _hooks().repeat_pattern(self, min_hops, max_hops)

    def __rshift__(self, other):
        return PropertyReference.label(self) >> other

    def __rrshift__(self, other):
        return other >> PropertyReference.label(self)

    # -- call forms -----------------------------------------------------------

    def __call__(self, *args) -> Any:
        return _call_property_reference(self, args)

    def __repr__(self):
        # Displaying a reference must not open a traversal (which would use up
        # an alias number), so the name is read without the shadowing detour.
        fields = object.__getattribute__(self, "__dict__")
        # A concept is shown by its name, as written (P.stored), not as its reading placeholder.
        return _shown_owner(fields.get("concept_ref")) + "." + str(fields.get("name"))


def _shared_step_reference(fields, target_concept):
    """The variable reached by stepping through a property from its owner.

    A property holds one value per entity, so every ``x.prop.y`` written from the
    same owner reaches the same entity: all of them share one variable (one
    join), as a reused Python object would. Relationships hold many values per
    entity; each of their traversals opens a fresh variable.
    """
    # the language's bottom module loads nothing of the package; concepts and properties build on it
    from kelvo_duckdb.property import Property

    prop = fields.get("prop_obj")
    owner = fields.get("concept_ref")
    if type(prop) is not Property or owner is None:
        return _build_concept_ref(target_concept)
    try:
        steps = object.__getattribute__(owner, "__dict__").setdefault("_property_step_refs", {})
    except AttributeError:
        return _build_concept_ref(target_concept)
    key = (id(prop), fields.get("_name"))
    known = steps.get(key)
    if known is None or known[0] is not prop:
        known = (prop, _build_concept_ref(target_concept))
        steps[key] = known
    return known[1]


def _shadowing_lookup(ref, name):
    """Attribute read of ``name`` or a method a target property may hide."""
    fields = object.__getattribute__(ref, "__dict__")
    prop = fields.get("prop_obj")
    if prop is None or prop is False or not getattr(prop, "is_concept_to_concept", False):
        return object.__getattribute__(ref, name)
    if name != "name" and not PropertyReference._traversal_target_declares_property(ref, name):
        return object.__getattribute__(ref, name)
    if _read_comes_from_compiler():
        return object.__getattribute__(ref, name)
    try:
        return PropertyReference.__getattr__(ref, name)
    except AttributeError:
        return object.__getattribute__(ref, name)


# ---------------------------------------------------------------------------
# Call forms of property references
# ---------------------------------------------------------------------------

_DIRECT_FORM_TEXT = "direct call form Prop(source, target, value)"


def _call_property_reference(self, args):
    # the language's bottom module loads nothing of the package; concepts and properties build on it
    from kelvo_duckdb.concept import Concept, ConceptReference

    prop = object.__getattribute__(self, "prop_obj")
    own_name = self._name
    count = len(args)

    if count == 0:
        return PropertyReferenceCall(self, True)

    c2c = bool(getattr(prop, "is_concept_to_concept", False))
    primitive_valued = bool(getattr(prop, "is_primitive_valued", False))
    roles = getattr(prop, "extra_primitive_roles", None) or ()
    n = len(roles)
    target_type = getattr(prop, "target_type", None)
    valued = target_type is not None or getattr(prop, "value_type", None) is not None

    def is_concept_arg(value):
        return isinstance(value, (Concept, ConceptReference))

    if count == 1:
        x = args[0]
        if (
            not c2c
            and not primitive_valued
            and n == 0
            and _names_this_propertys_own_concept(self, x)
        ):
            call = RelationshipCall(prop, (x,))
            call.__dict__["_written_on"] = repr(self)
            # (called on an instance, x is given as its value: a define() refuses that)
            call.__dict__["_called_on"] = self.__dict__.get("concept_ref")
            return call
        if n > 0 and not c2c:
            raise TypeError(
                f"{getattr(prop, 'name', None)!r} is indexed by {_index_role_names(roles)}, so the "
                f"dotted form takes {n + 1} arguments ({n} index value(s), value); 1 was given."
            )
        return _record_traversal(self, x)

    # the language's bottom module loads nothing of the package; concepts and properties build on it
    from kelvo_duckdb.property import (
        raise_if_extra_index_roles_called,
        raise_if_index_role_in_target_position,
        raise_if_weighted_binary_call_omits_value,
    )

    raise_if_extra_index_roles_called(prop, count, 3, _DIRECT_FORM_TEXT)
    if count == 3:
        raise_if_index_role_in_target_position(prop, args)
    raise_if_weighted_binary_call_omits_value(prop, args, _DIRECT_FORM_TEXT)

    args = tuple(args)
    if count == n + 3 and c2c and target_type is not None:
        anchored = PropertyReference(args[0], own_name, prop)
        return PropertyReferenceCall(anchored, (args[1], args[-1]) + args[2:-1])

    middle_ok = not any(is_concept_arg(a) for a in args[1:-1])
    if middle_ok and count == n + 2 and c2c and valued:
        if target_type is not None:
            return PropertyReferenceCall(self, (args[0], args[-1]) + args[1:-1])
        return RelationshipCall(prop, (self.concept_ref, args[0]) + args[1:])

    if n > 0 and count not in (n + 3, n + 2) and c2c and valued:
        raise TypeError(
            f"{getattr(prop, 'name', None)!r} is a weighted-binary relation indexed by "
            f"{_index_role_names(roles)}, so it takes {n + 3} arguments called directly (source, "
            f"target, {n} index value(s), value) or {n + 2} called on an instance (target, {n} "
            f"index value(s), value); {count} were given."
        )

    if n > 0 and not c2c:
        direct = count == n + 2 and _names_this_propertys_own_concept(self, args[0])
        instance = count == n + 1 and not any(is_concept_arg(a) for a in args)
        if direct:
            return RelationshipCall(prop, args)
        if instance:
            return RelationshipCall(prop, (self.concept_ref,) + args)
        raise _indexed_value_arity_error(prop, roles, count)

    if count == 2 and not c2c and _names_this_propertys_own_concept(self, args[0]):
        call = PropertyReferenceCall(PropertyReference(args[0], own_name, prop), args[1])
        call.__dict__["_written_on"] = repr(self)
        return call

    if c2c:
        return RelationshipCall(prop, args)

    return _record_traversal(self, args)


def direct_property_call(node):
    """The condition a call of a property itself states, as the call on its owner's reference builds it.

    ``owner(t, p)`` states ``t.owner(p)`` (``t.owner == p``) and ``age(t, x)`` states ``t.age == x``. The
    call of a weighted property between two concepts is anchored already (see ``Property.__call__``); any
    other node (a property with index roles among them) is returned as it is.
    """
    # the language's bottom module loads nothing of the package; concepts and properties build on it
    from kelvo_duckdb.property import Property

    if not isinstance(node, PropertyReferenceCall):
        return node
    fields = object.__getattribute__(node, "__dict__")
    prop, args = fields.get("prop_ref"), fields.get("target")
    if not isinstance(prop, Property):
        return node
    if getattr(prop, "extra_primitive_roles", None):
        return indexed_value_call(node)
    if not isinstance(args, tuple) or len(args) != 2:
        return node
    if getattr(prop, "is_concept_to_concept", False) and getattr(prop, "target_type", None) is not None:
        return node
    return PropertyReferenceCall(PropertyReference(args[0], prop.name, prop), args[1])


def _indexed_value_arity_error(prop, roles, count):
    """The refusal of a call of a value property with index roles given ``count`` arguments."""
    n = len(roles)
    return TypeError(
        f"{getattr(prop, 'name', None)!r} is indexed by {_index_role_names(roles)}, so it takes "
        f"{n + 2} arguments called directly (source, {n} index value(s), value) or {n + 1} "
        f"called on an instance ({n} index value(s), value); {count} were given."
    )


def indexed_value_call(node):
    """The call of a value property with index roles on its owner (``price(a, day, p)``), as the call through
    the owner's concept builds it (``A.price(a, day, p)``); any other node is returned as it is.

    Raises ``TypeError`` for such a call whose arguments are not the owner, one value per index role and
    the value.
    """
    # the language's bottom module loads nothing of the package; concepts and properties build on it
    from kelvo_duckdb.property import Property

    if not isinstance(node, PropertyReferenceCall):
        return node
    fields = object.__getattribute__(node, "__dict__")
    prop, args = fields.get("prop_ref"), fields.get("target")
    if not isinstance(prop, Property) or getattr(prop, "is_concept_to_concept", False):
        return node
    roles = getattr(prop, "extra_primitive_roles", None) or ()
    if not roles or not isinstance(args, tuple) or not args:
        return node
    if not _names_concept(getattr(prop, "source_concept_name", None) or object(), args[0]):
        return node
    n = len(roles)
    if len(args) != n + 2:
        raise _indexed_value_arity_error(prop, roles, len(args))
    return RelationshipCall(prop, args)


def _record_traversal(ref, target):
    """Traversal assertion: remember ``target`` on the owner and on the reference."""
    owner = ref.concept_ref
    if not hasattr(owner, "_traversed_targets"):
        try:
            owner._traversed_targets = {}
        except AttributeError:
            pass
    call = PropertyReferenceCall(ref, target)
    # The call's token goes with it into every private copy of the query or rule that holds it: a
    # traversal continued from this target means so only where this very call is part of the tree.
    token = call.__dict__[TRAVERSAL_CALL_TOKEN] = _CallToken()
    if hasattr(owner, "_traversed_targets"):
        owner._traversed_targets[ref._name] = target
        calls = getattr(owner, "__dict__", None)
        if isinstance(calls, dict):
            calls.setdefault("_traversal_call_tokens", {})[ref._name] = (target, token)
    ref.active_target = target
    ref.__dict__["_traversal_call_token"] = token
    return call


# Field names of the marks a traversal from a call form's target leaves (read by the compiler's
# scoping of traversals: kelvo_duckdb/compiler/traversal_scope.py).
TRAVERSAL_CALL_TOKEN = "_traversal_token"
CONTINUED_FROM_CALL = "_continues_call"


def _recorded_call_token(fields, recorded):
    """The token of the call form that bound ``recorded`` through this property, if it is known."""
    owner_fields = getattr(fields.get("concept_ref"), "__dict__", None)
    entries = owner_fields.get("_traversal_call_tokens") if isinstance(owner_fields, dict) else None
    entry = entries.get(fields.get("_name")) if isinstance(entries, dict) else None
    if entry is None and fields.get("_traversal_call_token") is not None:
        entry = (fields.get("active_target"), fields["_traversal_call_token"])
    if entry is None:
        return None
    target, token = entry
    if isinstance(target, tuple) and len(target) >= 1:
        target = target[0]
    return token if target is recorded else None


def _continued(token, result):
    """``result``, marked with ``token`` when its step continued from the target a call form bound.

    The call form's target is the caller's own reference, shared by every query built from it. That
    the step reaches the target, and that the target is then reached through the property, holds only
    in a query (or rule) that also holds the call: the compiler reads the mark on its private copy of
    each query and rule (``compiler/traversal_scope.py``), so nothing written here reaches another.
    """
    if token is not None:
        result.__dict__[CONTINUED_FROM_CALL] = token
    return result


class _CallToken:
    """Stands for one call form in the marks of the steps continued from its target."""


# ---------------------------------------------------------------------------
# Binary operations
# ---------------------------------------------------------------------------


class Expression(BaseExpression):
    """An operation ``op`` on two operands ``left`` and ``right``."""

    def __init__(self, left, op, right):
        _record_depth(self, left, right)
        self.left = left
        self.op = op
        self.right = right

    def __repr__(self):
        # An equality is stored as "=" and shown as its user writes it, with "==".
        op = "==" if self.op == "=" else self.op
        return f"({shown(self.left)} {op!s} {shown(self.right)})"


def conjuncts(node):
    """The conditions of a filter's top-level ``&`` chain, left to right."""
    out, stack = [], [node]
    while stack:
        cur = stack.pop()
        if type(cur) is Expression and cur.op == "&":
            stack.append(cur.right)
            stack.append(cur.left)
        else:
            out.append(cur)
    return out


class ExistsExpression(Expression):
    """Existence test over an aggregate: ``count(...) != 0`` (or ``== 0`` negated)."""

    def __init__(self, agg, negate):
        super().__init__(agg, "==" if negate else "!=", 0)
        self._agg = agg

    def __repr__(self):
        # As written: exists(q).where(likes(p, q)), not_exists(...); the count it tests is count(...).
        agg = self.__dict__.get("_agg")
        counted = repr(agg) if agg is not None and str(getattr(agg, "func", "")).upper() == "COUNT" else ""
        if not counted.startswith("count("):
            return super().__repr__()
        return ("not_exists" if self.op == "==" else "exists") + counted[len("count"):]

    def where(self, *filters) -> ExistsExpression:
        self._agg.where(*filters)
        return self

    def per(self, *grouping) -> ExistsExpression:
        self._agg.per(*grouping)
        return self
