#include "pair_rounds_state.hpp"

#include <algorithm>
#include <limits>
#include <stdexcept>

namespace sovra {

// With the fixed end held, the other end runs a search per fixed value: a node is reached once
// per search (marked with the search's number), which needs no set of pairs at all.
void PairFixpoint::State::Reach(const std::vector<uint32_t> &seed_first, const std::vector<uint32_t> &seed_second,
                                const std::vector<Adjacency> &adjacency, const std::vector<PairStep> &steps,
                                const std::function<void()> &stop) {
	size_t nodes = numbers.Keys().size();
	const std::vector<uint32_t> &group_of = fixed == 0 ? seed_first : seed_second;
	const std::vector<uint32_t> &start_of = fixed == 0 ? seed_second : seed_first;
	std::vector<size_t> seed_offsets(nodes + 1, 0);
	for (uint32_t group : group_of) {
		seed_offsets[group + 1]++;
	}
	for (size_t idx = 0; idx < nodes; idx++) {
		seed_offsets[idx + 1] += seed_offsets[idx];
	}
	std::vector<uint32_t> starts(group_of.size());
	{
		std::vector<size_t> next(seed_offsets.begin(), seed_offsets.end() - 1);
		for (size_t row = 0; row < group_of.size(); row++) {
			starts[next[group_of[row]]++] = start_of[row];
		}
	}
	std::vector<const Adjacency *> followed;
	for (auto &step : steps) {
		if (step.moves[1 - fixed] >= 0) {
			followed.push_back(&adjacency[static_cast<size_t>(step.moves[1 - fixed])]);
		}
	}
	std::vector<uint32_t> visited(nodes, 0);
	offsets.assign(nodes + 1, 0);
	working += (seed_offsets.capacity() + offsets.capacity()) * sizeof(size_t) +
	           (starts.capacity() + visited.capacity()) * sizeof(uint32_t);
	Allow(0);
	size_t work = 0;
	for (size_t group = 0; group < nodes; group++) {
		offsets[group] = members.size();
		if (seed_offsets[group] == seed_offsets[group + 1]) {
			continue;
		}
		if ((group & 1023) == 0) {
			stop();
		}
		// A search adds each node once at most: with room for that, the list does not grow inside it.
		if (members.capacity() - members.size() < nodes) {
			size_t room = std::max(members.capacity() * 2, members.size() + nodes);
			Allow(room * sizeof(uint32_t));
			members.reserve(room);
		}
		uint32_t mark = static_cast<uint32_t>(group) + 1;
		size_t level_begin = members.size();
		for (size_t slot = seed_offsets[group]; slot < seed_offsets[group + 1]; slot++) {
			uint32_t node = starts[slot];
			if (visited[node] != mark) {
				visited[node] = mark;
				members.push_back(node);
			}
		}
		int64_t levels = 0;
		while (level_begin < members.size()) {
			size_t level_end = members.size();
			for (size_t at = level_begin; at < level_end; at++) {
				uint32_t node = members[at];
				for (const Adjacency *moves : followed) {
					for (size_t slot = moves->offsets[node]; slot < moves->offsets[node + 1]; slot++) {
						uint32_t target = moves->targets[slot];
						if (visited[target] != mark) {
							visited[target] = mark;
							members.push_back(target);
						}
					}
					work += moves->offsets[node + 1] - moves->offsets[node];
				}
			}
			if (members.size() > level_end) {
				levels++;
			}
			level_begin = level_end;
			if (work > (size_t(1) << 24)) {
				work = 0;
				stop();
			}
		}
		rounds = std::max(rounds, levels);
		std::sort(members.begin() + static_cast<std::ptrdiff_t>(offsets[group]), members.end());
	}
	offsets[nodes] = members.size();
}


PairFixpoint::PairFixpoint(const PairProgram &program, const std::function<bool()> &interrupted,
                           size_t byte_budget) {
	if (program.seed_first.size() != program.seed_second.size()) {
		throw std::invalid_argument("pair rounds: the seed columns differ in length");
	}
	for (auto &moves : program.moves) {
		if (moves.from.size() != moves.to.size()) {
			throw std::invalid_argument("pair rounds: the columns of a relation differ in length");
		}
	}
	for (auto *steps : {&program.steps, &program.seed_steps}) {
		for (auto &step : *steps) {
			for (int end = 0; end < 2; end++) {
				if ((step.start[end] != 0 && step.start[end] != 1) || step.moves[end] < -1 ||
				    step.moves[end] >= static_cast<int>(program.moves.size())) {
					throw std::invalid_argument("pair rounds: a step names an end or a relation that does not exist");
				}
			}
		}
	}
	for (auto &step : program.seed_steps) {
		if (step.moves[0] < 0 || step.moves[1] < 0) {
			throw std::invalid_argument("pair rounds: a seed found from the moves keeps an end where it is");
		}
	}
	auto stop = [&]() {
		if (interrupted && interrupted()) {
			throw PairRoundsInterrupted();
		}
	};
	std::vector<const std::vector<int64_t> *> columns = {&program.seed_first, &program.seed_second};
	for (auto &moves : program.moves) {
		columns.push_back(&moves.from);
		columns.push_back(&moves.to);
	}
	state_ = std::make_unique<State>(columns);
	state_->relations = program.moves.size();
	for (auto &moves : program.moves) {
		state_->moves_rows += moves.from.size();
	}
	state_->budget = byte_budget;
	state_->Allow(0);
	KeyNumbers &numbers = state_->numbers;
	WordSet &seen = state_->seen;
	std::vector<uint64_t> &all = state_->all;
	for (auto *column : columns) {
		for (int64_t key : *column) {
			numbers.Id(key);
		}
	}
	numbers.NumberInKeyOrder();
	std::vector<uint32_t> seed_first(program.seed_first.size()), seed_second(program.seed_second.size());
	for (size_t row = 0; row < seed_first.size(); row++) {
		seed_first[row] = numbers.Id(program.seed_first[row]);
		seed_second[row] = numbers.Id(program.seed_second[row]);
	}
	size_t nodes = numbers.Keys().size();
	state_->working = (seed_first.capacity() + seed_second.capacity()) * sizeof(uint32_t);
	state_->Allow(0);
	std::vector<Adjacency> adjacency;
	for (auto &moves : program.moves) {
		adjacency.push_back(BuildAdjacency(moves, numbers, nodes));
		state_->working += adjacency.back().offsets.capacity() * sizeof(size_t) +
		                   adjacency.back().targets.capacity() * sizeof(uint32_t);
		state_->Allow(0);
	}
	// (Seeds found from the moves are found in the set of pairs seen below.)
	for (int end = 0; end < 2 && !program.steps.empty() && program.seed_steps.empty(); end++) {
		bool held = true;
		for (auto &step : program.steps) {
			held = held && step.start[end] == end && step.moves[end] < 0 && step.start[1 - end] == 1 - end;
		}
		if (held) {
			state_->fixed = end;
			state_->Reach(seed_first, seed_second, adjacency, program.steps, stop);
			state_->working = 0;
			return;
		}
	}
	size_t seeds = seed_first.size();
	for (auto &step : program.seed_steps) {
		for (size_t node = 0; node < nodes; node++) {
			seeds += DiagonalSize(step, static_cast<uint32_t>(node), adjacency);
		}
	}
	state_->Allow(WordSet::SlotsFor(seeds * 4) * sizeof(uint64_t));
	seen = WordSet(seeds * 4);
	const State &held = *state_;
	std::function<void(size_t)> allow = [&held](size_t more) { held.Allow(more); };
	InsertBatch batch(seen, all, allow);
	for (size_t row = 0; row < seed_first.size(); row++) {
		batch.Add(Pack(seed_first[row], seed_second[row]));
	}
	for (auto &step : program.seed_steps) {
		for (size_t node = 0; node < nodes; node++) {
			if ((node & 65535) == 0) {
				stop();
			}
			StepEnds(step, Pack(static_cast<uint32_t>(node), static_cast<uint32_t>(node)), adjacency).AddAll(batch);
		}
	}
	batch.Flush();
	state_->rounds += RunRounds(all, adjacency, program.steps, stop, batch, 0);
	state_->working = 0;
}

PairFixpoint::~PairFixpoint() = default;

size_t PairFixpoint::Size() const {
	return state_->fixed < 0 ? state_->all.size() : state_->members.size();
}

size_t PairFixpoint::Bytes() const {
	return state_->Held();
}

int64_t PairFixpoint::Rounds() const {
	return state_->rounds;
}

const std::vector<int64_t> &PairFixpoint::Keys() const {
	return state_->numbers.Keys();
}

void PairFixpoint::Pairs(std::vector<int64_t> &first, std::vector<int64_t> &second) const {
	const std::vector<int64_t> &keys = state_->numbers.Keys();
	if (state_->fixed >= 0) {
		const State &s = *state_;
		auto &held = s.fixed == 0 ? first : second;
		auto &other = s.fixed == 0 ? second : first;
		held.resize(s.members.size());
		other.resize(s.members.size());
		for (size_t group = 0; group + 1 < s.offsets.size(); group++) {
			for (size_t at = s.offsets[group]; at < s.offsets[group + 1]; at++) {
				held[at] = keys[group];
				other[at] = keys[s.members[at]];
			}
		}
		return;
	}
	const std::vector<uint64_t> &all = state_->all;
	first.resize(all.size());
	second.resize(all.size());
	for (size_t row = 0; row < all.size(); row++) {
		first[row] = keys[static_cast<uint32_t>(all[row] >> 32)];
		second[row] = keys[static_cast<uint32_t>(all[row])];
	}
}

void PairFixpoint::PairsByPart(const std::vector<uint32_t> &part, const std::vector<int64_t> &value, size_t parts,
                               std::vector<std::vector<int64_t>> &first,
                               std::vector<std::vector<int64_t>> &second) const {
	const State &s = *state_;
	const std::vector<int64_t> &keys = s.numbers.Keys();
	if (part.size() != keys.size() || value.size() != keys.size()) {
		throw std::invalid_argument("pair rounds: a part and a value are needed for every key");
	}
	// The numbers of each pair's ends, as the list holds them: (held group, member) or packed.
	auto ends = [&](size_t row, size_t &group, uint32_t &a, uint32_t &b) {
		if (s.fixed >= 0) {
			while (row >= s.offsets[group + 1]) {
				group++;
			}
			uint32_t held = static_cast<uint32_t>(group), other = s.members[row];
			a = s.fixed == 0 ? held : other;
			b = s.fixed == 0 ? other : held;
		} else {
			a = static_cast<uint32_t>(s.all[row] >> 32);
			b = static_cast<uint32_t>(s.all[row]);
		}
	};
	size_t rows = Size();
	// Counted first, so that every list is sized once.
	std::vector<size_t> count(parts, 0);
	size_t group = 0;
	for (size_t row = 0; row < rows; row++) {
		uint32_t a, b;
		ends(row, group, a, b);
		if (part[b] >= parts) {
			throw std::invalid_argument("pair rounds: a key's part is out of range");
		}
		count[part[b]]++;
	}
	first.assign(parts, std::vector<int64_t>());
	second.assign(parts, std::vector<int64_t>());
	for (size_t p = 0; p < parts; p++) {
		first[p].resize(count[p]);
		second[p].resize(count[p]);
		count[p] = 0;
	}
	group = 0;
	for (size_t row = 0; row < rows; row++) {
		uint32_t a, b;
		ends(row, group, a, b);
		size_t p = part[b], at = count[p]++;
		first[p][at] = keys[a];
		second[p][at] = value[b];
	}
}

void PairFixpoint::PairsBetween(size_t begin, size_t end, std::vector<int64_t> &first,
                                std::vector<int64_t> &second) const {
	const std::vector<int64_t> &keys = state_->numbers.Keys();
	end = std::min(end, Size());
	begin = std::min(begin, end);
	first.resize(end - begin);
	second.resize(end - begin);
	if (state_->fixed >= 0) {
		const State &s = *state_;
		auto &held = s.fixed == 0 ? first : second;
		auto &other = s.fixed == 0 ? second : first;
		// The group of the first pair of the slice, then group by group.
		size_t group = static_cast<size_t>(std::upper_bound(s.offsets.begin(), s.offsets.end(), begin) - s.offsets.begin()) - 1;
		for (size_t at = begin; at < end; at++) {
			while (at >= s.offsets[group + 1]) {
				group++;
			}
			held[at - begin] = keys[group];
			other[at - begin] = keys[s.members[at]];
		}
		return;
	}
	const std::vector<uint64_t> &all = state_->all;
	for (size_t row = begin; row < end; row++) {
		first[row - begin] = keys[static_cast<uint32_t>(all[row] >> 32)];
		second[row - begin] = keys[static_cast<uint32_t>(all[row])];
	}
}

void PairFixpoint::ForgetSeen() {
	state_->seen = WordSet(0);
	state_->seen_held = false;
	state_->rows_kept = false;
	state_->kept = PairProgram();
	state_->kept_rows.clear();
	state_->kept_adjacency.clear();
	state_->kept_sources.clear();
	state_->ForgetPairIndex();
}

void PairFixpoint::KeepRows(PairProgram &&program) {
	State &s = *state_;
	if (!s.seen_held) {
		return;
	}
	s.kept = std::move(program);
	s.kept_rows.clear();
	s.kept_adjacency.clear();
	s.kept_sources.clear();
	s.rows_kept = true;
}

std::optional<PairProgram> PairFixpoint::KeptRowsWith(const std::vector<PairMoves> &added) const {
	return KeptRowsWith(added, std::vector<PairMoves>(added.size()));
}

namespace {

// `kept` less one row for each row of `gone` (each among them) with `added` after them, the rest in their
// order, into `rows`; false when a row of `gone` is not among the kept ones or more than a few are gone.
bool KeptLessGone(const std::vector<int64_t> &kept_from, const std::vector<int64_t> &kept_to, const PairMoves &gone,
                  const PairMoves &added, std::vector<int64_t> &from, std::vector<int64_t> &to) {
	// Each row removed is looked for among the kept rows in one pass: a few at most.
	constexpr size_t kFewRemoved = 64;
	if (added.from.size() != added.to.size() || gone.from.size() != gone.to.size() || gone.from.size() > kFewRemoved) {
		return false;
	}
	if (gone.from.empty()) {
		from = kept_from;
		to = kept_to;
	} else {
		std::vector<uint8_t> taken(gone.from.size(), 0);
		size_t left = gone.from.size();
		from.reserve(kept_from.size() + added.from.size());
		to.reserve(kept_to.size() + added.to.size());
		for (size_t row = 0; row < kept_from.size(); row++) {
			bool drop = false;
			for (size_t at = 0; left > 0 && at < gone.from.size(); at++) {
				if (!taken[at] && gone.from[at] == kept_from[row] && gone.to[at] == kept_to[row]) {
					taken[at] = 1;
					left--;
					drop = true;
					break;
				}
			}
			if (!drop) {
				from.push_back(kept_from[row]);
				to.push_back(kept_to[row]);
			}
		}
		if (left > 0) {
			return false;
		}
	}
	from.insert(from.end(), added.from.begin(), added.from.end());
	to.insert(to.end(), added.to.begin(), added.to.end());
	return true;
}

} // namespace

std::optional<PairProgram> PairFixpoint::KeptRowsWith(const std::vector<PairMoves> &added,
                                                      const std::vector<PairMoves> &removed,
                                                      const PairMoves &seeds_added, const PairMoves &seeds_removed) const {
	const State &s = *state_;
	if (!Extendable() || !s.kept_rows.empty() || added.size() != s.kept.moves.size() ||
	    removed.size() != added.size()) {
		return std::nullopt;
	}
	PairProgram program;
	if (!KeptLessGone(s.kept.seed_first, s.kept.seed_second, seeds_removed, seeds_added, program.seed_first,
	                  program.seed_second)) {
		return std::nullopt;
	}
	program.steps = s.kept.steps;
	program.seed_steps = s.kept.seed_steps;
	for (size_t idx = 0; idx < added.size(); idx++) {
		const PairMoves &kept = s.kept.moves[idx];
		PairMoves &moves = program.moves.emplace_back();
		if (!KeptLessGone(kept.from, kept.to, removed[idx], added[idx], moves.from, moves.to)) {
			return std::nullopt;
		}
	}
	return program;
}

bool PairFixpoint::Extendable() const {
	return state_->seen_held && state_->rows_kept;
}

size_t PairFixpoint::ExtendableBytes() const {
	const State &s = *state_;
	size_t nodes = s.numbers.Keys().size();
	// The index of the pairs by their ends, which the first Extend makes over pairs this many, and the
	// rows moved along by their source, which it makes of the rows the rounds ran over.
	auto index = [&](size_t count) {
		size_t bytes = s.indexed == 0 && s.IndexDue(count) ? State::PairIndexBytes(count, nodes) : 0;
		if (s.kept_adjacency.empty()) {
			bytes += s.relations * (nodes + 1) * sizeof(size_t) + s.moves_rows * sizeof(uint32_t);
		}
		return bytes;
	};
	if (s.fixed < 0) {
		return s.Held() + index(s.all.size());
	}
	// Held by groups, the pairs become a list and a set of packed numbers at the first Extend.
	size_t grouped = s.offsets.capacity() * sizeof(size_t) + s.members.capacity() * sizeof(uint32_t);
	return s.Held() - std::min(s.Held(), grouped) +
	       (WordSet::SlotsFor(s.members.size()) + State::UngroupedRoom(s.members.size())) * sizeof(uint64_t) +
	       index(s.members.size());
}

// Pairs held by their fixed end become the list and the set of packed numbers the other rounds keep,
// in the same order, so that an extension appends to them as to those.
void PairFixpoint::State::Ungroup() {
	size_t count = members.size();
	Allow((WordSet::SlotsFor(count) + UngroupedRoom(count)) * sizeof(uint64_t));
	std::vector<uint64_t> list;
	list.reserve(UngroupedRoom(count));
	WordSet set(count);
	for (size_t group = 0; group + 1 < offsets.size(); group++) {
		for (size_t at = offsets[group]; at < offsets[group + 1]; at++) {
			uint32_t held = static_cast<uint32_t>(group), other = members[at];
			uint64_t word = fixed == 0 ? Pack(held, other) : Pack(other, held);
			list.push_back(word);
			set.Insert(word);
		}
	}
	all = std::move(list);
	seen = std::move(set);
	std::vector<size_t>().swap(offsets);
	std::vector<uint32_t>().swap(members);
	fixed = -1;
	ForgetPairIndex();
}

void PairFixpoint::State::IndexPairs(size_t count, size_t nodes) {
	ForgetPairIndex();
	size_t bytes = 3 * (nodes + 1) * sizeof(size_t) + 2 * count * sizeof(uint32_t);
	size_t held = Held();
	if (held > budget || bytes > budget - held) {
		return;
	}
	for (int end = 0; end < 2; end++) {
		Adjacency &index = by_end[end];
		int shift = end == 0 ? 32 : 0, other = end == 0 ? 0 : 32;
		index.offsets.assign(nodes + 1, 0);
		index.targets.resize(count);
		for (size_t at = 0; at < count; at++) {
			index.offsets[static_cast<uint32_t>(all[at] >> shift) + 1]++;
		}
		for (size_t node = 0; node < nodes; node++) {
			index.offsets[node + 1] += index.offsets[node];
		}
		std::vector<size_t> next(index.offsets.begin(), index.offsets.end() - 1);
		for (size_t at = 0; at < count; at++) {
			uint64_t word = all[at];
			index.targets[next[static_cast<uint32_t>(word >> shift)]++] = static_cast<uint32_t>(word >> other);
		}
	}
	indexed = count;
	index_gone = 0;
}

void PairFixpoint::State::UnindexPairs(const std::vector<uint64_t> &words, const WordSet &gone) {
	if (words.empty() || indexed == 0) {
		return;
	}
	// Per end, the numbers the pairs lie on, each looked through once: its pairs that are gone read kGoneEnd.
	for (int end = 0; end < 2; end++) {
		Adjacency &index = by_end[end];
		int shift = end == 0 ? 32 : 0;
		std::vector<uint32_t> nodes;
		nodes.reserve(words.size());
		for (uint64_t word : words) {
			nodes.push_back(static_cast<uint32_t>(word >> shift));
		}
		std::sort(nodes.begin(), nodes.end());
		nodes.erase(std::unique(nodes.begin(), nodes.end()), nodes.end());
		for (uint32_t node : nodes) {
			if (static_cast<size_t>(node) + 1 >= index.offsets.size()) {
				continue;
			}
			for (size_t slot = index.offsets[node]; slot < index.offsets[node + 1]; slot++) {
				uint32_t other = index.targets[slot];
				if (other != kGoneEnd && gone.Find(end == 0 ? Pack(node, other) : Pack(other, node)) >= 0) {
					index.targets[slot] = kGoneEnd;
					index_gone += end == 0 ? 1 : 0;
				}
			}
		}
	}
}

// The kept rows as sets of packed numbers, the seeds first, built at the first Extend (every key is
// known then); false when a key is not (never so).
bool PairFixpoint::State::KeepRowSets(const RowColumns &old_rows, size_t relations) {
	std::vector<WordSet> sets;
	for (auto &rows : old_rows) {
		Allow(WordSet::SlotsFor(rows.first->size()) * sizeof(uint64_t));
		sets.emplace_back(rows.first->size());
		WordSet &set = sets.back();
		const std::vector<int64_t> &first = *rows.first, &second = *rows.second;
		// A block of words at a time, their slots fetched before any is inserted: the set is far
		// larger than the caches, and each insert would otherwise wait for its own slot.
		uint64_t words[pair_sets::kProbeBlock];
		for (size_t start = 0; start < first.size(); start += pair_sets::kProbeBlock) {
			size_t count = std::min(pair_sets::kProbeBlock, first.size() - start);
			for (size_t idx = 0; idx < count; idx++) {
				int64_t a = numbers.Find(first[start + idx]), b = numbers.Find(second[start + idx]);
				if (a < 0 || b < 0) {
					return false;
				}
				words[idx] = Pack(static_cast<uint32_t>(a), static_cast<uint32_t>(b));
				set.Prefetch(words[idx]);
			}
			for (size_t idx = 0; idx < count; idx++) {
				set.Insert(words[idx]);
			}
		}
	}
	kept_rows = std::move(sets);
	std::vector<PairStep> steps = std::move(kept.steps), seed_steps = std::move(kept.seed_steps);
	kept = PairProgram();
	kept.moves.resize(relations);
	kept.steps = std::move(steps);
	kept.seed_steps = std::move(seed_steps);
	return true;
}

// The rows of `new_rows` the kept sets lack, as packed numbers (keys the rounds never met take the
// next numbers), put into the kept sets; `any` whether there are any. False, changing nothing, when
// `new_rows` lacks a kept row.
bool PairFixpoint::State::AddedRows(const RowColumns &new_rows, std::vector<std::vector<uint64_t>> &added,
                                    bool &any) {
	// Rows with a key the rounds never met, by their place in `new_rows`: numbered once every row is known.
	added.assign(new_rows.size(), {});
	std::vector<std::vector<size_t>> added_with_new_keys(new_rows.size());
	any = false;
	for (size_t idx = 0; idx < new_rows.size(); idx++) {
		const WordSet &held = kept_rows[idx];
		std::vector<uint8_t> present(held.Slots().size(), 0);
		size_t found = 0;
		const std::vector<int64_t> &first = *new_rows[idx].first, &second = *new_rows[idx].second;
		// As the kept sets are built: the slots of a block of rows fetched before any is looked up.
		uint64_t words[pair_sets::kProbeBlock];
		bool known[pair_sets::kProbeBlock];
		for (size_t start = 0; start < first.size(); start += pair_sets::kProbeBlock) {
			size_t count = std::min(pair_sets::kProbeBlock, first.size() - start);
			for (size_t at = 0; at < count; at++) {
				int64_t a = numbers.Find(first[start + at]), b = numbers.Find(second[start + at]);
				known[at] = a >= 0 && b >= 0;
				if (!known[at]) {
					added_with_new_keys[idx].push_back(start + at);
					continue;
				}
				words[at] = Pack(static_cast<uint32_t>(a), static_cast<uint32_t>(b));
				held.Prefetch(words[at]);
				__builtin_prefetch(present.data() + held.HomeSlot(words[at]));
			}
			for (size_t at = 0; at < count; at++) {
				if (!known[at]) {
					continue;
				}
				int64_t slot = held.Find(words[at]);
				if (slot < 0) {
					added[idx].push_back(words[at]);
				} else if (!present[static_cast<size_t>(slot)]) {
					present[static_cast<size_t>(slot)] = 1;
					found++;
				}
			}
		}
		if (found != held.Size()) {
			return false;
		}
		any = any || !added[idx].empty() || !added_with_new_keys[idx].empty();
	}
	// The new keys take the next numbers; the numbers given before stay.
	for (size_t idx = 0; idx < new_rows.size(); idx++) {
		const std::vector<int64_t> &first = *new_rows[idx].first, &second = *new_rows[idx].second;
		for (size_t row : added_with_new_keys[idx]) {
			uint32_t a = numbers.Id(first[row]);
			added[idx].push_back(Pack(a, numbers.Id(second[row])));
		}
	}
	Allow(0);
	for (size_t idx = 0; idx < added.size(); idx++) {
		WordSet &held = kept_rows[idx];
		Allow(held.SlotsAfter(added[idx].size()) * sizeof(uint64_t));
		held.Reserve(added[idx].size());
		for (uint64_t word : added[idx]) {
			held.Insert(word);
		}
	}
	return true;
}

// The rows of `new_rows` after the kept ones, when each relation's rows begin with exactly the rows
// kept of it, in their order (a table read in the order its rows were written, which an insert only
// adds to): those are put after the kept ones and given as packed numbers, and no set of the kept rows
// is built. False, changing nothing, when the rows begin otherwise (or the kept rows are held as sets):
// AddedRows then compares them row by row.
bool PairFixpoint::State::AppendedRows(const RowColumns &new_rows, std::vector<std::vector<uint64_t>> &added,
                                       bool &any) {
	if (!kept_rows.empty() || new_rows.size() != kept.moves.size() + 1) {
		return false;
	}
	auto kept_of = [&](size_t idx) {
		return idx == 0 ? std::make_pair(&kept.seed_first, &kept.seed_second)
		                : std::make_pair(&kept.moves[idx - 1].from, &kept.moves[idx - 1].to);
	};
	size_t more = 0;
	for (size_t idx = 0; idx < new_rows.size(); idx++) {
		auto held = kept_of(idx);
		const std::vector<int64_t> &first = *new_rows[idx].first, &second = *new_rows[idx].second;
		size_t count = held.first->size();
		if (first.size() < count || !std::equal(held.first->begin(), held.first->end(), first.begin()) ||
		    !std::equal(held.second->begin(), held.second->end(), second.begin())) {
			return false;
		}
		more += first.size() - count;
	}
	Allow(more * 2 * sizeof(int64_t) * 2 + more * sizeof(uint64_t));
	added.assign(new_rows.size(), {});
	any = false;
	for (size_t idx = 0; idx < new_rows.size(); idx++) {
		auto held = kept_of(idx);
		const std::vector<int64_t> &first = *new_rows[idx].first, &second = *new_rows[idx].second;
		size_t count = held.first->size();
		// A relation moved along keeps each row once in its adjacency: a row it holds already is no row added.
		const Adjacency *moves = idx > 0 && idx - 1 < kept_adjacency.size() ? &kept_adjacency[idx - 1] : nullptr;
		for (size_t row = count; row < first.size(); row++) {
			uint32_t a = numbers.Id(first[row]), b = numbers.Id(second[row]);
			if (moves && a + 1 < moves->offsets.size() &&
			    std::binary_search(moves->targets.begin() + static_cast<std::ptrdiff_t>(moves->offsets[a]),
			                       moves->targets.begin() + static_cast<std::ptrdiff_t>(moves->offsets[a + 1]), b)) {
				continue;
			}
			added[idx].push_back(Pack(a, b));
		}
		held.first->insert(held.first->end(), first.begin() + static_cast<std::ptrdiff_t>(count), first.end());
		held.second->insert(held.second->end(), second.begin() + static_cast<std::ptrdiff_t>(count), second.end());
		any = any || !added[idx].empty();
	}
	return true;
}

void PairFixpoint::State::MoveRowsInPlace(size_t idx, const std::vector<uint64_t> &words, bool add, size_t nodes) {
	bool sources = idx < kept_sources.size() && !kept_sources[idx].offsets.empty();
	std::vector<uint64_t> reversed;
	for (size_t at = 0; at < words.size() && sources; at++) {
		reversed.push_back(Pack(static_cast<uint32_t>(words[at]), static_cast<uint32_t>(words[at] >> 32)));
	}
	if (add) {
		AddRowsInPlace(kept_adjacency[idx], words, nodes);
		if (sources) {
			AddRowsInPlace(kept_sources[idx], std::move(reversed), nodes);
		}
	} else {
		RemoveRowsInPlace(kept_adjacency[idx], words, nodes);
		if (sources) {
			RemoveRowsInPlace(kept_sources[idx], reversed, nodes);
		}
	}
}

// The rows of `program`'s moves as the rounds follow them, kept between extensions.
void PairFixpoint::State::KeepMoves(const PairProgram &program, const std::vector<std::vector<uint64_t>> &added,
                                    size_t nodes) {
	// The rows moved along as the rounds follow them: built from every row at the first Extend, then
	// the kept ones with the added rows put in (the rows of `program` are the kept ones and those).
	working = 0;
	if (kept_adjacency.empty()) {
		kept_sources.clear();
		for (auto &moves : program.moves) {
			Adjacency built = BuildAdjacency(moves, numbers, nodes);
			Allow(built.offsets.capacity() * sizeof(size_t) + built.targets.capacity() * sizeof(uint32_t));
			kept_adjacency.push_back(std::move(built));
		}
	} else {
		for (size_t idx = 0; idx < program.moves.size(); idx++) {
			Adjacency &held_rows = kept_adjacency[idx];
			if (added[idx + 1].empty() && held_rows.offsets.size() == nodes + 1) {
				continue;
			}
			Allow((nodes + 1) * sizeof(size_t) + (held_rows.targets.size() + added[idx + 1].size()) * sizeof(uint32_t));
			if (added[idx + 1].size() <= kRowsInPlace) {
				MoveRowsInPlace(idx, added[idx + 1], true, nodes);
			} else {
				held_rows = WithRows(held_rows, added[idx + 1], nodes);
				ForgetSources(idx);
			}
		}
	}
}

bool PairFixpoint::Extend(const PairProgram &program, const std::function<bool()> &interrupted, size_t byte_budget) {
	State &s = *state_;
	if (!Extendable() || !s.KeptShape(program)) {
		return false;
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
	if (s.fixed >= 0) {
		s.Ungroup();
	}
	KeyNumbers &numbers = s.numbers;
	State::RowColumns old_rows, new_rows;
	old_rows.emplace_back(&s.kept.seed_first, &s.kept.seed_second);
	new_rows.emplace_back(&program.seed_first, &program.seed_second);
	for (size_t idx = 0; idx < program.moves.size(); idx++) {
		old_rows.emplace_back(&s.kept.moves[idx].from, &s.kept.moves[idx].to);
		new_rows.emplace_back(&program.moves[idx].from, &program.moves[idx].to);
	}
	// The rows `program` adds (as packed numbers): the rows after the kept ones when it begins with
	// them, else those the kept rows lack; false when it lacks a kept row.
	std::vector<std::vector<uint64_t>> added;
	bool any = false;
	if (!s.AppendedRows(new_rows, added, any)) {
		if (s.kept_rows.empty() && !s.KeepRowSets(old_rows, program.moves.size())) {
			return false;
		}
		if (!s.AddedRows(new_rows, added, any)) {
			return false;
		}
	}
	if (!any) {
		return true;
	}
	size_t nodes = numbers.Keys().size();
	s.KeepMoves(program, added, nodes);
	const std::vector<Adjacency> &adjacency = s.kept_adjacency;
	// Per relation moved along, the nodes an added row leaves from: a kept pair whose moving end
	// sits on one may derive pairs the kept set lacks; no other kept pair can.
	std::vector<std::vector<uint8_t>> touched(program.moves.size(), std::vector<uint8_t>(nodes, 0));
	for (size_t idx = 0; idx < program.moves.size(); idx++) {
		for (uint64_t word : added[idx + 1]) {
			touched[idx][static_cast<uint32_t>(word >> 32)] = 1;
		}
	}
	// Per end of a kept pair, whether some step moving from it along an added row starts at its value:
	// the pairs neither of whose ends is marked start nothing, and are passed over at a glance.
	std::vector<uint8_t> starts_at[2] = {std::vector<uint8_t>(nodes, 0), std::vector<uint8_t>(nodes, 0)};
	for (auto &step : program.steps) {
		for (int end = 0; end < 2; end++) {
			if (step.moves[end] < 0) {
				continue;
			}
			const std::vector<uint8_t> &marks = touched[static_cast<size_t>(step.moves[end])];
			std::vector<uint8_t> &into = starts_at[step.start[end]];
			for (size_t node = 0; node < nodes; node++) {
				into[node] |= marks[node];
			}
		}
	}
	const State &held = s;
	std::function<void(size_t)> allow = [&held](size_t more) { held.Allow(more); };
	InsertBatch batch(s.seen, s.all, allow);
	size_t before = s.all.size();
	for (uint64_t word : added[0]) {
		batch.Add(word);
	}
	// Seeds found from the moves: only a key an added row leaves from has new ones.
	for (auto &step : program.seed_steps) {
		for (size_t node = 0; node < nodes; node++) {
			bool starts = false;
			for (int end = 0; end < 2; end++) {
				starts = starts || (step.moves[end] >= 0 && touched[static_cast<size_t>(step.moves[end])][node]);
			}
			if (starts) {
				StepEnds(step, Pack(static_cast<uint32_t>(node), static_cast<uint32_t>(node)), adjacency).AddAll(batch);
			}
		}
	}
	size_t visited = 0;
	auto visit = [&](uint64_t word) -> bool {
		if ((visited++ & 65535) == 0) {
			stop();
		}
		uint32_t ends[2] = {static_cast<uint32_t>(word >> 32), static_cast<uint32_t>(word)};
		for (auto &step : program.steps) {
			// Only a step that follows moves added at the value it starts from finds new pairs.
			bool starts = false;
			for (int end = 0; end < 2; end++) {
				if (step.moves[end] >= 0) {
					starts = starts || touched[static_cast<size_t>(step.moves[end])][ends[step.start[end]]];
				}
			}
			if (starts) {
				StepEnds(step, word, adjacency).AddAll(batch);
			}
		}
		return true;
	};
	// The kept pairs by their ends, so that a round for a few added rows meets only the pairs on the
	// numbers those leave from; indexed again once the pairs found since (or taken out) are many.
	if (s.IndexDue(before)) {
		s.IndexPairs(before, nodes);
	}
	s.MarkedPairs(before, starts_at, visit);
	batch.Flush();
	// The pairs found so far are the delta of the first round.
	s.rounds = std::max(s.rounds, RunRounds(s.all, adjacency, program.steps, stop, batch, before));
	s.working = 0;
	return true;
}

void PairFixpoint::SortByKeys() {
	State &s = *state_;
	if (s.fixed >= 0 || s.all.size() < 2) {
		return;
	}
	s.ForgetPairIndex();
	// Each number's place among the keys in ascending order: pairs of places sort as their keys do.
	const std::vector<int64_t> &keys = s.numbers.Keys();
	std::vector<uint32_t> order(keys.size());
	for (uint32_t at = 0; at < order.size(); at++) {
		order[at] = at;
	}
	std::sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) { return keys[a] < keys[b]; });
	std::vector<uint32_t> place(keys.size());
	for (uint32_t at = 0; at < order.size(); at++) {
		place[order[at]] = at;
	}
	for (auto &pair : s.all) {
		pair = uint64_t(place[static_cast<uint32_t>(pair >> 32)]) << 32 | place[static_cast<uint32_t>(pair)];
	}
	std::sort(s.all.begin(), s.all.end());
	for (auto &pair : s.all) {
		pair = uint64_t(order[static_cast<uint32_t>(pair >> 32)]) << 32 | order[static_cast<uint32_t>(pair)];
	}
}

