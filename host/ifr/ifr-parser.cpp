// IFR walk of the form browser; see ifr-parser.h for what is kept and what is refused.
#include "host/ifr/ifr-parser.h"
#include "support/memory.h"

#include <cstdio>
#include <cstring>

namespace vesk::host {

namespace {

// Reads a forms package opcode by opcode into form sets, forms, statements, options and variable
// stores, and evaluates the conditions attached to them. Parser::Run checks each opcode's length,
// Handle dispatches it, and a stack of frames records the open scopes, so that an option finds its
// question and a statement its form. Conditions are gathered in postfix order during the walk and
// copied onto what they guard; EvaluateCondition works them out with values from a lookup. Broken
// framing drops the form set being read, while a statement or option too short for its fields
// disables its form.
constexpr size_t kPackageHeaderSize = sizeof(EFI_HII_PACKAGE_HEADER);
constexpr size_t kOpHeaderSize = sizeof(EFI_IFR_OP_HEADER);
constexpr size_t kQuestionEnd = kOpHeaderSize + sizeof(EFI_IFR_QUESTION_HEADER);  // first byte after it
// Where the statement and question headers' fields sit in a statement opcode.
constexpr size_t kPromptAt = kOpHeaderSize + offsetof(EFI_IFR_STATEMENT_HEADER, Prompt);
constexpr size_t kHelpAt = kOpHeaderSize + offsetof(EFI_IFR_STATEMENT_HEADER, Help);
constexpr size_t kQuestionIdAt = kOpHeaderSize + offsetof(EFI_IFR_QUESTION_HEADER, QuestionId);
constexpr size_t kVarStoreIdAt = kOpHeaderSize + offsetof(EFI_IFR_QUESTION_HEADER, VarStoreId);
constexpr size_t kVarOffsetAt = kOpHeaderSize + offsetof(EFI_IFR_QUESTION_HEADER, VarStoreInfo);
constexpr size_t kQuestionFlagsAt = kOpHeaderSize + offsetof(EFI_IFR_QUESTION_HEADER, Flags);

// Builds the value byte by byte, so `p` needs no alignment: bytes 34 12 with width 2 give 0x1234.
// Width 0 gives 0, and bytes past the eighth are ignored.
uint64_t ReadLittle(const uint8_t *p, size_t width) {
  uint64_t v = 0;
  for (size_t i = 0; i < width && i < 8; ++i) v |= static_cast<uint64_t>(p[i]) << (8 * i);
  return v;
}

// Copied rather than cast, because a GUID inside an opcode can sit at an unaligned address.
EFI_GUID ReadGuid(const uint8_t *p) {
  EFI_GUID g;
  std::memcpy(&g, p, sizeof g);
  return g;
}

// `digits` is a minimum: Hex(26, 4) gives 0x001A, and larger values take more digits. The buffer
// has room for 16 digits, the prefix and the NUL.
std::string Hex(size_t v, int digits) {
  char buffer[24];
  std::snprintf(buffer, sizeof buffer, "0x%0*zX", digits, v);
  return buffer;
}

// Decides where a condition's expression ends: the first opcode for which this is false is already
// the first thing guarded. READ and WRITE lie inside the numeric range but do not belong to an
// expression here, hence their exclusion.
bool IsExpressionOpcode(uint8_t op) {
  switch (op) {
    case EFI_IFR_EQ_ID_VAL_OP:
    case EFI_IFR_EQ_ID_ID_OP:
    case EFI_IFR_EQ_ID_VAL_LIST_OP:
    case EFI_IFR_AND_OP:
    case EFI_IFR_OR_OP:
    case EFI_IFR_NOT_OP:
    case EFI_IFR_GET_OP:
    case EFI_IFR_SET_OP:
    case EFI_IFR_MAP_OP:
    case EFI_IFR_TO_LOWER_OP:
    case EFI_IFR_TO_UPPER_OP:
    case EFI_IFR_SECURITY_OP:
    case EFI_IFR_MATCH2_OP:
      return true;
    default:
      // The contiguous block from MATCH to THIS, then SPAN, CATENATE.
      return (op >= EFI_IFR_MATCH_OP && op <= EFI_IFR_THIS_OP && op != EFI_IFR_READ_OP && op != EFI_IFR_WRITE_OP) ||
             op == EFI_IFR_SPAN_OP || op == EFI_IFR_CATENATE_OP;
  }
}

// Keeps the opcode and the operands EvaluateCondition uses. An opcode too short for its operands
// is marked malformed instead of dropped, because a missing step would change the meaning of the
// rest of the expression.
IfrExpressionOp DecodeExpressionOp(const uint8_t *p, size_t length) {
  IfrExpressionOp e;
  e.opcode = p[0];
  auto need = [&](size_t n) {
    if (length < n) e.malformed = true;
    return length >= n;
  };
  switch (e.opcode) {
    case EFI_IFR_EQ_ID_VAL_OP:
      if (need(sizeof(EFI_IFR_EQ_ID_VAL))) {
        e.questionId = LoadLe16(p + offsetof(EFI_IFR_EQ_ID_VAL, QuestionId));
        e.value = LoadLe16(p + offsetof(EFI_IFR_EQ_ID_VAL, Value));
      }
      break;
    case EFI_IFR_EQ_ID_ID_OP:
      if (need(sizeof(EFI_IFR_EQ_ID_ID))) {
        e.questionId = LoadLe16(p + offsetof(EFI_IFR_EQ_ID_ID, QuestionId1));
        e.questionId2 = LoadLe16(p + offsetof(EFI_IFR_EQ_ID_ID, QuestionId2));
      }
      break;
    case EFI_IFR_EQ_ID_VAL_LIST_OP:
      if (need(sizeof(EFI_IFR_EQ_ID_VAL_LIST))) {
        e.questionId = LoadLe16(p + offsetof(EFI_IFR_EQ_ID_VAL_LIST, QuestionId));
        size_t count = LoadLe16(p + offsetof(EFI_IFR_EQ_ID_VAL_LIST, ListLength));
        const uint8_t *values = p + sizeof(EFI_IFR_EQ_ID_VAL_LIST);  // the list follows the record
        // A second check, since the list length is itself read from the data: a count of 3 needs 6
        // bytes beyond the record.
        if (need(sizeof(EFI_IFR_EQ_ID_VAL_LIST) + sizeof(UINT16) * count)) {
          for (size_t i = 0; i < count; ++i) e.list.push_back(LoadLe16(values + sizeof(UINT16) * i));
        }
      }
      break;
    case EFI_IFR_QUESTION_REF1_OP:
      if (need(sizeof(EFI_IFR_QUESTION_REF1))) e.questionId = LoadLe16(p + offsetof(EFI_IFR_QUESTION_REF1, QuestionId));
      break;
    case EFI_IFR_UINT8_OP:
      if (need(sizeof(EFI_IFR_UINT8))) e.value = p[offsetof(EFI_IFR_UINT8, Value)];
      break;
    case EFI_IFR_UINT16_OP:
      if (need(sizeof(EFI_IFR_UINT16))) e.value = ReadLittle(p + offsetof(EFI_IFR_UINT16, Value), 2);
      break;
    case EFI_IFR_UINT32_OP:
      if (need(offsetof(EFI_IFR_UINT32, Value) + 4)) e.value = ReadLittle(p + offsetof(EFI_IFR_UINT32, Value), 4);
      break;
    case EFI_IFR_UINT64_OP:
      if (need(offsetof(EFI_IFR_UINT64, Value) + 8)) e.value = ReadLittle(p + offsetof(EFI_IFR_UINT64, Value), 8);
      break;
    // Operators and constants have no operands to read. Opcodes the evaluator does not know also
    // end up here, and it rejects them by their opcode.
    default:
      break;
  }
  return e;
}

// What an open scope means to the walk. Opcodes inside kSkip are passed over, those inside
// kExpression go to a condition, and those inside the other kinds are dispatched normally.
enum class FrameKind : uint8_t { kFormSet, kForm, kCondition, kStatement, kSkip, kExpression };

// One open scope. It refers to forms, statements and other frames by index because the vectors
// holding them grow during the walk, which would leave pointers stale.
struct Frame {
  explicit Frame(FrameKind k, size_t i = 0) : kind(k), index(i) {}
  FrameKind kind;
  // Form (kForm) or statement (kStatement) index; for kExpression, where in the stack
  // the condition sits whose expression it is part of.
  size_t index = 0;
  IfrCondition condition;   // kCondition
  bool collecting = false;  // kCondition: the expression is still being read
};

// Holds the state of one walk. While formSetOpen_ is true, the frame at the bottom of stack_ is
// the form set's and result_.formSets.back() is the set being filled; FormSet, Handle and Stop
// change these together.
class Parser {
 public:
  Parser(const uint8_t *data, size_t size) : data_(data), size_(size) {}

