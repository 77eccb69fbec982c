"""The property transformer: a concept's properties as one numeric feature matrix.

``PropertyTransformer`` names the properties to use in five kind lists and
encodes each concept's rows into a matrix with one row per input row and one
column per feature key, the keys in ascending code-point order:

- continuous and integer properties: ``<prop>``, standardised by the mean and
  the population standard deviation recorded at fit (a deviation of 0 is
  recorded as 1.0; a concept with no rows records mean 0.0 and std 1.0);
- category properties: ``<prop>``, the code of the value's text, codes
  numbering the sorted distinct texts of the fit from 0; a text not seen at
  fit gets code 0;
- date properties: ``<prop>_year``, ``_month``, ``_day``, ``_dayofweek`` =
  (year - 2000) / 10, (month - 1) / 12, (day - 1) / 31, weekday / 7 with
  Monday 0; a missing or unreadable date gives 0.0 in all four;
- text properties: ``<prop>_dim_<i>``, a sentence encoder's vector, or 16
  word-count buckets under the "hash" encoding.

Values are read the same way whether the rows arrive as an Arrow table or as
a pandas DataFrame, so a row encodes the same whatever form it arrives in:

- Missing values are filled before anything is converted: a number becomes
  0.0, a category the text "missing", a text the empty text. A NaN in a
  floating-point column counts as missing on both forms.
- A category or text value that is not text takes the text that DuckDB's
  ``CAST(v AS VARCHAR)`` gives it, which is what the in-database inference
  reads from the table: ``true``/``false`` for booleans, ``5`` for integers,
  the shortest round-trip form for doubles (``5.0``, ``1e+20``) and for
  single-precision floats (``0.1``), ``2015-12-31`` for dates,
  ``2015-12-31 01:02:03.5`` for timestamps (fraction without trailing zeros),
  decimals with their scale. Other kinds use their host text form. A
  DataFrame cannot tell a DATE column from a TIMESTAMP one (both arrive as
  date-times); rows read from a database keep that distinction only as an
  Arrow table.
- Text dates are read as ISO 8601 dates or date-times; anything else counts
  as unreadable.
- Hashing lower-cases a text with ``str.lower()`` and splits it into words
  with ``str.split()`` (runs of Unicode white space); each word lands in
  bucket ``_text_hash_bucket(word, 16)``.

Fitting records, per (concept name, property name), the category map, the
number statistics and the text encoder and width, and per concept the list of
feature keys it produced. ``transform`` encodes new rows of a fitted concept
into exactly that key list: a fitted column missing from the rows is filled
with 0.0 (with a warning), a column that was not fitted adds nothing.

``to_json()`` writes the fitted state as the configuration from which the
extension's in-database inference rebuilds the same features.
"""

import datetime
import decimal
import json
import warnings
from typing import Any, Optional, Sequence

import duckdb
import numpy as np
import pandas as pd

from kelvo_duckdb.reasoners.predictive.predictive_reading import calendar_parts_sql, date_read_sql

try:
    import pyarrow as pa
except ImportError:
    pa = None

try:
    from sentence_transformers import SentenceTransformer

    HAS_SENTENCE_TRANSFORMERS = True
except ImportError:
    HAS_SENTENCE_TRANSFORMERS = False

_TEXT_ENCODINGS = frozenset({"sentence_transformer", "hash"})

# Shared by fit_transform and transform.
_ENCODER_MODEL = "all-MiniLM-L6-v2"
_HASH_MARKER = "hash_fallback"
_HASH_BUCKETS = 16
_MISSING_CATEGORY = "missing"
_MISSING_TEXT = ""
_DAY_MICROS = 86_400_000_000


def get_concept_name(concept_ref):
    """The name of the concept behind a concept or concept reference, or None."""
    if hasattr(concept_ref, "concept"):
        return concept_ref.concept._concept_name
    if hasattr(concept_ref, "_concept_name"):
        return concept_ref._concept_name
    if hasattr(concept_ref, "name"):
        return concept_ref.name
    return None


