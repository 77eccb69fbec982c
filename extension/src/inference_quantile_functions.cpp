// Quantile regression in the database:
//
//   sovra_onnx_quantile_regress(model path, X query, y query) -> id BIGINT, quantiles DOUBLE[]
//
// The X query selects the row id and then the numeric features: the labelled
// rows first (one per label of the y query, in the same order), then the rows to
// predict. Both queries run when the scan starts (once per execution, not while
// binding), on the extension's own connection (committed data), and each must
// be exactly one SELECT. The model runs over
// the whole table at once; one row per row to predict comes out, in the X
// query's order.
#include "capi.hpp"
#include "database_state.hpp"
#include "onnx_quantiles.hpp"

#include <cmath>
#include <cstring>
#include <limits>

namespace sovra {

namespace {

const std::string kFn = onnx::kQuantileFunction;
const char kLibrarySetting[] = "sovra_onnxruntime_override_path";

// Reads the runtime path from the caller's settings while binding, since QuantileInit works from
// the bind data alone. Without a client context it yields an empty path. The context handle
// belongs to this function and is destroyed before returning.
std::string LibraryPathOf(duckdb_bind_info info) {
	duckdb_client_context context = nullptr;
	duckdb_table_function_get_client_context(info, &context);
	if (!context) {
		return "";
	}
	std::string result = ReadTextSetting(context, kLibrarySetting);
	duckdb_destroy_client_context(&context);
	return result;
}

// Fetches one positional argument and rejects NULL with a message naming it, so the three
// arguments are plain strings by the time QuantileBindData holds them.
std::string TextArgument(duckdb_bind_info info, idx_t index, const char *what) {
	auto text = TakeText(duckdb_bind_get_parameter(info, index));
	if (!text) {
		throw onnx::OnnxError(kFn + ": the " + what + " is NULL; pass it as text.");
	}
	return *text;
}

// A column of a query result that cannot be read: its position and why.
struct ColumnFault {
	enum class Kind { NullFeature, NullLabel, NullId, NotNumeric, IdNotInteger, IdOutOfRange };
	Kind kind;
	// Zero-based position in the query's select list; in the X query 0 is the row id and 1 is the
	// first feature.
	idx_t column;
	// The row's id, filled in for NullFeature; the other kinds leave it at 0.
	int64_t id = 0;
};

// Reads a numeric vector of one of DuckDB's numeric types (BOOLEAN and DECIMAL included) and
// hands each valid row's value to `store(row, value)` and each NULL row to `null(row)`.
// Returns false for any other type.
template <class STORE, class ONNULL>
bool ReadNumbers(duckdb_vector vector, idx_t size, STORE &&store, ONNULL &&null) {
	duckdb_logical_type type = duckdb_vector_get_column_type(vector);
	duckdb_type id = duckdb_get_type_id(type);
	// `id` is the SQL type and `storage` the physical layout. They differ for DECIMAL, whose
	// values are integers scaled by a power of ten: DECIMAL(9,2) is stored as INTEGER, so 123.45
	// is held as 12345 and divided by 100.
	duckdb_type storage = id;
	double scale = 1.0;
	if (id == DUCKDB_TYPE_DECIMAL) {
		storage = duckdb_decimal_internal_type(type);
		scale = std::pow(10.0, duckdb_decimal_scale(type));
	}
	duckdb_destroy_logical_type(&type);
	// DuckDB gives a null validity mask when no row of the vector is NULL, so the mask has to be
	// tested before it is indexed.
	uint64_t *validity = duckdb_vector_get_validity(vector);
	void *data = duckdb_vector_get_data(vector);
	// `values` carries the physical type to `convert`. A NULL row's slot is never converted, as
	// its content is undefined.
	auto each = [&](auto *values, auto convert) {
		for (idx_t row = 0; row < size; row++) {
			if (validity && !duckdb_validity_row_is_valid(validity, row)) {
				null(row);
			} else {
				store(row, convert(values[row]));
			}
		}
	};
	// A 64-bit integer beyond 2^53 is rounded to the nearest double here.
	auto plain = [](auto v) { return static_cast<double>(v); };
	auto scaled = [scale](auto v) { return static_cast<double>(v) / scale; };
	auto huge = [](duckdb_hugeint v) {
		return static_cast<double>(v.upper) * 18446744073709551616.0 + static_cast<double>(v.lower);
	};
	auto huge_scaled = [huge, scale](duckdb_hugeint v) { return huge(v) / scale; };
	bool decimal = id == DUCKDB_TYPE_DECIMAL;
	switch (storage) {
	case DUCKDB_TYPE_BOOLEAN:
		each(static_cast<bool *>(data), [](bool v) { return v ? 1.0 : 0.0; });
		return true;
	case DUCKDB_TYPE_TINYINT:
		each(static_cast<int8_t *>(data), plain);
		return true;
	case DUCKDB_TYPE_SMALLINT:
		// DECIMAL is stored as SMALLINT, INTEGER, BIGINT or HUGEINT depending on its width, so
		// these four cases choose between scaled and plain; the other cases cannot hold a decimal.
		decimal ? each(static_cast<int16_t *>(data), scaled) : each(static_cast<int16_t *>(data), plain);
		return true;
	case DUCKDB_TYPE_INTEGER:
		decimal ? each(static_cast<int32_t *>(data), scaled) : each(static_cast<int32_t *>(data), plain);
		return true;
	case DUCKDB_TYPE_BIGINT:
		decimal ? each(static_cast<int64_t *>(data), scaled) : each(static_cast<int64_t *>(data), plain);
		return true;
	case DUCKDB_TYPE_HUGEINT:
		decimal ? each(static_cast<duckdb_hugeint *>(data), huge_scaled) : each(static_cast<duckdb_hugeint *>(data), huge);
		return true;
	case DUCKDB_TYPE_UTINYINT:
		each(static_cast<uint8_t *>(data), plain);
		return true;
	case DUCKDB_TYPE_USMALLINT:
		each(static_cast<uint16_t *>(data), plain);
		return true;
	case DUCKDB_TYPE_UINTEGER:
		each(static_cast<uint32_t *>(data), plain);
		return true;
	case DUCKDB_TYPE_UBIGINT:
		each(static_cast<uint64_t *>(data), plain);
		return true;
	case DUCKDB_TYPE_FLOAT:
		each(static_cast<float *>(data), plain);
		return true;
	case DUCKDB_TYPE_DOUBLE:
		each(static_cast<double *>(data), plain);
		return true;
	default:
		// The caller knows the column's position and reports the type; this function only signals
		// that it could not read it.
		return false;
	}
}

// Reads the row ids (any integer type that fits BIGINT) into `ids`.
void ReadIds(duckdb_vector vector, idx_t size, int64_t *ids) {
	duckdb_logical_type type = duckdb_vector_get_column_type(vector);
	duckdb_type id = duckdb_get_type_id(type);
	duckdb_destroy_logical_type(&type);
	uint64_t *validity = duckdb_vector_get_validity(vector);
	void *data = duckdb_vector_get_data(vector);
	for (idx_t row = 0; row < size; row++) {
		if (validity && !duckdb_validity_row_is_valid(validity, row)) {
			throw ColumnFault {ColumnFault::Kind::NullId, 0};
		}
		switch (id) {
		case DUCKDB_TYPE_TINYINT:
			ids[row] = static_cast<int8_t *>(data)[row];
			break;
		case DUCKDB_TYPE_SMALLINT:
			ids[row] = static_cast<int16_t *>(data)[row];
			break;
		case DUCKDB_TYPE_INTEGER:
			ids[row] = static_cast<int32_t *>(data)[row];
			break;
		case DUCKDB_TYPE_BIGINT:
			ids[row] = static_cast<int64_t *>(data)[row];
			break;
		case DUCKDB_TYPE_UTINYINT:
			ids[row] = static_cast<uint8_t *>(data)[row];
			break;
		case DUCKDB_TYPE_USMALLINT:
			ids[row] = static_cast<uint16_t *>(data)[row];
			break;
		case DUCKDB_TYPE_UINTEGER:
			ids[row] = static_cast<uint32_t *>(data)[row];
			break;
		case DUCKDB_TYPE_UBIGINT: {
			uint64_t value = static_cast<uint64_t *>(data)[row];
			// 9223372036854775807 is the largest id accepted; 9223372036854775808 would turn
			// negative in the cast and could then match another row's id.
			if (value > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
				throw ColumnFault {ColumnFault::Kind::IdOutOfRange, 0};
			}
			ids[row] = static_cast<int64_t>(value);
			break;
		}
		case DUCKDB_TYPE_HUGEINT: {
			duckdb_hugeint value = static_cast<duckdb_hugeint *>(data)[row];
			// A HUGEINT is upper * 2^64 + lower. It fits BIGINT when upper is 0 and the top bit of
			// lower is clear (0 up to 2^63-1), or when upper is -1 and that bit is set (-2^63 up
			// to -1).
			bool fits = (value.upper == 0 && value.lower <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) ||
			            (value.upper == -1 && value.lower > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()));
			if (!fits) {
				throw ColumnFault {ColumnFault::Kind::IdOutOfRange, 0};
			}
			// Once it fits, the low 64 bits are the BIGINT's own two's complement pattern: -5 has
			// lower = 2^64-5, which casts back to -5.
			ids[row] = static_cast<int64_t>(value.lower);
			break;
		}
		default:
			throw ColumnFault {ColumnFault::Kind::IdNotInteger, 0};
		}
	}
}

// The (name, type) rows of DESCRIBE over a query text; empty when it cannot be described.
std::vector<SqlRunner::Row> DescribeQuery(DatabaseState &state, const std::string &sql) {
	try {
		return state.internal.QuerySelect("DESCRIBE SELECT * FROM (\n" + sql + "\n) AS sovra_q", kFn);
	} catch (...) {
		// Swallowed on purpose of the callers: they use the rows for a message or a column count
		// and treat an empty list as "unknown", so a second failure here does not replace the
		// error they report.
		return {};
	}
}

// Name and type of a query's column, for messages.
std::pair<std::string, std::string> DescribeColumn(DatabaseState &state, const std::string &sql, idx_t column) {
	{
		auto rows = DescribeQuery(state, sql);
		if (column < rows.size() && rows[column].size() >= 2 && rows[column][0] && rows[column][1]) {
			return {"'" + *rows[column][0] + "'", *rows[column][1]};
		}
	}
	return {"in column " + std::to_string(column + 1), "of a type that is not numeric"};
}

// Reads X completely, then y, into one QuantileData. The table is created on the first X chunk,
// when the column count is known, or from DESCRIBE when no chunk arrives. Each query has its own
// handler for ColumnFault because the same kind needs different wording for features and labels.
onnx::QuantileData ReadQueries(DatabaseState &state, const std::string &x_sql, const std::string &y_sql) {
	std::unique_ptr<onnx::QuantileData> data;
	try {
		state.internal.QuerySelectChunks(x_sql, kFn, [&](duckdb_data_chunk chunk) {
			idx_t columns = duckdb_data_chunk_get_column_count(chunk);
			if (!data) {
				if (columns < 2) {
					throw onnx::OnnxError(kFn + ": the X query selects " + std::to_string(columns) +
					                      " column(s); it must select the row id first and then at least one numeric "
					                      "feature.");
				}
				// One column fewer than selected, since column 0 is the id and not a feature.
				data.reset(new onnx::QuantileData(columns - 1));
			}
			idx_t size = duckdb_data_chunk_get_size(chunk);
			// AddRows makes room for the whole chunk and returns the index of its first row; with
			// 2048 rows already read, row 5 of the next chunk lands at 2053. The id pointer is
			// taken after this call because growing the storage may move it.
			size_t first = data->AddRows(size);
			int64_t *ids = data->Ids() + first;
			// The ids are read before the features: the NULL callback below puts `ids[row]` into
			// the fault so that the message can name the row.
			ReadIds(duckdb_data_chunk_get_vector(chunk, 0), size, ids);
			for (idx_t column = 1; column < columns; column++) {
				size_t feature = column - 1;
				bool numeric = ReadNumbers(
				    duckdb_data_chunk_get_vector(chunk, column), size,
				    [&](idx_t row, double value) { data->SetFeature(first + row, feature, value); },
				    [&](idx_t row) { throw ColumnFault {ColumnFault::Kind::NullFeature, column, ids[row]}; });
				// Checked per chunk, after the column is read; a type that cannot be read has
				// stored nothing.
				if (!numeric) {
					throw ColumnFault {ColumnFault::Kind::NotNumeric, column};
				}
			}
		});
	} catch (const ColumnFault &fault) {
		// Runs after QuerySelectChunks has unwound, so the DESCRIBE is not started on the internal
		// connection in the middle of the X query.
		auto described = DescribeColumn(state, x_sql, fault.column);
		switch (fault.kind) {
		case ColumnFault::Kind::NullFeature:
			throw onnx::OnnxError(onnx::NullFeatureMessage(described.first, fault.id));
		case ColumnFault::Kind::NotNumeric:
			throw onnx::OnnxError(kFn + ": the feature " + described.first + " of the X query is " + described.second +
			                      ", not numeric; the model takes numeric features only.");
		case ColumnFault::Kind::NullId:
			throw onnx::OnnxError(kFn + ": the row id (the first column of the X query) is NULL in a row; every row "
			                            "needs its id.");
		case ColumnFault::Kind::IdOutOfRange:
			throw onnx::OnnxError(kFn + ": a row id (the first column of the X query) does not fit BIGINT.");
		// Here only IdNotInteger is left, as the X reader throws no NullLabel.
		default:
			throw onnx::OnnxError(kFn + ": the first column of the X query must be the integer row id, not " +
			                      described.second + ".");
		}
	}
	if (!data) {
		// No row: the width comes from the query's columns.
		auto rows = DescribeQuery(state, x_sql);
		// A query that cannot be described counts as 0 columns here and ends in the same error as
		// one that selects the id alone. With five described columns the table gets four features
		// and no rows.
		if (rows.size() < 2) {
			throw onnx::OnnxError(kFn + ": the X query selects " + std::to_string(rows.size()) +
			                      " column(s); it must select the row id first and then at least one numeric "
			                      "feature.");
		}
		data.reset(new onnx::QuantileData(rows.size() - 1));
	}
	try {
		state.internal.QuerySelectChunks(y_sql, kFn, [&](duckdb_data_chunk chunk) {
			idx_t columns = duckdb_data_chunk_get_column_count(chunk);
			// The labels are matched to rows by position, so a second column would have no
			// meaning.
			if (columns != 1) {
				throw onnx::OnnxError(kFn + ": the y query selects " + std::to_string(columns) +
				                      " columns; it must select one column, the labels.");
			}
			idx_t size = duckdb_data_chunk_get_size(chunk);
			// The labels are appended in the order the y query returns them, across chunks, which
			// is what ties label n to row n of X.
			bool numeric = ReadNumbers(
			    duckdb_data_chunk_get_vector(chunk, 0), size, [&](idx_t, double value) { data->AddLabel(value); },
			    [&](idx_t) { throw ColumnFault {ColumnFault::Kind::NullLabel, 0}; });
			if (!numeric) {
				throw ColumnFault {ColumnFault::Kind::NotNumeric, 0};
			}
		});
	} catch (const ColumnFault &fault) {
		if (fault.kind == ColumnFault::Kind::NullLabel) {
			throw onnx::OnnxError(kFn + ": the y query returned a NULL label; it must list the labels of the labelled "
			                            "rows only.");
		}
		// The y reader throws just two kinds, so what remains is NotNumeric.
		throw onnx::OnnxError(kFn + ": the labels of the y query are " + DescribeColumn(state, y_sql, 0).second +
		                      ", not numeric; quantile regression needs a numeric target.");
	}
	return std::move(*data);
}

// What binding records: the arguments and the runtime setting. Binding declares the fixed result
// columns only; the queries and the model run once per execution, in the scan's initialisation, so
// a statement that is bound more than once (a prepared or relational statement) runs the model once.
struct QuantileBindData {
	// Shared ownership keeps the database state alive for as long as a bound statement exists.
	std::shared_ptr<DatabaseState> state;
	std::string library_path;
	std::string model_path;
	std::string x_sql;
	std::string y_sql;
};

// One execution's output: the model's full result and the index of the next row to emit. The scan
// advances `next` without a lock, relying on DuckDB's default of one thread per table function;
// raising that limit would need a shared cursor.
struct QuantileScanState {
	onnx::QuantileResult result;
	size_t next = 0;
};

void QuantileBind(duckdb_bind_info info) {
	// The state comes from the extra info attached in RegisterOnnxQuantileFunction.
	auto state = TableStateOf(info);
	duckdb_logical_type id_type = duckdb_create_logical_type(DUCKDB_TYPE_BIGINT);
	duckdb_logical_type double_type = duckdb_create_logical_type(DUCKDB_TYPE_DOUBLE);
	duckdb_logical_type list_type = duckdb_create_list_type(double_type);
	duckdb_bind_add_result_column(info, "id", id_type);
	duckdb_bind_add_result_column(info, "quantiles", list_type);
	// The bind info keeps its own copy of the column types, so these handles are freed whether or
	// not the arguments turn out valid.
	duckdb_destroy_logical_type(&id_type);
	duckdb_destroy_logical_type(&double_type);
	duckdb_destroy_logical_type(&list_type);
	try {
		std::unique_ptr<QuantileBindData> bind_data(new QuantileBindData());
		bind_data->state = state;
		bind_data->model_path = TextArgument(info, 0, "model path");
		bind_data->x_sql = TextArgument(info, 1, "X query");
		bind_data->y_sql = TextArgument(info, 2, "y query");
		bind_data->library_path = LibraryPathOf(info);
		// `release()` hands the object to DuckDB, which frees it through the given deleter.
		// Nothing after this line may use it.
		duckdb_bind_set_bind_data(info, bind_data.release(), sovra_shared::DeleteBoxed<QuantileBindData>);
	} catch (const std::exception &error) {
		duckdb_bind_set_error(info, error.what());
	}
}

void QuantileInit(duckdb_init_info info) {
	// Const because the bind data is shared by the executions of a statement; what changes during
	// a scan belongs in QuantileScanState.
	auto bind_data = static_cast<const QuantileBindData *>(duckdb_init_get_bind_data(info));
	try {
		// The runtime and the file first: they fail before any query runs.
		onnx::QuantileModel model(bind_data->library_path, bind_data->model_path);
		onnx::QuantileData data = ReadQueries(*bind_data->state, bind_data->x_sql, bind_data->y_sql);
		std::unique_ptr<QuantileScanState> scan(new QuantileScanState());
		// The result is kept by value in the scan state, so the model and the input table can be
		// dropped when this function returns.
		scan->result = model.Run(data);
		duckdb_init_set_init_data(info, scan.release(), sovra_shared::DeleteBoxed<QuantileScanState>);
	} catch (const std::exception &error) {
		duckdb_init_set_error(info, error.what());
	}
}

// Emits up to one vector of rows per call and finishes by emitting none. With 5000 results and a
// vector size of 2048 the calls give 2048, 2048, 904 and then 0 rows.
void QuantileFn(duckdb_function_info info, duckdb_data_chunk output) {
	auto data = static_cast<QuantileScanState *>(duckdb_function_get_init_data(info));
	const onnx::QuantileResult &result = data->result;
	duckdb_vector ids = duckdb_data_chunk_get_vector(output, 0);
	duckdb_vector lists = duckdb_data_chunk_get_vector(output, 1);
	idx_t count = std::min<idx_t>(duckdb_vector_size(), result.ids.size() - data->next);
	idx_t width = static_cast<idx_t>(result.width);
	// The child vector needs room for the flattened lists before its data pointer is taken,
	// because reserving can reallocate it.
	if (duckdb_list_vector_reserve(lists, count * width) == DuckDBError) {
		duckdb_function_set_error(info, (kFn + ": could not allocate the quantile lists.").c_str());
		return;
	}
	auto id_data = static_cast<int64_t *>(duckdb_vector_get_data(ids));
	auto entries = static_cast<duckdb_list_entry *>(duckdb_vector_get_data(lists));
	auto values = static_cast<double *>(duckdb_vector_get_data(duckdb_list_vector_get_child(lists)));
	// `values` holds `width` numbers per row, row after row, in the order of `ids`; this is the
	// first number of row `next`.
	const float *source = result.values.data() + data->next * width;
	std::memcpy(id_data, result.ids.data() + data->next, count * sizeof(int64_t));
	for (idx_t row = 0; row < count; row++) {
		// Offsets count child elements from the start of this output chunk, not of the whole
		// result: with a width of 9, row 2 starts at 18 in each chunk.
		entries[row].offset = row * width;
		entries[row].length = width;
	}
	// Copied one at a time because the model's floats are widened to the DOUBLE the column
	// declares; the ids above already match and go in one block.
	for (idx_t i = 0; i < count * width; i++) {
		values[i] = source[i];
	}
	// The child's size is separate from the chunk's row count, and DuckDB does not derive it from
	// the entries.
	duckdb_list_vector_set_size(lists, count * width);
	data->next += count;
	duckdb_data_chunk_set_size(output, count);
}

} // namespace

