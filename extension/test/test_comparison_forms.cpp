// The form each comparison and membership test of a query is written in, decided by its compile before any of
// its sources is registered: a member's own rows tested, a creation's fields, the join of a key column, a key of
// several fields compared field by field, an existence test over a member's values, a null test, a membership
// in a list, a query or a list value, or the operator itself. The writing prints the decided form.
#include "ast.hpp"
#include "catalog.hpp"
#include "catalog_fixture.hpp"
#include "compiler.hpp"
#include "plan_passes.hpp"
#include "query_trees.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

using namespace sovra;

namespace {

struct Model {
	Catalog catalog;
	Model() {
		catalog_fixture::AddPeopleAndCompanies(catalog, {"Slot", "Person.nick", "Slot.label", "Person.tag"});
		catalog.RegisterConcept("Dock", "dock", "site,number", "");
		catalog.RegisterConcept("Berth", "berth", "site,number", "Dock");
	}
};

using query_trees::Root;

struct FormCase {
	const char *name;
	std::string tree;
	std::string decided;               // the printed forms, in the order of the tree
	std::vector<std::string> written;  // what the SQL then holds
	std::vector<std::string> not_written = {};
};

class ComparisonForms : public ::testing::TestWithParam<FormCase> {};

TEST_P(ComparisonForms, AreDecidedBeforeTheSources) {
	const FormCase &c = GetParam();
	Model m;
	CompileOptions options;
	// The slot's fields: a text and a number, whose texts read back as the values they are.
	options.column_type = [](const std::string &table, const std::string &column) {
		static const std::map<std::string, std::string> types = {{"slot.site", "VARCHAR"}, {"slot.number", "BIGINT"}};
		auto found = types.find(table + "." + column);
		return found == types.end() ? std::string() : found->second;
	};
	AstNodePtr root = ReadTree(c.tree);
	EXPECT_EQ(plan::PrintComparisonForms(*root, m.catalog.Snapshot(), options), c.decided);
	std::string sql = CompileQuery(c.tree, m.catalog.Snapshot(), options).sql;
	for (auto &part : c.written) {
		EXPECT_NE(sql.find(part), std::string::npos) << part << "\n" << sql;
	}
	for (auto &part : c.not_written) {
		EXPECT_EQ(sql.find(part), std::string::npos) << part << "\n" << sql;
	}
}

const std::string PERSON = "[0,p,Person]";
const std::string NAME = "[1,name,p]";
const std::string SLOTS = "[0,s,Slot][0,t,Slot]";
const std::string SUBQUERY = "[9,,,[10,,,[1,name,q]][11,,,][12,,,][13,,,[0,q,Person]][15,,,]]";
const std::string SUBQUERY_DUMP = "[9,,,[10,,,[1,name,q]][11,,][12,,][13,,,[0,q,Person]][15,,]]";

INSTANTIATE_TEST_SUITE_P(
    Queries, ComparisonForms,
    ::testing::Values(
        // Values compared by their operator, among the filters or as a projection.
        FormCase {"an_operator", Root(NAME, "[2,%3E,,[1,age,p][5,,40]]", PERSON),
                  "operator [2,>,,[1,age,p][5,,40]]\n", {"\"age\" > 40"}},
        FormCase {"an_operator_as_a_value", Root("[7,older,,[2,%3E%3D,,[1,age,p][5,,40]]]", "", PERSON),
                  "operator [2,>=,,[1,age,p][5,,40]]\n", {"\"age\" >= 40"}},
        // Against the null constant: a null test, on either side; two of them a constant.
        FormCase {"a_missing_value", Root(NAME, "[2,%3D%3D,,[1,nick,p][5,,null]]", PERSON),
                  "null test [2,==,,[1,nick,p][5,,null]]\n", {"\"nick\" IS NULL"}, {"= NULL"}},
        FormCase {"a_present_value_null_on_the_left", Root(NAME, "[2,%21%3D,,[5,,null][1,nick,p]]", PERSON),
                  "null test [2,!=,,[5,,null][1,nick,p]]\n", {"\"nick\" IS NOT NULL"}, {"<> NULL"}},
        // A member over a bridge against null: whether the member has rows of its own, wherever it stands.
        FormCase {"no_one_known", Root(NAME, "[2,%3D%3D,,[1,knows,p][5,,null]]", PERSON),
                  "member presence [2,==,,[1,knows,p][5,,null]]\n", {"NOT(EXISTS (SELECT 1 FROM \"knows\""},
                  {"JOIN \"knows\""}},
        FormCase {"someone_known_as_a_value", Root("[7,social,,[2,%21%3D,,[1,knows,p][5,,null]]]", "", PERSON),
                  "member presence [2,!=,,[1,knows,p][5,,null]]\n", {"EXISTS (SELECT 1 FROM \"knows\""},
                  {"NOT(EXISTS", "JOIN \"knows\""}},
        // A member kept as values: an existence test over its values' table.
        FormCase {"a_value_kept_as_values", Root(NAME, "[2,%3D%3D,,[1,tag,p][5,,%27red%27]]", PERSON),
                  "value test [2,==,,[1,tag,p][5,,'red']]\n",
                  {"EXISTS (SELECT 1 FROM \"person_tag\"", "= 'red'"}, {"JOIN \"person_tag\""}},
        // A variable against a creation: the creation's fields hold on it, the creation on either side.
        FormCase {"a_creations_fields",
                  Root(NAME, "[2,%3D%3D,,[0,p,Person][25,Person,,[7,name,,[5,,%27ann%27]][7,nick,,[5,,null]]]]", PERSON),
                  "entity fields [2,==,,[0,p,Person][25,Person,,[7,name,,[5,,'ann']][7,nick,,[5,,null]]]]\n",
                  {"\"p\".\"name\" = 'ann' AND \"p\".\"nick\" IS NULL"}},
        FormCase {"a_creations_fields_on_the_left",
                  Root(NAME, "[2,%3D%3D,,[25,Person,,[7,name,,[5,,%27ann%27]]][0,p,Person]]", PERSON),
                  "entity fields swapped [2,==,,[25,Person,,[7,name,,[5,,'ann']]][0,p,Person]]\n", {"\"name\" = 'ann'"}},
        // A key column against a variable of its target, a filter of its own: the join of the call.
        FormCase {"the_join_of_a_key_column",
                  Root("[1,title,c]", "[2,%3D%3D,,[1,employer,p][0,c,Company]]", PERSON + "[0,c,Company]"),
                  "equality join [2,==,,[1,employer,p][0,c,Company]]\n", {"\"p\".\"employer_id\" = \"c\".\"id\""}},
        // The same comparison as a value is the operator over the key.
        FormCase {"a_key_column_compared_as_a_value",
                  Root("[7,works,,[2,%3D%3D,,[1,employer,p][0,c,Company]]]", "", PERSON + "[0,c,Company]"),
                  "operator [2,==,,[1,employer,p][0,c,Company]]\n", {"\"employer_id\" = \"c\".\"id\""}},
        // A key of several fields against a text of as many parts: the fields one by one, the column on
        // either side.
        FormCase {"a_key_of_several_fields", Root("[1,label,s]", "[2,%3D%3D,,[1,id,s][5,,%27north_7%27]]", "[0,s,Slot]"),
                  "key fields [2,==,,[1,id,s][5,,'north_7']]\n",
                  {"\"site\" = 'north'", "\"number\" = TRY_CAST('7' AS BIGINT)"}, {"'north_7'"}},
        FormCase {"a_key_of_several_fields_on_the_right",
                  Root("[1,label,s]", "[2,%3D%3D,,[5,,%27north_7%27][1,id,s]]", "[0,s,Slot]"),
                  "key fields swapped [2,==,,[5,,'north_7'][1,id,s]]\n",
                  {"\"site\" = 'north'", "\"number\" = TRY_CAST('7' AS BIGINT)"}, {"'north_7'"}},
        // A text that is no rendering of the key's parts is compared with the key.
        FormCase {"a_text_of_other_parts", Root("[1,label,s]", "[2,%3D%3D,,[1,id,s][5,,%27north%27]]", "[0,s,Slot]"),
                  "operator [2,==,,[1,id,s][5,,'north']]\n", {"'north'"}, {"TRY_CAST", "\"site\" = "}},
        // Away from the top-level filters the key is compared whole.
        FormCase {"a_key_of_several_fields_as_a_value",
                  Root("[7,here,,[2,%3D%3D,,[1,id,s][5,,%27north_7%27]]]", "", "[0,s,Slot]"),
                  "operator [2,==,,[1,id,s][5,,'north_7']]\n", {"'north_7'"}, {"TRY_CAST"}},
        // Two variables identified by the same fields: the fields pairwise.
        FormCase {"two_keys_of_several_fields", Root("[1,label,s][7,other,,[1,label,t]]", "[2,%3D%3D,,[0,s,Slot][0,t,Slot]]", SLOTS),
                  "key fields paired [2,==,,[0,s,Slot][0,t,Slot]]\n",
                  {"\"s\".\"site\" = \"t\".\"site\"", "\"s\".\"number\" = \"t\".\"number\""}},
        // A concept whose rows are a union of its own table and its subtype's, and that subtype: one hierarchy.
        FormCase {"a_key_and_its_subtypes", Root("[1,site,d]", "[2,%3D%3D,,[0,d,Dock][0,b,Berth]]", "[0,d,Dock][0,b,Berth]"),
                  "key fields paired [2,==,,[0,d,Dock][0,b,Berth]]\n",
                  {"\"d\".\"site\" = \"b\".\"site\"", "\"d\".\"number\" = \"b\".\"number\""}},
        // Two hierarchies identified by fields of the same names are compared by their keys.
        FormCase {"keys_of_two_hierarchies", Root("[1,label,s]", "[2,%3D%3D,,[0,s,Slot][0,d,Dock]]", "[0,s,Slot][0,d,Dock]"),
                  "operator [2,==,,[0,s,Slot][0,d,Dock]]\n", {}, {"\"s\".\"site\" = \"d\".\"site\""}},
        // Memberships: in a list (an empty one is a constant), in a query, in a list value.
        FormCase {"in_a_list", Root(NAME, "[2,in,,[1,name,p][26,,,[5,,%27ann%27][5,,%27bo%27]]]", PERSON),
                  "in list [2,in,,[1,name,p][26,,,[5,,'ann'][5,,'bo']]]\n", {"\"name\" IN ('ann', 'bo')"}},
        FormCase {"not_in_an_empty_list", Root(NAME, "[2,not%20in,,[1,name,p][26,,,]]", PERSON),
                  "in list [2,not in,,[1,name,p][26,,]]\n", {"WHERE TRUE"}, {"NOT IN"}},
        FormCase {"in_a_query", Root(NAME, "[2,in,,[1,nick,p]" + SUBQUERY + "]", PERSON),
                  "in query [2,in,,[1,nick,p]" + SUBQUERY_DUMP + "]\n", {"\"nick\" IN (SELECT"}, {"\"__in\""}},
        // Not among a query's values: a missing value among them excludes nothing.
        FormCase {"not_in_a_query", Root(NAME, "[2,not%20in,,[1,nick,p]" + SUBQUERY + "]", PERSON),
                  "in query values [2,not in,,[1,nick,p]" + SUBQUERY_DUMP + "]\n",
                  {"NOT IN (SELECT \"__in\".\"v\" FROM (", "WHERE \"__in\".\"v\" IS NOT NULL)"}},
        // Under a negation, "x in <query>" reads the query's values that are not null too.
        FormCase {"in_a_query_under_a_negation", Root(NAME, "[6,NOT,,[2,in,,[1,nick,p]" + SUBQUERY + "]]", PERSON),
                  "in query values [2,in,,[1,nick,p]" + SUBQUERY_DUMP + "]\n",
                  {"NOT((\"p\".\"nick\" IN (SELECT \"__in\".\"v\" FROM (", "WHERE \"__in\".\"v\" IS NOT NULL)"}},
        FormCase {"in_a_list_value", Root(NAME, "[2,in,,[5,,%27ann%27][6,list_value,,[1,name,p][1,nick,p]]]", PERSON),
                  "in value [2,in,,[5,,'ann'][6,list_value,,[1,name,p][1,nick,p]]]\n", {"list_contains("}},
        // The embedded query's own comparisons are decided by its own compile; a comparison in a disjunction's arm
        // by the query's.
        FormCase {"inside_an_embedded_query",
                  Root(NAME,
                       "[2,in,,[1,name,p][9,,,[10,,,[1,name,q]][11,,,[2,%3D%3D,,[1,nick,q][5,,null]]][12,,,][13,,,"
                       "[0,q,Person]][15,,,]]]",
                       PERSON),
                  "in query [2,in,,[1,name,p][9,,,[10,,,[1,name,q]][11,,,[2,==,,[1,nick,q][5,,null]]][12,,][13,,,"
                  "[0,q,Person]][15,,]]]\n",
                  {"\"nick\" IS NULL"}},
        FormCase {"in_a_disjunctions_arm",
                  Root(NAME, "[4,%7C,,[2,%3E,,[1,age,p][5,,40]][2,%3D%3D,,[1,nick,p][5,,null]]]", PERSON),
                  "operator [2,>,,[1,age,p][5,,40]]\nnull test [2,==,,[1,nick,p][5,,null]]\n",
                  {"\"age\" > 40", "\"nick\" IS NULL"}}),
    [](const ::testing::TestParamInfo<FormCase> &info) { return std::string(info.param.name); });

} // namespace
