// Grounding a problem over the model's data and solving it.
//
// Every data value (bounds, coefficients, instance sets, keys) comes from a
// query compiled by the query compiler over the problem's references and run
// through the SqlRunner; this file only does the linear algebra around it.
#include "compiler.hpp"
#include "problem.hpp"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <set>
#include <string_view>
#include <unordered_map>

namespace sovra {

// ---------------------------------------------------------------------------
// LinearModel

int LinearModel::AddColumn(double lower, double upper, bool integer, double cost) {
	col_lower.push_back(lower);
	col_upper.push_back(upper);
	col_integer.push_back(integer);
	col_cost.push_back(cost);
	return ColumnCount() - 1;
}

int LinearModel::AddRow(const std::vector<std::pair<int, double>> &entries, double lower, double upper) {
	for (auto &entry : entries) {
		if (entry.second != 0.0) {
			row_index.push_back(entry.first);
			row_value.push_back(entry.second);
		}
	}
	row_start.push_back(static_cast<int>(row_index.size()));
	row_lower.push_back(lower);
	row_upper.push_back(upper);
	return RowCount() - 1;
}

void LinearModel::Reserve(size_t columns) {
	col_lower.reserve(columns);
	col_upper.reserve(columns);
	col_integer.reserve(columns);
	col_cost.reserve(columns);
}

bool LinearModel::IsMip() const {
	return std::find(col_integer.begin(), col_integer.end(), true) != col_integer.end();
}

namespace {

const char kFn[] = "sovra_solve_prescriptive: ";
const char kCanonical[] = "__sovra_instance";

// Time per phase of one solve, printed to stderr when SOVRA_SOLVER_PROFILE is set (for bench/bench_solver.py).
struct PhaseClock {
	using Clock = std::chrono::steady_clock;
	bool on = std::getenv("SOVRA_SOLVER_PROFILE") != nullptr;
	std::vector<std::pair<std::string, double>> phases;
	Clock::time_point mark = Clock::now();
	void Lap(const std::string &phase) {
		if (!on) {
			return;
		}
		auto now = Clock::now();
		Add(phase, std::chrono::duration<double>(now - mark).count());
		mark = now;
	}
	void Add(const std::string &phase, double seconds) {
		for (auto &entry : phases) {
			if (entry.first == phase) {
				entry.second += seconds;
				return;
			}
		}
		phases.emplace_back(phase, seconds);
	}
	~PhaseClock() {
		if (on) {
			for (auto &entry : phases) {
				fprintf(stderr, "sovra_solver_phase %s %.6f\n", entry.first.c_str(), entry.second);
			}
		}
	}
};

// A NaN written as a constant of the problem text; the grounding step that meets it names its owner.
struct NanConstant : ProblemError {
	explicit NanConstant(const std::string &where)
	    : ProblemError(std::string(kFn) + "the constant " + where +
	                   " is NaN, which gives no number to solve with; write a number.") {
	}
};

// Runs one grounding step; a NaN constant met inside it is reported as that step's.
template <class FN>
void NamingNan(const std::string &context, FN &&step) {
	try {
		step();
	} catch (const NanConstant &error) {
		std::string message = error.what();
		throw ProblemError(std::string(kFn) + context + ": " + message.substr(sizeof(kFn) - 1));
	}
}

AstNodePtr MakeNode(NodeCode code, const std::string &name, const std::string &value) {
	auto node = std::make_unique<AstNode>();
	node->code = code;
	node->name = name;
	node->value = value;
	return node;
}

AstNodePtr Clone(const AstNode &node, const std::map<std::string, std::string> &rename = {}) {
	auto copy = MakeNode(node.code, node.name, node.value);
	copy->offset = node.offset;
	if (!rename.empty()) {
		if (node.Is(NodeCode::VARIABLE) && rename.count(node.name)) {
			copy->name = rename.at(node.name);
		} else if ((node.Is(NodeCode::COLUMN) || node.Is(NodeCode::RELATIONSHIP_CALL)) && rename.count(node.value)) {
			copy->value = rename.at(node.value);
		}
	}
	for (auto &child : node.children) {
		copy->children.push_back(Clone(*child, rename));
	}
	return copy;
}

AstNodePtr Binary(const std::string &op, AstNodePtr left, AstNodePtr right) {
	auto node = MakeNode(NodeCode::BINARY, op, "");
	node->children.push_back(std::move(left));
	node->children.push_back(std::move(right));
	return node;
}

bool IsAggregate(const AstNode &node) {
	if (!node.Is(NodeCode::FUNCTION_CALL)) {
		return false;
	}
	static const std::set<std::string> kNames = {"sum", "count", "min", "max", "avg", "mean", "all_different"};
	if (!kNames.count(node.name)) {
		return false;
	}
	size_t arguments = 0;
	for (auto &child : node.children) {
		if (!child->Is(NodeCode::FILTERS) && !child->Is(NodeCode::GROUPING)) {
			arguments++;
		}
	}
	return arguments <= 1;
}

const AstNode *AggregateArgument(const AstNode &node) {
	for (auto &child : node.children) {
		if (!child->Is(NodeCode::FILTERS) && !child->Is(NodeCode::GROUPING)) {
			return child.get();
		}
	}
	return nullptr;
}

std::string Describe(const AstNode &node) {
	return DescribeNode(node);
}

std::string EscapeKeyPart(const std::string &part) {
	std::string out;
	for (char c : part) {
		if (c == '\\' || c == '_') {
			out += '\\';
		}
		out += c;
	}
	return out;
}

std::string FormatNumber(double value) {
	char buffer[64];
	snprintf(buffer, sizeof(buffer), "%.17g", value);
	return buffer;
}

// A linear form: coefficients per column plus a constant. Terms are appended as met; Merge()
// sorts them by column and sums each column's (in the order they were added), as the rows need.
struct Lin {
	std::vector<std::pair<int, double>> coef;
	double constant = 0.0;
	void AddTerm(int column, double value) {
		coef.emplace_back(column, value);
	}
	void Add(const Lin &other, double factor) {
		for (auto &entry : other.coef) {
			coef.emplace_back(entry.first, entry.second * factor);
		}
		constant += other.constant * factor;
	}
	Lin &Merge() {
		bool merged = true;
		for (size_t idx = 1; idx < coef.size() && merged; idx++) {
			merged = coef[idx - 1].first < coef[idx].first;
		}
		if (merged) {
			return *this;
		}
		std::stable_sort(coef.begin(), coef.end(),
		                 [](const std::pair<int, double> &a, const std::pair<int, double> &b) { return a.first < b.first; });
		size_t out = 0;
		for (size_t idx = 0; idx < coef.size(); idx++) {
			if (out > 0 && coef[out - 1].first == coef[idx].first) {
				coef[out - 1].second += coef[idx].second;
			} else {
				coef[out++] = coef[idx];
			}
		}
		coef.resize(out);
		return *this;
	}
	// The merged entries (call Merge() first).
	const std::vector<std::pair<int, double>> &Entries() const {
		return coef;
	}
};

// The keys of a solve, each named by a dense number, so that grounding joins and groups on numbers.
// Keys are compared by their text, as CAST(key AS VARCHAR) writes them; an integer key is kept as its
// value and its text written only when asked for.
class KeyPool {
public:
	int Intern(std::string_view text) {
		int64_t number;
		if (IsIntegerText(text, number)) {
			return InternInteger(number);
		}
		auto found = ids_.find(text);
		if (found != ids_.end()) {
			return found->second;
		}
		texts_.emplace_back(text);
		int id = static_cast<int>(text_at_.size());
		text_at_.push_back(static_cast<int32_t>(texts_.size() - 1));
		value_.push_back(0);
		integer_.push_back(0);
		ids_.emplace(std::string_view(texts_.back()), id);
		return id;
	}
	// An integer key: the number of its decimal text (as CAST(key AS VARCHAR) writes it), so that
	// it meets the same key read as text elsewhere (a text that is an integer's own decimal text is
	// looked up here too, so integers never pass through the text map).
	int InternInteger(int64_t value) {
		if (value >= 0 && value < kDenseLimit) {
			size_t at = static_cast<size_t>(value);
			if (at < dense_.size() && dense_[at] >= 0) {
				return dense_[at];
			}
			if (at >= dense_.size()) {
				dense_.resize(std::max(at + 1, dense_.size() * 2), -1);
			}
			return dense_[at] = AddInteger(value);
		}
		auto found = integers_.find(value);
		if (found != integers_.end()) {
			return found->second;
		}
		int id = AddInteger(value);
		integers_.emplace(value, id);
		return id;
	}
	const std::string &Text(int id) const {
		auto at = static_cast<size_t>(id);
		if (text_at_[at] == kUnwritten) {
			texts_.push_back(std::to_string(value_[at]));
			text_at_[at] = static_cast<int32_t>(texts_.size() - 1);
		}
		return texts_[static_cast<size_t>(text_at_[at])];
	}
	// Whether the key is an integer's decimal text, and that integer.
	bool Integer(int id, int64_t &value) const {
		auto at = static_cast<size_t>(id);
		if (!integer_[at]) {
			return false;
		}
		value = value_[at];
		return true;
	}

private:
	int AddInteger(int64_t value) {
		text_at_.push_back(kUnwritten);
		value_.push_back(value);
		integer_.push_back(1);
		return static_cast<int>(text_at_.size()) - 1;
	}
	// Whether `text` is the decimal text CAST(n AS VARCHAR) writes for some 64-bit integer n.
	static bool IsIntegerText(std::string_view text, int64_t &value) {
		if (text.empty() || text.size() > 20) {
			return false;
		}
		size_t digits = text[0] == '-' ? 1 : 0;
		if (digits == text.size() || (text[digits] == '0' && (text.size() > digits + 1 || digits == 1))) {
			return false; // "-", a leading zero, "-0"
		}
		auto parsed = std::from_chars(text.data(), text.data() + text.size(), value);
		return parsed.ec == std::errc() && parsed.ptr == text.data() + text.size();
	}
	static constexpr int64_t kDenseLimit = int64_t(1) << 24;
	static constexpr int32_t kUnwritten = -1;
	mutable std::deque<std::string> texts_;  // stable addresses for the views in ids_
	mutable std::vector<int32_t> text_at_;   // per key, its text in texts_ (kUnwritten: an integer not yet written)
	std::vector<int64_t> value_;             // per key, its value when it is an integer
	std::vector<uint8_t> integer_;           // per key, whether it is an integer
	std::unordered_map<std::string_view, int> ids_;
	std::vector<int> dense_; // small non-negative integer keys -> number (-1: not seen)
	std::unordered_map<int64_t, int> integers_;
};

// One term of a linear form: coefficient (data expression; null means 1) times
// a decision variable instance, an aggregate, or 1 (a constant term).
struct Term {
	AstNodePtr coef;
	int variable = -1;
	std::string alias;
	int aggregate = -1;
	mutable std::optional<double> number; // the coefficient when it is a plain number
};

struct GroundVariable {
	const ProblemVariableNode *node = nullptr;
	std::vector<int> keys; // key numbers of the instances, in column order
	std::vector<int> columns;
	std::vector<int> column_of_key; // by key number; -1: no instance
	int ColumnOf(int key) const {
		return key >= 0 && static_cast<size_t>(key) < column_of_key.size() ? column_of_key[static_cast<size_t>(key)] : -1;
	}
};

// Rows of one grounding query, row-major: per row the key numbers of the projected aliases and
// text keys, then the values (absent for NULL).
struct ScopeRows {
	size_t count = 0;
	size_t key_width = 0;
	size_t value_width = 0;
	std::vector<int> keys;
	std::vector<double> values;
	std::vector<uint8_t> present;
	const int *Keys(size_t row) const {
		return keys.data() + row * key_width;
	}
	std::optional<double> Value(size_t row, size_t column) const {
		size_t at = row * value_width + column;
		if (!present[at]) {
			return std::nullopt;
		}
		return values[at];
	}
};

// The lookup key of a tuple of key numbers (their bytes; no separator is needed at a fixed width).
void AppendKey(std::string &out, int key) {
	char bytes[sizeof(int)];
	std::memcpy(bytes, &key, sizeof(int));
	out.append(bytes, sizeof(int));
}

struct ConstraintInstance {
	std::string key;
	int first_row = -1;
	std::vector<int> rows;
};

struct GroundConstraint {
	const ProblemConstraintNode *node = nullptr;
	std::vector<ConstraintInstance> instances;
};

class Grounder {
public:
	Grounder(const ProblemText &problem, const CatalogSnapshot &catalog, SqlRunner &sql, const SolveRequest &request)
	    : problem_(problem), catalog_(catalog), sql_(sql), columns_(dynamic_cast<ColumnReader *>(&sql)),
	      request_(request) {
	}

