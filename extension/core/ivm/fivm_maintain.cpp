// A view kept up to date: changes propagated through its rules, loads, recomputation and the changes it
// reports.
#include "fivm.hpp"
#include "fivm_body.hpp"

#include "hash_mix.hpp"
#include "sql_text.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <limits>
#include <set>

namespace sovra {
namespace fivm {

// Keeps a view's stored rows in step with its tables. Propagate takes one row change, updates the
// copies held per payload and hands a visible change on by recursion and semiring: to counting,
// Boolean insertion or retraction, or shortest-path relaxation; other weighted changes set dirty_,
// and the next read recomputes. These routines share Consequences, which puts the changed rows at
// one atom of a rule at a time and reads full relations at the others; relation 0 is the view
// itself. Bulk loads run no rules, and batches queued by LoadIntegers wait for SettleLoads.
std::vector<std::pair<Row, double>> View::Consequences(int relation, const std::vector<std::pair<Row, double>> &rows) {
	std::vector<std::pair<Row, double>> out;
	for (auto &rule : rules_) {
		for (size_t a = 0; a < rule.atoms.size(); a++) {
			if (rule.atoms[a].relation != relation) {
				continue;
			}
			std::vector<Source> sources;
			for (size_t b = 0; b < rule.atoms.size(); b++) {
				if (b == a) {
					Source delta;
					delta.rows = &rows;
					sources.push_back(delta);
				} else {
					sources.push_back(FullSource(rule.atoms[b].relation));
				}
			}
			Evaluate(rule, sources, std::vector<const std::string *>(rule.variables, nullptr),
			         [&](const Row &head, double payload) {
				         out.emplace_back(head, payload);
				         return true;
			         });
		}
	}
	return out;
}

// Adds the given rows and what follows from them, and returns how many were new. Each round feeds
// only the last round's new rows to the rules. They are stored before it runs, so two new rows can
// join each other.
int64_t View::InsertDerived(std::vector<std::pair<Row, double>> delta, int64_t max_iterations) {
	int64_t added = 0;
	std::vector<std::pair<Row, double>> fresh;
	for (auto &entry : delta) {
		// The lookup also drops duplicates: a row derived twice is stored at the first copy and
		// skipped at the second, so it enters fresh once. This is what ends the loop on cyclic
		// data.
		if (!state_.Find(entry.first)) {
			state_.Put(entry.first, 1);
			fresh.push_back(std::move(entry));
			added++;
		}
	}
	int64_t rounds = 0;
	while (!fresh.empty()) {
		if (++rounds > max_iterations) {
			throw FivmError("sovra_fivm_propagate: view '" + name_ + "' did not converge within " +
			                std::to_string(max_iterations) + " rounds (sovra_max_fixpoint_iterations).");
		}
		auto next = Consequences(0, fresh);
		fresh.clear();
		for (auto &entry : next) {
			if (!state_.Find(entry.first)) {
				state_.Put(entry.first, 1);
				fresh.push_back(std::move(entry));
				added++;
			}
		}
	}
	return added;
}

// Tells whether a row still has support: as a seed, or through one match of some rule against the
// rows stored now. RetractBoolean calls it after erasing the doomed rows, so they cannot support
// each other.
bool View::Rederivable(const Row &row) {
	if (relations_[0].present.Find(row)) {
		return true;
	}
	for (auto &rule : rules_) {
		std::vector<const std::string *> binding(rule.variables, nullptr);
		bool possible = true;
		// Fixes the head's variables from the row before the search. Constants must equal the
		// row's values, and a repeated variable must meet the same value: head (X, X) against row
		// (1, 2) binds X to 1, fails on 2 and skips the rule. The bindings point into row, so it
		// must outlive the evaluation.
		for (size_t i = 0; i < rule.head.size() && possible; i++) {
			const Term &term = rule.head[i];
			if (term.var < 0) {
				possible = term.value == row[i];
			} else if (binding[term.var]) {
				possible = *binding[term.var] == row[i];
			} else {
				binding[term.var] = &row[i];
			}
		}
		if (!possible) {
			continue;
		}
		std::vector<Source> sources;
		for (auto &atom : rule.atoms) {
			sources.push_back(FullSource(atom.relation));
		}
		bool found = false;
		Evaluate(rule, sources, binding, [&](const Row &, double) {
			found = true;
			return false;
		});
		if (found) {
			return true;
		}
	}
	return false;
}

// Deletes too much and then restores: rows that depend on the lost row go together, and those with
// another derivation come back. Checking rows one by one in place would keep a cycle whose rows
// only support each other. Returns the net loss: 5 doomed and 2 restored gives 3.
int64_t View::RetractBoolean(int relation, const Row &row, int64_t max_iterations) {
	// Over-delete: everything with a derivation through the row, in the old state.
	std::vector<std::pair<Row, double>> start;
	if (relation == 0) {
		start.emplace_back(row, 1);
	} else {
		start = Consequences(relation, {{row, 1}});
	}
	std::unordered_map<Row, bool, RowHash> doomed;
	std::vector<std::pair<Row, double>> frontier;
	for (auto &entry : start) {
		// A row is marked when first reached, so a cycle adds nothing to the frontier the second
		// time round.
		if (state_.Find(entry.first) && doomed.emplace(entry.first, true).second) {
			frontier.push_back(entry);
		}
	}
	int64_t rounds = 0;
	while (!frontier.empty()) {
		if (++rounds > max_iterations) {
			throw FivmError("sovra_fivm_propagate: retraction in view '" + name_ + "' did not converge within " +
			                std::to_string(max_iterations) + " rounds (sovra_max_fixpoint_iterations).");
		}
		auto next = Consequences(0, frontier);
		frontier.clear();
		for (auto &entry : next) {
			if (state_.Find(entry.first) && doomed.emplace(entry.first, true).second) {
				frontier.push_back(entry);
			}
		}
	}
	// The row leaves its relation, the over-deleted rows leave the view.
	relations_[relation].present.Erase(row);
	for (auto &entry : doomed) {
		state_.Erase(entry.first);
	}
	// Rederive what still has a derivation, then let it propagate.
	std::vector<std::pair<Row, double>> back;
	// All doomed rows are tested before one is put back, so this finds those supported by
	// surviving rows. A row whose support is itself restored comes back through InsertDerived's
	// rounds.
	for (auto &entry : doomed) {
		if (Rederivable(entry.first)) {
			back.emplace_back(entry.first, 1);
		}
	}
	int64_t restored = InsertDerived(std::move(back), max_iterations);
	return static_cast<int64_t>(doomed.size()) - restored;
}

// Lowers stored weights until no candidate improves one; only improved rows feed the next round.
// The result counts improvements, not rows: a row lowered from 9 to 7 and in a later round to 4
// counts twice.
int64_t View::RelaxTropical(std::vector<std::pair<Row, double>> candidates, int64_t max_iterations) {
	int64_t changed = 0;
	int64_t rounds = 0;
	while (!candidates.empty()) {
		if (++rounds > max_iterations) {
			throw FivmError("sovra_fivm_propagate: view '" + name_ + "' did not converge within " +
			                std::to_string(max_iterations) +
			                " rounds (sovra_max_fixpoint_iterations); a cycle of negative weight has no shortest path.");
		}
		// Keeps the smallest candidate per row: with 5 and 3 against a stored 4, only 3 is tried,
		// and it replaces the 4.
		std::unordered_map<Row, double, RowHash> best;
		for (auto &entry : candidates) {
			auto it = best.find(entry.first);
			if (it == best.end() || entry.second < it->second) {
				best[entry.first] = entry.second;
			}
		}
		std::vector<std::pair<Row, double>> improved;
		for (auto &entry : best) {
			if (Improves(entry.second, state_.Find(entry.first))) {
				state_.Put(entry.first, entry.second);
				improved.emplace_back(entry.first, entry.second);
				changed++;
			}
		}
		candidates.clear();
		if (improved.empty()) {
			break;
		}
		candidates = Consequences(0, improved);
	}
	return changed;
}

// Rebuilds the view when weighted changes could not be applied in place. What holds without the
// view's own rows is collected first and merged per row by Plus; tropical views then relax from
// there, and the others iterate to a fixed point.
void View::Recompute(int64_t max_iterations) {
	state_.Clear();
	dirty_ = false;
	// Seeds and the rules that do not read the view.
	std::unordered_map<Row, double, RowHash> initial;
	auto add = [&](const Row &row, double payload) {
		auto it = initial.find(row);
		if (it == initial.end()) {
			initial.emplace(row, payload);
		} else {
			it->second = Plus(it->second, payload);
		}
	};
	relations_[0].present.ForEach(add);
	for (auto &rule : rules_) {
		if (rule.recursive) {
			continue;
		}
		std::vector<Source> sources;
		for (auto &atom : rule.atoms) {
			sources.push_back(FullSource(atom.relation));
		}
		Evaluate(rule, sources, std::vector<const std::string *>(rule.variables, nullptr),
		         [&](const Row &head, double payload) {
			         add(head, payload);
			         return true;
		         });
	}
	if (semiring_ == Semiring::TROPICAL) {
		std::vector<std::pair<Row, double>> candidates(initial.begin(), initial.end());
		RelaxTropical(std::move(candidates), max_iterations);
		return;
	}
	// Real: iterate x = initial + rules(x) until nothing moves by more than 1e-6.
	for (auto &entry : initial) {
		state_.Put(entry.first, entry.second);
	}
	for (int64_t round = 1;; round++) {
		if (round > max_iterations) {
			// Marks the view as unsettled again, so the next read recomputes and does not serve
			// half-settled rows.
			dirty_ = true;
			throw FivmError("sovra_fivm_view: view '" + name_ + "' (real semiring) did not converge within " +
			                std::to_string(max_iterations) + " rounds (sovra_max_fixpoint_iterations).");
		}
		// Each round starts over from initial and reads the last round's state_, which stays
		// untouched until the rules have run. For x = 1 + 0.5x the values go 1, 1.5, 1.75 and on
		// towards 2.
		std::unordered_map<Row, double, RowHash> next = initial;
		for (auto &rule : rules_) {
			if (!rule.recursive) {
				continue;
			}
			std::vector<Source> sources;
			for (auto &atom : rule.atoms) {
				sources.push_back(FullSource(atom.relation));
			}
			Evaluate(rule, sources, std::vector<const std::string *>(rule.variables, nullptr),
			         [&](const Row &head, double payload) {
				         auto it = next.find(head);
				         if (it == next.end()) {
					         next.emplace(head, payload);
				         } else {
					         it->second += payload;
				         }
				         return true;
			         });
		}
		// The tolerance grows with values above 1: it is 0.001 at 1000 but 0.000001 at 0.5. Equal
		// sizes, plus each new row being found in state_, mean that both hold the same rows.
		bool same = next.size() == state_.Size();
		if (same) {
			for (auto &entry : next) {
				const double *current = state_.Find(entry.first);
				if (!current || std::fabs(*current - entry.second) > 1e-6 * std::max(1.0, std::fabs(entry.second))) {
					same = false;
					break;
				}
			}
		}
		state_.Clear();
		for (auto &entry : next) {
			state_.Put(entry.first, entry.second);
		}
		if (same) {
			return;
		}
	}
}

// For non-recursive views, state_ holds a running count per row. The result covers only rows that
// appear or vanish: going from 3 to 2 updates the count and adds nothing, going from 1 to 0 erases
// the row and adds 1.
int64_t View::CountDelta(int relation, const Row &row, double delta) {
	auto derived = Consequences(relation, {{row, delta}});
	int64_t changed = 0;
	for (auto &entry : derived) {
		const double *current = state_.Find(entry.first);
		double count = (current ? *current : 0) + entry.second;
		// Counts are whole numbers held as doubles, so 0.5 separates none from one.
		if (count <= 0.5) {
			if (current) {
				state_.Erase(entry.first);
				changed++;
			}
		} else {
			if (!current) {
				changed++;
			}
			state_.Put(entry.first, count);
		}
	}
	return changed;
}

// Adds weight copies of a row, or removes them when weight is negative. The result is the chosen
// routine's count of changes, and 0 can also mean that the work was put off until the next read.
int64_t View::Propagate(const std::string &relation_name, int64_t weight,
                        const std::vector<std::optional<std::string>> &values, const std::optional<std::string> &payload,
                        int64_t max_iterations) {
	static const std::string fn = "sovra_fivm_propagate";
	SettleLoads();
	int relation = RelationIndex(Lower(relation_name));
	if (relation < 0) {
		std::string tables;
		for (auto &name : BaseTables()) {
			tables += (tables.empty() ? "" : ", ") + name;
		}
		throw FivmError(fn + ": view '" + name_ + "' reads no table named '" + relation_name + "'; pass one of its tables (" +
		                tables + ") or the view's own name to seed it.");
	}
	if (relation == 0 && !recursive_) {
		throw FivmError(fn + ": view '" + name_ + "' is not recursive and cannot be seeded; propagate rows of its tables.");
	}
	BaseRelation &base = relations_[relation];
	if (values.size() != base.columns.size()) {
		throw FivmError(fn + ": the row for '" + relation_name + "' in view '" + name_ + "' has " +
		                std::to_string(values.size()) + " value(s) but " + std::to_string(base.columns.size()) +
		                " are expected, one per column in the table's order.");
	}
	double payload_value = 1;
	if (!payload || Lower(Trim(*payload)) == "none" || Lower(Trim(*payload)) == "null") {
		throw FivmError(fn + ": the payload for view '" + name_ + "' is NULL; pass 'true' for a payload-free view or "
		                "the row's weight as text.");
	}
	if (base.keys_only) {
		payload_value = One();
	} else if (!IsPayloadFree(semiring_)) {
		if (!ParseNumber(*payload, payload_value) || std::isnan(payload_value)) {
			throw FivmError(fn + ": the payload '" + *payload + "' for view '" + name_ + "' (" + SemiringName(semiring_) +
			                " semiring) is not a number; pass the row's weight as text, e.g. '2.5'.");
		}
	}
	Row row;
	row.reserve(values.size());
	for (size_t i = 0; i < values.size(); i++) {
		// A column no rule reads becomes NULL, so rows that differ only there become copies of one
		// row: with the third column unread, (1, 2, 7) and (1, 2, 8) are one row held twice, and
		// removing either leaves it present.
		bool kept = relation == 0 || (i < base.read.size() && base.read[i]);
		row.push_back(kept ? Canonical(values[i], base.columns[i].kind) : kNull);
	}
	if (weight == 0) {
		return 0;
	}
	if (semiring_ == Semiring::NATURAL) {
		payload_value = 1;
	}
	// Shadow relation: multiplicity per payload, clamped at zero. A row loaded in
	// bulk is kept in `present` alone, as its copies at payload 1.
	auto counted = base.counts.find(row);
	// The first change to a bulk-loaded row turns its copies into a count: three copies become {1:
	// 3}, and weight -1 leaves {1: 2}. A seed starts from nothing, because rows loaded into the
	// view go to state_ alone.
	if (counted == base.counts.end()) {
		int64_t loaded = relation != 0 ? static_cast<int64_t>(base.present.Copies(row)) : 0;
		counted = base.counts.emplace(row, loaded ? std::map<double, int64_t> {{1.0, loaded}} : std::map<double, int64_t> {})
		              .first;
	}
	auto &payloads = counted->second;
	bool was_present = false;
	for (auto &entry : payloads) {
		was_present = was_present || entry.second > 0;
	}
	double old_combined = was_present ? CombinedPayload(payloads) : 0;
	auto &count = payloads[payload_value];
	// Removing more than is held stops at zero and leaves no debt: 1 copy with weight -3 gives 0,
	// and a later +1 makes the row present again. Zero entries are erased, so an empty map means
	// an absent row.
	count = std::max<int64_t>(0, count + weight);
	if (count == 0) {
		payloads.erase(payload_value);
	}
	bool now_present = !payloads.empty();
	double new_combined = now_present ? CombinedPayload(payloads) : 0;
	// payloads refers into the entry erased here, so new_combined is taken first. Without the
	// entry, a later change would read the copies from present, so the row has to leave that table
	// too.
	if (!now_present) {
		base.counts.erase(row);
	}
	if (was_present == now_present && old_combined == new_combined) {
		return 0;
	}
	if (!recursive_) {
		base.present.Erase(row);
		if (now_present) {
			base.present.Put(row, new_combined);
		}
		double delta = semiring_ == Semiring::NATURAL ? new_combined - old_combined : (now_present ? 1.0 : -1.0);
		return CountDelta(relation, row, delta);
	}
	if (semiring_ == Semiring::BOOLEAN) {
		// An added row is stored before the rules run, so a rule that reads the table twice can
		// match it with itself. A removed row is still in place here, because RetractBoolean needs
		// the old state and erases it later.
		if (now_present) {
			base.present.Put(row, 1);
			if (relation == 0) {
				return InsertDerived({{row, 1}}, max_iterations);
			}
			return InsertDerived(Consequences(relation, {{row, 1}}), max_iterations);
		}
		return RetractBoolean(relation, row, max_iterations);
	}
	// Weighted.
	if (now_present) {
		base.present.Put(row, new_combined);
	} else {
		base.present.Erase(row);
	}
	// A new row or a weight that is no larger can only shorten paths, so a drop from 5 to 3 is
	// relaxed at once. A rise from 3 to 7 or a removal may undo stored minima and waits for
	// Recompute. Once dirty_ is set, later changes wait as well, since state_ is out of date.
	bool better_only = semiring_ == Semiring::TROPICAL && now_present && (!was_present || new_combined <= old_combined);
	if (dirty_ || !better_only) {
		dirty_ = true;
		return 0;
	}
	std::vector<std::pair<Row, double>> candidates;
	if (relation == 0) {
		candidates.emplace_back(row, new_combined);
	} else {
		candidates = Consequences(relation, {{row, new_combined}});
	}
	return RelaxTropical(std::move(candidates), max_iterations);
}

int64_t View::Load(const std::string &relation_name, const std::vector<std::optional<std::string>> &values) {
	return LoadMany(relation_name, {values});
}

namespace {
// Stands for an unknown width: an empty batch has no first row to measure, but its table name is
// still checked.
constexpr size_t kAnyWidth = static_cast<size_t>(-1);
} // namespace

// Resolves a bulk load's target and checks its width. Only recursive Boolean views pass, which is
// why loaded rows can take payload 1 throughout.
int View::LoadedRelation(const std::string &relation_name, size_t width, const std::string &function_name) {
	if (!recursive_ || semiring_ != Semiring::BOOLEAN) {
		throw FivmError(function_name + ": view '" + name_ + "' is not a recursive Boolean view; feed its rows with "
		                "sovra_fivm_propagate.");
	}
	int relation = RelationIndex(Lower(relation_name));
	if (relation < 0) {
		throw FivmError(function_name + ": view '" + name_ + "' reads no table named '" + relation_name +
		                "'; pass one of its tables or the view's own name.");
	}
	size_t expected = relation == 0 ? columns_.size() : relations_[relation].columns.size();
	if (width != kAnyWidth && width != expected) {
		throw FivmError(function_name + ": the row for '" + relation_name + "' in view '" + name_ + "' has " +
		                std::to_string(width) + " value(s) but " + std::to_string(expected) +
		                " are expected, one per column in the table's order.");
	}
	return relation;
}

// Stores one row without running a rule: a loaded base row derives nothing, so the view's own rows
// must be loaded under relation 0. Returns whether the row was new. versioned is false for queued
// loads, whose version step LoadIntegers has already made.
bool View::LoadRow(int relation, Row row, bool versioned) {
	if (relation == 0) {
		return state_.PutUnlogged(std::move(row), 1, versioned);
	}
	BaseRelation &base = relations_[relation];
	// A row loaded (once, or as copies in bulk) has no count of its own (see Propagate); one more
	// copy counts them all. (A row already there is left as it is: try_emplace moves nothing then.)
	if (base.present.PutUnlogged(std::move(row), 1)) {
		return true;
	}
	auto counted = base.counts.find(row);
	if (counted == base.counts.end()) {
		counted = base.counts.emplace(row, std::map<double, int64_t> {{1.0, static_cast<int64_t>(base.present.Copies(row))}})
		              .first;
	}
	// On the second load of a row the count starts at 1 and becomes 2 here, so one later removal
	// leaves the row present.
	counted->second[1] += 1;
	return false;
}

int64_t View::LoadMany(const std::string &relation_name,
                       const std::vector<std::vector<std::optional<std::string>>> &rows) {
	static const std::string fn = "sovra_fivm_load";
	SettleLoads();
	int relation = LoadedRelation(relation_name, rows.empty() ? kAnyWidth : rows[0].size(), fn);
	const auto &columns = relation == 0 ? columns_ : relations_[relation].columns;
	const BaseRelation &base = relations_[relation];
	if (relation == 0) {
		state_.ReserveMore(rows.size());
	} else {
		relations_[relation].present.ReserveMore(rows.size());
	}
	int64_t added = 0;
	// Rows go in one at a time, so those ahead of a row with a wrong width are already stored when
	// it throws.
	for (auto &values : rows) {
		if (values.size() != columns.size()) {
			LoadedRelation(relation_name, values.size(), fn); // throws, naming the row's width
		}
		Row row;
		row.reserve(values.size());
		for (size_t i = 0; i < values.size(); i++) {
			bool kept = relation == 0 || (i < base.read.size() && base.read[i]);
			row.push_back(kept ? Canonical(values[i], columns[i].kind) : kNull);
		}
		added += LoadRow(relation, std::move(row), true) ? 1 : 0;
	}
	return added;
}

// Checks and queues integer rows; SettleLoads moves them into the tables before the next read or
// change. values and nulls run in parallel, row by row, with rows times width entries each, and
// are copied. Back-to-back calls for one relation grow a single batch.
void View::LoadIntegers(const std::string &relation_name, size_t width, const int64_t *values, const uint8_t *nulls,
                        size_t rows) {
	int relation = LoadedRelation(relation_name, width, "sovra_fivm_load_columns");
	if (rows == 0) {
		return;
	}
	if (pending_.empty() || pending_.back().relation != relation) {
		PendingLoad load;
		load.relation = relation;
		load.width = width;
		pending_.push_back(std::move(load));
	}
	auto &load = pending_.back();
	load.values.insert(load.values.end(), values, values + rows * width);
	load.nulls.insert(load.nulls.end(), nulls, nulls + rows * width);
	if (relation == 0) {
		state_.Advance(); // the view's rows change now, as far as its version tells
	}
}

void View::SettleLoads() {
	if (pending_.empty()) {
		return;
	}
	std::vector<PendingLoad> pending;
	pending.swap(pending_);
	std::vector<size_t> incoming(relations_.size(), 0);
	for (auto &load : pending) {
		incoming[load.relation] += load.values.size() / load.width;
	}
	// A table that holds no row yet takes its loaded rows as they are, when every column it keeps reads
	// back from its text one to one: nothing is written out as text, and a row is hashed by the columns
	// a lookup asks for only when one does.
	for (size_t r = 0; r < relations_.size(); r++) {
		Table &table = r == 0 ? state_ : relations_[r].present;
		if (!incoming[r] || !table.CanAdopt() || incoming[r] >= std::numeric_limits<uint32_t>::max()) {
			continue;
		}
		const auto &columns = r == 0 ? columns_ : relations_[r].columns;
		const BaseRelation &base = relations_[r];
		std::vector<ValueKind> kinds;
		std::vector<uint8_t> dropped; // columns no rule reads: NULL in every row
		bool holds = !columns.empty();
		for (size_t i = 0; i < columns.size(); i++) {
			bool kept = r == 0 || (i < base.read.size() && base.read[i]);
			dropped.push_back(kept ? 0 : 1);
			// An unread column is NULL throughout, so its declared kind does not matter and must
			// not keep the table from being adopted.
			kinds.push_back(kept ? columns[i].kind : ValueKind::INTEGER);
			holds = holds && IntegerRows::Holds(kinds.back());
		}
		if (!holds) {
			continue;
		}
		std::vector<int64_t> values;
		std::vector<uint8_t> nulls;
		for (auto &load : pending) {
			if (load.relation != static_cast<int>(r)) {
				continue;
			}
			// The first batch's buffers are taken over whole, which spares a copy, and later ones
			// are appended. Emptying each batch afterwards is the sign by which the row-by-row
			// loop below skips it.
			if (values.empty()) {
				values.swap(load.values);
				nulls.swap(load.nulls);
			} else {
				values.insert(values.end(), load.values.begin(), load.values.end());
				nulls.insert(nulls.end(), load.nulls.begin(), load.nulls.end());
			}
			std::vector<int64_t>().swap(load.values);
			std::vector<uint8_t>().swap(load.nulls);
		}
		for (size_t c = 0; c < columns.size(); c++) {
			// Steps down one column of the row-by-row layout: with three columns, column 2 sits at
			// 2, 5, 8 and so on. Kept columns fail the condition at once.
			for (size_t at = c; dropped[c] && at < nulls.size(); at += columns.size()) {
				nulls[at] = 1;
			}
		}
		// Copies of a row are counted when a change first reaches it (see Propagate).
		table.Adopt(IntegerRows(std::move(kinds), std::move(values), std::move(nulls)), 1);
		incoming[r] = 0;
	}
	for (size_t r = 0; r < relations_.size(); r++) {
		if (incoming[r]) {
			Table &table = r == 0 ? state_ : relations_[r].present;
			table.ReserveMore(incoming[r]);
		}
	}
	for (auto &load : pending) {
		if (load.values.empty()) {
			continue; // taken in as it is, above
		}
		const auto &columns = load.relation == 0 ? columns_ : relations_[load.relation].columns;
		const BaseRelation &base = relations_[load.relation];
		size_t count = load.values.size() / load.width;
		for (size_t n = 0; n < count; n++) {
			Row row(load.width);
			for (size_t i = 0; i < load.width; i++) {
				// In a three-column batch, row 2, column 1 sits at 2 * 3 + 1 = 7.
				size_t at = n * load.width + i;
				bool kept = load.relation == 0 || (i < base.read.size() && base.read[i]);
				if (!kept || load.nulls[at]) {
					row[i] = kNull;
				} else if (columns[i].kind == ValueKind::INTEGER || columns[i].kind == ValueKind::TEXT) {
					row[i] = std::to_string(load.values[at]); // its canonical text already
				} else {
					row[i] = Canonical(std::to_string(load.values[at]), columns[i].kind);
				}
			}
			LoadRow(load.relation, std::move(row), false);
		}
		// Each load's memory goes as soon as its rows are in.
		std::vector<int64_t>().swap(load.values);
		std::vector<uint8_t>().swap(load.nulls);
	}
}

// Queued loads go in before the recomputation, which reads the tables they fill. Sorting makes the
// result independent of the order in which the table yields its rows.
std::vector<std::pair<Row, double>> View::Snapshot(int64_t max_iterations) {
	SettleLoads();
	if (dirty_) {
		Recompute(max_iterations);
	}
	std::vector<std::pair<Row, double>> rows;
	rows.reserve(state_.Estimate());
	state_.ForEach([&](const Row &row, double payload) { rows.emplace_back(row, payload); });
	std::sort(rows.begin(), rows.end());
	return rows;
}

std::vector<View::Change> View::Changes(int64_t max_iterations, uint64_t &version) {
	SettleLoads();
	if (dirty_) {
		Recompute(max_iterations);
	}
	// Read after settling and recomputing, since both can change the rows; the version then
	// belongs to the rows listed.
	version = state_.Version();
	std::vector<Change> changes;
	changes.reserve(state_.Changed().size());
	for (auto &entry : state_.Changed()) {
		Change change;
		change.row = entry.first;
		// The log tells only whether the row was there before; its present state is looked up now,
		// and a row that is gone reports payload 0.
		const double *payload = state_.Find(entry.first);
		change.present = payload != nullptr;
		change.payload = payload ? *payload : 0;
		change.was_present = entry.second.was_present;
		changes.push_back(std::move(change));
	}
	std::sort(changes.begin(), changes.end(), [](const Change &a, const Change &b) { return a.row < b.row; });
	return changes;
}

// Counts only rows whose presence differs between before and now: one that was added and removed
// again counts nowhere, and neither does one whose payload alone changed.
View::NetCounts View::NetChanges(int64_t max_iterations) {
	SettleLoads();
	if (dirty_) {
		Recompute(max_iterations);
	}
	NetCounts counts;
	counts.version = state_.Version();
	for (auto &entry : state_.Changed()) {
		bool present = state_.Find(entry.first) != nullptr;
		if (present && !entry.second.was_present) {
			counts.added++;
		} else if (!present && entry.second.was_present) {
			counts.removed++;
		}
	}
	return counts;
}

} // namespace fivm
} // namespace sovra
