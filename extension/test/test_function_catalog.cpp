// The standard library's function names in SQL: renames, operators, validated
// text arguments and their refusals. Values are checked against DuckDB in
// tests/test_std_functions_e2e.py.
#include "catalog.hpp"
#include "compiler.hpp"
#include "function_catalog.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

using namespace sovra;

namespace {

// The SQL of one projected call over the property age of Person p.
std::string Call(const std::string &call) {
	// Each call builds its own catalog, so no case sees what another registered. The tail checked
	// below shows Person read from the table person under the alias p.
	Catalog catalog;
	catalog.RegisterConcept("Person", "person", "id", "");
	catalog.RegisterProperty("Person", "age", "age");
	// The call goes in unescaped as the value projected under the name v. A case therefore writes
	// the quotes, commas, square brackets and spaces of its constants as percent escapes: %27a%27
	// stands for 'a' and %2C for a comma.
	std::string text = "[9,,,[10,,,[7,v,," + call + "]][11,,,][12,,,][13,,,[0,p,Person]][15,,,]]";
	// An error thrown here leaves Call untouched, which is what Refusal relies on.
	std::string sql = CompileQuery(text, catalog.Snapshot(), CompileOptions()).sql;
	// The head and tail are the fixed parts around the projected expression. Checking both means
	// that a change in how the whole query is written fails here with the full SQL, not as a
	// puzzling mismatch in one function's text.
	const std::string head = "SELECT ";
	const std::string tail = " AS \"v\" FROM \"person\" AS \"p\"";
	EXPECT_EQ(sql.compare(0, head.size(), head), 0) << sql;
	EXPECT_GE(sql.size(), head.size() + tail.size()) << sql;
	EXPECT_EQ(sql.substr(sql.size() - tail.size()), tail) << sql;
	// For ln("age") the SQL has 44 characters. Taking off 7 for the head and 28 for the tail
	// leaves the 9 of the call.
	return sql.substr(head.size(), sql.size() - head.size() - tail.size());
}

// Runs Call only for the error it throws. Only std::runtime_error is caught: the
// std::invalid_argument that NormaliseTypeText and NormaliseLambda throw is not one, so a bad type
// or lambda must leave CompileQuery as a runtime_error to be seen here.
std::string Refusal(const std::string &call) {
	try {
		Call(call);
	} catch (const std::runtime_error &e) {
		return e.what();
	}
	// This marker contains none of the expected fragments, so a call that compiles when it should
	// be refused fails its case.
	return "(compiled)";
}

// How [1,age,p] comes out in this query over one table: the column quoted, without the qualifier
// "p".
const std::string AGE = "\"age\"";

// A call in the tree's text form, and the complete SQL expected for it.
struct MappingCase {
	std::string call;
	std::string sql;
};

} // namespace

class FunctionMapping : public ::testing::TestWithParam<MappingCase> {};

TEST_P(FunctionMapping, CompilesToDuckDBSql) {
	// The whole text is compared, so spacing, letter case and the parentheses around operators all
	// count.
	EXPECT_EQ(Call(GetParam().call), GetParam().sql);
}

