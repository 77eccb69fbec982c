// sovra_graph_algorithm(algorithm, settings, node query, edge query, first node set, second node set):
// the table function that the compiler emits for a graph algorithm call.
//
// At bind it runs the node and edge queries (and the node-set queries, when not empty) on the
// extension's own connection -- committed data only -- builds the graph in the core, runs the
// algorithm and keeps the rows; the scan emits them. Node columns hold the node key as text.
#include "capi.hpp"
#include "database_state.hpp"
#include "graph/graph_algorithms.hpp"

#include <algorithm>
#include <charconv>
#include <cstdlib>


namespace sovra {

namespace {

constexpr const char *FUNCTION = "sovra_graph_algorithm";

struct GraphScan {
	std::unique_ptr<graph::Graph> graph;
	graph::Result result;
	size_t next = 0;
};

void DeleteScan(void *data) {
	delete static_cast<GraphScan *>(data);
}

std::string TextParameter(duckdb_bind_info info, idx_t index) {
	duckdb_value value = duckdb_bind_get_parameter(info, index);
	if (!value || duckdb_is_null_value(value)) {
		if (value) {
			duckdb_destroy_value(&value);
		}
		throw graph::GraphError(std::string(FUNCTION) + ": argument " + std::to_string(index + 1) +
		                        " is NULL; every argument is a text ('' for none).");
	}
	char *text = duckdb_get_varchar(value);
	std::string out = text ? text : "";
	duckdb_free(text);
	duckdb_destroy_value(&value);
	return out;
}

// "directed=1;weighted=0;aggregator=;full=0"
std::map<std::string, std::string> ReadSettings(const std::string &text) {
	std::map<std::string, std::string> settings;
	size_t at = 0;
	while (at <= text.size() && !text.empty()) {
		size_t end = text.find(';', at);
		std::string part = text.substr(at, end == std::string::npos ? std::string::npos : end - at);
		size_t eq = part.find('=');
		if (eq == std::string::npos) {
			throw graph::GraphError(std::string(FUNCTION) + ": the settings \"" + text +
			                        "\" are not of the form key=value;key=value.");
		}
		settings[part.substr(0, eq)] = part.substr(eq + 1);
		if (end == std::string::npos) {
			break;
		}
		at = end + 1;
	}
	for (const char *key : {"directed", "weighted", "aggregator", "full"}) {
		if (!settings.count(key)) {
			throw graph::GraphError(std::string(FUNCTION) + ": the settings \"" + text + "\" lack \"" + key + "\".");
		}
	}
	for (auto &entry : settings) {
		static const char *const KNOWN[] = {"directed", "weighted", "aggregator", "full"};
		const auto &numeric = graph::NumericParameters();
		if (std::find_if(std::begin(KNOWN), std::end(KNOWN), [&](const char *k) { return entry.first == k; }) ==
		        std::end(KNOWN) &&
		    std::find_if(numeric.begin(), numeric.end(), [&](const char *k) { return entry.first == k; }) ==
		        numeric.end()) {
			throw graph::GraphError(std::string(FUNCTION) + ": the setting \"" + entry.first + "\" is not known.");
		}
	}
	for (const char *flag : {"directed", "weighted", "full"}) {
		if (settings[flag] != "0" && settings[flag] != "1") {
			throw graph::GraphError(std::string(FUNCTION) + ": the setting " + flag + "=" + settings[flag] +
			                        " is not 0 or 1.");
		}
	}
	return settings;
}

const char *TypeName(duckdb_type type) {
	switch (type) {
	case DUCKDB_TYPE_BOOLEAN: return "BOOLEAN";
	case DUCKDB_TYPE_TINYINT: return "TINYINT";
	case DUCKDB_TYPE_SMALLINT: return "SMALLINT";
	case DUCKDB_TYPE_INTEGER: return "INTEGER";
	case DUCKDB_TYPE_BIGINT: return "BIGINT";
	case DUCKDB_TYPE_UTINYINT: return "UTINYINT";
	case DUCKDB_TYPE_USMALLINT: return "USMALLINT";
	case DUCKDB_TYPE_UINTEGER: return "UINTEGER";
	case DUCKDB_TYPE_UBIGINT: return "UBIGINT";
	case DUCKDB_TYPE_HUGEINT: return "HUGEINT";
	case DUCKDB_TYPE_UHUGEINT: return "UHUGEINT";
	case DUCKDB_TYPE_FLOAT: return "FLOAT";
	case DUCKDB_TYPE_DOUBLE: return "DOUBLE";
	case DUCKDB_TYPE_DECIMAL: return "DECIMAL";
	case DUCKDB_TYPE_VARCHAR: return "VARCHAR";
	case DUCKDB_TYPE_BLOB: return "BLOB";
	case DUCKDB_TYPE_DATE: return "DATE";
	case DUCKDB_TYPE_TIMESTAMP: return "TIMESTAMP";
	case DUCKDB_TYPE_UUID: return "UUID";
	case DUCKDB_TYPE_LIST: return "a LIST";
	case DUCKDB_TYPE_STRUCT: return "a STRUCT";
	case DUCKDB_TYPE_SQLNULL: return "NULL";
	default: return "a type other than text or number";
	}
}

// One column of a result chunk, read by its DuckDB type: node keys are text or integers (an
// integer key reads as its decimal text, as CAST(k AS VARCHAR) writes it); weights are numbers.
class TypedColumn {
public:
	TypedColumn(duckdb_data_chunk chunk, idx_t column, const char *what) : what_(what) {
		vector_ = duckdb_data_chunk_get_vector(chunk, column);
		duckdb_logical_type logical = duckdb_vector_get_column_type(vector_);
		type_ = duckdb_get_type_id(logical);
		if (type_ == DUCKDB_TYPE_DECIMAL) {
			decimal_storage_ = duckdb_decimal_internal_type(logical);
			uint8_t scale = duckdb_decimal_scale(logical);
			decimal_divisor_ = 1.0;
			for (uint8_t digit = 0; digit < scale; digit++) {
				decimal_divisor_ *= 10.0;
			}
		}
		duckdb_destroy_logical_type(&logical);
		data_ = duckdb_vector_get_data(vector_);
		validity_ = duckdb_vector_get_validity(vector_);
	}

