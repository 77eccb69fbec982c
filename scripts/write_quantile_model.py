#!/usr/bin/env python3
"""Writes a quantile regressor as an ONNX file for TabICLQuantiles and sovra_onnx_quantile_regress.

    python scripts/write_quantile_model.py [--output PATH] [--neighbours K] [--quantiles Q]

The default output is ~/.cache/sovra/tabicl_quantile_regress.onnx, the path
TabICLQuantiles reads when it is given none. Needs only the `onnx` package
(pip install onnx); nothing is downloaded.

The model is a nearest-neighbour quantile regressor with the tensor interface
the extension hands over:

- inputs X_context FLOAT32 [n, F] (the labelled rows), y_context FLOAT32 [n]
  (their labels) and X_query FLOAT32 [m, F] (the rows to predict);
- output quantiles FLOAT32 [m, Q]: for every query row, Q ascending quantiles
  (levels 1/(Q+1) ... Q/(Q+1), linear interpolation between order statistics)
  of the labels of its min(K, n) nearest context rows, distances measured on
  features standardised by the context rows' mean and population standard
  deviation (a constant column is left unscaled).

Any F, n and m work; the file records K and Q in its metadata.
"""

import argparse
import os
import sys

DEFAULT_OUTPUT = os.path.join(os.path.expanduser("~"), ".cache", "sovra", "tabicl_quantile_regress.onnx")
DEFAULT_NEIGHBOURS = 32
DEFAULT_QUANTILES = 999
OPSET = 17


def quantile_levels(quantiles):
    """The levels 1/(Q+1) ... Q/(Q+1) as float32."""
    import numpy as np

    return (np.arange(1, quantiles + 1, dtype=np.float64) / (quantiles + 1)).astype(np.float32)


