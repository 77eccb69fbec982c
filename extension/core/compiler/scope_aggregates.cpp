// The rows a query's aggregates take and how its statement takes each aggregate call, decided over the tree, the
// plan and the decisions so far before any source is registered (scope_aggregates.hpp).
#include "scope_aggregates.hpp"

#include "apart_aggregates.hpp"
#include "bound_primitives.hpp"
#include "catalog.hpp"

#include <algorithm>
#include <functional>

namespace sovra {
namespace compile {

namespace {

bool GroupsByRollup(const GroupScope &groups, const AstNode *query) {
	return query && plan::GroupingOfQuery(groups.scope.plan, *query) == plan::GroupingKind::ROLLUP;
}

// Whether an aggregate of the query is a value of its groups: an item's, or a sort key's.
bool GroupValue(const plan::ScopeDecision &decided, const AstNode &aggregate) {
	return decided.group_values.count(&aggregate) > 0;
}

const char *WritingName(AggregateWriting writing) {
	switch (writing) {
	case AggregateWriting::ROWS:
		return "over the query's rows";
	case AggregateWriting::PER_GROUP:
		return "over rows of its own per group";
	case AggregateWriting::PER_KEY:
		return "a value per keys of its own";
	case AggregateWriting::SCALAR:
		return "an isolated scalar value";
	case AggregateWriting::OVER_QUERY:
		return "over an embedded query";
	}
	return "";
}

// One line per node of `nodes`, in the order of the tree under `root`.
std::string InTreeOrder(const AstNode &root, const std::set<const AstNode *> &nodes, const std::string &what) {
	return plan::PrintInTreeOrder(root, [&](const AstNode &node) {
		return nodes.count(&node) ? what + " " + DumpTree(node) + "\n" : std::string();
	});
}

} // namespace

void AddOwnValueTotals(const GroupScope &groups, const plan::ScopeDecision &decided, const AstNode &root,
                       const PlannedVars &planned, std::set<const AstNode *> &totals) {
	const AstNode *grouping = root.FindChild(NodeCode::GROUPING);
	const AstNode *options = root.FindChild(NodeCode::OPTIONS);
	const AstNode *projections = root.FindChild(NodeCode::PROJECTIONS);
	if (GroupsByRollup(groups, &root) || (options && !options->children.empty()) || !projections) {
		return;
	}
	for (size_t i = 0; grouping && i < grouping->ChildCount(); i++) {
		if (!grouping->Child(i).Is(NodeCode::CONSTANT)) {
			return;  // a grouping key (a bare literal groups nothing)
		}
	}
	std::vector<const AstNode *> own;
	for (auto &item : projections->children) {
		const AstNode *call = item->Is(NodeCode::ALIAS) && item->ChildCount() == 1 ? &item->Child(0) : item.get();
		if (!plan::IsAggregateCall(*call) && !call->Is(NodeCode::CONSTANT)) {
			return;
		}
		if (plan::IsAggregateCall(*call) && !groups.scope.scalar_aggregates.count(call) &&
		    !PlannedOwnValueCalls(groups.scope, groups.own_rows_of, decided, *call, planned).empty()) {
			own.push_back(call);
		}
	}
	totals.insert(own.begin(), own.end());
}

void DecideRowsOfAggregates(const GroupScope &groups, const AstNode &root, const std::vector<const AstNode *> &filters,
                            const std::set<const AstNode *> &scalar, const plan::ReadOwner &owner,
                            const PlannedVars &at_filters, plan::ScopeDecision &decided) {
	const plan::BoundPlan &bound = groups.scope.plan;
	const CompileOptions &options = groups.scope.options;
	if (groups.body == Body::AGGREGATE_ROWS) {
		// The rows of one aggregate: the aggregates of its filters stay out of them, and its own is written over
		// them as an ordinary one.
		decided.filter_rows = plan::DecideAggregateRows(bound, root, filters, decided.consumed, decided.presence, scalar,
		                                                decided.scalar_isolation.parts, {}, options, owner);
		DecideMemberRows(groups, root, decided, decided.filter_rows);
		return;
	}
	decided.projected = plan::ProjectedAggregates(root);
	decided.sorted = plan::SortKeyAggregates(root);
	decided.group_values = decided.projected;
	decided.group_values.insert(decided.sorted.begin(), decided.sorted.end());
	decided.independent = plan::DecideIndependentAggregates(bound, root, options);
	decided.private_totals =
	    plan::DecidePrivateTotals(bound, root, filters, decided.consumed, decided.presence, scalar, options, owner);
	AddOwnValueTotals(groups, decided, root, at_filters, decided.private_totals);
	std::vector<const AstNode *> implicit_keys = plan::ImplicitGroupKeys(root, plan::GroupingOfQuery(bound, root));
	std::vector<const AstNode *> bound_aggregates;  // the bindings' values holding an aggregate
	for (auto *value : BindingValues(decided)) {
		std::set<const AstNode *> written;
		AggregatesWrittenIn(decided.written_apart, *value, written);
		if (!written.empty()) {
			bound_aggregates.push_back(value);
		}
	}
	decided.filter_rows = plan::DecideAggregateRows(bound, root, filters, decided.consumed, decided.presence, scalar,
	                                                decided.scalar_isolation.parts, {}, options, owner,
	                                                !implicit_keys.empty(), bound_aggregates);
	// The filters' aggregates are written before the totals are decided; the totals change the rows of the others
	// only when there are some.
	decided.rows = decided.private_totals.empty()
	                   ? decided.filter_rows
	                   : plan::DecideAggregateRows(bound, root, filters, decided.consumed, decided.presence, scalar,
	                                               decided.scalar_isolation.parts, decided.private_totals, options,
	                                               owner, !implicit_keys.empty(), bound_aggregates);
	// A condition without per() keys over the groups of the query's items takes its rows per those groups, and so
	// does an item counting members of its own (a rule's body states no grouping of its head's items): joined to
	// the query's rows, the members would drop a group that has none, where the count is 0.
	if (!decided.grouped_by_keys && decided.implicit_keys.empty()) {
		for (auto *rows : {&decided.filter_rows, &decided.rows}) {
			for (auto *aggregate : rows->grouped_conditions) {
				const AstNode *per = aggregate->FindChild(NodeCode::GROUPING);
				if (!per || per->children.empty()) {
					decided.implicit_keys = implicit_keys;
				}
			}
			for (auto *aggregate : rows->own_members) {
				const AstNode *per = aggregate->FindChild(NodeCode::GROUPING);
				if (aggregate->name == "count" && GroupValue(decided, *aggregate) && (!per || per->children.empty())) {
					decided.implicit_keys = implicit_keys;
				}
			}
		}
	}
	DecideMemberRows(groups, root, decided, decided.filter_rows);
	DecideMemberRows(groups, root, decided, decided.rows);
}

void DecideMemberRows(const GroupScope &groups, const AstNode &root, const plan::ScopeDecision &decided,
                      plan::AggregateRows &rows) {
	using MemberRows = plan::AggregateRows::MemberRows;
	rows.member_rows.clear();
	const AstNode *grouping = root.FindChild(NodeCode::GROUPING);
	bool rollup = GroupsByRollup(groups, &root);
	std::set<const AstNode *> aggregates(rows.own_members.begin(), rows.own_members.end());
	aggregates.insert(rows.other_keys.begin(), rows.other_keys.end());
	aggregates.insert(decided.private_totals.begin(), decided.private_totals.end());
	// Those over optional variables of their own beside other aggregates (optional_apart): the query's compile
	// writes each over rows of its own, per its own keys or per the query's groups.
	const std::map<const AstNode *, std::set<std::string>> *apart =
	    groups.body == Body::QUERY ? groups.optional_apart : nullptr;
	if (apart) {
		for (auto &taken : *apart) {
			aggregates.insert(taken.first);
		}
	}
	for (auto *aggregate : aggregates) {
		bool alone = apart && apart->count(aggregate) > 0;
		bool members = rows.own_members.count(aggregate) > 0;
		bool scalar = groups.scope.scalar_aggregates.count(aggregate) > 0;
		const AstNode *per = aggregate->FindChild(NodeCode::GROUPING);
		bool own_per = per && !per->children.empty();
		// A condition without per() keys in a query grouped by its items alone is over the groups of those. So is
		// an item counting members of its own there (a count of none is 0, not a group dropped).
		bool counted_item = aggregate->name == "count" && GroupValue(decided, *aggregate);
		bool grouped = decided.grouped_by_keys || (!own_per && (rows.grouped_conditions.count(aggregate) || counted_item) &&
		                                           !decided.implicit_keys.empty());
		if ((rows.other_keys.count(aggregate) && groups.body != Body::AGGREGATE_ROWS) ||
		    (alone && own_per && !decided.grouped_by_keys && !rollup)) {
			// A correlated sub-query over the query's rows, grouped by its own keys.
			if (members || alone) {
				rows.member_rows[aggregate] = MemberRows::PER_OTHER_KEYS;
			}
		} else if ((members && !scalar && (GroupValue(decided, *aggregate) || rows.grouped_conditions.count(aggregate)) &&
		            grouped && !rollup && (own_per || grouping)) ||
		           (alone && !scalar && (decided.grouped_by_keys || !decided.implicit_keys.empty()) && !rollup)) {
			rows.member_rows[aggregate] = MemberRows::PER_GROUP;  // the group's rows with the members
		} else if (decided.private_totals.count(aggregate) || (alone && (scalar || decided.totals_apart)) ||
		           (members && !own_per && rows.grouped_conditions.count(aggregate) && !decided.grouped_by_keys &&
		            !rollup && decided.implicit_keys.empty())) {
			rows.member_rows[aggregate] = MemberRows::TOTAL;  // all the query's rows with the members
		} else if (scalar && members) {
			rows.member_rows[aggregate] = MemberRows::SCALAR;
		}
	}
}

void DecideOwnRowsReads(const GroupScope &groups, const plan::ScopeDecision &decided, const PlannedVars &vars,
                        plan::AggregateRows &rows) {
	const CatalogSnapshot &catalog = groups.scope.catalog;
	rows.own_rows_reads.clear();
	for (auto &taken : rows.member_rows) {
		if (taken.second == plan::AggregateRows::MemberRows::SCALAR) {
			continue;  // its own rows beside the query's, written into them
		}
		const AstNode &aggregate = *taken.first;
		plan::AggregateRows::QueryRowsRead &read = rows.own_rows_reads[&aggregate];
		std::map<std::string, std::set<std::string>> &reads = read.columns;
		// The key of a concept variable as its value reads it: the identity text reads every key field.
		auto read_key = [&](const PlannedVar &var, std::set<std::string> &columns) {
			if (var.removal) {
				return;  // the plan removed its join: its key is read from the row that referenced it
			}
			if (var.computed_key && var.info) {
				columns.insert(var.identity.begin(), var.identity.end());
			} else {
				columns.insert(var.key);
			}
		};
		std::function<void(const AstNode &)> walk = [&](const AstNode &node) {
			if (node.Is(NodeCode::QUERY) || node.Is(NodeCode::SET_OPERATION)) {
				return;  // an embedded query reads the query's variables as an enclosing query's
			}
			if (node.Is(NodeCode::COLUMN) && !plan::OwnedByBridge(node)) {
				if (const PlannedVar *var = vars.Find(node.value)) {
					std::set<std::string> &columns = reads[var->alias];
					bool concept = var->kind == VarKind::CONCEPT;
					const PropertyInfo *property = concept ? catalog.FindProperty(var->concept_name, node.name) : nullptr;
					const RelationshipInfo *rel =
					    concept && !property ? catalog.FindRelationship(var->concept_name, node.name) : nullptr;
					if (var->kind != VarKind::CONCEPT) {
						columns.insert(node.name);
					} else if (property && node.children.empty()) {
						columns.insert(property->column);
					} else if (rel && rel->mapping.kind == MappingKind::FK) {
						columns.insert(rel->mapping.column);
					} else if (rel) {
						read_key(*var, columns);
						if (rel->mapping.source_qualified && !var->rows.branches.empty()) {
							columns.insert(CONCEPT_TAG_COLUMN);
						}
					} else if (!var->removal) {
						columns.insert(node.name);  // the key or one of its fields, or a walk's node
					}
					// A walk's first reading fixes the query's rows to its step.
					auto step = decided.path_steps.find(var->alias);
					if (step != decided.path_steps.end() && step->second.first == &node) {
						columns.insert("step");
					}
				}
			} else if (node.Is(NodeCode::PRESENCE) && node.ChildCount() == 1 && node.Child(0).Is(NodeCode::VARIABLE)) {
				const std::string &alias = node.Child(0).name;
				const PlannedVar *var = vars.Find(alias);
				const Var *enclosing = var ? nullptr : groups.scope.Enclosing(alias);
				bool optional = var ? var->optional : enclosing && enclosing->optional;
				read.presence_of_optional = read.presence_of_optional || optional;
			} else if ((node.Is(NodeCode::CONJUNCTION) || node.Is(NodeCode::DISJUNCTION) ||
			            node.Is(NodeCode::FUNCTION_CALL)) &&
			           decided.defaults_over_optional.count(&node)) {
				read.presence_of_optional = true;  // a value's default over an optional traversal
			}
			if (node.Is(NodeCode::VARIABLE)) {
				const PlannedVar *var = vars.Find(node.name);
				std::set<std::string> *columns = var ? &reads[var->alias] : nullptr;
				// count(<variable>) reads what its writer counts (SourcesDecision::counted_arguments): its rows, one
				// key field, or its value. A count of distinct identities holds the variable under distinct(...): it
				// counts them by their value, which reads every key field.
				bool counted_arg = aggregate.name == "count" && node.children.empty() &&
				                   std::any_of(aggregate.children.begin(), aggregate.children.end(),
				                               [&](const AstNodePtr &child) { return child.get() == &node; });
				auto counted = counted_arg ? decided.counted_arguments.find(&aggregate) : decided.counted_arguments.end();
				if (var && var->kind == VarKind::CONCEPT && counted != decided.counted_arguments.end() &&
				    (counted->second.rows || !counted->second.field.empty())) {
					if (!counted->second.field.empty()) {
						columns->insert(counted->second.field);
					}
				} else if (var && var->kind == VarKind::CONCEPT) {
					read_key(*var, *columns);
				}
			}
			for (auto &child : node.children) {
				walk(*child);
			}
		};
		for (auto &child : aggregate.children) {
			if (!child->Is(NodeCode::GROUPING) && !(child->Is(NodeCode::CONSTANT) && child->name == "sovra_scalar_agg")) {
				walk(*child);
			}
		}
	}
}

void DecideOwnRowsReads(const GroupScope &groups, const PlannedVars &vars, plan::ScopeDecision &decided) {
	DecideOwnRowsReads(groups, decided, vars, decided.filter_rows);
	if (groups.body != Body::AGGREGATE_ROWS) {
		DecideOwnRowsReads(groups, decided, vars, decided.rows);
	}
}

WritingDecision DecideWriting(const GroupScope &groups, const plan::ScopeDecision &decided, const AstNode &aggregate) {
	// CompileAggregate's roads, in its order.
	auto everywhere = [](AggregateWriting writing) { return WritingDecision {writing, writing}; };
	// Over rows of its own, a scalar is an aggregate of those rows (a condition reading it stands on them).
	if (groups.scope.scalar_aggregates.count(&aggregate) && groups.own_rows_of != &aggregate) {
		return everywhere(AggregateWriting::SCALAR);
	}
	const AstNode *arg = plan::AggregatedValue(aggregate);
	if (arg && (arg->Is(NodeCode::QUERY) || arg->Is(NodeCode::SET_OPERATION))) {
		return everywhere(AggregateWriting::OVER_QUERY);
	}
	const plan::AggregateRows &rows = AggregateRowsOf(decided, aggregate);
	if (rows.other_keys.count(&aggregate) && groups.body != Body::AGGREGATE_ROWS) {
		return everywhere(AggregateWriting::PER_KEY);
	}
	// Its filters bind a value for its own rows: written apart per group, or as a total over all the query's rows
	// beside other totals (DecideApartAggregate), either an aggregate of the statement.
	std::optional<ApartAggregate> apart = groups.apart_aggregate(aggregate);
	if (apart && apart->road == ApartAggregate::Road::OWN_VALUES) {
		return everywhere(AggregateWriting::PER_GROUP);
	}
	// In an item, over members of its own per the groups of a query grouped by keys (its own or the query's), a
	// private total, or a total over optional variables of its own beside other totals (over all the query's rows
	// with them).
	WritingDecision writing = everywhere(AggregateWriting::ROWS);
	const AstNode *per = aggregate.FindChild(NodeCode::GROUPING);
	const AstNode *grouping = groups.root ? groups.root->FindChild(NodeCode::GROUPING) : nullptr;
	bool rollup = GroupsByRollup(groups, groups.root);
	bool per_groups = rows.own_members.count(&aggregate) && decided.projected.count(&aggregate) &&
	                  decided.grouped_by_keys && !rollup && (per && !per->children.empty() ? per : grouping);
	auto taken = rows.member_rows.find(&aggregate);
	bool total_apart = decided.totals_apart && groups.body == Body::QUERY && taken != rows.member_rows.end() &&
	                   taken->second == plan::AggregateRows::MemberRows::TOTAL;
	if (per_groups || decided.private_totals.count(&aggregate) || total_apart) {
		writing.item = AggregateWriting::PER_GROUP;
	}
	return writing;
}

void DecideWritings(const GroupScope &groups, const AstNode &root, plan::ScopeDecision &decided) {
	decided.writings.emplace();
	std::function<void(const AstNode &)> visit = [&](const AstNode &node) {
		if (&node != &root && decided.written_apart.count(&node)) {
			return;
		}
		if (node.Is(NodeCode::FUNCTION_CALL) && !node.name.empty() && plan::AggregateNames().count(node.name)) {
			WritingDecision writing = DecideWriting(groups, decided, node);
			(*decided.writings)[&node] = writing;
		}
		for (auto &child : node.children) {
			visit(*child);
		}
	};
	visit(root);
}

std::string PrintWritings(const AstNode &root, const std::map<const AstNode *, WritingDecision> &writings) {
	return plan::PrintInTreeOrder(root, [&](const AstNode &node) {
		auto found = writings.find(&node);
		return found == writings.end() ? std::string()
		                               : DumpTree(node) + " in a condition " + WritingName(found->second.condition) +
		                                     ", in an item " + WritingName(found->second.item) + "\n";
	});
}

std::vector<const AstNode *> BindingValues(const plan::ScopeDecision &decided) {
	std::vector<const AstNode *> out;
	for (auto &binding : decided.bindings) {
		if (binding.kind == plan::PrimitiveBindingKind::EQUALITY && binding.value) {
			out.push_back(binding.value);
		}
	}
	return out;
}

std::vector<const AstNode *> BindingWrites(const plan::ScopeDecision &decided) {
	std::vector<const AstNode *> out;
	for (auto &binding : decided.bindings) {
		const AstNode *written = binding.kind == plan::PrimitiveBindingKind::EQUALITY        ? binding.value
		                         : binding.kind == plan::PrimitiveBindingKind::INDEXED_MEMBER ? binding.conjunct
		                                                                                      : nullptr;
		if (written && std::find(out.begin(), out.end(), written) == out.end()) {
			out.push_back(written);
		}
	}
	return out;
}

MemberJoinParts MemberJoinPartsOf(const AstNode &root, const plan::ScopeDecision &decided) {
	MemberJoinParts parts;
	parts.first = BindingWrites(decided);
	if (const AstNode *grouping = root.FindChild(NodeCode::GROUPING)) {
		parts.first.push_back(grouping);
	}
	parts.filters = plan::FilterConjuncts(root);
	std::vector<const AstNode *> late;
	for (auto *item : plan::ProjectedItems(root)) {
		(decided.scalar_isolation.Holds(item) ? late : parts.values).push_back(item);
	}
	parts.values.insert(parts.values.end(), late.begin(), late.end());
	for (auto &child : root.children) {
		if (!child->Is(NodeCode::FILTERS) && !child->Is(NodeCode::SOURCES) && !child->Is(NodeCode::CTES) &&
		    !child->Is(NodeCode::GROUPING) && !child->Is(NodeCode::PROJECTIONS)) {
			parts.values.push_back(child.get());
		}
	}
	return parts;
}

std::string PrintMemberJoinParts(const MemberJoinParts &parts) {
	std::string out;
	auto print = [&out](const char *what, const std::vector<const AstNode *> &nodes) {
		for (auto *node : nodes) {
			out += std::string(what) + " " + DumpTree(*node) + "\n";
		}
	};
	print("first", parts.first);
	print("filter", parts.filters);
	print("then", parts.values);
	return out;
}

std::string PrintAggregateDecisions(const AstNode &root, const plan::ScopeDecision &decided) {
	std::string out = InTreeOrder(root, decided.projected, "item") + InTreeOrder(root, decided.sorted, "sort key") +
	                  plan::PrintIndependentAggregates(decided.independent, root) +
	                  InTreeOrder(root, decided.private_totals, "own rows");
	for (auto *key : decided.implicit_keys) {
		out += "implicit key " + DumpTree(*key) + "\n";
	}
	std::string filter_rows = plan::PrintAggregateRows(decided.filter_rows, root);
	std::string rows = plan::PrintAggregateRows(decided.rows, root);
	out += filter_rows.empty() ? "" : "-- the filters' rows\n" + filter_rows;
	out += rows.empty() ? "" : "-- the rows\n" + rows;
	if (decided.writings) {
		out += PrintWritings(root, *decided.writings);
	}
	return out;
}

} // namespace compile
} // namespace sovra
