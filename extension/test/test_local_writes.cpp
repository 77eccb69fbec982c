// How the compile of a query writes its negations and disjunction arms that bind variables of their own, where
// a condition holding a value's default over an optional traversal stands, and which presence tests below the
// top level read a member's own rows, decided before any source is registered (plan::LocalWrite,
// SourcesDecision::defaults_over_optional and member_presence): which path variables of "not (l == r)" are
// left-joined and whether r always has a value; which conjuncts of a negation are written inside its existence
// test, which bind value variables of its own and which stand beside it. The writer reads these and decides
// none of them again: each case checks the printed decision and that the SQL says the same.
#include "ast.hpp"
#include "catalog.hpp"
#include "catalog_fixture.hpp"
#include "compiler.hpp"
#include "plan_passes.hpp"
#include "query_trees.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

using namespace sovra;
using query_trees::Root;

namespace {

struct Model {
	Catalog catalog;
	Model() {
		catalog_fixture::AddPeopleAndCompanies(catalog, {"Person.sells", "Company.staff"});
	}
};

struct WriteCase {
	const char *name;
	std::string tree;
	std::string decided;  // the decision's lines that are not the aggregates' or eager_aggregation's
	std::vector<std::string> written;      // parts of the SQL that say the same
	std::vector<std::string> not_written;  // and parts it never holds
};

class LocalWrites : public ::testing::TestWithParam<WriteCase> {};

// The printed decision without the lines of the decisions this test is not about.
std::string Lines(const std::string &printed) {
	std::string out;
	size_t at = 0;
	while (at < printed.size()) {
		size_t end = printed.find('\n', at);
		end = end == std::string::npos ? printed.size() : end + 1;
		std::string line = printed.substr(at, end - at);
		if (line.rfind("grouped ", 0) != 0 && line.rfind("eager ", 0) != 0 && line.rfind("consumed ", 0) != 0) {
			out += line;
		}
		at = end;
	}
	return out;
}

TEST_P(LocalWrites, AreDecidedBeforeTheSources) {
	Model m;
	const WriteCase &c = GetParam();
	AstNodePtr root = ReadTree(c.tree);
	CompileOptions options;
	EXPECT_EQ(Lines(plan::PrintSourcesDecision(*root, m.catalog.Snapshot(), options)), c.decided);
	std::string sql = CompileQuery(c.tree, m.catalog.Snapshot(), options).sql;
	for (auto &part : c.written) {
		EXPECT_NE(sql.find(part), std::string::npos) << part << "\n" << sql;
	}
	for (auto &part : c.not_written) {
		EXPECT_EQ(sql.find(part), std::string::npos) << part << "\n" << sql;
	}
}

// "not (l == r)": l != r, or l is missing.
std::string NotEqual(const std::string &l, const std::string &r) {
	return "[4,%7C,,[2,%21%3D,,"+ l + r + "][6,NOT,,[8,IS NOT NULL,," + l + "]]]";
}
std::string Dumped(const std::string &tree) {
	return DumpTree(*ReadTree(tree));
}

const char EMPLOYER[] = "[0,p,Person][0,c,Company[1,employer,p]]";
const char TITLE[] = "[1,title,c]";
const char ACME[] = "[5,,%27acme%27]";

INSTANTIATE_TEST_SUITE_P(
    Queries, LocalWrites,
    ::testing::Values(
        // "not (p.employer.title == 'acme')": the employer is the negation's own; a literal always has a value,
        // so the test is the plain equality (DuckDB's hashed anti-join).
        WriteCase {"right_side_a_literal", Root("[1,name,p]", NotEqual(TITLE, ACME), EMPLOYER),
                   "non_strict_not " + Dumped(NotEqual(TITLE, ACME)) + "\n  left-joined -\n  r present\n",
                   {"\"c\".\"title\" = 'acme'"},
                   {"IS NOT FALSE"}},
        // Against the person's own name, which may be missing: a missing r never satisfies the negation.
        WriteCase {"right_side_a_value",
                   Root("[1,name,p]", NotEqual(TITLE, "[1,name,p]"), EMPLOYER),
                   "non_strict_not " + Dumped(NotEqual(TITLE, "[1,name,p]")) + "\n  left-joined -\n  r may be missing\n",
                   {"IS NOT FALSE"},
                   {}},
        // Against a company of the enclosing query: required, it always has a value; optional, it may be
        // missing.
        WriteCase {"right_side_a_required_entity",
                   Root("[1,name,p][1,title,d]", NotEqual("[0,c,Company]", "[0,d,Company]"),
                        std::string(EMPLOYER) + "[0,d,Company]"),
                   "non_strict_not " + Dumped(NotEqual("[0,c,Company]", "[0,d,Company]")) +
                       "\n  left-joined -\n  r present\n",
                   {"\"c\".\"id\" = \"d\".\"id\""},
                   {"IS NOT FALSE"}},
        WriteCase {"right_side_an_optional_entity",
                   Root("[1,name,p][1,title,d]", NotEqual("[0,c,Company]", "[0,d,Company]"),
                        std::string(EMPLOYER) + "[0,d,Company[5,optional,true]]"),
                   "non_strict_not " + Dumped(NotEqual("[0,c,Company]", "[0,d,Company]")) +
                       "\n  left-joined -\n  r may be missing\n",
                   {"IS NOT FALSE"},
                   {}},
        // "not (p.employer.title == q.employer.title)" for each pair: q's employer only r reads, left-joined,
        // so a q without an employer is a missing r rather than no binding at all.
        WriteCase {"right_side_through_a_path_of_its_own",
                   Root("[1,name,p][1,name,q]", NotEqual(TITLE, "[1,title,e]"),
                        std::string(EMPLOYER) + "[0,q,Person][0,e,Company[1,employer,q]]"),
                   "non_strict_not " + Dumped(NotEqual(TITLE, "[1,title,e]")) + "\n  left-joined e\n  r may be missing\n",
                   {"LEFT JOIN \"company\" AS \"e\"", "IS NOT FALSE"},
                   {}},
        // "not (p.employer.title == 'acme' and p.age > 35)": the age reads no variable of the negation and
        // stands beside its existence test, in the query's three-valued logic.
        WriteCase {"a_condition_beside_the_test",
                   Root("[1,name,p]", "[6,NOT,,[3,%26,,[2,%3D%3D,,[1,title,c][5,,%27acme%27]][2,%3E,,[1,age,p][5,,35]]]]",
                        EMPLOYER),
                   "not " + Dumped("[6,NOT,,[3,%26,,[2,%3D%3D,,[1,title,c][5,,%27acme%27]][2,%3E,,[1,age,p][5,,35]]]]") +
                       "\n  inside [2,==,,[1,title,c][5,,'acme']]\n  beside [2,>,,[1,age,p][5,,35]]\n",
                   {"\"c\".\"title\" = 'acme')) AND (\"p\".\"age\" > 35)"},
                   {}},
        // "not_(sells(p, q, day, price), day > 2)": the call binds its index and value inside the negation, and
        // the condition on the index comes after it.
        WriteCase {"a_call_binding_variables_of_its_own",
                   Root("[1,name,p][1,name,q]",
                        "[6,NOT,,[3,%26,,[2,%3E,,[0,t,Primitive][5,,2]][27,sells,p,[5,,q][0,w,Primitive][0,t,Primitive]]]]",
                        "[0,p,Person][0,q,Person]"),
                   "not " +
                       Dumped("[6,NOT,,[3,%26,,[2,%3E,,[0,t,Primitive][5,,2]][27,sells,p,[5,,q][0,w,Primitive][0,t,"
                              "Primitive]]]]") +
                       "\n  binds t w\n  binding [27,sells,p,[5,,q][0,w,Primitive][0,t,Primitive]]\n"
                       "  inside [2,>,,[0,t,Primitive][5,,2]]\n",
                   {"NOT(EXISTS (SELECT 1 FROM \"sale\"", ".\"day\" > 2"},
                   {}},
        // The same call with its index bound by the query's own filters: the negation reads it, binding nothing.
        WriteCase {"a_call_reading_the_querys_variable",
                   Root("[1,name,p][1,name,q][0,t,Primitive]",
                        "[2,%3D%3D,,[0,t,Primitive][1,age,p]][6,NOT,,[3,%26,,[2,%3E,,[0,w,Primitive][5,,2]][27,sells,p,"
                        "[5,,q][0,w,Primitive][0,t,Primitive]]]]",
                        "[0,p,Person][0,q,Person]"),
                   "t bound to [1,age,p]\nnot " +
                       Dumped("[6,NOT,,[3,%26,,[2,%3E,,[0,w,Primitive][5,,2]][27,sells,p,[5,,q][0,w,Primitive][0,t,"
                              "Primitive]]]]") +
                       "\n  binds w\n  binding [27,sells,p,[5,,q][0,w,Primitive][0,t,Primitive]]\n"
                       "  inside [2,>,,[0,w,Primitive][5,,2]]\n",
                   {".\"day\" = \"p\".\"age\""},
                   {}},
        // coalesce(p.employer.title, 'none') == 'none' over an optional employer: the default holds where the
        // person has none, so the condition filters the rows; in the employer's ON it would keep every person.
        WriteCase {"a_default_over_an_optional_traversal",
                   Root("[1,name,p]", "[2,%3D%3D,,[4,%7C,,[1,title,c][5,,%27none%27]][5,,%27none%27]]",
                        "[0,p,Person][0,c,Company[1,employer,p][5,optional,true]]"),
                   "default over optional [4,|,,[1,title,c][5,,'none']]\n",
                   {"WHERE COALESCE(\"c\".\"title\", 'none') = 'none'"},
                   {"\"c\".\"id\" AND COALESCE("}},
        // A required employer: nothing to decide, the condition is one of the rows' as any other.
        WriteCase {"a_default_over_a_required_traversal",
                   Root("[1,name,p]", "[2,%3D%3D,,[4,%7C,,[1,title,c][5,,%27none%27]][5,,%27none%27]]", EMPLOYER),
                   "", {"COALESCE(\"c\".\"title\", 'none') = 'none'"}, {}},
        // "knows someone, or older than 60": below the top level the presence of a bridge member is an
        // existence test over the bridge's rows, which never joins them to the person's.
        WriteCase {"a_bridge_members_presence_in_an_arm",
                   Root("[1,name,p]", "[4,%7C,,[8,IS NOT NULL,,[1,knows,p]][2,%3E,,[1,age,p][5,,60]]]", "[0,p,Person]"),
                   "member presence [8,IS NOT NULL,,[1,knows,p]]\n",
                   {"(EXISTS (SELECT 1 FROM \"knows\" WHERE \"knows\".\"src\" = \"p\".\"id\" AND \"knows\".\"tgt\" IS NOT NULL) OR"},
                   {"JOIN"}},
        // "a company with no staff": a reverse key's rows, under a negation.
        WriteCase {"a_reverse_keys_presence_under_a_negation",
                   Root("[1,title,c]", "[6,NOT,,[8,IS NOT NULL,,[1,staff,c]]]", "[0,c,Company]"),
                   "member presence [8,IS NOT NULL,,[1,staff,c]]\n",
                   {"NOT(EXISTS (SELECT 1 FROM \"person\" WHERE \"person\".\"employer_id\" = \"c\".\"id\"))"},
                   {"JOIN"}},
        // "not (c.title == null)": some employer of p has a title, no equality written.
        WriteCase {"right_side_the_null_constant", Root("[1,name,p]", NotEqual(TITLE, "[5,,null]"), EMPLOYER),
                   "non_strict_not " + Dumped(NotEqual(TITLE, "[5,,null]")) + "\n  left-joined -\n  r null\n",
                   {"WHERE EXISTS (SELECT 1 FROM \"company\" AS \"c\" WHERE \"p\".\"employer_id\" = \"c\".\"id\" AND "
                    "\"c\".\"title\" IS NOT NULL)"},
                   {"NOT(EXISTS", "IS NOT FALSE", "= NULL"}},
        // "m == null" over a bridge or a reverse key, at the top or below: no row of the member's own, never
        // a join of its rows (which holds no row where m has no value).
        WriteCase {"no_one_known_at_the_top", Root("[1,name,p]", "[2,%3D%3D,,[1,knows,p][5,,null]]", "[0,p,Person]"),
                   "member absence [2,==,,[1,knows,p][5,,null]]\n",
                   {"WHERE NOT(EXISTS (SELECT 1 FROM \"knows\" WHERE \"knows\".\"src\" = \"p\".\"id\" AND \"knows\".\"tgt\" IS NOT NULL))"},
                   {"JOIN", "IS NULL"}},
        WriteCase {"no_staff_in_an_arm",
                   Root("[1,title,c]", "[4,%7C,,[2,%3D%3D,,[1,staff,c][5,,null]][2,%3D%3D,,[1,title,c][5,,%27acme%27]]]",
                        "[0,c,Company]"),
                   "member absence [2,==,,[1,staff,c][5,,null]]\n",
                   {"NOT(EXISTS (SELECT 1 FROM \"person\" WHERE \"person\".\"employer_id\" = \"c\".\"id\"))"},
                   {"JOIN", "IS NULL"}},
        // "m != null" over a bridge or a reverse key: some row of the member's own, one row per owner whatever
        // number of values it has.
        WriteCase {"someone_known_at_the_top", Root("[1,name,p]", "[2,%21%3D,,[1,knows,p][5,,null]]", "[0,p,Person]"),
                   "member presence [2,!=,,[1,knows,p][5,,null]]\n",
                   {"WHERE EXISTS (SELECT 1 FROM \"knows\" WHERE \"knows\".\"src\" = \"p\".\"id\" AND \"knows\".\"tgt\" IS NOT NULL)"},
                   {"JOIN", "NOT(", "\"jt1\""}},
        WriteCase {"some_staff_at_the_top", Root("[1,title,c]", "[2,%21%3D,,[1,staff,c][5,,null]]", "[0,c,Company]"),
                   "member presence [2,!=,,[1,staff,c][5,,null]]\n",
                   {"WHERE EXISTS (SELECT 1 FROM \"person\" WHERE \"person\".\"employer_id\" = \"c\".\"id\")"},
                   {"JOIN", "NOT(", "IS NOT NULL"}},
        // At the top level the presence test is the query's own (presence_tests): nothing decided here.
        WriteCase {"a_bridge_members_presence_at_the_top",
                   Root("[1,name,p]", "[8,IS NOT NULL,,[1,knows,p]]", "[0,p,Person]"), "", {"\"knows\""},
                   {"FROM \"knows\" WHERE \"knows\".\"src\""}},
        // A property's presence is a plain test of its column, wherever it stands.
        WriteCase {"a_propertys_presence_in_an_arm",
                   Root("[1,name,p]", "[4,%7C,,[8,IS NOT NULL,,[1,age,p]][2,%3E,,[1,age,p][5,,60]]]", "[0,p,Person]"),
                   "", {"(\"age\" IS NOT NULL)"}, {"EXISTS"}}),
    [](const ::testing::TestParamInfo<WriteCase> &info) { return std::string(info.param.name); });

} // namespace

