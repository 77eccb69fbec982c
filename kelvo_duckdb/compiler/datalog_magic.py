"""Magic sets: restrict one evaluation of a component's rules to what a query asks about.

When the query that triggers an evaluation pins identifiers of a concept, a
magic table of identifiers is seeded with them and closed under the edges the
component's rules walk; every rule writing a property of that concept then
joins the magic concept on its head variable. The rows such an evaluation
writes are complete for the pinned identifiers only, so the driver never
marks them current (see ``evaluate_datalog_rules``).
"""

from kelvo_duckdb.expression import Expression, PropertyReference, PropertyReferenceCall, NegatedExpression
from kelvo_duckdb.loader_helpers import quote_identifier
from kelvo_duckdb.relationship import Relationship

# Growth runs to its fixpoint; a magic set still growing after this many
# rounds covers so much of the graph that the restriction is dropped.
MAX_GROWTH_ROUNDS = 10000


class _Unrestrictable(Exception):
    """The component's edges cannot be followed by growth; evaluate it unrestricted."""


# ---------------------------------------------------------------------------
# Growth edges
# ---------------------------------------------------------------------------


def _head_refs(rule):
    refs = []
    for cons in rule.consequences:
        prop_ref = getattr(cons, "__dict__", {}).get("prop_ref")
        if prop_ref is not None:
            refs.append(prop_ref.concept_ref)
        elif type(cons).__name__ == "RelationshipCall" and cons.args:
            refs.append(cons.args[0])
    return refs


def _relationship_call_endpoints(rule, rel):
    def walk(expr):
        if expr is None:
            return
        if isinstance(expr, PropertyReferenceCall):
            if expr.prop_ref.prop_obj is rel:
                target = expr.target[0] if isinstance(expr.target, tuple) else expr.target
                yield expr.prop_ref.concept_ref, target
            return
        if type(expr).__name__ == "RelationshipCall":
            if expr.rel is rel and len(expr.args) >= 2:
                yield expr.args[0], expr.args[1]
            return
        if isinstance(expr, NegatedExpression):
            yield from walk(expr.expr)
            return
        if isinstance(expr, Expression):
            yield from walk(expr.left)
            yield from walk(expr.right)

    for f in rule.query.filters:
        yield from walk(f)


def _magic_directions_for(rule, rel):
    head_refs = _head_refs(rule)
    directions = set()
    for source_ref, target_ref in _relationship_call_endpoints(rule, rel):
        if any(h is target_ref for h in head_refs):
            directions.add("backward")
        if any(h is source_ref for h in head_refs):
            directions.add("forward")
    if not directions:
        directions.add("backward")
    return directions


def _identity_col_name(concept_ref):
    concept = concept_ref.concept
    identity = concept.get_identity_scheme()
    pk_name = next(iter(identity), "id")
    prop = concept.properties.get(pk_name)
    column = getattr(prop, "column_name", None)
    return column if isinstance(column, str) and column else pk_name


def _col_name(prop_ref):
    prop = prop_ref.__dict__.get("prop_obj")
    column = getattr(prop, "column_name", None) if prop is not None else None
    return column or prop_ref.name


def _equality_edge_growth_specs(rule, c_name):
    head_refs = _head_refs(rule)
    results = []
    for f in rule.query.filters:
        if not isinstance(f, Expression) or f.op not in ("=", "=="):
            continue
        left, right = f.left, f.right
        if not (isinstance(left, PropertyReference) and isinstance(right, PropertyReference)):
            continue
        if left.concept_ref is right.concept_ref:
            continue
        for pointer, target in ((left, right), (right, left)):
            if not any(h is target.concept_ref for h in head_refs):
                continue
            p_concept = getattr(pointer.concept_ref, "concept", None)
            t_concept = getattr(target.concept_ref, "concept", None)
            if getattr(p_concept, "_concept_name", None) != c_name or \
                    getattr(t_concept, "_concept_name", None) != c_name:
                continue
            if target.name != _identity_col_name(target.concept_ref):
                continue
            results.append((p_concept.table_name, _identity_col_name(pointer.concept_ref), _col_name(pointer)))
    return results


# ---------------------------------------------------------------------------
# The rewrite
# ---------------------------------------------------------------------------


def _grow_magic_set(model, magic_tbl, sql):
    count = "SELECT COUNT(*) FROM " + quote_identifier(magic_tbl)
    before = model.con.execute(count).fetchone()[0]
    model.con.execute(sql)
    after = model.con.execute(count).fetchone()[0]
    return after > before


def _edge_statements(model, rule, bp, magic):
    """Growth statements along the relation ``bp`` as ``rule`` walks it, through its key columns."""
    from kelvo_duckdb.compiler.datalog_helpers import get_dest_table

    mapping = getattr(bp, "mapped_to", None)
    table = get_dest_table(model, bp)
    source_key = getattr(mapping, "source_key", None)
    target_key = getattr(mapping, "target_key", None)
    if not table or not source_key or not target_key or getattr(mapping, "index_keys", None):
        raise _Unrestrictable()
    edge = quote_identifier(table)
    src, tgt = quote_identifier(source_key), quote_identifier(target_key)
    statements = []
    for direction in sorted(_magic_directions_for(rule, bp)):
        take, match = (src, tgt) if direction == "backward" else (tgt, src)
        statements.append(
            "INSERT INTO " + magic + " (id) SELECT DISTINCT " + take + " FROM " + edge + " WHERE " + match
            + " IN (SELECT id FROM " + magic + ") AND " + take + " IS NOT NULL EXCEPT SELECT id FROM " + magic
        )
    return statements


