#include "pair_rounds.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <random>
#include <set>
#include <utility>

using namespace sovra;

namespace {

using Pair = std::pair<int64_t, int64_t>;

// The least fixpoint by brute force: every step applied to every pair until nothing new.
std::set<Pair> Naive(const PairProgram &program) {
	std::set<Pair> all;
	for (size_t row = 0; row < program.seed_first.size(); row++) {
		all.insert({program.seed_first[row], program.seed_second[row]});
	}
	std::vector<std::multimap<int64_t, int64_t>> moves;
	std::set<int64_t> sources;
	for (auto &m : program.moves) {
		moves.emplace_back();
		for (size_t row = 0; row < m.from.size(); row++) {
			moves.back().emplace(m.from[row], m.to[row]);
			sources.insert(m.from[row]);
		}
	}
	// Seeds found from the moves: both ends from one key.
	for (auto &step : program.seed_steps) {
		for (int64_t key : sources) {
			auto first = moves[step.moves[0]].equal_range(key), second = moves[step.moves[1]].equal_range(key);
			for (auto a = first.first; a != first.second; ++a) {
				for (auto b = second.first; b != second.second; ++b) {
					all.insert({a->second, b->second});
				}
			}
		}
	}
	bool changed = true;
	while (changed) {
		changed = false;
		std::set<Pair> next = all;
		for (auto &pair : all) {
			int64_t ends[2] = {pair.first, pair.second};
			for (auto &step : program.steps) {
				std::vector<int64_t> options[2];
				for (int end = 0; end < 2; end++) {
					int64_t value = ends[step.start[end]];
					if (step.moves[end] < 0) {
						options[end].push_back(value);
					} else {
						auto range = moves[step.moves[end]].equal_range(value);
						for (auto it = range.first; it != range.second; ++it) {
							options[end].push_back(it->second);
						}
					}
				}
				for (int64_t a : options[0]) {
					for (int64_t b : options[1]) {
						changed = next.insert({a, b}).second || changed;
					}
				}
			}
		}
		all.swap(next);
	}
	return all;
}

std::vector<Pair> AsPairs(const std::vector<int64_t> &first, const std::vector<int64_t> &second) {
	std::vector<Pair> out;
	for (size_t row = 0; row < first.size(); row++) {
		out.push_back({first[row], second[row]});
	}
	return out;
}

// Expects `change` to list exactly the pairs `before` has and `after` lacks as removed and those `after`
// has and `before` lacks as added, each once.
void ExpectChange(const std::set<Pair> &before, const std::set<Pair> &after, const PairFixpoint::Difference &change) {
	auto removed = AsPairs(change.remove_first, change.remove_second);
	auto added = AsPairs(change.add_first, change.add_second);
	std::set<Pair> lost, gained;
	std::set_difference(before.begin(), before.end(), after.begin(), after.end(), std::inserter(lost, lost.end()));
	std::set_difference(after.begin(), after.end(), before.begin(), before.end(), std::inserter(gained, gained.end()));
	EXPECT_EQ(std::set<Pair>(removed.begin(), removed.end()), lost);
	EXPECT_EQ(removed.size(), lost.size()) << "a pair lost listed twice";
	EXPECT_EQ(std::set<Pair>(added.begin(), added.end()), gained);
	EXPECT_EQ(added.size(), gained.size()) << "a pair gained listed twice";
}

// Keys: a run of small numbers (numbered by offset) or keys spread over the whole range.
std::vector<int64_t> Keys(bool sparse, size_t count, std::mt19937_64 &rng) {
	std::vector<int64_t> keys;
	if (!sparse) {
		for (size_t idx = 0; idx < count; idx++) {
			keys.push_back(static_cast<int64_t>(idx) - 5);
		}
		return keys;
	}
	keys = {INT64_MIN, INT64_MAX, -1, 0, 1};
	while (keys.size() < count) {
		keys.push_back(static_cast<int64_t>(rng()));
	}
	return keys;
}

// Edges with cycles, self-loops and every edge a second time now and then.
PairMoves RandomMoves(const std::vector<int64_t> &keys, size_t edges, std::mt19937_64 &rng) {
	PairMoves moves;
	std::uniform_int_distribution<size_t> pick(0, keys.size() - 1);
	for (size_t idx = 0; idx < edges; idx++) {
		int64_t a = keys[pick(rng)], b = keys[pick(rng)];
		moves.from.push_back(a);
		moves.to.push_back(b);
		if (idx % 7 == 0) {
			moves.from.push_back(a);
			moves.to.push_back(b);
		}
		if (idx % 11 == 0) {
			moves.from.push_back(a);
			moves.to.push_back(a);
		}
	}
	return moves;
}

struct Shape {
	const char *name;
	std::vector<PairStep> steps;
	size_t relations;
	std::vector<PairStep> seed_steps = {};
};

PairStep Step(int start0, int moves0, int start1, int moves1) {
	PairStep step;
	step.start[0] = start0;
	step.moves[0] = moves0;
	step.start[1] = start1;
	step.moves[1] = moves1;
	return step;
}

const std::vector<Shape> kShapes = {
    {"closure right: h(x,z) :- h(x,y), e(y,z)", {Step(0, -1, 1, 0)}, 1},
    {"closure left: h(x,z) :- e(x,y), h(y,z)", {Step(0, 0, 1, -1)}, 1},
    {"same generation: sg(x,y) :- p(x,a), sg(a,b), p(y,b)", {Step(0, 0, 1, 0)}, 1},
    {"symmetric: h(y,x) :- h(x,y)", {Step(1, -1, 0, -1)}, 0},
    {"two steps over two relations", {Step(0, -1, 1, 0), Step(0, 1, 1, -1)}, 2},
    {"both ends from one end: h(x,y) :- p(x,a), h(a,b), p(y,a)", {Step(0, 0, 0, 0)}, 1},
    {"same generation from siblings: sg(x,y) :- p(x,a), p(y,a)", {Step(0, 0, 1, 0)}, 1, {Step(0, 0, 0, 0)}},
    {"cousins over two relations: h(x,y) :- p(x,a), q(y,a); h(x,y) :- p(x,a), h(a,b), q(y,b)",
     {Step(0, 0, 1, 1)}, 2, {Step(0, 0, 0, 1)}},
};

} // namespace