  // Meant for a single call per Parser, since result_ is moved out on return.
  IfrParseResult Run() {
    if (size_ < kPackageHeaderSize) {
      result_.errors.push_back("forms package shorter than its header");
      return std::move(result_);
    }
    EFI_HII_PACKAGE_HEADER header;
    std::memcpy(&header, data_, sizeof header);
    size_t end = HiiPackageLength(header);
    if (end < kPackageHeaderSize || end > size_) {
      result_.errors.push_back("forms package length " + std::to_string(end) + " does not fit the " +
                               std::to_string(size_) + " bytes given");
      // A bad package length is reported, but the walk goes on over the bytes given.
      end = size_;
    }
    size_t at = kPackageHeaderSize;
    while (at < end) {
      if (end - at < sizeof(EFI_IFR_OP_HEADER)) {
        Stop("truncated opcode at offset " + Hex(at, 4));
        return std::move(result_);
      }
      const uint8_t *p = data_ + at;
      // The second header byte holds the length in its low seven bits and the scope flag in the
      // top one: 0x86 is a 6-byte opcode that opens a scope.
      size_t length = p[1] & EFI_IFR_LENGTH_MASK;
      bool scope = (p[1] & EFI_IFR_SCOPE_BIT) != 0;
      // Lengths 0 and 1 cannot cover the header, and 0 would keep the walk at the same offset for
      // good.
      if (length < sizeof(EFI_IFR_OP_HEADER)) {
        Stop("opcode " + Hex(p[0], 2) + " at offset " + Hex(at, 4) + " has length " + std::to_string(length));
        return std::move(result_);
      }
      if (length > end - at) {
        Stop("opcode " + Hex(p[0], 2) + " at offset " + Hex(at, 4) + " runs past the end of its package");
        return std::move(result_);
      }
      // At this point `length` bytes from `p` lie inside the package. The handlers rely on that
      // and compare `length` with nothing but the fields they read.
      Handle(p, length, scope, at);
      at += length;
    }
    if (!stack_.empty()) Stop("a scope is still open at the end of the package");
    return std::move(result_);
  }

