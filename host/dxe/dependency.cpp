#include "host/dxe/dependency.h"

#include <cctype>
#include <cstdio>

#include "host/dxe/dxe-volume.h"
#include "host/helpers/names.h"
#include "host/helpers/records.h"
#include "support/memory.h"
#include "uefi/pi-dependency.h"

namespace vesk::host {

namespace {

constexpr size_t kGuidSize = sizeof(EFI_GUID);

// Null marks a byte that is no opcode: OpcodeText then falls back to hex, and the decoder stops
// listing.
const char *OpcodeName(uint8_t op) {
  switch (op) {
    case EFI_DEP_BEFORE:
      return "BEFORE";
    case EFI_DEP_AFTER:
      return "AFTER";
    case EFI_DEP_PUSH:
      return "PUSH";
    case EFI_DEP_AND:
      return "AND";
    case EFI_DEP_OR:
      return "OR";
    case EFI_DEP_NOT:
      return "NOT";
    case EFI_DEP_TRUE:
      return "TRUE";
    case EFI_DEP_FALSE:
      return "FALSE";
    case EFI_DEP_END:
      return "END";
    case EFI_DEP_SOR:
      return "SOR";
    default:
      return nullptr;
  }
}

std::string OpcodeText(uint8_t op) {
  if (const char *name = OpcodeName(op)) return name;
  char text[24];
  std::snprintf(text, sizeof text, "opcode 0x%02X", op);
  return text;
}

// Returns false so that a caller can report and leave in one statement. The offset counts from the
// start of the whole input, a leading SOR included.
bool Fail(std::string *reason, size_t at, const std::string &what) {
  *reason = "at byte " + std::to_string(at) + ": " + what;
  return false;
}

}  // namespace

// Checks the bytes without evaluating them; depth counts the values that would be on the stack.
// The record is reset first, so a failed parse leaves no program and no file in it, though
// scheduleOnRequest may already be set.
bool ParseDependencyExpression(const uint8_t *data, size_t size, DependencyExpression *out, std::string *reason) {
  *out = DependencyExpression{};
  if (size == 0) return Fail(reason, 0, "empty, no END");

  const uint8_t first = data[0];
  if (first == EFI_DEP_BEFORE || first == EFI_DEP_AFTER) {
    const std::string name = OpcodeName(first);
    // size is at least 1 here, so the subtraction cannot wrap. An input of 10 bytes is refused
    // with "9 bytes follow".
    if (size - 1 < kGuidSize) {
      return Fail(reason, 0, name + " needs a 16-byte file name, " + std::to_string(size - 1) + " bytes follow");
    }
    if (size == 1 + kGuidSize) return Fail(reason, size, "no END after " + name);
    if (data[1 + kGuidSize] != EFI_DEP_END) {
      return Fail(reason, 1 + kGuidSize,
                  name + " must be the whole expression, but " + OpcodeText(data[1 + kGuidSize]) + " follows it");
    }
    out->kind = first == EFI_DEP_BEFORE ? DependencyKind::kBefore : DependencyKind::kAfter;
    out->file = ReadRecord<EFI_GUID>(data + 1);
    // Opcode, GUID and END take 18 bytes, which the checks above guarantee. An input of 20 bytes
    // gives trailing 2.
    out->trailing = size - (2 + kGuidSize);
    return true;
  }

  size_t at = 0;
  if (first == EFI_DEP_SOR) {
    out->scheduleOnRequest = true;
    // The stored program starts after SOR, so the evaluator never meets it. A second SOR reaches
    // the switch below and is refused.
    at = 1;
  }
  const size_t start = at;
  size_t depth = 0;
  for (;;) {
    if (at >= size) return Fail(reason, at, "the expression ends without END");
    const uint8_t op = data[at];
    switch (op) {
      case EFI_DEP_PUSH:
        if (size - at - 1 < kGuidSize) {
          return Fail(reason, at, "PUSH needs a 16-byte GUID, " + std::to_string(size - at - 1) + " bytes follow");
        }
        // PUSH adds one value just as TRUE and FALSE do, so all three share the overflow check.
        [[fallthrough]];
      case EFI_DEP_TRUE:
      case EFI_DEP_FALSE:
        // Tested before counting, so a completely full stack is still accepted. The evaluator's
        // array has this same size.
        if (depth == kDependencyStackDepth) {
          return Fail(reason, at, "stack overflow: more than " + std::to_string(kDependencyStackDepth) + " values");
        }
        ++depth;
        at += op == EFI_DEP_PUSH ? 1 + kGuidSize : 1;
        break;
      case EFI_DEP_AND:
      case EFI_DEP_OR:
      case EFI_DEP_NOT: {
        const size_t needed = op == EFI_DEP_NOT ? 1 : 2;
        if (depth < needed) {
          return Fail(reason, at,
                      "stack underflow: " + OpcodeText(op) + " needs " + std::to_string(needed) +
                          (needed == 1 ? " value" : " values") + ", the stack holds " + std::to_string(depth));
        }
        // AND and OR take two values and leave one, so depth 3 becomes 2. NOT replaces its value
        // and leaves the depth alone.
        depth -= needed - 1;
        ++at;
        break;
      }
      case EFI_DEP_END:
        if (depth == 0) return Fail(reason, at, "stack underflow: END with an empty stack");
        // Exactly one value must remain as the result. PUSH, PUSH, AND, END leaves one; without
        // the AND two remain and the expression is refused.
        if (depth > 1) return Fail(reason, at, "END leaves " + std::to_string(depth) + " values on the stack");
        // END is copied too, because the evaluator can answer true only on reaching it.
        out->program.assign(data + start, data + at + 1);
        out->trailing = size - at - 1;
        return true;
      case EFI_DEP_SOR:
        return Fail(reason, at, "SOR is allowed only as the first opcode");
      case EFI_DEP_BEFORE:
      case EFI_DEP_AFTER:
        return Fail(reason, at, OpcodeText(op) + " is allowed only as the whole expression");
      default:
        return Fail(reason, at, "unknown " + OpcodeText(op));
    }
  }
}

// Runs the program on a boolean stack. There is no short circuit: installed is asked for each PUSH
// reached, even when the other operand already settles an AND or OR, so absent gathers all the
// missing protocols and not just the first. BEFORE and AFTER have no program to run and answer
// false.
bool EvaluateDependencyExpression(const DependencyExpression &expression,
                                  const std::function<bool(const EFI_GUID &)> &installed,
                                  std::vector<EFI_GUID> *absent) {
  if (expression.kind != DependencyKind::kExpression) return false;
  // The program was checked by the parser; the bounds are kept anyway, so that a record
  // built some other way reads as false instead of past its end.
  const std::vector<uint8_t> &program = expression.program;
  bool stack[kDependencyStackDepth];
  size_t depth = 0;
  size_t at = 0;
  while (at < program.size()) {
    const uint8_t op = program[at];
    switch (op) {
      case EFI_DEP_PUSH: {
        if (program.size() - at - 1 < kGuidSize || depth == kDependencyStackDepth) return false;
        const EFI_GUID guid = ReadRecord<EFI_GUID>(program.data() + at + 1);
        const bool present = installed(guid);
        if (!present && absent != nullptr) {
          bool listed = false;
          // The search covers what the caller's list already held, since the list is not cleared
          // here. A GUID pushed twice is added once.
          for (const EFI_GUID &seen : *absent) listed = listed || GuidEquals(seen, guid);
          if (!listed) absent->push_back(guid);
        }
        stack[depth++] = present;
        at += 1 + kGuidSize;
        break;
      }
      case EFI_DEP_TRUE:
      case EFI_DEP_FALSE:
        if (depth == kDependencyStackDepth) return false;
        stack[depth++] = op == EFI_DEP_TRUE;
        ++at;
        break;
      case EFI_DEP_AND:
      case EFI_DEP_OR:
        if (depth < 2) return false;
        // After the decrement the right operand sits at stack[depth] and the left one just below,
        // where the result goes. With true and false stacked, depth drops from 2 to 1 and AND
        // stores false in stack[0].
        --depth;
        stack[depth - 1] = op == EFI_DEP_AND ? stack[depth - 1] && stack[depth] : stack[depth - 1] || stack[depth];
        ++at;
        break;
      case EFI_DEP_NOT:
        if (depth < 1) return false;
        stack[depth - 1] = !stack[depth - 1];
        ++at;
        break;
      case EFI_DEP_END:
        return depth == 1 && stack[0];
      default:
        return false;
    }
  }
  // Reached when the program runs out before an END, as an empty one does at once.
  return false;
}

// Lists one line per opcode as far as the bytes can be read, then adds the parser's verdict if
// something is wrong or left over. Unlike the parser, the listing ignores stack depth, so an
// expression that underflows is still shown in full before its "malformed" line.
std::vector<std::string> DecodeDependencyExpression(const uint8_t *data, size_t size,
                                                    const std::function<std::string(const EFI_GUID &)> &fileName) {
  std::vector<std::string> lines;
  size_t at = 0;
  bool ended = false;
  while (at < size && !ended) {
    const uint8_t op = data[at];
    const char *name = OpcodeName(op);
    if (name == nullptr) break;
    if (op == EFI_DEP_PUSH || op == EFI_DEP_BEFORE || op == EFI_DEP_AFTER) {
      if (size - at - 1 < kGuidSize) break;
      const EFI_GUID guid = ReadRecord<EFI_GUID>(data + at + 1);
      // PUSH names a protocol, while BEFORE and AFTER name a file. Without a fileName callback the
      // file's GUID is printed instead.
      std::string operand = op == EFI_DEP_PUSH ? ProtocolName(guid) : (fileName ? fileName(guid) : GuidText(guid));
      lines.push_back(std::string(name) + " " + operand);
      at += 1 + kGuidSize;
      continue;
    }
    lines.push_back(name);
    // Bytes after END are not opcodes to list; they are only counted below.
    ended = op == EFI_DEP_END;
    ++at;
  }
  DependencyExpression parsed;
  std::string reason;
  if (!ParseDependencyExpression(data, size, &parsed, &reason)) {
    lines.push_back("malformed: " + reason);
  } else if (parsed.trailing != 0) {
    lines.push_back("(" + std::to_string(parsed.trailing) + " bytes after END, not read)");
  }
  return lines;
}

// ---- Descriptions ----

namespace {

// The line is kept for error messages.
struct Token {
  std::string text;
  int line = 0;
};

class DescriptionCompiler {
 public:
  DescriptionCompiler(std::vector<Token> tokens, const std::function<bool(const std::string &, EFI_GUID *)> &files)
      : tokens_(std::move(tokens)), files_(files) {}

