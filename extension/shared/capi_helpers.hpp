// C API helpers that both extensions (sovra and anofox_tabfm) use in their
// registration layers: the deleter of a boxed value handed to DuckDB and the
// readers of a caller's settings. Only registration code includes this file.
#pragma once

#include "duckdb_extension.h"

#include <cstdint>
#include <string>
#include <utility>

DUCKDB_EXTENSION_EXTERN

namespace sovra_shared {

// Deleter for a value boxed with `new T(...)` and handed to DuckDB as extra
// info, bind data or init data.
template <class T>
void DeleteBoxed(void *data) {
	delete static_cast<T *>(data);
}

namespace detail {

// Calls `read` on the caller's value of setting `name`; returns `fallback`
// when there is no context, the setting is unknown or its value is NULL.
template <class R, class READ>
R ReadSetting(duckdb_client_context context, const char *name, R fallback, READ &&read) {
	if (!context) {
		return fallback;
	}
	duckdb_value value = duckdb_client_context_get_config_option(context, name, nullptr);
	if (!value) {
		return fallback;
	}
	R result = fallback;
	if (!duckdb_is_null_value(value)) {
		result = read(value);
	}
	duckdb_destroy_value(&value);
	return result;
}

} // namespace detail

inline std::string ReadTextSetting(duckdb_client_context context, const char *name, std::string fallback = "") {
	return detail::ReadSetting<std::string>(context, name, std::move(fallback), [](duckdb_value value) {
		char *text = duckdb_get_varchar(value);
		std::string result = text ? text : "";
		duckdb_free(text);
		return result;
	});
}

inline int64_t ReadBigintSetting(duckdb_client_context context, const char *name, int64_t fallback) {
	return detail::ReadSetting<int64_t>(context, name, fallback,
	                                    [](duckdb_value value) { return duckdb_get_int64(value); });
}

inline bool ReadBoolSetting(duckdb_client_context context, const char *name, bool fallback) {
	return detail::ReadSetting<bool>(context, name, fallback, [](duckdb_value value) { return duckdb_get_bool(value); });
}

} // namespace sovra_shared
