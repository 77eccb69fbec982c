"""Every scalar function of the standard library, run in a query, gives the value
DuckDB's own functions give in hand-written SQL over the same rows."""

import datetime as dt
import decimal
import math as pymath
import uuid

import duckdb
import numpy as np
import pytest

from kelvo_duckdb.model import Model
from kelvo_duckdb.std import (
    bitstring_module as bits,
    blob_module as blob,
    datetime as dates,
    enum_module as enums,
    geometry_module as geo,
    json_module as js,
    list_module as lists,
    map_module as maps,
    math as m,
    numbers as num,
    regex,
    strings as s,
    struct_module as structs,
    system_module as system,
    union_module as unions,
)
from kelvo_duckdb.types import Date, DateTime, Float, Integer, Number, String
from spatial import load_spatial

COLUMNS = "id, name, x, y, u, n, d, ts, js, bits, mood, num_text, lat, lon, price"
ROWS = [
    "(1, 'Robert', 2.5, 1.5, 0.5, 12, DATE '2024-01-05', TIMESTAMP '2024-01-05 10:30:00', "
    "'{\"a\": {\"b\": 1}, \"k\": [1, 2]}', '0101', 'happy', '3.25', 48.8566, 2.3522, 9.99)",
    "(2, 'Tymczak', -1.25, 10.0, -0.25, 5, DATE '2023-12-31', TIMESTAMP '2023-12-31 23:59:59', "
    "'{\"a\": {\"b\": \"x\"}}', '1100', 'sad', 'abc', 40.7128, -74.006, 120.5)",
    "(3, '  Ashcraft ', 0.0, 0.25, 0.0, 0, DATE '2000-02-29', TIMESTAMP '2000-02-29 00:00:01', "
    "'[1, 2]', '0000', 'ok', '12', 0.0, 0.0, 0)",
    "(4, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL)",
]


@pytest.fixture(scope="module")
def shop(sovra_extension_path):
    model = Model("std_functions_e2e")
    item = model.Concept("Item", identify_by={"id": Integer})
    model.Property(f"{item} has {String:name}")
    for name in ("x", "y", "u", "lat", "lon"):
        model.Property(f"{item} has {Float:{name}}")
    model.Property(f"{item} has {Integer:n}")
    model.Property(f"{item} has {Date:d}")
    model.Property(f"{item} has {DateTime:ts}")
    for name in ("js", "bits", "mood", "num_text"):
        model.Property(f"{item} has {String:{name}}")
    model.Property(f"{item} has {Number.size(10, 2):price}")
    model.con.execute("CREATE TYPE mood AS ENUM ('sad', 'ok', 'happy')")
    model.con.execute(f"INSERT INTO item ({COLUMNS}) VALUES " + ", ".join(ROWS))
    # The geometry functions resolve only where DuckDB's spatial extension is loaded;
    # a user loads it into the model's connection like this.
    load_spatial(model.con)
    yield model, item
    model.con.close()


def _norm(v):
    if isinstance(v, np.ndarray):
        v = v.tolist()
    if isinstance(v, (list, tuple)):
        return [_norm(x) for x in v]
    if isinstance(v, dict):
        return {k: _norm(x) for k, x in v.items()}
    if v is None or (isinstance(v, float) and pymath.isnan(v)):
        return None
    if type(v).__name__ == "NaTType":
        return None
    if isinstance(v, (bytearray, memoryview)):
        return bytes(v)
    if isinstance(v, (float, np.floating, decimal.Decimal)):
        return round(float(v), 9)
    if isinstance(v, np.generic):
        return v.item()
    return v


def _rows(df):
    return sorted((tuple(_norm(v) for v in row) for row in df.itertuples(index=False)), key=repr)


def _check(model, item, build, sql):
    p = item.ref()
    got = model.select(p.id, build(p).alias("v")).to_df()
    want = model.con.execute(f"SELECT id, {sql} AS v FROM item").df()
    assert _rows(got) == _rows(want)


def _lv(*args):
    return lists.list_value(*args)


def _z(value):
    # Vector functions and map keys refuse NULL elements, so the NULL row gets stand-ins.
    return m.coalesce(value, 0)


