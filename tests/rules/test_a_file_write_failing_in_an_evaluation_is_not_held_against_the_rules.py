"""An evaluation whose file writes fail (the disk full) fails that call only; the next one evaluates again.

A process of its own opens a model in a database file: people in a chain of ``knows``, ``trusts`` their
closure and ``likes`` the reversed pairs. Once the rules answered and the database is checkpointed, the
process's file size limit is lowered (as a full disk stops a write), and a pair written through ``m.con``
closes the chain into a ring. Reading ``trusts`` then needs the evaluation to write past the limit: into the
database file (the limit at its size, the new pairs more than it holds free: in the evaluation's writes on
DuckDB 2, at its commit on 1.5), or into the write-ahead log (the limit far below the file's size, the new
pairs few enough to reach the log only at the commit).
Each read while the limit stands is refused with DuckDB's words and that nothing is kept, is evaluated again
(never "not evaluated again", never held against the rules as theirs to mend), and leaves the table as it
was; once the limit is lifted, the next read answers as a recursive CTE on DuckDB's own connection does, and
the file, reopened by plain DuckDB after the process ends, holds that closure.
"""

import json
import os
import subprocess
import sys
import textwrap

import duckdb
import pytest

pytestmark = pytest.mark.usefixtures("sovra_extension_path")

_CLOSURE = ("WITH RECURSIVE r(a, b) AS (SELECT source_id, target_id FROM rel_person_knows_person UNION "
            "SELECT r.a, k.target_id FROM r JOIN rel_person_knows_person AS k ON k.source_id = r.b) "
            "SELECT count(*), sum(hash(a, b)) FROM r")

_CHILD = textwrap.dedent("""
    import json, os, resource, signal, sys, warnings
    from kelvo_duckdb import Integer, Model
    from kelvo_duckdb.derived_reads import RuleEvaluationError

    # A write past the limit fails with EFBIG instead of ending the process.
    signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
    path, people, limit = sys.argv[1], int(sys.argv[2]), sys.argv[3]
    closure = sys.argv[4]
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        m = Model("ring", db_path=path)
    P = m.Concept("Person", identify_by={"id": Integer})
    knows, trusts, likes = (m.Relationship(f"{P} {name} {P}") for name in ("knows", "trusts", "likes"))
    m.define(*[P.new(id=i) for i in range(people)])
    m.define(*[knows(P.lookup(id=i), P.lookup(id=i + 1)) for i in range(people - 1)])
    x, y, z = P.ref(), P.ref(), P.ref()
    m.where(knows(x, y)).define(trusts(x, y))
    m.where(trusts(x, y), knows(y, z)).define(trusts(x, z))
    m.where(knows(x, y)).define(likes(y, x))
    raw = m.con.raw_connection
    stored = "SELECT count(*), sum(hash(source_id, target_id)) FROM rel_person_trusts_person"

    def answer(rel):
        a, b = P.ref(), P.ref()
        df = m.where(rel(a, b)).select(a.id, b.id).to_df()
        return [len(df), sorted(map(list, df.values.tolist()))[:3]]

    told = {"before": answer(trusts), "closure before": list(raw.execute(closure).fetchone()),
            "stored before": list(raw.execute(stored).fetchone())}
    m.con.execute("CHECKPOINT")
    size = os.path.getsize(path)
    resource.setrlimit(resource.RLIMIT_FSIZE, (size if limit == "the file's size" else 65536,
                                               resource.RLIM_INFINITY))
    m.con.execute(f"INSERT INTO rel_person_knows_person VALUES ({people - 1}, 0)")
    told["refusals"] = []
    for _ in range(2):
        try:
            answer(trusts)
            told["refusals"].append(None)
        except RuleEvaluationError as error:
            told["refusals"].append(str(error))
        told.setdefault("stored while refused", []).append(list(raw.execute(stored).fetchone()))
    resource.setrlimit(resource.RLIMIT_FSIZE, (resource.RLIM_INFINITY, resource.RLIM_INFINITY))
    told["after"] = answer(trusts)
    told["closure after"] = list(raw.execute(closure).fetchone())
    told["likes"] = answer(likes)
    told["likes by hand"] = raw.execute("SELECT count(*) FROM rel_person_knows_person").fetchone()[0]
    m.close()
    print(json.dumps(told))
""")

# the file whose write fails: (the limit, the people of the chain)
CASES = {"the database file": ("the file's size", 600), "the write-ahead log": ("64 KiB", 300)}


@pytest.mark.parametrize("where", list(CASES))
def test_a_failed_file_write_fails_that_read_only_and_the_next_read_answers(tmp_path, where):
    limit, people = CASES[where]
    path = str(tmp_path / "ring.db")
    run = subprocess.run([sys.executable, "-c", _CHILD, path, str(people), limit, _CLOSURE], capture_output=True,
                         text=True, timeout=240, env=dict(os.environ))
    assert run.returncode == 0, run.stderr[-3000:]
    told = json.loads(run.stdout.strip().splitlines()[-1])
    chain = people * (people - 1) // 2
    assert told["before"][0] == chain == told["closure before"][0] and told["stored before"][0] == chain
    for text in told["refusals"]:
        assert text is not None and "File too large" in text, told["refusals"]
        assert (path + ('.wal"' if where == "the write-ahead log" else '"')) in text, text
        assert "the next statement evaluates the rules again" in text, text
        assert "not evaluated again" not in text and "waits until this rule is mended" not in text, text
    # Nothing of the failed evaluations is kept.
    assert told["stored while refused"] == [told["stored before"]] * 2
    # The ring: everyone trusts everyone.
    assert told["after"] == [people * people, [[0, 0], [0, 1], [0, 2]]]
    assert told["closure after"][0] == people * people
    assert told["likes"][0] == told["likes by hand"] == people
    with duckdb.connect(path) as con:
        assert list(con.execute("SELECT count(*), sum(hash(source_id, target_id)) FROM rel_person_trusts_person")
                    .fetchone()) == told["closure after"] == list(con.execute(_CLOSURE).fetchone())
