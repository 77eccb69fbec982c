// The grounder's own pieces, shared by the solver's files: the linear forms and key pool of a
// grounding, the rows a grounding query answers, and the grounder itself. Not part of the subsystem's
// interface (problem.hpp).
#pragma once

#include "bound_plan.hpp"
#include "compiler.hpp"
#include "problem.hpp"

#include <charconv>
#include <chrono>
#include <cmath>
#include <cstring>
#include <deque>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace sovra {
namespace solver_internal {

const char kFn[] = "sovra_solve_prescriptive: ";
const char kCanonical[] = "__sovra_instance";

// Time per phase of one solve, printed to stderr when SOVRA_SOLVER_PROFILE is set (for bench/bench_solver.py).
struct PhaseClock {
	using Clock = std::chrono::steady_clock;
	bool on = std::getenv("SOVRA_SOLVER_PROFILE") != nullptr;
	std::vector<std::pair<std::string, double>> phases;
	Clock::time_point mark = Clock::now();
	void Lap(const std::string &phase) {
		if (!on) {
			return;
		}
		auto now = Clock::now();
		Add(phase, std::chrono::duration<double>(now - mark).count());
		mark = now;
	}
	void Add(const std::string &phase, double seconds) {
		for (auto &entry : phases) {
			if (entry.first == phase) {
				entry.second += seconds;
				return;
			}
		}
		phases.emplace_back(phase, seconds);
	}
	~PhaseClock() {
		if (on) {
			for (auto &entry : phases) {
				fprintf(stderr, "sovra_solver_phase %s %.6f\n", entry.first.c_str(), entry.second);
			}
		}
	}
};

// A NaN written as a constant of the problem text; the grounding step that meets it names its owner.
struct NanConstant : ProblemError {
	explicit NanConstant(const std::string &where)
	    : ProblemError(std::string(kFn) + "the constant " + where +
	                   " is NaN, which gives no number to solve with; write a number.") {
	}
};

// Runs one grounding step; a NaN constant met inside it is reported as that step's.
template <class FN>
void NamingNan(const std::string &context, FN &&step) {
	try {
		step();
	} catch (const NanConstant &error) {
		std::string message = error.what();
		throw ProblemError(std::string(kFn) + context + ": " + message.substr(sizeof(kFn) - 1));
	}
}

// Renames, in place, the variables of `rename` where the grounder's trees name them: a variable's alias, the
// owner of a column (both ends of a bridge whose own rows it reads), the source of a relationship call.
inline void RenameVariables(AstNode &node, const std::map<std::string, std::string> &rename) {
	if (node.Is(NodeCode::VARIABLE)) {
		auto found = rename.find(node.name);
		if (found != rename.end()) {
			node.name = found->second;
		}
	} else if (node.Is(NodeCode::COLUMN) || node.Is(NodeCode::RELATIONSHIP_CALL)) {
		auto found = rename.find(node.value);
		if (found != rename.end()) {
			node.value = found->second;
		}
		auto source = node.bridge ? rename.find(node.bridge->source) : rename.end();
		if (source != rename.end()) {
			node.bridge->source = source->second;
		}
	}
	for (auto &child : node.children) {
		RenameVariables(*child, rename);
	}
}

// A copy of `node` (CopyTree) with the variables of `rename` renamed.
inline AstNodePtr CopyRenamed(const AstNode &node, const std::map<std::string, std::string> &rename) {
	AstNodePtr copy = CopyTree(node);
	if (!rename.empty()) {
		RenameVariables(*copy, rename);
	}
	return copy;
}

inline AstNodePtr Binary(const std::string &op, AstNodePtr left, AstNodePtr right) {
	auto node = NewNode(NodeCode::BINARY, op);
	node->children.push_back(std::move(left));
	node->children.push_back(std::move(right));
	return node;
}

inline bool IsAggregate(const AstNode &node) {
	if (!node.Is(NodeCode::FUNCTION_CALL)) {
		return false;
	}
	static const std::set<std::string> kNames = {"sum", "count", "min", "max", "avg", "mean", "all_different"};
	if (!kNames.count(node.name)) {
		return false;
	}
	size_t arguments = 0;
	for (auto &child : node.children) {
		if (!child->Is(NodeCode::FILTERS) && !child->Is(NodeCode::GROUPING)) {
			arguments++;
		}
	}
	return arguments <= 1;
}

inline const AstNode *AggregateArgument(const AstNode &node) {
	for (auto &child : node.children) {
		if (!child->Is(NodeCode::FILTERS) && !child->Is(NodeCode::GROUPING)) {
			return child.get();
		}
	}
	return nullptr;
}

inline std::string Describe(const AstNode &node) {
	return DescribeNode(node);
}

inline std::string EscapeKeyPart(const std::string &part) {
	std::string out;
	for (char c : part) {
		if (c == '\\' || c == '_') {
			out += '\\';
		}
		out += c;
	}
	return out;
}

inline std::string FormatNumber(double value) {
	char buffer[64];
	snprintf(buffer, sizeof(buffer), "%.17g", value);
	return buffer;
}

// A linear form: coefficients per column plus a constant. Terms are appended as met; Merge()
// sorts them by column and sums each column's (in the order they were added), as the rows need.
struct Lin {
	std::vector<std::pair<int, double>> coef;
	double constant = 0.0;
	void AddTerm(int column, double value) {
		coef.emplace_back(column, value);
	}
	void Add(const Lin &other, double factor) {
		for (auto &entry : other.coef) {
			coef.emplace_back(entry.first, entry.second * factor);
		}
		constant += other.constant * factor;
	}
	Lin &Merge() {
		bool merged = true;
		for (size_t idx = 1; idx < coef.size() && merged; idx++) {
			merged = coef[idx - 1].first < coef[idx].first;
		}
		if (merged) {
			return *this;
		}
		std::stable_sort(coef.begin(), coef.end(),
		                 [](const std::pair<int, double> &a, const std::pair<int, double> &b) { return a.first < b.first; });
		size_t out = 0;
		for (size_t idx = 0; idx < coef.size(); idx++) {
			if (out > 0 && coef[out - 1].first == coef[idx].first) {
				coef[out - 1].second += coef[idx].second;
			} else {
				coef[out++] = coef[idx];
			}
		}
		coef.resize(out);
		return *this;
	}
	// The merged entries (call Merge() first).
	const std::vector<std::pair<int, double>> &Entries() const {
		return coef;
	}
};

// The keys of a solve, each named by a dense number, so that grounding joins and groups on numbers.
// Keys are compared by their text, as CAST(key AS VARCHAR) writes them; an integer key is kept as its
// value and its text written only when asked for.
class KeyPool {
public:
	int Intern(std::string_view text) {
		int64_t number;
		if (IsIntegerText(text, number)) {
			return InternInteger(number);
		}
		if (PartsOfText(text, scratch_)) {
			return InternParts(scratch_.data(), scratch_.size());
		}
		size_t hash = std::hash<std::string_view>()(text);
		size_t slot = FindSlot(text, hash);
		if (slots_[slot] >= 0) {
			return slots_[slot];
		}
		texts_.emplace_back(text);
		int id = static_cast<int>(text_at_.size());
		text_at_.push_back(static_cast<int32_t>(texts_.size() - 1));
		value_.push_back(0);
		integer_.push_back(0);
		hash_.push_back(hash);
		slots_[slot] = id;
		if (++text_count_ * 2 > slots_.size()) {
			Grow(slots_);
		}
		return id;
	}
	// An integer key: the number of its decimal text (as CAST(key AS VARCHAR) writes it), so that
	// it meets the same key read as text elsewhere (a text that is an integer's own decimal text is
	// looked up here too, so integers never pass through the text map).
	int InternInteger(int64_t value) {
		if (value >= 0 && value < kDenseLimit) {
			size_t at = static_cast<size_t>(value);
			if (at < dense_.size() && dense_[at] >= 0) {
				return dense_[at];
			}
			if (at >= dense_.size()) {
				dense_.resize(std::max(at + 1, dense_.size() * 2), -1);
			}
			return dense_[at] = AddInteger(value);
		}
		auto found = integers_.find(value);
		if (found != integers_.end()) {
			return found->second;
		}
		int id = AddInteger(value);
		integers_.emplace(value, id);
		return id;
	}
	// A key made of two or more integers (a composite identity of integer fields): the number of the
	// text its entity key has, the parts' decimal texts joined by '_' (none holds a '_' or a '\\', so
	// no part is escaped), so that it meets the same key read as that text elsewhere.
	int InternParts(const int64_t *parts, size_t count) {
		return InternParts(parts, count, HashParts(parts, count));
	}
	int InternParts(const int64_t *parts, size_t count, size_t hash) {
		if (part_slots_.empty()) {
			part_slots_.assign(1024, -1);
		}
		size_t mask = part_slots_.size() - 1;
		size_t slot = hash & mask;
		for (;; slot = (slot + 1) & mask) {
			int id = part_slots_[slot];
			if (id < 0) {
				break;
			}
			auto at = static_cast<size_t>(id);
			if (hash_[at] == hash && part_count_[at] == count &&
			    std::equal(parts, parts + count, part_values_.begin() + static_cast<std::ptrdiff_t>(value_[at]))) {
				return id;
			}
		}
		int id = static_cast<int>(text_at_.size());
		hash_.push_back(hash);
		text_at_.push_back(kUnwritten);
		value_.push_back(static_cast<int64_t>(part_values_.size())); // where its parts start
		integer_.push_back(kPartsKey);
		part_count_.resize(text_at_.size(), 0);
		part_count_[static_cast<size_t>(id)] = static_cast<uint32_t>(count);
		part_values_.insert(part_values_.end(), parts, parts + count);
		part_slots_[slot] = id;
		if (++part_key_count_ * 2 > part_slots_.size()) {
			Grow(part_slots_);
		}
		return id;
	}
	// InternParts of `count` keys of `width` integers each, one after another in `tuples`, their numbers
	// into `out`: the same numbers in the same order, with each key's slot fetched ahead of its turn (a
	// large pool's table is read at random places, each a wait on memory when met in turn).
	void InternManyParts(const int64_t *tuples, size_t count, size_t width, int *out) {
		constexpr size_t kAhead = 8;
		size_t hashes[kAhead];
		for (size_t at = 0; at < count + kAhead; at++) {
			if (at >= kAhead) {
				size_t key = at - kAhead;
				out[key] = InternParts(tuples + key * width, width, hashes[key % kAhead]);
			}
			if (at < count) {
				size_t hash = HashParts(tuples + at * width, width);
				hashes[at % kAhead] = hash;
				if (!part_slots_.empty()) {
					__builtin_prefetch(part_slots_.data() + (hash & (part_slots_.size() - 1)));
				}
			}
		}
	}
	// Room for `keys` more keys of `parts` integers each, so that interning them moves nothing.
	void ReserveParts(size_t keys, size_t parts) {
		size_t total = text_at_.size() + keys;
		hash_.reserve(total);
		text_at_.reserve(total);
		value_.reserve(total);
		integer_.reserve(total);
		part_count_.reserve(total);
		part_values_.reserve(part_values_.size() + keys * parts);
		size_t slots = part_slots_.empty() ? 1024 : part_slots_.size();
		while (slots < 2 * (part_key_count_ + keys) + 2) {
			slots *= 2;
		}
		if (part_slots_.empty()) {
			part_slots_.assign(slots, -1);
		}
		while (part_slots_.size() < slots) {
			Grow(part_slots_);
		}
	}
	const std::string &Text(int id) const {
		auto at = static_cast<size_t>(id);
		if (text_at_[at] == kUnwritten) {
			if (integer_[at] == kPartsKey) {
				std::string text;
				auto first = static_cast<size_t>(value_[at]);
				for (size_t part = 0; part < part_count_[at]; part++) {
					char digits[24];
					auto written = std::to_chars(digits, digits + sizeof(digits), part_values_[first + part]);
					if (part) {
						text += '_';
					}
					text.append(digits, static_cast<size_t>(written.ptr - digits));
				}
				texts_.push_back(std::move(text));
			} else {
				texts_.push_back(std::to_string(value_[at]));
			}
			text_at_[at] = static_cast<int32_t>(texts_.size() - 1);
		}
		return texts_[static_cast<size_t>(text_at_[at])];
	}
	// Whether the key is made of two or more integers (InternParts), and where its `count` parts are.
	bool Parts(int id, const int64_t *&parts, size_t &count) const {
		auto at = static_cast<size_t>(id);
		if (integer_[at] != kPartsKey) {
			return false;
		}
		parts = part_values_.data() + value_[at];
		count = part_count_[at];
		return true;
	}
	// Whether the key is an integer's decimal text, and that integer.
	bool Integer(int id, int64_t &value) const {
		auto at = static_cast<size_t>(id);
		if (integer_[at] != kIntegerKey) {
			return false;
		}
		value = value_[at];
		return true;
	}

private:
	// The texts' open-addressed table: the slot holding `text`'s key, or the empty slot where it goes.
	size_t FindSlot(std::string_view text, size_t hash) {
		if (slots_.empty()) {
			slots_.assign(1024, -1);
		}
		size_t mask = slots_.size() - 1;
		for (size_t slot = hash & mask;; slot = (slot + 1) & mask) {
			int id = slots_[slot];
			if (id < 0 || (hash_[static_cast<size_t>(id)] == hash &&
			               texts_[static_cast<size_t>(text_at_[static_cast<size_t>(id)])] == text)) {
				return slot;
			}
		}
	}
	// Doubles an open-addressing table of key numbers, placing each by its hash again.
	void Grow(std::vector<int> &table) const {
		std::vector<int> slots(table.size() * 2, -1);
		size_t mask = slots.size() - 1;
		for (int id : table) {
			if (id < 0) {
				continue;
			}
			size_t slot = hash_[static_cast<size_t>(id)] & mask;
			while (slots[slot] >= 0) {
				slot = (slot + 1) & mask;
			}
			slots[slot] = id;
		}
		table = std::move(slots);
	}
	int AddInteger(int64_t value) {
		hash_.push_back(0);
		text_at_.push_back(kUnwritten);
		value_.push_back(value);
		integer_.push_back(kIntegerKey);
		return static_cast<int>(text_at_.size()) - 1;
	}
	static size_t HashParts(const int64_t *parts, size_t count) {
		uint64_t hash = 0x9E3779B97F4A7C15ull ^ count;
		for (size_t part = 0; part < count; part++) {
			hash ^= static_cast<uint64_t>(parts[part]) + 0x9E3779B97F4A7C15ull + (hash << 6) + (hash >> 2);
			hash *= 0xFF51AFD7ED558CCDull;
			hash ^= hash >> 33;
		}
		return static_cast<size_t>(hash);
	}
	// Whether `text` is two or more integers' decimal texts joined by '_' (the entity key of a composite
	// identity of integer fields), and those integers.
	static bool PartsOfText(std::string_view text, std::vector<int64_t> &parts) {
		if (text.size() < 3 || text.find('_') == std::string_view::npos) {
			return false;
		}
		parts.clear();
		size_t begin = 0;
		while (true) {
			size_t end = text.find('_', begin);
			int64_t value;
			if (!IsIntegerText(text.substr(begin, end == std::string_view::npos ? end : end - begin), value)) {
				return false;
			}
			parts.push_back(value);
			if (end == std::string_view::npos) {
				return parts.size() >= 2;
			}
			begin = end + 1;
		}
	}
	// Whether `text` is the decimal text CAST(n AS VARCHAR) writes for some 64-bit integer n.
	static bool IsIntegerText(std::string_view text, int64_t &value) {
		if (text.empty() || text.size() > 20) {
			return false;
		}
		size_t digits = text[0] == '-' ? 1 : 0;
		if (digits == text.size() || (text[digits] == '0' && (text.size() > digits + 1 || digits == 1))) {
			return false; // "-", a leading zero, "-0"
		}
		auto parsed = std::from_chars(text.data(), text.data() + text.size(), value);
		return parsed.ec == std::errc() && parsed.ptr == text.data() + text.size();
	}
	static constexpr int64_t kDenseLimit = int64_t(1) << 24;
	static constexpr int32_t kUnwritten = -1;
	static constexpr uint8_t kTextKey = 0, kIntegerKey = 1, kPartsKey = 2;
	mutable std::deque<std::string> texts_;  // the texts of the keys, each written once
	mutable std::vector<int32_t> text_at_;   // per key, its text in texts_ (kUnwritten: not yet written)
	std::vector<int64_t> value_;             // per key, its value (an integer) or where its parts start
	std::vector<uint8_t> integer_;           // per key, what it is: kTextKey, kIntegerKey or kPartsKey
	// Keys made of integers: their parts one after another, the number of parts of each key (0 for
	// the others), and their own open-addressed table of key numbers probed from the parts' hash.
	std::vector<int64_t> part_values_;
	std::vector<uint32_t> part_count_;
	std::vector<int> part_slots_;
	size_t part_key_count_ = 0;
	std::vector<int64_t> scratch_;
	// The text keys by their text: an open-addressed table of key numbers (-1: empty), at most half
	// full, probed from each text's hash; the hash of every key (0 for an integer) for growing it.
	std::vector<int> slots_;
	std::vector<size_t> hash_;
	size_t text_count_ = 0;
	std::vector<int> dense_; // small non-negative integer keys -> number (-1: not seen)
	std::unordered_map<int64_t, int> integers_;
};

// One term of a linear form: coefficient (data expression; null means 1) times
// a decision variable instance, an aggregate, or 1 (a constant term).
struct Term {
	AstNodePtr coef;
	int variable = -1;
	std::string alias;
	int aggregate = -1;
	mutable std::optional<double> number; // the coefficient when it is a plain number
};

struct GroundVariable {
	const ProblemVariableNode *node = nullptr;
	std::vector<int> keys; // key numbers of the instances, in column order
	std::vector<int> columns;
	std::vector<int> column_of_key; // by key number; -1: no instance
	int ColumnOf(int key) const {
		return key >= 0 && static_cast<size_t>(key) < column_of_key.size() ? column_of_key[static_cast<size_t>(key)] : -1;
	}
};

// Rows of one grounding query, row-major: per row the key numbers of the projected aliases and
// text keys, then the values (absent for NULL).
struct ScopeRows {
	size_t count = 0;
	size_t key_width = 0;
	size_t value_width = 0;
	std::vector<int> keys;
	std::vector<double> values;
	std::vector<uint8_t> present;
	const int *Keys(size_t row) const {
		return keys.data() + row * key_width;
	}
	std::optional<double> Value(size_t row, size_t column) const {
		size_t at = row * value_width + column;
		if (!present[at]) {
			return std::nullopt;
		}
		return values[at];
	}
};

// The lookup key of a tuple of key numbers (their bytes; no separator is needed at a fixed width).
inline void AppendKey(std::string &out, int key) {
	char bytes[sizeof(int)];
	std::memcpy(bytes, &key, sizeof(int));
	out.append(bytes, sizeof(int));
}

struct ConstraintInstance {
	std::string key;
	int first_row = -1;
	std::vector<int> rows;
};

struct GroundConstraint {
	const ProblemConstraintNode *node = nullptr;
	std::vector<ConstraintInstance> instances;
};

class Grounder {
public:
	Grounder(const ProblemText &problem, const CatalogSnapshot &catalog, SqlRunner &sql, const SolveRequest &request)
	    : problem_(problem), catalog_(catalog), sql_(sql), columns_(dynamic_cast<ColumnReader *>(&sql)),
	      request_(request) {
	}

