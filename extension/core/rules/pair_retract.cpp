// Kept pair rounds brought to a program that lost rows: the pairs a row gone derived, directly or
// through other pairs, are taken out, and those of them that still follow from what is left are
// found again, so that only what the lost rows supported is looked at.
#include "pair_rounds_state.hpp"

#include <algorithm>
#include <stdexcept>

namespace sovra {

namespace {

// The targets of `node` in `rows` (none for a node past its sources).
struct Targets {
	const uint32_t *begin = nullptr;
	const uint32_t *end = nullptr;

	Targets() = default;
	Targets(const Adjacency &rows, uint32_t node) {
		if (static_cast<size_t>(node) + 1 < rows.offsets.size()) {
			begin = rows.targets.data() + rows.offsets[node];
			end = rows.targets.data() + rows.offsets[node + 1];
		}
	}
	bool Empty() const {
		return begin == end;
	}
};

// `held` less the rows of `gone` (each a row of `held`), both with room for `nodes` sources.
Adjacency Without(const Adjacency &held, const Adjacency &gone, size_t nodes) {
	Adjacency out;
	out.offsets.assign(nodes + 1, 0);
	out.targets.reserve(held.targets.size());
	for (size_t node = 0; node < nodes; node++) {
		out.offsets[node] = out.targets.size();
		Targets keep(held, static_cast<uint32_t>(node)), drop(gone, static_cast<uint32_t>(node));
		std::set_difference(keep.begin, keep.end, drop.begin, drop.end, std::back_inserter(out.targets));
	}
	out.offsets[nodes] = out.targets.size();
	return out;
}

// The rows of `forward` by their target: each target's sources, ascending.
Adjacency Reversed(const Adjacency &forward, size_t nodes) {
	Adjacency out;
	out.offsets.assign(nodes + 1, 0);
	for (uint32_t target : forward.targets) {
		out.offsets[target + 1]++;
	}
	for (size_t node = 0; node < nodes; node++) {
		out.offsets[node + 1] += out.offsets[node];
	}
	out.targets.resize(forward.targets.size());
	std::vector<size_t> next(out.offsets.begin(), out.offsets.end() - 1);
	for (size_t node = 0; node + 1 < forward.offsets.size() && node < nodes; node++) {
		for (size_t slot = forward.offsets[node]; slot < forward.offsets[node + 1]; slot++) {
			out.targets[next[forward.targets[slot]]++] = static_cast<uint32_t>(node);
		}
	}
	return out;
}

// The place in `all` of the first of its `count` words that `doomed` tells (every one of them is there
// once; all.size() when there are none). Pairs taken out are most often the last ones the rounds added
// (a link written and taken back): its last words are looked through first, backwards, and the list from
// its start only when they do not hold them all.
template <class Doomed>
size_t FirstDoomed(const std::vector<uint64_t> &all, size_t count, const Doomed &doomed) {
	size_t last = std::min(all.size(), 4 * count + 1024), found = 0, at = all.size();
	while (found < count && at > all.size() - last) {
		at--;
		found += doomed(all[at]) ? 1 : 0;
	}
	if (found == count) {
		return at;
	}
	for (at = 0; at < all.size() && !doomed(all[at]); at++) {
	}
	return at;
}

} // namespace

// After the pairs doomed were looked for again (FindAgain appended those found past `held`, each also
// still at its place before), the list holds each pair of the set once: the ones found again stay at
// their places and leave the end, and only the pairs gone for good leave the list and the index. The
// list keeps its order (the pairs the index covers are still the first ones, fewer by those gone), and
// moves up only from the first pair gone.
void PairFixpoint::State::LeaveForGood(size_t held, const WordSet &doomed, const std::vector<uint64_t> &doomed_list) {
	State &s = *this;
	size_t nodes = numbers.Keys().size();
	size_t write = held;
	for (size_t at = held; at < s.all.size(); at++) {
		if (doomed.Find(s.all[at]) < 0) {
			s.all[write++] = s.all[at];
		}
	}
	s.all.resize(write);
	std::vector<uint64_t> gone;
	for (uint64_t word : doomed_list) {
		if (s.seen.Find(word) < 0) {
			gone.push_back(word);
		}
	}
	if (gone.empty()) {
		return;
	}
	s.Allow(WordSet::SlotsFor(gone.size()) * sizeof(uint64_t) + nodes);
	WordSet gone_set(gone.size());
	std::vector<uint8_t> first_ends(nodes, 0);
	for (uint64_t word : gone) {
		gone_set.Insert(word);
		first_ends[static_cast<uint32_t>(word >> 32)] = 1;
	}
	auto is_gone = [&](uint64_t word) {
		return first_ends[static_cast<uint32_t>(word >> 32)] && gone_set.Find(word) >= 0;
	};
	size_t first = FirstDoomed(s.all, gone.size(), is_gone);
	size_t indexed = std::min(s.indexed, s.all.size());
	if (indexed < first) {
		s.indexed = indexed;
	}
	write = first;
	for (size_t at = first; at < s.all.size(); at++) {
		if (at == indexed) {
			s.indexed = write;
		}
		uint64_t word = s.all[at];
		if (!is_gone(word)) {
			s.all[write++] = word;
		}
	}
	if (indexed == s.all.size()) {
		s.indexed = write;
	}
	s.all.resize(write);
	s.UnindexPairs(gone, gone_set);
}

namespace {

// Of the rows left out where they were kept, a few gone may still be read at another place (or were
// kept twice): `gone` (packed numbers of `keys`) less those that `first` and `second` hold, each once.
// A few rows are looked for by their values, no row read numbered.
constexpr size_t kFewGone = 4;

void StillRead(std::vector<uint64_t> &gone, const std::vector<int64_t> &keys, const std::vector<int64_t> &first,
               const std::vector<int64_t> &second) {
	std::sort(gone.begin(), gone.end());
	gone.erase(std::unique(gone.begin(), gone.end()), gone.end());
	std::vector<std::pair<int64_t, int64_t>> values;
	for (uint64_t word : gone) {
		values.emplace_back(keys[static_cast<uint32_t>(word >> 32)], keys[static_cast<uint32_t>(word)]);
	}
	for (size_t row = 0; row < first.size() && !values.empty(); row++) {
		for (size_t at = 0; at < values.size(); at++) {
			if (values[at].first == first[row] && values[at].second == second[row]) {
				values[at] = values.back();
				values.pop_back();
				gone[at] = gone.back();
				gone.pop_back();
				break;
			}
		}
	}
}

size_t AdjacencyBytes(const Adjacency &rows) {
	return rows.offsets.capacity() * sizeof(size_t) + rows.targets.capacity() * sizeof(uint32_t);
}

} // namespace

bool PairFixpoint::State::GoneRows(const RowColumns &new_rows, std::vector<std::vector<uint64_t>> &gone,
                                   std::vector<size_t> &prefix) {
	gone.assign(new_rows.size(), {});
	prefix.clear();
	auto kept_of = [&](size_t idx) {
		return idx == 0 ? std::make_pair(&kept.seed_first, &kept.seed_second)
		                : std::make_pair(&kept.moves[idx - 1].from, &kept.moves[idx - 1].to);
	};
	if (kept_rows.empty() && new_rows.size() == kept.moves.size() + 1) {
		// The rows read in the order they were kept, a few left out (a table read as its rows were
		// written, which a delete only takes rows out of): walked side by side, no set of them is made.
		std::vector<size_t> at(new_rows.size(), 0);
		bool walked = true;
		for (size_t idx = 0; idx < new_rows.size() && walked; idx++) {
			const std::vector<int64_t> &old_first = *kept_of(idx).first, &old_second = *kept_of(idx).second;
			const std::vector<int64_t> &first = *new_rows[idx].first, &second = *new_rows[idx].second;
			size_t few = 64 + old_first.size() / 1024, row = 0;
			for (size_t old = 0; old < old_first.size() && walked; old++) {
				if (row < first.size() && old_first[old] == first[row] && old_second[old] == second[row]) {
					row++;
					continue;
				}
				int64_t a = numbers.Find(old_first[old]), b = numbers.Find(old_second[old]);
				if (a < 0 || b < 0) {
					return false;
				}
				gone[idx].push_back(Pack(static_cast<uint32_t>(a), static_cast<uint32_t>(b)));
				walked = gone[idx].size() <= few;
			}
			at[idx] = row;
		}
		if (walked) {
			// A row left out where it was kept may be read at another place (or was kept twice): it is not gone.
			for (size_t idx = 0; idx < new_rows.size(); idx++) {
				if (gone[idx].empty()) {
					continue;
				}
				if (gone[idx].size() <= kFewGone) {
					StillRead(gone[idx], numbers.Keys(), *new_rows[idx].first, *new_rows[idx].second);
					continue;
				}
				WordSet left(gone[idx].size());
				for (uint64_t word : gone[idx]) {
					left.Insert(word);
				}
				const std::vector<int64_t> &first = *new_rows[idx].first, &second = *new_rows[idx].second;
				for (size_t row = 0; row < first.size() && left.Size() > 0; row++) {
					int64_t a = numbers.Find(first[row]), b = numbers.Find(second[row]);
					if (a >= 0 && b >= 0) {
						left.Erase(Pack(static_cast<uint32_t>(a), static_cast<uint32_t>(b)));
					}
				}
				gone[idx].clear();
				for (uint64_t word : left.Slots()) {
					if (word != WordSet::kEmpty) {
						gone[idx].push_back(word);
					}
				}
			}
			prefix = std::move(at);
			return true;
		}
		gone.assign(new_rows.size(), {});
	}
	if (kept_rows.empty()) {
		RowColumns old_rows;
		for (size_t idx = 0; idx < new_rows.size(); idx++) {
			old_rows.push_back(kept_of(idx));
		}
		if (!KeepRowSets(old_rows, new_rows.size() - 1)) {
			return false;
		}
	}
	for (size_t idx = 0; idx < new_rows.size(); idx++) {
		const WordSet &held = kept_rows[idx];
		std::vector<uint8_t> present(held.Slots().size(), 0);
		Allow(present.size());
		const std::vector<int64_t> &first = *new_rows[idx].first, &second = *new_rows[idx].second;
		for (size_t row = 0; row < first.size(); row++) {
			int64_t a = numbers.Find(first[row]), b = numbers.Find(second[row]);
			if (a >= 0 && b >= 0) {
				int64_t slot = held.Find(Pack(static_cast<uint32_t>(a), static_cast<uint32_t>(b)));
				if (slot >= 0) {
					present[static_cast<size_t>(slot)] = 1;
				}
			}
		}
		for (size_t slot = 0; slot < present.size(); slot++) {
			if (!present[slot] && held.Slots()[slot] != WordSet::kEmpty) {
				gone[idx].push_back(held.Slots()[slot]);
			}
		}
	}
	return true;
}

bool PairFixpoint::State::Doom(const PairProgram &program, const std::vector<uint64_t> &gone,
                               const std::vector<Adjacency> &gone_rows, size_t most, WordSet &doomed,
                               std::vector<uint64_t> &list, const std::function<void()> &stop) {
	size_t nodes = numbers.Keys().size();
	const std::vector<Adjacency> &old_rows = kept_adjacency;
	bool too_many = false;
	auto doom = [&](uint32_t first, uint32_t second) {
		uint64_t word = Pack(first, second);
		if (too_many || seen.Find(word) < 0) {
			return;
		}
		size_t slots = doomed.SlotsAfter(1);
		if (slots > doomed.Slots().size()) {
			Allow((slots - doomed.Slots().size()) * sizeof(uint64_t));
			working += (slots - doomed.Slots().size()) * sizeof(uint64_t);
		}
		doomed.Reserve(1);
		if (doomed.Insert(word)) {
			if (list.size() == list.capacity()) {
				size_t more = std::max<size_t>(list.capacity(), 64) * sizeof(uint64_t);
				Allow(more);
				working += more;
			}
			list.push_back(word);
			too_many = list.size() > most;
		}
	};
	// The pairs (x, y) with x among one list and y among the other, the list of end `at` first.
	auto doom_all = [&](int at, const uint32_t *begin, const uint32_t *end, const uint32_t *other_begin,
	                    const uint32_t *other_end) {
		for (const uint32_t *one = begin; one != end && !too_many; ++one) {
			for (const uint32_t *other = other_begin; other != other_end; ++other) {
				if (at == 0) {
					doom(*one, *other);
				} else {
					doom(*other, *one);
				}
			}
		}
	};
	for (uint64_t word : gone) {
		doom(static_cast<uint32_t>(word >> 32), static_cast<uint32_t>(word));
	}
	// The numbers a row gone leaves from, per relation: only pairs on them derived anything along one.
	std::vector<std::vector<uint32_t>> sources(gone_rows.size());
	for (size_t idx = 0; idx < gone_rows.size(); idx++) {
		const Adjacency &lost = gone_rows[idx];
		for (size_t slot = 0; slot < lost.targets.size(); slot++) {
			// The sources of the rows gone, ascending: each met at its first row.
			if (sources[idx].empty() || lost.offsets[sources[idx].back() + 1] <= slot) {
				auto next = std::upper_bound(lost.offsets.begin(), lost.offsets.end(), slot);
				sources[idx].push_back(static_cast<uint32_t>(next - lost.offsets.begin() - 1));
			}
		}
	}
	for (auto &step : program.seed_steps) {
		for (int at = 0; at < 2; at++) {
			const Adjacency &lost = gone_rows[static_cast<size_t>(step.moves[at])];
			for (size_t idx = 0; idx < sources[static_cast<size_t>(step.moves[at])].size() && !too_many; idx++) {
				uint32_t node = sources[static_cast<size_t>(step.moves[at])][idx];
				Targets rows(lost, node);
				Targets other(old_rows[static_cast<size_t>(step.moves[1 - at])], node);
				doom_all(at, rows.begin, rows.end, other.begin, other.end);
			}
		}
	}
	// Per end of a pair, whether a step moves from it along a row gone: the pairs neither of whose ends
	// is marked derived nothing along one, and are passed over at a glance.
	std::vector<uint8_t> leaves[2] = {std::vector<uint8_t>(nodes, 0), std::vector<uint8_t>(nodes, 0)};
	Allow(nodes * 2);
	for (auto &step : program.steps) {
		for (int at = 0; at < 2; at++) {
			if (step.moves[at] >= 0) {
				for (uint32_t node : sources[static_cast<size_t>(step.moves[at])]) {
					leaves[step.start[at]][node] = 1;
				}
			}
		}
	}
	// The pairs on a marked end: from the index where it covers them.
	size_t visited = 0;
	MarkedPairs(all.size(), leaves, [&](uint64_t word) {
		if ((visited++ & 65535) == 0) {
			stop();
		}
		uint32_t ends[2] = {static_cast<uint32_t>(word >> 32), static_cast<uint32_t>(word)};
		for (auto &step : program.steps) {
			for (int at = 0; at < 2; at++) {
				if (step.moves[at] < 0) {
					continue;
				}
				Targets rows(gone_rows[static_cast<size_t>(step.moves[at])], ends[step.start[at]]);
				if (rows.Empty()) {
					continue;
				}
				int other = 1 - at;
				uint32_t kept_end = ends[step.start[other]];
				Targets others;
				if (step.moves[other] < 0) {
					others.begin = &kept_end;
					others.end = &kept_end + 1;
				} else {
					others = Targets(old_rows[static_cast<size_t>(step.moves[other])], kept_end);
				}
				doom_all(at, rows.begin, rows.end, others.begin, others.end);
			}
		}
		return !too_many;
	});
	// What the rounds derived from those, along every row kept.
	for (size_t at = 0; at < list.size() && !too_many; at++) {
		if ((at & 65535) == 0) {
			stop();
		}
		for (auto &step : program.steps) {
			StepEnds derived(step, list[at], old_rows);
			doom_all(0, derived.begin[0], derived.end[0], derived.begin[1], derived.end[1]);
		}
	}
	return !too_many;
}

void PairFixpoint::State::FindAgain(const PairProgram &program, const std::vector<uint64_t> &list,
                                    const std::function<void()> &stop) {
	size_t nodes = numbers.Keys().size();
	kept_sources.resize(kept_adjacency.size());
	for (size_t idx = 0; idx < kept_adjacency.size(); idx++) {
		Adjacency &made = kept_sources[idx];
		if (made.offsets.empty()) {
			Allow((nodes + 1) * sizeof(size_t) + kept_adjacency[idx].targets.size() * sizeof(uint32_t));
			made = Reversed(kept_adjacency[idx], nodes);
		} else {
			pair_sets::WidenTo(made, nodes);
		}
	}
	const std::vector<Adjacency> &sources = kept_sources;
	// A pair is found again when it is still a seed, or a step or a seed found from the moves still
	// derives it from a pair of the set along the rows kept: its ends traced back along those rows.
	size_t before = all.size();
	for (size_t at = 0; at < list.size(); at++) {
		if ((at & 65535) == 0) {
			stop();
		}
		uint64_t word = list[at];
		uint32_t ends[2] = {static_cast<uint32_t>(word >> 32), static_cast<uint32_t>(word)};
		bool found = kept_rows.empty() ? false : kept_rows[0].Find(word) >= 0;
		for (size_t idx = 0; idx < program.seed_steps.size() && !found; idx++) {
			const PairStep &step = program.seed_steps[idx];
			Targets a(sources[static_cast<size_t>(step.moves[0])], ends[0]);
			Targets b(sources[static_cast<size_t>(step.moves[1])], ends[1]);
			while (a.begin != a.end && b.begin != b.end && !found) {
				found = *a.begin == *b.begin;
				if (*a.begin < *b.begin) {
					++a.begin;
				} else {
					++b.begin;
				}
			}
		}
		for (size_t idx = 0; idx < program.steps.size() && !found; idx++) {
			const PairStep &step = program.steps[idx];
			Targets from[2];
			for (int end = 0; end < 2; end++) {
				if (step.moves[end] < 0) {
					from[end].begin = &ends[end];
					from[end].end = &ends[end] + 1;
				} else {
					from[end] = Targets(sources[static_cast<size_t>(step.moves[end])], ends[end]);
				}
			}
			for (const uint32_t *one = from[0].begin; one != from[0].end && !found; ++one) {
				for (const uint32_t *other = from[1].begin; other != from[1].end && !found; ++other) {
					uint32_t pair[2];
					pair[step.start[0]] = *one;
					pair[step.start[1]] = *other;
					found = seen.Find(Pack(pair[0], pair[1])) >= 0;
				}
			}
		}
		if (found) {
			size_t slots = seen.SlotsAfter(1);
			if (slots > seen.Slots().size()) {
				Allow((slots - seen.Slots().size()) * sizeof(uint64_t));
			}
			seen.Reserve(1);
			seen.Insert(word);
			all.push_back(word);
		}
	}
	// What the pairs found again derive along the rows kept, round by round.
	const State &held = *this;
	std::function<void(size_t)> allow = [&held](size_t more) { held.Allow(more); };
	InsertBatch batch(seen, all, allow);
	rounds = std::max(rounds, RunRounds(all, kept_adjacency, program.steps, stop, batch, before));
}

bool PairFixpoint::Retract(const PairProgram &program, Difference &change, const std::function<bool()> &interrupted,
                           size_t byte_budget) {
	State &s = *state_;
	if (!Extendable() || !s.KeptShape(program)) {
		return false;
	}
	for (auto &step : program.steps) {
		// The pair a derived pair came from is found from the derived pair's two ends: a step that
		// starts both from one end leaves the other end of that pair free.
		if (step.start[0] == step.start[1]) {
			return false;
		}
	}
	for (auto &moves : program.moves) {
		if (moves.from.size() != moves.to.size()) {
			return false;
		}
	}
	auto stop = [&]() {
		if (interrupted && interrupted()) {
			throw PairRoundsInterrupted();
		}
	};
	s.budget = byte_budget;
	s.working = 0;
	if (s.fixed >= 0) {
		s.Ungroup();
	}
	State::RowColumns new_rows;
	new_rows.emplace_back(&program.seed_first, &program.seed_second);
	for (auto &moves : program.moves) {
		new_rows.emplace_back(&moves.from, &moves.to);
	}
	std::vector<std::vector<uint64_t>> gone;
	std::vector<size_t> prefix;
	if (!s.GoneRows(new_rows, gone, prefix)) {
		return false;
	}
	bool any_gone = false;
	for (auto &rows : gone) {
		any_gone = any_gone || !rows.empty();
	}
	change = Difference();
	const std::vector<int64_t> &keys = s.numbers.Keys();
	size_t nodes = keys.size();
	WordSet doomed(16);
	std::vector<uint64_t> doomed_list;
	if (any_gone) {
		// The rows the rounds ran over, as they follow them (made here when no Extend made them yet), and
		// the rows gone by their source.
		if (s.kept_adjacency.size() != program.moves.size()) {
			s.kept_adjacency.clear();
			s.kept_sources.clear();
			for (size_t idx = 0; idx < program.moves.size(); idx++) {
				s.Allow(s.kept.moves.empty() ? 0 : s.kept.moves[idx].from.size() * 2 * sizeof(uint64_t));
				s.kept_adjacency.push_back(s.kept_rows.empty()
				                               ? BuildAdjacency(s.kept.moves[idx], s.numbers, nodes)
				                               : WithRows(Adjacency(), [&] {
					                                 std::vector<uint64_t> words;
					                                 for (uint64_t word : s.kept_rows[idx + 1].Slots()) {
						                                 if (word != WordSet::kEmpty) {
							                                 words.push_back(word);
						                                 }
					                                 }
					                                 return words;
				                                 }(), nodes));
			}
		}
		for (auto &rows : s.kept_adjacency) {
			if (rows.offsets.size() != nodes + 1) {
				rows = WithRows(rows, {}, nodes);
			}
		}
		std::vector<Adjacency> gone_rows;
		for (size_t idx = 0; idx < program.moves.size(); idx++) {
			gone_rows.push_back(WithRows(Adjacency(), gone[idx + 1], nodes));
			s.working += AdjacencyBytes(gone_rows.back());
		}
		// Beyond a quarter of the set, finding the fixpoint afresh costs less than finding most of it again.
		size_t most = std::max<size_t>(s.all.size() / 4, 1024);
		if (!s.Doom(program, gone[0], gone_rows, most, doomed, doomed_list, stop)) {
			s.working = 0;
			return false;
		}
		// The pairs doomed leave the set, the rows gone the rows kept. The list holds them at their places
		// until those found again are known: only the pairs gone for good leave it.
		for (uint64_t word : doomed_list) {
			s.seen.Erase(word);
		}
		for (size_t idx = 0; idx < gone.size() && !s.kept_rows.empty(); idx++) {
			for (uint64_t word : gone[idx]) {
				s.kept_rows[idx].Erase(word);
			}
		}
		for (size_t idx = 0; idx < program.moves.size(); idx++) {
			if (gone[idx + 1].size() <= kRowsInPlace) {
				s.MoveRowsInPlace(idx, gone[idx + 1], false, nodes);
			} else {
				Adjacency left = Without(s.kept_adjacency[idx], gone_rows[idx], nodes);
				s.kept_adjacency[idx] = std::move(left);
				s.ForgetSources(idx);
			}
		}
		if (!prefix.empty()) {
			// Held as read: the rows kept are the rows read before the ones added after them.
			s.kept.seed_first.assign(program.seed_first.begin(), program.seed_first.begin() + static_cast<std::ptrdiff_t>(prefix[0]));
			s.kept.seed_second.assign(program.seed_second.begin(), program.seed_second.begin() + static_cast<std::ptrdiff_t>(prefix[0]));
			for (size_t idx = 0; idx < program.moves.size(); idx++) {
				auto count = static_cast<std::ptrdiff_t>(prefix[idx + 1]);
				s.kept.moves[idx].from.assign(program.moves[idx].from.begin(), program.moves[idx].from.begin() + count);
				s.kept.moves[idx].to.assign(program.moves[idx].to.begin(), program.moves[idx].to.begin() + count);
			}
		}
		size_t held = s.all.size();
		// Still a seed: held as read, the seeds kept are looked up in a set made of them for the purpose.
		if (s.kept_rows.empty() && !program.seed_first.empty()) {
			s.kept_rows.emplace_back(s.kept.seed_first.size());
			for (size_t row = 0; row < s.kept.seed_first.size(); row++) {
				s.kept_rows[0].Reserve(1);
				s.kept_rows[0].Insert(Pack(static_cast<uint32_t>(s.numbers.Find(s.kept.seed_first[row])),
				                           static_cast<uint32_t>(s.numbers.Find(s.kept.seed_second[row]))));
			}
			s.FindAgain(program, doomed_list, stop);
			s.kept_rows.clear();
		} else {
			s.FindAgain(program, doomed_list, stop);
		}
		s.LeaveForGood(held, doomed, doomed_list);
		s.working = doomed.Slots().capacity() * sizeof(uint64_t) + doomed_list.capacity() * sizeof(uint64_t);
	}

	// The rows kept are now the program's less the ones it adds: its added rows run their rounds.
	size_t kept_size = s.all.size();
	if (!Extend(program, interrupted, byte_budget)) {
		throw std::logic_error("pair rounds: the rows left are not all among the program's");
	}
	for (uint64_t word : doomed_list) {
		if (s.seen.Find(word) < 0) {
			change.remove_first.push_back(keys[static_cast<uint32_t>(word >> 32)]);
			change.remove_second.push_back(keys[static_cast<uint32_t>(word)]);
		}
	}
	for (size_t at = kept_size; at < s.all.size(); at++) {
		uint64_t word = s.all[at];
		if (doomed.Find(word) < 0) {
			change.add_first.push_back(keys[static_cast<uint32_t>(word >> 32)]);
			change.add_second.push_back(keys[static_cast<uint32_t>(word)]);
		}
	}
	if (!s.kept_rows.empty()) {
		// The rows are kept as the program holds them, in the order read, as after the rounds were first
		// run: a later program that only appends to them is told from them without sets of their own.
		size_t values = program.seed_first.size() * 2;
		for (auto &moves : program.moves) {
			values += moves.from.size() * 2;
		}
		s.Allow(values * sizeof(int64_t));
		s.kept = program;
		s.kept_rows.clear();
	}
	s.working = 0;
	return true;
}

} // namespace sovra
