// sovra_release(): closes the extension's internal connection at once when only
// the caller's connection and the internal one remain (see database_state.hpp).
#include "capi.hpp"
#include "database_state.hpp"
#include "interrupt.hpp"
#include "sql_text.hpp"

#include <stdexcept>

#include <thread>

namespace sovra {

namespace {

// The connections are counted while the call is bound, on the thread that runs the caller's
// statement: the count is a statement on the internal connection, and a statement finished on one of
// DuckDB's worker threads (where the call itself may execute) relaunches the worker pool from inside
// it -- under DuckDB 2, with the pool short of threads, that joins the worker itself ("Resource
// deadlock avoided") and leaves the pool broken. The execution counts again on the thread that bound
// the call; on a worker it decides with the bind's count (closing runs no statement). Binding alone
// (DESCRIBE) closes nothing.
struct ReleaseCall {
	std::thread::id bound_on;
	uint64_t connections = UINT64_MAX;
};

void BindRelease(duckdb_bind_info info) {
	auto call = new ReleaseCall();
	call->bound_on = std::this_thread::get_id();
	try {
		call->connections = BindStateOf(info)->internal.Use(
		    [](duckdb_connection connection) { return sovra_shared::InternalConnection::CountConnections(connection); });
	} catch (const std::exception &) {
		// closed already (or nested): the execution decides
	}
	duckdb_scalar_function_set_bind_data(info, call, sovra_shared::DeleteBoxed<ReleaseCall>);
	duckdb_scalar_function_set_bind_data_copy(info, sovra_shared::CopyBoxed<ReleaseCall>);
}

void ReleaseFn(duckdb_function_info info, duckdb_data_chunk input, duckdb_vector output) {
	RunGuarded(info, [&]() {
		auto state = StateOf(info);
		auto call = static_cast<ReleaseCall *>(duckdb_scalar_function_get_bind_data(info));
		bool released;
		if (!call || call->bound_on == std::this_thread::get_id()) {
			released = state->internal.CloseIfAtMost(2);
		} else {
			uint64_t counted = call->connections;
			released = state->internal.CloseIf([counted](duckdb_connection, uint64_t) { return counted <= 2; },
			                                   /*count=*/false);
		}
		idx_t size = duckdb_data_chunk_get_size(input);
		for (idx_t row = 0; row < size; row++) {
			SetBool(output, row, released);
		}
	});
}

// sovra_interrupt(): stops the path searches and rule fixpoints running now, on
// any connection of the process; they raise an error saying they were interrupted.
// The statement the extension runs on this database's own connection for them
// (a rule's join, a graph's edge query) is interrupted as well.
void InterruptFn(duckdb_function_info info, duckdb_data_chunk input, duckdb_vector output) {
	RunGuarded(info, [&]() {
		RequestInterrupt();
		StateOf(info)->internal.Interrupt();
		idx_t size = duckdb_data_chunk_get_size(input);
		for (idx_t row = 0; row < size; row++) {
			SetBool(output, row, true);
		}
	});
}

// sovra_use_database(name): the database attached as `name` becomes the one the extension works on,
// in place of the one that was the default when it was loaded: its own connection runs USE on it and
// the query road looks tables up in it. For a connection that attaches its file after loading the
// extension (ATTACH ...; USE ...); called once, before the first query.
void UseDatabaseFn(duckdb_function_info info, duckdb_data_chunk input, duckdb_vector output) {
	RunGuarded(info, [&]() {
		auto state = StateOf(info);
		auto names = duckdb_data_chunk_get_vector(input, 0);
		auto validity = duckdb_vector_get_validity(names);
		idx_t size = duckdb_data_chunk_get_size(input);
		for (idx_t row = 0; row < size; row++) {
			if (validity && !duckdb_validity_row_is_valid(validity, row)) {
				throw std::invalid_argument("sovra_use_database(name): name is NULL; pass the name the database "
				                            "was attached as");
			}
			std::string name(StringAt(names, row));
			state->internal.Query("USE " + sql::Ident(name));
			state->SetDefaultCatalog(name);
			SetBool(output, row, true);
		}
	});
}

// sovra_numbers_taken(after, before): how many of the transaction numbers strictly between the two the
// extension's idle watcher took for its own statements (the package's data version skips them: no other
// connection can have taken them).
void NumbersTakenFn(duckdb_function_info info, duckdb_data_chunk input, duckdb_vector output) {
	RunGuarded(info, [&]() { sovra_shared::WriteNumbersTaken(StateOf(info)->internal.Taken(), input, output); });
}

// sovra_connection_id(): the id of the extension's own connection to the database (NULL when not known), so
// that the package can tell it from the connections of anyone else.
void ConnectionIdFn(duckdb_function_info info, duckdb_data_chunk input, duckdb_vector output) {
	RunGuarded(info, [&]() { sovra_shared::WriteConnectionId(StateOf(info)->internal.Id(), input, output); });
}

// sovra_catalog_id(): the number of the extension's state (its catalog, rules, kept verdicts) this
// connection's database shares: every connection of one database instance answers the same, another
// instance of the process another (see DatabaseState::id).
void CatalogIdFn(duckdb_function_info info, duckdb_data_chunk input, duckdb_vector output) {
	RunGuarded(info, [&]() { sovra_shared::WriteConnectionId(StateOf(info)->id, input, output); });
}

} // namespace

void RegisterLifetimeFunctions(duckdb_connection connection, const std::shared_ptr<DatabaseState> &state) {
	RegisterScalar(connection, state, {"sovra_release", {}, DUCKDB_TYPE_BOOLEAN, ReleaseFn, true, BindRelease});
	RegisterScalar(connection, state, {"sovra_interrupt", {}, DUCKDB_TYPE_BOOLEAN, InterruptFn});
	RegisterScalar(connection, state, {"sovra_use_database", {DUCKDB_TYPE_VARCHAR}, DUCKDB_TYPE_BOOLEAN, UseDatabaseFn});
	RegisterScalar(connection, state,
	               {"sovra_numbers_taken", {DUCKDB_TYPE_BIGINT, DUCKDB_TYPE_BIGINT}, DUCKDB_TYPE_BIGINT, NumbersTakenFn});
	RegisterScalar(connection, state, {"sovra_connection_id", {}, DUCKDB_TYPE_BIGINT, ConnectionIdFn});
	RegisterScalar(connection, state, {"sovra_catalog_id", {}, DUCKDB_TYPE_BIGINT, CatalogIdFn});
}

} // namespace sovra
