// The binder: the bound plan of representative queries in its printed form, and the decisions the
// compiler takes from it (which joins it removes by their keys).
#include "ast.hpp"
#include "bound_plan.hpp"
#include "bound_scopes.hpp"
#include "catalog.hpp"
#include "catalog_fixture.hpp"
#include "compiler.hpp"
#include "plan_passes.hpp"
#include "query_trees.hpp"
#include "rollup_levels.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

using namespace sovra;

namespace {

struct Model {
	Catalog catalog;
	Model() {
		catalog_fixture::AddPeopleAndCompanies(catalog, {"Employee", "Order", "Order.amount", "Order.customer",
		                                                 "Company.staff"});
	}
	std::string Plan(const std::string &text) {
		AstNodePtr root = ReadTree(text);
		return plan::Bind(*root, catalog.Snapshot()).Print();
	}
};

using query_trees::Root;

struct PlanCase {
	const char *name;
	std::string text;
	std::string plan;
};

class BoundPlanShape : public ::testing::TestWithParam<PlanCase> {};

TEST_P(BoundPlanShape, Prints) {
	Model m;
	EXPECT_EQ(m.Plan(GetParam().text), GetParam().plan);
}

INSTANTIATE_TEST_SUITE_P(
    Queries, BoundPlanShape,
    ::testing::Values(
        // A source reached through a key column, read by its key alone; its parent's subtypes make it a union.
        PlanCase {"path_by_key",
                  Root("[7,amount,,[1,amount,o]][7,who,,[0,c,Person]]", "", "[0,o,Order][0,c,Person[1,customer,o]]"),
                  "scope 0 query\n"
                  "  var o concept Order [orders] reads amount,customer_id\n"
                  "  var c hierarchy Person [person,employee] key-only\n"
                  "  join inner fk path customer: o.customer_id = c.id\n"},
        // A call among the filters joins; the same call under not() is a test in a scope of its own.
        PlanCase {"call_and_negated_call",
                  Root("[1,name,p]", "[14,employer,p,[5,,c]][6,NOT,,[14,knows,p,[5,,q]]]",
                       "[0,p,Person][0,c,Company][0,q,Person]"),
                  "scope 0 query\n"
                  "  var p hierarchy Person [person,employee] reads employer_id,name\n"
                  "  var c concept Company [company] key-only\n"
                  "  join inner fk call employer: p.employer_id = c.id\n"
                  "scope 1 not in 0 reads p\n"
                  "  var q hierarchy Person [person,employee] key-only\n"
                  "  join test bridge call knows: p -knows(src,tgt)-> q\n"},
        // A count compared with zero: an existence test over the variables only it mentions.
        PlanCase {"exists_count",
                  Root("[1,title,c]", "[2,%3D%3D,,[6,count,,[0,p,Person][11,,,[14,employer,p,[5,,c]]]][5,,0]]",
                       "[0,c,Company][0,p,Person]"),
                  "scope 0 query\n"
                  "  var c concept Company [company] reads title\n"
                  "scope 1 exists in 0 reads c\n"
                  "  var p hierarchy Person [person,employee] reads employer_id\n"
                  "  join test fk call employer: p.employer_id = c.id\n"
                  "  aggregate count\n"},
        // An embedded query correlated on an outer variable (its key compared, not joined); an aggregate
        // grouped by its own keys.
        PlanCase {"embedded_and_per",
                  Root("[1,name,p][7,n,,[6,count,,[0,o,Order][12,,,[1,age,p]]]]",
                       "[2,%3E,,[9,,,[10,,,[6,max,,[1,amount,x]]][11,,,[2,%3D%3D,,[1,customer,x][0,p,Person]]][13,,,[0,x,"
                       "Order]]][5,,5]]",
                       "[0,p,Person][0,o,Order]"),
                  "scope 0 query\n"
                  "  var p hierarchy Person [person,employee] reads age,name\n"
                  "  var o concept Order [orders] key-only\n"
                  "  aggregate count per [1,age,p]\n"
                  "scope 1 embedded in 0 reads p\n"
                  "  var x concept Order [orders] reads amount,customer_id\n"
                  "  aggregate max\n"},
        // A reverse key read from the parent side, an optional end, a disjunction arm of its own.
        PlanCase {"reverse_key_optional_arm",
                  Root("[1,title,c]", "[14,staff,c,[5,,p]][4,,,[2,%3E,,[1,age,e][5,,3]][2,%3D%3D,,[1,title,c][5,,'x']]]",
                       "[0,c,Company][0,p,Person[5,optional,true]][0,e,Employee]"),
                  "scope 0 query\n"
                  "  var c concept Company [company] reads title\n"
                  "  var p hierarchy Person [person,employee] optional reads employer_id\n"
                  "  join left fkt call staff: p.employer_id = c.id\n"
                  "scope 1 arm in 0\n"
                  "  var e concept Employee [employee] reads age\n"}),
    [](const ::testing::TestParamInfo<PlanCase> &info) { return std::string(info.param.name); });

// Which scope each variable lands in: the binder's local scopes (plan::BindLocalScopes) decide, so the
// plan's scope 0 holds exactly the variables the query's own rows join, the ones the key-join passes
// may remove.
INSTANTIATE_TEST_SUITE_P(
    Scopes, BoundPlanShape,
    ::testing::Values(
        // A source that nothing mentions, reached by one negated variable and reaching another: the
        // negation reads it through their paths, so it is bound there with them, joins and all.
        PlanCase {"a_source_read_only_through_paths_inside_a_negation",
                  Root("[1,name,p]",
                       "[6,NOT,,[3,%26,,[2,%3D%3D,,[1,customer,o][0,p,Person]][2,%3D%3D,,[1,title,k][5,,'x']]]]",
                       "[0,p,Person][0,o,Order][0,c,Person[1,customer,o]][0,k,Company[1,employer,c]]"),
                  "scope 0 query\n"
                  "  var p hierarchy Person [person,employee] reads name\n"
                  "scope 1 not in 0 reads p\n"
                  "  var o concept Order [orders] reads customer_id\n"
                  "  var c hierarchy Person [person,employee] reads employer_id\n"
                  "  var k concept Company [company] reads title\n"
                  "  join inner fk path customer: o.customer_id = c.id\n"
                  "  join inner fk path employer: c.employer_id = k.id\n"},
        // "not (o.customer == p)" is "o.customer != p, or o has no customer": one negation binding o, not
        // two arms that each mention it.
        PlanCase {"a_non_strict_negation_binds_its_variables",
                  Root("[1,name,p]",
                       "[4,%7C,,[2,%21%3D,,[1,customer,o][0,p,Person]][6,NOT,,[8,IS%20NOT%20NULL,,[1,customer,o]]]]",
                       "[0,p,Person][0,o,Order]"),
                  "scope 0 query\n"
                  "  var p hierarchy Person [person,employee] reads name\n"
                  "scope 1 not in 0 reads p\n"
                  "  var o concept Order [orders] reads customer_id\n"},
        // A traversal's target read by two negations is bound in each, with its path: the query's own
        // rows never join it (innermost first: the second negation is scope 1).
        PlanCase {"a_target_read_by_two_negations_is_bound_in_each",
                  Root("[1,name,p]", "[6,NOT,,[2,%3D%3D,,[1,title,c][5,,'a']]][6,NOT,,[2,%3D%3D,,[1,title,c][5,,'b']]]",
                       "[0,p,Person][0,c,Company[1,employer,p]]"),
                  "scope 0 query\n"
                  "  var p hierarchy Person [person,employee] reads employer_id,name\n"
                  "scope 1 not in 0 reads p\n"
                  "  var c concept Company [company] reads title\n"
                  "  join inner fk path employer: p.employer_id = c.id\n"
                  "scope 2 not in 0 reads p\n"
                  "  var c concept Company [company] reads title\n"
                  "  join inner fk path employer: p.employer_id = c.id\n"},
        // A variable mentioned only under a negation stays in the query when a variable of the query is
        // reached from it: the path joins the query's own rows (and its parent is read by its key alone).
        PlanCase {"a_negated_variable_that_an_outer_path_reads_stays_outside",
                  Root("[0,c,Person]", "[6,NOT,,[2,%3E,,[1,amount,o][5,,5]]]", "[0,o,Order][0,c,Person[1,customer,o]]"),
                  "scope 0 query\n"
                  "  var o concept Order [orders] reads amount,customer_id\n"
                  "  var c hierarchy Person [person,employee] key-only\n"
                  "  join inner fk path customer: o.customer_id = c.id\n"},
        // A two-hop traversal under a non-strict negation that is itself an arm of a disjunction: the
        // negation binds both hops, and the arm holding it binds nothing more.
        PlanCase {"a_non_strict_negation_inside_an_arm_binds_both_hops",
                  Root("[1,name,p]",
                       "[4,%7C,,[2,%3E,,[1,age,p][5,,30]][4,%7C,,[2,%21%3D,,[1,title,k][5,,'x']][6,NOT,,[8,IS%20NOT%"
                       "20NULL,,[1,title,k]]]]]",
                       "[0,p,Person][0,q,Person[1,knows,p]][0,k,Company[1,employer,q]]"),
                  "scope 0 query\n"
                  "  var p hierarchy Person [person,employee] reads age,name\n"
                  "scope 1 not in 0 reads p\n"
                  "  var q hierarchy Person [person,employee] reads employer_id\n"
                  "  var k concept Company [company] reads title\n"
                  "  join inner bridge path knows: p -knows(src,tgt)-> q\n"
                  "  join inner fk path employer: q.employer_id = k.id\n"}),
    [](const ::testing::TestParamInfo<PlanCase> &info) { return std::string(info.param.name); });

// The plan's local scopes are the binder's: every variable a negation, an arm or an existence test binds
// is declared in that scope and nowhere else.
TEST(BoundPlan, LocalScopesAreTheBindersOwn) {
	Model m;
	for (auto &text :
	     {Root("[1,name,p]", "[6,NOT,,[2,%3D%3D,,[1,title,c][5,,'a']]][6,NOT,,[2,%3D%3D,,[1,title,c][5,,'b']]]",
	           "[0,p,Person][0,c,Company[1,employer,p]]"),
	      Root("[1,title,c]", "[2,%3D%3D,,[6,count,,[0,p,Person][11,,,[14,employer,p,[5,,c]]]][5,,0]]",
	           "[0,c,Company][0,p,Person]"),
	      Root("[1,name,p]", "[4,%7C,,[2,%21%3D,,[1,customer,o][0,p,Person]][6,NOT,,[8,IS%20NOT%20NULL,,[1,customer,o]]]]",
	           "[0,p,Person][0,o,Order]")}) {
		AstNodePtr root = ReadTree(text);
		CatalogSnapshot snapshot = m.catalog.Snapshot();
		plan::BoundPlan bound = plan::Bind(*root, snapshot);
		plan::LocalScopes scopes = plan::BindLocalScopes(*root, &snapshot);
		std::multiset<std::pair<const AstNode *, std::string>> from_plan, from_binder;
		for (auto &scope : bound.scopes) {
			for (auto &alias : scope.variables) {
				if (scope.id != 0) {
					from_plan.insert({scope.node, alias});
				}
			}
		}
		for (auto &entry : scopes.exists) {
			for (auto &alias : entry.second.aliases) {
				from_binder.insert({entry.first, alias});
			}
		}
		for (auto &entry : scopes.locals) {
			for (auto *source : entry.second.sources) {
				from_binder.insert({entry.first, source->name});
			}
		}
		EXPECT_EQ(from_plan, from_binder) << text;
		for (auto &alias : bound.scopes[0].variables) {
			EXPECT_EQ(scopes.deferred.count(alias), 0u) << alias << " in " << text;
		}
	}
}

// The local scopes of every query of the tree are in its plan, as the binder bound them: an embedded
// query's and a set operation member's beside the outermost query's (in the tree's order, "-" for a query
// without any), and nothing for a query of another tree.
struct QueryScopesCase {
	const char *name;
	std::string text;
	std::vector<std::string> scopes;
};

class QueryLocalScopes : public ::testing::TestWithParam<QueryScopesCase> {};

void CollectQueries(const AstNode &node, std::vector<const AstNode *> &out) {
	if (node.Is(NodeCode::QUERY)) {
		out.push_back(&node);
	}
	for (auto &child : node.children) {
		CollectQueries(*child, out);
	}
}

TEST_P(QueryLocalScopes, AreThePlans) {
	Model m;
	AstNodePtr root = ReadTree(GetParam().text);
	plan::BoundPlan bound = plan::Bind(*root, m.catalog.Snapshot());
	std::vector<const AstNode *> queries;
	CollectQueries(*root, queries);
	std::vector<std::string> printed;
	for (auto *query : queries) {
		const plan::LocalScopes *scopes = bound.LocalScopesOf(*query);
		printed.push_back(!scopes ? "unbound" : scopes->exists.empty() && scopes->locals.empty() ? "-"
		                                                                                        : plan::PrintLocalScopes(*scopes));
	}
	EXPECT_EQ(printed, GetParam().scopes);
	AstNodePtr other = ReadTree(GetParam().text);
	EXPECT_EQ(bound.LocalScopesOf(*other), nullptr);
}

const std::string NO_STAFF = "[2,%3D%3D,,[6,count,,[0,p,Person][11,,,[14,employer,p,[5,,c]]]][5,,0]]";
const std::string NOT_TITLED_A = "[6,NOT,,[2,%3D%3D,,[1,title,c][5,,'a']]]";

INSTANTIATE_TEST_SUITE_P(
    Queries, QueryLocalScopes,
    ::testing::Values(
        // An embedded query's own negation binds its variable there; the outer query binds nothing.
        QueryScopesCase {"a_negation_inside_an_embedded_query",
                         Root("[1,name,q][7,n,,[9,,,[10,,,[6,count,,[0,p,Person]]][11,,," + NOT_TITLED_A +
                                  "][12,,,][13,,,[0,p,Person][0,c,Company[1,employer,p]]][15,,,]]]",
                              "", "[0,q,Person]"),
                         {"-", "not [6,NOT,,[2,==,,[1,title,c][5,,'a']]]: c\n"}},
        // A count compared with zero in the outer query and a negation in a value's embedded query: each in
        // its own query's scopes.
        QueryScopesCase {"an_existence_test_outside_a_negation_inside",
                         Root("[1,title,c][7,n,,[9,,,[10,,,[6,count,,[0,e,Person]]][11,,,"
                              "[6,NOT,,[2,%3D%3D,,[1,title,k][5,,'a']]]][12,,,][13,,,[0,e,Person][0,k,Company[1,employer,e]]]"
                              "[15,,,]]]",
                              NO_STAFF, "[0,c,Company][0,p,Person]"),
                         {"exists [2,==,,[6,count,,[0,p,Person][11,,,[14,employer,p,[5,,c]]]][5,,0]]: p\n",
                          "not [6,NOT,,[2,==,,[1,title,k][5,,'a']]]: k\n"}},
        // The members of a set operation are queries of their own.
        QueryScopesCase {"members_of_a_set_operation",
                         "[17,,UNION," + Root("[1,title,c]", NO_STAFF, "[0,c,Company][0,p,Person]") +
                             Root("[1,name,p]", NOT_TITLED_A, "[0,p,Person][0,c,Company[1,employer,p]]") + "]",
                         {"exists [2,==,,[6,count,,[0,p,Person][11,,,[14,employer,p,[5,,c]]]][5,,0]]: p\n",
                          "not [6,NOT,,[2,==,,[1,title,c][5,,'a']]]: c\n"}}),
    [](const ::testing::TestParamInfo<QueryScopesCase> &info) { return std::string(info.param.name); });

TEST(BoundPlan, SetOperationMembersAreScopesOfTheirOwn) {
	Model m;
	std::string member = Root("[1,name,p]", "", "[0,p,Person]");
	EXPECT_EQ(m.Plan("[17,,UNION," + member + member + "]"), "scope 0 set\n"
	                                                         "scope 1 query in 0\n"
	                                                         "  var p hierarchy Person [person,employee] reads name\n"
	                                                         "scope 2 query in 0\n"
	                                                         "  var p hierarchy Person [person,employee] reads name\n");
}

TEST(BoundPlan, ReadsOfAnInnerVariableOfTheSameAliasStayInside) {
	Model m;
	// The embedded query's own p shadows the outer one: the outer p is still read by its key alone.
	std::string text = Root("[0,p,Person]", "[2,%3E,,[9,,,[10,,,[6,max,,[1,age,p]]][13,,,[0,p,Person]]][5,,5]]",
	                        "[0,o,Order][0,p,Person[1,customer,o]]");
	AstNodePtr root = ReadTree(text);
	plan::BoundPlan plan = plan::Bind(*root, m.catalog.Snapshot());
	ASSERT_NE(plan.Find(0, "p"), nullptr);
	EXPECT_TRUE(plan.Find(0, "p")->KeyOnly());
	EXPECT_EQ(plan.Find(1, "p")->columns_read, std::set<std::string>({"age"}));
	EXPECT_TRUE(plan.scopes[1].correlation.empty());
}

// The reads of a variable kept by the place of its query they are made at: the joins of its sources, its
// items or filters outside any aggregate, or inside an aggregate call (its function's name), each with its key reads, its key read as a qualified text,
// and its being a count's argument; the one set join elimination reads stays as it was.
struct ReadPlaceCase {
	const char *name;
	std::string text;
	const char *alias;
	std::string places;
	std::set<std::string> columns_read;
};

class ReadsByPlace : public ::testing::TestWithParam<ReadPlaceCase> {};

// "<place>: [key] [qualified] [counted] <column>..." per place, the places in their names' order.
std::string PlacesText(const std::map<const AstNode *, plan::Variable::PlaceRead> &reads_at) {
	std::vector<std::string> listed;
	for (auto &place : reads_at) {
		const AstNode *at = place.first;
		std::string text = !at ? "joins" : at->Is(NodeCode::PROJECTIONS) ? "items" : at->Is(NodeCode::FILTERS) ? "filters" : at->name;
		text += std::string(":") + (place.second.key ? " key" : "") + (place.second.qualified ? " qualified" : "") +
		        (place.second.counted ? " counted" : "");
		for (auto &column : place.second.columns) {
			text += " " + column;
		}
		listed.push_back(text);
	}
	std::sort(listed.begin(), listed.end());
	std::string out;
	for (auto &place : listed) {
		out += (out.empty() ? "" : " | ") + place;
	}
	return out;
}

TEST_P(ReadsByPlace, Recorded) {
	Model m;
	m.catalog.RegisterRelationship("Person", "likes", "Company", "JT:likes:src:tgt@q-");
	AstNodePtr root = ReadTree(GetParam().text);
	plan::BoundPlan plan = plan::Bind(*root, m.catalog.Snapshot());
	const plan::Variable *var = plan.Find(0, GetParam().alias);
	ASSERT_NE(var, nullptr);
	EXPECT_EQ(PlacesText(var->reads_at), GetParam().places);
	EXPECT_EQ(var->columns_read, GetParam().columns_read);
}

// An alias the filters name that no source binds: its reads are kept by its query, a member by its name.
TEST(BoundPlan, ReadsOfAnAliasNoSourceBindsAreKeptByItsQuery) {
	Model m;
	AstNodePtr root = ReadTree(Root("[7,pn,,[1,name,p]][7,n,,[6,count,,[1,nickname,q]]]",
	                                "[2,==,,[0,q,Person][0,p,Person]]", "[0,p,Person]"));
	plan::BoundPlan plan = plan::Bind(*root, m.catalog.Snapshot());
	EXPECT_EQ(plan.Find(0, "q"), nullptr);
	auto found = plan.unbound_reads.find(std::make_pair(0, std::string("q")));
	ASSERT_NE(found, plan.unbound_reads.end());
	EXPECT_EQ(PlacesText(found->second), "count: nickname | filters: key");
	EXPECT_EQ(PlacesText(plan.Find(0, "p")->reads_at), "filters: key | items: name");
}

INSTANTIATE_TEST_SUITE_P(
    Places, ReadsByPlace,
    ::testing::Values(
        // The key is kept where it is read, beside the columns; inside an aggregate apart from outside.
        ReadPlaceCase {"key_beside_columns", Root("[7,who,,[0,p,Person]][7,n,,[1,name,p]]", "", "[0,p,Person]"), "p",
                   "items: key name", {"name"}},
        ReadPlaceCase {"inside_an_aggregate",
                   Root("[7,n,,[1,name,p]][7,s,,[6,sum,,[1,age,p]]]", "", "[0,p,Person]"), "p", "items: name | sum: age",
                   {"age", "name"}},
        // A count's argument, read as the count's writer decides; the key of a composite identity alike.
        ReadPlaceCase {"counted",
                   Root("[7,t,,[1,title,c]][7,n,,[6,count,,[0,p,Person]]]", "[14,employer,p,[5,,c]]",
                        "[0,c,Company][0,p,Person]"),
                   "p", "count: counted | filters: employer_id", {"employer_id"}},
        // A bridge end holding "<concept>:<key>" texts reads the key as such a text.
        ReadPlaceCase {"qualified_bridge_end",
                   Root("[7,n,,[1,name,p]]", "[14,likes,p,[5,,c]]", "[0,p,Person][0,c,Company]"), "p",
                   "filters: key qualified | items: name", {"name"}},
        // Compared with a creation: the fields it names, not the key (the one set still reads it by its rows).
        ReadPlaceCase {"compared_with_a_creation",
                   Root("[7,a,,[1,age,p]]", "[2,=,,[0,p,Person][25,Person,,[7,name,,[5,,'bob']]]]", "[0,p,Person]"),
                   "p", "filters: name | items: age", {"*", "age"}},
        // The per() keys of a count compared with zero read nothing: its rows are correlated by its sources.
        ReadPlaceCase {"keys_of_an_existence_test",
                   Root("[7,n,,[1,name,p]]", "[2,==,,[6,count,,[0,c,Company[1,employer,p]][12,,,[0,p,Person]]][5,,0]]",
                        "[0,p,Person]"),
                   "p", "count: employer_id | items: name", {"employer_id", "name"}},
        // A path's joins are kept by the path's variable: they are read wherever its rows are written.
        ReadPlaceCase {"joins_of_a_path", Root("[7,n,,[1,name,p]][7,t,,[1,title,c]]", "", "[0,p,Person][0,c,Company[1,employer,p]]"),
                   "p", "c: employer_id | items: name", {"employer_id", "name"}},
        // An optional variable counted is a count's argument as a plain one is.
        ReadPlaceCase {"counted_optional",
                   Root("[7,t,,[1,title,c]][7,n,,[6,count,,[0,p,Person[5,optional,true]]]]", "[14,employer,p,[5,,c]]",
                        "[0,c,Company][0,p,Person[5,optional,true]]"),
                   "p", "count: counted | filters: employer_id", {"employer_id"}}),
    [](const ::testing::TestParamInfo<ReadPlaceCase> &info) { return std::string(info.param.name); });

// A source the binder cannot bind is refused by the binder, naming the node, wherever it stands: the
// query is never written on a plan that left it out. A table or common table expression read by name binds.
TEST(BoundPlan, RefusesASourceItCannotBind) {
	Model m;
	std::string ghost = "[0,g,Ghost]";
	struct Refused {
		const char *where;
		std::string text;
		std::string fragment;
	};
	std::vector<Refused> refused = {
	    {"query", Root("[1,name,p]", "", "[0,p,Person]" + ghost), "the concept \"Ghost\" of variable \"g\""},
	    {"embedded", Root("[1,name,p]", "[2,%3E,,[9,,,[10,,,[6,count,,[0,g,Ghost]]][13,,," + ghost + "]][5,,0]]",
	                      "[0,p,Person]"),
	     "the concept \"Ghost\" of variable \"g\""},
	    {"negation", Root("[1,name,p]", "[6,NOT,,[14,knows,p,[5,,g]]]", "[0,p,Person]" + ghost),
	     "the concept \"Ghost\" of variable \"g\""},
	    {"set member", "[17,,UNION," + Root("[1,name,p]", "", "[0,p,Person]") + Root("[0,g,Ghost]", "", ghost) + "]",
	     "the concept \"Ghost\" of variable \"g\""},
	    {"no alias", Root("[1,name,p]", "", "[0,p,Person][0,,Person]"), "a variable node needs an alias"},
	    // A common table expression is read by name in its own query, not in another member of its set operation.
	    {"another member's expression",
	     "[17,,UNION,[9,,,[10,,,[1,x,r]][13,,,[0,r,recent]][15,,,[5,recent,SELECT%201%20AS%20x]]]"
	     "[9,,,[10,,,[1,x,s]][13,,,[0,s,recent]][15,,,]]]",
	     "the concept \"recent\" of variable \"s\""},
	};
	for (auto &c : refused) {
		AstNodePtr root = ReadTree(c.text);
		try {
			plan::Bind(*root, m.catalog.Snapshot());
			ADD_FAILURE() << c.where << ": bound " << c.text;
		} catch (const CompileError &e) {
			std::string message = e.what();
			EXPECT_NE(message.find(c.fragment), std::string::npos) << c.where << ": " << message;
			EXPECT_EQ(message.rfind("sovra_compile_ast: ", 0), 0u) << c.where << ": " << message;
		}
		try {
			CompileQuery(c.text, m.catalog.Snapshot(), CompileOptions());
			ADD_FAILURE() << c.where << ": compiled " << c.text;
		} catch (const CompileError &e) {
			EXPECT_NE(std::string(e.what()).find(c.fragment), std::string::npos) << c.where << ": " << e.what();
		}
	}
	// Read by name: the table itself, and a common table expression of the query.
	EXPECT_EQ(m.Plan(Root("[1,x,t]", "", "[0,t,t]")), "scope 0 query\n  var t table [t]\n");
	EXPECT_EQ(m.Plan("[9,,,[10,,,[1,x,r]][13,,,[0,r,recent]][15,,,[5,recent,SELECT%201%20AS%20x]]]"),
	          "scope 0 query\n  var r table [recent]\n");
}

// The join removal by keys is decided once, over the plan: the query is compiled once, and the
// decision is the same whether the key is stated by a path, a call or an equality.
struct RemovalCase {
	const char *name;
	std::string text;
	bool removed;
};

class KeyJoinRemoval : public ::testing::TestWithParam<RemovalCase> {};

TEST_P(KeyJoinRemoval, IsDecidedOnThePlanAndCompiledOnce) {
	Catalog catalog;
	catalog_fixture::Add(catalog, {"Person", "Order", "Order.amount", "Person.name", "Order.customer",
	                               "fk:orders.customer_id"});
	CompileOptions options;
	int probes = 0;
	options.verify_foreign_key = [&](const std::string &, const std::string &, const std::string &,
	                                 const std::string &) {
		probes++;
		return true;
	};
	CompileResult result = CompileQuery(GetParam().text, catalog.Snapshot(), options);
	EXPECT_EQ(result.rests_on_asserted_key, GetParam().removed) << result.sql;
	EXPECT_EQ(probes, GetParam().removed ? 1 : 0);
	EXPECT_EQ(result.compile_passes, 1);
	// On the plan: the order's key column stands in for the person's key, or the join stays.
	AstNodePtr root = ReadTree(GetParam().text);
	CatalogSnapshot snapshot = catalog.Snapshot();
	plan::BoundPlan bound = plan::Bind(*root, snapshot);
	CompileOptions asked;
	asked.verify_foreign_key = [](const std::string &, const std::string &, const std::string &,
	                              const std::string &) { return true; };
	const plan::KeyJoins decided = plan::EliminateJoinsByKeys(bound, snapshot, asked);
	EXPECT_EQ(plan::PrintKeyJoinRemovals(decided.removals),
	          GetParam().removed ? "remove c: o.customer_id\n" : "") << result.sql;
	// Turned off for tests: the join stays.
	CompileOptions off = options;
	off.passes_off = {plan::ELIMINATE_KEY_JOINS};
	CompileResult kept = CompileQuery(GetParam().text, catalog.Snapshot(), off);
	EXPECT_FALSE(kept.rests_on_asserted_key);
	asked.passes_off = off.passes_off;
	EXPECT_TRUE(plan::EliminateJoinsByKeys(bound, snapshot, asked).removals.empty());
}

INSTANTIATE_TEST_SUITE_P(
    Shapes, KeyJoinRemoval,
    ::testing::Values(
        RemovalCase {"path", Root("[1,amount,o][7,who,,[0,c,Person]]", "", "[0,o,Order][0,c,Person[1,customer,o]]"), true},
        RemovalCase {"call", Root("[1,amount,o][7,who,,[0,c,Person]]", "[14,customer,o,[5,,c]]", "[0,o,Order][0,c,Person]"),
                     true},
        RemovalCase {"equality",
                     Root("[1,amount,o][7,who,,[0,c,Person]]", "[2,%3D%3D,,[1,customer,o][0,c,Person]]",
                          "[0,o,Order][0,c,Person]"),
                     true},
        // The child is mentioned only under a negation, but the parent's path reads it: both are the
        // query's own rows, so the key stands in for the parent as anywhere else.
        RemovalCase {"child_mentioned_only_under_a_negation",
                     Root("[7,who,,[0,c,Person]]", "[6,NOT,,[2,%3E,,[1,amount,o][5,,5]]]",
                          "[0,o,Order][0,c,Person[1,customer,o]]"),
                     true},
        RemovalCase {"parent_read_beyond_its_key",
                     Root("[1,name,c]", "", "[0,o,Order][0,c,Person[1,customer,o]]"), false},
        RemovalCase {"parent_read_inside_an_embedded_query",
                     Root("[1,amount,o]", "[2,%3E,,[9,,,[10,,,[6,max,,[1,name,c]]][13,,,[0,z,Order]]][5,,'a']]",
                          "[0,o,Order][0,c,Person[1,customer,o]]"),
                     false},
        // Read beyond its key anywhere in the query: decided over the plan, before the key is checked.
        RemovalCase {"parent_read_by_a_sort_key",
                     "[9,,,[10,,,[1,amount,o][7,who,,[0,c,Person]]][13,,,[0,o,Order][0,c,Person[1,customer,o]]]"
                     "[16,,,[6,sort_key_ASC,,[1,name,c]]]]",
                     false},
        RemovalCase {"parent_read_under_a_negation",
                     Root("[1,amount,o]", "[6,NOT,,[2,%3D%3D,,[1,name,c][5,,'x']]]", "[0,o,Order][0,c,Person[1,customer,o]]"),
                     false},
        RemovalCase {"parent_read_in_an_arm",
                     Root("[1,amount,o]", "[4,%7C,,[2,%3E,,[1,amount,o][5,,5]][2,%3D%3D,,[1,name,c][5,,'x']]]",
                          "[0,o,Order][0,c,Person[1,customer,o]]"),
                     false},
        RemovalCase {"parent_read_by_an_aggregates_filter",
                     Root("[7,n,,[6,count,,[0,o,Order][11,,,[2,%3D%3D,,[1,name,c][5,,'x']]]]]", "",
                          "[0,o,Order][0,c,Person[1,customer,o]]"),
                     false},
        RemovalCase {"optional_parent", Root("[1,amount,o][7,who,,[0,c,Person]]", "",
                                             "[0,o,Order][0,c,Person[1,customer,o][5,optional,true]]"),
                     false}),
    [](const ::testing::TestParamInfo<RemovalCase> &info) { return std::string(info.param.name); });

} // namespace

