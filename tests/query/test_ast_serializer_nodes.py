"""Syntax-tree text of language nodes: references, calls, operators, aggregates and windows."""

import types

import pytest

from kelvo_duckdb.compiler import ast_serializer as ser
from kelvo_duckdb.compiler.ast_serializer import serialize_node
from kelvo_duckdb.expression import (
    AliasedExpression,
    DistinctExpression,
    Expression,
    FunctionCallExpression,
    NegatedExpression,
    PresenceExpression,
    PropertyReference,
    PropertyReferenceCall,
    RelationshipCall,
)
from kelvo_duckdb.concept_helpers import ConceptReference, EntityCreation
from kelvo_duckdb.parameter import Parameter
from kelvo_duckdb.relationship import JoinTable
from kelvo_duckdb.std import aggregates as agg
from kelvo_duckdb.types import Boolean, Float, Integer, PrimitiveReference, String

# The tree serializer's golden tests: its text is the compiler's input, so the text is the contract.
pytestmark = pytest.mark.golden_printer


@pytest.fixture(scope="module")
def w():
    """A small model: people, companies and their properties and relationships."""
    from kelvo_duckdb.model import Model

    m = Model("serializer_nodes", require_extension=False)
    Person = m.Concept("Person")
    Company = m.Concept("Company")
    Person.age = m.Property(f"{Person} has {Integer}")
    Person.name = m.Property(f"{Person} is named {String}")
    Person.active = m.Property(f"{Person} is active {Boolean}")
    Person.employer = m.Property(f"{Person} works for {Company}")
    Person.follows = m.Relationship(f"{Person} follows {Person}")
    Person.knows = m.Relationship(f"{Person} knows {Person}", mapped_to=JoinTable("knows_bridge", "src", "tgt"))
    Person.tag = m.Relationship(f"{Person} has tag {String}")
    Person.rated = m.Relationship(f"{Person} rated {Person} with {Float}")
    Person.score = m.Relationship(f"{Person} in {Integer:year} at {String:venue} scored {Float:points}")
    Person.weight = m.Property(
        f"{Person} weighs {Person} with {Float}", mapped_to=JoinTable("weight_bridge", "src", "tgt")
    )
    p = Person.ref("p")
    q = Person.ref("q")
    c = Company.ref("c1")
    return types.SimpleNamespace(m=m, Person=Person, Company=Company, p=p, q=q, c=c)


def rel(w, name):
    return getattr(w.Person, name).prop_obj


# --- variables, entity creations and property references ---------------------------

REFERENCE_CASES = [
    ("reference", lambda w: w.p, "[0,p,Person]"),
    ("optional reference", lambda w: ConceptReference(w.Person, "o").optional(), "[0,o,Person[5,optional,true]]"),
    ("concept", lambda w: w.Person, "[0,person,Person]"),
    ("traversed reference", lambda w: w.p.employer.ref("e"), "[0,e,Company[1,employer,p]]"),
    (
        "optional traversed reference",
        lambda w: w.p.employer.ref("e2").optional(),
        "[0,e2,Company[1,employer,p][5,optional,true]]",
    ),
    ("alias with a blank", lambda w: ConceptReference(w.Person, "a b"), "[0,a%20b,Person]"),
    ("bare relationship", lambda w: rel(w, "follows"), "[5,,follows]"),
    ("property on a concept", lambda w: w.Person.age, "[1,age,person]"),
    ("property", lambda w: w.p.age, "[1,age,p]"),
    ("renamed property", lambda w: PropertyReference(w.p, "years", rel(w, "age")), "[7,years,[1,age,p]]"),
    ("reference without property", lambda w: PropertyReference(w.p, "x", None), "[1,x,p]"),
    (
        "entity creation",
        lambda w: w.Person.new(age=30, employer=w.c),
        "[25,Person,,[7,age,,[5,,30]][7,employer_id,,[1,id,c1]]]",
    ),
    ("entity creation without fields", lambda w: EntityCreation(w.Person, {}), "[25,Person,,]"),
    (
        "entity-valued field given a concept",
        lambda w: EntityCreation(w.Person, {"employer": w.Company}),
        "[25,Person,,[7,employer_id,,[1,id,company]]]",
    ),
    (
        "undeclared field and nested creation",
        lambda w: EntityCreation(w.Person, {"nick": "x", "boss": EntityCreation(w.Person, {"age": 1})}),
        "[25,Person,,[7,nick,,[5,,%27x%27]][7,boss,,[25,Person,,[7,age,,[5,,1]]]]]",
    ),
]


