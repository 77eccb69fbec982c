// The working structures of the pair rounds (pair_rounds.hpp): the sets of packed pairs, the numbering
// of the keys, the rows moved along by their source, and the state a PairFixpoint holds. Shared by the
// files that run the rounds; not part of the subsystem's interface.
//
// DuckDB-free.
#pragma once

#include "pair_rounds.hpp"

#include "hash_mix.hpp"

#include <algorithm>
#include <functional>
#include <limits>
#include <stdexcept>
#include <vector>

namespace sovra {

namespace pair_sets {

// Rows looked up (or inserted) a block at a time, every slot of the block fetched first.
constexpr size_t kProbeBlock = 32;

// Open addressing over 64-bit words; all ones marks an empty slot (never a packed pair of ids).
class WordSet {
public:
	static constexpr uint64_t kEmpty = ~0ULL;

	explicit WordSet(size_t expected) {
		size_t capacity = SlotsFor(expected);
		slots_.assign(capacity, kEmpty);
		mask_ = capacity - 1;
	}

	// The slots of a set made for `expected` words.
	static size_t SlotsFor(size_t expected) {
		size_t capacity = 16;
		while (capacity < expected * 2) {
			capacity *= 2;
		}
		return capacity;
	}

	// The slots the set has once it has room for `more` words more.
	size_t SlotsAfter(size_t more) const {
		size_t capacity = slots_.size();
		while ((size_ + more) * 2 > capacity) {
			capacity *= 2;
		}
		return capacity;
	}

	// Room for `more` words without growing.
	void Reserve(size_t more) {
		while ((size_ + more) * 2 > slots_.size()) {
			Grow();
		}
	}

	void Prefetch(uint64_t word) const {
		__builtin_prefetch(slots_.data() + HomeSlot(word));
	}

	// The slot a probe for `word` starts at.
	size_t HomeSlot(uint64_t word) const {
		return MixBits(word) & mask_;
	}

	// The slot holding `word`, or -1.
	int64_t Find(uint64_t word) const {
		size_t slot = MixBits(word) & mask_;
		while (true) {
			uint64_t held = slots_[slot];
			if (held == word) {
				return static_cast<int64_t>(slot);
			}
			if (held == kEmpty) {
				return -1;
			}
			slot = (slot + 1) & mask_;
		}
	}

	const std::vector<uint64_t> &Slots() const {
		return slots_;
	}

	size_t Size() const {
		return size_;
	}

	// Inserts without growing (see Reserve).
	bool Insert(uint64_t word) {
		size_t slot = MixBits(word) & mask_;
		while (true) {
			uint64_t held = slots_[slot];
			if (held == word) {
				return false;
			}
			if (held == kEmpty) {
				slots_[slot] = word;
				size_++;
				return true;
			}
			slot = (slot + 1) & mask_;
		}
	}

	// Takes `word` out; false when it was not in. The words after it in its run move back into the hole
	// when their probe starts at or before it, so that every probe still ends at its word.
	bool Erase(uint64_t word) {
		int64_t found = Find(word);
		if (found < 0) {
			return false;
		}
		size_t hole = static_cast<size_t>(found);
		for (size_t next = (hole + 1) & mask_; slots_[next] != kEmpty; next = (next + 1) & mask_) {
			if (((next - HomeSlot(slots_[next])) & mask_) >= ((next - hole) & mask_)) {
				slots_[hole] = slots_[next];
				hole = next;
			}
		}
		slots_[hole] = kEmpty;
		size_--;
		return true;
	}

private:
	void Grow() {
		std::vector<uint64_t> old;
		old.swap(slots_);
		slots_.assign(old.size() * 2, kEmpty);
		mask_ = slots_.size() - 1;
		for (uint64_t word : old) {
			if (word == kEmpty) {
				continue;
			}
			size_t slot = MixBits(word) & mask_;
			while (slots_[slot] != kEmpty) {
				slot = (slot + 1) & mask_;
			}
			slots_[slot] = word;
		}
	}

