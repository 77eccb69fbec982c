// Shared helpers of the registration layer: the only code that sees the DuckDB C API.
#pragma once

#include "capi_helpers.hpp"
#include "catalog.hpp"
#include "duckdb_extension.h"

#include <memory>
#include <string>
#include <vector>

DUCKDB_EXTENSION_EXTERN

namespace sovra {

class DatabaseState;

using sovra_shared::CellsOf;
using sovra_shared::FitsInt64;
using sovra_shared::HugeToDouble;
using sovra_shared::IsIntegerType;
using sovra_shared::IsValidRow;
using sovra_shared::ReadBigintSetting;
using sovra_shared::ReadBoolSetting;
using sovra_shared::ReadTextSetting;
using sovra_shared::SetBool;
using sovra_shared::SetNull;
using sovra_shared::SetText;
using sovra_shared::StringAt;
using sovra_shared::TakeText;
using sovra_shared::TextOf;
using sovra_shared::VectorCells;
using sovra_shared::WithNumberCells;

// Deleter of the database state attached as extra info to a function.
inline void DeleteState(void *data) {
	sovra_shared::DeleteBoxed<std::shared_ptr<DatabaseState>>(data);
}

// One VARCHAR cell of a flat input vector; `valid` is false for NULL.
struct TextCell {
	bool valid = false;
	std::string value;
};

class ChunkReader {
public:
	ChunkReader(duckdb_data_chunk chunk);
	idx_t Size() const {
		return size_;
	}
	TextCell Text(idx_t column, idx_t row) const;

private:
	duckdb_data_chunk chunk_;
	idx_t size_;
	std::vector<duckdb_vector> vectors_;
};

// The database state attached as extra info to a function.
std::shared_ptr<DatabaseState> StateOf(duckdb_function_info info);
std::shared_ptr<DatabaseState> BindStateOf(duckdb_bind_info info);
// The database state attached as extra info to a table function (at bind).
std::shared_ptr<DatabaseState> TableStateOf(duckdb_bind_info info);

struct ScalarDefinition {
	const char *name;
	std::vector<duckdb_type> parameters;
	duckdb_type return_type;
	duckdb_scalar_function_t function;
	bool is_volatile = true;
	duckdb_scalar_function_bind_t bind = nullptr;
};

// Registers one scalar function with the database state as extra info. NULL
// arguments reach the function (special handling), which decides what they mean.
void RegisterScalar(duckdb_connection connection, const std::shared_ptr<DatabaseState> &state, const ScalarDefinition &definition);

// For signatures RegisterScalar cannot express (logical types such as lists, overloads): one overload,
// with the database state as extra info and, with `bind_caller`, BindCaller as its bind.
duckdb_scalar_function MakeScalar(const std::shared_ptr<DatabaseState> &state, const char *name,
                                  const std::vector<duckdb_logical_type> &parameters, duckdb_logical_type return_type,
                                  duckdb_scalar_function_t function, bool bind_caller);
// Registers `overloads` (each destroyed here) as the function set `name`.
void RegisterSet(duckdb_connection connection, const char *name, std::vector<duckdb_scalar_function> overloads);

// Whether the DuckDB library the extension runs in wants an aggregate window over all the rows written over one
// partition of them (CompileOptions::windows_over_one_partition): DuckDB 1.x.
bool WindowsOverOnePartition();
// Whether the DuckDB library the extension runs in wants the sums of a statement that writes an outer join
// written without a range of their values (CompileOptions::sums_lose_range_over_outer_joins): DuckDB 2.0.
bool SumsLoseRangeOverOuterJoins();

// Per-call data captured at bind: the caller's connection and settings.
struct CallerInfo {
	idx_t connection_id = 0;
	// The caller's client context (valid while its statement runs); may be null.
	std::shared_ptr<_duckdb_client_context> context;
	bool join_optimisation = true;
	bool no_asserted_key_elimination = false;
	// sovra_uncommitted_rows: the caller's transaction may hold rows the key checks cannot read.
	bool uncommitted_rows = false;
	// sovra_restricted_tables: the tables the caller's rule evaluation and compiles read and write in
	// place of others (see CallerCatalog); empty for none.
	std::string restricted_tables;
};
// Bind callback storing a CallerInfo as bind data.
void BindCaller(duckdb_bind_info info);
const CallerInfo &CallerOf(duckdb_function_info info);
// Whether a table or view of this name is visible to the caller (its TEMP
// objects first, then the database's default catalog, schema main).
bool CallerSeesTable(const CallerInfo &caller, const std::string &default_catalog, const std::string &name);
// Whether the first of those the caller sees by this name is a view (true where the caller cannot be told).
bool CallerSeesView(const CallerInfo &caller, const std::string &default_catalog, const std::string &name);
// The database's catalog as the caller's rule evaluation and compiles read it: with the tables its
// sovra_restricted_tables setting names ("<table>\t<table in its place>" lines) read and written in
// their place.
CatalogSnapshot CallerCatalog(DatabaseState &state, const CallerInfo &caller);

// Runs `body`, turning any exception into a DuckDB error of the function.
template <class FN>
void RunGuarded(duckdb_function_info info, FN &&body) {
	try {
		body();
	} catch (const std::exception &error) {
		duckdb_scalar_function_set_error(info, error.what());
	} catch (...) {
		duckdb_scalar_function_set_error(info, "sovra: an unknown internal error occurred.");
	}
}

void RegisterSettings(duckdb_connection connection);
void RegisterCatalogFunctions(duckdb_connection connection, const std::shared_ptr<DatabaseState> &state);
void RegisterQueryFunctions(duckdb_connection connection, duckdb_database database,
                            const std::shared_ptr<DatabaseState> &state);
void RegisterLifetimeFunctions(duckdb_connection connection, const std::shared_ptr<DatabaseState> &state);
void RegisterRuleFunctions(duckdb_connection connection, const std::shared_ptr<DatabaseState> &state);
void RegisterSolverFunctions(duckdb_connection connection, const std::shared_ptr<DatabaseState> &state);
void RegisterPathFunctions(duckdb_connection connection, const std::shared_ptr<DatabaseState> &state);
void RegisterFivmFunctions(duckdb_connection connection, const std::shared_ptr<DatabaseState> &state);
void RegisterGraphFunctions(duckdb_connection connection, const std::shared_ptr<DatabaseState> &state);
void RegisterOnnxFunctions(duckdb_connection connection, const std::shared_ptr<DatabaseState> &state);

} // namespace sovra
