// Compiler: the printer's goldens, refusals, the compile flags and where the binder puts the variables of
// negations and arms. The rows each query shape answers are checked against the database in tests/query/
// (test_extension_compile*.py, test_query_answers*.py, test_join_shapes.py).
#include "catalog.hpp"
#include "catalog_fixture.hpp"
#include "bound_plan.hpp"
#include "compiler.hpp"
#include "plan_passes.hpp"
#include "query_trees.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include <string>
#include <vector>

using namespace sovra;

namespace {

struct Model {
	Catalog catalog;
	Model() {
		catalog_fixture::Add(catalog, {"Person", "Employee", "Company", "Order", "Person.name", "Person.age",
		                               "Company.title", "Order.amount", "Person.employer", "Order.customer"});
		catalog.RegisterProperty("Employee", "name", "name");
		catalog.RegisterRelationship("Person", "knows", "Person", "JT:knows:src:tgt#since");
		catalog.RegisterRelationship("Person", "likes", "Company", "JT:likes:src:tgt@q-");
		catalog.RegisterRelationship("Person", "nickname", "", "JV:nick:person_id:nick");
	}
	CompileResult Compile(const std::string &text, const CompileOptions &options = CompileOptions()) {
		return CompileQuery(text, catalog.Snapshot(), options);
	}
};

using query_trees::Root;

// The rows of Person and its subtype Employee as a variable or member over Person reads them: one per
// entity, the rows only Person holds as they are, then every Employee row beside the Person row of its key
// (each column the Employee row's where it holds a value).
std::string PersonRowsOf(const std::vector<std::string> &columns) {
	std::string items, merged;
	for (auto &c : columns) {
		items += ", \"" + c + "\"";
		merged += ", coalesce(\"__sovra_entity\".\"" + c + "\", \"__sovra_other\".\"" + c + "\") AS \"" + c + "\"";
	}
	return "(SELECT \"id\" AS \"id\"" + items + " FROM \"person\" AS \"__sovra_entity\" WHERE NOT EXISTS (SELECT 1 "
	       "FROM \"employee\" AS \"__sovra_other\" WHERE \"__sovra_other\".\"id\" = \"__sovra_entity\".\"id\") UNION "
	       "ALL SELECT \"__sovra_entity\".\"id\" AS \"id\"" + merged + " FROM \"employee\" AS \"__sovra_entity\" LEFT "
	       "JOIN \"person\" AS \"__sovra_other\" ON \"__sovra_other\".\"id\" = \"__sovra_entity\".\"id\")";
}

std::string PersonRows(const std::string &column) {
	return PersonRowsOf({column});
}

// The query's text with each hierarchy's rows (PersonRows) written "(<entities>)".
std::string WithoutEntityRows(std::string sql) {
	const std::string marker = " AS \"__sovra_entity\"", join = " LEFT JOIN \"person\" AS \"__sovra_other\" ON ",
	                  end = "\"__sovra_other\".\"id\" = \"__sovra_entity\".\"id\")";
	for (auto at = sql.find(marker); at != std::string::npos; at = sql.find(marker)) {
		auto start = sql.rfind("(SELECT ", at);
		auto stop = sql.find(end, sql.find(join, at));
		sql.replace(start, stop + end.size() - start, "(<entities>)");
	}
	return sql;
}

} // namespace

// The printer's golden tests: the statement word for word, for the few shapes whose text is itself the
// promise (quoting, placeholders the package fills, NULL comparisons, hierarchies' rows).
TEST(PrinterGolden, WorkedExample) {
	Catalog catalog;
	catalog_fixture::Add(catalog, {"Person", "Person.name", "Person.age"});
	auto result = CompileQuery(Root("[1,name,p]", "[2,%3E,,[1,age,p][5,,30]]", "[0,p,Person]"), catalog.Snapshot(),
	                           CompileOptions());
	EXPECT_EQ(result.sql, "SELECT \"name\" AS \"name\" FROM \"person\" AS \"p\" WHERE \"age\" > 30");
	EXPECT_FALSE(result.contradiction);
	EXPECT_FALSE(result.rests_on_asserted_key);
}

struct OneTableCase {
	std::string projections, filters, sources, tail;
	std::string sql;
};

class PrinterGoldenOneTable : public ::testing::TestWithParam<OneTableCase> {};

// A read of one table names its columns bare (each item keeps its AS: a bare column is named as the table
// spells it); where a bare name could read something else (an ORDER BY binds a selected item's name first,
// a second source, a sub-query) the statement keeps its qualified names.
TEST_P(PrinterGoldenOneTable, NamesColumnsBareOnlyWhereNothingElseAnswers) {
	Catalog catalog;
	catalog.RegisterConcept("Company", "company", "id", "");
	catalog.RegisterProperty("Company", "title", "title");
	catalog.RegisterProperty("Company", "size", "size");
	auto &c = GetParam();
	EXPECT_EQ(CompileQuery(Root(c.projections, c.filters, c.sources, "", c.tail), catalog.Snapshot(), CompileOptions()).sql,
	          c.sql);
}

