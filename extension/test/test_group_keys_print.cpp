// The plan's prints where their spelling is what a test reads: one table of queries per print, each with the
// whole text its compile's decisions print.
#include "ast.hpp"
#include "catalog.hpp"
#include "compiler.hpp"
#include "plan_passes.hpp"

#include <gtest/gtest.h>

#include <string>

using namespace sovra;

namespace {

struct Model {
	Catalog catalog;
	Model() {
		catalog.RegisterConcept("Person", "person", "id", "");
		catalog.RegisterConcept("Company", "company", "id", "");
		catalog.RegisterConcept("Order", "orders", "order_no", "");
		catalog.RegisterProperty("Person", "name", "name");
		catalog.RegisterProperty("Person", "age", "age");
		catalog.RegisterProperty("Company", "title", "title");
		catalog.RegisterProperty("Order", "amount", "amount");
		catalog.RegisterRelationship("Person", "employer", "Company", "FK:employer_id");
		catalog.RegisterRelationship("Order", "customer", "Person", "FK:customer_id");
	}
};

struct PrintCase {
	const char *name;
	std::string query;
	std::string printed;
};

// The orders of each person p, the company p works for joined by its key column.
std::string PerPerson(const std::string &items, const std::string &grouping) {
	return "[9,,,[10,,," + items + "][11,,,[2,%3D%3D,,[1,customer,o][0,p,Person]][2,%3D%3D,,[1,employer,p][0,c,"
	       "Company]]][12" + grouping + "][13,,,[0,o,Order][0,p,Person][0,c,Company]][15,,,]]";
}

class GroupKeysPrint : public ::testing::TestWithParam<PrintCase> {};

TEST_P(GroupKeysPrint, NamesTheKeysAndTheItemsOnePerGroup) {
	Model m;
	AstNodePtr root = ReadTree(GetParam().query);
	EXPECT_EQ(plan::PrintGroupKeys(*root, m.catalog.Snapshot(), CompileOptions()), GetParam().printed);
}

INSTANTIATE_TEST_SUITE_P(
    Queries, GroupKeysPrint,
    ::testing::Values(
        // A named item, an expression over a grouped variable: items; the aggregate and the constant are not.
        PrintCase {"items_of_the_grouped_variables",
                   PerPerson("[7,n,,[1,name,p]][6,upper,,[1,title,c]][6,sum,,[1,amount,o]][7,k,,[5,,1]]",
                             ",,,[0,p,Person]"),
                   "key [0,p,Person]\nitem [7,n,,[1,name,p]]\nitem [6,upper,,[1,title,c]]\n"},
        // An item reading the orders' rows is none, nor one reading a grouped and another variable.
        PrintCase {"items_of_the_rows", PerPerson("[1,amount,o][2,%2B,,[1,age,p][1,amount,o]][6,count,,[0,o,Order]]",
                                                  ",,,[0,p,Person]"),
                   "key [0,p,Person]\n"},
        // A bare literal groups nothing; two keys, in their order.
        PrintCase {"keys_in_order", PerPerson("[1,name,p][6,count,,[0,o,Order]]", ",,,[5,,1][1,age,p][0,c,Company]"),
                   "key [1,age,p]\nkey [0,c,Company]\n"},
        // A rollup's dimensions are its keys.
        PrintCase {"rollup", PerPerson("[1,title,c][1,name,p][6,count,,[0,o,Order]]", ",rollup,,[1,title,c][1,name,p]"),
                   "key [1,title,c]\nkey [1,name,p]\n"},
        // No keys: the plain items group the query as the statement writes it.
        PrintCase {"no_keys", PerPerson("[1,name,p][6,count,,[0,o,Order]]", ",,,"), ""}),
    [](const ::testing::TestParamInfo<PrintCase> &info) { return std::string(info.param.name); });

} // namespace
