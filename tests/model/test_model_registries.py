"""Registries, dirty flags and the rule-evaluation scopes of a Model."""

import pytest

from kelvo_duckdb.model import Model, _DirtyAppendList, _DirtySetDict


@pytest.fixture
def bare():
    """A Model object whose constructor never ran: flags read their defaults."""
    model = Model.__new__(Model)
    model.settles = []
    model.flush_and_evaluate = lambda on_error="raise": model.settles.append(on_error)
    return model


def _registry(model, contents=None):
    registry = _DirtySetDict(model)
    for key, value in (contents or {}).items():
        registry.data[key] = value
    model._schema_dirty = False
    return registry


@pytest.mark.parametrize(
    "operation, marks",
    [
        (lambda r: r.__setitem__("a", 1), True),
        (lambda r: r.__setitem__("x", 0), True),  # same value still marks
        (lambda r: r.__delitem__("x"), True),
        (lambda r: r.pop("x", None), True),
        (lambda r: r.pop("absent", None), False),
        (lambda r: r.setdefault("x", 5), False),
        (lambda r: r.setdefault("new", 5), True),
        (lambda r: r.update({}), False),
        (lambda r: r.update({"a": 1, "b": 2}), True),
        (lambda r: r.clear(), True),
        (lambda r: r.get("x"), False),
        (lambda r: list(r.items()), False),
        (lambda r: "x" in r, False),
    ],
)
def test_dirty_set_dict_marks_on_writes_only(bare, operation, marks):
    registry = _registry(bare, {"x": 0})
    operation(registry)
    assert bare._schema_dirty is marks


def test_dirty_set_dict_failed_delete_marks_nothing(bare):
    registry = _registry(bare)
    with pytest.raises(KeyError):
        del registry["missing"]
    assert bare._schema_dirty is False


def test_dirty_set_dict_initial_contents_mark(bare):
    bare._schema_dirty = False
    _DirtySetDict(bare)
    assert bare._schema_dirty is False
    _DirtySetDict(bare, {"a": 1})
    assert bare._schema_dirty is True


@pytest.mark.parametrize(
    "operation, marks",
    [
        (lambda l: l.append(1), True),
        (lambda l: l.extend([1]), False),
        (lambda l: l.insert(0, 1), False),
        (lambda l: l.__setitem__(0, 1), False),
    ],
)
def test_dirty_append_list_marks_on_append_only(bare, operation, marks):
    rules = _DirtyAppendList(bare, ["r0"])
    bare._schema_dirty = False
    operation(rules)
    assert bare._schema_dirty is marks


def test_flag_defaults_and_storage(bare):
    assert bare.datalog_dirty is False and bare._schema_dirty is True
    bare._schema_dirty = 1
    assert bare._schema_dirty == 1 and bare.state.schema_dirty == 1


@pytest.mark.parametrize(
    "inside_rule_only, value, data_before, data_after",
    [
        (False, True, False, True),
        (True, True, False, False),
        (False, False, False, False),
        (True, False, True, True),
    ],
)
def test_datalog_dirty_setter_and_data_flag(bare, inside_rule_only, value, data_before, data_after):
    bare._datalog_data_dirty = data_before
    if inside_rule_only:
        with bare.rule_only_change():
            bare.datalog_dirty = value
    else:
        bare.datalog_dirty = value
    assert bare.datalog_dirty is value
    assert bare._datalog_data_dirty is data_after


def test_registry_properties(bare):
    bare._concepts = _DirtySetDict(bare, {"A": "a"})
    bare._requirements = []
    first, second = bare.concepts, bare.concepts
    assert first == second == ["a"] and first is not second
    first.append("x")
    assert bare.concepts == ["a"]
    assert bare.concept_index is bare._concepts and bare.requirements is bare._requirements
    bare._schema_dirty = False
    bare.concept_index["B"] = "b"
    assert bare._schema_dirty is True


# ----------------------------------------------------------------------
# Scopes
# ----------------------------------------------------------------------


def test_scopes_hand_out_the_model(bare):
    with bare.deferred_evaluation() as deferred, bare.rule_only_change() as rule_only:
        assert deferred is bare and rule_only is bare


def test_nested_deferred_blocks_settle_once_at_the_outer_end(bare):
    with bare.deferred_evaluation():
        with bare.deferred_evaluation():
            assert bare._deferring_evaluation is True
        assert bare.settles == [] and bare._deferring_evaluation is True
    assert bare.settles == ["raise"]
    assert bare._deferring_evaluation is False


def test_deferred_block_that_raises_restores_and_does_not_settle(bare):
    error = KeyError("boom")
    with pytest.raises(KeyError) as info:
        with bare.deferred_evaluation():
            raise error
    assert info.value is error
    assert bare._deferring_evaluation is False and bare.settles == []


def test_deferred_block_under_a_manual_flag_neither_settles_nor_clears(bare):
    bare._deferring_evaluation = True
    with bare.deferred_evaluation():
        pass
    assert bare._deferring_evaluation is True and bare.settles == []


def test_deferred_settle_runs_with_the_flag_already_cleared(bare):
    states = []
    bare.flush_and_evaluate = lambda on_error="raise": states.append(bare._deferring_evaluation)
    with bare.deferred_evaluation():
        pass
    assert states == [False]


def test_settle_error_propagates_after_the_flag_is_restored(bare):
    def failing(on_error="raise"):
        raise ValueError("rule failed")

    bare.flush_and_evaluate = failing
    with pytest.raises(ValueError, match="rule failed"):
        with bare.deferred_evaluation():
            pass
    assert bare._deferring_evaluation is False


def test_nested_rule_only_blocks_restore_in_order_even_on_error(bare):
    with bare.rule_only_change():
        with pytest.raises(RuntimeError):
            with bare.rule_only_change():
                raise RuntimeError("inner")
        assert bare._marking_rule_only is True
    assert bare._marking_rule_only is False
