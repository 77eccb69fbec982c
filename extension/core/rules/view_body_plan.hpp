// A rule's body as an incremental view maintains it, taken from the query's bound plan rather than from
// SQL text: the rule engine's tree, bound once, names the sources, the joins between them and the
// conditions the views need.
//
//   [9,,,[10,,,[1,id,a][1,id,b]][11,,,[14,links,a,[5,,b]][2,%3C%3E,,[1,id,a][5,,4]]][12,,,][13,,,[0,a,Node][0,b,Node]][15,,,]]
//     items:      [a.id AS id] [b.id AS id]
//     sources:    [node AS a] [node AS b] [links_table AS jt1]
//     conditions: [jt1.source = a.id] [jt1.target = b.id] [a.id <> 4]
//
// The body reads each variable's concept table under the variable's alias and each bridge under jt<n>,
// in the order the query binds them; a bridge whose table is `self_table` reads the view itself
// (`self_view`). Only conjunctive bodies are taken: variables of one table each, joined inner by keys,
// filtered by comparisons of a stored member with a constant or with another stored member.
//
// DuckDB-free.
#pragma once

#include "ast.hpp"
#include "catalog.hpp"
#include "view_body.hpp"

#include <string>

namespace sovra {

struct ViewSelfReference {
	std::string table; // the table of the relation the view keeps; empty when the body reads no view
	std::string view;  // the view's name, read in that table's place
};

// Throws fivm::FivmError naming `function_name` and what the body holds that a view cannot maintain.
fivm::ViewBody ViewBodyOfTree(const AstNode &root, const CatalogSnapshot &catalog, const ViewSelfReference &self,
                              const std::string &function_name);

// The same from tree text.
fivm::ViewBody ViewBodyOfTreeText(const std::string &tree_text, const CatalogSnapshot &catalog,
                                  const ViewSelfReference &self, const std::string &function_name);

} // namespace sovra
