// What the compile of a query decides about its disjunctions and member comparisons before any of its sources is
// registered: whether a disjunction is two conditions or a value's default, whether "not (m == r)" over a
// multi-valued member means that no value of m equals r, and which tests of a member kept as values in a table of
// their own are an existence test over that table. The writing reads this record and decides none of it again.
#include "ast.hpp"
#include "catalog.hpp"
#include "catalog_fixture.hpp"
#include "compiler.hpp"
#include "plan_passes.hpp"
#include "query_trees.hpp"

#include <gtest/gtest.h>

#include <string>

using namespace sovra;

namespace {

struct Model {
	Catalog catalog;
	Model() {
		catalog_fixture::AddPeopleAndCompanies(catalog, {"Person.nick", "Person.tag"});
	}
};

using query_trees::Root;

struct MeaningCase {
	const char *name;
	std::string tree;
	std::string decided;
	// What the SQL then holds: how many defaults (COALESCE), existence tests over the values' table, and
	// negated ones among them (a missing value, or no value equal).
	size_t defaults = 0;
	size_t value_tests = 0;
	size_t negated_value_tests = 0;
	std::string written = {};  // a part the SQL holds besides
};

size_t Occurrences(const std::string &text, const std::string &part) {
	size_t n = 0;
	for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) {
		n++;
	}
	return n;
}

class ExpressionMeanings : public ::testing::TestWithParam<MeaningCase> {};

TEST_P(ExpressionMeanings, AreDecidedBeforeTheSources) {
	const MeaningCase &c = GetParam();
	Model m;
	AstNodePtr root = ReadTree(c.tree);
	EXPECT_EQ(plan::PrintExpressionMeanings(*root, m.catalog.Snapshot(), CompileOptions()), c.decided);
	// The compile writes what was decided.
	std::string sql = CompileQuery(c.tree, m.catalog.Snapshot(), CompileOptions()).sql;
	EXPECT_EQ(Occurrences(sql, "COALESCE("), c.defaults) << sql;
	EXPECT_EQ(Occurrences(sql, "EXISTS (SELECT 1 FROM \"person_tag\""), c.value_tests) << sql;
	EXPECT_EQ(Occurrences(sql, "NOT(EXISTS (SELECT 1 FROM \"person_tag\""), c.negated_value_tests) << sql;
	EXPECT_NE(sql.find(c.written), std::string::npos) << sql;
}

const std::string PERSON = "[0,p,Person]";
const std::string NAME = "[1,name,p]";
const std::string ANN = "[2,%3D%3D,,[1,name,p][5,,'ann']]";
const std::string OVER_40 = "[2,%3E,,[1,age,p][5,,40]]";
const std::string NICK_OR_NAME = "[4,%7C,,[1,nick,p][1,name,p]]";
const std::string NICK_OR_NAME_DUMP = "[4,|,,[1,nick,p][1,name,p]]";
// "not (<l> == <r>)" as the language writes it: l differs from r, or l is missing.
std::string NotEqual(const std::string &l, const std::string &r) {
	return "[4,%7C,,[2,%21%3D,,[1," + l + ",p]" + r + "][6,NOT,,[8,,,[1," + l + ",p]]]]";
}
std::string NotEqualDump(const std::string &l, const std::string &r) {
	return "[4,|,,[2,!=,,[1," + l + ",p]" + r + "][6,NOT,,[8,,,[1," + l + ",p]]]]";
}

