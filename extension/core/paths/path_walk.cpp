/*
 * Searches a directed graph for walks within hop bounds, or for paths whose edge labels match a
 * pattern. Keys, labels and fields become dense ids, and Finish sorts and numbers the edges before
 * a search. Pattern text is parsed to a tree, then turned into an NFA and a DFA, and the search
 * moves over pairs of node and DFA state. WALK uses a breadth-first tree; the other restrictors
 * use depth-first backtracking under a growing length limit. A query's sources share one meter and
 * one sink, so steps and emitted paths are capped for the whole query.
 */
#include "path_walk.hpp"

#include "sql_text.hpp"

#include <algorithm>
#include <map>
#include <set>
#include <unordered_set>

namespace sovra {

// ---------------------------------------------------------------------------
// PathGraph

int32_t PathGraph::Node(const std::string &key) {
	// Returns the key's id, adding the node when it is new. Ids run from 0 in order of first use
	// and index both names_ and out_, so the two have to grow together. A new node has no edges,
	// which is why finished_ can stay as it is.
	auto found = node_ids_.find(key);
	if (found != node_ids_.end()) {
		return found->second;
	}
	auto id = static_cast<int32_t>(names_.size());
	names_.push_back(key);
	node_ids_.emplace(key, id);
	out_.emplace_back();
	return id;
}

// Looks a key up without adding it; -1 means the graph does not have it.
int32_t PathGraph::FindNode(const std::string &key) const {
	auto found = node_ids_.find(key);
	return found == node_ids_.end() ? -1 : found->second;
}

int32_t PathGraph::Label(const std::string &label) {
	auto found = label_ids_.find(label);
	if (found != label_ids_.end()) {
		return found->second;
	}
	auto id = static_cast<int32_t>(labels_.size());
	labels_.push_back(label);
	label_ids_.emplace(label, id);
	return id;
}

int32_t PathGraph::FindLabel(const std::string &label) const {
	auto found = label_ids_.find(label);
	return found == label_ids_.end() ? -1 : found->second;
}

// Adds both end nodes as needed. A missing label or field is stored as -1. The edge has no usable
// id until Finish gives it one, so finished_ is cleared.
void PathGraph::AddEdge(const std::string &src, const std::string &dst, const std::optional<std::string> &label,
                        const std::optional<std::string> &field) {
	int32_t s = Node(src);
	int32_t d = Node(dst);
	int32_t l = label ? Label(*label) : -1;
	int32_t f = -1;
	if (field) {
		auto found = field_ids_.find(*field);
		if (found == field_ids_.end()) {
			f = static_cast<int32_t>(fields_.size());
			fields_.push_back(*field);
			field_ids_.emplace(*field, f);
		} else {
			f = found->second;
		}
	}
	out_[s].push_back(Edge {d, l, -1, f});
	finished_ = false;
}

// Puts the edges in a fixed order, drops duplicates and numbers the rest 0 to edge_count_ - 1
// across all nodes. It does nothing when no edge was added since the last run; otherwise edges may
// get new ids, so ids must not be kept across AddEdge.
void PathGraph::Finish() {
	if (finished_) {
		return;
	}
	edge_count_ = 0;
	for (auto &edges : out_) {
		// The sort brings equal edges together, which std::unique needs. Two edges between the
		// same nodes with different labels or fields both stay.
		std::sort(edges.begin(), edges.end(), [](const Edge &a, const Edge &b) {
			return a.dst != b.dst ? a.dst < b.dst : a.label != b.label ? a.label < b.label : a.field < b.field;
		});
		edges.erase(std::unique(edges.begin(), edges.end(),
		                        [](const Edge &a, const Edge &b) {
			                        return a.dst == b.dst && a.label == b.label && a.field == b.field;
		                        }),
		            edges.end());
		for (auto &edge : edges) {
			edge.id = edge_count_++;
		}
	}
	finished_ = true;
}

namespace {

// Counts the work of a search and the memory of its kept paths, and throws once a cap is passed.
// It holds the limits by reference, so they have to outlive it.
class WorkMeter {
public:
	explicit WorkMeter(const WalkLimits &limits) : limits_(limits) {
	}
	void Step() {
		// Exactly max_work steps are allowed; the next one throws. Steps are not reset by Release,
		// so they add up over the sources of a query.
		if (++steps_ > limits_.max_work) {
			throw PathWalkError("the path search took more than " + std::to_string(limits_.max_work) +
			                    " steps and was stopped; narrow the start nodes, the pattern or the hop bounds");
		}
		// Asks for an interrupt on each 256th step, as calling the callback at every step would
		// cost more than the step.
		if ((steps_ & 0xFF) == 0) {
			Poll();
		}
	}
	// Called where the search keeps paths: the bytes they take, counted against the cap.
	void Keep(int64_t bytes) {
		// The count may be negative: RestrictedSearch gives back the bytes of a path it drops.
		bytes_ += bytes;
		if (bytes_ > limits_.max_bytes) {
			throw PathWalkError("the path search needed more than " + std::to_string(limits_.max_bytes >> 20) +
			                    " MB for the paths it keeps and was stopped; narrow the start nodes, the pattern, "
			                    "the selector's k or the hop bounds");
		}
		if ((++keeps_ & 0xFF) == 0) {
			Poll();
		}
	}
	// The kept paths were dropped (a search started again, or its matches were chosen).
	void Release() {
		bytes_ = 0;
	}
	void Poll() {
		// The callback is optional, and an empty one means the search cannot be interrupted.
		if (limits_.interrupted && limits_.interrupted()) {
			throw PathWalkError("the path search was interrupted");
		}
	}

private:
	const WalkLimits &limits_;
	int64_t steps_ = 0;
	int64_t keeps_ = 0;
	int64_t bytes_ = 0;
};

// An estimate: the struct, four bytes for each node and label, and a flat 32. A path of 3 nodes
// and 2 labels counts as sizeof(RpqPath) + 52.
int64_t PathBytes(size_t nodes, size_t labels) {
	return static_cast<int64_t>(sizeof(RpqPath) + 4 * (nodes + labels) + 32);
}

[[noreturn]] void TooMany(const WalkLimits &limits, const std::string &what) {
	throw PathWalkError("the path search produced more than " + std::to_string(limits.max_paths) + " " + what +
	                    " (sovra_rpq_max_paths); raise the setting or narrow the start nodes, the pattern or the "
	                    "bounds");
}

} // namespace

// ---------------------------------------------------------------------------
// Bounded walks

std::vector<Walk> EnumerateWalks(PathGraph &graph, int64_t min_hops, int64_t max_hops,
                                 const WalkLimits &limits) {
	// Lists the walks from every node in depth-first order, a walk ahead of its extensions. Nodes
	// and edges may repeat within a walk, so on a cycle max_hops is what ends the search.
	graph.Finish();
	if (min_hops < 0) {
		throw PathWalkError("the least number of hops must be 0 or more, got " + std::to_string(min_hops));
	}
	if (max_hops < min_hops) {
		throw PathWalkError("the greatest number of hops (" + std::to_string(max_hops) +
		                    ") must not be below the least (" + std::to_string(min_hops) + ")");
	}
	std::vector<Walk> walks;
	WorkMeter meter(limits);
	// Counts nodes and not walks: a walk of h hops adds h + 1, so the max_paths cap is held
	// against this sum.
	int64_t rows = 0;
	struct Frame {
		int32_t node;
		size_t next_edge;
	};
	// current mirrors the stack: it has one node per frame and one field fewer, since the start
	// node was reached by no edge. Pushes and pops have to change both.
	Walk current;
	std::vector<Frame> stack;
	for (int32_t start = 0; start < static_cast<int32_t>(graph.NodeCount()); start++) {
		current.nodes.assign(1, start);
		current.fields.clear();
		stack.assign(1, Frame {start, 0});
		// With a least of 0 hops the start node alone is a walk, and it counts as one row.
		if (min_hops == 0) {
			rows += 1;
			if (rows > limits.max_paths) {
				TooMany(limits, "path rows");
			}
			meter.Keep(PathBytes(current.nodes.size(), current.fields.size()));
			walks.push_back(current);
		}
		while (!stack.empty()) {
			Frame &top = stack.back();
			const auto &out = graph.Out(top.node);
			// Hops taken so far; the bottom frame is the start node at depth 0.
			auto depth = static_cast<int64_t>(stack.size()) - 1;
			if (depth >= max_hops || top.next_edge >= out.size()) {
				stack.pop_back();
				// The bottom frame has no field to take back. The start node left in current is
				// overwritten when the next start is set up.
				if (!stack.empty()) {
					current.nodes.pop_back();
					current.fields.pop_back();
				}
				continue;
			}
			// The position moves on before the push below, because that push may move the stack's
			// storage and leave top dangling.
			const auto &edge = out[top.next_edge++];
			meter.Step();
			current.nodes.push_back(edge.dst);
			current.fields.push_back(edge.field);
			stack.push_back(Frame {edge.dst, 0});
			if (depth + 1 >= min_hops) {
				// The new walk has depth + 1 hops and so depth + 2 nodes.
				rows += depth + 2;
				if (rows > limits.max_paths) {
					TooMany(limits, "path rows");
				}
				meter.Keep(PathBytes(current.nodes.size(), current.fields.size()));
				walks.push_back(current);
			}
		}
	}
	return walks;
}

// ---------------------------------------------------------------------------
// Pattern text

namespace {

// A recursive-descent parser with one method per level of binding: Alt for |, Seq for the dot,
// Post for the suffixes and Primary for labels and groups. A suffix binds tightest and | loosest,
// so a.b|c* is read as (a.b)|(c*).
class RegexParser {
public:
	explicit RegexParser(const std::string &text) : text_(text) {
	}