def _k(value):
    return m.coalesce(value, "none")


MATH = [
    ("clip", lambda p: m.clip(p.x, -1, 1), "CASE WHEN x IS NULL THEN NULL ELSE least(greatest(x, -1), 1) END"),
    ("round", lambda p: m.round(p.x, 1), "round(x, 1)"),
    ("floor", lambda p: m.floor(p.x), "floor(x)"),
    ("ceil", lambda p: m.ceil(p.x), "ceil(x)"),
    ("abs", lambda p: m.abs(p.x), "abs(x)"),
    ("sqrt", lambda p: m.sqrt(p.y), "sqrt(y)"),
    ("pow", lambda p: m.pow(p.x, 2), "pow(x, 2)"),
    ("exp", lambda p: m.exp(p.x), "exp(x)"),
    ("sin", lambda p: m.sin(p.x), "sin(x)"),
    ("cos", lambda p: m.cos(p.x), "cos(x)"),
    ("tan", lambda p: m.tan(p.x), "tan(x)"),
    ("asin", lambda p: m.asin(p.u), "asin(u)"),
    ("acos", lambda p: m.acos(p.u), "acos(u)"),
    ("atan", lambda p: m.atan(p.x), "atan(x)"),
    ("sinh", lambda p: m.sinh(p.x), "sinh(x)"),
    ("cosh", lambda p: m.cosh(p.x), "cosh(x)"),
    ("tanh", lambda p: m.tanh(p.x), "tanh(x)"),
    ("factorial", lambda p: m.factorial(p.n), "factorial(CAST(n AS INTEGER))"),
    ("isnan", lambda p: m.isnan(p.x), "isnan(x)"),
    ("isinf", lambda p: m.isinf(p.x), "isinf(x)"),
    ("log", lambda p: m.log(p.y), "ln(y)"),
    ("maximum", lambda p: m.maximum(p.x, p.y), "greatest(x, y)"),
    ("minimum", lambda p: m.minimum(p.x, p.y), "least(x, y)"),
    ("modulo", lambda p: m.modulo(p.n, 5), "n % 5"),
    ("coalesce", lambda p: m.coalesce(p.x * p.y, 0), "coalesce(x * y, 0)"),
    ("haversine", lambda p: m.haversine(p.lat, p.lon, 51.5074, -0.1278),
     "2 * 6371.0 * atan2(sqrt(sin(radians(51.5074 - lat) / 2) ^ 2 + cos(radians(lat)) * cos(radians(51.5074))"
     " * sin(radians(-0.1278 - lon) / 2) ^ 2), sqrt(1 - (sin(radians(51.5074 - lat) / 2) ^ 2 + cos(radians(lat))"
     " * cos(radians(51.5074)) * sin(radians(-0.1278 - lon) / 2) ^ 2)))"),
    ("isclose", lambda p: m.isclose(p.x, 2.5, 0.01), "abs(x - 2.5) <= 0.01"),
    ("isclose_default", lambda p: m.isclose(p.x, 2.5), "abs(x - 2.5) <= 1e-09"),
    ("ln", lambda p: m.ln(p.y), "ln(y)"),
    ("log10", lambda p: m.log10(p.y), "log10(y)"),
    ("log2", lambda p: m.log2(p.y), "log2(y)"),
    ("radians", lambda p: m.radians(p.x), "radians(x)"),
    ("degrees", lambda p: m.degrees(p.x), "degrees(x)"),
    ("pi", lambda p: m.pi() * p.x, "pi() * x"),
    ("sign", lambda p: m.sign(p.x), "sign(x)"),
    ("acosh", lambda p: m.acosh(p.y + 1), "acosh(y + 1)"),
    ("asinh", lambda p: m.asinh(p.x), "asinh(x)"),
    ("atanh", lambda p: m.atanh(p.u), "atanh(u)"),
    ("cbrt", lambda p: m.cbrt(p.x), "cbrt(x)"),
    ("cot", lambda p: m.cot(p.y), "cot(y)"),
    ("acot", lambda p: m.acot(p.x), "pi() / 2 - atan(x)"),
    ("coth", lambda p: m.coth(p.y), "1 / tanh(y)"),
    ("acoth", lambda p: m.acoth(p.y + 1), "atanh(1 / (y + 1))"),
    ("gamma", lambda p: m.gamma(p.y), "gamma(y)"),
    ("lgamma", lambda p: m.lgamma(p.y), "lgamma(y)"),
    ("bitwise_and", lambda p: m.bitwise_and(p.n, 6), "n & 6"),
    ("bitwise_or", lambda p: m.bitwise_or(p.n, 6), "n | 6"),
    ("bitwise_xor", lambda p: m.bitwise_xor(p.n, 6), "xor(n, 6)"),
    ("bitwise_not", lambda p: m.bitwise_not(p.n), "~n"),
    ("bitwise_shift_left", lambda p: m.bitwise_shift_left(p.n, 2), "n << 2"),
    ("bitwise_shift_right", lambda p: m.bitwise_shift_right(p.n, 1), "n >> 1"),
    ("least", lambda p: m.least(p.x, p.y, 1), "least(x, y, 1)"),
    ("greatest", lambda p: m.greatest(p.x, p.y, 1), "greatest(x, y, 1)"),
]