TEST(PairRounds, EqualTheNaiveFixpointOnRandomGraphs) {
	for (auto &shape : kShapes) {
		for (bool sparse : {false, true}) {
			for (uint64_t seed = 1; seed <= 6; seed++) {
				std::mt19937_64 rng(seed * 7919 + (sparse ? 1 : 0));
				std::vector<int64_t> keys = Keys(sparse, 3 + seed * 5, rng);
				PairProgram program;
				PairMoves seeds = RandomMoves(keys, 2 + seed * 3, rng);
				program.seed_first = seeds.from;
				program.seed_second = seeds.to;
				for (size_t idx = 0; idx < shape.relations; idx++) {
					program.moves.push_back(RandomMoves(keys, 4 + seed * 6, rng));
				}
				program.steps = shape.steps;
				program.seed_steps = shape.seed_steps;
				PairFixpoint fixpoint(program);
				std::vector<int64_t> first, second;
				fixpoint.Pairs(first, second);
				auto got = AsPairs(first, second);
				std::set<Pair> unique(got.begin(), got.end());
				SCOPED_TRACE(std::string(shape.name) + (sparse ? " sparse" : " dense") + " seed " + std::to_string(seed));
				EXPECT_EQ(unique.size(), got.size()) << "a pair listed twice";
				EXPECT_EQ(unique, Naive(program));
				EXPECT_EQ(fixpoint.Size(), got.size());
				// Handed on in slices (uneven ones, past the end too), the same list in the same order,
				// also once the set of pairs seen is let go.
				fixpoint.ForgetSeen();
				std::vector<int64_t> sliced_first, sliced_second, part_first, part_second;
				for (size_t begin = 0; begin < got.size() + 3; begin += 3) {
					fixpoint.PairsBetween(begin, begin + 3, part_first, part_second);
					sliced_first.insert(sliced_first.end(), part_first.begin(), part_first.end());
					sliced_second.insert(sliced_second.end(), part_second.begin(), part_second.end());
				}
				EXPECT_EQ(sliced_first, first);
				EXPECT_EQ(sliced_second, second);
				// Dealt by a part of each key of the second end (three parts, one of them never given),
				// that end written as another value: each part holds its pairs in the list's order.
				const std::vector<int64_t> &met = fixpoint.Keys();
				std::vector<uint32_t> part(met.size());
				std::vector<int64_t> value(met.size());
				std::map<int64_t, size_t> number_of;
				for (size_t n = 0; n < met.size(); n++) {
					part[n] = static_cast<uint32_t>(static_cast<uint64_t>(met[n]) % 2 == 0 ? 0 : 2);
					value[n] = static_cast<int64_t>(static_cast<uint64_t>(met[n]) * 3 + 1);
					number_of[met[n]] = n;
				}
				std::vector<std::vector<int64_t>> dealt_first, dealt_second;
				fixpoint.PairsByPart(part, value, 3, dealt_first, dealt_second);
				ASSERT_EQ(dealt_first.size(), 3u);
				ASSERT_EQ(dealt_second.size(), 3u);
				for (uint32_t p = 0; p < 3; p++) {
					std::vector<Pair> want;
					for (auto &pair : got) {
						size_t n = number_of.at(pair.second);
						if (part[n] == p) {
							want.push_back({pair.first, value[n]});
						}
					}
					EXPECT_EQ(AsPairs(dealt_first[p], dealt_second[p]), want) << "part " << p;
				}
				part.pop_back();
				EXPECT_THROW(fixpoint.PairsByPart(part, value, 3, dealt_first, dealt_second), std::invalid_argument);
				// Put in key order: the same pairs, sorted by (first, second) as signed numbers, unless
				// every step keeps one end as it is (those rounds keep their list as it is, which is in
				// the order of the kept end's keys, then the other end's).
				bool one_end_kept = false;
				for (int end = 0; end < 2; end++) {
					bool kept = true;
					for (auto &step : shape.steps) {
						kept = kept && step.start[end] == end && step.moves[end] < 0;
					}
					if (kept && !one_end_kept) {
						std::vector<Pair> by_kept_end;
						for (auto &pair : got) {
							by_kept_end.push_back(end == 0 ? pair : Pair {pair.second, pair.first});
						}
						EXPECT_TRUE(std::is_sorted(by_kept_end.begin(), by_kept_end.end())) << "kept end " << end;
					}
					one_end_kept = one_end_kept || kept;
				}
				fixpoint.SortByKeys();
				std::vector<int64_t> sorted_first, sorted_second;
				fixpoint.Pairs(sorted_first, sorted_second);
				auto in_order = AsPairs(sorted_first, sorted_second);
				EXPECT_EQ(std::set<Pair>(in_order.begin(), in_order.end()), unique);
				EXPECT_EQ(in_order.size(), got.size());
				if (one_end_kept) {
					EXPECT_EQ(in_order, got);
				} else {
					EXPECT_TRUE(std::is_sorted(in_order.begin(), in_order.end()));
				}
				fixpoint.PairsBetween(1, 4, part_first, part_second);
				EXPECT_EQ(AsPairs(part_first, part_second),
				          std::vector<Pair>(in_order.begin() + std::min<size_t>(1, in_order.size()),
				                            in_order.begin() + std::min<size_t>(4, in_order.size())));
			}
		}
	}
}

