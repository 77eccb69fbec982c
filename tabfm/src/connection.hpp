// The extension's own connection to its database, the only way the table
// functions can read the caller's views (see internal_connection.hpp, which both
// extensions share). It sees committed data only.
//
// Lifetime: the connection holds its database alive, so it is closed as soon as
// nobody else can reach the database -- a watcher thread checks every 200 ms --
// and `SELECT tabfm_release()` closes it at once when only the caller's
// connection and this one remain. When the companion extension `sovra` keeps a
// connection of its own to the same database, the watcher asks it to let go
// (`sovra_release()`) once the two extensions' connections are the only ones
// left, so neither keeps the other's database alive.
#pragma once

#include "internal_connection.hpp"

#include <memory>

namespace tabfm {

class InternalConnection : public sovra_shared::InternalConnection {
public:
	explicit InternalConnection(duckdb_connection connection);

	// The watcher's turn: close when nobody but extensions holds the database.
	void CloseWhenUnused();
};

void WatchConnection(const std::shared_ptr<InternalConnection> &connection);

void RegisterFunctions(duckdb_connection registration, const std::shared_ptr<InternalConnection> &internal);

} // namespace tabfm
