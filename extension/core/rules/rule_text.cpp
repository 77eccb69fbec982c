/*
 * Turns the bracketed text of a rule into a checked RuleText and writes nodes back to the same
 * bracketed form. ReadRuleText parses the text into a tree, then takes the root's children from
 * the end: an optional semiring, the body, and what remains as heads for ReadConsequence. The
 * heads and the body are pointers into that tree, so they are usable only while it exists.
 * Malformed input ends in an exception whose message starts with the caller's function name. Two
 * helpers at the top work on the wording of duplicate key errors instead.
 */
#include "rule_text.hpp"

#include <cctype>

namespace sovra {

// The decision rests on the message wording alone, compared in lower case; a duplicate key message
// without the "constraint violation: " prefix directly before it gives false.
bool KeyCommittedMeanwhile(const std::string &commit_error) {
	std::string lower;
	for (char ch : commit_error) {
		// The cast to unsigned char is needed because tolower is undefined for negative char
		// values, which bytes above 0x7F can be.
		lower += static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
	}
	return lower.find("constraint violation: duplicate key") != std::string::npos;
}

// Cuts the one sentence about the key out of a longer message, without its full stop. Positions
// are found in the lower-case copy but applied to the original, which works because lowering byte
// by byte keeps the length. For example, 'Error: Duplicate key "id: 1.5" violates it. More' gives
// 'Duplicate key "id: 1.5" violates it'.
std::string DuplicateKeyWords(const std::string &error) {
	std::string lower;
	for (char ch : error) {
		lower += static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
	}
	size_t at = lower.find("duplicate key");
	if (at == std::string::npos) {
		return error;
	}
	const std::string violation = "primary key or unique constraint violation: ";
	size_t from = lower.rfind(violation, at);
	// The longer prefix is kept only when it ends exactly where "duplicate key" begins; an
	// earlier, separate mention of it is ignored.
	from = from != std::string::npos && from + violation.size() == at ? from : at;
	// The key is quoted; the sentence ends at the first full stop after it.
	size_t open = lower.find('"', at);
	size_t close = open == std::string::npos ? std::string::npos : lower.find('"', open + 1);
	// Searching after the closing quote keeps a full stop inside the key, as in 1.5, from ending
	// the sentence. Without a complete pair of quotes the search starts at "duplicate key".
	size_t end = lower.find('.', close == std::string::npos ? at : close);
	return error.substr(from, end == std::string::npos ? std::string::npos : end - from);
}

// Needs at least one text piece, since front and back are edited directly; with a single piece
// both edits land on it. The rules and texts already in the subject are replaced, its other
// contents are kept.
void RefuseNaming(const std::string &function_name, RulesNamed named, RefusalSubject subject) {
	named.texts.front() = function_name + ": " + named.texts.front();
	named.texts.back() += ".";
	// Must be built before the moves below, which take the pieces out of named.
	std::string message = named.Message();
	subject.rules = std::move(named.rules);
	subject.texts = std::move(named.texts);
	throw SubjectRefusal(message, std::move(subject));
}

namespace {

// Adds the closing full stop itself, so the text passed in should not end with one. Being
// noreturn, it lets callers use it as a guard and carry on below with the condition met.
[[noreturn]] void Refuse(const std::string &function_name, const std::string &what) {
	throw RuleError(function_name + ": " + what + ".");
}

std::string Upper(std::string text) {
	for (auto &ch : text) {
		ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
	}
	return text;
}

// The referenced property node of a [2,=] head: [1,p,h] or the alias form [7,ref,[1,p,h]].
const AstNode *HeadReference(const AstNode &node) {
	if (node.Is(NodeCode::COLUMN)) {
		return &node;
	}
	if (node.Is(NodeCode::ALIAS) && node.ChildCount() == 1 && node.Child(0).Is(NodeCode::COLUMN)) {
		return &node.Child(0);
	}
	return nullptr;
}

// Target alias of [14,r,h,[5,,t]...]: the first child, an unnamed constant.
std::string TargetAlias(const AstNode &node, const std::string &function_name) {
	// The count is tested first so that Child(0) exists. A named constant, such as "optional", is
	// not accepted as the target.
	if (node.ChildCount() == 0 || !node.Child(0).Is(NodeCode::CONSTANT) || !node.Child(0).name.empty() ||
	    node.Child(0).value.empty()) {
		Refuse(function_name, "the head " + DescribeNode(node) + " names no target variable; write [" +
		                          std::to_string(node.Code()) + ",<relationship>,<source>,[5,,<target>]...]");
	}
	return node.Child(0).value;
}

// The result borrows from the node: node, value, indexes and the field values are pointers, not
// copies.
Consequence ReadConsequence(const AstNode &node, const std::string &function_name) {
	Consequence head;
	head.node = &node;
	switch (node.code) {
	case NodeCode::BINARY: {
		if ((node.name != "=" && node.name != "==") || node.ChildCount() != 2) {
			Refuse(function_name, "the head " + DescribeNode(node) +
			                          " is not an equality; a property head is written [2,%3D,,[1,<property>,<variable>]<value>]");
		}
		const AstNode *reference = HeadReference(node.Child(0));
		if (!reference || reference->value.empty()) {
			Refuse(function_name, "the head " + DescribeNode(node) +
			                          " does not assign a member of a variable; write [2,%3D,,[1,<property>,<variable>]<value>]");
		}
		head.kind = HeadKind::PROPERTY;
		// In [2,%3D,,[1,total,o]<value>] the member is "total" and the head alias is "o"; children
		// of the reference itself become indexes.
		head.member = reference->name;
		head.head_alias = reference->value;
		head.value = &node.Child(1);
		for (auto &index : reference->children) {
			head.indexes.push_back(index.get());
		}
		break;
	}
	case NodeCode::RELATIONSHIP_CALL:
	case NodeCode::WEIGHTED_CALL: {
		head.member = node.name;
		head.head_alias = node.value;
		head.target_alias = TargetAlias(node, function_name);
		if (head.member.empty() || head.head_alias.empty()) {
			Refuse(function_name, "the head " + DescribeNode(node) + " needs a relationship name and a source variable");
		}
		if (node.Is(NodeCode::RELATIONSHIP_CALL)) {
			head.kind = HeadKind::RELATIONSHIP;
			// Starts at 1 because child 0 is the target already read by TargetAlias.
			for (size_t idx = 1; idx < node.ChildCount(); idx++) {
				if (node.Child(idx).Is(NodeCode::CONSTANT) && node.Child(idx).name == "optional") {
					Refuse(function_name, "the head " + DescribeNode(node) + " is optional; a rule head always holds");
				}
			}
		} else {
			head.kind = HeadKind::WEIGHTED_RELATIONSHIP;
			if (node.ChildCount() < 2) {
				Refuse(function_name, "the weighted head " + DescribeNode(node) + " has no value");
			}
			head.value = &node.Child(1);
			// Child 0 is the target and child 1 the value, so indexes begin at 2.
			for (size_t idx = 2; idx < node.ChildCount(); idx++) {
				head.indexes.push_back(&node.Child(idx));
			}
		}
		break;
	}
	case NodeCode::ENTITY_CREATION: {
		head.kind = HeadKind::ENTITY;
		head.member = node.name;
		if (head.member.empty()) {
			Refuse(function_name, "the entity creation " + DescribeNode(node) + " names no concept");
		}
		for (auto &field : node.children) {
			if (!field->Is(NodeCode::ALIAS) || field->name.empty() || field->ChildCount() != 1) {
				Refuse(function_name, "the field " + DescribeNode(*field) + " of the entity creation of \"" +
				                          head.member + "\" is not written [7,<column>,,<value>]");
			}
			head.fields.emplace_back(field->name, &field->Child(0));
		}
		if (head.fields.empty()) {
			Refuse(function_name, "the entity creation of \"" + head.member + "\" sets no column");
		}
		break;
	}
	default:
		Refuse(function_name, "the node " + DescribeNode(node) +
		                          " cannot be a rule head; heads are property assignments [2], relationship calls "
		                          "[14] / [27] and entity creations [25]");
	}
	return head;
}

} // namespace

std::string Semiring::AggregateFunction() const {
	switch (addition) {
	case SemiringAddition::OR:
		return "bool_or";
	case SemiringAddition::MIN:
		return "min";
	case SemiringAddition::MAX:
		return "max";
	case SemiringAddition::SUM:
		return "sum";
	}
	// Reached only if addition holds none of the four listed values.
	return "min";
}

Semiring ReadSemiring(const AstNode &node, const std::string &function_name) {
	Semiring semiring;
	semiring.name = node.name;
	// Keeps the spelling as written, while the choice below ignores case: "Sum" selects SUM and
	// stays "Sum" here.
	semiring.add_op = node.value;
	std::string add = Upper(node.value);
	if (add == "OR") {
		semiring.addition = SemiringAddition::OR;
	} else if (add == "MIN") {
		semiring.addition = SemiringAddition::MIN;
	} else if (add == "MAX") {
		semiring.addition = SemiringAddition::MAX;
	} else if (add == "SUM") {
		semiring.addition = SemiringAddition::SUM;
	} else {
		Refuse(function_name, "the semiring \"" + node.name + "\" has the unknown addition \"" + node.value +
		                          "\"; use OR, MIN, MAX or SUM");
	}
	// Children may come in any order; a repeated one overwrites the earlier, and unrecognised ones
	// are skipped.
	for (auto &child : node.children) {
		if (child->Is(NodeCode::FUNCTION_CALL)) {
			semiring.mult_op = child->name;
		} else if (child->Is(NodeCode::CONSTANT) && child->name == "zero_literal") {
			semiring.zero_literal = child->value;
		} else if (child->Is(NodeCode::CONSTANT) && child->name == "p_stable") {
			semiring.p_stable = child->value;
		} else if (child->Is(NodeCode::CONSTANT) && child->name == "absorptive") {
			// Only the exact text "1" counts as true.
			semiring.absorptive = child->value == "1";
		}
	}
	return semiring;
}

RuleText ReadRuleText(const std::string &text, const std::string &function_name) {
	RuleText rule;
	rule.text = text;
	try {
		rule.tree = ReadTree(text);
	} catch (const ReaderError &error) {
		// Parser errors are rethrown as RuleError, so that they carry the function name like the
		// other refusals.
		throw RuleError(function_name + ": " + error.what());
	}
	const AstNode &root = *rule.tree;
	if (!root.Is(NodeCode::RULE)) {
		Refuse(function_name, "the rule text starts with " + DescribeNode(root) + "; write [22,<name>,,<heads><body>]");
	}
	rule.encoded_name = root.name;
	// end counts the children not yet claimed. With two heads, a body and a semiring it goes 4, 3,
	// 2, and the last loop reads children 0 and 1.
	size_t end = root.ChildCount();
	if (end > 0 && root.Child(end - 1).Is(NodeCode::SEMIRING)) {
		rule.semiring = ReadSemiring(root.Child(end - 1), function_name);
		end--;
	}
	// Testing for zero first matters: end is unsigned, so end - 1 would wrap to a huge index.
	if (end == 0 || !root.Child(end - 1).Is(NodeCode::QUERY)) {
		RefuseNaming(function_name, RulesNamed().Text("the rule ").Rule(root.name).Text(
		                                " has no body; its last node (before the semiring) must be a query root [9,,,...]"));
	}
	rule.body = &root.Child(end - 1);
	end--;
	if (end == 0) {
		RefuseNaming(function_name, RulesNamed().Text("the rule ").Rule(root.name).Text(
		                                " has no head; write at least one consequence before the body"));
	}
	for (size_t idx = 0; idx < end; idx++) {
		rule.consequences.push_back(ReadConsequence(root.Child(idx), function_name));
	}
	return rule;
}

// Escapes the characters that structure the text, plus spaces and control bytes: a comma (0x2C)
// becomes %2C. The percent sign is escaped too, so a literal "%2C" stays distinct from an encoded
// comma. Bytes from 0x80 up pass unchanged, which leaves UTF-8 intact.
std::string EncodeField(const std::string &field) {
	static const char *hex = "0123456789ABCDEF";
	std::string out;
	out.reserve(field.size());
	for (char ch : field) {
		unsigned char uc = static_cast<unsigned char>(ch);
		if (ch == '%' || ch == '[' || ch == ']' || ch == ',' || uc < 0x20 || ch == ' ' || uc == 0x7f) {
			out.push_back('%');
			out.push_back(hex[uc >> 4]);
			out.push_back(hex[uc & 15]);
		} else {
			out.push_back(ch);
		}
	}
	return out;
}

// Children must be finished node text, as they are joined unescaped and without separators. Code 5
// with value "p" and no children gives [5,,p].
std::string WriteNode(NodeCode code, const std::string &name, const std::string &value,
                      const std::vector<std::string> &children) {
	std::string out = "[" + std::to_string(static_cast<int>(code)) + "," + EncodeField(name) + "," + EncodeField(value);
	if (!children.empty()) {
		out += ",";
		for (auto &child : children) {
			out += child;
		}
	}
	return out + "]";
}

namespace {

void WriteInto(const AstNode &node, const NodeRewrite &rewrite, std::string &out) {
	if (rewrite) {
		// The rewrite is asked before the children are visited, so a replacement stands for the
		// whole subtree and is inserted without escaping.
		if (auto replaced = rewrite(node)) {
			out += *replaced;
			return;
		}
	}
	out += "[" + std::to_string(node.Code()) + "," + EncodeField(node.name) + "," + EncodeField(node.value);
	if (!node.children.empty() || node.bridge) {
		out += ",";
		for (auto &child : node.children) {
			WriteInto(*child, rewrite, out);
		}
	}
	if (node.bridge) {
		// The bridge is written as the last child, with an empty rewrite, so the caller's
		// replacements do not reach inside it.
		WriteInto(*BridgeNode(*node.bridge), NodeRewrite(), out);
	}
	out += "]";
}

} // namespace

// If the rewrite replaces the root, its text is the entire result.
std::string WriteTree(const AstNode &node, const NodeRewrite &rewrite) {
	std::string out;
	WriteInto(node, rewrite, out);
	return out;
}

} // namespace sovra
