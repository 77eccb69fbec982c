"""Property references: navigation, shadowing, chained traversal, call forms, relationship calls."""

import copy
import pickle
import warnings

import pytest

from kelvo_duckdb.concept import ConceptReference
from kelvo_duckdb.expression import (
    PropertyReference,
    PropertyReferenceCall,
    RelationshipCall,
    _build_concept_ref,
    _get_model,
    _names_this_propertys_own_concept,
    declares_direct_supertype,
)
from kelvo_duckdb.model import Model
from kelvo_duckdb.relationship import JoinTable
from kelvo_duckdb.types import Boolean, Float, Integer, String


@pytest.fixture
def model():
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        yield Model("lang_core_refs", require_extension=False)


@pytest.fixture
def shop(model):
    """The concepts of the call-form cases."""
    m = model
    ns = type("Shop", (), {})()
    ns.m = m
    ns.Order = m.Concept("Order")
    ns.Customer = m.Concept("Customer")
    ns.Order.customer = m.Relationship(f"{ns.Order} placed by {ns.Customer:customer}")
    ns.Customer.city = m.Property(f"{ns.Customer} has {String:city}")
    ns.Candidate = m.Concept("Candidate")
    ns.Candidate.flagged = m.Relationship(f"{ns.Candidate} is flagged")
    ns.Candidate.score = m.Property(f"{ns.Candidate} has {Float:score}")
    ns.Item = m.Concept("Item")
    ns.C = m.Concept("C")
    ns.Item.qty = m.Property(f"{ns.Item} on day {Integer:t} has {Float:qty}")
    ns.Item.weighs = m.Relationship(f"{ns.Item} weighs {ns.C} by {Float:w}")
    ns.A = m.Concept("A")
    ns.B = m.Concept("B")
    ns.A.link = m.Property(f"{ns.A} to {ns.B} has {Float:link}", mapped_to=JoinTable("a_b_link", "a_id", "b_id"))
    ns.A.rate = m.Property(
        f"{ns.A} to {ns.B} on day {Integer:t} has {Float:rate}", mapped_to=JoinTable("a_b_rate", "a_id", "b_id")
    )
    return ns


def shape(node):
    if isinstance(node, RelationshipCall):
        return ("rel", node.rel, tuple(node.args))
    return ("call", node.prop_ref, node.target)


# -- call forms -----------------------------------------------------------------


def test_no_argument_call(shop):
    ref = shop.Order.customer
    node = ref()
    assert shape(node) == ("call", ref, True)
    assert "_traversed_targets" not in shop.Order.__dict__


def test_traversal_assertion_records_its_target(shop):
    c, c2 = shop.Customer.ref("c"), shop.Customer.ref("c2")
    ref = shop.Order.customer
    assert shape(ref(c)) == ("call", ref, c)
    assert shop.Order._traversed_targets["customer"] is c and ref.active_target is c
    ref(c2)
    assert shop.Order._traversed_targets["customer"] is c2 and ref.active_target is c2


def test_chained_traversal_continues_from_the_recorded_target(shop):
    c = shop.Customer.ref("c")
    before = shop.m.ref_counter
    condition = shop.Order.customer(c) & (shop.Order.customer.city == "Oslo")
    city = condition.right.left
    assert city.concept_ref is c and city._name == "city"
    assert shop.m.ref_counter == before


def test_chained_traversal_without_a_call_opens_an_implicit_reference(shop):
    through = shop.Order.customer
    before = shop.m.ref_counter
    city = through.city
    implicit = city.concept_ref
    assert isinstance(implicit, ConceptReference) and implicit.concept is shop.Customer
    assert implicit._auto_alias is True and implicit.alias == f"Customer_{before + 1}"
    assert implicit.relationship_path is through and city.relationship_path is through


def test_recorded_tuple_target_uses_its_first_element(shop):
    c = shop.Customer.ref("c")
    ref = shop.Order.customer
    shop.Order._traversed_targets = {"customer": (c, 1)}
    assert ref.city.concept_ref is c


