// The conjuncts a local scope (a negation, an arm of a disjunction) writes, and the presence of a member.
#include "compile_context.hpp"
#include "member_landings.hpp"
#include "outer_joins.hpp"
#include "sql_text.hpp"

#include <algorithm>
#include <optional>
#include <set>

namespace sovra {
namespace compile {

std::string QueryCompiler::WithLocalScope(const AstNode &node, const std::function<std::string()> &compile) {
	// An EXISTS over rows of its own where the plan joins a member's rows in this scope (a read landing here
	// that writes its join, SourcesDecision::member_joins); else the condition as written.
	bool own_rows = JoinsRowsInScope(decided_.member_joins, node);
	std::optional<SubqueryText> own_rows_text;
	if (own_rows) {
		own_rows_text.emplace(shared_);
	}
	local_scopes_.emplace_back();
	local_scopes_.back().node = &node;
	std::string sql;
	try {
		sql = compile();
	} catch (...) {
		local_scopes_.pop_back();
		throw;
	}
	LocalScope scope = std::move(local_scopes_.back());
	local_scopes_.pop_back();
	if (own_rows == scope.from.empty()) {
		FailText(std::string("internal error: a local scope ") +
		         (own_rows ? "its plan joins a member's rows in joined none" : "joined rows its plan did not give it"));
	}
	if (!own_rows) {
		return sql;
	}
	// The test written for the node is a condition among this scope's rows now, no longer its whole text.
	if (last_existence_ && last_existence_->of == &node) {
		last_existence_->of = nullptr;
	}
	ExistenceTest test {SubqueryRows {Join(scope.from, " CROSS JOIN "), std::move(scope.where)}, false, false};
	test.rows.where.push_back(sql);
	return PrintExistenceTest(test);
}

std::string QueryCompiler::ScopedConjunction(const AstNode &operand, Flags &flags) {
	std::vector<const AstNode *> conjuncts;
	CollectConjuncts(operand, conjuncts);
	if (conjuncts.size() < 2 || LocalScopeAt(operand)) {
		return WithLocalScope(operand, [&] { return CompileExpr(operand, Place::FILTER, flags); });
	}
	return ScopedConjuncts(conjuncts, flags);
}

bool QueryCompiler::JoinsLocalMember(const AstNode &conjunct) const {
	return decided_.own_member_conjuncts.count(&conjunct) > 0;
}

std::string QueryCompiler::ScopedConjuncts(const std::vector<const AstNode *> &conjuncts, Flags &flags) {
	if (conjuncts.size() == 1) {
		return WithLocalScope(*conjuncts[0], [&] { return CompileExpr(*conjuncts[0], Place::FILTER, flags); });
	}
	// The conjuncts that read a multi-valued member share one local scope, in which reads of one member
	// across them share its row; each of the others stands alone, written first, in order (the plan decided
	// which, SourcesDecision::own_member_conjuncts).
	std::vector<const AstNode *> member_conjuncts;
	std::vector<std::string> plain;
	for (auto *conjunct : conjuncts) {
		if (JoinsLocalMember(*conjunct)) {
			member_conjuncts.push_back(conjunct);
		}
	}
	for (auto *conjunct : conjuncts) {
		if (std::find(member_conjuncts.begin(), member_conjuncts.end(), conjunct) == member_conjuncts.end()) {
			plain.push_back(WithLocalScope(*conjunct, [&] { return CompileExpr(*conjunct, Place::FILTER, flags); }));
		}
	}
	std::string out;
	if (!member_conjuncts.empty()) {
		out = WithLocalScope(*member_conjuncts[0], [&] {
			std::string joined;
			for (auto *conjunct : member_conjuncts) {
				joined += (joined.empty() ? "" : " AND ") + CompileExpr(*conjunct, Place::FILTER, flags);
			}
			return "(" + joined + ")";
		});
	}
	if (plain.empty()) {
		return out;
	}
	for (auto &sql : plain) {
		out += (out.empty() ? "" : " AND ") + sql;
	}
	return "(" + out + ")";
}

std::string QueryCompiler::MemberPresence(const AstNode &column, Flags &flags) {
	QueryCompiler *owner = nullptr;
	Var *var = FindVarInScope(column.value, &owner);
	const RelationshipInfo *rel =
	    var && var->kind == VarKind::CONCEPT ? shared_.catalog.FindRelationship(var->concept_name, column.name) : nullptr;
	const ConceptInfo *target = rel && rel->mapping.kind == MappingKind::FKT ? shared_.catalog.FindConcept(rel->target) : nullptr;
	if (!rel || (rel->mapping.kind != MappingKind::JT && (!target || target->table.empty()))) {
		Fail(column, "internal error: a presence test planned over a member's own rows reads no such member");
	}
	const MappingText &m = ReadMapping(*var, *rel);
	SubqueryText test(shared_);
	if (m.kind == MappingKind::JT) {
		// A bridge row without a target relates the entity to nothing: it is no fact of the member.
		std::string from = BridgeFrom(*var, *rel, m.table, true);
		std::string key = owner->EndKey(*var, m.source_qualified, flags.unqualified);
		return ExistenceOver(column, m.table, from, [source = m.source_column, target = m.target_column, key](const std::string &q) {
			return sql::Qualified(q, source) + " = " + key + " AND " + sql::Qualified(q, target) + " IS NOT NULL";
		});
	}
	std::string from = TargetRows(*target, rel->target, m.column, target->table);
	std::string key = owner->KeyRef(*var, flags.unqualified);
	return ExistenceOver(column, target->table, from, [column = m.column, key](const std::string &q) {
		return sql::Qualified(q, column) + " = " + key;
	});
}

std::string QueryCompiler::ExistenceOver(const AstNode &of, const std::string &table, const std::string &from,
                                         std::function<std::string(const std::string &qualifier)> condition) {
	std::string sql = "EXISTS (SELECT 1 FROM " + from + " WHERE " + condition(table) + ")";
	last_existence_.reset();
	if (from == sql::Ident(table)) {
		last_existence_ = WrittenExistence {NegatedExistence {table, std::move(condition)}, sql, &of};
	}
	return sql;
}

std::string QueryCompiler::PassedUp(const AstNode &from, const AstNode &to, std::string sql) {
	if (last_existence_ && last_existence_->of == &from) {
		last_existence_->of = &to;
	}
	return sql;
}

std::string QueryCompiler::Negated(const AstNode &negation, const AstNode &operand_node, const std::string &operand) {
	std::string sql = "NOT(" + operand + ")";
	// The operand is the test just written, whole (not one among other conditions, nor inside rows of a
	// scope's own): the node it was written for is the operand's.
	bool whole = last_existence_ && last_existence_->of == &operand_node;
	if (plan::CheckingOuterJoins(shared_.options) && whole != (last_existence_ && last_existence_->sql == operand)) {
		FailText(std::string("internal error: a negation's operand ") +
		         (whole ? "written as the last existence test has another text" :
		                  "has the text of the last existence test, written for another node"));
	}
	if (whole) {
		negations_written_[&negation] = last_existence_->test;
	}
	if (last_existence_) {
		last_existence_->of = nullptr;  // the test is inside the negation's text now
	}
	return sql;
}

} // namespace compile
} // namespace sovra