	std::vector<uint64_t> slots_;
	size_t mask_ = 0;
	size_t size_ = 0;
};

// Dense numbers 0, 1, ... for the keys: their offset from the least key when they lie close
// together, else an open-addressing map.
class KeyNumbers {
public:
	explicit KeyNumbers(const std::vector<const std::vector<int64_t> *> &columns) {
		size_t count = 0;
		bool any = false;
		for (auto *column : columns) {
			for (int64_t key : *column) {
				low_ = any ? std::min(low_, key) : key;
				high_ = any ? std::max(high_, key) : key;
				any = true;
			}
			count += column->size();
		}
		uint64_t span = any ? static_cast<uint64_t>(high_) - static_cast<uint64_t>(low_) : 0;
		dense_ = any && span < 4 * static_cast<uint64_t>(count) + 1024;
		if (dense_) {
			slots_.assign(static_cast<size_t>(span) + 1, 0);
		} else {
			size_t capacity = 16;
			while (capacity < count * 2) {
				capacity *= 2;
			}
			map_keys_.resize(capacity);
			map_ids_.assign(capacity, 0);
			mask_ = capacity - 1;
		}
	}

	uint32_t Id(int64_t key) {
		if (dense_ && (key < low_ || key > high_)) {
			Widen(key);
		}
		if (dense_) {
			uint32_t &slot = slots_[static_cast<size_t>(static_cast<uint64_t>(key) - static_cast<uint64_t>(low_))];
			if (!slot) {
				slot = Add(key);
			}
			return slot - 1;
		}
		size_t slot = MixBits(static_cast<uint64_t>(key)) & mask_;
		while (map_ids_[slot] && map_keys_[slot] != key) {
			slot = (slot + 1) & mask_;
		}
		if (!map_ids_[slot]) {
			if ((keys_.size() + 1) * 2 > map_ids_.size()) {
				// Keys met after the numbering was made (see Widen): room for them first.
				MapKeys(map_ids_.size() * 2);
				return Id(key);
			}
			map_keys_[slot] = key;
			map_ids_[slot] = Add(key);
		}
		return map_ids_[slot] - 1;
	}

	// The number of a key seen before, or -1.
	int64_t Find(int64_t key) const {
		if (dense_) {
			if (key < low_ || key > high_) {
				return -1;
			}
			uint32_t slot = slots_[static_cast<size_t>(static_cast<uint64_t>(key) - static_cast<uint64_t>(low_))];
			return static_cast<int64_t>(slot) - 1;
		}
		size_t slot = MixBits(static_cast<uint64_t>(key)) & mask_;
		while (map_ids_[slot] && map_keys_[slot] != key) {
			slot = (slot + 1) & mask_;
		}
		return static_cast<int64_t>(map_ids_[slot]) - 1;
	}

	const std::vector<int64_t> &Keys() const {
		return keys_;
	}

	// Numbers the keys met so far again so that their numbers ascend as the keys do (signed): lists
	// sorted by number are then in key order, the order a table's index takes rows fastest in. Keys
	// met later take the next numbers, as before.
	void NumberInKeyOrder() {
		if (dense_) {
			uint32_t next = 0;
			for (size_t at = 0; at < slots_.size(); at++) {
				if (slots_[at]) {
					keys_[next] = static_cast<int64_t>(static_cast<uint64_t>(low_) + at);
					slots_[at] = ++next;
				}
			}
			return;
		}
		std::sort(keys_.begin(), keys_.end());
		MapKeys(map_ids_.size());
	}

