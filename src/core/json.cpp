/*
 * Reads JSON text by recursive descent and writes strings back as JSON literals. parse runs one
 * Reader over the text: value looks at the first character and hands over to the method for that
 * kind, while object and array call value again for what they hold. All of them share one
 * position, which moves forward only, and the first failure is passed up through every level, so a
 * Reader is not used again after one.
 */
#include "core/json.h"

#include <cstdio>
#include <cstdlib>

namespace corvantis::json {
namespace {

// Bounds the recursion, and so the stack that input can use. Scalars count as a level too: 64
// nested arrays pass when the innermost is empty, but a number inside it would be level 65 and
// fails.
constexpr int kMaxDepth = 64;

class Reader {
 public:
  explicit Reader(const std::string& text) : text_(text) {}

  bool value(Value& out) {
    // Only a success counts the level back down; a failure ends the whole parse, so the count no
    // longer matters then.
    if (++depth_ > kMaxDepth) return false;
    skipSpace();
    if (atEnd()) return false;
    bool ok = false;
    char c = text_[pos_];
    if (c == '{') {
      ok = object(out);
    } else if (c == '[') {
      ok = array(out);
    } else if (c == '"') {
      out.kind = Value::String;
      ok = string(out.string);
    } else if (literal("true")) {
      out.kind = Value::Boolean;
      out.boolean = true;
      ok = true;
    } else if (literal("false")) {
      out.kind = Value::Boolean;
      out.boolean = false;
      ok = true;
    } else if (literal("null")) {
      out.kind = Value::Null;
      ok = true;
    } else {
      ok = number(out);
    }
    if (!ok) return false;
    --depth_;
    return true;
  }

  void skipSpace() {
    while (!atEnd() && (text_[pos_] == ' ' || text_[pos_] == '\t' || text_[pos_] == '\r' || text_[pos_] == '\n')) {
      ++pos_;
    }
  }

  bool atEnd() const { return pos_ >= text_.size(); }

 private:
  bool take(char c) {
    if (atEnd() || text_[pos_] != c) return false;
    ++pos_;
    return true;
  }

  // Matches a prefix only: for "truex" it takes "true", and the "x" then fails in the caller,
  // which expects a comma, a closing bracket or the end. Near the end of the text compare looks at
  // the shorter rest and finds it unequal.
  bool literal(const char* word) {
    std::size_t length = std::char_traits<char>::length(word);
    if (text_.compare(pos_, length, word) != 0) return false;
    pos_ += length;
    return true;
  }

  bool object(Value& out) {
    out.kind = Value::Object;
    ++pos_;
    skipSpace();
    if (take('}')) return true;
    for (;;) {
      std::string name;
      if (!string(name)) return false;
      skipSpace();
      if (!take(':')) return false;
      Value member;
      bool ok = value(member);
      // Stored even when incomplete: a failed parse leaves what was read.
      out.object[name] = std::move(member);
      if (!ok) return false;
      skipSpace();
      if (take('}')) return true;
      if (!take(',')) return false;
      // string does not skip white space itself. It also insists on a quote, so a comma right
      // before the closing brace fails.
      skipSpace();
    }
  }

  bool array(Value& out) {
    out.kind = Value::Array;
    ++pos_;
    skipSpace();
    if (take(']')) return true;
    for (;;) {
      // The element is parsed in place; nested values grow their own arrays, so the reference to
      // back() stays valid during the call.
      out.array.emplace_back();
      if (!value(out.array.back())) return false;
      skipSpace();
      if (take(']')) return true;
      if (!take(',')) return false;
    }
  }

  bool number(Value& out) {
    char c = text_[pos_];
    if (c != '-' && (c < '0' || c > '9')) return false;
    // The number's extent is found first: a number longer than any double needs is refused before
    // conversion, whose time grows with the digits a server sends.
    std::size_t length = 0;
    while (pos_ + length < text_.size() && isNumberChar(text_[pos_ + length])) {
      if (++length > kLongestNumber) return false;
    }
    // The copy holds number characters only, so strtod never gets to see forms such as "inf" or
    // "0x10" as a whole.
    const std::string digits = text_.substr(pos_, length);
    char* end = nullptr;
    double parsed = std::strtod(digits.c_str(), &end);
    if (end == digits.c_str()) return false;
    out.kind = Value::Number;
    out.number = parsed;
    // Moves on by what strtod used, not by the extent found: of "1-2" it takes "1", and the "-" is
    // left for the caller to refuse.
    pos_ += static_cast<std::size_t>(end - digits.c_str());
    return true;
  }