// GoogleTest numbers the cases from 0 in this order, so one inserted in the middle renames those
// after it. Some cases belong together: cardinality becomes len when its argument is visibly a
// list_value call, but keeps its name on a plain column. Quoting depends on the place: the field
// name a"b doubles its double quote as an identifier, while the key k's doubles its single quote
// as a text constant.
INSTANTIATE_TEST_SUITE_P(
    Rules, FunctionMapping,
    ::testing::Values(
        // Same name and arguments: DuckDB's own function, name quoted.
        MappingCase {"[6,floor,,[1,age,p]]", "\"floor\"(" + AGE + ")"},
        MappingCase {"[6,split_part,,[1,age,p][5,,%27.%27][5,,2]]", "\"split_part\"(" + AGE + ", '.', 2)"},
        // Other names.
        MappingCase {"[6,log,,[1,age,p]]", "ln(" + AGE + ")"},
        MappingCase {"[6,startswith,,[1,age,p][5,,%27a%27]]", "starts_with(" + AGE + ", 'a')"},
        MappingCase {"[6,urand,,]", "random()"},
        MappingCase {"[6,regex_fullmatch,,[1,age,p][5,,%27a%27]]", "regexp_full_match(" + AGE + ", 'a')"},
        // Operators and keywords.
        MappingCase {"[6,bitwise_shift_left,,[1,age,p][5,,2]]", "(" + AGE + " << 2)"},
        MappingCase {"[6,modulo,,[1,age,p][5,,5]]", "(" + AGE + " % 5)"},
        MappingCase {"[6,ilike,,[1,age,p][5,,%27a%25%27]]", "(" + AGE + " ILIKE 'a%')"},
        MappingCase {"[6,bitwise_not,,[1,age,p]]", "(~" + AGE + ")"},
        MappingCase {"[6,current_date,,]", "current_date"},
        // Casts, parsers and intervals.
        MappingCase {"[6,cast,,[1,age,p][5,,%27integer%27]]", "CAST(" + AGE + " AS INTEGER)"},
        MappingCase {"[6,try_cast,,[1,age,p][5,,%27decimal(10%2C2)%27]]", "TRY_CAST(" + AGE + " AS DECIMAL(10, 2))"},
        MappingCase {"[6,cast,,[1,age,p][5,,%27varchar%5B%5D%27]]", "CAST(" + AGE + " AS VARCHAR[])"},
        MappingCase {"[6,cast,,[1,age,p][5,,%27timestamp%20with%20time%20zone%27]]",
                     "CAST(" + AGE + " AS TIMESTAMP WITH TIME ZONE)"},
        MappingCase {"[6,cast,,[1,age,p][5,,%27mood%27]]", "CAST(" + AGE + " AS \"mood\")"},
        MappingCase {"[6,parse_decimal,,[1,age,p][5,,10][5,,2]]", "TRY_CAST(" + AGE + " AS DECIMAL(10, 2))"},
        MappingCase {"[6,decimal,,[1,age,p][5,,38][5,,0]]", "CAST(" + AGE + " AS DECIMAL(38, 0))"},
        MappingCase {"[6,parse_int64,,[1,age,p]]", "TRY_CAST(" + AGE + " AS BIGINT)"},
        MappingCase {"[6,float,,[1,age,p]]", "CAST(" + AGE + " AS DOUBLE)"},
        MappingCase {"[6,days,,[1,age,p]]", "to_days(CAST(" + AGE + " AS BIGINT))"},
        MappingCase {"[6,seconds,,[1,age,p]]", "to_seconds(CAST(" + AGE + " AS DOUBLE))"},
        // Named fields: names quoted, never pasted.
        MappingCase {"[6,struct_pack,,[5,,%27a%22b%27][1,age,p]]", "struct_pack(\"a\"\"b\" := " + AGE + ")"},
        MappingCase {"[6,json_object,,[5,,%27k%27%27s%27][1,age,p][5,,%27n%27][5,,1]]",
                     "json_object('k''s', " + AGE + ", 'n', 1)"},
        MappingCase {"[6,union_value,,[5,,%27num%27][1,age,p]]", "union_value(\"num\" := " + AGE + ")"},
        // Validated text arguments.
        MappingCase {"[6,date_trunc,,[5,,%27Month%27][1,age,p]]", "date_trunc('month', " + AGE + ")"},
        MappingCase {"[6,json_extract,,[1,age,p][5,,%27$.a%27%27b%27]]", "json_extract(" + AGE + ", '$.a''b')"},
        MappingCase {"[6,decode,,[1,age,p][5,,%27UTF-8%27]]", "decode(" + AGE + ")"},
        // Beside a lambda a column keeps its qualifier: a bare name could be the lambda's parameter.
        MappingCase {"[6,list_filter,,[1,age,p][5,,%27x%20-%3E%20x%20%3E%201%27]]",
                     "list_filter(\"p\".\"age\", lambda __sovra_l0: __sovra_l0 > 1)"},
        MappingCase {"[6,cardinality,,[6,list_value,,[5,,1]]]", "len(\"list_value\"(1))"},
        MappingCase {"[6,cardinality,,[1,age,p]]", "cardinality(" + AGE + ")"},
        // Trusted author text, spliced as it stands.
        MappingCase {"[6,raw_source,,[5,,%27age%20%2B%201%27]]", "(age + 1)"}));

// Here message is only a fragment of the expected error, so the rest of the wording may change
// without breaking a case.
struct RefusalCase {
	std::string call;
	std::string message;
};

class FunctionRefusal : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(FunctionRefusal, NamesTheCallAndTheFix) {
	std::string message = Refusal(GetParam().call);
	// The fragment may stand anywhere in the message. The full message is printed when it is not
	// found.
	EXPECT_NE(message.find(GetParam().message), std::string::npos) << message;
}