namespace {

// isolate_scalar_aggregates: which aggregates are one value over their query's rows, and the item of
// the query (projection, filter, sort key) that holds each, in the printed form of the records.
struct ScalarCase {
	const char *name;
	std::string text;
	std::string records;
};

class ScalarIsolation : public ::testing::TestWithParam<ScalarCase> {};

TEST_P(ScalarIsolation, Prints) {
	Model m;
	AstNodePtr root = ReadTree(GetParam().text);
	plan::BoundPlan bound = plan::Bind(*root, m.catalog.Snapshot());
	CompileOptions options;
	EXPECT_EQ(plan::PrintScalarAggregates(plan::IsolateScalarAggregates(bound, options)), GetParam().records);
	options.passes_off = {plan::ISOLATE_SCALAR_AGGREGATES};
	EXPECT_TRUE(plan::IsolateScalarAggregates(bound, options).empty());
}

const char SUM_AGE[] = "[6,sum,,[1,age,p][5,sovra_scalar_agg,true]]";

INSTANTIATE_TEST_SUITE_P(
    Holders, ScalarIsolation,
    ::testing::Values(
        ScalarCase {"projection", Root(std::string("[1,name,p][7,total,,") + SUM_AGE + "]", "", "[0,p,Person]", "[1,name,p]"),
                    std::string("scalar sum scope 0 in projection [7,total,,") + SUM_AGE + "]\n"},
        ScalarCase {"filter_and_a_projection_of_a_per_group_count",
                    Root("[1,name,p][6,count,,[0,p,Person]]", std::string("[2,%3E,,[1,age,p]") + SUM_AGE + "]",
                         "[0,p,Person]", "[1,name,p]"),
                    std::string("scalar sum scope 0 in filter [2,>,,[1,age,p]") + SUM_AGE + "]\n"},
        ScalarCase {"unmarked_aggregates_are_not_isolated",
                    Root("[1,name,p][6,sum,,[1,age,p]]", "", "[0,p,Person]", "[1,name,p]"), ""},
        ScalarCase {"inside_an_embedded_query_its_own_scope",
                    Root("[1,name,p]",
                         std::string("[2,%3E,,[1,age,p][9,,,[10,,,") + SUM_AGE + "][13,,,[0,p,Person]]]]",
                         "[0,p,Person]"),
                    std::string("scalar sum scope 1 in projection ") + SUM_AGE + "\n"},
        ScalarCase {"one_inside_another_is_refused",
                    Root("[1,name,p][7,t,,[6,max,,[6,sum,,[1,age,p][5,sovra_scalar_agg,true]][5,sovra_scalar_agg,true]]]",
                         "", "[0,p,Person]", "[1,name,p]"),
                    "scalar max scope 0 in projection [7,t,,[6,max,,[6,sum,,[1,age,p][5,sovra_scalar_agg,true]][5,sovra_"
                    "scalar_agg,true]]]\nscalar sum scope 0 in projection [7,t,,[6,max,,[6,sum,,[1,age,p][5,sovra_scalar_"
                    "agg,true]][5,sovra_scalar_agg,true]]] nested\n"}),
    [](const ::testing::TestParamInfo<ScalarCase> &info) { return std::string(info.param.name); });

// The generator reads the records: an isolated aggregate is a sub-query over the query's rows, written
// once those rows are known, with the filter reading it left out of them; turned off, it is an ordinary
// aggregate over the query's groups. Either way one compile.
struct ScalarCompileCase {
	const char *name;
	std::string text;
	std::string isolated;  // in the SQL with the pass on
	std::string ordinary;  // in the SQL with it off ("refused: <what the refusal says>": the compile refuses it)
};

class ScalarCompile : public ::testing::TestWithParam<ScalarCompileCase> {};

TEST_P(ScalarCompile, OnAndOff) {
	Catalog catalog;
	catalog_fixture::Add(catalog, {"Person", "Person.name", "Person.age"});
	CompileOptions options;
	AstNodePtr root = ReadTree(GetParam().text);
	CatalogSnapshot snapshot = catalog.Snapshot();
	plan::BoundPlan bound = plan::Bind(*root, snapshot);
	CompileResult on = CompileQuery(GetParam().text, catalog.Snapshot(), options);
	EXPECT_EQ(plan::IsolateScalarAggregates(bound, options).size(), 1u);
	EXPECT_NE(on.sql.find(GetParam().isolated), std::string::npos) << on.sql;
	EXPECT_EQ(on.sql.find('\0'), std::string::npos);
	EXPECT_EQ(on.compile_passes, 1);
	options.passes_off = {plan::ISOLATE_SCALAR_AGGREGATES};
	// Off, nothing is isolated: the aggregate is one of the query's own, no sub-query of its own.
	EXPECT_TRUE(plan::IsolateScalarAggregates(bound, options).empty());
	const std::string &ordinary = GetParam().ordinary;
	if (ordinary.rfind("refused: ", 0) == 0) {
		try {
			CompileQuery(GetParam().text, catalog.Snapshot(), options);
			ADD_FAILURE() << "compiled with the pass off";
		} catch (const CompileError &e) {
			EXPECT_NE(std::string(e.what()).find(ordinary.substr(9)), std::string::npos) << e.what();
		}
		return;
	}
	CompileResult off = CompileQuery(GetParam().text, catalog.Snapshot(), options);
	EXPECT_NE(off.sql.find(ordinary), std::string::npos) << off.sql;
}

INSTANTIATE_TEST_SUITE_P(
    Holders, ScalarCompile,
    ::testing::Values(
        ScalarCompileCase {"projection",
                           Root(std::string("[1,name,p][7,total,,") + SUM_AGE + "]", "[8,IS%20NOT%20NULL,,[1,age,p]]",
                                "[0,p,Person]", "[1,name,p]"),
                           "(SELECT sum(\"p\".\"age\") FROM \"person\" AS \"p\" WHERE (\"p\".\"age\" IS NOT NULL)) AS "
                           "\"total\" FROM \"person\" AS \"p\" WHERE (\"p\".\"age\" IS NOT NULL) GROUP BY \"p\".\"name\"",
                           "sum(\"p\".\"age\") AS \"total\""},
        ScalarCompileCase {"filter_read_in_its_place_and_left_out_of_the_rows",
                           Root("[1,name,p]",
                                std::string("[8,IS%20NOT%20NULL,,[1,name,p]][2,%3E,,[1,age,p]") + SUM_AGE +
                                    "][8,IS%20NOT%20NULL,,[1,age,p]]",
                                "[0,p,Person]", "[1,name,p]"),
                           "WHERE (\"p\".\"name\" IS NOT NULL) AND \"p\".\"age\" > (SELECT sum(\"p\".\"age\") FROM "
                           "\"person\" AS \"p\" WHERE (\"p\".\"name\" IS NOT NULL) AND (\"p\".\"age\" IS NOT NULL)) AND "
                           "(\"p\".\"age\" IS NOT NULL)",
                           "refused: where(): a condition compares totals with Person.age"},
        ScalarCompileCase {"sort_key",
                           std::string("[9,,,[10,,,[1,name,p]][12,,,[1,name,p]][13,,,[0,p,Person]][16,,,[6,sort_key_DESC,,"
                                       "[2,-,,[6,max,,[1,age,p]]") + SUM_AGE + "]]]]",
                           "ORDER BY (max(\"p\".\"age\") - (SELECT sum(\"p\".\"age\") FROM \"person\" AS \"p\")) DESC",
                           "ORDER BY (max(\"p\".\"age\") - sum(\"p\".\"age\")) DESC"}),
    [](const ::testing::TestParamInfo<ScalarCompileCase> &info) { return std::string(info.param.name); });

// What each query's writing takes of the isolation before its sources are registered: the parts written
// last (projections, filters, sort keys holding a scalar aggregate, in the order written), the aggregates
// each holds, and whether one totals the query's own rows; printed per query scope of the plan. An embedded
// query and each member of a set operation are queries of their own, with records of their own.
struct IsolationCase {
	const char *name;
	std::string text;
	std::string printed;
};

class ScalarIsolationOfEachQuery : public ::testing::TestWithParam<IsolationCase> {};

std::string PrintIsolations(const AstNode &root, const CatalogSnapshot &catalog, const CompileOptions &options) {
	plan::BoundPlan bound = plan::Bind(root, catalog);
	std::vector<plan::ScalarAggregate> records = plan::IsolateScalarAggregates(bound, options);
	std::string out;
	for (auto &scope : bound.scopes) {
		if ((scope.kind == plan::ScopeKind::QUERY || scope.kind == plan::ScopeKind::EMBEDDED) && scope.node) {
			out += "scope " + std::to_string(scope.id) + ": " +
			       plan::PrintScalarIsolation(plan::DecideScalarIsolation(records, *scope.node));
		}
	}
	return out;
}

TEST_P(ScalarIsolationOfEachQuery, Prints) {
	Model m;
	AstNodePtr root = ReadTree(GetParam().text);
	CompileOptions options;
	EXPECT_EQ(PrintIsolations(*root, m.catalog.Snapshot(), options), GetParam().printed);
	// Off, no query writes anything last.
	options.passes_off = {plan::ISOLATE_SCALAR_AGGREGATES};
	std::string off = PrintIsolations(*root, m.catalog.Snapshot(), options);
	EXPECT_EQ(off.find("late"), std::string::npos) << off;
}

const char MAX_AGE[] = "[6,max,,[1,age,p][5,sovra_scalar_agg,true]]";
// The total of an embedded query's rows: the names of everyone.
const char COUNT_NAMES[] = "[6,count,,[9,,,[10,,,[1,name,q]][13,,,[0,q,Person]]][5,sovra_scalar_agg,true]]";

INSTANTIATE_TEST_SUITE_P(
    Queries, ScalarIsolationOfEachQuery,
    ::testing::Values(
        IsolationCase {"none", Root("[1,name,p][6,sum,,[1,age,p]]", "", "[0,p,Person]", "[1,name,p]"),
                       "scope 0: none\n"},
        // Two aggregates in one projection, one in a filter: two parts, in the order the query writes them.
        IsolationCase {"a_projection_holding_two_and_a_filter",
                       Root(std::string("[1,name,p][7,spread,,[2,-,,") + MAX_AGE + SUM_AGE + "]]",
                            std::string("[2,%3E,,[1,age,p]") + SUM_AGE + "][8,IS%20NOT%20NULL,,[1,name,p]]",
                            "[0,p,Person]", "[1,name,p]"),
                       std::string("scope 0: late projection [7,spread,,[2,-,,") + MAX_AGE + SUM_AGE +
                           "]] holds max, sum\nlate filter [2,>,,[1,age,p]" + SUM_AGE +
                           "] holds sum\ntotals the query's rows\n"},
        IsolationCase {"a_sort_key",
                       std::string("[9,,,[10,,,[1,name,p]][12,,,[1,name,p]][13,,,[0,p,Person]][16,,,[6,sort_key_DESC,,") +
                           "[2,-,,[6,max,,[1,age,p]]" + SUM_AGE + "]]]]",
                       std::string("scope 0: late sort key [6,sort_key_DESC,,[2,-,,[6,max,,[1,age,p]]") + SUM_AGE +
                           "]] holds sum\ntotals the query's rows\n"},
        // A total of an embedded query's rows leaves the query's own rows as they are.
        IsolationCase {"the_total_of_an_embedded_query",
                       Root(std::string("[1,name,p][7,n,,") + COUNT_NAMES + "]", "", "[0,p,Person]", "[1,name,p]"),
                       std::string("scope 0: late projection [7,n,,") + COUNT_NAMES +
                           "] holds count\ntotals embedded queries' rows\nscope 1: none\n"},
        IsolationCase {"one_of_its_own_and_one_of_an_embedded_query",
                       Root(std::string("[1,name,p][7,n,,") + COUNT_NAMES + "][7,t,," + SUM_AGE + "]", "", "[0,p,Person]",
                            "[1,name,p]"),
                       std::string("scope 0: late projection [7,n,,") + COUNT_NAMES + "] holds count\nlate projection [7,t,," +
                           SUM_AGE + "] holds sum\ntotals the query's rows\nscope 1: none\n"},
        // Inside an embedded query in a filter: the embedded query's own part, not the filter of the query.
        IsolationCase {"inside_an_embedded_query",
                       Root("[1,name,p]", std::string("[2,%3E,,[1,age,p][9,,,[10,,,") + SUM_AGE + "][13,,,[0,p,Person]]]]",
                            "[0,p,Person]"),
                       std::string("scope 0: none\nscope 1: late projection ") + SUM_AGE +
                           " holds sum\ntotals the query's rows\n"},
        // Each member of a set operation is a query of its own.
        IsolationCase {"members_of_a_set_operation",
                       std::string("[17,,UNION ALL,") +
                           Root(std::string("[1,name,p][7,t,,") + SUM_AGE + "]", "", "[0,p,Person]", "[1,name,p]") +
                           Root("[1,name,p]", std::string("[2,%3C,,[1,age,p]") + MAX_AGE + "]", "[0,p,Person]",
                                "[1,name,p]") +
                           "]",
                       std::string("scope 1: late projection [7,t,,") + SUM_AGE +
                           "] holds sum\ntotals the query's rows\nscope 2: late filter [2,<,,[1,age,p]" + MAX_AGE +
                           "] holds max\ntotals the query's rows\n"},
        // One inside another: one part holding both (the inner one refused when it is written).
        IsolationCase {"one_inside_another",
                       Root("[1,name,p][7,t,,[6,max,,[6,sum,,[1,age,p][5,sovra_scalar_agg,true]][5,sovra_scalar_agg,true]]]",
                            "", "[0,p,Person]", "[1,name,p]"),
                       "scope 0: late projection [7,t,,[6,max,,[6,sum,,[1,age,p][5,sovra_scalar_agg,true]][5,sovra_scalar_"
                       "agg,true]]] holds max, sum\ntotals the query's rows\n"}),
    [](const ::testing::TestParamInfo<IsolationCase> &info) { return std::string(info.param.name); });

// Table projections: the queries the solver's grounder answers from one read of a concept's rows.
struct ProjectionCase {
	const char *name;
	std::string text;
	std::string projection; // "<concept> <alias> <members, the entity as *>", or "" for none
};

class TableProjectionShape : public ::testing::TestWithParam<ProjectionCase> {};

TEST_P(TableProjectionShape, IsReadOffThePlan) {
	Model m;
	AstNodePtr root = ReadTree(GetParam().text);
	auto snapshot = m.catalog.Snapshot();
	auto projection = plan::PlainTableProjection(plan::Bind(*root, snapshot), *root, snapshot);
	std::string got;
	if (projection) {
		got = projection->concept_name + " " + projection->alias;
		for (auto &member : projection->members) {
			got += " " + (member.empty() ? std::string("*") : member);
		}
		// Its rows are the table's, one per row: the compiled query reads the table alone.
		std::string sql = CompileQuery(GetParam().text, snapshot, CompileOptions()).sql;
		EXPECT_EQ(sql.find(" WHERE "), std::string::npos) << sql;
		EXPECT_EQ(sql.find(" JOIN "), std::string::npos) << sql;
		EXPECT_EQ(sql.find("DISTINCT"), std::string::npos) << sql;
	}
	EXPECT_EQ(got, GetParam().projection);
}

INSTANTIATE_TEST_SUITE_P(
    Queries, TableProjectionShape,
    ::testing::Values(
        ProjectionCase {"entity_and_properties", Root("[7,k0,,[0,c,Company]][7,v1,,[1,title,c]]", "", "[0,c,Company]"),
                        "Company c * title"},
        ProjectionCase {"a_property_alone", Root("[7,v0,,[1,amount,o]]", "", "[0,o,Order]"), "Order o amount"},
        ProjectionCase {"filtered", Root("[7,k0,,[0,c,Company]]", "[8,IS%20NOT%20NULL,,[1,title,c]]", "[0,c,Company]"),
                        ""},
        ProjectionCase {"computed_value", Root("[7,v0,,[2,%2B,,[1,amount,o][5,,1]]]", "", "[0,o,Order]"), ""},
        ProjectionCase {"relationship_member", Root("[7,v0,,[1,customer,o]]", "", "[0,o,Order]"), ""},
        ProjectionCase {"with_subtypes", Root("[7,k0,,[0,p,Person]][7,v1,,[1,age,p]]", "", "[0,p,Person]"), ""},
        ProjectionCase {"joined", Root("[7,k0,,[0,o,Order]]", "", "[0,o,Order][0,c,Company]"), ""},
        ProjectionCase {"reached_by_a_path", Root("[7,k0,,[0,c,Company]]", "", "[0,p,Employee][0,c,Company,[1,employer,p]]"),
                        ""},
        ProjectionCase {"grouped", Root("[7,v0,,[1,title,c]]", "", "[0,c,Company]", "[1,title,c]"), ""},
        ProjectionCase {"ordered", "[9,,,[10,,,[7,k0,,[0,c,Company]]][13,,,[0,c,Company]][16,,,[6,sort_key_ASC,,[1,title,c]]]]",
                        ""}),
    [](const ::testing::TestParamInfo<ProjectionCase> &info) { return std::string(info.param.name); });

} // namespace

