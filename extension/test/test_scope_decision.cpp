// The frame of the outermost query's scope (its key joins, scalar isolation, local scopes, the nodes compiles of
// their own write, the optional variables its aggregates take apart, the walks' binds and its variables as
// planned), decided by the pass decide_scopes from the tree, its plan, the catalog and the options before any
// compile exists: its printer over hand-built frames, the pass over queries of each kind of frame, and the
// compile's own road, which must decide the same frame (shadow_scope_decision) and write the same statement.
#include "ast.hpp"
#include "bound_plan.hpp"
#include "bound_scopes.hpp"
#include "catalog.hpp"
#include "catalog_fixture.hpp"
#include "compiler.hpp"
#include "plan_passes.hpp"
#include "query_trees.hpp"
#include "scope_decision.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

using namespace sovra;

namespace {

using query_trees::Root;

// ---- the printer, over frames built by hand ----

// The pieces of one frame, with the tree they point into.
struct Frame {
	AstNodePtr root;
	plan::ScopeDecision decided;
	plan::KeyJoins key_joins;
	std::map<const AstNode *, std::set<std::string>> optional_apart;
	bool with_apart = false;
	plan::LocalScopes scopes;
	compile::PlannedVars sources;
};

// The n-th node of `root` in tree order whose dump is `dump`.
const AstNode *NodeOf(const AstNode &root, const std::string &dump) {
	const AstNode *found = nullptr;
	std::function<void(const AstNode &)> walk = [&](const AstNode &node) {
		if (!found && DumpTree(node) == dump) {
			found = &node;
		}
		for (auto &child : node.children) {
			walk(*child);
		}
	};
	walk(root);
	return found;
}

struct PrintCase {
	const char *name;
	std::string tree;
	std::function<void(Frame &)> build;
	std::string printed;
};

class ScopeFramePrint : public ::testing::TestWithParam<PrintCase> {};

TEST_P(ScopeFramePrint, PrintsEachDecision) {
	const PrintCase &c = GetParam();
	Catalog catalog;
	catalog_fixture::Add(catalog, {"Person", "Person.name", "Person.knows"});
	Frame frame;
	frame.root = ReadTree(c.tree);
	c.build(frame);
	plan::BoundPlan bound = plan::Bind(*frame.root, catalog.Snapshot());
	EXPECT_EQ(compile::PrintScopeFrame(*frame.root, frame.decided, frame.key_joins,
	                                   frame.with_apart ? &frame.optional_apart : nullptr, frame.sources, {}, bound),
	          c.printed);
}

const std::string PEOPLE = Root("[1,name,p][6,count,,[1,knows,p]]", "[2,%3D,,[1,name,p][5,,'a']]", "[0,p,Person]");

INSTANTIATE_TEST_SUITE_P(
    Frames, ScopeFramePrint,
    ::testing::Values(
        // Nothing decided: no removal, no scalar aggregate, no scopes, no path kept.
        PrintCase {"nothing", PEOPLE, [](Frame &) {}, "isolation none\nno scopes\nkept paths -\nno meanings\n"},
        // A join removed for the key column standing for it, with the filter its rows held and the rows read.
        PrintCase {"a_removed_join", PEOPLE,
                   [](Frame &f) {
	                   plan::KeyJoinRemoval removal;
	                   removal.parent = "p";
	                   removal.child = "o";
	                   removal.column = "customer_id";
	                   f.key_joins.removals.push_back(removal);
	                   plan::VariableRows rows;
	                   rows.concept_rows = true;
	                   rows.optional = true;
	                   rows.table = "person";
	                   f.key_joins.rows["p"] = rows;
	                   f.decided.held_filters[NodeOf(*f.root, "[2,=,,[1,name,p][5,,'a']]")] = "p";
	                   compile::PlannedVar var;
	                   var.alias = "p";
	                   var.concept_name = "Person";
	                   var.key = "id";
	                   var.identity = {"id"};
	                   var.optional = true;
	                   var.removal = &f.key_joins.removals[0];
	                   f.sources.vars["p"] = var;
                   },
                   "remove p: o.customer_id\nrows p person concept optional\nheld [2,=,,[1,name,p][5,,'a']] by p\n"
                   "isolation none\nno scopes\nkept paths -\n"
                   "planned p concept Person key id unknown id:id optional removed for p\nno meanings\n"},
        // Local scopes bound apart from the plan, one alias read from an enclosing query; an aggregate taking an
        // optional variable apart, the query's groups keyed by its items; kept paths and members; a walk's bind;
        // a variable the filters name and a key computed from several fields.
        PrintCase {"scopes_apart_and_walks", PEOPLE,
                   [](Frame &f) {
	                   f.scopes.deferred["q"] = nullptr;
	                   f.decided.scopes = &f.scopes;
	                   f.with_apart = true;
	                   f.optional_apart[NodeOf(*f.root, "[6,count,,[1,knows,p]]")] = {"k", "j"};
	                   f.decided.totals_apart = true;
	                   f.decided.implicit_keys = {NodeOf(*f.root, "[1,name,p]")};
	                   f.decided.kept_paths = {"p.knows"};
	                   f.decided.kept_members = {{"p", "knows"}};
	                   f.decided.traversal_binds.push_back({"w", "p", "start_node"});
	                   f.sources.named = {NodeOf(*f.root, "[0,p,Person]")};
	                   f.decided.computed_keys["p"] = false;
	                   auto meanings = std::make_shared<compile::ExpressionMeanings>();
	                   meanings->disjunctions[NodeOf(*f.root, "[2,=,,[1,name,p][5,,'a']]")] =
	                       compile::ExpressionMeanings::Disjunction::DEFAULT;
	                   f.decided.expressions = meanings;
                   },
                   "isolation none\nscopes bound apart: 0 existence tests, 0 local, 0 negated memberships\n"
                   "deferred q enclosing\napart [6,count,,[1,knows,p]] takes j,k\ntotals apart\nimplicit key [1,name,p]\n"
                   "kept paths p.knows\nkept member p.knows\nwalk w.start_node binds p\nnamed [0,p,Person]\n"
                   "computed key p no\ndefault [2,=,,[1,name,p][5,,'a']]\n"}),
    [](const ::testing::TestParamInfo<PrintCase> &info) { return std::string(info.param.name); });

// ---- the pass and the compile's road, over queries ----

struct Model {
	Catalog catalog;
	Model() {
		catalog_fixture::AddOrderLines(catalog, {"Node", "Edge", "Node.label", "Edge.src", "Edge.dst", "Person",
		                                         "Person.name", "Person.age", "Person.friend", "Person.knows", "Walk"});
	}
};

struct PassCase {
	const char *name;
	std::string tree;
	std::vector<std::string> lines;  // lines the pass's frame holds
	bool keys_verified = false;      // every order's customer is stored: the plan may remove a join by its key
};

CompileOptions OptionsOf(const PassCase &c) {
	CompileOptions options;
	if (c.keys_verified) {
		options.verify_concept_reference = [](const std::string &, const std::string &,
		                                      const std::vector<CompileOptions::KeyedTable> &, bool) { return true; };
	}
	return options;
}

class DecideScopes : public ::testing::TestWithParam<PassCase> {};

// The pass alone, over the bound plan: no compiler is made.
TEST_P(DecideScopes, TakesTheFrameFromThePlan) {
	const PassCase &c = GetParam();
	Model m;
	CompileOptions options = OptionsOf(c);
	AstNodePtr root = ReadTree(c.tree);
	plan::BoundPlan bound = plan::Bind(*root, m.catalog.Snapshot());
	std::map<const AstNode *, plan::ScalarAggregate> scalars;
	std::vector<plan::ScalarAggregate> records = plan::IsolateScalarAggregates(bound, options);
	for (auto &record : records) {
		scalars[record.aggregate] = record;
	}
	compile::OutermostScope scope = compile::DecideOutermostScope(*root, bound, m.catalog.Snapshot(), options, {},
	                                                              records, scalars);
	std::string printed = compile::PrintScopeFrame(*root, scope.decided, scope.key_joins, &scope.optional_apart,
	                                               scope.sources, scope.bindings, bound);
	for (auto &line : c.lines) {
		EXPECT_NE(("\n" + printed).find("\n" + line + "\n"), std::string::npos) << line << "\n" << printed;
	}
}

// The compile takes the pass's frame; decided on its own road as well, it must be the same, and so must the
// statement.
TEST_P(DecideScopes, IsTheFrameTheCompileDecides) {
	const PassCase &c = GetParam();
	Model m;
	CompileOptions options = OptionsOf(c);
	std::string sql = CompileQuery(c.tree, m.catalog.Snapshot(), options).sql;
	options.shadow_scope_decision = true;
	CompileResult shadowed;
	ASSERT_NO_THROW(shadowed = CompileQuery(c.tree, m.catalog.Snapshot(), options));
	EXPECT_EQ(shadowed.sql, sql);
	// Its printed decision before the sources, which the compile's writing reads, is the compile's own.
	options.shadow_scope_decision = false;
	AstNodePtr root = ReadTree(c.tree);
	std::string decided = plan::PrintSourcesDecision(*root, m.catalog.Snapshot(), options);
	options.shadow_scope_decision = true;
	EXPECT_EQ(plan::PrintSourcesDecision(*root, m.catalog.Snapshot(), options), decided);
}

const char COUNT_ORDERS[] = "[7,n,,[6,count,,[0,o,Ord]]]";
const char DEGREE_OF_N[] =
    "[14,degree,n,[5,,d][16,degree,,[5,,node][5,,node_degree][5,node_concept,Node][5,edge_concept,Edge]"
    "[5,src_concept,Node][5,dst_concept,Node][5,src_rel,src][5,dst_rel,dst][5,weight_rel,][5,directed,1]"
    "[5,weighted,0][5,aggregator,][5,param_of,n]]]";
const char LABEL_AT_LEAST_B[] = "[2,%3E%3D,,[1,label,n][5,,'b']]";
const std::string PATH_WALK = "[0,w_tbl,Walk,[16,friend,1,[5,,3][5,,Person][5,,Person][5,,a][5,,b]]]";

INSTANTIATE_TEST_SUITE_P(
    Queries, DecideScopes,
    ::testing::Values(
        // The customer's join removed: its key is the order's key column.
        PassCase {"a_join_removed_by_its_key",
                  Root(std::string("[0,c,Customer]") + COUNT_ORDERS, "", "[0,o,Ord][0,c,Customer,[1,customer,o]]",
                       "[0,c,Customer]"),
                  {"remove c: o.customer_id"}, true},
        // A graph call's node set holds the filter on its variable's rows.
        PassCase {"a_node_set_holding_its_filter",
                  Root("[1,id,n][0,d,Primitive]", std::string(DEGREE_OF_N) + LABEL_AT_LEAST_B, "[0,n,Node]"),
                  {"held [2,>=,,[1,label,n][5,,'b']] by n"}},
        // A walk's ends and a variable over its nodes.
        PassCase {"a_walk_binding_its_ends",
                  Root("[1,name,a][1,name,b]", "", "[0,a,Person][0,b,Person][0,w_node,Person]" + PATH_WALK),
                  {"walk w_tbl.start_node binds a", "walk w_tbl.end_node binds b", "walk w_tbl.node_id binds w_node",
                   "planned w_tbl concept Walk key path_id id:path_id walk path traversal"}},
        // A variable the filters name besides the sources.
        PassCase {"a_variable_the_filters_name",
                  Root("[1,name,p][6,count,,[1,knows,q]]", "[2,%3D%3D,,[0,q,Person][0,p,Person]]", "[0,p,Person]",
                       "[1,name,p]"),
                  {"named [0,q,Person]"}},
        // A negation binding a variable of its own: a local scope of the plan, its variable deferred.
        PassCase {"a_negation_of_its_own",
                  Root("[1,name,p]", "[6,NOT,,[14,knows,p,[5,,q]]]", "[0,p,Person][0,q,Person]"),
                  {"scopes of the plan: 0 existence tests, 1 local, 0 negated memberships", "deferred q"}},
        // A variable only the projections name, and an unnamed item named as the database names its column.
        PassCase {"the_projections_own",
                  Root("[1,name,p][6,count,,[1,knows,p]][7,k,,[6,count,,[0,x,Person]]]", "", "[0,p,Person]",
                       "[1,name,p]"),
                  {"projections name [0,x,Person]", "item 1 named count(Person.id)"}},
        // A disjunction of conditions, and one giving a value its default.
        PassCase {"disjunctions",
                  Root("[4,%7C,,[1,name,p][5,,'none']]", "[4,%7C,,[2,%3D,,[1,name,p][5,,'a']][2,%3D,,[1,age,p][5,,1]]]",
                       "[0,p,Person]"),
                  {"default [4,|,,[1,name,p][5,,'none']]", "or [4,|,,[2,=,,[1,name,p][5,,'a']][2,=,,[1,age,p][5,,1]]]"}},
        // A scalar aggregate beside the rows: its holder isolated.
        PassCase {"a_scalar_aggregate", Root("[1,name,p][6,sum,,[1,age,p][5,sovra_scalar_agg,true]]", "", "[0,p,Person]"),
                  {"isolation late projection [6,sum,,[1,age,p][5,sovra_scalar_agg,true]] holds sum",
                   "item 1 named sum(p.age)"}}),
    [](const ::testing::TestParamInfo<PassCase> &info) { return std::string(info.param.name); });

} // namespace
