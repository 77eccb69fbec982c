// What the bound plan records of the reads of multi-valued members (bridges, value bridges, reverse keys): where
// each read stands (the part of its query, a condition or not, the aggregates around it, the test that keeps it
// from the rows), and which of them join the rows where each part of the query is written.
#include "ast.hpp"
#include "bound_plan.hpp"
#include "catalog.hpp"
#include "plan_passes.hpp"
#include "query_trees.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

using namespace sovra;
using query_trees::Root;

namespace {

struct Model {
	Catalog catalog;
	Model() {
		catalog.RegisterConcept("Person", "person", "id", "");
		catalog.RegisterConcept("Company", "company", "id", "");
		catalog.RegisterProperty("Person", "name", "name");
		catalog.RegisterProperty("Person", "age", "age");
		catalog.RegisterProperty("Company", "title", "title");
		catalog.RegisterRelationship("Person", "employer", "Company", "FK:employer_id");
		catalog.RegisterRelationship("Person", "knows", "Person", "JT:knows:src:tgt");
		catalog.RegisterRelationship("Person", "tag", "", "JV:person_tag:person_id:tag");
		catalog.RegisterRelationship("Company", "staff", "Person", "FKT:employer_id");
	}
};

const char *KindName(MappingKind kind) {
	switch (kind) {
	case MappingKind::JT:
		return "bridge";
	case MappingKind::JV:
		return "values";
	case MappingKind::FKT:
		return "reverse";
	default:
		return "other";
	}
}

const char *PartName(const AstNode *part) {
	if (!part) {
		return "?";
	}
	switch (part->code) {
	case NodeCode::PROJECTIONS:
		return "items";
	case NodeCode::FILTERS:
		return "filters";
	case NodeCode::GROUPING:
		return "keys";
	case NodeCode::SOURCES:
		return "sources";
	case NodeCode::OPTIONS:
		return "options";
	default:
		return "other";
	}
}

// The kind of node writing a read as an existence test.
const char *TestName(const AstNode &test) {
	switch (test.code) {
	case NodeCode::PRESENCE:
		return "presence";
	case NodeCode::DISJUNCTION:
		return "or";
	case NodeCode::BINARY:
		return "comparison";
	case NodeCode::FUNCTION_CALL:
		return test.name == "NOT" ? "not" : "call";
	default:
		return "call";
	}
}

// Each recorded read of the query itself (not of a query it embeds), one per line: "<part> <alias>.<member>
// <kind>", then "condition" when it stands in one, "in <function>" per aggregate around it (outermost first),
// and "test <kind>" for the innermost node writing it as an existence test; then "embedded <n>" for the reads
// of embedded queries.
std::string Records(const plan::BoundPlan &bound, const AstNode &query) {
	std::string out;
	int embedded = 0;
	for (auto &read : bound.member_reads) {
		if (read.query != &query) {
			embedded++;
			continue;
		}
		out += std::string(PartName(read.part)) + " " + read.column->value + "." + read.column->name + " " +
		       KindName(read.kind);
		if (read.in_condition) {
			out += " condition";
		}
		for (auto *aggregate : read.aggregates) {
			out += " in " + aggregate->name;
		}
		if (read.test) {
			out += std::string(" test ") + TestName(*read.test);
		}
		out += "\n";
	}
	return out + (embedded ? "embedded " + std::to_string(embedded) + "\n" : "");
}

// The reads joining the rows where each part of the query is written, one line per part that joins any:
// "<part>: <alias>.<member>[?] ..." (? for an optional variable's).
std::string Joining(const plan::BoundPlan &bound, const AstNode &query) {
	std::string out;
	for (auto &part : query.children) {
		std::string line;
		for (auto &read : plan::JoiningMemberReads(bound, *part, plan::VariablesOfQuery(bound, query))) {
			line += " " + read.key.alias + "." + read.key.member + (read.optional ? "?" : "");
		}
		if (!line.empty()) {
			out += std::string(PartName(part.get())) + ":" + line + "\n";
		}
	}
	return out;
}

struct ReadCase {
	const char *name;
	std::string query;
	std::string records;
	std::string joining;
};

class MemberReads : public ::testing::TestWithParam<ReadCase> {};

TEST_P(MemberReads, AreRecordedWhereTheyStand) {
	Model m;
	AstNodePtr root = ReadTree(GetParam().query);
	plan::BoundPlan bound = plan::Bind(*root, m.catalog.Snapshot());
	EXPECT_EQ(Records(bound, *root), GetParam().records);
	EXPECT_EQ(Joining(bound, *root), GetParam().joining);
}

const std::string PEOPLE = "[0,p,Person]";
const std::string FIRMS = "[0,c,Company]";

INSTANTIATE_TEST_SUITE_P(
    Queries, MemberReads,
    ::testing::Values(
        // Properties and key columns reach one value each: no read of many.
        ReadCase {"properties_and_key_columns", Root("[1,name,p][1,employer,p]", "[2,%3E,,[1,age,p][5,,3]]", PEOPLE),
                  "", ""},
        ReadCase {"item_and_filter",
                  Root("[1,knows,p]", "[2,%3D%3D,,[1,tag,p][5,,'x']][2,%3E,,[1,staff,c][5,,0]]", PEOPLE + FIRMS),
                  "items p.knows bridge\nfilters p.tag values condition test comparison\n"
                  "filters c.staff reverse condition\n",
                  "items: p.knows\nfilters: c.staff\n"},
        // A value bridge compared with null for a difference is a test too; with another value, a join.
        ReadCase {"value_bridge_comparisons",
                  Root("[1,name,p]", "[2,%21%3D,,[1,tag,p][5,,null]][2,%3C,,[1,tag,p][5,,'x']]", PEOPLE),
                  "filters p.tag values condition test comparison\nfilters p.tag values condition\n",
                  "filters: p.tag\n"},
        ReadCase {"under_aggregates",
                  Root("[1,title,c][6,count,,[1,staff,c]][6,sum,,[1,knows,p][11,,,[2,%3D%3D,,[1,tag,p][5,,'x']]]]",
                       "", PEOPLE + FIRMS, "[1,title,c]"),
                  "items c.staff reverse in count\nitems p.knows bridge in sum\n"
                  "items p.tag values condition in sum test comparison\n",
                  "items: c.staff p.knows\n"},
        // Negations, presence tests and disjunctions of conditions are tests; a disjunction of values is
        // read where it stands.
        ReadCase {"tests",
                  Root("[4,%7C,,[1,knows,p][5,,0]]",
                       "[6,NOT,,[2,%3E,,[1,staff,c][5,,1]]][8,IS%20NOT%20NULL,,[1,knows,p]]"
                       "[4,%7C,,[2,%3E,,[1,age,p][5,,1]][2,%3E,,[1,staff,c][5,,1]]]",
                       PEOPLE + FIRMS),
                  "items p.knows bridge\nfilters c.staff reverse condition test not\n"
                  "filters p.knows bridge condition test presence\n"
                  "filters c.staff reverse condition test or\n",
                  "items: p.knows\n"},
        // Within an aggregate's filters too; the innermost test is the one recorded.
        ReadCase {"tests_in_an_aggregates_filters",
                  Root("[6,count,,[1,knows,p][11,,,[4,%7C,,[2,%3E,,[1,staff,c][5,,1]][2,%3D%3D,,[1,tag,p][5,,'x']]]"
                       "[6,NOT,,[8,IS%20NOT%20NULL,,[1,knows,p]]]]]",
                       "", PEOPLE + FIRMS),
                  "items p.knows bridge in count\nitems c.staff reverse condition in count test or\n"
                  "items p.tag values condition in count test comparison\n"
                  "items p.knows bridge condition in count test presence\n",
                  "items: p.knows\n"},
        // An optional variable's reads join its rows optionally; a key and a sort key are parts too.
        ReadCase {"optional_keys_and_sort_keys",
                  Root("[6,count,,[1,knows,p]]", "", "[0,c,Company][0,p,Person,[1,staff,c][5,optional,true]]",
                       "[1,tag,p]", "[16,,,[6,sort_key_DESC,,[1,knows,p]]]"),
                  "items p.knows bridge in count\nkeys p.tag values\nsources c.staff reverse\n"
                  "options p.knows bridge\n",
                  "items: p.knows?\nkeys: p.tag?\nsources: c.staff\noptions: p.knows?\n"},
        // An embedded query's reads are its own; an enclosing query's variable read there is not optional.
        ReadCase {"embedded_query",
                  Root("[1,name,p]", "[2,%3E,,[9,,,[10,,,[6,count,,[1,knows,p]]][11,,,][12,,,][13,,,][15,,,]][5,,1]]",
                       "[0,p,Person[5,optional,true]]"),
                  "embedded 1\n", ""}),
    [](const ::testing::TestParamInfo<ReadCase> &info) { return std::string(info.param.name); });

// The parts the readers ask about, each with whether it stands where a condition is expected: the query's own
// parts, its top-level conjuncts, and the children of each aggregate call of the query (not of one it embeds).
void AskedParts(const AstNode &node, bool root, std::vector<std::pair<const AstNode *, bool>> &out) {
	if (!root && (node.Is(NodeCode::QUERY) || node.Is(NodeCode::SET_OPERATION))) {
		return;
	}
	if (node.Is(NodeCode::FUNCTION_CALL) && plan::IsAggregateCall(node)) {
		for (auto &child : node.children) {
			out.push_back({child.get(), child->Is(NodeCode::FILTERS)});
		}
	}
	for (auto &child : node.children) {
		AskedParts(*child, false, out);
	}
}

// At every part a reader asks about, the record answers what the tree's own walk finds with the same variables.
TEST_P(MemberReads, AgreeWithTheTreesWalk) {
	Model m;
	AstNodePtr root = ReadTree(GetParam().query);
	CatalogSnapshot snapshot = m.catalog.Snapshot();
	plan::BoundPlan bound = plan::Bind(*root, snapshot);
	plan::MemberOwnerOf owner_of = [&](const std::string &alias) {
		plan::MemberOwner owner;
		const plan::Variable *var = bound.Find(0, alias);
		if (var && !var->concept_name.empty()) {
			owner.concept_name = &var->concept_name;
			owner.optional = var->optional;
		}
		return owner;
	};
	std::vector<std::pair<const AstNode *, bool>> parts;
	for (auto &child : root->children) {
		parts.push_back({child.get(), child->Is(NodeCode::FILTERS)});
	}
	for (auto *conjunct : plan::FilterConjuncts(*root)) {
		parts.push_back({conjunct, true});
	}
	AskedParts(*root, true, parts);
	for (auto &part : parts) {
		std::vector<plan::MemberRead> walked;
		plan::CollectMemberReads(*part.first, part.second, snapshot, owner_of, walked);
		std::vector<plan::MemberRead> recorded = plan::JoiningMemberReads(bound, *part.first, plan::VariablesOfScope(bound, 0));
		ASSERT_EQ(recorded.size(), walked.size()) << DumpTree(*part.first);
		for (size_t i = 0; i < walked.size(); i++) {
			EXPECT_EQ(recorded[i].column, walked[i].column) << DumpTree(*part.first);
			EXPECT_EQ(recorded[i].key.indexed, walked[i].key.indexed) << DumpTree(*part.first);
			EXPECT_EQ(recorded[i].optional, walked[i].optional) << DumpTree(*part.first);
			EXPECT_EQ(recorded[i].kind, walked[i].kind) << DumpTree(*part.first);
		}
	}
}

// Reads under a node below a test join where that node is written (a negation's own scope), and reads under an
// aggregate the reader does not enter are left out.
TEST(MemberReads, StartBelowATestAndLeaveAggregatesOut) {
	Model m;
	AstNodePtr root = ReadTree(Root("[1,name,p][6,count,,[1,knows,p]]", "[6,NOT,,[2,%3E,,[1,staff,c][5,,1]]]",
	                                PEOPLE + FIRMS));
	plan::BoundPlan bound = plan::Bind(*root, m.catalog.Snapshot());
	plan::ReadOwner owner = plan::VariablesOfQuery(bound, *root);
	const AstNode &negation = root->FindChild(NodeCode::FILTERS)->Child(0);
	EXPECT_TRUE(plan::JoiningMemberReads(bound, negation, owner).empty());
	auto inside = plan::JoiningMemberReads(bound, negation.Child(0), owner);
	ASSERT_EQ(inside.size(), 1u);
	EXPECT_EQ(inside[0].key.member, "staff");
	EXPECT_EQ(inside[0].key.indexed, nullptr);  // a reverse key has no index values
	const AstNode &items = *root->FindChild(NodeCode::PROJECTIONS);
	std::function<bool(const AstNode &)> none = [](const AstNode &) { return false; };
	EXPECT_TRUE(plan::JoiningMemberReads(bound, items, owner, &none).empty());
	auto counted = plan::JoiningMemberReads(bound, items, owner);
	ASSERT_EQ(counted.size(), 1u);
	EXPECT_EQ(counted[0].key.indexed, counted[0].column);  // a bridge's join is keyed by its index trees
	// The reads of the variables of one scope alone.
	EXPECT_EQ(plan::JoiningMemberReads(bound, items, plan::VariablesOfScope(bound, 0)).size(), 1u);
	EXPECT_TRUE(plan::JoiningMemberReads(bound, items, plan::VariablesOfScope(bound, 1)).empty());
}

} // namespace