// What each part a negation or an arm writes inside mentions first (a variable or a table read by name that
// nothing registered gives), planned by its compiler and registered before that part is written: the writer
// then registers nothing at a first mention. Each case checks the printed plan and where the SQL reads it.
struct MentionCase {
	const char *name;
	std::string tree;
	std::string planned;
	std::vector<std::string> written;
};

class LocalMentions : public ::testing::TestWithParam<MentionCase> {};

TEST_P(LocalMentions, ArePlannedBeforeThePartsAreWritten) {
	Model m;
	const MentionCase &c = GetParam();
	AstNodePtr root = ReadTree(c.tree);
	CompileOptions options;
	EXPECT_EQ(plan::PrintLocalMentions(*root, m.catalog.Snapshot(), options), c.planned);
	std::string sql = CompileQuery(c.tree, m.catalog.Snapshot(), options).sql;
	for (auto &part : c.written) {
		EXPECT_NE(sql.find(part), std::string::npos) << part << "\n" << sql;
	}
}

// A query over the people, their employers and a common table expression of priorities.
std::string OverPriorities(const std::string &projections, const std::string &filters,
                           const std::string &sources = EMPLOYER) {
	return "[9,,,[10,,," + projections + "][11,,," + filters + "][12,,,][13,,," + sources +
	       "][15,,,[5,pr,SELECT%20prio%20FROM%20ord]]]";
}