STRINGS = [
    ("length", lambda p: s.length(p.name), "length(name)"),
    ("lower", lambda p: s.lower(p.name), "lower(name)"),
    ("upper", lambda p: s.upper(p.name), "upper(name)"),
    ("strip", lambda p: s.strip(p.name), "trim(name)"),
    ("concat", lambda p: s.concat(p.name, p.mood), "concat(name, mood)"),
    ("join", lambda p: s.join([p.name, p.mood], "-"), "concat_ws('-', name, mood)"),
    ("replace", lambda p: s.replace(p.name, "r", "R"), "replace(name, 'r', 'R')"),
    ("like", lambda p: s.like(p.name, "%o%"), "name LIKE '%o%'"),
    ("like_date", lambda p: s.like(p.d, "2024-01%"), "CAST(d AS VARCHAR) LIKE '2024-01%'"),
    ("like_datetime", lambda p: s.like(p.ts, "2023%"), "CAST(ts AS VARCHAR) LIKE '2023%'"),
    ("startswith", lambda p: s.startswith(p.name, "Ro"), "starts_with(name, 'Ro')"),
    ("endswith", lambda p: s.endswith(p.name, "ak"), "ends_with(name, 'ak')"),
    ("split_part", lambda p: s.split_part(p.num_text, ".", 2), "split_part(num_text, '.', 2)"),
    ("contains", lambda p: s.contains(p.name, "cz"), "contains(name, 'cz')"),
    ("substring", lambda p: s.substring(p.name, 2), "substring(name, 2)"),
    ("substring_length", lambda p: s.substring(p.name, 2, 3), "substring(name, 2, 3)"),
    ("levenshtein", lambda p: s.levenshtein(p.name, "Rupert"), "levenshtein(name, 'Rupert')"),
    ("split", lambda p: s.split(p.name, "c"), "string_split(name, 'c')"),
    ("regex_match", lambda p: s.regex_match(p.name, "c[zr]"), "regexp_matches(name, 'c[zr]')"),
    ("soundex", lambda p: s.soundex(p.name),
     "CASE id WHEN 1 THEN 'R163' WHEN 2 THEN 'T522' WHEN 3 THEN 'A261' END"),
    ("instr", lambda p: s.instr(p.name, "c"), "instr(name, 'c')"),
    ("left", lambda p: s.left(p.name, 3), "left(name, 3)"),
    ("right", lambda p: s.right(p.name, 3), "right(name, 3)"),
    ("lpad", lambda p: s.lpad(p.mood, 8), "lpad(mood, 8, ' ')"),
    ("rpad", lambda p: s.rpad(p.mood, 8, "*"), "rpad(mood, 8, '*')"),
    ("trim", lambda p: s.trim(p.name), "trim(name)"),
    ("trim_characters", lambda p: s.trim(p.name, " Rt"), "trim(name, ' Rt')"),
    ("ltrim", lambda p: s.ltrim(p.name), "ltrim(name)"),
    ("rtrim", lambda p: s.rtrim(p.name, "tk "), "rtrim(name, 'tk ')"),
    ("md5", lambda p: s.md5(p.name), "md5(name)"),
    ("sha256", lambda p: s.sha256(p.name), "sha256(name)"),
    ("reverse", lambda p: s.reverse(p.name), "reverse(name)"),
    ("repeat", lambda p: s.repeat(p.mood, 2), "repeat(mood, 2)"),
    ("ascii", lambda p: s.ascii(p.name), "ascii(name)"),
    ("chr", lambda p: s.chr(p.n + 65), "chr(CAST(n + 65 AS INTEGER))"),
    ("ilike", lambda p: s.ilike(p.name, "%ROB%"), "name ILIKE '%ROB%'"),
    ("glob", lambda p: s.glob(p.name, "*cz*"), "name GLOB '*cz*'"),
]

