// The binder's records of what a bound tree reads: the reads of multi-valued members and the nodes that
// mention a relation (see bound_reads.hpp).
#include "bound_reads.hpp"

#include "bound_scopes.hpp"

#include <algorithm>
#include <cctype>
#include <functional>
#include <map>
#include <set>

namespace sovra {
namespace plan {

bool BooleanShaped(const AstNode &operand) {
	switch (operand.code) {
	case NodeCode::BINARY:
	case NodeCode::CONJUNCTION:
	case NodeCode::DISJUNCTION:
	case NodeCode::PRESENCE:
	case NodeCode::RELATIONSHIP_CALL:
	case NodeCode::WEIGHTED_CALL:
		return true;
	case NodeCode::FUNCTION_CALL:
		return operand.name == "NOT";
	default:
		return false;
	}
}

namespace {

// The walk recording BoundPlan::member_reads: where each read stands, and what stands between it and its query.
// A node's `condition` flag says it stands where a condition is expected (a filter, an operand of a conjunction,
// a negation or a disjunction written as a test): a disjunction there is a test, as is one of two Boolean arms.
class MemberReadRecorder {
public:
	MemberReadRecorder(BoundPlan &plan, const CatalogSnapshot &catalog) : plan_(plan), catalog_(catalog) {
		for (auto &scope : plan_.scopes) {
			if (scope.node) {
				scope_of_.emplace(scope.node, scope.id);
			}
		}
	}

	void Record(const AstNode &root) {
		Visit(root, false);
	}

private:
	BoundPlan &plan_;
	const CatalogSnapshot &catalog_;
	std::map<const AstNode *, int> scope_of_;
	int scope_ = -1;
	const AstNode *query_ = nullptr;
	const AstNode *part_ = nullptr;
	bool in_condition_ = false;
	const AstNode *test_ = nullptr;
	std::vector<const AstNode *> path_;
	std::vector<const AstNode *> aggregates_;
	size_t visited_ = 0;  // the nodes the walk has reached
	// Per query entered (outermost first): the concept variable nodes its filters name, by alias (the first).
	std::vector<std::map<std::string, const AstNode *>> named_;

	// The concept variable nodes under `node` (not in a query it embeds), by alias.
	void NamedVariables(const AstNode &node, std::map<std::string, const AstNode *> &out) const {
		if (node.Is(NodeCode::QUERY) || node.Is(NodeCode::SET_OPERATION)) {
			return;
		}
		if (node.Is(NodeCode::VARIABLE) && !node.name.empty() && catalog_.FindConcept(node.value)) {
			out.emplace(node.name, &node);
		}
		for (auto &child : node.children) {
			NamedVariables(*child, out);
		}
	}

	// The variable node the filters around name `alias` by, innermost query first; null for none.
	const AstNode *Named(const std::string &alias) const {
		for (auto at = named_.rbegin(); at != named_.rend(); ++at) {
			auto found = at->find(alias);
			if (found != at->end()) {
				return found->second;
			}
		}
		return nullptr;
	}

	int Resolve(const std::string &alias) const {
		for (int s = scope_; s >= 0; s = plan_.scopes[s].parent) {
			for (size_t i = 0; i < plan_.variables.size(); i++) {
				if (plan_.variables[i].scope == s && plan_.variables[i].alias == alias) {
					return static_cast<int>(i);
				}
			}
		}
		return -1;
	}

	// The relationship a column reads on a concept variable, or null (a bridge's own column, a property, a
	// column of another variable). An alias no scope binds reads the concept of the variable node the filters
	// around name it by (`named`).
	const RelationshipInfo *MemberOf(const AstNode &column, int *variable = nullptr, const AstNode **named = nullptr) const {
		if (!column.Is(NodeCode::COLUMN) || OwnedByBridge(column)) {
			return nullptr;
		}
		int found = Resolve(column.value);
		const AstNode *node = found < 0 ? Named(column.value) : nullptr;
		if (found < 0 ? !node : plan_.variables[found].concept_name.empty()) {
			return nullptr;
		}
		const std::string &concept_name = node ? node->value : plan_.variables[found].concept_name;
		if (catalog_.FindProperty(concept_name, column.name) && column.children.empty()) {
			return nullptr;
		}
		if (variable) {
			*variable = found;
		}
		if (named) {
			*named = node;
		}
		return catalog_.FindRelationship(concept_name, column.name);
	}

