// Where the join of each read of a multi-valued member lands, decided before any of the query's sources is
// registered: one join of the query's rows per variable, member and index trees (a LEFT JOIN for an optional
// variable's member), or inside the local scope (an EXISTS) a negation, an arm or a presence test opens, where a
// bridge or reverse-key row is shared by the reads in that scope and in the scopes opened inside it later. The
// writing reads the decision and decides none of it again.
#include "ast.hpp"
#include "catalog.hpp"
#include "catalog_fixture.hpp"
#include "compiler.hpp"
#include "plan_passes.hpp"
#include "query_trees.hpp"

#include <gtest/gtest.h>

#include <iterator>
#include <regex>
#include <string>

using namespace sovra;
using query_trees::Root;

namespace {

struct Model {
	Catalog catalog;
	Model() {
		catalog_fixture::AddPeopleAndCompanies(catalog, {"Person.tier", "Company.staff", "Person.rating"});
	}
};

size_t Count(const std::string &text, const std::string &part) {
	size_t count = 0;
	for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) {
		count++;
	}
	return count;
}

struct PlaceCase {
	const char *name;
	std::string tree;
	std::string decided;
	// What the SQL then holds: the joins of the member's rows (its table named in FROM) in all and those
	// outside the query's own FROM (inside an EXISTS), and the LEFT JOINs.
	const char *table;
	size_t joins;
	size_t scoped_joins;
	size_t left_joins = 0;
};

class MemberJoinPlaces : public ::testing::TestWithParam<PlaceCase> {};

TEST_P(MemberJoinPlaces, AreDecidedBeforeTheSourcesAndWrittenThere) {
	const PlaceCase &c = GetParam();
	Model m;
	AstNodePtr root = ReadTree(c.tree);
	EXPECT_EQ(plan::PrintMemberJoins(*root, m.catalog.Snapshot(), CompileOptions()), c.decided);
	std::string sql = CompileQuery(c.tree, m.catalog.Snapshot(), CompileOptions()).sql;
	std::string rows = std::string("\"") + c.table + "\" AS ";
	EXPECT_EQ(Count(sql, rows), c.joins) << sql;
	// The query's own FROM: from its first FROM to its WHERE (none of these queries has a sub-query there).
	size_t from = sql.find(" FROM ");
	std::string outer = sql.substr(from, sql.find(" WHERE ", from) - from);
	EXPECT_EQ(Count(sql, rows) - Count(outer, rows), c.scoped_joins) << sql;
	EXPECT_EQ(Count(sql, "LEFT JOIN"), c.left_joins) << sql;
}

const char P[] = "[0,p,Person]";
const char PQ[] = "[0,p,Person][0,q,Person]";
const char NAMES[] = "[1,name,p][1,name,q]";  // q bound by the query, not by a negation of its own
const char OPTIONAL_EMPLOYER[] = "[0,p,Person][0,c,Company[1,employer,p][5,optional,true]]";
const char KNOWS_Q[] = "[2,%3D%3D,,[1,knows,p][0,q,Person]]";
const char KNOWS_Q_SHOWN[] = "[2,==,,[1,knows,p][0,q,Person]]";
const char OLDER[] = "[2,%3E,,[1,age,p][5,,30]]";