// Called with the connection to register on; throws if DuckDB refuses the function.
void RegisterOnnxQuantileFunction(duckdb_connection connection, const std::shared_ptr<DatabaseState> &state) {
	duckdb_table_function function = duckdb_create_table_function();
	duckdb_table_function_set_name(function, onnx::kQuantileFunction);
	for (int i = 0; i < 3; i++) {
		duckdb_logical_type logical = duckdb_create_logical_type(DUCKDB_TYPE_VARCHAR);
		duckdb_table_function_add_parameter(function, logical);
		duckdb_destroy_logical_type(&logical);
	}
	// The function owns a heap copy of the shared pointer, freed by DeleteState, so the state
	// outlives the caller's own reference.
	duckdb_table_function_set_extra_info(function, new std::shared_ptr<DatabaseState>(state), DeleteState);
	duckdb_table_function_set_bind(function, QuantileBind);
	duckdb_table_function_set_init(function, QuantileInit);
	duckdb_table_function_set_function(function, QuantileFn);
	auto result = duckdb_register_table_function(connection, function);
	// Registration copies the definition, so the handle is destroyed on success and on failure
	// alike.
	duckdb_destroy_table_function(&function);
	if (result == DuckDBError) {
		throw std::runtime_error("sovra: could not register the function " + kFn + ".");
	}
}

} // namespace sovra
