"""Quantile models for the tests: the repository's nearest-neighbour model, written by its script, and the
runtime on the host that the answers are compared with."""

import importlib.util
import os

import numpy as np

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
SCRIPT = os.path.join(ROOT, "scripts", "write_quantile_model.py")


def script():
    spec = importlib.util.spec_from_file_location("write_quantile_model", SCRIPT)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def write(path, neighbours=5, quantiles=9):
    return script().write_model(str(path), neighbours=neighbours, quantiles=quantiles)


def host_quantiles(path, x_context, y_context, x_query):
    """The same file run through onnxruntime's Python API on FLOAT32 copies of the arrays."""
    import onnxruntime as ort

    session = ort.InferenceSession(str(path), providers=["CPUExecutionProvider"])
    (out,) = session.run(None, {
        "X_context": np.ascontiguousarray(x_context, dtype=np.float32),
        "y_context": np.ascontiguousarray(y_context, dtype=np.float32),
        "X_query": np.ascontiguousarray(x_query, dtype=np.float32),
    })
    return out


def numpy_knn_quantiles(x_context, y_context, x_query, neighbours, quantiles):
    """The model's definition in NumPy (float64): standardise by the context, k nearest, linear quantiles."""
    xc = np.asarray(x_context, dtype=np.float64)
    xq = np.asarray(x_query, dtype=np.float64)
    mean = xc.mean(axis=0)
    std = xc.std(axis=0)
    std[std == 0] = 1.0
    zc, zq = (xc - mean) / std, (xq - mean) / std
    distance = ((zq[:, None, :] - zc[None, :, :]) ** 2).sum(axis=2)
    k = min(neighbours, len(xc))
    nearest = np.argsort(distance, axis=1, kind="stable")[:, :k]
    levels = np.arange(1, quantiles + 1) / (quantiles + 1)
    return np.quantile(np.asarray(y_context, dtype=np.float64)[nearest], levels, axis=1, method="linear").T


def onnxruntime_library():
    import onnxruntime as ort

    capi = os.path.join(os.path.dirname(ort.__file__), "capi")
    names = sorted(n for n in os.listdir(capi) if n.startswith("libonnxruntime.so"))
    return os.path.join(capi, names[0])