INSTANTIATE_TEST_SUITE_P(
    Shapes, PrinterGoldenOneTable,
    ::testing::Values(
        OneTableCase {"[1,title,c][1,size,c]", "[2,%3D,,[1,title,c][5,,%27x%27]]", "[0,c,Company]", "",
                      "SELECT \"title\" AS \"title\", \"size\" AS \"size\" FROM \"company\" AS \"c\" WHERE \"title\" = 'x'"},
        OneTableCase {"[7,size,,[1,title,c]][7,title,,[1,size,c]]", "[2,%3D,,[1,title,c][5,,%27%22c%22.%22size%22%27]]",
                      "[0,c,Company]", "",
                      "SELECT \"title\" AS \"size\", \"size\" AS \"title\" FROM \"company\" AS \"c\" WHERE \"title\" = "
                      "'\"c\".\"size\"'"},
        OneTableCase {"[1,title,c]", "", "[0,c,Company]", "[16,,,[6,sort_key_DESC,,[1,size,c]]]",
                      "SELECT \"c\".\"title\" AS \"title\" FROM \"company\" AS \"c\" ORDER BY \"c\".\"size\" DESC NULLS LAST"},
        OneTableCase {"[1,title,c][7,other,,[1,title,d]]", "[2,%3C,,[1,size,c][1,size,d]]", "[0,c,Company][0,d,Company]", "",
                      "SELECT \"c\".\"title\" AS \"title\", \"d\".\"title\" AS \"other\" FROM \"company\" AS \"c\" CROSS "
                      "JOIN \"company\" AS \"d\" WHERE \"c\".\"size\" < \"d\".\"size\""}));

TEST(PrinterGolden, QuotesIdentifiersAndLiterals) {
	Catalog catalog;
	catalog.RegisterConcept("P\"x", "we\"ird", "id", "");
	catalog.RegisterProperty("P\"x", "n", "co\"l");
	auto sql = CompileQuery(Root("[7,a%22b,,[1,n,q%22]]", "[2,%3D,,[1,n,q%22][5,,%27it%27%27s%27]]", "[0,q%22,P%22x]"),
	                        catalog.Snapshot(), CompileOptions())
	               .sql;
	EXPECT_NE(sql.find("SELECT \"co\"\"l\" AS \"a\"\"b\""), std::string::npos) << sql;
	EXPECT_NE(sql.find("\"we\"\"ird\" AS \"q\"\"\""), std::string::npos) << sql;
	EXPECT_NE(sql.find("= 'it''s'"), std::string::npos) << sql;
}

// A parameter is written $name and runs as one; a text is quoted and stays a text, whatever it spells.
TEST(PrinterGolden, ParametersRunAsParametersAndTextsStayTexts) {
	Model m;
	auto sql = m.Compile(Root("[1,name,p]",
	                          "[3,,,[2,%3E,,[1,age,p][5,,%24min_age]][3,,,[2,%3D,,[1,name,p][5,,%27%24min_age%27]]"
	                          "[2,%3D,,[1,name,p][5,,%27__SOVRA_PARAM_k__%27]]]]",
	                          "[0,p,Person]", "",
	                          "[16,,,[5,limit,%24k][5,limit_kind,top][6,sort_key_DESC,,[1,age,p]]]"))
	               .sql;
	EXPECT_NE(sql.find("\"p\".\"age\" > $min_age"), std::string::npos) << sql;
	EXPECT_NE(sql.find("\"p\".\"name\" = '$min_age'"), std::string::npos) << sql;
	EXPECT_NE(sql.find("\"p\".\"name\" = '__SOVRA_PARAM_k__'"), std::string::npos) << sql;
	EXPECT_NE(sql.find("ORDER BY \"p\".\"age\" DESC NULLS LAST LIMIT $k"), std::string::npos) << sql;
	// A limit that is a text, not a parameter, is refused.
	EXPECT_THROW(m.Compile(Root("[1,name,p]", "", "[0,p,Person]", "",
	                            "[16,,,[5,limit,'__SOVRA_PARAM_k__'][5,limit_kind,top][6,sort_key_DESC,,[1,age,p]]]")),
	             std::exception);
}

TEST(PrinterGolden, NullConstantComparesWithIs) {
	Model m;
	auto sql = m.Compile(Root("[1,name,p]", "[2,%3D,,[1,age,p][5,,null]][2,%21%3D,,[1,name,p][5,,NULL]]",
	                          "[0,p,Person]"))
	               .sql;
	EXPECT_NE(sql.find("\"p\".\"age\" IS NULL AND \"p\".\"name\" IS NOT NULL"), std::string::npos) << sql;
}