	void Ground(LinearModel &model) {
		if (columns_ && !collecting_) {
			ReadSharedTables();
		}
		model_ = &model;
		for (auto &variable : problem_.variables) {
			NamingNan("variable " + variable.name, [&] { GroundVariableNode(variable); });
		}
		for (auto &constraint : problem_.constraints) {
			NamingNan("constraint " + constraint.name, [&] { GroundConstraintNode(constraint); });
		}
		if (problem_.objective) {
			NamingNan("the objective", [&] { GroundObjective(*problem_.objective); });
		}
	}

	std::vector<GroundVariable> variables;
	std::vector<GroundConstraint> constraints;
	std::vector<int> integer_columns; // the problem's own integer and binary columns (no-good cuts)
	KeyPool key_pool;                 // the texts of every key read
	double query_seconds = 0.0;       // spent in grounding queries (profile)
	int query_count = 0;

private:
	const ProblemText &problem_;
	const CatalogSnapshot &catalog_;
	SqlRunner &sql_;
	ColumnReader *columns_; // the runner's column reads, when it offers them
	const SolveRequest &request_;
	LinearModel *model_ = nullptr;
	std::vector<const AstNode *> aggregates_;

	// --- one read per table ----------------------------------------------------
	//
	// Most grounding queries of a problem read columns of one concept's table as they stand (the
	// variable's instances, a sum's coefficients and groups, the objective's costs): each would scan
	// the same table again. Before grounding, a dry run compiles every query the grounding will ask
	// for without running any; the queries that are plain projections of one table's columns are
	// read in one scan per table, and each is then answered from those columns. A query of any other
	// shape (a join, a filter, a computed value), or one whose rows cannot be put in key order here,
	// runs as before.

	// A column read once for several queries: integers, numbers, or texts as key numbers.
	struct SharedColumn {
		ResultChunk::Kind kind = ResultChunk::Kind::OTHER;
		std::vector<int64_t> integer;
		std::vector<double> number;
		std::vector<int> key; // the key number of each row: TEXT as read, INTEGER when first used as a key
		std::vector<uint8_t> valid;
	};
	struct SharedTable {
		std::vector<std::string> names; // the columns' quoted names, as the compiled queries write them
		std::vector<SharedColumn> columns;
		size_t count = 0;
		int queries_left = 0; // the dry run's queries of the table not yet answered; the columns go at 0
	};
	bool collecting_ = false;             // the dry run: queries are compiled and noted, not run
	std::vector<std::string> collected_;  // the compiled queries the dry run met
	std::map<std::string, SharedTable> shared_; // by the table as the compiled queries name it

	// A compiled query of the form SELECT "a"."c1" AS "n1", ... FROM <table> AS "a": the table's text
	// and the quoted column names, in order. Nothing for any other query.
	struct PlainProjection {
		std::string table;
		std::vector<std::string> columns;
	};
	static std::optional<PlainProjection> ReadPlainProjection(const std::string &sql) {
		size_t at = 0;
		auto literal = [&](const char *text) {
			size_t length = std::strlen(text);
			if (sql.compare(at, length, text) != 0) {
				return false;
			}
			at += length;
			return true;
		};
		auto identifier = [&](std::string &out) {
			if (at >= sql.size() || sql[at] != '"') {
				return false;
			}
			size_t start = at++;
			while (at < sql.size()) {
				if (sql[at] == '"') {
					if (at + 1 < sql.size() && sql[at + 1] == '"') {
						at += 2;
						continue;
					}
					at++;
					out = sql.substr(start, at - start);
					return true;
				}
				at++;
			}
			return false;
		};
		PlainProjection plain;
		std::string alias;
		if (!literal("SELECT ")) {
			return std::nullopt;
		}
		while (true) {
			std::string qualifier, column, name;
			if (!identifier(qualifier) || !literal(".") || !identifier(column) || !literal(" AS ") || !identifier(name)) {
				return std::nullopt;
			}
			if (alias.empty()) {
				alias = qualifier;
			} else if (qualifier != alias) {
				return std::nullopt;
			}
			plain.columns.push_back(column);
			if (literal(", ")) {
				continue;
			}
			if (literal(" FROM ")) {
				break;
			}
			return std::nullopt;
		}
		// The table: one or more quoted names joined by dots, then its alias, then the end.
		size_t table_start = at;
		std::string part;
		if (!identifier(part)) {
			return std::nullopt;
		}
		while (literal(".")) {
			if (!identifier(part)) {
				return std::nullopt;
			}
		}
		plain.table = sql.substr(table_start, at - table_start);
		std::string table_alias;
		if (!literal(" AS ") || !identifier(table_alias) || table_alias != alias || at != sql.size()) {
			return std::nullopt;
		}
		return plain;
	}

	// Runs the dry run and reads, in one scan each, the tables two or more of its queries project.
	void ReadSharedTables() {
		LinearModel scratch;
		Grounder dry(problem_, catalog_, sql_, request_);
		dry.collecting_ = true;
		try {
			dry.Ground(scratch);
		} catch (...) {
			// The real grounding meets the same fault and reports it; what was noted before it still counts.
		}
		std::map<std::string, std::pair<std::vector<std::string>, int>> wanted; // table -> columns, queries
		for (auto &sql : dry.collected_) {
			auto plain = ReadPlainProjection(sql);
			if (!plain) {
				continue;
			}
			auto &entry = wanted[plain->table];
			entry.second++;
			for (auto &column : plain->columns) {
				if (std::find(entry.first.begin(), entry.first.end(), column) == entry.first.end()) {
					entry.first.push_back(column);
				}
			}
		}
		for (auto &entry : wanted) {
			if (entry.second.second < 2) {
				continue;
			}
			const std::string scan = "\"__sovra_scan\".";
			std::string select;
			for (auto &column : entry.second.first) {
				select += (select.empty() ? "" : ", ") + scan + column;
			}
			std::string sql = "SELECT " + select + " FROM " + entry.first + " AS \"__sovra_scan\"";
			SharedTable table;
			table.names = entry.second.first;
			table.queries_left = entry.second.second;
			table.columns.resize(table.names.size());
			bool usable = true;
			auto start = std::chrono::steady_clock::now();
			try {
				columns_->ScanColumns(sql, [&](const ResultChunk &chunk) {
					if (!usable || chunk.size == 0) {
						return;
					}
					for (size_t c = 0; c < table.columns.size(); c++) {
						auto &cells = chunk.columns[c];
						auto &column = table.columns[c];
						if (cells.kind == ResultChunk::Kind::OTHER ||
						    (table.count > 0 && cells.kind != column.kind)) {
							usable = false;
							return;
						}
						column.kind = cells.kind;
						column.valid.insert(column.valid.end(), cells.valid.begin(), cells.valid.begin() + chunk.size);
						if (cells.kind == ResultChunk::Kind::INTEGER) {
							column.integer.insert(column.integer.end(), cells.integer.begin(),
							                      cells.integer.begin() + chunk.size);
						} else if (cells.kind == ResultChunk::Kind::NUMBER) {
							column.number.insert(column.number.end(), cells.number.begin(),
							                     cells.number.begin() + chunk.size);
						} else {
							for (size_t row = 0; row < chunk.size; row++) {
								column.key.push_back(key_pool.Intern(cells.valid[row] ? cells.text[row]
								                                                      : std::string_view()));
							}
						}
					}
					table.count += chunk.size;
				});
			} catch (const std::exception &) {
				usable = false; // the queries run one by one and report their own errors
			}
			double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
			query_seconds += took;
			query_count++;
			if (std::getenv("SOVRA_SOLVER_PROFILE")) {
				fprintf(stderr, "sovra_solver_query %.6f %zu %s\n", took, table.count, sql.c_str());
			}
			if (usable) {
				shared_.emplace(entry.first, std::move(table));
			}
		}
	}

	// The rows of a grounding query answered from a table read once: nothing when the query is not a
	// plain projection of such a table, or when its rows cannot be put in key order without a sort
	// (the first key not an integer of its own on every row), or a key column is not an integer or
	// a text. The keys are numbered and the values read as RunScope's own reading does.
	std::optional<ScopeRows> FromSharedTable(const std::string &sql, size_t key_columns,
	                                         const std::vector<const AstNode *> &values, const std::string &context) {
		if (shared_.empty() || key_columns == 0) {
			return std::nullopt;
		}
		auto plain = ReadPlainProjection(sql);
		if (!plain || plain->columns.size() != key_columns + values.size()) {
			return std::nullopt;
		}
		auto found = shared_.find(plain->table);
		if (found == shared_.end()) {
			return std::nullopt;
		}
		SharedTable &table = found->second;
		struct Done { // the table's columns are dropped once its last query is answered (or runs itself)
			std::map<std::string, SharedTable> &tables;
			std::map<std::string, SharedTable>::iterator at;
			~Done() {
				if (--at->second.queries_left <= 0) {
					tables.erase(at);
				}
			}
		} done {shared_, found};
		std::vector<SharedColumn *> columns;
		for (auto &name : plain->columns) {
			auto at = std::find(table.names.begin(), table.names.end(), name);
			if (at == table.names.end()) {
				return std::nullopt;
			}
			columns.push_back(&table.columns[static_cast<size_t>(at - table.names.begin())]);
		}
		const SharedColumn &first = *columns[0];
		if (first.kind != ResultChunk::Kind::INTEGER ||
		    std::find(first.valid.begin(), first.valid.end(), 0) != first.valid.end()) {
			return std::nullopt;
		}
		for (size_t k = 0; k < key_columns; k++) {
			if (columns[k]->kind != ResultChunk::Kind::INTEGER && columns[k]->kind != ResultChunk::Kind::TEXT) {
				return std::nullopt;
			}
		}
		ScopeRows out;
		out.count = table.count;
		out.key_width = key_columns;
		out.value_width = values.size();
		out.keys.resize(table.count * key_columns);
		out.values.assign(table.count * values.size(), 0.0);
		out.present.assign(table.count * values.size(), 0);
		for (size_t k = 0; k < key_columns; k++) {
			SharedColumn &column = *columns[k];
			if (column.key.empty() && column.kind == ResultChunk::Kind::INTEGER) {
				column.key.resize(table.count);
				int null_key = -1;
				for (size_t row = 0; row < table.count; row++) {
					if (column.valid[row]) {
						column.key[row] = key_pool.InternInteger(column.integer[row]);
					} else {
						if (null_key < 0) {
							null_key = key_pool.Intern(std::string_view());
						}
						column.key[row] = null_key;
					}
				}
			}
			for (size_t row = 0; row < table.count; row++) {
				out.keys[row * key_columns + k] = column.key[row];
			}
		}
		for (size_t v = 0; v < values.size(); v++) {
			const SharedColumn &column = *columns[key_columns + v];
			double *numbers = out.values.data() + v;
			uint8_t *present = out.present.data() + v;
			size_t width = values.size();
			for (size_t row = 0; row < table.count; row++) {
				if (!column.valid[row]) {
					continue;
				}
				double number = column.kind == ResultChunk::Kind::NUMBER    ? column.number[row]
				                : column.kind == ResultChunk::Kind::INTEGER ? static_cast<double>(column.integer[row])
				                                                            : 0.0;
				std::string_view text;
				if (column.kind == ResultChunk::Kind::TEXT) {
					text = key_pool.Text(column.key[row]);
				}
				numbers[row * width] = CellNumber(column.kind, number, text, *values[v], context);
				present[row * width] = 1;
			}
		}
		if (!InKeyOrder(out, first.integer)) {
			return std::nullopt;
		}
		return out;
	}

	// --- references ---------------------------------------------------------

	const AstNode *Reference(const std::string &alias) const {
		auto it = problem_.references.find(alias);
		return it == problem_.references.end() ? nullptr : it->second;
	}

	std::string ConceptOf(const std::string &alias) const {
		auto ref = Reference(alias);
		return ref ? ref->value : std::string();
	}

