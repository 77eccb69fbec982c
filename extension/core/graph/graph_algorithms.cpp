/*
 * Answers a named graph algorithm with a table of columns. RunAlgorithm finds the name in the
 * table of Algorithms() and calls that entry's `run`, which walks the graph's sorted adjacencies
 * and appends its rows through Rows. Optional node sets in the request narrow the rows, and for
 * path and common-neighbour queries also the work, while components, triangles and communities are
 * computed over the whole graph and filtered afterwards. FollowAnswer is the second way in: after
 * edges change it patches an earlier answer in place, or returns false when the answer has to be
 * computed again. Long loops call CheckInterrupt, so a running query can be stopped between steps.
 */
#include "graph_algorithms.hpp"
#include "graph_centrality.hpp"
#include "graph_community.hpp"
#include "graph_similarity.hpp"

#include <algorithm>
#include <cmath>
#include <array>
#include <deque>
#include <functional>
#include <limits>
#include <numeric>
#include <queue>
#include <system_error>
#include <thread>
#include <unordered_map>

namespace sovra {
namespace graph {

// Called before any pair is computed. Either node set, or full, lifts the refusal, and the limit
// itself still passes: with a limit of 1000 a graph of 1000 nodes runs and one of 1001 throws.
void RefuseAllPairs(const Graph &graph, const AlgorithmRequest &request) {
	if (request.full || request.first || request.second || graph.NodeCount() <= request.all_pairs_node_limit) {
		return;
	}
	throw GraphError("sovra_graph_algorithm: " + request.algorithm + " over every pair of nodes of a graph with " +
	                 std::to_string(graph.NodeCount()) + " nodes is refused (the limit is " +
	                 std::to_string(request.all_pairs_node_limit) +
	                 " nodes); pass from_=, to= or between= a node set, or full=True to compute every pair.");
}

// The keys that the functions below read through Param and WholeParam. Param falls back to its
// default without a word when a key is absent, so a parameter read below but not listed here would
// be easy to miss.
const std::vector<const char *> &NumericParameters() {
	static const std::vector<const char *> names = {
	    "damping_factor", "tolerance",       "max_iter",           "num_pivots",      "max_levels",
	    "max_sweeps",     "level_tolerance", "sweep_tolerance",    "randomization_seed", "resolution",
	    "teleportation_rate", "visit_rate_tolerance"};
	return names;
}

// A linear scan with an exact, case-sensitive match. The pointer goes into the static table of
// Algorithms(), so it stays valid and is not the caller's to free; an unknown name gives null.
const AlgorithmInfo *FindAlgorithm(const std::string &name) {
	for (auto &info : Algorithms()) {
		if (name == info.name) {
			return &info;
		}
	}
	return nullptr;
}

// Reads the first column alone, which relies on the columns having equal length. Node, integer and
// boolean columns all keep their values in `ints`; FLOAT columns use `reals`.
size_t Result::RowCount() const {
	if (columns.empty()) {
		return 0;
	}
	const ResultColumn &first = columns[0];
	return first.kind == ColumnKind::FLOAT ? first.reals.size() : first.ints.size();
}

namespace {

// Appends rows column by column.
class Rows {
public:
	// Takes names and kinds from the algorithm's table entry, so the column numbers passed to Int
	// and Real below are positions in that entry.
	explicit Rows(const AlgorithmInfo &info) {
		for (auto &column : info.columns) {
			ResultColumn out;
			out.name = column.first;
			out.kind = column.second;
			result_.columns.push_back(std::move(out));
		}
	}
	// Nothing checks the column's kind or that a row is complete: the caller appends one value to
	// each column per row, and uses Int for every kind but FLOAT.
	void Int(size_t column, int64_t value) {
		result_.columns[column].ints.push_back(value);
	}
	// Room for `count` rows in every column.
	void Reserve(size_t count) {
		for (auto &column : result_.columns) {
			if (column.kind == ColumnKind::FLOAT) {
				column.reals.reserve(count);
			} else {
				column.ints.reserve(count);
			}
		}
	}
	void Real(size_t column, double value) {
		result_.columns[column].reals.push_back(value);
	}
	// Moves the columns out, so it is the last call on a Rows object.
	Result Take() {
		return std::move(result_);
	}

private:
	Result result_;
};

// Membership flags of an optional node set (all nodes when absent).
std::vector<char> Members(const Graph &graph, const std::optional<std::vector<int32_t>> &set) {
	// An absent set and an empty one differ: absent flags every node, empty flags none. Nodes of
	// the set are used as indexes without a check, so they must lie in 0 to NodeCount() - 1.
	std::vector<char> member(static_cast<size_t>(graph.NodeCount()), set ? 0 : 1);
	if (set) {
		for (int32_t node : *set) {
			member[node] = 1;
		}
	}
	return member;
}

// Nodes of an optional set in node order, without repeats (all nodes when absent).
std::vector<int32_t> NodesOf(const Graph &graph, const std::optional<std::vector<int32_t>> &set) {
	// Going through the flags both sorts and removes repeats: {5, 2, 5} gives 2, 5. Paths relies
	// on this for its order of rows and for having one source per start.
	std::vector<char> member = Members(graph, set);
	std::vector<int32_t> nodes;
	for (int32_t node = 0; node < graph.NodeCount(); node++) {
		if (member[node]) {
			nodes.push_back(node);
		}
	}
	return nodes;
}


// Counts adjacency entries, so a target listed twice counts twice, unlike in ForDistinct.
int64_t Degree(const Csr &csr, int32_t node) {
	return csr.End(node) - csr.Begin(node);
}

double WeightSum(const Csr &csr, int32_t node) {
	double sum = 0.0;
	for (int64_t at = csr.Begin(node); at < csr.End(node); at++) {
		sum += csr.weights[at];
	}
	return sum;
}

// Distinct neighbours of a node in one adjacency, in node order (the adjacency is sorted).
template <class FN>
void ForDistinct(const Csr &csr, int32_t node, FN &&fn) {
	for (int64_t at = csr.Begin(node); at < csr.End(node); at++) {
		// Equal targets stand side by side, so comparing with the entry before is enough: 3, 3, 7
		// calls fn for 3 and 7. The first test keeps the comparison from reading the last entry of
		// the previous node's list.
		if (at > csr.Begin(node) && csr.targets[at] == csr.targets[at - 1]) {
			continue;
		}
		fn(csr.targets[at]);
	}
}

// Writes column 0 itself; `value` must append exactly one value to each remaining column for the
// node it is given, or the columns get out of step.
template <class FN>
Result NodeValues(const Graph &graph, const AlgorithmInfo &info, const AlgorithmRequest &request, FN &&value) {
	Rows rows(info);
	if (!request.first) {
		// Every node, in node order: no list of them to make first.
		rows.Reserve(static_cast<size_t>(graph.NodeCount()));
		for (int32_t node = 0; node < graph.NodeCount(); node++) {
			rows.Int(0, node);
			value(rows, node);
		}
		return rows.Take();
	}
	std::vector<int32_t> nodes = NodesOf(graph, request.first);
	rows.Reserve(nodes.size());
	for (int32_t node : nodes) {
		rows.Int(0, node);
		value(rows, node);
	}
	return rows.Take();
}

// The rows come out ordered by node and then neighbour, since NodesOf and the adjacency are both
// in node order; no sort is needed.
Result Neighbours(const Graph &graph, const AlgorithmInfo &info, const AlgorithmRequest &request, const Csr &csr) {
	Rows rows(info);
	for (int32_t node : NodesOf(graph, request.first)) {
		ForDistinct(csr, node, [&](int32_t other) {
			rows.Int(0, node);
			rows.Int(1, other);
		});
	}
	return rows.Take();
}

// Shortest distances from one node over an adjacency: hop counts, or Dijkstra over the weights. With
// `targets`, the walk stops once every one of the `target_count` targets has its final distance.
void ShortestFrom(const Csr &csr, int32_t start, bool weighted, std::vector<double> &dist,
                  std::vector<int32_t> &reached, const std::vector<char> *targets = nullptr,
                  int64_t target_count = 0) {
	// `dist` and `reached` carry over between calls: before the first, dist holds infinity for
	// each node and reached is empty. Each call then resets just the entries the previous search
	// touched, so many small searches on a big graph don't pay for the whole array each time.
	// Passing one without the other would leave old distances standing.
	const double unreached = std::numeric_limits<double>::infinity();
	for (int32_t node : reached) {
		dist[node] = unreached;
	}
	reached.clear();
	dist[start] = 0.0;
	reached.push_back(start);
	int64_t found = 0;
	if (!weighted) {
		// The start is at distance 0 and may itself be a target. The increment sits behind the
		// flag test, so `found` counts targets only.
		if (targets && (*targets)[start] && ++found == target_count) {
			return;
		}
		// `reached` doubles as the queue: nodes are appended in order of growing hop count and
		// `head` walks along behind. A node's distance is final when it is first set, which is why
		// the target count can be checked at discovery here.
		for (size_t head = 0; head < reached.size(); head++) {
			int32_t u = reached[head];
			for (int64_t at = csr.Begin(u); at < csr.End(u); at++) {
				int32_t v = csr.targets[at];
				if (dist[v] == unreached) {
					dist[v] = dist[u] + 1.0;
					reached.push_back(v);
					if (targets && (*targets)[v] && ++found == target_count) {
						return;
					}
				}
			}
		}
		return;
	}
	using Entry = std::pair<double, int32_t>;
	// std::greater turns the queue into a min-heap, so the nearest open node comes out first. That
	// order gives right distances only for weights of zero or more, which Paths checks before it
	// comes here.
	std::priority_queue<Entry, std::vector<Entry>, std::greater<Entry>> queue;
	queue.emplace(0.0, start);
	while (!queue.empty()) {
		Entry top = queue.top();
		queue.pop();
		// A node is pushed again each time its distance improves and old entries stay in the heap.
		// If a node was pushed at 5 and then at 3, the 3 is processed and the 5 is dropped here.
		// Pushes need a strict improvement, so each node passes this test once and is counted once
		// as a target.
		if (top.first > dist[top.second]) {
			continue;
		}
		int32_t u = top.second;
		// Counted when taken out, not when pushed, because only then is the distance final. After
		// this early return `reached` may still hold nodes with provisional distances, but none of
		// them is a target, so a caller must filter by the same targets.
		if (targets && (*targets)[u] && ++found == target_count) {
			return;
		}
		for (int64_t at = csr.Begin(u); at < csr.End(u); at++) {
			int32_t v = csr.targets[at];
			double candidate = top.first + csr.weights[at];
			if (candidate < dist[v]) {
				if (dist[v] == unreached) {
					reached.push_back(v);
				}
				dist[v] = candidate;
				queue.emplace(candidate, v);
			}
		}
	}
}

// Runs fn(begin, end) over [0, count) in a few contiguous blocks on worker threads; every block writes
// only its own slots, so the outcome does not depend on the number of threads.
void ParallelBlocks(size_t count, const std::function<void(size_t, size_t)> &fn) {
	// hardware_concurrency() may return 0, hence the floor of 1. There are at most 8 workers and
	// at least 8 items for each: 20 items give 20 / 8 = 2 workers, and fewer than 16 run on the
	// calling thread.
	size_t workers = std::min<size_t>(std::max(1u, std::thread::hardware_concurrency()), 8);
	workers = std::min(workers, std::max<size_t>(1, count / 8));
	if (workers <= 1) {
		fn(0, count);
		return;
	}
	std::vector<std::thread> threads;
	std::vector<std::exception_ptr> errors(workers);
	// Rounded up so that the blocks cover everything: 17 items on 2 workers make blocks of 9 and
	// 8, the second cut short by the min with `count`.
	size_t block = (count + workers - 1) / workers;
	// Read on the calling thread and set up again inside each block, since the blocks run on other
	// threads and call CheckInterrupt there.
	std::optional<uint64_t> watch = CurrentWatch();
	auto run_block = [&](size_t worker, size_t begin, size_t end) {
		try {
			std::optional<InterruptWatch> watched;
			if (watch) {
				watched.emplace(*watch);
			}
			fn(begin, end);
		} catch (...) {
			// An exception leaving a thread's function would end the process, so it is kept in the
			// worker's own slot and rethrown after the joins.
			errors[worker] = std::current_exception();
		}
	};
	for (size_t worker = 0; worker < workers; worker++) {
		size_t begin = std::min(count, worker * block), end = std::min(count, begin + block);
		// If the std::system_error escaped, `threads` would be destroyed with running threads in
		// it, which calls std::terminate. The inner loop below moves the outer counter on to
		// `workers`, so no block runs twice or is left out.
		try {
			threads.emplace_back(run_block, worker, begin, end);
		} catch (const std::system_error &) {
			// The machine gives no more threads: this thread runs the blocks left itself.
			for (; worker < workers; worker++) {
				begin = std::min(count, worker * block);
				run_block(worker, begin, std::min(count, begin + block));
			}
			break;
		}
	}
	// All threads are joined before any error is rethrown, because the blocks hold references to
	// `errors`, `watch` and the caller's locals. When several blocks failed, the error of the
	// lowest one is thrown and the rest are dropped.
	for (auto &thread : threads) {
		thread.join();
	}
	for (auto &error : errors) {
		if (error) {
			std::rethrow_exception(error);
		}
	}
}

// reachable and distance: from each node of the first set (forward), or, when only the second set is
// given, from each of its nodes against the edges (backward); rows ordered by (node_u, node_v).
Result Paths(const Graph &graph, const AlgorithmInfo &info, const AlgorithmRequest &request, bool with_distance) {
	RefuseAllPairs(graph, request);
	// Reachability ignores weights, so on a weighted graph it still takes the hop search and
	// accepts negative weights.
	bool weighted = with_distance && graph.Settings().weighted;
	if (weighted) {
		// Dijkstra settles a node when it is taken from the heap, and a negative edge could still
		// shorten that path later. All edges are checked, even those no start can reach.
		for (double w : graph.EdgeWeights()) {
			if (w < 0) {
				throw GraphError("sovra_graph_algorithm: distance over a weighted graph needs weights of zero or more, "
				                 "and an edge has the weight " + std::to_string(w) +
				                 "; declare the graph with weighted=False to count hops instead.");
			}
		}
	}
	// With only the second set given, searching from its nodes against the edges needs one search
	// per wanted end instead of one per node of the graph.
	bool backward = !request.first && request.second;
	const Csr &csr = backward ? graph.In() : graph.Out();
	// The set at the far end of the search. Backward means the first set is absent, so then all
	// nodes are kept.
	const auto &end_set = backward ? request.first : request.second;
	std::vector<char> keep = Members(graph, end_set);
	int64_t keep_count = 0;
	for (char member : keep) {
		keep_count += member ? 1 : 0;
	}
	std::vector<int32_t> starts = NodesOf(graph, backward ? request.second : request.first);
	struct Row {
		int32_t u, v;
		double d;
	};
	// One list per start, so threads working on different starts need no lock.
	std::vector<std::vector<Row>> per_start(starts.size());
	if (!weighted) {
		// Hop distances: 64 sources at a time, one bit per source (multi-source BFS), blocks on threads.
		size_t batches = (starts.size() + 63) / 64;
		int32_t n = graph.NodeCount();
		// The batch count is rounded up: 130 starts make 3 batches of 64, 64 and 2. ParallelBlocks
		// splits by batch, so two threads never share a start, and the three arrays below are
		// allocated once per block and cleared for each batch.
		ParallelBlocks(batches, [&](size_t begin, size_t end) {
			std::vector<uint64_t> seen(static_cast<size_t>(n)), frontier(static_cast<size_t>(n)),
			    next(static_cast<size_t>(n));
			for (size_t batch = begin; batch < end; batch++) {
				CheckInterrupt();
				std::fill(seen.begin(), seen.end(), 0);
				std::fill(frontier.begin(), frontier.end(), 0);
				size_t first = batch * 64, count = std::min<size_t>(64, starts.size() - first);
				// Adds one row for each source whose bit is set. The lowest bit is read and then
				// cleared: bits 1010 in binary give bit 1, then bit 3. `bits` must be non-zero for
				// __builtin_ctzll, which the loop condition ensures.
				auto record = [&](int32_t node, uint64_t bits, double level) {
					if (!keep[node]) {
						return;
					}
					while (bits) {
						int bit = __builtin_ctzll(bits);
						bits &= bits - 1;
						int32_t start = starts[first + bit];
						per_start[first + bit].push_back(backward ? Row {node, start, level} : Row {start, node, level});
					}
				};
				// Starts are distinct, so within a batch a node begins with one source bit at
				// most.
				for (size_t bit = 0; bit < count; bit++) {
					int32_t start = starts[first + bit];
					seen[start] |= uint64_t(1) << bit;
					frontier[start] |= uint64_t(1) << bit;
				}
				// Level 0 records the start itself, so a node is reachable from itself at distance
				// 0, provided the far-end set keeps it.
				for (int32_t node = 0; node < n; node++) {
					if (frontier[node]) {
						record(node, frontier[node], 0.0);
					}
				}
				for (double level = 1.0;; level += 1.0) {
					CheckInterrupt();
					bool any = false;
					std::fill(next.begin(), next.end(), 0);
					// One pass carries all 64 searches a step further, because the bits of each
					// frontier node are or-ed into its neighbours together.
					for (int32_t u = 0; u < n; u++) {
						uint64_t bits = frontier[u];
						if (!bits) {
							continue;
						}
						for (int64_t at = csr.Begin(u); at < csr.End(u); at++) {
							next[csr.targets[at]] |= bits;
						}
					}
					for (int32_t node = 0; node < n; node++) {
						// Bits already seen are masked out, leaving the sources that reach this
						// node for the first time. Each (source, node) pair is therefore recorded
						// once, at its smallest hop count, and cycles can't keep the loop going.
						uint64_t fresh = next[node] & ~seen[node];
						frontier[node] = fresh;
						if (fresh) {
							any = true;
							seen[node] |= fresh;
							record(node, fresh, level);
						}
					}
					if (!any) {
						break;
					}
				}
			}
		});
		ParallelBlocks(per_start.size(), [&](size_t begin, size_t end) {
			for (size_t start_idx = begin; start_idx < end; start_idx++) {
				if (start_idx % 256 == 0) {
					CheckInterrupt();
				}
				// The search wrote this list level by level. All its rows share one end, so the
				// sort orders them by the other one.
				auto &rows = per_start[start_idx];
				std::sort(rows.begin(), rows.end(),
				          [](const Row &a, const Row &b) { return a.u != b.u ? a.u < b.u : a.v < b.v; });
			}
		});
	} else {
		// One Dijkstra per start. Each block owns its `dist` and `reached` and reuses them from
		// start to start, as ShortestFrom expects.
		ParallelBlocks(starts.size(), [&](size_t begin, size_t end) {
			std::vector<double> dist(static_cast<size_t>(graph.NodeCount()), std::numeric_limits<double>::infinity());
			std::vector<int32_t> reached;
			for (size_t start_idx = begin; start_idx < end; start_idx++) {
				CheckInterrupt();
				int32_t start = starts[start_idx];
				// Targets are passed only when there is a far-end set; without one there is
				// nothing to stop early for.
				ShortestFrom(csr, start, weighted, dist, reached, end_set ? &keep : nullptr, keep_count);
				std::vector<int32_t> ends;
				for (int32_t node : reached) {
					// After an early stop `reached` can include nodes whose distance is not final.
					// The `keep` test drops them, since all kept nodes that were reached are
					// settled by then.
					if (keep[node] && dist[node] != std::numeric_limits<double>::infinity()) {
						ends.push_back(node);
					}
				}
				std::sort(ends.begin(), ends.end());
				auto &rows = per_start[start_idx];
				for (int32_t node : ends) {
					rows.push_back(backward ? Row {node, start, dist[node]} : Row {start, node, dist[node]});
				}
			}
		});
	}
	// Every row is copied twice more below (tens of millions on a large graph): the interrupt is
	// checked along the way.
	std::vector<Row> found;
	size_t total = 0;
	for (auto &rows : per_start) {
		total += rows.size();
	}
	found.reserve(total);
	for (size_t start_idx = 0; start_idx < per_start.size(); start_idx++) {
		if (start_idx % 1024 == 0) {
			CheckInterrupt();
		}
		auto &rows = per_start[start_idx];
		found.insert(found.end(), rows.begin(), rows.end());
		// Swapping with an empty vector releases the memory at once, where clear() would keep it,
		// so the copied lists don't pile up beside `found`.
		std::vector<Row>().swap(rows);
	}
	CheckInterrupt();
	// Going forward, the starts ascend and each list is sorted by its end, so the joined rows are
	// already in (u, v) order. Going backward they are grouped by v and need a sort of the whole.
	if (backward) {
		std::sort(found.begin(), found.end(),
		          [](const Row &a, const Row &b) { return a.u != b.u ? a.u < b.u : a.v < b.v; });
		CheckInterrupt();
	}
	Rows rows(info);
	for (size_t at = 0; at < found.size(); at++) {
		if (at % 65536 == 0) {
			CheckInterrupt();
		}
		const Row &row = found[at];
		rows.Int(0, row.u);
		rows.Int(1, row.v);
		if (with_distance) {
			rows.Real(2, row.d);
		}
	}
	return rows.Take();
}

// Component of every node, numbered from 1 in the order of each component's first node.
//
// Union-find in three steps: every node is joined with its first two neighbours, and the trees are flattened;
// the largest component so far is found in a sample of nodes; then only the nodes outside it join the rest of
// their neighbours. An edge is looked at from one end at least unless both its ends are in that component
// already, so the partition is that of every edge; on the usual graph (one giant component) most edges are
// never touched. Every parent is a smaller node than its child, so each root is the first node of its
// component.
std::vector<int64_t> Components(const Graph &graph, int64_t *count) {
	int32_t n = graph.NodeCount();
	std::vector<int32_t> parent(static_cast<size_t>(n));
	std::iota(parent.begin(), parent.end(), 0);
	int32_t *comp = parent.data();
	// Climbs from both ends at once until the roots meet or one can be hung under the other. With
	// comp = {0, 0, 2, 2}, link(1, 3) compares 0 and 2, finds that 2 is a root and sets comp[2] =
	// 0; node 3 follows at the next flatten. Only a root's entry is changed, and to a smaller
	// node, which keeps the rule that parents are smaller than their children.
	auto link = [comp](int32_t u, int32_t v) {
		int32_t a = comp[u], b = comp[v];
		while (a != b) {
			int32_t high = std::max(a, b), low = std::min(a, b);
			int32_t above = comp[high];
			if (above == low) {
				return;
			}
			if (above == high) {
				comp[high] = low;
				return;
			}
			a = comp[above];
			b = comp[low];
		}
	};
	// Shortens each path until a node points straight at its root. The sampling and the test
	// against `largest` below compare comp values directly, so they need this done first.
	auto flatten = [comp, n]() {
		for (int32_t node = 0; node < n; node++) {
			while (comp[node] != comp[comp[node]]) {
				comp[node] = comp[comp[node]];
			}
		}
	};
	const Csr &out = graph.Out();
	const Csr &in = graph.In();
	bool directed = graph.Directed();
	constexpr int64_t FIRST = 2;
	// Round 0 links each node's first out-neighbour and round 1 its second; nodes with shorter
	// lists are passed over.
	for (int64_t round = 0; round < FIRST; round++) {
		for (int32_t node = 0; node < n; node++) {
			int64_t at = out.Begin(node) + round;
			if (at < out.End(node)) {
				link(node, out.targets[at]);
			}
		}
		flatten();
	}
	CheckInterrupt();
	// No node has the number -1, so this value matches nothing until the sample has picked a root.
	int32_t largest = -1;
	if (n > 0) {
		// A fixed sample: the answer does not depend on it, only the work saved does.
		std::unordered_map<int32_t, int32_t> seen;
		uint64_t state = 0x9E3779B97F4A7C15ULL;
		int32_t most = 0;
		for (int sample = 0; sample < 1024; sample++) {
			state = state * 6364136223846793005ULL + 1442695040888963407ULL;
			// Uses the high bits of the state, as the low bits of such a multiply-and-add
			// generator repeat quickly; the remainder keeps the index below n.
			int32_t root = comp[static_cast<int32_t>((state >> 33) % static_cast<uint64_t>(n))];
			int32_t times = ++seen[root];
			if (times > most) {
				most = times;
				largest = root;
			}
		}
	}
	for (int32_t node = 0; node < n; node++) {
		if ((node & 65535) == 0) {
			CheckInterrupt();
		}
		if (comp[node] == largest) {
			continue;
		}
		// The first two entries were linked in the rounds above, so the walk starts after them.
		for (int64_t at = out.Begin(node) + FIRST; at < out.End(node); at++) {
			link(node, out.targets[at]);
		}
		// The rounds above followed out-edges only. An edge from a skipped node of the largest
		// component into this node shows up solely in this node's in-list, so leaving this loop
		// out could split a component of a directed graph.
		if (directed) {
			for (int64_t at = in.Begin(node); at < in.End(node); at++) {
				link(node, in.targets[at]);
			}
		}
	}
	// The links since the last flatten left longer paths, and the numbering below reads roots
	// directly.
	flatten();
	std::vector<int64_t> label(static_cast<size_t>(n), 0);
	int64_t next = 0;
	for (int32_t node = 0; node < n; node++) {
		// A root is smaller than the other nodes of its component, so it has its label before they
		// ask for it: comp = {0, 0, 2, 0, 2} gives labels 1, 1, 2, 1, 2.
		label[node] = comp[node] == node ? ++next : label[comp[node]];
	}
	*count = next;
	return label;
}

// An undirected graph is a forest exactly when its edges number its nodes less its components: a
// triangle has 3 edges against 3 - 1 = 2, so it has a cycle. A directed graph is peeled instead,
// taking away nodes without incoming edges until none is left to take. A graph without nodes
// counts as acyclic.
bool Acyclic(const Graph &graph) {
	int32_t n = graph.NodeCount();
	if (!graph.Directed()) {
		int64_t components = 0;
		Components(graph, &components);
		return graph.EdgeCount() == static_cast<int64_t>(n) - components;
	}
	const Csr &out = graph.Out();
	std::vector<int64_t> indegree(static_cast<size_t>(n), 0);
	// Counts each entry of the adjacency, repeats included, to match the peeling loop below, which
	// takes one off per entry.
	for (int32_t target : out.targets) {
		indegree[target]++;
	}
	std::vector<int32_t> ready;
	for (int32_t node = 0; node < n; node++) {
		if (indegree[node] == 0) {
			ready.push_back(node);
		}
	}
	int64_t done = 0;
	while (!ready.empty()) {
		int32_t u = ready.back();
		ready.pop_back();
		done++;
		for (int64_t at = out.Begin(u); at < out.End(u); at++) {
			if (--indegree[out.targets[at]] == 0) {
				ready.push_back(out.targets[at]);
			}
		}
	}
	// Nodes on a directed cycle, and those behind one, never get down to zero incoming edges, so
	// they are missing from `done`.
	return done == n;
}

// Largest finite hop distance: exact within the work limit, else bounds from a few sweeps.
std::pair<int64_t, int64_t> DiameterBounds(const Graph &graph, const AlgorithmRequest &request) {
	int32_t n = graph.NodeCount();
	if (n == 0) {
		return {0, 0};
	}
	const Csr &out = graph.Out();
	std::vector<double> dist(static_cast<size_t>(n), std::numeric_limits<double>::infinity());
	std::vector<int32_t> reached;
	// Returns the largest hop count from `start` over the out-edges and stores the node where it
	// is reached, or `start` itself if nothing else is. Nodes that can't be reached are ignored.
	// Ties go to the smallest node, so the next sweep starts from the same place on every run.
	auto eccentricity = [&](int32_t start, int32_t *farthest) {
		CheckInterrupt();
		ShortestFrom(out, start, false, dist, reached);
		int64_t ecc = 0;
		*farthest = start;
		for (int32_t node : reached) {
			if (static_cast<int64_t>(dist[node]) > ecc || (static_cast<int64_t>(dist[node]) == ecc && node < *farthest)) {
				ecc = static_cast<int64_t>(dist[node]);
				*farthest = node;
			}
		}
		return ecc;
	};
	// An estimate of one full search per node, worked out in doubles so that it can't overflow:
	// 1000 nodes and 5000 entries give 1000 * 6000 = 6,000,000.
	double work = static_cast<double>(n) * (static_cast<double>(n) + static_cast<double>(out.targets.size()));
	int32_t farthest = 0;
	if (work <= static_cast<double>(request.exact_diameter_work_limit)) {
		int64_t best = 0;
		for (int32_t node = 0; node < n; node++) {
			best = std::max(best, eccentricity(node, &farthest));
		}
		return {best, best};
	}
	// Lower bound: double sweeps from the first node of every component (at most 16 sweeps).
	int64_t components = 0;
	std::vector<int64_t> label = Components(graph, &components);
	// Labels run from 1 to `components`, hence the extra slot.
	std::vector<char> seen(static_cast<size_t>(components) + 1, 0);
	int64_t lower = 0, upper = 0;
	int sweeps = 0;
	for (int32_t node = 0; node < n; node++) {
		if (seen[label[node]]) {
			continue;
		}
		// This is the component's first node. Its sweep runs for each component, since the upper
		// bound needs all of them; the limit of 16 below applies to the second sweep, the one from
		// the farthest node.
		seen[label[node]] = 1;
		int64_t ecc = eccentricity(node, &farthest);
		lower = std::max(lower, ecc);
		// Undirected: every distance in the component is at most twice this eccentricity.
		upper = std::max(upper, graph.Directed() ? static_cast<int64_t>(n) - 1 : 2 * ecc);
		if (sweeps++ < 16) {
			lower = std::max(lower, eccentricity(farthest, &farthest));
		}
	}
	// A shortest path visits no node twice, so it has at most n - 1 hops. For a path of 5 nodes
	// swept from its end the eccentricity is 4, the doubled bound 8 is cut to 4, and both bounds
	// meet.
	upper = std::min<int64_t>(std::max(upper, lower), static_cast<int64_t>(n) - 1);
	return {lower, upper};
}

// Triangles of the simple undirected view, each once as a < b < c in node order. Each is found from its
// first corner in the order of Forward(): the neighbours later than a node are marked, then those of
// each of them looked up in the marks, so a hub's long list is walked from few nodes only.
template <class FN>
void ForTriangles(const Graph &graph, FN &&fn) {
	const Csr &forward = graph.Forward();
	int32_t n = graph.NodeCount();
	std::vector<char> mark(static_cast<size_t>(n), 0);
	const int32_t *targets = forward.targets.data();
	for (int32_t a = 0; a < n; a++) {
		if ((a & 1023) == 0) {
			CheckInterrupt();
		}
		int64_t begin = forward.Begin(a), end = forward.End(a);
		// A first corner needs two later neighbours to close a triangle.
		if (end - begin < 2) {
			continue;
		}
		for (int64_t at = begin; at < end; at++) {
			mark[targets[at]] = 1;
		}
		for (int64_t ab = begin; ab < end; ab++) {
			int32_t b = targets[ab];
			for (int64_t bc = forward.Begin(b); bc < forward.End(b); bc++) {
				int32_t c = targets[bc];
				if (mark[c]) {
					int32_t low = std::min({a, b, c}), high = std::max({a, b, c});
					// The corners come in the order of Forward(), so they are sorted by number
					// here. Xor-ing all three with the lowest and the highest cancels those two
					// and leaves the middle one: 2, 7, 5 gives 5.
					fn(low, a ^ b ^ c ^ low ^ high, high);
				}
			}
		}
		// Only the marks set for this node are cleared, so the cost follows the length of its list
		// and not the size of the graph. The next node relies on finding all marks at zero.
		for (int64_t at = begin; at < end; at++) {
			mark[targets[at]] = 0;
		}
	}
}

// Each triangle counts once at each of its three corners, so the values add up to three times the
// result of NumTriangles.
std::vector<int64_t> TrianglesPerNode(const Graph &graph) {
	std::vector<int64_t> count(static_cast<size_t>(graph.NodeCount()), 0);
	ForTriangles(graph, [&](int32_t a, int32_t b, int32_t c) {
		count[a]++;
		count[b]++;
		count[c]++;
	});
	return count;
}

// The share of a node's neighbour pairs that are themselves joined: with 3 neighbours and 1
// triangle it is 2 * 1 / (3 * 2) = 0.33. Nodes with fewer than two neighbours have no pair and
// keep 0.
std::vector<double> Clustering(const Graph &graph) {
	std::vector<int64_t> triangles = TrianglesPerNode(graph);
	const Csr &adj = graph.Undirected();
	std::vector<double> coefficient(static_cast<size_t>(graph.NodeCount()), 0.0);
	for (int32_t node = 0; node < graph.NodeCount(); node++) {
		int64_t d = 0;
		for (int64_t at = adj.Begin(node); at < adj.End(node); at++) {
			// A loop from the node to itself is no neighbour for this purpose and would make the
			// coefficient too small.
			d += adj.targets[at] != node ? 1 : 0;
		}
		if (d >= 2) {
			// The product is formed in doubles, so a hub's degree squared can't overflow.
			coefficient[node] = 2.0 * static_cast<double>(triangles[node]) / (static_cast<double>(d) * (d - 1));
		}
	}
	return coefficient;
}

// Finds the pairs by walking two steps, from u over a shared neighbour w to v, so pairs with
// nothing in common cost nothing. Each unordered pair appears from both ends when the sets allow
// it, and a node is not paired with itself. A hub is costly as w, because its whole list is walked
// again for each of its neighbours.
Result CommonNeighbours(const Graph &graph, const AlgorithmInfo &info, const AlgorithmRequest &request) {
	RefuseAllPairs(graph, request);
	const Csr &adj = graph.Undirected();
	std::vector<char> keep = Members(graph, request.second);
	Rows rows(info);
	std::vector<std::pair<int32_t, int32_t>> found;  // (v, w) per u
	for (int32_t u : NodesOf(graph, request.first)) {
		CheckInterrupt();
		found.clear();
		for (int64_t uw = adj.Begin(u); uw < adj.End(u); uw++) {
			int32_t w = adj.targets[uw];
			for (int64_t wv = adj.Begin(w); wv < adj.End(w); wv++) {
				int32_t v = adj.targets[wv];
				if (v != u && keep[v]) {
					found.emplace_back(v, w);
				}
			}
		}
		// Sorting by (v, w) gives the rows of this u their final order; u itself already ascends.
		std::sort(found.begin(), found.end());
		for (auto &pair : found) {
			rows.Int(0, u);
			rows.Int(1, pair.first);
			rows.Int(2, pair.second);
		}
	}
	return rows.Take();
}

} // namespace

// Whether `a` and `b` are in one weakly connected component of `graph`: a search from each end in turn, one
// node at a time from the side that has seen fewer, until they meet or one side has seen its whole component
// (when an edge taken out split a component, usually the small piece).
static bool Joined(const Graph &graph, int32_t a, int32_t b) {
	int32_t n = graph.NodeCount();
	// An end outside the graph counts as not joined, which makes FollowAnswer give up on the old
	// answer when such an edge was taken out.
	if (a < 0 || b < 0 || a >= n || b >= n) {
		return false;
	}
	if (a == b) {
		return true;
	}
	const Csr &out = graph.Out();
	const Csr &in = graph.In();
	bool directed = graph.Directed();
	// side[node]: 0 unseen, 1 seen from a, 2 seen from b; the nodes seen are kept to clear nothing else.
	std::unordered_map<int32_t, uint8_t> side;
	std::vector<int32_t> queue[2] = {{a}, {b}};
	size_t next[2] = {0, 0};
	side[a] = 1;
	side[b] = 2;
	// The loop ends when either side has no node left to expand. That side has then seen its whole
	// component without meeting the other, so the two ends are apart.
	while (next[0] < queue[0].size() && next[1] < queue[1].size()) {
		int which = queue[0].size() <= queue[1].size() ? 0 : 1;
		int32_t node = queue[which][next[which]++];
		// Weak connection ignores direction, so a directed graph is walked along its in-edges as
		// well.
		for (const Csr *csr : {&out, directed ? &in : nullptr}) {
			if (!csr) {
				continue;
			}
			for (int64_t at = csr->Begin(node); at < csr->End(node); at++) {
				int32_t to = csr->targets[static_cast<size_t>(at)];
				// emplace leaves an existing entry alone. A node already marked by the other side
				// means the searches have met; one marked by the same side is simply passed over.
				auto found = side.emplace(to, static_cast<uint8_t>(which + 1));
				if (found.second) {
					queue[which].push_back(to);
				} else if (found.first->second != which + 1) {
					return true;
				}
			}
		}
	}
	return false;
}

// `graph` is the graph after the changes, and `answer` the one from before, in which each node has
// its row. On false the caller has to compute the answer again, and must not use `answer` or
// `changed`, as some values may have been written by then.
bool FollowAnswer(const Graph &graph, const std::string &algorithm, const std::vector<Graph::EdgeChange> &changes,
                  Result &answer, std::vector<int32_t> *changed) {
	int32_t n = graph.NodeCount();
	if (changed) {
		changed->clear();
	}
	// This also catches a changed number of nodes. It matters for degree centrality, whose scale
	// depends on that number, so that all its values would change and not just those at the
	// changed edges.
	if (answer.columns.size() != 2 || answer.RowCount() != static_cast<size_t>(n)) {
		return false;
	}
	for (int32_t row = 0; row < n; row++) {
		if (answer.columns[0].ints[static_cast<size_t>(row)] != row) {
			return false;  // not one row per node in node order
		}
	}
	const AlgorithmInfo *info = FindAlgorithm(algorithm);
	if (!info) {
		return false;
	}
	if (info->node_value) {
		// Only the ends of the changed edges have other values: each computed again as the whole answer
		// computes it.
		ResultColumn &values = answer.columns[1];
		for (auto &change : changes) {
			for (int32_t node : {change.src, change.dst}) {
				if (node < 0 || node >= n) {
					return false;
				}
				size_t row = static_cast<size_t>(node);
				if (changed) {
					// Lists each end of a changed edge, whether or not its value came out
					// different. The components branch below lists only rows whose label really
					// changed.
					changed->push_back(node);
				}
				double value = info->node_value(graph, node);
				if (values.kind == ColumnKind::FLOAT) {
					values.reals[row] = value;
				} else {
					values.ints[row] = static_cast<int64_t>(value);
				}
			}
		}
		if (changed) {
			// A node may be an end of several changed edges; sorting first lets std::unique drop
			// the repeats.
			std::sort(changed->begin(), changed->end());
			changed->erase(std::unique(changed->begin(), changed->end()), changed->end());
		}
		return true;
	}
	if (!info->joins_components) {
		return false;
	}
	// An edge taken out whose ends are still joined in the changed graph splits nothing: the components are
	// those of the graph before with the added edges. Where the ends came apart, not followed (the answer is
	// computed again).
	for (auto &change : changes) {
		if (change.count < 0 && !Joined(graph, change.src, change.dst)) {
			return false;
		}
	}
	// Components only join when edges come: the labels of the components an added edge joins become the
	// smallest of them (the label of the component whose first node comes first), and the labels after
	// each label that went close up.
	std::vector<int64_t> &label = answer.columns[1].ints;
	std::map<int64_t, int64_t> root;  // label -> the label it joined (union-find over the labels met)
	// A label missing from `root` stands for itself, so the map holds just the labels that the
	// changes touch.
	auto find = [&](int64_t at) {
		while (true) {
			auto found = root.find(at);
			if (found == root.end() || found->second == at) {
				return at;
			}
			at = found->second;
		}
	};
	for (auto &change : changes) {
		// Edges taken out have passed the check above and change no label, so only added ones are
		// joined here.
		if (change.count <= 0 || change.src < 0 || change.dst < 0 || change.src >= n || change.dst >= n) {
			continue;
		}
		int64_t a = find(label[static_cast<size_t>(change.src)]), b = find(label[static_cast<size_t>(change.dst)]);
		if (a != b) {
			// The larger label always points to the smaller, so links run downwards and `find`
			// comes to an end.
			root[std::max(a, b)] = std::min(a, b);
			root.emplace(std::min(a, b), std::min(a, b));
		}
	}
	// std::map iterates in key order, so `gone` is ascending, as the binary search below needs.
	std::vector<int64_t> gone;
	for (auto &entry : root) {
		if (find(entry.first) != entry.first) {
			gone.push_back(entry.first);
		}
	}
	if (gone.empty()) {
		return true;
	}
	std::map<int64_t, int64_t> joined;
	for (int64_t was : gone) {
		joined[was] = find(was);
	}
	for (size_t row = 0; row < label.size(); row++) {
		int64_t &value = label[row];
		auto found = joined.find(value);
		int64_t kept = found == joined.end() ? value : found->second;
		// Labels count from 1 in the order of first nodes: one less for each label before it that went.
		int64_t now = kept - (std::lower_bound(gone.begin(), gone.end(), kept) - gone.begin());
		if (changed && now != value) {
			// Rows are visited in order, so this list is ascending and free of repeats without a
			// sort.
			changed->push_back(static_cast<int32_t>(row));
		}
		value = now;
	}
	return true;
}

namespace {

// The rows of each algorithm, one function per entry of Algorithms() (its `run`).

Result OneInteger(const AlgorithmInfo &info, int64_t value) {
	// For answers of one row and one column; the boolean answers also come through here, as 0 or
	// 1.
	Rows rows(info);
	rows.Int(0, value);
	return rows.Take();
}

double Param(const AlgorithmRequest &request, const char *key, double fallback) {
	auto found = request.params.find(key);
	return found == request.params.end() ? fallback : found->second;
}

// A parameter that must be a whole number of at most `limit` in size.
int64_t WholeParam(const AlgorithmInfo &info, const AlgorithmRequest &request, const char *key, double fallback,
                   double limit = 1e18) {
	// The limit stays below the largest int64_t, about 9.2e18, so the cast is well defined. NaN
	// fails the first test because it differs from itself, and infinity fails the second.
	double value = Param(request, key, fallback);
	if (value != std::floor(value) || std::fabs(value) > limit) {
		throw GraphError("sovra_graph_algorithm: " + std::string(info.name) + "(" + key + "=...) must be a whole number.");
	}
	return static_cast<int64_t>(value);
}

Result NumNodes(const Graph &graph, const AlgorithmInfo &info, const AlgorithmRequest &) {
	return OneInteger(info, graph.NodeCount());
}

Result NumEdges(const Graph &graph, const AlgorithmInfo &info, const AlgorithmRequest &) {
	return OneInteger(info, graph.EdgeCount());
}

Result NumTriangles(const Graph &graph, const AlgorithmInfo &info, const AlgorithmRequest &) {
	int64_t value = 0;
	ForTriangles(graph, [&](int32_t, int32_t, int32_t) { value++; });
	return OneInteger(info, value);
}

Result Neighbor(const Graph &graph, const AlgorithmInfo &info, const AlgorithmRequest &request) {
	return Neighbours(graph, info, request, graph.Undirected());
}

// An undirected graph has no separate directions, so the in- and out-neighbours are then the same
// as all neighbours.
Result OutNeighbor(const Graph &graph, const AlgorithmInfo &info, const AlgorithmRequest &request) {
	return Neighbours(graph, info, request, graph.Directed() ? graph.Out() : graph.Undirected());
}

Result InNeighbor(const Graph &graph, const AlgorithmInfo &info, const AlgorithmRequest &request) {
	return Neighbours(graph, info, request, graph.Directed() ? graph.In() : graph.Undirected());
}

// In a directed graph both lists count: 2 outgoing and 3 incoming entries give 5.
int64_t AllDegree(const Graph &graph, int32_t node) {
	return graph.Directed() ? Degree(graph.Out(), node) + Degree(graph.In(), node) : Degree(graph.Out(), node);
}

// The node values of the degree answers (AlgorithmInfo::node_value).
double DegreeValue(const Graph &graph, int32_t node) {
	return static_cast<double>(AllDegree(graph, node));
}

// The degree divided by the number of other nodes; a graph of one node gets 0 instead of a
// division by zero. As a directed node counts both directions, the value can pass 1: in a graph of
// 5 nodes, 4 out and 4 in give 8 / 4 = 2.
double DegreeCentralityValue(const Graph &graph, int32_t node) {
	double scale = graph.NodeCount() > 1 ? 1.0 / (graph.NodeCount() - 1) : 0.0;
	return static_cast<double>(AllDegree(graph, node)) * scale;
}

double InDegreeValue(const Graph &graph, int32_t node) {
	return static_cast<double>(Degree(graph.In(), node));
}

double OutDegreeValue(const Graph &graph, int32_t node) {
	return static_cast<double>(Degree(graph.Out(), node));
}

double WeightedDegreeValue(const Graph &graph, int32_t node) {
	return graph.Directed() ? WeightSum(graph.Out(), node) + WeightSum(graph.In(), node) : WeightSum(graph.Out(), node);
}

double WeightedInDegreeValue(const Graph &graph, int32_t node) {
	return WeightSum(graph.In(), node);
}

double WeightedOutDegreeValue(const Graph &graph, int32_t node) {
	return WeightSum(graph.Out(), node);
}

// One row per node (of the node set) with the algorithm's node value.
Result NodeValueOf(const Graph &graph, const AlgorithmInfo &info, const AlgorithmRequest &request) {
	// The kind declared in the table decides where the value is stored. node_value returns a
	// double for all of them, and counts are turned back into integers here.
	if (info.columns[1].second == ColumnKind::FLOAT) {
		return NodeValues(graph, info, request,
		                  [&](Rows &rows, int32_t node) { rows.Real(1, info.node_value(graph, node)); });
	}
	return NodeValues(graph, info, request, [&](Rows &rows, int32_t node) {
		rows.Int(1, static_cast<int64_t>(info.node_value(graph, node)));
	});
}

Result Reachable(const Graph &graph, const AlgorithmInfo &info, const AlgorithmRequest &request) {
	return Paths(graph, info, request, false);
}

Result Distance(const Graph &graph, const AlgorithmInfo &info, const AlgorithmRequest &request) {
	return Paths(graph, info, request, true);
}

// The components are those of the whole graph even when a node set is given, so a node's id
// doesn't depend on which nodes were asked for.
Result WeakComponents(const Graph &graph, const AlgorithmInfo &info, const AlgorithmRequest &request) {
	int64_t count = 0;
	std::vector<int64_t> label = Components(graph, &count);
	return NodeValues(graph, info, request, [&](Rows &rows, int32_t node) { rows.Int(1, label[node]); });
}

Result IsConnected(const Graph &graph, const AlgorithmInfo &info, const AlgorithmRequest &) {
	int64_t count = 0;
	Components(graph, &count);
	// A graph without nodes has 0 components and so is not connected.
	return OneInteger(info, count == 1 ? 1 : 0);
}

Result IsAcyclic(const Graph &graph, const AlgorithmInfo &info, const AlgorithmRequest &) {
	return OneInteger(info, Acyclic(graph) ? 1 : 0);
}

// Does the full work of DiameterBounds and returns the lower half; MaxBound repeats that work for
// the upper half. The two values are equal when the graph is within the exact limit.
Result MinBound(const Graph &graph, const AlgorithmInfo &info, const AlgorithmRequest &request) {
	return OneInteger(info, DiameterBounds(graph, request).first);
}

Result MaxBound(const Graph &graph, const AlgorithmInfo &info, const AlgorithmRequest &request) {
	return OneInteger(info, DiameterBounds(graph, request).second);
}

Result Triangles(const Graph &graph, const AlgorithmInfo &info, bool every_order) {
	std::vector<std::array<int32_t, 3>> found;
	ForTriangles(graph, [&](int32_t a, int32_t b, int32_t c) {
		std::array<int32_t, 3> t = {a, b, c};
		if (!every_order) {
			found.push_back(t);
			return;
		}
		// std::next_permutation runs through all orders only when it starts from the sorted one,
		// and ForTriangles hands over a < b < c. A triangle thus gives 6 rows here, and 1 when
		// every_order is false.
		do {
			found.push_back(t);
		} while (std::next_permutation(t.begin(), t.end()));
	});
	// Triangles are found in the order of Forward(), not by node number, so the rows are sorted
	// here.
	std::sort(found.begin(), found.end());
	Rows rows(info);
	for (auto &t : found) {
		for (size_t column = 0; column < 3; column++) {
			rows.Int(column, t[column]);
		}
	}
	return rows.Take();
}

Result Triangle(const Graph &graph, const AlgorithmInfo &info, const AlgorithmRequest &) {
	return Triangles(graph, info, true);
}

Result UniqueTriangle(const Graph &graph, const AlgorithmInfo &info, const AlgorithmRequest &) {
	return Triangles(graph, info, false);
}

Result TriangleCount(const Graph &graph, const AlgorithmInfo &info, const AlgorithmRequest &request) {
	std::vector<int64_t> count = TrianglesPerNode(graph);
	return NodeValues(graph, info, request, [&](Rows &rows, int32_t node) { rows.Int(1, count[node]); });
}

Result LocalClustering(const Graph &graph, const AlgorithmInfo &info, const AlgorithmRequest &request) {
	std::vector<double> coefficient = Clustering(graph);
	return NodeValues(graph, info, request, [&](Rows &rows, int32_t node) { rows.Real(1, coefficient[node]); });
}

Result AverageClustering(const Graph &graph, const AlgorithmInfo &info, const AlgorithmRequest &) {
	std::vector<double> coefficient = Clustering(graph);
	double sum = 0.0;
	for (double c : coefficient) {
		sum += c;
	}
	Rows rows(info);
	// The mean is over all nodes, including those with fewer than two neighbours, which count as
	// 0. A graph without nodes gives 0 instead of 0 / 0.
	rows.Real(0, coefficient.empty() ? 0.0 : sum / static_cast<double>(coefficient.size()));
	return rows.Take();
}

Result Betweenness(const Graph &graph, const AlgorithmInfo &info, const AlgorithmRequest &request) {
	double pivots = Param(request, "num_pivots", 100);
	// Checked before the cast, since turning NaN or a value too large for int64_t into an integer
	// is undefined.
	if (pivots != std::floor(pivots) || pivots > 1e9) {
		throw GraphError("sovra_graph_algorithm: betweenness_centrality(num_pivots=...) must be a whole number.");
	}
	std::vector<double> score = BetweennessCentrality(graph, static_cast<int64_t>(pivots));
	return NodeValues(graph, info, request, [&](Rows &rows, int32_t node) { rows.Real(1, score[node]); });
}

// max_iter of pagerank and eigenvector_centrality.
int64_t MaxIterations(const AlgorithmInfo &info, const AlgorithmRequest &request) {
	double max_iter = Param(request, "max_iter", 200);
	if (max_iter != std::floor(max_iter) || max_iter > 1e9) {
		throw GraphError("sovra_graph_algorithm: " + std::string(info.name) +
		                 "(max_iter=...) must be a whole number of at most 1e9.");
	}
	return static_cast<int64_t>(max_iter);
}

Result PageRankOf(const Graph &graph, const AlgorithmInfo &info, const AlgorithmRequest &request) {
	double tolerance = Param(request, "tolerance", 1e-06);
	int64_t max_iter = MaxIterations(info, request);
	std::vector<double> score = PageRank(graph, Param(request, "damping_factor", 0.85), tolerance, max_iter);
	return NodeValues(graph, info, request, [&](Rows &rows, int32_t node) { rows.Real(1, score[node]); });
}

Result Eigenvector(const Graph &graph, const AlgorithmInfo &info, const AlgorithmRequest &request) {
	double tolerance = Param(request, "tolerance", 1e-06);
	int64_t max_iter = MaxIterations(info, request);
	std::vector<double> score = EigenvectorCentrality(graph, tolerance, max_iter);
	return NodeValues(graph, info, request, [&](Rows &rows, int32_t node) { rows.Real(1, score[node]); });
}

// `label` needs an entry for each node of the graph, as NodeValues indexes it by node number.
Result Labels(const Graph &graph, const AlgorithmInfo &info, const AlgorithmRequest &request,
              const std::vector<int64_t> &label) {
	return NodeValues(graph, info, request, [&](Rows &rows, int32_t node) { rows.Int(1, label[node]); });
}

Result LabelPropagationOf(const Graph &graph, const AlgorithmInfo &info, const AlgorithmRequest &request) {
	LabelPropagationParams p;
	p.max_sweeps = WholeParam(info, request, "max_sweeps", 10);
	p.sweep_tolerance = Param(request, "sweep_tolerance", 0.0001);
	// A negative seed is accepted and wraps round in the cast: -1 becomes the largest uint64_t.
	p.seed = static_cast<uint64_t>(WholeParam(info, request, "randomization_seed", 8675309));
	return Labels(graph, info, request, LabelPropagation(graph, p));
}

Result LouvainOf(const Graph &graph, const AlgorithmInfo &info, const AlgorithmRequest &request) {
	LouvainParams p;
	p.max_levels = WholeParam(info, request, "max_levels", 1);
	p.max_sweeps = WholeParam(info, request, "max_sweeps", 10);
	p.level_tolerance = Param(request, "level_tolerance", 0.01);
	p.sweep_tolerance = Param(request, "sweep_tolerance", 0.0001);
	p.seed = static_cast<uint64_t>(WholeParam(info, request, "randomization_seed", 8675309));
	return Labels(graph, info, request, Louvain(graph, p));
}

Result InfomapOf(const Graph &graph, const AlgorithmInfo &info, const AlgorithmRequest &request) {
	InfomapParams p;
	p.max_levels = WholeParam(info, request, "max_levels", 1);
	p.max_sweeps = WholeParam(info, request, "max_sweeps", 10);
	p.level_tolerance = Param(request, "level_tolerance", 0.01);
	p.sweep_tolerance = Param(request, "sweep_tolerance", 0.0001);
	p.teleportation_rate = Param(request, "teleportation_rate", 0.15);
	p.visit_rate_tolerance = Param(request, "visit_rate_tolerance", 1e-15);
	p.seed = static_cast<uint64_t>(WholeParam(info, request, "randomization_seed", 8675309));
	return Labels(graph, info, request, Infomap(graph, p));
}

Result LeidenOf(const Graph &graph, const AlgorithmInfo &info, const AlgorithmRequest &request) {
	LeidenParams p;
	p.resolution = Param(request, "resolution", 1.0);
	// The default here is 100 levels, whereas LouvainOf and InfomapOf stop after 1 unless told
	// otherwise.
	p.max_levels = WholeParam(info, request, "max_levels", 100);
	return Labels(graph, info, request, Leiden(graph, p));
}

constexpr ColumnKind N = ColumnKind::NODE;
constexpr ColumnKind I = ColumnKind::INTEGER;
constexpr ColumnKind F = ColumnKind::FLOAT;
constexpr ColumnKind B = ColumnKind::BOOLEAN;

} // namespace

// The entry is handed to its own `run`, which takes the column layout from it and, in NodeValueOf,
// the node_value function.
Result RunAlgorithm(const Graph &graph, const AlgorithmRequest &request) {
	const AlgorithmInfo *info = FindAlgorithm(request.algorithm);
	if (!info) {
		throw GraphError("sovra_graph_algorithm: there is no graph algorithm named \"" + request.algorithm + "\".");
	}
	if (!info->run) {
		throw GraphError("sovra_graph_algorithm: the graph algorithm \"" + request.algorithm +
		                 "\" is not available in this version of the extension.");
	}
	return info->run(graph, *info, request);
}

// Fields in order: name, columns, accepted node sets, `run`, node_value, joins_components. The
// last two are what FollowAnswer can work with; entries without them are computed again after a
// change. An entry that runs NodeValueOf must have a node_value, which may depend only on the
// node's own edges and the node count, because FollowAnswer recomputes just the ends of changed
// edges. Reordering an entry's columns means changing the column numbers in its `run` too.
const std::vector<AlgorithmInfo> &Algorithms() {
	static const std::vector<AlgorithmInfo> algorithms = {
	    {"num_nodes", {{"count", I}}, NodeSetShape::NONE, NumNodes},
	    {"num_edges", {{"count", I}}, NodeSetShape::NONE, NumEdges},
	    {"degree", {{"node", N}, {"node_degree", I}}, NodeSetShape::OF, NodeValueOf, DegreeValue},
	    {"indegree", {{"node", N}, {"node_indegree", I}}, NodeSetShape::OF, NodeValueOf, InDegreeValue},
	    {"outdegree", {{"node", N}, {"node_outdegree", I}}, NodeSetShape::OF, NodeValueOf, OutDegreeValue},
	    {"weighted_degree", {{"node", N}, {"node_weighted_degree", F}}, NodeSetShape::OF, NodeValueOf, WeightedDegreeValue},
	    {"weighted_indegree", {{"node", N}, {"node_weighted_indegree", F}}, NodeSetShape::OF, NodeValueOf, WeightedInDegreeValue},
	    {"weighted_outdegree", {{"node", N}, {"node_weighted_outdegree", F}}, NodeSetShape::OF, NodeValueOf, WeightedOutDegreeValue},
	    {"degree_centrality", {{"node", N}, {"centrality", F}}, NodeSetShape::OF, NodeValueOf, DegreeCentralityValue},
	    {"pagerank", {{"node", N}, {"score", F}}, NodeSetShape::NONE, PageRankOf},
	    {"eigenvector_centrality", {{"node", N}, {"centrality", F}}, NodeSetShape::NONE, Eigenvector},
	    {"betweenness_centrality", {{"node", N}, {"centrality", F}}, NodeSetShape::NONE, Betweenness},
	    {"reachable", {{"node_u", N}, {"node_v", N}}, NodeSetShape::PAIR, Reachable},
	    {"distance", {{"node_u", N}, {"node_v", N}, {"score", F}}, NodeSetShape::PAIR, Distance},
	    {"weakly_connected_component", {{"node", N}, {"component_id", I}}, NodeSetShape::OF, WeakComponents, nullptr, true},
	    {"min_bound", {{"value", I}}, NodeSetShape::NONE, MinBound},
	    {"max_bound", {{"value", I}}, NodeSetShape::NONE, MaxBound},
	    {"is_connected", {{"connected", B}}, NodeSetShape::NONE, IsConnected},
	    {"is_acyclic", {{"acyclic", B}}, NodeSetShape::NONE, IsAcyclic},
	    {"jaccard_similarity", {{"node_u", N}, {"node_v", N}, {"score", F}}, NodeSetShape::PAIR, JaccardSimilarity},
	    {"cosine_similarity", {{"node_u", N}, {"node_v", N}, {"score", F}}, NodeSetShape::PAIR, CosineSimilarity},
	    {"adamic_adar", {{"node_u", N}, {"node_v", N}, {"score", F}}, NodeSetShape::PAIR, AdamicAdar},
	    {"preferential_attachment", {{"node_u", N}, {"node_v", N}, {"score", F}}, NodeSetShape::PAIR, PreferentialAttachmentOf},
	    {"infomap", {{"node", N}, {"community_label", I}}, NodeSetShape::NONE, InfomapOf},
	    {"louvain", {{"node", N}, {"community_label", I}}, NodeSetShape::NONE, LouvainOf},
	    {"label_propagation", {{"node", N}, {"community_label", I}}, NodeSetShape::NONE, LabelPropagationOf},
	    {"leiden", {{"node", N}, {"community_label", I}}, NodeSetShape::OF, LeidenOf},
	    {"local_clustering_coefficient", {{"node", N}, {"coefficient", F}}, NodeSetShape::OF, LocalClustering},
	    {"average_clustering_coefficient", {{"coefficient", F}}, NodeSetShape::NONE, AverageClustering},
	    {"neighbor", {{"node", N}, {"neighbor_node", N}}, NodeSetShape::OF, Neighbor},
	    {"inneighbor", {{"node", N}, {"inneighbor_node", N}}, NodeSetShape::OF, InNeighbor},
	    {"outneighbor", {{"node", N}, {"outneighbor_node", N}}, NodeSetShape::OF, OutNeighbor},
	    {"common_neighbor", {{"node_u", N}, {"node_v", N}, {"common_neighbor_node", N}}, NodeSetShape::PAIR, CommonNeighbours},
	    {"triangle", {{"node_a", N}, {"node_b", N}, {"node_c", N}}, NodeSetShape::NONE, Triangle},
	    {"unique_triangle", {{"node_a", N}, {"node_b", N}, {"node_c", N}}, NodeSetShape::NONE, UniqueTriangle},
	    {"num_triangles", {{"count", I}}, NodeSetShape::NONE, NumTriangles},
	    {"triangle_count", {{"node", N}, {"triangle_count", I}}, NodeSetShape::OF, TriangleCount},
	};
	return algorithms;
}

} // namespace graph
} // namespace sovra
