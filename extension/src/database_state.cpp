#include "database_state.hpp"

#include "compiler.hpp"
#include "idle_watcher.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace sovra {

// ---------------------------------------------------------------------------
// InternalConnection

namespace {

const sovra_shared::ConnectionMessages MESSAGES {
    "the extension's connection to this database is closed because the database had no other open connection (or "
    "sovra_release() was called); reconnect and load the extension again",
    "sovra: an extension function that runs SQL (sovra_graph_algorithm, sovra_solve_prescriptive, sovra_rpq_walk, "
    "...) was called from inside a query that another such call runs; nested calls are not supported: store the "
    "inner call's rows in a table first and read that table."};

// The rows of `result` as text; the result stays the caller's.
std::vector<SqlRunner::Row> ReadRows(duckdb_result &result) {
	using Row = SqlRunner::Row;
	std::vector<Row> rows;
	idx_t row_count = duckdb_row_count(&result);
	idx_t column_count = duckdb_column_count(&result);
	bool all_text = true;
	for (idx_t column_idx = 0; column_idx < column_count; column_idx++) {
		all_text = all_text && duckdb_column_type(&result, column_idx) == DUCKDB_TYPE_VARCHAR;
	}
	if (all_text) {
		// Text columns are read from the chunks' string vectors, with no conversion per cell.
		rows.reserve(row_count);
		while (duckdb_data_chunk chunk = duckdb_fetch_chunk(result)) {
			idx_t size = duckdb_data_chunk_get_size(chunk);
			std::vector<VectorCells> cells;
			cells.reserve(column_count);
			for (idx_t column_idx = 0; column_idx < column_count; column_idx++) {
				duckdb_vector vector = duckdb_data_chunk_get_vector(chunk, column_idx);
				cells.emplace_back(DUCKDB_TYPE_VARCHAR, duckdb_vector_get_data(vector), duckdb_vector_get_validity(vector));
			}
			for (idx_t row_idx = 0; row_idx < size; row_idx++) {
				Row row;
				row.reserve(column_count);
				for (idx_t column_idx = 0; column_idx < column_count; column_idx++) {
					if (!cells[column_idx].Valid(row_idx)) {
						row.emplace_back();
						continue;
					}
					row.emplace_back(std::string(cells[column_idx].Text(row_idx)));
				}
				rows.push_back(std::move(row));
			}
			duckdb_destroy_data_chunk(&chunk);
		}
		return rows;
	}
	for (idx_t row_idx = 0; row_idx < row_count; row_idx++) {
		Row row;
		for (idx_t column_idx = 0; column_idx < column_count; column_idx++) {
			if (duckdb_value_is_null(&result, column_idx, row_idx)) {
				row.emplace_back();
				continue;
			}
			char *text = duckdb_value_varchar(&result, column_idx, row_idx);
			row.emplace_back(std::string(text ? text : ""));
			duckdb_free(text);
		}
		rows.push_back(std::move(row));
	}
	return rows;
}

// Prepares `sql`, refuses anything but one SELECT statement, and executes it into `result`.
void ExecuteSelect(duckdb_connection connection, const std::string &sql, const std::string &function_name,
                   duckdb_result &result) {
	duckdb_prepared_statement prepared = nullptr;
	if (duckdb_prepare(connection, sql.c_str(), &prepared) == DuckDBError) {
		std::string message = prepared && duckdb_prepare_error(prepared) ? duckdb_prepare_error(prepared) : "unknown error";
		duckdb_destroy_prepare(&prepared);
		throw std::runtime_error(function_name + ": " + message);
	}
	if (duckdb_prepared_statement_type(prepared) != DUCKDB_STATEMENT_TYPE_SELECT) {
		duckdb_destroy_prepare(&prepared);
		throw std::runtime_error(function_name + ": a query argument must be one SELECT statement.");
	}
	if (duckdb_execute_prepared(prepared, &result) == DuckDBError) {
		std::string message = duckdb_result_error(&result) ? duckdb_result_error(&result) : "unknown error";
		duckdb_destroy_result(&result);
		duckdb_destroy_prepare(&prepared);
		throw std::runtime_error(function_name + ": " + message);
	}
	duckdb_destroy_prepare(&prepared);
}

} // namespace

InternalConnection::InternalConnection(duckdb_connection connection)
    : sovra_shared::InternalConnection(connection, MESSAGES) {
}