namespace {

// eliminate_graph_key_joins and eliminate_bridge_key_joins: the bound plan of a query (before) and the
// joins the passes remove over it (after), printed; then the compile that reads them, once, with the
// pass on and off.
struct StandInModel {
	Catalog catalog;
	StandInModel() {
		catalog_fixture::Add(catalog, {"Node", "Edge", "Node.label", "Edge.src", "Edge.dst", "Person", "Person.name",
		                               "Person.knows", "fk:knows.src", "fk:knows.tgt"});
	}
	CompileOptions Options(bool known = true) const {
		CompileOptions options;
		options.known_foreign_key = [known](const std::string &, const std::string &, const std::string &,
		                                    const std::string &) { return known; };
		return options;
	}
};

// degree(<node>, <count>) over Node, its node set (of) given or not.
std::string Degree(const std::string &node, const std::string &of = "") {
	return "[14,degree," + node + ",[5,,d][16,degree,,[5,,node][5,,node_degree][5,node_concept,Node][5,edge_concept,Edge]"
	       "[5,src_concept,Node][5,dst_concept,Node][5,src_rel,src][5,dst_rel,dst][5,weight_rel,][5,directed,1]"
	       "[5,weighted,0][5,aggregator,]" + (of.empty() ? "" : "[5,param_of," + of + "]") + "]]";
}

// rank() over the query's rows by n.<column>, descending, at most 3.
std::string RankAtMost3(const std::string &column) {
	return "[2,%3C%3D,,[6,rank,,[12,,][6,sort_keys,,[6,sort_key_DESC,,[1," + column + ",n]]]][5,,3]]";
}

struct StandInCase {
	const char *name;
	std::string text;
	bool known;
	std::string plan;     // the bound plan
	std::string removed;  // what the passes remove over it
};

class StandIns : public ::testing::TestWithParam<StandInCase> {};

TEST_P(StandIns, Prints) {
	StandInModel m;
	AstNodePtr root = ReadTree(GetParam().text);
	plan::BoundPlan bound = plan::Bind(*root, m.catalog.Snapshot());
	EXPECT_EQ(bound.Print(), GetParam().plan);
	auto removals = [&](const CompileOptions &options) {
		return plan::PrintKeyJoinRemovals(plan::EliminateJoinsByKeys(bound, m.catalog.Snapshot(), options).removals);
	};
	CompileOptions options = m.Options(GetParam().known);
	EXPECT_EQ(removals(options), GetParam().removed);
	options.passes_off = {plan::ELIMINATE_GRAPH_KEY_JOINS, plan::ELIMINATE_BRIDGE_KEY_JOINS};
	EXPECT_EQ(removals(options), "");
}

INSTANTIATE_TEST_SUITE_P(
    Holders, StandIns,
    ::testing::Values(
        // A node read by its key alone is the call's node column.
        StandInCase {"graph_node_read_by_its_key", Root("[1,id,n][0,d,Primitive]", Degree("n"), "[0,n,Node]"), true,
                     "scope 0 query\n"
                     "  var n concept Node [node] key-only\n"
                     "  graph degree(n,d)\n",
                     "remove n: graph degree.node\n"},
        // Read beyond its key: the node's row is needed.
        StandInCase {"graph_node_read_beyond_its_key", Root("[1,label,n][0,d,Primitive]", Degree("n"), "[0,n,Node]"),
                     true,
                     "scope 0 query\n"
                     "  var n concept Node [node] reads label\n"
                     "  graph degree(n,d)\n",
                     ""},
        // The node set of the same column, filtered on its own rows: the set holds the filter.
        StandInCase {"node_set_holding_its_own_filter",
                     Root("[1,id,n][0,d,Primitive]", Degree("n", "n") + "[2,%3E%3D,,[1,label,n][5,,'b']]",
                          "[0,n,Node]"),
                     true,
                     "scope 0 query\n"
                     "  var n concept Node [node] reads *,label\n"
                     "  graph degree(n,d) of n\n",
                     "remove n: graph degree.node holding [2,>=,,[1,label,n][5,,'b']]\n"},
        // The node set read beyond its own filters (a projection of its label): it stays.
        StandInCase {"node_set_read_beyond_its_own_filters",
                     Root("[1,label,n][0,d,Primitive]", Degree("n", "n") + "[2,%3E%3D,,[1,label,n][5,,'b']]",
                          "[0,n,Node]"),
                     true,
                     "scope 0 query\n"
                     "  var n concept Node [node] reads *,label\n"
                     "  graph degree(n,d) of n\n",
                     ""},
        // A ranking of the query's rows by the set's property is no condition on the set's rows: it is
        // not held, and the property it reads keeps the join.
        StandInCase {"node_set_ranked_by_its_property",
                     Root("[1,id,n][0,d,Primitive]", Degree("n", "n") + RankAtMost3("label"), "[0,n,Node]"), true,
                     "scope 0 query\n"
                     "  var n concept Node [node] reads *,label\n"
                     "  graph degree(n,d) of n\n",
                     ""},
        // So is a condition on an aggregate of the set's rows.
        StandInCase {"node_set_under_an_aggregate",
                     Root("[1,id,n][0,d,Primitive]", Degree("n", "n") + "[2,%3E,,[6,any_value,,[1,label,n]][5,,'b']]",
                          "[0,n,Node]"),
                     true,
                     "scope 0 query\n"
                     "  var n concept Node [node] reads *,label\n"
                     "  aggregate any_value\n"
                     "  graph degree(n,d) of n\n",
                     ""},
        // A ranking by the key alone reads the call's node column: the set still holds its own filter.
        StandInCase {"node_set_ranked_by_its_key",
                     Root("[1,id,n][0,d,Primitive]",
                          Degree("n", "n") + "[2,%3E%3D,,[1,label,n][5,,'b']]" + RankAtMost3("id"), "[0,n,Node]"),
                     true,
                     "scope 0 query\n"
                     "  var n concept Node [node] reads *,label\n"
                     "  graph degree(n,d) of n\n",
                     "remove n: graph degree.node holding [2,>=,,[1,label,n][5,,'b']]\n"},
        // An optional node keeps its join.
        StandInCase {"optional_graph_node", Root("[1,id,n][0,d,Primitive]", Degree("n"), "[0,n,Node[5,optional,true]]"),
                     true,
                     "scope 0 query\n"
                     "  var n concept Node [node] optional key-only\n"
                     "  graph degree(n,d)\n",
                     ""},
        // Both ends of a bridge read by their keys, the keys to them known to hold: the bridge's columns.
        StandInCase {"bridge_ends_read_by_their_keys",
                     Root("[7,a,,[0,p,Person]][7,b,,[0,q,Person]]", "[14,knows,p,[5,,q]]", "[0,p,Person][0,q,Person]"),
                     true,
                     "scope 0 query\n"
                     "  var p concept Person [person] key-only\n"
                     "  var q concept Person [person] key-only\n"
                     "  join inner bridge call knows: p -knows(src,tgt)-> q\n",
                     "remove p: bridge p -knows-> q .src\n"
                     "remove q: bridge p -knows-> q .tgt\n"},
        // One end read by its name; the other stands for its column.
        StandInCase {"bridge_end_read_beyond_its_key",
                     Root("[1,name,p][7,b,,[0,q,Person]]", "", "[0,p,Person][0,q,Person[1,knows,p]]"), true,
                     "scope 0 query\n"
                     "  var p concept Person [person] reads name\n"
                     "  var q concept Person [person] key-only\n"
                     "  join inner bridge path knows: p -knows(src,tgt)-> q\n",
                     "remove q: bridge p -knows-> q .tgt\n"},
        // A key not known to hold (never checked against the bridge's rows): every join stays.
        StandInCase {"bridge_key_not_known",
                     Root("[1,name,p][7,b,,[0,q,Person]]", "", "[0,p,Person][0,q,Person[1,knows,p]]"), false,
                     "scope 0 query\n"
                     "  var p concept Person [person] reads name\n"
                     "  var q concept Person [person] key-only\n"
                     "  join inner bridge path knows: p -knows(src,tgt)-> q\n",
                     ""}),
    [](const ::testing::TestParamInfo<StandInCase> &info) { return std::string(info.param.name); });

// The generator prints what the passes decided, in one compile: the removed variable's key is the stand-in's
// column, its table is not read; a filter the node set holds is in the set's query, not the query's.
struct StandInCompileCase {
	const char *name;
	std::string text;
	const char *pass;
	std::string removed;  // in the SQL with the pass on
	std::string kept;     // in the SQL with it off
};

class StandInCompile : public ::testing::TestWithParam<StandInCompileCase> {};

TEST_P(StandInCompile, OnAndOff) {
	StandInModel m;
	CompileOptions options = m.Options();
	CompileResult on = CompileQuery(GetParam().text, m.catalog.Snapshot(), options);
	EXPECT_NE(on.sql.find(GetParam().removed), std::string::npos) << on.sql;
	EXPECT_EQ(on.compile_passes, 1);
	options.passes_off = {GetParam().pass};
	CompileResult off = CompileQuery(GetParam().text, m.catalog.Snapshot(), options);
	EXPECT_NE(off.sql.find(GetParam().kept), std::string::npos) << off.sql;
	EXPECT_EQ(off.compile_passes, 1);
	EXPECT_FALSE(off.rests_on_asserted_key);
}

INSTANTIATE_TEST_SUITE_P(
    Holders, StandInCompile,
    ::testing::Values(
        StandInCompileCase {"graph_node", Root("[1,id,n][0,d,Primitive]", Degree("n"), "[0,n,Node]"),
                            plan::ELIMINATE_GRAPH_KEY_JOINS, "SELECT \"g1\".\"node\" AS \"id\"",
                            "FROM \"node\" AS \"n\" CROSS JOIN sovra_graph_algorithm("},
        StandInCompileCase {"node_set_holding_its_own_filter",
                            Root("[1,id,n][0,d,Primitive]", Degree("n", "n") + "[2,%3E%3D,,[1,label,n][5,,'b']]",
                                 "[0,n,Node]"),
                            plan::ELIMINATE_GRAPH_KEY_JOINS,
                            "'SELECT \"n\".\"id\" FROM \"node\" AS \"n\" WHERE \"n\".\"label\" >= ''b''', '') AS \"g1\"",
                            "WHERE \"n\".\"id\" = \"g1\".\"node\" AND \"n\".\"label\" >= 'b'"},
        StandInCompileCase {"node_set_ranked_by_its_key",
                            Root("[1,id,n][0,d,Primitive]",
                                 Degree("n", "n") + "[2,%3E%3D,,[1,label,n][5,,'b']]" + RankAtMost3("id"), "[0,n,Node]"),
                            plan::ELIMINATE_GRAPH_KEY_JOINS,
                            "WHERE \"n\".\"label\" >= ''b''', '') AS \"g1\" QUALIFY rank() OVER (ORDER BY \"g1\".\"node\" DESC",
                            "WHERE \"n\".\"id\" = \"g1\".\"node\" AND \"n\".\"label\" >= 'b' QUALIFY rank() OVER (ORDER BY "
                            "\"n\".\"id\" DESC"},
        StandInCompileCase {"bridge_end",
                            Root("[1,name,p][7,b,,[0,q,Person]]", "", "[0,p,Person][0,q,Person[1,knows,p]]"),
                            plan::ELIMINATE_BRIDGE_KEY_JOINS, "\"jt1\".\"tgt\" IS NOT NULL",
                            "\"jt1\".\"tgt\" = \"q\".\"id\""}),
    [](const ::testing::TestParamInfo<StandInCompileCase> &info) { return std::string(info.param.name); });

// A variable the plan keeps joined is decided before any SQL is written: with the pass on, the query
// compiles, once, to the SQL it compiles to with the pass off.
struct KeptCase {
	const char *name;
	std::string text;
};

class KeptJoin : public ::testing::TestWithParam<KeptCase> {};

TEST_P(KeptJoin, CompilesAsWithThePassOff) {
	StandInModel m;
	CompileOptions options = m.Options();
	CompileResult on = CompileQuery(GetParam().text, m.catalog.Snapshot(), options);
	options.passes_off = {plan::ELIMINATE_GRAPH_KEY_JOINS};
	CompileResult off = CompileQuery(GetParam().text, m.catalog.Snapshot(), options);
	EXPECT_EQ(on.sql, off.sql);
	// On the plan: nothing stands in for the node's key, its rows stay joined.
	AstNodePtr root = ReadTree(GetParam().text);
	CatalogSnapshot snapshot = m.catalog.Snapshot();
	EXPECT_EQ(plan::EliminateJoinsByKeys(plan::Bind(*root, snapshot), snapshot, m.Options()).RemovalOf("n"), nullptr)
	    << on.sql;
}

INSTANTIATE_TEST_SUITE_P(
    Holders, KeptJoin,
    ::testing::Values(
        KeptCase {"ranked_by_its_property",
                  Root("[1,id,n][0,d,Primitive]", Degree("n", "n") + RankAtMost3("label"), "[0,n,Node]")},
        KeptCase {"ranked_by_its_property_beside_an_own_filter",
                  Root("[1,id,n][0,d,Primitive]", Degree("n", "n") + "[2,%3E%3D,,[1,label,n][5,,'b']]" + RankAtMost3("label"),
                       "[0,n,Node]")},
        KeptCase {"top_rows_by_its_property",
                  Root("[1,id,n][0,d,Primitive]",
                       Degree("n", "n") + "[6,top,3,[12,,][6,sort_keys,,[6,sort_key_DESC,,[1,label,n]]]]", "[0,n,Node]")},
        KeptCase {"under_an_aggregate",
                  Root("[1,id,n][0,d,Primitive]", Degree("n", "n") + "[2,%3E,,[6,any_value,,[1,label,n]][5,,'b']]",
                       "[0,n,Node]")},
        // Read by its key in the call, by its property in an embedded query's filter.
        KeptCase {"read_beyond_its_key_in_an_embedded_query",
                  Root("[1,id,n][0,d,Primitive]",
                       Degree("n") + "[2,%3E,,[9,,,[10,,,[6,count,,[0,e,Edge]]][11,,,[2,%3D%3D,,[1,label,n][5,,'b']]]"
                                     "[12,,,][13,,,[0,e,Edge]][15,,,]][5,,0]]",
                       "[0,n,Node]")}),
    [](const ::testing::TestParamInfo<KeptCase> &info) { return std::string(info.param.name); });

} // namespace

