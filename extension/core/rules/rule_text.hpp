// Rule texts: the rule node "[22,<name>,,<consequences><body>[<semiring>]]" read
// into its parts, and the tree writer the rule engine uses to build the
// queries it hands to the compiler.
//
// DuckDB-free.
#pragma once

#include "ast.hpp"

#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace sovra {

// Refusal of a rule text or of a rule program (stratification, unknown names).
class RuleError : public std::runtime_error {
public:
	explicit RuleError(const std::string &message) : std::runtime_error(message) {
	}
};

// What an evaluation refusal is about, as fields beside its message, for a caller that says what to write
// instead in its own words (sovra_datalog_refusal() returns them). Empty fields do not apply to the kind.
struct RefusalSubject {
	std::string kind;        // "unfit value": a rule's head value its column cannot hold as it is;
	                         // "conflict": the rules give a key of a relation more than one value
	std::string rule;        // the rule's registered name (an unfit value)
	std::string path;        // the relation, "Concept.member"
	std::string column;      // the column the value is written into (an unfit value)
	std::string value_type;  // the value's type, as DuckDB names it (an unfit value)
	std::string column_type; // the column's type (an unfit value)
	std::string key;         // the key given more than one value, as text (a conflict)
	// The rules the message names, by their registered names in the order it names them, and the texts
	// around them: the message is texts[0] "rules[0]" texts[1] ... "rules[n-1]" texts[n], each name in
	// double quotes. Both empty when it names none. A caller names the rules in its own words from these.
	std::vector<std::string> rules;
	std::vector<std::string> texts;
	// The evaluation's own: the table refused a row the message cannot show (the write stopped the
	// transaction), so the evaluation runs again with each head's rows checked before their write.
	bool check_rows_first = false;
};

// The words of a message that names rules, kept apart from the names (see RefusalSubject::rules):
// RulesNamed().Text("the rule ").Rule(name).Text(" reads ...").
struct RulesNamed {
	std::vector<std::string> texts {std::string()};
	std::vector<std::string> rules;

	RulesNamed &Text(const std::string &text) {
		texts.back() += text;
		return *this;
	}
	RulesNamed &Rule(const std::string &name) {
		rules.push_back(name);
		texts.emplace_back();
		return *this;
	}
	// The message: the texts with the names between them, each in double quotes.
	std::string Message() const {
		std::string message = texts[0];
		for (size_t idx = 0; idx < rules.size(); idx++) {
			message += "\"" + rules[idx] + "\"" + texts[idx + 1];
		}
		return message;
	}
};

// An evaluation whose commit another writer's commit conflicted with (its table altered meanwhile, say):
// nothing it wrote stands, and the same evaluation begun again over the committed data may commit.
class CommitFailed : public RuleError {
public:
	using RuleError::RuleError;
};

// Whether `commit_error`, DuckDB's refusal of a commit, is a key another transaction committed while this
// one ran: each write was checked against the keys the transaction could see, and the commit checks the keys
// written against what others committed since ("constraint violation: duplicate key").
bool KeyCommittedMeanwhile(const std::string &commit_error);

// The sentence of `error` in which DuckDB refused a duplicate key ("Duplicate key \"id: 4\" violates primary
// key constraint", "PRIMARY KEY or UNIQUE constraint violation: duplicate key \"4\""), without its full stop;
// `error` whole when it holds none.
std::string DuplicateKeyWords(const std::string &error);

// A refusal that carries its subject.
class SubjectRefusal : public RuleError {
public:
	SubjectRefusal(const std::string &message, RefusalSubject subject)
	    : RuleError(message), subject_(std::move(subject)) {
	}
	const RefusalSubject &Subject() const {
		return subject_;
	}

private:
	RefusalSubject subject_;
};

// Refuses with "<function_name>: <the message named>.", the rules it names as fields of `subject`.
[[noreturn]] void RefuseNaming(const std::string &function_name, RulesNamed named, RefusalSubject subject = {});

// How the head values of one relation combine.
enum class SemiringAddition {
	OR,  // boolean: improved when it becomes true
	MIN, // tropical: improved when smaller
	MAX, // viterbi, spanning, fuzzy: improved when larger
	SUM  // counting, real: recomputed until no value changes
};

struct Semiring {
	std::string name;    // lower case, as sent
	std::string add_op;  // as sent (OR, MIN, MAX, SUM)
	std::string mult_op; // informational: the body already multiplies
	std::string zero_literal;
	std::string p_stable; // empty: not convergent
	bool absorptive = false;
	SemiringAddition addition = SemiringAddition::MIN;

	bool Idempotent() const {
		return addition != SemiringAddition::SUM;
	}
	// SQL aggregate of the addition ("min", "max", "bool_or", "sum").
	std::string AggregateFunction() const;
};

enum class HeadKind {
	PROPERTY,             // [2,=,,[1,p,h]<value>]
	RELATIONSHIP,         // [14,r,h,[5,,t]]
	WEIGHTED_RELATIONSHIP,// [27,r,h,[5,,t]<value><idx...>]
	VALUE_RELATIONSHIP,   // [2,=,,[1,r,h<idx...>]<value>] of a relationship to values
	ENTITY                // [25,C,,[7,<column>,,<value>]...]
};

// One consequence, pointing into the rule's tree. Whether a [2,=] head is a
// property or a value relationship depends on the catalog: the reader marks it
// PROPERTY and the engine re-classifies.
struct Consequence {
	HeadKind kind = HeadKind::PROPERTY;
	const AstNode *node = nullptr;     // the consequence node
	std::string member;                // property / relationship name; concept for ENTITY
	std::string head_alias;            // h
	std::string target_alias;          // t of [14] / [27]
	const AstNode *value = nullptr;    // value node (PROPERTY, WEIGHTED, VALUE)
	std::vector<const AstNode *> indexes; // index nodes (WEIGHTED, VALUE)
	std::vector<std::pair<std::string, const AstNode *>> fields; // ENTITY: column -> value
};

struct RuleText {
	std::string text;         // as registered
	std::string encoded_name; // the name inside the text (informational)
	AstNodePtr tree;
	std::vector<Consequence> consequences;
	const AstNode *body = nullptr; // [9]
	std::optional<Semiring> semiring;
};

// Reads a semiring node [24,...]; refuses unknown additions naming `function_name`.
Semiring ReadSemiring(const AstNode &node, const std::string &function_name);

// Reads and checks a rule text. Throws RuleError (or ReaderError for malformed
// node syntax) with a sentence naming `function_name`.
RuleText ReadRuleText(const std::string &text, const std::string &function_name = "sovra_register_datalog_rule");

// Percent-encodes a name or value field so that ReadTree gives it back.
std::string EncodeField(const std::string &field);

// Writes a tree back as text. `rewrite`, when set, sees every node first and
// may return replacement text for it (the node's subtree is then not written).
using NodeRewrite = std::function<std::optional<std::string>(const AstNode &)>;
std::string WriteTree(const AstNode &node, const NodeRewrite &rewrite = NodeRewrite());
// Text of one node with the given fields and child texts.
std::string WriteNode(NodeCode code, const std::string &name, const std::string &value,
                      const std::vector<std::string> &children = {});

} // namespace sovra