TEST(PrinterGolden, NegatedBridgeCallHasTheFixedShape) {
	Model m;
	auto sql = m.Compile(Root("[1,name,p][7,qn,,[1,name,q]]", "[6,NOT,,[14,knows,p,[5,,q]]]", "[0,p,Person][0,q,Person]")).sql;
	EXPECT_NE(sql.find(" WHERE NOT(EXISTS (SELECT 1 FROM \"knows\" WHERE \"knows\".\"src\" = \"p\".\"id\" AND "
	                   "\"knows\".\"tgt\" = \"q\".\"id\"))"),
	          std::string::npos)
	    << sql;
}

TEST(PrinterGolden, StringLiteralsNeverHoldTheSetOperationSeparator) {
	Model m;
	auto sql = m.Compile(Root("[1,name,p]", "[2,%3D,,[1,name,p][5,,%27x%20union%0A%20All%20y%27]]", "[0,p,Person]")).sql;
	EXPECT_NE(sql.find("('x union' || '\n All y')"), std::string::npos) << sql;
}

// A hierarchy whose tables hold no key twice (verify_disjoint_tables) is read as its tables are, and the compile
// rests on the rows; with the tables overlapping, or the rows not to be relied on, the rows are merged by key.
TEST(PrinterGolden, HierarchyStoredOnceIsReadWithoutTheMerge) {
	Model m;
	std::string query = Root("[1,name,p]", "", "[0,p,Person]");
	for (bool disjoint : {true, false}) {
		for (bool no_checks : {false, true}) {
			CompileOptions options;
			options.no_asserted_key_elimination = no_checks;
			std::vector<std::string> asked;
			options.verify_disjoint_tables = [&](const std::vector<CompileOptions::KeyedTable> &tables) {
				for (auto &t : tables) {
					asked.push_back(t.table + ":" + t.key_column + ":" + std::to_string(t.key_columns.size()));
				}
				return disjoint;
			};
			auto result = m.Compile(query, options);
			bool plain = disjoint && !no_checks;
			std::string rows = plain ? "(SELECT \"name\" FROM \"person\" UNION ALL SELECT \"name\" FROM \"employee\")"
			                         : PersonRows("name");
			EXPECT_EQ(result.sql, "SELECT \"p\".\"name\" AS \"name\" FROM " + rows + " AS \"p\"") << disjoint << no_checks;
			EXPECT_EQ(result.rests_on_asserted_key, !no_checks);
			std::vector<std::string> tables = {"person:id:1", "employee:id:1"};
			EXPECT_EQ(asked, no_checks ? std::vector<std::string>() : tables);
		}
	}
}

// A presence test of a bridge member, as its own existence test: the bridge's rows are aliased (a
// variable named like the bridge table stays the owner), and a bridge qualifier is one of its conditions.
TEST(PrinterGolden, APresenceTestReadsTheBridgeUnderItsOwnAlias) {
	Model m;
	m.catalog.RegisterRelationship("Person", "works", "Company", "JT:shift:src:tgt!day");
	struct Case {
		std::string projections, filter, source, sql;
	};
	const std::vector<Case> cases = {
	    {"[1,name,knows]", "[8,IS NOT NULL,,[1,knows,knows]]", "knows",
	     "SELECT \"knows\".\"name\" AS \"name\" FROM (<entities>) AS \"knows\" WHERE EXISTS (SELECT 1 FROM \"knows\" AS "
	     "\"jt1\" WHERE \"jt1\".\"src\" = \"knows\".\"id\" AND (\"jt1\".\"tgt\" IS NOT NULL))"},
	    {"[1,name,p]", "[8,IS NOT NULL,,[1,works,p[5,,%27mon%27]]]", "p",
	     "SELECT \"p\".\"name\" AS \"name\" FROM (<entities>) AS \"p\" WHERE EXISTS (SELECT 1 FROM \"shift\" AS \"jt1\" "
	     "WHERE \"jt1\".\"src\" = \"p\".\"id\" AND \"jt1\".\"day\" = 'mon' AND (\"jt1\".\"tgt\" IS NOT NULL))"},
	};
	for (auto &c : cases) {
		auto sql = m.Compile(Root(c.projections, c.filter, "[0," + c.source + ",Person]")).sql;
		EXPECT_EQ(WithoutEntityRows(sql), c.sql);
	}
}

// The compiler's decisions, and answers of the shapes above, are checked as the bound plan and its
// passes decide them (test_bound_plan.cpp) and as rows against hand SQL (tests/query/).

