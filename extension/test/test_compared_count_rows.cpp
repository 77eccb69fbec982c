// Whether a count compared with zero tests each row of its query: the items name each variable of the rows as a
// whole, or every identity field of it (as the binder records the fields for the variable's source), so that each
// row is a group of its own.
#include "ast.hpp"
#include "bound_scopes.hpp"
#include "catalog.hpp"
#include "catalog_fixture.hpp"
#include "query_trees.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace sovra;

namespace {

struct Model {
	Catalog catalog;
	Model() {
		catalog_fixture::AddIdentities(catalog);
	}
};

using query_trees::Root;

struct RowsCase {
	const char *name;
	std::string items;
	std::string sources;  // besides the count's own [0,o,Order]
	bool tests_rows;
};

class ComparedCountRows : public ::testing::TestWithParam<RowsCase> {};

TEST_P(ComparedCountRows, DecidedOnTheFields) {
	const RowsCase &c = GetParam();
	Model m;
	AstNodePtr root = ReadTree(Root(c.items, "", c.sources + "[0,o,Order]"));
	CatalogSnapshot snapshot = m.catalog.Snapshot();
	EXPECT_EQ(plan::ComparedCountTestsRows(*root, {"o"}, &snapshot), c.tests_rows);
}

INSTANTIATE_TEST_SUITE_P(
    Items, ComparedCountRows,
    ::testing::Values(
        RowsCase {"the_variable", "[0,p,Person]", "[0,p,Person]", true},
        RowsCase {"its_one_field", "[1,id,p]", "[0,p,Person]", true},
        RowsCase {"its_one_field_named", "[7,key,,[1,id,p]]", "[0,p,Person]", true},
        RowsCase {"field_of_a_subtype", "[1,id,e]", "[0,e,Employee]", true},
        RowsCase {"both_of_two_fields", "[1,number,s][1,site,s]", "[0,s,Slot]", true},
        RowsCase {"fields_of_derived_rows", "[1,left_id,q][1,right_id,q]", "[0,q,Pair]", true},
        RowsCase {"fields_beside_a_constant", "[1,id,p][5,,1]", "[0,p,Person]", true},
        // Two persons of one name are one group of p.name; two slots of one site, one group of s.site.
        RowsCase {"another_member", "[1,name,p]", "[0,p,Person]", false},
        RowsCase {"one_of_two_fields", "[1,site,s]", "[0,s,Slot]", false},
        RowsCase {"fields_and_a_member", "[1,site,s][1,number,s][1,label,s]", "[0,s,Slot]", false},
        // Each variable of the rows among the items.
        RowsCase {"a_variable_left_out", "[1,id,p]", "[0,p,Person][0,r,Person]", false},
        RowsCase {"field_of_no_source", "[1,id,r]", "[0,p,Person]", false},
        // A table read by name has no identity; a source the binder refuses decides nothing.
        RowsCase {"table_by_name", "[1,id,t]", "[0,t,t]", false},
        RowsCase {"unregistered_concept", "[1,id,u]", "[0,u,Unknown]", false}),
    [](const ::testing::TestParamInfo<RowsCase> &info) { return std::string(info.param.name); });

} // namespace
