// The binder: syntax tree and catalog snapshot in, bound plan out (see bound_plan.hpp).
#include "bound_plan.hpp"
#include "bind_counts.hpp"

#include "bound_primitives.hpp"
#include "bound_reads.hpp"
#include "bound_scopes.hpp"
#include "plan_passes.hpp"

#include "graph_algorithms.hpp"
#include "tree_refusal.hpp"

#include <algorithm>
#include <atomic>
#include <functional>
#include <cctype>
#include <map>
#include <set>

namespace sovra {
namespace plan {

std::vector<const AstNode *> FilterConjuncts(const AstNode &query);

bool OwnedByBridge(const AstNode &column) {
	return column.Is(NodeCode::COLUMN) && column.bridge.has_value();
}

std::optional<Bridge> BridgeOfColumn(const AstNode &column) {
	if (!OwnedByBridge(column)) {
		return std::nullopt;
	}
	return Bridge {column.bridge->source, column.bridge->member, column.value};
}

bool IsHostKey(const AstNode &item) {
	return item.Is(NodeCode::ALIAS) &&
	       (item.name.rfind("__sort_key_", 0) == 0 || item.name.rfind("__group_key_", 0) == 0);
}

namespace {

const char *const OPAQUE_READ = "*";

bool IsEquality(const AstNode &node) {
	return node.Is(NodeCode::BINARY) && (node.name == "=" || node.name == "==") && node.ChildCount() == 2;
}

std::set<std::string> AliasSet(const AstNode &node) {
	std::set<std::string> out;
	CollectAliases(node, out);
	return out;
}

class Binder {
public:
	Binder(BoundPlan &plan, const CatalogSnapshot &catalog) : plan_(plan), catalog_(catalog) {
	}

	int BindRoot(const AstNode &root, int parent, ScopeKind kind) {
		if (root.Is(NodeCode::SET_OPERATION)) {
			int scope = NewScope(ScopeKind::SET, parent, &root);
			for (auto &child : root.children) {
				if (child->Is(NodeCode::QUERY) || child->Is(NodeCode::SET_OPERATION)) {
					BindRoot(*child, scope, ScopeKind::QUERY);
				}
			}
			return scope;
		}
		if (!root.Is(NodeCode::QUERY)) {
			return -1;
		}
		return BindQuery(root, parent, kind);
	}

	// The node being bound, for the refusal of a fault inside the binder.
	const AstNode *At() const {
		return at_;
	}

private:
	const AstNode *at_ = nullptr;
	BoundPlan &plan_;
	const CatalogSnapshot &catalog_;
	// Negations, arms and counts that bind variables of their own -> their scope.
	std::map<const AstNode *, int> local_scope_of_;
	// The common table expressions the query being bound and those around it declare.
	std::set<std::string> cte_names_;
	std::map<int, std::vector<const AstNode *>> local_paths_;
	// The variable whose own filter is being walked (see Variable::own_filters), or null.
	const Variable *own_filter_ = nullptr;
	// The aggregate call the walk stands in (Aggregate::within), or null.
	const AstNode *aggregate_at_ = nullptr;
	// The part of the query being walked and the child of it the walk is under (Aggregate::clause, part).
	const AstNode *clause_ = nullptr;
	const AstNode *part_ = nullptr;
	// The counts compared with zero that are written as existence tests (LocalScopes::exists), and whether the
	// walk is in the per() keys of one: its rows are correlated with the query's by the count's own sources, and
	// those keys read nothing.
	std::set<const AstNode *> existence_counts_;
	bool keys_unread_ = false;
	// The source node of the path whose joins are being bound (BindPath), or null.
	const AstNode *join_of_ = nullptr;

	int NewScope(ScopeKind kind, int parent, const AstNode *node) {
		Scope scope;
		scope.id = static_cast<int>(plan_.scopes.size());
		scope.kind = kind;
		scope.parent = parent;
		scope.node = node;
		plan_.scopes.push_back(scope);
		return scope.id;
	}

	Variable *Resolve(int scope, const std::string &alias, int *owner = nullptr) {
		for (int s = scope; s >= 0; s = plan_.scopes[s].parent) {
			for (auto &var : plan_.variables) {
				if (var.scope == s && var.alias == alias) {
					if (owner) {
						*owner = s;
					}
					return &var;
				}
			}
		}
		return nullptr;
	}

	// A read of the variable `alias` from `scope`: its key (column empty or the key), another column, or
	// OPAQUE_READ. Reads of an enclosing scope's variable correlate the scopes in between.
	// `beyond`: whether a read other than the key counts against its own filters being all it needs
	// (see Variable::read_beyond_own_filters).
	// `mark`: how the read counts in the place it is made at (Variable::reads_at): as it is, as a qualified
	// key, as a count's argument, or not at all (the caller records what it reads there).
	enum class PlaceMark { READ, QUALIFIED, COUNTED, NONE };
	Variable *Read(int scope, const std::string &alias, const std::string &column, bool beyond = true,
	               PlaceMark mark = PlaceMark::READ) {
		int owner = -1;
		Variable *var = Resolve(scope, alias, &owner);
		mark = keys_unread_ ? PlaceMark::NONE : mark;
		Variable::PlaceRead *place = mark == PlaceMark::NONE ? nullptr : PlaceOf(scope, alias, var);
		if (place && mark == PlaceMark::COUNTED) {
			place->counted = true;
		} else if (place && (column.empty() || (var && column == var->key))) {
			place->key = true;
			place->key_at.insert(at_);
			place->qualified = place->qualified || mark == PlaceMark::QUALIFIED;
		} else if (place) {
			place->columns.insert(column);
		}
		if (!var) {
			return nullptr;
		}
		for (int s = scope; s != owner && s >= 0; s = plan_.scopes[s].parent) {
			plan_.scopes[s].correlation.insert(alias);
		}
		if (!column.empty() && column != var->key) {
			var->columns_read.insert(column);
			if (beyond && !(own_filter_ && own_filter_->scope == owner && own_filter_->alias == alias)) {
				var->read_beyond_own_filters = true;
			}
		}
		return var;
	}

