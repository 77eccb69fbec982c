"""The property transformer: the encodings of each property kind on Arrow tables
and on DataFrames (one table of cases run on both forms), transform against
fit_transform, the configuration JSON against the fitted state, the word hash,
and the nearest-neighbour fallback model."""

import datetime
import decimal
import hashlib
import importlib.util
import json
import math
import warnings

import duckdb
import numpy as np
import pandas as pd
import pyarrow as pa
import pytest

from kelvo_duckdb.concept import Concept
from kelvo_duckdb.reasoners.predictive import predictive_transformer as pt
from kelvo_duckdb.reasoners.predictive.predictive_transformer import (
    FallbackModel,
    PropertyTransformer,
    _djb2_hash_word,
    _text_hash_bucket,
    get_concept_name,
)
from kelvo_duckdb.types import Date, Float, Integer, String

FORMS = ["arrow", "frame"]


@pytest.fixture(scope="module")
def shop(sovra_extension_path):
    """A model with a Person and a Company concept; the properties are what the transformer names."""
    from kelvo_duckdb.model import Model

    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        m = Model()
    person = m.Concept("Person", identify_by={"pid": String})
    company = m.Concept("Company", identify_by={"cid": String})
    m.Property(f"{person} has {Float:score}")
    m.Property(f"{person} has {Integer:age}")
    m.Property(f"{person} has {String:kind}")
    m.Property(f"{person} has {Date:joined}")
    m.Property(f"{person} has {String:bio}")
    m.Property(f"{company} has {Integer:age}")
    yield person, company
    m.con.close()


def rows(form, **columns):
    """One concept's rows in the given form; None is a missing value."""
    if form == "arrow":
        return pa.table({name: pa.array(values) for name, values in columns.items()})
    return pd.DataFrame({name: pd.Series(values, dtype=object if _mixed(values) else None) for name, values in columns.items()})


def _mixed(values):
    return len({type(v) for v in values if v is not None}) > 1 or any(
        isinstance(v, (datetime.date, decimal.Decimal, bool)) for v in values
    )


# -- one table of cases, on both forms ------------------------------------------

THURSDAY = [1.5, 11 / 12, 30 / 31, 3 / 7]  # 2015-12-31 as year, month, day, day of week


@pytest.mark.parametrize("form", FORMS)
def test_numbers_are_standardised_with_missing_as_zero(shop, form):
    person, _ = shop
    t = PropertyTransformer(continuous=[person.score], integer=[person.age])
    m = t.fit_transform("Person", rows(form, score=[1.0, 2.0, 3.0, None], age=[7, 7, 7, 7]))
    mean, std = t.continuous_stats[("Person", "score")]
    assert (mean, std) == (1.5, 1.118033988749895)
    assert t.continuous_stats[("Person", "age")] == (7.0, 1.0)  # no spread: std recorded as 1.0
    # columns in key order: age, score
    assert m[:, 0].tolist() == [0.0] * 4
    assert m[:, 1].tolist() == pytest.approx(
        [-0.4472135954999579, 0.4472135954999579, 1.3416407864998738, -1.3416407864998738], abs=0, rel=1e-15
    )


@pytest.mark.parametrize("form", FORMS)
def test_categories_are_coded_in_code_point_order_and_unseen_values_get_zero(shop, form):
    person, _ = shop
    t = PropertyTransformer(category=[person.kind])
    fitted = t.fit_transform("Person", rows(form, kind=["b", "a", None, "b"]))
    assert fitted[:, 0].tolist() == [1, 0, 2, 1]
    assert fitted.dtype == np.int64
    assert t.category_maps[("Person", "kind")] == {"a": 0, "b": 1, "missing": 2}
    assert t.transform("Person", rows(form, kind=["c", "b", None, "Zeta"]))[:, 0].tolist() == [0, 1, 2, 0]
    t.fit_transform("Person", rows(form, kind=["alpha", "Zeta"]))
    assert t.category_maps[("Person", "kind")] == {"Zeta": 0, "alpha": 1}


