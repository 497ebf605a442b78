// Internal Forms Representation: opcode values, opcode layouts, flags and value types.
//
// IFR is a byte stream: every opcode is byte packed and its fields may be unaligned.
// An opcode's second byte holds its length (header included) in bits 0-6 and the scope
// flag in bit 7; an opcode with the scope flag opens a scope closed by EFI_IFR_END.
#pragma once

#include "base.h"
#include "hii-package.h"

// Gives the binary vocabulary for building and reading IFR, the opcode stream that describes setup
// forms. Each opcode starts with a two-byte header; its length leads to the next opcode, and its
// scope bit nests what follows until the matching end opcode. Questions add a common header that
// ties them to a variable store by identifier, while options and defaults carry a typed value
// whose stored size varies. Several structs therefore describe the largest form of an opcode, and
// a reader must check the header's length before touching the trailing fields. Assertions pin
// sizes, offsets and selected numbers, since the bytes are exchanged with separately built images.
typedef UINT16 EFI_QUESTION_ID;
typedef UINT16 EFI_FORM_ID;
typedef UINT16 EFI_VARSTORE_ID;
typedef UINT16 EFI_IMAGE_ID;
typedef UINT16 EFI_ANIMATION_ID;
typedef UINT16 EFI_DEFAULT_ID;

// Opcode values.
#define EFI_IFR_FORM_OP 0x01
#define EFI_IFR_SUBTITLE_OP 0x02
#define EFI_IFR_TEXT_OP 0x03
#define EFI_IFR_IMAGE_OP 0x04
#define EFI_IFR_ONE_OF_OP 0x05
#define EFI_IFR_CHECKBOX_OP 0x06
#define EFI_IFR_NUMERIC_OP 0x07
#define EFI_IFR_PASSWORD_OP 0x08
#define EFI_IFR_ONE_OF_OPTION_OP 0x09
#define EFI_IFR_SUPPRESS_IF_OP 0x0A
#define EFI_IFR_LOCKED_OP 0x0B
#define EFI_IFR_ACTION_OP 0x0C
#define EFI_IFR_RESET_BUTTON_OP 0x0D
#define EFI_IFR_FORM_SET_OP 0x0E
#define EFI_IFR_REF_OP 0x0F
#define EFI_IFR_NO_SUBMIT_IF_OP 0x10
#define EFI_IFR_INCONSISTENT_IF_OP 0x11
// The EQ_ID opcodes carry their operands inside the opcode, whereas AND, OR and NOT work on the
// results of expressions that come before them in the stream.
#define EFI_IFR_EQ_ID_VAL_OP 0x12
#define EFI_IFR_EQ_ID_ID_OP 0x13
#define EFI_IFR_EQ_ID_VAL_LIST_OP 0x14
#define EFI_IFR_AND_OP 0x15
#define EFI_IFR_OR_OP 0x16
#define EFI_IFR_NOT_OP 0x17
#define EFI_IFR_RULE_OP 0x18
#define EFI_IFR_GRAY_OUT_IF_OP 0x19
#define EFI_IFR_DATE_OP 0x1A
#define EFI_IFR_TIME_OP 0x1B
#define EFI_IFR_STRING_OP 0x1C
#define EFI_IFR_REFRESH_OP 0x1D
#define EFI_IFR_DISABLE_IF_OP 0x1E
#define EFI_IFR_ANIMATION_OP 0x1F
#define EFI_IFR_TO_LOWER_OP 0x20
#define EFI_IFR_TO_UPPER_OP 0x21
#define EFI_IFR_MAP_OP 0x22
#define EFI_IFR_ORDERED_LIST_OP 0x23
#define EFI_IFR_VARSTORE_OP 0x24
#define EFI_IFR_VARSTORE_NAME_VALUE_OP 0x25
#define EFI_IFR_VARSTORE_EFI_OP 0x26
#define EFI_IFR_VARSTORE_DEVICE_OP 0x27
#define EFI_IFR_VERSION_OP 0x28
// Closes the innermost open scope. Each opcode written with the scope flag needs one of these, or
// the statements after it are taken as its children.
#define EFI_IFR_END_OP 0x29
#define EFI_IFR_MATCH_OP 0x2A
#define EFI_IFR_GET_OP 0x2B
#define EFI_IFR_SET_OP 0x2C
#define EFI_IFR_READ_OP 0x2D
#define EFI_IFR_WRITE_OP 0x2E
#define EFI_IFR_EQUAL_OP 0x2F
#define EFI_IFR_NOT_EQUAL_OP 0x30
#define EFI_IFR_GREATER_THAN_OP 0x31
#define EFI_IFR_GREATER_EQUAL_OP 0x32
#define EFI_IFR_LESS_THAN_OP 0x33
#define EFI_IFR_LESS_EQUAL_OP 0x34
#define EFI_IFR_BITWISE_AND_OP 0x35
#define EFI_IFR_BITWISE_OR_OP 0x36
#define EFI_IFR_BITWISE_NOT_OP 0x37
#define EFI_IFR_SHIFT_LEFT_OP 0x38
#define EFI_IFR_SHIFT_RIGHT_OP 0x39
#define EFI_IFR_ADD_OP 0x3A
#define EFI_IFR_SUBTRACT_OP 0x3B
#define EFI_IFR_MULTIPLY_OP 0x3C
#define EFI_IFR_DIVIDE_OP 0x3D
#define EFI_IFR_MODULO_OP 0x3E
#define EFI_IFR_RULE_REF_OP 0x3F
#define EFI_IFR_QUESTION_REF1_OP 0x40
#define EFI_IFR_QUESTION_REF2_OP 0x41
#define EFI_IFR_UINT8_OP 0x42
#define EFI_IFR_UINT16_OP 0x43
#define EFI_IFR_UINT32_OP 0x44
#define EFI_IFR_UINT64_OP 0x45
#define EFI_IFR_TRUE_OP 0x46
#define EFI_IFR_FALSE_OP 0x47
#define EFI_IFR_TO_UINT_OP 0x48
#define EFI_IFR_TO_STRING_OP 0x49
#define EFI_IFR_TO_BOOLEAN_OP 0x4A
#define EFI_IFR_MID_OP 0x4B
#define EFI_IFR_FIND_OP 0x4C
#define EFI_IFR_TOKEN_OP 0x4D
#define EFI_IFR_STRING_REF1_OP 0x4E
#define EFI_IFR_STRING_REF2_OP 0x4F
#define EFI_IFR_CONDITIONAL_OP 0x50
#define EFI_IFR_QUESTION_REF3_OP 0x51
// Zero, one and all-ones constants need just the two-byte header, where the same number as an
// EFI_IFR_UINT64 takes 10 bytes.
#define EFI_IFR_ZERO_OP 0x52
#define EFI_IFR_ONE_OP 0x53
#define EFI_IFR_ONES_OP 0x54
#define EFI_IFR_UNDEFINED_OP 0x55
#define EFI_IFR_LENGTH_OP 0x56
#define EFI_IFR_DUP_OP 0x57
#define EFI_IFR_THIS_OP 0x58
#define EFI_IFR_SPAN_OP 0x59
#define EFI_IFR_VALUE_OP 0x5A
#define EFI_IFR_DEFAULT_OP 0x5B
#define EFI_IFR_DEFAULTSTORE_OP 0x5C
#define EFI_IFR_FORM_MAP_OP 0x5D
#define EFI_IFR_CATENATE_OP 0x5E
#define EFI_IFR_GUID_OP 0x5F
#define EFI_IFR_SECURITY_OP 0x60
#define EFI_IFR_MODAL_TAG_OP 0x61
#define EFI_IFR_REFRESH_ID_OP 0x62
#define EFI_IFR_WARNING_IF_OP 0x63
#define EFI_IFR_MATCH2_OP 0x64

