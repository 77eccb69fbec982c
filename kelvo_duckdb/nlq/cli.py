"""``python -m kelvo_duckdb.nlq ask``: answer one question against a model your own code builds.

Objects are named as "module.path:attribute" and imported from the working
directory or the module search path. The question, the model's schema and,
with ``--corpus``, the whole text of every example program the corpus names
(absolute paths included) are sent to the text generator -- with the built-in
generator, Anthropic's service, a third party.
"""

from __future__ import annotations

import argparse
import importlib
import json
import os
import sys
from kelvo_duckdb.nlq.corpus import load_corpus
from kelvo_duckdb.nlq.llm import KEY_VARIABLE, GeneratorAuthenticationError, anthropic_generate_fn
from kelvo_duckdb.nlq.pipeline import NLQGenerationError, answer_question

__all__ = ["build_arg_parser", "main"]

_REFERENCE = "MODULE:ATTR"

_EPILOG = (
    "The question, the model's schema and the full text of every example program named by --corpus "
    "(whatever its path, absolute paths included) are sent to the text generator; the built-in one sends "
    "them to Anthropic's service, a third party."
)


def build_arg_parser():
    parser = argparse.ArgumentParser(
        prog="python -m kelvo_duckdb.nlq",
        description="Answer a natural-language question against a sovra Model.",
    )
    commands = parser.add_subparsers(dest="command", required=True)
    ask = commands.add_parser("ask", help="Answer a natural-language question.", epilog=_EPILOG)
    ask.add_argument("question", help="The natural-language question to answer.")
    ask.add_argument("--model", metavar=_REFERENCE, required=True,
                     help="module:attribute resolving to your sovra Model instance.")
    ask.add_argument("--generate-fn", metavar=_REFERENCE,
                     help="module:attribute resolving to a custom str->str generate_fn. Defaults to the "
                          "built-in Anthropic adapter (reads ANTHROPIC_API_KEY from the environment) if omitted.")
    ask.add_argument("--llm-model", default="claude-sonnet-5",
                     help="Model name for the built-in Anthropic adapter (ignored if --generate-fn is given). "
                          "Default: claude-sonnet-5.")
    ask.add_argument("--corpus", metavar="PATH",
                     help="Path to a few-shot corpus JSON file, e.g. test/benchmarking/nlq_corpus.json.")
    ask.add_argument("--corpus-base-dir", metavar="PATH",
                     help="Directory each corpus entry's source path is relative to (required if --corpus is "
                          "given -- never guessed, since a wrong guess would silently ground the prompt in the "
                          "wrong files).")
    ask.add_argument("--suites", metavar="A,B,C",
                     help="Comma-separated corpus suites to restrict examples to, e.g. tpch,ldbc.")
    ask.add_argument("--k-examples", type=int, default=6,
                     help="Number of few-shot examples to include. Default: 6.")
    ask.add_argument("--retrieval-method", choices=["lexical", "embeddings"], default="lexical")
    ask.add_argument("--embedding-model", default="all-MiniLM-L6-v2",
                     help="Only used with --retrieval-method embeddings.")
    ask.add_argument("--max-retries", type=int, default=2,
                     help="Corrective retries after a failed attempt. Default: 2.")
    ask.add_argument("--timeout-seconds", type=float,
                     help="Execution timeout. Default: 30s in either mode (in-process is a best-effort "
                          "signal-based alarm; --db-path mode is a hard subprocess kill).")
    ask.add_argument("--db-path", metavar="PATH",
                     help="Enable subprocess-isolated execution (see the user guide's own section on this): "
                          "path to the Model's on-disk database file. Requires --rebuild-model-fn too.")
    ask.add_argument("--rebuild-model-fn", metavar=_REFERENCE,
                     help="module:attribute resolving to a rebuild_model_fn (a plain module-level function: "
                          "connection -> Model). Required together with --db-path.")
    ask.add_argument("--graphs", metavar=_REFERENCE,
                     help="module:attribute resolving to an already-built {name: Graph} dict to make "
                          "available to generated code.")
    ask.add_argument("--rebuild-graphs-fn", metavar=_REFERENCE,
                     help="module:attribute resolving to a rebuild_graphs_fn (Model -> {name: Graph}), used "
                          "instead of --graphs when --db-path is also given (a Graph built in this process "
                          "can't be reused inside the isolated child process).")
    ask.add_argument("--format", choices=["json", "table"], default="json",
                     help="Output format for the result. Default: json.")
    ask.add_argument("--show-code", action="store_true",
                     help="Also print the generated Kelvo code (to stderr) before the result.")
    return parser