 private:
  // Ends the walk after broken framing, where the next opcode can no longer be located. Form sets
  // already closed stay in the result; callers return right afterwards.
  void Stop(const std::string &message) {
    result_.errors.push_back(message);
    // The form set being read is incomplete: it is ignored as a whole.
    if (formSetOpen_) {
      // The open set is the last one, because FormSet refuses to start another while one is open.
      result_.formSets.pop_back();
      formSetOpen_ = false;
    }
    stack_.clear();
  }

  Frame *Top() { return stack_.empty() ? nullptr : &stack_.back(); }

  // The pointer is good until the next form set is added or dropped.
  IfrFormSet *CurrentFormSet() { return formSetOpen_ ? &result_.formSets.back() : nullptr; }

  // Searches from the innermost scope outwards, so it also finds the form from inside conditions
  // and questions. A form frame implies an open form set, which is why CurrentFormSet() is used
  // unchecked.
  IfrForm *CurrentForm() {
    for (auto it = stack_.rbegin(); it != stack_.rend(); ++it) {
      if (it->kind == FrameKind::kForm) return &CurrentFormSet()->forms[it->index];
      if (it->kind == FrameKind::kFormSet) return nullptr;
    }
    return nullptr;
  }

  // Finds the statement that an option or default belongs to, even with conditions in between. The
  // frame index lets the caller tell conditions inside the statement from those around it.
  IfrStatement *InnermostStatement(size_t *frameIndex) {
    for (size_t i = stack_.size(); i-- > 0;) {
      if (stack_[i].kind == FrameKind::kStatement) {
        *frameIndex = i;
        return &CurrentForm()->statements[stack_[i].index];
      }
      if (stack_[i].kind == FrameKind::kForm) return nullptr;
    }
    return nullptr;
  }

  // Conditions of the frames from `first` up; disable-if conditions are left out
  // because what they guard is only built when they are false.
  std::vector<IfrCondition> ConditionsFrom(size_t first) const {
    std::vector<IfrCondition> out;
    for (size_t i = first; i < stack_.size(); ++i) {
      if (stack_[i].kind == FrameKind::kCondition && stack_[i].condition.kind != IfrConditionKind::kDisable) {
        out.push_back(stack_[i].condition);
      }
    }
    return out;
  }

  // The innermost form or form set frame; the form set's is always the first.
  size_t FormFrameIndex() const {
    // Needs a non-empty stack, or size() - 1 would wrap. Statement calls it after CurrentForm()
    // has found a form.
    size_t i = stack_.size() - 1;
    while (i > 0 && stack_[i].kind != FrameKind::kForm && stack_[i].kind != FrameKind::kFormSet) --i;
    return i;
  }

  // True when an enclosing disable-if is decided TRUE. Question values do not exist
  // yet, so only constant expressions can disable anything.
  bool Disabled() const {
    for (const Frame &f : stack_) {
      if (f.kind == FrameKind::kCondition && f.condition.kind == IfrConditionKind::kDisable &&
          EvaluateCondition(f.condition, [](EFI_QUESTION_ID) { return std::nullopt; })) {
        return true;
      }
    }
    return false;
  }

  // An opcode without a scope has no END of its own, so a frame pushed for it would swallow its
  // siblings and take an END belonging to an outer scope.
  void PushSkip(bool scope) {
    if (scope) stack_.emplace_back(FrameKind::kSkip);
  }

