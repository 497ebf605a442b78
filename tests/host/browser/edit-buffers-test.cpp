// The browser's edit buffers on their own: fields of each question kind read and written
// in their stores, strings as UCS-2 cut and padded to their field, questions without
// storage, and what counts as modified or discarded.
#include <gtest/gtest.h>

#include "host/browser/edit-buffers.h"

namespace {

using vesk::host::IfrStatement;
using vesk::host::IfrStatementKind;
using vesk::host::IfrVarStore;
using vesk::host::browser::EditBuffers;

IfrStatement Question(IfrStatementKind kind, uint16_t offset, uint8_t flags = 0, uint64_t maximum = 0) {
  IfrStatement q;
  q.kind = kind;
  q.isQuestion = true;
  q.questionId = static_cast<EFI_QUESTION_ID>(0x100 + offset);
  q.varStoreId = 1;
  q.varOffset = offset;
  q.flags = flags;
  q.maximum = maximum;
  return q;
}

EditBuffers WithStore(size_t size, IfrVarStore::Kind kind = IfrVarStore::kBuffer) {
  EditBuffers b;
  auto &st = b.stores[1];
  st.store.kind = kind;
  st.store.id = 1;
  st.store.size = static_cast<uint16_t>(size);
  st.current.assign(kind == IfrVarStore::kNameValue ? 0 : size, 0);
  st.original = st.current;
  return b;
}

TEST(EditBuffers, NumbersUseTheirWidthLittleEndian) {
  EditBuffers b = WithStore(8);
  IfrStatement wide = Question(IfrStatementKind::kNumeric, 0, EFI_IFR_NUMERIC_SIZE_4);
  IfrStatement narrow = Question(IfrStatementKind::kOneOf, 4, EFI_IFR_NUMERIC_SIZE_1);
  b.StoreNumeric(wide, 0x1122334455ull, false);  // more than the field holds: its low bytes
  b.StoreNumeric(narrow, 0x1FF, false);
  EXPECT_EQ(b.stores[1].current, (std::vector<uint8_t>{0x55, 0x44, 0x33, 0x22, 0xFF, 0, 0, 0}));
  EXPECT_EQ(b.Numeric(wide), 0x22334455u);
  EXPECT_EQ(b.Numeric(narrow), 0xFFu);
  // A field that runs past its store is not held at all.
  IfrStatement outside = Question(IfrStatementKind::kNumeric, 6, EFI_IFR_NUMERIC_SIZE_4);
  EXPECT_FALSE(b.Holds(outside));
  EXPECT_EQ(b.Numeric(outside), std::nullopt);
  b.StoreNumeric(outside, 7, false);
  EXPECT_EQ(b.stores[1].current[6], 0);
}

TEST(EditBuffers, StringsAreUcs2CutToTheFieldAndPaddedWithNuls) {
  EditBuffers b = WithStore(10);
  // A string of at most 3 characters: a 6-byte field; a full one has no NUL.
  IfrStatement s = Question(IfrStatementKind::kString, 2, 0, 3);
  ASSERT_EQ(vesk::host::QuestionStorageWidth(s), 6u);
  b.StoreString(s, u"abcdef", false);
  EXPECT_EQ(b.String(s), u"abc");
  EXPECT_EQ(b.stores[1].current, (std::vector<uint8_t>{0, 0, 'a', 0, 'b', 0, 'c', 0, 0, 0}));
  b.StoreString(s, u"\u00e9", false);  // shorter: the rest of the field is cleared
  EXPECT_EQ(b.stores[1].current, (std::vector<uint8_t>{0, 0, 0xE9, 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(b.String(s), u"\u00e9");
  // The text read stops at the first NUL even when bytes follow it, and never reads past
  // the field.
  b.stores[1].current[6] = 'z';
  b.stores[1].current[8] = 'w';
  EXPECT_EQ(b.String(s), u"\u00e9");
  // Stored as read: not modified.
  b.StoreString(s, u"xy", true);
  EXPECT_FALSE(b.FieldModified(s));
  EXPECT_EQ(std::vector<uint8_t>(b.stores[1].original.begin() + 2, b.stores[1].original.begin() + 8),
            (std::vector<uint8_t>{'x', 0, 'y', 0, 0, 0}));
  EXPECT_EQ(b.stores[1].original[8], 0);  // bytes outside the field are not touched
}

TEST(EditBuffers, QuestionsWithoutStorageKeepLocalValuesAndNameValueStoresHoldNothing) {
  EditBuffers b = WithStore(4, IfrVarStore::kNameValue);
  IfrStatement local = Question(IfrStatementKind::kCheckBox, 0);
  local.varStoreId = 0;
  EXPECT_EQ(b.Numeric(local), 0u);
  b.StoreNumeric(local, 1, false);
  EXPECT_EQ(b.Numeric(local), 1u);
  // A local number keeps what its width holds, as a stored one does.
  IfrStatement localByte = Question(IfrStatementKind::kNumeric, 1, EFI_IFR_NUMERIC_SIZE_1);
  localByte.varStoreId = 0;
  b.StoreNumeric(localByte, 0x1FF, false);
  EXPECT_EQ(b.Numeric(localByte), 0xFFu);
  IfrStatement named = Question(IfrStatementKind::kNumeric, 0, EFI_IFR_NUMERIC_SIZE_1);
  EXPECT_FALSE(b.Holds(named));
  EXPECT_EQ(b.Numeric(named), std::nullopt);  // a store the browser cannot read
  IfrStatement text = Question(IfrStatementKind::kText, 0);
  text.isQuestion = false;
  EXPECT_EQ(b.Numeric(text), std::nullopt);
}

TEST(EditBuffers, ModifiedFieldsAndDiscards) {
  EditBuffers b = WithStore(4);
  IfrStatement first = Question(IfrStatementKind::kNumeric, 0, EFI_IFR_NUMERIC_SIZE_2);
  IfrStatement second = Question(IfrStatementKind::kNumeric, 2, EFI_IFR_NUMERIC_SIZE_2);
  EXPECT_FALSE(b.Modified());
  b.StoreNumeric(first, 5, false);
  b.StoreNumeric(second, 6, false);
  EXPECT_TRUE(b.Modified());
  EXPECT_TRUE(b.FieldModified(first));
  b.DiscardField(first);
  EXPECT_FALSE(b.FieldModified(first));
  EXPECT_TRUE(b.FieldModified(second));
  EXPECT_TRUE(b.Modified());
  b.DiscardAll();
  EXPECT_FALSE(b.Modified());
  EXPECT_EQ(b.Numeric(second), 0u);
}

}  // namespace
