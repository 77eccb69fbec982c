// Problem text reader: the sections it finds, and refusals that name the offset.
#include "problem.hpp"

#include <gtest/gtest.h>

#include <string>

using namespace sovra;

namespace {

// Feeds problem texts to ReadProblem and checks both the structure it builds and the errors it
// raises. The accepted texts are compared field by field or written back with WriteNode, and the
// refused ones go through ErrorOf, which turns a ProblemError into its message. This text uses all
// four sections and serves both the field checks and the round trip, so it has to stay in exactly
// the form WriteNode produces.
const char kWorkedExample[] =
    "[18,,,[19,,,[6,Variable_1,cont,[5,,0][5,,10][0,Item,Concept][1,qty,Item]]][20,,,[6,Constraint_1,,[2,%3C%3D,,[1,"
    "qty,i][5,,8]][12,,,]]][21,,,[6,minimize,,[2,%2A,,[1,cost,i][1,qty,i]]]][12,,,[0,item,Item][0,i,Item]]]";

// Omitted sections are still written, just empty, because the reader wants all four in this order.
// Problem("", "C") gives [18,,,[19,,,][20,,,C][21,,,][12,,,]].
std::string Problem(const std::string &variables, const std::string &constraints = "",
                    const std::string &objectives = "", const std::string &refs = "") {
	return "[18,,,[19,,," + variables + "][20,,," + constraints + "][21,,," + objectives + "][12,,," + refs + "]]";
}

// An empty result means the text was accepted. Exceptions of other types aren't caught here, so a
// refusal has to be a ProblemError or the test fails.
std::string ErrorOf(const std::string &text) {
	try {
		ReadProblem(text);
	} catch (const ProblemError &error) {
		return error.what();
	}
	return "";
}

} // namespace

TEST(ProblemText, WorkedExample) {
	auto problem = ReadProblem(kWorkedExample);
	ASSERT_EQ(problem.variables.size(), 1u);
	auto &variable = problem.variables[0];
	EXPECT_EQ(variable.name, "Variable_1");
	EXPECT_EQ(variable.type, VariableType::CONTINUOUS);
	// A fatal check, since the next line dereferences the pointer and a missing bound is null.
	ASSERT_NE(variable.lower, nullptr);
	EXPECT_EQ(variable.lower->value, "0");  // a bound of 0 is a bound
	EXPECT_EQ(variable.upper->value, "10");
	EXPECT_EQ(variable.base_concept, "Item");
	EXPECT_EQ(variable.property, "qty");
	EXPECT_EQ(variable.filters, nullptr);
	ASSERT_EQ(problem.constraints.size(), 1u);
	EXPECT_EQ(problem.constraints[0].name, "Constraint_1");
	// Names are held decoded: the text has %3C%3D here.
	EXPECT_EQ(problem.constraints[0].formula->name, "<=");
	EXPECT_TRUE(problem.constraints[0].keys.empty());
	ASSERT_TRUE(problem.objective.has_value());
	EXPECT_FALSE(problem.objective->maximize);
	EXPECT_EQ(problem.reference_order, (std::vector<std::string> {"item", "i"}));
	EXPECT_EQ(problem.references.at("i")->value, "Item");
}

TEST(ProblemText, FiltersKeysMissingBoundsAndEncodedNames) {
	auto problem = ReadProblem(Problem(
	    "[6,Variable_2,bin,[5,,NULL][5,,NULL][0,Option,Concept][1,selected,Option][11,,,[2,%3D,,[1,code,o][5,,7]][2,"
	    "%3E%3D,,[1,slot,o][5,,1]]]]",
	    "[6,cap%20a%2Cb,,[2,%3C%3D,,[1,qty,i][1,cap,i]][11,,,[2,%3E,,[1,cost,i][5,,1]]][12,,,[5,,slot][5,,day]]]", "",
	    "[0,o,Option][0,i,Item][0,i,Item]"));
	auto &variable = problem.variables[0];
	EXPECT_EQ(variable.type, VariableType::BINARY);
	// The literal NULL in a bound's place reads as no bound, unlike the 0 in the worked example.
	EXPECT_EQ(variable.lower, nullptr);
	EXPECT_EQ(variable.upper, nullptr);
	ASSERT_NE(variable.filters, nullptr);
	EXPECT_EQ(variable.filters->ChildCount(), 2u);
	auto &constraint = problem.constraints[0];
	// The comma has to be encoded in the text, where a bare one would end the field: cap%20a%2Cb
	// reads as "cap a,b".
	EXPECT_EQ(constraint.name, "cap a,b");
	ASSERT_NE(constraint.filters, nullptr);
	EXPECT_EQ(constraint.keys, (std::vector<std::string> {"slot", "day"}));
	EXPECT_FALSE(problem.objective.has_value());
	EXPECT_EQ(problem.reference_order.size(), 2u);  // a repeated alias keeps one entry
}

TEST(ProblemText, EmptyProblem) {
	// Empty sections are valid as long as they are present; leaving one out is refused, as the
	// three_sections case shows.
	auto problem = ReadProblem("[18,,,[19,,,][20,,,][21,,,][12,,,]]");
	EXPECT_TRUE(problem.variables.empty());
	EXPECT_TRUE(problem.constraints.empty());
	EXPECT_FALSE(problem.objective.has_value());
}

