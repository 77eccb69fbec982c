// The linear model: its columns and rows, the solve with the integers fixed, further solutions by no-good
// cuts, and the sensitivity.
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

// ---------------------------------------------------------------------------
// LinearModel

int LinearModel::AddColumn(double lower, double upper, bool integer, double cost) {
	// The column arrays run in parallel: one index names the same column in all four, so every
	// push here must stay matched.
	col_lower.push_back(lower);
	col_upper.push_back(upper);
	col_integer.push_back(integer);
	col_cost.push_back(cost);
	return ColumnCount() - 1;
}

// Zero coefficients are dropped, yet the row itself is still added with its bounds, even when no
// entry is left.
int LinearModel::AddRow(const std::vector<std::pair<int, double>> &entries, double lower, double upper) {
	for (auto &entry : entries) {
		if (entry.second != 0.0) {
			row_index.push_back(entry.first);
			row_value.push_back(entry.second);
		}
	}
	// Entries of all rows lie end to end, so the size after this row's entries marks where the
	// next row begins.
	row_start.push_back(static_cast<int>(row_index.size()));
	row_lower.push_back(lower);
	row_upper.push_back(upper);
	return RowCount() - 1;
}

void LinearModel::Reserve(size_t columns) {
	col_lower.reserve(columns);
	col_upper.reserve(columns);
	col_integer.reserve(columns);
	col_cost.reserve(columns);
}

bool LinearModel::IsMip() const {
	return std::find(col_integer.begin(), col_integer.end(), true) != col_integer.end();
}

// Needs one value per column of the model. Works on a copy and clears every integer flag, so what
// is solved is a plain LP, which can give duals.
SolverOutcome LinearSolver::SolveWithIntegersFixed(const LinearModel &model, const std::vector<double> &values,
                                                   const SolverOptions &options) {
	LinearModel fixed = model;
	for (int column = 0; column < fixed.ColumnCount(); column++) {
		if (fixed.col_integer[column]) {
			// A solver meets integrality only within a tolerance: 2.9999999 is fixed at 3.
			double value = std::round(values[column]);
			fixed.col_lower[column] = value;
			fixed.col_upper[column] = value;
			fixed.col_integer[column] = false;
		}
	}
	return Solve(fixed, options);
}

} // namespace sovra

namespace sovra {
namespace solver_internal {

// Further solutions: each excluded by a no-good cut over the problem's integer variables (those with
// finite bounds): the distance to every earlier solution is at least 1.
void MoreSolutions(const SolveRequest &request, const LinearModel &model, const Grounder &grounder,
                   LinearSolver &solver, const SolverOptions &options, std::chrono::steady_clock::time_point start,
                   std::vector<std::vector<double>> &solutions, std::string &status, double &solve_time) {
	std::vector<int> cut_columns;
	for (int column : grounder.integer_columns) {
		// The cut uses the distances to both bounds as coefficients, which an infinite bound would
		// not give.
		if (std::isfinite(model.col_lower[column]) && std::isfinite(model.col_upper[column])) {
			cut_columns.push_back(column);
		}
	}
	// Without cut columns the cut would be an empty row with lower bound 1, which nothing
	// satisfies.
	if (request.solution_limit > 1 && status == "OPTIMAL" && model.IsMip() && !cut_columns.empty()) {
		// Cuts pile up in this copy, so each round excludes all earlier solutions. Added columns
		// go at the end, which keeps the original indices valid.
		LinearModel next = model;
		while (static_cast<int64_t>(solutions.size()) < request.solution_limit) {
			const auto &last = solutions.back();
			std::vector<std::pair<int, double>> cut;
			double constant = 0;
			for (int column : cut_columns) {
				double lower = model.col_lower[column];
				double upper = model.col_upper[column];
				double value = std::round(last[column]);
				if (value <= lower) {
					cut.emplace_back(column, 1.0);  // distance x - lower
					constant -= lower;
				} else if (value >= upper) {
					cut.emplace_back(column, -1.0);  // distance upper - x
					constant += upper;
				} else {
					// |x - value| = above + below, one side chosen by a binary
					int above = next.AddColumn(0.0, upper - value, false);
					int below = next.AddColumn(0.0, value - lower, false);
					// Without the binary, above and below could grow together and meet the cut
					// with x unchanged. With bounds 0 to 5 and value 2, side = 1 allows above up
					// to 3 and forces below to 0; side = 0 forces above to 0 and allows below up
					// to 2.
					int side = next.AddColumn(0.0, 1.0, true);
					next.AddRow({{column, 1.0}, {above, -1.0}, {below, 1.0}}, value, value);
					next.AddRow({{above, 1.0}, {side, -(upper - value)}}, -kInfinity, 0.0);
					next.AddRow({{below, 1.0}, {side, value - lower}}, -kInfinity, value - lower);
					cut.emplace_back(above, 1.0);
					cut.emplace_back(below, 1.0);
				}
			}
			// The constant moves to the row's lower bound. For two 0-1 columns last at (1, 0) the
			// distance is (1 - x) + y, so the row reads -x + y >= 0, which only (1, 0) breaks.
			next.AddRow(cut, 1.0 - constant, kInfinity);
			double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
			SolverOptions more = options;
			more.conflict = false;
			if (std::isfinite(options.time_limit_sec)) {
				// The time limit covers the whole run since start, so each round gets only what
				// remains.
				more.time_limit_sec = options.time_limit_sec - elapsed;
				if (more.time_limit_sec <= 0) {
					break;
				}
			}
			SolverOutcome outcome = solver.Solve(next, more);
			solve_time += outcome.solve_time;
			// A solution found when time ran out is still kept, as the last one.
			if (!outcome.has_solution || (outcome.status != "OPTIMAL" && outcome.status != "TIME_LIMIT")) {
				break;
			}
			solutions.push_back(outcome.col_value);
			if (outcome.status != "OPTIMAL") {
				break;
			}
		}
		// When the loop ends short of the limit, the status stays OPTIMAL.
		if (static_cast<int64_t>(solutions.size()) == request.solution_limit) {
			status = "SOLUTION_LIMIT";
		}
	}

}

// Sensitivity: from the LP itself, or for a MIP from the LP with the integers fixed. Whether it is known.
bool Sensitivity(const LinearModel &model, const SolverOutcome &first, LinearSolver &solver,
                 const SolverOptions &options, SolverOutcome &sensitivity, double &solve_time) {
	bool have_sensitivity = false;
	if (first.has_solution && model.ColumnCount() > 0) {
		if (!model.IsMip()) {
			sensitivity = first;
			have_sensitivity = first.has_duals;
		} else if (first.status == "OPTIMAL") {
			SolverOptions lp = options;
			lp.conflict = false;
			sensitivity = solver.SolveWithIntegersFixed(model, first.col_value, lp);
			solve_time += sensitivity.solve_time; // the solver's time includes this run
			// The outcome and the solve time are written even when this is false, so the caller
			// must go by the returned flag.
			have_sensitivity = sensitivity.has_duals && sensitivity.status == "OPTIMAL";
		}
	}

	return have_sensitivity;
}

} // namespace solver_internal
} // namespace sovra
