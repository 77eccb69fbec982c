// What one compiler writes (Body), read by the compile and by the decisions taken over its scope.
#pragma once

namespace sovra {
namespace compile {

// What one compiler writes: the rows of a query (the query, an embedded query, a member of a set
// operation); the body of an existence test over one of the binder's local scopes (a count compared with
// zero, a negation or an arm binding variables of its own), where only whether a row exists matters, so
// a relationship call linking one of its own variables to an enclosing one joins its bridge there instead
// of nesting a second correlated test (which DuckDB would run as a product of the two sides); or the rows
// of one aggregate correlated on keys (its own per keys, or its query's groups), over which its aggregate
// is an ordinary one.
enum class Body { QUERY, EXISTENCE_TEST, AGGREGATE_ROWS };

} // namespace compile
} // namespace sovra