@pytest.mark.parametrize("build, text", [c[1:] for c in REFERENCE_CASES], ids=[c[0] for c in REFERENCE_CASES])
def test_references(w, build, text):
    assert serialize_node(build(w)) == text


def test_computed_property_renders_its_bound_definition(w):
    m, Person = w.m, w.Person
    Person.doubled = m.Property(f"{Person} has doubled {Integer}")
    prop = Person.doubled.prop_obj
    prop.definition = Expression(Person.age, "*", 2)
    r = Person.ref("r")
    assert serialize_node(r.doubled) == "[2,%2A,,[1,age,r][5,,2]]"
    # The definition itself is left as it was.
    assert prop.definition.left.concept_ref is Person


def test_bridge_property_of_a_relationship_names_the_bridge(w):
    m = w.m
    Edge = m.Concept("Edge")
    Edge.since = m.Property(f"{Edge} since {Integer}")
    since = Edge.since.prop_obj
    since.source_concept_name = "knows"  # a property of the relationship, not of a concept
    reached = w.p.knows.ref("q1")
    assert serialize_node(PropertyReference(reached, "since", since)) == "[1,since,q1[16,bridge,knows,[5,,p]]]"
    # Through a foreign-key property, or on a variable reached by no traversal: the plain alias.
    assert serialize_node(PropertyReference(w.p.employer.ref("e3"), "since", since)) == "[1,since,e3]"
    assert serialize_node(PropertyReference(w.q, "since", since)) == "[1,since,q]"


# --- property and relationship calls --------------------------------------------------

CALL_CASES = [
    ("concept-valued property", lambda w: w.p.employer(w.c), "[14,employer,p,[5,,c1]]"),
    ("target given as concept", lambda w: PropertyReferenceCall(w.p.employer, w.Company), "[14,employer,p,[5,,company]]"),
    ("value property with None", lambda w: w.p.age(None), "[2,%3D,,[1,age,p][5,,null]]"),
    ("value property", lambda w: w.p.age(5), "[2,%3D,,[1,age,p][5,,5]]"),
    ("weighted property", lambda w: w.p.weight(w.q, 0.5), "[27,weight,p,[5,,q][5,,0.5]]"),
    (
        "weighted property with index values",
        lambda w: PropertyReferenceCall(w.p.weight, (w.q, 0.5, 2020, "x")),
        "[27,weight,p,[5,,q][5,,0.5][5,,2020][5,,%27x%27]]",
    ),
    (
        "one-element tuple is no weighted call",
        lambda w: PropertyReferenceCall(w.p.weight, (w.q,)),
        "[14,weight,p,[5,,%28q%2C%29]]",
    ),
    ("weighted relationship", lambda w: rel(w, "rated")(w.p, w.q, 3.0), "[27,rated,p,[5,,q][5,,3.0]]"),
    (
        "weighted relationship with index values",
        lambda w: RelationshipCall(rel(w, "rated"), (w.p, w.q, 1, 2, 3.0)),
        "[27,rated,p,[5,,q][5,,3.0][5,,1][5,,2]]",
    ),
    ("relationship", lambda w: rel(w, "follows")(w.p, w.q), "[14,follows,p,[5,,q]]"),
    (
        "optional relationship",
        lambda w: rel(w, "follows")(w.p, w.q).optional(),
        "[14,follows,p,[5,,q][5,optional,true]]",
    ),
    ("third argument ignored", lambda w: RelationshipCall(rel(w, "follows"), (w.p, w.q, 7)), "[14,follows,p,[5,,q]]"),
    ("concept argument", lambda w: RelationshipCall(rel(w, "follows"), (w.Person, w.q)), "[14,follows,person,[5,,q]]"),
    # A call of a relationship to values is marked: its read is a join of its own.
    ("value relationship", lambda w: rel(w, "tag")(w.p, "x"), "[2,%3D,call,[1,tag,p][5,,%27x%27]]"),
    # Marked optional, its own join keeps the rows it matches none of.
    ("optional value relationship", lambda w: rel(w, "tag")(w.p, "x").optional(),
     "[2,%3D,optional call,[1,tag,p][5,,%27x%27]]"),
    ("value relationship, one argument", lambda w: rel(w, "tag")(w.p), "[2,%3D,,[1,tag,p][5,,True]]"),
    (
        "indexed value relationship",
        lambda w: rel(w, "score")(w.p, 2020, "x", 1.5),
        "[2,%3D,,[1,score,p[5,,2020][5,,%27x%27]][5,,1.5]]",
    ),
    (
        "indexed value relationship, other arity",
        lambda w: RelationshipCall(rel(w, "score"), (w.p, 1.5)),
        "[2,%3D,,[1,score,p][5,,1.5]]",
    ),
]


