// Optimisation problems: the problem text, its grounding over the model's data
// and the linear model handed to a solver.
//
// DuckDB-free. Grounding compiles small queries with the query compiler and runs
// them through a SqlRunner; the solver is reached through the LinearSolver
// interface (the registration layer adapts HiGHS to it).
#pragma once

#include "ast.hpp"
#include "catalog.hpp"
#include "fk_check.hpp"

#include <charconv>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <stdexcept>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace sovra {

// A problem text or model that cannot be read or grounded. The message is a whole sentence.
class ProblemError : public std::runtime_error {
public:
	explicit ProblemError(const std::string &message) : std::runtime_error(message) {
	}
};

enum class VariableType { CONTINUOUS, INTEGER, BINARY };

struct ProblemVariableNode {
	std::string name;
	VariableType type = VariableType::CONTINUOUS;
	const AstNode *lower = nullptr; // nullptr: unbounded
	const AstNode *upper = nullptr;
	std::string base_concept;
	std::string property;
	const AstNode *filters = nullptr; // [11] node or nullptr
	size_t offset = 0;
};

struct ProblemConstraintNode {
	std::string name;
	const AstNode *formula = nullptr;
	const AstNode *filters = nullptr;
	std::vector<std::string> keys;
	size_t offset = 0;
};

struct ProblemObjectiveNode {
	bool maximize = false;
	const AstNode *formula = nullptr;
};

struct ProblemText {
	AstNodePtr root;
	std::vector<ProblemVariableNode> variables;
	std::vector<ProblemConstraintNode> constraints;
	std::optional<ProblemObjectiveNode> objective;
	// alias -> concept or concept-reference node of the reference list
	std::map<std::string, const AstNode *> references;
	std::vector<std::string> reference_order;
};

// Reads a problem text. Throws ProblemError naming the byte offset of the fault.
ProblemText ReadProblem(const std::string &text);

// The tree text of a node (fields percent-encoded), as the compiler reads it.
std::string WriteNode(const AstNode &node);

// ---------------------------------------------------------------------------
// The linear model and the solver interface.

constexpr double kInfinity = std::numeric_limits<double>::infinity();

struct LinearModel {
	bool maximize = false;
	double offset = 0.0;
	std::vector<double> col_cost, col_lower, col_upper;
	std::vector<bool> col_integer;
	std::vector<double> row_lower, row_upper;
	// Row-wise sparse matrix: row r holds entries [row_start[r], row_start[r + 1]).
	std::vector<int> row_start {0};
	std::vector<int> row_index;
	std::vector<double> row_value;

	int AddColumn(double lower, double upper, bool integer, double cost = 0.0);
	int AddRow(const std::vector<std::pair<int, double>> &entries, double lower, double upper);
	int ColumnCount() const {
		return static_cast<int>(col_cost.size());
	}
	int RowCount() const {
		return static_cast<int>(row_lower.size());
	}
	bool IsMip() const;
	// Room for `columns` columns in all.
	void Reserve(size_t columns);
};

struct SolverOptions {
	double time_limit_sec = kInfinity;
	int64_t threads = 0; // 0: the solver's default
	bool conflict = false;
};

struct SolverOutcome {
	// OPTIMAL, INFEASIBLE, UNBOUNDED, INFEASIBLE_OR_UNBOUNDED, TIME_LIMIT, INTERRUPTED, ERROR, ...
	std::string status;
	bool has_solution = false;
	double objective = 0.0;
	double mip_gap = 0.0;
	double solve_time = 0.0;
	std::vector<double> col_value;
	bool has_duals = false;
	std::vector<double> row_dual, col_dual;
	std::vector<std::string> col_basis; // BASIC, AT_LOWER, AT_UPPER, FREE, NONBASIC
	// Conflict analysis (when asked for and the model is infeasible).
	bool conflict_found = false;
	std::vector<int> conflict_rows;
	std::string message; // the solver's message when status is ERROR
};

class LinearSolver {
public:
	virtual ~LinearSolver() = default;
	virtual SolverOutcome Solve(const LinearModel &model, const SolverOptions &options) = 0;
	// The LP of `model` with every integer column fixed at its rounded value in `values` and made
	// continuous (the reduced costs and shadow prices of a MIP's solution). By default a copy of the
	// model solved afresh; a solver may reuse what its last Solve of `model` built.
	virtual SolverOutcome SolveWithIntegersFixed(const LinearModel &model, const std::vector<double> &values,
	                                             const SolverOptions &options);
};

// ---------------------------------------------------------------------------
// Grounding queries read column by column.

// One chunk of a grounding query's result. A column is text (views valid until the next chunk),
// integers (signed, up to 64 bits, and unsigned up to 32), other numbers (doubles, booleans as 1/0)
// widened to double, or of another type, which the reader does not convert (the grounder asks for
// that column as text).
struct ResultChunk {
	enum class Kind { TEXT, INTEGER, NUMBER, OTHER };
	struct Column {
		Kind kind = Kind::OTHER;
		std::vector<std::string_view> text;
		std::vector<int64_t> integer;
		std::vector<double> number;
		std::vector<uint8_t> valid; // 0 for NULL
	};
	size_t size = 0;
	std::vector<Column> columns;
	size_t result_rows = 0; // the rows of the whole result, when the runner knows them (0: not known)
};

