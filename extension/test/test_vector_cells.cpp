// The typed reader of vector cells: what each column type reads as, NULL rows, text cells held inline
// and out of line, decimals, and the types each reading refuses. The cells are laid out by hand, as a
// result chunk holds them.
#include "../shared/vector_cells.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace {

using sovra_shared::FitsInt64;
using sovra_shared::IsIntegerType;
using sovra_shared::TextCell;
using sovra_shared::VectorCells;

// Row 0 holds `value`, row 1 is NULL, row 2 holds `value` again: the mask's bit 1 is clear.
const uint64_t kRowOneNull[1] = {~uint64_t(2)};

// Wraps a vector of cells in a reader whose row 1 is NULL, so cells needs three entries for Check
// to read rows 0 and 2. T must be the C layout of the type, or of the storage type for a DECIMAL,
// because nothing here checks that they agree. Callers keep the vector in a named local that lives
// through the reads, since only its data pointer is handed over.
template <class T>
VectorCells Column(duckdb_type type, const std::vector<T> &cells, duckdb_type storage = DUCKDB_TYPE_INVALID,
                   uint8_t scale = 0) {
	return VectorCells(type, cells.data(), kRowOneNull, storage, scale);
}

// What Check demands of a column. An empty optional also sets what IsIntegerType and IsNumber must
// answer, so one row states both the value and whether the type offers it.
struct Expected {
	std::optional<int64_t> integer;  // Integer(); nothing where the type is not an integer
	std::string text;                // IntegerText(); empty where the type is not an integer
	std::optional<double> number;    // Number()
};

// Integer and Number are read from row 0 and IntegerText from row 2, which holds the same value.
// Reading two cells apart also exercises the step from one cell to the next, as row 1 holds a
// zero. A type that is not an integer must give 0 from Integer and empty text.
void Check(const char *name, const VectorCells &cells, const Expected &expected) {
	SCOPED_TRACE(name);
	EXPECT_TRUE(cells.Valid(0));
	EXPECT_FALSE(cells.Valid(1));
	EXPECT_TRUE(cells.Valid(2));
	EXPECT_EQ(IsIntegerType(cells.Type()), expected.integer.has_value());
	EXPECT_EQ(cells.Integer(0), expected.integer.value_or(0));
	// Room for the longest text expected here, the 20 characters of -9223372036854775808 or
	// 18446744073709551615.
	char buffer[24];
	EXPECT_EQ(std::string(cells.IntegerText(2, buffer)), expected.text);
	EXPECT_EQ(cells.IsNumber(), expected.number.has_value());
	EXPECT_EQ(cells.Number(0), expected.number);
}

TEST(VectorCells, ReadsEachFixedWidthTypeAtItsWidthAndSign) {
	// The extremes of each width: a reader at the wrong width or sign gives another value.
	std::vector<int8_t> tinyint {-128, 0, -128};
	std::vector<int16_t> smallint {-32768, 0, -32768};
	std::vector<int32_t> integer {std::numeric_limits<int32_t>::min(), 0, std::numeric_limits<int32_t>::min()};
	std::vector<int64_t> bigint {std::numeric_limits<int64_t>::min(), 0, std::numeric_limits<int64_t>::min()};
	std::vector<uint8_t> utinyint {255, 0, 255};
	std::vector<uint16_t> usmallint {65535, 0, 65535};
	std::vector<uint32_t> uinteger {4294967295u, 0, 4294967295u};
	std::vector<uint64_t> ubigint {18446744073709551615ull, 0, 18446744073709551615ull};
	std::vector<float> real {1.5f, 0, 1.5f};
	std::vector<double> dbl {-2.25, 0, -2.25};
	// The struct lists the lower word first, so {0, 1} is 1 * 2^64 + 0 and {0, -1} is -1 * 2^64 +
	// 0.
	std::vector<duckdb_hugeint> huge {{0, 1}, {0, 0}, {0, 1}};      // 2^64
	std::vector<duckdb_hugeint> negative {{0, -1}, {0, 0}, {0, -1}}; // -2^64
	// A plain array, because std::vector<bool> packs its values into bits and has no data() for
	// Column to pass on.
	bool booleans[3] = {true, false, true};
	Check("TINYINT", Column(DUCKDB_TYPE_TINYINT, tinyint), {-128, "-128", -128.0});
	Check("SMALLINT", Column(DUCKDB_TYPE_SMALLINT, smallint), {-32768, "-32768", -32768.0});
	Check("INTEGER", Column(DUCKDB_TYPE_INTEGER, integer), {-2147483648LL, "-2147483648", -2147483648.0});
	Check("BIGINT", Column(DUCKDB_TYPE_BIGINT, bigint),
	      {std::numeric_limits<int64_t>::min(), "-9223372036854775808", -9223372036854775808.0});
	Check("UTINYINT", Column(DUCKDB_TYPE_UTINYINT, utinyint), {255, "255", 255.0});
	Check("USMALLINT", Column(DUCKDB_TYPE_USMALLINT, usmallint), {65535, "65535", 65535.0});
	Check("UINTEGER", Column(DUCKDB_TYPE_UINTEGER, uinteger), {4294967295LL, "4294967295", 4294967295.0});
	// An unsigned 64-bit value keeps its bits as an int64 and its own value as text and number.
	Check("UBIGINT", Column(DUCKDB_TYPE_UBIGINT, ubigint), {-1, "18446744073709551615", 18446744073709551615.0});
	Check("FLOAT", Column(DUCKDB_TYPE_FLOAT, real), {std::nullopt, "", 1.5});
	Check("DOUBLE", Column(DUCKDB_TYPE_DOUBLE, dbl), {std::nullopt, "", -2.25});
	Check("HUGEINT", Column(DUCKDB_TYPE_HUGEINT, huge), {std::nullopt, "", 18446744073709551616.0});
	Check("negative HUGEINT", Column(DUCKDB_TYPE_HUGEINT, negative), {std::nullopt, "", -18446744073709551616.0});
	VectorCells boolean(DUCKDB_TYPE_BOOLEAN, booleans, kRowOneNull);
	Check("BOOLEAN", boolean, {std::nullopt, "", std::nullopt});  // not a number to Number()
	EXPECT_TRUE(boolean.Boolean(0));
	EXPECT_FALSE(boolean.Boolean(1));
}

