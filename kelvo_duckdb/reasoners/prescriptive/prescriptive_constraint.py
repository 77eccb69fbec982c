"""Constraints and the objective of an optimisation problem."""

from kelvo_duckdb.concept import Concept
from kelvo_duckdb.composite_key import composite_key_column, composite_key_sql
from kelvo_duckdb.concept_schema import _key_sql_type
from kelvo_duckdb.sql_text import quote_identifier, validate_sql_type_name
from kelvo_duckdb.types import Float, Integer, resolve_sql_type
from kelvo_duckdb.property import Property
from kelvo_duckdb.model_state import concepts_by_name


def _next_constraint_name(problem):
    """``Constraint_<n>`` from the model-wide count, skipping names the model already holds.

    The count belongs to the model, not the problem: a constraint's name is a
    concept of the model and its table, so two problems must never share one.
    """
    model = problem.model
    while True:
        number = model.state.next_number("solver constraints")
        problem._constraint_counter = getattr(problem, "_constraint_counter", 0) + 1
        name = "Constraint_" + str(number)
        if name not in concepts_by_name(model):
            return name


def _create_table(constraint):
    """The constraint's table, made at once with every column it will hold.

    Its key columns (those of ``keyed_by``, else an ``id`` taking a fresh text
    per row), then ``in_conflict`` and ``shadow_price``. Made whole, the table
    never needs an ALTER TABLE: DuckDB cannot replay one from its write-ahead
    log for a table whose ``id`` carries an expression, and a database file
    whose log holds one no longer opens. A constraint keyed by several keys has
    no primary key: the solver reports each instance under the constraint's
    first key only, so the other key columns stay NULL.
    """
    columns = []
    keys = []
    for key, declared in constraint.keyed_by.items():
        sql_type = _key_sql_type(declared)
        validate_sql_type_name(sql_type, context=str(constraint.table_name) + "." + str(key))
        columns.append(quote_identifier(key) + " " + sql_type)
        keys.append(quote_identifier(key))
    if not keys:
        columns.append('"id" VARCHAR DEFAULT (uuid()::VARCHAR)')
        keys.append('"id"')
    elif len(keys) > 1:
        columns.append(quote_identifier(composite_key_column(constraint.keyed_by)) + " VARCHAR GENERATED ALWAYS AS ("
                       + composite_key_sql(keys) + ")")
    columns.append('"in_conflict" ' + resolve_sql_type(Integer))
    columns.append('"shadow_price" ' + resolve_sql_type(Float))
    if len(keys) == 1:
        columns.append("PRIMARY KEY (" + keys[0] + ")")
    constraint.model.con.execute(
        "CREATE TABLE IF NOT EXISTS " + quote_identifier(constraint.table_name) + " (" + ", ".join(columns) + ")"
    )


class ProblemConstraint(Concept):
    """A named constraint; its table holds ``in_conflict`` and ``shadow_price`` per instance after a solve."""

    def __init__(self, problem, constraint_expr, name=None, keyed_by=None, default_filters=None):
        self.problem = problem
        self.constraint_expr = constraint_expr
        self.keyed_by = keyed_by if keyed_by else {}
        self.default_filters = default_filters if default_filters else []

        if name:
            name = name[0] if isinstance(name, list) else name
            if not isinstance(name, str):
                raise TypeError(
                    "satisfy(..., name=" + repr(name) + ") takes the constraint's name as text; "
                    "write name=\"capacity\" (or leave it out for a generated name)."
                )
            if name in concepts_by_name(problem.model):
                raise ValueError(
                    "satisfy(..., name=" + repr(name) + "): the model already has a concept named "
                    + repr(name) + ", and a constraint is a concept of the model whose table every "
                    "solve empties. Choose another name, or leave it out for a generated one."
                )
        else:
            name = _next_constraint_name(problem)

        super().__init__(problem.model, name, identify_by=self.keyed_by, sync=False)

        declared = []
        for prop_name, prop_type in (("in_conflict", Integer), ("shadow_price", Float)):
            prop = Property(
                self.model,
                "{Concept:" + self._concept_name + "} has {Primitive:" + prop_type.name + ":" + prop_name + "}",
                column_name=prop_name,
            )
            prop.name = prop_name
            prop.target_type = prop_type
            self.properties[prop_name] = prop
            declared.append(prop)
        # Binding the property assigned its reference through the scalar accessor.
        self.__dict__.pop("_scalar_shadow_price", None)

        _create_table(self)
        self._sync_schema()
        self._synced = True
        try:
            for prop in declared:
                prop._sync_schema(self)
            for key in self.keyed_by:
                prop = self.properties.get(key)
                if prop is not None:
                    prop._sync_schema(self)
        finally:
            self._synced = False

    @property
    def shadow_price(self):
        """A value kept on this object; 0.0 until assigned (the per-instance prices are in the table)."""
        return self.__dict__.get("_scalar_shadow_price", 0.0)

    @shadow_price.setter
    def shadow_price(self, value):
        self.__dict__["_scalar_shadow_price"] = value


class ProblemObjective:
    """The single objective of a problem: its expression, name and sense."""

    def __init__(self, problem, objective_expr, name=None, sense="minimize"):
        self.problem = problem
        self.objective_expr = objective_expr
        self.name = name
        self.sense = sense
