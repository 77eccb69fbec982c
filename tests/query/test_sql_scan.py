"""Quote-aware SQL text scanners and the statement-text readers of the connection proxy."""

import re

import duckdb
import pytest

from kelvo_duckdb import statement_scan as S
from kelvo_duckdb import statement_text as P


# ---------------------------------------------------------------------------
# _skip_literal
# ---------------------------------------------------------------------------

@pytest.mark.parametrize(
    "sql, i, expected",
    [
        ("select 1", 0, None),
        ("$1 + 2", 0, None),                       # positional parameter
        ("$1abc$ x", 0, None),                     # a tag cannot begin with a digit
        ("$$it's$$ x", 0, (8, True)),              # apostrophe inside is content
        ("$tag$ a $TAG$ b $tag$;", 0, (21, True)),  # only the same tag in the same case closes
        ("$tag$ never closed", 0, (18, False)),
        ("'a''b' x", 0, (6, True)),                # doubled quote is content
        ("'''", 0, (3, False)),                    # second and third are one quote of content
        ("'x'''", 0, (5, True)),
        ("'' rest", 0, (2, True)),                 # empty literal
        ("E'a\\'b' c", 1, (7, True)),              # escape string: backslash-quote is content
        ("'a\\'b' c", 0, (4, True)),               # no E: the quote after the backslash closes
        ("xE'a\\'b'", 2, (6, True)),               # E that ends an identifier: no escape mode
        ("(e'\\'')", 2, (6, True)),                # e after a parenthesis: escape mode
        ("E'abc\\", 1, (6, False)),                # escape string ending in a backslash
        ('"a""b" x', 0, (6, True)),                # quoted identifier with doubled quote
        ('"a\\" x', 0, (4, True)),                 # backslash is content in an identifier
        ("abc", 1, None),
    ],
)
def test_skip_literal(sql, i, expected):
    assert S._skip_literal(sql, i) == expected


def test_dollar_inside_name_opens_body():
    # The character before a dollar sign is not looked at.
    assert S._skip_literal("a$b$c", 1) == (5, False)


# ---------------------------------------------------------------------------
# _scan_outside_literals and friends
# ---------------------------------------------------------------------------

@pytest.mark.parametrize(
    "stmt, positions, complete",
    [
        ("", [], True),
        ("a(b)", [(0, 0), (1, 1), (2, 1), (3, 0)], True),
        ("'(' )", [(3, 0), (4, -1)], True),                 # parens in literals do not count
        ("x 'open", [(0, 0), (1, 0)], False),
        ("-- it's\nselect 1", [(0, 0), (1, 0), (2, 0), (3, 0), (4, 0)], False),  # comment not known
    ],
)
def test_scan_outside_literals(stmt, positions, complete):
    assert S._scan_outside_literals(stmt) == (positions, complete)


def test_positions_outside_literals():
    assert S._positions_outside_literals("a'b'c") == {0, 4}
    assert S._positions_outside_literals("a'b") is None


@pytest.mark.parametrize(
    "stmt, starts",
    [
        ("SELECT 'x from y' FROM t", [18]),
        ("SELECT from_x FROM t", [14]),
        ("SELECT 'from' FROM t 'open", [8, 14]),   # unscannable: every textual match
    ],
)
def test_matches_outside_literals(stmt, starts):
    assert [m.start() for m in S._matches_outside_literals(P._BARE_FROM_RE, stmt)] == starts


@pytest.mark.parametrize(
    "stmt, i, expected",
    [
        ("WHERE x", 0, True),
        ("nowhere", 2, False),
        ("where_x", 0, False),
        ("where1", 0, False),
        ("_where", 1, False),
        ("éwhere", 1, False),
        ("a where", 2, True),
        ("a WHERE", 2, True),
    ],
)
def test_word_at(stmt, i, expected):
    assert S._word_at(stmt, i, "where") is expected


@pytest.mark.parametrize(
    "token, expected",
    [
        (" 'it''s' ", "it's"),
        ('"a""b"', 'a"b'),
        ("'''''", "''"),
        ("''", ""),
        ("'a\"", "'a\""),
        ("'", "'"),
        ("E'x'", "E'x'"),
        (" ? ", "?"),
        ("NULL", "NULL"),
    ],
)
def test_unquote_sql_literal(token, expected):
    assert P._unquote_sql_literal(token) == expected


