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

void QueryCompiler::DecideMemberJoins(const std::vector<const AstNode *> &parts, bool top_filters,
                                      const PlannedVars &vars, bool append, const AstNode *in_place) {
	compile::DecideMemberJoins(AggregatesScope(), shared_.local_writes, MemberOwners(&vars), parts, top_filters, vars,
	                           append, in_place, decided_);
}

void QueryCompiler::DecideMemberPlaces() {
	compile::DecideMemberPlaces(decided_);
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
	return compile::BindingValues(decided_);
}

std::vector<const AstNode *> QueryCompiler::BindingWrites() const {
	return compile::BindingWrites(decided_);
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

std::string PrintMemberLandings(const AstNode &root, const plan::ScopeDecision &decided) {
	// The scopes written as an EXISTS over rows of their own, numbered in the order the writing opens them
	// (a read of a join an enclosing scope made names that scope, which joins it).
	std::map<const AstNode *, size_t> number;
	for (auto *scope : decided.member_scopes) {
		if (JoinsRowsInScope(decided.member_joins, *scope) && !number.count(scope)) {
			number.emplace(scope, number.size() + 1);
		}
	}
	std::string out;
	for (auto *scope : decided.member_scopes) {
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
		auto copied = decided.aggregate_copies.find(&node);
		if (const AstNode *copy = copied == decided.aggregate_copies.end() ? nullptr : copied->second) {
			out += "copy " + DumpTree(*copy) +
			       (copy == &node ? " writes the aggregate before it\n"
			                      : " writes it in its value " + DumpTree(node) + "\n");
		}
		if (decided.own_member_conjuncts.count(&node)) {
			out += "conjunct " + DumpTree(node) + " joins a member of its own\n";
		}
		auto landing = decided.member_joins.find(MemberReadAt {&node, nullptr});
		if (landing != decided.member_joins.end()) {
			out += landing_text(node, landing->second);
		}
		// A part written again at this node: its reads, in the order they stand in the query.
		std::vector<std::pair<const AstNode *, const MemberLanding *>> again;
		for (auto &read : decided.member_joins) {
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

std::string QueryCompiler::PrintMemberLandings(const AstNode &root) const {
	return compile::PrintMemberLandings(root, decided_);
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