	size_t Bytes() const {
		return slots_.capacity() * sizeof(uint32_t) + map_keys_.capacity() * sizeof(int64_t) +
		       map_ids_.capacity() * sizeof(uint32_t) + keys_.capacity() * sizeof(int64_t);
	}

private:
	// A key outside the dense run: the run widens to take it while the keys stay close together,
	// else the numbers move into a map. The numbers given so far stay as they are.
	void Widen(int64_t key) {
		int64_t low = std::min(low_, key), high = std::max(high_, key);
		uint64_t span = static_cast<uint64_t>(high) - static_cast<uint64_t>(low);
		if (span < 4 * static_cast<uint64_t>(keys_.size() + 1) + 1024) {
			low_ = low;
			high_ = high;
			slots_.assign(static_cast<size_t>(span) + 1, 0);
			for (size_t id = 0; id < keys_.size(); id++) {
				slots_[static_cast<size_t>(static_cast<uint64_t>(keys_[id]) - static_cast<uint64_t>(low_))] =
				    static_cast<uint32_t>(id + 1);
			}
			return;
		}
		dense_ = false;
		slots_ = std::vector<uint32_t>();
		size_t capacity = 16;
		while (capacity < (keys_.size() + 1) * 4) {
			capacity *= 2;
		}
		MapKeys(capacity);
	}

	// The map made again with `capacity` slots from the keys numbered so far.
	void MapKeys(size_t capacity) {
		map_keys_.assign(capacity, 0);
		map_ids_.assign(capacity, 0);
		mask_ = capacity - 1;
		for (size_t id = 0; id < keys_.size(); id++) {
			size_t slot = MixBits(static_cast<uint64_t>(keys_[id])) & mask_;
			while (map_ids_[slot]) {
				slot = (slot + 1) & mask_;
			}
			map_keys_[slot] = keys_[id];
			map_ids_[slot] = static_cast<uint32_t>(id + 1);
		}
	}

	uint32_t Add(int64_t key) {
		if (keys_.size() >= std::numeric_limits<uint32_t>::max() - 1) {
			throw std::length_error("too many distinct keys for the pair rounds");
		}
		keys_.push_back(key);
		return static_cast<uint32_t>(keys_.size());
	}

