// bound_aggregates and condition_keys, the rewrites of the tree before anything reads it: a value variable
// bound to an aggregate becomes the aggregate where it is read, and the per() keys of a condition's aggregate
// leave a grouping that items aggregated per keys of their own make.
#include "ast.hpp"
#include "catalog.hpp"
#include "compiler.hpp"
#include "plan_passes.hpp"
#include "query_trees.hpp"

#include <gtest/gtest.h>

#include <string>

using namespace sovra;

namespace {

const char C[] = "[0,c,Customer]";
const char FRIENDS[] = "[6,count,,[1,friend,c]]";
const char BIND_N[] = "[2,%3D,,[0,n,Primitive][6,count,,[1,friend,c]]]";
const char N_BELOW_ONE[] = "[2,%3C,,[0,n,Primitive][5,,1]]";

struct RewriteCase {
	const char *name;
	std::string tree;
	std::string rewritten;  // the tree text after the passes ("": the tree as it was)
};

std::string Dump(const std::string &text) {
	return DumpTree(*ReadTree(text));
}

class TreeRewrites : public ::testing::TestWithParam<RewriteCase> {};

TEST_P(TreeRewrites, RewriteTheTreeBeforeItIsRead) {
	const RewriteCase &c = GetParam();
	AstNodePtr root = ReadTree(c.tree);
	plan::ApplyBoundAggregates(*root, CompileOptions());
	plan::ApplyConditionKeys(*root, CompileOptions());
	EXPECT_EQ(DumpTree(*root), Dump(c.rewritten.empty() ? c.tree : c.rewritten));
	// Off, the tree stands as it was.
	CompileOptions off;
	off.passes_off = {plan::BOUND_AGGREGATES, plan::CONDITION_KEYS};
	AstNodePtr kept = ReadTree(c.tree);
	plan::ApplyBoundAggregates(*kept, off);
	plan::ApplyConditionKeys(*kept, off);
	EXPECT_EQ(DumpTree(*kept), Dump(c.tree));
}

const std::string COUNT_PER_TIER = "[6,count,,[0,c,Customer][12,,,[1,tier,c]]]";
const std::string FRIENDS_PER_CID = "[6,count,,[1,friend,c][12,,,[1,cid,c]]]";

INSTANTIATE_TEST_SUITE_P(
    Queries, TreeRewrites,
    ::testing::Values(
        // Selected and compared, the variable is the count in both places, the item named as the variable; the
        // items beside the count group the query, as they group it beside a count written there.
        RewriteCase {"a_count_selected_and_compared",
                     query_trees::Root(std::string("[1,tier,c][0,n,Primitive]"), std::string(BIND_N) + N_BELOW_ONE, C),
                     query_trees::Root(std::string("[1,tier,c][7,n,,") + FRIENDS + "]",
                                       std::string("[2,%3C,,") + FRIENDS + "[5,,1]]", C, "[1,tier,c]")},
        // A grouping key that is the variable is no key once the variable is the count.
        RewriteCase {"the_variable_among_the_grouping_keys",
                     query_trees::Root("[1,tier,c][0,n,Primitive]" + COUNT_PER_TIER, BIND_N, C,
                                       "[1,tier,c][0,n,Primitive]"),
                     query_trees::Root(std::string("[1,tier,c][7,n,,") + FRIENDS + "]" + COUNT_PER_TIER, "", C,
                                       "[1,tier,c]")},
        // A sum may have no value: the equality leaves its presence test, unless a condition compares it.
        RewriteCase {"a_sum_selected",
                     query_trees::Root("[1,tier,c][0,n,Primitive]",
                                       "[2,%3D,,[0,n,Primitive][6,sum,,[1,level,c][12,,,[1,tier,c]]]]", C),
                     query_trees::Root("[1,tier,c][7,n,,[6,sum,,[1,level,c][12,,,[1,tier,c]]]]",
                                       "[8,IS NOT NULL,,[6,sum,,[1,level,c][12,,,[1,tier,c]]]]", C, "[1,tier,c]")},
        RewriteCase {"a_sum_compared_under_a_negation",
                     query_trees::Root("[1,cid,c]",
                                       "[2,%3D,,[6,sum,,[1,level,c][12,,,[1,tier,c]]][0,n,Primitive]]"
                                       "[6,NOT,,[2,%3E,,[0,n,Primitive][5,,3]]][2,%3E%3D,,[0,n,Primitive][5,,1]]",
                                       C),
                     query_trees::Root("[1,cid,c]",
                                       "[6,NOT,,[2,%3E,,[6,sum,,[1,level,c][12,,,[1,tier,c]]][5,,3]]]"
                                       "[2,%3E%3D,,[6,sum,,[1,level,c][12,,,[1,tier,c]]][5,,1]]",
                                       C)},
        // Inside `&`, the count's equality leaves the other operand standing for the `&`, as where()'s own
        // arguments leave it: on either side, and in a nested `&`.
        RewriteCase {"a_count_bound_inside_and",
                     query_trees::Root("[1,tier,c][0,n,Primitive]",
                                       std::string("[3,%26,,[2,%3E,,[1,level,c][5,,0]]") + BIND_N + "]", C),
                     query_trees::Root(std::string("[1,tier,c][7,n,,") + FRIENDS + "]", "[2,%3E,,[1,level,c][5,,0]]",
                                       C, "[1,tier,c]")},
        RewriteCase {"a_count_bound_first_inside_and",
                     query_trees::Root("[1,tier,c][0,n,Primitive]",
                                       std::string("[3,%26,,") + BIND_N + "[2,%3E,,[1,level,c][5,,0]]]", C),
                     query_trees::Root(std::string("[1,tier,c][7,n,,") + FRIENDS + "]", "[2,%3E,,[1,level,c][5,,0]]",
                                       C, "[1,tier,c]")},
        RewriteCase {"a_count_bound_inside_a_nested_and_and_compared",
                     query_trees::Root("[1,tier,c][0,n,Primitive]",
                                       std::string("[3,%26,,[2,%3E,,[1,level,c][5,,0]][3,%26,,") + BIND_N +
                                           N_BELOW_ONE + "]]",
                                       C),
                     query_trees::Root(std::string("[1,tier,c][7,n,,") + FRIENDS + "]",
                                       std::string("[3,%26,,[2,%3E,,[1,level,c][5,,0]][2,%3C,,") + FRIENDS +
                                           "[5,,1]]]",
                                       C, "[1,tier,c]")},
        // A total read in an arm of `|` beside a value of the rows is the total of the items' groups there too,
        // selected or not: the items group the query.
        RewriteCase {"a_count_read_in_an_arm_beside_a_value_of_the_rows",
                     query_trees::Root("[1,tier,c][0,n,Primitive]",
                                       std::string(BIND_N) + "[4,%7C,,[2,%3E,,[0,n,Primitive][5,,1]]"
                                                             "[2,%3E,,[1,level,c][5,,3]]]",
                                       C),
                     query_trees::Root(std::string("[1,tier,c][7,n,,") + FRIENDS + "]",
                                       std::string("[4,%7C,,[2,%3E,,") + FRIENDS + "[5,,1]][2,%3E,,[1,level,c][5,,3]]]",
                                       C, "[1,tier,c]")},
        RewriteCase {"a_count_compared_with_a_value_of_the_rows_unselected",
                     query_trees::Root("[1,tier,c]", std::string(BIND_N) + "[2,%3E,,[0,n,Primitive][1,level,c]]", C),
                     query_trees::Root("[1,tier,c]", std::string("[2,%3E,,") + FRIENDS + "[1,level,c]]", C,
                                       "[1,tier,c]")},
        // A head's value named by the rule groups by the value.
        RewriteCase {"a_count_in_an_arm_beside_named_items",
                     query_trees::Root("[7,__c0,,[1,tier,c]][7,__c1,,[0,n,Primitive]]",
                                       std::string(BIND_N) + "[4,%7C,,[2,%3E,,[0,n,Primitive][5,,1]]"
                                                             "[2,%3E,,[1,level,c][5,,3]]]",
                                       C),
                     query_trees::Root(std::string("[7,__c0,,[1,tier,c]][7,__c1,,") + FRIENDS + "]",
                                       std::string("[4,%7C,,[2,%3E,,") + FRIENDS + "[5,,1]][2,%3E,,[1,level,c][5,,3]]]",
                                       C, "[1,tier,c]")},
        // A count per keys of its own read in an arm is a value of each row, which the compile binds: left.
        RewriteCase {"a_per_key_count_read_in_an_arm",
                     query_trees::Root("[1,tier,c][0,n,Primitive]",
                                       "[2,%3D,,[0,n,Primitive]" + COUNT_PER_TIER +
                                           "][4,%7C,,[2,%3E,,[0,n,Primitive][5,,1]][2,%3E,,[1,level,c][5,,3]]]",
                                       C),
                     ""},
        // The sort keys read the count too.
        RewriteCase {"ordered_by_the_variable",
                     query_trees::Root("[1,tier,c][0,n,Primitive]", BIND_N, C, "",
                                       "[16,,,[5,limit,2][5,limit_kind,top][6,sort_key_DESC,,[0,n,Primitive]]]"),
                     query_trees::Root(std::string("[1,tier,c][7,n,,") + FRIENDS + "]", "", C, "[1,tier,c]",
                                       std::string("[16,,,[5,limit,2][5,limit_kind,top][6,sort_key_DESC,,") + FRIENDS +
                                           "]]")},
        // Read by the sort keys alone, it groups the items as the count ordered by in its place does.
        RewriteCase {"ordered_by_the_variable_alone",
                     query_trees::Root("[1,tier,c]", BIND_N, C, "", "[16,,,[6,sort_key_ASC,,[0,n,Primitive]]]"),
                     query_trees::Root("[1,tier,c]", "", C, "[1,tier,c]",
                                       std::string("[16,,,[6,sort_key_ASC,,") + FRIENDS + "]]")},
        // Left as they stand: the variable read by an embedded query, inside an aggregate, or bound to a column
        // first; an aggregate reading a value variable.
        RewriteCase {"read_by_an_embedded_query",
                     query_trees::Root("[1,tier,c]",
                                       std::string(BIND_N) + "[6,NOT,,[9,,,[10,,,[5,,1]][11,,,[2,%3C,,[0,n,Primitive]"
                                                             "[1,level,c]]][12,,,][13,,,][15,,,]]]",
                                       C),
                     ""},
        RewriteCase {"inside_an_aggregate",
                     query_trees::Root("[6,sum,,[0,n,Primitive]]", BIND_N, C), ""},
        RewriteCase {"bound_to_a_column_first",
                     query_trees::Root("[1,tier,c][0,n,Primitive]",
                                       std::string("[2,%3D,,[0,n,Primitive][1,level,c]]") + BIND_N, C),
                     ""},
        RewriteCase {"an_aggregate_reading_a_value_variable",
                     query_trees::Root("[0,n,Primitive]",
                                       "[2,%3D,,[0,n,Primitive][6,max,,[0,x,Primitive]]][2,%3E,,[0,x,Primitive][5,,1]]",
                                       C),
                     ""},
        // Beside a count per tier, the customers' own count keeps the customers whose friends it counts: the
        // answer's groups are the tiers.
        RewriteCase {"a_condition_per_the_customer_beside_a_count_per_tier",
                     query_trees::Root("[1,tier,c]" + COUNT_PER_TIER, "[2,%3C,,"+ FRIENDS_PER_CID + "[5,,1]]", C,
                                       "[1,tier,c][1,cid,c]"),
                     query_trees::Root("[1,tier,c]" + COUNT_PER_TIER, "[2,%3C,,"+ FRIENDS_PER_CID + "[5,,1]]", C,
                                       "[1,tier,c]")},
        // A rule's body names the condition's keys alone: the items' keys take their place.
        RewriteCase {"a_rule_body_grouped_by_the_condition_alone",
                     query_trees::Root("[7,__c0,,[1,tier,c]][7,__c1,," + COUNT_PER_TIER + "]",
                                       "[2,%3C,,"+ FRIENDS_PER_CID + "[5,,1]]", C, "[1,cid,c]"),
                     query_trees::Root("[7,__c0,,[1,tier,c]][7,__c1,," + COUNT_PER_TIER + "]",
                                       "[2,%3C,,"+ FRIENDS_PER_CID + "[5,,1]]", C, "[1,tier,c]")},
        // Items aggregated without keys of their own group by the items beside them, as without the
        // condition; in a rule's body too.
        RewriteCase {"no_item_per_keys",
                     query_trees::Root("[1,tier,c][6,count,,[0,c,Customer]]", "[2,%3C,,"+ FRIENDS_PER_CID + "[5,,1]]",
                                       C, "[1,cid,c]"),
                     query_trees::Root("[1,tier,c][6,count,,[0,c,Customer]]", "[2,%3C,,"+ FRIENDS_PER_CID + "[5,,1]]",
                                       C, "[1,tier,c]")},
        RewriteCase {"a_rule_body_without_item_per_keys",
                     query_trees::Root("[7,__c0,,[1,tier,c]][7,__c1,,[6,count,,[0,c,Customer]]]",
                                       "[2,%3C,,"+ FRIENDS_PER_CID + "[5,,1]]", C, "[1,cid,c]"),
                     query_trees::Root("[7,__c0,,[1,tier,c]][7,__c1,,[6,count,,[0,c,Customer]]]",
                                       "[2,%3C,,"+ FRIENDS_PER_CID + "[5,,1]]", C, "[1,tier,c]")},
        // Left as they stand: a query of rows or of totals alone (the condition's keys are the answer's), or a
        // condition per a key the items group by.
        RewriteCase {"rows_alone",
                     query_trees::Root("[1,tier,c]", "[2,%3C,,"+ FRIENDS_PER_CID + "[5,,1]]", C, "[1,cid,c]"), ""},
        RewriteCase {"totals_alone",
                     query_trees::Root("[6,count,,[0,c,Customer]]", "[2,%3C,,"+ FRIENDS_PER_CID + "[5,,1]]", C,
                                       "[1,cid,c]"),
                     ""},
        RewriteCase {"a_condition_per_the_items_key",
                     query_trees::Root("[1,tier,c]" + COUNT_PER_TIER,
                                       "[2,%3C,,[6,count,,[1,friend,c][12,,,[1,tier,c]]][5,,1]]", C, "[1,tier,c]"),
                     ""}),
    [](const ::testing::TestParamInfo<RewriteCase> &info) { return std::string(info.param.name); });

} // namespace
