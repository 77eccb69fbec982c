// The rows of a kept graph's edge tables, held in memory by the key that joins them, so that the graph
// follows an announced write from the rows the write changed alone: the edges of each changed key before
// the write, less the same after it, with no join of the tables in the database.
//
// DuckDB-free. It holds edge queries of one shape, the one the compiler writes: every table of the join
// meets the others on one key (`"s"."source_id" = "e"."id" AND "d"."source_id" = "e"."id"`), the other
// conditions are IS NOT NULL of a column, and the select list is two columns and CAST(<a column or NULL>
// AS DOUBLE). Every value is held as the text DuckDB casts it to VARCHAR, the text the package announces.
#pragma once

#include "graph_call_text.hpp"
#include "graph_data.hpp"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

namespace sovra {
namespace graph {

// An edge query of that shape: per table of the join its key column and the columns the edges read.
struct KeyedJoin {
	// A column of a table of the join: the table's position in `tables` and the column's in its `columns`.
	struct Ref {
		int table = -1;
		int column = -1;
	};
	struct Table {
		std::string table;                // lower case, unquoted (JoinQuery::Item::table)
		std::string key;                  // the join column, lower case, unquoted ("" for a join of one table)
		std::vector<std::string> columns; // the columns the select list and the conditions read, lower case
	};
	std::vector<Table> tables;
	Ref src, dst;
	Ref weight;                    // table -1: the weight is NULL
	std::vector<Ref> not_null;     // the IS NOT NULL conditions
};

// The KeyedJoin of `query`; nothing for a query of any other shape (an equality of two columns off the key,
// another condition, another select list, a table named twice, tables that do not all meet on one key).
std::optional<KeyedJoin> ReadKeyedJoin(const JoinQuery &query);

// One announced row of a table of the join: its sign, and one text or NULL per column of the table (in the
// table's own order).
struct AnnouncedRows {
	int table = -1;                    // the table's position in KeyedJoin::tables
	std::vector<size_t> positions;     // per column of KeyedJoin::Table (key first, then `columns`): its
	                                   // position among the table's own columns
	size_t width = 0;                  // the table's own columns
	const std::vector<JournalValue> *values = nullptr;  // rows as ReadJournalRows lists them
	size_t first = 0;                  // the first cell of these rows in `values`
	size_t count = 0;                  // rows
};

class EdgeRows {
public:
	// How an end's text names a node: its number, or -1 when it is not a node.
	using FindNode = std::function<int32_t(std::string_view)>;

	EdgeRows(KeyedJoin join, const GraphSettings &settings);

	// Adds a row of table `table` read from the database: its key and its columns, in the order of
	// KeyedJoin::Table::columns. False when a value does not read (a weight that is not a number).
	using Text = std::optional<std::string_view>;
	bool Add(int table, Text key, const std::vector<Text> &cells, const FindNode &find);

	// The edges `rows` (the announced rows since the rows held, table by table) change the graph by, summed
	// per edge, into `changes`; the rows held become those after them. False when they cannot be followed
	// so (a row taken that is not held, an end that is not a node, a NULL end or weight, a weight that is
	// not finite, too many edges on one key): the rows held are then no longer of any use.
	bool Follow(const std::vector<AnnouncedRows> &rows, const FindNode &find, std::vector<Graph::EdgeChange> &changes);

	const KeyedJoin &Join() const {
		return join_;
	}
	// Whether every held row of table `table` is the only one of its key, and its cells give back its
	// texts: every column of the table an end, each a node or NULL. OnlyRow then answers every key held.
	bool RowsGiveTexts(int table) const;
	// The cells of the row of table `table` held at key `key` (an end as its node, NULL_CELL for NULL),
	// when it is the key's only row; nothing for a key with none or with more.
	std::optional<std::vector<int64_t>> OnlyRow(int table, std::string_view key) const;
	// Rows held, of every table.
	size_t RowCount() const {
		return rows_;
	}
	size_t Bytes() const;

	// Edges one key may make: past it a follow gives up (the graph is read again).
	static constexpr size_t MOST_PER_KEY = 4096;
	// A NULL cell; also a weight of -0.0, whose bits it shares: a row with either cannot make an edge, so the
	// two need not be told apart.
	static constexpr int64_t NULL_CELL = INT64_MIN;

private:
	struct Held {
		// Per key: its first row, -1 for none; per row its next, and its cells (a node, a weight's bits, or
		// NULL_CELL), `width` a row.
		std::vector<int32_t> head;
		std::vector<int32_t> next;
		std::vector<int64_t> cells;
		std::vector<int32_t> free;
		size_t width = 0;
		// Rows held after the first of their key, and end cells that are not a node (see RowsGiveTexts).
		size_t extra = 0;
		size_t strays = 0;
	};
	// What a column holds: an end (a node number, -1 for a key that is not a node), a weight (its bits), or
	// only whether it is NULL.
	enum class Use { END, WEIGHT, OTHER };

	// The key's number, made when `make`; -1 when not known and not made.
	int32_t KeyNumber(std::string_view key, bool make);
	// The number of a key already made; -1 for one not known.
	int32_t KnownKey(std::string_view key, uint64_t hash) const;
	// The end cells of a row that are not a node.
	size_t Strays(int table, const int64_t *cells) const;
	bool Cell(int table, size_t column, Text value, const FindNode &find, int64_t &cell) const;
	// The edges of key `key` as the rows held give them, each counted `sign` times into `counts`.
	bool Edges(int32_t key, int64_t sign, std::vector<std::pair<std::tuple<int32_t, int32_t, uint64_t>, int64_t>> &out) const;
	void Insert(int table, int32_t key, const std::vector<int64_t> &cells);
	bool Remove(int table, int32_t key, const std::vector<int64_t> &cells);
	std::vector<int64_t> row_;       // Add's cells
	std::vector<int32_t> guess_;     // per table, the key Add met last

	KeyedJoin join_;
	GraphSettings settings_;
	std::vector<std::vector<Use>> uses_;
	std::vector<Held> held_;
	size_t rows_ = 0;
	// The keys: their texts end to end, where each starts, and open addressing over them (the key's hash in
	// the high half of a slot, its number + 1 in the low half; 0 empty).
	std::string key_text_;
	std::vector<uint32_t> key_start_;
	std::vector<uint64_t> slots_;
	uint64_t slot_mask_ = 0;
};

// When a followed line reads its edge tables' rows to hold them. Reading them costs about one fresh read of
// the graph, and each write followed from them then saves the catch-up that would have been read from the
// database. The rows are read once the line's catch-ups read from the database have together taken as long
// as the graph's fresh read did: a line followed a few times never pays for the rows, and a long one pays
// at most about twice what the better choice, known afterwards, would have cost.
class CatchUpCost {
public:
	explicit CatchUpCost(double read_seconds = 0) : read_(read_seconds > 0 ? read_seconds : 0) {
	}
	// A catch-up read from the database that took `seconds`; true when the rows are to be read now.
	bool Add(double seconds) {
		spent_ += seconds > 0 ? seconds : 0;
		return Due();
	}
	bool Due() const {
		return spent_ >= read_;
	}
	double ReadSeconds() const {
		return read_;
	}
	double Spent() const {
		return spent_;
	}

private:
	double read_ = 0;
	double spent_ = 0;
};

} // namespace graph
} // namespace sovra
