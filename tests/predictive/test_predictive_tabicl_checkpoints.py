"""Fine-tuning and Shapley explanations with the real ``tabicl`` package, offline.

The checkpoint is built here with the package's own model class and random weights (a small configuration),
saved with ``torch.save`` as the package reads it, and passed as ``model_path``: nothing reaches a model hub.
Oracles: torch reading the written checkpoint back, plain SQL over the stored explanation, and the package's
own estimator fitted on the same checkpoint.
"""

import os
import re
import subprocess
import sys
import textwrap

import numpy as np
import pytest

torch = pytest.importorskip("torch")

from kelvo_duckdb.reasoners.predictive.predictive_tabicl_explain import TabICLExplainer  # noqa: E402
from kelvo_duckdb.reasoners.predictive.predictive_tabicl_finetune import TabICLFineTuner  # noqa: E402
from kelvo_duckdb.types import Float, Integer  # noqa: E402

N = 24
SMALL = dict(max_classes=10, embed_dim=16, col_num_blocks=1, col_nhead=2, col_num_inds=8, row_num_blocks=1,
             row_nhead=2, row_num_cls=2, icl_num_blocks=1, icl_nhead=2)


@pytest.fixture(autouse=True)
def _tabicl_installed():
    # Asked when a test runs, not when the module is collected: the package is slow to import.
    pytest.importorskip("tabicl")


@pytest.fixture(scope="module")
def checkpoint(tmp_path_factory):
    from tabicl._model.tabicl import TabICL as Network

    torch.manual_seed(0)
    path = str(tmp_path_factory.mktemp("weights") / "small.ckpt")
    torch.save({"config": SMALL, "state_dict": Network(**SMALL).state_dict()}, path)
    return path


