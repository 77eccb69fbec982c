// What a query's disjunctions and member comparisons mean, decided before any of its sources is registered:
// a Boolean OR or a value's default, "not (m == r)" over a multi-valued member, and the tests of a member kept
// as values in a table of their own (see ExpressionMeanings).
#include "compile_context.hpp"
#include "scope_decision.hpp"

#include <functional>
#include <memory>

namespace sovra {
namespace compile {

namespace {

using Disjunction = ExpressionMeanings::Disjunction;

bool IsComparison(const std::string &op) {
	return op == "=" || op == "==" || op == "!=" || op == "<>" || op == "<" || op == ">" || op == "<=" || op == ">=";
}

// Whether a node is a condition by its shape alone, wherever it stands.
bool IsBooleanShaped(const AstNode &node) {
	switch (node.code) {
	case NodeCode::BINARY:
		return IsComparison(node.name) || node.name == "in" || node.name == "not in";
	case NodeCode::CONJUNCTION:
	case NodeCode::PRESENCE:
	case NodeCode::RELATIONSHIP_CALL:
	case NodeCode::WEIGHTED_CALL:
		return true;
	case NodeCode::DISJUNCTION:
		return node.ChildCount() == 2 && IsBooleanShaped(node.Child(0)) && IsBooleanShaped(node.Child(1));
	case NodeCode::FUNCTION_CALL:
		return node.name == "NOT";
	case NodeCode::CONSTANT:
		return node.name.empty() && (node.value == "True" || node.value == "False");
	default:
		return false;
	}
}

const char *DisjunctionName(Disjunction meaning) {
	switch (meaning) {
	case Disjunction::OR:
		return "or";
	case Disjunction::DEFAULT:
		return "default";
	case Disjunction::NO_VALUE_EQUALS:
		return "no value equals";
	case Disjunction::HAS_VALUE:
		return "has value";
	}
	return "?";
}

} // namespace

std::shared_ptr<const ExpressionMeanings> DecideExpressions(const ScopeContext &scope, const plan::LocalScopes *scopes,
                                                            const AstNode &root, const PlannedVars &vars) {
	auto meanings = std::make_shared<ExpressionMeanings>();
	// The concept variable nodes the query's own expressions name, first named first: what the writing registers
	// as it meets them (a count's argument, a variable compared as a whole) when nothing else gives the alias.
	std::map<std::string, const AstNode *> named;
	std::function<void(const AstNode &)> collect = [&](const AstNode &node) {
		if (&node != &root && (node.Is(NodeCode::QUERY) || node.Is(NodeCode::SET_OPERATION))) {
			return;
		}
		if (node.Is(NodeCode::VARIABLE) && !node.name.empty() && scope.catalog.FindConcept(node.value)) {
			named.emplace(node.name, &node);
		}
		for (auto &child : node.children) {
			collect(*child);
		}
	};
	collect(root);
	// The concept of the variable a member read's owner names, as the writing finds it (FindVarInScope): one
	// of the query's variables as planned, a local scope's, an enclosing query's as registered, or one the
	// expressions name; null for a variable of no concept's rows, or none.
	std::map<std::string, plan::Variable> unbound;
	auto concept_of_node = [&](const AstNode &node) -> const std::string * {
		const plan::Variable *bound = scope.plan.OfSource(node);
		if (!bound) {
			auto found = unbound.find(node.name);
			if (found == unbound.end()) {
				found = unbound.emplace(node.name, plan::SourceOf(node, scope.catalog, scope.cte_names)).first;
			}
			bound = &found->second;
		}
		return KindOf(bound->source) == VarKind::CONCEPT ? &bound->concept_name : nullptr;
	};
	auto concept_of = [&](const std::string &alias) -> const std::string * {
		if (const PlannedVar *var = vars.Find(alias)) {
			return var->kind == VarKind::CONCEPT ? &var->concept_name : nullptr;
		}
		if (scope.Deferred(alias) && scopes && scopes->deferred.count(alias)) {
			if (const AstNode *deferred = scopes->deferred.at(alias)) {
				return concept_of_node(*deferred);
			}
		}
		if (const Var *var = scope.Enclosing(alias)) {
			return var->kind == VarKind::CONCEPT ? &var->concept_name : nullptr;
		}
		auto found = named.find(alias);
		return found == named.end() ? nullptr : concept_of_node(*found->second);
	};
	// The relationship a member read names, kept as values in a table of their own (JV), or null.
	auto value_relationship = [&](const AstNode &column) -> const RelationshipInfo * {
		if (!column.Is(NodeCode::COLUMN) || plan::OwnedByBridge(column)) {
			return nullptr;
		}
		const std::string *concept_name = concept_of(column.value);
		const RelationshipInfo *rel = concept_name ? scope.catalog.FindRelationship(*concept_name, column.name) : nullptr;
		return rel && rel->mapping.kind == MappingKind::JV ? rel : nullptr;
	};
	// [4,|,,[2,!=,,m r][6,NOT,,[8,IS NOT NULL,,m]]] with m a multi-valued member (a relationship of its
	// variable's concept, not a key column of its rows) and r not null.
	auto negated_member_equality = [&](const AstNode &node) {
		const AstNode *differs = plan::NonStrictNegationOperand(node);
		if (!differs || IsNullConstant(differs->Child(1))) {
			return false;
		}
		const AstNode &member = differs->Child(0);
		if (!member.Is(NodeCode::COLUMN) || plan::OwnedByBridge(member)) {
			return false;
		}
		const std::string *concept_name = concept_of(member.value);
		if (!concept_name || scope.catalog.FindProperty(*concept_name, member.name)) {
			return false;
		}
		const RelationshipInfo *rel = scope.catalog.FindRelationship(*concept_name, member.name);
		return rel && rel->mapping.kind != MappingKind::FK;
	};
	// The comparisons of a member with a constant other than equality (o.tags != "a", o.tags > "a") among an
	// aggregate's own filters, which hold for a row of the aggregate when some value of the member passes:
	// the member's values are not the aggregate's rows (OwnFilterComparisons).
	std::set<const AstNode *> own_filter_comparisons = OwnFilterComparisons(root);
	// `condition`: the node stands where a condition is written (a filter, an operand of a conjunction, a
	// negation or a Boolean disjunction); anywhere else it is a value.
	std::function<void(const AstNode &, bool)> decide = [&](const AstNode &node, bool condition) {
		if (&node != &root && (node.Is(NodeCode::QUERY) || node.Is(NodeCode::SET_OPERATION))) {
			return;  // its own compile decides
		}
		bool conditions = false;
		switch (node.code) {
		case NodeCode::FILTERS:
		case NodeCode::CONJUNCTION:
			conditions = true;
			break;
		case NodeCode::ALIAS:
			conditions = condition;
			break;
		case NodeCode::FUNCTION_CALL:
			conditions = node.name == "NOT";
			break;
		case NodeCode::DISJUNCTION: {
			if (node.ChildCount() != 2) {
				break;  // refused where it is written
			}
			Disjunction meaning = condition || (IsBooleanShaped(node.Child(0)) && IsBooleanShaped(node.Child(1)))
			                          ? Disjunction::OR
			                          : Disjunction::DEFAULT;
			const AstNode *differs = meaning == Disjunction::OR ? plan::NonStrictNegationOperand(node) : nullptr;
			if (differs && IsNullConstant(differs->Child(1))) {
				// Written as its presence test alone, [8,IS NOT NULL,,m].
				meanings->disjunctions[&node] = Disjunction::HAS_VALUE;
				decide(node.Child(1).Child(0), true);
				return;
			}
			if (meaning == Disjunction::OR && negated_member_equality(node)) {
				// Written whole: the member's index values and r, as values.
				const AstNode &member = node.Child(0).Child(0);
				meanings->disjunctions[&node] = Disjunction::NO_VALUE_EQUALS;
				if (const RelationshipInfo *values = value_relationship(member)) {
					meanings->value_tests[&node] = values;
				}
				decide(member, false);
				decide(node.Child(0).Child(1), false);
				return;
			}
			meanings->disjunctions[&node] = meaning;
			conditions = meaning != Disjunction::DEFAULT;
			break;
		}
		case NodeCode::BINARY: {
			const std::string &op = node.name;
			bool equality = op == "=" || op == "==";
			if (node.ChildCount() == 2 && (equality || op == "!=" || op == "<>") &&
			    (equality || IsNullConstant(node.Child(1)))) {
				if (const RelationshipInfo *values = value_relationship(node.Child(0))) {
					meanings->value_tests[&node] = values;
				}
			} else if (own_filter_comparisons.count(&node)) {
				if (const RelationshipInfo *values = value_relationship(node.Child(0))) {
					meanings->value_tests[&node] = values;
				}
			}
			break;
		}
		case NodeCode::PRESENCE:
			if (node.ChildCount() == 1) {
				if (const RelationshipInfo *values = value_relationship(node.Child(0))) {
					meanings->value_tests[&node] = values;
				}
			}
			break;
		default:
			break;
		}
		for (auto &child : node.children) {
			decide(*child, conditions);
		}
	};
	decide(root, false);
	return meanings;
}

ExpressionMeanings::Disjunction QueryCompiler::DisjunctionOf(const AstNode &node) const {
	if (decided_.expressions) {
		auto found = decided_.expressions->disjunctions.find(&node);
		if (found != decided_.expressions->disjunctions.end()) {
			return found->second;
		}
	}
	FailText("internal error: a disjunction is written that its query's plan did not decide on");
}

const RelationshipInfo *QueryCompiler::ValueTestOf(const AstNode &node) const {
	return compile::ValueTestOf(decided_, node);
}

std::string PrintMeanings(const ExpressionMeanings &meanings, const AstNode &root) {
	std::string out;
	std::function<void(const AstNode &)> print = [&](const AstNode &node) {
		auto disjunction = meanings.disjunctions.find(&node);
		if (disjunction != meanings.disjunctions.end()) {
			out += std::string(DisjunctionName(disjunction->second)) + " " + DumpTree(node) + "\n";
		}
		auto values = meanings.value_tests.find(&node);
		if (values != meanings.value_tests.end()) {
			out += "value test " + DumpTree(node) + " over " + values->second->mapping.table + "\n";
		}
		for (auto &child : node.children) {
			print(*child);
		}
	};
	print(root);
	return out;
}

std::string QueryCompiler::PrintExpressionMeaningsOf(const AstNode &root) {
	EagerGroupsOf(root);
	if (!root.Is(NodeCode::QUERY) || !decided_.expressions) {
		return std::string();
	}
	return PrintMeanings(*decided_.expressions, root);
}

} // namespace compile
} // namespace sovra