// The binder's local scopes: which variables a count compared with zero, a negation or an arm of a
// disjunction binds inside itself (the compiler writes each as an EXISTS over them and decides nothing).
struct ScopeCase {
	const char *name;
	std::string text;
	std::string scopes;
};

class LocalScopeShape : public ::testing::TestWithParam<ScopeCase> {};

TEST_P(LocalScopeShape, Prints) {
	AstNodePtr root = ReadTree(GetParam().text);
	EXPECT_EQ(plan::PrintLocalScopes(plan::BindLocalScopes(*root, nullptr)), GetParam().scopes);
}

INSTANTIATE_TEST_SUITE_P(
    Queries, LocalScopeShape,
    ::testing::Values(
        // "a company with no staff": p is mentioned by the count alone; c stays outside.
        ScopeCase {"count_is_zero",
                   Root("[1,title,c]", "[2,%3D%3D,,[6,count,,[0,p,Person][11,,,[14,employer,p,[5,,c]]]][5,,0]]",
                        "[0,c,Company][0,p,Person]"),
                   "exists [2,==,,[6,count,,[0,p,Person][11,,,[14,employer,p,[5,,c]]]][5,,0]]: p\n"},
        // "a person with no employer": the projections read p, so the count binds c alone.
        ScopeCase {"count_over_an_outer_variable",
                   Root("[1,name,p]", "[2,%3D%3D,,[6,count,,[0,p,Person][11,,,[14,employer,p,[5,,c]]]][5,,0]]",
                        "[0,c,Company][0,p,Person]"),
                   "exists [2,==,,[6,count,,[0,p,Person][11,,,[14,employer,p,[5,,c]]]][5,,0]]: c\n"},
        // "knows nobody": q is bound inside the negation; p, read outside too, is not.
        ScopeCase {"negation",
                   Root("[1,name,p]", "[6,NOT,,[14,knows,p,[5,,q]]]", "[0,p,Person][0,q,Person]"),
                   "not [6,NOT,,[14,knows,p,[5,,q]]]: q\n"},
        // Each arm binds what only it mentions.
        ScopeCase {"arms",
                   Root("[1,name,p]", "[4,,,[14,employer,p,[5,,c]][14,knows,p,[5,,q]]]",
                        "[0,p,Person][0,c,Company][0,q,Person]"),
                   "arm [14,employer,p,[5,,c]]: c\n"
                   "arm [14,knows,p,[5,,q]]: q\n"},
        // The innermost scope holding every mention: the negation inside the arm.
        ScopeCase {"negation_inside_an_arm",
                   Root("[1,name,p]", "[4,,,[6,NOT,,[14,knows,p,[5,,q]]][2,%3E,,[1,age,p][5,,3]]]",
                        "[0,p,Person][0,q,Person]"),
                   "not [6,NOT,,[14,knows,p,[5,,q]]]: q\n"},
        // "not (e.age == 3)" as the language writes it: l != r, or l missing.
        ScopeCase {"non_strict_negation",
                   Root("[1,name,p]", "[4,|,,[2,%21%3D,,[1,age,e][5,,3]][6,NOT,,[8,,,[1,age,e]]]]",
                        "[0,p,Person][0,e,Employee]"),
                   "non_strict_not [4,|,,[2,!=,,[1,age,e][5,,3]][6,NOT,,[8,,,[1,age,e]]]]: e\n"},
        // A weighted call between the query's own variables that introduces its value or index variable in a
        // negation or an arm: that scope binds the variable (no entity of its own); one the query reads
        // outside too stays the query's.
        ScopeCase {"negation_introducing_a_value",
                   Root("[1,name,p][1,name,q]", "[6,NOT,,[3,,,[27,rates,p,[5,,q][0,x,Primitive][0,d,Primitive]][2,%3E,,[0,d,Primitive][5,,2]]]]",
                        "[0,p,Person][0,q,Person]"),
                   "not [6,NOT,,[3,,,[27,rates,p,[5,,q][0,x,Primitive][0,d,Primitive]][2,>,,[0,d,Primitive][5,,2]]]]:\n"},
        ScopeCase {"arm_introducing_an_index",
                   Root("[1,name,p][1,name,q]", "[4,,,[3,,,[27,rates,p,[5,,q][5,,4][0,d,Primitive]][2,%3E,,[0,d,Primitive][5,,2]]][2,%3E,,[1,age,p][5,,3]]]",
                        "[0,p,Person][0,q,Person]"),
                   "arm [3,,,[27,rates,p,[5,,q][5,,4][0,d,Primitive]][2,>,,[0,d,Primitive][5,,2]]]:\n"},
        ScopeCase {"indexed_member_introducing_an_index",
                   Root("[1,name,p]", "[6,NOT,,[3,,,[2,%3D,,[1,rating,p,[0,d,Primitive]][0,x,Primitive]][2,%3E,,[0,x,Primitive][5,,2]]]]",
                        "[0,p,Person]"),
                   "not [6,NOT,,[3,,,[2,=,,[1,rating,p,[0,d,Primitive]][0,x,Primitive]][2,>,,[0,x,Primitive][5,,2]]]]:\n"},
        // A value the call alone names asks for the pair, as it does outside a negation: no scope of its own.
        ScopeCase {"value_the_call_alone_names",
                   Root("[1,name,p][1,name,q]", "[6,NOT,,[27,rates,p,[5,,q][0,x,Primitive]]]", "[0,p,Person][0,q,Person]"),
                   ""},
        ScopeCase {"value_read_outside_a_negation",
                   Root("[1,name,p][1,name,q][0,x,Primitive]", "[6,NOT,,[27,rates,p,[5,,q][0,x,Primitive]]]", "[0,p,Person][0,q,Person]"),
                   ""},
        // A traversal's target read in two negations: bound in each of them.
        ScopeCase {"shared_traversal_target",
                   Root("[1,name,p]",
                        "[6,NOT,,[2,%3D%3D,,[1,title,c][5,,'a']]][6,NOT,,[2,%3D%3D,,[1,title,c][5,,'b']]]",
                        "[0,p,Person][0,c,Company[1,employer,p]]"),
                   "not [6,NOT,,[2,==,,[1,title,c][5,,'a']]]: c\n"
                   "not [6,NOT,,[2,==,,[1,title,c][5,,'b']]]: c\n"},
        // A target read only through the path of another, which an arm reads twice and the negation inside
        // it once ("not (p.employer.boss.age > 3)" as the language writes it, beside the other arm): both are
        // the arm's, so a person without an employer still passes by the other arm.
        ScopeCase {"target_read_through_a_path_in_an_arm",
                   Root("[1,name,p]",
                        "[4,%7C,,[3,&,,[6,NOT,,[2,%3E,,[1,age,b][5,,3]]][8,IS NOT NULL,,[1,age,b]]]"
                        "[2,%3E,,[1,age,p][5,,3]]]",
                        "[0,p,Person][0,c,Company[1,employer,p]][0,b,Person[1,boss,c]]"),
                   "arm [3,&,,[6,NOT,,[2,>,,[1,age,b][5,,3]]][8,IS NOT NULL,,[1,age,b]]]: c b\n"},
        // An optional traversal (read only inside the arms of a value's default) read in a negation or an
        // arm: LEFT JOINed to the query's rows, whose value the negation and the arm read; no scope binds it.
        ScopeCase {"optional_traversal_in_a_negation",
                   Root("[1,name,p]", "[6,NOT,,[2,%3D%3D,,[4,%7C,,[1,title,c][5,,'x']][5,,'a']]]",
                        "[0,p,Person][0,c,Company[1,employer,p][5,optional,true]]"),
                   ""},
        ScopeCase {"optional_traversal_in_an_arm",
                   Root("[1,name,p]", "[4,,,[2,%3D%3D,,[4,%7C,,[1,title,c][5,,'x']][5,,'a']][2,%3E,,[1,age,p][5,,3]]]",
                        "[0,p,Person][0,c,Company[1,employer,p][5,optional,true]]"),
                   ""}),
    [](const ::testing::TestParamInfo<ScopeCase> &info) { return std::string(info.param.name); });

