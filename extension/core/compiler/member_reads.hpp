// Where the reads of multi-valued members land (SourcesDecision::member_joins), by the read.
#pragma once

#include "ast.hpp"

#include <functional>

namespace sovra {
namespace compile {

// Where the join of one read of a multi-valued member lands (SourcesDecision::member_joins): in a local scope
// (its node; one join per variable, member and index trees in the scope), read from an enclosing scope that
// joined it before, or one join of the query's rows shared by every read of the same member there.
struct MemberLanding {
	const AstNode *scope = nullptr;  // null: the query's rows
	bool enclosing = false;          // the scope encloses the one the read is written in, and joined it already
	// The first read of the join where it lands (the scope, the query's rows or a scalar aggregate's own rows),
	// in the writing's order: it writes the join, the others read it.
	bool writes = false;
	bool optional = false;           // the query's rows: a LEFT JOIN beside its optional variable's own
	// Not null: the own rows of that scalar aggregate (SourcesDecision::scalar_rows) instead of the query's,
	// where `writes` marks its first read of the join.
	const AstNode *own_rows = nullptr;
};

// One read of a multi-valued member as the writing reads it: its column node, and where a part holding it is
// written again, the node it is written again at (null: where it stands). A value variable's value is written
// at each read of the variable (BoundValueText: the read), a key of an aggregate over rows of its own again
// as the query's key it is correlated on (PerKeyAggregate: the aggregate), and in those rows the aggregate
// itself, written first by a filter holding it or by a binding's value (SourcesDecision::aggregate_copies: the
// filter, the binding's equality), then where it stands.
struct MemberReadAt {
	const AstNode *column;
	const AstNode *rewrite = nullptr;
	bool operator<(const MemberReadAt &other) const {
		return column != other.column ? std::less<const AstNode *>()(column, other.column)
		                              : std::less<const AstNode *>()(rewrite, other.rewrite);
	}
};

} // namespace compile
} // namespace sovra
