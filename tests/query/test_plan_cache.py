"""The bounded plan cache: charges, recency, eviction and the budget from the environment."""

import pytest

from kelvo_duckdb.compiler import plan_cache as pc
from kelvo_duckdb.compiler.plan_cache import BoundedPlanCache, new_plan_cache


def _value_charging(total, key):
    """A text value whose entry under ``key`` charges exactly ``total``."""
    return "x" * (total - 256 - len(key))


# --- charges --------------------------------------------------------------------------


@pytest.mark.parametrize(
    "value, length",
    [
        ("abc", 3),
        (("for_sql_text", "ab"), 14),
        (["a", ["bc", ("d",)]], 4),
        ({"k": "vv", "n": {"x": "yy"}}, 7),
        (12345, 0),
        (None, 0),
        (True, 0),
        (b"bytes", 0),
        ({"a", "b"}, 0),
    ],
)
def test_text_len_counts_characters_of_nested_texts_only(value, length):
    assert pc._text_len(value) == length


@pytest.mark.parametrize(
    "key, charge",
    [("ab", 294), (("for_sql_text", "ab"), 306)],
)
def test_worked_example_entry_charge(key, charge):
    cache = BoundedPlanCache(0)
    cache[key] = {"compiled_sql": "SELECT 1", "is_contradiction": False}
    assert cache.charged_bytes == charge == pc._charge(key, cache[key])


def test_storing_an_existing_key_releases_the_old_charge_and_makes_it_most_recent():
    cache = BoundedPlanCache(0)
    cache["a"] = "1234"
    cache["b"] = "12"
    cache["a"] = "1"
    assert cache.charged_bytes == (256 + 1 + 1) + (256 + 1 + 2)
    assert list(cache) == ["b", "a"]
    assert cache._charges == {"a": 258, "b": 259}


def test_setdefault_charges_the_empty_entry_and_reassignment_recharges_it_in_full():
    cache = BoundedPlanCache()
    entry = cache.setdefault("key", {})
    assert cache.charged_bytes == 256 + 3
    entry["compiled_sql"] = "SELECT 1"
    assert cache.charged_bytes == 256 + 3  # filling the dict in place is not seen
    cache["key"] = entry
    assert cache.charged_bytes == 256 + 3 + len("compiled_sql") + 8
    assert cache.setdefault("key", {"other": 1}) is entry


@pytest.mark.parametrize(
    "operation, expected_result, left",
    [
        (lambda c: c.pop("a"), "aa", ["b"]),
        (lambda c: c.pop("missing", None), None, ["a", "b"]),
        (lambda c: c.popitem(), ("b", "bbb"), ["a"]),
        (lambda c: c.popitem(last=False), ("a", "aa"), ["b"]),
        (lambda c: c.__delitem__("b"), None, ["a"]),
        (lambda c: c.clear(), None, []),
    ],
)
def test_removals_release_exactly_the_removed_charges(operation, expected_result, left):
    cache = BoundedPlanCache()
    cache["a"] = "aa"
    cache["b"] = "bbb"
    assert operation(cache) == expected_result
    assert list(cache) == left
    assert cache.charged_bytes == sum(cache._charges.values())
    assert set(cache._charges) == set(left)


@pytest.mark.parametrize(
    "operation",
    [
        lambda c: c["missing"],
        lambda c: c.pop("missing"),
        lambda c: c.__delitem__("missing"),
        lambda c: BoundedPlanCache().popitem(),
    ],
)
def test_missing_keys_raise_key_error_and_change_nothing(operation):
    cache = BoundedPlanCache()
    cache["a"] = "aa"
    before = cache.charged_bytes
    with pytest.raises(KeyError):
        operation(cache)
    assert cache.charged_bytes == before and list(cache) == ["a"]


def test_update_and_in_place_merge_charge_every_stored_entry():
    cache = BoundedPlanCache()
    cache.update({"a": "1"}, b="22")
    cache |= {"c": "333"}
    assert cache.charged_bytes == 3 * 257 + 1 + 2 + 3


# --- recency and eviction -------------------------------------------------------------