@pytest.mark.parametrize("build, text", [c[1:] for c in CALL_CASES], ids=[c[0] for c in CALL_CASES])
def test_calls(w, build, text):
    assert serialize_node(build(w)) == text


# --- operators, negation, presence, aliases -------------------------------------------

def _neq_or_missing(left, right):
    return "[4,%7C,,[2,%21%3D,," + left + right + "][6,NOT,,[8,IS NOT NULL,," + left + "]]]"


OPERATOR_CASES = [
    ("comparison", lambda w: Expression(w.p.age, ">=", 3), "[2,%3E%3D,,[1,age,p][5,,3]]"),
    ("missing right operand", lambda w: Expression(w.p.age, ">", None), "[2,%3E,,[1,age,p]]"),
    (
        "left-nested conjunction",
        lambda w: Expression(Expression(w.p.age, "&", w.q.age), "&", w.p.name),
        "[3,%26,,[3,%26,,[1,age,p][1,age,q]][1,name,p]]",
    ),
    (
        "disjunction over conjunction",
        lambda w: Expression(w.p.age, "|", Expression(w.q.age, "&", w.p.name)),
        "[4,%7C,,[1,age,p][3,%26,,[1,age,q][1,name,p]]]",
    ),
    ("negated equality", lambda w: NegatedExpression(Expression(w.p.age, "=", 5)), _neq_or_missing("[1,age,p]", "[5,,5]")),
    ("negated ==", lambda w: NegatedExpression(Expression(w.p.age, "==", 5)), _neq_or_missing("[1,age,p]", "[5,,5]")),
    ("negated call with None", lambda w: NegatedExpression(w.p.age(None)), _neq_or_missing("[1,age,p]", "[5,,null]")),
    (
        "strict negated equality",
        lambda w: NegatedExpression(Expression(w.p.age, "=", 5), strict_sql=True),
        "[6,NOT,,[2,%3D,,[1,age,p][5,,5]]]",
    ),
    ("negated comparison", lambda w: NegatedExpression(Expression(w.p.age, ">", 5)), "[6,NOT,,[2,%3E,,[1,age,p][5,,5]]]"),
    (
        "negated value call",
        lambda w: NegatedExpression(w.p.age(5)),
        _neq_or_missing("[1,age,p]", "[5,,5]"),
    ),
    (
        "strict negated value call",
        lambda w: NegatedExpression(w.p.age(5), strict_sql=True),
        "[6,NOT,,[2,%3D,,[1,age,p][5,,5]]]",
    ),
    ("negated non-Boolean property", lambda w: NegatedExpression(w.p.age), "[6,NOT,,[8,IS NOT NULL,,[1,age,p]]]"),
    (
        "strict negated non-Boolean property",
        lambda w: NegatedExpression(w.p.age, strict_sql=True),
        "[6,NOT,,[8,IS NOT NULL,,[1,age,p]]]",
    ),
    ("negated Boolean property", lambda w: NegatedExpression(w.p.active), "[6,NOT,,[1,active,p]]"),
    ("negated reference", lambda w: NegatedExpression(w.p), "[6,NOT,,[0,p,Person]]"),
    (
        "negated concept-valued call",
        lambda w: NegatedExpression(w.p.employer(w.c)),
        "[6,NOT,,[14,employer,p,[5,,c1]]]",
    ),
    (
        "double negation",
        lambda w: NegatedExpression(NegatedExpression(Expression(w.p.age, "=", 5))),
        "[6,NOT,," + _neq_or_missing("[1,age,p]", "[5,,5]") + "]",
    ),
    ("presence", lambda w: PresenceExpression(w.p.age), "[8,IS NOT NULL,,[1,age,p]]"),
    ("alias", lambda w: AliasedExpression(w.p.age, "the age"), "[7,the%20age,,[1,age,p]]"),
]