	void Ground(LinearModel &model);

	std::vector<GroundVariable> variables;
	std::vector<GroundConstraint> constraints;
	std::vector<int> integer_columns; // the problem's own integer and binary columns (no-good cuts)
	KeyPool key_pool;                 // the texts of every key read
	double query_seconds = 0.0;       // spent in grounding queries (profile)
	double compile_seconds = 0.0;     // spent compiling the queries that ran (profile)
	int query_count = 0;

private:
	const ProblemText &problem_;
	const CatalogSnapshot &catalog_;
	SqlRunner &sql_;
	ColumnReader *columns_; // the runner's column reads, when it offers them
	const SolveRequest &request_;
	LinearModel *model_ = nullptr;
	std::vector<const AstNode *> aggregates_;

	// --- one read per concept ---------------------------------------------------
	//
	// Most grounding queries of a problem read members of one concept's rows as they stand (the
	// variable's instances, a sum's coefficients and groups, the objective's costs): each would scan
	// the same table again. A query the compiler's bound plan calls a table projection
	// (plan::PlainTableProjection) is answered from one scan of its concept, made when the first such
	// query comes and reading, besides the entities, every property the problem reads of the concept
	// outside filters. A query of any other shape (a join, a filter, a computed value), or one whose
	// rows cannot be put in key order here, runs as before.