def test_eviction_drops_the_least_recently_used_entry_and_reads_refresh_recency():
    cache = BoundedPlanCache(1000)
    for key in "abc":
        cache[key] = _value_charging(400, key)
    assert list(cache) == ["b", "c"]
    assert cache.charged_bytes == 800
    cache["b"]  # b becomes the most recent, so c is next to go
    cache["d"] = _value_charging(400, "d")
    assert list(cache) == ["b", "d"]


def test_get_and_membership_of_a_missing_key_change_neither_order_nor_charges():
    cache = BoundedPlanCache(1000)
    cache["a"] = "1"
    cache["b"] = "2"
    assert cache.get("zzz", "default") == "default"
    assert "a" in cache
    assert list(cache) == ["a", "b"] and cache.charged_bytes == 2 * 258
    assert cache.get("a") == "1"
    assert list(cache) == ["b", "a"]


def test_an_entry_above_the_budget_stays_alone_until_the_next_store():
    cache = BoundedPlanCache(1000)
    cache["a"] = "1"
    cache["b"] = "2"
    cache["big"] = "x" * 2000
    assert list(cache) == ["big"] and cache.charged_bytes > 1000
    cache["c"] = "3"
    assert list(cache) == ["c"] and cache.charged_bytes == 258


@pytest.mark.parametrize("budget", [0, -1])
def test_a_budget_of_zero_or_less_never_evicts_and_reads_keep_the_order(budget):
    cache = BoundedPlanCache(budget)
    for i in range(50):
        cache[str(i)] = "x" * 1000
    assert len(cache) == 50
    assert cache.charged_bytes == sum(256 + len(str(i)) + 1000 for i in range(50))
    cache["0"]
    assert next(iter(cache)) == "0"
    cache["0"] = "y"
    assert list(cache)[-1] == "0"


# --- merges ---------------------------------------------------------------------------


def test_merges_give_plain_dictionaries_and_leave_the_cache_untouched():
    cache = BoundedPlanCache()
    cache["a"] = "cache-a"
    cache["b"] = "cache-b"
    before = cache.charged_bytes
    left = cache | {"b": "other-b", "c": "other-c"}
    right = {"b": "other-b", "z": "other-z"} | cache
    assert type(left) is dict and type(right) is dict
    assert list(left.items()) == [("a", "cache-a"), ("b", "other-b"), ("c", "other-c")]
    assert right == {"b": "cache-b", "z": "other-z", "a": "cache-a"}
    assert cache.charged_bytes == before
    with pytest.raises(TypeError):
        cache | 3
    with pytest.raises(TypeError):
        3 | cache


# --- budget from the environment ------------------------------------------------------


@pytest.mark.parametrize(
    "raw, budget",
    [
        (None, 16777216),
        ("1000", 1000),
        ("  2048 ", 2048),
        ("+7", 7),
        ("0", 0),
        ("-1", -1),
        ("abc", 16777216),
        ("", 16777216),
        ("1.5", 16777216),
        ("1e6", 16777216),
        ("0x10", 16777216),
    ],
)
def test_budget_is_read_from_the_environment_at_construction(monkeypatch, raw, budget):
    if raw is None:
        monkeypatch.delenv("SOVRA_PLAN_CACHE_BYTES", raising=False)
    else:
        monkeypatch.setenv("SOVRA_PLAN_CACHE_BYTES", raw)
    assert new_plan_cache().budget_bytes == budget
    assert BoundedPlanCache().budget_bytes == budget
    assert BoundedPlanCache(123).budget_bytes == 123


def test_a_later_change_of_the_environment_affects_only_new_caches(monkeypatch):
    monkeypatch.setenv("SOVRA_PLAN_CACHE_BYTES", "600")
    cache = new_plan_cache()
    monkeypatch.setenv("SOVRA_PLAN_CACHE_BYTES", "0")
    cache["a"] = "x" * 300
    cache["b"] = "x" * 300
    assert list(cache) == ["b"]
    assert new_plan_cache().budget_bytes == 0


def test_the_cache_is_a_dictionary_and_starts_empty():
    cache = new_plan_cache()
    assert isinstance(cache, dict) and isinstance(cache, BoundedPlanCache)
    assert len(cache) == 0 and cache.charged_bytes == 0


