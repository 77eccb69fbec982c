// A solve's grounding: every query it runs reads one snapshot (one Together() group of the runner).
#include "catalog.hpp"
#include "problem.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

using namespace sovra;

namespace {

// Runs SolveProblem over scripted runners and solvers, so the checks fall on what grounding asks
// of the database rather than on optimal values. GroupedRunner answers in text rows and records
// whether each statement ran inside Together(), while ColumnRunner answers in column chunks and
// keeps the statement texts. Both shape their answers from the column aliases in the SQL, counted
// with Count(), so a change in how aliases are written changes what they return. Each solve gets a
// new runner, because the records pile up over a runner's life.
size_t Count(const std::string &text, const std::string &part) {
	size_t found = 0;
	for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) {
		found++;
	}
	return found;
}

// Answers every grounding query with the entities 1 and 2, every value 1, and notes for each statement
// whether it ran inside a group of reads.
class GroupedRunner : public SqlRunner {
public:
	std::vector<Row> Query(const std::string &sql) override {
		// The flag is stored before the failure check, so a refused statement has its entry too
		// and inside.size() is the 1-based number of the current statement. A fail_at of 0 can't
		// match, as the size is at least 1 here.
		inside.push_back(depth > 0);
		if (fail_at == inside.size()) {
			throw std::runtime_error("the database refused the statement");
		}
		if (sql.find("pragma_table_info") != std::string::npos) {
			return {{std::string("1"), std::string("3")}};
		}
		// Without " FROM (" the find gives npos and substr keeps the whole statement. Two "k"
		// aliases and one "v" alias give the rows {1, 1, 1} and {2, 2, 1}: resize keeps the key
		// cells and fills the added ones with 1.
		std::string head = sql.substr(0, sql.find(" FROM ("));
		size_t keys = Count(head, " AS \"k"), values = Count(head, " AS \"v");
		std::vector<Row> rows;
		for (const char *entity : {"1", "2"}) {
			Row row(keys, std::string(entity));
			row.resize(keys + values, std::string("1"));
			if (row.empty()) {
				row.push_back(std::string("1"));  // a presence read
			}
			rows.push_back(row);
		}
		return rows;
	}
	// The depth is put back on both ways out; without the catch, statements after a failure would
	// still count as inside the group. The rethrow lets the error reach whoever opened the group.
	void Together(const std::function<void()> &reads) override {
		groups++;
		depth++;
		try {
			reads();
		} catch (...) {
			depth--;
			throw;
		}
		depth--;
	}

	std::vector<bool> inside;
	int groups = 0;
	int depth = 0;
	size_t fail_at = 0;  // the statement (1 for the first) that fails; 0: none
};

// Hands every read over as columns: the first the entities 1 and 2, the others the value 1 (a read
// with no column, one text column "1"); notes each statement it was given, text or columns.
class ColumnRunner : public SqlRunner, public ColumnReader {
public:
	// Table metadata is the one thing served as text. Any other statement throws, so a solve that
	// turns to text rows fails the test instead of passing unnoticed.
	std::vector<Row> Query(const std::string &sql) override {
		statements.push_back(sql);
		if (sql.find("pragma_table_info") != std::string::npos) {
			return {{std::string("1"), std::string("3")}};
		}
		throw std::runtime_error("a grounding read asked for text rows: " + sql);
	}
	void Together(const std::function<void()> &reads) override {
		reads();
	}
	std::vector<ResultChunk::Kind> ColumnKinds(const std::string &sql) override {
		// Asking for kinds is recorded like a scan, so one statement that reads the table and goes
		// through both calls adds two to TableReads().
		statements.push_back(sql);
		size_t width = Width(sql);
		// These kinds have to agree with the columns ScanColumns() fills: a width of 3 gives
		// INTEGER, NUMBER, NUMBER. The guard below keeps kinds[0] off an empty vector.
		std::vector<ResultChunk::Kind> kinds(width, ResultChunk::Kind::NUMBER);
		if (width > 0) {
			kinds[0] = ResultChunk::Kind::INTEGER;
		}
		return kinds;
	}
	void ScanColumns(const std::string &sql, const std::function<void(const ResultChunk &)> &consume) override {
		statements.push_back(sql);
		size_t width = Width(sql);
		// Both rows arrive in a single chunk. It is a local passed by reference, so a consumer
		// that needs the data after the call has to copy it.
		ResultChunk chunk;
		chunk.size = 2;
		chunk.result_rows = 2;
		chunk.columns.resize(width == 0 ? 1 : width);
		for (size_t c = 0; c < chunk.columns.size(); c++) {
			auto &column = chunk.columns[c];
			column.valid.assign(2, 1);
			if (width == 0) {
				column.kind = ResultChunk::Kind::TEXT;
				column.text.assign(2, "1");
			} else if (c == 0) {
				column.kind = ResultChunk::Kind::INTEGER;
				column.integer = {1, 2};
			} else {
				column.kind = ResultChunk::Kind::NUMBER;
				column.number.assign(2, 1.0);
			}
		}
		consume(chunk);
	}