@pytest.mark.parametrize("form", FORMS)
@pytest.mark.parametrize(
    "values",
    [[datetime.date(2015, 12, 31), None], ["2015-12-31", "not a date"],
     [datetime.datetime(2015, 12, 31, 23, 59), None], ["2015-12-31 23:59:00", ""]],
)
def test_dates_give_four_calendar_parts_and_unreadable_dates_give_zeros(shop, form, values):
    person, _ = shop
    t = PropertyTransformer(datetime=[person.joined])
    m = t.fit_transform("Person", rows(form, joined=values))
    year, month, day, dayofweek = THURSDAY
    assert m.tolist() == [[day, dayofweek, month, year], [0.0, 0.0, 0.0, 0.0]]  # joined_day, _dayofweek, _month, _year
    assert t.continuous_stats == {} and t.category_maps == {} and t.feature_keys["Person"][0] == "joined_day"


FRIDAY_2016 = [1.6, 0.0, 0.0, 4 / 7]  # 2016-01-01: year, month, day, day of week (Monday 0)


@pytest.mark.parametrize("form", FORMS)
def test_text_dates_with_mixed_utc_offsets_read_at_utc_and_infinity_is_unreadable(shop, form):
    person, _ = shop
    t = PropertyTransformer(datetime=[person.joined])
    texts = ["2015-12-31T23:30:00-05:00", "2016-01-01 02:00:00+05", "2016-01-01Z", "infinity", "20151231", "2015"]
    m = t.fit_transform("Person", rows(form, joined=texts))
    year, month, day, dayofweek = THURSDAY
    by_row = [[r[3], r[2], r[0], r[1]] for r in m.tolist()]  # back to year, month, day, day of week
    assert by_row[0] == pytest.approx(FRIDAY_2016)  # 2016-01-01 04:30 at UTC
    assert by_row[1] == pytest.approx([year, month, day, dayofweek])  # 2015-12-31 21:00 at UTC
    assert by_row[2] == [0.0, 0.0, 0.0, 0.0]  # no time, so no offset: unreadable
    assert by_row[3] == [0.0, 0.0, 0.0, 0.0]
    assert by_row[4] == pytest.approx([year, month, day, dayofweek])
    assert by_row[5] == pytest.approx([1.5, 0.0, 0.0, 3 / 7])  # 2015-01-01, a Thursday


def test_an_infinite_date_read_from_the_database_is_unreadable(shop):
    person, _ = shop
    con = duckdb.connect()
    con.execute("CREATE TABLE t AS SELECT * FROM (VALUES (DATE 'infinity'), (DATE '2015-12-31'), (DATE '-infinity')) v(joined)")
    # (A pandas frame cannot hold an infinite date: DuckDB refuses to make one.)
    for df in (con.sql("SELECT joined FROM t").to_arrow_table(),):
        m = PropertyTransformer(datetime=[person.joined]).fit_transform("Person", df)
        got = [[r[3], r[2], r[0], r[1]] for r in m.tolist()]
        assert got[0] == got[2] == [0.0] * 4 and got[1] == pytest.approx(THURSDAY)


@pytest.mark.parametrize("form", FORMS)
def test_hashed_text_counts_lower_cased_words_in_sixteen_buckets(shop, form):
    person, _ = shop
    t = PropertyTransformer(text=[person.bio])
    m = t.fit_transform("Person", rows(form, bio=["Hello   world  hello", None, ""]))
    order = ["bio_dim_" + str(i) for i in range(16)]
    order.sort()
    assert order[:4] == ["bio_dim_0", "bio_dim_1", "bio_dim_10", "bio_dim_11"]
    by_bucket = {int(key.rsplit("_", 1)[1]): m[:, col] for col, key in enumerate(order)}
    assert by_bucket[9].tolist() == [2.0, 0.0, 0.0] and by_bucket[13].tolist() == [1.0, 0.0, 0.0]
    assert m.sum() == 3.0
    assert (t.text_models[("Person", "bio")], t.text_dims[("Person", "bio")]) == ("hash_fallback", 16)
    # Unicode case and white space as str.lower() and str.split() see them (an em space splits).
    unicode_row = t.transform("Person", rows(form, bio=["ÉCOLE  école\u2003Ecole"]))[0]
    expected = dict.fromkeys(range(16), 0.0)
    for word in ("école", "école", "ecole"):
        expected[_text_hash_bucket(word, 16)] += 1.0
    assert unicode_row.tolist() == [expected[int(key.rsplit("_", 1)[1])] for key in order]


