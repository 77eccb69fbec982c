"""The wheel a user installs: its tag, its shared libraries, and a fresh virtualenv that runs it.

The wheel is built once for the module from this checkout, reusing the build directory of the
development install: up to date, that build only rewrites CMake's own files there, never the
extensions the other tests load from the checkout, so the module runs beside them (all of it on one
worker, which builds the wheel once).

- the wheel is tagged py3-none-manylinux_<glibc>_x86_64 and auditwheel finds its shared libraries
  consistent with that tag (the C library and C++ runtime symbol versions they need);
- installed into a virtualenv that sees none of this machine's packages, with no compiler on PATH,
  the quick start run from outside the source tree prints what it prints from the checkout;
- the solver works there with no highspy at all (an optimum checked by enumeration), and again
  with the newest highspy 1.16 imported first (the guide's optimisation example, which checks the
  same programme solved through highspy itself);
- a type checker reads the installed package's annotations (it ships py.typed);
- the same wheel installs and runs the quick start on the oldest and the newest other Python 3
  release of the machine.

The install into this Python's virtualenv is the one a user makes: a virtualenv with its own pip,
``pip install`` of the wheel from the package index with pip's defaults (bytecode written). The seconds
it took are printed; they are the user's figure when the test runs alone
(``pytest tests/packaging/test_wheel.py -k fresh_virtualenv``), under the suite's load they are more.
The other releases' virtualenvs are made without a pip of their own and get the wheel through this
Python's pip, writing no bytecode at install time (a module is compiled when first imported, as the
quick start imports it): those tests are about what runs there, not the install.
"""

import json
import os
import re
import shutil
import subprocess
import sys
import time
import zipfile

import pytest

# The wheel is built once, by the one worker that runs the whole module.
pytestmark = pytest.mark.xdist_group("wheel")

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
COMPILERS = ("cc", "gcc", "g++", "c++", "clang", "clang++")

KNAPSACK = r'''
import importlib.util, itertools, json
import pandas as pd
from kelvo_duckdb import Float, Integer, Model, aggregates as agg
from kelvo_duckdb.reasoners.prescriptive.prescriptive import Problem

ITEMS = pd.DataFrame({"code": [1, 2, 3, 4, 5], "value": [6.0, 5.0, 4.0, 3.0, 2.5],
                      "weight": [5.0, 4.0, 3.0, 2.0, 1.5]})
CAPACITY = 9.0
m = Model()
Item = m.Concept("Item", identify_by={"code": Integer})
m.Property(f"{Item} has {Float:value}")
m.Property(f"{Item} has {Float:weight}")
m.Property(f"{Item} has {Integer:take}")
rows = m.data(ITEMS)
m.define(Item.new(code=rows.code, value=rows.value, weight=rows.weight))
p = Problem(m)
p.solve_for(Item.take, type="bin")
p.satisfy(agg.sum(Item.weight * Item.take) <= CAPACITY)
p.maximize(agg.sum(Item.value * Item.take))
p.solve()
i = Item.ref()
chosen = m.where(i.take == 1).select(i.code).to_df()["code"].tolist()
best = max((sum(ITEMS.value[list(c)]), sorted(ITEMS.code[list(c)].tolist()))
           for k in range(len(ITEMS) + 1) for c in itertools.combinations(range(len(ITEMS)), k)
           if sum(ITEMS.weight[list(c)]) <= CAPACITY)
print(json.dumps({"status": str(p.termination_status()), "objective": p.solve_info().objective_value,
                  "chosen": sorted(int(x) for x in chosen), "best": best[0], "best_chosen": best[1],
                  "highspy": importlib.util.find_spec("highspy") is not None}))
'''

WHERE = r'''
import json, shutil, sys, kelvo_duckdb
print(json.dumps({"package": kelvo_duckdb.__file__, "prefix": sys.prefix,
                  "compilers": [c for c in %r if shutil.which(c)]}))
''' % (COMPILERS,)

TYPED = '''
from kelvo_duckdb import Model, String
m = Model()
Product = m.Concept("Product", identify_by={"sku": String})
p = Product.ref()
reveal_type(m)
reveal_type(m.where(p.sku == "x").select(p.sku))
'''


def _build_settings():
    """The development build's switches, so that building the wheel reuses its build directory."""
    env = {}
    for cache in sorted(os.listdir(os.path.join(ROOT, "build"))) if os.path.isdir(os.path.join(ROOT, "build")) else ():
        path = os.path.join(ROOT, "build", cache, "CMakeCache.txt")
        if not cache.startswith("py3-none") or not os.path.isfile(path):
            continue
        text = open(path).read()
        for name in ("SOVRA_BUILD_TESTS", "TABFM_BUILD_TESTS"):
            found = re.search(r"^%s:\w+=(\w+)$" % name, text, re.M)
            if found:
                env[name] = found.group(1)
    return env


