// Reader of the syntax-tree text: shapes, decoding, and refusal of malformed input.
#include "ast.hpp"
#include "sql_text.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <set>
#include <string>
#include <vector>

using sovra::AstNode;
using sovra::NodeCode;
using sovra::ReaderError;
using sovra::ReadTree;
namespace sql = sovra::sql;

TEST(AstReader, ReadsQueryRootWithAllSlots) {
	auto root = ReadTree("[9,,,[10,,,[1,name,p]][11,,,[2,%3E,,[1,age,p][5,,30]]][12,,,][13,,,[0,p,Person]][15,,,]]");
	ASSERT_TRUE(root->Is(NodeCode::QUERY));
	ASSERT_EQ(root->ChildCount(), 5u);
	const AstNode &filter = root->Child(1).Child(0);
	EXPECT_EQ(filter.code, NodeCode::BINARY);
	EXPECT_EQ(filter.name, ">");
	EXPECT_EQ(filter.Child(1).value, "30");
	EXPECT_EQ(root->Child(2).ChildCount(), 0u);
}

TEST(AstReader, SeparatorIsOptional) {
	// Variable, indexed column and column alias carry their first child right after the value.
	auto var = ReadTree("[0,p,Person[5,optional,true]]");
	EXPECT_EQ(var->value, "Person");
	EXPECT_TRUE(var->HasMarker("optional"));
	auto column = ReadTree("[1,price,s[5,,1][5,,2]]");
	EXPECT_EQ(column->value, "s");
	EXPECT_EQ(column->ChildCount(), 2u);
	auto alias = ReadTree("[7,ref,[1,prop,a]]");
	EXPECT_EQ(alias->name, "ref");
	EXPECT_EQ(alias->value, "");
	ASSERT_EQ(alias->ChildCount(), 1u);
	EXPECT_EQ(alias->Child(0).name, "prop");
	auto empty = ReadTree("[11,,,]");
	EXPECT_EQ(empty->ChildCount(), 0u);
}

struct DecodeCase {
	const char *text;
	const char *name;
	const char *value;
};

class AstReaderDecode : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(AstReaderDecode, DecodesFields) {
	auto node = ReadTree(GetParam().text);
	EXPECT_EQ(node->name, GetParam().name);
	EXPECT_EQ(node->value, GetParam().value);
}

INSTANTIATE_TEST_SUITE_P(
    Fields, AstReaderDecode,
    ::testing::Values(DecodeCase {"[5,,%27it%27%27s%27]", "", "'it''s'"},
                      DecodeCase {"[2,%21%3D,,[5,,1][5,,2]]", "!=", ""},
                      DecodeCase {"[5,,a%20b/c]", "", "a b/c"},
                      DecodeCase {"[5,,%c3%a9]", "", "\xc3\xa9"},  // lower-case hex accepted
                      DecodeCase {"[5,,1+2]", "", "1+2"},          // '+' is not a blank
                      DecodeCase {"[8,IS NOT NULL,,[5,,1]]", "IS NOT NULL", ""}));

// A constant the tree writes as $name is a parameter, written as it stands; a quoted text is a text, whatever it
// spells, a parameter's name included.
struct ConstantReadCase {
	const char *text;
	sql::ConstantKind kind;
	const char *sql;
};

class AstReaderConstants : public ::testing::TestWithParam<ConstantReadCase> {};

TEST_P(AstReaderConstants, TellParametersFromTexts) {
	auto node = ReadTree(GetParam().text);
	sql::Constant constant = sql::ClassifyConstant(node->value);
	EXPECT_EQ(constant.kind, GetParam().kind) << GetParam().text;
	EXPECT_EQ(constant.sql, GetParam().sql) << GetParam().text;
	EXPECT_EQ(sql::IsParameter(node->value), GetParam().kind == sql::ConstantKind::PARAMETER) << GetParam().text;
}

INSTANTIATE_TEST_SUITE_P(
    Constants, AstReaderConstants,
    ::testing::Values(ConstantReadCase {"[5,,%24min_age]", sql::ConstantKind::PARAMETER, "$min_age"},
                      ConstantReadCase {"[5,,$_k2]", sql::ConstantKind::PARAMETER, "$_k2"},
                      ConstantReadCase {"[5,,%27%24min_age%27]", sql::ConstantKind::STRING, "'$min_age'"},
                      ConstantReadCase {"[5,,%27__SOVRA_PARAM_k__%27]", sql::ConstantKind::STRING,
                                        "'__SOVRA_PARAM_k__'"}));