	int64_t low_ = 0, high_ = 0;
	bool dense_ = false;
	std::vector<uint32_t> slots_; // dense: key - low -> id + 1
	std::vector<int64_t> map_keys_;
	std::vector<uint32_t> map_ids_; // id + 1; 0: empty
	size_t mask_ = 0;
	std::vector<int64_t> keys_;
};

// The rows of one relation by their `from` id, each target once.
struct Adjacency {
	std::vector<size_t> offsets;
	std::vector<uint32_t> targets;
};

inline Adjacency BuildAdjacency(const PairMoves &moves, KeyNumbers &numbers, size_t nodes) {
	Adjacency out;
	out.offsets.assign(nodes + 1, 0);
	std::vector<uint32_t> from(moves.from.size()), to(moves.to.size());
	for (size_t row = 0; row < from.size(); row++) {
		from[row] = numbers.Id(moves.from[row]);
		to[row] = numbers.Id(moves.to[row]);
		out.offsets[from[row] + 1]++;
	}
	for (size_t idx = 0; idx < nodes; idx++) {
		out.offsets[idx + 1] += out.offsets[idx];
	}
	out.targets.resize(from.size());
	std::vector<size_t> next(out.offsets.begin(), out.offsets.end() - 1);
	for (size_t row = 0; row < from.size(); row++) {
		out.targets[next[from[row]]++] = to[row];
	}
	// Each target once per source: a row given twice derives nothing new.
	size_t write = 0;
	for (size_t node = 0; node < nodes; node++) {
		size_t begin = out.offsets[node], end = out.offsets[node + 1];
		std::sort(out.targets.begin() + begin, out.targets.begin() + end);
		out.offsets[node] = write;
		for (size_t slot = begin; slot < end; slot++) {
			if (slot == begin || out.targets[slot] != out.targets[slot - 1]) {
				out.targets[write++] = out.targets[slot];
			}
		}
	}
	out.offsets[nodes] = write;
	out.targets.resize(write);
	return out;
}

// `held` with the rows `added` (packed numbers from << 32 | to, none of them in `held`) and room for
// `nodes` sources: each source's targets stay ascending, each once.
inline Adjacency WithRows(const Adjacency &held, std::vector<uint64_t> added, size_t nodes) {
	std::sort(added.begin(), added.end());
	added.erase(std::unique(added.begin(), added.end()), added.end());
	size_t held_nodes = held.offsets.empty() ? 0 : held.offsets.size() - 1;
	Adjacency out;
	out.offsets.resize(nodes + 1);
	out.targets.resize(held.targets.size() + added.size());
	size_t write = 0, next = 0;
	for (size_t node = 0; node < nodes; node++) {
		out.offsets[node] = write;
		if (node < held_nodes) {
			size_t begin = held.offsets[node], end = held.offsets[node + 1];
			std::copy(held.targets.begin() + static_cast<std::ptrdiff_t>(begin),
			          held.targets.begin() + static_cast<std::ptrdiff_t>(end),
			          out.targets.begin() + static_cast<std::ptrdiff_t>(write));
			write += end - begin;
		}
		size_t middle = write;
		while (next < added.size() && static_cast<uint32_t>(added[next] >> 32) == node) {
			out.targets[write++] = static_cast<uint32_t>(added[next++]);
		}
		if (middle != write && middle != out.offsets[node]) {
			std::inplace_merge(out.targets.begin() + static_cast<std::ptrdiff_t>(out.offsets[node]),
			                   out.targets.begin() + static_cast<std::ptrdiff_t>(middle),
			                   out.targets.begin() + static_cast<std::ptrdiff_t>(write));
		}
	}
	out.offsets[nodes] = write;
	return out;
}

inline uint64_t Pack(uint32_t first, uint32_t second) {
	return (static_cast<uint64_t>(first) << 32) | second;
}

// Up to this many rows are put into (or taken out of) a source's list where it lies; more, and the
// lists are made again in one pass.
constexpr size_t kRowsInPlace = 32;

// `rows` with room for `nodes` sources, those past its own with no target.
inline void WidenTo(Adjacency &rows, size_t nodes) {
	if (rows.offsets.empty()) {
		rows.offsets.assign(nodes + 1, 0);
	} else if (rows.offsets.size() < nodes + 1) {
		rows.offsets.resize(nodes + 1, rows.offsets.back());
	}
}

// `held` with the rows `added` (packed numbers from << 32 | to) put in, each where its source's
// ascending targets take it, and room for `nodes` sources; a row held already is not put in twice.
// Each row moves the targets after it and the offsets of the sources after its own: for a few rows
// that costs less than WithRows' pass over every row.
inline void AddRowsInPlace(Adjacency &held, std::vector<uint64_t> added, size_t nodes) {
	WidenTo(held, nodes);
	std::sort(added.begin(), added.end());
	added.erase(std::unique(added.begin(), added.end()), added.end());
	for (uint64_t word : added) {
		uint32_t from = static_cast<uint32_t>(word >> 32), to = static_cast<uint32_t>(word);
		auto begin = held.targets.begin() + static_cast<std::ptrdiff_t>(held.offsets[from]);
		auto end = held.targets.begin() + static_cast<std::ptrdiff_t>(held.offsets[from + 1]);
		auto at = std::lower_bound(begin, end, to);
		if (at != end && *at == to) {
			continue;
		}
		held.targets.insert(at, to);
		for (size_t node = from + 1; node <= nodes; node++) {
			held.offsets[node]++;
		}
	}
}

// `held` (with room for its `nodes` sources) less the rows `gone` (packed numbers); a row it does not
// hold is passed over.
inline void RemoveRowsInPlace(Adjacency &held, const std::vector<uint64_t> &gone, size_t nodes) {
	for (uint64_t word : gone) {
		uint32_t from = static_cast<uint32_t>(word >> 32), to = static_cast<uint32_t>(word);
		if (static_cast<size_t>(from) + 1 >= held.offsets.size()) {
			continue;
		}
		auto begin = held.targets.begin() + static_cast<std::ptrdiff_t>(held.offsets[from]);
		auto end = held.targets.begin() + static_cast<std::ptrdiff_t>(held.offsets[from + 1]);
		auto at = std::lower_bound(begin, end, to);
		if (at == end || *at != to) {
			continue;
		}
		held.targets.erase(at);
		for (size_t node = from + 1; node < held.offsets.size() && node <= nodes; node++) {
			held.offsets[node]--;
		}
	}
}

// Derived words wait here in small batches: their slots are fetched ahead, so that the
// misses of a batch overlap.
class InsertBatch {
public:
	// `allow` is told the bytes a growth of the set or of the list would add, before it happens.
	InsertBatch(WordSet &set, std::vector<uint64_t> &found, const std::function<void(size_t)> &allow)
	    : set_(set), found_(found), allow_(allow) {
	}
	void Add(uint64_t word) {
		set_.Prefetch(word);
		words_[count_++] = word;
		if (count_ == kSize) {
			Flush();
		}
	}
	void Flush() {
		size_t slots = set_.SlotsAfter(count_);
		if (slots > set_.Slots().size()) {
			allow_(slots * sizeof(uint64_t));
		}
		if (found_.capacity() - found_.size() < count_) {
			size_t room = std::max(found_.capacity() * 2, found_.size() + count_);
			allow_(room * sizeof(uint64_t));
			found_.reserve(room);
		}
		set_.Reserve(count_);
		for (size_t idx = 0; idx < count_; idx++) {
			if (set_.Insert(words_[idx])) {
				found_.push_back(words_[idx]);
			}
		}
		count_ = 0;
	}

private:
	static constexpr size_t kSize = 32;
	WordSet &set_;
	std::vector<uint64_t> &found_;
	const std::function<void(size_t)> &allow_;
	uint64_t words_[kSize];
	size_t count_ = 0;
};

// The values each end of the pairs a step derives from one pair may take: the value it keeps, or the
// targets of the moves it follows from the end it starts from.
struct StepEnds {
	uint32_t single[2];
	const uint32_t *begin[2];
	const uint32_t *end[2];

