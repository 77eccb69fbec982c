// Values mixing totals of variables that nothing relates beside the groups of several of them
// (select(q.g, r.h, count(q) + count(r))): the rows are the groups of each beside the groups of the other,
// each total over its own variable's rows in its own group, and the value is computed on those rows. So is a
// value across such variables of values the query shows (select(q.g, o.h, (q.g + o.h).alias("s"), count(q)),
// top(3, q.g + o.h)): a value of each of those rows.
#include "bound_plan.hpp"
#include "bound_scopes.hpp"
#include "per_key_parts.hpp"
#include "plan_passes.hpp"
#include "sort_key_ties.hpp"
#include "sql_text.hpp"
#include "totals_apart_parts.hpp"
#include "tree_refusal.hpp"

#include <algorithm>
#include <functional>

namespace sovra {
namespace plan {

using namespace apart;
using namespace per_key;

namespace {

const char *const PARTS = "__sovra_mixed_rows";

std::string PartColumn(size_t at) {
	return "__sovra_c" + std::to_string(at);
}

// The query's items as columns of rows of their own: every item that is no value of totals as it stands, and
// each total a value of totals reads; values of totals (and sort keys) read as values of those columns.
struct Parts {
	std::vector<AstNodePtr> items;  // the items of the query of the rows, in their columns' order
	std::vector<const AstNode *> totals;  // the totals among them (nullptr: an item as it stands)

	// The column of `total`, added where no part is that total yet.
	size_t TotalAt(const AstNode &total) {
		for (size_t i = 0; i < totals.size(); i++) {
			if (totals[i] && SameTree(*totals[i], total)) {
				return i;
			}
		}
		AstNodePtr named = NewNode(NodeCode::ALIAS, "__sovra_part_" + std::to_string(items.size()));
		named->children.push_back(CopyTree(total));
		items.push_back(std::move(named));
		totals.push_back(&total);
		return items.size() - 1;
	}

