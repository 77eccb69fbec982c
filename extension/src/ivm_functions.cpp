// Incremental-view functions: sovra_create_incremental_view_recursive,
// sovra_create_incremental_view, sovra_add_incremental_view_rule,
// sovra_fivm_propagate (5 and 6 arguments), sovra_fivm_load, sovra_fivm_load_columns, sovra_fivm_body_as_joins,
// sovra_fivm_views_for_table,
// sovra_fivm_boolean_views_for_table, sovra_fivm_change_version (1 and 2 arguments),
// sovra_fivm_net_changes, sovra_fivm_acknowledge_changes, sovra_fivm_prepare_lookups and the tables sovra_fivm_view(view) and
// sovra_fivm_view_changes(view).
//
// Views live in the database state outside the semantic catalog, so they keep
// their rows across sovra_clear_catalog(). Base-table columns are read once,
// at creation, on the extension's own connection (committed tables only).
#include "capi.hpp"
#include "database_state.hpp"
#include "fk_check.hpp"
#include "sql_text.hpp"
#include "view_body_plan.hpp"

#include <cmath>
#include <cstdlib>
#include <cstring>

namespace sovra {

namespace {

using fivm::Column;

// The limit on fixpoint rounds, taken from the caller's setting. It stays at 100000 when there is
// no client context, the option is unknown or its value is NULL, and is raised to 1 when the
// setting is 0 or negative.
int64_t MaxIterations(const CallerInfo &caller) {
	int64_t result = 100000;
	if (!caller.context) {
		return result;
	}
	duckdb_value value = duckdb_client_context_get_config_option(caller.context.get(), "sovra_max_fixpoint_iterations", nullptr);
	if (value) {
		if (!duckdb_is_null_value(value)) {
			result = duckdb_get_int64(value);
		}
		// A non-null handle is owned here even when it holds SQL NULL, so it is destroyed outside
		// the inner test.
		duckdb_destroy_value(&value);
	}
	return result < 1 ? 1 : result;
}

// Gives the view code a way to ask for a table's columns without knowing about connections. The
// returned function holds `state` by reference and must not outlive it; the callers here pass it
// straight into a registry call while their shared pointer is alive.
fivm::ColumnLookup LookupOn(DatabaseState &state) {
	return [&state](const std::string &schema, const std::string &table) {
		// Names are compared in lower case, as DuckDB's identifiers ignore case, and passed
		// through sql::Literal so that a quote in a name stays part of the text. An empty schema
		// means main. The columns come in table order, which positional row values depend on.
		std::string sql = "SELECT column_name, data_type FROM duckdb_columns() WHERE database_name = " +
		                  sql::Literal(state.DefaultCatalog()) + " AND lower(schema_name) = lower(" +
		                  sql::Literal(schema.empty() ? "main" : schema) + ") AND lower(table_name) = lower(" +
		                  sql::Literal(table) + ") ORDER BY column_index";
		std::vector<Column> columns;
		// An unknown table is not an error at this point: the query returns no rows and the caller
		// gets an empty list.
		for (auto &row : state.internal.Query(sql)) {
			Column column;
			column.name = row[0] ? *row[0] : "";
			column.sql_type = row[1] ? *row[1] : "VARCHAR";
			column.kind = fivm::KindOfType(column.sql_type);
			columns.push_back(column);
		}
		return columns;
	};
}

// Unwraps a text argument or throws, naming the function and the argument. The result is a copy,
// so it stays valid after the chunk is gone.
std::string Required(const TextCell &cell, const char *function_name, const char *what) {
	if (!cell.valid) {
		throw fivm::FivmError(std::string(function_name) + ": the " + what + " must not be NULL.");
	}
	return cell.value;
}

// DuckDB's parse tree of a body's SQL text, asked on the extension's connection (a read of no table, in
// a transaction of its own so the number it takes is noted among the connection's).
std::string ParseTreeOf(DatabaseState &state, const std::string &sql, const std::string &function_name) {
	std::vector<SqlRunner::Row> rows;
	try {
		rows = state.internal.QueryAlone("SELECT json_serialize_sql(" + sql::Literal(sql) + ")");
	} catch (const std::exception &error) {
		throw fivm::FivmError(function_name + ": cannot read the body SQL: DuckDB's json_serialize_sql failed (" +
		                      error.what() + "); load DuckDB's json extension (LOAD json) and call again.");
	}
	// The query has no FROM clause, so exactly one row is expected; a NULL cell is refused too,
	// before it is dereferenced.
	if (rows.size() != 1 || !rows[0][0]) {
		throw fivm::FivmError(function_name + ": cannot read the body SQL: DuckDB's json_serialize_sql gave no tree.");
	}
	return *rows[0][0];
}

// A body given as SQL text, parsed by DuckDB when the call reads it.
fivm::BodyReader BodyFromSql(DatabaseState &state, std::string sql) {
	return [&state, sql = std::move(sql)](const std::string &function_name) {
		return fivm::ReadBodyParseTree(ParseTreeOf(state, sql, function_name), function_name);
	};
}

// Creates one view per input row. When a row throws, the registry calls for the rows before it
// have already run, so a statement over many rows can fail with some of its views created.
void CreateRecursiveFn(duckdb_function_info info, duckdb_data_chunk input, duckdb_vector output) {
	RunGuarded(info, [&]() {
		auto state = StateOf(info);
		ChunkReader reader(input);
		const char *fn = "sovra_create_incremental_view_recursive";
		for (idx_t row = 0; row < reader.Size(); row++) {
			state->views.CreateRecursive(Required(reader.Text(0, row), fn, "view name"),
			                             Required(reader.Text(1, row), fn, "column schema"),
			                             BodyFromSql(*state, Required(reader.Text(2, row), fn, "body SQL")),
			                             Required(reader.Text(3, row), fn, "semiring"), LookupOn(*state));
			// The result is always true; failure is reported by throwing.
			SetBool(output, row, true);
		}
	});
}

// Serves both registered overloads, telling them apart by the number of input columns: with two
// columns the semiring is "natural", with three it is read per row and may not be NULL.
void CreateFn(duckdb_function_info info, duckdb_data_chunk input, duckdb_vector output) {
	RunGuarded(info, [&]() {
		auto state = StateOf(info);
		ChunkReader reader(input);
		const char *fn = "sovra_create_incremental_view";
		bool has_semiring = duckdb_data_chunk_get_column_count(input) > 2;
		for (idx_t row = 0; row < reader.Size(); row++) {
			std::string semiring = has_semiring ? Required(reader.Text(2, row), fn, "semiring") : "natural";
			state->views.Create(Required(reader.Text(0, row), fn, "view name"),
			                    BodyFromSql(*state, Required(reader.Text(1, row), fn, "SELECT")), semiring,
			                    LookupOn(*state));
			SetBool(output, row, true);
		}
	});
}

// Adds a further rule to a view named by its first argument, with the same table lookup and lazily
// parsed body that creation uses.
void AddRuleFn(duckdb_function_info info, duckdb_data_chunk input, duckdb_vector output) {
	RunGuarded(info, [&]() {
		auto state = StateOf(info);
		ChunkReader reader(input);
		const char *fn = "sovra_add_incremental_view_rule";
		for (idx_t row = 0; row < reader.Size(); row++) {
			state->views.AddRule(Required(reader.Text(0, row), fn, "view name"),
			                     BodyFromSql(*state, Required(reader.Text(1, row), fn, "body SQL")), LookupOn(*state));
			SetBool(output, row, true);
		}
	});
}

// A body given as a rule's query tree, bound over the catalog as it stands when the call reads it.
fivm::BodyReader BodyFromTree(DatabaseState &state, std::string tree, ViewSelfReference self) {
	// The catalog snapshot is taken inside the reader, so a catalog change between building the
	// reader and calling it is seen. The tree and the self reference are owned by the reader,
	// while `state` is borrowed.
	return [&state, tree = std::move(tree), self = std::move(self)](const std::string &function_name) {
		return ViewBodyOfTreeText(tree, state.catalog.Snapshot(), self, function_name);
	};
}

// sovra_create_incremental_view_recursive_of_tree(view, schema, tree, self_table, semiring[, variable]):
// the recursive rule's body as its query tree; its reads of `self_table` read the view. With `variable`
// (a weighted view, `self_table` empty), that variable is read from the view and the others from the
// bridges that hold their keys.
void CreateRecursiveOfTreeFn(duckdb_function_info info, duckdb_data_chunk input, duckdb_vector output) {
	RunGuarded(info, [&]() {
		auto state = StateOf(info);
		ChunkReader reader(input);
		const char *fn = "sovra_create_incremental_view_recursive_of_tree";
		// The five-argument and six-argument overloads share this function; the sixth column
		// exists just for the larger one and must not be touched otherwise.
		bool has_variable = duckdb_data_chunk_get_column_count(input) > 5;
		for (idx_t row = 0; row < reader.Size(); row++) {
			std::string view = Required(reader.Text(0, row), fn, "view name");
			std::string schema = Required(reader.Text(1, row), fn, "column schema");
			std::string tree = Required(reader.Text(2, row), fn, "body tree");
			// Holds the table whose reads become reads of the view, the view's name, and the
			// variable read from the view; an empty variable stands for "none given". The table
			// argument may be an empty text but not NULL.
			ViewSelfReference self {Required(reader.Text(3, row), fn, "table the view keeps"), view,
			                        has_variable ? Required(reader.Text(5, row), fn, "variable read from the view") : ""};
			// `fn` is passed along so that errors raised while reading the body name this function
			// and not the SQL text variant.
			state->views.CreateRecursive(view, schema, BodyFromTree(*state, tree, self),
			                             Required(reader.Text(4, row), fn, "semiring"), LookupOn(*state), fn);
			SetBool(output, row, true);
		}
	});
}

// sovra_add_incremental_view_rule_of_tree(view, tree): a base rule's body as its query tree.
void AddRuleOfTreeFn(duckdb_function_info info, duckdb_data_chunk input, duckdb_vector output) {
	RunGuarded(info, [&]() {
		auto state = StateOf(info);
		ChunkReader reader(input);
		const char *fn = "sovra_add_incremental_view_rule_of_tree";
		for (idx_t row = 0; row < reader.Size(); row++) {
			std::string view = Required(reader.Text(0, row), fn, "view name");
			// The empty self reference means that no table read in this body is redirected to the
			// view, which is what makes it a base rule.
			state->views.AddRule(view, BodyFromTree(*state, Required(reader.Text(1, row), fn, "body tree"), {}),
			                     LookupOn(*state), fn);
			SetBool(output, row, true);
		}
	});
}

// sovra_fivm_change_version(view[, copied]): the version of the view's latest change.
// With `copied`, the changes up to that version (a version this function returned
// before, whose changes the caller has since copied) are acknowledged first, so a
// copy needs no separate acknowledgement.
void ChangeVersionFn(duckdb_function_info info, duckdb_data_chunk input, duckdb_vector output) {
	RunGuarded(info, [&]() {
		auto state = StateOf(info);
		// Read once per chunk, since the setting belongs to the calling connection and not to a
		// row.
		int64_t max_iterations = MaxIterations(CallerOf(info));
		ChunkReader reader(input);
		const char *fn = "sovra_fivm_change_version";
		bool acknowledges = duckdb_data_chunk_get_column_count(input) > 1;
		int64_t *copied = nullptr;
		uint64_t *copied_validity = nullptr;
		// The second column is there only in the two-argument overload, so its pointers stay null
		// otherwise and the row loop tests `acknowledges` before using them.
		if (acknowledges) {
			duckdb_vector versions = duckdb_data_chunk_get_vector(input, 1);
			copied = static_cast<int64_t *>(duckdb_vector_get_data(versions));
			copied_validity = duckdb_vector_get_validity(versions);
		}
		auto data = static_cast<int64_t *>(duckdb_vector_get_data(output));
		for (idx_t row = 0; row < reader.Size(); row++) {
			std::string name = Required(reader.Text(0, row), fn, "view name");
			// NULL, 0 and negative versions acknowledge nothing, so a caller that has copied
			// nothing yet can pass 0. The sign test also has to come before the cast, where -1
			// would become the largest unsigned version.
			if (acknowledges && (!copied_validity || duckdb_validity_row_is_valid(copied_validity, row)) &&
			    copied[row] > 0) {
				// Acknowledging precedes the version read. If the caller passes 7 and the view is
				// now at 9, changes up to 7 are dropped from the list and 9 is returned, leaving
				// the later ones to be copied.
				state->views.AcknowledgeChanges(name, static_cast<uint64_t>(copied[row]));
			}
			data[row] = static_cast<int64_t>(state->views.ChangeVersion(name, max_iterations));
		}
	});
}

// sovra_fivm_net_changes(view, copied): [version, rows added, rows removed] -- the
// version of the view's latest change and, of the rows listed by
// sovra_fivm_view_changes, how many joined the view and how many left it since the
// acknowledged version. `copied` (above 0) is acknowledged first, as by
// sovra_fivm_change_version.
void NetChangesFn(duckdb_function_info info, duckdb_data_chunk input, duckdb_vector output) {
	RunGuarded(info, [&]() {
		auto state = StateOf(info);
		int64_t max_iterations = MaxIterations(CallerOf(info));
		ChunkReader reader(input);
		const char *fn = "sovra_fivm_net_changes";
		duckdb_vector versions = duckdb_data_chunk_get_vector(input, 1);
		auto copied = static_cast<int64_t *>(duckdb_vector_get_data(versions));
		auto copied_validity = duckdb_vector_get_validity(versions);
		auto entries = static_cast<duckdb_list_entry *>(duckdb_vector_get_data(output));
		// The lists of all rows share one child vector; this is the number of elements used so
		// far, and so the offset of the next list.
		idx_t child_size = 0;
		for (idx_t row = 0; row < reader.Size(); row++) {
			std::string name = Required(reader.Text(0, row), fn, "view name");
			// 0 stands for "acknowledge nothing" and is passed for NULL and for values not above
			// 0. Unlike in ChangeVersionFn, the acknowledgement is left to the registry call,
			// which takes it together with the count.
			uint64_t acknowledged = 0;
			if ((!copied_validity || duckdb_validity_row_is_valid(copied_validity, row)) && copied[row] > 0) {
				acknowledged = static_cast<uint64_t>(copied[row]);
			}
			auto counts = state->views.NetChanges(name, acknowledged, max_iterations);
			// Reserving can move the child's storage, so the data pointer is fetched again for
			// every row; one kept from the previous row could point at freed memory.
			duckdb_list_vector_reserve(output, child_size + 3);
			auto child = static_cast<int64_t *>(duckdb_vector_get_data(duckdb_list_vector_get_child(output)));
			// Each list has three elements, so row 2 starts at offset 6 and fills slots 6, 7 and 8
			// in the order version, added, removed.
			entries[row].offset = child_size;
			entries[row].length = 3;
			child[child_size++] = static_cast<int64_t>(counts.version);
			child[child_size++] = static_cast<int64_t>(counts.added);
			child[child_size++] = static_cast<int64_t>(counts.removed);
			duckdb_list_vector_set_size(output, child_size);
		}
	});
}

// sovra_fivm_acknowledge_changes(view, version): the rows changed up to `version` are
// no longer listed by sovra_fivm_view_changes(view).
// sovra_fivm_prepare_lookups(view): builds now the indexes the view's first propagated insert would
// build (View::PrepareLookups); how many lookups are ready.
void PrepareLookupsFn(duckdb_function_info info, duckdb_data_chunk input, duckdb_vector output) {
	RunGuarded(info, [&]() {
		auto state = StateOf(info);
		ChunkReader reader(input);
		auto data = static_cast<int64_t *>(duckdb_vector_get_data(output));
		for (idx_t row = 0; row < reader.Size(); row++) {
			std::string name = Required(reader.Text(0, row), "sovra_fivm_prepare_lookups", "view name");
			data[row] = static_cast<int64_t>(state->views.PrepareLookups(name));
		}
	});
}

// Here the acknowledgement is the purpose of the call, so a NULL version is an error, while
// ChangeVersionFn and NetChangesFn take NULL to mean "nothing copied yet".
void AcknowledgeChangesFn(duckdb_function_info info, duckdb_data_chunk input, duckdb_vector output) {
	RunGuarded(info, [&]() {
		auto state = StateOf(info);
		ChunkReader reader(input);
		duckdb_vector versions = duckdb_data_chunk_get_vector(input, 1);
		auto version_data = static_cast<int64_t *>(duckdb_vector_get_data(versions));
		auto version_validity = duckdb_vector_get_validity(versions);
		for (idx_t row = 0; row < reader.Size(); row++) {
			const char *fn = "sovra_fivm_acknowledge_changes";
			std::string name = Required(reader.Text(0, row), fn, "view name");
			if (version_validity && !duckdb_validity_row_is_valid(version_validity, row)) {
				throw fivm::FivmError(std::string(fn) + ": the version must not be NULL; pass the value "
				                      "sovra_fivm_change_version returned.");
			}
			int64_t version = version_data[row];
			// 0 and negative versions change nothing and still return true. The registry is not
			// called for them, so the view name is not looked up either.
			if (version > 0) {
				state->views.AcknowledgeChanges(name, static_cast<uint64_t>(version));
			}
			SetBool(output, row, true);
		}
	});
}

// Applies one base-table row per input row to a view and returns what the registry reports for it.
// Rows are handled strictly in input order, each with its own registry call, so a later row sees
// the effects of the earlier ones, and an error leaves those effects behind.
void PropagateFn(duckdb_function_info info, duckdb_data_chunk input, duckdb_vector output) {
	RunGuarded(info, [&]() {
		auto state = StateOf(info);
		int64_t max_iterations = MaxIterations(CallerOf(info));
		const char *fn = "sovra_fivm_propagate";
		ChunkReader reader(input);
		duckdb_data_chunk_get_vector(input, 2);
		duckdb_vector weights = duckdb_data_chunk_get_vector(input, 2);
		duckdb_vector lists = duckdb_data_chunk_get_vector(input, 3);
		auto weight_data = static_cast<int64_t *>(duckdb_vector_get_data(weights));
		auto weight_validity = duckdb_vector_get_validity(weights);
		auto list_data = static_cast<duckdb_list_entry *>(duckdb_vector_get_data(lists));
		auto list_validity = duckdb_vector_get_validity(lists);
		// The elements of all the lists lie in one child vector, so its cells are prepared once
		// per chunk and each row reads its own slice.
		VectorCells child = CellsOf(duckdb_list_vector_get_child(lists));
		auto out = static_cast<int64_t *>(duckdb_vector_get_data(output));
		for (idx_t row = 0; row < reader.Size(); row++) {
			std::string view = Required(reader.Text(0, row), fn, "view name");
			std::string relation = Required(reader.Text(1, row), fn, "relation name");
			// Checked before the weight is read, because the slot of a NULL row has no defined
			// content.
			if (weight_validity && !duckdb_validity_row_is_valid(weight_validity, row)) {
				throw fivm::FivmError(std::string(fn) + ": the weight must not be NULL; pass 1 to insert or -1 to retract.");
			}
			if (list_validity && !duckdb_validity_row_is_valid(list_validity, row)) {
				throw fivm::FivmError(std::string(fn) + ": the row values must not be NULL; pass a list of texts.");
			}
			std::vector<std::optional<std::string>> values;
			auto entry = list_data[row];
			// The entry is a slice of the shared child: offset 6 and length 2 select elements 6
			// and 7. The position within the slice gives the column, so a NULL element has to keep
			// its place as an empty optional.
			for (idx_t i = entry.offset; i < entry.offset + entry.length; i++) {
				if (!child.MarkedValid(i)) {
					values.emplace_back(std::nullopt);
				} else {
					values.emplace_back(std::string(child.Text(i)));
				}
			}
			// The payload may be NULL, which reaches the registry as an empty optional and stays
			// distinct from an empty text.
			auto payload = reader.Text(4, row);
			out[row] = state->views.Propagate(view, relation, weight_data[row], values,
			                                  payload.valid ? std::optional<std::string>(payload.value) : std::nullopt,
			                                  max_iterations);
		}
	});
}

// sovra_fivm_load(view, relation, values): a row loaded into a recursive Boolean
// view without deriving from it (View::Load); 1 for every row loaded.
void LoadFn(duckdb_function_info info, duckdb_data_chunk input, duckdb_vector output) {
	RunGuarded(info, [&]() {
		auto state = StateOf(info);
		const char *fn = "sovra_fivm_load";
		ChunkReader reader(input);
		duckdb_vector lists = duckdb_data_chunk_get_vector(input, 2);
		auto list_data = static_cast<duckdb_list_entry *>(duckdb_vector_get_data(lists));
		auto list_validity = duckdb_vector_get_validity(lists);
		VectorCells child = CellsOf(duckdb_list_vector_get_child(lists));
		auto out = static_cast<int64_t *>(duckdb_vector_get_data(output));
		// Runs of rows for the same view and relation go in under one lock.
		std::string view, relation;
		std::vector<std::vector<std::optional<std::string>>> rows;
		// The input row at which the current run began; together with the end passed to `flush` it
		// marks which outputs the run covers.
		idx_t first = 0;
		// Loads the pending run and then marks its rows. The outputs are set after Load returns,
		// so a run that throws leaves none of its rows marked. Rows A, A, B cause a flush with end
		// 2 when B is met and a last one with end 3.
		auto flush = [&](idx_t end) {
			if (rows.empty()) {
				return;
			}
			state->views.Load(view, relation, rows);
			for (idx_t r = first; r < end; r++) {
				out[r] = 1;
			}
			rows.clear();
		};
		for (idx_t row = 0; row < reader.Size(); row++) {
			std::string row_view = Required(reader.Text(0, row), fn, "view name");
			std::string row_relation = Required(reader.Text(1, row), fn, "relation name");
			// A NULL met here ends the call with the current run still pending, so those rows are
			// not loaded, while earlier runs already are.
			if (list_validity && !duckdb_validity_row_is_valid(list_validity, row)) {
				throw fivm::FivmError(std::string(fn) + ": the row values must not be NULL; pass a list of texts.");
			}
			if (row_view != view || row_relation != relation) {
				// The flush has to come before the names are replaced, because it loads under the
				// names held in `view` and `relation`.
				flush(row);
				view = std::move(row_view);
				relation = std::move(row_relation);
				first = row;
			}
			std::vector<std::optional<std::string>> values;
			auto entry = list_data[row];
			values.reserve(entry.length);
			for (idx_t i = entry.offset; i < entry.offset + entry.length; i++) {
				if (!child.MarkedValid(i)) {
					values.emplace_back(std::nullopt);
				} else {
					values.emplace_back(std::string(child.Text(i)));
				}
			}
			rows.push_back(std::move(values));
		}
		// The last run is not followed by a change of name, so it is loaded here. On an empty
		// chunk this does nothing.
		flush(reader.Size());
	});
}

// The text of one typed value, as the same value cast to VARCHAR reads.
std::optional<std::string> ColumnText(const VectorCells &cells, idx_t row, const char *fn) {
	if (!cells.MarkedValid(row)) {
		return std::nullopt;
	}
	if (IsIntegerType(cells.Type())) {
		char buffer[24];
		// Copied into a string of its own, since the buffer ends with this call.
		return std::string(cells.IntegerText(row, buffer));
	}
	if (cells.Type() == DUCKDB_TYPE_BOOLEAN) {
		return std::string(cells.Boolean(row) ? "true" : "false");
	}
	if (cells.Type() == DUCKDB_TYPE_VARCHAR) {
		return std::string(cells.Text(row));
	}
	throw fivm::FivmError(std::string(fn) + ": a value of a type other than an integer, a Boolean or a text; "
	                      "pass it as CAST(column AS VARCHAR).");
}


// sovra_fivm_load_columns(view, relation, value, ...): sovra_fivm_load with the row's values
// given one argument each, in the column's own type (integers, Booleans, texts), not as a
// list of texts; 1 for every row loaded. Rows of integers only are kept as numbers and
// go into the view's tables, as integers where they can stay so, at its next use (View::LoadIntegers).
void LoadColumnsFn(duckdb_function_info info, duckdb_data_chunk input, duckdb_vector output) {
	// Has the same grouping as LoadFn, but with two ways in: chunks whose value columns all fit
	// int64 are gathered as numbers, all others as texts. The choice is made once per chunk from
	// the column types, so one text column sends the whole chunk down the text path.
	RunGuarded(info, [&]() {
		auto state = StateOf(info);
		const char *fn = "sovra_fivm_load_columns";
		idx_t size = duckdb_data_chunk_get_size(input);
		idx_t width = duckdb_data_chunk_get_column_count(input);
		std::vector<VectorCells> sources;
		// The first two arguments are the names, so value column n of the relation is input column
		// n + 2.
		for (idx_t c = 2; c < width; c++) {
			sources.push_back(CellsOf(duckdb_data_chunk_get_vector(input, c)));
		}
		// The names are read through cells as views into the chunk, which avoids building two
		// strings for each row; they are copied only when a run starts.
		VectorCells names[2] = {CellsOf(duckdb_data_chunk_get_vector(input, 0)), CellsOf(duckdb_data_chunk_get_vector(input, 1))};
		auto out = static_cast<int64_t *>(duckdb_vector_get_data(output));
		// Integer columns are handed over as numbers, taken into the view's tables at its next use.
		bool integers = true;
		for (auto &source : sources) {
			integers = integers && FitsInt64(source.Type());
		}
		// Runs of rows for the same view and relation go in under one lock.
		std::string view, relation;
		// Says whether `view` and `relation` hold a run's names yet. Without it, a first row with
		// two empty names would compare equal to the initial empty strings.
		bool named = false;
		std::vector<std::vector<std::optional<std::string>>> rows;
		// Row by row, one entry per value column, with `nulls` in the same layout holding 1 for
		// NULL. For two columns, the rows (5, NULL) and (7, 8) give numbers 5, 0, 7, 8 and nulls
		// 0, 1, 0, 0.
		std::vector<int64_t> numbers;
		std::vector<uint8_t> nulls;
		// At most one of the two buffers has content, because the path is fixed for the chunk.
		// Both are emptied after loading so that a row is not loaded twice.
		auto flush = [&]() {
			if (!rows.empty()) {
				state->views.Load(view, relation, rows);
				rows.clear();
			}
			// `nulls` is filled only when there are value columns, so this test also keeps the
			// division below from dividing by zero. Six flags over two columns make three rows.
			if (!nulls.empty()) {
				state->views.LoadIntegers(view, relation, sources.size(), numbers.data(), nulls.data(),
				                          nulls.size() / sources.size());
				numbers.clear();
				nulls.clear();
			}
		};
		// Reserves for the whole chunk, the largest size a single run can reach, so the row loop
		// does not reallocate. Clearing after a flush keeps the capacity.
		if (integers && !sources.empty()) {
			numbers.reserve(size * sources.size());
			nulls.reserve(size * sources.size());
		}
		for (idx_t row = 0; row < size; row++) {
			for (int n = 0; n < 2; n++) {
				if (!names[n].MarkedValid(row)) {
					throw fivm::FivmError(std::string(fn) + ": the " + (n == 0 ? "view" : "relation") +
					                      " name must not be NULL.");
				}
			}
			std::string_view row_view = names[0].Text(row);
			std::string_view row_relation = names[1].Text(row);
			if (!named || row_view != view || row_relation != relation) {
				flush();
				view.assign(row_view);
				relation.assign(row_relation);
				named = true;
			}
			// With no value columns `integers` is still true, since its loop had nothing to
			// refuse. Such rows take the text path, where they can be kept as empty rows; the
			// number buffers could not count them.
			if (integers && !sources.empty()) {
				for (auto &source : sources) {
					bool valid = source.MarkedValid(row);
					// The 0 is a filler that keeps the columns aligned; the flag pushed next is
					// what marks the value as NULL. The cell itself is not read when it is
					// invalid.
					numbers.push_back(valid ? source.Integer(row) : 0);
					nulls.push_back(valid ? 0 : 1);
				}
			} else {
				std::vector<std::optional<std::string>> values;
				values.reserve(sources.size());
				for (auto &source : sources) {
					values.push_back(ColumnText(source, row, fn));
				}
				rows.push_back(std::move(values));
			}
			// Set before the row's run is flushed, unlike in LoadFn. If a flush throws, the error
			// replaces the whole output, so these early values are not seen.
			out[row] = 1;
		}
		flush();
	});
}

// How the joins functions read a body argument: as SQL text (sovra_fivm_body_as_joins) or as a rule's
// query tree (sovra_fivm_tree_as_joins), whose reads of the table the view keeps read the view.
struct BodyArguments {
	const char *function_name;
	bool trees;
	const char *what; // the argument, as the errors name it
};
const BodyArguments kSqlBodies {"sovra_fivm_body_as_joins", false, "body SQL"};
const BodyArguments kTreeBodies {"sovra_fivm_tree_as_joins", true, "body tree"};

// Reads the body at once, whereas the creating functions hand a reader to the registry. `self`
// matters for trees alone; with SQL text it is ignored.
fivm::ViewBody BodyOf(DatabaseState &state, const BodyArguments &arguments, const std::string &text,
                      const ViewSelfReference &self) {
	if (arguments.trees) {
		return ViewBodyOfTreeText(text, state.catalog.Snapshot(), self, arguments.function_name);
	}
	return BodyFromSql(state, text)(arguments.function_name);
}

// (body, first_table): the body written with explicit joins (fivm::BodyAsJoins).
void BodyAsJoinsImpl(duckdb_function_info info, duckdb_data_chunk input, duckdb_vector output,
                     const BodyArguments &arguments) {
	RunGuarded(info, [&]() {
		auto state = StateOf(info);
		ChunkReader reader(input);
		const char *fn = arguments.function_name;
		for (idx_t row = 0; row < reader.Size(); row++) {
			auto first = reader.Text(1, row);
			// The empty self reference leaves every table read as it stands, since this variant
			// has no view to redirect to. A NULL first table is passed on as an empty name instead
			// of being refused.
			fivm::ViewBody body = BodyOf(*state, arguments, Required(reader.Text(0, row), fn, arguments.what), {});
			SetText(output, row, fivm::BodyAsJoins(body, first.valid ? first.value : ""));
		}
	});
}

void BodyAsJoinsFn(duckdb_function_info info, duckdb_data_chunk input, duckdb_vector output) {
	BodyAsJoinsImpl(info, input, output, kSqlBodies);
}

void TreeAsJoinsFn(duckdb_function_info info, duckdb_data_chunk input, duckdb_vector output) {
	BodyAsJoinsImpl(info, input, output, kTreeBodies);
}

// sovra_fivm_body_as_joins(body_sql, view, schema, other_bodies) and
// sovra_fivm_tree_as_joins(body_tree, view, schema, self_table, other_trees): the recursive body for
// filling the view with one recursive query (fivm::FillBodyAsJoins).
void FillBodyAsJoinsImpl(duckdb_function_info info, duckdb_data_chunk input, duckdb_vector output,
                         const BodyArguments &arguments) {
	RunGuarded(info, [&]() {
		auto state = StateOf(info);
		ChunkReader reader(input);
		const char *fn = arguments.function_name;
		// The tree variant has one more argument, the table the view keeps, placed before the
		// list, so the list moves from column 3 to column 4.
		idx_t list_column = arguments.trees ? 4 : 3;
		duckdb_vector lists = duckdb_data_chunk_get_vector(input, list_column);
		auto list_data = static_cast<duckdb_list_entry *>(duckdb_vector_get_data(lists));
		auto list_validity = duckdb_vector_get_validity(lists);
		VectorCells child = CellsOf(duckdb_list_vector_get_child(lists));
		for (idx_t row = 0; row < reader.Size(); row++) {
			if (list_validity && !duckdb_validity_row_is_valid(list_validity, row)) {
				throw fivm::FivmError(std::string(fn) + ": the other rules' bodies must not be NULL; pass a list of texts.");
			}
			std::vector<std::string> other_texts;
			auto entry = list_data[row];
			for (idx_t i = entry.offset; i < entry.offset + entry.length; i++) {
				// A NULL body cannot be skipped, because the resulting query would then lack one
				// of the view's rules without any sign of it.
				if (!child.MarkedValid(i)) {
					throw fivm::FivmError(std::string(fn) + ": a body in the list is NULL; pass each rule's " +
					                      arguments.what + ".");
				}
				other_texts.emplace_back(child.Text(i));
			}
			// Read in the order of the arguments: the body, the schema, then each other body.
			std::string body_text = Required(reader.Text(0, row), fn, arguments.what);
			std::string view = Required(reader.Text(1, row), fn, "view name");
			std::string schema = Required(reader.Text(2, row), fn, "column schema");
			ViewSelfReference self;
			// Only the tree variant has a fourth text argument here; for SQL text, column 3 is the
			// list and must not be read as a name.
			if (arguments.trees) {
				self = {Required(reader.Text(3, row), fn, "table the view keeps"), view};
			}
			fivm::ViewBody body = BodyOf(*state, arguments, body_text, self);
			std::vector<fivm::Column> columns = fivm::ParseSchema(schema, fn);
			std::vector<fivm::ViewBody> others;
			for (auto &text : other_texts) {
				// The other rules are read with an empty self reference, as in AddRuleOfTreeFn,
				// while the main body above may read the view itself.
				others.push_back(BodyOf(*state, arguments, text, {}));
			}
			SetText(output, row, fivm::FillBodyAsJoins(body, view, columns, others));
		}
	});
}

void FillBodyAsJoinsFn(duckdb_function_info info, duckdb_data_chunk input, duckdb_vector output) {
	FillBodyAsJoinsImpl(info, input, output, kSqlBodies);
}

void FillTreeAsJoinsFn(duckdb_function_info info, duckdb_data_chunk input, duckdb_vector output) {
	FillBodyAsJoinsImpl(info, input, output, kTreeBodies);
}

// Appends one row's list to the output. The caller keeps `child_size` across the rows of a chunk,
// starting at 0, and must call this for each row in order, since the offset is taken from it.
void WriteNameList(duckdb_vector output, idx_t row, const std::vector<std::string> &names, idx_t &child_size) {
	auto entries = static_cast<duckdb_list_entry *>(duckdb_vector_get_data(output));
	// Makes room for this list behind the earlier ones before anything is written. After lists of
	// 2 and 3 names, a third with 4 starts at offset 5 and needs 9 slots.
	duckdb_list_vector_reserve(output, child_size + names.size());
	duckdb_vector child = duckdb_list_vector_get_child(output);
	entries[row].offset = child_size;
	entries[row].length = names.size();
	for (auto &name : names) {
		SetText(child, child_size++, name);
	}
	// Updated after every row, so that the child's size always covers the lists written so far.
	duckdb_list_vector_set_size(output, child_size);
}

// `payload_free` is passed to the registry as a filter and is the sole difference between the two
// functions built on this.
void ViewsForTableImpl(duckdb_function_info info, duckdb_data_chunk input, duckdb_vector output, bool payload_free) {
	RunGuarded(info, [&]() {
		auto state = StateOf(info);
		ChunkReader reader(input);
		idx_t child_size = 0;
		for (idx_t row = 0; row < reader.Size(); row++) {
			auto table = reader.Text(0, row);
			std::vector<std::string> names;
			// A NULL table gives an empty list rather than an error, and rather than a NULL.
			if (table.valid) {
				names = state->views.ViewsForTable(table.value, payload_free);
			}
			WriteNameList(output, row, names, child_size);
		}
	});
}

void ViewsForTableFn(duckdb_function_info info, duckdb_data_chunk input, duckdb_vector output) {
	ViewsForTableImpl(info, input, output, false);
}

void BooleanViewsForTableFn(duckdb_function_info info, duckdb_data_chunk input, duckdb_vector output) {
	ViewsForTableImpl(info, input, output, true);
}

// ---------------------------------------------------------------------------
// sovra_fivm_view(view): the current rows, keys typed per the schema, then payload.

struct ViewData {
	fivm::ViewRegistry::Contents contents;
	// One entry per key column, followed by the payload's type, so the payload is found at index
	// `contents.columns.size()`.
	std::vector<duckdb_type> types;
	idx_t next = 0;
	// sovra_fivm_view_changes: per row whether it is in the view now (a column
	// "present" after the payload, which is NULL for rows that left), then whether
	// it was at the last acknowledged version (a column "was_present").
	bool changes = false;
	// Both vectors run parallel to `contents.rows` and are filled only when `changes` is set; they
	// may be indexed only then.
	std::vector<bool> present;
	std::vector<bool> was_present;
};

// Chooses the result column's type from the schema's type name, ignoring case. WriteValue has a
// branch for every type in this table, and the two must be changed together: a type added here
// alone would be written as text into a vector of another layout.
duckdb_type OutputType(const std::string &sql_type) {
	std::string t;
	for (char c : sql_type) {
		// The cast to unsigned char is needed because toupper is undefined for negative values,
		// which a plain char can hold.
		t += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
	}
	static const std::pair<const char *, duckdb_type> known[] = {
	    {"BOOLEAN", DUCKDB_TYPE_BOOLEAN},     {"BOOL", DUCKDB_TYPE_BOOLEAN},       {"TINYINT", DUCKDB_TYPE_TINYINT},
	    {"SMALLINT", DUCKDB_TYPE_SMALLINT},   {"INTEGER", DUCKDB_TYPE_INTEGER},    {"INT", DUCKDB_TYPE_INTEGER},
	    {"BIGINT", DUCKDB_TYPE_BIGINT},       {"UTINYINT", DUCKDB_TYPE_UTINYINT},  {"USMALLINT", DUCKDB_TYPE_USMALLINT},
	    {"UINTEGER", DUCKDB_TYPE_UINTEGER},   {"UBIGINT", DUCKDB_TYPE_UBIGINT},    {"FLOAT", DUCKDB_TYPE_FLOAT},
	    {"REAL", DUCKDB_TYPE_FLOAT},          {"DOUBLE", DUCKDB_TYPE_DOUBLE},      {"VARCHAR", DUCKDB_TYPE_VARCHAR},
	};
	for (auto &entry : known) {
		if (t == entry.first) {
			return entry.second;
		}
	}
	// A name that is not listed, such as DECIMAL(10,2) or DATE, is shown as text, which keeps the
	// value as the view stores it.
	return DUCKDB_TYPE_VARCHAR;
}

// Writes one key, held by the view as text, into a vector of the type OutputType chose. The caller
// must pass the same type that the column was declared with.
void WriteValue(duckdb_vector vector, duckdb_type type, idx_t row, const std::string &value) {
	// The view marks NULL with a reserved text, which has to be recognised before parsing or it
	// would be read as a value.
	if (value == fivm::kNull) {
		SetNull(vector, row);
		return;
	}
	void *data = duckdb_vector_get_data(vector);
	switch (type) {
	case DUCKDB_TYPE_BOOLEAN:
		static_cast<bool *>(data)[row] = value == "true";
		return;
	case DUCKDB_TYPE_TINYINT:
		static_cast<int8_t *>(data)[row] = static_cast<int8_t>(std::strtoll(value.c_str(), nullptr, 10));
		return;
	case DUCKDB_TYPE_SMALLINT:
		static_cast<int16_t *>(data)[row] = static_cast<int16_t>(std::strtoll(value.c_str(), nullptr, 10));
		return;
	case DUCKDB_TYPE_INTEGER:
		static_cast<int32_t *>(data)[row] = static_cast<int32_t>(std::strtoll(value.c_str(), nullptr, 10));
		return;
	case DUCKDB_TYPE_BIGINT:
		static_cast<int64_t *>(data)[row] = std::strtoll(value.c_str(), nullptr, 10);
		return;
	case DUCKDB_TYPE_UTINYINT:
		static_cast<uint8_t *>(data)[row] = static_cast<uint8_t>(std::strtoull(value.c_str(), nullptr, 10));
		return;
	case DUCKDB_TYPE_USMALLINT:
		static_cast<uint16_t *>(data)[row] = static_cast<uint16_t>(std::strtoull(value.c_str(), nullptr, 10));
		return;
	case DUCKDB_TYPE_UINTEGER:
		static_cast<uint32_t *>(data)[row] = static_cast<uint32_t>(std::strtoull(value.c_str(), nullptr, 10));
		return;
	// The unsigned types are parsed with strtoull, since strtoll would cap a UBIGINT above
	// 9223372036854775807 at that number.
	case DUCKDB_TYPE_UBIGINT:
		static_cast<uint64_t *>(data)[row] = std::strtoull(value.c_str(), nullptr, 10);
		return;
	case DUCKDB_TYPE_FLOAT:
		static_cast<float *>(data)[row] = std::strtof(value.c_str(), nullptr);
		return;
	case DUCKDB_TYPE_DOUBLE:
		static_cast<double *>(data)[row] = std::strtod(value.c_str(), nullptr);
		return;
	default:
		SetText(vector, row, value);
	}
}

// Reads the view's rows during binding, because the result columns depend on the view's schema.
// The column order declared here, keys, payload and then the two flags, is the order in which
// ViewFn addresses the vectors.
void BindView(duckdb_bind_info info, bool changes) {
	auto state = TableStateOf(info);
	const char *fn = changes ? "sovra_fivm_view_changes" : "sovra_fivm_view";
	try {
		auto parameter = TakeText(duckdb_bind_get_parameter(info, 0));
		if (!parameter) {
			throw fivm::FivmError(std::string(fn) + ": the view name must not be NULL.");
		}
		std::string name = std::move(*parameter);
		auto data = new ViewData();
		try {
			if (changes) {
				// Binding passes a fixed limit of 100000 rounds, the same number MaxIterations
				// starts from.
				auto list = state->views.Changes(name, 100000);
				data->changes = true;
				data->contents.columns = std::move(list.columns);
				data->contents.semiring = list.semiring;
				for (auto &change : list.changes) {
					// The row is moved out of the list, and the three push operations stay
					// together so that the rows and both flags keep the same index.
					data->contents.rows.emplace_back(std::move(change.row), change.payload);
					data->present.push_back(change.present);
					data->was_present.push_back(change.was_present);
				}
			} else {
				data->contents = state->views.Read(name, 100000);
			}
		} catch (...) {
			// The pointer has not been handed to DuckDB at this point, so a view that cannot be
			// read is released here before the error goes on to the outer handler.
			delete data;
			throw;
		}
		for (auto &column : data->contents.columns) {
			// Pushed in column order, then the payload's type below; ViewFn relies on that order.
			data->types.push_back(OutputType(column.sql_type));
			duckdb_logical_type type = duckdb_create_logical_type(data->types.back());
			duckdb_bind_add_result_column(info, column.name.c_str(), type);
			duckdb_destroy_logical_type(&type);
		}
		fivm::Semiring semiring = data->contents.semiring;
		// A Boolean view shows its payload as true, a natural one as a whole count, and any other
		// semiring as a DOUBLE.
		data->types.push_back(semiring == fivm::Semiring::BOOLEAN   ? DUCKDB_TYPE_BOOLEAN
		                      : semiring == fivm::Semiring::NATURAL ? DUCKDB_TYPE_BIGINT
		                                                            : DUCKDB_TYPE_DOUBLE);
		duckdb_logical_type payload = duckdb_create_logical_type(data->types.back());
		duckdb_bind_add_result_column(info, "payload", payload);
		duckdb_destroy_logical_type(&payload);
		if (changes) {
			duckdb_logical_type boolean = duckdb_create_logical_type(DUCKDB_TYPE_BOOLEAN);
			// One type handle serves both flag columns, as adding a column does not take ownership
			// of it.
			duckdb_bind_add_result_column(info, "present", boolean);
			duckdb_bind_add_result_column(info, "was_present", boolean);
			duckdb_destroy_logical_type(&boolean);
		}
		// From here on DuckDB owns the data and frees it through the deleter.
		duckdb_bind_set_bind_data(info, data, sovra_shared::DeleteBoxed<ViewData>);
	} catch (const std::exception &error) {
		duckdb_bind_set_error(info, error.what());
	}
}

void ViewBind(duckdb_bind_info info) {
	BindView(info, false);
}

void ViewChangesBind(duckdb_bind_info info) {
	BindView(info, true);
}

// Empty, as binding has already prepared the rows, but still required: DuckDB does not register a
// table function that lacks an init callback.
void ViewInit(duckdb_init_info info) {
}

// Copies rows from the bind data into the output, at most one vector per call, and ends the scan
// with an empty chunk once `next` has reached the end.
void ViewFn(duckdb_function_info info, duckdb_data_chunk output) {
	auto data = static_cast<ViewData *>(duckdb_function_get_bind_data(info));
	auto &rows = data->contents.rows;
	idx_t key_columns = data->contents.columns.size();
	idx_t capacity = duckdb_vector_size();
	idx_t count = 0;
	while (data->next < rows.size() && count < capacity) {
		// `next` is advanced here, so the flags of the current row are found at `next - 1` below,
		// while `count` is the row's slot in this chunk.
		auto &entry = rows[data->next++];
		for (idx_t c = 0; c < key_columns; c++) {
			WriteValue(duckdb_data_chunk_get_vector(output, c), data->types[c], count, entry.first[c]);
		}
		duckdb_vector payload = duckdb_data_chunk_get_vector(output, key_columns);
		if (data->changes) {
			bool present = data->present[data->next - 1];
			SetBool(duckdb_data_chunk_get_vector(output, key_columns + 1), count, present);
			SetBool(duckdb_data_chunk_get_vector(output, key_columns + 2), count, data->was_present[data->next - 1]);
			// A row that left the view keeps its keys and flags but has no payload. It must still
			// be counted before moving on, or the next row would overwrite it.
			if (!present) {
				SetNull(payload, count);
				count++;
				continue;
			}
		}
		switch (data->types[key_columns]) {
		case DUCKDB_TYPE_BOOLEAN:
			// A row that gets here is in the view, which for a Boolean view is the whole payload;
			// the stored number is not consulted.
			static_cast<bool *>(duckdb_vector_get_data(payload))[count] = true;
			break;
		case DUCKDB_TYPE_BIGINT:
			// The registry hands payloads over as doubles, so a count is rounded to the nearest
			// integer; a plain cast would cut 2.9999999 down to 2.
			static_cast<int64_t *>(duckdb_vector_get_data(payload))[count] = std::llround(entry.second);
			break;
		default:
			static_cast<double *>(duckdb_vector_get_data(payload))[count] = entry.second;
		}
		count++;
	}
	duckdb_data_chunk_set_size(output, count);
}

// Registers a table function with one text parameter, the view's name. Both view tables share the
// init and scan callbacks and differ in `bind`, which decides whether the two flag columns exist.
void RegisterViewTable(duckdb_connection connection, const std::shared_ptr<DatabaseState> &state, const char *name,
                       duckdb_table_function_bind_t bind) {
	duckdb_table_function function = duckdb_create_table_function();
	duckdb_table_function_set_name(function, name);
	duckdb_logical_type varchar = duckdb_create_logical_type(DUCKDB_TYPE_VARCHAR);
	duckdb_table_function_add_parameter(function, varchar);
	duckdb_destroy_logical_type(&varchar);
	// Each registered function owns a separate heap copy of the shared pointer, so DeleteState can
	// free one without touching the other.
	duckdb_table_function_set_extra_info(function, new std::shared_ptr<DatabaseState>(state), DeleteState);
	duckdb_table_function_set_bind(function, bind);
	duckdb_table_function_set_init(function, ViewInit);
	duckdb_table_function_set_function(function, ViewFn);
	auto result = duckdb_register_table_function(connection, function);
	// DuckDB has copied the definition by now, so the handle is released before the result is
	// examined and does not leak when this throws.
	duckdb_destroy_table_function(&function);
	if (result == DuckDBError) {
		throw std::runtime_error(std::string("sovra: could not register the function ") + name + ".");
	}
}

} // namespace

// Registers the functions on the given connection. Those with a single signature made of texts go
// through the table of definitions; overloads and functions with BIGINT, list or variable
// arguments are built from logical types as sets.
void RegisterFivmFunctions(duckdb_connection connection, const std::shared_ptr<DatabaseState> &state) {
	constexpr duckdb_type V = DUCKDB_TYPE_VARCHAR;
	// The callbacks read their arguments by position, so the number of types listed here must
	// match the highest column each of them reads.
	const ScalarDefinition definitions[] = {
	    {"sovra_create_incremental_view_recursive", {V, V, V, V}, DUCKDB_TYPE_BOOLEAN, CreateRecursiveFn},
	    {"sovra_add_incremental_view_rule", {V, V}, DUCKDB_TYPE_BOOLEAN, AddRuleFn},
	    {"sovra_add_incremental_view_rule_of_tree", {V, V}, DUCKDB_TYPE_BOOLEAN, AddRuleOfTreeFn},
	};
	for (auto &definition : definitions) {
		RegisterScalar(connection, state, definition);
	}
	duckdb_logical_type varchar = duckdb_create_logical_type(DUCKDB_TYPE_VARCHAR);
	duckdb_logical_type bigint = duckdb_create_logical_type(DUCKDB_TYPE_BIGINT);
	duckdb_logical_type boolean = duckdb_create_logical_type(DUCKDB_TYPE_BOOLEAN);
	duckdb_logical_type text_list = duckdb_create_list_type(varchar);
	// Both overloads point to CreateFn, which finds out from the column count whether a semiring
	// was given.
	RegisterSet(connection, "sovra_create_incremental_view",
	            {MakeScalar(state, "sovra_create_incremental_view", {varchar, varchar}, boolean, CreateFn, false),
	             MakeScalar(state, "sovra_create_incremental_view", {varchar, varchar, varchar}, boolean, CreateFn, false)});
	RegisterSet(connection, "sovra_create_incremental_view_recursive_of_tree",
	            {MakeScalar(state, "sovra_create_incremental_view_recursive_of_tree",
	                        {varchar, varchar, varchar, varchar, varchar}, boolean, CreateRecursiveOfTreeFn, false),
	             MakeScalar(state, "sovra_create_incremental_view_recursive_of_tree",
	                        {varchar, varchar, varchar, varchar, varchar, varchar}, boolean, CreateRecursiveOfTreeFn,
	                        false)});
	// The last argument of MakeScalar is true for propagate, change_version and net_changes, which
	// are the functions that call CallerOf(info) to read the iteration limit. A callback that
	// starts to use the caller needs the same flag.
	RegisterSet(connection, "sovra_fivm_propagate",
	            {MakeScalar(state, "sovra_fivm_propagate", {varchar, varchar, bigint, text_list, varchar}, bigint,
	                        PropagateFn, true),
	             MakeScalar(state, "sovra_fivm_propagate", {varchar, varchar, bigint, text_list, varchar, boolean}, bigint,
	                        PropagateFn, true)});
	// The two signatures differ in purpose and not just in length: two arguments rewrite a single
	// body, four build the recursive body that fills a view. They therefore have separate
	// callbacks.
	RegisterSet(connection, "sovra_fivm_body_as_joins",
	            {MakeScalar(state, "sovra_fivm_body_as_joins", {varchar, varchar}, varchar, BodyAsJoinsFn, false),
	             MakeScalar(state, "sovra_fivm_body_as_joins", {varchar, varchar, varchar, text_list}, varchar,
	                        FillBodyAsJoinsFn, false)});
	// The longer signature has five arguments against the four of the SQL variant, the extra one
	// being the table the view keeps; FillBodyAsJoinsImpl depends on that shift.
	RegisterSet(connection, "sovra_fivm_tree_as_joins",
	            {MakeScalar(state, "sovra_fivm_tree_as_joins", {varchar, varchar}, varchar, TreeAsJoinsFn, false),
	             MakeScalar(state, "sovra_fivm_tree_as_joins", {varchar, varchar, varchar, varchar, text_list}, varchar,
	                        FillTreeAsJoinsFn, false)});
	RegisterSet(connection, "sovra_fivm_load",
	            {MakeScalar(state, "sovra_fivm_load", {varchar, varchar, text_list}, bigint, LoadFn, false)});
	duckdb_logical_type any = duckdb_create_logical_type(DUCKDB_TYPE_ANY);
	duckdb_scalar_function load_columns =
	    MakeScalar(state, "sovra_fivm_load_columns", {varchar, varchar}, bigint, LoadColumnsFn, false);
	// The two names are fixed parameters and the values follow as variable arguments of ANY type,
	// so DuckDB does not cast them to text and LoadColumnsFn sees each column's own type.
	duckdb_scalar_function_set_varargs(load_columns, any);
	duckdb_destroy_logical_type(&any);
	RegisterSet(connection, "sovra_fivm_load_columns", {load_columns});
	RegisterSet(connection, "sovra_fivm_change_version",
	            {MakeScalar(state, "sovra_fivm_change_version", {varchar}, bigint, ChangeVersionFn, true),
	             MakeScalar(state, "sovra_fivm_change_version", {varchar, bigint}, bigint, ChangeVersionFn, true)});
	duckdb_logical_type bigint_list = duckdb_create_list_type(bigint);
	RegisterSet(connection, "sovra_fivm_net_changes",
	            {MakeScalar(state, "sovra_fivm_net_changes", {varchar, bigint}, bigint_list, NetChangesFn, true)});
	duckdb_destroy_logical_type(&bigint_list);
	RegisterSet(connection, "sovra_fivm_acknowledge_changes",
	            {MakeScalar(state, "sovra_fivm_acknowledge_changes", {varchar, bigint}, boolean, AcknowledgeChangesFn, false)});
	RegisterSet(connection, "sovra_fivm_prepare_lookups",
	            {MakeScalar(state, "sovra_fivm_prepare_lookups", {varchar}, bigint, PrepareLookupsFn, false)});
	RegisterSet(connection, "sovra_fivm_views_for_table",
	            {MakeScalar(state, "sovra_fivm_views_for_table", {varchar}, text_list, ViewsForTableFn, false)});
	RegisterSet(connection, "sovra_fivm_boolean_views_for_table",
	            {MakeScalar(state, "sovra_fivm_boolean_views_for_table", {varchar}, text_list, BooleanViewsForTableFn, false)});
	// The list type was built from `varchar`, and all four are used up to the last set above, so
	// they are destroyed only now.
	duckdb_destroy_logical_type(&text_list);
	duckdb_destroy_logical_type(&boolean);
	duckdb_destroy_logical_type(&bigint);
	duckdb_destroy_logical_type(&varchar);
	RegisterViewTable(connection, state, "sovra_fivm_view", ViewBind);
	RegisterViewTable(connection, state, "sovra_fivm_view_changes", ViewChangesBind);
}

} // namespace sovra