#pragma pack(push, 1)

// Length is the opcode's size in bits 0-6 and the scope flag in bit 7 (one byte, so
// that the layout never depends on bit-field allocation).
struct EFI_IFR_OP_HEADER {
  UINT8 OpCode;
  // Never use this raw as a size: a 14-byte opcode that opens a scope stores 0x8E, which is 142.
  UINT8 Length;
};
EFI_ASSERT_SIZE(EFI_IFR_OP_HEADER, 2);

#pragma pack(pop)

// Seven bits limit an opcode to 127 bytes, payload included. This bounds every variable tail
// below, such as names, value lists and GUID data.
#define EFI_IFR_LENGTH_MASK 0x7F
#define EFI_IFR_SCOPE_BIT 0x80

// Strips the scope flag: 0x8E & 0x7F gives 14. A walker adds this to its position, so it must
// reject results below 2, the header's own size, or it could stay in place forever.
inline constexpr UINT8 IfrOpLength(const EFI_IFR_OP_HEADER &Header) {
  return (UINT8)(Header.Length & EFI_IFR_LENGTH_MASK);
}
// Tests bit 7 alone, so the length has no influence: 0x8E gives TRUE and 0x0E gives FALSE.
inline constexpr BOOLEAN IfrOpScope(const EFI_IFR_OP_HEADER &Header) {
  return (Header.Length & EFI_IFR_SCOPE_BIT) != 0 ? TRUE : FALSE;
}
// Packs length and scope into one byte: a 14-byte checkbox that opens a scope becomes {0x06,
// 0x8E}. Length must be at most 127, because higher bits are masked away without any error: 130
// would be stored as 2. Being constexpr, it can fill static opcode tables.
inline constexpr EFI_IFR_OP_HEADER IfrOpHeader(UINT8 OpCode, UINT8 Length, BOOLEAN Scope = FALSE) {
  return EFI_IFR_OP_HEADER{OpCode, (UINT8)((Length & EFI_IFR_LENGTH_MASK) | (Scope ? EFI_IFR_SCOPE_BIT : 0))};
}

#pragma pack(push, 1)

// Both fields are string identifiers, not text; they are looked up in the string packages, where
// numbering starts at 1.
struct EFI_IFR_STATEMENT_HEADER {
  EFI_STRING_ID Prompt;
  EFI_STRING_ID Help;
};
EFI_ASSERT_SIZE(EFI_IFR_STATEMENT_HEADER, 4);

// Shared by all question opcodes. It takes 4 + 2 + 2 + 2 + 1 = 11 bytes, so after the two-byte
// opcode header the fields specific to a question begin at offset 13.
struct EFI_IFR_QUESTION_HEADER {
  EFI_IFR_STATEMENT_HEADER Header;
  EFI_QUESTION_ID QuestionId;
  EFI_VARSTORE_ID VarStoreId;
  // Nothing in the question says which member applies. The reader has to find the store declared
  // under VarStoreId and choose by its kind.
  union {
    EFI_STRING_ID VarName;  // name/value storage
    UINT16 VarOffset;       // buffer and EFI variable storage
  } VarStoreInfo;
  UINT8 Flags;
};
EFI_ASSERT_SIZE(EFI_IFR_QUESTION_HEADER, 11);
EFI_ASSERT_OFFSET(EFI_IFR_QUESTION_HEADER, QuestionId, 4);
EFI_ASSERT_OFFSET(EFI_IFR_QUESTION_HEADER, VarStoreId, 6);
EFI_ASSERT_OFFSET(EFI_IFR_QUESTION_HEADER, VarStoreInfo, 8);
EFI_ASSERT_OFFSET(EFI_IFR_QUESTION_HEADER, Flags, 10);

#pragma pack(pop)

// Question flags (EFI_IFR_QUESTION_HEADER.Flags).
#define EFI_IFR_FLAG_READ_ONLY 0x01
// These are independent bits to be combined with OR: read-only with callback is 0x05. Bits 0x02
// and 0x08 have no name here.
#define EFI_IFR_FLAG_CALLBACK 0x04
#define EFI_IFR_FLAG_RESET_REQUIRED 0x10
#define EFI_IFR_FLAG_REST_STYLE 0x20
#define EFI_IFR_FLAG_RECONNECT_REQUIRED 0x40
#define EFI_IFR_FLAG_OPTIONS_ONLY 0x80

