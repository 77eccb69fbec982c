// Path walking table functions:
//   sovra_path_walk(edges_sql, min_hops, max_hops, start_table := , start_key := , start_query := )
//   sovra_rpq_walk(pattern, edges_sql, selector, k, restrictor, start_values,
//                  sources_query := , start_table := , start_key := )
// The edge and source queries run on the extension's own connection (it sees
// committed data only); the walk itself is the core library's. Rows are
// computed at bind and emitted in chunks. sovra_rpq_max_paths caps the rows.
// A regular path walk gives its ends and nodes back as BIGINT when the edge
// query's two key columns are integers, as text otherwise.
#include "capi.hpp"
#include "database_state.hpp"
#include "path_walk.hpp"
#include "sql_text.hpp"

#include <charconv>
#include <optional>
#include <stdexcept>

namespace sovra {

namespace {

// Reads the caller's setting at bind time. Without a client context it returns early, so max_work
// and interrupted keep the defaults of WalkLimits and no interrupt check is attached.
WalkLimits LimitsOf(duckdb_bind_info info) {
	WalkLimits limits;
	duckdb_client_context context = nullptr;
	duckdb_table_function_get_client_context(info, &context);
	if (!context) {
		return limits;
	}
	duckdb_value value = duckdb_client_context_get_config_option(context, "sovra_rpq_max_paths", nullptr);
	if (value) {
		// A setting that is NULL leaves the default cap in place instead of being read as a
		// number.
		if (!duckdb_is_null_value(value)) {
			limits.max_paths = duckdb_get_int64(value);
		}
		duckdb_destroy_value(&value);
	}
	duckdb_destroy_client_context(&context);
	// The check waits until the value and the context are destroyed, because a throw before that
	// would skip both destroy calls.
	if (limits.max_paths < 1) {
		throw PathWalkError("sovra_rpq_max_paths is " + std::to_string(limits.max_paths) + "; set it to 1 or more");
	}
	// The work budget grows with the cap: 500 paths allow 5000 units of work.
	limits.max_work = std::max<int64_t>(limits.max_paths, 1) * 10;
	// sovra_interrupt() (the package calls it with the connection's interrupt) stops the search.
	uint64_t epoch = InterruptEpoch();
	// The epoch is captured by value, so an interrupt requested before this bind does not stop the
	// search, while one that changes the epoch later does. Both binds call this before they load
	// the edges, so a request made during the loading counts too.
	limits.interrupted = [epoch]() { return InterruptEpoch() != epoch; };
	return limits;
}

// A NULL argument becomes a PathWalkError naming the function and the parameter. The call must sit
// inside GuardedBind, which turns the exception into a bind error. An empty string passes.
std::string TextParameter(duckdb_bind_info info, idx_t index, const char *function, const char *what) {
	auto text = TakeText(duckdb_bind_get_parameter(info, index));
	if (!text) {
		throw PathWalkError(std::string(function) + ": the " + what + " must not be NULL");
	}
	return *text;
}

// The value handle is owned here and is destroyed on both ways out, before the throw as well as
// after the read. A null handle is reported in the same way as an SQL NULL.
int64_t BigintParameter(duckdb_bind_info info, idx_t index, const char *function, const char *what) {
	duckdb_value value = duckdb_bind_get_parameter(info, index);
	if (!value || duckdb_is_null_value(value)) {
		if (value) {
			duckdb_destroy_value(&value);
		}
		throw PathWalkError(std::string(function) + ": the " + what + " must not be NULL");
	}
	int64_t result = duckdb_get_int64(value);
	duckdb_destroy_value(&value);
	return result;
}

// A parameter that was left out, one given as NULL and one given as an empty string all come back
// empty; the binds read empty as "not given".
std::string NamedText(duckdb_bind_info info, const char *name) {
	return TakeText(duckdb_bind_get_named_parameter(info, name)).value_or(std::string());
}

// The order of these calls fixes the column's index, and the scan functions address their vectors
// by that index (v[0] to v[7]). A column added or moved in a bind needs the same change in its
// scan function.
void AddColumn(duckdb_bind_info info, const char *name, duckdb_type type) {
	duckdb_logical_type logical = duckdb_create_logical_type(type);
	duckdb_bind_add_result_column(info, name, logical);
	duckdb_destroy_logical_type(&logical);
}

// The list type does not take over the element type, so the two are destroyed separately.
void AddListColumn(duckdb_bind_info info, const char *name, duckdb_type element = DUCKDB_TYPE_VARCHAR) {
	duckdb_logical_type child = duckdb_create_logical_type(element);
	duckdb_logical_type list = duckdb_create_list_type(child);
	duckdb_bind_add_result_column(info, name, list);
	duckdb_destroy_logical_type(&list);
	duckdb_destroy_logical_type(&child);
}

// A type accepted here must have a text form that IntegerName can parse, because SetKey writes
// NULL for a name that does not parse.
bool IsIntegerKey(duckdb_type type) {
	return FitsInt64(type);
}

// Whether both key columns of the edge query are integers (every relationship's, as the union types them):
// the walk then gives its ends and nodes back as BIGINT, the keys' own values; otherwise as text. A query
// that cannot be described is text here and fails where the edges are read.
bool IntegerKeys(DatabaseState &state, const std::string &edges_sql, const char *function) {
	bool integer = false;
	try {
		// LIMIT 0 yields the column types without any rows, so the chunk callback has nothing to
		// do and the answer comes from the result callback.
		state.internal.QuerySelectChunks(
		    "SELECT * FROM (" + edges_sql + ") LIMIT 0", function, [](duckdb_data_chunk) {},
		    [&](duckdb_result &result) {
			    // With fewer than two columns the answer is false; LoadEdges then refuses such a
			    // query at its first row.
			    integer = duckdb_column_count(&result) >= 2 && IsIntegerKey(duckdb_column_type(&result, 0)) &&
			              IsIntegerKey(duckdb_column_type(&result, 1));
		    });
	} catch (const std::exception &) {
		return false;
	}
	return integer;
}

// Edges (src, dst[, third]) of a query on the internal connection, read as text; rows with a NULL end are skipped.
void LoadEdges(DatabaseState &state, const std::string &sql, bool third_is_label, PathGraph &graph,
               const char *function) {
	// Each column is cast to text whatever its type, so nodes are matched by the text of their
	// keys: an integer 7 and the string '7' name the same node.
	std::string text_sql = "SELECT CAST(COLUMNS(*) AS VARCHAR) FROM (" + sql + ")";
	try {
		state.internal.ScanText(text_sql, [&](const std::vector<TextCell> &row) {
			if (row.size() < 2) {
				throw PathWalkError(std::string(function) + ": the edge query must return the columns src, dst" +
				                    (third_is_label ? ", label" : " and optionally a field"));
			}
			if (!row[0].valid || !row[1].valid) {
				return;
			}
			// A NULL third value does not drop the edge; the edge is added without a label or
			// field.
			std::optional<std::string> third;
			if (row.size() > 2 && row[2].valid) {
				third = row[2].value;
			}
			// The third column is the label for sovra_rpq_walk and the field for sovra_path_walk.
			// AddEdge takes them in separate arguments, so the flag decides which one is filled.
			if (third_is_label) {
				graph.AddEdge(row[0].value, row[1].value, third);
			} else {
				graph.AddEdge(row[0].value, row[1].value, std::nullopt, third);
			}
		});
	} catch (const PathWalkError &) {
		// Errors raised in the row callback already say what is wrong, so they pass unchanged
		// instead of being reported as a failed query.
		throw;
	} catch (const std::exception &error) {
		throw PathWalkError(std::string(function) + ": the edge query failed: " + error.what());
	}
}

// DuckDB refuses to register a table function that has no init callback. There is nothing to set
// up here, since the scan's position is kept in the bind data.
void EmptyInit(duckdb_init_info info) {
}

// Bind callbacks are called through DuckDB's C interface, which no exception may cross. Whatever
// the body throws becomes the statement's bind error.
template <class BODY>
void GuardedBind(duckdb_bind_info info, BODY &&body) {
	try {
		body();
	} catch (const std::exception &error) {
		duckdb_bind_set_error(info, error.what());
	} catch (...) {
		duckdb_bind_set_error(info, "sovra: an unknown internal error occurred.");
	}
}

// ---------------------------------------------------------------------------
// sovra_path_walk

struct WalkData {
	// The walks hold indexes of nodes and fields, which PathWalkFn turns into text through this
	// graph, so the two must live equally long.
	PathGraph graph;
	std::vector<Walk> walks;
	// The next row to write is node `position` of walk `walk`. Both persist between calls, so a
	// walk that does not fit in one chunk goes on in the next.
	size_t walk = 0;
	size_t position = 0;
};

// The columns do not depend on the arguments, so they are declared before the guarded part, unlike
// in RpqWalkBind.
void PathWalkBind(duckdb_bind_info info) {
	AddColumn(info, "path_id", DUCKDB_TYPE_BIGINT);
	AddColumn(info, "step", DUCKDB_TYPE_BIGINT);
	AddColumn(info, "length", DUCKDB_TYPE_BIGINT);
	AddColumn(info, "node_id", DUCKDB_TYPE_VARCHAR);
	AddColumn(info, "fidx", DUCKDB_TYPE_BIGINT);
	AddColumn(info, "field_1", DUCKDB_TYPE_VARCHAR);
	AddColumn(info, "start_node", DUCKDB_TYPE_VARCHAR);
	AddColumn(info, "end_node", DUCKDB_TYPE_VARCHAR);
	GuardedBind(info, [&]() {
		const char *fn = "sovra_path_walk";
		auto state = TableStateOf(info);
		std::string edges_sql = TextParameter(info, 0, fn, "edge query");
		int64_t min_hops = BigintParameter(info, 1, fn, "least number of hops");
		int64_t max_hops = BigintParameter(info, 2, fn, "greatest number of hops");
		WalkLimits limits = LimitsOf(info);
		auto data = std::make_unique<WalkData>();
		LoadEdges(*state, edges_sql, false, data->graph, fn);
		std::string start_table = NamedText(info, "start_table");
		std::string start_key = NamedText(info, "start_key");
		std::string start_query = NamedText(info, "start_query");
		// The start parameters matter for zero-hop walks alone, and they add nodes to the graph
		// without limiting where walks begin. With min_hops 1 they are ignored. A start_query wins
		// over start_table and start_key, and a table without its key column is ignored.
		if (min_hops == 0 && start_query.empty() && !start_table.empty() && !start_key.empty()) {
			start_query = "SELECT CAST(" + sql::Ident(start_key) + " AS VARCHAR) FROM " + sql::Ident(start_table);
		}
		if (min_hops == 0 && !start_query.empty()) {
			// Every node of the start concept walks zero hops, one without edges too: the key column of its
			// table, or the first column of a query naming them as the edges do.
			try {
				// The keys are cast to text as in LoadEdges, so a start key and an edge end with
				// the same value name the same node. NULL keys are skipped.
				for (auto &row : state->internal.Query("SELECT CAST(COLUMNS(*) AS VARCHAR) FROM (" + start_query + ")")) {
					if (!row.empty() && row[0]) {
						data->graph.Node(*row[0]);
					}
				}
			} catch (const std::exception &error) {
				throw PathWalkError(std::string(fn) + ": the start nodes could not be read: " + error.what());
			}
		}
		try {
			data->walks = EnumerateWalks(data->graph, min_hops, max_hops, limits);
		} catch (const PathWalkError &error) {
			throw PathWalkError(std::string(fn) + ": " + error.what());
		}
		// From here DuckDB owns the data and frees it through DeleteBoxed. Up to this point the
		// unique_ptr frees it if a step throws.
		duckdb_bind_set_bind_data(info, data.release(), sovra_shared::DeleteBoxed<WalkData>);
	});
}

// Writes one row per node of a walk. A walk over nodes A, B, C with two fields gives steps 0, 1,
// 2, each with length 2, and fidx 0, 1, NULL.
void PathWalkFn(duckdb_function_info info, duckdb_data_chunk output) {
	auto data = static_cast<WalkData *>(duckdb_function_get_bind_data(info));
	duckdb_vector v[8];
	for (idx_t i = 0; i < 8; i++) {
		v[i] = duckdb_data_chunk_get_vector(output, i);
	}
	auto path_id = static_cast<int64_t *>(duckdb_vector_get_data(v[0]));
	auto step = static_cast<int64_t *>(duckdb_vector_get_data(v[1]));
	auto length = static_cast<int64_t *>(duckdb_vector_get_data(v[2]));
	auto fidx = static_cast<int64_t *>(duckdb_vector_get_data(v[4]));
	idx_t capacity = duckdb_vector_size();
	idx_t count = 0;
	while (data->walk < data->walks.size() && count < capacity) {
		const Walk &walk = data->walks[data->walk];
		size_t pos = data->position;
		// path_id is the walk's index plus one, so it keeps counting across chunks.
		path_id[count] = static_cast<int64_t>(data->walk) + 1;
		step[count] = static_cast<int64_t>(pos);
		length[count] = static_cast<int64_t>(walk.fields.size());
		SetText(v[3], count, data->graph.NodeName(walk.nodes[pos]));
		if (pos < walk.fields.size()) {
			fidx[count] = static_cast<int64_t>(pos);
			// A negative index marks an edge that has no field text; fidx is still set, so such a
			// row differs from the walk's last one.
			if (walk.fields[pos] >= 0) {
				SetText(v[5], count, data->graph.FieldText(walk.fields[pos]));
			} else {
				SetNull(v[5], count);
			}
		} else {
			// The last node has no edge leaving it, so both the field's index and its text are
			// NULL.
			SetNull(v[4], count);
			SetNull(v[5], count);
		}
		SetText(v[6], count, data->graph.NodeName(walk.nodes.front()));
		SetText(v[7], count, data->graph.NodeName(walk.nodes.back()));
		count++;
		// `walk` refers into data->walks and stays valid here, since the vector is not changed
		// while rows are written.
		if (++data->position >= walk.nodes.size()) {
			data->position = 0;
			data->walk++;
		}
	}
	// A chunk of size 0 tells DuckDB that the scan is finished, which happens once the walks are
	// used up.
	duckdb_data_chunk_set_size(output, count);
}

// ---------------------------------------------------------------------------
// sovra_rpq_walk

struct RpqData {
	PathGraph graph;
	std::vector<RpqPath> paths;
	// A path fills exactly one row, so a single index is enough to resume in the next chunk.
	size_t next = 0;
	bool integer_keys = false;  // ends and nodes are BIGINT (the node names are their keys' text)
};

// A node name as the integer key it was read from; nullopt for a start value that is no integer.
std::optional<int64_t> IntegerName(const std::string &name) {
	int64_t value = 0;
	auto end = name.data() + name.size();
	auto parsed = std::from_chars(name.data(), end, value);
	// The whole text must be one number in the range of int64_t: "-5" gives -5, while "12a", " 5",
	// "+5" and a number too large give nullopt.
	if (name.empty() || parsed.ec != std::errc() || parsed.ptr != end) {
		return std::nullopt;
	}
	return value;
}

// `row` is an index into the vector passed in, which may be the child of a list column. With
// integer keys, a start value such as 'abc' is written as NULL.
void SetKey(duckdb_vector vector, idx_t row, const std::string &name, bool integer) {
	if (!integer) {
		SetText(vector, row, name);
		return;
	}
	auto value = IntegerName(name);
	if (value) {
		static_cast<int64_t *>(duckdb_vector_get_data(vector))[row] = *value;
	} else {
		SetNull(vector, row);
	}
}

// A NULL list gives no values, and NULL elements are left out, so the result may be shorter than
// the list passed.
std::vector<std::string> TextList(duckdb_bind_info info, idx_t index) {
	std::vector<std::string> values;
	duckdb_value value = duckdb_bind_get_parameter(info, index);
	if (!value) {
		return values;
	}
	if (!duckdb_is_null_value(value)) {
		idx_t size = duckdb_get_list_size(value);
		for (idx_t i = 0; i < size; i++) {
			if (auto text = TakeText(duckdb_get_list_child(value, i))) {
				values.push_back(std::move(*text));
			}
		}
	}
	duckdb_destroy_value(&value);
	return values;
}

void RpqWalkBind(duckdb_bind_info info) {
	GuardedBind(info, [&]() {
		const char *fn = "sovra_rpq_walk";
		auto state = TableStateOf(info);
		std::string pattern_text = TextParameter(info, 0, fn, "pattern");
		std::string edges_sql = TextParameter(info, 1, fn, "edge query");
		auto data = std::make_unique<RpqData>();
		// This comes before the columns are added because it decides the type of src, dst and
		// nodes. It describes the edge query without reading rows; the edges themselves are read
		// further down.
		data->integer_keys = IntegerKeys(*state, edges_sql, fn);
		duckdb_type key = data->integer_keys ? DUCKDB_TYPE_BIGINT : DUCKDB_TYPE_VARCHAR;
		AddColumn(info, "path_id", DUCKDB_TYPE_BIGINT);
		AddColumn(info, "length", DUCKDB_TYPE_BIGINT);
		AddColumn(info, "src", key);
		AddColumn(info, "dst", key);
		AddListColumn(info, "nodes", key);
		AddListColumn(info, "labels");
		AddColumn(info, "group_num", DUCKDB_TYPE_BIGINT);
		AddColumn(info, "rank_num", DUCKDB_TYPE_BIGINT);
		std::string selector_name = TextParameter(info, 2, fn, "selector");
		int64_t k = BigintParameter(info, 3, fn, "k");
		std::string restrictor_name = TextParameter(info, 4, fn, "restrictor");
		std::vector<std::string> sources = TextList(info, 5);
		std::string sources_query = NamedText(info, "sources_query");
		std::string start_table = NamedText(info, "start_table");
		std::string start_key = NamedText(info, "start_key");
		WalkLimits limits = LimitsOf(info);
		try {
			// The pattern, selector and restrictor are read before any start or edge rows, so a
			// mistake in them is reported even when there are no start nodes.
			PathRegex pattern = ParsePathRegex(pattern_text);
			Selector selector = ReadSelector(selector_name);
			Restrictor restrictor = ReadRestrictor(restrictor_name);
			std::string start_sql;
			// sources_query wins over start_table; when it is given, start_table and start_key are
			// not looked at.
			if (!sources_query.empty()) {
				start_sql = sources_query;  // its first column, read as text
			} else if (!start_table.empty()) {
				if (start_key.empty()) {
					throw PathWalkError("start_table needs start_key, the key column of the start concept's table");
				}
				start_sql = "SELECT CAST(" + sql::Ident(start_key) + " AS VARCHAR) FROM " + sql::Ident(start_table);
			}
			if (!start_sql.empty()) {
				std::vector<SqlRunner::Row> rows;
				try {
					rows = state->internal.Query(start_sql);
				} catch (const std::exception &error) {
					throw PathWalkError(std::string("the start query failed: ") + error.what());
				}
				// The start query's values are added to those of the list argument, so both sets
				// are starts of the same search.
				for (auto &row : rows) {
					if (!row.empty() && row[0]) {
						sources.push_back(*row[0]);
					}
				}
			}
			// Without a start value the edges are not read, and the function returns no rows.
			if (!sources.empty()) {
				LoadEdges(*state, edges_sql, true, data->graph, fn);
				data->paths = RunRpq(data->graph, pattern, selector, k, restrictor, sources, limits);
			}
		} catch (const PathWalkError &error) {
			throw PathWalkError(std::string(fn) + ": " + error.what());
		}
		duckdb_bind_set_bind_data(info, data.release(), sovra_shared::DeleteBoxed<RpqData>);
	});
}

// All rows of a chunk share one child vector, and child_offset is where the next list begins.
// Lists of 3 and then 2 values get offset 0, length 3 and offset 3, length 2, leaving child_offset
// at 5. Rows must therefore be written in order with the same counter.
void SetTextList(duckdb_vector list, idx_t row, idx_t &child_offset, const std::vector<std::string> &values,
                 bool integer = false) {
	auto entries = static_cast<duckdb_list_entry *>(duckdb_vector_get_data(list));
	// Room is reserved before the values are written, because growing may move the child's data.
	// SetKey asks for the data pointer at each write, so it does not hold an old one.
	duckdb_list_vector_reserve(list, child_offset + values.size());
	duckdb_vector child = duckdb_list_vector_get_child(list);
	for (size_t i = 0; i < values.size(); i++) {
		SetKey(child, child_offset + i, values[i], integer);
	}
	entries[row].offset = child_offset;
	entries[row].length = values.size();
	child_offset += values.size();
	// The child's size covers the lists written so far and has to reach the end of the last one,
	// or its values would lie outside the vector.
	duckdb_list_vector_set_size(list, child_offset);
}

void RpqWalkFn(duckdb_function_info info, duckdb_data_chunk output) {
	auto data = static_cast<RpqData *>(duckdb_function_get_bind_data(info));
	duckdb_vector v[8];
	for (idx_t i = 0; i < 8; i++) {
		v[i] = duckdb_data_chunk_get_vector(output, i);
	}
	auto path_id = static_cast<int64_t *>(duckdb_vector_get_data(v[0]));
	auto length = static_cast<int64_t *>(duckdb_vector_get_data(v[1]));
	auto group = static_cast<int64_t *>(duckdb_vector_get_data(v[6]));
	auto rank = static_cast<int64_t *>(duckdb_vector_get_data(v[7]));
	idx_t capacity = duckdb_vector_size();
	idx_t count = 0;
	// The offsets start again at 0 for each chunk, as they index that chunk's child vectors. Nodes
	// and labels have separate ones because their lists differ in length.
	idx_t node_offset = 0, label_offset = 0;
	std::vector<std::string> texts;
	while (data->next < data->paths.size() && count < capacity) {
		const RpqPath &path = data->paths[data->next];
		path_id[count] = static_cast<int64_t>(data->next) + 1;
		// The length counts labels, one per edge, not nodes.
		length[count] = static_cast<int64_t>(path.labels.size());
		SetKey(v[2], count, data->graph.NodeName(path.src), data->integer_keys);
		SetKey(v[3], count, data->graph.NodeName(path.dst), data->integer_keys);
		texts.clear();
		for (auto node : path.nodes) {
			texts.push_back(data->graph.NodeName(node));
		}
		SetTextList(v[4], count, node_offset, texts, data->integer_keys);
		texts.clear();
		for (auto label : path.labels) {
			texts.push_back(data->graph.LabelName(label));
		}
		SetTextList(v[5], count, label_offset, texts);
		// A group of 0 or less means the path has no group, and then its rank is NULL as well.
		if (path.group > 0) {
			group[count] = path.group;
			rank[count] = path.rank;
		} else {
			SetNull(v[6], count);
			SetNull(v[7], count);
		}
		count++;
		data->next++;
	}
	duckdb_data_chunk_set_size(output, count);
}

// The parameter types stay the caller's to destroy. Their order sets the indexes by which the bind
// callback fetches its arguments.
void RegisterTable(duckdb_connection connection, const std::shared_ptr<DatabaseState> &state, const char *name,
                   const std::vector<duckdb_logical_type> &parameters,
                   const std::vector<const char *> &named_text_parameters, duckdb_table_function_bind_t bind,
                   duckdb_table_function_t function) {
	duckdb_table_function table = duckdb_create_table_function();
	duckdb_table_function_set_name(table, name);
	for (auto type : parameters) {
		duckdb_table_function_add_parameter(table, type);
	}
	duckdb_logical_type varchar = duckdb_create_logical_type(DUCKDB_TYPE_VARCHAR);
	for (auto named : named_text_parameters) {
		duckdb_table_function_add_named_parameter(table, named, varchar);
	}
	duckdb_destroy_logical_type(&varchar);
	// The function holds its own shared_ptr on the heap, which keeps the state alive for as long
	// as DuckDB keeps the function; DeleteState releases it.
	duckdb_table_function_set_extra_info(table, new std::shared_ptr<DatabaseState>(state), DeleteState);
	duckdb_table_function_set_bind(table, bind);
	duckdb_table_function_set_init(table, EmptyInit);
	duckdb_table_function_set_function(table, function);
	// The result is kept so that the function handle is destroyed before a failure is thrown.
	auto result = duckdb_register_table_function(connection, table);
	duckdb_destroy_table_function(&table);
	if (result == DuckDBError) {
		throw std::runtime_error(std::string("sovra: could not register the function ") + name + ".");
	}
}

} // namespace

void RegisterPathFunctions(duckdb_connection connection, const std::shared_ptr<DatabaseState> &state) {
	duckdb_logical_type varchar = duckdb_create_logical_type(DUCKDB_TYPE_VARCHAR);
	duckdb_logical_type bigint = duckdb_create_logical_type(DUCKDB_TYPE_BIGINT);
	duckdb_logical_type list = duckdb_create_list_type(varchar);
	RegisterTable(connection, state, "sovra_path_walk", {varchar, bigint, bigint},
	              {"start_table", "start_key", "start_query"},
	              PathWalkBind, PathWalkFn);
	RegisterTable(connection, state, "sovra_rpq_walk", {varchar, varchar, varchar, bigint, varchar, list},
	              {"sources_query", "start_table", "start_key"}, RpqWalkBind, RpqWalkFn);
	// The registered functions do not rely on these handles, so they can be destroyed once both
	// registrations are done.
	duckdb_destroy_logical_type(&list);
	duckdb_destroy_logical_type(&bigint);
	duckdb_destroy_logical_type(&varchar);
}

} // namespace sovra
