// Grounding: variables, linear forms, scopes and their aggregates, constraint rows and the objective.
#include "compiler.hpp"
#include "problem.hpp"
#include "problem_ground.hpp"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <set>
#include <string_view>
#include <unordered_map>

namespace sovra {
namespace solver_internal {

// Turns the problem's variables, constraints and objective into columns, rows and costs of the
// linear model. Linearise flattens an expression into terms, CoefNodes separates the coefficients
// that need data, RunScope fetches the rows of reference bindings, and Evaluate combines terms and
// row into a linear form. Aggregates are summed beforehand by GroundAggregates and looked up by
// packed key numbers. Variables must be grounded first, since constraints and the objective find
// their columns through `variables`. The aggregate list, its shapes and first-seen keys are shared
// members, so a constraint works from the index where its own aggregates begin.
void Grounder::GroundVariableNode(const ProblemVariableNode &node) {
	std::string context = "variable " + node.name;
	if (!catalog_.FindConcept(node.base_concept)) {
		throw ProblemError(std::string(kFn) + context + ": its base concept '" + node.base_concept +
		                   "' is not registered; declare the concept in the model before solving.");
	}
	// Inside the variable's filters and bounds every plain reference to the base concept is the instance row.
	std::map<std::string, std::string> rename;
	for (auto &entry : problem_.references) {
		if (entry.second->value == node.base_concept && entry.second->children.empty()) {
			rename[entry.first] = kCanonical;
		}
	}
	std::vector<const AstNode *> filters;
	if (node.filters) {
		for (auto &child : node.filters->children) {
			if (HasDecision(*child)) {
				throw ProblemError(std::string(kFn) + context + ": the filter " + Describe(*child) +
				                   " uses a decision variable; filters may use data only.");
			}
			filters.push_back(child.get());
		}
	}
	// A bound that is a number is the same for every instance: it is no column of the instances' query,
	// which then reads only the instances (from the concept's one read where the plan allows).
	std::vector<const AstNode *> values;
	// Slot 0 is the lower bound and slot 1 the upper. An empty slot means that the bound is absent
	// or has to be read from the query's value columns.
	std::optional<double> fixed[2];
	size_t side = 0;
	for (auto bound : {node.lower, node.upper}) {
		if (bound) {
			if (HasDecision(*bound)) {
				throw ProblemError(std::string(kFn) + context + ": the bound " + Describe(*bound) +
				                   " uses a decision variable; bounds may use data only.");
			}
			fixed[side] = NumberBound(*bound);
			if (!fixed[side]) {
				values.push_back(bound);
			}
		}
		side++;
	}
	std::vector<std::string> used;
	for (auto filter : filters) {
		CollectAliases(*filter, false, used);
	}
	for (auto value : values) {
		CollectAliases(*value, false, used);
	}
	// The instance row itself comes first. Aliases renamed to it are left out below, because they
	// stand for that same row and joining them again would range over the concept a second time.
	std::vector<std::string> sources {kCanonical};
	for (auto &alias : used) {
		if (!rename.count(alias)) {
			sources.push_back(alias);
		}
	}
	auto rows = RunScope({kCanonical}, sources, filters, values, context, rename, node.base_concept);
	GroundVariable ground;
	ground.node = &node;
	ground.keys.reserve(rows.count);
	ground.columns.reserve(rows.count);
	// Reserve takes a total, so the columns already in the model are added. The row count is an
	// upper estimate, as repeated instances are skipped below.
	model_->Reserve(model_->ColumnCount() + rows.count);
	for (size_t row = 0; row < rows.count; row++) {
		int key = rows.Keys(row)[0];
		if (ground.ColumnOf(key) >= 0) {
			continue; // other references qualified the same instance several times
		}
		double lower = -kInfinity;
		double upper = kInfinity;
		// Counts only the bounds that became query columns. With a lower bound of 0 and an upper
		// bound read from a property, `values` holds one entry, so the upper bound is at position
		// 0 and not 1.
		size_t position = 0;
		if (fixed[0]) {
			lower = *fixed[0];
		} else if (node.lower) {
			// A NULL bound leaves that side unbounded, unlike a NULL coefficient, which Evaluate
			// rejects.
			lower = rows.Value(row, position).value_or(-kInfinity);
			position++;
		}
		if (fixed[1]) {
			upper = *fixed[1];
		} else if (node.upper) {
			upper = rows.Value(row, position).value_or(kInfinity);
		}
		bool integer = node.type != VariableType::CONTINUOUS;
		// A declared bound can only narrow a binary variable: bounds of -5 and 3 become 0 and 1,
		// while an upper bound of 0 stays 0 and fixes the variable.
		if (node.type == VariableType::BINARY) {
			lower = std::max(lower, 0.0);
			upper = std::min(upper, 1.0);
		}
		int column = model_->AddColumn(lower, upper, integer);
		// The helper binaries that AddComparison and GroundSos create are not put in this list.
		if (integer) {
			integer_columns.push_back(column);
		}
		// The table is indexed by key number, with -1 for keys that have no column. It grows as
		// larger numbers turn up, and the duplicate test above depends on it being updated for
		// each new instance.
		if (static_cast<size_t>(key) >= ground.column_of_key.size()) {
			ground.column_of_key.resize(static_cast<size_t>(key) + 1, -1);
		}
		ground.column_of_key[static_cast<size_t>(key)] = column;
		// `keys` and `columns` grow together, so the same index in both names one instance.
		// GroundSos relies on this, and takes their order as the order of the set.
		ground.keys.push_back(key);
		ground.columns.push_back(column);
	}
	variables.push_back(std::move(ground));
}

// Gives the value of a bound that is plain arithmetic on numbers. A NaN is turned into "not a
// number bound", so that it goes through the query like any data value and does not surface as
// NanConstant here.
std::optional<double> Grounder::NumberBound(const AstNode &bound) {
	try {
		return ConstantValue(bound);
	} catch (const NanConstant &) {
		return std::nullopt; // read by the query, which names it as the data value it is there
	}
}

// Folds a tree made of numeric constants and the four arithmetic operators, working from the
// leaves up: (2 + 4) / 3 gives 2. Anything else in the tree, such as a property, makes the whole
// result empty. A literal NaN throws NanConstant.
std::optional<double> Grounder::ConstantValue(const AstNode &root) {
	if (root.Is(NodeCode::CONSTANT) && root.children.empty()) {
		const std::string &text = root.value;
		char *end = nullptr;
		double value = std::strtod(text.c_str(), &end);
		// strtod stops at the first character it cannot use, so the end pointer must reach the end
		// of the text. Otherwise "12abc" would be read as 12.
		if (text.empty() || end != text.c_str() + text.size()) {
			return std::nullopt;
		}
		if (std::isnan(value)) {
			throw NanConstant(Describe(root));
		}
		return value;
	}
	if (root.Is(NodeCode::BINARY) && root.ChildCount() == 2 &&
	    (root.name == "+" || root.name == "-" || root.name == "*" || root.name == "/")) {
		auto left = ConstantValue(root.Child(0));
		auto right = ConstantValue(root.Child(1));
		if (!left || !right) {
			return std::nullopt;
		}
		if (root.name == "+") {
			return *left + *right;
		}
		if (root.name == "-") {
			return *left - *right;
		}
		if (root.name == "*") {
			return *left * *right;
		}
		// A zero divisor is left unfolded, so the division remains an expression and no infinity
		// or NaN is made here.
		if (*right == 0) {
			return std::nullopt;
		}
		return *left / *right;
	}
	return std::nullopt;
}

// Multiplies or divides a coefficient by a data factor. A null `coef` stands for 1. Two constants
// are folded, so 6 with "/" and 4 becomes the constant 1.5, which spares a query column later;
// otherwise the result is an expression tree for the query to evaluate. The factor is copied
// because the caller may apply it to several terms.
AstNodePtr Grounder::Multiply(AstNodePtr coef, const AstNode &factor, const std::string &op) {
	auto factor_value = ConstantValue(factor);
	if (factor_value && (op == "*" || *factor_value != 0)) {
		double base = 1.0;
		if (coef) {
			auto coef_value = ConstantValue(*coef);
			if (!coef_value) {
				return Binary(op, std::move(coef), CopyTree(factor));
			}
			base = *coef_value;
		}
		double product = op == "*" ? base * *factor_value : base / *factor_value;
		return NewNode(NodeCode::CONSTANT, "", FormatNumber(product));
	}
	// Reached when the factor is not a constant, or is a constant zero divisor. A missing
	// coefficient needs an explicit 1 only for division: 1 * p is just p, but 1 / p must keep its
	// numerator.
	if (!coef) {
		if (op == "*") {
			return CopyTree(factor);
		}
		coef = NewNode(NodeCode::CONSTANT, "", "1");
	}
	return Binary(op, std::move(coef), CopyTree(factor));
}

// Appends `node` to `out` as a sum of terms, each a data coefficient times a variable, an
// aggregate or 1. For 3 * (x - 2), the inner call gives x and 2, the subtraction turns 2 into -2,
// and the outer factor yields 3 for x and a constant term of -6. An expression that is not linear
// throws.
void Grounder::Linearise(const AstNode &node, std::vector<Term> &out, const std::string &context) {
	int variable = VariableOf(node);
	if (variable >= 0) {
		Term term;
		term.variable = variable;
		term.alias = node.value;
		out.push_back(std::move(term));
		return;
	}
	// An aggregate is only registered here; its index in `aggregates_` ties the term to the sums
	// GroundAggregates computes later. The list holds bare pointers into the expression tree, so
	// the tree must outlive grounding. The test precedes the data-only branch, so an aggregate met
	// here over pure data is registered too.
	if (IsAggregate(node)) {
		Term term;
		term.aggregate = static_cast<int>(aggregates_.size());
		aggregates_.push_back(&node);
		out.push_back(std::move(term));
		return;
	}
	if (!HasDecision(node)) {
		Term term;
		term.coef = CopyTree(node);
		out.push_back(std::move(term));
		return;
	}
	if (node.Is(NodeCode::ALIAS) && node.ChildCount() == 1) {
		Linearise(node.Child(0), out, context);
		return;
	}
	if (node.Is(NodeCode::BINARY) && node.ChildCount() == 2) {
		const AstNode &left = node.Child(0);
		const AstNode &right = node.Child(1);
		if (node.name == "+" || node.name == "-") {
			Linearise(left, out, context);
			// Terms from this index on belong to the right operand, and a subtraction must negate
			// just those. Terms that the caller had already collected in `out` stay untouched.
			size_t first = out.size();
			Linearise(right, out, context);
			if (node.name == "-") {
				auto minus_one = NewNode(NodeCode::CONSTANT, "", "-1");
				for (size_t idx = first; idx < out.size(); idx++) {
					out[idx].coef = Multiply(std::move(out[idx].coef), *minus_one, "*");
				}
			}
			return;
		}
		if (node.name == "*" || node.name == "/") {
			bool left_data = !HasDecision(left);
			bool right_data = !HasDecision(right);
			if (node.name == "*" && !left_data && !right_data) {
				throw ProblemError(std::string(kFn) + context + ": the product " + Describe(node) +
				                   " multiplies two decision variables, which is not linear; reformulate it "
				                   "(for example with a binary variable and big-M bounds).");
			}
			if (node.name == "/" && !right_data) {
				throw ProblemError(std::string(kFn) + context + ": the division " + Describe(node) +
				                   " divides by a decision variable, which is not linear.");
			}
			// Past the checks above, one operand is data and the other holds the decision. For a
			// division the data is the divisor on the right, so multiplying each term by 1/data
			// distributes the division over the whole sum.
			const AstNode &data = right_data ? right : left;
			const AstNode &decision = right_data ? left : right;
			size_t first = out.size();
			Linearise(decision, out, context);
			for (size_t idx = first; idx < out.size(); idx++) {
				out[idx].coef = Multiply(std::move(out[idx].coef), data, node.name);
			}
			return;
		}
	}
	throw ProblemError(std::string(kFn) + context + ": the expression " + Describe(node) +
	                   " uses a decision variable in a way that is not linear; use +, -, and * or / by data.");
}

// Derives the rows of a scope from the groups its aggregates already found, which saves a query.
// It applies only when the scope has no free references and no value or extra text columns, and
// each aggregate is a standalone sum or count over all the groups. It reads `shapes_` and
// `first_seen_`, so GroundAggregates must have run; an empty result tells the caller to use
// RunScope.
std::optional<ScopeRows> Grounder::GroupsOfAggregates(const Scope &scope, size_t first, size_t value_count,
                                            size_t text_key_count) const {
	size_t width = scope.groups.size();
	if (!scope.keys.empty() || width == 0 || value_count != 0 || text_key_count != width ||
	    first >= aggregates_.size()) {
		return std::nullopt;
	}
	for (size_t idx = first; idx < aggregates_.size(); idx++) {
		const AggregateShape &shape = shapes_[idx];
		if (aggregates_[idx]->name != "sum" && aggregates_[idx]->name != "count") {
			return std::nullopt;
		}
		// The sorted positions must be exactly 0, 1, ... width - 1, meaning the aggregate names
		// each group once. With a width of 2, {1, 0} passes while {0, 0} and {0} do not.
		std::vector<size_t> positions = shape.groups;
		std::sort(positions.begin(), positions.end());
		bool every_group = positions.size() == width;
		for (size_t at = 0; at < positions.size() && every_group; at++) {
			every_group = positions[at] == at;
		}
		if (!shape.standalone || !shape.defines_groups || !every_group) {
			return std::nullopt;
		}
	}
	ScopeRows rows;
	rows.key_width = width;
	// The first aggregate's groups are enough. A group that occurs only in another aggregate has
	// no sum in this one, so EmptyGroup would drop it anyway.
	const std::vector<size_t> &order = shapes_[first].groups;
	for (auto &lookup : first_seen_[first]) {
		size_t start = rows.keys.size();
		rows.keys.resize(start + width);
		for (size_t at = 0; at < width; at++) {
			int key;
			// A lookup is the raw bytes of its key numbers, laid out in the aggregate's own
			// grouping order, and is put back into the scope's order. With `order` {1, 0}, a
			// lookup of 7 then 4 gives the row 4, 7.
			std::memcpy(&key, lookup.data() + at * sizeof(int), sizeof(int));
			rows.keys[start + order[at]] = key;
		}
		rows.count++;
	}
	return rows;
}

// Names a row's binding in error messages: a single key as it stands, several keys escaped and
// joined by '_'.
std::string Grounder::BindingText(const ScopeRows &rows, size_t row, size_t count) const {
	if (count == 1) {
		return key_pool.Text(rows.Keys(row)[0]);
	}
	std::string out;
	for (size_t idx = 0; idx < count; idx++) {
		out += (idx ? "_" : "") + EscapeKeyPart(key_pool.Text(rows.Keys(row)[idx]));
	}
	return out;
}

// Computes the linear form of `terms` for one row. `position` walks the row's value columns and is
// advanced once per coefficient that is not a fixed number, so terms must be visited in the order
// in which CoefNodes listed them. A caller that passes no aggregate values must have no aggregate
// terms.
Lin Grounder::Evaluate(const std::vector<Term> &terms, const std::vector<std::string> &aliases, const ScopeRows &rows,
             size_t row, size_t binding_keys, size_t &position, const std::vector<AggregateSums> *aggregate_values,
             const std::string &context, bool *missing,
             const std::vector<std::string> *aggregate_keys, Lin *into) {
	Lin local;
	Lin &lin = into ? *into : local; // `into`: the terms are added to it, and nothing is returned
	const int *keys = rows.Keys(row);
	for (auto &term : terms) {
		double factor = 1.0;
		if (term.number) {
			factor = *term.number;
		} else if (term.coef) {
			// The value is consumed before the variable is looked up, so a term whose variable has
			// no column still advances `position` and the terms after it read their own values.
			auto value = rows.Value(row, position++);
			if (!value) {
				throw ProblemError(std::string(kFn) + context + ": the data value " + Describe(*term.coef) +
				                   " is NULL for the instance '" + BindingText(rows, row, binding_keys) +
				                   "'; fill the data or filter those rows out.");
			}
			factor = *value;
		}
		if (term.variable >= 0) {
			auto &ground = variables[term.variable];
			auto at = std::find(aliases.begin(), aliases.end(), term.alias);
			if (at == aliases.end()) {
				throw ProblemError(std::string(kFn) + context + ": the decision variable " + ground.node->name +
				                   " is used through '" + term.alias +
				                   "', which this constraint does not range over; name the reference in the "
				                   "constraint or sum over it.");
			}
			int column = ground.ColumnOf(keys[at - aliases.begin()]);
			// A variable may have no instance for this key, for example because its filters left
			// it out. Callers passing `missing` learn of it and skip the whole instance; without
			// it the term simply drops out, as it does inside a sum.
			if (column >= 0) {
				lin.AddTerm(column, factor);
			} else if (missing) {
				*missing = true;
			}
		} else if (term.aggregate >= 0) {
			auto &values = (*aggregate_values)[term.aggregate];
			// No entry means the aggregate had no rows for this binding, and the sum counts as
			// zero.
			auto it = values.find((*aggregate_keys)[term.aggregate]);
			if (it != values.end()) {
				lin.Add(it->second, factor);
			}
		} else {
			lin.constant += factor;
		}
	}
	return local;
}

// Splits coefficients into fixed numbers, kept in the term, and expressions, appended to `out` as
// value columns for the query. It must run before Evaluate, which treats a coefficient without a
// number as a column to read.
void Grounder::CoefNodes(const std::vector<Term> &terms, std::vector<const AstNode *> &out) {
	for (auto &term : terms) {
		if (term.coef) {
			term.number = ConstantValue(*term.coef);
			if (!term.number) {
				out.push_back(term.coef.get());
			}
		}
	}
}

// Packs `count` key numbers starting at index `begin` into a string usable as a map key; note that
// the count comes first. TupleKey(keys, 2, 3) packs keys[3] and keys[4].
std::string Grounder::TupleKey(const int *keys, size_t count, size_t begin) {
	std::string out;
	for (size_t idx = begin; idx < begin + count; idx++) {
		AppendKey(out, keys[idx]);
	}
	return out;
}

// Builds, for one row of the constraint or objective, the key under which each aggregate stored
// its sum. The layout must match the lookup built in GroundAggregates: the free references unless
// the aggregate is standalone, then its group values. With two free references and group 1, that
// is keys[0], keys[1] and keys[3].
void Grounder::AggregateKeys(const Scope &scope, const ScopeRows &rows, size_t row, size_t first,
                   std::vector<std::string> &out) const {
	out.resize(aggregates_.size());
	const int *keys = rows.Keys(row);
	// Aggregates below `first` belong to parts grounded earlier; their entries in `out` are not
	// refreshed and must not be read.
	for (size_t idx = first; idx < aggregates_.size() && idx < shapes_.size(); idx++) {
		std::string &key = out[idx];
		key.clear();
		if (!shapes_[idx].standalone) {
			for (size_t k = 0; k < scope.keys.size(); k++) {
				AppendKey(key, keys[k]);
			}
		}
		for (size_t group : shapes_[idx].groups) {
			AppendKey(key, keys[scope.keys.size() + group]);
		}
	}
}

// Tells whether a row names a group in which some group-defining aggregate has no members. Callers
// skip such rows, so a combination of group values with nothing to sum yields no constraint.
bool Grounder::EmptyGroup(const std::vector<AggregateSums> &values, const std::vector<std::string> &keys,
                size_t first) const {
	for (size_t idx = first; idx < aggregates_.size() && idx < shapes_.size(); idx++) {
		if (shapes_[idx].defines_groups && !values[idx].count(keys[idx])) {
			return true;
		}
	}
	return false;
}

// Computes the aggregates from index `first` on, each with one query over the outer references
// plus its own, and returns the sums by packed key. The result is indexed like `aggregates_`, so
// earlier slots are just empty. It also fills `shapes_` and `first_seen_`, which AggregateKeys,
// EmptyGroup and GroupsOfAggregates read afterwards. When `items` is given, the forms of
// all_different() are kept apart there, as they are compared and not added.
std::vector<Grounder::AggregateSums> Grounder::GroundAggregates(size_t first, const Scope &outer, const std::string &context,
                                            std::unordered_map<std::string, std::vector<Lin>> *items) {
	std::vector<AggregateSums> result(aggregates_.size());
	shapes_.resize(aggregates_.size());
	first_seen_.assign(aggregates_.size(), {});
	for (size_t idx = first; idx < aggregates_.size(); idx++) {
		const AstNode &aggregate = *aggregates_[idx];
		const AstNode *argument = AggregateArgument(aggregate);
		std::vector<Term> terms;
		// A term without coefficient, variable or aggregate evaluates to the constant 1, so
		// summing it over the rows counts them.
		if (aggregate.name == "count") {
			Term one;
			terms.push_back(std::move(one));
		} else if (aggregate.name == "sum" || aggregate.name == "all_different") {
			if (!argument) {
				if (aggregate.name == "all_different") {
					continue;
				}
				throw ProblemError(std::string(kFn) + context + ": sum() needs an argument.");
			}
			// Linearise registers any aggregate it meets, so a longer list afterwards reveals one
			// nested in the argument.
			size_t before = aggregates_.size();
			Linearise(*argument, terms, context);
			if (aggregates_.size() != before) {
				throw ProblemError(std::string(kFn) + context + ": the aggregate " + Describe(aggregate) +
				                   " holds another aggregate; nested aggregates are not supported here.");
			}
		} else {
			throw ProblemError(std::string(kFn) + context + ": the aggregate " + aggregate.name + "() in " + Describe(aggregate) +
			                   " is not linear; only sum() and count() may appear in constraints and objectives.");
		}
		std::vector<std::string> own;
		if (argument) {
			CollectAliases(*argument, false, own);
		}
		// The constraint's filters apply inside the aggregate as well, and the aggregate's own
		// filters come on top of them.
		std::vector<const AstNode *> filters = outer.filters;
		if (auto aggregate_filters = aggregate.FindChild(NodeCode::FILTERS)) {
			for (auto &child : aggregate_filters->children) {
				if (HasDecision(*child)) {
					throw ProblemError(std::string(kFn) + context + ": the filter " + Describe(*child) +
					                   " uses a decision variable; filters may use data only.");
				}
				filters.push_back(child.get());
				CollectAliases(*child, false, own);
			}
		}
		AggregateShape &shape = shapes_[idx];
		shape = AggregateShape();
		bool by_reference = false;
		std::vector<const AstNode *> group_values;
		if (auto grouping = aggregate.FindChild(NodeCode::GROUPING)) {
			for (auto &child : grouping->children) {
				if (!child->Is(NodeCode::VARIABLE)) {
					std::string text = WriteNode(*child);
					// MakeScope collected the grouping values by their tree text, so the same text
					// finds the position the value has in the scope's rows. Two aggregates grouped
					// by the same property therefore share one position.
					auto at = std::find(outer.group_texts.begin(), outer.group_texts.end(), text);
					if (at == outer.group_texts.end()) {
						throw ProblemError(std::string(kFn) + context + ": the grouping " + Describe(*child) +
						                   " could not be placed; group by a property of a reference the aggregate sums over.");
					}
					shape.groups.push_back(static_cast<size_t>(at - outer.group_texts.begin()));
					group_values.push_back(child.get());
					continue;
				}
				by_reference = true;
				std::vector<std::string> grouped;
				CollectAliases(*child, false, grouped);
				for (auto &alias : grouped) {
					if (std::find(outer.keys.begin(), outer.keys.end(), alias) == outer.keys.end()) {
						throw ProblemError(std::string(kFn) + context + ": the grouping " + Describe(*child) +
						                   " of an aggregate must name concept references of the constraint.");
					}
				}
			}
		}
		// An aggregate grouped by values alone is summed independently of the constraint's free
		// references; its sums are keyed by the group values only. Grouping by a reference ties it
		// to those references again.
		shape.standalone = !shape.groups.empty() && !by_reference;
		std::vector<std::string> keys;
		std::vector<std::string> sources;
		if (shape.standalone) {
			keys = own;
			sources = own;
			for (auto value : group_values) {
				CollectAliases(*value, false, sources);
			}
			for (auto filter : outer.filters) {
				CollectAliases(*filter, false, sources);
			}
			// A group whose value the constraint's free references do not fix is an instance
			// of the constraint only when it has members.
			shape.defines_groups = true;
			// If a group value is a property of a free reference, the constraint's own rows
			// already settle which groups exist. An empty group then keeps its row and the
			// aggregate contributes zero.
			for (auto value : group_values) {
				std::vector<std::string> named;
				CollectAliases(*value, false, named);
				for (auto &alias : named) {
					if (std::find(outer.keys.begin(), outer.keys.end(), alias) != outer.keys.end()) {
						shape.defines_groups = false;
					}
				}
			}
		} else {
			// The outer keys must stay in front: the lookups below and SumByOneKey take the first
			// outer.keys.size() numbers of a row as the binding of the constraint.
			keys = outer.keys;
			sources = outer.sources;
			for (auto &alias : own) {
				if (std::find(keys.begin(), keys.end(), alias) == keys.end()) {
					keys.push_back(alias);
				}
				if (std::find(sources.begin(), sources.end(), alias) == sources.end()) {
					sources.push_back(alias);
				}
			}
		}
		std::vector<const AstNode *> values;
		CoefNodes(terms, values);
		auto rows = RunScope(keys, sources, filters, values, context, {}, "", group_values);
		auto &sums = result[idx];
		// The forms of all_different() must remain separate, so they bypass the summing path. When
		// SumByOneKey declines it has not touched `sums` or the first-seen list, and the general
		// loop below starts from nothing.
		if (!(items && aggregate.name == "all_different") &&
		    SumByOneKey(terms, keys, rows, shape.standalone ? 0 : outer.keys.size(), group_values.size(), sums,
		                first_seen_[idx], context)) {
			for (auto &entry : sums) {
				entry.second.Merge();
			}
			continue;
		}
		std::string lookup;
		for (size_t row = 0; row < rows.count; row++) {
			const int *row_keys = rows.Keys(row);
			lookup = shape.standalone ? std::string() : TupleKey(row_keys, outer.keys.size());
			// Group values are text keys, which follow all the reference keys in a row. With keys
			// c and o, one outer key and one group, the lookup packs keys[0] and keys[2].
			lookup += TupleKey(row_keys, group_values.size(), keys.size());
			size_t position = 0;
			if (items && aggregate.name == "all_different") {
				(*items)[lookup].push_back(Evaluate(terms, keys, rows, row, keys.size(), position, nullptr, context));
			} else {
				auto slot = sums.try_emplace(lookup);
				if (slot.second) {
					// Keeps the groups in the order they are met, which the hash map does not.
					// GroupsOfAggregates replays this order, so the rows of the model do not
					// depend on hashing.
					first_seen_[idx].push_back(lookup);
				}
				Evaluate(terms, keys, rows, row, keys.size(), position, nullptr, context, nullptr, nullptr,
				         &slot.first->second);
			}
		}
		for (auto &entry : sums) {
			entry.second.Merge();
		}
	}
	return result;
}

// A faster form of the general loop for sums with at most one key: rows are added into a vector
// indexed by key number, so no string is built and hashed per row. Returns false, with the outputs
// unchanged, when there are more keys, an aggregate term, or an alias that the rows do not carry.
// It must give the same sums and order as the general loop.
bool Grounder::SumByOneKey(const std::vector<Term> &terms, const std::vector<std::string> &keys, const ScopeRows &rows,
                 size_t outer_keys, size_t group_count, AggregateSums &sums, std::vector<std::string> &seen,
                 const std::string &context) {
	if (outer_keys + group_count > 1) {
		return false;
	}
	std::vector<size_t> alias_at(terms.size(), 0);
	for (size_t t = 0; t < terms.size(); t++) {
		if (terms[t].aggregate >= 0) {
			return false;
		}
		if (terms[t].variable >= 0) {
			auto at = std::find(keys.begin(), keys.end(), terms[t].alias);
			if (at == keys.end()) {
				return false; // the general loop says why
			}
			alias_at[t] = static_cast<size_t>(at - keys.begin());
		}
	}
	bool keyed = outer_keys + group_count == 1;
	// An outer reference is the first number of the row, whereas a group value comes after all the
	// references.
	size_t key_at = outer_keys == 1 ? 0 : keys.size();
	std::vector<int> slot_of_key; // by key number; -1: not met yet
	std::vector<int> slot_key;    // by slot, its key number
	std::vector<Lin> forms;
	for (size_t row = 0; row < rows.count; row++) {
		const int *row_keys = rows.Keys(row);
		int key = keyed ? row_keys[key_at] : 0;
		if (static_cast<size_t>(key) >= slot_of_key.size()) {
			// Growth at least doubles, so rising key numbers do not cause a resize each. From size
			// 4, key 9 gives max(10, 8) = 10, and key 10 then gives max(11, 20) = 20. The resize
			// must come before the reference into the table is taken.
			slot_of_key.resize(std::max(static_cast<size_t>(key) + 1, slot_of_key.size() * 2), -1);
		}
		int &slot = slot_of_key[static_cast<size_t>(key)];
		if (slot < 0) {
			slot = static_cast<int>(forms.size());
			forms.emplace_back();
			slot_key.push_back(key);
		}
		// Taken only after the slot's form exists, because emplace_back may move the vector's
		// elements.
		Lin &lin = forms[static_cast<size_t>(slot)];
		size_t position = 0;
		for (size_t t = 0; t < terms.size(); t++) {
			const Term &term = terms[t];
			double factor = 1.0;
			if (term.number) {
				factor = *term.number;
			} else if (term.coef) {
				size_t at = row * rows.value_width + position++;
				if (!rows.present[at]) {
					// Evaluate runs the row again from its first value column, meets the same NULL
					// and throws with the term and instance named, so the NULL's value is not
					// added to the sum.
					size_t again = 0;
					Evaluate(terms, keys, rows, row, keys.size(), again, nullptr, context); // names the NULL
				}
				factor = rows.values[at];
			}
			if (term.variable >= 0) {
				int column = variables[term.variable].ColumnOf(row_keys[alias_at[t]]);
				if (column >= 0) {
					lin.AddTerm(column, factor);
				}
			} else {
				lin.constant += factor;
			}
		}
	}
	sums.reserve(forms.size());
	seen.reserve(forms.size());
	std::string lookup;
	// Slots are numbered in the order their keys were first met, so this fills `seen` in that
	// order too.
	for (size_t slot = 0; slot < forms.size(); slot++) {
		lookup.clear();
		if (keyed) {
			AppendKey(lookup, slot_key[slot]);
		}
		sums.emplace(lookup, std::move(forms[slot]));
		seen.push_back(lookup);
	}
	return true;
}

// Works out what a formula ranges over: its free references, the distinct values its aggregates
// group by, the data filters, and all aliases these need as sources. The order of `keys` and
// `groups` is fixed here, and the positions used in AggregateKeys and InstanceKey rest on it.
Grounder::Scope Grounder::MakeScope(const AstNode &formula, const AstNode *filters, const std::string &context,
                const std::vector<std::string> &key_names) {
	Scope scope;
	CollectAliases(formula, true, scope.keys);
	// A key naming a reference makes it a free reference of the constraint, unless a free reference
	// to the same concept is there already (the key then names that one).
	for (auto &key : key_names) {
		bool same_concept = false;
		for (auto &alias : scope.keys) {
			same_concept = same_concept || (Reference(key) && ConceptOf(alias) == ConceptOf(key));
		}
		if (Reference(key) && !same_concept &&
		    std::find(scope.keys.begin(), scope.keys.end(), key) == scope.keys.end()) {
			AstNode probe;
			probe.code = NodeCode::VARIABLE;
			probe.name = key;
			CollectAliases(probe, false, scope.keys);
		}
	}
	// The sources start as a copy of the keys. Aliases found from here on, in groupings and
	// filters, are joined in but do not make further instances by themselves.
	scope.sources = scope.keys;
	// The values aggregates are grouped by, each once, in the order met.
	std::vector<const AstNode *> stack {&formula};
	while (!stack.empty()) {
		const AstNode *node = stack.back();
		stack.pop_back();
		if (IsAggregate(*node)) {
			if (auto grouping = node->FindChild(NodeCode::GROUPING)) {
				for (auto &child : grouping->children) {
					if (child->Is(NodeCode::VARIABLE)) {
						continue;
					}
					if (HasDecision(*child)) {
						throw ProblemError(std::string(kFn) + context + ": the grouping " + Describe(*child) +
						                   " uses a decision variable; group by data only.");
					}
					std::string text = WriteNode(*child);
					if (std::find(scope.group_texts.begin(), scope.group_texts.end(), text) == scope.group_texts.end()) {
						scope.group_texts.push_back(text);
						scope.groups.push_back(child.get());
						CollectAliases(*child, false, scope.sources);
					}
				}
			}
			// The walk does not go below an aggregate; one nested in its argument is rejected by
			// GroundAggregates.
			continue;
		}
		// Children are pushed in reverse so that the stack yields them left to right, which is the
		// order the group positions follow.
		for (auto it = node->children.rbegin(); it != node->children.rend(); ++it) {
			stack.push_back(it->get());
		}
	}
	if (filters) {
		for (auto &child : filters->children) {
			if (HasDecision(*child)) {
				throw ProblemError(std::string(kFn) + context + ": the filter " + Describe(*child) +
				                   " uses a decision variable; filters may use data only.");
			}
			scope.filters.push_back(child.get());
			CollectAliases(*child, false, scope.sources);
		}
	}
	return scope;
}

// Builds the key text of a constraint instance. Only the first declared key is used, tried as an
// alias, then as another reference to the same concept, then as a concept name in any letter case,
// then as a property. The first three tests must agree with KeyProperty, which adds a column only
// when none of them succeeds.
std::string Grounder::InstanceKey(const ProblemConstraintNode &node, const Scope &scope, const ScopeRows &rows, size_t row_at,
                        int key_property_position) const {
	const int *keys = rows.Keys(row_at);
	auto text = [&](size_t idx) -> const std::string & { return key_pool.Text(keys[idx]); };
	if (!node.keys.empty()) {
		const std::string &key = node.keys[0];
		for (size_t idx = 0; idx < scope.keys.size(); idx++) {
			if (scope.keys[idx] == key) {
				return text(idx);
			}
		}
		for (size_t idx = 0; idx < scope.keys.size(); idx++) {
			if (Reference(key) && ConceptOf(scope.keys[idx]) == ConceptOf(key)) {
				return text(idx);
			}
		}
		for (size_t idx = 0; idx < scope.keys.size(); idx++) {
			std::string concept_name = ConceptOf(scope.keys[idx]);
			std::string lower_concept = concept_name, lower_key = key;
			std::transform(lower_concept.begin(), lower_concept.end(), lower_concept.begin(), ::tolower);
			std::transform(lower_key.begin(), lower_key.end(), lower_key.begin(), ::tolower);
			if (lower_concept == lower_key) {
				return text(idx);
			}
		}
		// The position serves as a flag: 0 or above means that the property was queried. Its
		// column is the last text key, after the free references and the groups.
		if (key_property_position >= 0) {
			return text(scope.keys.size() + scope.groups.size());
		}
	}
	// The free references' keys, then the group values.
	size_t parts = scope.keys.size() + scope.groups.size();
	if (parts == 0) {
		return "";
	}
	if (parts == 1) {
		return text(0);
	}
	std::string out;
	for (size_t idx = 0; idx < parts; idx++) {
		out += (idx ? "_" : "") + EscapeKeyPart(text(idx));
	}
	return out;
}

// Decides whether the declared key is a property that has to be fetched with the rows. Returns
// null when there is no key or it names a reference, and throws when it is neither. The first free
// reference having the property wins. The node belongs to `holder`, which must live until the
// query has run.
const AstNode *Grounder::KeyProperty(const ProblemConstraintNode &node, const Scope &scope, AstNodePtr &holder) const {
	if (node.keys.empty()) {
		return nullptr;
	}
	const std::string &key = node.keys[0];
	for (auto &alias : scope.keys) {
		std::string lower_concept = ConceptOf(alias), lower_key = key;
		std::transform(lower_concept.begin(), lower_concept.end(), lower_concept.begin(), ::tolower);
		std::transform(lower_key.begin(), lower_key.end(), lower_key.begin(), ::tolower);
		if (alias == key || lower_concept == lower_key || (Reference(key) && ConceptOf(alias) == ConceptOf(key))) {
			return nullptr;
		}
	}
	for (auto &alias : scope.keys) {
		if (catalog_.FindProperty(ConceptOf(alias), key) || catalog_.FindRelationship(ConceptOf(alias), key)) {
			holder = NewNode(NodeCode::COLUMN, key, alias);
			return holder.get();
		}
	}
	throw ProblemError(std::string(kFn) + "constraint " + node.name + ": the key '" + key +
	                   "' names no reference of the constraint and no property of one; key the constraint by a "
	                   "concept reference it uses.");
}

// Gives the smallest and largest value the form can take within its columns' bounds, constant
// included. For 2x - 3y + 1 with x in [0, 5] and y in [1, 4], the minimum is 1 + 0 - 12 = -11 and
// the maximum 1 + 10 - 3 = 8.
Grounder::Bounds Grounder::RangeOf(const Lin &lin) const {
	Bounds bounds {lin.constant, lin.constant};
	for (auto &entry : lin.coef) {
		double lower = model_->col_lower[entry.first];
		double upper = model_->col_upper[entry.first];
		if (entry.second >= 0) {
			bounds.min += entry.second * lower;
			bounds.max += entry.second * upper;
		} else {
			bounds.min += entry.second * upper;
			bounds.max += entry.second * lower;
		}
	}
	// A zero coefficient times an infinite bound is NaN. Treating the side as infinite makes the
	// finiteness checks of the big-M forms reject it.
	if (std::isnan(bounds.min)) {
		bounds.min = -kInfinity;
	}
	if (std::isnan(bounds.max)) {
		bounds.max = kInfinity;
	}
	return bounds;
}

// True when the form takes whole values only: integer columns, with whole coefficients and
// constant up to a tolerance of 1e-9. Strict comparisons depend on this, since they move the bound
// by 1.
bool Grounder::IsIntegral(const Lin &lin) const {
	auto whole = [](double v) { return std::fabs(v - std::round(v)) < 1e-9; };
	if (!whole(lin.constant)) {
		return false;
	}
	for (auto &entry : lin.coef) {
		if (!model_->col_integer[entry.first] || !whole(entry.second)) {
			return false;
		}
	}
	return true;
}

// Adds the rows for `lin` compared with 0, the right side having been subtracted by the caller.
// The constant moves into the row bounds: 2x <= 7 arrives as 2x - 7, so c is -7 and the upper
// bound 7. With integers, x < 5 becomes x <= 4 and x > 5 becomes x >= 6. Returns the new row
// numbers.
std::vector<int> Grounder::AddComparison(const std::string &op, Lin lin, const std::string &context, const std::string &key) {
	lin.Merge();
	std::string relation = op == "==" ? "=" : op;
	if (relation == "<" || relation == ">" || relation == "!=") {
		if (!IsIntegral(lin)) {
			throw ProblemError(std::string(kFn) + context + ": the comparison '" + op + "' of instance '" + key +
			                   "' is on a continuous expression; strict and '!=' comparisons need integer "
			                   "variables with integer coefficients (use <= or >= instead).");
		}
	}
	std::vector<int> rows;
	const auto &entries = lin.Entries();
	double c = lin.constant;
	if (relation == "<=") {
		rows.push_back(model_->AddRow(entries, -kInfinity, -c));
	} else if (relation == ">=") {
		rows.push_back(model_->AddRow(entries, -c, kInfinity));
	} else if (relation == "=") {
		rows.push_back(model_->AddRow(entries, -c, -c));
	} else if (relation == "<") {
		rows.push_back(model_->AddRow(entries, -kInfinity, -c - 1));
	} else if (relation == ">") {
		rows.push_back(model_->AddRow(entries, -c + 1, kInfinity));
	} else if (relation == "!=") {
		// lin <= -1 or lin >= 1, chosen by a binary z.
		Bounds range = RangeOf(lin);
		if (!std::isfinite(range.min) || !std::isfinite(range.max)) {
			throw ProblemError(std::string(kFn) + context + ": the '!=' of instance '" + key +
			                   "' needs finite bounds on its variables; give them lower and upper bounds.");
		}
		// With z = 0 the two rows say lin <= -1 and lin >= min; with z = 1 they say lin <= max and
		// lin >= 1. For x != 3 with x in [0, 10] the range is -3 to 7, which gives x - 8z <= 2 and
		// x - 4z >= 0: x is 0 to 2, or 4 to 10.
		int z = model_->AddColumn(0.0, 1.0, true);
		auto first = entries;
		first.emplace_back(z, -(range.max + 1));
		rows.push_back(model_->AddRow(first, -kInfinity, -1 - c));
		auto second = entries;
		second.emplace_back(z, -(1 - range.min));
		rows.push_back(model_->AddRow(second, range.min - c, kInfinity));
	} else {
		throw ProblemError(std::string(kFn) + context + ": the comparison operator '" + op +
		                   "' is not one of <=, >=, =, ==, !=, <, >.");
	}
	return rows;
}

// Enforces `lin op 0` only while y = s*x + t is 1. The caller passes s = 1, t = 0 for an
// antecedent x == 1, and s = -1, t = 1 for x == 0, so that y is 1 exactly when the antecedent
// holds. An equality adds two rows, one per direction, and needs both sides of the range finite.
std::vector<int> Grounder::AddIndicator(int x, double s, double t, const std::string &op, Lin lin,
                              const std::string &context, const std::string &key) {
	lin.Merge();
	std::string relation = op == "==" ? "=" : op;
	if (relation == "<" || relation == ">") {
		if (!IsIntegral(lin)) {
			throw ProblemError(std::string(kFn) + context + ": the comparison '" + op + "' of instance '" + key +
			                   "' is on a continuous expression; strict comparisons need integer variables.");
		}
		// For whole values, lin < 0 is the same as lin + 1 <= 0. The shift must precede RangeOf,
		// so that M covers the shifted form.
		lin.constant += relation == "<" ? 1 : -1;
		relation = relation == "<" ? "<=" : ">=";
	}
	if (relation == "!=") {
		throw ProblemError(std::string(kFn) + context + ": '!=' is not supported as the consequent of implies(); state it "
		                                    "with < or > instead.");
	}
	Bounds range = RangeOf(lin);
	std::vector<int> rows;
	auto with_indicator = [&](double big_m, double row_lower, double row_upper) {
		// lin + big_m * (s*x + t) within bounds
		auto entries = lin.Entries();
		// The part of M that multiplies x joins the coefficients, and the part from t moves with
		// the constant. For implies(x == 1, q <= 4) with q in [0, 10], M is 6 and the row is q +
		// 6x <= 10: q is held to 4 when x is 1, and to its own bound of 10 when x is 0.
		entries.emplace_back(x, big_m * s);
		double shift = lin.constant + big_m * t;
		rows.push_back(model_->AddRow(entries, row_lower - shift, row_upper - shift));
	};
	if (relation == "<=" || relation == "=") {
		if (!std::isfinite(range.max)) {
			throw ProblemError(std::string(kFn) + context + ": implies() of instance '" + key +
			                   "' needs finite upper bounds on the consequent's variables for its big-M form.");
		}
		// lin <= M (1 - y)  <=>  lin + M y <= M
		with_indicator(std::max(range.max, 0.0), -kInfinity, std::max(range.max, 0.0));
	}
	if (relation == ">=" || relation == "=") {
		if (!std::isfinite(range.min)) {
			throw ProblemError(std::string(kFn) + context + ": implies() of instance '" + key +
			                   "' needs finite lower bounds on the consequent's variables for its big-M form.");
		}
		// lin >= m (1 - y)  <=>  lin + m y >= m   (m <= 0)
		double m = std::min(range.min, 0.0);
		with_indicator(m, m, kInfinity);
	}
	return rows;
}

bool Grounder::IsComparison(const AstNode &node) {
	static const std::set<std::string> kOps = {"<=", ">=", "=", "==", "!=", "<", ">"};
	return node.Is(NodeCode::BINARY) && node.ChildCount() == 2 && kOps.count(node.name);
}

// Grounds one constraint into an instance per binding. The order matters: the scope first, then
// linearising, which registers the aggregates, then GroundAggregates, then the rows that look
// those aggregates up. Special ordered sets take a separate path.
void Grounder::GroundConstraintNode(const ProblemConstraintNode &node) {
	std::string context = "constraint " + node.name;
	GroundConstraint ground;
	ground.node = &node;
	const AstNode &formula = *node.formula;
	if (formula.Is(NodeCode::FUNCTION_CALL) && (formula.name == "sos1" || formula.name == "sos2")) {
		GroundSos(node, formula, ground, context);
		constraints.push_back(std::move(ground));
		return;
	}
	bool implies = formula.Is(NodeCode::BINARY) && formula.name == "implies";
	bool all_different = formula.Is(NodeCode::FUNCTION_CALL) && formula.name == "all_different";
	if (!implies && !all_different && !IsComparison(formula)) {
		throw ProblemError(std::string(kFn) + context + ": the formula " + Describe(formula) +
		                   " is not a comparison (<=, >=, ==, !=, <, >), implies(), all_different() or a special "
		                   "ordered set.");
	}
	if (implies) {
		if (formula.ChildCount() != 2 || !IsComparison(formula.Child(0)) ||
		    (formula.Child(0).name != "=" && formula.Child(0).name != "==") || !IsComparison(formula.Child(1))) {
			throw ProblemError(std::string(kFn) + context + ": implies() needs an equality as its antecedent (x == 1) and a "
			                                    "comparison as its consequent.");
		}
	}
	Scope scope = MakeScope(formula, node.filters, context, node.keys);
	// Taken before anything is linearised, so that it marks the first aggregate of this
	// constraint.
	size_t first_aggregate = aggregates_.size();
	std::vector<std::vector<Term>> sides;
	auto linearise_comparison = [&](const AstNode &comparison) {
		std::vector<Term> terms;
		Linearise(comparison.Child(0), terms, context);
		size_t first = terms.size();
		Linearise(comparison.Child(1), terms, context);
		auto minus_one = NewNode(NodeCode::CONSTANT, "", "-1");
		// Moves the right side to the left by negating it, so a comparison becomes one list of
		// terms compared with 0.
		for (size_t idx = first; idx < terms.size(); idx++) {
			terms[idx].coef = Multiply(std::move(terms[idx].coef), *minus_one, "*");
		}
		sides.push_back(std::move(terms));
	};
	if (implies) {
		linearise_comparison(formula.Child(0));
		linearise_comparison(formula.Child(1));
	} else if (!all_different) {
		linearise_comparison(formula);
	} else {
		// The formula as a whole is treated as the aggregate; its argument's forms arrive through
		// `items`.
		aggregates_.push_back(&formula);
	}
	AstNodePtr key_holder;
	const AstNode *key_property = KeyProperty(node, scope, key_holder);
	std::vector<const AstNode *> values;
	// For implies() the antecedent's columns come first and the consequent's after them. Evaluate
	// must later be called in the same order with one shared `position`.
	for (auto &side : sides) {
		CoefNodes(side, values);
	}
	int key_position = -1;
	std::vector<const AstNode *> text_keys = scope.groups;
	if (key_property) {
		key_position = 0;
		text_keys.push_back(key_property);
	}
	std::unordered_map<std::string, std::vector<Lin>> items;
	auto aggregate_values = GroundAggregates(first_aggregate, scope, context, &items);
	auto grouped = implies || all_different
	                   ? std::nullopt
	                   : GroupsOfAggregates(scope, first_aggregate, values.size(), text_keys.size());
	auto rows = grouped ? std::move(*grouped)
	                    : RunScope(scope.keys, scope.sources, scope.filters, values, context, {}, "", text_keys);
	std::vector<std::string> aggregate_keys;
	for (size_t row = 0; row < rows.count; row++) {
		AggregateKeys(scope, rows, row, first_aggregate, aggregate_keys);
		if (EmptyGroup(aggregate_values, aggregate_keys, first_aggregate)) {
			continue;
		}
		ConstraintInstance instance;
		instance.key = InstanceKey(node, scope, rows, row, key_position);
		size_t position = 0;
		if (all_different) {
			auto &list = items[aggregate_keys[first_aggregate]];
			// Each unordered pair gets its own '!=', which costs two rows and a binary. Four items
			// make 6 pairs, hence 12 rows and 6 binaries. Fewer than two items give an instance
			// without rows.
			for (size_t a = 0; a < list.size(); a++) {
				for (size_t b = a + 1; b < list.size(); b++) {
					Lin difference = list[a];
					difference.Add(list[b], -1.0);
					for (int r : AddComparison("!=", difference, context, instance.key)) {
						instance.rows.push_back(r);
					}
				}
			}
		} else if (implies) {
			bool missing = false;
			Lin antecedent = Evaluate(sides[0], scope.keys, rows, row, scope.keys.size(), position, &aggregate_values,
			                          context, &missing, &aggregate_keys);
			Lin consequent = Evaluate(sides[1], scope.keys, rows, row, scope.keys.size(), position, &aggregate_values,
			                          context, &missing, &aggregate_keys);
			if (missing) {
				continue; // a variable the formula names has no instance for this binding
			}
			antecedent.Merge();
			// The big-M form multiplies M by this column, so it works only if the column is
			// integer and confined to 0 and 1. The bounds are checked and not the declared type,
			// so an integer variable bounded by 0 and 1 is accepted too.
			if (antecedent.coef.size() != 1 || !model_->col_integer[antecedent.coef.begin()->first] ||
			    model_->col_lower[antecedent.coef.begin()->first] < 0 ||
			    model_->col_upper[antecedent.coef.begin()->first] > 1) {
				throw ProblemError(std::string(kFn) + context + ": the antecedent of implies() for instance '" + instance.key +
				                   "' must compare one binary decision variable with 0 or 1.");
			}
			int x = antecedent.coef.begin()->first;
			double a = antecedent.coef.begin()->second;
			// Solves the antecedent for x: 2x == 2 arrives as 2x - 2, giving -(-2) / 2 = 1.
			double value = -antecedent.constant / a;  // a*x + c = 0
			if (std::fabs(value - 1) < 1e-9) {
				instance.rows = AddIndicator(x, 1, 0, formula.Child(1).name, consequent, context, instance.key);
			} else if (std::fabs(value) < 1e-9) {
				instance.rows = AddIndicator(x, -1, 1, formula.Child(1).name, consequent, context, instance.key);
			} else {
				throw ProblemError(std::string(kFn) + context + ": the antecedent of implies() for instance '" + instance.key +
				                   "' compares a binary variable with " + FormatNumber(value) +
				                   "; compare it with 0 or 1.");
			}
		} else {
			bool missing = false;
			Lin lin = Evaluate(sides[0], scope.keys, rows, row, scope.keys.size(), position, &aggregate_values, context,
			                   &missing, &aggregate_keys);
			if (missing) {
				continue; // a variable the formula names has no instance for this binding
			}
			instance.rows = AddComparison(formula.name, lin, context, instance.key);
		}
		// -1 marks an instance that has no rows.
		instance.first_row = instance.rows.empty() ? -1 : instance.rows[0];
		ground.instances.push_back(std::move(instance));
	}
	constraints.push_back(std::move(ground));
}

// Writes an ordered set with binary selectors: an instance may differ from 0 only while a selector
// covering it is on. The set's order is that of the variable's columns. The whole set forms a
// single constraint instance whose first row is the limit of one selector.
void Grounder::GroundSos(const ProblemConstraintNode &node, const AstNode &formula, GroundConstraint &ground,
               const std::string &context) {
	if (formula.ChildCount() != 1 || VariableOf(formula.Child(0)) < 0) {
		throw ProblemError(std::string(kFn) + context + ": " + formula.name +
		                   "() needs exactly one argument, a decision variable declared with solve_for().");
	}
	auto &variable = variables[VariableOf(formula.Child(0))];
	std::vector<std::pair<int, double>> cardinality;
	ConstraintInstance instance;
	size_t count = variable.columns.size();
	bool sos2 = formula.name == "sos2";
	// One selector per instance (SOS1) or per adjacent pair (SOS2); at most one selector is on.
	std::vector<int> selectors;
	// Four instances give 4 selectors for sos1 and 3 for sos2, where selector k covers instances k
	// and k + 1. A single instance has no pair, so it gets one selector of its own.
	size_t selector_count = sos2 ? (count > 1 ? count - 1 : count) : count;
	for (size_t idx = 0; idx < selector_count; idx++) {
		selectors.push_back(model_->AddColumn(0.0, 1.0, true));
		cardinality.emplace_back(selectors.back(), 1.0);
	}
	instance.first_row = model_->AddRow(cardinality, -kInfinity, 1.0);
	instance.rows.push_back(instance.first_row);
	for (size_t idx = 0; idx < count; idx++) {
		int column = variable.columns[idx];
		double lower = model_->col_lower[column];
		double upper = model_->col_upper[column];
		if (!std::isfinite(lower) || !std::isfinite(upper)) {
			throw ProblemError(std::string(kFn) + context + ": " + formula.name + "() needs finite bounds on every instance of " +
			                   variable.node->name + " (instance '" + key_pool.Text(variable.keys[idx]) + "' has none).");
		}
		std::vector<int> on;
		// For sos2 the first and last instances belong to one pair and those between to two.
		// Instance 1 of 4 is covered by selectors 0 and 1, so either lets it be nonzero.
		if (!sos2 || count == 1) {
			on.push_back(selectors[idx]);
		} else {
			if (idx > 0) {
				on.push_back(selectors[idx - 1]);
			}
			if (idx < count - 1) {
				on.push_back(selectors[idx]);
			}
		}
		// lower * on <= x <= upper * on
		std::vector<std::pair<int, double>> upper_row {{column, 1.0}};
		std::vector<std::pair<int, double>> lower_row {{column, 1.0}};
		for (int selector : on) {
			// Clamping at 0 keeps both rows satisfiable at x = 0 when the selectors are off. With
			// bounds -2 and 8 the rows are x <= 8 * on and x >= -2 * on.
			upper_row.emplace_back(selector, -std::max(upper, 0.0));
			lower_row.emplace_back(selector, -std::min(lower, 0.0));
		}
		instance.rows.push_back(model_->AddRow(upper_row, -kInfinity, 0.0));
		instance.rows.push_back(model_->AddRow(lower_row, 0.0, kInfinity));
	}
	(void)node;
	ground.instances.push_back(std::move(instance));
}

// Adds the objective to the model's costs and offset. If the formula has free references or
// groups, its value is summed over all their rows. A variable with no instance for a row just
// drops out of it.
void Grounder::GroundObjective(const ProblemObjectiveNode &objective) {
	std::string context = "the objective";
	model_->maximize = objective.maximize;
	Scope scope = MakeScope(*objective.formula, nullptr, context);
	size_t first_aggregate = aggregates_.size();
	std::vector<Term> terms;
	Linearise(*objective.formula, terms, context);
	std::vector<const AstNode *> values;
	CoefNodes(terms, values);
	auto aggregate_values = GroundAggregates(first_aggregate, scope, context);
	auto grouped = GroupsOfAggregates(scope, first_aggregate, values.size(), scope.groups.size());
	auto rows = grouped ? std::move(*grouped)
	                    : RunScope(scope.keys, scope.sources, scope.filters, values, context, {}, "", scope.groups);
	std::vector<std::string> aggregate_keys;
	for (size_t row = 0; row < rows.count; row++) {
		AggregateKeys(scope, rows, row, first_aggregate, aggregate_keys);
		if (EmptyGroup(aggregate_values, aggregate_keys, first_aggregate)) {
			continue;
		}
		size_t position = 0;
		Lin lin = Evaluate(terms, scope.keys, rows, row, scope.keys.size(), position, &aggregate_values, context,
		                   nullptr, &aggregate_keys);
		for (auto &entry : lin.coef) {
			// Accumulates, because the same column can occur in several rows.
			model_->col_cost[entry.first] += entry.second;
		}
		// A constant counts once per row: a sum grouped by region plus 5 adds 15 to the offset
		// when there are three regions.
		model_->offset += lin.constant;
	}
}

} // namespace solver_internal
} // namespace sovra