TEST(VectorCells, DividesDecimalsByTenToTheirScaleInEachStorage) {
	std::vector<int16_t> small {-12345, 0, -12345};
	std::vector<int32_t> medium {123456789, 0, 123456789};
	std::vector<int64_t> large {-12345678901234LL, 0, -12345678901234LL};
	// More digits than a double's 53 bits can hold, so the conversion itself rounds, and the
	// expected literal rounds to the same double.
	std::vector<int64_t> widest {-123456789012345678LL, 0, -123456789012345678LL};
	std::vector<duckdb_hugeint> huge {{5, 0}, {0, 0}, {5, 0}};
	Check("DECIMAL(4,2)", Column(DUCKDB_TYPE_DECIMAL, small, DUCKDB_TYPE_SMALLINT, 2), {std::nullopt, "", -123.45});
	Check("DECIMAL(9,4)", Column(DUCKDB_TYPE_DECIMAL, medium, DUCKDB_TYPE_INTEGER, 4), {std::nullopt, "", 12345.6789});
	Check("DECIMAL(18,6)", Column(DUCKDB_TYPE_DECIMAL, large, DUCKDB_TYPE_BIGINT, 6),
	      {std::nullopt, "", -12345678.901234});
	Check("DECIMAL(38,0)", Column(DUCKDB_TYPE_DECIMAL, huge, DUCKDB_TYPE_HUGEINT, 0), {std::nullopt, "", 5.0});
	Check("DECIMAL(18,0)", Column(DUCKDB_TYPE_DECIMAL, widest, DUCKDB_TYPE_BIGINT, 0),
	      {std::nullopt, "", -123456789012345678.0});
}

// Builds a text cell as DuckDB lays it out: up to 12 bytes sit in the cell, while a longer text
// leaves its first 4 bytes there as a prefix, with a pointer to the whole. Such a cell borrows the
// bytes of the argument, so that string must outlive the cell and stay unchanged.
duckdb_string_t TextOf(const std::string &text) {
	duckdb_string_t cell;
	std::memset(&cell, 0, sizeof(cell));
	// Both forms of the cell begin with the length, so writing it through the inlined form serves
	// the pointer form too.
	cell.value.inlined.length = static_cast<uint32_t>(text.size());
	if (text.size() <= sizeof(cell.value.inlined.inlined)) {
		std::memcpy(cell.value.inlined.inlined, text.data(), text.size());
	} else {
		std::memcpy(cell.value.pointer.prefix, text.data(), 4);
		cell.value.pointer.ptr = const_cast<char *>(text.data());
	}
	return cell;
}