	PathRegex Parse() {
		SkipBlanks();
		if (pos_ >= text_.size()) {
			throw PathWalkError("the path pattern is empty; write at least one label such as `follows`");
		}
		PathRegex result = Alt();
		SkipBlanks();
		// Alt stops at the first character it cannot use, such as a ")" without its "(", so text
		// left over here is an error.
		if (pos_ < text_.size()) {
			Fail("unexpected '" + sql::Utf8CharacterAt(text_, pos_) + "'");
		}
		return result;
	}

private:
	const std::string &text_;
	size_t pos_ = 0;
	int depth_ = 0;

	[[noreturn]] void Fail(const std::string &what) {
		throw PathWalkError("the path pattern \"" + text_ + "\" cannot be read at position " + std::to_string(pos_) +
		                    ": " + what);
	}
	void SkipBlanks() {
		while (pos_ < text_.size() && (text_[pos_] == ' ' || text_[pos_] == '\t' || text_[pos_] == '\n' ||
		                               text_[pos_] == '\r')) {
			pos_++;
		}
	}
	// Skips blanks and looks at the next character without taking it; the caller moves pos_ on a
	// match.
	bool Peek(char c) {
		SkipBlanks();
		return pos_ < text_.size() && text_[pos_] == c;
	}
	PathRegex Alt() {
		PathRegex first = Seq();
		// A single branch is returned as it is, so an ALT node has two children or more. Seq does
		// the same for SEQ.
		if (!Peek('|')) {
			return first;
		}
		PathRegex alt;
		alt.kind = PathRegex::Kind::ALT;
		alt.children.push_back(std::move(first));
		while (Peek('|')) {
			pos_++;
			alt.children.push_back(Seq());
		}
		return alt;
	}
	PathRegex Seq() {
		PathRegex first = Post();
		if (!Peek('.')) {
			return first;
		}
		PathRegex seq;
		seq.kind = PathRegex::Kind::SEQ;
		seq.children.push_back(std::move(first));
		while (Peek('.')) {
			pos_++;
			seq.children.push_back(Post());
		}
		return seq;
	}
	int64_t Number() {
		size_t start = pos_;
		while (pos_ < text_.size() && text_[pos_] >= '0' && text_[pos_] <= '9') {
			pos_++;
		}
		if (pos_ == start) {
			Fail("a repetition bound must be a non-negative whole number");
		}
		// At most nine digits, so std::stoll cannot overflow; the greatest bound is 999999999.
		if (pos_ - start > 9) {
			Fail("the repetition bound " + text_.substr(start, pos_ - start) + " is too large");
		}
		return std::stoll(text_.substr(start, pos_ - start));
	}
	// Suffixes have to follow directly, as blanks are not skipped before them or inside braces.
	// They may be stacked: a+? becomes a REPEAT of 0 to 1 around a REPEAT of 1 or more.
	PathRegex Post() {
		PathRegex result = Primary();
		while (pos_ < text_.size()) {
			char c = text_[pos_];
			// These defaults are the meaning of *: no least count, and -1 for no greatest one. The
			// other suffixes change what differs.
			int64_t min = 0, max = -1;
			if (c == '?') {
				max = 1;
				pos_++;
			} else if (c == '*') {
				pos_++;
			} else if (c == '+') {
				min = 1;
				pos_++;
			} else if (c == '{') {
				pos_++;
				min = Number();
				// The comma is required: {2,} means two or more and {2,2} exactly two, while {2}
				// is refused.
				if (pos_ >= text_.size() || text_[pos_] != ',') {
					Fail("expected ',' in a repetition {m,n}");
				}
				pos_++;
				if (pos_ < text_.size() && text_[pos_] != '}') {
					max = Number();
				}
				if (pos_ >= text_.size() || text_[pos_] != '}') {
					Fail("expected '}' closing a repetition");
				}
				pos_++;
				if (max >= 0 && max < min) {
					Fail("the repetition {" + std::to_string(min) + "," + std::to_string(max) +
					     "} has its greatest count below its least");
				}
			} else {
				break;
			}
			// Wraps what was read so far, so the next suffix applies to the repetition as a whole.
			PathRegex rep;
			rep.kind = PathRegex::Kind::REPEAT;
			rep.min = min;
			rep.max = max;
			rep.children.push_back(std::move(result));
			result = std::move(rep);
		}
		return result;
	}
	PathRegex Primary() {
		SkipBlanks();
		if (pos_ >= text_.size()) {
			Fail("expected a label `name` or a group ( ... )");
		}
		if (text_[pos_] == '`') {
			// The label is the text up to the next backtick, taken as it stands. Dots, bars and
			// blanks may be part of it, a backtick may not.
			size_t end = text_.find('`', pos_ + 1);
			if (end == std::string::npos) {
				Fail("the label has no closing backtick");
			}
			PathRegex label;
			label.label = text_.substr(pos_ + 1, end - pos_ - 1);
			pos_ = end + 1;
			return label;
		}
		if (text_[pos_] == '(') {
			// Bounds the recursion through Alt, so a long run of "(" gives an error and not a
			// stack overflow. The count falls again at the closing bracket, so it limits nesting
			// and not the number of groups.
			if (++depth_ > 200) {
				Fail("groups are nested too deeply");
			}
			pos_++;
			if (Peek(')')) {
				Fail("an empty group () matches nothing; remove it");
			}
			PathRegex inner = Alt();
			if (!Peek(')')) {
				Fail("expected ')'");
			}
			pos_++;
			depth_--;
			return inner;
		}
		Fail("expected a label `name` or a group ( ... )");
	}
};

} // namespace

PathRegex ParsePathRegex(const std::string &text) {
	return RegexParser(text).Parse();
}

// Names are matched exactly, with upper case and underscores; another spelling throws.
Selector ReadSelector(const std::string &name) {
	static const std::map<std::string, Selector> names {
	    {"ANY", Selector::ANY},
	    {"ANY_SHORTEST", Selector::ANY_SHORTEST},
	    {"ALL_SHORTEST", Selector::ALL_SHORTEST},
	    {"REACHABLE", Selector::REACHABLE},
	    {"SHORTEST_K", Selector::SHORTEST_K},
	    {"SHORTEST_K_GROUPS", Selector::SHORTEST_K_GROUPS},
	    {"ANY_K", Selector::ANY_K},
	};
	auto found = names.find(name);
	if (found == names.end()) {
		throw PathWalkError("unknown selector \"" + name +
		                    "\"; use ALL_SHORTEST, ANY, ANY_K, ANY_SHORTEST, REACHABLE, SHORTEST_K or "
		                    "SHORTEST_K_GROUPS");
	}
	return found->second;
}

Restrictor ReadRestrictor(const std::string &name) {
	if (name == "WALK") {
		return Restrictor::WALK;
	}
	if (name == "TRAIL") {
		return Restrictor::TRAIL;
	}
	if (name == "ACYCLIC") {
		return Restrictor::ACYCLIC;
	}
	if (name == "SIMPLE") {
		return Restrictor::SIMPLE;
	}
	throw PathWalkError("unknown restrictor \"" + name + "\"; use ACYCLIC, SIMPLE, TRAIL or WALK");
}

// ---------------------------------------------------------------------------
// Pattern automaton

namespace {

constexpr size_t kMaxNfaStates = 200000;
constexpr size_t kMaxDfaStates = 20000;

// A nondeterministic automaton built from fragments that are joined by empty moves. eps and trans
// are both indexed by state and grow together in State.
struct Nfa {
	std::vector<std::vector<int32_t>> eps;
	std::vector<std::vector<std::pair<int32_t, int32_t>>> trans;  // (symbol, to)
	std::map<std::string, int32_t> symbols;
	int32_t start = 0;
	int32_t accept = 0;