TEST(Compiler, ContradictionFlag) {
	Model m;
	EXPECT_TRUE(m.Compile(Root("[1,name,p]", "[2,%3D%3D,,[5,,1][5,,2]]", "[0,p,Person]")).contradiction);
	EXPECT_TRUE(m.Compile(Root("[1,name,p]", "[2,in,,[1,age,p][26,,,]]", "[0,p,Person]")).contradiction);
	EXPECT_FALSE(m.Compile(Root("[1,name,p]", "[2,%3D,,[5,,1][5,,1]]", "[0,p,Person]")).contradiction);
	EXPECT_FALSE(m.Compile(Root("[1,name,p]", "[2,%3D%3D,,[5,,1][5,,1.0]]", "[0,p,Person]")).contradiction);
	// One property pinned to two different constants.
	EXPECT_TRUE(m.Compile(Root("[1,name,p]", "[2,%3D,,[1,age,p][5,,3]][2,%3D,,[1,age,p][5,,4]]", "[0,p,Person]"))
	                .contradiction);
	EXPECT_FALSE(m.Compile(Root("[1,name,p]", "[2,%3D,,[1,age,p][5,,3]][2,%3D,,[1,age,p][5,,03]]", "[0,p,Person]"))
	                 .contradiction);
	// Texts may be cast to the column's type, where '1' and '01' meet: nothing is proven.
	EXPECT_FALSE(m.Compile(Root("[1,name,p]", "[2,%3D,,[1,age,p][5,,%271%27]][2,%3D,,[1,age,p][5,,%2701%27]]",
	                            "[0,p,Person]"))
	                 .contradiction);
	// A value relationship holds several values: two equalities are satisfiable.
	EXPECT_FALSE(m.Compile(Root("[1,name,p]", "[2,%3D,,[1,nickname,p][5,,%27a%27]][2,%3D,,[1,nickname,p][5,,%27b%27]]",
	                            "[0,p,Person]"))
	                 .contradiction);
	// Inside a disjunction nothing is proven.
	EXPECT_FALSE(
	    m.Compile(Root("[1,name,p]", "[4,%7C,,[2,%3D%3D,,[5,,1][5,,2]][2,%3E,,[1,age,p][5,,3]]]", "[0,p,Person]"))
	        .contradiction);
}

// Which joins are removed, and that the removal rests on a key verified for this compile. The rows (the key
// column standing for the parent's key; rows without a value dropped where a key that is not total stood)
// and the tables the statement reads are checked in tests/query/test_join_shapes.py.
TEST(Compiler, ForeignKeyJoinEliminationNeedsVerifiedKey) {
	Model m;
	m.catalog.RegisterForeignKey(ForeignKeyEntry {"orders", "customer_id", "person", "id", true});
	// c reached from o through customer, used only through its key.
	std::string text = Root("[7,amount,,[1,amount,o]][7,who,,[0,c,Person[1,customer,o]]]", "", "[0,o,Order][0,c,Person[1,customer,o]]");
	Catalog plain;
	catalog_fixture::Add(plain, {"Person", "Order", "Order.amount", "Order.customer", "fk:orders.customer_id"});
	int probes = 0;
	CompileOptions options;
	options.verify_foreign_key = [&](const std::string &, const std::string &, const std::string &,
	                                 const std::string &) {
		probes++;
		return true;
	};
	auto eliminated = CompileQuery(text, plain.Snapshot(), options);
	EXPECT_TRUE(eliminated.rests_on_asserted_key);
	EXPECT_EQ(probes, 1);

	CompileOptions off = options;
	off.no_asserted_key_elimination = true;
	auto kept = CompileQuery(text, plain.Snapshot(), off);
	EXPECT_FALSE(kept.rests_on_asserted_key);

	CompileOptions refused = options;
	refused.verify_foreign_key = [](const std::string &, const std::string &, const std::string &,
	                                const std::string &) { return false; };
	EXPECT_FALSE(CompileQuery(text, plain.Snapshot(), refused).rests_on_asserted_key);

	// Reading another column of the parent keeps the join.
	plain.RegisterProperty("Person", "name", "name");
	std::string reads_name = Root("[1,name,c]", "", "[0,o,Order][0,c,Person[1,customer,o]]");
	EXPECT_FALSE(CompileQuery(reads_name, plain.Snapshot(), options).rests_on_asserted_key);

	// A key that is not total removes the join too: the rows without a value are dropped where it stood.
	plain.RegisterForeignKey(ForeignKeyEntry {"orders", "customer_id", "person", "id", false});
	auto nullable = CompileQuery(text, plain.Snapshot(), options);
	EXPECT_TRUE(nullable.rests_on_asserted_key);
}

struct RefusalCase {
	std::string text;
	std::string fragment;
};

class CompilerRefusal : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(CompilerRefusal, NamesTheProblem) {
	Model m;
	try {
		auto result = m.Compile(GetParam().text);
		FAIL() << "compiled to " << result.sql;
	} catch (const CompileError &e) {
		EXPECT_NE(std::string(e.what()).find(GetParam().fragment), std::string::npos) << e.what();
	}
}