	// The record of the reads of `alias` (resolved from `scope` as `var`) at the place being walked: the
	// variable's, or for an alias no source binds, its query's (BoundPlan::unbound_reads); null for no alias.
	Variable::PlaceRead *PlaceOf(int scope, const std::string &alias, Variable *var) {
		const AstNode *at = join_of_ ? join_of_ : aggregate_at_ ? aggregate_at_ : clause_;
		if (var) {
			return &var->reads_at[at];
		}
		int query = scope;
		while (query > 0 && plan_.scopes[query].kind != ScopeKind::QUERY && plan_.scopes[query].kind != ScopeKind::EMBEDDED) {
			query = plan_.scopes[query].parent;
		}
		return query < 0 || alias.empty() ? nullptr : &plan_.unbound_reads[std::make_pair(query, alias)][at];
	}

	bool Composite(const Variable *var) {
		return var && var->identity.size() >= 2;
	}

	void Declare(int scope, const AstNode &node) {
		at_ = &node;
		Variable var = SourceOf(node, catalog_, cte_names_, plan_.Find(scope, node.name) != nullptr);
		var.scope = scope;
		if (var.source == SourceKind::TRAVERSAL) {
			var.columns_read.insert(OPAQUE_READ);  // read through the walk's rows
		}
		plan_.scopes[scope].variables.push_back(var.alias);
		plan_.variables.push_back(var);
	}

	int BindQuery(const AstNode &query, int parent, ScopeKind kind) {
		int scope = NewScope(kind, parent, &query);
		plan_.scopes[scope].grouping = GroupingOf(query);
		// The names of its common table expressions read as such inside it and the queries it holds, not in
		// the queries beside it (another member of its set operation, another embedded query).
		std::set<std::string> enclosing_ctes = cte_names_;
		const AstNode *ctes = query.FindChild(NodeCode::CTES);
		if (ctes) {
			for (auto &cte : ctes->children) {
				cte_names_.insert(cte->name);
				plan_.scopes[scope].ctes.insert(cte->name);
			}
		}
		const AstNode *sources = query.FindChild(NodeCode::SOURCES);
		// The scopes each source is bound in, as the binder's local scopes decide (bound_scopes.hpp): an
		// existence test, a negation or an arm binds the variables whose every read it holds; a traversal's
		// target read by several negations is bound in each.
		const LocalScopes &locals =
		    plan_.local_scopes.insert_or_assign(&query, BindLocalScopes(query, &catalog_)).first->second;
		std::map<const AstNode *, std::vector<int>> bound_in;
		for (auto &entry : locals.exists) {
			existence_counts_.insert(entry.second.count);
			int inner = NewScope(ScopeKind::EXISTS, scope, entry.first);
			local_scope_of_[entry.first] = inner;
			for (auto &alias : entry.second.aliases) {
				for (size_t i = 0; sources && i < sources->ChildCount(); i++) {
					if (sources->Child(i).Is(NodeCode::VARIABLE) && sources->Child(i).name == alias) {
						bound_in[&sources->Child(i)].push_back(inner);
					}
				}
			}
		}
		for (const AstNode *node : locals.local_order) {
			const LocalVariables &local = locals.locals.at(node);
			int inner = NewScope(local.kind == LocalKind::ARM ? ScopeKind::ARM : ScopeKind::NOT, scope, node);
			local_scope_of_[node] = inner;
			for (const AstNode *source : local.sources) {
				bound_in[source].push_back(inner);
			}
		}
		if (sources) {
			for (auto &child : sources->children) {
				if (!child->Is(NodeCode::VARIABLE)) {
					continue;
				}
				auto found = bound_in.find(child.get());
				if (found == bound_in.end()) {
					Declare(scope, *child);
					continue;
				}
				for (int inner : found->second) {
					Declare(inner, *child);
				}
			}
			for (auto &child : sources->children) {
				if (!child->Is(NodeCode::VARIABLE)) {
					continue;
				}
				auto found = bound_in.find(child.get());
				if (found == bound_in.end()) {
					BindPath(scope, *child);
					continue;
				}
				for (int inner : found->second) {
					local_paths_[inner].push_back(child.get());  // bound when the walk enters it
				}
			}
		}
		if (sources) {
			BindWalkNodes(*sources);
		}
		std::set<const AstNode *> top_level;
		for (auto *conjunct : FilterConjuncts(query)) {
			top_level.insert(conjunct);
		}
		const Variable *enclosing_own_filter = own_filter_;
		own_filter_ = nullptr;
		const AstNode *enclosing_aggregate = aggregate_at_;
		aggregate_at_ = nullptr;
		const AstNode *enclosing_clause = clause_, *enclosing_part = part_;
		for (auto &child : query.children) {
			clause_ = child.get();
			part_ = nullptr;
			if (child->Is(NodeCode::FILTERS)) {
				// Each filter's conjuncts, in the order FilterConjuncts gives them.
				for (auto &filter : child->children) {
					std::vector<const AstNode *> conjuncts;
					CollectConjuncts(*filter, conjuncts);
					part_ = filter.get();
					for (auto *conjunct : conjuncts) {
						own_filter_ = OwnFilterOf(*conjunct, scope);
						Walk(*conjunct, scope, top_level);
						own_filter_ = nullptr;
					}
				}
			} else if (child->Is(NodeCode::PROJECTIONS) || child->Is(NodeCode::GROUPING) || child->Is(NodeCode::OPTIONS)) {
				// As Walk walks the part itself (options name variables read by their rows), each child apart.
				at_ = child.get();
				if (child->Is(NodeCode::OPTIONS)) {
					OptionReads(*child, scope);
				}
				for (auto &part : child->children) {
					part_ = part.get();
					Walk(*part, scope, top_level);
				}
			} else if (!child->Is(NodeCode::SOURCES) && !child->Is(NodeCode::CTES)) {
				Walk(*child, scope, top_level);
			}
		}
		clause_ = enclosing_clause;
		part_ = enclosing_part;
		own_filter_ = enclosing_own_filter;
		aggregate_at_ = enclosing_aggregate;
		cte_names_ = std::move(enclosing_ctes);
		NameOutsideAggregates(query, scope);
		return scope;
	}

