// The aggregates a query's compile writes as sub-queries of their own over its rows, each with the keys it is
// correlated on, decided before the sources are registered: the landing of the member joins writes those keys
// again at the aggregate (and walks its own parts only where they are written here too), and the writing
// correlates the sub-query on the same keys.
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
using query_trees::Root;

namespace {

struct Model {
	Catalog catalog;
	Model() {
		catalog_fixture::Add(catalog, {"Person", "Person.name", "Person.age", "Person.tier", "Person.knows",
		                               "Person.rating", "Person.sells", "Walk"});
	}
};

size_t Count(const std::string &text, const std::string &part) {
	size_t count = 0;
	for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) {
		count++;
	}
	return count;
}

struct ApartCase {
	const char *name;
	std::string tree;
	std::string decided;
	std::string landed;  // where the member joins land
	size_t correlated;   // the keys the statement's sub-queries are correlated on
};

class ApartAggregates : public ::testing::TestWithParam<ApartCase> {};

TEST_P(ApartAggregates, AreDecidedOnceForTheLandingAndTheWriting) {
	const ApartCase &c = GetParam();
	Model m;
	AstNodePtr root = ReadTree(c.tree);
	EXPECT_EQ(plan::PrintApartAggregates(*root, m.catalog.Snapshot(), CompileOptions()), c.decided);
	EXPECT_EQ(plan::PrintMemberJoins(*root, m.catalog.Snapshot(), CompileOptions()), c.landed);
	std::string sql = CompileQuery(c.tree, m.catalog.Snapshot(), CompileOptions()).sql;
	EXPECT_EQ(Count(sql, " IS NOT DISTINCT FROM "), c.correlated) << sql;
}

// With apart_aggregates off, a query holding an aggregate the pass writes apart is refused, naming that
// aggregate and the pass; any other query compiles to the same statement.
TEST_P(ApartAggregates, AreRefusedWithThePassOffAndNothingElseChanges) {
	const ApartCase &c = GetParam();
	Model m;
	std::string on = CompileQuery(c.tree, m.catalog.Snapshot(), CompileOptions()).sql;
	CompileOptions off;
	off.passes_off = {plan::APART_AGGREGATES};
	if (c.decided.empty()) {
		EXPECT_EQ(CompileQuery(c.tree, m.catalog.Snapshot(), off).sql, on);
		return;
	}
	std::string first = c.decided.substr(0, c.decided.find(" apart by "));
	try {
		std::string sql = CompileQuery(c.tree, m.catalog.Snapshot(), off).sql;
		ADD_FAILURE() << "compiled with the pass off: " << sql;
	} catch (const CompileError &e) {
		std::string message = e.what();
		EXPECT_NE(message.find("takes rows of its own beside the query's, which the pass apart_aggregates writes"),
		          std::string::npos)
		    << message;
		EXPECT_NE(message.find("the aggregate " + ReadTree(first)->name + "(...)"), std::string::npos) << message;
	}
}

const char P[] = "[0,p,Person]";
const char QP[] = "[0,q,Person][0,p,Person]";
const char OLDER_Q[] = "[2,%3E,,[1,age,q][1,age,p]]";
// The total of the days each person's sales to q bind, for the rows of its own.
const char OWN_DAYS[] = "[6,sum,,[0,t,Primitive][11,,,[27,sells,p,[5,,q][0,w,Primitive][0,t,Primitive]]]]";

// A walk over knows from p to q, one to two hops, and the friends of its start counted per its node at step 1.
const char WALK[] = "[0,p,Person][0,q,Person][0,w_tbl,Walk,[16,knows,1,[5,,2][5,,Person][5,,Person][5,,p][5,,q]]]";
const char AT_1[] = "[1,node_id,w_tbl,[5,,1]]";
const char FRIENDS_PER_STEP[] = "[6,count,,[1,knows,p][12,,,[1,node_id,w_tbl,[5,,1]]]]";

const char COUNT_Q_PER_NAME[] = "[6,count,,[0,q,Person][12,,,[1,name,p]]]";