	bool Valid(idx_t row) const {
		return type_ != DUCKDB_TYPE_SQLNULL && (!validity_ || duckdb_validity_row_is_valid(validity_, row));
	}

	// The key text of a valid row.
	std::string Key(idx_t row) const {
		switch (type_) {
		case DUCKDB_TYPE_VARCHAR: {
			auto &cell = static_cast<duckdb_string_t *>(data_)[row];
			return std::string(duckdb_string_t_data(&cell), duckdb_string_t_length(cell));
		}
		case DUCKDB_TYPE_TINYINT: return std::to_string(static_cast<const int8_t *>(data_)[row]);
		case DUCKDB_TYPE_SMALLINT: return std::to_string(static_cast<const int16_t *>(data_)[row]);
		case DUCKDB_TYPE_INTEGER: return std::to_string(static_cast<const int32_t *>(data_)[row]);
		case DUCKDB_TYPE_BIGINT: return std::to_string(static_cast<const int64_t *>(data_)[row]);
		case DUCKDB_TYPE_UTINYINT: return std::to_string(static_cast<const uint8_t *>(data_)[row]);
		case DUCKDB_TYPE_USMALLINT: return std::to_string(static_cast<const uint16_t *>(data_)[row]);
		case DUCKDB_TYPE_UINTEGER: return std::to_string(static_cast<const uint32_t *>(data_)[row]);
		case DUCKDB_TYPE_UBIGINT: return std::to_string(static_cast<const uint64_t *>(data_)[row]);
		default:
			throw graph::GraphError(std::string(FUNCTION) + ": " + what_ + " is of type " + TypeName(type_) +
			                        "; node keys must be text or integers: cast it (CAST(... AS VARCHAR)).");
		}
	}

	// The key text of a valid row without copying text keys; integer keys are written into `buffer`.
	std::string_view KeyView(idx_t row, char (&buffer)[24]) const {
		if (type_ == DUCKDB_TYPE_VARCHAR) {
			auto &cell = static_cast<duckdb_string_t *>(data_)[row];
			return std::string_view(duckdb_string_t_data(&cell), duckdb_string_t_length(cell));
		}
		auto written = [&](std::to_chars_result result) {
			return std::string_view(buffer, static_cast<size_t>(result.ptr - buffer));
		};
		char *end = buffer + sizeof(buffer);
		switch (type_) {
		case DUCKDB_TYPE_TINYINT: return written(std::to_chars(buffer, end, static_cast<const int8_t *>(data_)[row]));
		case DUCKDB_TYPE_SMALLINT: return written(std::to_chars(buffer, end, static_cast<const int16_t *>(data_)[row]));
		case DUCKDB_TYPE_INTEGER: return written(std::to_chars(buffer, end, static_cast<const int32_t *>(data_)[row]));
		case DUCKDB_TYPE_BIGINT: return written(std::to_chars(buffer, end, static_cast<const int64_t *>(data_)[row]));
		case DUCKDB_TYPE_UTINYINT: return written(std::to_chars(buffer, end, static_cast<const uint8_t *>(data_)[row]));
		case DUCKDB_TYPE_USMALLINT:
			return written(std::to_chars(buffer, end, static_cast<const uint16_t *>(data_)[row]));
		case DUCKDB_TYPE_UINTEGER: return written(std::to_chars(buffer, end, static_cast<const uint32_t *>(data_)[row]));
		case DUCKDB_TYPE_UBIGINT: return written(std::to_chars(buffer, end, static_cast<const uint64_t *>(data_)[row]));
		default:
			Key(row);  // refuses the type
			return {};
		}
	}