// Several constants try to end the expression they are placed in, such as INT); DROP TABLE t;-- as
// a type, and must be refused instead of spliced. Others mark the edge of what the mapping cases
// accept: the single word mood passes as a quoted type name but mood x does not, and DECIMAL(10,
// 2) passes while a scale of 12 with a precision of 10 does not.
INSTANTIATE_TEST_SUITE_P(
    Rules, FunctionRefusal,
    ::testing::Values(
        RefusalCase {"[6,cast,,[1,age,p][5,,%27INT)%3B%20DROP%20TABLE%20t%3B--%27]]", "is not a type name"},
        RefusalCase {"[6,cast,,[1,age,p][5,,%27INTEGER%2C%201%27]]", "is not a type name"},
        RefusalCase {"[6,cast,,[1,age,p][5,,%27mood%20x%27]]", "is no known type"},
        RefusalCase {"[6,cast,,[1,age,p][1,age,p]]", "must be a quoted text constant"},
        RefusalCase {"[6,cast,,[1,age,p][5,,%27DECIMAL(40%2C2)%27]]", "the precision is 1 to 38"},
        RefusalCase {"[6,decimal,,[1,age,p][5,,10][5,,12]]", "is not a decimal type"},
        RefusalCase {"[6,decimal,,[1,age,p][1,age,p][5,,2]]", "must be a whole number constant"},
        RefusalCase {"[6,decode,,[1,age,p][5,,%27latin-1%27]]", "decode reads UTF-8 only"},
        RefusalCase {"[6,date_trunc,,[5,,%27month%27%27)%20OR%20(%27%27%27][1,age,p]]", "is not a date part"},
        RefusalCase {"[6,date_diff,,[1,age,p][1,age,p][1,age,p]]", "must be a quoted text constant"},
        RefusalCase {"[6,json_extract,,[1,age,p][1,age,p]]", "such as '$.a.b'"},
        RefusalCase {"[6,struct_pack,,[5,,%27%27][1,age,p]]", "is empty"},
        RefusalCase {"[6,struct_pack,,[1,age,p][1,age,p]]", "must be a quoted text constant"},
        RefusalCase {"[6,union_value,,]", "exactly one member name"},
        RefusalCase {"[6,list_filter,,[1,age,p][5,,%27x%20-%3E%20age%27]]", "not one of its parameters"},
        RefusalCase {"[6,list_filter,,[1,age,p][5,,%27x%20-%3E%20x)%20FROM%20t%3B%27]]", "cannot use"},
        RefusalCase {"[6,list_filter,,[1,age,p][5,,%27x%20-%3E%20x)%27]]", "closes a bracket"},
        RefusalCase {"[6,list_filter,,[1,age,p][5,,%27x%20-%3E%20sovra_clear_catalog()%27]]", "cannot call"},
        RefusalCase {"[6,list_reduce,,[1,age,p][5,,%27x%20-%3E%20x%27]]", "where 2 are needed"},
        RefusalCase {"[6,modulo,,[1,age,p]]", "modulo takes two values"},
        RefusalCase {"[6,raw_source,,[1,age,p]]", "must be a quoted text constant"},
        RefusalCase {"[6,x%22y,,[1,age,p]]", "is not a plain name"}));

TEST(FunctionCatalog, TypeTextsAreRewrittenFromTheirParts) {
	// Outer and repeated spaces go, and the words of a known type are put in upper case.
	EXPECT_EQ(functions::NormaliseTypeText(" double  precision "), "DOUBLE PRECISION");
	// An alias is written as the main type name, and a scale left out becomes 0.
	EXPECT_EQ(functions::NormaliseTypeText("numeric(5)"), "DECIMAL(5, 0)");
	EXPECT_EQ(functions::NormaliseTypeText("INTEGER[3][]"), "INTEGER[3][]");
	// A single name that is no known type keeps its letter case and is quoted as an identifier.
	EXPECT_EQ(functions::NormaliseTypeText("Mood_2"), "\"Mood_2\"");
	// Among these are a length on a type that takes none, a length that is no number, a comment,
	// an open bracket and one number too many for DECIMAL.
	for (const char *bad : {"", "1INT", "INTEGER(3)", "VARCHAR(a)", "INT /* x */", "INT[", "DECIMAL(1,2,3)", "my\"type"}) {
		EXPECT_THROW(functions::NormaliseTypeText(bad), std::invalid_argument) << bad;
	}
}