INSTANTIATE_TEST_SUITE_P(
    Queries, ApartAggregates,
    ::testing::Values(
        // Over members of its own per group: correlated on the grouping keys, which the landing reads again at
        // the aggregate from the join the grouping wrote.
        ApartCase {"members_per_group", Root("[6,count,,[1,rating,p[5,,2020]]][1,knows,p]", "", P, "[1,knows,p]"),
                   "[6,count,,[1,rating,p,[5,,2020]]] apart by members of its own per group, correlated on [1,knows,p], its walks read on [1,knows,p]\n",
                   "again at [6,count,,[1,rating,p,[5,,2020]]]: member p.knows reads the join of the outer rows\n"
                   "member p.knows reads the join of the outer rows\nmember p.knows joins the outer rows\n",
                   1},
        // Correlated on the query's groups, whose walks the query reads where it writes them: a condition on
        // the groups' own rows with the members, and an item counting them per the groups of the items beside
        // it (a rule's head).
        ApartCase {"members_per_group_in_a_condition",
                   Root("[1,knows,p]", "[2,%3E,,[6,count,,[1,rating,p[5,,2020]]][5,,1]]", P, "[1,knows,p]"),
                   "[6,count,,[1,rating,p,[5,,2020]]] apart by members of its own per group, correlated on [1,knows,p], "
                   "its walks read on nothing\n",
                   "member p.knows reads the join of the outer rows\nagain at [6,count,,[1,rating,p,[5,,2020]]]: member "
                   "p.knows reads the join of the outer rows\nmember p.knows joins the outer rows\n",
                   1},
        ApartCase {"members_per_the_items_groups", Root("[1,name,p][6,count,,[1,rating,p[5,,2020]]]", "", P),
                   "[6,count,,[1,rating,p,[5,,2020]]] apart by members of its own per group, correlated on [1,name,p], "
                   "its walks read on nothing\n",
                   "", 1},
        // Per keys other than the query's: over members of its own, or not.
        ApartCase {"members_per_other_keys",
                   Root(std::string("[1,name,p]") + COUNT_Q_PER_NAME + "[6,count,,[1,knows,p][12,,,[1,tier,p]]]", OLDER_Q,
                        QP, "[1,name,p][1,tier,p]"),
                   std::string(COUNT_Q_PER_NAME) + " apart by other keys, correlated on [1,name,p], its walks read on [1,name,p]\n"
                       "[6,count,,[1,knows,p][12,,,[1,tier,p]]] apart by members of its own, correlated on [1,tier,p], its walks read on [1,tier,p]\n",
                   "", 2},
        ApartCase {"other_keys",
                   Root(std::string("[1,name,p]") + COUNT_Q_PER_NAME + "[6,count,,[0,q,Person][12,,,[1,age,p]]]", OLDER_Q,
                        QP, "[1,name,p][1,age,p]"),
                   std::string(COUNT_Q_PER_NAME) + " apart by other keys, correlated on [1,name,p], its walks read on [1,name,p]\n"
                       "[6,count,,[0,q,Person][12,,,[1,age,p]]] apart by other keys, correlated on [1,age,p], its walks read on [1,age,p]\n",
                   "", 2},
        // A key that is a member: its filters and argument are walked as written over the query's rows, its key
        // again at it, reading the join the grouping wrote.
        ApartCase {"other_keys_of_a_member",
                   Root(std::string("[1,name,p]") + COUNT_Q_PER_NAME + "[6,count,,[0,q,Person][12,,,[1,knows,p]]]", OLDER_Q,
                        QP, "[1,name,p][1,knows,p]"),
                   std::string(COUNT_Q_PER_NAME) + " apart by other keys, correlated on [1,name,p], its walks read on [1,name,p]\n"
                       "[6,count,,[0,q,Person][12,,,[1,knows,p]]] apart by other keys, correlated on [1,knows,p], its walks read on [1,knows,p]\n",
                   "again at [6,count,,[0,q,Person][12,,,[1,knows,p]]]: member p.knows reads the join of the outer "
                   "rows\nmember p.knows reads the join of the outer rows\nmember p.knows joins the outer rows\n",
                   2},
        // Its filters bind a value for its own rows: per the query's groups, or over all the query's rows as a
        // total beside other totals.
        ApartCase {"own_values_per_group",
                   Root(std::string("[1,name,p][7,s,,") + OWN_DAYS + "]", "", "[0,p,Person][0,q,Person]", "[1,name,p]"),
                   std::string(OWN_DAYS) + " apart by its own values per group, correlated on [1,name,p], its walks read on [1,name,p]\n", "", 1},
        ApartCase {"own_values_total",
                   Root(std::string("[7,s,,") + OWN_DAYS + "][6,count,,[0,q,Person]]", "", "[0,p,Person][0,q,Person]"),
                   std::string(OWN_DAYS) + " apart by members of its own, correlated on nothing, its walks read on nothing\n", "", 0},
        // Per a walk's node at one step, in a condition beside the walks counted per it: its own key, written
        // again at it only, is a reading of the walk taken there, at the step the query reads it at.
        ApartCase {"members_per_a_walk_step_in_a_condition",
                   Root(std::string(AT_1) + "[6,count,,[1,path_id,w_tbl][12,,," + AT_1 + "]]",
                        std::string("[2,%3E,,") + FRIENDS_PER_STEP + "[5,,1]]", WALK, AT_1),
                   std::string(FRIENDS_PER_STEP) + " apart by members of its own per group, correlated on " + AT_1 +
                       ", its walks read on " + AT_1 + "\n",
                   "", 1},
        ApartCase {"over_the_rows", Root("[1,name,p][6,count,,[0,q,Person]]", OLDER_Q, QP, "[1,name,p]"), "", "", 0}),
    [](const ::testing::TestParamInfo<ApartCase> &info) { return std::string(info.param.name); });

