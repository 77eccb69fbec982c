#include "connection.hpp"

#include "idle_watcher.hpp"

#include <stdexcept>

namespace tabfm {

namespace {

const char *const kClosedMessage =
    "the extension's connection to this database is closed because the database had no other open connection (or "
    "tabfm_release() was called); reconnect and load anofox_tabfm again";

} // namespace

InternalConnection::InternalConnection(duckdb_connection connection) : connection_(connection) {
}

InternalConnection::~InternalConnection() {
	if (connection_) {
		duckdb_disconnect(&connection_);
	}
}

bool InternalConnection::IsOpen() const {
	std::lock_guard<std::mutex> guard(mutex_);
	return connection_ != nullptr;
}

void InternalConnection::Run(const std::string &sql, const std::function<void(duckdb_result &)> &use) {
	Run(sql, use, [](const std::string &message) { throw std::runtime_error(message); });
}

void InternalConnection::Run(const std::string &sql, const std::function<void(duckdb_result &)> &use,
                             const std::function<void(const std::string &)> &on_error) {
	std::lock_guard<std::mutex> guard(mutex_);
	if (!connection_) {
		throw std::runtime_error(kClosedMessage);
	}
	duckdb_result result;
	{
		std::lock_guard<std::mutex> running(interrupt_mutex_);
		running_ = true;
	}
	auto state = duckdb_query(connection_, sql.c_str(), &result);
	{
		std::lock_guard<std::mutex> running(interrupt_mutex_);
		running_ = false;
	}
	if (state == DuckDBError) {
		std::string message = duckdb_result_error(&result) ? duckdb_result_error(&result) : "unknown error";
		duckdb_destroy_result(&result);
		on_error(message);
		throw std::runtime_error(message);
	}
	try {
		use(result);
	} catch (...) {
		duckdb_destroy_result(&result);
		throw;
	}
	duckdb_destroy_result(&result);
}

void InternalConnection::Interrupt() {
	std::lock_guard<std::mutex> guard(interrupt_mutex_);
	// running_ is set only inside Run, which holds mutex_: the connection cannot be closed meanwhile.
	// Between statements there is nothing to stop; the call's own loops check the interrupt epoch.
	if (running_ && connection_) {
		duckdb_interrupt(connection_);
	}
}

uint64_t InternalConnection::CountLocked() {
	duckdb_result result;
	if (duckdb_query(connection_, "SELECT count FROM duckdb_connection_count()", &result) == DuckDBError) {
		duckdb_destroy_result(&result);
		return UINT64_MAX;
	}
	uint64_t count = duckdb_row_count(&result) ? duckdb_value_uint64(&result, 0, 0) : UINT64_MAX;
	duckdb_destroy_result(&result);
	return count;
}

bool InternalConnection::SovraLoadedLocked() {
	duckdb_result result;
	if (duckdb_query(connection_, "SELECT count(*) FROM duckdb_functions() WHERE function_name = 'sovra_release'",
	                 &result) == DuckDBError) {
		duckdb_destroy_result(&result);
		return false;
	}
	bool loaded = duckdb_row_count(&result) && duckdb_value_uint64(&result, 0, 0) > 0;
	duckdb_destroy_result(&result);
	return loaded;
}

bool InternalConnection::CloseIfAtMost(uint64_t max_connections) {
	duckdb_connection to_close = nullptr;
	{
		std::lock_guard<std::mutex> guard(mutex_);
		if (!connection_) {
			return true;
		}
		if (CountLocked() > max_connections) {
			return false;
		}
		to_close = connection_;
		connection_ = nullptr;
	}
	// Outside the lock: this may free the whole database instance.
	duckdb_disconnect(&to_close);
	return true;
}

void InternalConnection::CloseWhenUnused() {
	duckdb_connection to_close = nullptr;
	{
		std::lock_guard<std::mutex> guard(mutex_);
		if (!connection_) {
			return;
		}
		uint64_t count = CountLocked();
		if (count == 2 && SovraLoadedLocked()) {
			// The other connection is either a user's or sovra's own. Asking sovra to
			// let go is harmless: it closes its connection only when nobody but us is
			// left, and then we are the last one.
			duckdb_result result;
			if (duckdb_query(connection_, "SELECT sovra_release()", &result) != DuckDBError) {
				count = CountLocked();
			}
			duckdb_destroy_result(&result);
		}
		if (count > 1) {
			return;
		}
		to_close = connection_;
		connection_ = nullptr;
	}
	duckdb_disconnect(&to_close);
}

namespace {

sovra_shared::IdleWatcher<InternalConnection> &TheWatcher() {
	// Never destroyed: the detached thread may still run during process exit.
	static auto *watcher = new sovra_shared::IdleWatcher<InternalConnection>(
	    [](InternalConnection &connection) { return connection.IsOpen(); },
	    [](InternalConnection &connection) { connection.CloseWhenUnused(); });
	return *watcher;
}

} // namespace

void WatchConnection(const std::shared_ptr<InternalConnection> &connection) {
	TheWatcher().Watch(connection);
}

} // namespace tabfm