namespace {

// The columns of `result` into `out`, as SqlRunner::ReadColumns describes; whether they had that shape.
bool ColumnsOf(duckdb_result &result, const std::string &kinds, SqlRunner::Columns &out) {
	bool shaped = duckdb_column_count(&result) == kinds.size();
	for (idx_t col = 0; shaped && col < kinds.size(); col++) {
		duckdb_type type = duckdb_column_type(&result, col);
		shaped = (kinds[col] == 'i' && type == DUCKDB_TYPE_BIGINT) || (kinds[col] == 'd' && type == DUCKDB_TYPE_DOUBLE);
	}
	out.ints.clear();
	out.reals.clear();
	for (char kind : kinds) {
		if (kind == 'i') {
			out.ints.emplace_back();
		} else {
			out.reals.emplace_back();
		}
	}
	while (shaped) {
		duckdb_data_chunk chunk = duckdb_fetch_chunk(result);
		if (!chunk) {
			break;
		}
		idx_t rows = duckdb_data_chunk_get_size(chunk);
		size_t next_int = 0, next_real = 0;
		for (idx_t col = 0; shaped && col < kinds.size(); col++) {
			duckdb_vector vector = duckdb_data_chunk_get_vector(chunk, col);
			uint64_t *validity = duckdb_vector_get_validity(vector);
			for (idx_t row = 0; validity && row < rows; row++) {
				shaped = shaped && duckdb_validity_row_is_valid(validity, row);
			}
			if (kinds[col] == 'i') {
				auto *data = static_cast<int64_t *>(duckdb_vector_get_data(vector));
				auto &target = out.ints[next_int++];
				target.insert(target.end(), data, data + rows);
			} else {
				auto *data = static_cast<double *>(duckdb_vector_get_data(vector));
				auto &target = out.reals[next_real++];
				target.insert(target.end(), data, data + rows);
			}
		}
		duckdb_destroy_data_chunk(&chunk);
	}
	return shaped;
}

} // namespace

std::vector<SqlRunner::Row> InternalConnection::Query(const std::string &sql) {
	std::vector<Row> rows;
	Run(sql, [&](duckdb_result &result) { rows = ReadRows(result); });
	return rows;
}

bool InternalConnection::ReadColumns(const std::string &sql, const std::string &kinds, Columns &out) {
	bool shaped = false;
	Run(sql, [&](duckdb_result &result) { shaped = ColumnsOf(result, kinds, out); });
	return shaped;
}

std::vector<SqlRunner::Row> InternalConnection::QueryAlone(const std::string &sql) {
	std::vector<Row> rows;
	ReadAlone([&](duckdb_connection connection) { RunHeld(connection, sql, [&](duckdb_result &result) { rows = ReadRows(result); }); },
	          std::string());
	return rows;
}

namespace {

// The statements of a connection held inside a transaction of the caller's.
class HeldRunner : public SqlRunner {
public:
	explicit HeldRunner(duckdb_connection connection) : connection_(connection) {
	}
	std::vector<Row> Query(const std::string &sql) override {
		std::vector<Row> rows;
		InternalConnection::RunHeld(connection_, sql, [&](duckdb_result &result) { rows = ReadRows(result); });
		return rows;
	}
	bool ReadColumns(const std::string &sql, const std::string &kinds, Columns &out) override {
		bool shaped = false;
		InternalConnection::RunHeld(connection_, sql,
		                            [&](duckdb_result &result) { shaped = ColumnsOf(result, kinds, out); });
		return shaped;
	}

private:
	duckdb_connection connection_;
};

} // namespace

void InternalConnection::ReadAloneWith(const std::function<void(SqlRunner &)> &read, const std::string &function_name) {
	ReadAlone(
	    [&](duckdb_connection connection) {
		    HeldRunner runner(connection);
		    read(runner);
	    },
	    function_name);
}

