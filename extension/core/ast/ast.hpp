// Syntax-tree text reader.
//
// A tree text is one line of nodes "[code,name,value[,]children...]" whose name
// and value fields are percent-encoded. The reader is iterative (no recursion
// over the input), caps nesting depth and total node count, and reports every
// malformed input as a ReaderError naming the byte offset.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace sovra {

class ReaderError : public std::runtime_error {
public:
	explicit ReaderError(const std::string &message) : std::runtime_error(message) {
	}
};

enum class NodeCode : int {
	VARIABLE = 0,
	COLUMN = 1,
	BINARY = 2,
	CONJUNCTION = 3,
	DISJUNCTION = 4,
	CONSTANT = 5,
	FUNCTION_CALL = 6,
	ALIAS = 7,
	PRESENCE = 8,
	QUERY = 9,
	PROJECTIONS = 10,
	FILTERS = 11,
	GROUPING = 12,
	SOURCES = 13,
	RELATIONSHIP_CALL = 14,
	CTES = 15,
	OPTIONS = 16,
	SET_OPERATION = 17,
	PROBLEM = 18,
	PROBLEM_VARIABLES = 19,
	PROBLEM_CONSTRAINTS = 20,
	PROBLEM_OBJECTIVES = 21,
	RULE = 22,
	SEMIRING = 24,
	ENTITY_CREATION = 25,
	LIST = 26,
	WEIGHTED_CALL = 27
};

// The bridge whose own rows a column reads (a friendship's date): the variable at its source and the
// relationship; the column's value names the variable at its target. Written as the column's last child,
// [1,<column>,<target>[16,bridge,<relationship>[5,,<source>]]], which the reader takes into the column.
struct ColumnBridge {
	std::string source;
	std::string member;
	bool operator==(const ColumnBridge &other) const {
		return source == other.source && member == other.member;
	}
	bool operator!=(const ColumnBridge &other) const {
		return !(*this == other);
	}
};

// The name of the node that carries a column's bridge in the text.
extern const char *const kBridgeOfColumn;

struct AstNode {
	NodeCode code = NodeCode::CONSTANT;
	std::string name;  // decoded
	std::string value; // decoded
	std::vector<std::unique_ptr<AstNode>> children;
	size_t offset = 0; // byte offset of the node's '[' in the text
	// Not 0: a column read by a relationship's call (the left side of an equality "[2,=,call,...]"), which joins
	// rows of its own: told apart from every other read of the member, another call's included. The reader
	// numbers each such read once; copies keep the number.
	size_t own_join = 0;
	// The call was marked optional ("[2,=,optional call,...]"): its own join keeps the rows it matches none of.
	bool own_optional = false;
	// A per() key that a group's own query projects first, as a column of its own: the groups' rows are joined
	// to their keys by it, an entity by its whole name. Made by the rewrite that writes those queries; copies
	// keep the mark.
	bool per_key_column = false;
	// A column of a bridge's own rows: that bridge (ColumnBridge); none for every other node.
	std::optional<ColumnBridge> bridge;

	AstNode() = default;
	AstNode(const AstNode &) = delete;
	AstNode &operator=(const AstNode &) = delete;
	// Frees deep trees without recursion.
	~AstNode();

	int Code() const {
		return static_cast<int>(code);
	}
	bool Is(NodeCode c) const {
		return code == c;
	}
	size_t ChildCount() const {
		return children.size();
	}
	const AstNode &Child(size_t idx) const {
		return *children[idx];
	}
	// First direct child with this code (nullptr when none).
	const AstNode *FindChild(NodeCode c) const;
	// True for the named constant "[5,<name>,true]" among the children.
	bool HasMarker(const std::string &marker_name) const;
	// True for an optional source's mark among the children (IsOptionalMark).
	bool MarkedOptional() const;
};

// The mark of an optional source: "[5,optional,true]", or "[5,optional,arms]" for a source the compile of a
// case chain made optional because only the chain's arms read it (kOptionalForArms).
extern const char *const kOptionalForArms;
bool IsOptionalMark(const AstNode &node);

using AstNodePtr = std::unique_ptr<AstNode>;

struct ReaderLimits {
	size_t max_depth = 2000;
	size_t max_nodes = 1000000;
	size_t max_text_bytes = 64u * 1024u * 1024u;
};

// The mark of an equality that a relationship's call states: "[2,=,call,<column><value>]".
extern const char *const kCallMark;
// The mark of a call made optional: "[2,=,optional call,<column><value>]".
extern const char *const kOptionalCallMark;

// A number for the read of a call a rewrite writes (AstNode::own_join), which no read of any tree holds yet.
size_t NewOwnJoin();

// Parses one whole tree text. Throws ReaderError.
AstNodePtr ReadTree(const std::string &text, const ReaderLimits &limits = ReaderLimits());

// A node of `code` with the name and value given, no children: what the passes build trees from.
AstNodePtr NewNode(NodeCode code, const std::string &name = std::string(), const std::string &value = std::string());

// The node a column's bridge is written as, [16,bridge,<relationship>[5,,<source>]]: what a writer of tree
// text puts after the column's children so that ReadTree gives the column back.
AstNodePtr BridgeNode(const ColumnBridge &bridge);

// A copy of `node` and everything under it, offsets included.
AstNodePtr CopyTree(const AstNode &node);

// Percent-decodes one field ("%HH", either hex case; '+' stays '+'). The result
// must be valid UTF-8 without NUL bytes. field_offset is used in messages.
std::string PercentDecode(const std::string &field, size_t field_offset);

// The conjuncts of a filter ([3] nodes flattened, without recursion), in order, appended to `out`.
void CollectConjuncts(const AstNode &node, std::vector<const AstNode *> &out);

// Whether `node` is the constant null ([5,,null]).
bool IsNullConstant(const AstNode &node);

// Compact text form for messages and tests (fields shown decoded).
std::string DumpTree(const AstNode &node);

// True when the two trees have the same shape and the same code, name, value, own join and bridge at every node
// (offsets aside): two occurrences of one expression. Without recursion.
bool SameTree(const AstNode &left, const AstNode &right);

// A total order of trees that agrees with SameTree: 0 exactly when SameTree holds, otherwise -1 or 1 as
// `left` sorts before or after `right`. Without recursion.
int CompareTrees(const AstNode &left, const AstNode &right);

// Orders trees by CompareTrees: a set or map keyed by it holds one entry per expression, wherever the
// expression stands.
struct TreeOrder {
	bool operator()(const AstNode *left, const AstNode *right) const;
};

// Short description of a node for error messages: "node [2,=] at offset 17".
std::string DescribeNode(const AstNode &node);

} // namespace sovra
