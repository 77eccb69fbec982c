"""``python -m kelvo_duckdb.nlq ask`` through ``main(argv)``: answers, output formats and exit statuses.

The example module ``shop`` (examples/nlq) holds a real model and a scripted text generator; the tests
run from that directory, as a user would.
"""

import os
import subprocess
import sys

import pytest

from kelvo_duckdb.nlq.cli import _print_table, _resolve, main

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
EXAMPLE_DIR = os.path.join(ROOT, "examples", "nlq")
ASK = ["ask", "How many orders?", "--model", "shop:model"]
SCRIPTED = ["--generate-fn", "shop:scripted"]
PROGRAM = 'o = Order.ref()\nresult = select(count(o).alias("orders")).to_dict()'
ANTHROPIC_MISSING = ("error: anthropic_generate_fn requires the 'anthropic' package. Install it with "
                     "`pip install tolq-sovra[nlq]` or `pip install anthropic`.\n")


@pytest.fixture
def in_example_dir(sovra_extension_path, monkeypatch):
    monkeypatch.chdir(EXAMPLE_DIR)
    monkeypatch.setattr(sys, "path", [p for p in sys.path if p not in ("", ".")])
    monkeypatch.setitem(sys.modules, "anthropic", None)


CASES = [
    # argv after "ask <question> --model shop:model", exit status, standard output, standard error
    (SCRIPTED + ["--format", "table"], 0, "orders\n------\n5     \n", ""),
    (SCRIPTED, 0, '[\n  {\n    "orders": 5\n  }\n]\n', ""),
    (SCRIPTED + ["--show-code", "--max-retries", "0"], 0, '[\n  {\n    "orders": 5\n  }\n]\n',
     "# attempts: 1\n" + PROGRAM + "\n"),
    (["--generate-fn", "nlq_models:importing", "--max-retries", "1"], 1, "",
     "error: Could not produce a valid, executable query for 2 attempt(s). Last error: Rejected by the safety "
     "validator (this code will never be allowed to run): Import is not allowed at line 1; attribute access "
     "'.listdir' is not allowed at line 2\n"
     "--- last generated code ---\nimport os\nresult = os.listdir('.')\n"),
    (["--generate-fn", "shop:nothing"], 2, "",
     "error: could not resolve --generate-fn 'shop:nothing': module 'shop' has no attribute 'nothing'\n"),
    ([], 2, "", ANTHROPIC_MISSING),
    (["--corpus", "c.json"], 2, "", ANTHROPIC_MISSING),
    (SCRIPTED + ["--corpus", "c.json", "--corpus-base-dir", ""], 2, "",
     "error: --corpus-base-dir is required when --corpus is given\n"),
    (SCRIPTED + ["--graphs", "shop"], 2, "", "error: expected 'module:attribute', got 'shop'\n"),
    (SCRIPTED + ["--rebuild-graphs-fn", "no_such_module_here:f"], 2, "",
     "error: could not import module 'no_such_module_here': No module named 'no_such_module_here'\n"),
    (SCRIPTED + ["--db-path", "shop.duckdb"], 2, "", "error: --rebuild-model-fn is required when --db-path is given\n"),
    (SCRIPTED + ["--db-path", ""], 0, '[\n  {\n    "orders": 5\n  }\n]\n', ""),
]


@pytest.mark.parametrize("extra, status, out, err", CASES)
def test_ask_exit_statuses_and_output(in_example_dir, capsys, extra, status, out, err):
    assert main(ASK + extra) == status
    captured = capsys.readouterr()
    assert captured.out.endswith(out)
    assert captured.err == err


MODEL_FAILURES = [
    ("shop:mdl", "error: could not resolve --model 'shop:mdl': module 'shop' has no attribute 'mdl'\n"),
    ("no_such_module_here:model", "error: could not resolve --model 'no_such_module_here:model': could not import "
                                  "module 'no_such_module_here': No module named 'no_such_module_here'\n"),
    ("shop", "error: could not resolve --model 'shop': expected 'module:attribute', got 'shop'\n"),
]


@pytest.mark.parametrize("spec, err", MODEL_FAILURES)
def test_a_model_that_cannot_be_resolved_is_reported_first(in_example_dir, capsys, spec, err):
    # The --model failure wins over the missing corpus base directory that follows it.
    assert main(["ask", "q", "--model", spec, "--corpus", "c.json"]) == 2
    assert capsys.readouterr().err == err


