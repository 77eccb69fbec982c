// The table of the tree's rewrites before it is bound: each entry states its purpose and an example, none shares
// a name with a pass over the plan, and turning one off (CompileOptions::passes_off) changes what a query it
// applies to compiles to, or makes the compile refuse it.
#include "ast.hpp"
#include "bind_counts.hpp"
#include "catalog.hpp"
#include "compiler.hpp"
#include "plan_passes.hpp"
#include "query_trees.hpp"
#include "tree_rewrites.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <string>
#include <vector>

using namespace sovra;
using query_trees::Root;

namespace {

struct Model {
	Catalog catalog;
	Model() {
		catalog.RegisterConcept("Customer", "customer", "cid", "");
		catalog.RegisterProperty("Customer", "tier", "tier");
		catalog.RegisterProperty("Customer", "score", "score");
		catalog.RegisterRelationship("Customer", "friend", "Customer", "JT:friend:src:tgt");
		catalog.RegisterConcept("Order", "order", "oid", "");
		catalog.RegisterProperty("Order", "amount", "amount");
		catalog.RegisterRelationship("Order", "customer", "Customer", "FK:customer_id");
		catalog.RegisterConcept("Item", "item", "iid", "");
		catalog.RegisterProperty("Item", "sku", "sku");
		catalog.RegisterRelationship("Order", "items", "Item", "FKT:order_id");
		catalog.RegisterConcept("Person", "person", "id", "");
		catalog.RegisterProperty("Person", "name", "name");
		catalog.RegisterConcept("Company", "company", "id", "");
		catalog.RegisterRelationship("Company", "staff", "Person", "JT:staff:src:tgt");
		catalog.RegisterConcept("Q", "q", "id", "");
		catalog.RegisterProperty("Q", "g", "g");
		catalog.RegisterProperty("Q", "v", "v");
		catalog.RegisterConcept("R", "r", "id", "");
		catalog.RegisterProperty("R", "w", "w");
		catalog.RegisterRelationship("Q", "likes", "", "JV:q_likes:q_id:likes");
	}
};

TEST(TreeRewriteTable, EachEntryStatesItsPurposeAndAnExample) {
	std::set<std::string> names;
	for (const plan::Pass &pass : plan::Passes()) {
		names.insert(pass.name);
	}
	for (const plan::TreeRewrite &rewrite : plan::TreeRewrites()) {
		SCOPED_TRACE(rewrite.name);
		EXPECT_TRUE(names.insert(rewrite.name).second) << "a name of two entries";
		EXPECT_GT(std::string(rewrite.purpose).size(), 40u);
		EXPECT_NE(std::string(rewrite.example).find("=>"), std::string::npos);
		EXPECT_NE(rewrite.run, nullptr);
	}
}

// The SQL of a compile, or the compile's refusal, marked as such.
std::string Compiled(const std::string &tree, const CompileOptions &options) {
	Model m;
	try {
		return CompileQuery(tree, m.catalog.Snapshot(), options).sql;
	} catch (const CompileError &e) {
		return std::string("refused: ") + e.what();
	}
}

struct OffCase {
	const char *rewrite;
	std::string tree;
	std::string off_shows;  // in what the compile gives with the rewrite off (its SQL, or its refusal)
};

class TreeRewriteOff : public ::testing::TestWithParam<OffCase> {};

TEST_P(TreeRewriteOff, ChangesWhatTheQueryCompilesTo) {
	const OffCase &c = GetParam();
	std::string on = Compiled(c.tree, CompileOptions());
	EXPECT_EQ(on.rfind("refused: ", 0), std::string::npos) << on;
	CompileOptions off;
	off.passes_off = {c.rewrite};
	std::string without = Compiled(c.tree, off);
	EXPECT_NE(without, on);
	EXPECT_NE(without.find(c.off_shows), std::string::npos) << without;
}

const char C[] = "[0,c,Customer]";
const std::string BIND_N = "[2,%3D,,[0,n,Primitive][6,count,,[1,friend,c]]]";
const std::string COUNT_PER_TIER = "[6,count,,[0,c,Customer][12,,,[1,tier,c]]]";
const std::string FRIENDS_PER_CID = "[6,count,,[1,friend,c][12,,,[1,cid,c]]]";
const std::string COUNT_Q_PER_G = "[6,count,,[0,q,Q][12,,,[1,g,q]]]";

const std::vector<OffCase> OFF_CASES = {
    // select(q.g, count(x).per(q).where(q.likes == x))
    OffCase {plan::VALUE_CALL_COMPARISONS,
             Root("[1,g,q][6,count,,[0,x,Primitive][11,,,[2,%3D,,[1,likes,q][0,x,Primitive]]][12,,,[0,q,Q]]]", "",
                  "[0,q,Q]", "[0,q,Q]"),
             "refused: sovra_compile_ast: the primitive variable \"x\" is not bound"},
    // (q.v > 3) | ((n == count(q).per(q.g)) & (n > 2))
    OffCase {plan::ARM_BINDINGS,
             Root("[1,v,q]",
                  "[4,%7C,,[2,%3E,,[1,v,q][5,,3]][3,%26,,[2,%3D,,[0,n,Primitive]" + COUNT_Q_PER_G +
                      "][2,%3E,,[0,n,Primitive][5,,2]]]]",
                  "[0,q,Q]"),
             "refused: sovra_compile_ast: where(): the value variable \"n\" is equated with a value only "
             "inside an arm of |"},
    // n == count(c.friend), n < 1; select(c.tier, n)
    OffCase {plan::BOUND_AGGREGATES,
             Root("[1,tier,c][0,n,Primitive]", BIND_N + "[2,%3C,,[0,n,Primitive][5,,1]]", C),
             "OVER () AS \"n\""},
    // select(q.g, count(r).per(q.g)), top(2, desc(r.w)): r related to no q
    OffCase {plan::SHOWN_SORT_KEYS,
             Root("[1,g,q][6,count,,[0,r,R][12,,,[1,g,q]]]", "", "[0,q,Q][0,r,R]", "[1,g,q]",
                  "[16,,,[5,limit,2][5,limit_kind,top][6,sort_key_DESC,,[1,w,r]]]"),
             "refused: sovra_compile_ast: select(): these totals range over groups of variables that no "
             "filter joins"},
    // count(c.friend).per(c.cid) < 1 beside c.tier, count(c).per(c.tier)
    OffCase {plan::CONDITION_KEYS,
             Root("[1,tier,c]" + COUNT_PER_TIER, "[2,%3C,," + FRIENDS_PER_CID + "[5,,1]]", C,
                  "[1,tier,c][1,cid,c]"),
             "GROUP BY \"c\".\"tier\", \"c\".\"cid\""},
    // k optional, k.staff == p
    OffCase {plan::MEMBER_CALLS, Root("[1,name,p]", "[2,%3D,,[1,staff,k][0,p,Person]]",
                                      "[0,k,Company[5,optional,true]][0,p,Person]"),
             "LEFT JOIN (\"company\" AS \"k\" LEFT JOIN \"staff\" AS \"jt1\""},
    // select(c.score, count(c).per(c.cid), count(c))
    OffCase {plan::IDENTITY_KEYS,
             Root("[1,score,c][6,count,,[0,c,Customer][12,,,[1,cid,c]]]"
                  "[6,count,,[0,c,Customer][5,sovra_scalar_agg,true]]",
                  "", C, "[1,cid,c]"),
             "(SELECT count(\"c\".\"cid\") FROM \"customer\" AS \"c\")"},
    // count(o).where(o.items.sku == "x")
    OffCase {plan::OWN_FILTER_MEMBERS,
             Root("[6,count,,[0,o,Order][11,,,[2,%3D,,[1,sku,i][5,,%27x%27]]]]", "",
                  "[0,o,Order][0,i,Item[1,items,o]]"),
             "FILTER (WHERE (\"i\".\"sku\" = 'x'))"},
    // each order whose customer's total exceeds its own amount
    OffCase {plan::ROW_AGGREGATES,
             Root("[1,oid,o]",
                  "[2,%3D,,[1,customer,o][0,c,Customer]][2,%3E,,[6,sum,,[1,amount,o][12,,,[0,c,Customer]]]"
                  "[1,amount,o]]",
                  "[0,o,Order][0,c,Customer]", "[0,c,Customer]"),
             "refused: sovra_compile_ast: where(): a condition compares totals with Order.amount, a value of the "
             "rows that the groups do not hold"},
};

// A condition on the groups comparing their count with a value of the rows they do not hold (count(q) > q.v
// beside the groups of q.g) is refused with every rewrite on, and so it is with any one of them, or any pass
// over the plan, turned off: none makes the statement one DuckDB could run.
TEST(TreeRewriteOff, LeavesARefusalOfAValueTheGroupsDoNotHold) {
	const std::string tree =
	    Root("[1,g,q][6,count,,[0,q,Q]]", "[2,%3E,,[6,count,,[0,q,Q]][1,v,q]]", "[0,q,Q]", "[1,g,q]");
	const std::string refused = "refused: sovra_compile_ast: where(): a condition compares totals with Q.v";
	EXPECT_EQ(Compiled(tree, CompileOptions()).rfind(refused, 0), 0u);
	std::vector<std::string> names;
	for (const plan::Pass &pass : plan::Passes()) {
		names.push_back(pass.name);
	}
	for (const plan::TreeRewrite &rewrite : plan::TreeRewrites()) {
		names.push_back(rewrite.name);
	}
	for (auto &name : names) {
		CompileOptions off;
		off.passes_off = {name};
		std::string without = Compiled(tree, off);
		EXPECT_EQ(without.rfind(refused, 0), 0u) << name << ": " << without;
	}
}

INSTANTIATE_TEST_SUITE_P(Entries, TreeRewriteOff, ::testing::ValuesIn(OFF_CASES),
                         [](const ::testing::TestParamInfo<OffCase> &info) { return std::string(info.param.rewrite); });

// Every entry of the table has a query above that it changes.
TEST(TreeRewriteTable, EachEntryHasAQueryItChanges) {
	std::set<std::string> cased;
	for (const OffCase &c : OFF_CASES) {
		cased.insert(c.rewrite);
	}
	for (const plan::TreeRewrite &rewrite : plan::TreeRewrites()) {
		EXPECT_EQ(cased.count(rewrite.name), 1u) << rewrite.name;
	}
}

// The plan the rewrites hand on: identity_keys binds the tree for its decisions and hands that plan to the
// rewrites after it where it changed no key or total; own_filter_members hands it on where it rewrote no filter;
// row_aggregates decides on it. Whatever is handed, with every rewrite on and with row_aggregates off, is the plan
// of the tree as the rewrites leave it: it prints as a binding of that tree made anew (a plan kept past a change
// points at nodes the change replaced, and prints the tree as it was).
struct HandedCase {
	const char *name;
	std::string tree;
	bool handed_before_row_aggregates;  // with row_aggregates off, a plan is handed on
};

class TreeRewritesHandOn : public ::testing::TestWithParam<HandedCase> {};

TEST_P(TreeRewritesHandOn, ThePlanOfTheTreeTheyLeave) {
	const HandedCase &c = GetParam();
	Model m;
	const CatalogSnapshot catalog = m.catalog.Snapshot();
	CompileOptions before;
	before.passes_off = {plan::ROW_AGGREGATES};
	for (const CompileOptions &options : {CompileOptions(), before}) {
		bool all = options.passes_off.empty();
		SCOPED_TRACE(all ? "every rewrite" : "row_aggregates off");
		AstNodePtr root = ReadTree(c.tree);
		std::optional<plan::TreePlan> handed = plan::RewriteTree(*root, catalog, options);
		EXPECT_EQ(handed.has_value(), all || c.handed_before_row_aggregates);
		if (handed) {
			EXPECT_EQ(&handed->Root(), root.get());
			EXPECT_EQ(handed->Bound().Print(), plan::Bind(*root, catalog).Print());
		}
	}
}

const std::string PLACED_WITH = "[2,%3D,,[1,customer,o][0,c,Customer]]";
const std::string O_AND_C = "[0,o,Order][0,c,Customer]";

INSTANTIATE_TEST_SUITE_P(
    Trees, TreeRewritesHandOn,
    ::testing::Values(
        // count(o) per c.tier: the key is no identity field, so the keys' binding is the tree's.
        HandedCase {"keys_that_stay_fields", Root("[1,tier,c][6,count,,[0,o,Order]]", PLACED_WITH, O_AND_C,
                                                  "[1,tier,c]"),
                    true},
        // per(c.cid): the key becomes the variable c, a node of its own.
        HandedCase {"a_key_that_becomes_its_variable",
                    Root("[1,cid,c][6,count,,[0,o,Order]]", PLACED_WITH, O_AND_C, "[1,cid,c]"), false},
        // max(c.cid) beside the key c: the total loses its mark of ranging over every row.
        HandedCase {"a_total_of_a_keys_field",
                    Root("[0,c,Customer][6,max,,[1,cid,c][5,sovra_scalar_agg,true]]", PLACED_WITH, O_AND_C,
                         "[0,c,Customer]"),
                    false},
        // per c.tier bound and kept, then count(o).where(o.items.sku == 'x') written as a membership test.
        HandedCase {"a_filter_rewritten_after_the_keys_were_bound",
                    Root("[1,tier,c][6,count,,[0,o,Order][11,,,[2,%3D,,[1,sku,i][5,,%27x%27]]]]", PLACED_WITH,
                         "[0,o,Order][0,c,Customer][0,i,Item[1,items,o]]", "[1,tier,c]"),
                    false},
        // each order against the total of its customer's tier: decided on the keys' binding, then a window.
        HandedCase {"a_window_decided_on_the_handed_plan",
                    Root("[1,oid,o]",
                         PLACED_WITH + "[2,%3E,,[6,sum,,[1,amount,o][12,,,[1,tier,c]]][1,amount,o]]", O_AND_C),
                    true},
        // nothing the keys' decisions read: nothing bound before row_aggregates.
        HandedCase {"no_key_to_decide", Root("[1,tier,c]", "", "[0,c,Customer]"), false}),
    [](const ::testing::TestParamInfo<HandedCase> &info) { return std::string(info.param.name); });

// A compile binds each tree once: the rewrites' decisions, the passes and the writing read one plan of the tree
// they leave. Bound again are only a tree that a rewrite changed after a decision bound it and a tree the compile
// builds (the rows of an aggregate's own), each with the local scopes of its queries; a decision asking for a
// query's local scopes reads them from the plan of its tree.
struct BindingsCase {
	const char *name;
	std::string tree;
	uint64_t trees;   // bindings of a tree
	uint64_t scopes;  // bindings of a query's local scopes
};

class CompileBindings : public ::testing::TestWithParam<BindingsCase> {};

TEST_P(CompileBindings, EachTreeOnce) {
	const BindingsCase &c = GetParam();
	Model m;
	const CatalogSnapshot catalog = m.catalog.Snapshot();
	uint64_t trees = plan::TreeBindings(), scopes = plan::LocalScopeBindings();
	CompileResult result = CompileQuery(c.tree, catalog, CompileOptions());
	EXPECT_FALSE(result.sql.empty());
	EXPECT_EQ(plan::TreeBindings() - trees, c.trees);
	EXPECT_EQ(plan::LocalScopeBindings() - scopes, c.scopes);
}

INSTANTIATE_TEST_SUITE_P(
    Trees, CompileBindings,
    ::testing::Values(
        BindingsCase {"rows_of_one_variable", Root("[1,tier,c]", "", "[0,c,Customer]"), 1, 1},
        // count(f).where(friend(c, f)).per(c) == 0: row_aggregates asks whether the count is the existence test
        // of each row's own rows, on the tree's plan, which the compile is written from.
        BindingsCase {"a_count_per_its_variable_tested_for_none",
                      Root("[1,cid,c]",
                           "[2,%3D%3D,,[6,count,,[0,f,Customer][11,,,[14,friend,c,[5,,f]]][12,,,[0,c,Customer]]][5,,0]]",
                           "[0,c,Customer]"),
                      1, 1},
        // per(c.cid): identity_keys binds the tree and makes the key the variable c, so the tree compiled is
        // another, bound anew.
        BindingsCase {"a_key_that_becomes_its_variable",
                      Root("[1,cid,c][6,count,,[0,o,Order]]", PLACED_WITH, O_AND_C, "[1,cid,c]"), 2, 2},
        // count(q) >= 2 beside c.tier, q named by nothing else: the total is over rows of its own, a tree the
        // compile builds and binds, whose compile reads its local scopes from that plan.
        BindingsCase {"a_condition_on_a_total_of_its_own_rows",
                      Root("[1,tier,c]", "[2,%3E%3D,,[6,count,,[0,q,Q]][5,,2]]", "[0,c,Customer][0,q,Q]"), 2, 2},
        // sum(o.amount).per(c.tier) beside count(q).per(c.tier), q related to nothing: each total apart is a
        // tree of its own, bound once.
        BindingsCase {"totals_apart",
                      Root("[1,tier,c][6,count,,[0,o,Order][12,,,[1,tier,c]]][6,count,,[0,q,Q][12,,,[1,tier,c]]]",
                           PLACED_WITH, "[0,o,Order][0,c,Customer][0,q,Q]", "[1,tier,c]"),
                      5, 5},
        // count(q).per(c.tier) beside count(r).per(c.tier), q and r related to nothing: two per() key groups,
        // each written as totals apart, and each holding the same query of the keys' rows (c.tier of every
        // customer), which the statement binds and compiles once for both.
        BindingsCase {"per_key_groups_sharing_the_keys_rows",
                      Root("[1,tier,c][6,count,,[0,q,Q][12,,,[1,tier,c]]][6,count,,[0,r,R][12,,,[1,tier,c]]]", "",
                           "[0,c,Customer][0,q,Q][0,r,R]", "[1,tier,c]"),
                      6, 6},
        // count(r) beside a rollup of c.tier and q.g, no two of c, q and r related: each level is written as
        // totals apart, and the count of r's rows is the same query at every level, bound and compiled once.
        BindingsCase {"a_total_apart_at_every_level_of_a_rollup",
                      "[9,,,[10,,,[1,tier,c][1,g,q][6,count,,[0,r,R]]][11,,,][12,rollup,,[1,tier,c][1,g,q]][13,,,"
                      "[0,c,Customer][0,q,Q][0,r,R]][15,,,]]",
                      6, 6}),
    [](const ::testing::TestParamInfo<BindingsCase> &info) { return std::string(info.param.name); });

} // namespace