// A column of a bridge's own rows names the bridge's target as its value and carries the source and the
// relationship in its last child, which the reader takes into the column: what is left are its own children
// (an indexed column's indexes), whatever its source or relationship is called.
struct BridgeCase {
	const char *name;
	const char *text;
	const char *source;  // nullptr: no bridge
	const char *member;
	const char *target;
	size_t children;
};

class AstReaderBridges : public ::testing::TestWithParam<BridgeCase> {};

TEST_P(AstReaderBridges, TakeTheBridgeIntoTheColumn) {
	const BridgeCase &c = GetParam();
	auto column = ReadTree(c.text);
	EXPECT_EQ(column->value, c.target);
	EXPECT_EQ(column->ChildCount(), c.children);
	ASSERT_EQ(column->bridge.has_value(), c.source != nullptr);
	if (c.source) {
		EXPECT_EQ(column->bridge->source, c.source);
		EXPECT_EQ(column->bridge->member, c.member);
	}
}

INSTANTIATE_TEST_SUITE_P(
    Columns, AstReaderBridges,
    ::testing::Values(BridgeCase {"plain", "[1,since,q1,[16,bridge,knows,[5,,p1]]]", "p1", "knows", "q1", 0},
                      BridgeCase {"without_separators", "[1,since,q1[16,bridge,knows[5,,p1]]]", "p1", "knows", "q1", 0},
                      BridgeCase {"indexed", "[1,rate,q,[5,,2020][16,bridge,knows,[5,,p]]]", "p", "knows", "q", 1},
                      // Names that once marked a bridge inside an alias are only names.
                      BridgeCase {"names_like_old_marks", "[1,since,jt_q,[16,bridge,jt_,[5,,jt_p%01x]]]", "jt_p\x01x",
                                  "jt_", "jt_q", 0},
                      BridgeCase {"old_mark_is_an_alias", "[1,since,jt_p%01knows%01q]", nullptr, "",
                                  "jt_p\x01knows\x01q", 0},
                      BridgeCase {"no_bridge", "[1,since,q]", nullptr, "", "q", 0}),
    [](const ::testing::TestParamInfo<BridgeCase> &info) { return std::string(info.param.name); });

// Every writer of tree text gives the bridge back, and a copy keeps it; two columns that differ only in
// their bridge are two expressions.
TEST(AstReader, BridgesSurviveCopiesAndComparisons) {
	auto bridged = ReadTree("[1,since,q,[16,bridge,knows,[5,,p]]]");
	auto copy = sovra::CopyTree(*bridged);
	ASSERT_TRUE(copy->bridge.has_value());
	EXPECT_TRUE(sovra::SameTree(*bridged, *copy));
	EXPECT_EQ(sovra::DumpTree(*copy), "[1,since,q,[16,bridge,knows,[5,,p]]]");
	const std::vector<const char *> others = {"[1,since,q]", "[1,since,q,[16,bridge,knows,[5,,r]]]",
	                                          "[1,since,q,[16,bridge,likes,[5,,p]]]"};
	std::set<const AstNode *, sovra::TreeOrder> distinct {bridged.get()};
	std::vector<sovra::AstNodePtr> trees;
	for (const char *text : others) {
		trees.push_back(ReadTree(text));
		EXPECT_FALSE(sovra::SameTree(*bridged, *trees.back())) << text;
		EXPECT_EQ(sovra::CompareTrees(*bridged, *trees.back()), -sovra::CompareTrees(*trees.back(), *bridged)) << text;
		distinct.insert(trees.back().get());
	}
	EXPECT_EQ(distinct.size(), others.size() + 1);
}

// A bridge node anywhere but last in a column, or not naming one relationship and one source, is refused.
TEST(AstReader, RefusesAMalformedBridge) {
	for (const char *text : {"[1,since,q,[16,bridge,knows,[5,,p]][5,,1]]", "[1,since,q,[16,bridge,,[5,,p]]]",
	                         "[1,since,q,[16,bridge,knows]]", "[1,since,q,[16,bridge,knows,[5,,]]]",
	                         "[1,since,q,[16,bridge,knows,[5,,p][5,,r]]]", "[1,since,q,[16,bridge,knows,[0,p,]]]"}) {
		try {
			ReadTree(text);
			ADD_FAILURE() << "accepted " << text;
		} catch (const ReaderError &e) {
			EXPECT_NE(std::string(e.what()).find("[16,bridge,<relationship>[5,,<source>]]"), std::string::npos)
			    << e.what();
		}
	}
}