@pytest.mark.parametrize(
    "call, expected",
    [
        (lambda s, o, c: s.Order.customer(o, c), lambda s, o, c: ("rel", s.Order.customer.prop_obj, (o, c))),
        (lambda s, o, c: s.Order.customer(o, c, c), lambda s, o, c: ("rel", s.Order.customer.prop_obj, (o, c, c))),
    ],
)
def test_generic_concept_to_concept_form(shop, call, expected):
    o, c = shop.Order.ref("o"), shop.Customer.ref("c")
    assert shape(call(shop, o, c)) == expected(shop, o, c)
    assert "_traversed_targets" not in shop.Order.__dict__


def test_one_place_checks_and_value_forms(shop):
    cand = shop.Candidate.ref("cand")
    flagged = shop.Candidate.flagged
    assert shape(flagged(cand)) == ("rel", flagged.prop_obj, (cand,))
    assert shape(flagged(shop.Candidate)) == ("rel", flagged.prop_obj, (shop.Candidate,))
    score = shop.Candidate.score
    assert shape(score(cand)) == ("rel", score.prop_obj, (cand,))
    direct = score(cand, 0.9)
    assert isinstance(direct, PropertyReferenceCall) and direct.target == 0.9
    assert (direct.prop_ref.concept_ref, direct.prop_ref._name, direct.prop_ref.prop_obj) == (
        cand,
        "score",
        score.prop_obj,
    )
    assert "_traversed_targets" not in shop.Candidate.__dict__


def test_subtype_names_the_owner_concept(shop):
    special = shop.m.Concept("Special", extends=[shop.m.Concept("Mid", extends=[shop.Candidate])])
    s = special.ref("s")
    flagged = shop.Candidate.flagged
    assert shape(flagged(s)) == ("rel", flagged.prop_obj, (s,))


def test_unrelated_concepts_fall_through_to_traversals(shop):
    x = shop.Order.ref("x")
    score = shop.Candidate.score
    assert shape(shop.Candidate.flagged(x))[0] == "call"
    node = score(x, 0.9)
    assert shape(node) == ("call", score, (x, 0.9))
    assert shop.Candidate._traversed_targets["score"] == (x, 0.9)
    assert shape(score(5, 0.9)) == ("call", score, (5, 0.9))


def test_indexed_value_property_forms(shop):
    i = shop.Item.ref("i")
    qty = shop.Item.qty
    assert shape(shop.Item.qty(i, 3, 5.0)) == ("rel", qty.prop_obj, (i, 3, 5.0))
    assert shape(i.qty(3, 5.0)) == ("rel", qty.prop_obj, (i, 3, 5.0))


def test_weighted_binary_forms(shop):
    a, b = shop.A.ref("a"), shop.B.ref("b")
    direct = shop.A.link(a, b, 0.5)
    assert direct.target == (b, 0.5) and direct.prop_ref.concept_ref is a
    on_instance = a.link(b, 0.5)
    assert on_instance.target == (b, 0.5)
    assert shop.A.rate(a, b, 3, 0.5).target == (b, 0.5, 3)
    assert a.rate(b, 3, 0.5).target == (b, 0.5, 3)
    assert shape(a.rate(b))[2] is b
    rate = shop.A.rate
    assert shape(rate(a, b, 0.5)) == ("rel", rate.prop_obj, (a, b, 0.5))


def test_relationship_with_a_value_forms(shop):
    i, c = shop.Item.ref("i"), shop.C.ref("c")
    weighs = shop.Item.weighs.prop_obj
    assert shape(i.weighs(c, 2.5)) == ("rel", weighs, (i, c, 2.5))
    assert shape(shop.Item.weighs(i, c, 2.5)) == ("rel", weighs, (i, c, 2.5))


@pytest.mark.parametrize(
    "call, message",
    [
        (
            lambda s, i, a, b: i.qty(5.0),
            "'qty' is indexed by t, so the dotted form takes 2 arguments (1 index value(s), value); 1 was given.",
        ),
        (
            lambda s, i, a, b: s.Item.qty(i, 5.0),
            "'qty' is indexed by t, so it takes 3 arguments called directly (source, 1 index value(s), "
            "value) or 2 called on an instance (1 index value(s), value); 2 were given.",
        ),
        (
            lambda s, i, a, b: a.rate(b, 0.5),
            "'rate' is a weighted-binary relation indexed by t, so it takes 4 arguments called directly "
            "(source, target, 1 index value(s), value) or 3 called on an instance (target, 1 index "
            "value(s), value); 2 were given.",
        ),
    ],
)
def test_call_form_arity_messages(shop, call, message):
    i, a, b = shop.Item.ref("i"), shop.A.ref("a"), shop.B.ref("b")
    with pytest.raises(TypeError) as err:
        call(shop, i, a, b)
    assert str(err.value) == message