	// Scope::named_outside_aggregates of the query `query` bound as `scope`, its parts all bound.
	void NameOutsideAggregates(const AstNode &query, int scope) {
		auto within = [&](int at) {
			while (at >= 0 && at != scope) {
				ScopeKind kind = plan_.scopes[at].kind;
				if (kind != ScopeKind::EXISTS && kind != ScopeKind::NOT && kind != ScopeKind::ARM) {
					return false;
				}
				at = plan_.scopes[at].parent;
			}
			return at == scope;
		};
		std::set<const AstNode *> own;
		for (auto &aggregate : plan_.aggregates) {
			if (!aggregate.within && within(aggregate.scope)) {
				own.insert(aggregate.node);
			}
		}
		for (auto &child : query.children) {
			if (!child->Is(NodeCode::SOURCES)) {
				CollectAliasesOutside(*child, own, plan_.scopes[scope].named_outside_aggregates);
				CollectAliasesOutside(*child, own, plan_.scopes[scope].named_outside_aggregates_in[child->code]);
			}
		}
	}

	// The variables over the nodes of a path walk: a concept variable named after a walk of its scope, "<w>_node"
	// beside the walk "<w>_tbl" (Concept(p.nodes)). The tree names the binding by these aliases alone; it is
	// read here, once.
	void BindWalkNodes(const AstNode &sources) {
		const std::string node_suffix = "_node";
		for (auto &var : plan_.variables) {
			const std::string &alias = var.alias;
			if (!var.node || var.concept_name.empty() || alias.size() <= node_suffix.size() ||
			    alias.compare(alias.size() - node_suffix.size(), node_suffix.size(), node_suffix) != 0) {
				continue;
			}
			bool listed = false;
			for (auto &source : sources.children) {
				listed = listed || source.get() == var.node;
			}
			std::string name = alias.substr(0, alias.size() - node_suffix.size()) + "_tbl";
			const Variable *walk = listed ? plan_.Find(var.scope, name) : nullptr;
			if (walk && walk->path_traversal) {
				var.walk = name;
			}
		}
	}

	// The variable of `scope` a top-level filter is an own filter of: it mentions that variable alone and
	// writes one condition on its rows, joining nothing (no relationship call, no member with rows of its
	// own, no embedded query) and reading no aggregate, window or grouping test (those are conditions on
	// the query's groups or formed rows: "rank(n.w) <= 3" ranks the query's rows, not n's).
	Variable *OwnFilterOf(const AstNode &conjunct, int scope) {
		std::set<std::string> aliases = AliasSet(conjunct);
		if (aliases.size() != 1 || conjunct.Is(NodeCode::RELATIONSHIP_CALL) || conjunct.Is(NodeCode::WEIGHTED_CALL) ||
		    ReadsGroupedRows(conjunct)) {
			return nullptr;
		}
		Variable *var = Resolve(scope, *aliases.begin());
		if (!var || var->scope != scope || var->concept_name.empty()) {
			return nullptr;
		}
		std::function<bool(const AstNode &)> joins = [&](const AstNode &node) {
			if (node.Is(NodeCode::QUERY) || node.Is(NodeCode::SET_OPERATION) ||
			    (node.Is(NodeCode::FUNCTION_CALL) && AggregateNames().count(node.name))) {
				return true;
			}
			if (node.Is(NodeCode::COLUMN)) {
				if (OwnedByBridge(node) || !node.children.empty()) {
					return true;
				}
				const RelationshipInfo *rel = catalog_.FindRelationship(var->concept_name, node.name);
				if (rel && rel->mapping.kind != MappingKind::FK) {
					return true;
				}
			}
			for (auto &child : node.children) {
				if (joins(*child)) {
					return true;
				}
			}
			return false;
		};
		if (joins(conjunct)) {
			return nullptr;
		}
		var->own_filters.push_back(&conjunct);
		return var;
	}

	// A source reached from another through a relationship: [0,c,C,[1,member,o]].
	void BindPath(int scope, const AstNode &var_node) {
		// The reads of a path's joins are kept by the path's variable (Variable::reads_at): they are made
		// wherever its rows are written.
		const AstNode *enclosing_join = join_of_;
		join_of_ = &var_node;
		for (auto &child : var_node.children) {
			const AstNode *column = child.get();
			if (column->Is(NodeCode::ALIAS) && column->ChildCount() == 1) {
				column = &column->Child(0);
			}
			if (column->Is(NodeCode::COLUMN)) {
				AddJoin(scope, column->name, column->value, var_node.name, JoinOrigin::PATH, JoinKind::INNER, column);
			}
		}
		join_of_ = enclosing_join;
	}

