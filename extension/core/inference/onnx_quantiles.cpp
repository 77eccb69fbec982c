/*
 * Hands the collected rows and labels to a quantile model as three tensors and checks the shapes
 * on both sides of the run. One feature matrix serves two tensors: its first ContextRows() rows,
 * as many as there are labels, are the context and the rest are the query, so neither part is
 * copied here. Run checks the model's signature, then the data, and calls the model only when
 * there is a row to predict. The errors raised here are OnnxErrors that start with the function's
 * name.
 */
#include "onnx_quantiles.hpp"

#include <fstream>

namespace sovra {
namespace onnx {

namespace {

// A std::string, because kFn + ": ..." would not compile on the bare character array.
const std::string kFn = kQuantileFunction;

// A negative dimension is a variable axis and prints as "?": {-1, 3} gives "[?, 3]", and an empty
// shape gives "[]".
std::string ShapeText(const std::vector<int64_t> &shape) {
	std::string text = "[";
	for (size_t i = 0; i < shape.size(); i++) {
		text += (i ? ", " : "") + (shape[i] < 0 ? std::string("?") : std::to_string(shape[i]));
	}
	return text + "]";
}

constexpr int32_t kFloat32 = 1;

} // namespace

// With width 3 and 2 rows present, AddRows(2) returns 2 and grows features_ from 6 to 12 floats.
// Either resize may move its buffer, so pointers from Ids() must be fetched again too.
size_t QuantileData::AddRows(size_t count) {
	size_t first = ids_.size();
	ids_.resize(first + count, 0);
	features_.resize((first + count) * width_, 0.0f);
	return first;
}

void QuantileData::Validate() const {
	if (width_ == 0) {
		throw OnnxError(kFn + ": the X query selects no feature column; it must select the row id first and then at "
		                      "least one numeric feature.");
	}
	// Equal counts pass: there is then nothing to predict. More labels than rows would make the
	// context tensor claim rows that features_ does not hold.
	if (labels_.size() > ids_.size()) {
		throw OnnxError(kFn + ": the y query returned " + std::to_string(labels_.size()) +
		                " labels but the X query only " + std::to_string(ids_.size()) +
		                " rows; the X query must list the labelled rows first, one per label, then the rows to "
		                "predict.");
	}
	if (labels_.empty() && !ids_.empty()) {
		throw OnnxError(kFn + ": the y query returned no label, so the model has no context to predict the " +
		                std::to_string(ids_.size()) + " rows from; label at least one row.");
	}
}

std::string NullFeatureMessage(const std::string &column, int64_t id) {
	return kFn + ": the feature " + column + " is NULL in the row with id " + std::to_string(id) +
	       "; the model takes no missing values -- fill them with handle_missing='mean' (the training mean) or "
	       "handle_missing='indicator' (the mean plus a 0/1 column per feature with NULLs), or leave such rows "
	       "out of the X query.";
}

// Inputs are found by name, so the model may declare them in another order; inputs[i] must
// describe input_names[i], and likewise for the outputs.
void CheckQuantileSignature(const std::vector<std::string> &input_names, const std::vector<TensorInfo> &inputs,
                            const std::vector<std::string> &output_names, const std::vector<TensorInfo> &outputs,
                            int64_t width, const std::string &model_path) {
	const std::string expected = "inputs X_context FLOAT32 [n, F], y_context FLOAT32 [n], X_query FLOAT32 [m, F] "
	                             "and output quantiles FLOAT32 [m, Q]";
	// Always throws. The code after each call relies on that, for instance when it indexes inputs
	// after a failed search.
	auto refuse = [&](const std::string &why) {
		throw OnnxError(kFn + ": the model '" + model_path + "' " + why + "; a quantile model has " + expected + ".");
	};
	if (input_names.size() != 3) {
		refuse("has " + std::to_string(input_names.size()) + " inputs");
	}
	struct Expected {
		const char *name;
		size_t rank;
		bool has_width;
	};
	for (const Expected &want : {Expected {kQuantileContextInput, 2, true}, Expected {kQuantileLabelInput, 1, false},
	                             Expected {kQuantileQueryInput, 2, true}}) {
		size_t index = 0;
		while (index < input_names.size() && input_names[index] != want.name) {
			index++;
		}
		if (index == input_names.size()) {
			refuse(std::string("has no input ") + want.name);
		}
		const TensorInfo &info = inputs.at(index);
		if (info.element_type != kFloat32) {
			refuse(std::string("takes ") + want.name + " in another element type than FLOAT32");
		}
		if (info.shape.size() != want.rank) {
			refuse(std::string("takes ") + want.name + " of shape " + ShapeText(info.shape));
		}
		// The rank check above guarantees that shape[1] exists. A variable axis (-1) takes any
		// width, while a model fixed at 8 features is refused when the query selects 5.
		if (want.has_width && info.shape[1] >= 0 && info.shape[1] != width) {
			refuse(std::string("takes ") + want.name + " " + std::to_string(info.shape[1]) +
			       " features wide, the X query selects " + std::to_string(width) + " feature columns");
		}
	}
	size_t index = 0;
	while (index < output_names.size() && output_names[index] != kQuantileOutput) {
		index++;
	}
	// Further outputs are tolerated, since only this one is requested from the run.
	if (index == output_names.size()) {
		refuse("has no output quantiles");
	}
	const TensorInfo &info = outputs.at(index);
	if (info.element_type != kFloat32 || info.shape.size() != 2) {
		refuse("answers quantiles of shape " + ShapeText(info.shape) +
		       (info.element_type != kFloat32 ? " in another element type than FLOAT32" : ""));
	}
}

// For 4 rows to predict, [4, 9] returns 9, while [3, 9] or [4] is refused.
int64_t CheckQuantileOutput(const std::vector<int64_t> &shape, size_t query_rows, const std::string &model_path) {
	if (shape.size() != 2 || shape[0] != static_cast<int64_t>(query_rows)) {
		throw OnnxError(kFn + ": the model '" + model_path + "' answered quantiles of shape " + ShapeText(shape) +
		                " for " + std::to_string(query_rows) + " rows to predict; it must answer [" +
		                std::to_string(query_rows) + ", Q].");
	}
	return shape[1];
}

namespace {

std::shared_ptr<OnnxSession> OpenQuantileModel(const std::string &library_path, const std::string &model_path,
                                               SessionCache *sessions) {
	RequireOnnxRuntime(library_path, kFn);
	{
		// Opened only to give an unreadable path its own message; the block closes the file before
		// the session is made.
		std::ifstream file(model_path, std::ios::binary);
		if (!file.good()) {
			throw OnnxError(kFn + ": cannot read the model file '" + model_path +
			                "'; pass the path of an existing ONNX quantile model.");
		}
	}
	// One thread, the caller's: left to itself the runtime starts a thread per core of the machine and
	// ties each to its core, outside the cores the process was given, and every call then waits for
	// the busiest of them (seconds for a few rows on a loaded machine).
	return OpenSession(sessions, library_path, model_path, kFn, 1);
}

} // namespace

QuantileModel::QuantileModel(const std::string &library_path, const std::string &model_path, SessionCache *sessions)
    : model_path_(model_path), session_(OpenQuantileModel(library_path, model_path, sessions)) {
}

QuantileResult QuantileModel::Run(QuantileData &data) {
	OnnxSession &session = *session_;
	const std::string &model_path = model_path_;
	auto input_names = session.InputNames();
	auto output_names = session.OutputNames();
	std::vector<TensorInfo> inputs, outputs;
	for (size_t i = 0; i < input_names.size(); i++) {
		inputs.push_back(session.InputInfo(i));
	}
	for (size_t i = 0; i < output_names.size(); i++) {
		outputs.push_back(session.OutputInfo(i));
	}
	int64_t width = static_cast<int64_t>(data.Width());
	// This runs before Validate, so a model of fixed width reports a mismatch even when no feature
	// column was selected.
	CheckQuantileSignature(input_names, inputs, output_names, outputs, width, model_path);
	data.Validate();

	QuantileResult result;
	size_t query_rows = data.QueryRows();
	result.ids.reserve(query_rows);
	for (size_t row = 0; row < query_rows; row++) {
		result.ids.push_back(data.QueryId(row));
	}
	// The result is then empty with width 0, and the model is not run.
	if (query_rows == 0) {
		return result;
	}
	int64_t n = static_cast<int64_t>(data.ContextRows());
	int64_t m = static_cast<int64_t>(query_rows);
	// The tensors point into the buffers of `data`, which must not grow until RunFloat returns.
	// With 5 rows, 3 labels and width 2, the context is [3, 2] and the query is [2, 2], starting
	// at float 6.
	std::vector<OnnxSession::FloatInput> tensors = {
	    {kQuantileContextInput, data.ContextFeatures(), {n, width}},
	    {kQuantileLabelInput, data.Labels(), {n}},
	    {kQuantileQueryInput, data.QueryFeatures(), {m, width}},
	};
	std::vector<int64_t> shape;
	result.values = session.RunFloat(tensors, kQuantileOutput, shape);
	result.width = CheckQuantileOutput(shape, query_rows, model_path);
	return result;
}

} // namespace onnx
} // namespace sovra
