"""The model's private attributes stay the model's: other modules reach what the model keeps by name.

What the package's modules keep on a model is a named field of ``model.kept`` or ``model.state`` (or
a reader of model_state.py); only model.py and model_state.py name the attribute behind it.
scripts/model_private_reads.py finds every use (``model._x``, ``getattr(model, "_x")``,
``model.__dict__`` by key, through a local alias or a module constant holding the name).
"""

import importlib.util
import pathlib

ROOT = pathlib.Path(__file__).resolve().parents[2]


def _counter():
    spec = importlib.util.spec_from_file_location("model_private_reads", ROOT / "scripts" / "model_private_reads.py")
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def test_no_module_but_the_models_own_writes_or_reads_a_private_model_attribute():
    uses = _counter().private_uses(ROOT)
    writes = ["%s:%d %s" % (path, line, name) for path, line, name, kind in uses if kind == "write"]
    assert not writes, "write these through model.kept / model.state / model_state.py instead: %s" % writes
    # The language's bottom module imports nothing of the package when it loads (test_layers holds it to
    # that): it reads the concept registry through the model's public ``concept_index``.
    reads = sorted({(path, name) for path, _line, name, kind in uses if kind == "read"})
    assert not reads, "read these through model.kept / model.state / model_state.py instead: %s" % reads


def test_no_module_but_the_proxys_parts_uses_a_private_proxy_attribute():
    """Other modules reach the connection proxy through its public names (``model``, ``raw_connection``,
    ``release()``, the collaborators' properties, ...); a plain DuckDB connection has none of them."""
    _parts, others = _counter().proxy_private_uses(ROOT)
    assert not others, "use the proxy's public names instead: %s" % others
