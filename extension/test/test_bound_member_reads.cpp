// What the bound plan records of the reads of multi-valued members (bridges, value bridges, reverse keys): where
// each read stands (the part of its query, a condition or not, the aggregates around it, the test that keeps it
// from the rows), and which of them join the rows where each part of the query is written.
#include "ast.hpp"
#include "bound_plan.hpp"
#include "bound_reads.hpp"
#include "catalog.hpp"
#include "catalog_fixture.hpp"
#include "plan_passes.hpp"
#include "query_trees.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

using namespace sovra;
using query_trees::Root;

namespace {

struct Model {
	Catalog catalog;
	Model() {
		catalog_fixture::AddPeopleAndCompanies(catalog, {"Person.tag", "Company.staff"});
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

// The aggregate calls of the query itself and its reads, in the order the binder's walk reached them, one per
// line: "call <function>" or "read <alias>.<member>", then "in <function>" per aggregate around it (outermost
// first) and "test <kind>" for the innermost node writing it as an existence test.
std::string Order(const plan::BoundPlan &bound, const AstNode &query) {
	std::vector<std::pair<size_t, std::string>> lines;
	auto place = [](const std::vector<const AstNode *> &aggregates, const AstNode *test) {
		std::string out;
		for (auto *aggregate : aggregates) {
			out += " in " + aggregate->name;
		}
		return test ? out + " test " + TestName(*test) : out;
	};
	for (auto &read : bound.member_reads) {
		if (read.query == &query) {
			lines.push_back({read.order, "read " + read.column->value + "." + read.column->name +
			                                 place(read.aggregates, read.test) + (read.named ? " named" : "")});
		}
	}
	for (auto &call : bound.aggregate_calls) {
		if (call.query == &query) {
			EXPECT_EQ(call.path.front(), &query);
			lines.push_back({call.order, "call " + call.call->name + place(call.aggregates, call.test)});
		}
	}
	std::sort(lines.begin(), lines.end());
	std::string out;
	for (auto &line : lines) {
		out += line.second + "\n";
	}
	return out;
}

struct OrderCase {
	const char *name;
	std::string query;
	std::string order;
};

class AggregateCalls : public ::testing::TestWithParam<OrderCase> {};

TEST_P(AggregateCalls, AreRecordedInTheTreesOrder) {
	Model m;
	AstNodePtr root = ReadTree(GetParam().query);
	plan::BoundPlan bound = plan::Bind(*root, m.catalog.Snapshot());
	EXPECT_EQ(Order(bound, *root), GetParam().order);
}

INSTANTIATE_TEST_SUITE_P(
    Queries, AggregateCalls,
    ::testing::Values(
        // Keys, items and filters in the order the query holds them; a call with no read of many is recorded too.
        OrderCase {"beside_reads",
                   Root("[1,knows,p][6,count,,[1,staff,c]][6,max,,[1,age,p]]", "[2,%3E,,[6,count,,[1,tag,p]][5,,1]]",
                        PEOPLE + FIRMS, "[1,title,c]"),
                   "read p.knows\ncall count\nread c.staff in count\ncall max\ncall count\nread p.tag in count\n"},
        // A call inside another's filter or argument, and one its own keys hold.
        OrderCase {"nested",
                   Root("[6,sum,,[1,age,p][11,,,[2,%3E,,[6,count,,[1,knows,p]][5,,1]]][12,,,[6,max,,[1,staff,c]]]]", "",
                        PEOPLE + FIRMS),
                   "call sum\ncall count in sum\nread p.knows in sum in count\ncall max in sum\n"
                   "read c.staff in sum in max\n"},
        // Under a negation and in a disjunction of conditions: written as tests.
        OrderCase {"tests",
                   Root("[1,name,p]", "[6,NOT,,[2,%3E,,[6,count,,[1,knows,p]][5,,1]]][4,%7C,,[2,%3E,,[6,max,,[1,age,p]][5,,1]]"
                        "[2,%3E,,[1,age,p][5,,1]]]", PEOPLE),
                   "call count test not\nread p.knows in count test not\ncall max test or\n"},
        // A variable the filters name and no scope binds: its reads are recorded with the node naming it.
        OrderCase {"named_by_the_filters",
                   Root("[1,name,p][6,count,,[1,knows,q]]", "[2,%3D%3D,,[0,q,Person][0,p,Person]]", PEOPLE),
                   "call count\nread q.knows in count named\n"},
        // An embedded query's calls are its own.
        OrderCase {"embedded_query",
                   Root("[1,name,p][7,m,,[9,,,[10,,,[6,max,,[1,age,x]]][13,,,[0,x,Person]]]]", "", PEOPLE), ""}),
    [](const ::testing::TestParamInfo<OrderCase> &info) { return std::string(info.param.name); });

// A variable the filters name, which the plan binds nowhere: its read names the filter's node, and counts for a
// reader only as that reader counts such a variable (the plan's own variables never do).
TEST(AggregateCalls, ReadsOfAVariableTheFiltersName) {
	Model m;
	AstNodePtr root =
	    ReadTree(Root("[1,name,p][6,count,,[1,knows,q]]", "[2,%3D%3D,,[0,q,Person][0,p,Person]]", PEOPLE, "[1,name,p]"));
	plan::BoundPlan bound = plan::Bind(*root, m.catalog.Snapshot());
	ASSERT_EQ(bound.member_reads.size(), 1u);
	const plan::MemberReadRecord &read = bound.member_reads[0];
	EXPECT_EQ(read.variable, -1);
	EXPECT_EQ(read.named, &root->FindChild(NodeCode::FILTERS)->Child(0).Child(0));
	const AstNode &count = root->FindChild(NodeCode::PROJECTIONS)->Child(1);
	EXPECT_TRUE(plan::JoiningMemberReads(bound, count, plan::VariablesOfQuery(bound, *root)).empty());
	EXPECT_TRUE(plan::JoiningMemberReads(bound, count, plan::VariablesOfScope(bound, 0)).empty());
	std::vector<const AstNode *> conjuncts = plan::FilterConjuncts(*root);
	CompileOptions options;
	auto rows = [&](const plan::ReadOwner &owner) {
		return plan::PrintAggregateRows(plan::DecideAggregateRows(bound, *root, conjuncts, {}, {}, {}, {}, {}, options, owner),
		                                *root);
	};
	EXPECT_EQ(rows(plan::VariablesOfQuery(bound, *root)), "");
	plan::ReadOwner named = [](const plan::MemberReadRecord &read) -> std::optional<bool> {
		return read.named ? std::optional<bool>(false) : std::nullopt;
	};
	EXPECT_EQ(rows(named), "own members [6,count,,[1,knows,q]]\n");
}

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

// The tree's own walk for the reads of multi-valued members under `node` that join the rows where it is written,
// the oracle of the record: the catalog asked of every column of a variable `owner_of` knows. Nothing under a
// sub-query, a negation, a presence test, a relationship or weighted call, a disjunction written as a test (a
// filter's, or one of two conditions) or the compared side of a value bridge's equality or difference with null.
void WalkMemberReads(const AstNode &node, bool filter, const CatalogSnapshot &catalog, const plan::MemberOwnerOf &owner_of,
                     std::vector<plan::MemberRead> &out) {
	auto relationship = [&](const AstNode &column) -> const RelationshipInfo * {
		plan::MemberOwner owner = plan::OwnedByBridge(column) ? plan::MemberOwner() : owner_of(column.value);
		return owner.concept_name ? catalog.FindRelationship(*owner.concept_name, column.name) : nullptr;
	};
	switch (node.code) {
	case NodeCode::QUERY:
	case NodeCode::SET_OPERATION:
	case NodeCode::PRESENCE:
	case NodeCode::RELATIONSHIP_CALL:
	case NodeCode::WEIGHTED_CALL:
		return;
	case NodeCode::FUNCTION_CALL:
		if (node.name == "NOT") {
			return;
		}
		for (auto &child : node.children) {
			WalkMemberReads(*child, child->Is(NodeCode::FILTERS), catalog, owner_of, out);
		}
		return;
	case NodeCode::FILTERS:
	case NodeCode::CONJUNCTION:
		for (auto &child : node.children) {
			WalkMemberReads(*child, true, catalog, owner_of, out);
		}
		return;
	case NodeCode::DISJUNCTION:
		if (filter || (node.ChildCount() == 2 && plan::BooleanShaped(node.Child(0)) && plan::BooleanShaped(node.Child(1)))) {
			return;
		}
		break;
	case NodeCode::BINARY: {
		bool equal = node.name == "=" || node.name == "==";
		const RelationshipInfo *left =
		    node.ChildCount() == 2 && node.Child(0).Is(NodeCode::COLUMN) ? relationship(node.Child(0)) : nullptr;
		if (left && left->mapping.kind == MappingKind::JV &&
		    (equal || ((node.name == "!=" || node.name == "<>") && IsNullConstant(node.Child(1))))) {
			if (equal) {
				WalkMemberReads(node.Child(1), false, catalog, owner_of, out);
			}
			return;
		}
		break;
	}
	case NodeCode::COLUMN: {
		plan::MemberOwner owner = plan::OwnedByBridge(node) ? plan::MemberOwner() : owner_of(node.value);
		const PropertyInfo *property = owner.concept_name ? catalog.FindProperty(*owner.concept_name, node.name) : nullptr;
		const RelationshipInfo *rel = property && node.children.empty() ? nullptr : relationship(node);
		if (rel && rel->mapping.kind != MappingKind::FK) {
			const AstNode *indexed = rel->mapping.kind == MappingKind::FKT ? nullptr : &node;
			out.push_back(plan::MemberRead {plan::MemberJoin {node.value, node.name, indexed}, owner.optional, &node,
			                                rel->mapping.kind});
		}
		break;
	}
	default:
		break;
	}
	for (auto &child : node.children) {
		WalkMemberReads(*child, false, catalog, owner_of, out);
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
		WalkMemberReads(*part.first, part.second, snapshot, owner_of, walked);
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

// The window calls, embedded queries and value reads of a query and the queries it embeds, in the order the
// binder's walk reached them, one per line: "<kind> <name> <root|embedded> <part>[ <index>]", the part of the
// query it stands in and, in the filters, the filter's place among them.
std::string Placed(const plan::BoundPlan &bound, const AstNode &root) {
	std::vector<std::pair<size_t, std::string>> lines;
	auto add = [&](const char *kind, const std::vector<plan::PlacedNodeRecord> &records) {
		for (auto &record : records) {
			EXPECT_EQ(record.path.front(), record.query);
			const AstNode *part = record.path.size() > 1 ? record.path[1] : nullptr;
			std::string line = std::string(kind) + " " + (record.node->Is(NodeCode::QUERY) ? "q" : record.node->name) +
			                   (record.query == &root ? " root " : " embedded ") + PartName(part);
			if (part && part->Is(NodeCode::FILTERS)) {
				const AstNode *filter = record.path.size() > 2 ? record.path[2] : record.node;
				for (size_t idx = 0; idx < part->ChildCount(); idx++) {
					if (&part->Child(idx) == filter) {
						line += " " + std::to_string(idx);
					}
				}
			}
			lines.push_back({record.order, line});
		}
	};
	add("window", bound.window_calls);
	add("query", bound.embedded_queries);
	add("value", bound.value_reads);
	std::sort(lines.begin(), lines.end());
	std::string out;
	for (auto &line : lines) {
		out += line.second + "\n";
	}
	return out;
}

class PlacedNodes : public ::testing::TestWithParam<OrderCase> {};

TEST_P(PlacedNodes, AreRecordedWhereTheyStand) {
	Model m;
	AstNodePtr root = ReadTree(GetParam().query);
	plan::BoundPlan bound = plan::Bind(*root, m.catalog.Snapshot());
	EXPECT_EQ(Placed(bound, *root), GetParam().order);
}

const std::string EMBEDDED_MAX = "[9,,,[10,,,[6,max,,[1,age,x]]][11,,,][12,,,][13,,,[0,x,Person]][15,,,]]";

INSTANTIATE_TEST_SUITE_P(
    Queries, PlacedNodes,
    ::testing::Values(
        // A window among the items, a value read in the second filter; totals and a value variable's source
        // are no window and no read.
        OrderCase {"window_and_value",
                   Root("[1,name,p][6,rank,,[1,age,p]][6,count,,[1,knows,p]]",
                        "[2,%3E,,[1,age,p][5,,1]][2,%3E,,[6,count,,[1,knows,p]][0,v,Primitive]]", PEOPLE),
                   "window rank root items\nvalue v root filters 1\n"},
        // A query embedded in a filter beside a total, and one among the items.
        OrderCase {"embedded_queries",
                   Root("[1,name,p][7,m,," + EMBEDDED_MAX + "]",
                        "[2,%3E,,[6,count,,[1,knows,p]]" + EMBEDDED_MAX + "]", PEOPLE),
                   "query q root items\nquery q root filters 0\n"},
        // What an embedded query holds is its own: its window and its value read stand in its parts.
        OrderCase {"inside_an_embedded_query",
                   Root("[1,name,p]",
                        "[2,%3E,,[9,,,[10,,,[6,row_number,,]][11,,,[2,%3E,,[1,age,x][0,v,Primitive]]][12,,,]"
                        "[13,,,[0,x,Person]][15,,,]][5,,1]]",
                        PEOPLE),
                   "query q root filters 0\nwindow row_number embedded items\nvalue v embedded filters 0\n"},
        // Nothing of the kinds: totals and member reads alone.
        OrderCase {"none", Root("[1,name,p][6,max,,[1,age,p]]", "[2,%3E,,[1,age,p][5,,3]]", PEOPLE), ""}),
    [](const ::testing::TestParamInfo<OrderCase> &info) { return std::string(info.param.name); });

} // namespace