def test_usage_errors_and_help_leave_through_system_exit(in_example_dir, capsys):
    with pytest.raises(SystemExit) as end:
        main(["ask", "-h"])
    assert end.value.code == 0
    help_text = " ".join(capsys.readouterr().out.split())
    assert "usage: python -m kelvo_duckdb.nlq ask" in help_text and "--rebuild-graphs-fn MODULE:ATTR" in help_text
    assert "sends them to Anthropic's service, a third party" in help_text
    for argv in (["ask", "q"], ["q"], ["ask", "q", "--model", "a:b", "--format", "csv"],
                 ["ask", "q", "--model", "a:b", "--k-examples", "many"]):
        with pytest.raises(SystemExit) as end:
            main(argv)
        assert end.value.code == 2


def test_ask_in_an_isolated_worker_over_a_database_file(in_example_dir, capsys, tmp_path):
    import nlq_models
    from kelvo_duckdb.model import Model

    path = str(tmp_path / "orders.duckdb")
    nlq_models.fill(Model("nlq_cli_file", db_path=path)).close()
    argv = ASK + SCRIPTED + ["--db-path", path, "--rebuild-model-fn", "nlq_models:rebuild", "--format", "table"]
    assert main(argv) == 0
    assert capsys.readouterr().out.endswith("orders\n------\n5     \n")


def test_resolving_leaves_the_search_path_as_it_was(in_example_dir, tmp_path, monkeypatch):
    before = list(sys.path)
    assert _resolve("shop:scripted")("anything").startswith("```python")
    assert sys.path == before
    # a.b:c:d splits at the last colon.
    with pytest.raises(ValueError, match="^could not import module 'a.b:c': "):
        _resolve("a.b:c:d")


TABLES = [
    ([{"name": "Ann", "n": 3}, {"name": "Bo", "n": 12}], "name  n \n----  --\nAnn   3 \nBo    12\n"),
    ([{"a": None, "longer": 1}, {"a": "x"}], "a     longer\n----  ------\nNone  1     \nx           \n"),
    ([], "(no rows)\n"),
    (None, "(no rows)\n"),
    (0, "(no rows)\n"),
]


@pytest.mark.parametrize("rows, printed", TABLES)
def test_table_layout(capsys, rows, printed):
    _print_table(rows)
    assert capsys.readouterr().out == printed


def test_the_package_runs_as_a_program_from_a_fresh_interpreter(sovra_extension_path):
    env = dict(os.environ, PYTHONPATH=ROOT)
    done = subprocess.run(
        [sys.executable, "-m", "kelvo_duckdb.nlq", "ask", "How many orders?", "--model", "shop:model",
         "--generate-fn", "shop:scripted", "--format", "table"],
        cwd=EXAMPLE_DIR, env=env, capture_output=True, text=True, timeout=120,
    )
    assert done.returncode == 0, done.stderr
    assert done.stdout.endswith("orders\n------\n5     \n")


def test_the_built_in_generator_needs_a_key_and_a_refused_key_is_asked_once(in_example_dir, capsys, monkeypatch):
    import anthropic_service

    monkeypatch.delenv("ANTHROPIC_AUTH_TOKEN", raising=False)
    monkeypatch.delenv("ANTHROPIC_API_KEY", raising=False)
    answering = anthropic_service.module("```python\n" + PROGRAM + "\n```")
    monkeypatch.setitem(sys.modules, "anthropic", answering)
    assert main(ASK + ["--max-retries", "2"]) == 2
    assert capsys.readouterr().err == (
        "error: the built-in Anthropic generator needs an API key: set ANTHROPIC_API_KEY, or name a generator "
        "of your own with --generate-fn module:attribute\n")
    assert answering.requests == []

    monkeypatch.setenv("ANTHROPIC_API_KEY", "k-test")
    assert main(ASK + ["--llm-model", "m-1"]) == 0
    assert capsys.readouterr().out == '[\n  {\n    "orders": 5\n  }\n]\n'
    assert [r["model"] for r in answering.requests] == ["m-1"]

    refusing = anthropic_service.module(anthropic_service.AuthenticationError("invalid x-api-key"))
    monkeypatch.setitem(sys.modules, "anthropic", refusing)
    assert main(ASK + ["--max-retries", "2"]) == 2
    err = capsys.readouterr().err
    assert err.startswith("error: the Anthropic service refused the request (AuthenticationError: invalid x-api-key)")
    assert "set ANTHROPIC_API_KEY to a valid API key" in err and "attempt(s)" not in err
    assert len(refusing.requests) == 1