	// `child` of the node on top of path_, standing where a condition is expected or not, written as a test
	// there when `test` is not null.
	void Child(const AstNode &child, bool condition, const AstNode *test = nullptr) {
		const AstNode *outer_test = test_;
		bool outer_in_condition = in_condition_;
		if (test) {
			test_ = test;
		}
		in_condition_ = in_condition_ || condition;
		Visit(child, condition);
		test_ = outer_test;
		in_condition_ = outer_in_condition;
	}

	void Visit(const AstNode &node, bool condition) {
		size_t order = visited_++;
		int outer_scope = scope_;
		auto scope = scope_of_.find(&node);
		if (scope != scope_of_.end()) {
			scope_ = scope->second;
		}
		if (node.Is(NodeCode::QUERY) || node.Is(NodeCode::SET_OPERATION)) {
			if (query_) {
				plan_.embedded_queries.push_back(PlacedNodeRecord {&node, query_, path_, order});
			}
			const AstNode *outer_query = query_, *outer_part = part_, *outer_test = test_;
			bool outer_in_condition = in_condition_;
			std::vector<const AstNode *> outer_path = std::move(path_), outer_aggregates = std::move(aggregates_);
			query_ = &node;
			test_ = nullptr;
			in_condition_ = false;
			path_ = {&node};
			aggregates_.clear();
			named_.emplace_back();
			if (const AstNode *filters = node.FindChild(NodeCode::FILTERS)) {
				for (auto &child : filters->children) {
					NamedVariables(*child, named_.back());
				}
			}
			for (auto &child : node.children) {
				part_ = child.get();
				Child(*child, false);
			}
			named_.pop_back();
			query_ = outer_query, part_ = outer_part, test_ = outer_test, in_condition_ = outer_in_condition;
			path_ = std::move(outer_path), aggregates_ = std::move(outer_aggregates);
			scope_ = outer_scope;
			return;
		}
		int variable = -1;
		const AstNode *named = nullptr;
		const RelationshipInfo *read = node.Is(NodeCode::COLUMN) ? MemberOf(node, &variable, &named) : nullptr;
		if (read && read->mapping.kind != MappingKind::FK && query_) {
			MemberReadRecord record;
			record.column = &node;
			record.scope = scope_;
			record.variable = variable;
			record.named = named;
			record.kind = read->mapping.kind;
			record.query = query_;
			record.part = part_;
			record.in_condition = in_condition_;
			record.path = path_;
			record.aggregates = aggregates_;
			record.test = test_;
			record.order = order;
			plan_.member_reads.push_back(std::move(record));
		}
		bool aggregate = node.Is(NodeCode::FUNCTION_CALL) && IsAggregateCall(node);
		if (aggregate && query_) {
			plan_.aggregate_calls.push_back(AggregateCallRecord {&node, query_, path_, aggregates_, test_, order});
		}
		if (query_ && node.Is(NodeCode::FUNCTION_CALL) && IsWindowName(node.name)) {
			plan_.window_calls.push_back(PlacedNodeRecord {&node, query_, path_, order});
		}
		if (query_ && IsValueVariable(node)) {
			plan_.value_reads.push_back(PlacedNodeRecord {&node, query_, path_, order});
		}
		path_.push_back(&node);
		if (aggregate) {
			aggregates_.push_back(&node);
		}
		switch (node.code) {
		case NodeCode::PRESENCE:
		case NodeCode::RELATIONSHIP_CALL:
		case NodeCode::WEIGHTED_CALL:
			for (auto &child : node.children) {
				Child(*child, false, &node);
			}
			break;
		case NodeCode::FUNCTION_CALL:
			for (auto &child : node.children) {
				bool negation = node.name == "NOT";
				Child(*child, negation || child->Is(NodeCode::FILTERS), negation ? &node : nullptr);
			}
			break;
		case NodeCode::FILTERS:
		case NodeCode::CONJUNCTION:
			for (auto &child : node.children) {
				Child(*child, true);
			}
			break;
		case NodeCode::DISJUNCTION: {
			bool test = condition ||
			            (node.ChildCount() == 2 && BooleanShaped(node.Child(0)) && BooleanShaped(node.Child(1)));
			for (auto &child : node.children) {
				Child(*child, test, test ? &node : nullptr);
			}
			break;
		}
		case NodeCode::BINARY: {
			// A value bridge compared equal, or with null for a difference, is an existence test of its rows: the
			// compared value is read where the comparison stands.
			bool equal = node.name == "=" || node.name == "==";
			const RelationshipInfo *left = node.ChildCount() == 2 ? MemberOf(node.Child(0)) : nullptr;
			bool test = left && left->mapping.kind == MappingKind::JV &&
			            (equal || ((node.name == "!=" || node.name == "<>") && IsNullConstant(node.Child(1))));
			for (size_t i = 0; i < node.ChildCount(); i++) {
				Child(node.Child(i), false, test && (i == 0 || !equal) ? &node : nullptr);
			}
			break;
		}
		default:
			for (auto &child : node.children) {
				Child(*child, false);
			}
			break;
		}
		if (aggregate) {
			aggregates_.pop_back();
		}
		path_.pop_back();
		scope_ = outer_scope;
	}
};

} // namespace

namespace {

std::string LowerName(std::string text) {
	std::transform(text.begin(), text.end(), text.begin(), [](unsigned char ch) { return std::tolower(ch); });
	return text;
}

bool IsZeroConstant(const AstNode &node) {
	return node.Is(NodeCode::CONSTANT) && node.name.empty() && node.value == "0";
}

// The walk behind BoundPlan::mentions and MentionsUnder: every node, in the tree's order, each variable
// resolved through the scope the walk stands in.
class MentionWalk {
public:
	// `beside`: the walk reads a value beside the tree the plan was bound from (see MentionsUnder).
	MentionWalk(const BoundPlan &plan, const CatalogSnapshot &catalog, std::vector<Mention> &out, bool beside = false)
	    : plan_(plan), catalog_(catalog), out_(out), beside_(beside) {
		for (auto &scope : plan.scopes) {
			if (scope.node) {
				scope_of_.emplace(scope.node, scope.id);
			}
		}
	}

