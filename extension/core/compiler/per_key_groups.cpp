// per_key_groups (see plan_passes.cpp): "the orders and the tickets of each customer" counted in one statement
// joins every order of a customer with every ticket of that customer, so each count comes back multiplied by
// the other's. The variables that the aggregates read besides their per() keys fall into groups that no filter
// joins; each group's rows are aggregated in a query of their own, grouped by the keys, and the groups are
// joined on the keys (NULL keys match, and a key missing from a group counts 0 there).
//
// The decision reads the tree and the bound plan; the statement it describes (PerKeyStatement) holds each
// group's rows (and each total beside the groups) as a query of its own, and where each column stands. The
// printer compiles those queries, with every pass, and joins what they give by position: the columns keep
// the names the query's own statement gives them.
#include "bound_scopes.hpp"
#include "group_queries.hpp"
#include "per_key_parts.hpp"
#include "plan_passes.hpp"
#include "sql_text.hpp"

#include <algorithm>
#include <vector>

namespace sovra {
namespace plan {

namespace per_key {

const AstNode *Unnamed(const AstNode &item) {
	return item.Is(NodeCode::ALIAS) && item.ChildCount() == 1 ? &item.Child(0) : &item;
}

const AstNode *PerKeys(const AstNode &aggregate) {
	const AstNode *per = aggregate.FindChild(NodeCode::GROUPING);
	return per && !per->children.empty() ? per : nullptr;
}

bool HoldsQuery(const AstNode &node) {
	if (node.Is(NodeCode::QUERY) || node.Is(NodeCode::SET_OPERATION)) {
		return true;
	}
	for (auto &child : node.children) {
		if (HoldsQuery(*child)) {
			return true;
		}
	}
	return false;
}

// Whether a filter holds an aggregate per keys outside its embedded queries: a condition on the groups of
// the keys (written in HAVING), not on the rows.
bool HoldsPerAggregate(const AstNode &node) {
	if (node.Is(NodeCode::QUERY) || node.Is(NodeCode::SET_OPERATION)) {
		return false;
	}
	if (IsAggregateCall(node) && PerKeys(*Unnamed(node))) {
		return true;
	}
	for (auto &child : node.children) {
		if (HoldsPerAggregate(*child)) {
			return true;
		}
	}
	return false;
}

} // namespace per_key

using namespace per_key;

namespace {

// One per() key as a comparable text: a concept variable and its one identity column are the same key.
std::string KeySignature(const AstNode &key, const BoundPlan &plan) {
	if (key.Is(NodeCode::VARIABLE) && key.children.empty()) {
		return "entity " + key.name;
	}
	if (key.Is(NodeCode::COLUMN) && key.children.empty() && !OwnedByBridge(key)) {
		const Variable *variable = plan.Find(0, key.value);
		if (variable && variable->IdentifiedByAlone(key.name)) {
			return "entity " + key.value;
		}
	}
	return DumpTree(key);
}

std::vector<std::string> Signature(const AstNode &per, const BoundPlan &plan) {
	std::vector<std::string> out;
	for (auto &key : per.children) {
		out.push_back(KeySignature(*key, plan));
	}
	return out;
}

// The aliases `node` reads besides the keys.
std::set<std::string> ReadsBesides(const AstNode &node, const std::set<std::string> &keys, bool skip_per = false) {
	std::set<std::string> out;
	if (skip_per) {
		for (auto &child : node.children) {
			if (!child->Is(NodeCode::GROUPING)) {
				CollectAliases(*child, out);
			}
		}
	} else {
		CollectAliases(node, out);
	}
	for (auto &key : keys) {
		out.erase(key);
	}
	return out;
}

} // namespace

namespace {

// The items of a query of per() totals, told apart: the aggregates per keys, the totals beside them (no per()
// keys) and the values (out.key_items); `embedded` where an item reads an embedded query, whose variables are
// its own.
struct ItemKinds {
	std::vector<const AstNode *> per_items;
	std::vector<const AstNode *> total_items;
	bool embedded = false;
};

ItemKinds KindsOfItems(PerKeyGroups &out) {
	ItemKinds kinds;
	for (auto *item : out.items) {
		const AstNode *inner = Unnamed(*item);
		if (HoldsQuery(*item)) {
			kinds.embedded = true;
			continue;
		}
		if (IsAggregateCall(*inner)) {
			(PerKeys(*inner) ? kinds.per_items : kinds.total_items).push_back(item);
		} else {
			out.key_items.push_back(item);
		}
	}
	return kinds;
}

// The aliases the per() keys read, where every aggregate per keys has the same keys (a concept variable and
// its one identity column the same key) and the query's own grouping, if any, is those keys; nothing
// otherwise.
std::optional<std::set<std::string>> SharedKeys(const PerKeyGroups &out, const ItemKinds &kinds,
                                                const AstNode *grouping, const BoundPlan &plan) {
	std::vector<std::string> signature = Signature(*out.per, plan);
	std::set<std::string> keys;
	for (auto &key : out.per->children) {
		CollectAliases(*key, keys);
	}
	for (auto *item : kinds.per_items) {
		const AstNode &per = *PerKeys(*Unnamed(*item));
		std::set<std::string> own;
		for (auto &key : per.children) {
			CollectAliases(*key, own);
		}
		if (Signature(per, plan) != signature || own != keys) {
			return std::nullopt;
		}
	}
	std::vector<std::string> grouped = grouping ? Signature(*grouping, plan) : std::vector<std::string>();
	if (!grouped.empty() && std::set<std::string>(grouped.begin(), grouped.end()) !=
	                            std::set<std::string>(signature.begin(), signature.end())) {
		return std::nullopt;
	}
	return keys;
}

// What single-valued steps from the keys reach (c.city of a customer c), as the plan's paths of key columns
// join them: it has one value per key, so a filter on it restricts the key itself, in every group.
std::set<std::string> DeterminedByKeys(const BoundPlan &plan, const std::set<std::string> &keys) {
	std::set<std::string> determined = keys;
	for (bool grew = true; grew;) {
		grew = false;
		for (auto &join : plan.joins) {
			if (join.scope == 0 && join.keys == JoinKeys::FK && join.origin == JoinOrigin::PATH &&
			    determined.count(join.child) && determined.insert(join.parent).second) {
				grew = true;
			}
		}
	}
	return determined;
}

// The groups of the aggregates' own variables, joined by every filter that reads two of them: what each
// aggregate per keys (`subjects`) and each top-level filter reads besides the keys, and the root alias of
// each group an aggregate reads, in the items' order.
struct VariableGroups {
	Components components;
	std::vector<std::set<std::string>> subjects;
	std::vector<const AstNode *> conjuncts;
	std::vector<std::set<std::string>> filter_reads;
	std::vector<std::string> roots;
};

VariableGroups GroupsOfVariables(const AstNode &root, const ItemKinds &kinds, const std::set<std::string> &keys) {
	VariableGroups out;
	for (auto *item : kinds.per_items) {
		out.subjects.push_back(ReadsBesides(*Unnamed(*item), keys, true));
		out.components.Join(out.subjects.back());
	}
	out.conjuncts = FilterConjuncts(root);
	for (auto *conjunct : out.conjuncts) {
		out.filter_reads.push_back(ReadsBesides(*conjunct, keys));
		out.components.Join(out.filter_reads.back());
	}
	// A source reached from others (a walk from one variable to another) joins them as a filter would.
	if (const AstNode *sources = root.FindChild(NodeCode::SOURCES)) {
		for (auto &source : sources->children) {
			if (source->Is(NodeCode::VARIABLE) && !source->children.empty()) {
				std::set<std::string> reads = ReadsBesides(*source, keys);
				reads.insert(source->name);
				for (auto &key : keys) {
					reads.erase(key);
				}
				out.components.Join(reads);
			}
		}
	}
	for (auto &subject : out.subjects) {
		if (!subject.empty()) {
			std::string found = out.components.Find(*subject.begin());
			if (std::find(out.roots.begin(), out.roots.end(), found) == out.roots.end()) {
				out.roots.push_back(found);
			}
		}
	}
	return out;
}

// Why groups apart cannot be written beside a limit (`limited`) or an item over an embedded query; empty
// where neither stands beside them.
std::string RefusedBesideGroups(bool limited, bool embedded) {
	if (limited) {
		return "select(): these aggregates per the same keys range over groups of variables that no filter "
		       "joins, each aggregated over its own rows, and a top()/bottom()/limit()/order_by() beside them "
		       "would order and cut the rows of every group joined with every other, so each count would come "
		       "back multiplied. Leave the limit out and order the frame (to_df().sort_values(...).head(k)), "
		       "or join the groups by a filter";
	}
	if (embedded) {
		return "select(): an item over an embedded query stands beside aggregates per the same keys that range "
		       "over groups of variables no filter joins; the groups are aggregated apart and the embedded "
		       "query cannot be written beside them, and in one statement each count would come back "
		       "multiplied. Select the embedded query's aggregate in a query of its own, or join the groups "
		       "by a filter";
	}
	return std::string();
}

// Each aggregate per keys into the group of the variables it reads, and each filter into the groups it holds
// in: its own group's, or every group's where it reads only what the keys determine or no group's variables.
void PlaceInGroups(PerKeyGroups &out, const ItemKinds &kinds, const VariableGroups &read,
                   const std::set<std::string> &determined) {
	Components components = read.components;
	const std::vector<std::string> &roots = read.roots;
	out.groups.resize(roots.size());
	for (auto &group : out.groups) {
		group.determined = true;
	}
	for (size_t i = 0; i < kinds.per_items.size(); i++) {
		const std::set<std::string> &subject = read.subjects[i];
		std::string found = subject.empty() ? roots[0] : components.Find(*subject.begin());
		size_t at = std::find(roots.begin(), roots.end(), found) - roots.begin();
		out.groups[at].items.push_back(kinds.per_items[i]);
		out.groups[at].determined = out.groups[at].determined &&
		                            std::all_of(subject.begin(), subject.end(),
		                                        [&](const std::string &a) { return determined.count(a); });
	}
	for (size_t i = 0; i < read.conjuncts.size(); i++) {
		const std::set<std::string> &reads = read.filter_reads[i];
		bool everywhere = std::all_of(reads.begin(), reads.end(), [&](const std::string &a) { return determined.count(a); });
		std::string owner = reads.empty() ? std::string() : components.Find(*reads.begin());
		bool grouped = std::find(roots.begin(), roots.end(), owner) != roots.end();
		bool on_groups = HoldsPerAggregate(*read.conjuncts[i]);
		for (size_t g = 0; g < roots.size(); g++) {
			if (everywhere || !grouped || roots[g] == owner) {
				out.groups[g].filters.push_back(read.conjuncts[i]);
				out.groups[g].keeps_keys = out.groups[g].keeps_keys || on_groups;
			}
		}
	}
	// A group of what the keys reach alone (count(c.head.name).per(c)) counts each key's own rows; where a
	// filter it does not hold relates the keys to another group's variables (employs(c, p)), only the keys
	// the other groups' rows hold are the query's. Where every group is such a one, or a condition on the
	// groups' aggregates keeps keys of its own, each gives its keys.
	for (auto &group : out.groups) {
		group.determined = group.determined && group.filters.size() < read.conjuncts.size();
	}
	if (std::all_of(out.groups.begin(), out.groups.end(), [](const PerKeyGroups::Group &g) { return g.determined; }) ||
	    std::any_of(read.conjuncts.begin(), read.conjuncts.end(), [](const AstNode *c) { return HoldsPerAggregate(*c); })) {
		for (auto &group : out.groups) {
			group.determined = false;
		}
	}
}

// A total ranges over its own variables under the filters of their groups that read no key.
void TotalsBesideGroups(PerKeyGroups &out, const ItemKinds &kinds, const VariableGroups &read,
                        const std::set<std::string> &keys) {
	Components components = read.components;
	for (auto *item : kinds.total_items) {
		PerKeyGroups::Total total;
		total.item = item;
		std::set<std::string> own = ReadsBesides(*Unnamed(*item), keys);
		std::set<std::string> own_roots;
		for (auto &alias : own) {
			own_roots.insert(components.Find(alias));
		}
		for (size_t i = 0; i < read.conjuncts.size() && !own.empty(); i++) {
			std::set<std::string> all;
			CollectAliases(*read.conjuncts[i], all);
			bool reads_key = std::any_of(all.begin(), all.end(), [&](const std::string &a) { return keys.count(a); });
			if (!read.filter_reads[i].empty() && !reads_key &&
			    own_roots.count(components.Find(*read.filter_reads[i].begin()))) {
				total.filters.push_back(read.conjuncts[i]);
			}
		}
		out.totals.push_back(total);
	}
}

} // namespace

std::optional<PerKeyGroups> DecidePerKeyGroups(const AstNode &root, const BoundPlan &plan, const CompileOptions &options) {
	if (!PassEnabled(options, PER_KEY_GROUPS) || !root.Is(NodeCode::QUERY)) {
		return std::nullopt;
	}
	const AstNode *projections = root.FindChild(NodeCode::PROJECTIONS);
	const AstNode *grouping = root.FindChild(NodeCode::GROUPING);
	GroupingKind grouped = GroupingOfQuery(plan, root);
	bool named = grouped == GroupingKind::ROLLUP || grouped == GroupingKind::OTHER;
	if (!projections || named) {
		return std::nullopt;
	}
	// A distinct(...) among the items makes the whole row distinct: its values are items in their place.
	PerKeyGroups out;
	out.distinct = DistinctProjection(root) != nullptr;
	out.items = ProjectedItems(root);
	ItemKinds kinds = KindsOfItems(out);
	if (kinds.per_items.size() < 2 || out.key_items.empty()) {
		return std::nullopt;
	}
	out.per = PerKeys(*Unnamed(*kinds.per_items[0]));
	std::optional<std::set<std::string>> keys = SharedKeys(out, kinds, grouping, plan);
	if (!keys) {
		return std::nullopt;
	}
	// A value is read through the keys alone (a column of another variable would repeat per row of its group).
	for (auto *item : out.key_items) {
		if (ReadsGroupedRows(*item) || !ReadsBesides(*item, *keys).empty()) {
			return std::nullopt;
		}
	}
	VariableGroups read = GroupsOfVariables(root, kinds, *keys);
	if (read.roots.size() < 2) {
		return std::nullopt;
	}
	// A limit or an order over the joined groups, or an item over an embedded query, has no place in the
	// groups' statement; the one statement beside it would multiply the groups, so such a query is refused
	// once its groups prove to be apart.
	const AstNode *options_node = root.FindChild(NodeCode::OPTIONS);
	out.refused = RefusedBesideGroups(options_node && !options_node->children.empty(), kinds.embedded);
	if (!out.refused.empty()) {
		return out;
	}
	PlaceInGroups(out, kinds, read, DeterminedByKeys(plan, *keys));
	TotalsBesideGroups(out, kinds, read, *keys);
	return out;
}

std::string PrintPerKeyGroups(const std::optional<PerKeyGroups> &decision) {
	if (!decision) {
		return "none";
	}
	if (!decision->refused.empty()) {
		return "refused: " + decision->refused;
	}
	std::string out;
	auto trees = [](const std::vector<const AstNode *> &nodes) {
		std::string text;
		for (auto *node : nodes) {
			text += (text.empty() ? "" : " ") + DumpTree(*node);
		}
		return text.empty() ? std::string("-") : text;
	};
	for (auto &group : decision->groups) {
		out += "group " + trees(group.items) + "; where " + trees(group.filters) + (group.keeps_keys ? "; keeps keys" : "") + "\n";
	}
	for (auto &total : decision->totals) {
		out += "total " + DumpTree(*total.item) + "; where " + trees(total.filters) + "\n";
	}
	return out;
}

namespace per_key {

// A copy of `node`, less the scalar mark of a total (its own query holds nothing else to total beside).
AstNodePtr Copy(const AstNode &node) {
	auto copy = NewNode(node.code, node.name);
	copy->value = node.value;
	copy->offset = node.offset;
	copy->own_join = node.own_join;  // each call's read keeps its own join (a LEFT JOIN when optional)
	copy->own_optional = node.own_optional;
	copy->per_key_column = node.per_key_column;
	for (auto &child : node.children) {
		if (!(child->Is(NodeCode::CONSTANT) && child->name == "sovra_scalar_agg")) {
			copy->children.push_back(Copy(*child));
		}
	}
	return copy;
}

// A query of `root`'s sources that `items` and `filters` read, projecting the per() keys first when `per`.
AstNodePtr OwnQuery(const AstNode &root, const PerKeyGroups &decision, const std::vector<const AstNode *> &items,
                    const std::vector<const AstNode *> &filters, bool per) {
	auto query = NewNode(NodeCode::QUERY);
	auto projections = NewNode(NodeCode::PROJECTIONS);
	AstNode *holder = projections.get();
	if (per && decision.distinct) {
		projections->children.push_back(NewNode(NodeCode::FUNCTION_CALL, "distinct"));
		holder = projections->children.back().get();
	}
	if (per) {
		for (size_t i = 0; i < decision.per->ChildCount(); i++) {
			auto key = NewNode(NodeCode::ALIAS, KEY_COLUMN + std::to_string(i));
			key->per_key_column = true;
			key->children.push_back(Copy(decision.per->Child(i)));
			holder->children.push_back(std::move(key));
		}
		for (auto *item : decision.key_items) {
			holder->children.push_back(Copy(*item));
		}
	}
	for (auto *item : items) {
		holder->children.push_back(Copy(*item));
	}
	auto where = NewNode(NodeCode::FILTERS);
	for (auto *filter : filters) {
		where->children.push_back(Copy(*filter));
	}
	std::set<std::string> read;
	CollectAliases(*projections, read);
	CollectAliases(*where, read);
	AstNodePtr grouping;
	const AstNode *own_grouping = root.FindChild(NodeCode::GROUPING);
	if (per && own_grouping) {
		grouping = Copy(*own_grouping);
		CollectAliases(*grouping, read);
	}
	// The sources read, and those their paths start from.
	auto sources = NewNode(NodeCode::SOURCES);
	if (const AstNode *all = root.FindChild(NodeCode::SOURCES)) {
		for (bool grew = true; grew;) {
			grew = false;
			for (auto &source : all->children) {
				if (read.count(source->name)) {
					size_t before = read.size();
					CollectAliases(*source, read);
					grew = grew || read.size() != before;
				}
			}
		}
		for (auto &source : all->children) {
			if (read.count(source->name)) {
				sources->children.push_back(Copy(*source));
			}
		}
	}
	query->children.push_back(std::move(projections));
	query->children.push_back(std::move(where));
	if (grouping) {
		query->children.push_back(std::move(grouping));
	}
	query->children.push_back(std::move(sources));
	// The common table expressions the sources may read (an embedded query's rows, a graph's edges).
	if (const AstNode *ctes = root.FindChild(NodeCode::CTES)) {
		query->children.push_back(Copy(*ctes));
	}
	return query;
}

std::string Joined(const std::vector<std::string> &parts, const std::string &sep) {
	std::string out;
	for (size_t i = 0; i < parts.size(); i++) {
		out += (i ? sep : "") + parts[i];
	}
	return out;
}

} // namespace per_key

namespace {

// What an aggregate answers over no rows, where that is a value: a key missing from a group has no rows there,
// and reads as the group's aggregate over none (a count 0; a sum or a minimum NULL).
std::string OverNoRows(const AstNode &item) {
	return sql::AggregateOverNoRows(Unnamed(item)->name);
}

} // namespace

PerKeyStatement DescribePerKeyGroups(const AstNode &root, const PerKeyGroups &decision) {
	PerKeyStatement statement;
	statement.keys = decision.per->ChildCount();
	statement.joining = statement.keys + decision.key_items.size();
	statement.distinct = decision.distinct;
	std::map<const AstNode *, size_t> position;  // an item's column in the joined rows (1-based)
	for (auto *item : decision.key_items) {
		position[item] = position.size() + 1;
	}
	for (auto &group : decision.groups) {
		PerKeyStatement::GroupRows rows;
		rows.query = OwnQuery(root, decision, group.items, group.filters, true);
		rows.keeps_keys = group.keeps_keys;
		rows.gives_keys = !group.determined;
		for (auto *item : group.items) {
			rows.over_no_rows.push_back(OverNoRows(*item));
			position[item] = position.size() + 1;
		}
		statement.groups.push_back(std::move(rows));
	}
	for (auto &total : decision.totals) {
		statement.totals.push_back(OwnQuery(root, decision, {total.item}, total.filters, false));
		position[total.item] = position.size() + 1;
	}
	bool in_order = true;
	for (size_t i = 0; i < decision.items.size(); i++) {
		statement.order.push_back(position.at(decision.items[i]));
		in_order = in_order && statement.order.back() == i + 1;
	}
	if (in_order) {
		statement.order.clear();
	}
	return statement;
}

namespace {

// A group's query compiled while one statement is written, with what it was compiled under.
struct KeptGroupQuery {
	AstNodePtr tree;
	const CatalogSnapshot *catalog;
	const CompileOptions *options;
	CompileResult compiled;
};

// The queries the statement this thread writes keeps (GroupQueriesOfOneStatement); null outside one.
thread_local std::vector<KeptGroupQuery> *kept_group_queries = nullptr;

} // namespace

GroupQueriesOfOneStatement::GroupQueriesOfOneStatement() : opened_(kept_group_queries == nullptr) {
	if (opened_) {
		kept_group_queries = new std::vector<KeptGroupQuery>();
	}
}

GroupQueriesOfOneStatement::~GroupQueriesOfOneStatement() {
	if (opened_) {
		delete kept_group_queries;
		kept_group_queries = nullptr;
	}
}

CompileResult CompileGroupQuery(const AstNode &query, const CatalogSnapshot &catalog, const CompileOptions &options) {
	if (!kept_group_queries || options.watch) {
		return CompileTree(query, catalog, options);
	}
	for (const KeptGroupQuery &kept : *kept_group_queries) {
		if (kept.catalog == &catalog && kept.options == &options && SameTree(*kept.tree, query)) {
			return kept.compiled;
		}
	}
	CompileResult compiled = CompileTree(query, catalog, options);
	kept_group_queries->push_back(KeptGroupQuery {CopyTree(query), &catalog, &options, compiled});
	return compiled;
}

CompileResult WritePerKeyGroups(const PerKeyStatement &statement, const CatalogSnapshot &catalog,
                                const CompileOptions &options) {
	// A total apart that two groups' statements both hold is compiled once (CompileGroupQuery).
	GroupQueriesOfOneStatement group_queries;
	CompileResult out;
	out.contradiction = true;
	// The joining columns of a group's rows: the keys, then the values (positions 1..joining).
	std::vector<std::string> joined_names, excluded;
	for (size_t i = 0; i < statement.joining; i++) {
		joined_names.push_back(sql::Ident("__sovra_j" + std::to_string(i)));
	}
	excluded = joined_names;
	for (size_t i = 0; i < statement.keys; i++) {
		excluded.push_back(sql::Ident(KEY_COLUMN + std::to_string(i)));
	}
	auto renamed = [&]() {
		std::vector<std::string> columns;
		for (size_t i = 0; i < statement.joining; i++) {
			columns.push_back("#" + std::to_string(i + 1) + " AS " + joined_names[i]);
		}
		return columns;
	};
	std::vector<std::string> with, keys, kept;
	std::vector<std::string> select, from;
	select.push_back("COLUMNS(" + sql::Ident("__sovra_keys") + ".* EXCLUDE (" + Joined(excluded, ", ") + "))");
	from.push_back(sql::Ident("__sovra_keys"));
	size_t column = 0;
	for (size_t g = 0; g < statement.groups.size(); g++) {
		const PerKeyStatement::GroupRows &group = statement.groups[g];
		CompileResult rows = CompileTree(*group.query, catalog, options);
		out.contradiction = out.contradiction && rows.contradiction;
		out.rests_on_asserted_key = out.rests_on_asserted_key || rows.rests_on_asserted_key;
		std::string name = sql::Ident("__sovra_g" + std::to_string(g));
		with.push_back(name + " AS (" + rows.sql + ")");
		std::vector<std::string> columns = renamed();
		for (size_t i = 0; i < statement.joining; i++) {
			columns.push_back("#" + std::to_string(i + 1));
		}
		std::string own_keys = "SELECT " + Joined(columns, ", ") + " FROM " + name;
		if (group.gives_keys) {
			keys.push_back(own_keys);
		}
		if (group.keeps_keys) {
			kept.push_back(own_keys);
		}
		// Each aggregate read apart, by position: its column keeps the name the group's statement gives it.
		for (size_t r = 0; r < group.over_no_rows.size(); r++) {
			std::string alias = sql::Ident("__sovra_a" + std::to_string(column++));
			std::vector<std::string> own = renamed();
			own.push_back("#" + std::to_string(statement.joining + 1 + r));
			std::vector<std::string> on;
			for (auto &joined : joined_names) {
				on.push_back(alias + "." + joined + " IS NOT DISTINCT FROM " + sql::Ident("__sovra_keys") + "." + joined);
			}
			from.push_back("LEFT JOIN (SELECT " + Joined(own, ", ") + " FROM " + name + ") AS " + alias + " ON " +
			               Joined(on, " AND "));
			NoteOuterJoin(options);
			std::string value = "COLUMNS(" + alias + ".* EXCLUDE (" + Joined(joined_names, ", ") + "))";
			const std::string &none = group.over_no_rows[r];
			select.push_back(none.empty() ? value : "COALESCE(" + value + ", " + none + ")");
		}
	}
	for (size_t t = 0; t < statement.totals.size(); t++) {
		CompileResult value = CompileTree(*statement.totals[t], catalog, options);
		out.rests_on_asserted_key = out.rests_on_asserted_key || value.rests_on_asserted_key;
		std::string alias = sql::Ident("__sovra_t" + std::to_string(t));
		from.push_back("CROSS JOIN (" + value.sql + ") AS " + alias);
		select.push_back("COLUMNS(" + alias + ".*)");
	}
	// The keys of every group, less those a condition on a group's aggregates leaves out of that group.
	std::string all_keys = Joined(keys, " UNION ");
	if (!kept.empty()) {
		all_keys = "SELECT * FROM (" + all_keys + ") AS " + sql::Ident("__sovra_any") + " INTERSECT " + Joined(kept, " INTERSECT ");
	}
	with.push_back(sql::Ident("__sovra_keys") + " AS (" + all_keys + ")");
	std::string rows = "SELECT " + Joined(select, ", ") + " FROM " + Joined(from, " ");
	// The columns in the order the query writes them.
	std::vector<std::string> order;
	for (size_t at : statement.order) {
		order.push_back("#" + std::to_string(at));
	}
	std::string distinct = statement.distinct ? "DISTINCT " : "";
	if (order.empty()) {
		out.sql = "WITH " + Joined(with, ", ") + " " + (distinct.empty() ? rows : "SELECT DISTINCT * FROM (" + rows + ") AS " + sql::Ident("__sovra_groups"));
	} else {
		out.sql = "WITH " + Joined(with, ", ") + " SELECT " + distinct + Joined(order, ", ") + " FROM (" + rows + ") AS " +
		          sql::Ident("__sovra_groups");
	}
	return out;
}

} // namespace plan
} // namespace sovra
