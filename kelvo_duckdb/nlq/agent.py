"""A multi-turn agent: the text generator looks things up and tries code, one command per turn.

The session serves the model's concept names, schema text, concept
descriptions, a few real rows, and reference documents ("skills") read from a
skills directory; candidate code runs in the same sandbox as the one-shot
pipeline. Whatever the generator reads -- skill files found by the upward
search for a ``skills`` directory or named by ``SOVRA_SKILLS_DIR`` included --
enters the next prompt, which the default generator sends to a third-party
service.
"""

from __future__ import annotations

import difflib
import os
import re
from dataclasses import dataclass, field
from typing import Any, Callable, List, Optional

from kelvo_duckdb.sql_text import quote_identifier
from kelvo_duckdb.nlq.error_translation import translate_error
from kelvo_duckdb.nlq.sandbox import execute_kelvo_code
from kelvo_duckdb.nlq.schema import serialize_model_schema

__all__ = ["AgentSession", "AgentResult", "AgentError", "answer_question_agentic"]

_PREFERRED_SKILL = "sovra-kelvo-querying"

_PROTOCOL = (
    "You answer questions by issuing one command per turn and reading the result.\n"
    "\n"
    "Commands:\n"
    "  SCHEMA                    the full schema, every concept and property\n"
    "  SKILLS                    list the reference documents available\n"
    "  READ <skill-name>         read one, e.g. READ sovra-kelvo-querying\n"
    "  DESCRIBE <Concept>        the real properties of one concept in this model\n"
    "  SAMPLE <Concept> [n]      a few real rows, to see actual values\n"
    "  TRY <code>                run candidate Kelvo and see rows or the error\n"
    "  ANSWER <code>             finish: this code is the answer\n"
    "\n"
    "Write the command on its own line, first thing, with nothing before it. Code for\n"
    "TRY and ANSWER follows on the lines after the command word.\n"
    "\n"
    "Look things up rather than guessing. A property you have not seen in DESCRIBE\n"
    "output probably does not exist. When you are confident, ANSWER.\n"
)

_DIRECTIVE_RE = re.compile(r"^\s*(SCHEMA|SKILLS|READ|DESCRIBE|SAMPLE|TRY|ANSWER)\b[ \t]*(.*)$", re.MULTILINE)
_FENCE_RE = re.compile(r"```(?:python)?\s*\n(.*?)```", re.DOTALL)

_NO_COMMAND = ("No command found. Reply with one of SCHEMA, SKILLS, READ, DESCRIBE, SAMPLE, TRY or ANSWER on "
               "its own line.")
_SEPARATOR = "\n\n---\n\n"


def _registry(model):
    return getattr(model, "concept_index", None) or {}


def find_skills_dir(start: Optional[str] = None) -> Optional[str]:
    """``SOVRA_SKILLS_DIR`` when it names a directory, else the nearest ``skills`` directory upward.

    The search begins in the directory holding ``start`` (by default this
    module) and looks at most six levels up.
    """
    named = os.environ.get("SOVRA_SKILLS_DIR")
    if named and os.path.isdir(named):
        return named
    here = os.path.dirname(os.path.abspath(start if start else __file__))
    for _ in range(6):
        candidate = os.path.join(here, "skills")
        if os.path.isdir(candidate):
            return candidate
        parent = os.path.dirname(here)
        if parent == here:
            break
        here = parent
    return None