TEST(FunctionCatalog, LambdasKeepOnlyTheirOwnNames) {
	// Parameters are renamed by position, acc to __sovra_l0 and x to __sovra_l1. The second
	// argument is how many parameters the lambda must have.
	EXPECT_EQ(functions::NormaliseLambda("(acc, x) -> acc + x * 2", 2), "lambda __sovra_l0, __sovra_l1: __sovra_l0 + __sovra_l1 * 2");
	// The form with the lambda keyword is read as well. The text is rebuilt from its tokens, hence
	// the spaces around the brackets, and the called function's name is quoted.
	EXPECT_EQ(functions::NormaliseLambda("lambda s: upper(s) || 'it''s'", 1),
	          "lambda __sovra_l0: \"upper\" ( __sovra_l0 ) || 'it''s'");
	// The == becomes =, and keywords are put in upper case. A name after a dot is a field, so it
	// is quoted and not refused as an unknown name.
	EXPECT_EQ(functions::NormaliseLambda("r -> r.name == 'a' and not r.ok is null", 1),
	          "lambda __sovra_l0: __sovra_l0 . \"name\" = 'a' AND NOT __sovra_l0 . \"ok\" IS NULL");
	for (const char *bad : {"x -> y", "x -> x; DROP TABLE t", "x -> \"x\"", "x, x -> x", "x -> (x", "-> 1", "x ->"}) {
		// Only "x, x -> x" has a comma as its second character. It is read with two parameters so
		// that the repeated name is at fault and not the count.
		EXPECT_THROW(functions::NormaliseLambda(bad, bad[1] == ',' ? 2 : 1), std::invalid_argument) << bad;
	}
}

// The form is the text of PrintCallForm, or "(no rule)", which this test itself supplies when no
// rule applies.
struct FormCase {
	std::string call;
	std::string form;
};

class FunctionForm : public ::testing::TestWithParam<FormCase> {};

// The shape the library says it wrote: a function or an operator on the arguments as given, or other text.
TEST_P(FunctionForm, SaysWhatItWrote) {
	// The call is read on its own, with no catalog and no surrounding query.
	AstNodePtr call = ReadTree(GetParam().call);
	std::string sql;
	functions::CallForm form;
	// The callback writes each argument back as tree text, so sql is not real SQL here and serves
	// only the failure message. The form is looked at only when a rule was found.
	bool ruled = functions::CompileScalarCall(*call, [](const AstNode &arg) { return DumpTree(arg); }, sql, &form);
	EXPECT_EQ(ruled ? functions::PrintCallForm(form) : "(no rule)", GetParam().form) << sql;
}

// A call without a rule can still compile: floor has none here, yet the mapping cases expect
// "floor"("age") for it. The form goes by the rule and not by whether the text changed, so
// date_trunc is "other" even though 'month' is already in lower case.
INSTANTIATE_TEST_SUITE_P(
    Rules, FunctionForm,
    ::testing::Values(
        FormCase {"[6,floor,,[1,age,p]]", "(no rule)"},
        FormCase {"[6,log,,[1,age,p]]", "function ln on its arguments"},
        FormCase {"[6,urand,,]", "function random on its arguments"},
        FormCase {"[6,regex_match,,[1,age,p][5,,%27a%27]]", "function regexp_matches on its arguments"},
        FormCase {"[6,json_extract,,[1,age,p][5,,%27$.a%27]]", "function json_extract on its arguments"},
        FormCase {"[6,cardinality,,[6,list_value,,[5,,1]]]", "function len on its arguments"},
        FormCase {"[6,modulo,,[1,age,p][5,,5]]", "operator %"},
        FormCase {"[6,ilike,,[1,age,p][5,,%27a%25%27]]", "operator ILIKE"},
        // A constant rewritten, an argument left out or added, a keyword: other text.
        FormCase {"[6,date_trunc,,[5,,%27month%27][1,age,p]]", "other"},
        FormCase {"[6,decode,,[1,age,p][5,,%27UTF-8%27]]", "other"},
        FormCase {"[6,regex_sub,,[1,age,p][5,,%27a%27][5,,%27b%27]]", "other"},
        FormCase {"[6,json_object,,[5,,%27k%27][1,age,p]]", "other"},
        FormCase {"[6,clip,,[1,age,p][5,,1][5,,2]]", "other"},
        FormCase {"[6,float,,[1,age,p]]", "other"},
        FormCase {"[6,current_date,,]", "other"}));
