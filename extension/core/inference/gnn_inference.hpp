// What sovra_gnn_infer decides apart from reading rows: the checks of its request and of the exported
// network, the statements that read a concept's features and its edges, and the read-out of the logits.
#pragma once

#include "onnx_features.hpp"
#include "onnx_runtime.hpp"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace sovra {
namespace onnx {

// Refuse a task type the networks do not predict, and a configuration PropertyTransformer.to_json() never
// writes (a statistic that is not finite, a spread not above 0, a negative category code: every row would
// get NaN or a code the network never saw). Errors name `fn`.
void CheckTaskType(const std::string &task_type, const std::string &fn);
void CheckTransformerConfig(const TransformerConfig &config, const std::string &fn);

// A count the export recorded in the model file's metadata (`what` names it in the error).
int64_t RecordedCount(const std::optional<std::string> &text, const std::string &what, const std::string &fn);

// What an exported network says of itself: the nodes it was exported for, whether it reads the edges, and
// the width of its feature matrix x.
struct NetworkContract {
	int64_t node_count = 0;
	bool reads_edges = true;
	int64_t width = 0;
};
// The contract of the network `session` runs, checked: inputs x and edge_index, output logits, a fixed
// width, and the concept it predicts is `concept_name`.
NetworkContract ReadNetworkContract(const OnnxSession &session, const std::string &model_path,
                                    const std::string &concept_name, const std::string &fn);

// The statement reading the features of `plan` from `table`: the key as text, then per feature source
// (columns[i] of types[i]) what the host reads for it (dates: year, month, day and day of week), rows
// ordered by key as the host numbers them.
std::string FeatureReadSql(const std::string &table, const std::string &key, const FeaturePlan &plan,
                           const std::vector<std::string> &columns, const std::vector<std::string> &types);

// The edges of the edges statement `source` between two nodes of the concept, as pairs of the row numbers
// FeatureReadSql gives. `end_types` are the types of its src and dst as DESCRIBE gives them (none when it
// could not be described: the statement then reports its own error).
struct EdgeRead {
	std::string source;
	std::string table;
	std::string key;
	std::string key_type;
	std::string concept_name;
	std::map<std::string, std::string> end_types;
	bool reads_edges = true;  // false: the network takes no edges, and the statement reads none
};
// Whether an end is read in the key's own type: when it has that type, and that type's values are equal
// exactly when their texts are; any other end meets the keys by its text.
bool EndMeetsKey(const EdgeRead &read, const std::string &end);
std::string EdgeSelectSql(const EdgeRead &read);

// One prediction per node from the network's logits ([out_rows, out_width]), checked against the node count.
std::vector<Prediction> ReadPredictions(const std::vector<float> &logits, size_t nodes, int64_t out_rows,
                                        int64_t out_width, bool regression, const std::string &fn);

} // namespace onnx
} // namespace sovra
