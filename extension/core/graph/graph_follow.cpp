/*
 * Decides whether a kept graph can be brought up to date from the journal of announced writes, and
 * carries it out. PlanFollow gathers the rows announced since the graph's version into a plan,
 * both as SQL relations and as a flat list of cells. FollowHeldRows passes those cells to
 * EdgeRows, EdgeChangeTally sums edge changes handed to it one by one, and MakeChange applies a
 * list of changes to the graph and its kept answers. ShapeOfHeldRows and the collation check tell
 * whether comparing texts in memory matches the join in the database. A step that cannot go on
 * returns nothing or false.
 */
#include "graph_follow.hpp"

#include "sql_text.hpp"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <iterator>

namespace sovra {
namespace graph {

// Moves the pointer out under the lock, so of two callers at once one gets the rows and the other
// null. Until KeepRows is called, the graph has no rows.
std::shared_ptr<EdgeRows> KeptGraph::TakeRows() const {
	std::lock_guard<std::mutex> lock(rows_mutex);
	return std::move(rows);
}

// Replaces whatever is kept; a null `held` drops the rows.
void KeptGraph::KeepRows(std::shared_ptr<EdgeRows> held) const {
	std::lock_guard<std::mutex> lock(rows_mutex);
	rows = std::move(held);
}

// Each counter is loaded on its own, so a text made while graphs are being followed can mix counts
// from before and after one of them.
std::string GraphReads::Text() const {
	return "fresh=" + std::to_string(fresh.load()) + ";followed=" + std::to_string(followed.load()) +
	       ";in_place=" + std::to_string(in_place.load()) + ";answers_followed=" + std::to_string(answers_followed.load()) +
	       ";handed_changes=" + std::to_string(handed_changes.load()) + ";held=" + std::to_string(held.load());
}

// One set of counters for the whole process, made on the first call; the language makes that first
// call thread-safe.
GraphReads &Reads() {
	static GraphReads reads;
	return reads;
}

// Returns nothing as soon as one moved table cannot be followed, since a plan that left out a
// table's rows would give wrong edges.
std::optional<FollowPlan> PlanFollow(const DataVersion &version, GraphJournal &journal, uint64_t then,
                                     const JoinQuery &query, const std::string &node_sql,
                                     const std::string &edge_sql, bool nodes_moved, int64_t edge_count,
                                     const ColumnsOf &columns_of) {
	auto moved = version.MovedSince(then);
	if (!moved) {
		return std::nullopt;  // every table moved
	}
	FollowPlan plan;
	plan.nodes_moved = nodes_moved;
	std::string nodes = Lower(node_sql), edges = Lower(edge_sql);
	size_t delta_rows = 0;
	for (auto &table : *moved) {
		if (table.empty()) {
			return std::nullopt;
		}
		// A table can feed the nodes, the edges or both. One that the edge query does not name has
		// no more to add than this flag.
		plan.nodes_moved = plan.nodes_moved || NamesTable(nodes, table);
		if (!NamesTable(edges, table)) {
			continue;
		}
		bool listed = std::any_of(query.from.begin(), query.from.end(),
		                          [&](const JoinQuery::Item &item) { return item.table == table; });
		if (!listed) {
			return std::nullopt;  // named otherwise than as a table of the join
		}
		auto chain = journal.EntriesSince(table, then, version.LastMoved(table));
		if (!chain) {
			return std::nullopt;
		}
		std::string columns;
		std::vector<std::string> types;
		if (!columns_of(table, columns, types)) {
			return std::nullopt;
		}
		std::string rows;
		// SQL parameters count from 1 and cells from 0: if the tables before left 6 cells, this
		// table starts at parameter 7 and at cell 6.
		size_t first = plan.parameters.size() + 1, table_rows = 0;
		size_t first_cell = plan.parameters.size();
		for (auto &link : *chain) {
			// The announced rows are read with the columns the table has now, so an entry written
			// under another column list cannot be used.
			if (link.columns != columns) {
				return std::nullopt;  // the table's columns changed
			}
			delta_rows += link.row_count;
			if (!link.rows.empty()) {
				rows += (rows.empty() ? "" : ", ") + link.rows;
				size_t count = 0;
				// Once one text fails to read, the && skips the remaining ones and `count` stays
				// 0. The cells, delta_parameters and `announced` therefore describe all rows only
				// while `parameterized` is true.
				plan.parameterized =
				    plan.parameterized && ReadJournalRows(link.rows, types.size(), count, &plan.parameters);
				table_rows += count;
			}
		}
		if (!rows.empty()) {
			plan.deltas[table] = DeltaRelation(columns, types, rows);
			plan.delta_parameters[table] = DeltaRelationOfParameters(columns, types, table_rows, first);
			plan.announced[table] = FollowPlan::Announced {columns, first_cell, table_rows, types.size()};
		}
	}
	// Many rows changed: reading the graph afresh is about as quick.
	if (delta_rows > static_cast<size_t>(edge_count / 8 + 1024)) {
		return std::nullopt;
	}
	// One term per non-empty subset of the join's tables with announced rows.
	for (size_t item = 0; item < query.from.size(); item++) {
		// Holds positions in the FROM list, not table names, so a table joined with itself counts
		// once per place.
		if (plan.deltas.count(query.from[item].table)) {
			plan.changed.push_back(item);
		}
	}
	// Six changed places already make 2^6 - 1 = 63 terms, and each further one doubles that.
	if (plan.changed.size() > 6) {
		return std::nullopt;
	}
	return plan;
}

// Translates the plan into the form Follow takes. The AnnouncedRows point into plan.parameters, so
// the plan has to stay unchanged during the call. On false, `held` may be partly changed and must
// not be kept.
bool FollowHeldRows(EdgeRows &held, const JoinQuery &query, const FollowPlan &plan, const Graph &graph,
                    std::vector<Graph::EdgeChange> &changes) {
	std::vector<AnnouncedRows> rows;
	const auto &join = held.Join();
	for (size_t item : plan.changed) {
		const std::string &table = query.from[item].table;
		const auto &entry = plan.announced.at(table);
		AnnouncedRows of;
		for (size_t at = 0; at < join.tables.size(); at++) {
			if (join.tables[at].table == table) {
				of.table = static_cast<int>(at);
			}
		}
		// Refuses a table the join does not have, or one whose announced columns lack a column the
		// join reads.
		if (of.table < 0 || !ColumnPositions(join.tables[of.table], ColumnNames(entry.columns), of.positions)) {
			return false;
		}
		of.values = &plan.parameters;
		of.first = entry.first_cell;
		of.count = entry.rows;
		of.width = entry.width;
		rows.push_back(std::move(of));
	}
	// Without any changed table there is nothing to follow from, and that is reported as false,
	// not as an empty change.
	return !rows.empty() && held.Follow(rows, [&](std::string_view text) { return graph.Find(text); }, changes);
}

// Adds `sign` to the count of one edge, told apart by its ends and the exact bits of its weight.
// In an undirected graph (5, 2) and (2, 5) share an entry, so adding one and taking the other
// cancels out.
void EdgeChangeTally::Add(int32_t u, int32_t v, double weight, int64_t sign) {
	if (!directed_ && u > v) {
		std::swap(u, v);
	}
	uint64_t bits;
	std::memcpy(&bits, &weight, sizeof(bits));
	auto &count = counts_[std::make_tuple(u, v, bits)];
	count.first = weight;
	count.second += sign;
}

std::vector<Graph::EdgeChange> EdgeChangeTally::Changes() const {
	std::vector<Graph::EdgeChange> out;
	for (auto &entry : counts_) {
		// Entries that came back to 0 stay in the map but are no change of the graph.
		if (entry.second.second != 0) {
			out.push_back(Graph::EdgeChange {std::get<0>(entry.first), std::get<1>(entry.first), entry.second.first,
			                                 entry.second.second});
		}
	}
	return out;
}

std::vector<std::string> ColumnNames(const std::string &names) {
	std::vector<std::string> out;
	bool closed = false;
	std::vector<bool> outside = OutsideQuotes(names, closed);
	size_t start = 0;
	// Runs one step past the end, so that the last name, which no comma follows, is closed too.
	for (size_t at = 0; at <= names.size(); at++) {
		if (at < names.size() && !(outside[at] && names[at] == ',')) {
			continue;
		}
		std::string name = names.substr(start, at - start);
		size_t first = name.find_first_not_of(' '), last = name.find_last_not_of(' ');
		std::string part;
		// A name that does not read still takes its place as an empty string; leaving it out would
		// shift the positions of all names after it. `"id", "a,b"` gives the two names id and a,b.
		out.push_back(first != std::string::npos && NamePart(name.substr(first, last - first + 1), part)
		                  ? Lower(part)
		                  : std::string());
		start = at + 1;
	}
	return out;
}

bool ColumnPositions(const KeyedJoin::Table &table, const std::vector<std::string> &names,
                     std::vector<size_t> &positions) {
	positions.clear();
	// The key goes first, so positions[0] belongs to the key and positions[n + 1] to
	// table.columns[n]. Follow and ShapeOfHeldRows index it that way.
	std::vector<std::string> wanted = {table.key};
	wanted.insert(wanted.end(), table.columns.begin(), table.columns.end());
	for (size_t at = 0; at < wanted.size(); at++) {
		if (at == 0 && table.key.empty()) {
			// A placeholder that keeps the columns at n + 1; neither Follow nor ShapeOfHeldRows
			// reads it for such a table.
			positions.push_back(0);  // a join of one table has no key
			continue;
		}
		auto found = std::find(names.begin(), names.end(), wanted[at]);
		if (found == names.end()) {
			return false;
		}
		positions.push_back(static_cast<size_t>(found - names.begin()));
	}
	return true;
}

// Matches the exact upper-case name. HUGEINT and DECIMAL are not listed, so ShapeOfHeldRows
// refuses them as keys, ends and weights.
bool IsIntegerName(const std::string &type) {
	static const char *const NAMES[] = {"TINYINT", "SMALLINT", "INTEGER", "BIGINT", "UTINYINT", "USMALLINT",
	                                    "UINTEGER", "UBIGINT"};
	return std::any_of(std::begin(NAMES), std::end(NAMES), [&](const char *name) { return type == name; });
}

// Accepts a join only if types allow its values to be compared as text. Integers of different
// widths may meet, since 5 has the same text in an INTEGER and a BIGINT column.
std::optional<HeldRowsShape> ShapeOfHeldRows(const KeyedJoin &join, bool weighted, const ColumnsOf &columns_of) {
	HeldRowsShape shape;
	shape.positions.resize(join.tables.size());
	bool integer_keys = false;
	for (size_t at = 0; at < join.tables.size(); at++) {
		const auto &table = join.tables[at];
		std::string columns;
		std::vector<std::string> types;
		if (!columns_of(table.table, columns, types) || !ColumnPositions(table, ColumnNames(columns), shape.positions[at])) {
			return std::nullopt;
		}
		const auto &positions = shape.positions[at];
		if (!table.key.empty()) {
			const std::string &type = types[positions[0]];
			shape.text_keys = shape.text_keys || type == "VARCHAR";
			integer_keys = integer_keys || IsIntegerName(type);
			if (type != "VARCHAR" && !IsIntegerName(type)) {
				return std::nullopt;
			}
		}
		for (size_t column = 0; column < table.columns.size(); column++) {
			const std::string &type = types[positions[column + 1]];
			bool end = (join.src.table == static_cast<int>(at) && join.src.column == static_cast<int>(column)) ||
			           (join.dst.table == static_cast<int>(at) && join.dst.column == static_cast<int>(column));
			bool weight = weighted && join.weight.table == static_cast<int>(at) &&
			              join.weight.column == static_cast<int>(column);
			// A held cell is either a node number or a weight's bits, so one column cannot serve
			// as both.
			if (end && weight) {
				return std::nullopt;
			}
			if (end && type != "VARCHAR" && !IsIntegerName(type)) {
				return std::nullopt;
			}
			// FLOAT is refused because its short text reads back as another double: 0.1 as a
			// FLOAT, cast to DOUBLE, is about 0.100000001, while the text 0.1 reads as 0.1.
			if (weight && type != "DOUBLE" && (!IsIntegerName(type) || type == "UBIGINT")) {
				return std::nullopt;
			}
		}
	}
	// In the database the text '01' can meet the integer 1 through a cast; held as the texts 01
	// and 1 they would be two keys.
	if (shape.text_keys && integer_keys) {
		return std::nullopt;  // keys that meet through a cast
	}
	// Edges gives up on an edge without a weight in a weighted graph, so holding these rows would
	// be of no use.
	if (weighted && join.weight.table < 0) {
		return std::nullopt;
	}
	return shape;
}

// Grows with the graph, with a fixed part that leaves room for a small one: 1,000 edges and 500
// nodes give 4 * 1,500 + 4096 = 10,096.
size_t HeldRowsBudget(const Graph &graph) {
	return 4 * (static_cast<size_t>(graph.EdgeCount()) + static_cast<size_t>(graph.NodeCount())) + 4096;
}

// Selects the key first and then the columns in the order of table.columns, the order in which
// EdgeRows::Add takes them. `from` goes into the statement as it is, so it must already be valid,
// quoted SQL.
std::string HeldRowsSql(const KeyedJoin::Table &table, const std::string &from) {
	std::string select = "CAST(" + sql::Ident(table.key) + " AS VARCHAR)";
	for (auto &column : table.columns) {
		select += ", CAST(" + sql::Ident(column) + " AS VARCHAR)";
	}
	return "SELECT " + select + " FROM " + from;
}

// Held keys are compared byte by byte, while a collation could let 'A' meet 'a' in the database.
// The search for `collate` in the table's SQL is broad: a column merely named so also counts,
// which only leads to a refusal.
std::string CollationFreeSql(const KeyedJoin &join) {
	std::string tables;
	for (auto &table : join.tables) {
		tables += (tables.empty() ? "" : ", ") + sql::Literal(table.table);
	}
	return "SELECT count(*), count(*) FILTER (WHERE lower(sql) LIKE '%collate%'), "
	       "any_value(current_setting('default_collation')) FROM duckdb_tables() WHERE database_name = "
	       "current_database() AND schema_name = 'main' AND lower(table_name) IN (" + tables + ")";
}

// The first count must equal the number of tables in the join; a view is not listed by
// duckdb_tables(), so it leaves the count short and is refused.
bool CollationFree(const KeyedJoin &join, const std::vector<std::vector<std::optional<std::string>>> &rows) {
	return rows.size() == 1 && rows[0].size() == 3 && rows[0][0] && rows[0][1] &&
	       *rows[0][0] == std::to_string(join.tables.size()) && *rows[0][1] == "0" && (!rows[0][2] || rows[0][2]->empty());
}

namespace {

// Compares position by position: the same keys in another order are not the same, because edges
// refer to nodes by number.
template <class Key, class KeyOf>
bool SameKeysAs(const Graph &graph, const std::vector<Key> &keys, KeyOf key_of) {
	if (keys.size() != static_cast<size_t>(graph.NodeCount())) {
		return false;
	}
	for (size_t node = 0; node < keys.size(); node++) {
		if (keys[node] != key_of(static_cast<int32_t>(node))) {
			return false;
		}
	}
	return true;
}

} // namespace

bool SameKeys(const Graph &graph, const std::vector<int64_t> &keys) {
	return SameKeysAs(graph, keys, [&](int32_t node) { return graph.IntegerKey(node); });
}

bool SameKeys(const Graph &graph, const std::vector<std::string> &keys) {
	// Without the written return type the lambda would return a copy of each key.
	return SameKeysAs(graph, keys, [&](int32_t node) -> const std::string & { return graph.Key(node); });
}

// `from` and `to` may be one object, and then the change happens in place. On false the cost, the
// rows and the counters are left alone, but in the copying case to.graph is null, so `to` cannot
// be used.
bool MakeChange(const KeptGraph &from, KeptGraph &to, const std::vector<Graph::EdgeChange> &changes,
                const CatchUpCost &cost, bool refused, std::shared_ptr<EdgeRows> held) {
	GraphReads &reads = Reads();
	if (&from == &to) {
		// Nothing else holds the kept graph: it is changed where it lies, without copying its arrays. A graph
		// changed where it lies gives its answers up first: one that no call holds any more is changed where
		// it lies too (a value per node: as long as the node list), the others are copied.
		if (!to.graph->Change(changes)) {
			return false;
		}
		reads.answers_followed += FollowKeptAnswers(to.answers, to.answers, *to.graph, changes);
		// Emptied in place, as what it holds was made before the change.
		to.sets.Clear();
		reads.in_place++;
	} else {
		to.graph = from.graph->Changed(changes);
		if (!to.graph) {
			return false;
		}
		reads.answers_followed += FollowKeptAnswers(from.answers, to.answers, *to.graph, changes);
	}
	to.cost = cost;
	to.rows_refused = refused;
	to.KeepRows(std::move(held));
	reads.followed++;
	return true;
}

std::optional<GraphJournal::Entry> ReadAnnouncement(const std::string &before, const std::string &after,
                                                    const std::string &columns, const std::string &rows) {
	GraphJournal::Entry entry;
	entry.before = before;
	entry.after = after;
	entry.columns = columns;
	entry.rows = rows;
	bool closed = false;
	std::vector<bool> outside = OutsideQuotes(entry.columns, closed);
	// The number of columns is one more than the commas outside quotes, so `"id", "a,b"` counts 2.
	size_t width = entry.columns.empty() ? 0 : 1;
	for (size_t at = 0; at < entry.columns.size(); at++) {
		width += outside[at] && entry.columns[at] == ',' ? 1 : 0;
	}
	// The width is needed to cut the rows, so an empty column list or an open quote is refused
	// before they are read. ReadJournalRows fills in row_count here.
	if (!closed || width == 0 || entry.after.empty() || !ReadJournalRows(entry.rows, width, entry.row_count)) {
		return std::nullopt;
	}
	return entry;
}

// The whole text has to be one unsigned decimal number. from_chars skips no spaces and takes no
// sign, reports an empty text or an overflow as an error, and for `12x` stops at the x, which the
// pointer test catches.
std::optional<uint64_t> ReadBegun(const std::string &text) {
	uint64_t begun = 0;
	auto read = std::from_chars(text.data(), text.data() + text.size(), begun);
	if (read.ec != std::errc() || read.ptr != text.data() + text.size()) {
		return std::nullopt;
	}
	return begun;
}

} // namespace graph
} // namespace sovra