INSTANTIATE_TEST_SUITE_P(
    Queries, MemberJoinPlaces,
    ::testing::Values(
        // In the query's rows, two reads of one member share its join: the first written writes it (the filter;
        // the decision is printed in the tree's order, the items first).
        PlaceCase {"outer_rows_shared", Root("[1,name,q][1,knows,p]", KNOWS_Q, PQ),
                   "member p.knows reads the join of the outer rows\nmember p.knows joins the outer rows\n", "knows", 1,
                   0},
        // A value variable's value is written again at each read of the variable: there it reads the join the
        // binding wrote (written before any other part), never a second one.
        PlaceCase {"a_bound_value_read_twice",
                   Root("[1,name,p][7,a,,[0,x,Primitive]][7,b,,[2,%2B,,[0,x,Primitive][5,,1]]]",
                        "[2,%3D%3D,,[0,x,Primitive][1,rating,p[5,,2020]]]", P),
                   "member p.rating [1,rating,p,[5,,2020]] joins the outer rows\n"
                   "again at [1,rating,p,[5,,2020]]: member p.rating [1,rating,p,[5,,2020]] reads the join of the outer "
                   "rows\n",
                   "rating", 1, 0},
        // Read under a negation, the value still reads the query's join, not one of the negation's scope.
        PlaceCase {"a_bound_value_read_under_a_negation",
                   Root("[1,name,p][7,a,,[0,x,Primitive]]",
                        "[3,%26,,[2,%3D%3D,,[0,x,Primitive][1,knows,p]][6,NOT,,[2,%3D%3D,,[0,x,Primitive][5,,'q']]]]",
                        P),
                   "member p.knows joins the outer rows\nagain at [1,knows,p]: member p.knows reads the join of the outer rows\n",
                   "knows", 1, 0},
        // An optional variable's member joins beside it, optionally.
        PlaceCase {"optional_owner", Root("[1,name,p][1,staff,c]", "", OPTIONAL_EMPLOYER),
                   "member c.staff joins the outer rows optionally\n", "person", 2, 0, 2},
        // Under a negation: inside its scope, never in the query's rows.
        PlaceCase {"under_a_negation", Root(NAMES, std::string("[6,NOT,,") + KNOWS_Q + "]", PQ),
                   std::string("scope 1 ") + KNOWS_Q_SHOWN + "\nmember p.knows joins in scope 1\n", "knows", 1, 1},
        // Each arm of a disjunction has a scope of its own, a reverse key joined in each.
        PlaceCase {"reverse_key_in_each_arm",
                   Root("[1,name,p]",
                        "[4,%7C,,[2,%3D%3D,,[1,staff,c][0,p,Person]][2,%3D%3D,,[1,staff,c][5,,'x']]]",
                        "[0,p,Person][0,c,Company]"),
                   "scope 1 [2,==,,[1,staff,c][0,p,Person]]\nscope 2 [2,==,,[1,staff,c][5,,'x']]\n"
                   "member c.staff joins in scope 1\nmember c.staff joins in scope 2\n",
                   "person", 3, 2},
        // A reverse key read twice in one scope is one row of it, as a bridge is.
        PlaceCase {"reverse_key_twice_in_one_scope",
                   Root("[1,title,c]", "[6,NOT,,[3,%26,,[2,%3E,,[1,staff,c][5,,1]][2,%3C,,[1,staff,c][5,,5]]]]",
                        "[0,c,Company]"),
                   "scope 1 [2,>,,[1,staff,c][5,,1]]\n"
                   "conjunct [2,>,,[1,staff,c][5,,1]] joins a member of its own\nmember c.staff joins in scope 1\n"
                   "conjunct [2,<,,[1,staff,c][5,,5]] joins a member of its own\nmember c.staff reads the join of scope 1\n",
                   "person", 1, 1},
        // A negated conjunction: the conjunct reading the member ranges inside the scope, the other stands
        // beside it.
        PlaceCase {"conjunct_of_its_own", Root(NAMES, std::string("[6,NOT,,[3,%26,,") + OLDER + KNOWS_Q + "]]", PQ),
                   std::string("scope 1 ") + KNOWS_Q_SHOWN + "\nconjunct " + KNOWS_Q_SHOWN +
                       " joins a member of its own\nmember p.knows joins in scope 1\n",
                   "knows", 1, 1},
        // Two index trees are two joins of one scope; the same tree twice is one.
        PlaceCase {"index_trees_in_one_scope",
                   Root("[1,name,p]",
                        "[6,NOT,,[2,%3E,,[1,rating,p[5,,2020]][2,%2B,,[1,rating,p[5,,2021]][1,rating,p[5,,2020]]]]]", P),
                   "scope 1 [2,>,,[1,rating,p,[5,,2020]][2,+,,[1,rating,p,[5,,2021]][1,rating,p,[5,,2020]]]]\n"
                   "member p.rating [1,rating,p,[5,,2020]] joins in scope 1\n"
                   "member p.rating [1,rating,p,[5,,2021]] joins in scope 1\n"
                   "member p.rating [1,rating,p,[5,,2020]] reads the join of scope 1\n",
                   "rating", 2, 2},
        // A scope opened inside one that joined the member already reads that join.
        PlaceCase {"read_from_the_enclosing_scope",
                   Root(NAMES,
                        std::string("[6,NOT,,[6,coalesce,,") + KNOWS_Q + "[6,NOT,,[2,%3D%3D,,[1,knows,p][5,,'x']]]]]", PQ),
                   std::string("scope 1 [6,coalesce,,") + KNOWS_Q_SHOWN +
                       "[6,NOT,,[2,==,,[1,knows,p][5,,'x']]]]\n"
                       "member p.knows joins in scope 1\nmember p.knows reads the join of scope 1\n",
                   "knows", 1, 1}),
    [](const ::testing::TestParamInfo<PlaceCase> &info) { return std::string(info.param.name); });