namespace {

// ROLLBACK on `connection`; whether it ended a transaction. An interrupt that lands on the ROLLBACK (Ctrl-C is
// passed on to the connection again while a stopped call unwinds) stops it, and the connection would keep an
// aborted transaction that refuses every later statement: a stopped ROLLBACK clears the interrupt, so it is
// made again.
bool RollBackThroughInterrupts(duckdb_connection connection) {
	for (int attempt = 0; attempt < 5; attempt++) {
		duckdb_result ended {};
		bool done = InternalConnection::QueryInto(connection, "ROLLBACK", ended) != DuckDBError;
		bool interrupted = !done && duckdb_result_error_type(&ended) == DUCKDB_ERROR_INTERRUPT;
		duckdb_destroy_result(&ended);
		if (done) {
			return true;
		}
		if (!interrupted) {
			// No transaction is open (or the database is gone): nothing is left to end.
			return false;
		}
	}
	return false;
}

// Runs BEGIN on `connection`, or throws DuckDB's error. An interrupt can stop the BEGIN after it opened the
// transaction (DuckDB then reports the interrupt and leaves the transaction open, aborted): it is rolled back
// before the error goes on. Any other refusal (a transaction is open already) leaves the connection as it is.
void BeginOrThrow(duckdb_connection connection, const std::string &function_name) {
	duckdb_result begun {};
	if (InternalConnection::QueryInto(connection, "BEGIN TRANSACTION", begun) != DuckDBError) {
		duckdb_destroy_result(&begun);
		return;
	}
	std::string message = duckdb_result_error(&begun) ? duckdb_result_error(&begun) : "unknown error";
	bool interrupted = duckdb_result_error_type(&begun) == DUCKDB_ERROR_INTERRUPT;
	duckdb_destroy_result(&begun);
	if (interrupted) {
		RollBackThroughInterrupts(connection);
	}
	throw std::runtime_error(function_name.empty() ? message : function_name + ": " + message);
}

} // namespace

int64_t InternalConnection::BeginTransaction() {
	int64_t number = -1;
	Use([&](duckdb_connection connection) {
		BeginOrThrow(connection, std::string());
		MarkOwnTransaction(true);
		duckdb_result asked {};
		if (QueryInto(connection, "SELECT txid_current()", asked) != DuckDBError && duckdb_row_count(&asked) > 0 &&
		    !duckdb_value_is_null(&asked, 0, 0)) {
			number = duckdb_value_int64(&asked, 0, 0);
		}
		duckdb_destroy_result(&asked);
	});
	return number;
}

void InternalConnection::EndTransaction(bool commit) {
	Use([&](duckdb_connection connection) {
		try {
			RunHeld(connection, commit ? "COMMIT" : "ROLLBACK", [](duckdb_result &) {});
		} catch (const std::exception &error) {
			// A failed COMMIT ends the transaction too; a ROLLBACK finds none then.
			if (std::string(error.what()).find("no transaction") != std::string::npos) {
				MarkOwnTransaction(false);
			}
			throw;
		}
		MarkOwnTransaction(false);
	});
}

bool InternalConnection::OthersTransactedSince(int64_t number) {
	if (number < 0) {
		return false;
	}
	int64_t now = -1;
	try {
		Use([&](duckdb_connection connection) {
			duckdb_result asked {};
			if (QueryInto(connection, "SELECT txid_current()", asked) != DuckDBError &&
			    duckdb_row_count(&asked) > 0 && !duckdb_value_is_null(&asked, 0, 0)) {
				now = duckdb_value_int64(&asked, 0, 0);
			}
			duckdb_destroy_result(&asked);
		});
	} catch (const std::exception &) {
		// The connection closed meanwhile: nothing can be said, and the refusal asked about goes on as it is.
		return false;
	}
	if (now <= number) {
		return false;
	}
	// One autocommit read: its one number is the connection's own, as a ReadAlone's is.
	NoteTaken(now);
	// A watcher statement in flight took a number below this one that it has not recorded yet.
	Taken().AwaitEarlier(sovra_shared::kAwaitTakenNumbers);
	return now - number - 1 > Taken().CountBetween(number, now);
}

bool InternalConnection::AppendRows(const std::string &table, const std::string &kinds, const Columns &columns) {
	return Append("temp", "main", table, kinds, columns);
}

bool InternalConnection::AppendToTable(const std::string &table, const std::string &kinds, const Columns &columns) {
	return Append(nullptr, nullptr, table, kinds, columns);
}