namespace {

// presence_tests: which top-level presence tests of a multi-valued member are existence tests (nothing
// else joining the query's rows reads the member) and which value-bridge equalities filter the member's
// join shared with the rows (the rows read it too), printed per conjunct.
struct PresenceCase {
	const char *name;
	std::string text;
	std::string decided;
	std::set<std::string> removed = {};    // variables whose join a key pass removed
	std::map<std::string, std::string> enclosing = {};  // variables of an enclosing query
};

struct PresenceModel {
	Catalog catalog;
	PresenceModel() {
		catalog_fixture::Add(catalog, {"Person", "Company", "Person.name", "Company.title", "Person.employer",
		                               "Person.knows", "Company.staff", "Person.tag", "Person.works"});
	}
};

class PresenceTestsPass : public ::testing::TestWithParam<PresenceCase> {};

TEST_P(PresenceTestsPass, Prints) {
	PresenceModel m;
	AstNodePtr root = ReadTree(GetParam().text);
	auto snapshot = m.catalog.Snapshot();
	plan::BoundPlan bound = plan::Bind(*root, snapshot);
	std::map<std::string, std::string> own;
	for (auto &var : bound.variables) {
		if (var.scope == 0 && !var.concept_name.empty() && !GetParam().removed.count(var.alias)) {
			own[var.alias] = var.concept_name;
		}
	}
	plan::ConceptOf concept_of = [&](const std::string &alias, bool enclosing) -> const std::string * {
		auto found = own.find(alias);
		if (found != own.end()) {
			return &found->second;
		}
		auto outer = GetParam().enclosing.find(alias);
		return enclosing && outer != GetParam().enclosing.end() ? &outer->second : nullptr;
	};
	std::vector<const AstNode *> conjuncts = plan::FilterConjuncts(*root);
	CompileOptions options;
	auto decided = plan::DecidePresenceTests(*root, conjuncts, {}, snapshot, options, concept_of);
	EXPECT_EQ(plan::PrintPresenceTests(decided, conjuncts), GetParam().decided);
	// Consumed conjuncts (written elsewhere) are not decided here.
	std::set<const AstNode *> consumed(conjuncts.begin(), conjuncts.end());
	auto none = plan::DecidePresenceTests(*root, conjuncts, consumed, snapshot, options, concept_of);
	EXPECT_EQ(plan::PrintPresenceTests(none, conjuncts), "");
	options.passes_off = {plan::PRESENCE_TESTS};
	auto off = plan::DecidePresenceTests(*root, conjuncts, {}, snapshot, options, concept_of);
	EXPECT_TRUE(off.as_exists.empty() && off.joined_equalities.empty());
}

const char KNOWS_PRESENT[] = "[8,IS%20NOT%20NULL,,[1,knows,p]]";
const char TAG_RED[] = "[2,%3D%3D,,[1,tag,p][5,,'red']]";

INSTANTIATE_TEST_SUITE_P(
    Queries, PresenceTestsPass,
    ::testing::Values(
        // "people who know someone": one row per person, not per acquaintance.
        PresenceCase {"bridge_presence_alone", Root("[1,name,p]", KNOWS_PRESENT, "[0,p,Person]"),
                      "exists [8,IS NOT NULL,,[1,knows,p]]\n"},
        // The acquaintances are projected: the test filters the rows of that join.
        PresenceCase {"bridge_presence_beside_a_projection_of_the_member",
                      Root("[1,name,p][1,knows,p]", KNOWS_PRESENT, "[0,p,Person]"), ""},
        // A read under a negation or in an arm of a disjunction ranges in a scope of its own.
        PresenceCase {"reads_under_not_and_in_an_arm_do_not_count",
                      Root("[1,name,p]",
                           std::string(KNOWS_PRESENT) + "[6,NOT,,[2,%3D%3D,,[1,knows,p][0,q,Person]]]"
                           "[4,,,[2,%3D%3D,,[1,knows,p][0,q,Person]][2,%3D%3D,,[1,name,p][5,,'a']]]",
                           "[0,p,Person][0,q,Person]"),
                      "exists [8,IS NOT NULL,,[1,knows,p]]\n"},
        // A sort key joins the rows: the member's join stays.
        PresenceCase {"bridge_presence_beside_a_sort_key_on_the_member",
                      "[9,,,[10,,,[1,name,p]][11,,," + std::string(KNOWS_PRESENT) +
                          "][13,,,[0,p,Person]][16,,,[6,sort_key_ASC,,[1,knows,p]]]]",
                      ""},
        // Each of two presence tests is one of its own; a qualified bridge is a bridge all the same.
        PresenceCase {"two_presence_tests_of_one_member",
                      Root("[1,name,p]", std::string(KNOWS_PRESENT) + KNOWS_PRESENT, "[0,p,Person]"),
                      "exists [8,IS NOT NULL,,[1,knows,p]]\nexists [8,IS NOT NULL,,[1,knows,p]]\n"},
        PresenceCase {"qualified_bridge_presence",
                      Root("[1,name,p]", "[8,IS%20NOT%20NULL,,[1,works,p[5,,'mon']]]", "[0,p,Person]"),
                      "exists [8,IS NOT NULL,,[1,works,p,[5,,'mon']]]\n"},
        // Compared among the top-level filters, or projected beside two tests: the rows join the member.
        PresenceCase {"bridge_presence_beside_a_comparison_of_the_member",
                      Root("[1,name,p]", std::string(KNOWS_PRESENT) + "[2,%3E,,[1,knows,p][5,,1]]", "[0,p,Person]"), ""},
        PresenceCase {"reverse_key_presence_twice_beside_a_projection",
                      Root("[1,title,c][7,sid,,[1,staff,c]]",
                           "[8,IS%20NOT%20NULL,,[1,staff,c]][8,IS%20NOT%20NULL,,[1,staff,c]]", "[0,c,Company]"),
                      ""},
        // A reverse key is multi-valued too; a key column and a property are not.
        PresenceCase {"reverse_key_presence", Root("[1,title,c]", "[8,IS%20NOT%20NULL,,[1,staff,c]]", "[0,c,Company]"),
                      "exists [8,IS NOT NULL,,[1,staff,c]]\n"},
        PresenceCase {"key_column_and_property_presence",
                      Root("[1,name,p]", "[8,IS%20NOT%20NULL,,[1,employer,p]][8,IS%20NOT%20NULL,,[1,name,p]]",
                           "[0,p,Person]"),
                      ""},
        // "tag == 'red'" selected with the tag: the red row only, by filtering the shared join.
        PresenceCase {"value_bridge_equality_read_by_the_rows", Root("[1,name,p][1,tag,p]", TAG_RED, "[0,p,Person]"),
                      "joined [2,==,,[1,tag,p][5,,'red']]\n"},
        PresenceCase {"value_bridge_equality_alone", Root("[1,name,p]", TAG_RED, "[0,p,Person]"), ""},
        // A variable whose join is removed has no rows to test here.
        PresenceCase {"variable_whose_join_is_removed", Root("[1,name,p]", KNOWS_PRESENT, "[0,p,Person]"), "", {"p"}},
        // An enclosing query's variable: its presence tests are decided here, its equalities are not.
        PresenceCase {"enclosing_variable",
                      Root("[1,tag,p][1,name,x]", std::string(KNOWS_PRESENT) + TAG_RED, "[0,x,Person]"),
                      "exists [8,IS NOT NULL,,[1,knows,p]]\n", {}, {{"p", "Person"}}}),
    [](const ::testing::TestParamInfo<PresenceCase> &info) { return std::string(info.param.name); });

} // namespace