	// `node` read on the rows: an item shown as it stands or a total as its column, the rest as written;
	// nothing where it reads a value no column holds.
	AstNodePtr Over(const AstNode &node) {
		for (size_t i = 0; i < totals.size(); i++) {
			if (!totals[i] && SameTree(*Unnamed(*items[i]), node)) {
				return NewNode(NodeCode::COLUMN, PartColumn(i), PARTS);
			}
		}
		if (IsAggregateCall(node)) {
			return NewNode(NodeCode::COLUMN, PartColumn(TotalAt(node)), PARTS);
		}
		if (node.Is(NodeCode::QUERY) || node.Is(NodeCode::SET_OPERATION) || node.Is(NodeCode::VARIABLE) ||
		    node.Is(NodeCode::COLUMN)) {
			return nullptr;
		}
		AstNodePtr out = NewNode(node.code, node.name, node.value);
		for (auto &child : node.children) {
			AstNodePtr read = Over(*child);
			if (!read) {
				return nullptr;
			}
			out->children.push_back(std::move(read));
		}
		return out;
	}
};

bool IsValueOfTotals(const AstNode &item) {
	const AstNode *inner = Unnamed(item);
	return !IsAggregateCall(*inner) && HoldsAggregate(*inner) && !HoldsQuery(*inner);
}

// An item computed on the rows: a value of totals, or a value across variables nothing relates (`across`).
bool OnRows(const AstNode &item, const AcrossValues &across) {
	return IsValueOfTotals(item) || std::find(across.items.begin(), across.items.end(), &item) != across.items.end();
}

// A condition on totals that reads a value of the rows no item shows (count(q) > r.w beside the groups of q.g
// and r.h) has no one value of it in a group: refused, unless each variable it reads is itself a key of the
// groups (select(r, count(q))), whose one row gives that value and the statement as it stands decides it.
void RefuseValueOfRows(const AstNode &condition, const AstNode &root) {
	std::vector<const AstNode *> keys = ProjectedItems(root);
	if (const AstNode *grouping = root.FindChild(NodeCode::GROUPING)) {
		for (auto &key : grouping->children) {
			keys.push_back(key.get());  // a key naming a variable's identity is that variable
		}
	}
	std::vector<const AstNode *> own;
	TotalsIn(condition, own);
	std::set<const AstNode *> totals(own.begin(), own.end());
	std::set<std::string> reads;
	CollectAliasesOutside(condition, totals, reads);
	bool keyed = std::all_of(reads.begin(), reads.end(), [&](const std::string &alias) {
		return std::any_of(keys.begin(), keys.end(), [&](const AstNode *item) {
			const AstNode *key = Unnamed(*item);
			return key->Is(NodeCode::VARIABLE) && key->name == alias && key->children.empty();
		});
	});
	if (!keyed) {
		compile::Fail(condition, "where(): a condition compares totals with a value of the rows that the answer does "
		                         "not show, beside the groups of variables that nothing relates: a group has no one "
		                         "value of it. Compare the totals with a value among the items (a grouping key such "
		                         "as r.h), or with a total of that value (max(r.w))");
	}
}

} // namespace

// The rows are those the query gives with each value of totals replaced by the totals it reads (as
// select(q.g, r.h, count(q), count(r)) gives them, each group of q beside each group of r), and each such value
// is computed on them from its totals' columns; a sort key that reads only the items and totals orders and
// cuts those rows. Nothing where the query has not that shape.
std::optional<CompileResult> MixedTotalsBesideGroupsOfRows(const AstNode &root, const CatalogSnapshot &catalog,
                                                           const CompileOptions &options) {
	const AstNode *projections = root.FindChild(NodeCode::PROJECTIONS);
	const AstNode *sources = root.FindChild(NodeCode::SOURCES);
	const AstNode *distinct = DistinctProjection(root);
	if (!projections || !sources || (distinct && projections->ChildCount() != 1)) {
		return std::nullopt;
	}
	std::vector<const AstNode *> items = ProjectedItems(root);
	AcrossValues across = FindValuesAcrossUnrelatedVariables(root, options);
	if (!across.all_shown) {
		return std::nullopt;
	}
	// A constant (1, a parameter) is no column of the rows: written as it stands over them, the database names it
	// as it names it in the one statement.
	Parts parts;
	for (auto *item : items) {
		if (!OnRows(*item, across) && !ReadsNoVariable(*item)) {
			parts.items.push_back(CopyTree(*item));
			parts.totals.push_back(nullptr);
		}
	}
	// The names the one statement gives the items, and each item read on the rows.
	std::vector<AstNodePtr> shown;
	for (auto *item : items) {
		std::string name = item->Is(NodeCode::ALIAS) ? item->name
		                                             : UnnamedItemName(*item, *sources, catalog, options);
		AstNodePtr read = parts.Over(*Unnamed(*item));
		if (!read || (name.empty() && !OnRows(*item, across) && !ReadsNoVariable(*item))) {
			return std::nullopt;
		}
		if (!name.empty()) {
			AstNodePtr named = NewNode(NodeCode::ALIAS, name);
			named->children.push_back(std::move(read));
			read = std::move(named);
		}
		shown.push_back(std::move(read));
	}
	// Conditions on the totals hold on those rows.
	std::set<const AstNode *> on_totals;
	std::vector<AstNodePtr> conditions;
	for (auto *conjunct : FilterConjuncts(root)) {
		if (HoldsAggregate(*conjunct)) {
			AstNodePtr read = HoldsQuery(*conjunct) ? nullptr : parts.Over(*conjunct);
			if (!read) {
				if (!HoldsQuery(*conjunct)) {
					RefuseValueOfRows(*conjunct, root);
				}
				return std::nullopt;  // a condition of the totals and of the rows: one statement decides it
			}
			conditions.push_back(std::move(read));
			on_totals.insert(conjunct);
		}
	}
	// The sort keys order and cut those rows; each reads only what they hold (a limit of no sort key stays with
	// the query of the rows, which refuses it as it would beside the totals themselves).
	const AstNode *limit = root.FindChild(NodeCode::OPTIONS);
	AstNodePtr order;
	if (limit && std::any_of(limit->children.begin(), limit->children.end(), [](const AstNodePtr &c) { return IsSortKeyCall(*c); })) {
		order = NewNode(limit->code, limit->name, limit->value);
		for (auto &option : limit->children) {
			AstNodePtr read = IsSortKeyCall(*option) ? parts.Over(option->Child(0)) : CopyTree(*option);
			if (!read) {
				compile::Fail(*projections, "select(): a value of totals of variables that nothing relates stands "
				                            "beside the groups of each, and the top()/bottom()/limit()/order_by() "
				                            "orders by a value that is neither an item of the query nor a total: "
				                            "the groups have no one value of it. Order by the values the answer "
				                            "shows (top(k, desc(x.key), desc(y.key))), or select the value among "
				                            "the items");
			}
			if (IsSortKeyCall(*option)) {
				AstNodePtr key = NewNode(option->code, option->name, option->value);
				key->children.push_back(std::move(read));
				read = std::move(key);
			}
			order->children.push_back(std::move(read));
		}
	}
	// The query of the rows: the items and totals, under the query's other conditions, its grouping and CTEs.
	std::map<const AstNode *, AstNodePtr> unchanged;
	AstNodePtr rows = CopyReplacing(root, unchanged, on_totals);
	for (auto &child : rows->children) {
		if (child->Is(NodeCode::PROJECTIONS)) {
			child->children = std::move(parts.items);
		} else if (child->Is(NodeCode::GROUPING)) {
			// A value across variables groups nothing the values it reads do not: it is no key of the rows.
			auto &keys = child->children;
			keys.erase(std::remove_if(keys.begin(), keys.end(), [&](const AstNodePtr &key) {
				           return std::any_of(across.items.begin(), across.items.end(), [&](const AstNode *item) {
					           return SameTree(*Unnamed(*item), *Unnamed(*key));
				           });
			           }), keys.end());
		}
	}
	// Items of no total beside conditions on totals alone are the groups' keys, as beside totals among them.
	for (auto &child : rows->children) {
		if (child->Is(NodeCode::GROUPING) && child->children.empty() && child->name.empty() && child->value.empty()) {
			for (auto *item : items) {
				if (!HoldsAggregate(*item) && !ReadsNoVariable(*item)) {
					child->children.push_back(CopyTree(*Unnamed(*item)));
				}
			}
		}
	}
	if (order) {
		rows->children.erase(std::remove_if(rows->children.begin(), rows->children.end(),
		                                    [](const AstNodePtr &c) { return c->Is(NodeCode::OPTIONS); }),
		                     rows->children.end());
	}
	size_t width = parts.totals.size();
	CompileResult of_rows = CompileRewritten(std::move(rows), catalog, options);
	std::string renamed;
	for (size_t i = 0; i < width; i++) {
		renamed += (i ? ", #" : "#") + std::to_string(i + 1) + " AS " + sql::Ident(PartColumn(i));
	}
	// The answer: the items read on those rows.
	AstNodePtr tree = NewNode(NodeCode::QUERY);
	tree->children.push_back(NewNode(projections->code, projections->name, projections->value));
	AstNode *into = tree->children.back().get();
	if (distinct) {
		into->children.push_back(NewNode(distinct->code, distinct->name, distinct->value));
		into = into->children.back().get();
	}
	into->children = std::move(shown);
	tree->children.push_back(NewNode(NodeCode::FILTERS));
	tree->children.back()->children = std::move(conditions);
	tree->children.push_back(NewNode(NodeCode::SOURCES));
	tree->children.back()->children.push_back(NewNode(NodeCode::VARIABLE, PARTS, PARTS));
	tree->children.push_back(NewNode(NodeCode::CTES));
	tree->children.back()->children.push_back(
	    NewNode(NodeCode::CONSTANT, PARTS, "SELECT " + renamed + " FROM (" + of_rows.sql + ")"));
	if (order) {
		tree->children.push_back(std::move(order));
	}
	CompileResult out = CompileRewritten(std::move(tree), catalog, options);
	out.rests_on_asserted_key = out.rests_on_asserted_key || of_rows.rests_on_asserted_key;
	return out;
}

} // namespace plan
} // namespace sovra
