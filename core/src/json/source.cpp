/*
 * Reads JSON through one set of calls from two places: TextSource parses text as it goes,
 * HeldSource walks a Value tree. A caller reads a scalar, or begins an object or array and calls
 * next_key or next_element until it gives false, reading or skipping one value after each true.
 * TextSource keeps its position, line and open containers between calls and doesn't rewind after
 * an error. Its capture notes line and column in each Value, so HeldSource can report errors at
 * the place in the text.
 */
#include <charconv>
#include <system_error>

#include "kovira/json/source.hpp"
#include "kovira/text/ascii.hpp"
#include "kovira/text/utf8.hpp"

namespace kovira::json {

std::string ReadError::to_string() const {
  if (line == 0) return message;
  return message + " at line " + std::to_string(line) + " column " + std::to_string(column);
}

// ---------------------------------------------------------------------------
// TextSource

void TextSource::skip_ws() {
  while (pos_ < text_.size()) {
    char c = text_[pos_];
    if (c == ' ' || c == '\t' || c == '\r') {
      ++pos_;
    } else if (c == '\n') {
      ++pos_;
      ++line_;
      // Newlines are passed only here, because strings refuse raw control characters; that keeps
      // line_ and line_start_ right without counting elsewhere.
      line_start_ = pos_;
    } else {
      break;
    }
  }
}

// Columns start at 1 and count bytes, not characters: just after a two-byte letter at the start of
// a line the column is 3.
std::uint32_t TextSource::column_at(std::size_t pos) const {
  return static_cast<std::uint32_t>(pos - line_start_ + 1);
}

ReadError TextSource::error(ErrorKind kind, std::string message) const {
  return ReadError{kind, std::move(message), line_, column_at(pos_)};
}

ReadError TextSource::syntax(std::string message) const {
  return error(ErrorKind::Syntax, std::move(message));
}

// Judges by the first byte alone and consumes only white space, so Bool for a 't' doesn't yet mean
// that "true" follows.
Result<Kind> TextSource::peek() {
  skip_ws();
  if (pos_ >= text_.size()) return syntax("EOF while parsing a value");
  switch (text_[pos_]) {
    case 'n':
      return Kind::Null;
    case 't':
    case 'f':
      return Kind::Bool;
    case '"':
      return Kind::String;
    case '[':
      return Kind::Array;
    case '{':
      return Kind::Object;
    default:
      if (text_[pos_] == '-' || text::is_ascii_digit(text_[pos_])) return Kind::Number;
      return syntax("expected value");
  }
}

Result<void> TextSource::expect_literal(std::string_view lit) {
  // Matched bytes are consumed one by one, so the error points at the first wrong one: "nul1"
  // fails at column 4. What follows the word isn't looked at; "nullx" passes here and the x is
  // left for the next call.
  for (char c : lit) {
    if (pos_ >= text_.size()) return syntax("EOF while parsing a value");
    if (text_[pos_] != c) return syntax("expected ident");
    ++pos_;
  }
  return {};
}

Result<void> TextSource::read_null() {
  skip_ws();
  return expect_literal("null");
}

Result<bool> TextSource::read_bool() {
  skip_ws();
  if (pos_ < text_.size() && text_[pos_] == 't') {
    KOVIRA_TRY(expect_literal("true"));
    return true;
  }
  KOVIRA_TRY(expect_literal("false"));
  return false;
}

// Checks the JSON grammar by hand, starting at pos_ with no white space skipped. Integers that fit
// 64 bits stay exact, as UInt from zero up and as Int below it; the rest is converted to a double
// from the bytes already checked.
Result<Number> TextSource::scan_number() {
  const std::size_t start = pos_;
  const std::size_t n = text_.size();
  bool negative = false;
  if (pos_ < n && text_[pos_] == '-') {
    negative = true;
    ++pos_;
  }
  if (pos_ >= n) return syntax("EOF while parsing a value");
  bool integral = true;
  bool overflow = false;
  std::uint64_t acc = 0;
  if (text_[pos_] == '0') {
    ++pos_;
    // A leading zero must be the whole integer part: "0.5" and "0e3" go on, "01" is refused.
    if (pos_ < n && text::is_ascii_digit(text_[pos_])) return syntax("invalid number");
  } else if (text::is_ascii_digit(text_[pos_])) {
    while (pos_ < n && text::is_ascii_digit(text_[pos_])) {
      std::uint64_t d = static_cast<std::uint64_t>(text_[pos_] - '0');
      // Tested before the step, as the product would wrap unseen. After 1844674407370955161 a
      // digit 5 still fits, since (UINT64_MAX - 5) / 10 is that same number; for a 6 the bound is
      // one lower and overflow is set. The loop runs on to pass the remaining digits, but acc is
      // no longer used.
      if (acc > (UINT64_MAX - d) / 10) overflow = true;
      acc = acc * 10 + d;
      ++pos_;
    }
  } else {
    return syntax("invalid number");
  }
  if (pos_ < n && text_[pos_] == '.') {
    integral = false;
    ++pos_;
    if (pos_ >= n || !text::is_ascii_digit(text_[pos_])) return syntax("invalid number");
    while (pos_ < n && text::is_ascii_digit(text_[pos_])) ++pos_;
  }
  if (pos_ < n && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
    integral = false;
    ++pos_;
    if (pos_ < n && (text_[pos_] == '+' || text_[pos_] == '-')) ++pos_;
    if (pos_ >= n || !text::is_ascii_digit(text_[pos_])) return syntax("invalid number");
    while (pos_ < n && text::is_ascii_digit(text_[pos_])) ++pos_;
  }
  Number num;
  if (integral && !overflow) {
    if (!negative) {
      num.type = Number::Type::UInt;
      num.uint = acc;
      return num;
    }
    // "-0" keeps its sign as a float, as a written integer it would lose it.
    if (acc != 0 && acc <= static_cast<std::uint64_t>(INT64_MAX) + 1) {
      num.type = Number::Type::Int;
      // The magnitude 2^63 doesn't fit a positive int64, so it can't be cast and negated like the
      // others and is mapped to INT64_MIN directly. One more, -9223372036854775809, becomes a
      // float.
      num.sint = acc == static_cast<std::uint64_t>(INT64_MAX) + 1 ? INT64_MIN
                                                                  : -static_cast<std::int64_t>(acc);
      return num;
    }
  }
  // A fraction, an exponent, or an integer too large for 64 bits.
  double d = 0;
  auto [ptr, ec] = std::from_chars(text_.data() + start, text_.data() + pos_, d);
  // "1e999" is well formed but has no finite double, so it is refused rather than read as
  // infinity.
  if (ec == std::errc::result_out_of_range) return syntax("number out of range");
  if (ec != std::errc() || ptr != text_.data() + pos_) return syntax("invalid number");
  num.type = Number::Type::Float;
  num.real = d;
  return num;
}

Result<Number> TextSource::read_number() {
  skip_ws();
  return scan_number();
}

// Expects pos_ on the opening quote. A string without escapes comes back as a view into the text,
// with nothing copied; one with an escape is decoded into scratch_, which the next such string
// overwrites. Callers must therefore use or copy the result before they read on.
Result<std::string_view> TextSource::scan_string(bool as_key) {
  (void)as_key;
  const std::size_t n = text_.size();
  ++pos_;  // the opening quote
  const std::size_t start = pos_;
  bool escaped = false;
  while (true) {
    if (pos_ >= n) return syntax("EOF while parsing a string");
    unsigned char c = static_cast<unsigned char>(text_[pos_]);
    if (c == '"') break;
    if (c == '\\') {
      escaped = true;
      break;
    }
    if (c < 0x20) return syntax("control character (\\u0000-\\u001F) found while parsing a string");
    if (c < 0x80) {
      ++pos_;
    } else {
      // A multi-byte character is checked and passed as a whole, so an error points at its first
      // byte.
      std::size_t len = text::utf8_sequence_length(text_, pos_);
      if (len == 0) return syntax("invalid unicode code point");
      pos_ += len;
    }
  }
  if (!escaped) {
    std::string_view out = text_.substr(start, pos_ - start);
    ++pos_;
    return out;
  }
  // Keeps the plain part read so far. pos_ still stands on the first backslash, which the loop
  // below decodes.
  scratch_.assign(text_.data() + start, pos_ - start);
  while (true) {
    if (pos_ >= n) return syntax("EOF while parsing a string");
    unsigned char c = static_cast<unsigned char>(text_[pos_]);
    if (c == '"') {
      ++pos_;
      return std::string_view(scratch_);
    }
    if (c < 0x20) return syntax("control character (\\u0000-\\u001F) found while parsing a string");
    if (c >= 0x80) {
      std::size_t len = text::utf8_sequence_length(text_, pos_);
      if (len == 0) return syntax("invalid unicode code point");
      scratch_.append(text_.data() + pos_, len);
      pos_ += len;
      continue;
    }
    if (c != '\\') {
      scratch_.push_back(static_cast<char>(c));
      ++pos_;
      continue;
    }
    ++pos_;
    if (pos_ >= n) return syntax("EOF while parsing a string");
    char e = text_[pos_++];
    switch (e) {
      case '"':
        scratch_.push_back('"');
        break;
      case '\\':
        scratch_.push_back('\\');
        break;
      case '/':
        scratch_.push_back('/');
        break;
      case 'b':
        scratch_.push_back('\b');
        break;
      case 'f':
        scratch_.push_back('\f');
        break;
      case 'n':
        scratch_.push_back('\n');
        break;
      case 'r':
        scratch_.push_back('\r');
        break;
      case 't':
        scratch_.push_back('\t');
        break;
      case 'u': {
        auto read_hex4 = [&](std::uint32_t& out) -> Result<void> {
          if (pos_ + 4 > n) {
            pos_ = n;
            return syntax("EOF while parsing a string");
          }
          out = 0;
          for (int k = 0; k < 4; ++k) {
            int h = text::hex_digit_value(text_[pos_]);
            if (h < 0) return syntax("invalid escape");
            out = out * 16 + static_cast<std::uint32_t>(h);
            ++pos_;
          }
          return {};
        };
        std::uint32_t cp = 0;
        KOVIRA_TRY(read_hex4(cp));
        // Surrogates are accepted only as a pair, leading half first; one alone is no code point
        // and has no valid UTF-8 form.
        if (cp >= 0xDC00 && cp <= 0xDFFF) return syntax("lone trailing surrogate in hex escape");
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          if (pos_ + 1 >= n || text_[pos_] != '\\' || text_[pos_ + 1] != 'u')
            return syntax("lone leading surrogate in hex escape");
          pos_ += 2;
          std::uint32_t low = 0;
          KOVIRA_TRY(read_hex4(low));
          if (low < 0xDC00 || low > 0xDFFF) return syntax("lone leading surrogate in hex escape");
          // Each half carries ten bits: D83D and DE00 give 0x10000 + (0x3D << 10) + 0x200 =
          // 0x1F600.
          cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
        }
        text::append_code_point(scratch_, cp);
        break;
      }
      default:
        return syntax("invalid escape");
    }
  }
}