// Rows added to a program whose rounds were kept (keys the rounds never met among them, near the
// keys met and far from them): extended, the set equals the fixpoint of the program with the added
// rows, and the pairs past the old size are exactly the new ones. A program that lacks a kept row
// is refused and the set is left as it was.
TEST(PairRounds, ExtendedByAddedRowsEqualTheNaiveFixpoint) {
	enum Change { ADD_MOVES, ADD_SEEDS, ADD_BOTH, DUPLICATE_ONLY, REMOVE_MOVE, REMOVE_SEED, NEW_KEY, NEW_FAR_KEYS };
	for (auto &shape : kShapes) {
		for (bool sparse : {false, true}) {
			for (uint64_t seed = 1; seed <= 4; seed++) {
				for (Change change :
			     {ADD_MOVES, ADD_SEEDS, ADD_BOTH, DUPLICATE_ONLY, REMOVE_MOVE, REMOVE_SEED, NEW_KEY, NEW_FAR_KEYS}) {
					if (shape.relations == 0 && (change == ADD_MOVES || change == REMOVE_MOVE)) {
						continue;
					}
					std::mt19937_64 rng(seed * 104729 + (sparse ? 1 : 0) + static_cast<uint64_t>(change) * 31);
					std::vector<int64_t> keys = Keys(sparse, 4 + seed * 4, rng);
					PairProgram program;
					PairMoves seeds = RandomMoves(keys, 1 + seed, rng);
					program.seed_first = seeds.from;
					program.seed_second = seeds.to;
					for (size_t idx = 0; idx < shape.relations; idx++) {
						program.moves.push_back(RandomMoves(keys, 2 + seed * 3, rng));
					}
					program.steps = shape.steps;
					program.seed_steps = shape.seed_steps;
				program.seed_steps = shape.seed_steps;
					PairProgram later = program;
					// Rows are added between keys the rounds met (an end of a row of the program).
					std::set<int64_t> met_set(program.seed_first.begin(), program.seed_first.end());
					met_set.insert(program.seed_second.begin(), program.seed_second.end());
					for (auto &moves : program.moves) {
						met_set.insert(moves.from.begin(), moves.from.end());
						met_set.insert(moves.to.begin(), moves.to.end());
					}
					std::vector<int64_t> met(met_set.begin(), met_set.end());
					std::uniform_int_distribution<size_t> pick(0, met.size() - 1);
					for (int round = 0; round < 3; round++) {
						if ((change == ADD_MOVES || change == ADD_BOTH) && !later.moves.empty()) {
							auto &moves = later.moves[static_cast<size_t>(round) % later.moves.size()];
							moves.from.push_back(met[pick(rng)]);
							moves.to.push_back(met[pick(rng)]);
						}
						if (change == ADD_SEEDS || change == ADD_BOTH) {
							later.seed_first.push_back(met[pick(rng)]);
							later.seed_second.push_back(met[pick(rng)]);
						}
					}
					if (change == DUPLICATE_ONLY && !later.seed_first.empty()) {
						later.seed_first.push_back(later.seed_first[0]);
						later.seed_second.push_back(later.seed_second[0]);
					}
					// A row gone: every copy of it.
					auto remove_all = [](std::vector<int64_t> &first, std::vector<int64_t> &second) {
						if (first.empty()) {
							return;
						}
						int64_t a = first[0], b = second[0];
						for (size_t row = first.size(); row-- > 0;) {
							if (first[row] == a && second[row] == b) {
								first.erase(first.begin() + static_cast<std::ptrdiff_t>(row));
								second.erase(second.begin() + static_cast<std::ptrdiff_t>(row));
							}
						}
					};
					if (change == REMOVE_MOVE) {
						remove_all(later.moves[0].from, later.moves[0].to);
					}
					if (change == REMOVE_SEED) {
						remove_all(later.seed_first, later.seed_second);
					}
					if (change == NEW_KEY) {
						int64_t fresh = met.back();
						while (met_set.count(fresh)) {
							fresh = fresh == INT64_MIN ? 7 : fresh - 1;
						}
						later.seed_first.push_back(fresh);
						later.seed_second.push_back(met[0]);
						for (auto &moves : later.moves) {
							moves.from.push_back(met[pick(rng)]);
							moves.to.push_back(fresh);
							moves.from.push_back(fresh);
							moves.to.push_back(met[pick(rng)]);
						}
					}
					if (change == NEW_FAR_KEYS) {
						// Enough new keys for the numbering to grow, far outside the keys met.
						for (int64_t idx = 0; idx < 60; idx++) {
							int64_t far = (int64_t(1) << 60) + idx * 977;
							later.seed_first.push_back(idx % 2 ? far : met[pick(rng)]);
							later.seed_second.push_back(idx % 3 ? far : met[pick(rng)]);
							for (auto &moves : later.moves) {
								moves.from.push_back(idx % 2 ? met[pick(rng)] : far);
								moves.to.push_back(idx % 2 ? far : met[pick(rng)]);
							}
						}
					}
					SCOPED_TRACE(std::string(shape.name) + (sparse ? " sparse" : " dense") + " seed " +
					             std::to_string(seed) + " change " + std::to_string(change));
					PairFixpoint fixpoint(program);
					std::vector<int64_t> first, second;
					fixpoint.Pairs(first, second);
					std::set<Pair> before;
					for (auto &pair : AsPairs(first, second)) {
						before.insert(pair);
					}
					fixpoint.KeepRows(PairProgram(program));
					// Also the rounds that keep one end as it is (closure).
					ASSERT_TRUE(fixpoint.Extendable());
					size_t old_size = fixpoint.Size();
					bool refused = change == REMOVE_MOVE || change == REMOVE_SEED;
					EXPECT_EQ(fixpoint.Extend(later), !refused);
					fixpoint.Pairs(first, second);
					auto got = AsPairs(first, second);
					std::set<Pair> unique(got.begin(), got.end());
					EXPECT_EQ(unique.size(), got.size()) << "a pair listed twice";
					if (refused) {
						EXPECT_EQ(unique, before);
						continue;
					}
					EXPECT_EQ(unique, Naive(later));
					EXPECT_EQ(std::set<Pair>(got.begin(), got.begin() + static_cast<std::ptrdiff_t>(old_size)), before);
					// Compared with the rows of the first fixpoint: only the added pairs to insert.
					auto difference = fixpoint.Against(first, second);
					EXPECT_TRUE(difference.add_first.empty());
					EXPECT_TRUE(difference.remove_first.empty());
					// Extended again by the same program: nothing to add.
					EXPECT_TRUE(fixpoint.Extend(later));
					EXPECT_EQ(fixpoint.Size(), got.size());
				}
			}
		}
	}
}

// Extended again and again, each time by a few more rows (a row at a source no row left before, a
// row given twice, a row at a key the rounds never met, a program that adds nothing, one whose
// rows' order differs): after each, the set equals the fixpoint of the program so far, and a
// program that lacks a kept row is still refused.
TEST(PairRounds, ExtendedTimeAfterTimeEqualTheNaiveFixpoint) {
	for (auto &shape : kShapes) {
		for (bool sparse : {false, true}) {
			for (uint64_t seed = 1; seed <= 3; seed++) {
				std::mt19937_64 rng(seed * 65537 + (sparse ? 1 : 0));
				std::vector<int64_t> keys = Keys(sparse, 6 + seed * 3, rng);
				PairProgram program;
				PairMoves seeds = RandomMoves(keys, 1 + seed, rng);
				program.seed_first = seeds.from;
				program.seed_second = seeds.to;
				for (size_t idx = 0; idx < shape.relations; idx++) {
					program.moves.push_back(RandomMoves(keys, 2 + seed * 2, rng));
				}
				program.steps = shape.steps;
				program.seed_steps = shape.seed_steps;
				PairFixpoint fixpoint(program);
				fixpoint.KeepRows(PairProgram(program));
				ASSERT_TRUE(fixpoint.Extendable());
				std::uniform_int_distribution<size_t> pick(0, keys.size() - 1);
				for (int write = 0; write < 8; write++) {
					SCOPED_TRACE(std::string(shape.name) + (sparse ? " sparse" : " dense") + " seed " +
					             std::to_string(seed) + " write " + std::to_string(write));
					int64_t fresh = (int64_t(1) << 61) + write * 131;
					for (auto &moves : program.moves) {
						int64_t from = write == 3 ? fresh : keys[pick(rng)], to = keys[pick(rng)];
						moves.from.push_back(from);
						moves.to.push_back(to);
						if (write == 2) {
							moves.from.push_back(from);
							moves.to.push_back(to);
						}
						if (write == 5) {
							std::reverse(moves.from.begin(), moves.from.end());
							std::reverse(moves.to.begin(), moves.to.end());
						}
					}
					if (write == 3 || write % 2 == 1) {
						program.seed_first.push_back(write == 3 ? fresh : keys[pick(rng)]);
						program.seed_second.push_back(keys[pick(rng)]);
					}
					if (write == 6) {
						PairProgram lacking = program;
						lacking.seed_first.erase(lacking.seed_first.begin());
						lacking.seed_second.erase(lacking.seed_second.begin());
						bool seed_left = false;
						for (size_t row = 0; row < lacking.seed_first.size(); row++) {
							seed_left = seed_left || (lacking.seed_first[row] == program.seed_first[0] &&
							                          lacking.seed_second[row] == program.seed_second[0]);
						}
						if (!seed_left) {
							EXPECT_FALSE(fixpoint.Extend(lacking));
						}
					}
					if (write == 7) {
						program.moves = PairProgram(program).moves; // nothing added
					}
					size_t old_size = fixpoint.Size();
					ASSERT_TRUE(fixpoint.Extend(program));
					std::vector<int64_t> first, second;
					fixpoint.Pairs(first, second);
					auto got = AsPairs(first, second);
					std::set<Pair> unique(got.begin(), got.end());
					EXPECT_EQ(unique.size(), got.size()) << "a pair listed twice";
					EXPECT_EQ(unique, Naive(program));
					EXPECT_GE(fixpoint.Size(), old_size);
				}
			}
		}
	}
}

