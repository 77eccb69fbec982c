// What the graph calls keep between calls for one database: the graphs they built (GraphCache), the rows
// announced writes added and took (GraphJournal), and per graph the answers of calls without node sets
// (KeptAnswers) and the node sets read for calls on it (KeptNodeSets). The registration layer owns the
// graphs themselves and the reads; here is what is kept, and when it is forgotten.
#pragma once

#include "data_version.hpp"
#include "graph_algorithms.hpp"
#include "graph_call_text.hpp"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace sovra {
namespace graph {

// Graphs that sovra_graph_algorithm built, each kept under the text of the queries it was read with, the
// stamp the call stated (a call that states another stamp reads its graph again: see JudgeKept) and the
// database's data version before it was read (its mark; see ReuseByVersion for when it is used again).
class GraphCache {
public:
	struct Kept {
		std::shared_ptr<const void> graph;
		std::string stamp;
		uint64_t mark = 0;
	};
	// The graph kept under `key`, if any (it becomes the most recently used).
	std::optional<Kept> Find(const std::string &key);
	// The graph kept under `key` taken out of the cache, when nothing but the cache holds it (no call is
	// reading it): the caller may then change it and store it again. Nullopt otherwise.
	std::optional<Kept> TakeIfAlone(const std::string &key);
	// Keeps `graph` under `key`, read at `mark` (0: at no mark it can be used again from) for a call at
	// `stamp`; graphs kept at no mark or before `moved_all_at` (the data version's last move of every table)
	// are dropped.
	void Store(const std::string &key, const std::string &stamp, std::shared_ptr<const void> graph, uint64_t mark,
	           uint64_t moved_all_at = 0);
	// The graph the caller judged (`judged`, kept under `key` at `mark`), for following the writes since: taken
	// out of the cache when nothing but the cache holds it (`alone`: the caller may change it where it lies and
	// store it again), else the one kept, to be copied. No graph when another one, or the same one at another
	// mark, is kept there now (stored again since the caller found it): that one stays kept.
	struct ToFollow {
		std::shared_ptr<const void> graph;
		bool alone = false;
	};
	ToFollow TakeToFollow(const std::string &key, const void *judged, uint64_t mark);
	// Every graph kept now, the most recently used last.
	std::vector<Kept> All();

	static constexpr size_t CAPACITY = 2;

private:
	struct Entry {
		std::string key;
		std::string stamp;
		std::shared_ptr<const void> graph;
		uint64_t mark = 0;
	};
	std::mutex mutex_;
	std::vector<Entry> entries_;  // least recently used first
};

// The rows that writes of the package's connection added to and took from tables, announced by the package
// after each write (sovra_graph_journal), so that a kept graph can follow the writes without reading its
// tables again. Each entry holds the data version's moves of its table around the write; a kept graph
// follows only an unbroken chain of entries from its own mark to the table's last move (Covers).
//
// A write is told twice: when it begins (Begin, inside the write's own transaction before it writes) and
// when its rows are announced after its commit (Announce). A graph read between the two may hold the
// write's rows or not, whoever read it (another connection, another model of the same database): the move
// at the begin is after its mark, or the move before the write is not, and no such graph follows the
// write.
class GraphJournal {
public:
	struct Entry {
		// The package's generations of the table before and after the write, as it names them ("" for none);
		// kept for its own reading, what a graph follows is told by the moves below.
		std::string before;
		std::string after;
		// The data version's last move that reached the table before this write began, the move at its begin,
		// and the move its announcement made. An entry of a write whose begin is not known, or whose table moved
		// otherwise between its begin and its announcement, follows no move (`since` is NEVER).
		uint64_t since = 0;
		uint64_t begun = 0;
		uint64_t moved_at = 0;
		std::string columns;  // the table's columns, each quoted, joined by ", "
		std::string rows;     // "(sign, value, ...), ..." with each value a quoted text or NULL; "" for none
		size_t row_count = 0;
	};
	static constexpr uint64_t NEVER = UINT64_MAX;

	// A write of `table` is about to run: the table moves in `version` now, before the write can be seen,
	// and that move is returned for the write's announcement to name.
	uint64_t Begin(DataVersion &version, const std::string &table);
	// The rows of the write of `table` that Begin returned `begun` for: the table moves again, and `entry` is
	// added with the moves (see Entry).
	void Announce(DataVersion &version, const std::string &table, Entry entry, uint64_t begun);
	void Add(const std::string &table, Entry entry);
	// Whether every move of `table` after the data version `mark`, up to its last move `last`, was an
	// announced write begun after `mark` (each entry's move following the previous one's with no other move
	// between).
	bool Covers(const std::string &table, uint64_t mark, uint64_t last);
	// The entries of those writes, in order, when Covers(table, mark, last); nullopt otherwise.
	std::optional<std::vector<Entry>> EntriesSince(const std::string &table, uint64_t mark, uint64_t last);
	// Whether the last move of `table`, `last`, was the announcement of the write Begin returned `begun` for,
	// with no other move of the table between its begin and its announcement.
	bool LastIsWrite(const std::string &table, uint64_t begun, uint64_t last);
	// Whether `table` moved after the data version `mark` only by the begin of the write begun last and not
	// announced yet, if at all: what was read of it at `mark` is what that write finds.
	bool StandsSince(const DataVersion &version, const std::string &table, uint64_t mark);

