// The compile-time package builders: the packages the drivers publish reproduce their
// published sizes and opcode layouts, the string packages decode to their tables, and
// each static opcode builder writes the same bytes as its run-time append twin.
#include <gtest/gtest.h>

#include <cstring>
#include <initializer_list>
#include <iterator>

#include "health-manager/health-packages.h"
#include "hii-support-fixture.h"
#include "host/hii/hii-string-package.h"
#include "platform-setup-packages.h"
#include "support/ifr-builder.h"
#include "support/opcode-buffer.h"
#include "support/string-package-builder.h"
#include "vlan-config/vlan-packages.h"

namespace vesk::test {
namespace {

using namespace ifr;

// The GUID's bytes as they lie in memory, to compare with the 16 bytes embedded in an opcode.
Bytes GuidBytes(const EFI_GUID &guid) { return ToBytes(&guid, sizeof guid); }

// The IFR stream of a forms package (its 4-byte header skipped) as opcode records.
template <class Package>
std::vector<Op> PackageOps(const Package &package) {
  // Offsets in the result count from the start of the stream, so a test adds them to package.Data
  // + 4, not to package.Data.
  return Opcodes(package.Data + 4, package.Size - 4);
}

// The fields of an Op without its offset, so the expected tables list opcodes in order and need no
// positions.
struct Shape {
  uint8_t code;
  uint8_t length;
  bool scope;
};

void ExpectShapes(const std::vector<Op> &ops, const std::vector<Shape> &expected) {
  // Equal counts are required first, since the loop indexes expected by the positions of ops.
  ASSERT_EQ(ops.size(), expected.size());
  for (size_t i = 0; i < ops.size(); ++i) {
    EXPECT_EQ(ops[i].code, expected[i].code) << "opcode " << i;
    EXPECT_EQ(ops[i].length, expected[i].length) << "opcode " << i;
    EXPECT_EQ(ops[i].scope, expected[i].scope) << "opcode " << i;
  }
}

TEST(PackageBuilders, PublishedPackagesHaveTheirSizes) {
  using namespace health_packages;
  // A bare package without a block prefix: 4 header bytes plus 261 bytes of opcodes, the sum of
  // the lengths listed in the layout test below.
  EXPECT_EQ(vlan_packages::VlanFormsPackage.Size, 265u);
  EXPECT_EQ(FullListFormsBlock.Size, 4u + 130u);
  EXPECT_EQ(ConfigListFormsBlock.Size, 4u + 130u);
  // The prefix and two packages: 4 + 409 + 411 = 824.
  EXPECT_EQ(HealthStringsBlock.Size, 824u);
  EXPECT_EQ(platform_setup_packages::SettingsFormsBlock.Size, 178u);
  EXPECT_EQ(platform_setup_packages::SettingsStringsBlock.Size, 999u);

  // The sizes are also what the bytes say: the block prefix counts itself, and each
  // package header counts its package.
  auto expectBlock = [](const uint8_t *block, size_t size, std::vector<uint32_t> packageSizes) {
    EXPECT_EQ(LoadLe32(block), size);
    size_t at = 4;
    for (uint32_t expected : packageSizes) {
      // Same as at + 4 <= size: the package header must fit in the block before its length bytes
      // are read.
      ASSERT_LT(at + 4, size + 1);
      EXPECT_EQ(block[at] | (block[at + 1] << 8) | (block[at + 2] << 16), static_cast<int>(expected));
      at += expected;
    }
    // The cursor must land exactly on the end, so nothing follows the last package. For the health
    // strings it goes 4, 413, 824.
    EXPECT_EQ(at, size);
  };
  expectBlock(HealthStringsBlock.Data, HealthStringsBlock.Size, {409, 411});
  expectBlock(FullListFormsBlock.Data, FullListFormsBlock.Size, {130});
  expectBlock(platform_setup_packages::SettingsFormsBlock.Data, 178, {174});
  expectBlock(platform_setup_packages::SettingsStringsBlock.Data, 999, {995});
  // The type is byte 3 of a package header. The VLAN package starts with that header, while the
  // strings block has its 4-byte prefix in front, hence 4 + 3 on the next line.
  EXPECT_EQ(vlan_packages::VlanFormsPackage.Data[3], EFI_HII_PACKAGE_FORMS);
  EXPECT_EQ(HealthStringsBlock.Data[4 + 3], EFI_HII_PACKAGE_STRINGS);
}

// Checks the opcode sequence first, then picks opcodes by their index in that table to check their
// fields. Adding or removing an opcode in the package shifts the indices used below as well as the
// table.
TEST(PackageBuilders, VlanFormsFollowTheirLayout) {
  const auto &package = vlan_packages::VlanFormsPackage;
  ExpectShapes(
      PackageOps(package),
      {{EFI_IFR_FORM_SET_OP, 39, true},  {EFI_IFR_DEFAULTSTORE_OP, 6, false}, {EFI_IFR_DEFAULTSTORE_OP, 6, false},
       {EFI_IFR_VARSTORE_OP, 33, false}, {EFI_IFR_FORM_OP, 6, true},          {EFI_IFR_REF_OP, 15, false},
       {EFI_IFR_END_OP, 2, false},       {EFI_IFR_FORM_OP, 6, true},          {EFI_IFR_SUBTITLE_OP, 7, true},
       {EFI_IFR_END_OP, 2, false},       {EFI_IFR_NUMERIC_OP, 20, true},      {EFI_IFR_END_OP, 2, false},
       {EFI_IFR_NUMERIC_OP, 17, true},   {EFI_IFR_END_OP, 2, false},          {EFI_IFR_ACTION_OP, 15, true},
       {EFI_IFR_END_OP, 2, false},       {EFI_IFR_SUBTITLE_OP, 7, true},      {EFI_IFR_END_OP, 2, false},
       {EFI_IFR_SUBTITLE_OP, 7, true},   {EFI_IFR_END_OP, 2, false},          {EFI_IFR_GUID_OP, 21, false},
       {EFI_IFR_GUID_OP, 21, false},     {EFI_IFR_ACTION_OP, 15, true},       {EFI_IFR_END_OP, 2, false},
       {EFI_IFR_END_OP, 2, false},       {EFI_IFR_END_OP, 2, false}});
  const std::vector<Op> ops = PackageOps(package);
  // Recorded offsets are relative to the opcode stream, so the base skips the package header.
  const uint8_t *base = package.Data + 4;

  const uint8_t *formSet = base + ops[0].offset;
  EXPECT_EQ(ToBytes(formSet + 2, 16), GuidBytes(VLAN_FORMSET_GUID));
  EXPECT_EQ(LoadLe16(formSet + 18), 2);
  EXPECT_EQ(LoadLe16(formSet + 20), 3);
  // One class GUID follows the count byte, which gives the length in the table: 23 + 16 = 39.
  EXPECT_EQ(formSet[22], 1);
  EXPECT_EQ(ToBytes(formSet + 23, 16), GuidBytes(EFI_HII_PLATFORM_SETUP_FORMSET_GUID));
  EXPECT_EQ(LoadLe16(base + ops[2].offset + 4), 1);  // second default store: id 1

  const uint8_t *varStore = base + ops[3].offset;
  // After the 2-byte opcode header come the GUID at 2, the store id at 18, its size at 20 and the
  // name at 22. Ten characters and a NUL make 22 + 11 = 33 bytes, the length listed above.
  EXPECT_EQ(LoadLe16(varStore + 18), 1);
  EXPECT_EQ(LoadLe16(varStore + 20), 104);
  EXPECT_EQ(std::string(reinterpret_cast<const char *>(varStore + 22)), "VlanNvData");

  // The REF into the list form: no storage (0, 0xFFFF), callback, target form 1.
  const uint8_t *ref = base + ops[5].offset;
  // In order: prompt 18, help 19, question id 0x3000, store 0, offset 0xFFFF, the flags, form 1.
  // The little-endian id appears as 0x00, 0x30.
  EXPECT_EQ(ToBytes(ref + 2, 13), (Bytes{18, 0, 19, 0, 0x00, 0x30, 0, 0, 0xFF, 0xFF, EFI_IFR_FLAG_CALLBACK, 1, 0}));

  // VLAN id: 16-bit decimal, 0..4094, step 0, at varstore 1 offset 0.
  const uint8_t *vlanId = base + ops[10].offset;
  // The maximum is stored low byte first: 0xFE, 0x0F is 0x0FFE, or 4094. Minimum, maximum and step
  // take two bytes each here.
  EXPECT_EQ(ToBytes(vlanId + 2, 18), (Bytes{7, 0, 8, 0, 1, 0, 1, 0, 0, 0, 0, 0x11, 0, 0, 0xFE, 0x0F, 0, 0}));
  const uint8_t *priority = base + ops[12].offset;
  // The priority sits at offset 2, right behind the 16-bit VLAN id, and ranges from 0 to 7. Its
  // three range fields are one byte each, so the opcode is 17 bytes long where the VLAN id's is
  // 20.
  EXPECT_EQ(ToBytes(priority + 2, 15), (Bytes{9, 0, 10, 0, 2, 0, 1, 0, 2, 0, 0, 0x10, 0, 7, 0}));

  // The label number follows the 2-byte opcode header, the 16-byte GUID and one extended opcode
  // byte: 2 + 16 + 1 = 19. With its two bytes the opcode reaches its length of 21.
  EXPECT_EQ(LoadLe16(base + ops[20].offset + 19), VLAN_LIST_START_LABEL);
  EXPECT_EQ(LoadLe16(base + ops[21].offset + 19), VLAN_LIST_END_LABEL);
  // The question id comes after the opcode header, prompt and help, two bytes each, hence offset
  // 6.
  EXPECT_EQ(LoadLe16(base + ops[22].offset + 6), QID_REMOVE_VLANS);
}

TEST(PackageBuilders, HealthFormsDifferOnlyInGuidsAndHiddenQuestion) {
  using namespace health_packages;
  // One table serves both blocks, so a change of structure in only one of them fails. The action
  // stands inside a suppress-if whose condition is the constant TRUE, which keeps it hidden. The
  // lengths add up to 126.
  const std::vector<Shape> shapes = {
      {EFI_IFR_FORM_SET_OP, 39, true},   {EFI_IFR_DEFAULTSTORE_OP, 6, false}, {EFI_IFR_DEFAULTSTORE_OP, 6, false},
      {EFI_IFR_FORM_OP, 6, true},        {EFI_IFR_GUID_OP, 21, false},        {EFI_IFR_GUID_OP, 21, false},
      {EFI_IFR_SUPPRESS_IF_OP, 2, true}, {EFI_IFR_TRUE_OP, 2, false},         {EFI_IFR_ACTION_OP, 15, true},
      {EFI_IFR_END_OP, 2, false},        {EFI_IFR_END_OP, 2, false},          {EFI_IFR_END_OP, 2, false},
      {EFI_IFR_END_OP, 2, false}};
  // What may differ between the two blocks. The config list uses its form set GUID as its class
  // GUID too, while the full list names the platform setup class.
  struct Case {
    const uint8_t *block;
    EFI_GUID formSet, classGuid;
    uint16_t question;
  } cases[] = {{FullListFormsBlock.Data, FULL_LIST_FORMSET_GUID, EFI_HII_PLATFORM_SETUP_FORMSET_GUID, 1},
               {ConfigListFormsBlock.Data, CONFIG_LIST_FORMSET_GUID, CONFIG_LIST_FORMSET_GUID, 2}};
  for (const Case &c : cases) {
    // Skips the 4-byte block prefix and the 4-byte package header; 126 bytes of the 130-byte
    // package remain.
    const uint8_t *ifrStream = c.block + 8;
    std::vector<Op> ops = Opcodes(ifrStream, 126);
    ExpectShapes(ops, shapes);
    // The form set is the first opcode, at offset 0, so its fields are read straight from the
    // stream: its own GUID at 2, its class GUID at 23.
    EXPECT_EQ(ToBytes(ifrStream + 2, 16), GuidBytes(c.formSet));
    EXPECT_EQ(ToBytes(ifrStream + 23, 16), GuidBytes(c.classGuid));
    EXPECT_EQ(LoadLe16(ifrStream + ops[3].offset + 2), HEALTH_FORM_ID);
    EXPECT_EQ(LoadLe16(ifrStream + ops[4].offset + 19), LIST_START_LABEL);
    EXPECT_EQ(LoadLe16(ifrStream + ops[5].offset + 19), LIST_END_LABEL);
    const uint8_t *action = ifrStream + ops[8].offset;
    // Prompt and help are both string 4, which the string tables below hold as an empty text in
    // en-US and skip in fr-FR. The question id is written as one byte and a zero, which holds for
    // ids below 256.
    EXPECT_EQ(ToBytes(action + 2, 13),
              (Bytes{4, 0, 4, 0, static_cast<uint8_t>(c.question), 0, 0, 0, 0xFF, 0xFF, EFI_IFR_FLAG_CALLBACK, 0, 0}));
  }
}

TEST(PackageBuilders, PlatformSetupFormsFollowTheirLayout) {
  using namespace platform_setup_packages;
  const uint8_t *ifrStream = SettingsFormsBlock.Data + 8;
  // The 178-byte block less its prefix and package header, 4 bytes each, leaves 170.
  std::vector<Op> ops = Opcodes(ifrStream, 170);
  ExpectShapes(ops, {{EFI_IFR_FORM_SET_OP, 39, true},
                     {EFI_IFR_DEFAULTSTORE_OP, 6, false},
                     {EFI_IFR_DEFAULTSTORE_OP, 6, false},
                     {EFI_IFR_VARSTORE_OP, 36, false},
                     {EFI_IFR_FORM_OP, 6, true},
                     {EFI_IFR_STRING_OP, 16, true},
                     {EFI_IFR_END_OP, 2, false},
                     {EFI_IFR_GUID_OP, 21, false},
                     {EFI_IFR_ACTION_OP, 15, true},
                     {EFI_IFR_END_OP, 2, false},
                     {EFI_IFR_ACTION_OP, 15, true},
                     {EFI_IFR_END_OP, 2, false},
                     {EFI_IFR_END_OP, 2, false},
                     {EFI_IFR_END_OP, 2, false}});
  const uint8_t *varStore = ifrStream + ops[3].offset;
  EXPECT_EQ(ToBytes(varStore + 2, 16), GuidBytes(SETTINGS_FORMSET_GUID));
  // This 36 is the size of the stored data. The opcode's length in the table is also 36, but for
  // another reason: 22 + 13 characters + NUL.
  EXPECT_EQ(LoadLe16(varStore + 20), 36);
  EXPECT_EQ(std::string(reinterpret_cast<const char *>(varStore + 22)), "MainFormState");
  // Read-only text question on offset 0, at most 16 characters.
  EXPECT_EQ(ToBytes(ifrStream + ops[5].offset + 2, 14),
            (Bytes{5, 0, 6, 0, 1, 0, 1, 0, 0, 0, EFI_IFR_FLAG_READ_ONLY, 0, 16, 0}));
  EXPECT_EQ(LoadLe16(ifrStream + ops[7].offset + 19), ResolutionLabel);
  // The second action, question 4, uses string 10 for both prompt and help: "Discard Changes and
  // Exit" in the settings table below.
  EXPECT_EQ(ToBytes(ifrStream + ops[10].offset + 2, 13),
            (Bytes{10, 0, 10, 0, 4, 0, 0, 0, 0xFF, 0xFF, EFI_IFR_FLAG_CALLBACK, 0, 0}));
}

// The string packages decode, through the platform's own reader, to their tables.
TEST(PackageBuilders, StringPackagesDecodeToTheirTables) {
  struct Case {
    const uint8_t *package;
    size_t size;
    std::string language;
    std::vector<std::optional<std::u16string>> texts;  // ids 1..n; nullopt = skipped
  };
  // Skips the block prefix, so the first package starts here and the second one 409 bytes further
  // on.
  const uint8_t *health = health_packages::HealthStringsBlock.Data + 4;
  const std::vector<std::optional<std::u16string>> status = {u"Repair Required.", u"Configuration Required.",
                                                             u"Failed.",          u"Reconnect Required.",
                                                             u"Reboot Required.", u"Healthy."};
  // Builds the ten texts of one language. Only ids 1 and 4 vary; the six status texts are appended
  // as ids 5 to 10 and are the same in both languages.
  auto healthTexts = [&](std::u16string name, std::optional<std::u16string> four) {
    std::vector<std::optional<std::u16string>> t = {name, u"Driver Health Manager",
                                                    u"List all the Driver Health instances to manage", four};
    t.insert(t.end(), status.begin(), status.end());
    return t;
  };
  const Case cases[] = {
      {health, 409, "en-US", healthTexts(u"English", u"")},
      {health + 409, 411, "fr-FR", healthTexts(u"Fran\u00e7ais", std::nullopt)},
      {platform_setup_packages::SettingsStringsBlock.Data + 4,
       995,
       "en-US",
       {u"English", u"VESK Platform Configuration", u"Change various VESK platform settings.", u"VESK Settings",
        u"Preferred Resolution at Next Boot",
        u"The preferred resolution of the Graphics Console at next boot. It might be unset, or even invalid (hence "
        u"ignored) wrt. the video RAM size.",
        u"Change Preferred Resolution for Next Boot",
        u"You can specify a new preference for the Graphics Console here. The list is filtered against the video "
        u"RAM size.",
        u"Commit Changes and Exit", u"Discard Changes and Exit"}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.language);
    // Header: HdrSize and StringInfoOffset both cover the tag and its NUL; language name 1.
    const size_t header = 46 + c.language.size() + 1;
    // With a five-character tag such as "en-US" the header takes 46 + 5 + 1 = 52 bytes, and the
    // string blocks start there.
    EXPECT_EQ(LoadLe32(c.package + 4), header);
    EXPECT_EQ(LoadLe32(c.package + 8), header);
    EXPECT_EQ(LoadLe16(c.package + 44), 1);
    EXPECT_EQ(c.package[c.size - 1], EFI_HII_SIBT_END);

    vesk::host::StringPackage decoded;
    ASSERT_TRUE(vesk::host::DecodeStringPackage(c.package, c.size, &decoded));
    EXPECT_EQ(decoded.language, c.language);
    EXPECT_TRUE(decoded.ended);
    // One past the last id used, 11 for ten texts, so a surplus string or skip at the end is
    // noticed even though the loop below looks up only the ids in the table.
    EXPECT_EQ(vesk::host::NextStringId(decoded), c.texts.size() + 1);
    // String ids start at 1 and the table at 0, hence id - 1.
    for (size_t id = 1; id <= c.texts.size(); ++id) {
      const std::u16string *text = vesk::host::FindString(decoded, static_cast<uint32_t>(id));
      if (c.texts[id - 1]) {
        ASSERT_NE(text, nullptr) << "id " << id;
        EXPECT_EQ(*text, *c.texts[id - 1]) << "id " << id;
      } else {
        EXPECT_EQ(text, nullptr) << "id " << id;
      }
    }
  }
}

TEST(PackageBuilders, SkipsAndVariableSizesPickTheirEncoding) {
  constexpr auto one = hiistr::Skip1(3);
  constexpr auto two = hiistr::Skip2(300);
  EXPECT_EQ(ToBytes(one), (Bytes{EFI_HII_SIBT_SKIP1, 3}));
  // The count is 16 bits wide, low byte first: 300 is 0x012C, written 0x2C, 0x01.
  EXPECT_EQ(ToBytes(two), (Bytes{EFI_HII_SIBT_SKIP2, 0x2C, 0x01}));

  // Eight-byte range fields: 2 bytes of opcode header, 11 of question header and 1 of flags make
  // 14, and 14 + 3 * 8 = 38. The all-ones maximum shows that none of its bytes is cut off.
  constexpr auto wide = Numeric<EFI_IFR_NUMERIC_SIZE_8 | EFI_IFR_DISPLAY_UINT_HEX>({.QuestionId = 9}, 1, ~0ULL, 2);
  static_assert(wide.Size == 38);
  EXPECT_EQ(wide.Data[13], EFI_IFR_NUMERIC_SIZE_8 | EFI_IFR_DISPLAY_UINT_HEX);
  EXPECT_EQ(ToBytes(wide.Data + 14, 24),
            (Bytes{1, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 2, 0, 0, 0, 0, 0, 0, 0}));
  // The value takes the two bytes its type asks for, which makes the option 8 bytes long, and
  // 0xBEEF is stored as 0xEF, 0xBE.
  constexpr auto option = OneOfOption<EFI_IFR_TYPE_NUM_SIZE_16>(7, EFI_IFR_OPTION_DEFAULT, 0xBEEF);
  EXPECT_EQ(ToBytes(option),
            (Bytes{EFI_IFR_ONE_OF_OPTION_OP, 8, 7, 0, EFI_IFR_OPTION_DEFAULT, EFI_IFR_TYPE_NUM_SIZE_16, 0xEF, 0xBE}));
  constexpr auto noClass = FormSet(VLAN_FORMSET_GUID, 1, 2);
  constexpr auto twoClasses =
      FormSet(VLAN_FORMSET_GUID, 1, 2, EFI_HII_PLATFORM_SETUP_FORMSET_GUID, EFI_HII_DRIVER_HEALTH_FORMSET_GUID);
  // Without a class GUID the opcode ends at its count byte: 2 + 16 + 2 + 2 + 1 = 23. Two GUIDs add
  // 32, giving 55, and the second of them starts at 23 + 16 = 39.
  EXPECT_EQ(noClass.Size, 23u);
  EXPECT_EQ(noClass.Data[22], 0);
  EXPECT_EQ(twoClasses.Size, 55u);
  EXPECT_EQ(twoClasses.Data[22], 2);
  EXPECT_EQ(ToBytes(twoClasses.Data + 39, 16), GuidBytes(EFI_HII_DRIVER_HEALTH_FORMSET_GUID));
  // Scope with nothing inside: the opener with its bit, then END.
  constexpr auto gray = Scope(GrayOutIf(), False());
  EXPECT_EQ(ToBytes(gray), (Bytes{EFI_IFR_GRAY_OUT_IF_OP, 0x82, EFI_IFR_FALSE_OP, 2, EFI_IFR_END_OP, 2}));
}

// Concatenates byte strings, so expected opcodes can be written field by field around a shared
// question header.
Bytes Joined(std::initializer_list<Bytes> parts) {
  Bytes all;
  for (const Bytes &part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

// The builders are plain functions: run as code, with arguments known only when the test
// runs, they write what a constant evaluation writes. The expected bytes are spelled out
// from the opcode, block and header layouts rather than from the builders' constants.
TEST(PackageBuilders, RunAsCodeTheyWriteTheSameBytes) {
  // The two bytes of each 16-bit value differ, so a swapped byte order or a mixed-up field shows
  // in the output. They are plain variables, not constants, as the run-time side needs.
  UINT16 prompt = 0x0102, help = 0x0304, formId = 0x0506, targetQuestion = 0x0708;
  UINT8 horizontal = 0x01;
  const Question q = {.Prompt = prompt, .Help = help, .QuestionId = 0x0A0B, .Flags = 0x04};
  // The store id and offset are not set in the question above; the expected 0x00, 0x00 and 0xFF,
  // 0xFF are what they default to.
  const Bytes questionHeader = {0x02, 0x01, 0x04, 0x03, 0x0B, 0x0A, 0x00, 0x00, 0xFF, 0xFF, 0x04};
  constexpr Question compiledQ = {.Prompt = 0x0102, .Help = 0x0304, .QuestionId = 0x0A0B, .Flags = 0x04};
  const Bytes subtitle = {0x02, 7, 0x02, 0x01, 0x04, 0x03, 0x01};

  // Being constexpr, these objects must be evaluated by the compiler. They take the same values as
  // the variables above, written as literals.
  static constexpr auto kSubtitle = Subtitle(0x0102, 0x0304, 0x01);
  static constexpr auto kRef = Ref(compiledQ, 0x0506);
  static constexpr auto kRef2 = Ref2(compiledQ, 0x0506, 0x0708);
  static constexpr auto kSuppress = SuppressIf();
  static constexpr auto kGray = GrayOutIf();
  static constexpr auto kDisable = DisableIf();
  static constexpr auto kTrue = True();
  static constexpr auto kFalse = False();
  static constexpr auto kScope = Scope(SuppressIf(), True(), Subtitle(0x0102, 0x0304, 0x01));
  static constexpr auto kBlock = PackageBlock(FormsPackage(Scope(Form(0x0506, 0x0102), Subtitle(0x0102, 0x0304, 1))));
  struct Case {
    const char *name;
    Bytes run, compiled, expected;
  };
  // Lengths follow from the parts: Ref is 2 + 11 + 2 = 15, and Ref2 adds a question id for 17. In
  // the last case the form takes 6, the subtitle 7 and END 2, so the package is 4 + 15 = 19 and
  // the block 23.
  const Case cases[] = {
      {"Subtitle", ToBytes(Subtitle(prompt, help, horizontal)), ToBytes(kSubtitle), subtitle},
      {"Ref", ToBytes(Ref(q, formId)), ToBytes(kRef), Joined({{0x0F, 15}, questionHeader, {0x06, 0x05}})},
      {"Ref2", ToBytes(Ref2(q, formId, targetQuestion)), ToBytes(kRef2),
       Joined({{0x0F, 17}, questionHeader, {0x06, 0x05, 0x08, 0x07}})},
      {"SuppressIf", ToBytes(SuppressIf()), ToBytes(kSuppress), {0x0A, 2}},
      {"GrayOutIf", ToBytes(GrayOutIf()), ToBytes(kGray), {0x19, 2}},
      {"DisableIf", ToBytes(DisableIf()), ToBytes(kDisable), {0x1E, 2}},
      {"True", ToBytes(True()), ToBytes(kTrue), {0x46, 2}},
      {"False", ToBytes(False()), ToBytes(kFalse), {0x47, 2}},
      // The opener's scope bit (0x80 in the length byte), the children, END.
      {"Scope", ToBytes(Scope(SuppressIf(), True(), Subtitle(prompt, help, horizontal))), ToBytes(kScope),
       Joined({{0x0A, 0x82, 0x46, 2}, subtitle, {0x29, 2}})},
      // A block length counting itself, then a forms package (24-bit length, type 2).
      {"PackageBlock", ToBytes(PackageBlock(FormsPackage(Scope(Form(formId, prompt), Subtitle(prompt, help, 1))))),
       ToBytes(kBlock),
       Joined({{23, 0, 0, 0, 19, 0, 0, 0x02, 0x01, 0x86, 0x06, 0x05, 0x02, 0x01}, subtitle, {0x29, 2}})},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // Both results are held against the spelled-out bytes, not against each other, so a mistake
    // common to both evaluations is caught as well.
    EXPECT_EQ(c.run, c.expected);
    EXPECT_EQ(c.compiled, c.expected);
  }

  // Range widths follow the size bits alone (the display bits above them do not count);
  // option and default values have the width of their type, and types without a fixed
  // size have none.
  for (UINT8 size = 0; size < 4; ++size) {
    // The two size bits are the exponent: 0 to 3 give widths of 1, 2, 4 and 8 bytes. The next line
    // repeats this with a display bit set, and the width must not change.
    EXPECT_EQ(NumericWidth(size), 1u << size);
    EXPECT_EQ(NumericWidth(static_cast<UINT8>(size | 0x20)), 1u << size);
  }
  const UINTN valueWidths[] = {1, 2, 4, 8, 1, 0, 0, 2, 0, 0, 2, 0, 0};  // types 0x00 to 0x0C
  // The array index is the type code, so the table's order matters. The unary plus makes the
  // failure message print the type as a number, not as a character.
  for (UINT8 type = 0; type < std::size(valueWidths); ++type) EXPECT_EQ(ValueWidth(type), valueWidths[type]) << +type;
}

TEST(PackageBuilders, StringBlocksRunAsCodeWriteTheSameBytes) {
  UINT8 fewSkipped = 2;
  UINT16 manySkipped = 300;
  EFI_STRING_ID languageName = 1;
  // The block type, then each character as two bytes, then a two-byte NUL: 1 + 2 * 3 = 7 bytes.
  EXPECT_EQ(ToBytes(hiistr::Ucs2(u"Ab")), (Bytes{0x14, 'A', 0, 'b', 0, 0, 0}));
  EXPECT_EQ(ToBytes(hiistr::Skip1(fewSkipped)), (Bytes{0x22, 2}));
  EXPECT_EQ(ToBytes(hiistr::Skip2(manySkipped)), (Bytes{0x21, 0x2C, 0x01}));

  static constexpr auto kPackage =
      hiistr::StringPackage("en", 1, hiistr::Ucs2(u"English"), hiistr::Skip1(2), hiistr::Ucs2(u"Ab"));
  // Takes its id and skip count from variables, but they hold the same values as the constant
  // package above, so both must come out byte for byte equal.
  auto package = hiistr::StringPackage("en", languageName, hiistr::Ucs2(u"English"), hiistr::Skip1(fewSkipped),
                                       hiistr::Ucs2(u"Ab"));
  EXPECT_EQ(ToBytes(package), ToBytes(kPackage));
  // Header: 24-bit length and type 4, HdrSize and StringInfoOffset 46 + "en" and its NUL,
  // no SCSU windows, the language name's id at 44, the tag at 46; the blocks; END.
  const Bytes bytes = ToBytes(package);
  // 49 header bytes, 17 for "English" (type, seven characters, NUL), 2 for the skip, 7 for "Ab"
  // and 1 for END: 76, the length expected in the first header byte below.
  ASSERT_EQ(bytes.size(), 49u + 17 + 2 + 7 + 1);
  EXPECT_EQ(Bytes(bytes.begin(), bytes.begin() + 12), (Bytes{76, 0, 0, 0x04, 49, 0, 0, 0, 49, 0, 0, 0}));
  EXPECT_EQ(Bytes(bytes.begin() + 12, bytes.begin() + 44), Bytes(32, 0));
  EXPECT_EQ(Bytes(bytes.begin() + 44, bytes.begin() + 49), (Bytes{1, 0, 'e', 'n', 0}));
  // The first string block begins right where the header's StringInfoOffset of 49 points.
  EXPECT_EQ(bytes[49], 0x14);
  EXPECT_EQ(bytes.back(), 0x00);

  vesk::host::StringPackage decoded;
  ASSERT_TRUE(vesk::host::DecodeStringPackage(bytes.data(), bytes.size(), &decoded));
  EXPECT_EQ(decoded.language, "en");
  EXPECT_TRUE(decoded.ended);
  ASSERT_NE(vesk::host::FindString(decoded, 1), nullptr);
  EXPECT_EQ(*vesk::host::FindString(decoded, 1), u"English");
  // "English" took id 1 and the skip of 2 uses up ids 2 and 3 without a text, so "Ab" gets id 4.
  EXPECT_EQ(vesk::host::FindString(decoded, 2), nullptr);
  EXPECT_EQ(vesk::host::FindString(decoded, 3), nullptr);
  ASSERT_NE(vesk::host::FindString(decoded, 4), nullptr);
  EXPECT_EQ(*vesk::host::FindString(decoded, 4), u"Ab");
}

// What does not compile as a constant traps when run as code, rather than writing bytes
// that misstate the input.
TEST(PackageBuildersDeathTest, BadInputRunAsCodeTraps) {
  // Each input is just outside what its encoding can hold: a skip of no ids, 256 where the range
  // fields are one byte wide, and a lone surrogate, which is no UCS-2 character.
  UINT8 noIdentifiers = 0;
  UINT64 tooLarge = 256;
  const CHAR16 surrogate[] = {u'a', static_cast<CHAR16>(0xD800), 0};
  // The statement runs in a child process, so the trap does not end the test run. The empty
  // pattern accepts whatever is printed; only the death counts.
  EXPECT_DEATH(hiistr::Skip1(noIdentifiers), "");
  EXPECT_DEATH(hiistr::Ucs2(surrogate), "");
  EXPECT_DEATH((Numeric<EFI_IFR_NUMERIC_SIZE_1>({.QuestionId = 1}, 0, tooLarge, 1)), "");
}

// The static builders and the run-time append operations are two writers of the same
// opcodes; where both exist they must agree byte for byte.
class BuilderAgreesWithAppend : public ::testing::Test {
 protected:
  void SetUp() override {
    // The hii member is constructed before SetUp and destroyed after TearDown, so the buffer is
    // created and freed while the platform and its spies exist.
    buffer = OpCodeBufferCreate();
    ASSERT_NE(buffer, nullptr);
  }
  void TearDown() override { OpCodeBufferFree(buffer); }
  // Copies from the given opcode to the end of the used part of the buffer. It therefore has to be
  // called right after the append, before another opcode follows, and it includes whatever that
  // append wrote behind the opener.
  Bytes Appended(const UINT8 *opcode) {
    EXPECT_NE(opcode, nullptr);
    return ToBytes(opcode, buffer->Bytes + buffer->Used - opcode);
  }
  HiiSupportPlatform hii;
  OpCodeBuffer *buffer = nullptr;
};

TEST_F(BuilderAgreesWithAppend, EveryAppendOperation) {
  const EFI_GUID target = CONFIG_LIST_FORMSET_GUID;
  EXPECT_EQ(Appended(AppendLabelOpCode(buffer, 0x2001)), ToBytes(Label(0x2001)));
  // The append call takes its values by position: question 7, store 1, offset 7, prompt 30, help
  // 14. The builder names them, which shows which number goes where.
  EXPECT_EQ(Appended(AppendCheckBoxOpCode(buffer, 7, 1, 7, 30, 14, 0, EFI_IFR_CHECKBOX_DEFAULT)),
            ToBytes(CheckBox({.Prompt = 30, .Help = 14, .QuestionId = 7, .VarStoreId = 1, .VarOffset = 7},
                             EFI_IFR_CHECKBOX_DEFAULT)));
  EXPECT_EQ(Appended(AppendTextOpCode(buffer, 40, 0, 41)), ToBytes(Text(40, 0, 41)));
  EXPECT_EQ(
      Appended(AppendActionOpCode(buffer, 8, 42, 43, EFI_IFR_FLAG_CALLBACK, 0)),
      ToBytes(Action({.Prompt = 42, .Help = 43, .QuestionId = 8, .VarOffset = 0, .Flags = EFI_IFR_FLAG_CALLBACK}, 0)));
  // With 0 as the last argument the append must match Ref3, which carries a form set GUID. With 46
  // in the next check it must match Ref4, which carries that value as well.
  EXPECT_EQ(Appended(AppendGotoOpCode(buffer, 44, 45, &target, 0)),
            ToBytes(Ref3({.Prompt = 44, .Help = 45, .VarOffset = 0}, 0, 0, target)));
  EXPECT_EQ(Appended(AppendGotoOpCode(buffer, 44, 45, &target, 46)),
            ToBytes(Ref4({.Prompt = 44, .Help = 45, .VarOffset = 0}, 0, 0, target, 46)));
  EXPECT_EQ(Appended(AppendEndOpCode(buffer)), ToBytes(End()));

  // The options go into a buffer of their own, because the one-of append takes them as a finished
  // group to place inside its scope.
  OpCodeBuffer *options = OpCodeBufferCreate();
  ASSERT_NE(options, nullptr);
  AppendOneOfOptionOpCode(options, 50, EFI_IFR_OPTION_DEFAULT, 0);
  AppendOneOfOptionOpCode(options, 51, 0, 0x12345678);
  // The options were appended without a width; inside a one-of of size 4 they must come out with
  // 32-bit values. The compared bytes run from the one-of opener through both options to the
  // closing END.
  EXPECT_EQ(Appended(AppendOneOfOpCode(buffer, 2, 1, 32, 7, 8, 0, EFI_IFR_NUMERIC_SIZE_4, options)),
            ToBytes(Scope(OneOf<EFI_IFR_NUMERIC_SIZE_4>(
                              {.Prompt = 7, .Help = 8, .QuestionId = 2, .VarStoreId = 1, .VarOffset = 32}, 0, 0, 0),
                          OneOfOption<EFI_IFR_TYPE_NUM_SIZE_32>(50, EFI_IFR_OPTION_DEFAULT, 0),
                          OneOfOption<EFI_IFR_TYPE_NUM_SIZE_32>(51, 0, 0x12345678))));
  // TearDown frees only the fixture's buffer, so this one is released here, after the one-of has
  // been built from it.
  OpCodeBufferFree(options);
}

}  // namespace
}  // namespace vesk::test
