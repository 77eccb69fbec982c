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
#include <limits>
#include <optional>
#include <string_view>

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
	    : type_(type), data_(data), validity_(validity) {
		if (type == DUCKDB_TYPE_DECIMAL) {
			bool stored = decimal_storage == DUCKDB_TYPE_SMALLINT || decimal_storage == DUCKDB_TYPE_INTEGER ||
			              decimal_storage == DUCKDB_TYPE_BIGINT || decimal_storage == DUCKDB_TYPE_HUGEINT;
			number_type_ = stored ? decimal_storage : DUCKDB_TYPE_INVALID;
			for (uint8_t digit = 0; digit < decimal_scale; digit++) {
				divisor_ *= 10.0;
			}
		} else if (type != DUCKDB_TYPE_BOOLEAN) {
			number_type_ = type;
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
		switch (type_) {
		case DUCKDB_TYPE_TINYINT: return At<int8_t>(row);
		case DUCKDB_TYPE_SMALLINT: return At<int16_t>(row);
		case DUCKDB_TYPE_INTEGER: return At<int32_t>(row);
		case DUCKDB_TYPE_BIGINT: return At<int64_t>(row);
		case DUCKDB_TYPE_UTINYINT: return At<uint8_t>(row);
		case DUCKDB_TYPE_USMALLINT: return At<uint16_t>(row);
		case DUCKDB_TYPE_UINTEGER: return At<uint32_t>(row);
		case DUCKDB_TYPE_UBIGINT: return static_cast<int64_t>(At<uint64_t>(row));
		default: return 0;
		}
	}

	// Whether WholeNumber() reads the column: the integer types and HUGEINT.
	bool IsWholeNumber() const {
		return IsIntegerType(type_) || type_ == DUCKDB_TYPE_HUGEINT;
	}

	// The value of a valid row of a column IsWholeNumber() reads, when an int64 holds it; nothing for a
	// value out of that range (a UBIGINT or HUGEINT beyond it) and for other types.
	std::optional<int64_t> WholeNumber(idx_t row) const {
		constexpr uint64_t kMax = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
		if (FitsInt64(type_)) {
			return Integer(row);
		}
		if (type_ == DUCKDB_TYPE_UBIGINT) {
			uint64_t value = At<uint64_t>(row);
			return value <= kMax ? std::optional<int64_t>(static_cast<int64_t>(value)) : std::nullopt;
		}
		if (type_ == DUCKDB_TYPE_HUGEINT) {
			// Two's complement over 128 bits: the upper word is the sign extension of the lower one.
			const duckdb_hugeint &value = At<duckdb_hugeint>(row);
			bool fits = (value.upper == 0 && value.lower <= kMax) || (value.upper == -1 && value.lower > kMax);
			return fits ? std::optional<int64_t>(static_cast<int64_t>(value.lower)) : std::nullopt;
		}
		return std::nullopt;
	}

	// The decimal text of a valid row of an integer column, as CAST(... AS VARCHAR) writes it, written
	// into `buffer`; empty for other types.
	std::string_view IntegerText(idx_t row, char (&buffer)[24]) const {
		switch (type_) {
		case DUCKDB_TYPE_TINYINT: return Write(buffer, At<int8_t>(row));
		case DUCKDB_TYPE_SMALLINT: return Write(buffer, At<int16_t>(row));
		case DUCKDB_TYPE_INTEGER: return Write(buffer, At<int32_t>(row));
		case DUCKDB_TYPE_BIGINT: return Write(buffer, At<int64_t>(row));
		case DUCKDB_TYPE_UTINYINT: return Write(buffer, At<uint8_t>(row));
		case DUCKDB_TYPE_USMALLINT: return Write(buffer, At<uint16_t>(row));
		case DUCKDB_TYPE_UINTEGER: return Write(buffer, At<uint32_t>(row));
		case DUCKDB_TYPE_UBIGINT: return Write(buffer, At<uint64_t>(row));
		default: return {};
		}
	}

	// The bytes of a valid row of a VARCHAR or BLOB column.
	std::string_view Text(idx_t row) const {
		return TextCell(At<duckdb_string_t>(row));
	}

	// The value of a valid row of a BOOLEAN column.
	bool Boolean(idx_t row) const {
		return At<bool>(row);
	}

	// Whether Number() reads the column: the integers, HUGEINT, FLOAT, DOUBLE and DECIMAL (not BOOLEAN).
	bool IsNumber() const {
		return number_type_ != DUCKDB_TYPE_INVALID && (number_type_ == DUCKDB_TYPE_HUGEINT || IsIntegerType(number_type_) ||
		                                              number_type_ == DUCKDB_TYPE_FLOAT || number_type_ == DUCKDB_TYPE_DOUBLE);
	}

	// The number in a valid row of a column IsNumber() reads (a DECIMAL divided by ten to its scale);
	// nothing for other types.
	std::optional<double> Number(idx_t row) const {
		switch (number_type_) {
		case DUCKDB_TYPE_TINYINT: return At<int8_t>(row) / divisor_;
		case DUCKDB_TYPE_SMALLINT: return At<int16_t>(row) / divisor_;
		case DUCKDB_TYPE_INTEGER: return At<int32_t>(row) / divisor_;
		case DUCKDB_TYPE_BIGINT: return static_cast<double>(At<int64_t>(row)) / divisor_;
		case DUCKDB_TYPE_UTINYINT: return At<uint8_t>(row) / divisor_;
		case DUCKDB_TYPE_USMALLINT: return At<uint16_t>(row) / divisor_;
		case DUCKDB_TYPE_UINTEGER: return At<uint32_t>(row) / divisor_;
		case DUCKDB_TYPE_UBIGINT: return static_cast<double>(At<uint64_t>(row)) / divisor_;
		case DUCKDB_TYPE_HUGEINT: return HugeToDouble(At<duckdb_hugeint>(row)) / divisor_;
		case DUCKDB_TYPE_FLOAT: return At<float>(row) / divisor_;
		case DUCKDB_TYPE_DOUBLE: return At<double>(row) / divisor_;
		default: return std::nullopt;
		}
	}

private:
	template <class T>
	const T &At(idx_t row) const {
		return static_cast<const T *>(data_)[row];
	}
	template <class T>
	static std::string_view Write(char (&buffer)[24], T value) {
		auto written = std::to_chars(buffer, buffer + sizeof(buffer), value);
		return std::string_view(buffer, static_cast<size_t>(written.ptr - buffer));
	}

	duckdb_type type_;
	// The type whose cells Number() reads (a decimal's storage); INVALID where it reads none.
	duckdb_type number_type_ = DUCKDB_TYPE_INVALID;
	double divisor_ = 1.0;  // ten to a decimal's scale; 1 otherwise (dividing by it changes no value)
	const void *data_;
	const uint64_t *validity_;
};

} // namespace sovra_shared
