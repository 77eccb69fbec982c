"""The optimisation problem: decision variables, constraints and one objective over a model."""

from __future__ import annotations

import json
import re

from kelvo_duckdb.proxy import data_road
from kelvo_duckdb.model_requirements import build_violation_sql
from kelvo_duckdb.model_state import storage_steps

from kelvo_duckdb.reasoners.prescriptive.prescriptive_compiler import (
    compile_prescriptive_problem,
    plan_constraint,
    written_tables,
)
from kelvo_duckdb.reasoners.prescriptive.prescriptive_constraint import ProblemConstraint, ProblemObjective
from kelvo_duckdb.reasoners.prescriptive.prescriptive_dsl import (
    all_different,
    implies,
    special_ordered_set_type_1,
    special_ordered_set_type_2,
)
from kelvo_duckdb.reasoners.prescriptive.prescriptive_result import ProblemSolveInfo
from kelvo_duckdb.reasoners.prescriptive.prescriptive_weighted import solve_for_weighted_binary
from kelvo_duckdb.reasoners.prescriptive.prescriptive_variable import (
    ProblemVariable,
    ProblemVariableValuesExpression,
)
from kelvo_duckdb.types import Float
from kelvo_duckdb.property import parse_fstring_placeholders
from kelvo_duckdb.concept_helpers import ConceptReference
from kelvo_duckdb.expression import PropertyReferenceCall, RelationshipCall
import kelvo_duckdb.log as log
from kelvo_duckdb.model_requirements import requirement_violation

__all__ = [
    "Problem",
    "ProblemVariableValuesExpression",
    "ProblemVariable",
    "ProblemConstraint",
    "ProblemObjective",
    "ProblemSolveInfo",
    "implies",
    "all_different",
    "special_ordered_set_type_1",
    "special_ordered_set_type_2",
]

_VAR_TABLE_RE = re.compile(r"^Variable_(\d+)_", re.IGNORECASE)
_VAR_TYPES = ("cont", "int", "bin")
# What users of other modelling tools write for the three types, to name the one to write instead.
_VAR_TYPE_SPELLINGS = {
    "cont": ("cont", "continuous", "real", "float", "double", "reals", "c"),
    "int": ("int", "integer", "integers", "general", "i"),
    "bin": ("bin", "binary", "bool", "boolean", "b"),
}
_INTEGER_TYPE_NAMES = ("integer", "int", "int64", "int128", "bigint")


def _opt(obj, name, default=None):
    """A field of ``obj`` read without triggering attribute resolution of concepts."""
    fields = getattr(obj, "__dict__", None)
    if isinstance(fields, dict) and name in fields:
        return fields[name]
    try:
        return getattr(type(obj), name)
    except AttributeError:
        return default


def _concept_less_message(prop):
    fstring = prop.fstring
    primitives = [p for p in parse_fstring_placeholders(fstring) if p["type"] == "Primitive"]
    value = primitives[-1] if primitives else None
    indices = primitives[:-1] if len(primitives) > 1 else []
    prop_name = getattr(prop, "name", None)
    if value is not None and value["role"]:
        label = value["role"]
    elif prop_name:
        label = prop_name
    else:
        label = "that property"
    shown = fstring.replace("{Primitive:", "{")
    lines = [
        "solve_for received `" + label + "`, declared as f\"" + shown + "\" -- a property with no Concept "
        "in it. A variable is created per row of the property's owning concept, and this one has no owner, "
        "so there are no rows to create variables over."
    ]
    if indices and value is not None:
        index_list = ", ".join('"' + str(p["role"]) + '": ' + p["name"] for p in indices)
        lines.append(
            "Declare what it is indexed by as a concept, and hang the value off it:\n"
            "    Day = model.Concept(\"Day\", identify_by={" + index_list + "})\n"
            "    Day." + label + " = model.Property(f\"{Day} has {" + value["name"] + ":" + label + "}\")\n"
            "    problem.solve_for(Day." + label + ", type=...)"
        )
    lines.append("Variables over a concept-less property are not supported.")
    return "\n".join(lines)


def _unsupported_type_message(value):
    """The refusal of a variable type, naming the three types and the one meant where it can be told."""
    text = "Unsupported variable type: " + str(value) + "; solve_for(type=...) takes 'cont' (continuous), " \
        "'int' (integer) or 'bin' (binary, 0 or 1)"
    if isinstance(value, str):
        key = value.strip().lower()
        for short, spellings in _VAR_TYPE_SPELLINGS.items():
            if key in spellings:
                return text + ": write type=" + repr(short)
    return text