// The keys an aggregate over rows of its own is correlated on are written again at it, in the query's rows:
// there a key read after the grouping wrote its join reads that join; the query's rows join the member once,
// the aggregate's rows once of their own, and the correlation and the grouping read the same join.
TEST(MemberJoinPlaces, AnAggregatesCorrelatedKeyReadsTheQuerysJoin) {
	Model m;
	std::string tree = Root("[6,count,,[1,rating,p[5,,2020]]][1,knows,p]", "", P, "[1,knows,p]");
	AstNodePtr root = ReadTree(tree);
	EXPECT_EQ(plan::PrintMemberJoins(*root, m.catalog.Snapshot(), CompileOptions()),
	          "again at [6,count,,[1,rating,p,[5,,2020]]]: member p.knows reads the join of the outer rows\n"
	          "member p.knows reads the join of the outer rows\nmember p.knows joins the outer rows\n");
	std::string sql = CompileQuery(tree, m.catalog.Snapshot(), CompileOptions()).sql;
	size_t outer = sql.rfind(" FROM \"person\" AS \"p\" ");
	ASSERT_NE(outer, std::string::npos) << sql;
	EXPECT_EQ(Count(sql.substr(outer), "\"knows\" AS "), 1u) << sql;
	EXPECT_EQ(Count(sql.substr(0, outer), "\"knows\" AS "), 1u) << sql;
	EXPECT_EQ(Count(sql, "IS NOT DISTINCT FROM \"jt1\".\"tgt\")"), 1u) << sql;
	// The groups take the key the count is correlated on once: it is their key already.
	EXPECT_EQ(plan::PrintGroupKeys(*root, m.catalog.Snapshot(), CompileOptions()),
	          "key [1,knows,p]\ncorrelated [1,knows,p] grouped already\n");
}

// A local scope the plan joins a member's rows in is written as an EXISTS over them; one it joins nothing in
// (a negation of a property, an arm without a member, a scope reading the join of the scope around it) is its
// condition alone. The printed scopes are those the SQL writes as an EXISTS.
struct ScopeRowsCase {
	const char *name;
	std::string tree;
	std::string decided;
	size_t exists;  // the EXISTS over member rows the SQL holds
};

class ScopeRows : public ::testing::TestWithParam<ScopeRowsCase> {};

TEST_P(ScopeRows, AreThoseThePlanJoinsMembersIn) {
	const ScopeRowsCase &c = GetParam();
	Model m;
	AstNodePtr root = ReadTree(c.tree);
	std::string decided = plan::PrintMemberJoins(*root, m.catalog.Snapshot(), CompileOptions());
	EXPECT_EQ(decided, c.decided);
	std::string sql = CompileQuery(c.tree, m.catalog.Snapshot(), CompileOptions()).sql;
	EXPECT_EQ(Count(sql, "EXISTS (SELECT 1 FROM "), c.exists) << sql;
	EXPECT_EQ(Count("\n" + decided, "\nscope "), c.exists) << decided;
}

