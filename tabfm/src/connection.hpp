// The extension's own connection to its database, the only way the table
// functions can read the caller's views. It sees committed data only.
//
// Lifetime: the connection holds its database alive, so it is closed as soon as
// nobody else can reach the database -- a watcher thread checks every 200 ms --
// and `SELECT tabfm_release()` closes it at once when only the caller's
// connection and this one remain. When the companion extension `sovra` keeps a
// connection of its own to the same database, the watcher asks it to let go
// (`sovra_release()`) once the two extensions' connections are the only ones
// left, so neither keeps the other's database alive.
#pragma once

#include "duckdb_extension.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

DUCKDB_EXTENSION_EXTERN

namespace tabfm {

class InternalConnection {
public:
	explicit InternalConnection(duckdb_connection connection);
	~InternalConnection();

	// Runs `sql` with the connection held; `use` reads the result, which is destroyed afterwards.
	void Run(const std::string &sql, const std::function<void(duckdb_result &)> &use);
	// Like Run, but hands DuckDB's message to `on_error` (which must throw) instead of raising it.
	void Run(const std::string &sql, const std::function<void(duckdb_result &)> &use,
	         const std::function<void(const std::string &)> &on_error);
	bool IsOpen() const;
	// Stops the statement Run is running now, if any (tabfm_interrupt(): a call stopped by Ctrl-C must
	// not leave its read running). Callable from any thread; the statement fails with DuckDB's interrupt error.
	void Interrupt();
	// Closes the connection when at most `max_connections` connections of the
	// database are open (this one included); whether it is closed afterwards.
	bool CloseIfAtMost(uint64_t max_connections);
	// The watcher's turn: close when nobody but extensions holds the database.
	void CloseWhenUnused();

private:
	uint64_t CountLocked();
	bool SovraLoadedLocked();
	mutable std::mutex mutex_;
	duckdb_connection connection_;
	// Held apart from mutex_, which Run holds for the whole statement.
	std::mutex interrupt_mutex_;
	bool running_ = false;
};

void WatchConnection(const std::shared_ptr<InternalConnection> &connection);

void RegisterFunctions(duckdb_connection registration, const std::shared_ptr<InternalConnection> &internal);

} // namespace tabfm
