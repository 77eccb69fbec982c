// The cells of one flat DuckDB vector, read by the vector's type: the one typed reader that the
// registration layers of both extensions use, in place of a switch over the types at each place that
// reads a result. It reads the cells through the layouts the C API's header gives (a validity mask of
// 64-bit words, a bit per row; text cells of 12 bytes or fewer inlined) and calls no API function, so
// that it can be built and tested without a database. What a place accepts or refuses stays its own:
// the reader says which types it can read and what each cell holds.
#pragma once

#include "duckdb.h"

#include <charconv>
#include <cstdint>
#include <optional>
#include <string_view>
#include <type_traits>

namespace sovra_shared {

// Whether `type` is one of the eight integer types (signed and unsigned, 8 to 64 bits).
constexpr bool IsIntegerType(duckdb_type type) {
	switch (type) {
	case DUCKDB_TYPE_TINYINT: case DUCKDB_TYPE_SMALLINT: case DUCKDB_TYPE_INTEGER: case DUCKDB_TYPE_BIGINT:
	case DUCKDB_TYPE_UTINYINT: case DUCKDB_TYPE_USMALLINT: case DUCKDB_TYPE_UINTEGER: case DUCKDB_TYPE_UBIGINT:
		return true;
	default:
		return false;
	}
}

// Whether every value of `type` fits an int64: the integer types but UBIGINT.
constexpr bool FitsInt64(duckdb_type type) {
	return IsIntegerType(type) && type != DUCKDB_TYPE_UBIGINT;
}

// Calls `read(cells)` with the cells of a vector of `type` as a pointer to their C++ type, for the
// fixed-width types that hold one number (BOOLEAN as bool, the integers, HUGEINT as duckdb_hugeint,
// FLOAT, DOUBLE); returns false without calling it for any other type.
template <class READ>
bool WithNumberCells(duckdb_type type, const void *data, READ &&read) {
	switch (type) {
	case DUCKDB_TYPE_BOOLEAN: read(static_cast<const bool *>(data)); return true;
	case DUCKDB_TYPE_TINYINT: read(static_cast<const int8_t *>(data)); return true;
	case DUCKDB_TYPE_SMALLINT: read(static_cast<const int16_t *>(data)); return true;
	case DUCKDB_TYPE_INTEGER: read(static_cast<const int32_t *>(data)); return true;
	case DUCKDB_TYPE_BIGINT: read(static_cast<const int64_t *>(data)); return true;
	case DUCKDB_TYPE_UTINYINT: read(static_cast<const uint8_t *>(data)); return true;
	case DUCKDB_TYPE_USMALLINT: read(static_cast<const uint16_t *>(data)); return true;
	case DUCKDB_TYPE_UINTEGER: read(static_cast<const uint32_t *>(data)); return true;
	case DUCKDB_TYPE_UBIGINT: read(static_cast<const uint64_t *>(data)); return true;
	case DUCKDB_TYPE_HUGEINT: read(static_cast<const duckdb_hugeint *>(data)); return true;
	case DUCKDB_TYPE_FLOAT: read(static_cast<const float *>(data)); return true;
	case DUCKDB_TYPE_DOUBLE: read(static_cast<const double *>(data)); return true;
	default: return false;
	}
}

// The value of a HUGEINT as a double.
inline double HugeToDouble(const duckdb_hugeint &value) {
	return static_cast<double>(value.upper) * 18446744073709551616.0 + static_cast<double>(value.lower);
}

// The bytes of a text or blob cell (valid while the vector is).
inline std::string_view TextCell(const duckdb_string_t &cell) {
	uint32_t length = cell.value.inlined.length;
	const char *bytes = length <= sizeof(cell.value.inlined.inlined) ? cell.value.inlined.inlined : cell.value.pointer.ptr;
	return std::string_view(bytes, length);
}

class VectorCells {
public:
	// `validity` may be null (every row valid). A DECIMAL column gives the type its values are stored in
	// and its scale.
	VectorCells(duckdb_type type, const void *data, const uint64_t *validity,
	            duckdb_type decimal_storage = DUCKDB_TYPE_INVALID, uint8_t decimal_scale = 0)
	    : type_(type), decimal_storage_(decimal_storage), data_(data), validity_(validity) {
		for (uint8_t digit = 0; digit < decimal_scale; digit++) {
			decimal_divisor_ *= 10.0;
		}
	}

