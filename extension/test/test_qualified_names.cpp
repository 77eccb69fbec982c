// sql::ReplaceQualifiedNames: each column read by two quoted names, and nothing else, is what the caller
// replaces; string literals, longer dotted names and names left open stay as written.
#include "sql_text.hpp"

#include <gtest/gtest.h>

#include <set>
#include <stdexcept>
#include <string>
#include <vector>

using namespace sovra;

namespace {

struct Case {
	const char *text;
	const char *want;
};

// "B_1"'s columns become "o"."c_<column>"; every other owner's stay.
std::string Replaced(const std::string &text, std::vector<std::string> *seen = nullptr) {
	return sql::ReplaceQualifiedNames(text, [seen](const std::string &owner, const std::string &column)
	                                            -> std::optional<std::string> {
		if (seen) {
			seen->push_back(owner + "|" + column);
		}
		if (owner != "B_1") {
			return std::nullopt;
		}
		return sql::Qualified("o", "c_" + column);
	});
}

} // namespace

TEST(QualifiedNames, OnlyColumnsOfTheChosenOwnerAreReplaced) {
	const std::vector<Case> cases = {
	    {"\"B_1\".\"f1a_id\" = \"A_4\".\"id\"", "\"o\".\"c_f1a_id\" = \"A_4\".\"id\""},
	    {"(\"B_1\".\"x\" + \"B_1\".\"y\") > 2", "(\"o\".\"c_x\" + \"o\".\"c_y\") > 2"},
	    // A literal that reads like a column stays.
	    {"\"A\".\"n\" = '\"B_1\".\"x\"'", "\"A\".\"n\" = '\"B_1\".\"x\"'"},
	    {"'it''s \"B_1\".\"x\"' || \"B_1\".\"x\"", "'it''s \"B_1\".\"x\"' || \"o\".\"c_x\""},
	    // A quote doubled inside a name is part of it.
	    {"\"B_1\".\"a\"\"b\" = 1", "\"o\".\"c_a\"\"b\" = 1"},
	    // Three names (a table of a schema, a column of a table of a schema) are no column of an owner.
	    {"\"B_1\".\"t\".\"x\" = 1", "\"B_1\".\"t\".\"x\" = 1"},
	    {"\"s\".\"B_1\".\"x\" = 1", "\"s\".\"B_1\".\"x\" = 1"},
	    // One name alone, a name then a blank, a name left open: as written.
	    {"\"B_1\" = 1", "\"B_1\" = 1"},
	    {"\"B_1\". \"x\"", "\"B_1\". \"x\""},
	    {"\"B_1\".\"x", "\"B_1\".\"x"},
	    {"", ""},
	};
	for (auto &c : cases) {
		EXPECT_EQ(Replaced(c.text), c.want) << c.text;
	}
}

TEST(QualifiedNames, TheCallerIsAskedOncePerColumnReadAndNeverForALiteral) {
	std::vector<std::string> seen;
	Replaced("\"B_1\".\"x\" = '\"C\".\"y\"' AND \"A\".\"n\" IS NOT NULL AND \"B_1\".\"x\" > 0", &seen);
	EXPECT_EQ(seen, (std::vector<std::string> {"B_1|x", "A|n", "B_1|x"}));
}

// sql::QualifiedReads: what the names written while one lives read, each collector holding what was written
// inside it, nested ones too, and nothing written before it opened or after it closed.
TEST(QualifiedNames, ReadsHoldTheOwnersWrittenWhileTheyLive) {
	sql::Qualified("before", "x");
	std::set<std::string> outer_seen, inner_seen, after_inner;
	{
		sql::QualifiedReads outer;
		sql::Qualified("p", "name");
		{
			sql::QualifiedReads inner;
			sql::Qualified("k", "id");
			sql::Qualified("k", "age");
			sql::Ident("z");  // one name alone is no read by two names
			inner_seen = inner.Owners();
		}
		after_inner = outer.Owners();
		sql::Qualified("q", "id");
		outer_seen = outer.Owners();
	}
	sql::Qualified("after", "x");
	EXPECT_EQ(inner_seen, (std::set<std::string> {"k"}));
	// The inner collector handed its owners to the outer one when it ended.
	EXPECT_EQ(after_inner, (std::set<std::string> {"k", "p"}));
	EXPECT_EQ(outer_seen, (std::set<std::string> {"k", "p", "q"}));
	// Closed on an exception as on a return: the next one sees only its own.
	try {
		sql::QualifiedReads thrown;
		sql::Qualified("lost", "x");
		throw std::runtime_error("unwound");
	} catch (const std::runtime_error &) {
	}
	sql::QualifiedReads fresh;
	sql::Qualified("r", "id");
	EXPECT_EQ(fresh.Owners(), (std::set<std::string> {"r"}));
}
