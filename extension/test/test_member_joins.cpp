// Joins of multi-valued members (bridge, value-bridge and reverse-key rows) in a query's rows: which reads
// of a member share one join, and which items beside a scalar aggregate the plan refuses because they
// would join rows the aggregate does not range over.
#include "ast.hpp"
#include "catalog.hpp"
#include "catalog_fixture.hpp"
#include "compiler.hpp"
#include "plan_passes.hpp"
#include "query_trees.hpp"

#include <gtest/gtest.h>

#include <sstream>
#include <string>

using namespace sovra;
using query_trees::Root;

namespace {

struct Model {
	Catalog catalog;
	Model() {
		catalog_fixture::AddPeopleAndCompanies(catalog, {"Company.staff", "Person.rating", "Person.works"});
	}
};

size_t Count(const std::string &text, const std::string &part) {
	size_t count = 0;
	for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) {
		count++;
	}
	return count;
}

// The reads a plan print says write a member's join.
size_t Joins(const std::string &decided) {
	size_t count = 0;
	std::istringstream lines(decided);
	for (std::string line; std::getline(lines, line);) {
		count += line.rfind("member ", 0) == 0 && line.find(" joins ") != std::string::npos;
	}
	return count;
}

// Two reads of one member: they share a join exactly when they name the same variable, member and index
// trees, whatever the index values print as.
struct ShareCase {
	const char *name;
	std::string first;
	std::string second;
	bool shared;
};

class MemberJoinIdentity : public ::testing::TestWithParam<ShareCase> {};

TEST_P(MemberJoinIdentity, SharesByTrees) {
	const ShareCase &c = GetParam();
	AstNodePtr first = ReadTree(c.first), second = ReadTree(c.second);
	plan::MemberJoin a {first->value, first->name, first->children.empty() ? nullptr : first.get()};
	plan::MemberJoin b {second->value, second->name, second->children.empty() ? nullptr : second.get()};
	EXPECT_EQ(!(a < b) && !(b < a), c.shared);
	// The plan joins the member's rows once per identity, in the query's rows (the items' reads) and in the
	// rows of a negation binding the owner itself (a compiler of its own writes them); the writing reads the
	// plan, and refuses to join a member twice where it says once (the statements are the golden
	// printer tests').
	Model m;
	std::string sources = "[0,p,Person][0,c,Company][0,q,Person]";
	AstNodePtr outer = ReadTree(Root("[7,a,," + c.first + "][7,b,," + c.second + "]", "", sources));
	std::string items = plan::PrintMemberJoins(*outer, m.catalog.Snapshot(), CompileOptions());
	EXPECT_EQ(Joins(items), c.shared ? 1u : 2u) << items;
	EXPECT_EQ(Count(items, " reads the join of the outer rows\n"), c.shared ? 1u : 0u) << items;
	std::string both = "[3,,,[2,%3E,," + c.first + "[1,age,q]][2,%3E,," + c.second + "[1,age,q]]]";
	AstNodePtr negated = ReadTree(Root("[7,n,,[1,name,q]]", "[6,NOT,," + both + "]", sources));
	std::string scoped = plan::PrintMemberJoins(*negated, m.catalog.Snapshot(), CompileOptions()) +
	                     plan::PrintLocalRowsMemberJoins(*negated, m.catalog.Snapshot(), CompileOptions());
	EXPECT_EQ(Joins(scoped), c.shared ? 1u : 2u) << scoped;
	EXPECT_EQ(Count(scoped, " reads the join of "), c.shared ? 1u : 0u) << scoped;
}

INSTANTIATE_TEST_SUITE_P(
    Reads, MemberJoinIdentity,
    ::testing::Values(
        ShareCase {"no_index", "[1,knows,p]", "[1,knows,p]", true},
        ShareCase {"other_variable", "[1,knows,p]", "[1,knows,q]", false},
        ShareCase {"same_constant_index", "[1,rating,p[5,,2020]]", "[1,rating,p[5,,2020]]", true},
        ShareCase {"other_constant_index", "[1,rating,p[5,,2020]]", "[1,rating,p[5,,2021]]", false},
        ShareCase {"same_column_index", "[1,works,p[1,title,c]]", "[1,works,p[1,title,c]]", true},
        ShareCase {"column_of_another_variable", "[1,works,p[1,title,c]]", "[1,works,p[1,name,q]]", false},
        // Printed alike, written differently: the entity and its key column, a number with and without
        // its sign. Each is a read of its own.
        ShareCase {"entity_and_its_key_column", "[1,rating,p[0,c,Company]]", "[1,rating,p[1,id,c]]", false},
        ShareCase {"signed_and_plain_number", "[1,rating,p[5,,%2B2020.5]]", "[1,rating,p[5,,2020.5]]", false},
        // The same expression printed twice, each time with aliases of its own: one read.
        ShareCase {"embedded_query_index", "[1,rating,p[9,,,[10,,,[6,max,,[1,age,x]]][13,,,[0,x,Person]]]]",
                   "[1,rating,p[9,,,[10,,,[6,max,,[1,age,x]]][13,,,[0,x,Person]]]]", true}),
    [](const ::testing::TestParamInfo<ShareCase> &info) { return std::string(info.param.name); });