	// The join of relationship `member` from `source` to `target`, and the reads it makes of both ends.
	void AddJoin(int scope, const std::string &member, const std::string &source_alias, const std::string &target_alias,
	             JoinOrigin origin, JoinKind kind, const AstNode *node) {
		Variable *source = Resolve(scope, source_alias);
		Variable *target = Resolve(scope, target_alias);
		if (!source || source->concept_name.empty()) {
			Read(scope, source_alias, OPAQUE_READ);
			Read(scope, target_alias, OPAQUE_READ);
			return;
		}
		const RelationshipInfo *rel = catalog_.FindRelationship(source->concept_name, member);
		if (!rel || !target) {
			Read(scope, source_alias, OPAQUE_READ);
			Read(scope, target_alias, OPAQUE_READ);
			return;
		}
		const MappingText &m = rel->mapping;
		if (kind != JoinKind::TEST && (source->optional || target->optional)) {
			kind = JoinKind::LEFT;
		}
		Join join;
		join.scope = scope;
		join.kind = kind;
		join.origin = origin;
		join.member = member;
		join.node = node;
		switch (m.kind) {
		case MappingKind::FK:
			join.keys = JoinKeys::FK;
			join.child = source_alias;
			join.child_column = m.column;
			join.parent = target_alias;
			join.parent_key = target->key;
			Read(scope, source_alias, m.column);
			Read(scope, target_alias, target->key);
			break;
		case MappingKind::FKT:
			join.keys = JoinKeys::FKT;
			join.child = target_alias;
			join.child_column = m.column;
			join.parent = source_alias;
			join.parent_key = source->key;
			Read(scope, target_alias, m.column);
			Read(scope, source_alias, source->key);
			break;
		case MappingKind::JT:
			join.keys = JoinKeys::BRIDGE;
			join.child = source_alias;
			join.child_column = m.source_column;
			join.parent = target_alias;
			join.parent_key = m.target_column;
			join.bridge = m.table;
			join.qualified = m.source_qualified || m.target_qualified;
			Read(scope, source_alias, source->key, true, m.source_qualified ? PlaceMark::QUALIFIED : PlaceMark::READ);
			Read(scope, target_alias, target->key, true, m.target_qualified ? PlaceMark::QUALIFIED : PlaceMark::READ);
			break;
		case MappingKind::JV:
			Read(scope, source_alias, OPAQUE_READ);
			Read(scope, target_alias, OPAQUE_READ);
			return;
		}
		plan_.joins.push_back(join);
	}

	// A member read [1,member,alias]: the column it reads of the variable.
	void ReadMember(int scope, const AstNode &column) {
		if (OwnedByBridge(column)) {
			if (std::optional<Bridge> bridge = BridgeOfColumn(column)) {
				Read(scope, bridge->source, std::string());
				Read(scope, bridge->target, std::string());
			}
			return;
		}
		Variable *var = Resolve(scope, column.value);
		if (!var) {
			Read(scope, column.value, column.name);  // kept by the member's name (BoundPlan::unbound_reads)
			return;
		}
		if (!var->concept_name.empty()) {
			const RelationshipInfo *rel = catalog_.FindRelationship(var->concept_name, column.name);
			if (rel && rel->mapping.kind == MappingKind::FK) {
				var->key_column_members.insert(column.name);
			}
		}
		if (var->concept_name.empty() || var->source == SourceKind::VIEW || var->source == SourceKind::DERIVED ||
		    var->source == SourceKind::TRAVERSAL) {
			Read(scope, column.value, column.name == var->key ? var->key : column.name);
			return;
		}
		const PropertyInfo *prop = catalog_.FindProperty(var->concept_name, column.name);
		if (prop && column.children.empty()) {
			Read(scope, column.value, prop->column);
			return;
		}
		const RelationshipInfo *rel = catalog_.FindRelationship(var->concept_name, column.name);
		if (rel) {
			bool qualified = rel->mapping.kind == MappingKind::JT && rel->mapping.source_qualified;
			Read(scope, column.value, rel->mapping.kind == MappingKind::FK ? rel->mapping.column : var->key, true,
			     qualified ? PlaceMark::QUALIFIED : PlaceMark::READ);
			return;
		}
		// The key or one of its fields.
		Read(scope, column.value, column.name);
	}