INSTANTIATE_TEST_SUITE_P(
    Queries, ScopeRows,
    ::testing::Values(
        ScopeRowsCase {"negated_property", Root(NAMES, std::string("[6,NOT,,") + OLDER + "]", PQ), "", 0},
        ScopeRowsCase {"negated_member", Root(NAMES, std::string("[6,NOT,,") + KNOWS_Q + "]", PQ),
                       std::string("scope 1 ") + KNOWS_Q_SHOWN + "\nmember p.knows joins in scope 1\n", 1},
        ScopeRowsCase {"one_arm_with_a_member", Root(NAMES, std::string("[4,%7C,,") + KNOWS_Q + OLDER + "]", PQ),
                       std::string("scope 1 ") + KNOWS_Q_SHOWN + "\nmember p.knows joins in scope 1\n", 1},
        ScopeRowsCase {"arms_without_members",
                       Root(NAMES, std::string("[4,%7C,,") + OLDER + "[2,%3C,,[1,age,q][5,,20]]]", PQ), "", 0},
        ScopeRowsCase {"inner_scope_reads_the_enclosing_join",
                       Root(NAMES,
                            std::string("[6,NOT,,[6,coalesce,,") + KNOWS_Q + "[6,NOT,,[2,%3D%3D,,[1,knows,p][5,,'x']]]]]",
                            PQ),
                       std::string("scope 1 [6,coalesce,,") + KNOWS_Q_SHOWN +
                           "[6,NOT,,[2,==,,[1,knows,p][5,,'x']]]]\n"
                           "member p.knows joins in scope 1\nmember p.knows reads the join of scope 1\n",
                       1},
        ScopeRowsCase {"inner_scope_joins_another_member",
                       Root(NAMES,
                            std::string("[6,NOT,,[6,coalesce,,") + KNOWS_Q +
                                "[6,NOT,,[2,%3E,,[1,rating,p[5,,2020]][5,,3]]]]]",
                            PQ),
                       std::string("scope 1 [6,coalesce,,") + KNOWS_Q_SHOWN +
                           "[6,NOT,,[2,>,,[1,rating,p,[5,,2020]][5,,3]]]]\n"
                           "scope 2 [2,>,,[1,rating,p,[5,,2020]][5,,3]]\n"
                           "member p.knows joins in scope 1\nmember p.rating [1,rating,p,[5,,2020]] joins in scope 2\n",
                       2}),
    [](const ::testing::TestParamInfo<ScopeRowsCase> &info) { return std::string(info.param.name); });

// The members only a scalar aggregate reads join its own rows, decided with the other landings: the first read
// there (its filters are written before its argument) writes the join, the others read it; each scalar
// aggregate has rows of its own. The SQL joins the member inside the aggregate's sub-query, never in the
// query's FROM (after the last sub-query).
struct OwnRowsCase {
	const char *name;
	std::string tree;
	std::string decided;
	const char *stem;  // of the alias of the member's joins
	size_t joins;      // all inside the aggregates' sub-queries
	size_t left_joins = 0;
};

class ScalarOwnRows : public ::testing::TestWithParam<OwnRowsCase> {};

TEST_P(ScalarOwnRows, JoinTheMembersTheyAloneRead) {
	const OwnRowsCase &c = GetParam();
	Model m;
	AstNodePtr root = ReadTree(c.tree);
	EXPECT_EQ(plan::PrintMemberJoins(*root, m.catalog.Snapshot(), CompileOptions()), c.decided);
	std::string sql = CompileQuery(c.tree, m.catalog.Snapshot(), CompileOptions()).sql;
	std::string rows = std::string(" AS \"") + c.stem;
	EXPECT_EQ(Count(sql, rows), c.joins) << sql;
	EXPECT_EQ(Count(sql.substr(sql.rfind(") AS ")), rows), 0u) << sql;
	EXPECT_EQ(Count(sql, "LEFT JOIN"), c.left_joins) << sql;
}

const char COUNT_KNOWS[] = "[6,count,,[1,knows,p][5,sovra_scalar_agg,true]]";
const char COUNT_KNOWS_SHOWN[] = "[6,count,,[1,knows,p][5,sovra_scalar_agg,true]]";