// Value types (EFI_IFR_ONE_OF_OPTION.Type, EFI_IFR_DEFAULT.Type, Callback's Type).
#define EFI_IFR_TYPE_NUM_SIZE_8 0x00
// The four numeric types use the same numbers as EFI_IFR_NUMERIC_SIZE_1 to _8, so the width in
// bytes is 1 << type: type 2 gives 4. This does not hold from EFI_IFR_TYPE_BOOLEAN on.
#define EFI_IFR_TYPE_NUM_SIZE_16 0x01
#define EFI_IFR_TYPE_NUM_SIZE_32 0x02
#define EFI_IFR_TYPE_NUM_SIZE_64 0x03
#define EFI_IFR_TYPE_BOOLEAN 0x04
#define EFI_IFR_TYPE_TIME 0x05
#define EFI_IFR_TYPE_DATE 0x06
#define EFI_IFR_TYPE_STRING 0x07
#define EFI_IFR_TYPE_OTHER 0x08
#define EFI_IFR_TYPE_UNDEFINED 0x09
#define EFI_IFR_TYPE_ACTION 0x0A
// Has no fixed size, so the byte count must come from elsewhere, such as the opcode length or the
// list's container count.
#define EFI_IFR_TYPE_BUFFER 0x0B
#define EFI_IFR_TYPE_REF 0x0C

#pragma pack(push, 1)

struct EFI_HII_TIME {
  UINT8 Hour;
  UINT8 Minute;
  UINT8 Second;
};
EFI_ASSERT_SIZE(EFI_HII_TIME, 3);

struct EFI_HII_DATE {
  UINT16 Year;
  UINT8 Month;
  UINT8 Day;
};
EFI_ASSERT_SIZE(EFI_HII_DATE, 4);

// QuestionId comes before FormId here, while the cross-reference opcodes below store FormId first.
// Copy field by field between them; a block copy would swap the two identifiers.
struct EFI_HII_REF {
  EFI_QUESTION_ID QuestionId;
  EFI_FORM_ID FormId;
  EFI_GUID FormSetGuid;
  EFI_STRING_ID DevicePath;
};
// 2 + 2 + 16 + 2 = 22 bytes, the largest fixed-size value, which is what sets the size of the
// value union.
EFI_ASSERT_SIZE(EFI_HII_REF, 22);
EFI_ASSERT_OFFSET(EFI_HII_REF, FormSetGuid, 4);
EFI_ASSERT_OFFSET(EFI_HII_REF, DevicePath, 20);

// A question value. Buffer values (ordered lists) run on past the union from its first
// byte; the union's size covers every fixed-size member.
union EFI_IFR_TYPE_VALUE {
  // All members start at byte 0 and the union keeps no record of which is in use; the Type stored
  // beside it decides. Reading a wider member than was stored picks up bytes that are not part of
  // the value.
  UINT8 u8;
  UINT16 u16;
  UINT32 u32;
  UINT64 u64;
  BOOLEAN b;
  EFI_HII_TIME time;
  EFI_HII_DATE date;
  EFI_STRING_ID string;  // EFI_IFR_TYPE_STRING and EFI_IFR_TYPE_ACTION
  EFI_HII_REF ref;
  // Not an upper limit for ordered lists: a list of 30 one-byte entries runs 8 bytes past this
  // array, so assigning the union would cut it short.
  UINT8 buffer[22];
};
EFI_ASSERT_SIZE(EFI_IFR_TYPE_VALUE, 22);

// ---- Form set, forms and statements ----

// Zero to three class GUIDs (count in Flags bits 0-1) follow the fixed part.
struct EFI_IFR_FORM_SET {
  EFI_IFR_OP_HEADER Header;
  EFI_GUID Guid;
  EFI_STRING_ID FormSetTitle;
  EFI_STRING_ID Help;
  UINT8 Flags;
};
// The stored length is 23 + 16 * n for n class GUIDs: 23, 39, 55 or 71 bytes. The size of the
// struct covers just the case without any.
EFI_ASSERT_SIZE(EFI_IFR_FORM_SET, 23);
EFI_ASSERT_OFFSET(EFI_IFR_FORM_SET, Guid, 2);
EFI_ASSERT_OFFSET(EFI_IFR_FORM_SET, FormSetTitle, 18);
EFI_ASSERT_OFFSET(EFI_IFR_FORM_SET, Flags, 22);

// Mask Flags with this before using the count, and check that the opcode length has room for that
// many GUIDs.
#define EFI_IFR_FORM_SET_CLASS_GUID_COUNT_MASK 0x03

struct EFI_IFR_FORM {
  EFI_IFR_OP_HEADER Header;
  EFI_FORM_ID FormId;
  EFI_STRING_ID FormTitle;
};
EFI_ASSERT_SIZE(EFI_IFR_FORM, 6);

struct EFI_IFR_FORM_MAP_METHOD {
  EFI_STRING_ID MethodTitle;
  EFI_GUID MethodIdentifier;
};
EFI_ASSERT_SIZE(EFI_IFR_FORM_MAP_METHOD, 18);

// One or more EFI_IFR_FORM_MAP_METHOD records follow.
struct EFI_IFR_FORM_MAP {
  EFI_IFR_OP_HEADER Header;
  EFI_FORM_ID FormId;
};
// No count is stored; it follows from the length as (length - 4) / 18. The 127-byte limit allows
// six methods, 4 + 6 * 18 = 112, since a seventh would need 130.
EFI_ASSERT_SIZE(EFI_IFR_FORM_MAP, 4);

struct EFI_IFR_SUBTITLE {
  EFI_IFR_OP_HEADER Header;
  EFI_IFR_STATEMENT_HEADER Statement;
  UINT8 Flags;
};
EFI_ASSERT_SIZE(EFI_IFR_SUBTITLE, 7);

#define EFI_IFR_FLAGS_HORIZONTAL 0x01