	// The column names and types of a table as read while the data version's last move of every table stood
	// (`key`: that move and the table; DDL moves every table).
	bool KnownColumns(const std::string &key, std::string &names, std::vector<std::string> &types);
	void KeepColumns(const std::string &key, const std::string &names, const std::vector<std::string> &types);

	// What the journal keeps at most: per table the latest entries, and row texts of all tables together.
	static constexpr size_t ENTRIES_PER_TABLE = 256;
	static constexpr size_t TEXT_BYTES = size_t(64) << 20;

private:
	bool CoversLocked(const std::string &table, uint64_t mark, uint64_t last, std::vector<Entry> *entries);
	std::mutex mutex_;
	std::map<std::string, std::vector<Entry>> tables_;
	// Per table, the write begun last and not announced yet: (its move at the begin, the move before it).
	std::map<std::string, std::pair<uint64_t, uint64_t>> begun_;
	size_t bytes_ = 0;
	std::map<std::string, std::pair<std::string, std::vector<std::string>>> columns_;
};

// The answers of calls without node sets on one graph, by algorithm and parameters: a property of the
// graph, asked again while the graph is reused, is not computed again. One-row answers (counts, flags,
// averages) are always kept; longer ones (a value per node, ...) while their bytes together stay within
// the budget the caller gives (Budget(), about as much as the graph itself).
class KeptAnswers {
public:
	using Answers = std::map<std::string, std::shared_ptr<const Result>>;

	std::shared_ptr<const Result> Find(const std::string &key) const;
	// Keeps `answer` under `key` unless one is kept there already or it does not fit `budget`; more than
	// MOST answers (parameters swept in a loop) forget the earlier ones first.
	void Keep(const std::string &key, std::shared_ptr<const Result> answer, size_t budget);
	// Every kept answer.
	Answers All() const;
	// Every kept answer, taken out: none is kept after it (Replace puts those that followed back).
	Answers TakeAll();
	// Keeps `answers` in place of every kept one (those that followed a change of the graph).
	void Replace(Answers answers);

	// The bytes an answer counts against the budget: its columns', none for a one-row answer.
	static size_t Bytes(const Result &result);

	// A new answer number (never 0), for an answer about to be kept.
	static uint64_t NextSerial();
	// Notes that `answer` followed a change of its graph that changed `rows` (sorted, each once): it takes a
	// new number, and the step is kept under the number it had. Steps older than the last MOST_STEPS, or
	// past a tenth of the answer's rows altogether, are forgotten.
	static void NoteStep(Result &answer, std::vector<int32_t> rows);
	// The rows of `answer` that may differ from its answer numbered `serial` (sorted, each once); nullopt
	// when it never had that number, or had it before the steps it keeps.
	static std::optional<std::vector<int32_t>> ChangedSince(const Result &answer, uint64_t serial);
	// The budget of a graph's answers of more than one row.
	static size_t Budget(const Graph &graph);

	static constexpr size_t MOST = 64;
	static constexpr size_t MOST_STEPS = 32;

private:
	mutable std::mutex mutex_;
	Answers answers_;
	size_t bytes_ = 0;
};

// The answers `from` keeps that follow `changes` of their graph (FollowAnswer on `changed`, the graph after
// them), kept by `to` in place of its own, each with its step noted (NoteStep). When `from` is `to` (the
// graph changed where it lies) the answers are taken out first, and one nothing else holds is changed where
// it lies; otherwise each is copied. The number of answers that followed.
size_t FollowKeptAnswers(KeptAnswers &from, KeptAnswers &to, const Graph &changed,
                         const std::vector<Graph::EdgeChange> &changes);

// The node sets read for calls on one graph, by the text of their query, with the stamp of their call and
// the data version they were read at: a set is used again by a call at the same stamp while no table its
// query names moved since. No set is kept while the database was seen to have a view (the caller says so: a
// view names tables the query text does not).
class KeptNodeSets {
public:
	// The set `sql` read for a call at `stamp`, while no table the query names moved in `version` since it
	// was read.
	std::optional<std::vector<int32_t>> Find(const std::string &sql, const std::string &stamp,
	                                         const DataVersion &version) const;
	// Whether views were seen at `stamp`, and no move of every table came since; SawViews records a sight at
	// `mark`.
	bool ViewsSeen(const std::string &stamp, const DataVersion &version) const;
	void SawViews(const std::string &stamp, uint64_t mark);
	// Keeps `nodes` read by `sql` at `mark` for a call at `stamp`; more than MOST queries (sets swept in a
	// loop) forget the earlier ones first.
	void Keep(const std::string &sql, const std::string &stamp, std::vector<int32_t> nodes, uint64_t mark);
	// Forgets every set and the views seen (the graph changed where it lies).
	void Clear();

