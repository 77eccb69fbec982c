// The binder's record of the fields that identify a variable's rows, and the per() keys decided on it: a
// variable of a concept of one identity field and of two, bound as each kind of source.
#include "ast.hpp"
#include "bound_plan.hpp"
#include "catalog.hpp"
#include "catalog_fixture.hpp"
#include "compiler.hpp"
#include "plan_passes.hpp"
#include "query_trees.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace sovra;

namespace {

struct Model {
	Catalog catalog;
	Model() {
		catalog_fixture::AddIdentities(catalog, {"Order.customer"});
		catalog.RegisterConcept("Desk", "desk", "site,number", "Slot");
		catalog.RegisterRelationship("Order", "slot", "Slot", "JT:order_slot:src:tgt");
	}
};

using query_trees::Root;

struct IdentityCase {
	const char *name;
	std::string tree;
	std::string alias;
	plan::SourceKind source;
	std::string key;
	std::vector<std::string> identity;
};

class BoundIdentity : public ::testing::TestWithParam<IdentityCase> {};

TEST_P(BoundIdentity, RecordsEveryField) {
	const IdentityCase &c = GetParam();
	Model m;
	AstNodePtr root = ReadTree(c.tree);
	plan::BoundPlan plan = plan::Bind(*root, m.catalog.Snapshot());
	const plan::Variable *found = nullptr;
	for (auto &var : plan.variables) {
		if (var.alias == c.alias) {
			found = &var;
		}
	}
	ASSERT_NE(found, nullptr) << plan.Print();
	EXPECT_EQ(found->source, c.source) << plan.Print();
	EXPECT_EQ(found->key, c.key);
	EXPECT_EQ(found->identity, c.identity);
	// Each field identifies the rows with the others; a field alone only where it is the whole identity.
	for (auto &field : c.identity) {
		EXPECT_TRUE(found->IdentifiedBy(field)) << field;
		EXPECT_EQ(found->IdentifiedByAlone(field), c.identity.size() == 1) << field;
	}
	EXPECT_FALSE(found->IdentifiedBy("label"));
}

INSTANTIATE_TEST_SUITE_P(
    Sources, BoundIdentity,
    ::testing::Values(
        IdentityCase {"one_field", Root("[1,name,p]", "", "[0,p,Person]"), "p", plan::SourceKind::HIERARCHY, "id",
                      {"id"}},
        IdentityCase {"one_field_not_named_id", Root("[0,o,Order]", "", "[0,o,Order]"), "o",
                      plan::SourceKind::CONCEPT, "order_no", {"order_no"}},
        IdentityCase {"subtype_of_one_field", Root("[0,e,Employee]", "", "[0,e,Employee]"), "e",
                      plan::SourceKind::CONCEPT, "id", {"id"}},
        // Two fields read together as the identity text "id": the record keeps both, in their order.
        IdentityCase {"two_fields", Root("[1,label,s]", "", "[0,s,Slot]"), "s", plan::SourceKind::HIERARCHY, "id",
                      {"site", "number"}},
        IdentityCase {"subtype_of_two_fields", Root("[0,d,Desk]", "", "[0,d,Desk]"), "d",
                      plan::SourceKind::CONCEPT, "id", {"site", "number"}},
        IdentityCase {"two_fields_reached_by_a_path", Root("[1,label,s]", "", "[0,o,Order][0,s,Slot[1,slot,o]]"),
                      "s", plan::SourceKind::HIERARCHY, "id", {"site", "number"}},
        IdentityCase {"one_field_reached_by_a_path", Root("[1,name,c]", "", "[0,o,Order][0,c,Person[1,customer,o]]"),
                      "c", plan::SourceKind::HIERARCHY, "id", {"id"}},
        IdentityCase {"two_fields_of_derived_rows", Root("[0,q,Pair]", "", "[0,q,Pair]"), "q",
                      plan::SourceKind::DERIVED, "id", {"left_id", "right_id"}},
        // A variable only a count compared with zero mentions is bound in the test's scope, with its fields.
        IdentityCase {"two_fields_in_an_existence_test",
                      Root("[1,name,p]", "[2,>,,[6,count,,[0,s,Slot]][3,,0]]", "[0,p,Person][0,s,Slot]"), "s",
                      plan::SourceKind::HIERARCHY, "id", {"site", "number"}},
        // No concept, no identity.
        IdentityCase {"value",
                      Root("[0,v,Primitive]", "[2,==,,[0,v,Primitive][1,name,p]]", "[0,p,Person][0,v,Primitive]"), "v",
                      plan::SourceKind::PRIMITIVE, "", {}},
        IdentityCase {"table_by_name", Root("[1,x,t]", "", "[0,t,t]"), "t", plan::SourceKind::TABLE, "", {}}),
    [](const ::testing::TestParamInfo<IdentityCase> &info) { return std::string(info.param.name); });

// per() keys naming every identity field of a variable are the variable; any other set of keys stays as written.
struct KeysCase {
	const char *name;
	std::string tree;
	std::string grouping;  // the query's grouping after the rewrite
};

class IdentityKeys : public ::testing::TestWithParam<KeysCase> {};

TEST_P(IdentityKeys, DecidedOnTheRecord) {
	Model m;
	AstNodePtr root = ReadTree(GetParam().tree);
	plan::ApplyIdentityKeys(*root, m.catalog.Snapshot(), CompileOptions());
	const AstNode *grouping = root->FindChild(NodeCode::GROUPING);
	ASSERT_NE(grouping, nullptr);
	EXPECT_EQ(DumpTree(*grouping), GetParam().grouping);
}

INSTANTIATE_TEST_SUITE_P(
    Groupings, IdentityKeys,
    ::testing::Values(
        KeysCase {"one_field", Root("[1,name,p]", "", "[0,p,Person]", "[1,id,p]"), "[12,,,[0,p,Person]]"},
        KeysCase {"one_field_twice", Root("[1,name,p]", "", "[0,p,Person]", "[1,id,p][1,id,p]"),
                  "[12,,,[0,p,Person][0,p,Person]]"},
        KeysCase {"one_field_not_named_id", Root("[0,o,Order]", "", "[0,o,Order]", "[1,order_no,o]"),
                  "[12,,,[0,o,Order]]"},
        KeysCase {"both_fields", Root("[1,label,s]", "", "[0,s,Slot]", "[1,site,s][1,number,s]"),
                  "[12,,,[0,s,Slot]]"},
        KeysCase {"both_fields_apart", Root("[1,label,s]", "", "[0,s,Slot]", "[1,number,s][1,label,s][1,site,s]"),
                  "[12,,,[0,s,Slot][1,label,s]]"},
        KeysCase {"one_of_two_fields", Root("[1,label,s]", "", "[0,s,Slot]", "[1,site,s]"), "[12,,,[1,site,s]]"},
        KeysCase {"not_an_identity_field", Root("[1,name,p]", "", "[0,p,Person]", "[1,name,p]"),
                  "[12,,,[1,name,p]]"},
        // A variable reached by a path is keyed by its path's rows.
        KeysCase {"reached_by_a_path",
                  Root("[1,label,s]", "", "[0,o,Order][0,s,Slot[1,slot,o]]", "[1,site,s][1,number,s]"),
                  "[12,,,[1,site,s][1,number,s]]"},
        KeysCase {"table_by_name", Root("[1,id,t]", "", "[0,t,t]", "[1,id,t]"), "[12,,,[1,id,t]]"},
        // A source the binder refuses leaves the keys as written, for the compile to refuse.
        KeysCase {"unregistered_concept", Root("[1,id,u]", "", "[0,u,Unknown]", "[1,id,u]"), "[12,,,[1,id,u]]"}),
    [](const ::testing::TestParamInfo<KeysCase> &info) { return std::string(info.param.name); });

} // namespace
