"""Magic sets: restrict one evaluation of a component's rules to what a query asks about.

When the query that triggers an evaluation pins identifiers of a concept, a
magic table of identifiers is seeded with them and closed under the edges the
component's rules walk; every rule writing a property of that concept then
joins the magic concept on its head variable. The rows such an evaluation
writes are complete for the pinned identifiers only, so the driver never
marks them current (see ``evaluate_datalog_rules``).
"""

from kelvo_duckdb.expression import Expression, PropertyReference, PropertyReferenceCall, NegatedExpression
from kelvo_duckdb.sql_text import quote_identifier
from kelvo_duckdb.relationship import Relationship
from kelvo_duckdb.compiler.datalog_helpers import get_dest_table
from kelvo_duckdb.compiler.utils import get_pk_column
from kelvo_duckdb.types import String
from kelvo_duckdb.expression import RelationshipCall
from kelvo_duckdb.statement_results import first_row
from kelvo_duckdb.model_state import concepts_by_name, forget_concept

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


# ---------------------------------------------------------------------------
# The rewrite
# ---------------------------------------------------------------------------


def _walk(start, steps):
    """The common table expressions of every identifier the steps reach from ``start`` (a SELECT of
    identifiers), however many steps away, as ``grown(id)``: a recursive walk whose UNION keeps each
    identifier once, so it ends on cycles too (one statement a step, each of a long chain's thousand
    steps its own round, took seconds). ``steps`` are SELECTs of (f, t) pairs: an identifier reached, one
    a step away from it."""
    if not steps:
        return "WITH grown(id) AS (" + start + ") "
    return ("WITH RECURSIVE step(f, t) AS (" + " UNION ".join(steps) + "), grown(id) AS (" + start
            + " UNION SELECT step.t FROM step JOIN grown ON step.f = grown.id) ")


def _edge_step(model, rel, direction, key_type):
    """One step along ``rel`` through the key columns of its bridge table, as (from, to) pairs of the
    set's key type (a value of no such key is no identifier of the set)."""
    mapping = getattr(rel, "mapped_to", None)
    table = get_dest_table(model, rel)
    source_key = getattr(mapping, "source_key", None)
    target_key = getattr(mapping, "target_key", None)
    if not table or not source_key or not target_key:
        raise _Unrestrictable()
    src, tgt = quote_identifier(source_key), quote_identifier(target_key)
    take, match = (src, tgt) if direction == "backward" else (tgt, src)
    return ("SELECT TRY_CAST(" + match + " AS " + key_type + "), TRY_CAST(" + take + " AS " + key_type + ") FROM "
            + quote_identifier(table) + " WHERE " + take + " IS NOT NULL")


def _key_type(model, concept):
    """SQL type of the concept's identity column, so the magic table joins it without casts."""
    try:
        row = first_row(model.con.execute(
            "SELECT data_type FROM information_schema.columns WHERE table_name = ? AND column_name = ?",
            [concept.table_name, get_pk_column(concept)],
        ))
    except Exception:
        row = None
    return row[0] if row else "VARCHAR"


def _reach_covers_most(model, concept, sql_type, seeds, steps):
    """Whether what the seeds reach along the steps (the set growth would make) holds half of the
    concept's rows or more, read in one statement that writes nothing.

    The restricted rules then do nearly the whole evaluation's work, only as joins with the set, which
    the engine cannot run as its in-memory rounds: over a dense graph that is a hundred times slower
    than evaluating everything."""
    table = getattr(concept, "table_name", None)
    if not table or not seeds:
        return False
    seeded = " UNION ".join("SELECT TRY_CAST(? AS " + sql_type + ")" for _ in seeds)
    grown, rows = first_row(model.con.execute(
        _walk(seeded, steps) + "SELECT (SELECT count(*) FROM grown WHERE id IS NOT NULL), (SELECT count(*) FROM "
        + quote_identifier(table) + ")", list(seeds)))
    return 2 * grown >= rows


def apply_magic_sets(model, scc_props, scc_rules, bound_constants, edges=()):
    """Restrict the component's rules to the identifiers the query binds.

    ``bound_constants`` maps a concept name to the identifiers to seed with;
    ``edges`` lists the (relation, direction) steps that grow the set (see
    ``restriction_plan``). Returns (tables to drop, magic concept names,
    (rule, filter) pairs injected). A property whose growth cannot follow a
    relation (no bridge table of pairs), or whose magic set covers half of
    its concept's rows or more, is left unrestricted. On an error everything made so
    far is removed before the error is raised.
    """
    tables, concepts, injected = [], [], []
    try:
        for prop in scc_props:
            c_name = getattr(prop, "source_concept_name", None)
            if not c_name or c_name not in bound_constants:
                continue
            concept = concepts_by_name(model).get(c_name)
            if concept is None:
                continue
            p_name = prop.name
            magic_tbl = "magic_" + str(c_name) + "_" + str(p_name) + "_temp"
            magic = quote_identifier(magic_tbl)
            sql_type = _key_type(model, concept)
            try:
                steps = list(dict.fromkeys(_edge_step(model, rel, d, sql_type) for rel, d in edges))
            except _Unrestrictable:
                continue
            seeds = {}
            for literal in bound_constants[c_name]:
                seeds.setdefault(str(literal), literal)
            if _reach_covers_most(model, concept, sql_type, list(seeds.values()), steps):
                # Nothing worth restricting to, and no table made: one made and dropped here would count
                # as a change of the database's tables at the next read, which evaluates the rules again.
                continue
            model.con.execute("DROP TABLE IF EXISTS " + magic)
            model.con.execute("CREATE TABLE " + magic + " (id " + sql_type + " PRIMARY KEY)")
            tables.append(magic_tbl)
            for literal in seeds.values():
                model.con.execute(
                    "INSERT INTO " + magic + " (id) SELECT ? WHERE ? NOT IN (SELECT CAST(id AS VARCHAR) FROM "
                    + magic + ")", [literal, str(literal)]
                )
            if steps:
                model.con.execute("INSERT INTO " + magic + " (id) " + _walk("SELECT id FROM " + magic, steps)
                                  + "SELECT id FROM grown WHERE id IS NOT NULL EXCEPT SELECT id FROM " + magic)
            magic_name = "Magic_" + str(c_name) + "_" + str(p_name)
            forget_concept(model, magic_name)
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
        forget_concept(model, name)
    for table in magic_tbls_to_cleanup:
        try:
            model.con.execute("DROP TABLE IF EXISTS " + quote_identifier(table))
        except Exception:
            pass
    if first_error is not None:
        raise first_error