@pytest.mark.parametrize(
    "call, start",
    [
        (lambda s, a, b: s.A.link(a, b), "'link' is a weighted-binary relationship"),
        (lambda s, a, b: a.link(b, Integer.ref("day"), 0.5), "Property 'link' is a weighted-binary property"),
        (lambda s, a, b: s.A.rate(a, b, 3, 0.5, 9), "Property 'rate' is a weighted-binary relation indexed by t"),
    ],
)
def test_property_layer_checks_run_first(shop, call, start):
    a, b = shop.A.ref("a"), shop.B.ref("b")
    with pytest.raises(TypeError) as err:
        call(shop, a, b)
    assert str(err.value).startswith(start)


def test_owner_refusing_attributes_still_gets_the_node(shop):
    class Sealed:
        __slots__ = ()

    ref = PropertyReference(Sealed(), "customer", shop.Order.customer.prop_obj)
    node = ref(5)
    assert shape(node) == ("call", ref, 5) and ref.active_target == 5


# -- relationship calls ---------------------------------------------------------------


def test_relationship_call_record(shop):
    o, c = shop.Order.ref("o"), shop.Customer.ref("c")
    rel = shop.Order.customer.prop_obj
    args = (o, c)
    node = RelationshipCall(rel, args)
    assert node.args == [o, c] and node.args is not args and node.is_optional is False
    assert repr(node) == node.call_text() == "customer(o, c)"
    assert node.optional() is node and node.is_optional is True
    assert repr(node) == "customer(o, c).optional()" and node.call_text() == "customer(o, c)"
    flag = shop.Candidate.flagged.prop_obj
    flag_args = (shop.Candidate.ref("x"),)
    assert RelationshipCall(flag, flag_args).args is flag_args


def test_navigated_endpoints_become_stable_references(shop):
    s = shop.Order.ref("s")
    other = shop.Order.ref("t")
    rel = shop.Order.customer.prop_obj
    node = RelationshipCall(rel, (other, s.customer, s.customer))
    assert node.args[0] is other
    nav = node.args[1]
    assert isinstance(nav, ConceptReference) and nav.alias == "__nav_s_customer"
    assert nav.concept is shop.Customer and nav.relationship_path._name == "customer"
    assert isinstance(node.args[2], PropertyReference)
    both = RelationshipCall(rel, (other.customer, s.customer))
    assert [a.alias for a in both.args] == ["__nav_t_customer", "__nav_s_customer"]


def test_navigated_endpoints_left_alone(shop):
    s = shop.Candidate.ref("s")
    rel = shop.Order.customer.prop_obj
    value_nav = s.score
    assert RelationshipCall(rel, (value_nav, 1)).args[0] is value_nav
    ownerless = PropertyReference(None, "customer", rel)
    assert RelationshipCall(rel, (ownerless,)).args[0] is ownerless
    through_concept = shop.Order.customer
    assert RelationshipCall(rel, (through_concept,)).args[0] is through_concept


def test_unresolvable_navigation_keeps_all_endpoints(shop):
    ghost = shop.m.Relationship(f"{shop.Order} sent to {shop.Customer:ghost}")
    ghost.target_concept_name = "Nowhere"
    s = shop.Order.ref("s")
    resolvable = s.customer
    broken = PropertyReference(s, "ghost", ghost)
    args = (resolvable, broken)
    assert RelationshipCall(shop.Order.customer.prop_obj, args).args is args


def test_own_concept_test(shop):
    owner_ref = shop.Candidate.ref("cand").score
    mid = shop.m.Concept("Mid2", extends=[shop.Candidate])
    deep = shop.m.Concept("Deep", extends=[mid])
    parent = shop.m.Concept("Parent")
    shop.Candidate.extends.append(parent)
    yes = [shop.Candidate, shop.Candidate.ref("c"), deep.ref("d")]
    no = [parent, shop.Order, Integer.ref("v"), 5, owner_ref]
    assert [_names_this_propertys_own_concept(owner_ref, a) for a in yes] == [True] * 3
    assert [_names_this_propertys_own_concept(owner_ref, a) for a in no] == [False] * 5
    assert _names_this_propertys_own_concept(PropertyReference(None, "p", None), shop.Candidate) is False