REGEX = [
    ("match", lambda p: regex.match(p.name, "R.b"), "regexp_matches(name, '^R.b')"),
    ("match_not_at_start", lambda p: regex.match(p.name, "ber"), "regexp_matches(name, '^ber')"),
    ("search", lambda p: regex.search(p.name, "c[zr]"), "regexp_matches(name, 'c[zr]')"),
    ("fullmatch", lambda p: regex.fullmatch(p.name, "[A-Z][a-z]+"), "regexp_full_match(name, '[A-Z][a-z]+')"),
    ("findall", lambda p: regex.findall(p.name, "[aeiou]"), "regexp_extract_all(name, '[aeiou]')"),
    ("sub", lambda p: regex.sub(p.name, "[aeiou]", "_"), "regexp_replace(name, '[aeiou]', '_', 'g')"),
    ("regexp_extract", lambda p: regex.regexp_extract(p.name, "([a-z]+)([a-z])", 2),
     "regexp_extract(name, '([a-z]+)([a-z])', 2)"),
    ("regexp_extract_default", lambda p: regex.regexp_extract(p.name, "[a-z]+"), "regexp_extract(name, '[a-z]+', 0)"),
    ("regexp_escape", lambda p: regex.regexp_escape(p.num_text), "regexp_escape(num_text)"),
    ("regexp_split_to_array", lambda p: regex.regexp_split_to_array(p.name, "[aeiou]"),
     "regexp_split_to_array(name, '[aeiou]')"),
]

NUMBERS = [
    ("hash", lambda p: num.hash(p.name), "hash(name)"),
    ("cast", lambda p: num.cast(p.x, "integer"), "CAST(x AS INTEGER)"),
    ("cast_decimal", lambda p: num.cast(p.x, "DECIMAL(10, 3)"), "CAST(x AS DECIMAL(10, 3))"),
    ("try_cast", lambda p: num.try_cast(p.num_text, "INTEGER"), "TRY_CAST(num_text AS INTEGER)"),
    ("parse_uuid", lambda p: num.parse_uuid(p.num_text), "TRY_CAST(num_text AS UUID)"),
    ("uuid_to_string", lambda p: num.uuid_to_string(num.parse_uuid("12345678-1234-5678-1234-567812345678")),
     "'12345678-1234-5678-1234-567812345678'"),
    ("float", lambda p: num.float(p.n), "CAST(n AS DOUBLE)"),
    ("parse_float", lambda p: num.parse_float(p.num_text), "TRY_CAST(num_text AS DOUBLE)"),
    ("parse_int64", lambda p: num.parse_int64(p.num_text), "TRY_CAST(num_text AS BIGINT)"),
    ("parse_int128", lambda p: num.parse_int128(p.num_text), "TRY_CAST(num_text AS HUGEINT)"),
    ("decimal", lambda p: num.decimal(p.x, 6, 1), "CAST(x AS DECIMAL(6, 1))"),
    ("parse_decimal", lambda p: num.parse_decimal(p.num_text, 10, 2), "TRY_CAST(num_text AS DECIMAL(10, 2))"),
    ("parse", lambda p: num.parse(p.num_text, p.price), "TRY_CAST(num_text AS DECIMAL(10, 2))"),
    ("raw_source", lambda p: num.raw_source("sql", "40 + 2") + p.n, "42 + n"),
]