namespace {

// What presence_tests decided for this tree is checked above (bridge_presence_alone); the statement it prints,
// the pass on and off, is PrinterGoldenStatements.a_presence_test. Either way the query is compiled once.
TEST(PresenceTestsCompile, OnceOnAndOff) {
	PresenceModel m;
	std::string text = Root("[1,name,p]", KNOWS_PRESENT, "[0,p,Person]");
	CompileOptions options;
	EXPECT_EQ(CompileQuery(text, m.catalog.Snapshot(), options).compile_passes, 1);
	options.passes_off = {plan::PRESENCE_TESTS};
	EXPECT_EQ(CompileQuery(text, m.catalog.Snapshot(), options).compile_passes, 1);
}

} // namespace

namespace {

// The aggregates a query's projections hold (the ones that may get rows of their own), as tree texts:
// not those of an embedded query in a projection, of a filter or of a sort key.
struct ProjectedCase {
	const char *name;
	std::string text;
	std::set<std::string> aggregates;
};

class ProjectedAggregateShape : public ::testing::TestWithParam<ProjectedCase> {};

TEST_P(ProjectedAggregateShape, AreTheProjections) {
	AstNodePtr root = ReadTree(GetParam().text);
	std::set<std::string> got;
	for (auto *node : plan::ProjectedAggregates(*root)) {
		got.insert(DumpTree(*node));
	}
	EXPECT_EQ(got, GetParam().aggregates);
}

INSTANTIATE_TEST_SUITE_P(
    Queries, ProjectedAggregateShape,
    ::testing::Values(
        ProjectedCase {"named_and_inside_an_expression",
                       Root("[7,n,,[6,count,,[1,knows,p]]][2,%2B,,[6,sum,,[1,age,p]][5,,1]]", "", "[0,p,Person]"),
                       {"[6,count,,[1,knows,p]]", "[6,sum,,[1,age,p]]"}},
        ProjectedCase {"an_embedded_query_has_its_own",
                       Root("[1,name,p][7,m,,[9,,,[10,,,[6,max,,[1,age,x]]][13,,,[0,x,Person]]]]", "", "[0,p,Person]"),
                       {}},
        ProjectedCase {"filters_and_sort_keys_are_not_projections",
                       "[9,,,[10,,,[1,name,p]][11,,,[2,%3E,,[6,count,,[1,knows,p]][5,,1]]][12,,,[1,name,p]][13,,,[0,p,"
                       "Person]][16,,,[6,sort_key_ASC,,[6,max,,[1,age,p]]]]]",
                       {}}),
    [](const ::testing::TestParamInfo<ProjectedCase> &info) { return std::string(info.param.name); });

} // namespace