struct MalformedCase {
	std::string text;
	std::string fragment;  // expected inside the message
};

class AstReaderMalformed : public ::testing::TestWithParam<MalformedCase> {};

TEST_P(AstReaderMalformed, RefusesWithPosition) {
	try {
		ReadTree(GetParam().text);
		FAIL() << "accepted " << GetParam().text;
	} catch (const ReaderError &e) {
		std::string message = e.what();
		EXPECT_NE(message.find("offset"), std::string::npos) << message;
		EXPECT_NE(message.find(GetParam().fragment), std::string::npos) << message;
	}
}

INSTANTIATE_TEST_SUITE_P(
    Texts, AstReaderMalformed,
    ::testing::Values(MalformedCase {"", "empty"}, MalformedCase {"[9,,,", "not closed"},
                      MalformedCase {"[9,,,]]", "after the closing"}, MalformedCase {"9,,,]", "expected \"[\""},
                      MalformedCase {"[x,,]", "node code"}, MalformedCase {"[23,,]", "unknown node code 23"},
                      MalformedCase {"[99,,]", "unknown node code 99"}, MalformedCase {"[5,,%2]", "percent"},
                      MalformedCase {"[5,,%zz]", "malformed percent"}, MalformedCase {"[5,,%00]", "NUL"},
                      MalformedCase {"[5,,%FF]", "UTF-8"}, MalformedCase {"[5,abc", "unterminated"},
                      MalformedCase {"[9,,,x]", "unexpected character"},
                      MalformedCase {"[9,,,[5,,1]", "not closed"}));

TEST(AstReader, CapsDepthWithoutCrashing) {
	std::string deep;
	for (int i = 0; i < 100000; i++) {
		deep += "[6,NOT,,";
	}
	try {
		ReadTree(deep);
		FAIL();
	} catch (const ReaderError &e) {
		EXPECT_NE(std::string(e.what()).find("nested deeper"), std::string::npos);
	}
}

TEST(AstReader, FreesDeepTreeIteratively) {
	sovra::ReaderLimits limits;
	limits.max_depth = 200000;
	std::string deep;
	for (int i = 0; i < 150000; i++) {
		deep += "[6,NOT,,";
	}
	deep += "[5,,1]";
	for (int i = 0; i < 150000; i++) {
		deep += "]";
	}
	auto root = ReadTree(deep, limits);
	EXPECT_EQ(root->name, "NOT");
	root.reset();  // must not overflow the stack
}

TEST(AstReader, DumpRoundTripsDecodedFields) {
	auto root = ReadTree("[9,,,[10,,,[7,n,,[1,name,p]]][13,,,[0,p,Person[5,optional,true]]]]");
	EXPECT_EQ(sovra::DumpTree(*root), "[9,,,[10,,,[7,n,,[1,name,p]]][13,,,[0,p,Person,[5,optional,true]]]]");
}

