"""The prescriptive reasoner's public objects, read from ``kelvo_duckdb.reasoners.prescriptive`` on first use."""

import kelvo_duckdb._lazy as _lazy

__all__ = [
    "Problem",
    "ProblemVariable",
    "ProblemConstraint",
    "ProblemObjective",
    "ProblemSolveInfo",
    "implies",
    "all_different",
    "special_ordered_set_type_1",
    "special_ordered_set_type_2",
]

__getattr__, __dir__ = _lazy.lazy_names(
    globals(), {name: ("kelvo_duckdb.reasoners.prescriptive", "the prescriptive reasoner") for name in __all__}
)
