// The columns each table of a hierarchy's union selects where what the query reads of the variable is not
// plain from its text: the variable an existence test counts, the rows of an aggregate's own over its keys'
// own sources or over all the query's rows, and the rows a total in a condition ranges over, written before
// the parts of the query that read the key. The answers of these shapes are checked against hand SQL in
// tests/query/test_union_columns_answers.py.

#include "catalog.hpp"
#include "compiler.hpp"
#include "plan_passes.hpp"
#include "query_trees.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace sovra;

namespace {

void RegisterItems(Catalog &catalog) {
	catalog.RegisterConcept("Maker", "maker", "id", "");
	catalog.RegisterConcept("Item", "item", "id", "");
	catalog.RegisterConcept("Gadget", "gadget", "id", "Item");
	for (auto concept_name : {"Item", "Gadget"}) {
		catalog.RegisterProperty(concept_name, "label", "label");
		catalog.RegisterProperty(concept_name, "size", "size");
	}
	catalog.RegisterRelationship("Item", "maker", "Maker", "FK:maker_id");
	catalog.RegisterRelationship("Item", "likes", "Maker", "JT:likes:src:tgt");
}

// The tables are proven to hold no key twice: each branch reads only what the query reads.
CompileOptions Disjoint() {
	CompileOptions options;
	options.verify_disjoint_tables = [](const std::vector<CompileOptions::KeyedTable> &) { return true; };
	return options;
}

struct UnionReadsCase {
	const char *name;
	std::string tree;
	std::string decided;  // per union of the statement, by its alias
};

class UnionReadsOfAHierarchy : public ::testing::TestWithParam<UnionReadsCase> {};

TEST_P(UnionReadsOfAHierarchy, SelectWhatTheQueryReads) {
	Catalog catalog;
	RegisterItems(catalog);
	EXPECT_EQ(plan::PrintBranchColumns(*ReadTree(GetParam().tree), catalog.Snapshot(), Disjoint()), GetParam().decided);
}

INSTANTIATE_TEST_SUITE_P(
    Places, UnionReadsOfAHierarchy,
    ::testing::Values(
        // count(w).where(w.size > v.size) == 0, written NOT EXISTS: the test asks only whether a row is there,
        // so the counted variable reads its size alone.
        UnionReadsCase {"an_existence_tests_counted_variable",
                        "[9,,,[10,,,[1,id,v]][11,,,[2,%3D,count,[6,count,,[0,w,Item][11,,,[2,%3E,,[1,size,w][1,size,v]]]]"
                        "[5,,0]]][12,,,][13,,,[0,w,Item][0,v,Item]][15,,,]]",
                        "v reads key size\nquery reads key columns size\nbranch Item item key id size\n"
                        "branch Gadget gadget key id size\n"
                        "w reads size\nquery reads columns size\nbranch Item item size\n"
                        "branch Gadget gadget size\n"},
        // where(v.label < 'r').select(v.id, count(v.likes).per(v.id)): the count's rows are its key's own,
        // which hold none of the query's filters.
        UnionReadsCase {"rows_over_their_keys_own_sources",
                        "[9,,,[10,,,[1,id,v][6,count,,[1,likes,v][12,,,[1,id,v]]]][11,,,[2,%3C,,[1,label,v]"
                        "[5,,%27r%27]]][12,,,[1,id,v]][13,,,[0,v,Item]][15,,,]]",
                        "v reads key label\nquery reads key columns id label\nbranch Item item key id label\n"
                        "branch Gadget gadget key id label\n"
                        "v_per1 reads key\nquery reads key\nbranch Item item key id\nbranch Gadget gadget key id\n"},
        // where(count(k).where(v.maker == k) != 0).select(v.size, count(v).per(v.size)): the condition's total
        // over all of the query's rows reads the maker of rows of its own, correlated on nothing; the query's
        // own rows read the size and, for its count, the key.
        UnionReadsCase {"an_aggregates_own_rows",
                        "[9,,,[10,,,[1,size,v][6,count,,[0,v,Item][12,,,[1,size,v]]]][11,,,[2,%21%3D,count,"
                        "[6,count,,[0,k,Maker][11,,,[2,%3D,,[1,maker,v][0,k,Maker]]][5,sovra_scalar_agg,true]][5,,0]]]"
                        "[12,,,[1,size,v]][13,,,[0,k,Maker][0,v,Item]][15,,,]]",
                        "v reads key size\nquery reads key columns size\n"
                        "branch Item item key id size\nbranch Gadget gadget key id size\n"
                        "v_per1 reads maker_id\nquery reads columns maker_id\nbranch Item item maker_id\n"
                        "branch Gadget gadget maker_id\n"}),
    [](const ::testing::TestParamInfo<UnionReadsCase> &info) { return std::string(info.param.name); });

// ((count(v) < 6) & (v.size == 0)) | (count(v).per(v.label) == 2), selecting v.label and v.size: the rows the
// total ranges over are written before the window that reads the key, and they are the query's own rows,
// key and all (without it the total would count the outer row's key, which DuckDB refuses).
TEST(UnionReadsOfAHierarchy, RowsOfATotalInAConditionAreTheQuerysRows) {
	Catalog catalog;
	RegisterItems(catalog);
	std::string tree = "[9,,,[10,,,[1,label,v][1,size,v]][11,,,[4,%7C,,[3,%26,,[2,%3C,,[6,count,,[0,v,Item]"
	                   "[5,sovra_scalar_agg,true]][5,,6]][2,%3D,,[1,size,v][5,,0]]][2,%3D,,[6,count,,[0,v,Item][12,,,"
	                   "[1,label,v]]][5,,2]]]][12,,,[1,label,v]][13,,,[0,v,Item]][15,,,]]";
	std::string sql = CompileQuery(tree, catalog.Snapshot(), Disjoint()).sql;
	const std::string rows = "(SELECT \"id\" AS \"id\", \"label\", \"size\" FROM \"item\" UNION ALL SELECT \"id\" AS "
	                         "\"id\", \"label\", \"size\" FROM \"gadget\") AS \"v\"";
	size_t first = sql.find(rows);
	ASSERT_NE(first, std::string::npos) << sql;
	EXPECT_NE(sql.find(rows, first + rows.size()), std::string::npos) << sql;
	EXPECT_NE(sql.find("(SELECT count(\"v\".\"id\") FROM " + rows + ")"), std::string::npos) << sql;
}

// The rows a scalar total ranges over are the query's rows, each union selecting only what the total and the
// query's conditions read (and a key a join of those rows reads): not the columns the items alone read.
INSTANTIATE_TEST_SUITE_P(
    TotalsOverAllRows, UnionReadsOfAHierarchy,
    ::testing::Values(
        // select(v.label, count(v).per(v.label), count(v)): the total counts keys.
        UnionReadsCase {"a_total_beside_groups",
                        "[9,,,[10,,,[1,label,v][6,count,,[0,v,Item][12,,,[1,label,v]]][6,count,,[0,v,Item]"
                        "[5,sovra_scalar_agg,true]]][11,,,][12,,,[1,label,v]][13,,,[0,v,Item]][15,,,]]",
                        "v reads key label\nquery reads key columns label\nbranch Item item key id label\n"
                        "branch Gadget gadget key id label\n"
                        "v under total 0 reads key\nquery reads key\nbranch Item item key id\nbranch Gadget gadget key id\n"},
        // The same total with a filter of its own, count(v).where(v.size > 0): keys and sizes.
        UnionReadsCase {"a_total_with_a_filter_of_its_own",
                        "[9,,,[10,,,[1,label,v][6,count,,[0,v,Item][12,,,[1,label,v]]][6,count,,[0,v,Item]"
                        "[11,,,[2,%3E,,[1,size,v][5,,0]]][5,sovra_scalar_agg,true]]][11,,,][12,,,[1,label,v]]"
                        "[13,,,[0,v,Item]][15,,,]]",
                        "v reads key label size\nquery reads key columns label size\n"
                        "branch Item item key id label size\nbranch Gadget gadget key id label size\n"
                        "v under total 0 reads key size\nquery reads key columns size\nbranch Item item key id size\n"
                        "branch Gadget gadget key id size\n"},
        // where(v.size > avg(v.size)).select(v.label, count(v).per(v.label)): the average reads sizes alone.
        UnionReadsCase {"a_conditions_total",
                        "[9,,,[10,,,[1,label,v][6,count,,[0,v,Item][12,,,[1,label,v]]]][11,,,[2,%3E,,[1,size,v]"
                        "[6,avg,,[1,size,v][5,sovra_scalar_agg,true]]]][12,,,[1,label,v]][13,,,[0,v,Item]][15,,,]]",
                        "v reads key label size\nquery reads key columns label size\n"
                        "branch Item item key id label size\nbranch Gadget gadget key id label size\n"
                        "v under total 0 reads size\nquery reads columns size\nbranch Item item size\n"
                        "branch Gadget gadget size\n"},
        // where(v.maker == k, k.id != 9).select(k.id, count(v).per(k), max(v.size)): the total's rows
        // keep the query's join on the maker.
        UnionReadsCase {"a_total_over_joined_rows",
                        "[9,,,[10,,,[1,id,k][6,count,,[0,v,Item][12,,,[0,k,Maker]]][6,max,,[1,size,v]"
                        "[5,sovra_scalar_agg,true]]][11,,,[2,%3D,,[1,maker,v][0,k,Maker]][2,%21%3D,,[1,id,k][5,,9]]]"
                        "[12,,,[0,k,Maker]][13,,,[0,v,Item][0,k,Maker]][15,,,]]",
                        "v reads key maker_id size\nquery reads key columns maker_id size\n"
                        "branch Item item key id maker_id size\nbranch Gadget gadget key id maker_id size\n"
                        "v under total 0 reads maker_id size\nquery reads columns maker_id size\n"
                        "branch Item item maker_id size\nbranch Gadget gadget maker_id size\n"}),
    [](const ::testing::TestParamInfo<UnionReadsCase> &info) { return std::string(info.param.name); });

// A variable of one table under a parent takes the parent's columns it reads from the identity's other tables.
// The rows of a total over a column of its own take none, and join none of those tables:
// select(p.label, count(p).per(p.label), avg(p.volts)).
TEST(UnionReadsOfAHierarchy, RowsOfATotalTakeFromTheParentOnlyWhatTheTotalReads) {
	Catalog catalog;
	RegisterItems(catalog);
	catalog.RegisterConcept("Part", "part", "id", "Item");
	catalog.RegisterProperty("Part", "volts", "volts");
	std::string tree = "[9,,,[10,,,[1,label,p][6,count,,[0,p,Part][12,,,[1,label,p]]][6,avg,,[1,volts,p]"
	                   "[5,sovra_scalar_agg,true]]][11,,,][12,,,[1,label,p]][13,,,[0,p,Part]][15,,,]]";
	std::string sql = CompileQuery(tree, catalog.Snapshot(), Disjoint()).sql;
	EXPECT_NE(sql.find("FROM (SELECT \"__sovra_rows\".* REPLACE (coalesce(\"__sovra_rows\".\"label\", "
	                   "\"__sovra_above_0\".\"label\", \"__sovra_above_1\".\"label\") AS \"label\") FROM \"part\""),
	          std::string::npos)
	    << sql;
	EXPECT_NE(sql.find("(SELECT avg(\"p\".\"volts\") FROM \"part\" AS \"p\")"), std::string::npos) << sql;
}

}  // namespace
