"""Which model a call belongs to: the thread's active model, and the one model an argument's concepts name.

A free function such as ``where(...)`` runs on the model that declares the
concepts it mentions, else on the calling thread's active model; a model's own
method refuses concepts of another model, whose tables live on another
connection.
"""

import threading

from kelvo_duckdb.compiler.utils import extract_variables
from kelvo_duckdb.concept import Concept
from kelvo_duckdb.concept_helpers import ConceptReference

__all__ = ["get_active_model", "set_active_model", "refuse_other_model"]

_active_model_local = threading.local()

_MIXED_MODELS_MESSAGE = (
    "this call references concepts from more than one Model -- concepts from different models "
    "don't share a connection or catalog and can't be combined in a single where()/select() call."
)


def get_active_model():
    """The calling thread's active model."""
    model = getattr(_active_model_local, "model", None)
    if model is None:
        raise ValueError("No active Model defined. Initialize a Model first.")
    return model


def set_active_model(model):
    """Make ``model`` the calling thread's active model."""
    _active_model_local.model = model


def _infer_model(*args):
    """The one model that owns the concepts mentioned in ``args``, or None.

    Every concept and concept reference reachable from the arguments is
    collected, and so is the concept of every entity creation and of the
    facts built on one; their models are told apart by identity. Mentioning
    concepts of two models raises ValueError, since they live on different
    connections and catalogs. Arguments that mention no concept (literals,
    primitive variables, data-frame columns) bind no model, and the caller
    then falls back to the thread's active model.
    """
    found = set()
    for argument in args:
        extract_variables(argument, found)
        _add_created_concepts(argument, found, extract_variables)

    models = []
    seen_ids = set()
    for variable in found:
        if isinstance(variable, Concept):
            concept = variable
        elif isinstance(variable, ConceptReference):
            concept = variable.concept
        else:
            continue
        model = getattr(concept, "model", None)
        if model is not None and id(model) not in seen_ids:
            seen_ids.add(id(model))
            models.append(model)

    if len(models) > 1:
        raise ValueError(_MIXED_MODELS_MESSAGE)
    return models[0] if models else None


def _add_created_concepts(argument, found, extract_variables):
    # A fact names the concept of the entity it creates: New(C, ...) and the
    # property and relationship facts built on it belong to C's model, even
    # when no field value mentions a concept.
    kind = type(argument).__name__
    if kind == "PropertyFact":
        argument = argument.entity_creation
        kind = type(argument).__name__
    elif kind == "RelationshipFact":
        extract_variables(argument._target, found)
        _add_created_concepts(argument._target, found, extract_variables)
        argument = argument._source
        kind = type(argument).__name__
    if kind == "EntityCreation":
        concept = argument.__dict__.get("_concept")
        if concept is not None:
            found.add(concept)


def refuse_other_model(model, call, args):
    """Refuse ``model.<call>(...)`` arguments that mention concepts of another model.

    Such a concept's table lives on another connection: the query would read
    this model's table of the same name, and a fact would be written into it.
    """
    if not args:
        return
    try:
        owner = _infer_model(*args)
    except ValueError as exc:
        if str(exc) != _MIXED_MODELS_MESSAGE:
            raise
        owner = None
    else:
        if owner is None or owner is model:
            return
    raise ValueError(
        f"{call}(...) on model {getattr(model, 'name', '?')!r} was given concepts declared on "
        "another Model object; a model reads and writes only its own concepts (another model "
        "has its own connection and tables). Use the concepts declared on this model, or call "
        f"{call}(...) on the model that declares them. Nothing was read or written."
    )
