// A rule's body as an incremental view maintains it, built from the query's bound plan.
#include "view_body_plan.hpp"

#include "bound_plan.hpp"
#include "fivm.hpp"
#include "tree_refusal.hpp"

#include <map>
#include <set>

namespace sovra {

namespace {

using fivm::Condition;
using fivm::FivmError;
using fivm::Operand;
using fivm::ViewBody;

class BodyBuilder {
public:
	// Binding happens in the initializer list, so a body the binder refuses throws here and
	// Build() is never reached. The tree and catalog are held by reference and must outlive the
	// builder.
	BodyBuilder(const AstNode &root, const CatalogSnapshot &catalog, const ViewSelfReference &self,
	            const std::string &function_name)
	    : root_(root), catalog_(catalog), self_(self), function_name_(function_name),
	      plan_(BindBody(root, catalog, function_name)) {
	}

	ViewBody Build() {
		if (!root_.Is(NodeCode::QUERY)) {
			Fail("the body is not one query");
		}
		// One scope means the body has no nested part, so every later lookup can use scope 0, as
		// VariableOf does.
		if (plan_.scopes.size() != 1 || !plan_.aggregates.empty() || !plan_.graph_calls.empty()) {
			Fail("it holds a negation, a disjunction, an embedded query, an aggregate or a graph call");
		}
		const AstNode *grouping = root_.FindChild(NodeCode::GROUPING);
		const AstNode *ctes = root_.FindChild(NodeCode::CTES);
		// An empty grouping or CTE node is accepted, since the tree carries these even when
		// unused; an options node is refused by its mere presence.
		if ((grouping && grouping->ChildCount() > 0) || (ctes && ctes->ChildCount() > 0) ||
		    root_.FindChild(NodeCode::OPTIONS)) {
			Fail("it groups, orders, limits or defines common table expressions");
		}
		ViewBody body;
		bool weighted = !self_.variable.empty();
		for (auto &variable : plan_.variables) {
			// Each variable must map to exactly one table with a known key, because joins and bare
			// variables are later written as alias.key.
			if (variable.source != plan::SourceKind::CONCEPT || variable.tables.size() != 1 || variable.key.empty() ||
			    variable.optional) {
				Fail("variable '" + variable.alias + "' is not read from one concept table of its own");
			}
			if (weighted && variable.alias == self_.variable) {
				body.sources.push_back({"", self_.view, variable.alias});
				reads_self_ = true;
			} else {
				// A weighted view reads a concept's table only to know its keys: its rows weigh nothing.
				body.sources.push_back({"", variable.tables[0], variable.alias, weighted});
			}
		}
		// Checked before any join is added: without the view among its variables, a weighted body
		// would have no source carrying the payloads built so far.
		if (weighted && !reads_self_) {
			Fail("'" + self_.variable + "', the variable view '" + self_.view + "' is read under, is not a variable of the body");
		}
		// Conditions in the order the query states them: the joins of its sources first, then the
		// relationship calls that bind a value (so that every filter can read the value), then each
		// filter, a relationship call bringing its join's conditions where it stands.
		std::map<const AstNode *, const plan::Join *> join_of;
		// Indexes the joins by the tree node that states them, so that the filter passes can tell
		// a relationship call from a comparison by its address.
		for (auto &join : plan_.joins) {
			if (join.kind != plan::JoinKind::INNER || join.qualified) {
				Fail("the relationship '" + join.member + "' is optional, tested or stored as typed keys");
			}
			join_of[join.node] = &join;
		}
		std::vector<const AstNode *> conjuncts = plan::FilterConjuncts(root_);
		std::set<const AstNode *> stated(conjuncts.begin(), conjuncts.end());
		std::set<const AstNode *> done;
		// Joins that are no top-level filter have no place of their own among the conjuncts, so
		// they go first. `done` keeps the later passes from adding a join twice, which would read
		// its bridge under a second alias.
		for (auto &join : plan_.joins) {
			// A weighted body joins every bridge first: the bridges hold the keys its filters read.
			if (!stated.count(join.node) || weighted) {
				AddJoin(join, body);
				done.insert(join.node);
			}
		}
		// With the filters "w < 5" and then a call binding w, this pass adds the call first;
		// otherwise Value() would refuse w as unbound when it reached the comparison.
		for (const AstNode *conjunct : conjuncts) {
			if (join_of.count(conjunct) && BindsAValue(*conjunct) && !done.count(conjunct)) {
				AddJoin(*join_of[conjunct], body);
				done.insert(conjunct);
			}
		}
		for (const AstNode *conjunct : conjuncts) {
			if (done.count(conjunct)) {
				continue;
			}
			if (join_of.count(conjunct)) {
				AddJoin(*join_of[conjunct], body);
			} else {
				body.conditions.push_back(Comparison(*conjunct));
			}
		}
		// Can be decided only now, since AddJoin sets reads_self_ when a bridge turns out to be
		// the view's own table.
		if (!self_.table.empty() && !reads_self_) {
			Fail("it does not read '" + self_.table + "', the relation view '" + self_.view + "' keeps");
		}
		const AstNode *projections = root_.FindChild(NodeCode::PROJECTIONS);
		if (!projections || projections->ChildCount() == 0) {
			Fail("it selects nothing");
		}
		for (auto &projection : projections->children) {
			const AstNode *expr = projection.get();
			std::string alias;
			if (expr->Is(NodeCode::ALIAS) && expr->ChildCount() == 1) {
				alias = expr->name;
				expr = &expr->Child(0);
			}
			// Resolved after all joins, so an item may be a value variable. An unaliased column is
			// named after its member; any other unaliased expression keeps an empty alias.
			Operand operand = Value(*expr);
			if (alias.empty() && expr->Is(NodeCode::COLUMN)) {
				alias = expr->name;
			}
			body.items.push_back({operand, alias});
		}
		return body;
	}

private:
	[[noreturn]] void Fail(const std::string &what) const {
		Refuse(function_name_, what);
	}

