// Reading the problem text into its sections, and writing nodes back as tree text.
#include "problem.hpp"

#include <algorithm>

namespace sovra {

namespace {

// Opens the messages built by Refuse. A ReaderError from ReadTree does not get it: ReadProblem
// puts only the function name before that text.
const char kReader[] = "sovra_solve_prescriptive: cannot read the problem text: ";

// Never returns, so the callers read on after a failed check without a return of their own; the
// node passed in is the one the message describes.
[[noreturn]] void Refuse(const AstNode &node, const std::string &what) {
	throw ProblemError(kReader + what + " (" + DescribeNode(node) + ").");
}

void Expect(const AstNode &node, NodeCode code, const std::string &what) {
	if (!node.Is(code)) {
		Refuse(node, "expected " + what);
	}
}

// The match is exact: a CONSTANT with a name, with children or with the value "null" in lower case
// is kept as a bound expression.
bool IsMissingBound(const AstNode &node) {
	return node.Is(NodeCode::CONSTANT) && node.name.empty() && node.value == "NULL" && node.children.empty();
}

// The variable is appended only after its last check, so a refused node adds nothing to the
// problem. Its bounds and filters are plain pointers into the parsed tree, not copies.
void ReadVariable(const AstNode &node, ProblemText &problem) {
	Expect(node, NodeCode::FUNCTION_CALL, "a variable node [6,<name>,<type>,...]");
	ProblemVariableNode variable;
	variable.name = node.name;
	variable.offset = node.offset;
	if (variable.name.empty()) {
		Refuse(node, "a variable node needs a name");
	}
	if (node.value == "cont") {
		variable.type = VariableType::CONTINUOUS;
	} else if (node.value == "int") {
		variable.type = VariableType::INTEGER;
	} else if (node.value == "bin") {
		variable.type = VariableType::BINARY;
	} else {
		Refuse(node, "the variable type '" + node.value + "' is not one of cont, int, bin");
	}
	// Has to come before the Child calls below: children 0 to 3 are read unconditionally, child 4
	// only when there are five.
	if (node.ChildCount() != 4 && node.ChildCount() != 5) {
		Refuse(node, "a variable node holds a lower bound, an upper bound, the base concept, the property and an "
		             "optional filter node");
	}
	// A null pointer stands for a bound that is not given, so code using lower or upper has to
	// test it first.
	variable.lower = IsMissingBound(node.Child(0)) ? nullptr : &node.Child(0);
	variable.upper = IsMissingBound(node.Child(1)) ? nullptr : &node.Child(1);
	const AstNode &base = node.Child(2);
	Expect(base, NodeCode::VARIABLE, "the base concept node [0,<concept>,Concept]");
	if (base.value != "Concept" || base.name.empty() || !base.children.empty()) {
		Refuse(base, "expected the base concept node [0,<concept>,Concept]");
	}
	const AstNode &property = node.Child(3);
	Expect(property, NodeCode::COLUMN, "the property node [1,<property>,<concept>]");
	if (property.name.empty() || !property.children.empty()) {
		Refuse(property, "expected the property node [1,<property>,<concept>]");
	}
	variable.base_concept = base.name;
	variable.property = property.name;
	if (node.ChildCount() == 5) {
		Expect(node.Child(4), NodeCode::FILTERS, "a filter node [11,,,...]");
		variable.filters = &node.Child(4);
	}
	// Compares with each variable read so far, so the error describes the second node of the pair,
	// not the first.
	for (auto &other : problem.variables) {
		if (other.name == variable.name) {
			Refuse(node, "the variable name '" + variable.name + "' is used twice");
		}
	}
	problem.variables.push_back(variable);
}

void ReadConstraint(const AstNode &node, ProblemText &problem) {
	Expect(node, NodeCode::FUNCTION_CALL, "a constraint node [6,<name>,,...]");
	ProblemConstraintNode constraint;
	constraint.name = node.name;
	constraint.offset = node.offset;
	if (constraint.name.empty()) {
		Refuse(node, "a constraint node needs a name");
	}
	if (node.ChildCount() != 2 && node.ChildCount() != 3) {
		Refuse(node, "a constraint node holds a formula, an optional filter node and the key list");
	}
	constraint.formula = &node.Child(0);
	if (node.ChildCount() == 3) {
		Expect(node.Child(1), NodeCode::FILTERS, "a filter node [11,,,...]");
		constraint.filters = &node.Child(1);
	}
	// The key list is found from the end because the filter node is optional: it is child 1 of
	// two, or child 2 of three.
	const AstNode &keys = node.Child(node.ChildCount() - 1);
	Expect(keys, NodeCode::GROUPING, "the key list [12,,,...] as the last child of a constraint");
	// An empty key list passes and leaves keys empty. Keys stay in the order of the text, and
	// repeated ones are kept.
	for (auto &key : keys.children) {
		if (!key->Is(NodeCode::CONSTANT) || key->value.empty() || !key->children.empty()) {
			Refuse(*key, "expected a key leaf [5,,<key name>]");
		}
		constraint.keys.push_back(key->value);
	}
	problem.constraints.push_back(constraint);
}

// Escapes the characters that shape the tree text, so a comma or bracket inside a name cannot be
// taken for structure: "a,b" becomes "a%2Cb". The loop variable is unsigned because a negative
// char would index outside kHex; a UTF-8 "é" gives "%C3%A9".
void PercentEncode(const std::string &field, std::string &out) {
	static const char kHex[] = "0123456789ABCDEF";
	for (unsigned char c : field) {
		if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '.' ||
		    c == '-' || c == '~' || c == '/') {
			out += static_cast<char>(c);
		} else {
			out += '%';
			out += kHex[c >> 4];
			out += kHex[c & 15];
		}
	}
}

} // namespace