	StepEnds(const PairStep &step, uint64_t word, const std::vector<Adjacency> &adjacency) {
		uint32_t ends[2] = {static_cast<uint32_t>(word >> 32), static_cast<uint32_t>(word)};
		for (int at = 0; at < 2; at++) {
			uint32_t value = ends[step.start[at]];
			if (step.moves[at] < 0) {
				single[at] = value;
				begin[at] = &single[at];
				end[at] = &single[at] + 1;
			} else {
				const Adjacency &moves = adjacency[static_cast<size_t>(step.moves[at])];
				begin[at] = moves.targets.data() + moves.offsets[value];
				end[at] = moves.targets.data() + moves.offsets[value + 1];
			}
		}
	}
	StepEnds(const StepEnds &) = delete; // `begin` may point into `single`

	// Every pair of the two ends' values into `batch`; returns how many.
	size_t AddAll(InsertBatch &batch) const {
		for (const uint32_t *first = begin[0]; first != end[0]; ++first) {
			for (const uint32_t *second = begin[1]; second != end[1]; ++second) {
				batch.Add(Pack(*first, *second));
			}
		}
		return static_cast<size_t>(end[0] - begin[0]) * static_cast<size_t>(end[1] - begin[1]);
	}
};

// How many pairs a step derives from the pair (node, node).
inline size_t DiagonalSize(const PairStep &step, uint32_t node, const std::vector<Adjacency> &adjacency) {
	size_t size = 1;
	for (int end = 0; end < 2; end++) {
		if (step.moves[end] >= 0) {
			const Adjacency &moves = adjacency[static_cast<size_t>(step.moves[end])];
			size *= moves.offsets[node + 1] - moves.offsets[node];
		}
	}
	return size;
}

// The rounds from the pairs all[delta_begin..) on, until a round finds nothing new (`batch` appends
// to `all`). Returns the rounds that found pairs.
inline int64_t RunRounds(const std::vector<uint64_t> &all, const std::vector<Adjacency> &adjacency,
                  const std::vector<PairStep> &steps, const std::function<void()> &stop, InsertBatch &batch,
                  size_t delta_begin) {
	int64_t rounds = 0;
	size_t delta_end = all.size();
	size_t work = 0;
	while (delta_begin < delta_end) {
		stop();
		for (size_t at = delta_begin; at < delta_end; at++) {
			uint64_t word = all[at];
			for (auto &step : steps) {
				work += StepEnds(step, word, adjacency).AddAll(batch);
				if (work > (size_t(1) << 24)) {
					work = 0;
					stop();
				}
			}
		}
		batch.Flush();
		if (all.size() > delta_end) {
			rounds++;
		}
		delta_begin = delta_end;
		delta_end = all.size();
	}
	return rounds;
}

} // namespace pair_sets

using pair_sets::Adjacency;
using pair_sets::BuildAdjacency;
using pair_sets::WithRows;
using pair_sets::AddRowsInPlace;
using pair_sets::RemoveRowsInPlace;
using pair_sets::kRowsInPlace;
using pair_sets::KeyNumbers;
using pair_sets::WordSet;
using pair_sets::DiagonalSize;
using pair_sets::InsertBatch;
using pair_sets::Pack;
using pair_sets::RunRounds;
using pair_sets::StepEnds;

struct PairFixpoint::State {
	State(const std::vector<const std::vector<int64_t> *> &columns) : numbers(columns) {
	}
	KeyNumbers numbers;
	int64_t rounds = 0;
	// Pairs in a set of packed numbers, in the order found.
	WordSet seen {0};
	std::vector<uint64_t> all;
	// Or, when every step keeps one end (`fixed`) as it is, the pairs by that end: the other
	// ends of the pairs whose fixed end is number g are members[offsets[g]..offsets[g + 1]),
	// ascending.
	int fixed = -1;
	std::vector<size_t> offsets;
	std::vector<uint32_t> members;
	// The memory the rounds may hold, and the bytes of the working structures the constructor
	// holds besides the ones above (the numbered seeds, the adjacency lists, the searches' marks).
	size_t budget = SIZE_MAX;
	size_t working = 0;
	// The relations the rounds moved along and their rows, as first run (for ExtendableBytes).
	size_t relations = 0;
	size_t moves_rows = 0;
	// The rows the rounds ran over, for Extend: as read until the first Extend, then as sets of
	// packed numbers (the seeds first, then each relation moved along).
	bool seen_held = true;
	bool rows_kept = false;
	PairProgram kept;
	std::vector<WordSet> kept_rows;
	// After the first Extend, the rows of each relation moved along as the rounds follow them, brought
	// up to date with the rows each later Extend adds.
	std::vector<Adjacency> kept_adjacency;
	// The rows of kept_adjacency[idx] by their target (each target's sources, ascending), for the
	// retraction's search back from a pair: made at the first one, then brought along with the rows put
	// in or taken out a few at a time. An entry without offsets is not made (or was let go).
	std::vector<Adjacency> kept_sources;
	// Puts the rows `words` (packed numbers from << 32 | to) into kept_adjacency[idx] (`add`) or takes them
	// out, each where it lies, and its sources alike.
	void MoveRowsInPlace(size_t idx, const std::vector<uint64_t> &words, bool add, size_t nodes);
	// Lets kept_sources[idx] go, as when kept_adjacency[idx] is made again.
	void ForgetSources(size_t idx) {
		if (idx < kept_sources.size()) {
			kept_sources[idx] = Adjacency();
		}
	}
	// The pairs all[0..indexed) by each of their ends, for Extend's first round and the retraction's
	// search for what a row gone derived: by_end[e] holds, for each number n, the other ends of the
	// pairs whose end e is n, in the order found. The pairs after `indexed` are looked at one by one. A
	// retraction leaves the index standing: the other end of a pair it took out reads kGoneEnd (never a
	// number), and `index_gone` counts those.
	static constexpr uint32_t kGoneEnd = std::numeric_limits<uint32_t>::max();
	Adjacency by_end[2];
	size_t indexed = 0;
	size_t index_gone = 0;