// The kept rows with only the added ones given (a write announced with its rows) make the program the
// rows read whole would: extended by it, the set is the fixpoint of every row. Rows held as sets (a read
// in another order) or another number of relations give no program.
TEST(PairRounds, KeptRowsWithTheAddedOnesExtendAsTheWholeRows) {
	for (auto &shape : kShapes) {
		for (uint64_t seed = 1; seed <= 3; seed++) {
			SCOPED_TRACE(std::string(shape.name) + " seed " + std::to_string(seed));
			std::mt19937_64 rng(seed * 7919);
			std::vector<int64_t> keys = Keys(seed == 2, 8 + seed * 3, rng);
			PairProgram program;
			for (size_t idx = 0; idx < shape.relations; idx++) {
				program.moves.push_back(RandomMoves(keys, 3 + seed, rng));
			}
			program.steps = shape.steps;
			program.seed_steps = shape.seed_steps;
			PairMoves seeds = RandomMoves(keys, 2, rng);
			program.seed_first = seeds.from;
			program.seed_second = seeds.to;
			PairFixpoint fixpoint(program);
			fixpoint.KeepRows(PairProgram(program));
			EXPECT_FALSE(fixpoint.KeptRowsWith(std::vector<PairMoves>(shape.relations + 1)));
			std::uniform_int_distribution<size_t> pick(0, keys.size() - 1);
			for (int write = 0; write < 6; write++) {
				std::vector<PairMoves> added(shape.relations);
				// A seed added too from the fifth write on (a base rule's relation written), at a key never
				// met in the sixth.
				PairMoves seeds_added;
				if (write >= 4) {
					int64_t from = write == 5 ? (int64_t(1) << 59) : keys[pick(rng)], to = keys[pick(rng)];
					seeds_added.from.push_back(from);
					seeds_added.to.push_back(to);
					program.seed_first.push_back(from);
					program.seed_second.push_back(to);
				}
				for (size_t idx = 0; idx < shape.relations && write < 5; idx++) {
					// A key the rounds never met in the third write; a row held already in the fourth.
					int64_t from = write == 2 ? (int64_t(1) << 60) + write : keys[pick(rng)];
					int64_t to = keys[pick(rng)];
					if (write == 3) {
						from = program.moves[idx].from[0];
						to = program.moves[idx].to[0];
					}
					added[idx].from.push_back(from);
					added[idx].to.push_back(to);
					program.moves[idx].from.push_back(from);
					program.moves[idx].to.push_back(to);
				}
				auto now = write < 4 ? fixpoint.KeptRowsWith(added)
				                     : fixpoint.KeptRowsWith(added, std::vector<PairMoves>(shape.relations), seeds_added);
				ASSERT_TRUE(now);
				EXPECT_EQ(now->seed_first, program.seed_first);
				EXPECT_EQ(now->seed_second, program.seed_second);
				ASSERT_TRUE(fixpoint.Extend(*now));
				std::vector<int64_t> first, second;
				fixpoint.Pairs(first, second);
				auto got = AsPairs(first, second);
				EXPECT_EQ(got.size(), Naive(program).size()) << "a pair listed twice";
				EXPECT_EQ(std::set<Pair>(got.begin(), got.end()), Naive(program));
			}
			// Rows read in another order are held as sets from then on.
			PairProgram reversed = program;
			std::reverse(reversed.seed_first.begin(), reversed.seed_first.end());
			std::reverse(reversed.seed_second.begin(), reversed.seed_second.end());
			for (auto &moves : reversed.moves) {
				std::reverse(moves.from.begin(), moves.from.end());
				std::reverse(moves.to.begin(), moves.to.end());
			}
			ASSERT_TRUE(fixpoint.Extend(reversed));
			EXPECT_FALSE(fixpoint.KeptRowsWith(std::vector<PairMoves>(shape.relations)));
		}
	}
}

// The kept rows with the rows a write took away and those it added (a delete or an update announced with
// its rows) make a program holding the rows a read after the write would: retracted to it, the set is the
// fixpoint of those rows. A row taken away that the rounds never ran over, or many rows, give no program.
TEST(PairRounds, KeptRowsWithRowsTakenAwayRetractAsTheRowsReadAfterTheWrite) {
	size_t retracted = 0;
	for (auto &shape : kShapes) {
		bool refused = shape.relations == 0;
		for (auto &step : shape.steps) {
			refused = refused || step.start[0] == step.start[1];
		}
		if (refused) {
			continue;
		}
		for (bool sparse : {false, true}) {
			std::mt19937_64 rng(sparse ? 31 : 32);
			std::vector<int64_t> keys = Keys(sparse, 30, rng);
			PairProgram program;
			for (size_t idx = 0; idx < shape.relations; idx++) {
				program.moves.push_back(RandomMoves(keys, 90, rng));
			}
			program.steps = shape.steps;
			program.seed_steps = shape.seed_steps;
			PairMoves seeds = RandomMoves(keys, 6, rng);
			program.seed_first = seeds.from;
			program.seed_second = seeds.to;
			PairFixpoint fixpoint(program);
			fixpoint.KeepRows(PairProgram(program));
			std::uniform_int_distribution<size_t> pick(0, keys.size() - 1);
			for (int write = 0; write < 11; write++) {
				SCOPED_TRACE(std::string(shape.name) + (sparse ? " sparse" : " dense") + " write " +
				             std::to_string(write));
				PairProgram now = program;
				std::vector<PairMoves> added(shape.relations), removed(shape.relations);
				for (size_t idx = 0; idx < shape.relations; idx++) {
					PairMoves &rows = now.moves[idx];
					// One to three rows (a row held twice among them now and then), one never held in the
					// fourth write, 65 in the sixth.
					size_t count = write == 5 ? 65 : 1 + static_cast<size_t>(write % 3);
					for (size_t n = 0; n < count && !rows.from.empty(); n++) {
						std::uniform_int_distribution<size_t> at(0, rows.from.size() - 1);
						auto row = static_cast<std::ptrdiff_t>(write == 1 && n == 0 ? 0 : at(rng));
						removed[idx].from.push_back(rows.from[static_cast<size_t>(row)]);
						removed[idx].to.push_back(rows.to[static_cast<size_t>(row)]);
						rows.from.erase(rows.from.begin() + row);
						rows.to.erase(rows.to.begin() + row);
					}
					if (write == 3) {
						removed[idx].from.push_back(int64_t(1) << 61);
						removed[idx].to.push_back(keys[0]);
					}
					if (write % 2 == 0) {
						// A row added, at a key never met in the third write.
						int64_t from = write == 2 ? (int64_t(1) << 60) : keys[pick(rng)], to = keys[pick(rng)];
						added[idx].from.push_back(from);
						added[idx].to.push_back(to);
						rows.from.push_back(from);
						rows.to.push_back(to);
					}
				}
				// From the ninth write on a seed is taken away too (a base rule's relation written), with one
				// added in the tenth; in the eleventh the seed taken away is none the rounds ran over.
				PairMoves seeds_added, seeds_removed;
				if (write >= 8 && !now.seed_first.empty()) {
					seeds_removed.from.push_back(write == 10 ? int64_t(1) << 61 : now.seed_first.back());
					seeds_removed.to.push_back(now.seed_second.back());
					if (write != 10) {
						now.seed_first.pop_back();
						now.seed_second.pop_back();
					}
				}
				if (write == 9) {
					seeds_added.from.push_back(keys[pick(rng)]);
					seeds_added.to.push_back(keys[pick(rng)]);
					now.seed_first.push_back(seeds_added.from.back());
					now.seed_second.push_back(seeds_added.to.back());
				}
				auto taken = write < 8 ? fixpoint.KeptRowsWith(added, removed)
				                       : fixpoint.KeptRowsWith(added, removed, seeds_added, seeds_removed);
				if (write == 3 || write == 5 || write == 10) {
					EXPECT_FALSE(taken);
					continue;
				}
				ASSERT_TRUE(taken);
				EXPECT_EQ(taken->seed_first, now.seed_first);
				EXPECT_EQ(taken->seed_second, now.seed_second);
				for (size_t idx = 0; idx < shape.relations; idx++) {
					std::multiset<Pair> got, want;
					for (size_t row = 0; row < taken->moves[idx].from.size(); row++) {
						got.insert({taken->moves[idx].from[row], taken->moves[idx].to[row]});
					}
					for (size_t row = 0; row < now.moves[idx].from.size(); row++) {
						want.insert({now.moves[idx].from[row], now.moves[idx].to[row]});
					}
					EXPECT_EQ(got, want);
				}
				std::vector<int64_t> first, second;
				fixpoint.Pairs(first, second);
				auto held = AsPairs(first, second);
				std::set<Pair> before(held.begin(), held.end());
				PairFixpoint::Difference change;
				ASSERT_TRUE(fixpoint.Retract(*taken, change));
				retracted++;
				fixpoint.Pairs(first, second);
				auto got = AsPairs(first, second);
				std::set<Pair> unique(got.begin(), got.end()), want = Naive(now);
				EXPECT_EQ(unique.size(), got.size()) << "a pair listed twice";
				EXPECT_EQ(unique, want);
				ExpectChange(before, want, change);
				program = now;
			}
		}
	}
	EXPECT_GE(retracted, 40u);
}