	// Decision variable a property node denotes, or -1 for data.
	int VariableOf(const AstNode &node) const {
		if (!node.Is(NodeCode::COLUMN)) {
			return -1;
		}
		std::string concept_name = ConceptOf(node.value);
		if (concept_name.empty()) {
			return -1;
		}
		for (size_t idx = 0; idx < problem_.variables.size(); idx++) {
			auto &variable = problem_.variables[idx];
			if (variable.property == node.name &&
			    (variable.base_concept == concept_name || catalog_.IsSameOrDescendant(concept_name, variable.base_concept))) {
				return static_cast<int>(idx);
			}
		}
		return -1;
	}

	// Aliases of the reference list met in a node; aggregates entered only
	// through their grouping when skip_aggregates.
	void CollectAliases(const AstNode &root, bool skip_aggregates, std::vector<std::string> &out) const {
		std::vector<const AstNode *> stack {&root};
		auto add = [&](const std::string &alias) {
			if (!Reference(alias) || std::find(out.begin(), out.end(), alias) != out.end()) {
				return;
			}
			out.push_back(alias);
			// A reference reached through another reference needs that one too.
			for (auto &child : Reference(alias)->children) {
				std::vector<std::string> more;
				CollectAliases(*child, false, more);
				for (auto &name : more) {
					if (std::find(out.begin(), out.end(), name) == out.end()) {
						out.push_back(name);
					}
				}
			}
		};
		while (!stack.empty()) {
			const AstNode *node = stack.back();
			stack.pop_back();
			if (node->Is(NodeCode::VARIABLE)) {
				add(node->name);
			} else if (node->Is(NodeCode::COLUMN) || node->Is(NodeCode::RELATIONSHIP_CALL)) {
				add(node->value);
			}
			if (skip_aggregates && IsAggregate(*node)) {
				// A grouping by a bare reference makes that reference free; a grouping by a value
				// (per(i.grp)) does not: the groups are that value's distinct values (see MakeScope).
				if (auto grouping = node->FindChild(NodeCode::GROUPING)) {
					for (auto &child : grouping->children) {
						if (child->Is(NodeCode::VARIABLE)) {
							stack.push_back(child.get());
						}
					}
				}
				continue;
			}
			for (auto it = node->children.rbegin(); it != node->children.rend(); ++it) {
				stack.push_back(it->get());
			}
		}
	}

	bool HasDecision(const AstNode &root) const {
		std::vector<const AstNode *> stack {&root};
		while (!stack.empty()) {
			const AstNode *node = stack.back();
			stack.pop_back();
			if (VariableOf(*node) >= 0 || IsAggregate(*node)) {
				return true;
			}
			for (auto &child : node->children) {
				stack.push_back(child.get());
			}
		}
		return false;
	}

	// --- queries --------------------------------------------------------------

	ScopeRows RunScope(const std::vector<std::string> &key_aliases, const std::vector<std::string> &sources,
	                               const std::vector<const AstNode *> &filters,
	                               const std::vector<const AstNode *> &values, const std::string &context,
	                               const std::map<std::string, std::string> &rename = {},
	                               const std::string &canonical_concept = "",
	                               const std::vector<const AstNode *> &text_keys = {}) {
		if (sources.empty() && canonical_concept.empty()) {
			// No reference: one binding; values must be numbers.
			ScopeRows row;
			row.count = 1;
			row.value_width = values.size();
			for (auto value : values) {
				auto number = ConstantValue(*value);
				if (!number) {
					throw ProblemError(std::string(kFn) + context + ": the value " + Describe(*value) +
					                   " uses no concept reference and is not a number; write it as a number.");
				}
				row.values.push_back(*number);
				row.present.push_back(1);
			}
			if (!filters.empty()) {
				throw ProblemError(std::string(kFn) + context + ": a filter that uses no reference cannot be grounded; filter on a "
				                                   "concept reference.");
			}
			return row;
		}
		std::string text = "[9,,,[10,,,";
		size_t column = 0;
		auto source_node = [&](const std::string &alias) -> std::string {
			if (alias == kCanonical) {
				return "[0," + std::string(kCanonical) + "," + EncodeField(canonical_concept) + "]";
			}
			return WriteNode(*Clone(*Reference(alias), rename));
		};
		for (auto &alias : key_aliases) {
			text += "[7,k" + std::to_string(column++) + ",," + source_node(alias) + "]";
		}
		for (auto key : text_keys) {
			text += "[7,k" + std::to_string(column++) + ",," + WriteNode(*Clone(*key, rename)) + "]";
		}
		for (auto value : values) {
			text += "[7,v" + std::to_string(column++) + ",," + WriteNode(*Clone(*value, rename)) + "]";
		}
		// Nothing to project: one row when some binding passes the filters, none otherwise.
		bool presence_only = column == 0;
		if (presence_only) {
			text += "[7,present,,[5,,1]]";
		}
		text += "][11,,,";
		for (auto filter : filters) {
			text += WriteNode(*Clone(*filter, rename));
		}
		text += "][12,,,][13,,,";
		for (auto &alias : sources) {
			text += source_node(alias);
		}
		text += "][15,,,]]";
		CompileOptions options;
		options.join_optimisation = request_.join_optimisation;
		std::string sql;
		try {
			sql = CompileQuery(text, catalog_, options).sql;
		} catch (const std::exception &error) {
			throw ProblemError(std::string(kFn) + context + ": " + error.what());
		}
		size_t key_columns = key_aliases.size() + text_keys.size();
		if (collecting_) {
			collected_.push_back(sql);
			ScopeRows none;
			none.key_width = column == 0 ? 0 : key_columns;
			none.value_width = column == 0 ? 0 : values.size();
			return none;
		}
		if (column != 0) {
			auto shared_start = std::chrono::steady_clock::now();
			auto shared = FromSharedTable(sql, key_columns, values, context);
			query_seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - shared_start).count();
			if (shared) {
				return std::move(*shared);
			}
		}
		// Keys read as CAST(key AS VARCHAR) writes them, taken before the sort (which would read a
		// float key of -0.0 as 0.0); rows in the keys' own order. Values are read in their own type
		// when the runner hands over columns, as text (as DuckDB writes them: 'true', '2.5') otherwise
		// or when a value's type is none the reader converts.
		const std::string ground = "\"__sovra_ground\".";
		// The kinds the columns come back as; a column the reader would not convert is cast to text.
		// First every column is read as it comes; only when one comes in a type the reader does not
		// convert are the kinds asked for, and those columns cast.
		std::vector<ResultChunk::Kind> kinds;
		bool probed = false;
		auto probe = [&] {
			probed = true;
			try {
				kinds = columns_->ColumnKinds(sql);
			} catch (const std::exception &error) {
				throw ProblemError(std::string(kFn) + context + ": the grounding query failed: " + error.what());
			}
		};
		auto typed = [&](size_t idx) {
			if (!probed) {
				return true;
			}
			if (idx >= kinds.size() || kinds.size() != column) {
				return false;
			}
			auto kind = kinds[idx];
			return idx < key_columns ? kind == ResultChunk::Kind::TEXT || kind == ResultChunk::Kind::INTEGER
			                         : kind != ResultChunk::Kind::OTHER;
		};
		auto select_list = [&](bool as_text) {
			std::string select;
			for (size_t idx = 0; idx < column; idx++) {
				std::string name = std::string("\"") + (idx < key_columns ? "k" : "v") + std::to_string(idx) + "\"";
				std::string cell = ground + name;
				if (as_text || !typed(idx)) {
					cell = "CAST(" + cell + " AS VARCHAR)";
				}
				select += std::string(idx ? ", " : "") + cell + " AS " + name;
			}
			if (presence_only) {
				select = "CAST(" + ground + "\"present\" AS VARCHAR)";
			}
			return select;
		};
		// Rows are sorted on every column, so that equal rows arrive next to each other and are read
		// once (the consumer drops a row equal to the one before it): the set of distinct bindings,
		// in the keys' order, without a hash aggregate over the whole result.
		std::string order;
		for (size_t idx = 0; idx < column && !presence_only; idx++) {
			order += std::string(idx ? ", " : "") + ground + "\"" + (idx < key_columns ? "k" : "v") +
			         std::to_string(idx) + "\"";
		}
		// First the rows are read as they come, unsorted, and put in order here when their first key is
		// an integer that no two rows share: such rows are distinct, and ordered by that key they stand
		// as the sort over every column gives them (a concept's rows read by its integer key, the common
		// case), which saves the sort. When a first key is not an integer, NULL or repeated, the rows are
		// read again, sorted.
		bool unsorted = columns_ != nullptr && key_columns > 0 && !presence_only;
		std::vector<int64_t> first_keys;
		auto wrapped = [&](bool values_as_text) {
			if (presence_only) {
				return "SELECT " + select_list(values_as_text) + " FROM (SELECT DISTINCT * FROM (" + sql +
				       ") AS \"__sovra_rows\") AS \"__sovra_ground\"";
			}
			std::string select = "SELECT " + select_list(values_as_text) + " FROM (" + sql + ") AS \"__sovra_ground\"";
			return unsorted ? select : select + " ORDER BY " + order;
		};
		ScopeRows out;
		out.key_width = presence_only ? 0 : key_columns;
		out.value_width = presence_only ? 0 : values.size();
		auto consume = [&](const ResultChunk &chunk) {
			if (chunk.size == 0) {
				return;
			}
			if (unsorted) {
				auto &first = chunk.columns[0];
				if (first.kind != ResultChunk::Kind::INTEGER) {
					throw NotInKeyOrder();
				}
				for (size_t row = 0; row < chunk.size; row++) {
					if (!first.valid[row]) {
						throw NotInKeyOrder();
					}
					first_keys.push_back(first.integer[row]);
				}
			}
			for (size_t k = 0; k < out.key_width; k++) {
				auto kind = chunk.columns[k].kind;
				if (kind != ResultChunk::Kind::TEXT && kind != ResultChunk::Kind::INTEGER) {
					throw NeedsText();
				}
			}
			for (size_t v = 0; v < out.value_width; v++) {
				if (chunk.columns[key_columns + v].kind == ResultChunk::Kind::OTHER) {
					throw NeedsText();
				}
			}
			for (size_t row = 0; row < chunk.size; row++) {
				for (size_t k = 0; k < out.key_width; k++) {
					auto &cells = chunk.columns[k];
					if (!cells.valid[row]) {
						out.keys.push_back(key_pool.Intern(std::string_view()));
					} else if (cells.kind == ResultChunk::Kind::INTEGER) {
						out.keys.push_back(key_pool.InternInteger(cells.integer[row]));
					} else {
						out.keys.push_back(key_pool.Intern(cells.text[row]));
					}
				}
				for (size_t v = 0; v < out.value_width; v++) {
					auto &cells = chunk.columns[key_columns + v];
					if (!cells.valid[row]) {
						out.values.push_back(0.0);
						out.present.push_back(0);
						continue;
					}
					double number = cells.kind == ResultChunk::Kind::NUMBER    ? cells.number[row]
					                : cells.kind == ResultChunk::Kind::INTEGER ? static_cast<double>(cells.integer[row])
					                                                           : 0.0;
					std::string_view text = cells.kind == ResultChunk::Kind::TEXT ? cells.text[row] : std::string_view();
					number = CellNumber(cells.kind, number, text, *values[v], context);
					out.values.push_back(number);
					out.present.push_back(1);
				}
				if (out.count > 0 && SameAsPrevious(out)) {
					if (unsorted) {
						throw NotInKeyOrder(); // a repeated row repeats its first key
					}
					out.keys.resize(out.keys.size() - out.key_width);
					out.values.resize(out.values.size() - out.value_width);
					out.present.resize(out.present.size() - out.value_width);
				} else {
					out.count++;
				}
			}
		};
		auto query_start = std::chrono::steady_clock::now();
		try {
			bool as_text = columns_ == nullptr;
			while (true) {
				try {
					if (columns_ && !as_text) {
						columns_->ScanColumns(wrapped(false), consume);
					} else {
						ScanTextRows(wrapped(true), consume);
					}
					if (unsorted && !InKeyOrder(out, first_keys)) {
						throw NotInKeyOrder();
					}
					break;
				} catch (const NeedsText &) {
					if (as_text) {
						throw std::runtime_error("a value column came back in a type that cannot be read");
					}
					out = ScopeRows {0, out.key_width, out.value_width, {}, {}, {}};
					first_keys.clear();
					if (probed) {
						as_text = true;
						unsorted = false;
					} else {
						probe();
					}
				} catch (const NotInKeyOrder &) {
					out = ScopeRows {0, out.key_width, out.value_width, {}, {}, {}};
					first_keys.clear();
					unsorted = false;
				}
			}
			double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - query_start).count();
			query_seconds += took;
			query_count++;
			if (std::getenv("SOVRA_SOLVER_PROFILE")) {
				fprintf(stderr, "sovra_solver_query %.6f %zu %s\n", took, out.count, wrapped(false).c_str());
			}

		} catch (const ProblemError &) {
			throw;
		} catch (const std::exception &error) {
			throw ProblemError(std::string(kFn) + context + ": the grounding query failed: " + error.what());
		}
		return out;
	}

