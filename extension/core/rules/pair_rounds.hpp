// Semi-naive rounds of a set of integer pairs derived by linear rules, in memory.
//
// A step rule reads the relation once, as the pair (a, b) of the round before, and
// derives pairs whose ends each start at a or b and either stay there or move
// along the rows of one other relation (from -> to):
//   closure     head(x, z) :- head(x, y), edge(y, z)   end 0 stays at a, end 1 moves b -> edge
//   same gen.   sg(x, y) :- par(x, p), sg(p, q), par(y, q)   end 0 moves a -> par', end 1 b -> par'
// Each round joins only the pairs new in the round before, and the set of all pairs
// found so far rejects the ones seen already, so the loop ends on finite data.
//
// DuckDB-free.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace sovra {

// Rows (from, to) of one relation a step moves along; the same row twice counts once.
struct PairMoves {
	std::vector<int64_t> from;
	std::vector<int64_t> to;
};

struct PairStep {
	// For each end of a derived pair: the end of the round's pair it starts from (0 or 1),
	// and the index of the moves it follows, or -1 to keep the value.
	int start[2] = {0, 1};
	int moves[2] = {-1, -1};
};

struct PairProgram {
	std::vector<int64_t> seed_first; // the pairs of the rules without the relation
	std::vector<int64_t> seed_second;
	std::vector<PairMoves> moves;
	std::vector<PairStep> steps;
	// Seeds found from the moves: each step taken from the pair (k, k) of every key k, both ends
	// moving (e.g. siblings: both ends from a parent to its children).
	std::vector<PairStep> seed_steps;
};

struct PairRoundsInterrupted {};

// Thrown when the rounds would hold more memory than they were allowed.
struct PairRoundsTooLarge {};

// The least set holding the seeds and closed under the steps, kept as packed numbers
// of the keys so that a stored relation can be compared with it without a second set.
class PairFixpoint {
public:
	// Runs the rounds. `interrupted` is polled between rounds (and within long ones); when it
	// returns true the loop stops and PairRoundsInterrupted is thrown. `byte_budget` bounds the
	// memory the rounds hold (the program itself not counted): a set or list that would grow past
	// it is not grown, and PairRoundsTooLarge is thrown instead.
	PairFixpoint(const PairProgram &program, const std::function<bool()> &interrupted = {},
	             size_t byte_budget = SIZE_MAX);
	~PairFixpoint();
	PairFixpoint(const PairFixpoint &) = delete;
	PairFixpoint &operator=(const PairFixpoint &) = delete;

