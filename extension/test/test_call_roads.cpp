// How a query's relationship and weighted calls standing as its own conditions are written, decided before
// any of its sources is registered: a join of the relationship, a bridge joined with its pairs required, the
// optional end's table joined on its key, or a test of the pair; and which value and index variables a
// weighted call binds to its bridge's columns. And the types of the identity fields a lookup of a composite
// key compares one by one, read before the writing, which asks the database nothing.
#include "ast.hpp"
#include "catalog.hpp"
#include "catalog_fixture.hpp"
#include "compiler.hpp"
#include "plan_passes.hpp"
#include "decided_cases.hpp"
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
		catalog_fixture::Add(catalog, {"Person", "Company", "Slot", "Person.name", "Company.title", "Slot.label",
		                               "Person.knows", "Person.employer", "Company.staff", "Person.sells"});
	}
};

using query_trees::Root;

struct RoadCase {
	const char *name;
	std::string tree;
	std::string decided;                 // the call's line of the decision ("" for a call of an inner query)
	std::vector<std::string> written;    // in the compiled SQL
	std::vector<std::string> not_written;
};

class CallRoads : public ::testing::TestWithParam<RoadCase> {};

TEST_P(CallRoads, AreDecidedOnThePlanAndWrittenAsDecided) {
	Model m;
	const RoadCase &c = GetParam();
	decided_cases::ExpectDecidedAndWritten(m.catalog, c.tree, c.decided, "call ", c.written, c.not_written);
}

const char PQ[] = "[0,p,Person][0,q,Person]";
const char P_OPTIONAL_Q[] = "[0,p,Person][0,q,Person[5,optional,true]]";

