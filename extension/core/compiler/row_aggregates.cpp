// row_aggregates (see plan_passes.cpp): "each order whose customer's total exceeds its own amount" is a query
// of rows with a condition that compares an aggregate with a value of each row. Grouped, the rows would be
// gone (the statement could not read the order's amount), so the aggregate is a value of each row instead:
// over its own variables, when nothing else in the query reads them (a correlated sub-query, as the embedded
// query `m.where(o2.customer == c).select(avg(o2.amount))` writes it), or over the query's rows sharing its
// per() keys (a window, as `sum_over(o.amount).per(c)` writes it).
//
// The decision reads the tree and the bound plan; the rewrite turns each such aggregate into the embedded
// query or the window function it means, in place, before anything else reads the tree.
#include "bound_scopes.hpp"
#include "plan_passes.hpp"
#include "tree_refusal.hpp"

#include <algorithm>

namespace sovra {
namespace plan {

namespace {

const AstNode *Unnamed(const AstNode &node) {
	return node.Is(NodeCode::ALIAS) && node.ChildCount() == 1 ? &node.Child(0) : &node;
}

bool ScalarMarker(const AstNode &node) {
	return node.Is(NodeCode::CONSTANT) && node.name == "sovra_scalar_agg";
}

// The aggregate calls under `node`, outside its embedded queries and set operations; false when one of them
// holds another (an aggregate of aggregates is no value of a row).
bool CollectAggregates(const AstNode &node, std::vector<const AstNode *> &out) {
	if (node.Is(NodeCode::QUERY) || node.Is(NodeCode::SET_OPERATION)) {
		return true;
	}
	if (IsAggregateCall(node)) {
		const AstNode *call = Unnamed(node);
		const AstNode *value = AggregatedValue(*call);
		if (value && (value->Is(NodeCode::QUERY) || value->Is(NodeCode::SET_OPERATION))) {
			return true;  // over an embedded query: one value per row already
		}
		for (auto &child : call->children) {
			if (!child->Is(NodeCode::GROUPING) && HoldsAggregateCall(*child)) {
				return false;
			}
		}
		out.push_back(call);
		return true;
	}
	for (auto &child : node.children) {
		if (!CollectAggregates(*child, out)) {
			return false;
		}
	}
	return true;
}

// The column reads and variables under `node` that stand as values, outside the aggregates in `skip` and
// outside embedded queries: what a condition reads of each row.
void CollectRowValues(const AstNode &node, const std::set<const AstNode *> &skip, std::vector<const AstNode *> &out) {
	if (skip.count(&node) || node.Is(NodeCode::QUERY) || node.Is(NodeCode::SET_OPERATION)) {
		return;
	}
	if (node.Is(NodeCode::COLUMN) || node.Is(NodeCode::VARIABLE)) {
		out.push_back(&node);
		return;
	}
	for (auto &child : node.children) {
		CollectRowValues(*child, skip, out);
	}
}

const AstNode *PerOf(const AstNode &aggregate) {
	const AstNode *per = aggregate.FindChild(NodeCode::GROUPING);
	return per && !per->children.empty() ? per : nullptr;
}

// Whether the two lists hold the same trees, whatever their order and repetitions.
bool SameTrees(const std::vector<const AstNode *> &left, const std::vector<const AstNode *> &right) {
	auto covered = [](const std::vector<const AstNode *> &a, const std::vector<const AstNode *> &b) {
		return std::all_of(a.begin(), a.end(), [&](const AstNode *x) {
			return std::any_of(b.begin(), b.end(), [&](const AstNode *y) { return SameTree(*x, *y); });
		});
	};
	return covered(left, right) && covered(right, left);
}

// What the groups of a query's per() keys hold of the variables the keys read: the keys' own values, and every
// value of a variable a key stands for as a whole, the variable itself or its one identity column (per(c),
// per(o.oid)). A key of another shape (an expression) holds its variables. per(o.prio) holds o.prio and nothing
// else of o: o.oid is a value of each row.
class HeldValues {
public:
	HeldValues(const BoundPlan *plan, int scope, const CatalogSnapshot &catalog)
	    : plan_(plan), scope_(scope), catalog_(catalog) {
	}

