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

using Join = plan::RowsItem::Join;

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

plan::RowsItem Member(const std::string &stem, plan::MemberJoin member, plan::RowsItem::Join join,
                      std::vector<std::string> on = {}, std::string under = std::string(),
                      std::string before = std::string()) {
	plan::RowsItem item;
	item.kind = plan::RowsItem::Kind::MEMBER;
	item.stem = stem;
	item.member = std::move(member);
	item.join = join;
	item.on = std::move(on);
	item.nested_under = std::move(under);
	item.before = std::move(before);
	return item;
}

plan::RowsItem Waiting(plan::RowsItem item, std::vector<std::string> after) {
	item.after = std::move(after);
	return item;
}

// A walk's rows, its conditions comparing its columns to `reads`, its nodes read at `step`.
plan::RowsItem WalkItem(const std::string &alias, Join join, std::vector<std::string> reads, int64_t step = -1) {
	plan::RowsItem item = Variable(alias, join);
	item.reads = std::move(reads);
	item.step = step;
	return item;
}

plan::RowsItem GraphCallItem(const std::string &algorithm) {
	plan::RowsItem item;
	item.kind = plan::RowsItem::Kind::GRAPH_CALL;
	item.stem = "g";
	item.algorithm = algorithm;
	return item;
}

// The column node of an indexed member read ("p.rating(2020)"), for the member items naming its index trees.
const AstNode &RatingIn2020() {
	static AstNodePtr column = ReadTree("[1,rating,p,[5,,2020]]");
	return *column;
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
                   "one row first\nz left\nenclosing row inner\ng1 inner scalar 2\n"},
        // Member joins: a required variable's (its conditions filter), one standing before the variable whose ON
        // reads it, an optional variable's beside it or inside its join, an indexed one, a call's own.
        PrintCase {"member_joins",
                   {Variable("c", Join::FIRST), Member("fkt", {"c", "staff"}, Join::INNER, {}, "", "p"),
                    Variable("p", Join::LEFT), Member("jt", {"p", "knows"}, Join::LEFT, {"p"}),
                    Variable("z", Join::LEFT), Member("jv", {"z", "tag"}, Join::NESTED, {"z"}, "z"),
                    Member("jv", {"p", "rating", &RatingIn2020()}, Join::INNER),
                    Member("jt", {"c", "staff", nullptr, 2}, Join::INNER)},
                   "c first\nfkt(c.staff) inner before p\np left\njt(p.knows) left on p\nz left\n"
                   "jv(z.tag) nested under z on z\njv(p.rating [5,,2020]) inner\njt(c.staff own 2) inner\n"},
        // A call's own join whose ON reads another call's, written after it: joined once that one is.
        PrintCase {"a_member_join_placed_after_what_its_join_reads",
                   {Variable("p", Join::FIRST), Member("jv", {"p", "tag", nullptr, 2}, Join::INNER),
                    Waiting(Member("jv", {"p", "tag", nullptr, 1}, Join::LEFT, {"jv(p.tag own 2)", "p"}),
                            {"jv(p.tag own 2)", "jv(p.tag own 3)"})},
                   "p first\njv(p.tag own 2) inner\n"
                   "jv(p.tag own 1) left on jv(p.tag own 2), p after jv(p.tag own 2), jv(p.tag own 3)\n"},
        // A graph call's result rows, by its algorithm.
        PrintCase {"a_graph_call", {Variable("n", Join::FIRST), GraphCallItem("pagerank")}, "n first\ng(pagerank) inner\n"},
        // A walk's rows, with the variables its conditions bind its columns to and the step its nodes are read at;
        // step 0 is a step.
        PrintCase {"a_walk_bound_to_its_ends",
                   {Variable("a", Join::FIRST), WalkItem("w", Join::INNER, {"a", "b"}, 2), WalkItem("v", Join::INNER, {}, 0)},
                   "a first\nw inner reads a, b step 2\nv inner step 0\n"}),
    [](const ::testing::TestParamInfo<PrintCase> &info) { return std::string(info.param.name); });

// ---- the pass, over queries ----

