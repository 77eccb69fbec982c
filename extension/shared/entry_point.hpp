// The entry point both extensions use in place of DuckDB's DUCKDB_EXTENSION_ENTRYPOINT_CUSTOM.
//
// DuckDB's macro copies the table of C API functions into the module's global duckdb_ext_api at every
// load, and a process loads the module into each database it opens: the copy was written while other
// threads called through the table (the idle watcher counting another database's connections, a query of
// another database running one of the functions), a data race even though each load hands over the same
// functions. Here the table is taken on the first load of the process only, before anything calls
// through it; a later load checks that it is handed the same table and copies nothing. One module serves
// one DuckDB library: a load from a second library in the same process (whose functions are other ones)
// is refused with an error instead of turning the first library's calls into the second's.
#pragma once

#include "duckdb_extension.h"

#include <cstring>
#include <mutex>
#include <string>

namespace sovra_shared {

// Takes the table into `table` on the process's first load; false (with the error set) when DuckDB gives
// none or a later load hands over another library's.
inline bool TakeApiOnce(duckdb_extension_info info, struct duckdb_extension_access *access, const char *version,
                        duckdb_ext_api_v1 &table, const char *extension) {
	static std::mutex mutex;
	static bool taken = false;
	auto *handed = static_cast<const duckdb_ext_api_v1 *>(access->get_api(info, version));
	if (!handed) {
		return false;  // DuckDB has set the error
	}
	std::lock_guard<std::mutex> guard(mutex);
	if (!taken) {
		table = *handed;
		taken = true;
		return true;
	}
	if (std::memcmp(&table, handed, sizeof(table)) != 0) {
		std::string error = std::string(extension) +
		                    ": this file is loaded already by another DuckDB library of the process; one file "
		                    "serves one library: load a copy of it from another path instead.";
		access->set_error(info, error.c_str());
		return false;
	}
	return true;
}

} // namespace sovra_shared

// As DUCKDB_EXTENSION_ENTRYPOINT_CUSTOM: followed by the parameter list and body of the extension's own
// initialisation, which runs after the table is taken.
#define SOVRA_EXTENSION_ENTRYPOINT                                                                                     \
	DUCKDB_EXTENSION_GLOBAL static bool DUCKDB_EXTENSION_GLUE(DUCKDB_EXTENSION_NAME, _init_c_api_internal)(            \
	    duckdb_extension_info info, struct duckdb_extension_access * access);                                          \
	DUCKDB_EXTENSION_EXTERN_C_GUARD_OPEN DUCKDB_CAPI_ENTRY_VISIBILITY DUCKDB_EXTENSION_API bool DUCKDB_EXTENSION_GLUE( \
	    DUCKDB_EXTENSION_NAME, _init_c_api)(duckdb_extension_info info, struct duckdb_extension_access * access) {     \
		if (!sovra_shared::TakeApiOnce(info, access, DUCKDB_EXTENSION_API_VERSION_STRING, duckdb_ext_api,              \
		                               DUCKDB_EXTENSION_STR(DUCKDB_EXTENSION_NAME))) {                                \
			return false;                                                                                              \
		}                                                                                                              \
		return DUCKDB_EXTENSION_GLUE(DUCKDB_EXTENSION_NAME, _init_c_api_internal)(info, access);                       \
	}                                                                                                                  \
	DUCKDB_EXTENSION_EXTERN_C_GUARD_CLOSE static bool DUCKDB_EXTENSION_GLUE(DUCKDB_EXTENSION_NAME, _init_c_api_internal)
