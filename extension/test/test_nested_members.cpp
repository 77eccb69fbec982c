// Which joins of an optional variable's multi-valued members are written inside that variable's own join,
// decided before any source is registered: those a condition written into an optional variable's join (ON)
// reads ("c.staff == 1", c optional). "LEFT JOIN ("company" AS "c" LEFT JOIN <staff> ON <its join>) ON <c's
// conditions>" lets that ON read the member, joined before it; a member no such condition reads is LEFT JOINed
// after its variable. Each case checks the printed decision and the SQL it implies.
#include "ast.hpp"
#include "catalog.hpp"
#include "catalog_fixture.hpp"
#include "compiler.hpp"
#include "plan_passes.hpp"
#include "query_trees.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace sovra;
using query_trees::Root;

namespace {

struct Model {
	Catalog catalog;
	Model() {
		catalog_fixture::Add(catalog, {"Person", "Company", "Person.name", "Company.title", "Person.employer",
		                               "Company.staff"});
		catalog.RegisterRelationship("Person", "works", "", "JV:shift:src:tgt");
	}
};

struct NestedCase {
	const char *name;
	std::string tree;
	std::vector<std::string> decided;      // the decision's lines about the members' places, in order
	std::vector<std::string> written;      // parts of the SQL that place what is decided
	std::vector<std::string> not_written;  // and parts it never holds
};

class NestedMembers : public ::testing::TestWithParam<NestedCase> {};

std::vector<std::string> MemberLines(const std::string &decision) {
	std::vector<std::string> out;
	size_t start = 0;
	while (start < decision.size()) {
		size_t end = decision.find('\n', start);
		std::string line = decision.substr(start, end - start);
		if (line.rfind("member ", 0) == 0 &&
		    (line.find(" joined inside ") != std::string::npos || line.find(" joined before ") != std::string::npos)) {
			out.push_back(line);
		}
		start = end == std::string::npos ? decision.size() : end + 1;
	}
	return out;
}

TEST_P(NestedMembers, AreDecidedBeforeTheSourcesAndWrittenAsDecided) {
	Model m;
	const NestedCase &c = GetParam();
	AstNodePtr root = ReadTree(c.tree);
	EXPECT_EQ(MemberLines(plan::PrintSourcesDecision(*root, m.catalog.Snapshot(), CompileOptions())), c.decided);
	std::string sql = CompileQuery(c.tree, m.catalog.Snapshot(), CompileOptions()).sql;
	for (auto &text : c.written) {
		EXPECT_NE(sql.find(text), std::string::npos) << text << "\n" << sql;
	}
	for (auto &text : c.not_written) {
		EXPECT_EQ(sql.find(text), std::string::npos) << text << "\n" << sql;
	}
}

// c, the employer of p, may be missing; p, one of c's staff, may be missing.
const char OPTIONAL_C[] = "[0,p,Person][0,c,Company[1,employer,p][5,optional,true]]";
const char OPTIONAL_P[] = "[0,c,Company][0,p,Person[1,staff,c][5,optional,true]]";
const char STAFF_ID[] = "[7,sid,,[1,staff,c]]";
const char NAME_TITLE[] = "[1,name,p][1,title,c]";

INSTANTIATE_TEST_SUITE_P(
    Queries, NestedMembers,
    ::testing::Values(
        // Compared in a filter written into c's join: the member joins inside it, and its ON reads the member.
        NestedCase {"a_reverse_key_compared",
                    Root(std::string(NAME_TITLE) + STAFF_ID, "[2,%3D,,[1,staff,c][5,,1]]", OPTIONAL_C),
                    {"member c.staff joined inside c"},
                    {"FROM \"person\" AS \"p\" LEFT JOIN (\"company\" AS \"c\" LEFT JOIN \"person\" AS \"fkt1\" ON "
                     "\"fkt1\".\"employer_id\" = \"c\".\"id\") ON \"p\".\"employer_id\" = \"c\".\"id\" AND \"fkt1\".\"id\" = 1"},
                    {"WHERE"}},
        NestedCase {"a_reverse_key_present",
                    Root(std::string(NAME_TITLE) + STAFF_ID, "[8,IS NOT NULL,,[1,staff,c]]", OPTIONAL_C),
                    {"member c.staff joined inside c"},
                    {"LEFT JOIN (\"company\" AS \"c\" LEFT JOIN \"person\" AS \"fkt1\" ON \"fkt1\".\"employer_id\" = "
                     "\"c\".\"id\") ON \"p\".\"employer_id\" = \"c\".\"id\" AND (\"fkt1\".\"id\" IS NOT NULL)"},
                    {"WHERE"}},
        // A member kept as values, of the optional staff member p.
        NestedCase {"a_value_member_compared",
                    Root(std::string(NAME_TITLE) + "[7,w,,[1,works,p]]", "[2,%3D,,[1,works,p][5,,100]]", OPTIONAL_P),
                    {"member p.works joined inside p"},
                    {"FROM \"company\" AS \"c\" LEFT JOIN (\"person\" AS \"p\" LEFT JOIN \"shift\" AS \"jv1\" ON "
                     "\"jv1\".\"src\" = \"p\".\"id\" AND \"jv1\".\"tgt\" IS NOT NULL) ON \"p\".\"employer_id\" = \"c\".\"id\" "
                     "AND \"jv1\".\"tgt\" = 100"},
                    {}},
        // Read in the join of another optional variable, registered after c: inside c's join too.
        NestedCase {"read_in_another_optional_variables_join",
                    Root(std::string(NAME_TITLE) + "[1,name,q]", "[2,%3D%3D,,[1,staff,c][0,q,Person[5,optional,true]]]",
                         std::string(OPTIONAL_C) + "[0,q,Person[5,optional,true]]"),
                    {"member c.staff joined inside c"},
                    {"LEFT JOIN (\"company\" AS \"c\" LEFT JOIN \"person\" AS \"fkt1\" ON \"fkt1\".\"employer_id\" = "
                     "\"c\".\"id\") ON \"p\".\"employer_id\" = \"c\".\"id\" LEFT JOIN \"person\" AS \"q\" ON "
                     "\"fkt1\".\"id\" = \"q\".\"id\""},
                    {}},
        // Read by no condition of a join: LEFT JOINed after its variable.
        NestedCase {"a_member_projected_only", Root(std::string(NAME_TITLE) + STAFF_ID, "", OPTIONAL_C),
                    {},
                    {"LEFT JOIN \"company\" AS \"c\" ON \"p\".\"employer_id\" = \"c\".\"id\" LEFT JOIN \"person\" AS "
                     "\"fkt1\" ON \"fkt1\".\"employer_id\" = \"c\".\"id\""},
                    {"LEFT JOIN ("}},
        // A required variable's member read in an optional variable's join stands before that join instead.
        NestedCase {"a_required_variables_member",
                    Root("[1,title,c][1,name,p]", "[2,%3D%3D,,[1,staff,c][0,p,Person[5,optional,true]]]",
                         "[0,p,Person[5,optional,true]][0,c,Company]"),
                    {"member c.staff joined before p"},
                    {"FROM \"company\" AS \"c\" CROSS JOIN \"person\" AS \"fkt1\" LEFT JOIN \"person\" AS \"p\" ON "
                     "\"fkt1\".\"id\" = \"p\".\"id\" WHERE \"fkt1\".\"employer_id\" = \"c\".\"id\""},
                    {"LEFT JOIN ("}}),
    [](const ::testing::TestParamInfo<NestedCase> &info) { return std::string(info.param.name); });

} // namespace