def _run(args, **kwargs):
    done = subprocess.run(args, capture_output=True, text=True, **kwargs)
    assert done.returncode == 0, "%s failed (%d):\n%s\n%s" % (args, done.returncode, done.stdout[-4000:],
                                                               done.stderr[-4000:])
    return done


def _last_json(text):
    return json.loads(text.strip().splitlines()[-1])


# The sources each extension's file is built from (its unit tests' aside).
_EXTENSION_SOURCES = {"sovra.duckdb_extension": ("extension",),
                      "anofox_tabfm.duckdb_extension": ("tabfm", os.path.join("extension", "shared"))}


def _newest_source(parts):
    newest = 0.0
    for part in parts:
        for folder, folders, names in os.walk(os.path.join(ROOT, part)):
            folders[:] = [name for name in folders if name not in ("test", "__pycache__")]
            newest = max([newest] + [os.path.getmtime(os.path.join(folder, name)) for name in names])
    return newest


def _stale_builds():
    """The development build directories holding an extension older than one of its sources: building the
    wheel over one of them would recompile and relink the extensions the other tests of the run load."""
    stale = []
    top = os.path.join(ROOT, "build")
    for cache in sorted(os.listdir(top)) if os.path.isdir(top) else ():
        folder = os.path.join(top, cache)
        if not cache.startswith("py3-none") or not os.path.isfile(os.path.join(folder, "CMakeCache.txt")):
            continue
        built = [os.path.join(where, name) for where, _, names in os.walk(folder) for name in names
                 if name in _EXTENSION_SOURCES]
        if not built or any(os.path.getmtime(path) < _newest_source(_EXTENSION_SOURCES[os.path.basename(path)])
                            for path in built):
            stale.append(folder)
    return stale


@pytest.fixture(scope="module")
def wheel(tmp_path_factory):
    """The wheel of this checkout, built once for the module."""
    stale = _stale_builds()
    if stale:
        pytest.fail("the development build %s is out of date: rebuild it first (`pip install --no-deps "
                    "--no-build-isolation -e .`, or `cmake --build %s`); the wheel is built from it, and "
                    "building it now would relink the extensions the other tests are loading"
                    % (", ".join(stale), stale[0]))
    out = tmp_path_factory.mktemp("dist")
    env = dict(os.environ, **_build_settings())
    env.setdefault("CMAKE_BUILD_PARALLEL_LEVEL", "4")
    env.pop("PYTHONPATH", None)
    build = [sys.executable, "-m", "pip", "wheel", "--no-deps", "-q", "-w", str(out), ROOT]
    if _importable("scikit_build_core"):
        build.insert(4, "--no-build-isolation")  # the backend at hand, and the build directory it left
    _run(build, env=env, timeout=3600)
    (built,) = [p for p in out.iterdir() if p.suffix == ".whl"]
    return built


def _fresh_venv(python, folder, wheel, as_a_user=True):
    """A virtualenv of ``python`` that sees nothing of this machine's packages, with the wheel installed
    from a PATH that holds no compiler; its python, environment and the seconds the install took.

    ``as_a_user``: the virtualenv gets its own pip, which installs the wheel with pip's defaults.
    Otherwise the virtualenv has no pip of its own: this Python's pip installs into it (run by the
    virtualenv's interpreter, so it chooses that release's builds) and writes no bytecode, each module
    being compiled when first imported."""
    _run([python, "-m", "venv", str(folder)] + ([] if as_a_user else ["--without-pip"]))
    venv_python = str(folder / "bin" / "python")
    bare = {k: v for k, v in os.environ.items() if not k.startswith(("PYTHON", "VIRTUAL_ENV", "SOVRA_"))}
    bare["PATH"] = str(folder / "bin")
    if as_a_user:
        install = [venv_python, "-m", "pip", "install"]
    else:
        install = [sys.executable, "-m", "pip", "--python", venv_python, "install", "--no-compile"]
    started = time.monotonic()
    _run(install + ["-q", "--only-binary", ":all:", str(wheel)], env=bare, timeout=1800)
    return venv_python, bare, time.monotonic() - started


@pytest.fixture(scope="module")
def quickstart_from_checkout():
    """What the quick start prints run from the checkout."""
    return _run([sys.executable, os.path.join(ROOT, "examples", "quickstart.py")], cwd=ROOT).stdout