namespace {

// private_totals: which totals of a query of totals only range over rows of their own (their argument
// reads a bridge or reverse-key member the query's rows do not join yet), printed in projection order.
struct PrivateTotalsCase {
	const char *name;
	std::string text;
	std::string decided;
	const char *enclosing = nullptr;  // the sources of a query embedding this one in its one item
};

class PrivateTotalsPass : public ::testing::TestWithParam<PrivateTotalsCase> {};

TEST_P(PrivateTotalsPass, Prints) {
	PresenceModel m;
	AstNodePtr tree =
	    ReadTree(GetParam().enclosing ? Root("[7,t,," + GetParam().text + "]", "", GetParam().enclosing) : GetParam().text);
	auto snapshot = m.catalog.Snapshot();
	plan::BoundPlan bound = plan::Bind(*tree, snapshot);
	// The query decided: the tree's root, or the query it embeds in its one item.
	const AstNode *root = tree.get();
	if (GetParam().enclosing) {
		root = &tree->FindChild(NodeCode::PROJECTIONS)->Child(0).Child(0);
	}
	std::map<std::string, plan::Variable> own;
	for (auto &var : bound.variables) {
		if ((var.scope == 0 || GetParam().enclosing) && !var.concept_name.empty()) {
			own[var.alias] = var;
		}
	}
	plan::ConceptOf concept_of = [&](const std::string &alias, bool enclosing) -> const std::string * {
		auto found = own.find(alias);
		return found != own.end() ? &found->second.concept_name : nullptr;
	};
	std::vector<const AstNode *> conjuncts = plan::FilterConjuncts(*root);
	CompileOptions options;
	plan::ReadOwner owner = plan::VariablesOfQuery(bound, *root);
	plan::PresenceTests presence = plan::DecidePresenceTests(*root, conjuncts, {}, snapshot, options, concept_of);
	auto decided = plan::DecidePrivateTotals(bound, *root, conjuncts, {}, presence, {}, options, owner);
	EXPECT_EQ(plan::PrintPrivateTotals(decided, *root), GetParam().decided);
	// An isolated scalar aggregate is written apart: never one of these.
	std::set<const AstNode *> scalar(decided.begin(), decided.end());
	EXPECT_TRUE(plan::DecidePrivateTotals(bound, *root, conjuncts, {}, presence, scalar, options, owner).empty());
	options.passes_off = {plan::PRIVATE_TOTALS};
	EXPECT_TRUE(plan::DecidePrivateTotals(bound, *root, conjuncts, {}, presence, {}, options, owner).empty());
}

const char COUNT_P[] = "[6,count,,[0,p,Person]]";
const char COUNT_KNOWS[] = "[6,count,,[1,knows,p]]";

INSTANTIATE_TEST_SUITE_P(
    Queries, PrivateTotalsPass,
    ::testing::Values(
        // "people, and acquaintances": the acquaintances' rows would count each person once per acquaintance.
        PrivateTotalsCase {"people_and_acquaintances", Root(std::string(COUNT_P) + COUNT_KNOWS, "", "[0,p,Person]"),
                           "own rows [6,count,,[1,knows,p]]\n"},
        // A reverse key and a value bridge are multi-valued too; a property and a key column are not.
        PrivateTotalsCase {"reverse_key_value_bridge_property_key_column",
                           Root("[6,count,,[1,staff,c]][6,count,,[1,title,c]][6,count,,[1,tag,p]][6,count,,[1,employer,p]]",
                                "", "[0,c,Company][0,p,Person]"),
                           "own rows [6,count,,[1,staff,c]]\n"
                           "own rows [6,count,,[1,tag,p]]\n"},
        // Each total reading the member gets rows of its own: the first one's join is not the query's.
        PrivateTotalsCase {"two_totals_of_one_member_named",
                           Root(std::string("[7,n,,") + COUNT_KNOWS + "][7,d,,[6,count,,[6,distinct,,[1,knows,p]]]]", "",
                                "[0,p,Person]"),
                           "own rows [6,count,,[1,knows,p]]\n"
                           "own rows [6,count,,[6,distinct,,[1,knows,p]]]\n"},
        // The rows already join the member (a presence test they share, a value-bridge equality filtering
        // the shared join): the totals count over those rows.
        PrivateTotalsCase {"member_joined_by_a_presence_test",
                           Root(std::string(COUNT_P) + COUNT_KNOWS, KNOWS_PRESENT, "[0,p,Person]"), ""},
        PrivateTotalsCase {"member_joined_by_a_value_bridge_equality",
                           Root(std::string(COUNT_P) + "[6,count,,[1,tag,p]]", TAG_RED, "[0,p,Person]"), ""},
        // A presence test nothing else shares is an existence test: it joins nothing.
        PrivateTotalsCase {"existence_test_of_another_member",
                           Root(std::string(COUNT_P) + "[6,count,,[1,tag,p]]", KNOWS_PRESENT, "[0,p,Person]"),
                           "own rows [6,count,,[1,tag,p]]\n"},
        // Reads in the total's own filter count; under NOT, in a presence test or in an arm they do not.
        PrivateTotalsCase {"reads_in_the_total_s_filter",
                           Root(std::string(COUNT_P) +
                                    "[6,count,,[0,p,Person][11,,,[2,%3E,,[1,staff,c][0,p,Person]]]]"
                                    "[6,count,,[0,p,Person][11,,,[6,NOT,,[2,%3E,,[1,knows,p][5,,1]]]"
                                    "[8,IS%20NOT%20NULL,,[1,knows,p]][4,,,[2,%3E,,[1,knows,p][5,,1]][2,%3E,,[1,age,p][5,,1]]]]]",
                                "", "[0,p,Person][0,c,Company]"),
                           "own rows [6,count,,[0,p,Person][11,,,[2,>,,[1,staff,c][0,p,Person]]]]\n"},
        // A member of an optional variable takes rows of its own as well (a row whose variable is missing
        // joins none of them); a total over an embedded query, one per key and a query with a grouping key
        // are written as before.
        PrivateTotalsCase {"optional_variable_embedded_query_per_key",
                           Root(std::string(COUNT_P) + COUNT_KNOWS +
                                    "[6,count,,[1,knows,q]][6,max,,[9,,,[10,,,[1,knows,x]][13,,,[0,x,Person]]]]"
                                    "[6,count,,[1,staff,c][12,,,[1,title,c]]]",
                                "", "[0,p,Person][0,q,Person[5,optional,true]][0,c,Company]"),
                           "own rows [6,count,,[1,knows,p]]\nown rows [6,count,,[1,knows,q]]\n"},
        // Every total reads the member: each has rows of its own, and the query's rows none.
        PrivateTotalsCase {"every_total_over_rows_of_its_own",
                           Root(std::string(COUNT_KNOWS) + "[6,count,,[6,distinct,,[1,knows,p]]]", "", "[0,p,Person]"),
                           "own rows [6,count,,[1,knows,p]]\nown rows [6,count,,[6,distinct,,[1,knows,p]]]\n"},
        PrivateTotalsCase {"grouping_key", Root(std::string(COUNT_P) + COUNT_KNOWS, "", "[0,p,Person]", "[1,name,p]"), ""},
        PrivateTotalsCase {"a_total_alone", Root(COUNT_KNOWS, "", "[0,p,Person]"), ""},
        // An enclosing query's variable is bound in this query's rows: its members get rows of their own too.
        PrivateTotalsCase {"enclosing_variable", Root(std::string("[6,count,,[0,x,Person]]") + COUNT_KNOWS, "", "[0,x,Person]"),
                           "own rows [6,count,,[1,knows,p]]\n", "[0,p,Person]"}),
    [](const ::testing::TestParamInfo<PrivateTotalsCase> &info) { return std::string(info.param.name); });

// What private_totals decided for these trees is checked above (people_and_acquaintances,
// every_total_over_rows_of_its_own); the statements it prints are PrinterGoldenStatements'
// a_total_over_rows_of_its_own and totals_all_over_rows_of_their_own. Either way the query is compiled once.
TEST(PrivateTotalsCompile, OnceOnAndOff) {
	PresenceModel m;
	std::string text = Root(std::string(COUNT_P) + COUNT_KNOWS, "", "[0,p,Person]");
	CompileOptions options;
	EXPECT_EQ(CompileQuery(text, m.catalog.Snapshot(), options).compile_passes, 1);
	options.passes_off = {plan::PRIVATE_TOTALS};
	EXPECT_EQ(CompileQuery(text, m.catalog.Snapshot(), options).compile_passes, 1);
}

} // namespace