	// Static so that BindBody can refuse while the members are still being initialized. `what`
	// lands inside the parentheses of the sentence, so it is worded as a clause without a full
	// stop.
	[[noreturn]] static void Refuse(const std::string &function_name, const std::string &what) {
		throw FivmError(function_name + ": cannot maintain this rule's body as an incremental view (" + what +
		                "); a view's rule joins concepts by their relationships and compares their members with "
		                "constants.");
	}

	// The body's bound plan; a body the binder refuses is not one a view can maintain.
	static plan::BoundPlan BindBody(const AstNode &root, const CatalogSnapshot &catalog,
	                                const std::string &function_name) {
		// The binder's CompileError becomes a FivmError carrying its message, so a caller handles
		// one kind of refusal for a body that cannot be maintained.
		try {
			return plan::Bind(root, catalog);
		} catch (const CompileError &e) {
			Refuse(function_name, e.what());
		}
	}

	static Operand Column(const std::string &qualifier, const std::string &column) {
		Operand operand;
		operand.kind = Operand::COLUMN;
		operand.column = {qualifier, column};
		return operand;
	}

	// Looks in scope 0, the only one Build() lets through.
	const plan::Variable &VariableOf(const std::string &alias) const {
		const plan::Variable *variable = plan_.Find(0, alias);
		if (!variable) {
			Fail("'" + alias + "' is not a variable of the body");
		}
		return *variable;
	}