# ---------------------------------------------------------------------------
# Splitting
# ---------------------------------------------------------------------------

@pytest.mark.parametrize(
    "sql, pieces",
    [
        ("select 1", ["select 1"]),
        ("", [""]),
        ("a; b", ["a", " b"]),
        ("a;;b;", ["a", "", "b", ""]),
        ("create table t (a varchar default ';'); x", ["create table t (a varchar default ';')", " x"]),
        ("select $$;$$; x", ["select $$;$$", " x"]),
        ("select E'\\';'; x", ["select E'\\';'", " x"]),
        ("select (1;2); x", ["select (1;2)", " x"]),
        ("a; b 'open; c; d", ["a", " b 'open; c; d"]),
        ("a); b; c", ["a); b; c"]),                   # stray ')' keeps later ';' from splitting
    ],
)
def test_split_statements(sql, pieces):
    assert P._split_statements(sql) == pieces


@pytest.mark.parametrize(
    "text, items",
    [
        ("a, 'x,y', f(1, 2)", ["a", " 'x,y'", " f(1, 2)"]),
        ("a,", ["a", ""]),
        ("", [""]),
        ("'it''s, ok', b", ["'it''s, ok'", " b"]),
        ("$$a,b$$", ["$$a", "b$$"]),                   # dollar quotes are not known here
    ],
)
def test_split_top_level_commas(text, items):
    assert P._split_top_level_commas(text) == items


@pytest.mark.parametrize(
    "text, items",
    [
        ("(')', 2)", ["')'", " 2"]),
        ("(1, 2), (3, 4)", ["1", " 2"]),
        ("()", []),
        ("(   )", []),
        (" (1)", None),
        ("('open, 2)", None),
        ("(1, (2, 3)", None),
        ("(f(1, 2), 3) RETURNING *", ["f(1, 2)", " 3"]),
        ("", None),
    ],
)
def test_split_sql_tuple(text, items):
    assert P._split_sql_tuple(text) == items


@pytest.mark.parametrize(
    "stmt, expected",
    [
        ("WITH d AS (SELECT 1) DELETE FROM t", "DELETE FROM t"),
        ("with recursive r(n) as (select 1) insert into t select n from r",
         "insert into t select n from r"),
        ("WITH d AS (SELECT 1) SELECT * FROM d", "WITH d AS (SELECT 1) SELECT * FROM d"),
        ("  SELECT 1", "  SELECT 1"),
        ("WITH d AS (DELETE FROM x RETURNING *) UPDATE t SET a = 1", "UPDATE t SET a = 1"),
        ("WITH insert_rows AS (SELECT 1) UPDATE t SET a = 1", "UPDATE t SET a = 1"),
        ("WITH d AS (SELECT 'x) DELETE FROM t", "WITH d AS (SELECT 'x) DELETE FROM t"),
        ("WITH a AS (SELECT 'insert') MERGE INTO t USING a ON true WHEN MATCHED THEN DELETE",
         "MERGE INTO t USING a ON true WHEN MATCHED THEN DELETE"),
    ],
)
def test_strip_leading_ctes(stmt, expected):
    assert P._strip_leading_ctes(stmt) == expected


@pytest.mark.parametrize(
    "stmt, expected",
    [
        ("UPDATE t SET a = ? WHERE b = ?", ("UPDATE t SET a = ? ", " b = ?", 1)),
        ("UPDATE t SET a = (SELECT ? ) , c = '?' , d = $1 WHERE b = 1",
         ("UPDATE t SET a = (SELECT ? ) , c = '?' , d = $1 ", " b = 1", 1)),
        ("UPDATE t SET a = 'where' WHERE x", ("UPDATE t SET a = 'where' ", " x", 0)),
        ("UPDATE t SET a = (SELECT 1 WHERE true), nowhere = 1 Where(x)",
         ("UPDATE t SET a = (SELECT 1 WHERE true), nowhere = 1 ", "(x)", 0)),
        ("DELETE FROM t", ("DELETE FROM t", None, 0)),
        ("UPDATE t SET a = ?, b = ?", ("UPDATE t SET a = ?, b = ?", None, 2)),
        ("UPDATE t SET a = 'open WHERE b = 1", (None, None, 0)),
        ("DELETE FROM t WHERE a = 'open", ("DELETE FROM t ", " a = 'open", 0)),
    ],
)
def test_split_top_level_where(stmt, expected):
    assert P._split_top_level_where(stmt) == expected


