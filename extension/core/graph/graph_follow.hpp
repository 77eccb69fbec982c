// How a kept graph follows the writes the package announced (sovra_graph_journal) without being read again:
// the plan of the change from the journal, the change from the edge tables' rows held in memory, the sum of
// the edge changes a read gave, what holding the rows asks of the tables' columns, and the kept graph made
// over by the change (in place or as a copy).
//
// DuckDB-free: the registration layer reads the tables, the edge changes and the rows, and hands them here.
//
// The package announces, after each write of its connection to a table, the rows the write added and took
// away. A graph kept at an earlier mark whose edge query is a plain join of tables (the queries the
// compiler writes) follows such writes: its edges change by the edge query's rows over the changed rows
// (for the tables t1..tk that changed, with D the signed rows announced since and T the tables as they are
// now, the edges now less the edges then are the sum over every non-empty subset S of the tables of
// (-1)^(|S|+1) times the query with each table of S read as D), which a few small joins give. Anything else
// -- a move of every table, a table written without an announcement, a query of another form, a graph that
// folds parallel edges -- reads the graph afresh. Once a graph's line has spent on these joins the time its
// fresh read took (CatchUpCost), the edge tables' rows are held in memory by the key that joins them
// (graph_edge_rows.hpp), for the queries of that shape, and the change comes from them with no read of the
// database.
#pragma once

#include "data_version.hpp"
#include "graph_caches.hpp"
#include "graph_call_text.hpp"
#include "graph_edge_rows.hpp"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

namespace sovra {
namespace graph {

// A graph kept between calls, with what is kept for it: the answers of calls without node sets, the node
// sets read for calls on it, and the rows of its edge tables once they are held. The registration layer
// adds the type its node keys are written back in.
struct KeptGraph {
	std::unique_ptr<Graph> graph;
	mutable KeptAnswers answers;
	mutable KeptNodeSets sets;
	// The rows of the edge tables as this graph was read from them, by the key that joins them; taken out
	// by the call that follows writes from them, with `rows_mutex` held.
	mutable std::mutex rows_mutex;
	mutable std::shared_ptr<EdgeRows> rows;
	// The time this graph's line took to be read afresh, and its catch-ups read from the database since:
	// the rows are read to be held once these add up to that (CatchUpCost), unless they could not be held
	// or did not follow a write (`rows_refused`).
	CatchUpCost cost;
	bool rows_refused = false;

	KeptGraph() = default;
	KeptGraph(const KeptGraph &) = delete;
	KeptGraph &operator=(const KeptGraph &) = delete;

	std::shared_ptr<EdgeRows> TakeRows() const;
	void KeepRows(std::shared_ptr<EdgeRows> held) const;
};

// How the graph calls read their graphs, process-wide, as sovra_graph_reads() tells them.
struct GraphReads {
	std::atomic<uint64_t> fresh {0};     // graphs read from their tables
	std::atomic<uint64_t> followed {0};  // graphs brought up to date by announced writes
	// Of the followed reads, those that changed the kept graph where it lies; and the kept answers followed.
	std::atomic<uint64_t> in_place {0};
	std::atomic<uint64_t> answers_followed {0};
	// Answers handed over by sovra_graph_answer_since as the rows changed since one handed over before.
	std::atomic<uint64_t> handed_changes {0};
	// Of the followed reads, those whose change came from the edge tables' rows held in memory.
	std::atomic<uint64_t> held {0};