	// A value column of a type the column reader does not convert: the query is read as text instead.
	struct NeedsText {};
	// Rows read unsorted whose first keys are not distinct integers: they are read again, sorted.
	struct NotInKeyOrder {};

	// Puts `rows` (read unsorted; `first_keys` holds each row's first key) in the order of their first
	// keys. False, leaving `rows` as they are, when two rows share a first key.
	static bool InKeyOrder(ScopeRows &rows, const std::vector<int64_t> &first_keys) {
		size_t count = rows.count;
		if (count != first_keys.size()) {
			return false;
		}
		if (count < 2) {
			return true;
		}
		bool increasing = true; // as a table read in its keys' order comes
		for (size_t row = 1; row < count && increasing; row++) {
			increasing = first_keys[row - 1] < first_keys[row];
		}
		if (increasing) {
			return true;
		}
		std::vector<uint32_t> order;
		order.reserve(count);
		auto [low, high] = std::minmax_element(first_keys.begin(), first_keys.end());
		uint64_t span = static_cast<uint64_t>(*high) - static_cast<uint64_t>(*low);
		if (span < 4 * static_cast<uint64_t>(count) + 1024) {
			// Dense keys: each key's row found by its place in the range.
			std::vector<int32_t> at(static_cast<size_t>(span) + 1, -1);
			for (size_t row = 0; row < count; row++) {
				auto slot = static_cast<size_t>(static_cast<uint64_t>(first_keys[row]) - static_cast<uint64_t>(*low));
				if (at[slot] >= 0) {
					return false;
				}
				at[slot] = static_cast<int32_t>(row);
			}
			for (int32_t row : at) {
				if (row >= 0) {
					order.push_back(static_cast<uint32_t>(row));
				}
			}
		} else {
			for (size_t row = 0; row < count; row++) {
				order.push_back(static_cast<uint32_t>(row));
			}
			std::sort(order.begin(), order.end(),
			          [&](uint32_t a, uint32_t b) { return first_keys[a] < first_keys[b]; });
			for (size_t at = 1; at < count; at++) {
				if (first_keys[order[at - 1]] == first_keys[order[at]]) {
					return false;
				}
			}
		}
		bool already = true;
		for (size_t at = 0; at < count && already; at++) {
			already = order[at] == at;
		}
		if (already) {
			return true;
		}
		size_t keys = rows.key_width, width = rows.value_width;
		std::vector<int> sorted_keys(rows.keys.size());
		std::vector<double> sorted_values(rows.values.size());
		std::vector<uint8_t> sorted_present(rows.present.size());
		for (size_t at = 0; at < count; at++) {
			size_t from = order[at];
			std::copy_n(rows.keys.begin() + from * keys, keys, sorted_keys.begin() + at * keys);
			std::copy_n(rows.values.begin() + from * width, width, sorted_values.begin() + at * width);
			std::copy_n(rows.present.begin() + from * width, width, sorted_present.begin() + at * width);
		}
		rows.keys = std::move(sorted_keys);
		rows.values = std::move(sorted_values);
		rows.present = std::move(sorted_present);
		return true;
	}

	// Whether the row just appended to `rows` (after its `count` rows) repeats the last of them.
	static bool SameAsPrevious(const ScopeRows &rows) {
		size_t keys = rows.key_width, width = rows.value_width, count = rows.count;
		if (!std::equal(rows.keys.begin() + (count - 1) * keys, rows.keys.begin() + count * keys,
		                rows.keys.begin() + count * keys)) {
			return false;
		}
		for (size_t v = 0; v < width; v++) {
			size_t before = (count - 1) * width + v, now = count * width + v;
			if (rows.present[before] != rows.present[now] ||
			    (rows.present[now] && rows.values[before] != rows.values[now])) {
				return false;
			}
		}
		return true;
	}

	// Runs `sql` through the runner's text rows and hands them over as one chunk of text columns.
	void ScanTextRows(const std::string &sql, const std::function<void(const ResultChunk &)> &consume) {
		std::vector<SqlRunner::Row> rows = sql_.Query(sql);
		ResultChunk chunk;
		chunk.size = rows.size();
		size_t width = rows.empty() ? 0 : rows[0].size();
		chunk.columns.resize(width);
		for (size_t c = 0; c < width; c++) {
			auto &column = chunk.columns[c];
			column.kind = ResultChunk::Kind::TEXT;
			column.text.resize(rows.size());
			column.valid.resize(rows.size());
			for (size_t r = 0; r < rows.size(); r++) {
				if (rows[r][c]) {
					column.text[r] = *rows[r][c];
					column.valid[r] = 1;
				}
			}
		}
		consume(chunk);
	}

	// A value cell as a number: a number as it is (NaN refused), an integer as read, a text parsed.
	static double CellNumber(ResultChunk::Kind kind, double number, std::string_view text, const AstNode &node,
	                         const std::string &context) {
		if (kind == ResultChunk::Kind::TEXT) {
			return ParseNumber(std::string(text), node, context);
		}
		if (std::isnan(number)) {
			throw NanData(node, context);
		}
		return number;
	}

	static ProblemError NanData(const AstNode &node, const std::string &context) {
		return ProblemError(std::string(kFn) + context + ": the data value " + DescribeNode(node) +
		                    " is NaN for some rows; fill the data or filter those rows out (NaN, like NULL, "
		                    "gives no number to solve with).");
	}

	static std::string EncodeField(const std::string &field) {
		std::string node = WriteNode(*MakeNode(NodeCode::CONSTANT, field, ""));
		// "[5,<encoded>,]"
		return node.substr(3, node.size() - 5);
	}

	static double ParseNumber(const std::string &text, const AstNode &node, const std::string &context) {
		std::string trimmed = text;
		if (trimmed == "true") {
			return 1.0;
		}
		if (trimmed == "false") {
			return 0.0;
		}
		char *end = nullptr;
		double value = std::strtod(trimmed.c_str(), &end);
		if (trimmed.empty() || end != trimmed.c_str() + trimmed.size()) {
			throw ProblemError(std::string(kFn) + context + ": the value '" + text + "' of " + DescribeNode(node) +
			                   " is not a number; only numeric data can enter a linear model.");
		}
		if (std::isnan(value)) {
			throw NanData(node, context);
		}
		return value;
	}

	// --- variables ----------------------------------------------------------

	void GroundVariableNode(const ProblemVariableNode &node) {
		std::string context = "variable " + node.name;
		if (!catalog_.FindConcept(node.base_concept)) {
			throw ProblemError(std::string(kFn) + context + ": its base concept '" + node.base_concept +
			                   "' is not registered; declare the concept in the model before solving.");
		}
		// Inside the variable's filters and bounds every plain reference to the base concept is the instance row.
		std::map<std::string, std::string> rename;
		for (auto &entry : problem_.references) {
			if (entry.second->value == node.base_concept && entry.second->children.empty()) {
				rename[entry.first] = kCanonical;
			}
		}
		std::vector<const AstNode *> filters;
		if (node.filters) {
			for (auto &child : node.filters->children) {
				if (HasDecision(*child)) {
					throw ProblemError(std::string(kFn) + context + ": the filter " + Describe(*child) +
					                   " uses a decision variable; filters may use data only.");
				}
				filters.push_back(child.get());
			}
		}
		std::vector<const AstNode *> values;
		for (auto bound : {node.lower, node.upper}) {
			if (bound) {
				if (HasDecision(*bound)) {
					throw ProblemError(std::string(kFn) + context + ": the bound " + Describe(*bound) +
					                   " uses a decision variable; bounds may use data only.");
				}
				values.push_back(bound);
			}
		}
		std::vector<std::string> used;
		for (auto filter : filters) {
			CollectAliases(*filter, false, used);
		}
		for (auto value : values) {
			CollectAliases(*value, false, used);
		}
		std::vector<std::string> sources {kCanonical};
		for (auto &alias : used) {
			if (!rename.count(alias)) {
				sources.push_back(alias);
			}
		}
		auto rows = RunScope({kCanonical}, sources, filters, values, context, rename, node.base_concept);
		GroundVariable ground;
		ground.node = &node;
		ground.keys.reserve(rows.count);
		ground.columns.reserve(rows.count);
		model_->Reserve(model_->ColumnCount() + rows.count);
		for (size_t row = 0; row < rows.count; row++) {
			int key = rows.Keys(row)[0];
			if (ground.ColumnOf(key) >= 0) {
				continue; // other references qualified the same instance several times
			}
			double lower = -kInfinity;
			double upper = kInfinity;
			size_t position = 0;
			if (node.lower) {
				lower = rows.Value(row, position).value_or(-kInfinity);
				position++;
			}
			if (node.upper) {
				upper = rows.Value(row, position).value_or(kInfinity);
			}
			bool integer = node.type != VariableType::CONTINUOUS;
			if (node.type == VariableType::BINARY) {
				lower = std::max(lower, 0.0);
				upper = std::min(upper, 1.0);
			}
			int column = model_->AddColumn(lower, upper, integer);
			if (integer) {
				integer_columns.push_back(column);
			}
			if (static_cast<size_t>(key) >= ground.column_of_key.size()) {
				ground.column_of_key.resize(static_cast<size_t>(key) + 1, -1);
			}
			ground.column_of_key[static_cast<size_t>(key)] = column;
			ground.keys.push_back(key);
			ground.columns.push_back(column);
		}
		variables.push_back(std::move(ground));
	}

	// --- linear forms ---------------------------------------------------------

	// The number a node of constants and + - * / stands for, when it is one.
	static std::optional<double> ConstantValue(const AstNode &root) {
		if (root.Is(NodeCode::CONSTANT) && root.children.empty()) {
			const std::string &text = root.value;
			char *end = nullptr;
			double value = std::strtod(text.c_str(), &end);
			if (text.empty() || end != text.c_str() + text.size()) {
				return std::nullopt;
			}
			if (std::isnan(value)) {
				throw NanConstant(Describe(root));
			}
			return value;
		}
		if (root.Is(NodeCode::BINARY) && root.ChildCount() == 2 &&
		    (root.name == "+" || root.name == "-" || root.name == "*" || root.name == "/")) {
			auto left = ConstantValue(root.Child(0));
			auto right = ConstantValue(root.Child(1));
			if (!left || !right) {
				return std::nullopt;
			}
			if (root.name == "+") {
				return *left + *right;
			}
			if (root.name == "-") {
				return *left - *right;
			}
			if (root.name == "*") {
				return *left * *right;
			}
			if (*right == 0) {
				return std::nullopt;
			}
			return *left / *right;
		}
		return std::nullopt;
	}

	static AstNodePtr Multiply(AstNodePtr coef, const AstNode &factor, const std::string &op) {
		auto factor_value = ConstantValue(factor);
		if (factor_value && (op == "*" || *factor_value != 0)) {
			double base = 1.0;
			if (coef) {
				auto coef_value = ConstantValue(*coef);
				if (!coef_value) {
					return Binary(op, std::move(coef), Clone(factor));
				}
				base = *coef_value;
			}
			double product = op == "*" ? base * *factor_value : base / *factor_value;
			return MakeNode(NodeCode::CONSTANT, "", FormatNumber(product));
		}
		if (!coef) {
			if (op == "*") {
				return Clone(factor);
			}
			coef = MakeNode(NodeCode::CONSTANT, "", "1");
		}
		return Binary(op, std::move(coef), Clone(factor));
	}