INSTANTIATE_TEST_SUITE_P(
    Texts, CompilerRefusal,
    ::testing::Values(
        RefusalCase {"[9,,,[10,,,]", "cannot read the syntax-tree text"},
        RefusalCase {"[5,,1]", "expected a query root"},
        RefusalCase {Root("[1,name,p]", "", "[0,p,Nobody]"), "\"Nobody\" of variable \"p\" is not registered"},
        RefusalCase {Root("[1,salary,p]", "", "[0,p,Person]"), "has no property or relationship \"salary\""},
        RefusalCase {Root("[1,name,x]", "", "[0,p,Person]"), "neither a source"},
        RefusalCase {Root("[1,name,p]", "[2,%3E,,[1,age,p]]", "[0,p,Person]"), "needs exactly two operands"},
        RefusalCase {Root("[1,name,p]", "[2,LIKE,,[1,age,p][5,,1]]", "[0,p,Person]"), "operator \"LIKE\""},
        RefusalCase {Root("[1,name,p]", "[2,%3D,,[1,age,p][5,,bare%20text]]", "[0,p,Person]"),
                     "the constant \"bare text\""},
        RefusalCase {Root("[6,drop%20table%20x,,[1,name,p]]", "", "[0,p,Person]"), "not a plain name"},
        RefusalCase {Root("[6,cast,,[1,age,p][5,,%27INT);%20DROP%27]]", "", "[0,p,Person]"), "is not a type name"},
        RefusalCase {Root("[1,name,p]", "[14,follows,p,[5,,q]]", "[0,p,Person][0,q,Person]"),
                     "has no relationship \"follows\""},
        RefusalCase {Root("[0,v,Primitive]", "", "[0,p,Person][0,v,Primitive]"), "is not bound"},
        RefusalCase {Root("[1,name,p]", "", "[0,p,Person]", "", "[16,,,[5,limit,1;%20DROP]]"), "is not a whole number"}));

TEST(Compiler, DeepNestingCompilesUpToTheCap) {
	Model m;
	auto nested = [](int levels) {
		std::string expr = "[2,%3E,,[1,age,p][5,,1]]";
		for (int i = 0; i < levels; i++) {
			expr = "[6,NOT,," + expr + "]";
		}
		return Root("[1,name,p]", expr, "[0,p,Person]");
	};
	EXPECT_NE(m.Compile(nested(450)).sql.find("NOT(NOT("), std::string::npos);
	try {
		m.Compile(nested(600));
		FAIL();
	} catch (const CompileError &e) {
		EXPECT_NE(std::string(e.what()).find("nested deeper than 500"), std::string::npos) << e.what();
	}
}

TEST(Compiler, RepeatedSubQueryWorkIsBounded) {
	// Each level holds an aggregate grouped by other keys, which compiles the level's filters again.
	Model m;
	std::string inner = "[2,%3E,,[1,age,p][5,,1]]";
	for (int level = 0; level < 30; level++) {
		std::string sub = "[9,,,[10,,,[6,count,,[0,p,Person][12,,,[1,age,p]]]][11,,," + inner +
		                  "][12,,,[1,name,p]][13,,,[0,p,Person]][15,,,]]";
		inner = "[2,%3E,,[1,age,p]" + sub + "]";
	}
	try {
		m.Compile(Root("[1,name,p]", inner, "[0,p,Person]"));
		FAIL();
	} catch (const CompileError &e) {
		EXPECT_NE(std::string(e.what()).find("too complex"), std::string::npos) << e.what();
	}
}

// A hierarchy's concepts may each keep their own bridge, read together (the rows, the subtype's pairs
// among them, are checked against the database in tests/query/); bridges of different shapes are refused.
TEST(Compiler, HierarchyBridgesMustAgreeInShape) {
	Model m;
	m.catalog.RegisterRelationship("Employee", "knows", "Person", "JT:employee_knows:src:tgt#since");
	EXPECT_NO_THROW(m.Compile(Root("[1,name,p]", "[14,knows,p,[5,,q]]", "[0,p,Person][0,q,Person]")));
	m.catalog.RegisterRelationship("Employee", "knows", "Person", "JT:employee_knows:src:tgt");
	EXPECT_THROW(m.Compile(Root("[1,name,p]", "[14,knows,p,[5,,q]]", "[0,p,Person][0,q,Person]")), CompileError);
}

TEST(Compiler, ConceptWithoutOwnTableReadsOnlyItsSubtypes) {
	Catalog catalog;
	catalog_fixture::AddPets(catalog);
	CompileOptions options;
	options.table_exists = [](const std::string &table) { return table != "animal"; };
	auto text = Root("[1,name,a]", "", "[0,a,Animal]");
	// Only the subtypes' tables (the rows, with the table appearing later, are checked against the database
	// in tests/query/test_extension_compile.py), and only the column the query reads: neither the key nor
	// the concept tag. The statement is the golden printer tests'.
	EXPECT_EQ(plan::PrintBranchColumns(*ReadTree(text), catalog.Snapshot(), options),
	          "a reads name\nquery reads columns name\nbranch Cat cat name\nbranch Dog dog name\n");
}