CAST_CASES = [
    ("BOOLEAN", "true", True),
    ("INTEGER", "5", 5),
    ("BIGINT", "-7", -7),
    ("DOUBLE", "5.0", 5.0),
    ("DOUBLE", "1e20", 1e20),
    ("DOUBLE", "0.1", 0.1),
    ("FLOAT", "0.1", np.float32(0.1)),
    ("FLOAT", "16777217", np.float32(16777217)),
    # DECIMAL and 128-bit integers read as their DOUBLE, which is all a frame read from the database holds.
    ("DECIMAL(5,2)", "1.5", decimal.Decimal("1.50")),
    ("DECIMAL(38,10)", "12345.25", decimal.Decimal("12345.2500000000")),
    ("HUGEINT", "5", decimal.Decimal("5")),
    ("HUGEINT", "100000000000000000000", decimal.Decimal("100000000000000000000")),
    ("DATE", "DATE '2015-12-31'", datetime.date(2015, 12, 31)),
    # An instant reads as its UTC time, whatever the session's time zone.
    ("TIMESTAMPTZ", "TIMESTAMPTZ '2015-12-31 01:02:03.5+05'",
     datetime.datetime(2015, 12, 31, 1, 2, 3, 500000, tzinfo=datetime.timezone(datetime.timedelta(hours=5)))),
    # An interval reads as whole days and the rest of a day, a month as 30 days: all a frame can hold.
    ("INTERVAL", "INTERVAL '14 months 36 hours 0.25 seconds'",
     datetime.timedelta(days=421, hours=12, microseconds=250000)),
    ("BLOB", "from_hex('00415C7F20FF')", b"\x00A\\\x7f \xff"),
    ("TIMESTAMP", "TIMESTAMP '2015-12-31 01:02:03.5'", datetime.datetime(2015, 12, 31, 1, 2, 3, 500000)),
    ("TIMESTAMP", "TIMESTAMP '0999-01-02 03:04:05'", datetime.datetime(999, 1, 2, 3, 4, 5)),
]


@pytest.mark.parametrize("sql_type,literal,value", CAST_CASES, ids=[c[0] + ":" + c[1] for c in CAST_CASES])
def test_non_text_categories_and_texts_take_duckdbs_cast_text(shop, sql_type, literal, value):
    person, _ = shop
    con = duckdb.connect()
    con.execute(f"CREATE TABLE t AS SELECT CAST({literal} AS {sql_type}) AS kind, CAST({literal} AS {sql_type}) AS bio")
    if sql_type.startswith(("DECIMAL", "HUGEINT")):
        (expected,) = con.execute("SELECT CAST(CAST(kind AS DOUBLE) AS VARCHAR) FROM t").fetchone()
    elif sql_type == "INTERVAL":
        expected = "421 days 12:00:00.25"
    elif sql_type == "TIMESTAMPTZ":
        (expected,) = con.execute("SELECT CAST(CAST(kind AT TIME ZONE 'UTC' AS TIMESTAMP) AS VARCHAR) FROM t").fetchone()
    else:
        (expected,) = con.execute("SELECT CAST(kind AS VARCHAR) FROM t").fetchone()
    inputs = {
        "arrow (read from the database)": con.cursor().sql("SELECT kind, bio FROM t").to_arrow_table(),
        "frame": pd.DataFrame({"kind": pd.Series([value], dtype=object), "bio": pd.Series([value], dtype=object)}),
    }
    if sql_type in ("BOOLEAN", "INTEGER", "BIGINT", "DOUBLE", "FLOAT", "DECIMAL(5,2)", "DECIMAL(38,10)", "HUGEINT",
                    "TIMESTAMPTZ", "INTERVAL", "BLOB"):
        inputs["frame (read from the database)"] = con.execute("SELECT kind, bio FROM t").df()
    for form, df in inputs.items():
        t = PropertyTransformer(category=[person.kind], text=[person.bio])
        t.fit_transform("Person", df)
        assert t.category_maps[("Person", "kind")] == {expected: 0}, form
        encoded = t.transform("Person", df)[0]  # bio_dim_0 ... bio_dim_9, then kind
        assert encoded[:16].tolist() == _hash_row(expected) and encoded[16] == 0, form


def _hash_row(text):
    counts = [0.0] * 16
    for word in text.lower().split():
        counts[_text_hash_bucket(word, 16)] += 1.0
    return [counts[int(key.rsplit("_", 1)[1])] for key in sorted("bio_dim_" + str(i) for i in range(16))]


# -- the word hash ----------------------------------------------------------------