@pytest.mark.parametrize("build, text", [c[1:] for c in OPERATOR_CASES], ids=[c[0] for c in OPERATOR_CASES])
def test_operators(w, build, text):
    assert serialize_node(build(w)) == text


def test_negation_leaves_the_tree_unchanged(w):
    inner = Expression(w.p.age, "=", 5)
    node = NegatedExpression(inner)
    serialize_node(node)
    assert node.expr is inner and inner.op == "=" and inner.left is not None


# --- aggregates, function calls, distinct, case chains ----------------------------------

AGGREGATE_CASES = [
    ("count without argument", lambda w: agg.count(), "[6,count,,]"),
    ("filtered count", lambda w: agg.count().where(w.p.age > 3), "[6,count,,[11,,,[2,%3E,,[1,age,p][5,,3]]]]"),
    ("sum", lambda w: agg.sum(w.p.age), "[6,sum,,[1,age,p]]"),
    (
        "grouped and filtered",
        lambda w: agg.count(w.p).per(w.q).where(w.p.age > 3),
        "[6,count,,[0,p,Person][11,,,[2,%3E,,[1,age,p][5,,3]]][12,,,[0,q,Person]]]",
    ),
    (
        "string join",
        lambda w: agg.string_join(w.p.name, sep="; "),
        "[6,string_join,,[1,name,p][6,string_join_sep,,[5,,%27%3B%20%27]]]",
    ),
    ("two concept arguments", lambda w: agg.count(w.q, w.p), "[6,count,,[0,p,Person]]"),
    ("case-arm carrier", lambda w: _carrier(w.p.age, w.p.age > 1), "[6,,,[1,age,p][11,,,[2,%3E,,[1,age,p][5,,1]]]]"),
    (
        "list join",
        lambda w: FunctionCallExpression("JOIN", [[w.p.name, "x"], "-"]),
        "[6,join,,[5,,%27-%27][1,name,p][5,,%27x%27]]",
    ),
    (
        "join of a tuple takes the general form",
        lambda w: FunctionCallExpression("JOIN", [(w.p.name,), "-"]),
        "[6,JOIN,,[26,,,[1,name,p]][5,,%27-%27]]",
    ),
    ("function call", lambda w: FunctionCallExpression("my fn", [w.p.age, 2]), "[6,my%20fn,,[1,age,p][5,,2]]"),
    ("distinct", lambda w: DistinctExpression([w.p.age, w.q.age]), "[6,distinct,,[1,age,p][1,age,q]]"),
    ("empty distinct", lambda w: DistinctExpression([]), "[6,distinct,,]"),
]


def _carrier(value, cond):
    from kelvo_duckdb.aggregate_expression import AggregateExpression

    node = AggregateExpression("", value)
    node._filters = [cond]
    return node


@pytest.mark.parametrize("build, text", [c[1:] for c in AGGREGATE_CASES], ids=[c[0] for c in AGGREGATE_CASES])
def test_aggregates_and_calls(w, build, text):
    assert serialize_node(build(w)) == text


def test_case_chain(w):
    from kelvo_duckdb.query import _CaseChain

    assert serialize_node(_CaseChain([])) == "[6,coalesce,,]"
    chain = _CaseChain([_carrier(1, w.p.age > 1), 0])
    assert serialize_node(chain) == "[6,coalesce,,[6,,,[5,,1][11,,,[2,%3E,,[1,age,p][5,,1]]]][5,,0]]"