const char TITLE_IS_PRIO[] = "[2,%3D%3D,,[1,title,c][1,prio,pr]]";
const char PRIO_ABOVE_1[] = "[2,%3E,,[1,prio,pr][5,,1]]";
// "not (d.title == c.title and pr.prio > 1)", inside "not (c.title == 'acme' and ...)".
const std::string NESTED_BESIDE_INNER =
    std::string("[6,NOT,,[3,%26,,[2,%3D%3D,,[1,title,d][1,title,c]]") + PRIO_ABOVE_1 + "]]";
const std::string NESTED_BESIDE =
    std::string("[6,NOT,,[3,%26,,[2,%3D%3D,,[1,title,c][5,,%27acme%27]]") + NESTED_BESIDE_INNER + "]]";
// A weighted call binding its value and its index.
const char CALL_W_T[] = "[27,sells,p,[5,,q][0,w,Primitive][0,t,Primitive]]";
// Totals of the values each person's sales bind for the aggregate's own rows.
const char OWN_VALUE_FILTERED[] =
    "[6,sum,,[0,t,Primitive][11,,,[27,sells,p,[5,,q][0,w,Primitive][0,t,Primitive]][2,%3E,,[0,w,Primitive][1,prio,pr]]]]";
const char OWN_VALUE_PLUS[] = "[6,sum,,[2,%2B,,[0,t,Primitive][1,prio,pr]][11,,,[27,sells,p,[5,,q][0,w,Primitive][0,t,Primitive]]]]";

