"""Plan-cache keys: canonical names for generated aliases, digests for set operations,
and the caller's aliases put back on every path."""

import hashlib
import types

import pytest

from kelvo_duckdb.compiler.alias_canon import (
    _CANON_TAG,
    _RAW_TAG,
    _walk,
    canonical_plan_cache_key,
    canonical_signature,
)
from kelvo_duckdb.compiler.ast_serializer_query import serialize_query
from kelvo_duckdb.std import aggregates as agg
from kelvo_duckdb.types import Integer
from kelvo_duckdb.union_query import UnionQuery


@pytest.fixture
def w():
    from kelvo_duckdb.model import Model

    m = Model("alias_canon", require_extension=False)
    Order = m.Concept("Order")
    Customer = m.Concept("Customer")
    Order.amount = m.Property(f"{Order} has amount {Integer}")
    Order.customer = m.Property(f"{Order} placed by {Customer}")
    return types.SimpleNamespace(m=m, Order=Order, Customer=Customer)


def _orders_over(w, threshold, alias=None):
    o = w.Order.ref(alias) if alias else w.Order.ref()
    return w.m.where(o.amount > threshold).select(o.amount)


def _aliases(objs):
    return [o.__dict__["alias"] for o in objs]


# --- raw and canonical keys -----------------------------------------------------------


def test_query_without_references_or_unions_gets_raw_key(w):
    q = w.m.where(w.Order.amount > 3).select(w.Order.amount)
    assert canonical_plan_cache_key(q, serialize_query) == _RAW_TAG + serialize_query(q)


def test_user_aliases_only_give_raw_key_with_those_aliases(w):
    q = _orders_over(w, 3, alias="o")
    key = canonical_plan_cache_key(q, serialize_query)
    assert key == _RAW_TAG + serialize_query(q)
    assert "[0,o,Order]" in key


def test_rebuilt_query_shares_its_key_and_a_changed_one_does_not(w):
    first, second, other = _orders_over(w, 3), _orders_over(w, 3), _orders_over(w, 4)
    assert serialize_query(first) != serialize_query(second)
    key = canonical_plan_cache_key(first, serialize_query)
    assert key.startswith(_CANON_TAG) and "[0,__sovrack0,Order]" in key
    assert key == canonical_plan_cache_key(second, serialize_query)
    assert key != canonical_plan_cache_key(other, serialize_query)
    assert canonical_signature(first, serialize_query) == key


def _recording_serializer(refs, unions=()):
    """A serializer that writes down the alias texts it sees, then the query's alias."""
    seen = []

    def serialize(query):
        seen.append(([str(r.__dict__["alias"]) for r in refs], [str(u.alias) for u in unions]))
        return "tree:" + str(getattr(query, "alias", ""))

    return serialize, seen


def test_numbering_follows_field_order_and_shared_or_user_texts(w):
    in_filter = w.Order.ref()
    in_projection = w.Order.ref()
    user = w.Order.ref("mine")
    twin = w.Order.ref()
    twin_alias_text = str(twin.alias)
    clash = w.Order.ref(twin_alias_text)  # same text, no automatic marker
    sharer = w.Order.ref()
    sharer.alias = type(sharer.alias)(str(in_filter.alias), sharer)  # same automatic text
    q = w.m.where(in_filter.amount > 1, sharer.amount > 2, twin.amount > 3, clash.amount > 4)
    q.select(user.amount, in_projection.amount)
    refs = [in_filter, in_projection, user, twin, clash, sharer]
    serialize, seen = _recording_serializer(refs)
    canonical_plan_cache_key(q, serialize)
    (names, _), = seen
    assert dict(zip(["in_filter", "in_projection", "user", "twin", "clash", "sharer"], names)) == {
        "in_filter": "__sovrack0",
        "sharer": "__sovrack0",
        "twin": twin_alias_text,
        "clash": twin_alias_text,
        "user": "mine",
        "in_projection": "__sovrack1",
    }


def test_reference_without_text_alias_is_ignored(w):
    odd = w.Order.ref()
    odd.__dict__["alias"] = 42
    q = w.m.where(odd.amount > 1).select(w.Order.amount)
    assert canonical_plan_cache_key(q, lambda x: "t") == _RAW_TAG + "t"
    assert odd.__dict__["alias"] == 42


@pytest.mark.parametrize("where", ["reference", "union"])
def test_canonical_prefix_in_any_alias_makes_key_raw(w, where):
    member = _orders_over(w, 1)
    member_ref = member.projections[0].concept_ref
    u = UnionQuery([member])
    if where == "reference":
        outer = w.Order.ref("__sovrack7")
    else:
        outer = w.Order.ref()
        u.alias = "__sovracku_mine"
    q = w.m.where(outer.amount > 1).select(agg.count(u))
    before = _aliases([outer, member_ref]) + [u.alias]
    key = canonical_plan_cache_key(q, serialize_query)
    assert key == _RAW_TAG + serialize_query(q)
    assert _aliases([outer, member_ref]) + [u.alias] == before


# --- set operations -----------------------------------------------------------------


def _digest_alias(text):
    return "__sovracku" + hashlib.blake2b(text.encode("utf-8"), digest_size=16).hexdigest()


