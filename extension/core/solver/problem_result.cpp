// The rows of a solve's answer: status, gap and time, the variables' values per solution, the constraints'
// shadow prices and conflict marks.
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

// Variable rows are not stored: their number is the instances of all variables times the
// solutions, and Variable builds any one of them from its position. Rows puts them between the
// stored head rows (status, gap, time, error) and the stored tail rows (constraints). ResultRows
// fills those parts. Without a solution the count is 0, so only head and tail remain.
size_t SolveResult::VariableRowCount() const {
	size_t instances = 0;
	for (auto &variable : variables) {
		instances += variable.keys.size();
	}
	return instances * solutions.size();
}

// Needs at below VariableRowCount(), which also keeps the divisor from being 0. Rows run solution
// by solution, then variable by variable. With variables of 3 and 2 instances and 2 solutions, at
// = 8 gives instances 5, solution 1 and rest 3; the loop takes off the first variable's 3, leaving
// instance 0 of the second.
void SolveResult::Variable(size_t at, ResultRow &row) const {
	size_t instances = VariableRowCount() / (solutions.empty() ? 1 : solutions.size());
	size_t solution = at / instances;
	size_t rest = at % instances;
	size_t variable = 0;
	// A variable without instances is stepped over too, since rest >= 0 holds for it.
	while (rest >= variables[variable].keys.size()) {
		rest -= variables[variable++].keys.size();
	}
	auto &block = variables[variable];
	int column = block.columns[rest];
	row.element_type = "variable";
	row.name = block.name;
	row.key = block.keys.Text(rest);
	row.value = solutions[solution][static_cast<size_t>(column)];
	// Rows passes the same row to each call, so optional fields are cleared here rather than left
	// as they were.
	row.in_conflict.reset();
	row.status = status;
	// Reduced costs and basis statuses are held once, not per solution, and are reported with
	// solution 0 alone.
	bool sensitive = solution == 0 && !reduced_cost.empty();
	row.reduced_cost = sensitive ? std::optional<double>(reduced_cost[static_cast<size_t>(column)]) : std::nullopt;
	row.basis_status =
	    sensitive ? std::optional<std::string>(basis_status[static_cast<size_t>(column)]) : std::nullopt;
	row.sol_index = static_cast<int32_t>(solution);
}

std::vector<ResultRow> SolveResult::Rows() const {
	std::vector<ResultRow> rows = head;
	ResultRow row;
	for (size_t at = 0, count = VariableRowCount(); at < count; at++) {
		Variable(at, row);
		rows.push_back(row);
	}
	rows.insert(rows.end(), tail.begin(), tail.end());
	return rows;
}

namespace solver_internal {

// The rows of the answer: status, gap, time (and the error), the variables' values per solution, the
// constraints' shadow prices and conflict marks, every row with the status.
SolveResult ResultRows(const SolveRequest &request, const Grounder &grounder, const SolverOutcome &first,
                       const std::string &status, double solve_time, std::vector<std::vector<double>> &solutions,
                       bool have_sensitivity, SolverOutcome &sensitivity) {
	std::set<int> conflict_rows(first.conflict_rows.begin(), first.conflict_rows.end());
	SolveResult result;
	result.status = status;
	auto &rows = result.head;
	ResultRow status_row;
	status_row.element_type = "status";
	// Without a solution the value stays unset, so no objective is reported.
	if (first.has_solution) {
		status_row.value = first.objective;
	}
	if (request.conflict) {
		status_row.in_conflict = first.conflict_found ? 1 : 0;
	}
	rows.push_back(status_row);
	ResultRow gap_row;
	gap_row.element_type = "mip_gap";
	gap_row.value = first.mip_gap;
	rows.push_back(gap_row);
	ResultRow time_row;
	time_row.element_type = "solve_time";
	time_row.value = solve_time;
	rows.push_back(time_row);
	if (status == "ERROR") {
		ResultRow error_row;
		error_row.element_type = "error";
		error_row.name = first.message.empty() ? "the solver failed without a message" : first.message;
		rows.push_back(error_row);
	}
	// Counts are recorded even when there is no solution, unlike the instance blocks below.
	for (auto &variable : grounder.variables) {
		result.instance_counts.emplace_back(variable.node->name, variable.keys.size());
	}
	if (!solutions.empty()) {
		for (auto &variable : grounder.variables) {
			SolveResult::VariableInstances instances;
			instances.name = variable.node->name;
			instances.columns = variable.columns;
			// Assumes integer keys until one is not; a variable without instances therefore stays
			// by_number with no numbers.
			instances.keys.by_number = true;
			instances.keys.numbers.reserve(variable.keys.size());
			for (int key : variable.keys) {
				int64_t value;
				if (!grounder.key_pool.Integer(key, value)) {
					instances.keys.by_number = false;
					break;
				}
				instances.keys.numbers.push_back(value);
			}
			if (!instances.keys.by_number) {
				// Drops the integers gathered before the first key that was not one.
				instances.keys.numbers.clear();
				// Keys joined from the same number of integers stay those integers; their texts are
				// written only where a caller reads them.
				size_t fields = 0;
				for (int key : variable.keys) {
					const int64_t *parts;
					size_t count;
					// Here fields is 0 until the first key sets the width, and 0 again on failure.
					// Keys (1,2) and (3,4) give fields 2 and parts 1,2,3,4; a following key of
					// three parts discards them all and the texts are used.
					if (!grounder.key_pool.Parts(key, parts, count) || count < 2 || (fields && count != fields)) {
						fields = 0;
						break;
					}
					if (!fields) {
						fields = count;
						instances.keys.parts.reserve(variable.keys.size() * count);
					}
					instances.keys.parts.insert(instances.keys.parts.end(), parts, parts + count);
				}
				instances.keys.fields = fields;
				if (!fields) {
					instances.keys.parts.clear();
				}
			}
			if (!instances.keys.by_number && !instances.keys.fields) {
				instances.keys.texts.reserve(variable.keys.size());
				for (int key : variable.keys) {
					instances.keys.texts.push_back(grounder.key_pool.Text(key));
				}
			}
			result.variables.push_back(std::move(instances));
		}
		// Empties the caller's vector, so the test for solutions has to come before this.
		result.solutions = std::move(solutions);
		if (have_sensitivity) {
			// Only the column data is moved out; row_dual stays in place for the constraints
			// below.
			result.reduced_cost = std::move(sensitivity.col_dual);
			result.basis_status = std::move(sensitivity.col_basis);
		}
	}
	for (auto &constraint : grounder.constraints) {
		for (auto &instance : constraint.instances) {
			ResultRow row;
			row.element_type = "constraint";
			row.name = constraint.node->name;
			row.key = instance.key;
			// The shadow price is always a number: 0 when the solve gives none (no solution, SOS rows).
			row.value = 0.0;
			// A negative first_row has no entry in row_dual, so the price stays 0.
			if (have_sensitivity && instance.first_row >= 0) {
				row.value = sensitivity.row_dual[instance.first_row];
			}
			if (request.conflict && first.conflict_found) {
				bool in = false;
				// An instance may span several solver rows; one of them in the conflict marks the
				// whole instance.
				for (int r : instance.rows) {
					in = in || conflict_rows.count(r);
				}
				row.in_conflict = in ? 1 : 0;
			}
			result.tail.push_back(row);
		}
	}
	// Stamped once all stored rows exist; variable rows get the status from Variable.
	for (auto *part : {&result.head, &result.tail}) {
		for (auto &row : *part) {
			row.status = status;
		}
	}
	return result;
}

} // namespace solver_internal
} // namespace sovra