def _resolve(spec):
    """The object named by "module.path:attribute".

    The working directory is searched for the module during the import only,
    so a file there cannot go on shadowing an installed module afterwards.
    """
    if ":" not in spec:
        raise ValueError("expected 'module:attribute', got " + repr(spec))
    module_path, attribute = spec.rsplit(":", 1)
    added = "" not in sys.path and "." not in sys.path
    if added:
        sys.path.insert(0, "")
    try:
        module = importlib.import_module(module_path)
    except ImportError as exc:
        raise ValueError("could not import module " + repr(module_path) + ": " + str(exc)) from exc
    finally:
        if added and "" in sys.path:
            sys.path.remove("")
    try:
        return getattr(module, attribute)
    except AttributeError as exc:
        raise ValueError("module " + repr(module_path) + " has no attribute " + repr(attribute)) from exc


def _print_table(rows):
    if not rows:
        print("(no rows)")
        return
    columns = list(rows[0].keys())
    cells = [[str(row[c]) if c in row else "" for c in columns] for row in rows]
    widths = [max([len(c)] + [len(line[i]) for line in cells]) for i, c in enumerate(columns)]
    print("  ".join(c.ljust(w) for c, w in zip(columns, widths)))
    print("  ".join("-" * w for w in widths))
    for line in cells:
        print("  ".join(v.ljust(w) for v, w in zip(line, widths)))


def _error(text):
    print("error: " + text, file=sys.stderr)


def main(argv=None):
    """Run ``ask``; returns 0 on an answer, 1 when no attempt ran, 2 on a resolution or option error
    (a missing or refused API key of the built-in generator included)."""
    args = build_arg_parser().parse_args(argv)

    try:
        model = _resolve(args.model)
    except ValueError as exc:
        _error("could not resolve --model " + repr(args.model) + ": " + str(exc))
        return 2

    if args.generate_fn:
        try:
            generate_fn = _resolve(args.generate_fn)
        except ValueError as exc:
            _error("could not resolve --generate-fn " + repr(args.generate_fn) + ": " + str(exc))
            return 2
    else:
        try:
            generate_fn = anthropic_generate_fn(model=args.llm_model)
        except ImportError as exc:
            _error(str(exc))
            return 2
        if not (os.environ.get(KEY_VARIABLE) or os.environ.get("ANTHROPIC_AUTH_TOKEN")):
            _error("the built-in Anthropic generator needs an API key: set " + KEY_VARIABLE
                   + ", or name a generator of your own with --generate-fn module:attribute")
            return 2

    corpus = None
    if args.corpus:
        if not args.corpus_base_dir:
            _error("--corpus-base-dir is required when --corpus is given")
            return 2
        corpus = load_corpus(args.corpus)

    suites = args.suites.split(",") if args.suites else None

    references = {}
    try:
        for option in ("rebuild_model_fn", "graphs", "rebuild_graphs_fn"):
            value = getattr(args, option)
            references[option] = _resolve(value) if value else None
    except ValueError as exc:
        _error(str(exc))
        return 2

    if args.db_path and references["rebuild_model_fn"] is None:
        _error("--rebuild-model-fn is required when --db-path is given")
        return 2

    try:
        outcome = answer_question(
            model, args.question, generate_fn,
            corpus=corpus, base_dir=args.corpus_base_dir, k_examples=args.k_examples, suites=suites,
            retrieval_method=args.retrieval_method, embedding_model=args.embedding_model,
            max_retries=args.max_retries, timeout_seconds=args.timeout_seconds, db_path=args.db_path,
            **references,
        )
    except GeneratorAuthenticationError as exc:
        # Not retried: every attempt would be refused the same way.
        _error(str(exc))
        return 2
    except NLQGenerationError as exc:
        _error(str(exc))
        if exc.last_code:
            print("--- last generated code ---", file=sys.stderr)
            print(exc.last_code, file=sys.stderr)
        return 1

    if args.show_code:
        print("# attempts: " + str(outcome.attempts), file=sys.stderr)
        print(outcome.code, file=sys.stderr)
    if args.format == "table":
        _print_table(outcome.result)
    else:
        sys.stdout.write(json.dumps(outcome.result, indent=2, ensure_ascii=True, default=str) + "\n")
    return 0
