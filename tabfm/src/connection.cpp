#include "connection.hpp"

#include "idle_watcher.hpp"

#include <chrono>
#include <cstdlib>

namespace tabfm {

namespace {

const sovra_shared::ConnectionMessages kMessages {
    "the extension's connection to this database is closed because the database had no other open connection (or "
    "tabfm_release() was called); reconnect and load anofox_tabfm again",
    "anofox_tabfm: a tabfm function was called from inside a view or query that another tabfm call reads; nested "
    "calls are not supported: store the inner call's rows in a table first and read that table."};

bool SovraLoaded(duckdb_connection connection) {
	duckdb_result result {};
	if (sovra_shared::InternalConnection::QueryInto(connection, "SELECT count(*) FROM duckdb_functions() WHERE function_name = 'sovra_release'",
	                                                   result) == DuckDBError) {
		duckdb_destroy_result(&result);
		return false;
	}
	bool loaded = duckdb_row_count(&result) && duckdb_value_uint64(&result, 0, 0) > 0;
	duckdb_destroy_result(&result);
	return loaded;
}

} // namespace

InternalConnection::InternalConnection(duckdb_connection connection)
    : sovra_shared::InternalConnection(connection, kMessages) {
}

void InternalConnection::CloseWhenUnused() {
	CloseIf([](duckdb_connection connection, uint64_t count) {
		if (count == 2 && SovraLoaded(connection)) {
			// The other connection is either a user's or sovra's own. Asking sovra to
			// let go is harmless: it closes its connection only when nobody but us is
			// left, and then we are the last one.
			duckdb_result result {};
			bool asked = QueryInto(connection, "SELECT sovra_release()", result) != DuckDBError;
			// A connection runs one query at a time (DuckDB 2 refuses the next one while a result is open).
			duckdb_destroy_result(&result);
			if (asked) {
				count = CountConnections(connection);
			}
		}
		return count <= 1;
	});
}

namespace {

sovra_shared::IdleWatcher<InternalConnection> &TheWatcher() {
	// Never destroyed: the detached thread may still run during process exit.
	static auto *watcher = [] {
		auto *made = new sovra_shared::IdleWatcher<InternalConnection>(
		    [](InternalConnection &connection) { return connection.IsOpen(); },
		    [](InternalConnection &connection) { connection.CloseWhenUnused(); });
		made->StopAtExit();
		return made;
	}();
	return *watcher;
}

} // namespace

void WatchConnection(const std::shared_ptr<InternalConnection> &connection) {
	TheWatcher().Watch(connection);
}

} // namespace tabfm
