// sovra_solve_prescriptive(text, conflict, solution_limit [, time_limit_sec => x] [, keep_variable_rows => b]):
// reads, grounds and solves the problem while binding (grounding queries run on
// the extension's own connection, which sees committed data), then emits the
// result rows in chunks.
//
// With keep_variable_rows => true the variable rows (one per solution and instance, the bulk of a large
// result) stay in the extension: the solve emits one 'kept_variable' row per variable instead (key: the
// handle, value: its row count, sol_index: the number of solutions, basis_status: 'first_by_number' or
// 'first_by_fields' when its keys are all integers or all joined from integers, else NULL), and
// sovra_solution_rows(handle, variable, shape) reads them back in the shape of the caller's tables until
// sovra_release_solution(handle). A statement such as CREATE TABLE ... AS SELECT then fills a table straight
// from the solve, without a round trip through the client; sovra_solution_value(handle, variable, k0, ...)
// gives the first solution's value at one key (an UPDATE then writes it with no join).
#include "capi.hpp"
#include "database_state.hpp"
#include "highs_solver.hpp"
#include "problem.hpp"

#include <algorithm>
#include <cmath>
#include <charconv>
#include <cstring>
#include <deque>
#include <limits>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>
#include <mutex>

namespace sovra {

namespace {

const char kName[] = "sovra_solve_prescriptive";
const int64_t kMaxSolutionLimit = 1000;

struct SolveData {
	SolveResult result;
	idx_t next = 0;
};

// The first solution of one kept variable by its keys' integers (keys kept as integers, or as the integers of
// two or more fields): per instance its value, found from a key's integers by their place in the box their
// ranges span when the keys fill a good share of it, else by a binary search over the keys in order. A key
// listed twice keeps its last instance.
struct ValueIndex {
	std::shared_ptr<const SolveResult> result; // holds the keys read through `keys`
	size_t fields = 0;                         // integers per key; 0: the keys are texts
	const int64_t *keys = nullptr;             // the keys' integers, instance after instance
	std::vector<double> value;                 // per instance, its value in the first solution
	std::vector<int64_t> low;                  // the box: each field's lowest value,
	std::vector<uint64_t> span;                // the size of its range,
	std::vector<int32_t> place;                // and per place the instance there (-1: none)
	std::vector<uint32_t> sorted;              // without a box: the instances in key order, one per key