// Of the aggregates written apart, those per variables of the query that read only the keys and the targets of
// their members take their rows from the keys' sources alone (keys_own_rows): the sub-query never reads the
// query's other variables. With the pass off, such a query is refused naming the aggregate and the pass; any
// other compiles to the same statement.
struct KeysOwnCase {
	const char *name;
	std::string tree;
	std::string decided;
	size_t q_apart;  // how often its sub-queries read q's rows
};

class KeysOwnRows : public ::testing::TestWithParam<KeysOwnCase> {};

TEST_P(KeysOwnRows, AreDecidedOnceAndRefusedWithThePassOff) {
	const KeysOwnCase &c = GetParam();
	Model m;
	AstNodePtr root = ReadTree(c.tree);
	EXPECT_EQ(plan::PrintKeysOwnRows(*root, m.catalog.Snapshot(), CompileOptions()), c.decided);
	std::string on = CompileQuery(c.tree, m.catalog.Snapshot(), CompileOptions()).sql;
	EXPECT_EQ(Count(on, "AS \"q_per"), c.q_apart) << on;
	CompileOptions off;
	off.passes_off = {plan::KEYS_OWN_ROWS};
	if (c.decided.empty()) {
		EXPECT_EQ(CompileQuery(c.tree, m.catalog.Snapshot(), off).sql, on);
		return;
	}
	try {
		std::string sql = CompileQuery(c.tree, m.catalog.Snapshot(), off).sql;
		ADD_FAILURE() << "compiled with the pass off: " << sql;
	} catch (const CompileError &e) {
		std::string message = e.what();
		EXPECT_NE(message.find("the aggregate count(...) per its keys takes its rows from their own sources alone, "
		                       "which the pass keys_own_rows writes"),
		          std::string::npos)
		    << message;
	}
}

const char KNOWS_PER_P[] = "[6,count,,[1,knows,p][12,,,[0,p,Person]]]";

INSTANTIATE_TEST_SUITE_P(
    Queries, KeysOwnRows,
    ::testing::Values(
        // Per the query's variable p, reading its members alone: over p's rows and its knows, not q's, nor the
        // filter on q.
        KeysOwnCase {"members_of_the_key", Root(std::string("[1,name,p]") + KNOWS_PER_P + "[1,name,q]", "", QP),
                     std::string(KNOWS_PER_P) + " over the rows of p\n", 0},
        KeysOwnCase {"members_of_the_key_beside_a_filter",
                     Root(std::string("[1,name,p]") + KNOWS_PER_P + "[1,name,q]", "[2,%3E,,[1,age,q][5,,0]]", QP),
                     std::string(KNOWS_PER_P) + " over the rows of p\n", 0},
        // Reading q too, or a value stored on p's row alone: over the query's rows.
        KeysOwnCase {"another_variable", Root("[1,name,p][6,count,,[0,q,Person][12,,,[0,p,Person]]][1,name,q]", "", QP),
                     "", 0},
        KeysOwnCase {"a_value_of_the_keys_row",
                     Root("[1,name,p][6,max,,[1,age,p][12,,,[0,p,Person]]][1,name,q]", "", QP), "", 2}),
    [](const ::testing::TestParamInfo<KeysOwnCase> &info) { return std::string(info.param.name); });

} // namespace

