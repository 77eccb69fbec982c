// Entry point of the sovra extension (C extension API).
//
// The database handle is valid only while the entry point runs: the internal
// connection kept by the database state is opened here, and every function is
// registered with that state as extra info, so all connections to one database
// instance share one catalog.
//
// The entry point runs no statement. DuckDB may run LOAD on one of the database's
// worker threads, and a statement finished there relaunches the worker pool from
// inside it: under DuckDB 2, when the pool is short of threads (a machine out of
// threads refused some), that joins the thread the statement runs on ("Resource
// deadlock avoided"), fails the load and leaves the pool broken for every later
// statement. What the load used to read (the default catalog) is read when first
// needed instead, on the caller's thread.
#include "capi.hpp"
#include "database_state.hpp"
#include "entry_point.hpp"

#include <exception>

SOVRA_EXTENSION_ENTRYPOINT(duckdb_extension_info info, struct duckdb_extension_access *access) {
	duckdb_database *database = access->get_database(info);
	if (!database) {
		access->set_error(info, "sovra: the database handle is not available while loading.");
		return false;
	}
	duckdb_connection connection;
	if (duckdb_connect(*database, &connection) == DuckDBError) {
		access->set_error(info, "sovra: could not open the extension's connection to the database.");
		return false;
	}
	try {
		auto state = std::make_shared<sovra::DatabaseState>(connection);
		sovra::RegisterSettings(connection);
		sovra::RegisterCatalogFunctions(connection, state);
		sovra::RegisterQueryFunctions(connection, *database, state);
		sovra::RegisterLifetimeFunctions(connection, state);
		sovra::RegisterRuleFunctions(connection, state);
		sovra::RegisterSolverFunctions(connection, state);
		sovra::RegisterPathFunctions(connection, state);
		sovra::RegisterFivmFunctions(connection, state);
		sovra::RegisterGraphFunctions(connection, state);
		sovra::RegisterOnnxFunctions(connection, state);
		sovra::WatchDatabase(state);
	} catch (const std::exception &error) {
		access->set_error(info, error.what());
		return false;
	}
	return true;
}