PairFixpoint::Difference PairFixpoint::Against(const std::vector<int64_t> &first,
                                               const std::vector<int64_t> &second) const {
	if (first.size() != second.size()) {
		throw std::invalid_argument("pair rounds: the stored columns differ in length");
	}
	if (state_->fixed >= 0) {
		return AgainstGroups(first, second);
	}
	Difference out;
	const KeyNumbers &numbers = state_->numbers;
	const WordSet &seen = state_->seen;
	// Per slot of the set: 0 not stored, 1 stored once, 2 stored more than once.
	std::vector<uint8_t> stored(seen.Slots().size(), 0);
	PairSet removed;
	constexpr size_t kBlock = 32;
	uint64_t words[kBlock];
	for (size_t begin = 0; begin < first.size(); begin += kBlock) {
		size_t count = std::min(kBlock, first.size() - begin);
		for (size_t idx = 0; idx < count; idx++) {
			int64_t a = numbers.Find(first[begin + idx]), b = numbers.Find(second[begin + idx]);
			words[idx] = a < 0 || b < 0 ? WordSet::kEmpty : Pack(static_cast<uint32_t>(a), static_cast<uint32_t>(b));
			if (words[idx] != WordSet::kEmpty) {
				seen.Prefetch(words[idx]);
			}
		}
		for (size_t idx = 0; idx < count; idx++) {
			size_t row = begin + idx;
			int64_t slot = words[idx] == WordSet::kEmpty ? -1 : seen.Find(words[idx]);
			if (slot < 0) {
				if (removed.Insert(first[row], second[row])) {
					out.remove_first.push_back(first[row]);
					out.remove_second.push_back(second[row]);
				}
				continue;
			}
			uint8_t &mark = stored[static_cast<size_t>(slot)];
			if (mark == 1) {
				out.remove_first.push_back(first[row]);
				out.remove_second.push_back(second[row]);
			}
			mark = mark ? 2 : 1;
		}
	}
	const std::vector<int64_t> &keys = numbers.Keys();
	const std::vector<uint64_t> &slots = seen.Slots();
	for (size_t slot = 0; slot < slots.size(); slot++) {
		uint64_t word = slots[slot];
		if (word != WordSet::kEmpty && stored[slot] != 1) {
			out.add_first.push_back(keys[static_cast<uint32_t>(word >> 32)]);
			out.add_second.push_back(keys[static_cast<uint32_t>(word)]);
		}
	}
	return out;
}

