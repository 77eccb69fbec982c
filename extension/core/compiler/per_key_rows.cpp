// An aggregate per keys written over rows of its own: which sources those rows take, and the
// sub-query that computes the aggregate for each of the query's keys.
#include "own_condition_rows.hpp"
#include "compile_context.hpp"

#include "ast.hpp"
#include "catalog.hpp"
#include "plan_passes.hpp"
#include "sql_text.hpp"

#include <algorithm>
#include <map>
#include <set>

namespace sovra {
namespace compile {

namespace {

// Whether `sql` is one column read as its table names it ("t"."c"), nothing computed from it.
bool OneColumn(const std::string &sql) {
	size_t at = 0;
	auto quoted = [&]() {
		if (at >= sql.size() || sql[at] != '"') {
			return false;
		}
		for (at++; at < sql.size(); at++) {
			if (sql[at] == '"') {
				if (at + 1 < sql.size() && sql[at + 1] == '"') {
					at++;
					continue;
				}
				at++;
				return true;
			}
		}
		return false;
	};
	if (!quoted()) {
		return false;
	}
	if (at < sql.size() && sql[at] == '.') {
		at++;
		if (!quoted()) {
			return false;
		}
	}
	return at == sql.size();
}

void MentionedAliases(const AstNode &node, std::set<std::string> &out, bool &nested) {
	if (node.Is(NodeCode::QUERY) || node.Is(NodeCode::SET_OPERATION)) {
		nested = true;
		return;
	}
	if (node.Is(NodeCode::VARIABLE) && !node.name.empty()) {
		out.insert(node.name);
	} else if (!node.value.empty() && (node.Is(NodeCode::COLUMN) || node.Is(NodeCode::RELATIONSHIP_CALL))) {
		out.insert(node.value);
	}
	if (node.Is(NodeCode::RELATIONSHIP_CALL)) {
		plan::CallEnds(node, out);  // the variables its ends bind, c.head(h)
	}
	for (auto &child : node.children) {
		MentionedAliases(*child, out, nested);
	}
}

// Whether `alias` is mentioned in `node` outside `skip`.
bool MentionedOutside(const AstNode &node, const AstNode &skip, const std::string &alias) {
	if (&node == &skip) {
		return false;
	}
	if ((node.Is(NodeCode::VARIABLE) && node.name == alias) || node.value == alias) {
		return true;
	}
	for (auto &child : node.children) {
		if (node.Is(NodeCode::SOURCES) && child->Is(NodeCode::VARIABLE) && child->name == alias) {
			continue;  // where it is declared
		}
		if (MentionedOutside(*child, skip, alias)) {
			return true;
		}
	}
	return false;
}

// Members read on `keys` by `node`: the names of the paths starting at a key.
void KeyMembers(const AstNode &node, const std::set<std::string> &keys, std::set<std::string> &out) {
	if (node.Is(NodeCode::COLUMN) && keys.count(node.value)) {
		out.insert(node.name);
	}
	for (auto &child : node.children) {
		KeyMembers(*child, keys, out);
	}
}

} // namespace

std::set<std::string> QueryCompiler::KeysOwnSources(const AstNode &aggregate,
                                                    const std::vector<const AstNode *> &keys) const {
	// An aggregate per variables of the query that reads only those variables and the members reached from
	// them takes each key's value over the key's own member rows: the key's row stands in the query's rows,
	// and the query's other variables would only repeat its members. Its rows are the keys' sources and the
	// paths from them alone.
	std::set<std::string> none;
	const AstNode *sources = root_ ? root_->FindChild(NodeCode::SOURCES) : nullptr;
	if (!sources || keys.empty() || body_ != Body::QUERY) {
		return none;
	}
	std::map<std::string, const AstNode *> declared;
	for (auto &source : sources->children) {
		if (source->Is(NodeCode::VARIABLE)) {
			declared[source->name] = source.get();
		}
	}
	auto path_of = [](const AstNode &source) -> const AstNode * {
		for (auto &child : source.children) {
			if (child->Is(NodeCode::COLUMN) || child->Is(NodeCode::ALIAS) || child->Is(NodeCode::OPTIONS)) {
				return child.get();
			}
		}
		return nullptr;
	};
	std::set<std::string> key_aliases;
	for (auto *key : keys) {
		std::string alias;
		bool bare = std::all_of(key->children.begin(), key->children.end(), [](const std::unique_ptr<AstNode> &child) {
			return child->Is(NodeCode::CONSTANT) && child->name == "optional";
		});
		if (key->Is(NodeCode::VARIABLE) && bare) {
			alias = key->name;
		} else if (key->Is(NodeCode::COLUMN) && key->children.empty()) {
			const plan::Variable *variable = shared_.plan.Find(0, key->value);
			if (variable && variable->IdentifiedByAlone(key->name)) {
				alias = key->value;
			}
		}
		auto found = declared.find(alias);
		if (alias.empty() || found == declared.end() || path_of(*found->second) || Deferred(alias)) {
			return none;
		}
		key_aliases.insert(alias);
	}
	std::set<std::string> mentioned;
	bool nested = false;
	for (auto &child : aggregate.children) {
		if (!child->Is(NodeCode::GROUPING)) {
			MentionedAliases(*child, mentioned, nested);
		}
	}
	if (nested) {
		return none;
	}
	std::set<std::string> own = key_aliases;
	for (auto &alias : mentioned) {
		if (key_aliases.count(alias)) {
			continue;
		}
		auto found = declared.find(alias);
		const AstNode *path = found == declared.end() ? nullptr : path_of(*found->second);
		if (!path || !path->Is(NodeCode::COLUMN) || !path->children.empty() || !key_aliases.count(path->value) ||
		    MentionedOutside(*root_, aggregate, alias)) {
			return none;  // another variable of the query, or a target the query's rows bind too
		}
		own.insert(alias);
	}
	// A member the query's filters read on a key binds its targets in the query's rows.
	std::set<std::string> read, filtered;
	for (auto &child : aggregate.children) {
		if (!child->Is(NodeCode::GROUPING)) {
			KeyMembers(*child, key_aliases, read);
		}
	}
	for (auto &source : sources->children) {
		const AstNode *path = path_of(*source);
		if (path && own.count(source->name)) {
			read.insert(path->name);
		}
	}
	if (const AstNode *filters = root_->FindChild(NodeCode::FILTERS)) {
		KeyMembers(*filters, key_aliases, filtered);
	}
	for (auto &name : read) {
		if (filtered.count(name)) {
			return none;
		}
	}
	// The targets of the keys' key links (c.head of count(c.head.name).per(c)): one row, or none, per key's row,
	// values of that row as those stored on it are.
	std::set<std::string> read_alone = key_aliases;
	for (auto &alias : own) {
		const AstNode *path = key_aliases.count(alias) ? nullptr : path_of(*declared.at(alias));
		const plan::Variable *owner = path ? shared_.plan.Find(0, path->value) : nullptr;
		const RelationshipInfo *rel = owner ? shared_.catalog.FindRelationship(owner->concept_name, path->name) : nullptr;
		if (rel && rel->mapping.kind == MappingKind::FK) {
			read_alone.insert(alias);
		}
	}
	if (read_alone.size() == own.size() && ReadsKeysRowsAlone(aggregate, read_alone)) {
		// Nothing but the keys, values stored on their rows and the targets of their key links: no member rows of
		// their own to keep apart, so the aggregate is over the query's rows sharing the keys, as it is without
		// values beside it (a row whose key link names nothing keeps its group, with no value).
		return none;
	}
	return own;
}

bool QueryCompiler::ReadsKeysRowsAlone(const AstNode &node, const std::set<std::string> &key_aliases) const {
	if (node.Is(NodeCode::RELATIONSHIP_CALL)) {
		return false;
	}
	if (node.Is(NodeCode::COLUMN) && key_aliases.count(node.value)) {
		const plan::Variable *variable = shared_.plan.Find(0, node.value);
		if (!variable || variable->concept_name.empty() || !node.children.empty()) {
			return false;  // an indexed member: values of its own rows
		}
		bool key = variable->IdentifiedBy(node.name);
		if (!key && !StoredOnTheRow(variable->concept_name, node.name)) {
			return false;
		}
	}
	for (auto &child : node.children) {
		if (!child->Is(NodeCode::GROUPING) && !ReadsKeysRowsAlone(*child, key_aliases)) {
			return false;
		}
	}
	return true;
}

std::string QueryCompiler::PerKeyAggregate(const AstNode &aggregate, const AstNode &per, const Flags &flags) {
	std::vector<const AstNode *> keys;
	for (auto &key : per.children) {
		keys.push_back(key.get());
	}
	return PerKeyAggregate(aggregate, keys, flags);
}

std::string QueryCompiler::PerKeyAggregate(const AstNode &aggregate, const std::vector<const AstNode *> &keys,
                                           const Flags &flags) {
	if (!root_) {
		// The compile of a negation, an arm or an existence test binding variables of its own writes one
		// condition on rows of its own: it has no query whose rows the aggregate could be taken over again.
		Fail(aggregate, "the aggregate " + aggregate.name + "(...) stands in a negation or in an arm of a disjunction "
		                "that binds variables of its own (here the value its filters bind), where a condition on "
		                "groups cannot stand. State the condition without the negation or the disjunction (not "
		                "(max(x) > 6) as max(x) <= 6), or select the aggregate in a query of its own and compare "
		                "with that");
	}
	if (body_ == Body::QUERY) {
		// Of variables nothing relates to its keys: the same total in every group, over its own rows alone
		// (the query's other variables would only multiply them). So is a condition's total over variables
		// only it names.
		AstNodePtr own = keys.empty() ? nullptr : plan::TotalOfItsOwnRows(*root_, aggregate);
		if (!own) {
			own = plan::ConditionOfItsOwnRows(*root_, aggregate);
		}
		if (own) {
			std::string out = OwnRowsTotal(std::move(own));
			apart_[&aggregate] = Apart {ApartName(aggregate), out};
			return out;
		}
	}
	std::set<std::string> keys_own = KeysOwnSources(aggregate, keys);
	QueryCompiler inner(shared_, *this, aggregate);
	inner.cte_names_ = cte_names_;
	inner.root_ = root_;
	inner.keys_own_ = keys_own;
	const AstNode *sources = root_->FindChild(NodeCode::SOURCES);
	const AstNode *filters = root_->FindChild(NodeCode::FILTERS);
	inner.TakeLocalScopes(*root_);
	inner.decided_.expressions = decided_.expressions;
	inner.decided_.traversal_binds = inner.PlannedTraversalBinds(*root_, {});  // no enclosing variable read anew
	PlannedVars own;  // the query's sources, registered anew
	{
		if (sources) {
			for (auto &source : sources->children) {
				if (source->Is(NodeCode::VARIABLE) && !inner.Deferred(source->name)) {
					inner.PlanVariableNode(own, *source);
				}
			}
		}
		inner.DecideDefaults(*root_, own);
		inner.DecideMemberPresence(*root_, plan::FilterConjuncts(*root_), own);
		inner.DecideAbsentKeys(own, *root_);
	}
	PlannedVars planned = own;
	if (filters) {
		PlannedVars vars = inner.PlannedSources(*root_, {});  // no enclosing variable read anew
		std::vector<plan::PrimitiveBinding> bindings = inner.PlannedBindings(*root_, vars);
		planned = inner.DecideAggregates(*root_, std::move(vars), std::move(bindings));
		inner.DecideConditionClauses(*root_);
	} else {
		inner.DecideOwnValueCalls(PlannedVars());
		inner.DecideOtherCalls(*root_);
		inner.DecideWindowPartitions(*root_, own);
	}
	inner.DecideNestedAggregates(*root_);
	if (keys_own.empty()) {
		inner.DecideAggregateCopies();  // its filters are written (below)
	}
	// Where the member reads of its bindings' values, its filters, the aggregate and its keys land, in that
	// order (the order they are written).
	std::vector<const AstNode *> own_values = keys;
	own_values.insert(own_values.begin(), &aggregate);
	inner.DecideMemberJoins(inner.BindingWrites(), false, own);
	// Not those on another aggregate's own rows, which CompileFilters leaves out of these rows (a copy of the
	// aggregate there joins nothing here; the aggregate's own writing joins what it reads).
	std::vector<const AstNode *> conjuncts = plan::FilterConjuncts(*root_);
	conjuncts.erase(std::remove_if(conjuncts.begin(), conjuncts.end(),
	                               [&](const AstNode *conjunct) { return inner.HoldsOtherApart(*conjunct); }),
	                conjuncts.end());
	inner.DecideMemberJoins(conjuncts, true, own, true);
	inner.DecideMemberJoins(own_values, false, own, true, &aggregate);
	if (shared_.keep_aggregate_rows_joins) {
		shared_.aggregate_rows_joins[&aggregate] = inner.PrintMemberLandings(*root_);
	}
	// What the aggregate's filters and arguments mention first, in the order WriteAggregate writes them (the
	// calls binding its own values, its other conditions, its arguments), then what each key does: registered
	// before the aggregate is written, and each key's before that key is; planned with the order of the rows'
	// registrations before any of them is registered.
	std::vector<const AstNode *> own_parts = inner.OwnRowsParts();
	inner.PlanAggregateRowsOrder(aggregate, own_parts, keys, planned);
	if (!keys_own.empty() && inner.decided_.registration_planned) {
		std::vector<std::string> &order = inner.decided_.registration;
		order.erase(std::remove_if(order.begin(), order.end(),
		                           [&](const std::string &alias) { return !keys_own.count(alias); }),
		            order.end());
	}
	inner.DecidePairBridges(inner.OwnRowsCalls(keys_own.empty()), PlannedEnds(planned));
	if (!keys_own.empty()) {
		for (auto *child : plan::JoinOrder(*sources)) {
			if (keys_own.count(child->name) && !inner.Deferred(child->name)) {
				inner.RegisterVariable(*child);
			}
		}
		inner.BindTraversals();
		filters = nullptr;
	} else if (sources) {
		inner.RegisterSources(*sources);
	}
	for (size_t i = 0; i < inner.var_order_.size(); i++) {
		Var &var = inner.vars_.at(inner.var_order_[i]);
		if (var.path_node) {
			inner.CompilePathChild(var, *var.path_node);
		}
	}
	inner.BindPrimitives(filters);
	inner.CompileFilters(filters);  // aggregate and window conjuncts stay out of this sub-query
	for (auto *part : own_parts) {
		auto mentions = inner.decided_.part_mentions.find(part);
		if (mentions != inner.decided_.part_mentions.end()) {
			inner.RegisterMentions(mentions->second);
		}
	}
	Flags inner_flags;
	std::string agg_sql = inner.WritePlannedParts(own_parts, [&] { return inner.CompileAggregate(aggregate, inner_flags); });
	std::string apart_name = inner.ApartName(aggregate);
	for (auto *key : keys) {
		Flags outer_flags;
		outer_flags.rewrite = &aggregate;  // written again here (MemberReadAt::rewrite)
		Flags key_flags;
		std::string outer_key = CompileExpr(*key, Place::VALUE, outer_flags);
		// A condition on each row reads the row's own key; one on the groups, or an item, reads it per group.
		if (!flags.filter || ClauseOf(*flags.filter) != ConditionClause::WHERE) {
			correlated_sql_.emplace(key, outer_key);
		}
		std::string inner_key =
		    inner.WritePlannedPart(*key, [&] { return inner.CompileExpr(*key, Place::VALUE, key_flags); });
		// On the groups, a key that is a value computed from columns (x.amount > 15) is read as the group's one
		// value of it: some DuckDB releases match a grouping expression inside a sub-query only column by
		// column, and refuse the columns it reads as not grouped.
		if (flags.filter && ClauseOf(*flags.filter) == ConditionClause::HAVING && !OneColumn(outer_key)) {
			outer_key = "any_value(" + outer_key + ")";
		}
		inner.where_.emplace_back(inner_key + " IS NOT DISTINCT FROM " + outer_key);
		// Where keys name entities apart, the key's entity is its key and its concept tag.
		std::string outer_tag = EntityTagOf(*key), inner_tag = inner.EntityTagOf(*key);
		if (!outer_tag.empty() && !inner_tag.empty()) {
			inner.where_.emplace_back(inner_tag + " = " + outer_tag);
		}
	}
	std::string from = inner.RenderFrom();
	std::string out = "(SELECT " + agg_sql;
	if (!from.empty()) {
		out += " FROM " + from;
	}
	if (!inner.where_.empty()) {
		out += " WHERE " + Join(Texts(inner.where_), " AND ");
	}
	out += ")";
	apart_[&aggregate] = Apart {apart_name, out};
	return out;
}

std::vector<const AstNode *> QueryCompiler::OwnRowsFilters() const {
	// As CompileFilters takes them: not those the bindings take whole, those always holding, those a graph
	// call's node set holds, those on another aggregate's own rows, nor those reading a scalar aggregate
	// (written once the query's rows are known, which these rows are not).
	std::vector<const AstNode *> conjuncts, written;
	const AstNode *filters = root_ ? root_->FindChild(NodeCode::FILTERS) : nullptr;
	for (size_t i = 0; filters && i < filters->ChildCount(); i++) {
		CollectConjuncts(filters->Child(i), conjuncts);
	}
	std::set<const AstNode *> always_holding = plan::DecideAlwaysHolding(conjuncts, shared_.options);
	for (auto *conjunct : conjuncts) {
		if (!decided_.consumed.count(conjunct) && !always_holding.count(conjunct) &&
		    !decided_.held_filters.count(conjunct) && !decided_.scalar_isolation.Holds(conjunct) &&
		    !HoldsOtherApart(*conjunct)) {
			written.push_back(conjunct);
		}
	}
	return written;
}

void QueryCompiler::DecideAggregateCopies() {
	// BindPrimitives writes each binding's value, then CompileFilters each filter, before the aggregate is
	// written: one that holds the aggregate writes it there too, joining what its reads join (the value it
	// binds, the calls binding its own values, SourcesDecision::own_value_joins), and its reads are reads of
	// their own, apart from the aggregate's.
	decided_.aggregate_copies.clear();
	if (!own_rows_of_) {
		return;
	}
	auto holds = [&](const AstNode &part) {
		std::set<const AstNode *> written;
		AggregatesWrittenIn(part, written);
		return written.count(own_rows_of_) > 0;
	};
	for (auto &binding : decided_.bindings) {
		if (binding.kind == plan::PrimitiveBindingKind::EQUALITY && binding.value && holds(*binding.value)) {
			decided_.aggregate_copies[binding.value] = binding.conjunct;
			decided_.aggregate_copies[binding.conjunct] = binding.conjunct;
		}
	}
	for (auto *conjunct : OwnRowsFilters()) {
		if (holds(*conjunct)) {
			decided_.aggregate_copies[conjunct] = conjunct;
		}
	}
}

std::vector<const AstNode *> QueryCompiler::OwnRowsParts() const {
	static const std::vector<const AstNode *> none;
	const AstNode &aggregate = *own_rows_of_;
	const std::vector<const AstNode *> &value_calls = decided_.own_value_joins ? decided_.own_value_joins->calls : none;
	std::vector<const AstNode *> own_parts(value_calls.begin(), value_calls.end());
	for (auto &child : aggregate.children) {
		if (!child->Is(NodeCode::FILTERS)) {
			continue;
		}
		std::vector<const AstNode *> conditions;
		if (value_calls.empty()) {
			for (auto &cond : child->children) {
				conditions.push_back(cond.get());
			}
		} else {
			for (auto &cond : child->children) {
				CollectConjuncts(*cond, conditions);
			}
		}
		for (auto *cond : conditions) {
			if (std::find(value_calls.begin(), value_calls.end(), cond) == value_calls.end()) {
				own_parts.push_back(cond);
			}
		}
	}
	for (auto &child : aggregate.children) {
		if (!child->Is(NodeCode::FILTERS) && !child->Is(NodeCode::GROUPING) &&
		    !(child->Is(NodeCode::CONSTANT) && child->name == "sovra_scalar_agg")) {
			own_parts.push_back(child.get());
		}
	}
	return own_parts;
}

} // namespace compile
} // namespace sovra
