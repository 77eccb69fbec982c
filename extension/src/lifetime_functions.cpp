// sovra_release(): closes the extension's internal connection at once when only
// the caller's connection and the internal one remain (see database_state.hpp).
#include "capi.hpp"
#include "database_state.hpp"
#include "interrupt.hpp"
#include "sql_text.hpp"

#include <stdexcept>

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
			state->default_catalog = name;
			SetBool(output, row, true);
		}
	});
}

} // namespace

void RegisterLifetimeFunctions(duckdb_connection connection, const std::shared_ptr<DatabaseState> &state) {
	RegisterScalar(connection, state, {"sovra_release", {}, DUCKDB_TYPE_BOOLEAN, ReleaseFn});
	RegisterScalar(connection, state, {"sovra_interrupt", {}, DUCKDB_TYPE_BOOLEAN, InterruptFn});
	RegisterScalar(connection, state, {"sovra_use_database", {DUCKDB_TYPE_VARCHAR}, DUCKDB_TYPE_BOOLEAN, UseDatabaseFn});
}

} // namespace sovra
