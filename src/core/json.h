// A small JSON reader for the documents the program reads back (its own backups, the backups of
// autostart entries, Telegram replies) and the quoting helper its writers build their text with.
// Bad input never throws: parse returns false.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace corvantis::json {

// One node of a parsed document. Only the field that `kind` names carries meaning.
struct Value {
  enum Kind : std::int32_t { Null = 0, Boolean = 1, Number = 2, String = 3, Array = 4, Object = 5 };

  Kind kind = Null;
  bool boolean = false;
  double number = 0;
  std::string string;                   // UTF-8, escapes resolved
  std::vector<Value> array;             // in document order
  std::map<std::string, Value> object;  // by byte-wise name order; a repeated name keeps the last value

  // The member of that name; a shared null value for a missing name or a value that is not an object.
  const Value& member(const std::string& name) const;
};

// Parses one value from UTF-8 text, allowing only white space after it. Nesting deeper than 64
// levels fails. After a failure `out` holds what was read before the error; do not use it.
bool parse(const std::string& text, Value& out);

// The text as a JSON string literal with its double quotes; bytes from 127 up pass unchanged.
std::string quote(const std::string& text);

}  // namespace corvantis::json
