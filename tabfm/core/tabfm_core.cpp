/*
 * Turns a table of labelled rows into predictions for test rows. Classify and Regress follow the
 * same path: pick the context rows, learn category codes from those rows, encode context and test
 * with the same codes, then train a Booster and predict in blocks. Cases that need no model, such
 * as a single class or no features, are answered before LightGBM is opened. The one piece of state
 * shared between calls in this code is the interrupt counter, which callers compare through their
 * StopCheck.
 */
#include "tabfm_core.hpp"

#include "lightgbm_library.hpp"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cmath>
#include <limits>
#include <random>
#include <set>
#include <sstream>

namespace tabfm {

namespace {

// LightGBM treats NaN as a missing value by default, so unknown categories and NULLs take the same
// path through a tree.
const double kMissing = std::numeric_limits<double>::quiet_NaN();

// Relaxed ordering is enough because the counter guards no other data; a reader only needs to see
// that it has changed.
std::atomic<uint64_t> interrupt_epoch {0};

} // namespace

std::string Quoted(const std::string &text) {
	return "'" + text + "'";
}

uint64_t InterruptEpoch() {
	return interrupt_epoch.load(std::memory_order_relaxed);
}

void RequestInterrupt() {
	interrupt_epoch.fetch_add(1, std::memory_order_relaxed);
}

void CheckStop(const StopCheck &stop, const std::string &fn) {
	if (stop && stop()) {
		throw Error(fn + ": interrupted.");
	}
}

// `out` is written only on success, so a caller's default survives a failed parse.
bool ParseWholeNumber(const std::string &text, int64_t &out) {
	size_t begin = 0, end = text.size();
	// The cast matters: std::isspace is undefined for negative char values, which bytes above 127
	// can be.
	while (begin < end && std::isspace(static_cast<unsigned char>(text[begin]))) {
		begin++;
	}
	while (end > begin && std::isspace(static_cast<unsigned char>(text[end - 1]))) {
		end--;
	}
	if (begin == end) {
		return false;
	}
	bool negative = false;
	if (text[begin] == '+' || text[begin] == '-') {
		negative = text[begin] == '-';
		begin++;
	}
	if (begin == end) {
		return false;
	}
	uint64_t value = 0;
	// The negative side reaches one further, since the smallest int64_t is -9223372036854775808.
	const uint64_t limit = negative ? uint64_t(std::numeric_limits<int64_t>::max()) + 1
	                                : uint64_t(std::numeric_limits<int64_t>::max());
	for (size_t i = begin; i < end; i++) {
		char c = text[i];
		if (c < '0' || c > '9') {
			return false;
		}
		uint64_t digit = uint64_t(c - '0');
		// Tests before multiplying, so `value` cannot overflow. For 9223372036854775808 without a
		// sign, the last digit 8 gives the bound 922337203685477579, which is below the
		// 922337203685477580 read so far, and the text is refused; with a minus sign the bound is
		// one higher and it passes.
		if (value > (limit - digit) / 10) {
			return false;
		}
		value = value * 10 + digit;
	}
	// Negating while still unsigned avoids the signed overflow that the smallest value would
	// cause.
	out = negative ? int64_t(0 - value) : int64_t(value);
	return true;
}

// When a key occurs twice the later entry wins. predict_threads is not touched here and keeps its
// default until the caller sets it.
CallOptions ParseOptions(const std::vector<std::pair<std::string, std::string>> &entries, const std::string &fn) {
	CallOptions options;
	for (auto &entry : entries) {
		const std::string &key = entry.first;
		if (key == "seed") {
			if (!ParseWholeNumber(entry.second, options.seed)) {
				throw Error(fn + ": the option 'seed' must be a whole number such as '42', got " +
				            Quoted(entry.second) + ".");
			}
		} else if (key == "context_rows") {
			int64_t rows = 0;
			if (!ParseWholeNumber(entry.second, rows) || rows < 1) {
				throw Error(fn + ": the option 'context_rows' must be a whole number of at least 1, got " +
				            Quoted(entry.second) + "; leave it out to learn from every labelled row.");
			}
			options.has_context_rows = true;
			options.context_rows = rows;
		} else {
			throw Error(fn + ": unknown option " + Quoted(key) +
			            " in opts; the options are 'seed' and 'context_rows', e.g. MAP {'seed': '42'}.");
		}
	}
	return options;
}

std::vector<size_t> SampleRows(size_t n, size_t k, int64_t seed) {
	std::vector<size_t> rows(n);
	for (size_t i = 0; i < n; i++) {
		rows[i] = i;
	}
	if (k >= n) {
		return rows;
	}
	std::mt19937_64 engine(static_cast<uint64_t>(seed));
	// Each step fixes slot i by swapping in a row from the part not yet chosen, so no row is drawn
	// twice. With n = 5 and k = 2, the first draw picks among slots 0 to 4 and the second among 1
	// to 4.
	for (size_t i = 0; i < k; i++) {
		// Raw engine output reduced by modulo: identical on every platform (no
		// std::uniform_int_distribution, whose algorithm is implementation defined).
		size_t j = i + static_cast<size_t>(engine() % uint64_t(n - i));
		std::swap(rows[i], rows[j]);
	}
	// The chosen rows go back into ascending order, so the sample keeps the order the context had.
	rows.resize(k);
	std::sort(rows.begin(), rows.end());
	return rows;
}

std::vector<size_t> ContextRows(size_t rows, const CallOptions &options) {
	size_t k = rows;
	// ParseOptions admits only values of at least 1, so the unsigned cast cannot turn a negative
	// count into a huge one.
	if (options.has_context_rows && uint64_t(options.context_rows) < uint64_t(rows)) {
		k = size_t(options.context_rows);
	}
	return SampleRows(rows, k, options.seed);
}

CategoryCodes CategoryCodes::FromTexts(const std::vector<std::optional<std::string>> &texts,
                                       const std::vector<size_t> &rows) {
	// Only the chosen rows count: a text that occurs solely in rows left out of the sample gets no
	// code. The set sorts and removes duplicates, so "b", "a", NULL, "b" yields a = 0 and b = 1
	// whatever the row order.
	std::set<std::string> distinct;
	for (size_t row : rows) {
		if (texts[row]) {
			distinct.insert(*texts[row]);
		}
	}
	CategoryCodes codes;
	int next = 0;
	for (auto &text : distinct) {
		codes.codes_.emplace(text, next++);
	}
	return codes;
}

double CategoryCodes::Code(const std::optional<std::string> &text) const {
	if (!text) {
		return kMissing;
	}
	auto it = codes_.find(*text);
	return it == codes_.end() ? kMissing : double(it->second);
}

std::vector<double> EncodeMatrix(const std::vector<FeatureColumn> &columns, const std::vector<CategoryCodes> &codes,
                                 const std::vector<size_t> *rows) {
	size_t ncol = columns.size();
	// Without columns and without `rows` the row count is unknown and becomes 0; Classify and
	// Regress deal with an empty feature list before they encode.
	size_t nrow = rows ? rows->size() : (columns.empty() ? 0 : columns[0].Size());
	std::vector<double> matrix(nrow * ncol);
	for (size_t c = 0; c < ncol; c++) {
		auto &column = columns[c];
		for (size_t r = 0; r < nrow; r++) {
			size_t source = rows ? (*rows)[r] : r;
			// `codes` needs an entry for each categorical column's position. With 3 columns, row 2
			// of column 1 lands at index 7.
			matrix[r * ncol + c] = column.categorical ? codes[c].Code(column.texts[source]) : column.numbers[source];
		}
	}
	return matrix;
}

std::string LearnerParameters(Task task, size_t rows, size_t num_classes, int64_t seed,
                              const std::vector<size_t> &categorical_columns) {
	// Integer division can give 0 for small contexts, and the low bound lifts it to 1. For 50 rows
	// this gives min_data_in_leaf 5, min_data_in_bin 3, min_data_per_group 5 and cat_smooth 1.
	auto clamp = [](size_t value, size_t low, size_t high) { return std::max(low, std::min(high, value)); };
	std::ostringstream out;
	if (task == Task::Regression) {
		out << "objective=regression";
	} else if (num_classes <= 2) {
		out << "objective=binary";
	} else {
		out << "objective=multiclass num_class=" << num_classes;
	}
	out << " learning_rate=0.1 num_leaves=31 max_bin=255";
	// LightGBM's defaults suit thousands of rows (20 rows per leaf, 100 per
	// category group); scaled down, a context of a few rows still splits.
	out << " min_data_in_leaf=" << clamp(rows / 10, 1, 20);
	out << " min_data_in_bin=" << clamp(rows / 10, 1, 3);
	out << " min_data_per_group=" << clamp(rows / 10, 1, 100);
	out << " min_sum_hessian_in_leaf=0.001";
	out << " cat_smooth=" << clamp(rows / 100, 1, 10);
	out << " feature_pre_filter=false deterministic=true force_row_wise=true num_threads=1 verbosity=-1";
	// LightGBM seeds are 32-bit: the low 31 bits of the call's seed.
	out << " seed=" << (static_cast<uint64_t>(seed) & 0x7fffffffULL);
	if (!categorical_columns.empty()) {
		// The numbers are column positions in the encoded matrix, so they must follow the order of
		// the features given to EncodeMatrix.
		out << " categorical_feature=";
		for (size_t i = 0; i < categorical_columns.size(); i++) {
			out << (i ? "," : "") << categorical_columns[i];
		}
	}
	return out.str();
}

namespace {

// Owns the LightGBM dataset and booster of one model. Train runs once per object and before
// Predict, because the handles it stores are released only by the destructor. The API table is
// held by reference and must outlive the object, which the table from OpenLightGbm does.
class Booster {
public:
	Booster(const LightGbm &api, const std::string &fn, const StopCheck &stop) : api_(api), fn_(fn), stop_(stop) {
	}
	// Also runs when Train throws halfway and leaves one or both handles null, hence the tests.
	// The booster goes first because it was created from the dataset.
	~Booster() {
		if (booster_) {
			api_.BoosterFree(booster_);
		}
		if (dataset_) {
			api_.DatasetFree(dataset_);
		}
	}
	void Train(const std::vector<double> &matrix, size_t rows, size_t cols, const std::vector<float> &labels,
	           const std::string &parameters) {
		// The 1 marks the matrix as row-major, matching EncodeMatrix; the null pointer means there
		// is no reference dataset to take bins from.
		Check(api_.DatasetCreateFromMat(matrix.data(), C_API_DTYPE_FLOAT64, int32_t(rows), int32_t(cols), 1,
		                                parameters.c_str(), nullptr, &dataset_));
		// LightGBM takes the label field as 32-bit floats, which is why the callers build float
		// vectors.
		Check(api_.DatasetSetField(dataset_, "label", labels.data(), int(labels.size()), C_API_DTYPE_FLOAT32));
		Check(api_.BoosterCreate(dataset_, parameters.c_str(), &booster_));
		for (int round = 0; round < kBoostingRounds; round++) {
			CheckStop(stop_, fn_);
			int finished = 0;
			Check(api_.BoosterUpdateOneIter(booster_, &finished));
			if (finished) {
				break;  // no tree could split: every further round would be empty too
			}
		}
	}
	std::vector<double> Predict(const std::vector<double> &matrix, size_t rows, size_t cols, size_t outputs,
	                            int threads) {
		std::vector<double> result(rows * outputs);
		if (rows == 0) {
			return result;
		}
		// In blocks, so that an interrupt is seen within one block's time; each thread gets a block's rows.
		std::string parameters = "num_threads=" + std::to_string(std::max(1, threads));
		// With 4 threads a block is 32768 rows, so 70000 rows are predicted in blocks of 32768,
		// 32768 and 4464.
		size_t block = kPredictBlockRows * size_t(std::max(1, threads));
		for (size_t first = 0; first < rows; first += block) {
			CheckStop(stop_, fn_);
			size_t count = std::min(block, rows - first);
			int64_t length = 0;
			// Each call writes straight into its own part of `result`, `outputs` values per row.
			// The 0 and -1 mean from the first iteration through all of them.
			Check(api_.BoosterPredictForMat(booster_, matrix.data() + first * cols, C_API_DTYPE_FLOAT64,
			                                int32_t(count), int32_t(cols), 1, C_API_PREDICT_NORMAL, 0, -1,
			                                parameters.c_str(), &length, result.data() + first * outputs));
		}
		return result;
	}

private:
	// The message is read right after the failing call, before another call can replace it, and is
	// copied into the exception.
	void Check(int status) {
		if (status != 0) {
			const char *message = api_.GetLastError();
			throw Error(fn_ + ": LightGBM failed: " + std::string(message ? message : "unknown error"));
		}
	}
	const LightGbm &api_;
	std::string fn_;
	StopCheck stop_;
	DatasetHandle dataset_ = nullptr;
	BoosterHandle booster_ = nullptr;
};

void CheckSizes(size_t rows, const std::string &fn) {
	// Row counts are narrowed to int32_t for LightGBM's matrix calls, so larger ones must be
	// refused before training or prediction.
	if (rows > size_t(std::numeric_limits<int32_t>::max())) {
		throw Error(fn + ": more than 2147483647 rows in one call; pass opts := MAP {'context_rows': ...} or predict "
		                 "fewer rows at a time.");
	}
}

// Codes of the categorical inputs, learnt from the context rows.
std::vector<CategoryCodes> LearnCodes(const Context &context, const std::vector<size_t> &rows,
                                      std::vector<size_t> &categorical) {
	// One entry per feature, numeric ones included and left empty, so that codes[c] always belongs
	// to column c.
	std::vector<CategoryCodes> codes(context.features.size());
	for (size_t c = 0; c < context.features.size(); c++) {
		if (context.features[c].categorical) {
			codes[c] = CategoryCodes::FromTexts(context.features[c].texts, rows);
			categorical.push_back(c);
		}
	}
	return codes;
}

} // namespace

ClassifierOutput Classify(const Context &context, const std::vector<FeatureColumn> &test, size_t test_rows,
                          const CallOptions &options, const std::string &fn, const StopCheck &stop) {
	CheckSizes(context.rows, fn);
	CheckSizes(test_rows, fn);
	auto rows = ContextRows(context.rows, options);
	ClassifierOutput output;
	std::set<std::string> distinct;
	for (size_t row : rows) {
		distinct.insert(context.labels[row]);
	}
	// A class's position in this sorted list is both its training label and its column in `proba`.
	// Classes found only in unsampled rows do not appear.
	output.classes.assign(distinct.begin(), distinct.end());
	size_t k = output.classes.size();
	output.proba.assign(test_rows * k, 0.0);
	if (k == 0 || test_rows == 0) {
		return output;
	}
	// With one class there is nothing to learn, so it gets probability 1 in each row.
	if (k == 1) {
		std::fill(output.proba.begin(), output.proba.end(), 1.0);
		return output;
	}
	std::map<std::string, size_t> index;
	for (size_t i = 0; i < k; i++) {
		index[output.classes[i]] = i;
	}
	std::vector<float> labels;
	labels.reserve(rows.size());
	for (size_t row : rows) {
		labels.push_back(float(index[context.labels[row]]));
	}
	if (context.features.empty()) {
		// Nothing to split on: every row gets the class shares of the context.
		std::vector<double> share(k, 0.0);
		// Labels 0, 0, 1 give the shares 2/3 and 1/3.
		for (float label : labels) {
			share[size_t(label)] += 1.0 / double(labels.size());
		}
		for (size_t r = 0; r < test_rows; r++) {
			std::copy(share.begin(), share.end(), output.proba.begin() + r * k);
		}
		return output;
	}
	std::vector<size_t> categorical;
	auto codes = LearnCodes(context, rows, categorical);
	size_t cols = context.features.size();
	auto train_matrix = EncodeMatrix(context.features, codes, &rows);
	// `test` must list its columns in the order of context.features, since both the codes and the
	// trained splits go by position.
	auto test_matrix = EncodeMatrix(test, codes, nullptr);
	const LightGbm &api = OpenLightGbm(fn);
	Booster booster(api, fn, stop);
	booster.Train(train_matrix, rows.size(), cols, labels,
	              LearnerParameters(Task::Classification, rows.size(), k, options.seed, categorical));
	// The binary objective returns one number per row, the probability of class 1; 0.8 becomes the
	// pair 0.2, 0.8. With more classes LightGBM already returns k values per row in the layout of
	// `proba`.
	if (k == 2) {
		auto positive = booster.Predict(test_matrix, test_rows, cols, 1, options.predict_threads);
		for (size_t r = 0; r < test_rows; r++) {
			output.proba[r * 2] = 1.0 - positive[r];
			output.proba[r * 2 + 1] = positive[r];
		}
	} else {
		output.proba = booster.Predict(test_matrix, test_rows, cols, k, options.predict_threads);
	}
	return output;
}

RegressorOutput Regress(const Context &context, const std::vector<FeatureColumn> &test, size_t test_rows,
                        const CallOptions &options, const std::string &fn, const StopCheck &stop) {
	CheckSizes(context.rows, fn);
	CheckSizes(test_rows, fn);
	auto rows = ContextRows(context.rows, options);
	RegressorOutput output;
	output.yhat.assign(test_rows, 0.0);
	// With no context rows the zeros in `yhat` and the default spread are returned, which also
	// keeps the mean below from dividing by zero.
	if (rows.empty()) {
		return output;
	}
	std::vector<float> labels;
	double mean = 0.0;
	for (size_t row : rows) {
		// Only the training labels are narrowed to float; the mean and the residuals use the
		// double targets.
		labels.push_back(float(context.targets[row]));
		mean += context.targets[row];
	}
	mean /= double(rows.size());
	// Without features the mean stays as the fitted value, so the spread becomes the targets'
	// standard deviation: targets 1 and 3 give mean 2 and spread 1.
	std::vector<double> fitted(rows.size(), mean);
	if (context.features.empty()) {
		std::fill(output.yhat.begin(), output.yhat.end(), mean);
	} else {
		std::vector<size_t> categorical;
		auto codes = LearnCodes(context, rows, categorical);
		size_t cols = context.features.size();
		auto train_matrix = EncodeMatrix(context.features, codes, &rows);
		auto test_matrix = EncodeMatrix(test, codes, nullptr);
		const LightGbm &api = OpenLightGbm(fn);
		Booster booster(api, fn, stop);
		booster.Train(train_matrix, rows.size(), cols, labels,
		              LearnerParameters(Task::Regression, rows.size(), 0, options.seed, categorical));
		output.yhat = booster.Predict(test_matrix, test_rows, cols, 1, options.predict_threads);
		// The model also predicts its own training rows, solely to measure the spread.
		fitted = booster.Predict(train_matrix, rows.size(), cols, 1, options.predict_threads);
	}
	double squares = 0.0;
	for (size_t i = 0; i < rows.size(); i++) {
		// fitted[i] follows the order of `rows`, not of the whole context, so the target has to be
		// looked up through rows[i].
		double residual = context.targets[rows[i]] - fitted[i];
		squares += residual * residual;
	}
	output.spread = std::sqrt(squares / double(rows.size()));
	return output;
}

} // namespace tabfm
