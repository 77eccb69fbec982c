"""The ONNX graph of the tensor back end's own network, written from its structure.

The estimator's network is the graph library's heterogeneous conversion of two
adaptive convolutions (``predictive_nn.LocalHeteroSAGE``): a graph of module
calls, one convolution per edge type and layer, whose outputs are summed per
destination type, with a ReLU between the layers. ``build_model(wrapper)``
walks that graph node by node and writes each step as the ONNX operators that
compute it, with the network's weights and the frozen features and edges of
the export wrapper (``predictive_onnx.HomoONNXWrapper``) as initializers. It
needs neither the exporter nor a trace, which cost seconds per export.

A convolution over the edges ``(src, dst)`` of one type computes
``lin_self(x_dst) + mean over incoming edges of m``, with the message
``m = lin_src(x_src)[src]`` (low pass) or ``lin_dst(x_dst)[dst] - lin_src(x_src)[src]``
(high pass); sums are ScatterND additions and the mean divides by the incoming
edge count, at least 1.

Anything else in the graph -- another module, another operation, a hook, an
edge mask, another aggregation -- makes ``build_model`` return None, and the
caller exports the network with the general exporter instead.
"""

import operator

import numpy as np

# The file's operator set and IR version (both read by ONNX Runtime).
OPSET = 17
_IR_VERSION = 8

_FLOAT = 1  # onnx.TensorProto.FLOAT
_INT64 = 7  # onnx.TensorProto.INT64


def _has_hooks(module):
    return any(value for name, value in vars(module).items() if name.endswith("hooks") and isinstance(value, dict))


def _plain_linear(module, bias):
    import torch  # optional dependency: the tensor back end's library, loaded by the network being written

    if type(module) is not torch.nn.Linear or (module.bias is not None) != bias or _has_hooks(module):
        return False
    return not isinstance(module.weight, torch.nn.parameter.UninitializedParameter)


def _known_convolution(module):
    # optional dependency: reasoners, reasoners.predictive, reasoners.predictive.predictive_nn loads torch, torch_geo...
    from kelvo_duckdb.reasoners.predictive import predictive_nn

    conv_class = getattr(predictive_nn, "AdaptiveConv", None)
    if conv_class is None or type(module) is not conv_class:
        return False
    if module._edge_mask is not None or module.explain or _has_hooks(module):
        return False
    if module.aggr != "mean" or module.flow != "source_to_target" or module.node_dim not in (-2, 0):
        return False
    if getattr(module, "decomposed_layers", 1) != 1:
        return False
    return (_plain_linear(module.lin_src, False) and _plain_linear(module.lin_self, True)
            and (not module.high_pass or _plain_linear(module.lin_dst, False)))


