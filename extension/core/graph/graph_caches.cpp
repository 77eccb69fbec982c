/*
 * Keeps graphs, computed answers and node sets between calls, and decides by the move numbers of
 * tables which of them may be used again. GraphOf is the main path: it looks in GraphCache, has
 * JudgeKept weigh the moves since the entry's mark, then uses the kept graph, has it follow the
 * journalled writes or reads afresh, and stores the outcome. The journal needs Begin first and
 * Announce later with the number Begin returned. Each class guards its state with its own mutex,
 * so callers that take several steps compare pointers, marks and holder counts again.
 */
#include "graph_caches.hpp"

#include "graph_call_text.hpp"

#include <algorithm>
#include <atomic>
#include <charconv>

namespace sovra {
namespace graph {

// Moves the entry found to the back, so the front is the least recently used one, which Store
// evicts. The returned copy counts as a holder of the graph for as long as the caller has it.
std::optional<GraphCache::Kept> GraphCache::Find(const std::string &key) {
	std::lock_guard<std::mutex> lock(mutex_);
	for (size_t at = 0; at < entries_.size(); at++) {
		if (entries_[at].key != key) {
			continue;
		}
		Entry entry = std::move(entries_[at]);
		entries_.erase(entries_.begin() + static_cast<std::ptrdiff_t>(at));
		entries_.push_back(std::move(entry));
		return Kept {entries_.back().graph, entries_.back().stamp, entries_.back().mark};
	}
	return std::nullopt;
}

std::vector<GraphCache::Kept> GraphCache::All() {
	std::lock_guard<std::mutex> lock(mutex_);
	std::vector<Kept> all;
	for (auto &entry : entries_) {
		all.push_back(Kept {entry.graph, entry.stamp, entry.mark});
	}
	return all;
}

// Hands the graph over and removes its entry only when the cache is the sole holder; a graph
// shared with a running call stays kept and nullopt is returned, as for an unknown key.
std::optional<GraphCache::Kept> GraphCache::TakeIfAlone(const std::string &key) {
	std::lock_guard<std::mutex> lock(mutex_);
	for (size_t at = 0; at < entries_.size(); at++) {
		if (entries_[at].key != key) {
			continue;
		}
		// Copies are made only here, under the lock: one holder now is one holder until it is stored again.
		if (entries_[at].graph.use_count() != 1) {
			return std::nullopt;
		}
		Kept kept {std::move(entries_[at].graph), std::move(entries_[at].stamp), entries_[at].mark};
		entries_.erase(entries_.begin() + static_cast<std::ptrdiff_t>(at));
		return kept;
	}
	return std::nullopt;
}

void GraphCache::Store(const std::string &key, const std::string &stamp, std::shared_ptr<const void> graph,
                       uint64_t mark, uint64_t moved_all_at) {
	std::lock_guard<std::mutex> lock(mutex_);
	// Entries of the same queries, kept at no mark, or read before the last move of every table can never be
	// used again.
	entries_.erase(std::remove_if(entries_.begin(), entries_.end(),
	                              [&](const Entry &entry) {
		                              return entry.key == key || entry.mark == 0 || entry.mark < moved_all_at;
	                              }),
	               entries_.end());
	// Checked after the purge above, so a live graph is evicted only when no useless entry made
	// room.
	if (entries_.size() >= CAPACITY) {
		entries_.erase(entries_.begin());
	}
	entries_.push_back(Entry {key, stamp, std::move(graph), mark});
}

// Three outcomes: no graph (key gone or entry stored again), a graph taken out with `alone` set,
// which may be changed in place, or a shared graph that stays kept and must be copied before a
// change. The caller has to drop its own reference first, or the count can't be one.
GraphCache::ToFollow GraphCache::TakeToFollow(const std::string &key, const void *judged, uint64_t mark) {
	// One look under the lock: a graph stored again since the caller judged the one it found (another
	// graph, or the same one kept at a later mark) stays kept for the calls that find it.
	std::lock_guard<std::mutex> lock(mutex_);
	ToFollow out;
	for (size_t at = 0; at < entries_.size(); at++) {
		if (entries_[at].key != key) {
			continue;
		}
		if (entries_[at].graph.get() != judged || entries_[at].mark != mark) {
			return out;
		}
		Entry entry = std::move(entries_[at]);
		entries_.erase(entries_.begin() + static_cast<std::ptrdiff_t>(at));
		if (entry.graph.use_count() == 1) {
			out.graph = std::move(entry.graph);
			out.alone = true;
			return out;
		}
		out.graph = entry.graph;
		entries_.push_back(std::move(entry));  // the most recently used
		return out;
	}
	return out;
}

// Records the pair {number of this move, number of the move before it}. With the table last moved
// at 5 and this move numbered 6, {6, 5} is kept and 6 returned for Announce.
uint64_t GraphJournal::Begin(DataVersion &version, const std::string &table) {
	std::lock_guard<std::mutex> lock(mutex_);
	auto moved = version.TableMoved(table);
	// A write begun earlier and not announced yet is forgotten: its announcement follows no move.
	begun_[DataVersion::TableKey(table)] = {moved.second, moved.first};
	return moved.second;
}

void GraphJournal::Announce(DataVersion &version, const std::string &table, Entry entry, uint64_t begun) {
	{
		std::lock_guard<std::mutex> lock(mutex_);
		auto moved = version.TableMoved(table);
		auto found = begun_.find(DataVersion::TableKey(table));
		// The write is whole when no other move of the table came between Begin and now. After
		// Begin stored {6, 5}, an announcement numbered 7 that follows 6 gives since 5, begun 6,
		// moved_at 7; if another move took 7, this one follows 7 instead of 6 and the entry gets
		// NEVER, which breaks the chain.
		bool whole = found != begun_.end() && found->second.first == begun && moved.first == begun;
		entry.since = whole ? found->second.second : NEVER;
		entry.begun = whole ? begun : 0;
		entry.moved_at = moved.second;
		// Only the record of this very write is removed; one left by a later Begin stays for its
		// own announcement.
		if (found != begun_.end() && found->second.first == begun) {
			begun_.erase(found);
		}
	}
	// Called outside the block above because Add locks the same mutex, which is not recursive.
	Add(table, std::move(entry));
}

// Appends in order of arrival, which CoversLocked relies on. Dropping the oldest entry is harmless
// to correctness: a graph marked before it finds the next entry's `since` above its mark and is
// not covered.
void GraphJournal::Add(const std::string &table, Entry entry) {
	std::lock_guard<std::mutex> lock(mutex_);
	auto &entries = tables_[table];
	bytes_ += entry.rows.size();
	entries.push_back(std::move(entry));
	if (entries.size() > ENTRIES_PER_TABLE) {
		bytes_ -= entries.front().rows.size();
		entries.erase(entries.begin());
	}
	// Over the budget: the oldest entries of every table go (a graph kept before them reads afresh).
	while (bytes_ > TEXT_BYTES) {
		bool dropped = false;
		for (auto &other : tables_) {
			// The budget is tested again for each table, so dropping stops as soon as the total
			// fits.
			if (!other.second.empty() && bytes_ > TEXT_BYTES) {
				bytes_ -= other.second.front().rows.size();
				other.second.erase(other.second.begin());
				dropped = true;
			}
		}
		if (!dropped) {
			break;
		}
	}
}

bool GraphJournal::KnownColumns(const std::string &key, std::string &names, std::vector<std::string> &types) {
	std::lock_guard<std::mutex> lock(mutex_);
	auto found = columns_.find(key);
	if (found == columns_.end()) {
		return false;
	}
	names = found->second.first;
	types = found->second.second;
	return true;
}

void GraphJournal::KeepColumns(const std::string &key, const std::string &names, const std::vector<std::string> &types) {
	std::lock_guard<std::mutex> lock(mutex_);
	// A full map is emptied as a whole rather than by age; the columns are then simply looked up
	// and kept again.
	if (columns_.size() >= 64) {
		columns_.clear();
	}
	columns_[key] = {names, types};
}

bool GraphJournal::Covers(const std::string &table, uint64_t mark, uint64_t last) {
	std::lock_guard<std::mutex> lock(mutex_);
	return CoversLocked(table, mark, last, nullptr);
}

std::optional<std::vector<GraphJournal::Entry>> GraphJournal::EntriesSince(const std::string &table, uint64_t mark,
                                                                          uint64_t last) {
	std::lock_guard<std::mutex> lock(mutex_);
	std::vector<Entry> entries;
	if (!CoversLocked(table, mark, last, &entries)) {
		return std::nullopt;
	}
	return entries;
}

// True while the table is as it was at `mark`: either it has not moved since, or its last move is
// only the Begin of a write not announced yet, with nothing between. With mark 5 and {6, 5}
// recorded it stands; once Announce moves the table to 7 it no longer does.
bool GraphJournal::StandsSince(const DataVersion &version, const std::string &table, uint64_t mark) {
	std::lock_guard<std::mutex> lock(mutex_);
	uint64_t last = version.LastMoved(table);
	if (mark == 0 || version.MovedAllAt() > mark) {
		return false;
	}
	if (last <= mark) {
		return true;
	}
	auto found = begun_.find(DataVersion::TableKey(table));
	return found != begun_.end() && found->second.first == last && found->second.second <= mark;
}

// True when the newest journal entry is the whole write begun at `begun` and no move has followed
// its announcement.
bool GraphJournal::LastIsWrite(const std::string &table, uint64_t begun, uint64_t last) {
	std::lock_guard<std::mutex> lock(mutex_);
	auto found = tables_.find(table);
	if (found == tables_.end() || found->second.empty()) {
		return false;
	}
	const Entry &entry = found->second.back();
	return begun != 0 && entry.since != NEVER && entry.begun == begun && entry.moved_at == last;
}

// Walks the entries after `mark` as an unbroken chain up to `last`. With mark 5, entries (since 5,
// begun 6, moved_at 7) and (since 7, begun 8, moved_at 9) cover last 9, but not last 10, a move
// without an entry. Mark 6 fails, as the graph may have been read in the middle of the first
// write. On false, `entries` may be partly filled, so EntriesSince discards it.
bool GraphJournal::CoversLocked(const std::string &table, uint64_t mark, uint64_t last, std::vector<Entry> *entries) {
	auto found = tables_.find(table);
	if (found == tables_.end()) {
		return false;
	}
	uint64_t at = mark;
	bool begun = false;
	for (auto &entry : found->second) {
		if (entry.moved_at <= mark) {
			continue;
		}
		// The first move after `mark` must be a write begun after it that follows a move the graph had seen;
		// each later one must follow the one before.
		if (begun ? entry.since != at : entry.since > mark || entry.begun <= mark) {
			return false;
		}
		begun = true;
		at = entry.moved_at;
		if (entries) {
			entries->push_back(entry);
		}
	}
	// Without an entry after `mark` there is nothing to follow, so this is false even when `last`
	// equals `mark`.
	return begun && at == last;
}

std::shared_ptr<const Result> KeptAnswers::Find(const std::string &key) const {
	std::lock_guard<std::mutex> lock(mutex_);
	auto found = answers_.find(key);
	return found == answers_.end() ? nullptr : found->second;
}

// Keeps the answer if it fits; otherwise nothing is reported, and AnswerOf finds out by looking it
// up again. An answer already under the key stays and is not replaced.
void KeptAnswers::Keep(const std::string &key, std::shared_ptr<const Result> answer, size_t budget) {
	size_t bytes = Bytes(*answer);
	std::lock_guard<std::mutex> lock(mutex_);
	if (answers_.size() >= MOST) {
		answers_.clear();
		bytes_ = 0;
	}
	// The subtraction stops at zero, since the sizes are unsigned: with budget 100 and 120 bytes
	// held the room is 0, not a huge number. An answer of at most one row counts 0 bytes and still
	// fits.
	if (bytes <= budget - std::min(budget, bytes_) && answers_.emplace(key, std::move(answer)).second) {
		bytes_ += bytes;
	}
}

KeptAnswers::Answers KeptAnswers::All() const {
	std::lock_guard<std::mutex> lock(mutex_);
	return answers_;
}

// Leaves the map empty so that the returned one holds the cache's only references;
// FollowKeptAnswers needs this to recognise an answer nobody else reads.
KeptAnswers::Answers KeptAnswers::TakeAll() {
	std::lock_guard<std::mutex> lock(mutex_);
	Answers taken = std::move(answers_);
	answers_.clear();
	bytes_ = 0;
	return taken;
}

void KeptAnswers::Replace(Answers answers) {
	size_t bytes = 0;
	for (auto &entry : answers) {
		bytes += Bytes(*entry.second);
	}
	std::lock_guard<std::mutex> lock(mutex_);
	answers_ = std::move(answers);
	bytes_ = bytes;
}

size_t KeptAnswers::Bytes(const Result &result) {
	if (result.RowCount() <= 1) {
		return 0;
	}
	size_t bytes = 0;
	for (auto &column : result.columns) {
		bytes += column.ints.size() * sizeof(int64_t) + column.reals.size() * sizeof(double);
	}
	return bytes;
}

// Starts at 1, because serial 0 means an answer that is not kept.
uint64_t KeptAnswers::NextSerial() {
	static std::atomic<uint64_t> next {1};
	return next++;
}

// Call after the answer's values were changed, with the rows touched. The step stores the old
// serial, and only then does the answer get a new one.
void KeptAnswers::NoteStep(Result &answer, std::vector<int32_t> rows) {
	// Beyond about a tenth of the rows a list of changes is not worth keeping: 1000 rows allow
	// 116.
	size_t most = answer.RowCount() / 10 + 16;
	if (answer.serial == 0 || rows.size() > most) {
		answer.steps.clear();  // asked from before this step, the whole answer is handed over
	} else {
		answer.steps.push_back(Result::Step {answer.serial, std::move(rows)});
		size_t total = 0, keep = answer.steps.size();
		// Counts back from the newest step to the oldest that still fits; `keep` ends as the index
		// of the first one retained. With a limit of 116 and steps of 60, 50 and 40 rows, 40 and
		// 50 fit, 60 more would make 150, so the first is dropped. Only the oldest go, so the rest
		// still lead to the present serial.
		while (keep > 0 && answer.steps.size() - keep < MOST_STEPS && total + answer.steps[keep - 1].rows.size() <= most) {
			total += answer.steps[keep - 1].rows.size();
			keep--;
		}
		answer.steps.erase(answer.steps.begin(), answer.steps.begin() + static_cast<std::ptrdiff_t>(keep));
	}
	answer.serial = NextSerial();
}

// An empty list means nothing changed; nullopt means the serial is unknown or its step was
// dropped, and the whole answer is needed. With steps from 3 (rows 2, 5) and from 7 (rows 5, 9),
// asking from 3 gives 2, 5, 9 and from 7 gives 5, 9.
std::optional<std::vector<int32_t>> KeptAnswers::ChangedSince(const Result &answer, uint64_t serial) {
	if (serial == 0) {
		return std::nullopt;
	}
	if (serial == answer.serial) {
		return std::vector<int32_t>();
	}
	for (size_t at = 0; at < answer.steps.size(); at++) {
		if (answer.steps[at].from != serial) {
			continue;
		}
		std::vector<int32_t> rows;
		for (size_t step = at; step < answer.steps.size(); step++) {
			rows.insert(rows.end(), answer.steps[step].rows.begin(), answer.steps[step].rows.end());
		}
		std::sort(rows.begin(), rows.end());
		rows.erase(std::unique(rows.begin(), rows.end()), rows.end());
		return rows;
	}
	return std::nullopt;
}

// 16 MiB plus 32 bytes for each node and edge, so the room for answers grows with the graph.
size_t KeptAnswers::Budget(const Graph &graph) {
	return (size_t(16) << 20) + 32 * (static_cast<size_t>(graph.NodeCount()) + static_cast<size_t>(graph.EdgeCount()));
}

std::optional<std::vector<int32_t>> KeptNodeSets::Find(const std::string &sql, const std::string &stamp,
                                                       const DataVersion &version) const {
	std::lock_guard<std::mutex> lock(mutex_);
	auto found = sets_.find(sql);
	if (found != sets_.end() && found->second.stamp == stamp && found->second.mark != 0 &&
	    NamedTablesHold(version, found->second.mark, sql)) {
		return found->second.nodes;
	}
	return std::nullopt;
}

// Remembers only that views were found; a stamp change, or a mark from which moves can't be told,
// makes NodeSetOf ask again.
bool KeptNodeSets::ViewsSeen(const std::string &stamp, const DataVersion &version) const {
	std::lock_guard<std::mutex> lock(mutex_);
	return views_seen_at_ != 0 && views_seen_stamp_ == stamp && version.MovedSince(views_seen_at_).has_value();
}

void KeptNodeSets::SawViews(const std::string &stamp, uint64_t mark) {
	std::lock_guard<std::mutex> lock(mutex_);
	views_seen_stamp_ = stamp;
	views_seen_at_ = mark;
}

void KeptNodeSets::Keep(const std::string &sql, const std::string &stamp, std::vector<int32_t> nodes, uint64_t mark) {
	std::lock_guard<std::mutex> lock(mutex_);
	if (sets_.size() >= MOST) {
		sets_.clear();
	}
	sets_[sql] = Kept {stamp, std::move(nodes), mark};
}

void KeptNodeSets::Clear() {
	std::lock_guard<std::mutex> lock(mutex_);
	sets_.clear();
	views_seen_stamp_.clear();
	views_seen_at_ = 0;
}

// False in doubt: when the moves since `mark` can't be told, or when a moved table has an empty
// name and so can't be looked for in the text.
bool NamedTablesHold(const DataVersion &version, uint64_t mark, const std::string &sql) {
	auto moved = version.MovedSince(mark);
	if (!moved) {
		return false;
	}
	std::string text = Lower(sql);
	for (auto &table : *moved) {
		const std::string &name = table;  // a TableKey
		if (name.empty() || NamesTable(text, name)) {
			return false;
		}
	}
	return true;
}

// Judges by names in the query texts alone. A moved table named by the edge query needs a complete
// journal chain; one named only by the node query needs none, since the node sets are compared
// later.
VersionVerdict ReuseByVersion(const DataVersion &version, GraphJournal &journal, uint64_t mark,
                              const std::string &node_sql, const std::string &edge_sql) {
	VersionVerdict verdict;
	auto moved = version.MovedSince(mark);
	if (!moved) {
		return verdict;
	}
	std::string nodes = Lower(node_sql), edges = Lower(edge_sql);
	// Not an answer yet: `fresh` is cleared only after every moved table has passed, and JudgeKept
	// reads it before `reuse`.
	verdict.reuse = Reuse::GRAPH;
	bool edges_moved = false;
	for (auto &table : *moved) {
		const std::string &name = table;  // a TableKey
		if (name.empty()) {
			return verdict;
		}
		if (NamesTable(edges, name)) {
			if (!journal.Covers(table, mark, version.LastMoved(table))) {
				return verdict;
			}
			edges_moved = true;
		} else if (NamesTable(nodes, name)) {
			verdict.nodes_moved = true;
		}
	}
	verdict.fresh = false;
	// NONE together with `fresh` false means the edges changed in a way the journal covers, which
	// JudgeKept turns into `follow`.
	verdict.reuse = edges_moved ? Reuse::NONE : verdict.nodes_moved ? Reuse::IF_SAME_NODES : Reuse::GRAPH;
	return verdict;
}

// Carries answers over to the changed graph and returns how many could follow; the others are left
// out of `to` and computed when next asked for. With `from` and `to` the same, answers are changed
// in place where possible; otherwise `from` keeps its own and `to` gets copies.
size_t FollowKeptAnswers(KeptAnswers &from, KeptAnswers &to, const Graph &changed,
                         const std::vector<Graph::EdgeChange> &changes) {
	KeptAnswers::Answers followed;
	bool in_place = &from == &to;
	for (auto &entry : in_place ? from.TakeAll() : from.All()) {
		std::shared_ptr<Result> answer;
		if (in_place && entry.second.use_count() == 1) {
			// Made as a changeable Result (AnswerOf), held by nothing else and out of every map.
			answer = std::const_pointer_cast<Result>(std::move(entry.second));
		} else {
			// Someone still reads this answer, so the change goes into a copy, which takes along
			// serial and steps and can still tell what changed.
			answer = std::make_shared<Result>(*entry.second);
		}
		std::vector<int32_t> rows;
		// AnswerKey writes the algorithm name first, up to the first semicolon.
		if (FollowAnswer(changed, entry.first.substr(0, entry.first.find(';')), changes, *answer, &rows)) {
			KeptAnswers::NoteStep(*answer, std::move(rows));
			followed.emplace(entry.first, std::move(answer));
		}
	}
	size_t count = followed.size();
	to.Replace(std::move(followed));
	return count;
}

KeptVerdict JudgeKept(const DataVersion &version, GraphJournal &journal, const GraphCache::Kept &kept,
                      const std::string &stamp, const std::string &node_sql, const std::string &edge_sql) {
	if (kept.stamp != stamp) {
		return KeptVerdict {};
	}
	VersionVerdict by_version = ReuseByVersion(version, journal, kept.mark, node_sql, edge_sql);
	KeptVerdict verdict;
	verdict.reuse = by_version.fresh ? Reuse::NONE : by_version.reuse;
	verdict.follow = !by_version.fresh && by_version.reuse == Reuse::NONE;
	verdict.nodes_moved = by_version.nodes_moved;
	return verdict;
}

// The length keeps two pairs of queries apart that join to the same text: "ab" and "c" give 2:abc,
// "a" and "bc" give 1:abc. A setting that is absent counts as empty.
std::string GraphKey(const std::map<std::string, std::string> &settings, const std::string &node_sql,
                     const std::string &edge_sql) {
	auto setting = [&settings](const char *name) {
		auto found = settings.find(name);
		return found == settings.end() ? std::string() : found->second;
	};
	// The node query's length first: the two texts are written one after the other.
	return setting("directed") + ";" + setting("weighted") + ";" + setting("aggregator") + ";" + setting("keys") + ";" +
	       std::to_string(node_sql.size()) + ":" + node_sql + edge_sql;
}

// For algorithm a with default limits, not full, and p = 0.5, the key is a;;10000;200000000;p=0.5.
// The map's order makes equal parameters give equal keys. The node sets `first` and `second` are
// not part of it, so requests that have them must not be kept under this key.
std::string AnswerKey(const AlgorithmRequest &request) {
	std::string key = request.algorithm + (request.full ? ";full;" : ";;") + std::to_string(request.all_pairs_node_limit) +
	                  ";" + std::to_string(request.exact_diameter_work_limit);
	char number[32];
	for (auto &param : request.params) {
		// Writes the shortest text that reads back as the same double, so different values never
		// share a key.
		auto written = std::to_chars(number, number + sizeof(number), param.second);
		key += ";" + param.first + "=" + std::string(number, written.ptr);
	}
	return key;
}

GraphAnswer AnswerOf(KeptAnswers &answers, const Graph &graph, const AlgorithmRequest &request, bool keeps,
                     const std::function<Result()> &compute) {
	std::string key = keeps ? AnswerKey(request) : std::string();
	GraphAnswer out;
	if (keeps) {
		out.result = answers.Find(key);
	}
	if (!out.result) {
		// Not const: a kept answer may be changed where it lies when its graph follows a write.
		auto computed = std::make_shared<Result>(compute());
		if (keeps) {
			computed->serial = KeptAnswers::NextSerial();
		}
		out.result = computed;
		if (keeps) {
			answers.Keep(key, computed, KeptAnswers::Budget(graph));
		}
	}
	// Compares pointers, not mere presence: when two calls compute the same answer at once, the
	// first one kept stays, and the other call reports its own as not kept.
	out.kept = keeps && answers.Find(key) == out.result;
	return out;
}

// Reuses a kept set while its stamp and the tables its query names hold, else reads it. A set read
// at mark 0 is returned but not kept.
std::vector<int32_t> NodeSetOf(KeptNodeSets &sets, const DataVersion &version, const std::string &sql,
                               const std::string &stamp, uint64_t mark,
                               const std::function<std::vector<int32_t>()> &read, const std::function<bool()> &has_views) {
	bool keepable = !stamp.empty() && KeepableSetQuery(sql);
	if (keepable) {
		if (auto kept = sets.Find(sql, stamp, version)) {
			return *kept;
		}
	}
	std::vector<int32_t> nodes = read();
	if (keepable && mark != 0) {
		bool views = sets.ViewsSeen(stamp, version);
		// Tables behind a view don't appear in the query text, so a move of theirs would go
		// unnoticed; with views about, sets are not kept. The finding is remembered to spare the
		// question next time.
		if (!views && has_views()) {
			sets.SawViews(stamp, mark);
			views = true;
		}
		if (!views) {
			sets.Keep(sql, stamp, nodes, mark);
		}
	}
	return nodes;
}

// `mark` must be taken before this call reads anything, so that a move during the read is noticed.
// An empty stamp bypasses the cache altogether.
std::shared_ptr<const void> GraphOf(GraphCache &cache, const DataVersion &version, GraphJournal &journal, uint64_t mark,
                                    const std::string &key, const std::string &stamp, const std::string &node_sql,
                                    const std::string &edge_sql, const SameNodes &same_nodes,
                                    const FollowGraph &follow, const ReadGraph &read) {
	if (stamp.empty()) {
		return read();
	}
	std::shared_ptr<const void> graph;
	bool followed = false;
	if (auto kept = cache.Find(key)) {
		auto verdict = JudgeKept(version, journal, *kept, stamp, node_sql, edge_sql);
		if (verdict.reuse == Reuse::GRAPH || (verdict.reuse == Reuse::IF_SAME_NODES && same_nodes(kept->graph))) {
			graph = kept->graph;
		} else if (verdict.reuse == Reuse::NONE && verdict.follow) {
			// Changed where it lies when no other call reads it, else copied with the change made.
			uint64_t then = kept->mark;
			const void *judged = kept->graph.get();
			// Gives up this call's own reference; otherwise TakeToFollow would count two holders
			// and never find the graph alone. `judged` is used only for comparing addresses.
			kept.reset();
			auto taken = cache.TakeToFollow(key, judged, then);
			if (taken.graph) {
				graph = follow(taken.graph, taken.alone, then, verdict.nodes_moved);
				followed = graph != nullptr;
			}
		}
	}
	auto held = [&]() { return NamedTablesHold(version, mark, edge_sql) && NamedTablesHold(version, mark, node_sql); };
	// A table moved while the graph was following, so the result may mix states and is read
	// afresh.
	if (followed && !held()) {
		graph = nullptr;
	}
	if (!graph) {
		graph = read();
	}
	// Checked again because a read may have taken place since. If a named table moved meanwhile,
	// the graph still serves this call but is stored at mark 0, and the next Store removes it. A
	// reused graph gets the new mark too, so later calls weigh only newer moves.
	cache.Store(key, stamp, graph, held() ? mark : 0, version.MovedAllAt());
	return graph;
}

} // namespace graph
} // namespace sovra
