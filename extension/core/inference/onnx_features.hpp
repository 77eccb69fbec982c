// The node-feature encoder of the graph network, rebuilt from the package's
// transformer configuration so the in-database inference hands the network the
// same numbers as the host: the configuration text, the plan of feature columns
// of one concept, the per-row encodings (standardised numbers, category codes,
// calendar parts, hashed words), the edge list and the read-out of the logits.
#pragma once

#include "onnx_json.hpp"

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sovra {
namespace onnx {

// The hashed text encoding's width, the only text width the inference rebuilds.
constexpr int64_t kTextBuckets = 16;

struct TransformerConfig {
	std::vector<std::string> category;
	std::vector<std::string> continuous;
	std::vector<std::string> datetime;
	std::vector<std::string> integer;
	std::vector<std::string> text;
	// Keyed "<concept>.<property>".
	std::map<std::string, std::map<std::string, int64_t>> category_maps;
	std::map<std::string, std::pair<double, double>> continuous_stats;
	std::map<std::string, int64_t> text_dims;
};

// Reads the configuration; every one of the eight members must be present with its type.
TransformerConfig ParseTransformerConfig(const std::string &json, const std::string &function_name);

// djb2 over the UTF-8 bytes, each read as a signed char, as a signed 32-bit value.
int32_t Djb2HashWord(std::string_view word);
// Floored modulo of the hash (never negative).
int64_t TextHashBucket(std::string_view word, int64_t buckets);
// The host's str.lower() of a UTF-8 text (full mappings, final sigma).
std::string LowerText(std::string_view text);
// The host's str.split(): words between runs of Unicode white space.
std::vector<std::string_view> SplitWords(std::string_view text);
// Adds the word counts of `text` (lower-cased, split) into `row`[bucket], `row` of kTextBuckets floats.
void HashTextInto(std::string_view text, double *row);

enum class FeatureKind { Number, Category, Date, Text };

// One property of the concept and how it is encoded.
struct FeatureSource {
	FeatureKind kind = FeatureKind::Number;
	std::string property;
	double mean = 0.0;
	double std = 1.0;
	const std::map<std::string, int64_t> *codes = nullptr;
	// Matrix columns: one (number, category), four (date: day, dayofweek, month, year), 16 (text, by bucket).
	std::vector<size_t> columns;
};

struct FeaturePlan {
	std::vector<FeatureSource> sources;
	// Feature keys in matrix order (ascending by byte).
	std::vector<std::string> keys;
	// Matrix width: the key count, or 1 when there is no feature (one zero column).
	size_t Width() const {
		return keys.empty() ? 1 : keys.size();
	}
};

// The features of `concept_name` as the host's transformer encodes them.
// `has_column(property)` tells whether the concept's rows hold that property.
// Throws OnnxError for a text property whose width is not kTextBuckets.
FeaturePlan PlanFeatures(const TransformerConfig &config, const std::string &concept_name,
                         const std::function<bool(const std::string &)> &has_column, const std::string &function_name);

struct CalendarDate {
	int64_t year = 2000;
	int64_t month = 1;
	int64_t day = 1;
	int64_t day_of_week = 0;  // Monday 0 .. Sunday 6
};

// Fills the FLOAT32 matrix [rows, plan.Width()] row by row.
class FeatureMatrix {
public:
	FeatureMatrix(const FeaturePlan &plan, size_t rows);
	// Appends a row of zeros and returns its number.
	size_t AddRow();
	// NULL or NaN counts as 0.0.
	void SetNumber(size_t source, size_t row, std::optional<double> value);
	// NULL (and a floating-point NaN) is the text "missing" for categories and "" for texts.
	void SetText(size_t source, size_t row, const std::optional<std::string_view> &value);
	// NULL (missing or unreadable) gives 0.0 in all four parts.
	void SetDate(size_t source, size_t row, const std::optional<CalendarDate> &value);
	size_t Rows() const {
		return rows_;
	}
	size_t Width() const {
		return width_;
	}
	std::vector<float> &Data() {
		return data_;
	}

private:
	const FeaturePlan &plan_;
	size_t rows_;
	size_t width_;
	std::vector<float> data_;
};

// Row numbers of the edges whose two ends are known nodes, as the INT64 [2, E]
// tensor's data (sources, then targets); every number is checked against `node_count`.
class EdgeListBuilder {
public:
	explicit EdgeListBuilder(size_t node_count) : node_count_(node_count) {
	}
	// Adds the edge when both ends are in range; returns whether it was kept.
	bool Add(int64_t source, int64_t target);
	// Appends every edge held so far once more with its ends swapped (an undirected graph's second direction).
	void AddReversed();
	size_t Count() const {
		return sources_.size();
	}
	// [sources..., targets...]
	std::vector<int64_t> Tensor() const;
	// The same edges ordered by target (in their order within a target), leaving the builder
	// empty: the network then adds each node's messages into one row after another, which
	// keeps its writes together in memory.
	std::vector<int64_t> TakeTensor();

private:
	size_t node_count_;
	std::vector<int64_t> sources_;
	std::vector<int64_t> targets_;
};

// The edge list of an undirected graph is its base query listed twice, once per
// direction (the package's doubling text, character for character). Returns that
// base query, so that it runs once and the builder adds the second direction;
// nullopt for any other text.
std::optional<std::string> UndirectedEdgeBase(const std::string &edges_sql);

struct Prediction {
	double probs = 0.0;
	std::optional<int32_t> label;
	std::optional<double> value;
};

// One row of logits read out as the host does: classification (any task but
// "regression") gives softmax p[1] (p[0] for one column), the first maximum's
// index and 0.0; regression the raw first column (NaN -> NULL), that value
// truncated toward zero (NULL when not representable) and probability 1.0.
Prediction ReadPrediction(const float *logits, size_t width, bool regression);

} // namespace onnx
} // namespace sovra