	size_t Size() const;
	int64_t Rounds() const;
	// The bytes held by the rounds' result and working sets.
	size_t Bytes() const;
	// Every pair once.
	void Pairs(std::vector<int64_t> &first, std::vector<int64_t> &second) const;
	// Every pair once, in the order Pairs gives, dealt into `parts` lists by its second end: the
	// pair (a, b) whose b is Keys()[n] goes into first[part[n]], second[part[n]] as (a, value[n]).
	// `part` and `value` hold one entry per key; each part is less than `parts`.
	void PairsByPart(const std::vector<uint32_t> &part, const std::vector<int64_t> &value, size_t parts,
	                 std::vector<std::vector<int64_t>> &first, std::vector<std::vector<int64_t>> &second) const;
	// The pairs [begin, end) of that list (end at most Size()), to hand them on in slices.
	void PairsBetween(size_t begin, size_t end, std::vector<int64_t> &first, std::vector<int64_t> &second) const;
	// Lets the set of pairs seen go (its memory is freed): Against and Extend may not be called after.
	void ForgetSeen();
	// Keeps the rows the rounds ran over, so that Extend can tell what a later program adds.
	void KeepRows(PairProgram &&program);
	// Whether Extend may be called: the rows are kept and the set of pairs seen is held (or, for
	// rounds that keep one end as it is, the pairs by that end).
	bool Extendable() const;
	// The program Extend takes for the kept rows with `added` put after them (one list per relation moved
	// along, in the order of the kept program's moves), when the kept rows are held in the order they were
	// read; nullopt otherwise (rows held as sets, none kept, another number of relations): the rows are
	// then to be read whole.
	std::optional<PairProgram> KeptRowsWith(const std::vector<PairMoves> &added) const;
	// The same with `removed` (one list per relation, as `added`) taken out of the kept rows first, one
	// kept row for each, the rest in their order: what a read of the relations after a write that took
	// those rows away and added the others gives, for Retract. The seeds (the pairs of the rules without
	// the relation) likewise lose `seeds_removed` and gain `seeds_added`. Nullopt also when a row removed
	// is not among the kept rows, or more than a few are removed from one list (the rows are then read).
	std::optional<PairProgram> KeptRowsWith(const std::vector<PairMoves> &added, const std::vector<PairMoves> &removed,
	                                        const PairMoves &seeds_added = PairMoves(),
	                                        const PairMoves &seeds_removed = PairMoves()) const;
	// The bytes the rounds hold once extended: rounds that keep one end as it is hold their pairs by
	// that end until the first Extend, which turns them into the list and set the other rounds hold.
	size_t ExtendableBytes() const;
	// Brings the set up to the fixpoint of `program` when `program` holds every row the rounds
	// ran over (the same steps, rows only added, new keys allowed): only the rounds the added
	// rows start are run, and the pairs they find are appended to the list (from the old Size()
	// on). Returns false, having changed nothing, when `program` is not such a program (a row
	// gone, another step): its fixpoint is then to be found afresh. Throws as the
	// constructor does, leaving the set unusable.
	bool Extend(const PairProgram &program, const std::function<bool()> &interrupted = {},
	            size_t byte_budget = SIZE_MAX);
	// Puts the list in the order of the pairs' keys (first, then second), the
	// order an index over the two columns takes rows fastest in. The rounds that keep one end as
	// it is leave their list as it is. Holds two numbers a key while it sorts.
	void SortByKeys();
	// Every key the rounds met (each end of a seed or of a move's row) once: both ends of every
	// pair are among them.
	const std::vector<int64_t> &Keys() const;

	// What turns the rows (first, second) of a stored relation into exactly the set: the pairs
	// to delete (every copy of them; rows not in the set, and rows stored more than once) and
	// the pairs to insert (missing from the rows, or deleted for being stored twice). Each pair
	// is listed once.
	struct Difference {
		std::vector<int64_t> remove_first, remove_second;
		std::vector<int64_t> add_first, add_second;
	};
	Difference Against(const std::vector<int64_t> &first, const std::vector<int64_t> &second) const;
	// Brings the set to the fixpoint of `program` when `program` has the same steps over rows that lack
	// some the rounds ran over (and may add others): the pairs some derivation of which used a row gone
	// are taken out, those of them that still follow from the pairs left are found again and put back,
	// and the rows added then run their rounds as Extend runs them. `change` receives the pairs the set
	// lost and those it gained. Returns false, having changed no pair, when `program` is not such a
	// program, when a step starts both ends of its pairs from one end of the pair before (its pairs
	// cannot be traced back), or when what a row gone derived is a large share of the set (the fixpoint
	// is then found afresh more cheaply). Throws as Extend does, leaving the set unusable.
	bool Retract(const PairProgram &program, Difference &change, const std::function<bool()> &interrupted = {},
	             size_t byte_budget = SIZE_MAX);

private:
	Difference AgainstGroups(const std::vector<int64_t> &first, const std::vector<int64_t> &second) const;
	struct State;
	std::unique_ptr<State> state_;
};

// Pairs kept once each, for comparing a stored relation with a result.
class PairSet {
public:
	explicit PairSet(size_t expected = 0);
	// True when the pair was not in the set before.
	bool Insert(int64_t first, int64_t second);
	bool Contains(int64_t first, int64_t second) const;
	size_t Size() const {
		return size_;
	}

private:
	void Grow();
	size_t Slot(int64_t first, int64_t second) const;
	std::vector<int64_t> firsts_;
	std::vector<int64_t> seconds_;
	std::vector<uint8_t> used_;
	size_t size_ = 0;
	size_t mask_ = 0;
};

} // namespace sovra