def build_model(neighbours=DEFAULT_NEIGHBOURS, quantiles=DEFAULT_QUANTILES):
    """The model as an onnx ModelProto."""
    import numpy as np
    from onnx import TensorProto, helper, numpy_helper

    if int(neighbours) < 1:
        raise ValueError(f"write_quantile_model: --neighbours must be at least 1, got {neighbours}.")
    if int(quantiles) < 1:
        raise ValueError(f"write_quantile_model: --quantiles must be at least 1, got {quantiles}.")
    neighbours, quantiles = int(neighbours), int(quantiles)

    def const(name, value):
        return numpy_helper.from_array(np.asarray(value), name)

    initializers = [
        const("k_max", np.array([neighbours], dtype=np.int64)),
        const("levels", quantile_levels(quantiles)),
        const("zero_f", np.array(0.0, dtype=np.float32)),
        const("one_f", np.array(1.0, dtype=np.float32)),
        const("one_i", np.array([1], dtype=np.int64)),
        const("row_axis", np.array([0], dtype=np.int64)),
    ]
    n = helper.make_node
    nodes = [
        # Standardise both sides by the context rows' statistics.
        n("ReduceMean", ["X_context"], ["mean"], axes=[0], keepdims=1),
        n("Sub", ["X_context", "mean"], ["centred"]),
        n("Mul", ["centred", "centred"], ["squares"]),
        n("ReduceMean", ["squares"], ["variance"], axes=[0], keepdims=1),
        n("Sqrt", ["variance"], ["spread"]),
        n("Equal", ["spread", "zero_f"], ["constant"]),
        n("Where", ["constant", "one_f", "spread"], ["scale"]),
        n("Div", ["centred", "scale"], ["z_context"]),
        n("Sub", ["X_query", "mean"], ["query_centred"]),
        n("Div", ["query_centred", "scale"], ["z_query"]),
        # |c|^2 - 2 q.c orders the context rows as the squared distance |q - c|^2 does.
        n("ReduceSumSquare", ["z_context"], ["context_norms"], axes=[1], keepdims=0),
        n("Gemm", ["z_query", "z_context", "context_norms"], ["distance"], alpha=-2.0, beta=1.0, transB=1),
        # k = min(K, n)
        n("Shape", ["X_context"], ["context_shape"]),
        n("Gather", ["context_shape", "row_axis"], ["context_rows"], axis=0),
        n("Min", ["k_max", "context_rows"], ["k"]),
        n("TopK", ["distance", "k"], ["nearest_distance", "nearest"], axis=1, largest=0, sorted=1),
        n("Gather", ["y_context", "nearest"], ["neighbour_labels"], axis=0),
        n("TopK", ["neighbour_labels", "k"], ["ordered", "ordered_index"], axis=1, largest=0, sorted=1),
        # Linear interpolation between the order statistics at p * (k - 1).
        n("Sub", ["k", "one_i"], ["last"]),
        n("Cast", ["last"], ["last_f"], to=TensorProto.FLOAT),
        n("Mul", ["levels", "last_f"], ["position"]),
        n("Floor", ["position"], ["below_f"]),
        n("Ceil", ["position"], ["above_f"]),
        n("Sub", ["position", "below_f"], ["weight"]),
        n("Cast", ["below_f"], ["below"], to=TensorProto.INT64),
        n("Cast", ["above_f"], ["above"], to=TensorProto.INT64),
        n("Gather", ["ordered", "below"], ["low"], axis=1),
        n("Gather", ["ordered", "above"], ["high"], axis=1),
        n("Sub", ["high", "low"], ["gap"]),
        n("Mul", ["gap", "weight"], ["step"]),
        n("Add", ["low", "step"], ["quantiles"]),
    ]
    graph = helper.make_graph(
        nodes,
        "nearest_neighbour_quantiles",
        inputs=[
            helper.make_tensor_value_info("X_context", TensorProto.FLOAT, ["n_context", "n_features"]),
            helper.make_tensor_value_info("y_context", TensorProto.FLOAT, ["n_context"]),
            helper.make_tensor_value_info("X_query", TensorProto.FLOAT, ["n_query", "n_features"]),
        ],
        outputs=[helper.make_tensor_value_info("quantiles", TensorProto.FLOAT, ["n_query", quantiles])],
        initializer=initializers,
    )
    model = helper.make_model(
        graph, opset_imports=[helper.make_opsetid("", OPSET)], producer_name="write_quantile_model"
    )
    model.ir_version = 8
    helper.set_model_props(model, {"neighbours": str(neighbours), "quantiles": str(quantiles)})
    import onnx

    onnx.checker.check_model(model, full_check=True)
    return model


def write_model(path=DEFAULT_OUTPUT, neighbours=DEFAULT_NEIGHBOURS, quantiles=DEFAULT_QUANTILES):
    """Writes the model to `path` (creating its folder) and returns the path."""
    import onnx

    model = build_model(neighbours, quantiles)
    path = os.path.abspath(os.path.expanduser(str(path)))
    os.makedirs(os.path.dirname(path), exist_ok=True)
    onnx.save(model, path)
    return path


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--output", default=DEFAULT_OUTPUT, help=f"file to write (default {DEFAULT_OUTPUT})")
    parser.add_argument("--neighbours", type=int, default=DEFAULT_NEIGHBOURS,
                        help=f"nearest context rows per query row (default {DEFAULT_NEIGHBOURS})")
    parser.add_argument("--quantiles", type=int, default=DEFAULT_QUANTILES,
                        help=f"quantiles per row (default {DEFAULT_QUANTILES})")
    args = parser.parse_args(argv)
    try:
        path = write_model(args.output, args.neighbours, args.quantiles)
    except ImportError:
        print("write_quantile_model: the onnx package is needed: pip install onnx", file=sys.stderr)
        return 1
    except ValueError as error:
        print(error, file=sys.stderr)
        return 2
    print(path)
    return 0


if __name__ == "__main__":
    sys.exit(main())