	duckdb_type Type() const {
		return type_;
	}

	// Whether the row holds a value (never in a column of type NULL).
	bool Valid(idx_t row) const {
		return type_ != DUCKDB_TYPE_SQLNULL && MarkedValid(row);
	}

	// Whether the validity mask marks the row valid, whatever the column's type.
	bool MarkedValid(idx_t row) const {
		return !validity_ || ((validity_[row / 64] >> (row % 64)) & 1) != 0;
	}

	// The value of a valid row of an integer column (a UBIGINT keeps its bits); 0 for other types.
	int64_t Integer(idx_t row) const {
		int64_t value = 0;
		if (IsIntegerType(type_)) {
			WithNumberCells(type_, data_, [&](const auto *cells) {
				if constexpr (IsInteger<decltype(*cells)>()) {
					value = static_cast<int64_t>(cells[row]);
				}
			});
		}
		return value;
	}

	// The decimal text of a valid row of an integer column, as CAST(... AS VARCHAR) writes it, written
	// into `buffer`; empty for other types.
	std::string_view IntegerText(idx_t row, char (&buffer)[24]) const {
		std::string_view text;
		if (IsIntegerType(type_)) {
			WithNumberCells(type_, data_, [&](const auto *cells) {
				if constexpr (IsInteger<decltype(*cells)>()) {
					auto written = std::to_chars(buffer, buffer + sizeof(buffer), cells[row]);
					text = std::string_view(buffer, static_cast<size_t>(written.ptr - buffer));
				}
			});
		}
		return text;
	}

	// The bytes of a valid row of a VARCHAR or BLOB column.
	std::string_view Text(idx_t row) const {
		return TextCell(static_cast<const duckdb_string_t *>(data_)[row]);
	}

	// The value of a valid row of a BOOLEAN column.
	bool Boolean(idx_t row) const {
		return static_cast<const bool *>(data_)[row];
	}

	// Whether Number() reads the column: the integers, HUGEINT, FLOAT, DOUBLE and DECIMAL (not BOOLEAN).
	bool IsNumber() const {
		if (type_ == DUCKDB_TYPE_DECIMAL) {
			return StoresDecimal(decimal_storage_);
		}
		return type_ != DUCKDB_TYPE_BOOLEAN && WithNumberCells(type_, data_, [](const auto *) {});
	}

	// The number in a valid row of a column IsNumber() reads (a DECIMAL divided by ten to its scale);
	// nothing for other types.
	std::optional<double> Number(idx_t row) const {
		std::optional<double> number;
		bool decimal = type_ == DUCKDB_TYPE_DECIMAL;
		if (decimal ? !StoresDecimal(decimal_storage_) : type_ == DUCKDB_TYPE_BOOLEAN) {
			return number;
		}
		WithNumberCells(decimal ? decimal_storage_ : type_, data_, [&](const auto *cells) {
			double value = ToDouble(cells[row]);
			number = decimal ? value / decimal_divisor_ : value;
		});
		return number;
	}

private:
	template <class CELL>
	static constexpr bool IsInteger() {
		using T = std::remove_cv_t<std::remove_reference_t<CELL>>;
		return std::is_integral_v<T> && !std::is_same_v<T, bool>;
	}
	static constexpr bool StoresDecimal(duckdb_type storage) {
		return storage == DUCKDB_TYPE_SMALLINT || storage == DUCKDB_TYPE_INTEGER || storage == DUCKDB_TYPE_BIGINT ||
		       storage == DUCKDB_TYPE_HUGEINT;
	}
	static double ToDouble(const duckdb_hugeint &value) {
		return HugeToDouble(value);
	}
	template <class T>
	static double ToDouble(T value) {
		return static_cast<double>(value);
	}

	duckdb_type type_;
	duckdb_type decimal_storage_;
	double decimal_divisor_ = 1.0;
	const void *data_;
	const uint64_t *validity_;
};

} // namespace sovra_shared