// A weighted call binds its value variable at the top level (the rows it answers are checked against the
// database in tests/query/test_extension_compile.py), and inside a negation its conditions on the value are
// read there with it (answers in tests/query/test_query_answers_missing.py); a value variable nothing binds
// is refused.
TEST(Compiler, WeightedCallIntroducesItsPrimitiveVariable) {
	Model m;
	EXPECT_NO_THROW(m.Compile(Root("[1,name,p][0,s,Primitive]",
	                               "[2,%3E,,[0,s,Primitive][5,,2019]][27,knows,p,[5,,q][0,s,Primitive]]",
	                               "[0,p,Person][0,q,Person]")));
	std::string sql = m.Compile(Root("[1,name,p]", "[6,NOT,,[3,&,,[27,knows,p,[5,,q][0,s,Primitive]][2,%3E,,[0,s,Primitive][5,,2019]]]]",
	                          "[0,p,Person][0,q,Person]")).sql;
	EXPECT_NE(sql.find("NOT(EXISTS (SELECT 1 FROM"), std::string::npos) << sql;
	EXPECT_NE(sql.find("> 2019"), std::string::npos) << sql;
	EXPECT_THROW(m.Compile(Root("[1,name,p]", "[2,%3E,,[0,s,Primitive][5,,2019]]", "[0,p,Person]")), CompileError);
}

TEST(Compiler, ProjectionsOfAGroupedVariableJoinTheGroupingKeys) {
	Model m;
	// Grouped by p: p's own columns have one value per group, and so do those of the company p's key column
	// joins (p.employer == c: one employer per person).
	AstNodePtr by_variable = ReadTree("[9,,,[10,,,[1,name,p][1,title,c][6,sum,,[1,amount,o]]][11,,,[2,%3D%3D,,[1,"
	                                  "customer,o][0,p,Person]][2,%3D%3D,,[1,employer,p][0,c,Company]]][12,,,[0,p,"
	                                  "Person]][13,,,[0,o,Order][0,p,Person][0,c,Company]][15,,,]]");
	EXPECT_EQ(plan::PrintGroupKeys(*by_variable, m.catalog.Snapshot(), CompileOptions()),
	          "key [0,p,Person]\nitem [1,name,p]\nitem [1,title,c]\n");
	// Grouped by a column, nothing is added: p is no variable of the groups.
	AstNodePtr by_column = ReadTree("[9,,,[10,,,[1,name,p][6,count,,[0,p,Person]]][11,,,][12,,,[1,age,p]][13,,,[0,p,"
	                                "Person]][15,,,]]");
	EXPECT_EQ(plan::PrintGroupKeys(*by_column, m.catalog.Snapshot(), CompileOptions()), "key [1,age,p]\n");
}

TEST(Compiler, UnionBranchesSelectTheKeyWhereItIsRead) {
	Catalog catalog;
	catalog.RegisterConcept("Animal", "animal", "region,number", "");
	catalog.RegisterConcept("Dog", "dog", "region,number", "Animal");
	for (auto concept_name : {"Animal", "Dog"}) {
		catalog.RegisterProperty(concept_name, "name", "name");
	}
	struct Case {
		std::string projections, filter;
		std::string decided;  // the columns each table selects
	};
	// Dog shares Animal's identity: each branch reads the key, by which an entity stored in both tables is
	// read once (matched on the identity's fields), and only the columns the query reads. The statement of
	// the first is the golden printer tests'.
	const std::vector<Case> cases = {
	    {"[1,name,a]", "[2,%3D%3D,,[1,region,a][5,,%27north%27]]",
	     "a reads key name region, one row per entity matched on region number\nquery reads columns name region\n"
	     "branch Animal animal key id name region merged\nbranch Dog dog key id name region merged\n"},
	    {"[1,name,a][1,id,a]", "",
	     "a reads key name, one row per entity matched on region number\nquery reads key columns name\n"
	     "branch Animal animal key id name merged\nbranch Dog dog key id name merged\n"},
	    {"[0,a,Animal]", "",
	     "a reads key, one row per entity matched on region number\nquery reads key\n"
	     "branch Animal animal key id merged\nbranch Dog dog key id merged\n"},
	    // Nothing read: the key stands for the rows.
	    {"[5,,1]", "",
	     "a reads key, one row per entity matched on region number\nquery reads\n"
	     "branch Animal animal key id merged\nbranch Dog dog key id merged\n"},
	};
	for (auto &c : cases) {
		AstNodePtr root = ReadTree(Root(c.projections, c.filter, "[0,a,Animal]"));
		EXPECT_EQ(plan::PrintBranchColumns(*root, catalog.Snapshot(), CompileOptions()), c.decided) << c.projections;
	}
}

