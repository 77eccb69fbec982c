// totals_apart (see totals_apart.hpp), run while per_key_groups is on: the totals of a query whose variables fall
// into groups that no filter joins, each group's items a query of their own, their answers side by side.
#include "totals_apart.hpp"

#include "bound_scopes.hpp"
#include "compile_context.hpp"
#include "own_condition_rows.hpp"
#include "per_key_parts.hpp"
#include "totals_apart_parts.hpp"
#include "group_queries.hpp"
#include "optional_groups.hpp"
#include "plan_passes.hpp"
#include "sort_key_ties.hpp"
#include "sql_text.hpp"

#include <algorithm>

namespace sovra {
namespace plan {

using namespace per_key;

namespace apart {

// Whether `node` holds an aggregate outside its embedded queries.
bool HoldsAggregate(const AstNode &node) {
	if (node.Is(NodeCode::QUERY) || node.Is(NodeCode::SET_OPERATION)) {
		return false;
	}
	if (IsAggregateCall(node)) {
		return true;
	}
	for (auto &child : node.children) {
		if (HoldsAggregate(*child)) {
			return true;
		}
	}
	return false;
}

// Whether a total's per() keys read only what the total itself reads (count(q).per(q.g)): its groups are
// those of its own variables' rows.
bool KeyedByOwnVariables(const AstNode &aggregate) {
	const AstNode *per = PerKeys(aggregate);
	if (!per) {
		return false;
	}
	std::set<std::string> keys;
	CollectAliases(*per, keys);
	std::set<std::string> own = OwnReads(aggregate);
	return !keys.empty() && std::includes(own.begin(), own.end(), keys.begin(), keys.end());
}

// Whether `node` is a value computed from totals of its groups (count(r) * 2, sum(r.w) + 1, count(r) > 2,
// count(q).per(q.g) + 1): an item that is no aggregate, holds some, reads nothing outside them, and each of
// them is over all the rows of its group or per() keys of its own variables (of one key list, so that the
// value is one per group). Such a value stands with its totals' group as the totals themselves do.
bool IsValueOfTotals(const AstNode &node) {
	if (IsAggregateCall(node) || !HoldsAggregate(node) || HoldsQuery(node)) {
		return false;
	}
	std::set<const AstNode *> totals;
	std::string keys;  // the per() keys of its totals, printed; empty where they have none
	bool unkeyed = false;
	std::vector<const AstNode *> pending {&node};
	while (!pending.empty()) {
		const AstNode *at = pending.back();
		pending.pop_back();
		if (IsAggregateCall(*at)) {
			if ((PerKeys(*at) && !KeyedByOwnVariables(*at)) || at->HasMarker("sovra_scalar_agg") ||
			    std::any_of(at->children.begin(), at->children.end(), [](const AstNodePtr &c) { return HoldsAggregate(*c); })) {
				return false;
			}
			if (PerKeys(*at)) {
				std::string dumped = DumpTree(*PerKeys(*at));
				if (!keys.empty() && keys != dumped) {
					return false;  // totals per different keys: no one value per group
				}
				keys = dumped;
			} else {
				unkeyed = true;
			}
			totals.insert(at);
			continue;
		}
		for (auto &child : at->children) {
			pending.push_back(child.get());
		}
	}
	if (unkeyed && !keys.empty()) {
		return false;  // a total per keys beside one over all the rows: one statement decides them
	}
	std::set<std::string> outside;
	CollectAliasesOutside(node, totals, outside);
	return outside.empty();
}

// The per() keys of a total, or of the totals of a value of them (one key list: IsValueOfTotals); null where
// they have none.
const AstNode *TotalsPerKeys(const AstNode &node) {
	if (IsAggregateCall(node)) {
		return PerKeys(node);
	}
	for (auto &child : node.children) {
		if (!child->Is(NodeCode::QUERY) && !child->Is(NodeCode::SET_OPERATION)) {
			if (const AstNode *per = TotalsPerKeys(*child)) {
				return per;
			}
		}
	}
	return nullptr;
}

bool ReadsNoVariable(const AstNode &node) {
	std::vector<const AstNode *> pending {&node};
	while (!pending.empty()) {
		const AstNode *at = pending.back();
		pending.pop_back();
		if (at->Is(NodeCode::FUNCTION_CALL) && IsTotalOrWindowName(at->name)) {
			return false;
		}
		for (auto &child : at->children) {
			pending.push_back(child.get());
		}
	}
	std::set<std::string> reads;
	CollectAliases(node, reads);
	return reads.empty();
}

// The queries `node` embeds (not those they embed in turn).
void EmbeddedQueries(const AstNode &node, std::set<const AstNode *> &out) {
	if (node.Is(NodeCode::QUERY) || node.Is(NodeCode::SET_OPERATION)) {
		out.insert(&node);
		return;
	}
	for (auto &child : node.children) {
		EmbeddedQueries(*child, out);
	}
}

// A condition that some row of a group of variables no item reads passes the filters of that group:
// count() != 0 over the group's filters, which the query over another group's rows writes as EXISTS.
AstNodePtr SomeRowPasses(const std::vector<const AstNode *> &filters) {
	auto count = NewNode(NodeCode::FUNCTION_CALL, "count");
	auto own = NewNode(NodeCode::FILTERS);
	for (auto *filter : filters) {
		own->children.push_back(Copy(*filter));
	}
	count->children.push_back(std::move(own));
	auto test = NewNode(NodeCode::BINARY, "!=");
	test->children.push_back(std::move(count));
	test->children.push_back(NewNode(NodeCode::CONSTANT, "", "0"));
	return test;
}

// A copy of `node` with every mark kept, the nodes of `replacements` replaced by theirs and the conditions of
// `dropped` left out (nullptr where nothing is left).
AstNodePtr CopyReplacing(const AstNode &node, std::map<const AstNode *, AstNodePtr> &replacements,
                         const std::set<const AstNode *> &dropped) {
	auto found = replacements.find(&node);
	if (found != replacements.end()) {
		return std::move(found->second);
	}
	if (dropped.count(&node)) {
		return nullptr;
	}
	auto copy = NewNode(node.code, node.name);
	copy->value = node.value;
	copy->offset = node.offset;
	copy->own_join = node.own_join;  // each call's read keeps its own join (a LEFT JOIN when optional)
	copy->own_optional = node.own_optional;
	copy->per_key_column = node.per_key_column;
	for (auto &child : node.children) {
		if (AstNodePtr kept = CopyReplacing(*child, replacements, dropped)) {
			copy->children.push_back(std::move(kept));
		}
	}
	if (node.Is(NodeCode::CONJUNCTION) && node.ChildCount() == 2 && copy->children.size() < 2) {
		return copy->children.empty() ? nullptr : std::move(copy->children[0]);
	}
	return copy;
}

// The optional variables of a query: each hangs off the rows of the others (matched, or missing where none
// matches), so that these relate it to every other variable.
std::set<std::string> OptionalSources(const AstNode &root) {
	std::set<std::string> out;
	if (const AstNode *all = root.FindChild(NodeCode::SOURCES)) {
		for (auto &source : all->children) {
			if (source->MarkedOptional()) {
				out.insert(source->name);
			}
		}
	}
	return out;
}

// A walk from one variable to another joins the variables it reads, its ends named by their aliases.
void JoinWalks(const AstNode &root, const std::set<std::string> &sources, Components &components) {
	if (const AstNode *all = root.FindChild(NodeCode::SOURCES)) {
		for (auto &source : all->children) {
			if (source->Is(NodeCode::VARIABLE) && !source->children.empty()) {
				std::set<std::string> reads;
				CollectAliases(*source, reads);
				reads.insert(source->name);
				std::vector<const AstNode *> pending {source.get()};
				while (!pending.empty()) {
					const AstNode *node = pending.back();
					pending.pop_back();
					if (node->Is(NodeCode::CONSTANT) && sources.count(node->value)) {
						reads.insert(node->value);
					}
					for (auto &child : node->children) {
						pending.push_back(child.get());
					}
				}
				components.Join(reads);
			}
		}
	}
}

// What an aggregate reads besides its per() keys: its argument and its own filters.
std::set<std::string> OwnReads(const AstNode &aggregate) {
	std::set<std::string> out;
	for (auto &child : aggregate.children) {
		if (!child->Is(NodeCode::GROUPING)) {
			CollectAliases(*child, out);
		}
	}
	return out;
}

// The variables `node` relates, outside its embedded queries: an aggregate's argument with its own filters
// (never with its per() keys, which only name the groups), and the rest of the node beside its aggregates.
void JoinRelated(const AstNode &node, Components &components) {
	std::set<const AstNode *> skip;
	std::vector<const AstNode *> pending {&node};
	while (!pending.empty()) {
		const AstNode *at = pending.back();
		pending.pop_back();
		if (at->Is(NodeCode::QUERY) || at->Is(NodeCode::SET_OPERATION)) {
			skip.insert(at);
		} else if (IsAggregateCall(*at)) {
			skip.insert(at);
			components.Join(OwnReads(*Unnamed(*at)));
		} else {
			for (auto &child : at->children) {
				pending.push_back(child.get());
			}
		}
	}
	std::set<std::string> rest;
	CollectAliasesOutside(node, skip, rest);
	components.Join(rest);
}

Relations RelationsOf(const AstNode &root) {
	Relations out;
	out.conjuncts = FilterConjuncts(root);
	if (const AstNode *all = root.FindChild(NodeCode::SOURCES)) {
		for (auto &source : all->children) {
			out.sources.insert(source->name);
		}
	}
	if (const AstNode *all = root.FindChild(NodeCode::CTES)) {
		for (auto &cte : all->children) {
			out.ctes.insert(cte->name);
		}
	}
	out.optional = OptionalSources(root);
	for (auto *item : ProjectedItems(root)) {
		JoinRelated(*item, out.components);
	}
	for (auto *conjunct : out.conjuncts) {
		JoinRelated(*conjunct, out.components);
	}
	if (const AstNode *grouping = root.FindChild(NodeCode::GROUPING)) {
		for (auto &key : grouping->children) {
			std::set<std::string> reads;
			CollectAliases(*key, reads);
			out.components.Join(reads);
		}
	}
	JoinWalks(root, out.sources, out.components);
	return out;
}

// The query of the rows of a per() total (`at`) of variables that nothing relates to its keys: the total over
// its own variables' rows, under the conditions on them alone; its variables' root alias in `root_of`.
// Nothing where something relates them, or where they are not plain variables of the query.
// With `whole_of`, the query of the rows of a total over all the query's rows (`at`, marked so beside per()
// totals) of variables of one of those groups: the total over the rows of that group.
AstNodePtr OwnRowsTotal(const AstNode &root, const AstNode &at, Relations &r, std::string *root_of = nullptr,
                        const std::set<std::string> *whole_of = nullptr) {
	const AstNode *inner = Unnamed(at);
	const AstNode *per = PerKeys(*inner);
	std::set<std::string> own = OwnReads(*inner), keyed;
	bool whole = inner->HasMarker("sovra_scalar_agg");
	if ((whole_of ? per || !whole : !per || whole) || own.empty() || HoldsQuery(*inner)) {
		return nullptr;
	}
	if (per) {
		CollectAliases(*per, keyed);
	}
	std::string own_root = r.components.Find(*own.begin());
	if (std::any_of(own.begin(), own.end(),
	                [&](const std::string &a) { return r.ctes.count(a) || !r.sources.count(a) || r.optional.count(a); }) ||
	    std::any_of(keyed.begin(), keyed.end(), [&](const std::string &a) { return r.components.Find(a) == own_root; }) ||
	    (whole_of && !whole_of->count(own_root))) {
		return nullptr;
	}
	std::vector<const AstNode *> filters;
	for (auto *other : r.conjuncts) {
		std::set<std::string> reads;
		CollectAliases(*other, reads);
		if (!reads.empty() && !HoldsAggregate(*other) &&
		    std::all_of(reads.begin(), reads.end(), [&](const std::string &a) { return r.components.Find(a) == own_root; })) {
			filters.push_back(other);
		}
	}
	AstNodePtr total = Copy(*inner);
	total->children.erase(std::remove_if(total->children.begin(), total->children.end(),
	                                     [](const AstNodePtr &child) { return child->Is(NodeCode::GROUPING); }),
	                      total->children.end());
	if (root_of) {
		*root_of = own_root;
	}
	PerKeyGroups none;
	return OwnQuery(root, none, {total.get()}, filters, false);
}

// The items of `query` named by `names` where one is not empty, in the order ProjectedItems gives them.
void NameItems(AstNode &query, const std::vector<std::string> &names) {
	std::vector<AstNodePtr *> slots;
	for (auto &child : query.children) {
		if (child->Is(NodeCode::PROJECTIONS)) {
			for (auto &item : child->children) {
				if (item->Is(NodeCode::FUNCTION_CALL) && item->name == "distinct") {
					for (auto &value : item->children) {
						slots.push_back(&value);
					}
				} else {
					slots.push_back(&item);
				}
			}
		}
	}
	for (size_t i = 0; i < slots.size() && i < names.size(); i++) {
		if (!names[i].empty()) {
			auto alias = NewNode(NodeCode::ALIAS, names[i]);
			alias->children.push_back(std::move(*slots[i]));
			*slots[i] = std::move(alias);
		}
	}
}

// The sources `query` still reads outside its embedded queries, and those their paths start from; every
// other source leaves it. Returns how many stay.
size_t KeepReadSources(AstNode &query) {
	std::set<const AstNode *> embedded;
	std::set<std::string> read;
	for (auto &child : query.children) {
		if (!child->Is(NodeCode::SOURCES) && !child->Is(NodeCode::CTES)) {
			EmbeddedQueries(*child, embedded);
			CollectAliasesOutside(*child, embedded, read);
		}
	}
	size_t kept = 0;
	for (auto &child : query.children) {
		if (child->Is(NodeCode::SOURCES)) {
			for (bool grew = true; grew;) {
				grew = false;
				for (auto &source : child->children) {
					if (read.count(source->name)) {
						size_t before = read.size();
						CollectAliases(*source, read);
						grew = grew || read.size() != before;
					}
				}
			}
			child->children.erase(std::remove_if(child->children.begin(), child->children.end(),
			                                     [&](const AstNodePtr &source) { return !read.count(source->name); }),
			                      child->children.end());
			kept += child->ChildCount();
		}
	}
	return kept;
}

} // namespace apart

using namespace apart;

namespace {

// A condition on a per() total of variables that nothing relates to its keys (count(d).per(c.friend) > 4
// with d related to no c) tests the same total in every group of the keys: the total over its own variables'
// rows, under the conditions on them alone. That total is a query of its own in the condition, and the
// variables only it read leave the query's rows (which they would multiply, or empty where they have none).
// Nothing where no condition holds such a total.
AstNodePtr ConditionTotalsApart(const AstNode &root, const CatalogSnapshot &catalog, const CompileOptions &options) {
	// Beside a limit ordered by values of the other variables, so are the totals the items are or hold: the
	// limit orders and cuts the rows of the keys, the totals over their own rows beside each.
	const AstNode *options_node = root.FindChild(NodeCode::OPTIONS);
	bool limited = options_node && !options_node->children.empty();
	if (limited && !OrdersByValuesOnly(*options_node, [](const std::string &) { return false; })) {
		return nullptr;
	}
	std::vector<const AstNode *> conjuncts = FilterConjuncts(root);
	// So does an item that is a value of such totals (count(d).per(c.friend) * 2): the rows its totals alone
	// read would empty the query's rows where none passes their filters (an item that is the total itself is
	// a group of its own, DecideTotalsApart).
	std::vector<const AstNode *> valued;
	TotalsByQueryKeys per_query_keys = TotalsPerQueryKeys(root);  // beside a limit, totals per the query's keys
	for (auto *item : ProjectedItems(root)) {
		if (((limited || !IsAggregateCall(*Unnamed(*item))) && HoldsPerAggregate(*item)) ||
		    per_query_keys.items.count(item)) {
			valued.push_back(item);
		}
	}
	if (valued.empty() &&
	    std::none_of(conjuncts.begin(), conjuncts.end(), [](const AstNode *c) { return HoldsPerAggregate(*c); })) {
		return nullptr;
	}
	Relations relations = RelationsOf(root);
	Components &components = relations.components;
	// The totals apart, each with the query of its own rows.
	std::map<const AstNode *, AstNodePtr> apart;
	std::vector<const AstNode *> apart_nodes;
	std::set<std::string> apart_roots;
	// Beside such a value, a per() total standing as an item is taken apart too: read there, its variables'
	// rows would stay the query's.
	std::vector<const AstNode *> holders = valued.empty() ? valued : ProjectedItems(root);
	size_t from_items = holders.size();
	holders.insert(holders.end(), conjuncts.begin(), conjuncts.end());
	size_t in_conditions = 0;  // how many totals apart the conditions hold
	for (size_t h = 0; h < holders.size(); h++) {
		const AstNode *conjunct = holders[h];
		bool negated = false;
		if (ExistsCount(*conjunct, &negated)) {
			continue;  // an existence test of rows related to each row, not a total of a group
		}
		std::vector<const AstNode *> pending {conjunct};
		while (!pending.empty()) {
			const AstNode *at = pending.back();
			pending.pop_back();
			if (at->Is(NodeCode::QUERY) || at->Is(NodeCode::SET_OPERATION)) {
				continue;
			}
			if (!IsAggregateCall(*at)) {
				for (auto &child : at->children) {
					pending.push_back(child.get());
				}
				continue;
			}
			std::string root_of;
			auto keyed = h < from_items ? per_query_keys.totals.find(Unnamed(*at)) : per_query_keys.totals.end();
			const AstNode &total = keyed == per_query_keys.totals.end() ? *at : *keyed->second;
			if (AstNodePtr own = OwnRowsTotal(root, total, relations, &root_of)) {
				at = Unnamed(*at);  // a name given to the total stays the item's
				apart[at] = std::move(own);
				apart_nodes.push_back(at);
				apart_roots.insert(root_of);
				in_conditions += h < from_items ? 0 : 1;
			}
		}
	}
	if (apart.empty() || (limited && !OrdersByValuesOnly(*options_node, [&](const std::string &a) {
		                      return apart_roots.count(components.Find(a)) > 0;
	                      }))) {
		return nullptr;  // a limit ordered by the totals' own values: ShowSortKeysBesideTotalsApart
	}
	// Beside such items, a total over all the rows of the variables of those totals is one over their own rows.
	if (!valued.empty()) {
		for (auto *item : ProjectedItems(root)) {
			std::vector<const AstNode *> pending {item};
			while (!pending.empty()) {
				const AstNode *at = pending.back();
				pending.pop_back();
				if (at->Is(NodeCode::QUERY) || at->Is(NodeCode::SET_OPERATION) || apart.count(Unnamed(*at))) {
					continue;
				}
				if (!IsAggregateCall(*at)) {
					for (auto &child : at->children) {
						pending.push_back(child.get());
					}
				} else if (AstNodePtr own = OwnRowsTotal(root, *at, relations, nullptr, &apart_roots)) {
					at = Unnamed(*at);
					apart[at] = std::move(own);
					apart_nodes.push_back(at);
				}
			}
		}
	}
	// The conditions on variables only those totals read restrict their rows alone: they leave the query.
	std::set<std::string> read_elsewhere;
	std::set<const AstNode *> skip(apart_nodes.begin(), apart_nodes.end()), dropped;
	for (auto &child : root.children) {
		if (!child->Is(NodeCode::SOURCES) && !child->Is(NodeCode::CTES) && !child->Is(NodeCode::FILTERS)) {
			EmbeddedQueries(*child, skip);
			CollectAliasesOutside(*child, skip, read_elsewhere);
		}
	}
	for (auto *conjunct : conjuncts) {
		EmbeddedQueries(*conjunct, skip);
		std::set<std::string> reads;
		CollectAliasesOutside(*conjunct, skip, reads);
		bool within = !reads.empty() && !HoldsAggregate(*conjunct) && std::all_of(reads.begin(), reads.end(), [&](const std::string &a) {
			return apart_roots.count(components.Find(a));
		});
		if (!within) {
			read_elsewhere.insert(reads.begin(), reads.end());
		}
	}
	for (auto *conjunct : conjuncts) {
		std::set<std::string> reads;
		CollectAliases(*conjunct, reads);
		if (!reads.empty() && !HoldsAggregate(*conjunct) && std::all_of(reads.begin(), reads.end(), [&](const std::string &a) {
			    return apart_roots.count(components.Find(a)) &&
			           std::none_of(read_elsewhere.begin(), read_elsewhere.end(),
			                        [&](const std::string &b) { return components.Find(b) == components.Find(a); });
		    })) {
			dropped.insert(conjunct);
		}
	}
	// Such an item keeps the name its totals gave it.
	std::vector<std::string> names;
	const AstNode *all_sources = root.FindChild(NodeCode::SOURCES);
	size_t sources_before = all_sources ? all_sources->ChildCount() : 0;
	for (auto *item : ProjectedItems(root)) {
		bool rename = all_sources && !item->Is(NodeCode::ALIAS) && (std::count(valued.begin(), valued.end(), item) || apart.count(item));
		names.push_back(rename ? UnnamedItemName(*item, *all_sources, catalog, options) : std::string());
	}
	AstNodePtr out = CopyReplacing(root, apart, dropped);
	if (!out->FindChild(NodeCode::FILTERS)) {
		return nullptr;  // not a tree this rewrite knows
	}
	for (auto &child : out->children) {
		if (child->Is(NodeCode::GROUPING) && per_query_keys.grouping) {
			child = std::move(per_query_keys.grouping);  // the keys the totals apart were taken per
		}
	}
	NameItems(*out, names);
	if (limited) {
		const AstNode *grouping = out->FindChild(NodeCode::GROUPING);
		if (grouping && !grouping->name.empty()) {
			return nullptr;  // a rollup beside a limit is refused as it stands
		}
		if (!KeepRowsBeforeGroups(*out)) {
			// Aggregates are left beside the totals apart: with totals alone as items, they are groups of
			// their own (DecideTotalsApart); a value of them has no statement.
			RefuseValuesBesideLimitedAggregates(root, valued);
			return nullptr;
		}
	}
	// The sources the rest of the query still reads (outside its embedded queries), and those their paths start from.
	if (KeepReadSources(*out) == sources_before && all_sources && in_conditions == 0 && dropped.empty()) {
		return nullptr;  // the totals' rows are the query's own too: the one statement writes them apart
	}
	return out;
}

// The items' reads: which variables each item reads, whether it stands alone, which are per() totals; false
// where one statement must compute the query.
bool ReadItems(TotalsApart &t) {
	t.items = ProjectedItems(t.root);
	bool any_total = false;
	for (auto *item : t.items) {
		std::set<std::string> reads;
		if (HoldsQuery(*item)) {
			std::set<const AstNode *> embedded;
			EmbeddedQueries(*item, embedded);
			std::set<std::string> inside;
			for (auto *query : embedded) {
				CollectAliases(*query, inside);
			}
			CollectAliasesOutside(*item, embedded, reads);
			if (!reads.empty() ||
			    std::any_of(inside.begin(), inside.end(), [&](const std::string &a) { return t.sources.count(a); })) {
				return false;  // an embedded query over the query's rows: the query's rows decide
			}
			t.item_reads.emplace_back();
			t.alone.push_back(true);
			continue;
		}
		if (ReadsNoVariable(*item)) {
			// A value of constants only (a literal, a parameter, 1 + 2): one value for the whole answer, it
			// stands beside the groups as an embedded query alone does.
			t.item_reads.emplace_back();
			t.alone.push_back(true);
			continue;
		}
		bool value_of_totals = IsValueOfTotals(*Unnamed(*item));
		if (!IsAggregateCall(*Unnamed(*item)) && HoldsAggregate(*item) && !value_of_totals) {
			return false;  // a value of the totals and of the rows (count(q) + q.v): one statement computes it
		}
		any_total = any_total || value_of_totals || IsAggregateCall(*Unnamed(*item));
		const AstNode *inner = Unnamed(*item);
		if (IsAggregateCall(*inner) && PerKeys(*inner)) {
			// Its argument and its own filters apart from its per() keys: whether anything relates them is
			// decided once every other relation is known.
			std::set<std::string> keyed;
			for (auto &child : inner->children) {
				CollectAliases(*child, child->Is(NodeCode::GROUPING) ? keyed : reads);
			}
			if (!reads.empty() && !keyed.empty()) {
				t.keyed_totals.push_back({t.item_reads.size(), std::move(keyed)});
			} else {
				reads.insert(keyed.begin(), keyed.end());
			}
		} else {
			CollectAliases(*item, reads);
		}
		if (reads.empty()) {
			return false;
		}
		t.components.Join(reads);
		t.item_reads.push_back(std::move(reads));
		t.alone.push_back(false);
	}
	return any_total;
}

// The filters' reads and the walks' ends join the variables they read; false where a filter tests the totals.
bool ReadFilters(TotalsApart &t) {
	t.conjuncts = FilterConjuncts(t.root);
	for (auto *conjunct : t.conjuncts) {
		if (HoldsAggregate(*conjunct)) {
			return false;  // a condition on the totals themselves
		}
		t.filter_reads.emplace_back();
		CollectAliases(*conjunct, t.filter_reads.back());
		t.components.Join(t.filter_reads.back());
	}
	JoinWalks(t.root, t.sources, t.components);
	return true;
}

// The grouping keys and a limit's sort keys read the rows of one group: they join what they read.
void ReadKeys(TotalsApart &t) {
	std::set<std::string> alone_items;
	for (size_t i = 0; i < t.items.size(); i++) {
		if (t.alone[i]) {
			alone_items.insert(DumpTree(*Unnamed(*t.items[i])));
		}
	}
	if (t.grouped) {
		t.own_grouping = NewNode(NodeCode::GROUPING, t.grouping->name);
		for (auto &key : t.grouping->children) {
			if (!alone_items.count(DumpTree(*key))) {
				t.own_grouping->children.push_back(Copy(*key));
			}
		}
		t.grouped = !t.own_grouping->children.empty();
		CollectAliases(*t.own_grouping, t.grouping_reads);
		for (auto &key : t.own_grouping->children) {
			std::set<std::string> reads;
			CollectAliases(*key, reads);
			t.split_keys = t.split_keys && !reads.empty();
		}
		if (t.split_keys) {
			for (auto &key : t.own_grouping->children) {
				std::set<std::string> reads;
				CollectAliases(*key, reads);
				t.components.Join(reads);
			}
		} else {
			t.components.Join(t.grouping_reads);
		}
	}
	if (t.limited) {
		t.sort_totals = ReadSortKeyTotals(*t.options_node, t.limit_reads, [&](auto &r) { t.components.Join(r); });
		if (!t.split_keys || t.rows_kept) {
			t.components.Join(t.limit_reads);  // else split, the limit cuts the product of the keys' groups
		}
	}
}

// A per() total whose argument nothing relates to its keys counts the same rows in every group of the keys:
// all of its argument's rows, a total apart beside the groups the keys make of the query's rows; beside a value
// or a per() total reading those variables too, the total over all the rows of their group, as one without keys
// is (not where it reads an optional variable: that hangs off the other variables' rows). Where
// its rows relate some of its keys and not others (count(d).per(e, c.friend), d related to e alone), it keeps
// the keys they relate: the others only name groups of their own variables' rows.
void SetPerTotalsApart(TotalsApart &t) {
	std::vector<bool> apart(t.items.size(), false);
	std::vector<std::vector<bool>> unrelated_keys(t.items.size());  // a total keeping the keys its rows relate
	std::vector<std::string> own_of(t.items.size());
	std::map<std::string, bool> only_apart;  // a component of such totals -> whether they are its only items
	std::set<std::string> ctes;  // the rows of an embedded query: a test of those rows relates them to the keys
	if (const AstNode *all = t.root.FindChild(NodeCode::CTES)) {
		for (auto &cte : all->children) {
			ctes.insert(cte->name);
		}
	}
	std::set<std::string> optional = OptionalSources(t.root);
	auto reads_optional = [&](const std::set<std::string> &reads) {
		return std::any_of(reads.begin(), reads.end(), [&](const std::string &a) { return optional.count(a); });
	};
	for (auto &keyed : t.keyed_totals) {
		std::string own = t.components.Find(*t.item_reads[keyed.first].begin());
		const std::set<std::string> &reads = t.item_reads[keyed.first];
		bool over_own = t.grouped && std::none_of(reads.begin(), reads.end(), [&](const std::string &a) { return ctes.count(a); });
		// Which keys the total's rows relate: those reading its own variables' group.
		std::vector<bool> unrelated;
		for (auto &key : PerKeys(*Unnamed(*t.items[keyed.first]))->children) {
			std::set<std::string> key_reads;
			CollectAliases(*key, key_reads);
			unrelated.push_back(!key_reads.empty() && std::none_of(key_reads.begin(), key_reads.end(), [&](const std::string &a) {
				                    return t.components.Find(a) == own;
			                    }));
		}
		size_t count = std::count(unrelated.begin(), unrelated.end(), true);
		own_of[keyed.first] = own;
		if (over_own && count == unrelated.size()) {
			apart[keyed.first] = true;
			only_apart.emplace(own, true);
		} else if (over_own && count > 0 && t.split_keys && !reads_optional(reads)) {
			unrelated_keys[keyed.first] = std::move(unrelated);
			t.trimmed = true;
		}
	}
	for (size_t i = 0; i < t.items.size(); i++) {
		// A total over all the rows (beside per() totals) relates nothing: it stands apart with them (unless it
		// reads an optional variable, which hangs off the other variables' rows).
		bool whole = Unnamed(*t.items[i])->HasMarker("sovra_scalar_agg") && !reads_optional(t.item_reads[i]);
		if (!t.alone[i] && !apart[i] && !whole) {
			auto found = only_apart.find(t.components.Find(*t.item_reads[i].begin()));
			if (found != only_apart.end()) {
				found->second = false;
			}
		}
	}
	for (auto &keyed : t.keyed_totals) {
		std::set<std::string> &reads = t.item_reads[keyed.first];
		const std::vector<bool> &unrelated = unrelated_keys[keyed.first];
		if (unrelated.empty() && (!apart[keyed.first] || (!only_apart.at(own_of[keyed.first]) && reads_optional(reads)))) {
			reads.insert(keyed.second.begin(), keyed.second.end());
			t.components.Join(reads);
			continue;
		}
		// Its keys less those its rows do not relate (all of them: one total over its own rows).
		AstNodePtr item = Copy(*t.items[keyed.first]);
		AstNode *inner = item->Is(NodeCode::ALIAS) && item->ChildCount() == 1 ? item->children[0].get() : item.get();
		for (auto &child : inner->children) {
			if (child->Is(NodeCode::GROUPING) && !unrelated.empty()) {
				std::vector<AstNodePtr> kept;
				for (size_t k = 0; k < child->children.size(); k++) {
					if (!unrelated[k]) {
						kept.push_back(std::move(child->children[k]));
					}
				}
				child->children = std::move(kept);
			}
		}
		if (unrelated.empty()) {
			DropUnrelatedKeys(*inner, !only_apart.at(own_of[keyed.first]));
		}
		t.items[keyed.first] = item.get();
		t.unkeyed.push_back(std::move(item));
	}
}

// The groups of the items, and the keys' own group where only totals apart read the grouping keys.
void GroupItems(TotalsApart &t) {
	for (size_t i = 0; i < t.items.size(); i++) {
		GroupKey found = t.alone[i] ? GroupKey::Alone(i) : GroupKey::Variables(t.components.Find(*t.item_reads[i].begin()));
		size_t at = std::find(t.roots.begin(), t.roots.end(), found) - t.roots.begin();
		if (at == t.roots.size()) {
			t.roots.push_back(found);
			t.grouped_items.emplace_back();
			t.has_rows.push_back(false);
			t.has_total.push_back(false);
		}
		t.grouped_items[at].push_back(t.items[i]);
		const AstNode *inner = Unnamed(*t.items[i]);
		bool total = !t.alone[i] && (IsAggregateCall(*inner) || IsValueOfTotals(*inner));
		t.has_rows[at] = t.has_rows[at] || (!t.alone[i] && (!total || TotalsPerKeys(*inner)));
		t.has_total[at] = t.has_total[at] || total;
	}
	// The grouping keys over each group of variables.
	if (t.grouped) {
		for (auto &key : t.own_grouping->children) {
			std::set<std::string> reads;
			CollectAliases(*key, reads);
			const std::set<std::string> &joined = t.split_keys ? reads : t.grouping_reads;
			if (joined.empty()) {
				continue;  // keys of no variable: no group of the items holds them
			}
			AstNodePtr &part = t.key_parts[t.components.Find(*joined.begin())];
			if (!part) {
				part = NewNode(NodeCode::GROUPING, t.grouping->name);
			}
			part->children.push_back(Copy(*key));
		}
	}
	for (auto &part : t.key_parts) {
		GroupKey keys = GroupKey::Variables(part.first);
		if (!t.unkeyed.empty() && std::find(t.roots.begin(), t.roots.end(), keys) == t.roots.end()) {
			// Only those totals read these keys: the keys' groups are rows of their own, one per group, which
			// the query does not show.
			t.roots.push_back(keys);
			t.grouped_items.emplace_back();
			for (auto &key : part.second->children) {
				t.grouped_items.back().push_back(key.get());
			}
			t.has_rows.push_back(true);
			t.has_total.push_back(false);
		}
	}
	t.group_keys.assign(t.roots.size(), nullptr);
	for (size_t g = 0; g < t.roots.size(); g++) {
		auto found = t.roots[g].kind == GroupKey::Kind::VARIABLES ? t.key_parts.find(t.roots[g].root) : t.key_parts.end();
		if (found != t.key_parts.end()) {
			t.group_keys[g] = found->second.get();
		}
	}
}

// The groups that give rows where the grouping keys fall over several groups of variables: each group of the
// keys gives its rows grouped by its own keys, and the query's groups are their product. Only where each such
// group holds values of its keys, totals per its keys alone (or per none) and over all its rows; false else.
bool FindRowsGroups(TotalsApart &t, KeysReadThrough &read_through) {
	for (size_t g = 0; g < t.roots.size(); g++) {
		if (t.roots[g].Alone()) {
			continue;
		}
		const AstNode *keys = t.group_keys[g];
		if (!keys) {
			if (t.has_rows[g]) {
				return false;  // rows no key groups: the query asks for their product
			}
			continue;
		}
		bool grouped_rows = false;
		for (auto *item : t.grouped_items[g]) {
			const AstNode *inner = Unnamed(*item);
			if (!IsAggregateCall(*inner) && !IsValueOfTotals(*inner)) {
				if (!read_through(*inner, *keys)) {
					return false;
				}
			} else if (const AstNode *per = TotalsPerKeys(*inner)) {
				for (auto &key : per->children) {
					if (!read_through(*key, *keys)) {
						return false;
					}
				}
			} else if (!inner->HasMarker("sovra_scalar_agg") &&
			           !OptionalVariablesApart(t.sources, OptionalSources(t.root), t.components, t.conjuncts)) {
				return false;  // a total of each group of the keys, over rows an optional variable hangs off
			}
			grouped_rows = grouped_rows || !inner->HasMarker("sovra_scalar_agg");
		}
		if (!grouped_rows) {
			// Only totals over all the rows: the keys' groups are rows the query does not show.
			for (auto &key : keys->children) {
				t.grouped_items[g].push_back(key.get());
			}
		}
		t.has_rows[g] = true;
		t.rows_groups.push_back(g);
	}
	for (auto &part : t.key_parts) {
		if (std::find(t.roots.begin(), t.roots.end(), GroupKey::Variables(part.first)) == t.roots.end()) {
			return false;
		}
	}
	t.rows_at = t.rows_groups.empty() ? t.roots.size() : t.rows_groups[0];
	return !t.rows_groups.empty();
}

// The one group that gives rows: the one holding values of a row or per() totals, or the query's grouping;
// false where the query asks for the product of two groups' rows.
bool FindRowsGroup(TotalsApart &t, KeysReadThrough &read_through) {
	t.rows_at = t.roots.size();
	if (t.key_parts.size() > 1) {
		return FindRowsGroups(t, read_through);
	}
	if (t.trimmed) {
		return false;  // the keys a total leaves name groups of no other item
	}
	for (size_t g = 0; g < t.roots.size(); g++) {
		if (t.has_rows[g]) {
			if (t.rows_at != t.roots.size()) {
				return false;  // rows of two groups: the query asks for their product
			}
			t.rows_at = g;
		}
	}
	if (t.grouped) {
		size_t at = t.GroupOf(t.grouping_reads);
		if (at == t.roots.size() || (t.rows_at != t.roots.size() && t.rows_at != at)) {
			return false;
		}
		t.rows_at = at;
	}
	if (t.rows_at != t.roots.size()) {
		t.rows_groups.push_back(t.rows_at);
	}
	return true;
}

// The conditions: on a group's variables, that group's; on variables no item reads, that some row of theirs
// passes, in every group over the query's rows; on no variable, every group's. False where nothing stands
// apart or a group does not range over the query's sources.
bool GroupConditions(TotalsApart &t) {
	t.grouped_filters.resize(t.roots.size());
	for (size_t i = 0; i < t.conjuncts.size(); i++) {
		if (t.filter_reads[i].empty()) {
			for (size_t g = 0; g < t.roots.size(); g++) {
				if (!t.roots[g].Alone()) {
					t.grouped_filters[g].push_back(t.conjuncts[i]);
				}
			}
			continue;
		}
		size_t at = t.GroupOf(t.filter_reads[i]);
		if (at != t.roots.size()) {
			t.grouped_filters[at].push_back(t.conjuncts[i]);
			continue;
		}
		std::string found = t.components.Find(*t.filter_reads[i].begin());
		size_t c = std::find(t.condition_roots.begin(), t.condition_roots.end(), found) - t.condition_roots.begin();
		if (c == t.condition_roots.size()) {
			t.condition_roots.push_back(found);
			t.condition_filters.emplace_back();
		}
		t.condition_filters[c].push_back(t.conjuncts[i]);
	}
	// An embedded query alone multiplies nothing: it stands apart only beside groups that are apart.
	size_t over_rows = std::count_if(t.roots.begin(), t.roots.end(), [](const GroupKey &key) { return !key.Alone(); });
	if (over_rows + t.condition_roots.size() < 2 || over_rows == 0) {
		return false;
	}
	// Each group ranges over rows of the query's sources (not only over rows a variable names by itself).
	std::set<std::string> sourced;
	for (auto &alias : t.sources) {
		sourced.insert(t.components.Find(alias));
	}
	for (size_t g = 0; g < t.roots.size(); g++) {
		if (!t.roots[g].Alone() && !sourced.count(t.roots[g].root)) {
			return false;
		}
	}
	for (auto &condition : t.condition_roots) {
		if (!sourced.count(condition)) {
			return false;
		}
	}
	return true;
}

// A total marked to range over all the rows of the group that gives rows (beside its per() totals) is a
// query of its own over those rows, under the same filters.
void SplitWholeTotal(TotalsApart &t) {
	for (size_t g : std::vector<size_t>(t.rows_groups)) {
		std::vector<const AstNode *> kept, whole;
		for (auto *item : t.grouped_items[g]) {
			(Unnamed(*item)->HasMarker("sovra_scalar_agg") ? whole : kept).push_back(item);
		}
		if (!whole.empty() && kept.empty() && t.grouped) {
			// Only totals over all the rows beside the groups: the groups are rows of their own, one per group,
			// which the query does not show.
			for (auto &key : t.own_grouping->children) {
				kept.push_back(key.get());
			}
			t.has_rows[t.rows_at] = true;
		}
		if (!whole.empty() && !kept.empty()) {
			t.grouped_items[g] = kept;
			t.roots.push_back(GroupKey::WholeOf(g));
			t.grouped_items.push_back(whole);
			t.has_rows.push_back(false);
			t.has_total.push_back(true);
			t.grouped_filters.push_back(t.grouped_filters[g]);
			t.group_keys.push_back(nullptr);
		}
	}
}

// A limit cuts the rows of the group its sort keys read; with no sort key it would cut the rows of every
// group joined with every other, which is refused.
void FindLimitedGroup(TotalsApart &t) {
	t.limited_at = t.roots.size();
	if (t.limited) {
		t.limited_at = t.limit_reads.empty() ? t.roots.size() : t.GroupOf(t.limit_reads);
		if (t.limited_at == t.roots.size()) {
			compile::Fail(*t.projections, "select(): these totals range over groups of variables that no filter joins, "
			                              "each over its own rows, and a top()/bottom()/limit()/order_by() with no sort "
			                              "key of one group's variables would cut the rows of every group joined with "
			                              "every other. Give the limit the sort keys of the variable whose rows it keeps "
			                              "(top(k, desc(x.value))), select the totals of each group in a query of its "
			                              "own, or join the groups by a filter");
		}
	}
}

// A limit whose sort keys are items of the groups that give rows, beside keys of several groups: it orders
// and cuts the product of the groups' rows (as one statement of their rows would), in no group's own query.
bool CutsProduct(TotalsApart &t) {
	t.limited_at = t.roots.size();
	if (!t.sort_totals.options || !t.sort_totals.tied.empty() ||
	    !OrdersByValuesOnly(*t.sort_totals.options, [](const std::string &) { return false; })) {
		return false;
	}
	std::vector<const AstNode *> shown;
	for (size_t g : t.rows_groups) {
		shown.insert(shown.end(), t.grouped_items[g].begin(), t.grouped_items[g].end());
	}
	// Only whether it can be written here: the columns are known once the groups are printed.
	t.cut = CutAcrossGroups(*t.sort_totals.options, shown, [](const AstNode *) { return size_t(0); });
	return t.cut.has_value();
}

// The groups' rows side by side (`rows`, the items at `position` among its columns) ordered and cut by the
// limit; distinct(...) rows are told apart among the rows it keeps, by the values they show (not the sort
// keys shown for the order alone), in the order of the sort keys where all of them are shown.
CompileResult CutProduct(const TotalsApart &t, const std::string &rows, const std::map<const AstNode *, size_t> &position,
                         CompileResult out) {
	const AstNode &options = *t.sort_totals.options;
	std::string kept = rows + *CutAcrossGroups(options, t.items, [&](const AstNode *item) { return position.at(item); });
	std::vector<const AstNode *> shown;
	std::vector<std::string> columns;
	for (auto *item : t.items) {
		if (!t.distinct || !item->Is(NodeCode::ALIAS) || !ShownForTheOrderAlone(item->name)) {
			shown.push_back(item);
			columns.push_back("#" + std::to_string(position.at(item)));
		}
	}
	std::optional<std::string> order = CutAcrossGroups(options, shown, [&](const AstNode *item) {
		return size_t(std::find(shown.begin(), shown.end(), item) - shown.begin() + 1);
	});
	out.sql = std::string(t.distinct ? "SELECT DISTINCT " : "SELECT ") + Joined(columns, ", ") + " FROM (" + kept +
	          ") AS " + sql::Ident("__sovra_totals") + order.value_or(std::string());
	return out;
}

// A limit that keeps the rows of one group before they are grouped keeps k rows of the answer only where that
// group is the one that gives the answer's rows: beside the groups of another's rows, each of the groups it
// keeps would stand beside every one of theirs.
void RefuseRowsBesideOtherRows(const TotalsApart &t) {
	bool other_rows = std::any_of(t.rows_groups.begin(), t.rows_groups.end(), [&](size_t g) { return g != t.limited_at; });
	if (t.rows_at < t.roots.size() && t.rows_at != t.limited_at && t.has_rows[t.rows_at]) {
		other_rows = true;
	}
	if (other_rows) {
		compile::Fail(*t.projections, "select(): these totals range over groups of variables that no filter joins, "
		                              "each over its own rows, and the top()/bottom()/limit() keeps the rows of one "
		                              "group before they are grouped, while the groups of another group's rows stand "
		                              "beside each of them: the answer would hold more rows than the limit keeps. "
		                              "Select the other group's values and totals in a query of their own, order "
		                              "the groups by the values the answer shows (top(k, desc(x.key), desc(y.key))), "
		                              "or join the groups by a filter");
	}
}

// The statement: each group's query compiled on its own, the parts cross joined, the columns in the items' order.
CompileResult WriteGroups(const TotalsApart &t, const CatalogSnapshot &catalog, const CompileOptions &options) {
	if (!t.refused.empty()) {
		compile::Fail(*t.refused_at, t.refused);
	}
	Components components = t.components;  // the record's groups, asked of the optional variables' roots
	std::vector<AstNodePtr> made;
	for (auto &filters : t.condition_filters) {
		made.push_back(SomeRowPasses(filters));
	}
	PerKeyGroups none;
	CompileResult out;
	std::vector<std::string> select, from;
	std::map<const AstNode *, size_t> position;
	std::string ordered;  // the order of the rows the limit cuts, which the groups joined do not keep
	bool groups_ordered = false;
	std::set<std::string> optional = OptionalSources(t.root);
	std::vector<size_t> at_order;  // the groups an optional group hangs off, first
	std::vector<bool> hung(t.roots.size(), false);
	std::set<std::string> present;  // the groups of optional variables tested present: their rows, or none
	for (auto *test : PresenceTests(optional, t.conjuncts)) {
		present.insert(components.Find(test->Child(0).name));
		made.push_back(SomeRowPasses({test}));
	}
	for (int pass = 0; pass < 2; pass++) {
		for (size_t g = 0; g < t.roots.size(); g++) {
			hung[g] = t.roots[g].kind == GroupKey::Kind::VARIABLES && t.group_keys[g] && !optional.empty() &&
			          OnlyOptionalVariables(t.roots[g].root, t.sources, optional, components);
			if (hung[g] == (pass == 1)) {
				at_order.push_back(g);
			}
		}
	}
	for (size_t g : at_order) {
		std::vector<const AstNode *> filters = t.grouped_filters[g];
		if (!t.roots[g].Alone()) {
			for (auto &condition : made) {
				filters.push_back(condition.get());
			}
		}
		AstNodePtr query = OwnQuery(t.root, none, t.grouped_items[g], filters, false);
		if (t.group_keys[g]) {
			query->children.insert(query->children.begin() + 2, Copy(*t.group_keys[g]));
		} else if (g == t.rows_at && !t.grouped && !t.has_total[g]) {
			// Values of a row beside totals of other groups alone: the query's rows are their groups.
			auto keys = NewNode(NodeCode::GROUPING);
			for (auto *item : t.grouped_items[g]) {
				keys->children.push_back(Copy(*Unnamed(*item)));
			}
			query->children.insert(query->children.begin() + 2, std::move(keys));
		}
		CompileResult part;
		// The totals over all the rows of the group the limit cuts are over the rows it keeps, where it keeps
		// rows before they are grouped; where it orders the groups, they are over all the rows.
		bool whole_of_limited = t.roots[g].Whole() && t.roots[g].at == t.limited_at;
		if (g == t.limited_at || (whole_of_limited && !groups_ordered)) {
			query->children.push_back(Copy(*t.sort_totals.options));
			TreePlan limited(*query, catalog);  // the group's own tree, bound once for the decisions on it
			if (g == t.limited_at && t.has_rows[g] && t.roots.size() > 1 &&
			    !DecideLimitedAggregates(*query, limited, options).rows_first) {
				std::optional<std::string> order = OrderAcrossGroups(*t.sort_totals.options, t.grouped_items[g], t.items);
				if (!order) {
					RefuseOrderAcrossGroups(*query, *t.projections, limited, options);
				}
				ordered = order.value_or(std::string());
				groups_ordered = true;
			}
			part = CompileRewritten(std::move(query), catalog, options, &limited);
		} else {
			part = CompileGroupQuery(*query, catalog, options);  // once for a statement's groups that share it
		}
		out.rests_on_asserted_key = out.rests_on_asserted_key || part.rests_on_asserted_key;
		std::string alias = sql::Ident("__sovra_t" + std::to_string(g));
		if (hung[g] && !from.empty() && !present.count(t.roots[g].root)) {
			part.sql = RowsOrNone(part.sql, part.group_by_at, t.grouped_items[g]);
		}
		from.push_back("(" + part.sql + ") AS " + alias);
		select.push_back("COLUMNS(" + alias + ".*)");
		for (auto *item : t.grouped_items[g]) {
			position[item] = position.size() + 1;
		}
	}
	std::string rows = "SELECT " + Joined(select, ", ") + " FROM " + Joined(from, " CROSS JOIN ");
	std::string shown = t.distinct ? "SELECT DISTINCT " : "SELECT ";
	std::vector<std::string> order;
	bool in_order = true;
	for (size_t i = 0; i < t.items.size(); i++) {
		order.push_back("#" + std::to_string(position.at(t.items[i])));
		in_order = in_order && position.at(t.items[i]) == i + 1;
	}
	in_order = in_order && position.size() == t.items.size();  // the keys' own groups are not shown
	if (t.cut) {
		return CutProduct(t, rows, position, std::move(out));
	}
	if (in_order && t.distinct) {
		rows = shown + rows.substr(std::string("SELECT ").size());
	}
	out.sql = in_order ? rows : shown + Joined(order, ", ") + " FROM (" + rows + ") AS " + sql::Ident("__sovra_totals");
	out.sql += ordered;
	return out;
}

// The groups of a query's totals apart, each decided with its key, its items, its filters and what its rows
// are; nothing where the query has not that shape.
std::optional<TotalsApart> DecideGroups(TreePlan &plan, const CatalogSnapshot &catalog, const CompileOptions &options) {
	const AstNode &root = plan.Root();
	bool distinct = DistinctProjection(root) != nullptr;
	// First with each grouping key joining only what it reads; where the groups that gives cannot stand side
	// by side, with the keys joining all they read.
	const AstNode *grouping = root.FindChild(NodeCode::GROUPING);
	const AstNode *options_node = root.FindChild(NodeCode::OPTIONS);
	bool limited = options_node && !options_node->children.empty();
	// A limit that keeps rows before they are grouped keeps those of the group its sort keys read: first with
	// the keys' groups side by side. Beside another limit, first with the keys joining all they read (the limit
	// cuts the rows of one group); then, the keys' groups side by side, with the limit cutting their product.
	bool rows_kept = limited && DecideLimitedAggregates(root, plan, options).rows_first;
	KeysReadThrough read_through(plan);
	for (bool split : limited && !rows_kept ? std::vector<bool> {false, true} : std::vector<bool> {true, false}) {
		if (split && (!grouping || !grouping->name.empty())) {
			continue;
		}
		TotalsApart t(root);
		t.split_keys = split;
		t.distinct = distinct;
		t.projections = root.FindChild(NodeCode::PROJECTIONS);
		t.grouping = grouping;
		t.options_node = options_node;
		if (!t.projections || t.projections->ChildCount() < 1) {
			return std::nullopt;
		}
		t.grouped = t.grouping && !t.grouping->children.empty();
		t.limited = limited;
		t.rows_kept = rows_kept;
		if (const AstNode *all = root.FindChild(NodeCode::SOURCES)) {
			for (auto &source : all->children) {
				t.sources.insert(source->name);
			}
		}
		if (!ReadItems(t) || !ReadFilters(t)) {
			return std::nullopt;
		}
		ReadKeys(t);
		SetPerTotalsApart(t);
		TieSortKeyTotals(t.sort_totals, t.options_node, {t.root, t.grouped, t.items, t.item_reads, t.alone},
		                 [&](auto &a) { return t.components.Find(a); }, [&](auto &r) { t.components.Join(r); }, t.limit_reads);
		GroupItems(t);
		if (!FindRowsGroup(t, read_through) || !GroupConditions(t)) {
			if ((t.split_keys && (t.key_parts.size() > 1 || t.trimmed)) || (limited && !t.split_keys)) {
				continue;
			}
			return std::nullopt;
		}
		SplitWholeTotal(t);
		if (limited && t.split_keys && t.key_parts.size() > 1 && CutsProduct(t)) {
			return std::optional<TotalsApart>(std::move(t));
		}
		if (limited && t.split_keys && !rows_kept) {
			return std::nullopt;
		}
		// The limit in the query of one group: refused where another group's rows stand beside its groups.
		FindLimitedGroup(t);
		if (rows_kept) {
			RefuseRowsBesideOtherRows(t);
		}
		return std::optional<TotalsApart>(std::move(t));
	}
	return std::nullopt;
}

// Sort keys that are values of the groups, beside the groups of two or more groups' rows (q.g's beside those
// of an optional o nothing relates, o.h): the rows are the groups' side by side, and the limit orders and cuts
// them together, never the rows of one group alone.
std::optional<CompileResult> OrderedGroupsOfRows(const AstNode &root, TreePlan &plan, const CatalogSnapshot &catalog,
                                                 const CompileOptions &options) {
	const AstNode *limit = root.FindChild(NodeCode::OPTIONS);
	if (!limit || limit->children.empty() || DecideLimitedAggregates(root, plan, options).rows_first) {
		return std::nullopt;
	}
	std::vector<const AstNode *> items = ProjectedItems(root);
	if (std::any_of(items.begin(), items.end(), [](const AstNode *item) {
		    return item->Is(NodeCode::ALIAS) && item->name.rfind(SHOWN_SORT_KEY, 0) == 0;
	    })) {
		return std::nullopt;  // ordered by values shown for the order alone: the limit cuts the groups' product
	}
	if (DistinctProjection(root)) {
		// distinct(...) rows are told apart among those the limit keeps, where it cuts the groups' product
		const TotalsApart *product = DecideTotalsApart(plan, catalog, options);
		if (product && product->cut) {
			return std::nullopt;
		}
	}
	AstNodePtr unordered = CopyTree(root);
	GroupBySortKeysOfTheGroups(*unordered);
	std::optional<std::string> order = OrderOfLevels(*unordered);
	if (!order) {
		return std::nullopt;
	}
	TreePlan unordered_plan(*unordered, catalog);
	const TotalsApart *t = DecideTotalsApart(unordered_plan, catalog, options);
	if (!t || t->rows_groups.size() < 2) {
		return std::nullopt;
	}
	if (options.watch && options.watch->totals_apart) {
		options.watch->totals_apart(PrintTotalsApart(*t));
	}
	CompileResult out = WriteGroups(*t, catalog, options);
	out.sql = "SELECT * FROM (" + out.sql + ")" + *order;
	return out;
}

// With the pass off, the refusal the writing of the groups meets: it names the first total of a group of
// variables (the query's rows, every group's joined with every other's, cannot stand for its own).
void RefuseWithThePassOff(TotalsApart &t) {
	for (size_t g = 0; g < t.roots.size() && t.refused.empty(); g++) {
		const GroupKey &key = t.roots[g].Whole() && t.roots[g].at < t.roots.size() ? t.roots[t.roots[g].at] : t.roots[g];
		for (size_t i = 0; !key.Alone() && i < t.grouped_items[g].size() && t.refused.empty(); i++) {
			std::vector<const AstNode *> totals;
			TotalsIn(*t.grouped_items[g][i], totals);
			if (!totals.empty()) {
				t.refused_at = totals.front();
				t.refused = "the total " + totals.front()->name + "(...) ranges over the rows of " + key.root +
				            "'s group of variables alone, apart from the query's other variables that no filter "
				            "joins to them, which the pass " + TOTALS_APART + " writes, and it is turned off; leave " +
				            TOTALS_APART + " out of passes_off";
			}
		}
	}
	if (t.refused.empty()) {
		t.refused_at = t.projections;
		t.refused = std::string("select(): these totals range over groups of variables that no filter joins, which "
		                        "the pass ") + TOTALS_APART + " writes, and it is turned off; leave " + TOTALS_APART +
		            " out of passes_off";
	}
}

} // namespace


const TotalsApart *DecideTotalsApart(TreePlan &plan, const CatalogSnapshot &catalog, const CompileOptions &options) {
	if (!plan.totals_apart) {
		std::optional<TotalsApart> decided = DecideGroups(plan, catalog, options);
		if (decided && !PassEnabled(options, TOTALS_APART)) {
			RefuseWithThePassOff(*decided);
		}
		plan.totals_apart = decided ? std::make_shared<const TotalsApart>(std::move(*decided)) : nullptr;
	}
	return plan.totals_apart->get();
}

std::string PrintTotalsApart(const TotalsApart &t) {
	auto trees = [](const std::vector<const AstNode *> &nodes) {
		std::string text;
		for (auto *node : nodes) {
			text += (text.empty() ? "" : " ") + DumpTree(*node);
		}
		return text.empty() ? std::string("-") : text;
	};
	std::string out;
	for (size_t g = 0; g < t.roots.size(); g++) {
		const GroupKey &key = t.roots[g];
		out += "group " + std::to_string(g) + " ";
		if (key.Alone()) {
			out += "alone item " + std::to_string(key.at);
		} else if (key.Whole()) {
			out += "whole of group " + std::to_string(key.at);
		} else {
			out += "of " + key.root;
		}
		out += ": " + trees(t.grouped_items[g]) + "; where " + trees(t.grouped_filters[g]);
		if (t.group_keys[g]) {
			out += "; grouped by " + DumpTree(*t.group_keys[g]);
		}
		out += t.has_rows[g] ? "; rows" : "";
		out += g == t.limited_at ? "; limited" : "";
		out += "\n";
	}
	for (size_t c = 0; c < t.condition_roots.size(); c++) {
		out += "some row of " + t.condition_roots[c] + ": " + trees(t.condition_filters[c]) + "\n";
	}
	return out;
}

std::optional<CompileResult> WriteTotalsApart(const AstNode &root, const CatalogSnapshot &catalog,
                                              const CompileOptions &options, TreePlan *kept) {
	if (!PassEnabled(options, PER_KEY_GROUPS) || !root.Is(NodeCode::QUERY)) {
		return std::nullopt;
	}
	// A group's query that the statement's parts share (each level of a rollup, each group of per() keys holding
	// the same total apart) is compiled once (CompileGroupQuery).
	GroupQueriesOfOneStatement group_queries;
	std::optional<TreePlan> own;
	TreePlan &plan = kept && &kept->Root() == &root ? *kept : own.emplace(root, catalog);
	if (std::optional<CompileResult> rolled = WriteRollupApart(root, plan, catalog, options)) {
		return rolled;
	}
	if (std::optional<CompileResult> kept = ConditionsBesideTotalsApart(root, catalog, options)) {
		return kept;
	}
	if (AstNodePtr rewritten = ConditionTotalsApart(root, catalog, options)) {
		if (options.watch && options.watch->totals_apart) {
			options.watch->totals_apart("rewritten " + DumpTree(*rewritten) + "\n");
		}
		return CompileRewritten(std::move(rewritten), catalog, options);
	}
	if (std::optional<CompileResult> mixed = WriteMixedTotalsApart(root, catalog, options)) {
		return mixed;
	}
	if (std::optional<CompileResult> ordered = OrderedGroupsOfRows(root, plan, catalog, options)) {
		return ordered;
	}
	if (const TotalsApart *t = DecideTotalsApart(plan, catalog, options)) {
		if (options.watch && options.watch->totals_apart) {
			options.watch->totals_apart(PrintTotalsApart(*t));
		}
		return WriteGroups(*t, catalog, options);
	}
	return std::nullopt;
}

AstNodePtr TotalOfItsOwnRows(const AstNode &root, const AstNode &aggregate) {
	if (!root.Is(NodeCode::QUERY)) {
		return nullptr;
	}
	Relations relations = RelationsOf(root);
	return OwnRowsTotal(root, aggregate, relations);
}

std::string PrintTotalsApartGroups(const AstNode &root, const CatalogSnapshot &catalog, const CompileOptions &options) {
	if (!PassEnabled(options, PER_KEY_GROUPS) || !root.Is(NodeCode::QUERY)) {
		return "none";
	}
	// Each decision as the compile meets it on its road, the tree's rewrites made.
	std::string out;
	CompileWatch watch;
	watch.totals_apart = [&out](const std::string &decided) { out += decided; };
	PrintCompiled(root, catalog, options, std::move(watch));
	return out.empty() ? "none" : out;
}

} // namespace plan
} // namespace sovra
