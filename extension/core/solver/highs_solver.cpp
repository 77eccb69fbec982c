// The solver adapter over HiGHS's C API, loaded at run time from the libhighs
// that the `highsbox` package (HiGHS's binary distribution) ships; the header
// comes from the same pinned release.
//
// Search order for the library: the sovra_highs_library_path setting (the
// Python package sets it to the installed highsbox's library); the highsbox
// package beside this extension's directory (an installed wheel); the system's
// library search path. A HiGHS that another module of the process carries
// (highspy's, say) is never borrowed: its release and build are not ours.
#include "highs_solver.hpp"

#include "interfaces/highs_c_api.h"
#include "interrupt.hpp"

#include "library_directory.hpp"

#ifndef __EMSCRIPTEN__
#include <dlfcn.h>
#endif
#ifdef __linux__
#include <sched.h>
#endif

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

namespace sovra {

namespace {

// The threads a solve on this thread asks HiGHS for. HiGHS starts its workers the first time a thread
// solves (they serve that thread's later solves) and ends the process when the machine refuses one, so
// the count is one the machine gives now: that many threads are started and joined first, and a machine
// that refuses any gets a solve without workers. Unset, it is half the cores the process may run on (HiGHS
// would take half the machine's, whatever the process is pinned to). Decided once per thread: its
// workers, once started, stay as they are.
HighsInt SolveThreads(int64_t asked) {
	thread_local HighsInt decided = 0;
	if (decided > 0) {
		return decided;
	}
	int64_t wanted = asked;
	if (wanted <= 0) {
		int64_t cores = static_cast<int64_t>(std::thread::hardware_concurrency());
#ifdef __linux__
		cpu_set_t usable;
		if (sched_getaffinity(0, sizeof(usable), &usable) == 0) {
			cores = CPU_COUNT(&usable);
		}
#endif
		wanted = std::max<int64_t>(1, (cores + 1) / 2);
	}
	std::vector<std::thread> started;
	bool refused = false;
	for (int64_t i = 1; i < wanted; i++) {
		try {
			started.emplace_back([] {});
		} catch (const std::system_error &) {
			refused = true;
			break;
		}
	}
	for (auto &thread : started) {
		thread.join();
	}
	decided = refused ? 1 : static_cast<HighsInt>(wanted);
	return decided;
}

struct HighsApi {
	decltype(&Highs_create) create = nullptr;
	decltype(&Highs_destroy) destroy = nullptr;
	decltype(&Highs_passModel) pass_model = nullptr;
	decltype(&Highs_run) run = nullptr;
	decltype(&Highs_getModelStatus) model_status = nullptr;
	decltype(&Highs_getSolution) solution = nullptr;
	decltype(&Highs_getBasis) basis = nullptr;
	decltype(&Highs_getObjectiveValue) objective = nullptr;
	decltype(&Highs_getDoubleInfoValue) double_info = nullptr;
	decltype(&Highs_getIntInfoValue) int_info = nullptr;
	decltype(&Highs_setBoolOptionValue) set_bool = nullptr;
	decltype(&Highs_setIntOptionValue) set_int = nullptr;
	decltype(&Highs_setDoubleOptionValue) set_double = nullptr;
	decltype(&Highs_setStringOptionValue) set_string = nullptr;
	decltype(&Highs_getRunTime) run_time = nullptr;
	decltype(&Highs_getIis) iis = nullptr;
	decltype(&Highs_getSizeofHighsInt) sizeof_int = nullptr;
	decltype(&Highs_setCallback) set_callback = nullptr;
	decltype(&Highs_startCallback) start_callback = nullptr;
	decltype(&Highs_changeColsBoundsByRange) change_bounds = nullptr;
	decltype(&Highs_changeColsIntegralityByRange) change_integrality = nullptr;
};

// Asks HiGHS to stop once sovra_interrupt() has been called after the run began.
struct InterruptCheck {
	uint64_t epoch;
	bool stopped = false;
};

void StopOnInterrupt(int, const char *, const HighsCallbackDataOut *, HighsCallbackDataIn *data_in, void *user_data) {
	auto check = static_cast<InterruptCheck *>(user_data);
	if (data_in && InterruptEpoch() != check->epoch) {
		check->stopped = true;
		data_in->user_interrupt = 1;
	}
}

std::mutex api_mutex;
HighsApi *loaded_api = nullptr;

#ifdef __EMSCRIPTEN__
void *OpenLibrary(const std::string &, std::string &tried) {
	tried = "nothing: the browser build cannot open native libraries";
	return nullptr;
}

void *dlsym(void *, const char *) {
	return nullptr;
}
#else
void *OpenLibrary(const std::string &override_path, std::string &tried) {
	std::vector<std::pair<std::string, int>> candidates;
	if (!override_path.empty()) {
		candidates.emplace_back(override_path, RTLD_NOW | RTLD_LOCAL);
	}
	std::string own = LibraryDirectory();
	if (!own.empty()) {
		candidates.emplace_back(own + "/../highsbox/highs_dist/lib/libhighs.so", RTLD_NOW | RTLD_LOCAL);
	}
	candidates.emplace_back("libhighs.so.1", RTLD_NOW | RTLD_LOCAL);
	candidates.emplace_back("libhighs.so", RTLD_NOW | RTLD_LOCAL);
	for (auto &candidate : candidates) {
		void *handle = dlopen(candidate.first.c_str(), candidate.second);
		if (handle) {
			return handle;
		}
		if (!(candidate.second & RTLD_NOLOAD)) {
			tried += (tried.empty() ? "" : ", ") + candidate.first;
		}
	}
	return nullptr;
}
#endif

template <class T>
void Resolve(void *handle, const char *name, T &target) {
	target = reinterpret_cast<T>(dlsym(handle, name));
	if (!target) {
		throw std::runtime_error(std::string("sovra_solve_prescriptive: the HiGHS library lacks the function ") + name +
		                         "; install highsbox " SOVRA_HIGHSBOX_VERSION " (pip install highsbox==" SOVRA_HIGHSBOX_VERSION
		                         ").");
	}
}

const HighsApi &Api(const std::string &override_path) {
	std::lock_guard<std::mutex> guard(api_mutex);
	if (loaded_api) {
		return *loaded_api;
	}
	std::string tried;
	void *handle = OpenLibrary(override_path, tried);
	if (!handle) {
		throw std::runtime_error("sovra_solve_prescriptive: the HiGHS solver library was not found (tried " + tried +
		                         "); install it with pip install highsbox==" SOVRA_HIGHSBOX_VERSION
		                         " or SET sovra_highs_library_path = '<path of libhighs>'.");
	}
	auto api = new HighsApi();
	try {
		Resolve(handle, "Highs_create", api->create);
		Resolve(handle, "Highs_destroy", api->destroy);
		Resolve(handle, "Highs_passModel", api->pass_model);
		Resolve(handle, "Highs_run", api->run);
		Resolve(handle, "Highs_getModelStatus", api->model_status);
		Resolve(handle, "Highs_getSolution", api->solution);
		Resolve(handle, "Highs_getBasis", api->basis);
		Resolve(handle, "Highs_getObjectiveValue", api->objective);
		Resolve(handle, "Highs_getDoubleInfoValue", api->double_info);
		Resolve(handle, "Highs_getIntInfoValue", api->int_info);
		Resolve(handle, "Highs_setBoolOptionValue", api->set_bool);
		Resolve(handle, "Highs_setIntOptionValue", api->set_int);
		Resolve(handle, "Highs_setDoubleOptionValue", api->set_double);
		Resolve(handle, "Highs_setStringOptionValue", api->set_string);
		Resolve(handle, "Highs_getRunTime", api->run_time);
		Resolve(handle, "Highs_getIis", api->iis);
		Resolve(handle, "Highs_getSizeofHighsInt", api->sizeof_int);
		Resolve(handle, "Highs_setCallback", api->set_callback);
		Resolve(handle, "Highs_startCallback", api->start_callback);
		Resolve(handle, "Highs_changeColsBoundsByRange", api->change_bounds);
		Resolve(handle, "Highs_changeColsIntegralityByRange", api->change_integrality);
		void *probe = api->create();
		HighsInt size = api->sizeof_int(probe);
		api->destroy(probe);
		if (size != static_cast<HighsInt>(sizeof(HighsInt))) {
			throw std::runtime_error("sovra_solve_prescriptive: the HiGHS library uses " + std::to_string(size) +
			                         "-byte integers, the extension was built for " + std::to_string(sizeof(HighsInt)) +
			                         "; install highsbox==" SOVRA_HIGHSBOX_VERSION ".");
		}
	} catch (...) {
		delete api;
		throw;
	}
	loaded_api = api;  // kept for the life of the process, as the library is
	return *loaded_api;
}

std::string StatusText(HighsInt status) {
	if (status == kHighsModelStatusOptimal || status == kHighsModelStatusModelEmpty) {
		return "OPTIMAL";
	}
	if (status == kHighsModelStatusInfeasible) {
		return "INFEASIBLE";
	}
	if (status == kHighsModelStatusUnbounded) {
		return "UNBOUNDED";
	}
	if (status == kHighsModelStatusUnboundedOrInfeasible) {
		return "INFEASIBLE_OR_UNBOUNDED";
	}
	if (status == kHighsModelStatusTimeLimit) {
		return "TIME_LIMIT";
	}
	if (status == kHighsModelStatusIterationLimit) {
		return "ITERATION_LIMIT";
	}
	if (status == kHighsModelStatusSolutionLimit) {
		return "SOLUTION_LIMIT";
	}
	if (status == kHighsModelStatusInterrupt) {
		return "INTERRUPTED";
	}
	if (status == kHighsModelStatusObjectiveBound || status == kHighsModelStatusObjectiveTarget) {
		return "OBJECTIVE_LIMIT";
	}
	if (status == kHighsModelStatusUnknown) {
		return "UNKNOWN";
	}
	return "ERROR";
}

const char *BasisText(HighsInt status) {
	switch (status) {
	case kHighsBasisStatusBasic:
		return "BASIC";
	case kHighsBasisStatusLower:
		return "AT_LOWER";
	case kHighsBasisStatusUpper:
		return "AT_UPPER";
	case kHighsBasisStatusZero:
		return "FREE";
	default:
		return "NONBASIC";
	}
}

class Instance {
public:
	explicit Instance(const HighsApi &api) : api_(api), highs_(api.create()) {
	}
	~Instance() {
		const HighsApi *api = &api_;  // loaded once, kept for the life of the process
		void *highs = highs_;
		ReleaseLater([api, highs]() { api->destroy(highs); });
	}
	void *get() const {
		return highs_;
	}

private:
	const HighsApi &api_;
	void *highs_;
};

class HighsSolver : public LinearSolver {
public:
	explicit HighsSolver(std::string library_path) : library_path_(std::move(library_path)) {
	}