bool InternalConnection::Append(const char *catalog, const char *schema, const std::string &table,
                                const std::string &kinds, const Columns &columns) {
	Use([&](duckdb_connection connection) {
		duckdb_appender appender = nullptr;
		auto fail = [&]() {
			std::string message = appender && duckdb_appender_error(appender) ? duckdb_appender_error(appender)
			                                                                  : "could not append rows to " + table;
			duckdb_appender_destroy(&appender);
			throw std::runtime_error(message);
		};
		if (duckdb_appender_create_ext(connection, catalog, schema, table.c_str(), &appender) == DuckDBError) {
			fail();
		}
		size_t rows = !columns.ints.empty() ? columns.ints[0].size() : !columns.reals.empty() ? columns.reals[0].size() : 0;
		// Whole vectors at a time.
		std::vector<duckdb_logical_type> types;
		for (char kind : kinds) {
			types.push_back(duckdb_create_logical_type(kind == 'i' ? DUCKDB_TYPE_BIGINT : DUCKDB_TYPE_DOUBLE));
		}
		duckdb_data_chunk chunk = duckdb_create_data_chunk(types.data(), types.size());
		for (auto &type : types) {
			duckdb_destroy_logical_type(&type);
		}
		idx_t capacity = duckdb_vector_size();
		for (size_t start = 0; start < rows; start += capacity) {
			size_t count = std::min<size_t>(capacity, rows - start);
			duckdb_data_chunk_reset(chunk);
			size_t next_int = 0, next_real = 0;
			for (idx_t col = 0; col < kinds.size(); col++) {
				void *target = duckdb_vector_get_data(duckdb_data_chunk_get_vector(chunk, col));
				if (kinds[col] == 'i') {
					std::memcpy(target, columns.ints[next_int++].data() + start, count * sizeof(int64_t));
				} else {
					std::memcpy(target, columns.reals[next_real++].data() + start, count * sizeof(double));
				}
			}
			duckdb_data_chunk_set_size(chunk, count);
			if (duckdb_append_data_chunk(appender, chunk) == DuckDBError) {
				duckdb_destroy_data_chunk(&chunk);
				fail();
			}
		}
		duckdb_destroy_data_chunk(&chunk);
		if (duckdb_appender_close(appender) == DuckDBError) {
			fail();
		}
		duckdb_appender_destroy(&appender);
	});
	return true;
}

std::vector<SqlRunner::Row> InternalConnection::QuerySelect(const std::string &sql, const std::string &function_name) {
	return Use(
	    [&](duckdb_connection connection) {
		    duckdb_result result {};
		    ExecuteSelect(connection, sql, function_name, result);
		    auto rows = ReadRows(result);
		    duckdb_destroy_result(&result);
		    return rows;
	    },
	    function_name);
}

namespace {

// `describe` (when given) over the result's columns, then every chunk of `result` to `consume`; the result
// is destroyed either way.
void ConsumeChunks(duckdb_result &result, const std::function<void(duckdb_data_chunk)> &consume,
                   const std::function<void(duckdb_result &)> &describe = {}) {
	if (describe) {
		try {
			describe(result);
		} catch (...) {
			duckdb_destroy_result(&result);
			throw;
		}
	}
	try {
		while (duckdb_data_chunk chunk = duckdb_fetch_chunk(result)) {
			try {
				consume(chunk);
			} catch (...) {
				duckdb_destroy_data_chunk(&chunk);
				throw;
			}
			duckdb_destroy_data_chunk(&chunk);
		}
	} catch (...) {
		duckdb_destroy_result(&result);
		throw;
	}
	duckdb_destroy_result(&result);
}

// ExecuteSelect, then every chunk of the result to `consume`.
void SelectChunks(duckdb_connection connection, const std::string &sql, const std::string &function_name,
                  const std::function<void(duckdb_data_chunk)> &consume,
                  const std::function<void(duckdb_result &)> &describe) {
	duckdb_result result {};
	ExecuteSelect(connection, sql, function_name, result);
	ConsumeChunks(result, consume, describe);
}

} // namespace

void InternalConnection::QuerySelectChunks(const std::string &sql, const std::string &function_name,
                                           const std::function<void(duckdb_data_chunk)> &consume,
                                           const std::function<void(duckdb_result &)> &describe) {
	Use([&](duckdb_connection connection) { SelectChunks(connection, sql, function_name, consume, describe); },
	    function_name);
}


void InternalConnection::ReadAlone(const std::function<void(duckdb_connection)> &read, const std::string &function_name) {
	Use(
	    [&](duckdb_connection connection) {
		    BeginOrThrow(connection, function_name);
		    bool numbered = false;
		    int64_t number = 0;
		    // Also when the read failed or was stopped: the transaction never outlives the call, and it took
		    // its one number all the same.
		    auto end = [&]() {
			    if (RollBackThroughInterrupts(connection) && numbered) {
				    NoteTaken(number);
			    }
		    };
		    try {
			    duckdb_result asked {};
			    if (QueryInto(connection, "SELECT txid_current()", asked) != DuckDBError &&
			        duckdb_row_count(&asked) > 0 && !duckdb_value_is_null(&asked, 0, 0)) {
				    number = duckdb_value_int64(&asked, 0, 0);
				    numbered = true;
			    }
			    duckdb_destroy_result(&asked);
			    read(connection);
		    } catch (...) {
			    end();
			    throw;
		    }
		    end();
	    },
	    function_name);
}