@pytest.mark.parametrize(
    "word,hash_value,bucket",
    [("abc", 193485963, 11), ("é", 5857809, 1), ("straße", -1358799962, 6), ("", 5381, 5),
     ("?", 177636, 4), ("\ud800", 177636, 4), ("hello", 261238937, 9), ("world", 279393645, 13)],
)
def test_djb2_hash_and_bucket(word, hash_value, bucket):
    assert _djb2_hash_word(word) == hash_value
    assert _text_hash_bucket(word, 16) == bucket


def test_bucket_is_floored_and_long_words_wrap():
    assert _text_hash_bucket("straße", 10) == 8
    long_hash = _djb2_hash_word("x" * 10000)
    assert -(2**31) <= long_hash < 2**31


# -- the same row encodes the same on both forms ----------------------------------


def _mixed_rows(form):
    return rows(
        form,
        pid=["p1", "p2", "p3"],
        score=[0.5, None, 2.0],
        age=[30, 40, None],
        kind=["x", None, "y"],
        joined=[datetime.date(2020, 2, 29), None, datetime.date(1999, 1, 3)],
        bio=["Big  Red dog", None, "red"],
    )


def _all_kinds(shop, **kwargs):
    person, company = shop
    return PropertyTransformer(
        continuous=[person.score],
        integer=[person.age, company.age],
        category=[person.kind],
        datetime=[person.joined],
        text=[person.bio],
        **kwargs,
    )


def test_both_forms_and_transform_give_the_fitted_matrix(shop):
    matrices = {}
    for form in FORMS:
        t = _all_kinds(shop)
        fitted = t.fit_transform("Person", _mixed_rows(form))
        assert np.array_equal(t.transform("Person", _mixed_rows(form)), fitted)
        other = "frame" if form == "arrow" else "arrow"
        assert np.array_equal(t.transform("Person", _mixed_rows(other)), fitted)
        matrices[form] = (fitted, t.to_json())
    assert np.array_equal(matrices["arrow"][0], matrices["frame"][0])
    assert matrices["arrow"][1] == matrices["frame"][1]
    assert matrices["arrow"][0].shape == (3, 1 + 1 + 4 + 1 + 16)


def test_nan_in_a_float_column_counts_as_missing_on_both_forms(shop):
    person, _ = shop
    arrow = pa.table({"score": pa.array([1.0, float("nan"), 3.0], from_pandas=False), "kind": pa.array([1.5, float("nan"), None])})
    frame = pd.DataFrame({"score": [1.0, float("nan"), 3.0], "kind": [1.5, float("nan"), None]})
    assert arrow.column("score").null_count == 0
    results = []
    for df in (arrow, frame):
        t = PropertyTransformer(continuous=[person.score], category=[person.kind])
        results.append((t.fit_transform("Person", df).tolist(), t.to_json()))
        assert t.continuous_stats[("Person", "score")][0] == pytest.approx(4 / 3)
        assert t.category_maps[("Person", "kind")] == {"1.5": 0, "missing": 1}
    assert results[0] == results[1]


@pytest.mark.parametrize("form", FORMS)
def test_a_concept_without_rows_records_finite_state(shop, form):
    person, _ = shop
    t = PropertyTransformer(continuous=[person.score], category=[person.kind], text=[person.bio])
    empty = rows(form, score=pa.array([], pa.float64()) if form == "arrow" else [],
                 kind=pa.array([], pa.string()) if form == "arrow" else [],
                 bio=pa.array([], pa.string()) if form == "arrow" else [])
    assert t.fit_transform("Person", empty).shape == (0, 18)
    assert t.continuous_stats[("Person", "score")] == (0.0, 1.0)
    text = t.to_json()
    assert "NaN" not in text
    assert json.loads(text)["continuous_stats"] == {"Person.score": [0.0, 1.0]}


def test_nothing_to_encode_gives_one_zero_column(shop):
    person, _ = shop
    t = PropertyTransformer(continuous=[person.score])
    for form in FORMS:
        m = t.fit_transform("Company", rows(form, score=[1.0, 2.0]))
        assert m.tolist() == [[0.0], [0.0]] and m.dtype == np.float64
    assert t.continuous_stats == {} and t.feature_keys == {"Company": []}
    assert PropertyTransformer().transform("Person", rows("frame", score=[])).shape == (0, 1)