Result<std::string_view> TextSource::read_string() {
  skip_ws();
  if (pos_ >= text_.size() || text_[pos_] != '"') return syntax("expected value");
  return scan_string(false);
}

// Skips no white space, so peek must have run first. The string is still checked in full and
// refused if malformed.
Result<void> TextSource::skip_string() {
  auto r = scan_string(false);
  if (!r) return std::move(r).error();
  return {};
}

// depth_ and started_ grow together here and shrink together where next_key or next_element meets
// the closing bracket. The limit also bounds the call stack, as skip and capture_into call
// themselves once for each level. It is tested before pos_ moves, so the error points at the
// bracket that went too deep.
Result<void> TextSource::enter() {
  if (depth_ >= max_depth) return error(ErrorKind::RecursionLimit, "recursion limit exceeded");
  ++depth_;
  started_.push_back(false);
  ++pos_;
  return {};
}

Result<void> TextSource::begin_object() {
  skip_ws();
  if (pos_ >= text_.size() || text_[pos_] != '{') return syntax("expected value");
  return enter();
}

// After true the position is just past the colon and the value must be read or skipped before the
// next call; after false the object is closed. An object must be open, because started_.back() is
// read unchecked. The key may be a view into scratch_.
Result<bool> TextSource::next_key(std::string_view& key) {
  skip_ws();
  if (pos_ >= text_.size()) return syntax("EOF while parsing an object");
  char c = text_[pos_];
  // A comma is due only once a member has been read. So "{}" closes at once, while in {"a":1,} the
  // comma is passed and the brace after it is a trailing comma error.
  if (started_.back()) {
    if (c == '}') {
      ++pos_;
      --depth_;
      started_.pop_back();
      return false;
    }
    if (c != ',') return syntax("expected `,` or `}`");
    ++pos_;
    skip_ws();
    if (pos_ >= text_.size()) return syntax("EOF while parsing an object");
    c = text_[pos_];
    if (c == '}') return syntax("trailing comma");
  } else if (c == '}') {
    ++pos_;
    --depth_;
    started_.pop_back();
    return false;
  }
  if (c != '"') return syntax("key must be a string");
  KOVIRA_TRY_ASSIGN(key, scan_string(true));
  skip_ws();
  if (pos_ >= text_.size()) return syntax("EOF while parsing an object");
  if (text_[pos_] != ':') return syntax("expected `:`");
  ++pos_;
  started_.back() = true;
  return true;
}

