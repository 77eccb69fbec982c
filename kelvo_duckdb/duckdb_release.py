"""The DuckDB releases this package runs on, and the message for any other.

The range is the package's own ``duckdb`` requirement (``pyproject.toml``, read
back from the installed package's metadata, or from the source checkout's
``pyproject.toml`` when the package runs from a checkout that was never
installed): the releases the extensions are built for and the tests run on.
"""

import functools
import os

DISTRIBUTION = "tolq-sovra"


def _requirement_texts():
    """The package's declared requirements, as texts (``"duckdb<1.5.7,>=1.5.5"``, ...)."""
    import importlib.metadata

    try:
        texts = importlib.metadata.requires(DISTRIBUTION)
    except importlib.metadata.PackageNotFoundError:
        texts = None
    if texts:
        return texts
    pyproject = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "pyproject.toml")
    try:
        import tomllib

        with open(pyproject, "rb") as handle:
            return tomllib.load(handle)["project"]["dependencies"]
    except (ImportError, OSError, KeyError, ValueError):
        return []


@functools.lru_cache(maxsize=None)
def supported_range():
    """The ``duckdb`` version specifier the package declares (``"<1.5.7,>=1.5.5"``), or None when unknown."""
    from packaging.requirements import InvalidRequirement, Requirement

    for text in _requirement_texts():
        try:
            requirement = Requirement(text)
        except InvalidRequirement:
            continue
        if requirement.name == "duckdb" and requirement.marker is None:
            return str(requirement.specifier)
    return None


def _readable(specifier):
    """``">=1.5.5,<1.5.7"`` with the lower bound first, as a person writes a range."""
    parts = sorted(specifier.split(","), key=lambda part: (not part.startswith(">"), part))
    return ",".join(parts)


def unsupported_duckdb_message(version=None):
    """Why the extensions cannot run on duckdb ``version`` (default: the running one), or None when they can.

    Example: ``unsupported_duckdb_message("1.5.4")`` names 1.5.4, the supported
    range and the pip command that installs a release in it.
    """
    from packaging.specifiers import SpecifierSet
    from packaging.version import InvalidVersion, Version

    if version is None:
        import duckdb

        version = duckdb.__version__
    specifier = supported_range()
    if not specifier:
        return None
    try:
        if Version(version) in SpecifierSet(specifier):
            return None
    except InvalidVersion:
        pass
    wanted = "duckdb" + _readable(specifier)
    return (
        "kelvo_duckdb does not run on DuckDB %s: its extensions are built for the DuckDB releases %s "
        "(the duckdb Python package). Install one of them into this environment, "
        "e.g. pip install '%s', or use a virtualenv that has one."
        % (version, wanted, wanted)
    )
