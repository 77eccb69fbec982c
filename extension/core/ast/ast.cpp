/*
 * Parses the bracketed tree text into AstNode trees and supplies the copying, comparing,
 * flattening and printing that work on them. ReadTree scans from left to right with an explicit
 * stack of open nodes: opening a node splits and decodes its fields, and closing it applies the
 * steps that need its children, namely taking in a column's bridge and numbering a call's read.
 * Nodes are owned by their parent's children vector, so the stack holds plain pointers.
 * CompareTrees defines when two trees are equal, and SameTree and TreeOrder rest on it. The
 * counter behind own_join is shared by the whole process.
 */
#include "ast.hpp"
#include "sql_text.hpp"

#include <algorithm>
#include <atomic>
#include <utility>

namespace sovra {

namespace {

// The gap at 23 mirrors NodeCode, which has no such value. A code added to the enum is refused by
// ReadTree until it is added here too.
bool IsKnownCode(long code) {
	return (code >= 0 && code <= 22) || (code >= 24 && code <= 27);
}

int HexValue(char c) {
	if (c >= '0' && c <= '9') {
		return c - '0';
	}
	if (c >= 'a' && c <= 'f') {
		return c - 'a' + 10;
	}
	if (c >= 'A' && c <= 'F') {
		return c - 'A' + 10;
	}
	return -1;
}

// Shows up to 40 bytes starting 20 before pos, so offset 100 shows bytes 80 to 119. Non-ASCII
// bytes become '?', which also covers a multi-byte character cut at either end.
std::string Excerpt(const std::string &text, size_t pos) {
	size_t begin = pos > 20 ? pos - 20 : 0;
	std::string out = text.substr(begin, 40);
	for (auto &ch : out) {
		unsigned char uc = static_cast<unsigned char>(ch);
		if (uc < 0x20 || uc >= 0x7f) {
			ch = '?';
		}
	}
	return out;
}

// An empty text leaves the excerpt out. PercentDecode relies on this, because it holds one field
// and not the whole text that pos counts in.
[[noreturn]] void Fail(const std::string &text, size_t pos, const std::string &what) {
	std::string message = "cannot read the syntax-tree text at offset " + std::to_string(pos) + ": " + what;
	if (!text.empty()) {
		message += " (near \"" + Excerpt(text, pos) + "\")";
	}
	message += ".";
	throw ReaderError(message);
}

// Returns the length of the UTF-8 sequence starting at data[i], or 0 if invalid.
size_t Utf8SequenceLength(const std::string &data, size_t i) {
	unsigned char c0 = static_cast<unsigned char>(data[i]);
	size_t need;
	unsigned int cp;
	if (c0 < 0x80) {
		return 1;
	} else if ((c0 & 0xE0) == 0xC0) {
		need = 1;
		cp = c0 & 0x1F;
	} else if ((c0 & 0xF0) == 0xE0) {
		need = 2;
		cp = c0 & 0x0F;
	} else if ((c0 & 0xF8) == 0xF0) {
		need = 3;
		cp = c0 & 0x07;
	} else {
		return 0;
	}
	// i + need is the index of the last continuation byte, so a sequence that runs past the end is
	// refused before those bytes are read.
	if (i + need >= data.size()) {
		return 0;
	}
	for (size_t k = 1; k <= need; k++) {
		unsigned char ck = static_cast<unsigned char>(data[i + k]);
		if ((ck & 0xC0) != 0x80) {
			return 0;
		}
		cp = (cp << 6) | (ck & 0x3F);
	}
	// Refuses overlong forms, surrogates and values above 10FFFF. The bytes C0 80, for example,
	// give cp 0 with need 1, a value that must be written as one byte.
	if ((need == 1 && cp < 0x80) || (need == 2 && cp < 0x800) || (need == 3 && cp < 0x10000) || cp > 0x10FFFF ||
	    (cp >= 0xD800 && cp <= 0xDFFF)) {
		return 0;
	}
	return need + 1;
}

} // namespace

AstNode::~AstNode() {
	// Move grandchildren out before each child dies so destruction never recurses deeply.
	std::vector<std::unique_ptr<AstNode>> pending = std::move(children);
	while (!pending.empty()) {
		std::unique_ptr<AstNode> node = std::move(pending.back());
		pending.pop_back();
		if (!node) {
			continue;
		}
		for (auto &child : node->children) {
			pending.push_back(std::move(child));
		}
		// With its children gone, the node that dies at the end of this pass finds nothing to walk
		// in its own destructor.
		node->children.clear();
	}
}

const AstNode *AstNode::FindChild(NodeCode c) const {
	for (auto &child : children) {
		if (child->code == c) {
			return child.get();
		}
	}
	return nullptr;
}

const char *const kOptionalForArms = "arms";

bool IsOptionalMark(const AstNode &node) {
	return node.code == NodeCode::CONSTANT && node.name == "optional" &&
	       (node.value == "true" || node.value == kOptionalForArms);
}

// Accepts both values of the mark, "true" and "arms", whereas HasMarker("optional") finds only
// "true".
bool AstNode::MarkedOptional() const {
	return std::any_of(children.begin(), children.end(), [](const AstNodePtr &child) { return IsOptionalMark(*child); });
}

bool AstNode::HasMarker(const std::string &marker_name) const {
	for (auto &child : children) {
		if (child->code == NodeCode::CONSTANT && child->name == marker_name && child->value == "true") {
			return true;
		}
	}
	return false;
}

// Decodes first and validates afterwards, because one character may be spread over several
// escapes: "%C3%A9" becomes two bytes that are valid only together. Bytes written without an
// escape go through the same validation.
std::string PercentDecode(const std::string &field, size_t field_offset) {
	std::string out;
	if (field.find('%') == std::string::npos) {
		out = field;
	} else {
		out.reserve(field.size());
		for (size_t i = 0; i < field.size(); i++) {
			char c = field[i];
			if (c != '%') {
				out.push_back(c);
				continue;
			}
			// Both digits must lie inside the field: in "%4" the index i + 2 equals the size 2 and
			// is refused, while "%41" passes and gives 4 * 16 + 1 = 65, 'A'.
			if (i + 2 >= field.size()) {
				Fail(std::string(), field_offset + i, "incomplete percent escape \"" + field.substr(i) + "\"");
			}
			int hi = HexValue(field[i + 1]);
			int lo = HexValue(field[i + 2]);
			if (hi < 0 || lo < 0) {
				Fail(std::string(), field_offset + i,
				     "malformed percent escape \"" + sql::Utf8Prefix(field.substr(i), 3) +
				         "\"; write %HH with two hex digits");
			}
			out.push_back(static_cast<char>(hi * 16 + lo));
			i += 2;
		}
	}
	// Errors found here name the start of the field, since positions in the decoded bytes no
	// longer match positions in the text.
	for (size_t i = 0; i < out.size();) {
		if (out[i] == '\0') {
			Fail(std::string(), field_offset, "a field decodes to a NUL byte");
		}
		size_t len = Utf8SequenceLength(out, i);
		if (len == 0) {
			Fail(std::string(), field_offset, "a field decodes to invalid UTF-8");
		}
		i += len;
	}
	return out;
}

AstNodePtr NewNode(NodeCode code, const std::string &name, const std::string &value) {
	auto node = std::make_unique<AstNode>();
	node->code = code;
	node->name = name;
	node->value = value;
	return node;
}

const char *const kBridgeOfColumn = "bridge";

AstNodePtr BridgeNode(const ColumnBridge &bridge) {
	auto node = NewNode(NodeCode::OPTIONS, kBridgeOfColumn, bridge.member);
	node->children.push_back(NewNode(NodeCode::CONSTANT, std::string(), bridge.source));
	return node;
}

// Copies the marks as well as the fields, so a copied call read keeps its own_join number and
// still compares equal to the original. It recurses once per level of the tree.
AstNodePtr CopyTree(const AstNode &node) {
	auto copy = NewNode(node.code, node.name, node.value);
	copy->offset = node.offset;
	copy->own_join = node.own_join;
	copy->own_optional = node.own_optional;
	copy->per_key_column = node.per_key_column;
	copy->bridge = node.bridge;
	for (auto &child : node.children) {
		copy->children.push_back(CopyTree(*child));
	}
	return copy;
}

const char *const kCallMark = "call";
const char *const kOptionalCallMark = "optional call";

namespace {
// Numbers the reads of relationship calls across every tree read, so that two trees never share one.
std::atomic<size_t> own_joins {0};
} // namespace

// The increment comes before the value is returned, so the first number is 1 and 0 keeps meaning
// "no own join". The atomic counter gives concurrent callers different numbers.
size_t NewOwnJoin() {
	return ++own_joins;
}

// For "[2,=,call,[1,a,b][5,,3]]" the root opens with code 2, name "=" and value "call". The column
// and the constant then open and close in turn, and closing the root numbers the column's read.
AstNodePtr ReadTree(const std::string &text, const ReaderLimits &limits) {
	if (text.empty()) {
		Fail(text, 0, "the text is empty; expected a node such as \"[9,,,...]\"");
	}
	if (text.size() > limits.max_text_bytes) {
		Fail(text, 0, "the text is longer than " + std::to_string(limits.max_text_bytes) + " bytes");
	}
	AstNodePtr root;
	// The open nodes, root first. The pointers stay valid while children vectors grow, because
	// growth moves the unique_ptrs and not the nodes.
	std::vector<AstNode *> stack;
	size_t node_count = 0;
	size_t pos = 0;
	const size_t n = text.size();

	// A column's bridge, [16,bridge,<relationship>[5,,<source>]] as its last child, goes into the column.
	auto take_bridge = [&](AstNode &column) {
		for (size_t idx = 0; idx < column.children.size(); idx++) {
			const AstNode &child = *column.children[idx];
			if (!child.Is(NodeCode::OPTIONS) || child.name != kBridgeOfColumn) {
				continue;
			}
			const AstNode *source = child.ChildCount() == 1 ? &child.Child(0) : nullptr;
			if (idx + 1 != column.children.size() || child.value.empty() || !source ||
			    !source->Is(NodeCode::CONSTANT) || !source->name.empty() || source->value.empty() ||
			    !source->children.empty()) {
				Fail(text, child.offset,
				     "a column's bridge is its last child, written [16,bridge,<relationship>[5,,<source>]]");
			}
			// Both strings are copied into the column before pop_back destroys the child they come
			// from.
			column.bridge = ColumnBridge {source->value, child.value};
			column.children.pop_back();
			return;
		}
	};

	auto open_node = [&]() {
		// text[pos] == '['
		size_t start = pos;
		pos++;
		// The stack holds the open ancestors, so with a limit of 2000 the node that would be level
		// 2001 is refused.
		if (stack.size() >= limits.max_depth) {
			Fail(text, start, "nodes are nested deeper than " + std::to_string(limits.max_depth) + " levels");
		}
		if (++node_count > limits.max_nodes) {
			Fail(text, start, "the text holds more than " + std::to_string(limits.max_nodes) + " nodes");
		}
		// code
		size_t code_begin = pos;
		long code = 0;
		while (pos < n && text[pos] >= '0' && text[pos] <= '9') {
			// At most six digits are read, so code cannot overflow before IsKnownCode checks it.
			if (pos - code_begin >= 6) {
				Fail(text, code_begin, "the node code is too long");
			}
			code = code * 10 + (text[pos] - '0');
			pos++;
		}
		if (pos == code_begin) {
			Fail(text, code_begin, "expected a decimal node code after \"[\"");
		}
		if (pos >= n || text[pos] != ',') {
			Fail(text, pos, "expected \",\" after the node code");
		}
		// Must come before the cast to NodeCode below, so that a node only ever holds a declared
		// code.
		if (!IsKnownCode(code)) {
			Fail(text, code_begin, "unknown node code " + std::to_string(code));
		}
		pos++;
		// name: up to the next ','
		size_t name_begin = pos;
		// Only a comma ends the name, so brackets may stand in it unescaped, but a comma must be
		// written %2C.
		while (pos < n && text[pos] != ',') {
			pos++;
		}
		if (pos >= n) {
			Fail(text, name_begin, "unterminated name field; expected \",\"");
		}
		std::string raw_name = text.substr(name_begin, pos - name_begin);
		pos++;
		// value: up to ',', '[' or ']'
		size_t value_begin = pos;
		// A value also ends at a bracket, so '[' and ']' need escapes here. The comma before the
		// children is optional, and just one is skipped: a second reaches the main loop and is
		// refused.
		while (pos < n && text[pos] != ',' && text[pos] != '[' && text[pos] != ']') {
			pos++;
		}
		if (pos >= n) {
			Fail(text, value_begin, "unterminated node; expected \"]\"");
		}
		std::string raw_value = text.substr(value_begin, pos - value_begin);
		if (text[pos] == ',') {
			pos++; // optional separator
		}
		auto node = std::make_unique<AstNode>();
		node->code = static_cast<NodeCode>(code);
		node->offset = start;
		// The fields are decoded after they are split, so an escaped comma or bracket stays part
		// of its field.
		node->name = PercentDecode(raw_name, name_begin);
		node->value = PercentDecode(raw_value, value_begin);
		AstNode *raw = node.get();
		if (stack.empty()) {
			root = std::move(node);
		} else {
			stack.back()->children.push_back(std::move(node));
		}
		stack.push_back(raw);
	};

	if (text[0] != '[') {
		Fail(text, 0, "expected \"[\" at the start of the text");
	}
	// open_node expects to stand on '[', which the check above guarantees for the root and the
	// loop's test for later nodes.
	open_node();
	while (!stack.empty()) {
		if (pos >= n) {
			Fail(text, n, "unexpected end of text; " + std::to_string(stack.size()) + " node(s) not closed with \"]\"");
		}
		char c = text[pos];
		if (c == '[') {
			open_node();
		} else if (c == ']') {
			AstNode *closed = stack.back();
			// Done at the closing bracket because the bridge must be the last child, which is
			// known only once all children are read.
			if (closed->Is(NodeCode::COLUMN) && !closed->children.empty()) {
				take_bridge(*closed);
			}
			// Only an equality with exactly two children, the left one a column, gets a number.
			// Other nodes keep own_join 0.
			bool optional_call = closed->value == kOptionalCallMark;
			if (closed->Is(NodeCode::BINARY) && (closed->value == kCallMark || optional_call) &&
			    closed->ChildCount() == 2 && closed->Child(0).Is(NodeCode::COLUMN)) {
				closed->children[0]->own_join = ++own_joins;
				closed->children[0]->own_optional = optional_call;
			}
			stack.pop_back();
			pos++;
		} else {
			Fail(text, pos, std::string("unexpected character \"") + c + "\"; expected \"[\" or \"]\"");
		}
	}
	// Nothing may follow the root, not even a line break.
	if (pos != n) {
		Fail(text, pos, "unexpected text after the closing \"]\" of the root node");
	}
	return root;
}

static void DumpInto(const AstNode &node, std::string &out) {
	out += "[" + std::to_string(node.Code()) + "," + node.name + "," + node.value;
	if (!node.children.empty()) {
		out += ",";
	}
	// Together with the test above this writes one comma whether the column has children, a bridge
	// or both. A bridge m from s prints as "[1,x,y,[16,bridge,m,[5,,s]]]".
	if (node.bridge && node.children.empty()) {
		out += ",";
	}
	for (auto &child : node.children) {
		DumpInto(*child, out);
	}
	if (node.bridge) {
		DumpInto(*BridgeNode(*node.bridge), out);
	}
	out += "]";
}

void CollectConjuncts(const AstNode &node, std::vector<const AstNode *> &out) {
	std::vector<const AstNode *> stack {&node};
	while (!stack.empty()) {
		const AstNode *current = stack.back();
		stack.pop_back();
		// The right side is pushed first so that the left is popped first: ((a and b) and c) gives
		// a, b, c. A conjunction without exactly two children is returned whole.
		if (current->Is(NodeCode::CONJUNCTION) && current->ChildCount() == 2) {
			stack.push_back(&current->Child(1));
			stack.push_back(&current->Child(0));
		} else {
			out.push_back(current);
		}
	}
}

std::string DumpTree(const AstNode &node) {
	std::string out;
	DumpInto(node, out);
	return out;
}

namespace {

// Two nodes by their own fields: code, name, value, own join, bridge and number of children.
int CompareNodes(const AstNode &a, const AstNode &b) {
	if (a.code != b.code) {
		return a.code < b.code ? -1 : 1;
	}
	if (int by_name = a.name.compare(b.name)) {
		return by_name < 0 ? -1 : 1;
	}
	if (int by_value = a.value.compare(b.value)) {
		return by_value < 0 ? -1 : 1;
	}
	if (a.own_join != b.own_join) {
		return a.own_join < b.own_join ? -1 : 1;  // two calls' reads are reads of two joins
	}
	if (a.bridge != b.bridge) {
		if (!a.bridge || !b.bridge) {
			return a.bridge ? 1 : -1;  // a column of a bridge's rows is not its target's column
		}
		if (int by_source = a.bridge->source.compare(b.bridge->source)) {
			return by_source < 0 ? -1 : 1;
		}
		// The bridges differ and their sources are equal, so the members must differ and 0 is not
		// possible here.
		return a.bridge->member < b.bridge->member ? -1 : 1;
	}
	// Equal counts let CompareTrees pair the children by index without running past the shorter
	// list.
	if (a.children.size() != b.children.size()) {
		return a.children.size() < b.children.size() ? -1 : 1;
	}
	return 0;
}

} // namespace

int CompareTrees(const AstNode &left, const AstNode &right) {
	// Node by node in prefix order: with the number of children in each node's fields, the sequence is the
	// tree, so equal sequences are one tree. Two leaves (most keys) are compared without a stack.
	if (&left == &right) {
		return 0;
	}
	if (int by_root = CompareNodes(left, right)) {
		return by_root;
	}
	if (left.children.empty()) {
		return 0;
	}
	std::vector<std::pair<const AstNode *, const AstNode *>> stack;
	// Pushed last to first, so child 0 and all below it are compared before child 1.
	for (size_t idx = left.children.size(); idx-- > 0;) {
		stack.emplace_back(left.children[idx].get(), right.children[idx].get());
	}
	while (!stack.empty()) {
		const AstNode *a = stack.back().first;
		const AstNode *b = stack.back().second;
		stack.pop_back();
		if (a == b) {
			continue;
		}
		if (int by_node = CompareNodes(*a, *b)) {
			return by_node;
		}
		for (size_t idx = a->children.size(); idx-- > 0;) {
			stack.emplace_back(a->children[idx].get(), b->children[idx].get());
		}
	}
	return 0;
}

// The empty name sets it apart from named constants such as markers. Only the two spellings listed
// count, so "Null" does not.
bool IsNullConstant(const AstNode &node) {
	return node.Is(NodeCode::CONSTANT) && node.name.empty() && (node.value == "null" || node.value == "NULL");
}

bool SameTree(const AstNode &left, const AstNode &right) {
	return CompareTrees(left, right) == 0;
}

// Both pointers are dereferenced, so a container using this order must not hold a null key.
bool TreeOrder::operator()(const AstNode *left, const AstNode *right) const {
	return CompareTrees(*left, *right) < 0;
}

std::string DescribeNode(const AstNode &node) {
	std::string shown = node.name;
	if (shown.size() > 40) {
		shown = sql::Utf8Prefix(shown, 40) + "...";
	}
	return "node [" + std::to_string(node.Code()) + "," + shown + "] at offset " + std::to_string(node.offset);
}

} // namespace sovra