namespace {

std::string Dumped(const std::string &tree) {
	return DumpTree(*ReadTree(tree));
}

std::string Apart(const std::string &tree) {
	return Dumped(tree) + " written by a compile of its own\n";
}

// The nodes a query's compile leaves to compiles of their own (its embedded queries, its existence tests and
// its negations binding variables of their own, the outermost of them), and the variables it puts off to them,
// decided once with the aggregates written apart: the walk over the query's aggregates stops at those nodes,
// so an aggregate inside them is none of the query's own (its compile decides it).
struct WrittenApartCase {
	const char *name;
	std::string tree;
	std::string written;
	std::string apart;  // the aggregates the query's own compile writes apart
};

class WrittenApart : public ::testing::TestWithParam<WrittenApartCase> {};

TEST_P(WrittenApart, AreDecidedOnceAndTheQuerysAggregatesStopThere) {
	const WrittenApartCase &c = GetParam();
	Model m;
	AstNodePtr root = ReadTree(c.tree);
	EXPECT_EQ(plan::PrintWrittenApart(*root, m.catalog.Snapshot(), CompileOptions()), c.written);
	EXPECT_EQ(plan::PrintApartAggregates(*root, m.catalog.Snapshot(), CompileOptions()), c.apart);
	EXPECT_FALSE(CompileQuery(c.tree, m.catalog.Snapshot(), CompileOptions()).sql.empty());
}

const char RATED[] = "[6,count,,[1,rating,p,[5,,2020]]]";
const char NO_KNOWN[] = "[2,%3D%3D,,[6,count,,[0,q,Person][11,,,[14,knows,p,[5,,q]]]][5,,0]]";
const char SELLS_LATE[] = "[6,NOT,,[3,%26,,[2,%3E,,[0,t,Primitive][5,,2]][27,sells,p,[5,,q][0,w,Primitive][0,t,Primitive]]]]";

std::string NamesOfRated() {
	return Root(std::string("[1,name,p]") + RATED, "", "[0,p,Person]", "[1,name,p]");
}

std::string NameAmong(const std::string &query) {
	return "[2,in,,[1,name,q]" + query + "]";
}

std::string SellsLateBeside(const std::string &beside) {
	return "[6,NOT,,[3,%26,,[3,%26,,[2,%3E,,[0,t,Primitive][5,,2]][27,sells,p,[5,,q][0,w,Primitive][0,t,Primitive]]]" +
	       beside + "]]";
}

INSTANTIATE_TEST_SUITE_P(
    Queries, WrittenApart,
    ::testing::Values(
        WrittenApartCase {"none", NamesOfRated(), "",
                          std::string(RATED) + " apart by members of its own per group, correlated on [1,name,p], its "
                                               "walks read on [1,name,p]\n"},
        // An embedded query's aggregate written apart is its compile's, not the enclosing query's.
        WrittenApartCase {"an_embedded_query", Root("[1,name,q]", NameAmong(NamesOfRated()), "[0,q,Person]"),
                          Apart(NamesOfRated()), ""},
        // Under a negation that binds nothing of its own, the embedded query is still the outermost.
        WrittenApartCase {"an_embedded_query_under_a_negation",
                          Root("[1,name,q]", "[6,NOT,,[4,%7C,," + NameAmong(NamesOfRated()) + "[2,%3E,,[1,age,q][5,,3]]]]",
                               "[0,q,Person]"),
                          Apart(NamesOfRated()), ""},
        // The count compared with zero is written as a test of its own, over q, which only it names.
        WrittenApartCase {"an_existence_test", Root("[1,name,p]", NO_KNOWN, "[0,p,Person]"), Apart(NO_KNOWN) + "put off: q\n", ""},
        // The call binds its value and index inside the negation: none of the query's variables is put off.
        WrittenApartCase {"a_negation_binding_its_own", Root("[1,name,p][1,name,q]", SELLS_LATE, "[0,p,Person][0,q,Person]"),
                          Apart(SELLS_LATE), ""},
        // A condition reading none of the negation's own variables stands beside its existence test, written by
        // the query's compile: the embedded query in it is left to a compile of its own too.
        WrittenApartCase {"a_query_beside_a_negations_test",
                          Root("[1,name,p][1,name,q]", SellsLateBeside(NameAmong(NamesOfRated())), "[0,p,Person][0,q,Person]"),
                          Apart(SellsLateBeside(NameAmong(NamesOfRated()))) + Apart(NamesOfRated()), ""}),
    [](const ::testing::TestParamInfo<WrittenApartCase> &info) { return std::string(info.param.name); });

} // namespace

