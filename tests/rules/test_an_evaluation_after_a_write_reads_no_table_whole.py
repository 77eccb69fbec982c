"""After a write through ``m.con`` the next ``to_df()`` evaluates the rules, and the transaction numbers that
evaluation's statements take are all the package's own: on every release (also where a commit takes a number
nothing can ask) no table is read whole to know that no one else wrote meanwhile. Another writer's statement,
a checkpoint or a rolled-back write between the calls is still seen. Every answer is checked against the
hand-written CTE on a database of its own, and the file against the same CTE once plain DuckDB reopens it."""

import contextlib

import duckdb
import pytest

from linked_nodes import TEN_TREES, read_checked, same_generation_of_ten_trees, same_generation_pairs, write_links

SAME_CONFIG = {"allow_unsigned_extensions": "true"}
LINKS = "rel_node_child_of_node"
# Links kept out of the load, written by the steps below: (child, parent), each child a new node's.
NEW = [(400, 1), (401, 41), (402, 400), (403, 81)]


def _own_insert(m, outside, links):
    write_links(m.con, "insert", [NEW[0]])
    links.append(NEW[0])


def _own_delete(m, outside, links):
    write_links(m.con, "delete", [TEN_TREES[5]])
    links.remove(TEN_TREES[5])


def _outside_insert(m, outside, links):
    with outside() as con:
        write_links(con, "insert", [NEW[1]])
    links.append(NEW[1])


def _outside_checkpoint(m, outside, links):
    write_links(m.con, "insert", [NEW[2]])
    links.append(NEW[2])
    with outside() as con:
        con.execute("CHECKPOINT")


def _own_rollback(m, outside, links):
    m.con.execute("BEGIN TRANSACTION")
    write_links(m.con, "insert", [NEW[3]])
    m.con.execute("ROLLBACK")


def _own_then_outside(m, outside, links):
    write_links(m.con, "delete", [TEN_TREES[9]])
    links.remove(TEN_TREES[9])
    with outside() as con:
        write_links(con, "delete", [TEN_TREES[7]])
    links.remove(TEN_TREES[7])


# (step, whether the reads after it may read the database whole: someone the model does not follow wrote, or
# a transaction of the user's own ended, whose numbers the model does not count)
STEPS = {
    "insert through m.con": (_own_insert, False),
    "delete through m.con": (_own_delete, False),
    "insert on a second connection": (_outside_insert, True),
    "write through m.con, then a checkpoint on a second connection": (_outside_checkpoint, True),
    "write through m.con rolled back": (_own_rollback, True),
    "delete through m.con, then one on a second connection": (_own_then_outside, True),
}


@pytest.mark.parametrize("order", [list(STEPS), list(reversed(STEPS))], ids=["in order", "reversed"])
def test_the_rules_evaluated_after_a_write_read_no_table_whole_and_every_other_writer_is_seen(tmp_path, order):
    path = str(tmp_path / "generations.db")
    m, query = same_generation_of_ten_trees(path, 404)
    links = list(TEN_TREES)

    def outside():
        # Open only for its statements: a connection left open may commit unseen, and every call reads then.
        return contextlib.closing(duckdb.connect(path, config=SAME_CONFIG))

    try:
        read_checked(query, links, "first read")
        read_checked(query, links, "second read")
        version = m.con.data_version()
        for name in order:
            step, outsider = STEPS[name]
            reads = version.reads
            step(m, outside, links)
            read_checked(query, links, name)
            if not outsider:
                assert version.reads == reads, name
            read_checked(query, links, name + ", read again")
            if not outsider:
                # The call after answers from what the last one left, reading nothing either.
                assert version.reads == reads, name
        with outside() as con:
            assert sorted(con.execute(f"SELECT source_id, target_id FROM {LINKS}").fetchall()) == sorted(links)
    finally:
        m.con.close()
    reopened = duckdb.connect(path)
    try:
        derived = reopened.execute("SELECT source_id, target_id FROM rel_node_same_generation_node").fetchall()
        assert sorted(reopened.execute(f"SELECT source_id, target_id FROM {LINKS}").fetchall()) == sorted(links)
    finally:
        reopened.close()
    assert sorted(derived) == sorted(same_generation_pairs(links).elements())