// ---------------------------------------------------------------------------
// SnapshotReader

SnapshotReader::~SnapshotReader() {
	End();
}

duckdb_connection SnapshotReader::Begun() {
	if (held_) {
		return held_->Connection();
	}
	std::unique_ptr<sovra_shared::InternalConnection::Held> held(
	    new sovra_shared::InternalConnection::Held(connection_, caller_));
	duckdb_connection connection = held->Connection();
	BeginOrThrow(connection, caller_);
	held_ = std::move(held);
	begun_++;
	numbered_ = false;
	duckdb_result asked {};
	if (InternalConnection::QueryInto(connection, "SELECT txid_current()", asked) != DuckDBError &&
	    duckdb_row_count(&asked) > 0 && !duckdb_value_is_null(&asked, 0, 0)) {
		number_ = duckdb_value_int64(&asked, 0, 0);
		numbered_ = true;
	}
	duckdb_destroy_result(&asked);
	return connection;
}

void SnapshotReader::End() {
	if (!held_) {
		return;
	}
	// The transaction took its one number also when a read in it failed or was stopped.
	if (RollBackThroughInterrupts(held_->Connection()) && numbered_) {
		connection_.NoteTaken(number_);
	}
	answered_.clear();
	held_.reset();
}

void SnapshotReader::Read(const std::function<void(duckdb_connection)> &read) {
	duckdb_connection connection = Begun();
	try {
		read(connection);
	} catch (...) {
		End();
		throw;
	}
}

std::vector<SqlRunner::Row> SnapshotReader::Query(const std::string &sql) {
	auto known = answered_.find(sql);
	if (known != answered_.end() && held_) {
		return known->second;
	}
	std::vector<Row> rows;
	Read([&](duckdb_connection connection) {
		InternalConnection::RunHeld(connection, sql, [&](duckdb_result &result) { rows = ReadRows(result); });
	});
	if (keep_answers_) {
		answered_[sql] = rows;
	}
	return rows;
}

bool SnapshotReader::ReadColumns(const std::string &sql, const std::string &kinds, Columns &out) {
	bool shaped = false;
	Read([&](duckdb_connection connection) {
		InternalConnection::RunHeld(connection, sql, [&](duckdb_result &result) { shaped = ColumnsOf(result, kinds, out); });
	});
	return shaped;
}

void SnapshotReader::SelectChunks(const std::string &sql, const std::string &function_name,
                                  const std::function<void(duckdb_data_chunk)> &consume,
                                  const std::function<void(duckdb_result &)> &describe) {
	duckdb_connection connection = Begun();
	duckdb_result result {};
	try {
		ExecuteSelect(connection, sql, function_name, result);
	} catch (...) {
		End();
		throw;
	}
	// The statement ran: what `describe` or `consume` throws leaves the transaction as usable as it was
	// (a reader that stops at a row it cannot take and reads again differently stays on the snapshot).
	ConsumeChunks(result, consume, describe);
}

void InternalConnection::ReadSelectChunks(const std::string &sql, const std::string &function_name,
                                          const std::function<void(duckdb_data_chunk)> &consume) {
	ReadAlone([&](duckdb_connection connection) { SelectChunks(connection, sql, function_name, consume, nullptr); },
	          function_name);
}

namespace {

// `sql` (a SELECT of `width` columns) with one column more, the number of the transaction it runs in: NULL
// on every row of `sql`, and one row more (the head) where it is the number and every other column NULL.
std::string NumberedSelect(const std::string &sql, size_t width) {
	std::string head;
	for (size_t column = 0; column < width; column++) {
		head += "NULL, ";
	}
	return "SELECT *, CAST(NULL AS BIGINT) FROM (" + sql + ") UNION ALL SELECT " + head +
	       "CAST(txid_current() AS BIGINT)";
}

} // namespace

