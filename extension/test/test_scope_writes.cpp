// What the outermost query's scope decides after its frame (the writes of its negations and arms, the nodes
// written apart beside them, what its counts count, the keys that may be absent, the variables its groups group),
// taken by the pass decide_scopes with no compiler: the printer over hand-built decisions, the pass over queries
// of each kind, and the compile's own road, which must take the same decisions (shadow_scope_decision) and write
// the same statement.
#include "ast.hpp"
#include "bound_plan.hpp"
#include "bound_scopes.hpp"
#include "catalog.hpp"
#include "catalog_fixture.hpp"
#include "compiler.hpp"
#include "plan_passes.hpp"
#include "query_trees.hpp"
#include "scope_writes.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

using namespace sovra;
using query_trees::Root;

namespace {

// ---- the printer, over decisions built by hand ----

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

struct Written {
	AstNodePtr root;
	plan::ScopeDecision decided;
	plan::LocalScopes scopes;
	std::map<const AstNode *, plan::LocalWrite> writes;
};

struct PrintCase {
	const char *name;
	std::function<void(Written &)> build;
	std::string printed;
};

class ScopeWritesPrint : public ::testing::TestWithParam<PrintCase> {};

const std::string NEGATED = "[6,NOT,,[3,%26,,[2,%3D%3D,,[1,title,c][5,,'acme']][2,%3E,,[1,age,p][5,,35]]]]";
const std::string DIFFERS = "[4,%7C,,[2,%21%3D,,[1,title,c][1,title,e]][6,NOT,,[8,IS NOT NULL,,[1,title,c]]]]";
const std::string COUNTS = "[6,count,,[0,s,Slot]][6,count,,[0,d,Pair]]";

TEST_P(ScopeWritesPrint, PrintsEachDecision) {
	const PrintCase &c = GetParam();
	Written w;
	w.root = ReadTree(Root(COUNTS, NEGATED + DIFFERS, "[0,p,Person][0,c,Company[1,employer,p]]", "[0,c,Company]"));
	c.build(w);
	EXPECT_EQ(compile::PrintScopeWrites(*w.root, w.decided, w.writes), c.printed);
}

INSTANTIATE_TEST_SUITE_P(
    Decisions, ScopeWritesPrint,
    ::testing::Values(
        // No scopes, no counts, no groups.
        PrintCase {"nothing", [](Written &) {}, ""},
        // Two scopes in their order: a negation's conjuncts inside and beside its test, a "not (l == r)" with
        // the path only r reads left-joined; a third scope no write was decided for.
        PrintCase {"the_writes_of_the_scopes",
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
        PrintCase {"counts_and_absent_keys",
                   [](Written &w) {
	                   w.decided.counted_by = {{"s", "site"}, {"d", ""}};
	                   w.decided.absent_keys = {{"s", "site"}};
	                   w.decided.counted_arguments[NodeOf(*w.root, "[6,count,,[0,d,Pair]]")].rows = true;
	                   w.decided.counted_arguments[NodeOf(*w.root, "[6,count,,[0,s,Slot]]")].field = "site";
                   },
                   "counted d by rows\ncounted s by site\nabsent key s present by site\n"
                   "count [6,count,,[0,s,Slot]] counts site\ncount [6,count,,[0,d,Pair]] counts rows\n"},
        // The variables the groups group, grouped by keys of their own.
        PrintCase {"grouped_variables",
                   [](Written &w) {
	                   w.decided.grouped_variables = {"c", "x"};
	                   w.decided.grouped_by_keys = true;
                   },
                   "grouped c\ngrouped x\ngrouped by keys\n"}),
    [](const ::testing::TestParamInfo<PrintCase> &info) { return std::string(info.param.name); });

// ---- the pass and the compile's road, over queries ----

struct Model {
	Catalog catalog;
	Model() {
		catalog_fixture::AddPeopleAndCompanies(catalog, {"Person.sells", "Slot", "Slot.label"});
		catalog.RegisterRelationship("Person", "desk", "Slot", "JT:desk:src:tgt");
		catalog.RegisterConcept("Pair", "pair_rows", "id", "");
		catalog.MarkConceptSynthetic("Pair");
		catalog.RegisterProperty("Pair", "label", "label");
	}
};

struct PassCase {
	const char *name;
	std::string tree;
	std::vector<std::string> lines;  // lines the pass's decisions hold
};

class ScopeWrites : public ::testing::TestWithParam<PassCase> {};

// The pass alone, over the bound plan: no compiler is made.
TEST_P(ScopeWrites, AreTakenByThePass) {
	const PassCase &c = GetParam();
	Model m;
	CompileOptions options;
	AstNodePtr root = ReadTree(c.tree);
	plan::BoundPlan bound = plan::Bind(*root, m.catalog.Snapshot());
	std::map<const AstNode *, plan::ScalarAggregate> scalars;
	std::vector<plan::ScalarAggregate> records = plan::IsolateScalarAggregates(bound, options);
	for (auto &record : records) {
		scalars[record.aggregate] = record;
	}
	compile::OutermostScope scope =
	    compile::DecideOutermostScope(*root, bound, m.catalog.Snapshot(), options, {}, records, scalars);
	std::string printed = compile::PrintScopeWrites(*root, scope.decided, scope.local_writes) +
	                      plan::PrintWrittenApart(scope.decided.written_apart, *root);
	for (auto &line : c.lines) {
		EXPECT_NE(("\n" + printed).find("\n" + line + "\n"), std::string::npos) << line << "\n" << printed;
	}
}

// Decided on the compile's road as well, the decisions must be the pass's, and so must the statement.
TEST_P(ScopeWrites, AreWhatTheCompileDecides) {
	const PassCase &c = GetParam();
	Model m;
	CompileOptions options;
	std::string sql = CompileQuery(c.tree, m.catalog.Snapshot(), options).sql;
	options.shadow_scope_decision = true;
	CompileResult shadowed;
	ASSERT_NO_THROW(shadowed = CompileQuery(c.tree, m.catalog.Snapshot(), options));
	EXPECT_EQ(shadowed.sql, sql);
}

// "not (l == r)": l != r, or l is missing.
std::string NotEqual(const std::string &l, const std::string &r) {
	return "[4,%7C,,[2,%21%3D,,"+ l + r + "][6,NOT,,[8,IS NOT NULL,," + l + "]]]";
}

const char EMPLOYER[] = "[0,p,Person][0,c,Company[1,employer,p]]";
const std::string PERSON = "[0,p,Person]";
const std::string OPTIONAL_DESK = "[0,s,Slot[1,desk,p][5,optional,true]]";
const std::string SELLS_INSIDE =
    "[6,NOT,,[3,%26,,[2,%3E,,[0,w,Primitive][5,,2]][27,sells,p,[5,,q][0,w,Primitive][0,t,Primitive]]]]";

INSTANTIATE_TEST_SUITE_P(
    Queries, ScopeWrites,
    ::testing::Values(
        // "not (p.employer.title == q.employer.title)": q's employer only r reads, left-joined.
        PassCase {"a_path_only_the_right_side_reads",
                  Root("[1,name,p][1,name,q]", NotEqual("[1,title,c]", "[1,title,e]"),
                       std::string(EMPLOYER) + "[0,q,Person][0,e,Company[1,employer,q]]"),
                  {"  left-joined e", "  r may be missing"}},
        // Against a required company of the query: r always has a value.
        PassCase {"a_required_entity_of_the_query",
                  Root("[1,name,p][1,title,d]", NotEqual("[0,c,Company]", "[0,d,Company]"),
                       std::string(EMPLOYER) + "[0,d,Company]"),
                  {"  left-joined -", "  r present"}},
        // The age reads no variable of the negation: beside its test, and written where the negation is.
        PassCase {"a_condition_beside_the_test",
                  Root("[1,name,p]", "[6,NOT,,[3,%26,,[2,%3D%3D,,[1,title,c][5,,%27acme%27]][2,%3E,,[1,age,p][5,,35]]]]",
                       EMPLOYER),
                  {"  inside [2,==,,[1,title,c][5,,'acme']]", "  beside [2,>,,[1,age,p][5,,35]]"}},
        // The call's index bound by the query's own filters: the negation binds only the value.
        PassCase {"a_call_reading_the_querys_bound_value",
                  Root("[1,name,p][1,name,q][0,t,Primitive]", "[2,%3D%3D,,[0,t,Primitive][1,age,p]]" + SELLS_INSIDE,
                       "[0,p,Person][0,q,Person]"),
                  {"  binds w", "  binding [27,sells,p,[5,,q][0,w,Primitive][0,t,Primitive]]"}},
        // An optional slot keyed by two fields, counted: by its first field, absent where that is missing.
        PassCase {"an_optional_composite_key_counted",
                  Root("[1,name,p][6,count,,[0,s,Slot]]", "", PERSON + OPTIONAL_DESK, "[1,name,p]"),
                  {"counted s by site", "absent key s present by site", "count [6,count,,[0,s,Slot]] counts site"}},
        // Derived rows identified by an id no property names: counted by their rows.
        PassCase {"derived_rows_counted", Root("[6,count,,[0,d,Pair]]", "", "[0,d,Pair]"),
                  {"counted d by rows", "count [6,count,,[0,d,Pair]] counts rows"}},
        // An embedded query counts the enclosing slot on its own compile; the query counts its own variables.
        PassCase {"a_count_of_an_enclosing_variable",
                  Root("[1,name,p][9,,,[10,,,[6,count,,[0,s,Slot]]][11,,,][12,,,][13,,,][15,,,]]", "",
                       PERSON + "[0,s,Slot[1,desk,p]]", "[1,name,p]"),
                  {"counted s by site", "[9,,,[10,,,[6,count,,[0,s,Slot]]][11,,][12,,][13,,][15,,]] written by a "
                                        "compile of its own"}},
        // Persons per employer: the employer is grouped, by a key of the query's own.
        PassCase {"grouped_by_a_variable",
                  Root("[1,title,c][6,count,,[0,p,Person]]", "", EMPLOYER, "[0,c,Company]"),
                  {"grouped c", "grouped by keys"}},
        // Grouped by a value variable an equality binds to the employer: the employer is one per group.
        PassCase {"grouped_by_a_bound_value",
                  Root("[1,title,c][6,count,,[0,p,Person]]", "[2,%3D%3D,,[0,x,Primitive][1,employer,p]]", EMPLOYER,
                       "[0,x,Primitive]"),
                  {"grouped c", "grouped x", "grouped by keys"}}),
    [](const ::testing::TestParamInfo<PassCase> &info) { return std::string(info.param.name); });

} // namespace