	void Linearise(const AstNode &node, std::vector<Term> &out, const std::string &context) {
		int variable = VariableOf(node);
		if (variable >= 0) {
			Term term;
			term.variable = variable;
			term.alias = node.value;
			out.push_back(std::move(term));
			return;
		}
		if (IsAggregate(node)) {
			Term term;
			term.aggregate = static_cast<int>(aggregates_.size());
			aggregates_.push_back(&node);
			out.push_back(std::move(term));
			return;
		}
		if (!HasDecision(node)) {
			Term term;
			term.coef = Clone(node);
			out.push_back(std::move(term));
			return;
		}
		if (node.Is(NodeCode::ALIAS) && node.ChildCount() == 1) {
			Linearise(node.Child(0), out, context);
			return;
		}
		if (node.Is(NodeCode::BINARY) && node.ChildCount() == 2) {
			const AstNode &left = node.Child(0);
			const AstNode &right = node.Child(1);
			if (node.name == "+" || node.name == "-") {
				Linearise(left, out, context);
				size_t first = out.size();
				Linearise(right, out, context);
				if (node.name == "-") {
					auto minus_one = MakeNode(NodeCode::CONSTANT, "", "-1");
					for (size_t idx = first; idx < out.size(); idx++) {
						out[idx].coef = Multiply(std::move(out[idx].coef), *minus_one, "*");
					}
				}
				return;
			}
			if (node.name == "*" || node.name == "/") {
				bool left_data = !HasDecision(left);
				bool right_data = !HasDecision(right);
				if (node.name == "*" && !left_data && !right_data) {
					throw ProblemError(std::string(kFn) + context + ": the product " + Describe(node) +
					                   " multiplies two decision variables, which is not linear; reformulate it "
					                   "(for example with a binary variable and big-M bounds).");
				}
				if (node.name == "/" && !right_data) {
					throw ProblemError(std::string(kFn) + context + ": the division " + Describe(node) +
					                   " divides by a decision variable, which is not linear.");
				}
				const AstNode &data = right_data ? right : left;
				const AstNode &decision = right_data ? left : right;
				size_t first = out.size();
				Linearise(decision, out, context);
				for (size_t idx = first; idx < out.size(); idx++) {
					out[idx].coef = Multiply(std::move(out[idx].coef), data, node.name);
				}
				return;
			}
		}
		throw ProblemError(std::string(kFn) + context + ": the expression " + Describe(node) +
		                   " uses a decision variable in a way that is not linear; use +, -, and * or / by data.");
	}

	// --- scopes ---------------------------------------------------------------

	struct Scope {
		std::vector<std::string> keys;    // projected aliases (outer)
		std::vector<std::string> sources; // keys plus filter-only and group-only aliases
		std::vector<const AstNode *> filters;
		// Values an aggregate is grouped by (`per` over an expression, not a bare reference);
		// projected after the keys, they make one instance per distinct group.
		std::vector<const AstNode *> groups;
		std::vector<std::string> group_texts;
	};

	// How an aggregate's sums are looked up from a binding of its scope.
	struct AggregateShape {
		bool standalone = false;          // grouped by values only: ranges over its own references
		bool defines_groups = false;      // standalone, and no free reference fixes its groups
		std::vector<size_t> groups;       // positions in Scope::groups
	};
	std::vector<AggregateShape> shapes_; // parallel to aggregates_
	std::vector<std::vector<std::string>> first_seen_; // per aggregate, its lookup keys in the order first met

	// The bindings of `scope` when they can be read off its aggregates' rows: a scope with no free
	// reference and no data of its own whose every aggregate is a sum grouped by the same values
	// alone (sum(i.x).per(i.grp)). Its instances are the groups every aggregate has members in, and
	// those groups are what the aggregates' own queries return, so no query of the scope is run.
	// The groups come in the order the first aggregate met them; nullopt for a scope of another shape.
	std::optional<ScopeRows> GroupsOfAggregates(const Scope &scope, size_t first, size_t value_count,
	                                            size_t text_key_count) const {
		size_t width = scope.groups.size();
		if (!scope.keys.empty() || width == 0 || value_count != 0 || text_key_count != width ||
		    first >= aggregates_.size()) {
			return std::nullopt;
		}
		for (size_t idx = first; idx < aggregates_.size(); idx++) {
			const AggregateShape &shape = shapes_[idx];
			if (aggregates_[idx]->name != "sum" && aggregates_[idx]->name != "count") {
				return std::nullopt;
			}
			std::vector<size_t> positions = shape.groups;
			std::sort(positions.begin(), positions.end());
			bool every_group = positions.size() == width;
			for (size_t at = 0; at < positions.size() && every_group; at++) {
				every_group = positions[at] == at;
			}
			if (!shape.standalone || !shape.defines_groups || !every_group) {
				return std::nullopt;
			}
		}
		ScopeRows rows;
		rows.key_width = width;
		const std::vector<size_t> &order = shapes_[first].groups;
		for (auto &lookup : first_seen_[first]) {
			size_t start = rows.keys.size();
			rows.keys.resize(start + width);
			for (size_t at = 0; at < width; at++) {
				int key;
				std::memcpy(&key, lookup.data() + at * sizeof(int), sizeof(int));
				rows.keys[start + order[at]] = key;
			}
			rows.count++;
		}
		return rows;
	}

	using AggregateSums = std::unordered_map<std::string, Lin>; // lookup key (AppendKey) -> summed form

	// The text of a binding's first `count` keys, for messages: as an instance key is written (one key
	// as it stands, several escaped and joined by '_').
	std::string BindingText(const ScopeRows &rows, size_t row, size_t count) const {
		if (count == 1) {
			return key_pool.Text(rows.Keys(row)[0]);
		}
		std::string out;
		for (size_t idx = 0; idx < count; idx++) {
			out += (idx ? "_" : "") + EscapeKeyPart(key_pool.Text(rows.Keys(row)[idx]));
		}
		return out;
	}

	// Sum of terms for one row of `rows`, whose first key columns are the bindings of `aliases`;
	// `binding_keys` of them name the instance in messages.
	Lin Evaluate(const std::vector<Term> &terms, const std::vector<std::string> &aliases, const ScopeRows &rows,
	             size_t row, size_t binding_keys, size_t &position, const std::vector<AggregateSums> *aggregate_values,
	             const std::string &context, bool *missing = nullptr,
	             const std::vector<std::string> *aggregate_keys = nullptr, Lin *into = nullptr) {
		Lin local;
		Lin &lin = into ? *into : local; // `into`: the terms are added to it, and nothing is returned
		const int *keys = rows.Keys(row);
		for (auto &term : terms) {
			double factor = 1.0;
			if (term.number) {
				factor = *term.number;
			} else if (term.coef) {
				auto value = rows.Value(row, position++);
				if (!value) {
					throw ProblemError(std::string(kFn) + context + ": the data value " + Describe(*term.coef) +
					                   " is NULL for the instance '" + BindingText(rows, row, binding_keys) +
					                   "'; fill the data or filter those rows out.");
				}
				factor = *value;
			}
			if (term.variable >= 0) {
				auto &ground = variables[term.variable];
				auto at = std::find(aliases.begin(), aliases.end(), term.alias);
				if (at == aliases.end()) {
					throw ProblemError(std::string(kFn) + context + ": the decision variable " + ground.node->name +
					                   " is used through '" + term.alias +
					                   "', which this constraint does not range over; name the reference in the "
					                   "constraint or sum over it.");
				}
				int column = ground.ColumnOf(keys[at - aliases.begin()]);
				if (column >= 0) {
					lin.AddTerm(column, factor);
				} else if (missing) {
					*missing = true;
				}
			} else if (term.aggregate >= 0) {
				auto &values = (*aggregate_values)[term.aggregate];
				auto it = values.find((*aggregate_keys)[term.aggregate]);
				if (it != values.end()) {
					lin.Add(it->second, factor);
				}
			} else {
				lin.constant += factor;
			}
		}
		return local;
	}

	static void CoefNodes(const std::vector<Term> &terms, std::vector<const AstNode *> &out) {
		for (auto &term : terms) {
			if (term.coef) {
				term.number = ConstantValue(*term.coef);
				if (!term.number) {
					out.push_back(term.coef.get());
				}
			}
		}
	}

	static std::string TupleKey(const int *keys, size_t count, size_t begin = 0) {
		std::string out;
		for (size_t idx = begin; idx < begin + count; idx++) {
			AppendKey(out, keys[idx]);
		}
		return out;
	}

	// Per aggregate of aggregates_[first..], the key its sums are looked up by for one binding of `scope`.
	void AggregateKeys(const Scope &scope, const ScopeRows &rows, size_t row, size_t first,
	                   std::vector<std::string> &out) const {
		out.resize(aggregates_.size());
		const int *keys = rows.Keys(row);
		for (size_t idx = first; idx < aggregates_.size() && idx < shapes_.size(); idx++) {
			std::string &key = out[idx];
			key.clear();
			if (!shapes_[idx].standalone) {
				for (size_t k = 0; k < scope.keys.size(); k++) {
					AppendKey(key, keys[k]);
				}
			}
			for (size_t group : shapes_[idx].groups) {
				AppendKey(key, keys[scope.keys.size() + group]);
			}
		}
	}

	// Whether a binding of `scope` names a group that some aggregate grouped by values alone
	// never saw: such a group has no member, so it is no instance.
	bool EmptyGroup(const std::vector<AggregateSums> &values, const std::vector<std::string> &keys,
	                size_t first) const {
		for (size_t idx = first; idx < aggregates_.size() && idx < shapes_.size(); idx++) {
			if (shapes_[idx].defines_groups && !values[idx].count(keys[idx])) {
				return true;
			}
		}
		return false;
	}

	// Grounds aggregates_[first..] against the outer scope: per lookup key (AggregateKeys) the
	// summed linear form. An aggregate grouped by values only (per(i.grp)) ranges over its own
	// references under the scope's filters and its own, one sum per distinct group; any other
	// is correlated with the scope's bindings on the shared references (and its group values).
	// all_different is not summed: its items are returned through `items`.
	std::vector<AggregateSums> GroundAggregates(size_t first, const Scope &outer, const std::string &context,
	                                            std::unordered_map<std::string, std::vector<Lin>> *items = nullptr) {
		std::vector<AggregateSums> result(aggregates_.size());
		shapes_.resize(aggregates_.size());
		first_seen_.assign(aggregates_.size(), {});
		for (size_t idx = first; idx < aggregates_.size(); idx++) {
			const AstNode &aggregate = *aggregates_[idx];
			const AstNode *argument = AggregateArgument(aggregate);
			std::vector<Term> terms;
			if (aggregate.name == "count") {
				Term one;
				terms.push_back(std::move(one));
			} else if (aggregate.name == "sum" || aggregate.name == "all_different") {
				if (!argument) {
					if (aggregate.name == "all_different") {
						continue;
					}
					throw ProblemError(std::string(kFn) + context + ": sum() needs an argument.");
				}
				size_t before = aggregates_.size();
				Linearise(*argument, terms, context);
				if (aggregates_.size() != before) {
					throw ProblemError(std::string(kFn) + context + ": the aggregate " + Describe(aggregate) +
					                   " holds another aggregate; nested aggregates are not supported here.");
				}
			} else {
				throw ProblemError(std::string(kFn) + context + ": the aggregate " + aggregate.name + "() in " + Describe(aggregate) +
				                   " is not linear; only sum() and count() may appear in constraints and objectives.");
			}
			std::vector<std::string> own;
			if (argument) {
				CollectAliases(*argument, false, own);
			}
			std::vector<const AstNode *> filters = outer.filters;
			if (auto aggregate_filters = aggregate.FindChild(NodeCode::FILTERS)) {
				for (auto &child : aggregate_filters->children) {
					if (HasDecision(*child)) {
						throw ProblemError(std::string(kFn) + context + ": the filter " + Describe(*child) +
						                   " uses a decision variable; filters may use data only.");
					}
					filters.push_back(child.get());
					CollectAliases(*child, false, own);
				}
			}
			AggregateShape &shape = shapes_[idx];
			shape = AggregateShape();
			bool by_reference = false;
			std::vector<const AstNode *> group_values;
			if (auto grouping = aggregate.FindChild(NodeCode::GROUPING)) {
				for (auto &child : grouping->children) {
					if (!child->Is(NodeCode::VARIABLE)) {
						std::string text = WriteNode(*child);
						auto at = std::find(outer.group_texts.begin(), outer.group_texts.end(), text);
						if (at == outer.group_texts.end()) {
							throw ProblemError(std::string(kFn) + context + ": the grouping " + Describe(*child) +
							                   " could not be placed; group by a property of a reference the aggregate sums over.");
						}
						shape.groups.push_back(static_cast<size_t>(at - outer.group_texts.begin()));
						group_values.push_back(child.get());
						continue;
					}
					by_reference = true;
					std::vector<std::string> grouped;
					CollectAliases(*child, false, grouped);
					for (auto &alias : grouped) {
						if (std::find(outer.keys.begin(), outer.keys.end(), alias) == outer.keys.end()) {
							throw ProblemError(std::string(kFn) + context + ": the grouping " + Describe(*child) +
							                   " of an aggregate must name concept references of the constraint.");
						}
					}
				}
			}
			shape.standalone = !shape.groups.empty() && !by_reference;
			std::vector<std::string> keys;
			std::vector<std::string> sources;
			if (shape.standalone) {
				keys = own;
				sources = own;
				for (auto value : group_values) {
					CollectAliases(*value, false, sources);
				}
				for (auto filter : outer.filters) {
					CollectAliases(*filter, false, sources);
				}
				// A group whose value the constraint's free references do not fix is an instance
				// of the constraint only when it has members.
				shape.defines_groups = true;
				for (auto value : group_values) {
					std::vector<std::string> named;
					CollectAliases(*value, false, named);
					for (auto &alias : named) {
						if (std::find(outer.keys.begin(), outer.keys.end(), alias) != outer.keys.end()) {
							shape.defines_groups = false;
						}
					}
				}
			} else {
				keys = outer.keys;
				sources = outer.sources;
				for (auto &alias : own) {
					if (std::find(keys.begin(), keys.end(), alias) == keys.end()) {
						keys.push_back(alias);
					}
					if (std::find(sources.begin(), sources.end(), alias) == sources.end()) {
						sources.push_back(alias);
					}
				}
			}
			std::vector<const AstNode *> values;
			CoefNodes(terms, values);
			auto rows = RunScope(keys, sources, filters, values, context, {}, "", group_values);
			auto &sums = result[idx];
			if (!(items && aggregate.name == "all_different") &&
			    SumByOneKey(terms, keys, rows, shape.standalone ? 0 : outer.keys.size(), group_values.size(), sums,
			                first_seen_[idx], context)) {
				for (auto &entry : sums) {
					entry.second.Merge();
				}
				continue;
			}
			std::string lookup;
			for (size_t row = 0; row < rows.count; row++) {
				const int *row_keys = rows.Keys(row);
				lookup = shape.standalone ? std::string() : TupleKey(row_keys, outer.keys.size());
				lookup += TupleKey(row_keys, group_values.size(), keys.size());
				size_t position = 0;
				if (items && aggregate.name == "all_different") {
					(*items)[lookup].push_back(Evaluate(terms, keys, rows, row, keys.size(), position, nullptr, context));
				} else {
					auto slot = sums.try_emplace(lookup);
					if (slot.second) {
						first_seen_[idx].push_back(lookup);
					}
					Evaluate(terms, keys, rows, row, keys.size(), position, nullptr, context, nullptr, nullptr,
					         &slot.first->second);
				}
			}
			for (auto &entry : sums) {
				entry.second.Merge();
			}
		}
		return result;
	}