Result<void> TextSource::begin_array() {
  skip_ws();
  if (pos_ >= text_.size() || text_[pos_] != '[') return syntax("expected value");
  return enter();
}

// Works like next_key but stops in front of the element without judging it: "[,1]" gives true here
// and fails when the element is read.
Result<bool> TextSource::next_element() {
  skip_ws();
  if (pos_ >= text_.size()) return syntax("EOF while parsing a list");
  char c = text_[pos_];
  if (started_.back()) {
    if (c == ']') {
      ++pos_;
      --depth_;
      started_.pop_back();
      return false;
    }
    if (c != ',') return syntax("expected `,` or `]`");
    ++pos_;
    skip_ws();
    if (pos_ >= text_.size()) return syntax("EOF while parsing a list");
    if (text_[pos_] == ']') return syntax("trailing comma");
  } else if (c == ']') {
    ++pos_;
    --depth_;
    started_.pop_back();
    return false;
  }
  started_.back() = true;
  return true;
}

// Parses the value instead of searching for its end, so malformed text is refused even where
// nobody wants the value. The peek also passes the white space that scan_number and skip_string
// don't skip.
Result<void> TextSource::skip() {
  KOVIRA_TRY_ASSIGN(Kind k, peek());
  switch (k) {
    case Kind::Null:
      return read_null();
    case Kind::Bool: {
      auto r = read_bool();
      if (!r) return std::move(r).error();
      return {};
    }
    case Kind::Number: {
      auto r = scan_number();
      if (!r) return std::move(r).error();
      return {};
    }
    case Kind::String:
      return skip_string();
    case Kind::Array: {
      KOVIRA_TRY(begin_array());
      while (true) {
        KOVIRA_TRY_ASSIGN(bool more, next_element());
        if (!more) return {};
        KOVIRA_TRY(skip());
      }
    }
    case Kind::Object: {
      KOVIRA_TRY(begin_object());
      std::string_view key;
      while (true) {
        KOVIRA_TRY_ASSIGN(bool more, next_key(key));
        if (!more) return {};
        KOVIRA_TRY(skip());
      }
    }
  }
  return {};
}