// A SqlRunner that also hands a query's result over chunk by chunk, columns in their own types.
// The grounder uses it when the runner it is given offers it, and the runner's text rows otherwise.
class ColumnReader {
public:
	virtual ~ColumnReader() = default;
	// The kinds the columns of `sql`'s result would be read as, without reading rows.
	virtual std::vector<ResultChunk::Kind> ColumnKinds(const std::string &sql) = 0;
	virtual void ScanColumns(const std::string &sql, const std::function<void(const ResultChunk &)> &consume) = 0;
};

// ---------------------------------------------------------------------------
// Solving a problem text end to end.

struct SolveRequest {
	std::string text;
	bool conflict = false;
	int64_t solution_limit = 1;
	double time_limit_sec = kInfinity;
	int64_t threads = 0;
	bool join_optimisation = true;
	// CompileOptions::windows_over_one_partition for the problem's compiled queries.
	bool windows_over_one_partition = false;
	// CompileOptions::sums_lose_range_over_outer_joins for the problem's compiled queries.
	bool sums_lose_range_over_outer_joins = false;
};

// One result row of sovra_solve_prescriptive.
struct ResultRow {
	std::string element_type;
	std::string name;
	std::string key;
	std::optional<double> value;
	std::optional<int32_t> in_conflict;
	std::string status; // filled on every row by SolveProblem
	std::optional<double> reduced_cost;
	std::optional<std::string> basis_status;
	std::optional<int32_t> sol_index;
};

// The rows of one solve. The few report rows are whole rows; the variable rows (one per solution,
// variable and instance, the bulk of a large result) are kept column by column and read through
// Variable(). Rows come in this order: `head`, the variable rows, `tail`; `status` is every row's.
struct SolveResult {
	// The instance keys of a variable, in column order: their texts; or, when every key is an integer,
	// the integers (whose texts are their decimal digits, as CAST(key AS VARCHAR) writes them); or, when
	// every key joins the same number (`fields`, at least 2) of integers, those integers key by key
	// (whose texts are their digits joined by '_', as the entity key of such an identity is written).
	struct InstanceKeys {
		std::vector<std::string> texts;
		std::vector<int64_t> numbers;
		bool by_number = false;
		std::vector<int64_t> parts;
		size_t fields = 0; // integers per key when the keys are kept as `parts`; 0 otherwise
		size_t size() const {
			return by_number ? numbers.size() : fields ? parts.size() / fields : texts.size();
		}
		bool empty() const {
			return size() == 0;
		}
		// The text of key `at`, written into `scratch` unless it is kept as text.
		std::string_view View(size_t at, std::string &scratch) const {
			if (!by_number && !fields) {
				return texts[at];
			}
			scratch.clear();
			char digits[24];
			if (by_number) {
				auto written = std::to_chars(digits, digits + sizeof(digits), numbers[at]);
				scratch.append(digits, static_cast<size_t>(written.ptr - digits));
				return scratch;
			}
			for (size_t field = 0; field < fields; field++) {
				auto written = std::to_chars(digits, digits + sizeof(digits), parts[at * fields + field]);
				if (field) {
					scratch += '_';
				}
				scratch.append(digits, static_cast<size_t>(written.ptr - digits));
			}
			return scratch;
		}
		std::string Text(size_t at) const {
			std::string scratch;
			return std::string(View(at, scratch));
		}
	};
	struct VariableInstances {
		std::string name;
		InstanceKeys keys;             // instance keys, in column order
		std::vector<int> columns;      // the model column of each instance
	};
	std::string status;
	std::vector<ResultRow> head; // status, mip_gap, solve_time and error rows
	std::vector<VariableInstances> variables;
	std::vector<std::vector<double>> solutions; // column values, one vector per solution
	// Reduced cost and basis status per column, given on the rows of the first solution when known.
	std::vector<double> reduced_cost;
	std::vector<std::string> basis_status;
	std::vector<ResultRow> tail; // constraint rows
	// Per variable of the problem, its name and how many instances it grounded; known also when no
	// solution came back.
	std::vector<std::pair<std::string, size_t>> instance_counts;

	size_t VariableRowCount() const;
	size_t RowCount() const {
		return head.size() + VariableRowCount() + tail.size();
	}
	// Variable row `at` (0-based among the variable rows); `row` keeps its strings' capacity between calls.
	void Variable(size_t at, ResultRow &row) const;
	// Every row, whole (for tests and small results).
	std::vector<ResultRow> Rows() const;
};

// Reads, grounds and solves. Modelling errors throw ProblemError; failures
// inside the solver come back as rows with status ERROR and an 'error' row.
SolveResult SolveProblem(const SolveRequest &request, const CatalogSnapshot &catalog, SqlRunner &sql,
                         LinearSolver &solver);

} // namespace sovra