TEST(VectorCells, ReadsTextHeldInlineAndOutOfLine) {
	// The longest text held in the cell itself, the shortest held outside it, an empty one and bytes that
	// are not characters.
	const std::vector<std::string> texts {"", "a", "twelve bytes", "thirteen byte", std::string("a\0b", 3),
	                                      "a text long enough to sit outside its cell"};
	std::vector<duckdb_string_t> cells;
	// Taken by reference, because the long texts' cells point into the strings of texts; a copy
	// made for each turn of the loop would leave them dangling.
	for (auto &text : texts) {
		cells.push_back(TextOf(text));
	}
	// The cells' address is taken only after the last push_back, which may move them.
	VectorCells column(DUCKDB_TYPE_VARCHAR, cells.data(), nullptr);
	for (size_t row = 0; row < texts.size(); row++) {
		EXPECT_TRUE(column.Valid(row));
		EXPECT_EQ(std::string(column.Text(row)), texts[row]) << row;
		// Reading a lone cell must agree with reading it through the column.
		EXPECT_EQ(std::string(TextCell(cells[row])), texts[row]) << row;
	}
	EXPECT_FALSE(column.IsNumber());
	EXPECT_EQ(column.Number(0), std::nullopt);
	char buffer[24];
	EXPECT_EQ(column.IntegerText(0, buffer), "");
}

TEST(VectorCells, NullRowsBeyondTheFirstWordAndColumnsOfTypeNull) {
	// A mask over 130 rows with rows 0, 64 and 129 NULL.
	uint64_t mask[3] = {~uint64_t(1), ~uint64_t(1), ~(uint64_t(1) << 1)};
	// Row r is bit r % 64 of word r / 64, so row 64 is bit 0 of word 1 and row 129 is bit 1 of
	// word 2. A reader that stayed in the first word would miss both.
	std::vector<int32_t> values(130, 7);
	VectorCells column(DUCKDB_TYPE_INTEGER, values.data(), mask);
	for (idx_t row = 0; row < 130; row++) {
		bool null = row == 0 || row == 64 || row == 129;
		EXPECT_EQ(column.Valid(row), !null) << row;
		EXPECT_EQ(column.MarkedValid(row), !null) << row;
	}
	// No mask: every row valid. A column of type NULL holds no value whatever its mask says.
	EXPECT_TRUE(VectorCells(DUCKDB_TYPE_INTEGER, values.data(), nullptr).Valid(129));
	VectorCells nulls(DUCKDB_TYPE_SQLNULL, values.data(), nullptr);
	EXPECT_FALSE(nulls.Valid(0));
	// MarkedValid answers from the mask alone, while Valid also looks at the type. Code that calls
	// MarkedValid on a column must rule out type NULL by itself.
	EXPECT_TRUE(nulls.MarkedValid(0));
	EXPECT_FALSE(nulls.IsNumber());
}

// The two questions are about the type, not a value. UBIGINT is an integer type that does not fit,
// because its upper half lies beyond an int64. HUGEINT counts as neither, although WholeNumber can
// still read one.
TEST(VectorCells, IntegerTypesAndThoseAnInt64Holds) {
	struct Case {
		duckdb_type type;
		bool integer, fits;
	};
	for (const auto &c : std::vector<Case> {
	         {DUCKDB_TYPE_TINYINT, true, true},    {DUCKDB_TYPE_SMALLINT, true, true},
	         {DUCKDB_TYPE_INTEGER, true, true},    {DUCKDB_TYPE_BIGINT, true, true},
	         {DUCKDB_TYPE_UTINYINT, true, true},   {DUCKDB_TYPE_USMALLINT, true, true},
	         {DUCKDB_TYPE_UINTEGER, true, true},   {DUCKDB_TYPE_UBIGINT, true, false},
	         {DUCKDB_TYPE_HUGEINT, false, false},  {DUCKDB_TYPE_BOOLEAN, false, false},
	         {DUCKDB_TYPE_DECIMAL, false, false},  {DUCKDB_TYPE_VARCHAR, false, false},
	         {DUCKDB_TYPE_DATE, false, false},     {DUCKDB_TYPE_SQLNULL, false, false}}) {
		EXPECT_EQ(IsIntegerType(c.type), c.integer) << c.type;
		EXPECT_EQ(FitsInt64(c.type), c.fits) << c.type;
	}
	// Types without a number in their cells: Number() reads nothing, and a DATE is not its day count.
	std::vector<int32_t> days {19000, 0, 19000};
	Check("DATE", Column(DUCKDB_TYPE_DATE, days), {std::nullopt, "", std::nullopt});
}

