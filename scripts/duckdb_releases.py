"""The DuckDB releases scripts/test.sh runs the tests on, read from the package's duckdb requirement.

The requirement in pyproject.toml is the one place the supported range is stated. This prints, on one line:
the installed release (the newest supported one, as scripts/ci-constraints.txt pins it for CI), the oldest
supported release (the range's lower bound) and the release just below the range (the lower bound with its
last part one less), on which a model must refuse to open and say why.

    .venv/bin/python scripts/duckdb_releases.py        # e.g. "2.0.1 1.5.5 1.5.4"
"""

import importlib.metadata
import os
import sys
import tomllib

from packaging.requirements import Requirement
from packaging.version import Version

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def duckdb_requirement(pyproject=os.path.join(ROOT, "pyproject.toml")):
    """The package's duckdb requirement, as pyproject.toml states it."""
    with open(pyproject, "rb") as handle:
        texts = tomllib.load(handle)["project"]["dependencies"]
    return next(Requirement(text) for text in texts if Requirement(text).name == "duckdb")


def oldest_and_below(requirement):
    """The range's lower bound and the release just below it ("1.5.5", "1.5.4").

    Raises ValueError when the range has no lower bound, or when it ends in a zero (no release below it can
    be named from the range alone).
    """
    lowest = [Version(spec.version) for spec in requirement.specifier if spec.operator in (">=", "==")]
    if not lowest:
        raise ValueError("the duckdb requirement in pyproject.toml (%s) has no lower bound; write it as "
                         "'duckdb>=X.Y.Z,<...'" % requirement)
    oldest = min(lowest)
    parts = list(oldest.release) + [0] * (3 - len(oldest.release))
    if parts[-1] == 0:
        raise ValueError("the duckdb requirement's lower bound %s ends in 0: no release just below it follows "
                         "from it; name the release below the range in scripts/test.sh by hand" % oldest)
    parts[-1] -= 1
    return str(oldest), ".".join(str(part) for part in parts)


def main():
    try:
        oldest, below = oldest_and_below(duckdb_requirement())
    except ValueError as error:
        print("scripts/duckdb_releases.py: " + str(error), file=sys.stderr)
        return 1
    print(importlib.metadata.version("duckdb"), oldest, below)
    return 0


if __name__ == "__main__":
    sys.exit(main())