	// Adds one relationship. A key stored in the child's own table needs just one equality and no
	// new source. A bridge becomes a source with two equalities: for links from a to b, jt1.source
	// = a.id and then jt1.target = b.id.
	void AddJoin(const plan::Join &join, ViewBody &body) {
		if (join.keys != plan::JoinKeys::BRIDGE) {
			if (!self_.variable.empty()) {
				Fail("the relationship '" + join.member + "' is stored in a concept's table, which a weighted view does not read");
			}
			body.conditions.push_back({Column(join.child, join.child_column), "=", Column(join.parent, join.parent_key)});
			return;
		}
		std::string alias = "jt" + std::to_string(++bridges_);
		// A bridge that is the relation being maintained is read through the view under the same
		// jt alias, so the conditions below need no special case.
		bool self = !self_.table.empty() && join.bridge == self_.table;
		reads_self_ = reads_self_ || self;
		body.sources.push_back({"", self ? self_.view : join.bridge, alias});
		body.conditions.push_back({Column(alias, join.child_column), "=", Key(join.child)});
		body.conditions.push_back({Column(alias, join.parent_key), "=", Key(join.parent)});
		if (join.node && join.node->Is(NodeCode::WEIGHTED_CALL)) {
			BindWeightedCall(*join.node, join, alias, body);
		}
	}

	// A relationship call whose value is a value variable ([27,...,<target>[0,v,Primitive]...]).
	static bool BindsAValue(const AstNode &call) {
		return call.Is(NodeCode::WEIGHTED_CALL) && call.ChildCount() >= 2 && call.Child(1).Is(NodeCode::VARIABLE) &&
		       call.Child(1).value == "Primitive";
	}

	// A relationship call with a value ([27,member,source,[5,,target]<value><index values>...]): the value
	// is the bridge's value column, which binds a value variable met the first time and is compared
	// with anything else; each index value is compared with its index column.
	void BindWeightedCall(const AstNode &call, const plan::Join &join, const std::string &alias, ViewBody &body) {
		const RelationshipInfo *relationship = catalog_.FindRelationship(VariableOf(join.child).concept_name, join.member);
		// The test for fewer than two children comes before the subtraction, which is unsigned and
		// would wrap. Child 0 is the target, child 1 the value and the rest are indexes, so a call
		// with three children needs exactly one index column.
		if (!relationship || relationship->mapping.value_column.empty() || call.ChildCount() < 2 ||
		    call.ChildCount() - 2 != relationship->mapping.index_columns.size()) {
			Fail("the relationship '" + join.member + "' is called with values its table does not hold");
		}
		const AstNode &value = call.Child(1);
		Operand column = Column(alias, relationship->mapping.value_column);
		// The first use of a value variable only records its column and adds no condition. If a
		// second call repeats w, the else branch equates the second bridge's value column with the
		// first one's, which joins the two on equal values.
		if (value.Is(NodeCode::VARIABLE) && value.value == "Primitive" && !values_.count(value.name)) {
			values_.emplace(value.name, column);
		} else {
			body.conditions.push_back({column, "=", Value(value)});
		}
		for (size_t i = 0; i + 2 < call.ChildCount(); i++) {
			body.conditions.push_back({Column(alias, relationship->mapping.index_columns[i]), "=", Value(call.Child(2 + i))});
		}
	}

	Operand Key(const std::string &alias) const {
		return Column(alias, VariableOf(alias).key);
	}

	// A stored member of a variable ([1,member,alias]), a variable itself (its key) or a constant.
	Operand Value(const AstNode &node) const {
		// Must precede the general variable case, which would take the value variable for a
		// concept variable and look for its key.
		if (node.Is(NodeCode::VARIABLE) && node.value == "Primitive") {
			auto found = values_.find(node.name);
			if (found == values_.end()) {
				Fail("the value '" + node.name + "' is bound by no relationship call of the body");
			}
			return found->second;
		}
		if (node.Is(NodeCode::VARIABLE)) {
			return Key(node.name);
		}
		if (node.Is(NodeCode::COLUMN) && node.ChildCount() == 0 && !plan::OwnedByBridge(node)) {
			const plan::Variable &variable = VariableOf(node.value);
			// Tested before the weighted refusal, so keys stay readable in both forms. Other
			// members go through the catalog, because a member's name and its column's name may
			// differ.
			if (node.name == variable.key) {
				return Key(variable.alias);
			}
			if (!self_.variable.empty()) {
				Fail("'" + node.name + "' of '" + variable.alias + "' is not its key, and a weighted view reads only keys");
			}
			const PropertyInfo *property = catalog_.FindProperty(variable.concept_name, node.name);
			if (!property) {
				Fail("'" + node.name + "' of '" + variable.alias + "' is not a member stored in its table");
			}
			return Column(variable.alias, property->column);
		}
		if (node.Is(NodeCode::CONSTANT) && node.ChildCount() == 0) {
			return Constant(node.value);
		}
		Fail("a value other than a stored member or a constant");
	}

