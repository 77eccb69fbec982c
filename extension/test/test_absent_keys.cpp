// The value of an optional variable identified by several key fields: its identity is text computed from
// the fields, which reads '' on the NULL row of an unmatched LEFT JOIN, so the value tests the first field
// and reads NULL there; and what count(<variable>) counts (its rows, its first key field or its value).
// Both decided per variable before any source is registered.
#include "ast.hpp"
#include "catalog.hpp"
#include "catalog_fixture.hpp"
#include "compiler.hpp"
#include "plan_passes.hpp"
#include "query_trees.hpp"

#include <gtest/gtest.h>

#include <string>

using namespace sovra;

namespace {

struct Model {
	Catalog catalog;
	Model() {
		catalog_fixture::Add(catalog, {"Person", "Slot", "Person.name", "Slot.label", "Person.friend"});
		catalog.RegisterRelationship("Person", "desk", "Slot", "JT:desk:src:tgt");
		catalog.RegisterConcept("Pair", "pair_rows", "id", "");
		catalog.MarkConceptSynthetic("Pair");
		catalog.RegisterProperty("Pair", "label", "label");
	}
};

using query_trees::Root;

// The decision's lines starting with `prefix`.
std::string LinesStarting(const std::string &decision, const std::string &prefix) {
	std::string out;
	size_t at = 0;
	while (at < decision.size()) {
		size_t end = decision.find('\n', at);
		std::string line = decision.substr(at, end == std::string::npos ? std::string::npos : end - at + 1);
		if (line.rfind(prefix, 0) == 0) {
			out += line;
		}
		at = end == std::string::npos ? decision.size() : end + 1;
	}
	return out;
}

struct AbsentCase {
	const char *name;
	std::string tree;
	std::string decided;  // the decision's lines on absent keys
	std::string written;  // held by the statement
	bool tested;          // whether the statement tests the first key field for the absent row
};

class AbsentKeys : public ::testing::TestWithParam<AbsentCase> {};

TEST_P(AbsentKeys, AreDecidedBeforeTheSources) {
	const AbsentCase &c = GetParam();
	Model m;
	AstNodePtr root = ReadTree(c.tree);
	EXPECT_EQ(LinesStarting(plan::PrintSourcesDecision(*root, m.catalog.Snapshot(), CompileOptions()), "absent "),
	          c.decided);
	std::string sql = CompileQuery(c.tree, m.catalog.Snapshot(), CompileOptions()).sql;
	EXPECT_NE(sql.find(c.written), std::string::npos) << sql;
	EXPECT_EQ(sql.find("IS NULL THEN NULL ELSE") != std::string::npos, c.tested) << sql;
}

const std::string PERSON = "[0,p,Person]";
const std::string OPTIONAL_DESK = "[0,s,Slot[1,desk,p][5,optional,true]]";

INSTANTIATE_TEST_SUITE_P(
    Variables, AbsentKeys,
    ::testing::Values(
        AbsentCase {"optional_composite", Root("[1,name,p][0,s,Slot]", "", PERSON + OPTIONAL_DESK),
                    "absent s when site is NULL\n",
                    "CASE WHEN \"s\".\"site\" IS NULL THEN NULL ELSE \"s\".\"id\" END AS \"s\"", true},
        // Every row has its slot: the identity is read as it is.
        AbsentCase {"required_composite", Root("[1,name,p][0,s,Slot]", "", PERSON + "[0,s,Slot[1,desk,p]]"), "",
                    "\"s\".\"id\" AS \"s\"", false},
        // One key field: the identity is that column, NULL on the absent row.
        AbsentCase {"optional_single_key", Root("[1,name,p][0,q,Person]", "", PERSON + "[0,q,Person[1,friend,p][5,optional,true]]"), "",
                    "\"q\".\"id\" AS \"q\"", false},
        // In the join of the optional variable, as its value is read anywhere.
        AbsentCase {"optional_composite_in_a_filter",
                    Root("[1,name,p]", "[2,%3D%3D,,[0,s,Slot][5,,'a']]", PERSON + OPTIONAL_DESK),
                    "absent s when site is NULL\n",
                    "ON \"jt1\".\"src\" = \"p\".\"id\" AND CASE WHEN \"s\".\"site\" IS NULL THEN NULL ELSE \"s\".\"id\" END = 'a'",
                    true},
        // A count of the variable counts its first key field, NULL on the absent row, without reading its value.
        AbsentCase {"optional_composite_counted",
                    Root("[1,name,p][6,count,,[0,s,Slot]]", "", PERSON + OPTIONAL_DESK, "[1,name,p]"),
                    "absent s when site is NULL\n", "count(\"s\".\"site\")", false}),
    [](const ::testing::TestParamInfo<AbsentCase> &info) { return std::string(info.param.name); });

struct CountCase {
	const char *name;
	std::string tree;
	std::string decided;  // the decision's lines on counts
	std::string written;  // the count the statement writes
	std::string counted;  // the decision's lines on the counts of a variable read otherwise than by its value
};

class CountRoads : public ::testing::TestWithParam<CountCase> {};

TEST_P(CountRoads, AreDecidedBeforeTheSources) {
	const CountCase &c = GetParam();
	Model m;
	AstNodePtr root = ReadTree(c.tree);
	std::string decision = plan::PrintSourcesDecision(*root, m.catalog.Snapshot(), CompileOptions());
	EXPECT_EQ(LinesStarting(decision, "count "), c.decided);
	EXPECT_EQ(LinesStarting(decision, "counted "), c.counted);
	std::string sql = CompileQuery(c.tree, m.catalog.Snapshot(), CompileOptions()).sql;
	EXPECT_NE(sql.find(c.written), std::string::npos) << sql;
}

INSTANTIATE_TEST_SUITE_P(
    Variables, CountRoads,
    ::testing::Values(
        // Several key fields: the first, which every stored slot has. (A total: per group, the slots only the
        // count reads are rows of its own, where it decides its count.)
        CountCase {"composite_key", Root("[6,count,,[0,s,Slot]]", "", PERSON + "[0,s,Slot[1,desk,p]]"),
                   "count s by site\n", "count(\"s\".\"site\")", "counted [6,count,,[0,s,Slot]] by site\n"},
        // Distinct identities are counted by their text.
        CountCase {"composite_key_distinct",
                   Root("[6,count,,[6,distinct,,[0,s,Slot]]]", "", PERSON + "[0,s,Slot[1,desk,p]]"),
                   "count s by site\n", "count(DISTINCT \"s\".\"id\")", ""},
        // Derived rows identified by "id", which no property names: the rows themselves.
        CountCase {"derived_rows", Root("[6,count,,[0,d,Pair]]", "", "[0,d,Pair]"), "count d by its rows\n",
                   "count(*)", "counted [6,count,,[0,d,Pair]] by its rows\n"},
        // An enclosing query's slot counted by an embedded query, which reads it through rows of its own: by
        // the first key field of those rows.
        CountCase {"enclosing_composite_key",
                   Root("[1,name,p][9,,,[10,,,[6,count,,[0,s,Slot]]][11,,,][12,,,][13,,,][15,,,]]", "",
                        PERSON + "[0,s,Slot[1,desk,p]]", "[1,name,p]"),
                   "count s by site\n", "(SELECT count(\"s_own1\".\"site\") FROM \"slot\" AS \"s_own1\"", ""},
        // One key field: the value, the key itself.
        CountCase {"single_key", Root("[6,count,,[0,q,Person]]", "", "[0,q,Person]"), "", "count(\"q\".\"id\")", ""}),
    [](const ::testing::TestParamInfo<CountCase> &info) { return std::string(info.param.name); });

} // namespace