  bool Compile(std::vector<uint8_t> *out, std::string *error) {
    if (tokens_.empty()) return Error("the description holds no expression", error);
    const std::string &first = tokens_[0].text;
    if (first == "BEFORE" || first == "AFTER") {
      ++next_;
      EFI_GUID file;
      if (!FileOperand(first, &file, error)) return false;
      if (next_ < tokens_.size()) return Error("'" + first + "' must be the whole description", error);
      code_.push_back(first == "BEFORE" ? EFI_DEP_BEFORE : EFI_DEP_AFTER);
      Emit(file);
    } else {
      if (first == "SOR") {
        code_.push_back(EFI_DEP_SOR);
        ++next_;
      }
      if (!Expression(0, error)) return false;
      if (next_ < tokens_.size()) return Error("unexpected " + QuoteExcerpt(tokens_[next_].text), error);
    }
    code_.push_back(EFI_DEP_END);
    // What comes out must be what the dispatcher accepts (the stack depth above all).
    DependencyExpression parsed;
    std::string reason;
    if (!ParseDependencyExpression(code_.data(), code_.size(), &parsed, &reason)) {
      *error = "the expression cannot be encoded: " + reason;
      return false;
    }
    *out = std::move(code_);
    return true;
  }

 private:
  // Deeper nesting than this is refused rather than recursed into.
  static constexpr int kMaxNesting = 64;