INSTANTIATE_TEST_SUITE_P(
    Queries, LocalMentions,
    ::testing::Values(
        // "not (p.employer.title == pr.prio)": the right side reads the table first, inside the test.
        MentionCase {"a_table_the_right_side_of_a_negated_equality_reads",
                     OverPriorities("[1,name,p]", NotEqual(TITLE, "[1,prio,pr]")),
                     Dumped(NotEqual(TITLE, "[1,prio,pr]")) + " part [1,prio,pr] mentions table pr\n",
                     {"NOT(EXISTS (SELECT 1 FROM \"company\" AS \"c\" CROSS JOIN \"pr\" AS \"pr\""}},
        // Two conditions inside reading the same table: the first one registers it; the one beside (it reads no
        // variable of the negation) is the query's own and planned by nobody here.
        MentionCase {"a_table_two_conditions_inside_read",
                     OverPriorities("[1,name,p]", std::string("[6,NOT,,[3,%26,,") + TITLE_IS_PRIO +
                                                      "[3,%26,,[2,%3E,,[1,title,c][1,prio,pr]][2,%3E,,[1,age,p][5,,35]]]]]"),
                     Dumped(std::string("[6,NOT,,[3,%26,,") + TITLE_IS_PRIO +
                            "[3,%26,,[2,%3E,,[1,title,c][1,prio,pr]][2,%3E,,[1,age,p][5,,35]]]]]") +
                         " part " + Dumped(TITLE_IS_PRIO) + " mentions table pr\n",
                     {"CROSS JOIN \"pr\" AS \"pr\" WHERE \"p\".\"employer_id\" = \"c\".\"id\" AND (\"c\".\"title\" = "
                      "\"pr\".\"prio\") AND (\"c\".\"title\" > \"pr\".\"prio\")) AND (\"p\".\"age\" > 35)"}},
        // An arm with a variable of its own, reading a common table expression and a table by its name.
        MentionCase {"a_common_table_expression_an_arm_reads",
                     OverPriorities("[1,name,p]", std::string("[4,%7C,,") + TITLE_IS_PRIO + "[2,%3E,,[1,age,p][5,,60]]]"),
                     Dumped(TITLE_IS_PRIO) + " part " + Dumped(TITLE_IS_PRIO) + " mentions table pr\n",
                     {"(EXISTS (SELECT 1 FROM \"company\" AS \"c\" CROSS JOIN \"pr\" AS \"pr\"", "OR (\"p\".\"age\" > 60)"}},
        MentionCase {"a_table_by_name_an_arm_reads",
                     OverPriorities("[1,name,p]", "[4,%7C,,[2,%3D%3D,,[1,title,c][1,n,main.ord]][2,%3E,,[1,age,p][5,,60]]]"),
                     Dumped("[2,%3D%3D,,[1,title,c][1,n,main.ord]]") + " part " +
                         Dumped("[2,%3D%3D,,[1,title,c][1,n,main.ord]]") + " mentions table main.ord\n",
                     {"CROSS JOIN \"main\".\"ord\" AS \"main.ord\" WHERE", "(\"c\".\"title\" = \"main.ord\".\"n\")"}},
        // The variables a call binds inside the negation are the call's first mentions, registered before it is
        // written; the comparison written after it reads the index it binds.
        MentionCase {"the_variables_a_call_binds",
                     Root("[1,name,p][1,name,q]",
                          "[6,NOT,,[3,%26,,[2,%3E,,[0,t,Primitive][5,,2]][27,sells,p,[5,,q][0,w,Primitive][0,t,Primitive]]]]",
                          "[0,p,Person][0,q,Person]"),
                     Dumped(std::string("[6,NOT,,[3,%26,,[2,%3E,,[0,t,Primitive][5,,2]]") + CALL_W_T + "]]") + " part " +
                         Dumped(CALL_W_T) +
                         " mentions w t\n",
                     {"NOT(EXISTS (SELECT 1 FROM \"sale\" AS \"jt1\" WHERE", "(\"jt1\".\"day\" > 2)"}},
        // An aggregate per other keys than the query's is written again over rows of its own, after the query
        // wrote it: its rows read the query's sources anew, the tables read by name among them, which the query
        // registered for its own rows then. Read through the query's row instead, a sum over them alone would be
        // an aggregate of the query's, and the sub-query one row per row of its own.
        MentionCase {"an_aggregate_per_other_keys_reading_a_table",
                     "[9,,,[10,,,[1,name,p][7,n,,[6,sum,,[1,prio,pr][12,,,[1,employer,p]]]]][11,,,][12,,,[1,name,p]]"
                     "[13,,,[0,p,Person]][15,,,[5,pr,SELECT%20prio%20FROM%20ord]]]",
                     "[6,sum,,[1,prio,pr][12,,,[1,employer,p]]] part [1,prio,pr] mentions table pr\n",
                     {"(SELECT sum(\"pr_per1\".\"prio\") FROM \"person\" AS \"p_per1\" CROSS JOIN \"pr\" AS \"pr_per1\" WHERE",
                      "CROSS JOIN \"pr\" AS \"pr\" GROUP BY"}},
        MentionCase {"an_aggregate_per_other_keys_filtered_on_a_table",
                     "[9,,,[10,,,[1,name,p][7,n,,[6,count,,[0,p,Person][11,,,[2,%3E,,[1,prio,pr][5,,1]]][12,,,[1,employer,p]]]]]"
                     "[11,,,][12,,,[1,name,p]][13,,,[0,p,Person]][15,,,[5,pr,SELECT%20prio%20FROM%20ord]]]",
                     "[6,count,,[0,p,Person][11,,,[2,>,,[1,prio,pr][5,,1]]][12,,,[1,employer,p]]] part [2,>,,[1,prio,pr][5,,1]] "
                     "mentions table pr\n",
                     {"(SELECT count(\"p_per1\".\"id\") FILTER (WHERE (\"pr_per1\".\"prio\" > 1)) FROM \"person\" AS \"p_per1\" "
                      "CROSS JOIN \"pr\" AS \"pr_per1\""}},
        // A weighted call's value named nowhere else is read by nothing and registered by nobody: the part's only
        // first mention is the table it reads; the call asks for the pair, whatever its value.
        MentionCase {"a_weighted_value_named_nowhere_else_in_an_aggregates_own_rows",
                     "[9,,,[10,,,[1,name,p][7,n,,[6,count,,[0,q,Person][11,,,[3,%26,,[27,sells,p,[5,,q][0,x,Primitive][5,,1]]"
                     "[2,%3E,,[1,prio,pr][5,,1]]]][12,,,[1,employer,p]]]]][11,,,][12,,,[1,name,p]][13,,,[0,p,Person][0,q,Person]]"
                     "[15,,,[5,pr,SELECT%20prio%20FROM%20ord]]]",
                     "[6,count,,[0,q,Person][11,,,[3,&,,[27,sells,p,[5,,q][0,x,Primitive][5,,1]][2,>,,[1,prio,pr][5,,1]]]]"
                     "[12,,,[1,employer,p]]] part [3,&,,[27,sells,p,[5,,q][0,x,Primitive][5,,1]][2,>,,[1,prio,pr][5,,1]]] "
                     "mentions table pr\n",
                     {"FILTER (WHERE (EXISTS (SELECT 1 FROM \"sale\" WHERE \"sale\".\"src\" = \"p_per1\".\"id\" AND "
                      "\"sale\".\"tgt\" = \"q_per1\".\"id\" AND \"sale\".\"day\" = 1) AND (\"pr_per1\".\"prio\" > 1)))"}},
        MentionCase {"a_weighted_value_named_nowhere_else_in_a_negations_disjunction",
                     OverPriorities("[1,name,p]",
                                    "[6,NOT,,[3,%26,,[2,%3E,,[1,age,q][5,,2]][4,%7C,,[27,sells,p,[5,,q][0,x,Primitive][5,,1]]"
                                    "[2,%3E,,[1,prio,pr][5,,60]]]]]",
                                    "[0,p,Person][0,q,Person]"),
                     "[6,NOT,,[3,&,,[2,>,,[1,age,q][5,,2]][4,|,,[27,sells,p,[5,,q][0,x,Primitive][5,,1]][2,>,,[1,prio,pr][5,,60]]]]]"
                     " part [4,|,,[27,sells,p,[5,,q][0,x,Primitive][5,,1]][2,>,,[1,prio,pr][5,,60]]] mentions table pr\n",
                     {"NOT(EXISTS (SELECT 1 FROM \"person\" AS \"q\" CROSS JOIN \"pr\" AS \"pr\" WHERE (\"q\".\"age\" > 2) AND "
                      "(EXISTS (SELECT 1 FROM \"sale\" WHERE \"sale\".\"src\" = \"p\".\"id\" AND \"sale\".\"tgt\" = "
                      "\"q\".\"id\" AND \"sale\".\"day\" = 1) OR (\"pr\".\"prio\" > 60))))"}},
        // A condition beside the test reads no variable of the negation: the query writes it, and registers the
        // table it mentions first just before, as planned.
        MentionCase {"a_table_a_condition_beside_a_negation_reads",
                     OverPriorities("[1,name,p]", std::string("[6,NOT,,[3,%26,,[2,%3D%3D,,") + TITLE + ACME + "]" +
                                                      PRIO_ABOVE_1 + "]]"),
                     Dumped(std::string("[6,NOT,,[3,%26,,[2,%3D%3D,,") + TITLE + ACME + "]" + PRIO_ABOVE_1 + "]]") +
                         " beside " + Dumped(PRIO_ABOVE_1) + " mentions table pr\n",
                     {"FROM \"person\" AS \"p\" CROSS JOIN \"pr\" AS \"pr\" WHERE NOT((EXISTS (SELECT 1 FROM "
                      "\"company\" AS \"c\" WHERE \"p\".\"employer_id\" = \"c\".\"id\" AND (\"c\".\"title\" = "
                      "'acme')) AND (\"pr\".\"prio\" > 1)))"}},
        // Two conditions beside reading one table: the first mentions it.
        MentionCase {"a_table_two_conditions_beside_an_arm_read",
                     OverPriorities("[1,name,p]", std::string("[4,%7C,,[3,%26,,[2,%3D%3D,,") + TITLE + ACME + "][3,%26,," +
                                                      PRIO_ABOVE_1 + "[2,%3C,,[1,prio,pr][5,,9]]]][2,%3E,,[1,age,p][5,,60]]]"),
                     Dumped(std::string("[3,%26,,[2,%3D%3D,,") + TITLE + ACME + "][3,%26,," + PRIO_ABOVE_1 +
                            "[2,%3C,,[1,prio,pr][5,,9]]]]") +
                         " beside " + Dumped(PRIO_ABOVE_1) + " mentions table pr\n",
                     {"CROSS JOIN \"pr\" AS \"pr\" WHERE ((EXISTS (SELECT 1 FROM \"company\" AS \"c\"",
                      "AND ((\"pr\".\"prio\" > 1) AND (\"pr\".\"prio\" < 9))) OR (\"p\".\"age\" > 60))"}},
        // A negation inside another, beside its own test a condition that reads the outer negation's variable and
        // a table: the outer negation's compiler writes it, its table registered there as planned (it failed as
        // a first mention nobody planned).
        MentionCase {"a_table_beside_a_negation_inside_another",
                     OverPriorities("[1,name,p]", NESTED_BESIDE, std::string(EMPLOYER) + "[0,d,Company]"),
                     Dumped(NESTED_BESIDE_INNER) + " beside " + Dumped(PRIO_ABOVE_1) + " mentions table pr\n",
                     {"WHERE NOT(EXISTS (SELECT 1 FROM \"company\" AS \"c\" CROSS JOIN \"pr\" AS \"pr\" WHERE",
                      "AND NOT((EXISTS (SELECT 1 FROM \"company\" AS \"d\" WHERE (\"d\".\"title\" = \"c\".\"title\"))"
                      " AND (\"pr\".\"prio\" > 1)))))"}},
        // An aggregate over a value its own filters bind is written by a compiler of its own from the start:
        // what its filters and argument mention first is planned there and read in its rows alone.
        MentionCase {"an_own_value_aggregate_filtered_on_a_table",
                     std::string("[9,,,[10,,,[1,name,p][7,s,,") + OWN_VALUE_FILTERED + "]][11,,,][12,,,[1,name,p]]"
                         "[13,,,[0,p,Person][0,q,Person]][15,,,[5,pr,SELECT%20prio%20FROM%20ord]]]",
                     Dumped(OWN_VALUE_FILTERED) + " part " + Dumped(CALL_W_T) + " mentions w t\n" +
                         Dumped(OWN_VALUE_FILTERED) + " part [2,>,,[0,w,Primitive][1,prio,pr]] mentions table pr\n",
                     {"CROSS JOIN \"pr\" AS \"pr_per1\" CROSS JOIN \"sale\" AS \"jt1_per1\"",
                      "FILTER (WHERE (\"jt1_per1\".\"price\" > \"pr_per1\".\"prio\"))",
                      "FROM \"person\" AS \"p\" CROSS JOIN \"person\" AS \"q\" GROUP BY"}},
        MentionCase {"an_own_value_aggregates_argument_reading_a_table",
                     std::string("[9,,,[10,,,[1,name,p][7,s,,") + OWN_VALUE_PLUS + "]][11,,,][12,,,[1,name,p]]"
                         "[13,,,[0,p,Person][0,q,Person]][15,,,[5,pr,SELECT%20prio%20FROM%20ord]]]",
                     Dumped(OWN_VALUE_PLUS) + " part " + Dumped(CALL_W_T) + " mentions w t\n" +
                         Dumped(OWN_VALUE_PLUS) + " part [2,+,,[0,t,Primitive][1,prio,pr]] mentions table pr\n",
                     {"(SELECT sum((\"jt1_per1\".\"day\" + \"pr_per1\".\"prio\")) FROM",
                      "FROM \"person\" AS \"p\" CROSS JOIN \"person\" AS \"q\" GROUP BY"}},
        // A variable of the enclosing query is read there.
        MentionCase {"a_variable_of_the_enclosing_query",
                     Root("[1,name,p][1,title,d]", NotEqual("[0,c,Company]", "[0,d,Company]"),
                          std::string(EMPLOYER) + "[0,d,Company]"),
                     "", {"FROM \"person\" AS \"p\" CROSS JOIN \"company\" AS \"d\"", "\"c\".\"id\" = \"d\".\"id\""}}),
    [](const ::testing::TestParamInfo<MentionCase> &info) { return std::string(info.param.name); });