Result<void> TextSource::capture_into(Value& v) {
  KOVIRA_TRY_ASSIGN(Kind k, peek());
  // Noted after peek has skipped white space and before anything is consumed, so the place is the
  // value's first byte.
  v.line = line_;
  v.column = column_at(pos_);
  switch (k) {
    case Kind::Null:
      v.type = Value::Type::Null;
      return read_null();
    case Kind::Bool: {
      KOVIRA_TRY_ASSIGN(v.boolean, read_bool());
      v.type = Value::Type::Bool;
      return {};
    }
    case Kind::Number: {
      KOVIRA_TRY_ASSIGN(Number num, scan_number());
      switch (num.type) {
        case Number::Type::UInt:
          v.type = Value::Type::UInt;
          v.uint = num.uint;
          break;
        case Number::Type::Int:
          v.type = Value::Type::Int;
          v.sint = num.sint;
          break;
        case Number::Type::Float:
          v.type = Value::Type::Float;
          v.real = num.real;
          break;
      }
      return {};
    }
    case Kind::String: {
      KOVIRA_TRY_ASSIGN(std::string_view s, scan_string(false));
      v.type = Value::Type::String;
      v.string.assign(s);
      return {};
    }
    case Kind::Array: {
      v.type = Value::Type::Array;
      KOVIRA_TRY(begin_array());
      while (true) {
        KOVIRA_TRY_ASSIGN(bool more, next_element());
        if (!more) return {};
        v.array.emplace_back();
        KOVIRA_TRY(capture_into(v.array.back()));
      }
    }
    case Kind::Object: {
      v.type = Value::Type::Object;
      KOVIRA_TRY(begin_object());
      std::string_view key;
      while (true) {
        KOVIRA_TRY_ASSIGN(bool more, next_key(key));
        if (!more) return {};
        // The key is copied before the recursion, which may overwrite scratch_ beneath the view.
        // The recursion fills only the new child, so the reference to it stays good while v.object
        // doesn't grow.
        v.object.emplace_back(std::string(key), Value{});
        KOVIRA_TRY(capture_into(v.object.back().second));
      }
    }
  }
  return {};
}

Result<Value> TextSource::capture() {
  Value v;
  KOVIRA_TRY(capture_into(v));
  return v;
}

Result<void> TextSource::finish() {
  skip_ws();
  if (pos_ < text_.size()) return syntax("trailing characters");
  return {};
}

Result<Value> parse(std::string_view text) {
  TextSource src(text);
  KOVIRA_TRY_ASSIGN(Value v, src.capture());
  // Without this, "{} x" would be accepted as an empty object.
  KOVIRA_TRY(src.finish());
  return v;
}