  bool Error(const std::string &what, std::string *error) const {
    // Once the tokens are used up, the last token's line is reported, so a ')' missing at the end
    // points at the last line with content.
    int line = next_ < tokens_.size() ? tokens_[next_].line : (tokens_.empty() ? 1 : tokens_.back().line);
    *error = "line " + std::to_string(line) + ": " + what;
    return false;
  }

  bool At(const char *keyword) const { return next_ < tokens_.size() && tokens_[next_].text == keyword; }

  // Appends the GUID in its memory layout, as ReadRecord takes it back out when the result is
  // parsed.
  void Emit(const EFI_GUID &guid) {
    const auto *bytes = reinterpret_cast<const uint8_t *>(&guid);
    code_.insert(code_.end(), bytes, bytes + sizeof guid);
  }

  // Emitting OR right after each further term groups from the left: "A OR B OR C" gives A, B, OR,
  // C, OR. Nesting starts at 0, and level 64 is the last one accepted.
  bool Expression(int nesting, std::string *error) {
    if (nesting > kMaxNesting) return Error("nested more than " + std::to_string(kMaxNesting) + " deep", error);
    if (!Term(nesting, error)) return false;
    while (At("OR")) {
      ++next_;
      if (!Term(nesting, error)) return false;
      code_.push_back(EFI_DEP_OR);
    }
    return true;
  }