// The rows of an aggregate whose filters bind a value for them: which writing of the aggregate joins the
// bridges of the calls binding it (SourcesDecision::own_value_joins). The rows write the query's filters too,
// so an aggregate standing in one is written there first (into a HAVING those rows never print) and joins the
// bridges in that writing; its own writing reads the value. Each case checks the printed decision and that the
// rows join each bridge once.
struct OwnValueCase {
	const char *name;
	std::string tree;
	std::string decided;
	std::vector<std::string> written;
	std::vector<std::string> not_written;
};

class OwnValueJoinPlaces : public ::testing::TestWithParam<OwnValueCase> {};

TEST_P(OwnValueJoinPlaces, AreDecidedBeforeTheRowsSources) {
	Model m;
	const OwnValueCase &c = GetParam();
	AstNodePtr root = ReadTree(c.tree);
	CompileOptions options;
	EXPECT_EQ(plan::PrintOwnValueJoins(*root, m.catalog.Snapshot(), options), c.decided);
	std::string sql = CompileQuery(c.tree, m.catalog.Snapshot(), options).sql;
	for (auto &part : c.written) {
		EXPECT_NE(sql.find(part), std::string::npos) << part << "\n" << sql;
	}
	for (auto &part : c.not_written) {
		EXPECT_EQ(sql.find(part), std::string::npos) << part << "\n" << sql;
	}
}

