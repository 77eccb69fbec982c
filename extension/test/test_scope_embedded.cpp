// The embedded queries of the outermost query (a value of its items or conditions, a set an `in` tests, the rows
// an aggregate counts) decided by the pass decide_scopes beside the query's own decision, up to their filters: the
// enclosing variables they read through rows of their own, their variables as planned, their filters' bindings and
// their decisions at their filters. The printer over a decision built by hand; the pass alone over queries; the
// compile of those queries, which must decide the same on its own road (shadow_scope_decision) and write the same
// statement.
#include "ast.hpp"
#include "bound_plan.hpp"
#include "catalog.hpp"
#include "catalog_fixture.hpp"
#include "compiler.hpp"
#include "outermost_scope.hpp"
#include "query_trees.hpp"
#include "scope_embedded.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

using namespace sovra;

namespace {

using query_trees::NodeOf;
using query_trees::Root;

// ---- the printer, over a decision built by hand ----

const char AGES[] = "[9,,,[10,,,[1,age,q]][11,,,[2,%3E,,[1,age,q][5,,30]]][12,,,][13,,,[0,q,Person]][15,,,]]";

struct PrintCase {
	const char *name;
	std::function<void(const AstNode &, compile::EmbeddedScope &)> build;
	std::string printed;
};

class EmbeddedScopePrint : public ::testing::TestWithParam<PrintCase> {};

TEST_P(EmbeddedScopePrint, PrintsEachDecision) {
	const PrintCase &c = GetParam();
	AstNodePtr query = ReadTree(AGES);
	compile::EmbeddedScope e;
	c.build(*query, e);
	plan::BoundPlan none;
	EXPECT_EQ(compile::PrintEmbeddedScope(*query, e.decided, e.optional_apart, e.sources, e.bindings, e.local_writes,
	                                      e.at_filters, none),
	          c.printed);
}

INSTANTIATE_TEST_SUITE_P(
    Decisions, EmbeddedScopePrint,
    ::testing::Values(
        PrintCase {"nothing", [](const AstNode &, compile::EmbeddedScope &) {},
                   "isolation none\nno scopes\nkept paths -\nno meanings\nno read owners\n"},
        // What it reads of the query around it through rows of its own, its variables as planned and at its
        // filters, and the variables an aggregate's rows take apart.
        PrintCase {"own_rows_planned_and_apart",
                   [](const AstNode &query, compile::EmbeddedScope &e) {
	                   static const plan::LocalScopes scopes;
	                   e.decided.scopes = &scopes;
	                   e.decided.own_rows = {"p"};
	                   compile::PlannedVar &q = e.sources.vars["q"];
	                   q.alias = "q";
	                   q.concept_name = "Person";
	                   q.key = "id";
	                   e.at_filters = e.sources;
	                   e.optional_apart[NodeOf(query, "[1,age,q]")] = {"q"};
                   },
                   "isolation none\nscopes bound apart: 0 existence tests, 0 local, 0 negated memberships\n"
                   "apart [1,age,q] takes q\nkept paths -\nown rows p\nplanned q concept Person key id unknown\n"
                   "no meanings\nat filters q concept\nno read owners\n"}),
    [](const ::testing::TestParamInfo<PrintCase> &info) { return std::string(info.param.name); });

// ---- the pass and the compile's road, over queries ----

struct PeopleModel {
	Catalog catalog;
	PeopleModel() {
		catalog_fixture::AddPeopleAndCompanies(catalog, {"Person.sells", "Company.staff"});
	}
};

struct EmbeddedCase {
	const char *name;
	std::string tree;
	std::string query;               // the embedded query asked, as the tree writes it
	std::vector<std::string> lines;  // lines its decisions hold
};

class EmbeddedScopes : public ::testing::TestWithParam<EmbeddedCase> {};

// The pass alone, over the bound plan: no compiler is made.
TEST_P(EmbeddedScopes, AreTakenByThePass) {
	const EmbeddedCase &c = GetParam();
	PeopleModel m;
	CompileOptions options;
	AstNodePtr root = ReadTree(c.tree);
	plan::BoundPlan bound = plan::Bind(*root, m.catalog.Snapshot());
	compile::OutermostScope scope = outermost_scope::PassOver(*root, bound, m.catalog.Snapshot(), options);
	const AstNode *node = NodeOf(*root, DumpTree(*ReadTree(c.query)));
	ASSERT_NE(node, nullptr) << c.query;
	auto taken = scope.embedded.find(node);
	ASSERT_NE(taken, scope.embedded.end()) << "no decision for " << c.query;
	const compile::EmbeddedScope &e = taken->second;
	std::string printed = compile::PrintEmbeddedScope(*node, e.decided, e.optional_apart, e.sources, e.bindings,
	                                                  e.local_writes, e.at_filters, bound);
	outermost_scope::ExpectLines(printed, c.lines);
}

// Decided on the compile's road as well, the decisions must be the pass's, and so must the statement.
TEST_P(EmbeddedScopes, AreWhatTheCompileDecides) {
	PeopleModel m;
	outermost_scope::ExpectTheCompilesOwnDecisions(GetParam().tree, m.catalog.Snapshot());
}

const char PEOPLE[] = "[0,p,Person]";
const std::string KNOWN_COUNT = "[9,,,[10,,,[6,count,,[1,knows,p]]][11,,,][12,,,][13,,,][15,,,]]";
const std::string OLDER_AGES =
    "[9,,,[10,,,[1,age,q]][11,,,[2,%3E,,[1,age,q][5,,30]]][12,,,][13,,,[0,q,Person]][15,,,]]";
const std::string AGES_NOT_AT_ACME =
    "[9,,,[10,,,[1,age,q]][11,,,[6,NOT,,[2,%3D%3D,,[1,title,c][5,,%27acme%27]]]][12,,,][13,,,[0,q,Person][0,c,"
    "Company[1,employer,q]]][15,,,]]";
const std::string SAME_AGE_NAMES =
    "[9,,,[10,,,[1,name,q]][11,,,[2,%3D%3D,,[1,age,q][1,age,p]]][12,,,][13,,,[0,q,Person]][15,,,]]";

INSTANTIATE_TEST_SUITE_P(
    Queries, EmbeddedScopes,
    ::testing::Values(
        // "how many each person knows", an item: the count reads a member of the query's person, whose concept
        // is the one planned.
        EmbeddedCase {"a_count_of_the_enclosing_persons_member", Root("[1,name,p]" + KNOWN_COUNT, "", PEOPLE),
                      KNOWN_COUNT, {"owner p Person", "read [1,knows,p] required"}},
        // The same count compared in a filter.
        EmbeddedCase {"a_count_compared_in_a_filter", Root("[1,name,p]", "[2,%3E,," + KNOWN_COUNT + "[5,,1]]", PEOPLE),
                      KNOWN_COUNT, {"owner p Person"}},
        // "age in the ages of those over 30": a query of its own rows, reading nothing around it.
        EmbeddedCase {"a_set_an_in_tests", Root("[1,name,p]", "[2,in,,[1,age,p]" + OLDER_AGES + "]", PEOPLE),
                      OLDER_AGES,
                      {"planned q concept Person key id id:id", "at filters q concept"}},
        // "ages of those employed by no acme": a set whose query holds a negation binding a company of its own,
        // whose write the pass decides with the query.
        EmbeddedCase {"a_set_with_a_negation_of_its_own",
                      Root("[1,name,p]", "[2,in,,[1,age,p]" + AGES_NOT_AT_ACME + "]", PEOPLE),
                      AGES_NOT_AT_ACME,
                      {"deferred c", "not [6,NOT,,[2,==,,[1,title,c][5,,'acme']]]", "  inside [2,==,,[1,title,c][5,,'acme']]"}},
        // Names of those of the person's age, an item: the filter reads the query's person as it stands.
        EmbeddedCase {"a_filter_reading_the_enclosing_person",
                      Root("[1,name,p][6,count,," + SAME_AGE_NAMES + "]", "", PEOPLE), SAME_AGE_NAMES,
                      {"planned q concept Person key id id:id", "at filters q concept"}}),
    [](const ::testing::TestParamInfo<EmbeddedCase> &info) { return std::string(info.param.name); });

} // namespace
