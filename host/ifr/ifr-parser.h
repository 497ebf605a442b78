// The form browser's reading of IFR: one forms package in, plain records of its form
// sets, forms, statements and questions out.
//
// Only the opcodes our drivers' forms use are modelled; every other opcode is skipped
// together with everything nested in it, as forms processors must. The walk is bounded
// by the package's own length: an opcode shorter than its header or running past the
// package stops the parse with a message, and the form set it was in is dropped (a
// form set still open at the end of the package is dropped the same way). An opcode
// shorter than its fixed fields disables the form it sits in.
//
// Conditions (suppress-if, gray-out-if, disable-if) are kept as their expression
// opcodes, to be evaluated against question values when a form is drawn; disable-if
// conditions that are constant are decided here, and what they disable is left out.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "uefi/ifr.h"

namespace vesk::host {

enum class IfrConditionKind : uint8_t { kSuppress, kGrayOut, kDisable };

// One opcode of a condition expression, in stream (postfix) order.
struct IfrExpressionOp {
  uint8_t opcode = 0;
  uint16_t questionId = 0;     // EQ_ID_VAL, EQ_ID_ID (first), EQ_ID_VAL_LIST, QUESTION_REF1
  uint16_t questionId2 = 0;    // EQ_ID_ID
  uint64_t value = 0;          // EQ_ID_VAL and the UINTn constants
  std::vector<uint16_t> list;  // EQ_ID_VAL_LIST
  bool malformed = false;      // shorter than its fields: the condition cannot be evaluated
};

struct IfrCondition {
  IfrConditionKind kind = IfrConditionKind::kSuppress;
  std::vector<IfrExpressionOp> expression;
};

// Looks a question's current value up; nullopt when the question is unknown or has no
// numeric value.
using IfrValueLookup = std::function<std::optional<uint64_t>(EFI_QUESTION_ID)>;

// The value of a condition's expression. An expression the browser cannot evaluate
// (an unsupported or malformed opcode, a stack that does not end with one value) counts
// as FALSE, so the item it guards stays visible and usable.
bool EvaluateCondition(const IfrCondition &condition, const IfrValueLookup &lookup);

struct IfrOption {
  EFI_STRING_ID text = 0;
  uint8_t flags = 0;
  uint8_t type = EFI_IFR_TYPE_NUM_SIZE_8;
  uint64_t value = 0;
  std::vector<IfrCondition> conditions;  // conditions nested inside the question
};

enum class IfrStatementKind : uint8_t {
  kSubtitle,
  kText,
  kResetButton,
  kAction,
  kRef,
  kCheckBox,
  kNumeric,
  kOneOf,
  kString,
  kPassword,
  kDate,
  kTime,
  kOrderedList,
};

struct IfrStatement {
  IfrStatementKind kind = IfrStatementKind::kText;
  uint8_t opcode = 0;
  size_t offset = 0;  // of the opcode in its package
  EFI_STRING_ID prompt = 0;
  EFI_STRING_ID help = 0;
  EFI_STRING_ID textTwo = 0;  // text

  bool isQuestion = false;
  EFI_QUESTION_ID questionId = 0;
  EFI_VARSTORE_ID varStoreId = 0;
  uint16_t varOffset = 0xFFFF;  // or the name string of a name/value store
  uint8_t questionFlags = 0;

  // Opcode flags: numeric/one-of size and display, check-box defaults, string flags,
  // subtitle flags, date/time flags, ordered-list flags.
  uint8_t flags = 0;
  // Numeric and one-of: bounds and step in the storage width. String and password:
  // minimum and maximum characters. Ordered list: containers in `maximum`.
  uint64_t minimum = 0;
  uint64_t maximum = 0;
  uint64_t step = 0;
  std::vector<IfrOption> options;
  std::vector<std::pair<EFI_DEFAULT_ID, uint64_t>> defaults;  // nested EFI_IFR_DEFAULT

  // Cross-references: variant 1 (REF) to 5 (REF5), told apart by the opcode length.
  int refVariant = 0;
  EFI_FORM_ID refFormId = 0;
  EFI_QUESTION_ID refQuestionId = 0;
  EFI_GUID refFormSet{};
  EFI_STRING_ID refDevicePath = 0;

  EFI_STRING_ID questionConfig = 0;  // action

  // Enclosing suppress-if / gray-out-if conditions, outermost first.
  std::vector<IfrCondition> conditions;
};

struct IfrVarStore {
  enum Kind : uint8_t { kBuffer, kEfiVariable, kNameValue };
  Kind kind = kBuffer;
  EFI_VARSTORE_ID id = 0;
  EFI_GUID guid{};
  uint16_t size = 0;
  uint32_t attributes = 0;  // EFI variable stores
  std::string name;         // ASCII
};

struct IfrForm {
  EFI_FORM_ID id = 0;
  EFI_STRING_ID title = 0;
  bool modal = false;
  // Set when an opcode in the form is shorter than its fixed fields: the form is not
  // shown.
  bool disabled = false;
  std::vector<IfrCondition> conditions;
  std::vector<IfrStatement> statements;
};

struct IfrFormSet {
  EFI_GUID guid{};
  EFI_STRING_ID title = 0;
  EFI_STRING_ID help = 0;
  std::vector<EFI_GUID> classGuids;
  std::vector<EFI_DEFAULT_ID> defaultStores;
  std::vector<IfrVarStore> varStores;
  std::vector<IfrForm> forms;

  const IfrForm *FindForm(EFI_FORM_ID id) const;
  // True when `guid` is the form set's own GUID or one of its classes.
  bool Matches(const EFI_GUID &guid) const;
  bool HasClass(const EFI_GUID &guid) const;
};

struct IfrParseResult {
  std::vector<IfrFormSet> formSets;  // complete form sets, in package order
  std::vector<std::string> errors;   // readable; empty when the package was sound
};

// Parses one forms package: `size` readable bytes starting at its package header. The
// package's own length bounds the walk when it is smaller than `size`.
IfrParseResult ParseFormPackage(const uint8_t *data, size_t size);

// Width in bytes of a question's value in buffer storage (0 for questions without one).
size_t QuestionStorageWidth(const IfrStatement &question);

}  // namespace vesk::host