	int32_t State() {
		// Repetitions are expanded into copies, so counts multiply: {1000,1000} inside {1000,1000}
		// asks for a million copies. The cap stops the building soon after it is passed, since
		// each fragment adds at least one state.
		if (eps.size() >= kMaxNfaStates) {
			throw PathWalkError("the path pattern expands to too many states; lower its repetition counts");
		}
		eps.emplace_back();
		trans.emplace_back();
		return static_cast<int32_t>(eps.size() - 1);
	}
	// Returns the entry and exit state of the fragment for rx. A parent joins fragments by adding
	// empty moves between these two and does not touch their inner states.
	std::pair<int32_t, int32_t> Build(const PathRegex &rx) {
		switch (rx.kind) {
		case PathRegex::Kind::LABEL: {
			// emplace leaves a known label alone, so a label used twice in the pattern keeps one
			// symbol.
			auto sym = symbols.emplace(rx.label, static_cast<int32_t>(symbols.size())).first->second;
			int32_t s = State(), a = State();
			trans[s].emplace_back(sym, a);
			return {s, a};
		}
		case PathRegex::Kind::SEQ: {
			auto first = Build(rx.children[0]);
			int32_t cur = first.second;
			for (size_t i = 1; i < rx.children.size(); i++) {
				auto part = Build(rx.children[i]);
				eps[cur].push_back(part.first);
				cur = part.second;
			}
			return {first.first, cur};
		}
		case PathRegex::Kind::ALT: {
			int32_t s = State(), a = State();
			for (auto &child : rx.children) {
				auto part = Build(child);
				eps[s].push_back(part.first);
				eps[part.second].push_back(a);
			}
			return {s, a};
		}
		// The child is built anew for each repetition, because one shared copy could not count.
		// For {2,3} that is two copies in a row and a third that can be skipped.
		case PathRegex::Kind::REPEAT: {
			int32_t s = State();
			int32_t cur = s;
			for (int64_t i = 0; i < rx.min; i++) {
				auto part = Build(rx.children[0]);
				eps[cur].push_back(part.first);
				cur = part.second;
			}
			// Without a greatest count one more copy hangs on a loop state, which is also the
			// exit. For * the entry leads straight to the loop, so the empty path matches.
			if (rx.max < 0) {
				auto part = Build(rx.children[0]);
				int32_t loop = State();
				eps[cur].push_back(loop);
				eps[loop].push_back(part.first);
				eps[part.second].push_back(loop);
				return {s, loop};
			}
			int32_t end = State();
			for (int64_t i = rx.min; i < rx.max; i++) {
				auto part = Build(rx.children[0]);
				// The move to the end comes ahead of each optional copy, so the repetition may
				// stop after any number of them from min on.
				eps[cur].push_back(end);
				eps[cur].push_back(part.first);
				cur = part.second;
			}
			eps[cur].push_back(end);
			return {s, end};
		}
		}
		return {0, 0};
	}
};

// Deterministic automaton over the pattern's labels, dead states removed.
struct Dfa {
	size_t alphabet = 0;
	std::vector<int32_t> next;  // [state * alphabet + symbol] -> state or -1
	std::vector<char> accepting;
	std::map<std::string, int32_t> symbols;
	int32_t start = 0;  // -1 when the pattern matches nothing
};

// Subset construction: a state of the DFA stands for the set of NFA states reachable by the same
// labels. One sequence of edges then has just one run, so a search does not find it twice through
// different states.
Dfa BuildDfa(const PathRegex &rx) {
	Nfa nfa;
	auto frag = nfa.Build(rx);
	nfa.start = frag.first;
	nfa.accept = frag.second;
	// Adds the states reachable by empty moves. The result is sorted so that equal sets are equal
	// map keys; a label's target state has a single labelled move into it, so the input holds no
	// repeats.
	auto closure = [&](std::vector<int32_t> states) {
		std::vector<char> in(nfa.eps.size(), 0);
		std::vector<int32_t> stack = states;
		for (auto s : states) {
			in[s] = 1;
		}
		while (!stack.empty()) {
			int32_t s = stack.back();
			stack.pop_back();
			for (auto t : nfa.eps[s]) {
				if (!in[t]) {
					in[t] = 1;
					states.push_back(t);
					stack.push_back(t);
				}
			}
		}
		std::sort(states.begin(), states.end());
		return states;
	};
	Dfa dfa;
	dfa.symbols = nfa.symbols;
	dfa.alphabet = nfa.symbols.size();
	std::map<std::vector<int32_t>, int32_t> ids;
	std::vector<std::vector<int32_t>> sets;
	// Returns the id of a set, adding it when new along with a row of -1 in next and its accepting
	// flag. The three lists and ids have to stay in step.
	auto add = [&](std::vector<int32_t> set) {
		auto found = ids.find(set);
		if (found != ids.end()) {
			return found->second;
		}
		if (sets.size() >= kMaxDfaStates) {
			throw PathWalkError("the path pattern needs too many automaton states; simplify it");
		}
		auto id = static_cast<int32_t>(sets.size());
		ids.emplace(set, id);
		dfa.accepting.push_back(std::binary_search(set.begin(), set.end(), nfa.accept) ? 1 : 0);
		sets.push_back(std::move(set));
		dfa.next.resize(sets.size() * dfa.alphabet, -1);
		return id;
	};
	// The first set gets id 0, which is why the start state is tested as live[0] below.
	add(closure({nfa.start}));
	// sets grows while the loop runs and serves as its own queue. The moved states are collected
	// in full before add is called, since add may move the storage of sets[i].
	for (size_t i = 0; i < sets.size(); i++) {
		for (size_t sym = 0; sym < dfa.alphabet; sym++) {
			std::vector<int32_t> moved;
			for (auto s : sets[i]) {
				for (auto &t : nfa.trans[s]) {
					if (t.first == static_cast<int32_t>(sym)) {
						moved.push_back(t.second);
					}
				}
			}
			if (moved.empty()) {
				continue;
			}
			int32_t to = add(closure(moved));
			dfa.next[i * dfa.alphabet + sym] = to;
		}
	}
	// Keep only states from which an accepting state can be reached.
	size_t n = sets.size();
	// Starts with the accepting states and marks those with a move to a live state, sweeping until
	// nothing changes.
	std::vector<char> live(dfa.accepting.begin(), dfa.accepting.end());
	bool changed = true;
	while (changed) {
		changed = false;
		for (size_t s = 0; s < n; s++) {
			if (live[s]) {
				continue;
			}
			for (size_t sym = 0; sym < dfa.alphabet; sym++) {
				int32_t to = dfa.next[s * dfa.alphabet + sym];
				if (to >= 0 && live[to]) {
					live[s] = 1;
					changed = true;
					break;
				}
			}
		}
	}
	// Moves to dead states are cut, so a search does not follow edges that cannot end in a match.
	for (auto &to : dfa.next) {
		if (to >= 0 && !live[to]) {
			to = -1;
		}
	}
	dfa.start = live[0] ? 0 : -1;
	return dfa;
}

// What one (source, destination) pair keeps of the paths offered to it in order of length.
struct PairPick {
	// last_length starts at -1, which no path has, so even a first path of length 0 opens a group.
	int64_t kept = 0;
	int64_t distinct = 0;
	int64_t last_length = -1;
};

// Decides whether a path is kept; paths of one pair have to be offered with lengths that do not
// fall. For SHORTEST_K_GROUPS and k = 2, lengths 1, 1, 3, 4 give group 1 twice and group 2 once,
// and the 4 is refused. Other selectors leave group untouched.
bool Keep(Selector selector, int64_t k, PairPick &pick, int64_t length, int64_t *group) {
	switch (selector) {
	case Selector::ANY:
	case Selector::ANY_SHORTEST:
	case Selector::REACHABLE:
		if (pick.kept >= 1) {
			return false;
		}
		break;
	case Selector::SHORTEST_K:
	case Selector::ANY_K:
		if (pick.kept >= k) {
			return false;
		}
		break;
	case Selector::ALL_SHORTEST:
		if (pick.kept > 0 && length != pick.last_length) {
			return false;
		}
		break;
	case Selector::SHORTEST_K_GROUPS:
		if (length != pick.last_length) {
			if (pick.distinct >= k) {
				return false;
			}
			pick.distinct++;
		}
		*group = pick.distinct;
		break;
	}
	pick.kept++;
	pick.last_length = length;
	return true;
}

// The product of the graph and the pattern's automaton: a search stands on a (node, automaton state) pair
// and steps along an edge whose label the automaton takes from that state.
struct Product {
	Product(const PathGraph &graph_, const Dfa &dfa_) : graph(graph_), dfa(dfa_), states(dfa_.accepting.size()) {
		// A pattern label the graph does not have gets no entry, so its moves are not taken. A
		// graph label missing from the pattern stays at -1.
		label_symbol.assign(graph.LabelCount(), -1);
		for (auto &entry : dfa.symbols) {
			int32_t id = graph.FindLabel(entry.first);
			if (id >= 0) {
				label_symbol[id] = entry.second;
			}
		}
	}
	// The automaton state after following `edge` in `state`; -1 when the pattern does not take the edge there.
	int32_t Next(int32_t state, const PathGraph::Edge &edge) const {
		// An edge without a label has -1 here and matches no pattern.
		int32_t sym = edge.label >= 0 && static_cast<size_t>(edge.label) < label_symbol.size()
		                  ? label_symbol[edge.label]
		                  : -1;
		return sym < 0 ? -1 : dfa.next[state * dfa.alphabet + sym];
	}
	size_t Key(int32_t node, int32_t state) const {
		// Numbers the pairs densely; dividing a key by states gives back the node, and the
		// remainder is the state.
		return static_cast<size_t>(node) * states + state;
	}