class AgentSession:
    """One model and what is costly to produce about it: its schema text and the skills read."""

    def __init__(self, model, graphs: Optional[dict] = None, skills_dir: Optional[str] = None):
        self.model = model
        self.graphs = graphs
        self.skills_dir = skills_dir if skills_dir is not None else find_skills_dir()
        self._schema_text = None
        self._skills = {}

    @property
    def schema_text(self) -> str:
        if self._schema_text is None:
            self._schema_text = serialize_model_schema(self.model, graphs=self.graphs)
        return self._schema_text

    def refresh(self) -> None:
        """Forget the schema text, after the model gained declarations."""
        self._schema_text = None

    def concept_digest(self) -> str:
        return ("Concepts in this model (use DESCRIBE for one's properties):\n"
                + ", ".join(sorted(_registry(self.model))))

    def list_skills(self) -> List[str]:
        if not self.skills_dir:
            return []
        return sorted(name for name in os.listdir(self.skills_dir)
                      if os.path.isfile(os.path.join(self.skills_dir, name, "SKILL.md")))

    def read_skill(self, name: str) -> str:
        if not self.skills_dir:
            return "(no skills directory available on this installation)"
        if name in self._skills:
            return self._skills[name]
        available = self.list_skills()
        for candidate in available:
            if candidate == name or candidate == "sovra-" + name or name in candidate:
                with open(os.path.join(self.skills_dir, candidate, "SKILL.md"), encoding="utf-8") as handle:
                    body = handle.read()
                self._skills[candidate] = body
                return body
        return "no such skill " + repr(name) + ". Available: " + ", ".join(available)

    def describe_concept(self, name: str) -> str:
        registry = _registry(self.model)
        if name not in registry:
            matches = [known for known in registry if known.lower() == name.lower()]
            if not matches:
                matches = difflib.get_close_matches(name, list(registry), n=1, cutoff=0.6)
            if not matches:
                return "no concept named " + repr(name) + ". This model has: " + ", ".join(sorted(registry))
            name = matches[0]
        concept = registry[name]
        lines = ["Concept " + name]
        for key, entry in (getattr(concept, "properties", None) or {}).items():
            line = "    " + name + "." + key
            target = entry.target if entry.is_concept_to_concept else None
            if target:
                line += " -> " + str(target) + "   (relationship)"
            lines.append(line)
        return "\n".join(lines)

    def sample_rows(self, name: str, limit: int = 3) -> str:
        registry = _registry(self.model)
        if name not in registry:
            return "no concept named " + repr(name)
        table = getattr(registry[name], "table_name", None) or name.lower()
        limit = min(max(int(limit), 1), 10)
        try:
            result = self.model.con.execute("SELECT * FROM " + quote_identifier(table) + " LIMIT " + str(limit))
            columns = [d[0] for d in result.description]
            rows = result.fetchall()
        except Exception as exc:
            first_line = (str(exc).splitlines() or [""])[0]
            return "could not read " + table + ": " + first_line[:160]
        if not rows:
            return table + " is empty"
        lines = [" | ".join(columns)]
        for row in rows:
            lines.append(" | ".join("NULL" if v is None else str(v)[:28] for v in row))
        return "\n".join(lines)

    def run(self, code: str, timeout_seconds: Optional[int] = None):
        """Run candidate code through the sandbox, exactly as the one-shot pipeline does."""
        options = {} if timeout_seconds is None else {"timeout_seconds": timeout_seconds}
        return execute_kelvo_code(self.model, code, graphs=self.graphs, **options)


@dataclass
class AgentResult:
    question: str
    code: str
    result: Any
    steps: int
    trace: List[dict] = field(default_factory=list)
    skills_read: List[str] = field(default_factory=list)


class AgentError(Exception):
    """The turns ran out before an ANSWER whose code ran."""

    def __init__(self, message, last_code="", last_error="", steps=0):
        super().__init__(message)
        self.last_code = last_code
        self.last_error = last_error
        self.steps = steps


def _parse(text: str):
    """(verb, argument, body) of the reply's first directive; (None, "", "") without one."""
    match = _DIRECTIVE_RE.search(text)
    if match is None:
        return None, "", ""
    rest = text[match.end():]
    fence = _FENCE_RE.search(rest)
    body = fence.group(1) if fence else rest
    return match.group(1), match.group(2).strip(), body.strip()