// The same on a forest of thousands of nodes (keys in a run and spread over the whole range): each
// extension by a few rows, a lost row refused, holds the set a fresh fixpoint of the program finds.
TEST(PairRounds, ExtendedOnLargeForestsEqualAFreshFixpoint) {
	for (bool sparse : {false, true}) {
		std::mt19937_64 rng(sparse ? 11 : 12);
		std::vector<int64_t> keys = Keys(sparse, 9000, rng);
		// child -> parent: trees of 40 nodes, each node under an earlier one of its tree.
		PairProgram program;
		program.moves.emplace_back();
		PairMoves &parents = program.moves[0];
		for (size_t node = 0; node < keys.size(); node++) {
			if (node % 40) {
				parents.from.push_back(keys[node]);
				parents.to.push_back(keys[node - 1 - rng() % (node % 40)]);
			}
		}
		// Siblings: the pairs of nodes under one parent (as the rule without the relation finds them).
		std::map<int64_t, std::vector<int64_t>> children;
		for (size_t row = 0; row < parents.from.size(); row++) {
			children[parents.to[row]].push_back(parents.from[row]);
		}
		for (auto &group : children) {
			for (int64_t a : group.second) {
				for (int64_t b : group.second) {
					program.seed_first.push_back(a);
					program.seed_second.push_back(b);
				}
			}
		}
		ASSERT_GT(program.seed_first.size(), size_t(8192));
		// sg(x, y) :- par(x, a), sg(a, b), par(y, b), with par read as parent -> child.
		PairMoves down;
		down.from = parents.to;
		down.to = parents.from;
		program.moves[0] = down;
		program.steps = {Step(0, 0, 1, 0)};
		PairFixpoint fixpoint(program);
		fixpoint.KeepRows(PairProgram(program));
		ASSERT_TRUE(fixpoint.Extendable());
		// The same siblings found from the moves instead of given as seeds.
		PairProgram from_moves = program;
		from_moves.seed_first.clear();
		from_moves.seed_second.clear();
		from_moves.seed_steps = {Step(0, 0, 0, 0)};
		PairFixpoint found(from_moves);
		found.KeepRows(PairProgram(from_moves));
		ASSERT_TRUE(found.Extendable());
		std::uniform_int_distribution<size_t> pick(0, keys.size() - 1);
		for (int write = 0; write < 4; write++) {
			SCOPED_TRACE(std::string(sparse ? "sparse" : "dense") + " write " + std::to_string(write));
			int64_t parent = keys[pick(rng)], child = write == 3 ? (int64_t(1) << 62) + 17 : keys[pick(rng)];
			program.moves[0].from.push_back(parent);
			program.moves[0].to.push_back(child);
			for (size_t row = 0; row < program.moves[0].from.size(); row++) {
				if (program.moves[0].from[row] == parent) {
					int64_t sibling = program.moves[0].to[row];
					program.seed_first.insert(program.seed_first.end(), {child, sibling});
					program.seed_second.insert(program.seed_second.end(), {sibling, child});
				}
			}
			// The rows come in another order each time, as a join's rows may.
			std::shuffle(program.moves[0].from.begin(), program.moves[0].from.end(), std::mt19937_64(write));
			std::shuffle(program.moves[0].to.begin(), program.moves[0].to.end(), std::mt19937_64(write));
			std::shuffle(program.seed_first.begin(), program.seed_first.end(), std::mt19937_64(write + 9));
			std::shuffle(program.seed_second.begin(), program.seed_second.end(), std::mt19937_64(write + 9));
			if (write == 2) {
				PairProgram lacking = program;
				lacking.seed_first.pop_back();
				lacking.seed_second.pop_back();
				std::set<Pair> left;
				for (size_t row = 0; row < lacking.seed_first.size(); row++) {
					left.insert({lacking.seed_first[row], lacking.seed_second[row]});
				}
				if (!left.count({program.seed_first.back(), program.seed_second.back()})) {
					EXPECT_FALSE(fixpoint.Extend(lacking));
				}
			}
			ASSERT_TRUE(fixpoint.Extend(program));
			from_moves.moves = program.moves;
			ASSERT_TRUE(found.Extend(from_moves));
			std::vector<int64_t> fresh_first, fresh_second;
			PairFixpoint(program).Pairs(fresh_first, fresh_second);
			auto fresh = AsPairs(fresh_first, fresh_second);
			for (PairFixpoint *extended : {&fixpoint, &found}) {
				std::vector<int64_t> first, second;
				extended->Pairs(first, second);
				auto got = AsPairs(first, second);
				std::set<Pair> unique(got.begin(), got.end());
				EXPECT_EQ(unique.size(), got.size()) << "a pair listed twice";
				EXPECT_EQ(unique, std::set<Pair>(fresh.begin(), fresh.end()));
			}
		}
	}
}