INSTANTIATE_TEST_SUITE_P(
    Queries, ScalarOwnRows,
    ::testing::Values(
        OwnRowsCase {"one_read", Root(std::string("[1,name,p][7,k,,") + COUNT_KNOWS + "]", "", P),
                     std::string("member p.knows joins the own rows of ") + COUNT_KNOWS_SHOWN + "\n", "jt", 1},
        // The filter is written first: its read joins, the argument's reads that join.
        OwnRowsCase {"filter_then_argument",
                     Root("[1,name,p][7,k,,[6,count,,[1,knows,p][11,,,[2,%3E,,[1,knows,p][5,,'a']]][5,sovra_scalar_agg,true]]]",
                          "", P),
                     "member p.knows reads the join of the own rows of "
                     "[6,count,,[1,knows,p][11,,,[2,>,,[1,knows,p][5,,'a']]][5,sovra_scalar_agg,true]]\n"
                     "member p.knows joins the own rows of "
                     "[6,count,,[1,knows,p][11,,,[2,>,,[1,knows,p][5,,'a']]][5,sovra_scalar_agg,true]]\n",
                     "jt", 1},
        // Two scalar aggregates over the same member: a join in each one's rows.
        OwnRowsCase {"two_aggregates",
                     Root("[1,name,p][7,k,,[6,count,,[1,knows,p][5,sovra_scalar_agg,true]]]"
                          "[7,j,,[6,max,,[1,knows,p][5,sovra_scalar_agg,true]]]", "", P),
                     std::string("member p.knows joins the own rows of ") + COUNT_KNOWS_SHOWN +
                         "\nmember p.knows joins the own rows of [6,max,,[1,knows,p][5,sovra_scalar_agg,true]]\n",
                     "jt", 2},
        // An optional variable's member joins beside it, optionally, in the aggregate's rows alone.
        OwnRowsCase {"optional_owner",
                     Root("[1,name,p][7,k,,[6,count,,[1,staff,c][5,sovra_scalar_agg,true]]]", "", OPTIONAL_EMPLOYER),
                     "member c.staff joins the own rows of [6,count,,[1,staff,c][5,sovra_scalar_agg,true]] optionally\n",
                     "fkt", 1, 3}),
    [](const ::testing::TestParamInfo<OwnRowsCase> &info) { return std::string(info.param.name); });

// The rows of an aggregate of a member's targets per key write the query's bindings and filters before the
// aggregate: one holding the aggregate writes it there too (its text is dropped), and joins the member for it,
// its reads landing again at that condition (at the equality of a value bound to the aggregate); the aggregate's
// own writing reads that join. An item of the same aggregate is another aggregate, over rows of its own that
// leave the condition out. Each aggregate's rows join the member once, inside its sub-query.
struct AggregateRowsCase {
	const char *name;
	std::string tree;
	std::string decided;
	size_t aggregates;  // the sub-queries over rows of their own, each joining the member once
	const char *table = "knows";  // the member's rows
};

class AggregateRowsJoins : public ::testing::TestWithParam<AggregateRowsCase> {};

TEST_P(AggregateRowsJoins, LandEachWritingOfTheAggregate) {
	const AggregateRowsCase &c = GetParam();
	Model m;
	AstNodePtr root = ReadTree(c.tree);
	// The binder's own writing of a value bound to the aggregate (bound_aggregates writes it in its place),
	// printed and written alike.
	CompileOptions options;
	options.passes_off = {plan::BOUND_AGGREGATES};
	EXPECT_EQ(plan::PrintAggregateRowsMemberJoins(*root, m.catalog.Snapshot(), options), c.decided);
	std::string sql = CompileQuery(c.tree, m.catalog.Snapshot(), options).sql;
	std::string rows = std::string("\"") + c.table + "\" AS ";
	EXPECT_EQ(Count(sql, rows), c.aggregates) << sql;
	// Each inside an aggregate's rows (their aliases end in "_per<n>"), one in each.
	std::regex own_rows(rows + "\"[a-z]+1_per[0-9]+\"");
	EXPECT_EQ(size_t(std::distance(std::sregex_iterator(sql.begin(), sql.end(), own_rows), std::sregex_iterator())),
	          c.aggregates)
	    << sql;
}