# -- transform keeps the fitted layout --------------------------------------------


@pytest.mark.parametrize("form", FORMS)
def test_transform_zero_fills_an_absent_fitted_column_and_ignores_unfitted_ones(shop, form):
    person, _ = shop
    t = PropertyTransformer(continuous=[person.score], category=[person.kind], datetime=[person.joined])
    t.fit_transform("Person", rows(form, score=[1.0, 3.0], kind=["a", "b"]))  # no joined column at fit
    assert t.feature_keys["Person"] == ["kind", "score"]
    with pytest.warns(UserWarning, match=r"^sovra: PropertyTransformer.transform\('Person'\).*score") as caught:
        m = t.transform("Person", rows(form, kind=["b", "a"], joined=[datetime.date(2015, 12, 31), None]))
    assert caught[0].filename == __file__
    assert m.tolist() == [[1.0, 0.0], [0.0, 0.0]]
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        assert t.transform("Person", rows(form, score=[3.0], kind=["b"])).tolist() == [[1.0, 1.0]]


def test_an_unfitted_concept_follows_the_rows(shop):
    person, _ = shop
    t = PropertyTransformer(continuous=[person.score], category=[person.kind], text=[person.bio])
    m = t.transform("Person", rows("frame", score=[2.0], kind=["q"], bio=["words"]))
    assert m.tolist() == [[0, 2.0]]  # kind all 0, score unstandardised, text without encoder adds nothing


def test_refitting_replaces_only_the_refitted_state(shop):
    person, company = shop
    t = PropertyTransformer(continuous=[person.age, company.age], category=[person.kind])
    t.fit_transform("Person", rows("frame", age=[1, 3], kind=["a", "b"]))
    t.fit_transform("Company", rows("frame", age=[10, 10]))
    t.fit_transform("Person", rows("frame", age=[5, 5]))
    assert t.continuous_stats == {("Person", "age"): (5.0, 1.0), ("Company", "age"): (10.0, 1.0)}
    assert t.category_maps == {("Person", "kind"): {"a": 0, "b": 1}}


def test_a_property_listed_as_number_and_category_gives_one_code_column(shop):
    person, _ = shop
    t = PropertyTransformer(continuous=[person.score], category=[person.score])
    m = t.fit_transform("Person", rows("frame", score=[2.0, 1.0]))
    assert m.tolist() == [[1], [0]]
    assert ("Person", "score") in t.continuous_stats and ("Person", "score") in t.category_maps


# -- sentence encoder -------------------------------------------------------------


class _WordEncoder:
    """A small deterministic sentence encoder: 5 md5 buckets of the words."""

    width = 5
    loaded = []

    def __init__(self, name):
        _WordEncoder.loaded.append(name)

    def encode(self, texts):
        vectors = []
        for text in texts:
            vector = np.zeros(self.width, dtype=np.float32)
            for word in text.split():
                vector[int(hashlib.md5(word.encode()).hexdigest(), 16) % self.width] += 1.0
            vectors.append(vector)
        return np.asarray(vectors)


@pytest.fixture
def encoder(monkeypatch):
    monkeypatch.setitem(pt.__dict__, "SentenceTransformer", _WordEncoder)
    monkeypatch.setitem(pt.__dict__, "HAS_SENTENCE_TRANSFORMERS", True)
    _WordEncoder.loaded = []
    return _WordEncoder


@pytest.mark.parametrize("form", FORMS)
def test_sentence_encoder_embeds_each_text_column(shop, encoder, form):
    person, _ = shop
    t = PropertyTransformer(text=[person.bio], text_encoding="sentence_transformer")
    texts = ["a b c", None, "b"]
    m = t.fit_transform("Person", rows(form, bio=texts))
    assert encoder.loaded == ["all-MiniLM-L6-v2"]
    assert t.text_dims[("Person", "bio")] == 5 and isinstance(t.text_models[("Person", "bio")], encoder)
    expected = encoder("x").encode(["a b c", "", "b"])
    assert np.array_equal(m, expected) and m.dtype == np.float32
    assert np.array_equal(t.transform("Person", rows(form, bio=texts)), m)
    unfitted = PropertyTransformer(text=[person.bio], text_encoding="sentence_transformer")
    assert unfitted.fit_transform("Person", rows("frame", bio=[])).shape == (0, 5)
    assert unfitted.text_dims == {("Person", "bio"): 5}
    assert json.loads(t.to_json())["text_dims"] == {"Person.bio": 5}


