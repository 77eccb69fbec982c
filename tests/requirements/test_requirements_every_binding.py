"""A requirement holds for every binding of its variables, however they are written (the concept
itself or a reference to it), and a uniqueness constraint reads every entity of its concept,
those stored as subtypes included. Whether a check finds a violation is compared with
hand-written SQL over the stored tables."""

import pytest

from kelvo_duckdb.model import Model
from kelvo_duckdb.std.constraints import unique
from kelvo_duckdb.types import Integer, String


def _staff(salaries):
    m = Model("every_binding")
    Emp = m.Concept("Emp", identify_by={"id": Integer})
    Emp.salary = m.Property(f"{Emp} has salary {Integer:salary}")
    Emp.bonus = m.Property(f"{Emp} has bonus {Integer:bonus}")
    for i, (salary, bonus) in enumerate(salaries):
        m.define(Emp.new(id=i, salary=salary, bonus=bonus))
    return m, Emp


CONDITIONS = {
    "concept": lambda Emp: Emp.salary > 0,
    "reference": lambda Emp: Emp.ref().salary > 0,
    "named reference": lambda Emp: Emp.ref("e").salary > 0,
    "reference, two properties": lambda Emp: (lambda e: e.bonus < e.salary)(Emp.ref()),
}

HAND_WRITTEN = {
    "concept": "salary <= 0",
    "reference": "salary <= 0",
    "named reference": "salary <= 0",
    "reference, two properties": "NOT (bonus < salary)",
}


@pytest.mark.parametrize("written", list(CONDITIONS))
@pytest.mark.parametrize(
    "salaries",
    [
        [(-5, 0), (10, 1)],  # one violation beside a row that holds
        [(10, 1), (20, 30)],  # the second row breaks only the two-property form
        [(10, 1), (20, 2)],  # every row holds
    ],
    ids=["negative-salary", "bonus-above-salary", "all-hold"],
)
def test_a_requirement_holds_for_every_binding(sovra_extension_path, written, salaries):
    m, Emp = _staff(salaries)
    m.require(CONDITIONS[written](Emp))
    violated = m.con.execute("SELECT count(*) FROM emp WHERE " + HAND_WRITTEN[written]).fetchone()[0] > 0
    if violated:
        with pytest.raises(ValueError, match="violated"):
            m.check_requirements()
    else:
        assert m.check_requirements() is None
    m.con.close()


def _people(subtype_declared_after_unique):
    m = Model("unique_subtypes")
    Person = m.Concept("Person", identify_by={"pid": Integer})
    Person.email = m.Property(f"{Person} has email {String:email}")
    if subtype_declared_after_unique:
        unique(Person.email)
    Employee = m.Concept("Employee", extends=[Person])
    Manager = m.Concept("Manager", extends=[Employee])
    if not subtype_declared_after_unique:
        unique(Person.email)
    return m, Person, Employee, Manager


@pytest.mark.parametrize("declared_after", [False, True], ids=["subtypes-first", "subtypes-after-unique"])
@pytest.mark.parametrize(
    "rows",
    [
        [("Person", 1, "a@x"), ("Employee", 2, "a@x")],  # parent and subtype share one
        [("Employee", 1, "b@x"), ("Manager", 2, "b@x")],  # two subtypes share one
        [("Person", 1, "a@x"), ("Manager", 2, "m@x"), ("Employee", 3, None), ("Person", 4, None)],  # all apart
    ],
    ids=["parent-and-subtype", "two-subtypes", "no-duplicate"],
)
def test_unique_reads_the_entities_of_subtypes(sovra_extension_path, declared_after, rows):
    m, Person, Employee, Manager = _people(declared_after)
    concepts = {"Person": Person, "Employee": Employee, "Manager": Manager}
    for kind, pid, email in rows:
        if email is None:
            m.define(concepts[kind].new(pid=pid))
        else:
            m.define(concepts[kind].new(pid=pid, email=email))
    shared = m.con.execute(
        "SELECT count(*) FROM (SELECT email FROM (SELECT email FROM person UNION ALL SELECT email FROM employee "
        "UNION ALL SELECT email FROM manager) WHERE email IS NOT NULL GROUP BY email HAVING count(*) > 1)"
    ).fetchone()[0]
    if shared:
        with pytest.raises(ValueError, match=r"^Requirement 'unique_\d+_1' violated$"):
            m.check_requirements()
    else:
        assert m.check_requirements() is None
    m.con.close()