const char COUNT_PER_TIER[] = "[6,count,,[1,knows,p][12,,,[1,tier,p]]]";
const char COUNT_SHOWN[] = "[6,count,,[1,knows,p][12,,,[1,tier,p]]]";
std::string Condition(const char *op, int bound) {
	return std::string("[2,") + op + ",," + COUNT_SHOWN + "[5,," + std::to_string(bound) + "]]";
}
const char PEOPLE_PER_TIER[] = "[6,count,,[0,p,Person][12,,,[1,tier,p]]]";

INSTANTIATE_TEST_SUITE_P(
    Queries, AggregateRowsJoins,
    ::testing::Values(
        AggregateRowsCase {"a_condition_on_the_groups",
                           Root("[1,tier,p]", std::string("[2,%3C,,") + COUNT_PER_TIER + "[5,,1]]", P, "[1,tier,p]"),
                           std::string("rows of ") + COUNT_SHOWN + "\ncopy " + Condition("<", 1) +
                               " writes the aggregate before it\nagain at " + Condition("<", 1) +
                               ": member p.knows joins the outer rows\nmember p.knows reads the join of the outer rows\n", 1},
        AggregateRowsCase {"beside_an_item_of_the_same_aggregate",
                           Root(std::string("[1,tier,p]") + COUNT_PER_TIER,
                                std::string("[2,%3E%3D,,") + COUNT_PER_TIER + "[5,,1]]", P, "[1,tier,p][1,tier,p]"),
                           std::string("rows of ") + COUNT_SHOWN +
                               "\nmember p.knows reads the join of the outer rows\nmember p.knows joins the outer rows\n"
                               "rows of " + COUNT_SHOWN + "\ncopy " + Condition(">=", 1) +
                               " writes the aggregate before it\nagain at " + Condition(">=", 1) +
                               ": member p.knows joins the outer rows\nmember p.knows reads the join of the outer rows\n", 2},
        AggregateRowsCase {"beside_an_item_of_another_aggregate",
                           Root(std::string("[1,tier,p]") + PEOPLE_PER_TIER,
                                std::string("[2,%3C,,") + COUNT_PER_TIER + "[5,,2]]", P, "[1,tier,p][1,tier,p]"),
                           std::string("rows of ") + COUNT_SHOWN + "\ncopy " + Condition("<", 2) +
                               " writes the aggregate before it\nagain at " + Condition("<", 2) +
                               ": member p.knows joins the outer rows\nmember p.knows reads the join of the outer rows\n", 1},
        AggregateRowsCase {"a_reverse_key",
                           Root("[1,title,c]", "[2,%3C,,[6,count,,[1,staff,c][12,,,[1,title,c]]][5,,1]]",
                                "[0,c,Company]", "[1,title,c]"),
                           "rows of [6,count,,[1,staff,c][12,,,[1,title,c]]]\n"
                           "copy [2,<,,[6,count,,[1,staff,c][12,,,[1,title,c]]][5,,1]] writes the aggregate before it\n"
                           "again at [2,<,,[6,count,,[1,staff,c][12,,,[1,title,c]]][5,,1]]: member c.staff joins the outer "
                           "rows\nmember c.staff reads the join of the outer rows\n", 1, "person"},
        AggregateRowsCase {"a_value_bound_to_a_total_of_what_each_reaches",
                           Root(std::string("[1,tier,p]") + PEOPLE_PER_TIER,
                                "[2,%3D,,[0,n,Primitive][6,sum,,[1,age,q][12,,,[1,tier,p]]]][2,%3E,,[0,n,Primitive][5,,1]]",
                                "[0,p,Person][0,q,Person[1,knows,p]]", "[1,tier,p][1,tier,p]"),
                           "rows of [6,sum,,[1,age,q][12,,,[1,tier,p]]]\n"
                           "copy [2,=,,[0,n,Primitive][6,sum,,[1,age,q][12,,,[1,tier,p]]]] writes the aggregate before it\n"
                           "copy [2,=,,[0,n,Primitive][6,sum,,[1,age,q][12,,,[1,tier,p]]]] writes it in its value "
                           "[6,sum,,[1,age,q][12,,,[1,tier,p]]]\n", 2}),
    [](const ::testing::TestParamInfo<AggregateRowsCase> &info) { return std::string(info.param.name); });