INSTANTIATE_TEST_SUITE_P(
    Queries, CallRoads,
    ::testing::Values(
        // Between two required variables: the relationship's join.
        RoadCase {"join", Root("[1,name,q]", "[14,knows,p,[5,,q]]", PQ), "call [14,knows,p,[5,,q]] join",
                  {"JOIN \"knows\""}, {"EXISTS", "LEFT JOIN"}},
        // Its own optional mark, to an optional target: the relationship's join, optional as the call says.
        RoadCase {"join_marked_optional", Root("[1,name,q]", "[14,knows,p,[5,,q][5,optional,true]]", P_OPTIONAL_Q),
                  "call [14,knows,p,[5,,q][5,optional,true]] join",
                  {"LEFT JOIN (\"knows\" AS \"jt1\" INNER JOIN \"person\" AS \"q\""}, {"EXISTS"}},
        // The target an optional variable, the pair required: the bridge joins the person's rows, the
        // acquaintance is LEFT JOINed to the bridge.
        RoadCase {"bridge_to_an_optional_target", Root("[1,name,q]", "[14,knows,p,[5,,q]]", P_OPTIONAL_Q),
                  "call [14,knows,p,[5,,q]] bridge, optional target",
                  {"\"knows\" AS \"jt1\"", "LEFT JOIN \"person\" AS \"q\" ON \"jt1\".\"tgt\" = \"q\".\"id\""},
                  {"EXISTS", "LEFT JOIN \"knows\""}},
        // The source the optional one: the bridge's pairs are still required, the source is LEFT JOINed to them
        // on its key (never ON TRUE with the key in WHERE).
        RoadCase {"bridge_from_an_optional_source",
                  Root("[1,name,q]", "[14,knows,p,[5,,q]]", "[0,q,Person][0,p,Person[5,optional,true]]"),
                  "call [14,knows,p,[5,,q]] bridge, optional source",
                  {"\"knows\" AS \"jt1\" LEFT JOIN \"person\" AS \"p\" ON \"jt1\".\"src\" = \"p\".\"id\"",
                   "WHERE \"jt1\".\"tgt\" = \"q\".\"id\""},
                  {"EXISTS", "LEFT JOIN \"knows\"", "ON TRUE"}},
        // Both ends optional: the bridge's rows are required, each end is LEFT JOINed to them on its key.
        RoadCase {"bridge_between_optional_ends",
                  Root("[1,name,q]", "[14,knows,p,[5,,q]]",
                       "[0,q,Person[5,optional,true]][0,p,Person[5,optional,true]]"),
                  "call [14,knows,p,[5,,q]] bridge, optional ends",
                  {"FROM \"knows\" AS \"jt1\" LEFT JOIN \"person\" AS \"q\" ON \"jt1\".\"tgt\" = \"q\".\"id\"",
                   "LEFT JOIN \"person\" AS \"p\" ON \"jt1\".\"src\" = \"p\".\"id\""},
                  {"EXISTS", "LEFT JOIN \"knows\"", "ON TRUE", "WHERE"}},
        // A key column to an optional end: that end's table alone, LEFT JOINed on the key.
        RoadCase {"key_to_an_optional_end",
                  Root("[1,title,c]", "[14,employer,p,[5,,c]]", "[0,p,Person][0,c,Company[5,optional,true]]"),
                  "call [14,employer,p,[5,,c]] key, optional end",
                  {"LEFT JOIN \"company\" AS \"c\" ON \"p\".\"employer_id\" = \"c\".\"id\""}, {"EXISTS"}},
        // The key column on the target's side, its source optional.
        RoadCase {"reverse_key_from_an_optional_source",
                  Root("[1,name,p]", "[14,staff,c,[5,,p]]", "[0,p,Person][0,c,Company[5,optional,true]]"),
                  "call [14,staff,c,[5,,p]] key, optional end", {"LEFT JOIN \"company\" AS \"c\""}, {"EXISTS"}},
        // In a disjunction the call is no condition of the query's own: a test of the pair.
        RoadCase {"a_test_in_a_disjunction",
                  Root("[1,name,p][1,name,q]", "[4,,,[14,knows,p,[5,,q]][2,%3D%3D,,[1,name,q][5,,%27x%27]]]", PQ), "",
                  {"(EXISTS (SELECT 1 FROM \"knows\" WHERE \"knows\".\"src\" = \"p\".\"id\" AND \"knows\".\"tgt\" = "
                   "\"q\".\"id\") OR"},
                  {"JOIN \"knows\""}},
        // The source read in that arm alone is the arm's own variable: the bridge to the enclosing target joins
        // the arm's rows, not a second test nested in its test.
        RoadCase {"bridge_inside_a_disjunction_arm",
                  Root("[1,name,q]", "[4,,,[14,knows,p,[5,,q]][2,%3D%3D,,[1,name,q][5,,%27x%27]]]", PQ), "",
                  {"EXISTS (SELECT 1 FROM \"person\" AS \"p\" CROSS JOIN \"knows\" AS \"jt1\" WHERE \"jt1\".\"src\" = "
                   "\"p\".\"id\" AND \"jt1\".\"tgt\" = \"q\".\"id\")"},
                  {"SELECT 1 FROM \"knows\""}},
        // A weighted call introducing its value and index variables binds them to the bridge's columns.
        RoadCase {"weighted_binding_value_and_index",
                  Root("[1,name,p][0,w,Primitive][0,t,Primitive]", "[27,sells,p,[5,,q][0,w,Primitive][0,t,Primitive]]", PQ),
                  "call [27,sells,p,[5,,q][0,w,Primitive][0,t,Primitive]] bridge binds w binds t",
                  {"\"jt1\".\"price\" AS \"w\"", "\"jt1\".\"day\" AS \"t\""}, {"EXISTS"}},
        // Its value given: the bridge joins the rows, its value column compared with it.
        RoadCase {"weighted_comparing_its_value",
                  Root("[1,name,p][0,t,Primitive]", "[27,sells,p,[5,,q][5,,2.5][0,t,Primitive]]", PQ),
                  "call [27,sells,p,[5,,q][5,,2.5][0,t,Primitive]] bridge binds t", {"\"jt1\".\"price\" = 2.5"},
                  {"EXISTS"}},
        // In an aggregate's filter, a value variable named nowhere else asks for the pair, whatever its value:
        // the test compares the index alone.
        RoadCase {"weighted_value_named_nowhere_else",
                  Root("[1,name,p]",
                       "[2,%3E,,[6,count,,[0,q,Person][11,,,[27,sells,p,[5,,q][0,x,Primitive][5,,1]]]][5,,1]]",
                       "[0,p,Person]"),
                  "",
                  {"FILTER (WHERE EXISTS (SELECT 1 FROM \"sale\" WHERE \"sale\".\"src\" = \"p\".\"id\" AND "
                   "\"sale\".\"tgt\" = \"q\".\"id\" AND \"sale\".\"day\" = 1))"},
                  {"\"price\""}},
        // The same variable as value and index: bound once, by the value, and the index compared with it.
        RoadCase {"weighted_naming_one_variable_twice",
                  Root("[1,name,p][0,w,Primitive]", "[27,sells,p,[5,,q][0,w,Primitive][0,w,Primitive]]", PQ),
                  "call [27,sells,p,[5,,q][0,w,Primitive][0,w,Primitive]] bridge binds w",
                  {"\"jt1\".\"day\" = \"jt1\".\"price\""}, {"EXISTS"}},
        // Under a negation of its own variable, its value and index given: a test of the pair.
        RoadCase {"weighted_under_a_negation",
                  Root("[1,name,p]", "[6,NOT,,[27,sells,p,[5,,q][5,,2.5][5,,1]]]", PQ), "",
                  {"WHERE EXISTS (SELECT 1 FROM \"sale\" WHERE \"sale\".\"src\" = \"p\".\"id\" AND \"sale\".\"tgt\" = "
                   "\"q\".\"id\" AND \"sale\".\"price\" = 2.5 AND \"sale\".\"day\" = 1)"},
                  {"JOIN \"sale\""}},
        // A negation binding a variable of its own: inside its test, the bridge to the enclosing person joins
        // the test's rows.
        RoadCase {"bridge_inside_a_negation_of_its_own_variable",
                  Root("[1,name,p]", "[6,NOT,,[3,%26,,[14,knows,p,[5,,k]][2,%3D%3D,,[1,name,k][5,,%27bob%27]]]]",
                       "[0,p,Person][0,k,Person]"),
                  "", {"NOT(EXISTS (SELECT 1 FROM \"person\" AS \"k\""}, {"EXISTS (SELECT 1 FROM \"knows\""}},
        // An aggregate whose filters' call binds the value it counts by: the bridge joins the aggregate's own
        // rows, its value read there.
        RoadCase {"weighted_binding_for_an_aggregates_own_rows",
                  Root("[1,name,p]",
                       "[2,%3E,,[6,count,,[0,q,Person][11,,,[27,sells,p,[5,,q][0,x,Primitive][5,,1]]"
                       "[2,%3E,,[0,x,Primitive][5,,4]]]][5,,0]]",
                       "[0,p,Person]"),
                  "", {"CROSS JOIN \"sale\" AS \"jt1_per1\" WHERE \"jt1_per1\".\"src\" = \"p_per1\".\"id\"",
                       "FILTER (WHERE (\"jt1_per1\".\"price\" > 4))"},
                  {"FROM \"sale\" WHERE"}},
        // No acquaintance: a count compared with zero is an existence test over the count's own variable, and
        // the bridge to the enclosing person joins the test's rows.
        RoadCase {"bridge_inside_an_existence_test",
                  Root("[1,name,p]", "[2,%3D%3D,,[6,count,,[0,q,Person][11,,,[14,knows,p,[5,,q]]]][5,,0]]",
                       "[0,p,Person][0,q,Person]"),
                  "", {"NOT EXISTS (SELECT 1 FROM \"person\" AS \"q\" CROSS JOIN \"knows\" AS \"jt1\""},
                  {"FROM \"knows\" WHERE"}},
        // Standing for a value, an item of the projection: a test of the pair, decided with the query's own
        // calls.
        RoadCase {"a_test_in_a_projection", Root("[1,name,p][14,knows,p,[5,,q]]", "", PQ),
                  "tested [14,knows,p,[5,,q]]",
                  {"EXISTS (SELECT 1 FROM \"knows\" WHERE \"knows\".\"src\" = \"p\".\"id\" AND \"knows\".\"tgt\" = "
                   "\"q\".\"id\")"},
                  {"JOIN \"knows\""}},
        // A weighted call in a projection, its value given: the pair tested with its value compared.
        RoadCase {"a_weighted_test_in_a_projection", Root("[1,name,p][27,sells,p,[5,,q][5,,2.5][5,,1]]", "", PQ),
                  "tested [27,sells,p,[5,,q][5,,2.5][5,,1]] its value compared",
                  {"EXISTS (SELECT 1 FROM \"sale\" WHERE \"sale\".\"src\" = \"p\".\"id\" AND \"sale\".\"tgt\" = "
                   "\"q\".\"id\" AND \"sale\".\"price\" = 2.5 AND \"sale\".\"day\" = 1)"},
                  {"JOIN \"sale\""}},
        // In an aggregate's filter, its value a variable named nowhere else: the pair asked for whatever its
        // value, its index compared.
        RoadCase {"a_weighted_test_in_an_aggregates_filter",
                  Root("[1,name,p]",
                       "[2,%3E,,[6,count,,[0,q,Person][11,,,[27,sells,p,[5,,q][0,x,Primitive][5,,1]]]][5,,1]]",
                       "[0,p,Person]"),
                  "tested [27,sells,p,[5,,q][0,x,Primitive][5,,1]] whatever its value",
                  {"FILTER (WHERE EXISTS (SELECT 1 FROM \"sale\" WHERE \"sale\".\"src\" = \"p\".\"id\" AND "
                   "\"sale\".\"tgt\" = \"q\".\"id\" AND \"sale\".\"day\" = 1))"},
                  {"\"price\""}},
        // A relationship call in an aggregate's filter.
        RoadCase {"a_test_in_an_aggregates_filter",
                  Root("[1,name,p][6,count,,[0,q,Person][11,,,[14,knows,p,[5,,q]]]]", "", "[0,p,Person]", "[0,p,Person]"),
                  "tested [14,knows,p,[5,,q]]",
                  {"FILTER (WHERE EXISTS (SELECT 1 FROM \"knows\" WHERE \"knows\".\"src\" = \"p\".\"id\" AND "
                   "\"knows\".\"tgt\" = \"q\".\"id\"))"},
                  {"JOIN \"knows\""}},
        // In an aggregate's filters, joining an optional variable nothing else names: the bridge joins inside the
        // variable's own rows, its other end in that join's condition, never a test of the pair there.
        RoadCase {"a_call_joining_an_aggregates_own_optional_variable",
                  Root("[1,name,p]",
                       "[2,%3E,,[6,count,,[0,k,Person][11,,,[2,%3D%3D,,[1,name,k][1,name,p]][14,knows,k,[5,,z]]"
                       "[2,%3D%3D,,[1,name,z][5,,'x']]]][5,,0]]",
                       "[0,p,Person][0,k,Person][0,z,Person[5,optional,true]]"),
                  "call [14,knows,k,[5,,z]] bridge in the optional end's join",
                  {"LEFT JOIN (\"knows\" AS \"jt1\" INNER JOIN \"person\" AS \"z\" ON \"jt1\".\"tgt\" = \"z\".\"id\") "
                   "ON \"jt1\".\"src\" = \"k\".\"id\" AND (\"z\".\"name\" = 'x')"},
                  {"EXISTS"}},
        // The condition of a filtered value (a case's arm: the value where it holds, else nothing).
        RoadCase {"a_test_in_a_filtered_values_case",
                  Root("[1,name,p][6,count,,[6,,,[0,q,Person][11,,,[14,knows,p,[5,,q]]]]]", "", PQ, "[0,p,Person]"),
                  "tested [14,knows,p,[5,,q]]",
                  {"count(CASE WHEN EXISTS (SELECT 1 FROM \"knows\" WHERE \"knows\".\"src\" = \"p_per1\".\"id\" AND "
                   "\"knows\".\"tgt\" = \"q_per1\".\"id\") THEN \"q_per1\".\"id\" ELSE NULL END)"}, {"JOIN \"knows\""}},
        // An arm of a disjunction standing in a projection.
        RoadCase {"a_test_in_a_projected_disjunctions_arm",
                  Root("[1,name,p][4,,,[14,knows,p,[5,,q]][2,%3D%3D,,[1,name,q][5,,%27x%27]]]", "", PQ),
                  "tested [14,knows,p,[5,,q]]",
                  {"(EXISTS (SELECT 1 FROM \"knows\" WHERE \"knows\".\"src\" = \"p\".\"id\" AND \"knows\".\"tgt\" = "
                   "\"q\".\"id\") OR"},
                  {"JOIN \"knows\""}},
        // A value variable a negation's weighted call introduces is bound inside its test.
        RoadCase {"weighted_binding_inside_a_negation",
                  Root("[1,name,p]",
                       "[6,NOT,,[3,%26,,[27,sells,p,[5,,q][0,x,Primitive][5,,1]][2,%3E,,[0,x,Primitive][5,,4]]]]", PQ),
                  "", {"\"price\" > 4"}, {}}),
    [](const ::testing::TestParamInfo<RoadCase> &info) { return std::string(info.param.name); });

