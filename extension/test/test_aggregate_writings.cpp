// How a query's statement takes each aggregate call its compile writes, decided before the sources are
// registered and read alike by the clause of each condition, eager_aggregation and the statement: over the
// query's rows, over rows of its own per group, or a value of a sub-query of its own; in a condition and in an
// item, where some of those over members of their own are written apart.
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
		catalog_fixture::Add(catalog, {"Person", "Person.name", "Person.age", "Person.knows", "Person.rating",
		                               "Person.sells"});
	}
};

size_t Count(const std::string &text, const std::string &part) {
	size_t count = 0;
	for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) {
		count++;
	}
	return count;
}

struct WritingCase {
	const char *name;
	std::string tree;
	std::string decided;
	size_t sub_queries;                // the SELECTs the statement holds besides its own
	std::vector<std::string> written;  // how the statement holds the aggregates
};

class AggregateWritings : public ::testing::TestWithParam<WritingCase> {};

TEST_P(AggregateWritings, AreDecidedOnceForTheClausesAndTheStatement) {
	const WritingCase &c = GetParam();
	Model m;
	AstNodePtr root = ReadTree(c.tree);
	EXPECT_EQ(plan::PrintAggregateWritings(*root, m.catalog.Snapshot(), CompileOptions()), c.decided);
	std::string sql = CompileQuery(c.tree, m.catalog.Snapshot(), CompileOptions()).sql;
	EXPECT_EQ(Count(sql, "SELECT "), c.sub_queries + 1) << sql;
	for (auto &part : c.written) {
		EXPECT_NE(sql.find(part), std::string::npos) << part << "\n" << sql;
	}
}

const char P[] = "[0,p,Person]";
const char QP[] = "[0,q,Person][0,p,Person]";
const char OLDER_Q[] = "[2,%3E,,[1,age,q][1,age,p]]";
const char COUNT_Q[] = "[6,count,,[0,q,Person]]";
const char COUNT_P[] = "[6,count,,[0,p,Person]]";
const char COUNT_Q_PER_NAME[] = "[6,count,,[0,q,Person][12,,,[1,name,p]]]";
const char RATINGS[] = "[6,count,,[1,rating,p,[5,,2020]]]";
// The total of the days each person's sales to q bind, for the rows of its own.
const char OWN_DAYS[] = "[6,sum,,[0,t,Primitive][11,,,[27,sells,p,[5,,q][0,w,Primitive][0,t,Primitive]]]]";
const char SUM_AGE[] = "[6,sum,,[1,age,p][5,sovra_scalar_agg,true]]";
const char COUNT_NAMES[] = "[6,count,,[9,,,[10,,,[1,name,q]][13,,,[0,q,Person]]]]";

std::string Line(const std::string &aggregate, const std::string &condition, const std::string &item) {
	return aggregate + " in a condition " + condition + ", in an item " + item + "\n";
}

const char ROWS[] = "over the query's rows";
const char PER_GROUP[] = "over rows of its own per group";

INSTANTIATE_TEST_SUITE_P(
    Queries, AggregateWritings,
    ::testing::Values(
        // In an item and in a condition on the groups alike: an aggregate of the statement's groups.
        WritingCase {"over_the_rows",
                     Root(std::string("[1,name,p]") + COUNT_P, std::string("[2,%3E,,") + COUNT_P + "[5,,1]]", P,
                          "[1,name,p]"),
                     Line(COUNT_P, ROWS, ROWS) + Line(COUNT_P, ROWS, ROWS), 0,
                     {"\"name\", count(\"p\".\"id\") FROM", "HAVING count(\"p\".\"id\") > 1"}},
        // Over members of its own per the groups of keys: apart in an item, the groups still the statement's.
        WritingCase {"members_per_group_in_an_item",
                     Root(std::string(RATINGS) + "[1,knows,p]", "", P, "[1,knows,p]"), Line(RATINGS, ROWS, PER_GROUP),
                     1, {"(SELECT count(\"jv1_per1\".\"score\")", "IS NOT DISTINCT FROM \"jt1\".\"tgt\")", "GROUP BY \"jt1\".\"tgt\""}},
        // Its filters bind a value for its own rows: apart wherever it stands.
        WritingCase {"own_values_per_group",
                     Root(std::string("[1,name,p][7,s,,") + OWN_DAYS + "]", "", "[0,p,Person][0,q,Person]", "[1,name,p]"),
                     Line(OWN_DAYS, PER_GROUP, PER_GROUP), 1,
                     {"(SELECT sum(\"jt1_per1\".\"day\")", "IS NOT DISTINCT FROM \"p\".\"name\") AS \"s\"", "GROUP BY \"p\".\"name\""}},
        // Per keys other than the query's: a value of a sub-query of its own, beside the statement's groups.
        WritingCase {"per_keys_of_its_own",
                     Root(std::string("[1,name,p][1,age,p]") + COUNT_Q_PER_NAME, OLDER_Q, QP, "[1,name,p][1,age,p]"),
                     Line(COUNT_Q_PER_NAME, "a value per keys of its own", "a value per keys of its own"), 1,
                     {"\"p_per1\".\"name\" IS NOT DISTINCT FROM \"p\".\"name\")", "GROUP BY \"p\".\"name\", \"p\".\"age\""}},
        // One value over all the query's rows beside its groups: written once those rows are known.
        WritingCase {"an_isolated_scalar",
                     Root(std::string("[1,name,p][7,t,,") + SUM_AGE + "]", "", P, "[1,name,p]"),
                     Line(SUM_AGE, "an isolated scalar value", "an isolated scalar value"), 1,
                     {"(SELECT sum(\"p\".\"age\") FROM \"person\" AS \"p\") AS \"t\"", "GROUP BY \"p\".\"name\""}},
        // Over the rows of an embedded query, beside an aggregate of the query's own rows.
        WritingCase {"over_an_embedded_query",
                     Root(std::string("[1,name,p][7,n,,") + COUNT_NAMES + "][6,count,,[0,p,Person]]", "", P,
                          "[1,name,p]"),
                     Line(COUNT_NAMES, "over an embedded query", "over an embedded query") +
                         Line("[6,count,,[0,p,Person]]", ROWS, ROWS),
                     2, {"(SELECT count(*) FROM (SELECT \"q\".\"name\"", "AS \"n\", count(\"p\".\"id\") FROM"}}),
    [](const ::testing::TestParamInfo<WritingCase> &info) { return std::string(info.param.name); });

} // namespace
