// Where the join of each read of a multi-valued member lands, decided before any of the query's sources is
// registered: in the local scope (an EXISTS) the read is written in, read from an enclosing scope that joined
// the same member before, or one join of the query's rows per variable, member and index trees (see
// MemberLanding). The decision follows the writing's order: a bridge row a scope joined is shared with the
// scopes opened inside it afterwards, never with those written before it.
#include "ast.hpp"
#include "catalog.hpp"
#include "compile_context.hpp"
#include "member_landings.hpp"
#include "plan_passes.hpp"

#include <algorithm>
#include <functional>

namespace sovra {
namespace compile {

namespace {

// One local scope as the writing opens it: its node and the bridge joins it holds so far.
struct OpenScope {
	const AstNode *node;
	std::set<plan::MemberJoin> members;
};

} // namespace

// The writing of a compiler's parts as far as it places member joins: the local scopes it opens, in its order,
// and the reads of multi-valued members in them (QueryCompiler::DecideMemberJoins).
struct MemberJoinWalk {
	QueryCompiler &compiler;
	SourcesDecision &decided;
	const CatalogSnapshot &catalog;
	plan::MemberOwnerOf owner_of;
	const PlannedVars &vars;
	std::vector<OpenScope> open;
	// The calls binding an aggregate's own values (OwnValueCalls): written whole, each joining its member.
	std::set<const AstNode *> own_value_calls;
	// The scalar aggregate whose own rows are being walked (WritesScalarRows), and the joins they hold so far.
	const AstNode *own_rows = nullptr;
	std::set<plan::MemberJoin> own_rows_members;
	// Not null: the part walked is written again at this node (MemberReadAt::rewrite).
	const AstNode *rewrite = nullptr;
	// The part of the compile being walked, as the writing reaches it (SourcesDecision::row_member_parts).
	const AstNode *part = nullptr;

	void Scoped(const AstNode &scope, const std::function<void()> &inside) {
		decided.member_scopes.push_back(&scope);
		open.push_back(OpenScope {&scope, {}});
		inside();
		open.pop_back();
	}

	// Whether a conjunct joins a member the scopes open around it do not hold already (JoinsLocalMember).
	bool JoinsOwnMember(const AstNode &conjunct) {
		const plan::BoundPlan &bound = compiler.shared_.plan;
		for (auto &read : plan::JoiningMemberReads(bound, conjunct, plan::VariablesOfQuery(bound, *compiler.root_))) {
			bool shared = false;
			for (auto &scope : open) {
				shared = shared || scope.members.count(read.key);
			}
			if (!shared) {
				return true;
			}
		}
		return false;
	}

	// ScopedConjuncts: those joining a member of their own share one scope, written after the others, each
	// in a scope of its own.
	void ScopedConjuncts(const std::vector<const AstNode *> &conjuncts) {
		if (conjuncts.size() == 1) {
			Scoped(*conjuncts[0], [&] { Walk(*conjuncts[0], Place::FILTER); });
			return;
		}
		std::vector<const AstNode *> own;
		for (auto *conjunct : conjuncts) {
			if (JoinsOwnMember(*conjunct)) {
				own.push_back(conjunct);
				decided.own_member_conjuncts.insert(conjunct);
			}
		}
		for (auto *conjunct : conjuncts) {
			if (!decided.own_member_conjuncts.count(conjunct)) {
				Scoped(*conjunct, [&] { Walk(*conjunct, Place::FILTER); });
			}
		}
		if (!own.empty()) {
			Scoped(*own[0], [&] {
				for (auto *conjunct : own) {
					Walk(*conjunct, Place::FILTER);
				}
			});
		}
	}

	// ScopedConjunction: a negation's operand or an arm of a disjunction.
	void ScopedConjunction(const AstNode &operand) {
		std::vector<const AstNode *> conjuncts;
		CollectConjuncts(operand, conjuncts);
		if (conjuncts.size() < 2 || compiler.LocalScopeAt(operand)) {
			Scoped(operand, [&] { Walk(operand, Place::FILTER); });
		} else {
			ScopedConjuncts(conjuncts);
		}
	}