	// The sums of an aggregate whose lookup key is one key number or none (summed over one
	// reference's rows, grouped by one value or by the constraint's one free reference, or not at
	// all), gathered by that number instead of by the lookup key's text: what the general loop of
	// GroundAggregates gives, in the same order. False, with nothing done, for any other aggregate.
	bool SumByOneKey(const std::vector<Term> &terms, const std::vector<std::string> &keys, const ScopeRows &rows,
	                 size_t outer_keys, size_t group_count, AggregateSums &sums, std::vector<std::string> &seen,
	                 const std::string &context) {
		if (outer_keys + group_count > 1) {
			return false;
		}
		std::vector<size_t> alias_at(terms.size(), 0);
		for (size_t t = 0; t < terms.size(); t++) {
			if (terms[t].aggregate >= 0) {
				return false;
			}
			if (terms[t].variable >= 0) {
				auto at = std::find(keys.begin(), keys.end(), terms[t].alias);
				if (at == keys.end()) {
					return false; // the general loop says why
				}
				alias_at[t] = static_cast<size_t>(at - keys.begin());
			}
		}
		bool keyed = outer_keys + group_count == 1;
		size_t key_at = outer_keys == 1 ? 0 : keys.size();
		std::vector<int> slot_of_key; // by key number; -1: not met yet
		std::vector<int> slot_key;    // by slot, its key number
		std::vector<Lin> forms;
		for (size_t row = 0; row < rows.count; row++) {
			const int *row_keys = rows.Keys(row);
			int key = keyed ? row_keys[key_at] : 0;
			if (static_cast<size_t>(key) >= slot_of_key.size()) {
				slot_of_key.resize(std::max(static_cast<size_t>(key) + 1, slot_of_key.size() * 2), -1);
			}
			int &slot = slot_of_key[static_cast<size_t>(key)];
			if (slot < 0) {
				slot = static_cast<int>(forms.size());
				forms.emplace_back();
				slot_key.push_back(key);
			}
			Lin &lin = forms[static_cast<size_t>(slot)];
			size_t position = 0;
			for (size_t t = 0; t < terms.size(); t++) {
				const Term &term = terms[t];
				double factor = 1.0;
				if (term.number) {
					factor = *term.number;
				} else if (term.coef) {
					size_t at = row * rows.value_width + position++;
					if (!rows.present[at]) {
						size_t again = 0;
						Evaluate(terms, keys, rows, row, keys.size(), again, nullptr, context); // names the NULL
					}
					factor = rows.values[at];
				}
				if (term.variable >= 0) {
					int column = variables[term.variable].ColumnOf(row_keys[alias_at[t]]);
					if (column >= 0) {
						lin.AddTerm(column, factor);
					}
				} else {
					lin.constant += factor;
				}
			}
		}
		sums.reserve(forms.size());
		seen.reserve(forms.size());
		std::string lookup;
		for (size_t slot = 0; slot < forms.size(); slot++) {
			lookup.clear();
			if (keyed) {
				AppendKey(lookup, slot_key[slot]);
			}
			sums.emplace(lookup, std::move(forms[slot]));
			seen.push_back(lookup);
		}
		return true;
	}

	Scope MakeScope(const AstNode &formula, const AstNode *filters, const std::string &context,
	                const std::vector<std::string> &key_names = {}) {
		Scope scope;
		CollectAliases(formula, true, scope.keys);
		// A key naming a reference makes it a free reference of the constraint, unless a free reference
		// to the same concept is there already (the key then names that one).
		for (auto &key : key_names) {
			bool same_concept = false;
			for (auto &alias : scope.keys) {
				same_concept = same_concept || (Reference(key) && ConceptOf(alias) == ConceptOf(key));
			}
			if (Reference(key) && !same_concept &&
			    std::find(scope.keys.begin(), scope.keys.end(), key) == scope.keys.end()) {
				AstNode probe;
				probe.code = NodeCode::VARIABLE;
				probe.name = key;
				CollectAliases(probe, false, scope.keys);
			}
		}
		scope.sources = scope.keys;
		// The values aggregates are grouped by, each once, in the order met.
		std::vector<const AstNode *> stack {&formula};
		while (!stack.empty()) {
			const AstNode *node = stack.back();
			stack.pop_back();
			if (IsAggregate(*node)) {
				if (auto grouping = node->FindChild(NodeCode::GROUPING)) {
					for (auto &child : grouping->children) {
						if (child->Is(NodeCode::VARIABLE)) {
							continue;
						}
						if (HasDecision(*child)) {
							throw ProblemError(std::string(kFn) + context + ": the grouping " + Describe(*child) +
							                   " uses a decision variable; group by data only.");
						}
						std::string text = WriteNode(*child);
						if (std::find(scope.group_texts.begin(), scope.group_texts.end(), text) == scope.group_texts.end()) {
							scope.group_texts.push_back(text);
							scope.groups.push_back(child.get());
							CollectAliases(*child, false, scope.sources);
						}
					}
				}
				continue;
			}
			for (auto it = node->children.rbegin(); it != node->children.rend(); ++it) {
				stack.push_back(it->get());
			}
		}
		if (filters) {
			for (auto &child : filters->children) {
				if (HasDecision(*child)) {
					throw ProblemError(std::string(kFn) + context + ": the filter " + Describe(*child) +
					                   " uses a decision variable; filters may use data only.");
				}
				scope.filters.push_back(child.get());
				CollectAliases(*child, false, scope.sources);
			}
		}
		return scope;
	}

	// Instance key of a binding.
	std::string InstanceKey(const ProblemConstraintNode &node, const Scope &scope, const ScopeRows &rows, size_t row_at,
	                        int key_property_position) const {
		const int *keys = rows.Keys(row_at);
		auto text = [&](size_t idx) -> const std::string & { return key_pool.Text(keys[idx]); };
		if (!node.keys.empty()) {
			const std::string &key = node.keys[0];
			for (size_t idx = 0; idx < scope.keys.size(); idx++) {
				if (scope.keys[idx] == key) {
					return text(idx);
				}
			}
			for (size_t idx = 0; idx < scope.keys.size(); idx++) {
				if (Reference(key) && ConceptOf(scope.keys[idx]) == ConceptOf(key)) {
					return text(idx);
				}
			}
			for (size_t idx = 0; idx < scope.keys.size(); idx++) {
				std::string concept_name = ConceptOf(scope.keys[idx]);
				std::string lower_concept = concept_name, lower_key = key;
				std::transform(lower_concept.begin(), lower_concept.end(), lower_concept.begin(), ::tolower);
				std::transform(lower_key.begin(), lower_key.end(), lower_key.begin(), ::tolower);
				if (lower_concept == lower_key) {
					return text(idx);
				}
			}
			if (key_property_position >= 0) {
				return text(scope.keys.size() + scope.groups.size());
			}
		}
		// The free references' keys, then the group values.
		size_t parts = scope.keys.size() + scope.groups.size();
		if (parts == 0) {
			return "";
		}
		if (parts == 1) {
			return text(0);
		}
		std::string out;
		for (size_t idx = 0; idx < parts; idx++) {
			out += (idx ? "_" : "") + EscapeKeyPart(text(idx));
		}
		return out;
	}


	// The reference whose property names the constraint's first key, when no reference does.
	const AstNode *KeyProperty(const ProblemConstraintNode &node, const Scope &scope, AstNodePtr &holder) const {
		if (node.keys.empty()) {
			return nullptr;
		}
		const std::string &key = node.keys[0];
		for (auto &alias : scope.keys) {
			std::string lower_concept = ConceptOf(alias), lower_key = key;
			std::transform(lower_concept.begin(), lower_concept.end(), lower_concept.begin(), ::tolower);
			std::transform(lower_key.begin(), lower_key.end(), lower_key.begin(), ::tolower);
			if (alias == key || lower_concept == lower_key || (Reference(key) && ConceptOf(alias) == ConceptOf(key))) {
				return nullptr;
			}
		}
		for (auto &alias : scope.keys) {
			if (catalog_.FindProperty(ConceptOf(alias), key) || catalog_.FindRelationship(ConceptOf(alias), key)) {
				holder = MakeNode(NodeCode::COLUMN, key, alias);
				return holder.get();
			}
		}
		throw ProblemError(std::string(kFn) + "constraint " + node.name + ": the key '" + key +
		                   "' names no reference of the constraint and no property of one; key the constraint by a "
		                   "concept reference it uses.");
	}

	// --- constraint rows ---------------------------------------------------------

	struct Bounds {
		double min = 0.0, max = 0.0;
	};

	Bounds RangeOf(const Lin &lin) const {
		Bounds bounds {lin.constant, lin.constant};
		for (auto &entry : lin.coef) {
			double lower = model_->col_lower[entry.first];
			double upper = model_->col_upper[entry.first];
			if (entry.second >= 0) {
				bounds.min += entry.second * lower;
				bounds.max += entry.second * upper;
			} else {
				bounds.min += entry.second * upper;
				bounds.max += entry.second * lower;
			}
		}
		if (std::isnan(bounds.min)) {
			bounds.min = -kInfinity;
		}
		if (std::isnan(bounds.max)) {
			bounds.max = kInfinity;
		}
		return bounds;
	}

	bool IsIntegral(const Lin &lin) const {
		auto whole = [](double v) { return std::fabs(v - std::round(v)) < 1e-9; };
		if (!whole(lin.constant)) {
			return false;
		}
		for (auto &entry : lin.coef) {
			if (!model_->col_integer[entry.first] || !whole(entry.second)) {
				return false;
			}
		}
		return true;
	}