# ---------------------------------------------------------------------------
# Comment / RETURNING detection and schema-only DDL
# ---------------------------------------------------------------------------

@pytest.mark.parametrize(
    "stmt, expected",
    [
        ("UPDATE t SET a = 1 WHERE b = '--'", False),
        ("UPDATE t SET a = 1 WHERE b = 'returning'", False),
        ("UPDATE t SET a = 1 WHERE b = 2 -- note", True),
        ("UPDATE t /* c */ SET a = 1", True),
        ("INSERT INTO t VALUES (1) returning *", True),
        ("INSERT INTO t SELECT * FROM (DELETE FROM x RETURNING a)", True),
        ('SELECT returning_count, my_returning, "returning" FROM t', False),
        ("SELECT $$it's$$, $q$it's$q$ -- c", True),
        ("SELECT E'\\'--'", False),
        ("SELECT 'open", True),
        ("SELECT 'closed'", False),
        ("", False),
    ],
)
def test_has_comment_or_returning(stmt, expected):
    assert S._has_comment_or_returning_outside_literals(stmt) is expected


@pytest.mark.parametrize(
    "stmt, expected",
    [
        ("ALTER TABLE person ADD COLUMN age INTEGER;", True),
        ('alter table if exists "My T" add if not exists "a col" INT', True),
        ("CREATE OR REPLACE TEMP TABLE t(a INT);", True),
        ("CREATE TABLE IF NOT EXISTS t (id BIGINT)", True),
        ("CREATE TABLE t (a INT); SELECT 1", True),
        ('create temp table if not exists "Q" (a int)', True),
        ("ALTER TABLE main.person ADD COLUMN age INTEGER", False),
        ("ALTER TABLE t ADD c", False),
        ('ALTER TABLE "a""b" ADD COLUMN c INT', False),
        ("CREATE TABLE t AS SELECT 1", False),
        ("CREATE GLOBAL TEMP TABLE t (a INT)", False),
        ("CREATE OR REPLACE VIEW v AS SELECT 1", False),
        ("BEGIN;", False),
        ("", False),
    ],
)
def test_is_schema_only_ddl(stmt, expected):
    assert P._is_schema_only_ddl(stmt) is expected


def test_dollar_quote_pattern():
    assert S._DOLLAR_QUOTE_RE.match("$$")
    assert S._DOLLAR_QUOTE_RE.match("$tag_1$").group(1) == "tag_1"
    assert S._DOLLAR_QUOTE_RE.match("$1$") is None


# ---------------------------------------------------------------------------
# Which statement texts may write
# ---------------------------------------------------------------------------

WRITE_CASES = [
    ("INSERT INTO t VALUES (1)", True),
    ("  update t set a = 1", True),
    ("DELETE FROM t", True),
    ("WITH d AS (SELECT 1) DELETE FROM t", True),
    ("WITH d AS (SELECT 1) INSERT INTO t SELECT * FROM d", True),
    ("-- load\nINSERT INTO t VALUES (1)", True),
    ("/* c */ UPDATE t SET a = 2", True),
    ("MERGE INTO t USING (SELECT 1 AS a) s ON t.a = s.a WHEN MATCHED THEN DELETE", True),
    ("COPY t FROM '/dev/null'", True),
    ("COPY t TO '/tmp/out.csv'", False),
    ("COPY (SELECT 'from') TO '/tmp/out.csv'", False),
    ("SELECT 1; INSERT INTO t VALUES (2)", True),
    ("SELECT 'insert into t values (1)'", False),
    ("SELECT * FROM t", False),
    ("CREATE TABLE u (a INT)", False),
    ("WITH d AS (SELECT 1) SELECT * FROM d", False),
]


@pytest.mark.parametrize("sql, expected", WRITE_CASES)
def test_statement_may_write_parser_and_text(sql, expected):
    con = duckdb.connect()
    parsed = [(s.type.name, s.query) for s in con.extract_statements(sql)]
    assert P._statements_may_write(parsed, sql) is expected
    # The text-only road gives the same answer when the parser cannot split.
    assert P._statements_may_write(None, sql) is expected