// Has a statement header but no question header, so it holds no question identifier and no
// storage.
struct EFI_IFR_TEXT {
  EFI_IFR_OP_HEADER Header;
  EFI_IFR_STATEMENT_HEADER Statement;
  EFI_STRING_ID TextTwo;
};
EFI_ASSERT_SIZE(EFI_IFR_TEXT, 8);

struct EFI_IFR_IMAGE {
  EFI_IFR_OP_HEADER Header;
  EFI_IMAGE_ID Id;
};
EFI_ASSERT_SIZE(EFI_IFR_IMAGE, 4);

struct EFI_IFR_RESET_BUTTON {
  EFI_IFR_OP_HEADER Header;
  EFI_IFR_STATEMENT_HEADER Statement;
  // Selects which set of defaults to load, matching the DefaultId of default stores and default
  // values.
  EFI_DEFAULT_ID DefaultId;
};
EFI_ASSERT_SIZE(EFI_IFR_RESET_BUTTON, 8);

// ---- Cross-references: the variant is told apart by the opcode length ----

struct EFI_IFR_REF {
  // The shortest form that names a target: 2 + 11 + 2 = 15 bytes, a form in the same form set.
  EFI_IFR_OP_HEADER Header;
  EFI_IFR_QUESTION_HEADER Question;
  EFI_FORM_ID FormId;
};
EFI_ASSERT_SIZE(EFI_IFR_REF, 15);
EFI_ASSERT_OFFSET(EFI_IFR_REF, FormId, 13);

// Each larger variant appends fields to the one before: 15 + 2 = 17 here, then 17 + 16 = 33 and 33
// + 2 = 35. Fields shared by these variants keep their offsets.
struct EFI_IFR_REF2 {
  EFI_IFR_OP_HEADER Header;
  EFI_IFR_QUESTION_HEADER Question;
  EFI_FORM_ID FormId;
  EFI_QUESTION_ID QuestionId;
};
EFI_ASSERT_SIZE(EFI_IFR_REF2, 17);

struct EFI_IFR_REF3 {
  EFI_IFR_OP_HEADER Header;
  EFI_IFR_QUESTION_HEADER Question;
  EFI_FORM_ID FormId;
  EFI_QUESTION_ID QuestionId;
  EFI_GUID FormSetId;
};
EFI_ASSERT_SIZE(EFI_IFR_REF3, 33);
EFI_ASSERT_OFFSET(EFI_IFR_REF3, FormSetId, 17);

struct EFI_IFR_REF4 {
  EFI_IFR_OP_HEADER Header;
  EFI_IFR_QUESTION_HEADER Question;
  EFI_FORM_ID FormId;
  EFI_QUESTION_ID QuestionId;
  EFI_GUID FormSetId;
  EFI_STRING_ID DevicePath;
};
EFI_ASSERT_SIZE(EFI_IFR_REF4, 35);
EFI_ASSERT_OFFSET(EFI_IFR_REF4, DevicePath, 33);

// Carries no target at all; the destination comes from the question's value. At 13 bytes it ends
// where FormId would start, so reading FormId without checking the length would take bytes of the
// next opcode.
struct EFI_IFR_REF5 {
  EFI_IFR_OP_HEADER Header;
  EFI_IFR_QUESTION_HEADER Question;
};
EFI_ASSERT_SIZE(EFI_IFR_REF5, 13);

// ---- Questions ----

struct EFI_IFR_ACTION {
  EFI_IFR_OP_HEADER Header;
  EFI_IFR_QUESTION_HEADER Question;
  EFI_STRING_ID QuestionConfig;
};
EFI_ASSERT_SIZE(EFI_IFR_ACTION, 15);
EFI_ASSERT_OFFSET(EFI_IFR_ACTION, QuestionConfig, 13);

// Shares EFI_IFR_ACTION_OP with the struct above and is recognised by its length, 13 rather than
// 15; QuestionConfig must not be read from it.
struct EFI_IFR_ACTION_1 {
  EFI_IFR_OP_HEADER Header;
  EFI_IFR_QUESTION_HEADER Question;
};
EFI_ASSERT_SIZE(EFI_IFR_ACTION_1, 13);

struct EFI_IFR_CHECKBOX {
  EFI_IFR_OP_HEADER Header;
  EFI_IFR_QUESTION_HEADER Question;
  // Separate from Question.Flags, which sits one byte earlier at offset 12. The default bits
  // belong here, the read-only and callback bits there.
  UINT8 Flags;
};
EFI_ASSERT_SIZE(EFI_IFR_CHECKBOX, 14);
EFI_ASSERT_OFFSET(EFI_IFR_CHECKBOX, Flags, 13);

#define EFI_IFR_CHECKBOX_DEFAULT 0x01
#define EFI_IFR_CHECKBOX_DEFAULT_MFG 0x02

// Minimum, maximum and step of a numeric or one-of question, in the width its flags give.
union MINMAXSTEP_DATA {
  // Field positions move with the width: MaxValue is at 1, 2, 4 or 8 and Step at 2, 4, 8 or 16.
  // Choosing the wrong member therefore mixes up the limits instead of merely truncating them.
  struct {
    UINT8 MinValue;
    UINT8 MaxValue;
    UINT8 Step;
  } u8;
  struct {
    UINT16 MinValue;
    UINT16 MaxValue;
    UINT16 Step;
  } u16;
  struct {
    UINT32 MinValue;
    UINT32 MaxValue;
    UINT32 Step;
  } u32;
  struct {
    UINT64 MinValue;
    UINT64 MaxValue;
    UINT64 Step;
  } u64;
};
EFI_ASSERT_SIZE(MINMAXSTEP_DATA, 24);

// The opcode's Length is 17, 20, 26 or 38 as the size flag selects 1, 2, 4 or 8 bytes.
struct EFI_IFR_NUMERIC {
  EFI_IFR_OP_HEADER Header;
  EFI_IFR_QUESTION_HEADER Question;
  UINT8 Flags;
  MINMAXSTEP_DATA data;
};
// This is the 8-byte form. Copying sizeof bytes from a stored 1-byte question of 17 would read 21
// bytes too many, so copy by the opcode's length.
EFI_ASSERT_SIZE(EFI_IFR_NUMERIC, 38);
EFI_ASSERT_OFFSET(EFI_IFR_NUMERIC, Flags, 13);
EFI_ASSERT_OFFSET(EFI_IFR_NUMERIC, data, 14);