	void Walk(const AstNode &node, int scope, const std::set<const AstNode *> &top_level) {
		at_ = &node;
		if (node.Is(NodeCode::QUERY) || node.Is(NodeCode::SET_OPERATION)) {
			BindRoot(node, scope, ScopeKind::EMBEDDED);
			return;
		}
		auto local = local_scope_of_.find(&node);
		if (local != local_scope_of_.end()) {
			// A negation, an arm or a count that binds variables of its own: it reads the scope around it.
			int inner = local->second;
			plan_.scopes[inner].parent = scope;
			scope = inner;
			for (auto *source : local_paths_[inner]) {
				BindPath(inner, *source);
			}
		}
		bool top = top_level.count(&node) > 0;
		switch (node.code) {
		case NodeCode::VARIABLE: {
			Read(scope, node.name, std::string());  // its key
			for (auto &child : node.children) {
				Walk(*child, scope, top_level);
			}
			return;
		}
		case NodeCode::COLUMN:
			ReadMember(scope, node);
			for (auto &child : node.children) {
				Walk(*child, scope, top_level);
			}
			return;
		case NodeCode::RELATIONSHIP_CALL: {
			if (IsGraphCall(node)) {
				GraphCall call;
				call.scope = scope;
				call.algorithm = node.name;
				call.node = &node;
				call.arguments = GraphCallArguments(node);
				BindGraphCall(call, scope, top);
				plan_.graph_calls.push_back(call);
				return;
			}
			const AstNode *target = nullptr;
			bool optional = false;
			for (auto &child : node.children) {
				if (child->Is(NodeCode::CONSTANT) && child->name == "optional") {
					optional = IsOptionalMark(*child);
				} else if (child->Is(NodeCode::CONSTANT) && child->name.empty() && !target) {
					target = child.get();
				}
			}
			if (!target) {
				return;
			}
			int source_owner = -1, target_owner = -1;
			Resolve(scope, node.value, &source_owner);
			Resolve(scope, target->value, &target_owner);
			bool joins = top && source_owner == scope && target_owner == scope;
			AddJoin(scope, node.name, node.value, target->value, JoinOrigin::CALL,
			        joins ? (optional ? JoinKind::LEFT : JoinKind::INNER) : JoinKind::TEST, &node);
			return;
		}
		case NodeCode::WEIGHTED_CALL:
			if (!node.children.empty() && node.Child(0).Is(NodeCode::CONSTANT)) {
				AddJoin(scope, node.name, node.value, node.Child(0).value, JoinOrigin::CALL,
				        top ? JoinKind::INNER : JoinKind::TEST, &node);
			}
			for (size_t i = 1; i < node.ChildCount(); i++) {
				Walk(node.Child(i), scope, top_level);
			}
			return;
		case NodeCode::BINARY:
			if (node.ChildCount() == 2 && (IsEquality(node) || node.name == "!=" || node.name == "<>")) {
				// m == v (or m != v) over a bridge whose target end holds "<concept>:<key>" texts: v's key read
				// as such a text.
				for (int side = 0; side < 2; side++) {
					const AstNode &member = node.Child(side), &other = node.Child(1 - side);
					const Variable *owner =
					    member.Is(NodeCode::COLUMN) && !OwnedByBridge(member) && other.Is(NodeCode::VARIABLE)
					        ? Resolve(scope, member.value)
					                            : nullptr;
					const RelationshipInfo *rel = owner && !owner->concept_name.empty()
					                                  ? catalog_.FindRelationship(owner->concept_name, member.name)
					                                  : nullptr;
					if (rel && rel->mapping.kind == MappingKind::JT && rel->mapping.target_qualified) {
						Read(scope, other.name, std::string(), true, PlaceMark::QUALIFIED);
					}
				}
			}
			if (IsEquality(node)) {
				for (int side = 0; side < 2; side++) {
					// v == C.new(...): the fields of the creation are read on v. (A composite key compared
					// field by field reads the fields its key is made of: a read of the key.)
					if (node.Child(side).Is(NodeCode::VARIABLE) && node.Child(1 - side).Is(NodeCode::ENTITY_CREATION)) {
						// Where it is read: the fields the creation names, each as a column (not its key).
						const std::string &alias = node.Child(side).name;
						Variable *var = Read(scope, alias, OPAQUE_READ, true, PlaceMark::NONE);
						Variable::PlaceRead *place = keys_unread_ ? nullptr : PlaceOf(scope, alias, var);
						for (auto &field : node.Child(1 - side).children) {
							if (place && field->Is(NodeCode::ALIAS) && !field->name.empty()) {
								place->columns.insert(field->name);
							}
						}
						Walk(node.Child(1 - side), scope, top_level);
						return;
					}
				}
				if (top && FkEquality(node, scope)) {
					return;
				}
			}
			break;
		case NodeCode::FUNCTION_CALL:
			if (AggregateNames().count(node.name)) {
				Aggregate aggregate;
				aggregate.scope = scope;
				aggregate.function = node.name;
				aggregate.node = &node;
				aggregate.within = aggregate_at_;
				aggregate.clause = clause_;
				aggregate.part = part_;
				CollectAliases(node, aggregate.names);
				for (auto &child : node.children) {
					if (child->Is(NodeCode::GROUPING)) {
						for (auto &key : child->children) {
							aggregate.per.push_back(key.get());
						}
					} else if (child->Is(NodeCode::CONSTANT) && child->name == "sovra_scalar_agg") {
						aggregate.scalar = child->value == "true";
					} else if (node.name == "count" && child->Is(NodeCode::VARIABLE) &&
					           Composite(Resolve(scope, child->name))) {
						Read(scope, child->name, OPAQUE_READ, true, PlaceMark::NONE);  // counted by its first identity field
					}
				}
				plan_.aggregates.push_back(aggregate);
				const AstNode *enclosing = aggregate_at_;
				aggregate_at_ = &node;
				for (auto &child : node.children) {
					bool markers_only = std::all_of(child->children.begin(), child->children.end(),
					                                [](const AstNodePtr &marker) { return marker->Is(NodeCode::CONSTANT); });
					if (node.name == "count" && child->Is(NodeCode::VARIABLE) && markers_only) {
						Read(scope, child->name, std::string(), true, PlaceMark::COUNTED);
						continue;
					}
					bool enclosing_unread = keys_unread_;
					keys_unread_ = keys_unread_ || (child->Is(NodeCode::GROUPING) && existence_counts_.count(&node));
					Walk(*child, scope, top_level);
					keys_unread_ = enclosing_unread;
				}
				aggregate_at_ = enclosing;
				return;
			}
			break;
		case NodeCode::OPTIONS:
			OptionReads(node, scope);
			break;
		default:
			break;
		}
		for (auto &child : node.children) {
			Walk(*child, scope, top_level);
		}
	}