def _growth_statements(model, scc_rules, c_name, magic):
    statements = []
    for rule in scc_rules:
        for bp, _kind in rule.body_properties:
            if isinstance(bp, Relationship) or getattr(bp, "is_concept_to_concept", False):
                statements.extend(_edge_statements(model, rule, bp, magic))
        for table, grow, filt in _equality_edge_growth_specs(rule, c_name):
            statements.append(
                "INSERT INTO " + magic + " (id) SELECT DISTINCT " + quote_identifier(grow) + " FROM "
                + quote_identifier(table) + " WHERE " + quote_identifier(filt) + " IN (SELECT id FROM "
                + magic + ") EXCEPT SELECT id FROM " + magic
            )
    return statements


def _key_type(model, concept):
    """SQL type of the concept's identity column, so the magic table joins it without casts."""
    from kelvo_duckdb.compiler.utils import get_pk_column

    try:
        row = model.con.execute(
            "SELECT data_type FROM information_schema.columns WHERE table_name = ? AND column_name = ?",
            [concept.table_name, get_pk_column(concept)],
        ).fetchone()
    except Exception:
        row = None
    return row[0] if row else "VARCHAR"


def apply_magic_sets(model, scc_props, scc_rules, bound_constants):
    """Restrict the component's rules to the identifiers the query binds.

    Returns (tables to drop, magic concept names, (rule, filter) pairs
    injected). A property whose component walks a relation that growth cannot
    follow (no bridge table of pairs), or whose magic set is still growing at
    the safety cap, is left unrestricted. On an error everything made so far
    is removed before the error is raised.
    """
    from kelvo_duckdb.types import String

    tables, concepts, injected = [], [], []
    try:
        for prop in scc_props:
            c_name = getattr(prop, "source_concept_name", None)
            if not c_name or c_name not in bound_constants:
                continue
            concept = model._concepts.get(c_name)
            if concept is None:
                continue
            p_name = prop.name
            magic_tbl = "magic_" + str(c_name) + "_" + str(p_name) + "_temp"
            magic = quote_identifier(magic_tbl)
            try:
                statements = _growth_statements(model, scc_rules, c_name, magic)
            except _Unrestrictable:
                continue
            model.con.execute("DROP TABLE IF EXISTS " + magic)
            model.con.execute("CREATE TABLE " + magic + " (id " + _key_type(model, concept) + " PRIMARY KEY)")
            tables.append(magic_tbl)
            seeds = {}
            for literal in bound_constants[c_name]:
                seeds.setdefault(str(literal), literal)
            for literal in seeds.values():
                model.con.execute(
                    "INSERT INTO " + magic + " (id) SELECT ? WHERE ? NOT IN (SELECT CAST(id AS VARCHAR) FROM "
                    + magic + ")", [literal, str(literal)]
                )
            complete = False
            for _round in range(MAX_GROWTH_ROUNDS):
                added = False
                for sql in statements:
                    if _grow_magic_set(model, magic_tbl, sql):
                        added = True
                if not added:
                    complete = True
                    break
            if not complete:
                continue
            magic_name = "Magic_" + str(c_name) + "_" + str(p_name)
            if magic_name in model._concepts:
                del model._concepts[magic_name]
            key_type = next(iter(concept.get_identity_scheme().values()), String)
            magic_concept = model.Concept(magic_name, identify_by={"id": key_type})
            concepts.append(magic_name)
            orphan = getattr(magic_concept, "table_name", None)
            magic_concept.table_name = magic_tbl
            if orphan and orphan != magic_tbl:
                tables.append(orphan)
            for rule in scc_rules:
                head = None
                for cons in rule.consequences:
                    prop_ref = getattr(cons, "__dict__", {}).get("prop_ref")
                    if prop_ref is not None and prop_ref.__dict__.get("prop_obj") is prop:
                        head = prop_ref.concept_ref
                        break
                    if type(cons).__name__ == "RelationshipCall" and cons.rel is prop and cons.args:
                        head = cons.args[0]
                        break
                if head is None:
                    continue
                magic_ref = magic_concept.ref("magic_ref_" + str(id(rule)))
                join = Expression(magic_ref.id, "==", head.id)
                rule.query.filters.append(join)
                injected.append((rule, join))
    except BaseException:
        cleanup_magic_sets(model, tables, concepts, injected)
        raise
    return tables, concepts, injected


def cleanup_magic_sets(model, magic_tbls_to_cleanup, magic_concepts_to_cleanup, injected_filters):
    """Remove the filters, concepts and tables magic sets added; every filter is removed even if one fails."""
    first_error = None
    for rule, join_filter in injected_filters:
        try:
            filters = rule.query.filters
            for i, f in enumerate(filters):
                if f is join_filter:
                    del filters[i]
                    break
        except Exception as exc:
            first_error = first_error or exc
    for name in magic_concepts_to_cleanup:
        if name in model._concepts:
            del model._concepts[name]
    for table in magic_tbls_to_cleanup:
        try:
            model.con.execute("DROP TABLE IF EXISTS " + quote_identifier(table))
        except Exception:
            pass
    if first_error is not None:
        raise first_error