// Same layout as EFI_IFR_NUMERIC, so the same decoding of width and limits serves both; just the
// opcode differs.
struct EFI_IFR_ONE_OF {
  EFI_IFR_OP_HEADER Header;
  EFI_IFR_QUESTION_HEADER Question;
  UINT8 Flags;
  MINMAXSTEP_DATA data;
};
EFI_ASSERT_SIZE(EFI_IFR_ONE_OF, 38);
EFI_ASSERT_OFFSET(EFI_IFR_ONE_OF, data, 14);

// Opcode lengths of numeric and one-of questions by storage size.
#define EFI_IFR_NUMERIC_LENGTH_SIZE_1 17
// Each length is 14 fixed bytes plus three values of the chosen width: 14 + 3 * 2 = 20 here, 14 +
// 3 * 4 = 26 and 14 + 3 * 8 = 38 below.
#define EFI_IFR_NUMERIC_LENGTH_SIZE_2 20
#define EFI_IFR_NUMERIC_LENGTH_SIZE_4 26
#define EFI_IFR_NUMERIC_LENGTH_SIZE_8 38

// Numeric and one-of flags: storage size and display form.
#define EFI_IFR_NUMERIC_SIZE 0x03
// A two-bit number, not separate flags, so mask first and compare for equality. The width in bytes
// is 1 << number.
#define EFI_IFR_NUMERIC_SIZE_1 0x00
#define EFI_IFR_NUMERIC_SIZE_2 0x01
#define EFI_IFR_NUMERIC_SIZE_4 0x02
#define EFI_IFR_NUMERIC_SIZE_8 0x03
#define EFI_IFR_DISPLAY 0x30
// Zero cannot be found with a bit test; compare (Flags & EFI_IFR_DISPLAY) instead. For example,
// 0x12 means a 4-byte value shown as unsigned decimal. This signed form also decides how limits
// are compared, although MINMAXSTEP_DATA declares them unsigned.
#define EFI_IFR_DISPLAY_INT_DEC 0x00
#define EFI_IFR_DISPLAY_UINT_DEC 0x10
#define EFI_IFR_DISPLAY_UINT_HEX 0x20

// Value holds as many bytes as Type needs; Length tells how many are present.
struct EFI_IFR_ONE_OF_OPTION {
  EFI_IFR_OP_HEADER Header;
  EFI_STRING_ID Option;
  UINT8 Flags;
  UINT8 Type;
  // Declared at full size, so sizeof is 28, yet a stored option is usually shorter: 7 bytes for an
  // 8-bit or boolean value, 8 for a string identifier, 10 for a date.
  EFI_IFR_TYPE_VALUE Value;
};
EFI_ASSERT_OFFSET(EFI_IFR_ONE_OF_OPTION, Flags, 4);
EFI_ASSERT_OFFSET(EFI_IFR_ONE_OF_OPTION, Type, 5);
EFI_ASSERT_OFFSET(EFI_IFR_ONE_OF_OPTION, Value, 6);

// Subtract this from the opcode length to get the bytes of Value present; a length below 6 is
// malformed and would make the subtraction wrap in unsigned arithmetic.
#define EFI_IFR_ONE_OF_OPTION_FIXED_SIZE 6
// The default bits of an option are 0x10 and 0x20, unlike the 0x01 and 0x02 of a checkbox, so the
// two sets cannot be exchanged.
#define EFI_IFR_OPTION_DEFAULT 0x10
#define EFI_IFR_OPTION_DEFAULT_MFG 0x20

struct EFI_IFR_STRING {
  EFI_IFR_OP_HEADER Header;
  EFI_IFR_QUESTION_HEADER Question;
  // One-byte limits cap a string at 255 characters, while EFI_IFR_PASSWORD below uses 16-bit
  // limits and so is one opcode byte longer, 17 against 16.
  UINT8 MinSize;
  UINT8 MaxSize;
  UINT8 Flags;
};
EFI_ASSERT_SIZE(EFI_IFR_STRING, 16);

#define EFI_IFR_STRING_MULTI_LINE 0x01

struct EFI_IFR_PASSWORD {
  EFI_IFR_OP_HEADER Header;
  EFI_IFR_QUESTION_HEADER Question;
  UINT16 MinSize;
  UINT16 MaxSize;
};
EFI_ASSERT_SIZE(EFI_IFR_PASSWORD, 17);

struct EFI_IFR_ORDERED_LIST {
  EFI_IFR_OP_HEADER Header;
  EFI_IFR_QUESTION_HEADER Question;
  // Number of entries, not bytes. Storage is this count times the width of the option type: 10
  // entries of 2 bytes take 20 bytes.
  UINT8 MaxContainers;
  UINT8 Flags;
};
EFI_ASSERT_SIZE(EFI_IFR_ORDERED_LIST, 15);

#define EFI_IFR_UNIQUE_SET 0x01
#define EFI_IFR_NO_EMPTY_SET 0x02

struct EFI_IFR_DATE {
  EFI_IFR_OP_HEADER Header;
  EFI_IFR_QUESTION_HEADER Question;
  UINT8 Flags;
};
EFI_ASSERT_SIZE(EFI_IFR_DATE, 14);

#define EFI_QF_DATE_YEAR_SUPPRESS 0x01
#define EFI_QF_DATE_MONTH_SUPPRESS 0x02
#define EFI_QF_DATE_DAY_SUPPRESS 0x04
// Storage is a two-bit field beside the suppress bits. Flags of 0x12 hides the month and selects
// QF_DATE_STORAGE_TIME; mask with 0x30 before comparing.
#define EFI_QF_DATE_STORAGE 0x30
#define QF_DATE_STORAGE_NORMAL 0x00
#define QF_DATE_STORAGE_TIME 0x10
#define QF_DATE_STORAGE_WAKEUP 0x20

