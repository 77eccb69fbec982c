"""Decision variables over the (source, target) pairs of a weighted-binary property.

The pairs live in the property's bridge table. A domain concept is declared
over that table, keyed by its two key columns, with a ``value`` property over
the value column; the requested pairs are computed by a rule into a scratch
table and added to the bridge table; the variable is then an ordinary one
over the domain concept, so a solved value is the property's value at once.
"""

from kelvo_duckdb.sql_text import quote_identifier
from kelvo_duckdb.concept_helpers import ConceptReference
from kelvo_duckdb.reasoners.prescriptive.prescriptive_variable import ProblemVariable
from kelvo_duckdb.relationship import JoinTable


def _domain_ref(ref, extra_filters):
    """``ref`` as a plain variable of its concept, its lookups appended to ``extra_filters``."""
    lookups = getattr(ref, "__dict__", {}).get("lookup_fields")
    if not lookups:
        return ref
    fresh = ref.concept.ref()
    for field, value in lookups.items():
        extra_filters.append(getattr(fresh, field) == value)
    return fresh


def solve_for_weighted_binary(problem, source_prop_ref, target_pair, var_type, lower, upper, where, name, populate):
    prop = source_prop_ref.prop_obj
    mapping = prop.mapped_to
    if not isinstance(mapping, JoinTable):
        raise TypeError(
            "solve_for received `" + str(prop.name) + "(...)`, a weighted-binary property with no JoinTable "
            "mapping synced yet -- attach it to a concept (e.g. `Concept." + str(prop.name) + " = ...`) before "
            "calling solve_for on it."
        )
    if id(prop) in problem._weighted_binary_var_props:
        raise ValueError(
            "Variables already defined for " + repr(prop.name)
            + ". Each weighted-binary property can only be used once in solve_for()."
        )
    model = problem.model
    source_ref = source_prop_ref.concept_ref
    target_ref = target_pair[0]
    source = source_ref.concept if isinstance(source_ref, ConceptReference) else source_ref
    target = target_ref.concept if isinstance(target_ref, ConceptReference) else target_ref

    var_name = problem._next_var_name()
    identity = {mapping.source_key: source, mapping.target_key: target}
    domain = model.Concept(var_name + "_domain", table_name=mapping.table_name, identify_by=dict(identity))
    value = model.Property(
        "{Concept:" + domain._concept_name + "} has {Primitive:" + prop.target_type.name + ":value}",
        column_name=prop.column_name or prop.name,
    )
    domain.value = value

    extra = []
    source_norm = _domain_ref(source_ref, extra)
    target_norm = _domain_ref(target_ref, extra)
    # Both ends range over their concepts' rows, so the rule body names them as sources.
    domain_filters = [source_norm, target_norm] + list(where or []) + extra
    pairs_table = var_name + "_domain_pairs"
    pairs = model.Concept(var_name + "_pairs", table_name=pairs_table, identify_by=dict(identity))
    creation = pairs.new(**{mapping.source_key: source_norm, mapping.target_key: target_norm})
    model.where(*domain_filters).define(creation)
    try:
        model.flush_and_evaluate()
    except Exception as exc:
        raise ValueError(
            "solve_for(" + repr(prop.name) + ") could not build its domain: settling the model's pending rules "
            "failed, and the failing rule may have nothing to do with this call.\n  " + type(exc).__name__
            + ": " + str(exc) + "\nThe domain table was NOT built, so solving now would optimize over an empty "
            "domain and report OPTIMAL. Fix the rule above and call solve_for again."
        ) from exc

    b = quote_identifier(mapping.table_name)
    q = quote_identifier(pairs_table)
    s = quote_identifier(mapping.source_key)
    t = quote_identifier(mapping.target_key)
    stray = model.con.execute(
        "SELECT count(*) FROM " + b + " b WHERE NOT EXISTS (SELECT 1 FROM " + q + " p WHERE p." + s
        + " IS NOT DISTINCT FROM b." + s + " AND p." + t + " IS NOT DISTINCT FROM b." + t + ")"
    ).fetchall()[0][0]
    if stray:
        raise ValueError(
            "solve_for(" + repr(prop.name) + ") would take " + str(stray) + " row(s) already in "
            + repr(mapping.table_name) + " as decision variables and overwrite them: they lie outside the "
            "(source, target) pairs this call asks for, and the variable's domain is the whole bridge table.\n"
            "Either widen `where=` so those pairs are part of the problem, or remove them from "
            + repr(mapping.table_name) + " first. Nothing has been written."
        )
    try:
        model.con.execute(
            "INSERT INTO " + b + " (" + s + ", " + t + ") SELECT DISTINCT p." + s + ", p." + t + " FROM " + q
            + " AS p WHERE p." + s + " IS NOT NULL AND p." + t + " IS NOT NULL ON CONFLICT DO NOTHING"
        )
    except Exception as exc:
        raise ValueError(
            "solve_for(" + repr(prop.name) + ") could not add its domain rows to bridge table "
            + repr(mapping.table_name) + ".\n  " + type(exc).__name__ + ": " + str(exc) + "\nsolve_for needs "
            "that table to carry a UNIQUE or PRIMARY KEY over (" + mapping.source_key + ", " + mapping.target_key
            + ") -- it upserts on that key -- and to have no other NOT NULL column without a default, since it "
            "writes only those two columns and the value column. A table sovra created from JoinTable("
            + repr(mapping.table_name) + ", " + repr(mapping.source_key) + ", " + repr(mapping.target_key)
            + ") already has that shape. Nothing has been written."
        ) from exc

    variable = ProblemVariable(
        problem=problem,
        name=var_name,
        base_concept=domain,
        prop_ref=domain.value,
        var_type=var_type,
        lower=lower,
        upper=upper,
        where=None,
        name_keys=name,
        populate=populate,
    )
    problem.variables.append(variable)
    problem._weighted_binary_var_props[id(prop)] = True
    return variable