	// A member read once for several queries: integers, numbers, or texts as key numbers.
	struct SharedColumn {
		ResultChunk::Kind kind = ResultChunk::Kind::OTHER;
		bool usable = true; // false: read in a type the scan does not keep; its queries run by themselves
		std::vector<int64_t> integer;
		std::vector<double> number;
		std::vector<int> key; // the key number of each row: TEXT as read, INTEGER when first used as a key
		std::vector<uint8_t> valid;
	};
	struct SharedTable {
		std::string concept_name;
		std::vector<std::string> members; // "" for the entity (always first), else the property
		std::vector<SharedColumn> columns;
		size_t count = 0;
		bool failed = false; // the scan failed: the concept's queries run by themselves
		// Entities identified by texts: the rows in the order of those texts, or of their fields' integers
		// when every key was made from them (empty when two rows share one), found on first use.
		bool text_order_known = false;
		bool in_read_order = false; // the rows came in that order already
		std::vector<uint32_t> text_order;
		// Entities identified by an integer: the rows in the order of those integers (found on first
		// use, for every query of the concept), and whether that order exists (no two rows share one).
		bool integer_order_known = false;
		bool integer_order_found = false;
		bool in_integer_order = false; // the rows came in that order already
		std::vector<uint32_t> integer_order;
	};
	std::map<std::string, std::set<std::string>> members_read_; // concept -> properties read outside filters
	std::map<std::string, SharedTable> shared_;                  // by concept