	// "fresh=..;followed=..;in_place=..;answers_followed=..;handed_changes=..;held=..".
	std::string Text() const;
};
GraphReads &Reads();

// A table's columns as the journal keeps them: their names, each quoted, joined by ", ", and their types.
// False when the table cannot be read so.
using ColumnsOf = std::function<bool(const std::string &table, std::string &columns, std::vector<std::string> &types)>;

// The change a graph kept at data version `then`, with edge query `query`, follows: per table of the join
// the announced rows since, as a relation of literals and as one of parameters (their cells in
// `parameters`, usable while `parameterized`: every announced row read back).
struct FollowPlan {
	std::map<std::string, std::string> deltas;
	std::map<std::string, std::string> delta_parameters;
	std::vector<JournalValue> parameters;
	bool parameterized = true;
	// Per table with announced rows: its columns, its first cell in `parameters`, its rows there and its
	// width.
	struct Announced {
		std::string columns;
		size_t first_cell = 0;
		size_t rows = 0;
		size_t width = 0;
	};
	std::map<std::string, Announced> announced;
	// The positions in the query's tables of those with announced rows.
	std::vector<size_t> changed;
	// A table the node query names moved: the node keys are to be read again.
	bool nodes_moved = false;
};

// The plan of the change, or nothing when the graph cannot follow (it is then read afresh): every table
// moved, a table the edge query names otherwise than as a table of its join moved, a move of a table that
// is not an announced write begun after `then`, a table whose columns changed, more announced rows than an
// eighth of the graph's `edge_count` edges (reading afresh is about as quick), or more than six tables
// changed. `nodes_moved`: the caller already knows a table the node query names moved.
std::optional<FollowPlan> PlanFollow(const DataVersion &version, GraphJournal &journal, uint64_t then,
                                     const JoinQuery &query, const std::string &node_sql,
                                     const std::string &edge_sql, bool nodes_moved, int64_t edge_count,
                                     const ColumnsOf &columns_of);

// The change `plan`'s announced rows make, from the edge tables' rows `held` (held at the graph's own data
// version), into `changes`; false when they cannot give it (the rows held are then of no more use).
bool FollowHeldRows(EdgeRows &held, const JoinQuery &query, const FollowPlan &plan, const Graph &graph,
                    std::vector<Graph::EdgeChange> &changes);

// The rows of an edge-change read summed per edge: each row's ends (smaller first on an undirected graph),
// weight and sign.
class EdgeChangeTally {
public:
	explicit EdgeChangeTally(bool directed) : directed_(directed) {
	}
	void Add(int32_t u, int32_t v, double weight, int64_t sign);
	// The edges whose signs do not cancel, in order of their ends and weight.
	std::vector<Graph::EdgeChange> Changes() const;

private:
	bool directed_;
	std::map<std::tuple<int32_t, int32_t, uint64_t>, std::pair<double, int64_t>> counts_;
};

// The names of a table's columns as ColumnsOf joins them, each unquoted and in lower case ("" for one that
// does not read as a name).
std::vector<std::string> ColumnNames(const std::string &names);

// Per column of `table` of a keyed join (its key first, then its columns), the column's position among
// the table's own columns `names`; false when one is not there.
bool ColumnPositions(const KeyedJoin::Table &table, const std::vector<std::string> &names,
                     std::vector<size_t> &positions);

// Whether a type name DuckDB gives is one of its integer types.
bool IsIntegerName(const std::string &type);

// What holding the rows of a keyed join's tables asks of their columns: per table the positions of its key
// and columns among its own (ColumnPositions), and whether a key is text (DuckDB's equality then meets its
// bytes only without a collation, which the caller checks). Nothing when the rows are not held: a table or
// column not found, a key other than text or an integer, text and integer keys together (they meet through
// a cast), an end that is not text or an integer, a column both an end and the weight, a weight other than
// DOUBLE or an integer below UBIGINT, or a weighted graph without a weight column.
struct HeldRowsShape {
	std::vector<std::vector<size_t>> positions;
	bool text_keys = false;
};
std::optional<HeldRowsShape> ShapeOfHeldRows(const KeyedJoin &join, bool weighted, const ColumnsOf &columns_of);

// The rows held at most for a graph: four per edge and node, and some.
size_t HeldRowsBudget(const Graph &graph);

// The statement that reads a table of the join (`from`: its name as the edge query writes it) to be held:
// its key, then its columns, each as text.
std::string HeldRowsSql(const KeyedJoin::Table &table, const std::string &from);

// The statement that asks whether the join's tables (all of the main schema) were made without a collation
// and the database sets none, and whether its one row says so.
std::string CollationFreeSql(const KeyedJoin &join);
bool CollationFree(const KeyedJoin &join, const std::vector<std::vector<std::optional<std::string>>> &rows);

// Whether node keys read again are those of `graph`: the same keys in the same order.
bool SameKeys(const Graph &graph, const std::vector<int64_t> &keys);
bool SameKeys(const Graph &graph, const std::vector<std::string> &keys);

// `changes` made on `from` (read at the data version before them), with `cost`, `refused` and the rows
// `held` for the graph after them, into `to`: where it lies when `to` is `from` (nothing else holds it; its
// node sets are forgotten), else as a copy in `to`, which holds no graph yet. The kept answers that follow
// the change cheaply (degrees, components joined) come along; the others are computed again when asked.
// False when the change cannot be made (the graph is then read afresh).
bool MakeChange(const KeptGraph &from, KeptGraph &to, const std::vector<Graph::EdgeChange> &changes,
                const CatchUpCost &cost, bool refused, std::shared_ptr<EdgeRows> held);

// What sovra_graph_journal announces for one write: the table's generations before and after it, its
// columns and its rows; nothing when they are not that (the columns not closed or empty, no generation
// after, rows that are not a list of (sign, value, ...) with one quoted text or NULL per column).
std::optional<GraphJournal::Entry> ReadAnnouncement(const std::string &before, const std::string &after,
                                                    const std::string &columns, const std::string &rows);
// The number sovra_graph_write_begins answered, as its text; nothing for other text.
std::optional<uint64_t> ReadBegun(const std::string &text);

} // namespace graph
} // namespace sovra