struct EFI_IFR_TIME {
  EFI_IFR_OP_HEADER Header;
  EFI_IFR_QUESTION_HEADER Question;
  UINT8 Flags;
};
EFI_ASSERT_SIZE(EFI_IFR_TIME, 14);

// The time flags use the same numbers as the date flags but name other fields: 0x01 hides the hour
// here and the year there.
#define QF_TIME_HOUR_SUPPRESS 0x01
#define QF_TIME_MINUTE_SUPPRESS 0x02
#define QF_TIME_SECOND_SUPPRESS 0x04
#define QF_TIME_STORAGE 0x30
#define QF_TIME_STORAGE_NORMAL 0x00
#define QF_TIME_STORAGE_TIME 0x10
#define QF_TIME_STORAGE_WAKEUP 0x20

// ---- Storage and defaults ----

// Name is NUL-terminated ASCII counted in the opcode length.
struct EFI_IFR_VARSTORE {
  EFI_IFR_OP_HEADER Header;
  EFI_GUID Guid;
  EFI_VARSTORE_ID VarStoreId;
  UINT16 Size;
  // The one declared byte already counts for the NUL. A five-letter name gives a length of 22 + 5
  // + 1 = 28, and the 127-byte limit leaves room for 104 characters.
  UINT8 Name[1];
};
EFI_ASSERT_SIZE(EFI_IFR_VARSTORE, 23);
EFI_ASSERT_OFFSET(EFI_IFR_VARSTORE, VarStoreId, 18);
EFI_ASSERT_OFFSET(EFI_IFR_VARSTORE, Size, 20);
EFI_ASSERT_OFFSET(EFI_IFR_VARSTORE, Name, 22);

// VarStoreId comes before Guid here, the reverse of EFI_IFR_VARSTORE, so the GUID starts at 4
// instead of 2 and the two structs cannot share parsing code beyond the header.
struct EFI_IFR_VARSTORE_EFI {
  EFI_IFR_OP_HEADER Header;
  EFI_VARSTORE_ID VarStoreId;
  EFI_GUID Guid;
  UINT32 Attributes;
  UINT16 Size;
  // Placed as in EFI_IFR_VARSTORE but from offset 26, so the length is 26 plus the characters plus
  // the NUL, with at most 100 characters.
  UINT8 Name[1];
};
EFI_ASSERT_SIZE(EFI_IFR_VARSTORE_EFI, 27);
EFI_ASSERT_OFFSET(EFI_IFR_VARSTORE_EFI, Guid, 4);
EFI_ASSERT_OFFSET(EFI_IFR_VARSTORE_EFI, Attributes, 20);
EFI_ASSERT_OFFSET(EFI_IFR_VARSTORE_EFI, Size, 24);
EFI_ASSERT_OFFSET(EFI_IFR_VARSTORE_EFI, Name, 26);

// Declares neither size nor name, because its questions are addressed by VarName rather than by an
// offset into a buffer.
struct EFI_IFR_VARSTORE_NAME_VALUE {
  EFI_IFR_OP_HEADER Header;
  EFI_VARSTORE_ID VarStoreId;
  EFI_GUID Guid;
};
EFI_ASSERT_SIZE(EFI_IFR_VARSTORE_NAME_VALUE, 20);

struct EFI_IFR_VARSTORE_DEVICE {
  EFI_IFR_OP_HEADER Header;
  EFI_STRING_ID DevicePath;
};
EFI_ASSERT_SIZE(EFI_IFR_VARSTORE_DEVICE, 4);

struct EFI_IFR_DEFAULTSTORE {
  EFI_IFR_OP_HEADER Header;
  EFI_STRING_ID DefaultName;
  // The identifier that EFI_IFR_DEFAULT and EFI_IFR_RESET_BUTTON refer to; DefaultName is just the
  // string shown for it.
  EFI_DEFAULT_ID DefaultId;
};
EFI_ASSERT_SIZE(EFI_IFR_DEFAULTSTORE, 6);

// Value holds as many bytes as Type needs.
struct EFI_IFR_DEFAULT {
  EFI_IFR_OP_HEADER Header;
  EFI_DEFAULT_ID DefaultId;
  UINT8 Type;
  // Starts at 5, one byte earlier than in a one-of option, which has an extra Flags byte. A
  // boolean default is thus 6 bytes long and a 32-bit one 9.
  EFI_IFR_TYPE_VALUE Value;
};
EFI_ASSERT_OFFSET(EFI_IFR_DEFAULT, Value, 5);

// The value comes from a nested EFI_IFR_VALUE.
struct EFI_IFR_DEFAULT_2 {
  EFI_IFR_OP_HEADER Header;
  EFI_DEFAULT_ID DefaultId;
  UINT8 Type;
};
EFI_ASSERT_SIZE(EFI_IFR_DEFAULT_2, 5);

#pragma pack(pop)

// Default store identifiers.
#define EFI_HII_DEFAULT_CLASS_STANDARD 0x0000
#define EFI_HII_DEFAULT_CLASS_MANUFACTURING 0x0001
#define EFI_HII_DEFAULT_CLASS_SAFE 0x0002
// The BEGIN and END numbers are both inside their range. FIRMWARE_END is the largest UINT16, so a
// 16-bit loop counter that runs up to and including it would wrap to 0 and never finish.
#define EFI_HII_DEFAULT_CLASS_PLATFORM_BEGIN 0x4000
#define EFI_HII_DEFAULT_CLASS_PLATFORM_END 0x7FFF
#define EFI_HII_DEFAULT_CLASS_HARDWARE_BEGIN 0x8000
#define EFI_HII_DEFAULT_CLASS_HARDWARE_END 0xBFFF
#define EFI_HII_DEFAULT_CLASS_FIRMWARE_BEGIN 0xC000
#define EFI_HII_DEFAULT_CLASS_FIRMWARE_END 0xFFFF

#pragma pack(push, 1)

// ---- Conditionals, expressions and scope ----