PairFixpoint::Difference PairFixpoint::AgainstGroups(const std::vector<int64_t> &first,
                                                     const std::vector<int64_t> &second) const {
	const State &s = *state_;
	const std::vector<int64_t> &keys = s.numbers.Keys();
	Difference out;
	// Per member: 0 not stored, 1 stored once, 2 stored more than once.
	std::vector<uint8_t> stored(s.members.size(), 0);
	PairSet removed;
	const std::vector<int64_t> &held = s.fixed == 0 ? first : second;
	const std::vector<int64_t> &other = s.fixed == 0 ? second : first;
	for (size_t row = 0; row < first.size(); row++) {
		int64_t group = s.numbers.Find(held[row]), node = s.numbers.Find(other[row]);
		int64_t at = -1;
		if (group >= 0 && node >= 0) {
			auto begin = s.members.begin() + static_cast<std::ptrdiff_t>(s.offsets[static_cast<size_t>(group)]);
			auto end = s.members.begin() + static_cast<std::ptrdiff_t>(s.offsets[static_cast<size_t>(group) + 1]);
			auto it = std::lower_bound(begin, end, static_cast<uint32_t>(node));
			if (it != end && *it == static_cast<uint32_t>(node)) {
				at = it - s.members.begin();
			}
		}
		if (at < 0) {
			if (removed.Insert(first[row], second[row])) {
				out.remove_first.push_back(first[row]);
				out.remove_second.push_back(second[row]);
			}
			continue;
		}
		uint8_t &mark = stored[static_cast<size_t>(at)];
		if (mark == 1) {
			out.remove_first.push_back(first[row]);
			out.remove_second.push_back(second[row]);
		}
		mark = mark ? 2 : 1;
	}
	auto &add_held = s.fixed == 0 ? out.add_first : out.add_second;
	auto &add_other = s.fixed == 0 ? out.add_second : out.add_first;
	for (size_t group = 0; group + 1 < s.offsets.size(); group++) {
		for (size_t at = s.offsets[group]; at < s.offsets[group + 1]; at++) {
			if (stored[at] != 1) {
				add_held.push_back(keys[group]);
				add_other.push_back(keys[s.members[at]]);
			}
		}
	}
	return out;
}