	// Notes members_read_ from the problem text.
	void NoteMembersRead();

	// Fills `table`'s row order for entities identified by texts (`first`, the entity's column): see
	// SharedTable::text_order.
	void OrderSharedRows(SharedTable &table, const SharedColumn &first) const;

	// The scan of a table projection's concept, made on first use; null when it failed.
	SharedTable *ReadSharedTable(const plan::TableProjection &projection);

	// The properties holding the fields of a concept identified by several fields (its registered key
	// columns, the generated text key not among them), in the identity's order; empty for another
	// concept or when a field has no property of the concept's own.
	std::vector<std::string> IdentityParts(const std::string &concept_name) const;

	// One scan of `table`'s members into its columns; with `parts`, the entity's keys are numbered from
	// those properties' integers instead of read as text. False (the columns left half read) when a
	// part came back as something other than an integer, or NULL: the scan is then made again without
	// parts. A failing scan marks the table failed. `sql` receives the query run.
	bool ScanSharedTable(SharedTable &table, const std::vector<std::string> &parts, std::string &sql);

	// The rows of a table projection answered from its concept's scan: nothing when the projection's
	// first member is not the entity, a member was read in a type the scan does not keep, or its rows
	// cannot be put in key order without a sort (the first key, the entity, repeated or NULL on some row),
	// or a key column is not an integer or a text. Text entities (composite identities) are put in
	// the order of their texts. The keys are numbered and the values read as
	// RunScope's own reading does.
	// A value whose `negated` entry is set is the member's number with its sign turned (a data term moved
	// across a comparison); it is taken only from a column of numbers.
	std::optional<ScopeRows> FromSharedTable(const plan::TableProjection &projection, size_t key_columns,
	                                         const std::vector<const AstNode *> &values, const std::string &context,
	                                         const std::vector<uint8_t> &negated = {});