def test_own_concept_search_ends_on_cycles(shop):
    x = shop.m.Concept("X")
    y = shop.m.Concept("Y", extends=[x])
    x.extends.append(y)
    ref = shop.Candidate.score
    assert _names_this_propertys_own_concept(ref, y) is False


# -- shadowing, ref, patterns --------------------------------------------------------


@pytest.fixture
def shadowing(model):
    m = model
    Ticket = m.Concept("Ticket")
    Comment = m.Concept("Comment")
    Ticket.comment = m.Relationship(f"{Ticket} has {Comment:comment}")
    Comment.ref = m.Property(f"{Comment} has {String:ref}")
    Comment.label = m.Property(f"{Comment} has {String:label}")
    Comment.name = m.Property(f"{Comment} has {String:name}")
    return m, Ticket, Comment


def test_declared_property_hides_a_method_in_user_code(shadowing):
    _, Ticket, Comment = shadowing
    hidden = Ticket.comment.ref
    assert isinstance(hidden, PropertyReference) and hidden._name == "ref"
    assert hidden.prop_obj is Comment.properties["ref"]
    assert callable(Ticket.comment.alias) and not isinstance(Ticket.comment.alias, PropertyReference)
    assert isinstance(Ticket.comment.name, PropertyReference)


@pytest.mark.parametrize("module", ["kelvo_duckdb.compiler.probe", "kelvo_duckdb.query", "kelvo_duckdb.x.ast_serializer_y"])
def test_compiler_reads_get_the_method(shadowing, module):
    _, Ticket, _ = shadowing
    namespace = {"__name__": module}
    exec("def read(r):\n    return r.ref, r.name\n", namespace)
    method, name = namespace["read"](Ticket.comment)
    assert callable(method) and not isinstance(method, PropertyReference)
    assert name == "comment"


def test_user_callback_below_a_compiler_frame_counts_as_internal(shadowing):
    _, Ticket, _ = shadowing
    namespace = {"__name__": "kelvo_duckdb.compiler.probe"}
    exec("def run(f):\n    return f()\n", namespace)
    assert not isinstance(namespace["run"](lambda: Ticket.comment.ref), PropertyReference)


def test_name_without_a_target_property_is_the_text(model):
    Ticket = model.Concept("Ticket")
    Note = model.Concept("Note")
    Ticket.note = model.Relationship(f"{Ticket} has {Note:note}")
    before = model.ref_counter
    assert Ticket.note.name == "note"
    assert model.ref_counter == before + 1


def test_primitive_valued_reference_hides_nothing(shadowing):
    m, Ticket, Comment = shadowing
    Ticket.title = m.Property(f"{Ticket} has {String:title}")
    before = m.ref_counter
    assert callable(Ticket.title.ref) and Ticket.title.name == "title"
    assert m.ref_counter == before


def test_ref_opens_a_target_variable(shadowing):
    m, Ticket, Comment = shadowing
    through = Ticket.comment
    named = PropertyReference.ref(through, "c")  # ``ref`` itself is hidden by Comment.ref
    assert named.concept is Comment and named.alias == "c" and named.relationship_path is through
    auto = PropertyReference.ref(through, None)
    assert auto.alias == f"Comment_{m.ref_counter}" and auto._auto_alias is True


def test_ref_with_an_unknown_target_fails(model):
    Ticket = model.Concept("Ticket")
    Ticket.owner = model.Relationship(f"{Ticket} owned by {model.Concept('Owner'):owner}")
    Ticket.owner.prop_obj.target_concept_name = "Ghost"
    before = model.ref_counter
    with pytest.raises(ValueError) as err:
        PropertyReference.ref(Ticket.owner, "g")
    assert str(err.value) == "Target concept 'Ghost' not found for property reference path"
    assert model.ref_counter == before