	bool Less(uint32_t a, uint32_t b) const {
		return std::lexicographical_compare(keys + a * fields, keys + (a + 1) * fields, keys + b * fields,
		                                    keys + (b + 1) * fields);
	}
	// The instance of `key` (`fields` integers), or -1.
	int64_t Find(const int64_t *key) const {
		if (!place.empty()) {
			uint64_t at = 0;
			for (size_t field = 0; field < fields; field++) {
				uint64_t offset = static_cast<uint64_t>(key[field]) - static_cast<uint64_t>(low[field]);
				if (offset >= span[field]) {
					return -1; // below the range wraps past its span too
				}
				at = at * span[field] + offset;
			}
			return place[static_cast<size_t>(at)];
		}
		size_t begin = 0, end = sorted.size();
		while (begin < end) {
			size_t middle = begin + (end - begin) / 2;
			const int64_t *at = keys + sorted[middle] * fields;
			if (std::lexicographical_compare(at, at + fields, key, key + fields)) {
				begin = middle + 1;
			} else {
				end = middle;
			}
		}
		if (begin < sorted.size() && std::equal(key, key + fields, keys + sorted[begin] * fields)) {
			return sorted[begin];
		}
		return -1;
	}
};

std::shared_ptr<const ValueIndex> MakeValueIndex(const std::shared_ptr<const SolveResult> &result, size_t variable) {
	auto index = std::make_shared<ValueIndex>();
	index->result = result;
	const auto &block = result->variables[variable];
	if (block.keys.by_number) {
		index->fields = 1;
		index->keys = block.keys.numbers.data();
	} else if (block.keys.fields >= 2) {
		index->fields = block.keys.fields;
		index->keys = block.keys.parts.data();
	} else {
		return index;
	}
	size_t count = result->solutions.empty() ? 0 : block.keys.size();
	size_t fields = index->fields;
	index->value.resize(count);
	for (size_t at = 0; at < count; at++) {
		index->value[at] = result->solutions[0][static_cast<size_t>(block.columns[at])];
	}
	if (count == 0) {
		return index;
	}
	std::vector<int64_t> low(index->keys, index->keys + fields), high(low);
	for (size_t at = 1; at < count; at++) {
		for (size_t field = 0; field < fields; field++) {
			low[field] = std::min(low[field], index->keys[at * fields + field]);
			high[field] = std::max(high[field], index->keys[at * fields + field]);
		}
	}
	uint64_t limit = 4 * static_cast<uint64_t>(count) + 1024, places = 1;
	std::vector<uint64_t> span(fields);
	bool boxed = true;
	for (size_t field = 0; field < fields && boxed; field++) {
		span[field] = static_cast<uint64_t>(high[field]) - static_cast<uint64_t>(low[field]) + 1;
		boxed = span[field] != 0 && span[field] <= limit / places;
		places *= boxed ? span[field] : 1;
	}
	if (boxed) {
		index->low = std::move(low);
		index->span = std::move(span);
		index->place.assign(static_cast<size_t>(places), -1);
		for (size_t at = 0; at < count; at++) {
			uint64_t place = 0;
			for (size_t field = 0; field < fields; field++) {
				place = place * index->span[field] +
				        (static_cast<uint64_t>(index->keys[at * fields + field]) - static_cast<uint64_t>(index->low[field]));
			}
			index->place[static_cast<size_t>(place)] = static_cast<int32_t>(at); // a later listing wins
		}
		return index;
	}
	auto &sorted = index->sorted;
	sorted.resize(count);
	for (size_t at = 0; at < count; at++) {
		sorted[at] = static_cast<uint32_t>(at);
	}
	const ValueIndex &made = *index;
	std::stable_sort(sorted.begin(), sorted.end(), [&](uint32_t a, uint32_t b) { return made.Less(a, b); });
	// Of a run of equal keys the last listed stays.
	size_t kept = 0;
	for (size_t at = 0; at < count; at++) {
		if (at + 1 < count && !made.Less(sorted[at], sorted[at + 1])) {
			continue;
		}
		sorted[kept++] = sorted[at];
	}
	sorted.resize(kept);
	return index;
}

// Solve results whose variable rows were kept (keep_variable_rows), by handle. A handle is released by
// sovra_release_solution; the oldest results give way when more than kCapacity are kept (a caller that
// never released its handle costs memory only until then).
class KeptResults {
public:
	int64_t Keep(const DatabaseState *owner, std::shared_ptr<const SolveResult> result) {
		std::lock_guard<std::mutex> guard(mutex_);
		int64_t handle = next_++;
		entries_.push_back({owner, handle, std::move(result), {}});
		while (entries_.size() > kCapacity) {
			entries_.pop_front();
		}
		return handle;
	}
	std::shared_ptr<const SolveResult> Find(const DatabaseState *owner, int64_t handle) {
		std::lock_guard<std::mutex> guard(mutex_);
		for (auto &entry : entries_) {
			if (entry.owner == owner && entry.handle == handle) {
				return entry.result;
			}
		}
		return nullptr;
	}
	// The value index of the kept variable `name` of the result `handle` (made on first use, kept with the
	// result); null when no kept result has the handle, or it has no such variable.
	std::shared_ptr<const ValueIndex> Index(const DatabaseState *owner, int64_t handle, const std::string &name) {
		std::lock_guard<std::mutex> guard(mutex_);
		for (auto &entry : entries_) {
			if (entry.owner != owner || entry.handle != handle) {
				continue;
			}
			const auto &variables = entry.result->variables;
			for (size_t at = 0; at < variables.size(); at++) {
				if (variables[at].name != name) {
					continue;
				}
				entry.indexes.resize(variables.size());
				if (!entry.indexes[at]) {
					entry.indexes[at] = MakeValueIndex(entry.result, at);
				}
				return entry.indexes[at];
			}
			return nullptr;
		}
		return nullptr;
	}
	bool Release(const DatabaseState *owner, int64_t handle) {
		std::shared_ptr<const SolveResult> released;
		std::vector<std::shared_ptr<const ValueIndex>> indexes;
		{
			std::lock_guard<std::mutex> guard(mutex_);
			for (auto it = entries_.begin(); it != entries_.end(); ++it) {
				if (it->owner == owner && it->handle == handle) {
					released = std::move(it->result);
					indexes = std::move(it->indexes);
					entries_.erase(it);
					break;
				}
			}
		}
		if (!released) {
			return false;
		}
		// Freeing the rows of a large solve takes milliseconds; the caller need not wait for it.
		ReleaseLater([held = std::move(released), made = std::move(indexes)]() mutable {
			made.clear();
			held.reset();
		});
		return true;
	}

private:
	struct Entry {
		const DatabaseState *owner;
		int64_t handle;
		std::shared_ptr<const SolveResult> result;
		std::vector<std::shared_ptr<const ValueIndex>> indexes; // per variable, once made
	};
	static constexpr size_t kCapacity = 16;
	std::mutex mutex_;
	int64_t next_ = 1;
	std::deque<Entry> entries_;
};

KeptResults &Kept() {
	static KeptResults kept;
	return kept;
}

// The rows to emit when the variable rows are kept: the report and constraint rows, one
// 'kept_variable' row per variable that has rows, and one 'variable_instances' row (value: how many
// instances it grounded) per variable that has none, for want of a solution or of instances.
SolveResult KeepVariableRows(const DatabaseState *owner, SolveResult &&solved) {
	auto kept = std::make_shared<SolveResult>(std::move(solved));
	SolveResult shown;
	shown.status = kept->status;
	shown.head = kept->head;
	shown.tail = kept->tail;
	size_t solutions = kept->solutions.size();
	bool any_rows = solutions != 0 && kept->VariableRowCount() != 0;
	for (auto &counted : kept->instance_counts) {
		bool has_rows = false;
		for (auto &variable : kept->variables) {
			has_rows = has_rows || (any_rows && variable.name == counted.first && !variable.keys.empty());
		}
		if (has_rows) {
			continue;
		}
		ResultRow row;
		row.element_type = "variable_instances";
		row.name = counted.first;
		row.value = static_cast<double>(counted.second);
		row.status = kept->status;
		shown.head.push_back(std::move(row));
	}
	if (!any_rows) {
		return shown;
	}
	int64_t handle = Kept().Keep(owner, kept);
	for (auto &variable : kept->variables) {
		if (variable.keys.empty()) {
			continue;
		}
		ResultRow row;
		row.element_type = "kept_variable";
		row.name = variable.name;
		row.key = std::to_string(handle);
		row.value = static_cast<double>(variable.keys.size() * solutions);
		row.sol_index = static_cast<int32_t>(solutions);
		// The shape its first solution is given in by numbers, when the keys were kept as numbers: the
		// caller reads it without trying the shapes in turn.
		if (variable.keys.by_number) {
			row.basis_status = "first_by_number";
		} else if (variable.keys.fields >= 2) {
			row.basis_status = "first_by_fields";
		}
		row.status = kept->status;
		shown.head.push_back(std::move(row));
	}
	return shown;
}

// The grounder's queries on the extension's connection; results handed over chunk by chunk, text
// columns as views into the chunk, integer columns as integers, doubles and booleans as doubles. The
// queries of one Together() group read one snapshot, in a transaction of the connection's own that asks
// its number and ends with ROLLBACK (SnapshotReader): one number, noted among the connection's Taken().
class GroundingRunner : public SqlRunner, public ColumnReader {
public:
	explicit GroundingRunner(InternalConnection &connection) : connection_(connection) {
	}

	std::vector<Row> Query(const std::string &sql) override {
		return snapshot_ ? snapshot_->Query(sql) : connection_.Query(sql);
	}