TEST(ProblemText, WriteNodeRoundTrips) {
	auto problem = ReadProblem(kWorkedExample);
	EXPECT_EQ(WriteNode(*problem.root), kWorkedExample);
	// Brackets, commas and quotes carry meaning in the text or need escapes, so this name and
	// literal show that writing encodes again what reading decoded.
	auto odd = ReadProblem(Problem("", "[6,cap%20a%2Cb%5B%5D,,[2,%3D,,[1,q,i][5,,%27x%27]][12,,,]]"));
	EXPECT_EQ(WriteNode(*odd.constraints[0].formula->children[1]), "[5,,%27x%27]");
	EXPECT_EQ(ReadProblem(WriteNode(*odd.root)).constraints[0].name, "cap a,b[]");
	// A column of a bridge's own rows is written with its bridge, after its own children.
	for (const char *text : {"[1,since,q,[16,bridge,knows,[5,,p]]]", "[1,w,q,[5,,1][16,bridge,knows,[5,,p]]]"}) {
		auto column = ReadTree(text);
		EXPECT_EQ(WriteNode(*column), text);
		// Equal text is checked above; this also compares the trees, so a field that the writer
		// and reader treat differently would show.
		EXPECT_TRUE(SameTree(*ReadTree(WriteNode(*column)), *column)) << text;
	}
}

struct Refusal {
	// Becomes part of the test's name, so labels must be unique and hold just letters, digits and
	// underscores.
	const char *label;
	std::string text;
	std::string message;
};

class ProblemTextRefusals : public ::testing::TestWithParam<Refusal> {};

TEST_P(ProblemTextRefusals, NameTheFaultAndItsOffset) {
	// Each refusal must name the SQL function, the fault and an offset. The empty check comes
	// first, so an accepted text is reported as such.
	std::string message = ErrorOf(GetParam().text);
	ASSERT_FALSE(message.empty()) << "accepted: " << GetParam().text;
	EXPECT_NE(message.find("sovra_solve_prescriptive"), std::string::npos) << message;
	EXPECT_NE(message.find(GetParam().message), std::string::npos) << message;
	EXPECT_NE(message.find("offset"), std::string::npos) << message;
}

// In the truncated case the offset is the end of the text: 6 characters for the opening plus four
// empty sections of 7 make 34, where the last bracket is due.
INSTANTIATE_TEST_SUITE_P(
    Cases, ProblemTextRefusals,
    ::testing::Values(
        Refusal {"truncated", "[18,,,[19,,,][20,,,][21,,,][12,,,]", "offset 34"},
        Refusal {"not_a_problem", "[9,,,[10,,,]]", "the problem root"},
        Refusal {"three_sections", "[18,,,[19,,,][20,,,][21,,,]]", "four sections"},
        Refusal {"sections_swapped", "[18,,,[20,,,][19,,,][21,,,][12,,,]]", "variables section"},
        Refusal {"bad_type", Problem("[6,V,real,[5,,NULL][5,,NULL][0,I,Concept][1,q,I]]"), "'real'"},
        Refusal {"no_name", Problem("[6,,cont,[5,,NULL][5,,NULL][0,I,Concept][1,q,I]]"), "needs a name"},
        Refusal {"short_variable", Problem("[6,V,cont,[5,,NULL][0,I,Concept][1,q,I]]"), "lower bound"},
        Refusal {"base_not_concept", Problem("[6,V,cont,[5,,NULL][5,,NULL][0,I,Item][1,q,I]]"), "base concept"},
        Refusal {"duplicate_variable",
                 Problem("[6,V,cont,[5,,NULL][5,,NULL][0,I,Concept][1,q,I]][6,V,int,[5,,NULL][5,,NULL][0,I,Concept][1,"
                         "r,I]]"),
                 "used twice"},
        Refusal {"no_key_list", Problem("", "[6,C,,[2,%3C%3D,,[1,q,i][5,,1]]]"), "key list"},
        Refusal {"bad_key", Problem("", "[6,C,,[2,%3C%3D,,[1,q,i][5,,1]][12,,,[1,q,i]]]"), "key leaf"},
        Refusal {"two_objectives", Problem("", "", "[6,minimize,,[5,,1]][6,maximize,,[5,,1]]"), "at most one"},
        Refusal {"bad_sense", Problem("", "", "[6,lowest,,[5,,1]]"), "'lowest'"},
        Refusal {"bad_reference", Problem("", "", "", "[1,q,i]"), "reference list"},
        Refusal {"bad_escape", "[18,,,[19,,,[6,V%ZZ,cont]][20,,,][21,,,][12,,,]]", "offset"}),
    [](const ::testing::TestParamInfo<Refusal> &info) { return std::string(info.param.label); });

TEST(ProblemText, DeepNestingIsRefusedWithoutCrashing) {
	// Builds 1+(1+(1+...)) with 100000 levels, each opened inside the second operand of the one
	// before. The brackets balance, so the text isn't refused as truncated. A reader that recursed
	// without a limit could exhaust the stack here, and no error message would come back to check.
	std::string formula;
	for (int idx = 0; idx < 100000; idx++) {
		formula += "[2,%2B,,[5,,1]";
	}
	formula += "[5,,1]";
	for (int idx = 0; idx < 100000; idx++) {
		formula += "]";
	}
	std::string message = ErrorOf(Problem("", "", "[6,minimize,,"+ formula + "]"));
	EXPECT_NE(message.find("offset"), std::string::npos) << message;
}
