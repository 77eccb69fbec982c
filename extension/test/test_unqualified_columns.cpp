// A plain query of one table writes its conditions and named projections without the table's alias; any
// other shape (a second source, a sub-query, a lambda, a member with rows of its own, grouping, a sort key)
// keeps every column qualified, and a projection without a name of its own keeps its qualified text.
#include "catalog.hpp"
#include "catalog_fixture.hpp"
#include "compiler.hpp"
#include "query_trees.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace sovra;

namespace {

struct Model {
	Catalog catalog;
	Model() {
		catalog_fixture::AddPeopleAndCompanies(catalog, {"fk:knows.src", "fk:knows.tgt"});
		catalog.RegisterProperty("Person", "tags", "tags");
		catalog.RegisterConcept("Site", "site", "id", "");
		catalog.RegisterConcept("Depot", "depot", "id", "Site");
		catalog.RegisterProperty("Site", "city", "city");
		catalog.RegisterProperty("Depot", "dock", "dock");
	}
};

struct StatementCase {
	const char *name;
	std::string projections;
	std::string filters;
	std::string sources;
	std::string tail;  // the nodes after the query's parts (its options)
	std::string sql;
};

class UnqualifiedColumns : public ::testing::TestWithParam<StatementCase> {};

TEST_P(UnqualifiedColumns, WhereOneTableIsRead) {
	Model m;
	const StatementCase &c = GetParam();
	std::string tree = query_trees::Root(c.projections, c.filters, c.sources, "", c.tail);
	CompileOptions options;
	options.verify_concept_reference = [](const std::string &, const std::string &,
	                                      const std::vector<CompileOptions::KeyedTable> &, bool) {
		return true;  // every employer is stored
	};
	options.known_foreign_key = [](const std::string &, const std::string &, const std::string &,
	                               const std::string &) { return true; };  // and every end of a pair
	EXPECT_EQ(CompileQuery(tree, m.catalog.Snapshot(), options).sql, c.sql);
}

const char PERSON[] = "[0,p,Person]";
const char OLDER[] = "[2,%3E,,[1,age,p][5,,30]]";

INSTANTIATE_TEST_SUITE_P(
    Statements, UnqualifiedColumns,
    ::testing::Values(
        StatementCase {"look_up", "[1,name,p]", "[2,%3D%3D,,[1,id,p][5,,7]]", PERSON, "",
                       "SELECT \"name\" AS \"name\" FROM \"person\" AS \"p\" WHERE \"id\" = 7"},
        // A projection named by DuckDB after its text keeps the qualified text.
        StatementCase {"unnamed_projection", "[1,name,p][2,%2B,,[1,age,p][5,,1]]", OLDER, PERSON, "",
                       "SELECT \"name\" AS \"name\", \"p\".\"age\" + 1 FROM \"person\" AS \"p\" WHERE \"age\" > 30"},
        // Totals alone group nothing.
        StatementCase {"totals", "[7,total,,[6,sum,,[1,age,p]]]", OLDER, PERSON, "",
                       "SELECT sum(\"age\") AS \"total\" FROM \"person\" AS \"p\" WHERE \"age\" > 30"},
        // The company's join removed: its key is the person's key column.
        StatementCase {"removed_join", "[1,name,p][7,c,,[0,c,Company]]", "", "[0,p,Person][0,c,Company,[1,employer,p]]", "",
                       "SELECT \"name\" AS \"name\", \"employer_id\" AS \"c\" FROM \"person\" AS \"p\" WHERE "
                       "\"employer_id\" IS NOT NULL"},
        // Both people's joins removed: the bridge's pairs are the one source.
        StatementCase {"bridge_pairs", "[7,a,,[0,a,Person]][7,b,,[0,b,Person]]", "[14,knows,a,[5,,b]]",
                       "[0,a,Person][0,b,Person]", "",
                       "SELECT \"src\" AS \"a\", \"tgt\" AS \"b\" FROM \"knows\" AS \"jt1\" WHERE \"src\" IS NOT NULL AND "
                       "\"tgt\" IS NOT NULL"},
        // A subtype's rows: its own columns as they stand; a column its parent's table holds as well is read
        // from there too.
        StatementCase {"subtype_rows", "[1,dock,d]", "[2,%3E,,[1,dock,d][5,,2]]", "[0,d,Depot]", "",
                       "SELECT \"dock\" AS \"dock\" FROM \"depot\" AS \"d\" WHERE \"dock\" > 2"},
        StatementCase {"subtype_rows_and_the_parent_table", "[1,city,d]", "", "[0,d,Depot]", "",
                       "SELECT \"d\".\"city\" AS \"city\" FROM (SELECT \"__sovra_rows\".* REPLACE "
                       "(coalesce(\"__sovra_rows\".\"city\", \"__sovra_above_0\".\"city\") AS \"city\") FROM \"depot\" AS "
                       "\"__sovra_rows\" LEFT JOIN \"site\" AS \"__sovra_above_0\" ON \"__sovra_above_0\".\"id\" = "
                       "\"__sovra_rows\".\"id\") AS \"d\""},
        // Two sources.
        StatementCase {"two_sources", "[1,name,p][1,title,c]", "", "[0,p,Person][0,c,Company,[1,employer,p]]", "",
                       "SELECT \"p\".\"name\" AS \"name\", \"c\".\"title\" AS \"title\" FROM \"person\" AS \"p\" CROSS "
                       "JOIN \"company\" AS \"c\" WHERE \"p\".\"employer_id\" = \"c\".\"id\""},
        // A sub-query in a condition: the name inside might be the inner source's.
        StatementCase {"sub_query", "[1,name,p]",
                       "[2,%3D,,[1,age,p][9,,,[10,,,[6,max,,[1,age,q]]][11,,][12,,][13,,,[0,q,Person]][15,,]]]", PERSON,
                       "",
                       "SELECT \"p\".\"name\" AS \"name\" FROM \"person\" AS \"p\" WHERE \"p\".\"age\" = (SELECT "
                       "max(\"q\".\"age\") FROM \"person\" AS \"q\")"},
        // A lambda: a name in its body is its parameter.
        StatementCase {"lambda", "[7,t,,[6,list_filter,,[1,tags,p][5,,'x -> x > 1']]]", "", PERSON, "",
                       "SELECT list_filter(\"p\".\"tags\", lambda __sovra_l0: __sovra_l0 > 1) AS \"t\" FROM "
                       "\"person\" AS \"p\""},
        // A member with rows of its own joins them.
        StatementCase {"member_rows", "[1,name,p][7,k,,[1,knows,p]]", "", PERSON, "",
                       "SELECT \"p\".\"name\" AS \"name\", \"jt1\".\"tgt\" AS \"k\" FROM \"person\" AS \"p\" CROSS JOIN "
                       "\"knows\" AS \"jt1\" WHERE \"jt1\".\"src\" = \"p\".\"id\" AND \"jt1\".\"tgt\" IS NOT NULL"},
        // A sort key might name a selected item.
        StatementCase {"sort_key", "[1,name,p]", OLDER, PERSON, "[16,,,[6,sort_key_ASC,,[1,age,p]]]",
                       "SELECT \"p\".\"name\" AS \"name\" FROM \"person\" AS \"p\" WHERE \"p\".\"age\" > 30 ORDER BY "
                       "\"p\".\"age\" ASC NULLS LAST"},
        // A plain projection beside a total is a grouping key.
        StatementCase {"grouped", "[1,name,p][7,n,,[6,count,,[0,p,Person]]]", "", PERSON, "",
                       "SELECT \"p\".\"name\" AS \"name\", count(\"p\".\"id\") AS \"n\" FROM \"person\" AS \"p\" GROUP "
                       "BY \"p\".\"name\""}),
    [](const ::testing::TestParamInfo<StatementCase> &info) { return std::string(info.param.name); });

} // namespace
