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
// A weighted view keeps one payload per key, and every source of a row multiplies its payload in. Its
// body reads the view under one variable (`variable`, the one whose value the rule's head combines) and
// every other variable's concept table as keys only (each row weighs the semiring's one): a road
// through a key that is no concept's row is no road. Only keys are read.
//
//   [9,,,[10,,,[1,id,n]][11,,,[27,road,p,[5,,n][0,w,Primitive]][2,%3C%3E,,[1,id,n][5,,2]]][12,,,][13,,,[0,p,Node][0,n,Node]][15,,,]]
//   with the view __fivm__node__dist read under p:
//     items:      [n.id AS id]
//     sources:    [__fivm__node__dist AS p] [node AS n, keys only] [rel_road AS jt1]
//     conditions: [jt1.source_id = p.id] [jt1.target_id = n.id] [n.id <> 2]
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
	std::string variable; // a weighted view: the variable read from the view; empty for a Boolean one
};

// Throws fivm::FivmError naming `function_name` and what the body holds that a view cannot maintain.
fivm::ViewBody ViewBodyOfTree(const AstNode &root, const CatalogSnapshot &catalog, const ViewSelfReference &self,
                              const std::string &function_name);

// The same from tree text.
fivm::ViewBody ViewBodyOfTreeText(const std::string &tree_text, const CatalogSnapshot &catalog,
                                  const ViewSelfReference &self, const std::string &function_name);

} // namespace sovra
