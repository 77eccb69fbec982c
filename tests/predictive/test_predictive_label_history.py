"""Label-history settings and features, read back from a real database."""


import duckdb
import pytest

from kelvo_duckdb.reasoners.predictive.predictive_label_history import (
    LabelHistoryConfig,
    label_history_join_clauses_and_columns,
)
from kelvo_duckdb.types import Date, Float, String


@pytest.fixture
def visits(model):
    visit = model.Concept("Visit")
    visit.cust = model.Property(f"{visit} has {String:cust}")
    visit.day = model.Property(f"{visit} has {Date:day}")
    visit.label = model.Property(f"{visit} has {Float:label}")
    visit.note = model.Property(f"{visit} has {String:note}")
    return model, visit


def features(model, visit, config, rows, prefix="label_history"):
    model.con.execute("DELETE FROM visit")
    model.con.executemany("INSERT INTO visit (id, cust, day, label) VALUES (?, ?, ?, ?)", rows)
    joins, cols = label_history_join_clauses_and_columns(model, visit, config, "label", "day", "flat", prefix)
    sql = 'SELECT "flat"."id"' + "".join(", " + c for c in cols) + ' FROM (SELECT "id" FROM visit) AS "flat"\n'
    sql += "\n".join(joins) + ' ORDER BY "flat"."id"'
    cur = model.con.execute(sql)
    return [d[0] for d in cur.description], cur.fetchall()


@pytest.mark.parametrize(
    "horizon, rows, expected",
    [
        ("7 days",
         [("A", "k", "2024-01-01", 1), ("B", "k", "2024-01-05", 0), ("C", "k", "2024-01-10", None),
          ("D", "k", "2024-01-12", None)],
         [("A", 0, None), ("B", 0, None), ("C", 1, 1.0), ("D", 2, 0.5)]),
        ("0 seconds",
         [("A", "k", "2024-01-01", 1), ("B", "k", "2024-01-01", 0)],
         [("A", 1, 0.0), ("B", 1, 1.0)]),
        # NULL key or cutoff sees nothing; a labelled row with a NULL cutoff adds to no one.
        ("1 day",
         [("A", None, "2024-01-01", 1), ("B", "k", None, 1), ("C", "k", "2024-01-01", 1),
          ("D", "k", "2024-01-03", None), ("E", "k", None, None)],
         [("A", 0, None), ("B", 0, None), ("C", 0, None), ("D", 1, 1.0), ("E", 0, None)]),
    ],
)
def test_history_counts_and_means(visits, horizon, rows, expected):
    model, visit = visits
    names, got = features(model, visit, LabelHistoryConfig("cust", horizon), rows)
    assert names == ["id", "label_history_count", "label_history_mean"]
    assert got == expected


def test_key_equal_to_the_primary_key_never_sees_history(visits):
    model, visit = visits
    rows = [("A", "k", "2024-01-01", 1), ("B", "k", "2024-01-09", 1)]
    visit.vid = model.Property(f"{visit} has {String:id}")
    _, got = features(model, visit, LabelHistoryConfig("vid", "0 seconds"), rows)
    assert got == [("A", 0, None), ("B", 0, None)]


@pytest.mark.parametrize(
    "aggs, names",
    [(("mean",), ["id", "x_mean"]), ((), ["id"]), (("count", "count"), ["id", "x_count"])],
)
def test_aggs_choose_the_fragments(visits, aggs, names):
    model, visit = visits
    got_names, _ = features(model, visit, LabelHistoryConfig("cust", "1 day", aggs), [("A", "k", "2024-01-01", 1)], "x")
    assert got_names == names


@pytest.mark.parametrize(
    "args, message",
    [
        (("k", ""), "LabelHistoryConfig.resolution_horizon is mandatory -- no default."),
        (("k", "soon"), "LabelHistoryConfig.resolution_horizon 'soon' could not be parsed as a duration (e.g. '30 days')."),
        (("k", "1 day'"), "LabelHistoryConfig.resolution_horizon \"1 day'\" could not be parsed as a duration (e.g. '30 days')."),
        (("k", "-1 day"), "LabelHistoryConfig.resolution_horizon '-1 day' must not be NEGATIVE. A negative horizon moves "
         "the cutoff forward, so the history window would include labels from the row's own future -- the leak this "
         "parameter exists to avoid."),
        (("k", "7 days", ("sum", "max", "count")), "LabelHistoryConfig.aggs supports only ['count', 'mean'], got ['max', 'sum']."),
    ],
)
def test_config_refuses_bad_settings(args, message):
    with pytest.raises(ValueError) as err:
        LabelHistoryConfig(*args)
    assert str(err.value) == message
    if "parsed" in message:
        assert isinstance(err.value.__cause__, duckdb.ConversionException)


def test_config_accepts_zero_and_positive_horizons():
    assert LabelHistoryConfig("k", "0 seconds").aggs == ("count", "mean")
    assert LabelHistoryConfig("k", "7 days", ("mean", "count")) == LabelHistoryConfig("k", "7 days", ("mean", "count"))


@pytest.mark.parametrize(
    "key, target, cutoff, message",
    [
        ("nope", "label", "nope", "label_history: 'nope' is not a property on Visit."),
        ("cust", "label", "note", "label_history: cutoff_col 'note' is not a Date/DateTime property on Visit."),
        ("cust", "label", "missing", "label_history: cutoff_col 'missing' is not a Date/DateTime property on Visit."),
        ("cust", "churn", "day", "label_history: target property 'churn' must be a real, already-materialized column "
         "on Visit -- history features aggregate OTHER rows' own historical values of it, which only makes sense if "
         "it's actually stored there."),
    ],
)
def test_column_resolution_reports_the_first_problem(visits, key, target, cutoff, message):
    model, visit = visits
    with pytest.raises(ValueError) as err:
        label_history_join_clauses_and_columns(model, visit, LabelHistoryConfig(key, "1 day"), target, cutoff, "f", "p")
    assert str(err.value) == message
