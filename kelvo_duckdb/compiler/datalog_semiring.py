"""Semirings of recursive aggregates and the monotonicity checks of their rules.

A semiring names the algebra in which the extension's engine evaluates a
recursive aggregate: its addition merges alternative derivations of one head
value (an SQL aggregate), its multiplication combines the values met along one
derivation. The built-ins below are what rules get implicitly from their head
aggregate and the operator inside it (``IMPLICIT_SEMIRINGS``).
"""

import math
from kelvo_duckdb.compiler.datalog_helpers import get_dest_table
from kelvo_duckdb.sql_text import quote_identifier
from kelvo_duckdb.statement_results import first_row
from kelvo_duckdb.model_state import concepts_by_name


def format_zero_value(val):
    """A semiring zero as an SQL literal."""
    if isinstance(val, float) and val == math.inf:
        return "'Infinity'::DOUBLE"
    if isinstance(val, float) and val == -math.inf:
        return "'-Infinity'::DOUBLE"
    if isinstance(val, bool):
        return "TRUE" if val else "FALSE"
    return str(val)


class Semiring:
    """A partially ordered semiring: addition, multiplication, zero, one and their SQL forms.

    A recursive aggregate in a rule is evaluated in the semiring its aggregate
    and operator name: ``min`` over ``+`` is ``TROPICAL`` (shortest distance),
    ``max`` over ``*`` is ``VITERBI`` (most likely path), ``max`` over ``least``
    is ``SPANNING`` (widest path). The property the rule defines carries it.

    Example::

        dist = m.Property(f"{Person} is at {Float:dist}")
        s, t = Person.ref(), Person.ref()
        m.where(s.id == 1).define(s.dist(0.0))
        m.where(knows(s, t)).define(t.dist(aggregates.min(s.dist + 1.0)))
        m.where(t.dist >= 0).select(t.name, t.dist).to_df()  # hops from person 1
        assert dist.semiring == TROPICAL
    """

    def __init__(self, name, add_op, mult_op, zero, identity, p_stable=None, absorptive=False,
                 idempotent=False, naturally_ordered=True, sql_add=None, sql_mult=None,
                 sql_order=None, sql_zero=None, epsilon=None, monotonicity_check=None):
        self.name = name
        self.add_op = add_op
        self.mult_op = mult_op
        self.zero = zero
        self.identity = identity
        self.p_stable = p_stable
        self.absorptive = absorptive
        self.idempotent = idempotent
        self.naturally_ordered = naturally_ordered
        self.sql_add = sql_add
        self.sql_mult = sql_mult
        self.sql_order = sql_order
        self.sql_zero = sql_zero
        self.epsilon = epsilon
        self.monotonicity_check = monotonicity_check

    def get_sql_add(self):
        """SQL template of the addition over ``{a}`` and ``{b}``."""
        if self.sql_add:
            return self.sql_add
        op = self.add_op.upper()
        if op == "MIN":
            return "LEAST({a}, {b})"
        if op == "MAX":
            return "GREATEST({a}, {b})"
        if op in ("SUM", "+"):
            return "({a} + {b})"
        if op == "OR":
            return "({a} OR {b})"
        return op + "({a}, {b})"

    def get_sql_mult(self):
        """SQL template of the multiplication over ``{a}`` and ``{b}``."""
        if self.sql_mult:
            return self.sql_mult
        op = self.mult_op
        if op == "+":
            return "({a} + {b})"
        if op == "*":
            return "({a} * {b})"
        if op in ("LEAST", "MIN"):
            return "LEAST({a}, {b})"
        if op in ("GREATEST", "MAX"):
            return "GREATEST({a}, {b})"
        if op == "AND":
            return "({a} AND {b})"
        return "({a} " + str(op) + " {b})"

    def get_sql_order(self):
        """SQL template of ``{a}`` being at most ``{b}`` in the semiring's order."""
        if self.sql_order:
            return self.sql_order
        if self.add_op.upper() == "MAX":
            return "({a} >= {b})"
        return "({a} <= {b})"

    def get_sql_zero(self):
        """SQL literal of the zero."""
        if self.sql_zero:
            return self.sql_zero
        return format_zero_value(self.zero)

    def get_convergence_epsilon(self):
        if self.epsilon is not None:
            return self.epsilon
        return 0.0 if self.idempotent else 1e-6

    def is_convergent(self):
        return self.p_stable is not None

    def __repr__(self):
        return "Semiring(" + repr(self.name) + ", \u2295=" + str(self.add_op) + ", \u2297=" + str(self.mult_op) + ")"

    def __eq__(self, other):
        if not isinstance(other, Semiring):
            return NotImplemented
        return self.name == other.name

    def __hash__(self):
        return hash(self.name)


# ---------------------------------------------------------------------------
# Monotonicity checks
# ---------------------------------------------------------------------------

_NUMERIC_TYPES = ("Float", "Integer", "Number")


def verify_monotonicity(model, rule, semiring):
    """Run the semiring's check of ``rule``'s stored body data, if it has one."""
    check = getattr(semiring, "monotonicity_check", None)
    if check is not None:
        check(model, rule, semiring)