namespace {

// What apart_aggregates reads of each aggregate the query's compile writes, taken once before it decides: a
// value of the groups (an item's or a sort key's) reads its walks on the grouping keys, one whose filters bind
// a value for its own rows is written apart by them, and each reads the rows decided with the private totals
// or before them by where it stands. An aggregate of an embedded query is none of them.
struct ApartQueryCase {
	const char *name;
	std::string tree;
	std::string read;
	std::string apart;
};

class ApartQuery : public ::testing::TestWithParam<ApartQueryCase> {};

TEST_P(ApartQuery, IsTakenOnceAndTheDecisionFollowsIt) {
	const ApartQueryCase &c = GetParam();
	Model m;
	AstNodePtr root = ReadTree(c.tree);
	EXPECT_EQ(plan::PrintApartQuery(*root, m.catalog.Snapshot(), CompileOptions()), c.read);
	EXPECT_EQ(plan::PrintApartAggregates(*root, m.catalog.Snapshot(), CompileOptions()), c.apart);
	EXPECT_FALSE(CompileQuery(c.tree, m.catalog.Snapshot(), CompileOptions()).sql.empty());
}

const char RATINGS[] = "[6,count,,[1,rating,p[5,,2020]]]";
const char DAYS_SOLD[] = "[6,sum,,[0,t,Primitive][11,,,[27,sells,p,[5,,q][0,w,Primitive][0,t,Primitive]]]]";

std::string PerKnown(const std::string &projections, const std::string &filters, const std::string &tail = "") {
	return Root(projections, filters, "[0,p,Person]", "[1,knows,p]", tail);
}

std::string Read(const std::string &tree, const std::string &facts) {
	return Dumped(tree) + " " + facts + "\n";
}

std::string PerGroup(const std::string &tree, const std::string &key, const std::string &walks) {
	return Dumped(tree) + " apart by members of its own per group, correlated on " + key + ", its walks read on " + walks +
	       "\n";
}

const char GROUP_VALUE[] = "a value of the groups, binds none, reads the rows decided with the totals";

INSTANTIATE_TEST_SUITE_P(
    Queries, ApartQuery,
    ::testing::Values(
        // Counted per group as an item or a sort key, its walks are read at it; in a condition, where the query
        // writes the groups.
        ApartQueryCase {"an_item", PerKnown(std::string(RATINGS) + "[1,knows,p]", ""), Read(RATINGS, GROUP_VALUE),
                        PerGroup(RATINGS, "[1,knows,p]", "[1,knows,p]")},
        ApartQueryCase {"a_sort_key", PerKnown("[1,knows,p]", "", std::string("[16,,,[6,sort_key_DESC,,") + RATINGS + "]]"),
                        Read(RATINGS, GROUP_VALUE), PerGroup(RATINGS, "[1,knows,p]", "[1,knows,p]")},
        ApartQueryCase {"a_condition", PerKnown("[1,knows,p]", std::string("[2,%3E,,") + RATINGS + "[5,,1]]"),
                        Read(RATINGS, "no value of the groups, binds none, reads the rows decided before the totals"),
                        PerGroup(RATINGS, "[1,knows,p]", "nothing")},
        ApartQueryCase {"own_values",
                        Root(std::string("[1,name,p][7,s,,") + DAYS_SOLD + "]", "", "[0,p,Person][0,q,Person]", "[1,name,p]"),
                        Read(DAYS_SOLD, "a value of the groups, binds values of its own, reads the rows decided with the totals"),
                        Dumped(DAYS_SOLD) + " apart by its own values per group, correlated on [1,name,p], its walks read on "
                                            "[1,name,p]\n"},
        // Beside another total, the same sum is a total over members of its own, which bind its values.
        ApartQueryCase {"own_values_beside_a_total",
                        Root(std::string("[7,s,,") + DAYS_SOLD + "][6,count,,[0,q,Person]]", "", "[0,p,Person][0,q,Person]"),
                        Read(DAYS_SOLD, GROUP_VALUE) + Read("[6,count,,[0,q,Person]]", GROUP_VALUE),
                        Dumped(DAYS_SOLD) + " apart by members of its own, correlated on nothing, its walks read on nothing\n"},
        ApartQueryCase {"an_embedded_query",
                        Root("[1,name,q]", "[2,in,,[1,name,q]" + PerKnown("[1,knows,p]" + std::string(RATINGS), "") + "]",
                             "[0,q,Person]"),
                        "", ""}),
    [](const ::testing::TestParamInfo<ApartQueryCase> &info) { return std::string(info.param.name); });

} // namespace