// Two occurrences of one expression are the same tree wherever they stand; any difference of code, name,
// value or children at any depth makes them differ, including fields whose printed forms run together.
TEST(AstReader, SameTreeComparesStructure) {
	struct Case {
		const char *left;
		const char *right;
		bool same;
	};
	const std::vector<Case> cases = {
	    {"[1,dept,p]", "[1,dept,p]", true},
	    {"[1,dept,p]", "[1,dept,q]", false},
	    {"[1,dept,p]", "[1,team,p]", false},
	    {"[1,dept,p]", "[0,dept,p]", false},
	    {"[1,dept,p]", "[1,dept,p,[1,head,o]]", false},
	    {"[1,head,,[1,dept,p]]", "[1,head,,[1,dept,p]]", true},
	    {"[1,head,,[1,dept,p]]", "[1,head,,[1,dept,q]]", false},
	    {"[2,%3D,,[1,a,p][5,,1]]", "[2,%3D,,[5,,1][1,a,p]]", false},
	    {"[6,f,,[5,,1][5,,2]]", "[6,f,,[5,,1]]", false},
	    // printed alike ("[1,x,y,]"), yet the name and value differ
	    {"[1,x%2Cy,]", "[1,x,y%2C]", false},
	};
	for (auto &c : cases) {
		auto left = ReadTree(c.left);
		auto right = ReadTree(c.right);
		EXPECT_EQ(sovra::SameTree(*left, *right), c.same) << c.left << " vs " << c.right;
		EXPECT_EQ(sovra::SameTree(*right, *left), c.same) << c.right << " vs " << c.left;
		// The order of trees agrees: equal exactly when the same, and the other way round reversed.
		EXPECT_EQ(sovra::CompareTrees(*left, *right) == 0, c.same) << c.left << " vs " << c.right;
		EXPECT_EQ(sovra::CompareTrees(*left, *right), -sovra::CompareTrees(*right, *left)) << c.left << " vs " << c.right;
	}
	// A set ordered by it holds one entry per expression: each text of the table is one tree, and the trees
	// printed alike stay apart.
	std::vector<sovra::AstNodePtr> trees;
	std::set<std::string> texts;
	std::set<const AstNode *, sovra::TreeOrder> distinct;
	for (auto &c : cases) {
		for (const char *text : {c.left, c.right}) {
			texts.insert(text);
			trees.push_back(ReadTree(text));
			distinct.insert(trees.back().get());
		}
	}
	EXPECT_EQ(distinct.size(), texts.size());
	// Offsets are not part of a tree: the same expression at two places of one text.
	auto root = ReadTree("[3,,,[1,dept,p][1,dept,p]]");
	EXPECT_NE(root->Child(0).offset, root->Child(1).offset);
	EXPECT_TRUE(sovra::SameTree(root->Child(0), root->Child(1)));
	// Deep trees are compared without recursion.
	std::string deep;
	for (int i = 0; i < 100000; i++) {
		deep += "[6,NOT,,";
	}
	std::string deep_other = deep + "[5,,2]";
	deep += "[5,,1]";
	for (int i = 0; i < 100000; i++) {
		deep += "]";
		deep_other += "]";
	}
	sovra::ReaderLimits limits;
	limits.max_depth = 200000;
	auto a = ReadTree(deep, limits), b = ReadTree(deep, limits), c = ReadTree(deep_other, limits);
	EXPECT_TRUE(sovra::SameTree(*a, *b));
	EXPECT_FALSE(sovra::SameTree(*a, *c));
	EXPECT_EQ(sovra::CompareTrees(*a, *b), 0);
	EXPECT_LT(sovra::CompareTrees(*a, *c), 0);
}

// Mutation fuzzing: every mutated text either parses or raises ReaderError, never anything else.
TEST(AstReaderFuzz, MutatedTextsNeverCrash) {
	const std::vector<std::string> seeds = {
	    "[9,,,[10,,,[1,name,p]][11,,,[2,%3E,,[1,age,p][5,,30]]][12,,,][13,,,[0,p,Person]][15,,,]]",
	    "[17,,UNION%20ALL,[9,,,[10,,,[5,,1]][11,,,][12,,,][13,,,][15,,,]][9,,,[10,,,[5,,2]][11,,,][12,,,][13,,,][15,,,]]]",
	    "[4,%7C,,[2,%21%3D,,[1,a,p][5,,%27x%27]][6,NOT,,[8,IS NOT NULL,,[1,a,p]]]]",
	    "[0,c,C[1,m,o][5,optional,true]]"};
	const std::string alphabet = "[],%0123456789ABCDEFabcdef_ ";
	uint64_t state = 0x9E3779B97F4A7C15ull;
	auto next = [&]() {
		state ^= state << 13;
		state ^= state >> 7;
		state ^= state << 17;
		return state;
	};
	size_t parsed = 0;
	for (int round = 0; round < 20000; round++) {
		std::string text = seeds[next() % seeds.size()];
		int edits = 1 + static_cast<int>(next() % 4);
		for (int edit = 0; edit < edits && !text.empty(); edit++) {
			size_t at = next() % text.size();
			switch (next() % 4) {
			case 0:
				text.erase(at, 1);
				break;
			case 1:
				text.insert(at, 1, alphabet[next() % alphabet.size()]);
				break;
			case 2:
				text[at] = static_cast<char>(next() % 256);
				break;
			default:
				text = text.substr(0, at);
				break;
			}
		}
		try {
			ReadTree(text);
			parsed++;
		} catch (const ReaderError &) {
		}
	}
	EXPECT_GT(parsed, 0u);
}
