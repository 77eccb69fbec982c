"""Regular path patterns and regular path queries.

A pattern is a small tree over relationship labels: ``Label`` (one
relationship), ``Seq`` (one after the other), ``Alt`` (either) and ``Repeat``
(bounded or unbounded repetition). It renders as the walker's pattern text and
lists the relationships it reads. ``RpqQuery`` holds a start, a pattern, an
optional end, a selector and a restrictor; its ``paths()`` is a query variable
whose rows the extension computes. Nothing here touches the database.
"""

from __future__ import annotations
import kelvo_duckdb.hooks as hooks
from kelvo_duckdb.relationship import Relationship
from kelvo_duckdb.concept import Concept
from kelvo_duckdb.concept_helpers import ConceptReference
from kelvo_duckdb.compiler.utils import extract_variables

__all__ = [
    "Pattern",
    "Label",
    "Seq",
    "Alt",
    "Repeat",
    "label",
    "seq",
    "alt",
    "star",
    "plus",
    "opt",
    "repeat",
    "Selector",
    "Restrictor",
    "RpqQuery",
]


def _is_relationship(value):
    return isinstance(value, Relationship)


def _as_pattern(value):
    """The pattern node an operand stands for."""
    if isinstance(value, Pattern):
        return value
    if _is_relationship(value):
        return Label(value)
    if _is_relationship(value.__dict__.get("prop_obj") if hasattr(value, "__dict__") else None):
        return Label(value)
    raise TypeError("Cannot use " + type(value).__name__ + " as an RPQ pattern operand")


class Pattern:
    """Base of the pattern nodes: the operators and the two public renderings."""

    def __rshift__(self, other):
        return Seq(self, _as_pattern(other))

    def __rrshift__(self, other):
        return Seq(_as_pattern(other), self)

    def __or__(self, other):
        return Alt(self, _as_pattern(other))

    def __ror__(self, other):
        return Alt(_as_pattern(other), self)

    def to_regex_string(self):
        raise NotImplementedError

    def _collect_relationship_specs(self, specs, seen):
        raise NotImplementedError

    def collect_relationship_specs(self):
        """(label, source concept name, relationship name) of every label, first occurrence first."""
        specs = []
        self._collect_relationship_specs(specs, set())
        return specs


class Label(Pattern):
    """One relationship, read under a label (by default its name)."""

    def __init__(self, relationship, label=None):
        self.relationship = relationship
        rel_obj = relationship.__dict__.get("prop_obj", relationship) if hasattr(relationship, "__dict__") else relationship
        self._rel_obj = rel_obj
        if label is None:
            resolved = rel_obj.name if hasattr(rel_obj, "name") else str(rel_obj)
        else:
            resolved = label
        if "`" in str(resolved):
            raise ValueError(
                "RPQ label " + repr(resolved) + " cannot contain a backtick "
                "(sovra_rpq_walk's regex grammar has no escape sequence for one)"
            )
        self.label = resolved

    def to_regex_string(self):
        return "`" + str(self.label) + "`"

    def _collect_relationship_specs(self, specs, seen):
        spec = (self.label, self._rel_obj.source_concept_name, self._rel_obj.name)
        if spec not in seen:
            seen.add(spec)
            specs.append(spec)

    def __repr__(self):
        return "rpq.label(" + repr(self.label) + ")"


class _Group(Pattern):
    _joiner = ""
    _call = ""

    def __init__(self, *patterns):
        children = []
        for operand in patterns:
            node = _as_pattern(operand)
            if type(node) is type(self) or isinstance(node, type(self)):
                children.extend(node.patterns)
            else:
                children.append(node)
        self.patterns = children

    def to_regex_string(self):
        return self._joiner.join("(" + p.to_regex_string() + ")" for p in self.patterns)

    def _collect_relationship_specs(self, specs, seen):
        for p in self.patterns:
            p._collect_relationship_specs(specs, seen)

    def __repr__(self):
        return "rpq." + self._call + "(" + ", ".join(repr(p) for p in self.patterns) + ")"