def test_scalar_mark_follows_the_installed_set(w):
    ungrouped = agg.sum(w.p.age)
    grouped = agg.sum(w.p.age).per(w.q)
    lookalike = agg.sum(w.p.age)
    assert serialize_node(ungrouped) == "[6,sum,,[1,age,p]]"
    prev = ser._set_scalar_agg_ids({id(ungrouped), id(grouped)})
    try:
        assert serialize_node(ungrouped) == "[6,sum,,[1,age,p][5,sovra_scalar_agg,true]]"
        assert serialize_node(grouped) == "[6,sum,,[1,age,p][12,,,[0,q,Person]]]"
        assert serialize_node(lookalike) == "[6,sum,,[1,age,p]]"
    finally:
        ser._set_scalar_agg_ids(prev)


def test_multi_argument_aggregate_over_a_condition_is_refused(w):
    node = agg.count(w.p.age > 3, w.p)
    with pytest.raises(ValueError) as err:
        serialize_node(node)
    message = str(err.value)
    assert message.startswith(
        "COUNT(...) was called with more than one argument, but multi-argument aggregate calls are only "
        "supported for internal primitive/union-query construction -- use .per(...) for grouping, or "
        ".where(...) to FILTER which rows COUNT(...) counts.\n\nIf the extra argument is a condition"
    )
    assert message.endswith(
        "sum it instead --\n    problem.solve_for(X.picked, type=\"bin\")\n"
        "    problem.satisfy(model.require(sum(X.picked).per(G) == K))"
    )


# --- windows and ranking ----------------------------------------------------------------

G = "[12,,,]"

WINDOW_CASES = [
    ("rank", lambda w: agg.rank(agg.desc(w.p.age)), "[6,rank,," + G + "[6,sort_keys,,[6,sort_key_DESC,,[1,age,p]]]]"),
    ("bare key of a ranking", lambda w: agg.dense_rank(w.p.age), "[6,dense_rank,," + G + "[6,sort_keys,,[6,sort_key_ASC,,[1,age,p]]]]"),
    (
        "grouped top",
        lambda w: agg.top(3, agg.desc(w.p.age)).per(w.q),
        "[6,top,3,[12,,,[0,q,Person]][6,sort_keys,,[6,sort_key_DESC,,[1,age,p]]]]",
    ),
    (
        "grouped bottom, bare key",
        lambda w: agg.bottom(3, w.p.age).per(w.q),
        "[6,bottom,3,[12,,,[0,q,Person]][6,sort_keys,,[6,sort_key_DESC,,[1,age,p]]]]",
    ),
    (
        "grouped top with a parameter k",
        lambda w: agg.top(Parameter("k"), w.p.age).per(w.q),
        "[6,top,%24k,[12,,,[0,q,Person]][6,sort_keys,,[6,sort_key_DESC,,[1,age,p]]]]",
    ),
    ("ungrouped top", lambda w: agg.top(3, w.p.age), "[2,=,,[5,,1][5,,1]]"),
    (
        "cumulative sum",
        lambda w: agg.cumsum_asc(w.p.age, w.p.name),
        "[6,cumsum_asc,,[1,age,p]" + G + "[6,sort_keys,,[6,sort_key_ASC,,[1,name,p]]]]",
    ),
    (
        "running maximum",
        lambda w: agg.cummax_asc(w.p.age, agg.desc(w.p.name)),
        "[6,cummax_asc,,[1,age,p]" + G + "[6,sort_keys,,[6,sort_key_DESC,,[1,name,p]]]]",
    ),
    ("count over all rows", lambda w: agg.count_over(), "[6,count_over,," + G + "]"),
    ("sum over a partition", lambda w: agg.sum_over(w.p.age).per(w.q), "[6,sum_over,,[1,age,p][12,,,[0,q,Person]]]"),
    (
        "lead",
        lambda w: agg.lead(w.p.age, agg.asc(w.p.name)),
        "[6,lead,,[1,age,p]" + G + "[6,sort_keys,,[6,sort_key_ASC,,[1,name,p]]][6,lag_offset,,[5,,1]]]",
    ),
    (
        "lag with a default of 0",
        lambda w: agg.lag(w.p.age, agg.asc(w.p.name), default=0),
        "[6,lag,,[1,age,p]" + G + "[6,sort_keys,,[6,sort_key_ASC,,[1,name,p]]][6,lag_offset,,[5,,1]][6,lag_default,,[5,,0]]]",
    ),
    (
        "nth value",
        lambda w: agg.nth_value(w.p.age, 2, agg.asc(w.p.name)),
        "[6,nth_value,,[1,age,p]" + G + "[6,sort_keys,,[6,sort_key_ASC,,[1,name,p]]][6,window_index,,[5,,2]]]",
    ),
    (
        "first value",
        lambda w: agg.first_value(w.p.age, w.p.name),
        "[6,first_value,,[1,age,p]" + G + "[6,sort_keys,,[6,sort_key_ASC,,[1,name,p]]]]",
    ),
]