def test_nested_unions_get_digests_inner_first_and_key_lists_signatures(w):
    inner = UnionQuery([_orders_over(w, 1), _orders_over(w, 2)])
    outer = UnionQuery([w.m.where(w.Order.amount > 0).select(agg.count(inner))])
    q = w.m.select(agg.count(outer))
    key = canonical_plan_cache_key(q, serialize_query)

    # The same derivation, taken apart: inner signature, then outer, then the key.
    parts = key[len(_CANON_TAG):].split("\x00")
    assert len(parts) == 3
    main, inner_sig, outer_sig = parts
    assert "__sovrack0" in inner_sig and "__sovrack1" in inner_sig
    assert _digest_alias(inner_sig) not in inner_sig
    assert outer_sig.startswith("[17,,UNION,")
    assert main.count("[17,,UNION,") == 2
    assert inner.alias.startswith("union_") and outer.alias.startswith("union_")

    # A second build of the same shape gets the same key.
    inner2 = UnionQuery([_orders_over(w, 1), _orders_over(w, 2)])
    outer2 = UnionQuery([w.m.where(w.Order.amount > 0).select(agg.count(inner2))])
    assert canonical_plan_cache_key(w.m.select(agg.count(outer2)), serialize_query) == key


def test_union_digest_alias_is_blake2b_16_of_its_serialisation(w):
    u = UnionQuery([_orders_over(w, 1)])
    q = w.m.where(w.Order.amount > 0).select(agg.count(u))
    during = []

    def serialize(query):
        text = serialize_query(query)
        if query is q:
            during.append(u.alias)
        return text

    key = canonical_plan_cache_key(q, serialize)
    signature = key.split("\x00")[-1]
    assert during == [_digest_alias(signature)]
    assert len(during[0]) == len("__sovracku") + 32


def test_query_that_is_a_union_puts_its_own_signature_last(w):
    inner = UnionQuery([_orders_over(w, 1)])
    top = UnionQuery([w.m.where(w.Order.amount > 0).select(agg.count(inner)), _orders_over(w, 5)])
    key = canonical_plan_cache_key(top, serialize_query)
    parts = key.split("\x00")
    assert parts[0] == "c" and parts[1] == parts[-1]
    assert len(parts) == 4


def test_union_without_text_alias_or_refusing_serialisation_is_skipped(w):
    plain = UnionQuery([w.m.select(w.Order.amount)])
    refused = UnionQuery([w.m.select(w.Order.amount)])
    odd = UnionQuery([w.m.select(w.Order.amount)])
    odd.alias = None
    q = w.m.select(agg.count(plain), agg.count(refused), agg.count(odd))
    refused_alias = refused.alias

    def serialize(query):
        if query is refused:
            raise ValueError("refused")
        return "s:" + str(getattr(query, "alias", None)) + ":" + ",".join(
            str(u.alias) for u in (plain, refused, odd)
        )

    key = canonical_plan_cache_key(q, serialize)
    assert key.startswith(_CANON_TAG)
    main, plain_signature = key[len(_CANON_TAG):].split("\x00")
    assert refused_alias in main and ",None" in main
    assert _digest_alias(plain_signature) in main
    assert refused.alias is refused_alias and odd.alias is None


# --- restoration ------------------------------------------------------------------


def test_every_alias_is_restored_after_return_and_after_an_error(w):
    a, b = w.Order.ref(), w.Order.ref()
    u = UnionQuery([w.m.where(b.amount > 1).select(b.amount)])
    q = w.m.where(a.amount > 1).select(agg.count(u))
    before = [a.__dict__["alias"], b.__dict__["alias"], u.alias]

    canonical_plan_cache_key(q, serialize_query)
    assert [a.__dict__["alias"], b.__dict__["alias"], u.alias] == before
    assert all(x is y for x, y in zip([a.__dict__["alias"], b.__dict__["alias"], u.alias], before))

    def failing(query):
        if query is q:
            raise ValueError("concepts that nothing relates")
        return serialize_query(query)

    with pytest.raises(ValueError, match="nothing relates"):
        canonical_plan_cache_key(q, failing)
    assert all(x is y for x, y in zip([a.__dict__["alias"], b.__dict__["alias"], u.alias], before))
    assert a.alias.ref_obj is a


def test_canonical_alias_is_a_callable_string_of_its_reference(w):
    a = w.Order.ref()
    q = w.m.select(a.amount)
    during = []

    def serialize(query):
        during.append(a.__dict__["alias"])
        return "x"

    canonical_plan_cache_key(q, serialize)
    (alias,) = during
    assert type(alias).__name__ == "CallableString" and alias == "__sovrack0" and alias.ref_obj is a


# --- the walk -----------------------------------------------------------------------


def _package_class(name, base=object):
    return type(name, (base,), {"__module__": "kelvo_duckdb.path"})


def test_walk_collects_traversals_once_and_only_in_traversal_mode(w):
    PathTraversal = _package_class("PathTraversal")
    Holder = _package_class("PathAccessor")
    trav = PathTraversal()
    hidden = PathTraversal()
    accessor = Holder()
    accessor.traversal = hidden  # reachable only through a skipped field
    ref = w.Order.ref()
    node = [trav, accessor, trav, ref, {"k": accessor}]

    out, unions, traversals = [], [], []
    _walk(node, set(), out, unions, traversals)
    assert traversals == [trav, hidden] and out == [ref] and unions == []

    out2, traversals2 = [], None
    _walk(node, set(), out2, [], traversals2)
    assert out2 == [ref]


def test_walk_ends_on_cycles_and_walks_stop_type_mappings_as_mappings(w):
    from kelvo_duckdb.concept_helpers import CallableDict

    ref = w.Order.ref()
    Node = _package_class("Node")
    a, b = Node(), Node()
    a.other, b.other = b, a
    b.ref = ref
    mapping = CallableDict(w.Order, {"key": ref})
    out = []
    _walk([a, mapping, ref], set(), out, [])
    assert out == [ref]

    out = []
    outside = types.SimpleNamespace(ref=ref)  # class from outside the package
    _walk([outside, w.Order], set(), out, [])
    assert out == []