	// Refuses a key column of a type Key() cannot read, before any row is read.
	void CheckKey() const {
		switch (type_) {
		case DUCKDB_TYPE_VARCHAR: case DUCKDB_TYPE_TINYINT: case DUCKDB_TYPE_SMALLINT: case DUCKDB_TYPE_INTEGER:
		case DUCKDB_TYPE_BIGINT: case DUCKDB_TYPE_UTINYINT: case DUCKDB_TYPE_USMALLINT: case DUCKDB_TYPE_UINTEGER:
		case DUCKDB_TYPE_UBIGINT: case DUCKDB_TYPE_SQLNULL:
			return;
		default:
			Key(0);
		}
	}

	// The number of a valid row.
	double Number(idx_t row) const {
		switch (type_) {
		case DUCKDB_TYPE_TINYINT: return static_cast<const int8_t *>(data_)[row];
		case DUCKDB_TYPE_SMALLINT: return static_cast<const int16_t *>(data_)[row];
		case DUCKDB_TYPE_INTEGER: return static_cast<const int32_t *>(data_)[row];
		case DUCKDB_TYPE_BIGINT: return static_cast<double>(static_cast<const int64_t *>(data_)[row]);
		case DUCKDB_TYPE_UTINYINT: return static_cast<const uint8_t *>(data_)[row];
		case DUCKDB_TYPE_USMALLINT: return static_cast<const uint16_t *>(data_)[row];
		case DUCKDB_TYPE_UINTEGER: return static_cast<const uint32_t *>(data_)[row];
		case DUCKDB_TYPE_UBIGINT: return static_cast<double>(static_cast<const uint64_t *>(data_)[row]);
		case DUCKDB_TYPE_HUGEINT: return Huge(static_cast<const duckdb_hugeint *>(data_)[row]);
		case DUCKDB_TYPE_FLOAT: return static_cast<const float *>(data_)[row];
		case DUCKDB_TYPE_DOUBLE: return static_cast<const double *>(data_)[row];
		case DUCKDB_TYPE_DECIMAL:
			switch (decimal_storage_) {
			case DUCKDB_TYPE_SMALLINT: return static_cast<const int16_t *>(data_)[row] / decimal_divisor_;
			case DUCKDB_TYPE_INTEGER: return static_cast<const int32_t *>(data_)[row] / decimal_divisor_;
			case DUCKDB_TYPE_BIGINT:
				return static_cast<double>(static_cast<const int64_t *>(data_)[row]) / decimal_divisor_;
			case DUCKDB_TYPE_HUGEINT: return Huge(static_cast<const duckdb_hugeint *>(data_)[row]) / decimal_divisor_;
			default: break;
			}
			break;
		default:
			break;
		}
		throw graph::GraphError(std::string(FUNCTION) + ": " + what_ + " is of type " + TypeName(type_) +
		                        "; weights must be numbers: cast it (CAST(... AS DOUBLE)).");
	}

	void CheckNumber() const {
		if (type_ != DUCKDB_TYPE_SQLNULL) {
			switch (type_) {
			case DUCKDB_TYPE_VARCHAR: case DUCKDB_TYPE_BOOLEAN: case DUCKDB_TYPE_BLOB:
				Number(0);
				return;
			default:
				break;
			}
			if (type_ == DUCKDB_TYPE_DECIMAL || type_ == DUCKDB_TYPE_HUGEINT || type_ == DUCKDB_TYPE_FLOAT ||
			    type_ == DUCKDB_TYPE_DOUBLE || (type_ >= DUCKDB_TYPE_TINYINT && type_ <= DUCKDB_TYPE_UBIGINT)) {
				return;
			}
			Number(0);
		}
	}

private:
	static double Huge(const duckdb_hugeint &value) {
		return static_cast<double>(value.upper) * 18446744073709551616.0 + static_cast<double>(value.lower);
	}