@pytest.mark.parametrize("build, text", [c[1:] for c in WINDOW_CASES], ids=[c[0] for c in WINDOW_CASES])
def test_windows(w, build, text):
    assert serialize_node(build(w)) == text


# --- leaves: embedded query columns, paths --------------------------------------------

def test_embedded_query_columns(w):
    from kelvo_duckdb.query import Query, QueryColumnReference

    query = Query(w.m).select(w.p.age, PrimitiveReference(Integer, "total"))
    assert serialize_node(QueryColumnReference(query, 0)) == "[1,col_0," + query.alias + "]"
    assert serialize_node(QueryColumnReference(query, 1)) == "[1,total," + query.alias + "]"


# The path classes are recognised by their class names; these stand-ins carry exactly the
# fields the text reads.
class PathTraversalNodeAt:
    def __init__(self, traversal, idx):
        self.traversal = traversal
        self.idx = idx


class PathRelationshipFieldsField:
    def __init__(self, traversal):
        self.traversal = traversal


def test_path_accessor_columns(w):
    walk = ConceptReference(w.Person, "path_var_q0_tbl")
    # The node at one step: the step travels with the column.
    assert serialize_node(PathTraversalNodeAt(walk, 0)) == "[1,node_id,path_var_q0_tbl,[5,,0]]"
    assert serialize_node(PathTraversalNodeAt(walk, 3)) == "[1,node_id,path_var_q0_tbl,[5,,3]]"
    assert serialize_node(PathRelationshipFieldsField(walk)) == "[1,field_1,path_var_q0_tbl]"


class PathTraversal(ConceptReference):
    def __init__(self, concept, alias, pattern):
        super().__init__(concept, alias)
        self.pattern = pattern


def _repeat(relation, min_hops, max_hops):
    return types.SimpleNamespace(relation=relation, min_hops=min_hops, max_hops=max_hops)


def test_path_traversal_options(w):
    follows = w.Person.follows
    one_arg = PathTraversal(w.Person, "path_var_q0_tbl", types.SimpleNamespace(args=[_repeat(follows, 1, 3)]))
    assert serialize_node(one_arg) == (
        "[0,path_var_q0_tbl,Person[16,follows,1,[5,,3][5,,Person][5,,Person][5,,person][5,,person][5,,Person]]]"
    )
    a, b = ConceptReference(w.Person, "a x"), w.q
    three_args = PathTraversal(w.Person, "path_var_q1_tbl", types.SimpleNamespace(args=[a, _repeat(follows, 2, 2), b]))
    assert serialize_node(three_args) == (
        "[0,path_var_q1_tbl,Person[16,follows,2,[5,,2][5,,Person][5,,Person][5,,a%20x][5,,q][5,,Person]]]"
    )
    # From a subtype's variable the walked relationship is still the people's: the last field names it.
    Student = w.m.Concept("Student", extends=[w.Person])
    s = Student.ref("s")
    from_subtype = PathTraversal(w.Person, "path_var_q2_tbl",
                                 types.SimpleNamespace(args=[s, _repeat(follows, 1, 2), b]))
    assert serialize_node(from_subtype) == (
        "[0,path_var_q2_tbl,Person[16,follows,1,[5,,2][5,,Student][5,,Person][5,,s][5,,q][5,,Person]]]"
    )