	SolverOutcome Solve(const LinearModel &model, const SolverOptions &options) override {
		const HighsApi &api = Api(library_path_);
		kept_.reset();
		kept_model_ = nullptr;
		SolverOutcome outcome = Run(api, model, options, true);
		if (kept_ && !(outcome.status == "OPTIMAL" && outcome.has_solution && model.IsMip())) {
			kept_.reset();
		}
		kept_model_ = kept_ ? &model : nullptr;
		// Presolve may leave "infeasible or unbounded" open on an LP: ask again without it.
		if (outcome.status == "INFEASIBLE_OR_UNBOUNDED" && !model.IsMip()) {
			SolverOutcome again = Run(api, model, options, false);
			again.solve_time += outcome.solve_time;
			if (again.status != "ERROR") {
				outcome = again;
			}
		}
		return outcome;
	}

	// On the instance that solved `model` last (the MIP), when there is one: its integer columns are
	// fixed and made continuous there, which spares handing HiGHS the whole model again.
	SolverOutcome SolveWithIntegersFixed(const LinearModel &model, const std::vector<double> &values,
	                                     const SolverOptions &options) override {
		std::unique_ptr<Instance> instance = std::move(kept_);
		bool same = instance && kept_model_ == &model && values.size() == static_cast<size_t>(model.ColumnCount());
		kept_model_ = nullptr;
		if (!same) {
			return LinearSolver::SolveWithIntegersFixed(model, values, options);
		}
		const HighsApi &api = Api(library_path_);
		void *highs = instance->get();
		// Over the whole range of columns: the integer ones fixed, the others with their own bounds.
		HighsInt count = model.ColumnCount();
		std::vector<double> lower(model.col_lower), upper(model.col_upper);
		for (int column = 0; column < count; column++) {
			if (model.col_integer[column]) {
				lower[column] = upper[column] = std::round(values[column]);
			}
		}
		std::vector<HighsInt> continuous(static_cast<size_t>(count), kHighsVarTypeContinuous);
		if (count == 0 || api.change_bounds(highs, 0, count - 1, lower.data(), upper.data()) == kHighsStatusError ||
		    api.change_integrality(highs, 0, count - 1, continuous.data()) == kHighsStatusError) {
			return LinearSolver::SolveWithIntegersFixed(model, values, options);
		}
		SolverOutcome outcome = RunOn(api, highs, model.ColumnCount(), model.RowCount(), false, options);
		if (outcome.status != "OPTIMAL") {
			// Anything but a clean optimum is asked again of a fresh solver, as before.
			return LinearSolver::SolveWithIntegersFixed(model, values, options);
		}
		return outcome;
	}

private:
	SolverOutcome Run(const HighsApi &api, const LinearModel &model, const SolverOptions &options, bool presolve) {
		SolverOutcome outcome;
		auto instance = std::make_unique<Instance>(api);
		void *highs = instance->get();
		api.set_bool(highs, "output_flag", false);
		if (std::isfinite(options.time_limit_sec)) {
			api.set_double(highs, "time_limit", options.time_limit_sec);
		}
		api.set_int(highs, "threads", SolveThreads(options.threads));
		if (!presolve) {
			api.set_string(highs, "presolve", "off");
		}
		HighsInt num_col = model.ColumnCount();
		HighsInt num_row = model.RowCount();
		// The matrix goes to HiGHS as the model holds it when HiGHS's integers are ints (the usual build).
		const HighsInt *start = nullptr;
		const HighsInt *index = nullptr;
		std::vector<HighsInt> start_copy, index_copy;
		if (std::is_same<HighsInt, int>::value) {
			start = reinterpret_cast<const HighsInt *>(model.row_start.data());
			index = reinterpret_cast<const HighsInt *>(model.row_index.data());
		} else {
			start_copy.assign(model.row_start.begin(), model.row_start.end() - 1);
			index_copy.assign(model.row_index.begin(), model.row_index.end());
			start = start_copy.data();
			index = index_copy.data();
		}
		std::vector<HighsInt> integrality;
		bool mip = model.IsMip();
		if (mip) {
			integrality.resize(model.col_integer.size());
			for (size_t column = 0; column < integrality.size(); column++) {
				integrality[column] = model.col_integer[column] ? kHighsVarTypeInteger : kHighsVarTypeContinuous;
			}
		}
		// HiGHS reads IEEE infinity as "no bound".
		HighsInt pass = api.pass_model(
		    highs, num_col, num_row, static_cast<HighsInt>(model.row_index.size()), 0, kHighsMatrixFormatRowwise, 0,
		    model.maximize ? kHighsObjSenseMaximize : kHighsObjSenseMinimize, model.offset, model.col_cost.data(),
		    model.col_lower.data(), model.col_upper.data(), model.row_lower.data(), model.row_upper.data(),
		    num_row ? start : nullptr, model.row_index.empty() ? nullptr : index,
		    model.row_value.empty() ? nullptr : model.row_value.data(), nullptr, nullptr, nullptr,
		    mip ? integrality.data() : nullptr);
		if (pass == kHighsStatusError) {
			outcome.status = "ERROR";
			outcome.message = "HiGHS refused the model (Highs_passModel failed)";
			return outcome;
		}
		outcome = RunOn(api, highs, num_col, num_row, mip, options);
		if (mip && presolve) {
			kept_ = std::move(instance);
		}
		return outcome;
	}