// Thousands of pairs, extended time after time: a row at a time (the rounds meet only the kept pairs
// on the numbers the row leaves from), a second graph joined on at once (the pairs grow by far more
// than they were), rows gone with a row added (the pairs taken out, then the rounds), rows in another
// order; after each write the set equals a fresh fixpoint of the program so far.
TEST(PairRounds, ExtendedOneRowAtATimeOverManyPairsEqualAFreshFixpoint) {
	// The cases that begin with thousands of pairs and whose second graph adds a quarter more at least;
	// the retractions taken (not refused for the share of pairs they touch).
	int many = 0, retracted = 0;
	for (auto &shape : kShapes) {
		for (bool sparse : {false, true}) {
			SCOPED_TRACE(std::string(shape.name) + (sparse ? " sparse" : " dense"));
			std::mt19937_64 rng(sparse ? 271 : 314);
			std::vector<int64_t> keys = Keys(sparse, 600, rng);
			std::vector<int64_t> first_half(keys.begin(), keys.begin() + 300), second_half(keys.begin() + 300, keys.end());
			PairProgram program;
			PairMoves seeds = RandomMoves(first_half, shape.relations ? 150 : 5000, rng);
			program.seed_first = seeds.from;
			program.seed_second = seeds.to;
			for (size_t idx = 0; idx < shape.relations; idx++) {
				program.moves.push_back(RandomMoves(first_half, 420, rng));
			}
			program.steps = shape.steps;
			program.seed_steps = shape.seed_steps;
			auto fixpoint = std::make_unique<PairFixpoint>(program);
			fixpoint->KeepRows(PairProgram(program));
			bool thousands = fixpoint->Size() > 4096;
			std::uniform_int_distribution<size_t> pick(0, first_half.size() - 1);
			for (int write = 0; write < 13; write++) {
				SCOPED_TRACE("write " + std::to_string(write));
				size_t old_size = fixpoint->Size();
				for (auto &moves : program.moves) {
					if (write == 5) {
						// The second graph, and a row from the first into it.
						PairMoves more = RandomMoves(second_half, 420, rng);
						moves.from.insert(moves.from.end(), more.from.begin(), more.from.end());
						moves.to.insert(moves.to.end(), more.to.begin(), more.to.end());
						moves.from.push_back(first_half[pick(rng)]);
						moves.to.push_back(second_half[pick(rng)]);
					} else if (write == 8) {
						for (int gone = 0; gone < 2; gone++) {
							auto row = static_cast<std::ptrdiff_t>(pick(rng));
							moves.from.erase(moves.from.begin() + row);
							moves.to.erase(moves.to.begin() + row);
						}
					}
					if (write != 5) {
						moves.from.push_back(write == 10 ? (int64_t(1) << 61) + write : keys[pick(rng)]);
						moves.to.push_back(keys[pick(rng)]);
					}
					if (write == 12) {
						std::reverse(moves.from.begin(), moves.from.end());
						std::reverse(moves.to.begin(), moves.to.end());
					}
				}
				if (write == 5) {
					PairMoves more = RandomMoves(second_half, shape.relations ? 150 : 5000, rng);
					program.seed_first.insert(program.seed_first.end(), more.from.begin(), more.from.end());
					program.seed_second.insert(program.seed_second.end(), more.to.begin(), more.to.end());
				}
				if (write == 8) {
					PairFixpoint::Difference change;
					if (fixpoint->Retract(program, change)) {
						retracted++;
					} else {
						fixpoint = std::make_unique<PairFixpoint>(program);
						fixpoint->KeepRows(PairProgram(program));
					}
				} else {
					ASSERT_TRUE(fixpoint->Extend(program));
				}
				if (write == 5 && thousands && fixpoint->Size() > old_size + old_size / 4) {
					many++;
				}
				std::vector<int64_t> first, second, fresh_first, fresh_second;
				fixpoint->Pairs(first, second);
				PairFixpoint(program).Pairs(fresh_first, fresh_second);
				auto got = AsPairs(first, second), fresh = AsPairs(fresh_first, fresh_second);
				std::set<Pair> unique(got.begin(), got.end());
				EXPECT_EQ(unique.size(), got.size()) << "a pair listed twice";
				EXPECT_EQ(unique, std::set<Pair>(fresh.begin(), fresh.end()));
			}
		}
	}
	EXPECT_GE(many, 12);
	EXPECT_GE(retracted, 8);
}