	const PathGraph &graph;
	const Dfa &dfa;
	const size_t states;
	std::vector<int32_t> label_symbol;  // graph label -> automaton symbol, -1 when the pattern has none
};

// The paths one query answers, held to the caps on their number and their memory.
class PathSink {
public:
	explicit PathSink(const WalkLimits &limits) : limits_(limits) {
	}
	void Emit(RpqPath path) {
		if (static_cast<int64_t>(result_.size()) >= limits_.max_paths) {
			TooMany(limits_, "paths");
		}
		// The bytes add up over all sources and do not fall, as emitted paths stay until the query
		// ends.
		bytes_ += PathBytes(path.nodes.size(), path.labels.size());
		if (bytes_ > limits_.max_bytes) {
			throw PathWalkError("the paths of the query need more than " + std::to_string(limits_.max_bytes >> 20) +
			                    " MB and the search was stopped; narrow the start nodes, the pattern or the "
			                    "selector's k");
		}
		result_.push_back(std::move(path));
	}
	// Moves the paths out, so it is meant to be called once, at the end.
	std::vector<RpqPath> Take() {
		return std::move(result_);
	}

private:
	const WalkLimits &limits_;
	std::vector<RpqPath> result_;
	int64_t bytes_ = 0;
};

// Restrictor WALK: a breadth-first tree of partial paths over the product, each (node, state) pair
// admitting the first k partial paths (the first k lengths for the grouping selectors); a match is offered
// to its destination's pick in order of length.
class WalkSearch {
public:
	// The arrays cover all pairs of node and state and are allocated once for all sources. Those
	// for grouping and pruning stay empty when the selector does not need them, so they may be
	// read only under groups_ or prune_.
	WalkSearch(const Product &product, Selector selector, int64_t k, const WalkLimits &limits, WorkMeter &meter,
	           PathSink &sink)
	    : product_(product), graph_(product.graph), dfa_(product.dfa), selector_(selector), k_(k), limits_(limits),
	      meter_(meter), sink_(sink), states_(product.states), node_count_(product.graph.NodeCount()),
	      groups_(selector == Selector::ALL_SHORTEST || selector == Selector::SHORTEST_K_GROUPS),
	      prune_(selector == Selector::ALL_SHORTEST) {
		// Bounds the memory of the arrays below: 10 million nodes with 20 states are just allowed,
		// with 21 they are refused.
		if (node_count_ * states_ > 200000000ULL) {
			throw PathWalkError("the graph (" + std::to_string(node_count_) + " nodes) is too large for a pattern of " +
			                    std::to_string(states_) + " automaton states");
		}
		count_.assign(node_count_ * states_, 0);
		last_length_.assign(groups_ ? node_count_ * states_ : 0, -1);
		picks_.resize(node_count_);
		distance_.assign(prune_ ? node_count_ * states_ : 0, -1);
		leads_.assign(prune_ ? node_count_ * states_ : 0, 0);
		shortest_.assign(prune_ ? node_count_ : 0, -1);
	}