def test_the_wheel_installs_and_runs_in_a_fresh_virtualenv_without_a_compiler(tmp_path, wheel,
                                                                             quickstart_from_checkout):
    pytest.importorskip("auditwheel")

    # The tag says what the wheel holds: no CPython module, shared libraries for a manylinux glibc.
    tag = re.fullmatch(r"tolq_sovra-[^-]+-(py3)-(none)-(manylinux_(\d+)_(\d+)_x86_64)\.whl", wheel.name)
    assert tag, wheel.name
    with zipfile.ZipFile(wheel) as archive:
        names = archive.namelist()
    assert "kelvo_duckdb/py.typed" in names
    assert not [n for n in names if re.search(r"\.cpython-|\.abi3\.so$", n)]
    assert [n for n in names if n.endswith("sovra.duckdb_extension")]
    shown = _run([sys.executable, "-m", "auditwheel", "show", str(wheel)]).stdout
    flat = " ".join(shown.split())
    assert 'consistent with the following platform tag: "%s"' % tag.group(3) in flat, shown

    # A virtualenv that sees nothing of this machine's packages, and a PATH without a compiler.
    venv = tmp_path / "venv"
    python, bare, install_seconds = _fresh_venv(sys.executable, venv, wheel)

    work = tmp_path / "elsewhere"
    work.mkdir()
    where = _last_json(_run([python, "-c", WHERE], env=bare, cwd=work).stdout)
    assert where["package"].startswith(str(venv)) and where["compilers"] == []

    script = work / "quickstart.py"
    shutil.copy(os.path.join(ROOT, "examples", "quickstart.py"), script)
    installed = _run([python, str(script)], env=bare, cwd=work).stdout
    assert installed == quickstart_from_checkout

    # The solver with no highspy anywhere: the optimum of a small knapsack, checked by enumeration.
    solved = _last_json(_run([python, "-c", KNAPSACK], env=bare, cwd=work).stdout)
    assert solved["highspy"] is False
    assert solved["status"] == "OPTIMAL"
    assert solved["objective"] == pytest.approx(solved["best"]) and solved["chosen"] == solved["best_chosen"]

    # ... and beside the newest highspy 1.16, imported first, checked against highspy's own solve.
    _run([python, "-m", "pip", "install", "-q", "--only-binary", ":all:", "highspy>=1.16,<1.17"], env=bare,
         timeout=1800)
    guide = work / "optimisation.py"
    shutil.copy(os.path.join(ROOT, "examples", "guide", "optimisation.py"), guide)
    _run([python, str(guide)], env=bare, cwd=work)
    again = _last_json(_run([python, "-c", "import highspy\n" + KNAPSACK], env=bare, cwd=work).stdout)
    assert again["highspy"] is True and again["chosen"] == solved["best_chosen"]

    # The installed package is typed (py.typed): a type checker reads its annotations.
    if _importable("mypy"):
        user = work / "typed.py"
        user.write_text(TYPED)
        checked = subprocess.run([sys.executable, "-m", "mypy", "--no-incremental", "--python-executable", python,
                                  str(user)], capture_output=True, text=True, cwd=work)
        assert 'Revealed type is "kelvo_duckdb.model.Model"' in checked.stdout, checked.stdout
        assert 'Revealed type is "kelvo_duckdb.query.Query"' in checked.stdout, checked.stdout

    print("\nwheel %s: %.1f MB; install into a fresh virtualenv %.1f s"
          % (wheel.name, wheel.stat().st_size / 1e6, install_seconds))


def _other_pythons():
    """Interpreters of other Python 3 releases on this machine (pyenv's), the oldest and the newest."""
    import glob

    found = {}
    for python in glob.glob(os.path.expanduser("~/.pyenv/versions/3.*/bin/python3")):
        release = re.search(r"/3\.(\d+)\.", python)
        if release and int(release.group(1)) >= 10 and int(release.group(1)) != sys.version_info[1]:
            found[int(release.group(1))] = python
    chosen = sorted(found)[:1] + sorted(found)[-1:] if found else []
    return [found[minor] for minor in sorted(set(chosen))]


@pytest.mark.parametrize("python", _other_pythons() or [None], ids=lambda p: os.path.basename(
    os.path.dirname(os.path.dirname(p))) if p else "none")
def test_the_one_wheel_serves_other_python_releases(tmp_path, wheel, quickstart_from_checkout, python):
    if python is None:
        pytest.skip("no other Python 3 release on this machine")
    venv_python, bare, _ = _fresh_venv(python, tmp_path / "venv", wheel, as_a_user=False)
    work = tmp_path / "elsewhere"
    work.mkdir()
    shutil.copy(os.path.join(ROOT, "examples", "quickstart.py"), work / "quickstart.py")
    installed = _run([venv_python, "quickstart.py"], env=bare, cwd=work).stdout
    # A release of Python older than pandas 3 supports gets pandas 2, which prints a missing text as None
    # where pandas 3 prints NaN (and pads the column to the marker's width): the same answers, told
    # apart by their missing-value marker only.
    missing = re.compile(r"(?<![\w.])(NaN|None|<NA>)(?![\w.])")
    assert missing.sub("NA", installed).split() == missing.sub("NA", quickstart_from_checkout).split()


def _importable(name):
    import importlib.util

    return importlib.util.find_spec(name) is not None