// Header-only opcodes.
struct EFI_IFR_SUPPRESS_IF {
  // In the stream the condition comes first inside the scope, then the statements it governs. With
  // a constant condition that reads 0A 82, 46 02, the statements, 29 02, where 82 is length 2 with
  // the scope bit set.
  EFI_IFR_OP_HEADER Header;
};
struct EFI_IFR_GRAY_OUT_IF {
  EFI_IFR_OP_HEADER Header;
};
struct EFI_IFR_DISABLE_IF {
  EFI_IFR_OP_HEADER Header;
};
// The header-only structs have identical layouts, so the compiler accepts any of them over the
// same bytes; OpCode is the sole thing that tells them apart.
struct EFI_IFR_TRUE {
  EFI_IFR_OP_HEADER Header;
};
struct EFI_IFR_FALSE {
  EFI_IFR_OP_HEADER Header;
};
struct EFI_IFR_NOT {
  EFI_IFR_OP_HEADER Header;
};
struct EFI_IFR_AND {
  EFI_IFR_OP_HEADER Header;
};
struct EFI_IFR_OR {
  EFI_IFR_OP_HEADER Header;
};
struct EFI_IFR_END {
  EFI_IFR_OP_HEADER Header;
};
EFI_ASSERT_SIZE(EFI_IFR_SUPPRESS_IF, 2);
EFI_ASSERT_SIZE(EFI_IFR_GRAY_OUT_IF, 2);
EFI_ASSERT_SIZE(EFI_IFR_DISABLE_IF, 2);
EFI_ASSERT_SIZE(EFI_IFR_TRUE, 2);
EFI_ASSERT_SIZE(EFI_IFR_FALSE, 2);
EFI_ASSERT_SIZE(EFI_IFR_END, 2);

struct EFI_IFR_EQ_ID_VAL {
  EFI_IFR_OP_HEADER Header;
  EFI_QUESTION_ID QuestionId;
  // The comparison value is 16 bits wide; larger constants need a question reference, an
  // EFI_IFR_UINT32 or EFI_IFR_UINT64 and an equality opcode.
  UINT16 Value;
};
EFI_ASSERT_SIZE(EFI_IFR_EQ_ID_VAL, 6);

struct EFI_IFR_EQ_ID_ID {
  EFI_IFR_OP_HEADER Header;
  EFI_QUESTION_ID QuestionId1;
  EFI_QUESTION_ID QuestionId2;
};
EFI_ASSERT_SIZE(EFI_IFR_EQ_ID_ID, 6);

// ListLength 16-bit values follow.
struct EFI_IFR_EQ_ID_VAL_LIST {
  EFI_IFR_OP_HEADER Header;
  EFI_QUESTION_ID QuestionId;
  UINT16 ListLength;
};
// Covers the fixed part only. The whole opcode is 6 + 2 * ListLength bytes, so at most 60 values
// fit in 127; check ListLength against the opcode length before walking the list.
EFI_ASSERT_SIZE(EFI_IFR_EQ_ID_VAL_LIST, 6);

struct EFI_IFR_QUESTION_REF1 {
  EFI_IFR_OP_HEADER Header;
  EFI_QUESTION_ID QuestionId;
};
EFI_ASSERT_SIZE(EFI_IFR_QUESTION_REF1, 4);

struct EFI_IFR_UINT8 {
  EFI_IFR_OP_HEADER Header;
  UINT8 Value;
};
struct EFI_IFR_UINT16 {
  EFI_IFR_OP_HEADER Header;
  UINT16 Value;
};
struct EFI_IFR_UINT32 {
  EFI_IFR_OP_HEADER Header;
  UINT32 Value;
};
// The value lies at offset 2 and is not naturally aligned even when the opcode is, so copy it out
// instead of reading through a UINT64 pointer.
struct EFI_IFR_UINT64 {
  EFI_IFR_OP_HEADER Header;
  UINT64 Value;
};
EFI_ASSERT_SIZE(EFI_IFR_UINT8, 3);
EFI_ASSERT_SIZE(EFI_IFR_UINT16, 4);
EFI_ASSERT_SIZE(EFI_IFR_UINT32, 6);
EFI_ASSERT_SIZE(EFI_IFR_UINT64, 10);

struct EFI_IFR_REFRESH {
  EFI_IFR_OP_HEADER Header;
  // Interval in seconds, held in one byte, so at most 255.
  UINT8 RefreshInterval;
};
EFI_ASSERT_SIZE(EFI_IFR_REFRESH, 3);

struct EFI_IFR_REFRESH_ID {
  EFI_IFR_OP_HEADER Header;
  // Refresh is driven by signalling this event group, in contrast to the timer-style interval of
  // EFI_IFR_REFRESH.
  EFI_GUID RefreshEventGroupId;
};
EFI_ASSERT_SIZE(EFI_IFR_REFRESH_ID, 18);

struct EFI_IFR_INCONSISTENT_IF {
  EFI_IFR_OP_HEADER Header;
  // Message to show when the condition nested in this opcode's scope is true; the condition
  // describes the bad state, not the valid one.
  EFI_STRING_ID Error;
};
struct EFI_IFR_NO_SUBMIT_IF {
  EFI_IFR_OP_HEADER Header;
  EFI_STRING_ID Error;
};
EFI_ASSERT_SIZE(EFI_IFR_INCONSISTENT_IF, 4);
EFI_ASSERT_SIZE(EFI_IFR_NO_SUBMIT_IF, 4);

struct EFI_IFR_WARNING_IF {
  EFI_IFR_OP_HEADER Header;
  EFI_STRING_ID Warning;
  UINT8 TimeOut;
};
EFI_ASSERT_SIZE(EFI_IFR_WARNING_IF, 5);

struct EFI_IFR_MODAL_TAG {
  EFI_IFR_OP_HEADER Header;
};
EFI_ASSERT_SIZE(EFI_IFR_MODAL_TAG, 2);

// ---- Vendor extensions ----