	static constexpr size_t MOST = 16;

private:
	struct Kept {
		std::string stamp;
		std::vector<int32_t> nodes;
		uint64_t mark = 0;
	};
	mutable std::mutex mutex_;
	std::map<std::string, Kept> sets_;
	std::string views_seen_stamp_;
	uint64_t views_seen_at_ = 0;
};

// The key a graph is kept under (GraphCache): the settings that shape it and the text of its two queries.
std::string GraphKey(const std::map<std::string, std::string> &settings, const std::string &node_sql,
                     const std::string &edge_sql);

// The algorithm and every parameter of a request without node sets, as the key of its kept answer.
std::string AnswerKey(const AlgorithmRequest &request);

// The answer of `request` on a graph whose answers `answers` keeps: the one kept under its key, else what
// `compute` gives, kept when `keeps` (a call without node sets that has columns). `kept`: the answer given
// is the one kept, with a number to ask from later.
struct GraphAnswer {
	std::shared_ptr<const Result> result;
	bool kept = false;
};
GraphAnswer AnswerOf(KeptAnswers &answers, const Graph &graph, const AlgorithmRequest &request, bool keeps,
                     const std::function<Result()> &compute);

// The node set `sql` names on a graph whose sets `sets` keeps, read at data version `mark` for a call at
// `stamp`: a set kept for an earlier call on the graph while KeptNodeSets::Find says it holds (only with a
// stamp, for a query KeepableSetQuery takes), else the one `read` gives, kept unless the database has a view
// (`has_views`, not asked again while a sight of one stands: a view names tables the query text does not).
std::vector<int32_t> NodeSetOf(KeptNodeSets &sets, const DataVersion &version, const std::string &sql,
                               const std::string &stamp, uint64_t mark, const std::function<std::vector<int32_t>()> &read,
                               const std::function<bool()> &has_views);

// Whether no table that `sql` names (as a word, any case) moved after the data version `mark`.
bool NamedTablesHold(const DataVersion &version, uint64_t mark, const std::string &sql);

// What the database's data version says of a graph read with `node_sql` and `edge_sql` at `mark`: `fresh`
// when anything but announced writes may have changed what the edge query reads (any table moved, or a
// table it names moved otherwise), else `reuse`: GRAPH while no table either query names moved,
// IF_SAME_NODES while the moved ones are named by the node query alone (`nodes_moved`), NONE when announced
// writes moved a table the edge query names (the graph may follow them).
struct VersionVerdict {
	bool fresh = true;
	Reuse reuse = Reuse::NONE;
	bool nodes_moved = false;
};
VersionVerdict ReuseByVersion(const DataVersion &version, GraphJournal &journal, uint64_t mark,
                              const std::string &node_sql, const std::string &edge_sql);

// What a call at `stamp` does with the graph `kept`: read it again when the graph was kept at another stamp
// (the caller's own word that something changed), else the data version's verdict (ReuseByVersion).
// `follow`: the graph may follow the writes made since it was read, announced writes to its edge tables
// (`nodes_moved`: a table the node query names moved too).
struct KeptVerdict {
	Reuse reuse = Reuse::NONE;
	bool follow = false;
	bool nodes_moved = false;
};
KeptVerdict JudgeKept(const DataVersion &version, GraphJournal &journal, const GraphCache::Kept &kept,
                      const std::string &stamp, const std::string &node_sql, const std::string &edge_sql);

// The graph a call at `stamp` reads, with its queries `node_sql` and `edge_sql`, kept under `key` in `cache`;
// `mark` is the data version taken before the call read anything. Without a stamp nothing is kept: the
// graph is what `read` gives. With one, the graph kept under `key` while JudgeKept reuses it (IF_SAME_NODES:
// when `same_nodes` says the node query gives its nodes still), else, where it may follow the writes since,
// what `follow` makes of it (handed the graph taken to follow, whether nothing else holds it, the mark it
// was read at and whether a table the node query names moved; nullptr: it cannot follow), else what `read`
// gives; kept under `key` afterwards. A write that began after `mark` to a table either query names (another
// connection's, say) may or may not be in what was read since: a followed graph, whose change read those
// tables as they are now, is read afresh, and a graph read meanwhile is kept at no mark, so no later call
// takes that write into it a second time.
using SameNodes = std::function<bool(const std::shared_ptr<const void> &graph)>;
using FollowGraph = std::function<std::shared_ptr<const void>(const std::shared_ptr<const void> &graph, bool alone,
                                                              uint64_t then, bool nodes_moved)>;
using ReadGraph = std::function<std::shared_ptr<const void>()>;
std::shared_ptr<const void> GraphOf(GraphCache &cache, const DataVersion &version, GraphJournal &journal, uint64_t mark,
                                    const std::string &key, const std::string &stamp, const std::string &node_sql,
                                    const std::string &edge_sql, const SameNodes &same_nodes,
                                    const FollowGraph &follow, const ReadGraph &read);

} // namespace graph
} // namespace sovra