struct IdentityCase {
	const char *name;
	std::string filter;
	std::map<std::string, std::string> types;  // "table.column" -> type
	std::string decided;                       // the identity lines of the decision
	std::vector<std::string> written;
	std::vector<std::string> not_written;
};

class IdentityTypes : public ::testing::TestWithParam<IdentityCase> {};

TEST_P(IdentityTypes, AreReadBeforeTheWriting) {
	Model m;
	const IdentityCase &c = GetParam();
	std::vector<std::string> asked;
	CompileOptions options;
	options.column_type = [&](const std::string &table, const std::string &column) {
		asked.push_back(table + "." + column);
		auto found = c.types.find(table + "." + column);
		return found == c.types.end() ? std::string() : found->second;
	};
	std::string tree = Root("[1,label,s]", c.filter, "[0,s,Slot]");
	AstNodePtr root = ReadTree(tree);
	// The decision, taken before anything is written, reads each field's type once.
	std::string decision = plan::PrintSourcesDecision(*root, m.catalog.Snapshot(), options);
	std::string lines;
	for (size_t at = decision.find("identity "); at != std::string::npos; at = decision.find("identity ", at + 1)) {
		lines += decision.substr(at, decision.find('\n', at) + 1 - at);
	}
	EXPECT_EQ(lines, c.decided);
	size_t decided_reads = asked.size();
	asked.clear();
	// The compile reads them as decided, and the writing asks nothing more.
	std::string sql = CompileQuery(tree, m.catalog.Snapshot(), options).sql;
	EXPECT_EQ(asked.size(), decided_reads);
	for (auto &part : c.written) {
		EXPECT_NE(sql.find(part), std::string::npos) << part << "\n" << sql;
	}
	for (auto &part : c.not_written) {
		EXPECT_EQ(sql.find(part), std::string::npos) << part << "\n" << sql;
	}
}