	// Whether `program` has the kept program's shape (as many seeds at each end, relations moved along,
	// steps and seed steps, each step starting and moving as the kept one's): Extend and Retract take no other.
	bool KeptShape(const PairProgram &program) const {
		if (program.seed_first.size() != program.seed_second.size() || program.moves.size() != kept.moves.size() ||
		    program.steps.size() != kept.steps.size() || program.seed_steps.size() != kept.seed_steps.size()) {
			return false;
		}
		auto same_steps = [](const std::vector<PairStep> &now, const std::vector<PairStep> &was) {
			for (size_t idx = 0; idx < now.size(); idx++) {
				const PairStep &a = now[idx], &b = was[idx];
				if (a.start[0] != b.start[0] || a.start[1] != b.start[1] || a.moves[0] != b.moves[0] ||
				    a.moves[1] != b.moves[1]) {
					return false;
				}
			}
			return true;
		};
		return same_steps(program.steps, kept.steps) && same_steps(program.seed_steps, kept.seed_steps);
	}
	size_t KeptBytes() const {
		size_t bytes = (kept.seed_first.capacity() + kept.seed_second.capacity()) * sizeof(int64_t);
		for (auto &moves : kept.moves) {
			bytes += (moves.from.capacity() + moves.to.capacity()) * sizeof(int64_t);
		}
		for (auto &rows : kept_rows) {
			bytes += rows.Slots().capacity() * sizeof(uint64_t);
		}
		for (auto *lists : {&kept_adjacency, &kept_sources}) {
			for (auto &adjacency : *lists) {
				bytes += adjacency.offsets.capacity() * sizeof(size_t) + adjacency.targets.capacity() * sizeof(uint32_t);
			}
		}
		for (auto &index : by_end) {
			bytes += index.offsets.capacity() * sizeof(size_t) + index.targets.capacity() * sizeof(uint32_t);
		}
		return bytes;
	}
	size_t Held() const {
		return numbers.Bytes() + seen.Slots().capacity() * sizeof(uint64_t) + all.capacity() * sizeof(uint64_t) +
		       offsets.capacity() * sizeof(size_t) + members.capacity() * sizeof(uint32_t) + working + KeptBytes();
	}
	// Throws PairRoundsTooLarge unless `more` bytes fit beside what is held.
	void Allow(size_t more) const {
		size_t held = Held();
		if (held > budget || more > budget - held) {
			throw PairRoundsTooLarge();
		}
	}

