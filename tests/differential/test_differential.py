"""Generated models, data and queries: the package's answers against SQL written from the stored tables.

The forms listed in ``diffgen.KNOWN_FAULTS`` expose faults still open and are left out here;
``python scripts/differential.py --forms all`` runs them too.

Each model (seed) is its own test, so that pytest-xdist spreads the models over its workers. The per-form
tests then read every model's outcomes from a file the run's workers share: a model is built and asked once
in a run, by whichever worker needs it first, while the others wait on its lock. The first few models are
asked their queries a second time, compiled without the optimizer, on the same model and data. A few models
of their own take the rule road: their plain-value queries stated as rules, whose derived rows must be the
oracle's, also after writes through the connection.
"""

import fcntl
import json
import os

import pytest

import diffgen

# 24 models of 218 queries: each form asked once per model, the rest drawn at random (enough that the form
# of the fewest worlds, partition, is asked 20 times).
SEEDS = range(24)
QUERIES_PER_SEED = 220
# The models whose queries are asked a second time, compiled without the semantic rewrites.
WITHOUT_OPTIMIZER = range(4)


@pytest.fixture(scope="session")
def outcome_dir(tmp_path_factory):
    """A directory every worker of this run sees (the run's temporary root under xdist)."""
    base = tmp_path_factory.getbasetemp()
    shared = (base.parent if os.environ.get("PYTEST_XDIST_WORKER") else base) / "differential-outcomes"
    shared.mkdir(exist_ok=True)
    return shared


# What this worker has read or worked out already.
_KNOWN = {}


def seed_outcomes(outcome_dir, seed, wait=True):
    """The outcomes of one seed's queries, each as {"form", "optimizer", "status", "expected_rows", "report"}.

    Worked out by the first worker that asks (holding the seed's lock meanwhile) and read back by the rest;
    None when ``wait`` is false and another worker holds the lock.
    """
    if (outcome_dir, seed) in _KNOWN:
        return _KNOWN[outcome_dir, seed]
    path = outcome_dir / f"seed-{seed}.json"
    with open(outcome_dir / f"seed-{seed}.lock", "w") as lock:
        try:
            fcntl.flock(lock, fcntl.LOCK_EX if wait else fcntl.LOCK_EX | fcntl.LOCK_NB)
        except BlockingIOError:
            return None
        if path.exists():
            _KNOWN[outcome_dir, seed] = json.loads(path.read_text())
            return _KNOWN[outcome_dir, seed]
        try:
            optimizers = (True, False) if seed in WITHOUT_OPTIMIZER else (True,)
            outcomes = [{"form": o.case.form, "optimizer": o.optimizer, "status": o.status,
                         "expected_rows": len(o.expected or ()),
                         "report": diffgen.report(o) if o.status not in diffgen.ANSWERED else None}
                        for o in diffgen.run_seed(seed, diffgen.enabled_forms(), QUERIES_PER_SEED, optimizers)]
        except Exception as exc:
            # The model itself failed (its loading differs from the generated data, say): kept as the seed's
            # one outcome, of no form, so that the tests waiting on it fail with it instead of building it again.
            outcomes = [{"form": None, "optimizer": None, "status": "error", "expected_rows": 0,
                         "report": f"seed {seed}: {type(exc).__name__}: {exc}"}]
        written = path.with_suffix(".part")
        written.write_text(json.dumps(outcomes))
        os.replace(written, path)
        _KNOWN[outcome_dir, seed] = outcomes
        return outcomes


def asked(outcomes, optimizer):
    """The outcomes of the queries asked with the optimizer on (or off), and a model's failure."""
    return [o for o in outcomes if o["optimizer"] in (optimizer, None)]


def every_seed_outcomes(outcome_dir):
    """Every seed's outcomes: the seeds no other worker is on first, then those it is working out."""
    found = {seed: seed_outcomes(outcome_dir, seed, wait=False) for seed in SEEDS}
    return [o for seed in SEEDS for o in (found[seed] or seed_outcomes(outcome_dir, seed))]


@pytest.mark.parametrize("seed", SEEDS)
def test_every_generated_query_of_a_model_answers_as_the_oracle(outcome_dir, seed):
    outcomes = asked(seed_outcomes(outcome_dir, seed), True)
    failures = [o for o in outcomes if o["status"] not in diffgen.ANSWERED]
    assert not failures, f"{len(failures)} of {len(outcomes)} differ:\n\n" + "\n\n".join(
        o["report"] for o in failures[:3])
    assert len(outcomes) == QUERIES_PER_SEED


