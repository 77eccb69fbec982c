// sovra_graph_algorithm(algorithm, settings, node query, edge query, first node set, second node set):
// the table function that the compiler emits for a graph algorithm call.
//
// At bind it runs the node and edge queries (and the node-set queries, when not empty) on the
// extension's own connection -- committed data only -- builds the graph in the core, runs the
// algorithm and keeps the rows; the scan emits them. Node columns hold the node key in its own type:
// text, an integer type, or (for calls that the compiler wrote, settings "keys=any") any fixed-width type.
//
// A call whose settings carry a "stamp=<text>" keeps the graph it built in the database's graph cache, and
// reuses a graph read with the same queries at the same stamp text: a call at another stamp reads its graph
// again (how a caller by hand says that it wrote). A graph kept at the same stamp, its answers and the node
// sets read for it rest on the database's data version (data_version.hpp): what moved it since they were
// read (any writer's change the package found, the rules' own writes, announced writes) has them read again
// or follow the writes. The package's connection proxy tells the data version of every write before each
// statement of graph calls and states one stamp that never changes, so its calls rest on the version
// alone. A call without a stamp (or with an empty one) keeps nothing.
#include "capi.hpp"
#include "database_state.hpp"
#include "graph_algorithms.hpp"
#include "graph_call_text.hpp"
#include "graph_edge_rows.hpp"
#include "graph_follow.hpp"
#include "sql_text.hpp"

#include <algorithm>
#include <chrono>
#include <functional>
#include <optional>
#include <cmath>
#include <map>
#include <mutex>
#include <cstring>


namespace sovra {

namespace {

constexpr const char *FUNCTION = "sovra_graph_algorithm";

using graph::JoinQuery;
using graph::Lower;
using graph::ReadJoinQuery;
using graph::ReadSettings;

// How node keys are held and written back.
enum class KeyMode { TEXT, INTEGER, BYTES };

// A built graph with the type of its node keys; shared between calls through the graph cache.
struct LoadedGraph : graph::KeptGraph {
	KeyMode mode = KeyMode::TEXT;
	duckdb_type type = DUCKDB_TYPE_VARCHAR;
	size_t width = 0;  // BYTES: bytes per key
	duckdb_logical_type logical = nullptr;
	// Owns `logical`; shared with the graphs made from this one by following writes.
	std::shared_ptr<_duckdb_logical_type> logical_owner;

	void Own(duckdb_logical_type type) {
		logical = type;
		logical_owner = std::shared_ptr<_duckdb_logical_type>(type, [](duckdb_logical_type owned) {
			duckdb_destroy_logical_type(&owned);
		});
	}
};

struct GraphScan {
	std::shared_ptr<const LoadedGraph> loaded;
	std::shared_ptr<const graph::Result> result;
	size_t next = 0;
	// sovra_graph_answer_since: the answer's number (0 when it is not kept), and the rows to hand over when
	// not the whole answer.
	uint64_t serial = 0;
	bool whole = true;
	std::vector<int32_t> rows;
};

// The text argument `index` of a call whose first `skipped` arguments are not texts (they are not counted).
std::string TextParameter(duckdb_bind_info info, idx_t index, idx_t skipped = 0) {
	auto text = TakeText(duckdb_bind_get_parameter(info, index + skipped));
	if (!text) {
		throw graph::GraphError(std::string(FUNCTION) + ": argument " + std::to_string(index + 1) +
		                        " is NULL; every argument is a text ('' for none).");
	}
	return *text;
}


bool IsInteger(duckdb_type type) {
	return IsIntegerType(type);
}

// Bytes per value of a fixed-width type other than the integers; 0 for any other type.
size_t FixedWidth(duckdb_logical_type logical) {
	duckdb_type type = duckdb_get_type_id(logical);
	switch (type) {
	case DUCKDB_TYPE_BOOLEAN: return 1;
	case DUCKDB_TYPE_FLOAT: case DUCKDB_TYPE_DATE: return 4;
	case DUCKDB_TYPE_DOUBLE: case DUCKDB_TYPE_TIME: case DUCKDB_TYPE_TIMESTAMP: case DUCKDB_TYPE_TIMESTAMP_S:
	case DUCKDB_TYPE_TIMESTAMP_MS: case DUCKDB_TYPE_TIMESTAMP_NS: case DUCKDB_TYPE_TIMESTAMP_TZ: case DUCKDB_TYPE_TIME_TZ:
		return 8;
	case DUCKDB_TYPE_HUGEINT: case DUCKDB_TYPE_UHUGEINT: case DUCKDB_TYPE_UUID: case DUCKDB_TYPE_INTERVAL: return 16;
	case DUCKDB_TYPE_DECIMAL:
		switch (duckdb_decimal_internal_type(logical)) {
		case DUCKDB_TYPE_SMALLINT: return 2;
		case DUCKDB_TYPE_INTEGER: return 4;
		case DUCKDB_TYPE_BIGINT: return 8;
		case DUCKDB_TYPE_HUGEINT: return 16;
		default: return 0;
		}
	case DUCKDB_TYPE_ENUM:
		switch (duckdb_enum_internal_type(logical)) {
		case DUCKDB_TYPE_UTINYINT: return 1;
		case DUCKDB_TYPE_USMALLINT: return 2;
		case DUCKDB_TYPE_UINTEGER: return 4;
		default: return 0;
		}
	default:
		return 0;
	}
}

// Whether two fixed-width types hold the same values in the same bytes (decimals of one scale, enums of one
// dictionary).
bool SameType(duckdb_logical_type a, duckdb_logical_type b) {
	duckdb_type type = duckdb_get_type_id(a);
	if (type != duckdb_get_type_id(b) || FixedWidth(a) != FixedWidth(b)) {
		return false;
	}
	if (type == DUCKDB_TYPE_DECIMAL) {
		return duckdb_decimal_scale(a) == duckdb_decimal_scale(b);
	}
	if (type == DUCKDB_TYPE_ENUM) {
		uint32_t size = duckdb_enum_dictionary_size(a);
		if (size != duckdb_enum_dictionary_size(b)) {
			return false;
		}
		for (uint32_t at = 0; at < size; at++) {
			char *left = duckdb_enum_dictionary_value(a, at);
			char *right = duckdb_enum_dictionary_value(b, at);
			bool same = std::strcmp(left, right) == 0;
			duckdb_free(left);
			duckdb_free(right);
			if (!same) {
				return false;
			}
		}
	}
	return true;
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
	TypedColumn(duckdb_data_chunk chunk, idx_t column, const char *what, duckdb_logical_type keys_type = nullptr)
	    : what_(what), cells_(CellsOf(duckdb_data_chunk_get_vector(chunk, column))) {
		if (keys_type != nullptr) {
			duckdb_logical_type logical = duckdb_vector_get_column_type(duckdb_data_chunk_get_vector(chunk, column));
			same_as_keys_ = SameType(logical, keys_type);
			duckdb_destroy_logical_type(&logical);
		}
		data_ = duckdb_vector_get_data(duckdb_data_chunk_get_vector(chunk, column));
	}

	// Whether the column has exactly the type given to the constructor as the node keys' type.
	bool SameAsKeys() const {
		return same_as_keys_;
	}

	bool Valid(idx_t row) const {
		return cells_.Valid(row);
	}

	duckdb_type Type() const {
		return cells_.Type();
	}

	// The value of a valid row of an integer column (an unsigned 64-bit value keeps its bits).
	int64_t Integer(idx_t row) const {
		return cells_.Integer(row);
	}

	// The bytes of a valid row of a fixed-width column, `width` bytes each.
	std::string_view Bytes(idx_t row, size_t width) const {
		return std::string_view(static_cast<const char *>(data_) + row * width, width);
	}

	// The bytes of a valid row of a text or blob column.
	std::string_view Text(idx_t row) const {
		return cells_.Text(row);
	}

	// The key text of a valid row.
	std::string Key(idx_t row) const {
		char buffer[24];
		return std::string(KeyView(row, buffer));
	}

	// The key text of a valid row without copying text keys; integer keys are written into `buffer`.
	std::string_view KeyView(idx_t row, char (&buffer)[24]) const {
		if (Type() == DUCKDB_TYPE_VARCHAR) {
			return cells_.Text(row);
		}
		auto text = cells_.IntegerText(row, buffer);
		if (text.empty()) {
			RefuseKey();  // not an integer (an integer's text is never empty)
		}
		return text;
	}

	// Refuses a key column of a type Key() cannot read, before any row is read.
	void CheckKey() const {
		if (Type() != DUCKDB_TYPE_VARCHAR && Type() != DUCKDB_TYPE_SQLNULL && !IsInteger(Type())) {
			RefuseKey();
		}
	}

	// The number of a valid row.
	double Number(idx_t row) const {
		auto number = cells_.Number(row);
		if (!number) {
			RefuseNumber();
		}
		return *number;
	}

	void CheckNumber() const {
		if (Type() != DUCKDB_TYPE_SQLNULL && Type() != DUCKDB_TYPE_DECIMAL && !cells_.IsNumber()) {
			RefuseNumber();
		}
	}

private:
	[[noreturn]] void RefuseKey() const {
		throw graph::GraphError(std::string(FUNCTION) + ": " + what_ + " is of type " + TypeName(Type()) +
		                        "; node keys must be text or integers: cast it (CAST(... AS VARCHAR)).");
	}
	[[noreturn]] void RefuseNumber() const {
		throw graph::GraphError(std::string(FUNCTION) + ": " + what_ + " is of type " + TypeName(Type()) +
		                        "; weights must be numbers: cast it (CAST(... AS DOUBLE)).");
	}

	const char *what_;
	VectorCells cells_;
	bool same_as_keys_ = false;
	void *data_;
};

// Looks the key of a valid row up among the nodes; -1 when it names no node. Integer keys and text keys
// meet through the integer's decimal text; keys of other types meet keys of the same type only.
class EndReader {
public:
	EndReader(const LoadedGraph &loaded, const TypedColumn &column, const char *what) : loaded_(loaded), column_(column) {
		duckdb_type type = column.Type();
		if (type == DUCKDB_TYPE_SQLNULL) {
			return;
		}
		if (loaded.mode == KeyMode::BYTES) {
			if (!column.SameAsKeys()) {
				throw graph::GraphError(std::string(FUNCTION) + ": " + what + " is of type " + TypeName(type) +
				                        " while the node keys are of type " + TypeName(loaded.type) +
				                        "; give it the node keys' type.");
			}
			return;
		}
		if (type == DUCKDB_TYPE_BLOB && loaded.type == DUCKDB_TYPE_BLOB) {
			return;
		}
		column.CheckKey();
	}

