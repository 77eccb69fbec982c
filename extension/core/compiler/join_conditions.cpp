/*
 * Builds a join condition's text piece by piece while keeping the offset of each noted column
 * read, so that a rename can splice the text without parsing it. Once an unnoted piece is
 * appended, reading and renaming both fall back to scanning the whole text.
 */
#include "join_conditions.hpp"

#include "sql_text.hpp"

namespace sovra {
namespace compile {

JoinCondition JoinCondition::Read(const std::string &owner, const std::string &column) {
	JoinCondition read;
	read.text_ = sql::Qualified(owner, column);
	read.reads_.push_back(Place {owner, column, 0, read.text_.size()});
	return read;
}

JoinCondition JoinCondition::Plain(std::string text) {
	JoinCondition plain;
	plain.text_ = std::move(text);
	return plain;
}

JoinCondition JoinCondition::Written(std::string text) {
	JoinCondition written;
	written.text_ = std::move(text);
	written.noted_ = false;
	return written;
}

JoinCondition &JoinCondition::operator+=(const JoinCondition &more) {
	noted_ = noted_ && more.noted_;
	if (noted_) {
		for (auto &read : more.reads_) {
			// The shift is the length before the append below, so text_ may grow only after this
			// loop: p.id, at 0 in its own piece, lands at 13 after the 10 characters of "jt"."src"
			// and the 3 of " = ".
			reads_.push_back(Place {read.owner, read.column, read.at + text_.size(), read.size});
		}
	} else {
		reads_.clear();
	}
	text_ += more.text_;
	return *this;
}

JoinCondition &JoinCondition::operator+=(const char *words) {
	text_ += words;
	return *this;
}

std::vector<std::pair<std::string, std::string>> JoinCondition::Reads() const {
	if (!noted_) {
		return sql::QualifiedNames(text_);
	}
	std::vector<std::pair<std::string, std::string>> reads;
	for (auto &read : reads_) {
		reads.emplace_back(read.owner, read.column);
	}
	return reads;
}

std::string JoinCondition::Renamed(const Rename &rename) const {
	if (!noted_) {
		return sql::ReplaceQualifiedNames(text_, rename);
	}
	std::string out;
	size_t written = 0;
	for (auto &read : reads_) {
		if (auto renamed = rename(read.owner, read.column)) {
			// Relies on reads_ standing in ascending order, which appending keeps; a read without
			// an answer is copied unchanged with a later stretch.
			out.append(text_, written, read.at - written);
			out += *renamed;
			written = read.at + read.size;
		}
	}
	out.append(text_, written, std::string::npos);
	return out;
}

JoinCondition operator+(JoinCondition left, const JoinCondition &right) {
	left += right;
	return left;
}

JoinCondition operator+(JoinCondition left, const char *words) {
	left += words;
	return left;
}

JoinCondition operator+(const char *words, const JoinCondition &right) {
	return JoinCondition::Plain(words) + right;
}

} // namespace compile
} // namespace sovra