	// The query the walk starts in (the root of the tree bound), or null for a value beside it.
	void StartIn(const AstNode *query) {
		query_ = query;
	}

	void Walk(const AstNode &node, int scope, bool negated, bool aggregated, bool projected) {
		auto entered = scope_of_.find(&node);
		if (entered != scope_of_.end()) {
			scope = entered->second;
		}
		const AstNode *outer_query = query_, *outer_total = total_;
		if (node.Is(NodeCode::QUERY) || node.Is(NodeCode::SET_OPERATION)) {
			query_ = &node;
			total_ = nullptr;
		}
		switch (node.code) {
		case NodeCode::VARIABLE:
			if (!node.value.empty() && catalog_.FindConcept(node.value)) {
				Mention mention = At(MentionKind::ROWS, node, negated, aggregated, projected);
				mention.concept_name = node.value;
				out_.push_back(std::move(mention));
			}
			// A source's path steps from a variable of the scope the source is bound in.
			if (const Variable *source = plan_.OfSource(node)) {
				scope = source->scope;
			}
			break;
		case NodeCode::COLUMN:
			// A column of a bridge's own rows is no member of its target.
			if (const Variable *var = OwnedByBridge(node) ? nullptr : Resolve(scope, node.value)) {
				Mention mention = OnVariable(MentionKind::MEMBER, node, *var, negated, aggregated, projected);
				mention.key_field = var->IdentifiedBy(node.name) || (!var->key.empty() && node.name == var->key);
				mention.reach = ReachOf(*var, node, mention.key_field);
				if (compared_.count(&node) && !var->concept_name.empty()) {
					const RelationshipInfo *rel = catalog_.FindRelationship(var->concept_name, node.name);
					mention.compared_over_bridge = rel && rel->mapping.kind == MappingKind::JT;
				}
				out_.push_back(std::move(mention));
			}
			break;
		case NodeCode::RELATIONSHIP_CALL:
		case NodeCode::WEIGHTED_CALL:
			if (const Variable *var = Resolve(scope, node.value)) {
				out_.push_back(OnVariable(MentionKind::CALL, node, *var, negated, aggregated, projected));
			}
			break;
		case NodeCode::FUNCTION_CALL: {
			std::string name = LowerName(node.name);
			if (name == "not") {
				negated = true;
			} else if (IsTotalOrWindowName(name)) {
				aggregated = true;
			}
			if (!total_ && IsAggregateCall(node)) {
				total_ = &node;
			}
			break;
		}
		case NodeCode::BINARY: {
			std::string op = LowerName(node.name);
			bool equality = (op == "==" || op == "=") && node.ChildCount() == 2;
			if (op == "not in") {
				negated = true;
			}
			// count(...) == 0: "there is none".
			if (equality && node.Child(0).Is(NodeCode::FUNCTION_CALL) && LowerName(node.Child(0).name) == "count" &&
			    IsZeroConstant(node.Child(1))) {
				negated = true;
			}
			for (int side = 0; equality && side < 2; side++) {
				if (node.Child(side).Is(NodeCode::COLUMN) && node.Child(1 - side).Is(NodeCode::VARIABLE)) {
					compared_.insert(&node.Child(side));
				}
			}
			break;
		}
		default:
			break;
		}
		for (auto &child : node.children) {
			Walk(*child, scope, negated, aggregated, projected);
		}
		query_ = outer_query;
		total_ = outer_total;
	}

private:
	const BoundPlan &plan_;
	const CatalogSnapshot &catalog_;
	std::vector<Mention> &out_;
	bool beside_ = false;
	std::map<const AstNode *, int> scope_of_;
	// Members compared with a variable: c.staff == p.
	std::set<const AstNode *> compared_;
	// The query the walk stands in and the outermost aggregate call of it around the walk (Mention::query, total).
	const AstNode *query_ = nullptr;
	const AstNode *total_ = nullptr;