HUB_TEXTS = ["plays the violin in an orchestra", None, "a cellist who performs concertos", "repairs diesel truck engines"]


@pytest.mark.parametrize("form", FORMS)
def test_the_hub_sentence_encoder_embeds_a_text_column(shop, form):
    """The default encoder, loaded by name from the model hub: one vector per row as the encoder itself gives
    it (a missing text as the empty one), near for texts of one meaning, the same layout on transform."""
    from sentence_transformers import SentenceTransformer

    person, _ = shop
    t = PropertyTransformer(text=[person.bio], text_encoding="sentence_transformer")
    m = t.fit_transform("Person", rows(form, bio=HUB_TEXTS))
    direct = SentenceTransformer("all-MiniLM-L6-v2").encode([text or "" for text in HUB_TEXTS])
    assert m.shape == (4, 384) and t.text_dims == {("Person", "bio"): 384}
    # Columns in the order of their feature names: bio_dim_0, bio_dim_1, bio_dim_10, bio_dim_100, ...
    by_name = sorted(range(384), key=lambda i: "bio_dim_" + str(i))
    assert np.allclose(m, direct[:, by_name], atol=1e-5)

    def cosine(a, b):
        return float(a @ b / (np.linalg.norm(a) * np.linalg.norm(b)))

    assert cosine(m[0], m[2]) > cosine(m[0], m[3]) + 0.2
    assert np.allclose(t.transform("Person", rows(form, bio=HUB_TEXTS[::-1])), m[::-1], atol=1e-5)
    assert json.loads(t.to_json())["text_dims"] == {"Person.bio": 384}


def test_construction_checks(shop, monkeypatch):
    with pytest.raises(ValueError) as bad:
        PropertyTransformer(text_encoding="Hash")
    assert str(bad.value) == (
        "PropertyTransformer text_encoding must be one of ['hash', 'sentence_transformer'], got 'Hash'"
    )
    monkeypatch.setitem(pt.__dict__, "HAS_SENTENCE_TRANSFORMERS", False)
    with pytest.raises(RuntimeError, match=r"requires the `sentence-transformers` package .* at construction"):
        PropertyTransformer(None, None, None, None, None, None, None, "sentence_transformer")
    t = PropertyTransformer()
    assert (t.category, t.text_encoding, t.time_col, t.category_maps) == ([], "hash", None, {})
    given = [shop[0].score]
    assert PropertyTransformer(continuous=given).continuous is given


def test_module_bindings_of_the_optional_packages():
    assert pt.pa is pa
    present = importlib.util.find_spec("sentence_transformers") is not None
    assert pt.HAS_SENTENCE_TRANSFORMERS is present and ("SentenceTransformer" in pt.__dict__) is present
    assert pt._TEXT_ENCODINGS == frozenset({"hash", "sentence_transformer"})


def test_get_concept_name(shop):
    person, _ = shop
    assert get_concept_name(person) == "Person"
    assert get_concept_name(person.ref("p")) == "Person"
    assert get_concept_name(person.score.concept_ref) == "Person"
    assert get_concept_name(None) is None


# -- the configuration JSON -------------------------------------------------------


def test_to_json_writes_the_fitted_state(shop):
    person, company = shop
    model = person.model
    item = Concept(model, "shop.Item", sync=False)  # package-made concepts may carry dots
    model.Property("{Concept:shop.Item} has {Primitive:Integer:age}")
    t = PropertyTransformer(
        category=[person.kind, person.age],
        continuous=[person.age, person.score, company.age, item.age],
        integer=[person.score, company.age],
        datetime=[person.kind, person.joined, person.joined],
        text=[person.bio, person.bio],
    )
    t.fit_transform("Person", rows("frame", age=[1, 2], score=[0.5, 1.0], kind=["é\n", "b"], bio=["x", "y"]))
    t.fit_transform("Company", rows("frame", age=[10, 30]))
    t.fit_transform("shop.Item", rows("frame", age=[4, 4]))
    text = t.to_json()
    assert text.isascii() and "\n" not in text
    assert text.startswith('{"category": ["kind", "age"], "continuous": ["score"], "datetime": ["kind", "joined"], '
                           '"integer": [], "text": ["bio"], "category_maps": {')
    assert '"Person.kind": {"b": 0, "\\u00e9\\n": 1}' in text
    config = json.loads(text)
    assert list(config) == ["category", "continuous", "datetime", "integer", "text",
                            "category_maps", "continuous_stats", "text_dims"]
    assert config["category_maps"] == {"Person.kind": {"b": 0, "é\n": 1}, "Person.age": {"1": 0, "2": 1}}
    assert config["continuous_stats"] == {
        "Person.age": [1.5, 0.5], "Person.score": [0.75, 0.25], "Company.age": [20.0, 10.0], "shop.Item.age": [4.0, 1.0],
    }
    assert config["text_dims"] == {"Person.bio": 16}
    assert '"shop.Item.age": [4.0, 1.0]' in text
    assert t.to_json() == text


