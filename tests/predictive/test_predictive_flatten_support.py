"""The flatten support check: every sentence, the refused calls and the window probe."""


import duckdb
import pytest

from kelvo_duckdb.property import ForeignKey
from kelvo_duckdb.reasoners.predictive import predictive_flatten as pf
from kelvo_duckdb.reasoners.predictive.predictive_flatten import (
    FlattenError,
    build_flatten_sql,
    check_flatten_supported,
)
from kelvo_duckdb.relationship import JoinTable, Relationship
from kelvo_duckdb.types import Date, DateTime, Integer, String


def composite_root(m):
    return m.Concept("Acct", identify_by={"bank": Integer, "num": Integer}), {}


def root_with_bridge(m):
    root, tag = m.Concept("Root"), m.Concept("Tag")
    root.tagged = m.Relationship(f"{root} tagged {tag}", mapped_to=JoinTable("root_tags", "r", "t"))
    return root, {}


def root_targeted_by_bridge(m):
    root, other = m.Concept("Root"), m.Concept("Other")
    other.likes = m.Relationship(f"{other} likes {root}", mapped_to=JoinTable("likes_bridge", "o", "r"))
    return root, {}


def self_references(m):
    root = m.Concept("Root")
    root.boss = m.Property(f"{root} boss {root:boss}")
    root.mentees = Relationship(m, f"{root} mentors {root:mentee}", mapped_to=ForeignKey("mentor"), fk_on_source=False)
    root.other = m.Relationship(f"{root} knows {root:other}", mapped_to=JoinTable("knows_bridge", "a", "b"))
    return root, {}


def child_with_bridge(m):
    root, kid, tag = m.Concept("Root"), m.Concept("Kid"), m.Concept("Tag")
    kid.kids = m.Property(f"{kid} kids {root}")
    kid.tagged = m.Relationship(f"{kid} tagged {tag}", mapped_to=JoinTable("kid_tags", "k", "t"))
    return root, {}


def depth_two_problems(m):
    root = m.Concept("Root")
    kid = m.Concept("Kid", identify_by={"a": Integer, "b": Integer})
    kid.kids = m.Property(f"{kid} kids {root}")
    grand = m.Concept("Grand")
    grand.grands = m.Property(f"{grand} grands {kid}")
    pal = m.Concept("Pal")
    pal.pals = m.Property(f"{pal} pals {root}")
    pal.loop = Relationship(m, f"{pal} mentors {pal:loop}", mapped_to=ForeignKey("mentor"), fk_on_source=False)
    root.fav = m.Property(f"{root} fav {pal}")
    odd = m.Concept("Odd")
    odd.odds = m.Property(f"{odd} odds {pal}")
    odd.tagged = m.Relationship(f"{odd} tagged {grand}", mapped_to=JoinTable("odd_tags", "o", "g"))
    lone = m.Concept("Lone", identify_by={"a": Integer, "b": Integer})
    lone.lones = m.Property(f"{lone} lones {root}")
    return root, {"max_depth": 2}


def cutoff_problems(m):
    root = m.Concept("Root")
    root.name = m.Property(f"{root} has {String:name}")
    plain = m.Concept("Plain")
    plain.plains = m.Property(f"{plain} plains {root}")
    two = m.Concept("Two")
    two.twos = m.Property(f"{two} twos {root}")
    two.start = m.Property(f"{two} has {Date:start}")
    two.stop = m.Property(f"{two} has {DateTime:stop}")
    bad = m.Concept("Bad")
    bad.bads = m.Property(f"{bad} bads {root}")
    bad.label = m.Property(f"{bad} has {String:label}")
    fine = m.Concept("Fine")
    fine.fines = m.Property(f"{fine} fines {root}")
    for col in ("a", "b", "c"):
        setattr(fine, col, m.Property(f"{fine} has " + format(Date, col)))
    overrides = {"Bad": "label", "Fine": "b", "Nobody": "zzz"}
    return root, {"cutoff_col": "name", "child_time_cols": overrides}


def window_problems(m):
    return m.Concept("Root"), {"windows": ["30 days", "abc", "0 days", "-1 day", "30 days ", "it's", "2 Weeks", "2 weeks"]}