	Operand Constant(const std::string &value) const {
		Operand operand;
		// Strips the outer quotes and folds each doubled quote into one: 'it''s' becomes it's. The
		// bound i + 2 < size keeps the closing quote from being taken for the second half of a
		// pair.
		if (value.size() >= 2 && value.front() == '\'' && value.back() == '\'') {
			operand.text = true;
			for (size_t i = 1; i + 1 < value.size(); i++) {
				operand.literal += value[i];
				if (value[i] == '\'' && i + 2 < value.size() && value[i + 1] == '\'') {
					i++;
				}
			}
			return operand;
		}
		// Only these spellings count as Booleans and they are normalized to lower case; TRUE falls
		// through to the number test and is refused.
		if (value == "true" || value == "false" || value == "True" || value == "False") {
			operand.literal = value == "true" || value == "True" ? "true" : "false";
			return operand;
		}
		// The parse only validates; the literal keeps its original text, so no digits are lost to
		// rounding through a double.
		double number;
		size_t used = 0;
		try {
			number = std::stod(value, &used);
		} catch (const std::exception &) {
			used = 0;
		}
		(void)number;
		// The whole text must be consumed: 12abc stops after 2 of 5 characters and is refused. The
		// empty text needs its own test, as there `used` and the size are both 0.
		if (value.empty() || used != value.size()) {
			Fail("the constant '" + value + "' is neither a number, a text nor a Boolean");
		}
		operand.literal = value;
		return operand;
	}

	Condition Comparison(const AstNode &node) const {
		static const std::set<std::string> equal = {"=", "=="}, differ = {"!=", "<>"},
		                                    ordered = {"<", "<=", ">", ">="};
		if (!node.Is(NodeCode::BINARY) || node.ChildCount() != 2 ||
		    !(equal.count(node.name) || differ.count(node.name) || ordered.count(node.name))) {
			Fail("a condition other than a comparison");
		}
		// Folds the spellings into one operator each, == into = and != into <>, while ordered
		// operators pass unchanged. Operands keep their sides, so 4 < a.id is not turned round.
		std::string op = equal.count(node.name) ? "=" : differ.count(node.name) ? "<>" : node.name;
		return {Value(node.Child(0)), op, Value(node.Child(1))};
	}

	const AstNode &root_;
	const CatalogSnapshot &catalog_;
	ViewSelfReference self_;
	std::string function_name_;
	plan::BoundPlan plan_;
	std::map<std::string, Operand> values_; // value variables and the bridge columns that bind them
	int bridges_ = 0;
	// Set by a weighted variable or by a bridge on the view's table; Build() uses it to refuse a
	// body that never reads the view it should.
	bool reads_self_ = false;
};

} // namespace

fivm::ViewBody ViewBodyOfTree(const AstNode &root, const CatalogSnapshot &catalog, const ViewSelfReference &self,
                              const std::string &function_name) {
	return BodyBuilder(root, catalog, self, function_name).Build();
}

fivm::ViewBody ViewBodyOfTreeText(const std::string &tree_text, const CatalogSnapshot &catalog,
                                  const ViewSelfReference &self, const std::string &function_name) {
	AstNodePtr root;
	// Malformed tree text is reported as a FivmError too, prefixed with the calling function's
	// name.
	try {
		root = ReadTree(tree_text);
	} catch (const ReaderError &e) {
		throw FivmError(function_name + ": " + e.what());
	}
	return ViewBodyOfTree(*root, catalog, self, function_name);
}

} // namespace sovra