SYSTEM = [
    ("current_schema", lambda p: system.current_schema(), "current_schema()"),
    ("current_user", lambda p: system.current_user(), "current_user"),
    ("version", lambda p: system.version(), "version()"),
]

DATES = [
    ("year", lambda p: dates.year(p.d), "year(d)"),
    ("month", lambda p: dates.month(p.ts), "month(ts)"),
    ("day", lambda p: dates.day(p.d), "day(d)"),
    ("days", lambda p: p.d + dates.days(p.n), "d + to_days(n)"),
    ("hours", lambda p: p.ts + dates.hours(p.n), "ts + to_hours(n)"),
    ("minutes", lambda p: p.ts + dates.minutes(p.n), "ts + to_minutes(n)"),
    ("seconds", lambda p: p.ts + dates.seconds(p.x), "ts + to_seconds(x)"),
    ("milliseconds", lambda p: p.ts + dates.milliseconds(p.x), "ts + to_milliseconds(x)"),
    ("microseconds", lambda p: p.ts + dates.microseconds(p.n), "ts + to_microseconds(n)"),
    ("weeks", lambda p: p.d + dates.weeks(p.n), "d + to_weeks(n)"),
    ("months", lambda p: p.d + dates.months(p.n), "d + to_months(n)"),
    ("years", lambda p: p.d + dates.years(p.n), "d + to_years(n)"),
    ("date_trunc", lambda p: dates.date_trunc("month", p.ts), "date_trunc('month', ts)"),
    ("date_diff", lambda p: dates.date_diff("day", p.d, p.ts), "date_diff('day', d, ts)"),
    ("age", lambda p: dates.age(p.ts, num.cast(p.d, "TIMESTAMP")), "age(ts, CAST(d AS TIMESTAMP))"),
    ("epoch", lambda p: dates.epoch(p.ts), "epoch(ts)"),
    ("strftime", lambda p: dates.strftime(p.ts, "%Y/%m/%d %H"), "strftime(ts, '%Y/%m/%d %H')"),
    ("strptime", lambda p: dates.strptime(num.cast(p.d, "VARCHAR"), "%Y-%m-%d"),
     "strptime(CAST(d AS VARCHAR), '%Y-%m-%d')"),
    ("date_literal", lambda p: p.d == dates.date(2024, 1, 5), "d = DATE '2024-01-05'"),
]

ENUMS = [
    ("enum_range", lambda p: enums.enum_range(num.cast(p.mood, "mood")), "enum_range(CAST(mood AS mood))"),
    ("enum_first", lambda p: enums.enum_first(num.cast(p.mood, "mood")), "enum_first(CAST(mood AS mood))"),
    ("enum_last", lambda p: enums.enum_last(num.cast(p.mood, "mood")), "enum_last(CAST(mood AS mood))"),
    ("enum_code", lambda p: enums.enum_code(num.cast(p.mood, "mood")), "enum_code(CAST(mood AS mood))"),
]