def _djb2_hash_word(word):
    """The djb2 hash of ``word``'s UTF-8 bytes, each read as a signed char, as a signed 32-bit integer.

    A code point UTF-8 cannot encode (an unpaired surrogate) counts as "?".
    The in-database inference hashes words the same way, bit for bit.
    """
    h = 5381
    for byte in word.encode("utf-8", "replace"):
        signed = byte - 256 if byte >= 128 else byte
        h = (h * 33 + signed) & 0xFFFFFFFF
    return h - 0x100000000 if h >= 0x80000000 else h


def _text_hash_bucket(word, vocab_size):
    """The bucket of ``word`` among ``vocab_size``: the hash modulo the size, floored (never negative)."""
    return _djb2_hash_word(word) % vocab_size


# -- reading values ------------------------------------------------------------


def _is_missing(value):
    if value is None or value is pd.NA or value is pd.NaT:
        return True
    if isinstance(value, (float, np.floating)):
        return bool(np.isnan(value))
    if isinstance(value, (np.datetime64, np.timedelta64)):
        return bool(np.isnat(value))
    return False


def _fraction(microsecond, nanosecond=0):
    digits = f"{microsecond:06d}" + (f"{nanosecond:03d}" if nanosecond else "")
    digits = digits.rstrip("0")
    return "." + digits if digits else ""


