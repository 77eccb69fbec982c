// The rows of the outermost query's FROM as a plan (plan::RowsLayout): its printer over layouts built by hand,
// and the pass lay_out_rows over queries of each kind of item it plans (and of those it leaves to the writers),
// whose compile must lay out the same rows (shadow_rows_layout) and write the same statement.
#include "ast.hpp"
#include "catalog.hpp"
#include "catalog_fixture.hpp"
#include "compiler.hpp"
#include "lay_out_rows.hpp"
#include "query_trees.hpp"
#include "rows_layout.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace sovra;
using query_trees::Root;

namespace {

plan::RowsItem Variable(const std::string &alias, plan::RowsItem::Join join) {
	plan::RowsItem item;
	item.kind = plan::RowsItem::Kind::VARIABLE;
	item.stem = alias;
	item.join = join;
	return item;
}

plan::RowsItem BridgeItem(plan::Bridge bridge, plan::RowsItem::Join join, std::vector<std::string> on = {},
                          std::string under = std::string()) {
	plan::RowsItem item;
	item.kind = plan::RowsItem::Kind::BRIDGE;
	item.stem = "jt";
	item.bridge = std::move(bridge);
	item.join = join;
	item.on = std::move(on);
	item.nested_under = std::move(under);
	return item;
}

struct PrintCase {
	const char *name;
	std::vector<plan::RowsItem> items;
	std::string printed;
};

class RowsLayoutPrinter : public ::testing::TestWithParam<PrintCase> {};

TEST_P(RowsLayoutPrinter, PrintsEachItemWithItsJoin) {
	plan::RowsLayout layout;
	layout.items = GetParam().items;
	EXPECT_EQ(plan::PrintRowsLayout(layout), GetParam().printed);
}

using Join = plan::RowsItem::Join;

plan::RowsItem Kind(plan::RowsItem::Kind kind, Join join, int scalar_only = -1) {
	plan::RowsItem item;
	item.kind = kind;
	item.stem = kind == plan::RowsItem::Kind::OTHER ? "g1" : "";
	item.join = join;
	item.scalar_only = scalar_only;
	return item;
}

INSTANTIATE_TEST_SUITE_P(
    Layouts, RowsLayoutPrinter,
    ::testing::Values(
        PrintCase {"nothing", {}, ""},
        PrintCase {"variables_only",
                   {Variable("p", Join::FIRST), Variable("q", Join::INNER), Variable("z", Join::LEFT)},
                   "p first\nq inner\nz left\n"},
        PrintCase {"a_bridge_its_pairs_required",
                   {Variable("p", Join::FIRST), Variable("q", Join::INNER),
                    BridgeItem({"p", "knows", "q"}, Join::INNER)},
                   "p first\nq inner\njt(p.knows->q) inner\n"},
        PrintCase {"a_bridge_inside_its_optional_target",
                   {Variable("p", Join::FIRST), Variable("q", Join::LEFT),
                    BridgeItem({"p", "knows", "q"}, Join::NESTED, {"q"}, "q")},
                   "p first\nq left\njt(p.knows->q) nested under q on q\n"},
        PrintCase {"a_bridge_left_joined_on_both_ends",
                   {Variable("p", Join::FIRST), BridgeItem({"p", "works", "c"}, Join::LEFT, {"c", "p"}),
                    Variable("c", Join::LATERAL)},
                   "p first\njt(p.works->c) left on c, p\nc lateral\n"},
        PrintCase {"a_bridge_of_no_target",
                   {Variable("p", Join::FIRST), BridgeItem({"p", "knows", ""}, Join::INNER)},
                   "p first\njt(p.knows) inner\n"},
        PrintCase {"rows_of_other_kinds",
                   {Kind(plan::RowsItem::Kind::ONE_ROW, Join::FIRST), Variable("z", Join::LEFT),
                    Kind(plan::RowsItem::Kind::ENCLOSING_ROW, Join::INNER),
                    Kind(plan::RowsItem::Kind::OTHER, Join::INNER, 2)},
                   "one row first\nz left\nenclosing row inner\ng1 inner scalar 2\n"}),
    [](const ::testing::TestParamInfo<PrintCase> &info) { return std::string(info.param.name); });

// ---- the pass, over queries ----

struct PassCase {
	const char *name;
	std::string tree;
	std::string planned;  // PrintRowsLayouts
};

class LayOutRows : public ::testing::TestWithParam<PassCase> {};

// The pass's layout of the outermost query's rows, printed.
TEST_P(LayOutRows, PlansTheOutermostQuerysRows) {
	Catalog catalog;
	catalog_fixture::AddPeopleAndCompanies(catalog, {"Person.works", "Person.sells"});
	AstNodePtr root = ReadTree(GetParam().tree);
	EXPECT_EQ(plan::PrintRowsLayouts(*root, catalog.Snapshot(), CompileOptions()), GetParam().planned);
}

// The compile lays out the rows the pass planned (a difference fails it) and writes the statement it writes
// without the check.
TEST_P(LayOutRows, IsTheLayoutTheCompileWrites) {
	Catalog catalog;
	catalog_fixture::AddPeopleAndCompanies(catalog, {"Person.works", "Person.sells"});
	CompileOptions options;
	std::string sql = CompileQuery(GetParam().tree, catalog.Snapshot(), options).sql;
	options.shadow_rows_layout = true;
	CompileResult shadowed;
	ASSERT_NO_THROW(shadowed = CompileQuery(GetParam().tree, catalog.Snapshot(), options));
	EXPECT_EQ(shadowed.sql, sql);
}

const char KNOWS_PQ[] = "[14,knows,p,[5,,q]]";

INSTANTIATE_TEST_SUITE_P(
    Queries, LayOutRows,
    ::testing::Values(
        // A path through a key column joins no item of its own.
        PassCase {"a_path_through_a_key_column", Root("[1,name,p][1,title,c]", "", "[0,p,Person][0,c,Company,[1,employer,p]]"),
                  "p first\nc inner\n"},
        // A path through a bridge: the bridge after the sources, its pairs required.
        PassCase {"a_path_through_a_bridge", Root("[1,name,p][1,name,q]", "", "[0,p,Person][0,q,Person,[1,knows,p]]"),
                  "p first\nq inner\njt(p.knows->q) inner\n"},
        // An optional path through a bridge: the bridge inside the target's join.
        PassCase {"an_optional_path_through_a_bridge",
                  Root("[1,name,p][1,name,q]", "", "[0,p,Person][0,q,Person,[1,knows,p][5,optional,true]]"),
                  "p first\nq left\njt(p.knows->q) nested under q on q\n"},
        // A path through a member of an optional variable: left-joined to its owner, its bridge inside that join.
        PassCase {"a_path_through_an_optional_owner",
                  Root("[1,name,p][1,name,q]", "", "[0,p,Person][0,z,Person[5,optional,true]][0,q,Person,[1,knows,z]]"),
                  "p first\nz left\nq left\njt(z.knows->q) nested under q on q\n"},
        // A relationship call among the conditions joins its bridge once what it mentions is registered.
        PassCase {"a_relationship_call", Root("[1,name,p][1,name,q]", KNOWS_PQ, "[0,p,Person][0,q,Person]"),
                  "p first\nq inner\njt(p.knows->q) inner\n"},
        // Two calls: their bridges in the order of the conditions.
        PassCase {"two_relationship_calls",
                  Root("[1,name,p][1,name,q][1,title,c]", std::string(KNOWS_PQ) + "[14,works,q,[5,,c]]",
                       "[0,p,Person][0,q,Person][0,c,Company]"),
                  "p first\nq inner\nc inner\njt(p.knows->q) inner\njt(q.works->c) inner\n"},
        // A call to an optional target: its pairs required, the target left-joined to them, planned by the
        // writers of such pairs.
        PassCase {"a_call_to_an_optional_target",
                  Root("[1,name,p][1,name,q]", KNOWS_PQ, "[0,p,Person][0,q,Person[5,optional,true]]"),
                  "declined: the pairs of a call between optional ends\n"},
        // A member read joining the member's rows is left to the writers.
        PassCase {"a_member_join", Root("[1,name,p][7,k,,[1,knows,p]]", "", "[0,p,Person]"),
                  "declined: member joins\n"},
        // So is a weighted call's bridge.
        PassCase {"a_weighted_call", Root("[1,name,p][0,w,Primitive]", "[27,sells,p,[5,,q][0,w,Primitive][0,d,Primitive]]",
                                          "[0,p,Person][0,q,Person]"),
                  "declined: a weighted call or a bridge column\n"}),
    [](const ::testing::TestParamInfo<PassCase> &info) { return std::string(info.param.name); });

} // namespace