CASES = [
    (composite_root, ["Acct has a composite primary key (['bank', 'num']) -- flattening only supports a single-column PK."]),
    (root_with_bridge, ["Root itself has a many-to-many (JoinTable) relationship -- flattening only supports 1:N/N:1 schemas."]),
    (root_targeted_by_bridge, [
        "Root is the target of a many-to-many (JoinTable) relationship declared on another concept -- flattening "
        "only supports 1:N/N:1 schemas."]),
    (self_references, [
        "Root itself has a many-to-many (JoinTable) relationship -- flattening only supports 1:N/N:1 schemas.",
        "Root.boss is a self-referential FK (parent side).",
        "Root.mentee is a self-referential FK (child side).",
    ]),
    (child_with_bridge, [
        "Kid (a child of Root via kids) has a many-to-many (JoinTable) relationship -- flattening only supports "
        "1:N/N:1 schemas."]),
    (depth_two_problems, [
        "Kid (a child of Root via kids) has a composite primary key -- depth-2 rollup requires a single-column PK "
        "on the child.",
        "Pal.fav (a grandchild edge of Root via pals) points back to Root itself -- a depth-2 rollup cycle back to "
        "root is not supported.",
        "Odd (a grandchild of Root via pals.odds) has a many-to-many (JoinTable) relationship -- flattening only "
        "supports 1:N/N:1 schemas.",
        "Pal.loop is a self-referential FK (grandchild side, via Root.pals).",
    ]),
    (cutoff_problems, [
        "cutoff_col='name' is not a Date/DateTime property on Root.",
        "Plain (a child via plains) has no Date/DateTime column for cutoff-aware rollup -- pass "
        "child_time_cols={...} to name one, or omit cutoff_col.",
        "Two (a child via twos) has 2 Date/DateTime columns ['start', 'stop'] -- ambiguous for cutoff-aware "
        "rollup; pass child_time_cols={'Two': '<name>'} to disambiguate.",
        "child_time_cols override 'label' for Bad is not a Date/DateTime property on that concept.",
    ]),
    (window_problems, [
        "windows requires cutoff_col to also be set -- a lookback window is measured from the cutoff, and has no "
        "effect without one.",
        "windows entry 'abc' could not be parsed as a duration (e.g. '30 days').",
        "windows entry '0 days' must be a positive duration (e.g. '30 days') -- zero or negative durations are not "
        "supported.",
        "windows entry '-1 day' must be a positive duration (e.g. '30 days') -- zero or negative durations are not "
        "supported.",
        "windows entries '30 days' and '30 days ' give the same label '30days' in feature names -- pass each "
        "lookback duration once.",
        "windows entry \"it's\" could not be parsed as a duration (e.g. '30 days').",
        "windows entries '2 Weeks' and '2 weeks' give the same label '2weeks' in feature names -- pass each "
        "lookback duration once.",
    ]),
]


@pytest.mark.parametrize("make, expected", CASES, ids=[c[0].__name__ for c in CASES])
def test_every_reason_is_reported_in_order(model, make, expected):
    root, kwargs = make(model)
    assert check_flatten_supported(model, root, **kwargs) == expected
    with pytest.raises(FlattenError) as err:
        build_flatten_sql(model, root, **kwargs)
    assert str(err.value) == "; ".join(expected)


def test_supported_shapes_give_no_reason(model):
    root = model.Concept("Root")
    root.at = model.Property(f"{root} has {Date:at}")
    kid = model.Concept("Kid")
    kid.kids = model.Property(f"{kid} kids {root}")
    kid.when = model.Property(f"{kid} has {DateTime:when}")
    kid.also = model.Property(f"{kid} has {Date:also}")
    assert check_flatten_supported(model, root, max_depth=2, windows=[]) == []
    assert check_flatten_supported(
        model, root, cutoff_col="at", child_time_cols={"Kid": "when"}, windows=["30 days", "2 Weeks"]
    ) == []
    assert pf._resolve_child_time_column(kid, {"Kid": "also"}) == "also"
    assert pf._resolve_child_time_column(kid, None) == "when"


@pytest.mark.parametrize(
    "kwargs, text",
    [
        ({"max_depth": 0}, "predictive_flatten only supports max_depth=1 (direct parents + direct children) or "
         "max_depth=2 (also grandchildren, numeric rollup only) today; deeper multi-hop rollups are future work, not "
         "yet implemented."),
        ({"max_depth": 3}, "predictive_flatten only supports max_depth=1"),
        ({"max_depth": 2, "cutoff_col": "anything"}, "predictive_flatten does not yet support max_depth=2 together "
         "with cutoff_col -- cutoff-aware grandchild rollup is future work, not yet implemented."),
    ],
)
def test_refused_calls_raise(model, kwargs, text):
    root = model.Concept("Acct", identify_by={"bank": Integer, "num": Integer})
    with pytest.raises(NotImplementedError) as err:
        check_flatten_supported(model, root, **kwargs)
    assert str(err.value).startswith(text)


@pytest.mark.filterwarnings("ignore:sovra. the catalog registration")
def test_window_probe_reports_only_conversion_errors(model):
    root = model.Concept("Root")
    model.con.close()
    with pytest.raises(duckdb.Error) as err:
        check_flatten_supported(model, root, windows=["30 days"])
    assert not isinstance(err.value, duckdb.ConversionException)
