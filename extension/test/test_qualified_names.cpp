// sql::ReplaceQualifiedNames: each column read by two quoted names, and nothing else, is what the caller
// replaces; string literals, longer dotted names and names left open stay as written.
#include "sql_text.hpp"

#include <gtest/gtest.h>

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
