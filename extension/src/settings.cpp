// Settings of the extension (SET <name> = <value>; read per connection at bind).
#include "capi.hpp"

#include <stdexcept>

namespace sovra {

namespace {

// Takes ownership of default_value and destroys it on the success and failure paths alike, so a
// caller passes a freshly created value and must not use or destroy it afterwards. The value has
// to match the type argument, as a bool value goes with DUCKDB_TYPE_BOOLEAN.
void RegisterOption(duckdb_connection connection, const char *name, duckdb_type type, duckdb_value default_value,
                    duckdb_config_option_scope scope, const char *description) {
	duckdb_config_option option = duckdb_create_config_option();
	duckdb_config_option_set_name(option, name);
	duckdb_logical_type logical = duckdb_create_logical_type(type);
	duckdb_config_option_set_type(option, logical);
	// The logical type is only needed for the call above, so its handle is released here rather
	// than kept until registration.
	duckdb_destroy_logical_type(&logical);
	duckdb_config_option_set_default_value(option, default_value);
	duckdb_destroy_value(&default_value);
	duckdb_config_option_set_default_scope(option, scope);
	duckdb_config_option_set_description(option, description);
	auto result = duckdb_register_config_option(connection, option);
	// The result is already saved, so the option handle can go before the check; the throw below
	// then leaks nothing.
	duckdb_destroy_config_option(&option);
	if (result == DuckDBError) {
		throw std::runtime_error(std::string("sovra: could not register the setting ") + name + ".");
	}
}

} // namespace

// Registers the settings one by one. The first failure throws out of this function, so the
// settings before it stay registered and those after it are never attempted.
void RegisterSettings(duckdb_connection connection) {
	RegisterOption(connection, "enable_sovra_join", DUCKDB_TYPE_BOOLEAN, duckdb_create_bool(true),
	               DUCKDB_CONFIG_OPTION_SCOPE_SESSION,
	               "Whether the sovra query compiler optimises joins (join rewrites, foreign-key join elimination)");
	// Global scope by default, unlike the session switches around it: a library path applies to
	// the whole database instance, not to one connection.
	RegisterOption(connection, "sovra_onnxruntime_override_path", DUCKDB_TYPE_VARCHAR, duckdb_create_varchar(""),
	               DUCKDB_CONFIG_OPTION_SCOPE_GLOBAL,
	               "Absolute path of an ONNX Runtime shared library for sovra to open instead of its own search");
	// The sense is negative: false, the default, leaves the compiler free to drop such joins, and
	// true makes it keep them.
	RegisterOption(connection, "sovra_no_asserted_key_elimination", DUCKDB_TYPE_BOOLEAN, duckdb_create_bool(false),
	               DUCKDB_CONFIG_OPTION_SCOPE_SESSION,
	               "Whether the sovra compiler must keep joins over foreign keys that are registered but not enforced");
	RegisterOption(connection, "sovra_uncommitted_rows", DUCKDB_TYPE_BOOLEAN, duckdb_create_bool(false),
	               DUCKDB_CONFIG_OPTION_SCOPE_SESSION,
	               "Whether the caller's open transaction may hold rows the extension's own connection cannot read: "
	               "its compiles then rest on no check of the stored rows");
	// The doubled backslash makes the description show the two characters \t to the reader instead
	// of a raw tab.
	RegisterOption(connection, "sovra_restricted_tables", DUCKDB_TYPE_VARCHAR, duckdb_create_varchar(""),
	               DUCKDB_CONFIG_OPTION_SCOPE_SESSION,
	               "Tables this connection's rule evaluation and compiles read and write in place of others, one "
	               "'<table>\\t<table in its place>' line each (a restricted evaluation's own rows)");
	// With the default of 1000, a counting or summing fixpoint may run 1000 rounds, and a min, max
	// or Boolean one 100 * 1000 = 100000.
	RegisterOption(connection, "sovra_max_fixpoint_iterations", DUCKDB_TYPE_BIGINT, duckdb_create_int64(1000),
	               DUCKDB_CONFIG_OPTION_SCOPE_SESSION,
	               "Cap on the rounds of one counting or summing rule fixpoint (a hundred times as many for min, "
	               "max and Boolean rules); exceeding it raises an error");
	RegisterOption(connection, "sovra_solver_threads", DUCKDB_TYPE_BIGINT, duckdb_create_int64(0),
	               DUCKDB_CONFIG_OPTION_SCOPE_SESSION, "Threads the optimisation solver may use (0: its default)");
	RegisterOption(connection, "sovra_highs_library_path", DUCKDB_TYPE_VARCHAR, duckdb_create_varchar(""),
	               DUCKDB_CONFIG_OPTION_SCOPE_GLOBAL,
	               "Absolute path of the HiGHS shared library (libhighs) for the optimisation solver");
	// This cap counts rows, not rounds as the fixpoint cap does, hence the far larger default of
	// ten million.
	RegisterOption(connection, "sovra_rpq_max_paths", DUCKDB_TYPE_BIGINT, duckdb_create_int64(10000000),
	               DUCKDB_CONFIG_OPTION_SCOPE_SESSION,
	               "Cap on the rows of one path traversal or regular path query; exceeding it raises an error");
}

} // namespace sovra