	void Read(const AstNode &column) {
		plan::MemberOwner owner = owner_of(column.value);
		if (plan::OwnedByBridge(column) || !owner.concept_name) {
			return;
		}
		const PropertyInfo *prop = catalog.FindProperty(*owner.concept_name, column.name);
		const RelationshipInfo *rel = catalog.FindRelationship(*owner.concept_name, column.name);
		if ((prop && column.children.empty()) || !rel || rel->mapping.kind == MappingKind::FK) {
			return;
		}
		// A bridge's index values are written first; then the join is shared with the innermost scope that
		// holds it, or joined in the innermost one, or in the query's rows. A reverse key, which has no index
		// values, is shared the same way: two reads of it in one scope are one value.
		bool reverse_key = rel->mapping.kind == MappingKind::FKT;
		for (size_t i = 0; !reverse_key && i < column.children.size(); i++) {
			Walk(column.Child(i), Place::VALUE);
		}
		MemberLanding landing;
		plan::MemberJoin key {column.value, column.name, column.children.empty() || reverse_key ? nullptr : &column,
		                      column.own_join};
		if (open.empty()) {
			landing.optional = owner.optional || (!own_rows && (column.own_optional ||
			                                                     decided.kept_members.count({column.value, column.name})));
			landing.own_rows = own_rows;
			landing.writes = (own_rows ? own_rows_members : decided.row_members).insert(key).second;
			if (landing.writes && !own_rows) {
				decided.row_member_parts[key] = part;
			}
		} else {
			for (auto scope = open.rbegin(); scope != open.rend() && !landing.scope; ++scope) {
				if (scope->members.count(key)) {
					landing.scope = scope->node;
					landing.enclosing = scope != open.rbegin();
				}
			}
			if (!landing.scope) {
				landing.scope = open.back().node;
				landing.writes = true;
				open.back().members.insert(key);
			}
		}
		// A part walked twice (an aggregate's key among its own parts) is one read: the first writes.
		MemberReadAt at {&column, rewrite};
		auto walked = decided.member_joins.find(at);
		if (walked != decided.member_joins.end() && !landing.scope && !landing.own_rows && !walked->second.scope &&
		    !walked->second.own_rows) {
			landing.writes = landing.writes || walked->second.writes;
		}
		decided.member_joins[at] = landing;
	}

	// A value variable's value, written again wherever the variable is read (BoundValueText): in the query's
	// rows, outside the local scopes the read stands in, after the binding wrote it (its value is written
	// before any other part), so every join it reads there is written already. One reading stands for all.
	void Rewrites() {
		for (auto &bound : decided.bound_values) {
			if (bound.second.kind == plan::BoundValue::Kind::VALUE && bound.second.at) {
				std::vector<OpenScope> scopes;
				std::swap(open, scopes);
				rewrite = bound.second.at;
				part = bound.second.at;
				Walk(*bound.second.at, Place::VALUE);
				rewrite = nullptr;
				std::swap(open, scopes);
			}
		}
	}

	// A disjunction or a conjunction, by what it means (ExpressionMeanings).
	void Connective(const AstNode &node) {
		using Disjunction = ExpressionMeanings::Disjunction;
		Disjunction meaning = Disjunction::OR;
		if (node.Is(NodeCode::DISJUNCTION) && decided.expressions) {
			auto found = decided.expressions->disjunctions.find(&node);
			meaning = found == decided.expressions->disjunctions.end() ? meaning : found->second;
		}
		if (meaning == Disjunction::NO_VALUE_EQUALS) {
			const AstNode &member = node.Child(0).Child(0);
			const AstNode &other = node.Child(0).Child(1);
			if (compiler.ValueTestOf(node)) {
				ValueTest(member, other);
				return;
			}
			Scoped(node.Child(0), [&] {
				Walk(member, Place::VALUE);
				Walk(other, Place::VALUE);
			});
		} else if (meaning == Disjunction::HAS_VALUE) {
			Walk(node.Child(1).Child(0), Place::FILTER);
		} else if (meaning != Disjunction::DEFAULT && node.Is(NodeCode::DISJUNCTION)) {
			ScopedConjunction(node.Child(0));
			ScopedConjunction(node.Child(1));
		} else {
			Place operands = meaning == Disjunction::DEFAULT ? Place::VALUE : Place::FILTER;
			Walk(node.Child(0), operands);
			Walk(node.Child(1), operands);
		}
	}

