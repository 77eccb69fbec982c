// Values mixing totals of variables that nothing relates (see totals_apart_parts.hpp): each total over its own
// variables' rows, those of the groups apart each a query of its own in the value.
#include "bound_plan.hpp"
#include "bound_scopes.hpp"
#include "per_key_parts.hpp"
#include "plan_passes.hpp"
#include "totals_apart_parts.hpp"

#include <algorithm>

namespace sovra {
namespace plan {

using namespace apart;
using namespace per_key;

// The totals `node` computes at its own level (not inside them, nor inside its embedded queries).
void TotalsIn(const AstNode &node, std::vector<const AstNode *> &out) {
	if (node.Is(NodeCode::QUERY) || node.Is(NodeCode::SET_OPERATION)) {
		return;
	}
	if (IsAggregateCall(node)) {
		out.push_back(&node);
		return;
	}
	for (auto &child : node.children) {
		TotalsIn(*child, out);
	}
}

namespace {

// Whether a condition tests a total (an existence test, count(...) != 0, is a test of rows, not of a group's
// total).
bool OnATotal(const AstNode *condition) {
	bool negated = false;
	return HoldsAggregate(*condition) && !HoldsQuery(*condition) && !ExistsCount(*condition, &negated);
}

// Where no item mixes totals of several groups: whether the items' totals and the rows they stand beside are
// of several groups (the groups of each beside the other's, or totals of one beside the rows or totals of
// another), so that the conditions on totals hold on the groups' rows side by side, each total over its own
// rows. (A condition's total over variables only it reads is a statement of its own in the one statement.)
// Not where they read rows that hang off the others' (a value bound by a condition, no source, stands with
// the rows that bind it).
bool OfSeveralGroups(Relations &r, const std::vector<const AstNode *> &totals, const std::set<std::string> &rows,
                     const std::set<std::string> &row_roots) {
	auto hangs_off = [&](const std::set<std::string> &reads, bool bound_values) {
		return std::any_of(reads.begin(), reads.end(), [&](const std::string &a) {
			return r.ctes.count(a) || (!bound_values && !r.sources.count(a)) || r.optional.count(a);
		});
	};
	std::vector<const AstNode *> tested;
	for (auto *conjunct : r.conjuncts) {
		if (OnATotal(conjunct)) {
			TotalsIn(*conjunct, tested);
		}
	}
	auto hangs = [&](const AstNode *total) {
		return hangs_off(OwnReads(*Unnamed(*total)), false) || hangs_off(rows, true);
	};
	if (std::any_of(totals.begin(), totals.end(), hangs) || std::any_of(tested.begin(), tested.end(), hangs)) {
		return false;
	}
	// A value of the rows that no source's rows bind (x == sum(o.amount)) is bound to a total: the statement
	// as it stands places it.
	for (auto &alias : rows) {
		if (!r.sources.count(alias) && std::none_of(r.sources.begin(), r.sources.end(), [&](const std::string &s) {
			    return r.components.Find(s) == r.components.Find(alias);
		    })) {
			return false;
		}
	}
	std::set<std::string> groups = row_roots;
	for (auto *total : totals) {
		std::set<std::string> own = OwnReads(*Unnamed(*total));
		if (!own.empty()) {
			groups.insert(r.components.Find(*own.begin()));
		}
	}
	return groups.size() > 1;
}

} // namespace

// A value mixing totals of variables that nothing relates (count(q) + count(r), count(q) * sum(r.w)) is
// computed from each total over its own variables' rows, never from totals over the product of their rows.
// The rows stay those of the group of variables that the values of a row, the grouping keys, per() keys or
// sort keys read; every total of another group (of every group, where nothing reads rows: the query is then
// one row), in such a value or standing as an item, is a query of its own over that group's rows under the
// conditions on them alone, and those conditions leave the query. A condition on variables that nothing else
// reads holds in each: some row of theirs passes.
// Nothing where no item mixes such totals or the query has not that shape.
AstNodePtr MixedTotalsApart(const AstNode &root, const CatalogSnapshot &catalog, const CompileOptions &options,
                            bool *several_rows) {
	std::vector<const AstNode *> items = ProjectedItems(root);
	Relations r = RelationsOf(root);
	auto root_of = [&](const AstNode &total) {
		std::set<std::string> own = OwnReads(*Unnamed(total));
		return own.empty() ? std::string() : r.components.Find(*own.begin());
	};
	bool mixed = false;
	std::vector<const AstNode *> totals;
	std::set<std::string> rows;  // the groups the query's rows are of
	for (auto *item : items) {
		std::vector<const AstNode *> own;
		TotalsIn(*item, own);
		std::set<std::string> roots;
		for (auto *total : own) {
			roots.insert(root_of(*total));
		}
		for (auto *total : own) {
			if (const AstNode *per = PerKeys(*Unnamed(*total))) {
				CollectAliases(*per, rows);
			}
		}
		if (own.empty()) {
			CollectAliases(*item, rows);
		} else if (!IsAggregateCall(*Unnamed(*item)) && roots.size() > 1) {
			std::set<const AstNode *> skip(own.begin(), own.end());
			std::set<std::string> outside;
			CollectAliasesOutside(*item, skip, outside);
			if (!outside.empty() || HoldsQuery(*item) || roots.count(std::string())) {
				return nullptr;  // a value of the totals and of the rows: one statement computes it
			}
			mixed = true;
		}
		totals.insert(totals.end(), own.begin(), own.end());
	}
	// A condition on totals beside the groups of several groups of variables holds on their rows side by
	// side too, each total over its own variable's rows as the items' are (MixedTotalsBesideGroupsOfRows).
	bool on_totals = several_rows && std::any_of(r.conjuncts.begin(), r.conjuncts.end(), OnATotal);
	if (!mixed && !on_totals) {
		return nullptr;
	}
	for (auto *part : {root.FindChild(NodeCode::GROUPING), root.FindChild(NodeCode::OPTIONS)}) {
		if (part) {
			CollectAliases(*part, rows);
		}
	}
	std::set<std::string> row_roots;
	for (auto &alias : rows) {
		row_roots.insert(r.components.Find(alias));
	}
	if (row_roots.size() > 1 && mixed) {
		if (several_rows) {
			*several_rows = true;  // rows of several groups: their product, each total per its own group's keys
		}
		return nullptr;
	}
	if (!mixed) {
		if (several_rows && OfSeveralGroups(r, totals, rows, row_roots)) {
			*several_rows = true;  // conditions on totals of several groups: read on their rows side by side
		}
		return nullptr;
	}
	std::string kept = row_roots.empty() ? std::string() : *row_roots.begin();
	// The totals of the other groups, each with the query of its group's rows.
	std::set<std::string> apart_roots, total_roots;
	for (auto *total : totals) {
		total_roots.insert(root_of(*total));
		if (root_of(*total) != kept) {
			apart_roots.insert(root_of(*total));
		}
	}
	std::map<std::string, std::vector<const AstNode *>> filters_of;  // a group's root -> its conditions
	std::map<std::string, std::vector<const AstNode *>> some_row_of;  // a root no total reads -> its conditions
	std::vector<const AstNode *> everywhere;
	std::set<const AstNode *> dropped;
	for (auto *conjunct : r.conjuncts) {
		if (HoldsAggregate(*conjunct) || HoldsQuery(*conjunct)) {
			if (several_rows && !HoldsQuery(*conjunct)) {
				*several_rows = true;  // a condition on totals: it holds on the rows of the items and the totals
			}
			return nullptr;
		}
		std::set<std::string> reads;
		CollectAliases(*conjunct, reads);
		if (reads.empty()) {
			everywhere.push_back(conjunct);
			if (kept.empty()) {
				dropped.insert(conjunct);
			}
			continue;
		}
		std::string at = r.components.Find(*reads.begin());
		if (apart_roots.count(at)) {
			filters_of[at].push_back(conjunct);
			dropped.insert(conjunct);
		} else if (!total_roots.count(at) && !row_roots.count(at)) {
			some_row_of[at].push_back(conjunct);
		}
	}
	// In the query of each group apart, and in the query's own rows as a query of its own (read there, those
	// variables' rows would multiply the query's).
	std::vector<AstNodePtr> passes;
	std::map<const AstNode *, AstNodePtr> replacements;
	PerKeyGroups none;
	for (auto &condition : some_row_of) {
		passes.push_back(SomeRowPasses(condition.second));
		if (!kept.empty()) {
			replacements[condition.second.front()] = OwnQuery(root, none, {passes.back().get()}, {}, false);
		}
		dropped.insert(condition.second.begin() + !kept.empty(), condition.second.end());
	}
	for (auto *total : totals) {
		std::string at = root_of(*total);
		const AstNode *inner = Unnamed(*total);
		std::set<std::string> own = OwnReads(*inner);
		if (at == kept) {
			if (const AstNode *per = PerKeys(*inner)) {
				std::set<std::string> keyed;
				CollectAliases(*per, keyed);
				if (std::any_of(keyed.begin(), keyed.end(), [&](const std::string &a) { return r.components.Find(a) != kept; })) {
					return nullptr;
				}
			}
			continue;
		}
		if (PerKeys(*inner) || HoldsQuery(*inner) || std::any_of(own.begin(), own.end(), [&](const std::string &a) {
			    return r.ctes.count(a) || !r.sources.count(a) || r.optional.count(a);
		    })) {
			return nullptr;  // a total per keys, or over rows that hang off the others': not taken apart here
		}
		std::vector<const AstNode *> filters = filters_of[at];
		filters.insert(filters.end(), everywhere.begin(), everywhere.end());
		for (auto &pass : passes) {
			filters.push_back(pass.get());
		}
		replacements[inner] = OwnQuery(root, none, {inner}, filters, false);
	}
	// Each item keeps the name its totals gave it.
	const AstNode *all_sources = root.FindChild(NodeCode::SOURCES);
	std::vector<std::string> names;
	for (auto *item : items) {
		std::vector<const AstNode *> own;
		TotalsIn(*item, own);
		bool rename = all_sources && !item->Is(NodeCode::ALIAS) &&
		              std::any_of(own.begin(), own.end(), [&](const AstNode *t) { return replacements.count(t); });
		names.push_back(rename ? UnnamedItemName(*item, *all_sources, catalog, options) : std::string());
	}
	AstNodePtr out = CopyReplacing(root, replacements, dropped);
	if (!out->FindChild(NodeCode::FILTERS)) {
		return nullptr;  // not a tree this rewrite knows
	}
	NameItems(*out, names);
	KeepReadSources(*out);
	return out;
}

std::optional<CompileResult> WriteMixedTotalsApart(const AstNode &root, const CatalogSnapshot &catalog,
                                                   const CompileOptions &options) {
	AcrossValues across = FindValuesAcrossUnrelatedVariables(root, options);
	if (across.Any() && across.all_shown) {
		// Values across variables nothing relates, of the values shown: computed on the rows the query shows.
		std::optional<CompileResult> out = MixedTotalsBesideGroupsOfRows(root, catalog, options);
		if (!out) {
			RefuseValuesAcrossUnrelatedVariables(root, options, true);
		}
		return out;
	}
	bool several_rows = false;
	if (AstNodePtr rewritten = MixedTotalsApart(root, catalog, options, &several_rows)) {
		return CompileRewritten(std::move(rewritten), catalog, options);
	}
	return several_rows ? MixedTotalsBesideGroupsOfRows(root, catalog, options) : std::nullopt;
}

} // namespace plan
} // namespace sovra
