// The incremental views' own pieces, shared by their files: text helpers. Not part of the
// subsystem's interface (fivm.hpp, view_body.hpp).
#pragma once

#include "fivm.hpp"
#include "view_body.hpp"

#include <string>
#include <vector>

namespace sovra {
namespace fivm {

std::string Lower(std::string text);
std::string Upper(std::string text);
std::string Trim(const std::string &text);
// The number `text` holds, all of it (inf, infinity, true and false too); false when it holds none.
bool ParseNumber(const std::string &text, double &out);
bool PlainInteger(const std::string &text);
std::string FormatDouble(double value);
// Numbers by value when both are numbers, else texts by bytes.
int CompareValues(const std::string &a, const std::string &b);

} // namespace fivm
} // namespace sovra