	// A test of a member kept as values, an existence test over its table: its index values and the value
	// compared are written, the member itself is joined nowhere.
	void ValueTest(const AstNode &member, const AstNode &value) {
		for (auto &child : member.children) {
			Walk(*child, Place::VALUE);
		}
		Walk(value, Place::VALUE);
	}

	void Presence(const AstNode &node, Place place) {
		const AstNode &operand = node.Child(0);
		if (operand.Is(NodeCode::COLUMN) && compiler.ValueTestOf(node)) {
			for (auto &child : operand.children) {
				Walk(*child, Place::VALUE);
			}
		} else if (operand.Is(NodeCode::COLUMN) && decided.member_presence.count(&node)) {
			return;  // an existence test over the member's own rows
		} else if (place != Place::TOP_FILTER || decided.presence.as_exists.count(&node)) {
			Scoped(operand, [&] { Walk(operand, Place::VALUE); });
		} else {
			Walk(operand, Place::VALUE);
		}
	}

	// Whether a comparison is written otherwise than by its operands (CompileBinary).
	bool WrittenWhole(const AstNode &node, Place place) {
		if (place == Place::TOP_FILTER && compiler.ExistenceTestOf(node)) {
			return true;  // written by a compiler of its own
		}
		if (decided.member_presence.count(&node)) {
			return true;
		}
		// An equality the bindings write whole (CompileIndexedMemberEquality), or one presence_tests joins,
		// reads its member's join.
		auto &writes = compiler.shared_.local_writes;
		auto own_write = decided.own_scope ? writes.find(decided.own_scope) : writes.end();
		bool binds = decided.consumed.count(&node) || own_value_calls.count(&node) ||
		             (place == Place::TOP_FILTER && decided.presence.joined_equalities.count(&node)) ||
		             (own_write != writes.end() && own_write->second.indexed_members.count(&node));
		if (compiler.ValueTestOf(node) && !binds) {
			ValueTest(node.Child(0), node.Child(1));
			return true;
		}
		return false;
	}

	// Whether the writing writes `aggregate` as a sub-query over the query's rows of its own compile, as decided
	// for it (ApartAggregateOf), and `keys`: the keys it is correlated on, which this compile writes again at the
	// aggregate. `arguments_here`: its arguments and filters are written here first as well. A compile with no
	// query of its own refuses it where it writes it; one over other keys that is isolated over rows of its own
	// is written in those rows.
	bool WrittenApart(const AstNode &aggregate, std::vector<const AstNode *> &keys, bool &arguments_here) {
		if (!compiler.root_) {
			return false;
		}
		std::optional<ApartAggregate> apart = compiler.ApartAggregateOf(aggregate);
		if (!apart) {
			return false;
		}
		bool other_keys = apart->road == ApartAggregate::Road::OTHER_KEYS;
		if (other_keys && ScalarIsolated(aggregate) && compiler.WritesScalarRows(aggregate)) {
			return false;
		}
		keys = apart->keys;
		arguments_here = other_keys;
		return true;
	}

	bool ScalarIsolated(const AstNode &aggregate) {
		return compiler.shared_.scalar_aggregates.count(&aggregate) > 0;
	}

	// A scalar aggregate over rows of its own, as WriteAggregate writes it: its filters, then its argument; the
	// members its reads join first join those rows (each read there of the same member shares the join).
	void ScalarRows(const AstNode &aggregate) {
		own_rows = &aggregate;
		own_rows_members.clear();
		for (auto &child : aggregate.children) {
			if (child->Is(NodeCode::FILTERS)) {
				for (auto &cond : child->children) {
					Walk(*cond, Place::FILTER);
				}
			}
		}
		for (auto &child : aggregate.children) {
			if (!child->Is(NodeCode::FILTERS) && !child->Is(NodeCode::GROUPING)) {
				Walk(*child, Place::VALUE);
			}
		}
		own_rows = nullptr;
	}