TEST(Compiler, SubtypeWithItsOwnIdentityIsReadThroughTheRootIdentity) {
	Catalog catalog;
	catalog.RegisterConcept("Animal", "animal", "id", "");
	catalog.RegisterConcept("Dog", "dog", "dog_id", "Animal");
	catalog.RegisterProperty("Dog", "id", "id");
	catalog.RegisterConcept("Cat", "cat", "cat_id", "Animal");
	// Dog keeps the root's identity column beside its own: its rows are read as the root's entities, one
	// per key with the animals'. A subtype without the root's identity column still reads its own key, and
	// its entities are its own. The statement is the golden printer tests'.
	EXPECT_EQ(plan::PrintBranchColumns(*ReadTree(Root("[0,a,Animal]", "", "[0,a,Animal]")), catalog.Snapshot(),
	                                   CompileOptions()),
	          "a reads key, one row per entity\nquery reads key\nbranch Animal animal key id merged\nbranch Cat cat key cat_id\n"
	          "branch Dog dog key id merged\n");
}

// The columns each table of a hierarchy's union selects: a column the root declares is NULL in a subtype's
// table that does not hold it; a pair holding the end's key qualified by its concept reads the concept tag,
// and rows read with their tag stay one per table (an entity in two tables is two rows, one per concept).
struct BranchColumnsCase {
	const char *name;
	std::string tree;
	std::string decided;
};

class BranchColumnsOfAHierarchy : public ::testing::TestWithParam<BranchColumnsCase> {};

TEST_P(BranchColumnsOfAHierarchy, AreThoseTheQueryReads) {
	const BranchColumnsCase &c = GetParam();
	Catalog catalog;
	catalog.RegisterConcept("Person", "person", "id", "");
	catalog.RegisterConcept("Animal", "animal", "id", "");
	catalog.RegisterConcept("Dog", "dog", "id", "Animal");
	catalog.RegisterProperty("Animal", "name", "name");
	catalog.RegisterProperty("Animal", "color", "color");
	catalog.RegisterProperty("Dog", "name", "name");
	catalog.RegisterRelationship("Person", "likes", "Animal", "JT:likes:src:tgt@-q");
	EXPECT_EQ(plan::PrintBranchColumns(*ReadTree(c.tree), catalog.Snapshot(), CompileOptions()), c.decided);
}

INSTANTIATE_TEST_SUITE_P(
    Columns, BranchColumnsOfAHierarchy,
    ::testing::Values(
        BranchColumnsCase {"a_column_a_subtypes_table_lacks", Root("[1,color,a][1,name,a]", "", "[0,a,Animal]"),
                           "a reads key color name, one row per entity\nquery reads columns color name\n"
                           "branch Animal animal key id color name merged\nbranch Dog dog key id no color name merged\n"},
        BranchColumnsCase {"a_qualified_end", Root("[1,name,a]", "[14,likes,p,[5,,a]]", "[0,p,Person][0,a,Animal]"),
                           "a reads key tag name\nquery reads key tag columns name\nbranch Animal animal key id name\nbranch Dog dog key id name\n"}),
    [](const ::testing::TestParamInfo<BranchColumnsCase> &info) { return std::string(info.param.name); });

// Where the binder puts the variables a negation or a disjunction arm mentions: a variable only they
// mention is bound inside the innermost one holding every mention, correlated on the outer variables it
// reads, never among the query's own rows (which would drop or repeat them). The rows each shape answers
// are checked against hand SQL in tests/query/test_query_answers*.py.
struct LandingCase {
	const char *name;
	std::string filter, sources;
	std::vector<std::string> landed;  // per scope binding c: its kind and the aliases it reads
};

class NegationLanding : public ::testing::TestWithParam<LandingCase> {};

TEST_P(NegationLanding, BindsTheVariableInsideTheInnermostScopeThatMentionsIt) {
	Model m;
	AstNodePtr root = ReadTree(Root("[1,name,p]", GetParam().filter, GetParam().sources));
	plan::BoundPlan bound = plan::Bind(*root, m.catalog.Snapshot());
	std::vector<std::string> landed;
	for (auto &scope : bound.scopes) {
		if (std::find(scope.variables.begin(), scope.variables.end(), "c") == scope.variables.end()) {
			continue;
		}
		std::string reads;
		for (auto &alias : scope.correlation) {
			reads += (reads.empty() ? "" : ",") + alias;
		}
		landed.push_back(std::string(plan::ScopeKindName(scope.kind)) + " reads " + reads);
	}
	EXPECT_EQ(landed, GetParam().landed) << bound.Print();
	EXPECT_EQ(bound.Find(0, "c"), nullptr) << bound.Print();
	ASSERT_NE(bound.Find(0, "p"), nullptr) << bound.Print();
}