// The total of the days each person's sales bind, per name.
const char OWN_VALUE_TOTAL[] = "[6,sum,,[0,t,Primitive][11,,,[27,sells,p,[5,,q][0,w,Primitive][0,t,Primitive]]]]";

std::string PerName(const std::string &projections, const std::string &filters) {
	return "[9,,,[10,,," + projections + "][11,,," + filters + "][12,,,[1,name,p]][13,,,[0,p,Person][0,q,Person]]]";
}

INSTANTIATE_TEST_SUITE_P(
    Queries, OwnValueJoinPlaces,
    ::testing::Values(
        OwnValueCase {"a_projected_aggregate_joins_in_itself",
                      PerName(std::string("[1,name,p][7,s,,") + OWN_VALUE_TOTAL + "]", ""),
                      Dumped(OWN_VALUE_TOTAL) + " joins " + Dumped(CALL_W_T) + " in itself\n",
                      {"(SELECT sum(\"jt1_per1\".\"day\") FROM"},
                      {"jt2_per1"}},
        OwnValueCase {"an_aggregate_in_a_filter_joins_in_the_filter",
                      PerName("[1,name,p]", std::string("[2,%3E,,") + OWN_VALUE_TOTAL + "[5,,10]]"),
                      Dumped(OWN_VALUE_TOTAL) + " joins " + Dumped(CALL_W_T) + " in filter " +
                          Dumped(std::string("[2,%3E,,") + OWN_VALUE_TOTAL + "[5,,10]]") + ", read by itself\n",
                      {"HAVING (SELECT sum(\"jt1_per1\".\"day\") FROM \"person\" AS \"p_per1\" CROSS JOIN \"person\" AS \"q_per1\" "
                       "CROSS JOIN \"sale\" AS \"jt1_per1\" WHERE \"jt1_per1\".\"src\" = \"p_per1\".\"id\""},
                      {"jt2_per1"}},
        // Before a filter that holds no aggregate: the bridge is joined where the aggregate's filter is written,
        // before the other filter, not where the aggregate's own writing comes after both.
        OwnValueCase {"an_aggregate_in_the_first_filter_joins_there",
                      PerName("[1,name,p]", std::string("[2,%3E,,") + OWN_VALUE_TOTAL + "[5,,10]][2,%3E,,[1,age,p][5,,30]]"),
                      Dumped(OWN_VALUE_TOTAL) + " joins " + Dumped(CALL_W_T) + " in filter " +
                          Dumped(std::string("[2,%3E,,") + OWN_VALUE_TOTAL + "[5,,10]]") + ", read by itself\n",
                      {"WHERE \"jt1_per1\".\"src\" = \"p_per1\".\"id\" AND \"jt1_per1\".\"tgt\" = \"q_per1\".\"id\" AND "
                       "\"p_per1\".\"age\" > 30 AND \"p_per1\".\"name\" IS NOT DISTINCT FROM \"p\".\"name\") > 10"},
                      {"jt2_per1"}},
        // Beside a filter that holds no aggregate: that one is written by the rows too, and joins nothing.
        OwnValueCase {"an_aggregate_in_the_second_filter_joins_there",
                      PerName("[1,name,p]", std::string("[2,%3E,,[1,age,p][5,,30]][2,%3E,,") + OWN_VALUE_TOTAL + "[5,,10]]"),
                      Dumped(OWN_VALUE_TOTAL) + " joins " + Dumped(CALL_W_T) + " in filter " +
                          Dumped(std::string("[2,%3E,,") + OWN_VALUE_TOTAL + "[5,,10]]") + ", read by itself\n",
                      {"WHERE \"p_per1\".\"age\" > 30 AND \"jt1_per1\".\"src\" = \"p_per1\".\"id\" AND \"jt1_per1\".\"tgt\" = "
                       "\"q_per1\".\"id\" AND \"p_per1\".\"name\" IS NOT DISTINCT FROM \"p\".\"name\") > 10"},
                      {"jt2_per1"}}),
    [](const ::testing::TestParamInfo<OwnValueCase> &info) { return std::string(info.param.name); });