  // The tests run in a fixed order: skipped or nested expression content first, then a condition
  // still collecting, then END, then the opcodes themselves. An END inside a skip must be matched
  // there and not close an outer scope.
  void Handle(const uint8_t *p, size_t length, bool scope, size_t at) {
    uint8_t op = p[0];
    Frame *top = Top();

    // Inside an opcode we do not model, or inside a scoped expression: only scopes
    // matter until the matching END.
    if (top != nullptr && (top->kind == FrameKind::kSkip || top->kind == FrameKind::kExpression)) {
      if (top->kind == FrameKind::kExpression && op != EFI_IFR_END_OP) {
        // Nested opcodes join the condition's flat list in reading order, and the ENDs are left
        // out. EQ_ID_VAL with a scope holding TRUE and AND is recorded as EQ_ID_VAL, TRUE, AND,
        // which is already postfix.
        stack_[top->index].condition.expression.push_back(DecodeExpressionOp(p, length));
      }
      if (op == EFI_IFR_END_OP) {
        stack_.pop_back();
      } else if (scope) {
        Frame inner(top->kind, top->index);  // top may move when the stack grows
        stack_.push_back(std::move(inner));
      }
      return;
    }

    if (top != nullptr && top->kind == FrameKind::kCondition && top->collecting) {
      if (IsExpressionOpcode(op)) {
        // Append before pushing: emplace_back can move the frames, after which `top` is stale.
        top->condition.expression.push_back(DecodeExpressionOp(p, length));
        if (scope) stack_.emplace_back(FrameKind::kExpression, stack_.size() - 1);
        return;
      }
      // The first opcode outside the expression closes it and is then handled below as guarded
      // content. If it is an END, the condition guards nothing and its frame is popped.
      top->collecting = false;
    }

    if (op == EFI_IFR_END_OP) {
      if (stack_.empty()) {
        // A surplus END is noted and the walk continues, since the next opcode can still be
        // located.
        result_.errors.push_back("END without an open scope at offset " + Hex(at, 4));
        return;
      }
      // From here on the set counts as complete, and a later Stop leaves it in the result.
      if (stack_.back().kind == FrameKind::kFormSet) formSetOpen_ = false;
      stack_.pop_back();
      return;
    }

    switch (op) {
      case EFI_IFR_FORM_SET_OP:
        return FormSet(p, length, scope, at);
      case EFI_IFR_FORM_OP:
      case EFI_IFR_FORM_MAP_OP:
        return Form(p, length, scope, at);
      case EFI_IFR_DEFAULTSTORE_OP:
        if (CurrentFormSet() != nullptr && length >= sizeof(EFI_IFR_DEFAULTSTORE)) {
          CurrentFormSet()->defaultStores.push_back(LoadLe16(p + offsetof(EFI_IFR_DEFAULTSTORE, DefaultId)));
        }
        return PushSkip(scope);
      case EFI_IFR_VARSTORE_OP:
      case EFI_IFR_VARSTORE_EFI_OP:
      case EFI_IFR_VARSTORE_NAME_VALUE_OP:
        VarStore(p, length, at);
        return PushSkip(scope);
      case EFI_IFR_SUPPRESS_IF_OP:
      case EFI_IFR_GRAY_OUT_IF_OP:
      case EFI_IFR_DISABLE_IF_OP: {
        if (!scope) return;  // guards nothing
        Frame f(FrameKind::kCondition);
        f.condition.kind = op == EFI_IFR_SUPPRESS_IF_OP   ? IfrConditionKind::kSuppress
                           : op == EFI_IFR_GRAY_OUT_IF_OP ? IfrConditionKind::kGrayOut
                                                          : IfrConditionKind::kDisable;
        // The expression follows as separate opcodes inside this scope, so the frame starts out
        // collecting.
        f.collecting = true;
        stack_.push_back(std::move(f));
        return;
      }
      case EFI_IFR_ONE_OF_OPTION_OP:
        Option(p, length, at);
        return PushSkip(scope);
      case EFI_IFR_DEFAULT_OP: {
        size_t frame = 0;
        IfrStatement *q = InnermostStatement(&frame);
        constexpr size_t kValueAt = offsetof(EFI_IFR_DEFAULT, Value);
        if (q != nullptr && length >= kValueAt) {
          // The value fills the rest of the opcode, so its width comes from the length: two bytes
          // past kValueAt make a 16-bit value.
          size_t width = length - kValueAt;
          q->defaults.emplace_back(LoadLe16(p + offsetof(EFI_IFR_DEFAULT, DefaultId)), ReadLittle(p + kValueAt, width));
        }
        return PushSkip(scope);
      }
      case EFI_IFR_MODAL_TAG_OP:
        // The tag applies to the enclosing form, even when it stands inside a condition.
        if (CurrentForm() != nullptr) CurrentForm()->modal = true;
        return PushSkip(scope);
      default:
        break;
    }
    if (Statement(p, length, scope, at)) return;
    // Anything else (labels and other GUID opcodes, refresh, validation, images, a
    // stray expression) is skipped with its scope.
    PushSkip(scope);
  }

  void FormSet(const uint8_t *p, size_t length, bool scope, size_t at) {
    // A form set must start at the outermost level. A nested one is reported and skipped up to its
    // END, and the set around it goes on.
    if (formSetOpen_ || !stack_.empty()) {
      result_.errors.push_back("form set nested in another scope at offset " + Hex(at, 4));
      return PushSkip(scope);
    }
    if (length < sizeof(EFI_IFR_FORM_SET)) {
      result_.errors.push_back("form set opcode at offset " + Hex(at, 4) + " is too short");
      return PushSkip(scope);
    }
    IfrFormSet fs;
    fs.guid = ReadGuid(p + offsetof(EFI_IFR_FORM_SET, Guid));
    fs.title = LoadLe16(p + offsetof(EFI_IFR_FORM_SET, FormSetTitle));
    fs.help = LoadLe16(p + offsetof(EFI_IFR_FORM_SET, Help));
    // The flags hold how many class GUIDs are claimed; the loop also stops where the opcode ends,
    // so a count that is too high yields just those present.
    size_t classes = p[offsetof(EFI_IFR_FORM_SET, Flags)] & EFI_IFR_FORM_SET_CLASS_GUID_COUNT_MASK;
    // The class GUIDs follow the record.
    for (size_t i = 0; i < classes && sizeof(EFI_IFR_FORM_SET) + sizeof(EFI_GUID) * (i + 1) <= length; ++i) {
      fs.classGuids.push_back(ReadGuid(p + sizeof(EFI_IFR_FORM_SET) + sizeof(EFI_GUID) * i));
    }
    result_.formSets.push_back(std::move(fs));
    // A form set without a scope stays in the result but is not opened, so the forms after it find
    // no current set and are skipped.
    if (scope) {
      formSetOpen_ = true;
      stack_.emplace_back(FrameKind::kFormSet);
    }
  }