class _Writer:
    """The nodes, initializers and fresh value names of the graph being written."""

    def __init__(self, onnx):
        self.onnx = onnx
        self.nodes = []
        self.initializers = []
        self.count = 0
        self.cache = {}
        self.widths = {}  # value name -> its column count, where known
        self.out_width = None

    def name(self, stem):
        self.count += 1
        return stem + "_" + str(self.count)

    def tensor(self, stem, array, data_type):
        tensor = self.onnx.TensorProto()
        tensor.name = self.name(stem)
        tensor.data_type = data_type
        tensor.dims.extend(array.shape)
        tensor.raw_data = array.tobytes()
        self.initializers.append(tensor)
        return tensor.name

    def floats(self, stem, value):
        return self.tensor(stem, np.array(value, dtype="<f4", order="C"), _FLOAT)

    def ints(self, stem, value):
        return self.tensor(stem, np.array(value, dtype="<i8", order="C"), _INT64)

    def node(self, op_type, inputs, output=None, **attributes):
        node = self.onnx.NodeProto()
        node.op_type = op_type
        node.input.extend(inputs)
        output = output or self.name(op_type.lower())
        node.output.append(output)
        for key, value in attributes.items():
            attribute = node.attribute.add()
            attribute.name = key
            if isinstance(value, str):
                attribute.type = self.onnx.AttributeProto.STRING
                attribute.s = value.encode()
            elif isinstance(value, float):
                attribute.type = self.onnx.AttributeProto.FLOAT
                attribute.f = value
            elif isinstance(value, int):
                attribute.type = self.onnx.AttributeProto.INT
                attribute.i = value
            else:  # a tensor
                attribute.type = self.onnx.AttributeProto.TENSOR
                attribute.t.CopyFrom(value)
        self.nodes.append(node)
        return output

    def scalar_tensor(self, value, data_type):
        tensor = self.onnx.TensorProto()
        tensor.data_type = data_type
        tensor.dims.append(1)
        tensor.raw_data = np.asarray([value], dtype="<f4" if data_type == _FLOAT else "<i8").tobytes()
        return tensor

    def once(self, key, make):
        if key not in self.cache:
            self.cache[key] = make()
        return self.cache[key]

    def linear(self, module, value):
        weight = self.floats("weight", module.weight.detach().cpu().numpy())
        inputs = [value, weight]
        if module.bias is not None:
            inputs.append(self.floats("bias", module.bias.detach().cpu().numpy()))
        return self.node("Gemm", inputs, transB=1)

    def endpoints(self, edges):
        """The edge list's source rows, destination rows and destination rows as a column of indices."""
        def make():
            src = self.node("Gather", [edges, self.once("zero", lambda: self.ints("zero", 0))], axis=0)
            dst = self.node("Gather", [edges, self.once("one", lambda: self.ints("one", 1))], axis=0)
            column = self.node("Unsqueeze", [dst, self.once("axis1", lambda: self.ints("axes", [1]))])
            return src, dst, column
        return self.once(("endpoints", edges), make)

    def rows(self, value):
        return self.once(("rows", value), lambda: self.node("Shape", [value], start=0, end=1))

    def in_degree(self, edges, dst_value):
        """Each destination row's incoming edge count, at least 1, as a column."""
        def make():
            _src, dst, column = self.endpoints(edges)
            zeros = self.node("ConstantOfShape", [self.rows(dst_value)], value=self.scalar_tensor(0.0, _FLOAT))
            ones = self.node("ConstantOfShape", [self.node("Shape", [dst])], value=self.scalar_tensor(1.0, _FLOAT))
            counted = self.node("ScatterND", [zeros, column, ones], reduction="add")
            at_least_one = self.node("Max", [counted, self.once("fone", lambda: self.floats("one", 1.0))])
            return self.node("Unsqueeze", [at_least_one, self.once("axis1", lambda: self.ints("axes", [1]))])
        return self.once(("degree", edges, dst_value), make)

    def convolution(self, module, x_src, x_dst, edges):
        src, dst, column = self.endpoints(edges)
        message = self.node("Gather", [self.linear(module.lin_src, x_src), src], axis=0)
        if module.high_pass:
            message = self.node("Sub", [self.node("Gather", [self.linear(module.lin_dst, x_dst), dst], axis=0), message])
        width = int(module.lin_src.weight.shape[0])
        shape = self.node("Concat", [self.rows(x_dst), self.ints("width", [width])], axis=0)
        zeros = self.node("ConstantOfShape", [shape], value=self.scalar_tensor(0.0, _FLOAT))
        summed = self.node("ScatterND", [zeros, column, message], reduction="add")
        mean = self.node("Div", [summed, self.in_degree(edges, x_dst)])
        out = self.node("Add", [self.linear(module.lin_self, x_dst), mean])
        self.widths[out] = int(module.lin_self.weight.shape[0])
        return out


def _node_value(values, arg):
    """What an fx node argument stands for; None for a constant or a node not written."""
    import torch.fx  # optional dependency: the tensor back end's library, loaded by the network being written

    return values.get(arg) if isinstance(arg, torch.fx.Node) else None