class Seq(_Group):
    """Patterns one after the other."""

    _joiner = " . "
    _call = "seq"


class Alt(_Group):
    """Any one of the patterns."""

    _joiner = "|"
    _call = "alt"


class Repeat(Pattern):
    """``pattern`` repeated ``min_hops`` to ``max_hops`` times (None: unbounded)."""

    def __init__(self, pattern, min_hops=0, max_hops=None):
        self.pattern = _as_pattern(pattern)
        self.min_hops = min_hops
        self.max_hops = max_hops

    def _quantifier(self):
        lo, hi = self.min_hops, self.max_hops
        if lo == 0 and hi == 1:
            return "?"
        if lo == 0 and hi is None:
            return "*"
        if lo == 1 and hi is None:
            return "+"
        if hi is None:
            return "{" + str(lo) + ",}"
        return "{" + str(lo) + "," + str(hi) + "}"

    def to_regex_string(self):
        return "(" + self.pattern.to_regex_string() + ")" + self._quantifier()

    def _collect_relationship_specs(self, specs, seen):
        self.pattern._collect_relationship_specs(specs, seen)

    def __repr__(self):
        return "rpq.repeat(" + repr(self.pattern) + ", " + str(self.min_hops) + ", " + str(self.max_hops) + ")"


def label(relationship, name=None) -> Label:
    return Label(relationship, name)


def seq(*patterns) -> Seq:
    return Seq(*patterns)


def alt(*patterns) -> Alt:
    return Alt(*patterns)


def star(pattern) -> Repeat:
    return Repeat(pattern, 0, None)


def plus(pattern) -> Repeat:
    return Repeat(pattern, 1, None)


def opt(pattern) -> Repeat:
    return Repeat(pattern, 0, 1)


def repeat(pattern, min_hops, max_hops=None) -> Repeat:
    return Repeat(pattern, min_hops, max_hops)


# ---------------------------------------------------------------------------
# Selectors and restrictors


class Selector:
    """Which of the matching paths a regular path query keeps, per (start, end) pair."""

    ANY = "ANY"
    ANY_SHORTEST = "ANY_SHORTEST"
    ALL_SHORTEST = "ALL_SHORTEST"
    REACHABLE = "REACHABLE"

    @staticmethod
    def SHORTEST(k):
        return ("SHORTEST_K", k)

    @staticmethod
    def SHORTEST_GROUPS(k):
        return ("SHORTEST_K_GROUPS", k)


_VALID_SELECTOR_NAMES = frozenset(
    {"ANY", "ANY_SHORTEST", "ALL_SHORTEST", "REACHABLE", "SHORTEST_K", "SHORTEST_K_GROUPS", "ANY_K"}
)


class Restrictor:
    """Which repetitions a path may make."""

    WALK = "WALK"
    TRAIL = "TRAIL"
    SIMPLE = "SIMPLE"
    ACYCLIC = "ACYCLIC"


_VALID_RESTRICTORS = frozenset(
    value for name, value in vars(Restrictor).items() if not name.startswith("_") and isinstance(value, str)
)

_SCALAR_START_TYPES = (str, int, float, bool)

# Selectors that read k; the walker needs k of 1 or more for them.
_K_SELECTORS = frozenset({"SHORTEST_K", "SHORTEST_K_GROUPS", "ANY_K"})


def _check_pattern(node):
    """Refuses what the walker cannot read: empty sequences or alternations and bad repetition bounds."""
    stack = [node]
    while stack:
        current = stack.pop()
        if isinstance(current, (Seq, Alt)):
            if not current.patterns:
                raise ValueError(
                    "rpq pattern " + repr(node) + " holds an empty " + type(current).__name__.lower()
                    + "(); give it at least one relationship"
                )
            stack.extend(current.patterns)
        elif isinstance(current, Repeat):
            lo, hi = current.min_hops, current.max_hops
            for bound in (lo, hi):
                if bound is not None and (isinstance(bound, bool) or not isinstance(bound, int) or bound < 0):
                    raise ValueError(
                        "rpq repetition bounds must be whole numbers of 0 or more (max may be None), got "
                        + repr((lo, hi))
                    )
            if lo is None:
                raise ValueError("rpq repetition needs a least count, got None")
            if hi is not None and hi < lo:
                raise ValueError("rpq repetition " + repr((lo, hi)) + " has its greatest count below its least")
            stack.append(current.pattern)


