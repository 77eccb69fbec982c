/*
 * Checks the text form of relationship mappings in both directions and the refusal of malformed
 * text. Accepted texts are read with ReadMappingText, compared part by part, then written back
 * with WriteMappingText and compared with the input. Refused texts must raise a CatalogError whose
 * message names the calling function, quotes the text and gives the reason. Both groups are tables
 * of parameters, so a new form or refusal is one more row, and no state passes between cases.
 */
#include "mapping.hpp"

#include <gtest/gtest.h>

using sovra::CatalogError;
using sovra::MappingKind;
using sovra::ReadMappingText;
using sovra::WriteMappingText;

namespace {

// Rows are filled by position, so the order of these fields is part of every row below. A part
// that the text lacks is expected to read as empty or false.
struct ValidCase {
	const char *text;
	const char *target;
	MappingKind kind;
	const char *column;
	const char *table;
	const char *source_column;
	const char *target_column;
	std::vector<std::string> index_columns;
	const char *value_column;
	bool source_qualified;
	bool target_qualified;
	// The default lets rows without a k flag stop at target_qualified.
	bool keyed = false;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of its
// type; failures then show the mapping text.
void PrintTo(const ValidCase &c, std::ostream *out) {
	*out << "'" << c.text << "'";
}

class MappingReadTest : public ::testing::TestWithParam<ValidCase> {};

TEST_P(MappingReadTest, ReadsEveryPartAndWritesTheSameText) {
	auto &c = GetParam();
	auto mapping = ReadMappingText(c.text, c.target);
	EXPECT_EQ(mapping.kind, c.kind);
	EXPECT_EQ(mapping.column, c.column);
	EXPECT_EQ(mapping.table, c.table);
	EXPECT_EQ(mapping.source_column, c.source_column);
	EXPECT_EQ(mapping.target_column, c.target_column);
	EXPECT_EQ(mapping.index_columns, c.index_columns);
	EXPECT_EQ(mapping.value_column, c.value_column);
	EXPECT_EQ(mapping.source_qualified, c.source_qualified);
	EXPECT_EQ(mapping.target_qualified, c.target_qualified);
	EXPECT_EQ(mapping.keyed, c.keyed);
	// The round trip demands the exact spelling: a row whose text the writer would spell
	// differently fails here even when every part was read correctly.
	EXPECT_EQ(WriteMappingText(mapping), c.text);
}

// The flags after '@' go by position: source, target, then an optional k. So "@q-" sets
// source_qualified only, "@-q" target_qualified only, and "@--k" keyed only. JV rows take an empty
// target, and their last field lands in target_column: "price" in the first. Cases are numbered by
// position, so a row inserted in the middle renumbers those after it.
INSTANTIATE_TEST_SUITE_P(
    Forms, MappingReadTest,
    ::testing::Values(
        ValidCase {"FK:customer_id", "Customer", MappingKind::FK, "customer_id", "", "", "", {}, "", false, false},
        ValidCase {"FKT:order_id", "Order", MappingKind::FKT, "order_id", "", "", "", {}, "", false, false},
        ValidCase {"FK:id", "Var", MappingKind::FK, "id", "", "", "", {}, "", false, false},
        ValidCase {"JT:likes:src:tgt", "B", MappingKind::JT, "", "likes", "src", "tgt", {}, "", false, false},
        ValidCase {"JT:likes:src:tgt!day,store", "B", MappingKind::JT, "", "likes", "src", "tgt", {"day", "store"},
                   "", false, false},
        ValidCase {"JT:likes:src:tgt#weight@q-", "B", MappingKind::JT, "", "likes", "src", "tgt", {}, "weight", true,
                   false},
        ValidCase {"JT:likes:src:tgt!day#weight@qq", "B", MappingKind::JT, "", "likes", "src", "tgt", {"day"},
                   "weight", true, true},
        ValidCase {"JT:likes:src:tgt@-q", "B", MappingKind::JT, "", "likes", "src", "tgt", {}, "", false, true},
        ValidCase {"JT:likes:src:tgt@--k", "B", MappingKind::JT, "", "likes", "src", "tgt", {}, "", false, false, true},
        ValidCase {"JT:likes:src:tgt!day#weight@q-k", "B", MappingKind::JT, "", "likes", "src", "tgt", {"day"},
                   "weight", true, false, true},
        ValidCase {"JV:rel_item_price:item_id:price", "", MappingKind::JV, "", "rel_item_price", "item_id", "price", {},
                   "", false, false},
        ValidCase {"JV:rel_stock_price:source_id:price!day@q-", "", MappingKind::JV, "", "rel_stock_price",
                   "source_id", "price", {"day"}, "", true, false}));

struct RefusalCase {
	const char *text;
	const char *target;
	const char *expected;  // part of the message
};

// The target is printed too because it can be the sole reason for a refusal, as with
// "JT:likes:src:tgt" and an empty target.
void PrintTo(const RefusalCase &c, std::ostream *out) {
	*out << "'" << c.text << "' target '" << c.target << "'";
}

class MappingRefusalTest : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(MappingRefusalTest, RefusesWithASentenceNamingFunctionAndText) {
	auto &c = GetParam();
	try {
		ReadMappingText(c.text, c.target);
		// Reached only when nothing was thrown; FAIL records the failure and returns from the
		// test.
		FAIL() << "accepted " << c.text;
	} catch (const CatalogError &error) {
		std::string message = error.what();
		// The call above passes no function name, so this is the name expected by default.
		EXPECT_NE(message.find("sovra_register_relationship"), std::string::npos) << message;
		// The quotes are part of the search, so the empty text must appear as ''.
		EXPECT_NE(message.find(std::string("'") + c.text + "'"), std::string::npos) << message;
		EXPECT_NE(message.find(c.expected), std::string::npos) << message;
		EXPECT_EQ(message.back(), '.') << message;
	}
}

// The expected parts also pin how a text is split. In "JT:likes:src:tgt#w!day" the '!' follows the
// '#', so it counts as a character of the value column and not as the start of index columns. In
// "!day,,store" the gap between the commas is an empty index column.
INSTANTIATE_TEST_SUITE_P(
    Refusals, MappingRefusalTest,
    ::testing::Values(RefusalCase {"FK:", "B", "empty key column"},
                      RefusalCase {"FK:a,b", "B", "containing ','"},
                      RefusalCase {"FKT:a:b", "B", "containing ':'"},
                      RefusalCase {"XX:a", "B", "unknown form"},
                      RefusalCase {"fk:a", "B", "unknown form"},
                      RefusalCase {"", "B", "unknown form"},
                      RefusalCase {"JT:likes:src", "B", "four ':'-separated fields"},
                      RefusalCase {"JT:likes:src:tgt:extra", "B", "four ':'-separated fields"},
                      RefusalCase {"JT::src:tgt", "B", "empty table name"},
                      RefusalCase {"JT:likes:src:", "B", "empty target column"},
                      RefusalCase {"JT:likes:src:tgt!", "B", "empty index column"},
                      RefusalCase {"JT:likes:src:tgt!day,,store", "B", "empty index column"},
                      RefusalCase {"JT:likes:src:tgt#", "B", "empty value column"},
                      RefusalCase {"JT:likes:src:tgt@qx", "B", "flags 'qx'"},
                      RefusalCase {"JT:likes:src:tgt@q", "B", "flags 'q'"},
                      RefusalCase {"JT:likes:src:tgt@q-@", "B", "flags 'q-@'"},
                      RefusalCase {"JT:likes:src:tgt@--x", "B", "flags '--x'"},
                      RefusalCase {"JT:likes:src:tgt@--kk", "B", "flags '--kk'"},
                      RefusalCase {"JV:prices:item_id:price@--k", "", "flags '--k'"},
                      RefusalCase {"JT:likes:src:tgt#w!day", "B", "containing '!'"},
                      RefusalCase {"JT:likes:src:tgt", "", "target concept is empty"},
                      RefusalCase {"JV:prices:item_id:price", "Price", "target concept is 'Price'"},
                      RefusalCase {"JV:prices:item_id:price#value", "", "drop the '#' part"}));

TEST(MappingRead, NamesTheCallingFunction) {
	try {
		ReadMappingText("nope", "B", "sovra_register_property");
		FAIL();
	} catch (const CatalogError &error) {
		// Searching backwards from position 0 can match only at the start, so the result is 0
		// exactly when the message begins with the passed name and a colon.
		EXPECT_EQ(std::string(error.what()).rfind("sovra_register_property: ", 0), 0u);
	}
}

} // namespace
