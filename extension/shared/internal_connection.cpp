#include "internal_connection.hpp"

#include <memory>
#include <stdexcept>
#include <utility>

namespace sovra_shared {

InternalConnection::InternalConnection(duckdb_connection connection, ConnectionMessages messages)
    : messages_(std::move(messages)), connection_(connection) {
	// Read from the connection's client context: no statement runs (a load may run on a worker thread).
	duckdb_client_context context = nullptr;
	if (connection) {
		duckdb_connection_get_client_context(connection, &context);
	}
	if (context) {
		id_ = static_cast<int64_t>(duckdb_client_context_get_connection_id(context));
		duckdb_destroy_client_context(&context);
	}
}

InternalConnection::~InternalConnection() {
	std::lock_guard<std::mutex> guard(interrupt_mutex_);
	if (connection_) {
		duckdb_disconnect(&connection_);
	}
}

InternalConnection::Hold::Hold(const InternalConnection &owner) : owner_(owner) {
	if (owner_.holder_.load() == std::this_thread::get_id()) {
		throw std::runtime_error(owner_.messages_.nested);
	}
	owner_.mutex_.lock();
	owner_.holder_.store(std::this_thread::get_id());
}

InternalConnection::Hold::~Hold() {
	owner_.holder_.store(std::thread::id());
	owner_.mutex_.unlock();
}

InternalConnection::Running::Running(InternalConnection &owner) : owner_(owner) {
	std::lock_guard<std::mutex> guard(owner_.interrupt_mutex_);
	owner_.running_ = true;
}

InternalConnection::Running::~Running() {
	std::lock_guard<std::mutex> guard(owner_.interrupt_mutex_);
	owner_.running_ = false;
}

InternalConnection::Held::Held(InternalConnection &owner, const std::string &caller) : owner_(owner) {
	hold_.reset(new Hold(owner_));
	owner_.RequireOpen(caller);
	running_.reset(new Running(owner_));
}

bool InternalConnection::IsOpen() const {
	Hold hold(*this);
	return connection_ != nullptr;
}

void InternalConnection::RequireOpen(const std::string &caller) const {
	if (!connection_) {
		throw std::runtime_error(caller.empty() ? messages_.closed : caller + ": " + messages_.closed + ".");
	}
}

void InternalConnection::Interrupt() {
	std::lock_guard<std::mutex> guard(interrupt_mutex_);
	if (running_ && connection_) {
		duckdb_interrupt(connection_);
	}
}

void InternalConnection::Run(const std::string &sql, const std::function<void(duckdb_result &)> &use,
                             const std::function<void(const std::string &)> &on_error) {
	Use([&](duckdb_connection connection) { RunHeld(connection, sql, use, on_error); });
}

void InternalConnection::RunHeld(duckdb_connection connection, const std::string &sql,
                                 const std::function<void(duckdb_result &)> &use,
                                 const std::function<void(const std::string &)> &on_error) {
	duckdb_result result {};
	if (QueryInto(connection, sql.c_str(), result) == DuckDBError) {
		std::string message = duckdb_result_error(&result) ? duckdb_result_error(&result)
		                                                   : "DuckDB raised an error inside its C API without a text";
		duckdb_destroy_result(&result);
		if (on_error) {
			on_error(message);
		}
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

duckdb_state InternalConnection::QueryInto(duckdb_connection connection, const char *sql, duckdb_result &result) {
	// Zeroed first: when a statement raises inside DuckDB 2's C API (seen under 2.0.1: a std::system_error
	// "Resource deadlock avoided" from a statement run while the extension loads, with many databases open in
	// the process), duckdb_query returns DuckDBError without writing the result at all, and destroying what
	// the stack held there freed garbage (the crash of a process loading the extension).
	result = duckdb_result {};
	return duckdb_query(connection, sql, &result);
}

uint64_t InternalConnection::CountConnections(duckdb_connection connection, TakenNumbers *taken) {
	// Where every statement takes a transaction number (DuckDB 2), the count asks for its own in the same
	// statement: one autocommit statement takes exactly one number, the one txid_current() answers, so
	// the recorded number is this statement's and nobody else's. Before, the count takes no number in the
	// model's database and asking for one would start a transaction there: it stays a plain count.
	static const bool kEveryStatementTakesANumber = MajorRelease(duckdb_library_version()) >= 2;
	bool note = taken && kEveryStatementTakesANumber;
	// In flight from before the statement begins until its number is recorded: a reader counting the numbers
	// in the meantime waits for it (TakenNumbers::AwaitEarlier) instead of missing it.
	std::unique_ptr<TakenNumbers::Recording> recording;
	if (note) {
		recording.reset(new TakenNumbers::Recording(*taken));
	}
	duckdb_result result {};
	// Named in the system catalog: looked up by its bare name it is searched for in the database's own catalog
	// first, which starts a transaction there and takes two transaction numbers. The idle watcher asks this every
	// 200 ms, and the package takes a gap in those numbers for another writer (it then hashes every table).
	const char *sql = note ? "SELECT count, txid_current() FROM system.main.duckdb_connection_count()"
	                       : "SELECT count FROM system.main.duckdb_connection_count()";
	if (QueryInto(connection, sql, result) == DuckDBError) {
		duckdb_destroy_result(&result);
		return UINT64_MAX;
	}
	bool read = duckdb_row_count(&result) > 0;
	uint64_t count = read ? duckdb_value_uint64(&result, 0, 0) : UINT64_MAX;
	if (note && read && !duckdb_value_is_null(&result, 1, 0)) {
		recording->Record(duckdb_value_int64(&result, 1, 0));
	}
	duckdb_destroy_result(&result);
	return count;
}

bool InternalConnection::CloseIfAtMost(uint64_t max_connections) {
	return CloseIf([max_connections](duckdb_connection, uint64_t count) { return count <= max_connections; });
}

bool InternalConnection::CloseIf(const std::function<bool(duckdb_connection, uint64_t)> &decide, bool count) {
	duckdb_connection to_close = nullptr;
	{
		Hold hold(*this);
		if (!connection_) {
			return true;
		}
		TakenNumbers *taken = own_transaction_.load() ? nullptr : &taken_;
		if (!decide(connection_, count ? CountConnections(connection_, taken) : UINT64_MAX)) {
			return false;
		}
		Closing();
		std::lock_guard<std::mutex> interrupt_guard(interrupt_mutex_);
		to_close = connection_;
		connection_ = nullptr;
	}
	// Outside the lock: this may free the whole database instance.
	duckdb_disconnect(&to_close);
	return true;
}

} // namespace sovra_shared