class Problem:
    """One optimisation problem over ``model``.

    Declare variables with ``solve_for``, constraints with ``satisfy``, the
    objective with ``minimize`` or ``maximize``, then ``solve()``; the report
    is ``solve_info()``.
    """


    def __repr__(self):
        d = self.__dict__
        info = d.get("_solve_info")
        status = getattr(info, "termination_status", None) if info is not None else "not solved"
        return ("<Problem: " + str(len(d.get("variables") or ())) + " variable group(s), "
                + str(len(d.get("constraints") or ())) + " constraint(s), "
                + str(len(d.get("objectives") or ())) + " objective(s); " + str(status) + ">")

    def __init__(self, model, value_type=Float):
        self.model = model
        self.value_type = value_type
        self.variables = []
        self.constraints = []
        self.objectives = []
        self._solve_info = None
        self._weighted_binary_var_props = {}

    # -- variable names ---------------------------------------------------

    def _next_var_name(self):
        """Draw the next ``Variable_<n>`` of the model (one sequence per model object)."""
        current = self.model.state.last_number("solver variables", None)
        if current is None:
            current = self._highest_var_seq_on_disk()
        current += 1
        self.model.state.number_drawn("solver variables", current)
        return "Variable_" + str(current)

    def _highest_var_seq_on_disk(self):
        """The largest ``n`` of a ``Variable_<n>_...`` table in the database; 0 when none."""
        highest = 0
        try:
            rows = self.model.con.execute("SELECT table_name FROM information_schema.tables").fetchall()
            for row in rows:
                match = _VAR_TABLE_RE.match(str(row[0]))
                if match:
                    highest = max(highest, int(match.group(1)))
        except Exception:
            return 0
        return highest

    # -- variables --------------------------------------------------------

    @staticmethod
    def _default_var_type(prop_ref):
        """"int" for a property declared with an integer type, else "cont"."""
        declared = getattr(getattr(prop_ref, "prop_obj", None), "target_type", None)
        text = getattr(declared, "name", None)
        if not text:
            text = getattr(declared, "__name__", None)
        if not text:
            text = "" if declared is None else str(declared)
        return "int" if str(text).strip().lower() in _INTEGER_TYPE_NAMES else "cont"

    def solve_for(self, prop_ref, type=None, lower=None, upper=None, where=None, name=None,
                  populate=True) -> ProblemVariable:
        """Declare a decision variable over ``prop_ref`` (``Concept.prop`` or ``ref.prop``); returns it.

        ``type`` is one of ``"cont"`` (continuous, the default for a property
        that is not an integer), ``"int"`` (integer, the default for an
        ``Integer`` property) or ``"bin"`` (binary: 0 or 1). ``lower`` and
        ``upper`` bound every variable (a number or a property of the same
        concept); ``where`` is a list of filters that choose the entities
        that get a variable; ``name`` lists the properties that name each
        variable in the solution's ``name`` column.
        """
        if type is None:
            type = self._default_var_type(prop_ref)
        if not isinstance(type, str) or type not in _VAR_TYPES:
            raise ValueError(_unsupported_type_message(type))
        if where is not None and not isinstance(where, (list, tuple)):
            raise TypeError(
                "solve_for(..., where=...) takes a list of filters, got a single "
                + builtins_type(where).__name__ + "; write where=[Item.cost > 1] (one list, any number of filters)."
            )

        if isinstance(prop_ref, PropertyReferenceCall):
            target = prop_ref.target
            wrapped = _opt(prop_ref.prop_ref, "prop_obj")
            if (
                isinstance(target, tuple)
                and len(target) == 2
                and getattr(wrapped, "is_concept_to_concept", False)
                and getattr(wrapped, "target_type", None) is not None
            ):
                return self._solve_for_weighted_binary(
                    prop_ref.prop_ref, target, type, lower, upper, where, name, populate
                )

        # The variable is declared as a concept of the model: its look-up of the names taken and its
        # registrations are storage steps of a declaration.
        with storage_steps(self.model):
            var_name = self._next_var_name()

        if isinstance(prop_ref, RelationshipCall):
            rel = _opt(prop_ref, "rel")
            label = getattr(rel, "name", None) if rel is not None else None
            if not label or not isinstance(label, str):
                label = "the property"
            raise TypeError(
                "solve_for received a CALLED property -- `" + label + "(...)`. Calling a property that spans "
                "two concepts (plus an extra index role beyond its value) builds a relationship call this "
                "cannot resolve to a single row set. Pass the property UNCALLED and express the indexing with "
                "where=:\n    problem.solve_for(Concept." + label + ", lower=..., where=[...])\n"
                "Variables indexed by an extra role beyond a property's 2 concepts + value are not supported yet."
            )
        if isinstance(prop_ref, PropertyReferenceCall):
            prop_ref = prop_ref.prop_ref
        fields = getattr(prop_ref, "__dict__", {})
        if "concept_ref" not in fields or fields["concept_ref"] is None:
            if not getattr(prop_ref, "concepts_and_roles", None) and getattr(prop_ref, "fstring", None):
                raise TypeError(_concept_less_message(prop_ref))
            raise TypeError(
                "solve_for expects a concept property reference (e.g., Concept.property), got "
                + builtins_type(prop_ref).__name__
            )
        base = fields["concept_ref"]
        if isinstance(base, ConceptReference):
            base = base.concept
        with storage_steps(self.model):
            variable = ProblemVariable(
                problem=self,
                name=var_name,
                base_concept=base,
                prop_ref=prop_ref,
                var_type=type,
                lower=lower,
                upper=upper,
                where=where,
                name_keys=name,
                populate=populate,
            )
        self.variables.append(variable)
        return variable

    def _solve_for_weighted_binary(self, source_prop_ref, target_pair, type, lower, upper, where, name, populate):
        """A variable per (source, target) pair of a weighted-binary property, over its bridge table."""
        return solve_for_weighted_binary(
            self, source_prop_ref, target_pair, type, lower, upper, where, name, populate
        )

    # -- constraints ------------------------------------------------------

    def satisfy(self, constraint_expr, name=None, keyed_by=None) -> ProblemConstraint | list:
        """Add a constraint: an expression, a requirement handle, a Model or Query, or a list of them."""
        if isinstance(constraint_expr, (list, tuple)):
            if name and _count_leaves(constraint_expr) > 1:
                raise ValueError(
                    "satisfy([...], name=" + repr(name) + ") would give " + str(_count_leaves(constraint_expr))
                    + " constraints the one name " + repr(name) + ", but each constraint is a concept of the "
                    "model with a table of its own. Call satisfy once per constraint with its own name, or "
                    "leave name out for generated names."
                )
            return [self.satisfy(element, name, keyed_by) for element in constraint_expr]
        expr, default_filters, removal = plan_constraint(self.model, constraint_expr)
        constraint = ProblemConstraint(self, expr, name, keyed_by, default_filters=default_filters)
        if removal is not None:
            removal()
        self.constraints.append(constraint)
        return constraint

    # -- objective, solve, verify -----------------------------------------

    def _set_objective(self, objective_expr, name, sense) -> ProblemObjective:
        if self.objectives:
            existing = self.objectives[0]
            raise ValueError(
                "Problem already has an objective (" + str(existing.sense) + ", name=" + repr(existing.name)
                + "); only a single minimize()/maximize() call per Problem is supported -- combine multiple "
                "goals into one expression instead of calling this twice."
            )
        objective = ProblemObjective(self, objective_expr, name, sense)
        self.objectives.append(objective)
        return objective

    def minimize(self, objective_expr, name=None) -> ProblemObjective:
        """Set the objective to minimise ``objective_expr``; returns it."""
        return self._set_objective(objective_expr, name, "minimize")

    def maximize(self, objective_expr, name=None) -> ProblemObjective:
        """Set the objective to maximise ``objective_expr``; returns it."""
        return self._set_objective(objective_expr, name, "maximize")

    def solve(self, solver_name="highs", **kwargs) -> None:
        """Solve through the extension's solver and write the first solution back.

        Options: ``conflict``, ``solution_limit``, ``time_limit_sec``, ``sensitivity``.
        """
        if solver_name == "minizinc":
            solver_name = "highs"
        if solver_name != "highs":
            raise ValueError(
                "Solver '" + str(solver_name) + "' is not supported. SOVRA only supports the 'highs' solver."
            )
        # Ctrl-C, or m.con.interrupt() from another thread, stops every statement of the solve. The solve is
        # one call of the package's own on the data version: its transactions are the call's to account for.
        with self.model.state.solution_written(), data_road(self.model, writes=written_tables(self)):
            compile_prescriptive_problem(self, **kwargs)

    def solve_info(self) -> ProblemSolveInfo:
        """The report of the latest solve."""
        if self._solve_info is None:
            raise ValueError("No solve results available. Call solve() first.")
        return self._solve_info

    def num_variables(self) -> int:
        return len(self.variables)

    def num_constraints(self) -> int:
        return len(self.constraints)

    def num_min_objectives(self) -> int:
        return sum(1 for o in self.objectives if o.sense == "minimize")

    def num_max_objectives(self) -> int:
        return sum(1 for o in self.objectives if o.sense == "maximize")

    def display(self) -> None:
        print("Problem: " + str(self.num_variables()) + " variables, " + str(self.num_constraints()) + " constraints")

    def verify(self, *constraints) -> None:
        """Check the given requirement handles against the data; raise at the first violated one."""
        model = self.model
        for handle in constraints:
            req_name, condition = handle.req_tuple[0], handle.req_tuple[1]
            sql = model.constraints.get(req_name)
            if not sql:
                sql = build_violation_sql(model, condition)[0]
            rows = json.loads(model.exec_sql(sql, raise_on_error=True))
            if not rows:
                continue
            log.info(" ".join(str(item) for item in (
                "VIOLATED REQUIREMENT:", req_name, "condition:", condition, "SQL:", sql, "result:", rows
            )))
            raise requirement_violation(model, req_name, condition, sql)

    def termination_status(self) -> str:
        """The latest solve's termination status; "UNDEFINED" before the first solve."""
        if self._solve_info is None:
            return "UNDEFINED"
        return self._solve_info.termination_status


builtins_type = type


def _count_leaves(items):
    count = 0
    for item in items:
        count += _count_leaves(item) if isinstance(item, (list, tuple)) else 1
    return count