  static constexpr std::size_t kLongestNumber = 64;
  static bool isNumberChar(char c) {
    return (c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E';
  }

  bool hex4(unsigned& code) {
    // pos_ never passes the end of the text, so the subtraction cannot wrap.
    if (text_.size() - pos_ < 4) return false;
    code = 0;
    for (int i = 0; i < 4; ++i) {
      char c = text_[pos_++];
      unsigned digit = 0;
      if (c >= '0' && c <= '9') {
        digit = static_cast<unsigned>(c - '0');
      } else if (c >= 'a' && c <= 'f') {
        digit = static_cast<unsigned>(c - 'a' + 10);
      } else if (c >= 'A' && c <= 'F') {
        digit = static_cast<unsigned>(c - 'A' + 10);
      } else {
        return false;
      }
      code = code * 16 + digit;
    }
    return true;
  }

  // The lead byte tells the length and each further byte carries six bits: 0x20AC becomes E2 82
  // AC.
  static void appendUtf8(std::string& out, unsigned code) {
    if (code < 0x80) {
      out.push_back(static_cast<char>(code));
    } else if (code < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (code >> 6)));
      out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
    } else if (code < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (code >> 12)));
      out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (code >> 18)));
      out.push_back(static_cast<char>(0x80 | ((code >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
    }
  }

  bool escape(std::string& out) {
    if (atEnd()) return false;
    char c = text_[pos_++];
    switch (c) {
      case '"': out.push_back('"'); return true;
      case '\\': out.push_back('\\'); return true;
      case '/': out.push_back('/'); return true;
      case 'b': out.push_back('\b'); return true;
      case 'f': out.push_back('\f'); return true;
      case 'n': out.push_back('\n'); return true;
      case 'r': out.push_back('\r'); return true;
      case 't': out.push_back('\t'); return true;
      case 'u': break;
      default: return false;
    }
    unsigned code = 0;
    if (!hex4(code)) return false;
    // Code points above 0xFFFF come as two escapes, and a high half without its low half fails.
    // For D83D DE00 the sum is 0x3D * 0x400 + 0x200 + 0x10000 = 0x1F600.
    if (code >= 0xD800 && code <= 0xDBFF) {
      unsigned low = 0;
      if (!take('\\') || !take('u') || !hex4(low) || low < 0xDC00 || low > 0xDFFF) return false;
      code = (code - 0xD800) * 0x400 + (low - 0xDC00) + 0x10000;
    }
    appendUtf8(out, code);
    return true;
  }

  bool string(std::string& out) {
    if (!take('"')) return false;
    while (!atEnd()) {
      // Unsigned, so that UTF-8 bytes from 0x80 up do not turn negative and fail the control
      // character test below.
      unsigned char c = static_cast<unsigned char>(text_[pos_++]);
      if (c == '"') return true;
      if (c < 32) return false;
      if (c == '\\') {
        if (!escape(out)) return false;
      } else {
        out.push_back(static_cast<char>(c));
      }
    }
    return false;
  }

  const std::string& text_;
  std::size_t pos_ = 0;
  int depth_ = 0;
};

}  // namespace

// Returning a shared null instead of failing lets calls be chained, as in member("a").member("b"),
// without a check between them. The reference to a found member lives only as long as this value
// keeps it.
const Value& Value::member(const std::string& name) const {
  static const Value null;
  if (kind != Object) return null;
  auto it = object.find(name);
  return it == object.end() ? null : it->second;
}

bool parse(const std::string& text, Value& out) {
  // Clears earlier content, which would otherwise mix with the new. For the same reason text must
  // not be a string inside out.
  out = Value();
  Reader reader(text);
  if (!reader.value(out)) return false;
  reader.skipSpace();
  return reader.atEnd();
}

std::string quote(const std::string& text) {
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('"');
  for (char c : text) {
    unsigned char byte = static_cast<unsigned char>(c);
    switch (c) {
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      default:
        if (byte < 32) {
          char escaped[8];
          std::snprintf(escaped, sizeof(escaped), "\\u%04x", byte);
          out += escaped;
        } else {
          out.push_back(c);
        }
    }
  }
  out.push_back('"');
  return out;
}

}  // namespace corvantis::json
