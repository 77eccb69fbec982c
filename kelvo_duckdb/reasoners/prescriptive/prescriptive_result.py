"""The report of one solve."""

_SOLVED_STATUSES = ("OPTIMAL", "SOLUTION_LIMIT")


class ProblemSolveInfo:
    """How a solve ended: status, objective, gap, time, conflicts and write-back failures."""

    def __init__(
        self,
        termination_status="OPTIMAL",
        objective_value=None,
        printed_model=None,
        error=None,
        solve_time_sec=0.0,
        conflict=False,
        conflict_status="NO_CONFLICT_EXISTS",
        num_points=None,
        sensitivity=False,
        write_back_errors=None,
        relative_gap=None,
    ):
        self.termination_status = termination_status
        self.objective_value = objective_value
        self.printed_model = printed_model
        self.error = error
        self.solve_time_sec = solve_time_sec
        self.conflict = conflict
        self.conflict_status = conflict_status
        if num_points is None:
            num_points = 1 if termination_status in _SOLVED_STATUSES else 0
        self.num_points = num_points
        self.sensitivity = sensitivity
        self.write_back_errors = list(write_back_errors) if write_back_errors else []
        self.relative_gap = relative_gap
        self.proven_optimal = termination_status in _SOLVED_STATUSES
        # Set by a solve that returned no solution: no decision column was touched.
        self.nothing_written = False

    @property
    def is_proven_optimal(self):
        """True only when the solver proved the solution optimal."""
        return self.termination_status == "OPTIMAL"

    def display(self):
        """Print the report, one line per fact that is set."""
        print("Termination Status: " + str(self.termination_status))
        if self.objective_value is not None:
            print("Objective Value: " + str(self.objective_value))
        if self.relative_gap is not None and self.termination_status != "OPTIMAL":
            print("Optimality Gap: " + format(self.relative_gap * 100, ".4f") + "% (objective is NOT proven optimal)")
        if self.objective_value is not None and not self.proven_optimal:
            print(
                "NOT PROVEN OPTIMAL: this is the best solution found before the solve stopped ("
                + str(self.termination_status)
                + "); any values written back to concept tables are that incumbent, not a proven optimum."
            )
        if self.conflict:
            print("Conflict status: " + str(self.conflict_status))
        if self.solve_time_sec:
            print("Solve Time: " + format(self.solve_time_sec, ".4f") + " sec")
        if self.error:
            print("Error: " + str(self.error))
        if self.nothing_written:
            print(
                "Nothing written back: the solve returned no solution, so the decision variables' "
                "columns keep the values they held before."
            )
        if self.write_back_errors:
            print("Write-back errors (" + str(len(self.write_back_errors)) + "):")
            for target, error in self.write_back_errors:
                print("  " + str(target) + ": " + str(error))