	// What the member `column` reads on `var` reaches (Mention::reach), as the catalog records its concept's
	// members: a property read as it is, a relationship by how its pairs are stored.
	MemberReach ReachOf(const Variable &var, const AstNode &column, bool key_field) const {
		if (key_field) {
			return MemberReach::KEY;
		}
		if (var.concept_name.empty() || OwnedByBridge(column)) {
			return MemberReach::OTHER;
		}
		if (catalog_.FindProperty(var.concept_name, column.name) && column.children.empty()) {
			return MemberReach::PROPERTY;
		}
		const RelationshipInfo *rel = catalog_.FindRelationship(var.concept_name, column.name);
		if (!rel) {
			return MemberReach::OTHER;
		}
		return rel->mapping.kind == MappingKind::FK ? MemberReach::ONE : MemberReach::MANY;
	}

	const Variable *Resolve(int scope, const std::string &alias) const {
		for (int s = scope; s >= 0 && s < static_cast<int>(plan_.scopes.size()); s = plan_.scopes[s].parent) {
			if (const Variable *var = plan_.Find(s, alias)) {
				return var;
			}
		}
		if (beside_) {
			for (auto &var : plan_.variables) {
				if (var.alias == alias) {
					return &var;
				}
			}
		}
		return nullptr;
	}

	Mention At(MentionKind kind, const AstNode &node, bool negated, bool aggregated, bool projected) const {
		Mention mention;
		mention.kind = kind;
		mention.node = &node;
		mention.query = query_;
		mention.total = total_;
		mention.negated = negated;
		mention.aggregated = aggregated;
		mention.projected = projected;
		return mention;
	}

	Mention OnVariable(MentionKind kind, const AstNode &node, const Variable &var, bool negated, bool aggregated,
	                   bool projected) const {
		Mention mention = At(kind, node, negated, aggregated, projected);
		mention.concept_name = var.node ? var.node->value : var.concept_name;
		mention.alias = var.alias;
		mention.member = node.name;
		return mention;
	}
};

} // namespace

std::vector<Mention> MentionsUnder(const BoundPlan &plan, const AstNode &node, int scope,
                                   const CatalogSnapshot &catalog, bool negated, bool aggregated) {
	std::vector<Mention> out;
	MentionWalk(plan, catalog, out, true).Walk(node, scope, negated, aggregated, false);
	return out;
}

void RecordMemberReads(BoundPlan &plan, const AstNode &root, const CatalogSnapshot &catalog) {
	MemberReadRecorder(plan, catalog).Record(root);
}

void RecordMentions(BoundPlan &plan, const AstNode &root, const CatalogSnapshot &catalog) {
	MentionWalk mentions(plan, catalog, plan.mentions);
	if (root.Is(NodeCode::QUERY)) {
		mentions.StartIn(&root);
		for (auto &child : root.children) {
			mentions.Walk(*child, 0, false, false, child->Is(NodeCode::PROJECTIONS));
		}
	} else {
		mentions.Walk(root, 0, false, false, false);
	}
}

} // namespace plan
} // namespace sovra
