// The binder's records of what a bound tree reads, filled once its variables are bound (bound_reads.cpp):
// BoundPlan::member_reads and BoundPlan::mentions.
#pragma once

#include "bound_plan.hpp"

namespace sovra {
namespace plan {

// Whether an operand is written as a condition (a comparison, a conjunction or disjunction, a presence test, a
// relationship or weighted call, a negation): a disjunction of two such operands is a test of its rows.
bool BooleanShaped(const AstNode &operand);
// Every read of a multi-valued member of a concept variable in `root`, where it stands (plan.member_reads).
void RecordMemberReads(BoundPlan &plan, const AstNode &root, const CatalogSnapshot &catalog);
// Every node of `root` that mentions a relation, in the tree's order (plan.mentions).
void RecordMentions(BoundPlan &plan, const AstNode &root, const CatalogSnapshot &catalog);

} // namespace plan
} // namespace sovra