	// Relies on the arrays being in their starting state, which Reset restores at the end for the
	// entries this source used. A source thus costs what it reaches and not the size of the whole
	// product.
	void Run(int32_t src) {
		tree_.clear();
		meter_.Release();
		kept_.clear();
		dst_order_.clear();
		if (prune_) {
			MarkLeadingPairs(src);
		}
		Admit(Partial {-1, src, dfa_.start, -1, 0});
		// tree_ is both the queue and the record of parents. Partials join it in order of length,
		// which is the order Keep needs.
		for (size_t head = 0; head < tree_.size(); head++) {
			// A copy, because Admit may grow tree_ and move its storage.
			Partial p = tree_[head];
			for (auto &edge : graph_.Out(p.node)) {
				int32_t next = product_.Next(p.state, edge);
				if (next < 0) {
					continue;
				}
				meter_.Step();
				Admit(Partial {static_cast<int32_t>(head), edge.dst, next, edge.label, p.length + 1});
			}
		}
		EmitKept(src);
		Reset();
	}

private:
	// One step of a path, linked to the one before it by its index in tree_. The root has parent
	// and label -1.
	struct Partial {
		int32_t parent;
		int32_t node;
		int32_t state;
		int32_t label;
		int32_t length;
	};

	// ALL_SHORTEST walks only the (node, state) pairs that lie on a shortest match of some destination:
	// a breadth-first pass over the product gives each pair its distance, and a pass back from the matches
	// at their destination's shortest length marks the pairs that lead there. The walk's work then grows
	// with the answer instead of with every walk up to the pattern's bound.
	void MarkLeadingPairs(int32_t src) {
		size_t start = product_.Key(src, dfa_.start);
		distance_[start] = 0;
		order_.assign(1, start);
		for (size_t at = 0; at < order_.size(); at++) {
			size_t key = order_[at];
			int32_t node = static_cast<int32_t>(key / states_), state = static_cast<int32_t>(key % states_);
			// Pairs come up in order of distance, so the first accepting one gives the node's
			// shortest match.
			if (dfa_.accepting[state] && shortest_[node] < 0) {
				shortest_[node] = distance_[key];
			}
			for (auto &edge : graph_.Out(node)) {
				int32_t next = product_.Next(state, edge);
				if (next < 0) {
					continue;
				}
				meter_.Step();
				size_t to = product_.Key(edge.dst, next);
				if (distance_[to] < 0) {
					distance_[to] = distance_[key] + 1;
					order_.push_back(to);
				}
			}
		}
		// Going backwards, the pairs one step farther are settled first, so their leads_ can be
		// relied on. A pair leads when it is itself a shortest match or has a leading pair one
		// step on.
		for (size_t at = order_.size(); at-- > 0;) {
			size_t key = order_[at];
			int32_t node = static_cast<int32_t>(key / states_), state = static_cast<int32_t>(key % states_);
			bool useful = dfa_.accepting[state] && distance_[key] == shortest_[node];
			for (size_t e = 0; !useful && e < graph_.Out(node).size(); e++) {
				auto &edge = graph_.Out(node)[e];
				int32_t next = product_.Next(state, edge);
				if (next < 0) {
					continue;
				}
				size_t to = product_.Key(edge.dst, next);
				useful = distance_[to] == distance_[key] + 1 && leads_[to];
			}
			leads_[key] = useful ? 1 : 0;
		}
	}

	// Adds a partial path unless its pair is full. With k paths admitted there that are no longer,
	// any way on from this one is open to them too, so it cannot be among the first k at a
	// destination.
	void Admit(const Partial &p) {
		size_t key = product_.Key(p.node, p.state);
		// A partial longer than its pair's distance cannot be part of a shortest match.
		if (prune_ && (!leads_[key] || p.length != distance_[key])) {
			return;
		}
		if (groups_) {
			// Lengths do not fall, so a comparison with the last one is enough to count distinct
			// lengths. Partials of the last admitted length all get in, whatever their number.
			if (count_[key] == 0) {
				touched_.push_back(key);
				count_[key] = 1;
				last_length_[key] = p.length;
			} else if (p.length != last_length_[key]) {
				if (count_[key] >= k_) {
					return;
				}
				count_[key]++;
				last_length_[key] = p.length;
			}
		} else {
			if (count_[key] >= k_) {
				return;
			}
			if (count_[key] == 0) {
				touched_.push_back(key);
			}
			count_[key]++;
		}
		// The cap on paths also holds for the tree of partials, which can grow large though few of
		// them match.
		if (static_cast<int64_t>(tree_.size()) >= limits_.max_paths) {
			TooMany(limits_, "partial paths");
		}
		meter_.Keep(static_cast<int64_t>(sizeof(Partial)));
		tree_.push_back(p);
		if (dfa_.accepting[p.state]) {
			PairPick &pick = picks_[p.node];
			// k is at least 1, so the first match of a destination is kept and kept is no longer 0
			// afterwards. A destination therefore enters dst_order_ once.
			if (pick.kept == 0) {
				dst_order_.push_back(p.node);
			}
			int64_t group = 0;
			if (Keep(selector_, k_, pick, p.length, &group)) {
				// An index and not a pointer, as tree_ may still move.
				kept_.emplace_back(tree_.size() - 1, group);
			}
		}
	}