	// --- references ---------------------------------------------------------

	const AstNode *Reference(const std::string &alias) const;

	std::string ConceptOf(const std::string &alias) const;

	// Decision variable a property node denotes, or -1 for data.
	int VariableOf(const AstNode &node) const;

	// Aliases of the reference list met in a node; aggregates entered only
	// through their grouping when skip_aggregates.
	void CollectAliases(const AstNode &root, bool skip_aggregates, std::vector<std::string> &out) const;

	bool HasDecision(const AstNode &root) const;

	// --- queries --------------------------------------------------------------

	// The options every grounding query is compiled with: a concept over a table adopted without its
	// identity column has its key made from the identity fields (CompileOptions::lacks_identity_column).
	CompileOptions QueryOptions();
	std::map<std::string, bool> lacks_identity_; // by table
	std::map<std::string, bool> names_view_;     // by table: the database holds it as a view (CompileOptions::names_view)

	ScopeRows RunScope(const std::vector<std::string> &key_aliases, const std::vector<std::string> &sources,
	                               const std::vector<const AstNode *> &filters,
	                               const std::vector<const AstNode *> &values, const std::string &context,
	                               const std::map<std::string, std::string> &rename = {},
	                               const std::string &canonical_concept = "",
	                               const std::vector<const AstNode *> &text_keys = {});

