// Relations of pairs that read each other (odd and even walks), derived together in memory: one set of
// pairs whose second end carries the relation it belongs to.
#include "road_pairs.hpp"
#include "rule_roads.hpp"

#include "pair_rounds.hpp"
#include "sql_text.hpp"

#include <algorithm>
#include <limits>
#include <set>

namespace sovra {
namespace rule_internal {

namespace {

// The key v of relation h among `count` relations, as one number: v * count + h. False when a key is
// too large for that.
bool Tag(std::vector<int64_t> &values, int64_t relation, int64_t count) {
	const int64_t low = std::numeric_limits<int64_t>::min() / count + 1;
	const int64_t high = std::numeric_limits<int64_t>::max() / count - 1;
	for (auto &value : values) {
		if (value < low || value > high) {
			return false;
		}
		value = value * count + relation;
	}
	return true;
}

// The relation a tagged key belongs to.
inline int64_t TagOf(int64_t value, int64_t count) {
	return ((value % count) + count) % count;
}

// Splits tagged pairs (first, tagged second) into each relation's pairs, in the order given. The
// vectors are let go of as they are read.
void Untag(std::vector<int64_t> &&first, std::vector<int64_t> &&second, int64_t count,
           std::vector<SqlRunner::Columns> &out) {
	out.assign(static_cast<size_t>(count), SqlRunner::Columns());
	std::vector<size_t> rows(static_cast<size_t>(count), 0);
	for (int64_t value : second) {
		rows[static_cast<size_t>(TagOf(value, count))]++;
	}
	for (size_t relation = 0; relation < out.size(); relation++) {
		out[relation].ints.assign(2, std::vector<int64_t>(rows[relation]));
		rows[relation] = 0;
	}
	for (size_t row = 0; row < first.size(); row++) {
		int64_t relation = TagOf(second[row], count);
		auto &columns = out[static_cast<size_t>(relation)];
		size_t &at = rows[static_cast<size_t>(relation)];
		columns.ints[0][at] = first[row];
		columns.ints[1][at] = (second[row] - relation) / count;
		at++;
	}
	first = std::vector<int64_t>();
	second = std::vector<int64_t>();
}

// `values` once each, ascending: a bit per number of their range when they lie close together,
// else sorted.
void KeepDistinct(std::vector<int64_t> &values) {
	if (values.empty()) {
		return;
	}
	auto bounds = std::minmax_element(values.begin(), values.end());
	int64_t low = *bounds.first;
	uint64_t span = static_cast<uint64_t>(*bounds.second) - static_cast<uint64_t>(low);
	if (span / 16 >= values.size() + 4096) {
		std::sort(values.begin(), values.end());
		values.erase(std::unique(values.begin(), values.end()), values.end());
		return;
	}
	std::vector<uint64_t> bits(static_cast<size_t>(span / 64) + 1, 0);
	for (int64_t value : values) {
		uint64_t at = static_cast<uint64_t>(value) - static_cast<uint64_t>(low);
		bits[at >> 6] |= uint64_t(1) << (at & 63);
	}
	size_t write = 0;
	for (size_t word = 0; word < bits.size(); word++) {
		for (uint64_t held = bits[word]; held; held &= held - 1) {
			uint64_t at = (static_cast<uint64_t>(word) << 6) + static_cast<uint64_t>(__builtin_ctzll(held));
			values[write++] = static_cast<int64_t>(static_cast<uint64_t>(low) + at);
		}
	}
	values.resize(write);
}

} // namespace

bool PairRoundsRoad::ReadTaggedProgram(const StratumPlan &plan, std::vector<HeadRelation> &heads,
                                       PairProgram &program, std::vector<int64_t> &keys) {
	const int64_t count = static_cast<int64_t>(heads.size());
	bool note_keys = options_.derived_foreign_keys != nullptr;
	auto note = [&](const std::vector<int64_t> &values) {
		if (note_keys) {
			keys.insert(keys.end(), values.begin(), values.end());
		}
	};
	// The rows of each relation moved along as read, untagged, by their statement.
	std::vector<std::string> read_sql;
	std::vector<PairMoves> read_rows;
	for (size_t h = 0; h < heads.size(); h++) {
		HeadRelation &head = heads[h];
		size_t next_move = 0;
		std::vector<std::string> base, step_sql;
		LinearUnits(head, base, step_sql);
		if (!base.empty()) {
			std::vector<int64_t> first, second;
			if (!ReadPairs(CombinedRows(head, base, false, false), first, second)) {
				return false;
			}
			note(first);
			note(second);
			if (!Tag(second, static_cast<int64_t>(h), count)) {
				return false;
			}
			program.seed_first.insert(program.seed_first.end(), first.begin(), first.end());
			program.seed_second.insert(program.seed_second.end(), second.begin(), second.end());
		}
		for (auto &unit : plan.heads[h].units) {
			if (unit.delta_atoms.empty()) {
				continue;
			}
			PairStep step;
			for (int end = 0; end < 2; end++) {
				step.start[end] = unit.start[end];
				if (unit.move_of[end] < 0) {
					continue;
				}
				if (next_move >= head.moves_sql.size()) {
					throw RuleError(std::string(kEvaluate) + ": the rows the steps of " + head.relation.path +
					                " move along were not read from the plan. Please report this.");
				}
				std::string select = head.moves_sql[next_move++];
				// A relation several steps move along (each relation's step reads the same edges) is read
				// once; each step tags its own copy.
				PairMoves rows;
				auto same = std::find(read_sql.begin(), read_sql.end(), select);
				if (same != read_sql.end()) {
					rows = read_rows[static_cast<size_t>(same - read_sql.begin())];
				} else {
					if (!ReadPairs(select, rows.from, rows.to)) {
						return false;
					}
					note(rows.from);
					note(rows.to);
					read_sql.push_back(std::move(select));
					read_rows.push_back(rows);
				}
				// The second end moves from the relation read into the step's own.
				if (end == 1 && (!Tag(rows.from, unit.reads, count) || !Tag(rows.to, static_cast<int64_t>(h), count))) {
					return false;
				}
				step.moves[end] = static_cast<int>(program.moves.size());
				program.moves.push_back(std::move(rows));
			}
			program.steps.push_back(step);
		}
	}
	if (note_keys) {
		KeepDistinct(keys);
	}
	return true;
}

bool PairRoundsRoad::RunTagged(const StratumPlan &plan, std::vector<HeadRelation> &heads) {
	const int64_t count = static_cast<int64_t>(heads.size());
	PairProgram program;
	std::vector<int64_t> keys;
	if (!ReadTaggedProgram(plan, heads, program, keys)) {
		return false;
	}
	size_t numbers = program.seed_first.size() * 2;
	for (auto &moves : program.moves) {
		numbers += moves.from.size() * 2;
	}
	// The rounds number the keys they meet with 32 bits: no more keys than that, counted generously.
	if (numbers >= std::numeric_limits<uint32_t>::max() - 1) {
		return false;
	}
	// As for one relation: the rows read stay held while the rounds run, and the rows stored are read
	// as numbers to compare with the result.
	size_t budget = MemoryBudget();
	size_t inputs = (numbers + keys.size()) * sizeof(int64_t);
	std::vector<int64_t> stored(heads.size());
	int64_t stored_rows = 0;
	for (size_t h = 0; h < heads.size(); h++) {
		stored[h] = CountOf(sql_, pair_statements::CountStored(heads[h]));
		stored_rows += stored[h];
	}
	size_t comparing = static_cast<size_t>(stored_rows) * 4 * sizeof(int64_t);
	if (inputs >= budget || comparing >= budget - inputs) {
		return false;
	}
	std::unique_ptr<PairFixpoint> fixpoint;
	try {
		fixpoint = std::make_unique<PairFixpoint>(program, options_.interrupted, budget - inputs - comparing);
	} catch (const PairRoundsInterrupted &) {
		Refuse(kEvaluate, "the evaluation of the rules was interrupted");
	} catch (const PairRoundsTooLarge &) {
		return false;
	}
	program = PairProgram();
	context_.CheckInterrupt();
	size_t room = budget - std::min(budget, fixpoint->Bytes() + keys.size() * sizeof(int64_t));
	std::vector<SqlRunner::Columns> add, remove;
	std::vector<bool> remove_nulls(heads.size(), false);
	if (stored_rows == 0) {
		// Every pair once, dealt to its relation (two numbers a pair beside the fixpoint, and the relation
		// and untagged value of each key, found once a key rather than once a pair).
		const std::vector<int64_t> &tagged = fixpoint->Keys();
		if (fixpoint->Size() * 2 * sizeof(int64_t) + tagged.size() * (sizeof(uint32_t) + sizeof(int64_t)) > room) {
			return false;
		}
		fixpoint->ForgetSeen();
		std::vector<uint32_t> relation(tagged.size());
		std::vector<int64_t> value(tagged.size());
		for (size_t n = 0; n < tagged.size(); n++) {
			int64_t tag = TagOf(tagged[n], count);
			relation[n] = static_cast<uint32_t>(tag);
			value[n] = (tagged[n] - tag) / count;
		}
		std::vector<std::vector<int64_t>> first, second;
		fixpoint->PairsByPart(relation, value, heads.size(), first, second);
		fixpoint.reset();
		add.assign(heads.size(), SqlRunner::Columns());
		for (size_t h = 0; h < heads.size(); h++) {
			add[h].ints.push_back(std::move(first[h]));
			add[h].ints.push_back(std::move(second[h]));
		}
		Untag({}, {}, count, remove);
	} else {
		// The rows stored, tagged as the set's pairs are, and the difference (the rows to delete and to
		// insert, as many as the stored rows and the set's pairs at most).
		if ((static_cast<size_t>(stored_rows) + fixpoint->Size()) * 6 * sizeof(int64_t) > room) {
			return false;
		}
		std::vector<int64_t> first, second;
		for (size_t h = 0; h < heads.size(); h++) {
			SqlRunner::Columns rows;
			if (!sql_.ReadColumns(pair_statements::StoredPairs(heads[h]), "ii", rows)) {
				return false;
			}
			remove_nulls[h] = static_cast<int64_t>(rows.ints[0].size()) != stored[h];
			if (!Tag(rows.ints[1], static_cast<int64_t>(h), count)) {
				return false;
			}
			first.insert(first.end(), rows.ints[0].begin(), rows.ints[0].end());
			second.insert(second.end(), rows.ints[1].begin(), rows.ints[1].end());
		}
		auto difference = fixpoint->Against(first, second);
		fixpoint.reset();
		Untag(std::move(difference.add_first), std::move(difference.add_second), count, add);
		Untag(std::move(difference.remove_first), std::move(difference.remove_second), count, remove);
	}
	bool any_written = false;
	for (size_t h = 0; h < heads.size(); h++) {
		bool removes = !remove[h].ints[0].empty() || remove_nulls[h];
		if (!removes && add[h].ints[0].empty()) {
			continue;
		}
		// A runner that cannot append fails at the first head written, before anything is written (the
		// recursive statement then derives the rows); after that, the failure is the evaluation's error
		// and its transaction is rolled back.
		// Into an empty table, the key's index is built once the pairs are in where the table allows it.
		auto append = [&](const std::string &into) { return AppendInSlices(into, add[h], true); };
		bool written = removes ? StagePairs(heads[h], add[h], remove[h], remove_nulls[h])
		                       : (stored[h] == 0 && FillBeforeKey(heads[h], add[h].ints[0].size(), append)) ||
		                             InsertPairs(heads[h], add[h]);
		if (!written) {
			if (!any_written) {
				return false;
			}
			throw RuleError(std::string(kEvaluate) + ": could not write the derived rows of " + heads[h].relation.path +
			                ".");
		}
		any_written = true;
	}
	for (auto &head : heads) {
		hooks_.note_keys(head, keys);
	}
	return true;
}

} // namespace rule_internal
} // namespace sovra
