/*
 * Registers the extension's scalar functions through DuckDB's C API and gives their bodies what
 * they need at run time. Registration attaches a heap-allocated shared pointer to the database's
 * state to each function, and the StateOf family copies it back out when DuckDB binds or runs a
 * call. For functions bound with BindCaller, the caller's settings, connection id and client
 * context are captured once at bind time and read back through CallerOf during execution. The
 * catalog helpers at the end take that captured caller to work out which tables and views its
 * statement would see.
 */
#include "capi.hpp"

#include "database_state.hpp"
#include "idle_watcher.hpp"

#include <algorithm>
#include <cctype>
#include <initializer_list>
#include <map>
#include <stdexcept>

namespace sovra {

// The vectors are fetched once and belong to the chunk, so a reader must not be used after its
// chunk is destroyed or reset.
ChunkReader::ChunkReader(duckdb_data_chunk chunk) : chunk_(chunk), size_(duckdb_data_chunk_get_size(chunk)) {
	idx_t columns = duckdb_data_chunk_get_column_count(chunk);
	for (idx_t column_idx = 0; column_idx < columns; column_idx++) {
		vectors_.push_back(duckdb_data_chunk_get_vector(chunk, column_idx));
	}
}

// Only a valid row sets `valid` and copies its bytes, so callers test `valid` before trusting
// `value`. A column past the end throws through at(); the row has to be below the chunk's size.
TextCell ChunkReader::Text(idx_t column, idx_t row) const {
	TextCell cell;
	auto vector = vectors_.at(column);
	if (IsValidRow(vector, row)) {
		cell.valid = true;
		cell.value.assign(StringAt(vector, row));
	}
	return cell;
}

namespace {

} // namespace

// Each of these also gives the calling thread the sentinel that stops the idle watcher when the process
// exits from it (see sovra_shared::ExitStops): the calls reaching their database's state all pass here.
std::shared_ptr<DatabaseState> StateOf(duckdb_function_info info) {
	sovra_shared::ExitStops::ArmThisThread();
	// Copying the shared pointer out of its box gives the caller a reference of its own, which
	// keeps the state alive while it is held.
	return *static_cast<std::shared_ptr<DatabaseState> *>(duckdb_scalar_function_get_extra_info(info));
}

std::shared_ptr<DatabaseState> BindStateOf(duckdb_bind_info info) {
	sovra_shared::ExitStops::ArmThisThread();
	return *static_cast<std::shared_ptr<DatabaseState> *>(duckdb_scalar_function_bind_get_extra_info(info));
}

// The table-function counterpart: it relies on the registration having set a boxed
// shared_ptr<DatabaseState> as extra info, since the cast from void pointer checks nothing.
std::shared_ptr<DatabaseState> TableStateOf(duckdb_bind_info info) {
	sovra_shared::ExitStops::ArmThisThread();
	return *static_cast<std::shared_ptr<DatabaseState> *>(duckdb_bind_get_extra_info(info));
}

void RegisterScalar(duckdb_connection connection, const std::shared_ptr<DatabaseState> &state,
                    const ScalarDefinition &definition) {
	duckdb_scalar_function function = duckdb_create_scalar_function();
	duckdb_scalar_function_set_name(function, definition.name);
	for (auto type : definition.parameters) {
		duckdb_logical_type logical = duckdb_create_logical_type(type);
		duckdb_scalar_function_add_parameter(function, logical);
		// The function keeps its own copy of the type, so the handle is released at once.
		duckdb_destroy_logical_type(&logical);
	}
	duckdb_logical_type return_type = duckdb_create_logical_type(definition.return_type);
	duckdb_scalar_function_set_return_type(function, return_type);
	duckdb_destroy_logical_type(&return_type);
	duckdb_scalar_function_set_function(function, definition.function);
	// Without special handling DuckDB answers NULL for a NULL argument by itself; with it, the
	// function receives those rows and decides.
	duckdb_scalar_function_set_special_handling(function);
	if (definition.is_volatile) {
		duckdb_scalar_function_set_volatile(function);
	}
	if (definition.bind) {
		duckdb_scalar_function_set_bind(function, definition.bind);
	}
	// Each function gets its own box, which DuckDB frees through DeleteState, so the state lives
	// at least as long as a function registered with it.
	duckdb_scalar_function_set_extra_info(function, new std::shared_ptr<DatabaseState>(state), DeleteState);
	auto result = duckdb_register_scalar_function(connection, function);
	// Destroyed before the result is tested, so the throw below leaks no handle.
	duckdb_destroy_scalar_function(&function);
	if (result == DuckDBError) {
		throw std::runtime_error(std::string("sovra: could not register the function ") + definition.name + ".");
	}
}


// Builds a function without registering it; the caller owns the returned handle, normally handing
// it to RegisterSet. The parameter and return types stay the caller's to destroy. CallerOf finds
// captured data only when `bind_caller` is true.
duckdb_scalar_function MakeScalar(const std::shared_ptr<DatabaseState> &state, const char *name,
                                  const std::vector<duckdb_logical_type> &parameters, duckdb_logical_type return_type,
                                  duckdb_scalar_function_t function, bool bind_caller) {
	duckdb_scalar_function scalar = duckdb_create_scalar_function();
	duckdb_scalar_function_set_name(scalar, name);
	for (auto type : parameters) {
		duckdb_scalar_function_add_parameter(scalar, type);
	}
	duckdb_scalar_function_set_return_type(scalar, return_type);
	duckdb_scalar_function_set_function(scalar, function);
	duckdb_scalar_function_set_special_handling(scalar);
	duckdb_scalar_function_set_volatile(scalar);
	if (bind_caller) {
		duckdb_scalar_function_set_bind(scalar, BindCaller);
	}
	duckdb_scalar_function_set_extra_info(scalar, new std::shared_ptr<DatabaseState>(state), DeleteState);
	return scalar;
}

// Consumes the overloads: each handle is destroyed once added to the set, so copies of those
// handles left with the caller must not be used again.
void RegisterSet(duckdb_connection connection, const char *name, std::vector<duckdb_scalar_function> overloads) {
	duckdb_scalar_function_set set = duckdb_create_scalar_function_set(name);
	for (auto &overload : overloads) {
		duckdb_add_scalar_function_to_set(set, overload);
		duckdb_destroy_scalar_function(&overload);
	}
	auto result = duckdb_register_scalar_function_set(connection, set);
	duckdb_destroy_scalar_function_set(&set);
	if (result == DuckDBError) {
		throw std::runtime_error(std::string("sovra: could not register the function ") + name + ".");
	}
}

bool WindowsOverOnePartition() {
	// Computed once per process. "v1.4.0" gives 1, hence true; "v2.0.1" gives 2, hence false. A
	// version text without a number gives 0 and counts as older than 2.
	static const bool one = sovra_shared::MajorRelease(duckdb_library_version()) < 2;
	return one;
}

bool SumsLoseRangeOverOuterJoins() {
	static const bool lose = [] {
		const char *version = duckdb_library_version();
		if (sovra_shared::MajorRelease(version) != 2) {
			return false;
		}
		// "v2.0.1": the minor release follows the major's dot.
		std::string text = version ? version : "";
		size_t dot = text.find('.');
		// For "v2.0.1" the dot is at 2 and "0.1" reads as 0, so the answer is true; "v2.1.0" reads
		// 1 and gives false. The digit test matters because MajorRelease also returns 0 for text
		// that has no number.
		return dot != std::string::npos && dot + 1 < text.size() &&
		       std::isdigit(static_cast<unsigned char>(text[dot + 1])) &&
		       sovra_shared::MajorRelease(text.c_str() + dot + 1) == 0;
	}();
	return lose;
}

void BindCaller(duckdb_bind_info info) {
	// Read here, on the thread that runs the caller's statement, before the call may execute on one of
	// DuckDB's worker threads, where the extension runs no statement of its own that it can avoid (see
	// sovra_extension.cpp).
	BindStateOf(info)->DefaultCatalog();
	// Where DuckDB hands over no context, CallerInfo keeps its defaults, and CallerSeesTable and
	// CallerSeesView then answer true.
	auto caller = new CallerInfo();
	duckdb_client_context context = nullptr;
	duckdb_scalar_function_get_client_context(info, &context);
	if (context) {
		caller->connection_id = duckdb_client_context_get_connection_id(context);
		caller->join_optimisation = ReadBoolSetting(context, "enable_sovra_join", true);
		caller->no_asserted_key_elimination = ReadBoolSetting(context, "sovra_no_asserted_key_elimination", false);
		caller->uncommitted_rows = ReadBoolSetting(context, "sovra_uncommitted_rows", false);
		caller->restricted_tables = ReadTextSetting(context, "sovra_restricted_tables");
		// Copies of the CallerInfo share this one handle, and the last to go destroys it.
		caller->context = std::shared_ptr<_duckdb_client_context>(context, [](duckdb_client_context owned) {
			duckdb_destroy_client_context(&owned);
		});
	}
	duckdb_scalar_function_set_bind_data(info, caller, sovra_shared::DeleteBoxed<CallerInfo>);
	// DuckDB may copy a bound expression, and the copy needs bind data of its own.
	duckdb_scalar_function_set_bind_data_copy(info, sovra_shared::CopyBoxed<CallerInfo>);
}

// The reference points into DuckDB's bind data, so it must not outlive the call; a function bound
// without data gets the shared default.
const CallerInfo &CallerOf(duckdb_function_info info) {
	static const CallerInfo unknown;
	auto data = static_cast<CallerInfo *>(duckdb_scalar_function_get_bind_data(info));
	return data ? *data : unknown;
}

CatalogSnapshot CallerCatalog(DatabaseState &state, const CallerInfo &caller) {
	CatalogSnapshot snapshot = state.catalog.Snapshot();
	if (caller.restricted_tables.empty()) {
		return snapshot;
	}
	std::map<std::string, std::string> renamed;
	const std::string &text = caller.restricted_tables;
	size_t start = 0;
	// "Orders\to2\nitems\ti2" yields orders to o2 and items to i2. One trailing newline is
	// accepted because `start` then equals the size, but an empty line elsewhere throws. A table
	// listed twice keeps its last replacement.
	while (start < text.size()) {
		size_t end = text.find('\n', start);
		std::string line = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
		size_t tab = line.find('\t');
		if (tab == std::string::npos || tab == 0 || tab + 1 == line.size()) {
			throw std::runtime_error("sovra: the setting sovra_restricted_tables holds the line '" + line +
			                         "'; write one '<table>\\t<table in its place>' line per table, or RESET it.");
		}
		std::string table = line.substr(0, tab);
		// Only the key is lower-cased; the replacement keeps its spelling. The unsigned char
		// parameter matters, as tolower is undefined for negative values.
		std::transform(table.begin(), table.end(), table.begin(), [](unsigned char c) { return std::tolower(c); });
		renamed[table] = line.substr(tab + 1);
		if (end == std::string::npos) {
			break;
		}
		start = end + 1;
	}
	return snapshot.WithTablesRenamed(renamed);
}

namespace {

// The type of the first entry of this name the caller sees, looked up as each of `types` (its TEMP objects
// first, then the default catalog, schema main), or DUCKDB_CATALOG_ENTRY_TYPE_INVALID where it sees none.
duckdb_catalog_entry_type CallerSeesEntry(const CallerInfo &caller, const std::string &default_catalog,
                                          const std::string &name,
                                          std::initializer_list<duckdb_catalog_entry_type> types) {
	// The order decides: a hit in TEMP returns before the default catalog is looked at. The
	// context must not be null, which both callers check first.
	for (const std::string &catalog_name : {std::string("temp"), default_catalog}) {
		duckdb_catalog catalog = duckdb_client_context_get_catalog(caller.context.get(), catalog_name.c_str());
		if (!catalog) {
			continue;
		}
		duckdb_catalog_entry_type found = DUCKDB_CATALOG_ENTRY_TYPE_INVALID;
		for (auto type : types) {
			duckdb_catalog_entry entry =
			    duckdb_catalog_get_entry(catalog, caller.context.get(), type, "main", name.c_str());
			if (entry) {
				// Tables and views share one set of names: the entry says which it is.
				found = duckdb_catalog_entry_get_type(entry);
				duckdb_destroy_catalog_entry(&entry);
				break;
			}
		}
		// Released before the return below, so a hit leaks no catalog handle.
		duckdb_destroy_catalog(&catalog);
		if (found != DUCKDB_CATALOG_ENTRY_TYPE_INVALID) {
			return found;
		}
	}
	return DUCKDB_CATALOG_ENTRY_TYPE_INVALID;
}

} // namespace

bool CallerSeesTable(const CallerInfo &caller, const std::string &default_catalog, const std::string &name) {
	if (!caller.context || default_catalog.empty()) {
		return true;  // cannot tell: assume it exists
	}
	return CallerSeesEntry(caller, default_catalog, name,
	                       {DUCKDB_CATALOG_ENTRY_TYPE_TABLE, DUCKDB_CATALOG_ENTRY_TYPE_VIEW}) !=
	       DUCKDB_CATALOG_ENTRY_TYPE_INVALID;
}

// A name the caller does not see gives false, as does a table.
bool CallerSeesView(const CallerInfo &caller, const std::string &default_catalog, const std::string &name) {
	if (!caller.context || default_catalog.empty()) {
		return true;  // cannot tell: its rows may be a query's
	}
	// The name the caller's statement would read: a table of it in TEMP hides a view of it in the catalog.
	return CallerSeesEntry(caller, default_catalog, name,
	                       {DUCKDB_CATALOG_ENTRY_TYPE_TABLE, DUCKDB_CATALOG_ENTRY_TYPE_VIEW}) ==
	       DUCKDB_CATALOG_ENTRY_TYPE_VIEW;
}

} // namespace sovra