def _type_name(prop):
    if hasattr(prop, "target_type"):
        target = prop.target_type
        return getattr(target, "name", None) or getattr(target, "__name__", None) or ""
    return getattr(prop, "type", None) or ""


def _value_columns(model, table, mapping):
    """Value columns of a bridge table: every column but its keys."""
    keys = {getattr(mapping, "source_key", None), getattr(mapping, "target_key", None)}
    keys.update(getattr(mapping, "index_keys", None) or ())
    rows = model.con.execute(
        "SELECT column_name FROM information_schema.columns WHERE table_name = ? ORDER BY ordinal_position",
        [table],
    ).fetchall()
    return [r[0] for r in rows if r[0] not in keys]


def _is_identity(model, prop):
    """An identifying property names entities; its values are no weights."""
    concept = concepts_by_name(model).get(getattr(prop, "source_concept_name", None))
    if concept is None:
        return False
    return getattr(prop, "name", None) in concept.get_identity_scheme()


def _numeric_body_columns(model, rule):
    """(table, column) of every numeric value the rule reads, its own heads and identities left out.

    A weighted relationship contributes its value column in its bridge table.
    """
    for prop, _kind in rule.body_properties:
        if prop in rule.head_properties or _is_identity(model, prop):
            continue
        if getattr(prop, "value_type", None) in _NUMERIC_TYPES and getattr(prop, "is_concept_to_concept", False):
            table = get_dest_table(model, prop)
            if table:
                for column in _value_columns(model, table, getattr(prop, "mapped_to", None)):
                    yield table, column
            continue
        if _type_name(prop) not in _NUMERIC_TYPES:
            continue
        yield get_dest_table(model, prop), (getattr(prop, "column_name", None) or prop.name)


def _display_name(semiring):
    return str(semiring.name).capitalize()


def _check_non_negative(model, rule, semiring, value_noun, reason_suffix):
    for table, column in _numeric_body_columns(model, rule):
        col = quote_identifier(column)
        row = first_row(model.con.execute(
            "SELECT MIN(" + col + ") FROM " + quote_identifier(table) + " WHERE " + col + " IS NOT NULL"
        ))
        if row is not None and row[0] is not None and row[0] < 0:
            raise ValueError(
                "Monotonicity violation: " + _display_name(semiring) + " semiring requires non-negative "
                + value_noun + reason_suffix + ". Found negative value " + str(row[0]) + " in '"
                + str(table) + "." + str(column) + "'."
            )


def _check_unit_interval(model, rule, semiring):
    for table, column in _numeric_body_columns(model, rule):
        col = quote_identifier(column)
        row = first_row(model.con.execute(
            "SELECT MIN(" + col + "), MAX(" + col + ") FROM " + quote_identifier(table)
            + " WHERE " + col + " IS NOT NULL"
        ))
        if row is not None and row[0] is not None and row[1] is not None and (row[0] < 0.0 or row[1] > 1.0):
            raise ValueError(
                "Monotonicity violation: " + _display_name(semiring) + " semiring requires values in range "
                "[0, 1]. Found values [" + str(row[0]) + ", " + str(row[1]) + "] in '" + str(table) + "."
                + str(column) + "'."
            )


def _tropical_check(model, rule, semiring):
    _check_non_negative(model, rule, semiring, "weights",
                        " (to guarantee adding an edge never decreases path cost)")


def _sum_check(model, rule, semiring):
    _check_non_negative(model, rule, semiring, "values",
                        " (SUM-based accumulation must be monotonically non-decreasing to converge)")


BOOLEAN = Semiring("boolean", "OR", "AND", False, True, p_stable=0, absorptive=True, idempotent=True,
                   sql_zero="FALSE")
TROPICAL = Semiring("tropical", "MIN", "+", math.inf, 0, p_stable=1, idempotent=True,
                    sql_zero="'Infinity'::DOUBLE", monotonicity_check=_tropical_check)
VITERBI = Semiring("viterbi", "MAX", "*", 0.0, 1.0, p_stable=1, idempotent=True, sql_zero="0.0",
                   monotonicity_check=_check_unit_interval)
SPANNING = Semiring("spanning", "MAX", "LEAST", -math.inf, math.inf, p_stable=1, absorptive=True,
                    idempotent=True, sql_zero="'-Infinity'::DOUBLE")
COUNTING = Semiring("counting", "SUM", "*", 0, 1, sql_zero="0", monotonicity_check=_sum_check)
REAL = Semiring("real", "SUM", "*", 0.0, 1.0, p_stable=1, sql_zero="0.0", epsilon=1e-6,
                monotonicity_check=_sum_check)
FUZZY = Semiring("fuzzy", "MAX", "MIN", 0.0, 1.0, p_stable=1, absorptive=True, idempotent=True,
                 sql_mult="LEAST({a}, {b})", sql_zero="0.0", monotonicity_check=_check_unit_interval)

IMPLICIT_SEMIRINGS = {
    ("MIN", "+"): TROPICAL,
    ("MAX", "*"): VITERBI,
    ("MAX", "LEAST"): SPANNING,
    ("SUM", "*"): REAL,
    ("MAX", "MIN"): FUZZY,
    ("SUM", "+"): COUNTING,
}
