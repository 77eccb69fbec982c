"""The multi-turn agent: its session's look-ups against a real model and a fixture skills directory,
the reply parsing, the nudges, and scripted conversations whose code runs through the sandbox."""

import os

import pytest

import nlq_models
from kelvo_duckdb.model import Model
from kelvo_duckdb.nlq import SandboxViolation
from kelvo_duckdb.nlq.agent import (
    _PROTOCOL,
    AgentError,
    AgentSession,
    _parse,
    answer_question_agentic,
    find_skills_dir,
)

SKILLS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "nlq_fixtures", "skills")
COUNT = 'o = Order.ref()\nresult = select(count(o).alias("orders")).to_dict()'
SEPARATOR = "\n\n---\n\n"


class Scripted:
    def __init__(self, *replies):
        self.replies = list(replies)
        self.prompts = []

    def __call__(self, prompt):
        self.prompts.append(prompt)
        return self.replies[len(self.prompts) - 1]


@pytest.fixture
def shop(sovra_extension_path):
    m = nlq_models.fill(Model("nlq_agent_shop"))
    yield m
    m.close()


@pytest.fixture
def session(shop):
    return AgentSession(shop, skills_dir=SKILLS)


PARSES = [
    ("DESCRIBE Order\nthen\nTRY\nresult = 1", ("DESCRIBE", "Order", "then\nTRY\nresult = 1")),
    ("I will look first.\n  DESCRIBE Order\nTRY x", ("DESCRIBE", "Order", "TRY x")),
    ("ANSWER result = select(x).to_dict()", ("ANSWER", "result = select(x).to_dict()", "")),
    ("ANSWER\n```python\nresult = 2\n```\nthat is all", ("ANSWER", "", "result = 2")),
    ("ANSWER now\nresult = 3\n", ("ANSWER", "now", "result = 3")),
    ("READ: sovra-x", ("READ", ": sovra-x", "")),
    ("READING the docs\nanswer: x", (None, "", "")),
    ("Let me TRY this", (None, "", "")),
    ("try x", (None, "", "")),
]


@pytest.mark.parametrize("reply, parsed", PARSES)
def test_the_first_directive_of_a_reply(reply, parsed):
    assert _parse(reply) == parsed


def test_a_conversation_that_looks_up_tries_and_answers(session, shop):
    generate = Scripted(
        "Plan:\nDESCRIBE Order\nTRY\n" + COUNT,          # only the DESCRIBE is carried out
        "SAMPLE Order 2",
        "TRY\n```python\nresult = select(Order.nmae).to_dict()\n```",
        "TRY\n" + COUNT,
        "ANSWER\n" + COUNT,
    )
    outcome = answer_question_agentic("How many orders?", generate, session)
    [(orders,)] = shop.con.execute('SELECT count(*) FROM "order"').fetchall()
    assert outcome.result == [{"orders": orders}] and outcome.steps == 5 and outcome.code == COUNT
    assert outcome.skills_read == ["sovra-kelvo-querying"]
    assert [(t["step"], t["command"], t.get("code")) for t in outcome.trace] == [
        (0, "DESCRIBE Order", None), (1, "SAMPLE Order 2", None),
        (2, "TRY", "result = select(Order.nmae).to_dict()"), (3, "TRY", COUNT), (4, "ANSWER", COUNT),
    ]
    assert outcome.trace[0]["observation"] == (
        "Concept Order\n    Order.id\n    Order.total\n    Order.customer -> Customer   (relationship)")
    first_rows = shop.con.execute('SELECT * FROM "order" LIMIT 2').fetchall()
    assert outcome.trace[1]["observation"] == "\n".join(
        ["id | total | customer_id"] + [" | ".join(str(v) for v in row) for row in first_rows])
    assert outcome.trace[2]["observation"] == ("That failed: SandboxViolation: attribute access '.nmae' is not allowed at line 1")
    assert outcome.trace[3]["observation"] == "1 row(s)"
    assert generate.prompts[0] == SEPARATOR.join([
        _PROTOCOL, "Reference available: READ sovra-kelvo-querying",
        "Concepts in this model (use DESCRIBE for one's properties):\nCustomer, Order", "Question: How many orders?"])
    assert generate.prompts[4].endswith(
        "TRY\n" + COUNT + "\n\nThat ran and returned 1 row(s). Re-issue it as ANSWER if it answers the question.")


def test_repeats_are_nudged_and_the_turns_run_out(session):
    generate = Scripted("SKILLS", "SKILLS", "hello there", "SKILLS", "TRY", "ANSWER\nimport os\nresult = 1")
    with pytest.raises(AgentError) as err:
        answer_question_agentic("q", generate, session, max_steps=6, seed_skill=None)
    assert str(err.value) == "no answer after 6 steps" and err.value.steps == 6
    assert err.value.last_code == "import os\nresult = 1"
    assert err.value.last_error.startswith("SandboxViolation: Import is not allowed at line 1")
    prompts = generate.prompts
    skills = "sovra-graph-queries, sovra-kelvo-querying"
    assert prompts[1].endswith("SKILLS\n\n" + skills)
    assert prompts[2].endswith("You already ran `SKILLS`. It said:\n\n" + skills + "\n\nIssue a *different* command.")
    assert prompts[3].endswith("hello there\n\nNo command found. Reply with one of SCHEMA, SKILLS, READ, DESCRIBE, "
                               "SAMPLE, TRY or ANSWER on its own line.")
    assert prompts[4].endswith("Issue a *different* command. You have enough to answer: write ANSWER followed by "
                               "Kelvo that binds `result` and ends in .to_dict().")
    assert prompts[5].endswith("TRY\n\nTRY needs the Kelvo on the lines after it. Write the command, then the code, "
                               "ending in `result = <query>.to_dict()`.")
    assert "Reference available" not in prompts[0]