PairSet::PairSet(size_t expected) {
	size_t capacity = 16;
	while (capacity < expected * 2) {
		capacity *= 2;
	}
	firsts_.resize(capacity);
	seconds_.resize(capacity);
	used_.assign(capacity, 0);
	mask_ = capacity - 1;
}

size_t PairSet::Slot(int64_t first, int64_t second) const {
	uint64_t hash = MixBits(static_cast<uint64_t>(first) * 0x9e3779b97f4a7c15ULL ^ static_cast<uint64_t>(second));
	size_t slot = hash & mask_;
	while (used_[slot] && (firsts_[slot] != first || seconds_[slot] != second)) {
		slot = (slot + 1) & mask_;
	}
	return slot;
}

bool PairSet::Insert(int64_t first, int64_t second) {
	if ((size_ + 1) * 2 > used_.size()) {
		Grow();
	}
	size_t slot = Slot(first, second);
	if (used_[slot]) {
		return false;
	}
	used_[slot] = 1;
	firsts_[slot] = first;
	seconds_[slot] = second;
	size_++;
	return true;
}

bool PairSet::Contains(int64_t first, int64_t second) const {
	return used_[Slot(first, second)] != 0;
}

void PairSet::Grow() {
	std::vector<int64_t> firsts, seconds;
	std::vector<uint8_t> used;
	firsts.swap(firsts_);
	seconds.swap(seconds_);
	used.swap(used_);
	size_t capacity = used.size() * 2;
	firsts_.resize(capacity);
	seconds_.resize(capacity);
	used_.assign(capacity, 0);
	mask_ = capacity - 1;
	size_ = 0;
	for (size_t slot = 0; slot < used.size(); slot++) {
		if (used[slot]) {
			Insert(firsts[slot], seconds[slot]);
		}
	}
}

} // namespace sovra