// The order the compiler of a negation or an arm with variables of its own, or of an aggregate's own rows,
// registers its variables in, planned before it registers any: its sources (an aggregate's rows: the query's,
// anew, then what its filters register), then what each part it writes mentions first. The compile registers
// each at the rank planned for it (it fails on any other); each case checks the printed order and the FROM it
// writes in that order.
struct LocalOrderCase {
	const char *name;
	std::string tree;
	std::string planned;
	std::vector<std::string> written;
};

class LocalOrders : public ::testing::TestWithParam<LocalOrderCase> {};

TEST_P(LocalOrders, ArePlannedBeforeAnyIsRegistered) {
	Model m;
	const LocalOrderCase &c = GetParam();
	AstNodePtr root = ReadTree(c.tree);
	CompileOptions options;
	EXPECT_EQ(plan::PrintLocalOrders(*root, m.catalog.Snapshot(), options), c.planned);
	std::string sql = CompileQuery(c.tree, m.catalog.Snapshot(), options).sql;
	for (auto &part : c.written) {
		EXPECT_NE(sql.find(part), std::string::npos) << part << "\n" << sql;
	}
}

INSTANTIATE_TEST_SUITE_P(
    Queries, LocalOrders,
    ::testing::Values(
        LocalOrderCase {"a_negation_reading_a_table",
                        OverPriorities("[1,name,p]", NotEqual(TITLE, "[1,prio,pr]")),
                        Dumped(NotEqual(TITLE, "[1,prio,pr]")) + " order c pr\n",
                        {"NOT(EXISTS (SELECT 1 FROM \"company\" AS \"c\" CROSS JOIN \"pr\" AS \"pr\""}},
        LocalOrderCase {"an_arm_reading_a_table",
                        OverPriorities("[1,name,p]", std::string("[4,%7C,,") + TITLE_IS_PRIO + "[2,%3E,,[1,age,p][5,,60]]]"),
                        Dumped(TITLE_IS_PRIO) + " order c pr\n",
                        {"(EXISTS (SELECT 1 FROM \"company\" AS \"c\" CROSS JOIN \"pr\" AS \"pr\""}},
        LocalOrderCase {"a_negation_binding_the_values_of_a_call",
                        Root("[1,name,p][1,name,q]",
                             "[6,NOT,,[3,%26,,[2,%3E,,[0,t,Primitive][5,,2]][27,sells,p,[5,,q][0,w,Primitive][0,t,Primitive]]]]",
                             "[0,p,Person][0,q,Person]"),
                        Dumped("[6,NOT,,[3,%26,,[2,%3E,,[0,t,Primitive][5,,2]][27,sells,p,[5,,q][0,w,Primitive][0,t,Primitive]]]]") +
                            " order w t\n",
                        {"NOT(EXISTS (SELECT 1 FROM \"sale\" AS \"jt1\" WHERE"}},
        LocalOrderCase {"an_aggregates_rows_reading_a_table",
                        std::string("[9,,,[10,,,[1,name,p][7,s,,") + OWN_VALUE_FILTERED + "]][11,,,][12,,,[1,name,p]]"
                            "[13,,,[0,p,Person][0,q,Person]][15,,,[5,pr,SELECT%20prio%20FROM%20ord]]]",
                        Dumped(OWN_VALUE_FILTERED) + " order p q w t pr\n",
                        {"FROM \"person\" AS \"p_per1\" CROSS JOIN \"person\" AS \"q_per1\" CROSS JOIN \"pr\" AS \"pr_per1\" "
                         "CROSS JOIN \"sale\" AS \"jt1_per1\" WHERE"}},
        LocalOrderCase {"an_aggregates_rows_writing_the_filter_holding_it",
                        PerName("[1,name,p]", std::string("[2,%3E,,") + OWN_VALUE_TOTAL + "[5,,10]]"),
                        Dumped(OWN_VALUE_TOTAL) + " order p q w t\n",
                        {"HAVING (SELECT sum(\"jt1_per1\".\"day\") FROM \"person\" AS \"p_per1\" CROSS JOIN \"person\" AS "
                         "\"q_per1\" CROSS JOIN \"sale\" AS \"jt1_per1\" WHERE"}}),
    [](const ::testing::TestParamInfo<LocalOrderCase> &info) { return std::string(info.param.name); });