# ---------------------------------------------------------------------------
# When a restriction is sound
# ---------------------------------------------------------------------------


def _reads(node, out):
    """(owner variable, relation) of every read in ``node``: property reads, calls and their arguments."""
    if node is None or isinstance(node, (str, int, float, bool)):
        return
    if isinstance(node, (list, tuple)):
        for item in node:
            _reads(item, out)
        return
    fields = getattr(node, "__dict__", None) or {}
    if isinstance(node, PropertyReference):
        out.append((fields.get("concept_ref"), fields.get("prop_obj")))
        _reads(fields.get("concept_ref"), out)
        return
    if isinstance(node, PropertyReferenceCall):
        prop_ref = node.prop_ref
        out.append((prop_ref.__dict__.get("concept_ref"), prop_ref.__dict__.get("prop_obj")))
        _reads(node.target, out)
        return
    if isinstance(node, RelationshipCall):
        out.append((node.args[0] if node.args else None, node.rel))
        _reads(list(node.args), out)
        return
    for key in ("left", "right", "expr", "arg", "_agg"):
        if key in fields:
            _reads(fields[key], out)
    for key in ("exprs", "args", "_filters", "_per", "_over"):
        if key in fields and isinstance(fields[key], (list, tuple)):
            _reads(list(fields[key]), out)


def _links(rule, base_relations):
    """{id(var): [(relation, direction)]}: body calls of base bridge relations from the head variable.

    "forward" when the head variable is the call's source (grow to targets),
    "backward" when it is the target (grow to sources).
    """
    links = {}
    heads = _head_refs(rule)
    head = heads[0]
    for rel in base_relations:
        for source, target in _relationship_call_endpoints(rule, rel):
            if source is head and target is not head:
                links.setdefault(id(target), []).append((rel, "forward"))
            elif target is head and source is not head:
                links.setdefault(id(source), []).append((rel, "backward"))
    return links


def _top_conjuncts(filters):
    out = []
    stack = list(filters)
    while stack:
        f = stack.pop()
        if isinstance(f, Expression) and f.op == "&":
            stack.extend([f.left, f.right])
        else:
            out.append(f)
    return out


def restriction_plan(model, scc, scc_rules, all_rules, query):
    """Growth edges of a sound magic-set restriction of the component for ``query``, or None.

    The restriction is sound when the query reads the component's relations
    only through variables it pins with ``var.id == literal``, no rule outside
    the component reads them, every rule of the component has one head
    variable, and every read of the component's relations in a rule hangs off
    the head variable or off a variable joined to it by one call of a stored
    relation no rule derives (so the magic set can be grown through its
    bridge table before the evaluation). Returns (literals, [(relation,
    direction)]) or None.
    """
    members = {id(p) for p in scc}
    rule_ids = {id(r) for r in scc_rules}
    for rule in all_rules:
        if id(rule) not in rule_ids and any(id(bp) in members for bp, _k in rule.body_properties):
            return None
    derived = {id(h) for rule in all_rules for h in rule.head_properties}
    # The query: every read of the component through a pinned variable.
    pinned = {}
    for f in _top_conjuncts(query.filters):
        if isinstance(f, Expression) and f.op in ("=", "=="):
            for ref_side, lit in ((f.left, f.right), (f.right, f.left)):
                if isinstance(ref_side, PropertyReference) and ref_side.__dict__.get("name") == "id" \
                        and isinstance(lit, (str, int, float)) and not isinstance(lit, bool):
                    owner = ref_side.__dict__.get("concept_ref")
                    pinned.setdefault(id(owner), set()).add(lit)
    reads = []
    _reads(list(query.filters) + list(getattr(query, "projections", None) or ()), reads)
    literals = set()
    concept = None
    for owner, rel in reads:
        if id(rel) not in members:
            continue
        if id(owner) not in pinned:
            return None
        literals |= pinned[id(owner)]
        c = getattr(owner, "concept", None)
        if concept is not None and c is not concept:
            return None
        concept = c
    if not literals:
        return None
    edges = []
    for rule in scc_rules:
        heads = _head_refs(rule)
        if not heads or any(h is not heads[0] for h in heads) or getattr(heads[0], "concept", None) is not concept:
            return None
        base = {id(bp): bp for bp, _k in rule.body_properties
                if id(bp) not in derived and (isinstance(bp, Relationship)
                                              or getattr(bp, "is_concept_to_concept", False))}
        links = _links(rule, base.values())
        body_reads = []
        _reads(list(rule.query.filters), body_reads)
        for cons in rule.consequences:
            target = getattr(cons, "__dict__", {}).get("target")
            _reads(target, body_reads)
            if type(cons).__name__ == "RelationshipCall":
                _reads(list(cons.args[1:]), body_reads)
        for owner, rel in body_reads:
            if id(rel) not in members or owner is heads[0]:
                continue
            if id(owner) not in links:
                return None
            edges.extend(links[id(owner)])
    return literals, edges