@pytest.mark.parametrize("call", [lambda r: r.repeat(0), lambda r: r.repeat(0, 0)])
def test_repeat_of_zero_hops_is_refused(shadowing, call):
    _, Ticket, _ = shadowing
    with pytest.raises(ValueError) as err:
        call(Ticket.comment)
    assert str(err.value) == (
        ".repeat(0) means 'exactly 0 hops', which is never useful -- use .star() for '0 or more' "
        "or .repeat(0, N) for a bounded range"
    )


@pytest.mark.parametrize("method", ["label", "star", "plus", "opt", "repeat"])
def test_union_typed_relationship_refuses_patterns(shadowing, method):
    _, Ticket, _ = shadowing
    ref = Ticket.comment
    ref.prop_obj._is_union_typed = True
    args = (2,) if method == "repeat" else ()
    with pytest.raises(NotImplementedError) as err:
        getattr(PropertyReference, method)(ref, *args)
    assert str(err.value) == (
        f"'comment'.{method}() -- RPQ traversal through a concept_union(...)-typed relationship "
        "is not supported yet"
    )


# -- chained lookup edges -------------------------------------------------------------


def test_relationship_path_probe_never_traverses(shadowing):
    m, Ticket, _ = shadowing
    before = m.ref_counter
    with pytest.raises(AttributeError) as err:
        Ticket.comment.relationship_path  # noqa: B018
    assert str(err.value) == "PropertyReference has no attribute 'relationship_path'"
    assert m.ref_counter == before


def test_table_name_of_a_reference(shop):
    assert shop.Order.customer.table_name == shop.Order.customer.prop_obj.table_name


def test_misspelt_name_on_a_primitive_valued_reference(shop):
    with pytest.raises(AttributeError) as err:
        shop.Candidate.score.scroe  # noqa: B018
    assert str(err.value) == "PropertyReference 'score' has no attribute 'scroe'"


def test_name_declared_on_a_direct_supertype_of_the_target(model):
    Base = model.Concept("Base")
    Base.code = model.Property(f"{Base} has {String:code}")
    Target = model.Concept("Target", extends=[Base])
    Base.late = model.Property(f"{Base} has {String:late}")
    Source = model.Concept("Source")
    Source.target = model.Relationship(f"{Source} has {Target:target}")
    found = Source.target.late
    assert found.prop_obj is Base.properties["late"]


@pytest.mark.parametrize("probe", ["__deepcopy__", "__getstate__", "__setstate__", "_repr_html_", "_ipython_display_"])
def test_protocol_probes_never_open_traversals(shadowing, probe):
    m, Ticket, _ = shadowing
    ref = Ticket.comment
    before = m.ref_counter
    assert not hasattr(ref, probe) or probe == "__getstate__"
    assert m.ref_counter == before


def test_copying_an_expression_consumes_no_alias_numbers(shadowing):
    m, Ticket, _ = shadowing
    condition = Ticket.comment == 5
    before = m.ref_counter
    assert repr(condition) == "(Ticket.comment == 5)"
    assert str(Ticket.ref("t").comment) == "t.comment"
    copy.copy(condition)
    copy.copy(Ticket.comment)
    pickle.loads(pickle.dumps(PropertyReference(None, "p", None)))
    assert m.ref_counter == before


# -- module helpers -------------------------------------------------------------------


def test_get_model_and_build_concept_ref(shop):
    assert _get_model(shop.Order) is shop.m
    assert _get_model(shop.Order.ref("o")) is shop.m
    assert _get_model(None) is None
    shop.m.ref_counter = 4
    reference = _build_concept_ref(shop.Customer)
    assert (reference.alias, reference._auto_alias, shop.m.ref_counter) == ("Customer_5", True, 5)


def test_declares_direct_supertype(model):
    A, B, P = model.Concept("A"), model.Concept("B"), model.Concept("P")
    child = model.Concept("Child", extends=[A, B])
    assert declares_direct_supertype(child, P) is False
    assert declares_direct_supertype(child, B) is True
    assert declares_direct_supertype(A, B) is False


def test_boolean_property_reference_can_be_negated(model):
    Person = model.Concept("Person")
    Person.active = model.Property(f"{Person} is {Boolean:active}")
    assert (~Person.active).expr._name == "active"
