// sovra_release(): closes the extension's internal connection at once when only
// the caller's connection and the internal one remain (see database_state.hpp).
#include "capi.hpp"
#include "database_state.hpp"
#include "interrupt.hpp"

#include <thread>

namespace sovra {

namespace {

// The release runs while the call is bound, on the thread that runs the caller's statement: its
// connection count is a statement on the internal connection, and a statement finished on one of
// DuckDB's worker threads (where the call itself may execute) relaunches the worker pool from
// inside it -- under DuckDB 2, with the pool short of threads, that joins the worker itself
// ("Resource deadlock avoided") and leaves the pool broken. The execution asks again only on the
// thread that bound it (a prepared call executed again); on a worker it answers what the bind found.
struct ReleaseCall {
	std::thread::id bound_on;
	bool released = false;
};

void BindRelease(duckdb_bind_info info) {
	auto call = new ReleaseCall();
	call->bound_on = std::this_thread::get_id();
	try {
		call->released = BindStateOf(info)->internal.CloseIfAtMost(2);
	} catch (const std::exception &error) {
		delete call;
		duckdb_scalar_function_bind_set_error(info, error.what());
		return;
	}
	duckdb_scalar_function_set_bind_data(info, call, sovra_shared::DeleteBoxed<ReleaseCall>);
	duckdb_scalar_function_set_bind_data_copy(info, sovra_shared::CopyBoxed<ReleaseCall>);
}

void ReleaseFn(duckdb_function_info info, duckdb_data_chunk input, duckdb_vector output) {
	RunGuarded(info, [&]() {
		auto call = static_cast<ReleaseCall *>(duckdb_scalar_function_get_bind_data(info));
		bool released = call && call->released;
		if (!call || call->bound_on == std::this_thread::get_id()) {
			released = StateOf(info)->internal.CloseIfAtMost(2);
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

} // namespace

void RegisterLifetimeFunctions(duckdb_connection connection, const std::shared_ptr<DatabaseState> &state) {
	RegisterScalar(connection, state, {"sovra_release", {}, DUCKDB_TYPE_BOOLEAN, ReleaseFn, true, BindRelease});
	RegisterScalar(connection, state, {"sovra_interrupt", {}, DUCKDB_TYPE_BOOLEAN, InterruptFn});
}

} // namespace sovra