@pytest.mark.parametrize("form", diffgen.enabled_forms())
def test_generated_queries_answer_as_the_oracle(outcome_dir, form):
    outcomes = asked(every_seed_outcomes(outcome_dir), True)
    runs = [o for o in outcomes if o["form"] == form]
    failures = [o for o in outcomes if o["status"] not in diffgen.ANSWERED and o["form"] in (form, None)]
    assert not failures, f"{len(failures)} differ or failed ({len(runs)} queries of the form):\n\n" + "\n\n".join(
        o["report"] for o in failures[:3])
    # The comparison means something only if the oracle's answers are not all empty.
    assert len(runs) >= 20 and sum(1 for o in runs if o["expected_rows"]) >= len(runs) // 4


@pytest.mark.parametrize("seed", WITHOUT_OPTIMIZER)
def test_generated_queries_answer_the_same_without_the_optimizer(outcome_dir, seed):
    """The model's queries again, on the same model and data, compiled without the semantic rewrites."""
    outcomes = asked(seed_outcomes(outcome_dir, seed), False)
    failures = [o for o in outcomes if o["status"] not in diffgen.ANSWERED]
    assert not failures, f"{len(failures)} of {len(outcomes)} differ:\n\n" + "\n\n".join(
        o["report"] for o in failures[:3])
    assert len(outcomes) == QUERIES_PER_SEED


# Models storing an entity of the subtype's parent in the subtype's table as well (its subtype row written
# through the connection, with NULL for some inherited values): in seed 2 the parent's row keeps inherited
# foreign keys to a concept of two identity fields, in seed 4 the entity has two identity fields itself; in
# seed 19 the parent's value relationship keeps a tag of the entity in the parent's bridge while the subtype
# keeps a bridge of its own.
STORED_TWICE = (2, 4, 19)


@pytest.mark.parametrize("seed", STORED_TWICE)
def test_a_model_storing_an_entity_in_two_tables_answers_as_the_oracle(seed):
    world = diffgen.World(seed, stored_twice=True)
    if not world.twice:
        world.close()
        pytest.fail(f"seed {seed} no longer stores an entity twice: pick another")
    # The world just built is the one asked: building it again would give the same model and data.
    outcomes = list(diffgen.run_seed(seed, diffgen.enabled_forms(), QUERIES_PER_SEED, stored_twice=True,
                                     world=world))
    failures = [o for o in outcomes if o.status not in diffgen.ANSWERED]
    assert not failures, f"{len(failures)} of {len(outcomes)} differ:\n\n" + "\n\n".join(
        diffgen.report(o) for o in failures[:3])
    assert len(outcomes) == QUERIES_PER_SEED


# Models of the suite's seeds whose relationship is mapped onto a table of the user's own, made through m.con
# with some of the pairs written there first: in seed 1 with a primary key of the pair, in seed 3 without one.
OWN_BRIDGES = {1: True, 3: False}


@pytest.mark.parametrize("seed", OWN_BRIDGES)
def test_the_suite_asks_a_relationship_mapped_onto_a_table_of_the_users_own(seed):
    world = diffgen.World(seed)
    try:
        owned = [br for br in world.bridges if br.own is not None]
        assert owned, f"seed {seed} no longer maps a relationship onto a table of the user's own: pick another"
        table = owned[0].own[0]
        keyed = world.model.con.execute("SELECT count(*) FROM duckdb_constraints() WHERE table_name = ? AND "
                                        "constraint_type = 'PRIMARY KEY'", [table]).fetchone()[0] > 0
        assert keyed == OWN_BRIDGES[seed], f"seed {seed}: the table {table} has a primary key: {keyed}"
        assert world.own_rows[owned[0].verb], f"seed {seed}: no pair of {table} was written through m.con"
    finally:
        world.close()


# The rule road: each query of these models that selects values of each row is stated as a rule deriving a
# concept of its own, read back by a query of that concept and by SQL over its table, and read again after a
# write through m.con for about half of them (the forms of diffgen.RULE_KNOWN_FAULTS left out). Models of
# their own: the query road's are asked on that road alone. The first round asks the forms in order, so each
# model asks every rule form once and five more drawn at random.
RULE_SEEDS = (100, 101, 102)
RULE_QUERIES = len(diffgen.rule_forms()) + 5


