// totals_apart: the totals of a query whose variables fall into groups that no filter joins, each group's items
// a query of their own under its filters, their answers side by side. Decided once over the query's tree and
// its bound plan (TreePlan::totals_apart); the writing of the statement (WriteTotalsApart) reads the record and
// decides none of it.
#pragma once

#include "ast.hpp"
#include "bound_plan.hpp"
#include "compiler.hpp"
#include "per_key_parts.hpp"
#include "sort_key_ties.hpp"

#include <algorithm>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace sovra {
namespace plan {

// Which group of the query's items a group is: the variables of one group that the relations join (named by
// its root alias), an embedded query alone (that item), or the totals over all the rows of a group that gives
// rows, split from it (that group).
struct GroupKey {
	enum class Kind { VARIABLES, ALONE, WHOLE };
	Kind kind = Kind::VARIABLES;
	std::string root;  // VARIABLES: the root alias of the group's variables
	size_t at = 0;     // ALONE: the item's index; WHOLE: the index of the group it was split from

	static GroupKey Variables(const std::string &root) {
		return GroupKey {Kind::VARIABLES, root, 0};
	}
	static GroupKey Alone(size_t item) {
		return GroupKey {Kind::ALONE, std::string(), item};
	}
	static GroupKey WholeOf(size_t group) {
		return GroupKey {Kind::WHOLE, std::string(), group};
	}
	bool Alone() const {
		return kind == Kind::ALONE;
	}
	bool Whole() const {
		return kind == Kind::WHOLE;
	}
	bool operator==(const GroupKey &other) const {
		return kind == other.kind && root == other.root && at == other.at;
	}
};

// What the query's parts tell apart, filled in step by step by the functions below.
struct TotalsApart {
	const AstNode &root;
	const AstNode *projections = nullptr;
	const AstNode *grouping = nullptr;
	const AstNode *options_node = nullptr;
	bool grouped = false;
	bool limited = false;
	bool distinct = false;  // distinct(...) rows: the joined rows told apart by the values they show
	std::set<std::string> sources;
	std::vector<const AstNode *> items;
	per_key::Components components;
	std::vector<std::set<std::string>> item_reads;
	std::vector<bool> alone;  // an embedded query that reads none of the query's variables: a value of its own
	std::vector<std::pair<size_t, std::set<std::string>>> keyed_totals;  // a per() total's item and its keys' reads
	std::vector<const AstNode *> conjuncts;
	std::vector<std::set<std::string>> filter_reads;
	std::set<std::string> grouping_reads, limit_reads;
	SortKeyTotals sort_totals;  // the limit's sort keys that are per() totals
	AstNodePtr own_grouping;  // the grouping less the embedded queries alone: one value over all rows
	std::vector<AstNodePtr> unkeyed;
	// The groups of the items, in the order their first items stand; an embedded query alone is one.
	std::vector<GroupKey> roots;
	std::vector<std::vector<const AstNode *>> grouped_items;
	std::vector<bool> has_rows;  // a value of a row or a per() total: the group gives rows, not one total
	std::vector<bool> has_total;
	size_t rows_at = 0;
	std::vector<std::string> condition_roots;
	std::vector<std::vector<const AstNode *>> condition_filters;
	std::vector<std::vector<const AstNode *>> grouped_filters;
	size_t limited_at = 0;
	// Each grouping key joins only what it reads: keys over variables nothing relates are groups of their own
	// (each group's rows grouped by its own keys, the groups' rows side by side).
	bool split_keys = false;
	std::map<std::string, AstNodePtr> key_parts;  // a group's root alias -> the grouping keys over its variables
	std::vector<const AstNode *> group_keys;       // per group: its grouping keys, or nullptr
	std::vector<size_t> rows_groups;               // the groups that give rows
	bool trimmed = false;                          // a per() total keeps only the keys its rows relate
	std::optional<std::string> cut;                // a limit ordering and cutting the groups' rows' product
	bool rows_kept = false;                        // the limit keeps rows of one group before they are grouped
	// With the pass off: the refusal the writing of the groups meets, at the total it names.
	std::string refused;
	const AstNode *refused_at = nullptr;

	explicit TotalsApart(const AstNode &root_p) : root(root_p) {
	}

	// The group of the items whose variables `reads` joins; roots.size() where no item's group holds them.
	size_t GroupOf(const std::set<std::string> &reads) {
		if (reads.empty()) {
			return roots.size();
		}
		return std::find(roots.begin(), roots.end(), GroupKey::Variables(components.Find(*reads.begin()))) - roots.begin();
	}
};

// totals_apart over `plan`'s tree, decided once and kept in the plan: the groups of its totals, or null where the
// query has not that shape. With the pass off, the record holds the refusal its writing meets.
const TotalsApart *DecideTotalsApart(TreePlan &plan, const CatalogSnapshot &catalog, const CompileOptions &options);
// One line per group ("group <g> of <alias>|alone item <i>|whole of group <g>: <items>; where <filters>[; grouped
// by <keys>][; rows][; limited]") and per condition kept by some row of a group no item reads, for golden tests.
std::string PrintTotalsApart(const TotalsApart &decided);

} // namespace plan
} // namespace sovra
