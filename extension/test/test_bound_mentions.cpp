// The mentions of relations the binder records: every node that reads a concept's rows, a member of a
// variable or a relationship call on one, in the tree's order, its variable resolved through the scopes of
// the plan, with whether it stands under a negation, a total or the query's own projections, whether it
// reads a field of its variable's key and whether it compares a bridge member with a variable.
#include "ast.hpp"
#include "bound_plan.hpp"
#include "catalog.hpp"
#include "catalog_fixture.hpp"
#include "query_trees.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace sovra;

namespace {

using query_trees::Root;

struct Staff {
	Catalog catalog;
	Staff() {
		catalog_fixture::Add(catalog, {"Person", "Company", "Person.age", "Person.employer", "Person.friend"});
		catalog.RegisterProperty("Person", "id", "id");
		catalog.RegisterProperty("Company", "name", "name");
	}
};

// One mention as a line: "rows <concept>", "<concept>:<alias>.<member>" or the same with "()" for a call,
// then its marks.
std::string Line(const plan::Mention &mention) {
	std::string out;
	switch (mention.kind) {
	case plan::MentionKind::ROWS:
		out = "rows " + mention.concept_name;
		break;
	case plan::MentionKind::MEMBER:
		out = mention.concept_name + ":" + mention.alias + "." + mention.member;
		break;
	case plan::MentionKind::CALL:
		out = mention.concept_name + ":" + mention.alias + "." + mention.member + "()";
		break;
	}
	out += mention.negated ? " not" : "";
	out += mention.aggregated ? " total" : "";
	out += mention.key_field ? " key" : "";
	out += mention.compared_over_bridge ? " bridge" : "";
	out += mention.projected ? " projected" : "";
	return out;
}

std::vector<std::string> Lines(const std::vector<plan::Mention> &mentions) {
	std::vector<std::string> out;
	for (auto &mention : mentions) {
		out.push_back(Line(mention));
	}
	return out;
}

struct MentionCase {
	const char *name;
	std::string projections;
	std::string filters;
	std::string sources;
	std::vector<std::string> expected;
};

class BoundMentions : public ::testing::TestWithParam<MentionCase> {};

TEST_P(BoundMentions, NameEachNodeThatReadsARelation) {
	Staff m;
	const MentionCase &c = GetParam();
	AstNodePtr root = ReadTree(Root(c.projections, c.filters, c.sources));
	plan::BoundPlan bound = plan::Bind(*root, m.catalog.Snapshot());
	EXPECT_EQ(Lines(bound.mentions), c.expected);
	// Each mention is a node of the tree bound, in the tree's order.
	std::vector<const AstNode *> order;
	std::vector<const AstNode *> pending {root.get()};
	while (!pending.empty()) {
		const AstNode *node = pending.back();
		pending.pop_back();
		order.push_back(node);
		for (size_t i = node->ChildCount(); i-- > 0;) {
			pending.push_back(&node->Child(i));
		}
	}
	size_t at = 0;
	for (auto &mention : bound.mentions) {
		while (at < order.size() && order[at] != mention.node) {
			at++;
		}
		EXPECT_LT(at, order.size()) << Line(mention);
	}
}

const std::string kEmbedded = "[9,,,[10,,,[1,name,x]][11,,,[14,employer,p,[5,,x]]][12,,,][13,,,[0,x,Company]][15,,,]]";

INSTANTIATE_TEST_SUITE_P(
    Bodies, BoundMentions,
    ::testing::Values(
        MentionCase {"member_and_rows",
                     "[1,age,x]",
                     "[2,%3E,,[1,age,x][5,,30]]",
                     "[0,x,Person]",
                     {"Person:x.age projected", "Person:x.age", "rows Person"}},
        MentionCase {"key_field", "[0,x,Person]", "[2,=,,[1,id,x][5,,3]]", "[0,x,Person]",
                     {"rows Person projected", "Person:x.id key", "rows Person"}},
        MentionCase {"bridge_member_compared_with_a_variable",
                     "[0,x,Person]",
                     "[2,==,,[1,friend,x][0,y,Person]]",
                     "[0,x,Person][0,y,Person]",
                     {"rows Person projected", "Person:x.friend bridge", "rows Person", "rows Person", "rows Person"}},
        MentionCase {"fk_member_compared_with_a_variable",
                     "[0,x,Person]",
                     "[2,==,,[1,employer,x][0,c,Company]]",
                     "[0,x,Person][0,c,Company]",
                     {"rows Person projected", "Person:x.employer", "rows Company", "rows Person", "rows Company"}},
        MentionCase {"negated_call",
                     "[0,x,Person]",
                     "[6,not,,[14,friend,x,[5,,y]]]",
                     "[0,x,Person][0,y,Person]",
                     {"rows Person projected", "Person:x.friend() not", "rows Person", "rows Person"}},
        MentionCase {"not_in",
                     "[0,x,Person]",
                     "[2,not in,,[1,age,x][9,,,[10,,,[1,age,y]][11,,,][12,,,][13,,,[0,y,Person]][15,,,]]]",
                     "[0,x,Person]",
                     {"rows Person projected", "Person:x.age not", "Person:y.age not", "rows Person not",
                      "rows Person"}},
        MentionCase {"under_a_total",
                     "[0,x,Person]",
                     "[2,%3E,,[6,sum,,[1,age,x]][5,,1]]",
                     "[0,x,Person]",
                     {"rows Person projected", "Person:x.age total", "rows Person"}},
        MentionCase {"count_is_zero",
                     "[0,x,Person]",
                     "[2,==,,[6,count,,[0,y,Person][14,friend,x,[5,,y]]][5,,0]]",
                     "[0,x,Person][0,y,Person]",
                     {"rows Person projected", "rows Person not total", "Person:x.friend() not total", "rows Person",
                      "rows Person"}},
        // The embedded query's x is its own company, not the enclosing person of the same alias; its call reads
        // the enclosing p.
        MentionCase {"embedded_query_scope",
                     "[1,age,x]",
                     "[2,%3E,," + kEmbedded + "[5,,a]]",
                     "[0,x,Person][0,p,Person]",
                     {"Person:x.age projected", "Company:x.name", "Person:p.employer()", "rows Company",
                      "rows Person", "rows Person"}},
        MentionCase {"path_step_from_a_source",
                     "[0,c,Company]",
                     "",
                     "[0,x,Person][0,c,Company,[1,employer,x]]",
                     {"rows Company projected", "rows Person", "rows Company", "Person:x.employer"}}),
    [](const ::testing::TestParamInfo<MentionCase> &info) { return std::string(info.param.name); });

// A value beside the tree (a rule's head value) reads the variables of the scope it is read in, and one its
// query reads only inside a test (c, bound in the count's own scope) all the same.
TEST(BoundMentionsUnder, ReadTheVariablesOfTheScopeGiven) {
	Staff m;
	AstNodePtr root = ReadTree(Root("[0,x,Person]", "[2,==,,[6,count,,[0,c,Company][14,employer,x,[5,,c]]][5,,0]]",
	                                "[0,x,Person][0,c,Company]"));
	plan::BoundPlan bound = plan::Bind(*root, m.catalog.Snapshot());
	ASSERT_NE(bound.Find(0, "x"), nullptr);
	ASSERT_EQ(bound.Find(0, "c"), nullptr);
	AstNodePtr value = ReadTree("[6,sum,,[1,age,x][1,name,c][1,age,z]]");
	EXPECT_EQ(Lines(plan::MentionsUnder(bound, *value, 0, m.catalog.Snapshot())),
	          (std::vector<std::string> {"Person:x.age total", "Company:c.name total"}));
	EXPECT_EQ(Lines(plan::MentionsUnder(bound, *value, 0, m.catalog.Snapshot(), true)),
	          (std::vector<std::string> {"Person:x.age not total", "Company:c.name not total"}));
}

} // namespace
