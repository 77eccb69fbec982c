// The LinearSolver over HiGHS, opened at run time.
#pragma once

#include "problem.hpp"

#include <functional>
#include <memory>
#include <string>

namespace sovra {

// library_path: the sovra_highs_library_path setting ('' for the default search).
std::unique_ptr<LinearSolver> MakeHighsSolver(const std::string &library_path);

// Runs `release` on a background thread of the process. Freeing a large structure (a solver instance,
// the rows of a solve) hands its memory back to the system, which takes milliseconds the caller's
// statement need not wait for. Runs it at once when no thread can be started.
void ReleaseLater(std::function<void()> release);

} // namespace sovra
