// The step a path walk is read at (p.nodes(i)), decided over the parts of a query in the order they are written
// before any source is registered: one step per walk, the condition fixing the walk's rows to it written with
// the first reading, and the refusals of a walk read at two steps or from a query that does not walk it.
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

namespace {

struct Model {
	Catalog catalog;
	Model() {
		catalog_fixture::Add(catalog, {"Person", "Person.name", "Person.age", "Person.friend", "Walk"});
	}
};

using query_trees::Root;

// A walk over friends from a to b, one to three hops.
const std::string WALK = "[0,a,Person][0,b,Person][0,w_tbl,Walk,[16,friend,1,[5,,3][5,,Person][5,,Person][5,,a][5,,b]]]";
const std::string START = "CAST(\"a\".\"id\" AS VARCHAR) = \"w_tbl\".\"start_node\"";
const std::string END = "CAST(\"b\".\"id\" AS VARCHAR) = \"w_tbl\".\"end_node\"";

std::string At(int step) {
	return "[1,node_id,w_tbl,[5,," + std::to_string(step) + "]]";
}

std::string Step(int step) {
	return "\"w_tbl\".\"step\" = " + std::to_string(step);
}

// The decision's lines on the steps of walks.
std::string StepLines(const std::string &decision) {
	std::string out;
	size_t at = 0;
	while (at < decision.size()) {
		size_t end = decision.find('\n', at);
		std::string line = decision.substr(at, end == std::string::npos ? std::string::npos : end - at + 1);
		if (line.rfind("walk ", 0) == 0 && line.find(" at step ") != std::string::npos) {
			out += line;
		}
		at = end == std::string::npos ? decision.size() : end + 1;
	}
	return out;
}

// The statement's own WHERE (not a sub-query's), up to the clauses that follow it.
std::string WhereOf(const std::string &sql) {
	int depth = 0;
	bool quoted = false;
	size_t where = std::string::npos, end = sql.size();
	for (size_t i = 0; i < sql.size(); i++) {
		char c = sql[i];
		if (c == '\'') {
			quoted = !quoted;
		} else if (!quoted && (c == '(' || c == ')')) {
			depth += c == '(' ? 1 : -1;
		} else if (!quoted && depth == 0 && c == ' ') {
			if (sql.compare(i, 7, " WHERE ") == 0) {
				where = i;
			} else if (where != std::string::npos && end == sql.size() &&
			           (sql.compare(i, 10, " GROUP BY ") == 0 || sql.compare(i, 10, " ORDER BY ") == 0 ||
			            sql.compare(i, 8, " HAVING ") == 0)) {
				end = i;
			}
		}
	}
	return where == std::string::npos ? std::string() : sql.substr(where, end - where);
}

struct StepCase {
	const char *name;
	std::string tree;
	std::string decided;                  // the decision's lines on steps
	std::vector<std::string> conditions;  // the statement's WHERE, in order
};

class PathSteps : public ::testing::TestWithParam<StepCase> {};

TEST_P(PathSteps, AreDecidedBeforeTheSources) {
	const StepCase &c = GetParam();
	Model m;
	AstNodePtr root = ReadTree(c.tree);
	EXPECT_EQ(StepLines(plan::PrintSourcesDecision(*root, m.catalog.Snapshot(), CompileOptions())), c.decided);
	std::string sql = CompileQuery(c.tree, m.catalog.Snapshot(), CompileOptions()).sql;
	std::string conditions;
	for (auto &condition : c.conditions) {
		conditions += (conditions.empty() ? " WHERE " : " AND ") + condition;
	}
	EXPECT_EQ(WhereOf(sql), conditions) << sql;
}

const std::string NAMED_X = "[2,%3D%3D,,[1,name,a][5,,'x']]";
// A filter comparing the node at step 2 with a total over the query's rows: written once those rows are known.
const std::string AT_2_IS_TOP = "[2,%3D%3D,," + At(2) + "[6,max,,[1,name,a][5,sovra_scalar_agg,true]]]";
const std::string TOP_AT_2 = "\"w_tbl\".\"node_id\" = (SELECT max(\"a\".\"name\") FROM \"person\" AS \"a\" CROSS JOIN "
                             "\"person\" AS \"b\" CROSS JOIN sovra_path_walk('SELECT CAST(\"src\" AS VARCHAR), CAST(\"tgt\" AS "
                             "VARCHAR) FROM \"friend\"', 1, 3) AS \"w_tbl\" WHERE " + START + " AND " + END +
                             " AND \"a\".\"name\" = 'x' AND " + Step(2) + ")";

INSTANTIATE_TEST_SUITE_P(
    Walks, PathSteps,
    ::testing::Values(
        // No reading: the walk's rows are every node position.
        StepCase {"not_read", Root("[1,path_id,w_tbl]", "", WALK), "", {START, END}},
        StepCase {"read_by_a_projection", Root(At(2), "", WALK), "walk w_tbl at step 2, read 1 time\n",
                  {START, END, Step(2)}},
        // Read at one step by a filter and a projection: the condition comes with the filter's reading, written
        // before the filter itself.
        StepCase {"read_by_a_filter_and_a_projection",
                  Root(At(1), "[2,%3D%3D,,[1,name,b][5,,'y']][2,%3D%3D,," + At(1) + "[5,,'x']]", WALK),
                  "walk w_tbl at step 1, read 2 times\n",
                  {START, END, "\"b\".\"name\" = 'y'", Step(1), "\"w_tbl\".\"node_id\" = 'x'"}},
        // A grouping key is written before the filters.
        StepCase {"read_by_a_grouping_key", Root(At(1) + "[6,count,,[0,a,Person]]", NAMED_X, WALK, At(1)),
                  "walk w_tbl at step 1, read 2 times\n", {START, END, Step(1), "\"a\".\"name\" = 'x'"}},
        // The grouping key is written again as the key of an aggregate over rows of its own per group: the
        // condition is written once.
        StepCase {"read_by_a_grouping_key_that_keys_an_aggregates_own_rows",
                  Root(At(1) + "[6,count,,[1,friend,a]]", "", WALK, At(1)), "walk w_tbl at step 1, read 2 times\n",
                  {START, END, Step(1)}},
        // Under a negation of no variables of its own, written by the query's own compile.
        StepCase {"read_under_a_negation",
                  Root("[1,path_id,w_tbl]", NAMED_X + "[6,NOT,,[2,%3D%3D,," + At(0) + "[5,,'x']]]", WALK),
                  "walk w_tbl at step 0, read 1 time\n",
                  {START, END, "\"a\".\"name\" = 'x'", Step(0), "NOT((\"w_tbl\".\"node_id\" = 'x'))"}},
        // By a sort key, after the projections.
        StepCase {"read_by_a_sort_key", Root("[1,path_id,w_tbl]", "", WALK, "", "[16,,,[6,sort_key_ASC,," + At(3) + "]]"),
                  "walk w_tbl at step 3, read 1 time\n", {START, END, Step(3)}},
        // First by a total beside the walks per start, written once the query's rows are known: the step is
        // the rows' the query ends with, over the query's rows or over members of the total's own.
        StepCase {"read_first_by_a_total",
                  Root("[6,count,,[1,path_id,w_tbl][12,,,[0,a,Person]]][6,count,,[0,b,Person][11,,,[2,%3D%3D,," +
                           At(1) + "[5,,'x']]][5,sovra_scalar_agg,true]]",
                       "", WALK, "[0,a,Person]"),
                  "walk w_tbl at step 1, read 1 time, first late\n", {START, END, Step(1)}},
        // First by a filter on a total, before or after another filter: the condition is written once, with the
        // rows the total ranges over.
        StepCase {"read_first_by_a_filter_on_a_total", Root("[1,path_id,w_tbl]", AT_2_IS_TOP + NAMED_X, WALK),
                  "walk w_tbl at step 2, read 1 time, first late\n",
                  {START, END, TOP_AT_2, "\"a\".\"name\" = 'x'", Step(2)}},
        StepCase {"read_first_by_a_filter_on_a_total_after_another", Root("[1,path_id,w_tbl]", NAMED_X + AT_2_IS_TOP, WALK),
                  "walk w_tbl at step 2, read 1 time, first late\n",
                  {START, END, "\"a\".\"name\" = 'x'", TOP_AT_2, Step(2)}},
        StepCase {"read_first_by_a_total_over_members_of_its_own",
                  Root("[6,count,,[1,path_id,w_tbl][12,,,[0,a,Person]]][6,count,,[1,friend,a][11,,,[2,%3D%3D,," +
                           At(1) + "[5,,'x']]][5,sovra_scalar_agg,true]]",
                       "", WALK, "[0,a,Person]"),
                  "walk w_tbl at step 1, read 1 time, first late\n", {START, END, Step(1)}}),
    [](const ::testing::TestParamInfo<StepCase> &info) { return std::string(info.param.name); });

struct RefusalCase {
	const char *name;
	std::string tree;
	std::string message;
	bool decided = true;  // refused by the query's own decision (false: by an embedded query's, as it is compiled)
};

class PathStepRefusals : public ::testing::TestWithParam<RefusalCase> {};

// Refused by the decision, before anything is written: the steps named in the order the parts are written.
// The query's decision does not reach into the queries it embeds; their compiles refuse what they read.
TEST_P(PathStepRefusals, NameTheSteps) {
	const RefusalCase &c = GetParam();
	Model m;
	AstNodePtr root = ReadTree(c.tree);
	for (int printed = 0; printed < (c.decided ? 2 : 1); printed++) {
		try {
			if (printed) {
				plan::PrintSourcesDecision(*root, m.catalog.Snapshot(), CompileOptions());
			} else {
				CompileQuery(c.tree, m.catalog.Snapshot(), CompileOptions());
			}
			ADD_FAILURE() << "not refused";
		} catch (const CompileError &e) {
			EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
		}
	}
}

INSTANTIATE_TEST_SUITE_P(
    Walks, PathStepRefusals,
    ::testing::Values(
        RefusalCase {"two_projections", Root(At(0) + At(1), "", WALK), "the path \"w_tbl\" is read at steps 0 and 1"},
        // The filter is written before the projection that comes first in the tree.
        RefusalCase {"a_filter_before_a_projection", Root(At(0), "[2,%3D%3D,," + At(2) + "[5,,'x']]", WALK),
                     "the path \"w_tbl\" is read at steps 2 and 0"},
        RefusalCase {"a_grouping_key_before_the_filters",
                     Root(At(1), "[2,%3D%3D,," + At(2) + "[5,,'x']]", WALK, At(1)),
                     "the path \"w_tbl\" is read at steps 1 and 2"},
        RefusalCase {"a_sort_key_after_the_projections",
                     Root(At(1), "", WALK, "", "[16,,,[6,sort_key_ASC,," + At(3) + "]]"),
                     "the path \"w_tbl\" is read at steps 1 and 3"},
        // An embedded query reads the walk of the query around it.
        RefusalCase {"read_by_an_embedded_query",
                     Root("[1,path_id,w_tbl]",
                          "[2,%3D%3D,,[9,,,[10,,," + At(1) + "][11,,,][12,,,][13,,,][15,,,]][5,,'x']]", WALK),
                     "p.nodes(1) reads a path walked by an enclosing query", false},
        // The key of an aggregate over rows of its own is written where the aggregate is, after the filters.
        RefusalCase {"a_key_of_an_aggregates_own_rows",
                     Root("[1,name,a][6,sum,,[1,age,b][12,,," + At(1) + "]]", "[2,%3D%3D,," + At(2) + "[5,,'x']]", WALK,
                          "[1,name,a]"),
                     "the path \"w_tbl\" is read at steps 2 and 1"},
        // A negation binding a variable of its own reads the query's walk at the query's one step.
        RefusalCase {"a_negations_own_rows_at_another_step",
                     Root(At(2), "[6,NOT,,[3,%26,,[14,friend,b,[5,,c]][2,%3D%3D,,[1,name,c]" + At(1) + "]]]",
                          WALK + "[0,c,Person]"),
                     "the path \"w_tbl\" is read at steps 2 and 1", false}),
    [](const ::testing::TestParamInfo<RefusalCase> &info) { return std::string(info.param.name); });

// A negation binding a variable of its own, and a count compared with zero, are written by compiles of their own;
// they are conditions of the query, which reads its walk through them at the step they read it at: the query's
// statement fixes the walk's rows to that step before the condition, which reads the node of the walk's row.
struct ConditionCase {
	const char *name;
	std::string condition;
	std::string written;  // the condition as the statement writes it
};

class PathStepsOfConditionsOfTheirOwn : public ::testing::TestWithParam<ConditionCase> {};

TEST_P(PathStepsOfConditionsOfTheirOwn, AreTheQuerys) {
	const ConditionCase &c = GetParam();
	Model m;
	std::string tree = Root("[1,path_id,w_tbl]", c.condition, WALK + "[0,c,Person]");
	std::string sql = CompileQuery(tree, m.catalog.Snapshot(), CompileOptions()).sql;
	EXPECT_EQ(WhereOf(sql), " WHERE " + START + " AND " + END + " AND " + Step(1) + " AND " + c.written) << sql;
}

const std::string FRIEND_NAMED_AT_1 = "[14,friend,b,[5,,c]][2,%3D%3D,,[1,name,c]" + At(1) + "]";
const std::string FRIENDS_OF_B = "SELECT 1 FROM \"person\" AS \"c\" CROSS JOIN \"friend\" AS \"jt1\" WHERE "
                                 "\"jt1\".\"src\" = \"b\".\"id\" AND \"jt1\".\"tgt\" = \"c\".\"id\" AND ";

INSTANTIATE_TEST_SUITE_P(
    Walks, PathStepsOfConditionsOfTheirOwn,
    ::testing::Values(
        ConditionCase {"a_negations_own_rows", "[6,NOT,,[3,%26,," + FRIEND_NAMED_AT_1 + "]]",
                       "NOT(EXISTS (" + FRIENDS_OF_B + "(\"c\".\"name\" = \"w_tbl\".\"node_id\")))"},
        // The query reads b itself, so the test counts the friends of the query's b.
        ConditionCase {"an_existence_test",
                       "[2,%3D%3D,,[6,count,,[0,c,Person][11,,," + FRIEND_NAMED_AT_1 + "]][5,,0]]"
                       "[2,%3D%3D,,[1,name,b][5,,'y']]",
                       "NOT EXISTS (" + FRIENDS_OF_B + "\"c\".\"name\" = \"w_tbl\".\"node_id\") AND "
                       "\"b\".\"name\" = 'y'"}),
    [](const ::testing::TestParamInfo<ConditionCase> &info) { return std::string(info.param.name); });

// The rows of an aggregate grouped by keys of its own walk the path anew: its compile reads its key, and the
// query's filters, at the step the query decided, and fixes its own walk's rows to it as the query fixes its own.
TEST(PathStepsOfAnAggregatesOwnRows, FollowTheQuerys) {
	Model m;
	std::string tree = Root("[1,name,a][6,sum,,[1,age,b][12,,," + At(1) + "]]", "[2,%3D%3D,," + At(1) + "[5,,'x']]",
	                        WALK, "[1,name,a]");
	AstNodePtr root = ReadTree(tree);
	EXPECT_EQ(StepLines(plan::PrintSourcesDecision(*root, m.catalog.Snapshot(), CompileOptions())),
	          "walk w_tbl at step 1, read 2 times\n");
	std::string sql = CompileQuery(tree, m.catalog.Snapshot(), CompileOptions()).sql;
	EXPECT_NE(sql.find("AND \"w_tbl_per1\".\"step\" = 1 AND \"w_tbl_per1\".\"node_id\" = 'x' AND "
	                   "\"w_tbl_per1\".\"node_id\" IS NOT DISTINCT FROM \"w_tbl\".\"node_id\")"),
	          std::string::npos)
	    << sql;
	EXPECT_EQ(WhereOf(sql), " WHERE " + START + " AND " + END + " AND " + Step(1) +
	                                                           " AND \"w_tbl\".\"node_id\" = 'x'")
	    << sql;
}

// An aggregate over members of its own, per the query's groups whose key is the node at a step: an item reads
// the walk again at the key it is correlated on, a condition on the groups where the grouping writes it. Either
// way the walk is read at one step, its rows fixed to it once, and the sub-query correlated on the node.
struct GroupKeyCase {
	const char *name;
	std::string tree;
	std::string apart;    // the aggregate's decision (plan::PrintApartAggregates)
	std::string decided;  // the decision's lines on steps
};

class PathStepsOfGroupKeys : public ::testing::TestWithParam<GroupKeyCase> {};

TEST_P(PathStepsOfGroupKeys, AreReadWhereTheAggregateIsDecidedToReadThem) {
	const GroupKeyCase &c = GetParam();
	Model m;
	AstNodePtr root = ReadTree(c.tree);
	EXPECT_EQ(plan::PrintApartAggregates(*root, m.catalog.Snapshot(), CompileOptions()), c.apart);
	EXPECT_EQ(StepLines(plan::PrintSourcesDecision(*root, m.catalog.Snapshot(), CompileOptions())), c.decided);
	std::string sql = CompileQuery(c.tree, m.catalog.Snapshot(), CompileOptions()).sql;
	EXPECT_EQ(WhereOf(sql), " WHERE " + START + " AND " + END + " AND " + Step(1)) << sql;
	EXPECT_NE(sql.find(" IS NOT DISTINCT FROM \"w_tbl\".\"node_id\")"), std::string::npos) << sql;
}

const std::string FRIENDS = "[6,count,,[1,friend,a]]";

INSTANTIATE_TEST_SUITE_P(
    Queries, PathStepsOfGroupKeys,
    ::testing::Values(GroupKeyCase {"an_item", Root(At(1) + FRIENDS, "", WALK, At(1)),
                                    FRIENDS + " apart by members of its own per group, correlated on " + At(1) +
                                        ", its walks read on " + At(1) + "\n",
                                    "walk w_tbl at step 1, read 2 times\n"},
                      GroupKeyCase {"a_condition", Root(At(1), "[2,%3E,," + FRIENDS + "[5,,1]]", WALK, At(1)),
                                    FRIENDS + " apart by members of its own per group, correlated on " + At(1) +
                                        ", its walks read on nothing\n",
                                    "walk w_tbl at step 1, read 2 times\n"}),
    [](const ::testing::TestParamInfo<GroupKeyCase> &info) { return std::string(info.param.name); });

} // namespace