  void Form(const uint8_t *p, size_t length, bool scope, size_t at) {
    IfrFormSet *fs = CurrentFormSet();
    // A form outside a form set, inside another form or under a disable-if that holds is skipped
    // with its whole content, without an error.
    if (fs == nullptr || CurrentForm() != nullptr || Disabled()) return PushSkip(scope);
    IfrForm form;
    if (p[0] == EFI_IFR_FORM_OP) {
      if (length < sizeof(EFI_IFR_FORM)) {
        result_.errors.push_back("form opcode at offset " + Hex(at, 4) + " is too short");
        return PushSkip(scope);
      }
      form.id = LoadLe16(p + offsetof(EFI_IFR_FORM, FormId));
      form.title = LoadLe16(p + offsetof(EFI_IFR_FORM, FormTitle));
    } else {
      // A form map: shown as a plain form, titled by its first method.
      if (length < sizeof(EFI_IFR_FORM_MAP) + sizeof(EFI_IFR_FORM_MAP_METHOD)) {
        result_.errors.push_back("form map opcode at offset " + Hex(at, 4) + " is too short");
        return PushSkip(scope);
      }
      form.id = LoadLe16(p + offsetof(EFI_IFR_FORM_MAP, FormId));
      form.title = LoadLe16(p + sizeof(EFI_IFR_FORM_MAP) + offsetof(EFI_IFR_FORM_MAP_METHOD, MethodTitle));
    }
    // Starts at the bottom of the stack, since nothing else records the conditions around a form.
    // Statements leave these out and start above the form's frame.
    form.conditions = ConditionsFrom(0);
    fs->forms.push_back(std::move(form));
    // The index is taken after the push, so it names the form just added.
    if (scope) stack_.emplace_back(FrameKind::kForm, fs->forms.size() - 1);
  }

  void VarStore(const uint8_t *p, size_t length, size_t at) {
    IfrFormSet *fs = CurrentFormSet();
    if (fs == nullptr) return;
    IfrVarStore vs;
    // Doubles as the length check: 0 means that no case found enough bytes, as a name cannot start
    // at offset 0.
    size_t nameAt = 0;
    switch (p[0]) {
      case EFI_IFR_VARSTORE_OP:
        // Compared with the offset of the name, not the record size, because the name is read
        // separately below with its own limit.
        if (length < offsetof(EFI_IFR_VARSTORE, Name)) break;
        vs.kind = IfrVarStore::kBuffer;
        vs.guid = ReadGuid(p + offsetof(EFI_IFR_VARSTORE, Guid));
        vs.id = LoadLe16(p + offsetof(EFI_IFR_VARSTORE, VarStoreId));
        vs.size = LoadLe16(p + offsetof(EFI_IFR_VARSTORE, Size));
        nameAt = offsetof(EFI_IFR_VARSTORE, Name);
        break;
      case EFI_IFR_VARSTORE_EFI_OP:
        if (length < offsetof(EFI_IFR_VARSTORE_EFI, Name)) break;
        vs.kind = IfrVarStore::kEfiVariable;
        vs.id = LoadLe16(p + offsetof(EFI_IFR_VARSTORE_EFI, VarStoreId));
        vs.guid = ReadGuid(p + offsetof(EFI_IFR_VARSTORE_EFI, Guid));
        vs.attributes = LoadLe32(p + offsetof(EFI_IFR_VARSTORE_EFI, Attributes));
        vs.size = LoadLe16(p + offsetof(EFI_IFR_VARSTORE_EFI, Size));
        nameAt = offsetof(EFI_IFR_VARSTORE_EFI, Name);
        break;
      default:
        if (length < sizeof(EFI_IFR_VARSTORE_NAME_VALUE)) break;
        vs.kind = IfrVarStore::kNameValue;
        vs.id = LoadLe16(p + offsetof(EFI_IFR_VARSTORE_NAME_VALUE, VarStoreId));
        vs.guid = ReadGuid(p + offsetof(EFI_IFR_VARSTORE_NAME_VALUE, Guid));
        // This kind has no name, so the reading loop below starts at its end and leaves the name
        // empty.
        nameAt = length;
        break;
    }
    if (nameAt == 0) {
      result_.errors.push_back("variable store opcode at offset " + Hex(at, 4) + " is too short");
      return;
    }
    // The opcode's end also ends the name, so a missing NUL does not carry the read into the next
    // opcode.
    for (size_t i = nameAt; i < length && p[i] != 0; ++i) vs.name.push_back(static_cast<char>(p[i]));
    if (vs.id == 0) {
      result_.errors.push_back("variable store at offset " + Hex(at, 4) + " has the invalid id 0");
      return;
    }
    fs->varStores.push_back(std::move(vs));
  }

