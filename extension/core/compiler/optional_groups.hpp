// Optional variables among totals apart: which groups of variables hold only optional ones.
#pragma once

#include <set>
#include <string>
#include <vector>

#include "ast.hpp"

namespace sovra {
namespace plan {
namespace per_key {
struct Components;
}

// Whether the group of variables named by `root` holds optional variables and no others.
bool OnlyOptionalVariables(const std::string &root, const std::set<std::string> &sources,
                           const std::set<std::string> &optional, per_key::Components &components);
// Whether each optional variable stands in a group of optional variables alone: nothing relates it to the
// query's other variables, and no filter (`conjuncts`) tests whether it has a row but one that asks only that
// it has some (PresenceTests).
bool OptionalVariablesApart(const std::set<std::string> &sources, const std::set<std::string> &optional,
                            per_key::Components &components, const std::vector<const AstNode *> &conjuncts);
// The filters that test an optional variable present (where(o)): its group has rows, or the query none.
std::vector<const AstNode *> PresenceTests(const std::set<std::string> &optional,
                                          const std::vector<const AstNode *> &conjuncts);
// The rows of an optional group's items, or where it has none one row of them as over no rows: its keys NULL,
// its counts 0, its other totals NULL, and arithmetic over them as over those.
// `group_by_at`: where the grouping keys of `rows` start, when it is one SELECT grouped by plain keys and nothing
// after them (CompileResult::group_by_at); 0 for any other statement.
std::string RowsOrNone(const std::string &rows, size_t group_by_at, const std::vector<const AstNode *> &items);

} // namespace plan
} // namespace sovra