def _items(model):
    item = model.Concept("Item")
    item.a = model.Property(f"{item} has {Float:a}")
    item.b = model.Property(f"{item} has {Float:b}")
    item.y = model.Property(f"{item} has {Integer:y}")
    model.con.executemany("INSERT INTO item (id, a, b, y) VALUES (?, ?, ?, ?)",
                          [(i, i / N, (i * 7 % N) / N, int(i >= N // 2) if i % 4 else None) for i in range(N)])
    return item


def test_fine_tuning_starts_from_a_local_checkpoint(sovra_extension_path, model, checkpoint, tmp_path):
    item = _items(model)
    tuner = TabICLFineTuner(model, train=model.select(item.id, item.y), task_type="classification")
    out = str(tmp_path / "tuned")
    estimator = tuner.finetune(out, epochs=1, model_path=checkpoint, allow_auto_download=False, amp=False,
                               n_estimators_finetune=1, n_estimators_validation=1, n_estimators_inference=1)
    written = torch.load(estimator.checkpoint_path_, map_location="cpu", weights_only=True)
    assert estimator.checkpoint_path_ == os.path.join(out, "best.ckpt")
    assert written["config"]["embed_dim"] == SMALL["embed_dim"] and written["state_dict"]
    x = model.con.execute("SELECT a, b FROM item ORDER BY id").fetchnumpy()
    predicted = estimator.predict(np.column_stack([x["a"], x["b"]]))
    assert set(np.asarray(predicted).tolist()) <= {0, 1}


# The Shapley tests share a worker: the explainer compiles its helpers once per process (about 20 s
# of processor time), so the second test there costs seconds.
@pytest.mark.xdist_group("tabicl-shapley")
def test_shapley_values_from_a_local_checkpoint(sovra_extension_path, model, checkpoint):
    item = _items(model)
    ex = TabICLExplainer(model, train=model.select(item.id, item.y), task_type="classification", seed=3)
    with pytest.warns(UserWarning):
        concept = ex.explain_features(sample_size=4, method="shap", estimator_kwargs={
            "model_path": checkpoint, "allow_auto_download": False, "n_estimators": 1})
    rows = model.con.execute('SELECT count(*), count(DISTINCT row_id), count(DISTINCT feature), '
                             'bool_and(isfinite(importance)) FROM "' + concept.table_name + '"').fetchone()
    assert rows == (8, 4, 2, True)


@pytest.mark.parametrize("kwargs, said", [
    ({"allow_auto_download": False}, "no model_path was given, the checkpoint 'tabicl-classifier-v2-20260212.ckpt' "
                                     "is not in the local cache"),
    ({"model_path": "/nonexistent/weights.ckpt", "allow_auto_download": False},
     "the file '/nonexistent/weights.ckpt' does not exist"),
])
def test_a_missing_checkpoint_is_said_with_how_to_point_at_one(sovra_extension_path, model, tmp_path, kwargs, said):
    item = _items(model)
    ex = TabICLExplainer(model, train=model.select(item.id, item.y), task_type="classification")
    with pytest.warns(UserWarning), pytest.raises(RuntimeError) as err:
        ex.explain_features(sample_size=4, method="shap", estimator_kwargs=kwargs)
    text = str(err.value)
    assert text.startswith("TabICLExplainer.explain_features(method='shap'): the tabular model's checkpoint is "
                           "missing: " + said)
    assert "estimator_kwargs={'model_path': 'weights.ckpt'" in text
    tuner = TabICLFineTuner(model, train=model.select(item.id, item.y), task_type="classification")
    with pytest.raises(RuntimeError, match=r"^TabICLFineTuner\.finetune\(\): the tabular model's checkpoint is "
                                           r"missing: .*finetune\(output_dir, model_path='weights\.ckpt'"):
        tuner.finetune(str(tmp_path / "out"), epochs=1, amp=False, **kwargs)


def test_offline_without_a_checkpoint_the_default_road_says_what_is_missing(sovra_extension_path, tmp_path):
    # The hub client in offline mode, as on a machine without the network: the package's default road.
    script = textwrap.dedent("""
        from kelvo_duckdb import Float, Integer, Model
        from kelvo_duckdb.reasoners.predictive.predictive_tabicl_explain import TabICLExplainer
        m = Model()
        item = m.Concept("Item")
        item.a = m.Property(f"{item} has {Float:a}")
        item.y = m.Property(f"{item} has {Integer:y}")
        m.con.executemany("INSERT INTO item (id, a, y) VALUES (?, ?, ?)", [(i, i / 10, i % 2) for i in range(10)])
        try:
            TabICLExplainer(m, train=m.select(item.id, item.y)).explain_features(sample_size=2, method="shap")
        except RuntimeError as err:
            print(err)
    """)
    root = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
    env = dict(os.environ, HF_HUB_OFFLINE="1", HF_HOME=str(tmp_path / "hf"), PYTHONPATH=root)
    done = subprocess.run([sys.executable, "-c", script], env=env, capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stderr[-2000:]
    assert "the tabular model's checkpoint is missing: no model_path was given" in done.stdout, done.stdout
    assert "Point at a checkpoint on this machine" in done.stdout


@pytest.mark.parametrize("call", ["explain"])
def test_out_of_address_space_is_said_as_such_not_as_a_missing_package(sovra_extension_path, tmp_path, call):
    # A real address-space limit, set after the model is up: torch's libraries cannot be mapped.
    script = textwrap.dedent(f"""
        import resource
        from kelvo_duckdb import Float, Integer, Model
        from kelvo_duckdb.reasoners.predictive.predictive_tabicl_explain import TabICLExplainer
        from kelvo_duckdb.reasoners.predictive.predictive_tabicl_finetune import TabICLFineTuner
        m = Model()
        item = m.Concept("Item")
        item.a = m.Property(f"{{item}} has {{Float:a}}")
        item.y = m.Property(f"{{item}} has {{Integer:y}}")
        m.con.executemany("INSERT INTO item (id, a, y) VALUES (?, ?, ?)", [(i, i / 40, i % 2) for i in range(40)])
        train = m.select(item.id, item.y)
        # What loads before torch is loaded first: the limit then falls on torch's own libraries.
        import scipy.special, sklearn.model_selection  # noqa: E401
        with open("/proc/self/statm") as f:
            used = int(f.read().split()[0]) * resource.getpagesize()
        resource.setrlimit(resource.RLIMIT_AS, (used + 128 * 2**20, resource.RLIM_INFINITY))
        try:
            if "{call}" == "explain":
                TabICLExplainer(m, train=train).explain_features(sample_size=2, method="shap")
            else:
                TabICLFineTuner(m, train=train, task_type="classification").finetune({str(tmp_path)!r}, epochs=1)
        except MemoryError as err:
            print("MemoryError:", err)
        resource.setrlimit(resource.RLIMIT_AS, (resource.RLIM_INFINITY, resource.RLIM_INFINITY))
        print(m.select(item.id).to_df().shape)
    """)
    root = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
    # One BLAS thread: a threaded BLAS that cannot map its buffers spins inside its import instead of failing.
    # One malloc arena: glibc reserves 64 MB of address space for the arena of each thread that first allocates,
    # so threads allocating for the first time under the limit (how many depends on the DuckDB release's
    # thread pools) would take its margin before the extensions' libraries are mapped.
    env = dict(os.environ, HF_HUB_OFFLINE="1", HF_HOME=str(tmp_path / "hf"), PYTHONPATH=root,
               OPENBLAS_NUM_THREADS="1", OMP_NUM_THREADS="1", MKL_NUM_THREADS="1", MALLOC_ARENA_MAX="1")
    done = subprocess.run([sys.executable, "-c", script], env=env, capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stderr[-2000:]
    name = "TabICLExplainer.explain_features(method='shap')" if call == "explain" else "TabICLFineTuner.finetune()"
    # Where the memory runs out (the libraries, or the network built from the checkpoint) depends on the machine.
    assert re.search(r"MemoryError: " + re.escape(name) + r": the process ran out of memory while (loading the "
                     r"`tabicl` package's libraries|building the tabular model) under this process's address-space "
                     r"limit of \d+ MB \(ulimit -v\)", done.stdout), done.stdout
    assert "is required (pip install" not in done.stdout
    assert "(40, 1)" in done.stdout  # the model goes on once memory is back