// WholeNumber judges each value, where FitsInt64 judges the type: a UBIGINT or HUGEINT cell is
// read when its value lies in the int64 range and gives nothing otherwise. Unlike Integer, it does
// not hand back the bits of a value that is too large.
TEST(VectorCells, WholeNumbersAnInt64HoldsAtTheEdgesOfItsRange) {
	constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
	constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
	// Takes the upper word first, the reverse of the struct's own order, so the words read from
	// high to low.
	auto huge = [](int64_t upper, uint64_t lower) {
		duckdb_hugeint value;
		value.upper = upper;
		value.lower = lower;
		return value;
	};
	struct Case {
		const char *name;
		VectorCells cells;
		std::optional<int64_t> expected;  // WholeNumber(0)
	};
	std::vector<int8_t> tinyint {-5, 0, -5};
	std::vector<int64_t> bigint {kMin, 0, kMin};
	std::vector<uint64_t> ubigint_fits {static_cast<uint64_t>(kMax), 0, 0};
	// The cast comes before the addition, because kMax + 1 would overflow as a signed value. The
	// result is 2^63.
	std::vector<uint64_t> ubigint_beyond {static_cast<uint64_t>(kMax) + 1, 0, 0};
	std::vector<duckdb_hugeint> huge_max {huge(0, static_cast<uint64_t>(kMax)), {}, {}};
	// The same 2^63 with an upper word of 0. Taking the lower word as signed would turn it into
	// kMin.
	std::vector<duckdb_hugeint> huge_beyond_max {huge(0, static_cast<uint64_t>(kMax) + 1), {}, {}};
	// -2^64 + 2^63 is -2^63, the minimum itself. One less in the lower word, as in the next
	// column, falls just below the range.
	std::vector<duckdb_hugeint> huge_min {huge(-1, static_cast<uint64_t>(kMax) + 1), {}, {}};
	std::vector<duckdb_hugeint> huge_below_min {huge(-1, static_cast<uint64_t>(kMax)), {}, {}};
	// -2^64 + (2^64 - 1) is -1.
	std::vector<duckdb_hugeint> huge_minus_one {huge(-1, ~uint64_t(0)), {}, {}};
	// The lower word is 0, so a reader that ignored the upper word would report 0.
	std::vector<duckdb_hugeint> huge_two_to_64 {huge(1, 0), {}, {}};
	std::vector<double> dbl {3.0, 0, 3.0};
	// Read at scale 1 this is 3.0. Like the DOUBLE 3.0 it is refused for its type, even though the
	// value is whole.
	std::vector<int64_t> decimal {30, 0, 30};
	for (const auto &c : std::vector<Case> {
	         {"TINYINT", Column(DUCKDB_TYPE_TINYINT, tinyint), -5},
	         {"BIGINT minimum", Column(DUCKDB_TYPE_BIGINT, bigint), kMin},
	         {"UBIGINT at the maximum", Column(DUCKDB_TYPE_UBIGINT, ubigint_fits), kMax},
	         {"UBIGINT beyond it", Column(DUCKDB_TYPE_UBIGINT, ubigint_beyond), std::nullopt},
	         {"HUGEINT at the maximum", Column(DUCKDB_TYPE_HUGEINT, huge_max), kMax},
	         {"HUGEINT beyond it", Column(DUCKDB_TYPE_HUGEINT, huge_beyond_max), std::nullopt},
	         {"HUGEINT at the minimum", Column(DUCKDB_TYPE_HUGEINT, huge_min), kMin},
	         {"HUGEINT below it", Column(DUCKDB_TYPE_HUGEINT, huge_below_min), std::nullopt},
	         {"HUGEINT -1", Column(DUCKDB_TYPE_HUGEINT, huge_minus_one), -1},
	         {"HUGEINT 2^64", Column(DUCKDB_TYPE_HUGEINT, huge_two_to_64), std::nullopt},
	         {"DOUBLE", Column(DUCKDB_TYPE_DOUBLE, dbl), std::nullopt},
	         {"DECIMAL", Column(DUCKDB_TYPE_DECIMAL, decimal, DUCKDB_TYPE_BIGINT, 1), std::nullopt}}) {
		SCOPED_TRACE(c.name);
		// IsWholeNumber follows the type, so it stays true for the cells out of range. Callers
		// must still test the optional that WholeNumber returns.
		bool whole = c.cells.Type() != DUCKDB_TYPE_DOUBLE && c.cells.Type() != DUCKDB_TYPE_DECIMAL;
		EXPECT_EQ(c.cells.IsWholeNumber(), whole);
		EXPECT_EQ(c.cells.WholeNumber(0), c.expected);
	}
}

} // namespace