// ---------------------------------------------------------------------------
// HeldSource

ReadError HeldSource::error(ErrorKind kind, std::string message) const {
  // The value waiting to be read is the nearest place; once it is taken, the last one taken or the
  // container just closed serves instead.
  const Value* at = cur_ ? cur_ : last_;
  return ReadError{kind, std::move(message), at ? at->line : 0, at ? at->column : 0};
}

// Clearing cur_ lets each value be read once: a second read before the next next_key or
// next_element finds nothing. Callers test cur_ first, since they use the result unchecked.
const Value* HeldSource::take() {
  const Value* v = cur_;
  last_ = v;
  cur_ = nullptr;
  return v;
}

Result<Kind> HeldSource::peek() {
  if (!cur_) return error(ErrorKind::Syntax, "EOF while parsing a value");
  switch (cur_->type) {
    case Value::Type::Null:
      return Kind::Null;
    case Value::Type::Bool:
      return Kind::Bool;
    case Value::Type::UInt:
    case Value::Type::Int:
    case Value::Type::Float:
      return Kind::Number;
    case Value::Type::String:
      return Kind::String;
    case Value::Type::Array:
      return Kind::Array;
    case Value::Type::Object:
      return Kind::Object;
  }
  return Kind::Null;
}

Result<void> HeldSource::read_null() {
  // The value is taken only when its type fits, here and in the other typed reads, so after a
  // failure it can still be read as another type.
  if (!cur_ || cur_->type != Value::Type::Null) return error(ErrorKind::WrongType, "expected null");
  take();
  return {};
}

Result<bool> HeldSource::read_bool() {
  if (!cur_ || cur_->type != Value::Type::Bool)
    return error(ErrorKind::WrongType, "expected a boolean");
  return take()->boolean;
}

Result<Number> HeldSource::read_number() {
  if (!cur_) return error(ErrorKind::WrongType, "expected a number");
  Number n;
  switch (cur_->type) {
    case Value::Type::UInt:
      n.type = Number::Type::UInt;
      n.uint = cur_->uint;
      break;
    case Value::Type::Int:
      n.type = Number::Type::Int;
      n.sint = cur_->sint;
      break;
    case Value::Type::Float:
      n.type = Number::Type::Float;
      n.real = cur_->real;
      break;
    default:
      return error(ErrorKind::WrongType, "expected a number");
  }
  take();
  return n;
}

Result<std::string_view> HeldSource::read_string() {
  if (!cur_ || cur_->type != Value::Type::String)
    return error(ErrorKind::WrongType, "expected a string");
  // The view points into the held tree, not into a scratch buffer, so later reads leave it intact.
  return std::string_view(take()->string);
}

Result<void> HeldSource::begin_object() {
  if (!cur_ || cur_->type != Value::Type::Object)
    return error(ErrorKind::WrongType, "expected an object");
  // The frame holds the container and the index of its next child. cur_ is null from here until
  // next_key supplies a member.
  stack_.push_back({take(), 0});
  return {};
}

Result<bool> HeldSource::next_key(std::string_view& key) {
  Frame& f = stack_.back();
  if (f.next < f.container->object.size()) {
    const auto& m = f.container->object[f.next++];
    key = m.first;
    cur_ = &m.second;
    return true;
  }
  // With the children taken, an error raised now points at the container itself rather than at its
  // last child.
  last_ = f.container;
  stack_.pop_back();
  return false;
}

Result<void> HeldSource::begin_array() {
  if (!cur_ || cur_->type != Value::Type::Array)
    return error(ErrorKind::WrongType, "expected an array");
  stack_.push_back({take(), 0});
  return {};
}

Result<bool> HeldSource::next_element() {
  Frame& f = stack_.back();
  if (f.next < f.container->array.size()) {
    cur_ = &f.container->array[f.next++];
    return true;
  }
  last_ = f.container;
  stack_.pop_back();
  return false;
}

std::size_t HeldSource::array_size() const {
  // The full length of the innermost open array, however many elements were already handed out; 0
  // when no container is open.
  return stack_.empty() ? 0 : stack_.back().container->array.size();
}

Result<void> HeldSource::skip() {
  if (!cur_) return error(ErrorKind::Syntax, "EOF while parsing a value");
  // Drops the whole subtree in one step, as it was parsed before.
  take();
  return {};
}

Result<Value> HeldSource::capture() {
  if (!cur_) return error(ErrorKind::Syntax, "EOF while parsing a value");
  // The tree is only borrowed, so this copies the value with all its children, lines and columns.
  return *take();
}

}  // namespace kovira::json