@pytest.mark.parametrize("seed", RULE_SEEDS)
def test_queries_stated_as_rules_derive_the_oracles_rows_and_follow_writes(seed):
    outcomes = list(diffgen.run_seed(seed, diffgen.enabled_forms(), RULE_QUERIES, roads=("rule",),
                                     rule_forms=diffgen.rule_forms()))
    failures = [o for o in outcomes if o.status not in diffgen.ANSWERED]
    assert not failures, f"{len(failures)} of {len(outcomes)} differ:\n\n" + "\n\n".join(
        diffgen.report(o) for o in failures[:3])
    # The comparison means something only if most queries are stated, writes follow some of them and the
    # oracle's rows are not all empty.
    assert len(outcomes) >= RULE_QUERIES * 3 // 4
    assert sum(o.wrote for o in outcomes) >= len(outcomes) // 4
    assert sum(1 for o in outcomes if o.expected) >= len(outcomes) // 4


def test_every_form_is_described_in_the_compilers_guide():
    """docs/compiler.md's table of forms is how a reader learns what the test asks: a form added to the
    generator without its row leaves the reader a name to look up in the generator's code."""
    import re
    from pathlib import Path

    guide = (Path(__file__).parents[2] / "docs" / "compiler.md").read_text()
    heading = f"The forms (`diffgen.FORMS`, {len(diffgen.FORMS)}):"
    assert heading in guide, f"docs/compiler.md should say {heading!r}"
    table = guide[guide.index(heading):].split("\n\n")[1]
    described = set(re.findall(r"^\| (`[a-z_]+`(?:, `[a-z_]+`)*) \|", table, re.M))
    named = {name for cell in described for name in re.findall(r"`([a-z_]+)`", cell)}
    assert [f for f in diffgen.FORMS if f not in named] == []
    assert sorted(named - set(diffgen.FORMS)) == []


# A form asked once per model is stated as a rule at most once per model on the rule road: each of its drawn
# shapes that a rule cannot state is a model that never asks it there. These forms draw such shapes at times
# (a missing optional end, a count or a case chain among the values); the others draw rules alone.
SOMETIMES_NOT_RULES = ("optional_member_path", "typed_lookup_scopes")
STATED_SEEDS = range(8)


@pytest.fixture(scope="module")
def rule_road_first_rounds():
    """The forms the rule road's first round (each rule form once) states as rules, per seed of STATED_SEEDS."""
    stated = {}
    for seed in STATED_SEEDS:
        world = diffgen.World(seed)
        try:
            stated[seed] = {case.form for _, case, failed in diffgen._generate(
                world, seed, diffgen.rule_forms(), len(diffgen.rule_forms()), rules=True)
                if failed is None and diffgen.states_as_rule(case)}
        finally:
            world.close()
    return stated


@pytest.mark.parametrize("form", [f for f in diffgen.rule_forms() if f in diffgen.ASKED_ONCE])
def test_a_form_asked_once_is_stated_as_a_rule_in_most_models(rule_road_first_rounds, form):
    seeds = [seed for seed, forms in rule_road_first_rounds.items() if form in forms]
    least = len(STATED_SEEDS) // 4 if form in SOMETIMES_NOT_RULES else len(STATED_SEEDS)
    assert len(seeds) >= least, f"{form} is stated as a rule in the models {seeds} of {list(STATED_SEEDS)} only"


# The first models of the suite, which between them hold every such value.
TYPED_SEEDS = range(8)


def test_the_suites_models_hold_the_values_users_meet():
    """The typed_* forms read a world of their own in every model of the suite: across its first models it must hold
    what those forms are there to ask, else a change of the generator could leave them asking nothing."""
    seen = set()
    for seed in TYPED_SEEDS:
        world = diffgen.World(seed)
        try:
            shop, sale, void, credits, supplies = world.typed()
            con = world.model.con
            assert con.execute(f'SELECT count(*) FROM "{void.table}"').fetchone()[0] == 0, f"seed {seed}: Void has rows"
            cities = {r["city"] for r in shop.rows}
            seen |= {kind for kind, held in [
                ("a quote", any("'" in c for c in cities)), ("a backslash", any("\\" in c for c in cities)),
                ("an empty text", any(r["note"] == "" for r in sale.rows)),
                ("a second field no sale has", any(all(r[f] is None for r in sale.rows)
                                                   for f, _ in sale.props if f != "gone")),
                ("a pair between two-field identities", bool(supplies.pairs)),
                ("a sale at no shop", any(r["shop"] is None for r in sale.rows))] if held}
            assert all(r["gone"] is None for r in sale.rows)
        finally:
            world.close()
    assert sorted(seen) == sorted(["a quote", "a backslash", "an empty text", "a second field no sale has",
                                   "a pair between two-field identities", "a sale at no shop"])