def test_to_json_of_an_unfitted_transformer_and_non_finite_numbers(shop):
    person, _ = shop
    t = PropertyTransformer(continuous=["age", person.score], integer=["age", "n"])
    assert t.to_json() == ('{"category": [], "continuous": ["age", "score"], "datetime": [], "integer": ["n"], '
                           '"text": [], "category_maps": {}, "continuous_stats": {}, "text_dims": {}}')
    t = PropertyTransformer(continuous=[person.score])
    with np.errstate(over="ignore"):
        t.fit_transform("Person", rows("frame", score=[1e308, -1e308, 1e308]))
    assert '"Person.score": [3.333333333333333e+307, Infinity]' in t.to_json()


# -- the fallback model -----------------------------------------------------------


def test_fallback_model_nearest_label_and_similarity_weights():
    model = FallbackModel("binary_classification")
    assert (model.task_type, model.train_X, model.train_y, model.is_fit) == ("binary_classification", None, None, False)
    for call in (model.predict, model.predict_proba):
        with pytest.raises(RuntimeError, match=r"^FallbackModel was never fit -- the training split was empty"):
            call(np.zeros((1, 2)))
    X = np.array([[0.0, 0.0], [3.0, 4.0], [0.0, 0.0]])
    y = np.array([1, 0, 0])
    assert model.fit(X, y) is None and model.train_X is X and model.train_y is y and model.is_fit
    queries = np.array([[0.0, 0.0], [3.0, 3.0], [1e6, 1e6]])
    assert model.predict(queries).tolist() == [1, 0, 0]  # tie between rows 0 and 2: the earlier wins
    near = [1.0, math.exp(-5.0), 1.0]
    p0 = near[0] / sum(near)
    d = [math.hypot(3, 3), 1.0, math.hypot(3, 3)]
    s = [math.exp(-v) for v in d]
    p1 = s[0] / sum(s)
    expected = [[1 - p0, p0], [1 - p1, p1], [2 / 3, 1 / 3]]  # the far query underflows: uniform weights
    assert np.allclose(model.predict_proba(queries), expected, rtol=1e-12, atol=0)
    assert model.predict(np.zeros((0, 2))).shape == (0,) and model.predict_proba(np.zeros((0, 2))).shape == (0,)


@pytest.mark.parametrize(
    "labels,expected_p",
    [([1], 1.0), ([0], 0.0), ([2], 0.0), ([1.5], 1.0), ([0.5], 0.0), ([True], 1.0), (["1"], 1.0)],
)
def test_fallback_model_single_row_probabilities(labels, expected_p):
    model = FallbackModel("regression")
    model.fit(np.array([[0.0]]), labels)
    assert model.predict_proba(np.array([[100.0]])).tolist() == [[1.0 - expected_p, expected_p]]
    assert model.predict(np.array([[5.0]])).tolist() == labels


def test_fallback_model_with_no_training_rows_and_nan_distances():
    model = FallbackModel("binary_classification")
    model.fit(np.zeros((0, 2)), np.array([]))
    assert model.predict_proba(np.array([[1.0, 1.0]])).tolist() == [[1.0, 0.0]]
    with pytest.raises(ValueError):
        model.predict(np.array([[1.0, 1.0]]))
    model.fit(np.array([[1.0, np.nan], [1.0, 1.0], [np.nan, 0.0]]), np.array([0, 1, 1]))
    assert model.predict(np.array([[1.0, 1.0]])).tolist() == [0]
    assert np.allclose(model.predict_proba(np.array([[1.0, 1.0]])), [[1 / 3, 2 / 3]], rtol=1e-12, atol=0)