// An item beside a scalar aggregate is written once the query's rows are known, and the aggregate totals
// those rows: the plan refuses an item that would join more of them (a member nothing joined yet, read
// outside rows an aggregate takes of its own; a filter written into an optional variable's join).
struct LateCase {
	const char *name;
	std::string text;
	bool refused;
};

const char AVG_AGE[] = "[6,avg,,[1,age,p][5,sovra_scalar_agg,true]]";
const char OPTIONAL_EMPLOYER[] = "[0,p,Person][0,c,Company[1,employer,p][5,optional,true]]";

std::string Plus(const std::string &value) {
	return "[2,%2B,," + value + AVG_AGE + "]";
}

class LateItems : public ::testing::TestWithParam<LateCase> {};

TEST_P(LateItems, Refused) {
	Model m;
	const LateCase &c = GetParam();
	try {
		CompileResult result = CompileQuery(c.text, m.catalog.Snapshot(), CompileOptions());
		EXPECT_FALSE(c.refused) << result.sql;
	} catch (const CompileError &e) {
		EXPECT_TRUE(c.refused) << e.what();
		EXPECT_NE(std::string(e.what()).find("select the aggregate and that value as two items"), std::string::npos)
		    << e.what();
	}
}

INSTANTIATE_TEST_SUITE_P(
    Queries, LateItems,
    ::testing::Values(
        LateCase {"property_beside_the_aggregate", Root("[7,n,,[1,name,p]][7,t,," + Plus("[1,age,p]") + "]", "", "[0,p,Person]"),
                  false},
        LateCase {"value_member_read_anew", Root("[7,n,,[1,name,p]][7,t,," + Plus("[1,rating,p[5,,2020]]") + "]", "", "[0,p,Person]"),
                  true},
        LateCase {"bridge_member_read_anew", Root("[7,t,," + Plus("[1,knows,p]") + "]", "", "[0,p,Person]"), true},
        LateCase {"reverse_key_member_read_anew",
                  Root("[7,t,," + Plus("[1,staff,c]") + "]", "", "[0,c,Company][0,p,Person]"), true},
        // Joined already by a filter the rows keep: read from that join.
        LateCase {"member_joined_by_a_filter",
                  Root("[7,t,," + Plus("[1,rating,p[5,,2020]]") + "]", "[2,%3E,,[1,rating,p[5,,2020]][5,,1]]",
                       "[0,p,Person]"),
                  false},
        // Another index is another join.
        LateCase {"member_joined_at_another_index",
                  Root("[7,t,," + Plus("[1,rating,p[5,,2021]]") + "]", "[2,%3E,,[1,rating,p[5,,2020]][5,,1]]",
                       "[0,p,Person]"),
                  true},
        // Under a negation the member is an existence test of its own.
        LateCase {"member_under_a_negation",
                  Root("[7,n,,[1,name,p]][7,t,,[4,,,[6,NOT,,[8,IS%20NOT%20NULL,,[1,knows,p]]][2,%3E,,[1,age,p]" +
                           std::string(AVG_AGE) + "]]]",
                       "", "[0,p,Person]"),
                  false},
        LateCase {"filter_on_the_required_variable",
                  Root("[7,n,,[1,name,p]][7,t,,[1,title,c]]", "[2,%3E,,[1,age,p]" + std::string(AVG_AGE) + "]",
                       OPTIONAL_EMPLOYER),
                  false},
        LateCase {"filter_on_the_optional_variable",
                  Root("[7,n,,[1,name,p]][7,t,,[1,title,c]]",
                       "[2,%3D,,[1,title,c][6,max,,[1,title,c][5,sovra_scalar_agg,true]]]", OPTIONAL_EMPLOYER),
                  true},
        // One that tests the optional variable's presence is written on the query's rows.
        LateCase {"filter_testing_the_optional_variable_s_presence",
                  Root("[7,n,,[1,name,p]]",
                       "[4,,,[8,IS%20NULL,,[0,c,Company]][2,%3D,,[1,title,c][6,max,,[1,title,c][5,sovra_scalar_agg,true]]]]",
                       OPTIONAL_EMPLOYER),
                  false},
        LateCase {"member_of_the_optional_variable",
                  Root("[7,n,,[1,name,p]][7,t,," + Plus("[1,staff,c]") + "]", "", OPTIONAL_EMPLOYER), true},
        // Every sort key is written with the one that reads the aggregate.
        LateCase {"sort_key_beside_a_late_one",
                  Root("[7,n,,[1,name,p]]", "", "[0,p,Person]", "",
                       "[16,,,[6,sort_key_ASC,,[1,rating,p[5,,2020]]][6,sort_key_DESC,," + Plus("[1,age,p]") + "]]"),
                  true},
        LateCase {"sort_keys_alone", Root("[7,n,,[1,name,p]]", "", "[0,p,Person]", "",
                                          "[16,,,[6,sort_key_ASC,,[1,rating,p[5,,2020]]]]"),
                  false}),
    [](const ::testing::TestParamInfo<LateCase> &info) { return std::string(info.param.name); });

} // namespace