void InternalConnection::ReadPreparedChunks(const std::string &sql, size_t width,
                                            const std::vector<std::optional<std::string>> &parameters,
                                            const std::string &function_name,
                                            const std::function<void(duckdb_data_chunk)> &consume) {
	// A handful of texts: one per shape of change a kept graph follows (its changed tables, their row counts).
	static const size_t kMaxPrepared = 16;
	// From DuckDB 2 on one statement in autocommit takes exactly one number, the one txid_current() answers
	// in it, and its commit takes none: a statement kept prepared runs alone, as the transaction of its
	// own. Before, while a transaction of the connection's own is open (a statement would run inside it and
	// answer its number), and when the text is prepared first (a prepare in autocommit is a transaction of
	// its own, with a number of its own), it runs between BEGIN and ROLLBACK, which take the one number.
	// Either way the rows and the number are of one snapshot.
	static const bool kEveryStatementTakesANumber = sovra_shared::MajorRelease(duckdb_library_version()) >= 2;
	Use(
	    [&](duckdb_connection connection) {
		    std::string numbered_sql = NumberedSelect(sql, width);
		    auto found = prepared_.find(numbered_sql);
		    bool alone = kEveryStatementTakesANumber && !OwnTransactionOpen() && found != prepared_.end();
		    if (!alone) {
			    BeginOrThrow(connection, function_name);
		    }
		    bool numbered = false;
		    int64_t number = 0;
		    // Also when the read failed or was stopped: the transaction never outlives the call. A statement
		    // that failed may have taken a number it did not answer; it is left unnoted (a reader of the
		    // counter takes it for someone else's, the safe side).
		    auto end = [&]() {
			    bool ended = alone || RollBackThroughInterrupts(connection);
			    if (ended && numbered) {
				    NoteTaken(number);
			    }
		    };
		    try {
			    if (found == prepared_.end()) {
				    if (prepared_.size() >= kMaxPrepared) {
					    ForgetPrepared();
				    }
				    duckdb_prepared_statement prepared = nullptr;
				    if (duckdb_prepare(connection, numbered_sql.c_str(), &prepared) == DuckDBError) {
					    std::string message =
					        prepared && duckdb_prepare_error(prepared) ? duckdb_prepare_error(prepared) : "unknown error";
					    duckdb_destroy_prepare(&prepared);
					    throw std::runtime_error(function_name + ": " + message);
				    }
				    if (duckdb_prepared_statement_type(prepared) != DUCKDB_STATEMENT_TYPE_SELECT) {
					    duckdb_destroy_prepare(&prepared);
					    throw std::runtime_error(function_name + ": a query argument must be one SELECT statement.");
				    }
				    idx_t taken = duckdb_nparams(prepared);
				    if (taken != parameters.size()) {
					    duckdb_destroy_prepare(&prepared);
					    throw std::runtime_error(function_name + ": the statement takes " + std::to_string(taken) +
					                             " parameters, not " + std::to_string(parameters.size()) + ".");
				    }
				    found = prepared_.emplace(numbered_sql, prepared).first;
			    }
			    duckdb_prepared_statement prepared = found->second;
			    // Dropped on any failure: the next call prepares the text afresh.
			    auto forget = [&]() {
				    duckdb_destroy_prepare(&found->second);
				    prepared_.erase(found);
			    };
			    duckdb_clear_bindings(prepared);
			    for (size_t at = 0; at < parameters.size(); at++) {
				    const auto &value = parameters[at];
				    duckdb_state bound = value ? duckdb_bind_varchar_length(prepared, at + 1, value->data(), value->size())
				                               : duckdb_bind_null(prepared, at + 1);
				    if (bound == DuckDBError) {
					    forget();
					    throw std::runtime_error(function_name + ": a parameter of the statement could not be bound.");
				    }
			    }
			    duckdb_result result {};
			    if (duckdb_execute_prepared(prepared, &result) == DuckDBError) {
				    std::string message = duckdb_result_error(&result) ? duckdb_result_error(&result) : "unknown error";
				    duckdb_destroy_result(&result);
				    forget();
				    throw std::runtime_error(function_name + ": " + message);
			    }
			    ConsumeChunks(result, [&](duckdb_data_chunk chunk) {
				    if (duckdb_data_chunk_get_column_count(chunk) == width + 1) {
					    duckdb_vector numbers = duckdb_data_chunk_get_vector(chunk, width);
					    uint64_t *validity = duckdb_vector_get_validity(numbers);
					    auto *data = static_cast<int64_t *>(duckdb_vector_get_data(numbers));
					    idx_t size = duckdb_data_chunk_get_size(chunk);
					    for (idx_t row = 0; row < size; row++) {
						    if (!validity || duckdb_validity_row_is_valid(validity, row)) {
							    number = data[row];
							    numbered = true;
						    }
					    }
				    }
				    consume(chunk);
			    });
		    } catch (...) {
			    end();
			    throw;
		    }
		    end();
	    },
	    function_name);
}