	// Paths grouped by destination (first reached first), shortest first within each.
	void EmitKept(int32_t src) {
		std::map<int32_t, size_t> dst_rank;
		for (auto d : dst_order_) {
			dst_rank.emplace(d, dst_rank.size());
		}
		// The stable sort leaves the paths of one destination in the order of the search, which is
		// shortest first.
		std::stable_sort(kept_.begin(), kept_.end(), [&](const auto &a, const auto &b) {
			return dst_rank[tree_[a.first].node] < dst_rank[tree_[b.first].node];
		});
		int32_t previous_dst = -1;
		int64_t rank = 0;
		for (auto &entry : kept_) {
			RpqPath path;
			path.src = src;
			// Follows the parents from the match to the root, so nodes and labels come out
			// backwards and are reversed below. The root adds a node but no label.
			for (int32_t at = static_cast<int32_t>(entry.first); at >= 0; at = tree_[at].parent) {
				path.nodes.push_back(tree_[at].node);
				if (tree_[at].label >= 0) {
					path.labels.push_back(tree_[at].label);
				}
			}
			std::reverse(path.nodes.begin(), path.nodes.end());
			std::reverse(path.labels.begin(), path.labels.end());
			path.dst = path.nodes.back();
			// The rank starts at 1 for each destination and runs on across its groups. It works
			// because the sort has put a destination's paths next to each other.
			rank = path.dst == previous_dst ? rank + 1 : 1;
			previous_dst = path.dst;
			if (selector_ == Selector::SHORTEST_K_GROUPS) {
				path.group = entry.second;
				path.rank = rank;
			}
			sink_.Emit(std::move(path));
		}
	}

	void Reset() {
		for (auto key : touched_) {
			count_[key] = 0;
			if (groups_) {
				last_length_[key] = -1;
			}
		}
		touched_.clear();
		for (auto d : dst_order_) {
			picks_[d] = PairPick();
		}
		if (prune_) {
			// order_ holds each pair the marking pass reached, so these are the entries it may
			// have changed.
			for (size_t key : order_) {
				distance_[key] = -1;
				leads_[key] = 0;
				shortest_[key / states_] = -1;
			}
			order_.clear();
		}
	}

	const Product &product_;
	const PathGraph &graph_;
	const Dfa &dfa_;
	const Selector selector_;
	const int64_t k_;
	const WalkLimits &limits_;
	WorkMeter &meter_;
	PathSink &sink_;
	const size_t states_;
	const size_t node_count_;
	const bool groups_;
	const bool prune_;
	std::vector<int32_t> count_;
	std::vector<int32_t> last_length_;
	std::vector<size_t> touched_;
	std::vector<Partial> tree_;
	std::vector<PairPick> picks_;
	std::vector<int32_t> dst_order_;
	std::vector<std::pair<size_t, int64_t>> kept_;  // (partial, group)
	std::vector<int32_t> distance_;
	std::vector<char> leads_;
	std::vector<size_t> order_;  // product pairs in breadth-first order
	std::vector<int32_t> shortest_;
};

// Restrictors TRAIL, ACYCLIC and SIMPLE: depth-first backtracking over (node, automaton state) under a
// depth limit that doubles. Every selector keeps the shortest matches of a pair first, and every match up
// to the limit is found, so the search of a source stops once each destination a walk can reach holds
// what its selector keeps, or once the limit cut no path short.
class RestrictedSearch {
public:
	RestrictedSearch(const Product &product, Selector selector, int64_t k, Restrictor restrictor,
	                 const WalkLimits &limits, WorkMeter &meter, PathSink &sink)
	    : product_(product), graph_(product.graph), dfa_(product.dfa), selector_(selector), k_(k),
	      restrictor_(restrictor), limits_(limits), meter_(meter), sink_(sink), states_(product.states),
	      node_count_(product.graph.NodeCount()), node_on_path_(node_count_, 0),
	      edge_on_path_(product.graph.EdgeCount(), 0), seen_(node_count_ * states_, 0) {
	}

	// Repeats the search with limits 1, 2, 4 and so on. Stopping early is sound because matches
	// not yet found are longer than the limit, and so longer than the kept ones.
	void Run(int32_t src) {
		std::vector<char> wanted = ReachedDestinations(src);
		// A deeper round finds the matches of the round before again. Going back to this count
		// keeps them from being charged twice against max_paths, while those of earlier sources
		// stay counted.
		const int64_t found_before = found_total_;
		// The doubling ends above 2^40, so the limit cannot overflow.
		for (int64_t limit = 1;; limit = limit > (int64_t(1) << 40) ? limit : limit * 2) {
			by_dst_.clear();
			length_counts_.clear();
			dst_order_.clear();
			found_total_ = found_before;
			meter_.Release();
			bool cut = SearchTo(src, limit);
			bool done = !cut;
			if (!done) {
				done = true;
				// A wanted destination may have fewer matches than the selector asks for, or none
				// under the restrictor. The rounds then go on until the limit cuts nothing.
				for (size_t d = 0; d < node_count_ && done; d++) {
					if (wanted[d]) {
						auto found = by_dst_.find(static_cast<int32_t>(d));
						done = found != by_dst_.end() && Satisfied(found->second);
					}
				}
			}
			if (done) {
				break;
			}
		}
		EmitPicked();
		meter_.Release();
	}

private:
	// edge_id is the edge that led to this frame, kept so that its mark can be cleared when the
	// frame is popped. The bottom frame has -1 there and as its label.
	struct Frame {
		int32_t node;
		int32_t state;
		size_t next_edge;
		int32_t edge_id;
		int32_t label;
	};

	static int64_t LengthOf(const RpqPath &path) {
		return static_cast<int64_t>(path.labels.size());
	}
	static int64_t BytesOf(const RpqPath &path) {
		return PathBytes(path.nodes.size(), path.labels.size());
	}