struct PassCase {
	const char *name;
	std::string tree;
	std::string planned;  // PrintRowsLayouts
};

class LayOutRows : public ::testing::TestWithParam<PassCase> {};

const std::vector<std::string> MORE = {"Person.works", "Person.sells", "Company.staff", "Person.rating", "Person.tag",
                                       "Node",         "Edge",         "Node.label",    "Edge.src",      "Edge.dst",
                                       "Walk",         "Customer",     "Ord",           "Line",          "Customer.name",
                                       "Ord.customer", "Line.qty",     "Line.order"};

// `printed` with the calls' own joins numbered in the order they first appear ("own 1", "own 2"): the reader
// numbers them over all the trees it reads.
std::string OwnJoinsInOrder(const std::string &printed) {
	std::map<std::string, std::string> renumbered;
	std::string out;
	size_t at = 0;
	for (size_t own; (own = printed.find(" own ", at)) != std::string::npos;) {
		size_t end = printed.find_first_not_of("0123456789", own + 5);
		std::string number = printed.substr(own + 5, end - own - 5);
		renumbered.emplace(number, std::to_string(renumbered.size() + 1));
		out += printed.substr(at, own + 5 - at) + renumbered.at(number);
		at = end;
	}
	return out + printed.substr(at);
}

// The pass's layout of the outermost query's rows, printed.
TEST_P(LayOutRows, PlansTheOutermostQuerysRows) {
	Catalog catalog;
	catalog_fixture::AddPeopleAndCompanies(catalog, MORE);
	AstNodePtr root = ReadTree(GetParam().tree);
	EXPECT_EQ(OwnJoinsInOrder(plan::PrintRowsLayouts(*root, catalog.Snapshot(), CompileOptions())), GetParam().planned);
}

// The compile lays out the rows the pass planned (a difference fails it) and writes the statement it writes
// without the check.
TEST_P(LayOutRows, IsTheLayoutTheCompileWrites) {
	Catalog catalog;
	catalog_fixture::AddPeopleAndCompanies(catalog, MORE);
	CompileOptions options;
	std::string sql = CompileQuery(GetParam().tree, catalog.Snapshot(), options).sql;
	options.shadow_rows_layout = true;
	CompileResult shadowed;
	ASSERT_NO_THROW(shadowed = CompileQuery(GetParam().tree, catalog.Snapshot(), options));
	EXPECT_EQ(shadowed.sql, sql);
}

const char KNOWS_PQ[] = "[14,knows,p,[5,,q]]";
// c, the employer of p, may be missing.
const char OPTIONAL_C[] = "[0,p,Person][0,c,Company[1,employer,p][5,optional,true]]";
const char STAFF_ID[] = "[7,sid,,[1,staff,c]]";
const char NAME_TITLE[] = "[1,name,p][1,title,c]";
// An optional call of p's tag binding v, a required one binding w.
const char OPTIONAL_TAG[] = "[2,%3D,optional call,[1,tag,p][0,v,Primitive]]";
const char REQUIRED_TAG[] = "[2,%3D,call,[1,tag,p][0,w,Primitive]]";

