// The variables and tables a query's parts name first, planned before each part is written: the
// registrations the writers made at a first mention, decided ahead (MentionsOf, PlanFirstMentions), and
// made just before the part that names them is written (RegisterMentions), which keeps the FROM order.
#include "ast.hpp"
#include "catalog.hpp"
#include "compile_context.hpp"
#include "same_aggregates.hpp"
#include "bound_primitives.hpp"
#include "plan_passes.hpp"
#include "scope_mentions.hpp"
#include "scope_registration.hpp"

#include <algorithm>
#include <functional>
#include <map>

namespace sovra {
namespace compile {

// Connects one query's compile to the free functions that plan its variables and joins, then
// carries out and checks what they planned. Most planning methods pass views of the compile, such
// as its scope or registration, together with decided_; two of them also hand the joins they get
// back to RecordWrittenJoins. RegisterMentions makes the registrations, and CheckPlannedRank holds
// a registration to the order in decided_.registration.
void QueryCompiler::MentionsOf(const AstNode &written, bool variables,
                                const std::function<bool(const std::string &)> &known,
                                std::vector<const AstNode *> &out,
                                const std::function<bool(const AstNode &)> *into) const {
	compile::WalkMentions(Scope(), decided_, OwnRows(), written, variables, known, out, into, false);
}

OwnRowsOf QueryCompiler::OwnRows() const {
	OwnRowsOf rows;
	rows.aggregate = own_rows_of_;
	// Parts are worked out only for a compile that writes the rows of one aggregate; otherwise the
	// aggregate stays null and the parts keep their default.
	if (own_rows_of_) {
		rows.parts = compile::OwnRowsParts(*own_rows_of_, decided_);
	}
	return rows;
}

void QueryCompiler::RegisterMentions(const std::vector<const AstNode *> &mentions, const std::string *unqualified) {
	// As MentionsOf planned them: the rows of one aggregate register what the query around them holds anew.
	QueryCompiler *enclosing = QueryEnclosingCompile();
	// An alias the enclosing compile has in scope counts as held too, so it is not registered a
	// second time here. The owner is not needed, hence the null.
	auto held = [&](const std::string &alias) {
		return FindVar(alias) || (enclosing && enclosing->FindVarInScope(alias, nullptr));
	};
	// Held is asked afresh for each mention, so a repeated alias, or one that an earlier
	// registration brought in, is passed over. A COLUMN node carries the alias in its value, other
	// nodes in their name.
	for (auto *node : mentions) {
		if (node->Is(NodeCode::COLUMN)) {
			if (!held(node->value)) {
				RegisterTableOwner(node->value);
			}
		} else if (!held(node->name)) {
			Var &var = RegisterVariable(*node);
			if (var.path_node) {
				CompilePathChild(var, *var.path_node, unqualified);
			}
		}
	}
}

void QueryCompiler::PlanBindingRegistrations(const AstNode *filters, std::vector<std::string> &out) const {
	compile::PlanBindingRegistrations(decided_, filters, out);
}

void QueryCompiler::PlanWrittenMentions(const AstNode &part, const PlannedVars &vars, std::vector<std::string> &out) {
	compile::PlanWrittenMentions(Registration(), decided_, part, vars, out);
}

bool QueryCompiler::WritesScalarRows(const AstNode &aggregate) {
	return compile::WritesScalarRows(Groups(), decided_, aggregate);
}

void QueryCompiler::PlanExistenceOrder(const AstNode &count, const std::vector<const AstNode *> &sources,
                                       const PlannedVars &vars) {
	PlannedWrittenJoins written;
	// The joins are gathered in a local record and recorded after planning returns, so planning
	// that throws records none.
	compile::PlanExistenceOrder(Registration(), count, sources, vars, decided_, written);
	RecordWrittenJoins(written);
}

void QueryCompiler::PlanConditionJoins(const std::vector<const AstNode *> &conjuncts, const PlannedVars &vars,
                                       const AstNode *count) {
	PlannedWrittenJoins written;
	compile::PlanConditionJoins(Registration(), conjuncts, vars, count, decided_, written);
	RecordWrittenJoins(written);
}

void QueryCompiler::CheckPlannedRank(const AstNode &node, const std::string &alias) const {
	if (!decided_.registration_planned) {
		return;
	}
	const std::vector<std::string> &planned = decided_.registration;
	auto found = std::find(planned.begin(), planned.end(), alias);
	if (found == planned.end()) {
		Fail(node, "internal error: \"" + alias + "\" is registered, which the planned order does not hold");
	}
	// The alias must not yet be in var_order_ when this runs, since its size is taken as the next
	// position. With the planned order "o c p", registering c passes while only o is held (1 ==
	// 1); with nothing held it fails as variable 1, planned as variable 2.
	if (static_cast<size_t>(found - planned.begin()) != var_order_.size()) {
		Fail(node, "internal error: \"" + alias + "\" is registered as variable " +
		               std::to_string(var_order_.size() + 1) + ", planned as variable " +
		               std::to_string(found - planned.begin() + 1));
	}
}

size_t QueryCompiler::RankOf(const std::string &alias) const {
	return PlannedRank(decided_, alias);
}

size_t QueryCompiler::RankInScope(const std::string &alias) {
	QueryCompiler *owner = nullptr;
	if (!FindVarInScope(alias, &owner)) {
		FailText("internal error: \"" + alias + "\" is no variable in scope");
	}
	// A rank is a position in the order of the compile that owns the variable, so it is read from
	// the owner's decisions and not from this compile's.
	return owner->RankOf(alias);
}

std::string QueryCompiler::PrintRegistrationOrderOf(const AstNode &root) {
	EagerGroupsOf(root);
	std::string out = "order";
	for (auto &alias : decided_.registration) {
		out += " " + alias;
	}
	out += "\n";
	for (auto *conjunct : plan::FilterConjuncts(root)) {
		auto planned = decided_.condition_joins.find(conjunct);
		// A conjunct without an entry in condition_joins prints nothing; an entry with an alias
		// prints the join that holds it, and an empty one prints "where".
		if (planned != decided_.condition_joins.end()) {
			out += (planned->second ? "join " + *planned->second + " holds " : std::string("where ")) +
			       DumpTree(*conjunct) + "\n";
		}
	}
	for (auto &written : decided_.written_joins) {
		out += plan::PrintWrittenJoin(written.first, written.second) + "\n";
	}
	return out;
}

} // namespace compile
} // namespace sovra
