"""The DuckDB releases named outside pyproject.toml agree with it.

pyproject.toml states the supported range (the duckdb requirement) and the releases the extensions are
built for. scripts/test.sh takes its releases from it through scripts/duckdb_releases.py; two pins stay
where their tools need them and are checked here against it: the duckdb pin of scripts/ci-constraints.txt
(pip reads constraints from a file) and the SHA-256 of each release's source archive in
extension/cmake/DuckDBHeaders.cmake (the headers' download checks it).
"""

import hashlib
import importlib.metadata
import importlib.util
import os
import re
import subprocess
import sys
import tomllib

import pytest
from packaging.requirements import Requirement
from packaging.version import Version

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
SCRIPT = os.path.join(ROOT, "scripts", "duckdb_releases.py")


def _pyproject():
    with open(os.path.join(ROOT, "pyproject.toml"), "rb") as handle:
        return tomllib.load(handle)


def _declared():
    texts = _pyproject()["project"]["dependencies"]
    return next(Requirement(text) for text in texts if Requirement(text).name == "duckdb").specifier


def _built_releases():
    define = _pyproject()["tool"]["scikit-build"]["cmake"]["define"]
    extra = [r for r in re.split(r"[,;]", define.get("SOVRA_DUCKDB_EXTRA_VERSIONS", "")) if r.strip()]
    return [define["SOVRA_DUCKDB_VERSION"]] + [r.strip() for r in extra]


def _script():
    spec = importlib.util.spec_from_file_location("duckdb_releases", SCRIPT)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def test_the_ci_constraint_pins_a_supported_release_the_main_build_loads_into():
    with open(os.path.join(ROOT, "scripts", "ci-constraints.txt")) as handle:
        pins = [line.split("==", 1)[1].strip() for line in handle if re.match(r"duckdb\s*==", line)]
    assert len(pins) == 1, pins
    assert Version(pins[0]) in _declared()
    # The main build targets its release's stable C API, which loads into that release and later ones.
    assert Version(pins[0]) >= Version(_built_releases()[0])


def test_every_built_release_is_supported_and_has_its_source_digest():
    with open(os.path.join(ROOT, "extension", "cmake", "DuckDBHeaders.cmake")) as handle:
        digests = dict(re.findall(r'set\(_sovra_known_sha256_(\S+) "([0-9a-f]{64})"\)', handle.read()))
    releases = _built_releases()
    assert sorted(digests) == sorted(releases)  # a digest for each release built, none for another
    for release in releases:
        assert Version(release) in _declared(), release
        # An archive the build fetched (build/_deps) is the one the digest names.
        archive = os.path.join(ROOT, "build", "_deps", "duckdb-sdist", "duckdb-%s.tar.gz" % release)
        if os.path.isfile(archive):
            with open(archive, "rb") as handle:
                assert hashlib.file_digest(handle, "sha256").hexdigest() == digests[release], release


@pytest.mark.parametrize("requirement,expected", [
    ("duckdb>=1.5.5,<2.1", ("1.5.5", "1.5.4")),
    ("duckdb<2.1,>=1.5.5", ("1.5.5", "1.5.4")),
    ("duckdb==1.5.6", ("1.5.6", "1.5.5")),
    ("duckdb>=1.5.1,>=1.5.3", ("1.5.1", "1.5.0")),
    ("duckdb>=2.0.10", ("2.0.10", "2.0.9")),
    ("duckdb>=1.6.0,<2", "ends in 0"),
    ("duckdb>=1.6,<2", "ends in 0"),
    ("duckdb<2.1", "no lower bound"),
])
def test_the_oldest_release_and_the_one_below_come_from_the_range(requirement, expected):
    oldest_and_below = _script().oldest_and_below
    if isinstance(expected, tuple):
        assert oldest_and_below(Requirement(requirement)) == expected
        return
    with pytest.raises(ValueError, match=expected) as raised:
        oldest_and_below(Requirement(requirement))
    assert "pyproject.toml" in str(raised.value) or "scripts/test.sh" in str(raised.value)


def test_the_script_gives_test_sh_the_installed_the_oldest_and_an_unsupported_release():
    run = subprocess.run([sys.executable, SCRIPT], capture_output=True, text=True, timeout=60, cwd=ROOT)
    assert run.returncode == 0, run.stderr
    installed, oldest, below = run.stdout.split()
    assert installed == importlib.metadata.version("duckdb")
    assert Version(oldest) in _declared() and Version(below) not in _declared()
    assert Version(below) < Version(oldest)