	void Walk(const AstNode &node, Place place) {
		if (node.Is(NodeCode::QUERY) || node.Is(NodeCode::SET_OPERATION)) {
			return;  // its own compile decides
		}
		if (compiler.LocalScopeAt(node)) {
			// Written by a compiler of its own; the conditions beside it are written here.
			auto write = compiler.shared_.local_writes.find(&node);
			if (write != compiler.shared_.local_writes.end() && !write->second.beside.empty()) {
				ScopedConjuncts(write->second.beside);
			}
			return;
		}
		switch (node.code) {
		case NodeCode::COLUMN:
			Read(node);
			return;
		case NodeCode::FUNCTION_CALL:
			if (node.name == "NOT" && node.ChildCount() == 1) {
				ScopedConjunction(node.Child(0));
				return;
			}
			if (IsAggregateCall(node)) {
				if (compiler.OtherTotalOfGroupConditions(node)) {
					return;  // written at the query over rows of its own: its reads join none of these rows
				}
				for (auto *call : compiler.OwnValueCalls(node, &vars)) {
					own_value_calls.insert(call);
				}
				// Written apart, its compile decides its own parts; the keys it is correlated on are written
				// here again, at it.
				std::vector<const AstNode *> keys;
				bool arguments_here = false;
				if (open.empty() && !own_rows && WrittenApart(node, keys, arguments_here)) {
					for (size_t i = 0; arguments_here && i < node.ChildCount(); i++) {
						Walk(node.Child(i), Place::VALUE);
					}
					const AstNode *outer = rewrite;
					rewrite = &node;
					for (auto *key : keys) {
						Walk(*key, Place::VALUE);
					}
					rewrite = outer;
					return;
				}
				if (open.empty() && !own_rows && compiler.WritesScalarRows(node)) {
					ScalarRows(node);
					return;
				}
				// Over the rows it stands in, as WriteAggregate writes it: its filters, then the rest.
				for (auto *part : plan::AggregatePartsAsWritten(node)) {
					Walk(*part, Place::VALUE);
				}
				return;
			}
			break;
		case NodeCode::CONJUNCTION:
		case NodeCode::DISJUNCTION:
			if (node.ChildCount() == 2) {
				Connective(node);
			}
			return;  // refused where it is written otherwise
		case NodeCode::ALIAS:
			if (node.ChildCount() == 1) {
				Walk(node.Child(0), place);
			}
			return;
		case NodeCode::PRESENCE:
			if (node.ChildCount() == 1) {
				Presence(node, place);
			}
			return;
		case NodeCode::BINARY:
			if (node.ChildCount() != 2 || WrittenWhole(node, place)) {
				return;
			}
			break;
		default:
			break;
		}
		for (auto &child : node.children) {
			Walk(*child, Place::VALUE);
		}
	}
};

void QueryCompiler::DecideMemberJoins(const std::vector<const AstNode *> &parts, bool top_filters,
                                      const PlannedVars &vars, bool append, const AstNode *in_place) {
	if (!append) {
		decided_.member_joins.clear();
		decided_.row_members.clear();
		decided_.member_scopes.clear();
		decided_.own_member_conjuncts.clear();
		decided_.row_member_parts.clear();
	}
	const CatalogSnapshot &catalog = shared_.catalog;
	// The owners of the reads: the variables as planned, an enclosing query's as registered, or a concept
	// variable the parts name that the writing registers at its first mention.
	plan::MemberOwnerOf planned = MemberOwners(&vars);
	std::map<std::string, const AstNode *> named;
	std::function<void(const AstNode &)> collect = [&](const AstNode &node) {
		if (node.Is(NodeCode::QUERY) || node.Is(NodeCode::SET_OPERATION)) {
			return;
		}
		if (node.Is(NodeCode::VARIABLE) && !node.name.empty() && catalog.FindConcept(node.value)) {
			named.emplace(node.name, &node);
		}
		for (auto &child : node.children) {
			collect(*child);
		}
	};
	for (auto *part : parts) {
		collect(*part);
	}
	plan::MemberOwnerOf owner_of = [&](const std::string &alias) {
		plan::MemberOwner owner = planned(alias);
		auto found = owner.concept_name ? named.end() : named.find(alias);
		if (found != named.end() && !Deferred(alias)) {
			owner.concept_name = &found->second->value;
		}
		return owner;
	};
	MemberJoinWalk walk {*this, decided_, catalog, owner_of, vars, {}, {}, nullptr, {}, nullptr, nullptr};
	for (auto *part : parts) {
		// A copy of the aggregate over rows of its own, written before it.
		walk.part = part;
		walk.rewrite = part == in_place ? nullptr : AggregateCopyAt(*part);
		walk.Walk(*part, top_filters ? Place::TOP_FILTER : Place::VALUE);
		walk.rewrite = nullptr;
	}
	walk.Rewrites();
}

void QueryCompiler::DecideMemberPlaces() {
	decided_.member_places.clear();
	decided_.nested_members.clear();
	std::map<plan::MemberJoin, size_t> first;  // the rank of the variable each join comes just before
	// The reads under `node` of the joins of the query's rows that are no optional variable's own: those where
	// it stands, and those of a value variable's value written again at it.
	std::function<void(const AstNode &, const AstNode *, size_t)> reads = [&](const AstNode &node,
	                                                                           const AstNode *rewrite, size_t into) {
		if (node.Is(NodeCode::QUERY) || node.Is(NodeCode::SET_OPERATION)) {
			return;
		}
		auto landing = node.Is(NodeCode::COLUMN) ? decided_.member_joins.find(MemberReadAt {&node, rewrite})
		                                         : decided_.member_joins.end();
		plan::MemberJoin key {node.value, node.name, node.children.empty() ? nullptr : &node, node.own_join};
		if (landing != decided_.member_joins.end() && !landing->second.scope && !landing->second.own_rows &&
		    landing->second.optional) {
			decided_.nested_members.insert(key);  // written inside its variable's join, which comes before
		} else if (landing != decided_.member_joins.end() && !landing->second.scope && !landing->second.own_rows) {
			auto part = decided_.row_member_parts.find(key);
			auto registered = part == decided_.row_member_parts.end()
			                      ? decided_.registered_before.end()
			                      : decided_.registered_before.find(part->second);
			// A join written before the variable is registered stands before its join already.
			bool joined_after = registered == decided_.registered_before.end() || into < registered->second;
			auto known = first.find(key);
			if (joined_after && (known == first.end() || into < known->second)) {
				first[key] = into;
			}
		}
		auto bound = node.Is(NodeCode::VARIABLE) ? decided_.bound_values.find(node.name) : decided_.bound_values.end();
		if (bound != decided_.bound_values.end() && bound->second.kind == plan::BoundValue::Kind::VALUE &&
		    bound->second.at && !rewrite) {
			reads(*bound->second.at, bound->second.at, into);
		}
		for (auto &child : node.children) {
			reads(*child, rewrite, into);
		}
	};
	auto written = [&](const std::vector<const AstNode *> &parts, const std::optional<std::string> &into) {
		for (size_t i = 0; into && i < parts.size(); i++) {
			reads(*parts[i], nullptr, RankOf(*into));
		}
	};
	for (auto &condition : decided_.condition_joins) {
		written({condition.first}, condition.second);
	}
	using For = plan::WrittenCondition::For;
	for (auto &condition : decided_.written_joins) {
		const plan::WrittenCondition &what = condition.first;
		std::vector<const AstNode *> parts;
		if (what.kind == For::BINDING_PRESENCE) {
			for (auto &binding : decided_.bindings) {
				if (binding.variable == what.node && binding.value) {
					parts.push_back(binding.value);
				}
			}
		} else if (what.node) {
			parts.push_back(what.node);
		}
		written(parts, condition.second);
	}
	for (auto &place : first) {
		decided_.member_places[place.first] = decided_.registration.at(place.second);
	}
}

std::string QueryCompiler::PrintMemberPlaces() const {
	std::string out;
	for (auto &place : decided_.member_places) {
		const plan::MemberJoin &join = place.first;
		out += "member " + join.alias + "." + join.member + (join.indexed ? " " + DumpTree(*join.indexed) : "") +
		       " joined before " + place.second + "\n";
	}
	for (auto &join : decided_.nested_members) {
		out += "member " + join.alias + "." + join.member + (join.indexed ? " " + DumpTree(*join.indexed) : "") +
		       " joined inside " + join.alias + "\n";
	}
	return out;
}

std::set<size_t> QueryCompiler::NestedMemberItems() const {
	std::set<size_t> out;
	// As the rows layout plans them where it does (the same joins, checked against the decision).
	std::set<plan::MemberJoin> planned;
	for (size_t i = 0; rows_layout_ && i < rows_layout_->items.size(); i++) {
		const plan::RowsItem &item = rows_layout_->items[i];
		if (item.kind == plan::RowsItem::Kind::MEMBER && item.join == plan::RowsItem::Join::NESTED) {
			planned.insert(item.member);
		}
	}
	for (auto &join : rows_layout_ ? planned : decided_.nested_members) {
		auto written = member_items_.find(join);
		if (written != member_items_.end() && items_[written->second].optional) {
			out.insert(written->second);
		}
	}
	return out;
}

std::string QueryCompiler::MemberPlace(const MemberLanding &landing, const plan::MemberJoin &key) const {
	auto found = landing.scope || landing.own_rows || landing.optional ? decided_.member_places.end()
	                                                                   : decided_.member_places.find(key);
	return found == decided_.member_places.end() ? std::string() : found->second;
}

std::vector<const AstNode *> QueryCompiler::BindingValues() const {
	std::vector<const AstNode *> out;
	for (auto &binding : decided_.bindings) {
		if (binding.kind == plan::PrimitiveBindingKind::EQUALITY && binding.value) {
			out.push_back(binding.value);
		}
	}
	return out;
}

std::vector<const AstNode *> QueryCompiler::BindingWrites() const {
	std::vector<const AstNode *> out;
	for (auto &binding : decided_.bindings) {
		const AstNode *written = binding.kind == plan::PrimitiveBindingKind::EQUALITY        ? binding.value
		                         : binding.kind == plan::PrimitiveBindingKind::INDEXED_MEMBER ? binding.conjunct
		                                                                                      : nullptr;
		if (written && std::find(out.begin(), out.end(), written) == out.end()) {
			out.push_back(written);
		}
	}
	return out;
}

const MemberLanding &QueryCompiler::MemberLandingOf(const AstNode &column, const AstNode *rewrite) const {
	auto found = decided_.member_joins.find(MemberReadAt {&column, rewrite});
	if (found == decided_.member_joins.end()) {
		Fail(column, "internal error: the member \"" + column.value + "." + column.name +
		                 "\" is read where its query's plan did not place its join");
	}
	return found->second;
}

std::map<plan::MemberJoin, size_t> &QueryCompiler::MemberJoinsAt(const MemberLanding &landing,
                                                                  const plan::MemberJoin &key, const AstNode &column) {
	// The query's rows, or the own rows of the scalar aggregate being written: a read of the query's rows there
	// shares a join written before it, which those rows hold.
	// The read that writes the join finds none written yet, every other read finds it.
	const AstNode *own_rows = writer_joined_scalar_rows_ ? writer_joined_scalar_rows_->aggregate : nullptr;
	std::string problem;
	std::map<plan::MemberJoin, size_t> *joins = nullptr;
	if (landing.own_rows ? landing.own_rows != own_rows : own_rows && landing.writes) {
		problem = "is read away from the rows its query's plan joined it to";
	} else {
		joins = landing.own_rows ? &writer_joined_scalar_rows_->members : &member_items_;
		if (landing.writes == (joins->count(key) > 0)) {
			problem = landing.writes ? (landing.own_rows ? "is joined twice in a scalar aggregate's own rows"
			                                             : "is joined twice in the query's rows")
			                         : "is read before the read that joins it";
		}
	}
	if (!problem.empty()) {
		Fail(column, "internal error: the member \"" + column.value + "." + column.name + "\" " + problem);
	}
	return *joins;
}

bool JoinsRowsInScope(const std::map<MemberReadAt, MemberLanding> &member_joins, const AstNode &scope) {
	for (auto &landing : member_joins) {
		if (landing.second.scope == &scope && landing.second.writes) {
			return true;
		}
	}
	return false;
}

LocalScope *QueryCompiler::LandingScope(const MemberLanding &landing, const AstNode &column) {
	if (!landing.scope && local_scopes_.empty()) {
		return nullptr;
	}
	for (auto scope = local_scopes_.rbegin(); landing.scope && scope != local_scopes_.rend(); ++scope) {
		if (scope->node == landing.scope && landing.enclosing == (scope != local_scopes_.rbegin())) {
			return &*scope;
		}
	}
	Fail(column, "internal error: the member \"" + column.value + "." + column.name +
	                 "\" is read away from the place its query's plan gave its join");
}

std::string QueryCompiler::ScopedMemberValue(LocalScope &scope, const MemberLanding &landing, const plan::MemberJoin &key,
                                             const AstNode &column, const std::function<std::string()> &write) {
	auto seen = scope.members.find(key);
	if (landing.writes == (seen != scope.members.end())) {
		Fail(column, "internal error: the member \"" + column.value + "." + column.name + "\" is " +
		                 (landing.writes ? "joined twice in one local scope" : "read before the read that joins it"));
	}
	return landing.writes ? scope.members[key] = write() : seen->second;
}

std::string QueryCompiler::PrintMemberJoinsOf(const AstNode &root) {
	EagerGroupsOf(root);
	if (!root.Is(NodeCode::QUERY)) {
		return std::string();
	}
	return PrintMemberLandings(root);
}

std::string QueryCompiler::PrintMemberLandings(const AstNode &root) const {
	// The scopes written as an EXISTS over rows of their own, numbered in the order the writing opens them
	// (a read of a join an enclosing scope made names that scope, which joins it).
	std::map<const AstNode *, size_t> number;
	for (auto *scope : decided_.member_scopes) {
		if (JoinsRowsInScope(decided_.member_joins, *scope) && !number.count(scope)) {
			number.emplace(scope, number.size() + 1);
		}
	}
	std::string out;
	for (auto *scope : decided_.member_scopes) {
		auto found = number.find(scope);
		if (found != number.end() && out.find("scope " + std::to_string(found->second) + " ") == std::string::npos) {
			out += "scope " + std::to_string(found->second) + " " + DumpTree(*scope) + "\n";
		}
	}
	auto landing_text = [&](const AstNode &node, const MemberLanding &at) {
		std::string out = "member " + node.value + "." + node.name + (node.children.empty() ? "" : " " + DumpTree(node));
		std::string joins = at.writes ? " joins" : " reads the join of";
		if (at.own_rows) {
			return out + joins + " the own rows of " + DumpTree(*at.own_rows) + (at.optional ? " optionally\n" : "\n");
		}
		if (!at.scope) {
			return out + joins + " the outer rows" + (at.optional ? " optionally\n" : "\n");
		}
		std::string scope = "scope " + std::to_string(number.at(at.scope));
		return out + (at.writes ? " joins in " + scope + "\n" : " reads the join of " + scope + "\n");
	};
	std::function<void(const AstNode &)> print = [&](const AstNode &node) {
		if (const AstNode *copy = AggregateCopyAt(node)) {
			out += "copy " + DumpTree(*copy) +
			       (copy == &node ? " writes the aggregate before it\n"
			                      : " writes it in its value " + DumpTree(node) + "\n");
		}
		if (decided_.own_member_conjuncts.count(&node)) {
			out += "conjunct " + DumpTree(node) + " joins a member of its own\n";
		}
		auto landing = decided_.member_joins.find(MemberReadAt {&node, nullptr});
		if (landing != decided_.member_joins.end()) {
			out += landing_text(node, landing->second);
		}
		// A part written again at this node: its reads, in the order they stand in the query.
		std::vector<std::pair<const AstNode *, const MemberLanding *>> again;
		for (auto &read : decided_.member_joins) {
			if (read.first.rewrite == &node) {
				again.emplace_back(read.first.column, &read.second);
			}
		}
		std::function<void(const AstNode &)> in_order = [&](const AstNode &value) {
			for (auto &read : again) {
				if (read.first == &value) {
					out += "again at " + DumpTree(node) + ": " + landing_text(value, *read.second);
				}
			}
			for (auto &child : value.children) {
				in_order(*child);
			}
		};
		if (!again.empty()) {
			in_order(root);
		}
		for (auto &child : node.children) {
			print(*child);
		}
	};
	print(root);
	return out;
}

} // namespace compile

namespace plan {

std::string PrintMemberJoins(const AstNode &root, const CatalogSnapshot &catalog, const CompileOptions &options) {
	std::optional<TreePlan> plan;
	AstNodePtr tree = CompiledTree(root, catalog, options, plan);
	const BoundPlan &bound = plan->Bound();
	compile::Shared shared(catalog, options, bound);
	for (auto &record : IsolateScalarAggregates(bound, options)) {
		shared.scalar_aggregates[record.aggregate] = record;
	}
	compile::QueryCompiler compiler(shared, nullptr, 0);
	return compiler.PrintMemberJoinsOf(*tree);
}

namespace {

enum class RowsKept { AGGREGATE_JOINS, LOCAL_JOINS, LOCAL_BRIDGES };

// What the compile of `root` keeps for the rows of their own it writes (Shared::aggregate_rows_joins,
// Shared::local_rows), as `kept` picks it, in the order of the tree.
std::string PrintRowsKept(const AstNode &root, const CatalogSnapshot &catalog, const CompileOptions &options,
                          RowsKept kept) {
	std::string out;
	CompileWatch watch;
	watch.keep = [kept](compile::Shared &shared) {
		shared.keep_aggregate_rows_joins = kept == RowsKept::AGGREGATE_JOINS;
		shared.keep_local_rows = !shared.keep_aggregate_rows_joins;
	};
	watch.written = [&](const compile::Shared &shared, const AstNode &statement) {
		std::function<void(const AstNode &)> walk = [&](const AstNode &node) {
			auto aggregate = shared.aggregate_rows_joins.find(&node);
			auto local = shared.local_rows.find(&node);
			if (aggregate != shared.aggregate_rows_joins.end()) {
				out += "rows of " + DumpTree(node) + "\n" + aggregate->second;
			} else if (local != shared.local_rows.end()) {
				out += "rows of " + DumpTree(node) + "\n" +
				       (kept == RowsKept::LOCAL_JOINS ? local->second.member_joins : local->second.bridges);
			}
			for (auto &child : node.children) {
				walk(*child);
			}
		};
		walk(statement);
	};
	PrintCompiled(root, catalog, options, std::move(watch));
	return out;
}

} // namespace

std::string PrintAggregateRowsMemberJoins(const AstNode &root, const CatalogSnapshot &catalog,
                                          const CompileOptions &options) {
	return PrintRowsKept(root, catalog, options, RowsKept::AGGREGATE_JOINS);
}

std::string PrintLocalRowsMemberJoins(const AstNode &root, const CatalogSnapshot &catalog,
                                      const CompileOptions &options) {
	return PrintRowsKept(root, catalog, options, RowsKept::LOCAL_JOINS);
}

std::string PrintLocalRowsBridges(const AstNode &root, const CatalogSnapshot &catalog, const CompileOptions &options) {
	return PrintRowsKept(root, catalog, options, RowsKept::LOCAL_BRIDGES);
}

} // namespace plan
} // namespace sovra