  void Option(const uint8_t *p, size_t length, size_t at) {
    size_t frame = 0;
    IfrStatement *q = InnermostStatement(&frame);
    // Options are kept for one-of and ordered-list questions. If the question itself was skipped
    // it has no statement frame, so its options are not attached to it.
    if (q == nullptr || (q->kind != IfrStatementKind::kOneOf && q->kind != IfrStatementKind::kOrderedList)) return;
    if (Disabled()) return;
    if (length < EFI_IFR_ONE_OF_OPTION_FIXED_SIZE) {
      // Without one of its options the question would be incomplete, so the whole form is marked
      // rather than the option dropped quietly.
      DisableForm(at);
      return;
    }
    IfrOption o;
    o.text = LoadLe16(p + offsetof(EFI_IFR_ONE_OF_OPTION, Option));
    o.flags = p[offsetof(EFI_IFR_ONE_OF_OPTION, Flags)];
    o.type = p[offsetof(EFI_IFR_ONE_OF_OPTION, Type)];
    // The value takes what remains after the fixed fields; ReadLittle keeps at most eight bytes of
    // it.
    o.value = ReadLittle(p + offsetof(EFI_IFR_ONE_OF_OPTION, Value), length - EFI_IFR_ONE_OF_OPTION_FIXED_SIZE);
    // Takes the conditions inside the question alone. With form set, form, suppress-if, one-of and
    // gray-out-if on the stack, frame is 3 and just the gray-out-if at 4 is copied; the
    // suppress-if is already on the statement.
    o.conditions = ConditionsFrom(frame + 1);
    q->options.push_back(std::move(o));
  }

  // The form stays in the result with its flag set, and the walk goes on, since the opcode's
  // length still leads to the next one.
  void DisableForm(size_t at) {
    result_.errors.push_back("opcode at offset " + Hex(at, 4) + " is shorter than its fields; its form is disabled");
    if (IfrForm *form = CurrentForm()) form->disabled = true;
  }

  // Statements and questions; false for opcodes that are neither.
  bool Statement(const uint8_t *p, size_t length, bool scope, size_t at) {
    IfrStatement s;
    s.opcode = p[0];
    s.offset = at;
    // The first switch picks the kind and the shortest length under which its fixed fields can be
    // read; nothing past the opcode byte is read until that check has passed.
    size_t minimum = 0;
    switch (p[0]) {
      case EFI_IFR_SUBTITLE_OP:
        s.kind = IfrStatementKind::kSubtitle;
        minimum = sizeof(EFI_IFR_SUBTITLE);
        break;
      case EFI_IFR_TEXT_OP:
        s.kind = IfrStatementKind::kText;
        minimum = sizeof(EFI_IFR_TEXT);
        break;
      case EFI_IFR_RESET_BUTTON_OP:
        s.kind = IfrStatementKind::kResetButton;
        minimum = sizeof(EFI_IFR_RESET_BUTTON);
        break;
      case EFI_IFR_ACTION_OP:
        s.kind = IfrStatementKind::kAction;
        minimum = sizeof(EFI_IFR_ACTION_1);
        break;
      case EFI_IFR_REF_OP:
        s.kind = IfrStatementKind::kRef;
        // REF5 is the shortest form, having no target fields; the longer variants are told apart
        // below.
        minimum = sizeof(EFI_IFR_REF5);
        break;
      case EFI_IFR_CHECKBOX_OP:
        s.kind = IfrStatementKind::kCheckBox;
        minimum = sizeof(EFI_IFR_CHECKBOX);
        break;
      case EFI_IFR_NUMERIC_OP:
      case EFI_IFR_ONE_OF_OP:
        s.kind = p[0] == EFI_IFR_NUMERIC_OP ? IfrStatementKind::kNumeric : IfrStatementKind::kOneOf;
        // The minimum for one-byte limits. The real width is in the flags, so a second check
        // follows once they are read.
        minimum = EFI_IFR_NUMERIC_LENGTH_SIZE_1;
        break;
      case EFI_IFR_STRING_OP:
        s.kind = IfrStatementKind::kString;
        minimum = sizeof(EFI_IFR_STRING);
        break;
      case EFI_IFR_PASSWORD_OP:
        s.kind = IfrStatementKind::kPassword;
        minimum = sizeof(EFI_IFR_PASSWORD);
        break;
      case EFI_IFR_DATE_OP:
        s.kind = IfrStatementKind::kDate;
        minimum = sizeof(EFI_IFR_DATE);
        break;
      case EFI_IFR_TIME_OP:
        s.kind = IfrStatementKind::kTime;
        minimum = sizeof(EFI_IFR_TIME);
        break;
      case EFI_IFR_ORDERED_LIST_OP:
        s.kind = IfrStatementKind::kOrderedList;
        minimum = sizeof(EFI_IFR_ORDERED_LIST);
        break;
      default:
        return false;
    }
    IfrForm *form = CurrentForm();
    if (form == nullptr || Disabled()) {
      PushSkip(scope);
      // True although nothing was stored: on false Handle would push a second skip frame for the
      // same scope, and that frame would swallow opcodes up to an END further out.
      return true;
    }
    if (length < minimum) {
      DisableForm(at);
      PushSkip(scope);
      return true;
    }
    s.prompt = LoadLe16(p + kPromptAt);
    s.help = LoadLe16(p + kHelpAt);
    switch (s.kind) {
      case IfrStatementKind::kSubtitle:
        s.flags = p[offsetof(EFI_IFR_SUBTITLE, Flags)];
        break;
      case IfrStatementKind::kText:
        s.textTwo = LoadLe16(p + offsetof(EFI_IFR_TEXT, TextTwo));
        break;
      case IfrStatementKind::kResetButton:
        // `minimum` is reused here to carry the default identifier, as a reset button has no
        // range.
        s.minimum = LoadLe16(p + offsetof(EFI_IFR_RESET_BUTTON, DefaultId));  // default store
        break;
      default:
        // The kinds not listed above are questions and share the question header.
        s.isQuestion = true;
        s.questionId = LoadLe16(p + kQuestionIdAt);
        s.varStoreId = LoadLe16(p + kVarStoreIdAt);
        s.varOffset = LoadLe16(p + kVarOffsetAt);
        s.questionFlags = p[kQuestionFlagsAt];
        break;
    }
    // Points at the fields after the question header, so it is of use to questions alone.
    const uint8_t *body = p + kQuestionEnd;
    switch (s.kind) {
      case IfrStatementKind::kAction:
        // The short form of an action ends before this field, and questionConfig then keeps its
        // initial value.
        if (length >= sizeof(EFI_IFR_ACTION)) s.questionConfig = LoadLe16(body);
        break;
      case IfrStatementKind::kRef:
        // Tested from longest to shortest, because a REF4 also satisfies the lengths of the
        // shorter ones.
        if (length >= sizeof(EFI_IFR_REF4)) {
          s.refVariant = 4;
        } else if (length >= sizeof(EFI_IFR_REF3)) {
          s.refVariant = 3;
        } else if (length >= sizeof(EFI_IFR_REF2)) {
          s.refVariant = 2;
        } else if (length >= sizeof(EFI_IFR_REF)) {
          s.refVariant = 1;
        } else {
          s.refVariant = 5;
        }
        // REF to REF4 each add a field to the one before.
        if (s.refVariant <= 4) s.refFormId = LoadLe16(p + offsetof(EFI_IFR_REF4, FormId));
        if (s.refVariant >= 2 && s.refVariant <= 4) s.refQuestionId = LoadLe16(p + offsetof(EFI_IFR_REF4, QuestionId));
        if (s.refVariant >= 3 && s.refVariant <= 4) s.refFormSet = ReadGuid(p + offsetof(EFI_IFR_REF4, FormSetId));
        if (s.refVariant == 4) s.refDevicePath = LoadLe16(p + offsetof(EFI_IFR_REF4, DevicePath));
        break;
      case IfrStatementKind::kCheckBox:
      case IfrStatementKind::kDate:
      case IfrStatementKind::kTime:
        s.flags = body[0];
        break;
      case IfrStatementKind::kNumeric:
      case IfrStatementKind::kOneOf: {
        s.flags = body[0];
        // The size bits 0 to 3 stand for widths of 1, 2, 4 and 8 bytes.
        size_t width = size_t{1} << (s.flags & EFI_IFR_NUMERIC_SIZE);
        // The flags byte is followed by minimum, maximum and step, each `width` wide: 16-bit
        // limits need 1 + 6 bytes after the question header.
        if (length < kQuestionEnd + 1 + 3 * width) {
          DisableForm(at);
          PushSkip(scope);
          return true;
        }
        s.minimum = ReadLittle(body + 1, width);
        s.maximum = ReadLittle(body + 1 + width, width);
        s.step = ReadLittle(body + 1 + 2 * width, width);
        break;
      }
      case IfrStatementKind::kString:
        // A string stores its limits in single bytes, a password in 16-bit fields.
        s.minimum = body[0];
        s.maximum = body[1];
        s.flags = body[2];
        break;
      case IfrStatementKind::kPassword:
        s.minimum = LoadLe16(body);
        s.maximum = LoadLe16(body + 2);
        break;
      case IfrStatementKind::kOrderedList:
        s.maximum = body[0];
        s.flags = body[1];
        break;
      default:
        break;
    }
    // Covers conditions inside the form, including those around an enclosing question; the ones
    // outside the form are held by the form itself.
    s.conditions = ConditionsFrom(FormFrameIndex() + 1);
    form->statements.push_back(std::move(s));
    // With a scope, the frame makes this the statement that following options and defaults attach
    // to, until its END.
    if (scope) stack_.emplace_back(FrameKind::kStatement, form->statements.size() - 1);
    return true;
  }