	// A graph call's arguments on its node columns read a variable of the graph's node concept by its key
	// (the call's rows hold each node once); its node sets read their variables' rows.
	void BindGraphCall(GraphCall &call, int scope, bool top) {
		call.top_level = top;
		call.reading = ReadGraphCall(*call.node, catalog_);
		const graph::AlgorithmInfo *info = graph::FindAlgorithm(call.algorithm);
		const AstNode *options = call.node->FindChild(NodeCode::OPTIONS);
		std::map<std::string, std::string> settings;
		if (options) {
			for (auto &child : options->children) {
				if (child->Is(NodeCode::CONSTANT) && !child->name.empty()) {
					settings[child->name] = child->value;
				}
			}
		}
		call.node_concept = settings["node_concept"];
		for (size_t i = 0; i < call.arguments.size(); i++) {
			bool node_column = info && i < info->columns.size() && info->columns[i].second == graph::ColumnKind::NODE;
			call.node_columns.push_back(node_column ? info->columns[i].first : "");
			const Variable *var = Resolve(scope, call.arguments[i]);
			bool by_key = node_column && var && var->concept_name == call.node_concept;
			Read(scope, call.arguments[i], by_key ? std::string() : std::string(OPAQUE_READ));
		}
		std::vector<std::pair<const char *, int>> sets;
		if (info && info->node_sets == graph::NodeSetShape::OF) {
			sets = {{"param_of", 0}};
		} else if (info && info->node_sets == graph::NodeSetShape::PAIR) {
			sets = {{"param_from_", 0}, {"param_to", 1}, {"param_between", 0}, {"param_between", 1}};
		}
		std::set<std::string> set_aliases;
		for (auto &set : sets) {
			auto found = settings.find(set.first);
			if (found == settings.end() || !Resolve(scope, found->second)) {
				continue;
			}
			(set.second == 0 ? call.first_set : call.second_set) = found->second;
			set_aliases.insert(found->second);
			Read(scope, found->second, OPAQUE_READ, false);
		}
		if (options) {
			OptionReads(*options, scope, set_aliases);
		}
	}

	// Options naming variables (node sets, start nodes): those variables are read by their rows.
	void OptionReads(const AstNode &node, int scope, const std::set<std::string> &sets = {}) {
		for (auto &child : node.children) {
			if (child->Is(NodeCode::CONSTANT) && !child->value.empty() && Resolve(scope, child->value) &&
			    !sets.count(child->value)) {
				Read(scope, child->value, OPAQUE_READ);
			}
			if (child->Is(NodeCode::OPTIONS)) {
				OptionReads(*child, scope, sets);
			}
		}
	}

