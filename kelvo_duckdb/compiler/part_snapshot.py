"""A comparable value of everything a rule or a query is built from.

The texts the package builds from the language's objects (a rule's text, a
query's plan-cache key) are kept between builds under this value: while it is
the same, the text is. The value spells the whole graph of parts walked from
the root: every field of every part, in order, each scalar by value and each
list, tuple and dict by its length and members, a part met again by where it
was first met. A part changed in place after it was stated (a filter added to
an aggregate, a condition added to a query) so changes the value. A concept,
relationship, property or model is named by identity only: what a text reads
of them changes with the model's schema, whose change count the caller puts
into the value. Anything else the walk cannot read (a frame, a callable, a set
of parts, a class keeping its fields in slots) makes no value at all.

The module imports nothing of the package.
"""

# The classes whose objects a rule or a query names but does not hold.
_DECLARATIONS = frozenset((("kelvo_duckdb.model", "Model"), ("kelvo_duckdb.concept", "Concept"),
                           ("kelvo_duckdb.relationship", "Relationship"), ("kelvo_duckdb.property", "Property")))
_SCALARS = (str, int, float, bool, bytes, type(None))
_KINDS = {}  # type -> "scalar", "sequence", "dict", "set", "declaration", "part" or "" (not to be taken apart)
# A graph larger than this makes no value: walking it would cost about what building its text does.
_SNAPSHOT_PARTS = 50_000


def _kind(cls):
    kind = _KINDS.get(cls)
    if kind is None:
        if any((base.__module__, base.__qualname__) in _DECLARATIONS for base in cls.__mro__):
            kind = "declaration"
        elif cls.__module__.startswith("kelvo_duckdb"):
            kind = "part"
        elif cls in (list, tuple):
            kind = "sequence"
        elif cls is dict:
            kind = "dict"
        elif cls in (set, frozenset):
            kind = "set"
        elif cls in _SCALARS:
            kind = "scalar"
        else:
            kind = ""
        _KINDS[cls] = kind
    return kind


def _scalar(cls, value):
    """A scalar as a value to compare: a float by its exact spelling, so that 0.0 and -0.0 (equal as
    numbers, printed apart) stay apart and every NaN is one value."""
    return (cls, value.hex()) if cls is float else (cls, value)


def _set_member(member, held):
    """A set's member as a value to compare (a scalar, a declaration by identity, a tuple of those), the
    declarations added to ``held``; None for anything else."""
    kind = _kind(type(member))
    if kind == "scalar":
        return _scalar(type(member), member)
    if kind == "declaration":
        held.append(member)
        return type(member), id(member)
    if type(member) is tuple:
        parts = tuple(_set_member(part, held) for part in member)
        return None if None in parts else (tuple, parts)
    return None


def built_from(root, leading=(), replaced=None):
    """(value, held): what ``root`` is built from as one comparable tuple, after the items ``leading``
    (what beside the graph the text depends on), and the objects it names by identity, which the caller
    keeps alive with the value (so that no other object takes an identity it names); None when the graph
    holds something the walk cannot read.

    ``replaced`` maps the identity of an object of the graph to the value that stands for it (a name the
    text does not depend on, say): the object is not walked."""
    out = list(leading)
    held, first = [], {}
    stack = [root]
    while stack:
        node = stack.pop()
        if replaced is not None:
            stands = replaced.get(id(node))
            if stands is not None:
                held.append(node)
                out.append(stands)
                continue
        cls = type(node)
        kind = _kind(cls)
        if kind == "scalar":
            out.append(_scalar(cls, node))
            continue
        seen = first.get(id(node))
        if seen is not None:
            out.append(seen)
            continue
        first[id(node)] = len(first)
        held.append(node)
        if kind == "declaration":
            out.append((cls, id(node)))
        elif kind == "sequence":
            out.append((cls, len(node)))
            stack.extend(reversed(node))
        elif kind == "dict":
            keys = tuple(node)
            if not all(type(key) in _SCALARS for key in keys):
                return None
            out.append((dict, keys))
            stack.extend(reversed(tuple(node.values())))
        elif kind == "set":
            # Sets hold the relations a rule reads and writes: named by value or identity, in no order.
            members = [_set_member(member, held) for member in node]
            if None in members:
                return None
            out.append((cls, frozenset(members)))
        elif kind == "part":
            fields = getattr(node, "__dict__", None)
            if fields is None or getattr(cls, "__slots__", None):
                return None
            if isinstance(node, str):
                out.append((cls, str(node)))
            out.append((cls, tuple(fields)))
            stack.extend(reversed(tuple(fields.values())))
        else:
            return None
        if len(out) > _SNAPSHOT_PARTS:
            return None
    return tuple(out), held