	// The one binding of a scope with no reference: its values must be numbers, and it has no filter.
	ScopeRows ConstantScope(const std::vector<const AstNode *> &filters, const std::vector<const AstNode *> &values,
	                        const std::string &context);

	// The tree of a scope's query: its keys (k0, k1, ...), then its values (v0, ...), or "present" when
	// it projects nothing; `column` receives the number of keys and values.
	std::string ScopeTree(const std::vector<std::string> &key_aliases, const std::vector<std::string> &sources,
	                      const std::vector<const AstNode *> &filters, const std::vector<const AstNode *> &values,
	                      const std::map<std::string, std::string> &rename, const std::string &canonical_concept,
	                      const std::vector<const AstNode *> &text_keys, size_t &column);

	// The distinct rows of a scope's compiled query, keys numbered in the key pool, values as numbers.
	ScopeRows ReadScopeRows(const std::string &sql, size_t column, size_t key_columns, bool presence_only,
	                        const std::vector<const AstNode *> &values, const std::string &context);

	// One chunk of a scope's rows into `out`, a row equal to the one before it dropped. Throws NeedsText
	// for a column the chunk brings in a type read only as text, NotInKeyOrder when rows read
	// `unsorted` do not come with distinct integer first keys.
	void ConsumeChunk(const ResultChunk &chunk, bool unsorted, size_t key_columns,
	                  const std::vector<const AstNode *> &values, const std::string &context, ScopeRows &out,
	                  std::vector<int64_t> &first_keys);