	// Runs the model `highs` holds and reads its outcome.
	SolverOutcome RunOn(const HighsApi &api, void *highs, HighsInt num_col, HighsInt num_row, bool mip,
	                    const SolverOptions &options) {
		SolverOutcome outcome;
		InterruptCheck check {InterruptEpoch()};
		api.set_callback(highs, StopOnInterrupt, &check);
		for (HighsInt type : {kHighsCallbackSimplexInterrupt, kHighsCallbackIpmInterrupt, kHighsCallbackMipInterrupt}) {
			api.start_callback(highs, type);
		}
		double earlier = api.run_time(highs);  // an instance's run time adds up over its runs
		HighsInt run = api.run(highs);
		if (check.stopped) {
			throw std::runtime_error("sovra_solve_prescriptive: the solve was interrupted.");
		}
		outcome.solve_time = api.run_time(highs) - earlier;
		HighsInt status = api.model_status(highs);
		outcome.status = StatusText(status);
		if (run == kHighsStatusError && outcome.status == "OPTIMAL") {
			outcome.status = "ERROR";
		}
		if (outcome.status == "ERROR") {
			outcome.message = "HiGHS stopped with model status " + std::to_string(status);
			return outcome;
		}
		HighsInt primal_status = 0;
		api.int_info(highs, "primal_solution_status", &primal_status);
		// Values are reported for a solution or an incumbent, never for an infeasible or unbounded model.
		bool reportable = outcome.status == "OPTIMAL" || outcome.status == "TIME_LIMIT" ||
		                  outcome.status == "SOLUTION_LIMIT" || outcome.status == "ITERATION_LIMIT" ||
		                  outcome.status == "INTERRUPTED";
		outcome.has_solution = reportable && primal_status == 2;  // feasible
		if (outcome.has_solution) {
			outcome.col_value.assign(num_col, 0.0);
			std::vector<double> col_dual(num_col), row_value(num_row), row_dual(num_row);
			api.solution(highs, outcome.col_value.data(), col_dual.data(), row_value.data(), row_dual.data());
			outcome.objective = api.objective(highs);
			HighsInt dual_status = 0;
			api.int_info(highs, "dual_solution_status", &dual_status);
			if (!mip && dual_status == 2) {
				outcome.has_duals = true;
				outcome.col_dual = std::move(col_dual);
				outcome.row_dual = std::move(row_dual);
				std::vector<HighsInt> col_basis(num_col), row_basis(num_row);
				api.basis(highs, col_basis.data(), row_basis.data());
				outcome.col_basis.reserve(col_basis.size());
				for (HighsInt basis : col_basis) {
					outcome.col_basis.emplace_back(BasisText(basis));
				}
			}
		}
		if (mip) {
			double gap = 0.0;
			api.double_info(highs, "mip_gap", &gap);
			outcome.mip_gap = std::isfinite(gap) ? gap : 0.0;
		}
		if (options.conflict && (outcome.status == "INFEASIBLE" || outcome.status == "INFEASIBLE_OR_UNBOUNDED")) {
			// Elastic LP with row priority; for a MIP, on its relaxation.
			api.set_int(highs, "iis_strategy", kHighsIisStrategyFromLpRowPriority | (mip ? 16 : 0));
			HighsInt iis_cols = 0, iis_rows = 0;
			std::vector<HighsInt> col_index(num_col + 1), row_index(num_row + 1), col_bound(num_col + 1),
			    row_bound(num_row + 1), col_status(num_col + 1), row_status(num_row + 1);
			HighsInt found = api.iis(highs, &iis_cols, &iis_rows, col_index.data(), row_index.data(), col_bound.data(),
			                         row_bound.data(), col_status.data(), row_status.data());
			if (found != kHighsStatusError && (iis_rows > 0 || iis_cols > 0)) {
				outcome.conflict_found = true;
				for (HighsInt idx = 0; idx < iis_rows; idx++) {
					outcome.conflict_rows.push_back(static_cast<int>(row_index[idx]));
				}
			}
		}
		return outcome;
	}

