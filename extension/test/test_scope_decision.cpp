// The frame of the outermost query's scope (its key joins, scalar isolation, local scopes, the nodes compiles of
// their own write, the optional variables its aggregates take apart, the walks' binds and its variables as
// planned), decided by the pass decide_scopes from the tree, its plan, the catalog and the options before any
// compile exists: its printer over hand-built frames, the pass over queries of each kind of frame, and the
// compile's own road, which must decide the same frame (shadow_scope_decision) and write the same statement.
// Then what the scope decides after its frame (the writes of its negations and arms, the nodes written apart
// beside them, what its counts count, the keys that may be absent, the variables its groups group), the same ways.
#include "ast.hpp"
#include "bound_plan.hpp"
#include "bound_scopes.hpp"
#include "catalog.hpp"
#include "catalog_fixture.hpp"
#include "compiler.hpp"
#include "outermost_scope.hpp"
#include "plan_passes.hpp"
#include "query_trees.hpp"
#include "scope_decision.hpp"
#include "call_decision.hpp"
#include "scope_writes.hpp"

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

using query_trees::NodeOf;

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

using outermost_scope::PassOver;

class DecideScopes : public ::testing::TestWithParam<PassCase> {};

// The pass alone, over the bound plan: no compiler is made.
TEST_P(DecideScopes, TakesTheFrameFromThePlan) {
	const PassCase &c = GetParam();
	Model m;
	CompileOptions options = OptionsOf(c);
	AstNodePtr root = ReadTree(c.tree);
	plan::BoundPlan bound = plan::Bind(*root, m.catalog.Snapshot());
	compile::OutermostScope scope = PassOver(*root, bound, m.catalog.Snapshot(), options);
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

// ---- what follows the frame: the printer over decisions built by hand ----

struct Written {
	AstNodePtr root;
	plan::ScopeDecision decided;
	plan::LocalScopes scopes;
	std::map<const AstNode *, plan::LocalWrite> writes;
};

struct WritesPrintCase {
	const char *name;
	std::function<void(Written &)> build;
	std::string printed;
};

class ScopeWritesPrint : public ::testing::TestWithParam<WritesPrintCase> {};

const std::string NEGATED = "[6,NOT,,[3,%26,,[2,%3D%3D,,[1,title,c][5,,'acme']][2,%3E,,[1,age,p][5,,35]]]]";
const std::string DIFFERS = "[4,%7C,,[2,%21%3D,,[1,title,c][1,title,e]][6,NOT,,[8,IS NOT NULL,,[1,title,c]]]]";
const std::string COUNTS = "[6,count,,[0,s,Slot]][6,count,,[0,d,Pair]]";

TEST_P(ScopeWritesPrint, PrintsEachDecision) {
	const WritesPrintCase &c = GetParam();
	Written w;
	w.root = ReadTree(Root(COUNTS, NEGATED + DIFFERS, "[0,p,Person][0,c,Company[1,employer,p]]", "[0,c,Company]"));
	c.build(w);
	EXPECT_EQ(compile::PrintScopeWrites(*w.root, w.decided, w.writes), c.printed);
}

INSTANTIATE_TEST_SUITE_P(
    Decisions, ScopeWritesPrint,
    ::testing::Values(
        // No scopes, no counts, no groups.
        WritesPrintCase {"nothing", [](Written &) {}, ""},
        // Two scopes in their order: a negation's conjuncts inside and beside its test, a "not (l == r)" with
        // the path only r reads left-joined; a third scope no write was decided for.
        WritesPrintCase {"the_writes_of_the_scopes",
                   [](Written &w) {
	                   const AstNode *negated = NodeOf(*w.root, DumpTree(*ReadTree(NEGATED)));
	                   const AstNode *differs = NodeOf(*w.root, DumpTree(*ReadTree(DIFFERS)));
	                   const AstNode *counted = NodeOf(*w.root, "[6,count,,[0,s,Slot]]");
	                   w.scopes.locals[negated].kind = plan::LocalKind::NOT;
	                   w.scopes.locals[differs].kind = plan::LocalKind::NON_STRICT_NOT;
	                   w.scopes.locals[counted].kind = plan::LocalKind::ARM;
	                   w.scopes.local_order = {differs, negated, counted};
	                   w.decided.scopes = &w.scopes;
	                   plan::LocalWrite &not_write = w.writes[negated];
	                   not_write.inside = {NodeOf(*w.root, "[2,==,,[1,title,c][5,,'acme']]")};
	                   not_write.beside = {NodeOf(*w.root, "[2,>,,[1,age,p][5,,35]]")};
	                   w.writes[differs].left_joined = {"e"};
                   },
                   "non_strict_not [4,|,,[2,!=,,[1,title,c][1,title,e]][6,NOT,,[8,IS NOT NULL,,[1,title,c]]]]\n"
                   "  left-joined e\n  r may be missing\n"
                   "not [6,NOT,,[3,&,,[2,==,,[1,title,c][5,,'acme']][2,>,,[1,age,p][5,,35]]]]\n"
                   "  inside [2,==,,[1,title,c][5,,'acme']]\n  beside [2,>,,[1,age,p][5,,35]]\n"
                   "no write [6,count,,[0,s,Slot]]\n"},
        // How each variable is counted, a key that may be absent, what each count counts in tree order.
        WritesPrintCase {"counts_and_absent_keys",
                   [](Written &w) {
	                   w.decided.counted_by = {{"s", "site"}, {"d", ""}};
	                   w.decided.absent_keys = {{"s", "site"}};
	                   w.decided.counted_arguments[NodeOf(*w.root, "[6,count,,[0,d,Pair]]")].rows = true;
	                   w.decided.counted_arguments[NodeOf(*w.root, "[6,count,,[0,s,Slot]]")].field = "site";
                   },
                   "counted d by rows\ncounted s by site\nabsent key s present by site\n"
                   "count [6,count,,[0,s,Slot]] counts site\ncount [6,count,,[0,d,Pair]] counts rows\n"},
        // The variables the groups group, grouped by keys of their own.
        WritesPrintCase {"grouped_variables",
                   [](Written &w) {
	                   w.decided.grouped_variables = {"c", "x"};
	                   w.decided.grouped_by_keys = true;
                   },
                   "grouped c\ngrouped x\ngrouped by keys\n"}),
    [](const ::testing::TestParamInfo<WritesPrintCase> &info) { return std::string(info.param.name); });

// The filters as planned, over decisions built by hand.
struct Filtered {
	AstNodePtr root;
	plan::ScopeDecision decided;
	compile::PlannedVars vars;
};

struct FiltersPrintCase {
	const char *name;
	std::function<void(Filtered &)> build;
	std::string printed;
};

class FilterDecisionsPrint : public ::testing::TestWithParam<FiltersPrintCase> {};

TEST_P(FilterDecisionsPrint, PrintsEachDecision) {
	const FiltersPrintCase &c = GetParam();
	Filtered f;
	f.root = ReadTree(Root("[1,name,p]", "[2,%3D%3D,,[0,x,Primitive][1,age,p]][14,knows,p,[5,,q]]",
	                       "[0,p,Person][0,q,Person]"));
	c.build(f);
	EXPECT_EQ(compile::PrintFilterDecisions(*f.root, f.decided, f.vars), c.printed);
}

compile::PlannedVar VariableOf(const std::string &alias, compile::VarKind kind) {
	compile::PlannedVar var;
	var.alias = alias;
	var.kind = kind;
	return var;
}

const char AGE_EQUALITY[] = "[2,==,,[0,x,Primitive][1,age,p]]";
const char KNOWS_Q[] = "[14,knows,p,[5,,q]]";

INSTANTIATE_TEST_SUITE_P(
    Decisions, FilterDecisionsPrint,
    ::testing::Values(
        // No variable, no filter planned.
        FiltersPrintCase {"nothing", [](Filtered &) {}, ""},
        // A source and the value variable an equality binds (the equality taken by the binding), the variable the
        // filters name besides.
        FiltersPrintCase {"variables_and_bindings",
                          [](Filtered &f) {
	                          f.vars.vars["p"] = VariableOf("p", compile::VarKind::CONCEPT);
	                          f.vars.vars["x"] = VariableOf("x", compile::VarKind::PRIMITIVE);
	                          f.vars.vars["x"].bound_value = true;
	                          f.vars.vars["q"] = VariableOf("q", compile::VarKind::CONCEPT);
	                          f.vars.vars["q"].optional = true;
	                          f.decided.named_variables = {NodeOf(*f.root, "[0,q,Person]")};
	                          f.decided.planned_filters = f.root->FindChild(NodeCode::FILTERS);
	                          const AstNode *equality = NodeOf(*f.root, AGE_EQUALITY);
	                          f.decided.consumed = {equality};
	                          plan::PrimitiveBinding binding;
	                          binding.conjunct = equality;
	                          binding.variable = &equality->Child(0);
	                          binding.value = &equality->Child(1);
	                          binding.alias = "x";
	                          f.decided.bindings = {binding};
                          },
                          "at filters p concept\nat filters q concept optional\nat filters x primitive bound\n"
                          "filters name [0,q,Person]\nfilters planned\nx <- [1,age,p]\n"
                          "consumed [2,==,,[0,x,Primitive][1,age,p]]\n"},
        // A call's road with what it binds, tested by its presence; an indexed member's binds, in tree order.
        FiltersPrintCase {"calls_and_presence",
                          [](Filtered &f) {
	                          f.decided.planned_filters = f.root->FindChild(NodeCode::FILTERS);
	                          const AstNode *call = NodeOf(*f.root, KNOWS_Q);
	                          const AstNode *x = NodeOf(*f.root, "[0,x,Primitive]");
	                          f.decided.presence.as_exists = {call};
	                          compile::CallDecision &road = f.decided.calls[call];
	                          road.road = compile::CallRoad::BRIDGE;
	                          road.binds = {x};
	                          road.value = compile::CallDecision::Value::BOUND;
	                          road.optional = true;
	                          f.decided.index_binds[NodeOf(*f.root, "[1,age,p]")] = {x};
                          },
                          "filters planned\nexists [14,knows,p,[5,,q]]\n"
                          "index of [1,age,p] binds [0,x,Primitive]\n"
                          "call [14,knows,p,[5,,q]]: bridge, value bound, optional, binds [0,x,Primitive]\n"}),
    [](const ::testing::TestParamInfo<FiltersPrintCase> &info) { return std::string(info.param.name); });

// ---- what follows the frame: the pass and the compile's road, over queries ----

struct PeopleModel {
	Catalog catalog;
	PeopleModel() {
		catalog_fixture::AddPeopleAndCompanies(catalog, {"Person.sells", "Slot", "Slot.label"});
		catalog.RegisterRelationship("Person", "desk", "Slot", "JT:desk:src:tgt");
		catalog.RegisterConcept("Pair", "pair_rows", "id", "");
		catalog.MarkConceptSynthetic("Pair");
		catalog.RegisterProperty("Pair", "label", "label");
	}
};

struct WritesCase {
	const char *name;
	std::string tree;
	std::vector<std::string> lines;  // lines the pass's decisions hold
};

class ScopeWrites : public ::testing::TestWithParam<WritesCase> {};

// The pass alone, over the bound plan: no compiler is made.
TEST_P(ScopeWrites, AreTakenByThePass) {
	const WritesCase &c = GetParam();
	PeopleModel m;
	CompileOptions options;
	AstNodePtr root = ReadTree(c.tree);
	plan::BoundPlan bound = plan::Bind(*root, m.catalog.Snapshot());
	compile::OutermostScope scope = PassOver(*root, bound, m.catalog.Snapshot(), options);
	outermost_scope::ExpectLines(compile::PrintScopeWrites(*root, scope.decided, scope.local_writes) +
	                                 plan::PrintWrittenApart(scope.decided.written_apart, *root) +
	                                 compile::PrintFilterDecisions(*root, scope.decided, scope.at_filters),
	                             c.lines);
}

// Decided on the compile's road as well, the decisions must be the pass's, and so must the statement.
TEST_P(ScopeWrites, AreWhatTheCompileDecides) {
	PeopleModel m;
	outermost_scope::ExpectTheCompilesOwnDecisions(GetParam().tree, m.catalog.Snapshot());
}

// "not (l == r)": l != r, or l is missing.
std::string NotEqual(const std::string &l, const std::string &r) {
	return "[4,%7C,,[2,%21%3D,,"+ l + r + "][6,NOT,,[8,IS NOT NULL,," + l + "]]]";
}

const char EMPLOYER[] = "[0,p,Person][0,c,Company[1,employer,p]]";
const std::string A_PERSON = "[0,p,Person]";
const std::string OPTIONAL_DESK = "[0,s,Slot[1,desk,p][5,optional,true]]";
const std::string SELLS_INSIDE =
    "[6,NOT,,[3,%26,,[2,%3E,,[0,w,Primitive][5,,2]][27,sells,p,[5,,q][0,w,Primitive][0,t,Primitive]]]]";

INSTANTIATE_TEST_SUITE_P(
    Queries, ScopeWrites,
    ::testing::Values(
        // "not (p.employer.title == q.employer.title)": q's employer only r reads, left-joined.
        WritesCase {"a_path_only_the_right_side_reads",
                  Root("[1,name,p][1,name,q]", NotEqual("[1,title,c]", "[1,title,e]"),
                       std::string(EMPLOYER) + "[0,q,Person][0,e,Company[1,employer,q]]"),
                  {"  left-joined e", "  r may be missing"}},
        // Against a required company of the query: r always has a value.
        WritesCase {"a_required_entity_of_the_query",
                  Root("[1,name,p][1,title,d]", NotEqual("[0,c,Company]", "[0,d,Company]"),
                       std::string(EMPLOYER) + "[0,d,Company]"),
                  {"  left-joined -", "  r present"}},
        // The age reads no variable of the negation: beside its test, and written where the negation is.
        WritesCase {"a_condition_beside_the_test",
                  Root("[1,name,p]", "[6,NOT,,[3,%26,,[2,%3D%3D,,[1,title,c][5,,%27acme%27]][2,%3E,,[1,age,p][5,,35]]]]",
                       EMPLOYER),
                  {"  inside [2,==,,[1,title,c][5,,'acme']]", "  beside [2,>,,[1,age,p][5,,35]]"}},
        // The call's index bound by the query's own filters: the negation binds only the value.
        WritesCase {"a_call_reading_the_querys_bound_value",
                  Root("[1,name,p][1,name,q][0,t,Primitive]", "[2,%3D%3D,,[0,t,Primitive][1,age,p]]" + SELLS_INSIDE,
                       "[0,p,Person][0,q,Person]"),
                  {"  binds w", "  binding [27,sells,p,[5,,q][0,w,Primitive][0,t,Primitive]]"}},
        // An optional slot keyed by two fields, counted: by its first field, absent where that is missing.
        WritesCase {"an_optional_composite_key_counted",
                  Root("[1,name,p][6,count,,[0,s,Slot]]", "", A_PERSON + OPTIONAL_DESK, "[1,name,p]"),
                  {"counted s by site", "absent key s present by site", "count [6,count,,[0,s,Slot]] counts site"}},
        // Derived rows identified by an id no property names: counted by their rows.
        WritesCase {"derived_rows_counted", Root("[6,count,,[0,d,Pair]]", "", "[0,d,Pair]"),
                  {"counted d by rows", "count [6,count,,[0,d,Pair]] counts rows"}},
        // An embedded query counts the enclosing slot on its own compile; the query counts its own variables.
        WritesCase {"a_count_of_an_enclosing_variable",
                  Root("[1,name,p][9,,,[10,,,[6,count,,[0,s,Slot]]][11,,,][12,,,][13,,,][15,,,]]", "",
                       A_PERSON + "[0,s,Slot[1,desk,p]]", "[1,name,p]"),
                  {"counted s by site", "[9,,,[10,,,[6,count,,[0,s,Slot]]][11,,][12,,][13,,][15,,]] written by a "
                                        "compile of its own"}},
        // Persons per employer: the employer is grouped, by a key of the query's own.
        WritesCase {"grouped_by_a_variable",
                  Root("[1,title,c][6,count,,[0,p,Person]]", "", EMPLOYER, "[0,c,Company]"),
                  {"grouped c", "grouped by keys"}},
        // Grouped by a value variable an equality binds to the employer: the employer is one per group.
        WritesCase {"grouped_by_a_bound_value",
                  Root("[1,title,c][6,count,,[0,p,Person]]", "[2,%3D%3D,,[0,x,Primitive][1,employer,p]]", EMPLOYER,
                       "[0,x,Primitive]"),
                  {"grouped c", "grouped x", "grouped by keys", "at filters x primitive bound",
                   "x <- [1,employer,p]", "consumed [2,==,,[0,x,Primitive][1,employer,p]]"}},
        // A call between two required persons of the query joins their rows; to an optional one, the pairs'
        // bridge joins the target's rows optionally.
        WritesCase {"a_call_between_the_querys_own",
                  Root("[1,name,p][1,name,q]", "[14,knows,p,[5,,q]]", "[0,p,Person][0,q,Person]"),
                  {"call [14,knows,p,[5,,q]]: join, value compared"}},
        WritesCase {"a_call_to_an_optional_end",
                  Root("[1,name,p][1,name,q]", "[14,knows,p,[5,,q]]", "[0,p,Person][0,q,Person[5,optional,true]]"),
                  {"at filters q concept optional", "call [14,knows,p,[5,,q]]: bridge, optional target, value compared"}},
        // A weighted call binding its value and index: the bridge joins the rows and binds both.
        WritesCase {"a_weighted_call_binding_its_value",
                  Root("[1,name,p][0,w,Primitive][0,t,Primitive]", "[27,sells,p,[5,,q][0,w,Primitive][0,t,Primitive]]",
                       "[0,p,Person][0,q,Person]"),
                  {"at filters t primitive bound", "at filters w primitive bound",
                   "consumed [27,sells,p,[5,,q][0,w,Primitive][0,t,Primitive]]"}}),
    [](const ::testing::TestParamInfo<WritesCase> &info) { return std::string(info.param.name); });

} // namespace
