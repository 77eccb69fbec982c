"""Algebraic properties of relationships, and a cardinality hint.

A property declaration is recorded on the relationship, so every full catalog
resync registers it again, and is registered with the extension at once.

Example: ``rovedo.transitive(reaches)  # reaches(x, y) and reaches(y, z) imply reaches(x, z)``
"""

from kelvo_duckdb.relationship import Relationship

_NOT_A_RELATIONSHIP = "rovedo relation properties can only be declared on Relationship types."


def _register_property(rel: Relationship, prop: str):
    if not isinstance(rel, Relationship):
        raise TypeError(_NOT_A_RELATIONSHIP)
    if not hasattr(rel, "_algebraic_properties"):
        rel._algebraic_properties = set()
    rel._algebraic_properties.add(prop)
    try:
        rel.model.con.execute(
            "SELECT sovra_register_relationship_property(?, ?);", (rel.name, prop)
        ).fetchall()
    except Exception:
        # Recorded above: the next full resync registers it.
        pass
    return None


def symmetric(rel: Relationship) -> None:
    """Declare that rel(x, y) holds exactly when rel(y, x) holds."""
    _register_property(rel, "symmetric")


def transitive(rel: Relationship) -> None:
    """Declare that rel(x, y) and rel(y, z) imply rel(x, z)."""
    _register_property(rel, "transitive")


def reflexive(rel: Relationship) -> None:
    """Declare that rel(x, x) holds for every x."""
    _register_property(rel, "reflexive")


def irreflexive(rel: Relationship) -> None:
    """Declare that rel(x, x) holds for no x."""
    _register_property(rel, "irreflexive")


def antisymmetric(rel: Relationship) -> None:
    """Declare that rel(x, y) and rel(y, x) imply x == y."""
    _register_property(rel, "antisymmetric")


def equivalence_relation(rel: Relationship) -> None:
    """Declare rel reflexive, symmetric and transitive."""
    reflexive(rel)
    symmetric(rel)
    transitive(rel)


def max_cardinality(rel: Relationship, limit: int = 1) -> None:
    """Declare at most ``limit`` targets per source; 1 marks rel functional for the optimizer."""
    if not isinstance(rel, Relationship):
        raise TypeError(_NOT_A_RELATIONSHIP)
    rel._max_cardinality = limit