def _normalize_selector(selector):
    """(selector name, k) of a bare name or a (name, k) pair."""
    if isinstance(selector, tuple):
        if len(selector) != 2:
            raise ValueError("rpq selector tuple must have exactly 2 elements (name, k), got " + repr(selector))
        name, k = selector
    else:
        name, k = selector, 0
    if name not in _VALID_SELECTOR_NAMES:
        raise ValueError("selector must be one of " + repr(sorted(_VALID_SELECTOR_NAMES)) + ", got " + repr(name))
    if name in _K_SELECTORS and selector is not name:
        if isinstance(k, bool) or not isinstance(k, int) or k < 1:
            raise ValueError(
                "rpq selector " + name + " needs k as a whole number of 1 or more, got " + repr(k)
                + "; write e.g. Selector.SHORTEST(3) or ('ANY_K', 3)"
            )
    return name, k


class RpqQuery:
    """A regular path query: nothing runs until a query over ``paths()`` is compiled."""

    def __init__(self, model, start, pattern, end=None, selector=Selector.ANY_SHORTEST,
                 restrictor=Restrictor.WALK, start_where=None):
        if not isinstance(restrictor, str) or restrictor not in _VALID_RESTRICTORS:
            raise ValueError(
                "restrictor must be one of " + repr(sorted(_VALID_RESTRICTORS)) + ", got " + repr(restrictor)
            )
        if start_where is not None and not isinstance(start, Concept):
            raise ValueError("start_where is only valid when start is a Concept")
        start_pk_prop = None
        if isinstance(start, Concept):
            start_values = []
            start_concept_name = start._concept_name
            start_concept_obj = start
            if start_where is not None:
                referenced = set()
                extract_variables(start_where, referenced)
                if any(v is not start for v in referenced):
                    raise ValueError(
                        "start_where must only reference start's own properties, not another concept or a "
                        "relationship traversal"
                    )
                names = list(start.get_identity_scheme().keys()) or ["id"]
                if len(names) != 1:
                    raise ValueError(
                        "rpq start_where requires concept " + repr(start._concept_name)
                        + " to have exactly one identity property, got " + repr(names)
                    )
                start_pk_prop = names[0]
        else:
            values = list(start) if isinstance(start, (list, tuple)) else [start]
            for value in values:
                if isinstance(value, (Concept, ConceptReference)):
                    raise TypeError(
                        "a Concept must be the sole value of rpq's start argument (start from every row of that "
                        "concept's own table), not one element of a list/tuple mixed with other values"
                    )
                if not isinstance(value, _SCALAR_START_TYPES):
                    raise TypeError(
                        "rpq start value " + repr(value) + " must be a literal scalar (str/int/float/bool) or a "
                        "bare Concept, got " + type(value).__name__
                    )
            start_values = list(values)
            start_concept_name = None
            start_concept_obj = None
            start_where = None
        self.model = model
        self.pattern = _as_pattern(pattern)
        _check_pattern(self.pattern)
        self.end = end
        self.selector_name, self.k = _normalize_selector(selector)
        self.restrictor = restrictor
        self.start_values = start_values
        self.start_concept_name = start_concept_name
        self.start_concept_obj = start_concept_obj
        self.start_where = start_where
        self.start_pk_prop = start_pk_prop

    def paths(self):
        return hooks.rpq_paths(self)

    all_paths = paths


def start_query(model, start, pattern, end=None, selector=None, restrictor=None, start_where=None) -> RpqQuery:
    """``m.rpq(...)``: the shortest path per pair and walks unless told otherwise."""
    if selector is None:
        selector = Selector.ANY_SHORTEST
    if restrictor is None:
        restrictor = Restrictor.WALK
    return RpqQuery(
        model, start, pattern, end=end, selector=selector, restrictor=restrictor, start_where=start_where
    )
