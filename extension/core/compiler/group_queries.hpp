// The queries of the groups one statement of totals apart writes (WriteTotalsApart, WritePerKeyGroups). Each
// part of the statement writes the totals it holds apart, each as a query of its own group of variables, and
// parts share such queries: a total over variables nothing relates is the same query at every level of a
// rollup, and in each group of per() keys it stands beside. While the statement is written, the thread writing
// it keeps each such query it compiled by its tree: a later part reads the text the first compiled, and the
// query is bound and compiled once.
#pragma once

#include "compiler.hpp"

namespace sovra {

struct AstNode;
class CatalogSnapshot;

namespace plan {

// The kept queries of one statement's writing, from its construction to its end. A statement written inside
// another (a level of a rollup, a group's own statement) keeps its queries with the one around it.
class GroupQueriesOfOneStatement {
public:
	GroupQueriesOfOneStatement();
	~GroupQueriesOfOneStatement();
	GroupQueriesOfOneStatement(const GroupQueriesOfOneStatement &) = delete;
	GroupQueriesOfOneStatement &operator=(const GroupQueriesOfOneStatement &) = delete;

private:
	bool opened_;  // this writing keeps the queries (no writing around it does)
};

// The compile of one group's query (CompileTree): the one the statement being written already made of the
// same tree under the same options and catalog, or one made now and kept for the rest of the statement.
// Outside such a writing, and under a printer watching the compile (which sees every statement written), the
// query is compiled as it stands.
CompileResult CompileGroupQuery(const AstNode &query, const CatalogSnapshot &catalog, const CompileOptions &options);

} // namespace plan
} // namespace sovra