def build_model(wrapper):
    """The ONNX model of ``wrapper`` (a HomoONNXWrapper) when its network is the estimator's own; else None."""
    import onnx  # optional dependency: the file format's library, loaded by the first export
    import torch  # optional dependency: the tensor back end's library, loaded by the network being written
    import torch.fx

    network = wrapper.hetero_model
    if not isinstance(network, torch.fx.GraphModule) or _has_hooks(network) or _has_hooks(wrapper):
        return None
    placeholders = [node for node in network.graph.nodes if node.op == "placeholder"]
    if [node.target for node in placeholders] != ["x", "edge_index"]:
        return None
    writer = _Writer(onnx)
    # The inputs by node and edge type; frozen tensors become initializers when the graph reads them.
    features = {wrapper.node_type: "x"}
    for index, name in enumerate(wrapper.feature_types):
        features[name] = (writer.floats, "features", wrapper.other_features["f" + str(index)])
    edge_lists = {}
    for key, slot in zip(wrapper.edge_types, wrapper.edge_slots):
        edge_lists[key] = "edge_index" if slot is None else (writer.ints, "edges", wrapper.other_edges[slot])
    edge_lists.setdefault(wrapper.edge_type, "edge_index")

    values = {}  # fx node -> ONNX value name, or the dict it stands for
    result = None
    for node in network.graph.nodes:
        if node.op == "placeholder":
            values[node] = features if node.target == "x" else edge_lists
        elif node.op == "call_function" and getattr(node.target, "__name__", None) == "get_dict" \
                and getattr(node.target, "__module__", "").startswith("torch_geometric."):
            (mapping,) = node.args
            values[node] = _node_value(values, mapping)
        elif node.op == "call_method" and node.target == "get" and len(node.args) >= 2 and not node.kwargs:
            mapping = _node_value(values, node.args[0])
            if not isinstance(mapping, dict) or not isinstance(node.args[1], (str, tuple)) \
                    or node.args[1] not in mapping:
                return None
            value = mapping[node.args[1]]
            if isinstance(value, tuple):
                write, stem, tensor = value
                value = writer.once(("frozen", stem, node.args[1]),
                                    lambda: write(stem, tensor.detach().cpu().numpy()))
            values[node] = value
        elif node.op == "call_module":
            module = network.get_submodule(node.target)
            if not _known_convolution(module) or len(node.args) != 2 or node.kwargs:
                return None
            x, edges = node.args
            pair = tuple(_node_value(values, part) for part in x) if isinstance(x, tuple) \
                else (_node_value(values, x),) * 2
            edges = _node_value(values, edges)
            if len(pair) != 2 or not all(isinstance(part, str) for part in pair) or not isinstance(edges, str):
                return None
            values[node] = writer.convolution(module, pair[0], pair[1], edges)
        elif node.op == "call_function" and node.target in (torch.add, operator.add) and len(node.args) == 2 \
                and not node.kwargs:
            left, right = (_node_value(values, part) for part in node.args)
            if not isinstance(left, str) or not isinstance(right, str):
                return None
            values[node] = writer.node("Add", [left, right])
            writer.widths[values[node]] = writer.widths.get(left, writer.widths.get(right))
        elif node.op == "call_method" and node.target == "relu" and len(node.args) == 1 and not node.kwargs:
            value = _node_value(values, node.args[0])
            if not isinstance(value, str):
                return None
            values[node] = writer.node("Relu", [value])
            writer.widths[values[node]] = writer.widths.get(value)
        elif node.op == "output":
            (outputs,) = node.args
            if not isinstance(outputs, dict) or wrapper.node_type not in outputs:
                return None
            result = _node_value(values, outputs[wrapper.node_type])
            if not isinstance(result, str):
                return None
        else:
            return None
    if result is None:
        return None
    writer.node("Identity", [result], output="logits")
    writer.out_width = writer.widths.get(result)
    return writer


def write_model(wrapper, num_features, metadata, path):
    """Write ``wrapper``'s network to ``path`` from its structure; False (nothing written) when it is not known."""
    writer = build_model(wrapper)
    if writer is None:
        return False
    onnx = writer.onnx
    model = onnx.ModelProto()
    model.ir_version = _IR_VERSION
    model.producer_name = "kelvo_duckdb"
    opset = model.opset_import.add()
    opset.domain = ""
    opset.version = OPSET
    graph = model.graph
    graph.name = "network"
    graph.node.extend(writer.nodes)
    graph.initializer.extend(writer.initializers)
    for name, data_type, dims in (("x", _FLOAT, ("node_count", num_features)),
                                  ("edge_index", _INT64, (2, "edge_count"))):
        _value_info(graph.input.add(), name, data_type, dims)
    out_width = writer.out_width if writer.out_width is not None else "width"
    _value_info(graph.output.add(), "logits", _FLOAT, ("node_count", out_width))
    for key, value in metadata.items():
        entry = model.metadata_props.add()
        entry.key = key
        entry.value = value
    with open(path, "wb") as handle:
        handle.write(model.SerializeToString())
    return True


def _value_info(info, name, data_type, dims):
    info.name = name
    tensor_type = info.type.tensor_type
    tensor_type.elem_type = data_type
    for dim in dims:
        entry = tensor_type.shape.dim.add()
        if isinstance(dim, str):
            entry.dim_param = dim
        else:
            entry.dim_value = int(dim)
