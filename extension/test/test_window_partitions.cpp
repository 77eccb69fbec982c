// The keys a window partitions by, decided by the compile writing it before any of its sources is registered:
// inside a sub-query, a key that reads only variables of the enclosing queries is one value for all the
// sub-query's rows, so it is left out; a key reading one of the sub-query's own variables, alone or beside an
// enclosing one, partitions. Each case checks the printed decision and the window the SQL writes.
#include "ast.hpp"
#include "catalog.hpp"
#include "catalog_fixture.hpp"
#include "compiler.hpp"
#include "plan_passes.hpp"
#include "query_trees.hpp"

#include <gtest/gtest.h>

#include <string>

using namespace sovra;
using query_trees::Root;

namespace {

struct Model {
	Catalog catalog;
	Model() {
		catalog_fixture::Add(catalog, {"Person", "Person.name", "Person.age"});
	}
};

struct WindowCase {
	const char *name;
	std::string tree;
	std::string decided;
	std::string window;  // the window as the SQL writes it
};

class WindowPartitions : public ::testing::TestWithParam<WindowCase> {};

TEST_P(WindowPartitions, AreDecidedBeforeTheSourcesAndWrittenAsDecided) {
	Model m;
	const WindowCase &c = GetParam();
	AstNodePtr root = ReadTree(c.tree);
	EXPECT_EQ(plan::PrintWindowPartitions(*root, m.catalog.Snapshot(), CompileOptions()), c.decided);
	std::string sql = CompileQuery(c.tree, m.catalog.Snapshot(), CompileOptions()).sql;
	EXPECT_NE(sql.find(c.window), std::string::npos) << c.window << "\n" << sql;
}

// The rank of each q by age, partitioned by `keys`, in a sub-query of the people p.
std::string RankInASubquery(const std::string &keys) {
	std::string rank = "[6,rank,,[12,,," + keys + "][6,sort_keys,,[6,sort_key_DESC,,[1,age,q]]]]";
	return Root("[1,name,p][7,r,,[9,,,[10,,,[7,r,," + rank + "]][11,,,][12,,,][13,,,[0,q,Person]][15,,,]]]", "",
	            "[0,p,Person]");
}

const char RANK_BY_AGE[] = "rank() OVER (";

INSTANTIATE_TEST_SUITE_P(
    Queries, WindowPartitions,
    ::testing::Values(
        WindowCase {"an_enclosing_key_alone", RankInASubquery("[1,name,p]"),
                    "window rank partitioned by nothing, leaving out [1,name,p]\n",
                    std::string(RANK_BY_AGE) + "ORDER BY \"q\".\"age\" DESC NULLS LAST)"},
        WindowCase {"an_enclosing_key_beside_an_own_one", RankInASubquery("[1,name,p][1,name,q]"),
                    "window rank partitioned by [1,name,q], leaving out [1,name,p]\n",
                    std::string(RANK_BY_AGE) + "PARTITION BY \"q\".\"name\" ORDER BY \"q\".\"age\" DESC NULLS LAST)"},
        // One key reading both: its value differs between the sub-query's rows.
        WindowCase {"a_key_reading_both", RankInASubquery("[2,%2B,,[1,age,p][1,age,q]]"),
                    "window rank partitioned by [2,+,,[1,age,p][1,age,q]]\n",
                    std::string(RANK_BY_AGE) + "PARTITION BY (\"p\".\"age\" + \"q\".\"age\") ORDER BY"},
        // In the query itself every key partitions (its one table read by name).
        WindowCase {"a_key_of_the_query",
                    Root("[1,name,p][7,r,,[6,rank,,[12,,,[1,name,p]][6,sort_keys,,[6,sort_key_DESC,,[1,age,p]]]]]",
                         "", "[0,p,Person]"),
                    "window rank partitioned by [1,name,p]\n",
                    std::string(RANK_BY_AGE) + "PARTITION BY \"name\" ORDER BY \"age\" DESC NULLS LAST)"}),
    [](const ::testing::TestParamInfo<WindowCase> &info) { return std::string(info.param.name); });

} // namespace