LISTS = [
    ("list_value", lambda p: _lv(p.x, p.y, 1.0), "list_value(x, y, 1.0)"),
    ("list_append", lambda p: lists.list_append(_lv(p.x), p.y), "list_append([x], y)"),
    ("list_prepend", lambda p: lists.list_prepend(p.y, _lv(p.x)), "list_prepend(y, [x])"),
    ("list_concat", lambda p: lists.list_concat(_lv(p.x), _lv(p.y, 2.0)), "list_concat([x], [y, 2.0])"),
    ("list_slice", lambda p: lists.list_slice(_lv(p.x, p.y, 3.0), 2, 3), "list_slice([x, y, 3.0], 2, 3)"),
    ("list_sort", lambda p: lists.list_sort(_lv(p.x, p.y, 1.0)), "list_sort([x, y, 1.0])"),
    ("list_distinct", lambda p: lists.list_sort(lists.list_distinct(_lv(p.n, p.n, 3))),
     "list_sort(list_distinct([n, n, 3]))"),
    ("list_filter", lambda p: lists.list_filter(_lv(p.x, p.y, 1.0), "v -> v > 1 AND v < 5"),
     "list_filter([x, y, 1.0], lambda v: v > 1 AND v < 5)"),
    ("list_contains", lambda p: lists.list_contains(_lv(p.x, 1.0), 2.5), "list_contains([x, 1.0], 2.5)"),
    ("list_position", lambda p: lists.list_position(_lv(p.y, p.x), 2.5), "list_position([y, x], 2.5)"),
    ("list_reverse", lambda p: lists.list_reverse(_lv(p.x, p.y, 1.0)), "list_reverse([x, y, 1.0])"),
    # Python lists and tuples handed to a function keep the order they were written in.
    ("list_reverse_constant", lambda p: lists.list_reverse([3, 1, 2]), "list_reverse([3, 1, 2])"),
    ("list_position_constant", lambda p: lists.list_position((3.0, 1.0, 2.5), p.x), "list_position([3.0, 1.0, 2.5], x)"),
    ("list_concat_constant", lambda p: lists.list_concat(["b", "a"], _lv(p.name)), "list_concat(['b', 'a'], [name])"),
    ("list_transform", lambda p: lists.list_transform(_lv(p.name, "a"), "lambda t: upper(t) || '!'"),
     "list_transform([name, 'a'], lambda t: upper(t) || '!')"),
    ("list_reduce", lambda p: lists.list_reduce(_lv(p.x, p.y, 1.0), "(acc, v) -> acc * 2 + v"),
     "list_reduce([x, y, 1.0], lambda acc, v: acc * 2 + v)"),
    ("list_dot_product", lambda p: lists.list_dot_product(_lv(_z(p.x), _z(p.y)), _lv(2.0, 3.0)),
     "list_dot_product([coalesce(x, 0), coalesce(y, 0)], [2.0, 3.0])"),
    ("list_inner_product", lambda p: lists.list_inner_product(_lv(_z(p.x), _z(p.y)), _lv(2.0, 3.0)),
     "list_inner_product([coalesce(x, 0), coalesce(y, 0)], [2.0, 3.0])"),
    ("list_cosine_similarity", lambda p: lists.list_cosine_similarity(_lv(_z(p.x), _z(p.y)), _lv(2.0, 3.0)),
     "list_cosine_similarity([coalesce(x, 0), coalesce(y, 0)], [2.0, 3.0])"),
    ("list_distance", lambda p: lists.list_distance(_lv(_z(p.x), _z(p.y)), _lv(2.0, 3.0)), "list_distance([coalesce(x, 0), coalesce(y, 0)], [2.0, 3.0])"),
]

MAPS = [
    ("map", lambda p: maps.map(_lv(_k(p.mood)), _lv(p.x)), "map([coalesce(mood, 'none')], [x])"),
    ("map_keys", lambda p: maps.map_keys(maps.map(_lv(_k(p.mood), "z"), _lv(p.x, 0.0))), "map_keys(map([coalesce(mood, 'none'), 'z'], [x, 0.0]))"),
    ("map_values", lambda p: maps.map_values(maps.map(_lv(_k(p.mood)), _lv(p.x))), "map_values(map([coalesce(mood, 'none')], [x]))"),
    ("map_from_entries", lambda p: maps.map_from_entries(_lv(structs.struct_pack(k=_k(p.mood), v=p.n))),
     "map_from_entries([{'k': coalesce(mood, 'none'), 'v': n}])"),
    ("map_entries", lambda p: maps.map_entries(maps.map(_lv(_k(p.mood)), _lv(p.n))), "map_entries(map([coalesce(mood, 'none')], [n]))"),
    ("element_at", lambda p: maps.element_at(maps.map(_lv(_k(p.mood), "z"), _lv(p.n, 7)), "z"),
     "element_at(map([coalesce(mood, 'none'), 'z'], [n, 7]), 'z')"),
    ("cardinality_map", lambda p: maps.cardinality(maps.map(_lv(_k(p.mood), "z"), _lv(p.n, 7))),
     "cardinality(map([coalesce(mood, 'none'), 'z'], [n, 7]))"),
    ("cardinality_list", lambda p: maps.cardinality(_lv(p.n, 7, 8)), "len([n, 7, 8])"),
]