	// s.member == t among the top-level filters (plan::EqualityJoinOf over the scope's own variables): a join.
	bool FkEquality(const AstNode &node, int scope) {
		MemberOwnerOf own_variable = [&](const std::string &alias) {
			MemberOwner owner;
			int found_in = -1;
			Variable *var = Resolve(scope, alias, &found_in);
			if (var && found_in == scope && !var->concept_name.empty()) {
				owner.concept_name = &var->concept_name;
				owner.optional = var->optional;
			}
			return owner;
		};
		EqualityJoin join;
		if (!EqualityJoinOf(node, catalog_, own_variable, join)) {
			return false;
		}
		AddJoin(scope, join.column->name, join.source, join.target, JoinOrigin::EQUALITY, JoinKind::INNER, &node);
		return true;
	}
};

std::string List(const std::vector<std::string> &items, const std::string &sep = ",") {
	std::string out;
	for (auto &item : items) {
		out += (out.empty() ? "" : sep) + item;
	}
	return out;
}

} // namespace

std::vector<const AstNode *> FilterConjuncts(const AstNode &query) {
	std::vector<const AstNode *> out;
	const AstNode *filters = query.FindChild(NodeCode::FILTERS);
	if (filters) {
		for (auto &child : filters->children) {
			CollectConjuncts(*child, out);
		}
	}
	return out;
}

std::set<const AstNode *> ThroughNames(const std::vector<const AstNode *> &conjuncts) {
	std::set<const AstNode *> out;
	for (auto *conjunct : conjuncts) {
		for (const AstNode *node = conjunct;; node = &node->Child(0)) {
			out.insert(node);
			if (!node->Is(NodeCode::ALIAS) || node->ChildCount() != 1) {
				break;
			}
		}
	}
	return out;
}

const char *ScopeKindName(ScopeKind kind) {
	switch (kind) {
	case ScopeKind::QUERY:
		return "query";
	case ScopeKind::EMBEDDED:
		return "embedded";
	case ScopeKind::EXISTS:
		return "exists";
	case ScopeKind::NOT:
		return "not";
	case ScopeKind::ARM:
		return "arm";
	case ScopeKind::SET:
		return "set";
	}
	return "?";
}

bool ReadsStoredRows(SourceKind source) {
	return source == SourceKind::CONCEPT || source == SourceKind::HIERARCHY;
}

const char *SourceKindName(SourceKind kind) {
	switch (kind) {
	case SourceKind::CONCEPT:
		return "concept";
	case SourceKind::HIERARCHY:
		return "hierarchy";
	case SourceKind::VIEW:
		return "view";
	case SourceKind::DERIVED:
		return "derived";
	case SourceKind::TABLE:
		return "table";
	case SourceKind::TRAVERSAL:
		return "traversal";
	case SourceKind::PRIMITIVE:
		return "primitive";
	}
	return "?";
}

GroupingKind GroupingOf(const AstNode &query) {
	// The grouping node names its kind: none for keys, "rollup" for rollup(...) keys.
	const AstNode *grouping = query.FindChild(NodeCode::GROUPING);
	if (!grouping) {
		return GroupingKind::NONE;
	}
	if (grouping->name == "rollup") {
		return GroupingKind::ROLLUP;
	}
	if (!grouping->name.empty()) {
		return GroupingKind::OTHER;
	}
	return grouping->children.empty() ? GroupingKind::NONE : GroupingKind::KEYS;
}

GroupingKind GroupingOfQuery(const BoundPlan &plan, const AstNode &query) {
	for (auto &scope : plan.scopes) {
		if (scope.node == &query && (scope.kind == ScopeKind::QUERY || scope.kind == ScopeKind::EMBEDDED)) {
			return scope.grouping;
		}
	}
	return GroupingOf(query);
}

const Variable *BoundPlan::Find(int scope, const std::string &alias) const {
	for (auto &var : variables) {
		if (var.scope == scope && var.alias == alias) {
			return &var;
		}
	}
	return nullptr;
}

const LocalScopes *BoundPlan::LocalScopesOf(const AstNode &query) const {
	auto found = local_scopes.find(&query);
	return found == local_scopes.end() ? nullptr : &found->second;
}

Variable SourceOf(const AstNode &node, const CatalogSnapshot &catalog, const std::set<std::string> &ctes,
                  bool alias_bound) {
	if (node.name.empty()) {
		compile::Fail(node, "a variable node needs an alias");
	}
	Variable var;
	var.alias = node.name;
	var.node = &node;
	const AstNode *step = nullptr;
	bool other_parts = false;
	for (auto &child : node.children) {
		bool mark = child->Is(NodeCode::CONSTANT) && child->name == "optional";
		if (mark) {
			var.optional = IsOptionalMark(*child);
			var.for_arms = var.optional && child->value == kOptionalForArms;
		}
		// A path part, [1,member,o] or [7,x,[1,member,o]].
		const AstNode *column = child->Is(NodeCode::ALIAS) && child->ChildCount() == 1 ? &child->Child(0) : child.get();
		column = column->Is(NodeCode::COLUMN) ? column : nullptr;
		step = column ? column : step;
		other_parts = other_parts || !(column || mark);
	}
	if (step && !other_parts) {
		var.path_from = step->value;
	} else {
		for (auto &child : node.children) {
			CollectAliases(*child, var.source_names);
		}
	}
	const ConceptInfo *info = node.value == "Primitive" ? nullptr : catalog.FindConcept(node.value);
	if (node.value == "Primitive") {
		var.source = SourceKind::PRIMITIVE;
	} else if (info) {
		var.concept_name = info->name;
		var.key = EntityKeyColumn(info->key_columns);
		var.identity = info->key_columns;
		if (const AstNode *options = node.FindChild(NodeCode::OPTIONS)) {
			var.source = SourceKind::TRAVERSAL;
			var.path_traversal = options->name != RPQ_MARKER;
			if (var.path_traversal && options->ChildCount() >= 5) {
				var.ends = {options->Child(3).value, options->Child(4).value};
			}
		} else if (catalog.FindView(info->name)) {
			var.source = SourceKind::VIEW;
		} else if (catalog.IsSynthetic(info->name)) {
			var.source = SourceKind::DERIVED;
			var.tables.push_back(ctes.count(info->name) ? info->name : info->table);
		} else {
			var.tables.push_back(info->table);
			for (auto &name : catalog.Descendants(info->name)) {
				const ConceptInfo *desc = catalog.FindConcept(name);
				if (desc && !desc->table.empty() && !catalog.IsSynthetic(name) && !catalog.FindView(name) &&
				    std::find(var.tables.begin(), var.tables.end(), desc->table) == var.tables.end()) {
					var.tables.push_back(desc->table);
				}
			}
			var.source = var.tables.size() > 1 ? SourceKind::HIERARCHY : SourceKind::CONCEPT;
		}
	} else if (node.name == node.value || ctes.count(node.value) || alias_bound) {
		// A table or common table expression read by name (a second source of an alias is the first).
		var.source = SourceKind::TABLE;
		var.tables.push_back(node.value);
	} else {
		compile::Fail(node, "the concept \"" + node.value + "\" of variable \"" + node.name +
		                        "\" is not registered; register it with sovra_register_concept first");
	}
	return var;
}

bool Variable::IdentifiedBy(const std::string &field) const {
	return std::find(identity.begin(), identity.end(), field) != identity.end();
}

const Variable *BoundPlan::OfSource(const AstNode &source) const {
	for (auto &var : variables) {
		if (var.node == &source) {
			return &var;
		}
	}
	return nullptr;
}

const Scope *BoundPlan::LocalScopeOf(const AstNode &node) const {
	for (auto &scope : scopes) {
		if (scope.node == &node &&
		    (scope.kind == ScopeKind::EXISTS || scope.kind == ScopeKind::NOT || scope.kind == ScopeKind::ARM)) {
			return &scope;
		}
	}
	return nullptr;
}

std::vector<const AstNode *> NodeSetFilters(const BoundPlan &plan, const AstNode &call, const std::string &set) {
	for (auto &bound : plan.graph_calls) {
		if (bound.node == &call) {
			const Variable *var = plan.Find(bound.scope, set);
			return var ? var->own_filters : std::vector<const AstNode *>();
		}
	}
	return {};
}

const GraphReading *GraphReadingOf(const BoundPlan &plan, const AstNode &call) {
	for (auto &bound : plan.graph_calls) {
		if (bound.node == &call) {
			return &bound.reading;
		}
	}
	return nullptr;
}

std::string BoundPlan::Print() const {
	static const char *const kinds[] = {"inner", "left", "test"};
	static const char *const keys[] = {"fk", "fkt", "bridge"};
	static const char *const origins[] = {"path", "call", "equality"};
	std::string out;
	for (auto &scope : scopes) {
		out += "scope " + std::to_string(scope.id) + " " + ScopeKindName(scope.kind);
		if (scope.parent >= 0) {
			out += " in " + std::to_string(scope.parent);
		}
		if (!scope.correlation.empty()) {
			out += " reads " + List(std::vector<std::string>(scope.correlation.begin(), scope.correlation.end()));
		}
		out += "\n";
		for (auto &alias : scope.variables) {
			const Variable &var = *Find(scope.id, alias);
			out += "  var " + var.alias + " " + SourceKindName(var.source);
			if (!var.concept_name.empty()) {
				out += " " + var.concept_name;
			}
			if (!var.tables.empty()) {
				out += " [" + List(var.tables) + "]";
			}
			if (var.optional) {
				out += " optional";
			}
			if (!var.walk.empty()) {
				out += " over " + var.walk;
			}
			if (var.source != SourceKind::PRIMITIVE && var.source != SourceKind::TABLE) {
				out += var.KeyOnly() ? " key-only"
				                     : " reads " + List(std::vector<std::string>(var.columns_read.begin(),
				                                                                 var.columns_read.end()));
			}
			out += "\n";
		}
		for (auto &join : joins) {
			if (join.scope != scope.id) {
				continue;
			}
			out += std::string("  join ") + kinds[static_cast<int>(join.kind)] + " " + keys[static_cast<int>(join.keys)] +
			       " " + origins[static_cast<int>(join.origin)] + " " + join.member + ": ";
			if (join.keys == JoinKeys::BRIDGE) {
				out += join.child + " -" + join.bridge + "(" + join.child_column + "," + join.parent_key + ")-> " +
				       join.parent;
			} else {
				out += join.child + "." + join.child_column + " = " + join.parent + "." + join.parent_key;
			}
			out += "\n";
		}
		for (auto &aggregate : aggregates) {
			if (aggregate.scope != scope.id) {
				continue;
			}
			std::vector<std::string> per;
			for (auto *key : aggregate.per) {
				per.push_back(DumpTree(*key));
			}
			out += "  aggregate " + aggregate.function + (aggregate.scalar ? " scalar" : "") +
			       (per.empty() ? "" : " per " + List(per, " ")) + "\n";
		}
		for (auto &call : graph_calls) {
			if (call.scope == scope.id) {
				out += "  graph " + call.algorithm + "(" + List(call.arguments) + ")" +
				       (call.first_set.empty() ? "" : " of " + call.first_set) +
				       (call.second_set.empty() ? "" : " to " + call.second_set) + "\n";
			}
		}
	}
	return out;
}

std::optional<TableProjection> PlainTableProjection(const BoundPlan &plan, const AstNode &root,
                                                    const CatalogSnapshot &catalog) {
	if (!root.Is(NodeCode::QUERY) || !root.name.empty() || !root.value.empty() || plan.scopes.size() != 1 ||
	    plan.variables.size() != 1 || !plan.joins.empty() || !plan.aggregates.empty() || !plan.graph_calls.empty()) {
		return std::nullopt;
	}
	const Variable &var = plan.variables[0];
	if (var.source != SourceKind::CONCEPT || var.tables.size() != 1 || var.optional || !var.node ||
	    !var.node->children.empty()) {
		return std::nullopt;
	}
	const AstNode *projections = nullptr;
	for (auto &child : root.children) {
		switch (child->code) {
		case NodeCode::PROJECTIONS:
			projections = child.get();
			if (!child->name.empty() || !child->value.empty()) {
				return std::nullopt;
			}
			break;
		case NodeCode::SOURCES:
			break;
		case NodeCode::FILTERS:
		case NodeCode::GROUPING:
		case NodeCode::CTES:
			if (!child->children.empty() || !child->name.empty() || !child->value.empty()) {
				return std::nullopt;
			}
			break;
		default:
			return std::nullopt;
		}
	}
	if (!projections || projections->children.empty()) {
		return std::nullopt;
	}
	TableProjection out;
	out.concept_name = var.concept_name;
	out.alias = var.alias;
	for (auto &item : projections->children) {
		if (!item->Is(NodeCode::ALIAS) || !item->value.empty() || item->ChildCount() != 1) {
			return std::nullopt;
		}
		const AstNode &read = item->Child(0);
		if (!read.children.empty()) {
			return std::nullopt;
		}
		if (read.Is(NodeCode::VARIABLE) && read.name == var.alias && read.value == var.concept_name) {
			out.members.emplace_back();
		} else if (read.Is(NodeCode::COLUMN) && !OwnedByBridge(read) && read.value == var.alias && !read.name.empty() &&
		           catalog.FindProperty(var.concept_name, read.name)) {
			out.members.push_back(read.name);
		} else {
			return std::nullopt;
		}
	}
	return out;
}

namespace {
std::atomic<uint64_t> tree_bindings {0};
} // namespace

uint64_t TreeBindings() {
	return tree_bindings.load(std::memory_order_relaxed);
}

BoundPlan Bind(const AstNode &root, const CatalogSnapshot &catalog) {
	tree_bindings.fetch_add(1, std::memory_order_relaxed);
	BoundPlan plan;
	Binder binder(plan, catalog);
	std::vector<const AstNode *> pending {&root};
	while (!pending.empty()) {
		const AstNode *node = pending.back();
		pending.pop_back();
		if (node->Is(NodeCode::VARIABLE) && node->value == "Primitive") {
			plan.value_mentions[node->name]++;
		}
		for (auto &child : node->children) {
			pending.push_back(child.get());
		}
	}
	plan.aggregate_values =
	    BindAggregateValues(root, plan.value_mentions, [](const AstNode &node) {
		    return node.Is(NodeCode::FUNCTION_CALL) && AggregateNames().count(node.name) > 0;
	    });
	try {
		binder.BindRoot(root, -1, ScopeKind::QUERY);
		RecordMemberReads(plan, root, catalog);
	} catch (const CompileError &) {
		throw;
	} catch (const std::exception &e) {
		compile::Fail(binder.At() ? *binder.At() : root,
		              std::string("internal error: the binder could not bind this node: ") + e.what());
	}
	RecordMentions(plan, root, catalog);
	return plan;
}

} // namespace plan
} // namespace sovra
