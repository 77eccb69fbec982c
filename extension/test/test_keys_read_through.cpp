// Whether a value of a query with totals apart is read through a group's keys: one of the keys, or an identity
// field of a key that is a variable, the fields as the binder records them for the variable's source.
#include "ast.hpp"
#include "bound_plan.hpp"
#include "catalog.hpp"
#include "catalog_fixture.hpp"
#include "query_trees.hpp"
#include "totals_apart_parts.hpp"

#include <gtest/gtest.h>

#include <string>

using namespace sovra;

namespace {

struct Model {
	Catalog catalog;
	Model() {
		catalog_fixture::AddIdentities(catalog, {"Order.customer"});
	}
};

using query_trees::Root;

struct ThroughCase {
	const char *name;
	std::string sources;
	std::string keys;   // the group's keys, [12,,,...]
	std::string value;  // the value asked about
	bool read_through;
};

class KeysReadThrough : public ::testing::TestWithParam<ThroughCase> {};

TEST_P(KeysReadThrough, DecidedOnTheRecord) {
	const ThroughCase &c = GetParam();
	Model m;
	AstNodePtr root = ReadTree(Root(c.value, "", c.sources));
	AstNodePtr keys = ReadTree(c.keys);
	AstNodePtr value = ReadTree(c.value);
	CatalogSnapshot snapshot = m.catalog.Snapshot();
	plan::TreePlan tree(*root, snapshot);
	plan::apart::KeysReadThrough read_through(tree);
	EXPECT_EQ(read_through(*value, *keys), c.read_through);
	// Asked again of the plan bound the first time, the answer stands.
	EXPECT_EQ(read_through(*value, *keys), c.read_through);
}

INSTANTIATE_TEST_SUITE_P(
    Shapes, KeysReadThrough,
    ::testing::Values(
        ThroughCase {"the_key_itself", "[0,p,Person]", "[12,,,[1,name,p]]", "[1,name,p]", true},
        ThroughCase {"the_variable_itself", "[0,p,Person]", "[12,,,[0,p,Person]]", "[0,p,Person]", true},
        ThroughCase {"identity_field", "[0,p,Person]", "[12,,,[0,p,Person]]", "[1,id,p]", true},
        ThroughCase {"identity_field_of_a_subtype", "[0,e,Employee]", "[12,,,[0,e,Employee]]", "[1,id,e]", true},
        ThroughCase {"identity_field_not_named_id", "[0,o,Order]", "[12,,,[0,o,Order]]", "[1,order_no,o]", true},
        ThroughCase {"id_beside_an_identity_of_another_name", "[0,o,Order]", "[12,,,[0,o,Order]]", "[1,id,o]",
                     false},
        ThroughCase {"other_member", "[0,p,Person]", "[12,,,[0,p,Person]]", "[1,name,p]", false},
        // Each field of an identity of two is read through the variable.
        ThroughCase {"first_of_two_fields", "[0,s,Slot]", "[12,,,[0,s,Slot]]", "[1,site,s]", true},
        ThroughCase {"second_of_two_fields", "[0,s,Slot]", "[12,,,[0,s,Slot]]", "[1,number,s]", true},
        ThroughCase {"member_beside_two_fields", "[0,s,Slot]", "[12,,,[0,s,Slot]]", "[1,label,s]", false},
        ThroughCase {"field_of_derived_rows", "[0,q,Pair]", "[12,,,[0,q,Pair]]", "[1,left_id,q]", true},
        // A field of a variable that is a key of the group, not of another of the same concept.
        ThroughCase {"field_of_another_variable", "[0,p,Person][0,r,Person]", "[12,,,[0,p,Person]]", "[1,id,r]",
                     false},
        ThroughCase {"field_of_the_second_key", "[0,p,Person][0,s,Slot]", "[12,,,[0,p,Person][0,s,Slot]]",
                     "[1,number,s]", true},
        ThroughCase {"reached_by_a_path", "[0,o,Order][0,c,Person[1,customer,o]]", "[12,,,[0,c,Person]]",
                     "[1,id,c]", true},
        // A table read by name has no identity; a source the binder refuses decides nothing.
        ThroughCase {"table_by_name", "[0,t,t]", "[12,,,[0,t,t]]", "[1,id,t]", false},
        ThroughCase {"unregistered_concept", "[0,u,Unknown]", "[12,,,[0,u,Unknown]]", "[1,id,u]", false}),
    [](const ::testing::TestParamInfo<ThroughCase> &info) { return std::string(info.param.name); });

} // namespace