	// The destinations some walk reaches in an accepting state; no restricted path reaches another.
	std::vector<char> ReachedDestinations(int32_t src) {
		std::vector<char> wanted(node_count_, 0);
		// Cleared in full because the marks of the last source are still in it.
		std::fill(seen_.begin(), seen_.end(), 0);
		std::vector<std::pair<int32_t, int32_t>> queue {{src, dfa_.start}};
		seen_[product_.Key(src, dfa_.start)] = 1;
		for (size_t at = 0; at < queue.size(); at++) {
			auto node = queue[at].first;
			auto state = queue[at].second;
			if (dfa_.accepting[state]) {
				wanted[node] = 1;
			}
			for (auto &edge : graph_.Out(node)) {
				int32_t next = product_.Next(state, edge);
				if (next < 0) {
					continue;
				}
				meter_.Step();
				size_t key = product_.Key(edge.dst, next);
				if (!seen_[key]) {
					seen_[key] = 1;
					queue.emplace_back(edge.dst, next);
				}
			}
		}
		// Without this a cycle through the source would make it wanted, and the early stop in Run
		// could not be met.
		if (restrictor_ == Restrictor::ACYCLIC && !dfa_.accepting[dfa_.start]) {
			wanted[src] = 0;  // an acyclic path never comes back to its start
		}
		return wanted;
	}

	// Whether the restrictor lets a path at `src` take `edge` next.
	bool Allowed(int32_t src, const PathGraph::Edge &edge) const {
		switch (restrictor_) {
		case Restrictor::TRAIL:
			// Trails are told apart by edge id, so parallel edges count as different ones. This
			// needs the numbering done by Finish.
			return !edge_on_path_[edge.id];
		case Restrictor::ACYCLIC:
			return !node_on_path_[edge.dst];
		case Restrictor::SIMPLE:
			// A simple path may return to its start, which closes it; SearchTo then goes no
			// farther.
			return !node_on_path_[edge.dst] || edge.dst == src;
		case Restrictor::WALK:
			break;
		}
		return true;
	}

	// Every match from `src` of at most `limit` edges, offered to its destination; true when the limit cut
	// a path short.
	bool SearchTo(int32_t src, int64_t limit) {
		// Depth-first search with the marks of the current path. A mark is set when a frame is
		// pushed and cleared when it is popped, so they are all clear again when the method
		// returns.
		bool cut = false;
		stack_.clear();
		stack_.push_back(Frame {src, dfa_.start, 0, -1, -1});
		node_on_path_[src] = 1;
		if (dfa_.accepting[dfa_.start]) {
			Record(src);
		}
		while (!stack_.empty()) {
			Frame &top = stack_.back();
			const auto &out = graph_.Out(top.node);
			bool closed = restrictor_ == Restrictor::SIMPLE && stack_.size() > 1 && top.node == src;
			if (closed || top.next_edge >= out.size()) {
				if (top.edge_id >= 0) {
					edge_on_path_[top.edge_id] = 0;
				}
				// The source stays marked while the bottom frame is there, even when a frame
				// higher up that stands on it is popped.
				if (!(stack_.size() > 1 && top.node == src)) {
					node_on_path_[top.node] = 0;
				}
				stack_.pop_back();
				continue;
			}
			// The edge is a copy and the position moves on at once, as the push below may leave
			// top dangling.
			const auto edge = out[top.next_edge++];
			int32_t next = product_.Next(top.state, edge);
			if (next < 0) {
				continue;
			}
			meter_.Step();
			if (!Allowed(src, edge)) {
				continue;
			}
			// The stack has one frame more than the path has edges, so a size above the limit
			// means the path is full. With limit 1 the first edge is taken and a second one is
			// cut. The test comes after the automaton and the restrictor, so steps they refuse do
			// not ask for another round.
			if (static_cast<int64_t>(stack_.size()) > limit) {
				cut = true;  // a longer path may continue here
				continue;
			}
			edge_on_path_[edge.id] = 1;
			if (edge.dst != src || restrictor_ == Restrictor::TRAIL) {
				node_on_path_[edge.dst] = 1;
			}
			stack_.push_back(Frame {edge.dst, next, 0, edge.id, edge.label});
			if (dfa_.accepting[next]) {
				Record(src);
			}
		}
		node_on_path_[src] = 0;
		return cut;
	}

	// Whether the selector, choosing by length first, could still take a path of `length` found after the
	// kept ones of its destination.
	bool Takes(const std::vector<RpqPath> &list, const std::map<int64_t, int64_t> &counts, int64_t length) const {
		switch (selector_) {
		case Selector::ANY:
		case Selector::ANY_SHORTEST:
		case Selector::REACHABLE:
			// Looking at the first path is enough: these selectors keep one path, and ALL_SHORTEST
			// below keeps paths of one length.
			return list.empty() || LengthOf(list.front()) > length;
		case Selector::ALL_SHORTEST:
			return list.empty() || LengthOf(list.front()) >= length;
		case Selector::SHORTEST_K:
		case Selector::ANY_K: {
			// Counts the kept paths that are no longer than this one, so a tie goes to the path
			// found first. With k = 2 and kept lengths 1 and 3, a path of length 2 is taken and
			// another of length 3 is not.
			int64_t ahead = 0;
			for (auto &entry : counts) {
				if (entry.first > length) {
					break;
				}
				ahead += entry.second;
			}
			return ahead < k_;
		}
		case Selector::SHORTEST_K_GROUPS:
			// A path is refused when its length is new, k lengths are kept already and all of them
			// are shorter. With k = 2 and lengths 1 and 3 kept, 2 and 3 are taken and 4 is not.
			return !(!counts.count(length) && static_cast<int64_t>(counts.size()) >= k_ &&
			         counts.rbegin()->first < length);
		}
		return true;
	}

