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
#include "plan_passes.hpp"
#include "sql_text.hpp"

#include <algorithm>

namespace sovra {
namespace plan {

namespace {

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

// One per() key as a comparable text: a concept variable and its one identity column are the same key.
std::string KeySignature(const AstNode &key, const BoundPlan &plan, const CatalogSnapshot &catalog) {
	if (key.Is(NodeCode::VARIABLE) && key.children.empty()) {
		return "entity " + key.name;
	}
	if (key.Is(NodeCode::COLUMN) && key.children.empty()) {
		const Variable *variable = plan.Find(0, key.value);
		const ConceptInfo *info = variable ? catalog.FindConcept(variable->concept_name) : nullptr;
		if (info && info->key_columns.size() == 1 && info->key_columns[0] == key.name) {
			return "entity " + key.value;
		}
	}
	return DumpTree(key);
}

std::vector<std::string> Signature(const AstNode &per, const BoundPlan &plan, const CatalogSnapshot &catalog) {
	std::vector<std::string> out;
	for (auto &key : per.children) {
		out.push_back(KeySignature(*key, plan, catalog));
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

struct Components {
	std::map<std::string, std::string> parent;
	std::string Find(const std::string &x) {
		parent.emplace(x, x);
		std::string root = x;
		while (parent[root] != root) {
			root = parent[root];
		}
		return root;
	}
	void Join(const std::set<std::string> &aliases) {
		std::string first;
		for (auto &alias : aliases) {
			if (first.empty()) {
				first = Find(alias);
			} else if (Find(alias) != first) {
				parent[Find(alias)] = first;
			}
		}
	}
};

} // namespace

std::optional<PerKeyGroups> DecidePerKeyGroups(const AstNode &root, const BoundPlan &plan,
                                               const CatalogSnapshot &catalog, const CompileOptions &options) {
	if (!PassEnabled(options, PER_KEY_GROUPS) || !root.Is(NodeCode::QUERY)) {
		return std::nullopt;
	}
	const AstNode *projections = root.FindChild(NodeCode::PROJECTIONS);
	const AstNode *grouping = root.FindChild(NodeCode::GROUPING);
	if (!projections || (grouping && !grouping->name.empty())) {
		return std::nullopt;
	}
	// A limit or an order over the joined groups, or an item over an embedded query, has no place in the
	// groups' statement; the one statement beside it would multiply the groups, so such a query is refused
	// once its groups prove to be apart.
	const AstNode *options_node = root.FindChild(NodeCode::OPTIONS);
	bool limited = options_node && !options_node->children.empty();
	bool embedded = false;
	// A distinct(...) among the items makes the whole row distinct: its values are items in their place.
	PerKeyGroups out;
	out.distinct = DistinctProjection(root) != nullptr;
	out.items = ProjectedItems(root);
	// The aggregates per keys, the totals beside them, and the values.
	std::vector<const AstNode *> per_items;
	std::vector<const AstNode *> total_items;
	for (auto *item : out.items) {
		const AstNode *inner = Unnamed(*item);
		if (HoldsQuery(*item)) {
			embedded = true;  // an embedded query's variables are its own
			continue;
		}
		if (IsAggregateCall(*inner)) {
			(PerKeys(*inner) ? per_items : total_items).push_back(item);
		} else {
			out.key_items.push_back(item);
		}
	}
	if (per_items.size() < 2 || out.key_items.empty()) {
		return std::nullopt;
	}
	out.per = PerKeys(*Unnamed(*per_items[0]));
	std::vector<std::string> signature = Signature(*out.per, plan, catalog);
	std::set<std::string> keys;
	for (auto &key : out.per->children) {
		CollectAliases(*key, keys);
	}
	for (auto *item : per_items) {
		const AstNode &per = *PerKeys(*Unnamed(*item));
		std::set<std::string> own;
		for (auto &key : per.children) {
			CollectAliases(*key, own);
		}
		if (Signature(per, plan, catalog) != signature || own != keys) {
			return std::nullopt;
		}
	}
	std::vector<std::string> grouped = grouping ? Signature(*grouping, plan, catalog) : std::vector<std::string>();
	if (!grouped.empty() && std::set<std::string>(grouped.begin(), grouped.end()) !=
	                            std::set<std::string>(signature.begin(), signature.end())) {
		return std::nullopt;
	}
	// A value is read through the keys alone (a column of another variable would repeat per row of its group).
	for (auto *item : out.key_items) {
		if (ReadsGroupedRows(*item) || !ReadsBesides(*item, keys).empty()) {
			return std::nullopt;
		}
	}
	// What single-valued steps from the keys reach (c.city of a customer c) has one value per key: a filter on
	// it restricts the key itself, in every group.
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
	// The groups: the aggregates' own variables, joined by every filter that reads two of them.
	Components components;
	std::vector<std::set<std::string>> subjects;
	for (auto *item : per_items) {
		subjects.push_back(ReadsBesides(*Unnamed(*item), keys, true));
		components.Join(subjects.back());
	}
	std::vector<const AstNode *> conjuncts = FilterConjuncts(root);
	std::vector<std::set<std::string>> filter_reads;
	for (auto *conjunct : conjuncts) {
		filter_reads.push_back(ReadsBesides(*conjunct, keys));
		components.Join(filter_reads.back());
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
				components.Join(reads);
			}
		}
	}
	std::vector<std::string> roots;
	for (auto &subject : subjects) {
		if (!subject.empty()) {
			std::string found = components.Find(*subject.begin());
			if (std::find(roots.begin(), roots.end(), found) == roots.end()) {
				roots.push_back(found);
			}
		}
	}
	if (roots.size() < 2) {
		return std::nullopt;
	}
	if (limited) {
		out.refused = "select(): these aggregates per the same keys range over groups of variables that no filter "
		              "joins, each aggregated over its own rows, and a top()/bottom()/limit()/order_by() beside them "
		              "would order and cut the rows of every group joined with every other, so each count would come "
		              "back multiplied. Leave the limit out and order the frame (to_df().sort_values(...).head(k)), "
		              "or join the groups by a filter";
		return out;
	}
	if (embedded) {
		out.refused = "select(): an item over an embedded query stands beside aggregates per the same keys that range "
		              "over groups of variables no filter joins; the groups are aggregated apart and the embedded "
		              "query cannot be written beside them, and in one statement each count would come back "
		              "multiplied. Select the embedded query's aggregate in a query of its own, or join the groups "
		              "by a filter";
		return out;
	}
	out.groups.resize(roots.size());
	for (auto &group : out.groups) {
		group.determined = true;
	}
	for (size_t i = 0; i < per_items.size(); i++) {
		std::string found = subjects[i].empty() ? roots[0] : components.Find(*subjects[i].begin());
		size_t at = std::find(roots.begin(), roots.end(), found) - roots.begin();
		out.groups[at].items.push_back(per_items[i]);
		out.groups[at].determined = out.groups[at].determined &&
		                            std::all_of(subjects[i].begin(), subjects[i].end(),
		                                        [&](const std::string &a) { return determined.count(a); });
	}
	for (size_t i = 0; i < conjuncts.size(); i++) {
		const std::set<std::string> &reads = filter_reads[i];
		bool everywhere = std::all_of(reads.begin(), reads.end(), [&](const std::string &a) { return determined.count(a); });
		std::string owner = reads.empty() ? std::string() : components.Find(*reads.begin());
		bool grouped = std::find(roots.begin(), roots.end(), owner) != roots.end();
		bool on_groups = HoldsPerAggregate(*conjuncts[i]);
		for (size_t g = 0; g < roots.size(); g++) {
			if (everywhere || !grouped || roots[g] == owner) {
				out.groups[g].filters.push_back(conjuncts[i]);
				out.groups[g].keeps_keys = out.groups[g].keeps_keys || on_groups;
			}
		}
	}
	// A group of what the keys reach alone (count(c.head.name).per(c)) counts each key's own rows; where a
	// filter it does not hold relates the keys to another group's variables (employs(c, p)), only the keys
	// the other groups' rows hold are the query's. Where every group is such a one, or a condition on the
	// groups' aggregates keeps keys of its own, each gives its keys.
	for (auto &group : out.groups) {
		group.determined = group.determined && group.filters.size() < conjuncts.size();
	}
	if (std::all_of(out.groups.begin(), out.groups.end(), [](const PerKeyGroups::Group &g) { return g.determined; }) ||
	    std::any_of(conjuncts.begin(), conjuncts.end(), [](const AstNode *c) { return HoldsPerAggregate(*c); })) {
		for (auto &group : out.groups) {
			group.determined = false;
		}
	}
	// A total ranges over its own variables under the filters of their groups that read no key.
	for (auto *item : total_items) {
		PerKeyGroups::Total total;
		total.item = item;
		std::set<std::string> own = ReadsBesides(*Unnamed(*item), keys);
		std::set<std::string> own_roots;
		for (auto &alias : own) {
			own_roots.insert(components.Find(alias));
		}
		for (size_t i = 0; i < conjuncts.size() && !own.empty(); i++) {
			std::set<std::string> all;
			CollectAliases(*conjuncts[i], all);
			bool reads_key = std::any_of(all.begin(), all.end(), [&](const std::string &a) { return keys.count(a); });
			if (!filter_reads[i].empty() && !reads_key && own_roots.count(components.Find(*filter_reads[i].begin()))) {
				total.filters.push_back(conjuncts[i]);
			}
		}
		out.totals.push_back(total);
	}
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

namespace {

// A copy of `node`, less the scalar mark of a total (its own query holds nothing else to total beside).
AstNodePtr Copy(const AstNode &node) {
	auto copy = NewNode(node.code, node.name);
	copy->value = node.value;
	copy->offset = node.offset;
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
			auto key = NewNode(NodeCode::ALIAS, "__sovra_k" + std::to_string(i));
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

CompileResult WritePerKeyGroups(const PerKeyStatement &statement, const CatalogSnapshot &catalog,
                                const CompileOptions &options) {
	CompileResult out;
	out.contradiction = true;
	// The joining columns of a group's rows: the keys, then the values (positions 1..joining).
	std::vector<std::string> joined_names, excluded;
	for (size_t i = 0; i < statement.joining; i++) {
		joined_names.push_back(sql::Ident("__sovra_j" + std::to_string(i)));
	}
	excluded = joined_names;
	for (size_t i = 0; i < statement.keys; i++) {
		excluded.push_back(sql::Ident("__sovra_k" + std::to_string(i)));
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

namespace {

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
			if (source->HasMarker("optional")) {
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

// A condition on a per() total of variables that nothing relates to its keys (count(d).per(c.friend) > 4
// with d related to no c) tests the same total in every group of the keys: the total over its own variables'
// rows, under the conditions on them alone. That total is a query of its own in the condition, and the
// variables only it read leave the query's rows (which they would multiply, or empty where they have none).
// Nothing where no condition holds such a total.
AstNodePtr ConditionTotalsApart(const AstNode &root) {
	const AstNode *options_node = root.FindChild(NodeCode::OPTIONS);
	if (options_node && !options_node->children.empty()) {
		return nullptr;
	}
	std::vector<const AstNode *> conjuncts = FilterConjuncts(root);
	if (std::none_of(conjuncts.begin(), conjuncts.end(), [](const AstNode *c) { return HoldsPerAggregate(*c); })) {
		return nullptr;
	}
	std::set<std::string> sources, ctes;
	if (const AstNode *all = root.FindChild(NodeCode::SOURCES)) {
		for (auto &source : all->children) {
			sources.insert(source->name);
		}
	}
	if (const AstNode *all = root.FindChild(NodeCode::CTES)) {
		for (auto &cte : all->children) {
			ctes.insert(cte->name);
		}
	}
	std::set<std::string> optional = OptionalSources(root);
	Components components;
	for (auto *item : ProjectedItems(root)) {
		JoinRelated(*item, components);
	}
	for (auto *conjunct : conjuncts) {
		JoinRelated(*conjunct, components);
	}
	if (const AstNode *grouping = root.FindChild(NodeCode::GROUPING)) {
		for (auto &key : grouping->children) {
			std::set<std::string> reads;
			CollectAliases(*key, reads);
			components.Join(reads);
		}
	}
	JoinWalks(root, sources, components);
	// The totals apart, each with the query of its own rows.
	std::map<const AstNode *, AstNodePtr> apart;
	std::vector<const AstNode *> apart_nodes;
	std::set<std::string> apart_roots;
	PerKeyGroups none;
	for (auto *conjunct : conjuncts) {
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
			const AstNode *inner = Unnamed(*at);
			const AstNode *per = PerKeys(*inner);
			std::set<std::string> own = OwnReads(*inner), keyed;
			if (!per || own.empty() || HoldsQuery(*inner) || inner->HasMarker("sovra_scalar_agg")) {
				continue;
			}
			CollectAliases(*per, keyed);
			std::string root_of = components.Find(*own.begin());
			if (std::any_of(own.begin(), own.end(),
			                [&](const std::string &a) { return ctes.count(a) || !sources.count(a) || optional.count(a); }) ||
			    std::any_of(keyed.begin(), keyed.end(), [&](const std::string &a) { return components.Find(a) == root_of; })) {
				continue;
			}
			std::vector<const AstNode *> filters;
			for (auto *other : conjuncts) {
				std::set<std::string> reads;
				CollectAliases(*other, reads);
				if (!reads.empty() && !HoldsAggregate(*other) &&
				    std::all_of(reads.begin(), reads.end(), [&](const std::string &a) { return components.Find(a) == root_of; })) {
					filters.push_back(other);
				}
			}
			AstNodePtr total = Copy(*inner);
			total->children.erase(std::remove_if(total->children.begin(), total->children.end(),
			                                     [](const AstNodePtr &child) { return child->Is(NodeCode::GROUPING); }),
			                      total->children.end());
			apart[at] = OwnQuery(root, none, {total.get()}, filters, false);
			apart_nodes.push_back(at);
			apart_roots.insert(root_of);
		}
	}
	if (apart.empty()) {
		return nullptr;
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
	AstNodePtr out = CopyReplacing(root, apart, dropped);
	if (!out->FindChild(NodeCode::FILTERS)) {
		return nullptr;  // not a tree this rewrite knows
	}
	// The sources the rest of the query still reads (outside its embedded queries), and those their paths start from.
	std::set<const AstNode *> embedded;
	std::set<std::string> read;
	for (auto &child : out->children) {
		if (!child->Is(NodeCode::SOURCES) && !child->Is(NodeCode::CTES)) {
			EmbeddedQueries(*child, embedded);
			CollectAliasesOutside(*child, embedded, read);
		}
	}
	for (auto &child : out->children) {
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
		}
	}
	return out;
}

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
	Components components;
	std::vector<std::set<std::string>> item_reads;
	std::vector<bool> alone;  // an embedded query that reads none of the query's variables: a value of its own
	std::vector<std::pair<size_t, std::set<std::string>>> keyed_totals;  // a per() total's item and its keys' reads
	std::vector<const AstNode *> conjuncts;
	std::vector<std::set<std::string>> filter_reads;
	std::set<std::string> grouping_reads, limit_reads;
	AstNodePtr own_grouping;  // the grouping less the embedded queries alone: one value over all rows
	std::vector<AstNodePtr> unkeyed;
	// The groups of the items, in the order their first items stand; an embedded query alone is one.
	std::vector<std::string> roots;
	std::vector<std::vector<const AstNode *>> grouped_items;
	std::vector<bool> has_rows;  // a value of a row or a per() total: the group gives rows, not one total
	std::vector<bool> has_total;
	std::map<size_t, size_t> alone_at;  // group index -> item index
	size_t rows_at = 0;
	std::vector<std::string> condition_roots;
	std::vector<std::vector<const AstNode *>> condition_filters;
	std::vector<std::vector<const AstNode *>> grouped_filters;
	size_t whole_at = 0;
	size_t limited_at = 0;
	// Each grouping key joins only what it reads: keys over variables nothing relates are groups of their own
	// (each group's rows grouped by its own keys, the groups' rows side by side).
	bool split_keys = false;
	std::map<std::string, AstNodePtr> key_parts;  // a group's root -> the grouping keys over its variables
	std::vector<const AstNode *> group_keys;       // per group: its grouping keys, or nullptr
	std::vector<size_t> rows_groups;               // the groups that give rows
	bool trimmed = false;                          // a per() total keeps only the keys its rows relate

	explicit TotalsApart(const AstNode &root_p) : root(root_p) {
	}

	// The group of the items whose variables `reads` joins; roots.size() where no item's group holds them.
	size_t GroupOf(const std::set<std::string> &reads) {
		if (reads.empty()) {
			return roots.size();
		}
		return std::find(roots.begin(), roots.end(), components.Find(*reads.begin())) - roots.begin();
	}
};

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
		if (!IsAggregateCall(*Unnamed(*item)) && HoldsAggregate(*item)) {
			return false;  // a value of the totals (count(q) + 1): one statement computes it
		}
		any_total = any_total || IsAggregateCall(*Unnamed(*item));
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
		CollectAliases(*t.options_node, t.limit_reads);
		t.components.Join(t.limit_reads);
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
		std::string found = t.alone[i] ? "\x01" + std::to_string(i) : t.components.Find(*t.item_reads[i].begin());
		size_t at = std::find(t.roots.begin(), t.roots.end(), found) - t.roots.begin();
		if (at == t.roots.size()) {
			t.roots.push_back(found);
			t.grouped_items.emplace_back();
			t.has_rows.push_back(false);
			t.has_total.push_back(false);
			if (t.alone[i]) {
				t.alone_at[at] = i;
			}
		}
		t.grouped_items[at].push_back(t.items[i]);
		const AstNode *inner = Unnamed(*t.items[i]);
		bool total = !t.alone[i] && IsAggregateCall(*inner);
		t.has_rows[at] = t.has_rows[at] || (!t.alone[i] && (!total || PerKeys(*inner)));
		t.has_total[at] = t.has_total[at] || total;
	}
	// The grouping keys over each group of variables.
	if (t.grouped) {
		for (auto &key : t.own_grouping->children) {
			std::set<std::string> reads;
			CollectAliases(*key, reads);
			std::string root = reads.empty() ? std::string() : t.components.Find(*reads.begin());
			if (!t.split_keys) {
				root = t.grouping_reads.empty() ? std::string() : t.components.Find(*t.grouping_reads.begin());
			}
			AstNodePtr &part = t.key_parts[root];
			if (!part) {
				part = NewNode(NodeCode::GROUPING, t.grouping->name);
			}
			part->children.push_back(Copy(*key));
		}
	}
	for (auto &part : t.key_parts) {
		if (!t.unkeyed.empty() && !part.first.empty() &&
		    std::find(t.roots.begin(), t.roots.end(), part.first) == t.roots.end()) {
			// Only those totals read these keys: the keys' groups are rows of their own, one per group, which
			// the query does not show.
			t.roots.push_back(part.first);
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
		auto found = t.key_parts.find(t.roots[g]);
		if (found != t.key_parts.end() && !t.alone_at.count(g)) {
			t.group_keys[g] = found->second.get();
		}
	}
}

// Whether `value` is one of `keys`, or a value of a variable that is one of them (e.eid beside the key e).
bool ReadThroughKeys(const AstNode &value, const AstNode &keys, const CatalogSnapshot &catalog) {
	for (auto &key : keys.children) {
		if (SameTree(*key, value)) {
			return true;
		}
		if (key->Is(NodeCode::VARIABLE) && key->children.empty() && value.Is(NodeCode::COLUMN) &&
		    value.children.empty() && value.value == key->name) {
			const ConceptInfo *info = catalog.FindConcept(key->value);
			if (info && std::count(info->key_columns.begin(), info->key_columns.end(), value.name)) {
				return true;
			}
		}
	}
	return false;
}

// The groups that give rows where the grouping keys fall over several groups of variables: each group of the
// keys gives its rows grouped by its own keys, and the query's groups are their product. Only where each such
// group holds values of its keys, totals per its keys alone (or per none) and over all its rows; false else.
bool FindRowsGroups(TotalsApart &t, const CatalogSnapshot &catalog) {
	for (size_t g = 0; g < t.roots.size(); g++) {
		if (t.alone_at.count(g)) {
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
			if (!IsAggregateCall(*inner)) {
				if (!ReadThroughKeys(*inner, *keys, catalog)) {
					return false;
				}
			} else if (const AstNode *per = PerKeys(*inner)) {
				for (auto &key : per->children) {
					if (!ReadThroughKeys(*key, *keys, catalog)) {
						return false;
					}
				}
			} else if (!inner->HasMarker("sovra_scalar_agg") && !OptionalSources(t.root).empty()) {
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
		if (std::find(t.roots.begin(), t.roots.end(), part.first) == t.roots.end()) {
			return false;
		}
	}
	t.rows_at = t.rows_groups.empty() ? t.roots.size() : t.rows_groups[0];
	return !t.rows_groups.empty();
}

// The one group that gives rows: the one holding values of a row or per() totals, or the query's grouping;
// false where the query asks for the product of two groups' rows.
bool FindRowsGroup(TotalsApart &t, const CatalogSnapshot &catalog) {
	t.rows_at = t.roots.size();
	if (t.key_parts.size() > 1) {
		return FindRowsGroups(t, catalog);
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
				if (!t.alone_at.count(g)) {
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
	size_t over_rows = t.roots.size() - t.alone_at.size();
	if (over_rows + t.condition_roots.size() < 2 || over_rows == 0) {
		return false;
	}
	// Each group ranges over rows of the query's sources (not only over rows a variable names by itself).
	std::set<std::string> sourced;
	for (auto &alias : t.sources) {
		sourced.insert(t.components.Find(alias));
	}
	for (size_t g = 0; g < t.roots.size(); g++) {
		if (!t.alone_at.count(g) && !sourced.count(t.roots[g])) {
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
	t.whole_at = t.roots.size() + 1;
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
			t.whole_at = std::min(t.whole_at, t.roots.size());
			t.roots.push_back("\x02" + std::to_string(g));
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

// The statement: each group's query compiled on its own, the parts cross joined, the columns in the items' order.
CompileResult PrintTotalsApart(TotalsApart &t, const CatalogSnapshot &catalog, const CompileOptions &options) {
	std::vector<AstNodePtr> made;
	for (auto &filters : t.condition_filters) {
		made.push_back(SomeRowPasses(filters));
	}
	PerKeyGroups none;
	CompileResult out;
	std::vector<std::string> select, from;
	std::map<const AstNode *, size_t> position;
	for (size_t g = 0; g < t.roots.size(); g++) {
		std::vector<const AstNode *> filters = t.grouped_filters[g];
		if (!t.alone_at.count(g)) {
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
		if (g == t.limited_at || (g == t.whole_at && t.limited_at == t.rows_at)) {
			query->children.push_back(Copy(*t.options_node));
			if (t.has_rows[g] && t.roots.size() > 1 && !DecideLimitedAggregates(*query, options).rows_first) {
				compile::Fail(*t.projections, "select(): these totals range over groups of variables that no filter "
				                              "joins, each over its own rows, and a top()/bottom()/limit()/order_by() "
				                              "that orders the rows of one group would order the rows of every group "
				                              "joined with every other. Select the totals of the other groups in a "
				                              "query of their own, order the frame (to_df().sort_values(...)), or "
				                              "join the groups by a filter");
			}
			part = CompileRewritten(std::move(query), catalog, options);
		} else {
			part = CompileTree(*query, catalog, options);
		}
		out.rests_on_asserted_key = out.rests_on_asserted_key || part.rests_on_asserted_key;
		std::string alias = sql::Ident("__sovra_t" + std::to_string(g));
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
	if (in_order && t.distinct) {
		rows = shown + rows.substr(std::string("SELECT ").size());
	}
	out.sql = in_order ? rows : shown + Joined(order, ", ") + " FROM (" + rows + ") AS " + sql::Ident("__sovra_totals");
	return out;
}

} // namespace

std::optional<CompileResult> WriteTotalsApart(const AstNode &root, const CatalogSnapshot &catalog,
                                              const CompileOptions &options) {
	if (!PassEnabled(options, PER_KEY_GROUPS) || !root.Is(NodeCode::QUERY)) {
		return std::nullopt;
	}
	if (AstNodePtr rewritten = ConditionTotalsApart(root)) {
		return CompileRewritten(std::move(rewritten), catalog, options);
	}
	bool distinct = DistinctProjection(root) != nullptr;
	// First with each grouping key joining only what it reads; where the groups that gives cannot stand side
	// by side, with the keys joining all they read.
	const AstNode *grouping = root.FindChild(NodeCode::GROUPING);
	const AstNode *options_node = root.FindChild(NodeCode::OPTIONS);
	bool limited = options_node && !options_node->children.empty();
	if (distinct && limited) {
		return std::nullopt;  // the rows a limit keeps before the values are told apart: their own pass
	}
	for (bool split : {true, false}) {
		if (split && (limited || !grouping || !grouping->name.empty())) {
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
		GroupItems(t);
		if (!FindRowsGroup(t, catalog) || !GroupConditions(t)) {
			if (t.split_keys && (t.key_parts.size() > 1 || t.trimmed)) {
				continue;
			}
			return std::nullopt;
		}
		SplitWholeTotal(t);
		FindLimitedGroup(t);
		return PrintTotalsApart(t, catalog, options);
	}
	return std::nullopt;
}

} // namespace plan
} // namespace sovra
