// The decisions on a query's scope after its first mentions (scope_mentions.hpp): the types of the key fields
// compared with a text, and the form of each comparison and membership test; the decisions at the filters in
// their order, and their printer.
#include "scope_mentions.hpp"

#include "apart_aggregates.hpp"
#include "ast.hpp"
#include "bound_primitives.hpp"
#include "catalog.hpp"
#include "plan_passes.hpp"
#include "sql_text.hpp"

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace sovra {
namespace compile {

// Chooses the form in which each two-operand comparison and membership test of a query is written,
// such as a plain operator, a null test, a join or a field-by-field match of a composite key.
// DecideAtFilters runs the passes in order over one shared ScopeDecision, and DecideComparisons
// reads the joins and presence tests already recorded there, so it comes near the end.
// CompositeKeyParts guards both the reading of key field types and the choice of the key form,
// which keeps the two in step. The read owners are decided last, and PrintAtFilters prints the
// outcome.
std::vector<std::string> CompositeKeyParts(const std::string &text, size_t count) {
	// Starting with one part means that empty fields count: 'a__b' gives three parts, the middle
	// one empty.
	std::vector<std::string> parts(1);
	for (size_t i = 0; i < text.size(); i++) {
		if (text[i] == '\\') {
			if (i + 1 == text.size()) {
				return {};
			}
			// An escaped character is taken literally, so 'a\_b_c' splits into 'a_b' and 'c' and
			// fits a key of two fields.
			parts.back() += text[++i];
		} else if (text[i] == '_') {
			parts.emplace_back();
		} else {
			parts.back() += text[i];
		}
	}
	// An empty result means the text doesn't fit. It can't be mistaken for a split, because the
	// callers ask for two fields or more.
	return parts.size() == count ? parts : std::vector<std::string> {};
}

std::vector<std::pair<std::string, std::string>> PlannedBranches(const ScopeContext &context, const PlannedVar &var) {
	// The rows as registration reads them (SetupConceptVar): as the key joins found them, else the concept's
	// tables (a walk's rows and those a common table expression derives are none of them).
	const plan::VariableRows *given = context.key_joins ? context.key_joins->RowsOf(var.alias) : nullptr;
	// Rows found by the key joins take precedence, even for a walk or a name that is also a common
	// table expression.
	if (given) {
		return given->branches;
	}
	if (var.walk || context.cte_names.count(var.concept_name)) {
		// With no branches, CompositeKeyOf has nothing further to check and a key pair can match
		// on the concept's name alone.
		return {};
	}
	return plan::ConceptBranches(context.catalog, context.options, context.cte_names, var.concept_name);
}

const ConceptInfo *CompositeKeyOf(const ScopeContext &context, const PlannedVar &var) {
	const ConceptInfo *info = var.info;
	const plan::VariableRows *given = context.key_joins ? context.key_joins->RowsOf(var.alias) : nullptr;
	// The mark on the rows found by the key joins replaces the catalog's answer, as those are the
	// rows that will be read.
	bool synthetic = given ? given->synthetic : context.catalog.IsSynthetic(var.concept_name);
	if (var.kind != VarKind::CONCEPT || !info || var.removal || synthetic || var.identity.size() < 2 ||
	    IdentityField(var.identity, var.key) || context.catalog.FindView(var.concept_name)) {
		return nullptr;
	}
	for (auto &branch : PlannedBranches(context, var)) {
		const ConceptInfo *other = context.catalog.FindConcept(branch.first);
		// The vectors must match in order as well as content: a branch keyed by (b, a) rules out a
		// variable identified by (a, b).
		if (!other || other->key_columns != var.identity) {
			return nullptr;
		}
	}
	return info;
}

void ReadIdentityTypes(const ScopeContext &context, const std::vector<const AstNode *> &conjuncts,
                       const CallEndOf &own_end, plan::ScopeDecision &decided) {
	// The callback may be unset. The key form is refused under the same condition below, so it is
	// never chosen without a way to read the types.
	if (!context.options.column_type) {
		return;
	}
	const CatalogSnapshot &catalog = context.catalog;
	for (auto *conjunct : conjuncts) {
		const AstNode &node = *conjunct;
		if (!node.Is(NodeCode::BINARY) || (node.name != "=" && node.name != "==") || node.ChildCount() != 2) {
			continue;
		}
		// Both orders are tried, so a text written to the left of the key is handled too.
		for (size_t side = 0; side < 2; side++) {
			const AstNode &column = node.Child(side);
			const AstNode &constant = node.Child(1 - side);
			if (!column.Is(NodeCode::COLUMN) || !column.children.empty() || plan::OwnedByBridge(column) ||
			    !constant.Is(NodeCode::CONSTANT) || !constant.name.empty()) {
				continue;
			}
			// Only a variable of this query, still present and reading real rows, has fields whose
			// types are worth asking for.
			std::optional<CallEnd> end = own_end(column.value);
			const ConceptInfo *info = end && end->own && !end->removed && !end->derived && !end->concept_name.empty()
			                              ? catalog.FindConcept(end->concept_name)
			                              : nullptr;
			// The column has to be the combined key of several fields and not one of those fields,
			// since a field compared by itself needs no splitting.
			if (!info || info->key_columns.size() < 2 || column.name != EntityKeyColumn(info->key_columns) ||
			    std::find(info->key_columns.begin(), info->key_columns.end(), column.name) != info->key_columns.end() ||
			    catalog.FindView(info->name)) {
				continue;
			}
			sql::Constant value;
			try {
				value = sql::ClassifyConstant(constant.value);
			} catch (const std::invalid_argument &) {
				// A constant that can't be classified is passed over here without an error, and
				// key_lookup below treats it the same way.
				continue;
			}
			// For a key of two fields, '7_x' passes, while the number 7 and the text 'x' do not.
			if (value.kind != sql::ConstantKind::STRING || CompositeKeyParts(value.text, info->key_columns.size()).empty()) {
				continue;
			}
			// The fields are read from the concept's table, or from the first table of its subtypes' union.
			std::vector<std::string> tables = {info->table};
			std::vector<std::pair<std::string, std::string>> branches = plan::ConceptBranches(context.catalog, context.options, context.cte_names, info->name);
			if (!branches.empty() && branches.front().second != info->table) {
				tables.push_back(branches.front().second);
			}
			for (auto &table : tables) {
				for (auto &field : info->key_columns) {
					auto cell = std::make_pair(table, field);
					// Each table and field is asked for once. Two tables and two fields cost at
					// most four calls, and a second comparison on the same concept adds none.
					if (!decided.identity_types.count(cell)) {
						decided.identity_types[cell] = context.options.column_type(table, field);
					}
				}
			}
		}
	}
}

const char *ComparisonFormName(ComparisonForm::Kind kind) {
	using Kind = ComparisonForm::Kind;
	// Without a default case, a compiler that checks enum switches can report a new form that has
	// no name here.
	switch (kind) {
	case Kind::OPERATOR:
		return "operator";
	case Kind::NULL_TEST:
		return "null test";
	case Kind::MEMBER_PRESENCE:
		return "member presence";
	case Kind::ENTITY_FIELDS:
		return "entity fields";
	case Kind::EQUALITY_JOIN:
		return "equality join";
	case Kind::KEY_FIELDS:
		return "key fields";
	case Kind::KEY_FIELDS_PAIRED:
		return "key fields paired";
	case Kind::JOINED_EQUALITY:
		return "joined equality";
	case Kind::VALUE_TEST:
		return "value test";
	case Kind::IN_LIST:
		return "in list";
	case Kind::IN_QUERY:
		return "in query";
	case Kind::IN_QUERY_VALUES:
		return "in query values";
	case Kind::IN_VALUE:
		return "in value";
	}
	return "?";
}

void DecideComparisons(const ScopeContext &context, const AstNode &written, const std::vector<const AstNode *> &top,
                       const PlannedVars &vars, plan::ScopeDecision &decided) {
	using Kind = ComparisonForm::Kind;
	// Rebuilt from nothing, so the pass can run again after the decisions it reads have changed.
	decided.comparisons.clear();
	auto negated_membership = [&decided](const AstNode &node) {
		return decided.scopes && decided.scopes->negated_memberships.count(&node) > 0;
	};
	// A comparison of a member kept as values (ExpressionMeanings::value_tests).
	auto value_test = [&decided](const AstNode &node) {
		if (!decided.expressions) {
			return false;
		}
		auto found = decided.expressions->value_tests.find(&node);
		// An entry that holds null counts as no value test.
		return found != decided.expressions->value_tests.end() && found->second != nullptr;
	};
	// The top-level conditions, through the names they stand under: written where the query's own
	// conditions are.
	std::set<const AstNode *> at_top = plan::ThroughNames(top);
	// c.id == '<text>': the key of an own variable identified by several fields, against a text that splits
	// into as many parts.
	auto key_lookup = [&](const AstNode &column, const AstNode &constant) {
		// The column must stand bare and the constant unnamed. Without column_type the fields'
		// types would be unknown, so the comparison keeps another form.
		if (!column.Is(NodeCode::COLUMN) || !column.children.empty() || plan::OwnedByBridge(column) ||
		    !constant.Is(NodeCode::CONSTANT) || !constant.name.empty() || !context.options.column_type) {
			return false;
		}
		const PlannedVar *var = vars.Find(column.value);
		const ConceptInfo *info = var && column.name == var->key ? CompositeKeyOf(context, *var) : nullptr;
		if (!info) {
			return false;
		}
		sql::Constant value;
		try {
			value = sql::ClassifyConstant(constant.value);
		} catch (const std::invalid_argument &) {
			return false;
		}
		// var can't be null at this point, because info is set only when var was found.
		return value.kind == sql::ConstantKind::STRING && !CompositeKeyParts(value.text, var->identity.size()).empty();
	};
	// a == b: two own required variables identified by the same fields, one ranging over the other's concept.
	auto key_pair = [&](const AstNode &left, const AstNode &right) {
		// A variable compared with itself is no pair.
		if (!left.Is(NodeCode::VARIABLE) || !right.Is(NodeCode::VARIABLE) || !left.children.empty() ||
		    !right.children.empty() || left.name == right.name) {
			return false;
		}
		const PlannedVar *a = vars.Find(left.name);
		const PlannedVar *b = vars.Find(right.name);
		// An optional variable may have no row to match on, so such a pair falls through to the
		// later forms.
		if (!a || !b || a->optional || b->optional) {
			return false;
		}
		const ConceptInfo *a_info = CompositeKeyOf(context, *a);
		const ConceptInfo *b_info = CompositeKeyOf(context, *b);
		if (!a_info || !b_info || a->identity != b->identity) {
			return false;
		}
		// If Person ranges over Employee and Customer, Person == Employee pairs in either order.
		// Employee == Customer does not, as neither ranges over the other.
		auto ranges_over = [&context](const PlannedVar &var, const std::string &concept_name) {
			std::vector<std::pair<std::string, std::string>> branches = PlannedBranches(context, var);
			return var.concept_name == concept_name ||
			       std::any_of(branches.begin(), branches.end(),
			                   [&](const std::pair<std::string, std::string> &branch) { return branch.first == concept_name; });
		};
		return ranges_over(*a, b->concept_name) || ranges_over(*b, a->concept_name);
	};
	auto decide = [&](const AstNode &node) {
		ComparisonForm form;
		const std::string &op = node.name;
		const AstNode &left = node.Child(0);
		const AstNode &right = node.Child(1);
		bool equality = op == "=" || op == "==";
		bool is_top = at_top.count(&node) > 0;
		if (op == "in" || op == "not in") {
			if (right.Is(NodeCode::LIST)) {
				form.kind = Kind::IN_LIST;
			} else if (right.Is(NodeCode::QUERY) || right.Is(NodeCode::SET_OPERATION)) {
				// A plain 'in' still takes the values form when the scope recorded it as negated,
				// so the operator's name alone doesn't decide.
				form.kind = op == "in" && !negated_membership(node) ? Kind::IN_QUERY : Kind::IN_QUERY_VALUES;
			} else {
				form.kind = Kind::IN_VALUE;
			}
			return form;
		}
		// This handles the ordering operators and others that aren't equalities; '==' skips it and
		// != normally passes too, but equality forms that win over a value test are tried first
		// below.
		if (!equality && !IsNullConstant(right) && value_test(node)) {
			form.kind = Kind::VALUE_TEST;  // some value of the member passes (OwnFilterComparisons)
			return form;
		}
		if (!equality && op != "!=" && op != "<>") {
			// Any other operator, such as < or an arithmetic one, keeps the form it was built
			// with.
			return form;
		}
		// Tested ahead of the remaining equality forms, so a recorded member presence is not taken
		// for a null test.
		if (decided.member_presence.count(&node)) {
			form.kind = Kind::MEMBER_PRESENCE;
			return form;
		}
		if (equality && (left.Is(NodeCode::VARIABLE) && right.Is(NodeCode::ENTITY_CREATION))) {
			form.kind = Kind::ENTITY_FIELDS;
			return form;
		}
		if (equality && (right.Is(NodeCode::VARIABLE) && left.Is(NodeCode::ENTITY_CREATION))) {
			form.kind = Kind::ENTITY_FIELDS;
			// Tells the reader of the form that the variable is the right operand.
			form.swapped = true;
			return form;
		}
		// A join or key form restricts the rows as a whole, which is right only for a condition
		// that must hold by itself. Under an 'or' it would drop rows the other branch keeps.
		if (equality && is_top) {
			if (decided.equality_joins.count(&node)) {
				form.kind = Kind::EQUALITY_JOIN;
				return form;
			}
			if (key_lookup(left, right) || key_lookup(right, left)) {
				form.kind = Kind::KEY_FIELDS;
				// For '7_x' == c.id the first lookup fails and the second succeeds, so swapped is
				// true and the key is read from the right.
				form.swapped = !key_lookup(left, right);
				return form;
			}
			if (key_pair(left, right)) {
				form.kind = Kind::KEY_FIELDS_PAIRED;
				return form;
			}
		}
		// The order matters: a joined equality wins over a value test, and a value test over a
		// null test.
		if (is_top && decided.presence.joined_equalities.count(&node)) {
			form.kind = Kind::JOINED_EQUALITY;
		} else if (value_test(node)) {
			form.kind = Kind::VALUE_TEST;
		} else if (IsNullConstant(left) || IsNullConstant(right)) {
			form.kind = Kind::NULL_TEST;
		}
		return form;
	};
	// The visiting order has no effect, because a node's form never depends on another node's.
	std::vector<const AstNode *> stack {&written};
	while (!stack.empty()) {
		const AstNode *node = stack.back();
		stack.pop_back();
		if (node->Is(NodeCode::BINARY) && node->ChildCount() == 2) {
			decided.comparisons[node] = decide(*node);
		}
		for (auto &child : node->children) {
			// Comparisons inside a nested query are left out. The test is on children only, so a
			// root that is itself a query is still walked.
			if (!child->Is(NodeCode::QUERY) && !child->Is(NodeCode::SET_OPERATION)) {
				stack.push_back(child.get());
			}
		}
	}
}


void DecideAtFilters(const ScopeContext &context, const ScopeContext &rows, const CountsElsewhere &elsewhere,
                     Body body, const OwnRowsOf &own_rows, const AstNode &root, const PlannedVars &at_filters,
                     plan::ScopeDecision &decided) {
	// Without filters this stays empty: no identity types are read and no comparison counts as
	// top-level.
	std::vector<const AstNode *> conjuncts;
	if (const AstNode *filters = root.FindChild(NodeCode::FILTERS)) {
		for (auto &child : filters->children) {
			CollectConjuncts(*child, conjuncts);
		}
	}
	DecideOtherCalls(context, root, decided);
	if (body == Body::QUERY) {
		RefuseValuesEquatedApart(context, decided, root, at_filters);
	}
	DecideWindowPartitions(context, root, at_filters, decided.window_partitions);
	if (body == Body::QUERY) {
		DecideValueCalls(context, own_rows.aggregate, root, at_filters, decided);
	}
	PlanFirstMentions(rows, body, own_rows, root, at_filters, decided.bindings, decided);
	DecideAbsentKeys(rows, at_filters, root, elsewhere, decided);
	ReadIdentityTypes(context, conjuncts, PlannedCallEnds(at_filters), decided);
	// The whole root is walked, so comparisons in the projections get a form too; the conjuncts
	// only mark which ones are top-level.
	DecideComparisons(context, root, conjuncts, at_filters, decided);
	decided.read_owners = DecideReadOwners(context, root, at_filters);
}

plan::MemberOwnerOf PlannedMemberOwners(std::shared_ptr<const PlannedVars> vars,
                                        std::function<const Var *(const std::string &)> enclosing) {
	return [vars, enclosing](const std::string &alias) {
		plan::MemberOwner owner;
		// A variable of this query hides an enclosing one of the same name. If it is no concept,
		// the owner stays empty and the enclosing scope is not asked.
		if (const PlannedVar *known = vars ? vars->Find(alias) : nullptr) {
			if (known->kind == VarKind::CONCEPT) {
				// Only the name's address is kept, so the concept's information has to outlive the
				// owner.
				owner.concept_name = &known->info->name;
				owner.optional = known->optional;
			}
			return owner;
		}
		const Var *var = enclosing ? enclosing(alias) : nullptr;
		if (var && var->kind == VarKind::CONCEPT) {
			owner.concept_name = &var->concept_name;  // read in these rows as it is: not optional here
		}
		return owner;
	};
}

plan::MemberOwnerOf PlannedMemberOwners(const PlannedVars *vars, std::function<const Var *(const std::string &)> enclosing) {
	// A shared pointer owning nothing.
	return PlannedMemberOwners(std::shared_ptr<const PlannedVars>(std::shared_ptr<const PlannedVars>(), vars),
	                           std::move(enclosing));
}

ReadOwners DecideReadOwners(const ScopeContext &context, const AstNode &root, const PlannedVars &at_filters) {
	ReadOwners owners;
	// The variables are copied into shared ownership because the functions are kept in the
	// decision and may be called after at_filters is gone.
	owners.members = PlannedMemberOwners(std::make_shared<const PlannedVars>(at_filters), context.enclosing);
	// The variables whose member reads join these rows: the plan's, of the query and of those around it, less
	// those this compile leaves out of its rows (Deferred); an alias the plan binds nowhere counts as this
	// compile registered it where the filters name it.
	plan::ReadOwner query_owner = plan::VariablesOfQuery(context.plan, root);
	// Copied so that the function below captures values and not the local owners, which is
	// returned by value.
	plan::MemberOwnerOf members = owners.members;
	std::function<bool(const std::string &)> deferred = context.deferred;
	owners.reads = [query_owner, members, deferred](const plan::MemberReadRecord &read) -> std::optional<bool> {
		if (read.variable < 0) {
			// The answer has three states: no value means the read isn't counted, true means its
			// owner is optional, false that it is required.
			plan::MemberOwner named = members(read.column->value);
			return named.concept_name ? std::optional<bool>(named.optional) : std::nullopt;
		}
		if (deferred && deferred(read.column->value)) {
			return std::nullopt;
		}
		return query_owner(read);
	};
	return owners;
}

std::string PrintReadOwners(const AstNode &root, const plan::BoundPlan &plan, const ReadOwners &owners) {
	std::string out;
	std::set<std::string> aliases;
	plan::CollectAliases(root, aliases);
	for (auto &alias : aliases) {
		plan::MemberOwner owner = owners.members(alias);
		out += owner.concept_name ? "owner " + alias + " " + *owner.concept_name + (owner.optional ? " optional" : "") + "\n"
		                          : "";
	}
	for (auto &read : plan.member_reads) {
		// The plan records the reads of other queries as well; only those made directly by this
		// one are printed.
		if (read.query == &root) {
			std::optional<bool> owner = owners.reads(read);
			out += "read " + DumpTree(*read.column) + (!owner ? " not counted" : *owner ? " optional" : " required") + "\n";
		}
	}
	return out;
}

namespace {

std::string Dumped(const std::vector<const AstNode *> &nodes) {
	std::string out;
	for (auto *node : nodes) {
		// The space comes before each node, so labels end without one and an empty list adds
		// nothing.
		out += " " + DumpTree(*node);
	}
	return out;
}

} // namespace

std::string PrintAtFilters(const AstNode &root, const plan::ScopeDecision &decided, const plan::BoundPlan &plan) {
	// Indexed by the numeric value of CallDecision::Value, so the order of the names has to follow
	// that enum.
	static const char *const values[] = {"compared", "bound", "named nowhere else"};
	std::string out;
	for (auto &value : decided.bound_values) {
		out += plan::PrintBoundValue(value.first, value.second) + "\n";
	}
	for (auto *node : decided.binding_mentions) {
		out += "bindings mention " + DumpTree(*node) + "\n";
	}
	for (auto *node : decided.grouping_mentions) {
		out += "grouping mentions " + DumpTree(*node) + "\n";
	}
	out += decided.value_calls ? "value calls decided\n" : "";
	out += decided.contradiction ? "contradiction\n" : "";
	for (auto &type : decided.identity_types) {
		out += "identity type " + type.first.first + "." + type.first.second + " " + type.second + "\n";
	}
	// These decisions are keyed by node address; walking the tree gives their lines a stable
	// order.
	out += plan::PrintInTreeOrder(root, [&decided](const AstNode &node) {
		std::string line;
		auto call = decided.calls.find(&node);
		if (call != decided.calls.end()) {
			line += "call " + DumpTree(node) + ": " + CallRoadName(call->second.road) + ", value " +
			        values[static_cast<int>(call->second.value)] + "\n";
		}
		auto window = decided.window_partitions.find(&node);
		if (window != decided.window_partitions.end()) {
			line += "window " + DumpTree(node) + " partitioned by" + Dumped(window->second) + "\n";
		}
		if (decided.value_calls) {
			auto calls = decided.value_calls->find(&node);
			line += calls == decided.value_calls->end() ? "" : "value calls of " + DumpTree(node) + ":" + Dumped(calls->second) + "\n";
		}
		auto part = decided.part_mentions.find(&node);
		if (part != decided.part_mentions.end()) {
			line += "part " + DumpTree(node) + " mentions" + Dumped(part->second) + "\n";
		}
		auto join = decided.equality_joins.find(&node);
		if (join != decided.equality_joins.end()) {
			line += "equality join " + join->second.source + "." + join->second.column->name + " to " + join->second.target + "\n";
		}
		auto form = decided.comparisons.find(&node);
		if (form != decided.comparisons.end()) {
			line += std::string(ComparisonFormName(form->second.kind)) + (form->second.swapped ? " swapped " : " ") +
			        DumpTree(node) + "\n";
		}
		return line;
	});
	// The counts and absent keys as the second look at them left them (no write of a local scope is printed again).
	out += PrintScopeWrites(root, decided, {});
	return out + (decided.read_owners ? PrintReadOwners(root, plan, *decided.read_owners) : "no read owners\n");
}

} // namespace compile
} // namespace sovra