	std::string library_path_;
	std::unique_ptr<Instance> kept_;          // the instance of the last MIP solved to optimality
	const LinearModel *kept_model_ = nullptr; // the model it holds
};

// One background thread taking the releases in turn. Never destroyed; at exit the process waits for
// the queue to empty, so no release runs while the solver library is being torn down.
class Releaser {
public:
	// Queues `release` (moved from only once it is queued).
	void Add(std::function<void()> &release) {
		{
			std::lock_guard<std::mutex> guard(mutex_);
			if (!started_) {
				std::thread(&Releaser::Work, this).detach();
				started_ = true;
			}
			queue_.push_back(std::move(release));
		}
		ready_.notify_one();
	}

	// Returns once nothing is queued or running.
	void Drain() {
		std::unique_lock<std::mutex> lock(mutex_);
		idle_.wait(lock, [this]() { return queue_.empty() && !busy_; });
	}

private:
	void Work() {
		for (;;) {
			std::function<void()> release;
			{
				std::unique_lock<std::mutex> lock(mutex_);
				ready_.wait(lock, [this]() { return !queue_.empty(); });
				release = std::move(queue_.front());
				queue_.pop_front();
				busy_ = true;
			}
			try {
				release();
			} catch (...) {
			}
			release = nullptr;
			{
				std::lock_guard<std::mutex> guard(mutex_);
				busy_ = false;
			}
			idle_.notify_all();
		}
	}

	std::mutex mutex_;
	std::condition_variable ready_;
	std::condition_variable idle_;
	std::deque<std::function<void()>> queue_;
	bool started_ = false;
	bool busy_ = false;
};

Releaser *TheReleaser() {
	static Releaser *releaser = [] {
		auto *made = new Releaser();
		std::atexit([] { TheReleaser()->Drain(); });
		return made;
	}();
	return releaser;
}

} // namespace

void ReleaseLater(std::function<void()> release) {
	try {
		TheReleaser()->Add(release);
		return;
	} catch (...) {
	}
	release();  // no thread to hand it to
}

std::unique_ptr<LinearSolver> MakeHighsSolver(const std::string &library_path) {
	return std::make_unique<HighsSolver>(library_path);
}

} // namespace sovra