// Thousands of pairs, rows put in and taken out one or a few at a time, time after time, and now and then
// dozens at once: each retraction's search meets the kept pairs through their index, which stands through
// it (the pairs taken out marked gone) until the next extension finds it worn; the rows' sources are
// brought along in place. After each write the set equals a fresh fixpoint of the program so far, each
// pair listed once, and a retraction's change lists exactly the pairs lost and gained. Before the first
// write, the bytes the rounds are said to hold once extended are what they hold after it.
TEST(PairRounds, RetractedAndExtendedRowByRowOverManyPairsEqualAFreshFixpoint) {
	int retracted = 0, indexed = 0;
	for (auto &shape : kShapes) {
		bool traceable = shape.relations > 0;
		for (auto &step : shape.steps) {
			traceable = traceable && step.start[0] != step.start[1];
		}
		if (!traceable) {
			continue;
		}
		for (bool sparse : {false, true}) {
			SCOPED_TRACE(std::string(shape.name) + (sparse ? " sparse" : " dense"));
			std::mt19937_64 rng(sparse ? 577 : 911);
			std::vector<int64_t> keys = Keys(sparse, 1200, rng);
			PairProgram program;
			PairMoves seeds = RandomMoves(keys, 150, rng);
			// Forests of trees of 40 (each node under an earlier one of its tree): a row taken out cuts a
			// subtree off, and much of what it supported follows from nothing else.
			for (size_t idx = 0; idx < shape.relations; idx++) {
				PairMoves forest;
				for (size_t node = 0; node < keys.size(); node++) {
					if (node % 40 != 0) {
						forest.from.push_back(keys[node - 1 - rng() % (node % 40)]);
						forest.to.push_back(keys[node]);
					}
				}
				program.moves.push_back(forest);
			}
			seeds.from.insert(seeds.from.end(), program.moves[0].from.begin(), program.moves[0].from.end());
			seeds.to.insert(seeds.to.end(), program.moves[0].to.begin(), program.moves[0].to.end());
			program.seed_first = seeds.from;
			program.seed_second = seeds.to;
			program.steps = shape.steps;
			program.seed_steps = shape.seed_steps;
			auto fixpoint = std::make_unique<PairFixpoint>(program);
			fixpoint->KeepRows(PairProgram(program));
			size_t estimate = fixpoint->ExtendableBytes();
			bool many = fixpoint->Size() > 4096;
			indexed += many ? 1 : 0;
			std::uniform_int_distribution<size_t> pick(0, keys.size() - 1);
			std::pair<int64_t, int64_t> last_added;
			std::vector<int64_t> first, second;
			fixpoint->Pairs(first, second);
			auto held = AsPairs(first, second);
			std::set<Pair> before(held.begin(), held.end());
			for (int write = 0; write < 16; write++) {
				SCOPED_TRACE("write " + std::to_string(write));
				PairMoves &moves = program.moves[static_cast<size_t>(write) % program.moves.size()];
				auto take = [&](size_t count) {
					for (size_t n = 0; n < count && !moves.from.empty(); n++) {
						std::uniform_int_distribution<size_t> at(0, moves.from.size() - 1);
						auto row = static_cast<std::ptrdiff_t>(at(rng));
						moves.from.erase(moves.from.begin() + row);
						moves.to.erase(moves.to.begin() + row);
					}
				};
				bool retract = write % 4 != 0;
				if (write % 4 == 0) {
					// One row, at a key never met once; the row taken out at the write before put back once.
					last_added = {write == 8 ? (int64_t(1) << 59) + write : keys[pick(rng)], keys[pick(rng)]};
					moves.from.push_back(last_added.first);
					moves.to.push_back(last_added.second);
				} else if (write % 4 == 1) {
					take(1);
				} else if (write % 4 == 2) {
					// The row added two writes before, and a seed.
					for (auto &any : program.moves) {
						for (size_t row = 0; row < any.from.size(); row++) {
							if (any.from[row] == last_added.first && any.to[row] == last_added.second) {
								any.from.erase(any.from.begin() + static_cast<std::ptrdiff_t>(row));
								any.to.erase(any.to.begin() + static_cast<std::ptrdiff_t>(row));
								break;
							}
						}
					}
					program.seed_first.erase(program.seed_first.begin());
					program.seed_second.erase(program.seed_second.begin());
				} else {
					// Dozens of rows gone at once, one added beside them.
					take(40);
					moves.from.push_back(keys[pick(rng)]);
					moves.to.push_back(keys[pick(rng)]);
				}
				PairFixpoint::Difference change;
				bool taken = false;
				if (retract) {
					taken = fixpoint->Retract(program, change);
					if (!taken) {
						fixpoint = std::make_unique<PairFixpoint>(program);
						fixpoint->KeepRows(PairProgram(program));
					}
					retracted += taken ? 1 : 0;
				} else {
					ASSERT_TRUE(fixpoint->Extend(program));
				}
				if (write == 0 && many) {
					EXPECT_LE(fixpoint->Bytes(), estimate + estimate / 10);
					EXPECT_GE(fixpoint->Bytes(), estimate - estimate / 10);
				}
				std::vector<int64_t> fresh_first, fresh_second;
				fixpoint->Pairs(first, second);
				PairFixpoint(program).Pairs(fresh_first, fresh_second);
				auto got = AsPairs(first, second), fresh = AsPairs(fresh_first, fresh_second);
				std::set<Pair> unique(got.begin(), got.end()), want(fresh.begin(), fresh.end());
				EXPECT_EQ(unique.size(), got.size()) << "a pair listed twice";
				EXPECT_EQ(unique, want);
				if (taken) {
					ExpectChange(before, want, change);
				}
				before = want;
			}
		}
	}
	std::printf("cases with thousands of pairs %d, retractions taken %d\n", indexed, retracted);
	EXPECT_GE(indexed, 6);
	EXPECT_GE(retracted, 60);
}

TEST(PairRounds, RunsOneRoundPerPathLengthAndStopsOnCycles) {
	// A chain 0 -> 1 -> ... -> 9 closed into a ring: the closure is all 100 pairs.
	PairProgram program;
	PairMoves ring;
	for (int64_t node = 0; node < 10; node++) {
		ring.from.push_back(node);
		ring.to.push_back((node + 1) % 10);
	}
	program.seed_first = ring.from;
	program.seed_second = ring.to;
	program.moves = {ring};
	program.steps = {Step(0, -1, 1, 0)};
	PairFixpoint fixpoint(program);
	EXPECT_EQ(fixpoint.Size(), 100u);
	EXPECT_EQ(fixpoint.Rounds(), 9);
	// Nothing to start from: nothing derived.
	PairProgram empty;
	empty.moves = {ring};
	empty.steps = {Step(0, -1, 1, 0)};
	EXPECT_EQ(PairFixpoint(empty).Size(), 0u);
}

TEST(PairRounds, DifferenceAgainstStoredRowsListsEachPairOnce) {
	PairProgram program;
	program.seed_first = {1, 2, 3, -(int64_t(1) << 60)};
	program.seed_second = {2, 3, 4, 1};
	PairFixpoint fixpoint(program); // no steps: the seeds
	struct Case {
		const char *name;
		std::vector<Pair> stored;
		std::set<Pair> remove;
		std::set<Pair> add;
	};
	const std::vector<Case> cases = {
	    {"empty", {}, {}, {{1, 2}, {2, 3}, {3, 4}, {-(int64_t(1) << 60), 1}}},
	    {"equal", {{3, 4}, {1, 2}, {-(int64_t(1) << 60), 1}, {2, 3}}, {}, {}},
	    {"stray rows, one twice, and keys never seen",
	     {{1, 2}, {2, 3}, {9, 9}, {9, 9}, {1, 3}, {2, 1}, {-(int64_t(1) << 60), 1}},
	     {{9, 9}, {1, 3}, {2, 1}},
	     {{3, 4}}},
	    {"a derived row stored three times", {{1, 2}, {1, 2}, {1, 2}, {2, 3}, {3, 4}}, {{1, 2}},
	     {{1, 2}, {-(int64_t(1) << 60), 1}}},
	};
	for (auto &c : cases) {
		SCOPED_TRACE(c.name);
		std::vector<int64_t> first, second;
		for (auto &pair : c.stored) {
			first.push_back(pair.first);
			second.push_back(pair.second);
		}
		auto difference = fixpoint.Against(first, second);
		auto remove = AsPairs(difference.remove_first, difference.remove_second);
		auto add = AsPairs(difference.add_first, difference.add_second);
		EXPECT_EQ(std::set<Pair>(remove.begin(), remove.end()), c.remove);
		EXPECT_EQ(remove.size(), c.remove.size());
		EXPECT_EQ(std::set<Pair>(add.begin(), add.end()), c.add);
		EXPECT_EQ(add.size(), c.add.size());
	}
}

TEST(PairRounds, StopsWhenInterruptedAndRefusesMalformedPrograms) {
	auto chain = [](int64_t nodes) {
		PairProgram program;
		PairMoves links;
		for (int64_t node = 0; node < nodes; node++) {
			links.from.push_back(node);
			links.to.push_back(node + 1);
		}
		program.seed_first = links.from;
		program.seed_second = links.to;
		program.moves = {links};
		return program;
	};
	// Either way the rounds run (one end held, or a set of pairs), they poll and stop.
	for (auto steps : {std::vector<PairStep> {Step(0, -1, 1, 0)},
	                   std::vector<PairStep> {Step(0, -1, 1, 0), Step(0, 0, 1, -1)}}) {
		PairProgram program = chain(3000);
		program.steps = steps;
		int polls = 0;
		EXPECT_THROW(PairFixpoint(program, [&]() { return ++polls > 1; }), PairRoundsInterrupted);
		EXPECT_EQ(polls, 2);
		program = chain(30);
		program.steps = steps;
		polls = 0;
		PairFixpoint done(program, [&]() { return ++polls < 0; });
		EXPECT_GT(polls, 0);
		EXPECT_EQ(done.Size(), Naive(program).size());
	}
	PairProgram bad = chain(10);
	bad.steps = {Step(0, 1, 1, -1)}; // no second relation
	EXPECT_THROW(PairFixpoint {bad}, std::invalid_argument);
	bad = chain(10);
	bad.seed_second.pop_back();
	EXPECT_THROW(PairFixpoint {bad}, std::invalid_argument);
}

