// A limit's sort keys beside totals taken apart (per_key_groups: WriteTotalsApart). A sort key that is a
// per() total of variables nothing relates to its keys (top(2, count(p.name).per(c)), p related to no c)
// has the same value in every group of its keys: all of its argument's rows. It orders nothing there, and
// read as it is written it would join its variables' rows to the keys', multiplying every total beside it.
// So it joins its argument's variables only among themselves, the limit cuts the groups of its keys, and
// the statement of those groups leaves it out of the order.
#pragma once

#include "ast.hpp"
#include "compiler.hpp"

#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace sovra {
namespace plan {

struct SortKeyTotals {
	struct Total {
		const AstNode *key = nullptr;  // the sort key ([6,sort_key_ASC|sort_key_DESC,,<aggregate>])
		std::set<std::string> reads;   // what its argument and its own filters read
		std::set<std::string> keyed;   // what its per() keys read
	};
	std::vector<Total> totals;
	std::set<const AstNode *> tied;  // the sort keys equal in every group of their keys
	AstNodePtr options;              // the limit's options less the tied sort keys
};

// What the query's items are, once the totals apart among them are decided.
struct ItemsApart {
	const AstNode &root;
	bool grouped;
	const std::vector<const AstNode *> &items;
	const std::vector<std::set<std::string>> &reads;
	const std::vector<bool> &alone;
};

using FindGroup = std::function<std::string(const std::string &)>;
using JoinGroup = std::function<void(const std::set<std::string> &)>;

// Whether `node` is one of a limit's sort keys ([6,sort_key_ASC|sort_key_DESC,,<expr>]).
bool IsSortKeyCall(const AstNode &node);
// The sort keys of a limit's options, in order; empty where an option is neither a sort key nor the limit and
// its kind, or where a key holds an embedded query, or (unless `totals`) an aggregate: an order by a total is
// decided elsewhere.
std::vector<const AstNode *> LimitSortKeys(const AstNode &options, bool totals);

// The sort keys of `options` that are per() totals, their arguments' reads joined by `join`; what the other
// sort keys read, and the per() keys' reads, go to `reads`.
SortKeyTotals ReadSortKeyTotals(const AstNode &options, std::set<std::string> &reads, const JoinGroup &join);

// Once the items' totals apart are decided: a sort key total whose rows stand apart from its keys as an
// item's would is tied; any other joins its argument's variables to its keys' (and to `reads`). Then
// `totals.options` holds the options less the tied sort keys.
// Nothing where the query has no limit (`options` null or empty).
void TieSortKeyTotals(SortKeyTotals &totals, const AstNode *options, const ItemsApart &items, const FindGroup &find,
                      const JoinGroup &join, std::set<std::string> &reads);

// The order of the answer of groups side by side where the group that gives rows is ordered by `options`
// (their limit cuts that group's rows, which the join keeps, but not their order): ORDER BY the positions
// among `items` (the answer's columns, in order) of the values the sort keys are. Empty where `options` hold
// no sort key; nothing where a sort key is no item of that group's (`group_items`) that the answer shows.
std::optional<std::string> OrderAcrossGroups(const AstNode &options, const std::vector<const AstNode *> &group_items,
                                             const std::vector<const AstNode *> &items);

// The cut of a query's options: whether it is a bottom() (its sort keys inverted) and its count, a whole number
// or a parameter, $name (empty without one). Nothing where an option is neither a sort key, a top or
// bottom kind nor such a count.
struct OptionsCut {
	bool bottom = false;
	std::string limit;
};
std::optional<OptionsCut> ReadOptionsCut(const AstNode &options);

// The order and cut of the answer of groups side by side where a limit orders and cuts their product (the
// query's rows are each group's rows beside each other's): " ORDER BY <columns> LIMIT k" over the columns
// `column` gives the items (`items`) that the sort keys are, kind bottom inverting each. Nothing where a sort
// key is no item, an option is neither a sort key, a top or bottom kind nor a whole limit, or no key orders.
std::optional<std::string> CutAcrossGroups(const AstNode &options, const std::vector<const AstNode *> &items,
                                           const std::function<size_t(const AstNode *)> &column);

// Refuses a limit's own group query (the rows of one group beside others) whose options order its rows,
// unless its rows are kept before they are aggregated: the groups joined side by side keep no order.
// `plan`: the plan of `query`'s tree.
class TreePlan;
void RefuseOrderAcrossGroups(const AstNode &query, const AstNode &projections, TreePlan &plan,
                             const CompileOptions &options);

} // namespace plan
} // namespace sovra