INSTANTIATE_TEST_SUITE_P(
    Shapes, NegationLanding,
    ::testing::Values(
        // The path variable c is read only under the language's negated equality ...
        LandingCase {"negated_equality", "[4,%7C,,[2,%21%3D,,[1,title,c][5,,%27acme%27]][6,NOT,,[8,IS NOT NULL,,[1,title,c]]]]",
                     "[0,p,Person][0,c,Company[1,employer,p]]", {"not reads p"}},
        // ... against a value that may be missing.
        LandingCase {"negated_equality_with_an_outer_value",
                     "[4,%7C,,[2,%21%3D,,[1,title,c][1,name,p]][6,NOT,,[8,IS NOT NULL,,[1,title,c]]]]",
                     "[0,p,Person][0,c,Company[1,employer,p]]", {"not reads p"}},
        // ... in two negations: each binds it in a scope of its own.
        LandingCase {"two_negations",
                     "[4,%7C,,[2,%21%3D,,[1,title,c][5,,%27acme%27]][6,NOT,,[8,IS NOT NULL,,[1,title,c]]]]"
                     "[4,%7C,,[2,%21%3D,,[1,title,c][5,,%27zeta%27]][6,NOT,,[8,IS NOT NULL,,[1,title,c]]]]",
                     "[0,p,Person][0,c,Company[1,employer,p]]", {"not reads p", "not reads p"}},
        // ... and in one arm of a disjunction.
        LandingCase {"an_arm", "[4,%7C,,[2,%3D,,[1,title,c][5,,%27acme%27]][2,%3E,,[1,age,p][5,,45]]]",
                     "[0,p,Person][0,c,Company[1,employer,p]]", {"arm reads p"}},
        // Beside a condition that reads no local variable.
        LandingCase {"not_of_a_conjunction",
                     "[6,NOT,,[3,%26,,[2,%3D,,[1,title,c][5,,%27acme%27]][2,%3E,,[1,age,p][5,,35]]]]",
                     "[0,p,Person][0,c,Company[1,employer,p]]", {"not reads p"}},
        // The innermost scope holding every mention: here the arm, not the NOT.
        LandingCase {"arm_inside_a_negation",
                     "[6,NOT,,[4,%7C,,[2,%3D,,[1,title,c][5,,%27acme%27]][2,%3E,,[1,age,p][5,,45]]]]",
                     "[0,p,Person][0,c,Company[1,employer,p]]", {"arm reads p"}},
        // A call whose target first appears under NOT: "likes no company", once per person.
        LandingCase {"call_target_first_under_not", "[6,NOT,,[14,likes,p,[5,,c]]]", "[0,p,Person][0,c,Company]",
                     {"not reads p"}}),
    [](const ::testing::TestParamInfo<LandingCase> &info) { return std::string(info.param.name); });

namespace {

// "not (e.age == r)": where r has a value in every run the test inside the negation is the plain equality
// (a hashed anti-join); a parameter (which may be bound to null) keeps the three-valued form. (Against the
// null constant the negation is no equality at all: e has an age, LocalWrites.)
struct NonStrictRightCase {
	const char *name;
	std::string right;
	bool plain;
};

class NonStrictNegationRight : public ::testing::TestWithParam<NonStrictRightCase> {};

TEST_P(NonStrictNegationRight, PlainEqualityOnlyWhereTheRightSideHasAValue) {
	Model m;
	std::string filter = "[4,|,,[2,%21%3D,,[1,age,e]" + GetParam().right + "][6,NOT,,[8,,,[1,age,e]]]]";
	std::string text = Root("[1,name,p]", filter, "[0,p,Person][0,e,Employee]");
	CompileResult result = m.Compile(text);
	bool three_valued = result.sql.find("IS NOT FALSE") != std::string::npos;
	EXPECT_EQ(three_valued, !GetParam().plain) << result.sql;
	// e is bound in the negation's own scope (a test of its own), not in the query's rows.
	AstNodePtr root = ReadTree(text);
	plan::BoundPlan bound = plan::Bind(*root, m.catalog.Snapshot());
	std::vector<std::string> negated;
	for (auto &scope : bound.scopes) {
		if (scope.kind == plan::ScopeKind::NOT) {
			negated.insert(negated.end(), scope.variables.begin(), scope.variables.end());
		}
	}
	EXPECT_EQ(negated, std::vector<std::string> {"e"}) << bound.Print();
	EXPECT_EQ(bound.Find(0, "e"), nullptr) << bound.Print();
}

INSTANTIATE_TEST_SUITE_P(
    Constants, NonStrictNegationRight,
    ::testing::Values(NonStrictRightCase {"an_integer", "[5,,3]", true},
                      NonStrictRightCase {"a_text", "[5,,%27x%27]", true},
                      NonStrictRightCase {"a_text_spelling_a_parameter", "[5,,%27%24limit%27]", true},
                      NonStrictRightCase {"a_parameter", "[5,,%24limit]", false},
                      NonStrictRightCase {"a_value_that_may_be_missing", "[1,age,p]", false}),
    [](const ::testing::TestParamInfo<NonStrictRightCase> &info) { return std::string(info.param.name); });

} // namespace