def answer_question_agentic(question: str, generate_fn: Callable[[str], str], session: AgentSession,
                            max_steps: int = 8, observation_limit: int = 4000,
                            seed_skill: Optional[str] = _PREFERRED_SKILL) -> AgentResult:
    """Answer ``question`` by letting ``generate_fn`` issue one command per turn on ``session``.

    Ends at the first ANSWER whose code runs; raises ``AgentError`` after
    ``max_steps`` turns. Failures of candidate code are fed back; the
    generator's own exceptions end the call.
    """
    transcript = [_PROTOCOL]
    if seed_skill:
        transcript.append("Reference available: READ " + seed_skill)
    transcript.append(session.concept_digest())
    transcript.append("Question: " + question)
    seen = {}
    repeats = 0
    trace = []
    skills_read = [seed_skill] if seed_skill and session.skills_dir else []
    last_code = ""
    last_error = ""

    for step in range(max_steps):
        reply = generate_fn(_SEPARATOR.join(transcript))
        verb, argument, body = _parse(reply)
        if verb is None:
            trace.append({"step": step, "command": None, "observation": _NO_COMMAND})
            transcript.append(reply.strip()[:400] + "\n\n" + _NO_COMMAND)
            continue
        key = (verb + " " + argument).strip()

        if verb not in ("TRY", "ANSWER") and key in seen:
            repeats += 1
            nudge = ("You already ran `" + key + "`. It said:\n\n" + seen[key]
                     + "\n\nIssue a *different* command.")
            if repeats >= 2:
                nudge += (" You have enough to answer: write ANSWER followed by Kelvo that binds `result` and "
                          "ends in .to_dict().")
            trace.append({"step": step, "command": key, "observation": "(repeat)"})
            transcript.append(nudge)
            continue

        if verb in ("TRY", "ANSWER"):
            code = body if body else argument
            if not code.strip():
                observation = (verb + " needs the Kelvo on the lines after it. Write the command, then the code, "
                               "ending in `result = <query>.to_dict()`.")
                trace.append({"step": step, "command": verb, "observation": observation})
                transcript.append(verb + "\n\n" + observation)
                continue
            last_code = code
            try:
                rows = session.run(code)
            except Exception as exc:
                last_error = translate_error(exc, session.model)
                observation = "That failed: " + last_error
                trace.append({"step": step, "command": verb, "code": code, "observation": observation})
                transcript.append(verb + "\n" + code + "\n\n" + observation)
                continue
            count = len(rows) if isinstance(rows, list) else 1
            trace.append({"step": step, "command": verb, "code": code, "observation": str(count) + " row(s)"})
            if verb == "ANSWER":
                return AgentResult(question, code, rows, step + 1, trace, skills_read)
            transcript.append("TRY\n" + code + "\n\nThat ran and returned " + str(count)
                              + " row(s). Re-issue it as ANSWER if it answers the question.")
            continue

        if verb == "SCHEMA":
            observation = session.schema_text
        elif verb == "SKILLS":
            observation = ", ".join(session.list_skills()) or "(none available here)"
        elif verb == "READ":
            if argument and argument in _registry(session.model):
                observation = (argument + " is a concept, not a skill -- describing it:\n\n"
                               + session.describe_concept(argument))
            else:
                observation = session.read_skill(argument)[:observation_limit]
                if argument and session.skills_dir:
                    skills_read.append(argument)
        elif verb == "DESCRIBE":
            observation = session.describe_concept(argument)
        else:  # SAMPLE
            words = argument.split()
            name = words[0] if words else ""
            limit = int(words[1]) if len(words) >= 2 and words[1].isdecimal() else 3
            observation = session.sample_rows(name, limit)
        observation = observation[:observation_limit]
        seen[key] = observation
        trace.append({"step": step, "command": key, "observation": observation})
        transcript.append(key + "\n\n" + observation)

    raise AgentError("no answer after " + str(max_steps) + " steps", last_code=last_code, last_error=last_error,
                     steps=max_steps)