// Data defined by Guid follows; processors that do not know the GUID skip the opcode.
struct EFI_IFR_GUID {
  EFI_IFR_OP_HEADER Header;
  EFI_GUID Guid;
};
// Payload size is the opcode length minus 18, so one GUID opcode can carry at most 127 - 18 = 109
// bytes.
EFI_ASSERT_SIZE(EFI_IFR_GUID, 18);

// Label: a GUID opcode marking a place in a form where content is inserted at run time.
struct EFI_IFR_GUID_LABEL {
  EFI_IFR_OP_HEADER Header;
  EFI_GUID Guid;       // LABEL_EXTENSION_GUID
  // Has this meaning only after Guid has matched LABEL_EXTENSION_GUID; under another GUID the byte
  // at offset 18 is that vendor's data.
  UINT8 ExtendOpCode;  // EFI_IFR_EXTEND_OP_LABEL
  // Identifies the label, so code that inserts content must use the same number as the form. At
  // offset 19 it needs a byte-wise copy.
  UINT16 Number;
};
EFI_ASSERT_SIZE(EFI_IFR_GUID_LABEL, 21);
EFI_ASSERT_OFFSET(EFI_IFR_GUID_LABEL, ExtendOpCode, 18);
EFI_ASSERT_OFFSET(EFI_IFR_GUID_LABEL, Number, 19);

#pragma pack(pop)

inline constexpr EFI_GUID LABEL_EXTENSION_GUID = {
    0x0F0B1735, 0x87A0, 0x4193, {0xB2, 0x66, 0x53, 0x8C, 0x38, 0xAF, 0x48, 0xCE}};
#define EFI_IFR_EXTEND_OP_LABEL 0x00

// ---- Form-set classes and form methods ----

inline constexpr EFI_GUID EFI_HII_PLATFORM_SETUP_FORMSET_GUID = {
    0x93039971, 0x8545, 0x4B04, {0xB4, 0x5E, 0x32, 0xEB, 0x83, 0x26, 0x04, 0x0E}};
// Like the platform setup GUID above, this is a class GUID, meant for the list that follows
// EFI_IFR_FORM_SET.
inline constexpr EFI_GUID EFI_HII_DRIVER_HEALTH_FORMSET_GUID = {
    0xF22FC20C, 0x8CF4, 0x45EB, {0x8E, 0x06, 0xAD, 0x4E, 0x50, 0xB9, 0x5D, 0xD3}};
inline constexpr EFI_GUID EFI_HII_USER_CREDENTIAL_FORMSET_GUID = {
    0x337F4407, 0x5AEE, 0x4B83, {0xB2, 0xA7, 0x4E, 0xAD, 0xCA, 0x30, 0x88, 0xCD}};
inline constexpr EFI_GUID EFI_HII_REST_STYLE_FORMSET_GUID = {
    0x790217BD, 0xBECF, 0x485B, {0x91, 0x70, 0x5F, 0xF7, 0x11, 0x31, 0x8B, 0x27}};
// Unlike the class GUIDs above, this one serves as a MethodIdentifier in a form map.
inline constexpr EFI_GUID EFI_HII_STANDARD_FORM_GUID = {
    0x3BD2F4EC, 0xE524, 0x46E4, {0xA9, 0xD8, 0x51, 0x01, 0x17, 0x42, 0x55, 0x62}};

// Values that stored forms, packages and other images were built with: a change here
// breaks them, so the compiler holds each to its number.
static_assert(EFI_IFR_FORM_OP == 0x01);
// Only a selection of the opcodes is pinned, so a successful build does not prove that an edit to
// one of the others was harmless.
static_assert(EFI_IFR_SUBTITLE_OP == 0x02);
static_assert(EFI_IFR_TEXT_OP == 0x03);
static_assert(EFI_IFR_ONE_OF_OP == 0x05);
static_assert(EFI_IFR_CHECKBOX_OP == 0x06);
static_assert(EFI_IFR_NUMERIC_OP == 0x07);
static_assert(EFI_IFR_ONE_OF_OPTION_OP == 0x09);
static_assert(EFI_IFR_SUPPRESS_IF_OP == 0x0A);
static_assert(EFI_IFR_ACTION_OP == 0x0C);
static_assert(EFI_IFR_FORM_SET_OP == 0x0E);
static_assert(EFI_IFR_REF_OP == 0x0F);
static_assert(EFI_IFR_GRAY_OUT_IF_OP == 0x19);
static_assert(EFI_IFR_STRING_OP == 0x1C);
static_assert(EFI_IFR_DISABLE_IF_OP == 0x1E);
static_assert(EFI_IFR_VARSTORE_OP == 0x24);
static_assert(EFI_IFR_VARSTORE_NAME_VALUE_OP == 0x25);
static_assert(EFI_IFR_VARSTORE_EFI_OP == 0x26);
static_assert(EFI_IFR_END_OP == 0x29);
static_assert(EFI_IFR_TRUE_OP == 0x46);
static_assert(EFI_IFR_FALSE_OP == 0x47);
static_assert(EFI_IFR_DEFAULT_OP == 0x5B);
static_assert(EFI_IFR_DEFAULTSTORE_OP == 0x5C);
static_assert(EFI_IFR_FORM_MAP_OP == 0x5D);
static_assert(EFI_IFR_GUID_OP == 0x5F);
static_assert(EFI_IFR_MATCH2_OP == 0x64);
static_assert(EFI_IFR_FLAG_READ_ONLY == 0x01);
static_assert(EFI_IFR_FLAG_CALLBACK == 0x04);
static_assert(EFI_IFR_FLAG_RESET_REQUIRED == 0x10);
// Pins the number behind the width rule: 1 << 2 = 4 bytes. EFI_IFR_TYPE_NUM_SIZE_32 is held to the
// same 2 below, which keeps question sizes and value types in step.
static_assert(EFI_IFR_NUMERIC_SIZE_4 == 0x02);
static_assert(EFI_IFR_DISPLAY_UINT_DEC == 0x10);
static_assert(EFI_IFR_OPTION_DEFAULT == 0x10);
static_assert(EFI_IFR_TYPE_NUM_SIZE_32 == 0x02);
static_assert(EFI_IFR_TYPE_REF == 0x0C);