TEST(PairRounds, RefuseToGrowPastTheirBudgetAndAnswerInFullWithinIt) {
	// Both ways the rounds run (one end held: a search per value; else the set of pairs), over a
	// forest of 40 trees of 30 nodes: a budget either holds the whole answer, never holding more than
	// it, or ends the rounds with PairRoundsTooLarge.
	PairMoves parent_of, same;
	for (int64_t node = 0; node < 1200; node++) {
		if (node % 30 != 0) {
			parent_of.from.push_back(node - 1 - (node * 7919) % (node % 30));
			parent_of.to.push_back(node);
		}
	}
	for (int64_t node = 0; node < 1200; node++) {
		same.from.push_back(node);
		same.to.push_back(node);
	}
	struct Case {
		const char *name;
		PairStep step;
	};
	const std::vector<Case> cases = {
	    {"closure (one end held)", Step(0, -1, 1, 0)},
	    {"same generation (a set of pairs)", Step(0, 0, 1, 0)},
	};
	for (auto &c : cases) {
		SCOPED_TRACE(c.name);
		// The closure of the links from parent to child; pairs at one depth below a common node.
		PairProgram program;
		program.seed_first = c.step.moves[0] < 0 ? parent_of.from : same.from;
		program.seed_second = c.step.moves[0] < 0 ? parent_of.to : same.to;
		program.moves = {parent_of};
		program.steps = {c.step};
		std::set<Pair> want = Naive(program);
		PairFixpoint unbounded(program);
		size_t needed = unbounded.Bytes();
		ASSERT_GT(want.size(), 1000u);
		size_t smallest = 0;
		for (size_t budget = 1024; budget < (size_t(1) << 30) && !smallest; budget = budget * 5 / 4) {
			try {
				PairFixpoint bounded(program, {}, budget);
				std::vector<int64_t> first, second;
				bounded.Pairs(first, second);
				auto got = AsPairs(first, second);
				EXPECT_EQ(std::set<Pair>(got.begin(), got.end()), want) << budget;
				EXPECT_EQ(got.size(), want.size()) << budget;
				EXPECT_LE(bounded.Bytes(), budget);
				smallest = budget;
			} catch (const PairRoundsTooLarge &) {
			}
		}
		EXPECT_GE(smallest, needed);
		EXPECT_THROW(PairFixpoint(program, {}, needed / 2), PairRoundsTooLarge);
		EXPECT_THROW(PairFixpoint(program, {}, 0), PairRoundsTooLarge);
	}
}

// Rows taken away between evaluations (one or a few of a relation, every row of one, a seed, a row kept
// twice taken once, the rows read in another order), rows added beside them now and then (at a key the
// rounds never met once): brought to the program so far, the set equals its fixpoint, the change lists
// exactly the pairs lost and gained, each once, and the rounds may be brought along again. Rounds whose
// step starts both ends from one end are refused, no pair changed.
TEST(PairRounds, RetractedByRowsGoneEqualTheNaiveFixpoint) {
	for (auto &shape : kShapes) {
		bool refused = false;
		for (auto &step : shape.steps) {
			refused = refused || step.start[0] == step.start[1];
		}
		for (bool sparse : {false, true}) {
			for (uint64_t seed = 1; seed <= 4; seed++) {
				std::mt19937_64 rng(seed * 104729 + (sparse ? 1 : 0));
				std::vector<int64_t> keys = Keys(sparse, 5 + seed * 3, rng);
				PairProgram program;
				PairMoves seeds = RandomMoves(keys, 2 + seed, rng);
				program.seed_first = seeds.from;
				program.seed_second = seeds.to;
				for (size_t idx = 0; idx < shape.relations; idx++) {
					program.moves.push_back(RandomMoves(keys, 4 + seed * 3, rng));
				}
				program.steps = shape.steps;
				program.seed_steps = shape.seed_steps;
				auto fixpoint = std::make_unique<PairFixpoint>(program);
				fixpoint->KeepRows(PairProgram(program));
				std::set<Pair> before = Naive(program);
				std::uniform_int_distribution<size_t> pick(0, keys.size() - 1);
				auto take = [&](std::vector<int64_t> &first, std::vector<int64_t> &second, size_t count) {
					for (size_t n = 0; n < count && !first.empty(); n++) {
						std::uniform_int_distribution<size_t> at(0, first.size() - 1);
						auto row = static_cast<std::ptrdiff_t>(at(rng));
						first.erase(first.begin() + row);
						second.erase(second.begin() + row);
					}
				};
				for (int write = 0; write < 10; write++) {
					SCOPED_TRACE(std::string(shape.name) + (sparse ? " sparse" : " dense") + " seed " +
					             std::to_string(seed) + " write " + std::to_string(write));
					PairProgram now = program;
					for (auto &moves : now.moves) {
						if (write == 4) {
							moves = PairMoves();
						} else {
							take(moves.from, moves.to, 1 + static_cast<size_t>(write % 3));
						}
						if (write == 6) {
							std::reverse(moves.from.begin(), moves.from.end());
							std::reverse(moves.to.begin(), moves.to.end());
						}
						if (write % 3 == 1) {
							moves.from.push_back(write == 7 ? (int64_t(1) << 60) + write : keys[pick(rng)]);
							moves.to.push_back(keys[pick(rng)]);
						}
					}
					if (write % 2 == 0) {
						take(now.seed_first, now.seed_second, 1);
					}
					PairFixpoint::Difference change;
					bool retracted = fixpoint->Retract(now, change);
					std::set<Pair> want = Naive(now);
					if (refused) {
						EXPECT_FALSE(retracted);
						std::vector<int64_t> first, second;
						fixpoint->Pairs(first, second);
						auto held = AsPairs(first, second);
						EXPECT_EQ(std::set<Pair>(held.begin(), held.end()), before) << "a refusal changed the pairs";
						fixpoint = std::make_unique<PairFixpoint>(now);
						fixpoint->KeepRows(PairProgram(now));
					} else {
						ASSERT_TRUE(retracted);
						std::vector<int64_t> first, second;
						fixpoint->Pairs(first, second);
						auto got = AsPairs(first, second);
						std::set<Pair> unique(got.begin(), got.end());
						EXPECT_EQ(unique.size(), got.size()) << "a pair listed twice";
						EXPECT_EQ(unique, want);
						ExpectChange(before, want, change);
						ASSERT_TRUE(fixpoint->Extendable());
					}
					before = want;
					program = now;
				}
			}
		}
	}
}