	const char *what_;
	duckdb_vector vector_;
	duckdb_type type_;
	duckdb_type decimal_storage_ = DUCKDB_TYPE_INVALID;
	double decimal_divisor_ = 1.0;
	void *data_;
	uint64_t *validity_;
};

std::optional<std::vector<int32_t>> NodeSet(DatabaseState &state, const graph::Graph &g, const std::string &sql) {
	if (sql.empty()) {
		return std::nullopt;
	}
	std::vector<int32_t> nodes;
	state.internal.QuerySelectChunks(sql, FUNCTION, [&](duckdb_data_chunk chunk) {
		if (duckdb_data_chunk_get_column_count(chunk) < 1) {
			return;
		}
		TypedColumn key(chunk, 0, "a node-set query's key column");
		key.CheckKey();
		idx_t size = duckdb_data_chunk_get_size(chunk);
		for (idx_t row = 0; row < size; row++) {
			if (!key.Valid(row)) {
				continue;
			}
			int32_t node = g.Find(key.Key(row));
			if (node >= 0) {
				nodes.push_back(node);
			}
		}
	});
	return nodes;
}

duckdb_type ColumnType(graph::ColumnKind kind) {
	switch (kind) {
	case graph::ColumnKind::NODE:
		return DUCKDB_TYPE_VARCHAR;
	case graph::ColumnKind::INTEGER:
		return DUCKDB_TYPE_BIGINT;
	case graph::ColumnKind::FLOAT:
		return DUCKDB_TYPE_DOUBLE;
	case graph::ColumnKind::BOOLEAN:
		return DUCKDB_TYPE_BOOLEAN;
	}
	return DUCKDB_TYPE_VARCHAR;
}

void GraphBind(duckdb_bind_info info) {
	try {
		// Ctrl-C (sovra_interrupt()) stops the algorithm; the statements below that read the graph
		// are stopped by it as well.
		graph::InterruptWatch watch;
		auto state = *static_cast<std::shared_ptr<DatabaseState> *>(duckdb_bind_get_extra_info(info));
		std::string algorithm = TextParameter(info, 0);
		const graph::AlgorithmInfo *algo = graph::FindAlgorithm(algorithm);
		if (!algo) {
			throw graph::GraphError(std::string(FUNCTION) + ": there is no graph algorithm named \"" + algorithm + "\".");
		}
		auto settings = ReadSettings(TextParameter(info, 1));
		std::string node_sql = TextParameter(info, 2);
		std::string edge_sql = TextParameter(info, 3);
		std::string first_sql = TextParameter(info, 4);
		std::string second_sql = TextParameter(info, 5);
		for (auto &column : algo->columns) {
			duckdb_logical_type type = duckdb_create_logical_type(ColumnType(column.second));
			duckdb_bind_add_result_column(info, column.first, type);
			duckdb_destroy_logical_type(&type);
		}
		graph::GraphSettings graph_settings;
		graph_settings.directed = settings["directed"] == "1";
		graph_settings.weighted = settings["weighted"] == "1";
		graph_settings.aggregator = graph::ReadAggregator(settings["aggregator"]);
		std::vector<std::string> keys;
		state->internal.QuerySelectChunks(node_sql, FUNCTION, [&](duckdb_data_chunk chunk) {
			if (duckdb_data_chunk_get_column_count(chunk) != 1) {
				throw graph::GraphError(std::string(FUNCTION) + ": the node query must give one key per row.");
			}
			TypedColumn key(chunk, 0, "the node query's key column");
			key.CheckKey();
			idx_t size = duckdb_data_chunk_get_size(chunk);
			for (idx_t row = 0; row < size; row++) {
				if (!key.Valid(row)) {
					throw graph::GraphError(std::string(FUNCTION) + ": the node query gave a NULL key.");
				}
				keys.push_back(key.Key(row));
			}
		});
		auto scan = std::make_unique<GraphScan>();
		scan->graph = std::make_unique<graph::Graph>(std::move(keys), graph_settings);
		graph::Graph &graph_data = *scan->graph;
		state->internal.QuerySelectChunks(edge_sql, FUNCTION, [&](duckdb_data_chunk chunk) {
			if (duckdb_data_chunk_get_column_count(chunk) != 3) {
				throw graph::GraphError(std::string(FUNCTION) +
				                        ": the edge query must give (source key, destination key, weight) per row.");
			}
			TypedColumn src(chunk, 0, "the edge query's source column");
			TypedColumn dst(chunk, 1, "the edge query's destination column");
			TypedColumn weight(chunk, 2, "the edge query's weight column");
			src.CheckKey();
			dst.CheckKey();
			weight.CheckNumber();
			idx_t size = duckdb_data_chunk_get_size(chunk);
			char src_buffer[24];
			char dst_buffer[24];
			for (idx_t row = 0; row < size; row++) {
				if (!src.Valid(row) || !dst.Valid(row)) {
					throw graph::GraphError(std::string(FUNCTION) + ": the edge query gave a NULL end.");
				}
				std::optional<double> w;
				if (weight.Valid(row)) {
					w = weight.Number(row);
				}
				graph_data.AddEdge(src.KeyView(row, src_buffer), dst.KeyView(row, dst_buffer), w);
			}
		});
		graph_data.Finish();
		graph::CheckInterrupt();
		graph::AlgorithmRequest request;
		request.algorithm = algorithm;
		request.full = settings["full"] == "1";
		for (const char *key : graph::NumericParameters()) {
			auto found = settings.find(key);
			if (found == settings.end()) {
				continue;
			}
			char *end = nullptr;
			double value = std::strtod(found->second.c_str(), &end);
			if (found->second.empty() || *end != '\0') {
				throw graph::GraphError(std::string(FUNCTION) + ": the setting " + key + "=" + found->second +
				                        " is not a number.");
			}
			request.params[key] = value;
		}
		request.first = NodeSet(*state, *scan->graph, first_sql);
		request.second = NodeSet(*state, *scan->graph, second_sql);
		scan->result = graph::RunAlgorithm(*scan->graph, request);
		duckdb_bind_set_bind_data(info, scan.release(), DeleteScan);
	} catch (const std::exception &error) {
		duckdb_bind_set_error(info, error.what());
	}
}

void GraphInit(duckdb_init_info info) {
}

void GraphScanFn(duckdb_function_info info, duckdb_data_chunk output) {
	auto scan = static_cast<GraphScan *>(duckdb_function_get_bind_data(info));
	idx_t capacity = duckdb_vector_size();
	size_t total = scan->result.RowCount();
	size_t count = std::min<size_t>(capacity, total - std::min(total, scan->next));
	for (size_t column_idx = 0; column_idx < scan->result.columns.size(); column_idx++) {
		const graph::ResultColumn &column = scan->result.columns[column_idx];
		duckdb_vector vector = duckdb_data_chunk_get_vector(output, column_idx);
		for (size_t row = 0; row < count; row++) {
			size_t at = scan->next + row;
			switch (column.kind) {
			case graph::ColumnKind::NODE:
				SetText(vector, row, scan->graph->Key(static_cast<int32_t>(column.ints[at])));
				break;
			case graph::ColumnKind::INTEGER:
				static_cast<int64_t *>(duckdb_vector_get_data(vector))[row] = column.ints[at];
				break;
			case graph::ColumnKind::BOOLEAN:
				static_cast<bool *>(duckdb_vector_get_data(vector))[row] = column.ints[at] != 0;
				break;
			case graph::ColumnKind::FLOAT:
				static_cast<double *>(duckdb_vector_get_data(vector))[row] = column.reals[at];
				break;
			}
		}
	}
	scan->next += count;
	duckdb_data_chunk_set_size(output, count);
}

} // namespace

void RegisterGraphFunctions(duckdb_connection connection, const std::shared_ptr<DatabaseState> &state) {
	duckdb_table_function function = duckdb_create_table_function();
	duckdb_table_function_set_name(function, FUNCTION);
	duckdb_logical_type varchar = duckdb_create_logical_type(DUCKDB_TYPE_VARCHAR);
	for (int param_idx = 0; param_idx < 6; param_idx++) {
		duckdb_table_function_add_parameter(function, varchar);
	}
	duckdb_destroy_logical_type(&varchar);
	duckdb_table_function_set_extra_info(function, new std::shared_ptr<DatabaseState>(state), DeleteState);
	duckdb_table_function_set_bind(function, GraphBind);
	duckdb_table_function_set_init(function, GraphInit);
	duckdb_table_function_set_function(function, GraphScanFn);
	auto result = duckdb_register_table_function(connection, function);
	duckdb_destroy_table_function(&function);
	if (result == DuckDBError) {
		throw std::runtime_error("sovra: could not register the function sovra_graph_algorithm.");
	}
}

} // namespace sovra
