// The incremental views' own pieces, shared by their files: text helpers, the parsed form of a
// rule body (a conjunctive SELECT) and its reader. Not part of the subsystem's interface (fivm.hpp).
#pragma once

#include "fivm.hpp"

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

struct ColRef {
	std::string qualifier;
	std::string column;
};
struct Operand {
	enum Kind { COLUMN, LITERAL, NULL_LITERAL } kind = LITERAL;
	ColRef column;
	std::string literal;
	bool text = false; // a string literal (else a number or a Boolean word)
};
struct Condition {
	Operand left;
	std::string op;
	Operand right;
};
struct SelectItem {
	Operand expr;
	std::string alias;
};
struct SourceRef {
	std::string schema;
	std::string table;
	std::string alias;
};
struct ParsedBody {
	std::vector<SelectItem> items;
	std::vector<SourceRef> sources;
	std::vector<Condition> conditions;
};

// Reads a body: SELECT items FROM tables [JOIN ... ON equalities] [WHERE conditions]. Throws FivmError
// naming `function_name` and what it could not read.
ParsedBody ParseBody(const std::string &sql, const std::string &function_name);

} // namespace fivm
} // namespace sovra