  bool Term(int nesting, std::string *error) {
    if (!Factor(nesting, error)) return false;
    while (At("AND")) {
      ++next_;
      if (!Factor(nesting, error)) return false;
      code_.push_back(EFI_DEP_AND);
    }
    return true;
  }

  bool Factor(int nesting, std::string *error) {
    if (next_ >= tokens_.size()) return Error("the expression ends where an operand is expected", error);
    const std::string &text = tokens_[next_].text;
    if (text == "NOT") {
      if (nesting > kMaxNesting) return Error("nested more than " + std::to_string(kMaxNesting) + " deep", error);
      ++next_;
      if (!Factor(nesting + 1, error)) return false;
      code_.push_back(EFI_DEP_NOT);
      return true;
    }
    if (text == "(") {
      ++next_;
      if (!Expression(nesting + 1, error)) return false;
      if (!At(")")) return Error("')' expected", error);
      ++next_;
      return true;
    }
    if (text == "TRUE" || text == "FALSE") {
      code_.push_back(text == "TRUE" ? EFI_DEP_TRUE : EFI_DEP_FALSE);
      ++next_;
      return true;
    }
    if (text == "AND" || text == "OR" || text == ")" || text == "SOR" || text == "BEFORE" || text == "AFTER") {
      return Error("'" + text + "' where an operand is expected", error);
    }
    EFI_GUID guid;
    if (!ParseGuidText(text, &guid) && !ProtocolByName(text, &guid)) {
      return Error(QuoteExcerpt(text) + " is neither a protocol name nor a GUID" + DidYouMean(text, ProtocolNames()),
                   error);
    }
    code_.push_back(EFI_DEP_PUSH);
    Emit(guid);
    ++next_;
    return true;
  }

  bool FileOperand(const std::string &keyword, EFI_GUID *file, std::string *error) {
    if (next_ >= tokens_.size()) return Error("'" + keyword + "' needs a file name", error);
    const std::string &text = tokens_[next_].text;
    if (!ParseGuidText(text, file) && !(files_ && files_(text, file))) {
      return Error(QuoteExcerpt(text) + " is neither a file of the volume nor a GUID", error);
    }
    ++next_;
    return true;
  }

  std::vector<Token> tokens_;
  // Held by reference, so the callback must outlive the compiler.
  const std::function<bool(const std::string &, EFI_GUID *)> &files_;
  size_t next_ = 0;
  std::vector<uint8_t> code_;
};

// Words (letters, digits, '-', '_', '.'), parentheses; '#' comments out the rest of a line.
// Lines end at LF, CR LF or a CR alone.
bool Tokenize(const std::string &text, std::vector<Token> *tokens, std::string *error) {
  int line = 1;
  size_t i = 0;
  while (i < text.size()) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == '\n' || c == '\r') {
      ++line;
      i += text.compare(i, 2, "\r\n") == 0 ? 2 : 1;
    } else if (std::isspace(c)) {
      ++i;
    } else if (c == '#') {
      while (i < text.size() && text[i] != '\n' && text[i] != '\r') ++i;
    } else if (c == '(' || c == ')') {
      tokens->push_back({std::string(1, static_cast<char>(c)), line});
      ++i;
    } else if (std::isalnum(c) || c == '-' || c == '_' || c == '.') {
      size_t start = i;
      while (i < text.size()) {
        const unsigned char w = static_cast<unsigned char>(text[i]);
        if (!std::isalnum(w) && w != '-' && w != '_' && w != '.') break;
        ++i;
      }
      tokens->push_back({text.substr(start, i - start), line});
    } else {
      char what[64];
      std::snprintf(what, sizeof what, "line %d: unexpected character 0x%02X", line, c);
      *error = what;
      return false;
    }
  }
  return true;
}

}  // namespace

// The whole text is split into tokens first, so a bad character on the last line is reported
// before a grammar error on the first. On failure only error is written; out keeps its contents.
bool CompileDependencyDescription(const std::string &text,
                                  const std::function<bool(const std::string &, EFI_GUID *)> &fileByName,
                                  std::vector<uint8_t> *out, std::string *error) {
  std::vector<Token> tokens;
  if (!Tokenize(text, &tokens, error)) return false;
  return DescriptionCompiler(std::move(tokens), fileByName).Compile(out, error);
}

}  // namespace vesk::host