class RpqPathResult(ConceptReference):
    def __init__(self, concept, alias, query):
        super().__init__(concept, alias)
        self.query = query


class _Pattern:
    def to_regex_string(self):
        return "`follows`"

    def collect_relationship_specs(self):
        return [("follows", "Person", "follows"), ("likes x", "Person", "likes")]


def _rpq(w, **fields):
    query = dict(
        model=w.m, pattern=_Pattern(), end=None, selector_name="ANY_SHORTEST", k=0, restrictor="WALK",
        start_values=[1, 2], start_concept_name=None, start_concept_obj=None, start_where=None,
        start_pk_prop=None,
    )
    query.update(fields)
    return RpqPathResult(w.Person, "rpq_var_q0_tbl", types.SimpleNamespace(**query))


def test_rpq_marker_from_literal_start_values(w):
    assert serialize_node(_rpq(w)) == (
        "[0,rpq_var_q0_tbl,Person"
        "[16,__sovra_rpq__,%60follows%60,[5,,ANY_SHORTEST][5,,0][5,,WALK][16,,][16,,][5,,][5,,1][5,,2]"
        "[16,follows,Person,[5,,follows]][16,likes%20x,Person,[5,,likes]]]]"
    )


def test_rpq_marker_with_end_and_concept_start(w):
    text = serialize_node(
        _rpq(w, end=w.q, start_values=[], start_concept_name="Person", start_concept_obj=w.Person, k=3,
             selector_name="SHORTEST_K")
    )
    assert text.startswith(
        "[0,rpq_var_q0_tbl,Person[16,__sovra_rpq__,%60follows%60,[5,,SHORTEST_K][5,,3][5,,WALK]"
        "[16,q,Person][16,,Person][5,,][16,follows,Person"
    )


ALL_CASES = REFERENCE_CASES + CALL_CASES + OPERATOR_CASES + AGGREGATE_CASES + WINDOW_CASES


def test_texts_parse_in_the_extension_reader(w, sovra_con):
    """Every text above reads in sovra's reader; compile errors (unknown concepts) may follow."""
    for case_id, build, _ in ALL_CASES:
        root = "[9,,,[10,,," + serialize_node(build(w)) + "][11,,,][12,,,][13,,,][15,,,]]"
        try:
            sovra_con.execute("SELECT sovra_compile_ast(?)", [root]).fetchall()
        except Exception as exc:  # the catalog is empty, so most roots do not compile
            assert "cannot read the syntax-tree text" not in str(exc), case_id


class ProblemVariableValuesExpression(Expression):
    def __init__(self, variable, value_ref, sol_index):
        super().__init__(variable, "sovra_values", value_ref)
        self.sol_index = sol_index


class DataFrameWrapper:
    def __init__(self, wrapper_name):
        self._wrapper_name = wrapper_name


class DataColumnReference:
    def __init__(self, wrapper, name):
        self.wrapper = wrapper
        self.name = name


class UnionQuery:
    def __init__(self, queries, alias):
        self.queries = queries
        self.alias = alias


class UnionColumnReference:
    def __init__(self, union_query, idx):
        self.union_query = union_query
        self.idx = idx


def test_leaves_recognised_by_class_name(w):
    from kelvo_duckdb.query import Query

    values = ProblemVariableValuesExpression(w.p, PrimitiveReference(Float, "v"), 0)
    assert serialize_node(values) == "[2,sovra_values,,[0,p,Person][0,v,Primitive][5,,0]]"
    values.sol_index = None
    assert serialize_node(values) == "[2,sovra_values,,[0,p,Person][0,v,Primitive]]"

    frame = DataFrameWrapper("df_3")
    assert serialize_node(frame) == "[0,df_3,df_3]"
    assert serialize_node(DataColumnReference(frame, "price")) == "[1,price,df_3]"

    first = Query(w.m).select(w.p.age, PrimitiveReference(Integer, "total"))
    union = UnionQuery([first], "union_7")
    assert serialize_node(UnionColumnReference(union, 0)) == "[1,col_0,union_7]"
    assert serialize_node(UnionColumnReference(union, 1)) == "[1,total,union_7]"
