// Grounding a problem over the model's data and solving it: the steps of one solve.
//
// The grounder (problem_ground.hpp) takes every data value (bounds, coefficients, instance sets, keys)
// from a query compiled by the query compiler over the problem's references and run through the
// SqlRunner; the solver's files only do the linear algebra around it.
#include "compiler.hpp"
#include "problem.hpp"
#include "problem_ground.hpp"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <set>
#include <string_view>
#include <unordered_map>

namespace sovra {
namespace solver_internal {

void Grounder::Ground(LinearModel &model) {
	if (columns_) {
		NoteMembersRead();
	}
	model_ = &model;
	for (auto &variable : problem_.variables) {
		NamingNan("variable " + variable.name, [&] { GroundVariableNode(variable); });
	}
	for (auto &constraint : problem_.constraints) {
		NamingNan("constraint " + constraint.name, [&] { GroundConstraintNode(constraint); });
	}
	if (problem_.objective) {
		NamingNan("the objective", [&] { GroundObjective(*problem_.objective); });
	}
}

std::string StatusOf(const SolverOutcome &outcome) {
	return outcome.status.empty() ? "ERROR" : outcome.status;
}

} // namespace solver_internal

using namespace solver_internal;

SolveResult SolveProblem(const SolveRequest &request, const CatalogSnapshot &catalog, SqlRunner &sql,
                         LinearSolver &solver) {
	if (request.solution_limit < 1) {
		throw ProblemError(std::string(kFn) + "the solution limit is " + std::to_string(request.solution_limit) +
		                   "; pass 1 or more.");
	}
	if (!(request.time_limit_sec > 0)) {
		throw ProblemError(std::string(kFn) + "time_limit_sec is " + FormatNumber(request.time_limit_sec) +
		                   "; pass a positive number of seconds.");
	}
	PhaseClock clock;
	ProblemText problem = ReadProblem(request.text);
	clock.Lap("read_text");
	LinearModel model;
	Grounder grounder(problem, catalog, sql, request);
	// Every value of the problem from one state of the data: a commit that lands between two of the
	// grounding's queries would otherwise ground, say, a variable's instances from before it and a
	// constraint's coefficients from after it.
	sql.Together([&] { grounder.Ground(model); });
	clock.Lap("ground");
	clock.Add("ground_queries", grounder.query_seconds);
	clock.Add("ground_compile", grounder.compile_seconds);
	clock.Add("ground_query_count", grounder.query_count);

	auto start = std::chrono::steady_clock::now();
	SolverOptions options;
	options.time_limit_sec = request.time_limit_sec;
	options.threads = request.threads;
	options.conflict = request.conflict;

	SolverOutcome first;
	if (model.ColumnCount() == 0 && model.RowCount() == 0) {
		first.status = "OPTIMAL";
		first.has_solution = true;
		first.objective = model.offset;
	} else {
		first = solver.Solve(model, options);
	}
	clock.Lap("solve_call");
	clock.Add("solve_highs_run", first.solve_time);
	std::vector<std::vector<double>> solutions;
	if (first.has_solution) {
		solutions.push_back(first.col_value);
	}
	std::string status = StatusOf(first);
	double solve_time = first.solve_time;

	MoreSolutions(request, model, grounder, solver, options, start, solutions, status, solve_time);

	clock.Lap("more_solutions");
	SolverOutcome sensitivity;
	bool have_sensitivity = Sensitivity(model, first, solver, options, sensitivity, solve_time);

	clock.Lap("sensitivity");
	clock.Add("sensitivity_highs_run", model.IsMip() ? sensitivity.solve_time : 0.0);
	SolveResult result =
	    ResultRows(request, grounder, first, status, solve_time, solutions, have_sensitivity, sensitivity);
	clock.Lap("result_rows");
	return result;
}

} // namespace sovra
