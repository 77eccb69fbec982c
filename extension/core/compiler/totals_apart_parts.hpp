// The parts of a query's totals apart (totals_apart.cpp) that the writing of values mixing totals of several
// groups of variables (mixed_totals.cpp) reads too.
#pragma once

#include "ast.hpp"
#include "compiler.hpp"
#include "per_key_parts.hpp"

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace sovra {
namespace plan {

struct BoundPlan;  // bound_plan.hpp
class TreePlan;
struct Variable;

namespace apart {

// Whether a value is one of a group's keys, or an identity field of a variable that is one of them (e.eid beside
// the key e), the fields as the binder records them for the variable: the query's plan is bound when a key that
// is a variable is first asked about, where nothing bound it before.
class KeysReadThrough {
public:
	explicit KeysReadThrough(TreePlan &plan);
	bool operator()(const AstNode &value, const AstNode &keys);

private:
	// The variable a key naming one of the query's sources stands for; null for any other key, or where the
	// query cannot be bound.
	const Variable *KeyVariable(const AstNode &key);
	TreePlan &plan_;
	bool unbound_ = false;
};

// Whether `node` holds an aggregate outside its embedded queries.
bool HoldsAggregate(const AstNode &node);

// Whether `node` is a value of constants only (a literal, a parameter, 1 + 2): it reads no variable and calls
// no total or window.
bool ReadsNoVariable(const AstNode &node);

// What an aggregate reads besides its per() keys: its argument and its own filters.
std::set<std::string> OwnReads(const AstNode &aggregate);

// A condition that some row of a group of variables no item reads passes the filters of that group:
// count() != 0 over the group's filters.
AstNodePtr SomeRowPasses(const std::vector<const AstNode *> &filters);

// A copy of `node` with every mark kept, the nodes of `replacements` replaced by theirs and the conditions of
// `dropped` left out (nullptr where nothing is left).
AstNodePtr CopyReplacing(const AstNode &node, std::map<const AstNode *, AstNodePtr> &replacements,
                         const std::set<const AstNode *> &dropped);

// The query's variables and what relates them: its items, its conditions, its grouping keys and its walks.
struct Relations {
	std::set<std::string> sources, ctes, optional;
	std::vector<const AstNode *> conjuncts;
	per_key::Components components;
};
Relations RelationsOf(const AstNode &root);

// The items of `query` named by `names` where one is not empty, in the order ProjectedItems gives them.
void NameItems(AstNode &query, const std::vector<std::string> &names);

// The sources `query` still reads outside its embedded queries, and those their paths start from; every
// other source leaves it. Returns how many stay.
size_t KeepReadSources(AstNode &query);

} // namespace apart

// The totals `node` computes at its own level (not inside them, nor inside its embedded queries).
void TotalsIn(const AstNode &node, std::vector<const AstNode *> &out);
// A value mixing totals of variables that nothing relates, each of them over its own rows (mixed_totals.cpp):
// the query rewritten so, or nothing where it has not that shape; `several_rows` set where it declines because
// the rows are of several groups of variables, or a condition holds on totals (both read on the rows).
AstNodePtr MixedTotalsApart(const AstNode &root, const CatalogSnapshot &catalog, const CompileOptions &options,
                            bool *several_rows = nullptr);
// Such a value beside the groups of several groups of variables (mixed_totals_of_rows.cpp): computed on the
// rows those groups give side by side, each total over its own rows; nothing where it has not that shape.
std::optional<CompileResult> MixedTotalsBesideGroupsOfRows(const AstNode &root, const CatalogSnapshot &catalog,
                                                           const CompileOptions &options);
// The query's values mixing such totals written: either of the two above, or nothing.
std::optional<CompileResult> WriteMixedTotalsApart(const AstNode &root, const CatalogSnapshot &catalog,
                                                   const CompileOptions &options);

} // namespace plan
} // namespace sovra