	// The statements given that read the concept's table.
	size_t TableReads(const std::string &table) const {
		size_t reads = 0;
		for (auto &sql : statements) {
			// A statement adds one however often it names the table. The closing quote is part of
			// the match, so "item" doesn't count a read of "items".
			reads += sql.find("FROM \"" + table + "\"") != std::string::npos ? 1 : 0;
		}
		return reads;
	}

	std::vector<std::string> statements;

private:
	// Stops at the first " FROM ", so aliases inside a subquery don't widen the chunk.
	static size_t Width(const std::string &sql) {
		return Count(sql.substr(0, sql.find(" FROM ")), " AS \"");
	}
};

class ZeroSolver : public LinearSolver {
public:
	// Gives one 0 per model column without looking at bounds or rows, so even qty >= cost over
	// data of 1 comes back OPTIMAL.
	SolverOutcome Solve(const LinearModel &model, const SolverOptions &) override {
		SolverOutcome outcome;
		outcome.status = "OPTIMAL";
		outcome.has_solution = true;
		outcome.col_value.assign(static_cast<size_t>(model.ColumnCount()), 0.0);
		return outcome;
	}
};

// Finds no solution.
class InfeasibleSolver : public LinearSolver {
public:
	SolverOutcome Solve(const LinearModel &, const SolverOptions &) override {
		SolverOutcome outcome;
		outcome.status = "INFEASIBLE";
		return outcome;
	}
};

// The table name "item" is the one TableReads() is asked for below, so the two must change
// together.
CatalogSnapshot ItemCatalog() {
	Catalog catalog;
	catalog.RegisterConcept("Item", "item", "id", "");
	for (const char *property : {"qty", "cost", "cap", "grp"}) {
		catalog.RegisterProperty("Item", property, property);
	}
	return catalog.Snapshot();
}

// The variable qty runs from the literal 0 up to cap, read from data through i. Three aliases name
// the same concept, which lets a constraint sum over j while the objective reads i. Operators in
// the parts passed in are percent-encoded: %3C%3D is <=, %3E%3D is >= and %2A is *.
std::string Problem(const std::string &constraints, const std::string &objective) {
	return "[18,,,[19,,,[6,Variable_1,cont,[5,,0][1,cap,i][0,Item,Concept][1,qty,Item]]][20,,," + constraints +
	       "][21,,," + objective + "][12,,,[0,item,Item][0,i,Item][0,j,Item]]]";
}

} // namespace

TEST(ProblemSolve, EveryGroundingQueryReadsInOneGroup) {
	// Data bounds, a sum over every instance, one constraint per instance, coefficients from data.
	const std::vector<std::string> problems = {
	    Problem("", "[6,maximize,,[1,qty,i]]"),
	    Problem("[6,Total,,[2,%3C%3D,,[6,sum,,[2,%2A,,[1,cost,j][1,qty,j]]][5,,9]][12,,,]]",
	            "[6,minimize,,[2,%2A,,[1,cost,i][1,qty,i]]]"),
	    Problem("[6,Each,,[2,%3E%3D,,[1,qty,i][1,cost,i]][12,,,[5,,i]]]", "[6,minimize,,[1,qty,i]]"),
	};
	for (const auto &text : problems) {
		SCOPED_TRACE(text);
		GroupedRunner runner;
		ZeroSolver solver;
		SolveRequest request;
		request.text = text;
		SolveResult result = SolveProblem(request, ItemCatalog(), runner, solver);
		EXPECT_EQ(result.status, "OPTIMAL");
		EXPECT_EQ(result.VariableRowCount(), 2u);  // both entities grounded
		EXPECT_EQ(runner.groups, 1);
		// One group alone wouldn't show that the reads happened in it, hence the flag check per
		// statement. The minimum of two keeps that loop from passing over an empty or nearly empty
		// list.
		ASSERT_GE(runner.inside.size(), 2u);
		for (size_t at = 0; at < runner.inside.size(); at++) {
			EXPECT_TRUE(runner.inside[at]) << "statement " << at << " ran outside the group";
		}
	}
}

