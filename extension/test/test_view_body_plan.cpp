// A rule's body taken from its bound plan: what the views read for each body shape, the same body the
// compiled SQL of the rule reads, and the shapes refused with the call named.
#include "ast.hpp"
#include "catalog.hpp"
#include "compiler.hpp"
#include "fivm.hpp"
#include "view_body.hpp"
#include "view_body_plan.hpp"
#include "query_trees.hpp"

#include <gtest/gtest.h>

#include <string>

using namespace sovra;
using fivm::Operand;
using fivm::ViewBody;

namespace {

// Built afresh in each test body, so no case can see another's registrations. Stored names differ
// from member names where a mix-up should show: `weight` lives in column `w`, so a filter on it
// must come out as `b.w` and not `b.weight`.
struct Graph {
	Catalog catalog;
	Graph() {
		catalog.RegisterConcept("Node", "node", "id", "");
		catalog.RegisterProperty("Node", "id", "id");
		catalog.RegisterProperty("Node", "weight", "w");
		catalog.RegisterProperty("Node", "label", "label");
		// Site's key column is `code`, and no property is registered for it; the key_column case
		// still reads `[1,code,s]` and gets `s.code`.
		catalog.RegisterConcept("Site", "site", "code", "");
		// The mapping gives the bridge table, then its source column, then its target column.
		// `links` from a to b therefore becomes `jt1.source_id = a.id; jt1.target_id = b.id`.
		catalog.RegisterRelationship("Node", "links", "Node", "JT:rel_links:source_id:target_id");
		catalog.RegisterRelationship("Node", "reaches", "Node", "JT:rel_reaches:source_id:target_id");
		// A key column on the child's own table, so the join is the single equality `a.site_code =
		// s.code` and no `jt` source appears.
		catalog.RegisterRelationship("Node", "site", "Site", "FK:site_code");
		// The part after `#` is the bridge's value column: a variable bound by `road` is read as
		// `jt1.length`.
		catalog.RegisterRelationship("Node", "road", "Node", "JT:rel_road:source_id:target_id#length");
	}
};

using query_trees::Root;

// Flattens a body into one line so that a single string comparison checks the items, sources and
// conditions together with their order. A field not printed here is not checked by the cases that
// compare this text.
std::string Shown(const ViewBody &body) {
	auto operand = [](const Operand &o) -> std::string {
		switch (o.kind) {
		case Operand::COLUMN:
			return (o.column.qualifier.empty() ? "" : o.column.qualifier + ".") + o.column.column;
		case Operand::NULL_LITERAL:
			return "NULL";
		default:
			// The literal is printed as held, with quotes added around text but none doubled
			// inside it. The tree's `'it''s'` is thus expected as `'it's'`, which shows that the
			// body holds the unescaped value.
			return o.text ? "'" + o.literal + "'" : o.literal;
		}
	};
	std::string out = "select";
	for (auto &item : body.items) {
		out += " " + operand(item.expr) + (item.alias.empty() ? "" : " as " + item.alias) + ";";
	}
	out += " from";
	for (auto &source : body.sources) {
		// The `keys` mark stands between table and alias, as in `node keys as n`, so a source read
		// in full and one read for its keys give different text.
		out += " " + source.table + (source.keys_only ? " keys" : "") + " as " + source.alias + ";";
	}
	// Written even when there are no conditions, so the expected text of such a body would still
	// end in ` where`.
	out += " where";
	for (auto &c : body.conditions) {
		// The operator is the one the body holds, not the tree's: `!=` in a tree is expected here
		// as `<>`, and `==` as `=`.
		out += " " + operand(c.left) + " " + c.op + " " + operand(c.right) + ";";
	}
	return out;
}

struct PlanBodyCase {
	const char *name;
	// Tree text from `Root`, given the returned items, the conditions and the variables in that
	// order. Operators are percent-encoded, so `%3E%3D` is `>=`.
	std::string tree;
	// What the view itself stands in for. `{"rel_reaches", "__fivm__rel_reaches"}` makes the
	// bridge `rel_reaches` read the view instead, while `{}` leaves every source as the catalog
	// names it.
	ViewSelfReference self;
	const char *body; // worked by hand
};

class ViewBodyFromPlan : public ::testing::TestWithParam<PlanBodyCase> {};

TEST_P(ViewBodyFromPlan, IsTheBodyWorkedByHand) {
	Graph g;
	auto &c = GetParam();
	// "f" is the call name that a refusal would put at the front of its message. A refusal throws,
	// so a shape that stops being accepted fails here before any comparison.
	ViewBody body = ViewBodyOfTreeText(c.tree, g.catalog.Snapshot(), c.self, "f");
	EXPECT_EQ(Shown(body), c.body);
}

// Bridges are numbered in the order they are joined, which need not be the order stated. In
// stated_order the `road` call comes third but binds `l`, so it takes `jt1` and its two equalities
// precede `a.w > 0`; `links` becomes `jt2`. In valued_relationship the second `road` only compares
// with 1.5, so it keeps its place after `jt1.length < 5`.
INSTANTIATE_TEST_SUITE_P(
    Shapes, ViewBodyFromPlan,
    ::testing::Values(
        // One relationship: both ends' tables and the bridge, joined on the bridge's two columns.
        PlanBodyCase {"relationship", Root("[1,id,a][1,id,b]", "[14,links,a,[5,,b]]", "[0,a,Node][0,b,Node]"), {},
                      "select a.id as id; b.id as id; from node as a; node as b; rel_links as jt1; where jt1.source_id "
                      "= a.id; jt1.target_id = b.id;"},
        // A chain through the relation the view keeps: that bridge reads the view.
        PlanBodyCase {"recursive_chain",
                      Root("[1,id,a][1,id,c]", "[14,links,a,[5,,b]][14,reaches,b,[5,,c]]",
                           "[0,a,Node][0,b,Node][0,c,Node]"),
                      {"rel_reaches", "__fivm__rel_reaches"},
                      "select a.id as id; c.id as id; from node as a; node as b; node as c; rel_links as jt1; "
                      "__fivm__rel_reaches as jt2; where jt1.source_id = a.id; jt1.target_id = b.id; jt2.source_id = "
                      "b.id; jt2.target_id = c.id;"},
        // Filters on stored members against constants of each kind, and between two members.
        PlanBodyCase {"filters_and_constants",
                      Root("[7,src,,[1,id,a]][7,dst,,[1,id,b]]",
                           "[14,links,a,[5,,b]][2,%21%3D,,[1,id,a][5,,4]][2,%3E%3D,,[1,weight,b][5,,2.5]][2,%3D%3D,,[1,"
                           "label,a][5,,'it''s']][2,%3C,,[1,weight,a][1,weight,b]]",
                           "[0,a,Node][0,b,Node]"),
                      {},
                      "select a.id as src; b.id as dst; from node as a; node as b; rel_links as jt1; where "
                      "jt1.source_id = a.id; jt1.target_id = b.id; a.id <> 4; b.w >= 2.5; a.label = 'it's'; a.w < "
                      "b.w;"},
        // A relationship with a value: a value variable bound to the bridge's value column and filtered,
        // a constant value compared with it.
        PlanBodyCase {"valued_relationship",
                      Root("[1,id,a][1,id,c]",
                           "[27,road,a,[5,,b][0,l,Primitive]][2,%3C,,[0,l,Primitive][5,,5]][27,road,b,[5,,c][5,,1.5]]",
                           "[0,a,Node][0,b,Node][0,c,Node]"),
                      {},
                      "select a.id as id; c.id as id; from node as a; node as b; node as c; rel_road as jt1; rel_road "
                      "as jt2; where jt1.source_id = a.id; jt1.target_id = b.id; jt1.length < 5; jt2.source_id = b.id; "
                      "jt2.target_id = c.id; jt2.length = 1.5;"},
        // Conditions where the query states them; a call binding a value is joined first.
        PlanBodyCase {"stated_order",
                      Root("[1,id,a][1,id,c]",
                           "[2,%3E,,[1,weight,a][5,,0]][14,links,a,[5,,b]][27,road,b,[5,,c][0,l,Primitive]][2,%3E,,[0,l,"
                           "Primitive][1,weight,c]]",
                           "[0,a,Node][0,b,Node][0,c,Node]"),
                      {},
                      "select a.id as id; c.id as id; from node as a; node as b; node as c; rel_road as jt1; rel_links "
                      "as jt2; where jt1.source_id = b.id; jt1.target_id = c.id; a.w > 0; jt2.source_id = a.id; "
                      "jt2.target_id = b.id; jt1.length > c.w;"},
        // A key column on the child's table: one equality, no bridge.
        PlanBodyCase {"key_column", Root("[1,id,a][1,code,s]", "[14,site,a,[5,,s]]", "[0,a,Node][0,s,Site]"), {},
                      "select a.id as id; s.code as code; from node as a; site as s; where a.site_code = s.code;"}),
    [](const ::testing::TestParamInfo<PlanBodyCase> &info) { return std::string(info.param.name); });

// A weighted view's body: the view read under the variable whose value the head combines, each other
// variable's concept table read for its keys only.
class WeightedViewBodyFromPlan : public ::testing::TestWithParam<PlanBodyCase> {};

TEST_P(WeightedViewBodyFromPlan, ReadsTheViewAndTheBridges) {
	Graph g;
	// The self reference matters here: it decides which variable reads the view, and the remaining
	// concept sources are expected with the `keys` mark.
	EXPECT_EQ(Shown(ViewBodyOfTreeText(GetParam().tree, g.catalog.Snapshot(), GetParam().self, "f")), GetParam().body);
}

// The first field is empty because no bridge is replaced; the view is instead the source of
// variable `p`, giving `__fivm__node__dist as p`.
const ViewSelfReference kDistances {"", "__fivm__node__dist", "p"};

// The weight `w` is neither selected nor a source of its own. It shows up only when filtered,
// where `w < 5` becomes `jt1.length < 5`. The filter `n.id <> 2` is stated ahead of the road yet
// follows the road's two equalities.
INSTANTIATE_TEST_SUITE_P(
    Shapes, WeightedViewBodyFromPlan,
    ::testing::Values(
        PlanBodyCase {"one_road", Root("[1,id,n]", "[27,road,p,[5,,n][0,w,Primitive]]", "[0,p,Node][0,n,Node]"),
                      kDistances,
                      "select n.id as id; from __fivm__node__dist as p; node keys as n; rel_road as jt1; where "
                      "jt1.source_id = p.id; jt1.target_id = n.id;"},
        // Filters on keys and on the weight, one stated before the road that holds the key it reads.
        PlanBodyCase {"filters_on_keys_and_weight",
                      Root("[1,id,n]",
                           "[2,%3C%3E,,[1,id,n][5,,2]][27,road,p,[5,,n][0,w,Primitive]][2,%3C,,[0,w,Primitive][5,,5]]["
                           "2,%3E,,[1,id,p][5,,0]]",
                           "[0,p,Node][0,n,Node]"),
                      kDistances,
                      "select n.id as id; from __fivm__node__dist as p; node keys as n; rel_road as jt1; where "
                      "jt1.source_id = p.id; jt1.target_id = n.id; n.id <> 2; jt1.length < 5; p.id > 0;"},
        // Two hops: the middle variable is a node as well.
        PlanBodyCase {"two_bridges",
                      Root("[1,id,n]", "[27,road,p,[5,,m][0,w,Primitive]][14,links,m,[5,,n]]",
                           "[0,p,Node][0,m,Node][0,n,Node]"),
                      kDistances,
                      "select n.id as id; from __fivm__node__dist as p; node keys as m; node keys as n; rel_road as "
                      "jt1; rel_links as jt2; where jt1.source_id = p.id; jt1.target_id = m.id; jt2.source_id = m.id; "
                      "jt2.target_id = n.id;"}),
    [](const ::testing::TestParamInfo<PlanBodyCase> &info) { return std::string(info.param.name); });

struct RefusedCase {
	const char *name;
	std::string tree;
	// A fragment that must occur somewhere in the message, so the wording around it can change
	// freely.
	const char *says;
	// Last and defaulted, so cases without a self reference can leave it out.
	ViewSelfReference self = {};
};

class ViewBodyFromPlanRefused : public ::testing::TestWithParam<RefusedCase> {};

TEST_P(ViewBodyFromPlanRefused, NamesTheCallAndTheShape) {
	Graph g;
	try {
		ViewBodyOfTreeText(GetParam().tree, g.catalog.Snapshot(), GetParam().self, "sovra_some_call");
		// Reached only when the call returns normally. An exception of another type is not caught
		// below and fails the test too.
		FAIL() << "not refused";
	} catch (const fivm::FivmError &e) {
		std::string message = e.what();
		// Searching backwards from position 0 can match only at the start, so this checks that the
		// message begins with the name of the call.
		EXPECT_EQ(message.rfind("sovra_some_call: ", 0), 0u) << message;
		EXPECT_NE(message.find(GetParam().says), std::string::npos) << message;
	}
}

// Some shapes are refused only because of the self reference. The `site` key column is accepted
// for a plain view but not under `kDistances`, and a plain `links` query is refused once the view
// claims `rel_reaches`, which it never reads. The cut-off text in not_a_tree must also surface as
// a `FivmError` carrying the call's name.
INSTANTIATE_TEST_SUITE_P(
    Shapes, ViewBodyFromPlanRefused,
    ::testing::Values(
        RefusedCase {"negation", Root("[1,id,a]", "[6,NOT,,[14,links,a,[5,,b]]]", "[0,a,Node][0,b,Node]"), "negation"},
        RefusedCase {"aggregate", Root("[1,id,a][7,n,,[6,count,,[0,b,Node]]]", "[14,links,a,[5,,b]]", "[0,a,Node][0,b,Node]"),
                     "aggregate"},
        RefusedCase {"optional_end", Root("[1,id,a][1,id,b]", "[14,links,a,[5,,b]]", "[0,a,Node][0,b,Node[5,optional,true]]"),
                     "'b'"},
        RefusedCase {"disjunction",
                     Root("[1,id,a]", "[4,,,[2,%3D%3D,,[1,id,a][5,,1]][2,%3D%3D,,[1,id,a][5,,2]]]", "[0,a,Node]"),
                     "comparison"},
        RefusedCase {"not_a_tree", "[9,,,", "offset"},
        RefusedCase {"no_read_of_the_kept_relation", Root("[1,id,a][1,id,b]", "[14,links,a,[5,,b]]", "[0,a,Node][0,b,Node]"),
                     "does not read 'rel_reaches'", {"rel_reaches", "v"}},
        RefusedCase {"weighted_member_other_than_a_key",
                     Root("[1,id,n]", "[27,road,p,[5,,n][0,w,Primitive]][2,%3D%3D,,[1,label,n][5,,'x']]",
                          "[0,p,Node][0,n,Node]"),
                     "'label' of 'n' is not its key", kDistances},
        RefusedCase {"weighted_key_column", Root("[1,id,p]", "[14,site,p,[5,,s]]", "[0,p,Node][0,s,Site]"),
                     "stored in a concept's table", kDistances},
        RefusedCase {"weighted_view_variable_missing",
                     Root("[1,id,n]", "[27,road,a,[5,,n][0,w,Primitive]]", "[0,a,Node][0,n,Node]"),
                     "'p', the variable view '__fivm__node__dist' is read under", kDistances}),
    [](const ::testing::TestParamInfo<RefusedCase> &info) { return std::string(info.param.name); });

} // namespace