	// The rows a program reads, as (first column, second column): its seeds, then each relation moved along.
	using RowColumns = std::vector<std::pair<const std::vector<int64_t> *, const std::vector<int64_t> *>>;
	bool KeepRowSets(const RowColumns &old_rows, size_t relations);
	bool AddedRows(const RowColumns &new_rows, std::vector<std::vector<uint64_t>> &added, bool &any);
	bool AppendedRows(const RowColumns &new_rows, std::vector<std::vector<uint64_t>> &added, bool &any);
	void KeepMoves(const PairProgram &program, const std::vector<std::vector<uint64_t>> &added, size_t nodes);
	void Ungroup();
	// Indexes all[0..count) by each end over `nodes` numbers; leaves no index when it would not fit.
	void IndexPairs(size_t count, size_t nodes);
	// Drops the index, as when the pairs are put in another order.
	void ForgetPairIndex() {
		by_end[0] = Adjacency();
		by_end[1] = Adjacency();
		indexed = 0;
		index_gone = 0;
	}
	// The room Ungroup makes in the list for `count` pairs: the pairs a few rows add then fit without
	// the list doubling.
	static size_t UngroupedRoom(size_t count) {
		return count + count / 8 + 64;
	}
	// The bytes an index of `count` pairs over `nodes` numbers holds.
	static size_t PairIndexBytes(size_t count, size_t nodes) {
		return 2 * ((nodes + 1) * sizeof(size_t) + count * sizeof(uint32_t));
	}
	// Whether Extend indexes the pairs all[0..count) before its first round (the index held covers too
	// few of them, or too many of those it covers are gone).
	bool IndexDue(size_t count) const {
		size_t unindexed = count - std::min(count, indexed) + index_gone;
		return unindexed > std::max<size_t>(indexed / 8, 4096);
	}
	// The pairs all[0..count) whose ends mark[0] or mark[1] marks, each once, into `visit`: from the
	// index the pairs it covers (at the marked numbers only), the others one by one.
	template <class Visit>
	void MarkedPairs(size_t count, const std::vector<uint8_t> (&mark)[2], Visit &&visit) const;
	// Takes the pairs `words` (held in `gone` as well) out of the index, where it holds them.
	void UnindexPairs(const std::vector<uint64_t> &words, const WordSet &gone);