TEST(ProblemSolve, AFailedGroundingQueryEndsTheGroupWithItsError) {
	GroupedRunner runner;
	// The first statement succeeds and the second throws, so the error strikes when the group is
	// already under way.
	runner.fail_at = 2;
	ZeroSolver solver;
	SolveRequest request;
	request.text = Problem("[6,Total,,[2,%3C%3D,,[6,sum,,[1,qty,j]][5,,9]][12,,,]]", "[6,maximize,,[1,qty,i]]");
	try {
		SolveProblem(request, ItemCatalog(), runner, solver);
		FAIL() << "the solve went on past a failed grounding query";
	} catch (const std::exception &error) {
		EXPECT_NE(std::string(error.what()).find("the database refused the statement"), std::string::npos)
		    << error.what();
	}
	// A count of 1 also rules out a second attempt in a new group after the failure.
	EXPECT_EQ(runner.groups, 1);
	EXPECT_TRUE(runner.inside.back());
}

TEST(ProblemSolve, AConceptReadByEveryPartOfTheProblemIsScannedOnce) {
	// The variable's rows, its data bound, the constraints' and the objective's coefficients all come
	// from the one concept: one statement reads its table in the whole solve, whatever reads it (a data
	// term on the other side of a comparison included).
	const std::vector<std::string> problems = {
	    Problem("", "[6,maximize,,[1,qty,i]]"),
	    Problem("[6,Total,,[2,%3C%3D,,[6,sum,,[2,%2A,,[1,cost,j][1,qty,j]]][5,,9]][12,,,]]",
	            "[6,minimize,,[2,%2A,,[1,cost,i][1,qty,i]]]"),
	    Problem("[6,Each,,[2,%3E%3D,,[1,qty,i][1,cost,i]][12,,,[5,,i]]]", "[6,minimize,,[1,qty,i]]"),
	    Problem("[6,Each,,[2,%3E%3D,,[2,-,,[1,qty,i][1,grp,i]][1,cap,i]][12,,,[5,,i]]]",
	            "[6,minimize,,[1,qty,i]]"),
	    Problem("[6,Each,,[2,%3C%3D,,[2,%2A,,[1,grp,i][1,qty,i]][1,cap,i]][12,,,[5,,i]]]"
	            "[6,Total,,[2,%3E%3D,,[6,sum,,[2,%2A,,[1,cost,j][1,qty,j]]][5,,1]][12,,,]]",
	            "[6,minimize,,[2,%2A,,[1,cost,item][1,qty,item]]]"),
	    Problem("[6,Each,,[2,%3C%3D,,[2,%2A,,[1,grp,i][1,qty,i]][5,,9]][12,,,[5,,i]]]"
	            "[6,Total,,[2,%3E%3D,,[6,sum,,[2,%2A,,[1,cost,j][1,qty,j]]][5,,1]][12,,,]]",
	            "[6,minimize,,[2,%2A,,[1,cost,item][1,qty,item]]]"),
	};
	for (const auto &text : problems) {
		SCOPED_TRACE(text);
		ColumnRunner runner;
		ZeroSolver solver;
		SolveRequest request;
		request.text = text;
		SolveResult result = SolveProblem(request, ItemCatalog(), runner, solver);
		EXPECT_EQ(result.status, "OPTIMAL");
		EXPECT_EQ(result.VariableRowCount(), 2u);  // both entities grounded
		// Collects the statements for the failure message, as the bare count wouldn't tell which
		// read was repeated.
		std::string given;
		for (auto &sql : runner.statements) {
			given += "\n  " + sql;
		}
		EXPECT_EQ(runner.TableReads("item"), 1u) << "statements:" << given;
	}
}

TEST(ProblemSolve, EachVariableSaysHowManyInstancesItGroundedWithOrWithoutASolution) {
	const std::string text = Problem("[6,Each,,[2,%3E%3D,,[1,qty,i][1,cost,i]][12,,,[5,,i]]]", "[6,minimize,,[1,qty,i]]");
	for (bool solved : {true, false}) {
		SCOPED_TRACE(solved ? "solved" : "infeasible");
		GroupedRunner runner;
		ZeroSolver zero;
		InfeasibleSolver none;
		SolveRequest request;
		request.text = text;
		SolveResult result = solved ? SolveProblem(request, ItemCatalog(), runner, zero)
		                            : SolveProblem(request, ItemCatalog(), runner, none);
		// Without a solution there are no variable rows to return, yet the instance count stays 2,
		// because it comes from grounding and not from the solver's values.
		EXPECT_EQ(result.status, solved ? "OPTIMAL" : "INFEASIBLE");
		EXPECT_EQ(result.VariableRowCount(), solved ? 2u : 0u);
		ASSERT_EQ(result.instance_counts.size(), 1u);
		EXPECT_EQ(result.instance_counts[0].first, "Variable_1");
		EXPECT_EQ(result.instance_counts[0].second, 2u);  // the entities 1 and 2
	}
}