	int32_t Find(idx_t row, std::string &missing) const {
		const graph::Graph &g = *loaded_.graph;
		duckdb_type type = column_.Type();
		int32_t node;
		if (loaded_.mode == KeyMode::BYTES) {
			node = g.Find(column_.Bytes(row, loaded_.width));
			if (node < 0) {
				missing = std::string("a key of type ") + TypeName(type);
			}
			return node;
		}
		if (IsInteger(type)) {
			int64_t key = column_.Integer(row);
			if (loaded_.mode == KeyMode::INTEGER) {
				if (type == DUCKDB_TYPE_UBIGINT && loaded_.type != DUCKDB_TYPE_UBIGINT && key < 0) {
					node = -1;  // above every signed key
				} else if (type != DUCKDB_TYPE_UBIGINT && loaded_.type == DUCKDB_TYPE_UBIGINT && key < 0) {
					node = -1;  // below every unsigned key
				} else {
					node = g.FindInteger(key);
				}
			} else {
				char buffer[24];
				node = g.Find(column_.KeyView(row, buffer));
			}
			if (node < 0) {
				missing = type == DUCKDB_TYPE_UBIGINT ? std::to_string(static_cast<uint64_t>(key)) : std::to_string(key);
			}
			return node;
		}
		std::string_view text = column_.Text(row);
		node = g.Find(text);
		if (node < 0) {
			missing = std::string(text);
		}
		return node;
	}

private:
	const LoadedGraph &loaded_;
	const TypedColumn &column_;
};


// Whether the database has a view of its own (the extension's connection sees no temporary ones).
bool HasViews(DatabaseState &state) {
	bool views = true;
	state.internal.QuerySelectChunks("SELECT count(*) FROM duckdb_views() WHERE NOT internal", FUNCTION,
	                                 [&](duckdb_data_chunk chunk) {
		                                 duckdb_vector count = duckdb_data_chunk_get_vector(chunk, 0);
		                                 views = duckdb_data_chunk_get_size(chunk) == 0 ||
		                                         static_cast<const int64_t *>(duckdb_vector_get_data(count))[0] != 0;
	                                 });
	return views;
}

// The nodes a node-set query names (its first column's keys; keys that name no node are left out).
//
// A call with a stamp reuses the set read for an earlier call at that stamp on the same graph while no table
// the query names moved since, as the graph itself is reused (see ReuseByVersion): only for a query that calls
// no function, read while the database had no view (a view names tables the query text does not; creating
// one later moves its own name's generation, which a query naming it then sees).
std::optional<std::vector<int32_t>> NodeSet(DatabaseState &state, const LoadedGraph &loaded, const std::string &sql,
                                            const std::string &stamp, uint64_t mark) {
	if (sql.empty()) {
		return std::nullopt;
	}
	auto read = [&]() {
		std::vector<int32_t> nodes;
		std::string missing;
		state.internal.QuerySelectChunks(sql, FUNCTION, [&](duckdb_data_chunk chunk) {
			if (duckdb_data_chunk_get_column_count(chunk) < 1) {
				return;
			}
			TypedColumn key(chunk, 0, "a node-set query's key column", loaded.logical);
			EndReader reader(loaded, key, "a node-set query's key column");
			idx_t size = duckdb_data_chunk_get_size(chunk);
			for (idx_t row = 0; row < size; row++) {
				if (!key.Valid(row)) {
					continue;
				}
				int32_t node = reader.Find(row, missing);
				if (node >= 0) {
					nodes.push_back(node);
				}
			}
		});
		return nodes;
	};
	return graph::NodeSetOf(loaded.sets, state.data_version, sql, stamp, mark, read, [&]() { return HasViews(state); });
}

// The node keys a node query gives, in their own type.
struct NodeKeys {
	KeyMode mode = KeyMode::TEXT;
	duckdb_type type = DUCKDB_TYPE_VARCHAR;
	size_t width = 0;
	duckdb_logical_type logical = nullptr;  // owned by the caller once read
	std::vector<std::string> keys;          // TEXT, BYTES
	std::vector<int64_t> int_keys;          // INTEGER
};

NodeKeys ReadNodeKeys(DatabaseState &state, const std::string &node_sql, bool any_keys) {
	NodeKeys out;
	try {
		state.internal.QuerySelectChunks(
		    node_sql, FUNCTION,
		    [&](duckdb_data_chunk chunk) {
			    TypedColumn key(chunk, 0, "the node query's key column");
			    idx_t size = duckdb_data_chunk_get_size(chunk);
			    for (idx_t row = 0; row < size; row++) {
				    if (!key.Valid(row)) {
					    throw graph::GraphError(std::string(FUNCTION) + ": the node query gave a NULL key.");
				    }
				    switch (out.mode) {
				    case KeyMode::INTEGER: out.int_keys.push_back(key.Integer(row)); break;
				    case KeyMode::TEXT: out.keys.emplace_back(key.Text(row)); break;
				    case KeyMode::BYTES: out.keys.emplace_back(key.Bytes(row, out.width)); break;
				    }
			    }
		    },
		    [&](duckdb_result &result) {
			    if (duckdb_column_count(&result) != 1) {
				    throw graph::GraphError(std::string(FUNCTION) + ": the node query must give one key per row.");
			    }
			    out.logical = duckdb_column_logical_type(&result, 0);
			    out.type = duckdb_get_type_id(out.logical);
			    if (IsInteger(out.type)) {
				    out.mode = KeyMode::INTEGER;
			    } else if (out.type == DUCKDB_TYPE_VARCHAR || (any_keys && out.type == DUCKDB_TYPE_BLOB)) {
				    out.mode = KeyMode::TEXT;
			    } else if (any_keys && (out.width = FixedWidth(out.logical)) > 0) {
				    out.mode = KeyMode::BYTES;
			    } else if (out.type == DUCKDB_TYPE_SQLNULL) {
				    out.mode = KeyMode::TEXT;  // no rows can follow but NULLs, refused above
				    duckdb_destroy_logical_type(&out.logical);
				    out.logical = duckdb_create_logical_type(DUCKDB_TYPE_VARCHAR);
				    out.type = DUCKDB_TYPE_VARCHAR;
			    } else {
				    throw graph::GraphError(std::string(FUNCTION) + ": the node query's key column is of type " +
				                            TypeName(out.type) +
				                            "; node keys must be text or integers: cast it (CAST(... AS VARCHAR)).");
			    }
		    });
	} catch (...) {
		if (out.logical) {
			duckdb_destroy_logical_type(&out.logical);
		}
		throw;
	}
	return out;
}

// Whether the node query gives the nodes of `loaded` still: the same keys of the same type in the same order.
bool SameNodes(DatabaseState &state, const LoadedGraph &loaded, const std::string &node_sql, bool any_keys) {
	NodeKeys now = ReadNodeKeys(state, node_sql, any_keys);
	bool same = now.mode == loaded.mode && now.width == loaded.width && SameType(now.logical, loaded.logical);
	duckdb_destroy_logical_type(&now.logical);
	if (!same) {
		return false;
	}
	return now.mode == KeyMode::INTEGER ? graph::SameKeys(*loaded.graph, now.int_keys)
	                                    : graph::SameKeys(*loaded.graph, now.keys);
}

// Graphs whose text keys an edge read is mapping to node numbers (see MapTextEnds), by token.
struct KeyedGraphs {
	std::mutex mutex;
	uint64_t next = 0;
	std::map<uint64_t, const LoadedGraph *> graphs;
};

KeyedGraphs &Keyed() {
	static KeyedGraphs keyed;
	return keyed;
}

constexpr const char *NUMBERS_FUNCTION = "sovra_graph_node_numbers";

struct NumbersScan {
	const LoadedGraph *loaded = nullptr;
	size_t next = 0;
};

// sovra_graph_node_numbers(token): (k, i) -- each node key of a graph being read, with its node number.
void NumbersBind(duckdb_bind_info info) {
	duckdb_value value = duckdb_bind_get_parameter(info, 0);
	int64_t token = value && !duckdb_is_null_value(value) ? duckdb_get_int64(value) : -1;
	if (value) {
		duckdb_destroy_value(&value);
	}
	auto scan = std::make_unique<NumbersScan>();
	{
		KeyedGraphs &keyed = Keyed();
		std::lock_guard<std::mutex> lock(keyed.mutex);
		auto found = keyed.graphs.find(static_cast<uint64_t>(token));
		if (token < 0 || found == keyed.graphs.end()) {
			duckdb_bind_set_error(info, "sovra_graph_node_numbers: no graph is being read under this number; the "
			                            "function serves sovra_graph_algorithm only.");
			return;
		}
		scan->loaded = found->second;
	}
	duckdb_bind_add_result_column(info, "k", scan->loaded->logical);
	duckdb_logical_type integer = duckdb_create_logical_type(DUCKDB_TYPE_INTEGER);
	duckdb_bind_add_result_column(info, "i", integer);
	duckdb_destroy_logical_type(&integer);
	duckdb_bind_set_bind_data(info, scan.release(), sovra_shared::DeleteBoxed<NumbersScan>);
}

void NumbersInit(duckdb_init_info info) {
}

void NumbersScanFn(duckdb_function_info info, duckdb_data_chunk output) {
	auto scan = static_cast<NumbersScan *>(duckdb_function_get_bind_data(info));
	const graph::Graph &g = *scan->loaded->graph;
	size_t total = static_cast<size_t>(g.NodeCount());
	size_t count = std::min<size_t>(duckdb_vector_size(), total - std::min(total, scan->next));
	duckdb_vector keys = duckdb_data_chunk_get_vector(output, 0);
	auto *numbers = static_cast<int32_t *>(duckdb_vector_get_data(duckdb_data_chunk_get_vector(output, 1)));
	for (size_t row = 0; row < count; row++) {
		const std::string &key = g.Key(static_cast<int32_t>(scan->next + row));
		duckdb_vector_assign_string_element_len(keys, row, key.data(), key.size());
		numbers[row] = static_cast<int32_t>(scan->next + row);
	}
	scan->next += count;
	duckdb_data_chunk_set_size(output, count);
}

// The column types of a query's rows, without reading them.
std::vector<duckdb_type> QueryTypes(DatabaseState &state, const std::string &sql) {
	std::vector<duckdb_type> types;
	state.internal.QuerySelectChunks(
	    "SELECT * FROM (" + sql + ") LIMIT 0", FUNCTION, [](duckdb_data_chunk) {},
	    [&](duckdb_result &result) {
		    for (idx_t column = 0; column < duckdb_column_count(&result); column++) {
			    types.push_back(duckdb_column_type(&result, column));
		    }
	    });
	return types;
}

// Text keys: DuckDB maps the edge ends to node numbers, joining the edge rows with the node keys on all of its
// threads, so that only numbers come back. False (with no edge added) when the ends are not both text, or
// when an end is NULL or names no node: the caller then reads the edge query itself, which refuses such rows
// by name.
bool MapTextEnds(DatabaseState &state, const LoadedGraph &loaded, graph::Graph &graph_data,
                 const std::string &edge_sql) {
	if (loaded.mode != KeyMode::TEXT || loaded.type != DUCKDB_TYPE_VARCHAR || graph_data.NodeCount() == 0) {
		return false;
	}
	std::vector<duckdb_type> types;
	try {
		types = QueryTypes(state, edge_sql);
	} catch (const std::exception &) {
		return false;  // the edge read below says what is wrong
	}
	if (types.size() != 3 || types[0] != DUCKDB_TYPE_VARCHAR || types[1] != DUCKDB_TYPE_VARCHAR) {
		return false;
	}
	KeyedGraphs &keyed = Keyed();
	uint64_t token;
	{
		std::lock_guard<std::mutex> lock(keyed.mutex);
		token = keyed.next++;
		keyed.graphs[token] = &loaded;
	}
	struct Unregister {
		KeyedGraphs &keyed;
		uint64_t token;
		~Unregister() {
			std::lock_guard<std::mutex> lock(keyed.mutex);
			keyed.graphs.erase(token);
		}
	} unregister {keyed, token};
	std::string numbers = std::string(NUMBERS_FUNCTION) + "(" + std::to_string(token) + ")";
	// COLLATE c: keys meet byte for byte, whatever collation the database or the column sets.
	std::string sql = "SELECT a.i, b.i, e.w FROM (" + edge_sql + ") AS e(s, d, w) LEFT JOIN " + numbers +
	                  " AS a ON a.k COLLATE c = e.s COLLATE c LEFT JOIN " + numbers +
	                  " AS b ON b.k COLLATE c = e.d COLLATE c";
	bool mapped = true;
	try {
		state.internal.QuerySelectChunks(sql, FUNCTION, [&](duckdb_data_chunk chunk) {
			graph::CheckInterrupt();
			if (!mapped) {
				return;
			}
			duckdb_vector src = duckdb_data_chunk_get_vector(chunk, 0);
			duckdb_vector dst = duckdb_data_chunk_get_vector(chunk, 1);
			const auto *u = static_cast<const int32_t *>(duckdb_vector_get_data(src));
			const auto *v = static_cast<const int32_t *>(duckdb_vector_get_data(dst));
			uint64_t *u_valid = duckdb_vector_get_validity(src);
			uint64_t *v_valid = duckdb_vector_get_validity(dst);
			TypedColumn weight(chunk, 2, "the edge query's weight column");
			weight.CheckNumber();
			idx_t size = duckdb_data_chunk_get_size(chunk);
			for (idx_t row = 0; row < size; row++) {
				if ((u_valid && !duckdb_validity_row_is_valid(u_valid, row)) ||
				    (v_valid && !duckdb_validity_row_is_valid(v_valid, row))) {
					mapped = false;
					return;
				}
				std::optional<double> w;
				if (weight.Valid(row)) {
					w = weight.Number(row);
				}
				graph_data.AddEdgeBetween(u[row], v[row], w);
			}
		});
	} catch (const graph::GraphError &) {
		throw;  // a refused weight or an interrupt
	} catch (const std::exception &) {
		graph::CheckInterrupt();
		mapped = false;  // the edge read below says what is wrong
	}
	if (!mapped) {
		graph_data.ClearEdges();
	}
	return mapped;
}

// Reads the node query, then the edge query, into a graph.
std::shared_ptr<const LoadedGraph> LoadGraph(DatabaseState &state, const std::string &node_sql,
                                             const std::string &edge_sql, const graph::GraphSettings &graph_settings,
                                             bool any_keys) {
	auto start = std::chrono::steady_clock::now();
	auto loaded = std::make_shared<LoadedGraph>();
	auto read = [&]() {
		std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
		loaded->cost = graph::CatchUpCost(took.count());
		return loaded;
	};
	NodeKeys nodes = ReadNodeKeys(state, node_sql, any_keys);
	loaded->mode = nodes.mode;
	loaded->type = nodes.type;
	loaded->width = nodes.width;
	loaded->Own(nodes.logical);
	if (loaded->mode == KeyMode::INTEGER) {
		loaded->graph = std::make_unique<graph::Graph>(std::move(nodes.int_keys), graph_settings);
	} else {
		loaded->graph = std::make_unique<graph::Graph>(std::move(nodes.keys), graph_settings);
	}
	graph::Graph &graph_data = *loaded->graph;
	if (MapTextEnds(state, *loaded, graph_data, edge_sql)) {
		graph_data.Finish();
		graph::CheckInterrupt();
		return read();
	}
	state.internal.QuerySelectChunks(edge_sql, FUNCTION, [&](duckdb_data_chunk chunk) {
		graph::CheckInterrupt();
		if (duckdb_data_chunk_get_column_count(chunk) != 3) {
			throw graph::GraphError(std::string(FUNCTION) +
			                        ": the edge query must give (source key, destination key, weight) per row.");
		}
		TypedColumn src(chunk, 0, "the edge query's source column", loaded->logical);
		TypedColumn dst(chunk, 1, "the edge query's destination column", loaded->logical);
		TypedColumn weight(chunk, 2, "the edge query's weight column");
		EndReader src_reader(*loaded, src, "the edge query's source column");
		EndReader dst_reader(*loaded, dst, "the edge query's destination column");
		weight.CheckNumber();
		idx_t size = duckdb_data_chunk_get_size(chunk);
		std::string missing;
		for (idx_t row = 0; row < size; row++) {
			if (!src.Valid(row) || !dst.Valid(row)) {
				throw graph::GraphError(std::string(FUNCTION) + ": the edge query gave a NULL end.");
			}
			std::optional<double> w;
			if (weight.Valid(row)) {
				w = weight.Number(row);
			}
			int32_t u = src_reader.Find(row, missing);
			int32_t v = u < 0 ? -1 : dst_reader.Find(row, missing);
			graph_data.AddEdgeBetween(u, v, w, missing);
		}
	});
	graph_data.Finish();
	graph::CheckInterrupt();
	return read();
}



// -- Following writes (graph_follow.hpp) -----------------------------------------------------------------

// The columns of a table of the main schema: (quoted names joined by ", ", each column's type).
bool TableColumns(DatabaseState &state, const std::string &table, std::string &names, std::vector<std::string> &types) {
	names.clear();
	types.clear();
	std::string sql = "SELECT column_name, data_type FROM duckdb_columns() WHERE database_name = current_database() "
	                  "AND schema_name = 'main' AND lower(table_name) = " + sql::Literal(table) +
	                  " ORDER BY column_index";
	for (auto &row : state.internal.ReadSelect(sql, FUNCTION)) {
		if (row.size() != 2 || !row[0] || !row[1]) {
			return false;
		}
		names += (names.empty() ? "" : ", ") + sql::Ident(*row[0]);
		types.push_back(*row[1]);
	}
	return !types.empty();
}


// The edges the rows of `sql` (EdgeChangeSql over the announced rows, as `parameters` when `parameterized`)
// change `kept` by, summed per edge, into `changes`; false when a row does not read back as an edge of the
// graph (the graph is then read afresh, which says why).
bool ReadEdgeChanges(DatabaseState &state, const LoadedGraph &kept, const std::string &sql, bool parameterized,
                     const std::vector<graph::JournalValue> &parameters, std::vector<graph::Graph::EdgeChange> &changes) {
	graph::EdgeChangeTally tally(kept.graph->Directed());
	bool usable = true;
	try {
		auto consume = [&](duckdb_data_chunk chunk) {
			graph::CheckInterrupt();
			// Read prepared, the rows come with one more column: the statement's number, on a head row
			// of its own.
			if (!usable || duckdb_data_chunk_get_column_count(chunk) != (parameterized ? 5 : 4)) {
				usable = false;
				return;
			}
			uint64_t *head = nullptr;
			if (parameterized) {
				head = duckdb_vector_get_validity(duckdb_data_chunk_get_vector(chunk, 4));
			}
			TypedColumn src(chunk, 0, "the edge query's source column", kept.logical);
			TypedColumn dst(chunk, 1, "the edge query's destination column", kept.logical);
			TypedColumn weight(chunk, 2, "the edge query's weight column");
			TypedColumn sign(chunk, 3, "the sign");
			EndReader src_reader(kept, src, "the edge query's source column");
			EndReader dst_reader(kept, dst, "the edge query's destination column");
			weight.CheckNumber();
			idx_t size = duckdb_data_chunk_get_size(chunk);
			std::string missing;
			for (idx_t row = 0; row < size; row++) {
				if (parameterized && (!head || duckdb_validity_row_is_valid(head, row))) {
					continue;
				}
				if (!src.Valid(row) || !dst.Valid(row) || !sign.Valid(row)) {
					usable = false;
					return;
				}
				int32_t u = src_reader.Find(row, missing);
				int32_t v = dst_reader.Find(row, missing);
				double w = 1.0;
				if (kept.graph->Settings().weighted) {
					if (!weight.Valid(row)) {
						usable = false;
						return;
					}
					w = weight.Number(row);
					if (!std::isfinite(w)) {
						usable = false;
						return;
					}
				}
				if (u < 0 || v < 0) {
					usable = false;  // the fresh read says which end is not a node
					return;
				}
				tally.Add(u, v, w, sign.Integer(row));
			}
		};
		if (parameterized) {
			state.internal.ReadPreparedChunks(sql, 4, parameters, FUNCTION, consume);
		} else {
			state.internal.ReadSelectChunks(sql, FUNCTION, consume);
		}
	} catch (const graph::GraphError &) {
		throw;  // an interrupt
	} catch (const std::exception &) {
		graph::CheckInterrupt();
		return false;  // a value that does not read back in its type, say: read afresh
	}
	if (!usable) {
		return false;
	}
	auto summed = tally.Changes();
	changes.insert(changes.end(), summed.begin(), summed.end());
	return true;
}

// The columns of `table` of the main schema, as the journal keeps them (read once per generation).
bool KnownTableColumns(DatabaseState &state, const std::string &table, std::string &columns,
                       std::vector<std::string> &types) {
	std::string key = std::to_string(state.data_version.MovedAllAt()) + "/" + table;
	if (state.journal.KnownColumns(key, columns, types)) {
		return true;
	}
	if (!TableColumns(state, table, columns, types)) {
		return false;
	}
	state.journal.KeepColumns(key, columns, types);
	return true;
}

// The rows of the edge tables of `kept`'s edge query `query`, read now and held by their join key, for
// following later writes from memory; nullptr where they are not held: a query of another shape (see
// ReadKeyedJoin), node keys of another type than text or integers, a join key of text under a collation
// (DuckDB's equality would not be the bytes'), a key, end or weight of a type whose text does not give
// back its value exactly, or more rows than the budget (four rows per edge and node).
std::shared_ptr<graph::EdgeRows> ReadEdgeRows(DatabaseState &state, const LoadedGraph &kept, const JoinQuery &query) {
	if (kept.mode == KeyMode::BYTES) {
		return nullptr;
	}
	auto join = graph::ReadKeyedJoin(query);
	if (!join) {
		return nullptr;
	}
	const graph::Graph &g = *kept.graph;
	auto columns_of = [&state](const std::string &table, std::string &columns, std::vector<std::string> &types) {
		return KnownTableColumns(state, table, columns, types);
	};
	auto shape = graph::ShapeOfHeldRows(*join, g.Settings().weighted, columns_of);
	if (!shape) {
		return nullptr;
	}
	// Text keys meet as DuckDB's equality has them: byte for byte only without a collation.
	if (shape->text_keys && !graph::CollationFree(*join, state.internal.ReadSelect(graph::CollationFreeSql(*join), FUNCTION))) {
		return nullptr;
	}
	auto held = std::make_shared<graph::EdgeRows>(*join, g.Settings());
	if (join->tables.size() == 1) {
		return held;  // each row is an edge of its own: nothing to hold
	}
	size_t budget = graph::HeldRowsBudget(g);
	graph::EdgeRows::FindNode find = [&](std::string_view text) { return g.Find(text); };
	for (size_t at = 0; at < join->tables.size(); at++) {
		const auto &table = join->tables[at];
		bool usable = true;
		std::vector<graph::EdgeRows::Text> cells(table.columns.size());
		state.internal.ReadSelectChunks(graph::HeldRowsSql(table, query.from[at].name), FUNCTION,
		                                [&](duckdb_data_chunk chunk) {
			graph::CheckInterrupt();
			if (!usable) {
				return;
			}
			std::vector<TypedColumn> read;
			for (size_t column = 0; column <= table.columns.size(); column++) {
				read.emplace_back(chunk, column, "a column of an edge table");
			}
			idx_t size = duckdb_data_chunk_get_size(chunk);
			for (idx_t row = 0; row < size && usable; row++) {
				graph::EdgeRows::Text key;
				if (read[0].Valid(row)) {
					key = read[0].Text(row);
				}
				for (size_t column = 0; column < cells.size(); column++) {
					cells[column].reset();
					if (read[column + 1].Valid(row)) {
						cells[column] = read[column + 1].Text(row);
					}
				}
				usable = held->Add(static_cast<int>(at), key, cells, find) && held->RowCount() <= budget;
			}
		});
		if (!usable) {
			return nullptr;
		}
	}
	return held;
}

// ReadEdgeRows; nullptr also when a read fails (the rows are then not held: the writes are followed as
// before). An interrupt stops the call.
std::shared_ptr<graph::EdgeRows> HoldEdgeRows(DatabaseState &state, const LoadedGraph &kept, const JoinQuery &query) {
	try {
		return ReadEdgeRows(state, kept, query);
	} catch (const graph::GraphError &) {
		throw;
	} catch (const std::exception &) {
		graph::CheckInterrupt();
		return nullptr;
	}
}

// The kept graph `kept` (read at data version `then`) brought up to the data version now by the announced
// writes (graph_follow.hpp); nullptr when it cannot be. `alone`: nothing else holds it, and it is changed
// where it lies.
std::shared_ptr<const LoadedGraph> FollowWrites(DatabaseState &state, const std::shared_ptr<const LoadedGraph> &held,
                                                bool alone, uint64_t then, const std::string &node_sql,
                                                const std::string &edge_sql, bool any_keys, bool nodes_moved) {
	const LoadedGraph &kept = *held;
	if (kept.graph->Settings().aggregator != graph::Aggregator::NONE) {
		return nullptr;
	}
	auto query = ReadJoinQuery(edge_sql);
	if (!query) {
		return nullptr;
	}
	auto columns_of = [&state](const std::string &table, std::string &columns, std::vector<std::string> &types) {
		return KnownTableColumns(state, table, columns, types);
	};
	auto plan = graph::PlanFollow(state.data_version, state.journal, then, *query, node_sql, edge_sql, nodes_moved,
	                              kept.graph->EdgeCount(), columns_of);
	if (!plan || (plan->nodes_moved && !SameNodes(state, kept, node_sql, any_keys))) {
		return nullptr;
	}
	std::vector<graph::Graph::EdgeChange> changes;
	// The rows of the edge tables held at the graph's own data version, if they are: the change is then the
	// edges of the keys the announced rows name, before less after, with no read of the database.
	std::shared_ptr<graph::EdgeRows> held_rows = kept.TakeRows();
	bool from_memory = false, refused = kept.rows_refused;
	graph::CatchUpCost cost = kept.cost;
	if (held_rows && !plan->changed.empty() && plan->parameterized) {
		from_memory = graph::FollowHeldRows(*held_rows, *query, *plan, *kept.graph, changes);
		graph::Reads().held += from_memory ? 1 : 0;
		if (!from_memory) {
			held_rows.reset();  // part followed: of no more use, and not read again for this line
			refused = true;
			changes.clear();
		}
	}
	if (!plan->changed.empty() && !from_memory) {
		if (held_rows) {
			refused = true;  // rows held that cannot follow these rows: not read again for this line
		}
		held_rows.reset();
		auto start = std::chrono::steady_clock::now();
		// The rows as parameters: one text, kept prepared, for every change of the same shape.
		std::string sql =
		    graph::EdgeChangeSql(*query, plan->changed, plan->parameterized ? plan->delta_parameters : plan->deltas);
		if (!ReadEdgeChanges(state, kept, sql, plan->parameterized, plan->parameters, changes)) {
			return nullptr;
		}
		cost.Add(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
	}
	// Once the line's catch-ups from the database have taken as long as its fresh read, the rows are read
	// to be held: reading them takes about a fresh read of the graph, which a line followed a few times
	// never wins back.
	if (!held_rows && cost.Due() && !refused) {
		held_rows = HoldEdgeRows(state, kept, *query);
		refused = !held_rows;
	}
	if (alone) {
		auto &owned = const_cast<LoadedGraph &>(kept);
		return graph::MakeChange(owned, owned, changes, cost, refused, std::move(held_rows)) ? held : nullptr;
	}
	auto loaded = std::make_shared<LoadedGraph>();
	loaded->mode = kept.mode;
	loaded->type = kept.type;
	loaded->width = kept.width;
	loaded->logical = kept.logical;
	loaded->logical_owner = kept.logical_owner;
	if (!graph::MakeChange(kept, *loaded, changes, cost, refused, std::move(held_rows))) {
		return nullptr;
	}
	return loaded;
}

duckdb_type ColumnType(graph::ColumnKind kind) {
	switch (kind) {
	case graph::ColumnKind::INTEGER:
		return DUCKDB_TYPE_BIGINT;
	case graph::ColumnKind::FLOAT:
		return DUCKDB_TYPE_DOUBLE;
	case graph::ColumnKind::BOOLEAN:
		return DUCKDB_TYPE_BOOLEAN;
	case graph::ColumnKind::NODE:
		break;
	}
	return DUCKDB_TYPE_VARCHAR;
}

// The bind of sovra_graph_algorithm, and of sovra_graph_answer_since (`since`: its first argument is the
// number of an answer handed over before, and its rows start with the two columns of the hand-over).
void BindCall(duckdb_bind_info info, bool since) {
	try {
		// Ctrl-C (sovra_interrupt()) stops the algorithm; the statements below that read the graph
		// are stopped by it as well.
		graph::InterruptWatch watch;
		auto state = TableStateOf(info);
		idx_t skipped = since ? 1 : 0;
		uint64_t given = 0;
		if (since) {
			duckdb_value value = duckdb_bind_get_parameter(info, 0);
			int64_t number = value && !duckdb_is_null_value(value) ? duckdb_get_int64(value) : 0;
			if (value) {
				duckdb_destroy_value(&value);
			}
			given = number > 0 ? static_cast<uint64_t>(number) : 0;
		}
		std::string algorithm = TextParameter(info, 0, skipped);
		const graph::AlgorithmInfo *algo = graph::FindAlgorithm(algorithm);
		if (!algo) {
			throw graph::GraphError(std::string(FUNCTION) + ": there is no graph algorithm named \"" + algorithm + "\".");
		}
		auto settings = ReadSettings(TextParameter(info, 1, skipped));
		std::string node_sql = TextParameter(info, 2, skipped);
		std::string edge_sql = TextParameter(info, 3, skipped);
		std::string first_sql = TextParameter(info, 4, skipped);
		std::string second_sql = TextParameter(info, 5, skipped);
		graph::GraphSettings graph_settings = graph::ReadGraphSettings(settings);
		bool any_keys = settings["keys"] == "any";
		const std::string &stamp = settings["stamp"];
		std::string cache_key = graph::GraphKey(settings, node_sql, edge_sql);
		auto scan = std::make_unique<GraphScan>();
		// What every read below rests on: taken before any of them.
		uint64_t mark = state->data_version.Mark();
		auto same_nodes = [&](const std::shared_ptr<const void> &graph) {
			return SameNodes(*state, *std::static_pointer_cast<const LoadedGraph>(graph), node_sql, any_keys);
		};
		auto follow = [&](const std::shared_ptr<const void> &graph, bool alone, uint64_t then, bool nodes_moved) {
			return std::shared_ptr<const void>(FollowWrites(*state, std::static_pointer_cast<const LoadedGraph>(graph),
			                                                alone, then, node_sql, edge_sql, any_keys, nodes_moved));
		};
		auto read = [&]() {
			graph::Reads().fresh++;
			return std::shared_ptr<const void>(LoadGraph(*state, node_sql, edge_sql, graph_settings, any_keys));
		};
		scan->loaded = std::static_pointer_cast<const LoadedGraph>(graph::GraphOf(state->graphs, state->data_version,
		    state->journal, mark, cache_key, stamp, node_sql, edge_sql, same_nodes, follow, read));
		const LoadedGraph &loaded = *scan->loaded;
		if (since) {
			duckdb_logical_type bigint = duckdb_create_logical_type(DUCKDB_TYPE_BIGINT);
			duckdb_bind_add_result_column(info, "__sovra_row", bigint);
			duckdb_bind_add_result_column(info, "__sovra_answer", bigint);
			duckdb_destroy_logical_type(&bigint);
		}
		for (auto &column : algo->columns) {
			if (column.second == graph::ColumnKind::NODE) {
				duckdb_bind_add_result_column(info, column.first, loaded.logical);
				continue;
			}
			duckdb_logical_type type = duckdb_create_logical_type(ColumnType(column.second));
			duckdb_bind_add_result_column(info, column.first, type);
			duckdb_destroy_logical_type(&type);
		}
		graph::AlgorithmRequest request = graph::ReadRequest(algorithm, settings);
		request.first = NodeSet(*state, loaded, first_sql, stamp, mark);
		request.second = NodeSet(*state, loaded, second_sql, stamp, mark);
		// An answer over the whole graph (no node sets) is kept with the graph.
		bool keeps_answer = !request.first && !request.second && !algo->columns.empty();
		auto answer = graph::AnswerOf(loaded.answers, *loaded.graph, request, keeps_answer,
		                              [&]() { return graph::RunAlgorithm(*loaded.graph, request); });
		scan->result = answer.result;
		if (since) {
			// Only a kept answer has a number to ask from later; one that is not kept is handed over whole.
			scan->serial = answer.kept ? scan->result->serial : 0;
			if (answer.kept) {
				if (auto rows = graph::KeptAnswers::ChangedSince(*scan->result, given)) {
					scan->whole = false;
					scan->rows = std::move(*rows);
					graph::Reads().handed_changes++;
				}
			}
		}
		duckdb_bind_set_bind_data(info, scan.release(), sovra_shared::DeleteBoxed<GraphScan>);
	} catch (const std::exception &error) {
		duckdb_bind_set_error(info, error.what());
	}
}

void GraphBind(duckdb_bind_info info) {
	BindCall(info, false);
}

void GraphSinceBind(duckdb_bind_info info) {
	BindCall(info, true);
}

void GraphInit(duckdb_init_info info) {
}

template <class T>
void WriteIntegers(const graph::Graph &g, duckdb_vector vector, const int64_t *nodes, size_t count) {
	T *data = static_cast<T *>(duckdb_vector_get_data(vector));
	for (size_t row = 0; row < count; row++) {
		data[row] = static_cast<T>(g.IntegerKey(static_cast<int32_t>(nodes[row])));
	}
}

void WriteNodes(const LoadedGraph &loaded, const graph::Graph &g, duckdb_vector vector, const int64_t *nodes,
                size_t count) {
	switch (loaded.mode) {
	case KeyMode::TEXT: {
		// The keys are the bytes a text (valid UTF-8 already) or blob column gave: a short key is written in
		// place, a longer one copied into the vector's own heap, neither checked again.
		auto *cells = static_cast<duckdb_string_t *>(duckdb_vector_get_data(vector));
		for (size_t row = 0; row < count; row++) {
			const std::string &key = g.Key(static_cast<int32_t>(nodes[row]));
			if (key.size() <= sizeof(cells[row].value.inlined.inlined)) {
				duckdb_string_t &cell = cells[row];
				std::memset(&cell, 0, sizeof(cell));
				cell.value.inlined.length = static_cast<uint32_t>(key.size());
				std::memcpy(cell.value.inlined.inlined, key.data(), key.size());
			} else {
				duckdb_unsafe_vector_assign_string_element_len(vector, row, key.data(), key.size());
			}
		}
		return;
	}
	case KeyMode::BYTES: {
		char *data = static_cast<char *>(duckdb_vector_get_data(vector));
		for (size_t row = 0; row < count; row++) {
			const std::string &key = g.Key(static_cast<int32_t>(nodes[row]));
			std::memcpy(data + row * loaded.width, key.data(), loaded.width);
		}
		return;
	}
	case KeyMode::INTEGER:
		switch (loaded.type) {
		case DUCKDB_TYPE_TINYINT: return WriteIntegers<int8_t>(g, vector, nodes, count);
		case DUCKDB_TYPE_SMALLINT: return WriteIntegers<int16_t>(g, vector, nodes, count);
		case DUCKDB_TYPE_INTEGER: return WriteIntegers<int32_t>(g, vector, nodes, count);
		case DUCKDB_TYPE_UTINYINT: return WriteIntegers<uint8_t>(g, vector, nodes, count);
		case DUCKDB_TYPE_USMALLINT: return WriteIntegers<uint16_t>(g, vector, nodes, count);
		case DUCKDB_TYPE_UINTEGER: return WriteIntegers<uint32_t>(g, vector, nodes, count);
		case DUCKDB_TYPE_UBIGINT: return WriteIntegers<uint64_t>(g, vector, nodes, count);
		default: return WriteIntegers<int64_t>(g, vector, nodes, count);
		}
	}
}

void GraphScanFn(duckdb_function_info info, duckdb_data_chunk output) {
	auto scan = static_cast<GraphScan *>(duckdb_function_get_bind_data(info));
	const graph::Result &result = *scan->result;
	idx_t capacity = duckdb_vector_size();
	size_t total = result.RowCount();
	size_t count = std::min<size_t>(capacity, total - std::min(total, scan->next));
	const LoadedGraph &loaded = *scan->loaded;
	const graph::Graph &g = *loaded.graph;
	for (size_t column_idx = 0; column_idx < result.columns.size(); column_idx++) {
		const graph::ResultColumn &column = result.columns[column_idx];
		duckdb_vector vector = duckdb_data_chunk_get_vector(output, column_idx);
		if (column.kind == graph::ColumnKind::NODE) {
			WriteNodes(loaded, g, vector, column.ints.data() + scan->next, count);
			continue;
		}
		void *data = duckdb_vector_get_data(vector);
		switch (column.kind) {
		case graph::ColumnKind::NODE:
			break;
		case graph::ColumnKind::INTEGER:
			std::memcpy(data, column.ints.data() + scan->next, count * sizeof(int64_t));
			break;
		case graph::ColumnKind::BOOLEAN:
			for (size_t row = 0; row < count; row++) {
				static_cast<bool *>(data)[row] = column.ints[scan->next + row] != 0;
			}
			break;
		case graph::ColumnKind::FLOAT:
			std::memcpy(data, column.reals.data() + scan->next, count * sizeof(double));
			break;
		}
	}
	scan->next += count;
	duckdb_data_chunk_set_size(output, count);
}

// sovra_graph_answer_since(number, algorithm, settings, node query, edge query, first node set, second node
// set): the call sovra_graph_algorithm makes, its answer handed over against one handed over before. The
// first row is a head row: __sovra_row -1 when the rows after it are those of the answer numbered `number`
// that may have changed since (every other row is as it was then), -2 when they are the whole answer; its
// __sovra_answer is the answer's number to ask from next time (0: none, the answer is not kept). Every other
// row has its place in the answer in __sovra_row and the answer's columns after the two; the head row's
// are NULL.
void GraphSinceScanFn(duckdb_function_info info, duckdb_data_chunk output) {
	auto scan = static_cast<GraphScan *>(duckdb_function_get_bind_data(info));
	const graph::Result &result = *scan->result;
	size_t total = 1 + (scan->whole ? result.RowCount() : scan->rows.size());
	size_t start = scan->next;
	size_t count = std::min<size_t>(duckdb_vector_size(), total - std::min(total, start));
	const LoadedGraph &loaded = *scan->loaded;
	const graph::Graph &g = *loaded.graph;
	// The answer's row behind each output row (the head row's: the first, written and then made NULL).
	std::vector<int64_t> place(count);
	for (size_t at = 0; at < count; at++) {
		size_t position = start + at;
		place[at] = position == 0 ? -1 : scan->whole ? static_cast<int64_t>(position - 1) : scan->rows[position - 1];
	}
	auto *row_column = static_cast<int64_t *>(duckdb_vector_get_data(duckdb_data_chunk_get_vector(output, 0)));
	auto *answer_column = static_cast<int64_t *>(duckdb_vector_get_data(duckdb_data_chunk_get_vector(output, 1)));
	for (size_t at = 0; at < count; at++) {
		row_column[at] = place[at] < 0 ? (scan->whole ? -2 : -1) : place[at];
		answer_column[at] = static_cast<int64_t>(scan->serial);
	}
	std::vector<int64_t> ints(count);
	std::vector<double> reals(count);
	for (size_t column_idx = 0; column_idx < result.columns.size(); column_idx++) {
		const graph::ResultColumn &column = result.columns[column_idx];
		duckdb_vector vector = duckdb_data_chunk_get_vector(output, column_idx + 2);
		for (size_t at = 0; at < count; at++) {
			size_t row = place[at] < 0 ? 0 : static_cast<size_t>(place[at]);
			if (column.kind == graph::ColumnKind::FLOAT) {
				reals[at] = row < column.reals.size() ? column.reals[row] : 0.0;
			} else {
				ints[at] = row < column.ints.size() ? column.ints[row] : 0;
			}
		}
		void *data = duckdb_vector_get_data(vector);
		switch (column.kind) {
		case graph::ColumnKind::NODE:
			// The head row names the first node (made NULL below); a graph without nodes has no other row.
			if (g.NodeCount() > 0) {
				for (size_t at = 0; at < count; at++) {
					ints[at] = place[at] < 0 ? 0 : ints[at];
				}
				WriteNodes(loaded, g, vector, ints.data(), count);
			}
			break;
		case graph::ColumnKind::INTEGER:
			std::memcpy(data, ints.data(), count * sizeof(int64_t));
			break;
		case graph::ColumnKind::BOOLEAN:
			for (size_t at = 0; at < count; at++) {
				static_cast<bool *>(data)[at] = ints[at] != 0;
			}
			break;
		case graph::ColumnKind::FLOAT:
			std::memcpy(data, reals.data(), count * sizeof(double));
			break;
		}
		if (start == 0 && count > 0) {
			duckdb_vector_ensure_validity_writable(vector);
			duckdb_validity_set_row_invalid(duckdb_vector_get_validity(vector), 0);
		}
	}
	scan->next += count;
	duckdb_data_chunk_set_size(output, count);
}

// sovra_graph_write_begins(table): the package is about to write `table` in the transaction that calls it
// (before the write, so before anyone can read its rows); the number to name in the write's announcement.
void WriteBeginsFn(duckdb_function_info info, duckdb_data_chunk input, duckdb_vector output) {
	RunGuarded(info, [&]() {
		auto state = StateOf(info);
		ChunkReader reader(input);
		auto *numbers = static_cast<int64_t *>(duckdb_vector_get_data(output));
		for (idx_t row = 0; row < reader.Size(); row++) {
			TextCell table = reader.Text(0, row);
			if (!table.valid || table.value.empty()) {
				throw graph::GraphError("sovra_graph_write_begins: the table is NULL or empty; pass the name of the "
				                        "table the write changes.");
			}
			numbers[row] = static_cast<int64_t>(state->journal.Begin(state->data_version, Lower(table.value)));
		}
	});
}

// sovra_graph_journal(table, generation before, generation after, columns, rows, begun): the package's
// announcement of the rows one write added to and took from a table, with what sovra_graph_write_begins
// answered before it wrote (see Following writes).
void JournalFn(duckdb_function_info info, duckdb_data_chunk input, duckdb_vector output) {
	RunGuarded(info, [&]() {
		auto state = StateOf(info);
		ChunkReader reader(input);
		for (idx_t row = 0; row < reader.Size(); row++) {
			TextCell cells[6];
			for (idx_t column = 0; column < 6; column++) {
				cells[column] = reader.Text(column, row);
				if (!cells[column].valid) {
					throw graph::GraphError("sovra_graph_journal: argument " + std::to_string(column + 1) +
					                        " is NULL; pass '' for none.");
				}
			}
			auto entry = graph::ReadAnnouncement(cells[1].value, cells[2].value, cells[3].value, cells[4].value);
			if (!entry) {
				throw graph::GraphError("sovra_graph_journal: the rows are not a list of (sign, value, ...) with one "
				                        "quoted text or NULL per column of the table.");
			}
			auto begun = graph::ReadBegun(cells[5].value);
			if (!begun) {
				throw graph::GraphError("sovra_graph_journal: argument 6 is not what sovra_graph_write_begins "
				                        "answered; pass that number.");
			}
			// The write moved its table: the one data version says so, and the entry keeps the moves, so
			// that a kept graph follows only writes that were all announced and begun after it was read.
			state->journal.Announce(state->data_version, Lower(cells[0].value), std::move(*entry), *begun);
			SetBool(output, row, true);
		}
	});
}

// The rows a kept graph holds of `table` (lower case) when they are the table as a write begun now finds it
// and give back each row's texts (graph::EdgeRows::RowsGiveTexts), every column of the table among them:
// `use` is called with them under their lock, and true returned; false when no kept graph's rows do. The
// columns are those the journal knows already (no read is made here: this runs inside the caller's write).
bool WithRowsHeld(DatabaseState &state, const std::string &table,
                  const std::function<void(const LoadedGraph &, const graph::EdgeRows &, int,
                                           const std::vector<std::string> &)> &use) {
	std::string columns;
	std::vector<std::string> types;
	std::string key = std::to_string(state.data_version.MovedAllAt()) + "/" + table;
	if (!state.journal.KnownColumns(key, columns, types)) {
		return false;
	}
	std::vector<std::string> names = graph::ColumnNames(columns);
	auto kept = state.graphs.All();
	for (auto at = kept.rbegin(); at != kept.rend(); ++at) {
		auto loaded = std::static_pointer_cast<const LoadedGraph>(at->graph);
		if (!loaded || !loaded->graph || !state.journal.StandsSince(state.data_version, table, at->mark)) {
			continue;
		}
		std::lock_guard<std::mutex> lock(loaded->rows_mutex);
		const auto &rows = loaded->rows;
		if (!rows) {
			continue;
		}
		const auto &join = rows->Join();
		for (size_t item = 0; item < join.tables.size(); item++) {
			std::vector<size_t> positions;
			if (join.tables[item].table != table || !rows->RowsGiveTexts(static_cast<int>(item)) ||
			    !graph::ColumnPositions(join.tables[item], names, positions) || positions.size() != names.size() ||
			    types.size() != names.size()) {
				continue;
			}
			// Every column of the table once; an end's text is its node's key, so of the node keys' type.
			std::vector<bool> seen(names.size(), false);
			bool whole = true;
			for (size_t column = 0; column < positions.size(); column++) {
				whole = whole && !seen[positions[column]];
				seen[positions[column]] = true;
				const std::string &type = types[positions[column]];
				bool integer = graph::IsIntegerName(type);
				if (column > 0) {
					whole = whole && (loaded->graph->IntegerKeys() ? integer : Lower(type) == "varchar");
				}
			}
			if (whole) {
				use(*loaded, *rows, static_cast<int>(item), names);
				return true;
			}
		}
	}
	return false;
}

// sovra_graph_rows_held(table): the key column (lower case) by which a kept graph holds the rows of `table`
// as the write about to change it finds it, each row its key's only one (see WithRowsHeld); NULL when no
// kept graph does. sovra_graph_held_cell then answers the rows as they were before the write.
void RowsHeldFn(duckdb_function_info info, duckdb_data_chunk input, duckdb_vector output) {
	RunGuarded(info, [&]() {
		auto state = StateOf(info);
		ChunkReader reader(input);
		for (idx_t row = 0; row < reader.Size(); row++) {
			TextCell table = reader.Text(0, row);
			std::string key;
			bool held = table.valid && WithRowsHeld(*state, Lower(table.value),
			                                        [&](const LoadedGraph &, const graph::EdgeRows &rows, int item,
			                                            const std::vector<std::string> &) {
				                                        key = rows.Join().tables[item].key;
			                                        });
			if (held) {
				duckdb_vector_assign_string_element_len(output, row, key.data(), key.size());
			} else {
				SetNull(output, row);
			}
		}
	});
}

// sovra_graph_held_cell(table, key, column): the text of column `column` of the row of `table` a kept graph
// holds at key `key` (its key's only row; NULL for a NULL value), as the write about to change the table
// finds it. An error where no kept graph holds it so: a write whose statement asks this (in its RETURNING
// list) then changes nothing, and is run again by its other road.
void HeldCellFn(duckdb_function_info info, duckdb_data_chunk input, duckdb_vector output) {
	RunGuarded(info, [&]() {
		auto state = StateOf(info);
		ChunkReader reader(input);
		for (idx_t row = 0; row < reader.Size(); row++) {
			TextCell table = reader.Text(0, row), key = reader.Text(1, row), column = reader.Text(2, row);
			std::optional<std::string> text;
			bool found = false;
			if (table.valid && key.valid && column.valid) {
				std::string wanted = Lower(column.value);
				WithRowsHeld(*state, Lower(table.value), [&](const LoadedGraph &loaded, const graph::EdgeRows &rows,
				                                             int item, const std::vector<std::string> &names) {
					const auto &held = rows.Join().tables[item];
					auto cells = rows.OnlyRow(item, key.value);
					if (!cells) {
						return;
					}
					if (wanted == held.key) {
						found = true;
						text = key.value;
						return;
					}
					for (size_t at = 0; at < held.columns.size(); at++) {
						if (held.columns[at] == wanted) {
							int64_t cell = (*cells)[at];
							found = cell >= 0 || cell == graph::EdgeRows::NULL_CELL;
							if (cell >= 0) {
								text = loaded.graph->KeyText(static_cast<int32_t>(cell));
							}
							return;
						}
					}
					(void)names;
				});
			}
			if (!found) {
				throw graph::GraphError("sovra_graph_held_cell: no kept graph holds the row of that key and column as the "
				                        "only one of its key; read the table's rows instead.");
			}
			if (text) {
				duckdb_vector_assign_string_element_len(output, row, text->data(), text->size());
			} else {
				SetNull(output, row);
			}
		}
	});
}

// sovra_graph_reads(): "fresh=<graphs read from their tables>;followed=<graphs brought up to date by writes>;
// in_place=...;answers_followed=...;handed_changes=<answers handed over as their changed rows>;held=<followed
// reads whose change came from the edge tables' rows held in memory>".
void ReadsFn(duckdb_function_info info, duckdb_data_chunk input, duckdb_vector output) {
	RunGuarded(info, [&]() {
		std::string text = graph::Reads().Text();
		for (idx_t row = 0; row < duckdb_data_chunk_get_size(input); row++) {
			duckdb_vector_assign_string_element_len(output, row, text.data(), text.size());
		}
	});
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
	function = duckdb_create_table_function();
	duckdb_table_function_set_name(function, "sovra_graph_answer_since");
	duckdb_logical_type number = duckdb_create_logical_type(DUCKDB_TYPE_BIGINT);
	duckdb_table_function_add_parameter(function, number);
	duckdb_destroy_logical_type(&number);
	varchar = duckdb_create_logical_type(DUCKDB_TYPE_VARCHAR);
	for (int param_idx = 0; param_idx < 6; param_idx++) {
		duckdb_table_function_add_parameter(function, varchar);
	}
	duckdb_destroy_logical_type(&varchar);
	duckdb_table_function_set_extra_info(function, new std::shared_ptr<DatabaseState>(state), DeleteState);
	duckdb_table_function_set_bind(function, GraphSinceBind);
	duckdb_table_function_set_init(function, GraphInit);
	duckdb_table_function_set_function(function, GraphSinceScanFn);
	result = duckdb_register_table_function(connection, function);
	duckdb_destroy_table_function(&function);
	if (result == DuckDBError) {
		throw std::runtime_error("sovra: could not register the function sovra_graph_answer_since.");
	}
	function = duckdb_create_table_function();
	duckdb_table_function_set_name(function, NUMBERS_FUNCTION);
	duckdb_logical_type bigint = duckdb_create_logical_type(DUCKDB_TYPE_BIGINT);
	duckdb_table_function_add_parameter(function, bigint);
	duckdb_destroy_logical_type(&bigint);
	duckdb_table_function_set_bind(function, NumbersBind);
	duckdb_table_function_set_init(function, NumbersInit);
	duckdb_table_function_set_function(function, NumbersScanFn);
	result = duckdb_register_table_function(connection, function);
	duckdb_destroy_table_function(&function);
	if (result == DuckDBError) {
		throw std::runtime_error(std::string("sovra: could not register the function ") + NUMBERS_FUNCTION + ".");
	}
	RegisterScalar(connection, state,
	               ScalarDefinition {"sovra_graph_write_begins", {DUCKDB_TYPE_VARCHAR}, DUCKDB_TYPE_BIGINT, WriteBeginsFn});
	RegisterScalar(connection, state,
	               ScalarDefinition {"sovra_graph_journal", {DUCKDB_TYPE_VARCHAR, DUCKDB_TYPE_VARCHAR, DUCKDB_TYPE_VARCHAR,
	                                                         DUCKDB_TYPE_VARCHAR, DUCKDB_TYPE_VARCHAR, DUCKDB_TYPE_VARCHAR},
	                                  DUCKDB_TYPE_BOOLEAN, JournalFn});
	RegisterScalar(connection, state, ScalarDefinition {"sovra_graph_reads", {}, DUCKDB_TYPE_VARCHAR, ReadsFn});
	RegisterScalar(connection, state,
	               ScalarDefinition {"sovra_graph_rows_held", {DUCKDB_TYPE_VARCHAR}, DUCKDB_TYPE_VARCHAR, RowsHeldFn});
	RegisterScalar(connection, state,
	               ScalarDefinition {"sovra_graph_held_cell", {DUCKDB_TYPE_VARCHAR, DUCKDB_TYPE_VARCHAR, DUCKDB_TYPE_VARCHAR},
	                                 DUCKDB_TYPE_VARCHAR, HeldCellFn});
}

} // namespace sovra