	// A value column of a type the column reader does not convert: the query is read as text instead.
	struct NeedsText {};
	// Rows read unsorted whose first keys are not distinct integers: they are read again, sorted.
	struct NotInKeyOrder {};

	// Puts `rows` (read unsorted; `first_keys` holds each row's first key) in the order of their first
	// keys. False, leaving `rows` as they are, when two rows share a first key.
	static bool InKeyOrder(ScopeRows &rows, const std::vector<int64_t> &first_keys);

	// The order that puts rows with the first keys `first_keys` in increasing key order: `already` when
	// they stand so (`order` then left empty), else `order` lists the rows in that order. False when two
	// rows share a first key.
	static bool KeyOrder(const std::vector<int64_t> &first_keys, std::vector<uint32_t> &order, bool &already);

	// Whether the row just appended to `rows` (after its `count` rows) repeats the last of them.
	static bool SameAsPrevious(const ScopeRows &rows);

	// Runs `sql` through the runner's text rows and hands them over as one chunk of text columns.
	void ScanTextRows(const std::string &sql, const std::function<void(const ResultChunk &)> &consume);

	// A value cell as a number: a number as it is (NaN refused), an integer as read, a text parsed.
	static double CellNumber(ResultChunk::Kind kind, double number, std::string_view text, const AstNode &node,
	                         const std::string &context);

	static ProblemError NanData(const AstNode &node, const std::string &context);

	static std::string EncodeField(const std::string &field);

	static double ParseNumber(const std::string &text, const AstNode &node, const std::string &context);

	// --- variables ----------------------------------------------------------

	void GroundVariableNode(const ProblemVariableNode &node);

	// --- linear forms ---------------------------------------------------------

	// The number a node of constants and + - * / stands for, when it is one.
	static std::optional<double> ConstantValue(const AstNode &root);
	// A variable's bound that is a number (NaN excepted), or nullopt when it must be read per instance.
	static std::optional<double> NumberBound(const AstNode &bound);

	static AstNodePtr Multiply(AstNodePtr coef, const AstNode &factor, const std::string &op);

	void Linearise(const AstNode &node, std::vector<Term> &out, const std::string &context);

	// --- scopes ---------------------------------------------------------------

	struct Scope {
		std::vector<std::string> keys;    // projected aliases (outer)
		std::vector<std::string> sources; // keys plus filter-only and group-only aliases
		std::vector<const AstNode *> filters;
		// Values an aggregate is grouped by (`per` over an expression, not a bare reference);
		// projected after the keys, they make one instance per distinct group.
		std::vector<const AstNode *> groups;
		std::vector<std::string> group_texts;
	};

	// How an aggregate's sums are looked up from a binding of its scope.
	struct AggregateShape {
		bool standalone = false;          // grouped by values only: ranges over its own references
		bool defines_groups = false;      // standalone, and no free reference fixes its groups
		std::vector<size_t> groups;       // positions in Scope::groups
	};
	std::vector<AggregateShape> shapes_; // parallel to aggregates_
	std::vector<std::vector<std::string>> first_seen_; // per aggregate, its lookup keys in the order first met

	// The bindings of `scope` when they can be read off its aggregates' rows: a scope with no free
	// reference and no data of its own whose every aggregate is a sum grouped by the same values
	// alone (sum(i.x).per(i.grp)). Its instances are the groups every aggregate has members in, and
	// those groups are what the aggregates' own queries return, so no query of the scope is run.
	// The groups come in the order the first aggregate met them; nullopt for a scope of another shape.
	std::optional<ScopeRows> GroupsOfAggregates(const Scope &scope, size_t first, size_t value_count,
	                                            size_t text_key_count) const;

	using AggregateSums = std::unordered_map<std::string, Lin>; // lookup key (AppendKey) -> summed form

	// The text of a binding's first `count` keys, for messages: as an instance key is written (one key
	// as it stands, several escaped and joined by '_').
	std::string BindingText(const ScopeRows &rows, size_t row, size_t count) const;