	void Together(const std::function<void()> &reads) override {
		if (snapshot_) {
			throw std::logic_error(std::string(kName) + ": the grounding's reads were grouped twice.");
		}
		// Answers are not kept: each query is read once, and a text result may be large.
		SnapshotReader snapshot(connection_, false, kName);
		snapshot_ = &snapshot;
		try {
			reads();
		} catch (...) {
			snapshot_ = nullptr;
			throw;
		}
		snapshot_ = nullptr;
		snapshot.End();
	}

	std::vector<ResultChunk::Kind> ColumnKinds(const std::string &sql) override {
		std::vector<ResultChunk::Kind> kinds;
		Run("SELECT * FROM (" + sql + ") AS \"__sovra_probe\" LIMIT 0", [](duckdb_data_chunk) {},
		    [&](duckdb_result &result) {
			    for (idx_t idx = 0; idx < duckdb_column_count(&result); idx++) {
				    kinds.push_back(KindOf(duckdb_column_type(&result, idx)));
			    }
		    });
		return kinds;
	}

	void ScanColumns(const std::string &sql, const std::function<void(const ResultChunk &)> &consume) override {
		std::vector<duckdb_type> types;
		ResultChunk out;
		auto describe = [&](duckdb_result &result) {
			idx_t count = duckdb_column_count(&result);
			for (idx_t idx = 0; idx < count; idx++) {
				types.push_back(duckdb_column_type(&result, idx));
			}
			out.columns.resize(count);
			out.result_rows = duckdb_row_count(&result); // the result is materialised: its rows are known
		};
		auto read = [&](duckdb_data_chunk chunk) {
			idx_t size = duckdb_data_chunk_get_size(chunk);
			out.size = size;
			for (idx_t c = 0; c < types.size(); c++) {
				duckdb_vector vector = duckdb_data_chunk_get_vector(chunk, c);
				void *data = duckdb_vector_get_data(vector);
				uint64_t *validity = duckdb_vector_get_validity(vector);
				auto &column = out.columns[c];
				column.valid.resize(size);
				for (idx_t row = 0; row < size; row++) {
					column.valid[row] = !validity || duckdb_validity_row_is_valid(validity, row);
				}
				column.kind = KindOf(types[c]);
				switch (types[c]) {
				case DUCKDB_TYPE_VARCHAR: {
					column.text.resize(size);
					VectorCells cells(DUCKDB_TYPE_VARCHAR, data, validity);
					for (idx_t row = 0; row < size; row++) {
						column.text[row] = column.valid[row] ? cells.Text(row) : std::string_view();
					}
					break;
				}
				default:
					// DOUBLE and BOOLEAN as numbers, the integers that fit an int64 as integers; others as text.
					if (column.kind == ResultChunk::Kind::NUMBER) {
						WithNumberCells(types[c], data, [&](const auto *cells) { Copy(cells, size, column.number); });
					} else if (column.kind == ResultChunk::Kind::INTEGER) {
						WithNumberCells(types[c], data, [&](const auto *cells) { Copy(cells, size, column.integer); });
					}
					break;
				}
			}
			consume(out);
		};
		Run(sql, read, describe);
	}

private:
	// FLOAT, DECIMAL, HUGEINT, UBIGINT, dates, ...: not converted here; the grounder reads them as
	// DuckDB writes them, as text.
	static ResultChunk::Kind KindOf(duckdb_type type) {
		if (type == DUCKDB_TYPE_VARCHAR) {
			return ResultChunk::Kind::TEXT;
		}
		if (type == DUCKDB_TYPE_DOUBLE || type == DUCKDB_TYPE_BOOLEAN) {
			return ResultChunk::Kind::NUMBER;
		}
		return FitsInt64(type) ? ResultChunk::Kind::INTEGER : ResultChunk::Kind::OTHER;
	}

	// (HUGEINT cells are never copied: KindOf makes them OTHER.)
	template <class T, class U>
	static void Copy(const T *data, idx_t size, std::vector<U> &out) {
		if constexpr (std::is_arithmetic_v<T>) {
			out.resize(size);
			for (idx_t row = 0; row < size; row++) {
				out[row] = static_cast<U>(data[row]);
			}
		}
	}

	void Run(const std::string &sql, const std::function<void(duckdb_data_chunk)> &read,
	         const std::function<void(duckdb_result &)> &describe) {
		try {
			if (snapshot_) {
				snapshot_->SelectChunks(sql, kName, read, describe);
			} else {
				connection_.QuerySelectChunks(sql, kName, read, describe);
			}
		} catch (const ProblemError &) {
			throw; // the grounder's own, from reading the rows
		} catch (const std::runtime_error &error) {
			// The grounder names the function itself.
			std::string message = error.what();
			std::string prefix = std::string(kName) + ": ";
			if (message.compare(0, prefix.size(), prefix) == 0) {
				throw std::runtime_error(message.substr(prefix.size()));
			}
			throw;
		}
	}