INSTANTIATE_TEST_SUITE_P(
    Queries, ExpressionMeanings,
    ::testing::Values(
        // Two conditions, among the filters and as a projection.
        MeaningCase {"conditions_among_the_filters",
                     Root(NAME, "[4,%7C,,[3,%26,,[5,,True][5,,True]]" + OVER_40 + "]", PERSON),
                     "or [4,|,,[3,&,,[5,,True][5,,True]][2,>,,[1,age,p][5,,40]]]\n"},
        MeaningCase {"conditions_as_a_projection",
                     Root("[7,flag,,[4,%7C,,[2,%3E,,[1,age,p][5,,40]]" + ANN + "]]", "", PERSON),
                     "or [4,|,,[2,>,,[1,age,p][5,,40]][2,==,,[1,name,p][5,,'ann']]]\n"},
        // Two values: a value's default where it stands as a value (a projection, a comparison's operand, a
        // function's argument), two conditions where it stands as one (a filter, a negation's operand).
        MeaningCase {"values_as_a_projection", Root("[7,shown,," + NICK_OR_NAME + "]", "", PERSON),
                     "default " + NICK_OR_NAME_DUMP + "\n", 1},
        MeaningCase {"values_compared_among_the_filters",
                     Root(NAME, "[2,%3D%3D,," + NICK_OR_NAME + "[5,,'ann']]", PERSON),
                     "default " + NICK_OR_NAME_DUMP + "\n", 1},
        MeaningCase {"values_as_an_argument", Root("[7,n,,[6,length,," + NICK_OR_NAME + "]]", "", PERSON),
                     "default " + NICK_OR_NAME_DUMP + "\n", 1},
        MeaningCase {"values_among_the_filters", Root(NAME, NICK_OR_NAME, PERSON), "or " + NICK_OR_NAME_DUMP + "\n"},
        MeaningCase {"values_under_a_negation", Root("[7,x,,[6,NOT,," + NICK_OR_NAME + "]]", "", PERSON),
                     "or " + NICK_OR_NAME_DUMP + "\n"},
        MeaningCase {"default_inside_a_condition",
                     Root(NAME, "[4,%7C,,[2,%3D%3D,," + NICK_OR_NAME + "[5,,'x']]" + ANN + "]", PERSON),
                     "or [4,|,,[2,==,," + NICK_OR_NAME_DUMP + "[5,,'x']][2,==,,[1,name,p][5,,'ann']]]\n"
                     "default " + NICK_OR_NAME_DUMP + "\n",
                     1},
        // A member kept as values: compared with a value or null, or tested for presence, an existence test
        // over the values' table, among the filters or as a projection.
        MeaningCase {"a_value_equal", Root(NAME, "[2,%3D%3D,,[1,tag,p][5,,'red']]", PERSON),
                     "value test [2,==,,[1,tag,p][5,,'red']] over person_tag\n", 0, 1},
        MeaningCase {"no_value", Root(NAME, "[2,%3D%3D,,[1,tag,p][5,,null]]", PERSON),
                     "value test [2,==,,[1,tag,p][5,,null]] over person_tag\n", 0, 1, 1},
        MeaningCase {"some_value", Root("[7,tagged,,[2,%21%3D,,[1,tag,p][5,,null]]]", "[8,,,[1,tag,p]]", PERSON),
                     "value test [2,!=,,[1,tag,p][5,,null]] over person_tag\n"
                     "value test [8,,,[1,tag,p]] over person_tag\n",
                     0, 2},
        // A value other than null compared as different is a plain comparison of the member's value.
        MeaningCase {"a_value_different", Root(NAME, "[2,%21%3D,,[1,tag,p][5,,'red']]", PERSON), ""},
        // "not (p.tag == 'red')": no value of the member equals it.
        MeaningCase {"no_value_equal", Root(NAME, NotEqual("tag", "[5,,'red']"), PERSON),
                     "no value equals " + NotEqualDump("tag", "[5,,'red']") + "\nvalue test " +
                         NotEqualDump("tag", "[5,,'red']") + " over person_tag\n",
                     0, 1, 1},
        // Over a bridge to other entities the same, an existence test over the bridge's rows.
        MeaningCase {"no_one_known_equal",
                     Root("[1,name,p][7,other,,[1,name,q]]", NotEqual("knows", "[0,q,Person]"),
                          PERSON + "[0,q,Person]"),
                     "no value equals " + NotEqualDump("knows", "[0,q,Person]") + "\n", 0, 0, 0,
                     "NOT(EXISTS (SELECT 1 FROM \"knows\""},
        // "not (m == null)": m has a value, whatever it is kept in; the presence test alone is written.
        MeaningCase {"has_a_value_kept_as_values", Root(NAME, NotEqual("tag", "[5,,null]"), PERSON),
                     "has value " + NotEqualDump("tag", "[5,,null]") + "\nvalue test [8,,,[1,tag,p]] over person_tag\n",
                     0, 1, 0, "WHERE EXISTS (SELECT 1 FROM \"person_tag\" WHERE"},
        MeaningCase {"has_a_value_a_property", Root(NAME, NotEqual("age", "[5,,null]"), PERSON),
                     "has value " + NotEqualDump("age", "[5,,null]") + "\n", 0, 0, 0, "WHERE (\"age\" IS NOT NULL)"},
        MeaningCase {"has_a_value_over_a_bridge", Root(NAME, NotEqual("knows", "[5,,null]"), PERSON),
                     "has value " + NotEqualDump("knows", "[5,,null]") + "\n", 0, 0, 0,
                     "WHERE EXISTS (SELECT 1 FROM \"knows\" WHERE \"knows\".\"src\" = \"p\".\"id\" AND \"knows\".\"tgt\" IS NOT NULL)"},
        // A property or a key column holds one value: "differs, or is missing".
        MeaningCase {"single_valued_property", Root(NAME, NotEqual("name", "[5,,'ann']"), PERSON),
                     "or " + NotEqualDump("name", "[5,,'ann']") + "\n"},
        MeaningCase {"single_valued_key",
                     Root("[1,name,p][7,t,,[1,title,c]]", NotEqual("employer", "[0,c,Company]"),
                          PERSON + "[0,c,Company]"),
                     "or " + NotEqualDump("employer", "[0,c,Company]") + "\n"},
        // The embedded query's own expressions are decided by its own compile.
        MeaningCase {"inside_an_embedded_query",
                     Root(NAME,
                          "[2,in,,[1,name,p][9,,,[10,,,[7,n,,[4,%7C,,[1,nick,q][1,name,q]]]]"
                          "[11,,,[2,%3D%3D,,[1,tag,q][5,,'red']]][12,,,][13,,,[0,q,Person]][15,,,]]]",
                          PERSON),
                     "", 1, 1}),
    [](const ::testing::TestParamInfo<MeaningCase> &info) { return std::string(info.param.name); });

} // namespace
