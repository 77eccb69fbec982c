// A condition of a join, with the columns it reads by two names noted as its writer puts it together.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace sovra {
namespace compile {

// The text of a join's condition and, where its writer noted them, the columns it reads by two names (owner,
// column), each with its place in the text, so that the FROM can print it with some of them read under other
// names without reading the text back:
//   JoinCondition::Read("jt", "src") + " = " + JoinCondition::Read("p", "id")
// is "jt"."src" = "p"."id", reading jt.src at 0 and p.id at 13. A text put together elsewhere (a compiled
// expression, Written) comes with no note: its reads are the text's, found by sql::QualifiedNames, and so is
// any condition holding one.
class JoinCondition {
public:
	using Rename = std::function<std::optional<std::string>(const std::string &owner, const std::string &column)>;

	JoinCondition() = default;
	// "owner"."column" (sql::Qualified), read.
	static JoinCondition Read(const std::string &owner, const std::string &column);
	// A text that reads no column by two names: a name by itself, a literal.
	static JoinCondition Plain(std::string text);
	// A text whose reads were not noted as it was written.
	static JoinCondition Written(std::string text);

	JoinCondition &operator+=(const JoinCondition &more);
	// SQL words, operators and punctuation: they read nothing.
	JoinCondition &operator+=(const char *words);

	const std::string &Text() const {
		return text_;
	}
	bool Noted() const {
		return noted_;
	}
	// The columns it reads by two names, in the order written.
	std::vector<std::pair<std::string, std::string>> Reads() const;
	// Its text with each read `rename` answers for written as the answer.
	std::string Renamed(const Rename &rename) const;

private:
	struct Place {
		std::string owner;
		std::string column;
		size_t at = 0;
		size_t size = 0;
	};
	std::string text_;
	std::vector<Place> reads_;
	bool noted_ = true;
};

JoinCondition operator+(JoinCondition left, const JoinCondition &right);
JoinCondition operator+(JoinCondition left, const char *words);
JoinCondition operator+(const char *words, const JoinCondition &right);

} // namespace compile
} // namespace sovra