def _cast_text(value, single_precision=False):
    """The text DuckDB's ``CAST(value AS VARCHAR)`` gives a value of the value's kind."""
    if isinstance(value, str):
        return value
    if isinstance(value, (bool, np.bool_)):
        return "true" if value else "false"
    if isinstance(value, (int, np.integer)):
        return str(int(value))
    if isinstance(value, np.float32) or (single_precision and isinstance(value, (float, np.floating))):
        # The shortest digits that identify the single-precision value, laid out like a double.
        return repr(float(np.format_float_scientific(np.float32(value), unique=True)))
    if isinstance(value, (float, np.floating)):
        return repr(float(value))
    if isinstance(value, decimal.Decimal):
        # DECIMAL and 128-bit integers read as their DOUBLE: a pandas frame holds them as floats.
        return repr(float(value))
    if isinstance(value, (bytes, bytearray, memoryview)):
        return _blob_text(bytes(value))
    if isinstance(value, datetime.timedelta):
        return _interval_text((value.days * 86_400 + value.seconds) * 1_000_000 + value.microseconds)
    if _is_month_day_nano(value):
        return _interval_text((value.months * 30 + value.days) * _DAY_MICROS + int(value.nanoseconds) // 1000)
    if isinstance(value, datetime.datetime) and value.tzinfo is not None:
        # An instant reads as its UTC time: the database's text of it would follow the session's zone.
        stamp = pd.Timestamp(value).tz_convert("UTC").tz_localize(None)
        return _cast_text(stamp, single_precision)
    if isinstance(value, datetime.datetime):
        return (
            f"{value.year:04d}-{value.month:02d}-{value.day:02d} "
            f"{value.hour:02d}:{value.minute:02d}:{value.second:02d}"
            + _fraction(value.microsecond, getattr(value, "nanosecond", 0))
        )
    if isinstance(value, datetime.date):
        return f"{value.year:04d}-{value.month:02d}-{value.day:02d}"
    if isinstance(value, datetime.time):
        return f"{value.hour:02d}:{value.minute:02d}:{value.second:02d}" + _fraction(value.microsecond)
    return str(value)


def _blob_text(data):
    """DuckDB's text of a BLOB: printable ASCII as it stands, every other byte and the backslash as \\xHH."""
    return "".join(
        chr(b) if 0x20 <= b <= 0x7E and b != 0x5C else "\\x%02X" % b for b in data
    )


def _is_month_day_nano(value):
    return all(hasattr(value, name) for name in ("months", "days", "nanoseconds"))


def _interval_text(total_micros):
    """The text of an INTERVAL of ``total_micros`` (a month counted as 30 days), as a pandas frame holds it.

    Whole days, then the rest of the day as hh:mm:ss, the way DuckDB writes
    such an interval ("1 day 12:00:00"); a frame cannot keep an interval's
    months apart from its days, so neither does an Arrow table or the database.
    """
    days, micros = divmod(int(total_micros), _DAY_MICROS)
    text = (str(days) + " day" + ("" if abs(days) == 1 else "s")) if days else ""
    if micros or not text:
        hours, micros = divmod(micros, 3_600_000_000)
        minutes, micros = divmod(micros, 60_000_000)
        seconds, micros = divmod(micros, 1_000_000)
        text = (text + " " if text else "") + "%02d:%02d:%02d" % (hours, minutes, seconds) + _fraction(micros)
    return text


def _texts(values, missing, single_precision):
    return [missing if _is_missing(v) else _cast_text(v, single_precision) for v in values]


class _Rows:
    """One concept's rows, read the same way from an Arrow table or a pandas DataFrame."""

    def __init__(self, df):
        self.df = df
        self.arrow = pa is not None and isinstance(df, pa.Table)
        if self.arrow:
            self.count = df.num_rows
            self.columns = set(df.column_names)
        else:
            self.count = len(df)
            self.columns = set(df.columns)

    def __contains__(self, name):
        return name in self.columns

    def numbers(self, name):
        """The column as 64-bit floats, missing values and NaN as 0.0."""
        if self.arrow:
            import pyarrow.compute as pc

            column = pc.fill_null(pc.cast(self.df.column(name), pa.float64(), safe=False), 0.0)
            values = np.asarray(column.to_numpy(), dtype=np.float64)
        else:
            values = pd.to_numeric(self.df[name], errors="coerce").astype("float64").to_numpy()
        return np.where(np.isnan(values), 0.0, values)

    def texts(self, name, missing):
        """The column as texts: missing values as ``missing``, other values as DuckDB casts them."""
        if self.arrow:
            column = self.df.column(name)
            single = pa.types.is_float32(column.type) or pa.types.is_float16(column.type)
            return _texts(column.to_pylist(), missing, single)
        series = self.df[name]
        single = pd.api.types.is_float_dtype(series.dtype) and series.dtype.itemsize < 8
        return _texts(series.tolist(), missing, single)

    def calendar_parts(self, name):
        """Year, month, day and weekday (Monday 0) of the column's dates; NaN where missing or unreadable.

        DuckDB reads the column, through the expression the in-database
        inference uses, so every form of a date (DATE, TIMESTAMP, with a time
        zone, ISO text) reads the same on every route.
        """
        column = self.df.column(name) if self.arrow else self.df[name]
        if self.count == 0:
            return [np.zeros(0, dtype=np.float64) for _ in range(4)]
        try:
            return _duckdb_calendar_parts(column, self.arrow)
        except duckdb.Error:
            # A column DuckDB cannot scan as one type (mixed Python objects): read each value's text.
            texts = _texts(column.to_pylist() if self.arrow else column.tolist(), None, False)
            return _duckdb_calendar_parts(pd.Series(texts, dtype=object), False)


def _duckdb_calendar_parts(column, arrow):
    frame = pa.table({"v": column}) if arrow else pd.DataFrame({"v": pd.Series(column).reset_index(drop=True)})
    con = duckdb.connect()
    try:
        con.register("sovra_calendar_rows", frame)
        sql_type = con.execute("DESCRIBE sovra_calendar_rows").fetchall()[0][1]
        stamp = date_read_sql('"v"', sql_type)
        rows = con.execute(
            "SELECT " + ", ".join(calendar_parts_sql(stamp)) + " FROM sovra_calendar_rows"
        ).fetchnumpy()
    finally:
        con.close()
    parts = []
    for key in rows:
        values = rows[key]
        mask = np.ma.getmaskarray(values) if isinstance(values, np.ma.MaskedArray) else None
        data = np.asarray(np.ma.getdata(values), dtype=np.float64)
        if mask is not None:
            data = np.where(mask, np.nan, data)
        parts.append(data)
    return parts


def _calendar_features(name, parts):
    def part(values, fill):
        return np.where(np.isnan(values), fill, values)

    year, month, day, weekday = parts
    return {
        name + "_year": (part(year, 2000) - 2000) / 10.0,
        name + "_month": (part(month, 1) - 1) / 12.0,
        name + "_day": (part(day, 1) - 1) / 31.0,
        name + "_dayofweek": part(weekday, 0) / 7.0,
    }


def _hashed_words(texts):
    counts = np.zeros((len(texts), _HASH_BUCKETS), dtype=np.float64)
    for row, text in enumerate(texts):
        for word in text.lower().split():
            counts[row, _text_hash_bucket(word, _HASH_BUCKETS)] += 1.0
    return counts


def _encoder_width(encoder):
    """The width of ``encoder``'s vectors, asked with one empty text (for a column without rows)."""
    return int(np.asarray(encoder.encode([_MISSING_TEXT])).shape[1])


class PropertyTransformer:
    """Encodes concept properties into numeric feature matrices.

    Parameters
    ----------
    category, continuous, datetime, integer, text : list of property references
        The properties of each kind, for any number of concepts (for example
        ``continuous=[Person.age, Company.age]``).
    drop, time_col
        Kept as given; not used by the encoding.
    text_encoding : str
        "hash" (16 word-count buckets, the default) or "sentence_transformer"
        (the "all-MiniLM-L6-v2" encoder; needs the sentence-transformers package).
    """

    def __init__(
        self,
        category: Optional[Sequence[Any]] = None,
        continuous: Optional[Sequence[Any]] = None,
        datetime: Optional[Sequence[Any]] = None,
        integer: Optional[Sequence[Any]] = None,
        text: Optional[Sequence[Any]] = None,
        drop: Optional[Sequence[Any]] = None,
        time_col: Any = None,
        text_encoding: str = "hash",
    ) -> None:
        self.category = category if category else []
        self.continuous = continuous if continuous else []
        self.datetime = datetime if datetime else []
        self.integer = integer if integer else []
        self.text = text if text else []
        self.drop = drop if drop else []
        if not isinstance(text_encoding, str) or text_encoding not in _TEXT_ENCODINGS:
            raise ValueError(
                "PropertyTransformer text_encoding must be one of " + repr(sorted(_TEXT_ENCODINGS))
                + ", got " + repr(text_encoding)
            )
        if text_encoding == "sentence_transformer" and not HAS_SENTENCE_TRANSFORMERS:
            raise RuntimeError(
                "PropertyTransformer(text_encoding='sentence_transformer') requires the "
                '`sentence-transformers` package (pip install "tolq-sovra[gnn]" or "tolq-sovra[nlq]", '
                "or pip install sentence-transformers directly) -- fails here, at construction, "
                "rather than partway through fit_transform()."
            )
        self.text_encoding = text_encoding
        self.time_col = time_col
        self.category_maps = {}
        self.continuous_stats = {}
        self.text_models = {}
        self.text_dims = {}
        # Concept name to the sorted feature keys its last fit produced.
        self.feature_keys = {}

    def to_json(self) -> str:
        """The fitted configuration as JSON text, read by the extension's in-database inference.

        One object with eight members, in this order: "category",
        "continuous", "datetime", "integer", "text" (property names; a name
        under "category" is left out of "continuous" and "integer", a name
        under "continuous" out of "integer"), "category_maps" (text to code),
        "continuous_stats" ([mean, std]) and "text_dims" (width), the three
        maps keyed "<concept>.<property>" (split at the last full stop) and
        holding every concept ever fitted. A category text absent from its map
        encodes as code 0. Pure ASCII, separators ", " and ": ", floats in
        their shortest round-trip form, non-finite numbers as bare NaN,
        Infinity and -Infinity.
        """

        def _unique(props, claimed=None):
            names = []
            for entry in props:
                name = getattr(entry, "name", entry)
                if name in names or (claimed is not None and name in claimed):
                    continue
                names.append(name)
            return names

        category = _unique(self.category)
        continuous = _unique(self.continuous, claimed=set(category))
        integer = _unique(self.integer, claimed=set(category) | set(continuous))
        config = {
            "category": [str(name) for name in category],
            "continuous": [str(name) for name in continuous],
            "datetime": [str(name) for name in _unique(self.datetime)],
            "integer": [str(name) for name in integer],
            "text": [str(name) for name in _unique(self.text)],
            "category_maps": {
                _state_key(pair): {str(text): int(code) for text, code in codes.items()}
                for pair, codes in self.category_maps.items()
            },
            "continuous_stats": {
                _state_key(pair): [float(mean), float(std)] for pair, (mean, std) in self.continuous_stats.items()
            },
            "text_dims": {_state_key(pair): int(width) for pair, width in self.text_dims.items()},
        }
        return json.dumps(config)

    def fit_transform(self, concept_name: str, df: "pd.DataFrame") -> "np.ndarray":
        """Fit the encoding of ``concept_name``'s properties on ``df`` and return the rows' matrix.

        ``df`` is an Arrow table or a pandas DataFrame whose columns are named
        after the properties. Replaces the fitted state of the properties it
        encodes; a concept without encodable properties gives one column of zeros.
        """
        return self._encode(concept_name, df, fit=True)

    def transform(self, concept_name: str, df: "pd.DataFrame") -> "np.ndarray":
        """Encode ``df`` with the state fitted for ``concept_name``; changes nothing.

        For a fitted concept the columns are exactly the fitted feature keys.
        """
        return self._encode(concept_name, df, fit=False)

    # -- encoding ------------------------------------------------------------

    def _selected(self, props, concept_name, rows):
        for entry in props:
            if get_concept_name(entry.concept_ref) == concept_name and entry.name in rows:
                yield entry.name

    def _encode(self, concept_name, df, fit):
        rows = _Rows(df)
        features = {}

        for name in self._selected(list(self.continuous) + list(self.integer), concept_name, rows):
            pair = (concept_name, name)
            values = rows.numbers(name)
            if fit:
                mean, std = (float(values.mean()), float(values.std())) if len(values) else (0.0, 1.0)
                self.continuous_stats[pair] = (mean, std if std != 0 else 1.0)
            mean, std = self.continuous_stats.get(pair, (0.0, 1.0))
            features[name] = (values - mean) / std

        for name in self._selected(self.category, concept_name, rows):
            pair = (concept_name, name)
            texts = rows.texts(name, _MISSING_CATEGORY)
            if fit:
                self.category_maps[pair] = {text: code for code, text in enumerate(sorted(set(texts)))}
            codes = self.category_maps.get(pair, {})
            features[name] = np.array([codes.get(text, 0) for text in texts], dtype=np.int64)

        for name in self._selected(self.datetime, concept_name, rows):
            features.update(_calendar_features(name, rows.calendar_parts(name)))

        for name in self._selected(self.text, concept_name, rows):
            pair = (concept_name, name)
            texts = rows.texts(name, _MISSING_TEXT)
            if fit:
                if self.text_encoding == "sentence_transformer":
                    self.text_models[pair] = SentenceTransformer(_ENCODER_MODEL)
                else:
                    self.text_models[pair] = _HASH_MARKER
            vectors = self._text_vectors(pair, texts)
            if vectors is None:
                continue
            if fit:
                self.text_dims[pair] = int(vectors.shape[1])
            for i in range(vectors.shape[1]):
                features[name + "_dim_" + str(i)] = vectors[:, i]

        keys = sorted(features)
        if fit:
            self.feature_keys[concept_name] = keys
        elif concept_name in self.feature_keys:
            keys = self.feature_keys[concept_name]
            absent = [key for key in keys if key not in features]
            if absent:
                warnings.warn(
                    "sovra: PropertyTransformer.transform(" + repr(concept_name) + "): the rows lack the "
                    "fitted feature column(s) " + ", ".join(absent) + "; they are filled with 0.0 so the "
                    "matrix keeps the " + str(len(keys)) + " columns it was fitted with. Pass rows that "
                    "hold every property column the transformer was fitted on.",
                    UserWarning,
                    stacklevel=3,
                )
                for key in absent:
                    features[key] = np.zeros(rows.count, dtype=np.float64)

        if not keys:
            return np.zeros((rows.count, 1), dtype=np.float64)
        return np.hstack([np.asarray(features[key]).reshape(-1, 1) for key in keys])

    def _text_vectors(self, pair, texts):
        """The text column's feature vectors under its fitted encoding, or None when it has none."""
        model_entry = self.text_models.get(pair)
        if HAS_SENTENCE_TRANSFORMERS and isinstance(model_entry, SentenceTransformer):
            vectors = model_entry.encode(texts)
            if np.ndim(vectors) != 2:
                # No rows: the encoder returns no matrix to read the width from.
                width = self.text_dims.get(pair) or _encoder_width(model_entry)
                vectors = np.zeros((len(texts), width), dtype=np.float32)
            return vectors
        if isinstance(model_entry, str) and model_entry == _HASH_MARKER:
            return _hashed_words(texts)
        width = self.text_dims.get(pair)
        if width:
            return np.zeros((len(texts), width), dtype=np.float64)
        return None


def _state_key(pair):
    concept_name, name = pair
    return str(concept_name) + "." + str(name)


class FallbackModel:
    """The nearest-neighbour model used when no network can be trained.

    It ignores the graph: ``predict`` gives the label of the training row
    nearest (Euclidean) to each query row, the first on ties;
    ``predict_proba`` weights every training row by e^(-distance) and gives
    [1 - p, p], p being the share of the weight on rows labelled 1.
    """

    def __init__(self, task_type):
        self.task_type = task_type
        self.train_X = None
        self.train_y = None
        self.is_fit = False

    def fit(self, X, y):
        """Keep ``X`` (one row per training node) and ``y`` (their labels) as they are."""
        self.train_X = X
        self.train_y = y
        self.is_fit = True

    def _check_fit(self):
        if not self.is_fit:
            raise RuntimeError(
                "FallbackModel was never fit -- the training split was empty (or fit() was never called), "
                "so there is no data to predict from."
            )

    def _distances(self, x):
        return np.linalg.norm(np.asarray(self.train_X) - x, axis=1)

    def predict(self, X):
        """The label of the nearest training row, one per row of ``X``."""
        self._check_fit()
        labels = np.asarray(self.train_y)
        nearest = [int(np.argmin(self._distances(x))) for x in np.asarray(X)]
        return labels[np.array(nearest, dtype=np.intp)]

    def predict_proba(self, X):
        """[1 - p, p] per row of ``X``, p the similarity-weighted share of training rows labelled 1."""
        self._check_fit()
        count = len(self.train_y)
        rows = []
        for x in np.asarray(X):
            similarities = np.exp(-self._distances(x))
            total = similarities.sum()
            if total > 0:
                weights = similarities / total
            else:
                # All similarities underflowed, or a distance is not a number.
                weights = [1.0 / count] * count if count else []
            p = 0
            for weight, label in zip(weights, self.train_y):
                if int(label) == 1:
                    p += weight
            rows.append([1.0 - p, p])
        return np.array(rows, dtype=np.float64)