	// The path on the stack, a match: kept for its destination where its selector could take it, dropping
	// what the selector would then no longer take.
	void Record(int32_t src) {
		// Counts each match found, including those the selector does not keep.
		if (++found_total_ > limits_.max_paths) {
			TooMany(limits_, "matching paths");
		}
		int64_t length = 0;
		for (auto &frame : stack_) {
			length += frame.label >= 0 ? 1 : 0;
		}
		int32_t dst = stack_.back().node;
		auto found = by_dst_.find(dst);
		if (found == by_dst_.end()) {
			dst_order_.push_back(dst);
			found = by_dst_.emplace(dst, std::vector<RpqPath>()).first;
		}
		auto &list = found->second;
		auto &counts = length_counts_[dst];
		if (!Takes(list, counts, length)) {
			return;
		}
		RpqPath path;
		path.src = src;
		path.nodes.reserve(stack_.size());
		path.labels.reserve(static_cast<size_t>(length));
		for (auto &frame : stack_) {
			path.nodes.push_back(frame.node);
			if (frame.label >= 0) {
				path.labels.push_back(frame.label);
			}
		}
		path.dst = dst;
		meter_.Keep(BytesOf(path));
		// Removes the kept paths that match the test, gives their bytes back to the meter and
		// lowers the counts. A length whose count falls to 0 is erased, because the size and last
		// key of counts are used as the number of lengths and the longest one.
		auto drop_where = [&](const std::function<bool(const RpqPath &)> &gone) {
			std::vector<RpqPath> left;
			for (auto &kept : list) {
				if (gone(kept)) {
					meter_.Keep(-BytesOf(kept));
					if (--counts[LengthOf(kept)] == 0) {
						counts.erase(LengthOf(kept));
					}
				} else {
					left.push_back(std::move(kept));
				}
			}
			list.swap(left);
		};
		// Counted ahead of the switch, so the longest length and the number of lengths below
		// include the new path.
		counts[length]++;
		switch (selector_) {
		case Selector::ANY:
		case Selector::ANY_SHORTEST:
		case Selector::REACHABLE:
			// Takes let the path through because it is shorter than the kept one, so that one
			// goes. The new path is added after the switch.
			drop_where([](const RpqPath &) { return true; });
			break;
		case Selector::ALL_SHORTEST:
			drop_where([&](const RpqPath &kept) { return LengthOf(kept) > length; });
			break;
		case Selector::SHORTEST_K:
		case Selector::ANY_K:
			list.push_back(std::move(path));
			if (static_cast<int64_t>(list.size()) > k_) {
				// Out goes the last found of the longest: the selector would take it last.
				int64_t longest = counts.rbegin()->first;
				// Searches from the back for the longest length. With k = 2, kept lengths 3 and 1
				// and a new path of 2, the path of length 3 goes.
				for (size_t at = list.size(); at-- > 0;) {
					if (LengthOf(list[at]) == longest) {
						meter_.Keep(-BytesOf(list[at]));
						list.erase(list.begin() + static_cast<std::ptrdiff_t>(at));
						break;
					}
				}
				if (--counts[longest] == 0) {
					counts.erase(longest);
				}
			}
			return;
		case Selector::SHORTEST_K_GROUPS:
			list.push_back(std::move(path));
			// The new path can bring in one length too many, and the paths of the longest length
			// then go together. The new path is not among them, as Takes refuses a new length
			// beyond the kept ones.
			if (static_cast<int64_t>(counts.size()) > k_) {
				int64_t longest = counts.rbegin()->first;
				drop_where([&](const RpqPath &kept) { return LengthOf(kept) == longest; });
			}
			return;
		}
		list.push_back(std::move(path));
	}

	// Whether a destination needs no deeper round: k paths, k distinct lengths, or a single path
	// for the selectors without k.
	bool Satisfied(const std::vector<RpqPath> &list) const {
		switch (selector_) {
		case Selector::SHORTEST_K:
		case Selector::ANY_K:
			return static_cast<int64_t>(list.size()) >= k_;
		case Selector::SHORTEST_K_GROUPS: {
			std::set<size_t> lengths;
			for (auto &path : list) {
				lengths.insert(path.labels.size());
			}
			return static_cast<int64_t>(lengths.size()) >= k_;
		}
		default:
			return !list.empty();
		}
	}

	// The kept paths of each destination (first reached first), shortest first, as the selector picks them.
	void EmitPicked() {
		for (auto d : dst_order_) {
			auto &list = by_dst_[d];
			// Matches were found depth first, in no order of length, so they are sorted before
			// Keep sees them. The stable sort leaves equal lengths in the order found.
			std::stable_sort(list.begin(), list.end(),
			                 [](const RpqPath &a, const RpqPath &b) { return a.nodes.size() < b.nodes.size(); });
			PairPick pick;
			int64_t rank = 0;
			for (auto &path : list) {
				int64_t group = 0;
				auto length = static_cast<int64_t>(path.labels.size());
				if (!Keep(selector_, k_, pick, length, &group)) {
					continue;
				}
				if (selector_ == Selector::SHORTEST_K_GROUPS) {
					path.group = group;
					path.rank = ++rank;
				}
				sink_.Emit(std::move(path));
			}
		}
	}

	const Product &product_;
	const PathGraph &graph_;
	const Dfa &dfa_;
	const Selector selector_;
	const int64_t k_;
	const Restrictor restrictor_;
	const WalkLimits &limits_;
	WorkMeter &meter_;
	PathSink &sink_;
	// These two have to be declared ahead of the vectors below, since the constructor sizes the
	// vectors from them and members are initialised in the order of declaration.
	const size_t states_;
	const size_t node_count_;
	std::vector<char> node_on_path_;
	std::vector<char> edge_on_path_;
	std::vector<char> seen_;
	int64_t found_total_ = 0;
	std::vector<Frame> stack_;
	std::map<int32_t, std::vector<RpqPath>> by_dst_;
	std::map<int32_t, std::map<int64_t, int64_t>> length_counts_;  // per destination: kept paths per length
	std::vector<int32_t> dst_order_;
};

} // namespace

// ---------------------------------------------------------------------------
// Regular path queries

std::vector<RpqPath> RunRpq(PathGraph &graph, const PathRegex &pattern, Selector selector, int64_t k,
                            Restrictor restrictor, const std::vector<std::string> &sources,
                            const WalkLimits &limits) {
	bool needs_k = selector == Selector::SHORTEST_K || selector == Selector::SHORTEST_K_GROUPS ||
	               selector == Selector::ANY_K;
	if (needs_k && k < 1) {
		throw PathWalkError("the selectors SHORTEST_K, SHORTEST_K_GROUPS and ANY_K need k of 1 or more, got " +
		                    std::to_string(k));
	}
	if (!needs_k) {
		// The searches use k as a bound for each pair, so selectors without a k run with 1,
		// whatever the caller passed.
		k = 1;
	}
	// The edges must be numbered before a search is built, as RestrictedSearch sizes its edge
	// marks by EdgeCount. The nodes added for unknown sources below bring no edges, so the
	// numbering holds.
	graph.Finish();
	Dfa dfa = BuildDfa(pattern);
	// Source keys in order, each once; a key the edges do not hold becomes a lone node.
	std::vector<int32_t> source_ids;
	{
		std::unordered_set<int32_t> seen;
		for (auto &key : sources) {
			int32_t id = graph.Node(key);
			if (seen.insert(id).second) {
				source_ids.push_back(id);
			}
		}
	}
	// Built after the sources are added, so that the searches size their arrays for the lone nodes
	// too.
	Product product(graph, dfa);
	// Has to come before the searches, which use the start state as an index.
	if (dfa.start < 0) {
		return {};  // the pattern matches no label sequence
	}
	// Shared by the sources of the query, so the caps on steps and on emitted paths are for all of
	// them together. The answer lists the sources in the order given.
	WorkMeter meter(limits);
	PathSink sink(limits);
	if (restrictor == Restrictor::WALK) {
		WalkSearch search(product, selector, k, limits, meter, sink);
		for (int32_t src : source_ids) {
			search.Run(src);
		}
	} else {
		RestrictedSearch search(product, selector, k, restrictor, limits, meter, sink);
		for (int32_t src : source_ids) {
			search.Run(src);
		}
	}
	return sink.Take();
}

} // namespace sovra
