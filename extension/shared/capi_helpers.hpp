// C API helpers that both extensions (sovra and anofox_tabfm) use in their
// registration layers: the deleter of a boxed value handed to DuckDB, the
// readers of values, vectors and a caller's settings, and the writers of output
// cells. Only registration code includes this file.
#pragma once

#include "duckdb_extension.h"
#include "taken_numbers.hpp"
#include "vector_cells.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

DUCKDB_EXTENSION_EXTERN

namespace sovra_shared {

// Deleter for a value boxed with `new T(...)` and handed to DuckDB as extra
// info, bind data or init data.
template <class T>
void DeleteBoxed(void *data) {
	delete static_cast<T *>(data);
}

// Copier of such a value (bind data that DuckDB copies for each thread).
template <class T>
void *CopyBoxed(void *data) {
	return new T(*static_cast<T *>(data));
}

// The text of a value that is not NULL, as DuckDB casts it to VARCHAR.
inline std::string TextOf(duckdb_value value) {
	char *text = duckdb_get_varchar(value);
	std::string result = text ? text : "";
	duckdb_free(text);
	return result;
}

// The text of `value` (a parameter, a list child, ...), nothing when it is missing or NULL;
// destroys the value.
inline std::optional<std::string> TakeText(duckdb_value value) {
	if (!value) {
		return std::nullopt;
	}
	std::optional<std::string> result;
	if (!duckdb_is_null_value(value)) {
		result = TextOf(value);
	}
	duckdb_destroy_value(&value);
	return result;
}

// Whether row `row` of a flat vector holds a value.
inline bool IsValidRow(duckdb_vector vector, idx_t row) {
	uint64_t *validity = duckdb_vector_get_validity(vector);
	return !validity || duckdb_validity_row_is_valid(validity, row);
}

// The bytes of row `row` of a flat VARCHAR vector (valid while the vector is).
inline std::string_view StringAt(duckdb_vector vector, idx_t row) {
	return TextCell(static_cast<const duckdb_string_t *>(duckdb_vector_get_data(vector))[row]);
}

// The cells of a flat vector, read by its type (see vector_cells.hpp).
inline VectorCells CellsOf(duckdb_vector vector) {
	duckdb_logical_type logical = duckdb_vector_get_column_type(vector);
	duckdb_type type = duckdb_get_type_id(logical);
	duckdb_type storage = DUCKDB_TYPE_INVALID;
	uint8_t scale = 0;
	if (type == DUCKDB_TYPE_DECIMAL) {
		storage = duckdb_decimal_internal_type(logical);
		scale = duckdb_decimal_scale(logical);
	}
	duckdb_destroy_logical_type(&logical);
	return VectorCells(type, duckdb_vector_get_data(vector), duckdb_vector_get_validity(vector), storage, scale);
}

inline void SetBool(duckdb_vector output, idx_t row, bool value) {
	static_cast<bool *>(duckdb_vector_get_data(output))[row] = value;
}

inline void SetNull(duckdb_vector output, idx_t row) {
	duckdb_vector_ensure_validity_writable(output);
	duckdb_validity_set_row_invalid(duckdb_vector_get_validity(output), row);
}

inline void SetText(duckdb_vector output, idx_t row, const std::string &value) {
	duckdb_vector_assign_string_element_len(output, row, value.data(), value.size());
}

// How long `<prefix>_numbers_taken` waits for the watcher statements in flight when it is called.
constexpr std::chrono::milliseconds kAwaitTakenNumbers {1000};

// The rows of `<prefix>_numbers_taken(after, before)` (two BIGINT arguments): how many of the transaction
// numbers strictly between the two `taken` holds; 0 where either argument is NULL. The caller's statement
// took its number before this runs (`before` is that number), so a watcher statement that begins from now
// on takes a larger one: first waits for those in flight now (a bounded while), which are the only ones
// whose numbers may lie in the range and are not recorded yet.
inline void WriteNumbersTaken(const TakenNumbers &taken, duckdb_data_chunk input, duckdb_vector output) {
	taken.AwaitEarlier(kAwaitTakenNumbers);
	idx_t size = duckdb_data_chunk_get_size(input);
	duckdb_vector afters = duckdb_data_chunk_get_vector(input, 0);
	duckdb_vector befores = duckdb_data_chunk_get_vector(input, 1);
	auto *after = static_cast<int64_t *>(duckdb_vector_get_data(afters));
	auto *before = static_cast<int64_t *>(duckdb_vector_get_data(befores));
	auto *out = static_cast<int64_t *>(duckdb_vector_get_data(output));
	for (idx_t row = 0; row < size; row++) {
		bool valid = IsValidRow(afters, row) && IsValidRow(befores, row);
		out[row] = valid ? taken.CountBetween(after[row], before[row]) : 0;
	}
}

// The rows of `<prefix>_connection_id()`: the id of the extension's own connection (NULL when not known).
inline void WriteConnectionId(int64_t id, duckdb_data_chunk input, duckdb_vector output) {
	idx_t size = duckdb_data_chunk_get_size(input);
	auto *out = static_cast<int64_t *>(duckdb_vector_get_data(output));
	for (idx_t row = 0; row < size; row++) {
		if (id < 0) {
			SetNull(output, row);
		} else {
			out[row] = id;
		}
	}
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
	return detail::ReadSetting<std::string>(context, name, std::move(fallback), TextOf);
}

inline int64_t ReadBigintSetting(duckdb_client_context context, const char *name, int64_t fallback) {
	return detail::ReadSetting<int64_t>(context, name, fallback,
	                                    [](duckdb_value value) { return duckdb_get_int64(value); });
}

inline bool ReadBoolSetting(duckdb_client_context context, const char *name, bool fallback) {
	return detail::ReadSetting<bool>(context, name, fallback, [](duckdb_value value) { return duckdb_get_bool(value); });
}

} // namespace sovra_shared