const std::map<std::string, std::string> TEXT_AND_NUMBER = {{"slot.site", "VARCHAR"}, {"slot.number", "BIGINT"}};

INSTANTIATE_TEST_SUITE_P(
    Lookups, IdentityTypes,
    ::testing::Values(
        // Each field compared with its part, the number cast to its column's type; every part is its field's
        // text, so the key itself is not compared.
        IdentityCase {"fields_compared_one_by_one", "[2,%3D%3D,,[1,id,s][5,,%27north_7%27]]", TEXT_AND_NUMBER,
                      "identity slot.number BIGINT\nidentity slot.site VARCHAR\n",
                      {"\"site\" = 'north'", "\"number\" = TRY_CAST('7' AS BIGINT)"}, {"\"id\" = 'north_7'"}},
        // The constant on the left reads the same.
        IdentityCase {"constant_on_the_left", "[2,%3D%3D,,[5,,%27north_7%27][1,id,s]]", TEXT_AND_NUMBER,
                      "identity slot.number BIGINT\nidentity slot.site VARCHAR\n",
                      {"\"site\" = 'north'", "\"number\" = TRY_CAST('7' AS BIGINT)"}, {"\"id\" = 'north_7'"}},
        // "07" is no number's text: the key is compared too.
        IdentityCase {"a_part_that_is_no_fields_text", "[2,%3D%3D,,[1,id,s][5,,%27north_07%27]]", TEXT_AND_NUMBER,
                      "identity slot.number BIGINT\nidentity slot.site VARCHAR\n",
                      {"\"id\" = 'north_07'", "\"number\" = TRY_CAST('07' AS BIGINT)"}, {}},
        // A type whose text does not read back: that field is left to the key's comparison.
        IdentityCase {"a_field_of_a_type_that_does_not_read_back", "[2,%3D%3D,,[1,id,s][5,,%27north_7%27]]",
                      {{"slot.site", "VARCHAR"}, {"slot.number", "DOUBLE"}},
                      "identity slot.number DOUBLE\nidentity slot.site VARCHAR\n",
                      {"\"id\" = 'north_7'", "\"site\" = 'north'"}, {"TRY_CAST"}},
        // A text of the wrong number of parts is no lookup: nothing is read.
        IdentityCase {"not_a_rendering_of_its_parts", "[2,%3D%3D,,[1,id,s][5,,%27north%27]]", TEXT_AND_NUMBER, "",
                      {"\"id\" = 'north'"}, {"TRY_CAST"}},
        // Nor is a comparison of another column.
        IdentityCase {"another_column", "[2,%3D%3D,,[1,label,s][5,,%27north_7%27]]", TEXT_AND_NUMBER, "", {},
                      {"TRY_CAST"}}),
    [](const ::testing::TestParamInfo<IdentityCase> &info) { return std::string(info.param.name); });

} // namespace
