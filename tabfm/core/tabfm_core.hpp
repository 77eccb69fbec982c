// The learner behind tabfm_classify / tabfm_regress, free of DuckDB: option
// parsing, seeded context sampling, feature encoding and LightGBM (its C API,
// opened at run time from the installed `lightgbm` wheel).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace tabfm {

class Error : public std::runtime_error {
public:
	using std::runtime_error::runtime_error;
};

enum class Task { Classification, Regression };

// Interrupts. RequestInterrupt() (SQL: tabfm_interrupt(), which the package
// calls on Ctrl-C) stops every call of the process that is running now: a call
// notes InterruptEpoch() when it starts and stops at its next check once the
// epoch has moved.
uint64_t InterruptEpoch();
void RequestInterrupt();
// Whether the call should stop; an empty check never stops.
using StopCheck = std::function<bool()>;
// Throws the interrupt error of `fn` when `stop` says so.
void CheckStop(const StopCheck &stop, const std::string &fn);

// Options of one call, from the `opts` map. `fn` names the SQL function in messages.
struct CallOptions {
	int64_t seed = 42;
	bool has_context_rows = false;
	int64_t context_rows = 0;
	// Threads that predicting the rows may use (set by the caller from the database's `threads`, not an
	// option): every row is predicted on its own, so the answers do not depend on it. Training stays on
	// one thread, which is what makes one seed give one model.
	int predict_threads = 1;
};
CallOptions ParseOptions(const std::vector<std::pair<std::string, std::string>> &entries, const std::string &fn);
// A whole decimal number with an optional sign and surrounding blanks; false otherwise.
bool ParseWholeNumber(const std::string &text, int64_t &out);

// `k` distinct row indices out of `n`, ascending, chosen by `seed` (partial
// Fisher-Yates over std::mt19937_64's raw outputs: the same on every platform).
// k >= n gives every row.
std::vector<size_t> SampleRows(size_t n, size_t k, int64_t seed);

// One model input over a set of rows: a number (NaN when missing) or a category text.
struct FeatureColumn {
	bool categorical = false;
	std::vector<double> numbers;
	std::vector<std::optional<std::string>> texts;
	size_t Size() const {
		return categorical ? texts.size() : numbers.size();
	}
};

// Category codes learnt from the context: its distinct texts in ascending byte
// order numbered 0, 1, ...; NULL and texts the context never showed are missing.
class CategoryCodes {
public:
	static CategoryCodes FromTexts(const std::vector<std::optional<std::string>> &texts,
	                               const std::vector<size_t> &rows);
	double Code(const std::optional<std::string> &text) const;
	size_t Size() const {
		return codes_.size();
	}

private:
	std::map<std::string, int> codes_;
};

// The row-major double matrix of `columns` over `rows` (every row when null),
// categorical columns replaced by their codes (codes[i] is used for column i).
std::vector<double> EncodeMatrix(const std::vector<FeatureColumn> &columns, const std::vector<CategoryCodes> &codes,
                                 const std::vector<size_t> *rows);

// LightGBM parameters for a context of `rows` rows, scaled so that a handful of
// rows still splits, fixed to one thread and deterministic so that one seed
// gives the same model everywhere, and silent.
// A name or value inside a message: 'text' (for reading, not SQL; SQL quotes come from sql_text.hpp).
std::string Quoted(const std::string &text);

std::string LearnerParameters(Task task, size_t rows, size_t num_classes, int64_t seed,
                              const std::vector<size_t> &categorical_columns);
// Boosting rounds of every model.
constexpr int kBoostingRounds = 100;

struct Context {
	std::vector<FeatureColumn> features;
	std::vector<std::string> labels;  // classification: the host text of each row's label
	std::vector<double> targets;      // regression
	size_t rows = 0;
};

struct ClassifierOutput {
	std::vector<std::string> classes;  // the classes of the context, ascending
	std::vector<double> proba;         // row-major: test rows x classes
};
struct RegressorOutput {
	std::vector<double> yhat;
	// Root mean squared residual of the model on its own context: one spread for every row.
	double spread = 0.0;
};

// Both check `stop` between boosting rounds and between blocks of predicted rows.
ClassifierOutput Classify(const Context &context, const std::vector<FeatureColumn> &test, size_t test_rows,
                          const CallOptions &options, const std::string &fn, const StopCheck &stop = {});
RegressorOutput Regress(const Context &context, const std::vector<FeatureColumn> &test, size_t test_rows,
                        const CallOptions &options, const std::string &fn, const StopCheck &stop = {});
// Rows predicted per LightGBM call, between two checks of the stop.
constexpr size_t kPredictBlockRows = 8192;

// The context rows a call learns from: every row, or the seeded sample of `context_rows`.
std::vector<size_t> ContextRows(size_t rows, const CallOptions &options);

} // namespace tabfm
