"""The build's judgement of whether two DuckDB releases' C API headers give the extensions the same code
(extension/cmake/compare_c_api.py): when they do, the registration layer compiled for the main release
is linked into the other release's module as well, so a difference it misses would ship a module that
calls the wrong API function or reads a value with the wrong layout.

The script is run as the build runs it, on preprocessed header texts: small ones written here, and the
real headers of the pinned releases that the build fetched.
"""

import glob
import os
import shutil
import subprocess
import sys
import tomllib

import pytest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
SCRIPT = os.path.join(ROOT, "extension", "cmake", "compare_c_api.py")

BASE = """
typedef uint64_t idx_t;
typedef enum DUCKDB_TYPE { DUCKDB_TYPE_INVALID = 0, DUCKDB_TYPE_BOOLEAN = 1, DUCKDB_TYPE_VARCHAR = 17 } duckdb_type;
typedef enum duckdb_state { DuckDBSuccess, DuckDBError } duckdb_state;
typedef struct { uint32_t length; char inlined[12]; } duckdb_string_t;
typedef struct _duckdb_database { void *internal_ptr; } * duckdb_database;
typedef struct {
    duckdb_state (*duckdb_open)(const char *path, duckdb_database *out_database);
    void (*duckdb_close)(duckdb_database *database);
    const char *(*duckdb_library_version)(void);
} duckdb_ext_api_v1;
duckdb_state duckdb_open(const char *path, duckdb_database *out_database);
static inline bool duckdb_short_string(duckdb_string_t s) { return s.length <= 12; }
"""


def _variant(*replacements):
    text = BASE
    for old, new in replacements:
        assert old in text
        text = text.replace(old, new)
    return text


SAME = [
    ("a struct named apart from its typedef",
     _variant(("typedef struct { uint32_t length; char inlined[12]; } duckdb_string_t;",
               "typedef struct duckdb_string_t duckdb_string_t;\nstruct duckdb_string_t { uint32_t length; char inlined[12]; };"))),
    ("an enum declared apart, its enumerators in another order with a trailing comma",
     _variant(("typedef enum DUCKDB_TYPE { DUCKDB_TYPE_INVALID = 0, DUCKDB_TYPE_BOOLEAN = 1, DUCKDB_TYPE_VARCHAR = 17 } duckdb_type;",
               "enum DUCKDB_TYPE { DUCKDB_TYPE_VARCHAR = 17, DUCKDB_TYPE_INVALID = 0, DUCKDB_TYPE_BOOLEAN = 1, };\n"
               "typedef enum DUCKDB_TYPE DUCKDB_TYPE;\ntypedef DUCKDB_TYPE duckdb_type;"))),
    ("() for (void), the whole inside extern \"C\", visibility on the prototypes and more of them",
     'extern "C" {\n' + _variant(
         ("(*duckdb_library_version)(void)", "(*duckdb_library_version)()"),
         ("duckdb_state duckdb_open(", '__attribute__((visibility("default"))) duckdb_state duckdb_open('),
     ) + 'void duckdb_destroy_value(duckdb_value *value);\n}\n'),
]

DIFFERENT = [
    ("an enum value", _variant(("DUCKDB_TYPE_VARCHAR = 17", "DUCKDB_TYPE_VARCHAR = 18"))),
    ("enumerators without values in another order",
     _variant(("{ DuckDBSuccess, DuckDBError }", "{ DuckDBError, DuckDBSuccess }"))),
    ("two API functions' places in the table",
     _variant(("    duckdb_state (*duckdb_open)(const char *path, duckdb_database *out_database);\n"
               "    void (*duckdb_close)(duckdb_database *database);",
               "    void (*duckdb_close)(duckdb_database *database);\n"
               "    duckdb_state (*duckdb_open)(const char *path, duckdb_database *out_database);"))),
    ("a table that stops short", _variant(("    const char *(*duckdb_library_version)(void);\n", ""))),
    ("an API function's parameter type",
     _variant(("void (*duckdb_close)(duckdb_database *database)", "void (*duckdb_close)(duckdb_database database)"))),
    ("a field's width", _variant(("{ uint32_t length; char inlined[12]; }", "{ uint64_t length; char inlined[12]; }"))),
    ("an inline function's body", _variant(("s.length <= 12", "s.length < 12"))),
    ("a handle's layout", _variant(("{ void *internal_ptr; } * duckdb_database", "{ void *internal_ptr; idx_t id; } * duckdb_database"))),
]


def _compare(tmp_path, first, second):
    a, b = tmp_path / "a.i", tmp_path / "b.i"
    a.write_text(first)
    b.write_text(second)
    return subprocess.run([sys.executable, SCRIPT, str(a), str(b)], capture_output=True, text=True)


@pytest.mark.parametrize("text", [pytest.param(text, id=label) for label, text in SAME + [("the same text", BASE)]])
def test_spellings_of_the_same_declarations_compare_the_same(tmp_path, text):
    result = _compare(tmp_path, BASE, text)
    assert result.returncode == 0, result.stdout + result.stderr
    assert _compare(tmp_path, text, BASE).returncode == 0


@pytest.mark.parametrize("text", [pytest.param(text, id=label) for label, text in DIFFERENT])
def test_a_difference_that_changes_the_code_is_found_and_named(tmp_path, text):
    result = _compare(tmp_path, BASE, text)
    assert result.returncode == 1
    assert "only in" in result.stdout  # what differs is shown, for the build's message
    assert _compare(tmp_path, text, BASE).returncode == 1


def _pinned_releases():
    with open(os.path.join(ROOT, "pyproject.toml"), "rb") as handle:
        define = tomllib.load(handle)["tool"]["scikit-build"]["cmake"]["define"]
    return define["SOVRA_DUCKDB_VERSION"], define["SOVRA_DUCKDB_EXTRA_VERSIONS"].split(";")[0]


def _fetched_headers(release):
    found = sorted(glob.glob(os.path.join(ROOT, "build", "*", "extension", "duckdb_include", release,
                                          "duckdb_extension.h")), key=os.path.getmtime)
    return os.path.dirname(found[-1]) if found else None


def test_an_older_release_built_on_its_stable_api_is_not_taken_for_the_main_release(tmp_path):
    """The other release's stable table stops short of the API functions the extensions use (that is why
    it is built on its own release's full table): compared that way, its headers must differ."""
    main, other = _pinned_releases()
    main_dir, other_dir = _fetched_headers(main), _fetched_headers(other)
    compiler = shutil.which("c++") or shutil.which("g++")
    if not (main_dir and other_dir and compiler):
        pytest.skip("needs the build's fetched DuckDB headers and a compiler")
    source = tmp_path / "headers.cpp"
    source.write_text('#include "duckdb_extension.h"\n')

    def preprocess(include_dir, name):
        out = tmp_path / name
        subprocess.run([compiler, "-std=c++17", "-E", "-P", "-DDUCKDB_EXTENSION_NAME=sovra", "-I", include_dir,
                        str(source), "-o", str(out)], check=True)
        return out.read_text()

    result = _compare(tmp_path, preprocess(main_dir, "main.i"), preprocess(other_dir, "other.i"))
    assert result.returncode == 1
    assert "duckdb_ext_api_v1" in result.stdout