// degree(<node>, d) over Node.
std::string Degree(const std::string &node) {
	return "[14,degree," + node + ",[5,,d][16,degree,,[5,,node][5,,node_degree][5,node_concept,Node][5,edge_concept,Edge]"
	       "[5,src_concept,Node][5,dst_concept,Node][5,src_rel,src][5,dst_rel,dst][5,weight_rel,][5,directed,1]"
	       "[5,weighted,0][5,aggregator,]]]";
}
// A walk from p to e over knows, one to three hops; one naming no ends (its closing bracket left to the case);
// a regular path query's walk from every person.
const char PATH_WALK[] = "[0,w_tbl,Walk,[16,knows,1,[5,,3][5,,Person][5,,Person][5,,p][5,,e]]]";
const char WALK_OF_NO_ENDS[] = "[0,w_tbl,Walk,[16,knows,1,[5,,3][5,,Person][5,,Person][5,,][5,,]]";
const char RPQ_WALK[] = "[0,w_tbl,Walk,[16,__sovra_rpq__,knows,[5,,any][5,,1][5,,walk][5,,][5,,Person][5,,]"
                        "[16,knows,Person,[5,,knows]]]]";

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
        // A call between variables one of them optional or both: its pairs required, their own rows, joined just
        // before the first optional end, which is left-joined to them; a later call naming that end joins its
        // pairs before the other end. Its source optional and registered first: the pairs come first.
        PassCase {"a_call_to_an_optional_target",
                  Root("[1,name,p][1,name,q]", KNOWS_PQ, "[0,p,Person][0,q,Person[5,optional,true]]"),
                  "p first\njt(p.knows->q) inner before q\nq left\n"},
        PassCase {"a_call_from_an_optional_source",
                  Root("[1,name,p][1,name,q]", KNOWS_PQ, "[0,p,Person[5,optional,true]][0,q,Person]"),
                  "q first\njt(p.knows->q) inner before p\np left\n"},
        PassCase {"two_calls_between_optional_ends",
                  Root("[1,name,p][1,name,q][1,name,r]", std::string(KNOWS_PQ) + "[14,knows,q,[5,,r]]",
                       "[0,p,Person][0,q,Person[5,optional,true]][0,r,Person[5,optional,true]]"),
                  "p first\njt(p.knows->q) inner before q\njt(q.knows->r) inner before q\nq left\nr left\n"},
        PassCase {"a_call_to_an_optional_target_beside_a_required_call",
                  Root("[1,name,p][1,name,q][1,title,c]", std::string(KNOWS_PQ) + "[14,works,p,[5,,c]]",
                       "[0,p,Person][0,c,Company][0,q,Person[5,optional,true]]"),
                  "p first\nc inner\njt(p.knows->q) inner before q\nq left\njt(p.works->c) inner\n"},
        // Two calls of one pair: each joins pairs of its own, which one item of the bridge would not be.
        PassCase {"one_call_written_twice_to_an_optional_target",
                  Root("[1,name,p][1,name,q]", std::string(KNOWS_PQ) + KNOWS_PQ, "[0,p,Person][0,q,Person[5,optional,true]]"),
                  "declined: the pairs of a call on a bridge another part joins\n"},
        // A table read by name, which the column naming it registers, is a variable of rows of its own; a value
        // variable no binding gives (an index a member read in a filter names, grouped by) has none.
        PassCase {"a_table_read_by_name", Root("[1,name,p][1,level,main.tier]", "", "[0,p,Person]"), "p first\nmain.tier inner\n"},
        PassCase {"an_index_variable_a_filter_names",
                  Root("[0,y,Primitive][6,count,,[1,knows,p]]", "[2,>,,[1,rating,p,[0,y,Primitive]][5,,3]]",
                       "[0,p,Person]", "[0,y,Primitive]"),
                  "p first\njv(p.rating [0,y,Primitive]) inner\n"},
        // An optional variable registered first has nothing to be left-joined to: it comes first.
        PassCase {"an_optional_variable_alone", Root("[1,name,q]", "", "[0,q,Person[5,optional,true]]"), "q first\n"},
        PassCase {"an_optional_variable_and_its_path",
                  Root("[1,title,c][1,name,p]", "", "[0,c,Company[5,optional,true]][0,p,Person,[1,staff,c]]"),
                  "c first\np left\n"},
        // A call of an aggregate's filters to an optional end only the aggregates name: its bridge inside that
        // end's join, as the filter's other conditions are.
        PassCase {"a_call_an_aggregates_filter_nests_in_an_optional_end",
                  Root("[1,name,p][6,count,,[0,c,Company][11,,,[14,works,p,[5,,c]][2,%3D,,[1,title,c][5,,'x']]]]", "",
                       "[0,p,Person][0,c,Company[5,optional,true]]", "[1,name,p]"),
                  "p first\nc left\njt(p.works->c) nested under c on c\n"},
        // Two aggregates' filters nesting it: one item, which the second finds joined.
        PassCase {"a_call_two_aggregates_filters_nest_in_an_optional_end",
                  Root("[1,name,p][6,count,,[0,c,Company][11,,,[14,works,p,[5,,c]][2,%3D,,[1,title,c][5,,'x']]]]"
                       "[6,max,,[1,title,c][11,,,[14,works,p,[5,,c]][2,%3D,,[1,title,c][5,,'x']]]]",
                       "", "[0,p,Person][0,c,Company[5,optional,true]]", "[1,name,p]"),
                  "p first\nc left\njt(p.works->c) nested under c on c\n"},
        // A member read joins the member's rows after its variable, once however often it is read.
        PassCase {"a_member_join", Root("[1,name,p][7,k,,[1,knows,p]][7,k2,,[1,knows,p]]", "", "[0,p,Person]"),
                  "p first\njt(p.knows) inner\n"},
        // A reverse key joins its target's rows; an indexed member is one join per index trees.
        PassCase {"a_reverse_key_and_an_indexed_member",
                  Root("[1,title,c][7,sid,,[1,staff,c]][7,r,,[1,rating,p,[5,,2020]]][7,s,,[1,rating,p,[5,,2021]]]",
                       "", "[0,c,Company][0,p,Person]"),
                  "c first\np inner\nfkt(c.staff) inner\njv(p.rating [5,,2020]) inner\njv(p.rating [5,,2021]) inner\n"},
        // Of an optional variable: left-joined beside it.
        PassCase {"an_optional_variables_member",
                  Root(std::string(NAME_TITLE) + STAFF_ID, "", OPTIONAL_C), "p first\nc left\nfkt(c.staff) left on c\n"},
        // Compared in a condition written into that variable's join: inside its join, which reads it.
        PassCase {"an_optional_variables_member_its_join_reads",
                  Root(std::string(NAME_TITLE) + STAFF_ID, "[2,%3D,,[1,staff,c][5,,1]]", OPTIONAL_C),
                  "p first\nc left\nfkt(c.staff) nested under c on c\n"},
        // A required variable's member read in an optional variable's join: just before that join.
        PassCase {"a_required_variables_member_an_optional_join_reads",
                  Root("[1,title,c][1,name,p]", "[2,%3D%3D,,[1,staff,c][0,p,Person[5,optional,true]]]",
                       "[0,p,Person[5,optional,true]][0,c,Company]"),
                  "c first\nfkt(c.staff) inner before p\np left\n"},
        // Read under a negation only: joined in the negation's own rows, none of the query's.
        PassCase {"a_member_under_a_negation", Root("[1,name,p]", "[6,NOT,,[2,%3D,,[1,knows,p][5,,1]]]", "[0,p,Person]"),
                  "p first\n"},
        // A weighted call's bridge joins as a call's, with its pairs required.
        PassCase {"a_weighted_call", Root("[1,name,p][1,name,q]", "[27,sells,p,[5,,q][5,,3][5,,1]]",
                                          "[0,p,Person][0,q,Person]"),
                  "p first\nq inner\njt(p.sells->q) inner\n"},
        // One binding its value and index variables is written by the bindings, once they are registered.
        PassCase {"a_weighted_call_binding_its_value",
                  Root("[1,name,p][0,w,Primitive]", "[27,sells,p,[5,,q][0,w,Primitive][0,d,Primitive]]",
                       "[0,p,Person][0,q,Person]"),
                  "p first\nq inner\njt(p.sells->q) inner\n"},
        // So is an indexed member's equality binding a value: its join with them.
        PassCase {"an_indexed_member_binding_its_value",
                  Root("[1,name,p][0,v,Primitive]", "[2,%3D%3D,,[1,rating,p,[5,,2020]][0,v,Primitive]]", "[0,p,Person]"),
                  "p first\njv(p.rating [5,,2020]) inner\n"},
        // An optional call's own join: its ON holds what narrows it, and reads what that reads: a constant
        // nothing, a value of the rows that value's variable, another call's value that call's join, which,
        // written after it, it is placed after.
        PassCase {"an_optional_calls_join_narrowed_by_a_constant",
                  Root("[1,name,p][0,v,Primitive]", std::string(OPTIONAL_TAG) + "[2,>,,[0,v,Primitive][5,,'a']]",
                       "[0,p,Person]"),
                  "p first\njv(p.tag own 1) left on p\n"},
        PassCase {"an_optional_calls_join_narrowed_by_a_value_of_the_rows",
                  Root("[1,name,p][0,v,Primitive]", std::string(OPTIONAL_TAG) + "[2,>,,[0,v,Primitive][1,name,q]]",
                       "[0,p,Person][0,q,Person]"),
                  "p first\nq inner\njv(p.tag own 1) left on p, q\n"},
        PassCase {"an_optional_calls_join_narrowed_by_a_call_written_after_it",
                  Root("[1,name,p][0,v,Primitive][0,w,Primitive]",
                       std::string(OPTIONAL_TAG) + REQUIRED_TAG + "[2,>,,[0,v,Primitive][0,w,Primitive]]", "[0,p,Person]"),
                  "p first\njv(p.tag own 1) inner\njv(p.tag own 2) left on jv(p.tag own 1), p after jv(p.tag own 1)\n"},
        PassCase {"an_optional_calls_join_narrowed_by_a_call_written_before_it",
                  Root("[1,name,p][0,v,Primitive][0,w,Primitive]",
                       std::string(REQUIRED_TAG) + OPTIONAL_TAG + "[2,>,,[0,v,Primitive][0,w,Primitive]]", "[0,p,Person]"),
                  "p first\njv(p.tag own 1) inner\njv(p.tag own 2) left on jv(p.tag own 1), p\n"},
        // An optional call's indexed member: its ON compares the index values it does not bind, and the value
        // its equality compares.
        PassCase {"an_optional_calls_indexed_member",
                  Root("[1,name,p][0,v,Primitive]", "[2,%3D,optional call,[1,rating,p,[5,,2020]][0,v,Primitive]]",
                       "[0,p,Person]"),
                  "p first\njv(p.rating [5,,2020] own 1) left on p\n"},
        PassCase {"an_optional_calls_indexed_member_indexed_by_another_variable",
                  Root("[1,name,p][0,v,Primitive]", "[2,%3D,optional call,[1,rating,p,[1,age,q]][0,v,Primitive]]",
                       "[0,p,Person][0,q,Person]"),
                  "p first\nq inner\njv(p.rating [1,age,q] own 1) left on p, q\n"},
        PassCase {"an_optional_calls_indexed_member_compared_with_another_variable",
                  Root("[1,name,p][0,v,Primitive]", "[2,%3D,optional call,[1,rating,p,[0,v,Primitive]][1,age,q]]",
                       "[0,p,Person][0,q,Person]"),
                  "p first\nq inner\njv(p.rating [0,v,Primitive] own 1) left on p, q\n"},
        // A weighted call marked optional: inside its optional end's join, whose ON holds what it compares; left
        // joined beside its ends, its own ON holds it, reading what it reads.
        PassCase {"an_optional_weighted_call_inside_its_end",
                  Root("[1,name,p][0,w,Primitive]", "[27,sells,p,[5,,q,[5,optional,true]][0,w,Primitive][5,,1]]",
                       "[0,p,Person][0,q,Person[5,optional,true]]"),
                  "p first\nq left\njt(p.sells->q) nested under q on q\n"},
        PassCase {"an_optional_weighted_call_beside_its_ends",
                  Root("[1,name,p][1,name,q]", "[27,sells,p,[5,,q,[5,optional,true]][1,age,r][5,,1]]",
                       "[0,p,Person][0,q,Person][0,r,Person]"),
                  "p first\nq inner\nr inner\njt(p.sells->q) left on p, q, r\n"},
        // Its bridge joined by another part as well: that join would hold what the call compares.
        PassCase {"an_optional_weighted_call_on_a_bridge_another_part_joins",
                  Root("[1,name,p][1,day,q[16,bridge,sells[5,,p]]]", "[27,sells,p,[5,,q,[5,optional,true]][1,age,r][5,,1]]",
                       "[0,p,Person][0,q,Person][0,r,Person]"),
                  "declined: a weighted call marked optional on a bridge another part joins\n"},
        // A column of a bridge's own rows joins that bridge once both ends are registered; inside its target's
        // join where the target is optional; one item with the call joining the same bridge.
        PassCase {"a_bridge_column", Root("[1,name,p][1,day,c[16,bridge,works[5,,p]]]", "", "[0,p,Person][0,c,Company]"),
                  "p first\nc inner\njt(p.works->c) inner\n"},
        PassCase {"a_bridge_column_of_an_optional_target",
                  Root("[1,name,p][1,day,c[16,bridge,works[5,,p]]]", "", "[0,p,Person][0,c,Company[5,optional,true]]"),
                  "p first\nc left\njt(p.works->c) nested under c on c\n"},
        PassCase {"a_bridge_column_of_a_called_bridge",
                  Root("[1,name,p][1,day,c[16,bridge,works[5,,p]]]", "[14,works,p,[5,,c]]", "[0,p,Person][0,c,Company]"),
                  "p first\nc inner\njt(p.works->c) inner\n"},
        // Paths through a reverse key step from the variable whose key the other's column holds: two from one
        // company; one from an optional company, left-joined to it.
        PassCase {"two_reverse_key_paths_from_one_variable",
                  Root("[1,title,c][1,name,s][1,name,t]", "", "[0,c,Company][0,s,Person,[1,staff,c]][0,t,Person,[1,staff,c]]"),
                  "c first\ns inner\nt inner\n"},
        PassCase {"a_reverse_key_path_from_an_optional_variable",
                  Root("[1,name,p][1,title,c][1,name,s]", "", std::string(OPTIONAL_C) + "[0,s,Person,[1,staff,c]]"),
                  "p first\nc left\ns left\n"},
        // A source written twice joins its path once (through a bridge: one item).
        PassCase {"a_source_written_twice",
                  Root("[1,name,p][1,name,q]", "", "[0,p,Person][0,q,Person,[1,knows,p]][0,q,Person,[1,knows,p]]"),
                  "p first\nq inner\njt(p.knows->q) inner\n"},
        // One variable reached from two: left to the writers.
        PassCase {"a_variable_reached_by_two_paths",
                  Root("[1,name,q]", "", "[0,p,Person][0,r,Person][0,q,Person,[1,knows,p]][0,q,Person,[1,knows,r]]"),
                  "declined: a variable reached by several paths\n"},
        // A path of a variable only an aggregate reads, which takes it apart: joined in the aggregate's own rows,
        // none of the query's.
        PassCase {"a_path_an_aggregate_takes_apart",
                  Root("[1,name,p][6,count,,[1,knows,p]]", "[2,%3D,,[6,sum,,[1,age,q]][6,sum,,[1,age,r]]]",
                       "[0,p,Person][0,q,Person,[1,knows,p]][0,r,Person,[1,knows,p]]", "[1,name,p]"),
                  "p first\n"},
        // A graph call's rows join once the sources are registered, their columns equal to its arguments' keys;
        // a node read by its key alone is the call's column, so the call's rows come first; graph calls are
        // written before any other binding or call.
        PassCase {"a_graph_call", Root("[1,label,n][0,d,Primitive]", Degree("n"), "[0,n,Node]"),
                  "n first\ng(degree) inner\n"},
        PassCase {"a_graph_call_standing_for_its_node", Root("[1,id,n][0,d,Primitive]", Degree("n"), "[0,n,Node]"),
                  "g(degree) first\n"},
        PassCase {"a_graph_call_beside_a_relationship_call",
                  Root("[1,label,n][1,label,m][0,d,Primitive]", Degree("n") + KNOWS_PQ,
                       "[0,n,Node][0,m,Node][0,p,Person][0,q,Person]"),
                  "n first\nm inner\np inner\nq inner\ng(degree) inner\njt(p.knows->q) inner\n"},
        // A walk's rows are its variable's: a regular path query's, a path traversal naming no ends, one beside a
        // path (joined from its start).
        PassCase {"a_regular_path_querys_walk", Root("[1,path_id,w_tbl][1,name,p]", "", std::string("[0,p,Person]") + RPQ_WALK),
                  "p first\nw_tbl inner\n"},
        PassCase {"a_walk_of_no_ends",
                  Root("[1,path_id,w_tbl][1,name,p]", "", std::string("[0,p,Person]") + WALK_OF_NO_ENDS + "]"),
                  "p first\nw_tbl inner\n"},
        PassCase {"a_walk_beside_a_path",
                  Root("[1,path_id,w_tbl][1,name,p]", "", std::string("[0,p,Person]") + WALK_OF_NO_ENDS + "[1,knows,p]]"),
                  "p first\nw_tbl inner\njt(p.knows->w_tbl) inner\n"},
        // A walk bound to its ends and to the variable over its nodes, wherever the sources list them, its
        // conditions reading them; read at a step, its rows fixed to it, by a projection or by an aggregate the
        // query's rows total; a regular path query bound to the end it names.
        PassCase {"a_walk_between_two_variables",
                  Root("[1,path_id,w_tbl][1,name,p]", "", std::string("[0,p,Person][0,e,Person]") + PATH_WALK),
                  "p first\ne inner\nw_tbl inner reads e, p\n"},
        PassCase {"a_walk_listed_before_its_ends",
                  Root("[1,path_id,w_tbl][1,name,p]", "", std::string(PATH_WALK) + "[0,w_node,Person][0,e,Person][0,p,Person]"),
                  "w_tbl first reads e, p, w_node\nw_node inner\ne inner\np inner\n"},
        PassCase {"a_walk_read_at_a_step",
                  Root("[1,node_id,w_tbl,[5,,2]][1,name,p]", "", std::string("[0,p,Person][0,e,Person]") + PATH_WALK),
                  "p first\ne inner\nw_tbl inner reads e, p step 2\n"},
        PassCase {"a_walk_an_aggregate_reads_at_a_step",
                  Root("[1,name,p][6,count,,[1,node_id,w_tbl,[5,,1]]]", "", std::string("[0,p,Person][0,e,Person]") + PATH_WALK,
                       "[1,name,p]"),
                  "p first\ne inner\nw_tbl inner reads e, p step 1\n"},
        PassCase {"a_regular_path_querys_end",
                  Root("[1,path_id,w_tbl][1,name,e]", "",
                       "[0,e,Person][0,w_tbl,Walk,[16,__sovra_rpq__,knows,[5,,any][5,,1][5,,walk][5,e,][5,,Person][5,,]"
                       "[16,knows,Person,[5,,knows]]]]"),
                  "e first\nw_tbl inner reads e\n"},
        // A walk only a negation binding a variable of its own reads at a step: the step it reads.
        PassCase {"a_walk_a_negation_reads_at_a_step",
                  Root("[1,path_id,w_tbl]", "[6,NOT,,[3,%26,,[14,knows,e,[5,,c]][2,%3D%3D,,[1,name,c][1,node_id,w_tbl,[5,,1]]]]]",
                       std::string("[0,p,Person][0,e,Person]") + PATH_WALK + "[0,c,Person]"),
                  "p first\ne inner\nw_tbl inner reads e, p step 1\n"},
        // The lines summed per order, grouped before they are joined: their item reads the groups, wherever the
        // sources list them.
        PassCase {"lines_grouped_before_the_join",
                  Root("[1,name,c][1,id,o][7,total,,[6,sum,,[1,qty,l]]]", "[14,order,l,[5,,o]][14,customer,o,[5,,c]]",
                       "[0,c,Customer][0,o,Ord][0,l,Line]", "[1,name,c][1,id,o]"),
                  "c first\no inner\nl inner grouped\n"},
        PassCase {"lines_grouped_first",
                  Root("[1,name,c][1,id,o][7,total,,[6,sum,,[1,qty,l]]]", "",
                       "[0,l,Line][0,o,Ord,[1,order,l]][0,c,Customer,[1,customer,o]]", "[1,name,c][1,id,o]"),
                  "l first grouped\no inner\nc inner\n"}),
    [](const ::testing::TestParamInfo<PassCase> &info) { return std::string(info.param.name); });

} // namespace