// An aggregate's argument, filters and keys read rows of its own (the query's, taken again): a negation or an
// arm holding it binds nothing for them, and tests its one value per row of the query, as the query's own
// condition on the groups does.
TEST(OwnValueAggregates, InsideANegationOrAnArmBindNothingOfTheirOwn) {
	Model m;
	const std::string condition = std::string("[2,%3E,,[6,max,,[0,t,Primitive][11,,,") + CALL_W_T + "][12,,,[0,p,Person]]][5,,6]]";
	const std::string aggregate = "(SELECT max(\"jt1_per1\".\"day\") FROM \"person\" AS \"p_per1\" CROSS JOIN \"person\" AS "
	                              "\"q_per1\" CROSS JOIN \"sale\" AS \"jt1_per1\" WHERE";
	struct Case {
		std::string filter;
		std::string having;
	};
	for (const Case &c : {Case {"[6,NOT,," + condition + "]", "HAVING NOT(((SELECT max("},
	                      Case {"[4,%7C,," + condition + "[2,%3E,,[1,age,p][5,,60]]]", "HAVING (((SELECT max("}}) {
		std::string tree = "[9,,,[10,,,[1,name,p]][11,,," + c.filter + "][12,,,[0,p,Person]][13,,,[0,p,Person][0,q,Person]]]";
		AstNodePtr root = ReadTree(tree);
		CatalogSnapshot snapshot = m.catalog.Snapshot();
		EXPECT_EQ(plan::PrintLocalScopes(plan::BindLocalScopes(*root, &snapshot)), "") << c.filter;
		std::string sql = CompileQuery(tree, m.catalog.Snapshot(), CompileOptions()).sql;
		EXPECT_NE(sql.find(c.having), std::string::npos) << sql;
		EXPECT_NE(sql.find(aggregate), std::string::npos) << sql;
		EXPECT_NE(sql.find("\"p_per1\".\"id\" IS NOT DISTINCT FROM \"p\".\"id\")"), std::string::npos) << sql;
	}
}

// Which aggregates a query writes over a value their own filters bind, decided before its sources are
// registered (SourcesDecision::value_calls): such an aggregate is a query of its own over the query's rows
// joined to the call's bridge; one whose value the query's filters bind compares with it over the query's rows.
struct ValueCallsCase {
	const char *name;
	std::string tree;
	std::string decided;  // the decision's "own value" lines
	std::string written;
};

class ValueCalls : public ::testing::TestWithParam<ValueCallsCase> {};

TEST_P(ValueCalls, AreDecidedBeforeTheSources) {
	Model m;
	const ValueCallsCase &c = GetParam();
	AstNodePtr root = ReadTree(c.tree);
	std::string printed = plan::PrintSourcesDecision(*root, m.catalog.Snapshot(), CompileOptions());
	std::string decided;
	for (size_t at = 0; at < printed.size();) {
		size_t end = std::min(printed.find('\n', at), printed.size() - 1);
		if (printed.compare(at, 10, "own value ") == 0) {
			decided += printed.substr(at, end - at + 1);
		}
		at = end + 1;
	}
	EXPECT_EQ(decided, c.decided) << printed;
	std::string sql = CompileQuery(c.tree, m.catalog.Snapshot(), CompileOptions()).sql;
	EXPECT_NE(sql.find(c.written), std::string::npos) << sql;
}

// The same total, its day bound by the query's own filter.
const char TOTAL_OF_BOUND_DAYS[] = "[6,sum,,[0,t,Primitive][11,,,[27,sells,p,[5,,q][0,w,Primitive][0,t,Primitive]]]]";

INSTANTIATE_TEST_SUITE_P(
    Queries, ValueCalls,
    ::testing::Values(
        ValueCallsCase {"bound_by_its_own_filter", PerName(std::string("[1,name,p][7,s,,") + OWN_VALUE_TOTAL + "]", ""),
                        "own value " + Dumped(OWN_VALUE_TOTAL) + " by " + Dumped(CALL_W_T) + "\n",
                        "(SELECT sum(\"jt1_per1\".\"day\") FROM"},
        ValueCallsCase {"bound_in_a_filter_holding_it",
                        PerName("[1,name,p]", std::string("[2,%3E,,") + OWN_VALUE_TOTAL + "[5,,10]]"),
                        "own value " + Dumped(OWN_VALUE_TOTAL) + " by " + Dumped(CALL_W_T) + "\n",
                        "HAVING (SELECT sum(\"jt1_per1\".\"day\") FROM"},
        ValueCallsCase {"bound_by_the_querys_filter",
                        PerName(std::string("[1,name,p][7,s,,") + TOTAL_OF_BOUND_DAYS + "]", CALL_W_T), "",
                        "sum(\"jt1\".\"day\") FILTER (WHERE EXISTS (SELECT 1 FROM \"sale\" WHERE"}),
    [](const ::testing::TestParamInfo<ValueCallsCase> &info) { return std::string(info.param.name); });
