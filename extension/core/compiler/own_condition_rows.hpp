// Conditions on totals over rows of their own: over variables only they name, or beside totals apart.
#pragma once

#include "ast.hpp"
#include "compiler.hpp"

#include <optional>

namespace sovra {
namespace plan {

// The query of the rows of `aggregate`, a total without per() keys standing in a condition of `root`, whose
// variables nothing but it names and nothing relates to the query's other variables (`count(h) > 0`,
// `count(h).where(h.age > 35) >= 2` beside `select(count(c))` or `select(c.name)`): the same total in every
// group and over all the rows, the total over its own variables' rows alone. Joined to the query's rows (or a
// group's), it would count each of its rows once per row of theirs. Nothing where the aggregate has not that
// shape.
AstNodePtr ConditionOfItsOwnRows(const AstNode &root, const AstNode &aggregate);

// A query of totals that stand apart (WriteTotalsApart) under conditions on totals without per() keys alone
// (conditions_beside_totals.cpp): the totals written apart as without the conditions, each condition over the
// rows of the variables it reads, keeping the one row where all hold. Nothing where the query has not that
// shape.
std::optional<CompileResult> ConditionsBesideTotalsApart(const AstNode &root, const CatalogSnapshot &catalog,
                                                         const CompileOptions &options);

} // namespace plan
} // namespace sovra