// A negation or an arm binding a variable of its own is written by a compiler of its own, as an existence test
// over its rows: that compiler decides where the reads of the members it writes land, by the same rules (one
// join per variable, member and index trees in its rows); the conditions beside it stay the enclosing query's.
struct LocalRowsCase {
	const char *name;
	std::string tree;
	std::string outer;  // the enclosing query's landings
	std::string local;  // those of the negation's or arm's rows
};

class LocalRowsJoins : public ::testing::TestWithParam<LocalRowsCase> {};

TEST_P(LocalRowsJoins, AreDecidedByTheirOwnCompiler) {
	const LocalRowsCase &c = GetParam();
	Model m;
	AstNodePtr root = ReadTree(c.tree);
	EXPECT_EQ(plan::PrintMemberJoins(*root, m.catalog.Snapshot(), CompileOptions()), c.outer);
	EXPECT_EQ(plan::PrintLocalRowsMemberJoins(*root, m.catalog.Snapshot(), CompileOptions()), c.local);
}

const char KNOWS_OLDER_Q[] = "[2,%3E,,[1,knows,p][1,age,q]]";
const char KNOWS_OLDER_Q_SHOWN[] = "[2,>,,[1,knows,p][1,age,q]]";

INSTANTIATE_TEST_SUITE_P(
    Queries, LocalRowsJoins,
    ::testing::Values(
        LocalRowsCase {"one_join_read_twice",
                       Root("[1,name,q]", std::string("[6,NOT,,[3,,,") + KNOWS_OLDER_Q + KNOWS_OLDER_Q + "]]", PQ), "",
                       std::string("rows of [6,NOT,,[3,,,") + KNOWS_OLDER_Q_SHOWN + KNOWS_OLDER_Q_SHOWN +
                           "]]\nmember p.knows joins the outer rows\nmember p.knows reads the join of the outer rows\n"},
        LocalRowsCase {"a_member_of_the_enclosing_query_beside",
                       Root("[1,name,q]",
                            std::string("[6,NOT,,[3,,,") + KNOWS_OLDER_Q + "[2,%3E,,[1,knows,q][1,age,q]]]]", PQ),
                       "scope 1 [2,>,,[1,knows,q][1,age,q]]\nmember q.knows joins in scope 1\n",
                       std::string("rows of [6,NOT,,[3,,,") + KNOWS_OLDER_Q_SHOWN +
                           "[2,>,,[1,knows,q][1,age,q]]]]\nmember p.knows joins the outer rows\n"},
        LocalRowsCase {"an_arm_of_its_own",
                       Root("[1,name,q]", std::string("[4,%7C,,") + KNOWS_OLDER_Q + "[2,%3C,,[1,age,q][5,,20]]]", PQ),
                       "", std::string("rows of ") + KNOWS_OLDER_Q_SHOWN + "\nmember p.knows joins the outer rows\n"},
        LocalRowsCase {"two_index_trees",
                       Root("[1,name,q]",
                            "[6,NOT,,[2,%3E,,[1,rating,p[5,,2020]][1,rating,p[5,,2021]]]]", PQ), "",
                       "rows of [6,NOT,,[2,>,,[1,rating,p,[5,,2020]][1,rating,p,[5,,2021]]]]\n"
                       "member p.rating [1,rating,p,[5,,2020]] joins the outer rows\n"
                       "member p.rating [1,rating,p,[5,,2021]] joins the outer rows\n"}),
    [](const ::testing::TestParamInfo<LocalRowsCase> &info) { return std::string(info.param.name); });

} // namespace