	void HoldKey(const AstNode &key) {
		if (Plain(key)) {
			Hold(key);
		} else {
			CollectAliases(key, aliases_);
		}
	}

	bool Holds(const AstNode &value) const {
		if (!Plain(value)) {
			return true;  // read as before: by its variables
		}
		if (aliases_.count(value.Is(NodeCode::VARIABLE) ? value.name : value.value)) {
			return true;
		}
		return std::any_of(values_.begin(), values_.end(), [&](const AstNode *held) { return SameTree(*held, value); });
	}

private:
	const BoundPlan *plan_;
	int scope_;
	const CatalogSnapshot &catalog_;
	std::vector<const AstNode *> values_;
	std::set<std::string> aliases_;  // variables held as a whole

	static bool Plain(const AstNode &node) {
		return (node.Is(NodeCode::VARIABLE) || node.Is(NodeCode::COLUMN)) && node.children.empty();
	}

	const Variable *Find(const std::string &alias) const {
		for (int s = plan_ ? scope_ : -1; s >= 0; s = plan_->scopes[s].parent) {
			if (const Variable *variable = plan_->Find(s, alias)) {
				return variable;
			}
		}
		return nullptr;
	}

	void Hold(const AstNode &value) {
		values_.push_back(&value);
		if (value.Is(NodeCode::VARIABLE)) {
			aliases_.insert(value.name);
			return;
		}
		const Variable *variable = Find(value.value);
		const ConceptInfo *info = variable ? catalog_.FindConcept(variable->concept_name) : nullptr;
		if (info && info->key_columns.size() == 1 && info->key_columns[0] == value.name) {
			aliases_.insert(value.value);
		}
	}
};

const std::set<std::string> &WindowAggregates() {
	static const std::set<std::string> names = {"sum", "avg", "min", "max", "count"};
	return names;
}

std::string Shown(const AstNode &aggregate) {
	return aggregate.name + "(...)" + (PerOf(aggregate) ? ".per(...)" : "");
}

// Each aggregate over rows of its own or a window (see DecideRowAggregates); `refused` set when one has neither.
void Classify(RowAggregates &out, const std::set<std::string> &elsewhere, const std::set<std::string> &source_names) {
	// Its own variables: those it reads besides its keys that nothing outside the aggregates reads (the others
	// it reads from the row), when it has some and each is a source of the query. Several aggregates may read one such variable: each ranges over all its rows
	// under its own filters, as each did over the groups.
	for (auto &aggregate : out.aggregates) {
		const AstNode &call = *aggregate.call;
		std::set<std::string> own_keys;
		if (const AstNode *per = PerOf(call)) {
			CollectAliases(*per, own_keys);
		}
		std::set<std::string> own;
		for (auto &child : call.children) {
			if (!child->Is(NodeCode::GROUPING)) {
				CollectAliases(*child, own);
			}
		}
		for (auto &key : own_keys) {
			own.erase(key);
		}
		for (auto &alias : elsewhere) {
			own.erase(alias);  // read from the row
		}
		bool apart = !own.empty() && std::all_of(own.begin(), own.end(), [&](const std::string &alias) {
			return source_names.count(alias) > 0;
		});
		if (apart) {
			aggregate.kind = RowAggregates::Kind::OWN_ROWS;
			aggregate.own = own;
		}
	}
	// A window ranges over the query's rows: the variables it reads stay there, and an aggregate over rows of
	// its own that would take one of them away is a window too.
	for (bool changed = true; changed;) {
		changed = false;
		std::set<std::string> kept;
		for (auto &aggregate : out.aggregates) {
			if (aggregate.kind == RowAggregates::Kind::WINDOW) {
				CollectAliases(*aggregate.call, kept);
			}
		}
		for (auto &aggregate : out.aggregates) {
			if (aggregate.kind == RowAggregates::Kind::OWN_ROWS &&
			    std::any_of(aggregate.own.begin(), aggregate.own.end(), [&](const std::string &a) { return kept.count(a); })) {
				aggregate.kind = RowAggregates::Kind::WINDOW;
				aggregate.own.clear();
				changed = true;
			}
		}
	}
	for (auto &aggregate : out.aggregates) {
		const AstNode &call = *aggregate.call;
		if (aggregate.kind == RowAggregates::Kind::OWN_ROWS) {
			continue;
		}
		bool filtered = call.FindChild(NodeCode::FILTERS) != nullptr;
		bool distinct = std::any_of(call.children.begin(), call.children.end(), [](const AstNodePtr &c) {
			return c->Is(NodeCode::FUNCTION_CALL) && c->name == "distinct";
		});
		if (!WindowAggregates().count(call.name) || filtered || distinct) {
			std::string why = filtered   ? "a window takes no where(...) filters of its own"
			                  : distinct ? "a window takes no distinct values"
			                             : "there is no " + call.name + "_over window";
			out.refused = "where(): " + Shown(call) + " is compared with values of each row of the query, so it is a "
			              "value of each row: over the rows sharing its keys it would be a window, and " + why +
			              ". Write it over a reference of its own in an embedded query, as in m.where(o2.customer "
			              "== c, <its filters>).select(" + call.name + "(o2.amount)), or as a window over the rows "
			              "sharing the keys: sum_over(...).per(...)";
			return;
		}
	}
}

} // namespace

std::optional<RowAggregates> DecideRowAggregates(const AstNode &root, const CatalogSnapshot &catalog,
                                                 const CompileOptions &options) {
	return DecideRowAggregates(root, root, catalog, options);
}

std::optional<RowAggregates> DecideRowAggregates(const AstNode &query, const AstNode &root,
                                                 const CatalogSnapshot &catalog, const CompileOptions &options) {
	if (!PassEnabled(options, ROW_AGGREGATES) || !query.Is(NodeCode::QUERY)) {
		return std::nullopt;
	}
	const AstNode *projections = query.FindChild(NodeCode::PROJECTIONS);
	const AstNode *grouping = query.FindChild(NodeCode::GROUPING);
	const AstNode *sources = query.FindChild(NodeCode::SOURCES);
	const AstNode *options_node = query.FindChild(NodeCode::OPTIONS);
	if (!projections || !sources || (grouping && !grouping->name.empty())) {
		return std::nullopt;
	}
	// A query of rows: no aggregate or window among its items or its sort keys. A query of totals (aggregates
	// among its items, no per() keys anywhere) is looked at too, only to refuse what it cannot answer: a
	// condition comparing each row with a total over the same rows.
	bool of_totals = false;
	for (auto &item : projections->children) {
		if (ReadsGroupedRows(*item)) {
			of_totals = true;
		}
	}
	if (options_node && HoldsAggregateCall(*options_node)) {
		of_totals = true;
	}
	if (of_totals && (grouping && !grouping->children.empty())) {
		return std::nullopt;
	}
	// The conditions on aggregates (an existence test is none: it is written apart from any grouping).
	std::vector<const AstNode *> conjuncts = FilterConjuncts(query);
	RowAggregates out;
	std::vector<const AstNode *> keys;
	std::set<const AstNode *> skip;
	std::vector<const AstNode *> held;
	for (auto *conjunct : conjuncts) {
		// A count compared with zero over per() keys is a count over each row's group like any other: every
		// group has rows, so `== 0` holds of none of them and `!= 0` of all.
		bool negated = false;
		const AstNode *count = ExistsCount(*conjunct, &negated);
		if (count && (!PerOf(*Unnamed(*count)) || Unnamed(*count)->FindChild(NodeCode::FILTERS))) {
			continue;
		}
		if (!HoldsAggregateCall(*conjunct)) {
			// A ranking condition (top(), rank() <= k) ranks the rows before any other condition on them:
			// beside it a window would be taken over other rows than the user's.
			if (ReadsGroupedRows(*conjunct)) {
				return std::nullopt;
			}
			continue;
		}
		std::vector<const AstNode *> calls;
		if (!CollectAggregates(*conjunct, calls)) {
			return std::nullopt;
		}
		if (calls.empty()) {
			continue;
		}
		held.push_back(conjunct);
		for (auto *call : calls) {
			// A total isolated over the query's rows already (isolate_scalar_aggregates) is written there.
			if (std::any_of(call->children.begin(), call->children.end(),
			                [](const AstNodePtr &child) { return ScalarMarker(*child); })) {
				return std::nullopt;
			}
			RowAggregates::Aggregate found;
			found.call = call;
			found.conjunct = conjunct;
			out.aggregates.push_back(found);
			skip.insert(call);
			if (const AstNode *per = PerOf(*call)) {
				for (auto &key : per->children) {
					keys.push_back(key.get());
				}
			}
		}
	}
	if (out.aggregates.empty()) {
		return std::nullopt;
	}
	// The query's grouping is the one its conditions' per() keys make, and nothing else.
	std::vector<const AstNode *> grouped;
	if (grouping) {
		for (auto &key : grouping->children) {
			grouped.push_back(key.get());
		}
	}
	if (!SameTrees(grouped, keys)) {
		return std::nullopt;
	}
	// Which values of the rows the groups of the keys would keep: those of the keys' variables. A query that
	// reads nothing else is a query of those groups, and its conditions are conditions on them. Without keys
	// an aggregate is a total over all the rows, and a condition reading any value of a row compares that row
	// with it.
	std::set<std::string> key_aliases;
	for (auto *key : keys) {
		CollectAliases(*key, key_aliases);
	}
	std::vector<const AstNode *> values;
	for (auto *conjunct : held) {
		CollectRowValues(*conjunct, skip, values);
	}
	bool of_rows = false;
	std::optional<BoundPlan> plan;
	int scope = -1;
	auto bind = [&]() {
		plan = Bind(root, catalog);
		for (auto &bound : plan->scopes) {
			if (bound.node == &query && bound.kind != ScopeKind::SET) {
				scope = bound.id;
			}
		}
	};
	if (keys.empty()) {
		of_rows = !values.empty();
	} else {
		std::set<std::string> read;
		for (auto *value : values) {
			CollectAliases(*value, read);
		}
		for (auto &item : projections->children) {
			CollectAliases(*item, read);
		}
		of_rows = std::any_of(read.begin(), read.end(), [&](const std::string &a) { return !key_aliases.count(a); });
		if (!of_rows) {
			// Each value read is of the keys' variables; a key that is one value of a variable (per(o.prio))
			// holds no other value of it (o.oid).
			for (auto &item : projections->children) {
				CollectRowValues(*item, {}, values);
			}
			if (std::any_of(keys.begin(), keys.end(), [](const AstNode *key) { return key->Is(NodeCode::COLUMN); })) {
				bind();  // which column is a variable's identity
			}
			HeldValues held(plan ? &*plan : nullptr, scope, catalog);
			for (auto *key : keys) {
				held.HoldKey(*key);
			}
			of_rows = std::any_of(values.begin(), values.end(), [&](const AstNode *v) { return !held.Holds(*v); });
		}
	}
	if (!of_rows) {
		return std::nullopt;
	}
	// Per aggregate: its own variables (those it reads besides its keys) that nothing else reads, each a
	// source of the query, make it a sub-query over them; else a window over the query's rows. (A plan of its
	// own: the rewrite this decides changes the tree, which the compile then binds as it is.)
	if (!plan) {
		bind();
	}
	std::set<std::string> source_names;
	for (auto &source : sources->children) {
		if (source->Is(NodeCode::VARIABLE) && scope >= 0 && plan->Find(scope, source->name)) {
			source_names.insert(source->name);
		}
	}
	// What the query reads outside its conditions' aggregates.
	std::set<std::string> elsewhere;
	CollectAliases(*projections, elsewhere);
	if (options_node) {
		CollectAliases(*options_node, elsewhere);
	}
	if (const AstNode *filters = query.FindChild(NodeCode::FILTERS)) {
		CollectAliasesOutside(*filters, skip, elsewhere);
	}
	for (auto &source : sources->children) {
		for (auto &child : source->children) {
			CollectAliases(*child, elsewhere);  // a source reached from another reads that one
		}
	}
	Classify(out, elsewhere, source_names);
	if (of_totals) {
		// Over rows of its own the total is the embedded query over them, read before the rows are totalled;
		// over the query's rows it would be a window, and the totals in select() would be taken after it.
		for (auto &aggregate : out.aggregates) {
			if (aggregate.kind == RowAggregates::Kind::WINDOW && out.refused.empty()) {
				const AstNode &call = *aggregate.call;
				out.refused = "where(): " + Shown(call) + " is compared with values of each row beside totals in "
				              "select(): over the query's own rows it is a window, and no total is taken over the "
				              "rows a window picks. Write the condition's total over a reference of its own, as in "
				              "m.where(o.amount > avg(o2.amount)).select(count(o)) with o2 = Order.ref(), or "
				              "state the rows in a rule of their own (where(...).define(...)) and total what the "
				              "rule defines";
			}
		}
	}
	return out;
}

void RewriteRowAggregates(AstNode &root, const RowAggregates &decision) {
	AstNode *sources = nullptr;
	for (auto &child : root.children) {
		if (child->Is(NodeCode::SOURCES)) {
			sources = child.get();
		}
	}
	std::set<std::string> moved;
	for (auto &aggregate : decision.aggregates) {
		AstNode &call = const_cast<AstNode &>(*aggregate.call);
		std::vector<AstNodePtr> children;
		for (auto &child : call.children) {
			if (!ScalarMarker(*child)) {
				children.push_back(std::move(child));
			}
		}
		call.children.clear();
		if (aggregate.kind == RowAggregates::Kind::WINDOW) {
			call.name += "_over";
			call.children = std::move(children);
			continue;
		}
		// The embedded query of the aggregate over its own rows: its argument, its filters and the sources of
		// its own variables (those of the enclosing query are read from its row).
		auto query = NewNode(NodeCode::QUERY);
		auto projections = NewNode(NodeCode::PROJECTIONS);
		auto filters = NewNode(NodeCode::FILTERS);
		auto value = NewNode(NodeCode::FUNCTION_CALL, call.name);
		value->value = call.value;
		for (auto &child : children) {
			if (child->Is(NodeCode::FILTERS)) {
				for (auto &filter : child->children) {
					filters->children.push_back(std::move(filter));
				}
			} else if (!child->Is(NodeCode::GROUPING)) {
				value->children.push_back(std::move(child));
			}
		}
		projections->children.push_back(std::move(value));
		auto own_sources = NewNode(NodeCode::SOURCES);
		for (auto &source : sources->children) {
			if (aggregate.own.count(source->name)) {
				own_sources->children.push_back(CopyTree(*source));
			}
		}
		moved.insert(aggregate.own.begin(), aggregate.own.end());
		query->children.push_back(std::move(projections));
		query->children.push_back(std::move(filters));
		query->children.push_back(NewNode(NodeCode::GROUPING));
		query->children.push_back(std::move(own_sources));
		query->children.push_back(NewNode(NodeCode::CTES));
		if (const AstNode *ctes = root.FindChild(NodeCode::CTES)) {
			query->children.back() = CopyTree(*ctes);
		}
		call.code = NodeCode::QUERY;
		call.name.clear();
		call.value.clear();
		call.children = std::move(query->children);
	}
	// The variables of the aggregates' own rows leave the query; its grouping was theirs.
	auto &list = sources->children;
	list.erase(std::remove_if(list.begin(), list.end(), [&](const AstNodePtr &s) { return moved.count(s->name) > 0; }),
	           list.end());
	for (auto &child : root.children) {
		if (child->Is(NodeCode::GROUPING)) {
			child->children.clear();
		}
	}
}

namespace {

bool HoldsQuery(const AstNode &node) {
	if (node.Is(NodeCode::QUERY) || node.Is(NodeCode::SET_OPERATION)) {
		return true;
	}
	return std::any_of(node.children.begin(), node.children.end(), [](const AstNodePtr &c) { return HoldsQuery(*c); });
}

// The name a projected aggregate of one column takes ("count(DISTINCT p.path_id)"); empty for any other item.
std::string ShownAggregate(const AstNode &item) {
	if (!IsAggregateCall(item)) {
		return "";
	}
	const AstNode *value = AggregatedValue(item);
	bool of_distinct = std::any_of(item.children.begin(), item.children.end(),
	                               [](const AstNodePtr &c) { return DistinctArgument(*c) != nullptr; });
	std::string distinct = of_distinct ? "DISTINCT " : "";
	if (!value || !value->Is(NodeCode::COLUMN) || !value->children.empty()) {
		return "";
	}
	return item.name + "(" + distinct + value->value + "." + value->name + ")";
}

// Whether every read of the variable `alias` under `node` is of a whole walk's column (its id or length).
bool WholeWalkReads(const AstNode &node, const std::string &alias) {
	if (node.Is(NodeCode::COLUMN) && node.value == alias &&
	    (!node.children.empty() || (node.name != "path_id" && node.name != "length"))) {
		return false;
	}
	return std::all_of(node.children.begin(), node.children.end(),
	                   [&](const AstNodePtr &c) { return WholeWalkReads(*c, alias); });
}

// "the walks from each item, counted": m.select(u.id, count(p.path_id).per(u)) with p a walk from u that only
// the aggregates name. The walk (and an end that nothing else names) is the aggregates' own, as the other
// variable of a relationship named only inside an aggregate is: each key counts its walks, 0 when it has none.
// Joined into the query's rows instead, a key without walks would have no row. Each aggregate becomes the
// embedded query over the walk, correlated through the end the query reads, when the query's items are those
// aggregates and values of its keys, its sources are the keys' variables and it has no filter of its own.
std::optional<RowAggregates> DecideWalkAggregates(const AstNode &query) {
	const AstNode *projections = query.FindChild(NodeCode::PROJECTIONS);
	const AstNode *sources = query.FindChild(NodeCode::SOURCES);
	const AstNode *grouping = query.FindChild(NodeCode::GROUPING);
	const AstNode *filters = query.FindChild(NodeCode::FILTERS);
	const AstNode *options = query.FindChild(NodeCode::OPTIONS);
	if (!projections || !sources || (grouping && !grouping->name.empty()) || (filters && !filters->children.empty()) ||
	    (options && HoldsAggregateCall(*options))) {
		return std::nullopt;
	}
	// The items: aggregates per the same variables, each over no embedded query and holding no other, beside
	// values of those variables.
	RowAggregates out;
	std::set<std::string> keys;
	std::vector<std::string> key_list;
	std::set<std::string> outside;
	std::set<const AstNode *> calls;
	for (auto &item : projections->children) {
		if (!IsAggregateCall(*item)) {
			if (HoldsAggregateCall(*item) || HoldsQuery(*item) || ReadsGroupedRows(*item)) {
				return std::nullopt;
			}
			CollectAliases(*item, outside);
			continue;
		}
		const AstNode *call = Unnamed(*item);
		const AstNode *per = PerOf(*call);
		const AstNode *value = AggregatedValue(*call);
		if (!per || (value && (value->Is(NodeCode::QUERY) || value->Is(NodeCode::SET_OPERATION)))) {
			return std::nullopt;
		}
		std::vector<std::string> these;
		for (auto &key : per->children) {
			if (!key->Is(NodeCode::VARIABLE) || !key->children.empty()) {
				return std::nullopt;
			}
			these.push_back(key->name);
		}
		if (!calls.empty() && these != key_list) {
			return std::nullopt;
		}
		key_list = these;
		for (auto &child : call->children) {
			if (ScalarMarker(*child) || (!child->Is(NodeCode::GROUPING) && (HoldsAggregateCall(*child) || HoldsQuery(*child)))) {
				return std::nullopt;
			}
		}
		calls.insert(call);
		RowAggregates::Aggregate found;
		found.call = call;
		found.kind = RowAggregates::Kind::OWN_ROWS;
		out.aggregates.push_back(found);
	}
	if (calls.empty()) {
		return std::nullopt;
	}
	keys.insert(key_list.begin(), key_list.end());
	// The walks among the sources, and what the other sources read.
	std::set<std::string> own;
	std::vector<std::set<std::string>> walk_rows;  // each walk with the end it takes along
	std::set<std::string> source_names;
	for (auto &source : sources->children) {
		if (!source->Is(NodeCode::VARIABLE)) {
			return std::nullopt;
		}
		source_names.insert(source->name);
		const AstNode *walk = source->FindChild(NodeCode::OPTIONS);
		bool path = walk && walk->name != RPQ_MARKER && walk->ChildCount() == 5;
		if (!path) {
			for (auto &child : source->children) {
				CollectAliases(*child, outside);
			}
			continue;
		}
		const std::string &start = walk->Child(3).value;
		const std::string &end = walk->Child(4).value;
		bool start_kept = keys.count(start) || outside.count(start);
		bool end_kept = keys.count(end) || outside.count(end);
		if (start_kept == end_kept) {
			return std::nullopt;  // no end to count from, or both ends the query's: the walk joins them
		}
		const std::string &taken = start_kept ? end : start;
		if (own.count(taken)) {
			return std::nullopt;  // an end two walks share joins them
		}
		own.insert(source->name);
		own.insert(taken);
		walk_rows.push_back({source->name, taken});
	}
	if (own.empty()) {
		return std::nullopt;
	}
	// Nothing but the aggregates reads the walk and the end it takes along; the sources left are the keys.
	for (auto &alias : own) {
		if (outside.count(alias) || keys.count(alias) || !source_names.count(alias)) {
			return std::nullopt;
		}
	}
	for (auto &alias : source_names) {
		if (!own.count(alias) && !keys.count(alias)) {
			return std::nullopt;
		}
	}
	for (auto &aggregate : out.aggregates) {
		for (auto &alias : own) {
			if (!WholeWalkReads(*aggregate.call, alias)) {
				return std::nullopt;  // a node at a step: the query's rows are the walks at that step
			}
		}
		std::set<std::string> read;
		for (auto &child : aggregate.call->children) {
			if (!child->Is(NodeCode::GROUPING)) {
				CollectAliases(*child, read);
			}
		}
		// Its own rows: those of the walks it reads, each with its end.
		for (auto &rows : walk_rows) {
			if (std::any_of(rows.begin(), rows.end(), [&](const std::string &alias) { return read.count(alias) > 0; })) {
				aggregate.own.insert(rows.begin(), rows.end());
			}
		}
		if (aggregate.own.empty()) {
			return std::nullopt;  // an aggregate over the keys' rows alone stays grouped with the others
		}
	}
	return out;
}

} // namespace

void ApplyRowAggregates(AstNode &root, const CatalogSnapshot &catalog, const CompileOptions &options) {
	if (!PassEnabled(options, ROW_AGGREGATES)) {
		return;
	}
	// Outermost first: a query's rewrite leaves the queries inside it where they stood (an aggregate over rows
	// of its own becomes a query of aggregates, which the pass leaves alone).
	std::vector<AstNode *> pending {&root};
	while (!pending.empty()) {
		AstNode *node = pending.back();
		pending.pop_back();
		if (node->Is(NodeCode::QUERY)) {
			if (auto rows = DecideRowAggregates(*node, root, catalog, options)) {
				if (!rows->refused.empty()) {
					compile::Fail(*node->FindChild(NodeCode::FILTERS), rows->refused);
				}
				RewriteRowAggregates(*node, *rows);
			} else if (auto walks = DecideWalkAggregates(*node)) {
				// The items keep the names the aggregates gave them.
				AstNode *projections = nullptr;
				for (auto &child : node->children) {
					if (child->Is(NodeCode::PROJECTIONS)) {
						projections = child.get();
					}
				}
				std::vector<std::string> names;
				for (auto &item : projections->children) {
					names.push_back(item->Is(NodeCode::ALIAS) ? std::string() : ShownAggregate(*item));
				}
				RewriteRowAggregates(*node, *walks);
				for (size_t i = 0; i < names.size(); i++) {
					if (!names[i].empty()) {
						auto alias = NewNode(NodeCode::ALIAS, names[i]);
						alias->children.push_back(std::move(projections->children[i]));
						projections->children[i] = std::move(alias);
					}
				}
			}
		}
		for (auto child = node->children.rbegin(); child != node->children.rend(); ++child) {
			pending.push_back(child->get());
		}
	}
}

std::string PrintRowAggregates(const std::optional<RowAggregates> &decision) {
	if (!decision) {
		return "none";
	}
	if (!decision->refused.empty()) {
		return "refused: " + decision->refused;
	}
	std::string out;
	for (auto &aggregate : decision->aggregates) {
		if (aggregate.kind == RowAggregates::Kind::WINDOW) {
			out += "window " + DumpTree(*aggregate.call) + "\n";
		} else {
			std::string own;
			for (auto &alias : aggregate.own) {
				own += (own.empty() ? "" : " ") + alias;
			}
			out += "own rows " + DumpTree(*aggregate.call) + "; over " + own + "\n";
		}
	}
	return out;
}

} // namespace plan
} // namespace sovra