	// Sum of terms for one row of `rows`, whose first key columns are the bindings of `aliases`;
	// `binding_keys` of them name the instance in messages.
	Lin Evaluate(const std::vector<Term> &terms, const std::vector<std::string> &aliases, const ScopeRows &rows,
	             size_t row, size_t binding_keys, size_t &position, const std::vector<AggregateSums> *aggregate_values,
	             const std::string &context, bool *missing = nullptr,
	             const std::vector<std::string> *aggregate_keys = nullptr, Lin *into = nullptr);

	static void CoefNodes(const std::vector<Term> &terms, std::vector<const AstNode *> &out);

	static std::string TupleKey(const int *keys, size_t count, size_t begin = 0);

	// Per aggregate of aggregates_[first..], the key its sums are looked up by for one binding of `scope`.
	void AggregateKeys(const Scope &scope, const ScopeRows &rows, size_t row, size_t first,
	                   std::vector<std::string> &out) const;

	// Whether a binding of `scope` names a group that some aggregate grouped by values alone
	// never saw: such a group has no member, so it is no instance.
	bool EmptyGroup(const std::vector<AggregateSums> &values, const std::vector<std::string> &keys,
	                size_t first) const;

	// Grounds aggregates_[first..] against the outer scope: per lookup key (AggregateKeys) the
	// summed linear form. An aggregate grouped by values only (per(i.grp)) ranges over its own
	// references under the scope's filters and its own, one sum per distinct group; any other
	// is correlated with the scope's bindings on the shared references (and its group values).
	// all_different is not summed: its items are returned through `items`.
	std::vector<AggregateSums> GroundAggregates(size_t first, const Scope &outer, const std::string &context,
	                                            std::unordered_map<std::string, std::vector<Lin>> *items = nullptr);

	// The sums of an aggregate whose lookup key is one key number or none (summed over one
	// reference's rows, grouped by one value or by the constraint's one free reference, or not at
	// all), gathered by that number instead of by the lookup key's text: what the general loop of
	// GroundAggregates gives, in the same order. False, with nothing done, for any other aggregate.
	bool SumByOneKey(const std::vector<Term> &terms, const std::vector<std::string> &keys, const ScopeRows &rows,
	                 size_t outer_keys, size_t group_count, AggregateSums &sums, std::vector<std::string> &seen,
	                 const std::string &context);

	Scope MakeScope(const AstNode &formula, const AstNode *filters, const std::string &context,
	                const std::vector<std::string> &key_names = {});

	// Instance key of a binding.
	std::string InstanceKey(const ProblemConstraintNode &node, const Scope &scope, const ScopeRows &rows, size_t row_at,
	                        int key_property_position) const;


	// The reference whose property names the constraint's first key, when no reference does.
	const AstNode *KeyProperty(const ProblemConstraintNode &node, const Scope &scope, AstNodePtr &holder) const;

	// --- constraint rows ---------------------------------------------------------

	struct Bounds {
		double min = 0.0, max = 0.0;
	};

	Bounds RangeOf(const Lin &lin) const;

	bool IsIntegral(const Lin &lin) const;

	// Adds rows for "lin op 0"; returns the row indices.
	std::vector<int> AddComparison(const std::string &op, Lin lin, const std::string &context, const std::string &key);

	// "y = 1 implies lin op 0" with y = s * x + t for a binary x.
	std::vector<int> AddIndicator(int x, double s, double t, const std::string &op, Lin lin,
	                              const std::string &context, const std::string &key);

	static bool IsComparison(const AstNode &node);

	void GroundConstraintNode(const ProblemConstraintNode &node);

	void GroundSos(const ProblemConstraintNode &node, const AstNode &formula, GroundConstraint &ground,
	               const std::string &context);

	void GroundObjective(const ProblemObjectiveNode &objective);
};

// The steps of a solve after grounding: further solutions by no-good cuts, the sensitivity, and the
// answer's rows.
void MoreSolutions(const SolveRequest &request, const LinearModel &model, const Grounder &grounder,
                   LinearSolver &solver, const SolverOptions &options, std::chrono::steady_clock::time_point start,
                   std::vector<std::vector<double>> &solutions, std::string &status, double &solve_time);
bool Sensitivity(const LinearModel &model, const SolverOutcome &first, LinearSolver &solver,
                 const SolverOptions &options, SolverOutcome &sensitivity, double &solve_time);
SolveResult ResultRows(const SolveRequest &request, const Grounder &grounder, const SolverOutcome &first,
                       const std::string &status, double solve_time, std::vector<std::vector<double>> &solutions,
                       bool have_sensitivity, SolverOutcome &sensitivity);

} // namespace solver_internal
} // namespace sovra
