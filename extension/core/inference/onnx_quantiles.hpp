// The quantile regressor run in the database: the rows of the X query (the
// labelled context rows first, then the rows to predict) and the labels of the
// y query become the FLOAT32 tensors X_context [n, F], y_context [n] and
// X_query [m, F]; the model answers quantiles FLOAT32 [m, Q], one ascending
// list of Q values per row to predict.
#pragma once

#include "onnx_json.hpp"
#include "onnx_runtime.hpp"
#include "onnx_sessions.hpp"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace sovra {
namespace onnx {

constexpr char kQuantileFunction[] = "sovra_onnx_quantile_regress";

// The model's tensors, by name.
constexpr char kQuantileContextInput[] = "X_context";
constexpr char kQuantileLabelInput[] = "y_context";
constexpr char kQuantileQueryInput[] = "X_query";
constexpr char kQuantileOutput[] = "quantiles";

// The rows of the X query (id, then `width` features) and the labels of the y query.
class QuantileData {
public:
	explicit QuantileData(size_t width) : width_(width) {
	}

	size_t Width() const {
		return width_;
	}
	size_t Rows() const {
		return ids_.size();
	}
	// Appends `count` rows of zero features and returns the number of the first one;
	// the caller then writes their ids and features in place.
	size_t AddRows(size_t count);
	int64_t *Ids() {
		return ids_.data();
	}
	const std::vector<int64_t> &IdList() const {
		return ids_;
	}
	void SetFeature(size_t row, size_t column, double value) {
		features_[row * width_ + column] = static_cast<float>(value);
	}
	float Feature(size_t row, size_t column) const {
		return features_[row * width_ + column];
	}
	void AddLabel(double value) {
		labels_.push_back(static_cast<float>(value));
	}
	size_t ContextRows() const {
		return labels_.size();
	}
	size_t QueryRows() const {
		return ids_.size() > labels_.size() ? ids_.size() - labels_.size() : 0;
	}

	// Refuses what the model cannot be run on: no feature column, more labels than
	// rows, rows to predict without any labelled row.
	void Validate() const;

	// The tensors' data; valid until the next AddRows.
	float *ContextFeatures() {
		return features_.data();
	}
	float *QueryFeatures() {
		return features_.data() + ContextRows() * width_;
	}
	float *Labels() {
		return labels_.data();
	}
	int64_t QueryId(size_t query_row) const {
		return ids_[ContextRows() + query_row];
	}

private:
	size_t width_;
	std::vector<int64_t> ids_;
	std::vector<float> features_;  // row-major [rows, width]
	std::vector<float> labels_;
};

// The error for a NULL feature value: names the column, the row's id and the
// missing-value modes that fill it.
std::string NullFeatureMessage(const std::string &column, int64_t id);

// Checks the model's signature against the tensors the function hands it:
// inputs X_context FLOAT32 [n, F], y_context FLOAT32 [n], X_query FLOAT32 [m, F]
// (every fixed width equal to `width`), output quantiles FLOAT32 [m, Q].
void CheckQuantileSignature(const std::vector<std::string> &input_names, const std::vector<TensorInfo> &inputs,
                            const std::vector<std::string> &output_names, const std::vector<TensorInfo> &outputs,
                            int64_t width, const std::string &model_path);

// Checks the shape the model answered for `query_rows` rows to predict; returns Q.
int64_t CheckQuantileOutput(const std::vector<int64_t> &shape, size_t query_rows, const std::string &model_path);

struct QuantileResult {
	std::vector<int64_t> ids;   // one per row to predict, in the X query's order
	std::vector<float> values;  // row-major [ids.size(), width]
	int64_t width = 0;
};

// A quantile model file opened in ONNX Runtime (the runtime is loaded on first use).
class QuantileModel {
public:
	// Throws OnnxError when the runtime is missing or the file cannot be read or opened. With `sessions`,
	// the session is the one kept there for the file's current bytes, or is kept there (see OpenSession).
	QuantileModel(const std::string &library_path, const std::string &model_path, SessionCache *sessions = nullptr);
	// Validates `data`, checks the model's signature against it and runs the model.
	QuantileResult Run(QuantileData &data);

private:
	std::string model_path_;
	std::shared_ptr<OnnxSession> session_;
};

} // namespace onnx
} // namespace sovra