void InternalConnection::ForgetPrepared() {
	for (auto &entry : prepared_) {
		duckdb_destroy_prepare(&entry.second);
	}
	prepared_.clear();
}

void InternalConnection::Closing() {
	ForgetPrepared();
}

InternalConnection::~InternalConnection() {
	// Before the connection closes (the base class closes it).
	ForgetPrepared();
}

std::vector<SqlRunner::Row> InternalConnection::ReadSelect(const std::string &sql, const std::string &function_name) {
	std::vector<Row> rows;
	ReadAlone(
	    [&](duckdb_connection connection) {
		    duckdb_result result {};
		    ExecuteSelect(connection, sql, function_name, result);
		    rows = ReadRows(result);
		    duckdb_destroy_result(&result);
	    },
	    function_name);
	return rows;
}

void InternalConnection::ScanText(const std::string &sql,
                                  const std::function<void(const std::vector<TextCell> &)> &row) {
	Run(sql, [&](duckdb_result &result) {
		std::vector<TextCell> cells(duckdb_column_count(&result));
		while (duckdb_data_chunk chunk = duckdb_fetch_chunk(result)) {
			ChunkReader reader(chunk);
			try {
				for (idx_t r = 0; r < reader.Size(); r++) {
					for (idx_t c = 0; c < cells.size(); c++) {
						cells[c] = reader.Text(c, r);
					}
					row(cells);
				}
			} catch (...) {
				duckdb_destroy_data_chunk(&chunk);
				throw;
			}
			duckdb_destroy_data_chunk(&chunk);
		}
	});
}

// ---------------------------------------------------------------------------
// DatabaseState

namespace {

int64_t NextStateId() {
	static std::atomic<int64_t> next {1};
	return next.fetch_add(1);
}

} // namespace

DatabaseState::DatabaseState(duckdb_connection internal_connection)
    : id(NextStateId()), internal(internal_connection) {
}

