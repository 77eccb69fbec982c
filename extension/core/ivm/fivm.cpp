/*
 * Turns SQL texts into canonical values that can be matched as plain strings, and holds the
 * registry through which calls reach the incremental views. ViewRegistry works with two levels of
 * lock: its own mutex guards the map of names, and each slot's mutex guards one view. A call finds
 * its slot, lets go of the map and then locks the slot, so long work on one view does not hold up
 * calls on another. A creation fills the new view before it enters the map.
 */
#include "fivm.hpp"
#include "fivm_body.hpp"

#include "hash_mix.hpp"
#include "sql_text.hpp"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <limits>
#include <set>

namespace sovra {
namespace fivm {

// The length is given because the literal starts with a NUL byte; read as a C string it would end
// there and come out empty.
const std::string kNull("\0N", 2);

std::string Lower(std::string text) {
	for (auto &c : text) {
		// The cast is needed because tolower is undefined for negative values other than EOF, and
		// a plain char can be negative.
		c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
	}
	return text;
}

std::string Upper(std::string text) {
	for (auto &c : text) {
		c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
	}
	return text;
}

std::string Trim(const std::string &text) {
	size_t begin = 0, end = text.size();
	while (begin < end && std::isspace(static_cast<unsigned char>(text[begin]))) {
		begin++;
	}
	while (end > begin && std::isspace(static_cast<unsigned char>(text[end - 1]))) {
		end--;
	}
	return text.substr(begin, end - begin);
}

// Infinity and the truth values are matched as words first, so "TRUE" reads as 1; the rest goes to
// strtod. `out` may be written even when the result is false, so use it only after true.
bool ParseNumber(const std::string &text, double &out) {
	std::string t = Trim(text);
	if (t.empty()) {
		return false;
	}
	std::string lower = Lower(t);
	if (lower == "infinity" || lower == "inf" || lower == "+infinity" || lower == "+inf") {
		out = std::numeric_limits<double>::infinity();
		return true;
	}
	if (lower == "-infinity" || lower == "-inf") {
		out = -std::numeric_limits<double>::infinity();
		return true;
	}
	if (lower == "true") {
		out = 1;
		return true;
	}
	if (lower == "false") {
		out = 0;
		return true;
	}
	char *end = nullptr;
	out = std::strtod(t.c_str(), &end);
	// Text left over after the number refuses it: "12abc" stops at the "a".
	return end && *end == '\0';
}

// Digits without leading zeros, an optional minus sign (not on zero), at most 15
// digits: exact as a double and printed back the same.
bool PlainInteger(const std::string &text) {
	size_t start = !text.empty() && text[0] == '-' ? 1 : 0;
	size_t digits = text.size() - start;
	// The test for no digits comes first, so text[start] is looked at only where a character
	// stands. "-5" passes with start 1 and one digit; "007" and "-0" are refused and take the
	// longer way through Canonical.
	if (digits == 0 || digits > 15 || (text[start] == '0' && (digits > 1 || start == 1))) {
		return false;
	}
	for (size_t i = start; i < text.size(); i++) {
		if (text[i] < '0' || text[i] > '9') {
			return false;
		}
	}
	return true;
}

namespace {

// The 64-bit integer `text` holds, all of it (an optional sign, then digits only); false when it holds
// none or one past 64 bits. A double holds integers exactly to 2^53 only, so keys beyond are read so.
bool ParseInteger64(const std::string &text, long long &out) {
	size_t start = !text.empty() && (text[0] == '-' || text[0] == '+') ? 1 : 0;
	// The largest value, 9223372036854775807, has nineteen digits, so longer texts are refused at
	// once. 9999999999999999999 also has nineteen and is caught below through errno.
	if (text.size() == start || text.size() - start > 19) {
		return false;
	}
	for (size_t i = start; i < text.size(); i++) {
		if (text[i] < '0' || text[i] > '9') {
			return false;
		}
	}
	// strtoll sets errno on overflow but does not clear it on success, so a value left by an
	// earlier call would look like a failure.
	errno = 0;
	char *end = nullptr;
	out = std::strtoll(text.c_str(), &end, 10);
	return errno == 0 && end && *end == '\0';
}

} // namespace

std::string FormatDouble(double value) {
	if (std::isinf(value)) {
		return value > 0 ? "inf" : "-inf";
	}
	// Negative zero also compares equal to 0, so both zeros share one text instead of "0" and
	// "-0".
	if (value == 0) {
		return "0";
	}
	char buffer[64];
	// Fifteen digits give the shorter text when it reads back as the same double, so 0.1 stays
	// "0.1". The double 0.1 + 0.2 would print as 0.3, which is another double, so it gets
	// seventeen digits, enough to identify it.
	std::snprintf(buffer, sizeof(buffer), "%.15g", value);
	if (std::strtod(buffer, nullptr) != value) {
		std::snprintf(buffer, sizeof(buffer), "%.17g", value);
	}
	return buffer;
}

int CompareValues(const std::string &a, const std::string &b) {
	long long i, j;
	// Integers go first because doubles merge large neighbours: 9007199254740993 and
	// 9007199254740992 would come out equal. Pairs such as "10" and "9.5" compare as doubles. If
	// either text is no number, both compare as strings, so "10" comes before "9a".
	if (ParseInteger64(a, i) && ParseInteger64(b, j)) {
		return i < j ? -1 : (i > j ? 1 : 0);
	}
	double x, y;
	if (ParseNumber(a, x) && ParseNumber(b, y)) {
		return x < y ? -1 : (x > y ? 1 : 0);
	}
	return a < b ? -1 : (a > b ? 1 : 0);
}

Semiring ParseSemiring(const std::string &name, const std::string &function_name) {
	std::string lower = Lower(Trim(name));
	if (lower == "boolean") {
		return Semiring::BOOLEAN;
	}
	if (lower == "natural") {
		return Semiring::NATURAL;
	}
	if (lower == "tropical") {
		return Semiring::TROPICAL;
	}
	if (lower == "real") {
		return Semiring::REAL;
	}
	throw FivmError(function_name + ": unknown semiring '" + name +
	                "'; use 'boolean', 'natural', 'tropical' or 'real'.");
}

const char *SemiringName(Semiring semiring) {
	switch (semiring) {
	case Semiring::BOOLEAN:
		return "boolean";
	case Semiring::NATURAL:
		return "natural";
	case Semiring::TROPICAL:
		return "tropical";
	default:
		return "real";
	}
}

bool IsPayloadFree(Semiring semiring) {
	return semiring == Semiring::BOOLEAN || semiring == Semiring::NATURAL;
}

ValueKind KindOfType(const std::string &sql_type) {
	std::string t = Upper(Trim(sql_type));
	if (t == "BOOLEAN" || t == "BOOL") {
		return ValueKind::BOOLEAN;
	}
	static const char *integers[] = {"TINYINT", "SMALLINT", "INTEGER", "INT", "BIGINT", "HUGEINT", "UTINYINT",
	                                 "USMALLINT", "UINTEGER", "UBIGINT", "UHUGEINT", "INT1", "INT2", "INT4", "INT8"};
	for (auto name : integers) {
		if (t == name) {
			return ValueKind::INTEGER;
		}
	}
	// DECIMAL and NUMERIC match by prefix because their type text can carry a width and scale, as
	// in DECIMAL(10,2). A type that matches none of the tests is treated as TEXT.
	if (t == "DOUBLE" || t == "FLOAT" || t == "REAL" || t == "FLOAT4" || t == "FLOAT8" || t.rfind("DECIMAL", 0) == 0 ||
	    t.rfind("NUMERIC", 0) == 0) {
		return ValueKind::FLOAT;
	}
	return ValueKind::TEXT;
}

// Rows are made of these texts, so different spellings of one value have to end up the same. A
// value that does not fit its column's kind is kept as it came, not refused.
std::string Canonical(const std::optional<std::string> &text, ValueKind kind) {
	if (!text) {
		return kNull;
	}
	const std::string &value = *text;
	switch (kind) {
	case ValueKind::TEXT:
		return value;
	case ValueKind::BOOLEAN: {
		std::string lower = Lower(Trim(value));
		if (lower == "true" || lower == "t" || lower == "1" || lower == "yes" || lower == "1.0") {
			return "true";
		}
		if (lower == "false" || lower == "f" || lower == "0" || lower == "no" || lower == "0.0") {
			return "false";
		}
		// The words "none" and "null" stand for NULL in Boolean and numeric columns; a TEXT column
		// keeps them as ordinary text.
		if (lower == "none" || lower == "null") {
			return kNull;
		}
		return value;
	}
	default: {
		if (kind == ValueKind::INTEGER && PlainInteger(value)) {
			return value; // what the conversion below gives back, without it
		}
		long long integer;
		// Takes the spellings PlainInteger refuses: " +007 " becomes "7".
		if (kind == ValueKind::INTEGER && ParseInteger64(Trim(value), integer)) {
			return std::to_string(integer); // exact past a double's 53 bits
		}
		double number;
		if (!ParseNumber(value, number)) {
			std::string lower = Lower(Trim(value));
			return (lower == "none" || lower == "null") ? kNull : value;
		}
		// Texts such as "3.0" and "1e3" arrive here and become "3" and "1000". The bound keeps the
		// cast within long long, which ends near 9.22e18, and turns infinity away. "2.5" fails the
		// rounding test and is written as a double.
		if (kind == ValueKind::INTEGER && std::nearbyint(number) == number && std::fabs(number) < 9.2e18) {
			return std::to_string(static_cast<long long>(number));
		}
		return FormatDouble(number);
	}
	}
}

// ---------------------------------------------------------------------------
// ViewRegistry

std::shared_ptr<ViewRegistry::Slot> ViewRegistry::Find(const std::string &name,
                                                                const std::string &function_name) const {
	// The lock ends with this method, but the shared pointer keeps the slot alive for the caller.
	// If a creation replaces the name meanwhile, that caller finishes on the old view.
	std::lock_guard<std::mutex> guard(mutex_);
	auto it = views_.find(Lower(name));
	if (it == views_.end()) {
		throw FivmError(function_name + ": there is no incremental view named '" + name +
		                "'; create it with sovra_create_incremental_view_recursive or sovra_create_incremental_view.");
	}
	return it->second;
}

// The name, semiring and schema are checked before `body` is called, and the map is touched last.
// When any step throws, a view already registered under the name stays as it was.
void ViewRegistry::CreateRecursive(const std::string &name, const std::string &schema, const BodyReader &body,
                                   const std::string &semiring, const ColumnLookup &lookup,
                                   const std::string &function_name) {
	const std::string &fn = function_name;
	if (Trim(name).empty()) {
		throw FivmError(fn + ": the view name is empty; pass a name such as '__fivm__edges'.");
	}
	Semiring parsed = ParseSemiring(semiring, fn);
	if (parsed == Semiring::NATURAL) {
		throw FivmError(fn + ": a recursive view cannot use the 'natural' semiring (its counts need not converge); use "
		                "'boolean', 'tropical' or 'real'.");
	}
	auto entry = std::make_shared<Slot>(View(name, parsed, true, ParseSchema(schema, fn)));
	entry->view.AddRule(body(fn), lookup, fn);
	// Until this point only this call knows the slot, so filling it needed neither lock.
	std::lock_guard<std::mutex> guard(mutex_);
	views_[Lower(name)] = entry;
}

void ViewRegistry::Create(const std::string &name, const BodyReader &body, const std::string &semiring,
                          const ColumnLookup &lookup) {
	static const std::string fn = "sovra_create_incremental_view";
	if (Trim(name).empty()) {
		throw FivmError(fn + ": the view name is empty; pass a name for the view.");
	}
	// An empty semiring means "natural"; the default is put in before parsing because
	// ParseSemiring throws on an empty name.
	Semiring parsed = ParseSemiring(semiring.empty() ? "natural" : semiring, fn);
	if (!IsPayloadFree(parsed)) {
		throw FivmError(fn + ": a non-recursive view uses the 'natural' or 'boolean' semiring, not '" + semiring +
		                "'; create weighted views with sovra_create_incremental_view_recursive.");
	}
	auto entry = std::make_shared<Slot>(View(name, parsed, false, {}));
	entry->view.AddRule(body(fn), lookup, fn);
	std::lock_guard<std::mutex> guard(mutex_);
	views_[Lower(name)] = entry;
}

// An unknown name throws before the body is read. Unlike a creation, this changes a view that
// other calls may be using, so its slot stays locked while the body is read and the rule added.
void ViewRegistry::AddRule(const std::string &name, const BodyReader &body, const ColumnLookup &lookup,
                           const std::string &function_name) {
	const std::string &fn = function_name;
	auto entry = Find(name, fn);
	std::lock_guard<std::mutex> guard(entry->mutex);
	entry->view.AddRule(body(fn), lookup, fn);
}

int64_t ViewRegistry::Propagate(const std::string &name, const std::string &relation, int64_t weight,
                                const std::vector<std::optional<std::string>> &values,
                                const std::optional<std::string> &payload, int64_t max_iterations) {
	auto entry = Find(name, "sovra_fivm_propagate");
	// Held for the whole change, so another call on this view sees it before or after the row, not
	// halfway.
	std::lock_guard<std::mutex> guard(entry->mutex);
	return entry->view.Propagate(relation, weight, values, payload, max_iterations);
}

int64_t ViewRegistry::Load(const std::string &name, const std::string &relation,
                           const std::vector<std::vector<std::optional<std::string>>> &rows) {
	auto entry = Find(name, "sovra_fivm_load");
	std::lock_guard<std::mutex> guard(entry->mutex);
	return entry->view.LoadMany(relation, rows);
}

void ViewRegistry::LoadIntegers(const std::string &name, const std::string &relation, size_t width,
                                const int64_t *values, const uint8_t *nulls, size_t rows) {
	auto entry = Find(name, "sovra_fivm_load_columns");
	std::lock_guard<std::mutex> guard(entry->mutex);
	entry->view.LoadIntegers(relation, width, values, nulls, rows);
}

ViewRegistry::Contents ViewRegistry::Read(const std::string &name, int64_t max_iterations) {
	auto entry = Find(name, "sovra_fivm_view");
	std::lock_guard<std::mutex> guard(entry->mutex);
	Contents contents;
	// Columns() returns a reference into the view, so the copy has to be made while the slot is
	// locked.
	contents.columns = entry->view.Columns();
	contents.semiring = entry->view.GetSemiring();
	contents.rows = entry->view.Snapshot(max_iterations);
	return contents;
}

ViewRegistry::ChangeList ViewRegistry::Changes(const std::string &name, int64_t max_iterations) {
	auto entry = Find(name, "sovra_fivm_view_changes");
	std::lock_guard<std::mutex> guard(entry->mutex);
	ChangeList list;
	list.columns = entry->view.Columns();
	list.semiring = entry->view.GetSemiring();
	// This call also fills list.version. Passing that version to AcknowledgeChanges later forgets
	// only what this list covers; a change made in between has a higher version and stays logged.
	list.changes = entry->view.Changes(max_iterations, list.version);
	return list;
}

uint64_t ViewRegistry::ChangeVersion(const std::string &name, int64_t max_iterations) {
	auto entry = Find(name, "sovra_fivm_change_version");
	std::lock_guard<std::mutex> guard(entry->mutex);
	return entry->view.ChangeVersion(max_iterations);
}

View::NetCounts ViewRegistry::NetChanges(const std::string &name, uint64_t copied, int64_t max_iterations) {
	auto entry = Find(name, "sovra_fivm_net_changes");
	std::lock_guard<std::mutex> guard(entry->mutex);
	// Acknowledging comes before counting, under the same lock. With `copied` at 7, changes up to
	// version 7 are forgotten and the counts cover those from 8 on; 0 leaves the log alone.
	if (copied > 0) {
		entry->view.AcknowledgeChanges(copied);
	}
	return entry->view.NetChanges(max_iterations);
}

size_t ViewRegistry::PrepareLookups(const std::string &name) {
	auto entry = Find(name, "sovra_fivm_prepare_lookups");
	std::lock_guard<std::mutex> guard(entry->mutex);
	return entry->view.PrepareLookups();
}

void ViewRegistry::AcknowledgeChanges(const std::string &name, uint64_t version) {
	auto entry = Find(name, "sovra_fivm_acknowledge_changes");
	std::lock_guard<std::mutex> guard(entry->mutex);
	entry->view.AcknowledgeChanges(version);
}

std::vector<std::string> ViewRegistry::ViewsForTable(const std::string &table, bool payload_free_only) const {
	std::vector<std::shared_ptr<Slot>> all;
	{
		// The slots are copied out and the map released before any view is locked. A long change
		// in one view then delays this call, but not calls that look up other views.
		std::lock_guard<std::mutex> guard(mutex_);
		for (auto &entry : views_) {
			all.push_back(entry.second);
		}
	}
	std::vector<std::string> names;
	for (auto &entry : all) {
		std::lock_guard<std::mutex> guard(entry->mutex);
		if (payload_free_only && !IsPayloadFree(entry->view.GetSemiring())) {
			continue;
		}
		if (entry->view.ReadsTable(table)) {
			names.push_back(entry->view.Name());
		}
	}
	return names;
}

} // namespace fivm
} // namespace sovra
