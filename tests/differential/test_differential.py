"""Generated models, data and queries: the package's answers against SQL written from the stored tables.

The forms listed in ``diffgen.KNOWN_FAULTS`` expose faults still open and are left out here;
``python scripts/differential.py --forms all`` runs them too.
"""

import pytest

import diffgen

# 24 models of 80 queries: each of the 58 forms asked once per model, the rest drawn at random.
SEEDS = range(24)
QUERIES_PER_SEED = 80


@pytest.fixture(scope="module")
def outcomes():
    """Every outcome of the seed list, by form (1,920 queries over 24 models: every form once per model, the
    rest drawn at random, enough that a form which applies only to some models, such as partition, is still
    asked often)."""
    by_form = {form: [] for form in diffgen.enabled_forms()}
    for seed in SEEDS:
        for outcome in diffgen.run_seed(seed, diffgen.enabled_forms(), QUERIES_PER_SEED):
            by_form[outcome.case.form].append(outcome)
    return by_form


@pytest.mark.parametrize("form", diffgen.enabled_forms())
def test_generated_queries_answer_as_the_oracle(outcomes, form):
    runs = outcomes[form]
    failures = [o for o in runs if o.status != "agree"]
    assert not failures, f"{len(failures)} of {len(runs)} differ:\n\n" + "\n\n".join(
        diffgen.report(o) for o in failures[:3])
    # The comparison means something only if the oracle's answers are not all empty.
    assert len(runs) >= 20 and sum(1 for o in runs if o.expected) >= len(runs) // 4


@pytest.mark.parametrize("seed", range(4))
def test_generated_queries_answer_the_same_without_the_optimizer(seed):
    outcomes = list(diffgen.run_seed(seed, diffgen.enabled_forms(), QUERIES_PER_SEED, optimizer=False))
    failures = [o for o in outcomes if o.status != "agree"]
    assert not failures, "\n\n".join(diffgen.report(o) for o in failures[:3])