STRUCTS = [
    ("struct_pack", lambda p: structs.struct_pack(b=p.name, a=p.n), "{'b': name, 'a': n}"),
    ("struct_pack_odd_name", lambda p: structs.struct_pack(**{"a \"b": p.n}), "struct_pack(\"a \"\"b\" := n)"),
    ("struct_extract", lambda p: structs.struct_extract(structs.struct_pack(a=p.name, b=p.n), "b"), "n"),
]

UNIONS = [
    ("union_value", lambda p: unions.union_tag(unions.union_value(num=p.n)), "'num'"),
    ("union_extract", lambda p: unions.union_extract(unions.union_value(num=p.n), "num"), "n"),
    ("union_tag", lambda p: unions.union_tag(unions.union_value(word=p.name)), "union_tag(union_value(word := name))"),
]

JSON = [
    ("json_extract", lambda p: js.json_extract(p.js, "$.a.b"), "json_extract(js, '$.a.b')"),
    ("json_extract_string", lambda p: js.json_extract_string(p.js, "$.a.b"), "json_extract_string(js, '$.a.b')"),
    ("json_array", lambda p: js.json_array(p.n, p.name), "json_array(n, name)"),
    ("json_object", lambda p: js.json_object(count=p.n, **{"the name": p.name}),
     "json_object('count', n, 'the name', name)"),
    ("json_valid", lambda p: js.json_valid(p.name), "json_valid(name)"),
    ("json_type", lambda p: js.json_type(p.js), "json_type(js)"),
    ("json_structure", lambda p: js.json_structure(p.js), "json_structure(js)"),
    ("json_keys", lambda p: js.json_keys(p.js), "json_keys(js)"),
]

BLOBS = [
    ("encode", lambda p: blob.encode(p.name), "encode(name)"),
    ("decode", lambda p: blob.decode(blob.encode(p.name)), "decode(encode(name))"),
    ("base64", lambda p: blob.base64(blob.encode(p.name)), "base64(encode(name))"),
    ("from_base64", lambda p: blob.from_base64(blob.base64(blob.encode(p.name))), "encode(name)"),
    ("hex", lambda p: blob.hex(blob.encode(p.name)), "hex(encode(name))"),
    ("unhex", lambda p: blob.unhex(blob.hex(blob.encode(p.name))), "encode(name)"),
]

BITS = [
    ("bit_count", lambda p: bits.bit_count(p.n), "bit_count(n)"),
    ("bit_position", lambda p: bits.bit_position(num.cast("1", "BIT"), num.cast(p.bits, "BIT")),
     "bit_position('1'::BIT, bits::BIT)"),
    ("get_bit", lambda p: bits.get_bit(num.cast(p.bits, "BIT"), 1), "get_bit(bits::BIT, 1)"),
    ("set_bit", lambda p: num.cast(bits.set_bit(num.cast(p.bits, "BIT"), 0, 1), "VARCHAR"),
     "set_bit(bits::BIT, 0, 1)::VARCHAR"),
]

TABLE = [
    (module + "." + case[0], case[1], case[2])
    for module, cases in [
        ("math", MATH), ("strings", STRINGS), ("regex", REGEX), ("numbers", NUMBERS), ("system", SYSTEM),
        ("datetime", DATES), ("enum_module", ENUMS), ("list", LISTS), ("map", MAPS), ("struct", STRUCTS),
        ("union", UNIONS), ("json", JSON), ("blob", BLOBS), ("bitstring", BITS),
    ]
    for case in cases
]


@pytest.mark.parametrize("build,sql", [pytest.param(b, q, id=i) for i, b, q in TABLE])
def test_function_matches_duckdb(shop, build, sql):
    model, item = shop
    _check(model, item, build, sql)


def test_haversine_gives_kilometres(shop):
    model, item = shop
    p = item.ref()
    got = model.select(p.id, m.haversine(p.lat, p.lon, 51.5074, -0.1278).alias("v")).to_df()
    paris = dict(zip(got["id"], got["v"]))[1]
    assert 340 < paris < 346  # Paris to London