def test_copy_keeps_budget_entries_order_and_charges():
    cache = BoundedPlanCache(5000)
    cache["a"] = {"compiled_sql": "SELECT 1"}
    cache["b"] = "bb"
    cache["a"]
    dup = cache.copy()
    assert type(dup) is BoundedPlanCache and dup.budget_bytes == 5000
    assert list(dup.items()) == list(cache.items()) and list(dup) == ["b", "a"]
    assert dup.charged_bytes == cache.charged_bytes
    dup["c"] = "c"
    assert "c" not in cache


def test_concurrent_stores_and_reads_keep_the_charges_consistent():
    import threading

    cache = BoundedPlanCache(20000)

    def work(n):
        for i in range(300):
            key = (n, i % 40)
            cache[key] = {"compiled_sql": "x" * (i % 97)}
            cache.get((n, (i * 7) % 40))
            if i % 13 == 0:
                cache.pop((n, (i * 3) % 40), None)

    threads = [threading.Thread(target=work, args=(n,)) for n in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert set(cache._charges) == set(cache)
    assert cache.charged_bytes == sum(cache._charges.values()) <= 20000


# --- values kept beside an entry's texts ----------------------------------------------


def _three_entries(budget):
    """A cache of budget ``budget`` with the entries "a", "b", "c" (257 each), "a" the least recent."""
    cache = BoundedPlanCache(budget)
    for key in "abc":
        cache[key] = {}
    return cache


def test_kept_values_are_charged_and_go_the_least_recently_kept_first_before_any_entry():
    cache = _three_entries(3 * 257 + 250)
    a, b, c = (dict.get(cache, key) for key in "abc")
    assert cache.keep(c, "frame", "C", 100) and cache.keep(a, "frame", "A", 100)
    assert cache.charged_bytes == 3 * 257 + 200
    # Kept again: charged once, at its new size, and the most recently kept.
    assert cache.keep(c, "frame", "C2", 120)
    assert cache.charged_bytes == 3 * 257 + 220
    assert cache.keep(b, "frame", "B", 100)  # past the budget: "a"'s value, kept longest ago, goes
    assert "frame" not in a and (b["frame"], c["frame"]) == ("B", "C2")
    assert list(cache) == ["a", "b", "c"] and cache.charged_bytes == 3 * 257 + 220
    cache.release(c, "frame")
    assert "frame" not in c and cache.charged_bytes == 3 * 257 + 100


@pytest.mark.parametrize(
    "operation",
    [
        lambda cache: cache.pop("b"),
        lambda cache: cache.__delitem__("b"),
        lambda cache: cache.__setitem__("b", {}),
        lambda cache: cache.popitem(last=False),  # "b" made the least recent first
        lambda cache: cache.clear(),
    ],
    ids=["pop", "del", "replaced", "popitem", "clear"],
)
def test_an_entry_leaving_takes_its_kept_value_and_its_charge_with_it(operation):
    cache = _three_entries(0)
    b = dict.get(cache, "b")
    cache.keep(b, "frame", "B", 1000)
    cache.move_to_end("a")
    cache.move_to_end("c")
    texts = cache.charged_bytes - 1000
    operation(cache)
    assert "frame" not in b
    assert cache.charged_bytes == sum(cache._charges.values()) <= texts


@pytest.mark.parametrize(
    "budget, size, entry_of_the_cache, kept",
    [
        (1000, 1001, True, False),  # larger than the whole budget
        (1000, 1000 - 3 * 257, True, True),
        (0, 10**9, True, True),  # no budget: nothing is let go
        (1000, 10, False, False),  # a dict that is no entry of the cache
    ],
)
def test_a_value_is_kept_only_in_an_entry_of_the_cache_and_within_the_budget(budget, size, entry_of_the_cache, kept):
    cache = _three_entries(budget)
    entry = dict.get(cache, "c") if entry_of_the_cache else {}
    entry["frame"] = "earlier"
    assert cache.keep(entry, "frame", "now", size) is kept
    assert entry.get("frame") == ("now" if kept else None)
    assert cache.charged_bytes == 3 * 257 + (size if kept else 0)
    assert list(cache) == ["a", "b", "c"]