	InternalConnection &connection_;
	SnapshotReader *snapshot_ = nullptr;  // inside Together()
};

// Owns a duckdb_value.
struct Value {
	duckdb_value value = nullptr;
	explicit Value(duckdb_value v) : value(v) {
	}
	~Value() {
		if (value) {
			duckdb_destroy_value(&value);
		}
	}
	bool IsNull() const {
		return !value || duckdb_is_null_value(value);
	}
};

void SolveBind(duckdb_bind_info info) {
	auto state = TableStateOf(info);
	const char *names[] = {"element_type", "name",   "key",          "value",    "in_conflict",
	                       "status",       "reduced_cost", "basis_status", "sol_index"};
	duckdb_type types[] = {DUCKDB_TYPE_VARCHAR, DUCKDB_TYPE_VARCHAR, DUCKDB_TYPE_VARCHAR,
	                       DUCKDB_TYPE_DOUBLE,  DUCKDB_TYPE_INTEGER, DUCKDB_TYPE_VARCHAR,
	                       DUCKDB_TYPE_DOUBLE,  DUCKDB_TYPE_VARCHAR, DUCKDB_TYPE_INTEGER};
	for (size_t idx = 0; idx < 9; idx++) {
		duckdb_logical_type type = duckdb_create_logical_type(types[idx]);
		duckdb_bind_add_result_column(info, names[idx], type);
		duckdb_destroy_logical_type(&type);
	}
	try {
		SolveRequest request;
		Value text(duckdb_bind_get_parameter(info, 0));
		Value conflict(duckdb_bind_get_parameter(info, 1));
		Value limit(duckdb_bind_get_parameter(info, 2));
		if (text.IsNull()) {
			throw ProblemError(std::string(kName) + ": the problem text is NULL; pass the problem text as the first "
			                                        "argument.");
		}
		if (conflict.IsNull()) {
			throw ProblemError(std::string(kName) + ": the conflict flag is NULL; pass true or false.");
		}
		if (limit.IsNull()) {
			throw ProblemError(std::string(kName) + ": the solution limit is NULL; pass an integer of at least 1.");
		}
		request.text = TextOf(text.value);
		request.conflict = duckdb_get_bool(conflict.value);
		request.solution_limit = duckdb_get_int64(limit.value);
		if (request.solution_limit < 1 || request.solution_limit > kMaxSolutionLimit) {
			throw ProblemError(std::string(kName) + ": the solution limit is " + std::to_string(request.solution_limit) +
			                   "; pass an integer from 1 to " + std::to_string(kMaxSolutionLimit) + ".");
		}
		Value time_limit(duckdb_bind_get_named_parameter(info, "time_limit_sec"));
		if (time_limit.value && !time_limit.IsNull()) {
			double seconds = duckdb_get_double(time_limit.value);
			if (std::isnan(seconds) || seconds <= 0) {
				throw ProblemError(std::string(kName) + ": time_limit_sec is " + std::to_string(seconds) +
				                   "; pass a positive number of seconds (or infinity for no limit).");
			}
			request.time_limit_sec = seconds;
		}
		Value keep(duckdb_bind_get_named_parameter(info, "keep_variable_rows"));
		bool keep_rows = keep.value && !keep.IsNull() && duckdb_get_bool(keep.value);
		duckdb_client_context raw_context = nullptr;
		duckdb_table_function_get_client_context(info, &raw_context);
		std::string library_path = ReadTextSetting(raw_context, "sovra_highs_library_path");
		request.threads = ReadBigintSetting(raw_context, "sovra_solver_threads", 0);
		request.join_optimisation = ReadBoolSetting(raw_context, "enable_sovra_join", true);
		request.windows_over_one_partition = WindowsOverOnePartition();
		request.sums_lose_range_over_outer_joins = SumsLoseRangeOverOuterJoins();
		if (raw_context) {
			duckdb_destroy_client_context(&raw_context);
		}
		auto solver = MakeHighsSolver(library_path);
		auto data = new SolveData();
		try {
			GroundingRunner runner(state->internal);
			data->result = SolveProblem(request, state->catalog.Snapshot(), runner, *solver);
			if (keep_rows) {
				data->result = KeepVariableRows(state.get(), std::move(data->result));
			}
		} catch (...) {
			delete data;
			throw;
		}
		duckdb_bind_set_cardinality(info, data->result.RowCount(), true);
		duckdb_bind_set_bind_data(info, data, sovra_shared::DeleteBoxed<SolveData>);
	} catch (const std::exception &error) {
		duckdb_bind_set_error(info, error.what());
	}
}

void SolveInit(duckdb_init_info info) {
}

void SetDouble(duckdb_vector vector, idx_t row, const std::optional<double> &value) {
	if (value) {
		static_cast<double *>(duckdb_vector_get_data(vector))[row] = *value;
	} else {
		SetNull(vector, row);
	}
}

void SetInteger(duckdb_vector vector, idx_t row, const std::optional<int32_t> &value) {
	if (value) {
		static_cast<int32_t *>(duckdb_vector_get_data(vector))[row] = *value;
	} else {
		SetNull(vector, row);
	}
}

void SetRow(duckdb_vector *columns, idx_t at, const ResultRow &row, const std::string &status) {
	SetText(columns[0], at, row.element_type);
	SetText(columns[1], at, row.name);
	SetText(columns[2], at, row.key);
	SetDouble(columns[3], at, row.value);
	SetInteger(columns[4], at, row.in_conflict);
	SetText(columns[5], at, status);
	SetDouble(columns[6], at, row.reduced_cost);
	if (row.basis_status) {
		SetText(columns[7], at, *row.basis_status);
	} else {
		SetNull(columns[7], at);
	}
	SetInteger(columns[8], at, row.sol_index);
}

// Emits the rows in order: the report rows, the variable rows straight from the solution's columns
// (solution by solution, variable by variable), then the constraint rows.
void SolveFn(duckdb_function_info info, duckdb_data_chunk output) {
	auto data = static_cast<SolveData *>(duckdb_function_get_bind_data(info));
	const SolveResult &result = data->result;
	duckdb_vector columns[9];
	for (idx_t idx = 0; idx < 9; idx++) {
		columns[idx] = duckdb_data_chunk_get_vector(output, idx);
	}
	idx_t capacity = duckdb_vector_size();
	idx_t count = 0;
	size_t head = result.head.size();
	size_t variable_rows = result.VariableRowCount();
	size_t total = result.RowCount();
	const std::string kVariable = "variable";
	while (data->next < total && count < capacity) {
		size_t at = data->next;
		if (at < head) {
			SetRow(columns, count++, result.head[at], result.status);
			data->next++;
			continue;
		}
		if (at >= head + variable_rows) {
			SetRow(columns, count++, result.tail[at - head - variable_rows], result.status);
			data->next++;
			continue;
		}
		// A run of variable rows of one solution and one variable.
		size_t instances = variable_rows / result.solutions.size();
		size_t offset = at - head;
		size_t solution = offset / instances;
		size_t rest = offset % instances;
		size_t variable = 0;
		while (rest >= result.variables[variable].keys.size()) {
			rest -= result.variables[variable++].keys.size();
		}
		const auto &block = result.variables[variable];
		const auto &values = result.solutions[solution];
		bool sensitive = solution == 0 && !result.reduced_cost.empty();
		auto *value = static_cast<double *>(duckdb_vector_get_data(columns[3]));
		auto *reduced = static_cast<double *>(duckdb_vector_get_data(columns[6]));
		auto *sol_index = static_cast<int32_t *>(duckdb_vector_get_data(columns[8]));
		for (; rest < block.keys.size() && count < capacity; rest++, count++, data->next++) {
			size_t column = static_cast<size_t>(block.columns[rest]);
			SetText(columns[0], count, kVariable);
			SetText(columns[1], count, block.name);
			SetText(columns[2], count, block.keys.Text(rest));
			value[count] = values[column];
			SetNull(columns[4], count);
			SetText(columns[5], count, result.status);
			if (sensitive) {
				reduced[count] = result.reduced_cost[column];
				SetText(columns[7], count, result.basis_status[column]);
			} else {
				SetNull(columns[6], count);
				SetNull(columns[7], count);
			}
			sol_index[count] = static_cast<int32_t>(solution);
		}
	}
	duckdb_data_chunk_set_size(output, count);
}

// sovra_solution_rows(handle, variable, shape): the kept variable rows of one variable, in one of the
// shapes the caller's tables take.
//   'solution': sol_index INTEGER, key_id VARCHAR, val DOUBLE -- every solution, solution by solution;
//   'variable': id VARCHAR, reduced_cost DOUBLE, basis_status VARCHAR, termination_status VARCHAR -- one row
//               per instance of the first solution (0.0 and 'NONBASIC' where the solve gave none);
//   'first':    key_id VARCHAR, val DOUBLE -- the first solution;
//   'first_by_number': key_id BIGINT, val DOUBLE -- the first solution keyed by the keys' integers, for a
//               variable whose every key is an integer's decimal text (refused otherwise).
//   'first_by_fields': k0 BIGINT, ..., k<n-1> BIGINT, val DOUBLE -- the first solution keyed by the fields
//               of a key joined from n >= 2 integers ("12_-3"), each written as its decimal text; refused
//               when some key is not such a text or the keys have different field counts.
// Rows come in the order the solve lists its instances.
const char kRowsName[] = "sovra_solution_rows";

enum class RowShape { SOLUTION, VARIABLE, FIRST, FIRST_BY_NUMBER, FIRST_BY_FIELDS };

struct RowsData {
	std::shared_ptr<const SolveResult> result;
	size_t variable = 0;
	RowShape shape = RowShape::SOLUTION;
	size_t next = 0;
	size_t total = 0;
	size_t fields = 0;            // FIRST_BY_FIELDS: integers per key
	std::vector<int64_t> numbers; // FIRST_BY_FIELDS: the keys' integers, key by key
};

// One field of a joined key: an int64 written exactly as its decimal text (no sign but a leading '-',
// no leading zero, not "-0"), so the integer names the same entity the text does.
bool IntegerField(const char *begin, const char *end, int64_t &number) {
	if (begin == end) {
		return false;
	}
	auto parsed = std::from_chars(begin, end, number);
	if (parsed.ec != std::errc() || parsed.ptr != end) {
		return false;
	}
	char digits[24];
	auto written = std::to_chars(digits, digits + sizeof(digits), number);
	return static_cast<size_t>(written.ptr - digits) == static_cast<size_t>(end - begin) &&
	       std::memcmp(digits, begin, static_cast<size_t>(end - begin)) == 0;
}

// The integers of every key of `keys` (joined texts of n >= 2 integer fields), key by key, and n; false
// when some key is not such a text or the keys have different field counts.
bool SplitIntegerKeys(const SolveResult::InstanceKeys &keys, std::vector<int64_t> &numbers, size_t &fields) {
	if (keys.by_number) {
		return false;
	}
	if (keys.fields >= 2) {
		numbers = keys.parts;
		fields = keys.fields;
		return true;
	}
	fields = 0;
	numbers.clear();
	for (const auto &text : keys.texts) {
		const char *begin = text.data();
		const char *end = begin + text.size();
		size_t count = 0;
		for (const char *part = begin;; count++) {
			const char *stop = std::find(part, end, '_');
			int64_t number;
			if (!IntegerField(part, stop, number)) {
				return false;
			}
			numbers.push_back(number);
			if (stop == end) {
				break;
			}
			part = stop + 1;
		}
		count++;
		if (count < 2 || (fields != 0 && count != fields)) {
			return false;
		}
		fields = count;
	}
	return fields != 0;
}

void AddColumn(duckdb_bind_info info, const char *name, duckdb_type type) {
	duckdb_logical_type logical = duckdb_create_logical_type(type);
	duckdb_bind_add_result_column(info, name, logical);
	duckdb_destroy_logical_type(&logical);
}

void RowsBind(duckdb_bind_info info) {
	try {
		auto state = TableStateOf(info);
		Value handle(duckdb_bind_get_parameter(info, 0));
		Value name(duckdb_bind_get_parameter(info, 1));
		Value shape(duckdb_bind_get_parameter(info, 2));
		if (handle.IsNull() || name.IsNull() || shape.IsNull()) {
			throw ProblemError(std::string(kRowsName) + ": a NULL argument; pass the handle a solve with "
			                                            "keep_variable_rows => true returned, the variable's name "
			                                            "and 'solution', 'variable', 'first', 'first_by_number' "
			                                            "or 'first_by_fields'.");
		}
		int64_t id = duckdb_get_int64(handle.value);
		auto result = Kept().Find(state.get(), id);
		if (!result) {
			throw ProblemError(std::string(kRowsName) + ": no kept solve result has the handle " +
			                   std::to_string(id) + " (it was released, or more recent solves pushed it out); "
			                   "solve again with keep_variable_rows => true.");
		}
		std::string variable = TextOf(name.value);
		auto data = std::make_unique<RowsData>();
		data->result = result;
		data->variable = result->variables.size();
		for (size_t idx = 0; idx < result->variables.size(); idx++) {
			if (result->variables[idx].name == variable) {
				data->variable = idx;
				break;
			}
		}
		if (data->variable == result->variables.size()) {
			throw ProblemError(std::string(kRowsName) + ": the solve with the handle " + std::to_string(id) +
			                   " has no variable named '" + variable + "'.");
		}
		std::string kind = TextOf(shape.value);
		size_t instances = result->variables[data->variable].keys.size();
		if (kind == "solution") {
			data->shape = RowShape::SOLUTION;
			data->total = instances * result->solutions.size();
			AddColumn(info, "sol_index", DUCKDB_TYPE_INTEGER);
			AddColumn(info, "key_id", DUCKDB_TYPE_VARCHAR);
			AddColumn(info, "val", DUCKDB_TYPE_DOUBLE);
		} else if (kind == "variable") {
			data->shape = RowShape::VARIABLE;
			data->total = result->solutions.empty() ? 0 : instances;
			AddColumn(info, "id", DUCKDB_TYPE_VARCHAR);
			AddColumn(info, "reduced_cost", DUCKDB_TYPE_DOUBLE);
			AddColumn(info, "basis_status", DUCKDB_TYPE_VARCHAR);
			AddColumn(info, "termination_status", DUCKDB_TYPE_VARCHAR);
		} else if (kind == "first") {
			data->shape = RowShape::FIRST;
			data->total = result->solutions.empty() ? 0 : instances;
			AddColumn(info, "key_id", DUCKDB_TYPE_VARCHAR);
			AddColumn(info, "val", DUCKDB_TYPE_DOUBLE);
		} else if (kind == "first_by_number") {
			if (!result->variables[data->variable].keys.by_number) {
				throw ProblemError(std::string(kRowsName) + ": the keys of variable '" + variable +
				                   "' are not all integers; read its rows with 'first'.");
			}
			data->shape = RowShape::FIRST_BY_NUMBER;
			data->total = result->solutions.empty() ? 0 : instances;
			AddColumn(info, "key_id", DUCKDB_TYPE_BIGINT);
			AddColumn(info, "val", DUCKDB_TYPE_DOUBLE);
		} else if (kind == "first_by_fields") {
			if (!SplitIntegerKeys(result->variables[data->variable].keys, data->numbers, data->fields)) {
				throw ProblemError(std::string(kRowsName) + ": the keys of variable '" + variable +
				                   "' are not all joined from integers; read its rows with 'first'.");
			}
			data->shape = RowShape::FIRST_BY_FIELDS;
			data->total = result->solutions.empty() ? 0 : instances;
			for (size_t field = 0; field < data->fields; field++) {
				AddColumn(info, ("k" + std::to_string(field)).c_str(), DUCKDB_TYPE_BIGINT);
			}
			AddColumn(info, "val", DUCKDB_TYPE_DOUBLE);
		} else {
			throw ProblemError(std::string(kRowsName) + ": the shape is '" + kind +
			                   "'; pass 'solution', 'variable', 'first', 'first_by_number' or 'first_by_fields'.");
		}
		duckdb_bind_set_cardinality(info, data->total, true);
		duckdb_bind_set_bind_data(info, data.release(), sovra_shared::DeleteBoxed<RowsData>);
	} catch (const std::exception &error) {
		duckdb_bind_set_error(info, error.what());
	}
}

void RowsInit(duckdb_init_info info) {
}

// A VARCHAR cell. A text of up to 12 bytes is written straight into the cell, where DuckDB keeps such
// texts inline; a longer one goes through the vector's string heap. The texts written here are keys
// read from the database and the solver's status names, so they are valid UTF-8 already.
struct TextColumn {
	duckdb_vector vector;
	duckdb_string_t *cells;
	explicit TextColumn(duckdb_vector v) : vector(v), cells(static_cast<duckdb_string_t *>(duckdb_vector_get_data(v))) {
	}
	void Put(idx_t row, const std::string &text) {
		Put(row, text.data(), text.size());
	}
	// The key `at` of `keys`: a key kept as integers is written here, without a string of its own.
	void Put(idx_t row, const SolveResult::InstanceKeys &keys, size_t at) {
		auto text = keys.View(at, scratch);
		Put(row, text.data(), text.size());
	}

private:
	std::string scratch;
	void Put(idx_t row, const char *text, size_t length) {
		if (length <= sizeof(cells[row].value.inlined.inlined)) {
			auto &inlined = cells[row].value.inlined;
			inlined.length = static_cast<uint32_t>(length);
			std::memset(inlined.inlined, 0, sizeof(inlined.inlined));
			std::memcpy(inlined.inlined, text, length);
		} else {
			duckdb_vector_assign_string_element_len(vector, row, text, length);
		}
	}
};

void RowsFn(duckdb_function_info info, duckdb_data_chunk output) {
	auto data = static_cast<RowsData *>(duckdb_function_get_bind_data(info));
	const SolveResult &result = *data->result;
	const auto &block = result.variables[data->variable];
	size_t instances = block.keys.size();
	idx_t count = std::min<size_t>(duckdb_vector_size(), data->total - data->next);
	auto doubles = [&](idx_t column) {
		return static_cast<double *>(duckdb_vector_get_data(duckdb_data_chunk_get_vector(output, column)));
	};
	switch (data->shape) {
	case RowShape::SOLUTION: {
		auto *sol_index = static_cast<int32_t *>(duckdb_vector_get_data(duckdb_data_chunk_get_vector(output, 0)));
		TextColumn keys(duckdb_data_chunk_get_vector(output, 1));
		double *value = doubles(2);
		size_t solution = data->next / instances;
		size_t at = data->next % instances;
		for (idx_t row = 0; row < count; row++) {
			sol_index[row] = static_cast<int32_t>(solution);
			keys.Put(row, block.keys, at);
			value[row] = result.solutions[solution][static_cast<size_t>(block.columns[at])];
			if (++at == instances) {
				at = 0;
				solution++;
			}
		}
		break;
	}
	case RowShape::VARIABLE: {
		TextColumn ids(duckdb_data_chunk_get_vector(output, 0));
		double *reduced = doubles(1);
		TextColumn basis(duckdb_data_chunk_get_vector(output, 2));
		TextColumn status(duckdb_data_chunk_get_vector(output, 3));
		bool sensitive = !result.reduced_cost.empty();
		static const std::string kNonbasic = "NONBASIC";
		for (idx_t row = 0; row < count; row++) {
			size_t at = data->next + row;
			size_t column = static_cast<size_t>(block.columns[at]);
			ids.Put(row, block.keys, at);
			reduced[row] = sensitive ? result.reduced_cost[column] : 0.0;
			basis.Put(row, sensitive ? result.basis_status[column] : kNonbasic);
			status.Put(row, result.status);
		}
		break;
	}
	case RowShape::FIRST_BY_NUMBER: {
		auto *keys = static_cast<int64_t *>(duckdb_vector_get_data(duckdb_data_chunk_get_vector(output, 0)));
		double *value = doubles(1);
		const auto &first = result.solutions[0];
		for (idx_t row = 0; row < count; row++) {
			size_t at = data->next + row;
			keys[row] = block.keys.numbers[at];
			value[row] = first[static_cast<size_t>(block.columns[at])];
		}
		break;
	}
	case RowShape::FIRST_BY_FIELDS: {
		size_t fields = data->fields;
		std::vector<int64_t *> keys(fields);
		for (size_t field = 0; field < fields; field++) {
			keys[field] = static_cast<int64_t *>(duckdb_vector_get_data(duckdb_data_chunk_get_vector(output, field)));
		}
		double *value = doubles(fields);
		const auto &first = result.solutions[0];
		for (idx_t row = 0; row < count; row++) {
			size_t at = data->next + row;
			const int64_t *numbers = data->numbers.data() + at * fields;
			for (size_t field = 0; field < fields; field++) {
				keys[field][row] = numbers[field];
			}
			value[row] = first[static_cast<size_t>(block.columns[at])];
		}
		break;
	}
	case RowShape::FIRST: {
		TextColumn keys(duckdb_data_chunk_get_vector(output, 0));
		double *value = doubles(1);
		const auto &first = result.solutions[0];
		for (idx_t row = 0; row < count; row++) {
			size_t at = data->next + row;
			keys.Put(row, block.keys, at);
			value[row] = first[static_cast<size_t>(block.columns[at])];
		}
		break;
	}
	}
	data->next += count;
	duckdb_data_chunk_set_size(output, count);
}

// sovra_release_solution(handle): forgets a kept solve result; true when it was still kept.
void ReleaseSolutionFn(duckdb_function_info info, duckdb_data_chunk input, duckdb_vector output) {
	RunGuarded(info, [&]() {
		auto state = StateOf(info);
		idx_t size = duckdb_data_chunk_get_size(input);
		duckdb_vector handles = duckdb_data_chunk_get_vector(input, 0);
		auto *values = static_cast<int64_t *>(duckdb_vector_get_data(handles));
		uint64_t *validity = duckdb_vector_get_validity(handles);
		for (idx_t row = 0; row < size; row++) {
			bool valid = !validity || duckdb_validity_row_is_valid(validity, row);
			SetBool(output, row, valid && Kept().Release(state.get(), values[row]));
		}
	});
}

// sovra_solution_value(handle, variable, k0 [, k1, ...]): the first solution's value of the kept variable at
// the key whose integers are k0, k1, ... (the key itself for keys that are integers, the fields' integers for
// keys joined from two or more); NULL where the solve has no instance of that key or an integer is NULL.
const char kValueName[] = "sovra_solution_value";

// Whether row `row` of a validity mask (null: every row valid) holds a value; read in place, as DuckDB
// lays the mask out (64-bit words, a bit per row), with no API call per row.
inline bool ValidBit(const uint64_t *validity, idx_t row) {
	return !validity || ((validity[row / 64] >> (row % 64)) & 1) != 0;
}

void SolutionValueFn(duckdb_function_info info, duckdb_data_chunk input, duckdb_vector output) {
	RunGuarded(info, [&]() {
		auto state = StateOf(info);
		idx_t size = duckdb_data_chunk_get_size(input);
		size_t fields = static_cast<size_t>(duckdb_data_chunk_get_column_count(input)) - 2;
		duckdb_vector handles = duckdb_data_chunk_get_vector(input, 0);
		duckdb_vector names = duckdb_data_chunk_get_vector(input, 1);
		auto *handle_of = static_cast<int64_t *>(duckdb_vector_get_data(handles));
		auto *name_of = static_cast<duckdb_string_t *>(duckdb_vector_get_data(names));
		const uint64_t *handle_valid = duckdb_vector_get_validity(handles);
		const uint64_t *name_valid = duckdb_vector_get_validity(names);
		std::vector<const int64_t *> parts(fields);
		std::vector<const uint64_t *> parts_valid(fields);
		bool every_part_valid = true;
		for (size_t field = 0; field < fields; field++) {
			duckdb_vector vector = duckdb_data_chunk_get_vector(input, static_cast<idx_t>(field + 2));
			parts[field] = static_cast<const int64_t *>(duckdb_vector_get_data(vector));
			parts_valid[field] = duckdb_vector_get_validity(vector);
			every_part_valid = every_part_valid && !parts_valid[field];
		}
		auto *values = static_cast<double *>(duckdb_vector_get_data(output));
		std::shared_ptr<const ValueIndex> index;
		int64_t current = 0;
		std::string name;
		duckdb_string_t last_cell; // the name cell of the last row looked up, byte for byte
		std::vector<int64_t> key(fields);
		for (idx_t row = 0; row < size; row++) {
			bool valid = ValidBit(handle_valid, row) && ValidBit(name_valid, row);
			if (every_part_valid) {
				for (size_t field = 0; field < fields; field++) {
					key[field] = parts[field][row];
				}
			} else {
				for (size_t field = 0; field < fields && valid; field++) {
					valid = ValidBit(parts_valid[field], row);
					key[field] = valid ? parts[field][row] : 0;
				}
			}
			if (!valid) {
				SetNull(output, row);
				continue;
			}
			// A name cell equal byte for byte to the last one (the same inlined text, or the same length,
			// prefix and pointer) names the same variable; only another is read as text.
			bool same = index && handle_of[row] == current &&
			            std::memcmp(&name_of[row], &last_cell, sizeof(duckdb_string_t)) == 0;
			if (!same) {
				std::string_view row_name = sovra_shared::TextCell(name_of[row]);
				std::memcpy(&last_cell, &name_of[row], sizeof(duckdb_string_t));
				if (!index || handle_of[row] != current || row_name != name) {
					current = handle_of[row];
					name.assign(row_name);
					index = Kept().Index(state.get(), current, name);
					if (!index) {
						throw ProblemError(std::string(kValueName) + ": no kept solve result with the handle " +
						                   std::to_string(current) + " has a variable named '" + name +
						                   "' (it was released, or more recent solves pushed it out); solve again "
						                   "with keep_variable_rows => true.");
					}
					if (index->fields != fields) {
						throw ProblemError(std::string(kValueName) + ": the keys of variable '" + name + "' " +
						                   (index->fields ? "are made of " + std::to_string(index->fields) +
						                                        " integer(s)"
						                                  : std::string("are not integers")) +
						                   ", and " + std::to_string(fields) + " were given; read its rows with "
						                   "sovra_solution_rows(handle, variable, 'first').");
					}
				}
			}
			int64_t at = index->Find(key.data());
			if (at < 0) {
				SetNull(output, row);
			} else {
				values[row] = index->value[static_cast<size_t>(at)];
			}
		}
	});
}

} // namespace

void RegisterSolverFunctions(duckdb_connection connection, const std::shared_ptr<DatabaseState> &state) {
	duckdb_table_function function = duckdb_create_table_function();
	duckdb_table_function_set_name(function, kName);
	for (auto type : {DUCKDB_TYPE_VARCHAR, DUCKDB_TYPE_BOOLEAN, DUCKDB_TYPE_BIGINT}) {
		duckdb_logical_type logical = duckdb_create_logical_type(type);
		duckdb_table_function_add_parameter(function, logical);
		duckdb_destroy_logical_type(&logical);
	}
	duckdb_logical_type seconds = duckdb_create_logical_type(DUCKDB_TYPE_DOUBLE);
	duckdb_table_function_add_named_parameter(function, "time_limit_sec", seconds);
	duckdb_destroy_logical_type(&seconds);
	duckdb_logical_type flag = duckdb_create_logical_type(DUCKDB_TYPE_BOOLEAN);
	duckdb_table_function_add_named_parameter(function, "keep_variable_rows", flag);
	duckdb_destroy_logical_type(&flag);
	duckdb_table_function_set_extra_info(function, new std::shared_ptr<DatabaseState>(state), DeleteState);
	duckdb_table_function_set_bind(function, SolveBind);
	duckdb_table_function_set_init(function, SolveInit);
	duckdb_table_function_set_function(function, SolveFn);
	auto result = duckdb_register_table_function(connection, function);
	duckdb_destroy_table_function(&function);
	if (result == DuckDBError) {
		throw std::runtime_error(std::string("sovra: could not register the function ") + kName + ".");
	}

	duckdb_table_function rows = duckdb_create_table_function();
	duckdb_table_function_set_name(rows, kRowsName);
	for (auto type : {DUCKDB_TYPE_BIGINT, DUCKDB_TYPE_VARCHAR, DUCKDB_TYPE_VARCHAR}) {
		duckdb_logical_type logical = duckdb_create_logical_type(type);
		duckdb_table_function_add_parameter(rows, logical);
		duckdb_destroy_logical_type(&logical);
	}
	duckdb_table_function_set_extra_info(rows, new std::shared_ptr<DatabaseState>(state), DeleteState);
	duckdb_table_function_set_bind(rows, RowsBind);
	duckdb_table_function_set_init(rows, RowsInit);
	duckdb_table_function_set_function(rows, RowsFn);
	result = duckdb_register_table_function(connection, rows);
	duckdb_destroy_table_function(&rows);
	if (result == DuckDBError) {
		throw std::runtime_error(std::string("sovra: could not register the function ") + kRowsName + ".");
	}
	RegisterScalar(connection, state, {"sovra_release_solution", {DUCKDB_TYPE_BIGINT}, DUCKDB_TYPE_BOOLEAN,
	                                   ReleaseSolutionFn});
	duckdb_scalar_function value = duckdb_create_scalar_function();
	duckdb_scalar_function_set_name(value, kValueName);
	duckdb_logical_type bigint = duckdb_create_logical_type(DUCKDB_TYPE_BIGINT);
	duckdb_logical_type varchar = duckdb_create_logical_type(DUCKDB_TYPE_VARCHAR);
	duckdb_logical_type number = duckdb_create_logical_type(DUCKDB_TYPE_DOUBLE);
	duckdb_scalar_function_add_parameter(value, bigint);
	duckdb_scalar_function_add_parameter(value, varchar);
	duckdb_scalar_function_set_varargs(value, bigint);
	duckdb_scalar_function_set_return_type(value, number);
	duckdb_destroy_logical_type(&bigint);
	duckdb_destroy_logical_type(&varchar);
	duckdb_destroy_logical_type(&number);
	duckdb_scalar_function_set_function(value, SolutionValueFn);
	duckdb_scalar_function_set_special_handling(value);
	duckdb_scalar_function_set_volatile(value);
	duckdb_scalar_function_set_extra_info(value, new std::shared_ptr<DatabaseState>(state), DeleteState);
	result = duckdb_register_scalar_function(connection, value);
	duckdb_destroy_scalar_function(&value);
	if (result == DuckDBError) {
		throw std::runtime_error(std::string("sovra: could not register the function ") + kValueName + ".");
	}
}

} // namespace sovra
