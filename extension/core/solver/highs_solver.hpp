// The LinearSolver over HiGHS, opened at run time.
#pragma once

#include "problem.hpp"

#include <memory>
#include <string>

namespace sovra {

// library_path: the sovra_highs_library_path setting ('' for the default search).
std::unique_ptr<LinearSolver> MakeHighsSolver(const std::string &library_path);

} // namespace sovra
