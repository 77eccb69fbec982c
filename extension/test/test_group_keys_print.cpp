// The plan's prints where their spelling is what a test reads: one table of queries per print, each with the
// whole text its compile's decisions print.
#include "ast.hpp"
#include "catalog.hpp"
#include "catalog_fixture.hpp"
#include "compiler.hpp"
#include "plan_passes.hpp"

#include <gtest/gtest.h>

#include <string>

using namespace sovra;

namespace {

struct Model {
	Catalog catalog;
	Model() {
		catalog_fixture::Add(catalog, {"Person", "Company", "Order", "Person.name", "Person.age", "Company.title",
		                               "Order.amount", "Person.employer", "Order.customer"});
	}
};

struct PrintCase {
	const char *name;
	std::string query;
	std::string printed;
};

// The orders of each person p, the company p works for joined by its key column.
// A condition of its own among the filters (`condition`) and its sort keys (`options`, the node 16) when given.
std::string PerPerson(const std::string &items, const std::string &grouping, const std::string &condition = "",
                      const std::string &options = "") {
	return "[9,,,[10,,," + items + "][11,,,[2,%3D%3D,,[1,customer,o][0,p,Person]][2,%3D%3D,,[1,employer,p][0,c,"
	       "Company]]" + condition + "][12" + grouping + "][13,,,[0,o,Order][0,p,Person][0,c,Company]][15,,,]" +
	       options + "]";
}

const std::string SUM = "[6,sum,,[1,amount,o]]";

class GroupKeysPrint : public ::testing::TestWithParam<PrintCase> {};

TEST_P(GroupKeysPrint, NamesTheKeysItemsAndValuesOnePerGroup) {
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
        PrintCase {"no_keys", PerPerson("[1,name,p][6,count,,[0,o,Order]]", ",,,"), ""},
        // An item reading what the key reads, or what an item before it reads, is grouped already.
        PrintCase {"items_grouped_already", PerPerson("[0,p,Person][1,name,p][7,n,,[1,name,p]]" + SUM, ",,,[0,p,Person]"),
                   "key [0,p,Person]\nitem [0,p,Person] grouped already\nitem [1,name,p]\n"
                   "item [7,n,,[1,name,p]] grouped already\n"},
        // A sort key and a condition on the groups reading members of the grouped person: values of the groups
        // (the sort keys first), each taken once, after the items; what the condition's aggregate reads is none.
        PrintCase {"values_of_conditions_and_sort_keys",
                   PerPerson("[1,name,p]" + SUM, ",,,[0,p,Person]", "[2,%3E,,[2,%2B,,[1,age,p]" + SUM + "][1,name,p]]",
                             "[16,,,[6,sort_key_DESC,,[1,age,p]]]"),
                   "key [0,p,Person]\nitem [1,name,p]\nvalue [1,age,p]\nvalue [1,name,p] grouped already\n"
                   "value [1,age,p] grouped already\n"},
        // Under rollup the conditions read no values of the groups.
        PrintCase {"no_values_under_rollup",
                   PerPerson("[1,name,p]" + SUM, ",rollup,,[1,name,p]", "[2,%3E,,[1,age,p][5,,1]]"),
                   "key [1,name,p]\n"},
        // A window over the groups ranking them by a member of the grouped person: a value of the groups, taken
        // once; a member read again is grouped already.
        PrintCase {"window_values",
                   PerPerson("[1,name,p]" + SUM + "[6,rank,,[12,,][6,sort_keys,,[6,sort_key_DESC,,[1,age,p]]]]"
                             "[6,rank,,[12,,][6,sort_keys,,[6,sort_key_ASC,,[1,age,p]]]]",
                             ",,,[0,p,Person]"),
                   "key [0,p,Person]\nitem [1,name,p]\nwindow value [1,age,p]\nwindow value [1,age,p] grouped already\n"},
        // One reading an item of the groups reads no more.
        PrintCase {"window_over_an_item",
                   PerPerson("[1,name,p]" + SUM + "[6,rank,,[12,,][6,sort_keys,,[6,sort_key_DESC,,[1,name,p]]]]",
                             ",,,[0,p,Person]"),
                   "key [0,p,Person]\nitem [1,name,p]\n"},
        // A total per keys of its own beside the groups of the companies is a value per person in each group:
        // the groups are per the person too.
        PrintCase {"correlated_on_keys_of_its_own",
                   PerPerson("[0,c,Company][6,sum,,[1,amount,o][12,,,[0,p,Person]]]", ",,,[0,c,Company]"),
                   "key [0,c,Company]\nitem [0,c,Company] grouped already\ncorrelated [0,p,Person]\n"},
        // Its keys among the query's, in another order, group nothing more: each total's key is one of them.
        PrintCase {"correlated_on_a_key_of_the_groups",
                   PerPerson("[0,p,Person][6,sum,,[1,amount,o][12,,,[0,c,Company]]]"
                             "[6,max,,[1,amount,o][12,,,[0,c,Company]]]",
                             ",,,[0,p,Person][0,c,Company]"),
                   "key [0,p,Person]\nkey [0,c,Company]\nitem [0,p,Person] grouped already\n"
                   "correlated [0,c,Company] grouped already\ncorrelated [0,c,Company] grouped already\n"},
        // A condition on each row (the count per person against a constant) reads each row's own person: the
        // groups take nothing of it.
        PrintCase {"a_condition_on_each_row_correlates_nothing",
                   PerPerson("[0,c,Company]" + SUM, ",,,[0,c,Company]",
                             "[2,%3E,,[6,count,,[0,o,Order][12,,,[0,p,Person]]][5,,1]]"),
                   "key [0,c,Company]\nitem [0,c,Company] grouped already\n"},
        // One on the groups (against their count of persons) reads the key per group, as an item does.
        PrintCase {"correlated_in_a_condition_on_the_groups",
                   PerPerson("[0,c,Company]" + SUM, ",,,[0,c,Company]",
                             "[2,%3E,,[6,count,,[0,o,Order][12,,,[0,p,Person]]][6,count,,[0,p,Person]]]"),
                   "key [0,c,Company]\nitem [0,c,Company] grouped already\ncorrelated [0,p,Person]\n"}),
    [](const ::testing::TestParamInfo<PrintCase> &info) { return std::string(info.param.name); });

} // namespace
