// Entry point of the anofox_tabfm extension (C extension API).
//
// The database handle is valid only while the entry point runs, so the
// extension's own connection, through which the table functions read the
// caller's views, is opened here and kept (see connection.hpp for its lifetime).
#include "connection.hpp"
#include "entry_point.hpp"

#include <exception>

SOVRA_EXTENSION_ENTRYPOINT(duckdb_extension_info info, struct duckdb_extension_access *access) {
	duckdb_database *database = access->get_database(info);
	if (!database) {
		access->set_error(info, "anofox_tabfm: the database handle is not available while loading.");
		return false;
	}
	duckdb_connection registration;
	if (duckdb_connect(*database, &registration) == DuckDBError) {
		access->set_error(info, "anofox_tabfm: could not open a connection to the database.");
		return false;
	}
	duckdb_connection own;
	if (duckdb_connect(*database, &own) == DuckDBError) {
		duckdb_disconnect(&registration);
		access->set_error(info, "anofox_tabfm: could not open the extension's connection to the database.");
		return false;
	}
	bool ok = true;
	try {
		auto internal = std::make_shared<tabfm::InternalConnection>(own);
		tabfm::RegisterFunctions(registration, internal);
		tabfm::WatchConnection(internal);
	} catch (const std::exception &error) {
		access->set_error(info, error.what());
		ok = false;
	}
	duckdb_disconnect(&registration);
	return ok;
}
