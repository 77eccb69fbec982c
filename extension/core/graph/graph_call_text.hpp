// The texts a graph call reads and writes, apart from the database: its settings, the stamps the package
// gives it, the edge queries it can follow writes through, and the rows the package announces.
#pragma once

#include "graph_algorithms.hpp"

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace sovra {
namespace graph {

// What a graph read at one stamp is worth at a later one.
enum class Reuse { GRAPH, IF_SAME_NODES, NONE };

// An edge query of the form SELECT <ends, weight> FROM <table> AS <alias>, ... WHERE <conditions>: no
// subquery, no function but CAST, no grouping, ordering, limit, set operation or join clause.
struct JoinQuery {
	struct Item {
		std::string table;  // the table's name, lower case, unquoted
		std::string name;   // as written
		std::string alias;  // as written (quoted)
	};
	std::string select;
	std::vector<Item> from;
	std::string where;
};

// The rows a join query's edges change by when the tables at the positions `changed` of `query.from` change
// by the signed rows of their relations (`relations`: table -> a relation of those rows with their sign in
// __sovra_sign). With D the changed rows and T the tables as they are now, the edges now less the edges then
// are the sum over every non-empty subset S of the changed tables of (-1)^(|S|+1) times the query with each
// table of S read as D: one SELECT per subset, the query's select list then its sign, joined by UNION ALL.
std::string EdgeChangeSql(const JoinQuery &query, const std::vector<size_t> &changed,
                          const std::map<std::string, std::string> &relations);

// A call's settings, "directed=1;weighted=0;aggregator=;full=0" with any of "keys=any", "stamp=<stamp>" and
// the algorithms' numeric parameters; throws GraphError naming the part that is not of that form.
std::map<std::string, std::string> ReadSettings(const std::string &text);

// The shape of the graph a call's settings (ReadSettings) ask for: directed, weighted and the aggregator of
// parallel edges; throws GraphError for an aggregator not known.
GraphSettings ReadGraphSettings(const std::map<std::string, std::string> &settings);

// What a call's settings ask of `algorithm`: every edge pair (full=1) and the numeric parameters given;
// throws GraphError for a numeric setting that is not a number.
AlgorithmRequest ReadRequest(const std::string &algorithm, const std::map<std::string, std::string> &settings);

// The text in lower case (ASCII).
std::string Lower(std::string text);

// Whether the name stands in the text as a word of its own ("node" is not read by "rel_edge_src_node").
bool NamesTable(const std::string &text, const std::string &table);

// Whether a node-set query's rows follow from the rows of the tables it names alone: it calls no function
// (nothing that reads a file, the clock or a random number; no table function or macro) -- no "(" outside
// its quoted texts and names.
bool KeepableSetQuery(const std::string &sql);

// The positions in `sql` outside quoted texts and names (true) and inside them (false).
std::vector<bool> OutsideQuotes(const std::string &sql, bool &closed);

// An unquoted part of a dotted name, or a quoted one with its quotes taken off.
bool NamePart(const std::string &text, std::string &part);

// The parts of an edge query of JoinQuery's form; nothing for a query of any other form.
std::optional<JoinQuery> ReadJoinQuery(const std::string &sql);

// One cell of an announced row: its text, or nothing for NULL.
using JournalValue = std::optional<std::string>;

// Whether an announced row text is a list of rows "(sign, value, ...)" with `width` values each, every
// value a quoted text or NULL, and the sign 1 or -1; counts the rows. With `values`, each row's sign ("1" or
// "-1") and values, unquoted, are appended to it row by row.
bool ReadJournalRows(const std::string &text, size_t width, size_t &count, std::vector<JournalValue> *values = nullptr);

// The rows announced for a table as a relation of its own columns and "__sovra_sign".
std::string DeltaRelation(const std::string &columns, const std::vector<std::string> &types, const std::string &rows);

// DeltaRelation of `row_count` rows whose cells are a statement's parameters, from $`first` on, row by row
// as ReadJournalRows lists them (the sign, then one text or NULL per column): one text for any rows of
// that many, which a prepared statement can keep.
std::string DeltaRelationOfParameters(const std::string &columns, const std::vector<std::string> &types,
                                      size_t row_count, size_t first);

} // namespace graph
} // namespace sovra
