// Entry point of the sovra extension (C extension API).
//
// The database handle is valid only while the entry point runs: the internal
// connection kept by the database state is opened here, and every function is
// registered with that state as extra info, so all connections to one database
// instance share one catalog.
#include "capi.hpp"
#include "database_state.hpp"

#include <exception>

DUCKDB_EXTENSION_ENTRYPOINT_CUSTOM(duckdb_extension_info info, struct duckdb_extension_access *access) {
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
		auto rows = state->internal.Query("SELECT current_database()");
		if (!rows.empty() && rows[0][0]) {
			state->default_catalog = *rows[0][0];
		}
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