	// The parts of Retract (pair_retract.cpp). The kept rows `new_rows` lacks, per relation (the seeds
	// first), as packed numbers; `prefix` receives, when the kept rows are held as read and `new_rows`
	// holds them in their order with a few left out, how many rows of each relation of `new_rows` come
	// before the rows it adds after them (empty otherwise: the kept rows are then held as sets). False
	// when a kept row has a key the rounds never met (never so).
	bool GoneRows(const RowColumns &new_rows, std::vector<std::vector<uint64_t>> &gone, std::vector<size_t> &prefix);
	// Every pair some derivation of which used a row gone (`gone` the seeds, `gone_rows` the rows moved
	// along, by source), over the kept rows (kept_adjacency): into `doomed` and `list`, each once. False
	// once they number more than `most`.
	bool Doom(const PairProgram &program, const std::vector<uint64_t> &gone, const std::vector<Adjacency> &gone_rows,
	          size_t most, WordSet &doomed, std::vector<uint64_t> &list, const std::function<void()> &stop);
	// Puts back into the set the pairs of `list` (taken out of it) that still follow from the pairs left
	// along the rows kept, then runs the rounds from them.
	void FindAgain(const PairProgram &program, const std::vector<uint64_t> &list, const std::function<void()> &stop);
	// Once FindAgain put back those it found (past all[0..held), each also still at its place before it),
	// takes out of the list and the index the pairs of `list` (all in `doomed`) not found again, the list
	// in its order.
	void LeaveForGood(size_t held, const WordSet &doomed, const std::vector<uint64_t> &list);

	void Reach(const std::vector<uint32_t> &seed_first, const std::vector<uint32_t> &seed_second,
	           const std::vector<Adjacency> &adjacency, const std::vector<PairStep> &steps,
	           const std::function<void()> &stop);
};

template <class Visit>
void PairFixpoint::State::MarkedPairs(size_t count, const std::vector<uint8_t> (&mark)[2], Visit &&visit) const {
	size_t covered = std::min(count, indexed);
	for (int end = 0; end < 2 && covered > 0; end++) {
		const Adjacency &index = by_end[end];
		for (size_t node = 0; node + 1 < index.offsets.size(); node++) {
			if (!mark[end][node]) {
				continue;
			}
			for (size_t slot = index.offsets[node]; slot < index.offsets[node + 1]; slot++) {
				uint32_t other = index.targets[slot];
				// A pair marked at both ends is met at its first.
				if (other == kGoneEnd || (end == 1 && mark[0][other])) {
					continue;
				}
				if (!visit(end == 0 ? pair_sets::Pack(static_cast<uint32_t>(node), other)
				                    : pair_sets::Pack(other, static_cast<uint32_t>(node)))) {
					return;
				}
			}
		}
	}
	for (size_t at = covered; at < count; at++) {
		uint64_t word = all[at];
		if (mark[0][static_cast<uint32_t>(word >> 32)] | mark[1][static_cast<uint32_t>(word)]) {
			if (!visit(word)) {
				return;
			}
		}
	}
}

} // namespace sovra