	// Adds rows for "lin op 0"; returns the row indices.
	std::vector<int> AddComparison(const std::string &op, Lin lin, const std::string &context, const std::string &key) {
		lin.Merge();
		std::string relation = op == "==" ? "=" : op;
		if (relation == "<" || relation == ">" || relation == "!=") {
			if (!IsIntegral(lin)) {
				throw ProblemError(std::string(kFn) + context + ": the comparison '" + op + "' of instance '" + key +
				                   "' is on a continuous expression; strict and '!=' comparisons need integer "
				                   "variables with integer coefficients (use <= or >= instead).");
			}
		}
		std::vector<int> rows;
		const auto &entries = lin.Entries();
		double c = lin.constant;
		if (relation == "<=") {
			rows.push_back(model_->AddRow(entries, -kInfinity, -c));
		} else if (relation == ">=") {
			rows.push_back(model_->AddRow(entries, -c, kInfinity));
		} else if (relation == "=") {
			rows.push_back(model_->AddRow(entries, -c, -c));
		} else if (relation == "<") {
			rows.push_back(model_->AddRow(entries, -kInfinity, -c - 1));
		} else if (relation == ">") {
			rows.push_back(model_->AddRow(entries, -c + 1, kInfinity));
		} else if (relation == "!=") {
			// lin <= -1 or lin >= 1, chosen by a binary z.
			Bounds range = RangeOf(lin);
			if (!std::isfinite(range.min) || !std::isfinite(range.max)) {
				throw ProblemError(std::string(kFn) + context + ": the '!=' of instance '" + key +
				                   "' needs finite bounds on its variables; give them lower and upper bounds.");
			}
			int z = model_->AddColumn(0.0, 1.0, true);
			auto first = entries;
			first.emplace_back(z, -(range.max + 1));
			rows.push_back(model_->AddRow(first, -kInfinity, -1 - c));
			auto second = entries;
			second.emplace_back(z, -(1 - range.min));
			rows.push_back(model_->AddRow(second, range.min - c, kInfinity));
		} else {
			throw ProblemError(std::string(kFn) + context + ": the comparison operator '" + op +
			                   "' is not one of <=, >=, =, ==, !=, <, >.");
		}
		return rows;
	}

	// "y = 1 implies lin op 0" with y = s * x + t for a binary x.
	std::vector<int> AddIndicator(int x, double s, double t, const std::string &op, Lin lin,
	                              const std::string &context, const std::string &key) {
		lin.Merge();
		std::string relation = op == "==" ? "=" : op;
		if (relation == "<" || relation == ">") {
			if (!IsIntegral(lin)) {
				throw ProblemError(std::string(kFn) + context + ": the comparison '" + op + "' of instance '" + key +
				                   "' is on a continuous expression; strict comparisons need integer variables.");
			}
			lin.constant += relation == "<" ? 1 : -1;
			relation = relation == "<" ? "<=" : ">=";
		}
		if (relation == "!=") {
			throw ProblemError(std::string(kFn) + context + ": '!=' is not supported as the consequent of implies(); state it "
			                                    "with < or > instead.");
		}
		Bounds range = RangeOf(lin);
		std::vector<int> rows;
		auto with_indicator = [&](double big_m, double row_lower, double row_upper) {
			// lin + big_m * (s*x + t) within bounds
			auto entries = lin.Entries();
			entries.emplace_back(x, big_m * s);
			double shift = lin.constant + big_m * t;
			rows.push_back(model_->AddRow(entries, row_lower - shift, row_upper - shift));
		};
		if (relation == "<=" || relation == "=") {
			if (!std::isfinite(range.max)) {
				throw ProblemError(std::string(kFn) + context + ": implies() of instance '" + key +
				                   "' needs finite upper bounds on the consequent's variables for its big-M form.");
			}
			// lin <= M (1 - y)  <=>  lin + M y <= M
			with_indicator(std::max(range.max, 0.0), -kInfinity, std::max(range.max, 0.0));
		}
		if (relation == ">=" || relation == "=") {
			if (!std::isfinite(range.min)) {
				throw ProblemError(std::string(kFn) + context + ": implies() of instance '" + key +
				                   "' needs finite lower bounds on the consequent's variables for its big-M form.");
			}
			// lin >= m (1 - y)  <=>  lin + m y >= m   (m <= 0)
			double m = std::min(range.min, 0.0);
			with_indicator(m, m, kInfinity);
		}
		return rows;
	}

	static bool IsComparison(const AstNode &node) {
		static const std::set<std::string> kOps = {"<=", ">=", "=", "==", "!=", "<", ">"};
		return node.Is(NodeCode::BINARY) && node.ChildCount() == 2 && kOps.count(node.name);
	}

	void GroundConstraintNode(const ProblemConstraintNode &node) {
		std::string context = "constraint " + node.name;
		GroundConstraint ground;
		ground.node = &node;
		const AstNode &formula = *node.formula;
		if (formula.Is(NodeCode::FUNCTION_CALL) && (formula.name == "sos1" || formula.name == "sos2")) {
			GroundSos(node, formula, ground, context);
			constraints.push_back(std::move(ground));
			return;
		}
		bool implies = formula.Is(NodeCode::BINARY) && formula.name == "implies";
		bool all_different = formula.Is(NodeCode::FUNCTION_CALL) && formula.name == "all_different";
		if (!implies && !all_different && !IsComparison(formula)) {
			throw ProblemError(std::string(kFn) + context + ": the formula " + Describe(formula) +
			                   " is not a comparison (<=, >=, ==, !=, <, >), implies(), all_different() or a special "
			                   "ordered set.");
		}
		if (implies) {
			if (formula.ChildCount() != 2 || !IsComparison(formula.Child(0)) ||
			    (formula.Child(0).name != "=" && formula.Child(0).name != "==") || !IsComparison(formula.Child(1))) {
				throw ProblemError(std::string(kFn) + context + ": implies() needs an equality as its antecedent (x == 1) and a "
				                                    "comparison as its consequent.");
			}
		}
		Scope scope = MakeScope(formula, node.filters, context, node.keys);
		size_t first_aggregate = aggregates_.size();
		std::vector<std::vector<Term>> sides;
		auto linearise_comparison = [&](const AstNode &comparison) {
			std::vector<Term> terms;
			Linearise(comparison.Child(0), terms, context);
			size_t first = terms.size();
			Linearise(comparison.Child(1), terms, context);
			auto minus_one = MakeNode(NodeCode::CONSTANT, "", "-1");
			for (size_t idx = first; idx < terms.size(); idx++) {
				terms[idx].coef = Multiply(std::move(terms[idx].coef), *minus_one, "*");
			}
			sides.push_back(std::move(terms));
		};
		if (implies) {
			linearise_comparison(formula.Child(0));
			linearise_comparison(formula.Child(1));
		} else if (!all_different) {
			linearise_comparison(formula);
		} else {
			aggregates_.push_back(&formula);
		}
		AstNodePtr key_holder;
		const AstNode *key_property = KeyProperty(node, scope, key_holder);
		std::vector<const AstNode *> values;
		for (auto &side : sides) {
			CoefNodes(side, values);
		}
		int key_position = -1;
		std::vector<const AstNode *> text_keys = scope.groups;
		if (key_property) {
			key_position = 0;
			text_keys.push_back(key_property);
		}
		std::unordered_map<std::string, std::vector<Lin>> items;
		auto aggregate_values = GroundAggregates(first_aggregate, scope, context, &items);
		auto grouped = implies || all_different
		                   ? std::nullopt
		                   : GroupsOfAggregates(scope, first_aggregate, values.size(), text_keys.size());
		auto rows = grouped ? std::move(*grouped)
		                    : RunScope(scope.keys, scope.sources, scope.filters, values, context, {}, "", text_keys);
		std::vector<std::string> aggregate_keys;
		for (size_t row = 0; row < rows.count; row++) {
			AggregateKeys(scope, rows, row, first_aggregate, aggregate_keys);
			if (EmptyGroup(aggregate_values, aggregate_keys, first_aggregate)) {
				continue;
			}
			ConstraintInstance instance;
			instance.key = InstanceKey(node, scope, rows, row, key_position);
			size_t position = 0;
			if (all_different) {
				auto &list = items[aggregate_keys[first_aggregate]];
				for (size_t a = 0; a < list.size(); a++) {
					for (size_t b = a + 1; b < list.size(); b++) {
						Lin difference = list[a];
						difference.Add(list[b], -1.0);
						for (int r : AddComparison("!=", difference, context, instance.key)) {
							instance.rows.push_back(r);
						}
					}
				}
			} else if (implies) {
				bool missing = false;
				Lin antecedent = Evaluate(sides[0], scope.keys, rows, row, scope.keys.size(), position, &aggregate_values,
				                          context, &missing, &aggregate_keys);
				Lin consequent = Evaluate(sides[1], scope.keys, rows, row, scope.keys.size(), position, &aggregate_values,
				                          context, &missing, &aggregate_keys);
				if (missing) {
					continue; // a variable the formula names has no instance for this binding
				}
				antecedent.Merge();
				if (antecedent.coef.size() != 1 || !model_->col_integer[antecedent.coef.begin()->first] ||
				    model_->col_lower[antecedent.coef.begin()->first] < 0 ||
				    model_->col_upper[antecedent.coef.begin()->first] > 1) {
					throw ProblemError(std::string(kFn) + context + ": the antecedent of implies() for instance '" + instance.key +
					                   "' must compare one binary decision variable with 0 or 1.");
				}
				int x = antecedent.coef.begin()->first;
				double a = antecedent.coef.begin()->second;
				double value = -antecedent.constant / a;  // a*x + c = 0
				if (std::fabs(value - 1) < 1e-9) {
					instance.rows = AddIndicator(x, 1, 0, formula.Child(1).name, consequent, context, instance.key);
				} else if (std::fabs(value) < 1e-9) {
					instance.rows = AddIndicator(x, -1, 1, formula.Child(1).name, consequent, context, instance.key);
				} else {
					throw ProblemError(std::string(kFn) + context + ": the antecedent of implies() for instance '" + instance.key +
					                   "' compares a binary variable with " + FormatNumber(value) +
					                   "; compare it with 0 or 1.");
				}
			} else {
				bool missing = false;
				Lin lin = Evaluate(sides[0], scope.keys, rows, row, scope.keys.size(), position, &aggregate_values, context,
				                   &missing, &aggregate_keys);
				if (missing) {
					continue; // a variable the formula names has no instance for this binding
				}
				instance.rows = AddComparison(formula.name, lin, context, instance.key);
			}
			instance.first_row = instance.rows.empty() ? -1 : instance.rows[0];
			ground.instances.push_back(std::move(instance));
		}
		constraints.push_back(std::move(ground));
	}

	void GroundSos(const ProblemConstraintNode &node, const AstNode &formula, GroundConstraint &ground,
	               const std::string &context) {
		if (formula.ChildCount() != 1 || VariableOf(formula.Child(0)) < 0) {
			throw ProblemError(std::string(kFn) + context + ": " + formula.name +
			                   "() needs exactly one argument, a decision variable declared with solve_for().");
		}
		auto &variable = variables[VariableOf(formula.Child(0))];
		std::vector<std::pair<int, double>> cardinality;
		ConstraintInstance instance;
		size_t count = variable.columns.size();
		bool sos2 = formula.name == "sos2";
		// One selector per instance (SOS1) or per adjacent pair (SOS2); at most one selector is on.
		std::vector<int> selectors;
		size_t selector_count = sos2 ? (count > 1 ? count - 1 : count) : count;
		for (size_t idx = 0; idx < selector_count; idx++) {
			selectors.push_back(model_->AddColumn(0.0, 1.0, true));
			cardinality.emplace_back(selectors.back(), 1.0);
		}
		instance.first_row = model_->AddRow(cardinality, -kInfinity, 1.0);
		instance.rows.push_back(instance.first_row);
		for (size_t idx = 0; idx < count; idx++) {
			int column = variable.columns[idx];
			double lower = model_->col_lower[column];
			double upper = model_->col_upper[column];
			if (!std::isfinite(lower) || !std::isfinite(upper)) {
				throw ProblemError(std::string(kFn) + context + ": " + formula.name + "() needs finite bounds on every instance of " +
				                   variable.node->name + " (instance '" + key_pool.Text(variable.keys[idx]) + "' has none).");
			}
			std::vector<int> on;
			if (!sos2 || count == 1) {
				on.push_back(selectors[idx]);
			} else {
				if (idx > 0) {
					on.push_back(selectors[idx - 1]);
				}
				if (idx < count - 1) {
					on.push_back(selectors[idx]);
				}
			}
			// lower * on <= x <= upper * on
			std::vector<std::pair<int, double>> upper_row {{column, 1.0}};
			std::vector<std::pair<int, double>> lower_row {{column, 1.0}};
			for (int selector : on) {
				upper_row.emplace_back(selector, -std::max(upper, 0.0));
				lower_row.emplace_back(selector, -std::min(lower, 0.0));
			}
			instance.rows.push_back(model_->AddRow(upper_row, -kInfinity, 0.0));
			instance.rows.push_back(model_->AddRow(lower_row, 0.0, kInfinity));
		}
		(void)node;
		ground.instances.push_back(std::move(instance));
	}