def _one(model, expr):
    df = model.select(expr.alias("v")).to_df()
    return df["v"].iloc[0]


def test_volatile_functions_give_values_of_their_kind(shop):
    model, item = shop
    p = item.ref()
    for fn in (m.random, m.urand):
        values = model.select(p.id, fn().alias("v")).to_df()["v"]
        assert ((values >= 0) & (values < 1)).all()
    today = model.con.execute("SELECT current_date").fetchone()[0]
    assert (model.select(p.id, dates.current_date().alias("v")).to_df()["v"].dt.date == today).all()
    now = model.select(p.id, dates.now().alias("v")).to_df()["v"].iloc[0]
    sql_now = model.con.execute("SELECT epoch(now())").fetchone()[0]
    assert abs(now.timestamp() - sql_now) < 60
    assert isinstance(model.select(p.id, dates.current_time().alias("v")).to_df()["v"].iloc[0], dt.time)
    assert model.select(p.id, dates.age(p.ts).alias("v")).to_df()["v"].dropna().gt(dt.timedelta(0)).all()
    assert "current_query" in model.select(p.id, system.current_query().alias("v")).to_df()["v"].iloc[0]
    assert int(model.select(p.id, system.txid_current().alias("v")).to_df()["v"].iloc[0]) >= 0


GEOMETRY = [
    ("st_point", lambda p: geo.st_astext(geo.st_point(p.x, p.y)), "ST_AsText(ST_Point(x, y))"),
    ("st_distance", lambda p: geo.st_distance(geo.st_point(p.x, p.y), geo.st_point(0, 0)),
     "ST_Distance(ST_Point(x, y), ST_Point(0, 0))"),
    ("st_area", lambda p: geo.st_area(geo.st_buffer(geo.st_point(p.x, p.y), 1)), "ST_Area(ST_Buffer(ST_Point(x, y), 1))"),
    ("st_intersects", lambda p: geo.st_intersects(geo.st_buffer(geo.st_point(p.x, p.y), 1), geo.st_point(0, 0)),
     "ST_Intersects(ST_Buffer(ST_Point(x, y), 1), ST_Point(0, 0))"),
    ("st_centroid", lambda p: geo.st_astext(geo.st_centroid(geo.st_point(p.x, p.y))), "ST_AsText(ST_Centroid(ST_Point(x, y)))"),
    ("st_asgeojson", lambda p: geo.st_asgeojson(geo.st_point(p.x, p.y)), "ST_AsGeoJSON(ST_Point(x, y))"),
    ("st_boundary", lambda p: geo.st_astext(geo.st_boundary(geo.st_buffer(geo.st_point(p.x, p.y), 1))),
     "ST_AsText(ST_Boundary(ST_Buffer(ST_Point(x, y), 1)))"),
    ("st_contains", lambda p: geo.st_contains(geo.st_buffer(geo.st_point(p.x, p.y), 1), geo.st_point(0, 0)),
     "ST_Contains(ST_Buffer(ST_Point(x, y), 1), ST_Point(0, 0))"),
    ("st_equals", lambda p: geo.st_equals(geo.st_point(p.x, p.y), geo.st_point(2.5, 1.5)),
     "ST_Equals(ST_Point(x, y), ST_Point(2.5, 1.5))"),
    ("st_x", lambda p: geo.st_x(geo.st_point(p.x, p.y)), "ST_X(ST_Point(x, y))"),
    ("st_y", lambda p: geo.st_y(geo.st_point(p.x, p.y)), "ST_Y(ST_Point(x, y))"),
]


@pytest.mark.parametrize("build,sql", [pytest.param(b, q, id=i) for i, b, q in GEOMETRY])
def test_geometry_matches_duckdb(shop, build, sql):
    model, item = shop
    has_spatial = model.con.execute(
        "SELECT count(*) FROM duckdb_functions() WHERE lower(function_name) = 'st_point'"
    ).fetchone()[0]
    if not has_spatial:
        pytest.skip("DuckDB's spatial extension is not available for duckdb %s here (pip install "
                    "duckdb-extension-spatial gives it for the duckdb release it names)" % duckdb.__version__)
    _check(model, item, build, sql)