namespace {

// own_member_rows and the aggregates' own keys: which aggregates read members of their own (bridge or
// reverse-key rows nothing joined to the query's rows before them reads) and which are grouped by other
// keys than the query's, printed in the order the aggregates are written.
struct AggregateRowsCase {
	const char *name;
	std::string text;
	std::string decided;
	std::string off;  // with own_member_rows off
};

class AggregateRowsPass : public ::testing::TestWithParam<AggregateRowsCase> {};

TEST_P(AggregateRowsPass, Prints) {
	PresenceModel m;
	AstNodePtr root = ReadTree(GetParam().text);
	auto snapshot = m.catalog.Snapshot();
	plan::BoundPlan bound = plan::Bind(*root, snapshot);
	std::map<std::string, plan::Variable> own;
	for (auto &var : bound.variables) {
		if (var.scope == 0 && !var.concept_name.empty()) {
			own[var.alias] = var;
		}
	}
	plan::ConceptOf concept_of = [&](const std::string &alias, bool) -> const std::string * {
		auto found = own.find(alias);
		return found != own.end() ? &found->second.concept_name : nullptr;
	};
	std::vector<const AstNode *> conjuncts = plan::FilterConjuncts(*root);
	CompileOptions options;
	plan::ReadOwner owner = plan::VariablesOfQuery(bound, *root);
	plan::PresenceTests presence = plan::DecidePresenceTests(*root, conjuncts, {}, snapshot, options, concept_of);
	auto totals = plan::DecidePrivateTotals(bound, *root, conjuncts, {}, presence, {}, options, owner);
	auto decided = plan::DecideAggregateRows(bound, *root, conjuncts, {}, presence, {}, {}, totals, options, owner);
	EXPECT_EQ(plan::PrintAggregateRows(decided, *root), GetParam().decided);
	options.passes_off = {plan::OWN_MEMBER_ROWS};
	auto off = plan::DecideAggregateRows(bound, *root, conjuncts, {}, presence, {}, {}, totals, options, owner);
	EXPECT_EQ(plan::PrintAggregateRows(off, *root), GetParam().off);
}

const char BY_NAME[] = "[1,name,p]";

INSTANTIATE_TEST_SUITE_P(
    Queries, AggregateRowsPass,
    ::testing::Values(
        // Acquaintances per name: the bridge rows are the count's own, not the groups'.
        AggregateRowsCase {"bridge_member_per_group", Root(std::string(BY_NAME) + COUNT_KNOWS, "", "[0,p,Person]", BY_NAME),
                           "own members [6,count,,[1,knows,p]]\n", ""},
        // A reverse key and a value bridge are multi-valued too; a key column is not.
        AggregateRowsCase {"reverse_key_value_bridge_key_column",
                           Root("[1,title,c][6,count,,[1,staff,c]][6,count,,[1,tag,p]][6,count,,[1,employer,p]]", "",
                                "[0,c,Company][0,p,Person]", "[1,title,c]"),
                           "own members [6,count,,[1,staff,c]]\nown members [6,count,,[1,tag,p]]\n", ""},
        // The rows already join the member (a presence test they share, a grouping key reading it): none.
        AggregateRowsCase {"member_joined_by_a_presence_test",
                           Root(std::string(BY_NAME) + COUNT_KNOWS, KNOWS_PRESENT, "[0,p,Person]", BY_NAME), "", ""},
        AggregateRowsCase {"member_joined_by_a_grouping_key",
                           Root("[1,knows,p]" + std::string(COUNT_KNOWS), "", "[0,p,Person]", "[1,knows,p]"), "", ""},
        // Each aggregate of a group with rows of its own leaves the groups' rows as they were: the second
        // read of the member is its own again.
        AggregateRowsCase {"two_aggregates_of_one_member",
                           Root(std::string(BY_NAME) + COUNT_KNOWS + "[6,count,,[6,distinct,,[1,knows,p]]]", "",
                                "[0,p,Person]", BY_NAME),
                           "own members [6,count,,[1,knows,p]]\nown members [6,count,,[6,distinct,,[1,knows,p]]]\n", ""},
        // A member of an optional variable too: joined to the query's rows, it would repeat the rows of
        // every aggregate beside it.
        AggregateRowsCase {"optional_variable",
                           Root("[1,name,q][6,count,,[1,knows,q]]", "", "[0,q,Person[5,optional,true]]", "[1,name,q]"),
                           "own members [6,count,,[1,knows,q]]\n", ""},
        // Its own keys: other than the query's (a sub-query per those keys), or the query's own.
        AggregateRowsCase {"per_other_keys",
                           Root(std::string(BY_NAME) + "[6,count,,[0,p,Person][12,,,[1,employer,p]]]", "", "[0,p,Person]",
                                BY_NAME),
                           "other keys [6,count,,[0,p,Person][12,,,[1,employer,p]]]\n",
                           "other keys [6,count,,[0,p,Person][12,,,[1,employer,p]]]\n"},
        AggregateRowsCase {"per_the_query_s_keys",
                           Root(std::string(BY_NAME) + "[6,count,,[0,p,Person][12,,,[1,name,p]]]", "", "[0,p,Person]", BY_NAME),
                           "", ""},
        AggregateRowsCase {"per_other_keys_over_members",
                           Root(std::string(BY_NAME) + "[6,count,,[1,knows,p][12,,,[1,employer,p]]]", "", "[0,p,Person]",
                                BY_NAME),
                           "other keys [6,count,,[1,knows,p][12,,,[1,employer,p]]]\n"
                           "own members [6,count,,[1,knows,p][12,,,[1,employer,p]]]\n",
                           "other keys [6,count,,[1,knows,p][12,,,[1,employer,p]]]\n"},
        // Without grouping keys no key is the query's.
        AggregateRowsCase {"per_keys_without_grouping",
                           Root("[6,count,,[0,p,Person][12,,,[1,name,p]]]", "", "[0,p,Person]"), "", ""},
        // In the order the query is written: an item reading the member before the aggregate joins it to the
        // query's rows; one after it does not take the aggregate's rows back.
        AggregateRowsCase {"member_read_by_an_item_before",
                           Root(std::string(BY_NAME) + "[1,knows,p]" + COUNT_KNOWS, "", "[0,p,Person]", BY_NAME), "", ""},
        AggregateRowsCase {"member_read_by_an_item_after",
                           Root(std::string(BY_NAME) + COUNT_KNOWS + "[1,knows,p]", "", "[0,p,Person]", BY_NAME),
                           "own members [6,count,,[1,knows,p]]\n", ""},
        // Its own keys are no rows of its own: other keys, no members.
        AggregateRowsCase {"members_in_its_own_keys",
                           Root(std::string(BY_NAME) + "[6,count,,[0,p,Person][12,,,[1,knows,p]]]", "", "[0,p,Person]",
                                BY_NAME),
                           "other keys [6,count,,[0,p,Person][12,,,[1,knows,p]]]\n",
                           "other keys [6,count,,[0,p,Person][12,,,[1,knows,p]]]\n"},
        // A condition on the groups takes the members as its own rows; under a negation it is a test, and
        // decides nothing here.
        AggregateRowsCase {"condition_on_the_groups",
                           Root(BY_NAME, std::string("[2,%3E,,") + COUNT_KNOWS + "[5,,1]]", "[0,p,Person]", BY_NAME),
                           "own members [6,count,,[1,knows,p]]\n", ""},
        AggregateRowsCase {"condition_under_a_negation",
                           Root(BY_NAME, std::string("[6,NOT,,[2,%3E,,") + COUNT_KNOWS + "[5,,1]]]", "[0,p,Person]", BY_NAME),
                           "", ""}),
    [](const ::testing::TestParamInfo<AggregateRowsCase> &info) { return std::string(info.param.name); });

// A total over all the query's rows (no keys, beside a count per group) that reads a member of an optional
// variable takes the member as rows of its own, as it does for a variable that is not optional: left in the
// query's rows, the member's join would repeat the rows the count per group totals.
TEST(AggregateRowsPass, ScalarTotalOverAnOptionalVariablesMember) {
	PresenceModel m;
	for (const char *company : {"[0,c,Company[5,optional,true]]", "[0,c,Company]"}) {
		AstNodePtr root = ReadTree(Root("[1,name,p][6,count,,[0,p,Person][12,,,[0,p,Person]]][6,count,,[1,staff,c]]",
		                                "[2,==,,[1,title,c][5,,acme]]", std::string("[0,p,Person]") + company));
		auto snapshot = m.catalog.Snapshot();
		plan::BoundPlan bound = plan::Bind(*root, snapshot);
		const AstNode *projections = root->FindChild(NodeCode::PROJECTIONS);
		ASSERT_NE(projections, nullptr);
		const AstNode *total = projections->children.back().get();
		std::vector<const AstNode *> conjuncts = plan::FilterConjuncts(*root);
		auto decided = plan::DecideAggregateRows(bound, *root, conjuncts, {}, {}, {total}, {total}, {}, CompileOptions(),
		                                         plan::VariablesOfQuery(bound, *root));
		EXPECT_EQ(plan::PrintAggregateRows(decided, *root), "own members [6,count,,[1,staff,c]]\n") << company;
		EXPECT_TRUE(decided.late_joins.empty()) << company;
	}
}

} // namespace

// What own_member_rows decided for these trees is checked above (bridge_member_per_group, per_other_keys); the
// statements it prints are PrinterGoldenStatements' member_rows_per_group and a_total_per_other_keys. Either way
// the query is compiled once.
TEST(AggregateRowsCompile, OnceOnAndOff) {
	PresenceModel m;
	std::string text = Root(std::string(BY_NAME) + COUNT_KNOWS, "", "[0,p,Person]", BY_NAME);
	CompileOptions options;
	EXPECT_EQ(CompileQuery(text, m.catalog.Snapshot(), options).compile_passes, 1);
	options.passes_off = {plan::OWN_MEMBER_ROWS};
	EXPECT_EQ(CompileQuery(text, m.catalog.Snapshot(), options).compile_passes, 1);
}

namespace {

// Where the binder records each aggregate of the query standing (Aggregate::clause and part, the questions
// QueryAggregatesIn and QueryAggregateCalls ask of it), and what each part of the query names outside its
// aggregates (Scope::named_outside_aggregates_in): one line per aggregate of the query, nested ones too, in the
// order met, then one per part that names an alias.
std::string AggregatePlaces(const std::string &text) {
	Model m;
	AstNodePtr root = ReadTree(text);
	plan::BoundPlan bound = plan::Bind(*root, m.catalog.Snapshot());
	auto clause_name = [](const AstNode &clause) -> std::string {
		switch (clause.code) {
		case NodeCode::PROJECTIONS:
			return "items";
		case NodeCode::FILTERS:
			return "filters";
		case NodeCode::GROUPING:
			return "keys";
		case NodeCode::OPTIONS:
			return "options";
		default:
			return "other";
		}
	};
	std::set<const AstNode *> calls = plan::QueryAggregateCalls(bound, *root);
	std::vector<const plan::Aggregate *> top = plan::QueryAggregates(bound, *root);
	std::string out;
	for (auto &aggregate : bound.aggregates) {
		if (!calls.count(aggregate.node)) {
			continue;
		}
		size_t at = 0;
		while (at < aggregate.clause->ChildCount() && &aggregate.clause->Child(at) != aggregate.part) {
			at++;
		}
		out += aggregate.function + " in " + clause_name(*aggregate.clause) + " " + std::to_string(at) +
		       (aggregate.within ? " within " + aggregate.within->name : "") + "\n";
	}
	for (NodeCode code : {NodeCode::PROJECTIONS, NodeCode::FILTERS, NodeCode::GROUPING, NodeCode::OPTIONS}) {
		std::vector<const plan::Aggregate *> in = plan::QueryAggregatesIn(bound, *root, code);
		size_t expected = std::count_if(top.begin(), top.end(), [&](const plan::Aggregate *a) { return a->clause->Is(code); });
		EXPECT_EQ(in.size(), expected);
	}
	for (auto &entry : bound.scopes[0].named_outside_aggregates_in) {
		if (entry.second.empty()) {
			continue;
		}
		out += "names in " + std::to_string(static_cast<int>(entry.first)) + ":";
		for (auto &alias : entry.second) {
			out += " " + alias;
		}
		out += "\n";
	}
	return out;
}

struct PlaceCase {
	const char *name;
	std::string text;
	std::string places;
};

class AggregatePlace : public ::testing::TestWithParam<PlaceCase> {};

TEST_P(AggregatePlace, IsTheBindersRecord) {
	EXPECT_EQ(AggregatePlaces(GetParam().text), GetParam().places);
}

const char TOP_BY_AMOUNT[] = "[16,,,[5,limit,2][5,limit_kind,top][6,sort_key_DESC,,[1,amount,o]]]";

INSTANTIATE_TEST_SUITE_P(
    Queries, AggregatePlace,
    ::testing::Values(
        // Items: each aggregate under the item it is written in, one inside arithmetic and one inside a distinct(...)
        // too; the values beside them are named in the items, the sort key's in the options.
        PlaceCase {"items",
                   Root("[1,name,c][6,sum,,[1,amount,o]][2,%2B,,[6,count,,[0,o,Order]][5,,1]]"
                        "[6,distinct,,[6,max,,[1,amount,o]]]",
                        "", "[0,o,Order][0,c,Person[1,customer,o]]", "[0,c,Person]", TOP_BY_AMOUNT),
                   "sum in items 1\ncount in items 2\nmax in items 3\n"
                   "names in 10: c\nnames in 12: c\nnames in 16: o\n"},
        // Filters: a condition on a total under the filter it is written in, a conjunction's conjuncts under the
        // conjunction; an aggregate nested in another's where(...) stands where the other stands, within it.
        PlaceCase {"filters_and_a_nested_aggregate",
                   Root("[1,name,c]",
                        "[2,%3D,,[5,,1][5,,1]][3,,,[2,%3E,,[1,age,c][5,,3]][2,%3E,,[6,sum,,[1,amount,o]"
                        "[12,,,[0,c,Person]]][5,,10]]]"
                        "[2,%3E,,[6,count,,[0,o,Order][11,,,[2,%3E,,[6,sum,,[1,amount,o]][5,,1]]]][5,,0]]",
                        "[0,o,Order][0,c,Person[1,customer,o]]", "[0,c,Person]"),
                   "sum in filters 1\ncount in filters 2\nsum in filters 2 within count\n"
                   "names in 10: c\nnames in 11: c\nnames in 12: c\n"},
        // A sort key's total stands in the options (what it reads is named inside it); an embedded query's
        // aggregate is its own query's, no part of the outer query's (the outer items name the embedded query's
        // variable).
        PlaceCase {"sort_key_and_embedded_query",
                   Root("[1,name,c][7,n,,[9,,,[10,,,[6,count,,[0,p,Person]]][11,,,][12,,,][13,,,[0,p,Person]][15,,,]]]",
                        "", "[0,c,Person]", "[0,c,Person]",
                        "[16,,,[5,limit,2][5,limit_kind,top][6,sort_key_DESC,,[6,max,,[1,age,c]]]]"),
                   "max in options 2\nnames in 10: c p\nnames in 12: c\n"},
        // Under a negation that binds a variable of its own: the count stands in the query's filters.
        PlaceCase {"under_a_negation",
                   Root("[1,name,c]", "[6,NOT,,[2,%3E,,[6,count,,[0,q,Person][11,,,[14,knows,c,[5,,q]]]][5,,0]]]",
                        "[0,c,Person][0,q,Person]"),
                   "count in filters 0\nnames in 10: c\n"}),
    [](const ::testing::TestParamInfo<PlaceCase> &info) { return std::string(info.param.name); });

} // namespace