	void GroundObjective(const ProblemObjectiveNode &objective) {
		std::string context = "the objective";
		model_->maximize = objective.maximize;
		Scope scope = MakeScope(*objective.formula, nullptr, context);
		size_t first_aggregate = aggregates_.size();
		std::vector<Term> terms;
		Linearise(*objective.formula, terms, context);
		std::vector<const AstNode *> values;
		CoefNodes(terms, values);
		auto aggregate_values = GroundAggregates(first_aggregate, scope, context);
		auto grouped = GroupsOfAggregates(scope, first_aggregate, values.size(), scope.groups.size());
		auto rows = grouped ? std::move(*grouped)
		                    : RunScope(scope.keys, scope.sources, scope.filters, values, context, {}, "", scope.groups);
		std::vector<std::string> aggregate_keys;
		for (size_t row = 0; row < rows.count; row++) {
			AggregateKeys(scope, rows, row, first_aggregate, aggregate_keys);
			if (EmptyGroup(aggregate_values, aggregate_keys, first_aggregate)) {
				continue;
			}
			size_t position = 0;
			Lin lin = Evaluate(terms, scope.keys, rows, row, scope.keys.size(), position, &aggregate_values, context,
			                   nullptr, &aggregate_keys);
			for (auto &entry : lin.coef) {
				model_->col_cost[entry.first] += entry.second;
			}
			model_->offset += lin.constant;
		}
	}
};

std::string StatusOf(const SolverOutcome &outcome) {
	return outcome.status.empty() ? "ERROR" : outcome.status;
}

} // namespace

size_t SolveResult::VariableRowCount() const {
	size_t instances = 0;
	for (auto &variable : variables) {
		instances += variable.keys.size();
	}
	return instances * solutions.size();
}

void SolveResult::Variable(size_t at, ResultRow &row) const {
	size_t instances = VariableRowCount() / (solutions.empty() ? 1 : solutions.size());
	size_t solution = at / instances;
	size_t rest = at % instances;
	size_t variable = 0;
	while (rest >= variables[variable].keys.size()) {
		rest -= variables[variable++].keys.size();
	}
	auto &block = variables[variable];
	int column = block.columns[rest];
	row.element_type = "variable";
	row.name = block.name;
	row.key = block.keys.Text(rest);
	row.value = solutions[solution][static_cast<size_t>(column)];
	row.in_conflict.reset();
	row.status = status;
	bool sensitive = solution == 0 && !reduced_cost.empty();
	row.reduced_cost = sensitive ? std::optional<double>(reduced_cost[static_cast<size_t>(column)]) : std::nullopt;
	row.basis_status =
	    sensitive ? std::optional<std::string>(basis_status[static_cast<size_t>(column)]) : std::nullopt;
	row.sol_index = static_cast<int32_t>(solution);
}

std::vector<ResultRow> SolveResult::Rows() const {
	std::vector<ResultRow> rows = head;
	ResultRow row;
	for (size_t at = 0, count = VariableRowCount(); at < count; at++) {
		Variable(at, row);
		rows.push_back(row);
	}
	rows.insert(rows.end(), tail.begin(), tail.end());
	return rows;
}

SolverOutcome LinearSolver::SolveWithIntegersFixed(const LinearModel &model, const std::vector<double> &values,
                                                   const SolverOptions &options) {
	LinearModel fixed = model;
	for (int column = 0; column < fixed.ColumnCount(); column++) {
		if (fixed.col_integer[column]) {
			double value = std::round(values[column]);
			fixed.col_lower[column] = value;
			fixed.col_upper[column] = value;
			fixed.col_integer[column] = false;
		}
	}
	return Solve(fixed, options);
}

SolveResult SolveProblem(const SolveRequest &request, const CatalogSnapshot &catalog, SqlRunner &sql,
                         LinearSolver &solver) {
	if (request.solution_limit < 1) {
		throw ProblemError(std::string(kFn) + "the solution limit is " + std::to_string(request.solution_limit) +
		                   "; pass 1 or more.");
	}
	if (!(request.time_limit_sec > 0)) {
		throw ProblemError(std::string(kFn) + "time_limit_sec is " + FormatNumber(request.time_limit_sec) +
		                   "; pass a positive number of seconds.");
	}
	PhaseClock clock;
	ProblemText problem = ReadProblem(request.text);
	clock.Lap("read_text");
	LinearModel model;
	Grounder grounder(problem, catalog, sql, request);
	grounder.Ground(model);
	clock.Lap("ground");
	clock.Add("ground_queries", grounder.query_seconds);
	clock.Add("ground_query_count", grounder.query_count);

	auto start = std::chrono::steady_clock::now();
	SolverOptions options;
	options.time_limit_sec = request.time_limit_sec;
	options.threads = request.threads;
	options.conflict = request.conflict;

	SolverOutcome first;
	if (model.ColumnCount() == 0 && model.RowCount() == 0) {
		first.status = "OPTIMAL";
		first.has_solution = true;
		first.objective = model.offset;
	} else {
		first = solver.Solve(model, options);
	}
	clock.Lap("solve_call");
	clock.Add("solve_highs_run", first.solve_time);
	std::vector<std::vector<double>> solutions;
	if (first.has_solution) {
		solutions.push_back(first.col_value);
	}
	std::string status = StatusOf(first);
	double solve_time = first.solve_time;

	// Further solutions: each excluded by a no-good cut over the problem's integer variables (those
	// with finite bounds): the distance to every earlier solution is at least 1.
	std::vector<int> cut_columns;
	for (int column : grounder.integer_columns) {
		if (std::isfinite(model.col_lower[column]) && std::isfinite(model.col_upper[column])) {
			cut_columns.push_back(column);
		}
	}
	if (request.solution_limit > 1 && status == "OPTIMAL" && model.IsMip() && !cut_columns.empty()) {
		LinearModel next = model;
		while (static_cast<int64_t>(solutions.size()) < request.solution_limit) {
			const auto &last = solutions.back();
			std::vector<std::pair<int, double>> cut;
			double constant = 0;
			for (int column : cut_columns) {
				double lower = model.col_lower[column];
				double upper = model.col_upper[column];
				double value = std::round(last[column]);
				if (value <= lower) {
					cut.emplace_back(column, 1.0);  // distance x - lower
					constant -= lower;
				} else if (value >= upper) {
					cut.emplace_back(column, -1.0);  // distance upper - x
					constant += upper;
				} else {
					// |x - value| = above + below, one side chosen by a binary
					int above = next.AddColumn(0.0, upper - value, false);
					int below = next.AddColumn(0.0, value - lower, false);
					int side = next.AddColumn(0.0, 1.0, true);
					next.AddRow({{column, 1.0}, {above, -1.0}, {below, 1.0}}, value, value);
					next.AddRow({{above, 1.0}, {side, -(upper - value)}}, -kInfinity, 0.0);
					next.AddRow({{below, 1.0}, {side, value - lower}}, -kInfinity, value - lower);
					cut.emplace_back(above, 1.0);
					cut.emplace_back(below, 1.0);
				}
			}
			next.AddRow(cut, 1.0 - constant, kInfinity);
			double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
			SolverOptions more = options;
			more.conflict = false;
			if (std::isfinite(options.time_limit_sec)) {
				more.time_limit_sec = options.time_limit_sec - elapsed;
				if (more.time_limit_sec <= 0) {
					break;
				}
			}
			SolverOutcome outcome = solver.Solve(next, more);
			solve_time += outcome.solve_time;
			if (!outcome.has_solution || (outcome.status != "OPTIMAL" && outcome.status != "TIME_LIMIT")) {
				break;
			}
			solutions.push_back(outcome.col_value);
			if (outcome.status != "OPTIMAL") {
				break;
			}
		}
		if (static_cast<int64_t>(solutions.size()) == request.solution_limit) {
			status = "SOLUTION_LIMIT";
		}
	}

	clock.Lap("more_solutions");
	// Sensitivity: from the LP itself, or for a MIP from the LP with the integers fixed.
	SolverOutcome sensitivity;
	bool have_sensitivity = false;
	if (first.has_solution && model.ColumnCount() > 0) {
		if (!model.IsMip()) {
			sensitivity = first;
			have_sensitivity = first.has_duals;
		} else if (first.status == "OPTIMAL") {
			SolverOptions lp = options;
			lp.conflict = false;
			sensitivity = solver.SolveWithIntegersFixed(model, first.col_value, lp);
			solve_time += sensitivity.solve_time; // the solver's time includes this run
			have_sensitivity = sensitivity.has_duals && sensitivity.status == "OPTIMAL";
		}
	}

	clock.Lap("sensitivity");
	clock.Add("sensitivity_highs_run", model.IsMip() ? sensitivity.solve_time : 0.0);
	std::set<int> conflict_rows(first.conflict_rows.begin(), first.conflict_rows.end());
	SolveResult result;
	result.status = status;
	auto &rows = result.head;
	ResultRow status_row;
	status_row.element_type = "status";
	if (first.has_solution) {
		status_row.value = first.objective;
	}
	if (request.conflict) {
		status_row.in_conflict = first.conflict_found ? 1 : 0;
	}
	rows.push_back(status_row);
	ResultRow gap_row;
	gap_row.element_type = "mip_gap";
	gap_row.value = first.mip_gap;
	rows.push_back(gap_row);
	ResultRow time_row;
	time_row.element_type = "solve_time";
	time_row.value = solve_time;
	rows.push_back(time_row);
	if (status == "ERROR") {
		ResultRow error_row;
		error_row.element_type = "error";
		error_row.name = first.message.empty() ? "the solver failed without a message" : first.message;
		rows.push_back(error_row);
	}
	if (!solutions.empty()) {
		for (auto &variable : grounder.variables) {
			SolveResult::VariableInstances instances;
			instances.name = variable.node->name;
			instances.columns = variable.columns;
			instances.keys.by_number = true;
			instances.keys.numbers.reserve(variable.keys.size());
			for (int key : variable.keys) {
				int64_t value;
				if (!grounder.key_pool.Integer(key, value)) {
					instances.keys.by_number = false;
					break;
				}
				instances.keys.numbers.push_back(value);
			}
			if (!instances.keys.by_number) {
				instances.keys.numbers.clear();
				instances.keys.texts.reserve(variable.keys.size());
				for (int key : variable.keys) {
					instances.keys.texts.push_back(grounder.key_pool.Text(key));
				}
			}
			result.variables.push_back(std::move(instances));
		}
		result.solutions = std::move(solutions);
		if (have_sensitivity) {
			result.reduced_cost = std::move(sensitivity.col_dual);
			result.basis_status = std::move(sensitivity.col_basis);
		}
	}
	for (auto &constraint : grounder.constraints) {
		for (auto &instance : constraint.instances) {
			ResultRow row;
			row.element_type = "constraint";
			row.name = constraint.node->name;
			row.key = instance.key;
			// The shadow price is always a number: 0 when the solve gives none (no solution, SOS rows).
			row.value = 0.0;
			if (have_sensitivity && instance.first_row >= 0) {
				row.value = sensitivity.row_dual[instance.first_row];
			}
			if (request.conflict && first.conflict_found) {
				bool in = false;
				for (int r : instance.rows) {
					in = in || conflict_rows.count(r);
				}
				row.in_conflict = in ? 1 : 0;
			}
			result.tail.push_back(row);
		}
	}
	for (auto *part : {&result.head, &result.tail}) {
		for (auto &row : *part) {
			row.status = status;
		}
	}
	clock.Lap("result_rows");
	return result;
}

} // namespace sovra