  // Borrowed for the length of the walk; the results hold copies of what was read.
  const uint8_t *data_;
  size_t size_;
  IfrParseResult result_;
  // Open scopes, outermost first.
  std::vector<Frame> stack_;
  bool formSetOpen_ = false;
};

}  // namespace

// Runs the postfix list on a value stack. A malformed or unknown opcode, a missing operand or a
// question without a value makes the whole condition false at once, so NOT cannot turn an unknown
// value into true. Example: question 5 holds 1; EQ_ID_VAL for 5 and 1 pushes 1, NOT makes it 0,
// and the result is false.
bool EvaluateCondition(const IfrCondition &condition, const IfrValueLookup &lookup) {
  std::vector<uint64_t> stack;
  auto pop = [&](uint64_t *v) {
    if (stack.empty()) return false;
    *v = stack.back();
    stack.pop_back();
    return true;
  };
  for (const IfrExpressionOp &e : condition.expression) {
    if (e.malformed) return false;
    uint64_t a = 0, b = 0;
    switch (e.opcode) {
      case EFI_IFR_TRUE_OP:
      case EFI_IFR_ONE_OP:
        stack.push_back(1);
        break;
      case EFI_IFR_FALSE_OP:
      case EFI_IFR_ZERO_OP:
        stack.push_back(0);
        break;
      case EFI_IFR_ONES_OP:
        stack.push_back(~uint64_t{0});
        break;
      case EFI_IFR_UINT8_OP:
      case EFI_IFR_UINT16_OP:
      case EFI_IFR_UINT32_OP:
      case EFI_IFR_UINT64_OP:
        stack.push_back(e.value);
        break;
      case EFI_IFR_QUESTION_REF1_OP:
      case EFI_IFR_EQ_ID_VAL_OP:
      case EFI_IFR_EQ_ID_VAL_LIST_OP: {
        // An empty lookup is treated like a question without a value.
        std::optional<uint64_t> v = lookup ? lookup(e.questionId) : std::nullopt;
        if (!v) return false;
        if (e.opcode == EFI_IFR_QUESTION_REF1_OP) {
          stack.push_back(*v);
        } else if (e.opcode == EFI_IFR_EQ_ID_VAL_OP) {
          stack.push_back(*v == e.value ? 1 : 0);
        } else {
          bool found = false;
          for (uint16_t item : e.list) found = found || *v == item;
          stack.push_back(found ? 1 : 0);
        }
        break;
      }
      case EFI_IFR_EQ_ID_ID_OP: {
        std::optional<uint64_t> v1 = lookup ? lookup(e.questionId) : std::nullopt;
        std::optional<uint64_t> v2 = lookup ? lookup(e.questionId2) : std::nullopt;
        // Both values must exist: two unknown questions do not count as equal.
        if (!v1 || !v2) return false;
        stack.push_back(*v1 == *v2 ? 1 : 0);
        break;
      }
      case EFI_IFR_NOT_OP:
        if (!pop(&a)) return false;
        stack.push_back(a == 0 ? 1 : 0);
        break;
      case EFI_IFR_AND_OP:
      case EFI_IFR_OR_OP:
      case EFI_IFR_EQUAL_OP:
      case EFI_IFR_NOT_EQUAL_OP:
      case EFI_IFR_GREATER_THAN_OP:
      case EFI_IFR_GREATER_EQUAL_OP:
      case EFI_IFR_LESS_THAN_OP:
      case EFI_IFR_LESS_EQUAL_OP:
        // The right operand was pushed last and comes off first: 5, 3, GREATER_THAN gives a = 5, b
        // = 3 and pushes 1. Comparisons are unsigned.
        if (!pop(&b) || !pop(&a)) return false;
        switch (e.opcode) {
          case EFI_IFR_AND_OP:
            stack.push_back(a != 0 && b != 0);
            break;
          case EFI_IFR_OR_OP:
            stack.push_back(a != 0 || b != 0);
            break;
          case EFI_IFR_EQUAL_OP:
            stack.push_back(a == b);
            break;
          case EFI_IFR_NOT_EQUAL_OP:
            stack.push_back(a != b);
            break;
          case EFI_IFR_GREATER_THAN_OP:
            stack.push_back(a > b);
            break;
          case EFI_IFR_GREATER_EQUAL_OP:
            stack.push_back(a >= b);
            break;
          case EFI_IFR_LESS_THAN_OP:
            stack.push_back(a < b);
            break;
          default:
            stack.push_back(a <= b);
            break;
        }
        break;
      default:
        return false;
    }
  }
  // Exactly one value must remain. An empty expression or leftover operands count as false.
  return stack.size() == 1 && stack.back() != 0;
}

// If an identifier occurs twice, the first form is returned. The pointer leads into `forms` and
// lasts as long as that vector is unchanged.
const IfrForm *IfrFormSet::FindForm(EFI_FORM_ID id) const {
  for (const IfrForm &f : forms) {
    if (f.id == id) return &f;
  }
  return nullptr;
}

bool IfrFormSet::HasClass(const EFI_GUID &g) const {
  for (const EFI_GUID &c : classGuids) {
    if (GuidEquals(c, g)) return true;
  }
  return false;
}

// A form set answers to its own GUID as well as to its class GUIDs.
bool IfrFormSet::Matches(const EFI_GUID &g) const { return GuidEquals(guid, g) || HasClass(g); }

// Creates a fresh Parser for each package, as Run gives its result away.
IfrParseResult ParseFormPackage(const uint8_t *data, size_t size) { return Parser(data, size).Run(); }

// Width in bytes of the value a question stores; 0 for statements that are not questions and for
// questions without a stored value, such as actions.
size_t QuestionStorageWidth(const IfrStatement &q) {
  if (!q.isQuestion) return 0;
  switch (q.kind) {
    case IfrStatementKind::kCheckBox:
      return 1;
    case IfrStatementKind::kNumeric:
    case IfrStatementKind::kOneOf:
      return size_t{1} << (q.flags & EFI_IFR_NUMERIC_SIZE);
    case IfrStatementKind::kString:
    case IfrStatementKind::kPassword:
      // The maximum counts characters of two bytes: 20 characters take 40 bytes.
      return static_cast<size_t>(q.maximum) * 2;
    case IfrStatementKind::kDate:
      return sizeof(EFI_HII_DATE);
    case IfrStatementKind::kTime:
      return sizeof(EFI_HII_TIME);
    case IfrStatementKind::kOrderedList:
      return static_cast<size_t>(q.maximum);
    case IfrStatementKind::kRef:
      // The variant without target fields takes its target from storage; the others have it in the
      // opcode and store nothing.
      return q.refVariant == 5 ? sizeof(EFI_HII_REF) : 0;
    default:
      return 0;
  }
}

}  // namespace vesk::host
