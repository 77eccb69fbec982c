"""Decision variables: one solver variable per row of a base concept."""

from kelvo_duckdb.concept import Concept
from kelvo_duckdb.model_state import add_catalog_sync
from kelvo_duckdb.expression import Expression, PropertyReference
from kelvo_duckdb.types import Float, String
from kelvo_duckdb.property import ForeignKey, Property


_REGISTER_CONCEPT = "SELECT sovra_register_concept(?, ?, ?, ?);"
_REGISTER_RELATIONSHIP = "SELECT sovra_register_relationship(?, ?, ?, ?);"
_REGISTER_PROPERTY = "SELECT sovra_register_property(?, ?, ?);"


class ProblemVariableValuesExpression(Expression):
    """The solved value of ``var`` in solution ``sol_index``, bound to ``value_ref`` in a query."""

    def __init__(self, var, sol_index, value_ref):
        super().__init__(var, "sovra_values", value_ref)
        self.sol_index = sol_index


class ProblemVariable(Concept):
    """A decision variable, itself a concept of the model.

    Each instance links to its base entity (the attribute named after the base
    concept in lower case) and carries the solver's ``reduced_cost`` and
    ``basis_status``. Its solution concept ``sovra_sol_<name>`` exposes the
    solved values of every solution.
    """

    def __init__(
        self,
        problem,
        name,
        base_concept,
        prop_ref,
        var_type="cont",
        lower=None,
        upper=None,
        where=None,
        name_keys=None,
        populate=True,
    ):
        self.problem = problem
        self.base_concept = base_concept
        self.prop_ref = prop_ref
        self.var_type = var_type
        self.lower = lower
        self.upper = upper
        self.where = where
        self.name_keys = name_keys
        self.populate = populate
        self.solved_values = {}
        self.temp_table_name = "sovra_sol_" + name.lower()

        model = problem.model
        super().__init__(model, name, sync=False)
        base_name = base_concept._concept_name
        base_key = base_name.lower()

        link = Property(
            model,
            "{Concept:" + name + "} has {Concept:" + base_name + "}",
            column_name="id",
            mapped_to=ForeignKey("id"),
        )
        link.name = base_key
        link.is_concept_to_concept = True
        self.properties[base_key] = link
        self.__dict__[base_key] = PropertyReference(self, base_key, link)

        con = model.con
        try:
            con.execute(_REGISTER_CONCEPT, (name, self.table_name, "id", "")).fetchall()
            con.execute(_REGISTER_RELATIONSHIP, (name, base_key, base_name, "FK:id")).fetchall()
        except Exception:
            pass  # the next full catalog resync registers the concept again

        sol_name = self.temp_table_name

        def _register_sol_concept():
            con.execute(_REGISTER_CONCEPT, (sol_name, sol_name, "key_id", "")).fetchall()
            con.execute(_REGISTER_RELATIONSHIP, (sol_name, base_key, base_name, "FK:key_id")).fetchall()

        add_catalog_sync(model, _register_sol_concept)
        try:
            _register_sol_concept()
        except Exception:
            pass

        for prop_name, prop_type in (("reduced_cost", Float), ("basis_status", String)):
            prop = Property(
                model,
                "{Concept:" + name + "} has {Primitive:" + prop_type.name + ":" + prop_name + "}",
                column_name=prop_name,
            )
            prop.name = prop_name
            prop.target_type = prop_type
            self.properties[prop_name] = prop
        try:
            con.execute(_REGISTER_PROPERTY, (name, "reduced_cost", "reduced_cost")).fetchall()
            con.execute(_REGISTER_PROPERTY, (name, "basis_status", "basis_status")).fetchall()
        except Exception:
            pass

    @property
    def solved_values(self):
        """Key to solved value of the first solution of the last solve; empty before a solve."""
        own = self.__dict__
        build = own.pop("_solved_values_pending", None)
        if build is not None:
            own["_solved_values"] = build()
        return own.setdefault("_solved_values", {})

    @solved_values.setter
    def solved_values(self, values):
        self.__dict__.pop("_solved_values_pending", None)
        self.__dict__["_solved_values"] = values

    def _solved_values_later(self, build):
        """Makes ``build()`` the solved values, called when they are first read."""
        self.__dict__["_solved_values"] = None
        self.__dict__["_solved_values_pending"] = build

    def values(self, sol_index, value_ref):
        """The node reading this variable's solved value in solution ``sol_index`` into ``value_ref``."""
        return ProblemVariableValuesExpression(self, sol_index, value_ref)