def test_an_answer_in_the_first_turn_and_no_turns_at_all(session):
    outcome = answer_question_agentic("How many orders?", Scripted("ANSWER " + COUNT.replace("\n", "; ")), session)
    assert outcome.steps == 1 and outcome.result == [{"orders": 5}]
    generate = Scripted()
    with pytest.raises(AgentError) as err:
        answer_question_agentic("q", generate, session, max_steps=0)
    assert (str(err.value), err.value.last_code, err.value.last_error, err.value.steps) == (
        "no answer after 0 steps", "", "", 0)
    assert generate.prompts == []


def test_skills_are_listed_read_and_cached(session, tmp_path, monkeypatch):
    generate = Scripted("SKILLS", "READ kelvo-querying", "READ Order", "SCHEMA", "ANSWER\n" + COUNT)
    outcome = answer_question_agentic("q", generate, session, observation_limit=30)
    with open(os.path.join(SKILLS, "sovra-kelvo-querying", "SKILL.md"), encoding="utf-8") as handle:
        body = handle.read()
    assert [t["observation"] for t in outcome.trace[:4]] == [
        "sovra-graph-queries, sovra-kel", body[:30],
        "Order is a concept, not a skil", session.schema_text[:30]]
    assert outcome.skills_read == ["sovra-kelvo-querying", "kelvo-querying"]
    assert list(session._skills) == ["sovra-kelvo-querying"]
    assert session.read_skill("sovra-graph") .startswith("# Graph queries")
    assert session.read_skill("zzz") == ("no such skill 'zzz'. Available: sovra-graph-queries, "
                                         "sovra-kelvo-querying")
    assert session.read_skill("") == session._skills["sovra-graph-queries"]

    # The environment names a directory; a plain file or a directory without SKILL.md is no skill.
    other = tmp_path / "elsewhere"
    (other / "sovra-x").mkdir(parents=True)
    (other / "sovra-x" / "SKILL.md").write_text("x body")
    (other / "empty").mkdir()
    (other / "notes.txt").write_text("n")
    monkeypatch.setenv("SOVRA_SKILLS_DIR", str(other))
    assert find_skills_dir() == str(other)
    assert AgentSession(session.model).list_skills() == ["sovra-x"]
    monkeypatch.setenv("SOVRA_SKILLS_DIR", str(other / "notes.txt"))
    (tmp_path / "a" / "b").mkdir(parents=True)
    (tmp_path / "skills").mkdir()
    assert find_skills_dir(str(tmp_path / "a" / "b" / "start.py")) == str(tmp_path / "skills")
    nowhere = AgentSession(session.model, skills_dir="")
    assert nowhere.list_skills() == [] and nowhere.read_skill("x") == (
        "(no skills directory available on this installation)")


def test_session_look_ups(shop, sovra_extension_path):
    session = AgentSession(shop, skills_dir="")
    described = "Concept Order\n    Order.id\n    Order.total\n    Order.customer -> Customer   (relationship)"
    assert session.describe_concept("order") == described
    assert session.describe_concept("Ordr") == described
    assert session.describe_concept("Zebra") == "no concept named 'Zebra'. This model has: Customer, Order"
    assert session.sample_rows("order") == "no concept named 'order'"
    rows = shop.con.execute("SELECT * FROM customer LIMIT 10").fetchall()
    for limit, shown in ((0, 1), (-4, 1), (50, 3), ("2", 2), (3.9, 3)):
        assert session.sample_rows("Customer", limit).split("\n") == ["id | name"] + [
            "%s | %s" % row for row in rows[:shown]]
    shop.con.execute("DELETE FROM customer")
    assert session.sample_rows("Customer") == "customer is empty"
    shop.con.execute('DROP TABLE "order"')
    assert session.sample_rows("Order").startswith("could not read order: Catalog Error: Table with name order")

    # A table name is one quoted identifier, whatever it holds.
    odd = Model("nlq_odd")
    Weird = odd.Concept("Weird", identify_by={"id": nlq_models.Integer})
    Weird.table_name = 'we"ird; DROP TABLE x'
    odd.con.execute('CREATE TABLE x (v VARCHAR)')
    odd.con.execute('CREATE TABLE "we""ird; DROP TABLE x" (id BIGINT, note VARCHAR)')
    odd.con.execute("INSERT INTO \"we\"\"ird; DROP TABLE x\" VALUES (1, NULL), (2, '" + "y" * 40 + "')")
    assert AgentSession(odd, skills_dir="").sample_rows("Weird") == "id | note\n1 | NULL\n2 | " + "y" * 28
    assert odd.con.execute("SELECT count(*) FROM x").fetchall() == [(0,)]
    odd.close()

    empty = AgentSession(Model("nlq_none"), skills_dir="")
    assert empty.concept_digest() == "Concepts in this model (use DESCRIBE for one's properties):\n"
    with pytest.raises(SandboxViolation, match="^Import is not allowed at line 1$"):
        session.run("import os")