// The nodes that the result points to belong to the tree in problem.root, so they can be used only
// as long as that tree lives.
ProblemText ReadProblem(const std::string &text) {
	ProblemText problem;
	ReaderLimits limits;
	limits.max_depth = 400;
	try {
		problem.root = ReadTree(text, limits);
	} catch (const ReaderError &error) {
		// Turned into a ProblemError so that callers see one exception type for unreadable text
		// and for a wrong structure.
		throw ProblemError(std::string("sovra_solve_prescriptive: ") + error.what());
	}
	const AstNode &root = *problem.root;
	Expect(root, NodeCode::PROBLEM, "the problem root [18,,,...]");
	if (root.ChildCount() != 4) {
		Refuse(root, "the problem root holds exactly four sections: variables, constraints, objectives, references");
	}
	Expect(root.Child(0), NodeCode::PROBLEM_VARIABLES, "the variables section [19,,,...]");
	Expect(root.Child(1), NodeCode::PROBLEM_CONSTRAINTS, "the constraints section [20,,,...]");
	Expect(root.Child(2), NodeCode::PROBLEM_OBJECTIVES, "the objectives section [21,,,...]");
	Expect(root.Child(3), NodeCode::GROUPING, "the reference list [12,,,...]");
	for (auto &child : root.Child(0).children) {
		ReadVariable(*child, problem);
	}
	for (auto &child : root.Child(1).children) {
		ReadConstraint(*child, problem);
	}
	const AstNode &objectives = root.Child(2);
	// No objective at all is accepted and leaves problem.objective as it was constructed. With
	// several, the error describes the first surplus one.
	if (objectives.ChildCount() > 1) {
		Refuse(objectives.Child(1), "a problem has at most one objective");
	}
	if (objectives.ChildCount() == 1) {
		const AstNode &objective = objectives.Child(0);
		Expect(objective, NodeCode::FUNCTION_CALL, "an objective node [6,minimize|maximize,,<formula>]");
		if (objective.name != "minimize" && objective.name != "maximize") {
			Refuse(objective, "the objective sense '" + objective.name + "' is not minimize or maximize");
		}
		if (objective.ChildCount() != 1) {
			Refuse(objective, "an objective node holds exactly one formula");
		}
		problem.objective = ProblemObjectiveNode {objective.name == "maximize", &objective.Child(0)};
	}
	for (auto &reference : root.Child(3).children) {
		Expect(*reference, NodeCode::VARIABLE, "a concept or reference node [0,<alias>,<concept>] in the reference list");
		if (reference->name.empty() || reference->value.empty()) {
			Refuse(*reference, "a reference node needs an alias and a concept");
		}
		// For a repeated alias the order keeps the first position while the map keeps the last
		// node: a, b, a gives the order a, b, with a leading to the third node.
		if (!problem.references.count(reference->name)) {
			problem.reference_order.push_back(reference->name);
		}
		problem.references[reference->name] = reference.get();
	}
	return problem;
}

// The head of a node is written when it is pushed and its closing bracket when it is popped, with
// nothing between siblings: a GROUPING of two constants gives "[12,,,[5,,a][5,,b]]".
std::string WriteNode(const AstNode &node) {
	// Iterative: an explicit stack of (node, next child) frames.
	std::string out;
	std::vector<std::pair<const AstNode *, size_t>> stack;
	// Owns the nodes made by BridgeNode, since the stack holds only plain pointers. They have to
	// live until the loop ends; growth of this vector moves the owning pointers, not the nodes.
	std::vector<AstNodePtr> bridges;
	auto open = [&out](const AstNode &n) {
		out += '[';
		out += std::to_string(n.Code());
		out += ',';
		PercentEncode(n.name, out);
		out += ',';
		PercentEncode(n.value, out);
		// Lists are written with their comma even when empty, as the package writes them.
		bool list = n.Is(NodeCode::PROJECTIONS) || n.Is(NodeCode::FILTERS) || n.Is(NodeCode::GROUPING) ||
		            n.Is(NodeCode::SOURCES) || n.Is(NodeCode::CTES) || n.Is(NodeCode::PROBLEM) ||
		            n.Is(NodeCode::PROBLEM_VARIABLES) || n.Is(NodeCode::PROBLEM_CONSTRAINTS) ||
		            n.Is(NodeCode::PROBLEM_OBJECTIVES) || n.Is(NodeCode::LIST);
		if (!n.children.empty() || list || n.bridge) {
			out += ',';
		}
	};
	open(node);
	stack.emplace_back(&node, 0);
	while (!stack.empty()) {
		auto &frame = stack.back();
		if (frame.second < frame.first->children.size()) {
			// The index advances before the push below, because emplace_back may reallocate the
			// stack and leave frame dangling. The child reference stays good, as it leads into the
			// tree.
			const AstNode &child = *frame.first->children[frame.second++];
			open(child);
			stack.emplace_back(&child, 0);
		} else if (frame.second == frame.first->children.size() && frame.first->bridge) {
			// A column's bridge is written as its last child.
			frame.second++;
			// The index now stands one past the child count, so the next visit to this frame
			// closes the node instead of writing the bridge again.
			bridges.push_back(BridgeNode(*frame.first->bridge));
			open(*bridges.back());
			stack.emplace_back(bridges.back().get(), 0);
		} else {
			out += ']';
			stack.pop_back();
		}
	}
	return out;
}

} // namespace sovra