void DatabaseState::TellTablesMoved(const std::string *names) {
	std::vector<std::string> tables;
	bool plain = names && !names->empty();
	size_t start = 0;
	while (plain && start <= names->size()) {
		size_t end = names->find(',', start);
		std::string name = names->substr(start, end == std::string::npos ? std::string::npos : end - start);
		uint64_t begun = 0;
		size_t at = name.find('@');
		if (at != std::string::npos) {
			const char *first = name.data() + at + 1, *last = name.data() + name.size();
			auto read = std::from_chars(first, last, begun);
			plain = first != last && read.ec == std::errc() && read.ptr == last && begun != 0;
			name.resize(at);
		}
		plain = plain && !name.empty() && !std::isdigit(static_cast<unsigned char>(name[0]));
		for (char ch : name) {
			plain = plain && ((ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') || ch == '_');
		}
		if (!plain || begun == 0 || !journal.LastIsWrite(name, begun, data_version.LastMoved(name))) {
			tables.push_back(name);
		}
		if (end == std::string::npos) {
			break;
		}
		start = end + 1;
	}
	if (plain) {
		tables_named_at = data_version.TablesMoved(tables);
	} else {
		data_version.Moved();
	}
}

bool DatabaseState::RowsMayRepeat(const std::string &table, const std::vector<std::string> &columns,
                                  const std::function<bool()> &check, std::optional<uint64_t> since) {
	return key_checks.Verdict("rows may repeat " + RowsMayRepeatQuery(table, columns), check, {table}, since,
	                          [](uint64_t) { return true; });
}

void DatabaseState::RecordCompile(idx_t connection_id, bool contradiction, bool rests_on_asserted_key,
                                  const std::string &graph_stamps) {
	static const size_t kMaxConnections = 4096;
	std::lock_guard<std::mutex> guard(compile_mutex_);
	auto &entry = compile_states_[connection_id];
	entry.last_was_contradiction = contradiction;
	entry.last_graph_stamps = graph_stamps;
	if (rests_on_asserted_key) {
		entry.asserted_key_compiles++;
	}
	// Connection ids only grow: drop the oldest entries (closed connections, most likely).
	while (compile_states_.size() > kMaxConnections) {
		compile_states_.erase(compile_states_.begin());
	}
}

std::string DatabaseState::DefaultCatalog() {
	return DefaultCatalogRead([this](const std::string &sql) { return internal.QueryAlone(sql); });
}

std::string DatabaseState::DefaultCatalog(SqlRunner &reads) {
	return DefaultCatalogRead([&reads](const std::string &sql) { return reads.Query(sql); });
}

std::string DatabaseState::DefaultCatalogRead(
    const std::function<std::vector<SqlRunner::Row>(const std::string &)> &read) {
	{
		std::lock_guard<std::mutex> guard(default_catalog_mutex_);
		if (default_catalog_) {
			return *default_catalog_;
		}
	}
	std::string name;
	try {
		auto rows = read("SELECT current_database()");
		if (rows.empty() || !rows[0][0]) {
			return name;
		}
		name = *rows[0][0];
	} catch (const std::exception &) {
		return name;  // not known now; asked again next time
	}
	std::lock_guard<std::mutex> guard(default_catalog_mutex_);
	if (!default_catalog_) {
		default_catalog_ = name;
	}
	return *default_catalog_;
}

std::string DatabaseState::FirstColumnName(SnapshotReader &reads, const std::string &statement) {
	static std::mutex mutex;
	static std::map<std::string, std::string> names;
	{
		std::lock_guard<std::mutex> guard(mutex);
		auto known = names.find(statement);
		if (known != names.end()) {
			return known->second;
		}
	}
	std::string name;
	try {
		reads.SelectChunks(statement, "sovra_compile_ast", [](duckdb_data_chunk) {}, [&name](duckdb_result &result) {
			const char *first = duckdb_column_count(&result) > 0 ? duckdb_column_name(&result, 0) : nullptr;
			name = first ? first : "";
		});
	} catch (const std::exception &) {
		return std::string();  // not known now; asked again next time
	}
	std::lock_guard<std::mutex> guard(mutex);
	if (names.size() >= 4096) {
		names.clear();  // a bound on what the process keeps: the texts of its items' values
	}
	names.emplace(statement, name);
	return name;
}

std::shared_ptr<const std::set<std::string>> DatabaseState::Keywords(SqlRunner &reads) {
	// DuckDB's keywords are the library's, not a database's: read once for the process.
	static std::mutex mutex;
	static std::shared_ptr<const std::set<std::string>> keywords;
	{
		std::lock_guard<std::mutex> guard(mutex);
		if (keywords) {
			return keywords;
		}
	}
	auto words = std::make_shared<std::set<std::string>>();
	try {
		for (auto &row : reads.Query("SELECT lower(keyword_name) FROM duckdb_keywords()")) {
			if (!row.empty() && row[0]) {
				words->insert(*row[0]);
			}
		}
	} catch (const std::exception &) {
		return nullptr;  // not known now; asked again next time
	}
	if (words->empty()) {
		return nullptr;
	}
	std::lock_guard<std::mutex> guard(mutex);
	if (!keywords) {
		keywords = std::move(words);
	}
	return keywords;
}

void DatabaseState::SetDefaultCatalog(const std::string &name) {
	std::lock_guard<std::mutex> guard(default_catalog_mutex_);
	default_catalog_ = name;
}

CompileState DatabaseState::CompileStateOf(idx_t connection_id) const {
	std::lock_guard<std::mutex> guard(compile_mutex_);
	auto it = compile_states_.find(connection_id);
	return it == compile_states_.end() ? CompileState() : it->second;
}

// ---------------------------------------------------------------------------
// Watcher: one thread for the process, started by the first load.

namespace {

sovra_shared::IdleWatcher<DatabaseState> &TheWatcher() {
	// Never destroyed: the detached thread may still run during process exit.
	static auto *watcher = [] {
		auto *made = new sovra_shared::IdleWatcher<DatabaseState>(
		    [](DatabaseState &state) { return state.internal.IsOpen(); },
		    // Only the internal connection left: nobody can reach the database any more.
		    [](DatabaseState &state) { state.internal.CloseIfAtMost(1); });
		made->StopAtExit();
		return made;
	}();
	return *watcher;
}

} // namespace

void WatchDatabase(const std::shared_ptr<DatabaseState> &state) {
#ifndef __EMSCRIPTEN__
	TheWatcher().Watch(state);
#endif
}

} // namespace sovra
