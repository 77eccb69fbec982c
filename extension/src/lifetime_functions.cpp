// sovra_release(): closes the extension's internal connection at once when only
// the caller's connection and the internal one remain (see database_state.hpp).
#include "capi.hpp"
#include "database_state.hpp"
#include "interrupt.hpp"

namespace sovra {

namespace {

void ReleaseFn(duckdb_function_info info, duckdb_data_chunk input, duckdb_vector output) {
	RunGuarded(info, [&]() {
		auto state = StateOf(info);
		idx_t size = duckdb_data_chunk_get_size(input);
		for (idx_t row = 0; row < size; row++) {
			SetBool(output, row, state->internal.CloseIfAtMost(2));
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
	RegisterScalar(connection, state, {"sovra_release", {}, DUCKDB_TYPE_BOOLEAN, ReleaseFn});
	RegisterScalar(connection, state, {"sovra_interrupt", {}, DUCKDB_TYPE_BOOLEAN, InterruptFn});
}

} // namespace sovra
